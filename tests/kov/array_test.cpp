/*
 * Tests the untyped array, which works on raw bytes and is told the item size in each storage
 * call, and the typed Array, which also constructs and destroys its items. The first group pins
 * down capacity growth, which bytes survive a resize, and the exact text of failed assertions. The
 * second group counts live objects through Tracked, whose static counters the fixture resets
 * before each test and checks after it. The last tests pass an array one of its own items while
 * the storage moves.
 */
#include "kov_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "failure_capture.h"
#include "kov_strings.h"

namespace {

using kov::Array;
using kov::GenericArray;
using kov_test::failedAssertion;

constexpr size_t kInt = sizeof(int);

// Fetched anew at each use, because growth may move the storage.
int* ints(GenericArray& a) { return static_cast<int*>(a.data()); }

void pushInts(GenericArray& a, std::initializer_list<int> values) {
  // internalPushBack returns the address of a raw slot, which the caller has to fill.
  for (int v : values) *static_cast<int*>(a.internalPushBack(kInt)) = v;
}

// With items of one byte, count() is the text length; the bytes have no terminator.
std::string chars(const GenericArray& a) {
  return std::string(static_cast<const char*>(a.data()), a.count());
}

GenericArray letters(const char* text) { return GenericArray(text, strlen(text), 1); }

// A full array of capacity c grows to c + c / 2 + 8 with whole-number division: 0 gives 8, then 8
// + 4 + 8 = 20, 20 + 10 + 8 = 38, 38 + 19 + 8 = 65, 65 + 32 + 8 = 105.
TEST(GenericArrayTest, PushGrowsByHalfPlusEight) {
  GenericArray a;
  std::vector<size_t> capacities;
  for (int i = 0; i < 200; ++i) {
    const size_t before = a.allocCount();
    pushInts(a, {i});
    if (a.allocCount() != before) capacities.push_back(a.allocCount());
  }
  EXPECT_EQ(capacities, (std::vector<size_t>{8, 20, 38, 65, 105, 165, 255}));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ints(a)[i], i);
}

// Storage is replaced only when a push finds it full: the ninth push meets 8 of 8 items, the
// twenty-first 20 of 20.
TEST(GenericArrayTest, ReallocatesAtFirstNinthAndTwentyFirstPush) {
  GenericArray a;
  std::vector<std::pair<int, size_t>> growth;
  for (int i = 1; i <= 21; ++i) {
    const size_t before = a.allocCount();
    pushInts(a, {i});
    if (a.allocCount() != before) growth.emplace_back(i, a.allocCount());
  }
  EXPECT_EQ(growth, (std::vector<std::pair<int, size_t>>{{1, 8}, {9, 20}, {21, 38}}));
}

