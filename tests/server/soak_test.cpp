// Soak: one running service under many hostile and slow peers while a pinger
// and a settings rewriter keep working. Afterwards the service must still
// answer, the good clients must never have seen a wrong reply, its
// descriptors and memory must be back near their level before the storm, and
// the settings file and every history copy must be whole.
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"

namespace {

using namespace e2e;
using namespace stress;

constexpr int kHostileMs = 40000 * kTimePercent / 100;
constexpr int kHostilePeers = 8;
constexpr int kSlowPeers = 2;
constexpr int kRewritesPerConnection = 50;
constexpr int kRewritePauseMs = 5;
constexpr int kPingPauseMs = 1;
// Room for descriptors and memory that come and go; a leak per connection
// shows far beyond it after thousands of connections.
constexpr int kDescriptorSlack = 5;
constexpr long kResidentSlackKb = 8 * 1024;
constexpr long kResidentSlackPercent = 30;
constexpr int kSettleMs = 1000;
constexpr uint64_t kLimitBeforeLogin = 64 * 1024;
constexpr uint64_t kLimitAfterLogin = 16 * 1024 * 1024;
constexpr uint64_t kLargestSize = 0xFFFFFFFF;
// No settings reading is shorter: "[common]\nclient_port=N\n" in tag 1, the
// checksum and the words.
constexpr int kShortestSettingsReply = 50;

// What the hostile and slow peers share.
struct Hostile {
  uint16_t port;
  Random random;
  Faults& faults;

  // Half of the peers leave with a reset, the others with an orderly end
  // (when the Peer goes).
  void leave(Peer& peer) {
    if (random.oneIn(2)) peer.abort();
  }

  // Reads and checks the prelude; sends the own one when `answer`.
  bool greet(Peer& peer, const char* scenario, bool answer = true) {
    const std::string prelude = peer.read(kPrelude.size());
    if (prelude != kPrelude) {
      faults.add(std::string(scenario) + ": prelude " + Hex(prelude));
      return false;
    }
    if (answer) peer.send(Message().signature().version());
    return true;
  }

  // A login without an account, open on loopback.
  bool logIn(Peer& peer, const char* scenario) {
    const Element verdict = peer.login("hostile", "");
    if (Show(verdict) == "0A 00") return true;
    faults.add(std::string(scenario) + ": login verdict " + Show(verdict));
    return false;
  }

  // One error element, then the end of the connection.
  void expectRefusal(Peer& peer, const std::string& scenario, const std::string& exact = "") {
    const Element error = peer.element();
    if (error.tag != 13 || (!exact.empty() && Show(error) != Hex(exact))) {
      faults.add(scenario + ": expected " + (exact.empty() ? std::string("an error element") : Hex(exact)) +
                 ", got " + Show(error));
      return;
    }
    const ::testing::AssertionResult closed = ClosedWithNothingMore(peer);
    if (!closed) faults.add(scenario + " (after " + Show(error) + "): " + closed.message());
  }

