// Pieces shared by the soak and crash tests: the run's seed, a record of
// faults that worker threads can write to, the settings rewrite and account
// replacement as messages, the check of the history folder, and what /proc
// says about the service's descriptors and memory.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace stress {

using namespace e2e;

// Share of the normal running time: instrumented code is several times
// slower, so the sanitizer build runs shorter rounds of the same tests.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kTimePercent = 50;
constexpr bool kSanitized = true;
#else
constexpr int kTimePercent = 100;
constexpr bool kSanitized = false;
#endif

// The seed of this run, printed so that a failure can be run again with
// DEZE_STRESS_SEED. The threads' interleaving is not reproduced, only the
// choices each of them makes.
inline uint64_t RunSeed() {
  uint64_t seed = 0;
  if (const char* fixed = getenv("DEZE_STRESS_SEED")) {
    seed = std::strtoull(fixed, nullptr, 10);
  } else {
    seed = (static_cast<uint64_t>(std::random_device{}()) << 32) ^
           static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  }
  printf("seed %" PRIu64 " (DEZE_STRESS_SEED=%" PRIu64 " runs with it again)\n", seed, seed);
  fflush(stdout);
  return seed;
}

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  // lo..hi, both included.
  uint64_t uniform(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(engine_); }
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
  // True once in n draws.
  bool oneIn(int n) { return uniform(1, n) == 1; }
  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(uniform(0, 255));
    return out;
  }
  // Printable ASCII lines of about n bytes.
  std::string lines(size_t n) {
    std::string out;
    while (out.size() < n) {
      const int length = uniform(0, 100);
      for (int i = 0; i < length; ++i) out += static_cast<char>(uniform(' ', '~'));
      out += '\n';
    }
    return out;
  }
  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

// Faults seen by any thread; the first ones are kept for the report.
class Faults {
 public:
  void add(const std::string& what) {
    static constexpr size_t kMaxText = 400;
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (kept_.size() < kKept) kept_.push_back(what.size() > kMaxText ? what.substr(0, kMaxText) + "..." : what);
  }
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& k : kept_) text += "  " + k + "\n";
    if (static_cast<size_t>(count_) > kept_.size()) text += "  (and " + std::to_string(count_ - kept_.size()) + " more)\n";
    return text;
  }

 private:
  static constexpr size_t kKept = 40;
  mutable std::mutex mutex_;
  int count_ = 0;
  std::vector<std::string> kept_;
};

// Tag 4 of a settings reading: the one word "common.client_port".
inline const std::string kWordsElement = Bytes("04 14 01 12") + "common.client_port";

// Identity texts a rewriter may send; empty ones are not sent.
struct Identity {
  std::string osUser;
  std::string computer;
  std::string version;
};

// A whole settings rewrite: opening with the text, the unused tag 1, the
// checksum read last, the identity, the end tag.
inline std::string RewriteBytes(const std::string& text, uint32_t checksum, const Identity& who) {
  Message m;
  m.raw(40, text).utf8(1, "unused").u32(2, checksum);
  if (!who.osUser.empty()) m.utf8(26, who.osUser);
  if (!who.computer.empty()) m.utf8(27, who.computer);
  if (!who.version.empty()) m.utf8(62, who.version);
  m.empty(9);
  return m.bytes();
}

// The reply that accepts a rewrite to `text`.
inline std::string RewriteAccepted(const std::string& text) { return ShortElement(2, U32(Adler32(text))); }

// The start of the header line of the dated copy, up to its time stamp.
inline std::string HeaderStart(const std::string& address, const Identity& who) {
  std::string h = "# ip: " + address;
  if (!who.computer.empty()) h += "; computer: " + who.computer;
  if (!who.osUser.empty()) h += "; os user: " + who.osUser;
  if (!who.version.empty()) h += "; ver: " + who.version;
  return h + "; time: ";
}

// One account: what the client sends and how the login file writes it.
struct Account {
  std::string name;
  std::string password;
  std::string salt;  // 16 bytes
  std::string hash() const { return H1(name, salt, password); }
  std::string fileText() const { return name + "=" + LowerHex(salt) + LowerHex(hash()) + "\n"; }
};

