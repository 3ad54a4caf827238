/*
 * Keeps type-erased arrays of raw bytes; the item size is passed in on each call because the
 * object does not store it, so one vector must be given the same size throughout. Operations that
 * lengthen a vector while keeping its items go through SetCount, which picks a capacity and lets
 * Allocate resize the block; whole-content assignment goes through Recreate, which drops the old
 * bytes when it must grow. Either may move the block, so item addresses are computed after the
 * call.
 */
#include "kov_vectors.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kov_except.h"

namespace kov {

namespace {

constexpr int64_t kGrowthExtra = 8;

// The sign is tested before the cast, since a negative count would turn into a huge size_t.
size_t byteSize(int64_t n, size_t item_size) {
  size_t bytes;
  if (n < 0 || __builtin_mul_overflow(static_cast<size_t>(n), item_size, &bytes)) ThrowStorageError();
  return bytes;
}

// A count past the int range is an exhausted allocation, never a wrap.
int checkedCount(int64_t n) {
  // Callers add in 64 bits, so 2147483647 + 1 arrives here intact and throws before any storage is
  // touched.
  if (n > INT_MAX) ThrowStorageError();
  return static_cast<int>(n);
}

}  // namespace

GenericVector::GenericVector(int count, size_t item_size) {
  KOV_ASSERT(item_size>0);
  const size_t bytes = byteSize(count, item_size);
  if (bytes > 0) {
    _data = static_cast<char*>(malloc(bytes));
    if (_data == nullptr) ThrowStorageError();
  }
  _allocCount = count;
  _count = count;
}

GenericVector::GenericVector(const GenericVector& other, size_t item_size) : GenericVector(other._count, item_size) {
  if (_count > 0) memcpy(_data, other._data, static_cast<size_t>(_count) * item_size);
}

GenericVector::~GenericVector() { free(_data); }

void GenericVector::Clear() noexcept {
  free(_data);
  _data = nullptr;
  _allocCount = 0;
  _count = 0;
}

void GenericVector::Swap(GenericVector& other) noexcept {
  std::swap(_data, other._data);
  std::swap(_allocCount, other._allocCount);
  std::swap(_count, other._count);
}

void GenericVector::Allocate(int n, size_t item_size) {
  KOV_ASSERT(item_size>0);
  KOV_ASSERT(_count<=_allocCount);
  if (_allocCount >= n) return;
  // realloc leaves the old block intact when it fails, and the members are set only after success,
  // so the throw costs no items.
  void* block = realloc(_data, byteSize(n, item_size));
  if (block == nullptr) ThrowStorageError();
  _data = static_cast<char*>(block);
  _allocCount = n;
}

void GenericVector::Recreate(int newCount, size_t item_size) {
  KOV_ASSERT(item_size>0);
  KOV_ASSERT(newCount>=0);
  if (_allocCount >= newCount) {
    _count = newCount;
    return;
  }
  // Clear zeroes the members, so if malloc then fails the destructor does not free the old block
  // again.
  Clear();
  void* block = malloc(byteSize(newCount, item_size));
  if (block == nullptr) ThrowStorageError();
  _data = static_cast<char*>(block);
  _allocCount = newCount;
  _count = newCount;
}

void GenericVector::SetCount(int newCount, size_t item_size) {
  KOV_ASSERT(newCount>=0);
  KOV_ASSERT(item_size>0);
  if (newCount > _allocCount) {
    // The rule starts from the count, not the capacity: a full vector of 8 items asked for a ninth
    // gets 2 x 8 + 8 = 24 slots, while a request for 100 gets exactly 100.
    int64_t rule = 2 * static_cast<int64_t>(_count) + kGrowthExtra;
    if (rule > INT_MAX) rule = INT_MAX;
    int capacity = newCount > rule ? newCount : static_cast<int>(rule);
    size_t bytes;
    // Spare room is given up when its byte size overflows; Allocate still throws if the bare need
    // overflows too.
    if (__builtin_mul_overflow(static_cast<size_t>(capacity), item_size, &bytes)) capacity = newCount;
    Allocate(capacity, item_size);
  }
  _count = newCount;
}

void* GenericVector::PushBack(size_t item_size) {
  KOV_ASSERT(item_size>0);
  const int index = _count;
  SetCount(checkedCount(static_cast<int64_t>(_count) + 1), item_size);
  return itemAt(index, item_size);
}

void GenericVector::AppendVector(const GenericVector& vector, size_t item_size) {
  KOV_ASSERT(item_size>0);
  // The length is read before SetCount, which would change it when `vector` is this one: 3 items
  // appended to themselves give 6.
  const int n = vector._count;
  if (n == 0) return;
  const int old = _count;
  SetCount(checkedCount(static_cast<int64_t>(old) + n), item_size);
  // Read the source only now: appending to itself may have moved it.
  memcpy(itemAt(old, item_size), vector._data, static_cast<size_t>(n) * item_size);
}

void GenericVector::DeleteAt(int index, unsigned delete_count, size_t item_size) {
  KOV_ASSERT(ValidIndex(index));
  KOV_ASSERT(_data!=0);
  KOV_ASSERT(delete_count>0);
  KOV_ASSERT(index>=0);
  // The sum is 64 bits wide because delete_count may exceed the int range. With 5 items, index 1
  // and delete_count 2, tail is 3: items 3 and 4 move to 1 and 2, and 3 remain.
  const int64_t tail = static_cast<int64_t>(index) + delete_count;
  if (tail > _count) return;
  memmove(itemAt(index, item_size), itemAt(static_cast<int>(tail), item_size),
          static_cast<size_t>(_count - tail) * item_size);
  _count -= static_cast<int>(delete_count);
}

void* GenericVector::InsertAt(int index, unsigned insert_count, size_t item_size) {
  KOV_ASSERT(index>=0);
  KOV_ASSERT(index<=Count());
  KOV_ASSERT(insert_count>0);
  KOV_ASSERT(item_size>0);
  const int old = _count;
  SetCount(checkedCount(static_cast<int64_t>(old) + insert_count), item_size);
  char* slot = itemAt(index, item_size);
  // The ranges may overlap, hence memmove. With 5 items, index 2 and 3 slots, items 2 to 4 move to
  // 5 to 7; the opened slots keep stale bytes until the caller fills them.
  memmove(slot + static_cast<size_t>(insert_count) * item_size, slot, static_cast<size_t>(old - index) * item_size);
  return slot;
}

void GenericVector::MoveItem(int new_index, int old_index, size_t item_size) {
  KOV_ASSERT(item_size>0);
  KOV_ASSERT(new_index>=0);
  KOV_ASSERT(new_index<Count());
  KOV_ASSERT(old_index>=0);
  KOV_ASSERT(old_index<Count());
  KOV_ASSERT(BUFFER_SIZE>=item_size);
  if (new_index == old_index) return;
  char buffer[BUFFER_SIZE];
  memcpy(buffer, itemAt(old_index, item_size), item_size);
  // The saved item leaves one slot free, and the items between close up over it: moving 4 to 1
  // shifts items 1 to 3 up, moving 1 to 4 shifts items 2 to 4 down.
  if (new_index < old_index) {
    memmove(itemAt(new_index + 1, item_size), itemAt(new_index, item_size),
            static_cast<size_t>(old_index - new_index) * item_size);
  } else {
    memmove(itemAt(old_index, item_size), itemAt(old_index + 1, item_size),
            static_cast<size_t>(new_index - old_index) * item_size);
  }
  memcpy(itemAt(new_index, item_size), buffer, item_size);
}

void GenericVector::Assign(const GenericVector& source, size_t item_size) {
  if (&source == this) return;
  Recreate(source._count, item_size);
  // Assigning nothing needs neither storage nor a source.
  if (_count == 0) return;
  KOV_ASSERT(_data != nullptr);
  KOV_ASSERT(source._data != nullptr);
  memcpy(_data, source._data, static_cast<size_t>(_count) * item_size);
}

void GenericVector::Assign(const GenericVector& source, int index, unsigned n, size_t item_size) {
  KOV_ASSERT(source.ValidIndex(index));
  // ValidIndex makes this at least 1, and clipping in unsigned keeps an n above the int range from
  // turning negative: 10 items from index 7 with n = 5 copy 3.
  const unsigned available = static_cast<unsigned>(source._count - index);
  const int count = static_cast<int>(n < available ? n : available);
  Recreate(count, item_size);
  // memmove: the source may be this vector, whose block Recreate kept.
  if (count > 0) memmove(_data, source.itemAt(index, item_size), static_cast<size_t>(count) * item_size);
}

void GenericVector::Assign(const void* source, int n, size_t item_size) {
  Recreate(n, item_size);
  if (n > 0) memcpy(_data, source, static_cast<size_t>(n) * item_size);
}

void GenericVector::AssignItems(int index, const GenericVector& vector, int vector_index, unsigned n,
                                size_t item_size) {
  KOV_ASSERT(item_size>0);
  KOV_ASSERT(ValidIndex(index) || index==_count);
  KOV_ASSERT(vector.ValidIndex(vector_index));
  const unsigned available = static_cast<unsigned>(vector._count - vector_index);
  const int count = static_cast<int>(n < available ? n : available);
  if (count == 0) return;
  // With 5 items, index 3 and count 4, end is 7: two items are overwritten and two added. A run
  // that ends inside leaves the count alone.
  const int end = checkedCount(static_cast<int64_t>(index) + count);
  if (end > _count) SetCount(end, item_size);
  // Read the source only now and with memmove: it may be this vector.
  memmove(itemAt(index, item_size), vector.itemAt(vector_index, item_size), static_cast<size_t>(count) * item_size);
}

void GenericVector::AssignItems(int index, const void* source, unsigned n, size_t item_size) {
  KOV_ASSERT(item_size>0);
  KOV_ASSERT(ValidIndex(index) || index==_count);
  if (n == 0) return;
  const int end = checkedCount(static_cast<int64_t>(index) + n);
  if (end > _count) SetCount(end, item_size);
  memcpy(itemAt(index, item_size), source, static_cast<size_t>(n) * item_size);
}

}  // namespace kov
