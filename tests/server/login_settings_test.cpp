#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../common/test_files.h"
#include "../kov/child_process.h"
#include "../kov/failure_capture.h"
#include "../kov/file_calls.h"
#include "../kov/paused_writers.h"
#include "../kov/sync_recorder.h"
#include "kov_except.h"
#include "kov_fileio_unix.h"
#include "sec_passwd.h"
#include "utils.h"

namespace {

// Each compare made while set: its two operands.
std::vector<std::pair<std::string, std::string>>* recordedCompares = nullptr;

}  // namespace

// A link seam: this program's own CRYPTO_memcmp, which libcrypto's callers
// here reach in place of libcrypto's, compares as that one does (the work
// is the same wherever the bytes differ) and notes its operands.
extern "C" int CRYPTO_memcmp(const void* in_a, const void* in_b, size_t len) {
  const auto* a = static_cast<const unsigned char*>(in_a);
  const auto* b = static_cast<const unsigned char*>(in_b);
  unsigned char difference = 0;
  for (size_t i = 0; i < len; ++i) difference |= a[i] ^ b[i];
  if (recordedCompares != nullptr) {
    recordedCompares->emplace_back(std::string(static_cast<const char*>(in_a), len),
                                   std::string(static_cast<const char*>(in_b), len));
  }
  return difference;
}

namespace {

using service_test::readFile;
using service_test::toHex;
using service_test::writeFile;
using Salt = uint8_t[16];
using Hash = uint8_t[32];

// inet_addr returns the address in network byte order, the form the socket address takes here. The
// port is arbitrary.
kov::SocketAddress peer(const char* dotted) { return kov::SocketAddress{inet_addr(dotted), 50000}; }

// Refusals are mostly tested from this loopback peer, so that the address cannot be the reason.
// Logins that need an account are accepted from the remote one, to show that loopback is not
// required.
const kov::SocketAddress kLocal = peer("127.0.0.1");
const kov::SocketAddress kRemote = peer("10.0.0.7");

// Copies exactly n characters without the terminator, so a 16-character text fills a salt
// completely.
void copyBytes(uint8_t* out, const char* text, size_t n) { memcpy(out, text, n); }

// salt bytes 00..0F, hash bytes 10..2F, and their line value.
const std::string kCountingValue = [] {
  // 16 salt bytes and 32 hash bytes make 48, which is 96 hex digits.
  uint8_t bytes[48];
  for (int i = 0; i < 48; ++i) bytes[i] = static_cast<uint8_t>(i);
  return toHex(bytes);
}();

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Plays the client: H1 binds name, password and salt, and H2 binds H1 to the challenge. An account
// stores H1, so the server side can repeat the second step without knowing the password.
void proofFor(uint8_t (&proof)[32], const char* name, const char* password, const uint8_t* salt, const uint8_t* challenge) {
  uint8_t h1[32];
  security::Sha256CalculateH1(h1, name, password, salt);
  security::Sha256CalculateH2(proof, h1, challenge);
}

class LoginFile : public ::testing::Test {
 protected:
  LoginFile() : path(dir.file("deze.sec")) {}

  LoginSettings loaded() {
    LoginSettings settings;
    settings.load(path.c_str());
    return settings;
  }

