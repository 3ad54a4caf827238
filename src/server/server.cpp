#include "server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"
#include "ini_file.h"
#include "kov_calendar.h"
#include "kov_except.h"
#include "kov_fileio_unix.h"
#include "kov_log.h"
#include "kov_pathutils.h"
#include "kov_stackwalker_unix_libdw.h"
#include "kov_unix.h"
#include "sec_passwd.h"

namespace {

constexpr int kListenBacklog = 128;
// Descriptors left free for the clients already served: a log line and a
// request's files (the settings file, its folder, a history copy) may be
// open at once. A connection that would leave fewer is refused.
constexpr int kSpareDescriptors = 4;
// How often freed memory goes back to the system after clients have left:
// the allocator keeps the pages of a burst of peers otherwise.
constexpr uint64_t kMemoryTrimIntervalMs = 2000;
constexpr uint32_t kMaxPort = 65535;
constexpr int kCommonSection = 0;
constexpr int kOtherSection = -1;
// The plain dated name and the numbered ones, 0 to 59998.
constexpr int kDatedNameTries = 60000;
// Read, write and execute for the owner, the group and others.
constexpr mode_t kPermissionBits = 0777;

constexpr char kExeSuffix[] = ".exe";
constexpr char kIniSuffix[] = ".ini";
constexpr char kSecSuffix[] = ".sec";
constexpr char kHistoryParent[] = "log";
constexpr char kHistoryFolder[] = ".history";
constexpr char kOriginalSuffix[] = "_original";
constexpr char kConcurrentChange[] =
    "Защита от параллельных изменений: настройки уже были изменены кем-то другим";

uint32_t checksumOf(const kov::LongString& text) {
  // With a null buffer adler32 returns its start value, 1, so an empty text has checksum 1 while
  // getSettings reports 0 for a file it cannot open. The text "a" gives a low half of 1 + 97 = 98
  // and a high half of 98, that is 0x00620062.
  const uLong start = adler32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(
      adler32(start, reinterpret_cast<const Bytef*>(text.c_str()), static_cast<uInt>(text.Length())));
}

// Below it, and DEL, the control bytes.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
// NEL, LS and PS in UTF-8: line readers break lines there too.
const char* const kLineSeparators[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

// The length of the line separator that `rest` starts with; 0 when none.
size_t separatorAt(const kov::StringView& rest) {
  for (const char* separator : kLineSeparators) {
    if (rest.startsWith(separator)) return strlen(separator);
  }
  return 0;
}

// A client's text on the header line: each control byte and each line
// separator becomes a blank, so that no reader finds a second line there.
void appendOneLine(kov::StringBuffer& out, const kov::LongString& text) {
  const char* p = text.c_str();
  const char* const end = p + text.Length();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    const size_t separator = separatorAt(kov::StringView(p, static_cast<size_t>(end - p)));
    if (c < kFirstPrintable || c == kDelete || separator != 0) {
      out << ' ';
      p += separator != 0 ? separator : 1;
    } else {
      out << *p++;
    }
  }
}

// The whole file; fewer bytes when it shrank while being read.
void readWhole(kov::File& file, kov::LongString& text) {
  const unsigned long size = file.Size();
  // Lengths are int in LongString, so a larger size is refused before the casts below could turn
  // it negative.
  if (size > static_cast<unsigned long>(INT32_MAX)) kov::ThrowStorageError();
  // The bytes gather in a local and reach the caller's text only at the end, so a read that throws
  // leaves that text unchanged.
  kov::LongString content;
  int got = 0;
  if (size != 0) {
    content.SetLength(static_cast<int>(size));
    while (static_cast<unsigned long>(got) < size) {
      const unsigned n = file.Read(content.data() + got, static_cast<unsigned>(size - got));
      // One read may return less than asked for, hence the loop; 0 means the end came early. With
      // a size of 100 and reads of 60 and then 0, the result is cut to 60 bytes.
      if (n == 0) break;
      got += static_cast<int>(n);
    }
    content.SetLength(got);
  }
  text = content;
}

// One WARN line, from `operation`, when the file at `path` was replaced by a
// new file that could not stay what the old one was.
void warnOfWhatWasLost(const char* operation, const char* path, const kov::ReplaceResult& result) {
  if (!result.linksDropped && !result.ownerLost && !result.groupLost) return;
  kov::StringBuffer line;
  line.Append(operation).Append(": \"").Append(path).Append("\" was replaced by a new file: ");
  if (result.linksDropped) line.Append("its other hard links keep the old text");
  if (result.linksDropped && (result.ownerLost || result.groupLost)) line.Append("; ");
  if (result.ownerLost && result.groupLost) {
    line.Append("its owner and group could not be kept");
  } else if (result.ownerLost) {
    line.Append("its owner could not be kept");
  } else if (result.groupLost) {
    line.Append("its group could not be kept");
  }
  kov::WriteLog(kov::WARN, line.c_str());
}

// The listener's errors name the port after libuv's text, which does not.
void checkListenerError(int code, uint16_t port) {
  if (code == 0) return;
  kov::StringBuffer text;
  Server::appendUVError(text, code, "Bind socket");
  text.Append(", port ") << static_cast<unsigned>(port);
  throw kov::Exception(text.c_str());
}

// EMFILE when fewer than kSpareDescriptors more descriptors can be opened
// now, else 0. Each probe is a copy of `fd` (F_DUPFD): a slot of the
// process's table and no new open file, the cheapest descriptor there is.
int descriptorShortage(int fd) {
  int probes[kSpareDescriptors];
  int opened = 0;
  int shortage = 0;
  while (opened < kSpareDescriptors) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      if (errno == EMFILE) shortage = errno;
      break;
    }
    probes[opened++] = copy;
  }
  for (int i = 0; i < opened; ++i) close(probes[i]);
  return shortage;
}

