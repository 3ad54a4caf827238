/*
 * Pins down how kov::FilePath edits path text and looks up folders. Most tests run a table of
 * inputs through one edit and compare the resulting text, often through a helper that builds a
 * path, applies the edit in place and hands back the text. The folder tests use real directories
 * below a temporary folder and the environment of the process. That environment is shared by the
 * whole program, so a test that changes a variable first creates a guard, which puts the old value
 * back when the test ends.
 */
#include "kov_pathutils.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "failure_capture.h"

namespace {

using kov::FilePath;

// The edit is a plain function pointer, so only lambdas without captures fit. The caller gets its
// own string because the FilePath ends with this call.
std::string edited(const char* start, void (*edit)(FilePath&)) {
  FilePath path(start);
  edit(path);
  return path.c_str();
}

// Sets environment variables for one test and restores them afterwards.
class EnvironmentGuard {
 public:
  // The parameter hides the member of the same name and has been moved from by the time the body
  // runs, so the loop must go through this->names.
  explicit EnvironmentGuard(std::vector<std::string> names) : names(std::move(names)) {
    for (const std::string& name : this->names) {
      const char* value = getenv(name.c_str());
      // An unset variable is kept apart from one set to an empty text, so that the destructor can
      // unset it again.
      saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentGuard() {
    // The constructor pushed one saved value for each name in the same order, so one index serves
    // both vectors.
    for (size_t i = 0; i < names.size(); ++i) set(names[i].c_str(), saved[i] ? saved[i]->c_str() : nullptr);
  }
  // A null value unsets the variable. Only names given to a guard are restored, so a test must
  // list a variable there before changing it here.
  static void set(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> saved;
};

// A fresh folder, removed with its content at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "kov_path_XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets the writable buffer of
    // the string. It returns that same buffer, and the member takes a copy of the text.
    path = mkdtemp(pattern.data());
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the link made by the
  // FullPath test does no harm here.
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(FilePathTest, IsRelative) {
  struct Case {
    const char* path;
    bool relative;
  };
  // A lone slash counts as relative although "/a" does not. A drive prefix such as "C:x" makes a
  // path absolute, while a leading backslash does not.
  const Case cases[] = {{"", true},  {"a", true},    {"/", true},     {"a/b", true},
                        {"/a", false}, {"C:x", false}, {"\\a", true}, {"./a", true}};
  for (const Case& c : cases) EXPECT_EQ(FilePath::IsRelative(c.path), c.relative) << c.path;
  EXPECT_EQ(kov_test::failedAssertion([] { FilePath::IsRelative(nullptr); }), "path");
}

TEST(FilePathTest, AppendName) {
  struct Case {
    const char* path;
    const char* name;
    const char* result;
  };
  // One slash is put between path and name unless the path is empty or already ends with one. A
  // slash that starts the name is kept, so "/var/" and "/log" give two in a row. A null name still
  // adds the separator, and a backslash at the end does not count as one.
  const Case cases[] = {
      {"", "log", "log"},           {"/var/", "log", "/var/log"}, {"/var", "log", "/var/log"},
      {"/var/", "/log", "/var//log"}, {"/var", nullptr, "/var/"},  {"a\\", "b", "a\\/b"},
  };
  for (const Case& c : cases) {
    FilePath path(c.path);
    path.AppendName(c.name);
    EXPECT_STREQ(path.c_str(), c.result) << c.path << " + " << (c.name ? c.name : "null");
  }

  // The other forms of the name behave alike.
  FilePath view("/var");
  // The view covers three characters of a longer text, so the append has to go by the length and
  // not by the terminator.
  view.AppendName(kov::StringView("logfile", 3));
  EXPECT_STREQ(view.c_str(), "/var/log");
  FilePath longString("/var");
  longString.AppendName(kov::LongString("log"));
  EXPECT_STREQ(longString.c_str(), "/var/log");
  FilePath buffer("/var/");
  kov::StringBuffer name;
  name.Append("log");
  buffer.AppendName(name);
  EXPECT_STREQ(buffer.c_str(), "/var/log");
  FilePath emptyView("/var");
  emptyView.AppendName(kov::StringView());
  EXPECT_STREQ(emptyView.c_str(), "/var/");
}

TEST(FilePathTest, AppendSlash) {
  // An empty path stays empty; a slash added here would turn it into the root.
  EXPECT_EQ(edited("", [](FilePath& p) { p.AppendSlash(); }), "");
  EXPECT_EQ(edited("a", [](FilePath& p) { p.AppendSlash(); }), "a/");
  EXPECT_EQ(edited("a/", [](FilePath& p) { p.AppendSlash(); }), "a/");
}

TEST(FilePathTest, ExtractPathAndName) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  };
  // The folder loses its last slash, so "/name" leaves an empty folder and not "/". Backslashes
  // separate too and come out as slashes, and a path ending in a slash has an empty name.
  const Case cases[] = {
      {"/name", "", "name"},        {"file", "", "file"},          {"dir\\sub\\file", "dir/sub", "file"},
      {"dir/", "dir", ""},          {"/a/b/c", "/a/b", "c"},      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edited(c.path, [](FilePath& p) { p.ExtractPath(); }), c.folder) << c.path;
    EXPECT_EQ(edited(c.path, [](FilePath& p) { p.ExtractName(); }), c.name) << c.path;
  }
}

TEST(FilePathTest, ReplaceExtension) {
  struct Case {
    const char* path;
    const char* ext;
    const char* result;
  };
  // The dot before the new extension is optional, and an empty or null one removes the old
  // extension with its dot. Only the last dot after the last slash counts: "/opt/app.d/run" gains
  // an extension, "a.tar.gz" loses only "gz", and ".profile" is replaced as a whole.
  const Case cases[] = {
      {"a.txt", "log", "a.log"},
      {"a.txt", ".log", "a.log"},
      {"a.txt", "", "a"},
      {"a.txt", nullptr, "a"},
      {"/opt/app.d/run", "log", "/opt/app.d/run.log"},
      {"/home/.profile", "log", "/home/.log"},
      {"/opt/srv/deze", "", "/opt/srv/deze"},
      {"/opt/srv/deze", nullptr, "/opt/srv/deze"},
      {"run", ".log", "run.log"},
      {"dir\\a.txt", "log", "dir/a.log"},
      {"a.tar.gz", "zip", "a.tar.zip"},
  };
  for (const Case& c : cases) {
    FilePath path(c.path);
    path.ReplaceExtension(c.ext);
    EXPECT_STREQ(path.c_str(), c.result) << c.path << " with " << (c.ext ? c.ext : "null");
  }
}

TEST(FilePathTest, SlashEdits) {
  EXPECT_EQ(edited("/", [](FilePath& p) { p.DeleteSlash(); }), "");
  // One call takes away a single slash, however many there are at the end.
  EXPECT_EQ(edited("a//", [](FilePath& p) { p.DeleteSlash(); }), "a/");
  EXPECT_EQ(edited("a", [](FilePath& p) { p.DeleteSlash(); }), "a");
  EXPECT_EQ(edited("//a///b/", [](FilePath& p) { p.RemovesExtraSlash(true); }), "/a/b/");
  EXPECT_EQ(edited("//a///b/", [](FilePath& p) { p.RemovesExtraSlash(false); }), "/a/b/");
  // Runs of backslashes are left alone; only forward slashes are collapsed.
  EXPECT_EQ(edited("a\\\\b", [](FilePath& p) { p.RemovesExtraSlash(true); }), "a\\\\b");
  EXPECT_EQ(edited("a\\b\\", [](FilePath& p) { p.Normalize(); }), "a/b/");
  EXPECT_EQ(edited("a\\b", [](FilePath& p) { p.NormalizeUnix(); }), "a/b");
}

TEST(FilePathTest, TextStopsAtCapacity) {
  const std::string full(FilePath::kMaxLength, 'x');
  FilePath atLimit(full.c_str());
  atLimit.AppendName("abc");
  EXPECT_EQ(std::string(atLimit.c_str()), full);

  // Six characters are free: the separator takes one and the digits 0 to 4 the other five. The
  // rest of the name is dropped without an error.
  const std::string almost(FilePath::kMaxLength - 6, 'x');
  FilePath path(almost.c_str());
  path.AppendName("0123456789");
  EXPECT_EQ(std::string(path.c_str()), almost + "/01234");
  EXPECT_EQ(path.Length(), FilePath::kMaxLength);

  const std::string tooLong(FilePath::kMaxLength + 100, 'y');
  EXPECT_EQ(FilePath(tooLong.c_str()).Length(), FilePath::kMaxLength);

  // The text has no dot, so the extension would have to be added at the end, where no room is
  // left.
  FilePath extension(full.c_str());
  extension.ReplaceExtension("log");
  EXPECT_EQ(std::string(extension.c_str()), full);

  EXPECT_STREQ(FilePath(nullptr).c_str(), "");
}

TEST(FilePathTest, TextStatics) {
  const char* path = "/a/b";
  EXPECT_STREQ(FilePath::GetNamePtr(path), "b");
  const char* bare = "b";
  // Without a slash the result is the very pointer passed in, so the pointers are compared and not
  // the texts. A backslash does not separate here.
  EXPECT_EQ(FilePath::GetNamePtr(bare), bare);
  const char* backslashed = "a\\b";
  EXPECT_EQ(FilePath::GetNamePtr(backslashed), backslashed);

  struct SlashCase {
    const char* before;
    const char* after;
  };
  // Here a final backslash is enough and no slash is added, unlike in AppendName, which turns "a\"
  // and "b" into "a\/b".
  const SlashCase slashCases[] = {{"", "/"}, {"a", "a/"}, {"a/", "a/"}, {"a\\", "a\\"}};
  for (const SlashCase& c : slashCases) {
    kov::LongString text(c.before);
    FilePath::appendSlash(text);
    EXPECT_STREQ(text.c_str(), c.after) << c.before;
  }

  char text[] = "a\\b\\c";
  FilePath::normalize(text);
  EXPECT_STREQ(text, "a/b/c");
  FilePath::normalize(nullptr);
}

TEST(FilePathTest, EncodeForOsCopiesOnlyWithBackslashes) {
  const kov::LongString plain("/a/b");
  kov::LongString out;
  FilePath::encodeForOs(plain, out);
  EXPECT_EQ(out.c_str(), plain.c_str());  // shared, not copied

  const kov::LongString windows("c\\d\\e");
  FilePath::encodeForOs(windows, out);
  EXPECT_STREQ(out.c_str(), "c/d/e");
  // The source must keep its backslashes, so the conversion has to work on a text of its own.
  EXPECT_STREQ(windows.c_str(), "c\\d\\e");

  FilePath::encodeForOs("x\\y", out);
  EXPECT_STREQ(out.c_str(), "x/y");
  // The cast names the overload that is meant. The null text must also replace the "x/y" left from
  // the call before.
  FilePath::encodeForOs(static_cast<const char*>(nullptr), out);
  EXPECT_STREQ(out.c_str(), "");
}

TEST(FilePathTest, FullPathResolvesOrLeavesAlone) {
  TempFolder folder;
  const std::string real = folder.path + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), (folder.path + "/link").c_str()), 0);
  char resolvedFolder[PATH_MAX];
  // The temporary directory may itself lie behind a symbolic link, so the expected text starts
  // from its resolved form.
  ASSERT_NE(realpath(folder.path.c_str(), resolvedFolder), nullptr);

  FilePath path((folder.path + "/link/../link/.").c_str());
  path.FullPath();
  EXPECT_EQ(std::string(path.c_str()), std::string(resolvedFolder) + "/real");

  // The folder "missing" does not exist, so the path cannot be resolved. The text must then stay
  // as it was, without even folding "missing/.." away.
  const std::string missing = folder.path + "/missing/../x";
  FilePath unchanged(missing.c_str());
  unchanged.FullPath();
  EXPECT_EQ(std::string(unchanged.c_str()), missing);
}

