#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/test_files.h"
#include "../kov/child_process.h"
#include "../kov/failure_capture.h"
#include "../kov/file_calls.h"
#include "../kov/sync_recorder.h"
#include "kov_except.h"
#include "sec_passwd.h"
#include "server.h"

namespace {

using service_test::readFile;
using service_test::writeFile;
namespace fs = std::filesystem;

// Compared byte for byte with the exception text, so this literal and the server's message must
// stay in the same encoding.
constexpr char kConcurrentChange[] =
    "Защита от параллельных изменений: настройки уже были изменены кем-то другим";

// inet_addr already returns network byte order, so the address must not be swapped again.
kov::SocketAddress peer(const char* dotted) { return kov::SocketAddress{inet_addr(dotted), 50000}; }

// Starts from zlib's initial value, which is 1, so an empty text gives 1 and stays distinct from
// the 0 that stands for a missing file.
uint32_t adler(const std::string& text) {
  return static_cast<uint32_t>(
      adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// A server whose files live in a scratch folder.
class TestServer : public Server {
 public:
  // Loads the account at once but leaves the settings file unread: a test that needs port or masks
  // from disk calls loadConfig or makes a change first.
  TestServer(const std::string& ini, const std::string& sec) : Server(Mode::Service) {
    iniPath = ini.c_str();
    loginSettings.load(sec.c_str());
  }

  Client* createClient() override { return nullptr; }

  bool admits(const char* dotted) const { return masks.accept(peer(dotted)); }
  size_t maskCount() const { return masks.items().count(); }
  const LoginSettings::User& account() const { return loginSettings.user(); }
};

class Settings : public ::testing::Test {
 protected:
  Settings() : ini(dir.file("deze.ini")), server(ini, dir.file("deze.sec")) {}

  fs::path history() const { return fs::path(ini).parent_path() / "log" / ".history"; }

  // A missing history folder gives an empty list, so tests may ask before the first change.
  std::vector<std::string> datedCopies() const {
    std::vector<std::string> names;
    if (!fs::exists(history())) return names;
    for (const auto& entry : fs::directory_iterator(history())) {
      const std::string name = entry.path().filename().string();
      if (name != "deze.ini_original") names.push_back(name);
    }
    // Directory order is unspecified. The sorted order is not the order of creation either: '-'
    // sorts before '.', so "deze-S-0.ini" comes ahead of the older "deze-S.ini".
    std::sort(names.begin(), names.end());
    return names;
  }

  // Replaces the file through the guard, with the checksum of what is there.
  uint32_t change(const std::string& text, const Server::ModifierInfo& info = {}) {
    // The checksum goes in as that of the current file (0 if there is none) and setSettings
    // overwrites it with that of the new text, which is what the caller gets back.
    kov::LongString current;
    uint32_t checksum = 0;
    server.getSettings(current, checksum);
    server.setSettings(kov::LongString(text.data(), static_cast<int>(text.size())), checksum, info);
    return checksum;
  }

  // Members are built in declaration order: the folder must exist before the path is made from it,
  // and the path before the server that takes it. Destruction runs the other way, so the folder
  // outlives the server.
  service_test::ScratchDir dir;
  std::string ini;
  TestServer server;
};

TEST_F(Settings, LoadConfigTakesOnlyExactKeysOfTheCommonSection) {
  struct Case {
    const char* text;
    uint16_t port;
    size_t masks;
  };
  // 4997 is the port left when no line supplies a valid one. In the fifth row 70000 is above
  // 65535, and 0, abc and -1 are refused too. In the sixth, 99999 is skipped and 6000 replaces
  // 5000, while the two ip_mask lines add up to 2 masks. The fourth shows that case matters in
  // both section and key names.
  const Case cases[] = {
      {"[common]\nclient_port=5000\nip_mask=10.*\n", 5000, 1},
      {"client_port=5000\nip_mask=10.*\n[common]\n", 4997, 0},
      {"[other]\nclient_port=5000\nban_mask=10.*\n", 4997, 0},
      {"[common]\nClient_Port=5000\n[Common]\nclient_port=5001\n", 4997, 0},
      {"[common]\nclient_port=70000\nclient_port=0\nclient_port=abc\nclient_port=-1\n", 4997, 0},
      {"[common]\nclient_port=5000\nclient_port=99999\nclient_port=6000\nip_mask=10.*\nip_mask=11.*\n", 6000, 2},
      // A malformed section line ends the reading.
      {"[common]\nclient_port=5000\n[broken\nclient_port=6000\n", 5000, 0},
      // An editor's byte-order mark hides nothing.
      {"\xEF\xBB\xBF[common]\r\nclient_port=5000\r\nip_mask=10.*\r\n", 5000, 1},
  };
  for (const Case& c : cases) {
    writeFile(ini, c.text);
    // A new server per row, so a port or mask from the row before cannot pass for a default.
    TestServer fresh(ini, dir.file("deze.sec"));
    fresh.loadConfig();
    EXPECT_EQ(fresh.port(), c.port) << c.text;
    EXPECT_EQ(fresh.maskCount(), c.masks) << c.text;
  }
}

TEST_F(Settings, ReloadReplacesMasksAndKeepsThemWhenTheFileCannotBeRead) {
  writeFile(ini, "[common]\nip_mask=10.*.*.*\n");
  server.loadConfig();
  EXPECT_TRUE(server.admits("10.1.2.3"));
  EXPECT_FALSE(server.admits("11.1.2.3"));

  writeFile(ini, "[common]\nban_mask=10.*.*.*\n");
  server.loadConfig();
  EXPECT_FALSE(server.admits("10.1.2.3"));
  EXPECT_TRUE(server.admits("11.1.2.3"));

  // A folder where the file was cannot be read: the masks must not fall
  // away and let everyone in.
  fs::remove(ini);
  fs::create_directory(ini);
  EXPECT_THROW(server.loadConfig(), std::exception);
  EXPECT_FALSE(server.admits("10.1.2.3"));

  // Nor may a file that cannot even be looked at count as missing.
  fs::remove(ini);
  // A link to itself makes the lookup fail with ELOOP instead of "no such file", so the path is
  // neither readable nor absent.
  ASSERT_EQ(symlink(ini.c_str(), ini.c_str()), 0);
  EXPECT_THROW(server.loadConfig(), kov::LastError);
  EXPECT_FALSE(server.admits("10.1.2.3"));
}

// A FIFO, a folder, or a link that another user planted in a sticky folder,
// at the settings file's name: no reading blocks on it or reads through it,
// each fails naming it, and the masks in force stay.
TEST_F(Settings, ANameThatIsNoRegularFileOfItsOwnIsNotRead) {
  const std::string shared = dir.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(fs::path(shared).parent_path().c_str(), 0755), 0);
  const std::string planted = shared + "/deze.ini";
  const std::string elsewhere = dir.file("elsewhere.ini");
  writeFile(elsewhere, "[common]\nclient_port=5000\n");
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> make;
    std::string error;
  };
  std::vector<Case> cases = {
      {"fifo", ini, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "\"" + ini + "\" is not a regular file"},
      {"folder", ini, [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       "\"" + ini + "\" => " + strerror(EISDIR)},
  };
  if (geteuid() == 0) {
    cases.push_back({"planted link", planted,
                     [&](const std::string& p) {
                       ASSERT_EQ(kov_test::RunUnprivileged([&] { return symlink(elsewhere.c_str(), p.c_str()); }), 0);
                     },
                     "\"" + planted +
                         "\" is a symbolic link that another user made in a sticky folder that others may write: "
                         "it is not followed"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.path, "[common]\nban_mask=10.*.*.*\n");
    TestServer reader(c.path, dir.file("deze.sec"));
    reader.loadConfig();
    fs::remove(c.path);
    c.make(c.path);
    // Held open for writing, so that a reader that opens a FIFO cannot block.
    const int writer = open(c.path.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(kov_test::thrownText<kov::Exception>([&] { reader.loadConfig(); }), c.error);
    EXPECT_FALSE(reader.admits("10.1.2.3"));
    EXPECT_EQ(reader.port(), 4997);
    kov::LongString text;
    uint32_t checksum = 0;
    EXPECT_EQ(kov_test::thrownText<kov::Exception>([&] { reader.getSettings(text, checksum); }), c.error);
    if (writer >= 0) close(writer);
    fs::remove(c.path);
  }
  EXPECT_EQ(readFile(elsewhere), "[common]\nclient_port=5000\n");
}

TEST_F(Settings, GetSettingsGivesTextAndAdler32) {
  // Both start with values that show what getSettings touches: for a missing file the text stays
  // as it was, while 7 becomes 0.
  kov::LongString text("untouched");
  uint32_t checksum = 7;
  {
    kov_test::LogCapture log;
    server.getSettings(text, checksum);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, kov::INFO);
    EXPECT_EQ(log.lines()[0].second, "getSettings: File \"" + ini + "\" not found.");
  }
  EXPECT_STREQ(text.c_str(), "untouched");
  EXPECT_EQ(checksum, 0u);

  writeFile(ini, "");
  server.getSettings(text, checksum);
  EXPECT_EQ(text.Length(), 0);
  // An existing empty file gives 1, not 0, so a client can tell it from a missing one.
  EXPECT_EQ(checksum, 1u);

  writeFile(ini, "Wikipedia");
  server.getSettings(text, checksum);
  EXPECT_STREQ(text.c_str(), "Wikipedia");
  // Low half: 1 plus the nine byte values is 920, or 0x0398. High half: the running sums add up to
  // 4582, or 0x11E6.
  EXPECT_EQ(checksum, 0x11E60398u);
}

TEST_F(Settings, AcceptedChangeReplacesFileKeepsHistoryAndReloads) {
  // Much longer than the second text, so a replacement that wrote over the old bytes without
  // cutting the file would leave a visible tail of '#'.
  const std::string first = "[common]\nclient_port=5000\nip_mask=10.*.*.*\n" + std::string(500, '#') + "\n";
  writeFile(ini, first);
  // The new content arrives through another file renamed into place, so the mode survives only if
  // it is carried over.
  chmod(ini.c_str(), 0640);
  server.loadConfig();

  // Each CR or LF is expected to become one space in the header: "anna\r\nx" turns into "anna  x"
  // with two spaces, "pc\n" into "pc " with one.
  Server::ModifierInfo info{"anna\r\nx", "pc\n", "", "10.0.0.7:50522"};
  const std::string second = "[common]\nclient_port=6000\n";
  EXPECT_EQ(change(second, info), adler(second));

  EXPECT_EQ(readFile(ini), second);
  EXPECT_EQ(fs::status(ini).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(fs::exists(ini + ".tmp"));
  EXPECT_EQ(readFile((history() / "deze.ini_original").string()), first);
  // The new port is in memory (the listener would keep its own), the mask is
  // gone with its line.
  EXPECT_EQ(server.port(), 6000);
  EXPECT_EQ(server.maskCount(), 0u);

  const std::vector<std::string> copies = datedCopies();
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = readFile((history() / copies[0]).string());
  const size_t eol = copy.find('\n');
  ASSERT_NE(eol, std::string::npos);
  const std::string header = copy.substr(0, eol + 1);
  // Below its header line a dated copy holds the text just accepted, not the one it replaced; the
  // text from before the first change is in deze.ini_original.
  EXPECT_EQ(copy.substr(eol + 1), second);
  // Client texts cannot break the header line; an empty version is left out.
  EXPECT_EQ(header.rfind("# ip: 10.0.0.7:50522; computer: pc ; os user: anna  x; time: ", 0), 0u) << header;
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 1);

  // Later changes leave the first version alone.
  change("[common]\n");
  EXPECT_EQ(readFile((history() / "deze.ini_original").string()), first);
}

TEST_F(Settings, EveryCopyAndTheFileAreOnTheDeviceBeforeTheirNamesAre) {
  writeFile(ini, "old");
  const std::string folder = fs::canonical(fs::path(ini).parent_path()).string();
  const std::string log = folder + "/log/.history";
  // What the history folder holds at each sync: a crash there must find each
  // copy whole or not at all.
  std::vector<std::set<std::string>> held;
  kov_test::SyncRecorder syncs([&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(history())) names.insert(entry.path().filename().string());
    held.push_back(names);
  });
  change("new");
  ASSERT_EQ(datedCopies().size(), 1u);
  const std::string first = datedCopies()[0];
  change("newer");
  ASSERT_EQ(datedCopies().size(), 2u);
  const std::string second = datedCopies()[0] == first ? datedCopies()[1] : datedCopies()[0];

  const std::string unnamed = "file " + log + "/(unnamed)";
  EXPECT_EQ(syncs.events(), (std::vector<std::string>{unnamed, "folder " + log,             // the first version
                                                      unnamed, "folder " + log,             // its dated copy
                                                      "file " + folder + "/(unnamed)",  // the file itself
                                                      "folder " + folder,
                                                      unnamed, "folder " + log,  // the second change
                                                      "file " + folder + "/(unnamed)", "folder " + folder}));
  using Names = std::set<std::string>;
  const Names original{"deze.ini_original"};
  const Names one{"deze.ini_original", first};
  const Names both{"deze.ini_original", first, second};
  EXPECT_EQ(held, (std::vector<Names>{{}, original, original, one, one, one, one, both, both, both}));
  EXPECT_EQ(readFile((history() / "deze.ini_original").string()), "old");
}

TEST_F(Settings, ChangeWithAByteOrderMarkKeepsItAndTakesItsSettings) {
  const std::string text = "\xEF\xBB\xBF[common]\r\nclient_port=6000\r\nip_mask=10.*.*.*\r\n";
  EXPECT_EQ(change(text), adler(text));
  EXPECT_EQ(readFile(ini), text);
  EXPECT_EQ(server.port(), 6000);
  EXPECT_EQ(server.maskCount(), 1u);
  // The checksum is over the bytes as stored, mark included.
  kov::LongString read;
  uint32_t checksum = 0;
  server.getSettings(read, checksum);
  // Built with the stored length, so the comparison covers the whole text and not just the part up
  // to a zero byte.
  EXPECT_EQ(std::string(read.c_str(), static_cast<size_t>(read.Length())), text);
  EXPECT_EQ(checksum, adler(text));
}

// Three quick changes may fall within one second or straddle two, so the names are grouped by
// their time stamp and the numbering is checked inside each group.
TEST_F(Settings, DatedCopiesOfTheSameSecondAreNumbered) {
  writeFile(ini, "a");
  for (const char* text : {"b", "c", "d"}) change(text);
  // Names by their second: the plain one first, then -0, -1, ...
  std::map<std::string, std::vector<std::string>> bySecond;
  for (const std::string& name : datedCopies()) {
    ASSERT_EQ(name.rfind("deze-", 0), 0u) << name;
    ASSERT_EQ(name.substr(name.size() - 4), ".ini") << name;
    bySecond[name.substr(0, strlen("deze-YYYYMMDD-hhmmss"))].push_back(name);
  }
  size_t total = 0;
  for (auto& [stamp, names] : bySecond) {
    // Shorter names first puts the plain name ahead of "-0", which a plain sort would not do, and
    // would keep "-9" ahead of "-10".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (size_t i = 0; i < names.size(); ++i) {
      // With all three in second S the names are deze-S.ini, deze-S-0.ini and deze-S-1.ini: index
      // 1 carries number 0.
      const std::string expected = i == 0 ? stamp + ".ini" : stamp + "-" + std::to_string(i - 1) + ".ini";
      EXPECT_EQ(names[i], expected);
    }
    total += names.size();
  }
  // Fewer than three would mean that one copy took the place of another.
  EXPECT_EQ(total, 3u);
}

// The dated name of the second `t`, local time.
std::string datedName(time_t t) {
  tm local {};
  localtime_r(&t, &local);
  char name[64];
  strftime(name, sizeof name, "deze-%Y%m%d-%H%M%S.ini", &local);
  return name;
}

// A name that someone takes between the look and the making gives way to
// the next one, as a name taken before does.
TEST_F(Settings, ADatedNameTakenMeanwhileGivesWayToTheNextOne) {
  // No settings file: no first-version copy, so the dated copy is the first
  // file written.
  timespec from {};
  clock_gettime(CLOCK_REALTIME, &from);
  std::set<std::string> taken;
  kov_test::FileCallHook takeTheNames([&](kov_test::FileCall call, int fd) {
    // The first write into the history folder (the log writes elsewhere).
    if (call != kov_test::FileCall::kWrite || !taken.empty()) return 0;
    const fs::path written = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    if (written.parent_path() != fs::weakly_canonical(history())) return 0;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Every name the copy can have been given.
    for (time_t t = from.tv_sec; t <= now.tv_sec; ++t) {
      taken.insert(datedName(t));
      writeFile((history() / datedName(t)).string(), "taken\n");
    }
    return 0;
  });
  change("new");

  const std::vector<std::string> copies = datedCopies();
  std::vector<std::string> numbered;
  for (const std::string& name : copies) {
    if (taken.count(name) != 0) {
      EXPECT_EQ(readFile((history() / name).string()), "taken\n") << name;
    } else {
      numbered.push_back(name);
    }
  }
  ASSERT_EQ(numbered.size(), 1u) << ::testing::PrintToString(copies);
  const std::string plain = numbered[0].substr(0, strlen("deze-YYYYMMDD-hhmmss")) + ".ini";
  EXPECT_EQ(taken.count(plain), 1u) << numbered[0];
  EXPECT_EQ(numbered[0], plain.substr(0, plain.size() - 4) + "-0.ini");
  const std::string copy = readFile((history() / numbered[0]).string());
  EXPECT_EQ(copy.substr(copy.find('\n') + 1), "new");
}

// The replacement is a new file created by root, so owner and group have to be set to those of the
// old file, or the user who owned it would lose access under mode 0600.
TEST_F(Settings, AChangeByRootKeepsTheOwnerOfTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can change another user's file";
  constexpr uid_t kNobody = 65534;
  writeFile(ini, "old");
  ASSERT_EQ(chown(ini.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
  change("new");
  struct stat st {};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  EXPECT_EQ(readFile(ini), "new");
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// No history copy is more readable than the settings file.
TEST_F(Settings, HistoryCopiesGetThePermissionsOfTheSettingsFile) {
  for (const unsigned mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    fs::remove_all(history());
    writeFile(ini, "old");
    ASSERT_EQ(chmod(ini.c_str(), mode), 0);
    change("new");
    ASSERT_EQ(datedCopies().size(), 1u);
    for (const std::string& name : {std::string("deze.ini_original"), datedCopies()[0]}) {
      const auto bits = static_cast<unsigned>(fs::status(history() / name).permissions() & fs::perms::all);
      EXPECT_EQ(bits, mode) << name << ": 0" << std::oct << bits;
    }
  }
}

// The lines of `level` in `log` that contain `text`.
std::vector<std::string> linesWith(const std::vector<std::pair<kov::LogLevel, std::string>>& log, kov::LogLevel level,
                                   const std::string& text) {
  std::vector<std::string> found;
  for (const auto& [lineLevel, line] : log) {
    if (lineLevel == level && line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A settings file with other hard links, or one whose owner or group this
// process may not give a new file, is replaced whole all the same, and one
// WARN line says what it lost: only what the new file has not got.
TEST_F(Settings, AFileThatLosesItsOtherNamesOrItsOwnerIsReportedOnce) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    bool otherLink;
    // The old file's; the new one stays this process's, as every change of
    // owner is refused.
    uid_t owner;
    gid_t group;
    std::vector<std::string> said;
  };
  std::vector<Case> cases = {{"another hard link", true, geteuid(), getegid(), {"other hard links keep the old text"}}};
  if (geteuid() == 0) {
    cases.push_back({"an owner and group that cannot be kept", false, kNobody, kNobody,
                     {"its owner and group could not be kept"}});
    cases.push_back({"an owner that cannot be kept", false, kNobody, getegid(), {"its owner could not be kept"}});
    cases.push_back({"a group that cannot be kept", false, geteuid(), kNobody, {"its group could not be kept"}});
    cases.push_back({"both", true, kNobody, kNobody,
                     {"other hard links keep the old text; its owner and group could not be kept"}});
  }
  const std::string other = dir.file("other name");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(other);
    writeFile(ini, "[common]\nip_mask=127.0.0.1\n");
    ASSERT_EQ(chown(ini.c_str(), c.owner, c.group), 0);
    if (c.otherLink) {
      ASSERT_EQ(link(ini.c_str(), other.c_str()), 0);
    }
    kov_test::LogCapture log;
    {
      kov_test::FileCallHook owner([](kov_test::FileCall call, int) { return call == kov_test::FileCall::kOwner ? EPERM : 0; });
      change("[common]\nip_mask=10.0.0.1\n");
    }
    EXPECT_EQ(readFile(ini), "[common]\nip_mask=10.0.0.1\n");
    if (c.otherLink) {
      EXPECT_EQ(readFile(other), "[common]\nip_mask=127.0.0.1\n");
    }
    const std::vector<std::string> warnings = linesWith(log.lines(), kov::WARN, "was replaced by a new file");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_NE(warnings[0].find(ini), std::string::npos) << warnings[0];
    for (const std::string& text : c.said) EXPECT_NE(warnings[0].find(text), std::string::npos) << warnings[0];
  }
  // A file of one name that keeps its owner says nothing.
  fs::remove(other);
  kov_test::LogCapture log;
  change("[common]\n");
  EXPECT_TRUE(linesWith(log.lines(), kov::WARN, "was replaced by a new file").empty());
  if (geteuid() != 0) GTEST_SKIP() << "files of another owner or group need root";
}

// Fails the sync of the settings file's own folder, as a failing disk would
// once the new file has its name.
class FailedFolderSync {
 public:
  explicit FailedFolderSync(const std::string& file)
      : _folder(fs::canonical(fs::path(file).parent_path()).string()),
        _hook([this](kov_test::FileCall call, int fd) {
          return call == kov_test::FileCall::kFolderSync && fs::read_symlink("/proc/self/fd/" + std::to_string(fd)) == _folder
                     ? EIO
                     : 0;
        }) {}

 private:
  std::string _folder;
  kov_test::FileCallHook _hook;
};

// Once the new file has its name, every reader sees the new state: the call
// follows it, and the failed sync is an ERR line.
TEST_F(Settings, AFolderSyncThatFailsAfterTheRenameLeavesTheNewStateInForce) {
  writeFile(ini, "[common]\nip_mask=127.0.0.1\n");
  server.loadConfig();
  const std::string text = "[common]\nip_mask=10.0.0.1\nip_mask=10.0.0.2\n";
  kov_test::LogCapture log;
  {
    FailedFolderSync failing(ini);
    EXPECT_EQ(change(text), adler(text));
  }
  EXPECT_EQ(readFile(ini), text);
  EXPECT_EQ(server.maskCount(), 2u);
  EXPECT_TRUE(server.admits("10.0.0.2"));
  EXPECT_EQ(linesWith(log.lines(), kov::ERR, "could not be synced").size(), 1u)
      << ::testing::PrintToString(log.lines());

  uint8_t salt[16];
  uint8_t hash[32];
  memcpy(salt, "0123456789ABCDEF", 16);
  security::Sha256CalculateH1(hash, "boss", "secret", salt);
  {
    FailedFolderSync failing(dir.file("deze.sec"));
    EXPECT_NO_THROW(server.changeLoginPassword("boss", salt, hash));
  }
  EXPECT_STREQ(server.account().name.c_str(), "boss");
  EXPECT_EQ(readFile(dir.file("deze.sec")).rfind("boss=", 0), 0u);
  EXPECT_EQ(linesWith(log.lines(), kov::ERR, "could not be synced").size(), 2u)
      << ::testing::PrintToString(log.lines());
}

TEST_F(Settings, StaleChecksumIsRefusedAndWritesNothing) {
  writeFile(ini, "[common]\n");
  // Kept in variables, here and below, because setSettings writes the new checksum back through
  // this argument.
  uint32_t stale = adler("something else");
  try {
    server.setSettings("x", stale, {});
    FAIL() << "accepted";
  } catch (const kov::Exception& e) {
    EXPECT_STREQ(e.what(), kConcurrentChange);
  }
  EXPECT_EQ(readFile(ini), "[common]\n");
  // The checksum is compared before anything is written, so a refused change does not even create
  // the history folder.
  EXPECT_FALSE(fs::exists(history()));

  // A client that read a missing file (checksum 0) may create it.
  fs::remove(ini);
  uint32_t missing = 0;
  server.setSettings("[common]\n", missing, {});
  EXPECT_EQ(readFile(ini), "[common]\n");
}

TEST_F(Settings, MissingHistoryIsReportedAndTheFileStillChanges) {
  writeFile(ini, "old");
  // A plain file named "log" keeps the folder log/.history from being made, even for root.
  writeFile(dir.file("log"), "a file where the folder should be");
  kov_test::LogCapture log;
  change("new");
  EXPECT_EQ(readFile(ini), "new");
  const bool warned = std::any_of(log.lines().begin(), log.lines().end(), [](const auto& line) {
    return line.first == kov::WARN && line.second.find("no dated copy") != std::string::npos;
  });
  EXPECT_TRUE(warned);
}

TEST_F(Settings, FailedReplacementLeavesTheOldFileWhole) {
  writeFile(ini, "old text");
  // The temporary file cannot be made where a folder with content stands.
  fs::create_directories(ini + ".tmp/blocker");
  // The failure comes before the rename, so the settings file has not been touched yet.
  EXPECT_THROW(change("new text"), kov::LastError);
  EXPECT_EQ(readFile(ini), "old text");
}

TEST_F(Settings, FailedAccountStoreKeepsTheOldAccount) {
  uint8_t salt[16];
  uint8_t hash[32];
  memcpy(salt, "0123456789ABCDEF", 16);
  security::Sha256CalculateH1(hash, "boss", "secret", salt);
  server.changeLoginPassword("boss", salt, hash);
  EXPECT_STREQ(server.account().name.c_str(), "boss");
  EXPECT_EQ(readFile(dir.file("deze.sec")).rfind("boss=", 0), 0u);
  uint8_t given[16];
  server.getSalt(given);
  EXPECT_EQ(memcmp(given, salt, 16), 0);

  uint8_t otherSalt[16] = {};
  {
    kov_test::FileCallHook full([](kov_test::FileCall call, int) { return call == kov_test::FileCall::kWrite ? ENOSPC : 0; });
    EXPECT_THROW(server.changeLoginPassword("intruder", otherSalt, hash), kov::LastError);
  }

  EXPECT_STREQ(server.account().name.c_str(), "boss");
  server.getSalt(given);
  EXPECT_EQ(memcmp(given, salt, 16), 0);
}

TEST_F(Settings, WithoutAccountEverySaltIsFresh) {
  uint8_t a[16];
  uint8_t b[16];
  server.getSalt(a);
  server.getSalt(b);
  EXPECT_NE(memcmp(a, b, 16), 0);
  // A salt is 16 printable characters from 0-9 and A-F, not 16 raw bytes.
  EXPECT_TRUE(std::all_of(a, a + 16, [](uint8_t c) { return isxdigit(c) && !islower(c); }));
}

}  // namespace
