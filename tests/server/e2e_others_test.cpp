// What another local user made before the service did: a log folder, a
// history folder, a settings file or a login file in a folder where that
// user may add names. None of them is used; the service says why and goes
// on where it can. Each case needs root, to let uid 65534 make the names.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "../kov/child_process.h"
#include "../kov/log_files.h"
#include "e2e_harness.h"

namespace {

using namespace e2e;

// Cases print as their names in test listings.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;
const std::string kOtherUserText = "user 65534 (nobody)";
const std::string kAccepted = "0A 00";
const std::string kRefused = Hex(ShortElement(11, kLoginRefusedAnsi));
const std::string kVictimText = "root's own text\n";

std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `body` as uid 65534; true when it returned true.
bool AsOtherUser(const std::function<bool()>& body) {
  return kov_test::RunUnprivileged([&] { return body() ? 0 : 1; }) == 0;
}

// The service runs as root from a folder of mode `folderMode` (sticky and
// open to all, like /tmp, unless a case says otherwise), in which uid 65534
// may make names.
class OthersFirst : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to let another user make files first";
    ASSERT_EQ(chmod(service.dir().c_str(), 01777), 0);
  }

  std::unique_ptr<Peer> loggedIn() const {
    auto peer = std::make_unique<Peer>(service.port());
    OpenLogin(*peer);
    return peer;
  }

  // A rewrite of the settings with `text` over the checksum of the file as it
  // is; the reply element.
  Element rewrite(Peer& peer, const std::string& text) const {
    peer.send(Message().raw(40, text).u32(2, Adler32(ReadFile(service.iniPath()))).empty(9));
    return peer.element();
  }

  std::vector<std::string> errorLines() const { return kov_test::SplitLines(ReadFile(service.file("stderr.txt"))); }

  // What another user's file at `path` is refused with.
  static std::string foreignFile(const std::string& path) {
    return "\"" + path + "\" belongs to " + kOtherUserText + ", in a folder that other users may write: it is not used";
  }
};

// ---- the log and history folders ----

struct FolderCase {
  const char* name;
  // Makes the folder and plants the links in it; `victim` is a file of
  // root's, `rootOnly` a folder only root may enter.
  void (*plant)(const Service& service, const std::string& victim, const std::string& rootOnly);
  // The folder refused, relative to the service's folder, and what is said
  // of it after its quoted name.
  const char* refused;
  std::string reason;
  // The folder is "log/.history" inside a log folder of the service's own:
  // the log is written as always.
  bool logWritten;
};

class TheirFolder : public OthersFirst, public ::testing::WithParamInterface<FolderCase> {};

