/*
 * Serves one connection of a tagged protocol on a libuv loop. Bytes read by handleInput are queued
 * in the reader; dispatch takes whole elements from it and gives them to the handshake, to the
 * current request, or to processTag, which opens a new request. A client holds one request at a
 * time, and its replies leave through send. When too many writes are queued, reading stops until
 * finalizeSend sees the backlog fall below half the limit. An error in the protocol or in a
 * request ends the connection, and the client's memory is released only in a close callback,
 * because libuv uses the handle until then.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app_consts.h"
#include "kov_assert.h"
#include "kov_except.h"
#include "kov_log.h"
#include "kov_taggedio_mem.h"
#include "kov_unix.h"
#include "sec_passwd.h"
#include "server.h"
#include "utils.h"

namespace {

// Reads up to half a block are small: they join the newest block, or start
// one of their own bytes; larger ones are queued as they came.
constexpr uint32_t kReadBlockSize = Client::kReadBlockSize;
constexpr uint32_t kSmallRead = kReadBlockSize / 2;

constexpr uint32_t kProtocolVersion = 10;
// Passed to uv_tcp_keepalive as the idle time before the first probe.
constexpr unsigned kKeepAliveSeconds = 30;
constexpr size_t kUint32Size = 4;
// The user, computer and version names of a rewrite go into one header line.
constexpr uint32_t kMaxNameSize = 4 * 1024;
// What uv_tcp_getpeername fills, and the longest address text.
constexpr size_t kPeerNameSize = 128;
constexpr size_t kAddressTextSize = 46;

// Handshake and errors.
constexpr kov::Tag kTagVersion = 7;
constexpr kov::Tag kTagError = 13;
// Opening tags.
constexpr kov::Tag kTagPing = 6;
constexpr kov::Tag kTagGetSettings = 39;
constexpr kov::Tag kTagSetSettings = 40;
constexpr kov::Tag kTagLogin = 64;
constexpr kov::Tag kTagSetLogin = 65;
// Request elements and replies.
constexpr kov::Tag kTagPingReply = 103;
constexpr kov::Tag kTagText = 1;
constexpr kov::Tag kTagChecksum = 2;
constexpr kov::Tag kTagSyntaxWords = 4;
constexpr kov::Tag kTagEnd = 9;
constexpr kov::Tag kTagOsUser = 26;
constexpr kov::Tag kTagComputer = 27;
constexpr kov::Tag kTagClientVersion = 62;
constexpr kov::Tag kTagUserName = 20;
constexpr kov::Tag kTagHash = 21;
constexpr kov::Tag kTagSalt = 22;
constexpr kov::Tag kTagChallenge = 24;
constexpr kov::Tag kTagLoginParameter = 78;
constexpr kov::Tag kTagChallengeFrame = 131;
constexpr kov::Tag kTagServerVersion = 83;
constexpr kov::Tag kTagServerRelease = 133;
constexpr kov::Tag kTagLoginAccepted = 10;
constexpr kov::Tag kTagLoginRefused = 11;
// The values tag 131 carries at the start and near the end of a challenge.
constexpr uint32_t kChallengeOpening = 21;
constexpr uint32_t kChallengeClosing = 15;
constexpr char kServerRelease[] = "r";

constexpr char kUnknownRequest[] = "Unknown request";
constexpr char kLoginRequired[] = "Login required";
constexpr char kTextTooLong[] = "Text too long";
constexpr char kWrongVersion[] = "Неверная версия протокола взаимодействия";
constexpr char kLoginRefused[] = "Неверное имя пользователя или неправильный пароль";

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void storeUint32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

void putUint32(kov::TaggedWriter& w, kov::Tag tag, uint32_t v) {
  uint8_t bytes[kUint32Size];
  storeUint32(bytes, v);
  w.PutRaw(tag, bytes, sizeof(bytes));
}

// Reads the byte order storeUint32 writes. Each byte is widened to uint32_t before its shift,
// since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t getUint32(kov::TagReader& e) {
  uint8_t b[kUint32Size];
  e.get(b, sizeof(b));
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// The data bytes as they are.
void getBytes(kov::TagReader& e, kov::LongString& out) {
  // SetLength takes an int, so a larger size would turn negative in the cast below.
  if (e.size > static_cast<uint32_t>(INT_MAX)) throw kov::Exception(kTextTooLong);
  kov::LongString bytes;
  if (e.size != 0) {
    bytes.SetLength(static_cast<int>(e.size));
    e.get(bytes.data(), e.size);
  }
  // Assigned only once the bytes are read, so a read that throws leaves out as it was.
  out = bytes;
}

// A name of the history header, marked UTF-8 of at most kMaxNameSize bytes.
void getName(kov::TagReader& e, kov::LongString& out) {
  // Tested before anything is read: 4096 bytes pass, 4097 throw.
  if (e.size > kMaxNameSize) kov::ThrowInvalidTagSize(e.tag, kMaxNameSize, e.size);
  e.getUtf8(out);
}

// One outgoing message while libuv writes it.
struct SendContext {
  // libuv uses the request and the bytes until the write callback runs, so both live in one heap
  // object that finalizeSend frees.
  uv_write_t request;
  Client* client;
  kov::MemoryBuffer data;
};

class PingRequest : public Request {
 public:
  using Request::Request;

  // Waits for one more element, whatever it is.
  int process() override { return 1; }
  bool waitsForInput() const override { return true; }
  void log(kov::StringBuffer& out) override { out.Append("PingRequest"); }
  // The reply is an empty element. Returning 0 tells handleElement that the request is finished
  // and can be freed; 1 would keep it for more input.
  int processInput(kov::TagReader&) override {
    kov::MemoryBuffer reply;
    kov::TaggedBufferWriter(reply).PutRaw(kTagPingReply, nullptr, 0);
    send(std::move(reply));
    return 0;
  }
};

}  // namespace

// ---- Requests ---------------------------------------------------------------

class Client::GetSettingsRequest : public Request {
 public:
  using Request::Request;

  void log(kov::StringBuffer& out) override { out.Append("GetSettingsRequest"); }
  // Whatever arrives before the reply is dropped.
  int processInput(kov::TagReader&) override { return 1; }

  // Does all its work in one pass and returns 0 on failure too, since failRequest has by then
  // reported the error and shut the client down.
  int process() override {
    try {
      Server* server = _client->server();
      kov::LongString text;
      uint32_t checksum = 0;
      server->getSettings(text, checksum);
      // The words form a message of their own, one text element per word, which becomes the
      // content of a single tag 4 element in the reply.
      kov::MemoryTaggedWriter words;
      for (const kov::LongString& word : Server::getSettingsSyntaxWords()) words.PutAnsiUtf8(kTagText, word);

      kov::MemoryBuffer reply;
      kov::TaggedBufferWriter w(reply);
      w.PutRaw(kTagText, text.c_str(), static_cast<size_t>(text.Length()));
      putUint32(w, kTagChecksum, checksum);
      w.Put(kTagSyntaxWords, words);
      send(std::move(reply));
    } catch (const std::exception& e) {
      _client->failRequest(this, e);
    }
    return 0;
  }
};

// Collects the new settings piece by piece and applies them only at the end tag, so a connection
// lost halfway changes nothing. The text comes from the opening element and is read in the
// constructor, the one place where the request is given that element. The other elements may come
// in any order.
class Client::SetSettingsRequest : public Request {
 public:
  SetSettingsRequest(Client* client, kov::TagReader& opening) : Request(client) { getBytes(opening, text); }

  void log(kov::StringBuffer& out) override { out.Append("SetSettingsRequest"); }
  // Waits for the end tag.
  int process() override { return 1; }
  bool waitsForInput() const override { return true; }

  int processInput(kov::TagReader& e) override {
    switch (e.tag) {
      case kTagText:
        // Sent by clients, not used: the reader drops what is left untaken.
        return 1;
      case kTagChecksum:
        checksum = getUint32(e);
        return 1;
      case kTagOsUser:
        getName(e, osUser);
        return 1;
      case kTagComputer:
        getName(e, computer);
        return 1;
      case kTagClientVersion:
        getName(e, version);
        return 1;
      case kTagEnd: {
        Server::ModifierInfo info{osUser, computer, version, kov::LongString(_client->ipAddress())};
        // An exception here passes up to Client::processInput, which reports it and closes the
        // connection, so the reply below confirms a call that returned. It carries checksum as it
        // stands after the call.
        _client->server()->setSettings(text, checksum, info);
        kov::MemoryBuffer reply;
        kov::TaggedBufferWriter w(reply);
        putUint32(w, kTagChecksum, checksum);
        send(std::move(reply));
        return 0;
      }
      default:
        return 1;
    }
  }

 private:
  kov::LongString text;
  kov::LongString osUser;
  kov::LongString computer;
  kov::LongString version;
  uint32_t checksum = 0;
};

// Runs a challenge and response login. The constructor sends the salt and the challenge,
// processInput collects the client's proof, and process checks it and sends the verdict. The state
// moves from kWaiting to kProofReceived to kVerdictSent.
class Client::LoginRequest : public Request {
 public:
  // Sends the challenge at once.
  LoginRequest(Client* client, kov::TagReader& opening) : Request(client) {
    opening.getUtf8(name);
    // Starting a login gives up an earlier one at once, so a failed attempt leaves the client
    // logged out and the reader back at its smaller element limit.
    client->setLoggedIn(false);
    // Both values stay in the request because checkLogin must compare the proof against exactly
    // what was sent to this client.
    client->server()->getSalt(salt);
    security::Sha256GenerateSalt(challenge);

    kov::MemoryBuffer message;
    kov::TaggedBufferWriter w(message);
    putUint32(w, kTagChallengeFrame, kChallengeOpening);
    w.PutRaw(kTagSalt, salt, sizeof(salt));
    w.PutRaw(kTagChallenge, challenge, sizeof(challenge));
    // Four little-endian numbers in 16 bytes: 6, 0, 0 and 1 give 06 00 00 00, eight zero bytes,
    // then 01 00 00 00.
    uint8_t version[4 * kUint32Size];
    storeUint32(version, AppConst::VersionMajor);
    storeUint32(version + kUint32Size, AppConst::VersionMinor);
    storeUint32(version + 2 * kUint32Size, AppConst::VersionBuild);
    storeUint32(version + 3 * kUint32Size, AppConst::VersionRelease);
    w.PutRaw(kTagServerVersion, version, sizeof(version));
    putUint32(w, kTagChallengeFrame, kChallengeClosing);
    w.PutAnsiChars(kTagServerRelease, kServerRelease);
    w.PutRaw(kTagEnd, nullptr, 0);
    send(std::move(message));
  }

  void log(kov::StringBuffer& out) override { out.Append("LoginRequest"); }
  // Until the proof has come.
  bool waitsForInput() const override { return state == kWaiting; }

  // Returns 1 even for the proof, so input never ends this request. handleElement then wakes it,
  // and process decides whether it is done.
  int processInput(kov::TagReader& e) override {
    switch (e.tag) {
      case kTagUserName:
        e.getUtf8(name);
        break;
      case kTagHash:
        e.get(proof, sizeof(proof));
        // Set after the read, so a proof that cannot be read whole throws while the state is still
        // kWaiting.
        state = kProofReceived;
        break;
      case kTagLoginParameter:
        _client->setLoginParameter(getUint32(e));
        break;
      default:
        break;
    }
    return 1;
  }

  // The verdict comes at the pump pass after the proof.
  int process() override {
    // A wake-up for another element, such as the user name, ends here and the request goes on
    // waiting.
    if (state == kWaiting) return 1;
    if (state != kProofReceived) return 0;
    try {
      // Stays zeroed when peerAddress fails, as it does for an IPv6 peer; checkLogin then gets the
      // empty address.
      kov::SocketAddress peer{};
      _client->peerAddress(peer);
      const bool accepted = _client->server()->checkLogin(name, proof, salt, challenge, peer);
      kov::MemoryBuffer reply;
      kov::TaggedBufferWriter w(reply);
      if (accepted) {
        w.PutRaw(kTagLoginAccepted, nullptr, 0);
      } else {
        w.PutAnsiCharsUtf8(kTagLoginRefused, kLoginRefused);
      }
      state = kVerdictSent;
      send(std::move(reply));
      // Comes after the reply, so an exception while building or sending it leaves the client
      // logged out. A refusal does not close the connection: the client may open another login.
      if (accepted) _client->setLoggedIn(true);
    } catch (const std::exception& e) {
      _client->failRequest(this, e);
    }
    return 0;
  }

 private:
  static constexpr uint32_t kWaiting = 0;
  static constexpr uint32_t kProofReceived = 1;
  static constexpr uint32_t kVerdictSent = 2;

  uint32_t state = kWaiting;
  kov::LongString name;
  uint8_t proof[LoginSettings::kHashLength] = {};
  uint8_t salt[LoginSettings::kSaltLength] = {};
  uint8_t challenge[LoginSettings::kSaltLength] = {};
};

// Gathers a user name, salt and hash and hands them to the server at the end tag. processTag opens
// it only for a client that is already logged in.
class Client::SetLoginRequest : public Request {
 public:
  using Request::Request;

  void log(kov::StringBuffer& out) override { out.Append("SetLoginRequest"); }
  // Waits for the end tag.
  int process() override { return 1; }
  bool waitsForInput() const override { return true; }

  int processInput(kov::TagReader& e) override {
    switch (e.tag) {
      case kTagUserName:
        getBytes(e, name);
        return 1;
      case kTagHash:
        e.get(hash, sizeof(hash));
        return 1;
      case kTagSalt:
        e.get(salt, sizeof(salt));
        return 1;
      case kTagEnd: {
        // The empty end element below is the confirmation. If this call throws,
        // Client::processInput sends an error and closes the connection instead.
        _client->server()->changeLoginPassword(name, salt, hash);
        kov::MemoryBuffer reply;
        kov::TaggedBufferWriter(reply).PutRaw(kTagEnd, nullptr, 0);
        send(std::move(reply));
        return 0;
      }
      default:
        return 1;
    }
  }

 private:
  kov::LongString name;
  uint8_t hash[LoginSettings::kHashLength] = {};
  uint8_t salt[LoginSettings::kSaltLength] = {};
};

// Tells the client, so that it does not go on holding a pointer to a freed request. A request
// without a client has nobody to tell.
Request::~Request() {
  if (_client != nullptr) _client->notifyRequestFree(this);
}

int Request::process() { return 0; }

// Zero makes handleElement free the request, so a subclass that does not override this ends at the
// first element it receives.
int Request::processInput(kov::TagReader&) { return 0; }

bool Request::waitsForInput() const { return false; }

void Request::send(kov::MemoryBuffer&& message) const { _client->send(std::move(message)); }

void Request::sendError(const char* text) const { _client->sendError(text); }

// Frees the request through whoever holds it: the client, which also clears its pointer, else the
// server, else the request itself. The object may be gone when this returns, so callers must not
// touch it afterwards.
void Request::notifyComplete(Server* server) {
  if (_client != nullptr) {
    _client->notifyRequestComplete();
  } else if (server != nullptr) {
    server->freeRequest(this);
  } else {
    delete this;
  }
}

// ---- Received blocks and the reader ----------------------------------------

namespace kov {

// The block comes from malloc or realloc, so it must go back through free and not delete.
DynamicBuffer::~DynamicBuffer() { free(data); }

// Rewinds the read position only; the bytes and their capacity stay.
void DynamicBuffer::clear() { pos = 0; }

uint8_t* DynamicBuffer::buff() { return reinterpret_cast<uint8_t*>(data); }

}  // namespace kov

NioQueueTaggedReader::~NioQueueTaggedReader() = default;

void NioQueueTaggedReader::read(void* dst, unsigned len) { _queue.read(dst, len); }

bool NioQueueTaggedReader::has(unsigned len) { return _queue.has(len); }

// Takes ownership of bytes in every outcome, including the throw, so the caller must not free
// them. The size must be above zero, since realloc to zero may release the block; handleInput
// passes only positive counts.
void NioQueueTaggedReader::receive(char* bytes, uint32_t size, uint32_t capacity) {
  if (size <= kSmallRead) {
    if (joinNewest(bytes, size)) {
      free(bytes);
      return;
    }
    // Shrinking keeps the bytes in place; should it fail, the block stays whole.
    if (void* shrunk = realloc(bytes, size)) {
      bytes = static_cast<char*>(shrunk);
      capacity = size;
    }
  }
  // The non-throwing new gives the code a chance to free bytes, which nothing else owns yet.
  kov::UniquePtr<kov::DynamicBuffer> block(new (std::nothrow) kov::DynamicBuffer(bytes, size, capacity));
  if (!block) {
    free(bytes);
    throw std::bad_alloc();
  }
  // The block is detached only after it is queued, so it is still released if append throws.
  _queue.append(block.get());
  block.detach();
}

// Copies a small read behind the newest block's bytes, so that many tiny reads do not each cost a
// block. On false nothing was copied and the caller still owns bytes.
bool NioQueueTaggedReader::joinNewest(const char* bytes, uint32_t size) {
  // Every block of a client's queue is one of its reads.
  auto* last = static_cast<kov::DynamicBuffer*>(_queue.newest());
  // Keeps the unread total within 32 bits. The limit is written as a subtraction because adding
  // size first could wrap around.
  if (last == nullptr || _queue.unreadBytes() > UINT32_MAX - size) return false;
  if (last->capacity - last->end < size) {
    // Doubles the capacity, or takes what is needed if that is more, up to one read block. With
    // capacity 100, end 90 and size 30, the 10 free bytes are too few and the block grows to 200;
    // with size 150 it grows to 240.
    const uint32_t grown = std::min(kReadBlockSize, std::max(2 * last->capacity, last->end + size));
    // At the cap the bytes may still not fit, and they then get a block of their own. The
    // subtraction cannot wrap, because end is within the old capacity and no block is larger than
    // kReadBlockSize.
    if (grown - last->end < size) return false;
    void* moved = realloc(last->data, grown);
    // A failed realloc leaves the old block intact, so the queue is still valid.
    if (moved == nullptr) return false;
    last->data = static_cast<char*>(moved);
    last->capacity = grown;
  }
  memcpy(last->data + last->end, bytes, size);
  _queue.extendNewest(size);
  return true;
}

// Counts the memory the queue occupies, not what is left to read: each block adds its whole
// capacity and its own header object.
size_t NioQueueTaggedReader::heldBytes() const {
  size_t total = 0;
  _queue.forEachBlock([&](const kov::Buffer& b) {
    total += sizeof(kov::DynamicBuffer) + static_cast<const kov::DynamicBuffer&>(b).capacity;
  });
  return total;
}

// ---- Client -----------------------------------------------------------------

Client::Client() {
  // Leaves the handle's data pointer null until accept sets it; allocBuffer and handleInput test
  // for that.
  memset(&_tcp, 0, sizeof(_tcp));
  _reader.setMaxTagSize(kMaxElementBeforeLogin);
}

// Goes through freeCurrentRequest so that a request registered with a server is released by that
// server.
Client::~Client() { freeCurrentRequest(); }

// Returns true once the client is reading. If uv_tcp_init fails there is no handle to close, and
// the client is left without a server. After that point the loop knows the handle, so a failure
// closes it and deleteOnClose deletes the client later; the object must not be deleted before that
// callback.
bool Client::accept(Server* server) {
  if (active() || server == nullptr) return false;
  _server = server;
  _tcp.data = this;
  int rc = uv_tcp_init(server->eventLoop(), &_tcp);
  if (rc != 0) {
    Server::checkUVError(rc, "Init client TCP", Server::ProcessError::Log);
    _server = nullptr;
    return false;
  }
  rc = uv_accept(reinterpret_cast<uv_stream_t*>(server->listenHandle()), reinterpret_cast<uv_stream_t*>(&_tcp));
  if (rc != 0) {
    Server::checkUVError(rc, "Accept client socket", Server::ProcessError::Log);
    uv_close(reinterpret_cast<uv_handle_t*>(&_tcp), deleteOnClose);
    return false;
  }
  // A failure here is only logged; the connection works without keep-alive.
  rc = uv_tcp_keepalive(&_tcp, 1, kKeepAliveSeconds);
  Server::checkUVError(rc, "Enabling client socket keep-alive", Server::ProcessError::Log);
  try {
    // Cached now, while the peer's name can still be read, for the log lines.
    ipAddress();
    sendPrelude();
  } catch (const std::exception& e) {
    logError(e);
    uv_close(reinterpret_cast<uv_handle_t*>(&_tcp), deleteOnClose);
    return false;
  }
  if (_writeError != 0) {
    // The peer is gone before it was served.
    logLostWrites();
    uv_close(reinterpret_cast<uv_handle_t*>(&_tcp), deleteOnClose);
    return false;
  }
  rc = uv_read_start(reinterpret_cast<uv_stream_t*>(&_tcp), allocBuffer, handleInput);
  if (rc != 0) {
    Server::checkUVError(rc, "Start read client socket", Server::ProcessError::Log);
    uv_close(reinterpret_cast<uv_handle_t*>(&_tcp), deleteOnClose);
    return false;
  }
  // From here on a failed write closes the connection by itself, with closed as the callback,
  // which gives the client back to the server.
  _serving = true;
  _lastActivity = static_cast<int64_t>(kov::Clock64());
  return true;
}

void Client::close() { shutdown(); }

// Frees the request at once but leaves the client alive until libuv calls closed, so callers
// further up the stack can still use it. A second call finds no request and a closing handle and
// does nothing.
void Client::shutdown() {
  freeCurrentRequest();
  auto* handle = reinterpret_cast<uv_handle_t*>(&_tcp);
  if (active() && !uv_is_closing(handle)) uv_close(handle, closed);
}

void Client::freeCurrentRequest() {
  Request* r = _request;
  if (r == nullptr) return;
  // Cleared before the request is freed, because its destructor calls back into this client.
  _request = nullptr;
  if (active()) {
    _server->freeRequest(r);
  } else {
    delete r;
  }
}

void Client::notifyRequestComplete() { freeCurrentRequest(); }

void Client::setLoggedIn(bool on) {
  _loggedIn = on;
  // The reader accepts larger elements only from a client that has logged in, which bounds what an
  // unknown peer can make the server hold.
  _reader.setMaxTagSize(on ? kMaxElementAfterLogin : kMaxElementBeforeLogin);
}

// Opens the request an element asks for. An exception here, for an unknown tag or a missing login,
// reaches processInput and ends the connection. Only ping and login are open to a client that has
// not logged in.
void Client::processTag(kov::TagReader& element) {
  kov::UniquePtr<Request> r;
  switch (element.tag) {
    case kTagPing:
      r = kov::UniquePtr<Request>(new PingRequest(this));
      break;
    case kTagGetSettings:
      if (!_loggedIn) throw kov::Exception(kLoginRequired);
      r = kov::UniquePtr<Request>(new GetSettingsRequest(this));
      break;
    case kTagSetSettings:
      if (!_loggedIn) throw kov::Exception(kLoginRequired);
      r = kov::UniquePtr<Request>(new SetSettingsRequest(this, element));
      break;
    case kTagLogin:
      r = kov::UniquePtr<Request>(new LoginRequest(this, element));
      break;
    case kTagSetLogin:
      if (!_loggedIn) throw kov::Exception(kLoginRequired);
      r = kov::UniquePtr<Request>(new SetLoginRequest(this));
      break;
    default:
      throw kov::Exception(kUnknownRequest);
  }
  request(std::move(r));
}

void Client::request(kov::UniquePtr<Request>&& r) {
  if (_request != nullptr) {
    kov::StringBuffer text;
    text.Append("The previous request ");
    _request->log(text);
    text.Append(" is not yet completed");
    throw kov::Exception(text.c_str());
  }
  KOV_ASSERT(active());
  Request* taken = r.detach();
  // Stored before registering: if registerRequest throws, the shutdown that follows still finds
  // the request and frees it.
  _request = taken;
  _server->registerRequest(taken);
}

// Turns an exception from the handshake or a request into an error message and a shutdown, so it
// does not reach dispatch.
void Client::processInput(kov::TagReader& element) {
  try {
    handleElement(element);
  } catch (const std::exception& e) {
    processError(e);
  }
}

void Client::handleElement(kov::TagReader& element) {
  switch (_state) {
    case kExpectSignature:
      element.checkSignature();
      // Each handshake step moves on only after its check has passed; a failed check throws and
      // the connection closes.
      _state = kExpectVersion;
      break;
    case kExpectVersion:
      element.checkTag(kTagVersion);
      if (getUint32(element) != kProtocolVersion) throw kov::Exception(kWrongVersion);
      _state = kInSession;
      break;
    case kInSession:
      // While a request is open, all elements go to it, even those with an opening tag. A ping
      // sent in the middle of a settings change is taken as an element of that change and ignored.
      if (_request == nullptr) {
        processTag(element);
      } else if (_request->processInput(element) == 0) {
        notifyRequestComplete();
      } else {
        // It may be what the request waited for.
        _server->wakeRequest(_request);
      }
      break;
    default:
      break;
  }
}

void Client::dispatch() {
  // Nothing more is done for a connection that is closing.
  while (active() && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&_tcp))) {
    // Checked before each element, since a single one can cause a large reply.
    if (sendBacklog(kMaxPendingWrites, kMaxPendingBytes)) {
      // The elements left in the reader wait for resumeInput.
      pauseInput();
      return;
    }
    kov::TagReader* element;
    try {
      element = _reader.next();
    } catch (const std::exception& e) {
      // An element over the limit: the stream cannot go on.
      processError(e);
      return;
    }
    // No whole element has arrived yet; its bytes stay queued until the next read completes it.
    if (element == nullptr) return;
    processInput(*element);
  }
}

// Either limit is enough: many small writes reach the first, a few large ones the second.
bool Client::sendBacklog(uint32_t writes, size_t bytes) const {
  return _pendingWrites >= writes ||
         uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(&_tcp)) >= bytes;
}

void Client::pauseInput() {
  if (_inputPaused) return;
  _inputPaused = true;
  // With reading stopped, the kernel's receive buffer fills and TCP slows the peer down.
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&_tcp));
}

void Client::resumeInput() {
  // Cleared before dispatch, since pauseInput does nothing while it is set. The elements already
  // queued are handled before new bytes are read, and they may fill the backlog again, in which
  // case reading stays off.
  _inputPaused = false;
  dispatch();
  if (_inputPaused || !active() || uv_is_closing(reinterpret_cast<uv_handle_t*>(&_tcp))) return;
  const int rc = uv_read_start(reinterpret_cast<uv_stream_t*>(&_tcp), allocBuffer, handleInput);
  if (rc != 0) {
    Server::checkUVError(rc, "Start read client socket", Server::ProcessError::Log);
    shutdown();
  }
}

void Client::disconnected(ssize_t nread) {
  // An orderly end of the stream is no error, so only other codes are logged.
  if (nread != UV_EOF) Server::checkUVError(static_cast<int>(nread), "Client input", Server::ProcessError::Log);
  logDisconnect();
  shutdown();
}

void Client::logDisconnect() {
  kov::StringBuffer text;
  text.Append("Клиент ").Append(ipAddress()).Append(" отключился");
  kov::WriteLog(kov::INFO, text.c_str());
  if (active()) _server->logConnectedClients(-1);
}

void Client::writeFailed(int status) {
  ++_lostWrites;
  // Keeps the first error, the likely cause. Closing cancels the writes still queued, and each
  // returns here through finalizeSend: if the first of three queued writes fails, the count
  // reaches 3 with that first code kept.
  if (_writeError == 0) _writeError = status;
  auto* handle = reinterpret_cast<uv_handle_t*>(&_tcp);
  // Before it serves, accept closes the client itself.
  if (!_serving || uv_is_closing(handle)) return;
  // The peer can no longer receive, so none of its further input is
  // answered. The current request may be the caller: it goes with the
  // client.
  uv_close(handle, closed);
  logDisconnect();
}

// Called when no more writes can fail, so the log gets one line with the total instead of one per
// write.
void Client::logLostWrites() {
  if (_lostWrites == 0) return;
  // The client is freed after this, whatever happens here.
  try {
    kov::StringBuffer context;
    context.Append("Send to client [").Append(ipAddress()).Append("]");
    kov::StringBuffer text;
    Server::appendUVError(text, _writeError, context.c_str());
    text.Append("; writes lost: ") << static_cast<unsigned>(_lostWrites);
    kov::WriteLog(kov::WARN, text.c_str());
  } catch (const std::exception&) {
  }
}

// Sends at once what the socket takes and queues the rest. A message for a closed or closing
// client is dropped silently, so requests need not check the connection first.
void Client::send(kov::MemoryBuffer&& message) {
  auto* stream = reinterpret_cast<uv_stream_t*>(&_tcp);
  if (!active() || uv_is_closing(reinterpret_cast<uv_handle_t*>(stream))) return;
  const unsigned size = message.SizeU();
  // A message the socket takes at once needs no write request: a completed
  // request makes libuv re-arm the descriptor in epoll, one more system call
  // per reply. libuv refuses this write while earlier ones are queued, so
  // the order holds.
  uv_buf_t whole = uv_buf_init(reinterpret_cast<char*>(message.Data()), size);
  const int written = uv_try_write(stream, &whole, 1);
  if (written >= 0 && static_cast<unsigned>(written) == size) return;
  if (written < 0 && written != UV_EAGAIN) {
    writeFailed(written);
    return;
  }
  // If 300 of 1000 bytes were taken, the request below sends the 700 from offset 300. With
  // UV_EAGAIN nothing was taken and the whole message is queued.
  const unsigned sent = written > 0 ? static_cast<unsigned>(written) : 0;
  kov::UniquePtr<SendContext> context(new SendContext());
  memset(&context->request, 0, sizeof(context->request));
  context->client = this;
  context->data.MoveFrom(message);
  context->request.data = context.get();
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(context->data.Data()) + sent, size - sent);
  const int rc = uv_write(&context->request, stream, &buf, 1, finalizeSend);
  // When uv_write itself fails, libuv does not call finalizeSend, so the context is freed here by
  // its owner and is not counted as pending.
  if (rc < 0) {
    writeFailed(rc);
    return;
  }
  // The write now belongs to libuv, and finalizeSend takes the context back.
  context.detach();
  ++_pendingWrites;
}

void Client::sendError(const char* text) {
  kov::MemoryBuffer message;
  kov::TaggedBufferWriter(message).PutUtf8(kTagError, kov::LongString(text));
  send(std::move(message));
}

void Client::sendPrelude() {
  kov::MemoryBuffer message;
  kov::TaggedBufferWriter w(message);
  w.PutSignature();
  putUint32(w, kTagVersion, kProtocolVersion);
  w.Flush();
  send(std::move(message));
}

void Client::logError(const std::exception& e) {
  // Logging must not stop the error handling it belongs to.
  try {
    kov::StringBuffer text;
    text.Append("Client [").Append(ipAddress()).Append("]: ");
    kov::Exception::dump(e, text);
    kov::WriteLog(kov::WARN, text.c_str());
  } catch (const std::exception&) {
  }
}

void Client::processError(const std::exception& e) {
  logError(e);
  if (!active()) return;
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&_tcp))) {
    try {
      // Must come before shutdown, because send drops messages once the handle is closing.
      sendError(e.what());
    } catch (const std::exception& sendFailure) {
      logError(sendFailure);
    }
  }
  shutdown();
}

// Ends the client without telling the peer; used for failures outside the handling of an element,
// such as a lack of memory for a read.
void Client::halt(const std::exception& e) {
  logError(e);
  shutdown();
}

void Client::failRequest(Request* r, const std::exception& e) {
  // Comes before processError, whose shutdown frees whatever _request still holds, while r is
  // still running its own process.
  notifyRequestFree(r);
  processError(e);
}

// Builds the text once and keeps it, so it can be logged after the socket is closed. A failed
// lookup is kept as well, so later calls do not try again.
const char* Client::ipAddress() {
  if (!_ipAddress.IsEmpty()) return _ipAddress.c_str();
  kov::StringBuffer text;
  alignas(sockaddr_storage) uint8_t name[kPeerNameSize] = {};
  int length = sizeof(name);
  auto* address = reinterpret_cast<sockaddr*>(name);
  char host[kAddressTextSize] = {};
  if (active() && uv_tcp_getpeername(&_tcp, address, &length) == 0) {
    if (address->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(name);
      if (uv_ip4_name(in, host, sizeof(host)) == 0) text.Append(host).Append(":") << ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(name);
      if (uv_ip6_name(in6, host, sizeof(host)) == 0) text.Append(host).Append(":") << ntohs(in6->sin6_port);
    }
  }
  if (text.IsEmpty()) text.Append("???");
  _ipAddress = text;
  return _ipAddress.c_str();
}

// Handles IPv4 peers only and leaves out untouched when it returns false. The address stays in
// network byte order, while the port is converted: bytes 1F 90 become 8080.
bool Client::peerAddress(kov::SocketAddress& out) {
  if (!active()) return false;
  sockaddr_storage name{};
  int length = sizeof(name);
  if (uv_tcp_getpeername(&_tcp, reinterpret_cast<sockaddr*>(&name), &length) != 0) return false;
  if (name.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&name);
  out.address = in->sin_addr.s_addr;
  out.port = ntohs(in->sin_port);
  return true;
}

// ---- libuv callbacks --------------------------------------------------------

void Client::allocBuffer(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  *buf = uv_buf_init(nullptr, 0);
  // Always offers a full block, ignoring libuv's suggested size; receive later joins or shrinks
  // small reads.
  if (void* block = malloc(kReadBlockSize)) {
    *buf = uv_buf_init(static_cast<char*>(block), kReadBlockSize);
    return;
  }
  // libuv then reports UV_ENOBUFS to handleInput.
  if (auto* client = static_cast<Client*>(handle->data)) client->halt(std::bad_alloc());
}

void Client::handleInput(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* client = static_cast<Client*>(stream->data);
  char* bytes = buf->base;
  if (client == nullptr) {
    free(bytes);
    return;
  }
  try {
    client->_lastActivity = static_cast<int64_t>(kov::Clock64());
    if (client->active()) client->_server->processingClient(client);
    if (nread > 0) {
      char* taken = bytes;
      // receive owns the block even if it throws, so the pointer is cleared first and the free at
      // the end does nothing. In the other cases, including a read of zero bytes, that free
      // releases the block.
      bytes = nullptr;
      client->_reader.receive(taken, static_cast<uint32_t>(nread), static_cast<uint32_t>(buf->len));
      client->dispatch();
    } else if (nread < 0) {
      client->disconnected(nread);
    }
  } catch (const std::exception& e) {
    client->halt(e);
  }
  free(bytes);
}

// Runs once for each queued write, sent or cancelled, and frees its context on return. Exceptions
// are caught here because they must not pass through libuv's C code.
void Client::finalizeSend(uv_write_t* req, int status) {
  kov::UniquePtr<SendContext> context(static_cast<SendContext*>(req->data));
  Client* client = context->client;
  // Lowered before the backlog test, so the write that has just ended is not counted.
  --client->_pendingWrites;
  try {
    if (status < 0) {
      client->writeFailed(status);
    } else if (client->_inputPaused && !client->sendBacklog(kMaxPendingWrites / 2, kMaxPendingBytes / 2)) {
      client->resumeInput();
    }
  } catch (const std::exception& e) {
    client->halt(e);
  }
}

// The last callback for a client that has served; nothing may use the client after it.
void Client::closed(uv_handle_t* handle) {
  auto* client = static_cast<Client*>(handle->data);
  try {
    // libuv has completed every write of the handle by now.
    client->logLostWrites();
    if (client->active()) {
      client->_server->freeClient(client);
    } else {
      delete client;
    }
  } catch (const std::exception& e) {
    Server::processException(e);
  }
}

// For clients that accept gave up on before they served: they are deleted directly, not returned
// through freeClient.
void Client::deleteOnClose(uv_handle_t* handle) { delete static_cast<Client*>(handle->data); }
