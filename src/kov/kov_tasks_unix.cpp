#include <cxxabi.h>
#include <unistd.h>

#include <exception>

#include "kov_except.h"
#include "kov_log.h"
#include "kov_tasks.h"

namespace kov {

namespace {

constexpr unsigned kSleepSliceMs = 500;

// The running-thread list, linked through nextRunning. Not recursive: nothing
// that logs or asserts runs under it.
pthread_mutex_t runningThreadMutex = PTHREAD_MUTEX_INITIALIZER;
Thread* first_running_thread = nullptr;

}  // namespace

struct Thread::Friend {
  // Ends a thread run, also when a cancellation unwinds it: the thread leaves
  // the running list, and FINISHED is its last touch of the object.
  struct RunEnd {
    Thread* thread;
    ~RunEnd() {
      UnlinkThread(thread);
      thread->state.store(FINISHED);
    }
  };

  static void* ThreadStartProc(void* argument) {
    Thread* thread = static_cast<Thread*>(argument);
    KOV_ASSERT(thread);
    if (thread->terminateRequested.load()) {
      thread->state.store(FINISHED);
      return nullptr;
    }
    RunEnd end{thread};
    ExecuteBody(thread);
    if (thread->initialized) thread->ExecuteFinalize();
    return nullptr;
  }
};

RunningThreadListLock::RunningThreadListLock() : locked(pthread_mutex_lock(&runningThreadMutex) == 0) {}

RunningThreadListLock::~RunningThreadListLock() {
  if (locked) pthread_mutex_unlock(&runningThreadMutex);
}

Thread::~Thread() {
  if (handle != 0) pthread_detach(handle);
  KOV_ASSERT(original_this == this);
  KOV_ASSERT(task_list == 0);
}

int Thread::Start() {
  const int32_t current = state.load();
  if (current > PASSIVE) return current;
  state.store(STARTED);
  const int result = pthread_create(&handle, nullptr, &Friend::ThreadStartProc, this);
  // A thread that was never created must never be joined or detached.
  if (result != 0) handle = 0;
  return result;
}

void Thread::Terminate() {
  const int32_t current = state.load();
  if (current == PASSIVE || current == FINISHED || handle == 0) return;
  terminateRequested.store(true);
  if (pthread_join(handle, nullptr) == 0) {
    handle = 0;
    return;
  }
  LogError("abnormal thread termination\n");
  pthread_cancel(handle);
  UnlinkThread(this);
}

// The handler of a forced unwind (thread cancellation or exit) binds a null
// reference by the runtime's design, which the null check would report.
__attribute__((no_sanitize("null"))) void Thread::ExecuteBody(Thread* thread) {
  try {
    {
      RunningThreadListLock lock;
      thread->nextRunning = first_running_thread;
      first_running_thread = thread;
    }
    if (OnBeforeThreadInitialize != nullptr) OnBeforeThreadInitialize(thread);
    thread->state.store(RUNNING);
    thread->ThreadInitialize();
    thread->initialized = true;
    thread->Execute();
  } catch (const ThreadDeath&) {
  } catch (const std::exception& e) {
    Exception::writeLog(e);
  } catch (abi::__forced_unwind&) {
    // A cancellation must unwind to the end, or the runtime aborts.
    throw;
  } catch (...) {
    thread->LogError("thread terminated by unknown exception");
  }
}

__attribute__((no_sanitize("null"))) void Thread::ExecuteFinalize() {
  try {
    ThreadFinalize();
  } catch (const std::exception& e) {
    Exception::writeLog(e);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    finalizeFailed = true;
    LogError("unknown exception in thread finalize");
  }
}

pthread_t Thread::CurrentThreadKey() { return pthread_self(); }

bool Thread::EqualsToKey(pthread_t key) const { return pthread_equal(handle, key) != 0; }

Thread* CurrentThread() {
  const pthread_t self = pthread_self();
  RunningThreadListLock lock;
  Thread* previous = nullptr;
  for (Thread* thread = first_running_thread; thread != nullptr; previous = thread, thread = thread->nextRunning) {
    if (!thread->EqualsToKey(self)) continue;
    if (previous != nullptr) {
      previous->nextRunning = thread->nextRunning;
      thread->nextRunning = first_running_thread;
      first_running_thread = thread;
    }
    return thread;
  }
  return nullptr;
}

void UnlinkThread(Thread* thread) {
  RunningThreadListLock lock;
  Thread** link = &first_running_thread;
  while (*link != nullptr && *link != thread) link = &(*link)->nextRunning;
  if (*link == nullptr) return;
  *link = thread->nextRunning;
  thread->nextRunning = nullptr;
}

void Sleep(unsigned ms) {
  do {
    Idle();
    const unsigned slice = ms < kSleepSliceMs ? ms : kSleepSliceMs;
    usleep(slice * 1000);
    ms -= slice;
  } while (ms > 0);
}

pthread_t CurrentThreadId() { return pthread_self(); }

int SetCurrentThreadName(const char* name) { return pthread_setname_np(pthread_self(), name != nullptr ? name : ""); }

RunnigThreadIterator::RunnigThreadIterator() : current(nullptr), index(0) {
  RunningThreadListLock lock;
  for (Thread* thread = first_running_thread; thread != nullptr; thread = thread->nextRunning) threads.pushBack(thread);
  // Counted only once the snapshot is complete, so a failed allocation
  // leaves no count behind.
  for (Thread* thread : threads) ++thread->iteratorCount;
  if (threads.count() > 0) current = threads.data()[0];
}

RunnigThreadIterator::~RunnigThreadIterator() {
  RunningThreadListLock lock;
  for (Thread* thread : threads) --thread->iteratorCount;
}

void RunnigThreadIterator::Next() {
  ++index;
  current = threads.validIndex(static_cast<size_t>(index)) ? threads.data()[index] : nullptr;
}

}  // namespace kov
