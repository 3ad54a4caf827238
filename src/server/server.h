// Server: the abstract base of the application's server on its own libuv
// event loop.
//
// It owns the loop and every handle on it (listener, console, signal
// watchers, the stop wake-up and the request pump's check handle), the
// connected clients and the registered requests (two intrusive lists that
// delete what they hold), the settings file with its history and the login
// account. Everything runs on the thread that calls run(); only triggerStop
// may be called from another thread.
//
// Life: construct, run() (returns once the loop has run out of handles),
// finalizeServer(), destroy. A run() that throws has already released what it
// had set up.
#pragma once

#include <uv.h>

#include <cstdint>

#include "kov_array.h"
#include "kov_list.h"
#include "kov_netio.h"
#include "kov_strings.h"
#include "utils.h"

class Client;
class Request;

class Server {
 public:
  enum class Mode : int32_t {
    Console = 0,  // commands are read from standard input
    Service = 1,
  };

  // What checkUVError does with an error.
  enum class ProcessError : int32_t {
    Throw = 0,  // kov::Exception with the text
    Log = 1,    // one WARN line, then go on
  };

  // Who changes the settings; goes into the history copy's header.
  struct ModifierInfo {
    kov::LongString osUser;
    kov::LongString computer;
    kov::LongString version;
    // The peer as Client::ipAddress gives it, e.g. 10.0.0.7:50522.
    kov::LongString ipAddress;
  };

  static constexpr uint16_t kDefaultPort = 4997;

  // Initialises the loop, takes the paths of the settings and login files
  // from the executable's path and reads the login file. Reads neither the
  // settings nor the network. Throws kov::Exception when the loop cannot be
  // made and kov::LastError when the executable's path cannot be read.
  explicit Server(Mode mode);
  // Finalises first when finalizeServer has not run.
  virtual ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads the settings, sets up the signals, the stop wake-up, the pump, the
  // listener on every IPv4 interface and, in console mode, the console; then
  // runs the loop until no active handle is left. A failed set-up (a port in
  // use: "Bind socket error (EADDRINUSE[-98]): ..., port 4997") throws
  // kov::Exception after releasing every handle made so far.
  void run();
  // Closes what is left and closes the loop; once, after run. Later calls do
  // nothing.
  void finalizeServer();
  // Stops console input, closes the listener and every listed client. The
  // signal, wake-up and pump handles stay until finalizeServer. Safe to call
  // again.
  void shutdownServer();
  // The same stop as the console command "q"; callable from any thread.
  void triggerStop();

  // Code 0 does nothing; else the text "<context> error (<name>[<code>]):
  // <description>" is thrown or logged at WARN.
  static void checkUVError(int code, const char* context, ProcessError policy);
  // Appends that text for a nonzero code.
  static void appendUVError(kov::StringBuffer& out, int code, const char* context);
  // One ERR line with the exception's dump.
  static void processException(const std::exception& e);
  // One WARN line where the operator looks also when no log file can be
  // written: the log, standard error and the system log.
  static void warnOperator(const char* text);

  // Takes one pending connection from the listener. A peer the masks refuse,
  // or one whose check fails (the error passes on), is closed at once; so is
  // a connection that leaves the process fewer than four descriptors to open
  // (for the log and the files), which counts as a failed accept. The test
  // copies a descriptor four times and closes the copies: eight cheap
  // system calls.
  void newClient();
  // Lists a request (the list owns it from then on) and puts it on the pump;
  // null is ignored.
  void registerRequest(Request* r);
  // Puts a registered request back on the pump, so that its process() is
  // called at the next pass: the client has handed it an element. A request
  // on the pump stays where it is; null is ignored.
  void wakeRequest(Request* r);
  // Unlinks and deletes a registered request; null is ignored.
  void freeRequest(Request* r);
  // Moves a listed client to the back of the list (most recently active).
  void processingClient(Client* client);
  // Unlinks and deletes a listed client; null is ignored.
  virtual void freeClient(Client* client);
  // INFO "Общее количество подключений " + (count of clients + change).
  void logConnectedClients(int change) const;

  // One pass of the request pump: process() of every request on the pump,
  // deleting those that return 0 and taking off those that wait for input;
  // costs what those requests cost, not what the registered ones do. The
  // pump's check handle stops when no request is left on it.
  virtual void idle();
  // "q" stops, "?" prints the help (any case); anything else is ignored.
  virtual void consoleCommand(kov::StringView text);
  // Appends the help lines of the commands ("\n\t? - справка").
  virtual void getConsoleHelp(kov::StringBuffer& out);
  void printHelp();
  // puts of the text, only while the console is open.
  void printToConsole(const char* text) const;
  void serverClose();
  void consoleClose();

  // ---- Settings file ----

