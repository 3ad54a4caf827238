// Worker threads, the list of running ones, and task lists.
//
// A kov::Thread runs its Execute() on a POSIX thread of its own and stops
// cooperatively: Terminate() raises a flag and waits; the body meets the flag
// at its next idle point (kov::Idle, kov::Sleep, Thread::Idle), which throws
// kov::ThreadDeath to unwind it. Threads are never killed in the normal case.
//
// While its body runs, a thread is in the process-wide running-thread list,
// so any code can find the kov::Thread it runs on (kov::CurrentThread).
// kov::GenericTaskList holds started threads that are stopped together and
// whose finished ones are collected.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kov_array.h"
#include "kov_mutex_unix.h"

namespace kov {

class GenericTaskList;
class IdleHook;
class StringBuffer;

// Thrown by value at an idle point of a thread whose termination was
// requested; the thread run catches it silently.
class ThreadDeath {};

class Thread {
 public:
  enum State : int32_t {
    PASSIVE = 0,   // constructed
    STARTED = 1,   // Start called
    RUNNING = 2,   // the body runs
    BLOCKING = 3,  // inside a call announced with NotifyBlocking
    FINISHED = 4,  // the POSIX thread has left its start routine
  };

  // Holds the POSIX start routine.
  struct Friend;

  Thread();
  // Detaches a POSIX thread that was started and not joined. The thread must
  // not be in a task list (assertion; ends the process).
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Appends " id: <id> type: <type> op: <op>".
  virtual void GetThreadDescription(StringBuffer& out);
  // Run on the new thread before Execute; ThreadFinalize runs only when this
  // returned. Defaults do nothing.
  virtual void ThreadInitialize();
  // The body. ThreadDeath ends it silently; any other exception is logged at
  // ERR (a std::exception with its call stack) and ends the thread.
  virtual void Execute() = 0;
  virtual void ThreadFinalize();
  // The idle point: throws ThreadDeath when termination was requested, else
  // calls the thread's idle hooks, newest first.
  virtual void Idle();

  // Starts the POSIX thread once: 0 on success, else pthread_create's error
  // (the state stays STARTED and the thread is never waited for). In any
  // later state returns the state and does nothing.
  int Start();
  // Requests termination and waits for the thread. Returns at once when it
  // was never started, could not be created or has finished. When the wait
  // fails, logs the thread and cancels it.
  void Terminate();

  void NotifyBlocking(const char* what);
  void NotifyEndBlocking();
  // An ERR line: `text` directly followed by the description.
  void LogError(const char* text);

  // The two halves of the thread run, on the thread itself.
  static void ExecuteBody(Thread* thread);
  void ExecuteFinalize();

  static pthread_t CurrentThreadKey();
  bool EqualsToKey(pthread_t key) const;

  // One of State; any thread may read it.
  int32_t GetState() const noexcept { return state.load(); }

  // Called on the new thread with the thread, before ThreadInitialize.
  static void (*OnBeforeThreadInitialize)(Thread* thread);

 protected:
  // Free for derived classes; shown by GetThreadDescription.
  int32_t op = 0;
  int32_t type = 0;
  uint32_t id = 0;

 private:
  friend class GenericTaskList;
  friend class IdleHook;
  friend class RunnigThreadIterator;
  friend Thread* CurrentThread();
  friend void UnlinkThread(Thread* thread);