// Makes the folder when missing; false when there is none afterwards. One
// that another user may change throws, naming it and its owner.
bool ensureFolder(kov::FilePath& folder, const char* name) {
  folder.AppendName(name);
  return kov::TryMakeOwnDirectory(folder.c_str());
}

}  // namespace

// ---- Life -------------------------------------------------------------------

Server::Server(Mode m) : mode(m) {
  memset(&loop, 0, sizeof(loop));
  memset(&listener, 0, sizeof(listener));
  memset(&console, 0, sizeof(console));
  memset(&idleCheck, 0, sizeof(idleCheck));
  memset(&stopAsync, 0, sizeof(stopAsync));
  memset(&sigTerm, 0, sizeof(sigTerm));
  memset(&sigInt, 0, sizeof(sigInt));
  checkUVError(uv_loop_init(&loop), "Init event loop", ProcessError::Throw);
  // Set only once the loop exists; finalizeServer does nothing without this bit.
  flags |= kLoopOpen;
  try {
    kov::LongString exe;
    kov::getExeFileName(exe);
    kov::StringView base(exe);
    // The settings and account files sit beside the executable and share its name: "/srv/app.exe"
    // and "/srv/app" both give "/srv/app.ini" and "/srv/app.sec".
    if (base.endsWith(kExeSuffix)) base.removeSuffix(strlen(kExeSuffix));
    iniPath = kov::LongString(base);
    iniPath.Add(kIniSuffix);
    kov::LongString secPath(base);
    secPath.Add(kSecSuffix);
    loginSettings.load(secPath);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the loop has to be closed here. No
    // handle has been initialised yet, so nothing can keep it busy.
    uv_loop_close(&loop);
    throw;
  }
  // newConnection finds the server through this field. It must be set after the memset above,
  // which would wipe it; uv_tcp_init in setUp leaves it alone.
  listener.data = this;
}

Server::~Server() {
  // Handles left registered (finalizeServer not called) would outlive the
  // object in libuv's signal bookkeeping.
  try {
    finalizeServer();
  } catch (const std::exception& e) {
    processException(e);
  }
  // The links belong to the requests, which the request list deletes.
  readyRequests.UnlinkAll();
}

