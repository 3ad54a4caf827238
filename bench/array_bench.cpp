// Appending to kov::Array against std::vector.
#include <benchmark/benchmark.h>

#include <vector>

#include "kov_array.h"
#include "kov_strings.h"

namespace {

// Times n appends to a container that starts empty in every iteration, so growth and destruction
// count towards the result as well as the appends. Each kov::Array case has a std::vector twin
// with the same loop, element type and sizes; change both together or their numbers stop being
// comparable. Rates are reported per appended element.
void BM_ArrayPushBackInt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    kov::Array<int> a;
    for (int i = 0; i < n; ++i) a.pushBack(i);
    // Makes the buffer count as used, so the optimizer cannot treat the appends as dead work.
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArrayPushBackInt)->Arg(16)->Arg(1024)->Arg(65536);

void BM_StdVectorPushBackInt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdVectorPushBackInt)->Arg(16)->Arg(1024)->Arg(65536);

void BM_ArrayPushBackString(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Built once outside the timed loop, so an iteration pays for appending an existing string and
  // not for making it from the literal.
  const kov::LongString word("settings");
  for (auto _ : state) {
    kov::Array<kov::LongString> a;
    for (int i = 0; i < n; ++i) a.pushBack(word);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArrayPushBackString)->Arg(16)->Arg(1024)->Arg(65536);

void BM_StdVectorPushBackString(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const kov::LongString word("settings");
  for (auto _ : state) {
    std::vector<kov::LongString> v;
    for (int i = 0; i < n; ++i) v.push_back(word);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdVectorPushBackString)->Arg(16)->Arg(1024)->Arg(65536);

}  // namespace
