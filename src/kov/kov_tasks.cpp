/*
 * Carries out the idle points, idle hooks and blocking notices of a worker thread, and keeps the
 * list that owns started threads. Stopping is cooperative: the list sets a thread's termination
 * flag, and that thread's own next idle point turns it into a ThreadDeath exception. Threads are
 * chained through their own nextTask field, so one can be in a single list at a time, and the
 * chain is walked and changed under the list's mutex. Finished threads stay linked until they are
 * collected.
 */
#include "kov_tasks.h"

#include "kov_log.h"
#include "kov_strings.h"

namespace kov {

void (*Thread::OnBeforeThreadInitialize)(Thread* thread) = nullptr;

Thread::Thread() : original_this(this) {}

void Thread::GetThreadDescription(StringBuffer& out) {
  out.Append(" id: ") << id;
  out.Append(" type: ") << type;
  out.Append(" op: ") << op;
}

void Thread::ThreadInitialize() {}

void Thread::ThreadFinalize() {}

void Thread::Idle() {
  KOV_ASSERT(original_this==this);
  ++idleCount;
  if (terminateRequested.load()) throw ThreadDeath();
  // The next pointer is read after OnIdle returns, so a hook must not destroy itself inside the
  // call.
  for (IdleHook* hook = idle_hook; hook != nullptr; hook = hook->next) hook->OnIdle();
}

// Keeps the pointer, not a copy, so the text must stay valid until NotifyEndBlocking. Pairs do not
// nest: an inner end already sets RUNNING again.
void Thread::NotifyBlocking(const char* what) {
  state.store(BLOCKING);
  blockingText = what;
}

void Thread::NotifyEndBlocking() {
  state.store(RUNNING);
  blockingText = nullptr;
}

void Thread::LogError(const char* text) {
  StringBuffer line;
  line.Append(text);
  GetThreadDescription(line);
  WriteLog(ERR, line.c_str());
}

void Idle() {
  if (Thread* thread = CurrentThread()) thread->Idle();
}

IdleHook::IdleHook() : next(nullptr), thread(CurrentThread()) {
  KOV_ASSERT(thread);
  next = thread->idle_hook;
  thread->idle_hook = this;
}

IdleHook::~IdleHook() {
  // Only the newest hook can be unlinked by resetting the head; removing an older one would drop
  // the newer ones from the chain.
  KOV_ASSERT(thread->idle_hook == this);
  thread->idle_hook = next;
}

int GenericTask::Start() noexcept {
  KOV_ASSERT(thread_ptr);
  return thread_ptr->Start();
}

void GenericTask::Destroy() noexcept {
  if (thread_ptr != nullptr) thread_ptr->Terminate();
}

GenericTaskList::GenericTaskList() : mutex("GenericTaskList") {}

GenericTaskList::~GenericTaskList() {
  MutexLock lock(mutex, "GenericTaskList::~GenericTaskList");
  // Every thread is asked first, so they wind down side by side while the
  // loop waits for them one by one.
  for (Thread* thread = head; thread != nullptr; thread = thread->nextTask) thread->terminateRequested.store(true);
  while (head != nullptr) {
    Thread* thread = head;
    head = thread->nextTask;
    thread->task_list = nullptr;
    thread->nextTask = nullptr;
    thread->Terminate();
    if (!thread->finalizeFailed) delete thread;
  }
}

int GenericTaskList::Start(Thread* thread) {
  KOV_ASSERT(thread);
  KOV_ASSERT(thread->state==Thread::PASSIVE);
  KOV_ASSERT(thread->task_list==0);
  {
    MutexLock lock(mutex, "GenericTaskList::Start");
    thread->nextTask = head;
    head = thread;
    thread->task_list = this;
  }
  // Already listed at this point, so a StopAll that comes first still marks the thread.
  return thread->Start();
}

Thread* GenericTaskList::takeFinished() {
  Thread* previous = nullptr;
  Thread* thread = head;
  while (thread != nullptr) {
    Thread* next = thread->nextTask;
    if (thread->state.load() == Thread::FINISHED) {
      (previous != nullptr ? previous->nextTask : head) = next;
      thread->task_list = nullptr;
      thread->nextTask = nullptr;
      if (!thread->finalizeFailed) return thread;
    } else {
      previous = thread;
    }
    thread = next;
  }
  return nullptr;
}

Thread* GenericTaskList::PopFinished() {
  MutexLock lock(mutex, "GenericTaskList::PopFinished");
  return takeFinished();
}

void GenericTaskList::DeleteFinished() {
  for (;;) {
    Thread* finished;
    {
      MutexLock lock(mutex, "GenericTaskList::DeleteFinished");
      finished = takeFinished();
    }
    if (finished == nullptr) return;
    // Deleted outside the mutex, so a slow destructor does not hold up other users of the list.
    delete finished;
  }
}

void GenericTaskList::DetachAll() {
  MutexLock lock(mutex, "GenericTaskList::DetachAll");
  while (head != nullptr) {
    Thread* thread = head;
    head = thread->nextTask;
    thread->task_list = nullptr;
    thread->nextTask = nullptr;
  }
}

void GenericTaskList::StopAll() {
  MutexLock lock(mutex, "GenericTaskList::StopAll");
  for (Thread* thread = head; thread != nullptr; thread = thread->nextTask) thread->terminateRequested.store(true);
}

// Finished threads count too until they are collected.
uint32_t GenericTaskList::Count() noexcept {
  MutexLock lock(mutex, "GenericTaskList::Count");
  uint32_t count = 0;
  for (Thread* thread = head; thread != nullptr; thread = thread->nextTask) ++count;
  return count;
}

bool GenericTaskList::IsEmpty() noexcept {
  MutexLock lock(mutex, "GenericTaskList::IsEmpty");
  return head == nullptr;
}

}  // namespace kov
