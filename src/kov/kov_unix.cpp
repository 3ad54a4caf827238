/*
 * Reports memory, CPU, process and executable-path data from Linux, supplies a millisecond clock
 * and closes descriptors in bulk. The public queries sit on small helpers: a closing wrapper for
 * stdio files, unit conversions that saturate instead of wrapping, and two parsers that take their
 * path as an argument. A machine-wide or own-path source that cannot be read throws the last
 * system error, while the query about one process returns false.
 */
#include "kov_unix.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "kov_except.h"
#include "kov_fileio_unix.h"
#include "kov_membuf.h"
#include "kov_unix_internal.h"

namespace kov {

namespace {

// CLOCK_MONOTONIC does not fail on Linux.
uint64_t Clock64_Linux() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, fraction dropped: 5 s and 2,700,000 ns give 5002.7, returned as 5002.
  return static_cast<uint64_t>(static_cast<double>(ts.tv_sec * 1000) + ts.tv_nsec / 1000000.0);
}

constexpr unsigned long long kKilobyte = 1024;
// Kilobyte counts above these do not fit once multiplied by 1024.
constexpr unsigned long long kMaxMemoryKilobytes = (1ULL << 54) - 2;
// The largest count that fits int64_t: times 1024 it is 2^63 - 1024, and one more would reach
// 2^63.
constexpr long long kMaxSwapKilobytes = (1LL << 53) - 1;
constexpr size_t kMemInfoLineSize = 256;
constexpr size_t kProcFileBufferSize = 4096;
constexpr size_t kExePathSize = 4096;
constexpr int kFdSetSize = FD_SETSIZE;
// Starred fields in the scan store nothing and are not counted.
constexpr int kProcessStatFields = 14;
constexpr double kSecondsPerDay = 86400;
constexpr char kSelfExe[] = "/proc/self/exe";

// Closes a stdio file when the reader leaves.
class ProcFile {
 public:
  // A failed open leaves `file` null, so each user tests it before reading.
  explicit ProcFile(const char* path) : file(fopen(path, "r")) {}
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;
  ~ProcFile() {
    if (file != nullptr) fclose(file);
  }
  FILE* file;
};

unsigned long kilobytesToBytes(unsigned long long kilobytes) {
  return kilobytes > kMaxMemoryKilobytes ? ULONG_MAX : static_cast<unsigned long>(kilobytes * kKilobyte);
}

// The room left is compared before adding, because the unsigned sum itself would wrap to a small
// number.
unsigned long addSaturated(unsigned long a, unsigned long b) { return b > ULONG_MAX - a ? ULONG_MAX : a + b; }

long ticksPerSecond() {
  static const long ticks = sysconf(_SC_CLK_TCK);
  return ticks;
}

// The descriptor limit, or LONG_MAX when the system gives none.
long descriptorLimit() {
  const long limit = sysconf(_SC_OPEN_MAX);
  return limit > 0 ? limit : LONG_MAX;
}

// Closes first .. limit - 1; one call where the kernel has close_range.
void closeRange(long first, long limit) {
  if (first >= limit) return;
  // close_range takes an inclusive end: first 3 and limit 1024 close 3..1023. A limit of LONG_MAX
  // is cut to the largest unsigned value.
  const unsigned last = limit - 1 > UINT_MAX ? UINT_MAX : static_cast<unsigned>(limit - 1);
  if (close_range(static_cast<unsigned>(first), last, 0) == 0) return;
  for (long fd = first; fd < limit && fd <= INT_MAX; ++fd) close(static_cast<int>(fd));
}

// Local time of the process start: `ticks` after boot. The boot instant is
// the real-time clock less the time since boot (suspended time included, as
// in the stat file).
DateTime startTimeFromTicks(long ticks) {
  timespec now;
  timespec sinceBoot;
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  // The nanosecond difference may be negative, which the signed sum absorbs: 1000.2 s now and
  // 100.7 s since boot give 900 - 0.5 = 899.5. With 250 ticks at 100 per second the start is 902.
  const double bootSeconds = static_cast<double>(now.tv_sec - sinceBoot.tv_sec) +
                             static_cast<double>(now.tv_nsec - sinceBoot.tv_nsec) / 1e9;
  const auto start = static_cast<time_t>(bootSeconds + static_cast<double>(ticks) / static_cast<double>(ticksPerSecond()));
  tm local;
  if (localtime_r(&start, &local) == nullptr) local = tm{};
  return DateTime(local);
}

// The swap use from a status file; false when it has no readable "VmSwap:".
bool readSwap(FILE* status, int64_t& swap) {
  char line[kProcFileBufferSize];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "VmSwap:", 7) != 0) continue;
    long long kilobytes;
    if (sscanf(line, "VmSwap: %lld", &kilobytes) != 1) return false;
    swap = kilobytes > kMaxSwapKilobytes ? INT64_MAX : static_cast<int64_t>(kilobytes) * static_cast<int64_t>(kKilobyte);
    return true;
  }
  return false;
}

}  // namespace

