/*
 * Runs real threads through kov::Thread and kov::GenericTaskList and checks their states, finalize
 * calls, log lines and ownership. TestThread takes its body as a function object and notes its
 * finalize and destruction, so one class serves both groups of tests. A started thread goes from
 * PASSIVE to FINISHED, and the tests poll for the state they need instead of sleeping for a fixed
 * time. Endless bodies are ended by Terminate or by the list, while short ones are first awaited
 * until FINISHED. Counters kept outside the threads show which of them a list deleted.
 */
#include "kov_tasks.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_capture.h"
#include "kov_assert.h"
#include "kov_except.h"
#include "kov_strings.h"

namespace {

using kov_test::LogCapture;

// Polls without a time limit, giving up the processor between tries. The predicate must become
// true through another thread and has to read data that may be shared, such as an atomic.
template <typename Predicate>
void WaitUntil(Predicate done) {
  while (!done()) sched_yield();
}

void WaitForState(const kov::Thread& thread, int state) {
  // Waits for exactly this state, not for it or a later one. RUNNING is therefore awaited only for
  // endless bodies; a body that returns at once could pass through it unseen and leave the wait
  // hanging.
  WaitUntil([&] { return thread.GetState() == state; });
}

// Lets a body that ends by itself run to its end, then joins it. (A
// Terminate right after Start may stop the thread before its body runs.)
void Join(kov::Thread& thread) {
  WaitForState(thread, kov::Thread::FINISHED);
  thread.Terminate();
}

// Runs `body`; records its finalize and its destruction.
class TestThread : public kov::Thread {
 public:
  // The counter is optional and must outlive the thread, whose destructor writes to it.
  explicit TestThread(std::function<void(TestThread&)> body, int* destroyed = nullptr)
      : body(std::move(body)), destroyed(destroyed) {}
  ~TestThread() override {
    if (destroyed != nullptr) ++*destroyed;
  }

  void Execute() override { body(*this); }
  void ThreadFinalize() override {
    // Set before the hook runs, so the flag records the call even when the hook throws.
    finalized = true;
    if (finalizeThrows) finalizeThrows();
  }

  // Fills in the base's fields that GetThreadDescription prints. The tests call it before Start,
  // so the new thread sees the values from its beginning.
  void SetIds(uint32_t newId, int32_t newType, int32_t newOp) {
    id = newId;
    type = newType;
    op = newOp;
  }

  std::function<void(TestThread&)> body;
  std::function<void()> finalizeThrows;
  int* destroyed;
  std::atomic<bool> finalized{false};
};

// Has no way out of its own; it ends only when the thread is stopped inside the sleep.
void SleepForever(TestThread&) {
  for (;;) kov::Sleep(100);
}

void ReturnAtOnce(TestThread&) {}

std::string Description(kov::Thread& thread) {
  kov::StringBuffer out;
  thread.GetThreadDescription(out);
  return out.c_str();
}

TEST(ThreadTest, TerminateEndsASleepingBodyAndFinalizeStillRuns) {
  LogCapture capture;
  TestThread thread(SleepForever);
  ASSERT_EQ(thread.Start(), 0);
  WaitForState(thread, kov::Thread::RUNNING);
  thread.Terminate();
  // Read without waiting: Terminate must not return before the thread has ended.
  EXPECT_EQ(thread.GetState(), kov::Thread::FINISHED);
  EXPECT_TRUE(thread.finalized);
  // Stopping a thread is not an error and must not be reported as an unknown exception by the
  // thread run.
  EXPECT_TRUE(LogCapture::lines().empty());
}

// Two idle hooks that record the order of their calls.
class RecordingHook : public kov::IdleHook {
 public:
  // Constructing the hook is enough to register it for the thread that builds it; the test makes
  // no other call to do so.
  RecordingHook(std::vector<char>& calls, char name) : calls(calls), name(name) {}
  void OnIdle() override { calls.push_back(name); }

