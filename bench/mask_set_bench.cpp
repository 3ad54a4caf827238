// Building the IP mask set of a settings file with 100,000 masks: all of them
// in one "ip_mask" list, and one mask per line (one parse call each).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "utils.h"

namespace {

constexpr int kMasks = 100000;

// Single addresses, open last octets and ranges, as an operator writes them.
std::vector<std::string> maskTexts() {
  std::mt19937 random(4997);
  auto octet = [&random] { return std::to_string(random() % 256); };
  std::vector<std::string> texts;
  for (int i = 0; i < kMasks; ++i) {
    std::string m = octet() + "." + octet() + ".";
    switch (random() % 4) {
      case 0:
        m += octet() + "." + octet();
        break;
      case 1:
        m += octet() + ".*";
        break;
      case 2:
        m += "*.*";
        break;
      default:
        m += octet() + "." + octet() + "-255";
        break;
    }
    texts.push_back(m);
  }
  return texts;
}

void BM_MaskSetOneList(benchmark::State& state) {
  std::string list;
  for (const std::string& m : maskTexts()) list += m + ";";
  for (auto _ : state) {
    InetMaskSet set;
    set.parse(list.c_str(), false);
    benchmark::DoNotOptimize(set.items().data());
  }
  state.SetItemsProcessed(state.iterations() * kMasks);
}
BENCHMARK(BM_MaskSetOneList)->Unit(benchmark::kMillisecond);

void BM_MaskSetOneLinePerMask(benchmark::State& state) {
  const std::vector<std::string> texts = maskTexts();
  for (auto _ : state) {
    InetMaskSet set;
    for (size_t i = 0; i < texts.size(); ++i) set.parse(texts[i].c_str(), i % 2 == 0);
    benchmark::DoNotOptimize(set.items().data());
  }
  state.SetItemsProcessed(state.iterations() * kMasks);
}
BENCHMARK(BM_MaskSetOneLinePerMask)->Unit(benchmark::kMillisecond);

}  // namespace