  // Must stay declared before path: members are built in declaration order, and the constructor
  // asks this folder for the path.
  service_test::ScratchDir dir;
  std::string path;
};

struct LoadCase {
  std::string text;
  // Empty when no account is expected; salt and hash are then not compared.
  const char* name;
  bool locked;
};

TEST_F(LoginFile, LoadTakesTheLastAccountLineOutsideForeignSections) {
  const std::string v = kCountingValue;
  // A well-formed value that differs from v, so taking the wrong line shows up in the hash as well
  // as in the name.
  const std::string other(96, 'f');
  const LoadCase cases[] = {
      {"admin=" + v + "\n", "admin", false},
      {"[users]\nadmin=" + v + "\n", "admin", false},
      {"# note\n\nadmin=" + v + " # set by hand\r\n", "admin", false},
      {"admin=" + upper(v), "admin", false},
      {"[other]\nadmin=" + v + "\n", "", false},
      {"\n", "", false},
      {"first=" + other + "\nadmin=" + v + "\n", "admin", false},
      {"bad=abc\nadmin=" + v + "\n", "admin", false},
      {"admin=" + v + "\n[broken\nlater=" + other + "\n", "admin", false},
      {"[other]\nx=" + other + "\n[users]\nadmin=" + v + "\n", "admin", false},
      {"\xEF\xBB\xBF" "admin=" + v + "\n", "admin", false},
      {"\xEF\xBB\xBF[users]\r\nadmin=" + v + "\r\n", "admin", false},
  };
  kov_test::LogCapture quiet;  // some cases pass a bad line first
  for (const LoadCase& c : cases) {
    writeFile(path, c.text);
    // A good line after "bad=abc" replaces the bad one and leaves no lock behind. The line after
    // the unclosed "[broken" header is not taken, although its value is valid.
    const LoginSettings settings = loaded();
    EXPECT_STREQ(settings.user().name.c_str(), c.name) << c.text;
    EXPECT_EQ(settings.user().locked, c.locked) << c.text;
    if (*c.name != '\0') {
      EXPECT_EQ(toHex(settings.user().salt) + toHex(settings.user().hash), v) << c.text;
    }
  }
}

TEST_F(LoginFile, ValueThatIsNot96HexDigitsLocksTheAccount) {
  // The lengths lie close to the limit: 95 digits, 97 digits, and 96 characters with a 'g' among
  // them. In the last case a short value follows a good one, and the good one must not be kept.
  const std::string cases[] = {
      "admin=abc\n",
      "admin\n",
      "admin=" + kCountingValue.substr(1) + "\n",
      "admin=" + kCountingValue + "0\n",
      "admin=" + kCountingValue.substr(0, 95) + "g\n",
      "admin=" + kCountingValue + "\nadmin=" + kCountingValue.substr(0, 40) + "\n",  // the last one wins
  };
  for (const std::string& text : cases) {
    writeFile(path, text);
    kov_test::LogCapture log;
    const LoginSettings settings = loaded();
    EXPECT_STREQ(settings.user().name.c_str(), "admin") << text;
    EXPECT_TRUE(settings.user().locked) << text;
    ASSERT_EQ(log.lines().size(), 1u) << text;
    EXPECT_EQ(log.lines()[0].first, kov::ERR);
    EXPECT_NE(log.lines()[0].second.find(path), std::string::npos) << log.lines()[0].second;
    // Not even the proof made for a hash of zero bytes opens it.
    uint8_t proof[32];
    const Hash zero = {};
    const Salt challenge = {};
    // This proof can be computed without a password, so the lock itself has to refuse it rather
    // than the comparison with the stored hash.
    security::Sha256CalculateH2(proof, zero, challenge);
    EXPECT_FALSE(settings.check("admin", proof, settings.user().salt, challenge, kLocal));
    // The account's own check must honour the lock too, as it can be called without going through
    // the settings.
    EXPECT_FALSE(settings.user().check(proof, challenge));
  }
}

TEST_F(LoginFile, MissingFileIsNoAccountUnreadableFileIsLocked) {
  uint8_t proof[32];
  Salt salt, challenge;
  security::Sha256GenerateSalt(salt);
  security::Sha256GenerateSalt(challenge);
  // Name "x" with an empty password is what the open login accepts, so this proof tells "no
  // account" from "locked".
  proofFor(proof, "x", "", salt, challenge);
  {
    kov_test::LogCapture log;
    const LoginSettings settings = loaded();
    EXPECT_TRUE(settings.user().name.IsEmpty());
    // Having no file is a normal state and is not logged.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(settings.check("x", proof, salt, challenge, kLocal));
  }
  // A folder stands where the file should be: it exists but cannot be read.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // The first capture ended with its block, so this one holds just the lines of the second load.
  kov_test::LogCapture log;
  const LoginSettings settings = loaded();
  EXPECT_TRUE(settings.user().locked);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, kov::ERR);
  EXPECT_NE(log.lines()[0].second.find(path), std::string::npos) << log.lines()[0].second;
  EXPECT_FALSE(settings.check("x", proof, salt, challenge, kLocal));
}

