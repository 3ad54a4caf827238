/*
 * Checks what the stream base classes do by default and how the memory streams read and write a
 * MemoryBuffer. Two recording subclasses note the Read and Write calls they receive, which makes
 * the work of the default Skip and WriteVector visible. The tests of the seekable output start
 * from a full ten-byte buffer, so growth shows in the allocated size. A stream works on the
 * caller's buffer and not on a copy: tests change the buffer behind the stream and expect the
 * stream to notice.
 */
#include "kov_streamio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "kov_except.h"
#include "kov_membuf.h"

namespace {

using kov::MemoryBuffer;

// The byte at offset i is i modulo 256, because the counter wraps around. A byte thus tells where
// it was read: offset 1500 holds 220.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

std::string Text(const MemoryBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
}

// The space after the expression belongs to the searched text, so a longer expression with the
// same beginning does not match.
void ExpectAssert(const std::function<void()>& f, const std::string& expression) {
  try {
    f();
    ADD_FAILURE() << "no assertion for " << expression;
  } catch (const kov::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("ASSERT: " + expression + " "), std::string::npos) << e.what();
  }
}

// Records the count of every Read call, to watch the default Skip.
class RecordingInput : public kov::SeekableMemoryInputStream {
 public:
  using SeekableMemoryInputStream::SeekableMemoryInputStream;
  unsigned Read(void* buffer, unsigned count) override {
    // This is the count asked for, which can be more than the count delivered.
    requests.push_back(count);
    return SeekableMemoryInputStream::Read(buffer, count);
  }
  std::vector<unsigned> requests;
};

// Records each Write, to watch the default WriteVector.
class RecordingOutput : public kov::OutputStream {
 public:
  void Write(const void* data, unsigned count) override {
    // The bytes are copied, so the record does not depend on the caller's memory. A write of no
    // bytes leaves an empty string.
    writes.emplace_back(static_cast<const char*>(data), count);
  }
  std::vector<std::string> writes;
};

