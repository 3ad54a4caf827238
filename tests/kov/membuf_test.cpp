/*
 * Pins down how MemoryBuffer and its two variants manage storage: TempBuffer starts on an inline
 * area, ExternalBuffer on memory of the caller, and both move to an owned heap block once they
 * outgrow it. The tests watch three things together, the data pointer, AllocSize and IsOwned,
 * because these show whether a call reused, replaced or handed over the storage. Pattern supplies
 * recognizable bytes and Bytes reads the part in use back for comparison. ExpectAssert and
 * ExpectThrowText check failures by their text, and several tests then make sure that the failed
 * call left the buffer unchanged.
 */
#include "kov_membuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "kov_except.h"

namespace {

using kov::ExternalBuffer;
using kov::MemoryBuffer;
using kov::TempBuffer;

// Bytes 0, 1, 2, ... (mod 256), so a shifted or misplaced copy shows.
std::vector<uint8_t> Pattern(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Copies only the bytes in use. For a buffer without storage the range is null to null and gives
// an empty vector.
std::vector<uint8_t> Bytes(const MemoryBuffer& b) {
  return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

// The failed check must report exactly `expression`.
void ExpectAssert(const std::function<void()>& f, const std::string& expression) {
  try {
    f();
    ADD_FAILURE() << "no assertion for " << expression;
  } catch (const kov::Exception& e) {
    // The blank after the expression marks its end, so a longer expression that merely starts the
    // same way does not match.
    EXPECT_NE(std::string(e.what()).find("ASSERT: " + expression + " "), std::string::npos) << e.what();
  }
}

// Unlike ExpectAssert, this compares the whole message and not a part of it.
void ExpectThrowText(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "nothing thrown, expected " << text;
  } catch (const kov::Exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(MemoryBufferTest, AppendGrowsToDoubleCapacityPlus256) {
  MemoryBuffer b;
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_FALSE(b.IsOwned());

  b.Append(nullptr, 0);  // nothing to add: still no storage
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.AllocSize(), 0u);

  auto bytes = Pattern(300);
  b.Append(bytes.data(), 10);
  EXPECT_EQ(b.Size(), 10u);
  // Growth takes twice the old capacity plus 256: 2 x 0 + 256 = 256, more than the 10 bytes
  // needed.
  EXPECT_EQ(b.AllocSize(), 256u);
  EXPECT_TRUE(b.IsOwned());

  b.Append(bytes.data() + 10, 240);  // exactly fills the block
  EXPECT_EQ(b.AllocSize(), 256u);

  b.Append(bytes.data() + 250, 50);  // needs 300
  EXPECT_EQ(b.Size(), 300u);
  // 2 x 256 + 256 = 768, which is above the 300 needed. The content check shows that the first 250
  // bytes moved along.
  EXPECT_EQ(b.AllocSize(), 768u);
  EXPECT_EQ(Bytes(b), bytes);
}

TEST(MemoryBufferTest, AppendTakesTheNeedWhenItExceedsDoubling) {
  MemoryBuffer b;
  auto bytes = Pattern(1000);
  b.Append(bytes.data(), 1000);
  // The formula gives only 256 for an empty buffer, so the 1000 bytes needed decide the capacity.
  EXPECT_EQ(b.AllocSize(), 1000u);
  EXPECT_EQ(Bytes(b), bytes);
}

TEST(MemoryBufferTest, SingleTransferLimit) {
  uint8_t byte = 0;
  MemoryBuffer b;
  // Checked before the source is touched, so no real 2 GB source is needed.
  ExpectAssert([&] { b.Append(&byte, MemoryBuffer::kMaxTransfer); }, "buf_size<2000000000");
  ExpectAssert([&] { b.Assign(&byte, MemoryBuffer::kMaxTransfer); }, "buf_size<2000000000");
  // The limit is checked before the request is cut down to the bytes in use: the buffer is empty,
  // yet Copy still fails.
  ExpectAssert([&] { b.Copy(&byte, MemoryBuffer::kMaxTransfer); }, "buf_size<2000000000");
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Size(), 0u);

  b.Append("abc", 3);
  char dst[3] = {};
  // The request is for 1999999999 bytes, but `dst` has room for 3. This works because Copy stops
  // at the 3 bytes in use.
  b.Copy(dst, MemoryBuffer::kMaxTransfer - 1);  // largest allowed request
  EXPECT_EQ(std::memcmp(dst, "abc", 3), 0);
}

// Unlike Append, these calls add no reserve, and neither gives storage back when asked for less.
TEST(MemoryBufferTest, AllocateAndSetSizeGrowToExactly) {
  MemoryBuffer b;
  b.Allocate(100);
  EXPECT_EQ(b.AllocSize(), 100u);
  EXPECT_EQ(b.Size(), 0u);

  b.Allocate(40);  // already large enough
  EXPECT_EQ(b.AllocSize(), 100u);

  auto bytes = Pattern(50);
  std::memcpy(b.Data(), bytes.data(), 50);
  b.SetSize(50);
  EXPECT_EQ(b.Size(), 50u);
  EXPECT_EQ(b.AllocSize(), 100u);

  b.SetSize(120);
  EXPECT_EQ(b.Size(), 120u);
  EXPECT_EQ(b.AllocSize(), 120u);
  // Only the 50 bytes written before are compared; nothing is expected of the 70 that SetSize
  // added.
  EXPECT_EQ(std::memcmp(b.Data(), bytes.data(), 50), 0);

  b.SetSize(0);
  EXPECT_EQ(b.AllocSize(), 120u);
}

TEST(MemoryBufferTest, ReallocMemoryMustExceedSize) {
  MemoryBuffer b;
  b.Append("12345", 5);
  ExpectAssert([&] { b.ReallocMemory(5); }, "size<new_alloc_size");
  // A capacity below the size would cut off content, and one equal to it is refused as well.
  ExpectAssert([&] { b.ReallocMemory(2); }, "size<new_alloc_size");
  EXPECT_EQ(b.Size(), 5u);

  // The capacity falls from 256 to 6, the smallest value allowed for 5 bytes in use.
  b.ReallocMemory(6);  // also shrinks the capacity, keeping the bytes
  EXPECT_EQ(b.AllocSize(), 6u);
  EXPECT_EQ(std::memcmp(b.Data(), "12345", 5), 0);
}

TEST(MemoryBufferTest, AssignGrowsToExactlyAndReusesRoom) {
  MemoryBuffer b;
  auto bytes = Pattern(500);
  b.Assign(bytes.data(), 300);
  EXPECT_EQ(b.AllocSize(), 300u);
  EXPECT_EQ(Bytes(b), Pattern(300));

  // The block address is kept to show that a shorter Assign writes in place instead of allocating.
  const uint8_t* block = b.Data();
  b.Assign(bytes.data() + 100, 20);  // fits: same block, shorter content
  EXPECT_EQ(b.Data(), block);
  EXPECT_EQ(b.AllocSize(), 300u);
  EXPECT_EQ(Bytes(b), Pattern(20, 100));

  b.Assign(bytes.data(), 0);
  EXPECT_EQ(b.Size(), 0u);
}

// A source inside the buffer: growth moves the bytes (or leaves the inline
// area), and Assign overlaps them.
TEST(MemoryBufferTest, ItsOwnBytesAsTheSource) {
  struct Case {
    size_t offset;
    size_t length;
  };
  const auto bytes = Pattern(1024);
  // The whole content, a piece at the end, and the very last byte.
  for (Case c : {Case{0, 1024}, Case{1000, 24}, Case{1023, 1}}) {
    MemoryBuffer owned;
    // Assign leaves no spare room, so the append below has to replace the block while its source
    // still lies in the old one.
    owned.Assign(bytes.data(), bytes.size());  // capacity exactly 1024
    TempBuffer temp;
    temp.Append(bytes.data(), bytes.size());  // inline area full
    for (MemoryBuffer* b : {&owned, static_cast<MemoryBuffer*>(&temp)}) {
      // The source pointer is taken before the growth. The old storage must stay readable until
      // these bytes are copied, or the result holds garbage.
      b->Append(b->Data() + c.offset, c.length);
      auto expected = bytes;
      expected.insert(expected.end(), bytes.begin() + c.offset, bytes.begin() + c.offset + c.length);
      EXPECT_EQ(Bytes(*b), expected) << c.offset;
      EXPECT_TRUE(b->IsOwned());
    }
  }
  MemoryBuffer b;
  b.Assign(bytes.data(), 10);
  // Source and target overlap: bytes 2 to 9 move down to the start of the same block, which needs
  // a copy that allows overlap.
  b.Assign(b.Data() + 2, 8);
  EXPECT_EQ(Bytes(b), Pattern(8, 2));
  b.Assign(b.Data(), b.Size());
  EXPECT_EQ(Bytes(b), Pattern(8, 2));
}

TEST(TempBufferTest, HoldsItsInlineAreaThenMovesToHeapAt1025thByte) {
  TempBuffer t;
  const uint8_t* inline_area = t.Data();
  ASSERT_NE(inline_area, nullptr);
  EXPECT_EQ(t.AllocSize(), 1024u);
  EXPECT_FALSE(t.IsOwned());

  auto bytes = Pattern(1025);
  // Four appends of 256 bytes fill the 1024 bytes exactly; a full area is no reason to move yet.
  for (size_t i = 0; i < 1024; i += 256) t.Append(bytes.data() + i, 256);
  EXPECT_EQ(t.Data(), inline_area);
  EXPECT_EQ(t.Size(), 1024u);
  EXPECT_FALSE(t.IsOwned());

  t.Append(bytes.data() + 1024, 1);
  EXPECT_NE(t.Data(), inline_area);
  EXPECT_TRUE(t.IsOwned());
  // 2 x 1024 + 256 = 2304.
  EXPECT_EQ(t.AllocSize(), 2304u);
  EXPECT_EQ(Bytes(t), bytes);

  t.Clear();
  // After the move to the heap, Clear frees the block and leaves no storage; the buffer does not
  // return to its inline area.
  EXPECT_EQ(t.Data(), nullptr);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.AllocSize(), 0u);
  EXPECT_FALSE(t.IsOwned());
}

TEST(TempBufferTest, ClearBeforeGrowthKeepsTheInlineArea) {
  TempBuffer t;
  const uint8_t* inline_area = t.Data();
  t.Append("abc", 3);
  t.Clear();
  // Nothing is owned yet, so Clear only resets the size and the inline area stays in use.
  EXPECT_EQ(t.Data(), inline_area);
  EXPECT_EQ(t.AllocSize(), 1024u);
  EXPECT_EQ(t.Size(), 0u);

  auto bytes = Pattern(1024);
  t.Assign(bytes.data(), 1024);
  EXPECT_EQ(t.Data(), inline_area);
  EXPECT_FALSE(t.IsOwned());
  EXPECT_EQ(Bytes(t), bytes);
}

TEST(ExternalBufferTest, MovesToHeapAndLeavesCallerMemoryAlone) {
  uint8_t memory[100];
  // The marker value shows any write past the 60 bytes that belong in the caller's memory.
  std::memset(memory, 0xAA, sizeof memory);
  ExternalBuffer e(memory, sizeof memory);
  EXPECT_EQ(e.Data(), memory);
  EXPECT_EQ(e.AllocSize(), 100u);

  auto bytes = Pattern(110);
  e.Append(bytes.data(), 60);
  EXPECT_EQ(e.Data(), memory);
  EXPECT_FALSE(e.IsOwned());

  e.Append(bytes.data() + 60, 50);
  EXPECT_TRUE(e.IsOwned());
  // 110 bytes are needed and 100 are there, so the capacity becomes 2 x 100 + 256 = 456.
  EXPECT_EQ(e.AllocSize(), 456u);
  EXPECT_EQ(Bytes(e), bytes);

  e.Append("zz", 2);  // lands in the heap block only
  // The first 60 bytes stay as they were written before the move, and the rest still carries the
  // marker.
  EXPECT_EQ(std::memcmp(memory, bytes.data(), 60), 0);
  for (size_t i = 60; i < sizeof memory; ++i) ASSERT_EQ(memory[i], 0xAA) << i;
}

TEST(ExternalBufferTest, AssignBeyondCapacityLeavesCallerMemoryAlone) {
  uint8_t memory[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ExternalBuffer e(memory, sizeof memory);
  auto bytes = Pattern(20, 50);
  e.Assign(bytes.data(), 20);
  EXPECT_TRUE(e.IsOwned());
  // Assign grows to the need alone, here 20, without the reserve that Append adds.
  EXPECT_EQ(e.AllocSize(), 20u);
  EXPECT_EQ(Bytes(e), bytes);
  const uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(memory, untouched, 8), 0);
}

TEST(MemoryBufferMoveTest, OwnedBlockChangesHandsWithoutCopy) {
  MemoryBuffer a;
  a.Append("hello", 5);
  const uint8_t* block = a.Data();
  size_t capacity = a.AllocSize();

  MemoryBuffer b(std::move(a));
  EXPECT_EQ(b.Data(), block);
  EXPECT_EQ(b.Size(), 5u);
  EXPECT_EQ(b.AllocSize(), capacity);
  EXPECT_TRUE(b.IsOwned());
  // The source is read after the move on purpose: it must be left empty, without storage, and no
  // longer the owner, or the block would be freed twice.
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.AllocSize(), 0u);
  EXPECT_FALSE(a.IsOwned());

