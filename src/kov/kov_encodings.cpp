/*
 * Converts text among UTF-8, UTF-16, Windows-1251, KOI8-R and Latin-1, and compares or searches
 * UTF-8 and Windows-1251 text without regard to case. The Windows-1251 high-half table feeds both
 * directions: decoding reads it directly or through ready-made UTF-8 forms, while encoding goes
 * through toCp1251, whose small inverse tables are computed from it at compile time. UTF-8 readers
 * step by seqLen, and the two-byte shortcut in utf8ToAnsiBuffer has to agree with it. The buffer
 * converters track what was read and written, and test the remaining room before they store a
 * character.
 */
#include "kov_encodings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "kov_assert.h"
#include "kov_strings.h"

namespace kov {
namespace {

// Also the base of the high-half tables: byte b sits at index b - 0x80, and index i belongs to
// byte 0x80 + i.
constexpr unsigned char ASCII_END = 0x80;
constexpr char QUESTION_MARK = 0x3F;
// Both U+0098 and U+FFFD encode to this byte, but it decodes to U+0098, so U+FFFD does not survive
// a round trip.
constexpr unsigned char CP1251_FOR_REPLACEMENT = 0x98;
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr unsigned char KOI8R_MISSING = 0x80;
// Distance between the contiguous letters in Unicode and in the code page: 0x0410 - 0x350 = 0xC0
// and 0x044F - 0x350 = 0xFF.
constexpr char32_t CP1251_LETTERS_OFFSET = 0x350;
// Holds for ASCII and for the 32 contiguous Russian pairs, in Unicode and in Windows-1251 alike. Ё
// and ё lie outside that pattern, so the case functions treat them separately.
constexpr char32_t CASE_DISTANCE = 0x20;
constexpr size_t HIHALF_SIZE = 128;
// The top bit of each of eight bytes. A word that gives zero under this mask is all ASCII,
// whatever the machine's byte order.
constexpr uint64_t ASCII_WORD_MASK = 0x8080808080808080ull;

// Windows-1251 0x80..0xFF; the unassigned 0x98 is U+0098.
constexpr char16_t CP1251_HIHALF_MAP[HIHALF_SIZE] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8
};

// KOI8-R 0x80..0xFF (RFC 1489).
constexpr char32_t CPKOI8R_MAP[HIHALF_SIZE] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524,  // 80
    0x252C, 0x2534, 0x253C, 0x2580, 0x2584, 0x2588, 0x258C, 0x2590,  // 88
    0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,  // 90
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7,  // 98
    0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555, 0x2556,  // A0
    0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E,  // A8
    0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565,  // B0
    0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x00A9,  // B8
    0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,  // C0
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,  // C8
    0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,  // D0
    0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,  // D8
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,  // E0
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,  // E8
    0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,  // F0
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,  // F8
};

// The encoder's small tables are derived from CP1251_HIHALF_MAP, so they are
// its exact inverse by construction.
template <char32_t First, size_t N>
constexpr std::array<unsigned char, N> invertHiHalf() {
  std::array<unsigned char, N> map{};
  // Code points in the window that the code page lacks must come out as '?', so the fill precedes
  // the inversion. In MAP1, for example, U+0402 is table entry 0 and therefore map[1] becomes
  // 0x80.
  map.fill(QUESTION_MARK);
  for (size_t i = 0; i < HIHALF_SIZE; ++i) {
    const char32_t c = CP1251_HIHALF_MAP[i];
    if (c >= First && c < First + N) map[c - First] = static_cast<unsigned char>(ASCII_END + i);
  }
  return map;
}

// First and size of each window must match the range tests in toCp1251, which index without a
// further check: 0xBB - 0xA0 + 1 = 28 entries here.
constexpr auto MAP0 = invertHiHalf<0x00A0, 28>();  // U+00A0..U+00BB
constexpr auto MAP1 = invertHiHalf<0x0401, 15>();  // U+0401..U+040F
constexpr auto MAP2 = invertHiHalf<0x0450, 16>();  // U+0450..U+045F
constexpr auto MAP3 = invertHiHalf<0x2013, 16>();  // U+2013..U+2022

// Sequence length by the lead byte's top five bits.
constexpr unsigned char SEQ_LEN_BY_TOP5[32] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 00-7F
    1, 1, 1, 1, 1, 1, 1, 1,                          // 80-BF: stray continuation
    2, 2, 2, 2,                                      // C0-DF
    3, 3,                                            // E0-EF
    4,                                               // F0-F7
    1,                                               // F8-FF
};

