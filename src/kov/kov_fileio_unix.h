// Files and directories over POSIX descriptors.
//
// kov::File is one open descriptor, at once a seekable input and output
// stream; reads and writes go straight to the system (the stream layers above
// buffer). Its static members and the free functions below work on paths.
// Every failed system call throws kov::LastError whose context is the call
// written out; operations named Try..., the existence tests, GetFileInfo,
// GetFileDateTime, MakeRecursiveDirectory and DirectoryIterator report by
// their result and throw nothing. No call is retried after EINTR. Paths are
// UTF-8 and passed to the system unchanged. Each object belongs to one thread
// at a time.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

#include "kov_calendar.h"
#include "kov_pathutils.h"
#include "kov_streamio.h"
#include "kov_strings.h"

namespace kov {

// What GetFileInfo reports.
struct FileAttributes {
  // Last modification as a Windows file time: 100 ns units since 1601-01-01
  // UTC, whole seconds only.
  int64_t lastWriteTime = 0;
  uint32_t attributes = 0;  // always 0
  int64_t size = 0;
};

// What a replaced file could not keep of what it was (File::ReplaceContents,
// File::CopyOverwrite); all false when it is what it was, with new content.
struct ReplaceResult {
  // It had other hard links, which keep the old content.
  bool linksDropped = false;
  // This process could not give the new file the old owner; it is the
  // process's own.
  bool ownerLost = false;
  // Nor the old group.
  bool groupLost = false;
};

class File : public SeekableInputStream, public SeekableOutputStream {
 public:
  // Open modes: one access value (bits 0-1) plus one creation value (bits
  // 8-9); other bits are ignored. Files an open creates get 0644 less the
  // umask.
  static constexpr int modeRead = 1;
  static constexpr int modeWrite = 2;
  static constexpr int modeReadWrite = 3;
  static constexpr int openExisting = 0x000;  // must exist
  static constexpr int createNew = 0x100;     // must not exist; created
  static constexpr int openAlways = 0x200;    // created when missing
  static constexpr int createAlways = 0x300;  // created or emptied

