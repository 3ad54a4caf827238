// Open hash set / hash map for small values that may be copied as raw bytes.
//
// kov::GenericHashTable is the type-erased core: it knows only the item size
// and keeps a prime number of buckets in one heap block, the bucket slots
// followed by 2-bit state flags (32 buckets per 64-bit word). A bucket holds up
// to two items in place inside its slot; the third item moves the bucket into
// a separately allocated dynamic bucket (capacity 8, doubling when full).
// Items larger than 64 bytes always live in dynamic buckets. Most lookups touch
// one slot and most insertions allocate nothing.
//
// kov::HashTab<Traits> adds the typed find / insert / emplace over the core.
// Items are moved with memory copies and never destroyed, so pointers to items
// stay valid only until the next insertion that grows the table, the next
// insertion into the same dynamic bucket, or the next deletion in the same
// bucket. Not thread-safe. Broken preconditions are reported through
// KOV_ASSERT; allocation failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "kov_assert.h"

namespace kov {

// The first of the primes 31, 61, 127, ..., 62914619 greater than `n`;
// 2n + 1 when none is. findNextHashSize(0) is 31.
size_t findNextHashSize(size_t n);

class GenericHashTable {
 public:
  // Bucket state 3: the slot holds a pointer to a dynamic bucket. States 0, 1
  // and 2 count the items held in place.
  static constexpr uint8_t INPLACE_COUNT_OVERFLOW = 3;

  // A dynamic bucket: one heap block, this header followed by `allocCount`
  // item places of which the first `count` are used.
  struct Bucket {
    uint32_t count;
    uint32_t allocCount;

    uint8_t* items() { return reinterpret_cast<uint8_t*>(this + 1); }
  };

  // The items of one bucket, contiguous.
  struct ItemSpan {
    uint8_t* items;
    unsigned count;
  };

  // Allocates nothing.
  explicit GenericHashTable(size_t itemSize);
  GenericHashTable(const GenericHashTable&) = delete;
  GenericHashTable& operator=(const GenericHashTable&) = delete;
  // Frees the dynamic buckets and the bucket block. A broken dynamic-bucket
  // count is logged, never thrown.
  ~GenericHashTable();

  // Slot size for items of `itemSize` bytes: 2 x itemSize rounded up to a
  // multiple of 16 when that lies in 9..128, else 8 (room for a pointer only,
  // or for two items of up to 4 bytes).
  static size_t calcBucketSize(size_t itemSize);

  // On a table without buckets: allocates `count` slots (not initialised) and
  // their zeroed flag words in one block.
  void allocateBuckets(size_t count);

  // Frees everything and returns to the state after construction.
  void internalFree();

  // Empties every bucket in state 3, skipping flag words that are zero.
  void freeDynBuckets();

  uint8_t bucketFlags(size_t index) const {
    return static_cast<uint8_t>((_bucketFlags[index / kBucketsPerWord] >> flagShift(index)) & kStateMask);
  }
  void setBucketFlags(size_t index, uint8_t state) {
    uint64_t& word = _bucketFlags[index / kBucketsPerWord];
    word = (word & ~(kStateMask << flagShift(index))) | (uint64_t{state} & kStateMask) << flagShift(index);
  }

  // The items of bucket `index`: the slot itself in states 1 and 2, the
  // dynamic bucket's items in state 3 (possibly none), nothing in state 0.
  ItemSpan bucketItems(size_t index) const {
    KOV_ASSERT(_bucketFlags);
    const uint8_t state = bucketFlags(index);
    if (state == 0) return {nullptr, 0};
    if (state == INPLACE_COUNT_OVERFLOW) {
      Bucket* bucket = dynBucket(index);
      return {bucket->items(), bucket->count};
    }
    return {slot(index), state};
  }

  // Room for one new item in bucket `index`, not initialised; counts it.
  void* internalInsert(size_t index);

  // Removes item `itemIndex` of a bucket; later items move down by one. An
  // emptied dynamic bucket stays allocated.
  void internalDelete(size_t bucketIndex, unsigned itemIndex);

  // Empties one bucket, freeing its dynamic bucket.
  void internalDeleteBucket(size_t index);

  // Exchanges everything but the item and slot sizes, which must be equal.
  void internalSwap(GenericHashTable& other);

  // A new dynamic bucket holding copies of `items`, capacity max(8, count).
  Bucket* bucketCreate(ItemSpan items);
  // Makes room for and counts one more item, doubling a full bucket; returns
  // the bucket, which may have moved. Throws kov::Exception "HashTable
  // overflow" when the capacity would pass 32 bits.
  Bucket* bucketPush(Bucket* bucket);
  // Grows the capacity to `allocCount`; returns the bucket, which may have moved.
  Bucket* bucketRealloc(Bucket* bucket, unsigned allocCount);
  // The bucket's last item.
  void* bucketBack(Bucket* bucket);
  // Removes item `index`, moving the later ones down.
  void bucketDelete(Bucket* bucket, unsigned index);

  size_t itemSize() const { return _itemSize; }
  size_t bucketSize() const { return _bucketSize; }
  size_t count() const { return _count; }
  size_t rehashSize() const { return _rehashSize; }
  size_t bucketCount() const { return _bucketCount; }
  size_t dynBucketCount() const { return _dynBucketCount; }

 protected:
  static constexpr size_t kBucketsPerWord = 32;
  static constexpr uint64_t kStateMask = 3;
  // Slots start at multiples of 8 bytes and dynamic items follow an 8-byte header.
  static constexpr size_t kMaxItemAlign = 8;