  std::string longHeader(kov::Tag tag, uint64_t size) {
    return std::string(1, static_cast<char>(kov::TAG_LONG)) + static_cast<char>(tag) +
           U32(static_cast<uint32_t>(size));
  }
};

// ---- hostile peers ----

void RandomBytes(Hostile& h) {
  Peer peer(h.port);
  if (h.random.oneIn(2) && !h.greet(peer, "random bytes")) return;
  peer.sendQuietly(h.random.bytes(h.random.uniform(1, 8192)));
  Pause(h.random.uniform(0, 20));
  h.leave(peer);
}

// A valid stream with long elements, cut at a random byte, often inside an
// element.
void Truncated(Hostile& h) {
  const std::string stream = Message().signature().version().bytes() + Bytes("06 00 09 00") +
                             Message().utf8(64, std::string(h.random.uniform(1, 3000), 'n')).bytes() +
                             Message().raw(21, h.random.bytes(32)).raw(78, U32(7)).bytes() +
                             Message().empty(6).raw(9, h.random.bytes(h.random.uniform(241, 20000))).bytes();
  Peer peer(h.port);
  peer.sendQuietly(stream.substr(0, h.random.uniform(1, static_cast<int>(stream.size()) - 1)));
  Pause(h.random.uniform(0, 20));
  h.leave(peer);
}

void OversizeBeforeLogin(Hostile& h) {
  Peer peer(h.port);
  const bool inSession = h.random.oneIn(2);
  if (!h.greet(peer, "oversize before login", inSession)) return;
  static constexpr kov::Tag kTags[] = {6, 9, 39, 40, 64, 65, 1};
  const kov::Tag tag = inSession ? kTags[h.random.uniform(0, 6)] : kov::kSignatureTag;
  const uint64_t size = h.random.uniform(kLimitBeforeLogin + 1, h.random.oneIn(2) ? kLimitAfterLogin : kLargestSize);
  peer.sendQuietly(h.longHeader(tag, size) + h.random.bytes(h.random.uniform(0, 100)));
  h.expectRefusal(peer, "oversize before login, tag " + std::to_string(tag) + ", " + std::to_string(size) + " bytes");
}

void OversizeAfterLogin(Hostile& h) {
  Peer peer(h.port);
  if (!h.greet(peer, "oversize after login") || !h.logIn(peer, "oversize after login")) return;
  static constexpr kov::Tag kTags[] = {6, 9, 39, 40, 64, 65};
  const kov::Tag tag = kTags[h.random.uniform(0, 5)];
  const uint64_t size = h.random.uniform(kLimitAfterLogin + 1, kLargestSize);
  peer.sendQuietly(h.longHeader(tag, size) + h.random.bytes(h.random.uniform(0, 100)));
  h.expectRefusal(peer, "oversize after login, tag " + std::to_string(tag) + ", " + std::to_string(size) + " bytes");
}

void WrongSignature(Hostile& h) {
  static const char* const kFirst[] = {
      "C9 06 74 69 6F 00 01 01", "C9 06 74 69 6F 00 02 00", "C9 05 74 69 6F 00 01", "C9 07 74 69 6F 00 01 00 00",
      "07 04 0A 00 00 00",       "06 00",                   "C8 06 74 69 6F 00 01 00"};
  Peer peer(h.port);
  if (!h.greet(peer, "wrong signature", false)) return;
  const char* first = kFirst[h.random.uniform(0, 6)];
  peer.sendQuietly(Bytes(first));
  h.expectRefusal(peer, std::string("wrong signature ") + first);
}

void WrongVersion(Hostile& h) {
  struct Case {
    const char* bytes;
    bool wrongValue;  // refused with the version text, not a format error
  };
  static const Case kCases[] = {{"07 04 0B 00 00 00", true}, {"07 04 00 00 00 00", true}, {"07 04 0A 00 00 01", true},
                                {"07 02 0A 00", false},      {"07 05 0A 00 00 00 00", false}, {"08 04 0A 00 00 00", false},
                                {"C9 06 74 69 6F 00 01 00", false}};
  Peer peer(h.port);
  if (!h.greet(peer, "wrong version", false)) return;
  const Case& c = kCases[h.random.uniform(0, 6)];
  peer.sendQuietly(Message().signature().bytes() + Bytes(c.bytes));
  h.expectRefusal(peer, std::string("version element ") + c.bytes, c.wrongValue ? ErrorElement(kWrongVersionAnsi) : "");
}

void BeforeLogin(Hostile& h) {
  static const char* const kRequests[] = {"27 00", "28 05 68 65 6C 6C 6F", "41 00"};
  Peer peer(h.port);
  if (!h.greet(peer, "request before login")) return;
  if (h.random.oneIn(2)) {
    // A refused login leaves the connection open and still not logged in.
    const Element verdict = peer.login("hostile", "wrong password");
    if (Show(verdict) != Hex(ShortElement(11, kLoginRefusedAnsi))) {
      h.faults.add("wrong password: verdict " + Show(verdict));
      return;
    }
  }
  const char* request = kRequests[h.random.uniform(0, 2)];
  peer.sendQuietly(Bytes(request));
  h.expectRefusal(peer, std::string("before login: ") + request);
}

void UnknownRequest(Hostile& h) {
  Peer peer(h.port);
  if (!h.greet(peer, "unknown request")) return;
  int tag = 0;
  do {
    tag = h.random.uniform(1, 254);
  } while (tag == 6 || tag == 39 || tag == 40 || tag == 64 || tag == 65);
  peer.sendQuietly(ShortElement(static_cast<uint8_t>(tag), h.random.bytes(h.random.uniform(0, 10))));
  h.expectRefusal(peer, "opening tag " + std::to_string(tag), ErrorElement("Unknown request"));
}

// Opening tags while a request is current belong to that request.
void SecondOpening(Hostile& h) {
  Peer peer(h.port);
  if (!h.greet(peer, "second opening")) return;
  switch (h.random.uniform(0, 3)) {
    case 0: {
      // The second ping opening is the first one's end.
      peer.send(Bytes("06 00 06 00"));
      const Element reply = peer.element();
      const Element next = reply.tag == 103 ? peer.ping() : Element{};
      if (Show(reply) != "67 00" || Show(next) != "67 00") {
        h.faults.add("ping opened twice: " + Show(reply) + ", then a ping: " + Show(next));
      }
      break;
    }
    case 1: {
      // A second login opening and a ping opening are ignored by the login;
      // the name stays the first one's.
      const Challenge c = peer.beginLogin("first");
      if (c.raw.size() != kChallengeSize) {
        h.faults.add("login challenge " + Hex(c.raw));
        return;
      }
      peer.send(Message().utf8(64, "second").empty(6).raw(21, Proof(H1("first", c.salt, ""), c.challenge)).empty(39));
      const Element verdict = peer.element();
      if (Show(verdict) != "0A 00") h.faults.add("login with openings inside: verdict " + Show(verdict));
      break;
    }
    case 2:
      // A rewrite with openings inside, never ended.
      if (!h.logIn(peer, "second opening")) return;
      peer.send(Message().raw(40, "[common]\nclient_port=1\n").raw(40, "x").empty(65).empty(64).u32(2, 1).bytes());
      break;
    default:
      // An account replacement with openings inside, never ended.
      if (!h.logIn(peer, "second opening")) return;
      peer.send(Message().empty(65).empty(65).raw(20, "intruder").raw(22, h.random.bytes(16)).empty(40).bytes());
      break;
  }
  Pause(h.random.uniform(0, 10));
  h.leave(peer);
}

// Leaving while the service is still answering.
void MidReply(Hostile& h) {
  Peer peer(h.port);
  switch (h.random.uniform(0, 3)) {
    case 0:
      // Before the prelude has been read.
      break;
    case 1: {
      if (!h.greet(peer, "mid-reply pings")) return;
      std::string pings;
      for (int i = h.random.uniform(1000, 20000); i > 0; --i) pings += Bytes("06 00 09 00");
      peer.sendQuietly(pings);
      peer.read(h.random.uniform(0, 2000));
      break;
    }
    case 2:
      // Inside the login challenge.
      if (!h.greet(peer, "mid-reply challenge")) return;
      peer.send(Message().utf8(64, "leaver"));
      peer.read(h.random.uniform(0, static_cast<int>(kChallengeSize) - 1));
      break;
    default:
      // Inside settings readings (long when the rewriter wrote a long text).
      if (!h.greet(peer, "mid-reply settings") || !h.logIn(peer, "mid-reply settings")) return;
      for (int i = h.random.uniform(1, 5); i > 0; --i) {
        peer.sendQuietly(Bytes("27 00"));
        peer.read(h.random.uniform(0, kShortestSettingsReply));
      }
      break;
  }
  h.leave(peer);
}

struct Scenario {
  const char* name;
  void (*run)(Hostile&);
};

const Scenario kScenarios[] = {
    {"random bytes", RandomBytes},        {"truncated", Truncated},
    {"oversize before login", OversizeBeforeLogin}, {"oversize after login", OversizeAfterLogin},
    {"wrong signature", WrongSignature},  {"wrong version", WrongVersion},
    {"request before login", BeforeLogin}, {"unknown request", UnknownRequest},
    {"second opening", SecondOpening},    {"mid-reply", MidReply},
};
constexpr int kScenarioCount = sizeof(kScenarios) / sizeof(kScenarios[0]);

// A valid session, one byte at a time with pauses, left at a random point.
void SlowSession(Hostile& h) {
  Peer peer(h.port);
  if (!h.greet(peer, "slow", false)) return;
  const auto slowly = [&](const std::string& bytes) {
    for (char c : bytes) {
      peer.send(std::string(1, c));
      Pause(h.random.uniform(1, 15));
    }
  };
  slowly(Message().signature().version().bytes() + Bytes("06 00 09 00"));
  const Element pong = peer.element();
  if (Show(pong) != "67 00") {
    h.faults.add("slow ping: " + Show(pong));
    return;
  }
  slowly(Message().utf8(64, "slow").bytes());
  const std::string challenge = peer.read(kChallengeSize);
  if (challenge.size() != kChallengeSize ||
      challenge != ChallengeBytes(challenge.substr(8, 16), challenge.substr(26, 16))) {
    h.faults.add("slow login challenge: " + Hex(challenge));
    return;
  }
  slowly(Message().raw(21, Proof(H1("slow", challenge.substr(8, 16), ""), challenge.substr(26, 16))).bytes());
  const Element verdict = peer.element();
  if (Show(verdict) != "0A 00") {
    h.faults.add("slow login verdict: " + Show(verdict));
    return;
  }
  slowly(Bytes("27 00"));
  const Element text = peer.element();
  const Element checksum = peer.element();
  const Element words = peer.element();
  if (text.tag != 1 || Show(checksum) != Hex(RewriteAccepted(text.data)) || Show(words) != Hex(kWordsElement)) {
    h.faults.add("slow settings reading: " + Show(text) + " / " + Show(checksum) + " / " + Show(words));
    return;
  }
  // Part of a rewrite, never ended.
  const std::string rest = Message().raw(40, "[common]\n").u32(2, 1).bytes();
  slowly(rest.substr(0, h.random.uniform(1, static_cast<int>(rest.size()))));
  h.leave(peer);
}

// ---- the good clients ----

class Soak : public ServiceTest {
 protected:
  // Pings on one connection until told to stop.
  void pinger() {
    try {
      Peer peer(service.port());
      peer.handshake();
      while (!stop_) {
        const Element reply = peer.ping();
        if (Show(reply) != "67 00") {
          faults_.add("pinger: reply " + Show(reply) + " after " + std::to_string(pings_) + " pings");
          return;
        }
        ++pings_;
        Pause(kPingPauseMs);
      }
    } catch (const std::exception& e) {
      faults_.add(std::string("pinger: ") + e.what());
    }
  }