TEST(InputStreamTest, DefaultSkipReadsInSlicesOf1024) {
  struct Case {
    size_t stream_size;
    unsigned skip;
    std::vector<unsigned> requests;
    uint8_t next;  // first byte read after the skip
  };
  // A skip of 1500 asks for 1024 and then for the remaining 476. In the stream of 700 bytes the
  // first read delivers 700, so 800 are still asked for; that read returns nothing and ends the
  // loop. A skip of zero reads nothing.
  const Case cases[] = {
      {3000, 1500, {1024, 476}, 1500 % 256},
      {3000, 1024, {1024}, 1024 % 256},
      {700, 1500, {1024, 1500 - 700}, 0},  // the second read meets the end
      {700, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    MemoryBuffer b;
    auto bytes = Pattern(c.stream_size);
    b.Append(bytes.data(), bytes.size());
    RecordingInput in(b);
    in.Skip(c.skip);
    // This has to come before the next Read, which adds an entry of its own.
    EXPECT_EQ(in.requests, c.requests);
    // The start value differs from the bytes expected below, 220 and 0, so a Read that stores
    // nothing is noticed.
    uint8_t next = 0xEE;
    unsigned got = in.Read(&next, 1);
    if (c.skip >= c.stream_size) {
      EXPECT_EQ(got, 0u);
    } else {
      EXPECT_EQ(got, 1u);
      EXPECT_EQ(next, c.next);
    }
  }
}

TEST(InputStreamTest, DefaultAvailableIsZero) {
  MemoryBuffer b;
  b.Append("abc", 3);
  kov::SeekableMemoryInputStream in(b);
  // Three bytes are waiting, yet the answer is zero, so a zero from Available does not mean the
  // end of the stream.
  EXPECT_EQ(in.Available(), 0u);
}

TEST(OutputStreamTest, DefaultWriteVectorWritesPiecesInOrder) {
  RecordingOutput out;
  const kov::IOVector pieces[] = {{3, "one"}, {0, ""}, {5, "three"}};
  out.WriteVector(pieces, 3);
  EXPECT_EQ(out.writes, (std::vector<std::string>{"one", "", "three"}));
  out.Flush();  // nothing buffered, nothing happens
  EXPECT_EQ(out.writes.size(), 3u);

  for (int count : {0, -1}) {
    SCOPED_TRACE(count);
    // A count of zero is refused as well and is not treated as an empty write.
    ExpectAssert([&] { out.WriteVector(pieces, count); }, "vector_len>0");
  }
  EXPECT_EQ(out.writes.size(), 3u);
}

TEST(MemoryOutputStreamTest, WritesAppendWithDoublingGrowth) {
  MemoryBuffer b;
  kov::MemoryOutputStream out(b);
  out.Write("0123456789", 10);
  // This equals twice the old capacity of 0 plus 256, the same sum as the 276 in the seekable test
  // below.
  EXPECT_EQ(b.AllocSize(), 256u);
  const kov::IOVector pieces[] = {{2, "ab"}, {3, "cde"}};
  out.WriteVector(pieces, 2);
  EXPECT_EQ(Text(b), "0123456789abcde");
}

class SeekableMemoryOutputStreamTest : public ::testing::Test {
 protected:
  // A 10-byte buffer with a capacity of exactly 10.
  SeekableMemoryOutputStreamTest() { b.Assign("0123456789", 10); }
  MemoryBuffer b;
};

TEST_F(SeekableMemoryOutputStreamTest, StartsAtTheEndAndAppendsWithDoubling) {
  kov::SeekableMemoryOutputStream out(b);
  EXPECT_EQ(out.Size(), 10u);
  out.Write("A", 1);
  EXPECT_EQ(Text(b), "0123456789A");
  EXPECT_EQ(b.AllocSize(), 276u);  // 2 x 10 + 256
  out.Write("B", 1);
  EXPECT_EQ(Text(b), "0123456789AB");
}

TEST_F(SeekableMemoryOutputStreamTest, OverwritesAndExtendsToExactlyTheEnd) {
  kov::SeekableMemoryOutputStream out(b);
  out.Seek(4);
  out.Write("abc", 3);
  EXPECT_EQ(Text(b), "0123abc789");
  // Offsets 4 to 6 lie inside the text, so neither the size nor the capacity may change.
  EXPECT_EQ(b.AllocSize(), 10u);

  // Five bytes from offset 8 overwrite two and add three. The capacity becomes exactly 13, where
  // an append at the end would have made it 276.
  out.Seek(8);
  out.Write("vwxyz", 5);
  EXPECT_EQ(Text(b), "0123abc7vwxyz");
  EXPECT_EQ(b.AllocSize(), 13u);

  out.Write("!", 1);  // now at the end again: appends
  EXPECT_EQ(Text(b), "0123abc7vwxyz!");

  out.Seek(0);
  // A write of no bytes must leave the position at 0, or the next byte would not land on the first
  // one.
  out.Write("", 0);
  out.Write("Z", 1);
  EXPECT_EQ(Text(b), "Z123abc7vwxyz!");
}

// The written bytes may come from the target itself, which growing moves.
TEST_F(SeekableMemoryOutputStreamTest, WritesItsTargetsOwnBytes) {
  kov::SeekableMemoryOutputStream out(b);
  out.Seek(8);
  out.Write(b.Data(), 5);  // overwrites and grows to exactly 13
  EXPECT_EQ(Text(b), "0123456701234");
  out.Seek(1);
  // The bytes "3456" at offsets 3 to 6 move to offsets 1 to 4. Both ranges share offsets 3 and 4,
  // so the copy has to allow overlap.
  out.Write(b.Data() + 3, 4);  // overlaps, stays in place
  EXPECT_EQ(Text(b), "0345656701234");
  out.Seek(13);
  out.Write(b.Data(), 13);  // appends with growth
  EXPECT_EQ(Text(b), "03456567012340345656701234");

  MemoryBuffer target;
  target.Assign("abc", 3);
  kov::MemoryOutputStream appender(target);
  appender.Write(target.Data(), 3);
  EXPECT_EQ(Text(target), "abcabc");
}

TEST_F(SeekableMemoryOutputStreamTest, SeekPastTheEndThrowsAndKeepsPosition) {
  kov::SeekableMemoryOutputStream out(b);
  out.Seek(2);
  out.Seek(10);  // the end itself is allowed
  out.Seek(3);
  try {
    out.Seek(11);
    ADD_FAILURE() << "Seek(11) accepted";
  } catch (const kov::Exception& e) {
    EXPECT_STREQ(e.what(), "The memory pointer cannot be set after the end of the file.");
  }
  // The byte lands at offset 3, which shows that the refused seek did not move the position.
  out.Write("x", 1);
  EXPECT_EQ(Text(b), "012x456789");
}

TEST_F(SeekableMemoryOutputStreamTest, BufferShrunkBehindTheStreamFails) {
  kov::SeekableMemoryOutputStream out(b);
  // The stream still stands at 10 while the buffer ends at 5, so the next write is neither an
  // append nor an overwrite.
  b.SetSize(5);
  ExpectAssert([&] { out.Write("x", 1); }, "_pos < Size()");
  EXPECT_EQ(Text(b), "01234");
}

TEST_F(SeekableMemoryOutputStreamTest, AppendingWriteKeepsTheTransferLimit) {
  kov::SeekableMemoryOutputStream out(b);
  uint8_t byte = 0;
  // Only one byte stands behind the pointer, so the limit must be tested before anything is
  // copied. The limit itself is already too much.
  ExpectAssert([&] { out.Write(&byte, 2000000000u); }, "buf_size<2000000000");
  EXPECT_EQ(b.Size(), 10u);
}

TEST(SeekableMemoryInputStreamTest, ReadsFromTheStartUntilTheEnd) {
  MemoryBuffer b;
  auto bytes = Pattern(10);
  b.Append(bytes.data(), bytes.size());
  kov::SeekableMemoryInputStream in(b);
  EXPECT_EQ(in.Size(), 10u);
  EXPECT_EQ(in.SizeS(), 10u);

  uint8_t got[16] = {};
  EXPECT_EQ(in.Read(got, 4), 4u);
  EXPECT_EQ(std::memcmp(got, bytes.data(), 4), 0);
  // Only six of the ten bytes are left, so the read is short and reports the true count.
  EXPECT_EQ(in.Read(got, 16), 6u);
  EXPECT_EQ(std::memcmp(got, bytes.data() + 4, 6), 0);
  EXPECT_EQ(in.Read(got, 16), 0u);

  in.Seek(7);
  EXPECT_EQ(in.Read(got, 16), 3u);
  EXPECT_EQ(got[0], 7);

  in.Seek(50);  // accepted without a test
  EXPECT_EQ(in.Read(got, 16), 0u);

  in.Seek(0);
  in.SeekToEnd();
  EXPECT_EQ(in.Read(got, 16), 0u);

  // The stream follows the buffer it reads.
  b.Append("\x0A\x0B", 2);
  // SeekToEnd left the position at 10, the size at that time, so the two bytes appended later are
  // the next ones read.
  EXPECT_EQ(in.Read(got, 16), 2u);
  EXPECT_EQ(got[1], 0x0B);
}

}  // namespace