TEST(GenericArrayTest, SetCountKeepsCapacityAndBytes) {
  GenericArray a;
  // Ten pushes leave a capacity of 20, so none of the counts set below needs new storage.
  pushInts(a, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const size_t capacity = a.allocCount();

  a.internalSetCountNz(3, kInt);
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(a.allocCount(), capacity);

  // Shrinking did not clear items 3 to 9, and the Nz call hands them back as they were.
  a.internalSetCountNz(10, kInt);
  for (int i = 3; i < 10; ++i) EXPECT_EQ(ints(a)[i], i) << i;

  a.internalSetCountNz(3, kInt);
  // The Z call clears only what lies past the current count, so item 2 keeps its value.
  a.internalSetCountZ(10, kInt);
  EXPECT_EQ(ints(a)[2], 2);
  for (int i = 3; i < 10; ++i) EXPECT_EQ(ints(a)[i], 0) << i;
}

// The new capacity is the larger of the requested count and the growth rule's result.
TEST(GenericArrayTest, SetCountGrowsByTheRule) {
  GenericArray a;
  a.internalSetCountZ(30, kInt);
  EXPECT_EQ(a.allocCount(), 30u);  // the need beats 0 + 0 + 8
  a.internalSetCountNz(31, kInt);
  EXPECT_EQ(a.allocCount(), 53u);  // 30 + 15 + 8
}

TEST(GenericArrayTest, RecreateKeepsBytesOnlyWhenCapacitySuffices) {
  GenericArray a;
  a.internalAllocate(10, kInt);
  pushInts(a, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

  // Four items fit into the capacity of 10, so the storage stays and the old values show through,
  // uncleared.
  a.internalRecreate(4, kInt);
  EXPECT_EQ(a.count(), 4u);
  EXPECT_EQ(a.allocCount(), 10u);
  EXPECT_EQ(std::vector<int>(ints(a), ints(a) + 4), (std::vector<int>{1, 2, 3, 4}));

  // 20 exceeds the capacity of 10, so zeroed storage of exactly that size replaces the old; the
  // growth rule would have given 10 + 5 + 8 = 23.
  a.internalRecreate(20, kInt);
  EXPECT_EQ(a.count(), 20u);
  EXPECT_EQ(a.allocCount(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ints(a)[i], 0) << i;
}

TEST(GenericArrayTest, AssignReplacesContent) {
  GenericArray a = letters("abcdef");
  a.internalAssign("xy", 2, 1);
  EXPECT_EQ(chars(a), "xy");
  // Ten items do not fit the original capacity of 6, so this assignment needs larger storage.
  a.internalAssign("0123456789", 10, 1);
  EXPECT_EQ(chars(a), "0123456789");

  // Nothing to copy: neither storage nor a source is needed.
  GenericArray empty;
  empty.internalAssign(nullptr, 0, 1);
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(GenericArrayTest, DeleteCutsAtTheEnd) {
  struct Case {
    size_t index, n;
    const char* left;
  };
  // A range that runs past the end is cut: index 2 with n 10 removes only "cde". An index at or
  // past the count removes nothing, and the capacity stays at 5 throughout.
  for (const Case& c : {Case{2, 10, "ab"}, Case{2, 3, "ab"}, Case{1, 2, "ade"}, Case{0, 1, "bcde"},
                        Case{4, 1, "abcd"}, Case{2, 0, "abcde"}, Case{5, 1, "abcde"}, Case{9, 3, "abcde"}}) {
    GenericArray a = letters("abcde");
    a.internalDelete(c.index, c.n, 1);
    EXPECT_EQ(chars(a), c.left) << "index " << c.index << " n " << c.n;
    EXPECT_EQ(a.allocCount(), 5u);
  }
}

TEST(GenericArrayTest, DeleteOfNothingNeedsNoStorage) {
  GenericArray a;
  a.internalDelete(0, 0, 1);
  a.internalDelete(0, 5, 1);
  a.internalDelete(3, 1, 1);
  EXPECT_EQ(a.count(), 0u);
}

TEST(GenericArrayTest, MoveItemShiftsTheItemsBetween) {
  struct Case {
    size_t to, from;
    const char* result;
  };
  // The target is the index the item has afterwards: moving 0 to 3 shifts b, c and d down one
  // place and puts a at index 3. Moving 3 to 0 shifts a, b and c up instead.
  for (const Case& c : {Case{0, 3, "dabce"}, Case{3, 0, "bcdae"}, Case{4, 0, "bcdea"}, Case{0, 4, "eabcd"},
                        Case{2, 2, "abcde"}}) {
    GenericArray a = letters("abcde");
    // Must hold one item, here a single byte.
    char buffer;
    a.internalMoveItem(c.to, c.from, &buffer, 1);
    EXPECT_EQ(chars(a), c.result) << c.from << " -> " << c.to;
  }
}

TEST(GenericArrayTest, SwapItem) {
  GenericArray a = letters("abcde");
  char buffer;
  a.internalSwapItem(0, 4, &buffer, 1);
  EXPECT_EQ(chars(a), "ebcda");
  // Equal indexes return before any check.
  EXPECT_EQ(failedAssertion([&] { a.internalSwapItem(2, 2, nullptr, 0); }), "<no failure>");
}

TEST(GenericArrayTest, InsertOpensASlot) {
  // The text goes from "ace" to "abce", "abcde", "abcdef" and "_abcdef". An index equal to the
  // count appends; one more is refused.
  GenericArray a = letters("ace");
  *static_cast<char*>(a.internalInsert(1, 1)) = 'b';
  *static_cast<char*>(a.internalInsert(3, 1)) = 'd';
  *static_cast<char*>(a.internalInsert(a.count(), 1)) = 'f';
  *static_cast<char*>(a.internalInsert(0, 1)) = '_';
  EXPECT_EQ(chars(a), "_abcdef");
  EXPECT_EQ(failedAssertion([&] { a.internalInsert(a.count() + 1, 1); }), "index <= count()");
}

TEST(GenericArrayTest, AppendArray) {
  GenericArray a = letters("ab");
  a.internalAppendArray("cdefghijk", 9, 1);
  EXPECT_EQ(chars(a), "abcdefghijk");
  // A count of zero returns before the item size is looked at; with one item the same size of 0
  // fails.
  EXPECT_EQ(failedAssertion([&] { a.internalAppendArray(nullptr, 0, 0); }), "<no failure>");
  EXPECT_EQ(failedAssertion([&] { a.internalAppendArray("x", 1, 0); }), "item_size>0");
  EXPECT_EQ(chars(a), "abcdefghijk");
}

TEST(GenericArrayTest, MoveConstructionAndSwapHandOverStorage) {
  GenericArray a = letters("abc");
  const void* storage = a.data();
  // The storage itself changes hands, so the address stays the same and the source ends up with no
  // items and no capacity.
  GenericArray b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(a.allocCount(), 0u);
  EXPECT_EQ(b.data(), storage);

  GenericArray c = letters("xy");
  b.internalSwap(c);
  EXPECT_EQ(chars(b), "xy");
  EXPECT_EQ(chars(c), "abc");

  c.clear();
  EXPECT_EQ(c.data(), nullptr);
  EXPECT_EQ(c.count(), 0u);
  EXPECT_EQ(c.allocCount(), 0u);
}

TEST(GenericArrayTest, AssertionTexts) {
  GenericArray a = letters("abc");
  char buffer[4];
  // Each case breaks a precondition, and the expected text has to match the asserted expression to
  // the space: internalAssign reports "item_size > 0", the others "item_size>0". Since a holds
  // three items, 3 is the first invalid index.
  const std::vector<std::pair<std::function<void()>, const char*>> cases = {
      {[] { GenericArray bad(3, 0); }, "item_size>0"},
      {[] { GenericArray bad("abc", 3, 0); }, "item_size>0"},
      {[&] { a.internalAllocate(100, 0); }, "item_size>0"},
      {[&] { a.internalSetCountNz(100, 0); }, "item_size>0"},
      {[&] { a.internalSetCountZ(1, 0); }, "item_size>0"},
      {[&] { a.internalRecreate(1, 0); }, "item_size>0"},
      {[&] { a.internalAssign("x", 1, 0); }, "item_size > 0"},
      {[&] { a.internalAssign(nullptr, 2, 1); }, "source != nullptr"},
      {[&] { a.internalPushBack(0); }, "item_size>0"},
      {[&] { a.internalInsert(0, 0); }, "item_size>0"},
      {[&] { a.internalMoveItem(0, 1, buffer, 0); }, "item_size>0"},
      {[&] { a.internalMoveItem(3, 0, buffer, 1); }, "new_index<count()"},
      {[&] { a.internalMoveItem(0, 3, buffer, 1); }, "old_index<count()"},
      {[&] { a.internalSwapItem(0, 1, buffer, 0); }, "item_size>0"},
      {[&] { a.internalSwapItem(3, 1, buffer, 1); }, "indexA<count()"},
      {[&] { a.internalSwapItem(0, 3, buffer, 1); }, "indexB<count()"},
      {[&] { a.internalSwapItem(0, 1, nullptr, 1); }, "temp_buffer != nullptr"},
  };
  for (const auto& [body, expression] : cases) EXPECT_EQ(failedAssertion(body), expression);
}

TEST(GenericArrayTest, OverflowingSizesThrowInsteadOfWrapping) {
  // Half the range plus one: times 2 or times 4 it wraps to 0, so an unchecked multiplication
  // would ask for almost no memory and appear to succeed.
  const size_t huge = SIZE_MAX / 2 + 1;
  EXPECT_THROW(GenericArray(huge, 2), std::bad_alloc);
  EXPECT_THROW(GenericArray("ab", huge, 2), std::bad_alloc);

  // A failed growth leaves the array as it was.
  GenericArray a = letters("abc");
  EXPECT_THROW(a.internalAllocate(huge, 2), std::bad_alloc);
  EXPECT_THROW(a.internalSetCountNz(huge, 4), std::bad_alloc);
  EXPECT_THROW(a.internalSetCountZ(huge, 4), std::bad_alloc);
  // Here the sum of the counts wraps: 3 + SIZE_MAX gives 2, which would seem to fit the capacity
  // of 3.
  EXPECT_THROW(a.internalAppendArray("x", SIZE_MAX, 1), std::bad_alloc);
  EXPECT_EQ(chars(a), "abc");
  EXPECT_EQ(a.allocCount(), 3u);

  // A failed replacement leaves it empty.
  EXPECT_THROW(a.internalRecreate(huge, 2), std::bad_alloc);
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(a.allocCount(), 0u);
  EXPECT_EQ(a.data(), nullptr);
}

// Counts live objects and records destruction order.
struct Tracked {
  static inline int live = 0;
  static inline bool failCopy = false;
  static inline std::vector<int> destroyed;

  int value;
  // The default of -1 marks items that setCount constructed by itself.
  explicit Tracked(int v = -1) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) {
    // Thrown before the count goes up, because an object whose constructor throws never gets a
    // destructor call to bring it down again.
    if (failCopy) throw std::runtime_error("copy");
    ++live;
  }
  ~Tracked() {
    --live;
    destroyed.push_back(value);
  }
};

class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are static and outlive a test, so each test has to start them afresh.
    Tracked::live = 0;
    Tracked::failCopy = false;
    Tracked::destroyed.clear();
  }
  // Runs after the test body's own arrays are gone; a positive count means a leaked item, a
  // negative one an item destroyed twice.
  void TearDown() override { EXPECT_EQ(Tracked::live, 0); }

  static std::vector<int> values(const Array<Tracked>& a) {
    std::vector<int> out;
    for (const Tracked& t : a) out.push_back(t.value);
    return out;
  }
};

TEST_F(ArrayTest, ObjectItemsAreConstructedAndDestroyed) {
  {
    Array<Tracked> a;
    for (int i = 0; i < 5; ++i) a.pushBack(Tracked(i));
    a.insert(0, Tracked(10));
    // After the insertion at the front the count is 6, so this index appends.
    a.insert(6, Tracked(11));
    EXPECT_EQ(values(a), (std::vector<int>{10, 0, 1, 2, 3, 4, 11}));
    EXPECT_EQ(Tracked::live, 7);

    // Drops the records left by the temporaries that were pushed above.
    Tracked::destroyed.clear();
    a.deleteAt(2);
    // Only the deleted item is on record, so the items behind it moved up without a destructor
    // call.
    EXPECT_EQ(Tracked::destroyed, std::vector<int>{1});
    EXPECT_EQ(values(a), (std::vector<int>{10, 0, 2, 3, 4, 11}));
    Tracked::destroyed.clear();
  }
  // The destructor goes in index order.
  EXPECT_EQ(Tracked::destroyed, (std::vector<int>{10, 0, 2, 3, 4, 11}));
}

TEST_F(ArrayTest, SetCountConstructsAndDestroys) {
  Array<Tracked> a;
  a.pushBack(Tracked(1));
  a.setCount(4);
  EXPECT_EQ(values(a), (std::vector<int>{1, -1, -1, -1}));
  EXPECT_EQ(Tracked::live, 4);
  a.setCount(1);
  EXPECT_EQ(values(a), std::vector<int>{1});
  EXPECT_EQ(Tracked::live, 1);
  a.clear();
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(a.count(), 0u);
}

TEST_F(ArrayTest, FailedCopyLeavesTheArrayAsItWas) {
  Array<Tracked> a;
  for (int i = 0; i < 3; ++i) a.pushBack(Tracked(i));
  Tracked extra(9);
  // From here on each copy throws. The array must keep its count and order, even for an insertion
  // in the middle, which has to open a gap.
  Tracked::failCopy = true;
  EXPECT_THROW(a.pushBack(extra), std::runtime_error);
  EXPECT_THROW(a.insert(1, extra), std::runtime_error);
  EXPECT_THROW(Array<Tracked>{a}, std::runtime_error);
  Tracked::failCopy = false;
  EXPECT_EQ(values(a), (std::vector<int>{0, 1, 2}));
}

TEST_F(ArrayTest, CopiesOwnTheirItems) {
  Array<Tracked> a;
  for (int i = 0; i < 3; ++i) a.pushBack(Tracked(i));
  Array<Tracked> b(a);
  Array<Tracked> c;
  c.pushBack(Tracked(7));
  // The 7 that c held has to be destroyed here; the live count in TearDown would show it
  // otherwise.
  c = a;
  // Changing the source afterwards shows that b and c hold items of their own.
  a.deleteAt(0);
  EXPECT_EQ(values(b), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(values(c), (std::vector<int>{0, 1, 2}));

  Array<Tracked> d(std::move(b));
  EXPECT_EQ(b.count(), 0u);
  EXPECT_EQ(values(d), (std::vector<int>{0, 1, 2}));
}

// Pushing or inserting one of the array's own items while the storage moves.
TEST(ArrayOwnItemTest, OwnItemSurvivesGrowth) {
  Array<kov::LongString> words;
  for (int i = 0; i < 8; ++i) words.pushBack(kov::LongString(std::to_string(i).c_str()));
  ASSERT_EQ(words.allocCount(), 8u);
  // The argument refers into the full storage that this push replaces, so its value has to be
  // taken before the old block goes away.
  words.pushBack(words[3]);
  EXPECT_EQ(words.allocCount(), 20u);
  EXPECT_STREQ(words[8].c_str(), "3");

  // Fills the capacity of 20, so the insertion below both reallocates and shifts.
  for (size_t i = words.count(); i < 20; ++i) words.pushBack(kov::LongString("x"));
  words.insert(0, words[5]);
  EXPECT_STREQ(words[0].c_str(), "5");
  // The original item 5 moved up by one, so the same text now stands at 0 and at 6.
  EXPECT_STREQ(words[6].c_str(), "5");

  Array<int> numbers;
  for (int i = 0; i < 8; ++i) numbers.pushBack(i * 10);
  numbers.pushBack(numbers[7]);
  // No growth this time, 9 items in 20 places, but the source item itself is shifted while the gap
  // opens.
  numbers.insert(2, numbers[8]);
  EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.end()),
            (std::vector<int>{0, 10, 70, 20, 30, 40, 50, 60, 70, 70}));
}

