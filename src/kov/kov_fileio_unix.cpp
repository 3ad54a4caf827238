#include "kov_fileio_unix.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "kov_array.h"
#include "kov_except.h"
#include "kov_fileio_unix_internal.h"
#include "kov_log.h"
#include "kov_tasks.h"
#include "kov_unix.h"

namespace kov {

namespace {

constexpr mode_t kNewFilePermissions = 0644;
constexpr mode_t kNewDirectoryPermissions = 0755;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kAllWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

constexpr int kAccessMask = 0x3;
constexpr int kCreationShift = 8;
constexpr int kCreationMask = 0x3;
// Indexed by bits 0-1 and bits 8-9 of an open mode.
const int access_mode[] = {O_RDONLY, O_RDONLY, O_WRONLY, O_RDWR};
const int creation_disposition[] = {0, O_CREAT | O_EXCL, O_CREAT, O_CREAT | O_TRUNC};

int openFlags(int mode) {
  return access_mode[mode & kAccessMask] | creation_disposition[(mode >> kCreationShift) & kCreationMask];
}

constexpr size_t kCopyBufferSize = 1024;
constexpr char kUniqueNamePrefix[] = "file";
constexpr int kRandomChars = 7;
// The name a new file has while it is written, after its target's.
constexpr char kTemporarySuffix[] = ".tmp";
// How long a writer waits for another one's temporary file before it gives
// up, and how often it looks again meanwhile.
constexpr uint64_t kOtherWriterWaitMs = 5000;
constexpr unsigned kLockRetryMs = 10;
// One write(2) of a regular file moves at most about 2 GiB.
constexpr unsigned kMaxWritePiece = 1u << 30;
// An unnamed file is linked in through its descriptor's name.
constexpr char kProcDescriptorPrefix[] = "/proc/self/fd/";
constexpr size_t kMaxIntDigits = 11;
constexpr char kNameAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kAlphabetSize = sizeof kNameAlphabet - 1;

// Fills `out` with `n` characters of kNameAlphabet from the system's random
// source. Bytes from 248 on are dropped: they would favour the first
// characters.
void drawNameCharacters(char* out, int n) {
  constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;
  int filled = 0;
  while (filled < n) {
    uint8_t bytes[16];
    const ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got < 0) ThrowLastErrorFmt("getrandom(bytes, sizeof bytes, 0)");
    for (ssize_t i = 0; i < got && filled < n; ++i) {
      if (bytes[i] < kUnbiasedLimit) out[filled++] = kNameAlphabet[bytes[i] % kAlphabetSize];
    }
  }
}

internal::CallHook callHook = nullptr;

// The calls a test can step into (internal::SetCallHook): each fails with the
// hook's error number instead of being made when the hook gives one.
bool hookRefuses(internal::FileCall call, int fd) {
  if (callHook == nullptr) return false;
  const int error = callHook(call, fd);
  if (error == 0) return false;
  errno = error;
  return true;
}
int fsyncStep(int fd, internal::FileCall call) { return hookRefuses(call, fd) ? -1 : fsync(fd); }
ssize_t writeStep(int fd, const void* data, size_t len) {
  return hookRefuses(internal::FileCall::kWrite, fd) ? -1 : write(fd, data, len);
}
int fchownStep(int fd, uid_t owner, gid_t group) {
  return hookRefuses(internal::FileCall::kOwner, fd) ? -1 : fchown(fd, owner, group);
}
int renameStep(const char* from, const char* to) {
  return hookRefuses(internal::FileCall::kRename, -1) ? -1 : rename(from, to);
}
int openUnnamedStep(const char* folder, mode_t permissions) {
  return hookRefuses(internal::FileCall::kUnnamedFile, -1) ? -1
                                                           : open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions);
}

// fsync of a file's data, failing as File::Flush fails.
void syncFile(int fd) {
  if (fsyncStep(fd, internal::FileCall::kSync) != 0) ThrowLastErrorFmt("fsync(handle)");
}

// One write(2) that must take all of `len`, failing as File::Write fails.
void writeOnce(int fd, const void* data, unsigned len) {
  const ssize_t n = writeStep(fd, data, len);
  if (n < 0) ThrowLastErrorFmt("write(handle, buffer, len)");
  if (static_cast<size_t>(n) != len) throw IOException("Write file error");
}

// Writes all of `data` in pieces one write(2) takes, then syncs it.
void writeWhole(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const unsigned piece = size < kMaxWritePiece ? static_cast<unsigned>(size) : kMaxWritePiece;
    writeOnce(fd, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  syncFile(fd);
}

LongString randomName(const char* prefix) {
  char chars[kRandomChars];
  drawNameCharacters(chars, kRandomChars);
  StringBuffer name;
  name.Append(prefix).Append(chars, kRandomChars);
  return LongString(name);
}

// The folder holding `path`: "." for a bare name, "/" for one at the root.
LongString folderOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return LongString(".");
  if (slash == path) return LongString("/");
  return LongString(path, static_cast<int>(slash - path));
}

// "name" appended to the absolute path `path` ("/" takes no second '/').
void appendName(LongString& path, StringView name) {
  if (path.Length() > 1) path.Add("/");
  path.Add(name.data(), static_cast<int>(name.size()));
}

// The absolute path `path` less its last name; "/" stays.
void cutLastName(LongString& path) {
  const int slash = static_cast<int>(strrchr(path.c_str(), '/') - path.c_str());
  path.SetLength(slash > 0 ? slash : 1);
}

