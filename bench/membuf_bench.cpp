// Appending small pieces: MemoryBuffer::Append against std::vector<char>::insert,
// each building a 64 KiB message from scratch.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "kov_membuf.h"

namespace {

// Both benchmarks start each iteration with an empty container and append the same source block
// until it holds 64 KiB, so growth and the final release are timed along with the copying. The
// piece size is the benchmark argument and divides the message evenly: 4 bytes mean 16,384
// appends, 64 bytes mean 1,024.
constexpr size_t kMessageBytes = 64 * 1024;

void BM_MemoryBufferAppend(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> source(piece, 'x');
  for (auto _ : state) {
    kov::MemoryBuffer b;
    for (size_t done = 0; done < kMessageBytes; done += piece) b.Append(source.data(), piece);
    // Hands the result to the optimizer as used, so the appends cannot be dropped.
    benchmark::DoNotOptimize(b.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

void BM_VectorInsert(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> source(piece, 'x');
  for (auto _ : state) {
    std::vector<char> v;
    for (size_t done = 0; done < kMessageBytes; done += piece) v.insert(v.end(), source.begin(), source.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}

BENCHMARK(BM_MemoryBufferAppend)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_VectorInsert)->Arg(4)->Arg(16)->Arg(64);

}  // namespace
