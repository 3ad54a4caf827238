// Locale-dependent case conversion and code points to Windows-1251.
#include <cctype>
#include <climits>

#include "kov_assert.h"
#include "kov_encodings.h"
#include "kov_except.h"
#include "kov_strings.h"
#include "kov_vectors.h"

namespace kov {

void LongString::changeCase(int (*convert)(int)) {
  if (_chars[0] == '\0') return;
  Unique();
  // Stops at the first NUL: bytes after an embedded NUL are left alone.
  for (char* p = _chars; *p != '\0'; ++p) *p = static_cast<char>(convert(static_cast<unsigned char>(*p)));
}

void LongString::LowerCase() { changeCase(tolower); }

void LongString::UpperCase() { changeCase(toupper); }

void LongString::Assign(const wchar_t* str, int str_len) {
  KOV_ASSERT(str != 0 || str_len == 0);
  KOV_ASSERT(str_len >= 0);
  SetLength(str_len);
  for (int i = 0; i < str_len; ++i) _chars[i] = codePointToCp1251(static_cast<char32_t>(str[i]));
}

void StringToLower(char* s) {
  if (s == nullptr) return;
  for (; *s != '\0'; ++s) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// ---------------------------------------------------------------------------
// UnicodeString and 16-bit units: wchar_t is 32 bits wide here.

void Utf16ToUnicodeString(const unsigned short* units, size_t n, UnicodeString& out) {
  if (n > static_cast<size_t>(INT_MAX)) ThrowStorageError();
  out.SetLength(static_cast<int>(n));
  wchar_t* chars = out.data();
  for (size_t i = 0; i < n; ++i) chars[i] = static_cast<wchar_t>(units[i]);
}

void UnicodeStringToUtf16(const wchar_t* chars, size_t n, Vector<unsigned short>& out) {
  if (n > static_cast<size_t>(INT_MAX)) ThrowStorageError();
  const int count = static_cast<int>(n);
  out.SetCount(count);
  for (int i = 0; i < count; ++i) out[i] = static_cast<unsigned short>(chars[i]);
}

}  // namespace kov
