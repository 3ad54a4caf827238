// Strings of the kov library.
//
//   LongString   reference-counted, copy-on-write byte string (UTF-8 in memory)
//   Utf16String  the same block scheme with 16-bit units (block statics only)
//   StringBuffer growable, NUL-terminated text builder with number formatting
//   SimpleDecimal, doubleToString, Hexify: number text
//   StringView   non-owning {pointer, length} window on bytes
//   AddToString, cstrAppend, ...: bounded helpers for fixed character arrays
//
// Lengths of LongString and StringBuffer are signed 32-bit; a request that
// would pass that range throws std::bad_alloc (kov::ThrowStorageError) rather
// than wrap. StringView counts in size_t. Allocation failures throw
// std::bad_alloc and leave the object valid. Broken preconditions go to
// kov::assertFailHook, which throws kov::Exception.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kov {

class StringBuffer;
class StringView;
class UnicodeString;

// A `const char*` or `char*` argument. The pointer overloads of StringView
// take this so that a literal 0 picks the size_t overload instead of being
// ambiguous.
template <class P>
concept CharPointer = std::same_as<P, const char*> || std::same_as<P, char*>;

// Index of p from begin when p lies within [begin, begin + count], else -1;
// p may point anywhere. An append whose growth moves its storage finds with
// it a source that lay inside and reads it from the new place.
template <class T>
ptrdiff_t offsetWithin(const T* p, const T* begin, size_t count) noexcept {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto first = reinterpret_cast<uintptr_t>(begin);
  if (at < first || at - first > count * sizeof(T)) return -1;
  return static_cast<ptrdiff_t>((at - first) / sizeof(T));
}

// ---------------------------------------------------------------------------
// LongString
//
// One field: a pointer to the characters of a heap block laid out as
// {atomic int32 count, int32 length, chars[length], NUL} (length + 9 bytes,
// one malloc). The pointer is never null; every empty string references one
// static block, so empty strings never allocate. Copies share the block
// (one atomic increment); a change while shared first copies the text.
//
// One object is not synchronised; different objects sharing a block may be
// used on different threads at once.
//
// Source texts of Assign and Add may lie inside the string's own block.
class LongString {
 public:
  LongString() noexcept : _chars(getEmptyString()) {}
  LongString(const LongString& other) noexcept;
  // Null or "" gives the empty string.
  LongString(const char* s);
  // Null `s` or n <= 0 gives the empty string; else exactly n bytes (NULs kept).
  LongString(const char* s, int n);
  // A view longer than 2,147,483,647 bytes throws std::bad_alloc.
  explicit LongString(StringView v);
  explicit LongString(const StringBuffer& b);
  ~LongString() { FreeString(_chars); }

  // Self-assignment is safe.
  LongString& operator=(const LongString& other) noexcept;
  LongString& operator=(const StringBuffer& b);

  // Null or "" gives the empty string.
  void Assign(const char* s);
  // n <= 0 gives the empty string; null `s` with n > 0 is an assertion failure.
  void Assign(const char* s, int n);
  // n 32-bit code points, each converted to its Windows-1251 byte.
  void Assign(const wchar_t* s, int n);
  void Clear();

  int Length() const noexcept { return header(_chars)->length; }
  bool IsEmpty() const noexcept { return Length() == 0; }
  // NUL-terminated characters; valid until the string changes.
  const char* c_str() const noexcept { return _chars; }
  // Writable characters. Only write through it while the string owns its
  // block alone, i.e. after SetLength (n > 0) or Unique.
  char* data() noexcept { return _chars; }
  char operator[](int index) const noexcept { return _chars[index]; }

  // Same block, or same length and equal up to the first NUL (strcmp).
  bool Equals(const LongString& other) const;
  // Gives a shared, non-empty string a block of its own. O(Length()) then.
  void Unique();
  // n <= 0: empty. Else a block of its own of length n; the first
  // min(n, old length) characters are kept, the rest undetermined.
  void SetLength(int n);
  // Appends exactly strlen(s) bytes; null or "" changes nothing. Every append
  // resizes the block to the exact new length (no spare room).
  void Add(const char* s);
  // Appends exactly n bytes; n <= 0 changes nothing, a null `str` with n > 0
  // is an assertion failure.
  void Add(const char* str, int n);
  LongString& operator+=(const StringBuffer& b);

  // Bytes up to the first NUL through tolower/toupper of the current locale,
  // on a block of this string's own. An empty text is left alone.
  void LowerCase();
  void UpperCase();

