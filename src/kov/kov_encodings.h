// Character encodings: UTF-8, UTF-16, Windows-1251 ("ANSI"), KOI8-R, Latin-1.
//
// Every function is pure: it reads its arguments and constant tables, never
// allocates and keeps no state, so any thread may call any of them.
//
// Reading UTF-8 is lenient and the same everywhere (converters, counts and
// comparisons agree on where characters begin):
//   - the lead byte alone decides the length: 00-7F 1, 80-BF 1, C0-DF 2,
//     E0-EF 3, F0-F7 4, F8-FF 1;
//   - a one-byte character is the byte's own value, so a stray 80-BF or
//     F8-FF byte reads as U+0080..U+00BF or U+00F8..U+00FF;
//   - following bytes are not checked, their low six bits are taken;
//     overlong forms and surrogates are accepted as decoded;
//   - a sequence cut off by the end of the input ends the walk there and
//     produces nothing.
//
// UTF-16 here means 16-bit units with no surrogate pairing: code points above
// U+FFFF keep their low 16 bits, and a surrogate unit is encoded on its own.
#pragma once

#include <cstddef>

namespace kov {

class StringView;

// ---- Code-point mappings (O(1) unless noted) ----

// Windows-1251 byte -> code point. The byte 0x98, unassigned in the code
// page, maps to U+0098.
char32_t cp1251ToCodePoint(unsigned char b);

// Code point -> Windows-1251 byte: the exact inverse of cp1251ToCodePoint,
// plus U+FFFD -> 0x98; anything else without a form gives '?' (0x3F).
char codePointToCp1251(char32_t c);

// KOI8-R byte -> code point (RFC 1489).
char32_t koi8rToCodePoint(unsigned char b);

// UTF-16 unit -> KOI8-R byte; a unit KOI8-R lacks gives 0x80 (not '?').
// Searches the 128-entry table linearly.
char codePointToKoi8r(char16_t u);

// Latin-1 byte -> code point (the byte itself).
char32_t latin1ToCodePoint(unsigned char b);

// Code point -> Latin-1: the low 8 bits of c.
char codePointToLatin1(char32_t c);

// Case folding. Only ASCII letters and the 66 Russian letters (А..я, Ё, ё)
// change; every other letter (Ukrainian, Greek, Latin-1 ...) is returned as is.
unsigned char cp1251Upper(unsigned char b);
unsigned char cp1251Lower(unsigned char b);
char32_t codePointUpper(char32_t c);
char32_t codePointLower(char32_t c);

// ---- UTF-8 sequences ----

// Length (1 to 4) of the sequence opened by `lead`, by the rules above.
size_t utf8SeqLen(unsigned char lead);

// Code point of the sequence at p. `byteLen` must be utf8SeqLen(*p); a
// byteLen of 0 is an assertion failure, a larger one gives 0, and so does a
// smaller one (then no byte past p[byteLen - 1] is read). A lead F8-FF gives 0.
char32_t utf8SeqRead(const char* p, size_t byteLen);

// Number of sequences in `bytes` bytes, stepping by utf8SeqLen; a sequence
// cut off by the end counts as one. O(n).
size_t utf8CodePointCount(const char* s, size_t bytes);

// Bytes of c in UTF-8: 1 up to U+007F, 2 up to U+07FF, 3 up to U+FFFF, else 4.
size_t utf8CodePointSize(char32_t c);

// Writes the UTF-8 form of c (1 to 4 bytes, surrogates included, no
// terminator) at `out` and returns the position after it. c must not exceed
// U+10FFFF; the range is not checked.
char* utf8CatCodePoint(char* out, char32_t c);

// ---- Buffer converters ----
//
// Each takes (source, source count, destination, destination capacity), counts
// in units of their types, and returns the destination units written. One
// pass; a character is written only when all its units fit, and the first one
// that does not fit ends the conversion, so the destination always holds the
// full conversion of a prefix of the source. No terminator is written except
// by the NUL-terminated ansiToUtf8Buffer. Size the destination with the size
// functions below to convert everything.

size_t utf8ToUtf16Buffer(const char* src, size_t srcLen, char16_t* dst, size_t dstCap);
size_t utf16ToUtf8Buffer(const char16_t* src, size_t srcLen, char* dst, size_t dstCap);

// One Windows-1251 byte per decoded UTF-8 character (codePointToCp1251).
// ASCII runs are copied word by word.
size_t utf8ToAnsiBuffer(const char* src, size_t srcLen, char* dst, size_t dstCap);

// Bytes below 0x80 are copied; others take 2 or 3 UTF-8 bytes.
size_t ansiToUtf8Buffer(const char* src, size_t srcLen, char* dst, size_t dstCap);

// NUL-terminated `src` (null gives 0). Stops at the NUL or at the first
// character that does not fit, then writes a NUL when a byte of capacity is
// left; the NUL is not counted in the result.
size_t ansiToUtf8Buffer(const char* src, char* dst, size_t dstCap);

size_t utf16ToAnsiBuffer(const char16_t* src, size_t srcLen, char* dst, size_t dstCap);
size_t ansiToUtf16Buffer(const char* src, size_t srcLen, char16_t* dst, size_t dstCap);
size_t utf16ToKoi8rBuffer(const char16_t* src, size_t srcLen, char* dst, size_t dstCap);
size_t koi8rToUtf16Buffer(const char* src, size_t srcLen, char16_t* dst, size_t dstCap);
size_t utf16ToLatin1Buffer(const char16_t* src, size_t srcLen, char* dst, size_t dstCap);
size_t latin1ToUtf16Buffer(const char* src, size_t srcLen, char16_t* dst, size_t dstCap);

// ---- Size functions (exact destination sizes, O(n)) ----

// UTF-8 bytes that ansiToUtf8Buffer writes for the counted text.
size_t ansiToUtf8BufferSize(const char* src, size_t srcLen);

// The same for a NUL-terminated text, plus 1 for the terminator; a null
// pointer gives 0, the empty text 1.
size_t ansiToUtf8BufferSize(const char* src);

// UTF-8 bytes that utf16ToUtf8Buffer writes.
size_t utf16ToUtf8BufferSize(const char16_t* src, size_t srcLen);

// ---- Case-insensitive comparison and search ----

// Compares UTF-8 texts character by character under codePointUpper. At the
// first pair that still differs, returns the difference of the folded code
// points (a plain int, not only its sign). Otherwise, or when a cut sequence
// ends the walk, compares byte lengths: 0 equal, -1 a shorter, 1 a longer.
int utf8CompareIgnoreCase(StringView a, StringView b);

// Start of the first occurrence of `pattern` in `text` under codePointLower,
// tried at character starts only; null when either is empty, the pattern is
// longer in bytes, or nothing matches. O(text x pattern).
const char* utf8FindIgnoreCase(StringView text, StringView pattern);

// As the UTF-8 forms, over Windows-1251 bytes with cp1251Upper / cp1251Lower.
int cp1251CompareIgnoreCase(StringView a, StringView b);
const char* cp1251FindIgnoreCase(StringView text, StringView pattern);

}  // namespace kov
