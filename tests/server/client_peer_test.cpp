// What a peer can make a client hold: the service's server runs in this
// process on a loop thread of its own, a raw socket plays the peer, and the
// client's own counters (received blocks, pending writes) are read on the
// loop thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_files.h"
#include "../kov/failure_capture.h"
#include "client.h"
#include "server.h"
#include "test_port.h"

namespace {

// A safety net against a hung server, never a statement about speed.
constexpr auto kSafety = std::chrono::seconds(30);

const std::string kPrelude("\xC9\x06tio\x00\x01\x00\x07\x04\x0A\x00\x00\x00", 14);
const std::string kPing("\x06\x00\x09\x00", 4);
const std::string kPingReply("\x67\x00", 2);

// The server with a way onto its loop thread.
class LoopServer : public Server {
 public:
  explicit LoopServer(const std::string& ini) : Server(Mode::Service) {
    iniPath = ini.c_str();
    call.data = this;
    checkUVError(uv_async_init(eventLoop(), &call, runCall), "Init test call", ProcessError::Throw);
    uv_unref(reinterpret_cast<uv_handle_t*>(&call));
  }

  Client* createClient() override { return new Client(); }

  // Runs `fn` on the loop thread and waits until it has run; fails when the
  // loop has ended.
  void onLoop(const std::function<void()>& fn) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!stopped) {
      pending = &fn;
      uv_async_send(&call);
      done.wait(lock, [&] { return pending == nullptr || stopped; });
    }
    if (pending != nullptr || stopped) ADD_FAILURE() << "the server's loop has ended";
    pending = nullptr;
  }

  // Runs the server on the calling thread until it stops.
  void serve() {
    try {
      run();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    done.notify_all();
    finalizeServer();
  }

  // Ends the loop once its clients have closed.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopped) triggerStop();
  }

  // Loop thread only: the one connected client, or null.
  Client* onlyClient() const { return static_cast<Client*>(clients.Head()); }
  // Loop thread only: whether a request is registered, and whether the
  // request pump's check handle runs.
  bool hasRequests() const { return requests.Head() != nullptr; }
  bool pumpRunning() const { return uv_is_active(reinterpret_cast<const uv_handle_t*>(&idleCheck)) != 0; }

  // Loop thread only: the client's TCP handle, found among the loop's handles.
  uv_stream_t* handleOf(Client* client) {
    struct Search {
      Client* client;
      uv_handle_t* found;
    } search{client, nullptr};
    uv_walk(
        eventLoop(),
        [](uv_handle_t* h, void* arg) {
          auto* s = static_cast<Search*>(arg);
          if (h->type == UV_TCP && h->data == s->client) s->found = h;
        },
        &search);
    return reinterpret_cast<uv_stream_t*>(search.found);
  }

 private:
  static void runCall(uv_async_t* handle) {
    auto* self = static_cast<LoopServer*>(handle->data);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->pending == nullptr) return;
    (*self->pending)();
    self->pending = nullptr;
    self->done.notify_all();
  }

  uv_async_t call;
  std::mutex mutex;
  std::condition_variable done;
  const std::function<void()>* pending = nullptr;
  bool stopped = false;
};

