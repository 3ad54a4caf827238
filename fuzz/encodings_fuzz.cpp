// The code-page conversions that texts from peers pass through, against
// references written here from the reading rules and the code pages of
// Python's codecs (tests/kov/data/codepages.inc).
//
// Input: [capacity seed byte][bytes], the bytes taken as UTF-8, as
// Windows-1251, as KOI8-R, as Latin-1 and as little-endian UTF-16 units.
//
// Checked: every converter gives the reference's units, and with a smaller
// destination the whole conversion of the longest prefix that fits; decoding
// what was encoded gives the input back (UTF-8 -> code points -> UTF-8 for
// well-formed UTF-8, 16-bit units and 32-bit strings for the characters they
// can hold, every Windows-1251, KOI8-R and UTF-16 text through UTF-8 or
// UTF-16 and back, the marked UTF-8 form of the tagged format); the
// case-insensitive comparisons and searches give the reference's answers.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../tests/kov/data/codepages.h"
#include "fuzz_common.h"
#include "kov_encodings.h"
#include "kov_strings.h"
#include "kov_unicode_utils.h"
#include "kov_vectors.h"

namespace {

using kov_fuzz::Check;
using Bytes = std::string;
using Units = std::u16string;
using CodePoints = std::u32string;

using kov_test::CODE_PAGES;
// The one byte Windows-1251 leaves unassigned keeps its own value.
constexpr unsigned kCp1251Unassigned = 0x98;
constexpr char32_t kReplacementChar = 0xFFFD;
constexpr char kNoCp1251Form = '?';
constexpr char kNoKoi8rForm = static_cast<char>(0x80);

// Byte 0x98 becomes U+0098 rather than the table's entry, so that all 256 bytes have a code point
// to return from.
char32_t Cp1251Of(unsigned char b) { return b == kCp1251Unassigned ? b : CODE_PAGES[b].cp1251; }

// Code point -> byte, the inverse of one column of the table.
std::map<char32_t, char> Inverse(char32_t (*codePoint)(unsigned char)) {
  std::map<char32_t, char> forms;
  // emplace keeps an entry that is already there, so if two bytes shared a code point, the lower
  // byte would be its form.
  for (unsigned b = 0; b < 256; ++b) forms.emplace(codePoint(static_cast<unsigned char>(b)), static_cast<char>(b));
  return forms;
}

char32_t Koi8rOf(unsigned char b) { return CODE_PAGES[b].koi8r; }

// Looks the code point up in the inverse table, built on the first call. U+0410 gives 0xC0; U+FFFD
// is taken out beforehand and gives 0x98; a code point without a Windows-1251 byte gives '?'.
char ToCp1251(char32_t c) {
  static const std::map<char32_t, char> forms = Inverse(Cp1251Of);
  if (c == kReplacementChar) return static_cast<char>(kCp1251Unassigned);
  const auto found = forms.find(c);
  return found == forms.end() ? kNoCp1251Form : found->second;
}

// A unit without a KOI8-R byte gives 0x80, which is also the proper form of U+2500, so the result
// alone does not tell the two apart.
char ToKoi8r(char16_t u) {
  static const std::map<char32_t, char> forms = Inverse(Koi8rOf);
  const auto found = forms.find(u);
  return found == forms.end() ? kNoKoi8rForm : found->second;
}

// ---- UTF-8 by the library's reading rules ----

size_t SeqLen(unsigned char lead) {
  // Judges by the lead byte alone. Stray continuation bytes (80 to BF) and F8 to FF fall through
  // to length 1, as ASCII does, while C0, C1 and F5 to F7 count as leads although strict UTF-8
  // forbids them.
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

// Needs n readable bytes, n from 1 to 4. The mask is picked by length, and continuation bytes give
// their low six bits without a check of the top two. For D0 9F: 0x10 << 6 | 0x1F = 0x41F. A single
// byte keeps all eight bits, so a stray 9F reads as U+009F.
char32_t SeqValue(const unsigned char* p, size_t n) {
  static constexpr unsigned char kLeadMask[] = {0, 0xFF, 0x1F, 0x0F, 0x07};
  char32_t c = p[0] & kLeadMask[n];
  for (size_t i = 1; i < n; ++i) c = c << 6 | (p[i] & 0x3F);
  return c;
}

// Code points up to the first sequence cut off by the end.
CodePoints Decode(const Bytes& s) {
  CodePoints out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t n = SeqLen(p[i]);
    if (i + n > s.size()) break;
    out += SeqValue(p + i, n);
    i += n;
  }
  return out;
}

// Counts a sequence cut off by the end as one, where Decode leaves it out: for the bytes 41 D0
// this gives 2 and Decode gives one code point. A step past the end just ends the loop.
size_t SequenceCount(const Bytes& s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += SeqLen(static_cast<unsigned char>(s[i]))) ++count;
  return count;
}

