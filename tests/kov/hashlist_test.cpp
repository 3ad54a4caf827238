#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kov_except.h"
#include "kov_hash.h"

namespace {

using kov::GenericHashList;
using kov::HashListItem;

void expectAssert(const std::function<void()>& action, const std::string& expression) {
  try {
    action();
    ADD_FAILURE() << "no assertion, expected " << expression;
  } catch (const kov::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("ASSERT: " + expression + " "), std::string::npos) << e.what();
  }
}

// Counts deletions and whether each item was unlinked before it died.
struct Deaths {
  int count = 0;
  int withLink = 0;
};

class TestItem : public HashListItem {
 public:
  explicit TestItem(uint32_t code, Deaths* deaths = nullptr) : code(code), deaths(deaths) {}
  ~TestItem() override {
    if (!deaths) return;
    ++deaths->count;
    if (next) ++deaths->withLink;
  }
  uint32_t HashCode() const override { return code; }

  uint32_t code;
  Deaths* deaths;
};

// Exposes the fields so that tests can build broken states.
class OpenHashList : public GenericHashList {
 public:
  using GenericHashList::bucket_count;
  using GenericHashList::buckets;
  using GenericHashList::item_count;
};

std::set<const HashListItem*> itemsOf(GenericHashList& list) {
  static std::set<const HashListItem*>* sink;
  std::set<const HashListItem*> items;
  sink = &items;
  list.forEach([](HashListItem* item) { sink->insert(item); });
  return items;
}

