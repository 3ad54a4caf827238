#include "kov_fileio_unix.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_clock.h"
#include "file_calls.h"
#include "kov_except.h"
#include "kov_fileio_unix_internal.h"
#include "paused_writers.h"
#include "sync_recorder.h"

namespace {

using kov::File;

constexpr char kNoSuchFile[] = "Нет такого файла или каталога";

// ENOENT has its text spelled out; other codes use strerror, so those expectations follow whatever
// the system says.
std::string errorText(int code) { return code == ENOENT ? kNoSuchFile : strerror(code); }

// The text of the kov::LastError that `body` throws, "<no error>" when it
// returns; any other exception fails the test.
std::string lastErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const kov::LastError& e) {
    return e.what();
  }
  return "<no error>";
}

// Counterpart of lastErrorOf for kov::IOException, the type thrown when a write stores fewer bytes
// than asked. Another exception type escapes and fails the test.
std::string ioErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const kov::IOException& e) {
    return e.what();
  }
  return "<no error>";
}

// The text of any kov::Exception that `body` throws.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const kov::Exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A text of runs as "3000 'o'": long texts in short failure messages.
std::string runs(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    while (end < text.size() && text[end] == text[i]) ++end;
    if (!out.empty()) out += ", ";
    out += std::to_string(end - i) + " '" + text[i] + "'";
    i = end;
  }
  return out.empty() ? "empty" : out;
}

mode_t permissionsOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

// A fresh folder per test, removed with its content afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kov_fileio_XXXXXX";
    // mkdtemp replaces the X characters inside the string itself, so it needs the writable buffer,
    // and folder may be taken from pattern only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    // Gives the owner full access again, without which remove_all could not list or empty a folder
    // whose permissions a test took away.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    std::filesystem::remove_all(folder);
  }

  std::string path(const std::string& name) const { return folder + "/" + name; }

  // What is no regular file: a FIFO, a socket and, for root, a device node,
  // named "fifo", "socket" and "null" after `prefix`; the FIFO first.
  std::vector<std::string> makeNodes(const std::string& prefix) const {
    const std::string fifo = path(prefix + "fifo");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = path(prefix + "socket");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(socketPath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.c_str(), std::min(socketPath.size(), sizeof address.sun_path - 1));
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(listener);
    std::vector<std::string> nodes = {fifo, socketPath};
    if (geteuid() == 0) {
      const std::string device = path(prefix + "null");
      EXPECT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
      nodes.push_back(device);
    }
    return nodes;
  }

  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    const std::string p = path(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. An
    // existing file is emptied first.
    std::ofstream(p, std::ios::binary) << content;
    // chmod sets the mode exactly, whereas the mode given at creation would be reduced by the
    // umask.
    chmod(p.c_str(), mode);
    return p;
  }

  // A file that cannot be opened reads as "", the same as an empty one; tests that need the
  // difference also check names().
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Lists the bare names, without "." and "..". Comparing the full set is how tests show that no
  // temporary file stayed behind.
  std::set<std::string> names() const {
    std::set<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      result.insert(entry.path().filename().string());
    }
    return result;
  }

  std::string folder;
};

// Restores the umask at the end of a test.
class UmaskGuard {
 public:
  // umask() installs the new mask and returns the previous one, so a single call both sets and
  // saves.
  explicit UmaskGuard(mode_t mask) : saved(umask(mask)) {}
  ~UmaskGuard() { umask(saved); }

 private:
  mode_t saved;
};

// Limits the size of files this process may write, so that writes and copies
// stop part way; restores the limit afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process when a write hits the limit. Ignoring it first turns
    // that into an EFBIG error the tests can observe.
    oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    // Only the soft limit is lowered; the hard limit stays, so an unprivileged process may raise
    // the soft one again in the destructor.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes first, so no write can meet it once the old signal handling is back.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
  }

 private:
  rlimit saved;
  sighandler_t oldHandler;
};

TEST_F(FileTest, OpenModes) {
  struct Case {
    int mode;
    bool existsBefore;
    int error;                // 0: the open succeeds
    const char* contentAfter; // after the open, when it succeeds
  };
  // Each row is one mode with the file present or absent. Where an open succeeds, contentAfter
  // separates modes that keep "old" from those that leave an empty file.
  const Case cases[] = {
      {File::modeRead, true, 0, "old"},
      {File::modeRead, false, ENOENT, nullptr},
      {0x11, true, 0, "old"},  // bit 4 is ignored
      {File::modeWrite, false, ENOENT, nullptr},
      {File::modeWrite | File::createNew, true, EEXIST, nullptr},
      {File::modeWrite | File::createNew, false, 0, ""},
      {File::modeWrite | File::openAlways, true, 0, "old"},
      {File::modeWrite | File::openAlways, false, 0, ""},
      {File::modeReadWrite | File::createAlways, true, 0, ""},
      {0x213, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode << " exists " << c.existsBefore);
    const std::string p = path("f");
    std::filesystem::remove(p);
    if (c.existsBefore) write("f", "old");

    File tried;
    EXPECT_EQ(tried.TryOpen(p.c_str(), c.mode), c.error == 0);
    tried.Close();
    // The first open may have created or emptied the file, so the starting state is rebuilt before
    // the constructor is tried with the same mode.
    std::filesystem::remove(p);
    if (c.existsBefore) write("f", "old");

    // The constructor throws where TryOpen returns false, and its text carries the path in quotes
    // as context.
    const std::string text = lastErrorOf([&] { File file(p.c_str(), c.mode); });
    if (c.error != 0) {
      EXPECT_EQ(text, "\"" + p + "\" => " + errorText(c.error));
      // A refused TryOpen leaves the object as if never opened: no descriptor and no name.
      EXPECT_EQ(tried.handle(), -1);
      EXPECT_STREQ(tried.fileName().c_str(), "");
    } else {
      EXPECT_EQ(text, "<no error>");
      EXPECT_EQ(read(p), c.contentAfter);
    }
  }
}

TEST_F(FileTest, AccessFollowsTheMode) {
  const std::string p = write("f", "abc");
  File reader(p.c_str(), File::modeRead);
  // The descriptor is open but not for writing, which the system reports as EBADF, the same code
  // as for a closed one.
  EXPECT_EQ(lastErrorOf([&] { reader.Write("x", 1); }), "write(handle, buffer, len) => " + errorText(EBADF));
  File writer(p.c_str(), File::modeWrite);
  char c;
  EXPECT_EQ(lastErrorOf([&] { writer.Read(&c, 1); }), "read(handle, buffer, len) => " + errorText(EBADF));
  File both(p.c_str(), File::modeReadWrite);
  both.Write("X", 1);
  // Reading and writing share one position. After the one-byte write it stands at 1, so without
  // this seek the read would return the second character.
  both.Seek(0);
  ASSERT_EQ(both.Read(&c, 1), 1u);
  EXPECT_EQ(c, 'X');
}

TEST_F(FileTest, NewFilesGet0644LessTheUmask) {
  const mode_t masks[] = {022, 077, 0};
  for (mode_t mask : masks) {
    UmaskGuard guard(mask);
    const std::string p = path("new" + std::to_string(mask));
    File file(p.c_str(), 0x202);
    // 0644 & ~022 stays 0644, 0644 & ~077 gives 0600, and a zero mask leaves 0644, so even an open
    // umask grants no more than 0644.
    EXPECT_EQ(permissionsOf(p), 0644 & ~mask) << mask;
  }
}

TEST_F(FileTest, ReadWriteAndPositions) {
  const std::string p = path("data");
  File file(p.c_str(), File::modeReadWrite | File::createNew);
  file.Write("hello world", 11);
  EXPECT_EQ(file.Size(), 11u);
  // Available is what lies between the position and the end. The write left the position at 11 of
  // 11, so nothing remains.
  EXPECT_EQ(file.Available(), 0u);

  file.Seek(0);
  EXPECT_EQ(file.Available(), 11u);
  char buffer[32] = {};
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 11u);
  EXPECT_STREQ(buffer, "hello world");
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);  // end of file

  file.Seek(4);
  // Skip is relative: 4 + 2 puts the position at 6, leaving 11 - 6 = 5 bytes, "world".
  file.Skip(2);
  EXPECT_EQ(file.Available(), 5u);
  EXPECT_EQ(file.Read(buffer, 5), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");

  file.Seek(100);  // past the end
  // The position is 89 bytes beyond the end. The result must be 0, not the huge number an unsigned
  // 11 - 100 would wrap to.
  EXPECT_EQ(file.Available(), 0u);
  file.SeekToEnd();
  EXPECT_EQ(file.Available(), 0u);

  file.SetSize(5);
  EXPECT_EQ(file.Size(), 5u);
  // The file is "hello" by now; truncating at position 3 leaves "hel".
  file.Seek(3);
  file.TruncateToPosition();
  file.Flush();
  EXPECT_EQ(read(p), "hel");

  // Through the output-stream base: the same file and position.
  kov::SeekableOutputStream& out = file;
  out.Seek(1);
  // Overwrites positions 1 and 2 without growing the file, so "hel" becomes "hEL" and the size
  // stays 3.
  out.Write("EL", 2);
  EXPECT_EQ(out.Size(), 3u);
  EXPECT_EQ(read(p), "hEL");

  file.Close();
  EXPECT_EQ(file.handle(), -1);
  // Close gives up the descriptor but keeps the name.
  EXPECT_EQ(std::string(file.fileName().c_str()), p);
}