// The shift leaves an index of 0 to 31, so no lead byte can run outside the table: 0xD0 >> 3 is
// 26, which gives length 2.
inline size_t seqLen(unsigned char lead) { return SEQ_LEN_BY_TOP5[lead >> 3]; }

// `len` is seqLen(p[0]) and all its bytes are inside the input.
inline char32_t decodeSeq(const unsigned char* p, size_t len) {
  // Lead bits are masked by length and six bits are added per following byte: D0 96 gives 0x10 <<
  // 6 | 0x16 = U+0416, and E2 82 AC gives U+20AC.
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    case 3:
      return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    // Only length 4 gets here. Nothing limits the value to U+10FFFF; a lead of F7 can give up to
    // 0x1FFFFF.
    default:
      return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
             (p[3] & 0x3F);
  }
}

// Tests run in ascending order after the letters, and each one relies on the earlier returns to
// keep its table index in range. It is constexpr because the two-byte table is filled from it at
// compile time.
constexpr unsigned char toCp1251(char32_t c) {
  if (c < ASCII_END) return static_cast<unsigned char>(c);
  // The letters come first: they are nearly all of real Russian text.
  if (c >= 0x0410 && c <= 0x044F) return static_cast<unsigned char>(c - CP1251_LETTERS_OFFSET);
  // U+0080..U+009F holds a single code point with a byte of its own, the one the table assigns to
  // 0x98.
  if (c <= 0x009F) return c == 0x0098 ? CP1251_FOR_REPLACEMENT : QUESTION_MARK;
  if (c <= 0x00BB) return MAP0[c - 0x00A0];
  // Closes the gap between the windows, so the subtraction of 0x0401 below cannot wrap.
  if (c <= 0x0400) return QUESTION_MARK;
  if (c <= 0x040F) return MAP1[c - 0x0401];
  // U+0410..U+044F has already returned, which leaves U+0450..U+045F here. Without the earlier
  // letter test, c - 0x0450 would wrap and index far outside MAP2.
  if (c <= 0x045F) return MAP2[c - 0x0450];
  if (c <= 0x2012) {
    // These bytes are written by hand and not derived: they must equal the positions of U+0490 and
    // U+0491 in CP1251_HIHALF_MAP. A change to that table has to be repeated here.
    if (c == 0x0490) return 0xA5;
    if (c == 0x0491) return 0xB4;
    return QUESTION_MARK;
  }
  if (c <= 0x2022) return MAP3[c - 0x2013];
  // The scattered remaining characters, again as literals that must match their table positions:
  // U+20AC is entry 8, hence 0x88.
  switch (c) {
    case 0x2026: return 0x85;
    case 0x2030: return 0x89;
    case 0x2039: return 0x8B;
    case 0x203A: return 0x9B;
    case 0x20AC: return 0x88;
    case 0x2116: return 0xB9;
    case 0x2122: return 0x99;
    case REPLACEMENT_CHARACTER: return CP1251_FOR_REPLACEMENT;
    default: return QUESTION_MARK;
  }
}

// Windows-1251 byte of every two-byte UTF-8 value (U+0000..U+07FF, 2 KB),
// indexed by the eleven payload bits: the hot path of Russian text.
constexpr size_t TWO_BYTE_VALUES = 0x800;
// Five payload bits of the lead and six of the second byte make 11 bits, or 0x800 values. Filling
// from toCp1251 keeps the fast path and the general path in agreement.
constexpr std::array<unsigned char, TWO_BYTE_VALUES> makeTwoByteCp1251() {
  std::array<unsigned char, TWO_BYTE_VALUES> map{};
  for (char32_t c = 0; c < TWO_BYTE_VALUES; ++c) map[c] = toCp1251(c);
  return map;
}

constexpr auto TWO_BYTE_CP1251 = makeTwoByteCp1251();

inline char32_t fromCp1251(unsigned char b) { return b < ASCII_END ? b : CP1251_HIHALF_MAP[b - ASCII_END]; }

