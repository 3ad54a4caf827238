// Shared by the fuzz targets: a quiet log, a crash that names the broken
// property, and a small deterministic generator for block splits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kov_log.h"

namespace kov_fuzz {

// Longer inputs than run.sh allows only slow a run down.
constexpr size_t kMaxInput = 1 << 20;

inline void Discard(kov::LogLevel, const char*) {}

// Error paths log; the fuzzer must not fill files with their lines.
inline void QuietLog() {
  static const bool set = (kov::SetLogWriter(&Discard), true);
  (void)set;
}

[[noreturn]] inline void Fail(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

inline void Check(bool ok, const char* property) {
  if (!ok) Fail(property);
}

// xorshift32; any nonzero seed.
class Rng {
 public:
  explicit Rng(uint32_t seed) : state(seed != 0 ? seed : 0x9E3779B9u) {}
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // A block size from 1 to 4096, small ones most often.
  uint32_t blockSize() { return 1 + next() % (1u << (next() % 13)); }

 private:
  uint32_t state;
};

}  // namespace kov_fuzz