TEST(ArrayPlainTest, PlainValues) {
  Array<void*, true> frames;
  for (uintptr_t i = 1; i <= 21; ++i) frames.pushBack(reinterpret_cast<void*>(i));
  EXPECT_EQ(frames.allocCount(), 38u);
  frames.setCount(5);
  EXPECT_EQ(frames.count(), 5u);
  EXPECT_EQ(frames.allocCount(), 38u);

  // The copy keeps its own storage: deleting from frames below does not change copy[0].
  const Array<void*, true> copy(frames);
  EXPECT_EQ(copy[4], reinterpret_cast<void*>(5));
  frames.deleteAt(0);
  EXPECT_EQ(frames[0], reinterpret_cast<void*>(2));
  EXPECT_EQ(copy[0], reinterpret_cast<void*>(1));
}

TEST(ArrayPlainTest, IndexChecks) {
  Array<int> a;
  const Array<int>& view = a;
  EXPECT_EQ(failedAssertion([&] { a[0]; }), "validIndex(index)");
  a.pushBack(1);
  EXPECT_EQ(failedAssertion([&] { view[1]; }), "validIndex(index)");
  EXPECT_EQ(failedAssertion([&] { a.deleteAt(1); }), "validIndex(index)");
  // Insertion accepts an index equal to the count, so with one item 2 is the first refused,
  // whereas deleteAt already refuses 1.
  EXPECT_EQ(failedAssertion([&] { a.insert(2, 5); }), "index <= count()");
  EXPECT_EQ(a.count(), 1u);
}

}  // namespace