// The kernel's rule for links in sticky folders that others may write
// (fs.protected_symlinks), which a path resolved in user space never meets:
// there a link is followed only when this process's user or the folder's
// owner made it. Anyone else could aim it at any file.
bool mayFollow(const struct stat& folder, const struct stat& link) {
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  return (folder.st_mode & kShared) != kShared || link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

[[noreturn]] void refuseLink(const char* link) {
  StringBuffer text;
  text.Append("\"").Append(link);
  text.Append("\" is a symbolic link that another user made in a sticky folder that others may write: it is not "
              "followed");
  throw IOException(text.c_str());
}

// As many links as the kernel follows in one path.
constexpr int kMaxLinksFollowed = 40;

// Resolves `path` as realpath(3) does, into `resolved`: absolute, without
// links, ".", ".." or doubled '/'; `status` is what lstat says of it. A link
// met on the way that mayFollow refuses throws IOException naming it, before
// anything behind it is looked at. `holder`, when given, gets what lstat says
// of the folder in which the last name walked was found: for a path that ends
// at a file, the file's folder. False, with errno set, when the path does not
// resolve: a name is missing, a link loop, a folder that cannot be searched,
// a name under one that is no folder.
bool resolvePath(const char* path, LongString& resolved, struct stat& status, struct stat* holder = nullptr) {
  if (path[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  if (path[0] == '/') {
    resolved.Assign("/");
  } else {
    const std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    if (cwd == nullptr) return false;
    resolved.Assign(cwd.get());
  }
  if (lstat(resolved.c_str(), &status) != 0) return false;
  struct stat lastFolder = status;
  LongString rest(path);
  int at = 0;
  int links = 0;
  while (at < rest.Length()) {
    if (rest[at] == '/') {
      if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      ++at;
      continue;
    }
    int end = at;
    while (end < rest.Length() && rest[end] != '/') ++end;
    const StringView name(rest.c_str() + at, static_cast<size_t>(end - at));
    at = end;
    if (name == ".") continue;
    if (name == "..") {
      cutLastName(resolved);
      if (lstat(resolved.c_str(), &status) != 0) return false;
      continue;
    }
    const struct stat folder = status;
    const int folderLength = resolved.Length();
    appendName(resolved, name);
    if (lstat(resolved.c_str(), &status) != 0) return false;
    lastFolder = folder;
    if (!S_ISLNK(status.st_mode)) continue;
    if (!mayFollow(folder, status)) refuseLink(resolved.c_str());
    if (++links > kMaxLinksFollowed) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(resolved.c_str(), target, sizeof target);
    if (n < 0) return false;
    if (n == static_cast<ssize_t>(sizeof target)) {
      errno = ENAMETOOLONG;
      return false;
    }
    // The link's text takes its place in what is left to walk.
    LongString next(target, static_cast<int>(n));
    next.Add(rest.c_str() + at, rest.Length() - at);
    rest = next;
    at = 0;
    if (target[0] == '/') {
      resolved.Assign("/");
      if (lstat(resolved.c_str(), &status) != 0) return false;
    } else {
      resolved.SetLength(folderLength);
      status = folder;
    }
  }
  if (holder != nullptr) *holder = lastFolder;
  return true;
}

// Users other than this process's may add and remove names in the folder
// `st`: all of them, or a group that is not this process's.
bool othersMayWrite(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid());
}

// This process's user or root, who may replace any file anyway.
bool isTrustedOwner(uid_t uid) { return uid == geteuid() || uid == 0; }

constexpr size_t kNameEntryBufferSize = 1024;
constexpr size_t kMaxNameEntryBufferSize = 1 << 20;

// Appends " (<name>)" of the entry that `lookup` (getpwuid_r, getgrgid_r)
// finds for `id`, in a buffer grown while it is too small; nothing where the
// system has no name for it.
template <typename Id, typename Entry>
void appendEntryName(StringBuffer& text, int (*lookup)(Id, Entry*, char*, size_t, Entry**), Id id,
                     char* Entry::*name) {
  for (size_t size = kNameEntryBufferSize; size <= kMaxNameEntryBufferSize; size *= 2) {
    const std::unique_ptr<char[]> buffer(new char[size]);
    Entry entry {};
    Entry* found = nullptr;
    const int error = lookup(id, &entry, buffer.get(), size, &found);
    if (error == ERANGE) continue;
    if (error == 0 && found != nullptr) text.Append(" (").Append(found->*name).Append(")");
    return;
  }
}

// "user 65534 (nobody)", or the number alone: who owns a file that is refused.
void appendUser(StringBuffer& text, uid_t uid) {
  text.Append("user ") << static_cast<unsigned long>(uid);
  appendEntryName(text, getpwuid_r, uid, &passwd::pw_name);
}

// "group 100 (users)", or the number alone.
void appendGroup(StringBuffer& text, gid_t gid) {
  text.Append("group ") << static_cast<unsigned long>(gid);
  appendEntryName(text, getgrgid_r, gid, &group::gr_name);
}

// A file of another user in a folder that others may write may have been put
// there by any of them.
[[noreturn]] void refuseForeignFile(const char* path, uid_t owner) {
  StringBuffer text;
  text.Append("\"").Append(path).Append("\" belongs to ");
  appendUser(text, owner);
  text.Append(", in a folder that other users may write: it is not used");
  throw IOException(text.c_str());
}

// A FIFO, a socket or a device node is no file to read or replace.
[[noreturn]] void refuseNotRegular(const char* path) {
  StringBuffer text;
  text.Append("\"").Append(path).Append("\" is not a regular file");
  throw IOException(text.c_str());
}

// Refuses, for a reading of `path`, what `st` says is not a regular file:
// a folder as open(2) would refuse writing it.
void requireRegular(const char* path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    ThrowLastErrorFmt("\"%s\"", path);
  }
  refuseNotRegular(path);
}

// Makes the missing folder `path` in its folder, resolved under the link
// rule, since mkdir follows no link at the last name; a name taken
// meanwhile, a link too, is resolved under the same rule instead. `resolved`
// and `status` then describe the folder. False, with errno set, when it
// cannot be made or what has the name does not resolve.
bool makeResolvedFolder(const char* path, LongString& resolved, struct stat& status) {
  if (!resolvePath(folderOf(path).c_str(), resolved, status)) return false;
  appendName(resolved, FilePath::GetNamePtr(path));
  if (mkdir(resolved.c_str(), kNewDirectoryPermissions) == 0) return lstat(resolved.c_str(), &status) == 0;
  return errno == EEXIST && resolvePath(path, resolved, status);
}

// Refuses the folder `path`, of status `st`, that users other than this
// process's may steer: another owner's, or one that others may write.
void requireOwnFolder(const char* path, const struct stat& st) {
  const bool trustedOwner = isTrustedOwner(st.st_uid);
  if (trustedOwner && !othersMayWrite(st)) return;
  StringBuffer text;
  text.Append("\"").Append(path).Append("\" ");
  if (!trustedOwner) {
    text.Append("belongs to ");
    appendUser(text, st.st_uid);
    text.Append(", not to this process's user or root");
  } else {
    text.Append("of ");
    appendUser(text, st.st_uid);
    text.Append(" may be written by ");
    if ((st.st_mode & S_IWOTH) != 0) {
      text.Append("other users");
    } else {
      appendGroup(text, st.st_gid);
    }
  }
  text.Append(": it is not used");
  throw IOException(text.c_str());
}

// The folder of a name about to change, opened beforehand so that it can be
// synced once the change is made: until then a power cut may undo it. A
// folder that this process may write and search but not read cannot be
// opened, and is not synced.
class Folder {
 public:
  explicit Folder(const char* path) : _path(folderOf(path)) {
    _fd = open(_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Folder() {
    if (_fd >= 0) close(_fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Syncs the folder once `name` has changed in it. The change is made and
  // every reader sees it, so a failed sync fails no call: it is written to
  // the log as an ERR line.
  void sync(const char* name) const {
    if (_fd < 0 || fsyncStep(_fd, internal::FileCall::kFolderSync) == 0) return;
    StringBuffer text;
    text.Append("The folder \"").Append(_path.c_str()).Append("\" could not be synced after \"").Append(name);
    text.Append("\" changed (");
    LastError::FormatLastError(text);
    text.Append("): the change is in place, but a power cut may undo it");
    WriteLog(ERR, text.c_str());
  }

 private:
  LongString _path;
  int _fd = -1;
};

// Renames `from` to `to` unless `to` exists.
bool renameNoReplace(const char* from, const char* to) {
  if (hookRefuses(internal::FileCall::kRename, -1)) return false;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // The file system does not know the flag; a link refuses an existing name too.
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

bool sameFile(int fd, const char* path) {
  struct stat open {};
  struct stat named {};
  return fstat(fd, &open) == 0 && lstat(path, &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Closes a descriptor at the end of a scope, errno kept.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() {
    const int error = errno;
    close(fd);
    errno = error;
  }
};

// A writer holds a lock on its temporary file for as long as the file has
// that name (an open file description's lock, so threads of one process
// exclude each other too). False, with errno set, when another holds it.
bool lockForWriting(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// The file system keeps no such locks: nothing tells a writer at work from
// one that was killed.
bool locksUnknown(int error) { return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP; }

// The end of the waits of one call for other writers (kov::Clock64): each
// file that takes the temporary name meanwhile is waited for only until then.
uint64_t otherWriterDeadline() { return Clock64() + kOtherWriterWaitMs; }

// Takes the lock of the temporary file `fd`, named `name`, waiting for a
// writer that holds it to let go: in steps of kLockRetryMs with an idle point
// before each (kov::Sleep), until `deadline`, the call's
// (otherWriterDeadline); a lock still held then throws IOException
// "\"<name>\" is held by another writer". Where the file system keeps no
// locks it returns at once.
void lockOrWait(int fd, const char* name, uint64_t deadline) {
  bool waiting = false;
  while (!lockForWriting(fd)) {
    if (locksUnknown(errno)) return;
    if (errno != EAGAIN && errno != EACCES) ThrowLastErrorFmt("fcntl(%s, F_OFD_SETLK)", name);
    if (Clock64() >= deadline) {
      StringBuffer text;
      text.Append("\"").Append(name).Append("\" is held by another writer");
      throw IOException(text.c_str());
    }
    if (!waiting && hookRefuses(internal::FileCall::kLockWait, fd)) {
      ThrowLastErrorFmt("fcntl(%s, F_OFD_SETLK)", name);
    }
    waiting = true;
    Sleep(kLockRetryMs);
  }
}

// Removes the name `name`, which a file that may not be waited for has.
void removeName(const char* name) {
  if (unlink(name) != 0 && errno != ENOENT) ThrowLastErrorFmt("unlink(%s)", name);
}

// Clears `name`, a temporary file's name, so that this writer can take it.
// What stands there goes at once when a killed run left it, and when it is
// no regular file of this process's user or of `owner`, the user whose
// writer may also be at work on the target; a writer of theirs still at work
// is waited for (lockOrWait) until it has renamed the file away, or until
// `deadline`. A name that cannot be cleared throws LastError "unlink(<name>)".
void makeWayFor(const char* name, uid_t owner, uint64_t deadline) {
  struct stat st {};
  if (lstat(name, &st) != 0) {
    if (errno != ENOENT) ThrowLastErrorFmt("lstat(%s)", name);
    return;
  }
  // No writer's file is a link or a node; a folder refuses to go.
  if (!S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != owner)) {
    removeName(name);
    return;
  }
  // A file that this process may not open cannot be waited for.
  const int fd = open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) removeName(name);
    return;
  }
  const ClosedAtEnd closed{fd};
  lockOrWait(fd, name, deadline);
  // Still the file that was locked: its writer is gone.
  if (sameFile(fd, name)) removeName(name);
}

// Creates the file `name`, locked for this writer, making way for one that
// stands there (makeWayFor, with `owner` and `deadline`). -1, with errno set,
// when the folder refuses it.
int createLocked(const char* name, mode_t permissions, uid_t owner, uint64_t deadline) {
  for (;;) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      makeWayFor(name, owner, deadline);
      continue;
    }
    try {
      lockOrWait(fd, name, deadline);
    } catch (...) {
      if (sameFile(fd, name)) unlink(name);
      close(fd);
      throw;
    }
    // Another writer may have taken the new file for one a killed run
    // left, and removed it, before the lock: then it is made again.
    if (sameFile(fd, name)) return fd;
    close(fd);
  }
}

// The name under which linkat finds the file of an open descriptor.
struct DescriptorPath {
  explicit DescriptorPath(int fd) { snprintf(text, sizeof text, "%s%d", kProcDescriptorPrefix, fd); }
  char text[sizeof kProcDescriptorPrefix + kMaxIntDigits];
};

// The new content of a file on its way to the file's name. Where the file
// system has unnamed files it is written without a name and gets one only
// once whole, so a killed writer leaves nothing; elsewhere it is written
// under its temporary name. Under that name ("<target>.tmp") it is locked,
// so that a second writer waits for it instead of taking the name from it,
// and one that a killed run left is removed by the next writer.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { discard(); }

  // Creates the file in the folder of `target`; a writer of `owner`'s, as of
  // this process's user, is waited for at the temporary name (makeWayFor),
  // now or when the file takes that name, until `deadline` in all. False,
  // with errno set, when the folder refuses the file; a temporary name that
  // cannot be cleared throws.
  bool create(const char* target, mode_t permissions, uid_t owner, uint64_t deadline) {
    _name.Assign(target);
    _name.Add(kTemporarySuffix);
    _owner = owner;
    _deadline = deadline;
    _fd = openUnnamedStep(folderOf(target).c_str(), permissions);
    if (_fd >= 0) return true;
    if (errno != EOPNOTSUPP && errno != EISDIR) return false;
    _fd = createLocked(_name.c_str(), permissions, owner, deadline);
    _named = _fd >= 0;
    return _named;
  }
  // The exact mode: the umask applied at creation.
  void setMode(mode_t mode) const {
    if (fchmod(_fd, mode) != 0) ThrowLastErrorFmt("fchmod(%s, 0%o)", _name.c_str(), static_cast<unsigned>(mode));
  }
  // Gives the finished file its temporary name, which it keeps until it is
  // renamed over its target.
  void takeTemporaryName() {
    if (_named) return;
    // Locked before it has a name: no other writer ever sees it unlocked.
    lockForWriting(_fd);
    while (!linkAs(_name.c_str())) {
      if (errno != EEXIST) ThrowLastErrorFmt("linkat(%s, %s)", DescriptorPath(_fd).text, _name.c_str());
      makeWayFor(_name.c_str(), _owner, _deadline);
    }
    _named = true;
  }
  // Gives the finished file the name `path` when no file has it. False,
  // with errno EEXIST, when one has.
  bool takeNewName(const char* path) {
    if (_named) {
      if (!renameNoReplace(_name.c_str(), path)) {
        if (errno == EEXIST) return false;
        ThrowLastErrorFmt("rename(%s, %s)", _name.c_str(), path);
      }
    } else if (!linkAs(path)) {
      if (errno == EEXIST) return false;
      ThrowLastErrorFmt("linkat(%s, %s)", DescriptorPath(_fd).text, path);
    }
    placed();
    return true;
  }
  // The file has its final name: nothing is left to remove. Closing it lets
  // go of its lock; fsync has already reported any write-back error.
  void placed() noexcept {
    close(_fd);
    _fd = -1;
    _named = false;
  }
  // Removes the file unless it has been placed.
  void discard() noexcept {
    if (_named) unlink(_name.c_str());
    _named = false;
    if (_fd >= 0) close(_fd);
    _fd = -1;
  }

  int fd() const { return _fd; }
  const LongString& name() const { return _name; }

 private:
  // Links the unnamed file in as `path`; false, with errno set, when it
  // cannot be.
  bool linkAs(const char* path) const {
    return linkat(AT_FDCWD, DescriptorPath(_fd).text, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
  }

  int _fd = -1;
  bool _named = false;
  uid_t _owner = 0;
  uint64_t _deadline = 0;
  LongString _name;
};

// Moves the bytes of `in` from `offset` on to `out` through a small buffer,
// for pairs of files that sendfile does not serve.
void copyByReading(int in, int out, off_t offset) {
  char buff[kCopyBufferSize];
  for (;;) {
    const ssize_t n = pread(in, buff, sizeof buff, offset);
    if (n < 0) ThrowLastErrorFmt("pread(fi.handle(), buff, sizeof buff, offset)");
    if (n == 0) return;
    const ssize_t written = writeStep(out, buff, static_cast<size_t>(n));
    if (written < 0) ThrowLastErrorFmt("write(fo.handle(), buff, n)");
    if (written != n) throw IOException("not all bytes written");
    offset += n;
  }
}

// Copies the first `size` bytes of `in` to `out`; the position of `in` stays.
void copyContent(int in, int out, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    // One call moves at most about 2 GiB, so larger files take several.
    const ssize_t n = hookRefuses(internal::FileCall::kWrite, out)
                          ? -1
                          : sendfile(out, in, &offset, static_cast<size_t>(size - offset));
    if (n < 0) {
      if (errno != EINVAL) ThrowLastErrorFmt("sendfile");
      copyByReading(in, out, offset);
      return;
    }
    // The source shrank under us.
    if (n == 0) throw IOException("not all bytes written");
  }
}

// The new content of a file: bytes in memory, or all of an open file.
struct Content {
  const void* data = nullptr;
  size_t bytes = 0;
  int source = -1;  // a file to copy from its start
  struct stat sourceStatus {};

  off_t size() const { return source < 0 ? static_cast<off_t>(bytes) : sourceStatus.st_size; }
  // Copying a file onto itself changes nothing.
  bool isSource(const struct stat& st) const {
    return source >= 0 && st.st_dev == sourceStatus.st_dev && st.st_ino == sourceStatus.st_ino;
  }
  // Writes it all to `fd` and syncs it; may be called again for another file.
  void writeTo(int fd) const {
    if (source < 0) {
      writeWhole(fd, data, bytes);
      return;
    }
    copyContent(source, fd, sourceStatus.st_size);
    syncFile(fd);
  }
};

Content memoryContent(const void* data, size_t size) {
  Content content;
  content.data = data;
  content.bytes = size;
  return content;
}

Content openSource(const char* from, File& source) {
  source.Open(from, File::modeRead);
  Content content;
  if (fstat(source.handle(), &content.sourceStatus) != 0) ThrowLastErrorFmt("fstat(handle, &st)");
  content.source = source.handle();
  return content;
}

// Makes sure `size` bytes fit into the file `fd` before its old content is
// given up: a full disk or a size limit fails here. A reservation that fails
// part way gives back the size it added.
void reserve(int fd, off_t size, const char* path) {
  if (size == 0) return;
  struct stat before {};
  if (fstat(fd, &before) != 0) ThrowLastErrorFmt("fstat(handle, &st)");
  const int error = posix_fallocate(fd, 0, size);
  if (error == 0) return;
  // The reservation's error is the one reported, given back or not.
  [[maybe_unused]] const int givenBack = ftruncate(fd, before.st_size);
  errno = error;
  ThrowLastErrorFmt("posix_fallocate(%s, 0, %lld)", path, static_cast<long long>(size));
}

// What has taken the name of a file since it was resolved is not written.
[[noreturn]] void refuseChanged(const char* path) {
  StringBuffer text;
  text.Append("\"").Append(path).Append("\" changed while it was being replaced: it is not written");
  throw IOException(text.c_str());
}

// Opens the file `path` to be written in place, neither following a link
// that has taken its name (refuseChanged) nor waiting for a FIFO's reader;
// O_NONBLOCK does nothing to the reads and writes of a regular file.
int openInPlace(const char* path) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Read access lets the system's emulation of the reservation look at the
  // old blocks; a file that may only be written is written all the same.
  int fd = open(path, O_RDWR | kFlags);
  if (fd < 0 && errno != ELOOP) fd = open(path, O_WRONLY | kFlags);
  if (fd >= 0) return fd;
  // A link, or a FIFO or socket without a reader.
  if (errno == ELOOP || errno == ENXIO) refuseChanged(path);
  ThrowLastErrorFmt("open(%s)", path);
}

// Writes `content` into the existing `path` the way an editor saving in
// place does: its inode, owner, other names and mode stay, but for
// `permissions` when that is not kKeepPermissions. Only the very file that
// `old` describes, as resolved, is written; anything else that has its name
// by now throws refuseChanged. The new size is reserved first; then the new
// bytes go over the old from the start and are synced, and only then is the
// file cut to their length and synced again. So the file is never empty on
// the way: a failure or a crash leaves the old bytes, the new ones, or the
// new ones' beginning over the old ones' rest.
void writeInPlace(const char* path, const struct stat& old, const Content& content, int permissions) {
  const ClosedAtEnd file{openInPlace(path)};
  struct stat st {};
  if (fstat(file.fd, &st) != 0) ThrowLastErrorFmt("fstat(handle, &st)");
  if (st.st_dev != old.st_dev || st.st_ino != old.st_ino) refuseChanged(path);
  const auto mode = static_cast<mode_t>(permissions);
  if (permissions != File::kKeepPermissions && (old.st_mode & kPermissionBits) != mode &&
      fchmod(file.fd, mode) != 0) {
    ThrowLastErrorFmt("fchmod(%s, 0%o)", path, static_cast<unsigned>(mode));
  }
  reserve(file.fd, content.size(), path);
  content.writeTo(file.fd);
  if (fstat(file.fd, &st) != 0) ThrowLastErrorFmt("fstat(handle, &st)");
  if (st.st_size > content.size()) {
    if (ftruncate(file.fd, content.size()) != 0) ThrowLastErrorFmt("ftruncate(handle, file_size)");
    syncFile(file.fd);
  }
}

// A folder that refuses new files to this process may still let it write a
// file in place.
bool refusesNewFiles(int error) { return error == EACCES || error == EPERM; }
// This process may not give a file that owner or group.
bool refusesOwner(int error) { return error == EPERM || error == EINVAL; }

// Gives the new file `fd` (named `path`) the owner and group of `old`, or
// the group alone where this process may set only that; says in `result`
// which of the two the new file has not got.
void giveOwner(int fd, const char* path, const struct stat& old, ReplaceResult& result) {
  if (fchownStep(fd, old.st_uid, old.st_gid) == 0) return;
  if (!refusesOwner(errno)) ThrowLastErrorFmt("fchown(%s)", path);
  struct stat made {};
  if (fstat(fd, &made) != 0) ThrowLastErrorFmt("fstat(handle, &st)");
  result.ownerLost = made.st_uid != old.st_uid;
  if (made.st_gid == old.st_gid) return;
  if (fchownStep(fd, static_cast<uid_t>(-1), old.st_gid) == 0) return;
  if (!refusesOwner(errno)) ThrowLastErrorFmt("fchown(%s)", path);
  result.groupLost = true;
}

// What a replacement does where a new file cannot be what the target was:
// the target has other names, or an owner that this process may not give.
enum class Identity {
  kNewFile,  // the new file takes the target's place all the same
  kKeep,     // the target is written in place
  // The new file is this process's own, whatever the target's owner;
  // written in place only where the target is this process's already.
  kOwnFile,
};

// Gives the file at `path` the new `content`; a symbolic link is followed,
// under the link rule, to the file it names, and one that names nothing is
// replaced by the new file. The content goes to a temporary file (class
// Temporary) that gets the target's owner, group and mode (or `permissions`), is
// synced and renamed over the target, then the folder is synced. The target
// is written in place instead where the folder refuses new files, where the
// rename is refused as busy (a file mounted onto its name), and, with
// Identity::kKeep, where a new file could not be what the target was. With
// Identity::kOwnFile the temporary file keeps the owner it was made with,
// and an in-place write that would leave the content in a file of another
// user fails with the error that stopped the new file instead. A file made
// where none was gets `permissions`, or `newFileMode` less the umask.
ReplaceResult replace(const char* path, const Content& content, int permissions, mode_t newFileMode,
                      Identity identity) {
  const uint64_t deadline = otherWriterDeadline();
  LongString resolved;
  struct stat old {};
  // A path that resolves has been looked at to its end; one that does not
  // may still name a link that names nothing.
  const bool found = resolvePath(path, resolved, old);
  const char* target = found ? resolved.c_str() : path;
  const bool exists = found || lstat(target, &old) == 0;
  // Every name, the owner and the inode stay; nothing is lost to report.
  const auto inPlace = [&] {
    writeInPlace(target, old, content, permissions);
    return ReplaceResult{};
  };
  const bool regular = exists && S_ISREG(old.st_mode);
  if (exists && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    ThrowLastErrorFmt("open(%s)", path);
  }
  // A FIFO, a socket or a device node would be lost to a regular file.
  if (exists && !regular && !S_ISLNK(old.st_mode)) refuseNotRegular(path);
  if (regular) {
    // Writing it in place would be refused; renaming over it would not.
    if (faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) ThrowLastErrorFmt("open(%s)", path);
    if (content.isSource(old)) return {};
    if (identity == Identity::kKeep && old.st_nlink > 1) return inPlace();
  }

  const bool ownFile = identity == Identity::kOwnFile;
  const bool mayWriteInPlace = regular && (!ownFile || old.st_uid == geteuid());
  const bool exactMode = regular || permissions != File::kKeepPermissions;
  Temporary temporary;
  // Another writer of the target's owner may be at work on it too.
  const uid_t otherWriter = regular && !ownFile ? old.st_uid : geteuid();
  if (!temporary.create(target, exactMode ? S_IRUSR | S_IWUSR : newFileMode, otherWriter, deadline)) {
    if (mayWriteInPlace && refusesNewFiles(errno)) return inPlace();
    ThrowLastErrorFmt("open(%s)", temporary.name().c_str());
  }
  ReplaceResult result;
  if (regular) {
    result.linksDropped = old.st_nlink > 1;
    if (!ownFile) giveOwner(temporary.fd(), temporary.name().c_str(), old, result);
    if (identity == Identity::kKeep && (result.ownerLost || result.groupLost)) {
      temporary.discard();
      return inPlace();
    }
  }
  // After the owner, whose change clears the set-id bits; they are not
  // given to a file of another owner or group than the target's.
  if (exactMode) {
    mode_t mode = permissions != File::kKeepPermissions ? static_cast<mode_t>(permissions)
                                                        : old.st_mode & kPermissionBits;
    if (result.ownerLost || result.groupLost) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    temporary.setMode(mode);
  }
  content.writeTo(temporary.fd());
  temporary.takeTemporaryName();
  const Folder folder(target);
  if (renameStep(temporary.name().c_str(), target) != 0) {
    if (errno != EBUSY || !mayWriteInPlace) {
      ThrowLastErrorFmt("rename(%s, %s)", temporary.name().c_str(), target);
    }
    temporary.discard();
    return inPlace();
  }
  temporary.placed();
  folder.sync(target);
  return result;
}

// Makes the new file `path` holding `content`, which appears under its name
// only once whole, and syncs the folder. It gets `permissions`, or
// `newFileMode` less the umask with kKeepPermissions. False, with errno
// set, when it cannot be made: EEXIST when a file of that name exists.
bool createWhole(const char* path, const Content& content, int permissions, mode_t newFileMode) {
  const uint64_t deadline = otherWriterDeadline();
  // The links to its folder are followed under the link rule; a name that
  // exists, a link too, is taken.
  LongString target;
  struct stat existing {};
  if (!resolvePath(folderOf(path).c_str(), target, existing)) return false;
  appendName(target, FilePath::GetNamePtr(path));
  if (lstat(target.c_str(), &existing) == 0) {
    errno = EEXIST;
    return false;
  }
  Temporary temporary;
  const bool exactMode = permissions != File::kKeepPermissions;
  if (!temporary.create(target.c_str(), exactMode ? S_IRUSR | S_IWUSR : newFileMode, geteuid(), deadline)) {
    return false;
  }
  if (exactMode) temporary.setMode(static_cast<mode_t>(permissions));
  content.writeTo(temporary.fd());
  const Folder folder(target.c_str());
  if (!temporary.takeNewName(target.c_str())) return false;
  folder.sync(target.c_str());
  return true;
}

const char* const kDefaultOpener = "/usr/bin/xdg-open";
const char* const kDefaultFileManager = "/usr/bin/dbus-send";
const char* opener = kDefaultOpener;
const char* fileManager = kDefaultFileManager;

void forgetStartupId() {
  if (getenv("DESKTOP_STARTUP_ID") != nullptr) unsetenv("DESKTOP_STARTUP_ID");
}

// Starts argv[0] with `argv` in a grandchild that init adopts, so no one has
// to wait for the program. After the fork only descriptor calls, fork and
// exec run: the parent may have other threads.
void startDetached(char* const argv[]) {
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    CloseFrom(3);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
      if (devNull > STDERR_FILENO) close(devNull);
    }
    if (fork() == 0) {
      execv(argv[0], argv);
      _exit(127);
    }
    _exit(0);
  }
  // A wait cut short by a signal would leave the child a zombie.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// `path` with a leading '~' replaced by $HOME; with `keepWithoutHome` the '~'
