/*
 * Tests a hash table whose buckets keep up to two items in a small slot and move them to a
 * separate dynamic bucket when a third arrives, or from the start when items are too large for a
 * slot. HashTab, the typed layer, is driven by traits that mostly hash an int to itself, so a
 * key's bucket is the key modulo the bucket count. Other cases call the untyped core by bucket and
 * item position, or break its counters, to reach its checks. A failed check arrives as
 * kov::Exception, or as a log line when it happens in the destructor.
 */
#include "kov_hashtable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "kov_except.h"
#include "kov_log.h"

namespace {

using kov::GenericHashTable;
using kov::HashTab;

// Flag value of a bucket whose items live in a dynamic bucket. Lower values are the number of
// items in the slot itself, so an int bucket goes 0, 1, 2 and then this.
constexpr uint8_t kDyn = GenericHashTable::INPLACE_COUNT_OVERFLOW;

void expectAssert(const std::function<void()>& action, const std::string& expression) {
  try {
    action();
    ADD_FAILURE() << "no assertion, expected " << expression;
  } catch (const kov::Exception& e) {
    // The space that ends the searched text stops a longer expression with the same start from
    // matching.
    EXPECT_NE(std::string(e.what()).find("ASSERT: " + expression + " "), std::string::npos) << e.what();
  }
}

// The identity hash puts value v in bucket v % bucketCount, so tests choose buckets.
struct IntTraits {
  using Key = int;
  using Value = int;
  static uint32_t hashCode(int v) { return static_cast<uint32_t>(v); }
  static bool equals(int stored, int key) { return stored == key; }
};

// A map: values carry their key.
struct Entry {
  int key;
  int value;
};
struct MapTraits {
  using Key = int;
  using Value = Entry;
  // A lookup hashes the bare key and a rebuild hashes the stored value, so both overloads have to
  // give the same code; otherwise an entry would be sought in the wrong bucket.
  static uint32_t hashCode(int key) { return static_cast<uint32_t>(key); }
  static uint32_t hashCode(const Entry& e) { return static_cast<uint32_t>(e.key); }
  static bool equals(const Entry& stored, int key) { return stored.key == key; }
  static bool equals(const Entry& stored, const Entry& e) { return stored.key == e.key; }
};

struct Big {
  int key;
  char payload[96];
};
struct BigTraits {
  using Key = int;
  using Value = Big;
  static uint32_t hashCode(int key) { return static_cast<uint32_t>(key); }
  static uint32_t hashCode(const Big& b) { return static_cast<uint32_t>(b.key); }
  static bool equals(const Big& stored, int key) { return stored.key == key; }
  static bool equals(const Big& stored, const Big& b) { return stored.key == b.key; }
};

// Exposes the core's internals that the tests inspect or break on purpose.
template <class Traits>
class Open : public HashTab<Traits> {
 public:
  using GenericHashTable::_dynBucketCount;
  using GenericHashTable::dynBucket;
};

template <class Traits>
std::vector<int> keysIn(const HashTab<Traits>& tab, size_t bucket) {
  // The span gives untyped items in storage order, from a slot or a dynamic bucket alike. The keys
  // are copied out because later inserts and deletes may move the items.
  const GenericHashTable::ItemSpan span = tab.bucketItems(bucket);
  std::vector<int> keys;
  const auto* v = reinterpret_cast<const typename Traits::Value*>(span.items);
  for (unsigned i = 0; i < span.count; ++i) {
    if constexpr (std::is_same_v<typename Traits::Value, int>)
      keys.push_back(v[i]);
    else
      keys.push_back(v[i].key);
  }
  return keys;
}

// The result is strictly greater than the argument: 30 gives 31, but 31 itself gives 61. The last
// rows double and add one, as in 2 * 62914619 + 1 = 125829239.
TEST(HashTableTest, FindNextHashSize) {
  const struct {
    size_t n, expected;
  } cases[] = {{0, 31},        {30, 31},        {31, 61},
               {126, 127},     {127, 241},      {62914618, 62914619},
               {62914619, 125829239}, {125829239, 251658479}};
  for (const auto& c : cases) EXPECT_EQ(kov::findNextHashSize(c.n), c.expected) << c.n;
}

// A slot has room for two items, rounded up in these rows to 8 or to a multiple of 16: 5 bytes
// need 10 and get 16, 24 need 48 and get 48. Above 64 bytes the slot falls back to 8, since such
// items are not stored in it.
TEST(HashTableTest, SlotSize) {
  const struct {
    size_t itemSize, slot;
  } cases[] = {
      {0, 8},   {1, 8},    {4, 8},   {5, 16},  {8, 16}, {9, 32}, {12, 32}, {24, 48},
      {63, 128}, {64, 128}, {65, 8}, {100, 8},
      // Twice this wraps to 10; the item is still far too large for a slot.
      {(size_t{1} << 63) + 5, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenericHashTable::calcBucketSize(c.itemSize), c.slot) << c.itemSize;
    EXPECT_EQ(GenericHashTable(c.itemSize).bucketSize(), c.slot) << c.itemSize;
  }
}

// The table grows when an insert finds rehashSize items already present, about two thirds of the
// buckets: 31 buckets take 21 items and the 22nd brings 61. Keys are multiples of 5, so 1 stays
// absent.
TEST(HashTableTest, GrowthSchedule) {
  HashTab<IntTraits> tab;
  EXPECT_EQ(tab.bucketCount(), 0u);
  EXPECT_EQ(tab.rehashSize(), 0u);
  EXPECT_EQ(tab.find(7), nullptr);  // never received an item: no buckets touched
  const struct {
    int items;
    size_t buckets, rehashSize;
  } steps[] = {{1, 31, 21}, {21, 31, 21}, {22, 61, 41}, {41, 61, 41}, {42, 127, 85}, {86, 241, 161}};
  int inserted = 0;
  for (const auto& step : steps) {
    for (; inserted < step.items; ++inserted) ASSERT_TRUE(tab.insert(inserted * 5));
    EXPECT_EQ(tab.count(), size_t(step.items));
    EXPECT_EQ(tab.bucketCount(), step.buckets) << step.items;
    EXPECT_EQ(tab.rehashSize(), step.rehashSize) << step.items;
    for (int i = 0; i < inserted; ++i) ASSERT_NE(tab.find(i * 5), nullptr) << i * 5;
    EXPECT_EQ(tab.find(1), nullptr);
  }
}

// Multiples of 31 all fall into bucket 0 of 31, and nine of them stay below the growth limit of
// 21, so no rebuild spreads them out. The 8-byte slot holds two ints.
TEST(HashTableTest, ThirdItemMovesTheBucketToADynamicBucket) {
  Open<IntTraits> tab;
  EXPECT_EQ(tab.bucketSize(), 8u);
  tab.insert(0);
  tab.insert(31);  // bucket 0 of 31
  EXPECT_EQ(tab.bucketFlags(0), 2);
  EXPECT_EQ(tab.dynBucketCount(), 0u);
  EXPECT_EQ(keysIn(tab, 0), (std::vector<int>{0, 31}));

  tab.insert(62);
  EXPECT_EQ(tab.bucketFlags(0), kDyn);
  EXPECT_EQ(tab.dynBucketCount(), 1u);
  EXPECT_EQ(keysIn(tab, 0), (std::vector<int>{0, 31, 62}));
  EXPECT_EQ(tab.dynBucket(0)->allocCount, 8u);

  for (int i = 3; i < 8; ++i) tab.insert(31 * i);
  EXPECT_EQ(tab.dynBucket(0)->allocCount, 8u);
  tab.insert(31 * 8);  // the ninth doubles the capacity
  EXPECT_EQ(tab.dynBucket(0)->allocCount, 16u);
  EXPECT_EQ(tab.dynBucket(0)->count, 9u);
  for (int i = 0; i < 9; ++i) EXPECT_NE(tab.find(31 * i), nullptr);
  EXPECT_EQ(tab.dynBucketCount(), 1u);
  EXPECT_EQ(tab.count(), 9u);
}

TEST(HashTableTest, LargeItemsAlwaysLiveInDynamicBuckets) {
  Open<BigTraits> tab;
  EXPECT_EQ(tab.bucketSize(), 8u);
  for (int key : {1, 2, 33}) {  // 33 shares bucket 2 with 2
    Big b{key, {}};
    // The last payload byte carries the key, so a copy cut short by a wrong item size would show
    // in the lookup below.
    b.payload[95] = static_cast<char>(key);
    EXPECT_TRUE(tab.insert(b));
  }
  EXPECT_EQ(tab.bucketFlags(1), kDyn);
  EXPECT_EQ(tab.bucketFlags(2), kDyn);
  EXPECT_EQ(tab.dynBucketCount(), 2u);
  EXPECT_EQ(keysIn(tab, 2), (std::vector<int>{2, 33}));
  for (int key : {1, 2, 33}) {
    const Big* found = tab.find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->payload[95], key);
  }
}

