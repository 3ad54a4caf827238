// Lines per second into a log file: kov::WriteLog (opens, appends to and
// closes the file for each line or queued piece) against spdlog's basic file
// sink (one open FILE*, buffered; and, to compare like with like, flushed
// after every line). One thread and eight threads.
//
// WriteLog drops its queue when more than 64 KiB wait, so under contention it
// may keep fewer lines than it was given: the "kept" counter is the share of
// lines that reached the file, "dropped" the share its overflow warnings
// account for.
#include <benchmark/benchmark.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kov_log.h"

namespace {

constexpr const char* kText = "client 192.168.0.17 connected, 3 connections open";
constexpr int kThreads = 8;

// A folder of the run's own, removed at exit.
const std::string& BenchFolder() {
  struct Folder {
    Folder() {
      char name[] = "/tmp/kov_log_bench_XXXXXX";
      if (mkdtemp(name) != nullptr) path = name;
    }
    ~Folder() {
      if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
  };
  static const Folder folder;
  return folder.path;
}

struct LineCount {
  double kept = 0;
  double dropped = 0;  // as told by the overflow warnings
};

LineCount CountLines(const std::string& path) {
  static constexpr const char kDropped[] = "WARN log queue overflow, lines dropped: ";
  std::ifstream in(path);
  LineCount count;
  for (std::string line; std::getline(in, line);) {
    const size_t warning = line.find(kDropped);
    if (warning == std::string::npos) {
      ++count.kept;
    } else {
      count.dropped += std::stod(line.substr(warning + sizeof kDropped - 1));
    }
  }
  return count;
}

void BM_WriteLog(benchmark::State& state) {
  const std::string base = BenchFolder() + "/kov";
  if (state.thread_index() == 0) {
    std::filesystem::remove(base + ".log");
    kov::SetSystemLogFileName(base.c_str());
  }
  for (auto _ : state) kov::WriteLog(kov::INFO, kText);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    const LineCount count = CountLines(base + ".log");
    state.counters["kept"] = count.kept / calls;
    state.counters["dropped"] = count.dropped / calls;
  }
}

std::shared_ptr<spdlog::logger> sharedLogger;

void BM_Spdlog(benchmark::State& state, bool flushEachLine) {
  const std::string path = BenchFolder() + "/spdlog.log";
  if (state.thread_index() == 0) {
    sharedLogger = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true));
    // The same fields as a WriteLog line.
    sharedLogger->set_pattern("%Y/%m/%d %H:%M:%S:%e [%P,%t] %l %v");
    if (flushEachLine) sharedLogger->flush_on(spdlog::level::info);
  }
  for (auto _ : state) sharedLogger->info(kText);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    sharedLogger->flush();
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    state.counters["kept"] = CountLines(path).kept / calls;
    sharedLogger.reset();
  }
}

void BM_SpdlogBuffered(benchmark::State& state) { BM_Spdlog(state, false); }
void BM_SpdlogFlushEachLine(benchmark::State& state) { BM_Spdlog(state, true); }

BENCHMARK(BM_WriteLog)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_SpdlogBuffered)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_SpdlogFlushEachLine)->Threads(1)->Threads(kThreads)->UseRealTime();

}  // namespace
