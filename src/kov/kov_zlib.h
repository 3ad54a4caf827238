// Compression streams over zlib's deflate and inflate:
//   CompressionStream              compresses into another OutputStream
//   CompressionInputStream         decompresses another InputStream
//   CompressionMemoryStream        decompresses a MemoryBuffer in place
//   CompressedMemoryTaggedWriter   a tagged stream compressed into one block,
//                                  written as one element of an outer writer
//   CompressedMemoryTaggedReader   reads such an element back as a stream
//
// Formats: zlib (RFC 1950), raw deflate (RFC 1951), gzip (RFC 1952).
// zlib failures are kov::IOException with one of the texts "zlib wrong
// version", "zlib buffer error" (also: the input ended inside the compressed
// stream), "zlib out of memory", "zlib data error" (also: a stream that needs a
// preset dictionary), "zlib invalid stream state", "zlib errno", "Unknown zlib
// error". The readers first hand out every byte decompressed before the
// failure and raise it on the following Read, and again on every later one.
//
// No class locks; each object is used by one thread at a time. Streams and
// buffers handed to a constructor stay the caller's and must outlive the
// object. No destructor throws.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "kov_membuf.h"
#include "kov_streamio.h"
#include "kov_taggedio.h"

namespace kov {

// The container; any other value means ZlibFormat (hence the fixed int
// type: every int is a valid value).
enum CompressionMethod : int {
  RawDeflate = 0,  // windowBits -15
  ZlibFormat = 1,  // windowBits 15
  GZipFormat = 2,  // windowBits 31
};

// The deflate level; any other value means DefaultCompression.
enum CompressionLevel : int {
  NoCompression = 0,       // 0
  BestSpeed = 1,           // 1
  DefaultCompression = 2,  // -1, zlib's default (6)
  BestCompression = 3,     // 9
};

// True when the n bytes at p start with the gzip magic 1F 8B.
bool isMemoryLikeGZipCompression(const void* p, size_t n);

// ---------------------------------------------------------------------------
// Deflates everything written and hands the output to `target` in chunks of
// 16384 bytes. Flush ends the compressed stream: call it once, after the last
// Write. Destroying the stream without Flush loses the unfinished data.
class CompressionStream : public OutputStream {
 public:
  static constexpr size_t kChunkSize = 16384;
  static constexpr size_t kMaxChunkSize = 262144;

  // Throw kov::Exception "Couldn't initialize deflation" when zlib refuses.
  CompressionStream(OutputStream& target, CompressionMethod method);
  CompressionStream(OutputStream& target, CompressionLevel level, CompressionMethod method);
  CompressionStream(const CompressionStream&) = delete;
  CompressionStream& operator=(const CompressionStream&) = delete;
  // Releases the deflate state; flushes nothing.
  ~CompressionStream() override;

  // Compresses the bytes; output reaches the target as chunks fill.
  void Write(const void* data, unsigned count) override;
  // Finishes the compressed stream, then flushes the target.
  void Flush() override;

 protected:
  // Runs deflate with `flush` (Z_NO_FLUSH or Z_FINISH) until it has nothing
  // more to give, writing each chunk's output to the target. Out of memory
  // throws std::bad_alloc; other unexpected results fail an assertion.
  void CompressZStream(int flush);

 private:
  void growChunk();

  OutputStream* target_;
  MemoryBuffer chunk_;
  z_stream zstream_{};
};

// ---------------------------------------------------------------------------
// Inflates the bytes read from `source`, in blocks of 262144 bytes. Bytes
// beyond what a Read asks for wait for the next Read. Data after the end of
// the compressed stream is left unread. Corrupt data, a source that ends
// before the compressed stream does (an empty one included) and zlib running
// out of memory raise kov::IOException; they never read as a clean end.
class CompressionInputStream : public InputStream {
 public:
  static constexpr size_t kBlockSize = 262144;

  // A failed inflate setup throws kov::IOException with the zlib text.
  CompressionInputStream(InputStream& source, CompressionMethod method);
  CompressionInputStream(const CompressionInputStream&) = delete;
  CompressionInputStream& operator=(const CompressionInputStream&) = delete;
  ~CompressionInputStream() override;

  // Up to `count` decompressed bytes; 0 at the end of the compressed stream.
  unsigned Read(void* buffer, unsigned count) override;

 protected:
  // Moves up to count - done waiting bytes to buffer + done; returns how many.
  unsigned returnData(unsigned done, void* buffer, unsigned count);

 private:
  // One step: refills the input when inflate needs it, then inflates one
  // block into the pending buffer (which is empty then).
  void inflateStep();