// The server running on its own thread for the life of the object.
class InProcessService {
 public:
  InProcessService() : port(reserved.value()) {
    // The program ignores it; a write to a peer that has gone must fail here too.
    signal(SIGPIPE, SIG_IGN);
    service_test::writeFile(ini, "[common]\nclient_port=" + std::to_string(port) + "\n");
    // The loop is made and run on the thread; the object goes after it.
    thread = std::thread([this] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        server = std::make_unique<LoopServer>(ini);
      }
      made.notify_all();
      server->serve();
    });
    std::unique_lock<std::mutex> lock(mutex);
    made.wait(lock, [&] { return server != nullptr; });
    lock.unlock();
    // Runs once the loop does, so the listener is open.
    server->onLoop([] {});
  }
  ~InProcessService() {
    server->stop();
    thread.join();
  }

  // Runs `fn` with the one connected client on the loop thread; fails when
  // there is none.
  void withClient(const std::function<void(LoopServer&, Client&)>& fn) {
    bool found = false;
    server->onLoop([&] {
      if (Client* c = server->onlyClient()) {
        found = true;
        fn(*server, *c);
      }
    });
    ASSERT_TRUE(found) << "no client connected";
  }

  // Asks on the loop thread until `test` holds for the client, within the
  // safety time.
  ::testing::AssertionResult waitFor(const std::function<bool(Client&)>& test) {
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < deadline) {
      bool holds = false;
      server->onLoop([&] {
        if (Client* c = server->onlyClient()) holds = test(*c);
      });
      if (holds) return ::testing::AssertionSuccess();
      std::this_thread::yield();
    }
    return ::testing::AssertionFailure() << "the client never got there";
  }

  // Asks on the loop thread until no client is connected any more.
  ::testing::AssertionResult waitForNoClient() {
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < deadline) {
      bool none = false;
      server->onLoop([&] { none = server->onlyClient() == nullptr; });
      if (none) return ::testing::AssertionSuccess();
      std::this_thread::yield();
    }
    return ::testing::AssertionFailure() << "a client is still connected";
  }

  // Runs `fn` on the loop thread, which serves nothing meanwhile.
  void onLoop(const std::function<void()>& fn) { server->onLoop(fn); }
  void onServer(const std::function<void(LoopServer&)>& fn) {
    server->onLoop([&] { fn(*server); });
  }

  // The log lines written so far, read on the loop thread that writes them.
  void onLog(const std::function<void(const std::vector<std::pair<kov::LogLevel, std::string>>&)>& fn) {
    server->onLoop([&] { fn(kov_test::LogCapture::lines()); });
  }

  service_test::ScratchDir dir;
  std::string ini = dir.file("deze.ini");
  service_test::TestPort reserved;
  uint16_t port;

 private:
  kov_test::LogCapture quiet;
  std::mutex mutex;
  std::condition_variable made;
  std::unique_ptr<LoopServer> server;
  std::thread thread;
};

// ---- the peer ----

// A blocking loopback connection; `buffer` sets the socket's kernel buffers
// before it connects (0 leaves them).
int Connect(uint16_t port, int buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (buffer != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t from = 0;
  while (from < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    from += static_cast<size_t>(n);
  }
}

// Exactly n bytes, or fewer when the connection ends or the safety time runs
// out.
std::string Receive(int fd, size_t n) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  char chunk[65536];
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = recv(fd, chunk, std::min(n - out.size(), sizeof(chunk)), 0);
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  return out;
}

void Handshake(int fd) {
  ASSERT_EQ(Receive(fd, kPrelude.size()), kPrelude);
  SendAll(fd, kPrelude);
}

// ---- received blocks ----

// The client's reader with its byte source opened for the test.
class OpenReader : public NioQueueTaggedReader {
 public:
  using NioQueueTaggedReader::read;
};

struct ReadSizes {
  const char* name;
  // Repeated until enough bytes have come.
  std::vector<uint32_t> sizes;
};

void PrintTo(const ReadSizes& c, std::ostream* os) { *os << c.name; }

class ReceivedBlocks : public ::testing::TestWithParam<ReadSizes> {};

