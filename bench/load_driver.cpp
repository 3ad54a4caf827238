// Load driver: opens many TCP connections to a server, keeps one ping in flight on each and reports
// round trips per second with latency percentiles; or holds the connections idle for a memory reading;
// or measures the same ping connections beside peers that cost the server little and, in alternate
// rounds, beside peers that should cost it no more (--versus), and reports the ratio of the two rates.
// Speaks the service's tagged protocol (handshake, then 06 00 09 00 -> 67 00) and the Redis inline
// PING, so the same client measures both servers. Runs on epoll directly, one loop per thread; the
// peers beside it use blocking sockets.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Prelude that both sides of the service's protocol send first: signature element, then version 10.
constexpr char kDezePrelude[] = {'\xC9', 6, 't', 'i', 'o', 0, 1, 0, 7, 4, 10, 0, 0, 0};
// The same with version 11, which the service refuses with an error element (tag 13) and closes.
constexpr char kDezeWrongPrelude[] = {'\xC9', 6, 't', 'i', 'o', 0, 1, 0, 7, 4, 11, 0, 0, 0};
constexpr char kDezeErrorTag = 13;
// The first element of a ping alone leaves the request open until another element comes.
constexpr size_t kDezePingOpening = 2;
// Opening tag 6, then any element: the service answers when the second one is complete.
constexpr char kDezePing[] = {6, 0, 9, 0};
constexpr char kDezePong[] = {'\x67', 0};
constexpr char kRedisPing[] = "PING\r\n";
constexpr char kRedisPong[] = "+PONG\r\n";

constexpr int kMaxSetupPerThread = 32;  // connections in set-up at once; keeps the server's backlog short
constexpr int kPollMs = 10;             // how soon an idle loop notices a phase change
constexpr int kEventsPerWait = 256;
constexpr size_t kReadBytes = 4096;
constexpr int kDefaultMaxThreads = 4;
constexpr int kSpareDescriptors = 64;
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr auto kSetupStallTimeout = std::chrono::seconds(10);
constexpr size_t kShownBytes = 32;
constexpr int kSessionPeers = 4;           // default --peers of --versus errors
constexpr int kWaitingPeers = 8000;        // default --peers of --versus open-pings
constexpr timeval kPeerTimeout = {5, 0};   // a blocking peer's longest wait for the server
// --versus: the control side, measured first in each pair of rounds, and the other side.
constexpr int kSides = 2;

using Clock = std::chrono::steady_clock;

// Steady clock, so differences cannot go negative when the wall clock is set. The value is useful
// for differences and not as a date.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What the client writes and the exact bytes it must read back.
struct Exchange {
  // Both are views, so they must point at storage that outlives the connections; the constant
  // arrays above do.
  std::string_view send;
  std::string_view expect;
};

struct Protocol {
  const char* name;
  Exchange hello;  // first exchange on a new connection; empty when the protocol has none
  Exchange ping;
};

// The hello exchange expects the server to send back the very bytes the client sent.
const Protocol kDeze = {"deze",
                        {{kDezePrelude, sizeof kDezePrelude}, {kDezePrelude, sizeof kDezePrelude}},
                        {{kDezePing, sizeof kDezePing}, {kDezePong, sizeof kDezePong}}};
// The Redis texts are string literals with a closing zero byte, hence the sizeof minus 1. The byte
// arrays above have no such terminator and use their full size.
const Protocol kRedis = {"redis", {}, {{kRedisPing, sizeof kRedisPing - 1}, {kRedisPong, sizeof kRedisPong - 1}}};

// What the peers beside the measured connections do on each side of --versus: control | other.
enum class Versus {
  None,
  Errors,     // loop whole sessions (handshake, a ping, close) | loop wrong handshakes
  OpenPings,  // hold connections after the handshake | the same, each with a ping left open
};

struct Options {
  const Protocol* proto = &kDeze;
  Versus versus = Versus::None;
  int peers = 0;
  int rounds = 1;  // --versus: pairs of rounds
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = 1;
  double seconds = 10;
  double warmup = 2;
  int threads = 0;  // 0: min(conns, kDefaultMaxThreads)
  bool idle = false;
};

// Latency histogram of bounded size: exact below 128 ns, then 64 steps per power of two (within 1.6%).
class Histogram {
 public:
  Histogram() : counts_(kBuckets, 0) {}

  // Costs constant time and no allocation, so it can run between pings without disturbing the
  // latencies. The maximum is kept exactly, apart from the buckets.
  void Add(uint64_t ns) {
    ++counts_[Index(ns)];
    ++count_;
    max_ = std::max(max_, ns);
  }