  // Block statics; all work on character pointers.
  // Takes a reference to the static empty block.
  static char* getEmptyString() noexcept;
  // New block: count 1, length len (>= 0), NUL at len, other bytes undetermined.
  static char* AllocString(int len);
  // Resizes the block of `chars` for its one holder as SetLength does and
  // returns the new character pointer; a shared block is copied and the
  // caller's reference to it given up.
  static char* ReallocString(char* chars, int len);
  // Gives up one reference; the last one frees the block.
  static void FreeString(char* chars) noexcept;

  // Lies directly before the characters.
  struct Header {
    std::atomic<int32_t> refCount;
    int32_t length;
  };
  static_assert(sizeof(Header) == 8);

 private:
  static Header* header(char* chars) noexcept { return reinterpret_cast<Header*>(chars) - 1; }
  static const Header* header(const char* chars) noexcept {
    return reinterpret_cast<const Header*>(chars) - 1;
  }
  static char* copyChars(const char* s, int n);
  void grow(int addLength);
  void changeCase(int (*convert)(int));

  char* _chars;
};

// ---------------------------------------------------------------------------
// Utf16String blocks: {atomic int32 count, uint32 length, units[length], 0}
// (2 x length + 10 bytes, one malloc). There is no static empty block; a
// string of no units is a null pointer.
class Utf16String {
 public:
  struct Header {
    std::atomic<int32_t> refCount;
    uint32_t length;
  };
  static_assert(sizeof(Header) == 8);

  // New block (count 1, length len, 0 unit at len). len == 0 is an assertion
  // failure; a len that does not fit in 32 bits throws std::bad_alloc.
  static Header* allocString(size_t len);
  // Null `units`: as allocString. Sole holder: resized in place. Shared: a new
  // block with min(old, len) units copied, the caller's reference given up.
  static char16_t* reallocString(char16_t* units, size_t len);
  // Gives up one reference; the last one frees the block. Null does nothing.
  static void freeString(char16_t* units) noexcept;

  static char16_t* units(Header* h) noexcept { return reinterpret_cast<char16_t*>(h + 1); }
  static Header* header(char16_t* units) noexcept { return reinterpret_cast<Header*>(units) - 1; }
};

// ---------------------------------------------------------------------------
// StringBuffer: owned, growable text, always NUL-terminated (NULs may occur
// inside). Empty buffers point at a static byte and own nothing; the first
// append allocates max(128, 2 x need + 2) bytes and each growth does the
// same, so appending is amortised O(1) per byte. Not synchronised.
class StringBuffer {
 public:
  StringBuffer() noexcept;
  // Pre-sizes to max(128, 2n + 2) bytes when n > 0.
  explicit StringBuffer(int n);
  StringBuffer(const StringBuffer& other);
  ~StringBuffer();
  StringBuffer& operator=(const StringBuffer& other);

  // Frees the storage; back to empty.
  void Clear() noexcept;
  void Swap(StringBuffer& other) noexcept;

  int Length() const noexcept { return _usedCount; }
  bool IsEmpty() const noexcept { return _usedCount == 0; }
  // Bytes that can be appended without growing.
  int FreeCount() const noexcept { return _freeCount; }
  // NUL-terminated text; valid until the buffer changes.
  const char* c_str() const noexcept { return _text; }
  // The byte at index; outside [0, Length()) is an assertion failure.
  char& operator[](int index);
  char operator[](int index) const;

  // Same length and bytes (NULs included).
  bool Equals(const StringBuffer& other) const;
  bool operator==(StringView v) const;

  // Grows to max(128, 2 x minLen + 2) bytes, capped at INT32_MAX, so that at
  // least minLen text bytes fit. minLen must exceed the current capacity
  // (assertion); minLen == INT32_MAX leaves no room for the NUL and throws.
  void ReallocBuffer(int minLen);

  // Appends exactly n bytes (NULs included). A null `s`, n == 0 and a
  // negative length (a negative signed count passed in) append nothing; an n
  // above 2,147,483,647 throws std::bad_alloc. `s` may lie in this buffer.
  StringBuffer& Append(const char* s, size_t n) {
    // Inline when it fits; n == 0 and negative lengths wrap round to the
    // out-of-line path. The free count is never negative: read unsigned, it
    // also bounds the copy for the compiler.
    if (n - 1 < static_cast<uint32_t>(_freeCount) && s != nullptr) {
      char* end = _text + _usedCount;
      _usedCount += static_cast<int32_t>(n);
      _freeCount -= static_cast<int32_t>(n);
      memcpy(end, s, n);
      end[n] = '\0';
      return *this;
    }
    return appendGrowing(s, n);
  }
  // Appends strlen(s) bytes; null appends nothing.
  StringBuffer& Append(const char* s);
  // A blank / a line feed, unless the buffer is empty.
  StringBuffer& Space();
  StringBuffer& Delimiter();