TEST(HashListTest, FindNextHashSize) {
  const struct {
    int n;
    int expected;
  } cases[] = {
      {0, 29},        {28, 29},        {29, 59},
      {58, 59},       {8630387, 17260781}, {17260780, 17260781},
      {17260781, 34521563},
      {1073741823, 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(kov::FindNextHashSize(c.n), c.expected) << c.n;
  // Past 31 bits the result wraps and no longer exceeds the input.
  EXPECT_LE(kov::FindNextHashSize(1104690047), 1104690047);
}

TEST(HashListTest, HashCodes) {
  EXPECT_EQ(kov::StringHashCode(""), 0u);
  EXPECT_EQ(kov::StringHashCode("ab"), 0x36Au);
  EXPECT_EQ(kov::MemoryHashCode("ab", 2), 0x36Au);
  EXPECT_EQ(kov::MemoryHashCode("ab", 0), 0u);
  // Bytes are unsigned, and the rotation carries the top bits round.
  EXPECT_EQ(kov::StringHashCode("\xff"), 0xFFu);
  // Twelve rotations carry the first bytes' bits round the top; value computed once by a separate script.
  EXPECT_EQ(kov::StringHashCode("abcdefghijkl"), 0xF10DCB6Du);
  EXPECT_EQ(kov::MemoryHashCode("abcdefghijkl", 12), 0xF10DCB6Du);
  // A range goes on past a zero byte.
  const char withZero[] = {'a', '\0', 'b'};
  EXPECT_EQ(kov::MemoryHashCode(withZero, 3), 0x1822u);
  EXPECT_EQ(kov::DoubleHashCode(1.0), 0x3FF00000u);
  EXPECT_EQ(kov::DoubleHashCode(0.0), 0u);
  // 0x400921FB54442D18 (pi): low half XOR high half.
  EXPECT_EQ(kov::DoubleHashCode(3.141592653589793), 0x54442D18u ^ 0x400921FBu);
}

TEST(HashListTest, GrowsAlongThePrimes) {
  GenericHashList list;
  EXPECT_EQ(list.bucketCount(), 0);
  EXPECT_EQ(list.rehashCount(), 0);
  std::vector<TestItem*> items;
  const auto add = [&](uint32_t code) {
    items.push_back(new TestItem(code));
    list.Insert(items.back());
  };
  add(0);
  EXPECT_EQ(list.bucketCount(), 29);
  EXPECT_EQ(list.rehashCount(), 58);
  for (uint32_t i = 1; i < 58; ++i) add(i * 7);
  EXPECT_EQ(list.bucketCount(), 29);
  add(1000);
  EXPECT_EQ(list.bucketCount(), 59);
  EXPECT_EQ(list.rehashCount(), 118);
  EXPECT_EQ(list.itemCount(), 59);
  for (uint32_t i = 59; i < 119; ++i) add(i * 13);
  EXPECT_EQ(list.bucketCount(), 127);
  EXPECT_EQ(list.rehashCount(), 254);

  EXPECT_TRUE(list.CheckInvariant());
  for (int i = 0; i < list.bucketCount(); ++i) EXPECT_TRUE(list.CheckBucket(i));
  EXPECT_EQ(itemsOf(list), std::set<const HashListItem*>(items.begin(), items.end()));
}

TEST(HashListTest, RebuildReversesItemsSharingAChain) {
  OpenHashList list;
  // Codes 0 and 59 sit in buckets 0 and 1 of 29, and share bucket 0 of 59.
  auto* a = new TestItem(0);
  auto* b = new TestItem(59);
  list.Insert(a);
  list.Insert(b);
  EXPECT_EQ(list.buckets[0], a);
  EXPECT_EQ(list.buckets[59 % 29], b);
  list.Rehash();
  ASSERT_EQ(list.bucketCount(), 59);
  // The walk met a (bucket 0) first, then b (bucket 1): b ends up at the head.
  EXPECT_EQ(list.buckets[0], b);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(a->next, nullptr);
}

TEST(HashListTest, DestructorAndClearDeleteUnlinkedItems) {
  Deaths deaths;
  {
    GenericHashList list;
    for (uint32_t i = 0; i < 100; ++i) list.Insert(new TestItem(i % 10, &deaths));
  }
  EXPECT_EQ(deaths.count, 100);
  EXPECT_EQ(deaths.withLink, 0);

  deaths = {};
  GenericHashList list;
  list.Clear();  // nothing to clear on a new list
  for (uint32_t i = 0; i < 58; ++i) list.Insert(new TestItem(i, &deaths));
  list.Clear();
  EXPECT_EQ(deaths.count, 58);
  EXPECT_EQ(deaths.withLink, 0);
  EXPECT_EQ(list.itemCount(), 0);
  EXPECT_EQ(list.bucketCount(), 29);
  EXPECT_TRUE(itemsOf(list).empty());
  // The old threshold holds: 58 more items fit before the next rebuild.
  for (uint32_t i = 0; i < 58; ++i) list.Insert(new TestItem(i, &deaths));
  EXPECT_EQ(list.bucketCount(), 29);
  list.Insert(new TestItem(99, &deaths));
  EXPECT_EQ(list.bucketCount(), 59);
}

TEST(HashListTest, UnlinkItem) {
  Deaths deaths;
  GenericHashList list;
  TestItem stranger(5);
  list.UnlinkItem(&stranger);  // a list that never received an item
  EXPECT_EQ(list.bucketCount(), 0);

  // Three items in one chain (29 buckets): the chain is c -> b -> a.
  auto* a = new TestItem(3, &deaths);
  auto* b = new TestItem(32, &deaths);
  auto* c = new TestItem(61, &deaths);
  auto* other = new TestItem(4, &deaths);
  for (TestItem* item : {a, b, c, other}) list.Insert(item);

  list.UnlinkItem(&stranger);  // an item in no list, its bucket empty
  TestItem sameBucket(3);
  list.UnlinkItem(&sameBucket);  // walks the whole chain without finding it
  EXPECT_EQ(list.itemCount(), 4);

  for (TestItem* item : {b, c, a}) {  // middle, head, last
    list.UnlinkItem(item);
    EXPECT_EQ(item->next, nullptr);
    EXPECT_TRUE(list.CheckInvariant());
  }
  EXPECT_EQ(list.itemCount(), 1);
  EXPECT_EQ(itemsOf(list), std::set<const HashListItem*>({other}));
  list.UnlinkItem(a);  // a second unlink changes nothing
  EXPECT_EQ(list.itemCount(), 1);

  // Unlinked items are the caller's again: the list deletes only `other`.
  delete a;
  delete b;
  delete c;
  list.Clear();
  EXPECT_EQ(deaths.count, 4);
}

TEST(HashListTest, InsertChecksTheItem) {
  GenericHashList list;
  auto* a = new TestItem(1);
  auto* b = new TestItem(30);
  list.Insert(a);
  list.Insert(b);  // b -> a
  expectAssert([&] { list.Insert(nullptr); }, "item");
  expectAssert([&] { list.Insert(b); }, "item->next==0");
  TestItem loose(2);
  loose.next = &loose;
  expectAssert([&] { list.Insert(&loose); }, "item->next==0");
  loose.next = nullptr;
  EXPECT_EQ(list.itemCount(), 2);
}

TEST(HashListTest, InsertRejectsTheChainHead) {
  GenericHashList list;
  auto* a = new TestItem(1);
  list.Insert(a);
  expectAssert([&] { list.Insert(a); }, "buckets[index] != item");
  EXPECT_EQ(list.itemCount(), 1);
}

TEST(HashListTest, ChecksDetectBrokenChains) {
  OpenHashList list;
  auto* a = new TestItem(1);
  auto* b = new TestItem(30);
  auto* c = new TestItem(2);
  list.Insert(a);
  list.Insert(b);  // bucket 1: b -> a
  list.Insert(c);
  EXPECT_TRUE(list.CheckBucket(1));

  // A code changed while linked.
  a->code = 5;
  expectAssert([&] { list.CheckInvariant(); }, "index == (unsigned)i");
  expectAssert([&] { list.CheckBucket(1); }, "(unsigned)index == i");
  // A rebuild moves the item by its new code and passes its own check.
  list.Rehash();
  EXPECT_TRUE(list.CheckInvariant());
  EXPECT_EQ(list.buckets[5], a);

  // A chain looping back to its head.
  a->next = a;
  expectAssert([&] { list.CheckInvariant(); }, "item->next != firstItem");
  expectAssert([&] { list.CheckBucket(5); }, "item->next != firstItem");
  a->next = nullptr;

  // More items in the chains than counted.
  --list.item_count;
  expectAssert([&] { list.CheckInvariant(); }, "calcItemCount<item_count");
  list.item_count = 0;
  expectAssert([&] { list.CheckBucket(5); }, "count<item_count");
  list.item_count = 3;

  // Fewer items than counted is reported by the result.
  ++list.item_count;
  EXPECT_FALSE(list.CheckInvariant());
  --list.item_count;

  expectAssert([&] { list.CheckBucket(-1); }, "index>=0");
  expectAssert([&] { list.CheckBucket(list.bucketCount()); }, "index<bucket_count");
  EXPECT_TRUE(list.CheckInvariant());
}

TEST(HashListTest, RebuildFailuresAreChecked) {
  OpenHashList list;
  // The next size past 1104690047 buckets wraps; the check fires before any allocation.
  list.bucket_count = 1104690047;
  expectAssert([&] { list.Rehash(); }, "new_size>bucket_count");
  EXPECT_EQ(list.buckets, nullptr);
  list.bucket_count = 0;

  expectAssert([&] { list.InitBuckets(0); }, "hash_size > 0");
  list.InitBuckets(7);
  HashListItem** own = list.buckets;
  expectAssert([&] { list.Rehash(own, 7); }, "buckets!=prev_buckets");
  expectAssert([&] { list.Rehash(nullptr, 3); }, "prev_buckets");
  expectAssert([] { GenericHashList::DeleteItems(nullptr, 3); }, "buckets");
  GenericHashList::DeleteItems(nullptr, 0);
}

TEST(HashListTest, ForEachAndSwap) {
  GenericHashList empty;
  empty.forEach([](HashListItem*) { ADD_FAILURE() << "called on an empty list"; });

  GenericHashList list;
  auto* a = new TestItem(1);
  list.Insert(a);
  list.Swap(empty);
  EXPECT_EQ(list.bucketCount(), 0);
  EXPECT_EQ(list.itemCount(), 0);
  EXPECT_EQ(list.rehashCount(), 0);
  EXPECT_EQ(empty.bucketCount(), 29);
  EXPECT_EQ(empty.itemCount(), 1);
  EXPECT_EQ(empty.rehashCount(), 58);
  EXPECT_EQ(itemsOf(empty), std::set<const HashListItem*>({a}));
}

}  // namespace
