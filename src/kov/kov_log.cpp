#include "kov_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kov_calendar.h"
#include "kov_except.h"
#include "kov_fileio_unix.h"
#include "kov_fileio_unix_internal.h"
#include "kov_mutex_unix.h"
#include "kov_pathutils.h"
#include "kov_strings.h"
#include "kov_tasks.h"
#include "kov_unix.h"

namespace kov {

void (*logWriterProc)(LogLevel level, const char* text) = nullptr;

namespace {

// Read-write, created when missing.
constexpr int kAppendMode = File::modeReadWrite | File::openAlways;
constexpr int kReadMode = File::modeRead | File::openExisting;

// Above this the queue of waiting lines is dropped before the next line.
constexpr int kQueueLimit = 65536;
// A first line of the process empties an undated main file larger than this.
constexpr uint64_t kFirstLineEmptySize = 1073741824;
// Dated main files looked at before the kept window.
constexpr int kDeletedDays = 9;
// The main collection is flushed when it grows past this.
constexpr int kAsyncLimit = 1048576;
constexpr int kAsyncReserve = 65536;
// How long an append waits for another process's write lock on its file, and
// a cut for any lock, before it writes all the same, so that a process
// holding a lock cannot stop this one's log: one slice of the library's
// blocking waits.
constexpr unsigned kLockWaitUs = 500000;
// The first and the longest pause between two tries for that lock.
constexpr unsigned kLockFirstPauseUs = 50;
constexpr unsigned kLockLongestPauseUs = 10000;

struct LogSettings {
  uint64_t maxSize;   // 0: no limit
  uint32_t tailSize;  // bytes kept when cut; 0: none
};

constexpr LogSettings kSideFileSettings = {10485760, 1048576};

constexpr const char* kErrSuffix = ".err";
constexpr const char* kDdlSuffix = ".ddl.log";
constexpr const char* kDangerSuffix = ".danger.log";

// Built on first use and never destroyed, so that lines logged by static
// initialisers and during exit still work.
struct LogState {
  // The queue, the writing flag and the asynchronous collections.
  Mutex sysLogMutex{"SysLog"};
  // The side files.
  Mutex errLogMutex{"ErrLog"};
  // The main file.
  Mutex stdWriterLogMutex{"StdWriter"};
  // The last wait for another process's lock on a main or a side file ran
  // out; each under its file's mutex.
  bool mainLockStalled = false;
  bool sideLockStalled = false;
  // The texts below; taken last and only around copies.
  Mutex settingsMutex{"LogSettings"};

  FilePath sysLogFileName;
  LogSettings sysLogSettings = {0, 0};
  LongString sysLogCutLogMessage{"Log above is cutted\n"};
  LongString errorLogLevelText;

  bool sysLogWriting = false;
  StringBuffer sysLogTextQueue;
  // Lines in the queue, and lines dropped from it since the last piece.
  int queuedLines = 0;
  int droppedLines = 0;