  // Appends the byte c, whatever its value.
  StringBuffer& operator<<(char c);
  StringBuffer& operator<<(const LongString& s);
  // Integers: exactly the printf text of %d, %ld, %lld, %u, %lu, %llu.
  StringBuffer& operator<<(int v);
  StringBuffer& operator<<(long v);
  StringBuffer& operator<<(long long v);
  StringBuffer& operator<<(unsigned int v);
  StringBuffer& operator<<(unsigned long v);
  StringBuffer& operator<<(unsigned long long v);
  // As doubleToString.
  StringBuffer& operator<<(double x);
  // A literal would otherwise turn into a temporary LongString; use Append.
  StringBuffer& operator<<(const char*) = delete;

 private:
  StringBuffer& appendGrowing(const char* s, size_t n);
  void appendBytes(const char* s, int n);

  char* _text;
  int32_t _usedCount;
  int32_t _freeCount;
};

// Appends the text of x: "0" for either zero, "Inf" / "NaN" without sign,
// positional decimal text (15-16 significant digits, SimpleDecimal) when the
// value has at most 20 digits before or zeros after the point, else the
// "%.17g" text, which subnormal values always get.
void doubleToString(StringBuffer& buffer, double x);

// mantissa x 10^exponent. Exponent 0x7FFF with mantissa 0 is infinity,
// -0x8000 is NaN.
class SimpleDecimal {
 public:
  static constexpr int16_t kInfinityExponent = 0x7FFF;
  static constexpr int16_t kNaNExponent = -0x8000;

  SimpleDecimal() noexcept : _mantissa(0), _exponent(0) {}
  // The decimal of x with 15-16 significant digits, rounded half away from
  // zero on the exact value of x, normalised; integral values below 2^63 in
  // magnitude are kept exactly.
  SimpleDecimal(double x) noexcept { assign(x); }
  // Stored as given, not normalised.
  SimpleDecimal(long mantissa, short exponent) noexcept : _mantissa(mantissa), _exponent(exponent) {}
  SimpleDecimal(const SimpleDecimal&) noexcept = default;
  SimpleDecimal& operator=(const SimpleDecimal&) noexcept = default;
  SimpleDecimal& operator=(double x) noexcept {
    assign(x);
    return *this;
  }
  void assign(double x) noexcept;

  int64_t mantissa() const noexcept { return _mantissa; }
  int16_t exponent() const noexcept { return _exponent; }

  // Moves trailing decimal zeros of the mantissa into the exponent.
  void normalize() noexcept;
  bool isFinite() const noexcept { return _exponent != kInfinityExponent && _exponent != kNaNExponent; }
  bool isNaN() const noexcept { return _exponent == kNaNExponent; }
  double toDouble() const noexcept;
  // "Inf", "NaN" or finiteToString.
  void toString(StringBuffer& b) const;
  // Positional text, never an exponent form ("12345" x 10^-2 is "123.45").
  void finiteToString(StringBuffer& b) const;

 private:
  int64_t _mantissa;
  int16_t _exponent;
};

// Lower-case hexadecimal text of a 32-bit value ("%x"), held by value.
struct HexText {
  char text[9];
  const char* c_str() const noexcept { return text; }
};
HexText Hexify(unsigned value) noexcept;

// ---------------------------------------------------------------------------
// StringView: {data, size} over bytes that live elsewhere; they must outlive
// the view and stay put. Never allocates, never writes the bytes. An empty
// view's data pointer is never read and may be null or point anywhere.
// "Null" below means data null and size 0.
class StringView {
 public:
  constexpr StringView() noexcept : _data(nullptr), _length(0) {}
  constexpr StringView(const char* p, size_t n) noexcept : _data(p), _length(n) {}
  // strlen(s); null gives a null view.
  StringView(const char* s) noexcept;
  StringView(const LongString& s) noexcept : _data(s.c_str()), _length(static_cast<size_t>(s.Length())) {}
  StringView(const StringBuffer& b) noexcept : _data(b.c_str()), _length(static_cast<size_t>(b.Length())) {}
  StringView& operator=(const char* s) noexcept { return *this = StringView(s); }

  constexpr const char* data() const noexcept { return _data; }
  constexpr size_t size() const noexcept { return _length; }
  constexpr bool empty() const noexcept { return _length == 0; }

