// Logging in over a real connection, with and without a stored account, and
// replacing the account.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "../kov/child_process.h"
#include "e2e_harness.h"

namespace {

using namespace e2e;

// Cases print as their names in test listings.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The stored account of the examples: name admin, salt 0123456789ABCDEF,
// password secret; H1 made once with Python's hashlib.
const std::string kAdminSalt = "0123456789ABCDEF";
const std::string kAdminH1Hex = "130b83cca9789b31dc62d37ef4ad0b345d27863c5cee43f694e223a794933f79";
const std::string kAdminLine = "admin=30313233343536373839414243444546" + kAdminH1Hex + "\n";

const std::string kAccepted = "0A 00";
const std::string kRefused = Hex(ShortElement(11, kLoginRefusedAnsi));

// The first IPv4 address of this machine that is not loopback, or 0.
uint32_t OtherLocalAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* i = list; i != nullptr && found == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
  }
  freeifaddrs(list);
  return found;
}

class E2ELogin : public ServiceTest {};

TEST_F(E2ELogin, ChallengeIsByteForByteWithHexadecimalSaltAndChallenge) {
  startWith();
  Peer peer(service.port());
  peer.handshake();
  const Challenge c = peer.beginLogin("anna");
  ASSERT_EQ(c.raw.size(), kChallengeSize) << Hex(c.raw);
  EXPECT_EQ(Hex(c.raw), Hex(ChallengeBytes(c.salt, c.challenge)));
  const std::regex hex16("[0-9A-F]{16}");
  EXPECT_TRUE(std::regex_match(c.salt, hex16)) << Hex(c.salt);
  EXPECT_TRUE(std::regex_match(c.challenge, hex16)) << Hex(c.challenge);
}

// ---- no account stored: any name with the empty password, from loopback ----

struct OpenCase {
  const char* name;
  std::string opening;
  // Sent in tag 20, replacing the opening's name.
  std::optional<std::string> renamed;
  // What the peer builds its proof from.
  std::string proofName;
  std::string password;
  bool accepted;
};

