// kov::Mutex, the library's recursive lock, and kov::Condition.
#pragma once

#include <pthread.h>

#include "kov_assert.h"

namespace kov {

// Recursive POSIX mutex; the holder may relock and unlocks as often. Lock
// checks the object was not copied or moved bitwise (that breaks it silently).
class Mutex {
 public:
  // `name` (and `where` of Lock) document the lock; neither is stored.
  explicit Mutex(const char* name);
  ~Mutex();
  // Throws kov::Exception, without locking, if the object was copied.
  void Lock([[maybe_unused]] const char* where) {
    KOV_ASSERT(original_this==this);
    pthread_mutex_lock(&mutex);
  }
  void Unlock() { pthread_mutex_unlock(&mutex); }

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class Condition;

  pthread_mutex_t mutex;
  Mutex* original_this;
};

// Scoped lock: Lock on construction, Unlock when the scope ends, also by an
// exception.
class MutexLock {
 public:
  MutexLock(Mutex& mutex, const char* where) : mutex_(mutex) { mutex_.Lock(where); }
  ~MutexLock() { mutex_.Unlock(); }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A POSIX condition variable with default attributes.
class Condition {
 public:
  Condition();
  ~Condition();

  // Releases `mutex`, waits for a signal, and takes `mutex` again. The caller
  // holds `mutex` exactly once: a recursive hold is released only one level.
  // Wake-ups may be spurious; wait in a loop over the guarded state.
  void Wait(Mutex& mutex) { pthread_cond_wait(&cond, &mutex.mutex); }
  // Wakes at least one waiter, if any.
  void Signal() { pthread_cond_signal(&cond); }

  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

 private:
  pthread_cond_t cond;
};

}  // namespace kov
