/*
 * Manages the raw storage of a hash table whose items are plain bytes: one block of slots and flag
 * words, plus a heap bucket for each slot that overflows. The typed layer picks a bucket index,
 * calls internalInsert for uninitialised room and writes the item there itself; hashing and
 * comparing do not happen here. The 2-bit state of a bucket decides how its slot is read, as items
 * or as a pointer, so slot and state have to change together. Buckets must be allocated before an
 * insertion, and _count and _dynBucketCount follow each insertion and removal.
 */
#include "kov_hashtable.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "kov_except.h"

namespace kov {

namespace {

constexpr size_t kTablePrimes[] = {31,      61,      127,     241,     487,      967,      1931,     3847,
                                   7681,    15361,   30727,   61441,   122887,   245771,   491527,   983063,
                                   1966123, 3932167, 7864331, 15728681, 31457287, 62914619};

constexpr size_t kPointerSlot = 8;
constexpr size_t kSlotAlign = 16;
constexpr size_t kMinInplacePair = 9;
constexpr size_t kMaxInplacePair = 128;
// Has to stay below INPLACE_COUNT_OVERFLOW, because the 2-bit state doubles as the in-place item
// count.
constexpr uint8_t kMaxInplace = 2;
constexpr uint32_t kFirstDynCapacity = 8;

size_t checkedMul(size_t a, size_t b) {
  size_t r;
  if (__builtin_mul_overflow(a, b, &r)) ThrowStorageError();
  return r;
}

size_t checkedAdd(size_t a, size_t b) {
  size_t r;
  if (__builtin_add_overflow(a, b, &r)) ThrowStorageError();
  return r;
}

}  // namespace

// Past the last prime the result is 2n + 1, so 62914619 gives 125829239.
size_t findNextHashSize(size_t n) {
  for (size_t prime : kTablePrimes)
    if (prime > n) return prime;
  return 2 * n + 1;
}

GenericHashTable::GenericHashTable(size_t itemSize) : _itemSize(itemSize), _bucketSize(calcBucketSize(itemSize)) {}

GenericHashTable::~GenericHashTable() {
  try {
    freeDynBuckets();
    KOV_ASSERT(_dynBucketCount == 0);
  } catch (...) {
    // The assertion hook has logged the failure; a destructor must not throw.
  }
  std::free(_buckets);
}

// Testing itemSize against half the maximum first keeps the doubling from overflowing. Items of 4
// bytes get slots of 8, items of 12 get 32 (24 rounded up), items of 64 get 128, and items of 65
// fall back to a pointer slot of 8.
size_t GenericHashTable::calcBucketSize(size_t itemSize) {
  if (itemSize <= kMaxInplacePair / 2 && 2 * itemSize >= kMinInplacePair)
    return (2 * itemSize + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
  return kPointerSlot;
}

void GenericHashTable::allocateBuckets(size_t count) {
  KOV_ASSERT(_buckets == nullptr);
  KOV_ASSERT(_bucketCount==0);
  const size_t slotBytes = checkedMul(count, _bucketSize);
  // Slot sizes are multiples of 8, so the flag words that follow the slots are aligned for
  // uint64_t. With 31 buckets of 16 bytes the slots take 496 bytes and one flag word follows at
  // offset 496.
  const size_t flagBytes = flagWordCount(count) * sizeof(uint64_t);
  auto* block = static_cast<uint8_t*>(std::malloc(checkedAdd(slotBytes, flagBytes)));
  if (!block) ThrowStorageError();
  _buckets = block;
  _bucketCount = count;
  _bucketFlags = reinterpret_cast<uint64_t*>(block + slotBytes);
  // Zeroed flags mark every bucket as empty, which is why the slots themselves can stay
  // uninitialised.
  std::memset(_bucketFlags, 0, flagBytes);
}

void GenericHashTable::internalFree() {
  // Must run before the block is freed, since the dynamic bucket pointers and the flags that
  // identify them are stored in it.
  freeDynBuckets();
  KOV_ASSERT(_dynBucketCount == 0);
  std::free(_buckets);
  _count = 0;
  _rehashSize = 0;
  _buckets = nullptr;
  _bucketCount = 0;
  _dynBucketCount = 0;
  _bucketFlags = nullptr;
}

void GenericHashTable::freeDynBuckets() {
  if (!_bucketFlags) return;
  const size_t words = flagWordCount(_bucketCount);
  for (size_t word = 0; word < words; ++word) {
    // A local copy is shifted two bits per bucket, so clearing a state in the table does not
    // disturb the scan, and the inner loop stops once no occupied bucket is left in the word.
    uint64_t flags = _bucketFlags[word];
    for (size_t index = word * kBucketsPerWord; flags != 0; ++index, flags >>= 2)
      if ((flags & kStateMask) == INPLACE_COUNT_OVERFLOW) internalDeleteBucket(index);
  }
}

void* GenericHashTable::internalInsert(size_t index) {
  KOV_ASSERT(index < _bucketCount);
  uint8_t* place = slot(index);
  const uint8_t cnt = bucketFlags(index);
  void* room;
  // With the slot sizes of calcBucketSize, a bucket holding one item in place has room for a
  // second, so only counts 0 (items over 64 bytes) and 2 go on to the next branch.
  if (cnt < kMaxInplace && (cnt + 1) * _itemSize <= _bucketSize) {
    room = place + cnt * _itemSize;
    setBucketFlags(index, cnt + 1);
  } else if (cnt == kMaxInplace || cnt == 0) {
    // The in-place items are copied to the heap before setDynBucket overwrites their slot with the
    // pointer. A third 8-byte item thus lands at index 2 of a new bucket with capacity 8.
    Bucket* bucket = bucketPush(bucketCreate({place, cnt}));
    setDynBucket(index, bucket);
    setBucketFlags(index, INPLACE_COUNT_OVERFLOW);
    ++_dynBucketCount;
    room = bucketBack(bucket);
  } else {
    KOV_ASSERT(cnt == INPLACE_COUNT_OVERFLOW);
    // The push may move the bucket, so the returned pointer has to be stored back in the slot. If
    // it throws, the slot still points to the old, unchanged bucket.
    Bucket* bucket = bucketPush(dynBucket(index));
    setDynBucket(index, bucket);
    room = bucketBack(bucket);
  }
  ++_count;
  return room;
}

void GenericHashTable::internalDelete(size_t bucketIndex, unsigned itemIndex) {
  KOV_ASSERT(_bucketFlags);
  KOV_ASSERT(bucketIndex < _bucketCount);
  const uint8_t cnt = bucketFlags(bucketIndex);
  KOV_ASSERT(cnt > 0);
  if (cnt == INPLACE_COUNT_OVERFLOW) {
    // The state stays 3 even when the last item goes, so later insertions reuse this dynamic
    // bucket instead of the slot.
    bucketDelete(dynBucket(bucketIndex), itemIndex);
  } else {
    KOV_ASSERT(itemIndex < cnt);
    uint8_t* item = slot(bucketIndex) + itemIndex * _itemSize;
    std::memmove(item, item + _itemSize, (cnt - itemIndex - 1) * _itemSize);
    setBucketFlags(bucketIndex, cnt - 1);
  }
  --_count;
}

void GenericHashTable::internalDeleteBucket(size_t index) {
  KOV_ASSERT(_bucketFlags);
  KOV_ASSERT(index < _bucketCount);
  const uint8_t cnt = bucketFlags(index);
  if (cnt == INPLACE_COUNT_OVERFLOW) {
    Bucket* bucket = dynBucket(index);
    // Subtracts the whole bucket at once, so callers must not also lower _count for its items.
    _count -= bucket->count;
    std::free(bucket);
    --_dynBucketCount;
  } else {
    _count -= cnt;
  }
  setBucketFlags(index, 0);
}

// Exchanges pointers and counters only, without touching items; the typed rehash uses it both to
// install a new block and to put the old one back after a failure.
void GenericHashTable::internalSwap(GenericHashTable& other) {
  KOV_ASSERT(_itemSize == other._itemSize);
  KOV_ASSERT(_bucketSize == other._bucketSize);
  std::swap(_count, other._count);
  std::swap(_rehashSize, other._rehashSize);
  std::swap(_buckets, other._buckets);
  std::swap(_bucketCount, other._bucketCount);
  std::swap(_dynBucketCount, other._dynBucketCount);
  std::swap(_bucketFlags, other._bucketFlags);
}

size_t GenericHashTable::bucketBytes(size_t allocCount) const {
  return checkedAdd(sizeof(Bucket), checkedMul(allocCount, _itemSize));
}

GenericHashTable::Bucket* GenericHashTable::bucketCreate(ItemSpan items) {
  const uint32_t allocCount = std::max(kFirstDynCapacity, uint32_t{items.count});
  auto* bucket = static_cast<Bucket*>(std::malloc(bucketBytes(allocCount)));
  if (!bucket) ThrowStorageError();
  bucket->count = items.count;
  bucket->allocCount = allocCount;
  if (items.count) std::memcpy(bucket->items(), items.items, items.count * _itemSize);
  return bucket;
}

GenericHashTable::Bucket* GenericHashTable::bucketPush(Bucket* bucket) {
  KOV_ASSERT(bucket);
  if (bucket->count >= bucket->allocCount) {
    // Doubled in 64 bits so that the limit check sees the true value: 8 becomes 16, while 2^31
    // becomes 2^32 and is refused before anything changes.
    const uint64_t newCount = 2 * uint64_t{std::max(bucket->allocCount, bucket->count)};
    if (newCount > std::numeric_limits<uint32_t>::max()) throw Exception("HashTable overflow");
    bucket = bucketRealloc(bucket, static_cast<unsigned>(newCount));
  }
  ++bucket->count;
  return bucket;
}

GenericHashTable::Bucket* GenericHashTable::bucketRealloc(Bucket* bucket, unsigned allocCount) {
  KOV_ASSERT(bucket);
  KOV_ASSERT(bucket->allocCount < allocCount);
  KOV_ASSERT(bucket->count < allocCount);
  auto* grown = static_cast<Bucket*>(std::realloc(bucket, bucketBytes(allocCount)));
  // A failed realloc leaves the old block valid and still owned by its slot, so throwing here
  // loses no items.
  if (!grown) ThrowStorageError();
  grown->allocCount = allocCount;
  return grown;
}

void* GenericHashTable::bucketBack(Bucket* bucket) {
  KOV_ASSERT(bucket);
  KOV_ASSERT(bucket->count > 0);
  return bucket->items() + (bucket->count - 1) * _itemSize;
}

void GenericHashTable::bucketDelete(Bucket* bucket, unsigned index) {
  KOV_ASSERT(bucket);
  KOV_ASSERT_TEXT(bucket->count > index, "count > index");
  uint8_t* item = bucket->items() + index * _itemSize;
  // The ranges overlap, hence memmove; removing the last item moves zero bytes. The capacity is
  // not reduced.
  std::memmove(item, item + _itemSize, (bucket->count - index - 1) * _itemSize);
  --bucket->count;
}

}  // namespace kov
