// One client connection of the service and the requests it serves.
//
// A Client owns its libuv TCP handle and an incremental tagged reader over
// the blocks received on it. After the handshake (stream signature, then
// protocol version 10) each opening element becomes a Request, the
// connection's current request, which receives every following element until
// it is done. Any error in an element goes back to the peer as one tag-13
// element and the connection is closed. Everything runs on the server's loop
// thread.
//
// Ownership: the server's client list owns the clients and its request list
// the registered requests; a client points to its current request without
// owning it. A client is deleted only by its handle's close callback (through
// Server::freeClient), or directly when its handle was never initialised.
#pragma once

#include <uv.h>

#include <cstdint>

#include "kov_arc.h"
#include "kov_list.h"
#include "kov_membuf.h"
#include "kov_netio.h"
#include "kov_nio.h"
#include "kov_niotagged.h"
#include "kov_strings.h"

class Client;
class Server;

namespace kov {

// A received block that owns its bytes (a malloc block of `capacity` bytes).
class DynamicBuffer : public Buffer {
 public:
  // Takes `bytes` (may be null when `capacity` is 0), of which `size` are
  // filled.
  DynamicBuffer(char* bytes, uint32_t size, uint32_t capacity) : data(bytes), capacity(capacity) { end = size; }
  ~DynamicBuffer() override;

  void clear() override;
  uint8_t* buff() override;

  char* data;
  uint32_t capacity;
};

}  // namespace kov

// The client's reader: the element recogniser over its queue of blocks.
class NioQueueTaggedReader : public kov::NioTaggedReader {
 public:
  NioQueueTaggedReader() = default;
  ~NioQueueTaggedReader() override;

  // Queues the `size` bytes a read left at the start of `bytes`, a malloc
  // block of `capacity` bytes, and takes the block (freed when this throws
  // std::bad_alloc). A small read joins the newest block, which grows by
  // doubling up to a read block, so bytes trickled one read at a time cost
  // about a byte each, not a block and an object per read.
  void receive(char* bytes, uint32_t size, uint32_t capacity);

  const kov::NioQueueReader& queue() const { return _queue; }
  // What the queued blocks take from the heap, their objects included.
  // O(blocks).
  size_t heldBytes() const;

 protected:
  void read(void* dst, unsigned len) override;
  bool has(unsigned len) override;

 private:
  // Copies a small read behind the newest block's bytes; false when there is
  // no room and the block cannot grow.
  bool joinNewest(const char* bytes, uint32_t size);

  kov::NioQueueReader _queue;
};

// One unit of work of one client.
class Request : public kov::ListItem {
 public:
  // The request's place on the server's pump, the list of the registered
  // requests that have work to do (the server's request list owns the request
  // through the links of its base).
  struct PumpLink : kov::ListItem {
    explicit PumpLink(Request* r) : request(r) {}

    Request* const request;
    // The pump pass counted when the request was put on the pump.
    uint64_t pass = 0;
  };

  explicit Request(Client* client) : _client(client) {}
  // Clears the client's current request when it is this one.
  ~Request() override;

  // Called by the server's pump after a loop pass: at the first pass after
  // the request is registered, then, while it returns nonzero, at every pass,
  // or only at the pass after each element it receives when waitsForInput().
  // 0 ends it.
  virtual int process();
  // Appends the request's name.
  virtual void log(kov::StringBuffer& out) = 0;
  // One element while the request is current: nonzero wants more, 0 ends it.
  virtual int processInput(kov::TagReader& element);
  // Whether the request has nothing to do until its next element arrives, so
  // that the pump leaves it alone until then. The base: false.
  virtual bool waitsForInput() const;

  // Forward to the client.
  void send(kov::MemoryBuffer&& message) const;
  void sendError(const char* text) const;
  // Ends the client's current request (whichever it is), or this one when it
  // has no client.
  void notifyComplete(Server* server);

  Client* client() const { return _client; }
  PumpLink& pumpLink() { return _pumpLink; }

 protected:
  Client* _client;

 private:
  PumpLink _pumpLink{this};
};

class Client : public kov::ListItem {
 public:
  // Session states.
  static constexpr int32_t kExpectSignature = 0;
  static constexpr int32_t kExpectVersion = 1;
  static constexpr int32_t kInSession = 2;

  // The largest element accepted before a login has succeeded, and after.
  static constexpr uint32_t kMaxElementBeforeLogin = 64 * 1024;
  static constexpr uint32_t kMaxElementAfterLogin = 16 * 1024 * 1024;
  // Input is paused while this many replies, or bytes of them, wait to be
  // written, so a peer that does not read cannot make the server hoard its
  // replies; it resumes at half.
  static constexpr uint32_t kMaxPendingWrites = 256;
  static constexpr size_t kMaxPendingBytes = 1024 * 1024;
  // Every read gets a fresh block of this size.
  static constexpr uint32_t kReadBlockSize = 65535;

