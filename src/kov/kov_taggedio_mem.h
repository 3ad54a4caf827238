// The tagged writer and reader on real destinations and sources:
//   TaggedBufferWriter  appends each element at once to a MemoryBuffer
//   TaggedBufferReader  reads elements in place from memory it does not own
//   MemoryTaggedWriter  collects a whole stream in a growable block (nested
//                       blocks are built with it)
//   MemoryTaggedReader  holds one block (4096 bytes inline, else on the heap)
//                       and reads it as a stream
//   StreamTaggedWriter  writes to an OutputStream through a 4096-byte buffer
//   StreamTaggedReader  reads from an InputStream through a 4096-byte window
//
// None of them locks; each object is used by one thread at a time. Buffers,
// memory and streams handed to an adapter stay the caller's and must outlive
// it. Failed allocations throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kov_membuf.h"
#include "kov_streamio.h"
#include "kov_taggedio.h"

namespace kov {

// ---------------------------------------------------------------------------
// Unbuffered: every element is appended to the target once, as it is written.
class TaggedBufferWriter : public TaggedWriter {
 public:
  explicit TaggedBufferWriter(MemoryBuffer& target) : _target(&target) {}
  // Flushes (nothing is pending unless allocBuffer was used); a failure is
  // logged, not thrown. The target keeps everything written.
  ~TaggedBufferWriter() override;

  // MemoryBuffer::Append of the bytes.
  void Write(const void* data, unsigned count) override;
  // One Write per piece; when one fails, the target is cut back to where it
  // stood, so a failed put leaves no header without its data.
  void WriteVector(const IOVector* vector, int vector_len) override;

 private:
  MemoryBuffer* _target;
};

// Reads `size` bytes at `data` in place: the first NextInput hands them all
// to the window.
class TaggedBufferReader : public TaggedReader {
 public:
  TaggedBufferReader(const void* data, size_t size)
      : _data(static_cast<const uint8_t*>(data)), _remaining(size) {}
  ~TaggedBufferReader() override;

  // Points the reader at new memory and forgets the window and element.
  void SetBuffer(const MemoryBuffer& b) { SetBuffer(b.Data(), b.Size()); }
  void SetBuffer(const void* data, size_t size);

  // Copies up to `count` of the bytes not yet handed out.
  unsigned Read(void* buffer, unsigned count) override;
  // Hands every remaining byte to the window; later calls hand out nothing.
  void NextInput() override;

 private:
  const uint8_t* _data;
  // Bytes at _data not yet handed out.
  size_t _remaining;
};

// A view of bytes that belong to someone else.
struct MemoryBlock {
  const uint8_t* data;
  size_t size;
};

// ---------------------------------------------------------------------------
// Collects a tagged stream in a block that grows to n + 2 x held + 256 bytes
// when n more do not fit (amortised O(1) per byte). Unbuffered unless
// allocBuffer gives it an internal buffer.
//
// The content, which AssignTo, GetMemory, TaggedWriter::Put and Transfer
// deliver: when the block holds bytes, the pending internal bytes are first
// moved into it and the content is the block; otherwise it is the pending
// internal bytes where they lie. Reading it does not empty the writer.
class MemoryTaggedWriter : public TaggedWriter {
 public:
  MemoryTaggedWriter() = default;
  // Frees the block; pending bytes are not moved.
  ~MemoryTaggedWriter() override;

  // Appends to the block. A block beyond 4,294,967,295 bytes throws
  // std::bad_alloc.
  void Write(const void* data, unsigned n) override;
  // One Write per piece; when one fails, the block is cut back to where it
  // stood, so a failed put leaves no header without its data.
  void WriteVector(const IOVector* vector, int vector_len) override;

  bool IsEmpty() const { return _buffer_size == 0 && _dynamic_size == 0; }
  // Pending internal bytes plus block bytes.
  unsigned Size() const { return static_cast<unsigned>(_buffer_size + _dynamic_size); }

  // Frees the block and drops pending bytes; the internal buffer stays.
  void Clear();
  // Drops pending bytes and empties the block, keeping all storage.
  void Reset();

