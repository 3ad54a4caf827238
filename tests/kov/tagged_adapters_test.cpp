/*
 * Checks that elements written to memory or to a stream have the expected bytes and can be read
 * back. An element is a header, either tag and one size byte or 0xFF, tag and four size bytes,
 * followed by its data. Input comes from the writers or from literal bytes and passes through
 * stream doubles that record calls or limit reads. A writer with a buffer holds bytes back until
 * they no longer fit, are flushed or the writer is destroyed, so several tests end a scope before
 * they look at the target.
 */
#include "kov_taggedio_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure_capture.h"
#include "kov_except.h"
#include "kov_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kov::MemoryBlock;
using kov::MemoryBuffer;
using kov::MemoryTaggedReader;
using kov::MemoryTaggedWriter;
using kov::StreamTaggedReader;
using kov::StreamTaggedWriter;
using kov::TaggedBufferReader;
using kov::TaggedBufferWriter;
using kov_test::failedAssertion;

// Fourteen bytes that WritePrelude must produce: the signature element with tag 0xC9 and size 6,
// then tag 7 with size 4 and the value 10, low byte first. Size checks of 8 and 14 below rest on
// this split.
const Bytes kPrelude = {0xC9, 0x06, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00, 0x07, 0x04, 0x0A, 0x00, 0x00, 0x00};
const Bytes kVersion10 = {0x07, 0x04, 0x0A, 0x00, 0x00, 0x00};

