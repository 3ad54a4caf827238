// kov::HashTab against std::unordered_map: building a map of N keys from
// scratch, and finding N present keys in a built map, for int keys and for
// short string keys (non-owning views into one key list in both containers).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kov_hash.h"
#include "kov_hashtable.h"

namespace {

// Measures the two hash containers with identical keys, one benchmark for building and one for
// finding per key type. The traits structs tell kov::HashTab how to hash and compare an entry,
// either against a bare key or against another entry. Key lists come from generators with fixed
// seeds, so both containers and repeated runs see the same data. Building includes destroying the
// map at the end of each iteration, while the find benchmarks fill the map before timing starts.
struct IntEntry {
  int key;
  int value;
};

// Each operation comes in two overloads, one for a bare key and one for a whole entry. An entry
// must hash and compare exactly as its key does, or find(k) would miss what insert({k, k}) stored.
struct IntTraits {
  using Key = int;
  using Value = IntEntry;
  // The key's own bits serve as the hash, so -1 becomes 0xFFFFFFFF and no time goes into mixing.
  static uint32_t hashCode(int key) { return static_cast<uint32_t>(key); }
  static uint32_t hashCode(const IntEntry& e) { return static_cast<uint32_t>(e.key); }
  static bool equals(const IntEntry& stored, int key) { return stored.key == key; }
  static bool equals(const IntEntry& stored, const IntEntry& e) { return stored.key == e.key; }
};

// The view does not own its characters, so the key list must outlive any table or map filled from
// it.
struct StrEntry {
  std::string_view key;
  int value;
};

struct StrTraits {
  using Key = std::string_view;
  using Value = StrEntry;
  // Hashes the characters and not the view object, so equal text at different addresses gives the
  // same hash.
  static uint32_t hashCode(std::string_view key) {
    return kov::MemoryHashCode(key.data(), static_cast<int>(key.size()));
  }
  static uint32_t hashCode(const StrEntry& e) { return hashCode(e.key); }
  static bool equals(const StrEntry& stored, std::string_view key) { return stored.key == key; }
  static bool equals(const StrEntry& stored, const StrEntry& e) { return stored.key == e.key; }
};

std::vector<int> intKeys(size_t n) {
  // The fixed seed gives both containers the same keys in the same order.
  std::mt19937 rng(42);
  std::vector<int> keys(n);
  // Uses all 32 bits, so about half the keys are negative. Draws may repeat, so a built map can
  // hold fewer than n entries.
  for (int& k : keys) k = static_cast<int>(rng());
  return keys;
}

// Keys like "user:1234567:session", 16 to 22 bytes.
const std::vector<std::string>& stringKeys(size_t n) {
  // Kept for the whole run, so each size is generated once. An unordered_map does not move its
  // elements when it grows, so references and views taken for one n survive a later call with
  // another n.
  static std::unordered_map<size_t, std::vector<std::string>> cache;
  std::vector<std::string>& keys = cache[n];
  if (keys.empty()) {
    std::mt19937 rng(7);
    // The trailing index makes the keys distinct even when the random part repeats.
    for (size_t i = 0; i < n; ++i) keys.push_back("user:" + std::to_string(rng() % 100000000) + ":" + std::to_string(i));
  }
  return keys;
}

void BM_HashTabInsertInt(benchmark::State& state) {
  const std::vector<int> keys = intKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    kov::HashTab<IntTraits> tab;
    for (int k : keys) tab.insert({k, k});
    // Reading the count gives the build a visible result.
    benchmark::DoNotOptimize(tab.count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapInsertInt(benchmark::State& state) {
  const std::vector<int> keys = intKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<int, int> map;
    for (int k : keys) map.emplace(k, k);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashTabFindInt(benchmark::State& state) {
  const std::vector<int> keys = intKeys(static_cast<size_t>(state.range(0)));
  kov::HashTab<IntTraits> tab;
  for (int k : keys) tab.insert({k, k});
  for (auto _ : state) {
    int64_t sum = 0;
    // The result is used without a check because each key looked up was inserted above. Only
    // successful lookups are timed.
    for (int k : keys) sum += tab.find(k)->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapFindInt(benchmark::State& state) {
  const std::vector<int> keys = intKeys(static_cast<size_t>(state.range(0)));
  std::unordered_map<int, int> map;
  for (int k : keys) map.emplace(k, k);
  for (auto _ : state) {
    // A 64-bit sum holds a million int values without overflow, and using it keeps the lookups
    // from being removed.
    int64_t sum = 0;
    for (int k : keys) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashTabInsertString(benchmark::State& state) {
  const std::vector<std::string>& keys = stringKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    kov::HashTab<StrTraits> tab;
    // The entry gets a view of k, which lives in the cached list, so no characters are copied.
    for (const std::string& k : keys) tab.insert({k, 1});
    benchmark::DoNotOptimize(tab.count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapInsertString(benchmark::State& state) {
  const std::vector<std::string>& keys = stringKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string_view, int> map;
    for (const std::string& k : keys) map.emplace(k, 1);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashTabFindString(benchmark::State& state) {
  const std::vector<std::string>& keys = stringKeys(static_cast<size_t>(state.range(0)));
  kov::HashTab<StrTraits> tab;
  for (const std::string& k : keys) tab.insert({k, 1});
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : keys) sum += tab.find(k)->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapFindString(benchmark::State& state) {
  const std::vector<std::string>& keys = stringKeys(static_cast<size_t>(state.range(0)));
  std::unordered_map<std::string_view, int> map;
  for (const std::string& k : keys) map.emplace(k, 1);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& k : keys) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Two sizes a factor of 1000 apart show how each container behaves as its data outgrows the
// processor caches.
constexpr int64_t kSmall = 1000;
constexpr int64_t kLarge = 1000000;

BENCHMARK(BM_HashTabInsertInt)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_UnorderedMapInsertInt)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_HashTabFindInt)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_UnorderedMapFindInt)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_HashTabInsertString)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_UnorderedMapInsertString)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_HashTabFindString)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_UnorderedMapFindString)->Arg(kSmall)->Arg(kLarge);

}  // namespace
