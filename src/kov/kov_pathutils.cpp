/*
 * Edits path text inside a fixed buffer, or in a string passed by the caller. Whatever lengthens
 * the buffer goes through appendText, which enforces the capacity and the terminating NUL, while
 * the other edits only shorten or replace characters in place. Length is not stored but measured
 * with strlen each time, so text written through data() is picked up without further calls.
 */
#include "kov_pathutils.h"

#include <cstring>

#include "kov_assert.h"

namespace kov {

namespace {

void replaceBackslashes(char* text, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\\') text[i] = '/';
  }
}

}  // namespace

// The buffer is emptied before the text is read, so passing this path's own text leaves it empty.
void FilePath::Assign(const char* text) noexcept {
  _text[0] = '\0';
  if (text != nullptr) appendText(text, strlen(text));
}

size_t FilePath::Length() const noexcept { return strlen(_text); }

void FilePath::appendText(const char* text, size_t length) noexcept {
  const size_t used = strlen(_text);
  // Relies on used never exceeding kMaxLength, or the unsigned subtraction would wrap. With 4090
  // characters held and 10 to add, 6 are taken.
  size_t n = length < kMaxLength - used ? length : kMaxLength - used;
  // A NUL inside a view or string would end the path there anyway.
  if (const void* nul = memchr(text, '\0', n)) n = static_cast<size_t>(static_cast<const char*>(nul) - text);
  memcpy(_text + used, text, n);
  _text[used + n] = '\0';
}

void FilePath::Normalize() noexcept { normalize(_text); }

void FilePath::NormalizeUnix() noexcept { normalize(_text); }

// Compares with the last character kept, not the last one read, so "a///b" becomes "a/b". Writing
// never overtakes reading, which makes one buffer enough.
void FilePath::RemovesExtraSlash(bool) noexcept {
  char* out = _text;
  for (const char* in = _text; *in != '\0'; ++in) {
    if (*in == '/' && out != _text && out[-1] == '/') continue;
    *out++ = *in;
  }
  *out = '\0';
}

void FilePath::AppendSlash() noexcept {
  const size_t used = strlen(_text);
  if (used > 0 && _text[used - 1] != '/') appendText("/", 1);
}

void FilePath::AppendName(const char* name) noexcept {
  AppendSlash();
  if (name != nullptr) appendText(name, strlen(name));
}

void FilePath::AppendName(StringView name) noexcept {
  AppendSlash();
  // An empty view may hold a null pointer, which must not reach memchr or memcpy.
  if (!name.empty()) appendText(name.data(), name.size());
}

void FilePath::AppendName(const LongString& name) noexcept {
  AppendSlash();
  appendText(name.c_str(), static_cast<size_t>(name.Length()));
}

void FilePath::AppendName(const StringBuffer& name) noexcept {
  AppendSlash();
  appendText(name.c_str(), static_cast<size_t>(name.Length()));
}

// "a/b/" gives "a/b", and "/etc" gives an empty path rather than "/".
void FilePath::ExtractPath() noexcept {
  Normalize();
  char* slash = strrchr(_text, '/');
  if (slash != nullptr) {
    *slash = '\0';
  } else {
    _text[0] = '\0';
  }
}

void FilePath::ExtractName() noexcept {
  Normalize();
  const char* slash = strrchr(_text, '/');
  // The ranges overlap, hence memmove; the extra byte moves the NUL along. A path ending in '/'
  // becomes empty.
  if (slash != nullptr) memmove(_text, slash + 1, strlen(slash + 1) + 1);
}

void FilePath::ReplaceExtension(const char* ext) noexcept {
  Normalize();
  char* dot = strrchr(_text, '.');
  // A dot with a slash behind it belongs to a folder, as in "a.d/file", and is no extension.
  if (dot != nullptr && strchr(dot, '/') != nullptr) dot = nullptr;
  const bool noExt = ext == nullptr || ext[0] == '\0';
  if (dot != nullptr) {
    // Keeps or cuts the dot so that exactly one remains: "a.txt" is cut to "a." for "log" and to
    // "a" for ".log", and both end as "a.log".
    if (noExt || ext[0] == '.') {
      *dot = '\0';
    } else {
      dot[1] = '\0';
    }
  } else if (!noExt && ext[0] != '.') {
    appendText(".", 1);
  }
  if (!noExt) appendText(ext, strlen(ext));
}

void FilePath::DeleteSlash() noexcept {
  const size_t used = strlen(_text);
  if (used > 0 && _text[used - 1] == '/') _text[used - 1] = '\0';
}

bool FilePath::IsRelative(const char* path) {
  KOV_ASSERT(path);
  // Also guarantees that the second character exists before the test for ':' below relies on it.
  if (path[0] == '\0' || path[1] == '\0') return true;
  return path[0] != '/' && path[1] != ':';
}

const char* FilePath::GetNamePtr(const char* path) noexcept {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Unlike AppendSlash, this adds a slash to an empty text and accepts a trailing '\' as a
// separator.
void FilePath::appendSlash(LongString& path) {
  const int length = path.Length();
  if (length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\')) return;
  path.Add("/");
}

void FilePath::normalize(char* text) noexcept {
  if (text != nullptr) replaceBackslashes(text, strlen(text));
}

void FilePath::encodeForOs(const LongString& path, LongString& out) {
  out = path;
  const auto length = static_cast<size_t>(out.Length());
  if (memchr(out.c_str(), '\\', length) == nullptr) return;
  // The assignment may share the block with `path`, so `out` needs its own copy before the
  // in-place edit, or the source would change too.
  out.Unique();
  replaceBackslashes(out.data(), length);
}

void FilePath::encodeForOs(const char* path, LongString& out) {
  out.Assign(path);
  const auto length = static_cast<size_t>(out.Length());
  if (memchr(out.c_str(), '\\', length) == nullptr) return;
  out.Unique();
  replaceBackslashes(out.data(), length);
}

}  // namespace kov
