#include "kov_netio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "failure_capture.h"
#include "kov_tasks.h"

namespace {

using kov::ServerSocket;
using kov::Socket;
using kov::SocketAddress;
using kov::SocketException;
using kov::SocketStream;

// Addresses are kept in network byte order, while ports in SocketAddress are plain host-order
// numbers. Mixing the two up would break each comparison with an endpoint.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

std::string addrText(const SocketAddress& a) {
  return "{family:2,addr:" + std::to_string(a.address) + ",port:" + std::to_string(a.port) + "}";
}

// Fixes the expected exception type to SocketException, so callers can compare the returned
// message as a whole.
template <typename Body>
std::string socketError(Body&& body) {
  return kov_test::thrownText<SocketException>(body);
}

// With i * 7 alone the bytes would repeat every 256, and all 32768-byte chunks would look alike.
// The i / 251 term shifts them: byte 0 is 0, byte 256 is 1 and byte 32768 is 130, so a lost or
// swapped chunk is noticed.
std::vector<char> pattern(size_t size) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Reads until `size` bytes have arrived or the stream ends.
std::vector<char> readAll(kov::InputStream& in, size_t size) {
  std::vector<char> got(size);
  size_t have = 0;
  while (have < size) {
    // Read may return fewer bytes than asked for, so each call continues at the current offset and
    // asks only for the remainder.
    const unsigned n = in.Read(got.data() + have, static_cast<unsigned>(size - have));
    // Zero stands for a time-out as well as a closed peer. Both end the loop, and the shortfall
    // shows as a shorter result.
    if (n == 0) break;
    have += n;
  }
  got.resize(have);
  return got;
}

// A failed ASSERT leaves only this helper; the caller goes on, with the failure already recorded.
void setBuffers(Socket& s, int bytes) {
  ASSERT_EQ(setsockopt(s.Handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)), 0);
  ASSERT_EQ(setsockopt(s.Handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)), 0);
}

// A listener on 127.0.0.1 and a connected client/server pair over it.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, so test runs do not collide. The real number is
    // known only after Bind, hence the GetLocalEndPoint call below.
    listener.Bind(SocketAddress{kLoopback, 0});
    listener.Listen();
    listener.GetLocalEndPoint(&listenAddr);
  }

  // `bufferBytes` > 0 caps both socket buffers, so that sends block early.
  void connectPair(int bufferBytes = 0) {
    client.Create(Socket::STREAM);
    // The client's buffers are set before Connect because TCP settles its window scaling during
    // the handshake. The server has no handle until Accept, so its buffers can only follow
    // afterwards.
    if (bufferBytes > 0) setBuffers(client, bufferBytes);
    // One thread can do both steps: the kernel completes the handshake for a listening socket and
    // queues the connection until Accept takes it.
    client.Connect(listenAddr, 1000);
    listener.Accept(server, &acceptedFrom, 1000);
    ASSERT_TRUE(server.IsOpen());
    if (bufferBytes > 0) setBuffers(server, bufferBytes);
  }

  ServerSocket listener{true};
  SocketAddress listenAddr{};
  SocketStream client;
  SocketStream server;
  SocketAddress acceptedFrom{};
};