  // Reads the settings file: port and masks. A missing file changes nothing;
  // a file that cannot be read, is no regular file (a FIFO, a folder), is
  // reached by a link that another user planted, or belongs to another user
  // than the service's and root in a folder that others may write throws,
  // naming it, and the masks stay.
  void loadConfig();
  // Section number of the following parameters: 0 for "common", -1 for any
  // other name.
  virtual int processConfSection(const kov::StringView& name);
  // Section 0: "client_port" (1-65535), "ip_mask", "ban_mask"; the rest is
  // ignored. `section` is -1 before the first section line.
  virtual void processConfParam(int section, const kov::StringView& key, const kov::LongString& value,
                                const kov::StringView& rawValue);
  // The file's text and its Adler-32 (1 for an empty text); a file that
  // cannot be opened leaves `text` alone and gives 0. What loadConfig
  // refuses throws as there.
  void getSettings(kov::LongString& text, uint32_t& checksum);
  // The setting names a client may use: "common.client_port".
  static kov::Array<kov::LongString> getSettingsSyntaxWords();
  // Replaces the settings file with `text` when `checksum` still matches the
  // file (else throws "Защита от параллельных изменений: ..." and writes
  // nothing), keeps the first version and a dated copy headed by `info` in
  // the history folder, and reloads the settings. The file is replaced
  // atomically. On return `checksum` is the new text's.
  void setSettings(const kov::LongString& text, uint32_t& checksum, const ModifierInfo& info);

  // ---- Login account ----

  // Stores name, salt and hash in the login file; the account in memory
  // changes only when that succeeded.
  void changeLoginPassword(const kov::LongString& name, const uint8_t (&salt)[LoginSettings::kSaltLength],
                           const uint8_t (&hash)[LoginSettings::kHashLength]);
  // LoginSettings::check; `peer` decides whether the open login (no account)
  // is offered.
  bool checkLogin(const kov::LongString& name, const uint8_t (&proof)[LoginSettings::kHashLength],
                  const uint8_t (&salt)[LoginSettings::kSaltLength],
                  const uint8_t (&challenge)[LoginSettings::kSaltLength], const kov::SocketAddress& peer) const;
  // The stored account's salt, or a fresh one when there is no account.
  void getSalt(uint8_t (&out)[LoginSettings::kSaltLength]) const;

  uv_loop_t* eventLoop() { return &loop; }
  uv_tcp_t* listenHandle() { return &listener; }
  uint16_t port() const { return clientPort; }

  // A new, unattached client for the pending connection, or null to refuse
  // it.
  virtual Client* createClient() = 0;

 protected:
  static constexpr uint32_t kLoopOpen = 1;
  static constexpr uint32_t kListenerOpen = 2;
  static constexpr uint32_t kConsoleOpen = 4;
  // A client was freed since the last memory trim.
  static constexpr uint32_t kClientFreed = 8;
  // An accept has failed, and none has succeeded since.
  static constexpr uint32_t kAcceptFailing = 16;

  Mode mode;
  kov::LongString iniPath;
  LoginSettings loginSettings;
  InetMaskSet masks;
  uint16_t clientPort = kDefaultPort;
  uv_loop_t loop;
  uv_tcp_t listener;
  uv_tty_t console;
  uv_check_t idleCheck;
  uv_timer_t memoryTrim;
  uv_async_t stopAsync;
  uv_signal_t sigTerm;
  uv_signal_t sigInt;
  kov::GenericList requests;
  // The pump: the Request::PumpLink of each registered request with work to
  // do, in the order they were put there. It owns nothing: the requests own
  // their links.
  kov::GenericList readyRequests;
  // Pump passes begun.
  uint64_t pumpPasses = 0;
  kov::GenericList clients;
  size_t clientCount = 0;
  uint32_t flags = 0;
  // The history folder was refused, and that was said; it has not been
  // taken since.
  bool historyRefused = false;

 private:
  void setUp();
  void startSignal(uv_signal_t& handle, int signum);
  void startConsole();
  // Whether the masks let the client's peer in; a refusal is a WARN line.
  bool acceptPeer(Client* client);
  // The WARN line of a failed accept (a libuv code), the first of a streak
  // only: while its cause lasts, every connection fails alike.
  void acceptFailed(int code);
  void rejectConnection();
  bool onPump(Request* r) const;
  void putOnPump(Request* r);
  void writeHistoryCopy(const kov::LongString& text, const ModifierInfo& info);
  // Appends "log/.history" to `folder`, making what is missing; false, after
  // a WARN line, when there is no such folder that only the service's user
  // or root may change.
  bool historyFolder(kov::FilePath& folder);

  static void newConnection(uv_stream_t* server, int status);
  static void checkIdle(uv_check_t* handle);
  static void trimMemory(uv_timer_t* handle);
  static void asyncStop(uv_async_t* handle);
  static void signalStop(uv_signal_t* handle, int signum);
  static void allocateBuffer(uv_handle_t* handle, size_t suggestedSize, uv_buf_t* buf);
  static void consoleInput(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void cleanupHandles(uv_handle_t* handle, void* arg);
};
