// End-to-end harness: one copy of the built service in a scratch folder of its
// own (its settings, login and log files beside it), run as a child process on
// a free port, and peers that talk to it over loopback.
//
// Every wait is bounded by kSafetyMs. That bound is a safety net against a
// hung service, never a statement about speed.
//
// With DEZE_E2E_KEEP set in the environment the scratch folders stay, for a
// look at the files and logs of a failed run.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kov_membuf.h"
#include "kov_netio.h"
#include "kov_strings.h"
#include "kov_taggedio.h"
#include "kov_taggedio_mem.h"
#include "test_port.h"

#ifndef DEZE_PATH
#error "DEZE_PATH must name the built service executable"
#endif

namespace e2e {

constexpr unsigned kSafetyMs = 30000;

using Clock = std::chrono::steady_clock;

inline Clock::time_point Deadline() { return Clock::now() + std::chrono::milliseconds(kSafetyMs); }

inline void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- bytes ------------------------------------------------------------------

// "C9 06 74" -> the three bytes.
inline std::string Bytes(const char* hex) {
  std::string out;
  for (const char* p = hex; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

// Upper-case hexadecimal with blanks, for readable failure messages.
inline std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

inline std::string LowerHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

inline std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline uint32_t Adler32(const std::string& text) {
  return static_cast<uint32_t>(
      adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

inline std::string Sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The account hash: SHA-256(name ":" salt ":" password).
inline std::string H1(const std::string& name, const std::string& salt, const std::string& password) {
  return Sha256(name + ":" + salt + ":" + password);
}

// What a client sends to log in: SHA-256(H1 ":" challenge).
inline std::string Proof(const std::string& h1, const std::string& challenge) { return Sha256(h1 + ":" + challenge); }

// The first element of each direction and the protocol version 10.
inline const std::string kPrelude = Bytes("C9 06 74 69 6F 00 01 00 07 04 0A 00 00 00");

// Windows-1251 bytes of the service's Russian texts (made once with Python's
// cp1251 codec).
inline const std::string kWrongVersionAnsi = Bytes(
    "CD E5 E2 E5 F0 ED E0 FF 20 E2 E5 F0 F1 E8 FF 20 EF F0 EE F2 EE EA EE EB E0 20 E2 E7 E0 E8 EC EE E4 E5 E9 F1 F2 "
    "E2 E8 FF");
inline const std::string kConcurrentChangeAnsi = Bytes(
    "C7 E0 F9 E8 F2 E0 20 EE F2 20 EF E0 F0 E0 EB EB E5 EB FC ED FB F5 20 E8 E7 EC E5 ED E5 ED E8 E9 3A 20 ED E0 F1 "
    "F2 F0 EE E9 EA E8 20 F3 E6 E5 20 E1 FB EB E8 20 E8 E7 EC E5 ED E5 ED FB 20 EA E5 EC 2D F2 EE 20 E4 F0 F3 E3 E8 "
    "EC");
inline const std::string kLoginRefusedAnsi = Bytes(
    "CD E5 E2 E5 F0 ED EE E5 20 E8 EC FF 20 EF EE EB FC E7 EE E2 E0 F2 E5 EB FF 20 E8 EB E8 20 ED E5 EF F0 E0 E2 E8 "
    "EB FC ED FB E9 20 EF E0 F0 EE EB FC");

// One element with a short header.
inline std::string ShortElement(uint8_t tag, const std::string& data) {
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(data.size()) + data;
}

// ---- files ------------------------------------------------------------------

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// ---- client messages ---------------------------------------------------------

// Elements composed with the library's writer.
class Message {
 public:
  Message& signature() {
    writer.PutSignature();
    return *this;
  }
  Message& version(uint32_t v = 10) { return raw(7, U32(v)); }
  Message& empty(kov::Tag tag) { return raw(tag, ""); }
  Message& raw(kov::Tag tag, const std::string& data) {
    writer.PutRaw(tag, data.data(), data.size());
    return *this;
  }
  Message& u32(kov::Tag tag, uint32_t v) { return raw(tag, U32(v)); }
  // Marked UTF-8: Windows-1251 when it carries the text, else 07 0B + UTF-8.
  Message& utf8(kov::Tag tag, const std::string& text) {
    writer.PutUtf8(tag, kov::LongString(text.c_str()));
    return *this;
  }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size()); }

 private:
  kov::MemoryBuffer buffer;
  kov::TaggedBufferWriter writer{buffer};
};

// ---- a peer -------------------------------------------------------------------

struct Element {
  // -1: the connection ended (or the safety time ran out) first.
  int tag = -1;
  std::string data;
};

// The element's bytes in hexadecimal (short header up to 240 data bytes), or
// "(ended)" when the connection ended first.
inline std::string Show(const Element& e) {
  if (e.tag < 0) return "(ended)";
  std::string header(1, static_cast<char>(e.tag));
  if (e.data.size() <= kov::kMaxShortTagSize) {
    header += static_cast<char>(e.data.size());
  } else {
    header = std::string(1, static_cast<char>(kov::TAG_LONG)) + header + U32(static_cast<uint32_t>(e.data.size()));
  }
  return Hex(header + e.data);
}

// What the login challenge carries.
struct Challenge {
  std::string raw;
  std::string salt;
  std::string challenge;
};

// The challenge message for salt s and challenge c, byte for byte.
inline std::string ChallengeBytes(const std::string& s, const std::string& c) {
  return Bytes("83 04 15 00 00 00 16 10") + s + Bytes("18 10") + c +
         Bytes("53 10 06 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 83 04 0F 00 00 00 85 01 72 09 00");
}
constexpr size_t kChallengeSize = 71;

inline uint32_t Loopback() { return inet_addr("127.0.0.1"); }

// One TCP connection to the service, read with bounded waits.
class Peer {
 public:
  explicit Peer(uint16_t port, uint32_t address = Loopback()) {
    socket_.Create(kov::Socket::STREAM);
    socket_.EnableNagle(false);
    socket_.SetTimeout(kSafetyMs);
    socket_.Connect(kov::SocketAddress{address, port}, kSafetyMs);
  }

  void send(const std::string& bytes) { socket_.Send(bytes.data(), static_cast<unsigned>(bytes.size())); }
  void send(const Message& m) { send(m.bytes()); }
  // For a peer the service may already have dropped.
  void sendQuietly(const std::string& bytes) {
    try {
      send(bytes);
    } catch (const kov::SocketException&) {
    }
  }

  // Exactly n bytes, or fewer when the connection ended or the safety time
  // ran out.
  std::string read(size_t n) {
    std::string out;
    const auto deadline = Deadline();
    char chunk[65536];
    while (out.size() < n && !ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !socket_.WaitForRead(static_cast<unsigned>(left))) break;
      unsigned got = 0;
      try {
        got = socket_.Recv(chunk, static_cast<unsigned>(std::min(n - out.size(), sizeof chunk)));
      } catch (const kov::SocketException&) {
        ended_ = true;  // reset by the service
        break;
      }
      if (got == 0) {
        ended_ = true;
        break;
      }
      out.append(chunk, got);
    }
    return out;
  }

  // One element, short or long header.
  Element element() {
    Element e;
    std::string header = read(2);
    if (header.size() < 2) return e;
    uint8_t tag = static_cast<uint8_t>(header[0]);
    uint32_t size = static_cast<uint8_t>(header[1]);
    if (tag == kov::TAG_LONG) {
      tag = static_cast<uint8_t>(header[1]);
      const std::string s = read(4);
      if (s.size() < 4) return e;
      size = 0;
      for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<uint8_t>(s[i]);
    }
    e.data = read(size);
    if (e.data.size() == size) e.tag = tag;
    return e;
  }

  // Reads until the service closes the connection; what arrived meanwhile.
  std::string drain() {
    std::string out;
    while (!ended_) {
      std::string piece = read(65536);
      if (piece.empty()) break;
      out += piece;
    }
    return out;
  }
  bool ended() const { return ended_; }

  // Checks the service's prelude and sends the own one.
  void handshake() {
    EXPECT_EQ(Hex(read(kPrelude.size())), Hex(kPrelude));
    send(Message().signature().version());
  }

  // The peer text the service logs and records: "127.0.0.1:<port>".
  std::string addressText() {
    kov::SocketAddress a{};
    socket_.GetLocalEndPoint(&a);
    kov::LongString host;
    kov::HostAddressToString(host, a.address);
    return std::string(host.c_str()) + ":" + std::to_string(a.port);
  }

  // Sends `bytes` over and over without reading anything, until `limit`
  // bytes are sent or the socket has taken nothing for `stuckMs` (the
  // service has stopped reading). The number of bytes sent.
  size_t flood(const std::string& bytes, size_t limit, int stuckMs) {
    size_t sent = 0;
    while (sent < limit) {
      const size_t offset = sent % bytes.size();
      const ssize_t n =
          ::send(socket_.Handle(), bytes.data() + offset, bytes.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{socket_.Handle(), POLLOUT, 0};
      if (poll(&p, 1, stuckMs) <= 0) break;
    }
    return sent;
  }

  // Sends `bytes` and closes in one segment: held back by TCP_CORK, they go
  // out with the end of the connection.
  void closeRightBehind(const std::string& bytes) {
    const int on = 1;
    setsockopt(socket_.Handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    send(bytes);
    socket_.Close();
  }

  // Closes with a reset instead of an orderly end.
  void abort() {
    linger l{1, 0};
    setsockopt(socket_.Handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket_.Close();
  }

  // ---- requests ----

  Element ping() {
    send(Bytes("06 00 09 00"));
    return element();
  }

  Challenge beginLogin(const std::string& name) {
    send(Message().utf8(64, name));
    Challenge c;
    c.raw = read(kChallengeSize);
    if (c.raw.size() == kChallengeSize) {
      c.salt = c.raw.substr(8, 16);
      c.challenge = c.raw.substr(26, 16);
    }
    return c;
  }

  // Tag 39: the reply's three elements (text, checksum, setting words).
  struct Settings {
    Element text;
    Element checksum;
    Element words;
  };
  Settings readSettings() {
    send(Bytes("27 00"));
    Settings s;
    s.text = element();
    s.checksum = element();
    s.words = element();
    return s;
  }

  // A whole login; the verdict element.
  Element login(const std::string& name, const std::string& password) {
    const Challenge c = beginLogin(name);
    send(Message().raw(21, Proof(H1(name, c.salt, password), c.challenge)));
    return element();
  }

 private:
  kov::Socket socket_;
  bool ended_ = false;
};

// Reads on until the service closes: true when it did so within the safety
// time and sent nothing more.
inline ::testing::AssertionResult ClosedWithNothingMore(Peer& peer) {
  const std::string rest = peer.drain();
  if (!peer.ended()) return ::testing::AssertionFailure() << "the connection stayed open";
  if (!rest.empty()) return ::testing::AssertionFailure() << "more bytes before the end: " << Hex(rest);
  return ::testing::AssertionSuccess();
}

// The error element the service sends before it closes.
inline std::string ErrorElement(const std::string& text) { return ShortElement(13, text); }

// ---- the service's log ---------------------------------------------------------

struct LogEntry {
  long pid = 0;
  // The entry's first line after "] ": the level word, a blank and the text
  // ("INFO  Server stopped").
  std::string text;
  // Continuation lines (call-stack frames), each with its "\n".
  std::string more;
};

inline std::vector<LogEntry> ParseLog(const std::string& content) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3} \[(\d+),\d+\] ([\s\S]*)$)");
  std::vector<LogEntry> entries;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, stamp)) {
      entries.push_back(LogEntry{std::stol(m[1]), m[2], ""});
    } else if (!entries.empty()) {
      entries.back().more += line + "\n";
    }
    start = end + 1;
  }
  return entries;
}

