// Runs a piece of a test in a forked child, for what must not leak into the
// test process: lowered limits, dropped privileges, closed descriptors.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kov_test {

// What RunInChild gives when the child threw, was killed or could not start.
constexpr int kChildFailed = 100;

// Runs `body` in a forked child and waits for it; the exit status the
// body's result gave, or kChildFailed.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    int result = kChildFailed;
    try {
      result = body();
    } catch (...) {
    }
    _exit(result);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kChildFailed;
  return WEXITSTATUS(status);
}

// True when `body` returned true in a forked child.
inline bool InChild(const std::function<bool()>& body) {
  return RunInChild([&] { return body() ? 0 : 1; }) == 0;
}

// As RunInChild, without root's powers: a child of root first becomes
// nobody (kChildFailed when it cannot), since root passes every permission
// check.
inline int RunUnprivileged(const std::function<int()>& body) {
  constexpr uid_t kNobody = 65534;
  return RunInChild([&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      return kChildFailed;
    }
    return body();
  });
}

}  // namespace kov_test
