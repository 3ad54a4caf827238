// Blocking IPv4 sockets: a socket handle with timed waits, a byte stream over
// a connected socket, a listening socket, a set of sockets waited on
// together, host-name resolution and address texts.
//
// The sockets themselves block (connect, one chunk of send, sendmsg), but no
// wait for readiness sits in one long system call: every wait runs in poll
// slices of at most 500 ms with kov::Idle() between them, so a kov::Thread
// asked to stop leaves the wait through the exception Idle throws, and the
// thread's idle hooks keep running. Such an exception leaves the socket open.
// Waits take any descriptor the process may hold, 1024 and above included.
//
// Failed system calls throw kov::SocketException whose text is the error's
// text, " (", the error number, "): " and the call written out with its
// arguments. In those texts an address reads
// "{family:F,addr:A,port:P}", A being the network-order address field as an
// unsigned number (127.0.0.1 reads 16777343) and P the port in host order.
// Calls on a closed socket fail the assertion "IsOpen()".
//
// Nothing here locks: a socket is used by one thread at a time.
#pragma once

#include <cstdint>

#include "kov_except.h"
#include "kov_nio.h"
#include "kov_streamio.h"
#include "kov_strings.h"

// The platform's socket handle; -1 is no handle.
typedef int SOCKET;

struct pollfd;

namespace kov {

using uint16 = uint16_t;
using uint32 = uint32_t;

// An IPv4 end point. `address` is in network byte order, as inet_addr gives
// it: its lowest-addressed byte is the first number of the dotted form.
// `port` is in host byte order.
struct SocketAddress {
  uint32 address;
  uint16 port;
};

// The most pieces one vectored send takes.
constexpr int MAX_IOVECTOR_BUFFERS = 16;

// True while the platform's socket layer is ready: always on Linux.
// Destructors close handles only while it is set.
extern bool socket_system_inited;

enum WaitType {
  WAIT_READ = 0,
  WAIT_WRITE = 1,
};

class SocketException : public IOException {
 public:
  explicit SocketException(const char* text);
  ~SocketException() override;
};

// A host name that cannot be resolved.
class HostNotFoundSocketException : public SocketException {
 public:
  // "Хост с именем "<name>" не найден".
  explicit HostNotFoundSocketException(const LongString& name);
  // "Хост не найден".
  HostNotFoundSocketException();
  ~HostNotFoundSocketException() override;
};

// Owns one AF_INET socket handle; opening again closes the previous handle
// (CreateSocketHandle excepted).
class Socket {
 public:
  enum Type {
    STREAM = 0,
    DATAGRAM = 1,
    // A datagram socket with SO_BROADCAST switched on.
    BROADCAST = 2,
  };
  enum HowShutdown {
    RECEIVE = 0,
    SEND = 1,
    BOTH = 2,
  };

  // Closed; Recv waits for data up to 0xFFFFFFFF ms.
  Socket() = default;
  explicit Socket(Type type);
  ~Socket();

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool IsOpen() const { return handle != -1; }
  SOCKET Handle() const { return handle; }

  // How long Recv, RecvFrom and SocketStream::Read wait for data.
  unsigned Timeout() const { return timeout; }
  void SetTimeout(unsigned ms) { timeout = ms; }

  // Closes the current handle, then takes over `h`.
  void Attach(int h);
  // Closes the current handle, then opens a new socket of `type`.
  void Create(Type type);
  // Opens a socket and stores its handle without closing the one held.
  void CreateSocketHandle(Type type);
  void Close();

  // Nagle on or off (TCP_NODELAY = !enable).
  void EnableNagle(bool enable);
  // SO_SNDBUF, or 0 when it cannot be read.
  int GetSendBuffer();
  void SetReuseAddr();
  // Binds to INADDR_ANY and `port`.
  void Bind(uint16 port);
  void Bind(const SocketAddress& a);
  void GetLocalEndPoint(SocketAddress* out);
  void GetRemoteEndPoint(SocketAddress* out);

  // Blocking connect. Only ETIMEDOUT leads to another attempt, made while
  // no more than `timeoutMs` has passed since the first; one attempt can
  // take as long as the system's own connection timeout.
  void Connect(const SocketAddress& a, unsigned timeoutMs);
  // Resolves `host` with HostAddress first.
  void Connect(const char* host, uint16 port, unsigned timeoutMs);