// Does no bounds check, so the caller must have room for utf8Size(c) bytes. For U+2013 it writes
// E2 80 93: 0xE0 | 2, 0x80 | 0, 0x80 | 0x13.
constexpr size_t encodeUtf8(unsigned char* out, char32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | c >> 6);
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | c >> 12);
    out[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | c >> 18);
  out[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

// The limits must stay the same as in encodeUtf8, because utf16ToUtf8Buffer checks the room with
// this function and then writes with that one.
inline size_t utf8Size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// UTF-8 form of each Windows-1251 byte 0x80..0xFF, precomputed so the
// decoder's high half is one lookup and a short copy.
struct Utf8Form {
  // Is 2 or 3 for every entry: the smallest table value is U+0098 and the largest U+2122.
  // ansiToUtf8Buffer depends on this minimum of two.
  unsigned char len;
  unsigned char bytes[4];
};

constexpr std::array<Utf8Form, HIHALF_SIZE> makeHiHalfUtf8() {
  std::array<Utf8Form, HIHALF_SIZE> forms{};
  for (size_t i = 0; i < HIHALF_SIZE; ++i) {
    forms[i].len = static_cast<unsigned char>(encodeUtf8(forms[i].bytes, CP1251_HIHALF_MAP[i]));
  }
  return forms;
}

constexpr auto CP1251_HIHALF_UTF8 = makeHiHalfUtf8();

// Copies the leading ASCII bytes of s[0..n) to d and returns how many; eight
// at a time while the words are pure ASCII.
inline size_t copyAsciiRun(const unsigned char* s, unsigned char* d, size_t n) {
  size_t k = 0;
  // k never exceeds n, so the unsigned difference cannot wrap. The memcpy load and store put no
  // alignment demand on either pointer.
  while (n - k >= sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, s + k, sizeof w);
    // The ASCII bytes ahead of the first high byte in this word are left to the byte loop: with
    // five letters and then 0xC6, that loop copies the five.
    if (w & ASCII_WORD_MASK) break;
    std::memcpy(d + k, &w, sizeof w);
    k += sizeof w;
  }
  while (k < n && s[k] < ASCII_END) {
    d[k] = s[k];
    ++k;
  }
  return k;
}

// Plain char may be signed, and then a byte from 0x80 up would be negative in comparisons and
// table indexes. Reading through unsigned char avoids that.
inline const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* bytes(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Walks both UTF-8 texts from positions i and j, one complete character of
// each per step, until one is used up or a sequence is cut off. Returns false
// as soon as same(ca, cb) does; i and j are left where the walk stopped.
template <typename Same>
inline bool walkUtf8Pair(const unsigned char* a, size_t aLen, const unsigned char* b, size_t bLen, size_t& i,
                         size_t& j, Same same) {
  while (i < aLen && j < bLen) {
    const size_t la = seqLen(a[i]);
    const size_t lb = seqLen(b[j]);
    // A cut sequence also returns true, with i and j still at its start. True therefore means only
    // that no difference was found, and a caller needing a full match must check the positions.
    if (la > aLen - i || lb > bLen - j) return true;
    if (!same(decodeSeq(a + i, la), decodeSeq(b + j, lb))) return false;
    i += la;
    j += lb;
  }
  return true;
}

}  // namespace

char32_t cp1251ToCodePoint(unsigned char b) { return fromCp1251(b); }

char codePointToCp1251(char32_t c) { return static_cast<char>(toCp1251(c)); }

char32_t koi8rToCodePoint(unsigned char b) { return b < ASCII_END ? b : CPKOI8R_MAP[b - ASCII_END]; }

char codePointToKoi8r(char16_t u) {
  if (u < ASCII_END) return static_cast<char>(u);
  // No value occurs twice in the table, so the first hit is the only one.
  for (size_t i = 0; i < HIHALF_SIZE; ++i) {
    if (CPKOI8R_MAP[i] == u) return static_cast<char>(ASCII_END + i);
  }
  // 0x80 is also the byte of U+2500, table entry 0, so the result alone does not tell the two
  // cases apart.
  return static_cast<char>(KOI8R_MISSING);
}

char32_t latin1ToCodePoint(unsigned char b) { return b; }

char codePointToLatin1(char32_t c) { return static_cast<char>(c & 0xFF); }

unsigned char cp1251Upper(unsigned char b) {
  // 0xE0..0xFF are the lower-case letters that sit 0x20 above their capitals: 0xE6 becomes 0xC6.
  // The pair 0xB8 and 0xA8 is only 0x10 apart and needs the line below.
  if ((b >= 'a' && b <= 'z') || b >= 0xE0) return static_cast<unsigned char>(b - CASE_DISTANCE);
  return b == 0xB8 ? 0xA8 : b;
}

