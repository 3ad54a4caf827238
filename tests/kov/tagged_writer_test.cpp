// TaggedWriter: element layouts, headers, the internal buffer, and the
// UTF-8 / Windows-1251 / marked UTF-8 converters they rest on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure_capture.h"
#include "kov_membuf.h"
#include "kov_taggedio.h"
#include "kov_unicode_utils.h"

namespace {

using kov::LongString;
using kov::Tag;
using kov_test::failedAssertion;
using Bytes = std::vector<uint8_t>;

// Records every delivery: the bytes, and per call the lengths of its pieces.
// With keepData false only the first piece (a header) is copied, so huge
// sizes can be written without memory behind them.
class RecordingWriter : public kov::TaggedWriter {
 public:
  explicit RecordingWriter(bool keepData = true) : keepData(keepData) {}

  // A plain Write is recorded as a call with a single piece, so both delivery paths can be
  // compared through the same list of lengths.
  void Write(const void* data, unsigned size) override {
    calls.push_back({size});
    append(data, size);
  }
  void WriteVector(const kov::IOVector* vector, int count) override {
    // The failure is one-shot and comes before anything is recorded. A failed delivery leaves
    // neither bytes nor a call behind, and the next one works again.
    if (failNext) {
      failNext = false;
      throw std::runtime_error("sink failed");
    }
    std::vector<uint32_t> lengths;
    for (int i = 0; i < count; ++i) {
      lengths.push_back(vector[i].length);
      // The length is noted for each piece, but with keepData false the data pointer of later
      // pieces is never read. That is what lets a test claim 0x7FFFFFFF bytes over a 300-byte
      // array.
      if (keepData || i == 0) append(vector[i].data, vector[i].length);
    }
    calls.push_back(lengths);
  }

  // Exposes the base's count of bytes gathered in the internal buffer but not yet delivered.
  size_t pending() const { return _buffer_size; }

  Bytes bytes;
  std::vector<std::vector<uint32_t>> calls;
  bool failNext = false;

