/*
 * Tests the collecting mode of the system log with real files: pushed lines stay in memory until a
 * flush, until the mode is switched off, or until they outgrow 1 MiB. After that each line stands
 * in the main log, and some levels are also copied to a file of their own. The second half covers
 * reading back the end of the log, which flushes first, drops a cut-off first line and reports a
 * missing file. The fixture supplies the base name and the helpers that split the files into
 * lines.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "failure_capture.h"
#include "kov_calendar.h"
#include "kov_except.h"
#include "kov_log.h"
#include "kov_strings.h"
#include "log_files.h"

namespace {

using kov_test::DatedLogName;
using kov_test::FileExists;
using kov_test::LogFilesTest;
using kov_test::ReadFile;
using kov_test::WriteFile;

using AsyncLogTest = LogFilesTest;

TEST_F(AsyncLogTest, CollectedLinesReachTheFilesOnlyAtAFlush) {
  const double before = kov::CurrentDateTime();
  kov::SetAsyncLogMode(true);
  kov::SystemAsyncPushLog(kov::INFO, "info");
  kov::SystemAsyncPushLog(kov::ERR, "error");
  kov::SystemAsyncPushLog(kov::DDL, "ddl");
  kov::SystemAsyncPushLog(kov::DANGER, "danger");
  kov::SystemAsyncPushLog(kov::SEC, "sec");
  for (const char* suffix : {".log", ".err", ".ddl.log", ".danger.log"}) EXPECT_FALSE(FileExists(base + suffix));

  // True means that something was written; the second flush below finds nothing and returns false.
  EXPECT_TRUE(kov::FlushSystemAsyncLog());
  const std::vector<std::string> lines = FileLines(".log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(RestOf(lines[0], before), "INFO  info");
  EXPECT_EQ(RestOf(lines[1], before), "ERR error");
  EXPECT_EQ(RestOf(lines[4], before), "SEC sec");
  // The copy equals the main log's line in full, time stamp included.
  EXPECT_EQ(FileLines(".err"), std::vector<std::string>{lines[1]});
  EXPECT_EQ(FileLines(".ddl.log"), std::vector<std::string>{lines[2]});
  EXPECT_EQ(FileLines(".danger.log"), std::vector<std::string>{lines[3]});

  // Nothing left: a second flush writes nothing.
  const std::string written = ReadFile(base + ".log");
  EXPECT_FALSE(kov::FlushSystemAsyncLog());
  EXPECT_EQ(ReadFile(base + ".log"), written);
}

TEST_F(AsyncLogTest, SwitchingOffWritesWhatWasCollected) {
  const double before = kov::CurrentDateTime();
  kov::SetAsyncLogMode(true);
  kov::SystemAsyncPushLog(kov::WARN, "collected");
  kov::SetAsyncLogMode(false);
  EXPECT_EQ(FileLines(".log").size(), 1u);
  // With the mode off, a push reaches the file without a flush.
  kov::SystemAsyncPushLog(kov::WARN, "direct");
  const std::vector<std::string> lines = FileLines(".log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RestOf(lines[0], before), "WARN collected");
  EXPECT_EQ(RestOf(lines[1], before), "WARN direct");
}

// The writer passed below captures nothing, so it finds the test's vector through this pointer.
std::vector<std::pair<kov::LogLevel, std::string>>* hooked = nullptr;

TEST_F(AsyncLogTest, PushingNeverCallsTheWriterHook) {
  std::vector<std::pair<kov::LogLevel, std::string>> received;
  hooked = &received;
  kov::SetLogWriter([](kov::LogLevel level, const char* text) { hooked->emplace_back(level, text); });
  kov::SystemAsyncPushLog(kov::INFO, "synchronous");
  kov::SetAsyncLogMode(true);
  kov::SystemAsyncPushLog(kov::INFO, "collected");
  kov::FlushSystemAsyncLog();
  // The writer has to go before the local vector it points to does.
  kov::SetLogWriter(nullptr);
  hooked = nullptr;
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(FileLines(".log").size(), 2u);
}

TEST_F(AsyncLogTest, OverflowFlushesAndLeavesABareMark) {
  const std::string text(1000, 'a');
  kov::SetAsyncLogMode(true);
  int pushed = 0;
  // Each line is about 1 KiB: the push past 1 MiB writes everything.
  while (!FileExists(base + ".log")) {
    // Keeps a missing overflow from looping forever: at 1000 characters or more a line, 1 MiB is
    // passed by push 1049 at the latest.
    ASSERT_LT(pushed, 1100);
    kov::SystemAsyncPushLog(kov::INFO, text.c_str());
    ++pushed;
  }
  const std::string written = ReadFile(base + ".log");
  const std::string mark = "async log overflow\n";
  ASSERT_GT(written.size(), mark.size());
  // The mark is a bare line without time or level, and it comes after all the collected lines.
  EXPECT_EQ(written.substr(written.size() - mark.size()), mark);
  const std::vector<std::string> lines = kov_test::SplitLines(written);
  ASSERT_EQ(lines.size(), static_cast<size_t>(pushed) + 1);
  // The last push, and only it, took the collection past 1 MiB.
  const size_t collected = written.size() - mark.size();
  EXPECT_GT(collected, 1048576u);
  // The last entry of lines is the mark, so the one before it is the last push; the added 1 is its
  // line break. Without that line the collection still fitted.
  EXPECT_LE(collected - (lines[lines.size() - 2].size() + 1), 1048576u);
  // The overflow emptied the collection, so nothing is left to flush.
  EXPECT_FALSE(kov::FlushSystemAsyncLog());
}

TEST_F(AsyncLogTest, LastLinesDropThePartialFirstLine) {
  // Exactly 100 bytes, 40 + 1 + 58 + 1, so a read of the last 100 starts at the first a.
  const std::string tail100 = std::string(40, 'a') + "\n" + std::string(58, 'b') + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // Everything up to the first line break in the tail is dropped, even when the whole file was
  // read and that line was complete. If there is no break, or it is the very last byte, dropping
  // would leave nothing useful, so all 100 bytes stay.
  const Case cases[] = {
      {"one break inside the last 100 bytes", std::string(500, 'x') + tail100, std::string(58, 'b') + "\n"},
      {"short file loses its complete first line", "first\nsecond\nthird", "second\nthird"},
      {"no break in the tail", std::string(300, 'z'), std::string(100, 'z')},
      {"a break in the last byte only", std::string(300, 'z') + "\n", std::string(99, 'z') + "\n"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(base + ".log", c.content);
    kov::StringBuffer out;
    out.Append("kept|");
    // The result counts only the bytes added, not the "kept|" already in the buffer.
    EXPECT_EQ(kov::AppendSysLogLastLines(100, out), static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::string(out.c_str()), "kept|" + c.expected);
  }
  kov::StringBuffer out;
  // A zero or negative size adds nothing and returns 0.
  EXPECT_EQ(kov::AppendSysLogLastLines(0, out), 0);
  EXPECT_EQ(kov::AppendSysLogLastLines(-5, out), 0);
  EXPECT_TRUE(out.IsEmpty());
}

TEST_F(AsyncLogTest, LastLinesReadTodaysDailyFileAfterAFlush) {
  kov::SetSystemLogTail(2);
  const std::string today = DatedLogName(base, kov::CurrentDate());
  // Serves as the first line, which the read drops although the whole file fits in 1000 bytes.
  WriteFile(today, "older\n");
  kov::SetAsyncLogMode(true);
  kov::SystemAsyncPushLog(kov::INFO, "recent");
  kov::StringBuffer out;
  // "recent" is still only in memory here, so the call has to flush before it reads.
  const int appended = kov::AppendSysLogLastLines(1000, out);
  // If the date changed in between, the line may have gone to another day's file, and the checks
  // below would prove nothing.
  if (DatedLogName(base, kov::CurrentDate()) != today) GTEST_SKIP() << "midnight passed";
  const std::string text = out.c_str();
  EXPECT_EQ(appended, static_cast<int>(text.size()));
  EXPECT_EQ(text.find("older"), std::string::npos);
  EXPECT_NE(text.find("] INFO  recent\n"), std::string::npos);
}

TEST_F(AsyncLogTest, LastLinesOfAMissingFileLogTheFailure) {
  const std::string name = base + ".log";
  kov::StringBuffer out;
  int appended;
  {
    kov_test::LogCapture capture;
    appended = kov::AppendSysLogLastLines(100, out);
  }
  EXPECT_EQ(appended, 0);
  EXPECT_TRUE(out.IsEmpty());
  // The captured lines stay readable after the capture has ended.
  const auto& lines = kov_test::LogCapture::lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, kov::ERR);
  EXPECT_EQ(lines[0].second, "Не удалось открыть файл \"" + name + "\" для чтения.");
  EXPECT_EQ(lines[1].first, kov::ERR);
  // The second line is the system's own error text for a file that does not exist, built with the
  // quoted name.
  EXPECT_EQ(lines[1].second, kov::LastError(ENOENT, ("\"" + name + "\"").c_str()).what());
}

}  // namespace
