// The program's log. kov::WriteLog is its only entry point; every call becomes
// one line
//   "YYYY/MM/DD hh:mm:ss:mmm [pid,tid] WORD text\n"
// (local time, thread id cut to 32 bits) in the main file "<base>.log", or
// "<base>-YYYY-MM-DD.log" with daily files. ERR, DDL and DANGER lines also go
// to the side files "<base>.err", "<base>.ddl.log" and "<base>.danger.log"
// (each cut at 10 MiB to its last 1 MiB); SEC texts go to the system log.
//
// Every write opens, appends to and closes its file, so no handle stays open
// and another process may rotate the files at any time. Processes that log to
// one file take turns: each append, with its size cut, holds a record lock
// (fcntl) on the whole file. Another process's write lock delays a line by at
// most 500 ms; then it, and the lines after it until the lock is free again,
// are written without the lock and without a wait. A read lock, which any
// user who may read the file can take, never delays a line: no appender holds
// the file then, and the line is written beside it at once. Each append is
// one write(2) in append mode, so that it lands whole at the end beside other
// appenders too. Only the size cut, which rewrites the file, waits for a read
// lock as for a write lock, at most 500 ms: a reader that keeps its lock
// costs at most one wait per cut, never one per line. A line never continues
// what a killed writer left: the next append that holds the lock gives a file
// that ends inside a line a line end first. A file that cannot be opened or
// written loses the line silently: logging never fails its caller for a file
// error (an allocation failure does propagate). SetSystemLogFilesEnabled
// turns the files off altogether.
//
// Any thread may log. One thread at a time writes the main file; lines that
// arrive meanwhile wait in a memory queue of about 64 KiB and are written by
// that thread before it returns. When the queue overflows, its lines are
// dropped, and the next piece written to the main file starts with the WARN
// line "log queue overflow, lines dropped: <n>". Lines are never interleaved
// inside a file, and a line that cannot be written whole leaves nothing
// (unless another process appended after its piece meanwhile). A
// child forked without exec must not log before exec while the parent has
// threads that log: the locks may be held by a thread the child lacks.
//
// The settings (SetSystemLog*) are meant for start-up, before lines are
// written; the asynchronous mode collects lines in memory until a flush.
#pragma once

#include <cstdint>

