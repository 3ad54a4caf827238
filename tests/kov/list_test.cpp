/*
 * Tests an intrusive doubly linked list whose items carry their own prev and next links and are
 * deleted by the list that holds them. Nodes record their id in the fixture's deleted vector when
 * they die, so a test can check what is still linked as well as what was freed and in which order.
 * Operations given an iterator move it to the next item before they act, so a walk can go on after
 * the current item is gone. Failed checks arrive as kov::Exception, and their text is compared
 * with what Report builds.
 */
#include "kov_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kov_except.h"
#include "kov_log.h"

namespace {

using kov::GenericList;
using kov::GenericListIterator;
using kov::ListItem;

// Records its id in `deleted` when destroyed, to prove deletion goes through
// the virtual destructor.
struct Node : ListItem {
  Node(int id, std::vector<int>* deleted) : id(id), deleted(deleted) {}
  ~Node() override {
    if (deleted) deleted->push_back(id);
  }
  int id;
  std::vector<int>* deleted;
};

// A null item gives -1, so a walk that ends too early fails a comparison and does not crash. The
// cast holds because these tests put only Node objects into lists.
int Id(ListItem* item) { return item ? static_cast<Node*>(item)->id : -1; }

// Ids head to tail, after checking every link invariant.
std::vector<int> Ids(const GenericList& list) {
  std::vector<int> ids;
  // Head and tail are null together or not at all. The walk then checks each back link against the
  // item it came from, and the last item visited must be the tail; on an empty list both are null.
  EXPECT_EQ(list.Head() == nullptr, list.Tail() == nullptr);
  ListItem* prev = nullptr;
  for (ListItem* p = list.Head(); p; p = p->next) {
    EXPECT_EQ(p->prev, prev) << "at id " << Id(p);
    ids.push_back(Id(p));
    prev = p;
  }
  EXPECT_EQ(list.Tail(), prev);
  return ids;
}

using Ints = std::vector<int>;

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kov::SetLogWriter([](kov::LogLevel, const char*) {});
  }
  void TearDown() override { kov::SetLogWriter(nullptr); }

  // Appends nodes with the given ids to `list`; returns them.
  std::vector<Node*> Fill(GenericList& list, Ints ids) {
    // PushBack hands each node to the list, which deletes it later. The returned pointers are for
    // looking at nodes, and a test may delete one only after unlinking it.
    std::vector<Node*> nodes;
    for (int id : ids) {
      nodes.push_back(new Node(id, &deleted));
      list.PushBack(nodes.back());
    }
    return nodes;
  }

  // Lives in the fixture and so outlives the lists in a test body, whose destructors still write
  // to it through the nodes.
  std::vector<int> deleted;
};

// Runs `op` and returns the assertion text it threw ("" if none).
std::string AssertText(const std::function<void()>& op) {
  try {
    op();
  } catch (const kov::Exception& e) {
    return e.what();
  }
  return "";
}

// The text stops at the colon after the file name and is compared as a prefix, so whatever follows
// may change freely. The function part is a full signature, which tells overloads apart.
std::string Report(const char* expression, const char* function, const char* file) {
  return std::string("ASSERT: ") + expression + " in " + function + " at " + file + ":";
}

TEST_F(ListTest, PushAtBothEndsKeepsLinks) {
  GenericList list;
  EXPECT_EQ(Ids(list), Ints{});
  Node* a = new Node(1, &deleted);
  list.PushFront(a);
  EXPECT_EQ(a->prev, nullptr);
  EXPECT_EQ(a->next, nullptr);
  list.PushBack(new Node(2, &deleted));
  list.PushFront(new Node(0, &deleted));
  list.PushBack(new Node(3, &deleted));
  EXPECT_EQ(Ids(list), (Ints{0, 1, 2, 3}));
}