// An account replacement: opening, name, hash, salt, end tag.
inline std::string SetLoginBytes(const Account& a) {
  return Message().empty(65).raw(20, a.name).raw(21, a.hash()).raw(22, a.salt).empty(9).bytes();
}

// A login file's whole text: one account line, or a lone line feed.
inline bool IsLoginFileText(const std::string& text) {
  static const std::regex line(R"(([^=\n]+=[0-9a-f]{96})?\n)");
  return std::regex_match(text, line);
}

// Whether the history folder may hold what a killed service was writing.
enum HistoryLeftovers { kNoKills, kAfterKills };

// A file the library writes under another name until it is whole: the copy
// of the first version (".copy-...") and a copy made without unnamed files
// ("....tmp").
inline bool IsUnfinishedFile(const std::string& name) {
  static constexpr char kCopyPrefix[] = ".copy-";
  static constexpr char kTemporarySuffix[] = ".tmp";
  const size_t suffix = sizeof kTemporarySuffix - 1;
  return name.compare(0, sizeof kCopyPrefix - 1, kCopyPrefix) == 0 ||
         (name.size() > suffix && name.compare(name.size() - suffix, suffix, kTemporarySuffix) == 0);
}

// Checks every dated copy of the history folder: a header line that starts
// as recorded for its text and ends in a time stamp, then exactly one text
// that was sent, each text in at most one copy. `headers` maps the SHA-256 of
// every text sent to its header start. After kills, unfinished files that a
// SIGKILL left behind are passed over. The number of copies.
inline size_t CheckHistory(const Service& service, const std::map<std::string, std::string>& headers,
                           Faults& faults, HistoryLeftovers leftovers = kNoKills) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3})");
  std::map<std::string, std::string> seen;  // text digest -> copy name
  size_t copies = 0;
  if (!Exists(service.historyDir())) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(service.historyDir())) {
    const std::string name = entry.path().filename().string();
    if (name == "deze.ini_original" || (leftovers == kAfterKills && IsUnfinishedFile(name))) continue;
    ++copies;
    const std::string copy = ReadFile(entry.path().string());
    const size_t lineEnd = copy.find('\n');
    if (lineEnd == std::string::npos) {
      faults.add("history copy " + name + " has no header line: \"" + copy + "\"");
      continue;
    }
    const std::string header = copy.substr(0, lineEnd);
    const std::string digest = Sha256(copy.substr(lineEnd + 1));
    const auto sent = headers.find(digest);
    if (sent == headers.end()) {
      faults.add("history copy " + name + " (" + std::to_string(copy.size()) + " bytes, header \"" + header +
                 "\") holds no text that was sent");
      continue;
    }
    if (!StartsWith(header, sent->second) ||
        !std::regex_match(header.substr(std::min(header.size(), sent->second.size())), stamp)) {
      faults.add("history copy " + name + ": header \"" + header + "\", expected \"" + sent->second + "<time>\"");
    }
    const auto [previous, fresh] = seen.emplace(digest, name);
    if (!fresh) faults.add("history copies " + previous->second + " and " + name + " hold the same text");
  }
  return copies;
}

// ---- the service seen through /proc ----

inline std::string ProcPath(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

inline int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(ProcPath(pid, "fd"), error), end; !error && it != end;
       it.increment(error)) {
    ++n;
  }
  return n;
}

// "fd -> target" lines, for failure messages.
inline std::string DescriptorList(pid_t pid) {
  std::string text;
  std::error_code error;
  for (std::filesystem::directory_iterator it(ProcPath(pid, "fd"), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code linkError;
    text += "  " + it->path().filename().string() + " -> " + std::filesystem::read_symlink(it->path(), linkError).string() + "\n";
  }
  return text;
}

// VmRSS in KiB; -1 when it cannot be read.
inline long ResidentKb(pid_t pid) {
  const std::string status = ReadFile(ProcPath(pid, "status"));
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

}  // namespace stress
