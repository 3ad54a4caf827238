// Linux layer of the sockets: error texts, socket creation, vectored send and
// the machine's host name.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kov_assert.h"
#include "kov_calendar.h"
#include "kov_log.h"
#include "kov_netio.h"

namespace kov {

// Already true at start-up, since InitSocketSystem has nothing to do here; CreateSocketHandle
// calls it only if the flag has been cleared.
bool socket_system_inited = true;

namespace {

struct SocketErrorText {
  int code;
  const char* text;
};

// ThrowSocketError scans this in order and takes the first match; a code with no row gets the
// system's own text instead.
const SocketErrorText SocketErrors[] = {
    {EBADF, "Bad descriptor"},
    {EFAULT, "The socket structure address is outside the user's address space"},
    {ENOTSOCK, "The descriptor is not associated with a socket"},
    {EISCONN, "The socket is already connected"},
    {ECONNREFUSED, "Connection refused at server"},
    {ETIMEDOUT, "Timeout while attempting connection"},
    {ENETUNREACH, "Network is unreachable"},
    {EINPROGRESS, "The socket is non-blocking and the connection cannot be completed immediately"},
    {EALREADY, "The socket is non-blocking and a previous connection attempt has not yet been completed"},
    {EAFNOSUPPORT, "The passed address didn't have the correct address family"},
    {EACCES,
     "The user tried to connect to a broadcast address without having the socket broadcast flag  enabled."},
};

// Indexed directly by Socket::Type, so the entries must stay in the order of that enum's values.
constexpr int kSocketTypes[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_DGRAM};
constexpr unsigned kSlowSendMs = 500;
constexpr size_t kErrorTextSize = 256;

// Sends every byte of the pieces, calling sendmsg again after a partial
// send; `to` is null on a connected socket.
void send_vector(SOCKET handle, const IOVector* v, int n, const sockaddr_in* to) {
  // Must come before the copy below, which fills a fixed-size stack array. The pieces are copied
  // because the send loop edits them, while the caller's vector stays untouched.
  KOV_ASSERT_TEXT(n <= MAX_IOVECTOR_BUFFERS, "vector_len <= MAX_IOVECTOR_BUFFERS");
  iovec pieces[MAX_IOVECTOR_BUFFERS];
  size_t remaining = 0;
  for (int i = 0; i < n; ++i) {
    pieces[i].iov_base = const_cast<void*>(v[i].data);
    pieces[i].iov_len = v[i].length;
    remaining += v[i].length;
  }
  msghdr header{};
  if (to != nullptr) {
    header.msg_name = const_cast<sockaddr_in*>(to);
    header.msg_namelen = sizeof(sockaddr_in);
  }
  header.msg_iov = pieces;
  // With n at zero or below nothing was copied, and the count passed on is 0 rather than a huge
  // unsigned number.
  header.msg_iovlen = n > 0 ? static_cast<size_t>(n) : 0;

  const uint32 start = Clock();
  size_t total = 0;
  // The test is at the end so that sendmsg runs once even for zero bytes; an empty datagram is
  // still a datagram to send.
  do {
    // MSG_NOSIGNAL turns a write to a closed stream into an EPIPE error, thrown below, instead of
    // a SIGPIPE that would by default end the process.
    const ssize_t sent = sendmsg(handle, &header, MSG_NOSIGNAL);
    if (sent < 0) ThrowSocketError(errno, "sendmsg");
    total += static_cast<size_t>(sent);
    remaining -= static_cast<size_t>(sent);
    // Drop the pieces that went out whole and trim the one cut in the middle.
    size_t done = static_cast<size_t>(sent);
    // With pieces of 10, 20 and 30 bytes and 15 sent, the first is dropped, done falls to 5, and
    // the second keeps its last 15 bytes. Zero-length pieces at the front are dropped too, as done
    // is never below 0.
    while (header.msg_iovlen > 0 && done >= header.msg_iov->iov_len) {
      done -= header.msg_iov->iov_len;
      ++header.msg_iov;
      --header.msg_iovlen;
    }
    if (done > 0) {
      header.msg_iov->iov_base = static_cast<char*>(header.msg_iov->iov_base) + done;
      header.msg_iov->iov_len -= done;
    }
  } while (remaining > 0);

  // Unsigned subtraction gives the right difference even if the 32-bit clock wrapped once during
  // the send. The time covers all rounds of the loop.
  const uint32 elapsed = Clock() - start;
  if (elapsed >= kSlowSendMs) {
    StringBuffer line;
    line.Append("!net send time: ") << elapsed;
    line.Append(" size: ") << total;
    WriteLog(WARN, line.c_str());
  }
}

}  // namespace

void InitSocketSystem() {}

int GetLastSocketError() { return errno; }

// Reads errno as it stands, so call it right after the failed operation, before another library
// call can overwrite the value.
bool LastSocketErrorIsConnectionReset() { return errno == ECONNRESET; }

void ThrowLastSocketError(const char* context) { ThrowSocketError(GetLastSocketError(), context); }

// Builds "text (code): context" and always throws; a null context leaves the part after the colon
// empty. ECONNREFUSED, 111 on x86 Linux, in "connect" gives "Connection refused at server (111):
// connect".
void ThrowSocketError(int code, const char* context) {
  const char* text = nullptr;
  for (const SocketErrorText& row : SocketErrors) {
    if (row.code == code) {
      text = row.text;
      break;
    }
  }
  char system[kErrorTextSize];
  // This is the GNU strerror_r, which returns the text and may leave the buffer unused, so the
  // returned pointer is what counts.
  if (text == nullptr) text = strerror_r(code, system, sizeof(system));
  StringBuffer message;
  message.Append(text).Append(" (") << code;
  message.Append("): ").Append(context != nullptr ? context : "");
  throw SocketException(message.c_str());
}

void Socket::CreateSocketHandle(Type type) {
  if (!socket_system_inited) InitSocketSystem();
  const SOCKET h = socket(AF_INET, kSocketTypes[type], 0);
  if (h == -1) ThrowLastSocketError("socket");
  // Stored only after success, so a failed call leaves the previous handle value in place.
  handle = h;
}

void Socket::SendVector(const IOVector* v, int n) { send_vector(handle, v, n, nullptr); }

void Socket::SendVectorTo(const IOVector* v, int n, const SocketAddress& to) const {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // The address is copied unchanged and so must already be in network byte order, while the port
  // is held in host order and converted.
  target.sin_addr.s_addr = to.address;
  target.sin_port = htons(to.port);
  send_vector(handle, v, n, &target);
}

void GetFullComputerName(char* buffer, unsigned size) {
  // glibc reports a name that does not fit with its terminating NUL as an error, so a short buffer
  // ends in the exception.
  if (gethostname(buffer, size) != 0) ThrowLastSocketError("gethostname");
}

}  // namespace kov
