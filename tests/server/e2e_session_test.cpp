// The session over a real connection: prelude, handshake errors, ping,
// unknown and premature requests, oversized input, peers that leave.
#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

using namespace e2e;

// Cases print as their names in test listings.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class E2ESession : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    startWith();
  }
};

// ---- ping and the incremental reading of the stream ----

struct Split {
  const char* name;
  // Offsets into the client's bytes where a send ends.
  std::vector<size_t> cuts;
};

class PingSplit : public E2ESession, public ::testing::WithParamInterface<Split> {};

// Two pings behind the handshake, however the bytes are cut: each reply comes
// only with its second element, so the replies read 67 00 67 00 and nothing
// comes early.
TEST_P(PingSplit, AnsweredWhenTheSecondElementArrives) {
  const std::string bytes = Message().signature().version().bytes() + Bytes("06 00 09 00 06 00 09 00");
  Peer peer(service.port());
  EXPECT_EQ(Hex(peer.read(kPrelude.size())), Hex(kPrelude));

  size_t from = 0;
  std::vector<size_t> cuts = GetParam().cuts;
  cuts.push_back(bytes.size());
  for (size_t cut : cuts) {
    peer.send(bytes.substr(from, cut - from));
    from = cut;
    // Lets each piece arrive in a read of its own.
    Pause(20);
  }
  EXPECT_EQ(Hex(peer.read(4)), "67 00 67 00");
  EXPECT_EQ(Show(peer.ping()), "67 00");
}

// The client sends 22 bytes: signature 8, version 6, two pings 4 each.
std::vector<size_t> EveryByte() {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < 22; ++i) cuts.push_back(i);
  return cuts;
}

INSTANTIATE_TEST_SUITE_P(E2E, PingSplit,
                         ::testing::Values(Split{"OneSend", {}}, Split{"ElementsApart", {8, 14, 16, 18, 20}},
                                           Split{"InsideHeadersAndData", {1, 5, 9, 15, 17, 19}},
                                           Split{"EveryByteApart", EveryByte()}),
                         [](const auto& info) { return std::string(info.param.name); });

class PingEnd : public E2ESession, public ::testing::WithParamInterface<const char*> {};

// The element after a ping opening is its end whatever it is: even a tag that
// would need a login is taken as such, not refused.
TEST_P(PingEnd, IsTheNextElementWhateverItsTag) {
  Peer peer(service.port());
  peer.handshake();
  peer.send(Bytes("06 00") + Bytes(GetParam()));
  EXPECT_EQ(Show(peer.element()), "67 00");
  EXPECT_EQ(Show(peer.ping()), "67 00");
}

INSTANTIATE_TEST_SUITE_P(E2E, PingEnd, ::testing::Values("09 00", "27 00", "41 00", "63 03 61 62 63", "06 00"));

// ---- handshake errors ----

struct HandshakeCase {
  const char* name;
  std::string sent;
  std::string text;
};

class HandshakeError : public E2ESession, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeError, ReportedInOneErrorElementThenClosed) {
  Peer peer(service.port());
  EXPECT_EQ(Hex(peer.read(kPrelude.size())), Hex(kPrelude));
  peer.send(GetParam().sent);
  EXPECT_EQ(Hex(peer.read(2 + GetParam().text.size())), Hex(ErrorElement(GetParam().text)));
  EXPECT_TRUE(ClosedWithNothingMore(peer));
}

const std::string kSignature = Bytes("C9 06 74 69 6F 00 01 00");