void Server::run() {
  // An object can run once: finalizeServer closes the loop, after a failed set-up as well as after
  // a normal stop, and nothing here opens it again.
  try {
    setUp();
  } catch (...) {
    // Nothing of a failed set-up may stay registered with the loop.
    try {
      finalizeServer();
    } catch (const std::exception& e) {
      processException(e);
    }
    throw;
  }
  kov::StringBuffer text;
  text.Append("Server started on ") << static_cast<unsigned>(clientPort);
  text.Append(" port");
  kov::WriteLog(kov::INFO, text.c_str());
  // The result is 0 when no referenced active handle is left, the ordinary way to stop, and
  // nonzero when the loop was told to stop while some were still alive.
  if (uv_run(&loop, UV_RUN_DEFAULT) != 0) {
    kov::WriteLog(kov::WARN, "Server forced stopped");
  } else {
    kov::WriteLog(kov::INFO, "Server stopped");
  }
}

void Server::setUp() {
  loadConfig();
  startSignal(sigTerm, SIGTERM);
  startSignal(sigInt, SIGINT);

  stopAsync.data = this;
  checkUVError(uv_async_init(&loop, &stopAsync, asyncStop), "Init stop async", ProcessError::Throw);
  uv_unref(reinterpret_cast<uv_handle_t*>(&stopAsync));

  idleCheck.data = this;
  checkUVError(uv_check_init(&loop, &idleCheck), "Init server idle", ProcessError::Throw);
  uv_unref(reinterpret_cast<uv_handle_t*>(&idleCheck));

  memoryTrim.data = this;
  checkUVError(uv_timer_init(&loop, &memoryTrim), "Init memory trim", ProcessError::Throw);
  uv_unref(reinterpret_cast<uv_handle_t*>(&memoryTrim));
  checkUVError(uv_timer_start(&memoryTrim, trimMemory, kMemoryTrimIntervalMs, kMemoryTrimIntervalMs),
               "Start memory trim", ProcessError::Throw);

  // Before the peers can take the descriptors: the files that call stacks
  // are printed from stay open from here on, so the first stack, at the
  // limit, neither loses its WARN line nor spends the spare descriptors.
  kov::CallStack::openModules();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(clientPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  checkUVError(uv_tcp_init(&loop, &listener), "Init TCP", ProcessError::Throw);
  flags |= kListenerOpen;
  checkListenerError(uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&address), 0), clientPort);
  // A port in use is reported here: libuv defers the bind's EADDRINUSE.
  checkListenerError(uv_listen(reinterpret_cast<uv_stream_t*>(&listener), kListenBacklog, newConnection),
                     clientPort);

  if (mode == Mode::Console) startConsole();
}

void Server::startSignal(uv_signal_t& handle, int signum) {
  handle.data = this;
  checkUVError(uv_signal_init(&loop, &handle), "Init signal", ProcessError::Throw);
  checkUVError(uv_signal_start(&handle, signalStop, signum), "Start signal", ProcessError::Throw);
  uv_unref(reinterpret_cast<uv_handle_t*>(&handle));
}

void Server::startConsole() {
  // Descriptor 0 is standard input. A failure here or in the read start is only logged, and the
  // server goes on without a console, for example when input is not a terminal.
  int rc = uv_tty_init(&loop, &console, 0, 1);
  if (rc != 0) {
    checkUVError(rc, "Init console input", ProcessError::Log);
    return;
  }
  // From here consoleClose has a handle to close, and printToConsole, which is silent without this
  // bit, starts to print. That is why the help comes last.
  flags |= kConsoleOpen;
  console.data = this;
  rc = uv_read_start(reinterpret_cast<uv_stream_t*>(&console), allocateBuffer, consoleInput);
  if (rc != 0) {
    checkUVError(rc, "Start console input", ProcessError::Log);
    consoleClose();
    return;
  }
  printHelp();
}

void Server::finalizeServer() {
  if (!(flags & kLoopOpen)) return;
  // The order matters. The known handles are closed first and one loop pass delivers close
  // callbacks, so that listed clients can leave through freeClient; the walk then closes what
  // remains, such as the signals and the timer. uv_loop_close answers UV_EBUSY until the last
  // close callback has run, so the loop keeps turning until then.
  shutdownServer();
  uv_run(&loop, UV_RUN_ONCE);
  uv_walk(&loop, cleanupHandles, this);
  // Cleared before the drain, so a later call, such as the destructor's after an explicit one,
  // returns at once and does not touch a closed loop.
  flags &= ~kLoopOpen;
  while (uv_loop_close(&loop) == UV_EBUSY) uv_run(&loop, UV_RUN_ONCE);
}

