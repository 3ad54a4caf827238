// Test helper: writers of files, each on a thread of its own, that stop at a
// chosen call of the file layer until the test lets them go on. Shows what two
// writers of one file do to each other at exact steps, without timing.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_calls.h"

namespace kov_test {

class PausedWriters {
 public:
  PausedWriters() : _hook([this](FileCall call, int) { return onCall(call); }) {}
  ~PausedWriters() {
    for (size_t w = 0; w < _writers.size(); ++w) {
      release(w);
      if (_writers[w]->thread.joinable()) _writers[w]->thread.join();
    }
  }
  PausedWriters(const PausedWriters&) = delete;
  PausedWriters& operator=(const PausedWriters&) = delete;

  // Starts `write` on a new thread, which stops the first time it comes to
  // `pauseAt`; the writer's number.
  size_t start(std::function<void()> write, FileCall pauseAt) {
    auto writer = std::make_unique<Writer>();
    writer->pauseAt = pauseAt;
    Writer* const w = writer.get();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _writers.push_back(std::move(writer));
    }
    w->thread = std::thread([this, w, write = std::move(write)] {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        w->id = std::this_thread::get_id();
      }
      std::string error;
      try {
        write();
      } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "(an exception without text)";
      }
      std::lock_guard<std::mutex> lock(_mutex);
      w->error = error;
      w->done = true;
      _changed.notify_all();
    });
    return _writers.size() - 1;
  }

  // Waits until writer `w` stands at its pause.
  void waitUntilPaused(size_t w) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return _writers[w]->paused || _writers[w]->done; });
    if (!_writers[w]->paused) throw std::logic_error("the writer ended without reaching its pause");
  }
  // Waits until writer `w` has come to `call` or is done; true for the call.
  bool waitUntilReached(size_t w, FileCall call) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return _writers[w]->reached.count(call) != 0 || _writers[w]->done; });
    return _writers[w]->reached.count(call) != 0;
  }
  // Lets writer `w` go on from its pause, and never stop there again.
  void release(size_t w) {
    std::lock_guard<std::mutex> lock(_mutex);
    _writers[w]->released = true;
    _changed.notify_all();
  }
  // Lets writer `w` go on and waits for its end: "" when its write
  // succeeded, else what it threw.
  std::string finish(size_t w) {
    release(w);
    _writers[w]->thread.join();
    return _writers[w]->error;
  }

 private:
  struct Writer {
    std::thread thread;
    std::thread::id id;
    FileCall pauseAt = FileCall::kWrite;
    std::set<FileCall> reached;
    bool paused = false;
    bool released = false;
    bool done = false;
    std::string error;
  };

  int onCall(FileCall call) {
    std::unique_lock<std::mutex> lock(_mutex);
    Writer* w = nullptr;
    for (const auto& writer : _writers) {
      if (writer->id == std::this_thread::get_id()) w = writer.get();
    }
    if (w == nullptr) return 0;
    w->reached.insert(call);
    _changed.notify_all();
    if (call == w->pauseAt && !w->released) {
      w->paused = true;
      _changed.wait(lock, [w] { return w->released; });
      w->paused = false;
    }
    return 0;
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::unique_ptr<Writer>> _writers;
  FileCallHook _hook;
};

}  // namespace kov_test
