// Growable arrays: the type-erased core kov::GenericArray and the typed
// template kov::Array over it.
//
// The core knows only the item size: it moves items as raw bytes and never
// runs constructors or destructors. Every operation that takes an item size
// takes it as its last argument. kov::Array adds construction and destruction
// of the items unless `isTrivial` is set.
//
// Growth: when the capacity is short, the new capacity is the larger of the
// needed count and count + count / 2 + 8 (8, 20, 38, 65, ... one push at a
// time). Storage never shrinks except through clear(). A failed allocation,
// or a count or byte size that would overflow, throws std::bad_alloc
// (kov::ThrowStorageError); a failed growth leaves the array as it was.
// Broken preconditions are assertion failures (kov::assertFailHook).
//
// Not synchronised: one array is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "kov_assert.h"

namespace kov {

class GenericArray {
 public:
  // Empty: no storage, all fields zero.
  GenericArray() noexcept = default;
  // `count` items of undetermined content (no storage when count is 0).
  GenericArray(size_t count, size_t item_size);
  // `count` items copied from `source`.
  GenericArray(const void* source, size_t count, size_t item_size);
  // Takes over `other`'s storage and leaves `other` empty.
  GenericArray(GenericArray&& other) noexcept;
  // Frees the storage; items are not destroyed (the typed layer does that).
  ~GenericArray();

  GenericArray(const GenericArray&) = delete;
  GenericArray& operator=(const GenericArray&) = delete;

  // Frees the storage; all three fields become 0.
  void clear() noexcept;

  size_t count() const noexcept { return _count; }
  size_t allocCount() const noexcept { return _allocCount; }
  bool validIndex(size_t index) const noexcept { return index < _count; }
  void* data() noexcept { return _data; }
  const void* data() const noexcept { return _data; }

  // Exchanges all three fields.
  void internalSwap(GenericArray& other) noexcept;

  // Reserves exactly `n` items when the capacity is below `n`; count and
  // items stay.
  void internalAllocate(size_t n, size_t item_size);
  // Count becomes `n`; new items are not initialised.
  void internalSetCountNz(size_t n, size_t item_size);
  // As internalSetCountNz, and the items added are zero bytes.
  void internalSetCountZ(size_t n, size_t item_size);
  // Holds `n` items without keeping content. A short capacity frees the old
  // block and allocates `n` zeroed items; a failed allocation leaves the
  // array empty. Otherwise only the count changes and the bytes stay.
  void internalRecreate(size_t n, size_t item_size);
  // internalRecreate(n), then copies `n` items from `source`, which must not
  // lie in this array's storage.
  void internalAssign(const void* source, size_t n, size_t item_size);
  // Appends one slot of undetermined content and returns its address.
  // Inline while there is room; growth is out of line.
  void* internalPushBack(size_t item_size) {
    if (_count < _allocCount && item_size > 0) return itemAt(_count++, item_size);
    return pushBackGrowing(item_size);
  }
  // Appends `n` items copied from `source`, which must not lie in this
  // array's storage; n = 0 does nothing.
  void internalAppendArray(const void* source, size_t n, size_t item_size);
  // Opens one slot at `index` (0 to count()), shifting the later items up;
  // returns the slot's address for the caller to fill.
  void* internalInsert(size_t index, size_t item_size);
  // Removes up to `n` items from `index`, cut at the end; n = 0 or an index
  // at or beyond count() does nothing. Capacity stays.
  void internalDelete(size_t index, size_t n, size_t item_size);
  // Moves the item at `old_index` to `new_index`, shifting the items
  // between; `temp_buffer` holds one item.
  void internalMoveItem(size_t new_index, size_t old_index, void* temp_buffer, size_t item_size);
  // Exchanges two items through `temp_buffer`; equal indexes do nothing.
  void internalSwapItem(size_t indexA, size_t indexB, void* temp_buffer, size_t item_size);

 private:
  void* pushBackGrowing(size_t item_size);
  // Grows to the larger of `need` and the growth rule's capacity.
  void grow(size_t need, size_t item_size);
  char* itemAt(size_t index, size_t item_size) const noexcept { return _data + index * item_size; }

  char* _data = nullptr;
  size_t _allocCount = 0;
  size_t _count = 0;
};

// Typed array over GenericArray. With `isTrivial` false, items are objects:
// constructed in place, destroyed before removal, destroyed in index order by
// clear() and the destructor. Items are relocated as raw bytes when the
// storage grows or shifts, so ItemType must stay valid when its bytes move
// (kov::LongString, one pointer, does). With `isTrivial` true items are plain
// values copied as bytes; it defaults to whether ItemType is trivially
// copyable.
template <typename ItemType, bool isTrivial = std::is_trivially_copyable_v<ItemType>>
class Array {
 public:
  Array() noexcept = default;
  Array(const Array& other) {
    try {
      copyFrom(other);
    } catch (...) {
      clear();
      throw;
    }
  }
  Array(Array&& other) noexcept : _core(std::move(other._core)) {}
  ~Array() { clear(); }