void Server::shutdownServer() {
  consoleClose();
  serverClose();
  // close() never unlinks at once (the close callback does), so the walk
  // stays valid.
  for (kov::ListItem* item = clients.Head(); item != nullptr;) {
    kov::ListItem* next = item->next;
    static_cast<Client*>(item)->close();
    item = next;
  }
}

// uv_async_send is the libuv call that may be made from another thread; the shutdown itself then
// runs in asyncStop on the loop thread. Several sends may be merged into one callback.
void Server::triggerStop() { uv_async_send(&stopAsync); }

void Server::serverClose() {
  if (!(flags & kListenerOpen)) return;
  flags &= ~kListenerOpen;
  auto* handle = reinterpret_cast<uv_handle_t*>(&listener);
  // libuv does not allow a handle to be closed twice, hence the test. The close completes only in
  // a later loop pass, and the memory must stay valid until then.
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

void Server::consoleClose() {
  if (!(flags & kConsoleOpen)) return;
  flags &= ~kConsoleOpen;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&console));
  auto* handle = reinterpret_cast<uv_handle_t*>(&console);
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

// ---- Errors -----------------------------------------------------------------

void Server::checkUVError(int code, const char* context, ProcessError policy) {
  if (code == 0) return;
  // Every policy but Log throws. Set-up steps use Throw because the server cannot work without
  // them; Log is for steps whose failure it can outlive.
  if (policy != ProcessError::Log) {
    kov::StringBuffer text;
    appendUVError(text, code, context);
    throw kov::Exception(text.c_str());
  }
  // A report must not fail the error handling it belongs to.
  try {
    kov::StringBuffer text;
    appendUVError(text, code, context);
    kov::WriteLog(kov::WARN, text.c_str());
  } catch (const std::exception&) {
  }
}

void Server::appendUVError(kov::StringBuffer& out, int code, const char* context) {
  out.Append(context).Append(" error (").Append(uv_err_name(code)).Append("[") << code;
  out.Append("]): ").Append(uv_strerror(code));
}

void Server::processException(const std::exception& e) {
  try {
    kov::Exception::writeLog(e);
  } catch (const std::exception&) {
  }
}

void Server::warnOperator(const char* text) {
  kov::WriteLog(kov::WARN, text);
  fprintf(stderr, "WARN %s\n", text);
  fflush(stderr);
  kov::writeSysLog(kov::SYSLOG_WARNING, text);
}

// ---- Clients and requests ---------------------------------------------------

void Server::newClient() {
  Client* client;
  try {
    client = createClient();
  } catch (...) {
    // The listener pauses until its pending connection is taken.
    rejectConnection();
    throw;
  }
  if (client == nullptr) {
    rejectConnection();
    return;
  }
  if (!client->accept(this)) {
    // A detached client never got a handle; otherwise its close callback
    // deletes it.
    if (!client->active()) {
      delete client;
      rejectConnection();
    }
    return;
  }
  clients.PushBack(client);
  ++clientCount;
  // Refused here, not by libuv, which drops a connection unseen when accept()
  // finds no descriptor.
  uv_os_fd_t listening = -1;
  uv_fileno(reinterpret_cast<const uv_handle_t*>(&listener), &listening);
  if (const int shortage = descriptorShortage(listening)) {
    client->close();
    acceptFailed(uv_translate_sys_error(shortage));
    return;
  }
  flags &= ~kAcceptFailing;
  bool allowed = false;
  try {
    allowed = acceptPeer(client);
  } catch (...) {
    // A decision that cannot be completed refuses the peer.
    client->close();
    throw;
  }
  if (!allowed) client->close();
}

bool Server::acceptPeer(Client* client) {
  // Without masks everyone is let in and the address is not even read. As soon as one mask exists,
  // a peer whose address cannot be read is refused, since no mask can be checked against it.
  if (masks.items().count() == 0) return true;
  kov::SocketAddress peer{};
  const bool known = client->peerAddress(peer);
  if (known && masks.accept(peer)) return true;
  kov::StringBuffer text;
  text.Append("Client ").Append(client->ipAddress());
  text.Append(known ? " refused by the IP masks" : " refused: its address cannot be read");
  kov::WriteLog(kov::WARN, text.c_str());
  return false;
}