 private:
  std::vector<char>& calls;
  char name;
};

TEST(ThreadTest, IdlePointsCallHooksNewestFirstUntilTerminated) {
  LogCapture capture;
  std::vector<char> calls;
  std::atomic<bool> idled{false};
  TestThread thread([&](TestThread&) {
    RecordingHook older(calls, 'a');
    RecordingHook newer(calls, 'b');
    // Runs both hooks once, the later one first. The flag set after it guarantees two entries
    // before Terminate can cut the body short.
    kov::Idle();
    idled = true;
    // Idle is also where the stop request takes effect, since this loop has no other exit.
    for (;;) kov::Idle();
  });
  ASSERT_EQ(thread.Start(), 0);
  WaitUntil([&] { return idled.load(); });
  thread.Terminate();
  // The loop may have added many more entries, so only the first two are compared. The vector has
  // no lock and is read only after Terminate has ended the thread.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], 'b');
  EXPECT_EQ(calls[1], 'a');
  EXPECT_EQ(thread.GetState(), kov::Thread::FINISHED);
  EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(ThreadTest, FreshThreadDescriptionAndNeverStartedTerminate) {
  TestThread thread(ReturnAtOnce);
  EXPECT_EQ(Description(thread), " id: 0 type: 0 op: 0");
  // 4000000000 doesn't fit a signed 32-bit number, so it shows that the id is printed unsigned,
  // while the type keeps its sign.
  thread.SetIds(4000000000u, -2, 9);
  EXPECT_EQ(Description(thread), " id: 4000000000 type: -2 op: 9");
  // There is nothing to stop or wait for, so the call returns and the state stays PASSIVE.
  thread.Terminate();
  EXPECT_EQ(thread.GetState(), kov::Thread::PASSIVE);
}

TEST(ThreadTest, StartRunsOnceAndLaterOnlyReportsTheState) {
  std::atomic<int> runs{0};
  TestThread thread([&](TestThread&) { ++runs; });
  ASSERT_EQ(thread.Start(), 0);
  Join(thread);
  // A second Start returns the current state instead of 0 and doesn't run the body again.
  EXPECT_EQ(thread.Start(), kov::Thread::FINISHED);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(thread.finalized);
}

TEST(ThreadTest, BodyExceptionsAreLoggedAndTheThreadFinishes) {
  {
    LogCapture capture;
    TestThread thread([](TestThread&) { throw kov::Exception("boom"); });
    ASSERT_EQ(thread.Start(), 0);
    Join(thread);
    EXPECT_EQ(thread.GetState(), kov::Thread::FINISHED);
    EXPECT_TRUE(thread.finalized);
    const auto& lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, kov::ERR);
    // Searching backwards from position 0 tests for a prefix. The stack trace after "at" varies,
    // so only the beginning is fixed.
    EXPECT_EQ(lines[0].second.rfind("boom\n\tat ", 0), 0u) << lines[0].second;
  }
  {
    LogCapture capture;
    // An int is no exception class and has no text of its own, so the log line must identify the
    // thread by its description.
    TestThread thread([](TestThread&) { throw 42; });
    thread.SetIds(3, 2, 1);
    ASSERT_EQ(thread.Start(), 0);
    Join(thread);
    EXPECT_EQ(thread.GetState(), kov::Thread::FINISHED);
    const auto& lines = LogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "thread terminated by unknown exception id: 3 type: 2 op: 1");
  }
}

TEST(ThreadTest, AssertionInAThreadPrintsItsDescription) {
  LogCapture capture;
  TestThread thread([](TestThread&) { KOV_ASSERT(1 + 1 == 3); });
  thread.SetIds(7, 3, 5);
  ASSERT_EQ(thread.Start(), 0);
  Join(thread);
  const auto& lines = LogCapture::lines();
  // The message and the thread's description are two separate log entries. More may follow, so the
  // count is only a lower bound.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].second.rfind("ASSERT: 1 + 1 == 3", 0), 0u);
  EXPECT_EQ(lines[1].second.rfind(" id: 7 type: 3 op: 5\r\n", 0), 0u) << lines[1].second;
}

