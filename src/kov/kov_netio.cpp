// Socket classes, timed waits and host names.
#include "kov_netio.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kov_assert.h"
#include "kov_calendar.h"
#include "kov_log.h"
#include "kov_tasks.h"
#include "kov_unix.h"

namespace kov {

namespace {

// Longest single wait, so that kov::Idle runs at least this often.
constexpr unsigned kSliceMs = 500;
// A wait longer than this is noted in the log once.
constexpr unsigned kLongWaitMs = 10000;
// Send passes its data on in pieces of this size, so that Idle gets a turn between them.
constexpr unsigned kChunkSize = 32768;
// Serves Send twice: as the gap between two progress lines and as the total time from which a send
// is reported as slow.
constexpr unsigned kSlowSendMs = 500;
constexpr int kListenBacklog = 64;
// Bounds the host part that GetSocketAddress copies to its stack buffer; the terminator is extra.
constexpr size_t kMaxHostLength = 1024;
constexpr long kMaxPort = 65535;

// What poll reports for a socket that select would list as ready.
constexpr short kReadReady = POLLIN | POLLHUP | POLLERR;
// A hang-up or error counts as ready, so the caller goes on to its send and learns the cause there
// instead of waiting for the timeout.
constexpr short kWriteReady = POLLOUT | POLLHUP | POLLERR;

// SocketAddress holds the address in network byte order but the port in host order, so only the
// port is converted.
sockaddr_in toSockaddr(uint32 address, uint16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

// Undoes toSockaddr: the address is copied as it is and the port goes back to host order.
void fromSockaddr(const sockaddr_in& a, SocketAddress* out) {
  out->address = a.sin_addr.s_addr;
  out->port = ntohs(a.sin_port);
}

// "<call>(handle=H" as the head of a failure text.
StringBuffer callText(const char* call, SOCKET handle) {
  StringBuffer text;
  text.Append(call).Append("(handle=") << handle;
  return text;
}

void appendAddr(StringBuffer& text, const sockaddr_in& a) {
  text.Append("{family:") << static_cast<unsigned>(a.sin_family);
  text.Append(",addr:") << static_cast<unsigned>(a.sin_addr.s_addr);
  text.Append(",port:") << static_cast<unsigned>(ntohs(a.sin_port));
  text << '}';
}

[[noreturn]] void throwCall(const char* call, SOCKET handle) {
  // errno is saved before the text is built, because the allocations and formatting may change it.
  const int code = errno;
  StringBuffer text = callText(call, handle);
  text << ')';
  ThrowSocketError(code, text.c_str());
}

// Takes the code as an argument because Connect reports ETIMEDOUT after its retry loop, when errno
// may say something else.
[[noreturn]] void throwWithAddr(int code, const char* call, SOCKET handle, const sockaddr_in& a) {
  StringBuffer text = callText(call, handle);
  text.Append(",addr=");
  appendAddr(text, a);
  text << ')';
  ThrowSocketError(code, text.c_str());
}

// Names the argument that mattered, as in "setsockopt(handle=5,enable=1)". It must directly follow
// the failed call, since it reads errno itself.
[[noreturn]] void throwWithValue(const char* call, SOCKET handle, const char* name, long value) {
  const int code = errno;
  StringBuffer text = callText(call, handle);
  text.Append(",").Append(name).Append("=") << value;
  text << ')';
  ThrowSocketError(code, text.c_str());
}

[[noreturn]] void throwEndPoint(const char* call, SOCKET handle, const sockaddr_in& a, socklen_t len) {
  const int code = errno;
  StringBuffer text = callText(call, handle);
  text.Append(",addr=");
  appendAddr(text, a);
  text.Append(",len=") << static_cast<unsigned>(len);
  text << ')';
  ThrowSocketError(code, text.c_str());
}

void setIntOption(SOCKET handle, int level, int name, int value, const char* valueName) {
  if (setsockopt(handle, level, name, &value, sizeof(value)) != 0) throwWithValue("setsockopt", handle, valueName, value);
}

// Data already waiting: the wait can be skipped.
bool hasPendingData(SOCKET handle) {
  int pending = 0;
  // A failed query counts as no data: the caller then waits in the normal way. A closed peer also
  // shows 0 bytes here and is found by that wait.
  return ioctl(handle, FIONREAD, &pending) == 0 && pending > 0;
}

// One slice of a wait on one handle: true when it is ready. An invalid
// handle fails as select does, with EBADF.
bool pollSlice(SOCKET handle, WaitType type, unsigned slice) {
  pollfd p{handle, static_cast<short>(type == WAIT_READ ? POLLIN : POLLOUT), 0};
  const int result = poll(&p, 1, static_cast<int>(slice));
  if (result < 0 || (p.revents & POLLNVAL) != 0) {
    const int code = result < 0 ? errno : EBADF;
    StringBuffer text = callText("select", handle);
    text.Append(",timeout=") << slice;
    text << ')';
    ThrowSocketError(code, text.c_str());
  }
  // revents can hold conditions that were not asked for, so the result is tested against the wider
  // ready mask and not only against the requested event.
  return (p.revents & (type == WAIT_READ ? kReadReady : kWriteReady)) != 0;
}

// The slice loop of WaitSocket and WaitForConnect; `connecting` raises a
// pending error after every slice that found the socket not ready.
bool waitSlices(SOCKET handle, WaitType type, unsigned timeoutMs, Socket* connecting) {
  KOV_ASSERT_TEXT(handle != 0, "handle");
  unsigned elapsed = 0;
  bool noted = false;
  for (;;) {
    // The last slice takes what is left: 1200 ms is waited as 500, 500 and 200. Because of this,
    // elapsed never passes timeoutMs and the subtraction cannot wrap. A timeout of 0 polls once
    // without blocking.
    const unsigned slice = std::min(timeoutMs - elapsed, kSliceMs);
    if (pollSlice(handle, type, slice)) return true;
    // Time is counted in slices waited, not read from a clock, so whatever Idle takes comes on top
    // of the timeout.
    elapsed += slice;
    if (connecting != nullptr) connecting->CheckError();
    // With full slices the test first holds at 10500 ms, since 10000 is not above the limit.
    if (elapsed > kLongWaitMs && !noted) {
      noted = true;
      StringBuffer line;
      line.Append("socket waiting wt: ") << static_cast<int>(type);
      line.Append(" duration: ") << elapsed;
      WriteLog(DBG, line.c_str());
    }
    // Idle runs before the timeout test, so even a wait of 0 ms that finds nothing gives it one
    // turn.
    Idle();
    if (elapsed >= timeoutMs) return false;
  }
}

StringBuffer hostNotFoundText(const LongString& name) {
  StringBuffer text;
  text.Append("Хост с именем \"") << name;
  text.Append("\" не найден");
  return text;
}

}  // namespace

SocketException::SocketException(const char* text) : IOException(text) {}

SocketException::~SocketException() = default;

HostNotFoundSocketException::HostNotFoundSocketException(const LongString& name)
    : SocketException(hostNotFoundText(name).c_str()) {}

HostNotFoundSocketException::HostNotFoundSocketException() : SocketException("Хост не найден") {}

HostNotFoundSocketException::~HostNotFoundSocketException() = default;

SocketEvent::~SocketEvent() = default;

// Create can fail after the descriptor exists, for example while setting the broadcast option.
Socket::Socket(Type type) {
  // A constructor that throws runs no destructor: close what was opened.
  try {
    Create(type);
  } catch (...) {
    Close();
    throw;
  }
}

Socket::~Socket() {
  if (handle != -1 && socket_system_inited) close(handle);
}

// The socket takes over h and will close it; a descriptor held before is closed first.
void Socket::Attach(int h) {
  if (!socket_system_inited) InitSocketSystem();
  Close();
  handle = h;
}

void Socket::Create(Type type) {
  if (!socket_system_inited) InitSocketSystem();
  Close();
  CreateSocketHandle(type);
  // When this option fails the descriptor stays open in the object, until Close or the destructor.
  if (type == BROADCAST) setIntOption(handle, SOL_SOCKET, SO_BROADCAST, 1, "enable");
}

void Socket::Close() {
  if (handle == -1) return;
  close(handle);
  // Resetting the handle makes a second Close do nothing; otherwise it could close a descriptor
  // that the system has since given to someone else.
  handle = -1;
}

void Socket::EnableNagle(bool enable) {
  KOV_ASSERT(IsOpen());
  // The option switches Nagle's algorithm off, so the flag is inverted: enable = true writes 0.
  // The failure text calls the value "disable" for the same reason.
  setIntOption(handle, IPPROTO_TCP, TCP_NODELAY, enable ? 0 : 1, "disable");
}

int Socket::GetSendBuffer() {
  KOV_ASSERT(IsOpen());
  int size = 0;
  socklen_t len = sizeof(size);
  // A failed query is not thrown but answered with 0, so callers have to take 0 as "unknown".
  if (getsockopt(handle, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return 0;
  return size;
}

// Has to come before Bind, because the system looks at the option when the address is bound.
void Socket::SetReuseAddr() {
  KOV_ASSERT(IsOpen());
  setIntOption(handle, SOL_SOCKET, SO_REUSEADDR, 1, "on");
}

// Listens on all local interfaces; the constant is converted because SocketAddress keeps addresses
// in network order.
void Socket::Bind(uint16 port) { Bind(SocketAddress{htonl(INADDR_ANY), port}); }

void Socket::Bind(const SocketAddress& a) {
  KOV_ASSERT(IsOpen());
  const sockaddr_in address = toSockaddr(a.address, a.port);
  if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int code = errno;
    throwWithAddr(code, "bind", handle, address);
  }
}

void Socket::GetLocalEndPoint(SocketAddress* out) {
  KOV_ASSERT(IsOpen());
  KOV_ASSERT_TEXT(out != nullptr, "address");
  SocketLocalAddress(handle, *out);
}

void Socket::GetRemoteEndPoint(SocketAddress* out) {
  KOV_ASSERT(IsOpen());
  KOV_ASSERT_TEXT(out != nullptr, "address");
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getpeername(handle, reinterpret_cast<sockaddr*>(&a), &len) != 0) throwEndPoint("getpeername", handle, a, len);
  fromSockaddr(a, out);
}

// Only a system timeout is tried again; any other error is thrown at once. timeoutMs decides
// whether another attempt may start and does not cut short one that is running, so the call can
// take longer. At least one attempt is made, even with a timeout of 0.
void Socket::Connect(const SocketAddress& a, unsigned timeoutMs) {
  KOV_ASSERT(IsOpen());
  const sockaddr_in address = toSockaddr(a.address, a.port);
  const uint32 start = Clock();
  do {
    if (connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return;
    const int code = errno;
    if (code != ETIMEDOUT) throwWithAddr(code, "connect", handle, address);
    Idle();
  } while (Clock() - start <= timeoutMs);
  throwWithAddr(ETIMEDOUT, "connect", handle, address);
}

void Socket::Connect(const char* host, uint16 port, unsigned timeoutMs) {
  KOV_ASSERT(IsOpen());
  Connect(SocketAddress{HostAddress(host), port}, timeoutMs);
}

bool Socket::WaitForRead(unsigned timeoutMs) {
  KOV_ASSERT(IsOpen());
  // Bytes already received skip the wait, and with it the Idle call.
  return hasPendingData(handle) || WaitSocket(handle, WAIT_READ, timeoutMs);
}

bool Socket::WaitForWrite(unsigned timeoutMs) { return WaitSocket(handle, WAIT_WRITE, timeoutMs); }

// A connection being set up reports its success as writability. The socket itself is passed along
// so that a refused connection is raised as an exception after a slice.
bool Socket::WaitForConnect(unsigned timeoutMs) { return waitSlices(handle, WAIT_WRITE, timeoutMs, this); }

void Socket::CheckError() {
  if (handle == -1) return;
  int pending = 0;
  socklen_t len = sizeof(pending);
  // Reading SO_ERROR also clears it, so a pending error is reported by one call only.
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
    throwWithValue("getsockopt", handle, "var_len", static_cast<long>(len));
  }
  if (pending != 0) ThrowSocketError(pending, "");
}

// Sends the data in order, in chunks of up to 32768 bytes; 100000 bytes go out as three full
// chunks and one of 1696. A chunk not taken whole ends the call with an exception, and the chunks
// before it have already been sent.
void Socket::Send(const void* data, unsigned len) {
  KOV_ASSERT(IsOpen());
  const uint32 start = Clock();
  uint32 lastReport = start;
  const char* next = static_cast<const char*>(data);
  unsigned remaining = len;
  while (remaining > 0) {
    const unsigned chunk = std::min(remaining, kChunkSize);
    if (send(handle, next, chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(chunk)) {
      throwWithValue("send", handle, "sendSize", chunk);
    }
    // Leaving here spares the last chunk, and so every message of one chunk, the progress line and
    // the Idle call.
    if (chunk == remaining) break;
    if (Clock() - lastReport >= kSlowSendMs) {
      StringBuffer line;
      // remaining still includes the chunk just sent, so it is added back: after the second of
      // 100000 bytes, 100000 - 67232 + 32768 = 65536.
      line.Append("!net Socket::Send transfered ") << (len - remaining + chunk);
      line.Append(" of ") << len;
      WriteLog(WARN, line.c_str());
      lastReport = Clock();
    }
    Idle();
    next += chunk;
    remaining -= chunk;
  }
  // Covers the whole call including the Idle turns, so slow work in Idle also shows up as a slow
  // send.
  const uint32 elapsed = Clock() - start;
  if (elapsed >= kSlowSendMs) {
    StringBuffer line;
    line.Append("!net Socket::Send time: ") << elapsed;
    line.Append(" size: ") << len;
    WriteLog(WARN, line.c_str());
  }
}

void Socket::SendTo(const void* data, unsigned len, const SocketAddress& to) const {
  KOV_ASSERT(IsOpen());
  const sockaddr_in address = toSockaddr(to.address, to.port);
  const ssize_t sent =
      sendto(handle, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // A datagram goes out whole or not at all, so there is no loop for a remainder as in Send.
  if (sent != static_cast<ssize_t>(len)) {
    const int code = errno;
    StringBuffer text = callText("sendto", handle);
    text.Append(",len=") << len;
    text.Append(",addr=");
    appendAddr(text, address);
    text << ')';
    ThrowSocketError(code, text.c_str());
  }
}

unsigned Socket::Recv(void* buffer, unsigned size) {
  KOV_ASSERT(IsOpen());
  // The result 0 has two meanings: nothing came within the socket's timeout, or the peer closed
  // its side. Callers that must tell them apart can use SocketStream::Eof.
  if (!hasPendingData(handle) && !WaitSocket(handle, WAIT_READ, timeout)) return 0;
  const ssize_t received = recv(handle, buffer, size, 0);
  if (received < 0) throwWithValue("recv", handle, "len", size);
  return static_cast<unsigned>(received);
}

unsigned Socket::RecvFrom(void* buffer, unsigned size, SocketAddress* from) {
  KOV_ASSERT(IsOpen());
  if (!hasPendingData(handle) && !WaitSocket(handle, WAIT_READ, timeout)) return 0;
  sockaddr_in sender{};
  socklen_t len = sizeof(sender);
  const ssize_t received = recvfrom(handle, buffer, size, 0, reinterpret_cast<sockaddr*>(&sender), &len);
  if (received < 0) {
    const int code = errno;
    // A reset is answered like a timeout, with 0 and without filling `from`, so a receive loop
    // over many senders goes on.
    if (code == ECONNRESET) return 0;
    StringBuffer text = callText("recvfrom", handle);
    text.Append(",len=") << size;
    text.Append(",client_addr=");
    appendAddr(text, sender);
    text.Append(",addr_len=") << static_cast<unsigned>(len);
    text << ')';
    ThrowSocketError(code, text.c_str());
  }
  if (from != nullptr) fromSockaddr(sender, from);
  return static_cast<unsigned>(received);
}

void Socket::Shutdown(HowShutdown how) {
  KOV_ASSERT(IsOpen());
  // ENOTCONN means that the connection is already gone, so nothing is left to shut down.
  if (shutdown(handle, how) != 0 && errno != ENOTCONN) throwWithValue("shutdown", handle, "how", how);
}

ServerSocket::ServerSocket(bool create) {
  if (create) Create();
}

ServerSocket::ServerSocket(uint16 port) {
  Create();
  Bind(port);
}

void ServerSocket::Create() {
  Close();
  CreateSocketHandle(STREAM);
}

void ServerSocket::Listen() {
  KOV_ASSERT(IsOpen());
  if (listen(handle, kListenBacklog) != 0) throwCall("listen", handle);
}

void ServerSocket::Accept(Socket& client, SocketAddress* from, unsigned timeoutMs) {
  KOV_ASSERT(IsOpen());
  // A timeout returns normally and leaves client and from untouched. The caller has to look at
  // client to learn whether a connection came, so it should pass in a closed socket.
  if (!hasPendingData(handle) && !WaitSocket(handle, WAIT_READ, timeoutMs)) return;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  const SOCKET accepted = accept(handle, reinterpret_cast<sockaddr*>(&peer), &len);
  if (accepted == -1) throwWithValue("accept", handle, "addr_len", static_cast<long>(len));
  // From here client owns the descriptor; anything it held before is closed.
  client.Attach(accepted);
  if (from != nullptr) fromSockaddr(peer, from);
}

SocketStream::~SocketStream() = default;

unsigned SocketStream::Read(void* buffer, unsigned size) { return Recv(buffer, size); }

unsigned SocketStream::Available() {
  KOV_ASSERT(IsOpen());
  int pending = 0;
  if (ioctl(handle, FIONREAD, &pending) != 0) throwCall("ioctl", handle);
  return static_cast<unsigned>(pending);
}

void SocketStream::Write(const void* data, unsigned len) {
  KOV_ASSERT(IsOpen());
  Send(data, len);
}

void SocketStream::WriteVector(const IOVector* v, int n) { SendVector(v, n); }

// A socket that is readable with no bytes to read has reached the end of its stream. One that is
// not readable is merely quiet, hence false.
bool SocketStream::Eof() {
  if (!WaitSocket(handle, WAIT_READ, 0)) return false;
  return Available() == 0;
}

bool SocketSet::Add(Socket& s, SocketEvent* event, int param) {
  KOV_ASSERT_TEXT(s.IsOpen(), "socket.IsOpen()");
  if (count == kMaxItems) return false;
  // The descriptor number is stored, not the socket. A socket closed or attached anew afterwards
  // leaves a stale entry here.
  items[count++] = Item{s.Handle(), event, param};
  return true;
}

int SocketSet::fill(const SocketSet* set, pollfd* out, short events) {
  if (set == nullptr) return 0;
  for (int i = 0; i < set->count; ++i) {
    const SOCKET h = set->items[i].handle;
    KOV_ASSERT_TEXT(h != 0, "h!=0");
    out[i] = pollfd{h, events, 0};
  }
  // Entry i of the array belongs to item i of the set; notifyReady relies on this to match results
  // to events.
  return set->count;
}

void SocketSet::notifyReady(SocketSet* set, const pollfd* results, int polled, short ready) {
  if (set == nullptr) return;
  // Entries a callback adds were not polled; they count as ready when a
  // polled entry of the same handle is.
  for (int i = 0; i < set->count; ++i) {
    const Item& item = set->items[i];
    bool isReady = false;
    if (i < polled) {
      isReady = (results[i].revents & ready) != 0;
    } else {
      // An item added by a callback has no result of its own, so the polled entries are searched
      // for the same descriptor.
      for (int j = 0; j < polled && !isReady; ++j) {
        isReady = results[j].fd == item.handle && (results[j].revents & ready) != 0;
      }
    }
    if (isReady && item.event != nullptr) item.event->Notify(item.param);
  }
}

bool SocketSet::Wait(SocketSet* read, SocketSet* write, unsigned timeoutMs) {
  KOV_ASSERT_TEXT(write || read, "write||read");
  unsigned elapsed = 0;
  for (;;) {
    pollfd polled[2 * kMaxItems];
    // The array is filled again for each slice, so items that Idle adds to a set take part in the
    // next poll.
    const int readCount = fill(read, polled, POLLIN);
    // Write entries follow the read entries directly: with 3 read and 2 write items, the read set
    // has places 0 to 2 and the write set 3 and 4.
    const int total = readCount + fill(write, polled + readCount, POLLOUT);
    const unsigned slice = std::min(timeoutMs - elapsed, kSliceMs);
    const int result = poll(polled, static_cast<nfds_t>(total), static_cast<int>(slice));
    if (result < 0) ThrowLastSocketError("SocketSet::Wait");
    if (result > 0) {
      for (int i = 0; i < total; ++i) {
        // All entries are checked before the first callback, so a bad descriptor fails the wait
        // with no event delivered.
        if ((polled[i].revents & POLLNVAL) != 0) ThrowSocketError(EBADF, "SocketSet::Wait");
      }
      notifyReady(read, polled, readCount, kReadReady);
      notifyReady(write, polled + readCount, total - readCount, kWriteReady);
      return true;
    }
    elapsed += slice;
    Idle();
    if (elapsed >= timeoutMs) return false;
  }
}

bool WaitSocket(SOCKET handle, WaitType type, unsigned timeoutMs) {
  return waitSlices(handle, type, timeoutMs, nullptr);
}

uint32 HostAddress(const char* name) {
  KOV_ASSERT_TEXT(name != nullptr, "host_name");
  int dots = 0;
  const char* p = name;
  for (; *p != '\0'; ++p) {
    if (*p == '.') {
      ++dots;
    } else if (*p < '0' || *p > '9') {
      break;
    }
  }
  if (*p == '\0' && dots == 3) {
    // inet_aton, unlike inet_addr, tells 255.255.255.255 from a malformed
    // address.
    in_addr a{};
    if (inet_aton(name, &a) == 0) throw HostNotFoundSocketException(name);
    return a.s_addr;
  }
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) throw HostNotFoundSocketException(name);
  // The first address found is used, and it is copied out before the list is freed.
  const uint32 address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

// Splits at the first colon: "db:5432" gives host "db" and port 5432, while "db" alone gives port
// 0. The port is checked before the name is looked up, and out is written only once both have
// succeeded.
void GetSocketAddress(const char* text, SocketAddress* out) {
  KOV_ASSERT_TEXT(text != nullptr, "host_name");
  KOV_ASSERT_TEXT(out != nullptr, "addr");
  const char* colon = strchr(text, ':');
  if (colon == nullptr) {
    out->address = HostAddress(text);
    out->port = 0;
    return;
  }
  // Text without digits after the colon reads as 0, so "db:" has the same result as "db".
  const long port = strtol(colon + 1, nullptr, 10);
  // The range is tested on the long value; after the cast to 16 bits, 70000 would pass as 4464.
  if (port < 0 || port > kMaxPort) {
    StringBuffer context;
    context.Append("GetSocketAddress(port=").Append(colon + 1) << ')';
    ThrowSocketError(EINVAL, context.c_str());
  }
  char host[kMaxHostLength + 1];
  const size_t length = std::min(static_cast<size_t>(colon - text), kMaxHostLength);
  memcpy(host, text, length);
  host[length] = '\0';
  out->address = HostAddress(host);
  out->port = static_cast<uint16>(port);
}

void SocketLocalAddress(SOCKET s, SocketAddress& out) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) throwEndPoint("getsockname", s, a, len);
  fromSockaddr(a, &out);
}

// The caller provides at least 16 bytes for ip and 6 for port, the longest texts plus terminator.
// Reading the address byte by byte gives the octets in written order on any host, since it is
// stored in network order.
void GetSocketAddressIPString(char* ip, char* port, SocketAddress& a) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&a.address);
  snprintf(ip, INET_ADDRSTRLEN, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  snprintf(port, sizeof("65535"), "%u", static_cast<unsigned>(a.port));
}

void HostAddressToString(LongString& out, uint32 address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  StringBuffer text;
  // Without the casts the bytes could be written as characters instead of numbers.
  text << static_cast<unsigned>(bytes[0]) << '.' << static_cast<unsigned>(bytes[1]) << '.'
       << static_cast<unsigned>(bytes[2]) << '.' << static_cast<unsigned>(bytes[3]);
  out = text;
}

}  // namespace kov