// The counter is a uint8_t, so it wraps: Pattern(20, 100) runs from 100 to 119, while Pattern(300)
// starts again at 0 at index 256.
Bytes Pattern(size_t n, uint8_t first = 0) {
  Bytes v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

Bytes BytesOf(const MemoryBuffer& b) { return Bytes(b.Data(), b.Data() + b.Size()); }

Bytes Content(MemoryTaggedWriter& w) {
  MemoryBlock m;
  w.GetMemory(m);
  return Bytes(m.data, m.data + m.size);
}

// The marker for a call that did not throw differs from the expected messages, so a missing
// exception shows up as a failed comparison. Types outside std::exception pass through to the test
// framework.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// Takes the base class so that the same calls drive the buffer, memory and stream writers. The
// version goes out as it lies in memory, so the match with kPrelude needs a little-endian machine.
void WritePrelude(kov::TaggedWriter& w) {
  uint32_t version = 10;
  w.PutSignature();
  w.PutRaw(7, &version, sizeof(version));
}

// Records every call it gets, one entry per call.
class RecordingStream : public kov::OutputStream {
 public:
  void Write(const void* data, unsigned count) override {
    if (fail) throw kov::IOException("disk full");
    const auto* p = static_cast<const uint8_t*>(data);
    writes.emplace_back(p, p + count);
    all.insert(all.end(), p, p + count);
  }
  // Keeps the piece lengths per call and joins the bytes in `all`, so a test can check both how
  // the data was cut and what arrived. The `fail` switch has no effect here.
  void WriteVector(const kov::IOVector* pieces, int count) override {
    vectors.emplace_back();
    for (int i = 0; i < count; ++i) {
      const auto* p = static_cast<const uint8_t*>(pieces[i].data);
      vectors.back().push_back(pieces[i].length);
      all.insert(all.end(), p, p + pieces[i].length);
    }
  }

  bool fail = false;
  std::vector<Bytes> writes;
  // Piece lengths of each WriteVector call.
  std::vector<std::vector<uint32_t>> vectors;
  Bytes all;
};

// Serves `data` in reads of at most `chunk` bytes, reporting `available`.
class ChunkedStream : public kov::InputStream {
 public:
  ChunkedStream(Bytes data, unsigned chunk) : data(std::move(data)), chunk(chunk) {}
  // Gives the smallest of the request, the chunk limit and what is left, and returns 0 at the end
  // of the data. pos must not pass data.size(), or the unsigned subtraction would wrap to a huge
  // count.
  unsigned Read(void* buffer, unsigned count) override {
    ++reads;
    size_t n = std::min<size_t>({count, chunk, data.size() - pos});
    std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    return static_cast<unsigned>(n);
  }
  unsigned Available() override { return available; }

  Bytes data;
  unsigned chunk;
  size_t pos = 0;
  unsigned available = 0;
  int reads = 0;
};

// ---------------------------------------------------------------------------
// TaggedBufferWriter / TaggedBufferReader

TEST(TaggedBufferWriterTest, AppendsEachElementAtOnceAndLeavesTheTarget) {
  MemoryBuffer target;
  {
    TaggedBufferWriter w(target);
    w.PutSignature();
    // Unbuffered: the element is in the target before any Flush.
    EXPECT_EQ(target.Size(), 8u);
    uint32_t version = 10;
    w.PutRaw(7, &version, sizeof(version));
    w.PutRaw(3, nullptr, 0);
  }
  Bytes expected = kPrelude;
  expected.insert(expected.end(), {0x03, 0x00});
  EXPECT_EQ(BytesOf(target), expected);
}

TEST(TaggedBufferWriterTest, DestructorFlushesAGivenBuffer) {
  MemoryBuffer target;
  {
    TaggedBufferWriter w(target);
    w.allocBuffer(64);
    WritePrelude(w);
    EXPECT_EQ(target.Size(), 0u);
  }
  EXPECT_EQ(BytesOf(target), kPrelude);
}

// An element reaches the target as header and data; when the data cannot be
// appended, the header must not stay behind as the start of a broken element.
TEST(TaggedBufferWriterTest, FailedPutLeavesTheTargetAsItWas) {
  MemoryBuffer target;
  TaggedBufferWriter w(target);
  WritePrelude(w);
  // One append takes fewer than 2,000,000,000 bytes; it refuses before it
  // reads, so the pointer stands for that many.
  const uint8_t data[1] = {0xAB};
  EXPECT_EQ(failedAssertion([&] { w.PutRaw(5, data, MemoryBuffer::kMaxTransfer); }), "buf_size<2000000000");
  EXPECT_EQ(BytesOf(target), kPrelude);
  // A further element must follow the prelude directly, which shows that the writer stays usable
  // and that no part of the refused header was left in between.
  w.PutRaw(3, nullptr, 0);
  Bytes expected = kPrelude;
  expected.insert(expected.end(), {0x03, 0x00});
  EXPECT_EQ(BytesOf(target), expected);
}

TEST(TaggedBufferReaderTest, ReadHandsOutWhatIsLeftThenNothing) {
  Bytes data = Pattern(10);
  TaggedBufferReader r(data.data(), data.size());
  uint8_t out[10] = {};
  EXPECT_EQ(r.Read(out, 4), 4u);
  EXPECT_EQ(r.Read(out + 4, 10), 6u);
  EXPECT_EQ(r.Read(out, 10), 0u);
  EXPECT_EQ(Bytes(out, out + 10), data);

  TaggedBufferReader fresh(data.data(), data.size());
  fresh.NextInput();
  EXPECT_EQ(fresh.Read(out, 10), 0u);
}

TEST(TaggedBufferReaderTest, ReadsElementsInPlaceAndRestartsOnSetBuffer) {
  MemoryBuffer stream;
  stream.Append(kPrelude.data(), kPrelude.size());
  TaggedBufferReader r(stream.Data(), stream.Size());
  r.GetSignature();
  uint32_t version = 0;
  r.GetRaw(7, &version, sizeof(version));
  EXPECT_EQ(version, 10u);
  EXPECT_EQ(r.NextTag(), 0);
  EXPECT_EQ(r.NextTag(), 0);

  // Mid-element: SetBuffer forgets the element and starts on the new memory.
  r.SetBuffer(stream);
  // Looking at the tag reads the header and leaves the six data bytes unread. If the next
  // SetBuffer kept that state, GetRaw(7) would still see tag 201.
  EXPECT_EQ(r.CurrentTag(), kov::kSignatureTag);
  r.SetBuffer(kVersion10.data(), kVersion10.size());
  r.GetRaw(7, &version, sizeof(version));
  EXPECT_EQ(r.NextTag(), 0);
}

// ---------------------------------------------------------------------------
// MemoryTaggedWriter

TEST(MemoryTaggedWriterTest, NeverWrittenIsEmptyAndNestsAsAnEmptyElement) {
  MemoryTaggedWriter inner;
  EXPECT_TRUE(inner.IsEmpty());
  EXPECT_EQ(inner.Size(), 0u);

  MemoryBuffer target;
  TaggedBufferWriter w(target);
  // Put writes a header even for an empty writer, while Transfer copies content without one, so
  // the target ends with two bytes rather than four.
  w.Put(9, inner);
  w.Transfer(inner);
  EXPECT_EQ(BytesOf(target), (Bytes{0x09, 0x00}));
}

TEST(MemoryTaggedWriterTest, KeepsEveryByteAcrossManyGrowths) {
  MemoryTaggedWriter w;
  Bytes expected;
  // Sizes run from 0 to 299 and then from 0 to 199, 64,750 data bytes in total, so elements with
  // short and with long headers meet the block as it grows.
  for (int i = 0; i < 500; ++i) {
    Bytes data = Pattern(static_cast<size_t>(i % 300), static_cast<uint8_t>(i));
    w.PutRaw(5, data.data(), data.size());
    MemoryBuffer one;
    TaggedBufferWriter(one).PutRaw(5, data.data(), data.size());
    expected.insert(expected.end(), one.Data(), one.Data() + one.Size());
  }
  EXPECT_EQ(w.Size(), expected.size());
  EXPECT_EQ(Content(w), expected);
}

TEST(MemoryTaggedWriterTest, ContentPutsPendingBytesBehindTheBlock) {
  MemoryTaggedWriter w;
  // Sixteen bytes make the steps below predictable: 2 + 6 = 8 bytes fit and stay pending, and the
  // next 2 + 20 = 22 no longer fit behind them.
  w.allocBuffer(16);
  Bytes eight = Pattern(6);
  w.PutRaw(1, eight.data(), eight.size());
  // Only pending bytes: they are the content, used where they lie.
  EXPECT_EQ(w.Size(), 8u);
  EXPECT_EQ(Content(w), (Bytes{0x01, 0x06, 0, 1, 2, 3, 4, 5}));

  // Does not fit: pending bytes and the element go to the block.
  Bytes big = Pattern(20, 100);
  w.PutRaw(2, big.data(), big.size());
  w.PutRaw(3, nullptr, 0);  // pending again
  EXPECT_EQ(w.Size(), 8u + 22u + 2u);

  Bytes expected = {0x01, 0x06, 0, 1, 2, 3, 4, 5, 0x02, 20};
  expected.insert(expected.end(), big.begin(), big.end());
  expected.insert(expected.end(), {0x03, 0x00});
  EXPECT_EQ(Content(w), expected);
  // Reading the content does not empty the writer.
  EXPECT_EQ(Content(w), expected);

  MemoryBuffer copy;
  w.AssignTo(copy);
  EXPECT_EQ(BytesOf(copy), expected);
  Bytes raw(expected.size());
  EXPECT_EQ(w.AssignTo(raw.data(), raw.size()), expected.size());
  EXPECT_EQ(raw, expected);
}

// Fails its n-th Write with std::bad_alloc, as a block that cannot grow does.
class FailingMemoryWriter : public MemoryTaggedWriter {
 public:
  void Write(const void* data, unsigned n) override {
    // Counting starts at 1, so the initial failAt of 0 does not match and the writer works as
    // usual until a test sets it.
    if (++writes == failAt) throw std::bad_alloc();
    MemoryTaggedWriter::Write(data, n);
  }
  int writes = 0;
  int failAt = 0;
};

TEST(MemoryTaggedWriterTest, FailedPutLeavesTheBlockAsItWas) {
  FailingMemoryWriter w;
  WritePrelude(w);
  // Counted from the writes so far, so it does not matter how many the prelude took. The header is
  // the first further write and gets into the block; the throw at the second forces the writer to
  // take it out again.
  w.failAt = w.writes + 2;  // the data piece of the next element
  Bytes big = Pattern(300);
  EXPECT_THROW(w.PutRaw(9, big.data(), big.size()), std::bad_alloc);
  EXPECT_EQ(w.Size(), kPrelude.size());
  EXPECT_EQ(Content(w), kPrelude);
  w.PutRaw(3, nullptr, 0);
  Bytes expected = kPrelude;
  expected.insert(expected.end(), {0x03, 0x00});
  EXPECT_EQ(Content(w), expected);
}

TEST(MemoryTaggedWriterTest, AssignToRefusesASmallDestinationBeforeCopying) {
  MemoryTaggedWriter w;
  WritePrelude(w);
  // One byte less than the 14 needed. The 0xEE filler must survive, which shows that the size is
  // tested before the first byte is copied.
  Bytes dst(13, 0xEE);
  EXPECT_EQ(failedAssertion([&] { w.AssignTo(dst.data(), dst.size()); }), "block.size <= max_size");
  EXPECT_EQ(dst, Bytes(13, 0xEE));
  Bytes exact(14);
  EXPECT_EQ(w.AssignTo(exact.data(), exact.size()), 14u);
  EXPECT_EQ(exact, kPrelude);
}

TEST(MemoryTaggedWriterTest, ClearAndResetStartAgain) {
  MemoryTaggedWriter w;
  w.allocBuffer(32);
  Bytes big = Pattern(100);
  w.PutRaw(2, big.data(), big.size());
  w.PutRaw(3, nullptr, 0);
  w.Reset();
  EXPECT_TRUE(w.IsEmpty());
  WritePrelude(w);
  EXPECT_EQ(Content(w), kPrelude);

  w.PutRaw(2, big.data(), big.size());
  w.Clear();
  EXPECT_TRUE(w.IsEmpty());
  EXPECT_EQ(w.Size(), 0u);
  WritePrelude(w);  // the internal buffer is still there
  EXPECT_EQ(w.Size(), 14u);
  EXPECT_EQ(Content(w), kPrelude);

  w.Allocate(10000);
  w.ReallocDynamicBuffer(10);  // never shrinks
  Bytes more = Pattern(5000);
  w.PutRaw(4, more.data(), more.size());
  EXPECT_EQ(w.Size(), 14u + 6u + 5000u);
}

TEST(MemoryTaggedWriterTest, NestsAndTransfersItsContent) {
  MemoryTaggedWriter inner;
  WritePrelude(inner);

  MemoryBuffer target;
  TaggedBufferWriter w(target);
  // Put wraps the content as one element with the header {30, 14}; Transfer adds the same 14 bytes
  // bare, so the signature and version become elements of the target itself.
  w.Put(30, inner);
  w.Transfer(inner);
  Bytes expected = {30, 14};
  expected.insert(expected.end(), kPrelude.begin(), kPrelude.end());
  expected.insert(expected.end(), kPrelude.begin(), kPrelude.end());
  EXPECT_EQ(BytesOf(target), expected);

  // Nested in a buffered writer, Transfer goes through its buffer too.
  MemoryTaggedWriter outer;
  outer.allocBuffer(100);
  outer.Transfer(inner);
  EXPECT_EQ(Content(outer), kPrelude);

  // A writer cannot nest itself: its block would grow under the read.
  EXPECT_EQ(failedAssertion([&] { inner.Put(1, inner); }), "&inner != this");
  EXPECT_EQ(failedAssertion([&] { inner.Transfer(inner); }), "&inner != this");
}

// ---------------------------------------------------------------------------
// MemoryTaggedReader

bool InsideObject(const void* p, const MemoryTaggedReader& r) {
  // Tests the address range of the object itself, end excluded. A pointer within it belongs to the
  // inline area; one outside comes from the heap.
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  return p >= b && p < b + sizeof(r);
}

TEST(MemoryTaggedReaderTest, UsesTheInlineAreaThenReusesItsHeapBlock) {
  MemoryTaggedReader r;
  EXPECT_TRUE(InsideObject(r.AllocBuffer(4096), r));
  // 4096 bytes still fit inline and 4097 do not. Once a heap block exists, even a request for 100
  // bytes gets it, until Clear drops it.
  uint8_t* heap = r.AllocBuffer(4097);
  EXPECT_FALSE(InsideObject(heap, r));
  EXPECT_EQ(r.AllocBuffer(100), heap);
  r.Clear();
  EXPECT_TRUE(InsideObject(r.AllocBuffer(100), r));
}

TEST(MemoryTaggedReaderTest, ReadsALoadedBlockToItsEnd) {
  for (unsigned extra : {0u, 5000u}) {  // inline area and heap block
    MemoryTaggedReader r;
    Bytes block = kVersion10;
    block.resize(kVersion10.size() + extra);
    if (extra != 0) {
      // Grow the block with a long element behind the version.
      Bytes tail = {0xFF, 0x08, 0, 0, 0, 0};
      uint32_t n = extra - 6;
      // The long header takes six of the extra bytes, so the element claims 5000 - 6 = 4994 and
      // ends exactly with the block.
      std::memcpy(tail.data() + 2, &n, 4);
      std::copy(tail.begin(), tail.end(), block.begin() + kVersion10.size());
    }
    std::memcpy(r.AllocBuffer(static_cast<unsigned>(block.size())), block.data(), block.size());
    uint32_t value = 0;
    r.GetRaw(7, &value, sizeof(value));
    EXPECT_EQ(value, 10u);
    if (extra != 0) {
      EXPECT_EQ(r.NextTag(), 8);
      EXPECT_EQ(r.CurrentTagSize(), extra - 6);
    }
    EXPECT_EQ(r.NextTag(), 0);
    EXPECT_EQ(r.NextTag(), 0);
    // The data went out once: nothing more to read.
    uint8_t byte;
    EXPECT_EQ(r.Read(&byte, 1), 0u);
  }
}

TEST(MemoryTaggedReaderTest, ReadCopiesFromTheReadPosition) {
  MemoryTaggedReader r;
  Bytes data = Pattern(10);
  std::memcpy(r.AllocBuffer(10), data.data(), 10);
  uint8_t out[10];
  EXPECT_EQ(r.Read(out, 4), 4u);
  EXPECT_EQ(r.Read(out + 4, 100), 6u);
  EXPECT_EQ(r.Read(out, 1), 0u);
  EXPECT_EQ(Bytes(out, out + 10), data);
}

TEST(MemoryTaggedReaderTest, LoadingABlockForgetsTheOneHalfRead) {
  MemoryTaggedReader r;
  Bytes first = kPrelude;
  std::memcpy(r.AllocBuffer(static_cast<unsigned>(first.size())), first.data(), first.size());
  EXPECT_EQ(r.CurrentTag(), kov::kSignatureTag);  // the window now covers `first`

  // The second load must drop the window, the current tag 201 and the read position; with the old
  // element kept, GetRaw(7) would be refused.
  std::memcpy(r.AllocBuffer(static_cast<unsigned>(kVersion10.size())), kVersion10.data(), kVersion10.size());
  uint32_t value = 0;
  r.GetRaw(7, &value, sizeof(value));
  EXPECT_EQ(value, 10u);
  EXPECT_EQ(r.NextTag(), 0);
}

TEST(MemoryTaggedReaderTest, NestedBlocksRoundTripThroughEveryReader) {
  // Inner stream of one small and one large element, nested as tag 40.
  MemoryTaggedWriter inner;
  WritePrelude(inner);
  Bytes large = Pattern(300000, 7);
  inner.PutRaw(9, large.data(), large.size());
  MemoryTaggedWriter outer;
  outer.Put(40, inner);
  outer.PutRaw(41, nullptr, 0);
  Bytes stream = Content(outer);

  // Reads the nested block to its end. The tag 0 at the close shows that the block was bounded by
  // the size of element 40 and does not run into element 41.
  auto checkInner = [&](MemoryTaggedReader& nested) {
    nested.GetSignature();
    uint32_t version = 0;
    nested.GetRaw(7, &version, sizeof(version));
    EXPECT_EQ(version, 10u);
    MemoryBuffer data;
    nested.Get(9, data);
    EXPECT_EQ(BytesOf(data), large);
    EXPECT_EQ(nested.NextTag(), 0);
  };

  {
    TaggedBufferReader r(stream.data(), stream.size());
    MemoryTaggedReader nested;
    r.Get(40, nested);
    checkInner(nested);
    EXPECT_EQ(r.NextTag(), 41);
  }
  {
    // Data far beyond the 4096-byte window arrives in small reads.
    ChunkedStream source(stream, 1000);
    StreamTaggedReader r(&source);
    MemoryTaggedReader nested;
    r.Get(40, nested);
    checkInner(nested);
    EXPECT_EQ(r.NextTag(), 41);
    EXPECT_EQ(r.NextTag(), 0);
  }
  {
    TaggedBufferReader r(stream.data(), stream.size());
    MemoryTaggedReader nested;
    EXPECT_EQ(ThrownText([&] { r.Get(39, nested); }), "Invalid tag [need:39, but:40]");
    EXPECT_EQ(r.CurrentTag(), 40);  // still current
  }
}

TEST(MemoryTaggedReaderTest, NestedBlockCutShortFailsAndLeavesTheReaderEmpty) {
  // Sizes that claim far more than the input holds; the block must not be
  // taken whole on the claim.
  for (uint32_t claimed : {5000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    Bytes stream = {0xFF, 40, 0, 0, 0, 0};
    std::memcpy(stream.data() + 2, &claimed, 4);
    Bytes some = Pattern(4500, 1);  // would parse as elements if kept
    stream.insert(stream.end(), some.begin(), some.end());
    for (unsigned chunk : {100000u, 512u}) {
      ChunkedStream source(stream, chunk);
      StreamTaggedReader r(&source);
      MemoryTaggedReader nested;
      EXPECT_EQ(ThrownText([&] { r.Get(40, nested); }), "Tag stream unexpected eof") << claimed;
      // Bytes that did arrive must not be offered as content. The outer reader has used up its
      // input, so it stands at the end as well.
      EXPECT_EQ(nested.NextTag(), 0);
      EXPECT_EQ(r.NextTag(), 0);
    }
  }
}

TEST(MemoryTaggedReaderTest, CannotLoadItself) {
  MemoryTaggedReader r;
  std::memcpy(r.AllocBuffer(static_cast<unsigned>(kPrelude.size())), kPrelude.data(), kPrelude.size());
  EXPECT_EQ(failedAssertion([&] { r.Get(r); }), "&reader != this");
}

// ---------------------------------------------------------------------------
// StreamTaggedWriter

TEST(StreamTaggedWriterTest, GathersSmallElementsAndPassesLargeOnesUncopied) {
  RecordingStream out;
  Bytes big = Pattern(5000);
  {
    StreamTaggedWriter w(&out);
    WritePrelude(w);
    EXPECT_TRUE(out.all.empty());
    w.PutRaw(9, big.data(), big.size());
    // Pending prelude, header and data in one gathered call.
    ASSERT_EQ(out.vectors.size(), 1u);
    // Pieces go out in stream order: 14 pending bytes, the 6-byte long header, then the caller's
    // 5000 bytes. One call keeps them together without first copying the data into the buffer.
    EXPECT_EQ(out.vectors[0], (std::vector<uint32_t>{14, 6, 5000}));
    w.PutRaw(3, nullptr, 0);
  }
  // The destructor delivered the last element with one Write.
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0], (Bytes{0x03, 0x00}));
  Bytes expected = kPrelude;
  expected.insert(expected.end(), {0xFF, 9, 0x88, 0x13, 0, 0});
  expected.insert(expected.end(), big.begin(), big.end());
  expected.insert(expected.end(), {0x03, 0x00});
  EXPECT_EQ(out.all, expected);
}

