// UTF-8 <-> Windows-1251 over a megabyte of mixed Russian and ASCII text,
// against glibc's iconv on the same input in the same run.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>

#include "kov_encodings.h"

namespace {

// Builds one UTF-8 text and its Windows-1251 form, each once on first use, then times the library
// and iconv on the same bytes in both directions. The iconv side first makes an untimed pass whose
// output must equal the library's, so a mismatch ends in an error and not in a misleading number.
// Throughput counts input bytes, and the two directions have inputs of different sizes.
constexpr size_t TEXT_BYTES = 1 << 20;

const std::string& mixedUtf8() {
  static const std::string text = [] {
    const std::string line =
        "Съешь же ещё этих мягких французских булок, да выпей чаю. The quick brown fox jumps over "
        "the lazy dog 0123456789 — «Ёлки» №7, цена 10€; config_port=4997 ok\n";
    // Adds whole lines while they fit, so the text ends slightly below TEXT_BYTES at most and no
    // multi-byte character is cut.
    std::string s;
    while (s.size() + line.size() <= TEXT_BYTES) s += line;
    return s;
  }();
  return text;
}

const std::string& mixedCp1251() {
  static const std::string text = [] {
    const std::string& utf8 = mixedUtf8();
    // The UTF-8 size is room enough: a character takes one byte in Windows-1251 and at least one
    // in UTF-8. The string is then cut to the returned length.
    std::string s(utf8.size(), '\0');
    s.resize(kov::utf8ToAnsiBuffer(utf8.data(), utf8.size(), s.data(), s.size()));
    return s;
  }();
  return text;
}

// Converts the whole of `in` with one iconv call; returns the bytes written.
size_t iconvAll(iconv_t cd, const std::string& in, std::string& out) {
  // A call with null buffers returns the descriptor to its initial state, so repeated passes start
  // alike.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  return out.size() - dstLeft;
}

// `expected` is the library's output: both sides must do the same work.
void runIconv(benchmark::State& state, const char* to, const char* from, const std::string& in,
              const std::string& expected) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  // Sized outside the timed loop to exactly the expected output, so no pass allocates.
  std::string out(expected.size(), '\0');
  if (iconvAll(cd, in, out) != expected.size() || out != expected) {
    iconv_close(cd);
    state.SkipWithError("iconv output differs");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(iconvAll(cd, in, out));
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Utf8ToCp1251_kov(benchmark::State& state) {
  const std::string& in = mixedUtf8();
  std::string out(in.size(), '\0');
  for (auto _ : state) benchmark::DoNotOptimize(kov::utf8ToAnsiBuffer(in.data(), in.size(), out.data(), out.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Utf8ToCp1251_iconv(benchmark::State& state) {
  runIconv(state, "CP1251", "UTF-8", mixedUtf8(), mixedCp1251());
}

void BM_Cp1251ToUtf8_kov(benchmark::State& state) {
  const std::string& in = mixedCp1251();
  // The exact room is asked for before timing starts, so the loop measures conversion alone.
  std::string out(kov::ansiToUtf8BufferSize(in.data(), in.size()), '\0');
  for (auto _ : state) benchmark::DoNotOptimize(kov::ansiToUtf8Buffer(in.data(), in.size(), out.data(), out.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Cp1251ToUtf8_iconv(benchmark::State& state) {
  // Expecting the original text back works because every character in it exists in Windows-1251.
  runIconv(state, "UTF-8", "CP1251", mixedCp1251(), mixedUtf8());
}

BENCHMARK(BM_Utf8ToCp1251_kov);
BENCHMARK(BM_Utf8ToCp1251_iconv);
BENCHMARK(BM_Cp1251ToUtf8_kov);
BENCHMARK(BM_Cp1251ToUtf8_iconv);

}  // namespace