TEST_F(FileTest, FailedCallsNameTheCall) {
  const std::string p = write("ro", "abc");
  // Two kinds of failure are set up: a File that was never opened yields EBADF for each call, and
  // a read-only one yields EINVAL when it is resized.
  File readOnly(p.c_str(), File::modeRead);
  File closed;
  const std::string badFd = " => " + errorText(EBADF);
  const std::string invalid = " => " + errorText(EINVAL);
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // The texts are compared letter for letter, argument names included. TruncateToPosition appears
  // twice because it can fail at either step, finding the position or cutting the file.
  const Case cases[] = {
      {[&] { closed.Size(); }, "fstat(handle, &st)" + badFd},
      {[&] { closed.Available(); }, "fstat(handle, &st)" + badFd},
      {[&] { closed.Seek(1); }, "lseek(handle, pos, SEEK_SET)" + badFd},
      {[&] { closed.SeekToEnd(); }, "lseek(handle, 0, SEEK_END)" + badFd},
      {[&] { closed.Skip(1); }, "lseek(handle, distanse, SEEK_CUR)" + badFd},
      {[&] { closed.Flush(); }, "fsync(handle)" + badFd},
      {[&] { closed.TruncateToPosition(); }, "lseek(handle, 0, SEEK_CUR)" + badFd},
      {[&] { readOnly.SetSize(1); }, "ftruncate(handle, file_size)" + invalid},
      {[&] { readOnly.TruncateToPosition(); }, "ftruncate(handle, pos)" + invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(lastErrorOf(c.call), c.text);
}

TEST_F(FileTest, ShortWriteIsAnError) {
  const std::string p = path("limited");
  File file(p.c_str(), File::modeWrite | File::createNew);
  FileSizeLimit limit(10);
  // Ten of the 20 bytes fit under the limit. The system call itself succeeds with a short count,
  // so there is no error number to report and the exception is an IOException.
  EXPECT_EQ(ioErrorOf([&] { file.Write("0123456789abcdefghij", 20); }), "Write file error");
  // The position is now at the limit and not one byte fits, so the call fails outright with EFBIG
  // and is reported as a LastError.
  EXPECT_EQ(lastErrorOf([&] { file.Write("x", 1); }), "write(handle, buffer, len) => " + errorText(EFBIG));
}

TEST_F(FileTest, OpenOfAnOpenFileReleasesTheOldDescriptor) {
  const std::string a = write("a", "A");
  const std::string b = write("b", "B");
  File file(a.c_str(), File::modeRead);
  const int first = file.handle();
  file.Open(b.c_str(), File::modeRead);
  // The old number must be closed and unused. Had it been closed before b was opened, b would have
  // received the same lowest free number and this check would fail.
  EXPECT_EQ(fcntl(first, F_GETFD), -1);
  // A failed TryOpen on an open File changes nothing: the read below still comes from b, and the
  // name is still that of b.
  EXPECT_FALSE(file.TryOpen(path("missing").c_str(), File::modeRead));
  char c;
  ASSERT_EQ(file.Read(&c, 1), 1u);
  EXPECT_EQ(c, 'B');
  EXPECT_EQ(std::string(file.fileName().c_str()), b);
}

TEST_F(FileTest, Existence) {
  const std::string file = write("f", "x");
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  EXPECT_TRUE(File::IsExists(file.c_str()));
  EXPECT_TRUE(File::IsExists(path("d").c_str()));
  EXPECT_FALSE(File::IsExists(path("missing").c_str()));
  EXPECT_FALSE(File::DirectoryExists(file.c_str()));
  EXPECT_TRUE(File::DirectoryExists(path("d").c_str()));
  EXPECT_FALSE(File::DirectoryExists(path("missing").c_str()));

  EXPECT_TRUE(File::ExistsOrThrow(file.c_str()));
  EXPECT_FALSE(File::ExistsOrThrow(path("missing").c_str()));
  // Only a name that is certainly absent is false.
  const std::string loop = path("loop");
  // A link to itself cannot be resolved and gives ELOOP. IsExists turns that into false, while
  // ExistsOrThrow reports it.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  EXPECT_FALSE(File::IsExists(loop.c_str()));
  EXPECT_THROW(File::ExistsOrThrow(loop.c_str()), kov::LastError);
  // Here a plain file stands where a folder is needed (ENOTDIR), which throws as well instead of
  // counting as absent.
  EXPECT_THROW(File::ExistsOrThrow((file + "/x").c_str()), kov::LastError);
}

TEST_F(FileTest, CopyMakesANewFileOnly) {
  UmaskGuard guard(022);
  const std::string from = write("from", "source text", 0750);
  const std::string to = path("to");
  File::Copy(from.c_str(), to.c_str());
  EXPECT_EQ(read(to), "source text");
  // The copy takes over the mode of its source. The umask 022 has no bit in common with 0750, so
  // it cannot change the expected value.
  EXPECT_EQ(permissionsOf(to), 0750u);

  const std::string existing = write("existing", "keep me");
  // Copy refuses an existing target with EEXIST, and the checks below make sure the refusal
  // neither touched the target nor left a partial file.
  EXPECT_EQ(lastErrorOf([&] { File::Copy(from.c_str(), existing.c_str()); }),
            "open(" + existing + ") => " + errorText(EEXIST));
  EXPECT_EQ(read(existing), "keep me");
  EXPECT_EQ(names(), (std::set<std::string>{"from", "to", "existing"}));
}

TEST_F(FileTest, CopyOverwrite) {
  UmaskGuard guard(022);
  const std::string from = write("from", "new content", 0644);
  const std::string missing = path("fresh");
  File::CopyOverwrite(from.c_str(), missing.c_str());
  EXPECT_EQ(read(missing), "new content");
  EXPECT_EQ(permissionsOf(missing), 0644u);

  // An existing target keeps its permissions, and the umask does not touch them.
  const std::string existing = write("existing", "a much longer old content", 0606);
  File::CopyOverwrite(from.c_str(), existing.c_str());
  EXPECT_EQ(read(existing), "new content");
  EXPECT_EQ(permissionsOf(existing), 0606u);

  // Copying a file onto itself must not empty it first, nor onto another of
  // its names, which is written in place.
  File::CopyOverwrite(from.c_str(), from.c_str());
  EXPECT_EQ(read(from), "new content");
  // A hard link is the same file under another path, so comparing paths alone would not reveal
  // that source and target are one.
  const std::string alias = path("alias");
  ASSERT_EQ(link(from.c_str(), alias.c_str()), 0);
  File::CopyOverwrite(from.c_str(), alias.c_str());
  EXPECT_EQ(read(alias), "new content");

  // With nothing to copy the target must still end up empty rather than keep its old text.
  const std::string empty = write("empty", "");
  File::CopyOverwrite(empty.c_str(), existing.c_str());
  EXPECT_EQ(read(existing), "");
  EXPECT_EQ(names(), (std::set<std::string>{"from", "fresh", "existing", "empty", "alias"}));
}

TEST_F(FileTest, FailedCopiesLeaveTheTargetAlone) {
  const std::string from = write("from", std::string(100, 's'));
  const std::string target = write("target", "old target");
  const std::string missingSource = path("missing");
  // The source is what fails here, so the message names it in the quoted form of a failed open;
  // the failures below name the target instead.
  EXPECT_EQ(lastErrorOf([&] { File::CopyOverwrite(missingSource.c_str(), target.c_str()); }),
            "\"" + missingSource + "\" => " + kNoSuchFile);
  const std::string noFolder = path("no/such");
  EXPECT_EQ(lastErrorOf([&] { File::Copy(from.c_str(), noFolder.c_str()); }),
            "open(" + noFolder + ") => " + kNoSuchFile);
  EXPECT_EQ(lastErrorOf([&] { File::CopyOverwrite(from.c_str(), folder.c_str()); }),
            "open(" + folder + ") => " + errorText(EISDIR));
  {
    // The copy stops half way: the old target stays whole.
    FileSizeLimit limit(50);
    // At most 50 of the 100 bytes can be moved before sendfile reports EFBIG. The target keeps its
    // text because the bytes went to another file, and the names below show that this file was
    // removed.
    EXPECT_EQ(lastErrorOf([&] { File::CopyOverwrite(from.c_str(), target.c_str()); }),
              "sendfile => " + errorText(EFBIG));
  }
  EXPECT_EQ(read(target), "old target");
  EXPECT_EQ(names(), (std::set<std::string>{"from", "target"}));
}

TEST_F(FileTest, ReplaceContentsIsAllOrNothing) {
  const std::string target = write("target", "old contents", 0640);
  // A leftover from an earlier run must neither block the replacement nor survive it: the names
  // afterwards contain the target alone.
  write("target.tmp", "left by an interrupted run");
  const std::string text = "new contents";
  File::ReplaceContents(target.c_str(), text.data(), text.size(), File::kKeepPermissions);
  EXPECT_EQ(read(target), text);
  EXPECT_EQ(permissionsOf(target), 0640u);
  EXPECT_EQ(names(), (std::set<std::string>{"target"}));

  const std::string fresh = path("fresh");
  // With no file to take permissions from, an explicit mode is passed, and the new file gets it.
  File::ReplaceContents(fresh.c_str(), "x", 1, 0600);
  EXPECT_EQ(permissionsOf(fresh), 0600u);
  {
    // The write stops half way: the old contents stay whole.
    FileSizeLimit limit(4);
    // Four of the 12 bytes fit, a short write and therefore an IOException.
    EXPECT_EQ(ioErrorOf([&] { File::ReplaceContents(target.c_str(), text.data(), text.size(), 0600); }),
              "Write file error");
  }
  EXPECT_EQ(read(target), text);
  EXPECT_EQ(names(), (std::set<std::string>{"fresh", "target"}));
}

TEST_F(FileTest, ReplaceContentsThroughALinkReplacesWhatItNames) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
  const std::string real = write("real/settings", "old", 0640);
  const std::string link = path("settings");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // The link and the file are in different folders. Renaming a new file over the path as given
  // would replace the link and leave the real file old.
  File::ReplaceContents(link.c_str(), "new", 3, File::kKeepPermissions);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and never report a link.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read(real), "new");
  EXPECT_EQ(permissionsOf(real), 0640u);
}

// Links in folders where other users may add names. "shared" is root's, 1777
// like /tmp; "theirs" is 1777 too, but nobody's own; "open" is 0777 without
// the sticky bit. The links lead to root's files in "victims".
struct LinkCase {
  const char* name;
  // Makes the links; `as` makes one link as the given user.
  std::function<void(const std::function<void(uid_t, const std::string&, const std::string&)>& as)> plant;
  // The name given to the calls; a new file made through the same links
  // (null where the links end at the last name).
  const char* path;
  const char* newFile;
  // The link that is refused (empty when the links are followed).
  const char* refusedLink;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

constexpr uid_t kOtherUser = 65534;
constexpr uid_t kRoot = 0;

class StickyFolderLinks : public FileTest, public ::testing::WithParamInterface<LinkCase> {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to let another user plant links";
    folder = std::filesystem::canonical(folder).string();
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    for (const char* dir : {"shared", "theirs", "open", "victims", "victims/dir"}) {
      ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod(path("theirs").c_str(), 01777), 0);
    ASSERT_EQ(chown(path("theirs").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
    write("victims/file", kVictimText);
    write("victims/dir/target", kVictimText);
    write("source", "new text");
    GetParam().plant([this](uid_t owner, const std::string& to, const std::string& name) {
      const auto make = [&] { return symlink(to.c_str(), path(name).c_str()) == 0 ? 0 : 1; };
      ASSERT_EQ(owner == kRoot ? make() : kov_test::RunUnprivileged(make), 0) << name;
    });
  }

  // Every name under the test's folder with what it holds ("-> " and the
  // text of a link).
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().string().substr(folder.size() + 1);
      if (entry.is_symlink()) {
        all[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        all[name] = read(entry.path().string());
      } else {
        all[name] = "(folder)";
      }
    }
    return all;
  }

