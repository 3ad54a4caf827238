/*
 * Compresses and expands data with zlib behind stream and tagged-record interfaces.
 * CompressionStream pushes deflated chunks to a target, CompressionInputStream pulls from a source
 * block by block, and CompressionMemoryStream inflates straight out of a buffer. The tagged writer
 * gathers one deflated block in memory and sends it as a single field, which the tagged reader
 * fetches and inflates. On the writing side a closing call, Flush or Finish, is needed to end the
 * stream. The reading classes hand out the bytes decoded before an error and raise it on the
 * following call.
 */
#include "kov_zlib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kov_assert.h"
#include "kov_except.h"

namespace kov {

namespace {

// zlib encodes the container in the window size: a negative value means no header or trailer, 8 to
// 15 a zlib wrapper, and adding 16 a gzip wrapper, so 31 is 15 + 16.
constexpr int kRawWindowBits = -15;
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 31;
constexpr int kMemLevel = 8;
// Below this much free output space deflate may still hold bytes back.
constexpr unsigned kMinOutputSpace = 6;

int windowBitsOf(CompressionMethod method) {
  switch (method) {
    case RawDeflate:
      return kRawWindowBits;
    case GZipFormat:
      return kGzipWindowBits;
    default:
      return kZlibWindowBits;
  }
}

int deflateLevelOf(CompressionLevel level) {
  switch (level) {
    case NoCompression:
      return Z_NO_COMPRESSION;
    case BestSpeed:
      return Z_BEST_SPEED;
    case BestCompression:
      return Z_BEST_COMPRESSION;
    default:
      return Z_DEFAULT_COMPRESSION;
  }
}

const char* zlibErrorText(int code) {
  switch (code) {
    case Z_VERSION_ERROR:
      return "zlib wrong version";
    case Z_BUF_ERROR:
      return "zlib buffer error";
    case Z_MEM_ERROR:
      return "zlib out of memory";
    case Z_DATA_ERROR:
      return "zlib data error";
    case Z_STREAM_ERROR:
      return "zlib invalid stream state";
    case Z_ERRNO:
      return "zlib errno";
    default:
      return "Unknown zlib error";
  }
}

[[noreturn]] void throwZlibError(int code) { throw IOException(zlibErrorText(code)); }

// The dictionary is never known here, so such a stream cannot be read.
int readerResult(int r) { return r == Z_NEED_DICT ? Z_DATA_ERROR : r; }

// Inflates into [p, p + n) with Z_SYNC_FLUSH while output space and input
// remain. An error is raised only once nothing was produced: zlib reports it
// again on the next call, so the bytes before it are handed out first.
// Input that runs out before anything is produced calls once more, so that a
// cut stream raises instead of returning 0, which reads as its end.
unsigned inflateInto(z_stream& zs, void* p, unsigned n, bool& ended) {
  zs.next_out = static_cast<Bytef*>(p);
  zs.avail_out = n;
  for (;;) {
    const int r = readerResult(inflate(&zs, Z_SYNC_FLUSH));
    if (r < 0) {
      if (zs.avail_out == n) throwZlibError(r);
      break;
    }
    if (r == Z_STREAM_END) {
      ended = true;
      break;
    }
    // Another round needs free output space and either input left or nothing produced yet. With n
    // = 100 and input that runs dry after 30 bytes, this call returns 30; the next one finds no
    // input, gets Z_BUF_ERROR with avail_out still 100, and throws.
    if (r != Z_OK || zs.avail_out == 0 || (zs.avail_in == 0 && zs.avail_out != n)) break;
  }
  return n - zs.avail_out;
}

}  // namespace

bool isMemoryLikeGZipCompression(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return n >= 2 && b[0] == 0x1F && b[1] == 0x8B;
}

// ---------------------------------------------------------------------------
// CompressionStream

CompressionStream::CompressionStream(OutputStream& target, CompressionMethod method)
    : CompressionStream(target, DefaultCompression, method) {}

CompressionStream::CompressionStream(OutputStream& target, CompressionLevel level, CompressionMethod method)
    : target_(&target) {
  chunk_.SetSize(kChunkSize);
  memset(chunk_.Data(), 0, kChunkSize);
  if (deflateInit2(&zstream_, deflateLevelOf(level), Z_DEFLATED, windowBitsOf(method), kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Exception("Couldn't initialize deflation");
  }
}

// Only zlib's state is released here; bytes deflate still holds and the stream's end reach the
// target through Flush().
CompressionStream::~CompressionStream() { deflateEnd(&zstream_); }

void CompressionStream::Write(const void* data, unsigned count) {
  // The cast only satisfies zlib's non-const pointer, as deflate does not write to its input.
  // CompressZStream returns with all of it consumed, so `data` may be reused afterwards.
  zstream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zstream_.avail_in = count;
  CompressZStream(Z_NO_FLUSH);
}

void CompressionStream::Flush() {
  CompressZStream(Z_FINISH);
  target_->Flush();
}

void CompressionStream::growChunk() {
  static_assert(kMaxChunkSize == 262144, "the error text names the limit");
  // 262144 itself is allowed; the doubling to 524288 throws. No output is lost by resizing, since
  // Z_BUF_ERROR means deflate wrote nothing in this round.
  const size_t size = chunk_.Size() * 2;
  if (size > kMaxChunkSize) throw IOException("Z_BUF_ERROR: met max size of chunk buffer 262144 bytes");
  chunk_.SetSize(size);
}

void CompressionStream::CompressZStream(int flush) {
  for (;;) {
    const auto size = static_cast<unsigned>(chunk_.Size());
    zstream_.next_out = chunk_.Data();
    zstream_.avail_out = size;
    int r = deflate(&zstream_, flush);
    if (r == Z_BUF_ERROR) {
      // No progress with all input taken and nothing to finish: done, and the
      // stream stays open for more Write calls.
      if (zstream_.avail_in == 0 && flush != Z_FINISH) {
        r = Z_OK;
      } else {
        growChunk();
        continue;
      }
    }
    if (r == Z_MEM_ERROR) ThrowStorageError();
    KOV_ASSERT(r != Z_STREAM_ERROR);
    KOV_ASSERT(r == Z_OK || r == Z_STREAM_END);
    target_->Write(chunk_.Data(), size - zstream_.avail_out);
    // With Z_FINISH, Z_OK means that output is still pending, so the loop goes on until
    // Z_STREAM_END whatever space is left.
    const bool finishing = flush == Z_FINISH && r != Z_STREAM_END;
    // If a plain write leaves 3 bytes free, another round runs; with nothing held back it gets
    // Z_BUF_ERROR, which counts as Z_OK above, writes 0 bytes and returns with the whole chunk
    // free.
    if (zstream_.avail_out >= kMinOutputSpace && !finishing) return;
  }
}

// ---------------------------------------------------------------------------
// CompressionInputStream

CompressionInputStream::CompressionInputStream(InputStream& source, CompressionMethod method)
    : source_(&source) {
  const int r = inflateInit2(&zstream_, windowBitsOf(method));
  if (r != Z_OK) throwZlibError(r);
}

CompressionInputStream::~CompressionInputStream() { inflateEnd(&zstream_); }

// Copies decoded bytes from pending_ to the caller's buffer behind the `done` bytes already there.
// Read goes on to inflateStep only while that buffer has room, which means pending_ was drained
// and can be overwritten.
unsigned CompressionInputStream::returnData(unsigned done, void* buffer, unsigned count) {
  const size_t n = std::min<size_t>(count - done, pending_.Size() - pendingPos_);
  if (n == 0) return 0;
  memcpy(static_cast<uint8_t*>(buffer) + done, pending_.Data() + pendingPos_, n);
  pendingPos_ += n;
  if (pendingPos_ == pending_.Size()) {
    pending_.SetSize(0);
    pendingPos_ = 0;
  }
  return static_cast<unsigned>(n);
}

void CompressionInputStream::inflateStep() {
  // A full output block may mean that inflate still holds decoded bytes, so it is called again
  // before more input is read.
  if (zstream_.avail_in == 0 && !outputFull_) {
    input_.Allocate(kBlockSize);
    const unsigned got = source_->Read(input_.Data(), kBlockSize);
    // The source ended before the stream did; the stored error stops Read's loop and is raised
    // once no bytes are left to return.
    if (got == 0) {
      lastResult_ = Z_BUF_ERROR;
      return;
    }
    zstream_.next_in = input_.Data();
    zstream_.avail_in = got;
  }
  pending_.Allocate(kBlockSize);
  zstream_.next_out = pending_.Data();
  zstream_.avail_out = kBlockSize;
  const int r = readerResult(inflate(&zstream_, Z_NO_FLUSH));
  pending_.SetSize(kBlockSize - zstream_.avail_out);
  outputFull_ = zstream_.avail_out == 0;
  // Z_BUF_ERROR only says that this call could not progress; more input helps.
  if (r == Z_STREAM_END || (r < 0 && r != Z_BUF_ERROR)) lastResult_ = r;
}

unsigned CompressionInputStream::Read(void* buffer, unsigned count) {
  if (count == 0) return 0;
  unsigned done = returnData(0, buffer, count);
  while (done < count && lastResult_ == Z_OK) {
    inflateStep();
    done += returnData(done, buffer, count);
  }
  // If 40 of 100 bytes come out before the data turns bad, this call returns 40 and the next
  // throws. Z_STREAM_END is positive, so a proper end returns 0 instead.
  if (done == 0 && lastResult_ < 0) throwZlibError(lastResult_);
  return done;
}

// ---------------------------------------------------------------------------
// CompressionMemoryStream

CompressionMemoryStream::CompressionMemoryStream(MemoryBuffer& b) : source_(&b) { start(kZlibWindowBits); }

CompressionMemoryStream::CompressionMemoryStream(MemoryBuffer& b, bool raw) : source_(&b) {
  start(raw ? kRawWindowBits : kZlibWindowBits);
}

CompressionMemoryStream::CompressionMemoryStream(MemoryBuffer& b, int windowBits) : source_(&b) {
  start(windowBits);
}

CompressionMemoryStream::~CompressionMemoryStream() { inflateEnd(&zstream_); }

void CompressionMemoryStream::start(int windowBits) {
  // zlib counts input in 32 bits, so a larger size would be cut by the cast below.
  if (source_->Size() > UINT32_MAX) throw Exception("CompressionMemoryStream: too big memory buffer");
  // A failed setup leaves no state: the first Read reports it.
  inflateInit2(&zstream_, windowBits);
  // The buffer is read in place, so it must outlive this stream and keep its block unchanged while
  // reading goes on.
  zstream_.next_in = source_->Data();
  zstream_.avail_in = static_cast<uInt>(source_->Size());
  finished_ = source_->Size() == 0;
}

unsigned CompressionMemoryStream::Read(void* buffer, unsigned count) {
  if (finished_ || count == 0) return 0;
  return inflateInto(zstream_, buffer, count, finished_);
}

// ---------------------------------------------------------------------------
// CompressedMemoryTaggedWriter

CompressedMemoryTaggedWriter::CompressedMemoryTaggedWriter() { allocBuffer(kGatherSize); }

CompressedMemoryTaggedWriter::~CompressedMemoryTaggedWriter() {
  if (active) deflateEnd(&zlibStream);
  free(compressedBuffer);
}

void CompressedMemoryTaggedWriter::ActivateStream() {
  KOV_ASSERT(!active);
  if (compressedBufferSize < kInitialBlockSize) replaceBuffer(kInitialBlockSize);
  // The new stream overwrites the old block from the start.
  blockSize = 0;
  zlibStream.next_in = nullptr;
  zlibStream.avail_in = 0;
  zlibStream.next_out = compressedBuffer;
  zlibStream.avail_out = compressedBufferSize;
  const int r = deflateInit(&zlibStream, Z_DEFAULT_COMPRESSION);
  if (r < 0) throwZlibError(r);
  active = true;
}

void CompressedMemoryTaggedWriter::DeactivateStream() {
  KOV_ASSERT(active);
  deflateEnd(&zlibStream);
  active = false;
}

// realloc may move the block, so the write position is kept as an offset: with 700 bytes produced
// and n = 2000, output resumes at byte 700 with 1300 free.
void CompressedMemoryTaggedWriter::ReallocBuffer(unsigned n) {
  // An open stream's output so far, which must stay and be continued.
  const size_t produced = active ? static_cast<size_t>(zlibStream.next_out - compressedBuffer) : 0;
  KOV_ASSERT_TEXT(n >= produced, "n >= produced");
  auto* p = static_cast<uint8_t*>(realloc(compressedBuffer, n));
  if (p == nullptr && n != 0) ThrowStorageError();
  compressedBuffer = p;
  compressedBufferSize = n;
  // A block cut short is no zlib stream: it is dropped rather than sent.
  if (blockSize > n) blockSize = 0;
  if (active) {
    zlibStream.next_out = p + produced;
    zlibStream.avail_out = static_cast<uInt>(n - produced);
  }
}

void CompressedMemoryTaggedWriter::NextOutBuffer() {
  // Both callers come here with avail_out at 0, so the whole old buffer is output and writing
  // resumes right behind it.
  const uint32_t used = compressedBufferSize;
  const uint64_t size = 2 * static_cast<uint64_t>(used) + kBlockGrowth;
  if (size > UINT32_MAX) ThrowStorageError();
  ReallocBuffer(static_cast<unsigned>(size));
  zlibStream.next_out = compressedBuffer + used;
  zlibStream.avail_out = compressedBufferSize - used;
}

// Growing here discards the content, including a finished block, so an open stream is left alone.
void CompressedMemoryTaggedWriter::Allocate(unsigned n) {
  if (!active && compressedBufferSize < n) replaceBuffer(n);
}

void CompressedMemoryTaggedWriter::replaceBuffer(unsigned n) {
  // Freed first, because the content is not carried over; a failed malloc leaves a null buffer of
  // size 0.
  FreeBuffer();
  compressedBuffer = static_cast<uint8_t*>(malloc(n));
  if (compressedBuffer == nullptr) ThrowStorageError();
  compressedBufferSize = n;
}

void CompressedMemoryTaggedWriter::FreeBuffer() {
  KOV_ASSERT(!active);
  free(compressedBuffer);
  compressedBuffer = nullptr;
  compressedBufferSize = 0;
  blockSize = 0;
}

void CompressedMemoryTaggedWriter::Write(const void* data, unsigned size) {
  if (size == 0) return;
  if (!active) ActivateStream();
  KOV_ASSERT_TEXT(zlibStream.avail_in == 0, "zlibStream.avail_in == 0");
  zlibStream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zlibStream.avail_in = size;
  while (zlibStream.avail_in != 0) {
    if (zlibStream.avail_out == 0) NextOutBuffer();
    const int r = deflate(&zlibStream, Z_NO_FLUSH);
    if (r < 0) {
      // Clearing the count gives up the caller's data and keeps the assertion above true for a
      // later Write.
      zlibStream.avail_in = 0;
      throwZlibError(r);
    }
  }
}

void CompressedMemoryTaggedWriter::Finish() {
  // The base's Flush comes first so that what it passes on is in the stream before its end is
  // written; `active` is tested afterwards because a Write made by it may open the stream.
  TaggedWriter::Flush();
  if (!active) return;
  zlibStream.next_in = nullptr;
  zlibStream.avail_in = 0;
  for (;;) {
    if (zlibStream.avail_out == 0) NextOutBuffer();
    const int r = deflate(&zlibStream, Z_FINISH);
    if (r < 0) throwZlibError(r);
    if (r == Z_STREAM_END) break;
  }
  KOV_ASSERT_TEXT(compressedBufferSize >= zlibStream.avail_out, "compressedBufferSize>=zlibStream.avail_out");
  blockSize = compressedBufferSize - zlibStream.avail_out;
  DeactivateStream();
}

void CompressedMemoryTaggedWriter::WriteAsTag(Tag tag, TaggedWriter& writer) {
  // If no stream is open after the base's Flush, Finish leaves blockSize as it was, so a repeated
  // call sends the same block again.
  Finish();
  writer.PutRaw(tag, compressedBuffer, blockSize);
}

// ---------------------------------------------------------------------------
// CompressedMemoryTaggedReader

CompressedMemoryTaggedReader::CompressedMemoryTaggedReader() {
  // A failed setup leaves no state: the first Read reports it.
  inflateInit(&zlibStream);
}

CompressedMemoryTaggedReader::~CompressedMemoryTaggedReader() { inflateEnd(&zlibStream); }

unsigned CompressedMemoryTaggedReader::Read(void* buffer, unsigned size) {
  if (streamEnded_ || size == 0) return 0;
  // Marked before inflating, so that a failed read too makes ReadAsTag reset the stream.
  inflateUsed_ = true;
  return inflateInto(zlibStream, buffer, size, streamEnded_);
}

void CompressedMemoryTaggedReader::NextInput() {
  input_size = Read(window_, kWindowSize);
  next_input = window_;
}

void CompressedMemoryTaggedReader::ReadAsTag(Tag tag, TaggedReader& reader) {
  Reset();
  if (inflateUsed_) {
    // inflateReset keeps zlib's allocations but forgets the previous stream, including its end or
    // an error; without it a second block could not be inflated.
    inflateReset(&zlibStream);
    inflateUsed_ = false;
  }
  KOV_ASSERT_TEXT(compressed_.Data() == nullptr, "compressedBuffer==0");
  reader.Get(tag, compressed_);
  zlibStream.next_in = compressed_.Data();
  zlibStream.avail_in = static_cast<uInt>(compressed_.Size());
  streamEnded_ = compressed_.Size() == 0;
}

void CompressedMemoryTaggedReader::FreeBuffer() {
  compressed_.Clear();
  // inflate must not read the released block.
  zlibStream.next_in = nullptr;
  zlibStream.avail_in = 0;
}

}  // namespace kov