  static unsigned flagShift(size_t index) { return static_cast<unsigned>(2 * (index % kBucketsPerWord)); }
  static size_t flagWordCount(size_t bucketCount) { return (bucketCount + kBucketsPerWord - 1) / kBucketsPerWord; }

  uint8_t* slot(size_t index) const { return _buckets + index * _bucketSize; }
  Bucket* dynBucket(size_t index) const {
    Bucket* bucket;
    std::memcpy(&bucket, slot(index), sizeof bucket);
    return bucket;
  }

  size_t _itemSize;
  size_t _bucketSize;
  size_t _count = 0;
  // Item count at which the next insertion first grows the table.
  size_t _rehashSize = 0;
  uint8_t* _buckets = nullptr;
  size_t _bucketCount = 0;
  size_t _dynBucketCount = 0;
  uint64_t* _bucketFlags = nullptr;

 private:
  void setDynBucket(size_t index, Bucket* bucket) { std::memcpy(slot(index), &bucket, sizeof bucket); }
  size_t bucketBytes(size_t allocCount) const;
};

// Traits supplies:
//   using Key = ...; using Value = ...;
//   static uint32_t hashCode(const Key&);     // and, when Value differs from
//   static uint32_t hashCode(const Value&);   // Key, the code of a value (its key's)
//   static bool equals(const Value& stored, const Key&);
//   static bool equals(const Value& stored, const Value&);  // when Value differs
// Value must be trivially copyable and aligned to at most 8 bytes.
template <class Traits>
class HashTab : public GenericHashTable {
 public:
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;

  static_assert(std::is_trivially_copyable_v<Value>, "items are moved as raw bytes");
  static_assert(alignof(Value) <= kMaxItemAlign, "slots and dynamic buckets align items to 8 bytes");

  HashTab() : GenericHashTable(sizeof(Value)) {}

  // The stored value equal to `key`, or null. One bucket is searched.
  Value* find(const Key& key) const {
    if (_count == 0) return nullptr;
    KOV_ASSERT(_bucketCount > 0);
    return findIn(indexOf(Traits::hashCode(key)), key);
  }

  // Adds a copy of `value` unless an equal item is present; true when added.
  // May grow the table first.
  bool insert(const Value& value) {
    growIfFull();
    const size_t index = indexOf(Traits::hashCode(value));
    if (findIn(index, value)) return false;
    new (internalInsert(index)) Value(value);
    return true;
  }

  // Builds a value from `args` unless an item equal to `key` is present; the
  // new value, or null when `key` was present. The value must equal `key`.
  // May grow the table first.
  template <class... Args>
  Value* emplace(const Key& key, Args&&... args) {
    growIfFull();
    const size_t index = indexOf(Traits::hashCode(key));
    if (findIn(index, key)) return nullptr;
    void* room = internalInsert(index);
    try {
      return new (room) Value(std::forward<Args>(args)...);
    } catch (...) {
      // The new item is the bucket's last; take it out unbuilt.
      internalDelete(index, bucketItems(index).count - 1);
      throw;
    }
  }

  // Grows to the next bucket count of the prime series.
  void rehash() {
    const size_t newSize = findNextHashSize(_bucketCount);
    KOV_ASSERT(newSize > 0);
    rehash(newSize);
  }

  // Rebuilds with `newSize` buckets; the next growth comes at newSize -
  // newSize/3 items. Touches every item once. On failure the table is left as
  // it was.
  void rehash(size_t newSize) {
    KOV_ASSERT(newSize > _bucketCount);
    HashTab old;
    old.allocateBuckets(newSize);
    internalSwap(old);
    try {
      KOV_ASSERT(_bucketCount > 0);
      const size_t counter = old._count;
      _rehashSize = newSize - newSize / 3;
      KOV_ASSERT(_rehashSize > counter);
      moveItemsFrom(old, counter);
    } catch (...) {
      internalSwap(old);
      throw;
    }
  }

 private:
  size_t indexOf(uint32_t hashCode) const { return hashCode % _bucketCount; }

  void growIfFull() {
    if (_count >= _rehashSize) rehash();
    KOV_ASSERT(_bucketCount > 0);
  }

  template <class K>
  Value* findIn(size_t index, const K& key) const {
    const ItemSpan span = bucketItems(index);
    auto* item = reinterpret_cast<Value*>(span.items);
    for (unsigned i = 0; i < span.count; ++i, ++item)
      if (Traits::equals(*item, key)) return item;
    return nullptr;
  }

  // The old table holds no duplicates, so items are not compared.
  void moveItemsFrom(HashTab& old, size_t counter) {
    const size_t words = flagWordCount(old._bucketCount);
    size_t moved = 0;
    for (size_t word = 0; moved < counter && word < words; ++word) {
      uint64_t flags = old._bucketFlags[word];
      for (size_t index = word * kBucketsPerWord; flags != 0; ++index, flags >>= 2) {
        if ((flags & kStateMask) == 0) continue;
        const ItemSpan span = old.bucketItems(index);
        auto* item = reinterpret_cast<const Value*>(span.items);
        for (unsigned i = 0; i < span.count; ++i, ++item)
          std::memcpy(internalInsert(indexOf(Traits::hashCode(*item))), item, sizeof(Value));
        moved += span.count;
      }
    }
  }
};

}  // namespace kov
