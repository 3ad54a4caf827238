// Test helper: kov::Clock64 held at a reading that the test moves on.
#pragma once

#include <atomic>
#include <cstdint>

#include "kov_unix.h"

namespace kov_test {

// While alive, kov::Clock64 stands still but for advance(); any thread may
// read it. One at a time.
class FakeClock {
 public:
  FakeClock() : saved(kov::Clock64) {
    now = kStart;
    kov::Clock64 = [] { return now.load(); };
  }
  ~FakeClock() { kov::Clock64 = saved; }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void advance(uint64_t ms) { now += ms; }

 private:
  static constexpr uint64_t kStart = 1000000;
  static inline std::atomic<uint64_t> now{0};
  uint64_t (*saved)();
};

}  // namespace kov_test