// RFC 3629: shortest forms, no surrogates, nothing above U+10FFFF.
bool WellFormed(const Bytes& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    // C0 and C1 could start only overlong forms, and F5 and above only values past U+10FFFF, so
    // they get 0 here along with stray continuation bytes.
    const size_t n = p[i] < 0x80                    ? 1
                     : p[i] >= 0xC2 && p[i] <= 0xDF ? 2
                     : p[i] >= 0xE0 && p[i] <= 0xEF ? 3
                     : p[i] >= 0xF0 && p[i] <= 0xF4 ? 4
                                                    : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    const char32_t c = SeqValue(p + i, n);
    // The smallest value that needs n bytes, indexed by n. E0 80 80 has the value 0, below 0x800,
    // and is refused as overlong; F4 90 80 80 passes the lead test but gives 0x110000 and fails
    // the upper limit.
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kShortest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Surrogate values are encoded like other three-byte values, not refused, because CheckUtf16
// passes single UTF-16 units here.
Bytes Encode(char32_t c) {
  Bytes out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// ---- Converters under a capacity ----

// The converter's output into exactly `capacity` units of heap memory.
template <class Out, class In, class Convert>
Out Run(Convert convert, const In& in, size_t capacity) {
  // Allocates exactly the stated capacity, so a converter that writes too far leaves the
  // allocation, where an address sanitizer can see it, rather than landing in spare room.
  std::vector<typename Out::value_type> dst(capacity);
  const size_t n = convert(in.data(), in.size(), dst.data(), capacity);
  // Has to come before the result is built, which reads n units from dst.
  Check(n <= capacity, "a converter stays within its destination");
  return Out(dst.data(), n);
}

// What a converter must write into `capacity` units: the pieces of the
// longest prefix of characters that fits whole.
template <class Out>
Out Fitting(const std::vector<Out>& pieces, size_t capacity) {
  Out out;
  for (const Out& piece : pieces) {
    // Stops at the first piece that does not fit, even if a later, shorter one would: pieces of 1,
    // 2 and 1 units under a capacity of 2 give just the first.
    if (out.size() + piece.size() > capacity) break;
    out += piece;
  }
  return out;
}

template <class Out>
Out Joined(const std::vector<Out>& pieces) {
  // No total of piece sizes can exceed SIZE_MAX, so nothing is left out.
  return Fitting(pieces, SIZE_MAX);
}

// Whole and under a random smaller capacity.
template <class Out, class In, class Convert>
void CheckConverter(Convert convert, const In& in, const std::vector<Out>& pieces, kov_fuzz::Rng& rng,
                    const char* property) {
  // The pieces hold one entry per input character, in order, and so fix both the whole output and
  // the places where a short destination may end it.
  const Out whole = Joined(pieces);
  Check(Run<Out>(convert, in, whole.size()) == whole, property);
  // The remainder is at most one less than the full size, so at least the last piece cannot fit.
  // An empty output takes 0 directly, which avoids a division by zero.
  const size_t capacity = whole.empty() ? 0 : rng.next() % whole.size();
  Check(Run<Out>(convert, in, capacity) == Fitting(pieces, capacity), property);
}

// ---- The families ----

void CheckUtf8(const Bytes& s, kov_fuzz::Rng& rng) {
  // Compared with SequenceCount, not with the number of decoded points, because a cut-off last
  // sequence counts here but is not converted.
  Check(kov::utf8CodePointCount(s.data(), s.size()) == SequenceCount(s), "utf8CodePointCount");
  const CodePoints points = Decode(s);
  std::vector<Units> units;
  std::vector<Bytes> ansi;
  for (char32_t c : points) {
    // Each code point becomes one unit, not a surrogate pair: above U+FFFF the low 16 bits remain,
    // so U+1F600 is expected as F600. The Windows-1251 piece is made from the full code point and
    // is '?' there.
    units.push_back(Units(1, static_cast<char16_t>(c)));
    ansi.push_back(Bytes(1, ToCp1251(c)));
  }
  CheckConverter(kov::utf8ToUtf16Buffer, s, units, rng, "utf8ToUtf16Buffer");
  CheckConverter(kov::utf8ToAnsiBuffer, s, ansi, rng, "utf8ToAnsiBuffer");

  kov::LongString viaString;
  kov::Utf8StringViewToAnsiLongString(kov::StringView(s.data(), s.size()), viaString);
  Check(Bytes(viaString.c_str(), static_cast<size_t>(viaString.Length())) == Joined(ansi),
        "Utf8StringViewToAnsiLongString");

  // Only well-formed text can come back unchanged; an overlong form, for one, would be written
  // again in fewer bytes. This also ensures that each sequence read below is complete.
  if (!WellFormed(s)) return;
  Bytes again;
  for (size_t i = 0; i < s.size();) {
    // From here the library's own reader and writer are used in place of the reference, so the two
    // are tested against each other. Four output bytes suffice, as well-formed text ends at
    // U+10FFFF.
    const size_t n = kov::utf8SeqLen(static_cast<unsigned char>(s[i]));
    const char32_t c = kov::utf8SeqRead(s.data() + i, n);
    char out[4];
    const char* end = kov::utf8CatCodePoint(out, c);
    Check(static_cast<size_t>(end - out) == kov::utf8CodePointSize(c), "utf8CodePointSize");
    again.append(out, static_cast<size_t>(end - out));
    i += n;
  }
  Check(again == s, "UTF-8 -> code points -> UTF-8");

  bool basic = true;
  for (char32_t c : points) basic = basic && c <= 0xFFFF;
  // Above U+FFFF the expected units have lost their high bits, so the original text could not be
  // rebuilt from them.
  if (!basic) return;
  const Units u = Joined(units);
  Check(Run<Bytes>(kov::utf16ToUtf8Buffer, u, kov::utf16ToUtf8BufferSize(u.data(), u.size())) == s,
        "UTF-8 -> UTF-16 -> UTF-8");
  // AssignUtf8 gets a bare pointer with no length, so text after an embedded NUL would not reach
  // it.
  if (s.find('\0') != Bytes::npos) return;
  kov::UnicodeString wide;
  wide.AssignUtf8(s.c_str());
  Check(static_cast<size_t>(wide.Length()) == points.size(), "AssignUtf8 length");
  kov::LongString back;
  wide.ToUtf8(back);
  Check(Bytes(back.c_str(), static_cast<size_t>(back.Length())) == s, "UTF-8 -> 32-bit string -> UTF-8");
}

void CheckCp1251(const Bytes& s, kov_fuzz::Rng& rng) {
  std::vector<Bytes> utf8;
  // Any byte string is valid Windows-1251 here, and each byte gives exactly one UTF-8 piece and
  // one UTF-16 unit. The later checks rely on this when they use s.size() as a capacity or the
  // first c.size() pieces as the text up to a NUL.
  Units units;
  for (char b : s) {
    const char32_t c = Cp1251Of(static_cast<unsigned char>(b));
    utf8.push_back(Encode(c));
    units += static_cast<char16_t>(c);
  }
  const Bytes whole = Joined(utf8);
  Check(kov::ansiToUtf8BufferSize(s.data(), s.size()) == whole.size(), "ansiToUtf8BufferSize");
  // The cast picks the overload that takes an input length; a template argument cannot be deduced
  // from an overloaded name alone. The overload for NUL-terminated text is called further down
  // with three arguments.
  CheckConverter(static_cast<size_t (*)(const char*, size_t, char*, size_t)>(kov::ansiToUtf8Buffer), s, utf8, rng,
                 "ansiToUtf8Buffer");
  Check(Run<Bytes>(kov::utf8ToAnsiBuffer, whole, s.size()) == s, "Windows-1251 -> UTF-8 -> Windows-1251");
  Check(Run<Units>(kov::ansiToUtf16Buffer, s, s.size()) == units, "ansiToUtf16Buffer");
  Check(Run<Bytes>(kov::utf16ToAnsiBuffer, units, s.size()) == s, "Windows-1251 -> UTF-16 -> Windows-1251");

  kov::LongString text;
  kov::AnsiStringViewToUtf8LongString(kov::StringView(s.data(), s.size()), text);
  Check(Bytes(text.c_str(), static_cast<size_t>(text.Length())) == whole, "AnsiStringViewToUtf8LongString");
  // Source and destination are the same object, so this also checks that the conversion does not
  // overwrite input it has yet to read.
  kov::Utf8LongStringToAnsiLongString(text, text);
  Check(Bytes(text.c_str(), static_cast<size_t>(text.Length())) == s, "LongString Windows-1251 round trip");

  // The NUL-terminated form: up to the first NUL, then a NUL when room is left.
  const Bytes c(s.c_str());
  // The added 1 is the terminating NUL, which this overload counts and the one with a length does
  // not.
  Check(kov::ansiToUtf8BufferSize(c.c_str()) ==
            Joined(std::vector<Bytes>(utf8.begin(), utf8.begin() + c.size())).size() + 1,
        "ansiToUtf8BufferSize of a NUL-terminated text");
  // Ranges from 0 to one more than the full size, so a short destination, an exact fit and room
  // for the NUL can each come up.
  const size_t capacity = rng.next() % (whole.size() + 2);
  std::vector<char> dst(capacity);
  const size_t n = kov::ansiToUtf8Buffer(c.c_str(), dst.data(), capacity);
  const Bytes expected = Fitting(std::vector<Bytes>(utf8.begin(), utf8.begin() + c.size()), capacity);
  Check(Bytes(dst.data(), n) == expected, "NUL-terminated ansiToUtf8Buffer");
  // n == capacity is tested first because dst[n] would then lie past the end of the vector.
  Check(n == capacity || dst[n] == '\0', "NUL-terminated ansiToUtf8Buffer ends with a NUL");

  const kov::UnicodeMemBuf wide(c.c_str());
  Check(wide.Length() == static_cast<int>(c.size()), "UnicodeMemBuf length");
  for (size_t i = 0; i < c.size(); ++i) {
    Check(static_cast<char32_t>(wide.Begin()[i]) == Cp1251Of(static_cast<unsigned char>(c[i])), "UnicodeMemBuf");
  }
  kov::LongString narrow;
  narrow.Assign(wide.Begin(), wide.Length());
  Check(Bytes(narrow.c_str(), static_cast<size_t>(narrow.Length())) == c, "32-bit text -> Windows-1251");
}

void CheckKoi8r(const Bytes& s) {
  Units units;
  // KOI8-R characters all lie below U+10000, so one unit per byte holds them, and s.size() units
  // are enough for the way back as well.
  for (char b : s) units += static_cast<char16_t>(Koi8rOf(static_cast<unsigned char>(b)));
  Check(Run<Units>(kov::koi8rToUtf16Buffer, s, s.size()) == units, "koi8rToUtf16Buffer");
  Check(Run<Bytes>(kov::utf16ToKoi8rBuffer, units, s.size()) == s, "KOI8-R -> UTF-16 -> KOI8-R");
  const Bytes utf8 = Run<Bytes>(kov::utf16ToUtf8Buffer, units, kov::utf16ToUtf8BufferSize(units.data(), units.size()));
  // The inner call turns the UTF-8 text into units again and the outer one into bytes, so an error
  // in either direction shows up as a difference from s.
  Check(Run<Bytes>(kov::utf16ToKoi8rBuffer, Run<Units>(kov::utf8ToUtf16Buffer, utf8, s.size()), s.size()) == s,
        "KOI8-R -> UTF-8 -> KOI8-R");
  Check(Run<Bytes>(kov::utf16ToLatin1Buffer, Run<Units>(kov::latin1ToUtf16Buffer, s, s.size()), s.size()) == s,
        "Latin-1 -> UTF-16 -> Latin-1");
}

void CheckUtf16(const Units& u, kov_fuzz::Rng& rng) {
  std::vector<Bytes> utf8;
  std::vector<Bytes> ansi;
  std::vector<Bytes> koi8r;
  for (char16_t c : u) {
    // Units are taken one by one and surrogates are not joined: the pair D83D DE00 is expected as
    // ED A0 BD ED B8 80, six bytes, not as one four-byte sequence.
    utf8.push_back(Encode(c));
    ansi.push_back(Bytes(1, ToCp1251(c)));
    koi8r.push_back(Bytes(1, ToKoi8r(c)));
  }
  const Bytes whole = Joined(utf8);
  Check(kov::utf16ToUtf8BufferSize(u.data(), u.size()) == whole.size(), "utf16ToUtf8BufferSize");
  CheckConverter(kov::utf16ToUtf8Buffer, u, utf8, rng, "utf16ToUtf8Buffer");
  CheckConverter(kov::utf16ToAnsiBuffer, u, ansi, rng, "utf16ToAnsiBuffer");
  CheckConverter(kov::utf16ToKoi8rBuffer, u, koi8r, rng, "utf16ToKoi8rBuffer");
  // Holds for surrogates too, since the reading rules accept their three-byte forms and return the
  // same unit.
  Check(Run<Units>(kov::utf8ToUtf16Buffer, whole, u.size()) == u, "UTF-16 -> UTF-8 -> UTF-16");

  kov::UnicodeString wide;
  kov::Utf16ToUnicodeString(reinterpret_cast<const unsigned short*>(u.data()), u.size(), wide);
  kov::Vector<unsigned short> back;
  kov::UnicodeStringToUtf16(wide.c_str(), static_cast<size_t>(wide.Length()), back);
  // The count is compared first so that memcmp stays within both arrays, and an empty text skips
  // memcmp, whose pointers must not be null even for length 0.
  Check(back.Count() == static_cast<int>(u.size()) &&
            (u.empty() || std::memcmp(back.Data(), u.data(), u.size() * sizeof(char16_t)) == 0),
        "UTF-16 -> 32-bit string -> UTF-16");
  kov::LongString text;
  wide.ToAnsi(text);
  Check(Bytes(text.c_str(), static_cast<size_t>(text.Length())) == Joined(ansi), "UnicodeString::ToAnsi");
  // text still holds the Windows-1251 form, so this also checks that ToUtf8 replaces old content
  // instead of adding to it. AssignUtf8 below reads the UTF-8 left here.
  wide.ToUtf8(text);
  Check(Bytes(text.c_str(), static_cast<size_t>(text.Length())) == whole, "UnicodeString::ToUtf8");
  // The text is handed over as a NUL-terminated pointer, so a zero unit would cut it short.
  if (u.find(u'\0') != Units::npos) return;
  kov::UnicodeString again;
  again.AssignUtf8(text.c_str());
  Check(again.Length() == wide.Length() &&
            std::memcmp(again.c_str(), wide.c_str(), static_cast<size_t>(wide.Length()) * sizeof(wchar_t)) == 0,
        "UTF-16 -> UTF-8 -> 32-bit string");
}

// The form of the tagged format's UTF-8 texts: what is encoded reads back.
void CheckMarked(const Bytes& s) {
  if (s.empty() || s[0] == '\0') return;  // such a text is sent empty
  // Passes the length, so NUL bytes after the first position stay part of the text and have to
  // survive the round trip.
  const kov::LongString text(s.data(), static_cast<int>(s.size()));
  kov::LongString marked;
  kov::ConvertToBomUtf8(text, marked);
  kov::LongString back;
  kov::GetBomUtf8(marked, back);
  Check(Bytes(back.c_str(), static_cast<size_t>(back.Length())) == s, "marked UTF-8 round trip");
}

// ---- Case-insensitive comparison and search ----

char32_t Upper(char32_t c) {
  // Basic Latin and the Cyrillic range U+0430 to U+044F lie 0x20 above their capitals; U+0451 lies
  // 0x50 above and needs its own line. Other characters, accented Latin among them, stay as they
  // are, so they match only themselves.
  if ((c >= 'a' && c <= 'z') || (c >= 0x430 && c <= 0x44F)) return c - 0x20;
  return c == 0x451 ? 0x401 : c;
}

char32_t Lower(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
  return c == 0x401 ? 0x451 : c;
}

unsigned char UpperByte(unsigned char b) {
  // The Windows-1251 layout of the same letters: E0 to FF are the small forms of C0 to DF, and B8
  // pairs with A8.
  if ((b >= 'a' && b <= 'z') || b >= 0xE0) return b - 0x20;
  return b == 0xB8 ? 0xA8 : b;
}

unsigned char LowerByte(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDF)) return b + 0x20;
  return b == 0xA8 ? 0xB8 : b;
}

