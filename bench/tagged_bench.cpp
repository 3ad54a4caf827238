// Writing and reading one message of the tagged format: 10,000 small
// elements (a 4-byte value each), or one 1 MiB element. Each is measured in
// elements and bytes per second, against a plain memcpy of the same bytes as
// the limit; PutUtf8 adds the text conversion to writing. Reading is shown
// for the pull reader over memory and for the incremental reader over 64 KiB
// received blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kov_membuf.h"
#include "kov_niotagged.h"
#include "kov_taggedio_mem.h"

namespace {

constexpr int kSmallCount = 10000;
constexpr size_t kLargeBytes = 1 << 20;
constexpr size_t kBlockBytes = 64 * 1024;
constexpr kov::Tag kTag = 7;
// Destinations start this far into their vector: a copy whose source and
// destination lie at the same offset within a page runs several times slower
// through glibc's large-copy path, which would measure placement, not code.
constexpr size_t kDestinationSkew = 64;

enum Message { kSmall = 0, kLarge = 1 };

void WriteMessage(kov::TaggedWriter& w, Message m, const std::vector<uint8_t>& large) {
  if (m == kSmall) {
    for (uint32_t i = 0; i < kSmallCount; ++i) w.PutRaw(kTag, &i, sizeof(i));
  } else {
    w.PutRaw(kTag, large.data(), large.size());
  }
}

struct Fixture {
  explicit Fixture(Message m) : message(m), large(kLargeBytes, 0x5A) {
    kov::TaggedBufferWriter w(stream);
    WriteMessage(w, m, large);
  }
  int elements() const { return message == kSmall ? kSmallCount : 1; }
  void report(benchmark::State& state) const {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * elements());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.Size()));
  }

  Message message;
  std::vector<uint8_t> large;
  kov::MemoryBuffer stream;
};

// A received block over bytes it does not own.
class ViewBlock : public kov::Buffer {
 public:
  ViewBlock(const uint8_t* p, size_t n) : data(const_cast<uint8_t*>(p)) { end = static_cast<uint32_t>(n); }
  void clear() override { pos = 0; }
  uint8_t* buff() override { return data; }

 private:
  uint8_t* data;
};

class QueueTaggedReader : public kov::NioTaggedReader {
 public:
  void read(void* dst, unsigned len) override { queue.read(dst, len); }
  bool has(unsigned len) override { return queue.has(len); }
  kov::NioQueueReader queue;
};

void BM_Memcpy(benchmark::State& state) {
  Fixture f(static_cast<Message>(state.range(0)));
  std::vector<uint8_t> out(f.stream.Size() + kDestinationSkew);
  for (auto _ : state) {
    std::memcpy(out.data() + kDestinationSkew, f.stream.Data(), f.stream.Size());
    benchmark::ClobberMemory();
  }
  f.report(state);
}

void BM_TaggedBufferWriter(benchmark::State& state) {
  Fixture f(static_cast<Message>(state.range(0)));
  kov::MemoryBuffer out;
  out.Allocate(f.stream.Size());
  for (auto _ : state) {
    out.SetSize(0);
    kov::TaggedBufferWriter w(out);
    WriteMessage(w, f.message, f.large);
    benchmark::DoNotOptimize(out.Data());
  }
  f.report(state);
}

void BM_MemoryTaggedWriter(benchmark::State& state) {
  Fixture f(static_cast<Message>(state.range(0)));
  kov::MemoryTaggedWriter w;
  for (auto _ : state) {
    w.Reset();
    WriteMessage(w, f.message, f.large);
    benchmark::DoNotOptimize(w.Size());
  }
  f.report(state);
}

// PutUtf8 of 10,000 short texts: Russian, sent as Windows-1251, or Greek,
// sent marked.
void BM_PutUtf8(benchmark::State& state) {
  const kov::LongString text(state.range(0) == 0 ? "Привет, как дела" : "Γειά σου, τι κάνεις");
  kov::MemoryBuffer out;
  for (auto _ : state) {
    out.SetSize(0);
    kov::TaggedBufferWriter w(out);
    for (int i = 0; i < kSmallCount; ++i) w.PutUtf8(kTag, text);
    benchmark::DoNotOptimize(out.Data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSmallCount);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmallCount * text.Length());
}

void BM_PullReader(benchmark::State& state) {
  Fixture f(static_cast<Message>(state.range(0)));
  std::vector<uint8_t> large(kLargeBytes + kDestinationSkew);
  for (auto _ : state) {
    kov::TaggedBufferReader r(f.stream.Data(), f.stream.Size());
    if (f.message == kSmall) {
      for (int i = 0; i < kSmallCount; ++i) {
        uint32_t value;
        r.GetRaw(kTag, &value, sizeof(value));
        benchmark::DoNotOptimize(value);
      }
    } else {
      r.GetRaw(kTag, large.data() + kDestinationSkew, static_cast<unsigned>(kLargeBytes));
      benchmark::ClobberMemory();
    }
  }
  f.report(state);
}

void BM_IncrementalReader(benchmark::State& state) {
  Fixture f(static_cast<Message>(state.range(0)));
  std::vector<uint8_t> large(kLargeBytes + kDestinationSkew);
  QueueTaggedReader r;
  for (auto _ : state) {
    for (size_t at = 0; at < f.stream.Size(); at += kBlockBytes) {
      r.queue.append(new ViewBlock(f.stream.Data() + at, std::min(kBlockBytes, f.stream.Size() - at)));
      while (kov::TagReader* e = r.next()) {
        if (f.message == kSmall) {
          uint32_t value;
          e->get(&value, sizeof(value));
          benchmark::DoNotOptimize(value);
        } else {
          e->get(large.data() + kDestinationSkew, e->size);
          benchmark::ClobberMemory();
        }
      }
    }
  }
  f.report(state);
}

BENCHMARK(BM_Memcpy)->ArgName("large")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_TaggedBufferWriter)->ArgName("large")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_MemoryTaggedWriter)->ArgName("large")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_PutUtf8)->ArgName("marked")->Arg(0)->Arg(1);
BENCHMARK(BM_PullReader)->ArgName("large")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_IncrementalReader)->ArgName("large")->Arg(kSmall)->Arg(kLarge);

}  // namespace
