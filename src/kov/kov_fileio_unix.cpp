#include "kov_fileio_unix.h"

#include <errno.h>
#include <fcntl.h>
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
constexpr char kCopyTempPrefix[] = ".copy-";
constexpr int kRandomChars = 7;
constexpr int kCopyTempAttempts = 16;
constexpr char kTemporarySuffix[] = ".tmp";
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
int renameStep(const char* from, const char* to) {
  return hookRefuses(internal::FileCall::kRename, -1) ? -1 : rename(from, to);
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

// The folder of a name about to change, opened beforehand so that it can be
// synced once the change is made: until then a power cut may undo it.
class Folder {
 public:
  explicit Folder(const char* path) : _path(folderOf(path)) {
    _fd = open(_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    _error = errno;
  }
  ~Folder() {
    if (_fd >= 0) close(_fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  bool isOpen() const { return _fd >= 0; }
  int fd() const { return _fd; }
  // Throws what the open failed with.
  void mustBeOpen() const {
    if (_fd >= 0) return;
    errno = _error;
    ThrowLastErrorFmt("open(%s)", _path.c_str());
  }
  void sync() const {
    if (fsyncStep(_fd, internal::FileCall::kFolderSync) != 0) ThrowLastErrorFmt("fsync(%s)", _path.c_str());
  }

 private:
  LongString _path;
  int _fd = -1;
  int _error = 0;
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

// Renames `from` to `to`, replacing an existing `to` only when `replace`, and
// syncs the folder of `to`, so that the new name survives a power cut. A
// folder that cannot be opened throws before anything changed; false, with
// errno set, when the rename fails.
bool renameSynced(const char* from, const char* to, bool replace) {
  const Folder folder(to);
  folder.mustBeOpen();
  if (!(replace ? renameStep(from, to) == 0 : renameNoReplace(from, to))) return false;
  folder.sync();
  return true;
}

// A new file beside the one it is to become; removed again unless it took
// that file's place.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { discard(); }

  // Creates `name`, first removing a file of that name that an interrupted
  // run left. False, with errno set, when it cannot be made.
  bool createNamed(const LongString& name, mode_t permissions) {
    unlink(name.c_str());
    return createAs(name, permissions);
  }
  // Creates a file of a fresh name in the folder of `beside`.
  bool createFresh(const char* beside, mode_t permissions) {
    const char* slash = strrchr(beside, '/');
    const int folderLength = slash != nullptr ? static_cast<int>(slash - beside + 1) : 0;
    for (int attempt = 0; attempt < kCopyTempAttempts; ++attempt) {
      LongString name(beside, folderLength);
      name.Add(randomName(kCopyTempPrefix).c_str());
      if (createAs(name, permissions)) return true;
      if (errno != EEXIST) return false;
    }
    return false;
  }
  // The exact mode: the umask applied at creation.
  void setMode(mode_t mode) const {
    if (fchmod(_fd, mode) != 0) ThrowLastErrorFmt("fchmod(%s, 0%o)", _path.c_str(), static_cast<unsigned>(mode));
  }
  // Closes the written file; a late write-back error shows here.
  void finish() {
    const int fd = _fd;
    _fd = -1;
    if (close(fd) != 0) ThrowLastErrorFmt("close(%s)", _path.c_str());
  }
  // The file is in its place: nothing to remove.
  void keep() noexcept { _path.Clear(); }
  void discard() noexcept {
    if (_fd >= 0) close(_fd);
    _fd = -1;
    if (!_path.IsEmpty()) unlink(_path.c_str());
    _path.Clear();
  }

  int fd() const { return _fd; }
  const LongString& path() const { return _path; }

 private:
  bool createAs(const LongString& name, mode_t permissions) {
    _fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (_fd < 0) return false;
    _path = name;
    return true;
  }

  int _fd = -1;
  LongString _path;
};

// Moves what is left of `in` to `out` through a small buffer, for pairs of
// files that sendfile does not serve.
void copyByReading(int in, int out) {
  char buff[kCopyBufferSize];
  for (;;) {
    const ssize_t n = read(in, buff, sizeof buff);
    if (n < 0) ThrowLastErrorFmt("read(fi.handle(), buff, sizeof buff)");
    if (n == 0) return;
    const ssize_t written = writeStep(out, buff, static_cast<size_t>(n));
    if (written < 0) ThrowLastErrorFmt("write(fo.handle(), buff, n)");
    if (written != n) throw IOException("not all bytes written");
  }
}

void copyContent(int in, int out, off_t size) {
  off_t remaining = size;
  while (remaining > 0) {
    // One call moves at most about 2 GiB, so larger files take several.
    const ssize_t n = hookRefuses(internal::FileCall::kWrite, out)
                          ? -1
                          : sendfile(out, in, nullptr, static_cast<size_t>(remaining));
    if (n < 0) {
      if (errno != EINVAL) ThrowLastErrorFmt("sendfile");
      copyByReading(in, out);
      return;
    }
    // The source shrank under us.
    if (n == 0) throw IOException("not all bytes written");
    remaining -= n;
  }
}

// The new content of a file: bytes in memory, or all of an open file.
struct Content {
  const void* data = nullptr;
  size_t size = 0;
  int source = -1;  // a file to copy, read from its start
  struct stat sourceStatus {};

  // Copying a file onto itself changes nothing.
  bool isSource(const struct stat& st) const {
    return source >= 0 && st.st_dev == sourceStatus.st_dev && st.st_ino == sourceStatus.st_ino;
  }
  // Writes it all to `fd` and syncs it.
  void writeTo(int fd) const {
    if (source < 0) {
      writeWhole(fd, data, size);
      return;
    }
    copyContent(source, fd, sourceStatus.st_size);
    syncFile(fd);
  }
};

Content openSource(const char* from, File& source) {
  source.Open(from, File::modeRead);
  Content content;
  if (fstat(source.handle(), &content.sourceStatus) != 0) ThrowLastErrorFmt("fstat(handle, &st)");
  content.source = source.handle();
  return content;
}

// Writes `content` into the existing `path` the way an editor saving in
// place does (open, truncate, write, sync): its inode, owner, other names
// and mode stay, but for `permissions` when that is not kKeepPermissions. A
// failure throws and leaves the file holding part of the content.
void writeInPlace(const char* path, const struct stat& old, const Content& content, int permissions) {
  File file;
  if (!file.TryOpen(path, File::modeWrite)) ThrowLastErrorFmt("open(%s)", path);
  const auto mode = static_cast<mode_t>(permissions);
  if (permissions != File::kKeepPermissions && (old.st_mode & kPermissionBits) != mode &&
      fchmod(file.handle(), mode) != 0) {
    ThrowLastErrorFmt("fchmod(%s, 0%o)", path, static_cast<unsigned>(mode));
  }
  file.SetSize(0);
  content.writeTo(file.handle());
}

// A folder that refuses new files to this process may still let it write a
// file in place.
bool refusesNewFiles(int error) { return error == EACCES || error == EPERM; }
// This process may not give a file that owner or group.
bool refusesOwner(int error) { return error == EPERM || error == EINVAL; }

// Gives the file at `path` the new `content`; a symbolic link is followed to
// the file it names. The content goes to a temporary file ("<target>.tmp"
// with `fixedTemporary`, else of a fresh name) that gets the target's owner,
// group and mode (or `permissions`), is synced and renamed over the target,
// then the folder is synced. Where that file would not be what the target
// was (the target has other names, or this process may not give it that
// owner and group) or cannot be made (the folder refuses), the target is
// written in place instead. A file made where none was gets `permissions`,
// or `newFileMode` less the umask.
void replace(const char* path, const Content& content, int permissions, mode_t newFileMode, bool fixedTemporary) {
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
  const char* target = resolved != nullptr ? resolved.get() : path;
  struct stat old {};
  const bool exists = lstat(target, &old) == 0;
  const bool regular = exists && S_ISREG(old.st_mode);
  if (exists && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    ThrowLastErrorFmt("open(%s)", path);
  }
  if (regular) {
    // Writing it in place would be refused; renaming over it would not.
    if (faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) ThrowLastErrorFmt("open(%s)", path);
    if (content.isSource(old)) return;
    if (old.st_nlink > 1) return writeInPlace(target, old, content, permissions);
  }

  const bool exactMode = regular || permissions != File::kKeepPermissions;
  const mode_t createMode = exactMode ? S_IRUSR | S_IWUSR : newFileMode;
  Temporary temporary;
  LongString fixedName;
  if (fixedTemporary) {
    fixedName.Assign(target);
    fixedName.Add(kTemporarySuffix);
  }
  if (!(fixedTemporary ? temporary.createNamed(fixedName, createMode) : temporary.createFresh(target, createMode))) {
    if (regular && refusesNewFiles(errno)) return writeInPlace(target, old, content, permissions);
    ThrowLastErrorFmt("open(%s)", fixedTemporary ? fixedName.c_str() : path);
  }
  if (regular && (hookRefuses(internal::FileCall::kOwner, temporary.fd()) ||
                  fchown(temporary.fd(), old.st_uid, old.st_gid) != 0)) {
    if (!refusesOwner(errno)) ThrowLastErrorFmt("fchown(%s)", temporary.path().c_str());
    temporary.discard();
    return writeInPlace(target, old, content, permissions);
  }
  // After the owner, whose change clears the set-id bits.
  if (exactMode) {
    temporary.setMode(permissions != File::kKeepPermissions ? static_cast<mode_t>(permissions)
                                                            : old.st_mode & kPermissionBits);
  }
  content.writeTo(temporary.fd());
  temporary.finish();
  File::RenameDurably(temporary.path().c_str(), target);
  temporary.keep();
}

// TryCreateWhole where the file system has no unnamed files.
bool createThroughNamedTemporary(const char* path, const void* data, size_t size) {
  if (File::IsExists(path)) {
    errno = EEXIST;
    return false;
  }
  const LongString tempPath = File::WriteTemporaryBeside(path, data, size, File::kKeepPermissions);
  if (renameSynced(tempPath.c_str(), path, false)) return true;
  const int renameError = errno;
  File::TryDelete(tempPath.c_str());
  if (renameError == EEXIST) return false;
  errno = renameError;
  ThrowLastErrorFmt("rename(%s, %s)", tempPath.c_str(), path);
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

void File::RenameDurably(const char* from, const char* to) {
  if (!renameSynced(from, to, true)) ThrowLastErrorFmt("rename(%s, %s)", from, to);
}

LongString File::WriteTemporaryBeside(const char* path, const void* data, size_t size, int permissions) {
  if (permissions == kKeepPermissions) {
    struct stat old {};
    permissions = stat(path, &old) == 0 ? static_cast<int>(old.st_mode & kPermissionBits) : kKeepPermissions;
  }
  LongString tempPath(path);
  tempPath.Add(kTemporarySuffix);
  Temporary temporary;
  if (!temporary.createNamed(tempPath, permissions != kKeepPermissions ? S_IRUSR | S_IWUSR : kNewFilePermissions)) {
    ThrowLastErrorFmt("\"%s\"", tempPath.c_str());
  }
  if (permissions != kKeepPermissions) temporary.setMode(static_cast<mode_t>(permissions));
  writeWhole(temporary.fd(), data, size);
  temporary.finish();
  temporary.keep();
  return tempPath;
}

void File::ReplaceContents(const char* path, const void* data, size_t size, int permissions) {
  Content content;
  content.data = data;
  content.size = size;
  replace(path, content, permissions, kNewFilePermissions, true);
}

bool File::TryCreateWhole(const char* path, const void* data, size_t size) {
  const Folder folder(path);
  if (!folder.isOpen()) return false;
  File file;
  file._handle = openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFilePermissions);
  if (file._handle < 0) {
    return errno == EOPNOTSUPP || errno == EISDIR ? createThroughNamedTemporary(path, data, size) : false;
  }
  writeWhole(file._handle, data, size);
  char descriptorPath[sizeof kProcDescriptorPrefix + kMaxIntDigits];
  snprintf(descriptorPath, sizeof descriptorPath, "%s%d", kProcDescriptorPrefix, file._handle);
  if (linkat(AT_FDCWD, descriptorPath, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return false;
    ThrowLastErrorFmt("linkat(%s, %s)", descriptorPath, path);
  }
  folder.sync();
  return true;
}

void File::Copy(const char* from, const char* to) {
  File source;
  const Content content = openSource(from, source);
  struct stat existing;
  if (lstat(to, &existing) == 0) {
    errno = EEXIST;
    ThrowLastErrorFmt("open(%s)", to);
  }
  Temporary temporary;
  if (!temporary.createFresh(to, content.sourceStatus.st_mode & 0777)) ThrowLastErrorFmt("open(%s)", to);
  content.writeTo(temporary.fd());
  temporary.finish();
  if (!renameSynced(temporary.path().c_str(), to, false)) {
    ThrowLastErrorFmt("rename(%s, %s)", temporary.path().c_str(), to);
  }
  temporary.keep();
}

void File::CopyOverwrite(const char* from, const char* to) {
  File source;
  const Content content = openSource(from, source);
  replace(to, content, kKeepPermissions, content.sourceStatus.st_mode & 0777, false);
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