void Server::acceptFailed(int code) {
  if (flags & kAcceptFailing) return;
  flags |= kAcceptFailing;
  checkUVError(code, "New client connection", ProcessError::Log);
}

void Server::rejectConnection() {
  // Takes the waiting connection into a throwaway handle just to close it. The handle lives on the
  // heap because uv_close finishes after this function has returned; its callback frees it. If
  // uv_accept finds nothing waiting, the handle is closed all the same.
  auto* handle = new uv_tcp_t;
  memset(handle, 0, sizeof(*handle));
  const int rc = uv_tcp_init(&loop, handle);
  if (rc != 0) {
    checkUVError(rc, "Reject new client", ProcessError::Log);
    delete handle;
    return;
  }
  uv_accept(reinterpret_cast<uv_stream_t*>(&listener), reinterpret_cast<uv_stream_t*>(handle));
  uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); });
}

void Server::registerRequest(Request* r) {
  if (r == nullptr) return;
  requests.PushBack(r);
  putOnPump(r);
}

void Server::wakeRequest(Request* r) {
  if (r != nullptr && !onPump(r)) putOnPump(r);
}

void Server::freeRequest(Request* r) {
  if (r == nullptr) return;
  if (onPump(r)) readyRequests.UnlinkItem(&r->pumpLink());
  requests.DeleteItem(r);
}

bool Server::onPump(Request* r) const {
  // The only link of a list has no neighbours either.
  const kov::ListItem* link = &r->pumpLink();
  return link->prev != nullptr || readyRequests.Head() == link;
}

void Server::putOnPump(Request* r) {
  r->pumpLink().pass = pumpPasses;
  readyRequests.PushBack(&r->pumpLink());
  checkUVError(uv_check_start(&idleCheck, checkIdle), "Start server idle", ProcessError::Log);
}

// New clients also join at the back, so those this has not been called for gather towards the head
// of the list.
void Server::processingClient(Client* client) { clients.MoveToBack(client); }

void Server::freeClient(Client* client) {
  if (client == nullptr) return;
  // The guard keeps the count from wrapping below zero.
  if (clientCount != 0) --clientCount;
  clients.DeleteItem(client);
  // Only leaves a mark; trimMemory does the costly part later on its timer.
  flags |= kClientFreed;
}

void Server::logConnectedClients(int change) const {
  kov::StringBuffer text;
  // change lets a caller correct for a client that is not yet, or still, in the count: with 5
  // counted and a change of -1 the line says 4.
  text.Append("Общее количество подключений ") << static_cast<unsigned long>(clientCount + change);
  kov::WriteLog(kov::INFO, text.c_str());
}

void Server::idle() {
  // Requests put on the pump during this pass wait for the next one.
  const uint64_t pass = ++pumpPasses;
  while (readyRequests.Head() != nullptr) {
    auto* link = static_cast<Request::PumpLink*>(readyRequests.Head());
    if (link->pass == pass) break;
    readyRequests.PopFront();
    Request* r = link->request;
    int result;
    try {
      result = r->process();
    } catch (...) {
      // The error ends the pass; the request is called again at the next.
      wakeRequest(r);
      throw;
    }
    if (result == 0) {
      freeRequest(r);
    } else if (!r->waitsForInput()) {
      wakeRequest(r);
    }
  }
  if (readyRequests.Head() == nullptr) uv_check_stop(&idleCheck);
}

// ---- Console ----------------------------------------------------------------

void Server::consoleCommand(kov::StringView text) {
  if (text.equalsIgnoreCase("q")) {
    // The stop goes through the async handle, so the console is not closed from inside its own
    // read callback, which still has the buffer to free.
    uv_async_send(&stopAsync);
  } else if (text.equalsIgnoreCase("?")) {
    printHelp();
  }
}

void Server::getConsoleHelp(kov::StringBuffer& out) { out.Append("\n\t? - справка"); }

void Server::printHelp() {
  kov::StringBuffer text;
  text.Append("Команды:\n\tq - выход");
  getConsoleHelp(text);
  text.Append("\n");
  printToConsole(text.c_str());
}

void Server::printToConsole(const char* text) const {
  if (!(flags & kConsoleOpen)) return;
  puts(text);
  fflush(stdout);
}

// ---- libuv callbacks --------------------------------------------------------