  // Set by other threads, read at the idle points.
  std::atomic<bool> terminateRequested{false};
  bool initialized = false;
  // ThreadFinalize threw something that is no std::exception: the object is
  // in an unknown state, so task lists never delete or return it.
  bool finalizeFailed = false;
  // Read by task lists on other threads.
  std::atomic<int32_t> state{PASSIVE};
  // 0 until a successful pthread_create, and again after a join.
  pthread_t handle = 0;
  int32_t idleCount = 0;
  GenericTaskList* task_list = nullptr;
  Thread* nextTask = nullptr;
  Thread* nextRunning = nullptr;
  // The newest hook; each points to the one before.
  IdleHook* idle_hook = nullptr;
  const char* blockingText = nullptr;
  // Live RunnigThreadIterator snapshots holding the thread.
  int32_t iteratorCount = 0;
  Thread* original_this;
};

// The kov::Thread whose body runs on the calling POSIX thread, or null.
// Moves the one found to the front of the list, so repeated lookups are
// immediate.
Thread* CurrentThread();
// The idle point of the current kov::Thread; nothing on other threads.
void Idle();
// Sleeps `ms` milliseconds in slices of at most 500 ms, with an idle point
// before each, so a termination request ends it within 500 ms.
void Sleep(unsigned ms);
// Removes the thread from the running-thread list.
void UnlinkThread(Thread* thread);
// The calling POSIX thread; its low 32 bits are the log line's thread id.
pthread_t CurrentThreadId();
// pthread_setname_np of the calling thread (null: ""); the system's result.
int SetCurrentThreadName(const char* name);

// Registered on the current thread for its lifetime; the thread's idle points
// call OnIdle. Hooks form a stack: destroy them in reverse order of creation.
// Creating one on a thread that is no kov::Thread fails the assertion
// "thread".
class IdleHook {
 public:
  IdleHook();
  ~IdleHook();

  IdleHook(const IdleHook&) = delete;
  IdleHook& operator=(const IdleHook&) = delete;

  virtual void OnIdle() = 0;

 private:
  friend class Thread;

  IdleHook* next;
  Thread* thread;
};

// A thread pointer that starts and stops the thread it names; it never
// deletes it.
class GenericTask {
 public:
  explicit GenericTask(Thread* thread = nullptr) noexcept : thread_ptr(thread) {}

  int Start() noexcept;
  // Terminate of the thread, when there is one.
  void Destroy() noexcept;

  Thread* thread_ptr;
};

// Scoped lock of the running-thread list.
class RunningThreadListLock {
 public:
  RunningThreadListLock();
  ~RunningThreadListLock();

  RunningThreadListLock(const RunningThreadListLock&) = delete;
  RunningThreadListLock& operator=(const RunningThreadListLock&) = delete;

 private:
  bool locked;
};

// A snapshot of the running threads taken at construction:
//   for (RunnigThreadIterator it; it.current; it.Next()) ...
// The threads must outlive the iterator.
class RunnigThreadIterator {
 public:
  RunnigThreadIterator();
  ~RunnigThreadIterator();

  RunnigThreadIterator(const RunnigThreadIterator&) = delete;
  RunnigThreadIterator& operator=(const RunnigThreadIterator&) = delete;

  void Next();

  Thread* current;

 private:
  int32_t index;
  Array<Thread*> threads;
};

// A mutex-guarded set of started threads, newest first. Its destructor stops,
// waits for and deletes every thread it still holds.
class GenericTaskList {
 public:
  GenericTaskList();
  ~GenericTaskList();

  GenericTaskList(const GenericTaskList&) = delete;
  GenericTaskList& operator=(const GenericTaskList&) = delete;

  // Lists a PASSIVE thread that is in no list and starts it; the result of
  // Thread::Start.
  int Start(Thread* thread);
  // Takes finished threads out of the list and returns the first one whose
  // ThreadFinalize did not fail; null when there is none. Threads whose
  // finalize failed are dropped, never returned or deleted.
  Thread* PopFinished();
  // Takes every finished thread out and deletes it (those whose finalize
  // failed are dropped).
  void DeleteFinished();
  // Empties the list without stopping or deleting anything.
  void DetachAll();
  // Requests termination of every listed thread; does not wait.
  void StopAll();
  uint32_t Count() noexcept;
  bool IsEmpty() noexcept;

 private:
  // Unlinks the first finished thread without a failed finalize, dropping
  // failed ones on the way. Called under the mutex.
  Thread* takeFinished();

  Thread* head = nullptr;
  Mutex mutex;
};

}  // namespace kov