TEST(FilePathTest, TempDirectory) {
  EnvironmentGuard guard({"TMPDIR"});
  struct Case {
    std::optional<std::string> value;
    std::string result;
  };
  // A value of kMaxLength - 1 characters is the longest one accepted. One more falls back to
  // "/tmp" and is not cut short, while an empty value is taken as it is.
  const Case cases[] = {
      {std::nullopt, "/tmp"},
      {"", ""},
      {"/var/tmp/x", "/var/tmp/x"},
      {std::string(FilePath::kMaxLength - 1, 'a'), std::string(FilePath::kMaxLength - 1, 'a')},
      {std::string(FilePath::kMaxLength, 'a'), "/tmp"},
  };
  for (const Case& c : cases) {
    EnvironmentGuard::set("TMPDIR", c.value ? c.value->c_str() : nullptr);
    // The old text makes a lookup that changes nothing show up as a failure.
    FilePath path("previous");
    path.GetTempDirectory();
    EXPECT_EQ(std::string(path.c_str()), c.result) << (c.value ? c.value->size() : 0);
  }
}

TEST(FilePathTest, LocalDirectoryIsHome) {
  EnvironmentGuard guard({"HOME"});
  kov::LongString out("previous");
  EnvironmentGuard::set("HOME", "/home/someone");
  EXPECT_TRUE(FilePath::GetLocalDirectory(out));
  EXPECT_STREQ(out.c_str(), "/home/someone");
  EnvironmentGuard::set("HOME", nullptr);
  // An unset HOME still counts as success, but the text from the call before must be cleared.
  EXPECT_TRUE(FilePath::GetLocalDirectory(out));
  EXPECT_STREQ(out.c_str(), "");
}