  // True at once when data is pending, else waits for readability.
  bool WaitForRead(unsigned timeoutMs);
  bool WaitForWrite(unsigned timeoutMs);
  // Waits for writability; between slices raises an error already pending
  // on the socket (a failed connection attempt) instead of waiting it out.
  bool WaitForConnect(unsigned timeoutMs);
  // Throws the pending SO_ERROR, if any; a closed socket does nothing.
  void CheckError();

  // Sends all `len` bytes in chunks of 32768 with kov::Idle() between them;
  // a peer that has gone away throws (EPIPE) instead of raising SIGPIPE.
  // Slow sends are logged at WARN.
  void Send(const void* data, unsigned len);
  // One datagram of all `len` bytes.
  void SendTo(const void* data, unsigned len, const SocketAddress& to) const;
  // Gathers up to MAX_IOVECTOR_BUFFERS pieces without copying them and
  // sends until every byte is out, or throws.
  void SendVector(const IOVector* v, int n);
  void SendVectorTo(const IOVector* v, int n, const SocketAddress& to) const;

  // Bytes received; 0 when nothing arrived within Timeout() or the peer
  // has closed.
  unsigned Recv(void* buffer, unsigned size);
  // One datagram; its sender goes to `from` when not null. 0 when nothing
  // arrived within Timeout() or on ECONNRESET (`from` unchanged then).
  unsigned RecvFrom(void* buffer, unsigned size, SocketAddress* from);

  // ENOTCONN is not an error.
  void Shutdown(HowShutdown how);

 protected:
  SOCKET handle = -1;
  unsigned timeout = 0xFFFFFFFF;
};

// A listening TCP socket.
class ServerSocket : public Socket {
 public:
  // Closed, or with a new TCP socket when `create` is true.
  explicit ServerSocket(bool create);
  // A TCP socket bound to INADDR_ANY and `port`, without SO_REUSEADDR.
  explicit ServerSocket(uint16 port);

  // Closes the handle held, then opens a TCP socket.
  void Create();
  // listen() with a backlog of 64.
  void Listen();
  // Takes one connection into `client` (closing what it held) and its peer
  // into `from` when not null. When none arrives within `timeoutMs` nothing
  // changes: the caller learns the outcome from client's handle.
  void Accept(Socket& client, SocketAddress* from, unsigned timeoutMs);
};

// A connected socket read and written as a byte stream. Read returns 0 both
// on a time-out (Timeout()) and when the peer has closed: either ends the
// stream for its reader.
class SocketStream : public Socket, public InputStream, public OutputStream {
 public:
  SocketStream() = default;
  ~SocketStream() override;

  unsigned Read(void* buffer, unsigned size) override;
  // The pending byte count (FIONREAD).
  unsigned Available() override;
  void Write(const void* data, unsigned len) override;
  void WriteVector(const IOVector* v, int n) override;

  // True when the socket is readable now and nothing is pending: the peer
  // has closed.
  bool Eof();
};

// Callback of SocketSet::Wait.
class SocketEvent {
 public:
  virtual ~SocketEvent();
  virtual void Notify(int param) = 0;
};

// Up to kMaxItems sockets waited on together. Owns neither the sockets nor
// the events.
class SocketSet {
 public:
  static constexpr int kMaxItems = 30;

  // Appends the socket; false, with the set unchanged, when it is full.
  // `event` may be null.
  bool Add(Socket& s, SocketEvent* event, int param);
  int Count() const { return count; }

  // Waits until a socket of `read` is readable or one of `write` writable
  // (either set may be null, not both), then calls Notify(param) of every
  // ready entry's event, read set first, in entry order; entries added by a
  // callback are visited in the same walk. False after `timeoutMs` with
  // nothing ready.
  static bool Wait(SocketSet* read, SocketSet* write, unsigned timeoutMs);
  bool WaitRead(unsigned timeoutMs) { return Wait(this, nullptr, timeoutMs); }
  bool WaitWrite(unsigned timeoutMs) { return Wait(nullptr, this, timeoutMs); }

 private:
  struct Item {
    SOCKET handle;
    SocketEvent* event;
    int param;
  };

  // Poll entries of `set` into `out`; returns how many.
  static int fill(const SocketSet* set, pollfd* out, short events);
  static void notifyReady(SocketSet* set, const pollfd* results, int polled, short ready);