TEST(SocketErrorTest, MessagesJoinTextCodeAndContext) {
  char system[256];
  // The GNU strerror_r returns the text and may leave the buffer unused, so the return value is
  // what counts. Code 32 is expected to carry the system's wording, unlike the other rows, whose
  // texts are spelled out.
  const std::string epipe = strerror_r(EPIPE, system, sizeof(system));
  const struct {
    int code;
    const char* context;
    std::string expected;
  } cases[] = {
      {110, "x", "Timeout while attempting connection (110): x"},
      {111, "", "Connection refused at server (111): "},
      {9, "close", "Bad descriptor (9): close"},
      {13, "c",
       "The user tried to connect to a broadcast address without having the socket broadcast flag  enabled. (13): c"},
      {32, "y", epipe + " (32): y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socketError([&] { kov::ThrowSocketError(c.code, c.context); }), c.expected) << c.code;
  }
  // A socket error is an input/output error.
  EXPECT_THROW(kov::ThrowSocketError(5, "z"), kov::IOException);
}

TEST_F(LoopbackTest, ConnectAndAcceptReportBothEndPoints) {
  client.Create(Socket::STREAM);
  // Uses the overload that takes a host text and a port; connectPair covers the one that takes a
  // SocketAddress.
  client.Connect("127.0.0.1", listenAddr.port, 1000);
  SocketStream accepted;
  SocketAddress from{};
  listener.Accept(accepted, &from, 1000);
  ASSERT_TRUE(accepted.IsOpen());

  SocketAddress clientLocal{};
  SocketAddress clientRemote{};
  client.GetLocalEndPoint(&clientLocal);
  client.GetRemoteEndPoint(&clientRemote);
  EXPECT_EQ(clientRemote.address, kLoopback);
  EXPECT_EQ(clientRemote.port, listenAddr.port);
  // The address reported by Accept and the client's own local address are one endpoint seen from
  // both sides, so they must match although the client never chose a port.
  EXPECT_EQ(from.address, clientLocal.address);
  EXPECT_EQ(from.port, clientLocal.port);

  SocketAddress viaHandle{};
  kov::SocketLocalAddress(client.Handle(), viaHandle);
  EXPECT_EQ(viaHandle.port, clientLocal.port);
}

TEST_F(LoopbackTest, AcceptWithNothingPendingChangesNothing) {
  Socket target;
  // Recognisable values, so that any write to the output address would show. An accept that finds
  // nothing leaves both arguments alone and does not throw.
  SocketAddress from{1, 2};
  listener.Accept(target, &from, 0);
  EXPECT_FALSE(target.IsOpen());
  EXPECT_EQ(from.address, 1u);
  EXPECT_EQ(from.port, 2);
}

TEST_F(LoopbackTest, HundredThousandBytesArriveIntact) {
  connectPair();
  const std::vector<char> sent = pattern(100000);
  std::vector<char> got;
  // Reading has to run alongside the write: if 100000 bytes exceed what the two socket buffers
  // hold, Write blocks until someone drains them. The join below also makes it valid to look at
  // got.
  std::thread reader([&] { got = readAll(server, sent.size()); });
  client.Write(sent.data(), static_cast<unsigned>(sent.size()));
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST_F(LoopbackTest, SlowSendIsReportedAfterWholeChunks) {
  connectPair(4096);
  const std::vector<char> sent = pattern(100000);
  std::vector<char> got;
  kov_test::LogCapture log;
  std::thread reader([&] {
    // Small buffers and a reader that stays idle for 700 ms keep Send blocked long enough to be
    // reported as slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    got = readAll(server, sent.size());
  });
  client.Send(sent.data(), static_cast<unsigned>(sent.size()));
  reader.join();
  EXPECT_EQ(got, sent);

  bool sawTotal = false;
  // Two kinds of line may appear: progress lines, which are optional, and the total time, which
  // must occur at least once.
  for (const auto& [level, text] : kov_test::LogCapture::lines()) {
    EXPECT_EQ(level, kov::WARN) << text;
    const std::string progress = "!net Socket::Send transfered ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (text.rfind(progress, 0) == 0) {
      // Progress is only ever reported between chunks of 32768.
      const std::string tail = text.substr(progress.size());
      const unsigned done = static_cast<unsigned>(std::stoul(tail));
      // 100000 bytes are three chunks of 32768 and a rest of 1696, so the possible progress values
      // are 32768, 65536 and 98304.
      EXPECT_EQ(done % 32768, 0u) << text;
      EXPECT_LT(done, 100000u) << text;
      EXPECT_EQ(tail, std::to_string(done) + " of 100000");
    } else {
      EXPECT_EQ(text.rfind("!net Socket::Send time: ", 0), 0u) << text;
      EXPECT_NE(text.find(" size: 100000"), std::string::npos) << text;
      sawTotal = true;
    }
  }
  EXPECT_TRUE(sawTotal);
}

TEST_F(LoopbackTest, EmptySendSendsAndLogsNothing) {
  connectPair();
  kov_test::LogCapture log;
  client.Send("x", 0);
  EXPECT_TRUE(kov_test::LogCapture::lines().empty());
  // With a zero time-out Read does not wait, and its 0 shows that no byte reached the peer.
  server.SetTimeout(0);
  char byte;
  EXPECT_EQ(server.Read(&byte, 1), 0u);
}

TEST_F(LoopbackTest, ReadReturnsZeroOnTimeoutAndOnPeerClose) {
  connectPair();
  server.SetTimeout(0);
  char buffer[8];
  EXPECT_EQ(server.Read(buffer, sizeof(buffer)), 0u);
  EXPECT_FALSE(server.WaitForRead(0));
  // Read gave 0 here too, so Eof is what tells an idle connection from a closed one.
  EXPECT_FALSE(server.Eof());

  client.Send("abc", 3);
  EXPECT_TRUE(server.WaitForRead(1000));
  EXPECT_EQ(server.Available(), 3u);
  EXPECT_FALSE(server.Eof());
  EXPECT_EQ(server.Read(buffer, sizeof(buffer)), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  client.Close();
  // The end of a stream counts as readable. Waiting for it first makes sure the close has arrived
  // before Eof is asked.
  ASSERT_TRUE(server.WaitForRead(1000));
  EXPECT_TRUE(server.Eof());
  server.SetTimeout(1000);
  EXPECT_EQ(server.Read(buffer, sizeof(buffer)), 0u);
}

TEST_F(LoopbackTest, SendToResetPeerThrowsWithoutSignal) {
  connectPair();
  // Lingering switched on with zero seconds makes Close reset the connection instead of ending it
  // in order.
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(server.Handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
  server.Close();
  // A reset also wakes a read wait. Without this step the first Send could be accepted into the
  // buffers before the reset arrives.
  ASSERT_TRUE(client.WaitForRead(1000));
  const std::vector<char> data = pattern(100000);
  // Either error may come first; a SIGPIPE would end the test program.
  const std::string text = socketError([&] {
    // The second call runs only if the first one did not throw, because the exception leaves the
    // whole body.
    client.Send(data.data(), static_cast<unsigned>(data.size()));
    client.Send(data.data(), static_cast<unsigned>(data.size()));
  });
  // The size in the message is that of the chunk being sent, 32768, not the 100000 bytes passed to
  // Send.
  const std::string context = "): send(handle=" + std::to_string(client.Handle()) + ",sendSize=32768)";
  EXPECT_TRUE(text.find(" (32" + context) != std::string::npos || text.find(" (104" + context) != std::string::npos)
      << text;
}

TEST_F(LoopbackTest, VectorSendGathersSixteenPieces) {
  connectPair();
  std::vector<std::string> parts;
  kov::IOVector pieces[kov::MAX_IOVECTOR_BUFFERS];
  std::string whole;
  for (int i = 0; i < kov::MAX_IOVECTOR_BUFFERS; ++i) {
    // Piece i holds i + 1 copies of its own letter (a, bb, ccc and so on), so a wrong order or
    // length changes the joined text.
    parts.push_back(std::string(static_cast<size_t>(i + 1), static_cast<char>('a' + i)));
    whole += parts.back();
  }
  // A separate loop, because the pieces point into the strings. Growing the vector moves the
  // strings, and short ones keep their characters inside the string object, so pointers taken
  // during the first loop would dangle.
  for (int i = 0; i < kov::MAX_IOVECTOR_BUFFERS; ++i) {
    pieces[i] = kov::IOVector{static_cast<uint32_t>(parts[i].size()), parts[i].data()};
  }
  client.WriteVector(pieces, kov::MAX_IOVECTOR_BUFFERS);
  const std::vector<char> got = readAll(server, whole.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), whole);
}

TEST_F(LoopbackTest, VectorSendFinishesAfterPartialSends) {
  connectPair(65536);
  // A send time-out makes sendmsg give up part-way while the reader is slow.
  const timeval sendTimeout{0, 100000};
  ASSERT_EQ(setsockopt(client.Handle(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout)), 0);
  const size_t pieceSize = 256 * 1024;
  const std::vector<char> all = pattern(pieceSize * kov::MAX_IOVECTOR_BUFFERS);
  kov::IOVector pieces[kov::MAX_IOVECTOR_BUFFERS];
  for (int i = 0; i < kov::MAX_IOVECTOR_BUFFERS; ++i) {
    // The pieces lie end to end in one pattern, so resuming at a wrong offset after a partial send
    // would shift or repeat bytes. The storage must outlive SendVector, since the pieces only
    // point into it.
    pieces[i] = kov::IOVector{static_cast<uint32_t>(pieceSize), all.data() + i * pieceSize};
  }
  std::vector<char> got;
  std::thread reader([&] {
    std::vector<char> block(65536);
    while (got.size() < all.size()) {
      // Pausing before each read of at most 64 KiB keeps the sender's buffer full.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const unsigned n = server.Read(block.data(), static_cast<unsigned>(block.size()));
      if (n == 0) break;
      got.insert(got.end(), block.begin(), block.begin() + n);
    }
  });
  client.SendVector(pieces, kov::MAX_IOVECTOR_BUFFERS);
  reader.join();
  EXPECT_EQ(got.size(), all.size());
  // Compared as a bool, so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(got == all);
}

TEST(SocketConnectTest, RefusedConnectionThrowsAtOnce) {
  // Bound but not listening: the port stays ours and refuses.
  Socket idle(Socket::STREAM);
  idle.Bind(SocketAddress{kLoopback, 0});
  SocketAddress target{};
  idle.GetLocalEndPoint(&target);

  Socket s(Socket::STREAM);
  // The allowance of 60000 ms must not be used up: a refusal ends the attempt at once. The message
  // carries the handle and the target address.
  EXPECT_EQ(socketError([&] { s.Connect(target, 60000); }),
            "Connection refused at server (111): connect(handle=" + std::to_string(s.Handle()) +
                ",addr=" + addrText(target) + ")");
  // A failed Connect leaves the handle open; closing it stays with the owner.
  EXPECT_TRUE(s.IsOpen());
}

TEST(SocketConnectTest, UnansweredConnectionTimesOut) {
  // A listener whose queue is full drops new connection requests.
  Socket listener(Socket::STREAM);
  listener.Bind(SocketAddress{kLoopback, 0});
  // On Linux a backlog of 0 still admits one finished connection. The socket named queued takes
  // that place, so the next request gets no answer.
  ASSERT_EQ(listen(listener.Handle(), 0), 0);
  SocketAddress target{};
  listener.GetLocalEndPoint(&target);
  Socket queued(Socket::STREAM);
  queued.Connect(target, 1000);

  Socket s(Socket::STREAM);
  const int oneRetry = 1;
  // One retry and a limit of 300 ms shorten the kernel's own patience, which would otherwise hold
  // the attempt for minutes.
  ASSERT_EQ(setsockopt(s.Handle(), IPPROTO_TCP, TCP_SYNCNT, &oneRetry, sizeof(oneRetry)), 0);
  const unsigned giveUpMs = 300;
  ASSERT_EQ(setsockopt(s.Handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &giveUpMs, sizeof(giveUpMs)), 0);
  EXPECT_EQ(socketError([&] { s.Connect(target, 0); }),
            "Timeout while attempting connection (110): connect(handle=" + std::to_string(s.Handle()) +
                ",addr=" + addrText(target) + ")");
}

TEST(SocketConnectTest, PendingErrorIsRaisedOnceByCheckError) {
  Socket closed;
  // On a socket that was never opened, CheckError returns without throwing.
  closed.CheckError();

  // A datagram to a port nobody serves leaves ECONNREFUSED pending.
  Socket idle(Socket::DATAGRAM);
  idle.Bind(SocketAddress{kLoopback, 0});
  SocketAddress target{};
  idle.GetLocalEndPoint(&target);
  // Closing frees the port while its number stays in target, which gives a destination that nobody
  // serves.
  idle.Close();

  Socket s(Socket::DATAGRAM);
  // Connecting a datagram socket sends nothing, but it ties the socket to one peer. Only then does
  // Linux hand the ICMP refusal back to it as a pending error.
  s.Connect(target, 0);
  const kov::IOVector piece{4, "ping"};
  s.SendVector(&piece, 1);
  // A pending error makes the socket readable, so this waits for the refusal without consuming it.
  ASSERT_TRUE(s.WaitForRead(1000));
  EXPECT_EQ(socketError([&] { s.CheckError(); }), "Connection refused at server (111): ");
  // Fetching the error clears it, so a second check finds nothing and must not throw.
  s.CheckError();
}

TEST(SocketDatagramTest, VectorSendToArrivesAsOneDatagram) {
  Socket receiver(Socket::DATAGRAM);
  receiver.Bind(SocketAddress{kLoopback, 0});
  SocketAddress to{};
  receiver.GetLocalEndPoint(&to);
  Socket sender(Socket::DATAGRAM);
  // Bound explicitly so that the local address is definite; an unbound sender would have no
  // address to compare with the one received.
  sender.Bind(SocketAddress{kLoopback, 0});
  SocketAddress senderAddr{};
  sender.GetLocalEndPoint(&senderAddr);

  // The empty piece in the middle must neither end the datagram nor split it: 3 + 0 + 2 bytes
  // arrive as one message of 5.
  const kov::IOVector pieces[] = {{3, "abc"}, {0, ""}, {2, "de"}};
  sender.SendVectorTo(pieces, 3, to);
  sender.SendTo("xyz", 3, to);

  receiver.SetTimeout(1000);
  char buffer[16];
  SocketAddress from{};
  // The buffer has room for both messages, so getting exactly 5 and then 3 bytes proves that
  // datagram borders are kept.
  ASSERT_EQ(receiver.RecvFrom(buffer, sizeof(buffer), &from), 5u);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_EQ(from.address, senderAddr.address);
  EXPECT_EQ(from.port, senderAddr.port);
  ASSERT_EQ(receiver.RecvFrom(buffer, sizeof(buffer), nullptr), 3u);
  EXPECT_EQ(std::string(buffer, 3), "xyz");

  receiver.SetTimeout(0);
  EXPECT_EQ(receiver.RecvFrom(buffer, sizeof(buffer), &from), 0u);
}

TEST(SocketOptionsTest, OptionsReachTheSocket) {
  auto option = [](const Socket& s, int level, int name) {
    // Starts at -1 so that a failed query is not taken for an option that is off.
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(getsockopt(s.Handle(), level, name, &value, &len), 0);
    return value;
  };
  Socket broadcast(Socket::BROADCAST);
  EXPECT_NE(option(broadcast, SOL_SOCKET, SO_BROADCAST), 0);
  EXPECT_EQ(option(broadcast, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  Socket datagram(Socket::DATAGRAM);
  EXPECT_EQ(option(datagram, SOL_SOCKET, SO_BROADCAST), 0);

  Socket stream(Socket::STREAM);
  // The sense is inverted: Nagle off means TCP_NODELAY on.
  stream.EnableNagle(false);
  EXPECT_NE(option(stream, IPPROTO_TCP, TCP_NODELAY), 0);
  stream.EnableNagle(true);
  EXPECT_EQ(option(stream, IPPROTO_TCP, TCP_NODELAY), 0);
  stream.SetReuseAddr();
  EXPECT_NE(option(stream, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_GT(stream.GetSendBuffer(), 0);
  // Not connected: shutting the sending side down is not an error.
  stream.Shutdown(Socket::SEND);
}

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter below first compares this value.
// Where it is not defined, the filter and its test are left out.
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef NATIVE_AUDIT_ARCH
// Makes every later setsockopt of this process fail with ENOMEM; false when
// the system refuses the filter.
bool failSetsockopt() {
  // Jump counts are numbers of instructions to skip. A matching architecture skips the first
  // ALLOW; any other one is allowed straight away. Then setsockopt falls through to the ENOMEM
  // result, while other calls skip it and reach the last ALLOW. Adding an instruction means
  // recounting the jumps.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The no-new-privileges flag has to come first: without it the kernel refuses a filter from an
  // unprivileged process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A constructor that throws runs no destructor, so the handle it opened must
// be closed before the error leaves it. The filter is for good, so the check
// runs in a child process.
TEST(SocketOptionsTest, FailedBroadcastOptionClosesTheNewHandle) {
  // Exit codes are the only channel from the child back to the test.
  enum : int { kClosed = 0, kLeaked = 1, kNoFilter = 2, kNoError = 3 };
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // socket() takes the lowest free descriptor.
    const int next = dup(STDERR_FILENO);
    // Closing the duplicate frees its number again, so next is the descriptor the constructor's
    // socket() call will receive.
    close(next);
    if (!failSetsockopt()) _exit(kNoFilter);
    try {
      Socket s(Socket::BROADCAST);
      // The child leaves through _exit on each path, so it neither returns into the test runner
      // nor flushes output buffers copied from the parent.
      _exit(kNoError);
    } catch (const SocketException&) {
    }
    // EBADF for that number means the descriptor is no longer open, so the constructor closed it
    // before throwing.
    _exit(fcntl(next, F_GETFD) == -1 && errno == EBADF ? kClosed : kLeaked);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "seccomp filters are not available";
  EXPECT_EQ(WEXITSTATUS(status), kClosed);
}
#endif

TEST_F(LoopbackTest, ReopeningClosesTheHandleHeld) {
  connectPair();
  // Each peer sees its connection end when the handle held is replaced.
  auto peerSeesEnd = [](SocketStream& peer) { return peer.WaitForRead(1000) && peer.Eof(); };

  SocketStream second;
  second.Create(Socket::STREAM);
  second.Connect(listenAddr, 1000);
  // Case one: accepting into a socket that is already open drops its old connection, whose peer is
  // client.
  listener.Accept(server, nullptr, 1000);
  EXPECT_TRUE(peerSeesEnd(client));

  // Case two: attaching a fresh handle drops the connection to second.
  server.Attach(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(peerSeesEnd(second));

  SocketStream accepted;
  second.Create(Socket::STREAM);
  second.Connect(listenAddr, 1000);
  listener.Accept(accepted, nullptr, 1000);
  // Case three: Create on a connected socket drops that connection, even though the new socket is
  // of another type.
  second.Create(Socket::DATAGRAM);
  EXPECT_TRUE(peerSeesEnd(accepted));

  accepted.Close();
  EXPECT_FALSE(accepted.IsOpen());
}

// Interrupting a wait shows the slice it was in: the failure names it.
class WaitSliceTest : public ::testing::Test {
 protected:
  // Empty, but it has to exist: the default action of SIGUSR1 ends the process, and an ignored
  // signal would not interrupt the wait.
  static void onSignal(int) {}

  void SetUp() override {
    // The struct keyword is needed because a function has the same name. The flags stay zero, so
    // SA_RESTART is not requested.
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  }
  void TearDown() override { sigaction(SIGUSR1, &previous, nullptr); }

  // Runs `wait` while another thread interrupts it after 100 ms.
  std::string interrupted(const std::function<void()>& wait) {
    // Taken here because inside the lambda pthread_self would name the interrupter. The signal
    // must go to the thread that is waiting.
    const pthread_t self = pthread_self();
    std::thread interrupter([self] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(self, SIGUSR1);
    });
    const std::string text = socketError(wait);
    // Joined before returning, since destroying a joinable std::thread ends the program.
    interrupter.join();
    return text;
  }

  struct sigaction previous {};
};

TEST_F(WaitSliceTest, LongWaitsRunInSlicesOfAtMost500Ms) {
  Socket s(Socket::DATAGRAM);
  s.Bind(SocketAddress{kLoopback, 0});
  const std::string handle = std::to_string(s.Handle());
  const std::string eintr = "Interrupted system call (4): ";
  // The signal comes after 100 ms, inside the first slice. A wait of 60000 ms is cut to 500, while
  // 300 is shorter than a slice and stays as it is. EINTR surfaces as an error rather than being
  // retried.
  EXPECT_EQ(interrupted([&] { s.WaitForRead(60000); }), eintr + "select(handle=" + handle + ",timeout=500)");
  EXPECT_EQ(interrupted([&] { s.WaitForRead(300); }), eintr + "select(handle=" + handle + ",timeout=300)");

  kov::SocketSet set;
  set.Add(s, nullptr, 0);
  EXPECT_EQ(interrupted([&] { set.WaitRead(60000); }), eintr + "SocketSet::Wait");

}

class BodyThread : public kov::Thread {
 public:
  // The parameter hides the member of the same name: the initializer moves the parameter into the
  // member.
  explicit BodyThread(std::function<void()> body) : body(std::move(body)) {}
  void Execute() override { body(); }

 private:
  std::function<void()> body;
};

class IdleCounter : public kov::IdleHook {
 public:
  // Constructing the hook on the thread that runs the body is enough to have it called; no other
  // registration is made here.
  void OnIdle() override { ++count; }
  int count = 0;
};

// Runs `body` on a kov::Thread and returns how many idle points it passed.
int idlePoints(const std::function<void()>& body) {
  int count = -1;
  std::promise<void> done;
  BodyThread thread([&] {
    {
      IdleCounter counter;
      body();
      count = counter.count;
    }
    // Set after the inner block, so the counter is destroyed and count is written before the
    // caller wakes.
    done.set_value();
  });
  EXPECT_EQ(thread.Start(), 0);
  // Terminate must not come earlier: a stop request ends a running wait with ThreadDeath, which
  // would cut the count short.
  done.get_future().wait();
  thread.Terminate();
  return count;
}

TEST_F(LoopbackTest, WaitsAndSendsYieldBetweenSlicesAndChunks) {
  connectPair();
  // A wait that runs out passes one idle point per slice. A zero wait is one slice, and 1200 ms is
  // 500 + 500 + 200, so three.
  EXPECT_EQ(idlePoints([&] { EXPECT_FALSE(server.WaitForRead(0)); }), 1);
  EXPECT_EQ(idlePoints([&] { EXPECT_FALSE(server.WaitForRead(1200)); }), 3);
  EXPECT_EQ(idlePoints([&] {
              kov::SocketSet set;
              set.Add(server, nullptr, 0);
              EXPECT_FALSE(set.WaitRead(1200));
            }),
            3);
  EXPECT_EQ(idlePoints([&] { EXPECT_TRUE(client.WaitForWrite(1000)); }), 0);

  const std::vector<char> data = pattern(100000);
  std::vector<char> got;
  std::thread reader([&] { got = readAll(server, 32768 + 32769 + data.size()); });
  // A send idles between chunks, not after the last one: 32768 bytes are one chunk and give 0,
  // 32769 are two and give 1, 100000 are four and give 3.
  EXPECT_EQ(idlePoints([&] { client.Send(data.data(), 32768); }), 0);
  EXPECT_EQ(idlePoints([&] { client.Send(data.data(), 32769); }), 1);
  EXPECT_EQ(idlePoints([&] { client.Send(data.data(), static_cast<unsigned>(data.size())); }), 3);
  reader.join();
  ASSERT_EQ(got.size(), 32768 + 32769 + data.size());

  // Pending data is seen without waiting.
  client.Send("z", 1);
  // Makes sure the byte has arrived, so that the zero wait below tests readiness and not delivery
  // speed.
  ASSERT_TRUE(server.WaitForRead(1000));
  EXPECT_EQ(idlePoints([&] { EXPECT_TRUE(server.WaitForRead(0)); }), 0);
}

TEST_F(LoopbackTest, StopRequestEndsAWaitAndKeepsTheSocket) {
  connectPair();
  std::promise<void> waiting;
  bool leftByDeath = false;
  BodyThread thread([&] {
    // Signals that the body is running, so the stop request does not arrive before the thread has
    // begun its work.
    waiting.set_value();
    try {
      server.WaitForRead(600000);
    } catch (const kov::ThreadDeath&) {
      leftByDeath = true;
      // Passed on so that the thread still ends by the exception that asked it to stop.
      throw;
    }
  });
  ASSERT_EQ(thread.Start(), 0);
  waiting.get_future().wait();
  thread.Terminate();
  // A plain bool is enough only because Terminate is relied on to return after the thread has
  // finished.
  EXPECT_TRUE(leftByDeath);
  EXPECT_TRUE(server.IsOpen());
  client.Send("k", 1);
  char byte = 0;
  EXPECT_EQ(server.Read(&byte, 1), 1u);
}

class CountingEvent : public kov::SocketEvent {
 public:
  void Notify(int param) override {
    // Recorded before the callback runs, so the list keeps the order of notification even if the
    // callback changes the set. The callback is optional, as calling an empty std::function would
    // throw.
    params.push_back(param);
    if (onNotify) onNotify(param);
  }
  std::vector<int> params;
  std::function<void(int)> onNotify;
};

TEST_F(LoopbackTest, SocketSetHoldsThirtyEntries) {
  connectPair();
  kov::SocketSet set;
  // One socket may be added many times; duplicates take up places like any other entry. A full set
  // answers false and keeps its count.
  for (int i = 0; i < kov::SocketSet::kMaxItems; ++i) EXPECT_TRUE(set.Add(client, nullptr, i));
  EXPECT_FALSE(set.Add(server, nullptr, 30));
  EXPECT_EQ(set.Count(), 30);
}

TEST_F(LoopbackTest, SocketSetNotifiesReadyEntriesInOrder) {
  connectPair();
  SocketStream quietClient;
  SocketStream quietServer;
  quietClient.Create(Socket::STREAM);
  quietClient.Connect(listenAddr, 1000);
  listener.Accept(quietServer, nullptr, 1000);

  CountingEvent event;
  kov::SocketSet readers;
  readers.Add(quietServer, &event, 1);
  readers.Add(server, &event, 2);
  // An entry without an event is ready like the others but notifies nobody, so 3 never shows up in
  // the recorded list.
  readers.Add(server, nullptr, 3);
  EXPECT_FALSE(readers.WaitRead(0));
  EXPECT_TRUE(event.params.empty());

  client.Send("!", 1);
  // An entry a callback adds is visited in the same walk.
  event.onNotify = [&](int param) {
    if (param == 2) readers.Add(server, &event, 4);
  };
  EXPECT_TRUE(readers.WaitRead(1000));
  // quietServer has no data, so 1 is missing. Entry 2 adds entry 4 at the end, and 4 does not
  // match the callback's condition, so nothing more is added.
  EXPECT_EQ(event.params, (std::vector<int>{2, 4}));

  CountingEvent readEvent;
  CountingEvent writeEvent;
  kov::SocketSet reads;
  kov::SocketSet writes;
  reads.Add(server, &readEvent, 7);
  writes.Add(quietClient, &writeEvent, 8);
  writes.Add(client, &writeEvent, 9);
  // The byte sent earlier is still unread, which keeps server readable. Both clients have room to
  // send, so the writers report 8 and then 9.
  EXPECT_TRUE(kov::SocketSet::Wait(&reads, &writes, 1000));
  EXPECT_EQ(readEvent.params, std::vector<int>{7});
  EXPECT_EQ(writeEvent.params, (std::vector<int>{8, 9}));
}

TEST_F(LoopbackTest, HandlesAbove1024AreWaitedOnSafely) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An fd_set has room for descriptors below 1024, so larger ones need another way of waiting. The
  // soft limit must allow such numbers first.
  const rlim_t wanted = 2048;
  if (limit.rlim_cur < wanted) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  connectPair();
  SocketStream high;
  // F_DUPFD gives the lowest free descriptor from 1500 upwards. The copy shares the connection
  // with server, so what the client sends can be read through it.
  high.Attach(fcntl(server.Handle(), F_DUPFD, 1500));
  ASSERT_GE(high.Handle(), 1500);

  high.SetTimeout(0);
  char buffer[4];
  EXPECT_EQ(high.Read(buffer, sizeof(buffer)), 0u);
  EXPECT_FALSE(high.WaitForRead(0));
  EXPECT_TRUE(high.WaitForWrite(0));
  EXPECT_TRUE(high.WaitForConnect(0));
  EXPECT_FALSE(high.Eof());

  CountingEvent event;
  kov::SocketSet set;
  set.Add(high, &event, 5);
  EXPECT_FALSE(set.WaitRead(0));
  client.Send("hi", 2);
  EXPECT_TRUE(set.WaitRead(1000));
  EXPECT_EQ(event.params, std::vector<int>{5});
  EXPECT_TRUE(set.WaitWrite(0));
  high.SetTimeout(1000);
  EXPECT_EQ(high.Read(buffer, sizeof(buffer)), 2u);

  if (limit.rlim_cur < wanted) {
    // Closed before the old limit returns, so this handle does not stay open above it.
    high.Close();
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(SocketAssertTest, BrokenPreconditionsNameTheirExpression) {
  // One entry more than allowed. The contents stay zero because the length check has to fire
  // before any piece is used.
  const kov::IOVector pieces[kov::MAX_IOVECTOR_BUFFERS + 1] = {};
  const struct {
    const char* expected;
    std::function<void()> body;
  } cases[] = {
      {"IsOpen()", [] { Socket().Send("x", 1); }},
      {"IsOpen()",
       [] {
         char b;
         SocketStream().Read(&b, 1);
       }},
      {"IsOpen()", [] { SocketStream().Available(); }},
      {"address", [] { Socket(Socket::STREAM).GetLocalEndPoint(nullptr); }},
      {"address", [] { Socket(Socket::STREAM).GetRemoteEndPoint(nullptr); }},
      {"handle", [] { kov::WaitSocket(0, kov::WAIT_READ, 0); }},
      {"socket.IsOpen()",
       [] {
         Socket closed;
         kov::SocketSet().Add(closed, nullptr, 0);
       }},
      {"write||read", [] { kov::SocketSet::Wait(nullptr, nullptr, 0); }},
      {"vector_len <= MAX_IOVECTOR_BUFFERS",
       [&] { Socket(Socket::STREAM).SendVector(pieces, kov::MAX_IOVECTOR_BUFFERS + 1); }},
      {"host_name", [] { kov::HostAddress(nullptr); }},
      {"host_name",
       [] {
         SocketAddress a;
         kov::GetSocketAddress(nullptr, &a);
       }},
      {"addr", [] { kov::GetSocketAddress("1.2.3.4", nullptr); }},
  };
  // The expected text is the asserted expression as written in the library, so renaming a
  // parameter there changes the result here.
  for (const auto& c : cases) EXPECT_EQ(kov_test::failedAssertion(c.body), c.expected);
}

uint32_t dotted(int a, int b, int c, int d) {
  // Copying the bytes in reading order gives network order on any host, the same layout as
  // kLoopback.
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                            static_cast<uint8_t>(d)};
  uint32_t address;
  memcpy(&address, bytes, sizeof(address));
  return address;
}

TEST(HostAddressTest, DottedAndNumericNames) {
  const struct {
    const char* name;
    uint32_t expected;
  } cases[] = {
      {"10.1.2.3", dotted(10, 1, 2, 3)},
      {"127.0.0.1", kLoopback},
      {"255.255.255.255", 0xFFFFFFFF},
      // Two dots: the resolver's own reading of a short numeric form.
      {"10.1.2", dotted(10, 1, 0, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(kov::HostAddress(c.name), c.expected) << c.name;
}

TEST(HostAddressTest, UnknownAndMalformedNamesAreNotFound) {
  for (const char* name : {"256.1.1.1", "1.2..3", "", "no-such-host.invalid"}) {
    try {
      kov::HostAddress(name);
      // Records the failure without leaving the loop, so the remaining names are still tried.
      ADD_FAILURE() << name;
    } catch (const kov::HostNotFoundSocketException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Хост с именем \"") + name + "\" не найден");
    }
  }
  EXPECT_STREQ(kov::HostNotFoundSocketException().what(), "Хост не найден");
}

TEST(HostAddressTest, HostAndPortTexts) {
  const struct {
    const char* text;
    uint32_t address;
    uint16_t port;
  } cases[] = {
      {"10.0.0.1:8080", dotted(10, 0, 0, 1), 8080},
      {"10.0.0.1", dotted(10, 0, 0, 1), 0},
      {"10.0.0.1:", dotted(10, 0, 0, 1), 0},
      {"10.0.0.1:65535", dotted(10, 0, 0, 1), 65535},
  };
  for (const auto& c : cases) {
    SocketAddress out{};
    kov::GetSocketAddress(c.text, &out);
    EXPECT_EQ(out.address, c.address) << c.text;
    EXPECT_EQ(out.port, c.port) << c.text;
  }

  // The host part is cut to 1024 characters: what follows is never read.
  const std::string longHost = "127.0.0." + std::string(1016, '0') + "99";
  SocketAddress out{};
  // The prefix of 8 characters and the 1016 zeros make exactly 1024, so the cut falls just before
  // 99 and leaves 127.0.0.0. The port is still found behind the overlong host.
  kov::GetSocketAddress((longHost + ":80").c_str(), &out);
  EXPECT_EQ(out.address, dotted(127, 0, 0, 0));
  EXPECT_EQ(out.port, 80);

  for (const char* text : {"10.0.0.1:70000", "10.0.0.1:-1", "10.0.0.1:99999999999999999999"}) {
    // Preset values show that a rejected port leaves the output untouched, address included,
    // although the host part was valid. The last text is too large even for 64 bits, and the error
    // repeats it as given.
    SocketAddress kept{7, 7};
    EXPECT_EQ(socketError([&] { kov::GetSocketAddress(text, &kept); }),
              std::string("Invalid argument (22): GetSocketAddress(port=") + (strchr(text, ':') + 1) + ")");
    EXPECT_EQ(kept.address, 7u);
    EXPECT_EQ(kept.port, 7);
  }
}

TEST(HostAddressTest, AddressTexts) {
  SocketAddress a{dotted(192, 168, 1, 2), 80};
  kov::LongString text;
  kov::HostAddressToString(text, a.address);
  EXPECT_STREQ(text.c_str(), "192.168.1.2");

  char ip[16];
  char port[6];
  kov::GetSocketAddressIPString(ip, port, a);
  EXPECT_STREQ(ip, "192.168.1.2");
  EXPECT_STREQ(port, "80");
  a = SocketAddress{dotted(255, 255, 255, 255), 65535};
  kov::GetSocketAddressIPString(ip, port, a);
  EXPECT_STREQ(ip, "255.255.255.255");
  EXPECT_STREQ(port, "65535");
}

}  // namespace
