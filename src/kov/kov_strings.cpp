// String blocks, LongString, Utf16String, StringBuffer, number text,
// StringView and the character-array helpers.
#include "kov_strings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "kov_assert.h"
#include "kov_encodings.h"
#include "kov_except.h"

namespace kov {

namespace {

// Balanced use never brings this count down to 1, so the block is never
// resized in place nor freed.
constexpr int32_t kEmptyBlockRefCount = 10000;

// Laid out like an allocated block, header first and characters right after it, so code that steps
// back from the characters to the header works for the empty text too.
struct EmptyBlock {
  LongString::Header header;
  char chars[1];
};
constinit EmptyBlock emptyString{{kEmptyBlockRefCount, 0}, {'\0'}};

// Target of every StringBuffer that owns no storage; only ever read.
constinit char emptyBuffer[1] = {'\0'};

constexpr int kMinBufferSize = 128;
constexpr int kDoubleTextSize = 64;
// The digits of any 64-bit integer and its sign.
constexpr int kIntegerTextSize = 21;

// The extra byte holds the terminating NUL, which the header's length does not count.
size_t longBlockSize(int len) { return sizeof(LongString::Header) + static_cast<size_t>(len) + 1; }

// Widens the count before scaling it to bytes; allocString and reallocString reject lengths above
// UINT32_MAX before they call this.
size_t utf16BlockSize(size_t len) { return sizeof(Utf16String::Header) + (len + 1) * sizeof(char16_t); }

// A size_t length as the library's signed 32-bit count, or the storage error.
int checkedLength(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) ThrowStorageError();
  return static_cast<int>(n);
}

// 2 x minLen + 2, at least 128, capped at the 32-bit limit; minLen text bytes
// plus the NUL must fit in that limit.
int32_t bufferGrowthSize(int minLen) {
  if (minLen >= INT32_MAX) ThrowStorageError();
  // The sum is formed in 64 bits because doubling a large minLen would overflow an int. A minLen
  // of 10 gives 128 bytes, 200 gives 402; doubling keeps repeated small appends from reallocating
  // each time.
  int64_t size = std::max<int64_t>(kMinBufferSize, 2 * static_cast<int64_t>(minLen) + 2);
  return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

// Entry n starts at index 2n and holds the two digits of n, leading zero included, for n from 0 to
// 99.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v so that they end just before `end`; returns
// the first digit. Two digits per division halve the divisions of the naive loop.
template <class Unsigned>
char* formatDigits(Unsigned v, char* end) {
  // For 12345 the loop writes 45, then 23, and leaves v at 1, which the last branch writes as a
  // single digit. Zero skips the loop and still yields one digit.
  char* p = end;
  while (v >= 100) {
    unsigned pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (v >= 10) {
    unsigned pair = static_cast<unsigned>(v) * 2;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

template <class Unsigned>
void appendUnsigned(StringBuffer& b, Unsigned v) {
  char text[kIntegerTextSize];
  char* end = text + sizeof(text);
  char* start = formatDigits(v, end);
  b.Append(start, static_cast<size_t>(end - start));
}

template <class Signed>
void appendSigned(StringBuffer& b, Signed v) {
  using Unsigned = std::make_unsigned_t<Signed>;
  // The digits are built from the back, so the sign can go in front of them without moving
  // anything.
  char text[kIntegerTextSize];
  char* end = text + sizeof(text);
  // 0 - v in unsigned arithmetic is |v| also for the most negative value.
  Unsigned magnitude = v < 0 ? Unsigned(0) - static_cast<Unsigned>(v) : static_cast<Unsigned>(v);
  char* start = formatDigits(magnitude, end);
  if (v < 0) *--start = '-';
  b.Append(start, static_cast<size_t>(end - start));
}

// A count of zero or less appends nothing; a larger one goes out in whole chunks and then the
// remainder.
void appendZeros(StringBuffer& b, int count) {
  static constexpr char kZeros[] = "0000000000000000000000000000000000000000000000000000000000000000";
  constexpr int kChunk = sizeof(kZeros) - 1;
  for (; count > 0; count -= kChunk) b.Append(kZeros, static_cast<size_t>(std::min(count, kChunk)));
}

// Seventeen significant digits are enough to read the same double back. snprintf may return a
// negative value or the length it wanted to write, so the count is clamped to what the array can
// hold.
void appendPrintfG17(StringBuffer& b, double x) {
  char text[kDoubleTextSize];
  int n = snprintf(text, sizeof(text), "%.17g", x);
  b.Append(text, static_cast<size_t>(std::clamp(n, 0, kDoubleTextSize - 1)));
}

// These constants describe the IEEE 754 double: 52 fraction bits below an 11-bit biased exponent,
// with the sign in the top bit. An exponent field of all ones marks infinity or NaN.
constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;
constexpr int kExponentBias = 1023;
constexpr int kSpecialExponent = 0x7FF;
constexpr int kFractionBits = 52;
// 19728 / 65536 stands for log10 2: (k x 19728) >> 16 estimates floor(k log10 2).
constexpr int kLog10Of2Times65536 = 19728;
constexpr int kLog10Shift = 16;
// The scaling runs in long double: its 64-bit mantissa holds 10^k exactly up
// to k = 27, and a chain of its steps stays far below a double's rounding.
using WideFloat = long double;
constexpr int kMaxExactPow10 = 27;
// Built at compile time by repeated multiplication; each product up to the last entry is exact, so
// the table itself adds no rounding error to the scaling.
constexpr auto kExactPow10 = [] {
  std::array<WideFloat, kMaxExactPow10 + 1> powers{};
  powers[0] = 1;
  for (int k = 1; k <= kMaxExactPow10; ++k) powers[k] = powers[k - 1] * 10;
  return powers;
}();
// Digits the mantissa is scaled to: 10^14 <= |mantissa| < ~2 x 10^15.
constexpr int kDecimalDigitsBelowLead = 14;
constexpr int kMaxPositionalDigits = 20;
constexpr int64_t kHundredMillion = 100000000;

// The mask also removes the sign bit. For 1.0 the result is 1023, the bias; 0 means zero or a
// subnormal value.
int biasedExponent(uint64_t bits) { return static_cast<int>((bits >> kFractionBits) & kSpecialExponent); }

// x x 10^k in steps of exact powers, so that neither the factor nor the
// product leaves the range (k reaches 338 for the smallest values).
WideFloat scaleByPow10(double x, int k) {
  WideFloat scaled = x;
  if (k >= 0) {
    // Full steps run while k exceeds the table's last index, so the final lookup is in range. A k
    // of 60 takes two steps of 27 and finishes with 10^6.
    for (; k > kMaxExactPow10; k -= kMaxExactPow10) scaled *= kExactPow10[kMaxExactPow10];
    return scaled * kExactPow10[k];
  }
  // Negative powers divide by exact entries, since 10^-k has no exact binary form and multiplying
  // by it would bring in a second rounding.
  for (k = -k; k > kMaxExactPow10; k -= kMaxExactPow10) scaled /= kExactPow10[kMaxExactPow10];
  return scaled / kExactPow10[k];
}

// Each step of scaleByPow10 rounds once by at most 2^-64 of the value, which
// is below 2^51: at most 13 steps (10^338) err by less than 13 x 2^-13, about
// 0.0016. A product nearer than this margin to a tie leaves the side of the
// exact value open.
constexpr WideFloat kTieMargin = WideFloat(1) / 256;
// Equals 0.49609375: a product whose distance from the nearest integer is at least this much is
// decided by exact arithmetic.
constexpr WideFloat kNearTie = WideFloat(0.5) - kTieMargin;

// Exact integers for the tie test: up to 14 limbs of 64 bits, least
// significant first. The largest operand of any double, about 2^52 x 5^324
// for subnormal values, takes 801 bits.
class ExactInteger {
 public:
  // The unused limbs start at zero. Callers pass nonzero values, and the other operations append a
  // limb only when it is nonzero, so the top limb in use is never zero; the comparison relies on
  // that.
  explicit ExactInteger(uint64_t v) noexcept : _limbs{v}, _count(1) {}

  void multiplyByPow5(int k) noexcept {
    // 5^27 is the largest power of 5 below 2^63.
    constexpr int kMaxStep = 27;
    static constexpr auto kPow5 = [] {
      std::array<uint64_t, kMaxStep + 1> powers{};
      powers[0] = 1;
      for (int i = 1; i <= kMaxStep; ++i) powers[i] = powers[i - 1] * 5;
      return powers;
    }();
    // Splits the power into table steps: k = 30 multiplies by 5^27 and then by 5^3. A k of zero
    // leaves the value alone.
    for (; k > 0; k -= kMaxStep) multiply(kPow5[std::min(k, kMaxStep)]);
  }

  void shiftLeft(int bits) noexcept {
    // The shift is split into whole limbs and leftover bits: 70 bits are one limb and 6 bits.
    const int whole = bits / kLimbBits;
    const int part = bits % kLimbBits;
    // Skipped for a multiple of 64, because the carry would then need a shift by the full limb
    // width, which is undefined.
    if (part != 0) {
      uint64_t carry = 0;
      for (int i = 0; i < _count; ++i) {
        uint64_t limb = _limbs[i];
        _limbs[i] = (limb << part) | carry;
        carry = limb >> (kLimbBits - part);
      }
      if (carry != 0) _limbs[_count++] = carry;
    }
    if (whole != 0) {
      // Moves from the top down, since source and destination overlap and the other direction
      // would overwrite limbs not yet moved.
      for (int i = _count - 1; i >= 0; --i) _limbs[i + whole] = _limbs[i];
      std::fill_n(_limbs.begin(), whole, 0);
      _count += whole;
    }
  }

  friend bool operator>=(const ExactInteger& a, const ExactInteger& b) noexcept {
    // With no leading zero limbs, the number with more limbs is the larger one; only equal counts
    // need a look at the limbs, most significant first.
    if (a._count != b._count) return a._count > b._count;
    for (int i = a._count - 1; i >= 0; --i) {
      if (a._limbs[i] != b._limbs[i]) return a._limbs[i] > b._limbs[i];
    }
    return true;
  }

 private:
  static constexpr int kLimbBits = 64;
  static constexpr int kLimbs = 14;

  void multiply(uint64_t factor) noexcept {
    unsigned __int128 carry = 0;
    for (int i = 0; i < _count; ++i) {
      // The 128-bit sum cannot overflow: a full 64 by 64 bit product still leaves room for a
      // 64-bit carry.
      carry += static_cast<unsigned __int128>(_limbs[i]) * factor;
      _limbs[i] = static_cast<uint64_t>(carry);
      carry >>= kLimbBits;
    }
    if (carry != 0) _limbs[_count++] = static_cast<uint64_t>(carry);
  }

  std::array<uint64_t, kLimbs> _limbs;
  int _count;
};

// True when m x 2^e x 10^k >= lower + 1/2, that is when
// m x 5^k x 2^(e + k + 1) >= 2 lower + 1, with the negative powers moved to
// the other side.
bool reachesHalfAbove(uint64_t m, int e, int k, uint64_t lower) noexcept {
  // For 2.5, given as m = 5, e = -1, k = 0, and lower = 2, both sides come to 5 with no shift, so
  // the tie counts as reached and the caller rounds up to 3.
  ExactInteger scaled(m);
  ExactInteger half(2 * lower + 1);
  if (k >= 0) {
    scaled.multiplyByPow5(k);
  } else {
    half.multiplyByPow5(-k);
  }
  // The power of two combines e, the 2^k inside 10^k and the doubling that clears the one half. A
  // negative total is shifted into the other side, so both numbers stay integers.
  const int twos = e + k + 1;
  if (twos >= 0) {
    scaled.shiftLeft(twos);
  } else {
    half.shiftLeft(-twos);
  }
  return scaled >= half;
}

// The decimal mantissa of x x 10^k, rounded half away from zero; `scaled` is
// its floating product, below 2^51 in magnitude. A plain cast of a long
// double switches the x87 rounding mode twice, which costs more than the
// rest of the conversion: round in the current mode (to nearest) instead,
// which agrees away from ties.
int64_t roundScaled(uint64_t bits, WideFloat scaled, int k) noexcept {
  WideFloat magnitude = std::fabs(scaled);
  // With round-to-nearest, llrint sends ties to the even neighbour: 2.5 gives 2 with offset 0.5,
  // and 3.5 gives 4 with offset -0.5. The branch below corrects such cases to half away from zero.
  int64_t n = std::llrint(magnitude);
  WideFloat offset = magnitude - static_cast<WideFloat>(n);
  if (std::fabs(offset) >= kNearTie) {
    int biased = biasedExponent(bits);
    uint64_t m = bits & kFractionMask;
    // This is the exponent of a subnormal value, which has no implicit leading bit; a normal value
    // replaces it and gains that bit, so that |x| = m x 2^e exactly in both cases.
    int e = 1 - kExponentBias - kFractionBits;
    if (biased != 0) {
      m |= uint64_t{1} << kFractionBits;
      e = biased - kExponentBias - kFractionBits;
    }
    // Picks the integer just below the near tie whichever way llrint went, so the exact test only
    // has to choose between lower and lower + 1.
    int64_t lower = offset > 0 ? n : n - 1;
    n = lower + (reachesHalfAbove(m, e, k, static_cast<uint64_t>(lower)) ? 1 : 0);
  }
  // The work was done on the magnitude; the sign comes back from the top bit of the double.
  return (bits >> 63) != 0 ? -n : n;
}

}  // namespace

// ---------------------------------------------------------------------------
// LongString blocks

char* LongString::getEmptyString() noexcept {
  // Each user of the shared empty block takes a reference like any other, so FreeString needs no
  // special case for it.
  emptyString.header.refCount.fetch_add(1, std::memory_order_relaxed);
  return emptyString.chars;
}

// Returns the characters of a new block that holds one reference, owned by the caller. Only the
// NUL is written; the caller must fill the len bytes before it.
char* LongString::AllocString(int len) {
  if (len < 0) ThrowStorageError();
  void* block = malloc(longBlockSize(len));
  if (block == nullptr) ThrowStorageError();
  Header* h = new (block) Header{1, len};
  char* chars = reinterpret_cast<char*>(h + 1);
  chars[len] = '\0';
  return chars;
}

// Resizes in place when this is the only reference, else copies what fits into a new block and
// drops the reference to the old one. When allocation fails it throws with the old block still
// intact. Bytes beyond the old length are left unset for the caller.
char* LongString::ReallocString(char* chars, int len) {
  if (len < 0) ThrowStorageError();
  Header* h = header(chars);
  // The acquire load pairs with the release in FreeString, so writes of a holder that has just let
  // go are visible before the block is reused. The shared empty block never counts as 1 and
  // therefore takes the copying path.
  if (h->refCount.load(std::memory_order_acquire) == 1) {
    void* block = realloc(h, longBlockSize(len));
    if (block == nullptr) ThrowStorageError();
    h = static_cast<Header*>(block);
    h->length = len;
    chars = reinterpret_cast<char*>(h + 1);
    chars[len] = '\0';
    return chars;
  }
  char* fresh = AllocString(len);
  memcpy(fresh, chars, static_cast<size_t>(std::min(len, h->length)));
  // Copy first, release after: another holder may drop the old block any time.
  FreeString(chars);
  return fresh;
}

void LongString::FreeString(char* chars) noexcept {
  Header* h = header(chars);
  // Only the thread that takes the count from 1 to 0 frees the block. Release publishes each
  // holder's work, and acquire makes it visible to the one that frees.
  if (h->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) free(h);
}

// Copies exactly n bytes without looking for a NUL; the source must have that many readable bytes.
char* LongString::copyChars(const char* s, int n) {
  char* chars = AllocString(n);
  memcpy(chars, s, static_cast<size_t>(n));
  return chars;
}

// ---------------------------------------------------------------------------
// LongString

LongString::LongString(const LongString& other) noexcept : _chars(other._chars) {
  // Relaxed order is enough here: the source's own reference keeps the block alive during the
  // increment.
  header(_chars)->refCount.fetch_add(1, std::memory_order_relaxed);
}

// Null and empty text both share the empty block, so _chars is never null and no memory is
// allocated for them.
LongString::LongString(const char* s)
    : _chars(s != nullptr && *s != '\0' ? copyChars(s, checkedLength(strlen(s))) : getEmptyString()) {}

// The count rules here, not a terminator: the first n bytes are copied as they are. A null source
// or a count below 1 gives the empty text.
LongString::LongString(const char* s, int n) : _chars(s != nullptr && n > 0 ? copyChars(s, n) : getEmptyString()) {}

LongString::LongString(StringView v)
    : _chars(v.empty() ? getEmptyString() : copyChars(v.data(), checkedLength(v.size()))) {}

LongString::LongString(const StringBuffer& b) : _chars(nullptr) {
  const char* str = b.c_str();
  if (b.Length() <= 0) {
    _chars = getEmptyString();
    return;
  }
  KOV_ASSERT(str);
  _chars = copyChars(str, b.Length());
}

LongString& LongString::operator=(const LongString& other) noexcept {
  char* old = _chars;
  // Takes the new reference before dropping the old one; on self-assignment the count could
  // otherwise reach zero and free the text still in use.
  header(other._chars)->refCount.fetch_add(1, std::memory_order_relaxed);
  _chars = other._chars;
  FreeString(old);
  return *this;
}

LongString& LongString::operator=(const StringBuffer& b) {
  Assign(b.c_str(), b.Length());
  return *this;
}

void LongString::Assign(const char* s) {
  // The copy is made before the old block is released, so s may point into this string's own text,
  // and a failed allocation leaves the string as it was.
  char* fresh = s != nullptr && *s != '\0' ? copyChars(s, checkedLength(strlen(s))) : getEmptyString();
  FreeString(_chars);
  _chars = fresh;
}

void LongString::Assign(const char* str, int n) {
  // A null pointer is accepted as long as the count is zero or negative; the result is then the
  // empty text.
  if (n > 0) KOV_ASSERT(str);
  char* fresh = n > 0 ? copyChars(str, n) : getEmptyString();
  FreeString(_chars);
  _chars = fresh;
}

void LongString::Clear() {
  char* old = _chars;
  _chars = getEmptyString();
  FreeString(old);
}

bool LongString::Equals(const LongString& other) const {
  // Strings copied from one another share a block, so equal pointers settle the question without
  // reading the text.
  if (_chars == other._chars) return true;
  if (Length() != other.Length()) return false;
  return strcmp(_chars, other._chars) == 0;
}

// Gives this string a block of its own, to be called before writing through its characters;
// otherwise the change would show in other strings sharing the block. Empty text stays shared,
// having no characters to change.
void LongString::Unique() {
  const Header* h = header(_chars);
  if (h->refCount.load(std::memory_order_acquire) <= 1 || h->length == 0) return;
  char* fresh = copyChars(_chars, h->length);
  FreeString(_chars);
  _chars = fresh;
}

// Cutting "hello" to 2 leaves "he". Growing leaves the added characters unset, with a NUL only at
// the new end, so the caller has to write them.
void LongString::SetLength(int n) {
  if (n <= 0) {
    Clear();
    return;
  }
  _chars = ReallocString(_chars, n);
}

void LongString::grow(int addLength) {
  // Added in 64 bits, so that a total beyond the 32-bit limit is noticed rather than wrapped.
  int64_t newLength = static_cast<int64_t>(Length()) + addLength;
  if (newLength > INT32_MAX) ThrowStorageError();
  _chars = ReallocString(_chars, static_cast<int>(newLength));
}

void LongString::Add(const char* s) {
  if (s == nullptr || *s == '\0') return;
  Add(s, checkedLength(strlen(s)));
}

void LongString::Add(const char* str, int n) {
  if (n <= 0) return;
  KOV_ASSERT(str);
  // Remembered before the growth, which changes the stored length. Adding "ab" to itself finds own
  // = 0, grows to 4 and copies from the new block, giving "abab".
  int oldLength = Length();
  // The growth moves or copies the block: a source in it is read from the new one.
  ptrdiff_t own = offsetWithin(str, _chars, static_cast<size_t>(oldLength));
  grow(n);
  memcpy(_chars + oldLength, own >= 0 ? _chars + own : str, static_cast<size_t>(n));
}

LongString& LongString::operator+=(const StringBuffer& b) {
  Add(b.c_str(), b.Length());
  return *this;
}

// ---------------------------------------------------------------------------
// Utf16String blocks

Utf16String::Header* Utf16String::allocString(size_t len) {
  // A Utf16String has no shared empty block; a null pointer stands for no text, so a block of
  // length zero is not asked for here.
  KOV_ASSERT(len > 0);
  if (len > UINT32_MAX) ThrowStorageError();
  void* block = malloc(utf16BlockSize(len));
  if (block == nullptr) ThrowStorageError();
  Header* h = new (block) Header{1, static_cast<uint32_t>(len)};
  units(h)[len] = 0;
  return h;
}

// Follows the same rule as LongString::ReallocString, resizing a block held once and copying a
// shared one, but a null pointer starts a new block. Lengths count 16-bit units, not characters or
// bytes.
char16_t* Utf16String::reallocString(char16_t* chars, size_t len) {
  if (chars == nullptr) return units(allocString(len));
  Header* h = header(chars);
  if (h->refCount.load(std::memory_order_acquire) == 1) {
    if (len > UINT32_MAX) ThrowStorageError();
    void* block = realloc(h, utf16BlockSize(len));
    if (block == nullptr) ThrowStorageError();
    h = static_cast<Header*>(block);
    h->length = static_cast<uint32_t>(len);
    units(h)[len] = 0;
    return units(h);
  }
  char16_t* fresh = units(allocString(len));
  // The lesser of both lengths is copied, in bytes: two per unit. allocString has already put the
  // terminator at the new end.
  memcpy(fresh, chars, std::min<size_t>(len, h->length) * sizeof(char16_t));
  freeString(chars);
  return fresh;
}

void Utf16String::freeString(char16_t* chars) noexcept {
  if (chars == nullptr) return;
  Header* h = header(chars);
  if (h->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) free(h);
}

// ---------------------------------------------------------------------------
// StringBuffer

StringBuffer::StringBuffer() noexcept : _text(emptyBuffer), _usedCount(0), _freeCount(0) {}

// Reserves room for at least n characters up front; zero or less allocates nothing and keeps the
// shared empty text.
StringBuffer::StringBuffer(int n) : StringBuffer() {
  if (n > 0) ReallocBuffer(n);
}

// Copies the text only, not the other buffer's spare room; storage is sized afresh by appendBytes.
StringBuffer::StringBuffer(const StringBuffer& other) : StringBuffer() {
  if (other._usedCount > 0) appendBytes(other._text, other._usedCount);
}

// The shared empty array is static, so it must never reach free; the same test guards Clear.
StringBuffer::~StringBuffer() {
  if (_text != emptyBuffer) free(_text);
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
  // Without this check, Clear would free the text that is about to be copied.
  if (&other == this) return *this;
  Clear();
  if (other._usedCount > 0) appendBytes(other._text, other._usedCount);
  return *this;
}

// Gives the storage back instead of keeping it for reuse, so the next append allocates again.
void StringBuffer::Clear() noexcept {
  if (_text != emptyBuffer) free(_text);
  _text = emptyBuffer;
  _usedCount = 0;
  _freeCount = 0;
}

// Exchanges ownership without copying text; a buffer without storage simply passes on the pointer
// to the shared empty array.
void StringBuffer::Swap(StringBuffer& other) noexcept {
  std::swap(_text, other._text);
  std::swap(_usedCount, other._usedCount);
  std::swap(_freeCount, other._freeCount);
}

char& StringBuffer::operator[](int index) {
  // The terminating NUL is outside the allowed range: an index equal to Length() fails the
  // assertion.
  KOV_ASSERT(index>=0 && index<Length());
  return _text[index];
}

char StringBuffer::operator[](int index) const {
  KOV_ASSERT(index>=0 && index<Length());
  return _text[index];
}

bool StringBuffer::Equals(const StringBuffer& other) const {
  return _usedCount == other._usedCount && memcmp(_text, other._text, static_cast<size_t>(_usedCount)) == 0;
}

bool StringBuffer::operator==(StringView v) const {
  // The empty case is settled first because an empty view may hold a null pointer, which memcmp
  // must not be given.
  return v.size() == static_cast<size_t>(_usedCount) && (v.empty() || memcmp(_text, v.data(), v.size()) == 0);
}

// Grows the storage to hold minLen characters and keeps the text. It must be called only when the
// present room is too small. If allocation fails, it throws before any field changes, so the
// buffer keeps its old text.
void StringBuffer::ReallocBuffer(int minLen) {
  KOV_ASSERT(minLen>0 && minLen>(_usedCount+_freeCount));
  int32_t size = bufferGrowthSize(minLen);
  char* text;
  if (_text == emptyBuffer) {
    text = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (text == nullptr) ThrowStorageError();
    // Fresh memory has no terminator yet, and the buffer must read as an empty string even if
    // nothing is appended after a reservation.
    text[0] = '\0';
  } else {
    text = static_cast<char*>(realloc(_text, static_cast<size_t>(size)));
    if (text == nullptr) ThrowStorageError();
  }
  _text = text;
  // One byte is held back for the NUL, so storage is always used + free + 1 bytes: a first growth
  // to 128 bytes leaves room for 127 characters.
  _freeCount = size - _usedCount - 1;
}

void StringBuffer::appendBytes(const char* s, int n) {
  // A buffer without storage has no free room, so an append of one or more bytes allocates first
  // and the shared empty array is never written.
  if (_freeCount < n) {
    int64_t need = static_cast<int64_t>(_usedCount) + n;
    if (need > INT32_MAX) ThrowStorageError();
    // realloc keeps the bytes but may move them from under a source in the text.
    ptrdiff_t own = offsetWithin(s, _text, static_cast<size_t>(_usedCount));
    ReallocBuffer(static_cast<int>(need));
    if (own >= 0) s = _text + own;
  }
  // Counts first: the copy may alias *this for the compiler, which would
  // otherwise reload every field after it.
  char* end = _text + _usedCount;
  _usedCount += n;
  _freeCount -= n;
  memcpy(end, s, static_cast<size_t>(n));
  // The terminator fits because the free count never includes its byte.
  end[n] = '\0';
}

StringBuffer& StringBuffer::appendGrowing(const char* s, size_t n) {
  // Read as signed, a negative count passed in is not a huge length.
  if (s != nullptr && static_cast<ptrdiff_t>(n) > 0) appendBytes(s, checkedLength(n));
  return *this;
}

StringBuffer& StringBuffer::Append(const char* s) {
  if (s != nullptr) Append(s, strlen(s));
  return *this;
}

// Adds a separator only between pieces: an empty buffer stays empty, so text built from several
// parts gets no leading blank. Delimiter does the same with a newline.
StringBuffer& StringBuffer::Space() {
  if (_usedCount > 0) appendBytes(" ", 1);
  return *this;
}

StringBuffer& StringBuffer::Delimiter() {
  if (_usedCount > 0) appendBytes("\n", 1);
  return *this;
}

StringBuffer& StringBuffer::operator<<(char c) { return Append(&c, 1); }

StringBuffer& StringBuffer::operator<<(const LongString& s) {
  return Append(s.c_str(), static_cast<size_t>(s.Length()));
}

StringBuffer& StringBuffer::operator<<(int v) {
  appendSigned(*this, v);
  return *this;
}

StringBuffer& StringBuffer::operator<<(long v) {
  appendSigned(*this, v);
  return *this;
}

StringBuffer& StringBuffer::operator<<(long long v) {
  appendSigned(*this, v);
  return *this;
}

StringBuffer& StringBuffer::operator<<(unsigned int v) {
  appendUnsigned(*this, v);
  return *this;
}

StringBuffer& StringBuffer::operator<<(unsigned long v) {
  appendUnsigned(*this, v);
  return *this;
}

StringBuffer& StringBuffer::operator<<(unsigned long long v) {
  appendUnsigned(*this, v);
  return *this;
}

StringBuffer& StringBuffer::operator<<(double x) {
  doubleToString(*this, x);
  return *this;
}

// ---------------------------------------------------------------------------
// Number text

void doubleToString(StringBuffer& buffer, double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  int biased = biasedExponent(bits);
  // Clearing the sign bit makes the test cover negative zero, which prints as plain 0.
  if ((bits & ~(uint64_t{1} << 63)) == 0) {
    buffer << '0';
    return;
  }
  if (biased == kSpecialExponent) {
    buffer.Append((bits & kFractionMask) != 0 ? "NaN" : "Inf");
    return;
  }
  if (biased != 0) {
    // Estimated number of decimal digits before the point.
    int digits = (((biased - kExponentBias) * kLog10Of2Times65536) >> kLog10Shift) + 1;
    // Values of moderate size print without an exponent: 1e20 is estimated at 20 digits and is
    // written out, while 1e21 comes to 21 and goes to printf as 1e+21. Subnormal values also go to
    // printf.
    if (digits >= -kMaxPositionalDigits && digits <= kMaxPositionalDigits) {
      // SimpleDecimal keeps about 15 significant digits, so the sum of 0.1 and 0.2 prints as 0.3
      // rather than 0.30000000000000004.
      SimpleDecimal(x).finiteToString(buffer);
      return;
    }
  }
  appendPrintfG17(buffer, x);
}

// Represents x as mantissa x 10^exponent. Zero and whole numbers in the 64-bit range are stored
// exactly with exponent 0; infinity and NaN become reserved exponent codes with mantissa 0; other
// values are scaled, rounded and stripped of trailing zeros.
void SimpleDecimal::assign(double x) noexcept {
  _mantissa = 0;
  _exponent = 0;
  uint64_t bits = std::bit_cast<uint64_t>(x);
  uint64_t fraction = bits & kFractionMask;
  int biased = biasedExponent(bits);
  if ((bits & ~(uint64_t{1} << 63)) == 0) return;
  if (biased == kSpecialExponent) {
    _exponent = fraction != 0 ? kNaNExponent : kInfinityExponent;
    return;
  }
  // The range check keeps the conversion defined: -2^63 fits, 2^63 does not.
  constexpr double kTwoPow63 = 0x1p63;
  if (biased != 0 && x >= -kTwoPow63 && x < kTwoPow63) {
    // The round trip back to double shows whether x had a fraction. A whole value such as 1500 is
    // kept as 1500 with exponent 0, its zeros untouched.
    int64_t whole = static_cast<int64_t>(x);
    if (static_cast<double>(whole) == x) {
      _mantissa = whole;
      return;
    }
  }
  // The power of two of the leading bit. A subnormal value has no implicit bit, so its highest set
  // fraction bit is located instead: the smallest double, with fraction 1, gives -1074.
  int leadExponent = biased != 0 ? biased - kExponentBias
                                 : -kExponentBias - (std::countl_zero(fraction) - (64 - kFractionBits));
  // The right shift rounds down for negative exponents as well. For 0.1 the leading exponent is
  // -4, hi is -2 and scale is 16; the mantissa becomes 10^15 with exponent -16, which normalize
  // reduces to 1 and -1.
  int hi = (leadExponent * kLog10Of2Times65536) >> kLog10Shift;
  int scale = kDecimalDigitsBelowLead - hi;
  _mantissa = roundScaled(bits, scaleByPow10(x, scale), scale);
  if (_mantissa == 0) return;
  _exponent = static_cast<int16_t>(hi - kDecimalDigitsBelowLead);
  normalize();
}

void SimpleDecimal::normalize() noexcept {
  // Exponent 0 is already a plain integer, and the special codes are not powers of ten; neither
  // may be altered.
  if (_exponent == 0 || !isFinite()) return;
  if (_mantissa == 0) {
    _exponent = 0;
    return;
  }
  // Stop short of the infinity code rather than wrap the 16-bit exponent.
  int exponent = _exponent;
  // Takes eight zeros at a time first, so long runs need few divisions; the next loop removes the
  // remaining ones singly. Each division raises the exponent by as much, so the value stays the
  // same.
  while (_mantissa % kHundredMillion == 0 && exponent + 8 < kInfinityExponent) {
    _mantissa /= kHundredMillion;
    exponent += 8;
  }
  while (_mantissa % 10 == 0 && exponent + 1 < kInfinityExponent) {
    _mantissa /= 10;
    ++exponent;
  }
  _exponent = static_cast<int16_t>(exponent);
}

double SimpleDecimal::toDouble() const noexcept {
  if (_exponent == kInfinityExponent) return std::numeric_limits<double>::infinity();
  if (_exponent == kNaNExponent) return std::numeric_limits<double>::quiet_NaN();
  double m = static_cast<double>(_mantissa);
  // Negative exponents divide by a positive power, because 0.1 and its like are inexact: 25 with
  // exponent -1 is 25 / 10 and gives exactly 2.5.
  return _exponent >= 0 ? m * pow(10.0, _exponent) : m / pow(10.0, -_exponent);
}

void SimpleDecimal::toString(StringBuffer& b) const {
  if (_exponent == kInfinityExponent) {
    b.Append("Inf");
  } else if (_exponent == kNaNExponent) {
    b.Append("NaN");
  } else {
    finiteToString(b);
  }
}

// Writes the digits positionally, without an exponent. It does not test for the infinity and NaN
// codes, so callers must rule those out first.
void SimpleDecimal::finiteToString(StringBuffer& b) const {
  if (_mantissa == 0) {
    b << '0';
    return;
  }
  char text[kIntegerTextSize];
  char* end = text + sizeof(text);
  // Negating in unsigned arithmetic is defined for the most negative mantissa too, whose magnitude
  // has no signed form.
  uint64_t magnitude = _mantissa < 0 ? uint64_t{0} - static_cast<uint64_t>(_mantissa) : static_cast<uint64_t>(_mantissa);
  const char* digits = formatDigits(magnitude, end);
  int count = static_cast<int>(end - digits);
  if (_mantissa < 0) b << '-';
  // No fraction: the exponent is the number of zeros to add, so 25 with exponent 2 prints 2500.
  if (_exponent >= 0) {
    b.Append(digits, static_cast<size_t>(count));
    appendZeros(b, _exponent);
    return;
  }
  int fractionDigits = -_exponent;
  // The point falls inside the digits: 12345 with exponent -2 has three whole digits and prints
  // 123.45.
  if (count > fractionDigits) {
    int whole = count - fractionDigits;
    b.Append(digits, static_cast<size_t>(whole)) << '.';
    b.Append(digits + whole, static_cast<size_t>(fractionDigits));
    return;
  }
  // All digits lie behind the point, padded on the left: 5 with exponent -3 needs two zeros and
  // prints 0.005.
  b.Append("0.", 2);
  appendZeros(b, fractionDigits - count);
  b.Append(digits, static_cast<size_t>(count));
}

HexText Hexify(unsigned value) noexcept {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  constexpr int kNibbleBits = 4;
  char digits[sizeof(HexText::text)];
  char* p = digits + sizeof(digits);
  // Runs at least once, so zero yields "0"; 255 yields "ff". There is no prefix and no padding.
  do {
    *--p = kHexDigits[value & 0xF];
    value >>= kNibbleBits;
  } while (value != 0);
  // Zero-initialised, so the bytes behind the copied digits are NUL.
  HexText hex{};
  memcpy(hex.text, p, static_cast<size_t>(digits + sizeof(digits) - p));
  return hex;
}

// ---------------------------------------------------------------------------
// StringView

StringView::StringView(const char* s) noexcept : _data(s), _length(s != nullptr ? strlen(s) : 0) {}

void StringView::trimLeft() noexcept {
  // Drops spaces and all control characters. The unsigned comparison keeps bytes from 0x80 up,
  // which are parts of UTF-8 characters and would be negative as signed char.
  while (_length > 0 && static_cast<unsigned char>(*_data) <= ' ') {
    ++_data;
    --_length;
  }
}

// Removes only spaces, unlike trimLeft: a tab or line end at the back stays, and stops the
// trimming.
void StringView::trimRight() noexcept {
  if (_length == 0) return;
  while (_length > 0 && _data[_length - 1] == ' ') --_length;
  if (_length == 0) _data = nullptr;
}

void StringView::trim() noexcept {
  trimLeft();
  trimRight();
}

// Removes a single line end, LF or CR LF: "a\n\n" becomes "a\n". A CR without a following LF
// stays.
void StringView::trimEol() noexcept {
  if (_length == 0 || _data[_length - 1] != '\n') return;
  --_length;
  if (_length > 0 && _data[_length - 1] == '\r') --_length;
}

void StringView::removePrefix(size_t n) noexcept {
  if (n < _length) {
    _data += n;
    _length -= n;
  } else {
    *this = StringView();
  }
}

void StringView::removePrefixAt(const char* p) noexcept {
  // A null position, or one at or before the start, removes nothing; one at or past the end
  // empties the view.
  if (p == nullptr || p <= _data) return;
  if (p < end()) {
    // The length is computed first, while end() still belongs to the old start.
    _length = static_cast<size_t>(end() - p);
    _data = p;
  } else {
    *this = StringView();
  }
}

void StringView::removeSuffix(size_t n) noexcept {
  if (n < _length) {
    _length -= n;
  } else {
    *this = StringView();
  }
}

void StringView::removeSuffixAt(const char* p) noexcept {
  if (p == nullptr) return;
  // Cutting at or before the start leaves nothing; a position at or past the end changes nothing.
  if (p <= _data) {
    *this = StringView();
  } else if (p < end()) {
    _length = static_cast<size_t>(p - _data);
  }
}

// Narrows the view to its first line without the line end: "ab\r\ncd" becomes "ab". Without an LF
// the view stays whole, a trailing CR included.
void StringView::extractLine() noexcept {
  const char* lf = find('\n');
  if (lf == nullptr) return;
  _length = static_cast<size_t>(lf - _data);
  if (_length > 0 && _data[_length - 1] == '\r') --_length;
}

StringView StringView::first(size_t n) const noexcept { return StringView(_data, std::min(n, _length)); }

StringView StringView::firstAt(const char* p) const noexcept {
  // The byte at p is excluded, so p equal to end() gives the whole view. A position outside the
  // view gives an empty one.
  if (p > _data && p <= end()) return StringView(_data, static_cast<size_t>(p - _data));
  return StringView();
}

StringView StringView::last(size_t n) const noexcept {
  if (n < _length) return StringView(end() - n, n);
  return *this;
}

StringView StringView::lastAt(const char* p) const noexcept {
  // The byte at p is included, the counterpart of firstAt: together they split the view at p.
  if (p >= _data && p < end()) return StringView(p, static_cast<size_t>(end() - p));
  return StringView();
}

StringView StringView::substr(size_t pos, size_t n) const noexcept {
  if (n == 0 || pos >= _length) return StringView();
  // Comparing n with what remains avoids the sum pos + n, which could wrap for a huge n. In
  // "abcdef", position 4 with n = 10 gives "ef".
  return StringView(_data + pos, std::min(n, _length - pos));
}

StringView StringView::substrAt(const char* p, size_t n) const noexcept {
  if (p >= _data && p < end()) return StringView(p, std::min(n, static_cast<size_t>(end() - p)));
  return StringView();
}

const char* StringView::find(char c) const noexcept {
  // An empty view may have a null pointer, which memchr must not receive even with length zero.
  if (_length == 0) return nullptr;
  return static_cast<const char*>(memchr(_data, c, _length));
}

const char* StringView::rfind(char c) const noexcept {
  if (_length == 0) return nullptr;
  return static_cast<const char*>(memrchr(_data, c, _length));
}

const char* StringView::find(StringView key) const noexcept {
  size_t k = key._length;
  // An empty key is never found, although startsWith and endsWith accept an empty one.
  if (k == 0 || k > _length) return nullptr;
  const char* stop = end();
  const char* p = _data;
  // Jumps to each occurrence of the key's first byte and compares the rest. For "ab" in "aab", the
  // first hit fails on its second byte and the search resumes one byte on, where it matches.
  while ((p = static_cast<const char*>(memchr(p, key._data[0], static_cast<size_t>(stop - p)))) != nullptr) {
    // Too few bytes remain for the key, and later hits would have fewer still. This also keeps
    // memcmp inside the view.
    if (static_cast<size_t>(stop - p) < k) return nullptr;
    if (memcmp(p + 1, key._data + 1, k - 1) == 0) return p;
    ++p;
  }
  return nullptr;
}

const char* StringView::find(const char* key) const noexcept { return find(StringView(key)); }

const char* StringView::findNewLine() const noexcept {
  const char* lf = find('\n');
  // Points at the start of the next line, not at the LF; when the LF is the last byte there is no
  // next line and the result is null.
  return lf != nullptr && lf + 1 < end() ? lf + 1 : nullptr;
}

const char* StringView::findIgnoreCase(StringView key) const {
  if (_length == 0 || key._length == 0) return nullptr;
  return utf8FindIgnoreCase(*this, key);
}

const char* StringView::findIgnoreCase(const char* key) const { return findIgnoreCase(StringView(key)); }

bool StringView::startsWith(char c) const noexcept { return _length > 0 && _data[0] == c; }

bool StringView::startsWith(StringView p) const noexcept {
  return p._length == 0 || (_length >= p._length && memcmp(_data, p._data, p._length) == 0);
}

bool StringView::startsWith(const char* s) const noexcept { return startsWith(StringView(s)); }

bool StringView::endsWith(char c) const noexcept { return _length > 0 && _data[_length - 1] == c; }

bool StringView::endsWith(StringView p) const noexcept {
  return p._length == 0 || (_length >= p._length && memcmp(end() - p._length, p._data, p._length) == 0);
}

bool StringView::endsWith(const char* s) const noexcept { return endsWith(StringView(s)); }

bool StringView::operator==(StringView o) const noexcept {
  // Checking for empty views and equal pointers first saves the comparison and keeps null pointers
  // away from memcmp.
  return _length == o._length && (_length == 0 || _data == o._data || memcmp(_data, o._data, _length) == 0);
}

// A null pointer becomes an empty view and so equals any empty text.
bool StringView::operator==(const char* s) const noexcept { return *this == StringView(s); }

bool StringView::operator==(const LongString& s) const noexcept { return *this == StringView(s); }

bool StringView::equals(StringView o) const noexcept { return *this == o; }

bool StringView::equalsIgnoreCase(StringView o) const {
  // Lengths are compared in bytes before any case folding, so texts of different byte length are
  // unequal here.
  if (_length != o._length) return false;
  if (_length == 0 || _data == o._data) return true;
  return utf8CompareIgnoreCase(*this, o) == 0;
}

bool StringView::equalsIgnoreCase(const char* s) const { return equalsIgnoreCase(StringView(s)); }

// ---------------------------------------------------------------------------
// Character arrays

void AddToString(char* dest, const char* src, unsigned size) {
  KOV_ASSERT(dest!=0);
  if (src == nullptr) return;
  size_t dest_len = strlen(dest);
  KOV_ASSERT(size>=dest_len);
  size_t room = size - dest_len;
  size_t n = strnlen(src, room);
  memcpy(dest + dest_len, src, n);
  dest[dest_len + n] = '\0';
}

void AddToString(char* dest, char c, unsigned size) {
  KOV_ASSERT(dest!=0);
  size_t len = strlen(dest);
  // A full array is left unchanged; the character is dropped silently.
  if (len >= size) return;
  dest[len] = c;
  dest[len + 1] = '\0';
}

// Unlike in AddToString, destSize is the whole array including the NUL: with 5, "abc" and "defg"
// give "abcd". Text that does not fit is cut off.
void cstrAppend(char* dest, size_t destSize, const char* src) {
  KOV_ASSERT(dest != nullptr);
  // The bounded search ends within the array even if dest has no terminator; the result is then
  // destSize and fails the next assertion.
  size_t destLen = strnlen(dest, destSize);
  KOV_ASSERT(destSize > destLen);
  if (src == nullptr || destLen + 1 >= destSize) return;
  size_t n = strnlen(src, destSize - 1 - destLen);
  memcpy(dest + destLen, src, n);
  dest[destLen + n] = '\0';
}

void cstrAppend(char* dest, size_t destSize, char c) {
  KOV_ASSERT(dest != nullptr);
  size_t destLen = strnlen(dest, destSize);
  if (destLen + 1 >= destSize) return;
  dest[destLen] = c;
  dest[destLen + 1] = '\0';
}

void cstrAppend(char* dest, size_t destSize, StringView v) {
  // An empty view returns before the assertions, so dest and destSize do not matter in that case.
  if (v.empty()) return;
  KOV_ASSERT(dest != nullptr);
  KOV_ASSERT(destSize > 1);
  size_t destLen = strnlen(dest, destSize);
  if (destLen + 1 >= destSize) return;
  size_t n = std::min(v.size(), destSize - 1 - destLen);
  memcpy(dest + destLen, v.data(), n);
  dest[destLen + n] = '\0';
}

void cstrAppend(char* dest, size_t destSize, const LongString& s) { cstrAppend(dest, destSize, StringView(s)); }

int StringCompare(const char* a, const char* b) {
  if (a == b) return 0;
  // A null against a non-null pointer gives 1 in either order, so with nulls the result tells only
  // that the two differ, not which sorts first.
  if (a == nullptr || b == nullptr) return 1;
  return strcmp(a, b);
}

// At most n characters are copied and the NUL follows them, so dest needs n + 1 bytes: n = 3 turns
// "hello" into "hel". A null source gives empty text.
void AssignString(char* dest, const char* src, unsigned n) {
  KOV_ASSERT(dest);
  size_t len = src != nullptr ? strnlen(src, n) : 0;
  if (len > 0) memcpy(dest, src, len);
  dest[len] = '\0';
}

void cstrAssign(char* dest, size_t destSize, const char* src) {
  KOV_ASSERT(dest);
  KOV_ASSERT(destSize > 0);
  // One byte of destSize is kept for the NUL: a size of 3 turns "hello" into "he", where
  // AssignString would keep three characters.
  size_t len = src != nullptr ? strnlen(src, destSize - 1) : 0;
  if (len > 0) memcpy(dest, src, len);
  dest[len] = '\0';
}

}  // namespace kov