  // The target's own block is freed (the leak checker watches) and replaced.
  MemoryBuffer c;
  c.Append("old", 3);
  c.MoveFrom(b);
  EXPECT_EQ(c.Data(), block);
  EXPECT_EQ(std::memcmp(c.Data(), "hello", 5), 0);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_FALSE(b.IsOwned());

  // Moving a buffer onto itself must change nothing; freeing the target's block first would lose
  // the content.
  c.MoveFrom(c);
  EXPECT_EQ(c.Data(), block);
  EXPECT_EQ(c.Size(), 5u);
}

TEST(MemoryBufferMoveTest, GrownTempBufferHandsOverItsHeapBlock) {
  TempBuffer t;
  auto bytes = Pattern(2000);
  // 2000 bytes exceed the inline area, so the content is in an owned block that can change hands.
  t.Append(bytes.data(), bytes.size());
  MemoryBuffer b(std::move(t));
  EXPECT_EQ(Bytes(b), bytes);
  EXPECT_EQ(t.Data(), nullptr);
}

TEST(MemoryBufferMoveTest, NonOwnedSourceMustBeEmpty) {
  TempBuffer t;
  t.Append("x", 1);
  // An inline area is part of its object and cannot be handed over, so a source that still has
  // bytes there is refused. The constructor and MoveFrom report different expressions, which tells
  // the two checks apart.
  ExpectAssert([&] { MemoryBuffer b(std::move(t)); }, "src.size == 0");
  MemoryBuffer m;
  ExpectAssert([&] { m.MoveFrom(t); }, "m.size == 0");
  // The refused moves leave the byte in the source.
  EXPECT_EQ(t.Size(), 1u);

  TempBuffer empty;
  MemoryBuffer b(std::move(empty));
  // The new buffer starts without storage; it must not point into the inline area of `empty`.
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.AllocSize(), 0u);
  EXPECT_FALSE(b.IsOwned());

  // Taking an empty non-owned buffer clears the target.
  MemoryBuffer c;
  c.Append("abc", 3);
  c.MoveFrom(empty);
  EXPECT_EQ(c.Data(), nullptr);
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_FALSE(c.IsOwned());
}

