// Crash safety: a client rewrites the settings and now and then replaces the
// login account while the service is killed with SIGKILL at random moments
// and started again. After every kill the settings file holds the old or the
// new text in full, the login file one whole account line (old or new) and
// loads, and every history copy is whole.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "stress_support.h"

namespace {

using namespace e2e;
using namespace stress;

constexpr int kMaxRounds = 40;
constexpr int kBudgetMs = 25000 * kTimePercent / 100;
// Fewer kills would say little: this many rounds run however slow the
// machine, the budget only decides about the rest.
constexpr int kMinRounds = 10;
constexpr int kMaxLifeMs = 400;
// A kill soon after a request's end tag lands inside the replacement of a
// file more often than one at any moment.
constexpr int kMaxKillDelayUs = 3000;
constexpr mode_t kLoginFileMode = 0600;

class Crash : public ServiceTest {
 protected:
  // The client of one life of the service: logs in with the account the
  // login file holds, then alternates readings and rewrites, and replaces the
  // account once in four rounds, until the connection ends.
  void client(uint64_t seed) {
    Random random(seed);
    try {
      Peer peer(service.port());
      // A kill may come before the whole prelude; a wrong byte never may.
      const std::string prelude = peer.read(kPrelude.size());
      if (kPrelude.compare(0, prelude.size(), prelude) != 0) {
        faults_.add("round " + std::to_string(round_) + ": prelude " + Hex(prelude));
        return;
      }
      if (prelude.size() < kPrelude.size()) return;
      peer.send(Message().signature().version());
      Account account;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        account = account_.value_or(Account{"anyone", "", ""});
      }
      const Element verdict = peer.login(account.name, account.password);
      if (verdict.tag < 0) return;
      if (Show(verdict) != "0A 00") {
        faults_.add("round " + std::to_string(round_) + ": login as \"" + account.name + "\" gave " + Show(verdict));
        return;
      }
      const std::string address = peer.addressText();
      for (int i = 0;; ++i) {
        const Peer::Settings read = peer.readSettings();
        if (read.words.tag < 0) return;
        std::string text;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (read.text.data != ini_ || Show(read.checksum) != Hex(RewriteAccepted(ini_))) {
            faults_.add("round " + std::to_string(round_) + ": reading gave " + Show(read.text) + " / " +
                        Show(read.checksum));
            return;
          }
          text = service.iniText("# round " + std::to_string(round_) + "." + std::to_string(i) + "\n" +
                                 random.lines(random.oneIn(4) ? random.uniform(64 * 1024, 512 * 1024)
                                                              : random.uniform(0, 4000)));
          headers_[Sha256(text)] = HeaderStart(address, Identity{});
          pendingIni_ = text;
        }
        peer.send(RewriteBytes(text, Adler32(read.text.data), Identity{}));
        ++endTags_;
        const Element reply = peer.element();
        if (reply.tag < 0) return;
        if (Show(reply) != Hex(RewriteAccepted(text))) {
          faults_.add("round " + std::to_string(round_) + ": rewrite answered " + Show(reply));
          return;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ini_ = text;
          pendingIni_.reset();
        }

        if (!random.oneIn(4)) continue;
        static constexpr char kHexDigits[] = "0123456789ABCDEF";
        Account next{"soak" + std::to_string(round_) + "-" + std::to_string(i), random.lines(10).substr(0, 8), ""};
        for (int k = 0; k < 16; ++k) next.salt += kHexDigits[random.uniform(0, 15)];
        {
          std::lock_guard<std::mutex> lock(mutex_);
          pendingAccount_ = next;
        }
        peer.send(SetLoginBytes(next));
        ++endTags_;
        const Element done = peer.element();
        if (done.tag < 0) return;
        if (Show(done) != "09 00") {
          faults_.add("round " + std::to_string(round_) + ": account replacement answered " + Show(done));
          return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        account_ = next;
        pendingAccount_.reset();
      }
    } catch (const std::exception&) {
      // The service died under the client.
    }
  }

  // Checks the files the killed service left; what they hold becomes the
  // confirmed state. True when one of the candidates was pending.
  bool checkFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool pendingAtKill = pendingIni_.has_value() || pendingAccount_.has_value();
    const std::string round = "round " + std::to_string(round_) + ": ";

