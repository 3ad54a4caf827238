// Test helper: what the file layer syncs, in order.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_calls.h"

namespace kov_test {

// While alive, records every fsync of the file layer, just before it is
// made, as "file <path>" or "folder <path>", the path being what the
// descriptor names at that moment (canonical; a file not yet linked into its
// folder is "<folder>/(unnamed)"), and runs `atEachSync` after recording it.
class SyncRecorder {
 public:
  explicit SyncRecorder(std::function<void()> atEachSync = {})
      : _atEachSync(std::move(atEachSync)), _hook([this](FileCall call, int fd) {
          if (call == FileCall::kSync || call == FileCall::kFolderSync) observe(fd, call == FileCall::kFolderSync);
          return 0;
        }) {}
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  const std::vector<std::string>& events() const { return _events; }
  void clear() { _events.clear(); }

 private:
  static std::string nameOf(int fd) {
    char target[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (n < 0) return "?";
    std::string name(target, static_cast<size_t>(n));
    static const std::string kDeleted = " (deleted)";
    const size_t slash = name.rfind('/');
    if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
        slash != std::string::npos && name.compare(slash + 1, 1, "#") == 0) {
      name = name.substr(0, slash + 1) + "(unnamed)";
    }
    return name;
  }

  void observe(int fd, bool folder) {
    _events.push_back((folder ? "folder " : "file ") + nameOf(fd));
    if (_atEachSync) _atEachSync();
  }

  std::function<void()> _atEachSync;
  std::vector<std::string> _events;
  FileCallHook _hook;
};

}  // namespace kov_test