  static constexpr char kVictimText[] = "root's own text";
};

// A link is followed only when this process's user or the folder's owner
// made it, or in a folder without the sticky bit; another user's link is
// refused before anything is written, wherever it is met on the way.
TEST_P(StickyFolderLinks, AreFollowedOnlyWhenTheirOwnerMayBeTrusted) {
  const LinkCase& c = GetParam();
  const std::string given = path(c.path);
  const std::string source = path("source");
  std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"ReplaceContents", [&] { File::ReplaceContents(given.c_str(), "new text", 8, File::kKeepPermissions); }},
      {"CopyOverwrite", [&] { File::CopyOverwrite(source.c_str(), given.c_str()); }},
      {"TryOpenRegular",
       [&] {
         File file;
         EXPECT_TRUE(file.TryOpenRegular(given.c_str()));
       }},
  };
  const std::string made = c.newFile != nullptr ? path(c.newFile) : "";
  if (c.newFile != nullptr) {
    calls.emplace_back("TryCreateWhole", [&] {
      EXPECT_TRUE(File::TryCreateWhole(made.c_str(), "new text", 8, File::kKeepPermissions));
    });
  }
  const bool followed = *c.refusedLink == '\0';
  const std::map<std::string, std::string> before = tree();
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    if (followed) {
      EXPECT_NO_THROW(call());
      continue;
    }
    EXPECT_EQ(ioErrorOf(call), "\"" + path(c.refusedLink) +
                                   "\" is a symbolic link that another user made in a sticky folder that others "
                                   "may write: it is not followed");
    // Nothing written anywhere: not the file the link names, not beside it.
    EXPECT_EQ(tree(), before);
  }
  if (!followed) return;
  EXPECT_EQ(read(given), "new text");
  if (c.newFile != nullptr) {
    EXPECT_EQ(read(made), "new text");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, StickyFolderLinks,
    ::testing::Values(
        LinkCase{"AnotherUsersLinkToAFile", [](const auto& as) { as(kOtherUser, "../victims/file", "shared/link"); },
                 "shared/link", nullptr, "shared/link"},
        LinkCase{"AnotherUsersLinkToAFolder", [](const auto& as) { as(kOtherUser, "../victims/dir", "shared/link"); },
                 "shared/link/target", "shared/link/new", "shared/link"},
        LinkCase{"AnotherUsersDanglingLink",
                 [](const auto& as) { as(kOtherUser, "../victims/missing", "shared/link"); }, "shared/link", nullptr,
                 "shared/link"},
        // Met only on the way: an operator's link leads to the planted one.
        LinkCase{"AnotherUsersLinkBehindAnOperatorsLink",
                 [](const auto& as) {
                   as(kOtherUser, "../victims/dir", "shared/link");
                   as(kRoot, "../shared/link", "open/operators");
                 },
                 "open/operators/target", "open/operators/new", "shared/link"},
        LinkCase{"OwnLinkToAFile", [](const auto& as) { as(kRoot, "../victims/file", "shared/link"); },
                 "shared/link", nullptr, ""},
        LinkCase{"OwnLinkToAFolder", [](const auto& as) { as(kRoot, "../victims/dir", "shared/link"); },
                 "shared/link/target", "shared/link/new", ""},
        LinkCase{"TheFolderOwnersLink", [](const auto& as) { as(kOtherUser, "../victims/file", "theirs/link"); },
                 "theirs/link", nullptr, ""},
        LinkCase{"AnotherUsersLinkInAFolderThatIsNotSticky",
                 [](const auto& as) { as(kOtherUser, "../victims/dir", "open/link"); }, "open/link/target",
                 "open/link/new", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a regular file is opened; anything else is refused, a FIFO without
// waiting for a writer.
TEST_F(FileTest, TryOpenRegularOpensOnlyRegularFiles) {
  const std::string plain = write("plain", "text");
  File file;
  ASSERT_TRUE(file.TryOpenRegular(plain.c_str()));
  char buffer[8] = {};
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "text");
  EXPECT_EQ(file.fileName().c_str(), plain);
  file.Close();

  const std::string missing = path("missing");
  EXPECT_FALSE(file.TryOpenRegular(missing.c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(lastErrorOf([&] { file.OpenRegular(missing.c_str()); }), "\"" + missing + "\" => " + kNoSuchFile);

  const std::vector<std::string> nodes = makeNodes("");
  // Held open for writing, so that a reader that opens the FIFO cannot block.
  const int writer = open(nodes[0].c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  for (const std::string& node : nodes) {
    EXPECT_EQ(ioErrorOf([&] { file.TryOpenRegular(node.c_str()); }), "\"" + node + "\" is not a regular file");
  }
  close(writer);
  const std::string folderPath = path("folder");
  ASSERT_EQ(mkdir(folderPath.c_str(), 0755), 0);
  EXPECT_EQ(lastErrorOf([&] { file.TryOpenRegular(folderPath.c_str()); }),
            "\"" + folderPath + "\" => " + strerror(EISDIR));
  EXPECT_EQ(file.handle(), -1);
}

// How the file layer names an owner in its refusals: "user 65534 (nobody)",
// or the number alone where the system has no name for it.
std::string userText(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return "user " + std::to_string(uid) + (entry != nullptr ? " (" + std::string(entry->pw_name) + ")" : "");
}
std::string groupText(gid_t gid) {
  const group* entry = getgrgid(gid);
  return "group " + std::to_string(gid) + (entry != nullptr ? " (" + std::string(entry->gr_name) + ")" : "");
}

// A file that belongs to neither this process's user nor root, in a folder
// that other users may write (a group other than this process's one too),
// may have been put there by any of them: it is refused, whatever the file
// system allows. In a folder that only its owner may write a file is read,
// whoever owns it. What counts is the folder that holds the file the path
// leads to, through links too.
TEST_F(FileTest, TryOpenRegularRefusesAnotherUsersFileInAFolderThatOthersMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files and folders other owners";
  folder = std::filesystem::canonical(folder).string();
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  struct Folder {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool othersMayWrite;
  };
  const Folder folders[] = {
      {"sticky", 01777, kRoot, kRoot, true},
      {"open", 0777, kRoot, kRoot, true},
      {"foreign group", 0775, kRoot, kOtherUser, true},
      {"own group", 0775, kRoot, getegid(), false},
      {"private", 0755, kRoot, kRoot, false},
      {"another user's private", 0755, kOtherUser, kOtherUser, false},
  };
  for (const Folder& f : folders) {
    const std::string dir = path(f.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), f.owner, f.group), 0);
    ASSERT_EQ(chmod(dir.c_str(), f.mode), 0);
    for (const uid_t owner : {kOtherUser, geteuid()}) {
      SCOPED_TRACE(testing::Message() << "a file of " << userText(owner) << " in the folder " << f.name);
      const std::string file = write(std::string(f.name) + "/deze.ini", "text");
      ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
      // Through an operator's link in a private folder, the same.
      const std::string link = path(std::string(f.name) + " link");
      ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
      const bool refused = f.othersMayWrite && owner != geteuid();
      for (const std::string& given : {file, link}) {
        SCOPED_TRACE(given);
        File opened;
        const std::string error = ioErrorOf([&] { EXPECT_TRUE(opened.TryOpenRegular(given.c_str())); });
        if (refused) {
          EXPECT_EQ(error, "\"" + file + "\" belongs to " + userText(owner) +
                               ", in a folder that other users may write: it is not used");
          EXPECT_EQ(opened.handle(), -1);
          continue;
        }
        EXPECT_EQ(error, "<no error>");
        char buffer[8] = {};
        EXPECT_EQ(opened.Read(buffer, sizeof buffer), 4u);
        EXPECT_STREQ(buffer, "text");
      }
      // A replacement is no reading: the service's own file takes its place.
      File::ReplaceContents(file.c_str(), "new", 3, File::kKeepPermissions);
      EXPECT_EQ(read(file), "new");
      std::filesystem::remove(link);
      std::filesystem::remove(file);
    }
  }
}

TEST_F(FileTest, TryCreateWholeMakesOnlyNewWholeFiles) {
  const std::string text = "header\ntext";
  const std::string made = path("made");
  ASSERT_TRUE(File::TryCreateWhole(made.c_str(), text.data(), text.size(), File::kKeepPermissions));
  EXPECT_EQ(read(made), text);

  EXPECT_FALSE(File::TryCreateWhole(made.c_str(), "other", 5, File::kKeepPermissions));
  EXPECT_EQ(read(made), text);
  EXPECT_FALSE(File::TryCreateWhole(path("missing/file").c_str(), "x", 1, File::kKeepPermissions));
  {
    FileSizeLimit limit(4);
    EXPECT_EQ(ioErrorOf([&] { File::TryCreateWhole(path("cut").c_str(), text.data(), text.size(), File::kKeepPermissions); }),
              "Write file error");
  }
  // Neither the refused nor the failed creation leaves anything behind.
  EXPECT_EQ(names(), (std::set<std::string>{"made"}));

  // Exact permissions, whatever the umask.
  UmaskGuard guard(077);
  const std::string shared = path("shared");
  ASSERT_TRUE(File::TryCreateWhole(shared.c_str(), "x", 1, 0644));
  EXPECT_EQ(permissionsOf(shared), 0644u);
  const std::string usual = path("usual");
  ASSERT_TRUE(File::TryCreateWhole(usual.c_str(), "x", 1, File::kKeepPermissions));
  EXPECT_EQ(permissionsOf(usual), 0600u);
}

// How a whole file gets its new text: from memory, or copied from another
// file.
enum class Way { kFromMemory, kByCopy };

// Every replacement of a whole file, both ways: the target in the folder
// "dir", a copy's source beside that folder.
class Replacement : public FileTest, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    // The expected sync events are built from dir. Resolving links here keeps them comparable even
    // if the temporary folder is reached through one.
    dir = std::filesystem::canonical(path("dir")).string();
  }

  // Prepares the replacement of a file by `text`; the call returned makes it.
  std::function<kov::ReplaceResult(const std::string&)> replacement(const std::string& text) const {
    if (GetParam() == Way::kFromMemory) {
      return [text](const std::string& target) {
        return File::ReplaceContents(target.c_str(), text.data(), text.size(), File::kKeepPermissions);
      };
    }
    const std::string source = write("source " + std::to_string(++sources), text);
    return [source](const std::string& target) { return File::CopyOverwrite(source.c_str(), target.c_str()); };
  }
  kov::ReplaceResult replace(const std::string& target, const std::string& text) const {
    return replacement(text)(target);
  }

  std::set<std::string> namesInDir() const {
    std::set<std::string> result;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      result.insert(entry.path().filename().string());
    }
    return result;
  }

  // Uses lstat so that a link is described as a link, not as the file it names.
  static struct stat statusOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  std::string dir;
  mutable int sources = 0;
};

// The generated suffix makes the two runs of each test distinguishable by name in the results.
INSTANTIATE_TEST_SUITE_P(Ways, Replacement, ::testing::Values(Way::kFromMemory, Way::kByCopy),
                         [](const auto& info) { return info.param == Way::kFromMemory ? "FromMemory" : "ByCopy"; });

TEST_P(Replacement, AnOwnFileIsRenamedOverAfterItsDataAndThenItsFolderAreSynced) {
  const std::string target = write("dir/target", "old text", 0640);
  const struct stat before = statusOf(target);
  // What the target holds at each sync: the old text while the new file is
  // synced, the new one when the folder is.
  std::vector<std::string> seen;
  // The callback runs at each sync and reads the target at that moment, which turns the order of
  // writing, renaming and syncing into something that can be compared.
  kov_test::SyncRecorder syncs([&] { seen.push_back(read(target)); });
  replace(target, "new text");

  EXPECT_EQ(read(target), "new text");
  const struct stat after = statusOf(target);
  // A different inode proves that a new file took over the name. Since it is a new file, mode,
  // owner and group must have been carried over, as the next checks confirm.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  ASSERT_EQ(syncs.events().size(), 2u) << ::testing::PrintToString(syncs.events());
  // The new file is made in the target's own folder, since a rename cannot cross file systems, but
  // under a different name.
  EXPECT_EQ(syncs.events()[0].rfind("file " + dir + "/", 0), 0u) << syncs.events()[0];
  EXPECT_NE(syncs.events()[0], "file " + dir + "/target");
  EXPECT_EQ(syncs.events()[1], "folder " + dir);
  // The data must reach the device before the name points to it, or a crash could leave the name
  // on an incomplete file. The folder sync then makes the rename itself lasting.
  EXPECT_EQ(seen, (std::vector<std::string>{"old text", "new text"}));
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
}

// A file with other hard links: a replacement from memory puts a new file
// in its place, whole however it ends, and the other name keeps the old
// text; a copy keeps the file and writes it in place, so that every name
// sees the copy.
TEST_P(Replacement, AHardLinkedFile) {
  const bool kept = GetParam() == Way::kByCopy;
  const std::string target = write("dir/target", "a longer old text", 0604);
  const std::string other = path("other name");
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  const struct stat before = statusOf(target);
  {
    kov_test::SyncRecorder syncs;
    const kov::ReplaceResult result = replace(target, "new text");
    EXPECT_EQ(result.linksDropped, !kept);
    EXPECT_FALSE(result.ownerLost);
    // In place: the new bytes, then the cut to their length.
    const std::vector<std::string> inPlace{"file " + dir + "/target", "file " + dir + "/target"};
    const std::vector<std::string> renamed{"file " + dir + "/(unnamed)", "folder " + dir};
    EXPECT_EQ(syncs.events(), kept ? inPlace : renamed);
  }
  EXPECT_EQ(read(target), "new text");
  EXPECT_EQ(read(other), kept ? "new text" : "a longer old text");
  EXPECT_EQ(statusOf(target).st_ino == before.st_ino, kept);
  EXPECT_EQ(permissionsOf(target), 0604u);
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));

  // A write that stops half way is reported, never taken for done.
  const auto longer = replacement(std::string(100, 'x'));
  FileSizeLimit limit(10);
  EXPECT_THROW(longer(target), kov::Exception);
}

