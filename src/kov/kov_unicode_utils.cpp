// UTF-8 / Windows-1251 conversions on LongString, the marked UTF-8 form,
// UnicodeString's conversions and UnicodeMemBuf.
#include "kov_unicode_utils.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>

#include "kov_assert.h"
#include "kov_encodings.h"
#include "kov_except.h"

namespace kov {

namespace {

constexpr char kMarker[] = {0x07, 0x0B};
constexpr int kMarkerSize = sizeof(kMarker);
constexpr unsigned char kCp1251HighHalf = 0x80;
constexpr wchar_t kNulChar = L'\0';

int checkedLength(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) ThrowStorageError();
  return static_cast<int>(n);
}

size_t charBytes(size_t n) { return n * sizeof(wchar_t); }

void utf8ToAnsi(const char* utf8, size_t n, LongString& out) {
  const size_t count = utf8CodePointCount(utf8, n);
  out.SetLength(checkedLength(count));
  if (count == 0) return;
  // A sequence cut off at the end was counted but produces no byte.
  const size_t written = utf8ToAnsiBuffer(utf8, n, out.data(), count);
  if (written != count) out.SetLength(static_cast<int>(written));
}

void ansiToUtf8(const char* ansi, size_t n, LongString& out) {
  const size_t size = ansiToUtf8BufferSize(ansi, n);
  out.SetLength(checkedLength(size));
  if (size != 0) ansiToUtf8Buffer(ansi, n, out.data(), size);
}

std::array<char16_t, 64> makeCp1251Map() {
  std::array<char16_t, 64> map{};
  for (size_t i = 0; i < map.size(); ++i) {
    map[i] = static_cast<char16_t>(cp1251ToCodePoint(static_cast<unsigned char>(kCp1251HighHalf + i)));
  }
  return map;
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8 and ANSI

void Utf8LongStringToAnsiLongString(const LongString& utf8, LongString& ansi) {
  LongString converted;
  utf8ToAnsi(utf8.c_str(), static_cast<size_t>(utf8.Length()), converted);
  ansi = converted;
}

void Utf8StringViewToAnsiLongString(StringView utf8, LongString& ansi) {
  LongString converted;
  utf8ToAnsi(utf8.data(), utf8.size(), converted);
  ansi = converted;
}

void Utf8CharsToAnsiLongString(const char* utf8, LongString& ansi) {
  if (utf8 == nullptr) {
    ansi.Clear();
    return;
  }
  utf8ToAnsi(utf8, strlen(utf8), ansi);
}

void AnsiLongStringToUtf8LongString(const LongString& ansi, LongString& utf8) {
  ansiToUtf8(ansi.c_str(), static_cast<size_t>(ansi.Length()), utf8);
}

void AnsiStringViewToUtf8LongString(StringView ansi, LongString& utf8) { ansiToUtf8(ansi.data(), ansi.size(), utf8); }

void AnsiCharsToUtf8LongString(const char* ansi, LongString& utf8) {
  if (ansi == nullptr || *ansi == '\0') {
    utf8.Clear();
    return;
  }
  KOV_ASSERT(ansi != utf8.c_str());
  ansiToUtf8(ansi, strlen(ansi), utf8);
}

// ---------------------------------------------------------------------------
// Marked UTF-8

bool IsBomUtf8(const char* s) { return s != nullptr && s[0] == kMarker[0] && s[1] == kMarker[1]; }

void GetBomUtf8Chars(const char* s, LongString& out) { out.Assign(IsBomUtf8(s) ? s + kMarkerSize : s); }

void GetBomUtf8(LongString& marked, LongString& utf8) {
  if (marked.Length() >= kMarkerSize && IsBomUtf8(marked.c_str())) {
    utf8.Assign(marked.c_str() + kMarkerSize, marked.Length() - kMarkerSize);
    return;
  }
  LongString converted;
  AnsiLongStringToUtf8LongString(marked, converted);
  utf8 = converted;
}

void ConvertToBomUtf8(const LongString& utf8, LongString& marked) {
  if (utf8.c_str()[0] == '\0') {
    marked.Clear();
    return;
  }
  const int length = utf8.Length();
  LongString ansi;
  utf8ToAnsi(utf8.c_str(), static_cast<size_t>(length), ansi);
  LongString back;
  AnsiLongStringToUtf8LongString(ansi, back);
  // The whole length is compared, so a text with an inner NUL is not cut. A
  // text that begins with the marker bytes is marked all the same: unmarked,
  // a reader would take its own first two bytes for the marker.
  if (!IsBomUtf8(utf8.c_str()) && back.Length() == length &&
      memcmp(back.c_str(), utf8.c_str(), static_cast<size_t>(length)) == 0) {
    marked = ansi;
    return;
  }
  if (length > INT_MAX - kMarkerSize) ThrowStorageError();
  LongString out;
  out.SetLength(length + kMarkerSize);
  memcpy(out.data(), kMarker, kMarkerSize);
  memcpy(out.data() + kMarkerSize, utf8.c_str(), static_cast<size_t>(length));
  marked = out;
}

// ---------------------------------------------------------------------------
// Windows-1251 bytes to code points

const std::array<char16_t, 64> Cp1251ToUnicode::MAP = makeCp1251Map();

// Reads the encodings' table directly: MAP may not be built yet while other
// files' statics are initialised.
wchar_t Cp1251ToUnicode(unsigned char b) { return static_cast<wchar_t>(cp1251ToCodePoint(b)); }

// ---------------------------------------------------------------------------
// UnicodeString conversions

void UnicodeString::AssignUtf8(const char* text) {
  Clear();
  if (text == nullptr || *text == '\0') return;
  const size_t bytes = strlen(text);
  const int n = checkedLength(utf8CodePointCount(text, bytes));
  if (n == 0) return;
  SetLength(n);
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const size_t len = utf8SeqLen(static_cast<unsigned char>(text[pos]));
    char16_t unit;
    if (len > bytes - pos || utf8ToUtf16Buffer(text + pos, len, &unit, 1) != 1) {
      // A sequence cut off by the end of the text is dropped.
      SetLength(i);
      return;
    }
    _chars[i] = static_cast<wchar_t>(unit);
    pos += len;
  }
}

void UnicodeString::ToAnsi(LongString& out) const { out.Assign(_chars, Length()); }

void UnicodeString::ToUtf8(LongString& out) const {
  const int n = Length();
  if (n == 0) {
    out.SetLength(0);
    return;
  }
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += utf8CodePointSize(static_cast<char32_t>(_chars[i]));
  out.SetLength(checkedLength(total));
  char* p = out.data();
  for (int i = 0; i < n; ++i) p = utf8CatCodePoint(p, static_cast<char32_t>(_chars[i]));
}

// ---------------------------------------------------------------------------
// UnicodeMemBuf

UnicodeMemBuf::UnicodeMemBuf(const UnicodeMemBuf& other) {
  if (other._buffer.Size() != 0) _buffer.Assign(other._buffer.Data(), other._buffer.Size());
}

// Each Assign fills a new buffer before taking it over, so its source may be
// this object's own text.
void UnicodeMemBuf::Assign(const char* text) {
  const int n = text != nullptr ? checkedLength(strlen(text)) : 0;
  MemoryBuffer fresh;
  fresh.SetSize(charBytes(static_cast<size_t>(n) + 1));
  wchar_t* chars = reinterpret_cast<wchar_t*>(fresh.Data());
  for (int i = 0; i < n; ++i) chars[i] = Cp1251ToUnicode(static_cast<unsigned char>(text[i]));
  chars[n] = kNulChar;
  _buffer.MoveFrom(fresh);
}

void UnicodeMemBuf::Assign(const wchar_t* s) {
  const size_t n = s != nullptr ? static_cast<size_t>(checkedLength(wcslen(s))) : 0;
  MemoryBuffer fresh;
  fresh.SetSize(charBytes(n + 1));
  wchar_t* chars = reinterpret_cast<wchar_t*>(fresh.Data());
  if (n != 0) memcpy(chars, s, charBytes(n));
  chars[n] = kNulChar;
  _buffer.MoveFrom(fresh);
}

void UnicodeMemBuf::Assign(const wchar_t* s, int n) {
  if (n < 0) n = 0;
  if (n == INT_MAX) ThrowStorageError();
  MemoryBuffer fresh;
  fresh.SetSize(charBytes(static_cast<size_t>(n) + 1));
  wchar_t* chars = reinterpret_cast<wchar_t*>(fresh.Data());
  // wcsncpy stops at a 0 in s and pads with 0 up to n.
  if (s != nullptr)
    wcsncpy(chars, s, static_cast<size_t>(n));
  else
    wmemset(chars, kNulChar, static_cast<size_t>(n));
  chars[n] = kNulChar;
  _buffer.MoveFrom(fresh);
}

int UnicodeMemBuf::Length() const {
  KOV_ASSERT_TEXT(_buffer.Size() % sizeof(wchar_t) == 0, "Size() % sizeof(wchar_t) == 0");
  return static_cast<int>(_buffer.Size() / sizeof(wchar_t)) - 1;
}

void UnicodeMemBuf::SetLength(int n) {
  KOV_ASSERT(n >= 0);
  if (n == INT_MAX) ThrowStorageError();
  _buffer.SetSize(charBytes(static_cast<size_t>(n) + 1));
  Begin()[n] = kNulChar;
}

void UnicodeMemBuf::Append(const wchar_t* s, int n) {
  if (_buffer.Size() == 0) SetLength(0);
  if (n <= 0) return;
  const int old = Length();
  if (n >= INT_MAX - old) ThrowStorageError();
  // Doubling growth keeps repeated appends linear; a failed growth leaves
  // the text as it was.
  const size_t need = charBytes(static_cast<size_t>(old) + static_cast<size_t>(n) + 1);
  if (_buffer.AllocSize() < need) {
    // The growth moves the text from under a source that lies in it.
    const ptrdiff_t own = s != nullptr ? offsetWithin(s, Begin(), static_cast<size_t>(old)) : -1;
    _buffer.Allocate(std::max(need, 2 * _buffer.AllocSize()));
    if (own >= 0) s = Begin() + own;
  }
  _buffer.SetSize(need);
  wchar_t* end = Begin() + old;
  // As in Assign, a null text stands for 0 characters.
  if (s != nullptr)
    memcpy(end, s, charBytes(static_cast<size_t>(n)));
  else
    wmemset(end, kNulChar, static_cast<size_t>(n));
  end[n] = kNulChar;
}

bool UnicodeMemBuf::operator==(const wchar_t* s) const {
  const wchar_t* own = Begin();
  return wcscmp(own != nullptr ? own : L"", s != nullptr ? s : L"") == 0;
}

long UnicodeMemBuf::AsInteger(const wchar_t* s) { return wcstol(s, nullptr, 0); }

double UnicodeMemBuf::AsDouble(const wchar_t* s) { return wcstod(s, nullptr); }

}  // namespace kov