// --- Channel dispatcher ------------------------------------------------------

namespace kov {

namespace {

// Bytes a channel throws away after leaving ACTIVE before it gives up.
constexpr uint32 kDiscardLimit = 16384;
// What select would list in its write set.
constexpr short kChannelWriteReady = POLLOUT | POLLERR;

// For callers that must release something between the failed call and the throw: the delete or
// close could change errno, so they save the code first.
[[noreturn]] void throwCodeWithValue(int code, const char* call, SOCKET handle, const char* name, long value) {
  StringBuffer text = callText(call, handle);
  text.Append(",").Append(name).Append("=") << value;
  text << ')';
  ThrowSocketError(code, text.c_str());
}

// Failures of accept() that concern only the connection being taken, or a
// shortage that passes; the listener itself is sound.
bool isPassingAcceptError(int code) {
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two codes differ, since equal case labels are an error.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
      return true;
    default:
      return false;
  }
}

// A passing failure after which the same connection would fail again at
// once: accepting must wait until descriptors or memory come free.
bool isShortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

// Logs at ERR the text a thrown accept() failure would carry, no stack, with
// the count of a burst of more than one.
void logAcceptFailure(int code, SOCKET handle, uint32 count) {
  StringBuffer call = callText("accept", handle);
  call << ')';
  // The wording of a socket error is made inside ThrowSocketError, so it is thrown and caught here
  // just to obtain that text.
  try {
    ThrowSocketError(code, call.c_str());
  } catch (const SocketException& e) {
    StringBuffer line;
    line.Append(e.what());
    if (count > 1) {
      line.Append(", ") << count;
      line.Append(" times in a row");
    }
    WriteLog(ERR, line.c_str());
  }
}

// The channel must be out of the queue when it gets here, or the queue would keep a pointer to a
// deleted object.
void dropChannel(Channel* c, const std::exception& e) {
  Exception::writeLog(e);
  delete c;
}

// Puts the first `count` channels of `taken` back at the head of `queue`, in
// their order, so that the queue is as it was before they were taken.
void requeueAtHead(Queue<Channel>& queue, Channel* const* taken, unsigned count) {
  if (count == 0) return;
  // Links the taken channels to each other; the last one is then tied to the old head. With A and
  // B taken and C waiting, the queue becomes A, B, C again.
  for (unsigned i = 0; i + 1 < count; ++i) taken[i]->next = taken[i + 1];
  taken[count - 1]->next = queue.head;
  // An empty queue has no tail yet, so the last channel put back becomes it.
  if (queue.head == nullptr) queue.tail = taken[count - 1];
  queue.head = taken[0];
}

}  // namespace