  // Adding bucket by bucket loses nothing, since all histograms share one layout. Percentiles of
  // the merged counts are true overall percentiles, which averaging per-thread percentiles would
  // not give.
  void Merge(const Histogram& other) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }

  uint64_t Count() const { return count_; }
  uint64_t Max() const { return max_; }

  // Middle of the bucket that holds the sample of rank ceil(p * count); 0 when empty.
  double Percentile(double p) const {
    if (count_ == 0) return 0;
    // With 5 samples and p = 0.5 the rank is ceil(2.5) = 3, the middle sample. The lower bound of
    // 1 makes p = 0 select the smallest sample.
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(p * static_cast<double>(count_))));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return Middle(i);
    }
    return static_cast<double>(max_);
  }

 private:
  static constexpr uint64_t kLinear = 128;
  static constexpr uint64_t kSteps = 64;
  static constexpr int kMaxShift = 40;
  // 128 exact buckets plus 40 ranges of 64 steps make 2688 counters.
  static constexpr size_t kBuckets = kLinear + kMaxShift * kSteps;

  // Keeps the top seven bits of a value. For 1000 the bit width is 10, so shift is 3 and 1000 >> 3
  // is 125; the index is 128 + 2 * 64 + (125 - 64) = 317. At the border, 128 gives shift 1 and
  // index 128, so no bucket is skipped.
  static size_t Index(uint64_t v) {
    if (v < kLinear) return v;
    int shift = static_cast<int>(std::bit_width(v)) - 7;  // v >> shift lies in [64, 128)
    // Values of 2^47 ns and more, about 39 hours, share the last bucket, index 2687. Without the
    // clamp the index would run past the vector.
    if (shift > kMaxShift) {
      shift = kMaxShift;
      v = (kLinear << kMaxShift) - 1;
    }
    return kLinear + (shift - 1) * kSteps + ((v >> shift) - kSteps);
  }

  // Inverse of Index. For 317, k is 189, so shift is 3 and low is (61 + 64) << 3 = 1000; the
  // bucket covers 1000 to 1007 and its middle is given as 1004.
  static double Middle(size_t index) {
    if (index < kLinear) return static_cast<double>(index);
    const size_t k = index - kLinear;
    const int shift = static_cast<int>(k / kSteps) + 1;
    const uint64_t low = (k % kSteps + kSteps) << shift;
    return static_cast<double>(low) + static_cast<double>(uint64_t{1} << shift) / 2;
  }

  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

// Written by the main thread alone and polled by the loops. An idle run goes from Setup to Hold; a
// load run goes to Warmup, or straight to Measure when the warm-up is zero. Failed set-up leads
// directly to Quit.
enum class Phase : int { Setup, Warmup, Measure, Drain, Hold, Quit };

// What the main thread and the loops share.
struct Shared {
  std::atomic<Phase> phase{Phase::Setup};
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};  // during set-up
  std::atomic<int> closed{0};  // at any time
  std::atomic<int> side{0};    // whose histogram a measured round trip goes into
};