  // Trimming. trimLeft drops leading bytes 0x00-0x20; trimRight drops only
  // trailing blanks (0x20), so a trailing tab or line end stays.
  void trimLeft() noexcept;
  void trimRight() noexcept;
  void trim() noexcept;
  // Drops one final LF, with a CR right before it.
  void trimEol() noexcept;

  // Cutting in place.
  void removePrefix(size_t n) noexcept;
  // The view starts at p when p lies inside it; null when p is at or past the end.
  template <CharPointer P>
  void removePrefix(P p) noexcept { removePrefixAt(p); }
  void removeSuffix(size_t n) noexcept;
  // The view ends before p when p lies inside it; null when p is at or before
  // the start.
  template <CharPointer P>
  void removeSuffix(P p) noexcept { removeSuffixAt(p); }
  // Keeps the first line without its line end.
  void extractLine() noexcept;

  // Sub-views.
  StringView first(size_t n) const noexcept;
  template <CharPointer P>
  StringView first(P p) const noexcept { return firstAt(p); }
  StringView last(size_t n) const noexcept;
  template <CharPointer P>
  StringView last(P p) const noexcept { return lastAt(p); }
  StringView substr(size_t pos, size_t n) const noexcept;
  template <CharPointer P>
  StringView substr(P p, size_t n) const noexcept { return substrAt(p, n); }

  // Searching: a pointer into the bytes, or null. O(size) with memchr/memcmp.
  const char* find(char c) const noexcept;
  const char* rfind(char c) const noexcept;
  bool contains(char c) const noexcept { return find(c) != nullptr; }
  const char* find(StringView key) const noexcept;
  const char* find(const char* key) const noexcept;
  // The byte after the first LF, or null when there is none or it is last.
  const char* findNewLine() const noexcept;
  // First match with ASCII and Russian letters folded (UTF-8).
  const char* findIgnoreCase(StringView key) const;
  const char* findIgnoreCase(const char* key) const;

  // Tests. An empty prefix or suffix (null included) always matches.
  bool startsWith(char c) const noexcept;
  bool startsWith(StringView p) const noexcept;
  bool startsWith(const char* s) const noexcept;
  bool endsWith(char c) const noexcept;
  bool endsWith(StringView p) const noexcept;
  bool endsWith(const char* s) const noexcept;

  // Byte equality; a NUL inside does not stop it. Two empty views are equal.
  bool operator==(StringView o) const noexcept;
  bool operator==(const char* s) const noexcept;
  bool operator==(const LongString& s) const noexcept;
  bool equals(StringView o) const noexcept;
  // Equal byte lengths and equal under the UTF-8 case folding.
  bool equalsIgnoreCase(const char* s) const;
  bool equalsIgnoreCase(StringView o) const;

 private:
  void removePrefixAt(const char* p) noexcept;
  void removeSuffixAt(const char* p) noexcept;
  StringView firstAt(const char* p) const noexcept;
  StringView lastAt(const char* p) const noexcept;
  StringView substrAt(const char* p, size_t n) const noexcept;
  const char* end() const noexcept { return _data + _length; }

  const char* _data;
  size_t _length;
};

// ---------------------------------------------------------------------------
// Fixed character arrays. `size` / `n` count characters without the NUL (the
// array holds size + 1 bytes); `destSize` counts the whole array. Every form
// leaves `dest` NUL-terminated.

// Appends src until its NUL or until dest holds `size` characters.
void AddToString(char* dest, const char* src, unsigned size);
// Appends c when strlen(dest) < size.
void AddToString(char* dest, char c, unsigned size);
// Appends src as far as it fits; null src or a full dest does nothing.
void cstrAppend(char* dest, size_t destSize, const char* src);
void cstrAppend(char* dest, size_t destSize, char c);
// Copies the bytes as they are (NULs included) as far as they fit; an empty
// view does nothing at all.
void cstrAppend(char* dest, size_t destSize, StringView v);
void cstrAppend(char* dest, size_t destSize, const LongString& s);
// 0 for the same pointer (both null included), 1 when one is null, else strcmp.
int StringCompare(const char* a, const char* b);
// Copies at most n characters; null src or n == 0 gives "".
void AssignString(char* dest, const char* src, unsigned n);
// Copies at most destSize - 1 characters; null src gives "".
void cstrAssign(char* dest, size_t destSize, const char* src);
// tolower of the current locale on every byte up to the NUL; null does nothing.
void StringToLower(char* s);

