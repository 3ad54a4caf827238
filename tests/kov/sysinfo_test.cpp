#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "kov_calendar.h"
#include "kov_except.h"
#include "kov_unix.h"
#include "kov_unix_internal.h"

namespace {

// A fresh folder with helpers to write fixture files into it.
class SysInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kov_sysinfo_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern + "/";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = folder + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::string folder;
};


bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A descriptor past the 1024 of an fd_set, which the closing calls must reach
// too; an unprivileged user often starts with a soft limit of 1024.
constexpr int kHighFd = 1500;
constexpr rlim_t kRaisedLimit = 2048;

// Whether the soft limit may be raised above kHighFd.
bool highFdAllowed() {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kHighFd);
}

// For a child: raises the soft limit (up to kRaisedLimit, never beyond the
// hard limit) so that kHighFd fits, and duplicates `fd` onto it.
bool dupToHighFd(int fd) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= kHighFd) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kRaisedLimit : std::min(kRaisedLimit, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return dup2(fd, kHighFd) == kHighFd;
}

TEST(SysInfo, Processors) { EXPECT_GE(kov::GetNumberOfProcessors(), 1); }

TEST_F(SysInfoTest, MemoryCountsOnlyItsThreeKeys) {
  const std::string meminfo = write("meminfo",
                                    "MemTotal:       1000 kB\n"
                                    "MemFree:         200 kB\n"
                                    "MemAvailable:    900 kB\n"
                                    "SwapCached:       50 kB\n"
                                    "Cached:          300 kB\n"
                                    "Cached:         7777 kB\n");
  unsigned long total = 1;
  unsigned long available = 1;
  kov::internal::readMemoryStatus(meminfo.c_str(), total, available);
  EXPECT_EQ(total, 1024000u);
  EXPECT_EQ(available, 512000u);

  const std::string huge = write("huge", "MemTotal: 18014398509481982 kB\nMemFree: 18014398509481983 kB\n");
  kov::internal::readMemoryStatus(huge.c_str(), total, available);
  EXPECT_EQ(total, 18014398509481982ULL * 1024);  // 2^54 - 2 still fits
  EXPECT_EQ(available, ULONG_MAX);

  try {
    kov::internal::readMemoryStatus((folder + "missing").c_str(), total, available);
    ADD_FAILURE() << "no error";
  } catch (const kov::LastError& e) {
    EXPECT_STREQ(e.what(), "open => Нет такого файла или каталога");
  }

  kov::GetGlobalPhysicalMemoryStatus(total, available);
  EXPECT_GT(total, 0u);
  EXPECT_GT(available, 0u);
}

TEST(SysInfo, SystemTimes) {
  double idle = -1;
  double total = -1;
  kov::GetSystemTimes(nullptr, &total);
  EXPECT_EQ(idle, -1);
  EXPECT_GT(total, 0);
  kov::GetSystemTimes(&idle, nullptr);
  EXPECT_GE(idle, 0);
  EXPECT_LE(idle, total * 1.01);

  // The same sums in days, read here with the C library.
  FILE* stat = fopen("/proc/stat", "r");
  ASSERT_NE(stat, nullptr);
  unsigned long long user = 0, nice = 0, system = 0, idleTicks = 0;
  ASSERT_EQ(fscanf(stat, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idleTicks), 4);
  fclose(stat);
  const double perDay = static_cast<double>(sysconf(_SC_CLK_TCK)) * 86400;
  kov::GetSystemTimes(&idle, &total);
  EXPECT_NEAR(total, static_cast<double>(user + nice + system + idleTicks) / perDay, 0.01);
  EXPECT_NEAR(idle, static_cast<double>(idleTicks) / perDay, 0.01);
}

TEST(SysInfo, ExecutablePath) {
  char expected[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);

  char full[PATH_MAX];
  kov::GetExeFileName(full, sizeof full);
  EXPECT_STREQ(full, expected);
  kov::LongString path;
  kov::getExeFileName(path);
  EXPECT_STREQ(path.c_str(), expected);

  char cut[8];
  memset(cut, 'Z', sizeof cut);
  kov::GetExeFileName(cut, 5);
  EXPECT_EQ(std::string(cut, 4), std::string(expected, 4));
  EXPECT_EQ(cut[4], '\0');
  EXPECT_EQ(cut[5], 'Z');
  kov::GetExeFileName(cut, 1);
  EXPECT_EQ(cut[0], '\0');
}

// Each child raises its own limit, so the test process keeps its own.
TEST(SysInfo, CloseFromKeepsTheStandardStreams) {
  if (!highFdAllowed()) GTEST_SKIP() << "the hard limit of open files leaves no descriptor " << kHighFd;
  const int low = open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  EXPECT_TRUE(kov_test::InChild([&] {
    if (!dupToHighFd(low)) return false;
    kov::CloseFrom(3);
    return isOpen(0) && isOpen(1) && isOpen(2) && !isOpen(low) && !isOpen(kHighFd);
  }));
  EXPECT_TRUE(kov_test::InChild([&] {
    if (!dupToHighFd(low)) return false;
    kov::CloseFrom(low + 1);
    return isOpen(low) && !isOpen(kHighFd);
  }));
  close(low);
}