template class FixedBuffer<kChannelBlockSize>;

Channel::~Channel() = default;

void Channel::idle() {}

const SocketAddress* Channel::peer() const {
  // The system is asked once and the answer is kept. A failed query throws before _peer is
  // written, so the next call asks again.
  if (_peer.address == kUnknownAddress) {
    const SOCKET h = handle();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof(a);
    if (getpeername(h, reinterpret_cast<sockaddr*>(&a), &len) != 0) throwWithValue("getpeername", h, "len", len);
    fromSockaddr(a, &_peer);
  }
  return &_peer;
}

const SocketAddress* Channel::addr() const {
  // Cached in the same way as the peer address, but for the local end of the connection.
  if (_addr.address == kUnknownAddress) {
    const SOCKET h = handle();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof(a);
    if (getsockname(h, reinterpret_cast<sockaddr*>(&a), &len) != 0) throwWithValue("getsockname", h, "len", len);
    fromSockaddr(a, &_addr);
  }
  return &_addr;
}

ClientChannel::~ClientChannel() {
  // Output not yet sent is discarded: the block in progress here and the waiting ones after it.
  delete _sendBuff;
  while (Buffer* b = _sendQueue.poll()) delete b;
}

// Returns the block being sent until its bytes are used up, then frees it and moves on to the next
// in the queue. Any pointer from an earlier call may therefore be invalid after this one; null
// means there is nothing to send.
Buffer* ClientChannel::peekBuffer() {
  if (_sendBuff != nullptr && _sendBuff->pos < _sendBuff->end) return _sendBuff;
  delete _sendBuff;
  _sendBuff = _sendQueue.poll();
  return _sendBuff;
}