namespace kov {

class FilePath;
class StringBuffer;

// The first argument of WriteLog, with the word each prints. Any other value
// prints no word and reaches the main file only.
enum LogLevel : int32_t {
  DBG = 0,     // "DBG"
  INFO = 1,    // "INFO " (with a blank of its own)
  WARN = 2,    // "WARN"
  ERR = 3,     // "ERR" [+ " " + error-level text]; also "<base>.err"
  DDL = 4,     // "DDL"; also "<base>.ddl.log"
  DANGER = 5,  // "DANGER"; also "<base>.danger.log"
  SEC = 6,     // "SEC"; also the bare text to the system log (notice)
};

// System-log priorities, emergency (0) to debug (7); any other value counts
// as debug.
enum SysLogLevel : int32_t {
  SYSLOG_EMERGENCY = 0,
  SYSLOG_ALERT = 1,
  SYSLOG_CRITICAL = 2,
  SYSLOG_ERROR = 3,
  SYSLOG_WARNING = 4,
  SYSLOG_NOTICE = 5,
  SYSLOG_INFO = 6,
  SYSLOG_DEBUG = 7,
};

// The writer hook; null means the system writer.
extern void (*logWriterProc)(LogLevel level, const char* text);

// Writes one line at `level`: to the hook when one is set, else to the files
// and the system log as described above.
void WriteLog(LogLevel level, const char* text);

// Redirects every line (level and bare text) to `writer`; while it is set no
// file and no system log is written. Null restores the system writer.
void SetLogWriter(void (*writer)(LogLevel, const char*));

// Text printed after "ERR" in error lines; null or "" prints none.
void SetErrorLogLevelText(const char* text);

// Days of daily main files kept besides today's: above 0, each day's first
// line deletes the dated files of the nine days before that window; 0 gives
// one undated main file. Set it before SetSystemLogMaxSize, which daily files
// make a no-op.
void SetSystemLogTail(int days);

// The base name of the log files: `path` (at most 4096 characters) with a
// three-letter extension of its last name cut off ("app.log" gives "app";
// "old.d/x" and names of four characters or fewer stay whole). "" restores
// the default, the executable's path without its extension.
void SetSystemLogFileName(const char* path);

// Whether lines reach the log files at all. False drops every line meant for
// the main and the side files, for a process that may not use its log
// folder; the system log still gets the SEC texts. True, the default, writes
// them again.
void SetSystemLogFilesEnabled(bool enabled);

// Takes the base name from an argument pair "--log <path>" (the first one;
// argv[0] is skipped). A relative path is resolved against the directory of
// argv[0]; a final ".log" is removed; the path's directory (one level) is
// created when missing, and that failure throws kov::LastError. False, with
// nothing changed, when there is no such pair.
bool TrySetSystemLogFileNameFromArguments(int argc, const char** argv);

// Limits of the main file: when a line finds the file at `maxSize` bytes or
// more, it is rewritten as `cutMessage` (kept when null; "Log above is
// cutted\n" at start) followed by its last `tailSize` bytes. A `maxSize`
// below 128 switches the limit off; a `tailSize` above `maxSize` becomes a
// quarter of it. Ignored while daily files are on.
void SetSystemLogMaxSize(uint64_t maxSize, uint32_t tailSize, const char* cutMessage);

// The base name, the default applied first.
void GetSystemLogFileName(FilePath& out);
// Appends the base name and, with daily files, today's "-YYYY-MM-DD"; no
// ".log".
void GetSystemLogFullFileName(StringBuffer& out);

// A WARN line to "<base>.err" only (no main file, no hook).
void LogMutexWarning(const char* text);

// Opens the system log as `identity` (which must stay valid while the process
// logs), passing priorities 0 to `level`.
void initSysLog(const char* identity, SysLogLevel level);
// One system-log message (the text as is); nothing before initSysLog.
void writeSysLog(SysLogLevel level, const char* text);

// --- Asynchronous mode -------------------------------------------------------

// On: lines pushed with SystemAsyncPushLog are collected in memory (main,
// ".err", ".ddl.log" and ".danger.log" collections) until a flush; SEC texts
// still reach the system log at once. Off: flushes first, so nothing
// collected before the switch is lost.
void SetAsyncLogMode(bool on);

// One line: collected in the asynchronous mode, else written as WriteLog's
// system writer does. Never calls the writer hook. When the main collection
// passes 1 MiB it is flushed, followed by the bare text
// "async log overflow\n" in the main file.
void SystemAsyncPushLog(LogLevel level, const char* text);

// Writes and empties the collections (side files first, then the main file).
// True when main-file lines were written.
bool FlushSystemAsyncLog();

// Appends the complete lines among the last `size` bytes of today's main file
// (the partial first line is dropped, also when it was complete) and returns
// the number of bytes appended; 0 for a `size` of 0 or less. A file that
// cannot be opened logs why and gives 0; later read errors throw. Flushes the
// collections first in the asynchronous mode.
int AppendSysLogLastLines(int size, StringBuffer& out);

// --- Test support ------------------------------------------------------------

// Makes the next line behave as the process's first: the "Program start" line
// is written again and the next main-file write runs the deletion of old
// daily files.
void ResetLogFirstUse();

// Takes the main file's writer role as a thread inside a long write holds it:
// until ReleaseLogWriter, every line from any thread waits in the queue (and
// its bound applies). Call it while no line is being written.
void HoldLogWriter();
// Writes what waits, as the writer does before it lets go, and gives the
// role back.
void ReleaseLogWriter();

}  // namespace kov