INSTANTIATE_TEST_SUITE_P(
    E2E, HandshakeError,
    ::testing::Values(HandshakeCase{"WrongVersion", kSignature + Bytes("07 04 0B 00 00 00"), kWrongVersionAnsi},
                      HandshakeCase{"ShortVersion", kSignature + Bytes("07 02 0A 00"), "Invalid tag size(7) [need:4, but:2]"},
                      HandshakeCase{"LongVersion", kSignature + Bytes("07 05 0A 00 00 00 00"),
                                    "Invalid tag size(7) [need:4, but:5]"},
                      HandshakeCase{"RequestInPlaceOfVersion", kSignature + Bytes("27 00"), "Invalid tag [need:7, but:39]"},
                      HandshakeCase{"RequestInPlaceOfSignature", Bytes("06 00"), "Invalid tag [need:201, but:6]"},
                      HandshakeCase{"ShortSignature", Bytes("C9 05 74 69 6F 00 01"), "Invalid tag stream format"},
                      HandshakeCase{"LongSignature", Bytes("C9 07 74 69 6F 00 01 00 00"), "Invalid tag stream format"},
                      HandshakeCase{"WrongSignatureBytes", Bytes("C9 06 74 69 6F 00 02 00"), "Invalid tag stream format"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- opening tags ----

class UnknownRequest : public E2ESession, public ::testing::WithParamInterface<int> {};

// Tags that open no request (the service's own reply tags among them).
TEST_P(UnknownRequest, RefusedAndClosedWithAWarning) {
  Peer peer(service.port());
  peer.handshake();
  peer.send(ShortElement(static_cast<uint8_t>(GetParam()), ""));
  EXPECT_EQ(Hex(peer.read(17)), Hex(ErrorElement("Unknown request")));
  EXPECT_TRUE(ClosedWithNothingMore(peer));
  const std::string warning = "WARN Client [" + peer.addressText() + "]: Unknown request";
  EXPECT_TRUE(service.waitForLogLine(warning));
  service.stopCleanly();
}

INSTANTIATE_TEST_SUITE_P(E2E, UnknownRequest, ::testing::Values(99, 9, 10, 103, 13));

struct PrematureCase {
  const char* name;
  // The request's elements, given the settings text on disk.
  std::string (*elements)(const std::string& ini);
};

class BeforeLogin : public E2ESession, public ::testing::WithParamInterface<PrematureCase> {};

// Reading or rewriting the settings and replacing the account need a login:
// one error element, the connection closed, no file touched.
TEST_P(BeforeLogin, RefusedWithOneErrorAndNothingChanges) {
  const std::string ini = ReadFile(service.iniPath());
  Peer peer(service.port());
  peer.handshake();
  peer.send(GetParam().elements(ini));
  const Element error = peer.element();
  EXPECT_EQ(error.tag, 13);
  EXPECT_FALSE(error.data.empty());
  EXPECT_TRUE(ClosedWithNothingMore(peer));
  EXPECT_EQ(ReadFile(service.iniPath()), ini);
  EXPECT_FALSE(Exists(service.secPath()));
  EXPECT_FALSE(Exists(service.historyDir()));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, BeforeLogin,
    ::testing::Values(
        PrematureCase{"ReadSettings", [](const std::string&) { return Bytes("27 00"); }},
        PrematureCase{"RewriteSettings",
                      [](const std::string& ini) {
                        return Message().raw(40, "[common]\nclient_port=1\n").u32(2, Adler32(ini)).empty(9).bytes();
                      }},
        PrematureCase{"ReplaceLogin",
                      [](const std::string&) {
                        const std::string salt = "0123456789ABCDEF";
                        return Message()
                            .empty(65)
                            .raw(20, "admin")
                            .raw(21, H1("admin", salt, "secret"))
                            .raw(22, salt)
                            .empty(9)
                            .bytes();
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- oversized input before login ----

struct OversizeCase {
  const char* name;
  bool handshakeFirst;
  // Header announcing the element; only a little of its data follows.
  std::string header;
};

class OversizedElement : public E2ESession, public ::testing::WithParamInterface<OversizeCase> {};

// An element announced far beyond 64 KiB is refused from its header, without
// the service waiting for (or buffering) its data.
TEST_P(OversizedElement, BeforeLoginRefusedWithOneErrorAndClosed) {
  Peer peer(service.port());
  if (GetParam().handshakeFirst) {
    peer.handshake();
  } else {
    EXPECT_EQ(Hex(peer.read(kPrelude.size())), Hex(kPrelude));
  }
  peer.send(GetParam().header + std::string(100, 'x'));
  const Element error = peer.element();
  EXPECT_EQ(error.tag, 13);
  EXPECT_FALSE(error.data.empty());
  EXPECT_TRUE(ClosedWithNothingMore(peer));

  Peer next(service.port());
  next.handshake();
  EXPECT_EQ(Show(next.ping()), "67 00");
}

INSTANTIATE_TEST_SUITE_P(E2E, OversizedElement,
                         ::testing::Values(OversizeCase{"InPlaceOfSignature", false, Bytes("FF C9 00 00 10 00")},
                                           OversizeCase{"LoginName", true, Bytes("FF 40 00 00 10 00")},
                                           OversizeCase{"PingOpening", true, Bytes("FF 06 01 00 01 00")}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit leaves ordinary large elements alone.
TEST_F(E2ESession, LoginNameBelowTheLimitIsServed) {
  Peer peer(service.port());
  peer.handshake();
  const Challenge c = peer.beginLogin(std::string(60000, 'n'));
  EXPECT_EQ(Hex(c.raw), Hex(ChallengeBytes(c.salt, c.challenge)));
}

// ---- peers that leave ----

TEST_F(E2ESession, PeerLeavingMidRequestIsLoggedAndForgotten) {
  std::string address;
  {
    Peer peer(service.port());
    peer.handshake();
    ASSERT_EQ(peer.beginLogin("anna").raw.size(), kChallengeSize);
    address = peer.addressText();
  }  // leaves with its login request current
  EXPECT_TRUE(service.waitForLogLine("INFO  Общее количество подключений 0"));
  const std::vector<std::string> texts = service.logTexts();
  EXPECT_TRUE(InOrder(texts, {"INFO  Клиент " + address + " отключился", "INFO  Общее количество подключений 0"}));
  for (const std::string& t : texts) EXPECT_FALSE(StartsWith(t, "WARN")) << t;

  Peer next(service.port());
  next.handshake();
  EXPECT_EQ(Show(next.ping()), "67 00");
  service.stopCleanly();
}

// A peer that closes its end right behind a run of pings, with nothing
// unread: the pings and its end arrive in one segment, the first reply meets
// a closed socket and draws a reset, and the next write meets a broken pipe.
// That is logged once, the peer is closed, and the service carries on.
TEST_F(E2ESession, BrokenPipeToAPeerThatClosedLeavesTheServiceRunning) {
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += Bytes("06 00 09 00");
  std::string address;
  {
    Peer peer(service.port());
    peer.handshake();
    address = peer.addressText();
    peer.closeRightBehind(pings);
  }
  EXPECT_TRUE(service.waitForLogLine("INFO  Клиент " + address + " отключился"));
  Peer next(service.port());
  next.handshake();
  EXPECT_EQ(Show(next.ping()), "67 00");
  service.stopCleanly();

  const std::string failed = "WARN Send to client [" + address + "] error (EPIPE[-32]): broken pipe; writes lost: 1";
  std::vector<std::string> lines;
  for (const std::string& t : service.logTexts()) {
    if (StartsWith(t, "WARN")) lines.push_back(t);
  }
  EXPECT_EQ(lines, std::vector<std::string>{failed});
}

// A peer that floods pings without reading a reply and then resets its
// connection can no longer receive: the first write that fails closes it,
// nothing more of its input is answered, and its failed and cancelled writes
// leave one WARN line that counts them.
class VanishedPeer : public E2ESession, public ::testing::WithParamInterface<bool> {};

TEST_P(VanishedPeer, LeavesOneLineAboutItsWrites) {
  constexpr size_t kMostSent = 8 * 1024 * 1024;
  constexpr int kStuckMs = 100;
  Peer peer(service.port());
  if (GetParam()) {
    OpenLogin(peer);
  } else {
    peer.handshake();
  }
  const std::string address = peer.addressText();
  std::string pings;
  for (int i = 0; i < 16384; ++i) pings += Bytes("06 00 09 00");
  EXPECT_GT(peer.flood(pings, kMostSent, kStuckMs), 0U);
  peer.abort();
  EXPECT_TRUE(service.waitForLogLine("INFO  Клиент " + address + " отключился"));
  // Stopped, the service has written all it will about the peer.
  service.stopCleanly();

  const std::string writes = "WARN Send to client [" + address + "]";
  std::vector<std::string> lines;
  for (const std::string& t : service.logTexts()) {
    if (StartsWith(t, writes)) lines.push_back(t);
  }
  ASSERT_LE(lines.size(), 1U) << lines.front() << "\n" << lines.back();
  if (!lines.empty()) {
    EXPECT_NE(lines.front().find("; writes lost: "), std::string::npos) << lines.front();
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, VanishedPeer, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "LoggedIn" : "BeforeLogin"); });

}  // namespace