TEST(HashTableTest, InsertAndEmplaceKeepKeysUnique) {
  HashTab<MapTraits> tab;
  EXPECT_TRUE(tab.insert({7, 70}));
  EXPECT_FALSE(tab.insert({7, 71}));
  EXPECT_EQ(tab.find(7)->value, 70);

  // emplace takes the key to search for, then the constructor arguments. It returns the new item,
  // or null for a key already present, whose value then stays as it was.
  Entry* made = tab.emplace(38, Entry{38, 380});  // same bucket as 7
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made, tab.find(38));
  EXPECT_EQ(made->value, 380);
  EXPECT_EQ(tab.emplace(7, Entry{7, 72}), nullptr);
  EXPECT_EQ(tab.find(7)->value, 70);
  EXPECT_EQ(tab.count(), 2u);
}

// A value whose construction may fail after the table made room for it.
struct Fragile {
  Fragile(int key, bool fail) : key(key) {
    if (fail) throw std::runtime_error("construction failed");
  }
  int key;
};
struct FragileTraits {
  using Key = int;
  using Value = Fragile;
  static uint32_t hashCode(int key) { return static_cast<uint32_t>(key); }
  static uint32_t hashCode(const Fragile& f) { return static_cast<uint32_t>(f.key); }
  static bool equals(const Fragile& stored, int key) { return stored.key == key; }
  static bool equals(const Fragile& stored, const Fragile& f) { return stored.key == f.key; }
};