TEST(FilePathTest, AppdataDirectory) {
  EnvironmentGuard guard({"HOME", "XDG_CACHE_HOME"});
  TempFolder home;
  const std::string cache = home.path + "/.cache";
  kov::LongString out;

  // A relative cache folder is not trusted; the missing one under HOME is made.
  EnvironmentGuard::set("HOME", home.path.c_str());
  EnvironmentGuard::set("XDG_CACHE_HOME", "relative/cache");
  EXPECT_TRUE(FilePath::GetAppdataDirectory(out));
  EXPECT_EQ(std::string(out.c_str()), cache);
  struct stat st;
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Only the last level is made.
  const std::string deep = home.path + "/x/y";
  EnvironmentGuard::set("XDG_CACHE_HOME", deep.c_str());
  // The parent "x" is missing, so the folder cannot be made in one step. The call still succeeds
  // and reports the path, so a true result does not prove that the folder exists.
  EXPECT_TRUE(FilePath::GetAppdataDirectory(out));
  EXPECT_EQ(std::string(out.c_str()), deep);
  EXPECT_FALSE(std::filesystem::exists(home.path + "/x"));

  const std::string absolute = home.path + "/xdg";
  EnvironmentGuard::set("XDG_CACHE_HOME", absolute.c_str());
  EXPECT_TRUE(FilePath::GetAppdataDirectory(out));
  EXPECT_EQ(std::string(out.c_str()), absolute);
  EXPECT_TRUE(std::filesystem::is_directory(absolute));

  // An empty variable counts like a missing one. The folder under HOME already exists from the
  // first call, which must not make this one fail.
  EnvironmentGuard::set("XDG_CACHE_HOME", "");
  EXPECT_TRUE(FilePath::GetAppdataDirectory(out));
  EXPECT_EQ(std::string(out.c_str()), cache);

  EnvironmentGuard::set("HOME", nullptr);
  EnvironmentGuard::set("XDG_CACHE_HOME", nullptr);
  EXPECT_FALSE(FilePath::GetAppdataDirectory(out));
  EXPECT_STREQ(out.c_str(), "");
}

}  // namespace
