/*
 * Checks the kov converters between UTF-8, UTF-16, Windows-1251, KOI8-R and Latin-1, together with
 * the case folding, comparison and search that work on the same encodings. Small helpers turn the
 * converters that fill a caller's buffer into functions returning strings, and most byte results
 * are compared as hex text so that a failure can be read. Encoders and folding are tried on whole
 * ranges of code points, with the mismatches gathered in one string that must stay empty. The
 * capacity tests fill destinations with a sentinel first, which shows both how much was written
 * and what was left alone.
 */
#include "kov_encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/codepages.h"
#include "kov_except.h"
#include "kov_strings.h"

using namespace std::string_literals;

namespace {

// The references in data/ come from Python's codecs (make_encoding_fixtures.py).
using kov_test::CODE_PAGES;
using kov_test::CodePageRow;
using kov_test::UNDEFINED;
#include "data/samples.inc"

constexpr char32_t LAST_CODE_POINT = 0x10FFFF;
// Filler for destinations before a call; a unit that still holds it afterwards was not written.
constexpr char SENTINEL = '#';

// The length comes from the array type, so zero bytes inside a table are kept and no terminator is
// needed.
template <typename T, size_t N>
std::basic_string<T> asString(const unsigned char (&a)[N]) {
  // T must be one byte wide: N counts bytes here, and a wider T would read past the array.
  return std::basic_string<T>(reinterpret_cast<const T*>(a), N);
}

// Each Windows-1251 byte uses up at least one UTF-8 byte, so the source length is always room
// enough. The final resize cuts the unused sentinels off.
std::string toAnsi(const std::string& utf8) {
  std::string out(utf8.size(), SENTINEL);
  out.resize(kov::utf8ToAnsiBuffer(utf8.data(), utf8.size(), out.data(), out.size()));
  return out;
}

// One ANSI byte can grow to three in UTF-8, so the size is asked for first. A size that came out
// too small would show as a truncated result.
std::string ansiToUtf8(const std::string& ansi) {
  std::string out(kov::ansiToUtf8BufferSize(ansi.data(), ansi.size()), SENTINEL);
  out.resize(kov::ansiToUtf8Buffer(ansi.data(), ansi.size(), out.data(), out.size()));
  return out;
}

// One unit per source byte is enough, since even a four-byte sequence gives a single UTF-16 unit.
std::u16string toUtf16(const std::string& utf8) {
  std::u16string out(utf8.size(), u'#');
  out.resize(kov::utf8ToUtf16Buffer(utf8.data(), utf8.size(), out.data(), out.size()));
  return out;
}

// A size that is too small shows here as missing text, but one that is too large is hidden by the
// resize; Utf16UnitsAreEncodedOneByOne checks an exact size.
std::string utf16ToUtf8(const std::u16string& s) {
  std::string out(kov::utf16ToUtf8BufferSize(s.data(), s.size()), SENTINEL);
  out.resize(kov::utf16ToUtf8Buffer(s.data(), s.size(), out.data(), out.size()));
  return out;
}

// Every byte is followed by a space, the last one too, so expected literals such as "98 " end in a
// space.
std::string hex(const std::string& s) {
  std::string out;
  // Two digits, the space and the terminator fill this exactly.
  char buf[4];
  // The loop variable is unsigned because a negative char would be widened to something like
  // FFFFFFCF, and the buffer would cut it to "FFF".
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// ---- Code pages against the reference ----

TEST(EncodingsCodePages, DecodeEveryByteAsTheReference) {
  for (const CodePageRow& row : CODE_PAGES) {
    const auto b = static_cast<unsigned char>(row.byte);
    // The one byte the code page leaves unassigned is carried as U+0098.
    const char32_t cp1251 = row.cp1251 == UNDEFINED ? 0x0098 : row.cp1251;
    // Pins the gap to 0x98; a second undefined byte in the table would fail here instead of being
    // silently taken as U+0098.
    if (row.cp1251 == UNDEFINED) {
      EXPECT_EQ(row.byte, 0x98u);
    }
    EXPECT_EQ(kov::cp1251ToCodePoint(b), cp1251) << std::hex << row.byte;
    EXPECT_EQ(kov::koi8rToCodePoint(b), row.koi8r) << std::hex << row.byte;
  }
}

// Two code points share the byte 0x98: U+0098, which carries the unassigned byte, and the
// replacement character U+FFFD. Both are put in by hand because the table has no code point for
// that byte. Whatever is not in the map must become '?'.
TEST(EncodingsCodePages, Cp1251EncoderIsTheExactInverseOverAllCodePoints) {
  std::map<char32_t, unsigned char> reference = {{0x0098, 0x98}, {0xFFFD, 0x98}};
  for (const CodePageRow& row : CODE_PAGES) {
    if (row.cp1251 != UNDEFINED) reference[row.cp1251] = static_cast<unsigned char>(row.byte);
  }
  std::string mismatches;
  for (char32_t c = 0; c <= LAST_CODE_POINT; ++c) {
    const auto it = reference.find(c);
    const unsigned char expected = it == reference.end() ? '?' : it->second;
    const auto got = static_cast<unsigned char>(kov::codePointToCp1251(c));
    // The message stops growing at about 200 characters, so a broken encoder does not print a
    // million numbers. The code points are listed in decimal.
    if (got != expected && mismatches.size() < 200) mismatches += std::to_string(c) + " ";
  }
  EXPECT_EQ(mismatches, "");
}

// 0x80 is also the real KOI8-R byte of U+2500, so a caller cannot tell from the result alone
// whether a character was replaced.
TEST(EncodingsCodePages, Koi8rEncoderIsTheInverseAndGives80ForTheRest) {
  std::map<char32_t, unsigned char> reference;
  for (const CodePageRow& row : CODE_PAGES) reference[row.koi8r] = static_cast<unsigned char>(row.byte);
  std::string mismatches;
  // The counter is wider than the char16_t passed on; a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would never end.
  for (char32_t u = 0; u <= 0xFFFF; ++u) {
    const auto it = reference.find(u);
    const unsigned char expected = it == reference.end() ? 0x80 : it->second;
    const auto got = static_cast<unsigned char>(kov::codePointToKoi8r(static_cast<char16_t>(u)));
    if (got != expected && mismatches.size() < 200) mismatches += std::to_string(u) + " ";
  }
  EXPECT_EQ(mismatches, "");
}

// Literal values that do not depend on the generated table, so a mistake in the table cannot hide
// one in the code. They include characters without a Windows-1251 byte, such as U+040D and U+03B1,
// which give 0x3F, and the Latin-1 encoder keeping only the low byte: U+1E9E gives 9E.
TEST(EncodingsCodePages, NamedMappings) {
  const struct {
    char32_t c;
    unsigned char cp1251;
  } cases[] = {{0x0098, 0x98}, {0x0401, 0xA8}, {0x0451, 0xB8}, {0x0490, 0xA5}, {0x040D, 0x3F},
               {0x10000, 0x3F}, {0x20AC, 0x88}, {0xFFFD, 0x98}, {0x03B1, 0x3F}, {0x2116, 0xB9}};
  for (const auto& k : cases) {
    EXPECT_EQ(static_cast<unsigned char>(kov::codePointToCp1251(k.c)), k.cp1251) << std::hex << unsigned(k.c);
  }
  EXPECT_EQ(kov::cp1251ToCodePoint(0x98), 0x0098u);
  EXPECT_EQ(kov::cp1251ToCodePoint(0xB9), 0x2116u);
  EXPECT_EQ(static_cast<unsigned char>(kov::codePointToKoi8r(0x0410)), 0xE1);
  EXPECT_EQ(static_cast<unsigned char>(kov::codePointToKoi8r(0x00A0)), 0x9A);
  EXPECT_EQ(static_cast<unsigned char>(kov::codePointToKoi8r(0x0100)), 0x80);
  EXPECT_EQ(kov::latin1ToCodePoint(0xE9), 0xE9u);
  EXPECT_EQ(static_cast<unsigned char>(kov::codePointToLatin1(0x1E9E)), 0x9E);
}

// ---- Buffer converters against the reference texts ----

TEST(EncodingsConverters, ReferenceTextsInEveryDirection) {
  const std::string utf8 = asString<char>(MIXED_UTF8);
  const std::u16string utf16(MIXED_UTF16, std::size(MIXED_UTF16));
  const std::string ansi = asString<char>(MIXED_CP1251);

  EXPECT_EQ(hex(toAnsi(utf8)), hex(ansi));
  EXPECT_EQ(hex(ansiToUtf8(ansi)), hex(utf8));
  EXPECT_EQ(toUtf16(utf8), utf16);
  EXPECT_EQ(hex(utf16ToUtf8(utf16)), hex(utf8));
  // Code points and UTF-16 units agree in number only for a text without surrogate pairs, which
  // the sample therefore has to be.
  EXPECT_EQ(kov::utf8CodePointCount(utf8.data(), utf8.size()), utf16.size());

  // Each unit gives one byte, so the unit count is the capacity needed. The returned count is
  // checked separately, as the string is not resized afterwards.
  std::string ansiOut(utf16.size(), SENTINEL);
  EXPECT_EQ(kov::utf16ToAnsiBuffer(utf16.data(), utf16.size(), ansiOut.data(), ansiOut.size()), ansi.size());
  EXPECT_EQ(hex(ansiOut), hex(ansi));
  std::u16string utf16Out(ansi.size(), u'#');
  EXPECT_EQ(kov::ansiToUtf16Buffer(ansi.data(), ansi.size(), utf16Out.data(), utf16Out.size()), utf16.size());
  EXPECT_EQ(utf16Out, utf16);

  // The Russian text reaches KOI8-R by way of UTF-16, so a fault in toUtf16 would show in these
  // checks too.
  const std::u16string russian = toUtf16(asString<char>(RUSSIAN_UTF8));
  const std::string koi8r = asString<char>(RUSSIAN_KOI8R);
  std::string koi8rOut(russian.size(), SENTINEL);
  EXPECT_EQ(kov::utf16ToKoi8rBuffer(russian.data(), russian.size(), koi8rOut.data(), koi8rOut.size()), koi8r.size());
  EXPECT_EQ(hex(koi8rOut), hex(koi8r));
  std::u16string russianOut(koi8r.size(), u'#');
  EXPECT_EQ(kov::koi8rToUtf16Buffer(koi8r.data(), koi8r.size(), russianOut.data(), russianOut.size()), russian.size());
  EXPECT_EQ(russianOut, russian);
}

TEST(EncodingsConverters, EveryAssignedCp1251ByteRoundTripsThroughUtf8) {
  std::string ansi;
  for (int b = 1; b < 256; ++b) {
    // NUL and 0x98 are left out, which makes 254 bytes; the reference text has to hold the same
    // characters in the same order.
    if (b != 0x98) ansi += static_cast<char>(b);
  }
  const std::string utf8 = asString<char>(EVERY_CP1251_UTF8);
  EXPECT_EQ(kov::ansiToUtf8BufferSize(ansi.data(), ansi.size()), utf8.size());
  EXPECT_EQ(hex(ansiToUtf8(ansi)), hex(utf8));
  EXPECT_EQ(hex(toAnsi(utf8)), hex(ansi));
  // 0x98 is not in the reference; it travels as U+0098 (C2 98).
  EXPECT_EQ(hex(ansiToUtf8("\x98")), hex("\xC2\x98"));
  EXPECT_EQ(hex(toAnsi("\xC2\x98")), "98 ");
}

// Malformed UTF-8 is converted, not rejected. A stray byte stands for the code point of its own
// value, and a sequence cut off by the end of the text gives nothing. Followers are taken
// unchecked: in C3 41 the lead gives 3 << 6 and 'A' gives its low six bits, 1, so the result is
// U+00C1 and the 'A' is used up. U+1F600 keeps only F600 in UTF-16.
TEST(EncodingsConverters, LenientUtf8) {
  // Some literals are split after a hex escape because a following 'A' would be read as another
  // digit of it. The s suffix keeps an embedded NUL that a plain literal would end at.
  const struct {
    const char* what;
    std::string utf8;
    std::u16string utf16;
    std::string ansi;
  } cases[] = {
      {"Privet", "Привет", u"Привет", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"euro sign", "\xE2\x82\xAC", u"\x20AC", "\x88"},
      {"replacement character", "\xEF\xBF\xBD", u"\xFFFD", "\x98"},
      {"greek alpha", "\xCE\xB1", u"\x03B1", "?"},
      {"four bytes keep the low 16 bits", "\xF0\x9F\x98\x80", u"\xF600", "?"},
      {"cut two-byte sequence", "\xC3", u"", ""},
      {"cut three-byte sequence after a", "a\xE2\x82", u"a", "a"},
      {"stray continuation byte", "\x80" "A", u"\x0080" u"A", "?A"},
      {"stray FF", "\xFF" "A", u"\x00FF" u"A", "?A"},
      {"stray A9 is the copyright sign", "\xA9", u"\x00A9", "\xA9"},
      {"stray 98", "\x98", u"\x0098", "\x98"},
      {"follower not checked", "\xC3" "A", u"\x00C1", "?"},
      {"overlong NUL", "\xC0\x80", u"\0"s, "\0"s},
      {"surrogate code point", "\xED\xA0\x80", u"\xD800", "?"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(toUtf16(k.utf8), k.utf16);
    EXPECT_EQ(hex(toAnsi(k.utf8)), hex(k.ansi));
  }
}

// A surrogate pair is not joined into one four-byte sequence: D83D and DE00 become three bytes
// each. The edge values sit on both sides of the steps from one to two and from two to three
// bytes.
TEST(EncodingsConverters, Utf16UnitsAreEncodedOneByOne) {
  EXPECT_EQ(hex(utf16ToUtf8(u"\xD83D\xDE00")), "ED A0 BD ED B8 80 ");
  const std::u16string edges = u"\x007F\x0080\x07FF\x0800\xFFFF";
  EXPECT_EQ(kov::utf16ToUtf8BufferSize(edges.data(), edges.size()), 1u + 2 + 2 + 3 + 3);
  EXPECT_EQ(hex(utf16ToUtf8(edges)), "7F C2 80 DF BF E0 A0 80 EF BF BF ");
}

// The conversion loses data: U+0141 becomes 41 and U+20AC becomes AC, so the way back gives 'A'
// and U+00AC and not the original units.
TEST(EncodingsConverters, Latin1KeepsTheLowByte) {
  const std::u16string units = u"A\x00E9\x0141\x20AC";
  std::string latin1(units.size(), SENTINEL);
  EXPECT_EQ(kov::utf16ToLatin1Buffer(units.data(), units.size(), latin1.data(), latin1.size()), 4u);
  EXPECT_EQ(hex(latin1), "41 E9 41 AC ");
  std::u16string wide(latin1.size(), u'#');
  EXPECT_EQ(kov::latin1ToUtf16Buffer(latin1.data(), latin1.size(), wide.data(), wide.size()), 4u);
  EXPECT_EQ(wide, u"A\x00E9" u"A\x00AC");
}

// ---- Destination capacity ----

// For every capacity from 0 to the full size, into a buffer of exactly that
// size: the result is the longest whole-character prefix of the full output
// and the rest of the buffer is untouched.
template <typename Dst, typename Convert>
void expectWholeCharacterPrefixes(const std::basic_string<Dst>& full, const std::vector<size_t>& boundaries,
                                  Convert convert) {
  for (size_t cap = 0; cap <= full.size(); ++cap) {
    // Allocated at exactly the capacity, so a memory checker can catch a write of even one unit
    // too many.
    std::vector<Dst> buf(cap, static_cast<Dst>(SENTINEL));
    const size_t written = convert(buf.data(), cap);
    size_t expected = 0;
    // Relies on ascending boundaries: the last one that fits is the largest. With boundaries 0, 1,
    // 3 and a capacity of 2 the expected length is 1.
    for (size_t b : boundaries) {
      if (b <= cap) expected = b;
    }
    // Has to stop the helper on failure, since the next check reads as many units as were reported
    // and a count that is too large would run past the buffer.
    ASSERT_EQ(written, expected) << "capacity " << cap;
    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + written, full.begin())) << "capacity " << cap;
    for (size_t i = written; i < cap; ++i) ASSERT_EQ(buf[i], static_cast<Dst>(SENTINEL)) << "capacity " << cap;
  }
}

TEST(EncodingsCapacity, ConversionStopsAtTheFirstCharacterThatDoesNotFit) {
  const std::string utf8 = asString<char>(MIXED_UTF8);
  const std::u16string utf16(MIXED_UTF16, std::size(MIXED_UTF16));
  const std::string ansi = asString<char>(MIXED_CP1251);
  std::vector<size_t> utf8Boundaries;
  for (size_t i = 0; i <= utf8.size(); ++i) {
    // A character starts at each byte that is not of the form 10xxxxxx, and the end of the text
    // counts as a boundary too. The size test comes first so that the byte is not looked at there.
    if (i == utf8.size() || (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) utf8Boundaries.push_back(i);
  }
  // For outputs with one unit per character every length is a boundary. It serves the UTF-16 and
  // the Windows-1251 text alike.
  std::vector<size_t> everyUnit;
  for (size_t i = 0; i <= utf16.size(); ++i) everyUnit.push_back(i);

  expectWholeCharacterPrefixes(utf8, utf8Boundaries, [&](char* d, size_t cap) {
    return kov::ansiToUtf8Buffer(ansi.data(), ansi.size(), d, cap);
  });
  expectWholeCharacterPrefixes(utf8, utf8Boundaries, [&](char* d, size_t cap) {
    return kov::utf16ToUtf8Buffer(utf16.data(), utf16.size(), d, cap);
  });
  expectWholeCharacterPrefixes(utf16, everyUnit, [&](char16_t* d, size_t cap) {
    return kov::utf8ToUtf16Buffer(utf8.data(), utf8.size(), d, cap);
  });
  expectWholeCharacterPrefixes(ansi, everyUnit, [&](char* d, size_t cap) {
    return kov::utf8ToAnsiBuffer(utf8.data(), utf8.size(), d, cap);
  });
}

// 0x96 is U+2013, three bytes in UTF-8. With room for two the buffer must stay as it was, without
// a partial E2 80.
TEST(EncodingsCapacity, AnsiToUtf8WritesAWholeCharacterOrNothing) {
  char two[2] = {SENTINEL, SENTINEL};
  EXPECT_EQ(kov::ansiToUtf8Buffer("\x96", 1, two, sizeof two), 0u);
  EXPECT_EQ(std::string(two, 2), "##");
  char three[3];
  EXPECT_EQ(kov::ansiToUtf8Buffer("\x96", 1, three, sizeof three), 3u);
  EXPECT_EQ(hex(std::string(three, 3)), "E2 80 93 ");
}

// The overload without a source length adds a terminator only if a byte is left over, and does not
// count it. For "A\xC1", which is three bytes in UTF-8, a capacity of 2 gives 'A' and NUL with
// result 1, 3 gives the full text without a NUL, and 4 gives the text and a NUL with result 3 both
// times. A result equal to the capacity therefore means an unterminated buffer. A null source
// leaves even the first byte untouched.
TEST(EncodingsCapacity, NulTerminatedAnsiToUtf8) {
  const struct {
    const char* src;
    size_t cap;
    std::string buffer;  // the whole destination afterwards
    size_t result;
  } cases[] = {
      {"A\xC1", 2, "A\0"s, 1},
      {"A\xC1", 3, "A\xD0\x91", 3},
      {"A\xC1", 4, "A\xD0\x91\0"s, 3},
      {"AA\xC1" "C", 3, "AA\0"s, 2},
      {"", 1, "\0"s, 0},
      {"", 0, "", 0},
      {"A", 0, "", 0},
      {nullptr, 2, "##", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(hex(k.buffer));
    std::vector<char> buf(k.cap, SENTINEL);
    EXPECT_EQ(kov::ansiToUtf8Buffer(k.src, buf.data(), k.cap), k.result);
    EXPECT_EQ(hex(std::string(buf.begin(), buf.end())), hex(k.buffer));
  }
}

TEST(EncodingsCapacity, EmptySourceOrNoRoomWritesNothing) {
  char bytes[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
  char16_t units[4] = {u'#', u'#', u'#', u'#'};
  // Null sources with a definite pointer type; they are passed only together with a length of
  // zero.
  const char16_t* noUnits = nullptr;
  const char* noBytes = nullptr;
  EXPECT_EQ(kov::utf8ToUtf16Buffer(noBytes, 0, units, 4), 0u);
  EXPECT_EQ(kov::utf8ToUtf16Buffer("ab", 2, units, 0), 0u);
  EXPECT_EQ(kov::utf16ToUtf8Buffer(noUnits, 0, bytes, 4), 0u);
  EXPECT_EQ(kov::utf16ToUtf8Buffer(u"ab", 2, bytes, 0), 0u);
  EXPECT_EQ(kov::utf8ToAnsiBuffer(noBytes, 0, bytes, 4), 0u);
  EXPECT_EQ(kov::utf8ToAnsiBuffer("ab", 2, bytes, 0), 0u);
  EXPECT_EQ(kov::ansiToUtf8Buffer(noBytes, 0, bytes, 4), 0u);
  EXPECT_EQ(kov::ansiToUtf8Buffer("ab", 2, bytes, 0), 0u);
  EXPECT_EQ(kov::utf16ToAnsiBuffer(u"ab", 2, bytes, 0), 0u);
  EXPECT_EQ(kov::ansiToUtf16Buffer("ab", 2, units, 0), 0u);
  EXPECT_EQ(kov::utf16ToKoi8rBuffer(u"ab", 2, bytes, 0), 0u);
  EXPECT_EQ(kov::koi8rToUtf16Buffer("ab", 2, units, 0), 0u);
  EXPECT_EQ(kov::utf16ToLatin1Buffer(u"ab", 2, bytes, 0), 0u);
  EXPECT_EQ(kov::latin1ToUtf16Buffer("ab", 2, units, 0), 0u);
  // The calls above share these two arrays, so one look at the end shows whether any of them wrote
  // something.
  EXPECT_EQ(std::string(bytes, 4), "####");
  EXPECT_EQ(std::u16string(units, 4), u"####");
}

// Without a length the result includes the terminator, so an empty string needs 1 while null needs
// 0. With a length only the characters count: "A\x96\xDF" is 1 + 3 + 2, plus 1 for the NUL in the
// first form.
TEST(EncodingsCapacity, AnsiToUtf8BufferSize) {
  EXPECT_EQ(kov::ansiToUtf8BufferSize(nullptr), 0u);
  EXPECT_EQ(kov::ansiToUtf8BufferSize(""), 1u);
  EXPECT_EQ(kov::ansiToUtf8BufferSize("\xDF"), 3u);
  EXPECT_EQ(kov::ansiToUtf8BufferSize("A\x96\xDF"), 1u + 3 + 2 + 1);
  // The bytes that need three UTF-8 bytes are exactly those mapped at or above U+0800.
  for (const CodePageRow& row : CODE_PAGES) {
    const char b = static_cast<char>(row.byte);
    const char32_t c = row.cp1251 == UNDEFINED ? 0x98 : row.cp1251;
    EXPECT_EQ(kov::ansiToUtf8BufferSize(&b, 1), c < 0x80 ? 1u : c < 0x800 ? 2u : 3u) << std::hex << row.byte;
  }
}

// ---- UTF-8 sequences ----

TEST(EncodingsUtf8, CatCodePointWritesTheStandardForm) {
  // The values lie on both sides of each change in length. D800 shows that a surrogate is written
  // as an ordinary three-byte sequence.
  const struct {
    char32_t c;
    std::string utf8;
  } cases[] = {{0x0000, "\0"s},
               {0x007F, "\x7F"},
               {0x0080, "\xC2\x80"},
               {0x07FF, "\xDF\xBF"},
               {0x0800, "\xE0\xA0\x80"},
               {0xD800, "\xED\xA0\x80"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x10000, "\xF0\x90\x80\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(hex(k.utf8));
    // Four bytes is the longest sequence and leaves no room for a terminator, so the length has to
    // come from the returned end pointer.
    char buf[4];
    const char* end = kov::utf8CatCodePoint(buf, k.c);
    EXPECT_EQ(hex(std::string(buf, static_cast<size_t>(end - buf))), hex(k.utf8));
    EXPECT_EQ(kov::utf8CodePointSize(k.c), k.utf8.size());
  }
}

TEST(EncodingsUtf8, EveryCodePointRoundTrips) {
  std::string mismatches;
  for (char32_t c = 0; c <= LAST_CODE_POINT; ++c) {
    char buf[4];
    const size_t n = static_cast<size_t>(kov::utf8CatCodePoint(buf, c) - buf);
    char16_t unit = 0;
    // Ties the sequence functions to one another: size, lead byte, reader, counter and converter
    // must agree on the same bytes. Surrogates are included, and above U+FFFF the single unit
    // holds the low 16 bits.
    const bool ok = n == kov::utf8CodePointSize(c) && kov::utf8SeqLen(static_cast<unsigned char>(buf[0])) == n &&
                    kov::utf8SeqRead(buf, n) == c && kov::utf8CodePointCount(buf, n) == 1 &&
                    kov::utf8ToUtf16Buffer(buf, n, &unit, 1) == 1 && unit == static_cast<char16_t>(c);
    if (!ok && mismatches.size() < 200) mismatches += std::to_string(c) + " ";
  }
  EXPECT_EQ(mismatches, "");
}

// Continuation bytes and F8 to FF count as length 1, so a walk over malformed text still moves
// forward by a byte each time.
TEST(EncodingsUtf8, SeqLenFollowsTheLeadByte) {
  const struct {
    unsigned first, last;
    size_t len;
  } ranges[] = {{0x00, 0x7F, 1}, {0x80, 0xBF, 1}, {0xC0, 0xDF, 2}, {0xE0, 0xEF, 3}, {0xF0, 0xF7, 4}, {0xF8, 0xFF, 1}};
  for (const auto& r : ranges) {
    // The counter is wider than a byte, since an unsigned char would wrap after 0xFF and never
    // leave the last range.
    for (unsigned b = r.first; b <= r.last; ++b) EXPECT_EQ(kov::utf8SeqLen(static_cast<unsigned char>(b)), r.len) << b;
  }
}

// The length given must equal the one the lead byte announces, otherwise the result is 0, which is
// also what NUL decodes to. D0 91 gives 0x10 << 6 plus 0x11, that is U+0411. A stray 80 is
// returned as itself, but F8 and FF give 0 even with length 1, unlike in the UTF-16 converter,
// where a stray FF becomes U+00FF.
TEST(EncodingsUtf8, SeqReadNeedsTheAnnouncedLength) {
  EXPECT_EQ(kov::utf8SeqRead("A", 1), 0x41u);
  EXPECT_EQ(kov::utf8SeqRead("AB", 2), 0u);
  EXPECT_EQ(kov::utf8SeqRead("\x80", 1), 0x80u);
  EXPECT_EQ(kov::utf8SeqRead("\xF8\x80\x80\x80", 1), 0u);
  EXPECT_EQ(kov::utf8SeqRead("\xFF", 1), 0u);
  EXPECT_EQ(kov::utf8SeqRead("\xD0\x91", 2), 0x0411u);
  EXPECT_EQ(kov::utf8SeqRead("\xD0\x91\x41", 3), 0u);
  EXPECT_EQ(kov::utf8SeqRead("\xF0\x9F\x98\x80", 4), 0x1F600u);
  // Too short a length must not read past it: the lead alone is passed here.
  const char lead = '\xD0';
  EXPECT_EQ(kov::utf8SeqRead(&lead, 1), 0u);
}

TEST(EncodingsUtf8, SeqReadWithoutLengthIsAnAssertion) {
  try {
    kov::utf8SeqRead("A", 0);
    FAIL() << "no exception";
  } catch (const kov::Exception& e) {
    // The text of the condition tells this assertion from other exceptions of the same type, so
    // renaming the parameter breaks the test.
    EXPECT_NE(std::strstr(e.what(), "byteLen > 0"), nullptr) << e.what();
  }
}

// A cut sequence counts as one: "a\xE2\x82" gives 2, although toUtf16 produces a single unit for
// it. The count can thus be larger than the converted length.
TEST(EncodingsUtf8, CodePointCountStepsByLeadBytes) {
  EXPECT_EQ(kov::utf8CodePointCount(nullptr, 0), 0u);
  EXPECT_EQ(kov::utf8CodePointCount("a\xE2\x82", 3), 2u);
  EXPECT_EQ(kov::utf8CodePointCount("\x80\xBF\xFF", 3), 3u);
  EXPECT_EQ(kov::utf8CodePointCount("Привет", std::strlen("Привет")), 6u);
}

// ---- Case folding ----

constexpr char16_t LOWER_LETTERS[] = u"abcdefghijklmnopqrstuvwxyzабвгдеёжзийклмнопрстуфхцчшщъыьэюя";
constexpr char16_t UPPER_LETTERS[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";

TEST(EncodingsCase, OnlyAsciiAndRussianLettersFold) {
  // 26 Latin and 33 Russian letters and the terminator. It also stops the build if the compiler
  // reads the source in another encoding and the letters fall apart into several units.
  static_assert(std::size(LOWER_LETTERS) == 26 + 33 + 1);
  std::map<char32_t, char32_t> upper, lower;
  for (size_t i = 0; LOWER_LETTERS[i] != 0; ++i) {
    upper[LOWER_LETTERS[i]] = UPPER_LETTERS[i];
    lower[UPPER_LETTERS[i]] = LOWER_LETTERS[i];
  }
  std::string mismatches;
  for (char32_t c = 0; c <= LAST_CODE_POINT; ++c) {
    const auto u = upper.find(c);
    const auto l = lower.find(c);
    // A code point outside the two lists must come back unchanged, which covers accented Latin and
    // Ukrainian letters as well.
    const bool ok = kov::codePointUpper(c) == (u == upper.end() ? c : u->second) &&
                    kov::codePointLower(c) == (l == lower.end() ? c : l->second);
    if (!ok && mismatches.size() < 200) mismatches += std::to_string(c) + " ";
  }
  EXPECT_EQ(mismatches, "");
}

// The expected byte goes the long way round: B8 decodes to U+0451, folds to U+0401 and encodes to
// A8. 0x98 needs no exception because it survives the trip as U+0098.
TEST(EncodingsCase, Cp1251FoldingMatchesTheCodePointFolding) {
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const char32_t c = kov::cp1251ToCodePoint(byte);
    EXPECT_EQ(kov::cp1251Upper(byte), static_cast<unsigned char>(kov::codePointToCp1251(kov::codePointUpper(c)))) << b;
    EXPECT_EQ(kov::cp1251Lower(byte), static_cast<unsigned char>(kov::codePointToCp1251(kov::codePointLower(c)))) << b;
  }
  EXPECT_EQ(kov::cp1251Upper(0xB8), 0xA8);
  EXPECT_EQ(kov::cp1251Lower(0xA8), 0xB8);
  EXPECT_EQ(kov::cp1251Upper(0xB3), 0xB3);  // Ukrainian і stays
}

TEST(EncodingsCase, Utf8CompareIgnoreCase) {
  // The result is the difference of the first two code points that differ after folding to upper
  // case, so я against А gives 0x42F - 0x410. When one text is the beginning of the other, the
  // longer one is greater by 1.
  const struct {
    std::string a, b;
    int expected;
  } cases[] = {
      {"привет", "ПРИВЕТ", 0},
      {"ёж", "ЁЖ", 0},
      {"a", "B", 'A' - 'B'},
      {"b", "A", 1},
      {"я", "А", 0x42F - 0x410},
      {"abc", "ab", 1},
      {"ab", "abc", -1},
      {"", "", 0},
      {"", "a", -1},
      {"Ä", "ä", 0xC4 - 0xE4},
      {"a\xD0", "a\xD1", 0},    // the cut sequences end the walk; lengths decide
      {"a\xD0", "ab\xD1", -1},  // a is cut before b is used up
  };
  for (const auto& k : cases) {
    EXPECT_EQ(kov::utf8CompareIgnoreCase(kov::StringView(k.a.data(), k.a.size()),
                                         kov::StringView(k.b.data(), k.b.size())),
              k.expected)
        << k.a << " / " << k.b;
  }
  EXPECT_NE(kov::utf8CompareIgnoreCase("і", "І"), 0);
}

TEST(EncodingsCase, Utf8FindIgnoreCase) {
  const struct {
    std::string text, pattern;
    // A byte offset, not a character count: "Текст " is five letters of two bytes and a space,
    // hence 11. An empty pattern is never found, unlike with strstr. A match must start and end on
    // character boundaries: B0 D0 does occur in "аб", whose bytes are D0 B0 D0 B1, but begins
    // inside the first letter.
    int at;  // -1: not found
  } cases[] = {
      {"Текст Пример", "пример", 11},
      {"xxПРИМЕРxx", "пример", 2},
      {"ЁЛКА", "ёлка", 0},
      {"abc", "", -1},
      {"", "a", -1},
      {"ab", "abc", -1},
      {"abc", "abd", -1},
      {"abcabc", "CA", 2},
      {"аб", "\xB0\xD0", -1},  // matching bytes that start inside a character
      {"x\x80y", "\x80Y", 1},   // a stray byte is a character start
      {"a\xD0\xB1", "a\xD0", -1},
      {"і", "І", -1},
  };
  for (const auto& k : cases) {
    const kov::StringView text(k.text.data(), k.text.size());
    const char* found = kov::utf8FindIgnoreCase(text, kov::StringView(k.pattern.data(), k.pattern.size()));
    // On char pointers EXPECT_EQ compares addresses and not text, so this checks the position
    // inside k.text.
    EXPECT_EQ(found, k.at < 0 ? nullptr : k.text.data() + k.at) << k.text << " / " << k.pattern;
  }
}

TEST(EncodingsCase, Cp1251CompareAndFindIgnoreCase) {
  // The view points into the string it is given, which lets a found pointer be compared with
  // k.text.data(); the string has to outlive the view.
  const auto sv = [](const std::string& s) { return kov::StringView(s.data(), s.size()); };
  const struct {
    std::string a, b;
    int expected;
  } compares[] = {
      {"a", "_", 0x41 - 0x5F},
      {"\xE0\xE1", "\xC0\xC1", 0},
      {"\xB8", "\xA8", 0},
      {"\xFF", "\xC0", 0xDF - 0xC0},
      {"abc", "ab", 1},
      {"ab", "ABC", -1},
      {"\xB3", "\xB2", 0xB3 - 0xB2},
  };
  for (const auto& k : compares) {
    EXPECT_EQ(kov::cp1251CompareIgnoreCase(sv(k.a), sv(k.b)), k.expected) << hex(k.a) << "/ " << hex(k.b);
  }

  const struct {
    std::string text, pattern;
    int at;
  } finds[] = {
      {"\xD2\xE5\xEA\xF1\xF2 \xCF\xF0\xE8\xEC\xE5\xF0", "\xEF\xF0\xE8\xEC\xE5\xF0", 6},  // Текст Пример / пример
      {"\xA8\xCB\xCA\xC0", "\xB8\xEB\xEA\xE0", 0},                                  // ЁЛКА / ёлка
      {"abcAB", "ab", 0},
      {"xxAB", "ab", 2},
      {"abc", "", -1},
      {"", "a", -1},
      {"ab", "abc", -1},
      {"\xB3", "\xB2", -1},
  };
  for (const auto& k : finds) {
    const char* found = kov::cp1251FindIgnoreCase(sv(k.text), sv(k.pattern));
    EXPECT_EQ(found, k.at < 0 ? nullptr : k.text.data() + k.at) << hex(k.text) << "/ " << hex(k.pattern);
  }
}

}  // namespace