TEST(StreamTaggedWriterTest, DestructorDeliversPendingBytesWithOneWrite) {
  RecordingStream out;
  Bytes data = Pattern(98);
  {
    StreamTaggedWriter w(&out);
    w.PutRaw(1, data.data(), data.size());
  }
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0].size(), 100u);
  EXPECT_TRUE(out.vectors.empty());

  // Without a stream the pending bytes are only freed.
  StreamTaggedWriter lone(nullptr);
  lone.PutRaw(1, data.data(), data.size());
}

TEST(StreamTaggedWriterTest, DestructorLogsAFailingStreamInsteadOfThrowing) {
  kov_test::LogCapture log;
  RecordingStream out;
  out.fail = true;
  // The writer is destroyed inside the checked block, so the failing Write happens there. A
  // destructor is noexcept by default, and an exception leaving it would end the program; the
  // error goes to the log instead.
  EXPECT_NO_THROW({
    StreamTaggedWriter w(&out);
    WritePrelude(w);
  });
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].first, kov::ERR);
  EXPECT_NE(log.lines()[0].second.find("disk full"), std::string::npos);
}

TEST(StreamTaggedWriterTest, SetStreamDeliversToTheOldStreamFirst) {
  RecordingStream first, second;
  StreamTaggedWriter w(&first);
  WritePrelude(w);
  w.SetStream(&second);
  EXPECT_EQ(first.all, kPrelude);
  w.PutRaw(2, nullptr, 0);
  w.Flush();
  EXPECT_EQ(second.all, (Bytes{0x02, 0x00}));

  // Bytes written with no stream set are dropped by SetStream.
  StreamTaggedWriter late(nullptr);
  WritePrelude(late);
  late.SetStream(&second);
  late.Flush();
  EXPECT_EQ(second.all.size(), 2u);
}

