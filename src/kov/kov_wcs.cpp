// UnicodeString blocks and their operations.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "kov_assert.h"
#include "kov_except.h"
#include "kov_strings.h"

namespace kov {

namespace {

// Balanced use never brings this count down to 1, so the block is never
// resized in place nor freed.
constexpr int32_t kEmptyBlockRefCount = 10000;

struct EmptyBlock {
  UnicodeString::Header header;
  wchar_t chars[1];
};
constinit EmptyBlock emptyString{{kEmptyBlockRefCount, 0}, {L'\0'}};

size_t blockSize(int n) { return sizeof(UnicodeString::Header) + (static_cast<size_t>(n) + 1) * sizeof(wchar_t); }

size_t charBytes(int n) { return static_cast<size_t>(n) * sizeof(wchar_t); }

int checkedLength(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) ThrowStorageError();
  return static_cast<int>(n);
}

}  // namespace

wchar_t* UnicodeString::getEmptyString() noexcept {
  emptyString.header.refCount.fetch_add(1, std::memory_order_relaxed);
  return emptyString.chars;
}

wchar_t* UnicodeString::AllocString(int n) {
  if (n < 0) ThrowStorageError();
  void* block = malloc(blockSize(n));
  if (block == nullptr) ThrowStorageError();
  Header* h = new (block) Header{1, n};
  wchar_t* chars = reinterpret_cast<wchar_t*>(h + 1);
  chars[n] = L'\0';
  return chars;
}

wchar_t* UnicodeString::ReallocString(wchar_t* chars, int n) {
  if (n < 0) ThrowStorageError();
  Header* h = header(chars);
  if (h->refCount.load(std::memory_order_acquire) == 1) {
    void* block = realloc(h, blockSize(n));
    if (block == nullptr) ThrowStorageError();
    h = static_cast<Header*>(block);
    h->length = n;
    chars = reinterpret_cast<wchar_t*>(h + 1);
    chars[n] = L'\0';
    return chars;
  }
  wchar_t* fresh = AllocString(n);
  memcpy(fresh, chars, charBytes(std::min(n, h->length)));
  // Copy first, release after: another holder may drop the old block any time.
  FreeString(chars);
  return fresh;
}

void UnicodeString::FreeString(wchar_t* chars) noexcept {
  Header* h = header(chars);
  if (h->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) free(h);
}

wchar_t* UnicodeString::copyChars(const wchar_t* s, int n) {
  wchar_t* chars = AllocString(n);
  memcpy(chars, s, charBytes(n));
  return chars;
}

UnicodeString::UnicodeString(const UnicodeString& other) noexcept : _chars(other._chars) {
  header(_chars)->refCount.fetch_add(1, std::memory_order_relaxed);
}

UnicodeString::UnicodeString(const wchar_t* s)
    : _chars(s != nullptr && *s != L'\0' ? copyChars(s, checkedLength(wcslen(s))) : getEmptyString()) {}

UnicodeString& UnicodeString::operator=(const UnicodeString& other) noexcept {
  wchar_t* old = _chars;
  header(other._chars)->refCount.fetch_add(1, std::memory_order_relaxed);
  _chars = other._chars;
  FreeString(old);
  return *this;
}

// Both forms copy before they give up the old block: the source may lie in it.
void UnicodeString::Assign(const WideChar* str, int n) {
  wchar_t* fresh = n > 0 && str != nullptr ? copyChars(str, n) : getEmptyString();
  FreeString(_chars);
  _chars = fresh;
  // Checked once the old block is given up: a failure leaves the string empty.
  if (n > 0) KOV_ASSERT(str);
}

void UnicodeString::Assign(const wchar_t* s) {
  wchar_t* fresh = s != nullptr && *s != L'\0' ? copyChars(s, checkedLength(wcslen(s))) : getEmptyString();
  FreeString(_chars);
  _chars = fresh;
}

void UnicodeString::Clear() {
  wchar_t* old = _chars;
  _chars = getEmptyString();
  FreeString(old);
}

wchar_t& UnicodeString::operator[](int index) {
  KOV_ASSERT(ValidIndex(index));
  return _chars[index];
}

void UnicodeString::Unique() {
  const Header* h = header(_chars);
  if (h->refCount.load(std::memory_order_acquire) <= 1 || h->length == 0) return;
  wchar_t* fresh = copyChars(_chars, h->length);
  FreeString(_chars);
  _chars = fresh;
}

void UnicodeString::SetLength(int n) {
  if (n <= 0) {
    Clear();
    return;
  }
  _chars = ReallocString(_chars, n);
}

void UnicodeString::Add(const wchar_t* s) {
  if (s == nullptr || *s == L'\0') return;
  Add(s, checkedLength(wcslen(s)));
}

void UnicodeString::Add(const wchar_t* str, int n) {
  if (n <= 0) return;
  KOV_ASSERT(str);
  const int oldLength = Length();
  if (n > INT_MAX - oldLength) ThrowStorageError();
  // The growth moves or copies the block: a source in it is read from the new one.
  const ptrdiff_t own = offsetWithin(str, _chars, static_cast<size_t>(oldLength));
  _chars = ReallocString(_chars, oldLength + n);
  memcpy(_chars + oldLength, own >= 0 ? _chars + own : str, charBytes(n));
}

void UnicodeString::changeCase(int (*convert)(int)) {
  if (Length() == 0) return;
  Unique();
  // The byte-wise locale functions are defined for 0..255 only; an embedded
  // 0 ends the walk.
  for (wchar_t* p = _chars; *p != L'\0'; ++p) {
    const auto c = static_cast<uint32_t>(*p);
    if (c <= UCHAR_MAX) *p = static_cast<wchar_t>(convert(static_cast<int>(c)));
  }
}

void UnicodeString::LowerCase() { changeCase(tolower); }

void UnicodeString::UpperCase() { changeCase(toupper); }

}  // namespace kov