unsigned char cp1251Lower(unsigned char b) {
  // The upper bound 0xDF matters: bytes from 0xE0 are already lower case, and adding 0x20 to them
  // would overflow the byte.
  if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDF)) return static_cast<unsigned char>(b + CASE_DISTANCE);
  return b == 0xA8 ? 0xB8 : b;
}

char32_t codePointUpper(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0x0430 && c <= 0x044F)) return c - CASE_DISTANCE;
  // Ё and ё are 0x50 apart in Unicode, so the common distance does not apply.
  return c == 0x0451 ? 0x0401 : c;
}

char32_t codePointLower(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0x0410 && c <= 0x042F)) return c + CASE_DISTANCE;
  return c == 0x0401 ? 0x0451 : c;
}

size_t utf8SeqLen(unsigned char lead) { return seqLen(lead); }

char32_t utf8SeqRead(const char* p, size_t byteLen) {
  // Has to precede the read of the lead, since with a length of 0 there may be no byte at p.
  KOV_ASSERT(byteLen > 0);
  const unsigned char lead = bytes(p)[0];
  // seqLen gives 1 for these leads and decodeSeq would return the byte itself, as the converters
  // do; this test makes the function answer 0 instead.
  if (lead >= 0xF8) return 0;
  // A shorter byteLen than the lead announces would read past the caller's
  // bytes, so it gives 0 like a longer one.
  const size_t len = seqLen(lead);
  return byteLen == len ? decodeSeq(bytes(p), len) : 0;
}

size_t utf8CodePointCount(const char* s, size_t n) {
  size_t count = 0;
  // The last step may carry i past n, which simply ends the loop, as only lead bytes are read. For
  // 41 E2 82 with n = 3, i goes 0, 1, 4 and the count is 2.
  for (size_t i = 0; i < n; i += seqLen(bytes(s)[i])) ++count;
  return count;
}

size_t utf8CodePointSize(char32_t c) { return utf8Size(c); }

char* utf8CatCodePoint(char* out, char32_t c) { return out + encodeUtf8(bytes(out), c); }

size_t utf8ToUtf16Buffer(const char* src, size_t srcLen, char16_t* dst, size_t dstCap) {
  const unsigned char* s = bytes(src);
  size_t i = 0;
  size_t o = 0;
  while (i < srcLen && o < dstCap) {
    const size_t len = seqLen(s[i]);
    // Compared with what remains, so a cut sequence stops the loop before decodeSeq could read
    // beyond the source.
    if (len > srcLen - i) break;
    dst[o++] = static_cast<char16_t>(decodeSeq(s + i, len));
    i += len;
  }
  return o;
}

size_t utf16ToUtf8Buffer(const char16_t* src, size_t srcLen, char* dst, size_t dstCap) {
  unsigned char* d = bytes(dst);
  size_t o = 0;
  for (size_t i = 0; i < srcLen; ++i) {
    // Stops instead of skipping: a later, shorter unit might still fit, but the output would then
    // no longer be a prefix of the conversion. o stays at or below dstCap, so the subtraction
    // cannot wrap.
    if (utf8Size(src[i]) > dstCap - o) break;
    o += encodeUtf8(d + o, src[i]);
  }
  return o;
}

size_t utf8ToAnsiBuffer(const char* src, size_t srcLen, char* dst, size_t dstCap) {
  const unsigned char* s = bytes(src);
  unsigned char* d = bytes(dst);
  size_t i = 0;
  size_t o = 0;
  while (i < srcLen && o < dstCap) {
    // The word step loads and stores eight bytes at once, so both buffers need that much left. A
    // word with a high byte falls through, one character is converted, and the word test is tried
    // again from the new position.
    if (srcLen - i >= sizeof(uint64_t) && dstCap - o >= sizeof(uint64_t)) {
      uint64_t w;
      std::memcpy(&w, s + i, sizeof w);
      if ((w & ASCII_WORD_MASK) == 0) {
        std::memcpy(d + o, &w, sizeof w);
        i += sizeof w;
        o += sizeof w;
        continue;
      }
    }
    const unsigned char lead = s[i];
    // Two bytes must remain even for a one-byte character, because s[i + 1] is read before the
    // length plays a part.
    if (lead < 0xE0 && srcLen - i >= 2) {
      // One- and two-byte characters share the table and the index is picked
      // without a branch, so mixed text does not mispredict at every switch.
      const size_t two = lead >= 0xC0;
      // Computed for every lead here, and meaningful only when the lead is C0..DF.
      const size_t pair = size_t(lead & 0x1F) << 6 | (s[i + 1] & 0x3F);
      // 0 - two is all ones for a two-byte lead and zero otherwise, so the index becomes pair or
      // stays lead. D0 96 gives index 0x416 and byte 0xC6; 0x41 gives index 0x41.
      d[o++] = TWO_BYTE_CP1251[lead ^ ((pair ^ lead) & (0 - two))];
      i += 1 + two;
      continue;
    }
    // Handles leads from E0 up and a final single byte. A lone C0..DF at the end has length 2 with
    // one byte left, so it stops the loop.
    const size_t len = seqLen(lead);
    if (len > srcLen - i) break;
    d[o++] = toCp1251(decodeSeq(s + i, len));
    i += len;
  }
  return o;
}