// stays when HOME is not set, else it is dropped.
LongString expandHome(const char* path, bool keepWithoutHome) {
  if (path[0] != '~') return LongString(path);
  const char* home = getenv("HOME");
  if (home == nullptr && keepWithoutHome) return LongString(path);
  LongString full(home);
  full.Add(path + 1);
  return full;
}

void showInFileManager(const char* path) {
  constexpr size_t kMaxHostName = 64;
  forgetStartupId();

  char host[kMaxHostName + 1] = {};
  gethostname(host, kMaxHostName);
  StringBuffer startupId;
  startupId.Append("string:zelk/").Append(host).Append("_") << static_cast<long>(getpid());
  startupId.Append("_TIME") << static_cast<long long>(time(nullptr));

  const LongString full = expandHome(path, true);
  if (File::DirectoryExists(full.c_str())) {
    File::SystemExecute(full.c_str());
    return;
  }
  StringBuffer item;
  item.Append("array:string:");
  if (path[0] == '/' || path[0] == '~') item.Append("file://");
  item << full;

  const char* argv[] = {fileManager,
                        "--session",
                        "--type=method_call",
                        "--print-reply",
                        "--dest=org.freedesktop.FileManager1",
                        "/org/freedesktop/FileManager1",
                        "org.freedesktop.FileManager1.ShowItems",
                        item.c_str(),
                        startupId.c_str(),
                        nullptr};
  startDetached(const_cast<char* const*>(argv));
}

}  // namespace