TEST(HashTableTest, FailedEmplaceLeavesNoItem) {
  HashTab<FragileTraits> tab;
  ASSERT_NE(tab.emplace(0, 0, false), nullptr);
  // In place (second item) and into a new dynamic bucket (third item).
  for (int key : {31, 62}) {
    EXPECT_THROW(tab.emplace(key, key, true), std::runtime_error);
    EXPECT_EQ(tab.find(key), nullptr);
    // The keys here are multiples of 31 and share bucket 0, so its count has to equal the table's;
    // a failure that undid only one of the two would show.
    EXPECT_EQ(tab.bucketItems(0).count, tab.count());
    ASSERT_NE(tab.emplace(key, key, false), nullptr);
  }
  EXPECT_EQ(tab.count(), 3u);
}

// Hashes normally until `failAfter` more calls have been made.
struct FailingHash {
  // Negative means no failure, 0 throws on the next call, and a positive value counts down first:
  // 5 lets five calls pass and the sixth throws. Being static, it has to be set back to -1.
  static inline int failAfter = -1;
  using Key = int;
  using Value = int;
  static uint32_t hashCode(int v) {
    if (failAfter == 0) throw std::runtime_error("hash failed");
    if (failAfter > 0) --failAfter;
    return static_cast<uint32_t>(v) * 2654435761u;
  }
  static bool equals(int stored, int key) { return stored == key; }
};

TEST(HashTableTest, FailedRebuildKeepsTheTable) {
  HashTab<FailingHash> tab;
  for (int i = 0; i < 21; ++i) tab.insert(i);
  FailingHash::failAfter = 5;  // fails halfway through moving the items
  EXPECT_THROW(tab.insert(100), std::runtime_error);
  FailingHash::failAfter = -1;
  EXPECT_EQ(tab.bucketCount(), 31u);
  EXPECT_EQ(tab.rehashSize(), 21u);
  EXPECT_EQ(tab.count(), 21u);
  for (int i = 0; i < 21; ++i) EXPECT_NE(tab.find(i), nullptr) << i;
  // The value was not left half inserted: it is accepted as new, and this insert completes the
  // growth that failed before.
  EXPECT_TRUE(tab.insert(100));
  EXPECT_EQ(tab.bucketCount(), 61u);
  EXPECT_EQ(tab.count(), 22u);
}