size_t ansiToUtf8Buffer(const char* src, size_t srcLen, char* dst, size_t dstCap) {
  const unsigned char* s = bytes(src);
  unsigned char* d = bytes(dst);
  size_t i = 0;
  size_t o = 0;
  while (i < srcLen && o < dstCap) {
    const unsigned char b = s[i];
    if (b < ASCII_END) {
      // The smaller remainder bounds the run on both sides. At least one byte is copied, since b
      // is ASCII and both remainders are above zero, so the loop always advances.
      const size_t k = copyAsciiRun(s + i, d + o, std::min(srcLen - i, dstCap - o));
      i += k;
      o += k;
      continue;
    }
    const Utf8Form& f = CP1251_HIHALF_UTF8[b - ASCII_END];
    if (f.len > dstCap - o) break;
    // Two bytes can be stored without a test because no high-half form is shorter, and the room
    // for the whole form was checked just above.
    d[o] = f.bytes[0];
    d[o + 1] = f.bytes[1];
    if (f.len == 3) d[o + 2] = f.bytes[2];
    o += f.len;
    ++i;
  }
  return o;
}

size_t ansiToUtf8Buffer(const char* src, char* dst, size_t dstCap) {
  if (src == nullptr) return 0;
  const unsigned char* s = bytes(src);
  unsigned char* d = bytes(dst);
  size_t o = 0;
  for (; *s != 0 && o < dstCap; ++s) {
    if (*s < ASCII_END) {
      d[o++] = *s;
      continue;
    }
    const Utf8Form& f = CP1251_HIHALF_UTF8[*s - ASCII_END];
    if (f.len > dstCap - o) break;
    std::memcpy(d + o, f.bytes, f.len);
    o += f.len;
  }
  // When the text fills the capacity exactly there is no terminator, and the caller has only the
  // returned count to go by. A capacity of 0 writes nothing.
  if (o < dstCap) d[o] = 0;
  return o;
}

size_t utf16ToAnsiBuffer(const char16_t* src, size_t srcLen, char* dst, size_t dstCap) {
  // One source unit gives exactly one destination unit, so the smaller count bounds both buffers
  // and is also the result. The other fixed-width converters below work the same way.
  const size_t n = std::min(srcLen, dstCap);
  // Each half of a surrogate pair becomes its own '?', so U+1F600 gives two here but one through
  // utf8ToAnsiBuffer.
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(toCp1251(src[i]));
  return n;
}

size_t ansiToUtf16Buffer(const char* src, size_t srcLen, char16_t* dst, size_t dstCap) {
  const size_t n = std::min(srcLen, dstCap);
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char16_t>(fromCp1251(bytes(src)[i]));
  return n;
}

size_t utf16ToKoi8rBuffer(const char16_t* src, size_t srcLen, char* dst, size_t dstCap) {
  const size_t n = std::min(srcLen, dstCap);
  for (size_t i = 0; i < n; ++i) dst[i] = codePointToKoi8r(src[i]);
  return n;
}

size_t koi8rToUtf16Buffer(const char* src, size_t srcLen, char16_t* dst, size_t dstCap) {
  const size_t n = std::min(srcLen, dstCap);
  // The table holds 32-bit values, yet its largest is U+25A0, so the narrowing loses nothing.
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char16_t>(koi8rToCodePoint(bytes(src)[i]));
  return n;
}

size_t utf16ToLatin1Buffer(const char16_t* src, size_t srcLen, char* dst, size_t dstCap) {
  const size_t n = std::min(srcLen, dstCap);
  for (size_t i = 0; i < n; ++i) dst[i] = codePointToLatin1(src[i]);
  return n;
}

