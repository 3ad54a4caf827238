// Test hooks of kov_unix.cpp: the /proc readers over another root, so that
// tests can feed them fixed files. Not part of the library's interface.
#pragma once

#include "kov_unix.h"

namespace kov::internal {

// GetGlobalPhysicalMemoryStatus over the meminfo file at `path`.
void readMemoryStatus(const char* path, unsigned long& total, unsigned long& available);
// GetProcessState over `procRoot` (ending in '/') in place of "/proc/".
bool readProcessState(const char* procRoot, unsigned pid, ProcessState& state);

}  // namespace kov::internal
