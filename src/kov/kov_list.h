// kov::GenericList: intrusive doubly linked list that owns its items.
//
// The links live in the items (kov::ListItem), so linking and unlinking never
// allocate. Whatever is linked when the list is cleared or destroyed, and
// whatever DeleteItem removes, is deleted through the item's virtual
// destructor. Not thread-safe: the caller serialises access.
#pragma once

#include "kov_assert.h"

namespace kov {

// Base of every list item. Both links are null while the item is in no list
// (and also for a list's only item). The destructor does not unlink.
class ListItem {
 public:
  ListItem() = default;
  virtual ~ListItem() = default;

  ListItem(const ListItem&) = delete;
  ListItem& operator=(const ListItem&) = delete;

  ListItem* prev = nullptr;
  ListItem* next = nullptr;
};

class GenericList;

// Walk over a list that may unlink, delete or move the item it stands on:
// the iterator forms of GenericList advance the iterator before they act.
struct GenericListIterator {
  explicit GenericListIterator(const GenericList& list);

  // Moves to the next item; asserts that the walk has not ended.
  GenericListIterator& operator++() {
    KOV_ASSERT(current);
    current = current->next;
    return *this;
  }

  ListItem* current;
};

// Checks are assertions (kov::Exception); they run before anything changes,
// except that the iterator forms advance the iterator first. Push, pop, move,
// swap, merge and unlinking the head or tail are O(1); Contains and unlinking
// a middle item walk from the head to verify membership.
class GenericList {
 public:
  GenericList() = default;
  // Deletes every item, head to tail.
  ~GenericList();

  GenericList(const GenericList&) = delete;
  GenericList& operator=(const GenericList&) = delete;

  // Deletes every item; the list is then empty and usable.
  void Clear();
  // Empties the list and hands every item back to the caller, links cleared.
  void UnlinkAll();

  // True when `item` (not null) is linked in this list.
  bool Contains(ListItem* item);

  // Link a free item (both links null) at either end; the list then owns it.
  void PushFront(ListItem* item);
  void PushBack(ListItem* item);

  // Take a member out, links cleared; the caller owns it again.
  void UnlinkItem(ListItem* item);
  void UnlinkItem(GenericListIterator& iter);
  // Unlink a member and delete it.
  void DeleteItem(ListItem* item);
  void DeleteItem(GenericListIterator& iter);

  // Unlink the head (tail) and hand it back; null for an empty list.
  ListItem* PopFront();
  ListItem* PopBack();

  // Make a member the head (tail). Membership is not verified: the caller
  // guarantees it.
  void MoveToFront(ListItem* item);
  void MoveToFront(GenericListIterator& iter);
  void MoveToBack(ListItem* item);
  void MoveToBack(GenericListIterator& iter);

  // Appends every item of `list`, in order, and leaves `list` empty.
  void Merge(GenericList& list);
  // Exchanges the contents (and so the ownership) of the two lists.
  void Swap(GenericList& list);

  ListItem* Head() const { return head; }
  ListItem* Tail() const { return tail; }

 private:
  ListItem* head = nullptr;
  ListItem* tail = nullptr;
};

inline GenericListIterator::GenericListIterator(const GenericList& list) : current(list.Head()) {}

}  // namespace kov