  int count = 0;
  Item items[kMaxItems];
};

// Waits up to `timeoutMs` until `handle` is readable or writable; 0 is one
// check without waiting. Handle 0 fails the assertion "handle".
bool WaitSocket(SOCKET handle, WaitType type, unsigned timeoutMs);

// The network-order IPv4 address of a dotted address or a host name.
// Throws HostNotFoundSocketException for a name that cannot be resolved and
// for a malformed dotted address (256.1.1.1). Calls the system resolver.
uint32 HostAddress(const char* name);
// "host" or "host:port" into `out` (port 0 without one). A port outside
// 0-65535 throws SocketException; the host part is cut to 1024 characters.
void GetSocketAddress(const char* text, SocketAddress* out);
void SocketLocalAddress(SOCKET s, SocketAddress& out);
// Dotted address into `ip` (16 bytes) and port into `port` (6 bytes).
void GetSocketAddressIPString(char* ip, char* port, SocketAddress& a);
void HostAddressToString(LongString& out, uint32 address);

bool LastSocketErrorIsConnectionReset();
// Nothing to prepare on Linux.
void InitSocketSystem();
// The calling thread's errno.
int GetLastSocketError();
[[noreturn]] void ThrowLastSocketError(const char* context);
// Throws SocketException "<text of code> (<code>): <context>"; the text comes
// from the library's own table, else from the system.
[[noreturn]] void ThrowSocketError(int code, const char* context);
// The machine's host name (gethostname).
void GetFullComputerName(char* buffer, unsigned size);

// --- Channel dispatcher ------------------------------------------------------
//
// A single-threaded event loop over non-blocking sockets. A ChannelDispatcher
// keeps a queue of channels; each process() call waits once for all of them
// together and lets every channel react to what its socket is ready for. A
// channel's state, read after its callbacks, decides whether it is queued
// again, has its sending side shut down, or is deleted.
//
// Data travels in kov::Buffer blocks and is never copied: a received block is
// handed to the channel as it was read, an outgoing block is sent from its
// own storage. Any descriptor the process may hold can be a channel's handle.
//
// Nothing here locks: one thread calls process(), and every callback runs on
// it, inside process().

class ChannelDispatcher;

// The size of the blocks a ClientChannel receives into by default.
constexpr uint32 kChannelBlockSize = 65536;

// A block whose N bytes of storage lie inside the object.
template <uint32 N>
class FixedBuffer : public Buffer {
 public:
  FixedBuffer() { end = N; }

  void clear() override {
    pos = 0;
    end = N;
  }
  uint8_t* buff() override { return storage; }

 private:
  uint8_t storage[N];
};

extern template class FixedBuffer<kChannelBlockSize>;

// One socket driven by a ChannelDispatcher. The concrete channel owns and
// closes its handle in its destructor; the dispatcher only deletes the
// object.
class Channel : public Queue<Channel>::Item {
 public:
  // Values of _state. Any other value makes the dispatcher drop the channel
  // from its care without deleting it.
  enum State : int32_t {
    // Input goes to the channel; idle() runs when the socket was not readable.
    ACTIVE = 0,
    // Set by the owner: close once everything queued has been sent.
    CLOSING = 1,
    // Sending side shut down; input is read and thrown away until the peer
    // closes or 16384 bytes have been thrown away.
    HALF_CLOSED = 2,
    // Finished: the dispatcher deletes the channel.
    CLOSED = 3,
  };

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  virtual ~Channel();

  virtual SOCKET handle() const = 0;
  // The socket is readable. 1 means the channel has left the dispatcher's
  // care (neither queued again nor deleted); any other value lets the
  // dispatcher go on by the channel's state.
  virtual int readable(ChannelDispatcher& d) = 0;
  // The socket is writable and wantWrite() said there is something to send.
  virtual void writable() = 0;
  // An ACTIVE channel whose socket was not readable in a pass; does nothing.
  virtual void idle();
  // Puts the socket into the write set of the next wait.
  virtual bool wantWrite() = 0;

  // The peer's and the local end point, asked of the system on the first
  // call and cached (an address of 255.255.255.255 is asked every time).
  // A failure throws SocketException.
  const SocketAddress* peer() const;
  const SocketAddress* addr() const;

 protected:
  friend class ChannelDispatcher;

  int32_t _state = ACTIVE;
  // Clock64 reading until which the dispatcher leaves the channel out of its
  // waits and handles it as not ready; 0 when it is watched.
  uint64_t _pausedUntil = 0;

 private:
  mutable SocketAddress _peer{kUnknownAddress, 0};
  mutable SocketAddress _addr{kUnknownAddress, 0};