namespace internal {

void SetDesktopPrograms(const char* openerProgram, const char* fileManagerProgram) {
  opener = openerProgram != nullptr ? openerProgram : kDefaultOpener;
  fileManager = fileManagerProgram != nullptr ? fileManagerProgram : kDefaultFileManager;
}

void SetCallHook(CallHook hook) { callHook = hook; }

bool HookRefuses(FileCall call, int fd) { return hookRefuses(call, fd); }

}  // namespace internal

File::File(const char* path, int mode) { Open(path, mode); }

File::~File() { Close(); }

bool File::openDescriptor(const char* path, int mode) {
  // Allocate before opening, so that a failed allocation leaks no descriptor.
  LongString name(path);
  const int fd = open(path, openFlags(mode), kNewFilePermissions);
  if (fd < 0) return false;
  Close();
  _handle = fd;
  _fileName = name;
  return true;
}

void File::Open(const char* path, int mode) {
  if (!openDescriptor(path, mode)) ThrowLastErrorFmt("\"%s\"", path);
}

void File::OpenUtf8(const char* path, int mode) { Open(path, mode); }

bool File::TryOpenRegular(const char* path) {
  LongString name(path);
  LongString resolved;
  struct stat status {};
  struct stat folder {};
  if (!resolvePath(path, resolved, status, &folder)) return false;
  requireRegular(path, status);
  // What was looked at may have been swapped for a FIFO or a link since:
  // such an open must not block, nor follow it. O_NONBLOCK does nothing to
  // the reads of a regular file.
  const int fd = open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  // Judged by the file opened: in a folder that others may write, any of
  // them may have put a file of their own there.
  const bool foreign = othersMayWrite(folder) && !isTrustedOwner(status.st_uid);
  if (!S_ISREG(status.st_mode) || foreign) {
    close(fd);
    requireRegular(path, status);
    refuseForeignFile(resolved.c_str(), status.st_uid);
  }
  Close();
  _handle = fd;
  _fileName = name;
  return true;
}

