/*
 * Checks zlib, gzip and raw deflate streams and compressed tagged blocks in both directions,
 * comparing the kov classes with zlib called directly, the gzip tool and the samples in data/.
 * Generated input comes from TextData and RandomData, which give the same bytes on every run.
 * Writing tests collect output in a Sink and decode it with ZlibInflate or GzipToolDecompress;
 * reading tests feed a PieceSource or a MemoryBuffer and collect with ReadAll, or with
 * ReadUntilError where an exception is expected. For tagged blocks, elements go into a
 * CompressedMemoryTaggedWriter, WriteAsTag closes them into one element of an outer stream, and
 * Get on the outer reader loads that element into a CompressedMemoryTaggedReader. Such a reader
 * holds one block and needs FreeBuffer before it takes the next.
 */
#include "kov_zlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "failure_capture.h"
#include "kov_except.h"
#include "kov_membuf.h"
#include "kov_taggedio.h"
#include "kov_taggedio_mem.h"

namespace {

// The references in data/ come from the gzip tool and Python's zlib
// (make_zlib_fixtures.py).
#include "data/zlib_samples.inc"

using Bytes = std::vector<uint8_t>;
using kov::CompressedMemoryTaggedReader;
using kov::CompressedMemoryTaggedWriter;
using kov::CompressionInputStream;
using kov::CompressionMemoryStream;
using kov::CompressionMethod;
using kov::CompressionStream;
using kov::MemoryBuffer;
using kov_test::failedAssertion;

template <size_t N>
Bytes BytesOf(const uint8_t (&a)[N]) {
  return Bytes(a, a + N);
}

Bytes BytesOf(const MemoryBuffer& b) { return Bytes(b.Data(), b.Data() + b.Size()); }

MemoryBuffer BufferOf(const Bytes& v) {
  MemoryBuffer b;
  b.Assign(v.data(), v.size());
  return b;
}

// Text-like bytes: compress well, but not to nothing.
Bytes TextData(size_t n) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta, ", "theta "};
  Bytes v;
  // The fixed seed keeps the text the same from run to run, so sizes and compressed bytes can be
  // compared between calls.
  uint32_t x = 12345;
  while (v.size() < n) {
    x = x * 1103515245 + 12345;
    const char* w = kWords[(x >> 16) % 8];
    v.insert(v.end(), w, w + strlen(w));
    // About one word in five gets a digit after it, which breaks up the repeats and keeps the
    // ratio moderate.
    if ((x >> 8) % 5 == 0) v.push_back(static_cast<uint8_t>('0' + (x >> 20) % 10));
  }
  // The loop stops at or past n, since it appends whole words; this cuts the surplus so that
  // callers get exactly n bytes.
  v.resize(n);
  return v;
}

// Bytes that do not compress.
Bytes RandomData(size_t n) {
  Bytes v(n);
  // The state must not start at zero: shifts and XORs of zero stay zero, and the output would be
  // all zero bytes, which compress to almost nothing.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 32);
  }
  return v;
}

// zlib itself as the independent reader; the stream must end exactly at the
// end of `in`.
Bytes ZlibInflate(const Bytes& in, int windowBits) {
  // Zeroing the struct selects zlib's default allocators and gives inflateInit2 an empty input.
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, windowBits), Z_OK);
  Bytes out;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  // inflate gives Z_OK while it makes progress. A stream that is cut short ends the loop with
  // Z_BUF_ERROR and a damaged one with Z_DATA_ERROR, so the loop cannot hang, and the check for
  // Z_STREAM_END below reports either case.
  while (r == Z_OK) {
    uint8_t chunk[65536];
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    r = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof(chunk) - zs.avail_out));
  }
  EXPECT_EQ(r, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  return out;
}

Bytes ZlibDeflate(const Bytes& in, int level, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case for this input, so a single deflate call with Z_FINISH
  // reaches Z_STREAM_END. With a smaller buffer it would return Z_OK and leave the stream
  // unfinished.
  Bytes out(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// The gzip tool as the independent reader of gzip data.
Bytes GzipToolDecompress(const Bytes& in) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path = testing::TempDir() + "zlib_test_" + std::to_string(getpid()) + ".gz";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  fwrite(in.data(), 1, in.size(), f);
  fclose(f);
  Bytes out;
  FILE* p = popen(("gzip -dc '" + path + "'").c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p != nullptr) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) out.insert(out.end(), chunk, chunk + n);
    // pclose waits for the tool and returns its exit status. This is what tells a refused stream
    // from one that decodes to nothing, since both leave `out` empty.
    EXPECT_EQ(pclose(p), 0) << "gzip -d refused the stream";
  }
  remove(path.c_str());
  return out;
}

// Collects everything written and counts Flush calls.
class Sink : public kov::OutputStream {
 public:
  void Write(const void* data, unsigned count) override {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + count);
  }
  void Flush() override { ++flushes; }

  Bytes bytes;
  int flushes = 0;
};