void Server::newConnection(uv_stream_t* stream, int status) {
  auto* server = static_cast<Server*>(stream->data);
  try {
    if (status != 0) {
      server->acceptFailed(status);
      return;
    }
    server->newClient();
  } catch (const std::exception& e) {
    processException(e);
  }
}

void Server::checkIdle(uv_check_t* handle) {
  try {
    static_cast<Server*>(handle->data)->idle();
  } catch (const std::exception& e) {
    processException(e);
  }
}

void Server::trimMemory(uv_timer_t* handle) {
  auto* server = static_cast<Server*>(handle->data);
  // Many clients leaving within one interval cost a single trim, and a quiet server none.
  if (!(server->flags & kClientFreed)) return;
  server->flags &= ~kClientFreed;
  malloc_trim(0);
}

void Server::asyncStop(uv_async_t* handle) {
  try {
    static_cast<Server*>(handle->data)->shutdownServer();
  } catch (const std::exception& e) {
    processException(e);
  }
}

void Server::signalStop(uv_signal_t* handle, int) {
  try {
    static_cast<Server*>(handle->data)->shutdownServer();
  } catch (const std::exception& e) {
    processException(e);
  }
}

void Server::allocateBuffer(uv_handle_t*, size_t suggestedSize, uv_buf_t* buf) {
  *buf = uv_buf_init(nullptr, 0);
  // On failure the buffer stays null, and libuv then calls consoleInput with UV_ENOBUFS instead of
  // data. Its delete[] matches this new[] and accepts null.
  char* block = new (std::nothrow) char[suggestedSize];
  if (block == nullptr) {
    processException(std::bad_alloc());
    return;
  }
  *buf = uv_buf_init(block, static_cast<unsigned>(suggestedSize));
}

void Server::consoleInput(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* server = static_cast<Server*>(stream->data);
  try {
    if (nread > 0 && server != nullptr) {
      // The view points into the read block, so the command has to be finished before the block is
      // freed below. Line ends are stripped first: "q", CR, LF arrives as "q".
      kov::StringView text(buf->base, static_cast<size_t>(nread));
      while (text.endsWith('\n') || text.endsWith('\r')) text.removeSuffix(1);
      server->consoleCommand(text);
    }
  } catch (const std::exception& e) {
    processException(e);
  }
  delete[] buf->base;
}

void Server::cleanupHandles(uv_handle_t* handle, void* arg) {
  auto* server = static_cast<Server*>(arg);
  // Handles closed earlier but still waiting for their callback, rejected connections among them,
  // are passed over.
  if (uv_is_closing(handle)) return;
  if (handle->type == UV_TCP && handle != reinterpret_cast<uv_handle_t*>(&server->listener)) {
    // A client the server no longer lists.
    uv_close(handle, [](uv_handle_t* h) { delete static_cast<Client*>(h->data); });
    return;
  }
  uv_close(handle, nullptr);
}

// ---- Settings file ----------------------------------------------------------

void Server::loadConfig() {
  kov::LongString path;
  kov::FilePath::encodeForOs(iniPath, path);
  // A file behind a link loop or an unsearchable folder is not "no file":
  // taking it for one would drop every mask.
  if (!kov::File::ExistsOrThrow(path.c_str())) return;
  common::IniFile ini(nullptr, common::IniOptions{'=', false});
  // Read first: a file that cannot be read leaves the masks in force.
  ini.loadFromFile(path.c_str());
  masks.clear();
  // Keys that stand before the first section header count as outside the common section and are
  // ignored.
  int section = kOtherSection;
  for (;;) {
    const int result = ini.readNext();
    if (result == common::IniFile::kSection) {
      section = processConfSection(kov::StringView(ini.section()));
    } else if (result == common::IniFile::kParameter) {
      processConfParam(section, kov::StringView(ini.key()), ini.value(), ini.rawValue());
    } else {
      break;
    }
  }
}

int Server::processConfSection(const kov::StringView& name) {
  return name == "common" ? kCommonSection : kOtherSection;
}