// Gives exactly -1, 0 or 1, because the callers' results are compared with the library's by value,
// not just by sign.
int LengthOrder(size_t a, size_t b) { return a == b ? 0 : a < b ? -1 : 1; }

// Returns the difference of the first unequal code points after folding to capitals. The direction
// of folding shows in the result: '_' against 'a' gives 0x5F - 0x41 = 30, while folding to small
// letters would give -2.
int CompareUtf8(const Bytes& a, const Bytes& b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    const size_t la = SeqLen(pa[i]);
    const size_t lb = SeqLen(pb[j]);
    // A sequence cut off on either side ends the comparison; its bytes then count only through the
    // lengths.
    if (i + la > a.size() || j + lb > b.size()) break;
    const char32_t ca = Upper(SeqValue(pa + i, la));
    const char32_t cb = Upper(SeqValue(pb + j, lb));
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    i += la;
    j += lb;
  }
  return LengthOrder(a.size(), b.size());
}

// Offset of the first match at a character start, or npos.
size_t FindUtf8(const Bytes& text, const Bytes& pattern) {
  // An empty pattern matches nothing here, unlike in std::string::find. The size test also keeps
  // the subtraction in the loop from wrapping below zero.
  if (text.empty() || pattern.empty() || pattern.size() > text.size()) return Bytes::npos;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
  for (size_t start = 0;; start += SeqLen(t[start])) {
    // The first test keeps start inside the text before t[start] is read; the second ends the
    // search at a character cut off by the end.
    if (start > text.size() - pattern.size() || start + SeqLen(t[start]) > text.size()) return Bytes::npos;
    // A match must cover exactly as many bytes as the pattern. That loses no case variants, since
    // the letters folded here have the same UTF-8 length in both cases.
    const size_t end = start + pattern.size();
    size_t i = start;
    size_t j = 0;
    bool same = true;
    while (same && i < end && j < pattern.size()) {
      const size_t lt = SeqLen(t[i]);
      const size_t lp = SeqLen(p[j]);
      // The bounds come first in the condition, so SeqValue never reads beyond the window or the
      // pattern.
      same = i + lt <= end && j + lp <= pattern.size() && Lower(SeqValue(t + i, lt)) == Lower(SeqValue(p + j, lp));
      i += lt;
      j += lp;
    }
    if (same && i == end && j == pattern.size()) return start;
  }
}