// However the reads are sized, the queued blocks take at most twice the
// bytes they hold, and the bytes come out as they went in.
TEST_P(ReceivedBlocks, HoldAtMostTwiceTheirBytesInOrder) {
  constexpr size_t kTotal = 300000;
  OpenReader reader;
  std::string sent;
  for (size_t i = 0; sent.size() < kTotal; ++i) {
    const uint32_t size = GetParam().sizes[i % GetParam().sizes.size()];
    auto* block = static_cast<char*>(malloc(Client::kReadBlockSize));
    ASSERT_NE(block, nullptr);
    for (uint32_t j = 0; j < size; ++j) block[j] = static_cast<char>(sent.size() + j);
    sent.append(block, size);
    reader.receive(block, size, Client::kReadBlockSize);

    size_t blocks = 0;
    size_t capacity = 0;
    reader.queue().forEachBlock([&](const kov::Buffer& b) {
      ++blocks;
      capacity += static_cast<const kov::DynamicBuffer&>(b).capacity;
    });
    const size_t unread = reader.queue().unreadBytes();
    ASSERT_EQ(unread, sent.size());
    ASSERT_LE(capacity, 2 * unread) << "after " << i + 1 << " reads";
    // Any two blocks in a row hold more than half a read block.
    ASSERT_LE(blocks, 1 + 2 * unread / (Client::kReadBlockSize / 2)) << "after " << i + 1 << " reads";
    ASSERT_EQ(reader.heldBytes(), capacity + blocks * sizeof(kov::DynamicBuffer));
  }
  std::string got(sent.size(), '\0');
  reader.read(got.data(), static_cast<unsigned>(got.size()));
  EXPECT_TRUE(got == sent);
}