class OpenLoginCase : public E2ELogin, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenLoginCase, VerdictAndWhatItAllows) {
  startWith();
  const OpenCase& p = GetParam();
  Peer peer(service.port());
  peer.handshake();
  const Challenge c = peer.beginLogin(p.opening);
  ASSERT_EQ(c.raw.size(), kChallengeSize);
  Message m;
  if (p.renamed) m.utf8(20, *p.renamed);
  // Names travel as marked UTF-8; the service hashes their UTF-8 bytes.
  m.raw(21, Proof(H1(p.proofName, c.salt, p.password), c.challenge));
  peer.send(m);
  const Element verdict = peer.element();
  if (p.accepted) {
    EXPECT_EQ(Show(verdict), kAccepted);
    EXPECT_EQ(peer.readSettings().text.tag, 1);
  } else {
    EXPECT_EQ(Show(verdict), kRefused);
    // A refusal is no error: the connection stays.
    EXPECT_EQ(Show(peer.ping()), "67 00");
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, OpenLoginCase,
    ::testing::Values(OpenCase{"LatinName", "anna", std::nullopt, "anna", "", true},
                      OpenCase{"CyrillicName", "Пётр", std::nullopt, "Пётр", "", true},
                      OpenCase{"NameOutsideWindows1251", "αβγ", std::nullopt, "αβγ", "", true},
                      OpenCase{"NameReplacedByTag20", "x", std::string("anna"), "anna", "", true},
                      OpenCase{"ProofForAnotherName", "anna", std::nullopt, "anne", "", false},
                      OpenCase{"PasswordNotEmpty", "anna", std::nullopt, "anna", "pw", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The open login is for the local machine only; a stored account works from
// anywhere.
TEST_F(E2ELogin, OpenLoginIsRefusedToAPeerBeyondLoopback) {
  const uint32_t other = OtherLocalAddress();
  if (other == 0) GTEST_SKIP() << "no IPv4 address besides loopback";
  startWith();
  {
    Peer remote(service.port(), other);
    remote.handshake();
    EXPECT_EQ(Show(remote.login("anna", "")), kRefused);
  }
  {
    Peer local(service.port());
    OpenLogin(local);
    local.send(Message().empty(65).raw(20, "admin").raw(21, H1("admin", kAdminSalt, "secret")).raw(22, kAdminSalt).empty(9));
    ASSERT_EQ(Show(local.element()), "09 00");
  }
  Peer remote(service.port(), other);
  remote.handshake();
  EXPECT_EQ(Show(remote.login("admin", "secret")), kAccepted);
}

// ---- a stored account ----

struct StoredCase {
  const char* name;
  std::string user;
  std::string password;
  bool accepted;
};

class StoredAccount : public E2ELogin, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredAccount, ChallengeCarriesItsSaltAndOnlyItsPasswordOpensIt) {
  WriteFile(service.secPath(), kAdminLine);
  startWith();
  Peer peer(service.port());
  peer.handshake();
  const Challenge c = peer.beginLogin(GetParam().user);
  ASSERT_EQ(c.raw.size(), kChallengeSize);
  EXPECT_EQ(c.salt, kAdminSalt);
  EXPECT_EQ(Hex(c.raw), Hex(ChallengeBytes(c.salt, c.challenge)));
  peer.send(Message().raw(21, Proof(H1(GetParam().user, c.salt, GetParam().password), c.challenge)));
  EXPECT_EQ(Show(peer.element()), GetParam().accepted ? kAccepted : kRefused);
}

INSTANTIATE_TEST_SUITE_P(E2E, StoredAccount,
                         ::testing::Values(StoredCase{"RightPassword", "admin", "secret", true},
                                           StoredCase{"PasswordCaseDiffers", "admin", "Secret", false},
                                           StoredCase{"NameCaseDiffers", "Admin", "secret", false},
                                           StoredCase{"EmptyPassword", "admin", "", false},
                                           StoredCase{"OpenLoginOfAnotherName", "guest", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each login decides anew: a refusal keeps the connection, a success opens
// the settings, and a later refusal closes them again.
TEST_F(E2ELogin, AccessFollowsTheLastLogin) {
  WriteFile(service.secPath(), kAdminLine);
  startWith();
  Peer peer(service.port());
  peer.handshake();
  EXPECT_EQ(Show(peer.login("admin", "wrong")), kRefused);
  EXPECT_EQ(Show(peer.ping()), "67 00");
  EXPECT_EQ(Show(peer.login("admin", "secret")), kAccepted);
  EXPECT_EQ(peer.readSettings().text.data, ReadFile(service.iniPath()));
  EXPECT_EQ(Show(peer.login("admin", "wrong")), kRefused);
  peer.send(Bytes("27 00"));
  const Element error = peer.element();
  EXPECT_EQ(error.tag, 13);
  EXPECT_TRUE(ClosedWithNothingMore(peer));
}

// The largest element follows the last login too: 16 MiB after a success,
// 64 KiB again once a later login is refused, the limit's own error then
// closing the connection.
TEST_F(E2ELogin, ElementLimitFollowsTheLastLogin) {
  // A ping opening of 64 KiB + 1 data bytes.
  const std::string overLimit = Bytes("FF 06 01 00 01 00") + std::string(65537, 'x');
  WriteFile(service.secPath(), kAdminLine);
  startWith();
  Peer peer(service.port());
  peer.handshake();
  EXPECT_EQ(Show(peer.login("admin", "secret")), kAccepted);
  peer.send(overLimit + Bytes("09 00"));
  EXPECT_EQ(Show(peer.element()), "67 00");
  EXPECT_EQ(Show(peer.login("admin", "wrong")), kRefused);
  // Served as a ping, it would be answered at once.
  peer.sendQuietly(overLimit + Bytes("09 00"));
  ASSERT_EQ(Show(peer.element()), Hex(ErrorElement("Tag size too long")));
  EXPECT_TRUE(ClosedWithNothingMore(peer));
}

struct SizeCase {
  const char* name;
  // Logged in first (the open login) or not.
  bool loggedIn;
  // The request's elements up to the value of the wrong size.
  std::string elements;
  // What the service answers before the error (the login challenge).
  size_t replyFirst;
  std::string text;
};

class WrongSizeValue : public E2ELogin, public ::testing::WithParamInterface<SizeCase> {};

// Fixed-size values of another size are errors that close the connection.
TEST_P(WrongSizeValue, IsAnErrorThatCloses) {
  startWith();
  Peer peer(service.port());
  if (GetParam().loggedIn) {
    OpenLogin(peer);
  } else {
    peer.handshake();
  }
  peer.send(GetParam().elements);
  EXPECT_EQ(peer.read(GetParam().replyFirst).size(), GetParam().replyFirst);
  EXPECT_EQ(Show(peer.element()), Hex(ErrorElement(GetParam().text)));
  EXPECT_TRUE(ClosedWithNothingMore(peer));
  EXPECT_FALSE(Exists(service.secPath()));
  EXPECT_FALSE(Exists(service.historyDir()));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, WrongSizeValue,
    ::testing::Values(SizeCase{"Proof", false, Message().utf8(64, "anna").raw(21, std::string(31, 'p')).bytes(),
                               kChallengeSize, "Invalid tag size(21) [need:32, but:31]"},
                      SizeCase{"LoginParameter", false, Message().utf8(64, "anna").raw(78, "12").bytes(), kChallengeSize,
                               "Invalid tag size(78) [need:4, but:2]"},
                      SizeCase{"SettingsChecksum", true, Message().raw(40, "[common]\n").raw(2, "123").empty(9).bytes(), 0,
                               "Invalid tag size(2) [need:4, but:3]"},
                      SizeCase{"AccountHash", true, Message().empty(65).raw(21, std::string(31, 'h')).empty(9).bytes(), 0,
                               "Invalid tag size(21) [need:32, but:31]"},
                      SizeCase{"AccountSalt", true, Message().empty(65).raw(22, std::string(15, 's')).empty(9).bytes(), 0,
                               "Invalid tag size(22) [need:16, but:15]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The verdict comes at the pump pass after the block that held the proof, so
// an opening tag in the same block still belongs to the login and is dropped.
TEST_F(E2ELogin, ElementsBehindTheProofInTheSameBlockGoToTheLogin) {
  startWith();
  Peer peer(service.port());
  peer.handshake();
  const Challenge c = peer.beginLogin("anna");
  ASSERT_EQ(c.raw.size(), kChallengeSize);
  peer.send(Message().raw(21, Proof(H1("anna", c.salt, ""), c.challenge)).bytes() + Bytes("27 00"));
  EXPECT_EQ(Show(peer.element()), kAccepted);
  EXPECT_EQ(Show(peer.ping()), "67 00");
}

// ---- replacing the account ----

struct ReplaceCase {
  const char* name;
  std::string user;
};

class ReplaceAccount : public E2ELogin, public ::testing::WithParamInterface<ReplaceCase> {};

// The account sent in tags 20, 21 and 22 lands in the login file as one line
// and opens the next login; the open login is gone.
TEST_P(ReplaceAccount, StoredExactlyAndUsableOnANewConnection) {
  startWith();
  const std::string user = GetParam().user;
  const std::string h1 = H1(user, kAdminSalt, "secret");
  {
    Peer peer(service.port());
    OpenLogin(peer);
    // The name goes as its UTF-8 bytes, unconverted.
    peer.send(Message().empty(65).raw(20, user).raw(21, h1).raw(22, kAdminSalt).empty(9));
    EXPECT_EQ(Show(peer.element()), "09 00");
    EXPECT_EQ(Show(peer.ping()), "67 00");
  }
  EXPECT_EQ(ReadFile(service.secPath()), user + "=" + LowerHex(kAdminSalt) + LowerHex(h1) + "\n");
  // As good as the password: readable by the service's user only.
  struct stat file {};
  ASSERT_EQ(stat(service.secPath().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  Peer peer(service.port());
  peer.handshake();
  EXPECT_EQ(Show(peer.login("tester", "")), kRefused);
  const Challenge c = peer.beginLogin(user);
  EXPECT_EQ(c.salt, kAdminSalt);
  peer.send(Message().raw(21, Proof(h1, c.challenge)));
  EXPECT_EQ(Show(peer.element()), kAccepted);
  service.stopCleanly();
}

INSTANTIATE_TEST_SUITE_P(E2E, ReplaceAccount,
                         ::testing::Values(ReplaceCase{"Latin", "admin"}, ReplaceCase{"Cyrillic", "Пётр"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the end tag: the stored account has an empty name, which is no account.
TEST_F(E2ELogin, ReplacingWithOnlyTheEndTagLeavesNoAccount) {
  WriteFile(service.secPath(), kAdminLine);
  startWith();
  {
    Peer peer(service.port());
    peer.handshake();
    ASSERT_EQ(Show(peer.login("admin", "secret")), kAccepted);
    peer.send(Bytes("41 00 09 00"));
    EXPECT_EQ(Show(peer.element()), "09 00");
  }
  EXPECT_EQ(ReadFile(service.secPath()), "\n");
  Peer peer(service.port());
  peer.handshake();
  EXPECT_EQ(Show(peer.login("anyone", "")), kAccepted);
}

// A writer that holds the login file's temporary file and does not let go
// (stopped, or a lock taken by hand) holds a replacement up for a few
// seconds only: the peer gets the error naming the file, the old account
// stays, and the service goes on serving peers and signals.
TEST_F(E2ELogin, AWriterThatHoldsTheTemporaryFileFailsAReplacementAfterAFewSeconds) {
  WriteFile(service.secPath(), kAdminLine);
  const std::string held = service.secPath() + ".tmp";
  WriteFile(held, "");
  const int holder = open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &whole), 0);
  startWith();
  {
    Peer peer(service.port());
    peer.handshake();
    ASSERT_EQ(Show(peer.login("admin", "secret")), kAccepted);
    peer.send(Message().empty(65).raw(20, "other").raw(21, H1("other", kAdminSalt, "x")).raw(22, kAdminSalt).empty(9));
    EXPECT_EQ(Show(peer.element()), Hex(ErrorElement("\"" + held + "\" is held by another writer")));
    EXPECT_TRUE(ClosedWithNothingMore(peer));
  }
  EXPECT_EQ(ReadFile(service.secPath()), kAdminLine);
  Peer next(service.port());
  next.handshake();
  EXPECT_EQ(Show(next.login("admin", "secret")), kAccepted);
  close(holder);
  service.stopCleanly();
}

class UnstorableName : public E2ELogin, public ::testing::WithParamInterface<std::string> {};

// A name that would not read back as the same account is refused as a
// request error; the old account stays.
TEST_P(UnstorableName, IsAnErrorAndTheOldAccountStays) {
  WriteFile(service.secPath(), kAdminLine);
  startWith();
  Peer peer(service.port());
  peer.handshake();
  ASSERT_EQ(Show(peer.login("admin", "secret")), kAccepted);
  peer.send(Message().empty(65).raw(20, GetParam()).raw(21, H1(GetParam(), kAdminSalt, "x")).raw(22, kAdminSalt).empty(9));
  EXPECT_EQ(peer.element().tag, 13);
  EXPECT_TRUE(ClosedWithNothingMore(peer));
  EXPECT_EQ(ReadFile(service.secPath()), kAdminLine);

  Peer next(service.port());
  next.handshake();
  EXPECT_EQ(Show(next.login("admin", "secret")), kAccepted);
}

INSTANTIATE_TEST_SUITE_P(E2E, UnstorableName, ::testing::Values("a=b", "ad\nmin", "[admin]", "# admin"));

// ---- what stands at the login file's name ----

// A FIFO at deze.sec does not hold up the start: the account is locked, with
// one ERR line that names the file.
TEST_F(E2ELogin, AFifoAtTheLoginFileLocksTheAccountWithoutBlocking) {
  ASSERT_EQ(mkfifo(service.secPath().c_str(), 0600), 0);
  startWith();
  const std::vector<LogEntry> errors = ParseLog(ReadFile(service.errPath()));
  ASSERT_EQ(errors.size(), 1u) << ReadFile(service.errPath());
  EXPECT_EQ(errors[0].text, "ERR Login file \"" + service.secPath() + "\": \"" + service.secPath() +
                                "\" is not a regular file; every login is refused");
  Peer peer(service.port());
  peer.handshake();
  EXPECT_EQ(Show(peer.login("tester", "")), kRefused);
  EXPECT_EQ(service.stop(), 0);
}

// The service's folder is sticky and open to all, like /tmp, and no account
// is stored yet: another user's link at deze.sec must not lead the account
// into the file it names.
TEST_F(E2ELogin, ALinkThatAnotherUserPlantedAtTheLoginFileIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to let another user plant a link";
  ASSERT_EQ(chmod(service.dir().c_str(), 01777), 0);
  const std::string victim = service.file("victim");
  WriteFile(victim, "root:x:0:0\n");
  startWith();
  ASSERT_EQ(kov_test::RunUnprivileged([&] { return symlink(victim.c_str(), service.secPath().c_str()); }), 0);

  Peer peer(service.port());
  OpenLogin(peer);
  peer.send(Message().empty(65).raw(20, "admin").raw(21, H1("admin", kAdminSalt, "secret")).raw(22, kAdminSalt).empty(9));
  EXPECT_EQ(Show(peer.element()),
            Hex(ErrorElement("\"" + service.secPath() +
                             "\" is a symbolic link that another user made in a sticky folder that others may write: "
                             "it is not followed")));
  EXPECT_TRUE(ClosedWithNothingMore(peer));
  EXPECT_EQ(ReadFile(victim), "root:x:0:0\n");
  EXPECT_TRUE(std::filesystem::is_symlink(service.secPath()));
  Peer next(service.port());
  next.handshake();
  EXPECT_EQ(Show(next.ping()), "67 00");
}

}  // namespace
