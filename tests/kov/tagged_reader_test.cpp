// TaggedReader over a source whose window and Read sizes are chosen by the
// test, so headers and data can be cut anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure_capture.h"
#include "kov_membuf.h"
#include "kov_taggedio.h"

namespace {

using kov::LongString;
using kov::Tag;
using kov_test::failedAssertion;
using Bytes = std::vector<uint8_t>;

// Hands `bytes` out as windows of at most `window` bytes (NextInput) and
// Read answers of at most `chunk` bytes.
class ChunkReader : public kov::TaggedReader {
 public:
  // By default the whole input is one window and Read answers in full; a test narrows either limit
  // to cut elements at a chosen place.
  explicit ChunkReader(Bytes input, size_t window = SIZE_MAX, size_t chunk = SIZE_MAX)
      : input(std::move(input)), window(window), chunk(chunk) {}

  // Windows and Read share pos, so a byte is given out once, by one or the other. At the end the
  // window is a null pointer with size 0.
  void NextInput() override {
    ++nextInputCalls;
    const size_t n = std::min(window, input.size() - pos);
    next_input = n != 0 ? input.data() + pos : nullptr;
    input_size = n;
    pos += n;
  }
  unsigned Read(void* buffer, unsigned size) override {
    ++readCalls;
    if (failRead) throw std::runtime_error("source failed");
    const size_t n = std::min({static_cast<size_t>(size), chunk, input.size() - pos});
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (n != 0) memcpy(buffer, input.data() + pos, n);
    pos += n;
    return static_cast<unsigned>(n);
  }
  // Sets a window that NextInput does not produce, such as a null pointer with a size of 6.
  void setWindow(const uint8_t* p, size_t n) {
    next_input = p;
    input_size = n;
  }

