/*
 * Drives the dispatcher, the listening channel and the client channel with real sockets, mostly
 * one call of `process` at a time, so that the effect of a single pass can be checked. The test
 * channels write what happens to them into objects outside themselves, because the dispatcher
 * deletes channels during a pass. Probe channels on a silent socket pair show the order of calls
 * and the fate of a channel. The loopback fixture puts a listener into the dispatcher and connects
 * a peer to it. Peer and dispatcher share one thread, so a test has to run passes between its
 * steps on the peer.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure_capture.h"
#include "fake_clock.h"
#include "kov_netio.h"
#include "kov_tasks.h"
#include "kov_unix.h"

namespace {

using kov::Buffer;
using kov::Channel;
using kov::ChannelDispatcher;
using kov::ClientChannel;
using kov::ServerChannel;
using kov::Socket;
using kov::SocketAddress;
using kov::SocketException;
using kov_test::FakeClock;
using kov_test::LogCapture;

// In network byte order, so it goes into `sin_addr` and is compared with the stored peer address
// without conversion.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

template <typename Body>
std::string socketError(Body&& body) {
  return kov_test::thrownText<SocketException>(body);
}

// Gets the expected text by throwing the library's own error for the same code and context. The
// tests thereby fix the error code and the named call, not the wording of the system's message.
std::string errorText(int code, const std::string& context) {
  return socketError([&] { kov::ThrowSocketError(code, context.c_str()); });
}

std::vector<std::string> errLines() {
  std::vector<std::string> out;
  for (const auto& [level, text] : LogCapture::lines()) {
    if (level == kov::ERR) out.push_back(text);
  }
  return out;
}

// A block over a string; `alive` counts the blocks not yet deleted.
class TextBlock : public Buffer {
 public:
  TextBlock(std::string bytes, int* alive) : bytes(std::move(bytes)), alive(alive) {
    // The parameter of the same name has been moved from by now, so the size must come from the
    // member.
    end = static_cast<uint32_t>(this->bytes.size());
    ++*alive;
  }
  ~TextBlock() override { --*alive; }
  void clear() override {
    // Makes the whole string unread again: for "hello" pos is 0 and end is 5.
    pos = 0;
    end = static_cast<uint32_t>(bytes.size());
  }
  uint8_t* buff() override { return reinterpret_cast<uint8_t*>(bytes.data()); }

 private:
  std::string bytes;
  int* alive;
};

// What happened to a channel; outlives it, as the dispatcher deletes it.
struct Events {
  std::string received;
  // One entry for each received block, so its size also tells how many deliveries there were.
  std::vector<uint32_t> blockEnds;
  // One entry for each `writed` call: {5, 6} means two sends of 5 and 6 bytes, not 11 bytes at
  // once.
  std::vector<unsigned> writes;
  int idles = 0;
  bool deleted = false;
};

// A connected channel owning its descriptor, with hooks for the test.
class TestClient : public ClientChannel {
 public:
  // Takes over the descriptor. With -1 the channel has no socket and the destructor closes
  // nothing.
  TestClient(int fd, Events* events) : fd(fd), events(events) {}
  ~TestClient() override {
    if (fd >= 0) close(fd);
    events->deleted = true;
  }

  SOCKET handle() const override { return fd; }
  // The block belongs to this method once it is called. Its unread bytes lie from pos up to end
  // and are copied before the delete. The hook runs last, when the block is gone, and may queue an
  // answer or change the state.
  void received(Buffer* b) override {
    events->blockEnds.push_back(b->end);
    events->received.append(reinterpret_cast<const char*>(b->buff()) + b->pos, b->end - b->pos);
    // Shows that the block came from the default allocation of 64 KiB, as this class does not
    // replace it.
    EXPECT_NE(dynamic_cast<kov::FixedBuffer<65536>*>(b), nullptr);
    EXPECT_EQ(b->pos, 0u);
    delete b;
    if (onReceived) onReceived(*this);
  }
  void idle() override {
    ++events->idles;
    if (onIdle) onIdle(*this);
  }
  void writed(unsigned n) override { events->writes.push_back(n); }

  // Hands the block to the channel, which deletes it after sending or in its own destructor.
  void queue(Buffer* b) { _sendQueue.offer(b); }
  int state() const { return _state; }
  void setState(int s) { _state = s; }
  uint32_t discarded() const { return _discarded; }
  Buffer* sendBuff() const { return _sendBuff; }
  void setSendBuff(Buffer* b) { _sendBuff = b; }

  std::function<void(TestClient&)> onReceived;
  std::function<void(TestClient&)> onIdle;
  int fd;

 private:
  Events* events;
};

// A listener whose accepted channels are TestClients sharing `accepted`.
class TestServer : public ServerChannel {
 public:
  TestServer(int fd, Events* accepted, bool* deleted) : fd(fd), accepted(accepted), deleted(deleted) {}
  ~TestServer() override {
    close(fd);
    *deleted = true;
  }
  SOCKET handle() const override { return fd; }
  // Each call makes one accept().
  int readable(ChannelDispatcher& d) override {
    ++accepts;
    return ServerChannel::readable(d);
  }
  // Either refuses the socket by throwing, or wraps it in a TestClient, after moving it to a
  // higher number when asked.
  Channel* createChannel(SOCKET s) override {
    if (refusedSocket != nullptr) {
      *refusedSocket = s;
      throw std::runtime_error("no channel for it");
    }
    if (moveAcceptedTo > 0) {
      // F_DUPFD picks the lowest free number from the given one upwards, so 1600 yields 1600 or
      // more. The first descriptor is closed afterwards, which leaves the channel with the sole
      // one to own.
      const int moved = fcntl(s, F_DUPFD, moveAcceptedTo);
      close(s);
      s = moved;
    }
    // Keeps pointing at the channel even after that is deleted. A test that waits for another
    // connection must set it to null first.
    last = new TestClient(s, accepted);
    // Runs before the dispatcher gets the channel, so hooks set here are in place for its first
    // event.
    if (onCreated) onCreated(*last);
    return last;
  }

  int fd;
  Events* accepted;
  int accepts = 0;
  TestClient* last = nullptr;
  int moveAcceptedTo = 0;
  // When set, createChannel stores its socket there and throws.
  int* refusedSocket = nullptr;
  bool* deleted;
  std::function<void(TestClient&)> onCreated;
};

// A channel whose every callback runs `action`; records the order of calls.
class ProbeChannel : public Channel {
 public:
  // The descriptor is borrowed and not closed here, which lets many probes share one end of a
  // pair.
  ProbeChannel(int id, int fd, std::vector<int>* calls, bool* deleted = nullptr)
      : id(id), fd(fd), calls(calls), deleted(deleted) {}
  ~ProbeChannel() override {
    if (deleted != nullptr) *deleted = true;
  }
  SOCKET handle() const override { return fd; }
  // Without an action the answer is 0, which keeps the channel in the dispatcher, while 1 takes it
  // out undeleted. In `idle` the result of the action is ignored.
  int readable(ChannelDispatcher&) override {
    calls->push_back(id);
    return action ? action(*this) : 0;
  }
  void writable() override {}
  void idle() override {
    calls->push_back(id);
    if (action) action(*this);
  }
  bool wantWrite() override { return false; }
  void setState(int s) { _state = s; }

  int id;
  int fd;
  std::function<int(ProbeChannel&)> action;

 private:
  std::vector<int>* calls;
  bool* deleted;
};

// The cast needs a queue that holds nothing but ProbeChannels, so it must not be used while a
// TestServer or TestClient is queued.
std::vector<int> queuedIds(const kov::Queue<Channel>& q) {
  std::vector<int> ids;
  for (Channel* c = q.head; c != nullptr; c = c->next) ids.push_back(static_cast<ProbeChannel*>(c)->id);
  return ids;
}

// Compares addresses and never reads through `channel`, so it can be asked about a channel that is
// already deleted.
bool isQueued(const kov::Queue<Channel>& q, const Channel* channel) {
  for (Channel* c = q.head; c != nullptr; c = c->next) {
    if (c == channel) return true;
  }
  return false;
}

// Takes `c` out of the queue without deleting it.
void unlink(kov::Queue<Channel>& q, Channel* c) {
  // Empties the queue and offers the others again in the same order. The caller then holds `c` and
  // must put it back or delete it.
  kov::Queue<Channel> rest;
  while (Channel* e = q.poll()) {
    if (e != c) rest.offer(e);
  }
  q = rest;
}

// A connected pair whose ends never become readable unless written to.
class QuietPair {
 public:
  // Both ends stay open for the life of the object, since closing one would make the other report
  // a hang-up and count as readable.
  QuietPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~QuietPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2]{-1, -1};
};

// Changes the soft descriptor limit until the end of the scope.
class FileLimit {
 public:
  FileLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
  bool set(rlim_t soft) {
    // Starts from the saved limits, so the hard limit stays as it is and the destructor can raise
    // the soft one again. A hard limit below the wish gives false, on which a test can fail or
    // skip.
    rlimit l = saved;
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < soft) return false;
    l.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  // The lowest free descriptor: with it as the limit, the next one fails.
  static rlim_t lowestFree(int open) {
    // Duplicating from 0 takes the lowest free number, and closing gives it back. With 0 to 9 in
    // use the result is 10, and a limit of 10 allows just 0 to 9, so the next open or accept fails
    // with EMFILE.
    const int probe = fcntl(open, F_DUPFD, 0);
    close(probe);
    return static_cast<rlim_t>(probe);
  }

 private:
  rlimit saved{};
};

TEST(ChannelDispatcherTest, EmptyDispatcherReturnsFalseWithoutWaiting) {
  ChannelDispatcher d;
  // Taken as milliseconds this would be a wait of about 49 days, so the test would hang if an
  // empty dispatcher waited at all.
  EXPECT_FALSE(d.process(0xFFFFFFFF));
}

TEST(ChannelDispatcherTest, OnePassTakes1024AndAppendsThemInReverseBehindTheRest) {
  QuietPair quiet;
  std::vector<int> calls;
  ChannelDispatcher d;
  // The dispatcher owns the probes from here on and deletes those still queued when it goes.
  for (int i = 0; i < 1500; ++i) d._channels.offer(new ProbeChannel(i, quiet.fds[0], &calls));

  EXPECT_TRUE(d.process(0));

  std::vector<int> handled;
  for (int i = 1023; i >= 0; --i) handled.push_back(i);
  EXPECT_EQ(calls, handled);
  // The 476 channels that were not taken, 1024 to 1499, stay in front. The handled ones follow as
  // 1023 down to 0, so the next pass begins with those that have waited longest.
  std::vector<int> expected;
  for (int i = 1024; i < 1500; ++i) expected.push_back(i);
  expected.insert(expected.end(), handled.begin(), handled.end());
  EXPECT_EQ(queuedIds(d._channels), expected);
}

TEST(ChannelDispatcherTest, ChannelStateAfterCallbacksDecidesItsFate) {
  // With `readable` set the action runs from `readable`, otherwise from `idle`, so the cases cover
  // both callbacks. `queued` and `deleted` are both false when the dispatcher lets go of a channel
  // without deleting it.
  struct Case {
    const char* name;
    bool readable;
    std::function<int(ProbeChannel&)> action;
    bool queued;
    bool deleted;
    std::string logged;  // start of the ERR line, "" for none
  };
  const Case cases[] = {
      {"stays active", false, [](ProbeChannel&) { return 0; }, true, false, ""},
      {"half closed stays", false, [](ProbeChannel& c) {
         c.setState(Channel::HALF_CLOSED);
         return 0;
       }, true, false,
       ""},
      {"closed is deleted", true, [](ProbeChannel& c) {
         c.setState(Channel::CLOSED);
         return 0;
       }, false, true, ""},
      {"unknown state is dropped", false, [](ProbeChannel& c) {
         // A value that is none of the channel states: the channel leaves the queue but is not
         // deleted.
         c.setState(7);
         return 0;
       }, false, false, ""},
      {"readable 1 leaves the dispatcher", true,
       [](ProbeChannel& c) {
         // CLOSED alone would get the channel deleted. Setting it here shows that a result of 1
         // counts first and the state is no longer acted upon.
         c.setState(Channel::CLOSED);
         return 1;
       }, false, false, ""},
      {"library error deletes", false, [](ProbeChannel&) -> int { throw kov::Exception("idle failed"); }, false,
       true, "idle failed\n\tat "},
      {"standard error deletes", true, [](ProbeChannel&) -> int { throw std::runtime_error("read failed"); },
       false, true, "read failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietPair quiet, busy;
    if (c.readable) {
      // One unread byte makes the other end readable, so the pass calls `readable` on the probe
      // instead of `idle`.
      ASSERT_EQ(write(busy.fds[1], "x", 1), 1);
    }
    std::vector<int> calls;
    bool deleted = false;
    ChannelDispatcher d;
    // The neighbours are handled before and after the channel under test.
    d._channels.offer(new ProbeChannel(1, quiet.fds[0], &calls));
    auto* probe = new ProbeChannel(2, busy.fds[0], &calls, &deleted);
    probe->action = c.action;
    d._channels.offer(probe);
    d._channels.offer(new ProbeChannel(3, quiet.fds[0], &calls));

    LogCapture log;
    EXPECT_TRUE(d.process(0));

    // Channel 1 comes after the probe in the reversed order, so its call shows that an exception
    // from the probe does not end the pass.
    EXPECT_EQ(calls, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(deleted, c.deleted);
    if (!deleted) {
      EXPECT_EQ(isQueued(d._channels, probe), c.queued);
    }
    EXPECT_EQ(queuedIds(d._channels).size(), c.queued ? 3u : 2u);
    const std::vector<std::string> errors = errLines();
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // `rfind` from position 0 tests for a prefix, as a library error is logged with its stack
      // trace behind the message.
      EXPECT_EQ(errors[0].rfind(c.logged, 0), 0u) << errors[0];
    }
    // The dispatcher has given this probe up without deleting it, so the test has to.
    if (!deleted && !c.queued) delete probe;
  }
}

TEST(ChannelDispatcherTest, ForeignExceptionLeavesThePassWithNoChannelLost) {
  QuietPair quiet;
  std::vector<int> calls;
  ChannelDispatcher d;
  for (int i = 1; i <= 3; ++i) d._channels.offer(new ProbeChannel(i, quiet.fds[0], &calls));
  // Sets the action on the middle channel. In the reversed order one channel is then already
  // handled and one still to come when the exception leaves `process`.
  static_cast<ProbeChannel*>(d._channels.head->next)->action = [](ProbeChannel&) -> int { throw kov::ThreadDeath(); };

  EXPECT_THROW(d.process(0), kov::ThreadDeath);
  // Channel 1 gets no call in this pass, yet it must be back in the queue along with the thrower.
  EXPECT_EQ(calls, (std::vector<int>{3, 2}));
  EXPECT_EQ(queuedIds(d._channels), (std::vector<int>{3, 2, 1}));
}

TEST(ChannelDispatcherTest, FailedWaitReturnsTakenChannelsInTheirOrder) {
  QuietPair quiet;
  std::vector<int> calls;
  ChannelDispatcher d;
  // Six more than one pass takes, so the failure must put 1024 channels back in front of others
  // that never left the queue.
  for (int i = 0; i < 1030; ++i) d._channels.offer(new ProbeChannel(i, quiet.fds[0], &calls));
  std::vector<int> all;
  for (int i = 0; i < 1030; ++i) all.push_back(i);

  std::string error;
  {
    // poll refuses more entries than the descriptor limit.
    FileLimit limit;
    ASSERT_TRUE(limit.set(kov::ChannelDispatcher::kMaxPassChannels - 1));
    error = socketError([&] { d.process(0); });
  }
  EXPECT_EQ(error, errorText(EINVAL, "ChannelDispatcher:select"));
  EXPECT_TRUE(calls.empty());
  // The order is the one before the pass, not the reversed one of a finished pass, since no
  // channel was handled.
  EXPECT_EQ(queuedIds(d._channels), all);
  // The walk from the head does not look at the tail pointer. If it were stale, the next `offer`
  // would link the channel in the wrong place.
  EXPECT_EQ(static_cast<ProbeChannel*>(d._channels.tail)->id, 1029);

  // The queue is whole again: the next pass works on it.
  EXPECT_TRUE(d.process(0));
  EXPECT_EQ(calls.size(), 1024u);
}

// An empty handler is needed: the default action of SIGALRM ends the process, and an ignored
// signal would not interrupt the wait.
void ignoreSignal(int) {}

TEST(ChannelDispatcherTest, InterruptedWaitHandlesTheChannelsAsNotReady) {
  QuietPair quiet;
  std::vector<int> calls;
  ChannelDispatcher d;
  auto* probe = new ProbeChannel(1, quiet.fds[0], &calls);
  d._channels.offer(probe);

  struct sigaction action{}, previous{};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  // Fires once after 20 ms, as the interval stays zero. That is far below the 60 seconds of the
  // wait.
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  LogCapture log;
  // Nothing gets ready: the wait ends only through the signal.
  EXPECT_TRUE(d.process(60000));
  sigaction(SIGALRM, &previous, nullptr);

  // The interrupted wait counts as one in which nothing got ready, so the channel has its `idle`
  // call and stays queued without an error.
  EXPECT_EQ(calls, std::vector<int>{1});
  EXPECT_TRUE(isQueued(d._channels, probe));
  EXPECT_TRUE(errLines().empty());
}

// A listening channel on 127.0.0.1 and a blocking peer socket.
class ChannelLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so the system picks a free one. `SocketLocalAddress` reads it back for the
    // peer to connect to.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    int on = 1;
    // Without this an accept with no connection waiting would block the whole test instead of
    // failing with EAGAIN.
    ASSERT_EQ(ioctl(fd, FIONBIO, &on), 0);
    kov::SocketLocalAddress(fd, listenAddr);
    // The dispatcher owns the listener. This pointer is for looking at it and must not be used
    // after `serverDeleted` is set.
    server = new TestServer(fd, &accepted, &serverDeleted);
    d._channels.offer(server);
  }

  void connectPeer() {
    peer.Create(Socket::STREAM);
    // Completes before the listener accepts, because the system finishes the handshake for
    // connections in the backlog. The passes that follow do the accept.
    peer.Connect(listenAddr, 1000);
    ASSERT_TRUE(pumpUntil([&] { return server->last != nullptr; }));
  }

  // Passes until `done` holds; false when it never does.
  bool pumpUntil(const std::function<bool()>& done) {
    // The condition is checked before each pass, so none runs once it holds. With nothing
    // happening, 200 passes of 50 ms give up after about 10 seconds.
    for (int i = 0; i < 200 && !done(); ++i) d.process(50);
    return done();
  }

  // Receives on the peer until `size` bytes or the end of the stream.
  std::string peerRead(size_t size) {
    std::string got;
    char chunk[4096];
    peer.SetTimeout(2000);
    while (got.size() < size) {
      // Asks for no more than is still missing, so bytes beyond `size` stay in the socket for a
      // later check.
      const unsigned n = peer.Recv(chunk, static_cast<unsigned>(std::min(size - got.size(), sizeof(chunk))));
      if (n == 0) break;
      got.append(chunk, n);
    }
    return got;
  }

  // True when the peer sees the end of the stream.
  bool peerSeesEnd() {
    char c;
    peer.SetTimeout(2000);
    // `recv` gives 0 just for an orderly end. A reset gives -1 and waiting data gives 1, and both
    // count as false.
    return peer.WaitForRead(2000) && recv(peer.Handle(), &c, 1, 0) == 0;
  }

  // Declared so that the dispatcher, and the channels it owns, go first.
  Events accepted;
  bool serverDeleted = false;
  SocketAddress listenAddr{};
  Socket peer;
  ChannelDispatcher d;
  TestServer* server = nullptr;
};

TEST_F(ChannelLoopbackTest, AcceptedChannelReceivesAndIsDeletedWhenThePeerLeaves) {
  const struct {
    const char* name;
    bool reset;
  } endings[] = {{"orderly close", false}, {"reset", true}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    // Both endings use the same listener and record, so the traces of the first connection must go
    // before the second one is awaited.
    accepted = Events{};
    server->last = nullptr;
    connectPeer();
    TestClient* channel = server->last;

    SocketAddress local{};
    peer.GetLocalEndPoint(&local);
    EXPECT_EQ(channel->peer()->address, kLoopback);
    EXPECT_EQ(channel->peer()->port, local.port);
    EXPECT_EQ(channel->addr()->port, listenAddr.port);
    EXPECT_EQ(fcntl(channel->fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);

    peer.Send("hello", 5);
    ASSERT_TRUE(pumpUntil([&] { return accepted.received == "hello"; }));
    EXPECT_EQ(accepted.blockEnds, std::vector<uint32_t>{5});

    if (ending.reset) {
      // Lingering with a time of zero makes the close send a reset instead of the normal end of
      // stream.
      linger hard{1, 0};
      ASSERT_EQ(setsockopt(peer.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
    }
    LogCapture log;
    peer.Close();
    ASSERT_TRUE(pumpUntil([&] { return accepted.deleted; }));
    // Still the one block of "hello": the end of the connection is not delivered as an empty
    // block, and neither ending is logged as an error.
    EXPECT_EQ(accepted.blockEnds.size(), 1u);
    EXPECT_TRUE(errLines().empty());
    EXPECT_FALSE(isQueued(d._channels, channel));
    EXPECT_TRUE(isQueued(d._channels, server));
  }
}

TEST_F(ChannelLoopbackTest, AcceptedChannelIsAppendedAtItsAcceptanceAmidThePass) {
  QuietPair quiet;
  std::vector<int> calls;
  // The fixture has queued the listener first. It is taken out so that it can stand between the
  // two probes.
  unlink(d._channels, server);
  auto* before = new ProbeChannel(1, quiet.fds[0], &calls);
  auto* after = new ProbeChannel(2, quiet.fds[0], &calls);
  d._channels.offer(before);
  d._channels.offer(server);
  d._channels.offer(after);
  peer.Create(Socket::STREAM);
  peer.Connect(listenAddr, 1000);
  // The pass below does not wait, so the connection must be visible on the listener beforehand.
  ASSERT_TRUE(kov::WaitSocket(server->fd, kov::WAIT_READ, 2000));

  EXPECT_TRUE(d.process(0));

  ASSERT_NE(server->last, nullptr);
  std::vector<Channel*> order;
  for (Channel* c = d._channels.head; c != nullptr; c = c->next) order.push_back(c);
  // The pass goes from `after` to the server to `before`. The new channel is queued while the
  // server is still being handled, so it lands ahead of the server, which is appended when its own
  // turn ends.
  EXPECT_EQ(order, (std::vector<Channel*>{after, server->last, server, before}));
}

TEST_F(ChannelLoopbackTest, QueuedBlocksGoOutOneSendPerPassAndAreFreed) {
  connectPeer();
  TestClient* channel = server->last;
  int alive = 0;
  channel->queue(new TextBlock("hello", &alive));
  channel->queue(new TextBlock(" world", &alive));

  EXPECT_TRUE(d.process(1000));
  EXPECT_EQ(accepted.writes, std::vector<unsigned>{5});
  EXPECT_TRUE(d.process(1000));
  EXPECT_EQ(accepted.writes, (std::vector<unsigned>{5, 6}));
  // Both blocks were sent before this read, so it checks their order and not just their sizes.
  EXPECT_EQ(peerRead(11), "hello world");
  // The fully sent last block goes when the next pass asks for more.
  EXPECT_EQ(alive, 1);
  d.process(0);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(channel->sendBuff(), nullptr);
}

TEST_F(ChannelLoopbackTest, LargeBlockGoesOutInPiecesIntact) {
  connectPeer();
  TestClient* channel = server->last;
  const int small = 4096;
  // A small send buffer cannot take the 1 MiB block at once, which forces partial sends that
  // continue from the block's pos.
  ASSERT_EQ(setsockopt(channel->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  std::string big(1 << 20, '\0');
  // The first term alone repeats after 256 bytes. The second shifts the pattern every 251 bytes,
  // so a lost, doubled or swapped piece is likely to show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  int alive = 0;
  channel->queue(new TextBlock(big, &alive));

  std::string got;
  peer.SetTimeout(0);
  char chunk[65536];
  for (int i = 0; i < 5000 && got.size() < big.size(); ++i) {
    // Sending and reading take turns on this thread: the peer must be drained for the socket to
    // accept more, and the inner loop must end for the next pass to run.
    d.process(100);
    while (unsigned n = peer.Recv(chunk, sizeof(chunk))) got.append(chunk, n);
  }
  EXPECT_TRUE(got == big) << got.size();
  EXPECT_GT(accepted.writes.size(), 1u);
  unsigned total = 0;
  for (unsigned n : accepted.writes) total += n;
  EXPECT_EQ(total, big.size());
}

TEST_F(ChannelLoopbackTest, ClosingSendsTheRestShutsDownAndDiscardsUpTo16384Bytes) {
  int alive = 0;
  server->onCreated = [&](TestClient& c) {
    c.onReceived = [&](TestClient& self) {
      self.queue(new TextBlock("bye", &alive));
      // The answer is queued before the state changes. CLOSING still lets it out, and the sending
      // side is shut down after it, which leads to HALF_CLOSED.
      self.setState(Channel::CLOSING);
    };
  };
  connectPeer();
  TestClient* channel = server->last;
  peer.Send("request", 7);
  ASSERT_TRUE(pumpUntil([&] { return channel->state() == Channel::HALF_CLOSED; }));
  EXPECT_EQ(peerRead(3), "bye");
  EXPECT_TRUE(peerSeesEnd());

  // Thrown away, not received, until 16384 bytes in all.
  const std::string junk(16383, 'j');
  peer.Send(junk.data(), static_cast<unsigned>(junk.size()));
  // One byte short of the limit, so the channel must still be there. The data may arrive in
  // several passes, hence the wait for the sum.
  ASSERT_TRUE(pumpUntil([&] { return channel->discarded() == 16383; }));
  EXPECT_EQ(channel->state(), Channel::HALF_CLOSED);
  EXPECT_FALSE(accepted.deleted);
  EXPECT_EQ(accepted.received, "request");

  peer.Send("j", 1);
  // This byte brings the sum to 16384, and the channel goes although the peer has not closed.
  ASSERT_TRUE(pumpUntil([&] { return accepted.deleted; }));
  EXPECT_EQ(accepted.received, "request");
  EXPECT_EQ(alive, 0);
}

TEST_F(ChannelLoopbackTest, HalfClosedChannelGoesWhenThePeerCloses) {
  connectPeer();
  TestClient* channel = server->last;
  // Nothing queued: the sending side is shut down in the pass that sets it.
  channel->onIdle = [](TestClient& self) { self.setState(Channel::CLOSING); };
  EXPECT_TRUE(d.process(0));
  // One pass goes from the `idle` call through CLOSING to HALF_CLOSED, as there is no block to
  // wait for.
  EXPECT_EQ(channel->state(), Channel::HALF_CLOSED);
  EXPECT_TRUE(peerSeesEnd());

  peer.Close();
  ASSERT_TRUE(pumpUntil([&] { return accepted.deleted; }));
  // The one call is from the pass above. A half closed channel is waited on for the peer's end but
  // gets no further `idle`.
  EXPECT_EQ(accepted.idles, 1);
}

TEST_F(ChannelLoopbackTest, DescriptorsAbove1024AreServed) {
  FileLimit limit;
  if (!limit.set(2048)) GTEST_SKIP() << "descriptor limit too low";
  // The duplicate refers to the same listening socket, so closing the low number does not stop the
  // listening. The server gets the new number, which its destructor then closes.
  const int high = fcntl(server->fd, F_DUPFD, 1500);
  ASSERT_GE(high, 1500);
  close(server->fd);
  server->fd = high;
  server->moveAcceptedTo = 1600;
  int alive = 0;
  server->onCreated = [&](TestClient& c) {
    c.onReceived = [&](TestClient& self) { self.queue(new TextBlock("pong", &alive)); };
  };
  connectPeer();
  TestClient* channel = server->last;
  // Checks that the move took place, since otherwise the test would pass with low descriptors and
  // prove nothing.
  ASSERT_GE(channel->fd, 1600);

  peer.Send("ping", 4);
  ASSERT_TRUE(pumpUntil([&] { return accepted.received == "ping"; }));
  ASSERT_TRUE(pumpUntil([&] { return accepted.writes.size() == 1; }));
  EXPECT_EQ(peerRead(4), "pong");
  peer.Close();
  ASSERT_TRUE(pumpUntil([&] { return accepted.deleted; }));
  EXPECT_EQ(alive, 0);
}

TEST_F(ChannelLoopbackTest, PassingAcceptFailuresPauseTheListenerAndAreLoggedOncePerBurst) {
  constexpr uint64_t kPause = ServerChannel::kAcceptPauseMs;
  FakeClock clock;
  const std::string context = "accept(handle=" + std::to_string(server->fd) + ")";
  // A first connection, its channel's first pass and the expected text run
  // every path once before the sanitizers lose their own descriptors below.
  connectPeer();
  EXPECT_TRUE(d.process(0));
  // Built while descriptors are free, because making the error text may itself need one.
  const std::string outOfFiles = errorText(EMFILE, context);
  // Starts the count afresh, so that the numbers below are accepts made after the first
  // connection.
  server->accepts = 0;
  server->last = nullptr;
  Socket waiting(Socket::STREAM);
  // The connection is made before the limit is lowered, as the peer's socket needs a descriptor
  // too. It then waits in the backlog through all the failures.
  waiting.Connect(listenAddr, 1000);
  ASSERT_TRUE(kov::WaitSocket(server->fd, kov::WAIT_READ, 2000));
  LogCapture log;
  {
    FileLimit limit;
    ASSERT_TRUE(limit.set(FileLimit::lowestFree(server->fd)));
    EXPECT_TRUE(d.process(0));
    EXPECT_EQ(server->accepts, 1);
    // The first failure of a burst is logged at once, and the two later ones are counted silently.
    EXPECT_EQ(errLines(), std::vector<std::string>{outOfFiles});
    // The connection still waits, but the resting listener is not tried.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(d.process(0));
    // One millisecond before the end of the pause there is still no try. The step of 1 below
    // reaches the end, and the next pass makes the second accept.
    clock.advance(kPause - 1);
    EXPECT_TRUE(d.process(0));
    EXPECT_EQ(server->accepts, 1);
    // After each pause one more try, failing without a line of its own.
    clock.advance(1);
    EXPECT_TRUE(d.process(0));
    EXPECT_EQ(server->accepts, 2);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(d.process(0));
    clock.advance(kPause);
    EXPECT_TRUE(d.process(0));
    EXPECT_EQ(server->accepts, 3);
  }
  EXPECT_EQ(errLines(), std::vector<std::string>{outOfFiles});
  EXPECT_FALSE(serverDeleted);
  EXPECT_TRUE(isQueued(d._channels, server));
  EXPECT_EQ(server->last, nullptr);

  // With descriptors free again the connection is taken once the pause is
  // over, and the burst is told with its count.
  EXPECT_TRUE(d.process(0));
  // The limit is lifted, but the pause from the third failure still runs, so this pass makes no
  // accept.
  EXPECT_EQ(server->accepts, 3);
  clock.advance(kPause);
  EXPECT_TRUE(d.process(0));
  EXPECT_EQ(server->accepts, 4);
  EXPECT_NE(server->last, nullptr);
  // The success ends the burst, and its second line gives the number of failures: accepts 1 to 3
  // failed, accept 4 worked.
  EXPECT_EQ(errLines(), (std::vector<std::string>{outOfFiles, outOfFiles + ", 3 times in a row"}));

  // Woken with nothing to accept (EAGAIN): a new burst, told at once, and
  // no shortage, so the next connection is taken without a pause.
  EXPECT_EQ(server->readable(d), 0);
  EXPECT_EQ(errLines(), (std::vector<std::string>{outOfFiles, outOfFiles + ", 3 times in a row",
                                                  errorText(EAGAIN, context)}));
  EXPECT_TRUE(isQueued(d._channels, server));
  server->last = nullptr;
  Socket next(Socket::STREAM);
  next.Connect(listenAddr, 1000);
  ASSERT_TRUE(pumpUntil([&] { return server->last != nullptr; }));
  // Four accepts so far, the direct call with nothing waiting as the fifth, and this connection as
  // the sixth. A further failed try in between would show here.
  EXPECT_EQ(server->accepts, 6);
}

TEST_F(ChannelLoopbackTest, WaitEndsWhenAListenerPauseDoes) {
  FakeClock clock;
  // Every path once, the error of a failed accept included, before the
  // sanitizers lose their own descriptors below.
  connectPeer();
  EXPECT_TRUE(d.process(0));
  server->accepts = 0;
  try {
    kov::ThrowSocketError(EMFILE, "accept");
  } catch (const kov::SocketException& e) {
    EXPECT_NE(e.what(), nullptr);
  }
  LogCapture log;
  Socket waiting(Socket::STREAM);
  waiting.Connect(listenAddr, 1000);
  ASSERT_TRUE(kov::WaitSocket(server->fd, kov::WAIT_READ, 2000));
  {
    FileLimit limit;
    ASSERT_TRUE(limit.set(FileLimit::lowestFree(server->fd)));
    // Called directly rather than by a pass, so the failure happens at a known fake time and the
    // lowered limit covers this call alone.
    EXPECT_EQ(server->readable(d), 0);  // EMFILE: the listener rests
  }
  // Leaves 1 ms of the pause, which is how long the wait below should last.
  clock.advance(ServerChannel::kAcceptPauseMs - 1);
  // The resting listener is all there is; a wait not cut to the end of its
  // pause would last for weeks here.
  EXPECT_TRUE(d.process(0xFFFFFFFF));
  // The pass in which the pause runs out makes no accept yet. The listener is just kept for the
  // next one.
  EXPECT_EQ(server->accepts, 1);
  EXPECT_TRUE(isQueued(d._channels, server));
}

TEST_F(ChannelLoopbackTest, SocketOfAFailedCreateChannelIsClosed) {
  int refused = -1;
  server->refusedSocket = &refused;
  peer.Create(Socket::STREAM);
  peer.Connect(listenAddr, 1000);
  LogCapture log;
  ASSERT_TRUE(pumpUntil([&] { return serverDeleted; }));
  // The exception passes out of the listener's `readable`, so the dispatcher logs its text and
  // deletes the listener, as for any other channel.
  EXPECT_EQ(errLines(), std::vector<std::string>{"no channel for it"});
  // No channel owns the accepted socket, so it must not stay open.
  ASSERT_GE(refused, 0);
  // Cleared so that EBADF can come from nothing but the `fcntl` call, which fails that way for a
  // number that is not open.
  errno = 0;
  EXPECT_EQ(fcntl(refused, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(peerSeesEnd());
}

TEST(ServerChannelTest, BrokenListenerIsDeleted) {
  // A socket that never listened: poll reports it hung up, accept fails.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  Events unused;
  bool deleted = false;
  ChannelDispatcher d;
  d._channels.offer(new TestServer(fd, &unused, &deleted));
  LogCapture log;
  EXPECT_TRUE(d.process(0));
  EXPECT_TRUE(deleted);
  // EINVAL is no passing failure like EMFILE or EAGAIN: the listener is deleted instead of
  // resting.
  EXPECT_EQ(d._channels.head, nullptr);
  const std::vector<std::string> errors = errLines();
  ASSERT_EQ(errors.size(), 1u);
  const std::string expected = errorText(EINVAL, "accept(handle=" + std::to_string(fd) + ")");
  // The newline shows that more lines follow the message here, while the passing failures are
  // logged as the bare text.
  EXPECT_EQ(errors[0].rfind(expected + "\n", 0), 0u) << errors[0];
}

TEST(ServerChannelTest, NeverWrites) {
  Events unused;
  bool deleted = false;
  // Lives on the stack and never enters a dispatcher, which would try to delete it.
  TestServer server(socket(AF_INET, SOCK_STREAM, 0), &unused, &deleted);
  EXPECT_FALSE(server.wantWrite());
  EXPECT_EQ(kov_test::failedAssertion([&] { server.writable(); }), "false");
}

TEST_F(ChannelLoopbackTest, EndPointsAreAskedOnceAndFailuresNameTheCall) {
  connectPeer();
  TestClient* channel = server->last;
  // Copies, since the channel returns pointers: comparing through those would hold the cached
  // value against itself.
  const SocketAddress remote = *channel->peer();
  const SocketAddress local = *channel->addr();
  // With the handle gone, only the cache can answer.
  const int fd = channel->fd;
  channel->fd = -1;
  EXPECT_EQ(channel->peer()->port, remote.port);
  EXPECT_EQ(channel->addr()->port, local.port);
  EXPECT_EQ(channel->peer()->address, kLoopback);
  // Put back so that the destructor closes the socket when the dispatcher deletes the channel.
  channel->fd = fd;

  Events events;
  // No end point has been asked for yet, so both calls reach the system and fail on the handle -1.
  TestClient unconnected(-1, &events);
  EXPECT_EQ(socketError([&] { unconnected.peer(); }), errorText(EBADF, "getpeername(handle=-1,len=16)"));
  EXPECT_EQ(socketError([&] { unconnected.addr(); }), errorText(EBADF, "getsockname(handle=-1,len=16)"));
}

TEST(ClientChannelTest, FailedReceiveAndSendNameTheirCall) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  Events events;
  int alive = 0;
  ChannelDispatcher d;
  auto* channel = new TestClient(fd, &events);
  const std::string h = std::to_string(fd);
  // Called outside the dispatcher, so the exception comes straight here and the channel lives on
  // for the second half.
  EXPECT_EQ(socketError([&] { channel->readable(d); }), errorText(ENOTCONN, "recv(handle=" + h + ",size=65536)"));

  // Through the dispatcher the failed send costs the channel.
  channel->queue(new TextBlock("hello", &alive));
  d._channels.offer(channel);
  LogCapture log;
  EXPECT_TRUE(d.process(0));
  EXPECT_TRUE(events.deleted);
  // The unsent block is freed together with the channel that owned it.
  EXPECT_EQ(alive, 0);
  const std::vector<std::string> errors = errLines();
  ASSERT_EQ(errors.size(), 1u);
  const std::string expected = errorText(EPIPE, "::send(handle=" + h + ",b->size()=5)");
  EXPECT_EQ(errors[0].rfind(expected + "\n", 0), 0u) << errors[0];
}

TEST(ClientChannelTest, PeekBufferMovesToTheNextBlockAndFreesSentOnes) {
  Events events;
  TestClient channel(-1, &events);
  int alive = 0;
  auto* first = new TextBlock("ab", &alive);
  auto* second = new TextBlock("cd", &alive);
  auto* third = new TextBlock("ef", &alive);
  // Puts the block in the place of the one being sent, with the other two queued behind it.
  channel.setSendBuff(first);
  channel.queue(second);
  channel.queue(third);

  // One of two bytes is sent, so the block stays current. With pos equal to end it is used up, and
  // the call deletes it and takes the next one from the queue.
  first->pos = 1;
  EXPECT_EQ(channel.peekBuffer(), first);
  first->pos = 2;
  EXPECT_EQ(channel.peekBuffer(), second);
  // The block is unlinked from the queue when it becomes current, so `third` is reachable through
  // the queue alone.
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(alive, 2);
  second->pos = 2;
  // Asking whether there is something to write also moves on: it frees `second` and makes `third`
  // current. With `third` used up it leaves no current block and says false.
  EXPECT_TRUE(channel.wantWrite());
  EXPECT_EQ(channel.sendBuff(), third);
  third->pos = 2;
  EXPECT_FALSE(channel.wantWrite());
  EXPECT_EQ(channel.sendBuff(), nullptr);
  EXPECT_EQ(alive, 0);
}

TEST(ClientChannelTest, DeletingTheChannelFreesUnsentBlocks) {
  int alive = 0;
  Events events;
  auto* channel = new TestClient(-1, &events);
  // One block is current and two are queued. The destructor has to free both kinds, as the current
  // one is no longer in the queue.
  channel->setSendBuff(new TextBlock("a", &alive));
  channel->queue(new TextBlock("b", &alive));
  channel->queue(new TextBlock("c", &alive));
  delete channel;
  EXPECT_EQ(alive, 0);
}

TEST(ClientChannelTest, DefaultBlocksAreEmpty64KiBAndReceivedOnesAreDeleted) {
  // Replaces nothing but the handle, so the calls below reach the default methods of the library
  // class.
  class Plain : public ClientChannel {
   public:
    SOCKET handle() const override { return -1; }
  } plain;
  Buffer* b = plain.allocateBuffer();
  EXPECT_EQ(b->pos, 0u);
  EXPECT_EQ(b->end, 65536u);
  EXPECT_EQ(b->next, nullptr);
  // Moves both bounds away from their first values, so that `clear` has something to restore.
  b->pos = 10;
  b->end = 20;
  b->clear();
  EXPECT_EQ(b->pos, 0u);
  EXPECT_EQ(b->end, 65536u);
  plain.received(b);
  int alive = 0;
  // The 64 KiB block above has no counter, so a counted block shows that the default `received`
  // deletes what it gets.
  plain.received(new TextBlock("x", &alive));
  EXPECT_EQ(alive, 0);
}

TEST(ChannelDispatcherTest, DestroyingTheDispatcherDeletesQueuedChannels) {
  bool deleted = false;
  std::vector<int> calls;
  {
    ChannelDispatcher d;
    // The descriptor -1 does no harm, as no pass runs and the channel is just queued and deleted.
    d._channels.offer(new ProbeChannel(1, -1, &calls, &deleted));
  }
  EXPECT_TRUE(deleted);
}

}  // namespace
