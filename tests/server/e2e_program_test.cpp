// The program as a whole: command lines, exit codes, its start and end lines,
// console commands, stopping, a taken port, peers refused by the masks or for
// want of descriptors.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

using namespace e2e;

// Cases print as their names in test listings.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::string kVersion = "Zelkara v6.0r1\n";
const std::string kUsage =
    "\nЗапуск:\ndeze [-h | -? ][-v][--console]\n\n"
    "    -h или -?\tвыдать помощь\n"
    "    -v\t\tвыдать версию\n"
    "работа в автономном режиме\n"
    "    --console\tзапуск в консольном режиме\n"
    "\n";
const std::string kHelp = "Команды:\n\tq - выход\n\t? - справка\n\n";

class E2EProgram : public ServiceTest {
 protected:
  std::string startLine() const { return "SEC Запуск приложения \"" + service.exe() + "\""; }
  std::string endLine() const { return "SEC Завершение приложения \"" + service.exe() + "\""; }
  static std::string argumentsLine(const std::vector<std::string>& args) {
    std::string line = "INFO  аргументы командной строки:";
    for (const std::string& a : args) line += " " + a;
    return line;
  }
  std::string startedLine() const { return "INFO  Server started on " + std::to_string(service.port()) + " port"; }
  // The text before the port stays as it was, for readers that match it.
  std::string bindErrorLine() const {
    return "ERR Bind socket error (EADDRINUSE[-98]): address already in use, port " + std::to_string(service.port());
  }

  // Two round trips through the event loop: console input written before
  // them has been read by the time they return.
  void syncWithLoop() {
    Peer peer(service.port());
    peer.handshake();
    EXPECT_EQ(Show(peer.ping()), "67 00");
    EXPECT_EQ(Show(peer.ping()), "67 00");
  }
};

// ---- print-only command lines ----

struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  // The log file, relative to the program's folder.
  std::string log;
};

