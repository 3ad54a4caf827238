/*
 * Manages one heap block as an array of untyped items; callers pass the item size, which must stay
 * the same for an array's whole life. Growth runs through grow and internalAllocate, and the count
 * is raised only after that succeeds, so a failed growth throws with the old contents intact.
 * Items are moved as raw bytes; no constructor or destructor of theirs runs. Pointers into the
 * block last only until it is reallocated or freed.
 */
#include "kov_array.h"

#include <cstdlib>
#include <cstring>

#include "kov_except.h"

namespace kov {

namespace {

constexpr size_t kGrowthExtra = 8;

// Bytes of `n` items; a product past size_t is an exhausted allocation.
size_t byteSize(size_t n, size_t item_size) {
  size_t bytes;
  if (__builtin_mul_overflow(n, item_size, &bytes)) ThrowStorageError();
  return bytes;
}

// A wrapped sum would look small enough to pass the capacity check, so it throws instead.
size_t checkedSum(size_t a, size_t b) {
  size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) ThrowStorageError();
  return sum;
}

}  // namespace

GenericArray::GenericArray(size_t count, size_t item_size) {
  KOV_ASSERT(item_size>0);
  const size_t bytes = byteSize(count, item_size);
  if (bytes > 0) {
    _data = static_cast<char*>(malloc(bytes));
    if (_data == nullptr) ThrowStorageError();
  }
  _allocCount = count;
  _count = count;
}

GenericArray::GenericArray(const void* source, size_t count, size_t item_size) : GenericArray(count, item_size) {
  if (_data != nullptr) memcpy(_data, source, count * item_size);
}

GenericArray::GenericArray(GenericArray&& other) noexcept
    : _data(other._data), _allocCount(other._allocCount), _count(other._count) {
  other._data = nullptr;
  other._allocCount = 0;
  other._count = 0;
}

GenericArray::~GenericArray() { free(_data); }

void GenericArray::clear() noexcept {
  free(_data);
  _data = nullptr;
  _allocCount = 0;
  _count = 0;
}

void GenericArray::internalSwap(GenericArray& other) noexcept {
  std::swap(_data, other._data);
  std::swap(_allocCount, other._allocCount);
  std::swap(_count, other._count);
}

void GenericArray::internalAllocate(size_t n, size_t item_size) {
  KOV_ASSERT(item_size>0);
  KOV_ASSERT(_count <= _allocCount);
  if (_allocCount >= n) return;
  // On failure realloc leaves the old block valid, so _data is replaced only after the null check.
  void* block = realloc(_data, byteSize(n, item_size));
  if (block == nullptr) ThrowStorageError();
  _data = static_cast<char*>(block);
  _allocCount = n;
}

void GenericArray::grow(size_t need, size_t item_size) {
  // The rule's capacity saturates; only `need` itself must be reachable.
  size_t rule = _count / 2 + kGrowthExtra;
  // With 10 items and a need of 11, the rule gives 10 / 2 + 8 + 10 = 23; a need of 100 is taken as
  // it is.
  if (__builtin_add_overflow(rule, _count, &rule)) rule = need;
  size_t capacity = need > rule ? need : rule;
  size_t bytes;
  if (__builtin_mul_overflow(capacity, item_size, &bytes)) capacity = need;
  internalAllocate(capacity, item_size);
}

// Items gained here are left uninitialised; lowering the count keeps the block.
void GenericArray::internalSetCountNz(size_t n, size_t item_size) {
  if (n > _allocCount) grow(n, item_size);
  _count = n;
}

void GenericArray::internalSetCountZ(size_t n, size_t item_size) {
  KOV_ASSERT(item_size>0);
  const size_t old = _count;
  internalSetCountNz(n, item_size);
  // Going from 3 to 5 items clears items 3 and 4 only.
  if (n > old) memset(itemAt(old, item_size), 0, (n - old) * item_size);
}

