// The compression input streams on compressed data from outside:
// CompressionInputStream (raw deflate, zlib and gzip, its source handing out
// random pieces), CompressionMemoryStream (raw, zlib and any windowBits) and
// CompressedMemoryTaggedReader (a block as one element of an outer stream,
// read directly, or outer streams of compressed elements read through the
// tagged interface).
//
// Input: [mode byte][payload]. Mode bits 0-2 choose the reader; the other
// bits choose the windowBits and seed the piece sizes.
//
// Checked against zlib's own inflate of the payload with the same windowBits:
// the bytes delivered are the start of its output (length and CRC-32); a
// clean end comes exactly when zlib ends the stream there (or for an empty
// buffer or element, which reads as an empty stream); every failure is a
// kov::IOException, raised again by the next Read, and a clean end reads 0
// again. Output is taken in pieces of at most 64 KiB and never collected,
// so run.sh's malloc and RSS limits catch a reader that holds more than a
// bounded amount; the tagged interface loads only small nested elements.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "kov_except.h"
#include "kov_taggedio_mem.h"
#include "kov_zlib.h"

namespace {

using kov_fuzz::Check;

constexpr unsigned kMaxPiece = 65536;
// Elements of one decompressed stream that the tagged interface reads; a
// small input may inflate to millions of them.
constexpr int kMaxElements = 1 << 16;
constexpr unsigned kMaxLoaded = 65536;
constexpr kov::Tag kBlockTag = 9;
constexpr int kWindowBits[] = {15, -15, 31, 47, 0, 8, 9, -8, -9, 14, 30, 16, -16, 100};

enum Mode {
  kInputRaw,
  kInputZlib,
  kInputGzip,
  kMemoryRaw,
  kMemoryZlib,
  kMemoryWindowBits,
  kTaggedBlock,
  kTaggedStream,
};

uint8_t g_piece[kMaxPiece];

struct Outcome {
  size_t length = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool clean = false;  // the reader reported its end, no error
};

// zlib's inflate of [data, data + size): whether it reached the stream end,
// how many bytes it made, and the CRC-32 of its first `prefix` bytes.
struct Reference {
  size_t length = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool ended = false;
};

Reference Inflate(const uint8_t* data, size_t size, int windowBits, size_t prefix) {
  Reference ref;
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return ref;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  for (;;) {
    zs.next_out = g_piece;
    zs.avail_out = kMaxPiece;
    const int r = inflate(&zs, Z_NO_FLUSH);
    const size_t got = kMaxPiece - zs.avail_out;
    if (ref.length < prefix) ref.crc = crc32(ref.crc, g_piece, static_cast<uInt>(std::min(got, prefix - ref.length)));
    ref.length += got;
    if (r == Z_STREAM_END) ref.ended = true;
    if (r != Z_OK) break;
  }
  inflateEnd(&zs);
  return ref;
}

// An input stream that hands out its bytes in random pieces.
class Pieces : public kov::InputStream {
 public:
  Pieces(const uint8_t* data, size_t size, kov_fuzz::Rng& rng) : at(data), left(size), rng(rng) {}
  unsigned Read(void* buffer, unsigned count) override {
    const size_t n = std::min<size_t>({count, left, rng.blockSize()});
    std::memcpy(buffer, at, n);
    at += n;
    left -= n;
    return static_cast<unsigned>(n);
  }