// Links to root's files in a log folder that another user may change would
// take the log lines, and those in a history folder the settings copies,
// wherever that user wants them. No line and no copy is written there: one
// WARN line on standard error (and in the system log) names the folder and
// its owner, once for the log and once for the history however many
// rewrites come, and the service serves its peers and rewrites the settings
// as ever.
TEST_P(TheirFolder, GetsNoLineAndNoCopy) {
  const FolderCase& c = GetParam();
  const std::string victim = service.file("victim");
  WriteFile(victim, kVictimText);
  const std::string rootOnly = service.file("root only");
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  c.plant(service, victim, rootOnly);
  const std::string refused = service.file(c.refused);
  const std::set<std::string> planted = NamesIn(refused);

  service.writeIni();
  service.launch({});
  ASSERT_TRUE(service.waitUntilListening());
  {
    auto peer = loggedIn();
    for (const char* comment : {"# one\n", "# two\n"}) {
      const std::string text = service.iniText(comment);
      EXPECT_EQ(Show(rewrite(*peer, text)), Hex(ShortElement(2, U32(Adler32(text)))));
      EXPECT_EQ(ReadFile(service.iniPath()), service.iniText(comment));
    }
  }
  EXPECT_EQ(service.stop(), 0);

  EXPECT_EQ(ReadFile(victim), kVictimText);
  EXPECT_TRUE(NamesIn(rootOnly).empty());
  EXPECT_EQ(NamesIn(refused), planted);
  const std::string said = "\"" + refused + "\" " + c.reason + ": it is not used";
  std::vector<std::string> warnings = {"WARN setSettings: no history copy is written: " + said};
  if (!c.logWritten) warnings.insert(warnings.begin(), "WARN no log file is written: " + said);
  EXPECT_EQ(errorLines(), warnings);
  if (c.logWritten) {
    EXPECT_TRUE(Contains(service.logTexts(), warnings[0])) << ReadFile(service.logPath());
    EXPECT_TRUE(Contains(service.logTexts(), "INFO  Server stopped"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, TheirFolder,
    ::testing::Values(
        FolderCase{"TheirLogFolder",
                   [](const Service& s, const std::string& victim, const std::string& rootOnly) {
                     const std::string log = s.file("log");
                     ASSERT_TRUE(AsOtherUser([&] {
                       return mkdir(log.c_str(), 0755) == 0 && symlink(rootOnly.c_str(), (log + "/.history").c_str()) == 0 &&
                              symlink(victim.c_str(), (log + "/deze.log").c_str()) == 0 &&
                              symlink(victim.c_str(), (log + "/deze.err").c_str()) == 0;
                     }));
                   },
                   "log", "belongs to " + kOtherUserText + ", not to this process's user or root", false},
        FolderCase{"RootsLogFolderOpenToAll",
                   [](const Service& s, const std::string& victim, const std::string& rootOnly) {
                     const std::string log = s.file("log");
                     ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
                     ASSERT_EQ(chmod(log.c_str(), 0777), 0);
                     ASSERT_TRUE(AsOtherUser([&] {
                       return symlink(rootOnly.c_str(), (log + "/.history").c_str()) == 0 &&
                              symlink(victim.c_str(), (log + "/deze.log").c_str()) == 0;
                     }));
                   },
                   "log", "of user 0 (root) may be written by other users", false},
        FolderCase{"RootsLogFolderOfTheirGroup",
                   [](const Service& s, const std::string& victim, const std::string& rootOnly) {
                     const std::string log = s.file("log");
                     ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
                     ASSERT_EQ(chown(log.c_str(), 0, kOtherGroup), 0);
                     ASSERT_EQ(chmod(log.c_str(), 0775), 0);
                     ASSERT_TRUE(AsOtherUser([&] {
                       return symlink(rootOnly.c_str(), (log + "/.history").c_str()) == 0 &&
                              symlink(victim.c_str(), (log + "/deze.log").c_str()) == 0;
                     }));
                   },
                   "log", "of user 0 (root) may be written by group 65534 (nogroup)", false},
        // Left from before an operator gave the log folder to the service.
        FolderCase{"TheirHistoryFolder",
                   [](const Service& s, const std::string&, const std::string& rootOnly) {
                     const std::string history = s.historyDir();
                     ASSERT_EQ(mkdir(s.file("log").c_str(), 0755), 0);
                     ASSERT_EQ(mkdir(history.c_str(), 0755), 0);
                     ASSERT_EQ(chown(history.c_str(), kOtherUser, kOtherGroup), 0);
                     ASSERT_TRUE(AsOtherUser([&] { return symlink(rootOnly.c_str(), (history + "/copies").c_str()) == 0; }));
                   },
                   "log/.history", "belongs to " + kOtherUserText + ", not to this process's user or root", true}),
    [](const auto& info) { return std::string(info.param.name); });

// "--log" names the operator's own choice of file: it is written beside
// another user's log folder, which stays as it was.
TEST_F(OthersFirst, ALogFileGivenOnTheCommandLineIsWrittenAsEver) {
  const std::string log = service.file("log");
  ASSERT_TRUE(AsOtherUser([&] { return mkdir(log.c_str(), 0755) == 0; }));
  const std::string mine = service.file("mine");
  service.writeIni();
  service.launch({"--log", mine + "/run.log", "--console"}, true);
  ASSERT_TRUE(service.waitUntilListening());
  EXPECT_EQ(service.stop(), 0);
  EXPECT_TRUE(Contains(Texts(ParseLog(ReadFile(mine + "/run.log"))), "INFO  Server stopped"));
  EXPECT_TRUE(NamesIn(log).empty());
  EXPECT_EQ(ReadFile(service.file("stderr.txt")), "");
}

// ---- the settings and login files ----

struct SettingsFileCase {
  const char* name;
  mode_t folderMode;
  gid_t folderGroup;
  bool refused;
};

class TheirSettingsFile : public OthersFirst, public ::testing::WithParamInterface<SettingsFileCase> {};

// Where another user may add names, a settings file of theirs could open
// the port to the masks of their choice at every start: the start fails
// with an ERR line that names the file and its owner. In a folder that only
// its owner may write, such a file is the operator's: it is read, and a
// rewrite leaves it its owner.
TEST_P(TheirSettingsFile, IsUsedOnlyWhereNoOtherUserMayAddNames) {
  const SettingsFileCase& c = GetParam();
  ASSERT_EQ(chown(service.dir().c_str(), 0, c.folderGroup), 0);
  ASSERT_EQ(chmod(service.dir().c_str(), c.folderMode), 0);
  const std::string text = service.iniText("ip_mask=127.0.0.1\n");
  if (c.refused) {
    ASSERT_TRUE(AsOtherUser([&] {
      WriteFile(service.iniPath(), text);
      return Exists(service.iniPath());
    }));
    service.launch({});
    EXPECT_EQ(service.waitExit(), 1);
    const std::vector<LogEntry> errors = ParseLog(ReadFile(service.errPath()));
    ASSERT_EQ(errors.size(), 1u) << ReadFile(service.errPath());
    EXPECT_TRUE(StartsWith(errors[0].text, "ERR " + foreignFile(service.iniPath()))) << errors[0].text;
    return;
  }
  WriteFile(service.iniPath(), text);
  ASSERT_EQ(chown(service.iniPath().c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_TRUE(service.start());
  {
    auto peer = loggedIn();
    EXPECT_EQ(peer->readSettings().text.data, text);
    const std::string changed = service.iniText("# changed\n");
    EXPECT_EQ(Show(rewrite(*peer, changed)), Hex(ShortElement(2, U32(Adler32(changed)))));
  }
  struct stat st {};
  ASSERT_EQ(stat(service.iniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  service.stopCleanly();
}

INSTANTIATE_TEST_SUITE_P(E2E, TheirSettingsFile,
                         ::testing::Values(SettingsFileCase{"StickyAndOpenToAll", 01777, 0, true},
                                           SettingsFileCase{"WritableByTheirGroup", 0775, kOtherGroup, true},
                                           SettingsFileCase{"OnlyItsOwnerMayWrite", 0755, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A login file that another user made before the first account was set
// would let them in with a password of their own: it locks the account
// instead, with an ERR line that names it and its owner.
TEST_F(OthersFirst, TheirLoginFileLocksTheAccount) {
  const std::string salt = "FEDCBA9876543210";
  const std::string h1 = H1("intruder", salt, "mine");
  ASSERT_TRUE(AsOtherUser([&] {
    WriteFile(service.secPath(), "intruder=" + LowerHex(salt) + LowerHex(h1) + "\n");
    return Exists(service.secPath());
  }));
  startWith();
  const std::vector<LogEntry> errors = ParseLog(ReadFile(service.errPath()));
  ASSERT_EQ(errors.size(), 1u) << ReadFile(service.errPath());
  EXPECT_EQ(errors[0].text, "ERR Login file \"" + service.secPath() + "\": " + foreignFile(service.secPath()) +
                                "; every login is refused");
  Peer peer(service.port());
  peer.handshake();
  EXPECT_EQ(Show(peer.login("intruder", "mine")), kRefused);
  Peer open(service.port());
  open.handshake();
  EXPECT_EQ(Show(open.login("tester", "")), kRefused);
  EXPECT_EQ(service.stop(), 0);
}

// In a folder open to all without the sticky bit, another user may put a
// file of theirs in the place of the settings file while the service runs:
// a peer that reads it gets the error reply, and the service goes on.
TEST_F(OthersFirst, APeerDoesNotReadASettingsFileThatAnotherUserPutInPlace) {
  ASSERT_EQ(chmod(service.dir().c_str(), 0777), 0);
  startWith();
  auto peer = loggedIn();
  const std::string theirs = service.file("theirs");
  ASSERT_TRUE(AsOtherUser([&] {
    WriteFile(theirs, service.iniText("ip_mask=10.0.0.1\n"));
    return rename(theirs.c_str(), service.iniPath().c_str()) == 0;
  }));
  peer->send(Bytes("27 00"));
  EXPECT_EQ(Show(peer->element()), Hex(ErrorElement(foreignFile(service.iniPath()))));
  EXPECT_TRUE(ClosedWithNothingMore(*peer));
  Peer next(service.port());
  next.handshake();
  EXPECT_EQ(Show(next.ping()), "67 00");
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