  std::string newText(Random& random) {
    std::string more = "# round " + std::to_string(rewrites_ + 1) + "; правка\n";
    if (random.oneIn(5)) more += "ban_mask=10.9.8.7\n";
    more += random.lines(random.oneIn(20) ? random.uniform(100 * 1024, 250 * 1024) : random.uniform(0, 2000));
    return service.iniText(more);
  }

  // Reads the settings, checks they are the text it wrote last, and rewrites
  // them, on connections of kRewritesPerConnection rounds each.
  void rewriter(uint64_t seed) {
    Random random(seed);
    static const Identity kIdentities[] = {{}, {"soak", "", ""}, {"soak", "bench-1", "3.2"}, {"", "", "3.2"}};
    try {
      while (!stop_) {
        Peer peer(service.port());
        peer.handshake();
        const Element verdict = peer.login("rewriter", "");
        if (Show(verdict) != "0A 00") {
          faults_.add("rewriter: login verdict " + Show(verdict));
          return;
        }
        const std::string address = peer.addressText();
        for (int i = 0; i < kRewritesPerConnection && !stop_; ++i) {
          const Peer::Settings read = peer.readSettings();
          if (read.text.tag != 1 || read.text.data != confirmed_ ||
              Show(read.checksum) != Hex(RewriteAccepted(confirmed_)) || Show(read.words) != Hex(kWordsElement)) {
            faults_.add("rewriter: reading after " + std::to_string(rewrites_) + " rewrites gave " +
                        Show(read.text) + " / " + Show(read.checksum) + " / " + Show(read.words));
            return;
          }
          const std::string text = newText(random);
          const Identity& who = kIdentities[random.uniform(0, 3)];
          headers_[Sha256(text)] = HeaderStart(address, who);
          peer.send(RewriteBytes(text, Adler32(confirmed_), who));
          const Element reply = peer.element();
          if (Show(reply) != Hex(RewriteAccepted(text))) {
            faults_.add("rewriter: rewrite " + std::to_string(rewrites_ + 1) + " answered " + Show(reply));
            return;
          }
          confirmed_ = text;
          ++rewrites_;
          Pause(kRewritePauseMs);
        }
      }
    } catch (const std::exception& e) {
      faults_.add(std::string("rewriter: ") + e.what());
    }
  }