TEST_P(Replacement, ThroughALinkTheFileItNamesIsReplaced) {
  const std::string real = write("dir/real", "old", 0640);
  const std::string link = path("dir/link");
  // The link holds the relative name "real", which counts from the folder of the link, not from
  // the working folder of the process.
  ASSERT_EQ(symlink("real", link.c_str()), 0);
  replace(link, "new");
  EXPECT_TRUE(S_ISLNK(statusOf(link).st_mode));
  EXPECT_EQ(read(real), "new");
  EXPECT_EQ(permissionsOf(real), 0640u);
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"link", "real"}));
}

TEST_P(Replacement, RootKeepsTheOwnerOfAnotherUsersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can replace another user's file";
  constexpr uid_t kNobody = 65534;
  const std::string target = write("dir/target", "old", 0600);
  // Giving a file to another user requires privileges, hence the skip above. The target then
  // belongs to a user other than the one replacing it.
  ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
  const struct stat before = statusOf(target);
  replace(target, "new");
  const struct stat after = statusOf(target);
  EXPECT_EQ(read(target), "new");
  // The replacement is a new file created by root, so the owner is right only if it was explicitly
  // handed over.
  EXPECT_EQ(after.st_uid, kNobody);
  EXPECT_EQ(after.st_gid, kNobody);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);  // still the atomic way
}

using kov_test::kChildFailed;

TEST_P(Replacement, AWritableFileInAFolderThatIsNotIsWrittenInPlace) {
  const std::string target = write("dir/target", "old text", 0666);
  const auto make = replacement("new text");
  // The child must reach the files; only the folder refuses it.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  const ino_t inode = statusOf(target).st_ino;
  constexpr int kReplaced = 0;
  constexpr int kFolderAllows = 1;
  const int result = kov_test::RunUnprivileged([&] {
    if (File::TryCreateWhole((dir + "/probe").c_str(), "x", 1, File::kKeepPermissions)) return kFolderAllows;
    make(target);
    return kReplaced;
  });
  chmod(dir.c_str(), 0755);
  if (result == kFolderAllows) GTEST_SKIP() << "this process writes into folders without write permission";
  ASSERT_EQ(result, kReplaced);
  EXPECT_EQ(read(target), "new text");
  EXPECT_EQ(statusOf(target).st_ino, inode);
  EXPECT_EQ(permissionsOf(target), 0666u);
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
}

// Files that another user (nobody, not in root's group) can write, in a
// folder open to all, whose owner or group that user cannot give a new file.
// A replacement from memory puts its own new file in its place all the same,
// and says only what that file has not got; a copy writes the file in place
// and keeps both. Either way no set-id bit is left on a file whose owner or
// group is no longer what was trusted with it (the set-id files get no
// bytes, since a write by another user than root clears those bits too).
TEST_P(Replacement, AnotherUsersFileThatMayBeWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the child a file of another user";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string text;
    bool ownerLost;
    bool groupLost;
  };
  const Case cases[] = {
      {"root's, open to all", 0, 0, 0666, "new text", true, true},
      {"the writer's, of root's group, set-group-id", kNobody, 0, 02755, "", false, true},
      {"the writer's, of root's group, set-user-id", kNobody, 0, 04755, "", false, true},
      {"root's, of the writer's group, set-user-id", 0, kNobody, 04775, "", true, false},
  };
  const bool kept = GetParam() == Way::kByCopy;
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  constexpr int kOwnerLost = 1;
  constexpr int kGroupLost = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = write("dir/target", "old text");
    // After the owner: a change of owner clears the set-id bits.
    ASSERT_EQ(chown(target.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    const auto make = replacement(c.text);
    const struct stat before = statusOf(target);
    const int lost = kov_test::RunUnprivileged([&] {
      const kov::ReplaceResult result = make(target);
      return (result.ownerLost ? kOwnerLost : 0) | (result.groupLost ? kGroupLost : 0);
    });
    EXPECT_EQ(lost, kept ? 0 : (c.ownerLost ? kOwnerLost : 0) | (c.groupLost ? kGroupLost : 0));
    const struct stat after = statusOf(target);
    EXPECT_EQ(read(target), c.text);
    EXPECT_EQ(after.st_ino == before.st_ino, kept);
    EXPECT_EQ(after.st_uid, kept || !c.ownerLost ? c.owner : kNobody);
    EXPECT_EQ(after.st_gid, kept || !c.groupLost ? c.group : kNobody);
    EXPECT_EQ(permissionsOf(target), c.mode & 0777);
    EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
    std::filesystem::remove(target);
  }
}

TEST_P(Replacement, AFailedRenameLeavesNoTemporaryFile) {
  const std::string target = write("dir/target", "old text");
  // Once the new file is written, a folder takes the target's name, which
  // no file can be renamed over.
  kov_test::SyncRecorder syncs([&] {
    // The callback runs at every sync. Once the folder is in place it must stay, and removing a
    // non-empty folder would throw from here.
    if (std::filesystem::is_directory(target)) return;
    std::filesystem::remove(target);
    // The inner folder keeps the target from being empty, and the plain new file cannot be renamed
    // over it.
    std::filesystem::create_directories(target + "/in the way");
  });
  EXPECT_EQ(lastErrorOf([&] { replace(target, "new text"); }).rfind("rename(", 0), 0u);
  // The remaining name is the folder put there by the callback; the already written new file had
  // to be removed.
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
}

using kov_test::FileCall;
using kov_test::FileCallHook;

// A rename refused as busy, as for a file bind-mounted into a container: no
// new file can take the target's place, so the target is written in place.
TEST_P(Replacement, ARenameRefusedAsBusyWritesTheFileInPlace) {
  const std::string target = write("dir/target", "a longer old text", 0640);
  const ino_t inode = statusOf(target).st_ino;
  const auto make = replacement("new text");
  {
    FileCallHook busy([](FileCall call, int) { return call == FileCall::kRename ? EBUSY : 0; });
    make(target);
  }
  EXPECT_EQ(read(target), "new text");
  EXPECT_EQ(statusOf(target).st_ino, inode);
  EXPECT_EQ(permissionsOf(target), 0640u);
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
}

// Written in place, the target is opened again by its name: a link, another
// file or a FIFO that has taken the name since the target was looked at is
// not written, nor waited for, and the call fails naming the path.
TEST_P(Replacement, AFileSwappedBeforeItIsWrittenInPlaceIsNotWritten) {
  const std::string target = dir + "/target";
  const std::string moved = dir + "/moved";
  const std::string other = dir + "/other";
  struct Case {
    const char* name;
    std::function<int()> swap;  // puts something at the target's name: 0 when it could
  };
  const Case cases[] = {
      {"a link to another file", [&] { return symlink("other", target.c_str()); }},
      {"another regular file", [&] { return link(other.c_str(), target.c_str()); }},
      {"a FIFO", [&] { return mkfifo(target.c_str(), 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("dir/target", "old text");
    write("dir/other", "other text");
    const auto make = replacement("new text");
    int swapped = -1;
    {
      // The folder refuses the new file, so the target is written in place,
      // by then swapped.
      FileCallHook refused([&](FileCall call, int) {
        if (call != FileCall::kUnnamedFile) return 0;
        swapped = rename(target.c_str(), moved.c_str()) == 0 ? c.swap() : -1;
        return EACCES;
      });
      EXPECT_EQ(errorOf([&] { make(target); }),
                "\"" + target + "\" changed while it was being replaced: it is not written");
    }
    EXPECT_EQ(swapped, 0);
    EXPECT_EQ(read(moved), "old text");
    EXPECT_EQ(read(other), "other text");
    EXPECT_EQ(namesInDir(), (std::set<std::string>{"moved", "other", "target"}));
    std::filesystem::remove(target);
    std::filesystem::remove(moved);
  }
}

// Written in place, the file never passes through empty: the new bytes go
// over the old from the start and are synced before the file is cut to
// their length. A kill on the way leaves the old text (with zero bytes up to
// a longer new text's reserved size), or the new text's beginning over the
// old one's rest.
TEST_P(Replacement, AKillWhileAFileIsWrittenInPlaceNeverLeavesItEmpty) {
  const std::string oldText = "a longer old text";
  struct Case {
    const char* name;
    std::string text;
    FileCall killAt;
    std::string left;
  };
  const Case cases[] = {
      {"before the first new byte", "new text", FileCall::kWrite, oldText},
      {"before the new bytes are synced", "new text", FileCall::kSync, "new text old text"},
      {"before a longer text's first byte", "the new text, which is longer", FileCall::kWrite,
       oldText + std::string(12, '\0')},
  };
  constexpr int kKilled = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = write("dir/target", oldText);
    const auto make = replacement(c.text);
    const int result = kov_test::RunInChild([&] {
      // The rename is refused as busy; the kill comes at the in-place write.
      bool inPlace = false;
      FileCallHook kill([&](FileCall call, int) {
        if (call == FileCall::kRename) {
          inPlace = true;
          return EBUSY;
        }
        if (inPlace && call == c.killAt) _exit(kKilled);
        return 0;
      });
      make(target);
      return 0;
    });
    EXPECT_EQ(result, kKilled);
    EXPECT_EQ(read(target), c.left);
    EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
  }
}

// A file of secrets, written as this process's own (File::Owner::kProcess),
// where no new file can take its place: written in place, mode 0600, only
// when it is this process's own already. In another user's file the secret
// would stay readable to that user: the call fails and leaves it as it was.
TEST_F(FileTest, AFileOfTheProcessOwnIsWrittenInPlaceOnlyWhereItIsItsOwnAlready) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    bool folderRefuses;  // else the rename is refused as busy
    bool writersOwn;
  };
  std::vector<Case> cases = {{"a busy rename, the writer's file", false, true},
                             {"a folder that refuses new files, the writer's file", true, true}};
  if (geteuid() == 0) {
    cases.push_back({"a busy rename, another user's file", false, false});
    cases.push_back({"a folder that refuses new files, another user's file", true, false});
  }
  const std::string dir = path("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::string target = dir + "/target";
  constexpr int kWritten = 0;
  constexpr int kRefused = 1;
  constexpr int kFolderAllows = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("dir/target", "old text", 0666);
    // The child is nobody when this is root.
    if (c.writersOwn && geteuid() == 0) {
      ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(target.c_str(), &before), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.folderRefuses ? 0555 : 0777), 0);
    const std::string refusal = c.folderRefuses ? "open(" + std::filesystem::canonical(dir).string() + "/target.tmp)"
                                                : "rename(";
    const int result = kov_test::RunUnprivileged([&] {
      if (c.folderRefuses && File::TryCreateWhole((dir + "/probe").c_str(), "x", 1, File::kKeepPermissions)) {
        return kFolderAllows;
      }
      FileCallHook busy([](FileCall call, int) { return call == FileCall::kRename ? EBUSY : 0; });
      const std::string error =
          lastErrorOf([&] { File::ReplaceContents(target.c_str(), "new text", 8, 0600, File::Owner::kProcess); });
      if (error == "<no error>") return kWritten;
      return error.rfind(refusal, 0) == 0 ? kRefused : kChildFailed;
    });
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    if (result == kFolderAllows) GTEST_SKIP() << "this process writes into folders without write permission";
    EXPECT_EQ(result, c.writersOwn ? kWritten : kRefused);
    EXPECT_EQ(read(target), c.writersOwn ? "new text" : "old text");
    struct stat after {};
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode & 07777, c.writersOwn ? 0600u : 0666u);
    EXPECT_EQ(names(), (std::set<std::string>{"dir"}));
    std::filesystem::remove(target);
  }
}