// Hands out the given pieces, one per Read (never more than asked).
class PieceSource : public kov::InputStream {
 public:
  explicit PieceSource(std::vector<Bytes> pieces) : pieces_(std::move(pieces)) {}
  // Cuts `data` into pieces of `step` bytes.
  PieceSource(const Bytes& data, size_t step) {
    for (size_t i = 0; i < data.size(); i += step)
      pieces_.emplace_back(data.begin() + i, data.begin() + std::min(data.size(), i + step));
  }

  // Never joins two pieces: a request that reaches past the current piece gets a short count, and
  // a piece larger than the request is handed out over several calls. With 100-byte pieces, a
  // request for 4096 gives 100. Returning 0 means the end, so an empty piece in the list would
  // look like the end to the caller.
  unsigned Read(void* buffer, unsigned count) override {
    if (index_ == pieces_.size()) return 0;
    Bytes& piece = pieces_[index_];
    const size_t n = std::min<size_t>(count, piece.size() - offset_);
    memcpy(buffer, piece.data() + offset_, n);
    offset_ += n;
    // Stepping on as soon as a piece is used up keeps index_ on a piece with bytes left, so the
    // last piece is not followed by an extra empty read before the end check applies.
    if (offset_ == piece.size()) {
      ++index_;
      offset_ = 0;
    }
    return static_cast<unsigned>(n);
  }