void File::OpenRegular(const char* path) {
  if (!TryOpenRegular(path)) ThrowLastErrorFmt("\"%s\"", path);
}

bool File::TryOpen(const char* path, int mode) { return openDescriptor(path, mode); }

bool File::TryOpenUtf8(const char* path, int mode) { return openDescriptor(path, mode); }

void File::Close() {
  if (_handle < 0) return;
  close(_handle);
  _handle = -1;
}

unsigned File::Read(void* buffer, unsigned len) {
  const ssize_t n = read(_handle, buffer, len);
  if (n < 0) ThrowLastErrorFmt("read(handle, buffer, len)");
  return static_cast<unsigned>(n);
}

unsigned File::Available() {
  const unsigned long size = Size();
  const off_t pos = lseek(_handle, 0, SEEK_CUR);
  if (pos < 0) ThrowLastErrorFmt("lseek(handle, 0, SEEK_CUR)");
  const auto position = static_cast<unsigned long>(pos);
  if (position >= size) return 0;
  const unsigned long rest = size - position;
  return rest > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(rest);
}

void File::Skip(unsigned n) {
  if (lseek(_handle, static_cast<off_t>(n), SEEK_CUR) < 0) ThrowLastErrorFmt("lseek(handle, distanse, SEEK_CUR)");
}