std::string Hex(std::string_view bytes) {
  std::string out;
  // Room for a space, two hex digits and the closing zero.
  char piece[4];
  for (size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
    std::snprintf(piece, sizeof piece, "%s%02X", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    out += piece;
  }
  if (bytes.size() > kShownBytes) out += " ...";
  return out.empty() ? "(nothing)" : out;
}

// One epoll loop over its share of the connections.
class Worker {
 public:
  Worker(const Options& options, const sockaddr_in& address, int first, int count, Shared& shared)
      : options_(options), address_(address), first_(first), shared_(shared), conns_(count), latency_(kSides) {}

  ~Worker() {
    for (Connection& c : conns_)
      if (c.fd >= 0) close(c.fd);
    if (epoll_ >= 0) close(epoll_);
  }

  void Run();

  const Histogram& Latency(int side) const { return latency_[static_cast<size_t>(side)]; }
  uint64_t Wrong() const { return wrong_; }
  uint64_t Lost() const { return lost_; }
  const std::string& FirstError() const { return firstError_; }

 private:
  // A connection moves from Unopened through Connecting, Hello and Check to Ready, skipping Hello
  // when the protocol has none. Pings then switch it between Ready and Busy. Failed is final, as
  // nothing reopens a connection.
  enum class Stage { Unopened, Connecting, Hello, Check, Ready, Busy, Failed };

  struct Connection {
    int fd = -1;
    Stage stage = Stage::Unopened;
    Exchange exchange;
    // The offsets sent and got count into the current exchange, since either direction may arrive
    // in pieces.
    size_t sent = 0;
    size_t got = 0;
    // Mirrors whether epoll watches for writability, so Flush can skip the system call when
    // nothing changes.
    bool wantWrite = false;
    int64_t startNs = 0;
  };

  void OpenMore();
  void Open(Connection& c);
  void Connected(Connection& c);
  void Begin(Connection& c, Stage stage, const Exchange& exchange);
  void Flush(Connection& c);
  void Receive(Connection& c);
  void Finish(Connection& c);
  void Fail(Connection& c, const std::string& reason, bool wrongReply);
  void Watch(Connection& c, bool write);
  // The index is global across threads: the worker's first number plus the position in its own
  // vector.
  std::string Name(const Connection& c) const {
    return "connection " + std::to_string(first_ + (&c - conns_.data()));
  }

  const Options& options_;
  const sockaddr_in address_;
  const int first_;
  Shared& shared_;
  std::vector<Connection> conns_;
  int epoll_ = -1;
  int next_ = 0;        // first connection not yet opened
  int settingUp_ = 0;   // opened, not yet ready
  int busy_ = 0;        // pings in flight
  bool started_ = false;
  std::vector<Histogram> latency_;  // one per side
  uint64_t wrong_ = 0;
  uint64_t lost_ = 0;
  std::string firstError_;
};

void Worker::Run() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // Without epoll none of this worker's connections can open. Counting all of them as failed makes
  // the main thread give up at once and not wait for the stall timeout.
  if (epoll_ < 0) {
    firstError_ = std::string("epoll_create1: ") + std::strerror(errno);
    lost_ = conns_.size();
    shared_.failed += static_cast<int>(conns_.size());
    return;
  }
  OpenMore();
  epoll_event events[kEventsPerWait];
  bool draining = false;
  Clock::time_point drainEnd;
  for (;;) {
    // Relaxed order is enough because the phase announces no other data. Results pass to the main
    // thread through join.
    const Phase phase = shared_.phase.load(std::memory_order_relaxed);
    if (phase == Phase::Quit) break;
    // Sends the first ping on each ready connection, once. After that Finish starts the next ping
    // itself. Checking Measure too covers a run without warm-up, or a loop that did not see Warmup
    // in time.
    if (!started_ && (phase == Phase::Warmup || phase == Phase::Measure)) {
      started_ = true;
      for (Connection& c : conns_)
        if (c.stage == Stage::Ready) Begin(c, Stage::Busy, options_.proto->ping);
    }
    if (phase == Phase::Drain) {
      if (!draining) {
        draining = true;
        drainEnd = Clock::now() + kDrainTimeout;
      }
      if (busy_ == 0) break;
      if (Clock::now() > drainEnd) {
        for (Connection& c : conns_)
          if (c.stage == Stage::Busy) Fail(c, "no reply within the drain time", false);
        break;
      }
    }
    // The timeout brings a loop without traffic back to the phase check.
    const int n = epoll_wait(epoll_, events, kEventsPerWait, kPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      firstError_ = std::string("epoll_wait: ") + std::strerror(errno);
      ++lost_;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // The event carries the index that Open and Watch stored, not a pointer or descriptor.
      Connection& c = conns_[events[i].data.u32];
      const uint32_t ev = events[i].events;
      if (c.fd < 0) continue;  // failed earlier in this batch
      if (c.stage == Stage::Connecting) {
        // A non-blocking connect reports its outcome through SO_ERROR once the socket becomes
        // writable; zero means connected.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
        if (error != 0) {
          Fail(c, std::string("connect: ") + std::strerror(error), false);
        } else if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
          Connected(c);
        }
        // These events belonged to the connect. Whatever follows on the socket comes with the next
        // wait.
        continue;
      }
      // Errors and hang-ups go to Receive as well, so that recv supplies the reason. It may close
      // the connection, hence the descriptor checks on the next two steps.
      if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) Receive(c);
      if ((ev & EPOLLOUT) && c.fd >= 0) Flush(c);
      // An exchange ends when the request is fully sent and the reply fully matched. A Ready
      // connection has an empty exchange, where 0 equals 0 on both sides, so the test for a
      // non-empty expectation keeps it out of Finish.
      if (c.fd >= 0 && c.sent == c.exchange.send.size() && c.got == c.exchange.expect.size() &&
          !c.exchange.expect.empty())
        Finish(c);
    }
  }
}

// Fills free set-up slots, at the start and again whenever Finish completes a check. The index
// advances before Open runs, so no connection is opened twice. One that fails at once gives its
// slot back and the loop goes on to the next.
void Worker::OpenMore() {
  while (next_ < static_cast<int>(conns_.size()) && settingUp_ < kMaxSetupPerThread) Open(conns_[next_++]);
}