TEST(HashTableTest, Deletion) {
  Open<IntTraits> tab;
  for (int v : {0, 31, 1, 32, 63}) tab.insert(v);  // bucket 0 in place, bucket 1 dynamic
  tab.internalDelete(0, 0);
  EXPECT_EQ(keysIn(tab, 0), (std::vector<int>{31}));
  EXPECT_EQ(tab.bucketFlags(0), 1);
  // Taking position 1 out of 1, 32, 63 leaves no gap: 63 ends up at position 1, where the next
  // delete finds it.
  tab.internalDelete(1, 1);
  EXPECT_EQ(keysIn(tab, 1), (std::vector<int>{1, 63}));
  EXPECT_EQ(tab.count(), 3u);

  // An emptied dynamic bucket stays: state 3, no items, nothing found.
  tab.internalDelete(1, 1);
  tab.internalDelete(1, 0);
  EXPECT_EQ(tab.bucketFlags(1), kDyn);
  EXPECT_EQ(tab.bucketItems(1).count, 0u);
  EXPECT_EQ(tab.dynBucketCount(), 1u);
  EXPECT_EQ(tab.find(1), nullptr);
  tab.insert(1);  // reuses it
  EXPECT_EQ(tab.dynBucketCount(), 1u);
  EXPECT_EQ(keysIn(tab, 1), (std::vector<int>{1}));

  tab.internalDeleteBucket(1);
  EXPECT_EQ(tab.bucketFlags(1), 0);
  EXPECT_EQ(tab.dynBucketCount(), 0u);
  tab.internalDeleteBucket(0);
  EXPECT_EQ(tab.count(), 0u);
  EXPECT_EQ(tab.find(31), nullptr);

  // Each bad position meets a different check: an empty bucket, a position past a slot's items,
  // then one past a dynamic bucket's items. Bucket indexes run from 0 to 30, so 31 is the first
  // out of range.
  expectAssert([&] { tab.internalDelete(0, 0); }, "cnt > 0");
  tab.insert(0);
  expectAssert([&] { tab.internalDelete(0, 1); }, "itemIndex < cnt");
  for (int v : {2, 33, 64}) tab.insert(v);
  expectAssert([&] { tab.internalDelete(2, 3); }, "count > index");
  expectAssert([&] { tab.internalDelete(31, 0); }, "bucketIndex < _bucketCount");
  expectAssert([&] { tab.internalInsert(31); }, "index < _bucketCount");
  expectAssert([&] { tab.internalDeleteBucket(31); }, "index < _bucketCount");
  EXPECT_EQ(tab.count(), 4u);

  // A table that has received nothing has no flags array yet, and that check comes ahead of the
  // index checks.
  HashTab<IntTraits> bare;
  expectAssert([&] { bare.internalDelete(0, 0); }, "_bucketFlags");
  expectAssert([&] { bare.bucketItems(0); }, "_bucketFlags");
}

// Random inserts, finds and deletions against std::unordered_set, through
// growth, dynamic buckets and their emptying.
TEST(HashTableTest, AgreesWithAReferenceSet) {
  struct Traits {
    using Key = int;
    using Value = int;
    // A well-mixed code, so that buckets fill as by chance and some overflow.
    static uint32_t hashCode(int v) {
      auto h = static_cast<uint32_t>(v);
      h = (h ^ h >> 16) * 0x85ebca6bu;
      h = (h ^ h >> 13) * 0xc2b2ae35u;
      return h ^ h >> 16;
    }
    static bool equals(int stored, int key) { return stored == key; }
  };
  HashTab<Traits> tab;
  std::unordered_set<int> model;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> keys(0, 20000);
  // Deletion works by position, so the key's bucket is searched first. The modulo needs at least
  // one bucket, which holds because steps 0 and 1 insert before the first erase at step 2.
  const auto erase = [&](int key) {
    const size_t bucket = Traits::hashCode(key) % tab.bucketCount();
    const GenericHashTable::ItemSpan span = tab.bucketItems(bucket);
    // The loop returns right after the delete, because the span no longer describes the bucket
    // then. Keys are unique, so one match is enough.
    for (unsigned i = 0; i < span.count; ++i)
      if (reinterpret_cast<const int*>(span.items)[i] == key) return tab.internalDelete(bucket, i);
  };
  for (int step = 0; step < 60000; ++step) {
    const int key = keys(rng);
    if (step % 3 == 2) {
      erase(key);
      model.erase(key);
    } else {
      ASSERT_EQ(tab.insert(key), model.insert(key).second) << key;
    }
    ASSERT_EQ(tab.find(key) != nullptr, model.count(key) == 1) << key;
  }
  EXPECT_EQ(tab.count(), model.size());
  EXPECT_GT(tab.dynBucketCount(), 0u);
  for (int key = 0; key <= 20000; ++key) ASSERT_EQ(tab.find(key) != nullptr, model.count(key) == 1) << key;
}