// Not a pure query: through peekBuffer it may free a finished block and start the next.
bool ClientChannel::wantWrite() { return peekBuffer() != nullptr; }

int ClientChannel::readable(ChannelDispatcher&) {
  const SOCKET h = handle();
  Buffer* block = allocateBuffer();
  const uint32 size = block->end - block->pos;
  const ssize_t n = recv(h, block->buff() + block->pos, size, 0);
  if (n <= 0) {
    // Saved before the block is deleted, which may change errno.
    const int code = errno;
    delete block;
    if (n == 0 || code == ECONNRESET) {
      // A close or reset by the peer is a normal end: handleOne sees the state after this return
      // and deletes the channel without a log line.
      _state = CLOSED;
      return 0;
    }
    throwCodeWithValue(code, "recv", h, "size", size);
  }
  // Once the channel is closing, input is read only to notice the peer's close. Its bytes are
  // counted and dropped, and a peer that keeps sending is cut off at 16384 bytes.
  if (_state != ACTIVE) {
    delete block;
    _discarded += static_cast<uint32>(n);
    if (_discarded >= kDiscardLimit) _state = CLOSED;
    return 0;
  }
  block->end = block->pos + static_cast<uint32>(n);
  // The block now belongs to received(), so it must not be touched after this call.
  received(block);
  return 0;
}

