// Test hooks of kov_fileio_unix.cpp; not part of the library's interface.
#pragma once

namespace kov::internal {

// Makes the desktop operations start `opener` in place of
// "/usr/bin/xdg-open" and `fileManager` in place of "/usr/bin/dbus-send";
// null restores either. The texts must outlive their use. Not synchronised.
void SetDesktopPrograms(const char* opener, const char* fileManager);

// The system calls of the file layer at which a test can step in.
enum class FileCall {
  kSeekToEnd,   // lseek(SEEK_END) of File::SeekToEnd
  kWrite,       // a write or sendfile of new content
  kOwner,       // fchown of a new file to the owner of the file it replaces
  kRename,      // the rename of a finished new file to its name
  kSync,        // fsync of a file's data
  kFolderSync,  // fsync of a folder whose names changed
  kLockWait,    // the wait for another writer's temporary file to be done,
                // before its first step; its deadline is the whole call's
  kUnnamedFile, // open(O_TMPFILE) of a new file without a name (fd -1)
  kLogLockPause, // one pause of the log's wait for another process's write
                 // lock on one of its files; an error number ends the wait
};

// Called just before each of those calls with the descriptor it works on
// (-1 for a rename). 0 lets the call go ahead; an error number makes it fail
// with that number without being made. Lets tests see what reaches the
// device and when, pause a writer at an exact step, or fail one step. Null
// (the default) turns it off. Not synchronised: set it while no other thread
// uses the file layer; it may be called from any thread.
using CallHook = int (*)(FileCall call, int fd);
void SetCallHook(CallHook hook);

// Asks the hook about a step made outside this file (the log's writes and
// lock waits): true, with errno set to its error number, when it refuses
// `call` on `fd`; false without a hook.
bool HookRefuses(FileCall call, int fd);

}  // namespace kov::internal