TEST(ThreadTest, ExitingTheThreadUnwindsWithoutAbortOrLog) {
  // pthread_exit unwinds by the runtime's forced unwind: the catch-all of
  // the thread run must let it pass.
  LogCapture capture;
  TestThread thread([](TestThread&) { pthread_exit(nullptr); });
  ASSERT_EQ(thread.Start(), 0);
  Join(thread);
  EXPECT_EQ(thread.GetState(), kov::Thread::FINISHED);
  EXPECT_TRUE(LogCapture::lines().empty());
  // The forced unwind must also take the thread off the list of running ones; otherwise the list
  // would keep a pointer to an object destroyed at the end of this test.
  for (kov::RunnigThreadIterator it; it.current != nullptr; it.Next()) EXPECT_NE(it.current, &thread);
}

// Makes every new thread ask for a stack no system can give.
class ImpossibleStacks {
 public:
  // Changes the default attributes of the whole process, so the old ones are saved here and put
  // back by the destructor. Otherwise later tests could not start threads.
  ImpossibleStacks() {
    pthread_getattr_default_np(&saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 2 to the power of 46 bytes is 64 TiB.
    pthread_attr_setstacksize(&huge, size_t{1} << 46);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ImpossibleStacks() {
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
  }

 private:
  pthread_attr_t saved;
};

TEST(ThreadTest, ThreadThatCouldNotBeCreatedIsNeverWaitedFor) {
  int destroyed = 0;
  {
    ImpossibleStacks noThreads;
    TestThread thread(ReturnAtOnce);
    EXPECT_NE(thread.Start(), 0);
    // The state moves on to STARTED even though no thread exists, so the state alone can't tell
    // Terminate whether there is something to join.
    EXPECT_EQ(thread.GetState(), kov::Thread::STARTED);
    // Waiting here would never end, because nobody will set the state to FINISHED.
    thread.Terminate();

    kov::GenericTaskList list;
    // The list keeps the thread even when its start fails, and so still owns it. Its destructor
    // deletes it without waiting, which brings the counter to 1.
    EXPECT_NE(list.Start(new TestThread(ReturnAtOnce, &destroyed)), 0);
    EXPECT_EQ(list.Count(), 1u);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ThreadTest, CurrentThreadFindsTheRunningThread) {
  // The test's own thread was not started through kov::Thread, so it has no object to find.
  EXPECT_EQ(kov::CurrentThread(), nullptr);
  // Static, because the hook below captures nothing and could not reach a local variable.
  static kov::Thread* announced;
  announced = nullptr;
  kov::Thread::OnBeforeThreadInitialize = [](kov::Thread* thread) {
    // The hook runs on the new thread itself, and the lookup must already work before the body
    // starts.
    if (kov::CurrentThread() == thread) announced = thread;
  };
  std::atomic<int> found{0};
  auto body = [&](TestThread& self) {
    // Repeats the lookup with Idle in between while the other thread may be running, so a mix-up
    // between the two would show. A wrong answer returns early and leaves the counter below 2.
    for (int i = 0; i < 100; ++i) {
      if (kov::CurrentThread() != &self) return;
      kov::Idle();
    }
    ++found;
  };
  TestThread first(body), second(body);
  ASSERT_EQ(first.Start(), 0);
  ASSERT_EQ(second.Start(), 0);
  Join(first);
  Join(second);
  // The hook is shared by all threads and would otherwise stay set for the following tests.
  kov::Thread::OnBeforeThreadInitialize = nullptr;
  EXPECT_EQ(found.load(), 2);
  EXPECT_TRUE(announced == &first || announced == &second);
  EXPECT_EQ(kov::CurrentThread(), nullptr);
}

TEST(ThreadTest, RunningThreadSnapshotListsExactlyTheRunningOnes) {
  TestThread a(SleepForever), b(SleepForever), c(SleepForever);
  for (TestThread* t : {&a, &b, &c}) ASSERT_EQ(t->Start(), 0);
  for (TestThread* t : {&a, &b, &c}) WaitForState(*t, kov::Thread::RUNNING);
  std::vector<kov::Thread*> seen;
  for (kov::RunnigThreadIterator it; it.current != nullptr; it.Next()) seen.push_back(it.current);
  // Counts each thread in the snapshot instead of comparing its size, so other running threads
  // don't disturb the result, while a missing or doubled entry does.
  for (TestThread* t : {&a, &b, &c}) EXPECT_EQ(std::count(seen.begin(), seen.end(), t), 1);

  b.Terminate();
  seen.clear();
  // Takes a new iterator, since the earlier snapshot can't show that b has gone.
  for (kov::RunnigThreadIterator it; it.current != nullptr; it.Next()) seen.push_back(it.current);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), &b), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), &a), 1);
  a.Terminate();
  c.Terminate();
}

