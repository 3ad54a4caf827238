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

// Writes all of `data` in pieces File::Write takes, then syncs it.
void writeWhole(File& file, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const unsigned piece = size < kMaxWritePiece ? static_cast<unsigned>(size) : kMaxWritePiece;
    file.Write(bytes, piece);
    bytes += piece;
    size -= piece;
  }
  file.Flush();
}

LongString randomName(const char* prefix) {
  char chars[kRandomChars];
  drawNameCharacters(chars, kRandomChars);
  StringBuffer name;
  name.Append(prefix).Append(chars, kRandomChars);
  return LongString(name);
}

// The temporary file of a copy: removed unless the copy completed.
class CopyTarget {
 public:
  CopyTarget() = default;
  CopyTarget(const CopyTarget&) = delete;
  CopyTarget& operator=(const CopyTarget&) = delete;
  ~CopyTarget() {
    if (fd >= 0) close(fd);
    if (!path.IsEmpty()) unlink(path.c_str());
  }

  // Creates a file of a fresh name in the folder of `to`. False with errno
  // set when it cannot be made.
  bool create(const char* to, mode_t permissions) {
    const char* slash = strrchr(to, '/');
    for (int attempt = 0; attempt < kCopyTempAttempts; ++attempt) {
      LongString name(to, slash != nullptr ? static_cast<int>(slash - to + 1) : 0);
      name.Add(randomName(kCopyTempPrefix).c_str());
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, permissions);
      if (fd >= 0) {
        path = name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  int fd = -1;
  LongString path;
};

// Moves what is left of `in` to `out` through a small buffer, for pairs of
// files that sendfile does not serve.
void copyByReading(int in, int out) {
  char buff[kCopyBufferSize];
  for (;;) {
    const ssize_t n = read(in, buff, sizeof buff);
    if (n < 0) ThrowLastErrorFmt("read(fi.handle(), buff, sizeof buff)");
    if (n == 0) return;
    const ssize_t written = write(out, buff, static_cast<size_t>(n));
    if (written < 0) ThrowLastErrorFmt("write(fo.handle(), buff, n)");
    if (written != n) throw IOException("not all bytes written");
  }
}

void copyContent(int in, int out, off_t size) {
  off_t remaining = size;
  while (remaining > 0) {
    // One call moves at most about 2 GiB, so larger files take several.
    const ssize_t n = sendfile(out, in, nullptr, static_cast<size_t>(remaining));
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

// Renames `from` to `to` unless `to` exists.
bool renameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // The file system does not know the flag; a link refuses an existing name too.
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

// TryCreateWhole where the file system has no unnamed files.
bool createThroughNamedTemporary(const char* path, const void* data, size_t size) {
  if (File::IsExists(path)) return false;
  const LongString tempPath = File::WriteTemporaryBeside(path, data, size, File::kKeepPermissions);
  if (renameNoReplace(tempPath.c_str(), path)) return true;
  const int renameError = errno;
  File::TryDelete(tempPath.c_str());
  if (renameError == EEXIST) return false;
  errno = renameError;
  ThrowLastErrorFmt("rename(%s, %s)", tempPath.c_str(), path);
}

// The data go to a temporary file beside `to` that replaces `to` only once it
// is complete, so a failure never truncates an old target.
void copy(const char* from, const char* to, bool overwrite) {
  File source(from, File::modeRead);
  struct stat sourceStatus;
  if (fstat(source.handle(), &sourceStatus) != 0) ThrowLastErrorFmt("fstat(handle, &st)");

  mode_t permissions = sourceStatus.st_mode & 0777;
  bool keepTargetPermissions = false;
  struct stat targetStatus;
  if (lstat(to, &targetStatus) == 0) {
    if (!overwrite) {
      errno = EEXIST;
      ThrowLastErrorFmt("open(%s)", to);
    }
    if (S_ISDIR(targetStatus.st_mode)) {
      errno = EISDIR;
      ThrowLastErrorFmt("open(%s)", to);
    }
    if (S_ISREG(targetStatus.st_mode)) {
      // Opening it for writing would have refused; renaming over it would not.
      if (access(to, W_OK) != 0) ThrowLastErrorFmt("open(%s)", to);
      permissions = targetStatus.st_mode & kPermissionBits;
      keepTargetPermissions = true;
    }
  }

  CopyTarget target;
  if (!target.create(to, keepTargetPermissions ? S_IRUSR | S_IWUSR : permissions)) {
    ThrowLastErrorFmt("open(%s)", to);
  }
  // Replacing a file must not change its mode; the umask would have.
  if (keepTargetPermissions && fchmod(target.fd, permissions) != 0) ThrowLastErrorFmt("fchmod(fo.handle(), mode)");
  copyContent(source.handle(), target.fd, sourceStatus.st_size);
  const int fd = target.fd;
  target.fd = -1;
  if (close(fd) != 0) ThrowLastErrorFmt("close(fo.handle())");

  const bool moved = overwrite ? rename(target.path.c_str(), to) == 0 : renameNoReplace(target.path.c_str(), to);
  if (!moved) ThrowLastErrorFmt("rename(%s, %s)", target.path.c_str(), to);
  target.path.Clear();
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
  if (lseek(_handle, 0, SEEK_END) < 0) ThrowLastErrorFmt("lseek(handle, 0, SEEK_END)");
}

void File::Write(const void* data, unsigned len) {
  const ssize_t n = write(_handle, data, len);
  if (n < 0) ThrowLastErrorFmt("write(handle, buffer, len)");
  if (static_cast<size_t>(n) != len) throw IOException("Write file error");
}

void File::Flush() {
  if (fsync(_handle) != 0) ThrowLastErrorFmt("fsync(handle)");
}

void File::SetSize(size_t size) {
  if (ftruncate(_handle, static_cast<off_t>(size)) != 0) ThrowLastErrorFmt("ftruncate(handle, file_size)");
}

void File::TruncateToPosition() {
  const off_t pos = lseek(_handle, 0, SEEK_CUR);
  if (pos < 0) ThrowLastErrorFmt("lseek(handle, 0, SEEK_CUR)");
  if (ftruncate(_handle, pos) != 0) ThrowLastErrorFmt("ftruncate(handle, pos)");
}

bool File::IsExists(const char* path) { return access(path, F_OK) == 0; }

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

LongString File::WriteTemporaryBeside(const char* path, const void* data, size_t size, int permissions) {
  LongString tempPath(path);
  tempPath.Add(kTemporarySuffix);
  TryDelete(tempPath.c_str());
  if (permissions == kKeepPermissions) {
    struct stat old {};
    permissions = stat(path, &old) == 0 ? static_cast<int>(old.st_mode & kPermissionBits) : kKeepPermissions;
  }
  File file(tempPath.c_str(), modeWrite | createNew);
  try {
    if (permissions != kKeepPermissions && fchmod(file.handle(), static_cast<mode_t>(permissions)) != 0) {
      ThrowLastErrorFmt("fchmod(%s, 0%o)", tempPath.c_str(), static_cast<unsigned>(permissions));
    }
    writeWhole(file, data, size);
    file.Close();
  } catch (...) {
    file.Close();
    TryDelete(tempPath.c_str());
    throw;
  }
  return tempPath;
}

void File::ReplaceContents(const char* path, const void* data, size_t size, int permissions) {
  // Through a symbolic link the file it names is replaced, as writing it in
  // place would change that file; the link stays a link.
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
  const LongString target(resolved != nullptr ? resolved.get() : path);
  const LongString tempPath = WriteTemporaryBeside(target.c_str(), data, size, permissions);
  try {
    RenameOverwrite(tempPath.c_str(), target.c_str());
  } catch (...) {
    TryDelete(tempPath.c_str());
    throw;
  }
}

bool File::TryCreateWhole(const char* path, const void* data, size_t size) {
  const char* slash = strrchr(path, '/');
  const LongString folder = slash == nullptr ? LongString(".")
                            : slash == path  ? LongString("/")
                                             : LongString(path, static_cast<int>(slash - path));
  File file;
  file._handle = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFilePermissions);
  if (file._handle < 0) {
    return errno == EOPNOTSUPP || errno == EISDIR ? createThroughNamedTemporary(path, data, size) : false;
  }
  writeWhole(file, data, size);
  char descriptorPath[sizeof kProcDescriptorPrefix + kMaxIntDigits];
  snprintf(descriptorPath, sizeof descriptorPath, "%s%d", kProcDescriptorPrefix, file._handle);
  if (linkat(AT_FDCWD, descriptorPath, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return false;
    ThrowLastErrorFmt("linkat(%s, %s)", descriptorPath, path);
  }
  return true;
}

void File::Copy(const char* from, const char* to) { copy(from, to, false); }

void File::CopyOverwrite(const char* from, const char* to) { copy(from, to, true); }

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