unsigned long File::Size() {
  struct stat st;
  if (fstat(_handle, &st) != 0) ThrowLastErrorFmt("fstat(handle, &st)");
  return static_cast<unsigned long>(st.st_size);
}

void File::Seek(unsigned long pos) {
  if (lseek(_handle, static_cast<off_t>(pos), SEEK_SET) < 0) ThrowLastErrorFmt("lseek(handle, pos, SEEK_SET)");
}

void File::SeekToEnd() {
  if (hookRefuses(internal::FileCall::kSeekToEnd, _handle) || lseek(_handle, 0, SEEK_END) < 0) {
    ThrowLastErrorFmt("lseek(handle, 0, SEEK_END)");
  }
}

void File::Write(const void* data, unsigned len) { writeOnce(_handle, data, len); }

void File::Flush() { syncFile(_handle); }

void File::SetSize(size_t size) {
  if (ftruncate(_handle, static_cast<off_t>(size)) != 0) ThrowLastErrorFmt("ftruncate(handle, file_size)");
}

void File::TruncateToPosition() {
  const off_t pos = lseek(_handle, 0, SEEK_CUR);
  if (pos < 0) ThrowLastErrorFmt("lseek(handle, 0, SEEK_CUR)");
  if (ftruncate(_handle, pos) != 0) ThrowLastErrorFmt("ftruncate(handle, pos)");
}

