// Compression streams against calling zlib directly on the same 4 MiB of
// text-like data: the ratio of the pairs' times is the streams' overhead.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kov_membuf.h"
#include "kov_zlib.h"

namespace {

// Builds one word text and its zlib-compressed form, then times compressing the first and
// decompressing the second, through the stream classes and through bare zlib calls. Data and
// Compressed keep their results in local statics, and the benchmarks ask for them ahead of their
// timed loops, so building them is not measured. Each iteration sets up and releases its own
// stream, so that cost is in every figure. All rates count uncompressed bytes, which keeps both
// directions comparable.
constexpr size_t kDataBytes = 4 << 20;
// The size of the pieces written and read, as a caller would use.
constexpr unsigned kPiece = 65536;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta, ", "theta "};
    std::vector<uint8_t> v;
    uint32_t x = 12345;
    while (v.size() < kDataBytes) {
      x = x * 1103515245 + 12345;
      // Takes bits 16 to 18 for the word because the low bits of such a generator repeat after
      // very short periods. The fixed start value gives the same text on each run.
      const char* w = kWords[(x >> 16) % 8];
      v.insert(v.end(), w, w + strlen(w));
      if ((x >> 8) % 5 == 0) v.push_back(static_cast<uint8_t>('0' + (x >> 20) % 10));
    }
    // The last word can run past the end. Cutting to exactly 4 MiB makes the size 64 whole pieces,
    // which the compressing loops need, as they pass kPiece bytes each time without checking what
    // is left.
    v.resize(kDataBytes);
    return v;
  }();
  return data;
}

const std::vector<uint8_t>& Compressed() {
  static const std::vector<uint8_t> out = [] {
    const auto& in = Data();
    // compressBound gives the worst-case size, so compress2 cannot run out of room. n goes in as
    // the capacity and comes back as the length written, to which the vector is then cut.
    uLongf n = compressBound(in.size());
    std::vector<uint8_t> v(n);
    compress2(v.data(), &n, in.data(), in.size(), Z_DEFAULT_COMPRESSION);
    v.resize(n);
    return v;
  }();
  return out;
}

// Discards what it is given, as a fast target.
class NullOutput : public kov::OutputStream {
 public:
  void Write(const void* data, unsigned count) override {
    benchmark::DoNotOptimize(data);
    bytes += count;
  }
  size_t bytes = 0;
};

void BM_CompressionStream(benchmark::State& state) {
  const auto& in = Data();
  for (auto _ : state) {
    NullOutput out;
    // The target is declared before the stream and so is destroyed after it.
    kov::CompressionStream s(out, kov::ZlibFormat);
    for (size_t i = 0; i < in.size(); i += kPiece) s.Write(in.data() + i, kPiece);
    s.Flush();
    benchmark::DoNotOptimize(out.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ZlibDeflateDirect(benchmark::State& state) {
  const auto& in = Data();
  std::vector<uint8_t> chunk(kov::CompressionStream::kChunkSize);
  for (auto _ : state) {
    // The zeroed structure leaves the allocator fields null, which makes zlib use its default
    // allocator; deflateInit reads them.
    z_stream zs{};
    deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    size_t total = 0;
    // The <= adds one round after the 64 pieces: there i equals the size, no input is passed, and
    // Z_FINISH writes what zlib still holds plus the trailer.
    for (size_t i = 0; i <= in.size(); i += kPiece) {
      const bool last = i == in.size();
      zs.next_in = const_cast<Bytef*>(in.data() + i);
      zs.avail_in = last ? 0 : kPiece;
      // A full output chunk may mean that more is pending, so deflate is called again with an
      // emptied chunk until it leaves room.
      do {
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        total += chunk.size() - zs.avail_out;
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_CompressionInputStream(benchmark::State& state) {
  kov::MemoryBuffer compressed;
  compressed.Assign(Compressed().data(), Compressed().size());
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    // Reading uses the source up, so each iteration needs a new one over the same compressed
    // bytes.
    kov::SeekableMemoryInputStream source(compressed);
    kov::CompressionInputStream s(source, kov::ZlibFormat);
    size_t total = 0;
    while (unsigned n = s.Read(out.data(), kPiece)) total += n;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataBytes));
}

void BM_CompressionMemoryStream(benchmark::State& state) {
  kov::MemoryBuffer compressed;
  compressed.Assign(Compressed().data(), Compressed().size());
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    kov::CompressionMemoryStream s(compressed);
    size_t total = 0;
    while (unsigned n = s.Read(out.data(), kPiece)) total += n;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataBytes));
}

void BM_ZlibInflateDirect(benchmark::State& state) {
  const auto& in = Compressed();
  std::vector<uint8_t> out(kPiece);
  for (auto _ : state) {
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    size_t total = 0;
    int r = Z_OK;
    // All input is supplied at once, so just the output space is renewed. The loop ends at
    // Z_STREAM_END, or at an error code.
    while (r == Z_OK) {
      zs.next_out = out.data();
      zs.avail_out = kPiece;
      r = inflate(&zs, Z_NO_FLUSH);
      total += kPiece - zs.avail_out;
    }
    inflateEnd(&zs);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataBytes));
}

BENCHMARK(BM_CompressionStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflateDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressionInputStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressionMemoryStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateDirect)->Unit(benchmark::kMillisecond);

}  // namespace