TEST(StreamTaggedWriterTest, WithoutAStreamDeliveryFails) {
  StreamTaggedWriter w(nullptr);
  Bytes big = Pattern(5000);
  // 5000 bytes are too many to hold back, so PutRaw needs the stream at once. The small prelude
  // can wait in the buffer, and the same assertion comes with Flush.
  EXPECT_EQ(failedAssertion([&] { w.PutRaw(1, big.data(), big.size()); }), "stream");
  WritePrelude(w);
  EXPECT_EQ(failedAssertion([&] { w.Flush(); }), "stream");
}

// ---------------------------------------------------------------------------
// StreamTaggedReader

TEST(StreamTaggedReaderTest, ReadsAcrossWindowsAndFromTheStreamDirectly) {
  MemoryTaggedWriter w;
  std::vector<Bytes> elements;
  // The step of 37 shares no factor with 260, so the sizes from 0 to 259 all turn up in mixed
  // order, with short and long headers. The 20,000-byte element behind them is larger than the
  // window.
  for (int i = 0; i < 400; ++i) elements.push_back(Pattern(static_cast<size_t>(i * 37 % 260), static_cast<uint8_t>(i)));
  elements.push_back(Pattern(20000, 3));
  for (const Bytes& e : elements) w.PutRaw(6, e.data(), e.size());

  // One byte per Read splits every header and all data, and seven puts the cuts at changing
  // places; with the largest value the request or the remaining data sets the limit.
  for (unsigned chunk : {1u, 7u, 4096u, 1000000u}) {
    ChunkedStream source(Content(w), chunk);
    StreamTaggedReader r(&source);
    for (const Bytes& e : elements) {
      MemoryBuffer data;
      r.Get(6, data);
      ASSERT_EQ(BytesOf(data), e) << chunk;
    }
    EXPECT_EQ(r.NextTag(), 0);
  }
}

