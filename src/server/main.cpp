// The program's entry: logging set-up, the start and end lines, and the choice
// of mode from the command line.
#include <sys/resource.h>

#include <clocale>
#include <csignal>
#include <cstdio>

#include "app_consts.h"
#include "app_server.h"
#include "kov_except.h"
#include "kov_fileio_unix.h"
#include "kov_log.h"
#include "kov_pathutils.h"
#include "kov_unix.h"
#include "service_linux.h"

namespace {

constexpr uint64_t kLogMaxSize = 128ull * 1024 * 1024;
constexpr uint32_t kLogTailSize = 16u * 1024 * 1024;
constexpr char kSysLogIdentity[] = "zelk-server-qz";

void printToConsole(const char* text) { puts(text); }

void printVersion() {
  kov::StringBuffer text;
  text.Append(AppConst::ApplicationTitle).Append(" v");
  AppConst::appendVersion(text);
  printToConsole(text.c_str());
}

void printUsage(const char* programPath) {
  kov::FilePath name(programPath);
  name.ExtractName();
  kov::StringBuffer text;
  text.Append("\nЗапуск:\n").Append(name.c_str()).Append(" [-h | -? ][-v][--console]\n\n");
  text.Append("    -h или -?\tвыдать помощь\n");
  text.Append("    -v\t\tвыдать версию\n");
  text.Append("работа в автономном режиме\n");
  text.Append("    --console\tзапуск в консольном режиме\n");
  printToConsole(text.c_str());
}

// "log/<name>.log" in the folder of argv[0], when that folder exists or can
// be made; else the logging module keeps its default. Only a directory
// counts: a file named "log" would swallow every line. A folder that another
// user may change could send the lines anywhere: then no log file is
// written at all, and `refusal` says why.
void setDefaultLogFile(const char* programPath, kov::StringBuffer& refusal) {
  kov::FilePath folder;
  kov::AssignString(folder.data(), programPath, kov::FilePath::kMaxLength);
  folder.ExtractPath();
  folder.AppendName("log");
  // Looked at before FullPath, which follows every link on the way.
  try {
    if (!kov::TryMakeOwnDirectory(folder.c_str())) return;
  } catch (const kov::IOException& e) {
    kov::SetSystemLogFilesEnabled(false);
    refusal.Append("no log file is written: ").Append(e.what());
    return;
  }
  kov::FilePath path(folder.c_str());
  path.AppendName(kov::FilePath::GetNamePtr(programPath));
  path.FullPath();
  path.ReplaceExtension("log");
  kov::SetSystemLogFileName(path.c_str());
}

// Nothing here is written to the log yet: a log that cannot be placed keeps
// the default, and the reason a log folder was refused goes to `refusal`.
void setUpLog(int argc, char** argv, const char* programPath, kov::StringBuffer& refusal) {
  try {
    if (!kov::TrySetSystemLogFileNameFromArguments(argc, const_cast<const char**>(argv))) {
      setDefaultLogFile(programPath, refusal);
    }
  } catch (const std::exception&) {
  }
  kov::SetSystemLogMaxSize(kLogMaxSize, kLogTailSize, nullptr);
}

void writeExeLine(const char* prefix, const char* path) {
  kov::StringBuffer text;
  text.Append(prefix).Append("\"").Append(path).Append("\"");
  kov::WriteLog(kov::SEC, text.c_str());
}

// Every connection holds a descriptor: under a soft limit below the hard one
// (1,024 under systemd) a few idle peers would shut everyone else out.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) kov::ThrowLastErrorFmt("getrlimit(RLIMIT_NOFILE)");
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      kov::ThrowLastErrorFmt("setrlimit(RLIMIT_NOFILE, %lu)", static_cast<unsigned long>(limit.rlim_cur));
    }
  }
  kov::StringBuffer text;
  text.Append("Open file limit: ") << static_cast<unsigned long>(limit.rlim_cur);
  kov::WriteLog(kov::INFO, text.c_str());
}

void consoleRun() {
  AppServer server(Server::Mode::Console);
  server.run();
  server.finalizeServer();
}

void dispatch(const CommandLineArgs& args) {
  if (args.count == 0) {
    raiseOpenFileLimit();
    serviceRun(args);
  } else if (args.contains("-v")) {
    printVersion();
  } else if (args.contains("--console")) {
    raiseOpenFileLimit();
    consoleRun();
  } else {
    printVersion();
    printUsage(args.programPath);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  kov::InitExceptionCallstackSystem();
  kov::StringBuffer logRefusal;
  setUpLog(argc, argv, programPath, logRefusal);
  setlocale(LC_ALL, "");
  // A write to a peer that has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // So must a write past the file-size limit (EFBIG): the request that made
  // it gets the error.
  signal(SIGXFSZ, SIG_IGN);
  const CommandLineArgs args{static_cast<size_t>(argc > 0 ? argc - 1 : 0), programPath, argv + 1};

  int exitCode = 0;
  try {
    kov::initSysLog(kSysLogIdentity, kov::SYSLOG_NOTICE);
    if (!logRefusal.IsEmpty()) Server::warnOperator(logRefusal.c_str());
    char exePath[kov::FilePath::kMaxLength] = "";
    kov::GetExeFileName(exePath, sizeof(exePath));
    writeExeLine("Запуск приложения ", exePath);
    kov::StringBuffer line;
    line.Append("аргументы командной строки:");
    for (size_t i = 0; i < args.count; ++i) line.Append(" ").Append(args.arguments[i]);
    kov::WriteLog(kov::INFO, line.c_str());
    dispatch(args);
  } catch (const std::exception& e) {
    Server::processException(e);
    exitCode = 1;
  }

  kov::WriteLog(kov::INFO, "Завершение работы программы");
  kov::LongString exePath;
  try {
    kov::getExeFileName(exePath);
  } catch (const std::exception&) {
  }
  writeExeLine("Завершение приложения ", exePath.c_str());
  return exitCode;
}
