// Test hooks of kov_fileio_unix.cpp; not part of the library's interface.
#pragma once

namespace kov::internal {

// Makes the desktop operations start `opener` in place of
// "/usr/bin/xdg-open" and `fileManager` in place of "/usr/bin/dbus-send";
// null restores either. The texts must outlive their use. Not synchronised.
void SetDesktopPrograms(const char* opener, const char* fileManager);

// Called after every fsync the file layer makes, with the descriptor synced
// and whether it is a folder's; null (the default) turns it off. Lets tests
// see that replaced files and their folders reach the device, and when.
// Not synchronised.
using SyncObserver = void (*)(int fd, bool folder);
void SetSyncObserver(SyncObserver observer);

}  // namespace kov::internal
