/*
 * Fills paths from the environment and the file system: canonical paths through realpath, and the
 * temporary, home and cache folders from environment variables, some with fallbacks.
 */
#include <limits.h>
#include <stdlib.h>

#include <cstring>

#include "kov_fileio_unix.h"
#include "kov_pathutils.h"

namespace kov {

namespace {

constexpr char kDefaultTempDirectory[] = "/tmp";
constexpr char kCacheSuffix[] = "/.cache";

}  // namespace

void FilePath::FullPath() noexcept {
  char resolved[PATH_MAX];
  // A path that does not resolve, such as a missing file, leaves the object's text unchanged.
  if (realpath(_text, resolved) != nullptr) Assign(resolved);
}

void FilePath::GetTempDirectory() noexcept {
  const char* value = getenv("TMPDIR");
  Assign(value != nullptr && strlen(value) < kMaxLength ? value : kDefaultTempDirectory);
}

bool FilePath::GetLocalDirectory(LongString& out) {
  out.Assign(getenv("HOME"));
  return true;
}

bool FilePath::GetAppdataDirectory(LongString& out) {
  const char* cache = getenv("XDG_CACHE_HOME");
  LongString folder;
  // A relative value is ignored, so the cache then goes under HOME.
  if (cache != nullptr && cache[0] != '\0' && !IsRelative(cache)) {
    folder.Assign(cache);
  } else {
    folder.Assign(getenv("HOME"));
    if (!folder.IsEmpty()) folder.Add(kCacheSuffix);
  }
  if (!folder.IsEmpty() && !File::DirectoryExists(folder.c_str())) TryMakeDirectory(folder.c_str());
  out = folder;
  return !out.IsEmpty();
}

}  // namespace kov