// The same with a real mount, in a mount namespace of a child's own, which
// ends with it.
TEST_P(Replacement, AFileMountedOntoItsNameIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string host = write("host", "the host's old text", 0640);
  const std::string target = write("dir/target", "");
  const auto make = replacement("new text");
  constexpr int kCannotMount = 50;
  const int result = kov_test::RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(host.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return kCannotMount;
    }
    make(target);
    return 0;
  });
  if (result == kCannotMount) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read(host), "new text");
  EXPECT_EQ(permissionsOf(host), 0640u);
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
}

// Once the new file has its name, the replacement is done: a folder sync
// that fails after it is no failure of the call.
TEST_P(Replacement, AFolderSyncThatFailsAfterTheRenameLeavesTheNewTextInPlace) {
  const std::string target = write("dir/target", "old text");
  const auto make = replacement("new text");
  FileCallHook failing([](FileCall call, int) { return call == FileCall::kFolderSync ? EIO : 0; });
  EXPECT_NO_THROW(make(target));
  EXPECT_EQ(read(target), "new text");
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
}

// Where the file system has no unnamed files, the new file is made under its
// temporary name: a "<target>.tmp" that cannot be removed (another user's,
// in a sticky folder) fails the call, with the target untouched, whether or
// not the file system has unnamed files.
TEST_P(Replacement, ATemporaryNameThatCannotBeClearedFailsTheCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to leave a file that the writer may not remove";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  const std::string target = write("dir/target", "old text");
  ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
  const std::string left = write("dir/target.tmp", "root's");
  const std::string error = "unlink(" + left + ")";
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "with unnamed files" : "without unnamed files");
    const auto make = replacement("new text");
    const bool failed = kov_test::RunUnprivileged([&] {
      FileCallHook noUnnamedFiles([unnamed](FileCall call, int) {
        return !unnamed && call == FileCall::kUnnamedFile ? EOPNOTSUPP : 0;
      });
      return lastErrorOf([&] { make(target); }).rfind(error, 0) == 0 ? 0 : 1;
    }) == 0;
    EXPECT_TRUE(failed);
    EXPECT_EQ(read(target), "old text");
    EXPECT_EQ(read(left), "root's");
    EXPECT_EQ(namesInDir(), (std::set<std::string>{"target", "target.tmp"}));
  }
}

// A FIFO, a socket or a device node is no file to replace: it stays.
TEST_P(Replacement, TargetsThatAreNotRegularFilesAreRefusedAndStay) {
  std::vector<std::string> nodes = makeNodes("dir/");
  const std::string fifo = nodes[0];
  const std::string link = path("dir/link");
  ASSERT_EQ(symlink("fifo", link.c_str()), 0);
  nodes.push_back(link);
  const std::set<std::string> before = namesInDir();

  for (const std::string& node : nodes) {
    SCOPED_TRACE(node);
    const mode_t type = statusOf(node).st_mode & S_IFMT;
    try {
      replace(node, "text");
      ADD_FAILURE() << "replaced";
    } catch (const kov::IOException& e) {
      EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(statusOf(node).st_mode & S_IFMT, type);
  }
  EXPECT_EQ(statusOf(fifo).st_mode & S_IFMT, static_cast<mode_t>(S_IFIFO));
  EXPECT_EQ(namesInDir(), before);
}

// Two writers of one file, each stopped just before it writes its text: the
// first to finish must leave its own text whole, not the other's empty file.
TEST_P(Replacement, TwoWritersEachLeaveTheTargetWhole) {
  const std::string target = write("dir/target", "old text");
  const std::string textA(5000, 'a');
  const std::string textB(7000, 'b');
  const auto writeA = replacement(textA);
  const auto writeB = replacement(textB);
  kov_test::PausedWriters writers;
  const size_t a = writers.start([&] { writeA(target); }, FileCall::kWrite);
  writers.waitUntilPaused(a);
  const size_t b = writers.start([&] { writeB(target); }, FileCall::kWrite);
  writers.waitUntilPaused(b);

  EXPECT_EQ(writers.finish(a), "");
  EXPECT_EQ(runs(read(target)), runs(textA));
  EXPECT_EQ(writers.finish(b), "");
  EXPECT_EQ(runs(read(target)), runs(textB));
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
}

// A writer whose new file already stands under its temporary name, about to
// be renamed over the target: a second writer waits for it instead of taking
// that name from it.
TEST_P(Replacement, AWriterWaitsForTheTemporaryFileOfAnotherThatIsStillAtWork) {
  const std::string target = write("dir/target", "old text");
  const auto writeA = replacement("text of A");
  const auto writeB = replacement("text of B");
  // The wait's deadline never comes, however slowly the writers run.
  kov_test::FakeClock clock;
  kov_test::PausedWriters writers;
  const size_t a = writers.start([&] { writeA(target); }, FileCall::kRename);
  writers.waitUntilPaused(a);
  const size_t b = writers.start([&] { writeB(target); }, FileCall::kWrite);
  writers.release(b);
  EXPECT_TRUE(writers.waitUntilReached(b, FileCall::kLockWait)) << "the second writer did not wait";

  EXPECT_EQ(writers.finish(a), "");
  EXPECT_EQ(writers.finish(b), "");
  EXPECT_EQ(read(target), "text of B");
  EXPECT_EQ(namesInDir(), (std::set<std::string>{"target"}));
}

// A "<target>.tmp" that a writer holds and does not let go of (one stopped,
// or a lock another user took): one of this process's user or of the
// target's owner is waited for until the wait's 5 s are over, then the call
// fails naming it and the target keeps its old text; one of any other user is
// not waited for but removed at once.
TEST_P(Replacement, AHeldTemporaryFileIsWaitedForOnlyUntilTheDeadline) {
  constexpr uid_t kNobody = 65534;
  constexpr uint64_t kDeadlineMs = 5000;
  // Only a writer that hangs is stopped by it.
  constexpr unsigned kSafetySeconds = 60;
  struct Case {
    const char* name;
    uid_t holder;
    uid_t targetOwner;
    bool waited;
    bool ownFile = false;  // File::Owner::kProcess: the target's owner counts for nothing
  };
  std::vector<Case> cases = {{"this process's user's", geteuid(), geteuid(), true}};
  if (geteuid() == 0) {
    cases.push_back({"the target owner's", kNobody, kNobody, true});
    cases.push_back({"a third user's", kNobody, geteuid(), false});
    if (GetParam() == Way::kFromMemory) {
      cases.push_back({"the target owner's, for a file of this process's own", kNobody, kNobody, false, true});
    }
  }
  const std::string target = dir + "/target";
  const std::string held = target + ".tmp";
  const std::string heldError = "\"" + held + "\" is held by another writer";
  constexpr int kWaited = 1;
  constexpr int kFailedAsHeld = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("dir/target", "old text");
    ASSERT_EQ(chown(target.c_str(), c.targetOwner, c.targetOwner), 0);
    write("dir/target.tmp", "");
    ASSERT_EQ(chown(held.c_str(), c.holder, c.holder), 0);
    const int holder = open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &whole), 0);
    const auto make = replacement("new text");
    const int outcome = kov_test::RunInChild([&] {
      alarm(kSafetySeconds);
      kov_test::FakeClock clock;
      bool waited = false;
      FileCallHook wait([&](FileCall call, int) {
        if (call == FileCall::kLockWait) {
          waited = true;
          clock.advance(kDeadlineMs);
        }
        return 0;
      });
      bool failedAsHeld = false;
      try {
        if (c.ownFile) {
          File::ReplaceContents(target.c_str(), "new text", 8, 0600, File::Owner::kProcess);
        } else {
          make(target);
        }
      } catch (const kov::IOException& e) {
        failedAsHeld = e.what() == heldError;
      }
      return (waited ? kWaited : 0) | (failedAsHeld ? kFailedAsHeld : 0);
    });
    close(holder);
    EXPECT_EQ(outcome, c.waited ? kWaited | kFailedAsHeld : 0);
    EXPECT_EQ(read(target), c.waited ? "old text" : "new text");
    EXPECT_EQ(namesInDir().count("target.tmp"), c.waited ? 1u : 0u);
    std::filesystem::remove(held);
  }
  if (geteuid() != 0) GTEST_SKIP() << "temporary files of other users need root";
}

// A writer that never lets "<target>.tmp" go: it holds a locked file of that
// name and, at each renew(), renames a fresh locked file over it and lets go
// of the one before.
class RenewedTemporaryFile {
 public:
  explicit RenewedTemporaryFile(std::string name) : _name(std::move(name)) { renew(); }
  ~RenewedTemporaryFile() {
    if (_fd >= 0) close(_fd);
  }
  RenewedTemporaryFile(const RenewedTemporaryFile&) = delete;
  RenewedTemporaryFile& operator=(const RenewedTemporaryFile&) = delete;

  void renew() {
    const std::string fresh = _name + ".fresh";
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0) << strerror(errno);
    EXPECT_EQ(rename(fresh.c_str(), _name.c_str()), 0) << strerror(errno);
    if (_fd >= 0) close(_fd);
    _fd = fd;
  }

 private:
  std::string _name;
  int _fd = -1;
};

// A writer that keeps "<target>.tmp" held by renaming a fresh locked file over
// it every 2 s: a call waits 5 s for it in all, however many files take the
// name meanwhile, then fails with the target as it was. So for a replacement
// through an unnamed file, one through a named temporary file (a file system
// without unnamed files), and a new file (TryCreateWhole, or Copy).
TEST_P(Replacement, AWriterThatRenewsItsTemporaryFileHoldsACallOnlyUntilItsDeadline) {
  constexpr uint64_t kRenewalMs = 2000;
  constexpr uint64_t kDeadlineMs = 5000;
  // A renewal at 2 s, 4 s and 6 s; the call fails at the next wait.
  constexpr int kRenewalsBeforeTheDeadline = 3;
  // Past this many the writer only lets the clock run past any wait, so that
  // a call that waits anew for each file ends all the same.
  constexpr int kMaxRenewals = 20;
  struct Case {
    const char* name;
    bool unnamed;
    bool newFile;
  };
  const Case cases[] = {
      {"a replacement through an unnamed file", true, false},
      {"a replacement through a named temporary file", false, false},
      {"a new file", false, true},
  };
  const std::string target = dir + "/target";
  const std::string held = target + ".tmp";
  const auto replaceTarget = replacement("new text");
  const std::string source = write("source of the new file", "new text");
  const std::function<void()> makeTarget = [&] {
    if (GetParam() == Way::kByCopy) {
      File::Copy(source.c_str(), target.c_str());
    } else {
      File::TryCreateWhole(target.c_str(), "new text", 8, File::kKeepPermissions);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.newFile) write("dir/target", "old text");
    kov_test::FakeClock clock;
    RenewedTemporaryFile writer(held);
    int renewals = 0;
    const FileCallHook hook([&](FileCall call, int) {
      if (call == FileCall::kUnnamedFile && !c.unnamed) return EOPNOTSUPP;
      if (call != FileCall::kLockWait) return 0;
      if (renewals == kMaxRenewals) {
        clock.advance(kDeadlineMs);
        return 0;
      }
      clock.advance(kRenewalMs);
      writer.renew();
      ++renewals;
      return 0;
    });
    EXPECT_EQ(ioErrorOf(c.newFile ? makeTarget : [&] { replaceTarget(target); }),
              "\"" + held + "\" is held by another writer");
    EXPECT_LE(renewals, kRenewalsBeforeTheDeadline);
    if (c.newFile) {
      EXPECT_EQ(namesInDir(), (std::set<std::string>{"target.tmp"}));
    } else {
      EXPECT_EQ(read(target), "old text");
      EXPECT_EQ(namesInDir(), (std::set<std::string>{"target", "target.tmp"}));
    }
    std::filesystem::remove(target);
    std::filesystem::remove(held);
  }
}