void Worker::Open(Connection& c) {
  // The count and the stage are set before the first step that can fail, because Fail lowers
  // settingUp_ for a connection in this stage.
  ++settingUp_;
  c.stage = Stage::Connecting;
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return Fail(c, std::string("socket: ") + std::strerror(errno), false);
  const int one = 1;
  // Replies are tiny and one is in flight: never let Nagle hold a request back.
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event ev{};
  // Completion of a connect shows up as writability. Registering before connect means the outcome
  // cannot be missed.
  ev.events = EPOLLOUT;
  ev.data.u32 = static_cast<uint32_t>(&c - conns_.data());
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) < 0)
    return Fail(c, std::string("epoll_ctl: ") + std::strerror(errno), false);
  c.wantWrite = true;
  // A connect may succeed at once; otherwise EINPROGRESS is the normal answer and Run picks up the
  // result.
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0) return Connected(c);
  if (errno != EINPROGRESS) Fail(c, std::string("connect: ") + std::strerror(errno), false);
}

void Worker::Connected(Connection& c) {
  Watch(c, false);
  // Watch closes the connection when it fails, so nothing may be sent after that.
  if (c.fd < 0) return;
  if (options_.proto->hello.expect.empty())
    Begin(c, Stage::Check, options_.proto->ping);
  else
    Begin(c, Stage::Hello, options_.proto->hello);
}

// Starts any exchange: hello, check or measured ping. It raises busy_ before sending because Flush
// may fail and Fail lowers it again for a Busy connection. For the same reason the connection may
// already be closed on return.
void Worker::Begin(Connection& c, Stage stage, const Exchange& exchange) {
  if (stage == Stage::Busy) ++busy_;
  c.stage = stage;
  c.exchange = exchange;
  c.sent = 0;
  c.got = 0;
  // Taken before the send, so latency includes the time spent handing the request to the kernel.
  c.startNs = NowNs();
  Flush(c);
}

void Worker::Flush(Connection& c) {
  const std::string_view out = c.exchange.send;
  while (c.sent < out.size()) {
    // MSG_NOSIGNAL turns a broken connection into an error return; the default SIGPIPE would end
    // the whole driver.
    const ssize_t n = send(c.fd, out.data() + c.sent, out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Fail(c, std::string("send: ") + std::strerror(errno), false);
    }
    c.sent += static_cast<size_t>(n);
  }
  // Writability is watched only while bytes remain. A socket with free buffer space is nearly
  // always writable, so leaving the watch on would wake the loop constantly. A small ping normally
  // leaves in one send and needs no epoll_ctl.
  const bool pending = c.sent < out.size();
  if (pending != c.wantWrite) Watch(c, pending);
}

// Reads once per event. Epoll is level-triggered here, so leftover bytes raise another event.
void Worker::Receive(Connection& c) {
  char buffer[kReadBytes];
  ssize_t n;
  do {
    n = recv(c.fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    return Fail(c, std::string("recv: ") + std::strerror(errno), false);
  }
  if (n == 0) return Fail(c, "closed by the server", false);
  const std::string_view expect = c.exchange.expect;
  const std::string_view data(buffer, static_cast<size_t>(n));
  // If "+PO" of the 7-byte "+PONG\r\n" came first, got is 3 and room is 4, so "NG\r\n" completes
  // the reply and a fifth byte would be an error. On a Ready connection room is 0, so unrequested
  // data counts as a wrong reply.
  const size_t room = expect.size() - c.got;
  if (data.size() > room || data != expect.substr(c.got, data.size())) {
    // Puts the part matched earlier in front, so the message shows the reply from its first byte.
    std::string got(expect.substr(0, c.got));
    got.append(data);
    return Fail(c, "wrong reply: expected " + Hex(expect) + ", got " + Hex(got), true);
  }
  c.got += data.size();
}

void Worker::Finish(Connection& c) {
  switch (c.stage) {
    case Stage::Hello:
      Begin(c, Stage::Check, options_.proto->ping);
      break;
    case Stage::Check:
      c.stage = Stage::Ready;
      c.exchange = {};
      --settingUp_;
      ++shared_.ready;
      OpenMore();
      break;
    case Stage::Busy: {
      --busy_;
      const Phase phase = shared_.phase.load(std::memory_order_relaxed);
      if (phase == Phase::Measure)
        latency_[static_cast<size_t>(shared_.side.load(std::memory_order_relaxed))].Add(
            static_cast<uint64_t>(NowNs() - c.startNs));
      if (phase == Phase::Warmup || phase == Phase::Measure) {
        Begin(c, Stage::Busy, options_.proto->ping);
      } else {
        c.stage = Stage::Ready;
        c.exchange = {};
      }
      break;
    }
    default:
      break;
  }
}

// Ends a connection for good and settles every count it took part in. Later messages are dropped,
// because the first failure usually explains the rest.
void Worker::Fail(Connection& c, const std::string& reason, bool wrongReply) {
  if (firstError_.empty()) firstError_ = Name(c) + ": " + reason;
  if (wrongReply)
    ++wrong_;
  else
    ++lost_;
  // The old stage tells which counters to lower, so these tests must come before it is
  // overwritten. A failure after set-up raises closed but not failed.
  if (c.stage == Stage::Busy) --busy_;
  if (c.stage == Stage::Connecting || c.stage == Stage::Hello || c.stage == Stage::Check) {
    --settingUp_;
    ++shared_.failed;
  }
  c.stage = Stage::Failed;
  ++shared_.closed;
  // Closing also removes the socket from epoll, since no duplicate descriptor exists. The -1 tells
  // Run and the destructor to leave it alone.
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

void Worker::Watch(Connection& c, bool write) {
  epoll_event ev{};
  ev.events = write ? EPOLLIN | EPOLLOUT : EPOLLIN;
  // A modification replaces the stored data along with the events, so the index must be given
  // again.
  ev.data.u32 = static_cast<uint32_t>(&c - conns_.data());
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) < 0)
    return Fail(c, std::string("epoll_ctl: ") + std::strerror(errno), false);
  c.wantWrite = write;
}