// Initialised with a constant address, so it is already callable while other static objects are
// being built.
uint64_t (*Clock64)() = Clock64_Linux;

namespace internal {

void readMemoryStatus(const char* path, unsigned long& total, unsigned long& available) {
  ProcFile meminfo(path);
  if (meminfo.file == nullptr) ThrowLastErrorFmt("open");
  total = 0;
  available = 0;
  bool haveTotal = false;
  bool haveFree = false;
  bool haveCached = false;
  char line[kMemInfoLineSize];
  // The flags are tested first, so no line is read once all three values are known. A value whose
  // line never appears adds nothing.
  while (!(haveTotal && haveFree && haveCached) && fgets(line, sizeof line, meminfo.file) != nullptr) {
    char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    // strtoull skips the padding and stops at the unit: "MemFree:   2048 kB" gives 2048, hence
    // 2097152 bytes.
    const unsigned long bytes = kilobytesToBytes(strtoull(colon + 1, nullptr, 10));
    if (strcmp(line, "MemTotal") == 0) {
      total = bytes;
      haveTotal = true;
    } else if (strcmp(line, "MemFree") == 0) {
      available = addSaturated(available, bytes);
      haveFree = true;
    } else if (strcmp(line, "Cached") == 0) {
      // Available memory is the sum of free and cached, in whichever order the lines come. The
      // whole name is compared, so "SwapCached" does not count as "Cached".
      available = addSaturated(available, bytes);
      haveCached = true;
    }
  }
}

bool readProcessState(const char* procRoot, unsigned pid, ProcessState& state) {
  StringBuffer path;
  // The number follows procRoot directly, so procRoot must end with a slash.
  path.Append(procRoot) << pid;
  path.Append("/stat");

  char text[kProcFileBufferSize] = {};
  {
    File statFile;
    if (!statFile.TryOpen(path.c_str(), File::modeRead)) return false;
    // Reading one byte less than the zero-filled buffer holds keeps the text NUL-terminated for
    // the string calls below.
    if (read(statFile.handle(), text, sizeof text - 1) < 0) return false;
  }
  // The command name may itself hold ')': its end is the last one.
  const char* paren = strrchr(text, ')');
  if (paren == nullptr) return false;
  // Steps over ") " to the state letter: "42 (a) b) S 1" leaves "S 1". If nothing follows the
  // parenthesis, the scan meets an empty text and the count check fails.
  const char* fields = paren[1] != '\0' ? paren + 2 : paren + 1;

  char stateLetter;
  int parent, priority, nice, processor, realTimePriority, policy;
  long long minorFaults, majorFaults, userTime, systemTime, virtualSize, residentPages;
  long startTicks;
  const int stored = sscanf(fields,
                            "%c   %d   %*d  %*d  %*d  %*d  %*d  %lld %*d  %lld %*d  %lld %lld %*d  %*d  %d   %d   "
                            "%*d  %*d  %ld %lld %lld %*d  %*d  %*d  %*d  %*d  %*d  %*d  %*d  %*d  %*d  %*d  %*d  "
                            "%*d  %*d  %d   %d   %d ",
                            &stateLetter, &parent, &minorFaults, &majorFaults, &userTime, &systemTime, &priority,
                            &nice, &startTicks, &virtualSize, &residentPages, &processor, &realTimePriority, &policy);
  if (stored < kProcessStatFields) return false;

  state.residentSize = static_cast<uint64_t>(residentPages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  state.startTime = startTimeFromTicks(startTicks);

  // Extends the same path: "/proc/42/stat" becomes "/proc/42/status".
  path.Append("us");
  ProcFile status(path.c_str());
  // The process may have ended since the first read; the result still counts, and swapSize keeps
  // the caller's value.
  if (status.file == nullptr) return true;
  return readSwap(status.file, state.swapSize);
}

}  // namespace internal

long GetNumberOfProcessors() { return sysconf(_SC_NPROCESSORS_ONLN); }

void GetGlobalPhysicalMemoryStatus(unsigned long& total, unsigned long& available) {
  internal::readMemoryStatus("/proc/meminfo", total, available);
}

// Both results are in days, summed from the first four counters of the "cpu" line: 8,640,000 idle
// ticks at 100 per second are 86400 s, or 1.0. Either pointer may be null.
void GetSystemTimes(double* idle, double* total) {
  unsigned long long user = 0, nice = 0, system = 0, idleTicks = 0;
  {
    ProcFile stat("/proc/stat");
    if (stat.file == nullptr) ThrowLastErrorFmt("open");
    // A counter the line does not supply stays 0.
    [[maybe_unused]] const int matched = fscanf(stat.file, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idleTicks);
  }
  const auto ticks = static_cast<double>(ticksPerSecond());
  if (idle != nullptr) *idle = static_cast<double>(idleTicks) / ticks / kSecondsPerDay;
  if (total != nullptr) *total = static_cast<double>(system + user + nice + idleTicks) / ticks / kSecondsPerDay;
}

void GetExeFileName(char* buffer, size_t size) {
  // readlink refuses a length of 0.
  if (size <= 1) {
    if (size == 1) buffer[0] = '\0';
    return;
  }
  // readlink writes no terminator, so one byte is held back for it; a longer path is cut to size -
  // 1 bytes.
  const ssize_t n = readlink(kSelfExe, buffer, size - 1);
  if (n < 0) ThrowLastErrorFmt("readlink(\"/proc/self/exe\", buff, size - 1)");
  buffer[n] = '\0';
}

void getExeFileName(LongString& path) {
  MemoryBuffer buf;
  buf.SetSize(kExePathSize);
  const ssize_t n = readlink(kSelfExe, reinterpret_cast<char*>(buf.Data()), buf.SizeS());
  if (n < 0) ThrowLastErrorFmt("readlink(\"/proc/self/exe\", path, buf.SizeS())");
  // The length is passed explicitly because the buffer has no terminating NUL.
  path.Assign(reinterpret_cast<const char*>(buf.Data()), static_cast<int>(n));
}

void CloseFrom(int fd) { closeRange(fd < 0 ? 0 : fd, descriptorLimit()); }

void CloseAllBut(const fd_set& keep) {
  const long limit = descriptorLimit();
  // An fd_set can only describe descriptors below FD_SETSIZE, so this loop stops there and
  // everything above is closed without a test.
  for (int fd = 0; fd < kFdSetSize && fd < limit; ++fd) {
    if (!FD_ISSET(fd, &keep)) close(fd);
  }
  closeRange(kFdSetSize, limit);
}

bool GetProcessState(unsigned pid, ProcessState& state) { return internal::readProcessState("/proc/", pid, state); }

}  // namespace kov
