// Linux system layer of the library.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "kov_calendar.h"
#include "kov_strings.h"

namespace kov {

// Milliseconds of the monotonic clock, as 64 bits (never wraps). Replaceable:
// a program may point it at another clock before it starts threads; it is
// read without a lock.
extern uint64_t (*Clock64)();

// ---------------------------------------------------------------------------
// System information, from /proc and sysconf. Failures to open a /proc file
// throw kov::LastError "open"; GetProcessState reports by its result.

// Processors online.
long GetNumberOfProcessors();
// From /proc/meminfo, in bytes: `total` = MemTotal, `available` = MemFree +
// Cached. A value too large for 64 bits gives all bits set.
void GetGlobalPhysicalMemoryStatus(unsigned long& total, unsigned long& available);
// Processor times of all processors since boot from /proc/stat, in days:
// idle, and user + nice + system + idle. A null pointer skips its value.
void GetSystemTimes(double* idle, double* total);
// The running executable's path: at most size - 1 bytes, then a NUL (size 0
// writes nothing).
// Throws LastError when /proc/self/exe cannot be read.
void GetExeFileName(char* buffer, size_t size);
// The same into `path`, cut at 4096 bytes.
void getExeFileName(LongString& path);
// Closes every descriptor from `fd` up to the descriptor limit, ignoring
// errors. Meant for a freshly forked child.
void CloseFrom(int fd);
// Closes every descriptor that `keep` does not hold (an fd_set knows only
// those below 1024; all at or above 1024 are closed). Errors are ignored.
void CloseAllBut(const fd_set& keep);

struct ProcessState {
  DateTime startTime;         // local time
  uint64_t residentSize = 0;  // bytes
  int64_t swapSize = 0;       // bytes
};

// Fills `state` from /proc/<pid>/stat and /proc/<pid>/status. False when the
// process is unknown, its stat cannot be parsed, or its status has no
// readable "VmSwap:" line (what was filled before stays). True without
// touching swapSize when the status file cannot be opened.
bool GetProcessState(unsigned pid, ProcessState& state);

}  // namespace kov