bool File::IsExists(const char* path) { return access(path, F_OK) == 0; }

bool File::ExistsOrThrow(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return true;
  if (errno != ENOENT) ThrowLastErrorFmt("stat(%s)", path);
  return false;
}

bool File::DirectoryExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void File::Rename(const char* from, const char* to) {
  if (rename(from, to) != 0) ThrowLastErrorFmt("rename(%s, %s)", from, to);
}

void File::RenameOverwrite(const char* from, const char* to) {
  // rename(2) replaces `to` atomically; removing it first would lose it
  // whenever the rename then fails.
  Rename(from, to);
}

ReplaceResult File::ReplaceContents(const char* path, const void* data, size_t size, int permissions, Owner owner) {
  return replace(path, memoryContent(data, size), permissions, kNewFilePermissions,
                 owner == Owner::kProcess ? Identity::kOwnFile : Identity::kNewFile);
}

bool File::TryCreateWhole(const char* path, const void* data, size_t size, int permissions) {
  return createWhole(path, memoryContent(data, size), permissions, kNewFilePermissions);
}

void File::Copy(const char* from, const char* to) {
  File source;
  const Content content = openSource(from, source);
  if (!createWhole(to, content, kKeepPermissions, content.sourceStatus.st_mode & 0777)) {
    ThrowLastErrorFmt("open(%s)", to);
  }
}

ReplaceResult File::CopyOverwrite(const char* from, const char* to) {
  File source;
  const Content content = openSource(from, source);
  return replace(to, content, kKeepPermissions, content.sourceStatus.st_mode & 0777, Identity::kKeep);
}

