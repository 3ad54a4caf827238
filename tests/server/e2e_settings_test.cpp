// Reading and rewriting the settings file over a real connection: checksum
// guard, history copies, atomic replacement, reloading.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

using namespace e2e;

// Cases print as their names in test listings.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Tag 4 of the reading: one tag-1 word, "common.client_port".
const std::string kWords = "04 14 01 12 " + Hex("common.client_port");

class E2ESettings : public ServiceTest {
 protected:
  // A logged-in peer; the caller owns it.
  std::unique_ptr<Peer> loggedIn() {
    auto peer = std::make_unique<Peer>(service.port());
    OpenLogin(*peer);
    return peer;
  }

  // The client's side of a rewrite: text, checksum, identity texts (absent
  // ones not sent), end tag; the reply element.
  static Element rewrite(Peer& peer, const std::string& text, uint32_t checksum,
                         const std::optional<std::string>& osUser = std::nullopt,
                         const std::optional<std::string>& computer = std::nullopt,
                         const std::optional<std::string>& version = std::nullopt) {
    Message m;
    m.raw(40, text).utf8(1, "unused").u32(2, checksum);
    if (osUser) m.utf8(26, *osUser);
    if (computer) m.utf8(27, *computer);
    if (version) m.utf8(62, *version);
    m.empty(9);
    peer.send(m);
    return peer.element();
  }

  // Dated copies in the history folder, by name.
  std::set<std::string> datedCopies() const {
    std::set<std::string> names;
    if (!Exists(service.historyDir())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(service.historyDir())) {
      const std::string name = entry.path().filename().string();
      if (name != "deze.ini_original") names.insert(name);
    }
    return names;
  }
};

// ---- reading ----

struct ReadCase {
  const char* name;
  std::string (*text)(const Service&);
};

class ReadSettings : public E2ESettings, public ::testing::WithParamInterface<ReadCase> {};