void ClientChannel::writable() {
  Buffer* b = peekBuffer();
  if (b == nullptr) return;
  const SOCKET h = handle();
  const uint32 count = b->end - b->pos;
  const ssize_t n = send(h, b->buff() + b->pos, count, MSG_NOSIGNAL);
  if (n <= 0) throwWithValue("::send", h, "b->size()", count);
  // A partial send is normal: pos moves on by what was taken, and the rest of the block goes out
  // the next time the socket is writable.
  b->pos += static_cast<uint32>(n);
  writed(static_cast<unsigned>(n));
}

Buffer* ClientChannel::allocateBuffer() { return new FixedBuffer<kChannelBlockSize>(); }

// An override takes over the block and has to free it; this default just drops the data.
void ClientChannel::received(Buffer* b) { delete b; }

void ClientChannel::writed(unsigned) {}

int ServerChannel::readable(ChannelDispatcher& d) {
  const SOCKET h = handle();
  const SOCKET s = accept(h, nullptr, nullptr);
  if (s == -1) {
    const int code = errno;
    // Any other error is taken as a broken listener: the exception makes process log it and delete
    // this channel.
    if (!isPassingAcceptError(code)) throwCall("accept", h);
    // The connection stays pending during a shortage, so poll would report the listener again at
    // once and the loop would spin. process leaves the listener out until this time.
    if (isShortage(code)) _pausedUntil = Clock64() + kAcceptPauseMs;
    _acceptError = code;
    // Only the first failure of a burst is logged at once; the rest are counted.
    if (_acceptFailures++ == 0) logAcceptFailure(code, h, 1);
    return 0;
  }
  // The next success closes the burst. After five failures the log has the first one and then a
  // line ending in ", 5 times in a row"; a single failure gets no second line.
  if (_acceptFailures > 1) logAcceptFailure(_acceptError, h, _acceptFailures);
  _acceptFailures = 0;
  // Accepted sockets are made non-blocking, because one blocked call would hold up every channel
  // of the dispatcher.
  int on = 1;
  if (ioctl(s, FIONBIO, &on) != 0) {
    const int code = errno;
    close(s);
    throwCodeWithValue(code, "ioctl", s, "m", on);
  }
  Channel* channel;
  try {
    channel = createChannel(s);
  } catch (...) {
    // No channel took the socket over.
    close(s);
    throw;
  }
  // The new channel waits in the queue and is first polled in a later pass, as this pass has
  // already fixed its list.
  d._channels.offer(channel);
  return 0;
}

