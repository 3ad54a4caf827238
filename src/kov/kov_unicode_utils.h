// Text conversions between UTF-8 and Windows-1251 ("ANSI") on LongString,
// the marked UTF-8 form of the tagged format, and UnicodeMemBuf, a plain
// 32-bit text in a MemoryBuffer.
//
// UTF-8 to ANSI gives one Windows-1251 byte per UTF-8 sequence ('?' for most
// characters the code page lacks); a sequence cut off at the end of the input
// gives no byte. All conversions are O(n), allocate only their result and
// throw std::bad_alloc when it cannot be had or would pass 2^31 - 1 bytes.
#pragma once

#include <array>
#include <cstdint>

#include "kov_membuf.h"
#include "kov_strings.h"

namespace kov {

// ---- UTF-8 and ANSI ----

// Builds a new string and then assigns it, so utf8 and ansi may be one string.
void Utf8LongStringToAnsiLongString(const LongString& utf8, LongString& ansi);
void Utf8StringViewToAnsiLongString(StringView utf8, LongString& ansi);

// The functions below write straight into their destination, which must not
// be (or hold) the source.

// Null clears `ansi`.
void Utf8CharsToAnsiLongString(const char* utf8, LongString& ansi);
void AnsiLongStringToUtf8LongString(const LongString& ansi, LongString& utf8);
void AnsiStringViewToUtf8LongString(StringView ansi, LongString& utf8);
// Null or "" clears `utf8`; the destination's own text as the source fails
// "ansi != utf8.c_str()".
void AnsiCharsToUtf8LongString(const char* ansi, LongString& utf8);

// ---- Marked UTF-8: 07 0B followed by UTF-8 bytes ----

// True when s is not null and begins with 07 0B.
bool IsBomUtf8(const char* s);
// The NUL-terminated text after a leading 07 0B, or the whole text, unconverted.
void GetBomUtf8Chars(const char* s, LongString& out);
// Decodes the marked form: at least 2 bytes starting 07 0B give the bytes
// after the marker (all of them, inner NULs included); any other text is
// Windows-1251 and is converted to UTF-8. marked and utf8 may be one string.
void GetBomUtf8(LongString& marked, LongString& utf8);
// Encodes the marked form: empty for a text whose first byte is NUL; the
// Windows-1251 bytes when converting them back gives exactly `utf8` (whole
// length compared) and `utf8` does not itself begin with 07 0B; else 07 0B
// and the bytes of `utf8`. utf8 and marked may be one string.
void ConvertToBomUtf8(const LongString& utf8, LongString& marked);

// ---- Windows-1251 bytes to code points ----

// Code points of the bytes 0x80..0xBF; 0x98 is U+0098.
struct Cp1251ToUnicode {
  static const std::array<char16_t, 64> MAP;
};

// Below 0x80 the byte, 0x80..0xBF the MAP entry, 0xC0..0xFF byte + 0x350.
wchar_t Cp1251ToUnicode(unsigned char b);

// ---------------------------------------------------------------------------
// UnicodeMemBuf: an owned, unshared 32-bit text: the characters and one 0 in
// a MemoryBuffer, so its byte size is 4 x (Length() + 1). A default-made
// object holds no bytes (Length() -1, Begin() null) until text is assigned.
// Copies are deep. Not synchronised.
class UnicodeMemBuf {
 public:
  UnicodeMemBuf() = default;
  // Each byte of a NUL-terminated Windows-1251 text becomes its code point.
  explicit UnicodeMemBuf(const char* text) { Assign(text); }
  explicit UnicodeMemBuf(const wchar_t* s) { Assign(s); }
  UnicodeMemBuf(const wchar_t* s, int n) { Assign(s, n); }
  UnicodeMemBuf(const UnicodeMemBuf& other);
  UnicodeMemBuf& operator=(const UnicodeMemBuf&) = delete;

  // Assign and Append may take their source from this object's own text.
  void Assign(const char* text);
  void Assign(const wchar_t* s);
  // Length n: s up to its first 0 character, then 0 characters up to n.
  void Assign(const wchar_t* s, int n);

  // The byte size / 4 - 1; a size that is not a multiple of 4 fails
  // "Size() % sizeof(wchar_t) == 0".
  int Length() const;
  // Byte size 4 x (n + 1): the first characters stay, new ones are
  // undetermined; a 0 character at n. n must not be negative.
  void SetLength(int n);
  // Appends n characters; an object with no bytes yet counts as empty text,
  // a null `s` as n 0 characters.
  void Append(const wchar_t* s, int n);

  operator const wchar_t*() const { return Begin(); }
  const wchar_t* Begin() const { return reinterpret_cast<const wchar_t*>(_buffer.Data()); }
  wchar_t* Begin() { return reinterpret_cast<wchar_t*>(_buffer.Data()); }

  // wcscmp up to the first 0 character; no bytes compares as empty text.
  bool operator==(const wchar_t* s) const;
  bool operator==(const UnicodeMemBuf& other) const { return *this == other.Begin(); }

  // wcstol(s, nullptr, 0): decimal, 0x hexadecimal, leading 0 octal; 0 when
  // there are no digits.
  static long AsInteger(const wchar_t* s);
  // wcstod: the decimal separator follows the locale.
  static double AsDouble(const wchar_t* s);

 private:
  MemoryBuffer _buffer;
};

}  // namespace kov