// Old contents are not carried over into a new block, which starts zeroed; a block that is large
// enough is reused with its bytes as they are. The old block is freed first, so a failed
// allocation leaves the array empty.
void GenericArray::internalRecreate(size_t n, size_t item_size) {
  KOV_ASSERT(item_size>0);
  if (_allocCount >= n) {
    _count = n;
    return;
  }
  clear();
  void* block = calloc(1, byteSize(n, item_size));
  if (block == nullptr) ThrowStorageError();
  _data = static_cast<char*>(block);
  _allocCount = n;
  _count = n;
}

// `source` must lie outside this array, whose block may be freed before the copy.
void GenericArray::internalAssign(const void* source, size_t n, size_t item_size) {
  KOV_ASSERT(item_size > 0);
  internalRecreate(n, item_size);
  // Assigning nothing needs neither storage nor a source.
  if (n == 0) return;
  KOV_ASSERT(_data != nullptr);
  KOV_ASSERT(source != nullptr);
  memcpy(_data, source, n * item_size);
}

void* GenericArray::pushBackGrowing(size_t item_size) {
  KOV_ASSERT(item_size>0);
  if (_count == _allocCount) grow(checkedSum(_count, 1), item_size);
  return itemAt(_count++, item_size);
}

void GenericArray::internalAppendArray(const void* source, size_t n, size_t item_size) {
  if (n == 0) return;
  KOV_ASSERT(item_size>0);
  const size_t need = checkedSum(_count, n);
  // If growth is needed, `source` must not point into this block, which realloc may move.
  if (need > _allocCount) grow(need, item_size);
  memcpy(itemAt(_count, item_size), source, n * item_size);
  _count = need;
}

void* GenericArray::internalInsert(size_t index, size_t item_size) {
  KOV_ASSERT(index <= count());
  KOV_ASSERT(item_size>0);
  if (_count == _allocCount) grow(checkedSum(_count, 1), item_size);
  char* slot = itemAt(index, item_size);
  // With 5 items and index 2, items 2 to 4 move to 3 to 5; the slot still holds old bytes for the
  // caller to overwrite.
  memmove(slot + item_size, slot, (_count - index) * item_size);
  ++_count;
  return slot;
}

void GenericArray::internalDelete(size_t index, size_t n, size_t item_size) {
  if (n == 0 || index >= _count) return;
  // Comparing with _count - index avoids an overflow of index + n. With 5 items, index 3 and n 10,
  // n becomes 2 and 3 items remain.
  if (n > _count - index) n = _count - index;
  KOV_ASSERT(_data != 0);
  const size_t tail = index + n;
  memmove(itemAt(index, item_size), itemAt(tail, item_size), (_count - tail) * item_size);
  _count -= n;
}

void GenericArray::internalMoveItem(size_t new_index, size_t old_index, void* temp_buffer, size_t item_size) {
  KOV_ASSERT(item_size>0);
  KOV_ASSERT(new_index<count());
  KOV_ASSERT(old_index<count());
  if (new_index == old_index) return;
  memcpy(temp_buffer, itemAt(old_index, item_size), item_size);
  // Moving item 4 to index 1 shifts items 1 to 3 up by one; moving item 1 to index 4 shifts items
  // 2 to 4 down.
  if (new_index < old_index) {
    memmove(itemAt(new_index + 1, item_size), itemAt(new_index, item_size), (old_index - new_index) * item_size);
  } else {
    memmove(itemAt(old_index, item_size), itemAt(old_index + 1, item_size), (new_index - old_index) * item_size);
  }
  memcpy(itemAt(new_index, item_size), temp_buffer, item_size);
}

void GenericArray::internalSwapItem(size_t indexA, size_t indexB, void* temp_buffer, size_t item_size) {
  if (indexA == indexB) return;
  KOV_ASSERT(item_size>0);
  KOV_ASSERT(indexA<count());
  KOV_ASSERT(indexB<count());
  KOV_ASSERT(temp_buffer != nullptr);
  memcpy(temp_buffer, itemAt(indexA, item_size), item_size);
  memcpy(itemAt(indexA, item_size), itemAt(indexB, item_size), item_size);
  memcpy(itemAt(indexB, item_size), temp_buffer, item_size);
}

}  // namespace kov