// ---- Peers beside the measured connections (--versus), on blocking sockets ----

// A loopback connection whose waits for the server end after kPeerTimeout; -1 with `error` set when
// it cannot be made.
int ConnectBlocking(const sockaddr_in& address, std::string& error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kPeerTimeout, sizeof kPeerTimeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kPeerTimeout, sizeof kPeerTimeout);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool SendBlocking(int fd, std::string_view bytes, std::string& error) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("send: ") + std::strerror(errno);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads `size` bytes, or with `size` 0 everything until the server closes, into `got`.
bool ReceiveBlocking(int fd, size_t size, std::string& got, std::string& error) {
  char buffer[kReadBytes];
  while (size == 0 || got.size() < size) {
    const size_t want = size == 0 ? sizeof buffer : std::min(sizeof buffer, size - got.size());
    const ssize_t n = recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("recv: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      if (size == 0) return true;
      error = "closed by the server after " + Hex(got);
      return false;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Peers that loop whole sessions, each on a thread of its own: valid ones (the handshake and one
// ping, then the peer closes), or wrong ones (a refused protocol version, read until the server
// closes).
class SessionPeers {
 public:
  SessionPeers(const sockaddr_in& address, int count, bool wrong) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, address, wrong] { Loop(address, wrong); });
  }
  ~SessionPeers() { Stop(); }

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  uint64_t Sessions() const { return sessions_.load(); }
  uint64_t Failures() const { return failures_.load(); }
  // Call after Stop.
  const std::string& FirstError() const { return firstError_; }

 private:
  void Loop(const sockaddr_in& address, bool wrong) {
    const std::string_view prelude(kDezePrelude, sizeof kDezePrelude);
    std::string valid(prelude);
    valid.append(kDezePing, sizeof kDezePing);
    std::string expected(prelude);
    expected.append(kDezePong, sizeof kDezePong);
    const std::string_view request = wrong ? std::string_view(kDezeWrongPrelude, sizeof kDezeWrongPrelude) : valid;
    while (!stop_.load(std::memory_order_relaxed)) {
      std::string error;
      std::string got;
      const int fd = ConnectBlocking(address, error);
      bool done = fd >= 0 && SendBlocking(fd, request, error) &&
                  ReceiveBlocking(fd, wrong ? 0 : expected.size(), got, error);
      if (done && (wrong ? got.size() <= prelude.size() || got.compare(0, prelude.size(), prelude) != 0 ||
                               got[prelude.size()] != kDezeErrorTag
                         : got != expected)) {
        error = "wrong reply: " + Hex(got);
        done = false;
      }
      if (fd >= 0) close(fd);
      if (done) {
        ++sessions_;
        continue;
      }
      if (failures_++ == 0) firstError_ = error;
      // A server that refuses connections is not hammered.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sessions_{0};
  std::atomic<uint64_t> failures_{0};
  std::string firstError_;  // written by the thread of the first failure only
  std::vector<std::thread> threads_;
};

// Connections that complete the handshake and then wait; OpenPings sends each the opening of a ping
// that stays open until FinishPings sends the element that completes it (its reply is not read).
class WaitingPeers {
 public:
  ~WaitingPeers() {
    for (int fd : fds_) close(fd);
  }

  bool Connect(const sockaddr_in& address, int count, std::string& error) {
    const std::string_view prelude(kDezePrelude, sizeof kDezePrelude);
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectBlocking(address, error);
      if (fd < 0) return false;
      fds_.push_back(fd);
      std::string got;
      if (!SendBlocking(fd, prelude, error) || !ReceiveBlocking(fd, prelude.size(), got, error)) return false;
      if (got != prelude) {
        error = "wrong prelude: " + Hex(got);
        return false;
      }
    }
    return true;
  }

  bool OpenPings(std::string& error) { return SendEach(std::string_view(kDezePing, kDezePingOpening), error); }
  bool FinishPings(std::string& error) {
    return SendEach(std::string_view(kDezePing + kDezePingOpening, sizeof kDezePing - kDezePingOpening),
                    error);
  }

 private:
  bool SendEach(std::string_view bytes, std::string& error) {
    for (int fd : fds_)
      if (!SendBlocking(fd, bytes, error)) return false;
    return true;
  }

  std::vector<int> fds_;
};

[[noreturn]] void Usage(const char* error) {
  if (error) std::fprintf(stderr, "load_driver: %s\n", error);
  std::fprintf(stderr,
               "usage: load_driver --port N [--proto deze|redis] [--host H] [--conns C] [--seconds T]\n"
               "                   [--warmup W] [--threads K]\n"
               "                   [--idle | --versus errors|open-pings [--peers P] [--rounds R]]\n"
               "  Keeps one ping in flight on each of C connections for W seconds of warm-up, then T\n"
               "  seconds measured; prints round trips per second and latency percentiles.\n"
               "  --threads K  epoll loops sharing the connections (default min(C, %d))\n"
               "  --idle       open C connections, finish the handshake and one ping on each, print\n"
               "               \"ready\", then hold them until SIGTERM, SIGINT or SIGUSR1\n"
               "  --versus     deze only: R pairs of rounds (--rounds R, default 1) of W seconds of warm-up\n"
               "               and T measured, alternating a control side and another; prints a line for\n"
               "               each side over all its rounds, then the other side's rate over the control's:\n"
               "    errors      beside P peers (default %d) looping valid sessions (handshake, one ping,\n"
               "                close), against P peers looping wrong handshakes (version 11)\n"
               "    open-pings  beside P connections (default %d) that finished the handshake, against\n"
               "                the same connections each holding a ping opened with 06 00 and not finished\n",
               kDefaultMaxThreads, kSessionPeers, kWaitingPeers);
  std::exit(2);
}

double ParseNumber(const char* text, const char* option, double low) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  // The whole text must be a finite number: "10s", an empty string, "inf" and "nan" are refused,
  // as is a value out of range for a double.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < low)
    Usage((std::string("bad value for ") + option + ": " + text).c_str());
  return value;
}

// Reads through a double, so "1e3" is accepted as 1000 while "1.5" is refused. The range check
// comes before the cast, which would be undefined for a value too large for int.
int ParseInt(const char* text, const char* option, int low, int high) {
  const double value = ParseNumber(text, option, low);
  if (value != std::floor(value) || value > high)
    Usage((std::string("bad value for ") + option + ": " + text).c_str());
  return static_cast<int>(value);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--idle") {
      o.idle = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") Usage(nullptr);
    if (i + 1 >= argc) Usage(("missing value for " + std::string(arg)).c_str());
    const char* value = argv[++i];
    if (arg == "--proto") {
      const std::string_view v = value;
      if (v == "deze")
        o.proto = &kDeze;
      else if (v == "redis")
        o.proto = &kRedis;
      else
        Usage("--proto takes deze or redis");
    } else if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = ParseInt(value, "--port", 1, 65535);
    } else if (arg == "--conns") {
      o.conns = ParseInt(value, "--conns", 1, 1000000);
    } else if (arg == "--seconds") {
      o.seconds = ParseNumber(value, "--seconds", 0);
      if (o.seconds <= 0) Usage("--seconds must be above 0");
    } else if (arg == "--warmup") {
      o.warmup = ParseNumber(value, "--warmup", 0);
    } else if (arg == "--threads") {
      o.threads = ParseInt(value, "--threads", 1, 1024);
    } else if (arg == "--versus") {
      const std::string_view v = value;
      if (v == "errors")
        o.versus = Versus::Errors;
      else if (v == "open-pings")
        o.versus = Versus::OpenPings;
      else
        Usage("--versus takes errors or open-pings");
    } else if (arg == "--peers") {
      o.peers = ParseInt(value, "--peers", 1, 1000000);
    } else if (arg == "--rounds") {
      o.rounds = ParseInt(value, "--rounds", 1, 1000);
    } else {
      Usage(("unknown option " + std::string(arg)).c_str());
    }
  }
  if (o.port == 0) Usage("--port is required");
  if (o.versus != Versus::None && (o.idle || o.proto != &kDeze)) Usage("--versus goes with --proto deze, not --idle");
  if (o.versus == Versus::None && (o.peers != 0 || o.rounds != 1)) Usage("--peers and --rounds go with --versus");
  if (o.versus != Versus::None && o.peers == 0) o.peers = o.versus == Versus::Errors ? kSessionPeers : kWaitingPeers;
  if (o.threads == 0) o.threads = std::min(o.conns, kDefaultMaxThreads);
  o.threads = std::min(o.threads, o.conns);
  return o;
}

