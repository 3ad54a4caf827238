// Read-lock cycler: takes a read lock (fcntl, the whole file) on a file, holds it for a while, lets
// go for a moment and takes it again, until SIGTERM or SIGINT; what any user who may read the file
// can do to the processes that write it. Prints "locked" once the first lock is held and, at the
// end, how many times it took the lock. For bench/reader_lock.sh.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr long kNsPerMs = 1000000;
constexpr long kMsPerS = 1000;

[[noreturn]] void Usage(const char* error) {
  if (error) std::fprintf(stderr, "read_lock_cycler: %s\n", error);
  std::fprintf(stderr,
               "usage: read_lock_cycler FILE HOLD_MS GAP_MS\n"
               "  Holds a read lock on all of FILE for HOLD_MS milliseconds, lets go for GAP_MS and takes\n"
               "  it again (as soon as a writer's lock lets it), until SIGTERM or SIGINT.\n");
  std::exit(2);
}

long ParseMs(const char* text, const char* name) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0)
    Usage((std::string("bad value for ") + name + ": " + text).c_str());
  return value;
}

// Takes or drops the lock. A writer's lock is waited for by trying again at once: a waiter blocked in
// F_SETLKW is woken when the lock goes, but a writer that appends line after line takes it again
// first, so that the wait could last as long as the writer keeps busy.
bool SetLock(int fd, short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLK, &whole) != 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EACCES) continue;
    std::fprintf(stderr, "read_lock_cycler: fcntl(F_SETLK): %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

// Sleeps `ms`; false when a stop signal came meanwhile.
bool SleepUnlessStopped(const sigset_t& stop, long ms) {
  const timespec span{ms / kMsPerS, (ms % kMsPerS) * kNsPerMs};
  return sigtimedwait(&stop, nullptr, &span) < 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Usage("three arguments expected");
  const long holdMs = ParseMs(argv[2], "HOLD_MS");
  const long gapMs = ParseMs(argv[3], "GAP_MS");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "read_lock_cycler: open(%s): %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  unsigned long cycles = 0;
  for (;;) {
    if (!SetLock(fd, F_RDLCK)) return 1;
    if (cycles++ == 0) {
      std::printf("locked\n");
      std::fflush(stdout);
    }
    if (!SleepUnlessStopped(stop, holdMs)) break;
    if (!SetLock(fd, F_UNLCK)) return 1;
    if (!SleepUnlessStopped(stop, gapMs)) break;
  }
  std::printf("cycles=%lu\n", cycles);
  return 0;
}