TEST(SysInfo, CloseAllButKeepsItsSet) {
  if (!highFdAllowed()) GTEST_SKIP() << "the hard limit of open files leaves no descriptor " << kHighFd;
  const int kept = open("/dev/null", O_RDONLY);
  const int dropped = open("/dev/null", O_RDONLY);
  EXPECT_TRUE(kov_test::InChild([&] {
    if (!dupToHighFd(kept)) return false;
    fd_set keep;
    FD_ZERO(&keep);
    FD_SET(2, &keep);
    FD_SET(kept, &keep);
    kov::CloseAllBut(keep);
    return !isOpen(0) && !isOpen(1) && isOpen(2) && isOpen(kept) && !isOpen(dropped) && !isOpen(kHighFd);
  }));
  close(kept);
  close(dropped);
}

TEST(SysInfo, StateOfThisProcess) {
  kov::ProcessState state;
  state.swapSize = -1;
  ASSERT_TRUE(kov::GetProcessState(static_cast<unsigned>(getpid()), state));
  EXPECT_GT(state.residentSize, 0u);
  EXPECT_GE(state.swapSize, 0);
  // This process started moments ago (a test process is fresh, give or take
  // the rest of the suite).
  const double ageDays = kov::CurrentDateTime() - state.startTime.value;
  EXPECT_GE(ageDays, -2.0 / 86400);
  EXPECT_LT(ageDays, 1.0 / 24);

  EXPECT_FALSE(kov::GetProcessState(4000000000u, state));
}

// A stat line whose fields 3 onwards are "S" and the numbers 4, 5, ... with
// the start ticks in field 22 and the resident pages in field 24.
std::string statLine(const std::string& command, long startTicks, long residentPages, int fields = 52) {
  std::string line = "4242 (" + command + ") S";
  for (int field = 4; field <= fields; ++field) {
    const long value = field == 22 ? startTicks : field == 24 ? residentPages : field;
    line += " " + std::to_string(value);
  }
  return line + "\n";
}

double uptimeSeconds() {
  std::ifstream uptime("/proc/uptime");
  double seconds = 0;
  uptime >> seconds;
  return seconds;
}

TEST_F(SysInfoTest, ProcessStateFromItsFiles) {
  const long pageSize = sysconf(_SC_PAGESIZE);
  const long ticks = sysconf(_SC_CLK_TCK);
  const long nowTicks = std::lround(uptimeSeconds() * static_cast<double>(ticks));
  // A ')' in the command must not shift the fields: read from the first ')',
  // the resident count would be 999 and the line too short.
  const std::string tricky = "x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 999";
  write("4242/stat", statLine(tricky, nowTicks, 25));
  write("4242/status", "Name:\tx\nVmRSS:\t100 kB\nVmSwap:\t      12 kB\n");

  kov::ProcessState state;
  ASSERT_TRUE(kov::internal::readProcessState(folder.c_str(), 4242, state));
  EXPECT_EQ(state.residentSize, 25u * static_cast<uint64_t>(pageSize));
  EXPECT_EQ(state.swapSize, 12 * 1024);
  EXPECT_NEAR(state.startTime.value, kov::CurrentDateTime(), 5.0 / 86400);

  // Without a VmSwap line: false, with what came before already filled.
  write("4242/stat", statLine("plain", nowTicks - 3600 * ticks, 7));
  write("4242/status", "Name:\tx\n");
  state = kov::ProcessState{};
  state.swapSize = 5;
  EXPECT_FALSE(kov::internal::readProcessState(folder.c_str(), 4242, state));
  EXPECT_EQ(state.residentSize, 7u * static_cast<uint64_t>(pageSize));
  EXPECT_NEAR(state.startTime.value, kov::CurrentDateTime() - 1.0 / 24, 5.0 / 86400);
  EXPECT_EQ(state.swapSize, 5);

  // Without a status file: true, the swap untouched.
  std::filesystem::remove(folder + "4242/status");
  EXPECT_TRUE(kov::internal::readProcessState(folder.c_str(), 4242, state));
  EXPECT_EQ(state.swapSize, 5);

  write("4242/status", "VmSwap:\tlots\n");
  EXPECT_FALSE(kov::internal::readProcessState(folder.c_str(), 4242, state));

  write("4242/status", "VmSwap:\t9007199254740992 kB\n");  // 2^53 kB
  EXPECT_TRUE(kov::internal::readProcessState(folder.c_str(), 4242, state));
  EXPECT_EQ(state.swapSize, INT64_MAX);

  write("4242/stat", "4242 no parenthesis S 1 2 3\n");
  EXPECT_FALSE(kov::internal::readProcessState(folder.c_str(), 4242, state));
  write("4242/stat", statLine("short", 1, 1, 24));  // fields 39-41 missing
  EXPECT_FALSE(kov::internal::readProcessState(folder.c_str(), 4242, state));
  write("4242/stat", "4242 (cut)");
  EXPECT_FALSE(kov::internal::readProcessState(folder.c_str(), 4242, state));
}

}  // namespace