  Bytes input;
  size_t pos = 0;
  size_t window;
  size_t chunk;
  int nextInputCalls = 0;
  int readCalls = 0;
  bool failRead = false;
};

class CollectingWriter : public kov::TaggedWriter {
 public:
  void Write(const void* data, unsigned size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    if (size != 0) bytes.insert(bytes.end(), p, p + size);
  }
  Bytes bytes;
};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes filled(size_t n, uint8_t first = 0) {
  Bytes b(n);
  // The step of 7 makes neighbours differ and the values repeat after 256 bytes, so lost or
  // shifted bytes show up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 7);
  return b;
}

// Builds the six-byte header for any size, including small ones that the writer would give a short
// header; size 300 is 0x12C and becomes 0x2C 0x01 0 0.
Bytes longHeader(Tag t, uint32_t size) {
  return {0xFF, t, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
          static_cast<uint8_t>(size >> 24)};
}

std::string text(const LongString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

// The text of a kov::TaggedReaderException, or a note of what happened.
template <class Body>
std::string readerError(Body&& body) {
  try {
    body();
  } catch (const kov::TaggedReaderException& e) {
    return e.what();
  } catch (const std::exception& e) {
    // The prefix keeps apart an exception of another type whose message happens to match.
    return std::string("other: ") + e.what();
  }
  return "<no exception>";
}

const Bytes kVersion = {0x07, 0x04, 0x0A, 0x00, 0x00, 0x00};
const Bytes kSignature = {0xC9, 0x06, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00};

// ---- Elements and the end of the input ----

TEST(TaggedReaderTest, ReadsTheVersionElementThenTagZeroForever) {
  ChunkReader r(kVersion);
  uint32_t version = 0;
  r.GetRaw(7, &version, sizeof(version));
  EXPECT_EQ(version, 10u);
  for (int i = 0; i < 3; ++i) {
    // The end is a lasting state: more calls give tag 0 and size 0 again, with no exception.
    EXPECT_EQ(r.NextTag(), 0);
    EXPECT_EQ(r.CurrentTagSize(), 0u);
  }
}

TEST(TaggedReaderTest, HeadersAndDataCutAnywhere) {
  // Both header forms for any size, short with a size byte above 240, and
  // long with a small size.
  const Bytes data245 = filled(245, 1);
  const Bytes data300 = filled(300, 3);
  // Size 245 stands in a short header first, which the reader accepts though the writer uses the
  // long form for it; later, tag 9 has a long header for 4 bytes.
  const Bytes stream = kSignature + kVersion + Bytes{0x08, 0xF5} + data245 + longHeader(9, 4) +
                       Bytes{1, 2, 3, 4} + longHeader(10, 300) + data300 + Bytes{0x0B, 0x00};
  // Windows of 1 to 5 bytes cannot hold a six-byte long header, 6 just holds it and 7 shifts the
  // cuts; with chunks of 1 and 3 bytes, what is fetched with Read comes in pieces as well.
  for (size_t window : {1, 2, 3, 5, 6, 7, 64, 4096}) {
    for (size_t chunk : {1, 3, 4096}) {
      SCOPED_TRACE(testing::Message() << "window " << window << " chunk " << chunk);
      ChunkReader r(stream, window, chunk);
      r.GetSignature();
      uint32_t version = 0;
      r.GetRaw(7, &version, 4);
      EXPECT_EQ(version, 10u);
      kov::MemoryBuffer b;
      r.Get(8, b);
      EXPECT_EQ(Bytes(b.Data(), b.Data() + b.Size()), data245);
      uint8_t four[4] = {};
      r.GetRaw(9, four, 4);
      EXPECT_EQ(Bytes(four, four + 4), (Bytes{1, 2, 3, 4}));
      EXPECT_EQ(r.CurrentTag(), 10);
      EXPECT_EQ(r.CurrentTagSize(), 300u);
      EXPECT_EQ(r.NextTag(), 11);  // skips the 300 bytes
      EXPECT_EQ(r.CurrentTagSize(), 0u);
      EXPECT_EQ(r.NextTag(), 0);
    }
  }
}

TEST(TaggedReaderTest, EndInsideAHeaderOrDataIsUnexpectedEof) {
  // In order: a tag without its size byte, a long header cut after the first and after the third
  // byte of its size field, and a full header with two of four data bytes.
  const Bytes cuts[] = {{0x07}, {0xFF, 0x07, 0x04}, {0xFF, 0x07, 0x04, 0x00, 0x00}, {0x07, 0x04, 0x0A, 0x00}};
  for (const Bytes& input : cuts) {
    for (size_t window : {1, 4096}) {
      ChunkReader r(input, window);
      EXPECT_EQ(readerError([&] {
                  uint32_t v;
                  r.GetRaw(7, &v, 4);
                }),
                "Tag stream unexpected eof")
          << input.size() << " bytes, window " << window;
    }
  }
  ChunkReader r(Bytes{0x07, 0x09, 1, 2});
  EXPECT_EQ(r.NextTag(), 7);
  EXPECT_EQ(readerError([&] { r.NextTag(); }), "Tag stream unexpected eof");
  // The input is used up: the reader now stands at its end.
  EXPECT_EQ(r.NextTag(), 0);
}

TEST(TaggedReaderTest, WrongTagOrSizeLeavesTheElementCurrent) {
  ChunkReader r(Bytes{0x07, 0x02, 0x34, 0x12});
  uint32_t v = 0;
  // Tag and size are both wrong here and the tag is reported, so it is tested first. Neither
  // refusal takes data, so the 2-byte read below still gets 0x34 0x12 as 0x1234.
  EXPECT_EQ(readerError([&] { r.GetRaw(8, &v, 4); }), "Invalid tag [need:8, but:7]");
  EXPECT_EQ(readerError([&] { r.GetRaw(7, &v, 4); }), "Invalid tag size(7) [need:4, but:2]");
  uint16_t small = 0;
  r.GetRaw(7, &small, 2);
  EXPECT_EQ(small, 0x1234);
  EXPECT_EQ(readerError([&] { r.GetRaw(7, &v, 4); }), "Invalid tag [need:7, but:0]");
  EXPECT_EQ(readerError([&] { r.GetRaw(&v, 4); }), "Invalid tag size(0) [need:4, but:0]");
}

// A fixed-size read takes an element of exactly its size. One byte more is
// refused like one byte less: taken, its last byte would be read as the next
// header. Either way the next element is found where it begins.
TEST(TaggedReaderTest, FixedSizeReadsRefuseOneByteLessOrMore) {
  const struct {
    const char* name;
    Bytes element;
    void (*read)(kov::TaggedReader&);
    const char* error;
  } cases[] = {
      {"GetRaw one byte short", {0x07, 0x03, 0x0A, 0x00, 0x00},
       [](kov::TaggedReader& r) {
         uint32_t v;
         r.GetRaw(7, &v, 4);
       },
       "Invalid tag size(7) [need:4, but:3]"},
      {"GetRaw one byte long", {0x07, 0x05, 0x0A, 0x00, 0x00, 0x00, 0x00},
       [](kov::TaggedReader& r) {
         uint32_t v;
         r.GetRaw(7, &v, 4);
       },
       "Invalid tag size(7) [need:4, but:5]"},
      {"GetRaw one byte long, long header", longHeader(7, 5) + Bytes{0x0A, 0x00, 0x00, 0x00, 0x00},
       [](kov::TaggedReader& r) {
         uint32_t v;
         r.GetRaw(7, &v, 4);
       },
       "Invalid tag size(7) [need:4, but:5]"},
      {"GetRaw of any tag one byte long", {0x15, 0x21, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                           0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                                           0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21},
       [](kov::TaggedReader& r) {
         uint8_t proof[32];
         r.GetRaw(proof, sizeof(proof));
       },
       "Invalid tag size(21) [need:32, but:33]"},
      {"GetBool one byte long", {0x04, 0x02, 0x01, 0x01},
       [](kov::TaggedReader& r) {
         bool b;
         r.GetBool(b, false);
       },
       "Invalid tag size(4) [need:1, but:2]"},
  };
  for (const auto& c : cases) {
    for (size_t window : {1, 3, 4096}) {
      SCOPED_TRACE(testing::Message() << c.name << ", window " << window);
      // A one-byte element with tag 0x0C follows. It is found only if the refused element is
      // skipped by its own size: with 5 data bytes, skipping the 4 asked for would leave NextTag
      // on the last 0x00.
      ChunkReader r(c.element + Bytes{0x0C, 0x01, 0x2A}, window);
      EXPECT_EQ(readerError([&] { c.read(r); }), c.error);
      EXPECT_EQ(r.NextTag(), 0x0C);
      uint8_t byte = 0;
      r.GetRaw(0x0C, &byte, 1);
      EXPECT_EQ(byte, 0x2A);
      EXPECT_EQ(r.NextTag(), 0);
    }
  }
}

TEST(TaggedReaderTest, PeekingReadsTheSameElementOnce) {
  ChunkReader r(kVersion + Bytes{0x08, 0x00});
  EXPECT_EQ(r.CurrentTag(), 7);
  EXPECT_EQ(r.CurrentTag(), 7);
  EXPECT_EQ(r.CurrentTagSize(), 4u);
  uint32_t v = 0;
  // Uses the header that CurrentTag already read; after this, CurrentTag has to fetch the next
  // one.
  r.GetRaw(&v, 4);
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(r.CurrentTag(), 8);
}

TEST(TaggedReaderTest, SourceErrorsPassThrough) {
  // The size byte lies beyond a one-byte window.
  ChunkReader r(kVersion, 1);
  r.failRead = true;
  // The exception comes out with its own type and text, not turned into a reader exception, so
  // callers can tell a failing source from bad input.
  EXPECT_EQ(readerError([&] { r.NextTag(); }), "other: source failed");
}

// ---- Tolerant and typed reads ----

TEST(TaggedReaderTest, GetExZeroExtendsOrCuts) {
  const Bytes stream = Bytes{0x01, 0x04, 1, 2, 3, 4} + Bytes{0x02, 0x0C} + filled(12, 10) + Bytes{0x03, 0x00};
  for (size_t window : {3, 4096}) {
    ChunkReader r(stream, window);
    uint8_t out[8];
    // The filler shows that the four bytes behind the short element are written as zero and not
    // just left alone.
    memset(out, 0xEE, sizeof(out));
    r.GetEx(1, out, 8);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
    r.GetEx(2, out, 8);
    const Bytes twelve = filled(12, 10);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(twelve.begin(), twelve.begin() + 8));
    EXPECT_EQ(r.NextTag(), 3);
  }
}

TEST(TaggedReaderTest, GetAnsiCharsCutsAndSkipsTheRest) {
  ChunkReader r(Bytes{0x04, 0x0A, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0x05, 0x00}, 4);
  char s[5];
  // Five bytes of room take four characters and the terminator, and the other six characters are
  // passed over.
  r.GetAnsiChars(4, s, sizeof(s));
  EXPECT_STREQ(s, "abcd");
  EXPECT_EQ(r.NextTag(), 5);
  EXPECT_EQ(failedAssertion([&] { r.GetAnsiChars(nullptr, 5); }), "str");
  EXPECT_EQ(failedAssertion([&] { r.GetAnsiChars(s, 0); }), "max_size>0");
  // The tag form tests the tag first.
  EXPECT_EQ(readerError([&] { r.GetAnsiChars(6, nullptr, 0); }), "Invalid tag [need:6, but:5]");

  // The input ends inside the element, in the part copied or the part
  // skipped: the bytes that came are still a terminated text.
  for (unsigned max : {8u, 4u}) {
    for (size_t window : {2, 4096}) {
      SCOPED_TRACE(testing::Message() << "max " << max << ", window " << window);
      // With room for 8, seven characters are wanted and three come, so the input ends in the
      // copy; with room for 4, three are copied and the input ends in the skip.
      ChunkReader cut(Bytes{0x04, 0x0A, 'a', 'b', 'c'}, window);
      char t[8];
      memset(t, 'x', sizeof(t));
      EXPECT_EQ(readerError([&] { cut.GetAnsiChars(4, t, max); }), "Tag stream unexpected eof");
      // The array was filled with 'x', so a terminator can come only from the call. ASSERT stops
      // here if there is none, before the text comparison would run past the array.
      ASSERT_NE(memchr(t, '\0', max), nullptr);
      EXPECT_STREQ(t, "abc");
    }
  }
}

TEST(TaggedReaderTest, GetBool) {
  // The values 0 and 5, an empty element, then one of two bytes: 0 reads as false, 5 as true, and
  // the empty element gives the default.
  ChunkReader r(Bytes{0x01, 0x01, 0x00, 0x02, 0x01, 0x05, 0x03, 0x00, 0x04, 0x02, 1, 1});
  bool value = true;
  r.GetBool(value, true);
  EXPECT_FALSE(value);
  r.GetBool(value, false);
  EXPECT_TRUE(value);
  value = false;
  r.GetBool(value, true);
  EXPECT_TRUE(value);
  EXPECT_EQ(readerError([&] { r.GetBool(value, false); }), "Invalid tag size(4) [need:1, but:2]");
  r.NextTag();
  value = false;
  r.GetBool(value, true);  // the end of the input gives the default
  EXPECT_TRUE(value);
}

TEST(TaggedReaderTest, TextElements) {
  // GetUtf8 takes two kinds of text: the first element's six bytes come back converted to twelve,
  // while the second, which starts with 0x07 0x0B, comes back as its last two bytes unchanged.
  const Bytes stream = Bytes{0x01, 0x06, 0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2} +
                       Bytes{0x01, 0x04, 0x07, 0x0B, 0xCE, 0xB1} +
                       Bytes{0x01, 0x00} + Bytes{0x02, 0x03, 'a', 0, 'b'} +
                       Bytes{0x03, 0x0C, 0x1F, 0x04, 0x40, 0x04, 0x38, 0x04, 0x32, 0x04, 0x35, 0x04, 0x42, 0x04} +
                       Bytes{0x03, 0x04, 0x3D, 0xD8, 0x00, 0xDE};
  for (size_t window : {5, 4096}) {
    ChunkReader r(stream, window);
    LongString s("stale");
    r.GetUtf8(1, s);
    EXPECT_EQ(text(s), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    r.GetUtf8(1, s);
    EXPECT_EQ(text(s), "\xCE\xB1");
    r.GetUtf8(s);
    EXPECT_EQ(s.Length(), 0);
    EXPECT_EQ(text(r.GetAnsi()), std::string("a\0b", 3));
    r.GetUnicodeAsUtf8(3, s);
    EXPECT_EQ(text(s), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    kov::UnicodeString u;
    r.GetUnicode(u);
    // One character outside the 16-bit range takes two units, so the length is 2; the bytes 0x3D
    // 0xD8 form the unit 0xD83D.
    ASSERT_EQ(u.Length(), 2);
    EXPECT_EQ(u.c_str()[0], 0xD83D);
    EXPECT_EQ(u.c_str()[1], 0xDE00);
    EXPECT_EQ(r.NextTag(), 0);
  }
}

TEST(TaggedReaderTest, OddUtf16SizeIsRefusedBeforeTheTag) {
  ChunkReader r(Bytes{0x08, 0x03, 1, 2, 3});
  LongString s;
  // Tag and size are both wrong, but here the size is reported, the reverse of GetRaw. The odd 3
  // is answered with need:4, and the element stays current through the three refusals.
  EXPECT_EQ(readerError([&] { r.GetUnicodeAsUtf8(9, s); }), "Invalid tag size(8) [need:4, but:3]");
  EXPECT_EQ(readerError([&] { r.GetUnicodeAsUtf8(s); }), "Invalid tag size(8) [need:4, but:3]");
  kov::UnicodeString u;
  EXPECT_EQ(readerError([&] { r.GetUnicode(u); }), "Invalid tag size(8) [need:4, but:3]");
  EXPECT_EQ(r.CurrentTag(), 8);
}

TEST(TaggedReaderTest, LargeDataBeyondTheWindowArrivesWhole) {
  const Bytes data = filled(300000, 5);
  const Bytes stream = longHeader(1, 300000) + data + longHeader(2, 300000) + data;
  // Each element is far larger than the 4096-byte window and Read gives at most 1000 bytes, so a
  // single Read cannot finish it; the reader has to go on until the size is reached.
  ChunkReader r(stream, 4096, 1000);
  LongString s;
  r.GetAnsi(1, s);
  EXPECT_EQ(Bytes(s.c_str(), s.c_str() + s.Length()), data);
  kov::MemoryBuffer b;
  r.Get(2, b);
  EXPECT_EQ(Bytes(b.Data(), b.Data() + b.Size()), data);
}

// ---- Sizes from the input ----

TEST(TaggedReaderTest, ForgedSizeGrowsStorageOnlyWithTheInput) {
  // Claims 2^31 - 1 bytes, holds 200,000.
  const Bytes stream = longHeader(1, 0x7FFFFFFF) + filled(200000);
  ChunkReader r(stream, 4096);
  kov::MemoryBuffer b;
  EXPECT_EQ(readerError([&] { r.Get(1, b); }), "Tag stream unexpected eof");
  // The size in a header is a claim. Storage below 1 MiB after 200,000 bytes shows that the buffer
  // grows with what arrives and is not reserved for 2 GiB up front.
  EXPECT_LT(b.AllocSize(), size_t{1} << 20);

  ChunkReader texts(stream, 4096);
  LongString s("kept");
  EXPECT_EQ(readerError([&] { texts.GetAnsi(1, s); }), "Tag stream unexpected eof");
  EXPECT_EQ(text(s), "kept");

  ChunkReader copy(stream, 4096);
  CollectingWriter w;
  EXPECT_EQ(readerError([&] { copy.TransferTag(w); }), "Tag stream unexpected eof");
  // No header may be written before the data is complete, or the output would hold the start of a
  // broken element.
  EXPECT_TRUE(w.bytes.empty());
}

TEST(TaggedReaderTest, TextsOfTwoGigabytesOrMoreAreRefused) {
  // The first value is 2^31, one more than the claim tested above. The refusal comes from the
  // header alone, so the same element can be tried again and still reports its size.
  for (uint32_t size : {0x80000000u, 0xFFFFFFFEu}) {
    const Bytes stream = longHeader(1, size) + Bytes{'a', 'b'};
    ChunkReader r(stream);
    LongString s("kept");
    EXPECT_EQ(readerError([&] { r.GetAnsi(s); }), "Tag size too long");
    EXPECT_EQ(readerError([&] { r.GetUtf8(1, s); }), "Tag size too long");
    EXPECT_EQ(text(s), "kept");
    EXPECT_EQ(r.CurrentTagSize(), size);
    CollectingWriter w;
    try {
      r.TransferTag(w);
      ADD_FAILURE() << "no exception";
    } catch (const kov::TaggedWriterException& e) {
      EXPECT_STREQ(e.what(), "Tag size too long");
    }
    EXPECT_TRUE(w.bytes.empty());
  }
}

// ---- Copying elements ----

TEST(TaggedReaderTest, TransferTagCopiesElementsUnchanged) {
  // Short and long headers, through the window, the stack and the heap.
  const Bytes stream = kVersion + Bytes{0x08, 0xF5} + filled(245) + longHeader(9, 5000) + filled(5000, 1) +
                       longHeader(10, 10000) + filled(10000, 2) + Bytes{0x0B, 0x00};
  // The writer writes 245 bytes with its long header.
  const Bytes expected = kVersion + longHeader(8, 245) + filled(245) + longHeader(9, 5000) + filled(5000, 1) +
                         longHeader(10, 10000) + filled(10000, 2) + Bytes{0x0B, 0x00} + Bytes{0x00, 0x00};
  for (size_t window : {size_t{3}, size_t{4096}, SIZE_MAX}) {
    ChunkReader r(stream, window, 777);
    CollectingWriter w;
    // Five elements and a sixth call at the end of the input, which copies tag 0 with size 0 as
    // 0x00 0x00.
    for (int i = 0; i < 6; ++i) r.TransferTag(w);
    EXPECT_EQ(w.bytes, expected) << window;
  }
  ChunkReader r(kVersion);
  CollectingWriter w;
  EXPECT_EQ(failedAssertion([&] { r.AltTransferTag(w); }), "tag_ready");
}

// 0xFF is never a tag and tag 0 never carries data: no writer may write such
// an element, so copying one is a format error of the input, raised before
// anything is taken or written.
TEST(TaggedReaderTest, TransferTagRefusesElementsNoWriterMayWrite) {
  const struct {
    const char* name;
    Bytes element;
    const char* error;
  } cases[] = {
      {"tag 255", longHeader(0xFF, 2) + Bytes{1, 2}, "Invalid tag 255"},
      {"tag 255, empty", longHeader(0xFF, 0), "Invalid tag 255"},
      {"tag 255, beyond the stack area", longHeader(0xFF, 10000) + filled(10000), "Invalid tag 255"},
      {"tag 0 with data", {0x00, 0x03, 1, 2, 3}, "Invalid tag size(0) [need:0, but:3]"},
      {"tag 0 with data, beyond the stack area", longHeader(0, 10000) + filled(10000),
       "Invalid tag size(0) [need:0, but:10000]"},
  };
  for (const auto& c : cases) {
    for (size_t window : {size_t{3}, size_t{4096}, SIZE_MAX}) {
      SCOPED_TRACE(testing::Message() << c.name << ", window " << window);
      for (bool alt : {false, true}) {
        ChunkReader r(c.element + kVersion, window, 777);
        CollectingWriter w;
        // Reads the header so that AltTransferTag may be called; TransferTag gets the same start.
        r.CurrentTag();
        EXPECT_EQ(readerError([&] { alt ? r.AltTransferTag(w) : r.TransferTag(w); }), c.error);
        EXPECT_TRUE(w.bytes.empty());
        // Still current: the next header is the following element's.
        EXPECT_EQ(r.NextTag(), 7);
      }
    }
  }
}

// ---- Signature ----

TEST(TaggedReaderTest, GetSignatureAcceptsEitherHeader) {
  const Bytes longForm = {0xFF, 0xC9, 0x06, 0x00, 0x00, 0x00, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00};
  for (const Bytes& input : {kSignature, longForm}) {
    for (size_t window : {1, 4096}) {
      ChunkReader r(input + kVersion, window);
      r.GetSignature();
      EXPECT_EQ(r.NextTag(), 7);
    }
  }
  EXPECT_TRUE(kov::TaggedReader::ContainsSignature(longForm.data(), 12));
}

TEST(TaggedReaderTest, GetSignatureRefusals) {
  // Wrong tag or size: the element stays current; wrong data: consumed.
  const struct {
    Bytes input;
    // An empty element 0x0C follows the input. It is current after the last case, whose six bytes
    // were read before they were found wrong, and after the empty input, where it is the wrong tag
    // itself.
    Tag currentAfter;
  } cases[] = {
      {{}, 0x0C},
      {kVersion, 7},
      {longHeader(201, 7) + Bytes{0x74, 0x69, 0x6F, 0x00, 0x01, 0x00, 0x00}, 201},
      {{0xC9, 0x05, 0x74, 0x69, 0x6F, 0x00, 0x01}, 201},
      {{0xC9, 0x07, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00, 0x00}, 201},
      {{0xC9, 0x06, 0x74, 0x69, 0x6F, 0x00, 0x02, 0x00}, 0x0C},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.input + Bytes{0x0C, 0x00});
    EXPECT_EQ(readerError([&] { r.GetSignature(); }), "Invalid tag stream format") << c.input.size();
    EXPECT_EQ(r.CurrentTag(), c.currentAfter) << c.input.size();
  }
  ChunkReader empty(Bytes{});
  EXPECT_EQ(readerError([&] { empty.GetSignature(); }), "Invalid tag stream format");
}

TEST(TaggedReaderTest, BufferProbes) {
  const Bytes longForm = {0xFF, 0xC9, 0x99, 0x99, 0x99, 0x99, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00};
  EXPECT_TRUE(kov::TaggedReader::ContainsSignature(kSignature.data(), 8));
  // A probe answers false for a buffer shorter than it needs: 2 + 6 bytes with the short header, 6
  // + 6 with the long one.
  EXPECT_FALSE(kov::TaggedReader::ContainsSignature(kSignature.data(), 7));
  EXPECT_TRUE(kov::TaggedReader::ContainsSignature(longForm.data(), 12));  // size not examined
  EXPECT_FALSE(kov::TaggedReader::ContainsSignature(longForm.data(), 11));
  EXPECT_FALSE(kov::TaggedReader::ContainsSignature(kVersion.data(), 6));
  EXPECT_FALSE(kov::TaggedReader::ContainsSignature(kSignature.data(), 1));

  const Bytes longTag = longHeader(7, 4);
  // The header is enough, so 2 bytes suffice for the short form and 6 for the long one; the data
  // need not be there.
  EXPECT_TRUE(kov::TaggedReader::ContainsTag(7, kVersion.data(), 2));
  EXPECT_FALSE(kov::TaggedReader::ContainsTag(7, kVersion.data(), 1));
  EXPECT_FALSE(kov::TaggedReader::ContainsTag(8, kVersion.data(), 6));
  EXPECT_TRUE(kov::TaggedReader::ContainsTag(7, longTag.data(), 6));
  EXPECT_FALSE(kov::TaggedReader::ContainsTag(7, longTag.data(), 5));

  const Bytes empty = {0x05, 0x00};
  EXPECT_TRUE(kov::TaggedReader::ContainsEmptyTag(5, empty.data(), 2));
  EXPECT_FALSE(kov::TaggedReader::ContainsEmptyTag(5, empty.data(), 1));
  EXPECT_FALSE(kov::TaggedReader::ContainsEmptyTag(7, kVersion.data(), 6));
}

// ---- Readables, reset, preconditions ----

class RecordingReadable : public kov::TaggedReadable {
 public:
  void ReadAsTag(Tag t, kov::TaggedReader& reader) override {
    // Noted before GetRaw, which may throw, so a test can see the tag even when the read was
    // refused.
    seen = t;
    reader.GetRaw(t, &value, sizeof(value));
  }
  Tag seen = 0;
  uint32_t value = 0;
};

TEST(TaggedReaderTest, ReadablesGetTheTag) {
  ChunkReader r(kVersion + kVersion);
  RecordingReadable readable;
  r.Get(readable);
  EXPECT_EQ(readable.seen, 7);
  EXPECT_EQ(readable.value, 10u);
  RecordingReadable wrong;
  // Get passes on the tag it was given without comparing it; the refusal comes from GetRaw inside
  // ReadAsTag.
  EXPECT_EQ(readerError([&] { r.Get(8, wrong); }), "Invalid tag [need:8, but:7]");
  EXPECT_EQ(wrong.seen, 8);
}

TEST(TaggedReaderTest, ResetForgetsWindowAndElement) {
  ChunkReader r(kVersion + kVersion, 4096);
  EXPECT_EQ(r.NextTag(), 7);
  r.Reset();
  // The window with the rest is gone; the source is at its end.
  EXPECT_EQ(r.NextTag(), 0);
}

TEST(TaggedReaderTest, SkipBytesCrossesTheWindow) {
  ChunkReader r(filled(3000) + kVersion, 100, 50);
  // Loads the first 100 bytes, so the skip has to use up a window and then fetch the other 2900 in
  // further pieces.
  r.NextInput();
  r.SkipBytes(3000);
  uint32_t v = 0;
  r.GetRaw(7, &v, 4);
  EXPECT_EQ(v, 10u);
}

TEST(TaggedReaderTest, NullDestinationsAndWindowsFailAssertions) {
  ChunkReader r(kVersion + kVersion);
  EXPECT_EQ(failedAssertion([&] { r.GetRaw(nullptr, 4); }), "data_size==0 || data!=0");
  EXPECT_EQ(failedAssertion([&] { r.GetEx(nullptr, 4); }), "max_size==0 || data!=0");
  EXPECT_EQ(failedAssertion([&] { r.InternalRead(nullptr, 1); }), "buffer_size==0 || buffer!=0");
  ChunkReader broken(Bytes{});
  // The end of the input is null with size 0; null with 6 bytes left is a broken window and must
  // be caught before it is read.
  broken.setWindow(nullptr, 6);
  EXPECT_EQ(failedAssertion([&] { broken.NextTag(); }), "next_input");
}

}  // namespace
