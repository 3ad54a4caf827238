/*
 * Converts between bytes and Base64 text with two lookup tables, the reverse one derived from the
 * alphabet. Both directions size the output first and then write through a raw pointer, so the
 * size formulas must cover what the loops write. Encoding takes groups of three bytes and then a
 * padded tail; decoding collects six bits per character and hands out a byte whenever eight are
 * ready.
 */
#include "base64.h"

#include <climits>
#include <cstdint>

#include "kov_assert.h"
#include "kov_except.h"

namespace {

constexpr char base64Map[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kNotInAlphabet = 255;

struct ReverseMap {
  unsigned char values[256];
};

constexpr ReverseMap makeReverseMap() {
  ReverseMap map{};
  for (unsigned char& v : map.values) v = kNotInAlphabet;
  // Stops at 64 so that the terminating zero of base64Map gets no value and a NUL in the text is
  // skipped.
  for (unsigned i = 0; i < 64; ++i) map.values[static_cast<unsigned char>(base64Map[i])] = static_cast<unsigned char>(i);
  return map;
}

// Built by the compiler, so decoding needs no first-call set-up.
constexpr ReverseMap base64RevMap = makeReverseMap();

// Tested before the text length is worked out, so with a 64-bit size_t adding 2 to the input size
// cannot wrap.
constexpr size_t kMaxInput = UINT32_MAX;

}  // namespace

unsigned char Base64Map(unsigned index) {
  KOV_ASSERT_TEXT(index < sizeof(base64Map), "index<sizeof(base64Map)");
  return static_cast<unsigned char>(base64Map[index]);
}

unsigned char Base64RevMap(unsigned index) {
  KOV_ASSERT_TEXT(index < sizeof(base64RevMap.values), "index<sizeof(base64RevMap)");
  return base64RevMap.values[index];
}

void EncodeBase64(const kov::MemoryBuffer& in, kov::LongString& out) {
  const size_t inLen = in.Size();
  // The text must also fit the 32-bit length of a LongString.
  if (inLen > kMaxInput || (inLen + 2) / 3 * 4 > static_cast<size_t>(INT_MAX)) {
    throw kov::Exception("EncodeBase64: too big input buffer");
  }
  // Rounds up to whole groups: 3 bytes give 4 characters, 4 bytes give 8.
  const int outLen = static_cast<int>((inLen + 2) / 3 * 4);
  out.SetLength(outLen);
  if (outLen == 0) return;
  const uint8_t* inBegin = in.Data();
  const uint8_t* inP = inBegin;
  const uint8_t* inEnd = inBegin + inLen;
  char* outBegin = out.data();
  char* outP = outBegin;
  for (; inEnd - inP >= 3; inP += 3) {
    KOV_ASSERT_TEXT(outP - outBegin < outLen, "out.ValidIndex(outP-outBegin)");
    KOV_ASSERT_TEXT((inP - inBegin) < static_cast<long long>(inLen), "(inP-inBegin)<(long long)inLen");
    *outP++ = base64Map[inP[0] >> 2];
    *outP++ = base64Map[((inP[0] & 3) << 4) | (inP[1] >> 4)];
    *outP++ = base64Map[((inP[1] & 15) << 2) | (inP[2] >> 6)];
    *outP++ = base64Map[inP[2] & 63];
  }
  if (inP == inEnd) return;
  KOV_ASSERT_TEXT(outP - outBegin < outLen, "out.ValidIndex(outP-outBegin)");
  // One byte left, "M", gives "TQ=="; two, "Ma", give "TWE=".
  const bool two = inEnd - inP == 2;
  *outP++ = base64Map[inP[0] >> 2];
  *outP++ = base64Map[((inP[0] & 3) << 4) | (two ? inP[1] >> 4 : 0)];
  *outP++ = two ? base64Map[(inP[1] & 15) << 2] : '=';
  *outP = '=';
}

void DecodeBase64(const char* text, int length, kov::MemoryBuffer& out) {
  KOV_ASSERT(length >= 0);
  out.SetSize(0);
  out.Allocate((static_cast<size_t>(length) + 3) / 4 * 3);
  // Every 4 alphabet characters give 3 bytes, so the bytes fit the reserve.
  uint8_t* outP = out.Data();
  uint32_t bits = 0;
  // Bits not yet written, at most 12 after an addition; older ones above them in `bits` are cut
  // off by the cast. "TQ" gives 19 * 64 + 16 = 1232 with 12 bits, 1232 >> 4 = 77 is "M", and the
  // last 4 bits are dropped.
  int bitCount = 0;
  for (int i = 0; i < length; ++i) {
    const unsigned char value = base64RevMap.values[static_cast<unsigned char>(text[i])];
    if (value == kNotInAlphabet) continue;
    bits = (bits << 6) | value;
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      *outP++ = static_cast<uint8_t>(bits >> bitCount);
    }
  }
  out.SetSize(static_cast<size_t>(outP - out.Data()));
}
