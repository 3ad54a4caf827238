/*
 * Computes 32-bit hash codes and keeps an owning set of items chained through their own next
 * pointers. Insert calls Rehash once item_count reaches rehash_count, which is also how the first
 * bucket array comes to exist, then links the item into the chain its HashCode selects. UnlinkItem
 * recomputes the code to find that chain again, so an item whose code changed would be looked for
 * in the wrong place. Rehash swaps in a larger array and relinks the same items, so item pointers
 * survive growth.
 */
#include "kov_hash.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "kov_assert.h"

namespace kov {

namespace {

constexpr int kHashRotation = 3;

constexpr int kListPrimes[] = {29,     59,     127,     257,     521,     1049,    2099,
                               4201,   8419,   16843,   33703,   67409,   134837,  269683,
                               539389, 1078787, 2157587, 4315183, 8630387, 17260781};

// Bytes are read as unsigned so that values from 0x80 up enter the XOR without sign extension. For
// "ab", the first byte gives 0x61; rotated by 3 that is 0x308, and XOR 0x62 gives 0x36A.
uint32_t hashBytes(const unsigned char* p, const unsigned char* end) {
  uint32_t h = 0;
  for (; p != end; ++p) h = std::rotl(h, kHashRotation) ^ *p;
  return h;
}

// The modulus is unsigned, so a code with its top bit set still gives an index in range;
// bucket_count must not be zero. Code 0x36A (874) falls into bucket 4 of 29.
unsigned bucketOf(const HashListItem* item, int bucket_count) {
  return item->HashCode() % static_cast<unsigned>(bucket_count);
}

}  // namespace

uint32_t StringHashCode(const char* text) {
  auto* p = reinterpret_cast<const unsigned char*>(text);
  return hashBytes(p, p + std::strlen(text));
}

uint32_t MemoryHashCode(const void* data, int len) {
  if (len <= 0) return 0;
  auto* p = static_cast<const unsigned char*>(data);
  return hashBytes(p, p + len);
}

// Works on the bit pattern: 1.0 (0x3FF0000000000000) gives 0x3FF00000, and 0.0 and -0.0 get
// different codes although they compare equal.
uint32_t DoubleHashCode(double x) {
  const auto bits = std::bit_cast<uint64_t>(x);
  return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32);
}

// Passing the current count moves one step up the series: 0 gives 29, 29 gives 59, and 17260781
// gives 34521563 by the formula.
int FindNextHashSize(int n) {
  for (int prime : kListPrimes)
    if (prime > n) return prime;
  // Unsigned arithmetic: the wrap is defined and the caller detects it.
  return static_cast<int>(2u * static_cast<unsigned>(n) + 1u);
}

GenericHashList::~GenericHashList() {
  // Guarded so that the destructor cannot reach DeleteItems' assertion.
  if (buckets) DeleteItems(buckets, bucket_count);
  delete[] buckets;
}

void GenericHashList::Clear() {
  DeleteItems(buckets, bucket_count);
  item_count = 0;
}

void GenericHashList::DeleteItems(HashListItem** buckets, int count) {
  if (count > 0) KOV_ASSERT(buckets);
  for (int i = 0; i < count; ++i) {
    HashListItem* item = buckets[i];
    // The head is cleared first and next is read before its item is deleted, so the array holds no
    // pointer to a deleted item.
    buckets[i] = nullptr;
    while (item) {
      HashListItem* next = item->next;
      item->next = nullptr;
      delete item;
      item = next;
    }
  }
}

void GenericHashList::Insert(HashListItem* item) {
  KOV_ASSERT(item);
  KOV_ASSERT_TEXT(item->next == nullptr, "item->next==0");
  if (item_count >= rehash_count) Rehash();
  KOV_ASSERT(buckets);
  KOV_ASSERT(bucket_count);
  const unsigned index = bucketOf(item, bucket_count);
  KOV_ASSERT(buckets[index] != item);
  item->next = buckets[index];
  buckets[index] = item;
  ++item_count;
}

