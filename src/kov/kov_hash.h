// Hash codes and the intrusive hash list.
//
// The hash-code functions give the 32-bit codes that kov::HashTab and
// kov::GenericHashList take bucket indexes from. kov::GenericHashList keeps
// objects derived from kov::HashListItem in singly linked chains hanging from a
// prime number of buckets; the chain link lives in the item, so linking
// allocates nothing.
#pragma once

#include <cstdint>

namespace kov {

// h = 0; for each byte b up to the terminator: h = rotl(h, 3) ^ b.
// StringHashCode("") is 0, StringHashCode("ab") is 0x36A.
uint32_t StringHashCode(const char* text);

// The StringHashCode rule over `len` bytes of `data` (len >= 0); 0 for len 0.
uint32_t MemoryHashCode(const void* data, int len);

// Low 32 bits of the IEEE-754 bit pattern of `x` XOR its high 32 bits.
uint32_t DoubleHashCode(double x);

// The first bucket count of the list's prime series (29, 59, 127, ...,
// 17260781) greater than `n`; past the last prime, 2n + 1 computed in 32 bits,
// so a result that does not exceed `n` signals overflow.
int FindNextHashSize(int n);

// Base of the objects a kov::GenericHashList holds. The hash code must not
// change while the item is in a list.
class HashListItem {
 public:
  HashListItem() = default;
  HashListItem(const HashListItem&) = delete;
  HashListItem& operator=(const HashListItem&) = delete;
  virtual ~HashListItem() = default;

  virtual uint32_t HashCode() const = 0;

  // Next item of the same chain; null at the chain's end and while unlinked.
  HashListItem* next = nullptr;
};

// Intrusive hash set. Owns every linked item and deletes it through its
// virtual destructor. Holds on average up to two items per bucket: at
// 2 x bucket_count items the next Insert rebuilds with the next prime.
// Not thread-safe. Broken invariants are reported through KOV_ASSERT.
class GenericHashList {
 public:
  GenericHashList() = default;
  GenericHashList(const GenericHashList&) = delete;
  GenericHashList& operator=(const GenericHashList&) = delete;
  // Deletes every item, then frees the bucket array.
  ~GenericHashList();

  // Deletes every item; the bucket array and its size stay.
  void Clear();

  // Links `item` (which must be unlinked) at the front of its chain; takes
  // ownership. Constant time apart from rebuilds; the first call allocates
  // 29 buckets.
  void Insert(HashListItem* item);

  // Takes `item` out of its chain, clears its `next` and hands ownership back.
  // Does nothing when the list has no buckets or `item` is not in its chain.
  // Walks one chain.
  void UnlinkItem(HashListItem* item);

  // Calls `fn` for every item, bucket by bucket and along each chain. `fn`
  // must not add, remove or delete items.
  void forEach(void (*fn)(HashListItem*));

  // Rebuilds with the next bucket count and checks the result.
  void Rehash();

  // Moves every item of the `count` chains of `prev_buckets` into the current
  // buckets, then asserts CheckInvariant().
  void Rehash(HashListItem** prev_buckets, int count);

  // A new zeroed array of `hash_size` chain heads replaces `buckets`; the
  // previous array is left to the caller.
  void InitBuckets(int hash_size);

  // Empties `count` chains of `buckets`, deleting every item.
  static void DeleteItems(HashListItem** buckets, int count);

  // Walks all chains; true when the items counted equal item_count. Calls
  // every item's HashCode().
  bool CheckInvariant();

  // Checks one chain; returns true when it passes.
  bool CheckBucket(int index);

  void Swap(GenericHashList& other);

  int bucketCount() const { return bucket_count; }
  int itemCount() const { return item_count; }
  int rehashCount() const { return rehash_count; }

 protected:
  HashListItem** buckets = nullptr;
  int32_t bucket_count = 0;
  int32_t item_count = 0;
  // Item count at which the next Insert rebuilds.
  int32_t rehash_count = 0;
};

}  // namespace kov