// Each connection is one descriptor; the default soft limit of 1024 is far too low for the idle test.
bool RaiseDescriptorLimit(int conns) {
  const rlim_t need = static_cast<rlim_t>(conns) + kSpareDescriptors;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) < 0) return false;
  if (limit.rlim_cur >= need) return true;
  // Raises the soft limit to what is needed and leaves a sufficient hard limit untouched.
  limit.rlim_cur = need;
  if (limit.rlim_max < need) limit.rlim_max = need;  // allowed to a privileged user only
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
  std::fprintf(stderr, "load_driver: cannot raise the descriptor limit to %llu: %s\n",
               static_cast<unsigned long long>(need), std::strerror(errno));
  return false;
}

bool Resolve(const Options& o, sockaddr_in& address) {
  // The hints restrict the lookup to IPv4, so the result fits the sockaddr_in copied below. The
  // first address found is used.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(o.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    std::fprintf(stderr, "load_driver: cannot resolve %s: %s\n", o.host.c_str(), gai_strerror(rc));
    return false;
  }
  std::memcpy(&address, found->ai_addr, sizeof address);
  // No service name was passed to the lookup, so the port is filled in here in network byte order.
  address.sin_port = htons(static_cast<uint16_t>(o.port));
  freeaddrinfo(found);
  return true;
}

