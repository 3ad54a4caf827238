// LongString copy/append against std::string; StringBuffer number text
// against std::to_chars and snprintf.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kov_strings.h"

namespace {

// Times the project's string classes and their standard counterparts on the same work: copying one
// text, building a text from 8-byte pieces, and formatting numbers. The copy and append loops
// construct their object inside the timed loop, so allocation and release count. The number loops
// read tables filled before timing from fixed seeds, so each formatter gets the same values in the
// same order.
constexpr int kTextLength = 64;
// A power of two, so the unsigned i % kValueCount in the loops is a cheap bit mask beside the
// formatting.
constexpr size_t kValueCount = 1024;

// A raw 64-bit draw nearly always has 18 digits or more; shifting it right by 0 to 63 bits leaves
// at most 64 down to 1 significant bits, so short numbers come up as well.
std::vector<long long> integerSamples() {
  std::mt19937_64 rng(1);
  std::vector<long long> values(kValueCount);
  // Every digit count, as log lines and dumps carry them.
  for (long long& v : values) v = static_cast<long long>(rng() >> (rng() % 64)) * ((rng() & 1) != 0 ? 1 : -1);
  return values;
}

std::vector<double> doubleSamples() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-8, 12);
  std::vector<double> values(kValueCount);
  // A mantissa from 1 up to 10 and a power from -8 to 12 spread the values evenly over 21 decades,
  // from 1e-8 to just under 1e13.
  for (double& v : values) v = mantissa(rng) * std::pow(10.0, exponent(rng));
  return values;
}

void BM_LongStringCopy(benchmark::State& state) {
  kov::LongString s(std::string(kTextLength, 'x').c_str());
  for (auto _ : state) {
    kov::LongString copy(s);
    benchmark::DoNotOptimize(copy.c_str());
  }
}
BENCHMARK(BM_LongStringCopy);

void BM_StdStringCopy(benchmark::State& state) {
  std::string s(kTextLength, 'x');
  for (auto _ : state) {
    std::string copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_StdStringCopy);

// Builds a text of state.range(0) bytes in 8-byte pieces.
void BM_LongStringAppend(benchmark::State& state) {
  // The argument has to be a multiple of 8, since the division drops a remainder that the byte
  // count after the loop would still include: 64 gives 8 pieces, 4096 gives 512.
  const int pieces = static_cast<int>(state.range(0)) / 8;
  for (auto _ : state) {
    kov::LongString s;
    for (int i = 0; i < pieces; ++i) s.Add("abcdefgh", 8);
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LongStringAppend)->Arg(64)->Arg(4096);

void BM_StdStringAppend(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0)) / 8;
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < pieces; ++i) s.append("abcdefgh", 8);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdStringAppend)->Arg(64)->Arg(4096);

void BM_StringBufferAppend(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0)) / 8;
  for (auto _ : state) {
    kov::StringBuffer b;
    for (int i = 0; i < pieces; ++i) b.Append("abcdefgh", 8);
    benchmark::DoNotOptimize(b.c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringBufferAppend)->Arg(64)->Arg(4096);

// Number formatting: one value per iteration. The buffer keeps its storage
// (Clear would free it), so the figures are formatting, not malloc.
void BM_StringBufferInteger(benchmark::State& state) {
  std::vector<long long> values = integerSamples();
  size_t i = 0;
  kov::StringBuffer b;
  for (auto _ : state) {
    // Keeps the text bounded. A long long takes at most 20 characters with its sign, so Clear
    // comes at most once in 201 values.
    if (b.Length() > 4000) b.Clear();
    b << values[i++ % kValueCount];
    benchmark::DoNotOptimize(b.c_str());
  }
}
BENCHMARK(BM_StringBufferInteger);

void BM_ToCharsInteger(benchmark::State& state) {
  std::vector<long long> values = integerSamples();
  char text[32];
  size_t i = 0;
  for (auto _ : state) {
    // to_chars writes no terminating NUL; result.ptr is the end of the text. The 20 characters of
    // the longest value fit in the 32 bytes.
    auto result = std::to_chars(text, text + sizeof(text), values[i++ % kValueCount]);
    benchmark::DoNotOptimize(result.ptr);
  }
}
BENCHMARK(BM_ToCharsInteger);

void BM_SnprintfInteger(benchmark::State& state) {
  std::vector<long long> values = integerSamples();
  char text[32];
  size_t i = 0;
  for (auto _ : state) {
    int n = snprintf(text, sizeof(text), "%lld", values[i++ % kValueCount]);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SnprintfInteger);

void BM_StringBufferDouble(benchmark::State& state) {
  std::vector<double> values = doubleSamples();
  size_t i = 0;
  kov::StringBuffer b;
  for (auto _ : state) {
    if (b.Length() > 4000) b.Clear();
    b << values[i++ % kValueCount];
    benchmark::DoNotOptimize(b.c_str());
  }
}
BENCHMARK(BM_StringBufferDouble);

void BM_ToCharsDouble(benchmark::State& state) {
  std::vector<double> values = doubleSamples();
  char text[64];
  size_t i = 0;
  for (auto _ : state) {
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // which can take 17 significant digits. The %.15g of the snprintf benchmark stops at 15, so
    // the two texts may differ in length.
    auto result = std::to_chars(text, text + sizeof(text), values[i++ % kValueCount]);
    benchmark::DoNotOptimize(result.ptr);
  }
}
BENCHMARK(BM_ToCharsDouble);

void BM_SnprintfDouble(benchmark::State& state) {
  std::vector<double> values = doubleSamples();
  char text[64];
  size_t i = 0;
  for (auto _ : state) {
    int n = snprintf(text, sizeof(text), "%.15g", values[i++ % kValueCount]);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SnprintfDouble);

}  // namespace