TEST(ThreadTest, SetCurrentThreadName) {
  // Uses a thread of its own, so the renaming doesn't touch the one that runs the tests.
  std::thread worker([] {
    char name[32] = {};
    EXPECT_EQ(kov::SetCurrentThreadName("kov-worker"), 0);
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "kov-worker");
    // Null is accepted and clears the name.
    EXPECT_EQ(kov::SetCurrentThreadName(nullptr), 0);
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "");
    // Linux allows 15 characters and a NUL. A longer name is refused with ERANGE, not cut to fit.
    EXPECT_EQ(kov::SetCurrentThreadName("a-name-longer-than-fifteen"), ERANGE);
  });
  worker.join();
}

TEST(TaskListTest, PopFinishedSkipsRunningThreadsAndKeepsOrder) {
  kov::GenericTaskList list;
  auto* t3 = new TestThread(ReturnAtOnce);
  auto* t2 = new TestThread(SleepForever);
  auto* t1 = new TestThread(ReturnAtOnce);
  // The newest thread is the head: T1, T2, T3.
  for (TestThread* t : {t3, t2, t1}) ASSERT_EQ(list.Start(t), 0);
  WaitForState(*t1, kov::Thread::FINISHED);
  WaitForState(*t2, kov::Thread::RUNNING);
  WaitForState(*t3, kov::Thread::FINISHED);

  // The search starts at the head, so the newest finished thread comes out first. It leaves the
  // list and belongs to the caller, who deletes it.
  kov::Thread* popped = list.PopFinished();
  EXPECT_EQ(popped, t1);
  EXPECT_EQ(list.Count(), 2u);
  delete popped;
  // T2 is still running and is passed over without losing its place.
  popped = list.PopFinished();
  EXPECT_EQ(popped, t3);
  EXPECT_EQ(list.Count(), 1u);
  delete popped;
  // Null means that none has finished, not that the list is empty; T2 is still in it.
  EXPECT_EQ(list.PopFinished(), nullptr);
  EXPECT_FALSE(list.IsEmpty());

  list.StopAll();
  // Waits for the state itself, so the test doesn't depend on StopAll having done so. A stopped
  // thread stays in the list until it is popped.
  WaitForState(*t2, kov::Thread::FINISHED);
  EXPECT_TRUE(t2->finalized);
  EXPECT_EQ(list.PopFinished(), t2);
  EXPECT_TRUE(list.IsEmpty());
  delete t2;
}