bool WaitForSetup(const Options& o, Shared& shared) {
  int lastReady = -1;
  auto lastProgress = Clock::now();
  for (;;) {
    const int ready = shared.ready.load();
    const int failed = shared.failed.load();
    // A single failure ends the wait, since a run with fewer connections would not measure what
    // was asked.
    if (failed > 0) return false;
    if (ready == o.conns) return true;
    // The timer restarts whenever the ready count changes, so a large run may take long in total
    // as long as it advances.
    if (ready != lastReady) {
      lastReady = ready;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > kSetupStallTimeout) {
      std::fprintf(stderr, "load_driver: set-up stalled at %d of %d connections\n", ready, o.conns);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void SleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// One round of the measured connections: the warm-up, then the measured seconds, which it returns.
// The connections go on pinging until the next round or the drain. `peerSessions` grows by the
// sessions the `peers` complete in the measured seconds.
double MeasureRound(const Options& o, Shared& shared, int side, const SessionPeers* peers, uint64_t& peerSessions) {
  shared.side = side;
  if (o.warmup > 0) {
    shared.phase = Phase::Warmup;
    SleepSeconds(o.warmup);
  }
  const uint64_t sessionsBefore = peers != nullptr ? peers->Sessions() : 0;
  const auto start = Clock::now();
  shared.phase = Phase::Measure;
  SleepSeconds(o.seconds);
  shared.phase = Phase::Warmup;
  if (peers != nullptr) peerSessions += peers->Sessions() - sessionsBefore;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one side of --versus measured over all its rounds.
struct Side {
  const char* beside = "";
  double seconds = 0;
  uint64_t peerSessions = 0;
};

// The rounds of --versus, each pair the control side first; `error` is set when the peers failed.
void RunVersus(const Options& o, const sockaddr_in& address, Shared& shared, Side (&sides)[kSides],
               std::string& error) {
  if (o.versus == Versus::Errors) {
    sides[0].beside = "valid-sessions";
    sides[1].beside = "wrong-handshakes";
    for (int r = 0; r < o.rounds * kSides; ++r) {
      Side& side = sides[r % kSides];
      SessionPeers peers(address, o.peers, r % kSides == 1);
      side.seconds += MeasureRound(o, shared, r % kSides, &peers, side.peerSessions);
      peers.Stop();
      if (peers.Failures() != 0) {
        error = std::string(side.beside) + ": " + std::to_string(peers.Failures()) +
                " sessions failed, the first: " + peers.FirstError();
        return;
      }
    }
    return;
  }
  sides[0].beside = "handshake-only";
  sides[1].beside = "open-pings";
  WaitingPeers peers;
  if (!peers.Connect(address, o.peers, error)) return;
  for (int r = 0; r < o.rounds; ++r) {
    if (r > 0 && !peers.FinishPings(error)) return;
    sides[0].seconds += MeasureRound(o, shared, 0, nullptr, sides[0].peerSessions);
    if (!peers.OpenPings(error)) return;
    sides[1].seconds += MeasureRound(o, shared, 1, nullptr, sides[1].peerSessions);
  }
}

double Rate(const Histogram& latency, double seconds) {
  return seconds > 0 ? static_cast<double>(latency.Count()) / seconds : 0;
}

void PrintLoad(const Options& o, const Histogram& latency, double measured, const char* extra) {
  const double toUs = 1e-3;
  std::printf("load proto=%s conns=%d threads=%d%s seconds=%.3f round_trips=%llu rate=%.1f p50_us=%.1f "
              "p99_us=%.1f max_us=%.1f",
              o.proto->name, o.conns, o.threads, extra, measured, static_cast<unsigned long long>(latency.Count()),
              Rate(latency, measured), latency.Percentile(0.50) * toUs, latency.Percentile(0.99) * toUs,
              static_cast<double>(latency.Max()) * toUs);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (!RaiseDescriptorLimit(o.conns + o.peers)) return 1;
  sockaddr_in address{};
  if (!Resolve(o, address)) return 1;

  // Every thread inherits the mask, so only the main thread's sigwait sees these.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  if (o.idle) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Shared shared;
  std::vector<std::unique_ptr<Worker>> workers;
  int first = 0;
  for (int t = 0; t < o.threads; ++t) {
    const int count = o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, address, first, count, shared));
    first += count;
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });

  const bool ready = WaitForSetup(o, shared);
  double measured = 0;
  Side sides[kSides];
  std::string versusError;
  if (ready && o.idle) {
    shared.phase = Phase::Hold;
    std::printf("ready proto=%s conns=%d\n", o.proto->name, o.conns);
    std::fflush(stdout);
    // Also ends once every connection is gone, so a driver left behind by its caller does not linger.
    const timespec slice{0, kPollMs * 1000000L};
    while (shared.closed.load() < o.conns && sigtimedwait(&stopSignals, nullptr, &slice) < 0) {
    }
  } else if (ready && o.versus != Versus::None) {
    RunVersus(o, address, shared, sides, versusError);
    shared.phase = Phase::Drain;
  } else if (ready) {
    measured = MeasureRound(o, shared, 0, nullptr, sides[0].peerSessions);
    shared.phase = Phase::Drain;
  }
  shared.phase = Phase::Quit;
  for (auto& t : threads) t.join();

  Histogram latency[kSides];
  uint64_t wrong = 0;
  uint64_t lost = 0;
  for (auto& w : workers) {
    for (int side = 0; side < kSides; ++side) latency[side].Merge(w->Latency(side));
    wrong += w->Wrong();
    lost += w->Lost();
    if (!w->FirstError().empty()) std::fprintf(stderr, "load_driver: %s\n", w->FirstError().c_str());
  }
  if (!ready) {
    std::fprintf(stderr, "load_driver: %d of %d connections set up\n", shared.ready.load(), o.conns);
    return 1;
  }
  if (!versusError.empty()) {
    std::fprintf(stderr, "load_driver: %s\n", versusError.c_str());
    return 1;
  }
  if (o.idle) {
    std::printf("idle proto=%s conns=%d wrong=%llu lost=%llu\n", o.proto->name, o.conns,
                static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(lost));
  } else if (o.versus != Versus::None) {
    for (int side = 0; side < kSides; ++side) {
      std::string extra = std::string(" beside=") + sides[side].beside + " peers=" + std::to_string(o.peers) +
                          " rounds=" + std::to_string(o.rounds);
      if (o.versus == Versus::Errors) {
        char rate[64];
        std::snprintf(rate, sizeof rate, " peer_sessions_per_s=%.1f",
                      static_cast<double>(sides[side].peerSessions) / sides[side].seconds);
        extra += rate;
      }
      PrintLoad(o, latency[side], sides[side].seconds, extra.c_str());
      std::printf("\n");
    }
    const double control = Rate(latency[0], sides[0].seconds);
    std::printf("versus=%s ratio=%.2f wrong=%llu lost=%llu\n", o.versus == Versus::Errors ? "errors" : "open-pings",
                control > 0 ? Rate(latency[1], sides[1].seconds) / control : 0,
                static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(lost));
  } else {
    PrintLoad(o, latency[0], measured, "");
    std::printf(" wrong=%llu lost=%llu\n", static_cast<unsigned long long>(wrong),
                static_cast<unsigned long long>(lost));
  }
  return wrong == 0 && lost == 0 ? 0 : 1;
}