 private:
  std::vector<Bytes> pieces_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

Bytes Compress(const Bytes& data, CompressionMethod method, kov::CompressionLevel level = kov::DefaultCompression) {
  Sink sink;
  CompressionStream s(sink, level, method);
  s.Write(data.data(), static_cast<unsigned>(data.size()));
  // Flush has to complete the stream here: the result is copied from the sink before `s` is
  // destroyed, so bytes written by the destructor would be missing from it.
  s.Flush();
  return sink.bytes;
}

// Reads `s` in requests of `step` bytes to its end.
Bytes ReadAll(kov::InputStream& s, size_t step) {
  Bytes out;
  Bytes chunk(step);
  for (;;) {
    const unsigned n = s.Read(chunk.data(), static_cast<unsigned>(step));
    if (n == 0) return out;
    EXPECT_LE(n, step);
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
}

// What a reader gave before it raised, and the text it raised with.
struct Outcome {
  Bytes good;
  std::string error;
  // Reads that returned bytes before the error.
  int goodReads = 0;
};

// Reads until the stream raises or ends, then reads once more to see that the error is lasting. A
// stream that ends without raising gets the text "<clean end>", which matches no expected error
// and so fails the caller's comparison.
Outcome ReadUntilError(kov::InputStream& s, size_t step) {
  Outcome o;
  Bytes chunk(step);
  try {
    for (;;) {
      const unsigned n = s.Read(chunk.data(), static_cast<unsigned>(step));
      if (n == 0) {
        o.error = "<clean end>";
        return o;
      }
      ++o.goodReads;
      o.good.insert(o.good.end(), chunk.begin(), chunk.begin() + n);
    }
  } catch (const kov::IOException& e) {
    o.error = e.what();
  }
  // The error stays.
  try {
    // A reader that forgets its error changes the text: "zlib data error" becomes "zlib data error
    // / then nothing" when this read returns, or names the second message when that differs.
    // Callers therefore check both reads with one comparison.
    s.Read(chunk.data(), static_cast<unsigned>(step));
    o.error += " / then nothing";
  } catch (const kov::IOException& e) {
    if (o.error != e.what()) o.error += std::string(" / then ") + e.what();
  }
  return o;
}

bool IsPrefix(const Bytes& prefix, const Bytes& whole) {
  // The size test comes first because std::equal takes its length from `prefix` and would
  // otherwise run past the end of a shorter `whole`.
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// ---------------------------------------------------------------------------
// CompressionStream

TEST(CompressionStream, OutputOfEachMethodIsReadByAnIndependentDecoder) {
  const Bytes text = TextData(300000);
  const Bytes noise = RandomData(200000);
  struct Case {
    const char* name;
    CompressionMethod method;
    const Bytes* data;
    int windowBits;  // for zlib's inflate; 0: the gzip tool reads it
  };
  const Case cases[] = {
      {"raw deflate", kov::RawDeflate, &text, -15},
      {"zlib", kov::ZlibFormat, &text, 15},
      {"zlib, incompressible", kov::ZlibFormat, &noise, 15},
      {"unknown method means zlib", static_cast<CompressionMethod>(7), &text, 15},
      {"gzip", kov::GZipFormat, &text, 0},
      {"gzip, incompressible", kov::GZipFormat, &noise, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& data = *c.data;
    Sink sink;
    {
      CompressionStream s(sink, c.method);
      // Uneven pieces, an empty one among them.
      const size_t cuts[] = {0, 1, 1, 1000, 71000, data.size()};
      // Neighbouring cuts give writes of 1, 0, 999 and 70000 bytes, then the rest: 229000 bytes
      // for the text and 129000 for the noise. The empty write must neither end the stream nor add
      // to it.
      for (size_t i = 0; i + 1 < std::size(cuts); ++i)
        s.Write(data.data() + cuts[i], static_cast<unsigned>(cuts[i + 1] - cuts[i]));
      s.Flush();
    }
    // Checked after `s` is gone, so the one Flush call must pass through to the sink exactly once
    // and destruction must not add a second.
    EXPECT_EQ(sink.flushes, 1);
    const Bytes& out = sink.bytes;
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(kov::isMemoryLikeGZipCompression(out.data(), out.size()), c.windowBits == 0);
    if (c.windowBits == 15) {
      EXPECT_EQ(out[0], 0x78);
    }
    const Bytes back = c.windowBits == 0 ? GzipToolDecompress(out) : ZlibInflate(out, c.windowBits);
    EXPECT_TRUE(back == data) << "decoded " << back.size() << " of " << data.size() << " bytes";
  }
}

TEST(CompressionStream, LevelsAreZlibsLevels) {
  const Bytes data = TextData(100000);
  struct Case {
    kov::CompressionLevel level;
    int zlibLevel;
  };
  // The last row casts 9 to the enumeration. It is not taken as zlib's level 9: an unknown value
  // is expected to give the same bytes as the default level, -1.
  const Case cases[] = {
      {kov::BestSpeed, 1},
      {kov::DefaultCompression, -1},
      {kov::BestCompression, 9},
      {static_cast<kov::CompressionLevel>(9), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zlibLevel);
    // Comparing bytes rather than decoded data also ties the stream to the settings in
    // ZlibDeflate, namely a 15-bit window, memory level 8 and the default strategy, as other
    // settings can give different bytes that still decode.
    EXPECT_TRUE(Compress(data, kov::ZlibFormat, c.level) == ZlibDeflate(data, c.zlibLevel, 15));
  }
  // Level 0 stores: larger than its input, and still a valid stream.
  const Bytes stored = Compress(data, kov::ZlibFormat, kov::NoCompression);
  EXPECT_GT(stored.size(), data.size());
  EXPECT_TRUE(ZlibInflate(stored, 15) == data);
}

TEST(CompressionStream, EmptyStreamIsAValidStream) {
  // zlib's own encoding of no data: header, an empty final block, Adler-32 of 1.
  EXPECT_EQ(Compress({}, kov::ZlibFormat), (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  // GzipToolDecompress also returns nothing when the tool fails, but its own expectations then
  // fail the test, so an empty result cannot hide a refused stream.
  EXPECT_TRUE(GzipToolDecompress(Compress({}, kov::GZipFormat)).empty());
}

// ---------------------------------------------------------------------------
// CompressionInputStream

struct Sample {
  const char* name;
  Bytes data;
  CompressionMethod method;
  // The same format as `method`, in the form CompressionMemoryStream takes: 15 for a zlib header,
  // -15 for no header, and 31, which is 15 + 16, for a gzip header.
  int windowBits;
};

std::vector<Sample> ForeignSamples() {
  return {
      {"gzip tool", BytesOf(kSampleGzip), kov::GZipFormat, 31},
      {"zlib", BytesOf(kSampleZlib), kov::ZlibFormat, 15},
      {"raw deflate", BytesOf(kSampleRaw), kov::RawDeflate, -15},
  };
}

TEST(CompressionInputStream, ReadsStreamsMadeByOtherTools) {
  const Bytes plain = BytesOf(kSamplePlain);
  for (const Sample& sample : ForeignSamples()) {
    for (size_t step : {1u, 7u, 4096u, 1u << 20}) {
      SCOPED_TRACE(std::string(sample.name) + ", reads of " + std::to_string(step));
      // Pieces of 100 bytes make the input run out in the middle of headers, codes or trailers, so
      // the reader must carry its inflate state from one source read to the next.
      PieceSource source(sample.data, 100);
      CompressionInputStream s(source, sample.method);
      EXPECT_TRUE(ReadAll(s, step) == plain);
    }
  }
}

TEST(CompressionInputStream, LargeStreamInUnevenPieces) {
  // Several input and output blocks; each block of input inflates to more
  // than one block of output.
  const Bytes data = TextData(3000000);
  // The odd piece and request sizes, 100003 and 65521, do not line up with power-of-two buffers,
  // so block edges on both sides fall at changing places.
  PieceSource source(ZlibDeflate(data, 9, 15), 100003);
  CompressionInputStream s(source, kov::ZlibFormat);
  EXPECT_TRUE(ReadAll(s, 65521) == data);
}

TEST(CompressionInputStream, DataAfterTheEndIsLeftAlone) {
  Bytes input = BytesOf(kSampleGzip);
  // The last two added bytes are the gzip magic. The reader must stop after the first member and
  // not try to start a second one there.
  input.insert(input.end(), {'j', 'u', 'n', 'k', 0x1F, 0x8B});
  PieceSource source({input});
  CompressionInputStream s(source, kov::GZipFormat);
  EXPECT_TRUE(ReadAll(s, 4096) == BytesOf(kSamplePlain));
  uint8_t byte;
  EXPECT_EQ(s.Read(&byte, 1), 0u);
}

TEST(CompressionInputStream, PendingBytesComeBeforeNewOnes) {
  // Two pieces of one stream: the first ends at a sync flush point, so it
  // inflates to 20 bytes on its own.
  z_stream zs{};
  // The test makes its own stream because it needs to know how many plain bytes each source piece
  // yields, which a finished stream cut at arbitrary points would not tell.
  ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  auto deflatePart = [&zs](const char* text, int flush) {
    Bytes out(256);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
    zs.avail_in = static_cast<uInt>(strlen(text));
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_OK is 0 and Z_STREAM_END is 1, while zlib's errors are negative, so this one check serves
    // both the sync flush and the final call.
    EXPECT_GE(deflate(&zs, flush), Z_OK);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  const Bytes first = deflatePart("ABCDEFGHIJKLMNOPQRST", Z_SYNC_FLUSH);
  const Bytes second = deflatePart("UVWXYZ0123456789", Z_FINISH);
  deflateEnd(&zs);

  PieceSource source({first, second});
  CompressionInputStream s(source, kov::ZlibFormat);
  char out[32] = {};
  // The first piece inflates to 20 bytes, so this leaves QRST pending. The next request for 10
  // must give those 4 and then 6 from the second piece. Of the 36 bytes in all, 10 are then left,
  // and the request for 32 comes back short.
  ASSERT_EQ(s.Read(out, 16), 16u);
  EXPECT_EQ(std::string(out, 16), "ABCDEFGHIJKLMNOP");
  ASSERT_EQ(s.Read(out, 10), 10u);
  EXPECT_EQ(std::string(out, 10), "QRSTUVWXYZ");
  ASSERT_EQ(s.Read(out, 32), 10u);
  EXPECT_EQ(std::string(out, 10), "0123456789");
  EXPECT_EQ(s.Read(out, 32), 0u);
}

// Broken variants of a zlib stream of `data`.
struct Damage {
  const char* name;
  // Changes the stream in place or replaces it. The stream passed in needs at least five bytes:
  // resize(5) would lengthen a shorter one, and b[1], b[2] and b.back() must exist.
  std::function<void(Bytes&)> apply;
  // What the reader is told to expect. RawDeflate also makes the tests pass a gzip stream to
  // `apply` instead of the zlib one.
  CompressionMethod method;
  const char* error;
};

// Input that ends too early must give the buffer error, and input with wrong content the data
// error. The edits aim at single fields: b[1] holds the header check, so flipping a bit stops the
// two header bytes from being a multiple of 31; b[2] starts the first block, where bits 1 and 2
// are its type, and setting 0x06 makes that 3, which is reserved. A gzip stream read as raw
// deflate fails likewise, since the low bits of 0x1F also spell type 3.
std::vector<Damage> Damages() {
  return {
      {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); }, kov::ZlibFormat, "zlib buffer error"},
      {"last trailer byte missing", [](Bytes& b) { b.pop_back(); }, kov::ZlibFormat, "zlib buffer error"},
      {"header only", [](Bytes& b) { b.resize(2); }, kov::ZlibFormat, "zlib buffer error"},
      {"cut in the first block header", [](Bytes& b) { b.resize(5); }, kov::ZlibFormat, "zlib buffer error"},
      {"empty", [](Bytes& b) { b.clear(); }, kov::ZlibFormat, "zlib buffer error"},
      {"wrong Adler-32", [](Bytes& b) { b.back() ^= 0x01; }, kov::ZlibFormat, "zlib data error"},
      {"bad header check", [](Bytes& b) { b[1] ^= 0x01; }, kov::ZlibFormat, "zlib data error"},
      {"reserved block type", [](Bytes& b) { b[2] |= 0x06; }, kov::ZlibFormat, "zlib data error"},
      {"gzip read as raw deflate", [](Bytes&) {}, kov::RawDeflate, "zlib data error"},
      {"preset dictionary", [](Bytes& b) { b = BytesOf(kSampleDict); }, kov::ZlibFormat, "zlib data error"},
  };
}

TEST(CompressionInputStream, BrokenStreamsRaiseAfterTheirGoodBytes) {
  const Bytes data = TextData(1000000);
  const Bytes good = ZlibDeflate(data, 6, 15);
  for (const Damage& d : Damages()) {
    SCOPED_TRACE(d.name);
    Bytes input = d.method == kov::RawDeflate ? Compress(data, kov::GZipFormat) : good;
    d.apply(input);
    PieceSource source(input, 50000);
    CompressionInputStream s(source, d.method);
    // Requests larger than the whole data: any bytes arrive before the error.
    const Outcome o = ReadUntilError(s, data.size() + 1);
    EXPECT_EQ(o.error, d.error);
    // This also holds for a reader that gives nothing at all. The half stream below is what proves
    // that the good bytes do arrive.
    EXPECT_TRUE(IsPrefix(o.good, data));
    // Zero is allowed because damage in the header stops the reader before it has decoded a byte.
    // More than one would mean that a Read returned early although the request was not filled.
    EXPECT_LE(o.goodReads, 1);
  }
  // The cut stream gave everything before the cut first.
  Bytes half = good;
  half.resize(half.size() / 2);
  PieceSource source({half});
  CompressionInputStream s(source, kov::ZlibFormat);
  const Outcome o = ReadUntilError(s, 4096);
  EXPECT_EQ(o.error, "zlib buffer error");
  // Half of the compressed bytes should yield about half of the text; a third leaves room for
  // uneven compression.
  EXPECT_GT(o.good.size(), data.size() / 3);
}

// ---------------------------------------------------------------------------
// CompressionMemoryStream

TEST(CompressionMemoryStream, ReadsStreamsMadeByOtherTools) {
  const Bytes plain = BytesOf(kSamplePlain);
  for (const Sample& sample : ForeignSamples()) {
    for (size_t step : {1u, 4096u, 1u << 20}) {
      SCOPED_TRACE(std::string(sample.name) + ", reads of " + std::to_string(step));
      MemoryBuffer b = BufferOf(sample.data);
      CompressionMemoryStream s(b, sample.windowBits);
      EXPECT_TRUE(ReadAll(s, step) == plain);
    }
  }
  MemoryBuffer zlib = BufferOf(BytesOf(kSampleZlib));
  MemoryBuffer raw = BufferOf(BytesOf(kSampleRaw));
  CompressionMemoryStream fromZlib(zlib);
  // A bool argument chooses between zlib (false) and raw deflate (true), while an int is taken as
  // window bits, so the type of the argument matters. Two streams share `zlib` here, and reading
  // the first to its end must leave the buffer intact for the second.
  CompressionMemoryStream fromZlibFlag(zlib, false);
  CompressionMemoryStream fromRaw(raw, true);
  EXPECT_TRUE(ReadAll(fromZlib, 1000) == plain);
  EXPECT_TRUE(ReadAll(fromZlibFlag, 1000) == plain);
  EXPECT_TRUE(ReadAll(fromRaw, 1000) == plain);
}

TEST(CompressionMemoryStream, EmptyBufferIsAnEmptyStream) {
  MemoryBuffer empty;
  CompressionMemoryStream s(empty);
  uint8_t byte;
  // This differs from CompressionInputStream, where a source without bytes raises "zlib buffer
  // error".
  EXPECT_EQ(s.Read(&byte, 1), 0u);
}

TEST(CompressionMemoryStream, BrokenStreamsRaiseAfterTheirGoodBytes) {
  const Bytes data = TextData(200000);
  const Bytes good = ZlibDeflate(data, 6, 15);
  for (const Damage& d : Damages()) {
    if (strcmp(d.name, "empty") == 0) continue;  // an empty buffer is an empty stream
    SCOPED_TRACE(d.name);
    Bytes input = d.method == kov::RawDeflate ? Compress(data, kov::GZipFormat) : good;
    d.apply(input);
    MemoryBuffer b = BufferOf(input);
    CompressionMemoryStream s(b, d.method == kov::RawDeflate ? -15 : 15);
    // The requests are much smaller than the data, so the reader has to hand out many full chunks
    // before it meets the damage near the end of a stream.
    const Outcome o = ReadUntilError(s, 7000);
    EXPECT_EQ(o.error, d.error);
    EXPECT_TRUE(IsPrefix(o.good, data));
    if (strcmp(d.name, "cut in half") == 0) {
      EXPECT_GT(o.good.size(), data.size() / 3);
    }
  }
}

TEST(CompressionMemoryStream, SetupFaultsAndZeroReads) {
  MemoryBuffer zlib = BufferOf(BytesOf(kSampleZlib));
  uint8_t byte;
  // A request for nothing gets nothing, not a buffer error.
  CompressionMemoryStream fine(zlib);
  EXPECT_EQ(fine.Read(&byte, 0), 0u);
  EXPECT_EQ(fine.Read(&byte, 1), 1u);

  // 3 is below the smallest window zlib accepts. The constructor must not throw; the error is kept
  // and raised by the first Read, and again by the one after it.
  CompressionMemoryStream badWindow(zlib, 3);
  Outcome o = ReadUntilError(badWindow, 100);
  EXPECT_EQ(o.error, "zlib invalid stream state");

  // The size check looks at nothing but the size.
  uint8_t memory[16];
  // Claims 4 GiB over a 16-byte array. 2^32 is the first size that does not fit a 32-bit count,
  // and the constructor must refuse it before it touches the memory.
  kov::ExternalBuffer huge(memory, size_t{1} << 32);
  huge.SetSize(size_t{1} << 32);
  std::string text;
  try {
    CompressionMemoryStream s(huge);
  } catch (const kov::Exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "CompressionMemoryStream: too big memory buffer");
}

// ---------------------------------------------------------------------------
// Compressed tagged blocks

const char kRussian[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет

// A few small elements and one large incompressible one, which makes the
// block grow several times.
void WriteElements(kov::TaggedWriter& w, const Bytes& large) {
  // The tags run 7, 3, 4, 5, 6, so they are not sorted. CheckElements has to ask for them in this
  // same order, and a change here needs the same change there.
  const uint32_t version = 10;
  w.PutSignature();
  w.PutRaw(7, &version, sizeof(version));
  w.PutAnsiChars(3, "hello");
  w.PutUtf8(4, kRussian);
  w.PutRaw(5, large.data(), large.size());
  w.PutRaw(6, nullptr, 0);
}

void CheckElements(kov::TaggedReader& r, const Bytes& large) {
  uint32_t version = 0;
  kov::LongString text;
  r.GetSignature();
  r.GetRaw(7, &version, sizeof(version));
  EXPECT_EQ(version, 10u);
  r.GetAnsi(3, text);
  EXPECT_STREQ(text.c_str(), "hello");
  r.GetUtf8(4, text);
  EXPECT_STREQ(text.c_str(), kRussian);
  MemoryBuffer b;
  r.Get(5, b);
  EXPECT_TRUE(BytesOf(b) == large);
  // `b` still holds the large element, so the size of 0 also shows that Get replaces the old
  // content.
  r.Get(6, b);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(r.NextTag(), 0);
  // Asking again at the end must stay at the end.
  EXPECT_EQ(r.NextTag(), 0);
}

// The data of the one element with tag `t` in `outer`.
Bytes ElementData(const MemoryBuffer& outer, kov::Tag t) {
  kov::TaggedBufferReader r(outer.Data(), outer.Size());
  // Tag 0 marks the end. NextTag passes over the data of an element that was not taken, so
  // elements before `t` need no reading; if `t` occurs more than once, the first one is returned.
  for (kov::Tag cur = r.CurrentTag(); cur != 0; cur = r.NextTag()) {
    if (cur != t) continue;
    MemoryBuffer b;
    r.Get(t, b);
    return BytesOf(b);
  }
  ADD_FAILURE() << "no element " << int{t};
  return {};
}

uint32_t BigEndian32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as a promoted int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

TEST(CompressedTaggedBlock, RoundTripInsideAnOuterStream) {
  const Bytes large = RandomData(200000);
  CompressedMemoryTaggedWriter inner;
  WriteElements(inner, large);

  MemoryBuffer outer;
  {
    kov::TaggedBufferWriter w(outer);
    w.PutAnsiChars(1, "before");
    inner.WriteAsTag(9, w);
    w.PutAnsiChars(2, "after");
  }

  kov::TaggedBufferReader r(outer.Data(), outer.Size());
  kov::LongString text;
  r.GetAnsi(1, text);
  EXPECT_STREQ(text.c_str(), "before");
  CompressedMemoryTaggedReader compressed;
  r.Get(9, compressed);
  // The outer reader already stands behind element 9 at this point, so the inner elements can be
  // read in full before it goes on with tag 2.
  CheckElements(compressed, large);
  r.GetAnsi(2, text);
  EXPECT_STREQ(text.c_str(), "after");
  EXPECT_EQ(r.NextTag(), 0);
}

TEST(CompressedTaggedBlock, BlockIsOneZlibStreamOfTheTaggedStream) {
  const Bytes large = RandomData(200000);
  kov::MemoryTaggedWriter plain;
  WriteElements(plain, large);
  kov::MemoryBlock m;
  plain.GetMemory(m);
  const Bytes stream(m.data, m.data + m.size);

  CompressedMemoryTaggedWriter inner;
  WriteElements(inner, large);
  MemoryBuffer outer;
  kov::TaggedBufferWriter w(outer);
  inner.WriteAsTag(9, w);
  const Bytes block = ElementData(outer, 9);
  // Two header bytes and a four-byte checksum make six, so a longer block has compressed data
  // between them, and the trailer read below stays inside it.
  ASSERT_GT(block.size(), 6u);
  EXPECT_EQ(block[0], 0x78);
  // The trailer is the big-endian Adler-32 of the uncompressed tagged stream, counted from the
  // start value 1. A match shows that all elements went through one stream and not one stream
  // each.
  EXPECT_EQ(BigEndian32(block.data() + block.size() - 4), adler32(1, stream.data(), static_cast<uInt>(stream.size())));
  EXPECT_TRUE(ZlibInflate(block, 15) == stream);
}

TEST(CompressedTaggedBlock, ReaderReadsABlockMadeByZlib) {
  const Bytes large = TextData(50000);
  kov::MemoryTaggedWriter plain;
  WriteElements(plain, large);
  kov::MemoryBlock m;
  plain.GetMemory(m);
  const Bytes block = ZlibDeflate(Bytes(m.data, m.data + m.size), 9, 15);

  MemoryBuffer outer;
  kov::TaggedBufferWriter w(outer);
  w.PutRaw(9, block.data(), block.size());
  kov::TaggedBufferReader r(outer.Data(), outer.Size());
  CompressedMemoryTaggedReader compressed;
  r.Get(9, compressed);
  CheckElements(compressed, large);
}

TEST(CompressedTaggedBlock, WriterStates) {
  CompressedMemoryTaggedWriter inner;
  MemoryBuffer outer;
  kov::TaggedBufferWriter w(outer);

  // Never written: an empty element, also after storage was set aside.
  inner.WriteAsTag(9, w);
  inner.Allocate(100000);
  inner.WriteAsTag(9, w);
  // Each empty element is its tag byte 9 and a length byte 0, twice over.
  EXPECT_EQ(BytesOf(outer), (Bytes{9, 0, 9, 0}));

  // Nothing new since the last block: the same block again.
  outer.Clear();
  inner.PutAnsiChars(3, "first");
  inner.WriteAsTag(9, w);
  const Bytes once = BytesOf(outer);
  inner.WriteAsTag(9, w);
  const Bytes twice = BytesOf(outer);
  ASSERT_EQ(twice.size(), 2 * once.size());
  EXPECT_TRUE(std::equal(once.begin(), once.end(), twice.begin() + once.size()));

  // The next element starts a new stream: only the new elements.
  outer.Clear();
  inner.PutAnsiChars(3, "second");
  inner.WriteAsTag(9, w);
  const Bytes block = ElementData(outer, 9);
  // The plain stream is tag 3, length 6 and the six letters. Had the writer continued its old
  // stream, the element "first" would come before them.
  EXPECT_EQ(ZlibInflate(block, 15), (Bytes{3, 6, 's', 'e', 'c', 'o', 'n', 'd'}));

  // A larger storage drops the old block.
  outer.Clear();
  inner.Allocate(1000000);
  inner.WriteAsTag(9, w);
  // Allocate discards the finished block even though the storage grows, so the next WriteAsTag
  // gives an empty element. ReallocBuffer, tested further down, keeps a block that still fits.
  EXPECT_EQ(BytesOf(outer), (Bytes{9, 0}));

  // The storage of an open stream stays.
  inner.PutRaw(3, "x", 1);
  inner.Flush();
  // failedAssertion runs the call and returns the text of the condition that failed, so the string
  // must match the assertion in the library. The refused call must leave the stream usable, which
  // the block written next confirms.
  EXPECT_EQ(failedAssertion([&] { inner.FreeBuffer(); }), "!active");
  outer.Clear();
  inner.WriteAsTag(9, w);
  EXPECT_EQ(ZlibInflate(ElementData(outer, 9), 15), (Bytes{3, 1, 'x'}));
}

// Resizes the storage from outside, as a subclass may.
class ResizingWriter : public CompressedMemoryTaggedWriter {
 public:
  using CompressedMemoryTaggedWriter::ReallocBuffer;
  uint32_t capacity() const { return compressedBufferSize; }
};

// The finished block stays only while the storage holds all of it; a block
// cut short would be no zlib stream, and reading past the storage no block.
TEST(CompressedTaggedBlock, ResizedStorageKeepsTheBlockOnlyWhenItFits) {
  const Bytes large = RandomData(30000);
  const struct {
    const char* name;
    // The new storage size for the block's length.
    uint32_t (*size)(uint32_t length);
    bool kept;
  } cases[] = {
      {"larger", [](uint32_t length) { return length + 1000; }, true},
      {"exactly the block", [](uint32_t length) { return length; }, true},
      {"one byte short of the block", [](uint32_t length) { return length - 1; }, false},
      {"half the block", [](uint32_t length) { return length / 2; }, false},
      {"no storage", [](uint32_t) { return 0u; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResizingWriter inner;
    inner.PutRaw(5, large.data(), large.size());
    MemoryBuffer outer;
    kov::TaggedBufferWriter w(outer);
    inner.WriteAsTag(9, w);
    const Bytes block = ElementData(outer, 9);
    ASSERT_GT(block.size(), 2u);
    const uint32_t n = c.size(static_cast<uint32_t>(block.size()));
    inner.ReallocBuffer(n);
    EXPECT_EQ(inner.capacity(), n);

    outer.Clear();
    inner.WriteAsTag(9, w);
    if (c.kept) {
      EXPECT_TRUE(ElementData(outer, 9) == block);
    } else {
      EXPECT_EQ(BytesOf(outer), (Bytes{9, 0}));
    }
    // The storage serves the next stream either way.
    outer.Clear();
    inner.PutAnsiChars(3, "next");
    inner.WriteAsTag(9, w);
    // In the "no storage" case the writer starts from a capacity of 0, so this also shows that it
    // sets up storage again by itself.
    EXPECT_EQ(ZlibInflate(ElementData(outer, 9), 15), (Bytes{3, 4, 'n', 'e', 'x', 't'}));
  }
}

// An open stream goes on writing where it stood, in the new storage.
TEST(CompressedTaggedBlock, ResizingAnOpenStreamKeepsItsOutput) {
  const Bytes large = RandomData(200000);
  kov::MemoryTaggedWriter plain;
  plain.PutRaw(5, large.data(), large.size());
  plain.PutRaw(6, large.data(), 1000);
  kov::MemoryBlock m;
  plain.GetMemory(m);
  const Bytes stream(m.data, m.data + m.size);

  ResizingWriter inner;
  // The data does not compress, so much of the output is already in the storage while the stream
  // is open. Moving the storage must carry those bytes along and continue behind them, or the
  // inflated result would differ from the plain stream.
  inner.PutRaw(5, large.data(), large.size());
  inner.ReallocBuffer(inner.capacity() + 100000);
  inner.PutRaw(6, large.data(), 1000);
  MemoryBuffer outer;
  kov::TaggedBufferWriter w(outer);
  inner.WriteAsTag(9, w);
  EXPECT_TRUE(ZlibInflate(ElementData(outer, 9), 15) == stream);

  // Below the output already made, the stream would lose it.
  inner.PutRaw(5, large.data(), large.size());
  EXPECT_EQ(failedAssertion([&] { inner.ReallocBuffer(1); }), "n >= produced");
}

TEST(CompressedTaggedBlock, ReaderLoadsOneBlockAtATime) {
  MemoryBuffer outer;
  {
    kov::TaggedBufferWriter w(outer);
    CompressedMemoryTaggedWriter inner;
    inner.PutAnsiChars(3, "one");
    inner.WriteAsTag(9, w);
    inner.PutAnsiChars(3, "two");
    inner.WriteAsTag(9, w);
    w.PutRaw(9, nullptr, 0);
  }
  kov::TaggedBufferReader r(outer.Data(), outer.Size());
  CompressedMemoryTaggedReader compressed;
  kov::LongString text;
  r.Get(9, compressed);
  compressed.GetAnsi(3, text);
  EXPECT_STREQ(text.c_str(), "one");
  // The reader still holds the first block. The refusal has to come before the outer reader moves
  // on, because the Get after FreeBuffer must still find the second element.
  EXPECT_EQ(failedAssertion([&] { r.Get(9, compressed); }), "compressedBuffer==0");

  compressed.FreeBuffer();
  r.Get(9, compressed);
  compressed.GetAnsi(3, text);
  EXPECT_STREQ(text.c_str(), "two");
  EXPECT_EQ(compressed.NextTag(), 0);

  // An empty element is an empty stream.
  compressed.FreeBuffer();
  r.Get(9, compressed);
  EXPECT_EQ(compressed.NextTag(), 0);
  EXPECT_EQ(r.NextTag(), 0);
}

TEST(CompressedTaggedBlock, BrokenBlocksRaise) {
  const Bytes large = TextData(100000);
  CompressedMemoryTaggedWriter inner;
  WriteElements(inner, large);
  MemoryBuffer outer;
  kov::TaggedBufferWriter w(outer);
  inner.WriteAsTag(9, w);
  const Bytes block = ElementData(outer, 9);

  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  };
  const Case cases[] = {
      {"cut before its end", Bytes(block.begin(), block.begin() + block.size() / 2), "zlib buffer error"},
      {"bad header check", [&] {
         Bytes b = block;
         b[1] ^= 0x01;
         return b;
       }(), "zlib data error"},
      {"preset dictionary", BytesOf(kSampleDict), "zlib data error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBuffer broken;
    kov::TaggedBufferWriter bw(broken);
    bw.PutRaw(9, c.data.data(), c.data.size());
    kov::TaggedBufferReader r(broken.Data(), broken.Size());
    CompressedMemoryTaggedReader compressed;
    // Loading alone does not raise here, as this call stands outside the try block. The damage
    // shows when NextTag inflates the data while walking over the elements.
    r.Get(9, compressed);
    std::string text = "<nothing raised>";
    try {
      while (compressed.NextTag() != 0) {
      }
    } catch (const kov::IOException& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.error);
  }

  // A wrong tag is refused before anything is loaded.
  kov::TaggedBufferReader r(outer.Data(), outer.Size());
  CompressedMemoryTaggedReader compressed;
  std::string text;
  try {
    r.Get(5, compressed);
  } catch (const kov::TaggedReaderException& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "Invalid tag [need:5, but:9]");
  // The refused Get must leave both sides as they were: `r` still on element 9, and `compressed`
  // without a buffer, or this call would fail the assertion on compressedBuffer.
  r.Get(9, compressed);
  CheckElements(compressed, large);
}

TEST(GZipMagic, NeedsBothBytes) {
  struct Case {
    Bytes data;
    bool gzip;
  };
  const Case cases[] = {
      {{0x1F, 0x8B}, true}, {{0x1F, 0x8B, 0x08}, true}, {{0x1F}, false},
      {{}, false},          {{0x1F, 0x8C}, false},      {{0x8B, 0x1F}, false},
  };
  // The empty vector may pass a null pointer with size 0, so the size has to be checked before
  // either byte is read. The swapped pair 8B 1F shows that order counts too.
  for (const Case& c : cases) EXPECT_EQ(kov::isMemoryLikeGZipCompression(c.data.data(), c.data.size()), c.gzip);
  const Bytes gz = Compress(TextData(10), kov::GZipFormat);
  EXPECT_TRUE(kov::isMemoryLikeGZipCompression(gz.data(), gz.size()));
}

}  // namespace