// ---------------------------------------------------------------------------
// UnicodeString: 32-bit characters (one code point each), built like
// LongString: one heap block {atomic int32 count, int32 length,
// chars[length], 0} of 4 x (length + 1) + 8 bytes, shared copy-on-write; every
// empty string references one static block, so copies and empty strings
// never allocate. Implemented in kov_wcs and, for the conversions,
// kov_unicode_utils.
//
// One object is not synchronised; objects sharing a block may be used on
// different threads at once.
//
// Source texts of Assign and Add may lie inside the string's own block.
using WideChar = wchar_t;

class UnicodeString {
 public:
  UnicodeString() noexcept : _chars(getEmptyString()) {}
  UnicodeString(const UnicodeString& other) noexcept;
  // Null or a text starting with 0 gives the empty string.
  UnicodeString(const wchar_t* s);
  ~UnicodeString() { FreeString(_chars); }

  // Self-assignment is safe.
  UnicodeString& operator=(const UnicodeString& other) noexcept;

  // n <= 0 gives the empty string whatever s is; null s with n > 0 fails
  // "str"; else exactly n characters (0 characters inside stay).
  void Assign(const WideChar* str, int n);
  // Null or a text starting with 0 gives the empty string.
  void Assign(const wchar_t* s);
  void Clear();

  int Length() const noexcept { return header(_chars)->length; }
  bool IsEmpty() const noexcept { return Length() == 0; }
  bool ValidIndex(int index) const noexcept {
    return static_cast<unsigned>(index) < static_cast<unsigned>(Length());
  }
  // 0-terminated characters; valid until the string changes.
  const wchar_t* c_str() const noexcept { return _chars; }
  // Writable characters: only write while the string owns its block alone
  // (after SetLength with n > 0 or Unique).
  wchar_t* data() noexcept { return _chars; }
  // Asserts "ValidIndex(index)". Does not make the block the string's own.
  wchar_t& operator[](int index);

  // Gives a shared, non-empty string a block of its own. O(Length()) then.
  void Unique();
  // n <= 0: empty. Else a block of its own of length n; the first
  // min(n, old length) characters are kept, the rest undetermined.
  void SetLength(int n);
  // Appends wcslen(s) characters; null or a text starting with 0 adds nothing.
  void Add(const wchar_t* s);
  // Appends exactly n characters; n <= 0 adds nothing, a null `str` with
  // n > 0 fails "str". Every append resizes the block to the exact new length.
  void Add(const wchar_t* str, int n);

  // tolower / toupper of the current locale on characters up to 255, up to
  // the first 0 character; larger characters stay.
  void LowerCase();
  void UpperCase();

  // The characters of a NUL-terminated UTF-8 text, one 16-bit unit each:
  // characters above U+FFFF keep their low 16 bits, a sequence cut off at
  // the end is dropped.
  void AssignUtf8(const char* text);
  // Windows-1251, one byte per character ('?' where it has no form).
  void ToAnsi(LongString& out) const;
  // UTF-8; surrogate values become their own three-byte sequences.
  void ToUtf8(LongString& out) const;

  // Block statics; all work on character pointers.
  // Takes a reference to the static empty block.
  static wchar_t* getEmptyString() noexcept;
  // New block: count 1, length n (>= 0), 0 at n, other characters undetermined.
  static wchar_t* AllocString(int n);
  // Resizes the block of `chars` for its one holder as SetLength does and
  // returns the new character pointer; a shared block is copied and the
  // caller's reference to it given up.
  static wchar_t* ReallocString(wchar_t* chars, int n);
  // Gives up one reference; the last one frees the block.
  static void FreeString(wchar_t* chars) noexcept;

  // Lies directly before the characters.
  struct Header {
    std::atomic<int32_t> refCount;
    int32_t length;
  };
  static_assert(sizeof(Header) == 8);

 private:
  static Header* header(wchar_t* chars) noexcept { return reinterpret_cast<Header*>(chars) - 1; }
  static const Header* header(const wchar_t* chars) noexcept {
    return reinterpret_cast<const Header*>(chars) - 1;
  }
  static wchar_t* copyChars(const wchar_t* s, int n);
  void changeCase(int (*convert)(int));

  wchar_t* _chars;
};

// The units widened with zero bits; n == 0 gives the empty string.
void Utf16ToUnicodeString(const unsigned short* units, size_t n, UnicodeString& out);

template <typename ItemType>
class Vector;
// out's count becomes n; unit i is the low 16 bits of character i.
void UnicodeStringToUtf16(const wchar_t* chars, size_t n, Vector<unsigned short>& out);

}  // namespace kov