// POLLOUT is requested only for channels whose wantWrite() is true, and a listener has nothing to
// write.
void ServerChannel::writable() { KOV_ASSERT(false); }

ChannelDispatcher::~ChannelDispatcher() {
  while (Channel* c = _channels.poll()) delete c;
}

void ChannelDispatcher::handleOne(Channel* c, const pollfd& p) {
  // poll flags a bad handle on its own entry, where select would fail the
  // whole pass: only that channel fails.
  if ((p.revents & POLLNVAL) != 0) ThrowSocketError(EBADF, "ChannelDispatcher:select");
  // poll reports errors without being asked, so the requested events are tested too; otherwise a
  // channel with no output would be told to write.
  if ((p.events & POLLOUT) != 0 && (p.revents & kChannelWriteReady) != 0) c->writable();
  if ((p.revents & kReadReady) != 0) {
    // A result of 1 tells the dispatcher to let go: the channel is neither queued nor deleted nor
    // looked at again here.
    if (c->readable(*this) == 1) return;
  } else if (c->_state == Channel::ACTIVE) {
    c->idle();
  }
  switch (c->_state) {
    case Channel::ACTIVE:
    case Channel::HALF_CLOSED:
      _channels.offer(c);
      break;
    case Channel::CLOSING:
      // Closing waits until all queued output is sent. Only then is the sending side shut down,
      // and the channel stays queued so that it can read until the peer closes as well.
      if (!c->wantWrite()) {
        const SOCKET h = c->handle();
        if (shutdown(h, SHUT_WR) != 0) throwWithValue("::shutdown", h, "Socket::SEND", Socket::SEND);
        c->_state = Channel::HALF_CLOSED;
      }
      _channels.offer(c);
      break;
    case Channel::CLOSED:
      delete c;
      break;
    default:
      break;
  }
}