inline std::vector<std::string> Texts(const std::vector<LogEntry>& entries) {
  std::vector<std::string> texts;
  for (const LogEntry& e : entries) texts.push_back(e.text);
  return texts;
}

// `wanted` appear in `texts` in this order (other lines may stand between).
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const std::string& t : texts) {
    if (next < wanted.size() && t == wanted[next]) ++next;
  }
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "missing, in order: \"" << wanted[next] << "\"\nlog:\n";
  for (const std::string& t : texts) failure << "  " << t << "\n";
  return failure;
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& wanted) {
  for (const std::string& t : texts) {
    if (t == wanted) return true;
  }
  return false;
}

inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// ---- the service ------------------------------------------------------------------

// One copy of the service in a scratch folder of its own, on its own port.
class Service {
 public:
  Service() {
    std::string pattern = (std::filesystem::temp_directory_path() / "deze_e2e_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The service names its files after its real path.
    dir_ = std::filesystem::canonical(pattern).string();
    exe_ = dir_ + "/deze";
    std::error_code linkError;
    std::filesystem::create_hard_link(DEZE_PATH, exe_, linkError);
    if (linkError) std::filesystem::copy_file(DEZE_PATH, exe_);
  }
  ~Service() {
    kill();
    std::error_code ignored;
    if (getenv("DEZE_E2E_KEEP") == nullptr) std::filesystem::remove_all(dir_, ignored);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }
  uint16_t port() const { return port_.value(); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string iniPath() const { return exe_ + ".ini"; }
  std::string secPath() const { return exe_ + ".sec"; }
  std::string logPath() const { return dir_ + "/log/deze.log"; }
  std::string errPath() const { return dir_ + "/log/deze.err"; }
  std::string historyDir() const { return dir_ + "/log/.history"; }

  // The settings text that puts the listener on this service's port.
  std::string iniText(const std::string& more = "") const {
    return "[common]\nclient_port=" + std::to_string(port()) + "\n" + more;
  }
  void writeIni(const std::string& more = "") const { WriteFile(iniPath(), iniText(more)); }

  // The limits of open files that the next launches start under.
  void limitOpenFiles(rlim_t soft, rlim_t hard) { fileLimit_ = rlimit{soft, hard}; }
  // The file-size limit (RLIMIT_FSIZE) that later launches start under, as
  // a unit file's LimitFSIZE= gives it; none by default.
  void limitFileSize(rlim_t bytes) { fileSizeLimit_ = bytes; }

  // Starts the program with `args`; in console mode its standard input is a
  // pipe (command), else /dev/null. Standard output and error go to files in
  // the folder. A child still running from an earlier launch is killed first.
  void launch(const std::vector<std::string>& args, bool console = false) {
    kill();
    std::vector<std::string> all{exe_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int input[2] = {-1, -1};
    if (console) {
      if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    } else {
      input[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const int out = open(file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A test binary that dies without its destructors (killed, crashed)
      // takes the service with it. The signal comes when the thread that
      // forked ends: services are launched from the test's main thread.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(input[0], 0);
      dup2(out, 1);
      dup2(err, 2);
      // The test's own sockets stay out of the service.
      syscall(SYS_close_range, 3U, ~0U, 0U);
      if (fileLimit_ && setrlimit(RLIMIT_NOFILE, &*fileLimit_) != 0) _exit(127);
      // The service must decide about SIGPIPE and SIGXFSZ itself, not
      // inherit the test's choice.
      signal(SIGPIPE, SIG_DFL);
      signal(SIGXFSZ, SIG_DFL);
      const rlimit fileSize{fileSizeLimit_.value_or(RLIM_INFINITY), fileSizeLimit_.value_or(RLIM_INFINITY)};
      if (fileSizeLimit_ && setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(input[0]);
    close(out);
    close(err);
    console_ = input[1];
  }

  // Starts and waits for "Server started on <port> port".
  ::testing::AssertionResult start(const std::vector<std::string>& args = {}, bool console = false) {
    launch(args, console);
    const std::string started = "INFO  Server started on " + std::to_string(port()) + " port";
    return waitForLog([&](const std::string& t) { return t == started; });
  }

  // Polls the log until an entry's first line satisfies `match`; fails when
  // the program exits or the safety time runs out first.
  ::testing::AssertionResult waitForLog(const std::function<bool(const std::string&)>& match) {
    const auto deadline = Deadline();
    while (Clock::now() < deadline) {
      for (const LogEntry& e : log()) {
        if (match(e.text)) return ::testing::AssertionSuccess();
      }
      if (!running()) {
        for (const LogEntry& e : log()) {  // the line may have come just before the exit
          if (match(e.text)) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the program ended (" << exitCode_ << ") first; stderr:\n"
                                             << ReadFile(file("stderr.txt")) << "log:\n"
                                             << ReadFile(logPath());
      }
      Pause(5);
    }
    return ::testing::AssertionFailure() << "no such log line; log:\n" << ReadFile(logPath());
  }
  ::testing::AssertionResult waitForLogLine(const std::string& text) {
    return waitForLog([&](const std::string& t) { return t == text; });
  }

  // Polls until the port takes a connection, for a service whose log cannot
  // show that it started; fails when the program exits or the safety time
  // runs out first.
  ::testing::AssertionResult waitUntilListening() {
    const auto deadline = Deadline();
    while (Clock::now() < deadline) {
      if (!running()) return ::testing::AssertionFailure() << "the program ended (" << exitCode_ << ") first";
      try {
        Peer probe(port());
        return ::testing::AssertionSuccess();
      } catch (const kov::SocketException&) {
      }
      Pause(5);
    }
    return ::testing::AssertionFailure() << "the port took no connection";
  }

  // True while the child runs; collects its exit code when it has ended.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    closeConsole();
    return false;
  }

  // The exit code (128 + signal when a signal ended it); -1 when it did not
  // end within the safety time (it is killed then).
  int waitExit() {
    const auto deadline = Deadline();
    while (running()) {
      if (Clock::now() >= deadline) {
        kill();
        return -1;
      }
      Pause(2);
    }
    return exitCode_;
  }

  // Runs a print-only command line to its end.
  int run(const std::vector<std::string>& args) {
    launch(args);
    return waitExit();
  }

  int stop(int sig = SIGTERM) {
    if (pid_ > 0) ::kill(pid_, sig);
    return waitExit();
  }

  // One console line as one write.
  void command(const std::string& text) const {
    ASSERT_GE(console_, 0) << "no console";
    EXPECT_EQ(write(console_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeConsole() {
    if (console_ >= 0) close(console_);
    console_ = -1;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    closeConsole();
  }

  pid_t pid() const { return pid_; }
  std::vector<LogEntry> log() const { return ParseLog(ReadFile(logPath())); }
  std::vector<std::string> logTexts() const { return Texts(log()); }
  std::string out() const { return ReadFile(file("stdout.txt")); }

  // SIGTERM; the exit code must be 0 and no ERR line written.
  void stopCleanly() {
    EXPECT_EQ(stop(), 0) << ReadFile(file("stderr.txt"));
    EXPECT_FALSE(Exists(errPath())) << ReadFile(errPath());
  }

 private:
  std::string dir_;
  std::string exe_;
  service_test::TestPort port_;
  pid_t pid_ = -1;
  int console_ = -1;
  int exitCode_ = -1;
  std::optional<rlimit> fileLimit_;
  std::optional<rlim_t> fileSizeLimit_;
};

// A service per test; a child left running is killed, on every path out of
// the test (the destructor of `service` too).
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A console write to a service that has already gone must fail, not kill
    // the test.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { service.kill(); }

  // Settings on this port (plus `more`), started in service mode.
  void startWith(const std::string& more = "") {
    service.writeIni(more);
    ASSERT_TRUE(service.start());
  }

  Service service;
};

// The peer, past the handshake and logged in without an account.
inline void OpenLogin(Peer& peer) {
  peer.handshake();
  const Element verdict = peer.login("tester", "");
  ASSERT_EQ(verdict.tag, 10);
  ASSERT_EQ(verdict.data, "");
}

}  // namespace e2e