// Tag 1 carries the file's bytes as they are, tag 2 their Adler-32 (1 for no
// bytes), tag 4 the setting words; in this order.
TEST_P(ReadSettings, TextChecksumAndWordsInOrder) {
  startWith();
  auto peer = loggedIn();
  // The file is read anew for every request, so it may change behind the
  // service's back.
  const std::string text = GetParam().text(service);
  WriteFile(service.iniPath(), text);
  const Peer::Settings reply = peer->readSettings();
  EXPECT_EQ(reply.text.tag, 1);
  EXPECT_EQ(reply.text.data, text);
  EXPECT_EQ(Show(reply.checksum), Hex(ShortElement(2, U32(Adler32(text)))));
  EXPECT_EQ(Show(reply.words), kWords);
  EXPECT_EQ(Show(peer->ping()), "67 00");
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ReadSettings,
    ::testing::Values(ReadCase{"Empty", [](const Service&) { return std::string(); }},
                      ReadCase{"Plain", [](const Service& s) { return s.iniText(); }},
                      ReadCase{"Utf8WithCrLf",
                               [](const Service& s) { return s.iniText("; настройки\r\nip_mask=127.*\r\n"); }},
                      ReadCase{"LongHeader", [](const Service& s) { return s.iniText("# " + std::string(300, 'c') + "\n"); }},
                      ReadCase{"SeveralReads",
                               [](const Service& s) { return s.iniText("# " + std::string(300000, 'c') + "\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file reads as no text with the checksum 0, and the rewrite that
// quotes 0 creates it.
TEST_F(E2ESettings, MissingFileReadsAsChecksumZeroAndCanBeCreated) {
  startWith();
  auto peer = loggedIn();
  std::filesystem::remove(service.iniPath());
  const Peer::Settings reply = peer->readSettings();
  EXPECT_EQ(Show(reply.text), "01 00");
  EXPECT_EQ(Show(reply.checksum), "02 04 00 00 00 00");
  EXPECT_EQ(Show(reply.words), kWords);
  EXPECT_TRUE(service.waitForLogLine("INFO  getSettings: File \"" + service.iniPath() + "\" not found."));

  const std::string text = service.iniText();
  EXPECT_EQ(Show(rewrite(*peer, text, 0)), Hex(ShortElement(2, U32(Adler32(text)))));
  EXPECT_EQ(ReadFile(service.iniPath()), text);
  EXPECT_FALSE(Exists(service.historyDir() + "/deze.ini_original"));
  EXPECT_EQ(datedCopies().size(), 1u);
  service.stopCleanly();
}

// A FIFO put at deze.ini while the service runs: the reading gets the error
// reply at once, and the service goes on.
TEST_F(E2ESettings, AFifoAtTheSettingsNameIsRefusedToAReaderAndTheServiceGoesOn) {
  startWith();
  auto peer = loggedIn();
  std::filesystem::remove(service.iniPath());
  ASSERT_EQ(mkfifo(service.iniPath().c_str(), 0644), 0);
  EXPECT_EQ(Show(peer->readSettings().text), Hex(ErrorElement("\"" + service.iniPath() + "\" is not a regular file")));
  EXPECT_TRUE(ClosedWithNothingMore(*peer));
  Peer other(service.port());
  other.handshake();
  EXPECT_EQ(Show(other.ping()), "67 00");
}

// ---- rewriting ----

// The time stamp of a history header, as a calendar time.
std::time_t HeaderTime(const std::smatch& m) {
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST_F(E2ESettings, RewriteWithTheCurrentChecksumReplacesTheFileAndKeepsHistory) {
  const std::string old = service.iniText("# a longer comment than the new text will have, to see the file shrink\n");
  WriteFile(service.iniPath(), old);
  ASSERT_TRUE(service.start());
  auto peer = loggedIn();
  const uint32_t checksum = Adler32(peer->readSettings().text.data);
  ASSERT_EQ(checksum, Adler32(old));

  const std::string text = service.iniText("# правка\n");
  const std::time_t before = std::time(nullptr);
  EXPECT_EQ(Show(rewrite(*peer, text, checksum, "anna", "PC-7", "2.1")), Hex(ShortElement(2, U32(Adler32(text)))));
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(ReadFile(service.iniPath()), text);
  EXPECT_EQ(ReadFile(service.historyDir() + "/deze.ini_original"), old);
  const std::set<std::string> copies = datedCopies();
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = ReadFile(service.historyDir() + "/" + *copies.begin());
  const size_t lineEnd = copy.find('\n');
  ASSERT_NE(lineEnd, std::string::npos);
  EXPECT_EQ(copy.substr(lineEnd + 1), text);
  const std::string header = copy.substr(0, lineEnd);
  const std::regex format("# ip: " + peer->addressText() +
                          "; computer: PC-7; os user: anna; ver: 2\\.1; time: "
                          R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}):\d{3})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(header, m, format)) << header;
  EXPECT_GE(HeaderTime(m), before - 1);
  EXPECT_LE(HeaderTime(m), after + 1);
  EXPECT_EQ(*copies.begin(), "deze-" + m[1].str() + m[2].str() + m[3].str() + "-" + m[4].str() + m[5].str() +
                                 m[6].str() + ".ini");

  // The session goes on with the new text.
  const Peer::Settings again = peer->readSettings();
  EXPECT_EQ(again.text.data, text);
  EXPECT_EQ(Show(again.checksum), Hex(ShortElement(2, U32(Adler32(text)))));

  // A second change keeps the first version's copy and adds a dated one,
  // numbered when it falls into the same second as the first.
  const std::string third = service.iniText("# третья\n");
  EXPECT_EQ(Show(rewrite(*peer, third, Adler32(text))), Hex(ShortElement(2, U32(Adler32(third)))));
  EXPECT_EQ(ReadFile(service.historyDir() + "/deze.ini_original"), old);
  std::set<std::string> added = datedCopies();
  ASSERT_EQ(added.size(), 2u);
  added.erase(*copies.begin());
  const std::string secondCopy = ReadFile(service.historyDir() + "/" + *added.begin());
  ASSERT_TRUE(std::regex_search(secondCopy, m, std::regex(R"(time: (\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}))")));
  const std::string plain = "deze-" + m[1].str() + m[2].str() + m[3].str() + "-" + m[4].str() + m[5].str() + m[6].str();
  EXPECT_EQ(*added.begin(), plain + ".ini" == *copies.begin() ? plain + "-0.ini" : plain + ".ini");
  service.stopCleanly();
}

struct StaleCase {
  const char* name;
  // Makes the checksum the peer read stale; the file text the guard must keep.
  std::string (*change)(Service& s, uint32_t checksum);
};

class StaleChecksum : public E2ESettings, public ::testing::WithParamInterface<StaleCase> {
 public:
  using E2ESettings::rewrite;
};

// The guard refuses with its message, the connection closes, nothing is
// written (no file, no history copy).
TEST_P(StaleChecksum, RefusedAndNothingWritten) {
  startWith();
  auto peer = loggedIn();
  const uint32_t checksum = Adler32(peer->readSettings().text.data);
  const std::string kept = GetParam().change(service, checksum);
  const std::set<std::string> copies = datedCopies();

  EXPECT_EQ(Show(rewrite(*peer, service.iniText("# mine\n"), checksum)), Hex(ErrorElement(kConcurrentChangeAnsi)));
  EXPECT_TRUE(ClosedWithNothingMore(*peer));
  EXPECT_EQ(ReadFile(service.iniPath()), kept);
  EXPECT_EQ(datedCopies(), copies);
}

INSTANTIATE_TEST_SUITE_P(E2E, StaleChecksum,
                         ::testing::Values(StaleCase{"EditedByHand",
                                                     [](Service& s, uint32_t) {
                                                       const std::string text = s.iniText("# by hand\n");
                                                       WriteFile(s.iniPath(), text);
                                                       return text;
                                                     }},
                                           StaleCase{"ChangedByAnotherPeer",
                                                     [](Service& s, uint32_t checksum) {
                                                       Peer other(s.port());
                                                       OpenLogin(other);
                                                       const std::string text = s.iniText("# other\n");
                                                       EXPECT_EQ(StaleChecksum::rewrite(other, text, checksum).tag, 2);
                                                       return text;
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the history header ----

struct HeaderCase {
  const char* name;
  std::optional<std::string> osUser;
  std::optional<std::string> computer;
  std::optional<std::string> version;
  // What stands between the address and "; time: ".
  std::string middle;
};

class HistoryHeader : public E2ESettings, public ::testing::WithParamInterface<HeaderCase> {};

// One header line whatever the peer sends: empty texts leave their field out,
// and the control bytes and line separators inside them become blanks, so
// that no line can be forged; the address stays first and the time last.
TEST_P(HistoryHeader, IsOneLineWithTheGivenFields) {
  startWith();
  auto peer = loggedIn();
  const HeaderCase& p = GetParam();
  const std::string text = service.iniText();
  ASSERT_EQ(rewrite(*peer, text, Adler32(ReadFile(service.iniPath())), p.osUser, p.computer, p.version).tag, 2);
  const std::set<std::string> copies = datedCopies();
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = ReadFile(service.historyDir() + "/" + *copies.begin());
  const size_t lineEnd = copy.find('\n');
  ASSERT_NE(lineEnd, std::string::npos);
  const std::string header = copy.substr(0, lineEnd);
  const std::string fields = "# ip: " + peer->addressText() + p.middle + "; time: ";
  ASSERT_TRUE(StartsWith(header, fields)) << header;
  EXPECT_TRUE(std::regex_match(header.substr(fields.size()), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3})")))
      << header;
  EXPECT_EQ(copy.substr(lineEnd + 1), text);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, HistoryHeader,
    ::testing::Values(HeaderCase{"NoneSent", std::nullopt, std::nullopt, std::nullopt, ""},
                      HeaderCase{"AllEmpty", "", "", "", ""},
                      HeaderCase{"OnlyOsUser", "anna", std::nullopt, std::nullopt, "; os user: anna"},
                      HeaderCase{"ComputerAndVersion", std::nullopt, "PC", "1.0", "; computer: PC; ver: 1.0"},
                      HeaderCase{"CyrillicUser", "Анна", std::nullopt, std::nullopt, "; os user: Анна"},
                      HeaderCase{"LineBreaksInside", "anna\r\n# ip: 10.0.0.1", "PC\nx", "1.0\r",
                                 "; computer: PC x; os user: anna  # ip: 10.0.0.1; ver: 1.0 "},
                      HeaderCase{"ControlBytes", "\x01" "a\tb\vc\fd\x1c" "e\x1f" "f\x7f", "\x1e" "PC", std::nullopt,
                                 "; computer:  PC; os user:  a b c d e f "},
                      // NEL, LS and PS; other characters of the same lead bytes stay.
                      HeaderCase{"LineSeparators", "Анна\xC2\x85" "x", "PC\xE2\x80\xA8" "1\xE2\x80\xA9" "2",
                                 "1.0\xE2\x80\xA6\xE2\x80\xA7\xC2\xA0",
                                 "; computer: PC 1 2; os user: Анна x; ver: 1.0\xE2\x80\xA6\xE2\x80\xA7\xC2\xA0"},
                      HeaderCase{"TimeInAField", std::nullopt, "PC; time: 2000/01/01 00:00:00:000", std::nullopt,
                                 "; computer: PC; time: 2000/01/01 00:00:00:000"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameSizeCase {
  const char* name;
  kov::Tag tag;
  size_t size;
};

class NameSize : public E2ESettings, public ::testing::WithParamInterface<NameSizeCase> {};

// The user, computer and version names go into the one-line header: up to
// 4 KiB each is taken; one byte more is the reader's size error, the
// connection closes, and nothing is written.
TEST_P(NameSize, UpTo4KiBIsTakenMoreIsRefused) {
  constexpr size_t kMaxName = 4096;
  startWith();
  auto peer = loggedIn();
  const NameSizeCase& p = GetParam();
  const std::string old = ReadFile(service.iniPath());
  const std::string text = service.iniText("# named\n");
  const std::string name(p.size, 'n');
  peer->send(Message().raw(40, text).u32(2, Adler32(old)).raw(p.tag, name).empty(9));
  if (p.size <= kMaxName) {
    EXPECT_EQ(Show(peer->element()), Hex(ShortElement(2, U32(Adler32(text)))));
    const std::set<std::string> copies = datedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(ReadFile(service.historyDir() + "/" + *copies.begin()).find(": " + name + ";"), std::string::npos);
    return;
  }
  const std::string error =
      "Invalid tag size(" + std::to_string(p.tag) + ") [need:" + std::to_string(kMaxName) + ", but:" + std::to_string(p.size) + "]";
  EXPECT_EQ(Show(peer->element()), Hex(ErrorElement(error)));
  EXPECT_TRUE(ClosedWithNothingMore(*peer));
  EXPECT_EQ(ReadFile(service.iniPath()), old);
  EXPECT_TRUE(datedCopies().empty());
}

INSTANTIATE_TEST_SUITE_P(E2E, NameSize,
                         ::testing::Values(NameSizeCase{"OsUser4KiB", 26, 4096}, NameSizeCase{"OsUserOneMore", 26, 4097},
                                           NameSizeCase{"Computer4KiB", 27, 4096},
                                           NameSizeCase{"ComputerOneMore", 27, 4097},
                                           NameSizeCase{"Version4KiB", 62, 4096},
                                           NameSizeCase{"VersionOneMore", 62, 4097}),
                         [](const auto& info) { return std::string(info.param.name); });

// A value sent twice before the end tag: the later one counts.
TEST_F(E2ESettings, LaterValuesReplaceEarlierOnes) {
  startWith();
  auto peer = loggedIn();
  const std::string text = service.iniText("# twice\n");
  const uint32_t current = Adler32(ReadFile(service.iniPath()));
  peer->send(Message()
                 .raw(40, text)
                 .u32(2, current + 1)
                 .u32(2, current)
                 .utf8(26, "first")
                 .utf8(26, "second")
                 .empty(9));
  EXPECT_EQ(Show(peer->element()), Hex(ShortElement(2, U32(Adler32(text)))));
  const std::set<std::string> copies = datedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(StartsWith(ReadFile(service.historyDir() + "/" + *copies.begin()),
                         "# ip: " + peer->addressText() + "; os user: second; time: "));
}

// ---- how the file is replaced ----

// The new text goes to a file of its own that is then moved over the old
// name: a reader that opened the old file keeps reading it whole, and no
// temporary file is left.
TEST_F(E2ESettings, FileIsReplacedAtomically) {
  const std::string old = service.iniText("# " + std::string(100000, 'o') + "\n");
  WriteFile(service.iniPath(), old);
  ASSERT_TRUE(service.start());
  auto peer = loggedIn();
  struct stat before {};
  ASSERT_EQ(stat(service.iniPath().c_str(), &before), 0);
  std::ifstream reader(service.iniPath(), std::ios::binary);

  const std::string text = service.iniText("# new\n");
  ASSERT_EQ(rewrite(*peer, text, Adler32(old)).tag, 2);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), old);
  EXPECT_EQ(ReadFile(service.iniPath()), text);
  struct stat now {};
  ASSERT_EQ(stat(service.iniPath().c_str(), &now), 0);
  EXPECT_NE(now.st_ino, before.st_ino);

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(service.dir())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"deze", "deze.ini", "log", "stdout.txt", "stderr.txt"}));
}

// Large texts are fine once logged in.
TEST_F(E2ESettings, LargeTextAfterLoginIsStored) {
  startWith();
  auto peer = loggedIn();
  const std::string text = service.iniText("# " + std::string(200000, 'L') + "\n");
  EXPECT_EQ(Show(rewrite(*peer, text, Adler32(ReadFile(service.iniPath())))), Hex(ShortElement(2, U32(Adler32(text)))));
  EXPECT_EQ(ReadFile(service.iniPath()), text);
}

// Under a file-size limit (ulimit -f, LimitFSIZE=) a write past it fails
// instead of ending the service. Here the log is past the limit already, so
// that no line reaches it, and a text longer than the limit is refused with
// the error reply; the old text stays and the service goes on.
TEST_F(E2ESettings, AFileSizeLimitFailsWritesPastItAndTheServiceGoesOn) {
  constexpr rlim_t kLimit = 64 * 1024;
  std::filesystem::create_directory(service.file("log"));
  WriteFile(service.logPath(), std::string(2 * kLimit, '-'));
  service.writeIni();
  service.limitFileSize(kLimit);
  service.launch({});
  ASSERT_TRUE(service.waitUntilListening());
  auto peer = loggedIn();
  const std::string old = ReadFile(service.iniPath());
  const std::string text = service.iniText("# " + std::string(2 * kLimit, 'L') + "\n");
  EXPECT_EQ(rewrite(*peer, text, Adler32(old)).tag, 13);
  EXPECT_TRUE(ClosedWithNothingMore(*peer));
  EXPECT_EQ(ReadFile(service.iniPath()), old);

  peer = loggedIn();
  EXPECT_EQ(Show(peer->ping()), "67 00");
  service.stopCleanly();
}

// ---- reloading ----

// An accepted change is read at once: its masks apply to the next peer, but
// the listener stays on the port it was opened on.
TEST_F(E2ESettings, AcceptedChangeReloadsMasksAndKeepsTheListener) {
  startWith();
  auto peer = loggedIn();
  const service_test::TestPort other;
  const std::string text = "[common]\nclient_port=" + std::to_string(other.value()) + "\nban_mask=127.0.0.1\n";
  ASSERT_EQ(rewrite(*peer, text, Adler32(ReadFile(service.iniPath()))).tag, 2);

  Peer refused(service.port());
  refused.sendQuietly(Message().signature().version().bytes() + Bytes("06 00 09 00"));
  const std::string got = refused.drain();
  EXPECT_TRUE(refused.ended());
  EXPECT_EQ(got.find(Bytes("67 00")), std::string::npos) << Hex(got);

  // The peer already connected keeps its session; when it leaves, the
  // refused one is no longer counted either.
  EXPECT_EQ(Show(peer->ping()), "67 00");
  peer.reset();
  EXPECT_TRUE(service.waitForLogLine("INFO  Общее количество подключений 0"));
  service.stopCleanly();
}

}  // namespace