void File::Delete(const char* path) {
  if (unlink(path) != 0) ThrowLastErrorFmt("unlink(%s)", path);
}

bool File::TryDelete(const char* path) { return unlink(path) == 0; }

int File::GetReadOnly(const char* path) {
  File file(path, modeRead);
  struct stat st;
  if (fstat(file.handle(), &st) != 0) return -1;
  return (st.st_mode & kAllWriteBits) == 0 ? 1 : 0;
}

void File::SetReadOnly(const char* path, bool readOnly) {
  struct stat st;
  if (stat(path, &st) != 0) ThrowLastErrorFmt("chmod(%s), errno: (%d)", path, errno);
  // Only the owner gets write access back: nothing is opened up to others.
  const mode_t mode = readOnly ? (st.st_mode & ~kAllWriteBits) : (st.st_mode | S_IWUSR);
  if (chmod(path, mode & kPermissionBits) != 0) ThrowLastErrorFmt("chmod(%s), errno: (%d)", path, errno);
}

bool File::GetFileInfo(const char* path, FileAttributes& attributes) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  attributes.lastWriteTime =
      static_cast<int64_t>(DateTime::unixTimestampToWindowsFileEpochTimestamp(static_cast<long>(st.st_mtime)));
  attributes.attributes = 0;
  attributes.size = static_cast<int64_t>(st.st_size);
  return true;
}

DateTime File::GetFileDateTime(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return DateTime();
  tm local;
  if (localtime_r(&st.st_mtime, &local) == nullptr) return DateTime();
  return DateTime(local);
}

LongString File::GetUniqueName() {
  for (;;) {
    LongString name = randomName(kUniqueNamePrefix);
    if (!IsExists(name.c_str())) return name;
  }
}

void File::SystemExecute(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  forgetStartupId();
  const LongString argument = expandHome(path, false);
  const char* argv[] = {opener, argument.c_str(), nullptr};
  startDetached(const_cast<char* const*>(argv));
}

void File::SystemExecute(const char* path, const char* verb) {
  if (verb == nullptr) return;
  if (strcasecmp(verb, "open") == 0) {
    SystemExecute(path);
  } else if (strcasecmp(verb, "explore") == 0 && path != nullptr && path[0] != '\0') {
    showInFileManager(path);
  }
}

bool File::SelectFileInExplorer(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  SystemExecute(path.substr(0, slash).c_str(), "open");
  return true;
}

bool TryMakeDirectory(const char* path) {
  if (mkdir(path, kNewDirectoryPermissions) == 0) return true;
  return errno == EEXIST && File::DirectoryExists(path);
}

bool TryMakeOwnDirectory(const char* path) {
  // "log/" names the folder "log", to be made in the folder of "log".
  LongString wanted(path);
  while (wanted.Length() > 1 && wanted[wanted.Length() - 1] == '/') wanted.SetLength(wanted.Length() - 1);
  LongString resolved;
  struct stat status {};
  if (!resolvePath(wanted.c_str(), resolved, status) &&
      (errno != ENOENT || !makeResolvedFolder(wanted.c_str(), resolved, status))) {
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  requireOwnFolder(resolved.c_str(), status);
  return true;
}

void MakeDirectory(const char* path) {
  if (mkdir(path, kNewDirectoryPermissions) == 0) return;
  const int error = errno;
  if (error == EEXIST && File::DirectoryExists(path)) return;
  errno = error;
  ThrowLastErrorFmt("mkdir(%s)", path);
}

bool MakeRecursiveDirectory(const char* path) {
  FilePath level(path);
  level.Normalize();
  level.DeleteSlash();
  Array<LongString> missing;
  while (!level.IsEmpty() && !File::DirectoryExists(level)) {
    missing.pushBack(LongString(level.c_str()));
    level.ExtractPath();
  }
  for (size_t i = missing.count(); i-- > 0;) {
    if (mkdir(missing[i].c_str(), kNewDirectoryPermissions) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void DeleteDirectory(const char* path) {
  if (rmdir(path) != 0) ThrowLastErrorFmt("rmdir(%s)", path);
}

DirectoryIterator::DirectoryIterator(DirectoryIterator&& other) noexcept { takeOver(other); }

DirectoryIterator& DirectoryIterator::operator=(DirectoryIterator&& other) noexcept {
  if (this != &other) {
    close();
    takeOver(other);
  }
  return *this;
}

DirectoryIterator::~DirectoryIterator() { close(); }

void DirectoryIterator::close() noexcept {
  if (_dir == nullptr) return;
  closedir(_dir);
  _dir = nullptr;
}

void DirectoryIterator::takeOver(DirectoryIterator& other) noexcept {
  _dir = other._dir;
  _folder = other._folder;
  name = other.name;
  hasEntry = other.hasEntry;
  flags = other.flags;
  other._dir = nullptr;
  other._folder.Assign(nullptr);
  other.name.Assign(nullptr);
  other.hasEntry = false;
  other.flags = kNeverRead;
}

void DirectoryIterator::Open(const char* folder) {
  close();
  _folder.Assign(folder);
  name.Assign(nullptr);
  hasEntry = false;
  _dir = opendir(folder);
  if (_dir != nullptr) Next();
}

void DirectoryIterator::Next() {
  for (;;) {
    const dirent* entry = _dir != nullptr ? readdir(_dir) : nullptr;
    if (entry == nullptr) {
      name.Assign(nullptr);
      hasEntry = false;
      return;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (entry->d_type == DT_DIR) {
      flags = kDirectory;
    } else if (entry->d_type == DT_LNK) {
      FilePath target(_folder);
      target.AppendName(entry->d_name);
      struct stat st;
      if (stat(target, &st) != 0) continue;  // dangling
      if (S_ISDIR(st.st_mode)) {
        flags = kThroughLink | kDirectory;
      } else if (S_ISREG(st.st_mode)) {
        flags = kThroughLink | kNonDirectory;
      } else {
        flags = kLinkToOther;
      }
    } else {
      flags = kNonDirectory;
    }
    name.Assign(entry->d_name);
    hasEntry = true;
    return;
  }
}

}  // namespace kov
