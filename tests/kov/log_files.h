// Test helpers for the log files: a fixture that points the log at a fresh
// folder, and readers that split and parse the lines written there.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kov_calendar.h"
#include "kov_log.h"

namespace kov_test {

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The lines of `text` without their "\n"; a final unterminated piece counts.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline uint32_t Low32(pthread_t thread) { return static_cast<uint32_t>(thread); }

// One line split into its time stamp, ids and what follows "] ".
struct LogLine {
  kov::TimeInfo time;
  long pid = 0;
  unsigned long tid = 0;
  std::string rest;
};

inline bool ParseLogLine(const std::string& line, LogLine& out) {
  static const std::regex format(
      R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}):(\d{3}) \[(\d+),(\d+)\] ([\s\S]*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, format)) return false;
  out.time.year = std::stoi(m[1]);
  out.time.month = std::stoi(m[2]);
  out.time.day = std::stoi(m[3]);
  out.time.hour = std::stoi(m[4]);
  out.time.min = std::stoi(m[5]);
  out.time.sec = std::stoi(m[6]);
  out.time.msec = std::stoi(m[7]);
  out.pid = std::stol(m[8]);
  out.tid = std::stoul(m[9]);
  out.rest = m[10];
  return true;
}

// "<base>-YYYY-MM-DD.log" of day number `day`.
inline std::string DatedLogName(const std::string& base, int day) {
  kov::Date date;
  date.days = day;
  char text[32];
  snprintf(text, sizeof text, "-%04d-%02d-%02d", date.Year(), date.Month(), date.Day());
  return base + text + ".log";
}

// Points the log at a fresh folder with default settings. The process's
// first line is spent on scratch files, so that the files of a test hold
// only its own lines; an error line, so that it takes the lock of a side
// file too and no wait that ran out in an earlier test is remembered.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kov_log_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
    kov::SetLogWriter(nullptr);
    kov::SetSystemLogTail(0);
    kov::SetSystemLogMaxSize(0, 0, nullptr);
    kov::SetErrorLogLevelText(nullptr);
    kov::ResetLogFirstUse();
    UseBase("scratch");
    kov::WriteLog(kov::ERR, "scratch");
    UseBase("app");
  }

  void TearDown() override {
    kov::SetLogWriter(nullptr);
    kov::SetSystemLogFilesEnabled(true);
    kov::SetAsyncLogMode(false);
    kov::SetSystemLogTail(0);
    kov::SetSystemLogMaxSize(128, 0, "Log above is cutted\n");
    kov::SetSystemLogMaxSize(0, 0, nullptr);
    kov::SetErrorLogLevelText(nullptr);
    kov::SetSystemLogFileName("");
    std::filesystem::remove_all(dir);
  }

  void UseBase(const std::string& name) {
    base = dir + "/" + name;
    kov::SetSystemLogFileName(base.c_str());
  }

  std::vector<std::string> FileLines(const std::string& suffix) const { return SplitLines(ReadFile(base + suffix)); }

  // The part after "] " of a line written by this thread, checked for the
  // stamp, the ids and a time between `before` and now.
  std::string RestOf(const std::string& line, double before) const {
    LogLine parsed;
    EXPECT_TRUE(ParseLogLine(line, parsed)) << line;
    EXPECT_EQ(parsed.pid, static_cast<long>(getpid()));
    EXPECT_EQ(parsed.tid, Low32(pthread_self()));
    // The stamp keeps whole milliseconds.
    constexpr double kMillisecond = 1.0 / 86400000.0;
    const double stamp = kov::CreateDateTime(parsed.time);
    EXPECT_GE(stamp, before - 2 * kMillisecond) << line;
    EXPECT_LE(stamp, kov::CurrentDateTime() + 2 * kMillisecond) << line;
    return parsed.rest;
  }

  std::string dir;
  std::string base;
};

}  // namespace kov_test