  // A closed file with an empty name.
  File() = default;
  // Opens at once; a failure throws LastError with the context "\"<path>\"".
  File(const char* path, int mode);
  ~File() override;

  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`; a failure throws as the constructor does. A descriptor held
  // before is closed once the new one is open. The two are the same.
  void Open(const char* path, int mode);
  void OpenUtf8(const char* path, int mode);
  // As Open, but false on failure with the object unchanged.
  bool TryOpen(const char* path, int mode);
  bool TryOpenUtf8(const char* path, int mode);
  // Opens the regular file at `path` for reading, for files that another
  // user may have put in the way: the open never blocks, and links are
  // followed under the rule of the replacements below (another user's link
  // in a sticky folder throws as there). A FIFO, a socket or a device node
  // throws IOException "\"<path>\" is not a regular file", a folder
  // LastError "\"<path>\" => Is a directory"; none of them is opened. A
  // file that belongs to neither this process's user nor root, in a folder
  // that users other than this process's may write (all users, or a group
  // that is not this process's), may have been put there by any of them: it
  // throws IOException "\"<file>\" belongs to user <uid> (<name>), in a
  // folder that other users may write: it is not used", <file> being the
  // path with its links resolved and the name left out where the system has
  // none. In a folder that only its owner may write any owner's file is
  // opened. False, with errno set and the object unchanged, when the file
  // cannot be opened (ENOENT: nothing has that name).
  bool TryOpenRegular(const char* path);
  // As TryOpenRegular; a file that cannot be opened throws as Open does.
  void OpenRegular(const char* path);
  // Closes the descriptor when open. The name stays.
  void Close();

  // -1 when closed.
  int handle() const noexcept { return _handle; }
  // The path of the last successful open.
  const LongString& fileName() const noexcept { return _fileName; }

  // One read of up to `len` bytes; 0 at the end of the file.
  unsigned Read(void* buffer, unsigned len) override;
  // Size() less the position, 0 past the end, at most UINT32_MAX.
  unsigned Available() override;
  // Moves `n` bytes forward without reading.
  void Skip(unsigned n) override;
  // fstat size.
  unsigned long Size() override;
  void Seek(unsigned long pos) override;
  void SeekToEnd() override;
  // One write; fewer bytes written throws IOException "Write file error".
  void Write(const void* data, unsigned len) override;
  // fsync: the data reaches the device.
  void Flush() override;
  void SetSize(size_t size);
  // Cuts the file at the current position.
  void TruncateToPosition();

  // A file or directory exists at `path`.
  static bool IsExists(const char* path);
  // As IsExists, but only a name that is certainly absent (ENOENT) is false:
  // any other failure to look (a link loop, a folder that cannot be
  // searched) throws LastError "stat(<path>)", so a caller cannot mistake a
  // file it cannot see for one that is not there.
  static bool ExistsOrThrow(const char* path);
  static bool DirectoryExists(const char* path);
  // rename(2): an existing `to` is replaced atomically, both forms alike;
  // a failure leaves `to` as it was.
  static void Rename(const char* from, const char* to);
  static void RenameOverwrite(const char* from, const char* to);
  // Copies a regular file of any size into the new file `to` (failing when
  // `to` exists), with the source's permission bits less the umask, as
  // TryCreateWhole makes a file: it appears under its name only once whole.
  static void Copy(const char* from, const char* to);

  // The replacement of a whole file and the making of a new one share these
  // rules. The new content goes to a new file beside the target: unnamed
  // until it is whole where the file system has unnamed files, and named
  // "<target>.tmp" from then on or, elsewhere, from the start. It is synced,
  // then renamed over the target (or linked in as a new file), then the
  // folder is synced, so that a crash, a power cut after the return or a full
  // disk leaves the old or the new content whole. Two writers of one file
  // never mix: one that finds "<target>.tmp" held by another waits until
  // that one has renamed it away, and removes one that a killed run left. A
  // failure leaves no file of its own behind. Once the new name is in place
  // every reader sees it, so a folder sync that fails after that fails no
  // call: it is written to the log as an ERR line. A folder that may be
  // written and searched but not read cannot be synced, and is not.
  //
  // Symbolic links are followed under the kernel's rule for sticky folders
  // (fs.protected_symlinks), which a path resolved by the library itself
  // would escape: in a sticky folder that others may write, such as /tmp, a
  // link (the last name, or a folder's on the way) is followed only when
  // this process's user or the folder's owner made it. Another user's link
  // throws IOException "\"<link>\" is a symbolic link that another user made
  // in a sticky folder that others may write: it is not followed", and
  // nothing is written.
  //
  // The waits of one call for other writers last 5 s in all, however many
  // files take the name "<target>.tmp" meanwhile, in steps with an idle
  // point before each (kov::Sleep); then the call throws IOException
  // "\"<target>.tmp\" is held by another writer". Only a "<target>.tmp" of
  // this process's user, or of the target's owner where the new file is to
  // keep that owner, is waited for: another user's is removed at once, and
  // one that cannot be removed throws LastError "unlink(<target>.tmp)".

  // As `permissions`: the old file's own, or 0644 less the umask for a new
  // one.
  static constexpr int kKeepPermissions = -1;
  // Whose the file that ReplaceContents writes is.
  enum class Owner {
    kKeep,     // the old file's owner and group, where this process may give them
    kProcess,  // this process's user and group, whatever the old file's
  };
  // Gives the file at `path` the `size` bytes of `data`. A symbolic link at
  // `path` is followed: the file it names is replaced and the link stays. A
  // link that names nothing is itself replaced by the new file. A missing
  // file is made with `permissions`, or 0644 less the umask with
  // kKeepPermissions.
  //
  // The new file gets the old one's mode (or `permissions`), and its owner
  // and group where this process may give them; the result says which of
  // them it has not got. With Owner::kProcess it is this process's own
  // instead, whatever the old file's owner and group, as a file of secrets
  // must be. A file with other hard links is replaced all the same: its
  // other names keep the old content. It is written in place, as an editor
  // saves, only where no new file can take its place: when the folder
  // refuses new files to this process, or when the rename is refused as busy
  // (a file mounted onto its name); with Owner::kProcess only where the file
  // is this process's own already, else the call throws what stopped the new
  // file. In place the new size is reserved first, so that a full disk or a
  // size limit fails the call before the old content is touched; then the
  // new bytes go over the old from the start and are synced, and only then
  // is the file cut to their length. A later failure or a crash leaves the
  // old content (followed by zero bytes up to the reserved size), the new
  // one, or the new one's beginning over the old one's rest; never an empty
  // file for a content that is not empty. In place only the file that `path`
  // led to at the start is written: anything that has taken its name since,
  // a link or a FIFO too, throws IOException "\"<file>\" changed while it was
  // being replaced: it is not written" (<file> the path with its links
  // resolved). A file this process may not write,
  // or a folder at `path`, throws "open(<path>)"; a FIFO, a socket or a
  // device node throws IOException "\"<path>\" is not a regular file" and
  // stays as it was.
  static ReplaceResult ReplaceContents(const char* path, const void* data, size_t size, int permissions,
                                       Owner owner = Owner::kKeep);
  // Creates the new file `path` holding `size` bytes of `data`, synced to the
  // device, which appears under its name only once whole; it gets
  // `permissions`, or 0644 less the umask with kKeepPermissions. False, with
  // nothing written and errno set, when the file cannot be created (EEXIST:
  // something, a link too, has that name; else the folder refuses); a
  // failed write and a refused link to the folder throw, as does a
  // "<path>.tmp" that cannot be cleared or stays held (above).
  static bool TryCreateWhole(const char* path, const void* data, size_t size, int permissions);
  // Copies `from` over `to` as ReplaceContents replaces a file, but keeps
  // what the target is: where a new file could not keep its other hard links
  // or its owner and group, the target is written in place, reserved first,
  // so that every name sees the copy. A new `to` gets the source's permission
  // bits less the umask. Copying a file onto itself (under any of its names)
  // changes nothing.
  static ReplaceResult CopyOverwrite(const char* from, const char* to);
  static void Delete(const char* path);
  // True only when the file was removed.
  static bool TryDelete(const char* path);
  // 1 when no write bit is set, 0 when one is, -1 when the status cannot be
  // read. Opens the file for reading; a failed open throws.
  static int GetReadOnly(const char* path);
  // `readOnly` clears every write bit; false gives the owner its write bit
  // back. Other bits are kept.
  static void SetReadOnly(const char* path, bool readOnly);
  // False when stat fails.
  static bool GetFileInfo(const char* path, FileAttributes& attributes);
  // Last modification as local time; 0 when stat fails.
  static DateTime GetFileDateTime(const char* path);
  // "file" and 7 characters of [0-9A-Za-z] from the system's random source,
  // drawn again while a file of that name exists in the working directory.
  static LongString GetUniqueName();

  // Opens `path` with the desktop's default application ("/usr/bin/xdg-open
  // <path>"; a leading '~' becomes $HOME). Null or "" does nothing. The
  // program runs detached, without a shell, its standard streams on
  // /dev/null; the caller waits only for the short-lived intermediate child.
  // Removes DESKTOP_STARTUP_ID from the environment (not thread-safe).
  static void SystemExecute(const char* path);
  // Verb "open" (any case): as above. "explore" (any case): shows `path` in
  // the file manager (over "/usr/bin/dbus-send"); a directory is opened
  // instead. Other verbs do nothing.
  static void SystemExecute(const char* path, const char* verb);
  // Opens the folder part of `path` (all before its last '/'). False for ""
  // and for a path without '/'.
  static bool SelectFileInExplorer(const std::string& path);

 private:
  bool openDescriptor(const char* path, int mode);

  int32_t _handle = -1;
  LongString _fileName;
};

// mkdir with 0755. True when made or when a directory is there already;
// false when something else stands there or mkdir fails.
bool TryMakeDirectory(const char* path);
// As TryMakeDirectory, for a folder of this process's own files, and says
// whether it may be trusted with them: whether no other user may add,
// remove or swap names in it. The links of `path` are followed under the
// rule of the replacements (File::ReplaceContents: another user's link in a
// sticky folder throws as there), and a missing folder is made in its folder
// so resolved; a link that names nothing is not made through. True when the
// folder found or made is a directory of this process's user or of root
// that neither all users nor a group other than this process's may write (a
// private group of the user's with umask 002 stays fine). False, with errno
// set, when it is missing and cannot be made (ENOENT: its folder is missing,
// or a link at the name names nothing), or when something other than a
// folder has the name (ENOTDIR). A folder that other users may steer throws
// IOException naming it (its links resolved) and its owner, the names of
// users and groups left out where the system has none:
//   "\"<folder>\" belongs to user <uid> (<name>), not to this process's user
//   or root: it is not used",
//   "\"<folder>\" of user <uid> (<name>) may be written by other users: it is
//   not used",
//   "\"<folder>\" of user <uid> (<name>) may be written by group <gid>
//   (<name>): it is not used".
// Costs an lstat for each name of the path and a readlink for each link,
// and a mkdir where the folder is missing; a refusal looks up the names.
bool TryMakeOwnDirectory(const char* path);
// mkdir with 0755; an existing directory is no error. Anything else,
// including a non-directory of that name, throws ("mkdir(<path>)").
void MakeDirectory(const char* path);
// Makes every missing folder of `path` ('\' counts as '/', one trailing '/'
// ignored), shortest first. False as soon as one level cannot be made.
bool MakeRecursiveDirectory(const char* path);
// rmdir.
void DeleteDirectory(const char* path);

// The entries of one folder, "." and ".." left out, in the system's order.
// Iterating does not allocate.
class DirectoryIterator {
 public:
  // Entry flags.
  static constexpr uint8_t kNeverRead = 1;      // no entry was ever read
  static constexpr uint8_t kDirectory = 2;
  static constexpr uint8_t kNonDirectory = 4;   // also: type unknown
  static constexpr uint8_t kThroughLink = 0x80; // with 2 or 4 (regular file)
  static constexpr uint8_t kLinkToOther = 0x81; // link to anything else

  DirectoryIterator() noexcept = default;
  explicit DirectoryIterator(const char* folder) { Open(folder); }
  // The source is left as a default iterator.
  DirectoryIterator(DirectoryIterator&& other) noexcept;
  DirectoryIterator& operator=(DirectoryIterator&& other) noexcept;
  ~DirectoryIterator();

  // Closes any open folder, opens `folder` and reads the first entry; no
  // entry when it cannot be opened.
  void Open(const char* folder);
  // The next entry; call only while hasEntry. Symbolic links are followed
  // (stat) to give their flags; a dangling link is skipped.
  void Next();

 private:
  void close() noexcept;
  void takeOver(DirectoryIterator& other) noexcept;

  DIR* _dir = nullptr;
  FilePath _folder;

 public:
  // Current entry: its name (without the folder), whether there is one, and
  // its flags.
  FilePath name;
  bool hasEntry = false;
  uint8_t flags = kNeverRead;
};

}  // namespace kov