  class GetSettingsRequest;
  class SetSettingsRequest;
  class LoginRequest;
  class SetLoginRequest;

  Client();
  // Frees the current request. The handle must be closed or never have been
  // initialised.
  ~Client() override;

  // Takes the listener's pending connection: keep-alive at 30 s, the prelude
  // sent, reading started. False when already attached, on a null server,
  // when a step fails or when the peer is gone before its prelude is written
  // (logged at WARN); the client is then detached when its handle was never
  // initialised (the caller deletes it), else its handle is closing and its
  // close callback deletes it.
  bool accept(Server* server);
  // Frees the current request and starts closing the handle; the close
  // callback hands the client to Server::freeClient.
  void close();

  // Makes the request for an opening element; throws for an unknown tag and
  // for tags that need a login the connection has not made.
  virtual void processTag(kov::TagReader& element);
  // Makes `r` current and registers it with the server; throws when a
  // request is current already (`r` is then deleted by its holder).
  void request(kov::UniquePtr<Request>&& r);
  // The per-element step; errors go to processError.
  void processInput(kov::TagReader& element);

  // One message, one write. The first write that fails closes the connection
  // (the peer can no longer receive); messages to a closing connection are
  // dropped. Lost writes are logged once, when the handle has closed.
  void send(kov::MemoryBuffer&& message);
  // One element 13 with the text.
  void sendError(const char* text);
  // Signature and protocol version.
  void sendPrelude();
  // WARN line, tag 13 with what() to the peer, request freed, handle closed.
  void processError(const std::exception& e);
  // The same without a reply.
  void halt(const std::exception& e);
  // A request whose process() failed: it stops being current (its holder
  // deletes it) and the error is reported as processError does.
  void failRequest(Request* r, const std::exception& e);

  // "a.b.c.d:port" of the peer, or "???"; computed once.
  const char* ipAddress();
  // The peer's IPv4 address; false when it cannot be read.
  bool peerAddress(kov::SocketAddress& out);
  bool active() const { return _server != nullptr; }
  // What the peer has made the client hold: its received bytes, and its
  // replies that libuv has not yet written.
  const NioQueueTaggedReader& input() const { return _reader; }
  uint32_t pendingWrites() const { return _pendingWrites; }
  Server* server() const { return _server; }
  // Ends the current request: it is freed through the server.
  void notifyRequestComplete();
  // Called by a request's destructor.
  void notifyRequestFree(Request* r) {
    if (_request == r) _request = nullptr;
  }

  bool loggedIn() const { return _loggedIn; }
  // Also sets the largest element the connection accepts.
  void setLoggedIn(bool on);
  void setLoginParameter(uint32_t value) { _loginParameter = value; }

 private:
  // Frees the current request and closes the handle.
  void shutdown();
  void freeCurrentRequest();
  void logError(const std::exception& e);
  void dispatch();
  bool sendBacklog(uint32_t writes, size_t bytes) const;
  void pauseInput();
  void resumeInput();
  void disconnected(ssize_t nread);
  // The INFO lines of a peer that has gone.
  void logDisconnect();
  // A write that failed or was cancelled; the first one closes the peer.
  void writeFailed(int status);
  // One WARN line for the writes that failed or were cancelled.
  void logLostWrites();
  // The per-element step; throws.
  void handleElement(kov::TagReader& element);

  static void allocBuffer(uv_handle_t* handle, size_t suggestedSize, uv_buf_t* buf);
  static void handleInput(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void finalizeSend(uv_write_t* req, int status);
  static void closed(uv_handle_t* handle);
  static void deleteOnClose(uv_handle_t* handle);

  Server* _server = nullptr;
  uv_tcp_t _tcp;
  NioQueueTaggedReader _reader;
  kov::LongString _ipAddress;
  int32_t _state = kExpectSignature;
  Request* _request = nullptr;
  int64_t _lastActivity = 0;
  uint32_t _loginParameter = 0;
  bool _loggedIn = false;
  // Writes handed to libuv and not yet completed.
  uint32_t _pendingWrites = 0;
  bool _inputPaused = false;
  // The first failed write's code, and how many writes failed or were
  // cancelled.
  int _writeError = 0;
  uint32_t _lostWrites = 0;
  // accept has succeeded: the server lists the client.
  bool _serving = false;
};