TEST(HashTableTest, FreeAndSwap) {
  HashTab<IntTraits> tab;
  // The 20 items stay within the limit of 21, so there are still 31 buckets and each multiple of
  // 31 lands in bucket 0.
  for (int v = 0; v < 20; ++v) tab.insert(v * 31);  // one dynamic bucket
  EXPECT_EQ(tab.dynBucketCount(), 1u);
  tab.internalFree();
  EXPECT_EQ(tab.count(), 0u);
  EXPECT_EQ(tab.bucketCount(), 0u);
  EXPECT_EQ(tab.rehashSize(), 0u);
  EXPECT_EQ(tab.dynBucketCount(), 0u);
  EXPECT_EQ(tab.find(0), nullptr);
  tab.insert(5);
  EXPECT_EQ(tab.bucketCount(), 31u);

  HashTab<IntTraits> other;
  tab.internalSwap(other);
  EXPECT_EQ(tab.count(), 0u);
  EXPECT_EQ(tab.bucketCount(), 0u);
  EXPECT_NE(other.find(5), nullptr);

  GenericHashTable wide(8);
  expectAssert([&] { tab.internalSwap(wide); }, "_itemSize == other._itemSize");
  expectAssert([&] { other.rehash(31); }, "newSize > _bucketCount");
  expectAssert([&] { other.allocateBuckets(7); }, "_buckets == nullptr");
}

TEST(HashTableTest, CapacityPast32BitsOverflows) {
  GenericHashTable tab(4);
  // A bucket header claiming 2^31 items: doubling would pass 32 bits. The
  // check comes before any reallocation, so the header alone suffices.
  auto* bucket = static_cast<GenericHashTable::Bucket*>(std::malloc(sizeof(GenericHashTable::Bucket)));
  // Equal count and capacity mark the bucket as full, so a push has to grow it, and 2 * 0x80000000
  // is 2^32, one more than the largest 32-bit value.
  bucket->count = bucket->allocCount = 0x80000000u;
  try {
    tab.bucketPush(bucket);
    ADD_FAILURE() << "no overflow";
  } catch (const kov::Exception& e) {
    EXPECT_STREQ(e.what(), "HashTable overflow");
  }
  EXPECT_EQ(bucket->count, 0x80000000u);
  std::free(bucket);
}

TEST(HashTableTest, ByteSizesDoNotWrap) {
  // 8 places of this size, or this many 8-byte slots, pass the address space.
  const size_t huge = std::numeric_limits<size_t>::max() / 4;
  // With a 64-bit size_t, huge is 2^62 - 1 and eight times that exceeds 2^64, so the byte count
  // itself cannot be represented.
  GenericHashTable items(huge);
  EXPECT_THROW(items.bucketCreate({nullptr, 0}), std::bad_alloc);
  GenericHashTable slots(4);
  EXPECT_THROW(slots.allocateBuckets(huge), std::bad_alloc);
  EXPECT_EQ(slots.bucketCount(), 0u);
}

std::vector<std::string>* g_logLines;
void captureLog(kov::LogLevel, const char* text) { g_logLines->push_back(text); }

TEST(HashTableTest, BrokenCountAtDestructionIsLoggedNotThrown) {
  std::vector<std::string> lines;
  g_logLines = &lines;
  kov::SetLogWriter(captureLog);
  {
    Open<IntTraits> tab;
    tab.insert(1);
    // No dynamic bucket exists, so the raised count cannot return to 0 and the destructor's check
    // fails at the end of this scope. An exception leaving the destructor would end the program,
    // hence the log.
    ++tab._dynBucketCount;
  }
  // Done before lines goes out of scope, because captureLog would otherwise write through a
  // pointer to a dead vector.
  kov::SetLogWriter(nullptr);
  bool logged = false;
  for (const std::string& line : lines) logged |= line.find("ASSERT: _dynBucketCount == 0 ") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
