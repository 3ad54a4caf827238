/*
 * Keeps head and tail consistent with the links stored inside the items while items are added,
 * taken out, moved or deleted. An empty list has both ends null; otherwise head->prev and
 * tail->next are null, and every method restores this before it returns. The iterator forms step
 * the iterator on, then hand the item to the plain forms, and DeleteItem builds on UnlinkItem.
 */
#include "kov_list.h"

#include <utility>

namespace kov {

GenericList::~GenericList() { Clear(); }

void GenericList::Clear() {
  // The ends are reset before the first delete, so an item destructor that looks at this list
  // finds it empty.
  ListItem* item = head;
  head = nullptr;
  tail = nullptr;
  while (item) {
    // Read next first: it is gone once the item is deleted.
    ListItem* next = item->next;
    delete item;
    item = next;
  }
}

void GenericList::UnlinkAll() {
  ListItem* item = head;
  head = nullptr;
  tail = nullptr;
  while (item) {
    ListItem* next = item->next;
    item->prev = nullptr;
    item->next = nullptr;
    item = next;
  }
}

bool GenericList::Contains(ListItem* item) {
  KOV_ASSERT(item);
  // Testing both ends first answers for the tail without a walk.
  if (item == head || item == tail) return true;
  for (ListItem* p = head; p; p = p->next) {
    if (p == item) return true;
  }
  return false;
}

void GenericList::PushFront(ListItem* item) {
  KOV_ASSERT(item);
  KOV_ASSERT_TEXT(item->prev == nullptr, "item->prev==0");
  KOV_ASSERT_TEXT(item->next == nullptr, "item->next==0");
  item->next = head;
  if (head) {
    head->prev = item;
  } else {
    tail = item;
  }
  head = item;
}

void GenericList::PushBack(ListItem* item) {
  KOV_ASSERT(item);
  KOV_ASSERT_TEXT(item->prev == nullptr, "item->prev==0");
  KOV_ASSERT_TEXT(item->next == nullptr, "item->next==0");
  item->prev = tail;
  if (tail) {
    tail->next = item;
  } else {
    head = item;
  }
  tail = item;
}

void GenericList::UnlinkItem(ListItem* item) {
  KOV_ASSERT(item);
  if (item == head) {
    head = item->next;
    // With a single item, prev is null too, so both ends become null.
    if (item == tail) tail = item->prev;
  } else if (item == tail) {
    tail = item->prev;
  } else {
    // Neither end: only a walk proves the item is ours.
    ListItem* p = head;
    while (p && p != item) p = p->next;
    KOV_ASSERT_TEXT(p, "Contains(item)");
  }
  // Shared by all three cases: a null link marks an end, where no neighbour needs repair.
  if (item->prev) item->prev->next = item->next;
  if (item->next) item->next->prev = item->prev;
  item->prev = nullptr;
  item->next = nullptr;
}

void GenericList::UnlinkItem(GenericListIterator& iter) {
  KOV_ASSERT(iter.current);
  ListItem* item = iter.current;
  // Must precede the unlink, which nulls item->next and would end the walk early.
  iter.current = item->next;
  UnlinkItem(item);
}

void GenericList::DeleteItem(ListItem* item) {
  KOV_ASSERT(item);
  UnlinkItem(item);
  delete item;
}

void GenericList::DeleteItem(GenericListIterator& iter) {
  KOV_ASSERT(iter.current);
  ListItem* item = iter.current;
  iter.current = item->next;
  UnlinkItem(item);
  delete item;
}

ListItem* GenericList::PopFront() {
  ListItem* item = head;
  if (!item) return nullptr;
  head = item->next;
  if (head) {
    head->prev = nullptr;
  } else {
    tail = nullptr;
  }
  // The old head's prev is already null, so only next needs clearing.
  item->next = nullptr;
  return item;
}

ListItem* GenericList::PopBack() {
  ListItem* item = tail;
  if (!item) return nullptr;
  tail = item->prev;
  if (tail) {
    tail->next = nullptr;
  } else {
    head = nullptr;
  }
  item->prev = nullptr;
  return item;
}

void GenericList::MoveToFront(ListItem* item) {
  KOV_ASSERT(item);
  KOV_ASSERT(head);
  KOV_ASSERT(tail);
  if (item == head) return;
  // Since item is not the head, prev is non-null here. For A, B, C, moving C makes B the tail,
  // then gives C, A, B.
  if (item == tail) tail = item->prev;
  if (item->prev) item->prev->next = item->next;
  if (item->next) item->next->prev = item->prev;
  item->prev = nullptr;
  item->next = head;
  head->prev = item;
  head = item;
}

void GenericList::MoveToFront(GenericListIterator& iter) {
  KOV_ASSERT(iter.current);
  ListItem* item = iter.current;
  iter.current = item->next;
  MoveToFront(item);
}

void GenericList::MoveToBack(ListItem* item) {
  KOV_ASSERT(item);
  KOV_ASSERT(head);
  KOV_ASSERT(tail);
  if (item == tail) return;
  if (item == head) head = item->next;
  if (item->prev) item->prev->next = item->next;
  if (item->next) item->next->prev = item->prev;
  item->next = nullptr;
  item->prev = tail;
  tail->next = item;
  tail = item;
}

void GenericList::MoveToBack(GenericListIterator& iter) {
  KOV_ASSERT(iter.current);
  ListItem* item = iter.current;
  // The walk meets the moved item again at the end, unless it was already the tail.
  iter.current = item->next;
  MoveToBack(item);
}

void GenericList::Merge(GenericList& list) {
  // Merging a list into itself would link its tail to its own head and then drop both ends.
  KOV_ASSERT(&list != this);
  if (!list.head) return;
  if (!head) {
    head = list.head;
  } else {
    tail->next = list.head;
    list.head->prev = tail;
  }
  tail = list.tail;
  list.head = nullptr;
  list.tail = nullptr;
}

void GenericList::Swap(GenericList& list) {
  // Items hold no pointer to their list, so exchanging the ends is enough.
  std::swap(head, list.head);
  std::swap(tail, list.tail);
}

}  // namespace kov