  // Resizes the block to exactly n bytes when its capacity is below n.
  void Allocate(unsigned n) { ReallocDynamicBuffer(n); }
  void ReallocDynamicBuffer(unsigned n);

  // `b` receives a copy of the content.
  void AssignTo(MemoryBuffer& b);
  // Copies the content to `dst` and returns its size; a content larger than
  // `max_size` fails "block.size <= max_size" before anything is copied.
  size_t AssignTo(void* dst, size_t max_size);
  // The content in place; valid until the writer changes.
  void GetMemory(MemoryBlock& m);

 private:
  uint8_t* _dynamic_buffer = nullptr;
  // Bytes in the block.
  uint32_t _dynamic_size = 0;
  uint32_t _dynamic_alloc_size = 0;
};

// ---------------------------------------------------------------------------
// One block of tagged data read as a stream. Blocks of up to 4096 bytes live
// inside the object; a larger one takes a heap block, which is kept and
// reused while it is large enough.
class MemoryTaggedReader : public TaggedReader {
 public:
  static constexpr unsigned kStaticSize = 4096;

  MemoryTaggedReader() = default;
  ~MemoryTaggedReader() override;

  // Prepares the block for `n` bytes, which the caller writes into the
  // returned memory; the reader then reads them as a new stream (its window
  // and current element are forgotten). A held heap block of at least n
  // bytes is reused; else n <= 4096 uses the inline area; else the heap
  // block is replaced by one of exactly n bytes.
  uint8_t* AllocBuffer(unsigned n);
  // Empties the reader and frees the heap block.
  void Clear();

  // Copies from the block bytes not yet handed out.
  unsigned Read(void* buffer, unsigned n) override;
  // Hands the rest of the block to the window once; later calls hand out
  // nothing.
  void NextInput() override;

 private:
  friend class TaggedReader;

  uint8_t* block() { return _dynamic_buffer != nullptr ? _dynamic_buffer : _static_buffer; }
  // Loads the next n bytes of `source` as the block, growing it only as the
  // bytes arrive so that a size read from the input cannot make it allocate
  // more than about twice what the input holds.
  void load(TaggedReader& source, uint32_t n, size_t available);
  void freeDynamic();

  uint8_t _static_buffer[kStaticSize];
  // End of the loaded data not yet handed out.
  uint32_t _data_size = 0;
  uint8_t* _dynamic_buffer = nullptr;
  uint32_t _dynamic_alloc_size = 0;
  // Next byte that Read hands out.
  uint32_t _read_pos = 0;
};

// ---------------------------------------------------------------------------
// Writes to an OutputStream it does not own. Elements gather in a 4096-byte
// internal buffer; one that does not fit leaves with the pending bytes in one
// WriteVector of the stream, uncopied. Without a stream, Write and
// WriteVector fail the assertion "stream".
class StreamTaggedWriter : public TaggedWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  // `s` may be null.
  explicit StreamTaggedWriter(OutputStream* s);
  // Delivers pending bytes to the stream with one Write; a failure is logged,
  // not thrown, and the bytes are lost.
  ~StreamTaggedWriter() override;

  void Write(const void* data, unsigned count) override;
  void WriteVector(const IOVector* vector, int vector_len) override;

  // Delivers pending bytes to the current stream (drops them without one),
  // then switches to `s`.
  void SetStream(OutputStream* s);

 private:
  OutputStream* stream;
};

// Reads from an InputStream it does not own: headers and small data come
// from a 4096-byte window, data beyond it straight from the stream into the
// caller's memory. Without a stream, Read, NextInput and HasNextData fail the
// assertion "stream".
class StreamTaggedReader : public TaggedReader {
 public:
  static constexpr unsigned kWindowSize = 4096;

  // `s` may be null.
  explicit StreamTaggedReader(InputStream* s = nullptr) : stream(s) {}
  ~StreamTaggedReader() override;

  // Starts afresh on `s`: the window and the current element are forgotten.
  void SetStream(InputStream* s);
  // True when the window holds bytes or the stream reports some available.
  bool HasNextData();

  unsigned Read(void* buffer, unsigned size) override;
  void NextInput() override;

 private:
  InputStream* stream;
  uint8_t window[kWindowSize];
};

}  // namespace kov