INSTANTIATE_TEST_SUITE_P(
    Client, ReceivedBlocks,
    ::testing::Values(ReadSizes{"OneByte", {1}}, ReadSizes{"SmallAndLarge", {1, 40000}},
                      ReadSizes{"HalfABlockAndOneMore", {32767, 32768}}, ReadSizes{"WholeBlocks", {65535}},
                      ReadSizes{"Mixed", {3, 500, 32767, 7, 65535, 12000}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a trickled element ----

// A 64 KiB element (the most a peer may send before logging in) whose bytes
// come one read at a time: while it is incomplete, the client holds about
// the bytes received, not a block and an object per read.
TEST(ClientMemory, TrickledElementHoldsAboutItsOwnBytes) {
  constexpr uint32_t kTrickled = 6000;
  InProcessService service;
  const int fd = Connect(service.port);
  Handshake(fd);
  // A ping opening announcing 65,536 data bytes.
  SendAll(fd, std::string("\xFF\x06\x00\x00\x01\x00", 6));
  ASSERT_TRUE(service.waitFor([](Client& c) { return c.input().queue().unreadBytes() == 0; }));
  for (uint32_t i = 1; i <= kTrickled; ++i) {
    SendAll(fd, "x");
    // Each byte arrives in a read of its own.
    ASSERT_TRUE(service.waitFor([&](Client& c) { return c.input().queue().unreadBytes() == i; }));
  }
  service.withClient([&](LoopServer&, Client& c) {
    size_t blocks = 0;
    c.input().queue().forEachBlock([&](const kov::Buffer&) { ++blocks; });
    EXPECT_LE(blocks, 2U);
    // At most twice the bytes, plus the one block of a read.
    EXPECT_LE(c.input().heldBytes(), 2 * kTrickled + Client::kReadBlockSize + 2 * sizeof(kov::DynamicBuffer));
  });
  close(fd);
}

// ---- what a rewrite keeps ----

// A byte source that counts what is taken from it: copied out, or dropped.
class CountingSource : public kov::NioReader {
 public:
  void read(void* dst, unsigned len) override {
    if (dst == nullptr) {
      dropped += len;
      return;
    }
    memset(dst, 'x', len);
    copied += len;
  }
  bool has(unsigned) override { return true; }

  size_t copied = 0;
  size_t dropped = 0;
};

// Tag 2 with the Adler-32 of `text`.
std::string ChecksumElement(const std::string& text) {
  const auto checksum = static_cast<uint32_t>(
      adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  std::string element("\x02\x04", 2);
  for (int i = 0; i < 4; ++i) element += static_cast<char>(checksum >> (8 * i));
  return element;
}

// Tag 1 of a rewrite is not used: the request takes none of its data, even
// at the largest element a logged-in peer may send, so the reader drops it
// as it goes on; the rewrite then completes as usual.
TEST(ClientMemory, RewriteTakesNothingOfTag1) {
  constexpr uint32_t kTextSize = 10;
  InProcessService service;
  const int fd = Connect(service.port);
  Handshake(fd);
  SendAll(fd, kPing);
  ASSERT_EQ(Receive(fd, kPingReply.size()), kPingReply);
  const std::string old = service_test::readFile(service.ini);
  service.withClient([&](LoopServer&, Client& c) {
    c.setLoggedIn(true);
    CountingSource source;
    kov::TagReader opening{40, kTextSize, &source};
    c.processInput(opening);
    ASSERT_EQ(source.copied, kTextSize);
    kov::TagReader unused{1, Client::kMaxElementAfterLogin, &source};
    c.processInput(unused);
    EXPECT_EQ(source.copied, kTextSize);
    EXPECT_EQ(unused.size, Client::kMaxElementAfterLogin);
  });
  SendAll(fd, ChecksumElement(old) + std::string("\x09\x00", 2));
  const std::string text(kTextSize, 'x');
  const std::string reply = ChecksumElement(text);
  EXPECT_EQ(Receive(fd, reply.size()), reply);
  EXPECT_EQ(service_test::readFile(service.ini), text);
  close(fd);
}

// ---- the request pump ----

struct WaitingRequest {
  const char* name;
  // Set on the loop thread before the opening, as a login would.
  bool loggedIn;
  // Leaves the request waiting for input, and what the service answers at once.
  std::string opening;
  size_t openingReply;
  // What the request waits for, after the settings file's checksum when
  // `checksumFirst`, and how the service answers it.
  bool checksumFirst;
  std::string input;
  std::string reply;
};

void PrintTo(const WaitingRequest& c, std::ostream* os) { *os << c.name; }

class WaitingRequests : public ::testing::TestWithParam<WaitingRequest> {};

// A request waiting for input is off the pump, whose check handle then
// stops: loop passes cost nothing for it. The input it waits for is served.
TEST_P(WaitingRequests, LeaveThePumpUntilTheirInputComes) {
  const WaitingRequest& c = GetParam();
  InProcessService service;
  const int fd = Connect(service.port);
  Handshake(fd);
  if (c.loggedIn) service.withClient([](LoopServer&, Client& client) { client.setLoggedIn(true); });
  SendAll(fd, c.opening);
  EXPECT_EQ(Receive(fd, c.openingReply).size(), c.openingReply);
  ASSERT_TRUE(service.waitFor([](Client& client) { return static_cast<LoopServer*>(client.server())->hasRequests(); }));
  // A later loop iteration than the one that registered the request, whose
  // pump pass has run.
  service.withClient([](LoopServer& server, Client&) {
    EXPECT_TRUE(server.hasRequests());
    EXPECT_FALSE(server.pumpRunning());
  });

  SendAll(fd, (c.checksumFirst ? ChecksumElement(service_test::readFile(service.ini)) : "") + c.input);
  EXPECT_EQ(Receive(fd, c.reply.size()), c.reply);
  close(fd);
}

const std::string kSizeError = "Invalid tag size(21) [need:32, but:31]";

INSTANTIATE_TEST_SUITE_P(
    Server, WaitingRequests,
    ::testing::Values(
        WaitingRequest{"PingOpened", false, std::string("\x06\x00", 2), 0, false, std::string("\x09\x00", 2),
                       kPingReply},
        // The challenge: tags 131, 22, 24, 83, 131, 133 and 9. No account
        // takes a proof of zero bytes.
        WaitingRequest{"LoginAwaitingItsProof", false, "\x40\x01x", 71, false,
                       std::string("\x15\x20", 2) + std::string(32, '\0'), "\x0B\x31"},
        // The new text is empty: its checksum is 1.
        WaitingRequest{"RewriteBeingReceived", true, std::string("\x28\x00", 2), 0, true,
                       std::string("\x09\x00", 2), std::string("\x02\x04\x01\x00\x00\x00", 6)},
        // A hash one byte short, which only the replacement reads.
        WaitingRequest{"LoginReplacementBeingReceived", true, std::string("\x41\x00", 2), 0, false,
                       std::string("\x15\x1F", 2) + std::string(31, '\0'),
                       "\x0D" + std::string(1, static_cast<char>(kSizeError.size())) + kSizeError}),
    [](const auto& info) { return std::string(info.param.name); });

// A request of the test's own that counts its process() calls.
class CountingRequest : public Request {
 public:
  enum class Kind { Polls, Waits, Throws };

  explicit CountingRequest(Kind kind) : Request(nullptr), _kind(kind) {}

  int process() override {
    ++calls;
    if (_kind == Kind::Throws) throw kov::Exception("process failed");
    return 1;
  }
  bool waitsForInput() const override { return _kind == Kind::Waits; }
  void log(kov::StringBuffer& out) override { out.Append("CountingRequest"); }

  int calls = 0;

 private:
  const Kind _kind;
};

// The pump calls a request whose process() returns nonzero at every pass,
// also when it throws (each error an ERR line), and one that waits for input
// once after it is registered, then once after each wake; with none left it
// stops.
TEST(RequestPump, CallsWhatHasWorkToDo) {
  constexpr int kPasses = 5;
  InProcessService service;
  auto* polls = new CountingRequest(CountingRequest::Kind::Polls);
  auto* waits = new CountingRequest(CountingRequest::Kind::Waits);
  service.onServer([&](LoopServer& server) {
    server.registerRequest(polls);
    server.registerRequest(waits);
  });
  // Each call runs in a later loop iteration than the one before.
  for (int i = 0; i < kPasses; ++i) service.onLoop([] {});
  service.onServer([&](LoopServer& server) {
    EXPECT_GE(polls->calls, kPasses);
    EXPECT_EQ(waits->calls, 1);
    server.wakeRequest(waits);
  });
  service.onServer([&](LoopServer& server) {
    EXPECT_EQ(waits->calls, 2);
    server.freeRequest(polls);
    server.freeRequest(waits);
  });

  auto* throws = new CountingRequest(CountingRequest::Kind::Throws);
  service.onServer([&](LoopServer& server) { server.registerRequest(throws); });
  for (int i = 0; i < kPasses; ++i) service.onLoop([] {});
  int errors = 0;
  service.onLog([&](const std::vector<std::pair<kov::LogLevel, std::string>>& lines) {
    for (const auto& [level, text] : lines) errors += level == kov::ERR && text.starts_with("process failed\n\tat ");
  });
  EXPECT_GE(errors, kPasses);
  service.onServer([&](LoopServer& server) {
    EXPECT_GE(throws->calls, kPasses);
    EXPECT_TRUE(server.hasRequests());
    server.freeRequest(throws);
  });
  service.onServer([](LoopServer& server) { EXPECT_FALSE(server.pumpRunning()); });
}

// ---- a peer that does not read its replies ----

// Small socket buffers on both ends, so the bound is met after thousands of
// pings rather than millions.
constexpr int kSocketBuffer = 4096;

// A connected peer, past the handshake, whose socket buffers and those of
// its client are small.
int SmallBufferedPeer(InProcessService& service) {
  const int fd = Connect(service.port, kSocketBuffer);
  Handshake(fd);
  service.withClient([&](LoopServer& server, Client& c) {
    int size = kSocketBuffer;
    uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(server.handleOf(&c));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(uv_send_buffer_size(handle, &size), 0);
    EXPECT_EQ(uv_recv_buffer_size(handle, &size), 0);
  });
  return fd;
}

// Sends pings without reading until the client is held: its unwritten
// replies at the bound and the socket taking nothing more. Checks on the way
// that nothing the client holds passes its bound. The bytes sent.
size_t PingUntilHeld(InProcessService& service, int fd) {
  constexpr size_t kPingsPerSend = 1024;
  constexpr size_t kMaxSent = 64 * 1024 * 1024;
  std::string pings;
  for (size_t i = 0; i < kPingsPerSend; ++i) pings += kPing;
  size_t sent = 0;
  bool held = false;
  while (!held && sent < kMaxSent && !::testing::Test::HasFailure()) {
    const size_t offset = sent % pings.size();
    const ssize_t n = send(fd, pings.data() + offset, pings.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    EXPECT_TRUE(n > 0 || errno == EAGAIN) << strerror(errno);
    if (n > 0) sent += static_cast<size_t>(n);
    service.withClient([&](LoopServer& server, Client& c) {
      const uint32_t writes = c.pendingWrites();
      EXPECT_LE(writes, Client::kMaxPendingWrites);
      EXPECT_LE(uv_stream_get_write_queue_size(server.handleOf(&c)), Client::kMaxPendingBytes);
      EXPECT_LE(c.input().queue().unreadBytes(), Client::kReadBlockSize);
      // Held: nothing more goes out or comes in until the peer reads.
      held = n < 0 && writes == Client::kMaxPendingWrites;
    });
  }
  EXPECT_TRUE(held) << sent << " bytes of pings sent, and the client is still not held";
  return sent;
}

// Pings from a peer that never reads: once the socket takes no more replies,
// the client stops reading from the peer while its unwritten replies are at
// the bound, and what it holds stays bounded; once the peer reads, every
// ping is answered.
TEST(ClientMemory, PeerThatDoesNotReadIsHeldWithinTheBound) {
  InProcessService service;
  const int fd = SmallBufferedPeer(service);
  const size_t sent = PingUntilHeld(service, fd);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Every complete ping is answered once the peer reads.
  const size_t replies = sent / kPing.size();
  const std::string got = Receive(fd, replies * kPingReply.size());
  ASSERT_EQ(got.size(), replies * kPingReply.size());
  std::string expected;
  for (size_t i = 0; i < replies; ++i) expected += kPingReply;
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(service.waitFor([](Client& c) { return c.pendingWrites() == 0; }));
  close(fd);
}

// The held peer resets its connection: the first write that fails closes
// the client, and that write with the ones the close cancels leave one
// WARN line that counts them.
TEST(ClientLostWrites, HeldPeerThatResetsLeavesOneLineCountingThem) {
  InProcessService service;
  const int fd = SmallBufferedPeer(service);
  std::string address;
  service.withClient([&](LoopServer&, Client& c) { address = c.ipAddress(); });
  PingUntilHeld(service, fd);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(fd);

  ASSERT_TRUE(service.waitForNoClient());
  std::vector<std::string> writes;
  service.onLog([&](const std::vector<std::pair<kov::LogLevel, std::string>>& lines) {
    for (const auto& [level, text] : lines) {
      if (text.find("Send to client [" + address + "]") != std::string::npos) writes.push_back(text);
    }
  });
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_TRUE(writes[0].ends_with("writes lost: " + std::to_string(Client::kMaxPendingWrites))) << writes[0];
}

// A peer that resets before the service has taken its connection: the
// prelude cannot be written, and the connection is dropped with one WARN
// line, never listed or counted; the next peer is served.
TEST(ClientLostWrites, PeerGoneBeforeThePreludeIsNeverListed) {
  InProcessService service;
  // The loop takes the connection only after this has run.
  service.onLoop([&] {
    const int fd = Connect(service.port);
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
  });
  const int fd = Connect(service.port);
  Handshake(fd);
  SendAll(fd, kPing);
  EXPECT_EQ(Receive(fd, kPingReply.size()), kPingReply);

  std::vector<std::string> lines;
  service.onLog([&](const std::vector<std::pair<kov::LogLevel, std::string>>& all) {
    for (const auto& line : all) lines.push_back(line.second);
  });
  size_t writes = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("Send to client [")) {
      ++writes;
      EXPECT_TRUE(line.ends_with("; writes lost: 1")) << line;
    }
    EXPECT_EQ(line.find("отключился"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("Общее количество подключений")) << line;
  }
  EXPECT_EQ(writes, 1U);
  close(fd);
}

}  // namespace