size_t latin1ToUtf16Buffer(const char* src, size_t srcLen, char16_t* dst, size_t dstCap) {
  const size_t n = std::min(srcLen, dstCap);
  // The unsigned view keeps 0xE9 as U+00E9; a signed char would be widened to 0xFFE9.
  for (size_t i = 0; i < n; ++i) dst[i] = bytes(src)[i];
  return n;
}

size_t ansiToUtf8BufferSize(const char* src, size_t srcLen) {
  size_t total = 0;
  for (size_t i = 0; i < srcLen; ++i) {
    const unsigned char b = bytes(src)[i];
    // Takes lengths from the same table the converter copies from, so size and output agree: 41 C6
    // 88 needs 1 + 2 + 3 = 6 bytes.
    total += b < ASCII_END ? 1 : CP1251_HIHALF_UTF8[b - ASCII_END].len;
  }
  return total;
}

size_t ansiToUtf8BufferSize(const char* src) {
  if (src == nullptr) return 0;
  return ansiToUtf8BufferSize(src, std::strlen(src)) + 1;
}

size_t utf16ToUtf8BufferSize(const char16_t* src, size_t srcLen) {
  size_t total = 0;
  for (size_t i = 0; i < srcLen; ++i) total += utf8Size(src[i]);
  return total;
}

int utf8CompareIgnoreCase(StringView a, StringView b) {
  size_t i = 0;
  size_t j = 0;
  // Carries the result out of the lambda, as the walk itself reports only true or false. Zero
  // afterwards means every pair compared was equal after folding.
  int diff = 0;
  walkUtf8Pair(bytes(a.data()), a.size(), bytes(b.data()), b.size(), i, j, [&diff](char32_t ca, char32_t cb) {
    if (ca == cb) return true;
    // Decoded values stay below 0x200000, so both fit an int and the subtraction cannot overflow.
    // 'a' against 'B' gives 0x41 - 0x42 = -1.
    diff = static_cast<int>(codePointUpper(ca)) - static_cast<int>(codePointUpper(cb));
    return diff == 0;
  });
  if (diff != 0) return diff;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

const char* utf8FindIgnoreCase(StringView text, StringView pattern) {
  const size_t n = text.size();
  const size_t m = pattern.size();
  // The length test also protects n - m in the loop below from wrapping.
  if (n == 0 || m == 0 || m > n) return nullptr;
  const unsigned char* t = bytes(text.data());
  const unsigned char* p = bytes(pattern.data());
  // Folding changes only ASCII and Russian letters, and both cases of each take the same number of
  // UTF-8 bytes, 1 or 2. That is why a window of the pattern's byte length is enough for these
  // letters.
  const auto sameLower = [](char32_t ca, char32_t cb) { return ca == cb || codePointLower(ca) == codePointLower(cb); };
  for (size_t start = 0; start <= n - m;) {
    const size_t len = seqLen(t[start]);
    if (len > n - start) return nullptr;
    // The window is exactly the pattern's bytes; a sequence crossing the end
    // of either stops the walk early and fails the start.
    size_t i = 0;
    size_t j = 0;
    // Both positions must reach m, because the walk also returns true when it stops at a cut
    // sequence.
    if (walkUtf8Pair(t + start, m, p, m, i, j, sameLower) && i == m && j == m) return text.data() + start;
    start += len;
  }
  return nullptr;
}

int cp1251CompareIgnoreCase(StringView a, StringView b) {
  const size_t n = std::min(a.size(), b.size());
  const unsigned char* pa = bytes(a.data());
  const unsigned char* pb = bytes(b.data());
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] == pb[i]) continue;
    // Works on code-page bytes, so the order is that of Windows-1251: 0xE6 against 0xC6 folds to
    // equal and the loop goes on.
    const int diff = static_cast<int>(cp1251Upper(pa[i])) - static_cast<int>(cp1251Upper(pb[i]));
    if (diff != 0) return diff;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

const char* cp1251FindIgnoreCase(StringView text, StringView pattern) {
  const size_t n = text.size();
  const size_t m = pattern.size();
  if (n == 0 || m == 0 || m > n) return nullptr;
  const unsigned char* t = bytes(text.data());
  const unsigned char* p = bytes(pattern.data());
  // Every byte is a character in this encoding, so each offset is a valid start. The bound keeps
  // start + k inside the text for all k below m.
  for (size_t start = 0; start <= n - m; ++start) {
    size_t k = 0;
    while (k < m && cp1251Lower(t[start + k]) == cp1251Lower(p[k])) ++k;
    if (k == m) return text.data() + start;
  }
  return nullptr;
}

}  // namespace kov
