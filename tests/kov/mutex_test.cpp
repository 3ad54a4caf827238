#include "kov_mutex_unix.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "kov_except.h"
#include "kov_log.h"

namespace {

// The POSIX mutex is the first member of the standard-layout kov::Mutex; the
// tests probe it with trylock to see who holds it without timing.
pthread_mutex_t* Raw(kov::Mutex& m) { return reinterpret_cast<pthread_mutex_t*>(&m); }

// Result of pthread_mutex_trylock from another thread (unlocking on success).
int TryLockElsewhere(kov::Mutex& m) {
  int rc = -1;
  std::thread t([&] {
    rc = pthread_mutex_trylock(Raw(m));
    if (rc == 0) pthread_mutex_unlock(Raw(m));
  });
  t.join();
  return rc;
}

class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kov::SetLogWriter([](kov::LogLevel, const char*) {});
  }
  void TearDown() override { kov::SetLogWriter(nullptr); }
};

TEST_F(MutexTest, RecursiveLockNeedsAsManyUnlocks) {
  kov::Mutex m("test");
  m.Lock("first");
  m.Lock("second");
  EXPECT_EQ(TryLockElsewhere(m), EBUSY);
  m.Unlock();
  EXPECT_EQ(TryLockElsewhere(m), EBUSY);
  m.Unlock();
  EXPECT_EQ(TryLockElsewhere(m), 0);
}

TEST_F(MutexTest, MutexesBuiltConcurrentlyAreBothRecursive) {
  // The first constructions of the process race for the shared attribute.
  std::atomic<int> ready{0};
  int relock[2] = {-1, -1};
  auto body = [&](int i) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    kov::Mutex m("concurrent");
    m.Lock("outer");
    relock[i] = pthread_mutex_trylock(Raw(m));  // 0 only for a recursive mutex
    if (relock[i] == 0) m.Unlock();
    m.Unlock();
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  EXPECT_EQ(relock[0], 0);
  EXPECT_EQ(relock[1], 0);
}

TEST_F(MutexTest, LockingABitwiseCopyThrows) {
  kov::Mutex m("original");
  alignas(kov::Mutex) unsigned char copy[sizeof(kov::Mutex)];
  std::memcpy(copy, static_cast<void*>(&m), sizeof copy);
  auto* moved = reinterpret_cast<kov::Mutex*>(copy);
  try {
    moved->Lock("copy");
    FAIL() << "no assertion";
  } catch (const kov::Exception& e) {
    EXPECT_STREQ(e.what(),
                 "ASSERT: original_this==this in void kov::Mutex::Lock(const char*) at "
                 "src/kov/kov_mutex_unix.h:19");
  }
  // The original is untouched and still works.
  m.Lock("after");
  m.Unlock();
  EXPECT_EQ(TryLockElsewhere(m), 0);
}

TEST_F(MutexTest, MutexLockReleasesOnException) {
  kov::Mutex m("guarded");
  try {
    kov::MutexLock lock(m, "scope");
    EXPECT_EQ(TryLockElsewhere(m), EBUSY);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(TryLockElsewhere(m), 0);
}

TEST_F(MutexTest, ConditionHandsTurnsBetweenThreads) {
  // Ping-pong: each side waits for its turn, so every signal must arrive and
  // Wait must release and retake the mutex.
  constexpr int kRounds = 1000;
  kov::Mutex m("turns");
  kov::Condition turnChanged;
  int turn = 0;  // even: main thread, odd: worker
  int workerSeen = 0;
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      kov::MutexLock lock(m, "worker");
      while (turn % 2 == 0) turnChanged.Wait(m);
      ++workerSeen;
      ++turn;
      turnChanged.Signal();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    kov::MutexLock lock(m, "main");
    while (turn % 2 == 1) turnChanged.Wait(m);
    ++turn;
    turnChanged.Signal();
  }
  {
    kov::MutexLock lock(m, "final");
    while (turn < 2 * kRounds) turnChanged.Wait(m);
  }
  worker.join();
  EXPECT_EQ(turn, 2 * kRounds);
  EXPECT_EQ(workerSeen, kRounds);
}

}  // namespace
