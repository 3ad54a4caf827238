// Test hooks of kov_fileio_unix.cpp; not part of the library's interface.
#pragma once

namespace kov::internal {

// Makes the desktop operations start `opener` in place of
// "/usr/bin/xdg-open" and `fileManager` in place of "/usr/bin/dbus-send";
// null restores either. The texts must outlive their use. Not synchronised.
void SetDesktopPrograms(const char* opener, const char* fileManager);

}  // namespace kov::internal