void Server::processConfParam(int section, const kov::StringView& key, const kov::LongString& value,
                              const kov::StringView&) {
  // ip_mask and ban_mask go to the same mask list and differ only in the flag; each line adds to
  // what loadConfig has just cleared.
  if (section != kCommonSection) return;
  if (key == "ip_mask") {
    masks.parse(value.c_str(), false);
  } else if (key == "ban_mask") {
    masks.parse(value.c_str(), true);
  } else if (key == "client_port") {
    const unsigned long port = strtoul(value.c_str(), nullptr, 10);
    // A bad number leaves the port as it was: "abc" reads as 0 and "70000" is above 65535, so
    // neither is stored. The port is used for binding only in setUp, so a value loaded while the
    // server runs does not move the open listener.
    if (port >= 1 && port <= kMaxPort) clientPort = static_cast<uint16_t>(port);
  }
}

void Server::getSettings(kov::LongString& text, uint32_t& checksum) {
  kov::FilePath path;
  kov::AssignString(path.data(), iniPath.c_str(), kov::FilePath::kMaxLength);
  kov::File file;
  // A FIFO or a planted link throws: the peer gets the error, the loop goes on.
  if (!file.TryOpenRegular(path.c_str())) {
    kov::StringBuffer line;
    line.Append("getSettings: File \"").Append(path.c_str()).Append("\" not found.");
    kov::WriteLog(kov::INFO, line.c_str());
    checksum = 0;
    return;
  }
  readWhole(file, text);
  checksum = checksumOf(text);
}

kov::Array<kov::LongString> Server::getSettingsSyntaxWords() {
  kov::Array<kov::LongString> words;
  words.pushBack(kov::LongString("common.client_port"));
  return words;
}

void Server::setSettings(const kov::LongString& text, uint32_t& checksum, const ModifierInfo& info) {
  kov::LongString current;
  uint32_t currentChecksum = 0;
  getSettings(current, currentChecksum);
  if (currentChecksum != checksum) throw kov::Exception(kConcurrentChange);
  checksum = checksumOf(text);
  writeHistoryCopy(text, info);
  kov::LongString path;
  kov::FilePath::encodeForOs(iniPath, path);
  const kov::ReplaceResult result = kov::File::ReplaceContents(
      path.c_str(), text.c_str(), static_cast<size_t>(text.Length()), kov::File::kKeepPermissions);
  warnOfWhatWasLost("setSettings", path.c_str(), result);
  loadConfig();
}

void Server::writeHistoryCopy(const kov::LongString& text, const ModifierInfo& info) {
  kov::TimeInfo now;
  kov::CurrentTimeInfo(&now);
  kov::StringBuffer header;
  header.Append("# ip: ");
  appendOneLine(header, info.ipAddress);
  if (!info.computer.IsEmpty()) {
    header.Append("; computer: ");
    appendOneLine(header, info.computer);
  }
  if (!info.osUser.IsEmpty()) {
    header.Append("; os user: ");
    appendOneLine(header, info.osUser);
  }
  if (!info.version.IsEmpty()) {
    header.Append("; ver: ");
    appendOneLine(header, info.version);
  }
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "; time: %d/%02d/%02d %02d:%02d:%02d:%03d\n", now.year, now.month, now.day,
           now.hour, now.min, now.sec, now.msec);
  header.Append(stamp);

  kov::FilePath settings;
  kov::AssignString(settings.data(), iniPath.c_str(), kov::FilePath::kMaxLength);
  settings.Normalize();
  kov::FilePath folder(settings.c_str());
  folder.ExtractPath();
  if (!historyFolder(folder)) return;

  // No copy may be read by more users than the settings file itself.
  struct stat status {};
  const int permissions = stat(settings.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & kPermissionBits)
                                                               : kov::File::kKeepPermissions;
  const kov::StringView name(kov::FilePath::GetNamePtr(settings.c_str()));
  kov::FilePath original(folder.c_str());
  kov::StringBuffer originalName;
  originalName.Append(name.data(), name.size()).Append(kOriginalSuffix);
  original.AppendName(originalName);
  if (kov::File::IsExists(settings.c_str()) && !kov::File::IsExists(original.c_str())) {
    // Made whole before it gets its name, as the dated copies are: a crash
    // leaves the copy or nothing, never a temporary file.
    kov::LongString first;
    {
      kov::File file;
      file.OpenRegular(settings.c_str());
      readWhole(file, first);
    }
    if (!kov::File::TryCreateWhole(original.c_str(), first.c_str(), static_cast<size_t>(first.Length()),
                                   permissions) &&
        errno != EEXIST) {
      kov::ThrowLastErrorFmt("open(%s)", original.c_str());
    }
  }

  const char* dot = name.rfind('.');
  const kov::StringView stem = dot != nullptr ? name.first(dot) : name;
  const kov::StringView extension = dot != nullptr ? name.last(dot) : kov::StringView();
  char dated[32];
  snprintf(dated, sizeof(dated), "-%d%02d%02d-%02d%02d%02d", now.year, now.month, now.day, now.hour, now.min,
           now.sec);
  // The header and the text go down in one piece that appears whole, so a
  // crash never leaves a copy without its text.
  header.Append(text.c_str(), static_cast<size_t>(text.Length()));
  kov::FilePath candidate;
  bool written = false;
  for (int number = -1; number < kDatedNameTries - 1; ++number) {
    kov::StringBuffer fileName;
    fileName.Append(stem.data(), stem.size()).Append(dated);
    if (number >= 0) fileName.Append("-") << number;
    fileName.Append(extension.data(), extension.size());
    candidate.Assign(folder.c_str());
    candidate.AppendName(fileName);
    if (kov::File::IsExists(candidate.c_str())) continue;
    written = kov::File::TryCreateWhole(candidate.c_str(), header.c_str(), static_cast<size_t>(header.Length()),
                                        permissions);
    // A name taken since the look above is passed over like one taken before.
    if (written || errno != EEXIST) break;
  }
  if (!written) {
    kov::StringBuffer line;
    line.Append("setSettings: no dated copy of the settings could be written in \"").Append(folder.c_str());
    line.Append("\"");
    kov::WriteLog(kov::WARN, line.c_str());
  }
}