// Runs `body` in a child that ends, as a kill would, at its first `killAt`
// call; every other call gets what `answer` gives. True when the child got
// there.
bool KilledAt(FileCall killAt, const std::function<int(FileCall)>& answer, const std::function<void()>& body) {
  constexpr int kKilled = 9;
  return kov_test::RunInChild([&] {
           FileCallHook kill([&](FileCall call, int) {
             if (call == killAt) _exit(kKilled);
             return answer(call);
           });
           body();
           return 0;
         }) == kKilled;
}

// However the file stands, a kill while the new text is written leaves the
// old text whole under the file's name, and the next replacement leaves no
// file of the killed one behind.
TEST_F(FileTest, AKillWhileContentsAreReplacedLeavesTheOldTextWhole) {
  struct Case {
    const char* name;
    bool otherLink;
    bool ownerRefused;  // this process may not give a new file the owner
  };
  const Case cases[] = {{"a file of one name", false, false},
                        {"a file with another hard link", true, false},
                        {"a file whose owner a new file cannot get", false, true}};
  const std::string oldText(3000, 'o');
  const std::string newText(100000, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = write("target", oldText);
    if (c.otherLink) {
      ASSERT_EQ(link(target.c_str(), path("other").c_str()), 0);
    }
    const auto owner = [&c](FileCall call) { return c.ownerRefused && call == FileCall::kOwner ? EPERM : 0; };
    EXPECT_TRUE(KilledAt(FileCall::kWrite, owner, [&] {
      File::ReplaceContents(target.c_str(), newText.data(), newText.size(), File::kKeepPermissions);
    }));
    EXPECT_EQ(runs(read(target)), runs(oldText));
    File::ReplaceContents(target.c_str(), "done", 4, File::kKeepPermissions);
    EXPECT_EQ(read(target), "done");
    std::set<std::string> expected{"target"};
    if (c.otherLink) expected.insert("other");
    EXPECT_EQ(names(), expected);
    std::filesystem::remove(path("other"));
  }
}