TEST_F(ListTest, DestructorAndClearDeleteEveryItemHeadToTail) {
  {
    GenericList list;
    Fill(list, {1, 2, 3});
  }
  EXPECT_EQ(deleted, (Ints{1, 2, 3}));

  deleted.clear();
  GenericList list;
  Fill(list, {4, 5});
  list.Clear();
  EXPECT_EQ(deleted, (Ints{4, 5}));
  EXPECT_EQ(Ids(list), Ints{});
  Fill(list, {6});  // usable after Clear
  EXPECT_EQ(Ids(list), Ints{6});
}

TEST_F(ListTest, UnlinkAllHandsItemsBackFree) {
  GenericList list, other;
  auto nodes = Fill(list, {1, 2, 3});
  list.UnlinkAll();
  EXPECT_EQ(Ids(list), Ints{});
  EXPECT_TRUE(deleted.empty());
  for (Node* n : nodes) {
    EXPECT_EQ(n->prev, nullptr);
    EXPECT_EQ(n->next, nullptr);
    // PushFront refuses an item with a link set, so this passes only because both links were
    // cleared. Pushing 1, 2, 3 at the front gives 3, 2, 1, and other now owns them.
    other.PushFront(n);
  }
  EXPECT_EQ(Ids(other), (Ints{3, 2, 1}));
}

TEST_F(ListTest, ContainsFindsEndsAndMiddleOnly) {
  GenericList list, other;
  auto nodes = Fill(list, {1, 2, 3});
  auto foreign = Fill(other, {9});
  Node free(7, nullptr);
  EXPECT_TRUE(list.Contains(nodes[0]));
  EXPECT_TRUE(list.Contains(nodes[1]));
  EXPECT_TRUE(list.Contains(nodes[2]));
  // foreign[0] is alone in its list and has two null links, just like free, so membership cannot
  // be judged by the item's links alone.
  EXPECT_FALSE(list.Contains(foreign[0]));
  EXPECT_FALSE(list.Contains(&free));
  GenericList empty;
  EXPECT_FALSE(empty.Contains(&free));
}

TEST_F(ListTest, UnlinkItemAtEveryPosition) {
  struct Case {
    Ints ids;
    int index;
    Ints left;
  };
  const Case cases[] = {
      {{1}, 0, {}},          {{1, 2, 3}, 0, {2, 3}}, {{1, 2, 3}, 1, {1, 3}},
      {{1, 2, 3}, 2, {1, 2}}, {{1, 2}, 1, {1}},
  };
  for (const Case& c : cases) {
    deleted.clear();
    GenericList list;
    auto nodes = Fill(list, c.ids);
    Node* item = nodes[c.index];
    list.UnlinkItem(item);
    EXPECT_EQ(Ids(list), c.left) << "index " << c.index;
    EXPECT_EQ(item->prev, nullptr);
    EXPECT_EQ(item->next, nullptr);
    EXPECT_TRUE(deleted.empty());
    // An unlinked item belongs to the caller. It is deleted after the checks, since its destructor
    // writes to deleted.
    delete item;
  }
}

TEST_F(ListTest, UnlinkOrDeleteOfANonMemberFailsAndChangesNothing) {
  GenericList list, other, empty;
  Fill(list, {1, 2, 3});
  auto foreign = Fill(other, {8, 9});
  Node free(7, nullptr);
  // DeleteItem is expected to report UnlinkItem as the failing function: it unlinks through it,
  // and the membership check there stops it before anything is deleted.
  const std::string unlinkReport = Report("Contains(item)", "void kov::GenericList::UnlinkItem(kov::ListItem*)",
                                          "src/kov/kov_list.cpp");
  for (ListItem* item : {static_cast<ListItem*>(&free), static_cast<ListItem*>(foreign[0])}) {
    EXPECT_EQ(AssertText([&] { list.UnlinkItem(item); }).rfind(unlinkReport, 0), 0u);
    EXPECT_EQ(AssertText([&] { list.DeleteItem(item); }).rfind(unlinkReport, 0), 0u);
    EXPECT_EQ(AssertText([&] { empty.UnlinkItem(item); }).rfind(unlinkReport, 0), 0u);
  }
  EXPECT_EQ(Ids(list), (Ints{1, 2, 3}));
  EXPECT_EQ(Ids(other), (Ints{8, 9}));
  EXPECT_TRUE(deleted.empty());
}