class PrintOnly : public E2EProgram, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(PrintOnly, PrintsAndEndsWithoutAServer) {
  service.writeIni();
  const CommandLine& p = GetParam();
  EXPECT_EQ(service.run(p.args), 0);
  EXPECT_EQ(service.out(), p.out);
  const std::vector<std::string> texts = Texts(ParseLog(ReadFile(service.file(p.log))));
  EXPECT_TRUE(InOrder(texts, {startLine(), argumentsLine(p.args), "INFO  Завершение работы программы", endLine()}));
  EXPECT_FALSE(Contains(texts, startedLine()));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, PrintOnly,
    ::testing::Values(CommandLine{"Version", {"-v"}, kVersion, "log/deze.log"},
                      CommandLine{"VersionBeforeConsole", {"--console", "-v"}, kVersion, "log/deze.log"},
                      CommandLine{"VersionAfterAWord", {"start", "-v"}, kVersion, "log/deze.log"},
                      CommandLine{"H", {"-h"}, kVersion + kUsage, "log/deze.log"},
                      CommandLine{"QuestionMark", {"-?"}, kVersion + kUsage, "log/deze.log"},
                      CommandLine{"AnyWord", {"start"}, kVersion + kUsage, "log/deze.log"},
                      CommandLine{"LogOptionAlone", {"--log", "own.log"}, kVersion + kUsage, "own.log"},
                      CommandLine{"LogInAFolderWithADot", {"--log", "old.d/x"}, kVersion + kUsage, "old.d/x.log"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- running ----

TEST_F(E2EProgram, ServiceModeLogsItsStartAndEndInOrder) {
  startWith();
  const pid_t pid = service.pid();
  EXPECT_EQ(service.stop(SIGTERM), 0);
  const std::vector<LogEntry> entries = service.log();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].text, "Program start: " + service.exe() + " logtail: 0");
  const std::vector<std::string> texts = Texts(entries);
  EXPECT_TRUE(InOrder(texts, {startLine(), "INFO  аргументы командной строки:", startedLine(), "INFO  Server stopped",
                              "INFO  Завершение работы программы", endLine()}));
  for (const LogEntry& e : entries) {
    EXPECT_EQ(e.pid, pid) << e.text;
    EXPECT_FALSE(StartsWith(e.text, "WARN") || StartsWith(e.text, "ERR")) << e.text;
  }
  EXPECT_FALSE(Exists(service.errPath()));
  EXPECT_EQ(service.out(), "");
}

TEST_F(E2EProgram, ConsoleTakesOneCommandPerRead) {
  service.writeIni();
  ASSERT_TRUE(service.start({"--console"}, true));
  service.command("?\n");
  syncWithLoop();
  // Neither a longer word nor two lines in one read are a command.
  service.command("quit\n");
  syncWithLoop();
  service.command("?\nq\n");
  syncWithLoop();
  ASSERT_TRUE(service.running());
  service.command("Q\r\n");
  EXPECT_EQ(service.waitExit(), 0);
  // The help at start and for "?".
  EXPECT_EQ(service.out(), kHelp + kHelp);
  EXPECT_TRUE(InOrder(service.logTexts(), {startLine(), argumentsLine({"--console"}), startedLine(), "INFO  Server stopped",
                                           "INFO  Завершение работы программы", endLine()}));
  EXPECT_FALSE(Exists(service.errPath()));
}

// End of standard input is no command: the server runs on until a signal.
TEST_F(E2EProgram, ConsoleAtEndOfInputRunsOnUntilASignal) {
  service.writeIni();
  ASSERT_TRUE(service.start({"--console"}, true));
  service.closeConsole();
  syncWithLoop();
  ASSERT_TRUE(service.running());
  service.stopCleanly();
}

// Standard input that is no stream (here /dev/null): one warning, and the
// server runs on without console commands or help.
TEST_F(E2EProgram, ConsoleWithoutUsableInputRunsOnWithAWarning) {
  service.writeIni();
  ASSERT_TRUE(service.start({"--console"}));
  EXPECT_TRUE(service.waitForLog([](const std::string& t) { return StartsWith(t, "WARN Init console input error ("); }));
  syncWithLoop();
  service.stopCleanly();
  EXPECT_EQ(service.out(), "");
}

struct StopCase {
  const char* name;
  bool console;
  void (*stop)(Service&);
};

class Stop : public E2EProgram, public ::testing::WithParamInterface<StopCase> {};

// However it is stopped, the server closes every client (idle, in session,
// in the middle of a request), and the loop ends on its own: "Server
// stopped", not forced, and exit code 0.
TEST_P(Stop, ClosesEveryClientAndEndsCleanly) {
  service.writeIni();
  const bool console = GetParam().console;
  ASSERT_TRUE(service.start(console ? std::vector<std::string>{"--console"} : std::vector<std::string>{}, console));
  Peer idle(service.port());
  EXPECT_EQ(Hex(idle.read(kPrelude.size())), Hex(kPrelude));
  Peer session(service.port());
  session.handshake();
  EXPECT_EQ(Show(session.ping()), "67 00");
  Peer busy(service.port());
  busy.handshake();
  EXPECT_EQ(busy.beginLogin("anna").raw.size(), kChallengeSize);

  GetParam().stop(service);
  EXPECT_TRUE(ClosedWithNothingMore(idle));
  EXPECT_TRUE(ClosedWithNothingMore(session));
  EXPECT_TRUE(ClosedWithNothingMore(busy));
  EXPECT_EQ(service.waitExit(), 0) << ReadFile(service.file("stderr.txt"));
  const std::vector<std::string> texts = service.logTexts();
  EXPECT_TRUE(InOrder(texts, {startedLine(), "INFO  Server stopped", "INFO  Завершение работы программы", endLine()}));
  EXPECT_FALSE(Contains(texts, "WARN Server forced stopped"));
  EXPECT_FALSE(Exists(service.errPath()));
}

INSTANTIATE_TEST_SUITE_P(E2E, Stop,
                         ::testing::Values(StopCase{"Sigterm", false, [](Service& s) { kill(s.pid(), SIGTERM); }},
                                           StopCase{"Sigint", false, [](Service& s) { kill(s.pid(), SIGINT); }},
                                           StopCase{"ConsoleQ", true, [](Service& s) { s.command("q\n"); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- start-up failures ----

TEST_F(E2EProgram, PortInUseEndsWithExitCodeOneAndTheBindError) {
  kov::ServerSocket holder(service.port());
  holder.Listen();
  service.writeIni();
  service.launch({});
  EXPECT_EQ(service.waitExit(), 1);

  const std::vector<std::string> texts = service.logTexts();
  EXPECT_TRUE(InOrder(texts, {startLine(), "INFO  аргументы командной строки:", bindErrorLine(),
                              "INFO  Завершение работы программы", endLine()}));
  EXPECT_FALSE(Contains(texts, startedLine()));
  const std::vector<LogEntry> errors = ParseLog(ReadFile(service.errPath()));
  ASSERT_EQ(errors.size(), 1u) << ReadFile(service.errPath());
  EXPECT_EQ(errors[0].text, bindErrorLine());
}

// What stands at deze.ini in place of a regular file ends the start at once,
// with exit code 1 and one ERR line that names the file.
struct NodeCase {
  const char* name;
  void (*make)(const std::string& path);
  std::string error;
  // A system error's text follows in the service's language.
  bool whole;
};

class NotARegularFile : public E2EProgram, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NotARegularFile, AtTheSettingsNameEndsTheStartNamingIt) {
  GetParam().make(service.iniPath());
  service.launch({});
  EXPECT_EQ(service.waitExit(), 1);
  const std::string expected = "ERR \"" + service.iniPath() + "\"" + GetParam().error;
  const std::vector<LogEntry> errors = ParseLog(ReadFile(service.errPath()));
  ASSERT_EQ(errors.size(), 1u) << ReadFile(service.errPath());
  if (GetParam().whole) {
    EXPECT_EQ(errors[0].text, expected);
  } else {
    EXPECT_TRUE(StartsWith(errors[0].text, expected)) << errors[0].text;
  }
  EXPECT_FALSE(Contains(service.logTexts(), startedLine()));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, NotARegularFile,
    ::testing::Values(
        NodeCase{"Fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
                 " is not a regular file", true},
        NodeCase{"Folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, " => ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A regular file named "log" is no log folder: the log keeps its default
// files, named after the program beside it, and the file stays as it was.
TEST_F(E2EProgram, AFileNamedLogLeavesTheLogBesideTheProgram) {
  const std::string notAFolder = "not a folder\n";
  WriteFile(service.file("log"), notAFolder);
  // A taken port makes an error line as well.
  kov::ServerSocket holder(service.port());
  holder.Listen();
  service.writeIni();
  service.launch({});
  EXPECT_EQ(service.waitExit(), 1);

  EXPECT_EQ(ReadFile(service.file("log")), notAFolder);
  const std::vector<std::string> texts = Texts(ParseLog(ReadFile(service.exe() + ".log")));
  EXPECT_TRUE(InOrder(texts, {startLine(), "INFO  аргументы командной строки:", bindErrorLine(),
                              "INFO  Завершение работы программы", endLine()}));
  const std::vector<LogEntry> errors = ParseLog(ReadFile(service.exe() + ".err"));
  ASSERT_EQ(errors.size(), 1u) << ReadFile(service.exe() + ".err");
  EXPECT_EQ(errors[0].text, bindErrorLine());
}

// ---- who may connect ----

struct MaskCase {
  const char* name;
  // Settings lines after the port.
  std::string lines;
  bool accepted;
};

class Masks : public E2EProgram, public ::testing::WithParamInterface<MaskCase> {};

// A refused peer is closed before any of its input is handled; the service
// itself runs on.
TEST_P(Masks, DecideWhetherALoopbackPeerIsServed) {
  startWith(GetParam().lines);
  Peer peer(service.port());
  peer.sendQuietly(Message().signature().version().bytes() + Bytes("06 00 09 00"));
  if (GetParam().accepted) {
    EXPECT_EQ(Hex(peer.read(kPrelude.size() + 2)), Hex(kPrelude + Bytes("67 00")));
  } else {
    const std::string got = peer.drain();
    EXPECT_TRUE(peer.ended());
    // The prelude may have left before the refusal; nothing more may.
    EXPECT_TRUE(got.empty() || got == kPrelude) << Hex(got);
  }
  ASSERT_TRUE(service.running());
  service.stopCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Masks,
    ::testing::Values(MaskCase{"None", "", true}, MaskCase{"BanLoopback", "ban_mask=127.0.0.1\n", false},
                      MaskCase{"BanAnother", "ban_mask=10.0.0.1\n", true},
                      MaskCase{"AllowOnlyAnother", "ip_mask=10.*.*.*\n", false},
                      MaskCase{"AllowLoopback", "ip_mask=127.*.*.*\n", true},
                      MaskCase{"BanInsideAllowed", "ip_mask=127.*.*.*\nban_mask=127.0.0.1\n", false},
                      MaskCase{"KeyCaseDiffers", "Ban_Mask=127.0.0.1\n", true},
                      MaskCase{"OtherSection", "[other]\nban_mask=127.0.0.1\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- open files ----

class OpenFiles : public E2EProgram {
 protected:
  // Room for many more peers than fit under half of it, besides the files
  // the service opens at start.
  static constexpr rlim_t kHardLimit = 128;
  const std::string kOutOfFiles = "WARN New client connection error (EMFILE[-24]): too many open files";

  // Whether a new peer is served: it gets the prelude, then either the reply
  // to a ping (it is kept in `idle`) or the end of the connection.
  bool servesNewPeer() {
    auto peer = std::make_unique<Peer>(service.port());
    EXPECT_EQ(Hex(peer->read(kPrelude.size())), Hex(kPrelude));
    peer->sendQuietly(Message().signature().version().bytes() + Bytes("06 00 09 00"));
    const Element reply = peer->element();
    if (reply.tag < 0) return false;
    EXPECT_EQ(Show(reply), "67 00");
    idle.push_back(std::move(peer));
    return true;
  }

  // Closes the idle peer `i` and waits until the service has seen it go,
  // which it does after whatever it did before.
  void leave(size_t i) {
    const std::string address = idle[i]->addressText();
    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
    ASSERT_TRUE(service.waitForLogLine("INFO  Клиент " + address + " отключился"));
  }

  size_t outOfFilesLines() const {
    size_t n = 0;
    for (const std::string& t : service.logTexts()) n += t == kOutOfFiles ? 1 : 0;
    return n;
  }

  std::vector<std::unique_ptr<Peer>> idle;
};

// Started under a soft limit below the hard one, the service raises it and
// names it among its start lines. Idle peers then fill its descriptors: a
// connection that would leave too few for the files is closed at once, and
// so is every one after it, with one WARN line for the streak, while a
// client already served can still have the settings rewritten; once a peer
// leaves, the next one is served, and the next streak has a line of its own.
TEST_F(OpenFiles, LimitIsRaisedAndEachStreakOfRefusalsLoggedOnce) {
  service.limitOpenFiles(kHardLimit / 2, kHardLimit);
  startWith();
  EXPECT_TRUE(InOrder(service.logTexts(), {"INFO  аргументы командной строки:",
                                           "INFO  Open file limit: " + std::to_string(kHardLimit), startedLine()}));
  Peer admin(service.port());
  OpenLogin(admin);

  while (idle.size() < kHardLimit && servesNewPeer()) {
  }
  ASSERT_LT(idle.size(), kHardLimit) << "no connection was refused";
  ASSERT_GT(idle.size(), kHardLimit / 2) << "the limit was not raised";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(servesNewPeer());
  const std::string text = service.iniText("# full\n");
  admin.send(Message().raw(40, text).u32(2, Adler32(ReadFile(service.iniPath()))).empty(9));
  EXPECT_EQ(Show(admin.element()), Hex(ShortElement(2, U32(Adler32(text)))));
  EXPECT_EQ(ReadFile(service.iniPath()), text);
  leave(0);
  EXPECT_EQ(outOfFilesLines(), 1u);

  EXPECT_TRUE(servesNewPeer());
  EXPECT_FALSE(servesNewPeer());
  leave(0);
  EXPECT_EQ(outOfFilesLines(), 2u);
  EXPECT_TRUE(servesNewPeer());
  idle.clear();
  service.stopCleanly();
}

// A call stack printed when the descriptors are taken but for the reserve
// comes from files opened at start: the warning keeps its frames, and once
// the peer is gone the reserve holds as before, for the next peer, a rewrite
// of the settings and a replacement of the account.
TEST_F(OpenFiles, CallStackAtTheLimitKeepsItsFramesAndTheReserve) {
  service.limitOpenFiles(kHardLimit, kHardLimit);
  startWith();
  Peer admin(service.port());
  OpenLogin(admin);
  while (idle.size() < kHardLimit && servesNewPeer()) {
  }
  ASSERT_LT(idle.size(), kHardLimit) << "no connection was refused";

  Peer& asking = *idle.back();
  const std::string warning = "WARN Client [" + asking.addressText() + "]: Unknown request";
  asking.send(Bytes("63 00"));
  EXPECT_EQ(Hex(asking.read(17)), Hex(ErrorElement("Unknown request")));
  // The service closes the connection, and so its descriptor, after the
  // warning.
  EXPECT_TRUE(ClosedWithNothingMore(asking));
  idle.pop_back();
  ASSERT_TRUE(service.waitForLogLine(warning));
  const std::vector<LogEntry> entries = service.log();
  const auto logged =
      std::find_if(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.text == warning; });
  ASSERT_NE(logged, entries.end());
  EXPECT_TRUE(StartsWith(logged->more, "\tat deze: ")) << logged->more;

  EXPECT_TRUE(servesNewPeer());
  EXPECT_FALSE(servesNewPeer());
  const std::string text = service.iniText("# full\n");
  admin.send(Message().raw(40, text).u32(2, Adler32(ReadFile(service.iniPath()))).empty(9));
  EXPECT_EQ(Show(admin.element()), Hex(ShortElement(2, U32(Adler32(text)))));
  EXPECT_EQ(ReadFile(service.iniPath()), text);
  const std::string salt = "0123456789ABCDEF";
  const std::string h1 = H1("admin", salt, "secret");
  admin.send(Message().empty(65).raw(20, "admin").raw(21, h1).raw(22, salt).empty(9));
  EXPECT_EQ(Show(admin.element()), "09 00");
  EXPECT_EQ(ReadFile(service.secPath()), "admin=" + LowerHex(salt) + LowerHex(h1) + "\n");
  idle.clear();
  service.stopCleanly();
}

}  // namespace