TEST(MemoryBufferTest, SizeConversionsRejectWhatDoesNotFit) {
  // A claimed capacity lets the size be set without touching the memory.
  uint8_t memory[1];
  // Only one byte really exists, so this works as long as SetSize within the claimed capacity
  // neither allocates nor writes.
  ExternalBuffer e(memory, size_t{1} << 33);
  struct Case {
    size_t size;
    bool s_fits, u_fits, i_fits;
  };
  // The edges are the largest signed and unsigned 32-bit values: 0x7FFFFFFF is the last size that
  // SizeI accepts, 0xFFFFFFFF the last for SizeS and SizeU.
  const Case cases[] = {
      {0, true, true, true},
      {0x7FFFFFFF, true, true, true},
      {0x80000000, true, true, false},
      {0xFFFFFFFF, true, true, false},
      {size_t{1} << 32, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    e.SetSize(c.size);
    if (c.s_fits) EXPECT_EQ(e.SizeS(), c.size);
    else ExpectThrowText([&] { e.SizeS(); }, "MemoryBuffer is too big");
    if (c.u_fits) EXPECT_EQ(e.SizeU(), c.size);
    else ExpectThrowText([&] { e.SizeU(); }, "MemoryBuffer is too big");
    if (c.i_fits) EXPECT_EQ(static_cast<size_t>(e.SizeI()), c.size);
    else ExpectThrowText([&] { e.SizeI(); }, "MemoryBuffer is too big");
    EXPECT_EQ(e.Size(), c.size);
  }
  // convertSize lets 2^40 through unchanged, far above the 32-bit limits tested before.
  EXPECT_EQ(kov::convertSize(size_t{1} << 40), size_t{1} << 40);
}

TEST(MemoryBufferTest, ShiftDropsLeadingBytesAndKeepsStorage) {
  struct Case {
    size_t n;
    std::vector<uint8_t> left;
  };
  // Shifting by the full size or by more, 5 or 9 of 5 bytes, leaves an empty buffer instead of
  // wrapping below zero.
  const Case cases[] = {{0, {1, 2, 3, 4, 5}}, {3, {4, 5}}, {4, {5}}, {5, {}}, {9, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    MemoryBuffer b;
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    b.Append(bytes, 5);
    const uint8_t* block = b.Data();
    b.Shift(c.n);
    EXPECT_EQ(Bytes(b), c.left);
    // The remaining bytes move to the front of the same block, so Data() does not change.
    EXPECT_EQ(b.Data(), block);
    EXPECT_EQ(b.AllocSize(), 256u);
  }
}

TEST(MemoryBufferTest, CopyStopsAtTheBytesInUse) {
  MemoryBuffer b;
  auto bytes = Pattern(10, 1);
  b.Append(bytes.data(), 10);
  std::vector<uint8_t> dst(100, 0xEE);
  b.Copy(dst.data(), 100);
  EXPECT_EQ(std::memcmp(dst.data(), bytes.data(), 10), 0);
  // The first byte after the 10 copied ones still has its filler, so the request for 100 was cut
  // down.
  EXPECT_EQ(dst[10], 0xEE);

  std::vector<uint8_t> part(4, 0xEE);
  b.Copy(part.data(), 3);
  EXPECT_EQ(part, (std::vector<uint8_t>{1, 2, 3, 0xEE}));

  MemoryBuffer empty;
  // A null target is accepted for zero bytes. The next call asks an empty buffer for 5 bytes and
  // must leave `dst` as it was.
  empty.Copy(nullptr, 0);
  empty.Copy(dst.data(), 5);
  EXPECT_EQ(dst[0], 1);
}

TEST(MemoryBufferTest, InRangeCoversOnlyTheBytesInUse) {
  MemoryBuffer b;
  // The capacity of 32 is larger than the 10 bytes in use, so the row with 11 bytes fails because
  // of the size and not the storage.
  b.Allocate(32);
  b.SetSize(10);
  const uint8_t* d = b.Data();
  struct Case {
    ptrdiff_t offset;
    size_t n;
    bool in;
  };
  // An empty range at the very end, offset 10, still counts as inside; one step further does not.
  // In the last row, 5 + SIZE_MAX wraps to 4, so a check that just adds would take it for a range
  // inside the buffer.
  const Case cases[] = {
      {0, 10, true},   {0, 0, true},    {9, 1, true},     {10, 0, true},
      {0, 11, false},  {9, 2, false},   {11, 0, false},   {-1, 1, false},
      {5, SIZE_MAX, false},  // would wrap around the address space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    SCOPED_TRACE(c.n);
    // The address is computed as an integer, because pointer arithmetic that leaves the block, as
    // for offset -1, is undefined.
    auto p = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(d) + c.offset);
    EXPECT_EQ(b.InRange(p, c.n), c.in);
  }
}

TEST(MemoryBufferTest, IsEqualsComparesSizeAndBytes) {
  MemoryBuffer abc, abd, ab, empty;
  TempBuffer empty_inline, abc_inline;
  abc.Append("abc", 3);
  abd.Append("abd", 3);
  ab.Append("ab", 2);
  abc_inline.Append("abc", 3);
  // Where the bytes are stored does not matter: a heap block equals an inline area with the same
  // content.
  EXPECT_TRUE(MemoryBuffer::IsEquals(abc, abc_inline));
  EXPECT_FALSE(MemoryBuffer::IsEquals(abc, abd));
  EXPECT_FALSE(MemoryBuffer::IsEquals(abc, ab));
  // Two empty buffers are equal although one has a null pointer and the other a real area.
  EXPECT_TRUE(MemoryBuffer::IsEquals(empty, empty_inline));
  EXPECT_FALSE(MemoryBuffer::IsEquals(empty, ab));
}

// Sizes near the top of size_t: the sum must not wrap to a small block and
// let the copy run past the storage.
TEST(MemoryBufferTest, GrowthThatWouldWrapIsAStorageError) {
  uint8_t memory[16];
  ExternalBuffer e(memory, SIZE_MAX - 2);
  e.SetSize(SIZE_MAX - 2);
  // SIZE_MAX - 2 + 5 wraps to 2, which would seem to fit into the present capacity.
  EXPECT_THROW(e.Append("12345", 5), std::bad_alloc);
  EXPECT_EQ(e.Size(), SIZE_MAX - 2);
  EXPECT_EQ(e.Data(), memory);

  kov::SeekableMemoryOutputStream s(e);
  s.Seek(SIZE_MAX - 4);
  // The end position SIZE_MAX - 4 + 5 wraps to exactly 0. The stream must refuse it in the same
  // way, before any byte or the size of `e` changes.
  EXPECT_THROW(s.Write("12345", 5), std::bad_alloc);
  EXPECT_EQ(e.Size(), SIZE_MAX - 2);
}

#ifndef __SANITIZE_ADDRESS__  // the sanitizer aborts on impossible requests
TEST(MemoryBufferTest, FailedGrowthKeepsContent) {
  MemoryBuffer owned;
  owned.Append("abc", 3);
  TempBuffer on_inline;
  on_inline.Append("abc", 3);
  // Both kinds of storage are tried, since a failed growth must neither free the owned block nor
  // turn the inline area into an owned one.
  for (MemoryBuffer* b : {static_cast<MemoryBuffer*>(&owned), static_cast<MemoryBuffer*>(&on_inline)}) {
    const uint8_t* block = b->Data();
    size_t capacity = b->AllocSize();
    bool was_owned = b->IsOwned();
    EXPECT_THROW(b->Allocate(SIZE_MAX), std::bad_alloc);
    EXPECT_THROW(b->SetSize(SIZE_MAX), std::bad_alloc);
    // The new block has to be obtained before the old one is given up; only then can pointer,
    // capacity, ownership and content all survive the exception.
    EXPECT_EQ(b->Data(), block);
    EXPECT_EQ(b->AllocSize(), capacity);
    EXPECT_EQ(b->IsOwned(), was_owned);
    ASSERT_EQ(b->Size(), 3u);
    EXPECT_EQ(std::memcmp(b->Data(), "abc", 3), 0);
  }
}
#endif

}  // namespace