 private:
  void append(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (size != 0) bytes.insert(bytes.end(), p, p + size);
  }
  bool keepData;
};

// A writer that keeps the base's WriteVector: one Write per piece.
class PlainWriter : public kov::TaggedWriter {
 public:
  void Write(const void* data, unsigned size) override {
    sizes.push_back(size);
    const auto* p = static_cast<const uint8_t*>(data);
    if (size != 0) bytes.insert(bytes.end(), p, p + size);
  }
  Bytes bytes;
  std::vector<unsigned> sizes;
};

// Takes the length from the string instead of stopping at the first NUL, so texts with an inner
// NUL are compared whole.
std::string text(const LongString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

// Returns a marker text when nothing is thrown, so a missing exception shows up as a readable
// mismatch. Something not derived from std::exception passes through to the caller.
template <class Body>
std::string thrownText(Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// Six letters take 12 bytes in UTF-8 but 6 in Windows-1251, so the size byte alone shows which
// form was written.
const char kPrivet[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
// Windows-1251 has no byte for this letter, so it forces the marked form in PutUtf8 and a '?' in
// the plain ANSI conversions.
const char kAlpha[] = "\xCE\xB1";                                          // U+03B1

// ---- Golden elements ----

TEST(TaggedWriterTest, PreludeIsSignatureAndVersion) {
  RecordingWriter w;
  w.PutSignature();
  const uint32_t version = 10;
  w.PutRaw(7, &version, sizeof(version));
  // The signature is laid out like an element: tag 0xC9, size 6, then six bytes. The version
  // follows as tag 7, size 4 and the value 10 with its low byte first.
  EXPECT_EQ(w.bytes, (Bytes{0xC9, 0x06, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00, 0x07, 0x04, 0x0A, 0x00, 0x00, 0x00}));
  // The signature holds NUL bytes, so it is compared by size; a string comparison would stop after
  // "tio".
  EXPECT_EQ(0, memcmp(kov::valid_signature, "tio\0\x01\x00", kov::kSignatureSize));
}

// Each row gives the complete output of its calls: tag, size, then the text. The size counts
// encoded bytes including the marker: alpha is two bytes of UTF-8 plus two of marker, hence 0x04.
// The lambdas capture nothing, which lets them convert to the plain function pointer in the table.
TEST(TaggedWriterTest, TextElements) {
  const struct {
    const char* name;
    void (*put)(kov::TaggedWriter&);
    Bytes expected;
  } cases[] = {
      {"PutUtf8 Cyrillic as Windows-1251", [](kov::TaggedWriter& w) { w.PutUtf8(1, kPrivet); },
       {0x01, 0x06, 0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}},
      {"PutUtf8 alpha marked", [](kov::TaggedWriter& w) { w.PutUtf8(1, kAlpha); },
       {0x01, 0x04, 0x07, 0x0B, 0xCE, 0xB1}},
      {"PutUtf8 empty", [](kov::TaggedWriter& w) { w.PutUtf8(1, ""); }, {0x01, 0x00}},
      {"PutUtf8 leading NUL is empty", [](kov::TaggedWriter& w) { w.PutUtf8(1, LongString("\0a", 2)); },
       {0x01, 0x00}},
      {"PutUtf8 one missing character marks the whole text",
       [](kov::TaggedWriter& w) { w.PutUtf8(2, LongString("a\xD0\x96\xCE\xB1")); },
       {0x02, 0x07, 0x07, 0x0B, 'a', 0xD0, 0x96, 0xCE, 0xB1}},
      {"PutUtf8 cut sequence is marked", [](kov::TaggedWriter& w) { w.PutUtf8(1, "a\xE2\x82"); },
       {0x01, 0x05, 0x07, 0x0B, 'a', 0xE2, 0x82}},
      // Unmarked, a reader would take the text's own first two bytes for the
      // marker.
      {"PutUtf8 text beginning with the marker bytes is marked",
       [](kov::TaggedWriter& w) { w.PutUtf8(1, "\x07\x0B" "ABC"); },
       {0x01, 0x07, 0x07, 0x0B, 0x07, 0x0B, 'A', 'B', 'C'}},
      {"PutUtf8 the marker bytes alone are marked", [](kov::TaggedWriter& w) { w.PutUtf8(1, "\x07\x0B"); },
       {0x01, 0x04, 0x07, 0x0B, 0x07, 0x0B}},
      {"PutUtf8 one marker byte alone stays Windows-1251", [](kov::TaggedWriter& w) { w.PutUtf8(1, "\x07" "A"); },
       {0x01, 0x02, 0x07, 'A'}},
      {"PutUtf8If marks the marker bytes",
       [](kov::TaggedWriter& w) {
         // Three bytes of text grow to five, because the marker is put in front of the text's own
         // identical bytes. The overload with a default must do the same.
         w.PutUtf8If(1, "\x07\x0B" "x");
         w.PutUtf8If(2, "\x07\x0B" "y", "def");
       },
       {0x01, 0x05, 0x07, 0x0B, 0x07, 0x0B, 'x', 0x02, 0x05, 0x07, 0x0B, 0x07, 0x0B, 'y'}},
      {"PutUnicode", [](kov::TaggedWriter& w) { w.PutUnicode(1, kov::UnicodeString(L"Привет")); },
       {0x01, 0x0C, 0x1F, 0x04, 0x40, 0x04, 0x38, 0x04, 0x32, 0x04, 0x35, 0x04, 0x42, 0x04}},
      {"PutUnicode above U+FFFF", [](kov::TaggedWriter& w) { w.PutUnicode(1, kov::UnicodeString(L"\U0001F600")); },
       {0x01, 0x02, 0x00, 0xF6}},
      {"PutUnicodeUtf8", [](kov::TaggedWriter& w) { w.PutUnicodeUtf8(1, kPrivet); },
       {0x01, 0x0C, 0x1F, 0x04, 0x40, 0x04, 0x38, 0x04, 0x32, 0x04, 0x35, 0x04, 0x42, 0x04}},
      {"PutUnicodeUtf8 drops a cut sequence", [](kov::TaggedWriter& w) { w.PutUnicodeUtf8(1, "a\xE2\x82"); },
       {0x01, 0x02, 'a', 0x00}},
      {"PutUnicodeUtf8 empty", [](kov::TaggedWriter& w) { w.PutUnicodeUtf8(1, ""); }, {0x01, 0x00}},
      {"PutAnsiChars", [](kov::TaggedWriter& w) { w.PutAnsiChars(3, "ab"); }, {0x03, 0x02, 'a', 'b'}},
      {"PutAnsiChars null", [](kov::TaggedWriter& w) { w.PutAnsiChars(3, nullptr); }, {0x03, 0x00}},
      {"PutAnsiCharsIf null and empty",
       [](kov::TaggedWriter& w) {
         // The If form leaves the element out for null and for empty text, while PutAnsiChars
         // above writes an empty element for null.
         w.PutAnsiCharsIf(3, nullptr);
         w.PutAnsiCharsIf(3, "");
       },
       {}},
      {"PutAnsiCharsUtf8", [](kov::TaggedWriter& w) { w.PutAnsiCharsUtf8(4, "\xD0\x96\xCE\xB1"); },
       {0x04, 0x02, 0xC6, '?'}},
      {"PutAnsiCharsUtf8 null", [](kov::TaggedWriter& w) { w.PutAnsiCharsUtf8(4, nullptr); }, {0x04, 0x00}},
      {"PutAnsiCharsUtf8If",
       [](kov::TaggedWriter& w) {
         w.PutAnsiCharsUtf8If(4, nullptr);
         w.PutAnsiCharsUtf8If(4, "");
         // Only this call leaves a trace: the two-byte UTF-8 letter becomes the single byte 0xC6.
         w.PutAnsiCharsUtf8If(4, "\xD0\x96");
       },
       {0x04, 0x01, 0xC6}},
      {"PutAnsiUtf8 string and buffer",
       [](kov::TaggedWriter& w) {
         w.PutAnsiUtf8(5, LongString(kPrivet));
         kov::StringBuffer b;
         // The two UTF-8 bytes are one letter, 0xB8 in Windows-1251, so the StringBuffer overload
         // must convert just as the LongString one does.
         b.Append("\xD1\x91");
         w.PutAnsiUtf8(6, b);
       },
       {0x05, 0x06, 0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0x06, 0x01, 0xB8}},
      {"PutUtf8If",
       [](kov::TaggedWriter& w) {
         w.PutUtf8If(1, "");
         w.PutUtf8If(1, "x");
       },
       {0x01, 0x01, 'x'}},
      {"PutUtf8If with a default",
       [](kov::TaggedWriter& w) {
         // With a default given, the test for leaving out is equality with the default, not
         // emptiness.
         w.PutUtf8If(1, "same", "same");
         // Empty text that differs from the default is still written, as 02 00. Leaving it out
         // would make it look the same as a value equal to the default.
         w.PutUtf8If(2, "", "def");
         w.PutUtf8If(3, "y", "def");
       },
       {0x02, 0x00, 0x03, 0x01, 'y'}},
  };
  for (const auto& c : cases) {
    // A new writer without allocBuffer delivers at once, so the bytes can be compared without a
    // Flush and no row sees another's output.
    RecordingWriter w;
    c.put(w);
    EXPECT_EQ(w.bytes, c.expected) << c.name;
  }
}

// ---- Headers and the PutRaw rules ----

TEST(TaggedWriterTest, HeaderFormFollowsTheSize) {
  // Sizes up to 240 fit the two-byte header of tag and size. From 241 the header is 0xFF, the tag
  // and a four-byte size, low byte first: 300 is 0x012C, written 2C 01 00 00. The last row is the
  // largest size accepted; one more is refused in RefusedElementsWriteNothing.
  const struct {
    size_t size;
    Bytes header;
  } cases[] = {
      {0, {0x05, 0x00}},
      {240, {0x05, 0xF0}},
      {241, {0xFF, 0x05, 0xF1, 0x00, 0x00, 0x00}},
      {300, {0xFF, 0x05, 0x2C, 0x01, 0x00, 0x00}},
      {0x7FFFFFFF, {0xFF, 0x05, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  const uint8_t data[300] = {0xAB};
  for (const auto& c : cases) {
    // Only the header is copied: the data pointer stands for any size.
    RecordingWriter w(false);
    w.PutRaw(5, data, c.size);
    EXPECT_EQ(w.bytes, c.header) << c.size;
    ASSERT_EQ(w.calls.size(), 1u);
    // Header and data must arrive as two pieces of one call, even when the data piece is empty.
    const std::vector<uint32_t> pieces = {static_cast<uint32_t>(c.header.size()), static_cast<uint32_t>(c.size)};
    EXPECT_EQ(w.calls[0], pieces);
  }
  // Repeats the 300-byte case with a writer that copies everything: 6 header bytes plus 300 of
  // data, with the data starting at offset 6.
  RecordingWriter w;
  w.PutRaw(5, data, 300);
  ASSERT_EQ(w.bytes.size(), 306u);
  EXPECT_EQ(0, memcmp(w.bytes.data() + 6, data, 300));
}

TEST(TaggedWriterTest, RefusedElementsWriteNothing) {
  RecordingWriter w;
  const uint8_t data[1] = {1};
  // Tag 0 is refused only when it carries data.
  EXPECT_EQ(failedAssertion([&] { w.PutRaw(0, data, 1); }), "tag!=0 || dataSize==0");
  // 0xFF opens the long header, so it can't serve as a tag, not even for an empty element.
  EXPECT_EQ(failedAssertion([&] { w.PutRaw(0xFF, data, 0); }), "tag!=TAG_LONG");
  EXPECT_EQ(failedAssertion([&] { w.PutAnsiChars(0xFF, nullptr); }), "tag!=TAG_LONG");
  // The call needs a two-byte wchar_t. On Linux it has four bytes, so this assertion fails
  // whatever the text.
  EXPECT_EQ(failedAssertion([&] { w.PutUnicodeChars(1, L"a"); }), "sizeof(wchar_t) == 2");
  // 0x80000000 is the first size above the limit, one more than the largest row of
  // HeaderFormFollowsTheSize.
  EXPECT_EQ(thrownText([&] { w.PutRaw(5, data, size_t{0x80000000}); }), "Tag size too long");
  try {
    // Adding even a header's length to SIZE_MAX would wrap around to a small number, so this size
    // checks that the limit holds at the far end too. The catch names kov::IOException because
    // thrownText can't tell exception types apart.
    w.PutRaw(5, data, SIZE_MAX);
    ADD_FAILURE() << "no exception";
  } catch (const kov::IOException&) {
  }
  // The checks must come before the first byte leaves. A header without its data would make a
  // reader misread all that follows.
  EXPECT_TRUE(w.bytes.empty());
  EXPECT_TRUE(w.calls.empty());
  // An empty tag-0 element is allowed: it reads like the end of a stream.
  w.PutRaw(0, nullptr, 0);
  EXPECT_EQ(w.bytes, (Bytes{0x00, 0x00}));
}

TEST(TaggedWriterTest, DefaultWriteVectorWritesEachPieceInOrder) {
  PlainWriter w;
  w.PutAnsiChars(1, "abc");
  w.PutRaw(2, nullptr, 0);
  EXPECT_EQ(w.bytes, (Bytes{0x01, 0x03, 'a', 'b', 'c', 0x02, 0x00}));
  // The data piece of an empty element arrives as a zero-length Write.
  EXPECT_EQ(w.sizes, (std::vector<unsigned>{2, 3, 2, 0}));
  // A vector needs at least one piece. Both the public entry and the internal one assert this,
  // with differently spaced texts.
  const kov::IOVector none[1] = {};
  EXPECT_EQ(failedAssertion([&] { w.WriteVector(none, 0); }), "vector_len>0");
  EXPECT_EQ(failedAssertion([&] { w.internalWriteBuffer(none, 0); }), "vector_len > 0");
}

TEST(TaggedWriterTest, PutMemoryBufferWritesItsBytes) {
  kov::MemoryBuffer b;
  b.Append("xyz", 3);
  RecordingWriter w;
  w.Put(9, b);
  // An empty buffer still produces an element, 09 00, unlike the If forms for text.
  w.Put(9, kov::MemoryBuffer());
  EXPECT_EQ(w.bytes, (Bytes{0x09, 0x03, 'x', 'y', 'z', 0x09, 0x00}));
}

// ---- Internal buffer ----

TEST(TaggedWriterTest, BufferedWriterGathersAndDeliversOverflowInOneCall) {
  RecordingWriter w;
  w.allocBuffer(16);
  w.PutRaw(1, "123456", 6);  // 8 bytes
  w.PutRaw(2, "abcd", 4);    // 6 bytes
  EXPECT_EQ(w.pending(), 14u);
  EXPECT_TRUE(w.calls.empty());
  // 14 pending bytes plus 4 make 18, more than the 16 available. The pending bytes, the new header
  // and the new data go out as three pieces of one call, and nothing of the new element stays in
  // the buffer.
  w.PutRaw(3, "xy", 2);  // 4 bytes: does not fit
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.calls[0], (std::vector<uint32_t>{14, 2, 2}));
  EXPECT_EQ(w.pending(), 0u);
  EXPECT_EQ(w.bytes, (Bytes{1, 6, '1', '2', '3', '4', '5', '6', 2, 4, 'a', 'b', 'c', 'd', 3, 2, 'x', 'y'}));

  // A write that exactly fills the buffer is kept; with nothing pending, an
  // element too large leaves as its own two pieces.
  w.calls.clear();
  // Two header bytes and 14 of data come to exactly 16.
  w.PutRaw(4, "0123456789abcd", 14);
  EXPECT_EQ(w.pending(), 16u);
  EXPECT_TRUE(w.calls.empty());
  w.Flush();
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.calls[0], (std::vector<uint32_t>{16}));
  // With nothing pending, Flush must not deliver an empty piece, so the number of calls stays the
  // same.
  w.Flush();
  EXPECT_EQ(w.calls.size(), 1u);
  const uint8_t big[40] = {};
  // 42 bytes can't fit in 16. As the buffer is empty, no zero-length piece is put before the
  // header.
  w.PutRaw(5, big, sizeof(big));
  EXPECT_EQ(w.calls.back(), (std::vector<uint32_t>{2, 40}));
}

TEST(TaggedWriterTest, AllocBufferResetAndUnbufferedFlush) {
  RecordingWriter w;
  // Flush is allowed before any buffer exists and does nothing.
  w.Flush();
  EXPECT_TRUE(w.calls.empty());
  w.PutRaw(1, "a", 1);
  EXPECT_EQ(w.calls.size(), 1u);

  w.allocBuffer(64);
  w.PutRaw(1, "b", 1);
  w.allocBuffer(64);  // same capacity: nothing
  EXPECT_EQ(w.pending(), 3u);
  // Reset discards the three pending bytes without delivering them, which is why 'b' is absent
  // from the final comparison.
  w.Reset();
  EXPECT_EQ(w.pending(), 0u);
  w.PutRaw(2, "c", 1);
  w.allocBuffer(128);  // another capacity: pending bytes leave first
  EXPECT_EQ(w.pending(), 0u);
  EXPECT_EQ(w.calls.back(), (std::vector<uint32_t>{3}));
  w.PutRaw(3, "d", 1);
  // Capacity 0 returns to unbuffered writing. The pending 'd' has to leave first, or it would be
  // lost or come after 'e'.
  w.allocBuffer(0);
  w.PutRaw(4, "e", 1);
  EXPECT_EQ(w.bytes, (Bytes{1, 1, 'a', 2, 1, 'c', 3, 1, 'd', 4, 1, 'e'}));
}

TEST(TaggedWriterTest, FailedDeliveryLeavesTheWriterEmptyAndUsable) {
  RecordingWriter w;
  w.allocBuffer(8);
  w.PutRaw(1, "abc", 3);
  w.failNext = true;
  // Five pending bytes and an element of twelve exceed the capacity of 8, so both are in the
  // delivery that throws.
  EXPECT_EQ(thrownText([&] { w.PutRaw(2, "0123456789", 10); }), "sink failed");
  // The pending bytes are dropped, not kept for another try, so neither the first nor the second
  // element appears later.
  EXPECT_EQ(w.pending(), 0u);
  w.PutRaw(3, "z", 1);
  w.Flush();
  EXPECT_EQ(w.bytes, (Bytes{3, 1, 'z'}));
}

TEST(TaggedWriterTest, DestructionDropsPendingBytes) {
  Bytes delivered;
  {
    RecordingWriter w;
    w.allocBuffer(32);
    w.PutRaw(1, "abc", 3);
    delivered = w.bytes;
  }
  EXPECT_TRUE(delivered.empty());
}

// ---- Converters ----

TEST(TaggedConvertersTest, Utf8ToAnsi) {
  const struct {
    const char* utf8;
    std::string ansi;
  } cases[] = {
      {kPrivet, "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"a\xCE\xB1z", "a?z"},
      {"\xEF\xBF\xBD", "\x98"},
      {"ab\xE2\x82", "ab"},  // a cut sequence at the end gives no byte
      {"", ""},
  };
  for (const auto& c : cases) {
    // The old content proves that each converter replaces its output instead of adding to it. That
    // matters most for the empty row, where nothing is written over it.
    LongString ansi("stale");
    kov::Utf8LongStringToAnsiLongString(c.utf8, ansi);
    EXPECT_EQ(text(ansi), c.ansi) << c.utf8;
    kov::Utf8StringViewToAnsiLongString(kov::StringView(c.utf8), ansi);
    EXPECT_EQ(text(ansi), c.ansi) << c.utf8;
    kov::Utf8CharsToAnsiLongString(c.utf8, ansi);
    EXPECT_EQ(text(ansi), c.ansi) << c.utf8;
  }
  LongString same(kPrivet);
  // Source and destination may be the same string here, although the result is shorter than the
  // input still being read.
  kov::Utf8LongStringToAnsiLongString(same, same);
  EXPECT_EQ(text(same), "\xCF\xF0\xE8\xE2\xE5\xF2");
  // A null source counts as empty text and clears the output.
  kov::Utf8CharsToAnsiLongString(nullptr, same);
  EXPECT_EQ(same.Length(), 0);
}

TEST(TaggedConvertersTest, AnsiToUtf8) {
  LongString utf8("stale");
  kov::AnsiLongStringToUtf8LongString("\xCF\xF0\xE8\xE2\xE5\xF2", utf8);
  EXPECT_EQ(text(utf8), kPrivet);
  // Byte 0x98 becomes U+0098, while Utf8ToAnsi gets 0x98 from U+FFFD, so that character does not
  // survive a round trip. 0xB9 grows to three bytes, more than the two a Cyrillic letter needs.
  kov::AnsiStringViewToUtf8LongString(kov::StringView("\x98\xB9"), utf8);
  EXPECT_EQ(text(utf8), "\xC2\x98\xE2\x84\x96");
  kov::AnsiCharsToUtf8LongString("\xA8", utf8);
  EXPECT_EQ(text(utf8), "\xD0\x81");
  kov::AnsiCharsToUtf8LongString(nullptr, utf8);
  EXPECT_EQ(utf8.Length(), 0);
  // Refilled first, so that a length of 0 shows the empty source really cleared it.
  utf8 = "x";
  kov::AnsiCharsToUtf8LongString("", utf8);
  EXPECT_EQ(utf8.Length(), 0);
  utf8 = "abc";
  // Unlike the LongString converter, this form refuses to read from the buffer of its own output.
  EXPECT_EQ(failedAssertion([&] { kov::AnsiCharsToUtf8LongString(utf8.c_str(), utf8); }), "ansi != utf8.c_str()");
}

TEST(TaggedConvertersTest, MarkedUtf8) {
  EXPECT_FALSE(kov::IsBomUtf8(nullptr));
  // Both bytes are needed; the first alone is ordinary text.
  EXPECT_FALSE(kov::IsBomUtf8("\x07"));
  EXPECT_TRUE(kov::IsBomUtf8("\x07\x0B"));

  const struct {
    LongString marked;
    std::string utf8;
  } decode[] = {
      {LongString("\x07\x0B"), ""},
      {LongString("\x07"), "\x07"},
      {LongString("\x07\x0B\xCE\xB1"), kAlpha},
      {LongString("\xCF\xF0"), "\xD0\x9F\xD1\x80"},
      {LongString(""), ""},
      {LongString("\x07\x0B" "a\0b", 5), std::string("a\0b", 3)},
  };
  for (const auto& c : decode) {
    // The row is copied because the second decode writes its result over its own input.
    LongString marked = c.marked;
    LongString utf8("stale");
    // After the marker the rest is taken as UTF-8 unchanged, inner NUL included. Without it the
    // text is read as Windows-1251, so CF F0 turns into D0 9F D1 80.
    kov::GetBomUtf8(marked, utf8);
    EXPECT_EQ(text(utf8), c.utf8);
    kov::GetBomUtf8(marked, marked);
    EXPECT_EQ(text(marked), c.utf8);
  }

  LongString out;
  kov::GetBomUtf8Chars("\x07\x0B\xCE\xB1", out);
  EXPECT_EQ(text(out), kAlpha);
  // Unmarked input comes back unchanged here: 0xCF stays one byte, where GetBomUtf8 would convert
  // it to UTF-8.
  kov::GetBomUtf8Chars("\xCF", out);
  EXPECT_EQ(text(out), "\xCF");

  // Encoding and decoding give the text back, an inner NUL included.
  for (const LongString& original :
       {LongString(kPrivet), LongString(kAlpha), LongString("plain"), LongString("a\0\xCE\xB1", 4),
        LongString("\x07\x0B" "ABC"), LongString("\x07\x0B"), LongString("\x07\x0B\xD0\x9F")}) {
    LongString marked;
    // Texts that already begin with the marker get a second one, since decoding removes exactly
    // one.
    kov::ConvertToBomUtf8(original, marked);
    LongString back;
    kov::GetBomUtf8(marked, back);
    EXPECT_EQ(text(back), text(original));
  }
  LongString self(kAlpha);
  // Encoding in place has to make room in front: two bytes become four.
  kov::ConvertToBomUtf8(self, self);
  EXPECT_EQ(text(self), "\x07\x0B\xCE\xB1");
}

}  // namespace
