// Growable vectors with signed 32-bit counts: the type-erased core
// kov::GenericVector and the typed kov::Vector over it.
//
// Items are raw bytes: nothing is ever constructed or destroyed, so a Vector's
// item type must be trivially copyable. Growth: when the capacity is short the
// new capacity is the larger of the need and 2 x count + 8 (8, 24, 56, ...).
// Storage never shrinks except through Clear(). A failed allocation, or a
// count or byte size that would overflow, throws std::bad_alloc
// (kov::ThrowStorageError); a failed growth leaves the vector as it was.
// Broken preconditions are assertion failures (kov::assertFailHook).
//
// Not synchronised: one vector is used by one thread at a time.
#pragma once

#include <cstddef>
#include <type_traits>

#include "kov_assert.h"

namespace kov {

class GenericVector {
 public:
  // Largest item MoveItem can carry (its buffer is on the stack).
  static constexpr size_t BUFFER_SIZE = 4096;

  GenericVector() noexcept = default;
  // `count` items of undetermined content.
  GenericVector(int count, size_t item_size);
  // A copy of `other`'s items; capacity = other's count.
  GenericVector(const GenericVector& other, size_t item_size);
  ~GenericVector();

  GenericVector(const GenericVector&) = delete;
  GenericVector& operator=(const GenericVector&) = delete;

  int Count() const noexcept { return _count; }
  int AllocCount() const noexcept { return _allocCount; }
  bool ValidIndex(int index) const noexcept {
    return static_cast<unsigned>(index) < static_cast<unsigned>(_count);
  }
  void* Data() noexcept { return _data; }
  const void* Data() const noexcept { return _data; }

  // Frees the storage; both counts 0.
  void Clear() noexcept;
  void Swap(GenericVector& other) noexcept;

  // Reserves exactly `n` items when the capacity is below `n`.
  void Allocate(int n, size_t item_size);
  // Holds `newCount` items without keeping content. A short capacity frees
  // the old block and allocates an undetermined one; a failed allocation
  // leaves the vector empty. Otherwise only the count changes.
  void Recreate(int newCount, size_t item_size);
  // Count becomes `newCount`; new items undetermined.
  void SetCount(int newCount, size_t item_size);
  // Appends one slot and returns its address.
  void* PushBack(size_t item_size);
  // Appends the items `vector` held when the call began (itself included).
  void AppendVector(const GenericVector& vector, size_t item_size);
  // Removes `delete_count` items from `index`; a run past the end removes
  // nothing.
  void DeleteAt(int index, unsigned delete_count, size_t item_size);
  // Opens `insert_count` slots at `index` (0 to Count()) and returns the
  // first one's address.
  void* InsertAt(int index, unsigned insert_count, size_t item_size);
  // Moves the item at `old_index` to `new_index`, shifting those between.
  void MoveItem(int new_index, int old_index, size_t item_size);

  // Replace the content (Recreate first). The raw-memory source must not lie
  // in this vector's storage.
  void Assign(const GenericVector& source, size_t item_size);
  // `n` items of `source` from `index`, cut to what it has from there.
  void Assign(const GenericVector& source, int index, unsigned n, size_t item_size);
  void Assign(const void* source, int n, size_t item_size);

  // Overwrites items from `index` (0 to Count()) with up to `n` items of
  // `vector` from `vector_index`, extending the count when the run passes
  // the end.
  void AssignItems(int index, const GenericVector& vector, int vector_index, unsigned n, size_t item_size);
  // The same from raw memory, which must not lie in this vector's storage.
  void AssignItems(int index, const void* source, unsigned n, size_t item_size);

 private:
  char* itemAt(int index, size_t item_size) const noexcept {
    return _data + static_cast<size_t>(index) * item_size;
  }

  char* _data = nullptr;
  int _allocCount = 0;
  int _count = 0;
};

template <typename ItemType>
class Vector : private GenericVector {
  static_assert(std::is_trivially_copyable_v<ItemType>, "Vector copies its items as raw bytes");
  static constexpr size_t kSize = sizeof(ItemType);

 public:
  Vector() noexcept = default;
  explicit Vector(int count) : GenericVector(count, kSize) {}
  Vector(const Vector& other) : GenericVector(other, kSize) {}
  Vector& operator=(const Vector& other) {
    Assign(other);
    return *this;
  }

  using GenericVector::AllocCount;
  using GenericVector::Clear;
  using GenericVector::Count;
  using GenericVector::ValidIndex;

  ItemType* Data() noexcept { return static_cast<ItemType*>(GenericVector::Data()); }
  const ItemType* Data() const noexcept { return static_cast<const ItemType*>(GenericVector::Data()); }
  ItemType* begin() noexcept { return Data(); }
  ItemType* end() noexcept { return Data() + Count(); }
  const ItemType* begin() const noexcept { return Data(); }
  const ItemType* end() const noexcept { return Data() + Count(); }

  ItemType& operator[](int index) {
    KOV_ASSERT(ValidIndex(index));
    return Data()[index];
  }
  const ItemType& operator[](int index) const {
    KOV_ASSERT(ValidIndex(index));
    return Data()[index];
  }

  void Swap(Vector& other) noexcept { GenericVector::Swap(other); }
  void Allocate(int n) { GenericVector::Allocate(n, kSize); }
  void Recreate(int n) { GenericVector::Recreate(n, kSize); }
  void SetCount(int n) { GenericVector::SetCount(n, kSize); }
  // `item` may be an item of this vector: it is copied before the storage
  // can move.
  void PushBack(ItemType item) { *static_cast<ItemType*>(GenericVector::PushBack(kSize)) = item; }
  void AppendVector(const Vector& other) { GenericVector::AppendVector(other, kSize); }
  void DeleteAt(int index, unsigned n = 1) { GenericVector::DeleteAt(index, n, kSize); }
  ItemType* InsertAt(int index, unsigned n = 1) {
    return static_cast<ItemType*>(GenericVector::InsertAt(index, n, kSize));
  }
  void MoveItem(int new_index, int old_index) { GenericVector::MoveItem(new_index, old_index, kSize); }
  void Assign(const Vector& source) { GenericVector::Assign(source, kSize); }
  void Assign(const Vector& source, int index, unsigned n) { GenericVector::Assign(source, index, n, kSize); }
  void Assign(const ItemType* source, int n) { GenericVector::Assign(source, n, kSize); }
  void AssignItems(int index, const Vector& vector, int vector_index, unsigned n) {
    GenericVector::AssignItems(index, vector, vector_index, n, kSize);
  }
  void AssignItems(int index, const ItemType* source, unsigned n) {
    GenericVector::AssignItems(index, source, n, kSize);
  }
};

}  // namespace kov