    const std::string text = ReadFile(service.iniPath());
    if (pendingIni_ && text == *pendingIni_) {
      ini_ = text;
    } else if (text != ini_) {
      faults_.add(round + "settings file of " + std::to_string(text.size()) + " bytes is neither the old (" +
                  std::to_string(ini_.size()) + ") nor the new (" +
                  (pendingIni_ ? std::to_string(pendingIni_->size()) : std::string("none")) + ") text");
      ini_ = text;  // read on from what is there
    }
    pendingIni_.reset();

    if (!Exists(service.secPath())) {
      // Before the first confirmed replacement a kill may come before the
      // first store: no file is the old state then.
      if (account_) faults_.add(round + "the login file is gone");
    } else {
      const std::string login = ReadFile(service.secPath());
      struct stat st {};
      stat(service.secPath().c_str(), &st);
      if ((st.st_mode & 0777) != kLoginFileMode) {
        faults_.add(round + "login file mode " + std::to_string(st.st_mode & 0777));
      }
      if (pendingAccount_ && login == pendingAccount_->fileText()) {
        account_ = pendingAccount_;
      } else if (!IsLoginFileText(login) || !account_ || login != account_->fileText()) {
        faults_.add(round + "login file \"" + login + "\" is neither the old nor the new account");
      }
    }
    pendingAccount_.reset();
    return pendingAtKill;
  }

  // Waits for at least `n` end tags after `from`, or the deadline.
  void waitForEndTags(long from, long n, Clock::time_point deadline) {
    while (endTags_ < from + n && Clock::now() < deadline) Pause(1);
  }

  Faults faults_;
  std::mutex mutex_;
  std::atomic<long> endTags_{0};
  int round_ = 0;
  // What the files should hold: what the service confirmed last, and what it
  // may have been writing when it died.
  std::string ini_;
  std::optional<std::string> pendingIni_;
  std::optional<Account> account_;  // none until the first replacement
  std::optional<Account> pendingAccount_;
  std::map<std::string, std::string> headers_;
};

TEST_F(Crash, KilledAtRandomMomentsTheFilesStayWhole) {
  const uint64_t seed = RunSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Random random(seed);
  ini_ = service.iniText("# initial\n");
  WriteFile(service.iniPath(), ini_);

  const auto start = Clock::now();
  const auto budget = start + std::chrono::milliseconds(kBudgetMs);
  int rounds = 0;
  int killedMidRequest = 0;
  for (; rounds < kMaxRounds && (rounds < kMinRounds || Clock::now() < budget); ++rounds) {
    round_ = rounds;
    // Each life logs afresh, so that its start line is the one waited for.
    std::error_code ignored;
    std::filesystem::rename(service.logPath(), service.logPath() + "." + std::to_string(rounds), ignored);
    ASSERT_TRUE(service.start()) << "round " << rounds;
    std::thread worker([this, seed, rounds] { client(seed + 1 + rounds); });
    const auto lifeEnd = Clock::now() + std::chrono::milliseconds(random.uniform(1, kMaxLifeMs));
    if (random.oneIn(2)) {
      waitForEndTags(endTags_, random.uniform(1, 6), lifeEnd);
      std::this_thread::sleep_for(std::chrono::microseconds(random.uniform(0, kMaxKillDelayUs)));
    } else {
      std::this_thread::sleep_until(lifeEnd);
    }
    service.kill();
    worker.join();
    if (checkFiles()) ++killedMidRequest;
  }
  printf("%d kills, %d of them with a rewrite or account replacement under way\n", rounds, killedMidRequest);
  fflush(stdout);

  // The last life ends cleanly, with the files the kills left.
  std::error_code ignored;
  std::filesystem::rename(service.logPath(), service.logPath() + "." + std::to_string(rounds), ignored);
  ASSERT_TRUE(service.start());
  {
    Peer peer(service.port());
    peer.handshake();
    const Account account = account_.value_or(Account{"anyone", "", ""});
    EXPECT_EQ(Show(peer.login(account.name, account.password)), "0A 00") << account.name;
    EXPECT_EQ(peer.readSettings().text.data, ini_);
  }
  service.stopCleanly();

  EXPECT_EQ(faults_.count(), 0) << faults_.report();
  Faults history;
  CheckHistory(service, headers_, history, kAfterKills);
  EXPECT_EQ(history.count(), 0) << history.report();
}

}  // namespace