  // Peers of one kind until the deadline; counts their connections.
  void storm(uint64_t seed, const std::function<void(Hostile&)>& run, Clock::time_point deadline) {
    Hostile h{service.port(), Random(seed), faults_};
    while (Clock::now() < deadline) {
      try {
        run(h);
      } catch (const std::exception& e) {
        faults_.add(std::string("hostile peer: ") + e.what());
      }
      ++connections_;
    }
  }

  bool waitFor(const std::function<bool()>& done) {
    const auto deadline = Deadline();
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      Pause(10);
    }
    return true;
  }

  Faults faults_;
  std::atomic<bool> stop_{false};
  std::atomic<long> pings_{0};
  std::atomic<long> rewrites_{0};
  std::atomic<long> connections_{0};
  // The rewriter's alone until it is joined.
  std::string confirmed_;
  std::map<std::string, std::string> headers_;
};

TEST_F(Soak, HostilePeersLeaveNoTraceAndGoodClientsNoWrongReply) {
  const uint64_t seed = RunSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string initial = service.iniText("# initial\n");
  WriteFile(service.iniPath(), initial);
  ASSERT_TRUE(service.start());
  const pid_t pid = service.pid();
  confirmed_ = initial;

  // Every kind of peer once first: what the service sets up lazily (the debug
  // information behind the call stacks of its first error report) belongs to
  // the baseline, not to the growth.
  {
    Hostile h{service.port(), Random(seed), faults_};
    for (const Scenario& s : kScenarios) s.run(h);
  }

  std::thread pinging([this] { pinger(); });
  std::thread rewriting([this, seed] { rewriter(seed + 1); });
  const bool working = waitFor([this] { return (pings_ >= 10 && rewrites_ >= 3) || faults_.count() > 0; });
  Pause(kSettleMs);
  const int descriptorsBefore = OpenDescriptors(pid);
  const long residentBefore = ResidentKb(pid);
  const std::string descriptorListBefore = DescriptorList(pid);

  const auto deadline = Clock::now() + std::chrono::milliseconds(kHostileMs);
  std::vector<std::thread> peers;
  for (int i = 0; i < kHostilePeers; ++i) {
    peers.emplace_back([this, seed, i, deadline] {
      Random pick(seed + 100 + i);
      storm(seed + 200 + i, [&pick](Hostile& h) { kScenarios[pick.uniform(0, kScenarioCount - 1)].run(h); }, deadline);
    });
  }
  for (int i = 0; i < kSlowPeers; ++i) {
    peers.emplace_back([this, seed, i, deadline] { storm(seed + 300 + i, SlowSession, deadline); });
  }
  for (std::thread& t : peers) t.join();

  // The hostile peers are gone; their connections close on the service's side.
  // The good clients go on working, so a later sample could catch one of
  // their files open: what counts is the sample the wait ended on.
  int descriptorsAfter = 0;
  waitFor([&] {
    descriptorsAfter = OpenDescriptors(pid);
    return descriptorsAfter <= descriptorsBefore + kDescriptorSlack;
  });
  // The service hands freed pages back to the system every few seconds.
  const long residentBound =
      residentBefore + std::max(kResidentSlackKb, residentBefore * kResidentSlackPercent / 100);
  long residentAfter = ResidentKb(pid);
  if (!kSanitized) {
    waitFor([&] {
      residentAfter = ResidentKb(pid);
      return residentAfter <= residentBound;
    });
  }

  stop_ = true;
  pinging.join();
  rewriting.join();
  printf("%ld hostile and slow connections; %ld pings and %ld rewrites by the good clients\n"
         "descriptors %d -> %d, resident %ld KiB -> %ld KiB\n",
         connections_.load(), pings_.load(), rewrites_.load(), descriptorsBefore, descriptorsAfter, residentBefore,
         residentAfter);
  fflush(stdout);

  EXPECT_TRUE(working) << "the good clients did not get going";
  EXPECT_EQ(faults_.count(), 0) << faults_.report();
  EXPECT_GT(pings_, 0);
  EXPECT_GT(rewrites_, 0);
  EXPECT_LE(descriptorsAfter, descriptorsBefore + kDescriptorSlack)
      << "before:\n" << descriptorListBefore << "after:\n" << DescriptorList(pid);
  // Under the address sanitizer freed memory sits in quarantine, so resident
  // memory says nothing there; its leak check at the service's exit (below)
  // takes the place of this one.
  if (!kSanitized) {
    EXPECT_LE(residentAfter, residentBound);
  }

  // Still up and answering, with the text written last.
  Peer peer(service.port());
  peer.handshake();
  EXPECT_EQ(Show(peer.ping()), "67 00");
  EXPECT_EQ(Show(peer.login("after", "")), "0A 00");
  const Peer::Settings read = peer.readSettings();
  EXPECT_EQ(read.text.data, confirmed_);
  EXPECT_EQ(Show(read.checksum), Hex(RewriteAccepted(confirmed_)));

  EXPECT_EQ(ReadFile(service.iniPath()), confirmed_);
  EXPECT_EQ(ReadFile(service.historyDir() + "/deze.ini_original"), initial);
  Faults history;
  EXPECT_EQ(CheckHistory(service, headers_, history), static_cast<size_t>(rewrites_.load()));
  EXPECT_EQ(history.count(), 0) << history.report();
  service.stopCleanly();
}

}  // namespace