// Locked, with one ERR line naming the file, and the open login refused even
// from loopback.
::testing::AssertionResult lockedWithError(const LoginSettings& settings, const std::string& path,
                                           const kov_test::LogCapture& log) {
  uint8_t proof[32];
  Salt salt, challenge;
  security::Sha256GenerateSalt(salt);
  security::Sha256GenerateSalt(challenge);
  proofFor(proof, "x", "", salt, challenge);
  if (!settings.user().locked) return ::testing::AssertionFailure() << "not locked";
  if (settings.check("x", proof, salt, challenge, kLocal)) return ::testing::AssertionFailure() << "open login";
  // The count is tested first, since the later conditions index the first line and would read past
  // the end of an empty log.
  if (log.lines().size() != 1 || log.lines()[0].first != kov::ERR ||
      log.lines()[0].second.find(path) == std::string::npos) {
    auto failure = ::testing::AssertionFailure() << "log:";
    for (const auto& line : log.lines()) failure << "\n  " << line.second;
    return failure;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(LoginFile, FileThatCannotBeLookedAtLocksTheAccount) {
  // A link that names itself, and a file where a folder should be.
  const std::string loop = dir.file("loop.sec");
  // Following this link never reaches a file, so the lookup fails with ELOOP.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const std::string plain = dir.file("plain");
  writeFile(plain, "");
  // The second path fails with ENOTDIR because "plain" is a file. Neither error is the ordinary
  // "no such file" that stands for no account, so the open login must stay shut.
  for (const std::string& bad : {loop, plain + "/deze.sec"}) {
    kov_test::LogCapture log;
    LoginSettings settings;
    settings.load(bad.c_str());
    EXPECT_TRUE(lockedWithError(settings, bad, log)) << bad;
  }

  // Read again after the file changed into a loop: the account it held goes.
  writeFile(path, "admin=" + kCountingValue + "\n");
  LoginSettings settings = loaded();
  ASSERT_FALSE(settings.user().locked);
  // symlink fails on a name that already exists, so the file has to go first.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
  kov_test::LogCapture log;
  // Loads into the same object on purpose: the earlier account must neither survive nor give way
  // to the open login.
  settings.load(path.c_str());
  EXPECT_TRUE(lockedWithError(settings, path, log));
}

TEST_F(LoginFile, FileInAFolderThatCannotBeSearchedLocksTheAccount) {
  const std::string folder = dir.file("closed");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string sec = folder + "/deze.sec";
  // Written while the folder can still be searched; after the chmod below this would fail as well.
  writeFile(sec, "admin=" + kCountingValue + "\n");
  // Without the execute bit, names inside the folder cannot be looked up.
  ASSERT_EQ(chmod(folder.c_str(), 0600), 0);
  // Searchable again at the end, whatever fails, so that it can be removed.
  struct Reopen {
    const std::string& folder;
    // Runs before the path string it refers to is destroyed, as that was declared earlier, and
    // before the fixture's scratch folder goes.
    ~Reopen() { chmod(folder.c_str(), 0700); }
  } reopen{folder};
  const auto lockedHere = [&] {
    kov_test::LogCapture log;
    LoginSettings settings;
    settings.load(sec.c_str());
    return lockedWithError(settings, sec, log);
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(lockedHere());
  } else {
    // Root searches any folder: a child that has given up root looks instead.
    ASSERT_EQ(chmod(std::filesystem::path(folder).parent_path().c_str(), 0711), 0);
    // The child's result travels back as a number: 0 for locked, 1 for anything else.
    EXPECT_EQ(kov_test::RunUnprivileged([&] { return lockedHere() ? 0 : 1; }), 0);
  }
}

// A FIFO at the login file's name, and a link to an account line that
// another user planted in a sticky folder: the load neither blocks nor reads
// through it, and the account is locked.
TEST_F(LoginFile, ANameThatIsNoRegularFileOfItsOwnLocksTheAccount) {
  const std::string shared = dir.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(std::filesystem::path(shared).parent_path().c_str(), 0755), 0);
  const std::string elsewhere = dir.file("elsewhere.sec");
  writeFile(elsewhere, "admin=" + kCountingValue + "\n");
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {path, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  if (geteuid() == 0) {
    cases.emplace_back(shared + "/deze.sec", [&](const std::string& p) {
      ASSERT_EQ(kov_test::RunUnprivileged([&] { return symlink(elsewhere.c_str(), p.c_str()); }), 0);
    });
  }
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    make(name);
    // Held open for writing, so that a reader that opens a FIFO cannot block.
    const int writer = open(name.c_str(), O_RDWR | O_NONBLOCK);
    kov_test::LogCapture log;
    LoginSettings settings;
    settings.load(name.c_str());
    EXPECT_TRUE(lockedWithError(settings, name, log));
    if (writer >= 0) close(writer);
  }
}

TEST_F(LoginFile, StoreWritesTheExactLineWithMode0600) {
  // Longer than the 99 bytes stored below (2 for "a=", 96 digits, 1 newline), so old content left
  // behind the new line would be noticed.
  writeFile(path, std::string(300, 'z'));
  // Starts from wider permissions, so that 0600 must come from store and not from the old file.
  chmod(path.c_str(), 0644);
  kov_test::LogCapture quiet;  // the old file holds no account line
  LoginSettings settings = loaded();
  LoginSettings::User u;
  u.name = "a";
  for (int i = 0; i < 16; ++i) u.salt[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 32; ++i) u.hash[i] = static_cast<uint8_t>(0x10 + i);
  settings.user(u);
  settings.store();
  EXPECT_EQ(readFile(path), "a=" + kCountingValue + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An account without a name is stored as a lone newline, which loads as no account, not as a
  // damaged one.
  settings.user(LoginSettings::User());
  settings.store();
  EXPECT_EQ(readFile(path), "\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(loaded().user().name.IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// The account is as good as the password: whoever made the old file (a
// user who could add names beside the executable before the first account
// was set), the file that store leaves is the service's own, mode 0600.
TEST_F(LoginFile, StoreLeavesAFileOfTheServicesOwnWhoeverMadeTheOldOne) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  std::vector<Case> cases = {{"the service's own, readable by all", geteuid(), getegid(), 0644}};
  if (geteuid() == 0) {
    cases.push_back({"another user's, empty, open to all", kNobody, kNobody, 0666});
    cases.push_back({"the service's, of another group", geteuid(), kNobody, 0640});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, "");
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    LoginSettings settings = loaded();
    settings.user().name = "admin";
    settings.user().setPassword("secret");
    const kov::ReplaceResult result = settings.store();
    EXPECT_FALSE(result.ownerLost || result.groupLost || result.linksDropped);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_STREQ(loaded().user().name.c_str(), "admin");
  }
  if (geteuid() != 0) GTEST_SKIP() << "the old files of another user or group need root";
}

TEST_F(LoginFile, StoreAndLoadRoundTripTheAccount) {
  LoginSettings settings = loaded();
  // The name comes before the password, because setPassword hashes the name into H1; changing it
  // afterwards would leave a hash that no proof for the new name matches.
  settings.user().name = "admin";
  settings.user().setPassword("secret");
  settings.store();

  const LoginSettings back = loaded();
  EXPECT_STREQ(back.user().name.c_str(), "admin");
  EXPECT_EQ(toHex(back.user().salt), toHex(settings.user().salt));
  EXPECT_EQ(toHex(back.user().hash), toHex(settings.user().hash));
  Salt challenge;
  security::Sha256GenerateSalt(challenge);
  uint8_t proof[32];
  proofFor(proof, "admin", "secret", back.user().salt, challenge);
  EXPECT_TRUE(back.check("admin", proof, back.user().salt, challenge, kRemote));
}

TEST_F(LoginFile, InterruptedStoreLeavesTheOldAccount) {
  LoginSettings settings = loaded();
  settings.user().name = "old";
  settings.user().setPassword("one");
  settings.store();
  const std::string before = readFile(path);

  // A crash left a temporary file behind, then a store fails at its rename.
  writeFile(path + ".tmp", "junk");
  settings.user().name = "new";
  settings.user().setPassword("two");
  {
    kov_test::FileCallHook failing([](kov_test::FileCall call, int) { return call == kov_test::FileCall::kRename ? EIO : 0; });
    EXPECT_THROW(settings.store(), kov::LastError);
  }
  EXPECT_EQ(readFile(path), before);
  EXPECT_STREQ(loaded().user().name.c_str(), "old");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  settings.store();
  EXPECT_STREQ(loaded().user().name.c_str(), "new");
}

TEST_F(LoginFile, StoreSyncsTheNewFileAndThenItsFolder) {
  LoginSettings settings = loaded();
  settings.user().name = "old";
  settings.user().setPassword("one");
  settings.store();
  settings.user().name = "new";
  settings.user().setPassword("two");
  // The account the file holds at each sync: still the old one while the new
  // file is synced, the new one when the folder is.
  std::vector<std::string> seen;
  kov_test::SyncRecorder syncs([&] { seen.push_back(loaded().user().name.c_str()); });
  settings.store();
  const std::string real = std::filesystem::canonical(path).string();
  const std::string folder = std::filesystem::path(real).parent_path().string();
  EXPECT_EQ(syncs.events(), (std::vector<std::string>{"file " + folder + "/(unnamed)", "folder " + folder}));
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "new"}));
}