  Array& operator=(const Array& other) {
    if (this != &other) {
      Array copy(other);
      swap(copy);
    }
    return *this;
  }
  Array& operator=(Array&& other) noexcept {
    if (this != &other) {
      clear();
      _core.internalSwap(other._core);
    }
    return *this;
  }

  size_t count() const noexcept { return _core.count(); }
  size_t allocCount() const noexcept { return _core.allocCount(); }
  bool validIndex(size_t index) const noexcept { return _core.validIndex(index); }

  ItemType* data() noexcept { return static_cast<ItemType*>(_core.data()); }
  const ItemType* data() const noexcept { return static_cast<const ItemType*>(_core.data()); }
  ItemType* begin() noexcept { return data(); }
  ItemType* end() noexcept { return data() + count(); }
  const ItemType* begin() const noexcept { return data(); }
  const ItemType* end() const noexcept { return data() + count(); }

  ItemType& operator[](size_t index) {
    KOV_ASSERT(validIndex(index));
    return data()[index];
  }
  const ItemType& operator[](size_t index) const {
    KOV_ASSERT(validIndex(index));
    return data()[index];
  }

  // Appends a copy of `item`, which may be an item of this array.
  void pushBack(const ItemType& item) {
    // Only a growth moves the storage under `item`.
    const size_t own = count() < allocCount() ? kNotOwn : ownIndex(item);
    void* slot = _core.internalPushBack(sizeof(ItemType));
    construct(slot, own == kNotOwn ? item : data()[own], count() - 1);
  }

  // Inserts a copy of `item` at `index` (0 to count()); `item` may be an item
  // of this array.
  void insert(size_t index, const ItemType& item) {
    size_t own = ownIndex(item);
    void* slot = _core.internalInsert(index, sizeof(ItemType));
    if (own != kNotOwn && own >= index) ++own;
    construct(slot, own == kNotOwn ? item : data()[own], index);
  }

  void deleteAt(size_t index) {
    KOV_ASSERT(validIndex(index));
    if constexpr (!isTrivial) data()[index].~ItemType();
    _core.internalDelete(index, 1, sizeof(ItemType));
  }

  // Count becomes `n`. Object items: dropped ones are destroyed, new ones
  // value-constructed. Plain values: new items are undetermined.
  void setCount(size_t n) {
    const size_t old = count();
    if constexpr (isTrivial) {
      _core.internalSetCountNz(n, sizeof(ItemType));
    } else if (n < old) {
      for (size_t i = n; i < old; ++i) data()[i].~ItemType();
      _core.internalSetCountNz(n, sizeof(ItemType));
    } else if (n > old) {
      _core.internalSetCountNz(n, sizeof(ItemType));
      size_t built = old;
      try {
        for (; built < n; ++built) new (data() + built) ItemType();
      } catch (...) {
        for (size_t i = old; i < built; ++i) data()[i].~ItemType();
        _core.internalSetCountNz(old, sizeof(ItemType));
        throw;
      }
    }
  }

  void clear() noexcept {
    if constexpr (!isTrivial) {
      for (ItemType& item : *this) item.~ItemType();
    }
    _core.clear();
  }

  void swap(Array& other) noexcept { _core.internalSwap(other._core); }

 private:
  static constexpr size_t kNotOwn = static_cast<size_t>(-1);

  // Index of `item` when it lies in this array's storage, else kNotOwn; the
  // storage may move while a slot is added.
  size_t ownIndex(const ItemType& item) const noexcept {
    const std::less<const ItemType*> before;
    if (count() == 0 || before(&item, begin()) || !before(&item, end())) return kNotOwn;
    return static_cast<size_t>(&item - begin());
  }

  // Copies `item` into the slot at `index` that the core just opened; when
  // the copy throws, the slot is closed again.
  void construct(void* slot, const ItemType& item, size_t index) {
    if constexpr (isTrivial) {
      new (slot) ItemType(item);
    } else {
      try {
        new (slot) ItemType(item);
      } catch (...) {
        _core.internalDelete(index, 1, sizeof(ItemType));
        throw;
      }
    }
  }

  void copyFrom(const Array& other) {
    if constexpr (isTrivial) {
      _core.internalAppendArray(other.data(), other.count(), sizeof(ItemType));
    } else {
      _core.internalAllocate(other.count(), sizeof(ItemType));
      for (const ItemType& item : other) pushBack(item);
    }
  }

  GenericArray _core;
};

}  // namespace kov