// Where a file is written in place, its new size is reserved before the old
// content is touched: a full disk or a size limit fails the call first.
TEST_F(FileTest, AnInPlaceWriteThatCannotFitLeavesTheOldContent) {
  const std::string oldText(3000, 'o');
  const std::string newText(100000, 'n');
  const std::string source = write("source", newText);
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> replace;
  };
  const Case cases[] = {
      {"a copy onto a hard-linked file",
       [&](const std::string& target) {
         ASSERT_EQ(link(target.c_str(), path("other").c_str()), 0);
         File::CopyOverwrite(source.c_str(), target.c_str());
       }},
      {"a replacement whose rename is refused as busy",
       [&](const std::string& target) {
         FileCallHook busy([](FileCall call, int) { return call == FileCall::kRename ? EBUSY : 0; });
         File::ReplaceContents(target.c_str(), newText.data(), newText.size(), File::kKeepPermissions);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = write("target", oldText);
    {
      FileSizeLimit limit(4096);
      EXPECT_THROW(c.replace(target), kov::Exception);
    }
    EXPECT_EQ(runs(read(target)), runs(oldText));
    std::filesystem::remove(path("other"));
    EXPECT_EQ(names(), (std::set<std::string>{"source", "target"}));
  }
}

// A folder that this process may write and search but not list (mode 0300)
// still takes new files; only its sync is left out.
TEST_F(FileTest, AFolderThatCannotBeListedStillTakesNewFiles) {
  constexpr uid_t kNobody = 65534;
  const std::string dir = path("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string target = write("dir/target", "old");
  const std::string copied = write("dir/copied", "old");
  const std::string source = write("source", "source text", 0644);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  if (geteuid() == 0) {
    for (const std::string& p : {dir, target, copied}) ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(chmod(dir.c_str(), 0300), 0);
  constexpr int kCanList = 64;
  const int failed = kov_test::RunUnprivileged([&] {
    if (DIR* listing = opendir(dir.c_str())) {
      closedir(listing);
      return kCanList;
    }
    int result = 0;
    const auto attempt = [&result](int bit, const std::function<void()>& body) {
      try {
        body();
      } catch (const std::exception&) {
        result |= bit;
      }
    };
    attempt(1, [&] { File::ReplaceContents(target.c_str(), "new", 3, File::kKeepPermissions); });
    attempt(2, [&] {
      if (!File::TryCreateWhole((dir + "/whole").c_str(), "whole", 5, File::kKeepPermissions)) throw std::runtime_error("refused");
    });
    attempt(4, [&] { File::Copy(source.c_str(), (dir + "/copy").c_str()); });
    attempt(8, [&] { File::CopyOverwrite(source.c_str(), copied.c_str()); });
    return result;
  });
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  if (failed == kCanList) GTEST_SKIP() << "this process lists folders without read permission";
  EXPECT_EQ(failed, 0) << "1 ReplaceContents, 2 TryCreateWhole, 4 Copy, 8 CopyOverwrite";
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(read(dir + "/whole"), "whole");
  EXPECT_EQ(read(dir + "/copy"), "source text");
  EXPECT_EQ(read(copied), "source text");
}

TEST_F(FileTest, NewFilesReachTheDeviceBeforeTheirNames) {
  const std::string real = std::filesystem::canonical(folder).string();
  const std::string source = write("source", "text");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"Copy", [&] { File::Copy(source.c_str(), path("copy").c_str()); }},
      {"TryCreateWhole",
       [&] { ASSERT_TRUE(File::TryCreateWhole(path("whole").c_str(), "text", 4, File::kKeepPermissions)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kov_test::SyncRecorder syncs;
    c.make();
    EXPECT_EQ(syncs.events(), (std::vector<std::string>{"file " + real + "/(unnamed)", "folder " + real}));
  }
  EXPECT_EQ(names(), (std::set<std::string>{"source", "copy", "whole"}));
}

TEST_F(FileTest, CopyMovesMoreThanOneSendfileCall) {
  // sendfile moves at most 0x7ffff000 bytes a call; a sparse source costs no
  // disk, the copy about 2 GiB.
  constexpr off_t kSize = 0x80000000LL + 10;
  const std::string from = path("big");
  {
    File file(from.c_str(), File::modeWrite | File::createNew);
    // Setting the size writes no data and leaves a hole that reads as zeros; only the last four
    // bytes are real.
    file.SetSize(kSize - 4);
    file.SeekToEnd();
    file.Write("tail", 4);
  }
  const std::string to = path("copy");
  File::Copy(from.c_str(), to.c_str());
  File copy(to.c_str(), File::modeRead);
  EXPECT_EQ(copy.Size(), static_cast<unsigned long>(kSize));
  // Starts two bytes before "tail", so the read covers both the end of the hole and the text
  // written after it.
  copy.Seek(kSize - 6);
  char tail[6];
  ASSERT_EQ(copy.Read(tail, sizeof tail), 6u);
  // The length is given explicitly because the expected text begins with zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(std::string(tail, 6), std::string("\0\0tail", 6));
}

TEST_F(FileTest, RenameAndRenameOverwrite) {
  const std::string a = write("a", "A");
  const std::string b = path("b");
  File::Rename(a.c_str(), b.c_str());
  EXPECT_EQ(read(b), "A");
  EXPECT_FALSE(File::IsExists(a.c_str()));

  const std::string c = write("c", "C");
  // Here b already exists and is replaced, unlike the rename above, where its name was still free.
  File::RenameOverwrite(c.c_str(), b.c_str());
  EXPECT_EQ(read(b), "C");
  const std::string d = write("d", "D");
  const std::string e = path("e");
  File::RenameOverwrite(d.c_str(), e.c_str());  // missing target: only renames
  EXPECT_EQ(read(e), "D");

  // A failed rename keeps the target.
  const std::string missing = path("missing");
  // The message names both paths, and b must keep "C": removing the target before trying the
  // rename would lose it.
  EXPECT_EQ(lastErrorOf([&] { File::RenameOverwrite(missing.c_str(), b.c_str()); }),
            "rename(" + missing + ", " + b + ") => " + kNoSuchFile);
  EXPECT_EQ(read(b), "C");
  EXPECT_EQ(lastErrorOf([&] { File::Rename(missing.c_str(), b.c_str()); }),
            "rename(" + missing + ", " + b + ") => " + kNoSuchFile);
}

TEST_F(FileTest, DeleteAndTryDelete) {
  const std::string p = write("f", "x");
  const std::string missing = path("missing");
  // A missing file is a plain false for TryDelete, while Delete reports the same case with an
  // exception.
  EXPECT_FALSE(File::TryDelete(missing.c_str()));
  EXPECT_EQ(lastErrorOf([&] { File::Delete(missing.c_str()); }), "unlink(" + missing + ") => " + kNoSuchFile);
  EXPECT_TRUE(File::TryDelete(p.c_str()));
  EXPECT_FALSE(File::IsExists(p.c_str()));
  write("g", "x");
  File::Delete(path("g").c_str());
  EXPECT_FALSE(File::IsExists(path("g").c_str()));
}

TEST_F(FileTest, ReadOnlyState) {
  struct Case {
    mode_t start;
    mode_t readOnly;
    mode_t writable;
  };
  // Only write bits change; making writable gives back the owner's bit alone.
  const Case cases[] = {{0644, 0444, 0644}, {0600, 0400, 0600}, {0666, 0444, 0644}, {0750, 0550, 0750}};
  for (const Case& c : cases) {
    const std::string p = write("f", "x", c.start);
    File::SetReadOnly(p.c_str(), true);
    EXPECT_EQ(permissionsOf(p), c.readOnly) << std::oct << c.start;
    EXPECT_EQ(File::GetReadOnly(p.c_str()), 1);
    File::SetReadOnly(p.c_str(), false);
    EXPECT_EQ(permissionsOf(p), c.writable) << std::oct << c.start;
    EXPECT_EQ(File::GetReadOnly(p.c_str()), 0);
  }
  const std::string missing = path("missing");
  EXPECT_EQ(lastErrorOf([&] { File::GetReadOnly(missing.c_str()); }), "\"" + missing + "\" => " + kNoSuchFile);
  EXPECT_EQ(lastErrorOf([&] { File::SetReadOnly(missing.c_str(), true); }),
            "chmod(" + missing + "), errno: (2) => " + kNoSuchFile);
}

TEST_F(FileTest, FileTimes) {
  const std::string p = write("f", "12345");
  constexpr time_t kModified = 1700000000;  // 2023-11-14 22:13:20 UTC
  const timespec times[2] = {{kModified, 0}, {kModified, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);

  kov::FileAttributes attributes;
  // Preset to a nonzero value, so that the 0 expected below must have been stored by the call.
  attributes.attributes = 7;
  ASSERT_TRUE(File::GetFileInfo(p.c_str(), attributes));
  // Seconds are shifted by a constant and scaled to ten million ticks per second: (1700000000 +
  // 11644473600) * 10000000 = 133444736000000000.
  EXPECT_EQ(attributes.lastWriteTime, (kModified + 11644473600LL) * 10000000LL);
  EXPECT_EQ(attributes.attributes, 0u);
  EXPECT_EQ(attributes.size, 5);
  EXPECT_FALSE(File::GetFileInfo(path("missing").c_str(), attributes));

  const char* savedZone = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. The optional keeps
  // an unset TZ apart from an empty one, so either can be restored.
  const std::optional<std::string> saved = savedZone ? std::optional<std::string>(savedZone) : std::nullopt;
  setenv("TZ", "UTC-3", 1);  // three hours east
  // Makes the C library reread TZ; it is repeated after the variable is restored.
  tzset();
  kov::TimeInfo local;
  // Local time is expected: 22:13:20 UTC plus three hours is 01:13:20 on the following day, so the
  // day changes too.
  File::GetFileDateTime(p.c_str()).Decode(&local);
  EXPECT_EQ(local.year, 2023);
  EXPECT_EQ(local.month, 11);
  EXPECT_EQ(local.day, 15);
  EXPECT_EQ(local.hour, 1);
  EXPECT_EQ(local.min, 13);
  EXPECT_EQ(local.sec, 20);
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // A missing file yields the value 0 here instead of an exception.
  EXPECT_EQ(File::GetFileDateTime(path("missing").c_str()).value, 0);
}

TEST(FileUniqueNameTest, RandomNamesLeaveRandAlone) {
  srand(1234);
  const int expected = rand();
  // Reseeding restarts the sequence, so the next rand() must again give expected. If making names
  // drew from rand(), the check below would see a later number.
  srand(1234);
  const std::string first = File::GetUniqueName().c_str();
  const std::string second = File::GetUniqueName().c_str();
  EXPECT_EQ(rand(), expected);

  for (const std::string& name : {first, second}) {
    // Four letters "file" plus seven letters or digits make 11.
    ASSERT_EQ(name.size(), 11u) << name;
    EXPECT_EQ(name.substr(0, 4), "file");
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold.
    for (char c : name.substr(4)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << name;
    EXPECT_FALSE(File::IsExists(name.c_str()));
  }
  EXPECT_NE(first, second);
}

TEST_F(FileTest, MakeDirectory) {
  const std::string made = path("made");
  EXPECT_TRUE(kov::TryMakeDirectory(made.c_str()));
  EXPECT_TRUE(File::DirectoryExists(made.c_str()));
  EXPECT_TRUE(kov::TryMakeDirectory(made.c_str()));  // already there
  kov::MakeDirectory(made.c_str());

  const std::string file = write("file", "x");
  // The name exists but is not a folder, so this is a failure, unlike the repeated call on an
  // existing folder above.
  EXPECT_FALSE(kov::TryMakeDirectory(file.c_str()));
  EXPECT_EQ(lastErrorOf([&] { kov::MakeDirectory(file.c_str()); }), "mkdir(" + file + ") => " + errorText(EEXIST));

  const std::string orphan = path("no/such");
  EXPECT_FALSE(kov::TryMakeDirectory(orphan.c_str()));
  EXPECT_EQ(lastErrorOf([&] { kov::MakeDirectory(orphan.c_str()); }), "mkdir(" + orphan + ") => " + kNoSuchFile);

  kov::DeleteDirectory(made.c_str());
  EXPECT_FALSE(File::IsExists(made.c_str()));
  EXPECT_EQ(lastErrorOf([&] { kov::DeleteDirectory(made.c_str()); }), "rmdir(" + made + ") => " + kNoSuchFile);
  ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
  write("full/x", "x");
  // Only empty folders are removed; the content is not deleted along with them.
  EXPECT_EQ(lastErrorOf([&] { kov::DeleteDirectory(path("full").c_str()); }),
            "rmdir(" + path("full") + ") => " + errorText(ENOTEMPTY));
}

// A folder for the process's own files: made where it is missing, in the
// folder its path resolves to under the link rule, and trusted only where no
// other user may steer it; another owner, or a folder others may write,
// throws naming the folder and its owner. "shared" is a folder of this
// process's user, 1777 like /tmp.
TEST_F(FileTest, TryMakeOwnDirectoryTrustsOnlyFoldersThatNoOtherUserMaySteer) {
  const bool root = geteuid() == 0;
  UmaskGuard guard(022);
  folder = std::filesystem::canonical(folder).string();
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("shared").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
  const auto makeFolder = [this](const std::string& name, mode_t mode, uid_t owner, gid_t group) {
    ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
    ASSERT_EQ(chown(path(name).c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  };
  const std::string ownUser = userText(geteuid());
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void()> prepare;
    const char* given;
    bool trusted;            // the result, when nothing is thrown
    int error;               // errno, when false
    std::string thrown;      // the IOException's text; "" when none
    const char* folderAfter; // a name that must be a folder afterwards, or null
    const char* absentAfter; // a name that must not be there afterwards, or null
  };
  const Case cases[] = {
      {"a missing folder is made", false, [] {}, "made", true, 0, "", "made", nullptr},
      {"a missing folder named with a trailing '/' is made", false, [] {}, "made with slash/", true, 0, "",
       "made with slash", nullptr},
      {"an own folder", false, [&] { makeFolder("own", 0755, geteuid(), getegid()); }, "own", true, 0, "", "own",
       nullptr},
      {"an own folder that only the process's group may write besides", false,
       [&] { makeFolder("grouped", 0775, geteuid(), getegid()); }, "grouped", true, 0, "", "grouped", nullptr},
      {"another user's folder", true, [&] { makeFolder("theirs", 0755, kOtherUser, kOtherUser); }, "theirs", false, 0,
       "\"" + path("theirs") + "\" belongs to " + userText(kOtherUser) +
           ", not to this process's user or root: it is not used",
       "theirs", nullptr},
      {"a folder that others may write", false, [&] { makeFolder("open", 0777, geteuid(), getegid()); }, "open", false,
       0, "\"" + path("open") + "\" of " + ownUser + " may be written by other users: it is not used", "open",
       nullptr},
      {"a sticky folder that others may write", false, [] {}, "shared", false, 0,
       "\"" + path("shared") + "\" of " + ownUser + " may be written by other users: it is not used", "shared",
       nullptr},
      {"a folder that a foreign group may write", true, [&] { makeFolder("foreign", 0775, geteuid(), kOtherUser); },
       "foreign", false, 0,
       "\"" + path("foreign") + "\" of " + ownUser + " may be written by " + groupText(kOtherUser) +
           ": it is not used",
       "foreign", nullptr},
      {"an own link in a sticky folder to an own folder", false,
       [&] {
         makeFolder("linked", 0755, geteuid(), getegid());
         ASSERT_EQ(symlink("../linked", path("shared/own link").c_str()), 0);
       },
       "shared/own link/", true, 0, "", "linked", nullptr},
      {"another user's link in a sticky folder", true,
       [&] {
         const std::string planted = path("shared/planted");
         ASSERT_EQ(kov_test::RunUnprivileged([&] { return symlink("../victim", planted.c_str()) == 0 ? 0 : 1; }), 0);
       },
       "shared/planted", false, 0,
       "\"" + path("shared/planted") +
           "\" is a symbolic link that another user made in a sticky folder that others may write: it is not "
           "followed",
       nullptr, "victim"},
      {"a folder behind another user's link in a sticky folder", true,
       [&] {
         makeFolder("victims", 0755, geteuid(), getegid());
         const std::string planted = path("shared/planted folder");
         ASSERT_EQ(kov_test::RunUnprivileged([&] { return symlink("../victims", planted.c_str()) == 0 ? 0 : 1; }),
                   0);
       },
       "shared/planted folder/made", false, 0,
       "\"" + path("shared/planted folder") +
           "\" is a symbolic link that another user made in a sticky folder that others may write: it is not "
           "followed",
       nullptr, "victims/made"},
      {"an own link that names nothing", false,
       [&] { ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0); }, "dangling", false, ENOENT, "", nullptr,
       "nowhere"},
      {"a regular file", false, [&] { write("file", "x"); }, "file", false, ENOTDIR, "", nullptr, nullptr},
      {"a folder in a missing folder", false, [] {}, "missing/made", false, ENOENT, "", nullptr, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    c.prepare();
    const std::string given = path(c.given);
    errno = 0;
    bool trusted = false;
    const std::string thrown = ioErrorOf([&] { trusted = kov::TryMakeOwnDirectory(given.c_str()); });
    const int error = errno;
    if (!c.thrown.empty()) {
      EXPECT_EQ(thrown, c.thrown);
    } else {
      EXPECT_EQ(thrown, "<no error>");
      EXPECT_EQ(trusted, c.trusted);
      if (!c.trusted) {
        EXPECT_EQ(error, c.error) << strerror(error);
      }
    }
    if (c.folderAfter != nullptr) {
      struct stat st {};
      ASSERT_EQ(lstat(path(c.folderAfter).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    if (c.absentAfter != nullptr) {
      struct stat st {};
      EXPECT_NE(lstat(path(c.absentAfter).c_str(), &st), 0);
    }
  }
  // A folder made is this process's own, 0755 less the umask.
  struct stat made {};
  ASSERT_EQ(lstat(path("made").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, geteuid());
  EXPECT_EQ(made.st_mode & 07777, 0755u & ~static_cast<mode_t>(022));
  if (!root) GTEST_SKIP() << "folders and links of other users need root";
}

TEST_F(FileTest, NewDirectoriesGet0755LessTheUmask) {
  UmaskGuard guard(027);
  kov::MakeDirectory(path("a").c_str());
  // 0755 & ~027 is 0750: the others lose all access, and the group bits are unaffected.
  EXPECT_EQ(permissionsOf(path("a")), 0750u);
}

// Runs the test inside the temporary folder, for relative paths.
class WorkingFolder {
 public:
  // The old folder is saved before the change. As a local object in the test, the guard returns
  // there before TearDown removes the folder.
  explicit WorkingFolder(const std::string& folder) : saved(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(saved); }

 private:
  std::filesystem::path saved;
};

TEST_F(FileTest, MakeRecursiveDirectory) {
  WorkingFolder inside(folder);
  // A closing slash must not count as one more, empty folder name.
  EXPECT_TRUE(kov::MakeRecursiveDirectory("a/b/c/"));
  EXPECT_TRUE(File::DirectoryExists("a/b/c"));
  EXPECT_TRUE(kov::MakeRecursiveDirectory("a/b/c"));  // nothing missing
  // Backslashes separate folder names just like slashes, so this makes x and y below the existing
  // a, as the next line checks.
  EXPECT_TRUE(kov::MakeRecursiveDirectory("a\\x\\y"));
  EXPECT_TRUE(File::DirectoryExists("a/x/y"));
  EXPECT_TRUE(kov::MakeRecursiveDirectory((folder + "/abs/one").c_str()));
  EXPECT_TRUE(File::DirectoryExists("abs/one"));

  write("plain", "x");
  // A plain file occupies the first name, so the rest cannot be created and the result is false
  // without an exception.
  EXPECT_FALSE(kov::MakeRecursiveDirectory("plain/b/c"));
  EXPECT_FALSE(File::IsExists("plain/b"));
}

std::map<std::string, int> listing(kov::DirectoryIterator& it) {
  std::map<std::string, int> entries;
  // Opening already reads the first entry, so it is used before the first Next. The loop uses the
  // iterator up.
  for (; it.hasEntry; it.Next()) entries[it.name.c_str()] = it.flags;
  return entries;
}

// Each spelling of a path opens the file that realpath(3) says it names, and
// one that realpath cannot resolve fails with realpath's error.
TEST_F(FileTest, TryOpenRegularResolvesPathsAsRealpathDoes) {
  WorkingFolder inside(folder);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(mkdir("dir/sub", 0755), 0);
  write("dir/file", "x");
  ASSERT_EQ(symlink("dir/file", "relative"), 0);
  ASSERT_EQ(symlink(path("dir").c_str(), "absolute"), 0);
  ASSERT_EQ(symlink("../file", "dir/sub/up"), 0);
  ASSERT_EQ(symlink("loop", "loop"), 0);
  for (const std::string& spelling :
       {std::string("dir/file"), std::string("./dir//file"), std::string("dir/sub/../file"),
        std::string("dir/sub/../../dir/file"), std::string("relative"), std::string("absolute/sub/up"),
        path("absolute/file"), std::string("dir/file/"), std::string("dir/file/x"), std::string("missing/file"),
        std::string("loop"), std::string("/../") + path("dir/file"), std::string()}) {
    SCOPED_TRACE(spelling);
    const std::unique_ptr<char, decltype(&free)> real(realpath(spelling.c_str(), nullptr), &free);
    const int realError = errno;
    File file;
    const bool opened = file.TryOpenRegular(spelling.c_str());
    const int error = errno;
    if (real == nullptr) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(error, realError);
      continue;
    }
    ASSERT_TRUE(opened) << strerror(error);
    struct stat named {};
    struct stat reached {};
    ASSERT_EQ(stat(real.get(), &named), 0);
    ASSERT_EQ(fstat(file.handle(), &reached), 0);
    EXPECT_EQ(reached.st_ino, named.st_ino);
  }
}

TEST_F(FileTest, DirectoryIteratorFlags) {
  write("file", "x");
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("dir", path("toDir").c_str()), 0);
  ASSERT_EQ(symlink(path("file").c_str(), path("toFile").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", path("toDevice").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);

  kov::DirectoryIterator it(folder.c_str());
  // The values combine: 2 for a folder and 4 for a file or fifo, with 0x80 added when reached
  // through a link, so toDir is 0x80 + 2 = 0x82. The dangling link is left out of the listing.
  const std::map<std::string, int> expected = {
      {"file", 4}, {"dir", 2}, {"fifo", 4}, {"toDir", 0x82}, {"toFile", 0x84}, {"toDevice", 0x81},
  };
  EXPECT_EQ(listing(it), expected);
  // Running past the last entry also clears the name.
  EXPECT_STREQ(it.name.c_str(), "");
}

TEST_F(FileTest, DirectoryIteratorWithoutEntries) {
  kov::DirectoryIterator empty(folder.c_str());
  EXPECT_FALSE(empty.hasEntry);
  // An opened folder without entries reports kNeverRead in its flags, so hasEntry is what a caller
  // has to test before using the other fields.
  EXPECT_EQ(empty.flags, kov::DirectoryIterator::kNeverRead);

  kov::DirectoryIterator missing(path("missing").c_str());
  EXPECT_FALSE(missing.hasEntry);
  kov::DirectoryIterator none;
  EXPECT_FALSE(none.hasEntry);
  EXPECT_EQ(none.flags, 1);

  // Reopening starts afresh on the new folder.
  write("only", "x");
  // An object whose first open found no folder can still be opened on another one.
  missing.Open(folder.c_str());
  EXPECT_EQ(listing(missing), (std::map<std::string, int>{{"only", 4}}));
}

TEST_F(FileTest, DirectoryIteratorMoves) {
  for (const char* name : {"a", "b", "c"}) write(name, "x");
  kov::DirectoryIterator source(folder.c_str());
  ASSERT_TRUE(source.hasEntry);
  // The order of entries is not fixed, so names are gathered in a set. The first is recorded here,
  // and after Next the iterator stands on an unrecorded one.
  std::set<std::string> seen = {source.name.c_str()};
  source.Next();

  kov::DirectoryIterator moved(std::move(source));
  // After the move the source must look like an iterator without entries, which keeps a loop over
  // it from touching the handle it gave away.
  EXPECT_FALSE(source.hasEntry);
  EXPECT_EQ(source.flags, kov::DirectoryIterator::kNeverRead);
  EXPECT_STREQ(source.name.c_str(), "");

  kov::DirectoryIterator target(folder.c_str());  // its own handle is released
  target = std::move(moved);
  auto& self = target;
  // Assigning the iterator to itself must keep its handle and current entry; releasing the old
  // handle first would end the loop below early.
  target = std::move(self);
  // Supplies the two names not yet seen, so the position had to survive construction, assignment
  // and self-assignment.
  for (; target.hasEntry; target.Next()) seen.insert(target.name.c_str());
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(moved.hasEntry);
}

// The desktop programs replaced by a script that records each start in a
// file of its own: its argv[0], its arguments, and where its standard input
// points.
class DesktopTest : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    records = path("records");
    ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
    // The record is written under a ".part" name and renamed when complete, so a reader never
    // takes a half-written one. The process number in the name keeps several starts apart.
    program = write("recorder",
                    "#!/bin/sh\n"
                    "out=" + records + "/$$\n"
                    "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done;"
                    " readlink /proc/$$/fd/0; } > \"$out.part\"\n"
                    "mv \"$out.part\" \"$out\"\n",
                    0755);
    // The same script stands in for both programs, so the recorded arguments tell which kind of
    // request was made. The path is a member and stays valid until TearDown resets the programs.
    kov::internal::SetDesktopPrograms(program.c_str(), program.c_str());
  }
  void TearDown() override {
    // The default programs come back before the base class deletes the script.
    kov::internal::SetDesktopPrograms(nullptr, nullptr);
    FileTest::TearDown();
  }

  // Waits for `count` finished records and returns them.
  std::vector<std::string> waitForRecords(size_t count) const {
    std::vector<std::string> found;
    // The started script finishes at its own pace, so the folder is polled every 10 ms for about
    // 10 seconds at most. On a timeout the records found so far are returned, and the caller's
    // comparison fails.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      found.clear();
      for (const auto& entry : std::filesystem::directory_iterator(records)) {
        if (entry.path().extension() != ".part") found.push_back(read(entry.path().string()));
      }
      // More records than asked for are returned too, so an unexpected extra start shows up in the
      // comparison.
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }

  // Mirrors the script's output: the program path, each argument in brackets, then the target of
  // standard input, expected to be /dev/null. The brackets make spaces and split arguments
  // visible.
  std::string recordOf(const std::vector<std::string>& arguments) const {
    std::string text = program + "\n";
    for (const std::string& a : arguments) text += "[" + a + "]\n";
    return text + "/dev/null\n";
  }

  std::string records;
  std::string program;
};

TEST_F(DesktopTest, OpenStartsTheOpenerWithThePathAlone) {
  // Shell syntax in the path stays plain text: no shell reads it.
  const std::string tricky = folder + "/a b;$(touch " + path("pwned") + ")'\"*";
  setenv("DESKTOP_STARTUP_ID", "id", 1);
  File::SystemExecute(tricky.c_str());
  // The call is expected to remove this variable from the environment of the calling process too.
  EXPECT_EQ(getenv("DESKTOP_STARTUP_ID"), nullptr);
  // The path has to arrive as one argument; splitting at the space or reading the quotes would
  // produce different brackets.
  EXPECT_EQ(waitForRecords(1), std::vector<std::string>{recordOf({tricky})});
  EXPECT_FALSE(File::IsExists(path("pwned").c_str()));
}

TEST_F(DesktopTest, HomeReplacesALeadingTilde) {
  const char* savedHome = getenv("HOME");
  const std::string saved = savedHome ? savedHome : "";
  setenv("HOME", "/home/someone", 1);
  // The verb is given in capitals here and in small letters below, so its case must not matter.
  File::SystemExecute("~/doc.txt", "OPEN");
  EXPECT_EQ(waitForRecords(1), std::vector<std::string>{recordOf({"/home/someone/doc.txt"})});
  // The old record has to go, or the next wait for one record would be satisfied at once by it.
  std::filesystem::remove_all(records);
  mkdir(records.c_str(), 0755);
  unsetenv("HOME");
  File::SystemExecute("~/doc.txt", "open");
  // With HOME unset the tilde becomes nothing, which leaves "/doc.txt".
  EXPECT_EQ(waitForRecords(1), std::vector<std::string>{recordOf({"/doc.txt"})});
  if (savedHome) setenv("HOME", saved.c_str(), 1);
}

TEST_F(DesktopTest, ExploreAsksTheFileManager) {
  char host[65] = {};
  // The buffer has 65 zeroed bytes and only 64 are offered, so the name is terminated even if it
  // fills them all.
  gethostname(host, 64);
  const std::string item = write("shown.txt", "x");
  const time_t before = time(nullptr);
  File::SystemExecute(item.c_str(), "Explore");
  const std::vector<std::string> found = waitForRecords(1);
  const time_t after = time(nullptr);
  ASSERT_EQ(found.size(), 1u);

  const std::string startup = "string:zelk/" + std::string(host) + "_" + std::to_string(getpid()) + "_TIME";
  bool matched = false;
  // The startup text contains the second at which the call ran, known only to lie between before
  // and after, so each second in that span is accepted.
  for (time_t t = before; t <= after; ++t) {
    matched = matched || found[0] == recordOf({"--session", "--type=method_call", "--print-reply",
                                               "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1.ShowItems", "array:string:file://" + item,
                                               startup + std::to_string(t)});
  }
  EXPECT_TRUE(matched) << found[0];
}

TEST_F(DesktopTest, ExploreOfARelativeItemAndOfAFolder) {
  File::SystemExecute("rel/item", "explore");
  const std::vector<std::string> found = waitForRecords(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("\n[array:string:rel/item]\n"), std::string::npos) << found[0];

  std::filesystem::remove_all(records);
  mkdir(records.c_str(), 0755);
  // Exploring a folder simply opens it: the path is the sole argument, with no request to show an
  // item.
  File::SystemExecute(folder.c_str(), "explore");
  EXPECT_EQ(waitForRecords(1), std::vector<std::string>{recordOf({folder})});
}

TEST_F(DesktopTest, SelectFileOpensTheFolderPart) {
  // The file x does not exist; only the part before the last slash is used.
  EXPECT_TRUE(File::SelectFileInExplorer(folder + "/x"));
  EXPECT_EQ(waitForRecords(1), std::vector<std::string>{recordOf({folder})});
}

TEST_F(DesktopTest, CallsThatStartNothing) {
  // Without a slash there is no folder part and the result is false. "/x" below has one, though
  // empty, so it returns true and still starts nothing.
  EXPECT_FALSE(File::SelectFileInExplorer("x"));
  EXPECT_FALSE(File::SelectFileInExplorer(""));
  EXPECT_TRUE(File::SelectFileInExplorer("/x"));  // the folder part is empty
  // An unknown or null verb, like an empty or null path, is ignored without an exception.
  File::SystemExecute(folder.c_str(), "print");
  File::SystemExecute(folder.c_str(), nullptr);
  File::SystemExecute("");
  File::SystemExecute(nullptr);
  File::SystemExecute("", "explore");
  // A start of its own marks the end: only it may be recorded.
  File::SystemExecute("last");
  EXPECT_EQ(waitForRecords(1), std::vector<std::string>{recordOf({"last"})});
}

}  // namespace
