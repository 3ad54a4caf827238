// Test helper: what the file layer syncs, in order.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kov_fileio_unix_internal.h"

namespace kov_test {

// While alive, records every fsync of the file layer as "file <path>" or
// "folder <path>", the path being what the descriptor names at that moment
// (canonical; a file not yet linked into its folder is "<folder>/(unnamed)"),
// and runs `atEachSync` after recording it.
class SyncRecorder {
 public:
  explicit SyncRecorder(std::function<void()> atEachSync = {}) : _atEachSync(std::move(atEachSync)) {
    current() = this;
    kov::internal::SetSyncObserver(&observe);
  }
  ~SyncRecorder() {
    kov::internal::SetSyncObserver(nullptr);
    current() = nullptr;
  }
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  const std::vector<std::string>& events() const { return _events; }
  void clear() { _events.clear(); }

 private:
  static SyncRecorder*& current() {
    static SyncRecorder* recorder = nullptr;
    return recorder;
  }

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

  static void observe(int fd, bool folder) {
    SyncRecorder* self = current();
    self->_events.push_back((folder ? "folder " : "file ") + nameOf(fd));
    if (self->_atEachSync) self->_atEachSync();
  }

  std::function<void()> _atEachSync;
  std::vector<std::string> _events;
};

}  // namespace kov_test
