#include "kov_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "file_calls.h"
#include "kov_calendar.h"
#include "kov_except.h"
#include "kov_pathutils.h"
#include "kov_strings.h"
#include "log_files.h"

namespace {

using kov_test::DatedLogName;
using kov_test::FileExists;
using kov_test::LogFilesTest;
using kov_test::ReadFile;
using kov_test::SplitLines;
using kov_test::WriteFile;

std::string ExePath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

using kov_test::InChild;

// Returns a std::string copy, because the text that c_str() points to belongs to the local `path`.
std::string BaseName() {
  kov::FilePath path;
  kov::GetSystemLogFileName(path);
  return path.c_str();
}

// Sets TZ for its lifetime (local dates follow it), restoring the old value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied before Set runs, since setenv may invalidate the pointer that getenv
    // returned. The comma keeps both assignments under the `if`.
    if (const char* old = getenv("TZ")) saved = old, had = true;
    Set(zone);
  }
  ~ScopedTimeZone() {
    // `had` tells an unset TZ from one set to an empty text; the two must be restored differently.
    if (had) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library picks up the changed variable for local time here; without it the test's zone
    // could stay in force.
    tzset();
  }
  // May be called again during the lifetime: `saved` is filled by the constructor only, so the
  // destructor still restores the value from before the object.
  void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::string saved;
  bool had = false;
};

// Two zones 26 hours apart: their local dates always differ.
constexpr const char* kWestZone = "<-12>12";
// POSIX offsets are what is added to local time to reach UTC, so their sign is the reverse of the
// name: "<+14>-14" is 14 hours ahead of UTC, "<-12>12" is 12 hours behind.
constexpr const char* kEastZone = "<+14>-14";