  InputStream* source_;
  MemoryBuffer input_;
  // Z_OK while reading, Z_STREAM_END at the end, else the zlib error to raise.
  int lastResult_ = Z_OK;
  z_stream zstream_{};
  // Decompressed bytes not yet delivered start at pendingPos_.
  MemoryBuffer pending_;
  size_t pendingPos_ = 0;
  // The last inflate filled its output: it may hold more without new input.
  bool outputFull_ = false;
};

// ---------------------------------------------------------------------------
// Inflates a whole compressed MemoryBuffer straight into the caller's memory.
// The buffer must stay unchanged while the stream reads it. An empty buffer
// reads as an empty stream. A cut stream reads up to its last complete part;
// the next Read raises "zlib buffer error".
class CompressionMemoryStream : public InputStream {
 public:
  // zlib format.
  explicit CompressionMemoryStream(MemoryBuffer& b);
  // Raw deflate when `raw`, else zlib format.
  CompressionMemoryStream(MemoryBuffer& b, bool raw);
  // zlib's windowBits as given (an invalid value raises "zlib invalid stream
  // state" on the first Read). All three throw kov::Exception
  // "CompressionMemoryStream: too big memory buffer" for 2^32 bytes or more.
  CompressionMemoryStream(MemoryBuffer& b, int windowBits);
  CompressionMemoryStream(const CompressionMemoryStream&) = delete;
  CompressionMemoryStream& operator=(const CompressionMemoryStream&) = delete;
  ~CompressionMemoryStream() override;

  // Up to `count` decompressed bytes; 0 at the end of the stream.
  unsigned Read(void* buffer, unsigned count) override;

 private:
  void start(int windowBits);

  MemoryBuffer* source_;
  z_stream zstream_{};
  bool finished_ = false;
};

// ---------------------------------------------------------------------------
// A tagged writer whose elements are deflated (zlib format, default level)
// into one contiguous block; WriteAsTag puts the block as one element of
// another writer. Small elements gather in a 4096-byte buffer first; the
// block starts at 16384 bytes and grows to 2 x its size + 16384.
//
// Life: idle -> active (first byte) -> finished (Finish or WriteAsTag; the
// block stays for further WriteAsTag) -> active again with the next element,
// which starts a new compressed stream in the same storage.
class CompressedMemoryTaggedWriter : public TaggedWriter, public TaggedWritable {
 public:
  static constexpr size_t kGatherSize = 4096;
  static constexpr uint32_t kInitialBlockSize = 16384;
  static constexpr uint32_t kBlockGrowth = 16384;

  CompressedMemoryTaggedWriter();
  // Ends an open deflate stream and frees the block; pending elements are
  // dropped.
  ~CompressedMemoryTaggedWriter() override;

  // Deflates the bytes (reached through the gathering buffer).
  void Write(const void* data, unsigned size) override;
  // Delivers gathered elements and completes the compressed stream. Nothing
  // written since the last Finish: the previous block stays as it is.
  void Finish();
  // Finish, then the block as element `tag` of `writer`: the previous block
  // again when nothing was written since, [tag][00] when there never was one.
  void WriteAsTag(Tag tag, TaggedWriter& writer) override;

  // While idle, makes the storage at least n bytes so that compressing needs
  // no growth; a smaller storage is replaced and its block dropped.
  void Allocate(unsigned n);
  // Frees the storage and its block; an open stream fails "!active".
  void FreeBuffer();

 protected:
  void ActivateStream();
  void DeactivateStream();
  // Grows the storage by the growth rule; output continues at the old end.
  void NextOutBuffer();
  // Resizes the storage to exactly n bytes, contents kept. A finished block
  // longer than n is dropped; an open stream goes on at its place in the new
  // storage, and n below the output it made fails "n >= produced".
  void ReallocBuffer(unsigned n);
  // A fresh storage of exactly n bytes in place of the old one and its block.
  void replaceBuffer(unsigned n);

  uint8_t* compressedBuffer = nullptr;
  // Capacity of compressedBuffer.
  uint32_t compressedBufferSize = 0;
  // Length of the finished block at the start of compressedBuffer; 0 while
  // there is none. Kept apart from the capacity so that a storage made by
  // Allocate is never sent as a block.
  uint32_t blockSize = 0;
  bool active = false;
  z_stream zlibStream{};
};

// ---------------------------------------------------------------------------
// Reads the compressed element of an outer reader as a tagged stream:
// outer.Get(tag, reader) loads it (ReadAsTag), then the reader's own NextTag
// and Get read the decompressed elements, ending with tag 0. Decompression
// goes straight into the caller's memory or an 8192-byte window. A loaded
// block is released with FreeBuffer before the next one is loaded.
class CompressedMemoryTaggedReader : public TaggedReader, public TaggedReadable {
 public:
  static constexpr unsigned kWindowSize = 8192;

  CompressedMemoryTaggedReader();
  ~CompressedMemoryTaggedReader() override;

  // Decompresses up to `size` bytes into `buffer`; 0 at the end.
  unsigned Read(void* buffer, unsigned size) override;
  // Fills the window with one Read of up to 8192 bytes.
  void NextInput() override;
  // Loads element `tag` of `reader` whole as the compressed input and starts
  // a new stream. A block still held fails "compressedBuffer==0". A wrong tag
  // raises the reader's invalid-tag error before anything is read; the block
  // grows as its bytes arrive, not by the size in the header. An empty
  // element reads as an empty stream.
  void ReadAsTag(Tag tag, TaggedReader& reader) override;

  // Releases the loaded block.
  void FreeBuffer();

 private:
  uint8_t window_[kWindowSize];
  z_stream zlibStream{};
  // The loaded compressed element.
  MemoryBuffer compressed_;
  // inflate ran since the last load: the next load resets it first.
  bool inflateUsed_ = false;
  bool streamEnded_ = false;
};

}  // namespace kov