  bool isAsyncLog = false;
  StringBuffer cachedSystemLog;
  StringBuffer cachedErrorLog;
  StringBuffer cachedDDLLog;
  StringBuffer cachedDANGERLog;
};

LogState& logState() {
  static LogState* const state = new LogState;
  return *state;
}

std::atomic<int> sysLogTail{0};
// Day number of the last deletion pass over old daily files.
std::atomic<int> checkedTailDate{0};
// Set by the first line the process writes to any log file.
std::atomic<bool> log_used{false};
// Off: no line reaches a file.
std::atomic<bool> logFilesEnabled{true};

// The base name, filled with the executable's path (extension removed) when
// empty.
void baseName(FilePath& out) {
  LogState& s = logState();
  {
    MutexLock lock(s.settingsMutex, "LogSettings");
    if (!s.sysLogFileName.IsEmpty()) {
      out = s.sysLogFileName;
      return;
    }
  }
  FilePath exe;
  GetExeFileName(exe.data(), FilePath::kMaxLength + 1);
  exe.ReplaceExtension("");
  MutexLock lock(s.settingsMutex, "LogSettings");
  if (s.sysLogFileName.IsEmpty()) s.sysLogFileName = exe;
  out = s.sysLogFileName;
}

void appendDate(StringBuffer& out, const Date& date) {
  char text[32];
  const int n = snprintf(text, sizeof text, "-%04d-%02d-%02d", date.Year(), date.Month(), date.Day());
  out.Append(text, static_cast<size_t>(n));
}

// "<base>[-YYYY-MM-DD].log"
void mainFileName(const FilePath& base, int tail, const Date& day, StringBuffer& out) {
  out.Append(base.c_str());
  if (tail != 0) appendDate(out, day);
  out.Append(".log");
}

// "YYYY/MM/DD hh:mm:ss:mmm [pid,tid"
void appendStampAndIds(StringBuffer& out) {
  TimeInfo now;
  CurrentTimeInfo(&now);
  char stamp[64];
  const int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d:%03d ", now.year, now.month, now.day,
                         now.hour, now.min, now.sec, now.msec);
  out.Append(stamp, static_cast<size_t>(n));
  out.Append("[") << static_cast<int>(getpid());
  out.Append(",") << static_cast<unsigned>(static_cast<uint32_t>(CurrentThreadId()));
}

void appendLevelWord(StringBuffer& out, LogLevel level) {
  switch (level) {
    case DBG: out.Append("DBG"); return;
    case INFO: out.Append("INFO "); return;
    case WARN: out.Append("WARN"); return;
    case ERR: {
      out.Append("ERR");
      LogState& s = logState();
      MutexLock lock(s.settingsMutex, "LogSettings");
      if (!s.errorLogLevelText.IsEmpty()) out.Append(" ") << s.errorLogLevelText;
      return;
    }
    case DDL: out.Append("DDL"); return;
    case DANGER: out.Append("DANGER"); return;
    case SEC: out.Append("SEC"); return;
  }
}

void formatLine(LogLevel level, const char* text, StringBuffer& out) {
  appendStampAndIds(out);
  out.Append("] ");
  appendLevelWord(out, level);
  out.Append(" ").Append(text).Append("\n");
}

void writeAll(File& file, const char* data, size_t length) {
  if (length > 0) file.Write(data, static_cast<unsigned>(length));
}

// Reads up to `length` bytes from the current position; fewer at the end.
size_t readUpTo(File& file, char* block, size_t length) {
  size_t got = 0;
  while (got < length) {
    const unsigned n = file.Read(block + got, static_cast<unsigned>(length - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Rewrites the file as the cut message and its last `tailSize` bytes, or
// empties it when there is no tail to keep or no memory for it.
void cutFile(File& file, uint64_t size, uint32_t tailSize, const LongString& cutMessage) {
  if (tailSize != 0 && tailSize < size) {
    if (char* block = static_cast<char*>(malloc(tailSize))) {
      struct Release {
        char* block;
        ~Release() { free(block); }
      } release{block};
      file.Seek(size - tailSize);
      const size_t kept = readUpTo(file, block, tailSize);
      file.Seek(0);
      writeAll(file, cutMessage.c_str(), static_cast<size_t>(cutMessage.Length()));
      writeAll(file, block, kept);
      file.TruncateToPosition();
      return;
    }
  }
  file.SetSize(0);
}

void appendProgramStart(StringBuffer& out) {
  appendStampAndIds(out);
  char exe[FilePath::kMaxLength + 1];
  GetExeFileName(exe, sizeof exe);
  out.Append("] Program start: ").Append(exe).Append(" logtail: ") << sysLogTail.load();
  out.Append("\n");
}

// Moves to the end of `file`; where that is.
uint64_t moveToEnd(File& file) {
  file.SeekToEnd();
  const off_t end = lseek(file.handle(), 0, SEEK_CUR);
  if (end < 0) ThrowLastErrorFmt("lseek(handle, 0, SEEK_CUR)");
  return static_cast<uint64_t>(end);
}

// What an append got from lockWholeFile.
enum class Turn {
  kTaken,          // this process holds the write lock
  kBesideAReader,  // only read locks keep it off: no other process appends
                   // in its turn meanwhile
  kNone,           // no lock: a file system without locks, or a wait ran out
};

// A write lock on the whole file.
struct flock wholeFileWriteLock() {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return whole;
}

// Whose lock keeps this process's write lock off the whole file: F_RDLCK
// for a reader's (also an open file description's), F_WRLCK for a writer's,
// F_UNLCK when it went meanwhile. A failed look counts as a writer.
short lockHolder(const File& file) {
  struct flock whole = wholeFileWriteLock();
  if (fcntl(file.handle(), F_GETLK, &whole) != 0) return F_WRLCK;
  return whole.l_type;
}

// Takes this process's write lock on the whole file, so that processes
// logging to one file append, cut and cut back one at a time. A record lock
// (not an open file description's): a child forked meanwhile does not hold
// it. It goes when this process closes any descriptor of the file.
//
// Only a writer's lock is waited for, at most kLockWaitUs; a reader's lock,
// which anyone who may read the file can take, gives kBesideAReader at once
// unless `forAnyHolder` (a cut needs the turn). Once a wait has run out
// (`stalled`), later appends try only once until the lock is taken again: a
// lock held for good costs one wait, not one per line. A hook that refuses
// a pause (internal::FileCall::kLogLockPause) ends the wait as if it had run
// out.
Turn lockWholeFile(const File& file, bool& stalled, bool forAnyHolder) {
  struct flock whole = wholeFileWriteLock();
  unsigned pause = kLockFirstPauseUs;
  unsigned waited = 0;
  for (;;) {
    if (fcntl(file.handle(), F_SETLK, &whole) == 0) {
      stalled = false;
      return Turn::kTaken;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return Turn::kNone;
    const short holder = lockHolder(file);
    if (holder == F_UNLCK) continue;
    if (holder == F_RDLCK && !forAnyHolder) return Turn::kBesideAReader;
    if (stalled || waited >= kLockWaitUs || internal::HookRefuses(internal::FileCall::kLogLockPause, file.handle())) {
      stalled = true;
      return Turn::kNone;
    }
    usleep(pause);
    waited += pause;
    pause = std::min(pause * 2, kLockLongestPauseUs);
  }
}

// Appends `length` bytes to the file in one write(2) in append mode, so that
// they land whole at its end whatever another process appends meanwhile,
// with the lock or beside a reader's. A write cut short (full disk, size
// limit) would leave a fragment that the next line is glued to: its bytes,
// which end where it left the descriptor's offset, are cut off again while
// the file still ends there (a line appended after them is never lost).
// Throws as File::Write.
void appendWhole(File& file, const char* data, size_t length) {
  const int fd = file.handle();
  // The file was opened without any other flag that F_SETFL sets.
  if (fcntl(fd, F_SETFL, O_APPEND) != 0) ThrowLastErrorFmt("fcntl(handle, F_SETFL, O_APPEND)");
  const ssize_t n = internal::HookRefuses(internal::FileCall::kWrite, fd) ? -1 : write(fd, data, length);
  if (n < 0) ThrowLastErrorFmt("write(handle, buffer, len)");
  if (static_cast<size_t>(n) == length) return;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  struct stat status;
  if (end >= n && fstat(fd, &status) == 0 && status.st_size == end) {
    try {
      file.SetSize(static_cast<size_t>(end - n));
    } catch (const LastError&) {
    }
  }
  throw IOException("Write file error");
}

// The file's last byte is not a line end: a writer was killed inside its
// line. A failed look counts as a line end.
bool endsInsideALine(const File& file, uint64_t size) {
  char last = '\n';
  return size != 0 && pread(file.handle(), &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n';
}

bool reachedLimit(LogSettings settings, uint64_t size) { return settings.maxSize != 0 && size >= settings.maxSize; }

// Appends `text` to the file at `path` under the size limits, one append at
// a time across processes, or beside a reader's lock. The caller holds the
// file's mutex, which keeps this process's other threads away from the file
// (and from closing it, which would drop the lock) and guards `lockStalled`,
// and catches the file layer's errors.
void appendToFile(const char* path, const StringBuffer& text, LogSettings settings, bool& lockStalled) {
  File file;
  if (!file.TryOpen(path, kAppendMode)) return;
  Turn turn = lockWholeFile(file, lockStalled, false);
  // Where this append starts.
  uint64_t start = moveToEnd(file);
  // The cut rewrites the file from its start, so it waits for the turn
  // beside a reader too, then looks again: another appender may have cut
  // the file meanwhile.
  if (turn == Turn::kBesideAReader && reachedLimit(settings, start)) {
    turn = lockWholeFile(file, lockStalled, true);
    start = moveToEnd(file);
  }
  if (reachedLimit(settings, start)) {
    LongString cutMessage;
    {
      LogState& s = logState();
      MutexLock lock(s.settingsMutex, "LogSettings");
      cutMessage = s.sysLogCutLogMessage;
    }
    cutFile(file, start, settings.tailSize, cutMessage);
    start = moveToEnd(file);
  }
  const bool firstLine = !log_used.exchange(true);
  if (firstLine && sysLogTail.load() == 0 && start > kFirstLineEmptySize) {
    file.SetSize(0);
    start = 0;
  }
  // The next line is not glued onto what a killed writer left. Only in the
  // turn: without it another process may be inside its own append, and the
  // end may show the first part of a line being written.
  const bool lineEnd = turn == Turn::kTaken && endsInsideALine(file, start);
  if (!lineEnd && !firstLine) {
    appendWhole(file, text.c_str(), static_cast<size_t>(text.Length()));
    return;
  }
  StringBuffer whole;
  if (lineEnd) whole.Append("\n");
  if (firstLine) appendProgramStart(whole);
  whole.Append(text.c_str(), static_cast<size_t>(text.Length()));
  appendWhole(file, whole.c_str(), static_cast<size_t>(whole.Length()));
}

// Deletes the dated main files of the kDeletedDays days before the kept
// window of `tail` days.
void deleteOldDailyFiles(const FilePath& base, const Date& today, int tail) {
  for (int back = 1; back <= kDeletedDays; ++back) {
    Date day;
    day.days = today.days - tail - back;
    StringBuffer name;
    mainFileName(base, tail, day, name);
    File::TryDelete(name.c_str());
  }
}

// One piece of complete lines to today's main file.
void mainFileWrite(const StringBuffer& piece) {
  if (!logFilesEnabled.load()) return;
  LogState& s = logState();
  TimeInfo now;
  CurrentTimeInfo(&now);
  const Date today(now);
  const int tail = sysLogTail.load();
  try {
    FilePath base;
    baseName(base);
    if (tail > 0 && checkedTailDate.exchange(today.days) != today.days) deleteOldDailyFiles(base, today, tail);
    MutexLock lock(s.stdWriterLogMutex, "StdWriter");
    StringBuffer name;
    mainFileName(base, tail, today, name);
    LogSettings settings;
    {
      MutexLock settingsLock(s.settingsMutex, "LogSettings");
      settings = s.sysLogSettings;
    }
    appendToFile(name.c_str(), piece, settings, s.mainLockStalled);
  } catch (const IOException&) {
  } catch (const LastError&) {
  }
}

void sideFileWrite(const StringBuffer& text, const char* suffix) {
  if (!logFilesEnabled.load()) return;
  LogState& s = logState();
  try {
    FilePath base;
    baseName(base);
    StringBuffer name;
    name.Append(base.c_str()).Append(suffix);
    MutexLock lock(s.errLogMutex, "ErrLog");
    appendToFile(name.c_str(), text, kSideFileSettings, s.sideLockStalled);
  } catch (const IOException&) {
  } catch (const LastError&) {
  }
}

// Clears the writing flag on every way out of the combining writer.
class WriterRelease {
 public:
  ~WriterRelease() {
    if (!armed) return;
    LogState& s = logState();
    MutexLock lock(s.sysLogMutex, "SysLog");
    s.sysLogWriting = false;
  }
  bool armed = true;
};

// Moves the queue into `out` (empty before); the caller holds sysLogMutex.
// Returns how many lines were dropped before these.
int takeQueue(StringBuffer& out) {
  LogState& s = logState();
  out.Swap(s.sysLogTextQueue);
  s.queuedLines = 0;
  return std::exchange(s.droppedLines, 0);
}

// Writes a taken queue, after a warning when lines were dropped before it.
void writeQueued(StringBuffer& pending, int dropped) {
  if (dropped != 0) {
    StringBuffer text;
    text.Append("log queue overflow, lines dropped: ") << dropped;
    StringBuffer piece;
    formatLine(WARN, text.c_str(), piece);
    piece.Append(pending.c_str(), static_cast<size_t>(pending.Length()));
    pending.Swap(piece);
  }
  if (!pending.IsEmpty()) mainFileWrite(pending);
}

// Writes what was queued meanwhile until the queue stays empty, then lets go
// of the writer role.
void drainQueue(WriterRelease& release) {
  LogState& s = logState();
  StringBuffer pending;
  for (;;) {
    pending.Clear();
    int dropped;
    {
      MutexLock lock(s.sysLogMutex, "SysLog");
      if (s.sysLogTextQueue.IsEmpty()) {
        s.sysLogWriting = false;
        release.armed = false;
        return;
      }
      dropped = takeQueue(pending);
    }
    writeQueued(pending, dropped);
  }
}

// Only one thread at a time writes the main file; the others queue their line
// and return. The writer drains the queue before it lets go, so no queued
// line waits for a later call. A queue past its bound is emptied to make
// room; the next piece written tells how many lines that lost.
void combiningWrite(const StringBuffer& line) {
  LogState& s = logState();
  StringBuffer pending;
  int dropped;
  {
    MutexLock lock(s.sysLogMutex, "SysLog");
    if (s.sysLogWriting) {
      if (s.sysLogTextQueue.Length() > kQueueLimit) {
        s.sysLogTextQueue.Clear();
        s.droppedLines += std::exchange(s.queuedLines, 0);
      }
      s.sysLogTextQueue.Append(line.c_str(), static_cast<size_t>(line.Length()));
      ++s.queuedLines;
      return;
    }
    dropped = takeQueue(pending);
    s.sysLogWriting = true;
  }
  WriterRelease release;
  writeQueued(pending, dropped);
  mainFileWrite(line);
  drainQueue(release);
}

void systemWriter(LogLevel level, const char* text) {
  StringBuffer line;
  formatLine(level, text, line);
  switch (level) {
    case ERR: sideFileWrite(line, kErrSuffix); break;
    case DDL: sideFileWrite(line, kDdlSuffix); break;
    case DANGER: sideFileWrite(line, kDangerSuffix); break;
    case SEC: writeSysLog(SYSLOG_NOTICE, text); break;
    default: break;
  }
  combiningWrite(line);
}

// Hands a non-empty collection over to `out` and restarts it with room
// reserved.
void takeCollection(StringBuffer& collection, StringBuffer& out) {
  if (collection.IsEmpty()) return;
  StringBuffer fresh(kAsyncReserve);
  out.Swap(collection);
  collection.Swap(fresh);
}

}  // namespace

void WriteLog(LogLevel level, const char* text) {
  if (auto writer = logWriterProc) {
    writer(level, text);
    return;
  }
  systemWriter(level, text);
}

void SetLogWriter(void (*writer)(LogLevel, const char*)) { logWriterProc = writer; }

void SetErrorLogLevelText(const char* text) {
  LogState& s = logState();
  MutexLock lock(s.settingsMutex, "LogSettings");
  s.errorLogLevelText.Assign(text != nullptr ? text : "");
}

void SetSystemLogTail(int days) { sysLogTail.store(days); }

void SetSystemLogFileName(const char* path) {
  FilePath name(path);
  const size_t length = name.Length();
  if (length >= 5) {
    // A dot in a folder's name is no extension, as for ReplaceExtension.
    char* dot = name.data() + length - 4;
    if (*dot == '.' && dot >= FilePath::GetNamePtr(name)) *dot = '\0';
  }
  LogState& s = logState();
  MutexLock lock(s.settingsMutex, "LogSettings");
  s.sysLogFileName = name;
}

void SetSystemLogFilesEnabled(bool enabled) { logFilesEnabled.store(enabled); }

bool TrySetSystemLogFileNameFromArguments(int argc, const char** argv) {
  if (argc < 3) return false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--log") != 0) continue;
    const char* given = argv[i + 1];
    FilePath path(given);
    if (FilePath::IsRelative(given)) {
      path.Assign(argv[0]);
      path.ExtractPath();
      path.AppendName(given);
      path.FullPath();
    }
    const size_t length = path.Length();
    if (length > 4 && strcmp(path.c_str() + length - 4, ".log") == 0) path.data()[length - 4] = '\0';
    FilePath folder(path);
    folder.ExtractPath();
    if (!folder.IsEmpty()) MakeDirectory(folder);
    SetSystemLogFileName(path);
    return true;
  }
  return false;
}

void SetSystemLogMaxSize(uint64_t maxSize, uint32_t tailSize, const char* cutMessage) {
  if (sysLogTail.load() > 0) return;
  LogState& s = logState();
  MutexLock lock(s.settingsMutex, "LogSettings");
  if (maxSize < 128) {
    s.sysLogSettings = {0, 0};
    return;
  }
  s.sysLogSettings.maxSize = maxSize;
  s.sysLogSettings.tailSize = tailSize <= maxSize ? tailSize : static_cast<uint32_t>(maxSize / 4);
  if (cutMessage != nullptr) s.sysLogCutLogMessage.Assign(cutMessage);
}

void GetSystemLogFileName(FilePath& out) { baseName(out); }

void GetSystemLogFullFileName(StringBuffer& out) {
  FilePath base;
  baseName(base);
  out.Append(base.c_str());
  if (sysLogTail.load() != 0) {
    Date today;
    today.days = CurrentDate();
    appendDate(out, today);
  }
}

void LogMutexWarning(const char* text) {
  StringBuffer line;
  formatLine(WARN, text, line);
  sideFileWrite(line, kErrSuffix);
}

void SetAsyncLogMode(bool on) {
  LogState& s = logState();
  MutexLock lock(s.sysLogMutex, "SysLog");
  if (!on) FlushSystemAsyncLog();
  s.isAsyncLog = on;
}

void SystemAsyncPushLog(LogLevel level, const char* text) {
  LogState& s = logState();
  int collected;
  {
    MutexLock lock(s.sysLogMutex, "SysLog");
    if (s.isAsyncLog) {
      StringBuffer line;
      formatLine(level, text, line);
      const size_t length = static_cast<size_t>(line.Length());
      s.cachedSystemLog.Append(line.c_str(), length);
      switch (level) {
        case ERR: s.cachedErrorLog.Append(line.c_str(), length); break;
        case DDL: s.cachedDDLLog.Append(line.c_str(), length); break;
        case DANGER: s.cachedDANGERLog.Append(line.c_str(), length); break;
        case SEC: writeSysLog(SYSLOG_NOTICE, text); break;
        default: break;
      }
      collected = s.cachedSystemLog.Length();
    } else {
      collected = -1;
    }
  }
  if (collected < 0) {
    systemWriter(level, text);
    return;
  }
  if (collected > kAsyncLimit) {
    FlushSystemAsyncLog();
    StringBuffer overflow;
    overflow.Append("async log overflow\n");
    mainFileWrite(overflow);
  }
}

bool FlushSystemAsyncLog() {
  LogState& s = logState();
  StringBuffer main, errors, ddl, danger;
  {
    MutexLock lock(s.sysLogMutex, "SysLog");
    takeCollection(s.cachedErrorLog, errors);
    takeCollection(s.cachedDDLLog, ddl);
    takeCollection(s.cachedDANGERLog, danger);
    takeCollection(s.cachedSystemLog, main);
  }
  if (!errors.IsEmpty()) sideFileWrite(errors, kErrSuffix);
  if (!ddl.IsEmpty()) sideFileWrite(ddl, kDdlSuffix);
  if (!danger.IsEmpty()) sideFileWrite(danger, kDangerSuffix);
  if (main.IsEmpty()) return false;
  mainFileWrite(main);
  return true;
}

int AppendSysLogLastLines(int size, StringBuffer& out) {
  if (size <= 0) return 0;
  StringBuffer name;
  GetSystemLogFullFileName(name);
  name.Append(".log");
  char* block = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (block == nullptr) ThrowStorageError();
  struct Release {
    char* block;
    ~Release() { free(block); }
  } release{block};

  LogState& s = logState();
  size_t n;
  {
    MutexLock lock(s.sysLogMutex, "SysLog");
    if (s.isAsyncLog) FlushSystemAsyncLog();
    // Closing this descriptor would drop the lock of an append to the same
    // file: the file is read only between appends.
    MutexLock fileLock(s.stdWriterLogMutex, "StdWriter");
    File file;
    try {
      file.Open(name.c_str(), kReadMode);
    } catch (const LastError& e) {
      StringBuffer text;
      text.Append("Не удалось открыть файл \"").Append(name.c_str()).Append("\" для чтения.");
      WriteLog(ERR, text.c_str());
      WriteLog(ERR, e.what());
      return 0;
    } catch (const IOException& e) {
      StringBuffer text;
      text.Append("Не удалось открыть файл \"").Append(name.c_str()).Append("\" для чтения");
      WriteLog(WARN, text.c_str());
      WriteLog(WARN, e.what());
      return 0;
    }
    const uint64_t fileSize = file.Size();
    if (fileSize > static_cast<uint64_t>(size)) file.Seek(fileSize - static_cast<uint64_t>(size));
    n = file.Read(block, static_cast<unsigned>(size));
  }
  size_t from = 0;
  // The last byte is not looked at: a break there would end the only line.
  if (n > 1) {
    if (const char* lineEnd = static_cast<const char*>(memchr(block, '\n', n - 1))) {
      from = static_cast<size_t>(lineEnd - block) + 1;
    }
  }
  out.Append(block + from, n - from);
  return static_cast<int>(n - from);
}

void ResetLogFirstUse() {
  log_used.store(false);
  checkedTailDate.store(0);
}

void HoldLogWriter() {
  LogState& s = logState();
  MutexLock lock(s.sysLogMutex, "SysLog");
  s.sysLogWriting = true;
}

void ReleaseLogWriter() {
  WriterRelease release;
  drainQueue(release);
}

}  // namespace kov
