/*
 * Exercises the reference-counted base object and the single-owner pointer by counting destructor
 * runs. The counters live outside the objects, so they can still be read once an object is gone. A
 * counted object dies with its last release; a held one dies through free(), or with the holder
 * that owns it at the end.
 */
#include "kov_arc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "failure_capture.h"

namespace {

using kov_test::failedAssertion;

struct Counted : kov::RcObject {
  explicit Counted(std::atomic<int>* deletions) : deletions(deletions) {}
  ~Counted() override { ++*deletions; }
  std::atomic<int>* deletions;
};

TEST(RcObjectTest, LastReleaseDeletes) {
  std::atomic<int> deletions{0};
  auto* object = new Counted(&deletions);
  // The creator already holds one reference and has to release it as well.
  EXPECT_EQ(object->refCount(), 1);
  object->addRef();
  object->release();
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(object->refCount(), 1);
  object->release();
  EXPECT_EQ(deletions, 1);
}

TEST(RcObjectTest, ConcurrentReleasesDeleteExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> deletions{0};
    auto* object = new Counted(&deletions);
    // Starts at 1 because construction gave the first reference: 1 + 7 makes one for each of the 8
    // threads.
    for (int i = 1; i < kThreads; ++i) object->addRef();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([object] { object->release(); });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(deletions, 1) << "round " << round;
  }
}

struct Owned {
  explicit Owned(int* deletions) : deletions(deletions) {}
  ~Owned() { ++*deletions; }
  int* deletions;
};

// Receives the holder by rvalue reference and takes the object out.
kov::UniquePtr<Owned> takeOver(kov::UniquePtr<Owned>&& holder) { return kov::UniquePtr<Owned>(std::move(holder)); }

TEST(UniquePtrTest, OwnsAndHandsOn) {
  int deletions = 0;
  {
    kov::UniquePtr<Owned> holder(new Owned(&deletions));
    EXPECT_EQ(holder->deletions, &deletions);
    kov::UniquePtr<Owned> taken = takeOver(std::move(holder));
    EXPECT_EQ(holder.get(), nullptr);
    EXPECT_EQ(deletions, 0);
    taken.free();
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(taken.get(), nullptr);
    // The temporary is left empty by the move, so the second deletion comes only when taken leaves
    // the scope.
    taken = kov::UniquePtr<Owned>(new Owned(&deletions));
  }
  EXPECT_EQ(deletions, 2);
}

TEST(UniquePtrTest, EmptyHolder) {
  kov::UniquePtr<Owned> empty;
  // Freeing an empty holder is allowed; reaching through it is not.
  empty.free();
  EXPECT_FALSE(empty);
  EXPECT_EQ(failedAssertion([&] { empty->deletions = nullptr; }), "_ptr");
}

}  // namespace