bool ChannelDispatcher::process(unsigned timeoutMs) {
  Channel* taken[kMaxPassChannels];
  pollfd polled[kMaxPassChannels];
  unsigned count = 0;
  bool tookAny = false;
  // poll takes an int, and a larger value would turn negative, which means waiting without end.
  unsigned waitMs = std::min<unsigned>(timeoutMs, INT_MAX);
  // Read once per pass, and only for a paused channel.
  uint64_t now = 0;
  bool clockRead = false;
  while (count < kMaxPassChannels) {
    Channel* c = _channels.poll();
    if (c == nullptr) break;
    tookAny = true;
    // The channel's own calls may fail like its callbacks, costing only it.
    try {
      // POLLOUT is asked for only when there is output; an idle socket is nearly always writable
      // and would end every wait immediately.
      const short events = static_cast<short>(c->wantWrite() ? POLLIN | POLLOUT : POLLIN);
      SOCKET fd = c->handle();
      if (c->_pausedUntil != 0) {
        if (!clockRead) {
          now = Clock64();
          clockRead = true;
        }
        if (now < c->_pausedUntil) {
          // poll skips a negative descriptor and reports nothing for it.
          fd = -1;
          // Shortens the wait so that a paused channel is back in time: with a timeout of 1000 ms
          // and 200 ms of pause left, poll waits 200.
          waitMs = static_cast<unsigned>(std::min<uint64_t>(waitMs, c->_pausedUntil - now));
        } else {
          c->_pausedUntil = 0;
        }
      }
      polled[count] = pollfd{fd, events, 0};
    } catch (const std::exception& e) {
      dropChannel(c, e);
      continue;
    } catch (...) {
      // The current channel is added first so that it returns to the queue with the others and
      // keeps its place behind them.
      taken[count++] = c;
      requeueAtHead(_channels, taken, count);
      throw;
    }
    taken[count++] = c;
  }
  // When every channel taken was dropped there is nothing to poll, but the result is still true
  // because work was done.
  if (count == 0) return tookAny;

  if (::poll(polled, count, static_cast<int>(waitMs)) < 0) {
    const int code = errno;
    if (code != EINTR) {
      // Ownership goes back to the queue before the throw; otherwise the taken channels would
      // belong to nobody.
      requeueAtHead(_channels, taken, count);
      ThrowSocketError(code, "ChannelDispatcher:select");
    }
    // After an interrupted wait the results are not valid. Clearing them sends the channels
    // through the normal path as if nothing had happened, so they are queued again.
    for (unsigned i = 0; i < count; ++i) polled[i].revents = 0;
  }

  // Handling runs from last to first and queues each channel at the tail, so A, B, C come back as
  // C, B, A and the order turns around with each pass.
  for (unsigned i = count; i-- > 0;) {
    Channel* c = taken[i];
    try {
      handleOne(c, polled[i]);
    } catch (const std::exception& e) {
      dropChannel(c, e);
    } catch (...) {
      // A foreign exception (a thread being stopped) leaves the pass; the
      // channels not yet handled stay owned by the queue.
      for (unsigned j = i + 1; j-- > 0;) {
        // The current channel may already have been queued again before the exception. A channel
        // with a successor, or one that is the tail, is in the queue, and offering it twice would
        // corrupt the links.
        if (taken[j]->next == nullptr && _channels.tail != taken[j]) _channels.offer(taken[j]);
      }
      throw;
    }
  }
  return true;
}

}  // namespace kov