void GenericHashList::UnlinkItem(HashListItem* item) {
  if (bucket_count == 0) return;
  KOV_ASSERT(buckets);
  // Tracks the address of the link rather than the item, so removing the chain's head and removing
  // a later item are the same assignment.
  HashListItem** link = &buckets[bucketOf(item, bucket_count)];
  while (*link && *link != item) link = &(*link)->next;
  if (!*link) return;
  *link = item->next;
  item->next = nullptr;
  --item_count;
}

void GenericHashList::forEach(void (*fn)(HashListItem*)) {
  for (int i = 0; i < bucket_count; ++i)
    for (HashListItem* item = buckets[i]; item; item = item->next) fn(item);
}

void GenericHashList::Rehash() {
  const int new_size = FindNextHashSize(bucket_count);
  KOV_ASSERT(new_size>bucket_count);
  HashListItem** const prev_buckets = buckets;
  const int prev_count = bucket_count;
  // Until this succeeds the old array still belongs to the list, so a failed allocation leaves the
  // list unchanged.
  InitBuckets(new_size);
  // Freed also when the check after the move throws.
  const std::unique_ptr<HashListItem*[]> prev(prev_buckets);
  // Saturates: item_count cannot pass this bound, since the rebuild that
  // would follow fails the size check above first.
  constexpr int kMaxCount = std::numeric_limits<int32_t>::max();
  rehash_count = new_size > kMaxCount / 2 ? kMaxCount : 2 * new_size;
  Rehash(prev.get(), prev_count);
}

// Relinks without allocating and leaves item_count alone, which the final check compares with the
// items found. Pushing at the front can reverse the order of items that share a chain.
void GenericHashList::Rehash(HashListItem** prev_buckets, int count) {
  KOV_ASSERT(buckets!=prev_buckets);
  if (count > 0) KOV_ASSERT(prev_buckets);
  for (int i = 0; i < count; ++i) {
    HashListItem* item = prev_buckets[i];
    prev_buckets[i] = nullptr;
    while (item) {
      HashListItem* next = item->next;
      const unsigned index = bucketOf(item, bucket_count);
      item->next = buckets[index];
      buckets[index] = item;
      item = next;
    }
  }
  KOV_ASSERT(CheckInvariant());
}

void GenericHashList::InitBuckets(int hash_size) {
  KOV_ASSERT(hash_size > 0);
  buckets = new HashListItem*[hash_size]();
  bucket_count = hash_size;
}

bool GenericHashList::CheckInvariant() {
  if (bucket_count > 0) KOV_ASSERT(buckets);
  int calcItemCount = 0;
  for (int i = 0; i < bucket_count; ++i) {
    HashListItem* firstItem = buckets[i];
    for (HashListItem* item = firstItem; item; item = item->next) {
      // Tested inside the walk so that a chain that loops back on itself trips an assertion.
      KOV_ASSERT(calcItemCount<item_count);
      KOV_ASSERT(item->next != firstItem);
      const unsigned index = bucketOf(item, bucket_count);
      KOV_ASSERT(index == (unsigned)i);
      ++calcItemCount;
    }
  }
  return calcItemCount == item_count;
}

bool GenericHashList::CheckBucket(int index) {
  KOV_ASSERT(index>=0);
  KOV_ASSERT(index<bucket_count);
  KOV_ASSERT(buckets);
  int count = 0;
  HashListItem* firstItem = buckets[index];
  for (HashListItem* item = firstItem; item; item = item->next) {
    KOV_ASSERT(count<item_count);
    KOV_ASSERT(item->next != firstItem);
    const unsigned i = bucketOf(item, bucket_count);
    KOV_ASSERT((unsigned)index == i);
    ++count;
  }
  return true;
}

void GenericHashList::Swap(GenericHashList& other) {
  std::swap(buckets, other.buckets);
  std::swap(bucket_count, other.bucket_count);
  std::swap(item_count, other.item_count);
  std::swap(rehash_count, other.rehash_count);
}

}  // namespace kov