int CompareCp1251(const Bytes& a, const Bytes& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const unsigned char ca = UpperByte(static_cast<unsigned char>(a[i]));
    const unsigned char cb = UpperByte(static_cast<unsigned char>(b[i]));
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
  }
  return LengthOrder(a.size(), b.size());
}

size_t FindCp1251(const Bytes& text, const Bytes& pattern) {
  if (text.empty() || pattern.empty() || pattern.size() > text.size()) return Bytes::npos;
  for (size_t start = 0; start + pattern.size() <= text.size(); ++start) {
    size_t i = 0;
    // Folds to small letters, where CompareCp1251 folds to capitals; for equality both give the
    // same answer, as the two mappings pair the same bytes.
    while (i < pattern.size() && LowerByte(static_cast<unsigned char>(text[start + i])) ==
                                     LowerByte(static_cast<unsigned char>(pattern[i]))) {
      ++i;
    }
    if (i == pattern.size()) return start;
  }
  return Bytes::npos;
}

// Turns the library's pointer into an offset, with null as npos, so it can be compared with the
// reference's result.
size_t Offset(const char* found, const Bytes& text) {
  return found == nullptr ? Bytes::npos : static_cast<size_t>(found - text.data());
}

void CheckCaseFolding(const Bytes& a, const Bytes& b) {
  const kov::StringView va(a.data(), a.size());
  const kov::StringView vb(b.data(), b.size());
  Check(kov::utf8CompareIgnoreCase(va, vb) == CompareUtf8(a, b), "utf8CompareIgnoreCase");
  // Checks the swapped order as well, so a mistake that shows only when the first text is the
  // longer or the greater one is also caught.
  Check(kov::utf8CompareIgnoreCase(vb, va) == CompareUtf8(b, a), "utf8CompareIgnoreCase");
  Check(kov::cp1251CompareIgnoreCase(va, vb) == CompareCp1251(a, b), "cp1251CompareIgnoreCase");
  Check(Offset(kov::utf8FindIgnoreCase(va, vb), a) == FindUtf8(a, b), "utf8FindIgnoreCase");
  Check(Offset(kov::cp1251FindIgnoreCase(va, vb), a) == FindCp1251(a, b), "cp1251FindIgnoreCase");
  // A pattern taken from the text itself is found.
  if (b.size() < a.size()) {
    const Bytes inner = a.substr(a.size() - b.size());
    Check(Offset(kov::cp1251FindIgnoreCase(va, kov::StringView(inner.data(), inner.size())), a) == FindCp1251(a, inner),
          "cp1251FindIgnoreCase of a part of the text");
    Check(Offset(kov::utf8FindIgnoreCase(va, kov::StringView(inner.data(), inner.size())), a) == FindUtf8(a, inner),
          "utf8FindIgnoreCase of a part of the text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kov_fuzz::QuietLog();
  if (size == 0 || size > kov_fuzz::kMaxInput) return 0;
  // The seed depends only on the input, so a saved input replays with the same capacities. The
  // first byte serves just for this and is not part of the tested text.
  kov_fuzz::Rng rng(data[0] | static_cast<uint32_t>(size) << 8);
  const Bytes s(reinterpret_cast<const char*>(data + 1), size - 1);

  CheckUtf8(s, rng);
  CheckCp1251(s, rng);
  CheckKoi8r(s);
  // With an odd number of bytes the last one has no partner and is left out of the UTF-16 text.
  Units units(s.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // The low byte comes first: 1F 04 gives 0x041F. Without the casts to unsigned char, a low byte
    // of 0x80 or more could be sign-extended and set all the high bits.
    units[i] =
        static_cast<char16_t>(static_cast<unsigned char>(s[2 * i]) | static_cast<unsigned char>(s[2 * i + 1]) << 8);
  }
  CheckUtf16(units, rng);
  CheckMarked(s);
  // The cut ignores character boundaries, so the comparisons also meet sequences broken at the end
  // of one text and stray continuation bytes at the start of the other.
  CheckCaseFolding(s.substr(0, s.size() / 2), s.substr(s.size() / 2));
  return 0;
}