  static constexpr uint32 kUnknownAddress = 0xFFFFFFFF;
};

// A connected socket: receives into blocks handed to received(), sends the
// blocks of _sendQueue one send() per pass, and closes in an orderly way once
// the owner sets CLOSING. Owns the blocks in _sendQueue and _sendBuff, each
// deleted once fully sent or with the channel.
class ClientChannel : public Channel {
 public:
  ClientChannel() = default;
  ~ClientChannel() override;

  // One recv() into a block from allocateBuffer(). The peer closing or
  // resetting sets CLOSED; other failures throw. While not ACTIVE the bytes
  // are thrown away, and 16384 of them in all set CLOSED. Returns 0.
  int readable(ChannelDispatcher& d) override;
  // One send() from the current block, MSG_NOSIGNAL; sending nothing (0 or
  // an error such as EAGAIN) throws. Tells writed() the count.
  void writable() override;
  // True when a block with unsent bytes is current (see peekBuffer).
  bool wantWrite() override;

  // An empty block (pos 0, end its capacity), never null; by default a new
  // FixedBuffer<kChannelBlockSize>.
  virtual Buffer* allocateBuffer();
  // Takes a block holding received bytes from pos to end; by default
  // deletes it.
  virtual void received(Buffer* b);
  // `n` bytes went out; does nothing by default.
  virtual void writed(unsigned n);

  // The block with unsent bytes: _sendBuff while it has some, else the next
  // block of _sendQueue (a fully sent _sendBuff is deleted); null when none
  // is left.
  Buffer* peekBuffer();

 protected:
  // Bytes thrown away since the channel left ACTIVE.
  uint32 _discarded = 0;
  // Blocks waiting to be sent, oldest first, each with an unsent byte.
  Queue<Buffer> _sendQueue;
  // The block being sent, or null.
  Buffer* _sendBuff = nullptr;
};

// A listening socket: accepts one connection per readable() and queues the
// channel createChannel() makes of it.
class ServerChannel : public Channel {
 public:
  // How long the dispatcher leaves a listener out of its waits after
  // accept() failed for a shortage (of descriptors or memory): the
  // connection stays waiting, and trying again at once would spin.
  static constexpr uint32 kAcceptPauseMs = 500;

  // A failure that concerns only the connection being accepted (EMFILE,
  // ECONNABORTED, EAGAIN and the like) keeps the listener, which rests for
  // kAcceptPauseMs after a shortage; any other throws. Of a burst of such
  // failures the first is logged at ERR at once, and when an accept succeeds
  // after more than one, the last with their count. The accepted socket is
  // made non-blocking. Returns 0.
  int readable(ChannelDispatcher& d) override;
  // A listener never asks to write: fails the assertion "false".
  void writable() override;
  bool wantWrite() override { return false; }

  // A new channel for the accepted socket `s`, in no queue; the dispatcher
  // owns it from then on. When it throws, `s` is closed for it.
  virtual Channel* createChannel(SOCKET s) = 0;

 private:
  // Failed accepts since the last one that succeeded, and the last error.
  uint32 _acceptFailures = 0;
  int _acceptError = 0;
};

// Owns the channels of _channels and those of the pass running; deletes what
// is queued when destroyed.
class ChannelDispatcher {
 public:
  // The most channels one pass handles.
  static constexpr unsigned kMaxPassChannels = 1024;

  ChannelDispatcher() = default;
  ChannelDispatcher(const ChannelDispatcher&) = delete;
  ChannelDispatcher& operator=(const ChannelDispatcher&) = delete;
  ~ChannelDispatcher();

  // One pass: takes up to kMaxPassChannels channels off the head of the
  // queue, waits up to `timeoutMs` (at most INT_MAX ms) with one poll() for
  // all of them, then handles them from the last taken to the first:
  // writable() when asked for and ready, readable() when ready, else idle()
  // while ACTIVE; then by the state the channel is appended again (a CLOSING
  // one with nothing left to send has its sending side shut down and becomes
  // HALF_CLOSED), deleted (CLOSED) or dropped (other values). A paused
  // channel is left out of the wait and handled as not ready, and the wait
  // ends no later than its pause. A channel whose handling throws a
  // std::exception is logged at ERR and deleted; the pass goes on. A failed
  // wait (EINTR excepted, which handles every channel as not ready) returns
  // the channels to the queue in their order and throws SocketException
  // "...: ChannelDispatcher:select".
  // False at once when no channel is queued, else true.
  bool process(unsigned timeoutMs);

  // Channels waiting for the next pass; a channel joins with offer().
  Queue<Channel> _channels;

 private:
  // Handles one taken channel whose poll result is `p`.
  void handleOne(Channel* c, const pollfd& p);
};

}  // namespace kov