bool Server::historyFolder(kov::FilePath& folder) {
  try {
    if (!ensureFolder(folder, kHistoryParent) || !ensureFolder(folder, kHistoryFolder)) {
      kov::StringBuffer line;
      line.Append("setSettings: no dated copy of the settings: folder \"").Append(folder.c_str());
      line.Append("\" cannot be made");
      kov::WriteLog(kov::WARN, line.c_str());
      return false;
    }
  } catch (const kov::IOException& e) {
    // Said once, not at every rewrite, until the folder is mended.
    if (!historyRefused) {
      historyRefused = true;
      kov::StringBuffer line;
      line.Append("setSettings: no history copy is written: ").Append(e.what());
      warnOperator(line.c_str());
    }
    return false;
  }
  historyRefused = false;
  return true;
}

// ---- Login account ----------------------------------------------------------

void Server::changeLoginPassword(const kov::LongString& name, const uint8_t (&salt)[LoginSettings::kSaltLength],
                                 const uint8_t (&hash)[LoginSettings::kHashLength]) {
  const LoginSettings::User previous = loginSettings.user();
  LoginSettings::User account;
  account.name = name;
  memcpy(account.salt, salt, sizeof(account.salt));
  memcpy(account.hash, hash, sizeof(account.hash));
  loginSettings.user(account);
  kov::ReplaceResult result;
  try {
    result = loginSettings.store();
  } catch (...) {
    loginSettings.user(previous);
    throw;
  }
  warnOfWhatWasLost("changeLoginPassword", loginSettings.path().c_str(), result);
}

bool Server::checkLogin(const kov::LongString& name, const uint8_t (&proof)[LoginSettings::kHashLength],
                        const uint8_t (&salt)[LoginSettings::kSaltLength],
                        const uint8_t (&challenge)[LoginSettings::kSaltLength], const kov::SocketAddress& peer) const {
  return loginSettings.check(name.c_str(), proof, salt, challenge, peer);
}

void Server::getSalt(uint8_t (&out)[LoginSettings::kSaltLength]) const {
  const LoginSettings::User& account = loginSettings.user();
  // An empty name means that no account is set. Each call then generates a salt instead of copying
  // the stored one, so two calls need not agree. out is a reference to an array, so sizeof gives
  // the full salt length and not that of a pointer.
  if (!account.name.IsEmpty()) {
    memcpy(out, account.salt, sizeof(out));
  } else {
    security::Sha256GenerateSalt(out);
  }
}
