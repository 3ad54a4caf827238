/*
 * Checks the growth, editing, copying and argument checks of kov::Vector, and of GenericVector,
 * whose calls take the item size as an argument. Most tests build a small character vector with
 * letters(), change it, and compare its text through chars(), so an expected string shows both
 * order and count. Expected failures go through failedAssertion(), which hands back the text of
 * the failed condition, so rewording a condition in the vector code breaks these tests. Impossible
 * sizes are expected as std::bad_alloc instead. Several tests reuse one vector from step to step,
 * so their statements depend on order.
 */
#include "kov_vectors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "failure_capture.h"

namespace {

using kov::GenericVector;
using kov::Vector;
using kov_test::failedAssertion;

// Copies the text without its terminating zero, so Count() equals strlen(text).
Vector<char> letters(const char* text) {
  Vector<char> v;
  v.Assign(text, static_cast<int>(strlen(text)));
  return v;
}

std::string chars(const Vector<char>& v) { return std::string(v.begin(), v.end()); }

TEST(VectorTest, PushDoublesPlusEight) {
  Vector<unsigned short> v;
  std::vector<int> capacities;
  for (int i = 0; i < 250; ++i) {
    const int before = v.AllocCount();
    v.PushBack(static_cast<unsigned short>(i));
    // Capacity changes only when a push finds the storage full. The new size is twice the old plus
    // 8: 0 gives 8, 8 gives 24, 24 gives 56, and 248 gives 504, which holds the remaining pushes.
    if (v.AllocCount() != before) capacities.push_back(v.AllocCount());
  }
  EXPECT_EQ(capacities, (std::vector<int>{8, 24, 56, 120, 248, 504}));
  for (int i = 0; i < 250; ++i) ASSERT_EQ(v[i], i);
}

TEST(VectorTest, TwentyOnePushesGrowTwice) {
  Vector<int> v;
  std::vector<std::pair<int, int>> growth;
  for (int i = 1; i <= 21; ++i) {
    const int before = v.AllocCount();
    v.PushBack(i);
    // Here i is the count after the push. Push 1 finds no storage and push 9 finds 8 slots full;
    // the resulting 24 slots are enough for all 21 items.
    if (v.AllocCount() != before) growth.emplace_back(i, v.AllocCount());
  }
  EXPECT_EQ(growth, (std::vector<std::pair<int, int>>{{1, 8}, {9, 24}}));
}

TEST(VectorTest, DeletePastTheEndRemovesNothing) {
  struct Case {
    int index;
    unsigned n;
    const char* left;
  };
  // A range must fit entirely or nothing is removed; it is not clipped. With five items, index 2
  // and n 3 ends exactly at 5 and leaves "ab", while n 4 would end at 6 and leaves the text whole.
  for (const Case& c : {Case{2, 10, "abcde"}, Case{2, 3, "ab"}, Case{2, 4, "abcde"}, Case{0, 5, ""},
                        Case{1, 2, "ade"}, Case{4, 1, "abcd"}}) {
    Vector<char> v = letters("abcde");
    v.DeleteAt(c.index, c.n);
    EXPECT_EQ(chars(v), c.left) << "index " << c.index << " n " << c.n;
  }
}

TEST(VectorTest, InsertOpensSlots) {
  Vector<char> v = letters("ae");
  // InsertAt returns the first of the three opened slots, after 'e' has moved from index 1 to 4.
  // The slots are filled at once, before another insert can move the storage. An index equal to
  // Count() appends.
  memcpy(v.InsertAt(1, 3), "bcd", 3);
  *v.InsertAt(v.Count()) = 'f';
  *v.InsertAt(0) = '_';
  EXPECT_EQ(chars(v), "_abcdef");
}

TEST(VectorTest, MoveItem) {
  struct Case {
    int to, from;
    const char* result;
  };
  // The item ends up at index "to", and those between shift by one. Moving 3 to 0 puts 'd' in
  // front and pushes "abc" right; moving 0 to 3 pulls "bcd" left.
  for (const Case& c : {Case{0, 3, "dabce"}, Case{3, 0, "bcdae"}, Case{4, 0, "bcdea"}, Case{1, 1, "abcde"}}) {
    Vector<char> v = letters("abcde");
    v.MoveItem(c.to, c.from);
    EXPECT_EQ(chars(v), c.result) << c.from << " -> " << c.to;
  }
}

TEST(VectorTest, MoveItemBufferLimit) {
  struct Page {
    char bytes[4096];
  };
  struct TooBig {
    char bytes[4097];
  };
  Vector<Page> pages;
  pages.SetCount(2);
  // Marking the last byte of each item shows that all 4096 bytes travel. One byte more per item
  // exceeds the move buffer and is refused.
  pages[0].bytes[4095] = 'a';
  pages[1].bytes[4095] = 'b';
  pages.MoveItem(1, 0);
  EXPECT_EQ(pages[0].bytes[4095], 'b');
  EXPECT_EQ(pages[1].bytes[4095], 'a');

  Vector<TooBig> big;
  big.SetCount(2);
  EXPECT_EQ(failedAssertion([&] { big.MoveItem(1, 0); }), "BUFFER_SIZE>=item_size");
}

TEST(VectorTest, AssignForms) {
  const Vector<char> source = letters("abcde");
  Vector<char> v = letters("xyz0123456789");
  v.Assign(source);
  EXPECT_EQ(chars(v), "abcde");
  // The count is cut to what the source has left: from index 3 of five items, a request for 10
  // yields "de".
  v.Assign(source, 3, 10);
  EXPECT_EQ(chars(v), "de");
  v.Assign(source, 1, 2);
  EXPECT_EQ(chars(v), "bc");
  // The source is the target itself, so 'c' must be read before its storage is reused.
  v.Assign(v, 1, 1);
  EXPECT_EQ(chars(v), "c");

  // Empty into empty: nothing to copy, nothing to check.
  Vector<char> empty;
  const Vector<char> none;
  empty.Assign(none);
  empty.Assign(nullptr, 0);
  EXPECT_EQ(empty.Count(), 0);
}

TEST(VectorTest, AssignItemsOverwritesAndExtends) {
  const Vector<char> source = letters("123456");
  Vector<char> v = letters("abcde");
  v.AssignItems(1, source, 0, 2);
  EXPECT_EQ(chars(v), "a12de");
  v.AssignItems(v.Count(), source, 0, 3);
  EXPECT_EQ(chars(v), "a12de123");
  // Only "456" remains from source index 3, so 100 becomes 3. Written at index 6 of eight items,
  // it overwrites "23" and adds one item.
  v.AssignItems(6, source, 3, 100);
  EXPECT_EQ(chars(v), "a12de1456");
  v.AssignItems(v.Count(), "xy", 2);
  EXPECT_EQ(chars(v), "a12de1456xy");
  v.AssignItems(0, "", 0);
  EXPECT_EQ(chars(v), "a12de1456xy");
  EXPECT_EQ(failedAssertion([&] { v.AssignItems(v.Count() + 1, source, 0, 3); }),
            "ValidIndex(index) || index==_count");
  EXPECT_EQ(failedAssertion([&] { v.AssignItems(v.Count() + 1, "x", 1); }), "ValidIndex(index) || index==_count");
}

TEST(VectorTest, CopiesOfItselfReadTheSourceAfterGrowing) {
  Vector<char> v = letters("abcdefgh");
  // The storage must be exactly full here, so that appending the vector to itself has to
  // reallocate while its source is still needed.
  ASSERT_EQ(v.AllocCount(), 8);
  v.AppendVector(v);
  EXPECT_EQ(chars(v), "abcdefghabcdefgh");
  v.AssignItems(14, v, 0, 4);
  EXPECT_EQ(chars(v), "abcdefghabcdefabcd");
  v.PushBack(v[0]);
  EXPECT_EQ(chars(v), "abcdefghabcdefabcda");
}

TEST(VectorTest, CopyAndSwap) {
  Vector<char> a = letters("abc");
  Vector<char> b(a);
  a[0] = 'x';
  EXPECT_EQ(chars(b), "abc");
  EXPECT_EQ(b.AllocCount(), 3);
  Vector<char> c;
  // Taken before the swap, c keeps "xbc" whichever vector holds that text later.
  c = a;
  a.Swap(b);
  EXPECT_EQ(chars(a), "abc");
  EXPECT_EQ(chars(b), "xbc");
  EXPECT_EQ(chars(c), "xbc");
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.AllocCount(), 0);
  EXPECT_EQ(c.Data(), nullptr);
}