 private:
  const uint8_t* at;
  size_t left;
  kov_fuzz::Rng& rng;
};

unsigned PieceSize(kov_fuzz::Rng& rng) { return (rng.next() & 1) != 0 ? rng.blockSize() : 1 + rng.next() % kMaxPiece; }

// Reads `read` to its end or its failure in pieces, checking that a failure
// stays and an end stays.
template <class Read>
Outcome Drain(Read&& read, kov_fuzz::Rng& rng) {
  Outcome out;
  try {
    for (;;) {
      const unsigned n = read(g_piece, PieceSize(rng));
      if (n == 0) break;
      out.crc = crc32(out.crc, g_piece, n);
      out.length += n;
    }
  } catch (const kov::IOException&) {
    bool again = false;
    try {
      read(g_piece, 1);
    } catch (const kov::IOException&) {
      again = true;
    }
    Check(again, "a failed stream fails again");
    return out;
  }
  out.clean = true;
  Check(read(g_piece, kMaxPiece) == 0, "an ended stream stays ended");
  return out;
}

void Compare(const Outcome& got, const uint8_t* data, size_t size, int windowBits, bool emptyIsStream) {
  if (emptyIsStream && size == 0) {
    Check(got.clean && got.length == 0, "an empty buffer is an empty stream");
    return;
  }
  const Reference ref = Inflate(data, size, windowBits, got.length);
  Check(got.length <= ref.length && got.crc == ref.crc, "the bytes are zlib's");
  Check(got.clean == ref.ended, got.clean ? "a clean end only where zlib ends" : "zlib's end reads as a clean end");
  if (got.clean) Check(got.length == ref.length, "every byte before the end");
}

int MethodBits(kov::CompressionMethod method) {
  return method == kov::RawDeflate ? -15 : method == kov::GZipFormat ? 31 : 15;
}

void CheckInputStream(kov::CompressionMethod method, const uint8_t* data, size_t size, kov_fuzz::Rng& rng) {
  Pieces source(data, size, rng);
  kov::CompressionInputStream stream(source, method);
  const Outcome got = Drain([&stream](void* p, unsigned n) { return stream.Read(p, n); }, rng);
  Compare(got, data, size, MethodBits(method), false);
}

template <class... Args>
void CheckMemoryStream(int windowBits, const uint8_t* data, size_t size, kov_fuzz::Rng& rng, Args... args) {
  kov::MemoryBuffer buffer;
  buffer.Assign(data, size);
  kov::CompressionMemoryStream stream(buffer, args...);
  const Outcome got = Drain([&stream](void* p, unsigned n) { return stream.Read(p, n); }, rng);
  Compare(got, data, size, windowBits, true);
}

void CheckTaggedBlock(const uint8_t* data, size_t size, kov_fuzz::Rng& rng) {
  kov::MemoryBuffer outer;
  {
    kov::TaggedBufferWriter w(outer);
    w.PutRaw(kBlockTag, data, static_cast<unsigned>(size));
  }
  kov::TaggedBufferReader r(outer.Data(), outer.Size());
  kov::CompressedMemoryTaggedReader block;
  r.Get(kBlockTag, block);
  const Outcome got = Drain([&block](void* p, unsigned n) { return block.Read(p, n); }, rng);
  Compare(got, data, size, MethodBits(kov::ZlibFormat), true);
}

void ReadElements(kov::CompressedMemoryTaggedReader& block, kov::CompressedMemoryTaggedReader* nested) {
  try {
    for (int i = 0; i < kMaxElements && block.NextTag() != 0; ++i) {
      const kov::Tag tag = block.CurrentTag();
      const unsigned size = block.CurrentTagSize();
      if (tag % 4 == 1) {
        uint8_t head[16];
        block.GetEx(head, sizeof(head));
      } else if (tag % 4 == 2 && size <= kMaxLoaded) {
        kov::MemoryBuffer bytes;
        block.Get(bytes);
        Check(bytes.Size() == size, "Get gives the element's size");
      } else if (tag % 4 == 3 && size <= kMaxLoaded && nested != nullptr) {
        nested->FreeBuffer();
        block.Get(static_cast<kov::TaggedReadable&>(*nested));
        ReadElements(*nested, nullptr);
      }
    }
  } catch (const kov::IOException&) {
    // A broken block or element ends this stream.
  }
}

// Every element of the outer stream loaded as a compressed block.
void CheckTaggedStream(const uint8_t* data, size_t size) {
  kov::TaggedBufferReader outer(data, size);
  kov::CompressedMemoryTaggedReader block;
  kov::CompressedMemoryTaggedReader nested;
  try {
    while (outer.NextTag() != 0) {
      block.FreeBuffer();
      outer.Get(static_cast<kov::TaggedReadable&>(block));
      ReadElements(block, &nested);
    }
  } catch (const kov::TaggedReaderException&) {
    // The outer stream is cut.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kov_fuzz::QuietLog();
  if (size == 0 || size > kov_fuzz::kMaxInput) return 0;
  const uint8_t mode = data[0];
  const int windowBits = kWindowBits[(mode >> 3) % std::size(kWindowBits)];
  kov_fuzz::Rng rng(mode | static_cast<uint32_t>(size) << 8);
  const uint8_t* payload = data + 1;
  const size_t length = size - 1;
  switch (mode & 7) {
    case kInputRaw:
      CheckInputStream(kov::RawDeflate, payload, length, rng);
      break;
    case kInputZlib:
      CheckInputStream(kov::ZlibFormat, payload, length, rng);
      break;
    case kInputGzip:
      CheckInputStream(kov::GZipFormat, payload, length, rng);
      break;
    case kMemoryRaw:
      CheckMemoryStream(MethodBits(kov::RawDeflate), payload, length, rng, true);
      break;
    case kMemoryZlib:
      CheckMemoryStream(MethodBits(kov::ZlibFormat), payload, length, rng);
      break;
    case kMemoryWindowBits:
      CheckMemoryStream(windowBits, payload, length, rng, windowBits);
      break;
    case kTaggedBlock:
      CheckTaggedBlock(payload, length, rng);
      break;
    default:
      CheckTaggedStream(payload, length);
      break;
  }
  return 0;
}