// Two stores of the same file at once, each stopped just before it writes:
// the file must never be left without a whole account line, which would
// open the login to anyone on the machine.
TEST_F(LoginFile, TwoStoresAtOnceEachLeaveAWholeAccount) {
  LoginSettings first = loaded();
  first.user().name = "first";
  first.user().setPassword("one");
  LoginSettings second = loaded();
  second.user().name = "second";
  second.user().setPassword("two");
  kov_test::PausedWriters writers;
  const size_t a = writers.start([&] { first.store(); }, kov_test::FileCall::kWrite);
  writers.waitUntilPaused(a);
  const size_t b = writers.start([&] { second.store(); }, kov_test::FileCall::kWrite);
  writers.waitUntilPaused(b);

  EXPECT_EQ(writers.finish(a), "");
  EXPECT_STREQ(loaded().user().name.c_str(), "first");
  EXPECT_EQ(writers.finish(b), "");
  EXPECT_STREQ(loaded().user().name.c_str(), "second");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(LoginFile, NamesThatCannotSurviveTheLineAreRefused) {
  // The line is the first of the file: a leading byte-order mark would be skipped.
  const std::string refused[] = {"a=b", "a\rb", "a\nb", std::string("a\0b", 3), "#a", "[a", " a", "\ta", "a ", "a# b",
                                 "\xEF\xBB\xBF" "a"};
  LoginSettings settings = loaded();
  settings.user().name = "keep";
  settings.user().setPassword("p");
  settings.store();
  const std::string before = readFile(path);
  for (const std::string& name : refused) {
    settings.user().name = kov::LongString(name.data(), static_cast<int>(name.size()));
    try {
      settings.store();
      ADD_FAILURE() << "stored " << name;
    } catch (const kov::Exception& e) {
      EXPECT_STREQ(e.what(),
                   "Недопустимое имя пользователя: оно не может содержать '=', \"# \", перевод строки или нулевой "
                   "байт, начинаться с '#', '[', пробела или маркера последовательности байтов и заканчиваться "
                   "пробелом");
    }
    // The name is refused before the file is touched, so the earlier account stays byte for byte.
    EXPECT_EQ(readFile(path), before) << name;
  }
  // Close calls that do read back unchanged.
  for (const char* name : {"a#b", "a;b", "a]", "a b", "a\tb", "Администратор", "x//y"}) {
    settings.user().name = name;
    settings.store();
    EXPECT_STREQ(loaded().user().name.c_str(), name);
  }
}

// The worked example's account: admin, salt 0123456789ABCDEF, password
// secret.
LoginSettings exampleAccount() {
  LoginSettings settings;
  settings.user().name = "admin";
  copyBytes(settings.user().salt, "0123456789ABCDEF", 16);
  security::Sha256CalculateH1(settings.user().hash, "admin", "secret", settings.user().salt);
  return settings;
}

TEST(LoginCheck, WithAnAccountOnlyItsNameAndProofOpen) {
  LoginSettings settings = exampleAccount();
  // The worked example's proof, by its published value.
  Salt challenge;
  copyBytes(challenge, "FEDCBA9876543210", 16);
  uint8_t proof[32];
  proofFor(proof, "admin", "secret", settings.user().salt, challenge);
  EXPECT_EQ(toHex(proof), "795c342f02ac483d19994c831908b5bbf532d272e2ba28b0638bb90eceaedb6b");

  const Salt otherSalt = {};
  EXPECT_TRUE(settings.check("admin", proof, otherSalt, challenge, kRemote));  // the salt argument is not used
  EXPECT_FALSE(settings.check("Admin", proof, otherSalt, challenge, kLocal));
  EXPECT_FALSE(settings.check("", proof, otherSalt, challenge, kLocal));
  uint8_t half[32];
  memcpy(half, proof, 32);
  for (int i = 16; i < 32; ++i) half[i] ^= 0xFF;
  EXPECT_FALSE(settings.check("admin", half, otherSalt, challenge, kRemote));
  proofFor(proof, "admin", "", settings.user().salt, challenge);
  EXPECT_FALSE(settings.check("admin", proof, otherSalt, challenge, kLocal));
}

// Whatever name comes, right or wrong, wherever it differs from the
// account's and however long it is, the check makes the same compares, and
// one of them holds the proof against SHA-256(stored hash ":" challenge):
// a wrong name takes the proof path, and the verdict needs both.
TEST(LoginCheck, EveryNameTakesTheProofPathWithTheSameCompares) {
  LoginSettings settings = exampleAccount();
  Salt challenge;
  copyBytes(challenge, "FEDCBA9876543210", 16);
  uint8_t expected[32];
  security::Sha256CalculateH2(expected, settings.user().hash, challenge);
  uint8_t right[32];
  proofFor(right, "admin", "secret", settings.user().salt, challenge);
  uint8_t wrong[32];
  proofFor(wrong, "admin", "Secret", settings.user().salt, challenge);
  const std::string expectedBytes(reinterpret_cast<const char*>(expected), 32);

  std::vector<size_t> firstSizes;
  for (const char* name : {"admin", "Admin", "admiN", "admi", "administrator", "", "x"}) {
    for (const Hash* proof : {&right, &wrong}) {
      const std::string proofBytes(reinterpret_cast<const char*>(*proof), 32);
      const bool accepted = name == std::string("admin") && proof == &right;
      std::vector<std::pair<std::string, std::string>> compares;
      recordedCompares = &compares;
      const bool verdict = settings.check(name, *proof, challenge, challenge, kRemote);
      recordedCompares = nullptr;
      const std::string which = std::string(name) + (proof == &right ? ", right proof" : ", wrong proof");
      EXPECT_EQ(verdict, accepted) << which;
      EXPECT_TRUE(std::any_of(compares.begin(), compares.end(), [&](const auto& c) {
        return (c.first == expectedBytes && c.second == proofBytes) ||
               (c.first == proofBytes && c.second == expectedBytes);
      })) << which << ": the proof was not checked";
      std::vector<size_t> sizes;
      for (const auto& c : compares) sizes.push_back(c.first.size());
      if (firstSizes.empty()) firstSizes = sizes;
      EXPECT_EQ(sizes, firstSizes) << which;
    }
  }
}

TEST(LoginCheck, CheckPasswordMatchesTheWorkedExample) {
  Salt salt, challenge;
  copyBytes(salt, "0123456789ABCDEF", 16);
  copyBytes(challenge, "FEDCBA9876543210", 16);
  uint8_t proof[32];
  proofFor(proof, "admin", "secret", salt, challenge);
  EXPECT_TRUE(LoginSettings::checkPassword("admin", "secret", proof, salt, challenge));
  EXPECT_FALSE(LoginSettings::checkPassword("admin", "Secret", proof, salt, challenge));
  // The salt stands in as a different challenge: a proof made for one challenge must not fit
  // another.
  EXPECT_FALSE(LoginSettings::checkPassword("admin", "secret", proof, salt, salt));
}

TEST(LoginCheck, WithoutAnAccountTheOpenLoginIsForLoopbackPeersOnly) {
  const LoginSettings settings;
  Salt salt, challenge;
  security::Sha256GenerateSalt(salt);
  security::Sha256GenerateSalt(challenge);
  uint8_t proof[32];
  proofFor(proof, "x", "", salt, challenge);
  const std::pair<const char*, bool> peers[] = {
      {"127.0.0.1", true},  {"127.255.255.254", true}, {"10.0.0.7", false},
      {"128.0.0.1", false}, {"0.0.0.0", false},        {"1.0.0.127", false},
  };
  for (const auto& [address, accepted] : peers) {
    EXPECT_EQ(settings.check("x", proof, salt, challenge, peer(address)), accepted) << address;
  }
  // The proof was made for "x", and the name is part of H1, so it does not fit "y".
  EXPECT_FALSE(settings.check("y", proof, salt, challenge, kLocal));
  uint8_t withPassword[32];
  proofFor(withPassword, "x", "pw", salt, challenge);
  EXPECT_FALSE(settings.check("x", withPassword, salt, challenge, kLocal));
}

TEST(LoginCheck, SetPasswordMakesAFreshHexSaltAndItsH1) {
  LoginSettings::User u;
  u.name = "admin";
  // Locked beforehand to show that setting a password lifts the lock.
  u.locked = true;
  u.setPassword("secret");
  EXPECT_FALSE(u.locked);
  // The 16 salt bytes have no terminator, so the length must be given.
  const std::string salt(reinterpret_cast<const char*>(u.salt), 16);
  // Each salt byte is itself an uppercase hex digit character, not a raw random byte.
  EXPECT_EQ(salt.find_first_not_of("0123456789ABCDEF"), std::string::npos) << salt;
  Hash h1;
  security::Sha256CalculateH1(h1, "admin", "secret", u.salt);
  EXPECT_EQ(toHex(u.hash), toHex(h1));
}

}  // namespace