TEST(TaskListTest, ThreadWhoseFinalizeFailedIsDroppedNeverReturnedOrDeleted) {
  LogCapture capture;
  int destroyed = 0;
  auto* failed = new TestThread(ReturnAtOnce, &destroyed);
  // Throws something not derived from std::exception, the case in which the list gives the thread
  // up. StandardFinalizeErrorIsLoggedAndTheThreadDeleted covers the other case.
  failed->finalizeThrows = [] { throw 42; };
  auto* fine = new TestThread(ReturnAtOnce, &destroyed);
  kov::GenericTaskList list;
  ASSERT_EQ(list.Start(fine), 0);
  ASSERT_EQ(list.Start(failed), 0);
  WaitForState(*failed, kov::Thread::FINISHED);
  WaitForState(*fine, kov::Thread::FINISHED);

  list.DeleteFinished();
  EXPECT_TRUE(list.IsEmpty());
  // Both threads left the list but only `fine` was deleted. `failed` now belongs to nobody, so the
  // test keeps its pointer and deletes it at the end.
  EXPECT_EQ(destroyed, 1);
  const auto& lines = LogCapture::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "unknown exception in thread finalize id: 0 type: 0 op: 0");

  // The same through PopFinished and through the list's destructor.
  auto* popped = new TestThread(ReturnAtOnce, &destroyed);
  auto* kept = new TestThread(ReturnAtOnce, &destroyed);
  popped->finalizeThrows = kept->finalizeThrows = [] { throw 42; };
  {
    kov::GenericTaskList other;
    ASSERT_EQ(other.Start(popped), 0);
    WaitForState(*popped, kov::Thread::FINISHED);
    // Null although the thread has finished: it is dropped from the list, not handed out.
    EXPECT_EQ(other.PopFinished(), nullptr);
    EXPECT_TRUE(other.IsEmpty());
    ASSERT_EQ(other.Start(kept), 0);
    WaitForState(*kept, kov::Thread::FINISHED);
  }
  // Unchanged since DeleteFinished: neither PopFinished nor the destructor deleted its failed
  // thread.
  EXPECT_EQ(destroyed, 1);
  delete popped;
  delete kept;
  delete failed;
  // One deletion by the list and three by the test make four, so no thread was deleted twice or
  // forgotten.
  EXPECT_EQ(destroyed, 4);
}

TEST(TaskListTest, StandardFinalizeErrorIsLoggedAndTheThreadDeleted) {
  LogCapture capture;
  int destroyed = 0;
  auto* thread = new TestThread(ReturnAtOnce, &destroyed);
  thread->finalizeThrows = [] { throw std::runtime_error("finalize broke"); };
  {
    kov::GenericTaskList list;
    ASSERT_EQ(list.Start(thread), 0);
    WaitForState(*thread, kov::Thread::FINISHED);
  }
  // An error derived from std::exception is only logged, by its text alone, and the thread is then
  // deleted as usual.
  EXPECT_EQ(destroyed, 1);
  const auto& lines = LogCapture::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, kov::ERR);
  EXPECT_EQ(lines[0].second, "finalize broke");
}

TEST(TaskListTest, DestructorStopsWaitsForAndDeletesEveryThread) {
  LogCapture capture;
  int destroyed = 0;
  std::vector<TestThread*> threads;
  {
    kov::GenericTaskList list;
    for (int i = 0; i < 3; ++i) {
      threads.push_back(new TestThread(SleepForever, &destroyed));
      ASSERT_EQ(list.Start(threads.back()), 0);
    }
    // Makes sure the bodies are really running, so the destructor has to stop live threads and not
    // ones still starting.
    for (TestThread* t : threads) WaitForState(*t, kov::Thread::RUNNING);
    EXPECT_EQ(list.Count(), 3u);
  }
  // Leaving the block at all shows that the endless bodies were stopped.
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(LogCapture::lines().empty());
}

TEST(TaskListTest, DetachAllLeavesThreadsRunning) {
  kov::GenericTaskList list;
  // These threads live on the stack and are destroyed before the list. A list that still held them
  // would then work on dead objects, so they must be detached first.
  TestThread a(SleepForever), b(SleepForever);
  ASSERT_EQ(list.Start(&a), 0);
  ASSERT_EQ(list.Start(&b), 0);
  list.DetachAll();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Count(), 0u);
  // Checked after the detach: letting go of the threads must not stop them. From here on the test
  // has to end them itself.
  WaitForState(a, kov::Thread::RUNNING);
  WaitForState(b, kov::Thread::RUNNING);
  a.Terminate();
  b.Terminate();
}

TEST(TaskListTest, StartAssertions) {
  kov::GenericTaskList list;
  EXPECT_EQ(kov_test::failedAssertion([&] { list.Start(nullptr); }), "thread");
  TestThread started(ReturnAtOnce);
  ASSERT_EQ(started.Start(), 0);
  // The list takes only threads that have not been started. The refused one must not stay in the
  // list, as it is on the stack and must not be deleted by it.
  EXPECT_EQ(kov_test::failedAssertion([&] { list.Start(&started); }), "thread->state==Thread::PASSIVE");
  Join(started);
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