TEST(VectorTest, RecreateAndAllocateKeepOrReplaceStorage) {
  Vector<char> v = letters("abcdef");
  v.Allocate(20);
  EXPECT_EQ(v.AllocCount(), 20);
  EXPECT_EQ(chars(v), "abcdef");
  // Allocate never shrinks, so a request for 4 keeps 20 slots. Recreate also sets the count: 3
  // cuts the text, and 30 exceeds the storage and yields exactly 30 slots.
  v.Allocate(4);
  EXPECT_EQ(v.AllocCount(), 20);
  v.Recreate(3);
  EXPECT_EQ(chars(v), "abc");
  v.Recreate(30);
  EXPECT_EQ(v.Count(), 30);
  EXPECT_EQ(v.AllocCount(), 30);
}

TEST(VectorTest, AssertionTexts) {
  Vector<char> v = letters("abc");
  const Vector<char> empty;
  GenericVector core;
  const std::vector<std::pair<std::function<void()>, const char*>> cases = {
      {[] { GenericVector bad(2, 0); }, "item_size>0"},
      {[&] { core.PushBack(0); }, "item_size>0"},
      {[&] { core.Allocate(4, 0); }, "item_size>0"},
      {[&] { core.AppendVector(core, 0); }, "item_size>0"},
      {[&] { v.Recreate(-1); }, "newCount>=0"},
      {[&] { core.Recreate(1, 0); }, "item_size>0"},
      {[&] { v.SetCount(-1); }, "newCount>=0"},
      {[&] { core.SetCount(1, 0); }, "item_size>0"},
      {[&] { v.Assign(v, 3, 1); }, "source.ValidIndex(index)"},
      {[&] { v.Assign(nullptr, -2); }, "newCount>=0"},
      {[&] { v.DeleteAt(3); }, "ValidIndex(index)"},
      {[&] { v.DeleteAt(-1); }, "ValidIndex(index)"},
      {[&] { v.DeleteAt(0, 0); }, "delete_count>0"},
      {[&] { v.InsertAt(-1); }, "index>=0"},
      {[&] { v.InsertAt(4); }, "index<=Count()"},
      {[&] { v.InsertAt(0, 0); }, "insert_count>0"},
      {[&] { core.InsertAt(0, 1, 0); }, "item_size>0"},
      {[&] { core.MoveItem(0, 0, 0); }, "item_size>0"},
      {[&] { v.MoveItem(-1, 0); }, "new_index>=0"},
      {[&] { v.MoveItem(3, 0); }, "new_index<Count()"},
      {[&] { v.MoveItem(0, -1); }, "old_index>=0"},
      {[&] { v.MoveItem(0, 3); }, "old_index<Count()"},
      {[&] { v.AssignItems(0, empty, 0, 1); }, "vector.ValidIndex(vector_index)"},
      {[&] { core.AssignItems(0, "x", 1, 0); }, "item_size>0"},
      {[&] { v[3]; }, "ValidIndex(index)"},
      {[&] { v[-1]; }, "ValidIndex(index)"},
  };
  for (const auto& [body, expression] : cases) EXPECT_EQ(failedAssertion(body), expression);
  // None of the refused calls may have altered v, which the cases share.
  EXPECT_EQ(chars(v), "abc");
}

TEST(VectorTest, OverflowingCountsThrowInsteadOfWrapping) {
  Vector<char> v = letters("abc");
  // In 32-bit unsigned arithmetic 3 + UINT_MAX wraps to 2, which would look like a small request.
  // The throw must also come before any item moves or the one-character source is read past its
  // end.
  EXPECT_THROW(v.InsertAt(1, UINT_MAX), std::bad_alloc);
  EXPECT_THROW(v.AssignItems(3, "x", UINT_MAX), std::bad_alloc);
  EXPECT_THROW(GenericVector(INT_MAX, SIZE_MAX / 2), std::bad_alloc);
  EXPECT_EQ(chars(v), "abc");
}

}  // namespace
