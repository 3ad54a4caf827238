// kov::FilePath: the library's path value, a fixed-capacity character buffer
// edited in place with '/' as the separator, so that building a path never
// allocates. Static members work on plain texts and kov::LongString values.
//
// The text is always NUL-terminated and at most kMaxLength characters long;
// every edit that would pass that length stops there without a report.
// Normalize, NormalizeUnix, ExtractPath, ExtractName and ReplaceExtension turn
// every '\' into '/' first; the other members treat '\' as an ordinary
// character. A FilePath belongs to one thread at a time.
#pragma once

#include <cstddef>

#include "kov_strings.h"

namespace kov {

inline constexpr char DIR_SEPARATOR = '/';

class FilePath {
 public:
  static constexpr size_t kMaxLength = 4096;

  // The empty path.
  FilePath() noexcept { _text[0] = '\0'; }
  // A path from `text` (null gives empty); at most kMaxLength characters are
  // taken.
  explicit FilePath(const char* text) noexcept { Assign(text); }
  void Assign(const char* text) noexcept;

  const char* c_str() const noexcept { return _text; }
  operator const char*() const noexcept { return _text; }
  // The kMaxLength + 1 bytes of the buffer, for filling it in place (e.g. by
  // GetExeFileName or AssignString); keep it NUL-terminated.
  char* data() noexcept { return _text; }
  size_t Length() const noexcept;
  bool IsEmpty() const noexcept { return _text[0] == '\0'; }

  // Every '\' becomes '/'. The two are the same.
  void Normalize() noexcept;
  void NormalizeUnix() noexcept;
  // Collapses every run of '/' into one; '\' is no separator here. The flag
  // does not change the result.
  void RemovesExtraSlash(bool flag) noexcept;
  // Appends '/' unless the path is empty or already ends in '/'.
  void AppendSlash() noexcept;
  // AppendSlash, then the name. The slash test looks at the held text only,
  // so a name starting with '/' after a trailing '/' doubles it. A null name
  // appends nothing after the slash.
  void AppendName(const char* name) noexcept;
  void AppendName(StringView name) noexcept;
  void AppendName(const LongString& name) noexcept;
  void AppendName(const StringBuffer& name) noexcept;
  // Normalizes, then cuts at the last '/' (the '/' goes too); a path without
  // '/' becomes empty.
  void ExtractPath() noexcept;
  // Normalizes, then keeps what follows the last '/'; a path without '/'
  // is unchanged.
  void ExtractName() noexcept;
  // Normalizes, then replaces, adds or removes the extension: the last '.'
  // that no '/' follows (a hidden file's leading dot counts). With a dot, a
  // null or empty `ext` removes the dot and what follows, otherwise the
  // extension becomes `ext` ("log" and ".log" alike). Without one, `ext` is
  // appended after a '.' (its own leading '.' when it has one).
  void ReplaceExtension(const char* ext) noexcept;
  // Removes one trailing '/'.
  void DeleteSlash() noexcept;
  // The canonical absolute path (realpath); unchanged when that fails, e.g.
  // for a path that does not exist.
  void FullPath() noexcept;
  // "TMPDIR" when it is set and shorter than kMaxLength characters (an empty
  // value included), else "/tmp".
  void GetTempDirectory() noexcept;

  // True for texts of fewer than two characters; otherwise false when the
  // text starts with '/' or its second character is ':'. Null fails the
  // assertion "path".
  static bool IsRelative(const char* path);
  // Just after the last '/' of `path`, or `path` when it has none.
  static const char* GetNamePtr(const char* path) noexcept;
  // Appends DIR_SEPARATOR unless `path` ends in '/' or '\'; "" becomes "/".
  static void appendSlash(LongString& path);
  // Every '\' becomes '/' in place; null is ignored.
  static void normalize(char* text) noexcept;
  // `out` = `path` with every '\' turned into '/'. Without a '\' the two
  // share one block (no copy).
  static void encodeForOs(const LongString& path, LongString& out);
  static void encodeForOs(const char* path, LongString& out);
  // `out` = "HOME" (empty when unset). Always true.
  static bool GetLocalDirectory(LongString& out);
  // The per-user cache folder: "XDG_CACHE_HOME" when set and absolute, else
  // "HOME" + "/.cache" (nothing when HOME is empty). The folder itself (one
  // level) is made when missing; a failure there is ignored. True when `out`
  // is not empty.
  static bool GetAppdataDirectory(LongString& out);

 private:
  void appendText(const char* text, size_t length) noexcept;

  char _text[kMaxLength + 1];
};

}  // namespace kov