TEST_F(LogFilesTest, EachLevelPrintsItsWordAndReachesItsSideFile) {
  struct Case {
    int level;
    const char* rest;
    const char* sideFile;  // null: no side file
  };
  // Values outside the named levels, negative ones included, print an empty word: the rest starts
  // with the blank that would follow it. INFO is the one word with two blanks behind it.
  const Case cases[] = {
      {kov::DBG, "DBG text", nullptr},
      {kov::INFO, "INFO  text", nullptr},
      {kov::WARN, "WARN text", nullptr},
      {kov::ERR, "ERR text", ".err"},
      {kov::DDL, "DDL text", ".ddl.log"},
      {kov::DANGER, "DANGER text", ".danger.log"},
      {kov::SEC, "SEC text", nullptr},
      {7, " text", nullptr},
      {8, " text", nullptr},
      {-1, " text", nullptr},
      {INT_MIN, " text", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Each level writes under its own base name, so a side file left by an earlier level cannot
    // satisfy or spoil the checks of this one.
    UseBase("level" + std::to_string(c.level));
    const double before = kov::CurrentDateTime();
    kov::WriteLog(static_cast<kov::LogLevel>(c.level), "text");
    const std::string line = ReadFile(base + ".log");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    const std::vector<std::string> lines = SplitLines(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(RestOf(lines[0], before), c.rest);
    for (const char* suffix : {".err", ".ddl.log", ".danger.log"}) {
      const bool expected = c.sideFile != nullptr && std::string(c.sideFile) == suffix;
      EXPECT_EQ(FileExists(base + suffix), expected) << suffix;
      if (expected) {
        // The side file holds the same bytes as the main file, time stamp included, so one
        // formatted line must serve both.
        EXPECT_EQ(ReadFile(base + suffix), line);
      }
    }
  }
}

TEST_F(LogFilesTest, ErrorLevelTextFollowsTheErrWord) {
  const double before = kov::CurrentDateTime();
  kov::SetErrorLogLevelText("[node 7]");
  kov::WriteLog(kov::ERR, "disk gone");
  kov::WriteLog(kov::WARN, "only errors carry it");
  // Null takes the text away again; the third line proves that nothing of it sticks.
  kov::SetErrorLogLevelText(nullptr);
  kov::WriteLog(kov::ERR, "plain again");

  const std::vector<std::string> lines = FileLines(".log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(RestOf(lines[0], before), "ERR [node 7] disk gone");
  EXPECT_EQ(RestOf(lines[1], before), "WARN only errors carry it");
  EXPECT_EQ(RestOf(lines[2], before), "ERR plain again");
  const std::vector<std::string> errors = FileLines(".err");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(RestOf(errors[0], before), "ERR [node 7] disk gone");
}

// Line breaks are written as they come. Only the first piece has a stamp and ids, so RestOf can
// parse lines[0] but the following pieces are compared raw.
TEST_F(LogFilesTest, TextWithLineBreaksStaysOneEntry) {
  const double before = kov::CurrentDateTime();
  kov::WriteLog(kov::ERR, "failure\n\tat frame 1\n\tat frame 2");
  const std::vector<std::string> lines = FileLines(".log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(RestOf(lines[0], before), "ERR failure");
  EXPECT_EQ(lines[1], "\tat frame 1");
  EXPECT_EQ(lines[2], "\tat frame 2");
}

TEST_F(LogFilesTest, FirstLineOfTheProcessGoesAfterAProgramStartLine) {
  // SetUp has already spent the first use on the scratch file; this arms it again so that the next
  // write adds the start line.
  kov::ResetLogFirstUse();
  const double before = kov::CurrentDateTime();
  // An error first: its side file is the first file written.
  kov::WriteLog(kov::ERR, "first");
  kov::WriteLog(kov::INFO, "second");

  const std::vector<std::string> errors = FileLines(".err");
  ASSERT_EQ(errors.size(), 2u);
  // The start line goes in front of the first line in the first file written, here ".err", and is
  // not repeated in ".log". The 0 is the daily tail that SetUp has set.
  EXPECT_EQ(RestOf(errors[0], before), "Program start: " + ExePath() + " logtail: 0");
  EXPECT_EQ(RestOf(errors[1], before), "ERR first");
  const std::vector<std::string> lines = FileLines(".log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RestOf(lines[0], before), "ERR first");
  EXPECT_EQ(RestOf(lines[1], before), "INFO  second");
}

TEST_F(LogFilesTest, FullMainFileKeepsItsTailBehindTheCutMessage) {
  // 128 MiB is 134217728 bytes and the 16 MiB tail is 16777216 bytes.
  constexpr uint64_t kMax = 128ull << 20;
  constexpr uint32_t kTail = 16u << 20;
  const std::string path = base + ".log";
  const std::string oldTail = "OLDTAIL\n";
  WriteFile(path, "HEAD\n");
  // Growing the file by resize_file fills it with zero bytes without writing them one by one. Room
  // for the 8 bytes of `oldTail` is left, so the append brings the file to exactly kMax, the
  // smallest size that must be cut.
  std::filesystem::resize_file(path, kMax - oldTail.size());
  std::ofstream(path, std::ios::binary | std::ios::app) << oldTail;
  // The null message leaves the one in force, which is the text expected in `cut` below.
  kov::SetSystemLogMaxSize(kMax, kTail, nullptr);

  kov::WriteLog(kov::INFO, "after the cut");

  const std::string text = ReadFile(path);
  const std::string cut = "Log above is cutted\n";
  ASSERT_GT(text.size(), cut.size() + kTail);
  EXPECT_EQ(text.substr(0, cut.size()), cut);
  // The old end must sit right before the new line. The message has 20 bytes, so "OLDTAIL\n"
  // starts at 20 + 16777216 - 8 = 16777228 and the new line at 16777236.
  EXPECT_EQ(text.substr(cut.size() + kTail - oldTail.size(), oldTail.size()), oldTail);
  const std::string line = text.substr(cut.size() + kTail);
  EXPECT_EQ(SplitLines(line).size(), 1u);
  EXPECT_NE(line.find("] INFO  after the cut\n"), std::string::npos);
  EXPECT_EQ(line.back(), '\n');
}

TEST_F(LogFilesTest, SizeLimitSettings) {
  const std::string old = std::string(399, 'x') + "\n";
  struct Case {
    const char* name;
    uint64_t maxSize;
    uint32_t tailSize;
    const char* cutMessage;
    std::string kept;  // what precedes the new line
  };
  const Case cases[] = {
      {"below 128 switches off", 100, 10, "cut\n", old},
      {"tail above max keeps a quarter", 400, 1000, "cut\n", "cut\n" + old.substr(300)},
      {"tail 0 empties", 400, 0, "cut\n", ""},
      {"a file below the limit stays", 401, 10, "cut\n", old},
      {"null message keeps the last one", 200, 50, nullptr, "cut\n" + old.substr(350)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(base + ".log", old);
    kov::SetSystemLogMaxSize(c.maxSize, c.tailSize, c.cutMessage);
    kov::WriteLog(kov::INFO, "new");
    const std::string text = ReadFile(base + ".log");
    ASSERT_GE(text.size(), c.kept.size());
    EXPECT_EQ(text.substr(0, c.kept.size()), c.kept);
    EXPECT_EQ(SplitLines(text.substr(c.kept.size())).size(), 1u);
  }
}

TEST_F(LogFilesTest, DailyFilesSettingMakesTheSizeLimitANoOp) {
  kov::SetSystemLogTail(3);
  // The limit is given while daily files are on and must be ignored for good. Were it only put
  // off, going back to tail 0 would cut the 400 bytes to "cut\n" and the last 10.
  kov::SetSystemLogMaxSize(200, 10, "cut\n");
  kov::SetSystemLogTail(0);
  WriteFile(base + ".log", std::string(400, 'x'));
  kov::WriteLog(kov::INFO, "new");
  EXPECT_EQ(ReadFile(base + ".log").substr(0, 400), std::string(400, 'x'));
}

TEST_F(LogFilesTest, FirstWriteOfTheDayDeletesTheNineDaysBeforeTheKeptWindow) {
  constexpr int kDays = 3;
  kov::SetSystemLogTail(kDays);
  // The deletion is tied to the first write of a day. Resetting makes the next write count as the
  // first one and also brings the start line expected below.
  kov::ResetLogFirstUse();
  const int today = kov::CurrentDate();
  for (int back = 1; back <= 13; ++back) WriteFile(DatedLogName(base, today - back), "old\n");

  const double before = kov::CurrentDateTime();
  kov::WriteLog(kov::INFO, "daily");
  // `today` was read before the write. If the date has changed since, the names and the window no
  // longer match, so the test is skipped rather than failed.
  if (kov::CurrentDate() != today) GTEST_SKIP() << "midnight passed";

  for (int back = 1; back <= 13; ++back) {
    // With kDays = 3, days 1 to 3 back are kept, 4 to 12 are deleted, and 13 back is out of reach
    // of the deletion and stays.
    const bool kept = back <= kDays || back > kDays + 9;
    EXPECT_EQ(FileExists(DatedLogName(base, today - back)), kept) << back;
  }
  EXPECT_FALSE(FileExists(base + ".log"));
  const std::vector<std::string> lines = kov_test::SplitLines(ReadFile(DatedLogName(base, today)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RestOf(lines[0], before), "Program start: " + ExePath() + " logtail: 3");
  EXPECT_EQ(RestOf(lines[1], before), "INFO  daily");

  kov::StringBuffer full;
  kov::GetSystemLogFullFileName(full);
  // The full name carries the date but not the ".log" ending, which is added here for the
  // comparison.
  EXPECT_EQ(std::string(full.c_str()) + ".log", DatedLogName(base, today));

  // Later writes of the same day look at nothing.
  WriteFile(DatedLogName(base, today - kDays - 1), "old\n");
  kov::WriteLog(kov::INFO, "again");
  EXPECT_TRUE(FileExists(DatedLogName(base, today - kDays - 1)));
}

TEST_F(LogFilesTest, DeletionRunsAgainWhenTheLocalDateChanges) {
  constexpr int kDays = 2;
  ScopedTimeZone zone(kEastZone);
  const int east = kov::CurrentDate();
  zone.Set(kWestZone);
  const int west = kov::CurrentDate();
  // The east date is one or two days ahead. With east = 100 and west = 99 the file is day 97: the
  // west window keeps 97 and 98, while the east window keeps 98 and 99 and deletes from 97
  // downwards. With west = 98, day 97 is still inside the west window.
  ASSERT_GT(east, west);
  // Inside the west day's kept window, the first deleted day of the east one.
  const std::string file = DatedLogName(base, east - kDays - 1);
  WriteFile(file, "old\n");

  kov::SetSystemLogTail(kDays);
  kov::ResetLogFirstUse();
  kov::WriteLog(kov::INFO, "west");
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(DatedLogName(base, west)));

  // Changing the zone moves the local date at once, which stands in for waiting until midnight.
  // There is no reset here, so the log itself must notice the new date.
  zone.Set(kEastZone);
  kov::WriteLog(kov::INFO, "east");
  EXPECT_FALSE(FileExists(file));
  EXPECT_TRUE(FileExists(DatedLogName(base, east)));
}

TEST_F(LogFilesTest, BaseNameLosesOnlyAThreeLetterExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/log/app.txt", "/var/log/app"},  {"/var/log/app.gz", "/var/log/app.gz"},
      {"x.log", "x"},                        {"a.lo", "a.lo"},
      {".log", ".log"},                      {"/opt/srv.d/deze", "/opt/srv.d/deze"},
      // The dot must lie in the last name: a folder's dot is no extension.
      {"/srv/old.d/x", "/srv/old.d/x"},      {"old.d/x", "old.d/x"},
      {"/srv/a.bc/", "/srv/a.bc/"},          {"/srv/old.d/x.txt", "/srv/old.d/x"},
  };
  for (const auto& [given, expected] : cases) {
    kov::SetSystemLogFileName(given);
    EXPECT_EQ(BaseName(), expected) << given;
  }
  kov::SetSystemLogFileName("");
  EXPECT_EQ(BaseName(), std::filesystem::path(ExePath()).replace_extension("").string());
}

TEST_F(LogFilesTest, LogFileFromTheArguments) {
  const std::string program = dir + "/prog";
  struct Case {
    std::vector<std::string> args;  // after argv[0]
    bool found;
    std::string base;  // expected; empty: unchanged
    std::string folder;  // made by the call
  };
  const Case cases[] = {
      {{"--log", "logs/app.log"}, true, dir + "/logs/app", dir + "/logs"},
      {{"-v", "--log", dir + "/abs/run.log", "--log", "other.log"}, true, dir + "/abs/run", dir + "/abs"},
      {{"--log", "rel/trace.txt"}, true, dir + "/rel/trace", dir + "/rel"},
      {{"--log", "old.d/x"}, true, dir + "/old.d/x", dir + "/old.d"},
      {{"-v", "--log"}, false, "", ""},
      {{"--log"}, false, "", ""},
      {{"--logs", "x.log"}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    UseBase("unchanged");
    std::vector<const char*> argv = {program.c_str()};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    EXPECT_EQ(kov::TrySetSystemLogFileNameFromArguments(static_cast<int>(argv.size()), argv.data()), c.found);
    EXPECT_EQ(BaseName(), c.found ? c.base : base);
    if (!c.folder.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(c.folder));
    }
  }
}

TEST_F(LogFilesTest, RelativeLogPathIsResolvedWhereItExists) {
  // "sub/.." is resolved away once the joined path names an existing file.
  std::filesystem::create_directories(dir + "/sub");
  // The log folder is a sibling of "sub", so the joined path "sub/../logs/app.log" names the file
  // created next. The program file itself is not created.
  std::filesystem::create_directories(dir + "/logs");
  WriteFile(dir + "/logs/app.log", "");
  const std::string program = dir + "/sub/../prog";
  const char* argv[] = {program.c_str(), "--log", "logs/app.log"};
  ASSERT_TRUE(kov::TrySetSystemLogFileNameFromArguments(3, argv));
  // The expected folder goes through canonical() as well, in case the temporary folder is itself
  // reached through a symbolic link.
  EXPECT_EQ(BaseName(), std::filesystem::canonical(dir).string() + "/logs/app");
}

// Only the last folder of the path is made by the call. Here its parent "missing" is absent too,
// so making "deeper" fails.
TEST_F(LogFilesTest, LogFolderThatCannotBeMadeThrows) {
  const std::string program = dir + "/prog";
  const char* argv[] = {program.c_str(), "--log", "missing/deeper/app.log"};
  EXPECT_THROW(kov::TrySetSystemLogFileNameFromArguments(3, argv), kov::LastError);
}

TEST_F(LogFilesTest, FileErrorsLoseOnlyTheLineConcerned) {
  const double before = kov::CurrentDateTime();
  kov::WriteLog(kov::ERR, "before");
  // Both files hold the same single line, so one size serves as the starting point for the limit
  // on either of them.
  const uintmax_t size = std::filesystem::file_size(base + ".log");
  ASSERT_EQ(std::filesystem::file_size(base + ".err"), size);

  // The files may grow by `room` bytes only, as on a full disk: the line that
  // does not fit must leave nothing of itself behind. The limit is set in a
  // child process, so that it stays out of this one.
  for (const rlim_t room : {rlim_t{0}, rlim_t{10}}) {
    SCOPED_TRACE(room);
    EXPECT_TRUE(InChild([&] {
      // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
      // write fail with an error, which is the case under test.
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      rlimit limit;
      getrlimit(RLIMIT_FSIZE, &limit);
      // With room 0 nothing can be written. With room 10 the system may accept the first 10 bytes
      // of the line, and the log has to take that fragment away again.
      limit.rlim_cur = size + room;
      if (sigaction(SIGXFSZ, &ignore, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
      kov::WriteLog(kov::ERR, "lost");
      return true;
    }));
  }

  kov::WriteLog(kov::ERR, "after");
  for (const char* suffix : {".log", ".err"}) {
    SCOPED_TRACE(suffix);
    const std::vector<std::string> lines = FileLines(suffix);
    // A leftover fragment would show up as a third line or stand in front of the stamp of "after",
    // which RestOf could not parse.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(RestOf(lines[0], before), "ERR before");
    EXPECT_EQ(RestOf(lines[1], before), "ERR after");
  }

  // A folder that does not exist: nothing is written, nothing thrown.
  UseBase("missing/app");
  EXPECT_NO_THROW(kov::WriteLog(kov::ERR, "nowhere"));
  EXPECT_FALSE(FileExists(dir + "/missing"));
}

// An open file description's lock of `type` on the whole file at `path`
// (created when missing), as another process holds one: it excludes this
// process's record locks too. Its descriptor, or -1.
int HoldLock(const std::string& path, short type) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct flock whole = {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return fd;
  close(fd);
  return -1;
}

// A line that another process appends meanwhile is not this append's to
// take back when it fails: the cut goes back to where the failed line began.
// The other line comes while this one opens the file, or just before its
// write beside a reader's lock, which keeps no appenders apart.
TEST_F(LogFilesTest, AFailedAppendCutsBackToWhereItStarted) {
  struct Case {
    const char* name;
    kov_test::FileCall otherLineAt;
    bool reader;  // a read lock is held on the file
  };
  const Case cases[] = {
      {"while it opens the file", kov_test::FileCall::kSeekToEnd, false},
      {"beside a reader, before the write", kov_test::FileCall::kWrite, true},
  };
  const std::string other = "a line of another process\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseBase(c.reader ? "reader" : "opens");
    const double before = kov::CurrentDateTime();
    kov::WriteLog(kov::INFO, "before");
    const std::string mainFile = base + ".log";
    const uintmax_t size = std::filesystem::file_size(mainFile);
    const int reader = c.reader ? HoldLock(mainFile, F_RDLCK) : -1;
    ASSERT_EQ(reader >= 0, c.reader);
    EXPECT_TRUE(InChild([&] {
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      rlimit limit;
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = size + other.size() + 10;  // part of the next line fits
      if (sigaction(SIGXFSZ, &ignore, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
      bool appended = false;
      kov_test::FileCallHook otherProcess([&](kov_test::FileCall call, int) {
        if (call == c.otherLineAt && !appended) {
          appended = true;
          std::ofstream(mainFile, std::ios::binary | std::ios::app) << other;
        }
        return 0;
      });
      kov::WriteLog(kov::INFO, "lost: it does not fit");
      return appended;
    }));
    if (reader >= 0) close(reader);

    kov::WriteLog(kov::INFO, "after");
    const std::vector<std::string> lines = FileLines(".log");
    ASSERT_EQ(lines.size(), 3u) << ReadFile(mainFile);
    EXPECT_EQ(RestOf(lines[0], before), "INFO  before");
    EXPECT_EQ(lines[1] + "\n", other);
    EXPECT_EQ(RestOf(lines[2], before), "INFO  after");
  }
}

// A process that may not use its log folder writes no log file at all, not
// even the side file of an error line; turned on again, the next line is
// written as the process's first.
TEST_F(LogFilesTest, WithTheFilesOffNoFileIsWritten) {
  const double before = kov::CurrentDateTime();
  kov::ResetLogFirstUse();
  kov::SetSystemLogFilesEnabled(false);
  kov::WriteLog(kov::INFO, "dropped");
  kov::WriteLog(kov::ERR, "dropped too");
  EXPECT_FALSE(FileExists(base + ".log"));
  EXPECT_FALSE(FileExists(base + ".err"));
  kov::SetSystemLogFilesEnabled(true);
  kov::WriteLog(kov::INFO, "written");
  const std::vector<std::string> lines = FileLines(".log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] Program start: "), std::string::npos) << lines[0];
  EXPECT_EQ(RestOf(lines[1], before), "INFO  written");
}

// A killed writer leaves a line without its end: the next line starts a line
// of its own instead of being glued onto that fragment.
TEST_F(LogFilesTest, ALineNeverContinuesAFragment) {
  const double before = kov::CurrentDateTime();
  for (const char* suffix : {".log", ".err"}) WriteFile(base + suffix, std::string("cut short in ") + suffix);
  kov::WriteLog(kov::ERR, "whole");
  for (const char* suffix : {".log", ".err"}) {
    SCOPED_TRACE(suffix);
    const std::vector<std::string> lines = FileLines(suffix);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("cut short in ") + suffix);
    EXPECT_EQ(RestOf(lines[1], before), "ERR whole");
  }
}

// Counts the pauses of the log's waits for another process's lock, by the
// file waited for; `onPause` runs at each.
class LockPauses {
 public:
  explicit LockPauses(std::function<void()> onPause = nullptr)
      : _onPause(std::move(onPause)), _hook([this](kov_test::FileCall call, int fd) {
          if (call == kov_test::FileCall::kLogLockPause) {
            ++_pauses[std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string()];
            if (_onPause) _onPause();
          }
          return 0;
        }) {}

  // The pauses so far of waits for the file at `path`.
  int At(const std::string& path) const {
    const auto found = _pauses.find(std::filesystem::canonical(path).string());
    return found == _pauses.end() ? 0 : found->second;
  }

 private:
  std::function<void()> _onPause;
  std::map<std::string, int> _pauses;
  kov_test::FileCallHook _hook;
};

// Another process that keeps a write lock on the files (an appender stopped
// inside its turn, say) delays a line but cannot stop it, and only the first
// line of each file waits: the lines after it do not wait again.
TEST_F(LogFilesTest, AWriteLockThatAnotherHolderKeepsDelaysOnlyTheFirstLine) {
  const double before = kov::CurrentDateTime();
  const std::vector<std::string> suffixes = {".log", ".err"};
  std::vector<int> held;
  for (const std::string& suffix : suffixes) {
    held.push_back(HoldLock(base + suffix, F_WRLCK));
    ASSERT_GE(held.back(), 0);
  }
  std::map<std::string, int> firstLinePauses;
  constexpr int kLines = 3;
  {
    LockPauses pauses;
    for (int i = 0; i < kLines; ++i) {
      SCOPED_TRACE(i);
      kov::WriteLog(kov::ERR, "written all the same");
      for (const std::string& suffix : suffixes) {
        if (i == 0) firstLinePauses[suffix] = pauses.At(base + suffix);
        EXPECT_EQ(pauses.At(base + suffix), firstLinePauses[suffix]) << suffix;
      }
    }
  }
  for (const int fd : held) close(fd);
  for (const std::string& suffix : suffixes) {
    SCOPED_TRACE(suffix);
    EXPECT_GT(firstLinePauses[suffix], 0);
    const std::vector<std::string> lines = FileLines(suffix);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (const std::string& line : lines) EXPECT_EQ(RestOf(line, before), "ERR written all the same");
  }
}

// A read lock, which any user who may read the files can take, never delays
// a line: while it stands no other process appends under the lock, so the
// lines go beside it.
TEST_F(LogFilesTest, AReadLockNeverDelaysALine) {
  const double before = kov::CurrentDateTime();
  const std::vector<std::string> suffixes = {".log", ".err"};
  std::vector<int> held;
  for (const std::string& suffix : suffixes) {
    held.push_back(HoldLock(base + suffix, F_RDLCK));
    ASSERT_GE(held.back(), 0);
  }
  constexpr int kLines = 3;
  {
    LockPauses pauses;
    for (int i = 0; i < kLines; ++i) kov::WriteLog(kov::ERR, "beside the reader");
    for (const std::string& suffix : suffixes) EXPECT_EQ(pauses.At(base + suffix), 0) << suffix;
  }
  for (const int fd : held) close(fd);
  for (const std::string& suffix : suffixes) {
    SCOPED_TRACE(suffix);
    const std::vector<std::string> lines = FileLines(suffix);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (const std::string& line : lines) EXPECT_EQ(RestOf(line, before), "ERR beside the reader");
  }
}

// The cut rewrites the file from its start, so it waits for its turn even
// beside a read lock, as long as for a write lock; a reader that keeps its
// lock delays the cut but cannot stop it, so the file never grows without
// bound.
TEST_F(LogFilesTest, AFullFileWaitsForAReadLockThenIsCut) {
  const std::string old = std::string(399, 'x') + "\n";
  const std::string kept = "cut\n" + old.substr(300);
  for (const bool readerLetsGo : {true, false}) {
    SCOPED_TRACE(readerLetsGo ? "the reader lets go" : "the reader keeps its lock");
    UseBase(readerLetsGo ? "letsgo" : "keeps");
    // A line in turn first: an earlier wait that ran out is forgotten.
    kov::WriteLog(kov::INFO, "unlocked");
    WriteFile(base + ".log", old);
    kov::SetSystemLogMaxSize(old.size(), 100, "cut\n");
    int reader = HoldLock(base + ".log", F_RDLCK);
    ASSERT_GE(reader, 0);
    {
      LockPauses pauses([&] {
        if (readerLetsGo && reader >= 0) close(std::exchange(reader, -1));
      });
      kov::WriteLog(kov::INFO, "after the cut");
      const int cutPauses = pauses.At(base + ".log");
      EXPECT_GT(cutPauses, 0);
      // The turn is taken as soon as the reader lets go.
      if (readerLetsGo) {
        EXPECT_EQ(cutPauses, 1);
      }
      // Below the limit again, the next line waits no more.
      kov::WriteLog(kov::INFO, "beside the reader");
      EXPECT_EQ(pauses.At(base + ".log"), cutPauses);
    }
    if (reader >= 0) close(reader);
    const std::string text = ReadFile(base + ".log");
    ASSERT_GE(text.size(), kept.size());
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    const std::vector<std::string> lines = SplitLines(text.substr(kept.size()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] INFO  after the cut"), std::string::npos);
    EXPECT_NE(lines[1].find("] INFO  beside the reader"), std::string::npos);
  }
}

struct ProcessesCase {
  const char* name;
  uint64_t maxSize;  // 0: no limit
  uint32_t tailSize;
  // Each process reads its last lines meanwhile, on a thread of its own.
  bool readers;
  // This process holds a read lock on the main file all the while.
  bool readLock;
};

void PrintTo(const ProcessesCase& c, std::ostream* os) { *os << c.name; }

class LogProcessesTest : public LogFilesTest, public ::testing::WithParamInterface<ProcessesCase> {};

constexpr int kProcesses = 4;
constexpr int kProcessLines = 5000;
constexpr int kReadSize = 4096;

std::string ProcessLineText(int process, int line) {
  char text[64];
  snprintf(text, sizeof text, "p%d n%05d ..............................", process, line);
  return text;
}

// Several processes log to one base at once. Appends take turns across them,
// with their size cuts, and beside a reader's lock each still lands whole at
// the end, so that every line arrives whole and in its process's order;
// without a limit every line arrives.
TEST_P(LogProcessesTest, EveryLineArrivesWhole) {
  const ProcessesCase& c = GetParam();
  kov::SetSystemLogMaxSize(c.maxSize, c.tailSize, nullptr);
  // There from the start for the readers.
  WriteFile(base + ".log", "");
  // A record lock, which the children do not inherit.
  const int reader = c.readLock ? open((base + ".log").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (c.readLock) {
    ASSERT_GE(reader, 0);
    struct flock whole = {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(reader, F_SETLK, &whole), 0);
  }
  // The children start together once all exist. This process has no other
  // thread, so that the children may log.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(kov_test::kChildFailed);
      std::atomic<bool> done{false};
      std::thread reader;
      if (c.readers) {
        reader = std::thread([&] {
          while (!done.load()) {
            kov::StringBuffer out;
            kov::AppendSysLogLastLines(kReadSize, out);
          }
        });
      }
      for (int i = 0; i < kProcessLines; ++i) kov::WriteLog(kov::INFO, ProcessLineText(p, i).c_str());
      done.store(true);
      if (reader.joinable()) reader.join();
      _exit(0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  close(start[0]);
  close(start[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  if (reader >= 0) close(reader);

  const std::string text = ReadFile(base + ".log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = SplitLines(text);
  size_t first = 0;
  // Per process, the number of the line expected next; -1: any.
  std::vector<int> next(kProcesses, c.maxSize == 0 ? 0 : -1);
  if (c.maxSize != 0) {
    const size_t lineSize = lines.back().size() + 1;
    EXPECT_LT(text.size(), c.maxSize + lineSize);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Log above is cutted");
    // The kept part starts where the cut falls, inside a line.
    first = 2;
  }
  for (size_t j = first; j < lines.size(); ++j) {
    kov_test::LogLine parsed;
    ASSERT_TRUE(kov_test::ParseLogLine(lines[j], parsed)) << j << ": " << lines[j];
    const auto child = std::find(children.begin(), children.end(), static_cast<pid_t>(parsed.pid));
    ASSERT_NE(child, children.end()) << lines[j];
    const int p = static_cast<int>(child - children.begin());
    int i = -1;
    ASSERT_EQ(sscanf(parsed.rest.c_str(), "INFO  p%*d n%d", &i), 1) << lines[j];
    ASSERT_EQ(parsed.rest, "INFO  " + ProcessLineText(p, i)) << j;
    if (next[p] >= 0) {
      ASSERT_EQ(i, next[p]) << j << ": " << lines[j];
    }
    next[p] = i + 1;
  }
  if (c.maxSize == 0) {
    EXPECT_EQ(lines.size(), static_cast<size_t>(kProcesses * kProcessLines));
    EXPECT_EQ(next, std::vector<int>(kProcesses, kProcessLines));
  }
}

INSTANTIATE_TEST_SUITE_P(Log, LogProcessesTest,
                         ::testing::Values(ProcessesCase{"NoLimit", 0, 0, false, false},
                                           ProcessesCase{"CutAtTheLimit", 65536, 16384, false, false},
                                           ProcessesCase{"WhileEachReadsItsLastLines", 0, 0, true, false},
                                           ProcessesCase{"BesideAReadLock", 0, 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The warning a piece starts with when `dropped` queued lines were lost.
std::string DroppedWarning(int dropped) {
  return "WARN log queue overflow, lines dropped: " + std::to_string(dropped);
}

TEST_F(LogFilesTest, LinesDroppedFromAFullQueueAreCountedAtTheHeadOfTheNextPiece) {
  // Enough to overflow for sure: even with one-digit ids a line takes 52 bytes, so 2000 lines need
  // 104000 bytes against the bound of 65536.
  constexpr int kLines = 2000;
  const double before = kov::CurrentDateTime();
  // As while a slow write holds the writer: every line waits in the queue.
  kov::HoldLogWriter();
  for (int i = 0; i < kLines; ++i) {
    char text[32];
    // The fixed width of the number makes all lines equally long, so the size check below can
    // multiply by the length of one line.
    snprintf(text, sizeof text, "n%04d .........", i);
    kov::WriteLog(kov::INFO, text);
  }
  EXPECT_FALSE(FileExists(base + ".log"));
  kov::ReleaseLogWriter();

  std::vector<std::string> lines = FileLines(".log");
  ASSERT_GE(lines.size(), 2u);
  // One line is the warning at the head; the others are the lines that survived.
  const int kept = static_cast<int>(lines.size()) - 1;
  const int dropped = kLines - kept;
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(RestOf(lines[0], before), DroppedWarning(dropped));
  // The queue kept the latest lines, and no more than its bound before the
  // last of them.
  const size_t lineSize = lines[1].size() + 1;
  // The last line may pass the bound, so it is left out of the sum. At 70 bytes a line, 936 lines
  // make 65520 bytes and one more may follow: 937 kept, 1063 dropped.
  EXPECT_LE((kept - 1) * lineSize, 65536u);
  for (int j = 0; j < kept; ++j) {
    char text[32];
    snprintf(text, sizeof text, "INFO  n%04d .........", dropped + j);
    // The first surviving number equals the count of dropped lines, so the oldest ones went and no
    // gap lies between the rest.
    ASSERT_EQ(RestOf(lines[1 + j], before), text);
  }

  // The loss is told once.
  kov::WriteLog(kov::INFO, "next");
  lines = FileLines(".log");
  // The warning, the kept lines and the new one; a second warning would make the count too high.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kept) + 2);
  EXPECT_EQ(RestOf(lines.back(), before), "INFO  next");
}

TEST_F(LogFilesTest, EveryLineUnderContentionIsWrittenOrCounted) {
  // Enough lines that the queue may overflow, however the threads meet.
  constexpr int kThreads = 12;
  constexpr int kLines = 3000;
  // A start gate: each thread counts itself in and spins until all are there, so that their writes
  // really overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " ..........";
        kov::WriteLog(kov::INFO, text.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  int written = 0;
  int dropped = 0;
  std::map<int, int> last;  // per thread: the last line number seen
  for (const std::string& line : FileLines(".log")) {
    kov_test::LogLine parsed;
    ASSERT_TRUE(kov_test::ParseLogLine(line, parsed)) << line;
    int t = -1, i = -1, n = -1;
    // sscanf reports 2 only when both numbers were read. A warning line already fails at the word
    // "INFO", and goes to the other branch.
    if (sscanf(parsed.rest.c_str(), "INFO  t%d n%d ..........", &t, &i) == 2) {
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      const auto seen = last.find(t);
      if (seen != last.end()) {
        // Numbers of one thread may have gaps where lines were dropped, but must never go back or
        // repeat.
        EXPECT_GT(i, seen->second) << line;
      }
      last[t] = i;
      ++written;
    } else {
      ASSERT_EQ(sscanf(parsed.rest.c_str(), "WARN log queue overflow, lines dropped: %d", &n), 1) << line;
      // sscanf does not look at what follows the last number, so the whole text is compared with
      // the rebuilt warning.
      EXPECT_EQ(parsed.rest, DroppedWarning(n));
      EXPECT_GT(n, 0);
      dropped += n;
    }
  }
  // All 12 x 3000 = 36000 lines must be accounted for, however many were dropped in a given run.
  EXPECT_EQ(written + dropped, kThreads * kLines);
}

// In a child: the system log's mask and connection stay out of this process.
TEST(SystemLog, LevelsMapOntoPrioritiesAndOtherValuesCountAsDebug) {
  EXPECT_TRUE(InChild([] {
    const std::pair<int, int> cases[] = {
        {kov::SYSLOG_EMERGENCY, LOG_EMERG}, {kov::SYSLOG_ERROR, LOG_ERR}, {kov::SYSLOG_NOTICE, LOG_NOTICE},
        {kov::SYSLOG_DEBUG, LOG_DEBUG},     {8, LOG_DEBUG},               {-1, LOG_DEBUG},
        {INT_MIN, LOG_DEBUG},
    };
    bool ok = true;
    for (const auto& [level, priority] : cases) {
      kov::initSysLog("kov_log_test", static_cast<kov::SysLogLevel>(level));
      // An argument of 0 returns the current mask without changing it.
      const int mask = setlogmask(0);
      // LOG_UPTO sets one bit for each priority up to the given one: LOG_ERR is 3, which gives
      // 0x0f, and LOG_DEBUG is 7, which gives 0xff.
      if (mask != LOG_UPTO(priority)) {
        fprintf(stderr, "level %d: mask %#x, expected %#x\n", level, mask, LOG_UPTO(priority));
        ok = false;
      }
    }
    // Only emergencies pass now, so these reach no system log.
    kov::initSysLog("kov_log_test", kov::SYSLOG_EMERGENCY);
    kov::writeSysLog(static_cast<kov::SysLogLevel>(8), "unknown level");
    kov::writeSysLog(static_cast<kov::SysLogLevel>(-1), "unknown level");
    return ok;
  }));
}

// The hook below is a lambda without captures, so it reaches the vector of the running test
// through this pointer. It must be set before the hook is installed, and cleared only after the
// hook is removed.
std::vector<std::pair<kov::LogLevel, std::string>>* hooked = nullptr;

TEST_F(LogFilesTest, WriterHookGetsLevelAndBareTextAndNoFileIsTouched) {
  const double before = kov::CurrentDateTime();
  std::vector<std::pair<kov::LogLevel, std::string>> received;
  hooked = &received;
  kov::SetLogWriter([](kov::LogLevel level, const char* text) { hooked->emplace_back(level, text); });
  kov::WriteLog(kov::ERR, "e");
  kov::WriteLog(kov::SEC, "s");
  kov::LogMutexWarning("w");
  kov::SetLogWriter(nullptr);
  hooked = nullptr;

  // The text arrives without stamp, ids or level word, and "w" is absent.
  const std::vector<std::pair<kov::LogLevel, std::string>> expected = {{kov::ERR, "e"}, {kov::SEC, "s"}};
  EXPECT_EQ(received, expected);
  // The mutex warning bypasses the hook: it goes to the error file alone.
  EXPECT_FALSE(FileExists(base + ".log"));
  const std::vector<std::string> errors = FileLines(".err");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(RestOf(errors[0], before), "WARN w");
}

TEST_F(LogFilesTest, ConcurrentLinesArriveWholeAndAllOfThem) {
  // A round's lines (8 x 12 of about 70 bytes) stay below the 64 KiB queue
  // bound, so none may be dropped. Each round ends with lines queued while
  // another thread writes: those must reach the file before the calls have
  // all returned. Rounds write to files of their own.
  constexpr int kRounds = 100;
  constexpr int kThreads = 8;
  constexpr int kLines = 12;
  constexpr int kErrorEvery = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    UseBase("round" + std::to_string(round));
    std::atomic<int> ready{0};
    // Each thread writes only its own slot, and the slots are read after the join, so no lock is
    // needed.
    uint32_t ids[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ids[t] = kov_test::Low32(pthread_self());
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < kLines; ++i) {
          const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " ..........";
          // Numbers 0 and 10 go out as errors: 2 per thread, 16 per round, so the side file is
          // written under contention too.
          kov::WriteLog(i % kErrorEvery == 0 ? kov::ERR : kov::INFO, text.c_str());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::string> lines = FileLines(".log");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::map<int, int> next;  // per thread: the line number expected next
    int errors = 0;
    for (const std::string& line : lines) {
      kov_test::LogLine parsed;
      ASSERT_TRUE(kov_test::ParseLogLine(line, parsed)) << line;
      int t = -1, i = -1;
      char word[8] = {};
      // The blank in the format matches any run of blanks, so the two behind INFO fit as well. %7s
      // leaves room for the terminator in `word`.
      ASSERT_EQ(sscanf(parsed.rest.c_str(), "%7s t%d n%d ..........", word, &t, &i), 3) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(parsed.tid, ids[t]) << line;
      // Nothing may be dropped here, so the numbers of a thread must follow each other without a
      // gap. A map entry starts at 0, which is the first number.
      EXPECT_EQ(i, next[t]) << line;
      next[t] = i + 1;
      EXPECT_EQ(std::string(word), i % kErrorEvery == 0 ? "ERR" : "INFO") << line;
      if (i % kErrorEvery == 0) ++errors;
    }
    // Errors are counted in the main file and compared with the side file, so a line that reached
    // only one of them is noticed.
    ASSERT_EQ(FileLines(".err").size(), static_cast<size_t>(errors));
  }
}

}  // namespace