TEST_F(ListTest, DeleteItemDeletesThroughVirtualDestructor) {
  GenericList list;
  auto nodes = Fill(list, {1, 2, 3});
  list.DeleteItem(nodes[1]);
  EXPECT_EQ(deleted, Ints{2});
  EXPECT_EQ(Ids(list), (Ints{1, 3}));
}

TEST_F(ListTest, WalkDeletingEveryOtherItem) {
  GenericList list;
  Fill(list, {1, 2, 3, 4, 5});
  // The loop header has no step because DeleteItem(it) moves the iterator on before the item is
  // freed; only the kept items need ++. A step in both places would skip an item after each
  // delete.
  for (GenericListIterator it(list); it.current;) {
    if (Id(it.current) % 2) {
      list.DeleteItem(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(deleted, (Ints{1, 3, 5}));
  EXPECT_EQ(Ids(list), (Ints{2, 4}));
}

TEST_F(ListTest, IteratorFormsAdvanceBeforeActing) {
  {
    GenericList list;
    Fill(list, {1, 2});
    GenericListIterator it(list);
    list.DeleteItem(it);  // the head
    EXPECT_EQ(Id(it.current), 2);
    EXPECT_EQ(Ids(list), Ints{2});
    list.DeleteItem(it);  // the last item
    EXPECT_EQ(it.current, nullptr);
    EXPECT_EQ(Ids(list), Ints{});
  }
  {
    GenericList list;
    auto nodes = Fill(list, {1, 2, 3});
    GenericListIterator it(list);
    ++it;
    list.UnlinkItem(it);
    EXPECT_EQ(Id(it.current), 3);
    EXPECT_EQ(Ids(list), (Ints{1, 3}));
    delete nodes[1];
  }
  {
    // Moving the head to the front, or the tail to the back, changes nothing
    // but the iterator still moves on.
    GenericList list;
    Fill(list, {1, 2, 3});
    GenericListIterator it(list);
    list.MoveToFront(it);
    EXPECT_EQ(Id(it.current), 2);
    ++it;
    list.MoveToBack(it);
    EXPECT_EQ(it.current, nullptr);
    EXPECT_EQ(Ids(list), (Ints{1, 2, 3}));
  }
  // In order: 1 and 2 from the first block, then 2 deleted by hand and 1, 3 by the list's
  // destructor, then the whole third list.
  EXPECT_EQ(deleted, (Ints{1, 2, 2, 1, 3, 1, 2, 3}));
}

TEST_F(ListTest, PopFromBothEnds) {
  GenericList list;
  EXPECT_EQ(list.PopFront(), nullptr);
  EXPECT_EQ(list.PopBack(), nullptr);
  Fill(list, {1, 2, 3});
  ListItem* front = list.PopFront();
  ListItem* back = list.PopBack();
  EXPECT_EQ(Id(front), 1);
  EXPECT_EQ(Id(back), 3);
  for (ListItem* p : {front, back}) {
    EXPECT_EQ(p->prev, nullptr);
    EXPECT_EQ(p->next, nullptr);
  }
  EXPECT_EQ(Ids(list), Ints{2});
  ListItem* only = list.PopBack();
  EXPECT_EQ(Id(only), 2);
  EXPECT_EQ(Ids(list), Ints{});
  delete front;
  delete back;
  delete only;
  // The pops themselves delete nothing: the ids follow the order of the three deletes above.
  EXPECT_EQ(deleted, (Ints{1, 3, 2}));
}

TEST_F(ListTest, MoveToFrontAndBack) {
  struct Case {
    bool toFront;
    int index;
    Ints result;
  };
  // In the row for index 2 to the front, taking 3 out leaves 1, 2, and placing it first gives 3,
  // 1, 2. Index 0 to the front and index 2 to the back leave the order as it was.
  const Case cases[] = {
      {true, 0, {1, 2, 3}}, {true, 1, {2, 1, 3}}, {true, 2, {3, 1, 2}},
      {false, 0, {2, 3, 1}}, {false, 1, {1, 3, 2}}, {false, 2, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    GenericList list;
    auto nodes = Fill(list, {1, 2, 3});
    if (c.toFront) {
      list.MoveToFront(nodes[c.index]);
    } else {
      list.MoveToBack(nodes[c.index]);
    }
    EXPECT_EQ(Ids(list), c.result) << (c.toFront ? "front " : "back ") << c.index;
  }
}

TEST_F(ListTest, MergeTakesOverTheOtherList) {
  {
    GenericList list, empty;
    Fill(list, {1, 2});
    list.Merge(empty);
    EXPECT_EQ(Ids(list), (Ints{1, 2}));
    EXPECT_EQ(Ids(empty), Ints{});
  }
  {
    GenericList list, other;
    Fill(other, {1, 2});
    list.Merge(other);
    EXPECT_EQ(Ids(list), (Ints{1, 2}));
    EXPECT_EQ(Ids(other), Ints{});
  }
  {
    GenericList list, other;
    Fill(list, {1, 2});
    Fill(other, {3, 4});
    list.Merge(other);
    Fill(list, {5});  // appends after the last item taken over
    EXPECT_EQ(Ids(list), (Ints{1, 2, 3, 4, 5}));
    EXPECT_EQ(Ids(other), Ints{});
  }
  // Each id appears once per block: a list emptied by Merge no longer deletes the items it gave
  // away.
  EXPECT_EQ(deleted, (Ints{1, 2, 1, 2, 1, 2, 3, 4, 5}));
}

TEST_F(ListTest, SwapExchangesContents) {
  GenericList a, b;
  Fill(a, {1, 2, 3});
  a.Swap(b);
  EXPECT_EQ(Ids(a), Ints{});
  EXPECT_EQ(Ids(b), (Ints{1, 2, 3}));
  // The first swap had an empty side; with 4 in a, the second one exchanges two filled lists.
  Fill(a, {4});
  a.Swap(b);
  EXPECT_EQ(Ids(a), (Ints{1, 2, 3}));
  EXPECT_EQ(Ids(b), Ints{4});
}

TEST_F(ListTest, SoleItemOfAnotherListPassesThePushChecks) {
  // Its links are null, so the list cannot tell it from a free item.
  GenericList a, b;
  auto nodes = Fill(a, {1});
  b.PushBack(nodes[0]);
  EXPECT_EQ(Ids(b), Ints{1});
  // Both lists hold the node now, and b is destroyed first because it was declared last. Letting
  // go of it here leaves a as the only one to delete it.
  b.UnlinkAll();
}

TEST_F(ListTest, FailedChecksReportExpressionAndOperation) {
  GenericList list, empty;
  auto nodes = Fill(list, {1, 2});
  // Each node gets just one link set, so only the check on that link can fail. They lie on the
  // stack and must not get into a list, which would delete them.
  Node linkedPrev(7, nullptr), linkedNext(8, nullptr);
  linkedPrev.prev = nodes[0];
  linkedNext.next = nodes[0];
  GenericListIterator end(empty);

  struct Case {
    const char* expression;
    const char* function;
    std::function<void()> op;
  };
  const char* kFile = "src/kov/kov_list.cpp";
  const Case cases[] = {
      {"item", "bool kov::GenericList::Contains(kov::ListItem*)", [&] { list.Contains(nullptr); }},
      {"item", "void kov::GenericList::PushFront(kov::ListItem*)", [&] { list.PushFront(nullptr); }},
      {"item->prev==0", "void kov::GenericList::PushFront(kov::ListItem*)", [&] { list.PushFront(&linkedPrev); }},
      {"item->next==0", "void kov::GenericList::PushFront(kov::ListItem*)", [&] { list.PushFront(&linkedNext); }},
      {"item", "void kov::GenericList::PushBack(kov::ListItem*)", [&] { list.PushBack(nullptr); }},
      {"item->prev==0", "void kov::GenericList::PushBack(kov::ListItem*)", [&] { list.PushBack(&linkedPrev); }},
      {"item->next==0", "void kov::GenericList::PushBack(kov::ListItem*)", [&] { list.PushBack(&linkedNext); }},
      {"item", "void kov::GenericList::UnlinkItem(kov::ListItem*)", [&] { list.UnlinkItem(nullptr); }},
      {"item", "void kov::GenericList::DeleteItem(kov::ListItem*)", [&] { list.DeleteItem(nullptr); }},
      {"iter.current", "void kov::GenericList::UnlinkItem(kov::GenericListIterator&)", [&] { list.UnlinkItem(end); }},
      {"iter.current", "void kov::GenericList::DeleteItem(kov::GenericListIterator&)", [&] { list.DeleteItem(end); }},
      {"iter.current", "void kov::GenericList::MoveToFront(kov::GenericListIterator&)",
       [&] { list.MoveToFront(end); }},
      {"iter.current", "void kov::GenericList::MoveToBack(kov::GenericListIterator&)", [&] { list.MoveToBack(end); }},
      {"item", "void kov::GenericList::MoveToFront(kov::ListItem*)", [&] { list.MoveToFront(nullptr); }},
      {"head", "void kov::GenericList::MoveToFront(kov::ListItem*)", [&] { empty.MoveToFront(nodes[0]); }},
      {"item", "void kov::GenericList::MoveToBack(kov::ListItem*)", [&] { list.MoveToBack(nullptr); }},
      {"head", "void kov::GenericList::MoveToBack(kov::ListItem*)", [&] { empty.MoveToBack(nodes[0]); }},
      {"&list != this", "void kov::GenericList::Merge(kov::GenericList&)", [&] { list.Merge(list); }},
      {"current", "kov::GenericListIterator& kov::GenericListIterator::operator++()", [&] { ++end; }},
  };
  for (const Case& c : cases) {
    // The iterator's step is checked in the header, so its report names that file. Its expression,
    // current, belongs to no other row; the others say iter.current.
    const char* file = std::string(c.expression) == "current" ? "src/kov/kov_list.h" : kFile;
    const std::string text = AssertText(c.op);
    EXPECT_EQ(text.rfind(Report(c.expression, c.function, file), 0), 0u) << text;
  }
  EXPECT_EQ(Ids(list), (Ints{1, 2}));
  EXPECT_EQ(Ids(empty), Ints{});
}

TEST_F(ListTest, IteratorFormsFailUnderTheItemFormAfterAdvancing) {
  // The iterator walks `list` while the operation is asked of another list.
  GenericList list, other, empty;
  Fill(list, {1, 2});
  Fill(other, {3, 4, 5});
  struct Case {
    const char* expression;
    const char* function;
    std::function<void(GenericListIterator&)> op;
  };
  // The reports name the overload that takes an item: the iterator form moves the iterator on,
  // then passes the old item to that overload, which fails. The moves stop at the missing head of
  // empty, the other two at membership in other.
  const Case cases[] = {
      {"head", "void kov::GenericList::MoveToFront(kov::ListItem*)", [&](auto& it) { empty.MoveToFront(it); }},
      {"head", "void kov::GenericList::MoveToBack(kov::ListItem*)", [&](auto& it) { empty.MoveToBack(it); }},
      {"Contains(item)", "void kov::GenericList::UnlinkItem(kov::ListItem*)", [&](auto& it) { other.UnlinkItem(it); }},
      {"Contains(item)", "void kov::GenericList::UnlinkItem(kov::ListItem*)", [&](auto& it) { other.DeleteItem(it); }},
  };
  for (const Case& c : cases) {
    GenericListIterator it(list);
    const std::string text = AssertText([&] { c.op(it); });
    EXPECT_EQ(text.rfind(Report(c.expression, c.function, "src/kov/kov_list.cpp"), 0), 0u) << text;
    // The iterator started at 1 and had already stepped when the check failed; the failure does
    // not take that step back.
    EXPECT_EQ(Id(it.current), 2);
  }
  EXPECT_EQ(Ids(list), (Ints{1, 2}));
  EXPECT_EQ(Ids(other), (Ints{3, 4, 5}));
  EXPECT_TRUE(deleted.empty());
}

}  // namespace