TEST(StreamTaggedReaderTest, HasNextDataAsksTheStreamOnlyForAnEmptyWindow) {
  Bytes stream = kPrelude;
  ChunkedStream source(stream, 8);
  StreamTaggedReader r(&source);
  EXPECT_FALSE(r.HasNextData());  // empty window, nothing available
  source.available = 6;
  EXPECT_TRUE(r.HasNextData());
  source.available = 0;
  r.GetSignature();  // the window took exactly the signature
  EXPECT_FALSE(r.HasNextData());
  EXPECT_EQ(r.CurrentTag(), 7);  // window refilled with the rest
  // The header of the version element is used and its four data bytes are still in the window, so
  // the answer is true although the stream reports nothing available.
  EXPECT_TRUE(r.HasNextData());
  // SetStream forgets the window: the element is read again from the stream.
  r.SetStream(&source);
  EXPECT_FALSE(r.HasNextData());
  // Moves the source back to offset 8, where the version element starts, since the reader had
  // already taken these bytes.
  source.pos = 8;
  uint8_t version[4];
  r.GetRaw(7, version, sizeof(version));
  EXPECT_EQ(version[0], 10);
}

TEST(StreamTaggedReaderTest, WithoutAStreamEveryOperationFails) {
  StreamTaggedReader r;
  EXPECT_EQ(failedAssertion([&] { r.HasNextData(); }), "stream");
  EXPECT_EQ(failedAssertion([&] { r.NextTag(); }), "stream");
  uint8_t byte;
  EXPECT_EQ(failedAssertion([&] { r.Read(&byte, 1); }), "stream");
}

}  // namespace
