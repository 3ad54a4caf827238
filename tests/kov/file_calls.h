// Test helper: steps into the file layer's system calls, to watch them, to
// pause a writer at one of them or to fail one.
#pragma once

#include <functional>
#include <utility>

#include "kov_fileio_unix_internal.h"

namespace kov_test {

using kov::internal::FileCall;

// While alive, runs `onCall` just before each call of the file layer that
// kov::internal::SetCallHook covers: 0 lets the call go ahead, an error number
// makes it fail with that number. `onCall` may run on any thread. One at a
// time.
class FileCallHook {
 public:
  explicit FileCallHook(std::function<int(FileCall, int fd)> onCall) : _onCall(std::move(onCall)) {
    current() = this;
    kov::internal::SetCallHook(&dispatch);
  }
  ~FileCallHook() {
    kov::internal::SetCallHook(nullptr);
    current() = nullptr;
  }
  FileCallHook(const FileCallHook&) = delete;
  FileCallHook& operator=(const FileCallHook&) = delete;

 private:
  static FileCallHook*& current() {
    static FileCallHook* hook = nullptr;
    return hook;
  }
  static int dispatch(FileCall call, int fd) { return current()->_onCall(call, fd); }

  std::function<int(FileCall, int)> _onCall;
};

}  // namespace kov_test
