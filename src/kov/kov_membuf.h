// Growable byte blocks and the memory-backed streams over them.
//
// A MemoryBuffer either owns a malloc block or works on memory that belongs
// to someone else (TempBuffer's inline area, ExternalBuffer's caller memory).
// A non-owned buffer that must grow moves to a new malloc block with its
// bytes and leaves the old memory untouched.
//
// Growth: appending grows to max(needed, 2 x capacity + 256), so appends are
// amortised O(1) per byte; Allocate, SetSize and Assign grow to exactly the
// size asked for. A failed allocation throws std::bad_alloc and leaves the
// buffer as it was (Assign excepted: it has already cleared the buffer).
// No class here locks; a buffer and its streams belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kov_streamio.h"

namespace kov {

class MemoryBuffer {
 public:
  // One Append, Assign or Copy moves fewer bytes than this.
  static constexpr size_t kMaxTransfer = 2000000000;

  MemoryBuffer() = default;

  // Takes over an owned `src`'s block without copying; `src` becomes empty.
  // A non-owned `src` must hold no bytes ("src.size == 0"); the new buffer is
  // then empty.
  MemoryBuffer(MemoryBuffer&& src);
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  ~MemoryBuffer();

  // Null while the buffer has no storage.
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  // Bytes in use, from Data() on.
  size_t Size() const { return size_; }
  // Bytes available at Data().
  size_t AllocSize() const { return alloc_size_; }
  // True when the storage is a malloc block that this buffer frees.
  bool IsOwned() const { return owned_; }

  // Size() checked to fit: below 2^32 (SizeS, SizeU) or 2^31 (SizeI).
  // Otherwise throws kov::Exception "MemoryBuffer is too big".
  size_t SizeS() const;
  unsigned SizeU() const;
  int SizeI() const;

  // Empties the buffer. Owned storage is freed; non-owned memory is kept, so a
  // TempBuffer or ExternalBuffer that never grew stays on its memory.
  void Clear();

  // Takes over `m`'s owned block (freeing this buffer's own first); `m`
  // becomes empty. A non-owned `m` must hold no bytes ("m.size == 0") and this
  // buffer is cleared. Moving from itself does nothing.
  void MoveFrom(MemoryBuffer& m);

  // True when [p, p + n) lies within the bytes in use.
  bool InRange(const void* p, size_t n) const;
  // Offset of p from Data() when it points within the bytes in use (or just
  // past them), else -1; p may point anywhere.
  ptrdiff_t OwnOffset(const void* p) const;

  // Sets the bytes in use to `n`, growing to exactly `n` when needed. Bytes
  // between the old and the new size are undetermined.
  void SetSize(size_t n);

  // Makes the capacity at least `n` (exactly `n` when it grows); the size is
  // unchanged.
  void Allocate(size_t n);

  // Moves to a block of exactly `n` bytes, which must exceed Size()
  // ("size<new_alloc_size"). The bytes in use are kept.
  void ReallocMemory(size_t n);

  // Replaces the content with `n` bytes of `src`, which may be bytes of this
  // buffer.
  void Assign(const void* src, size_t n);

  // Adds `n` bytes of `src` behind the bytes in use, with doubling growth.
  // `src` may be bytes of this buffer.
  void Append(const void* src, size_t n);

  // Copies min(n, Size()) bytes from the start to `dst`.
  void Copy(void* dst, size_t n) const;

  // Removes the first `n` bytes (all of them when n >= Size()); the storage
  // is kept.
  void Shift(size_t n);

  // Same size and same bytes.
  static bool IsEquals(const MemoryBuffer& a, const MemoryBuffer& b);

 protected:
  // Starts on `memory` that the buffer does not own.
  MemoryBuffer(void* memory, size_t capacity);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t alloc_size_ = 0;
  bool owned_ = false;
};

// A buffer with a 1024-byte inline area: up to 1024 bytes need no allocation.
class TempBuffer : public MemoryBuffer {
 public:
  static constexpr size_t kInlineSize = 1024;

  TempBuffer() : MemoryBuffer(inline_, kInlineSize) {}
  // Moving would leave the buffer pointing into the moved-from object.
  TempBuffer(TempBuffer&&) = delete;

 private:
  // Aligned so callers may keep wider units than bytes in it.
  alignas(std::max_align_t) uint8_t inline_[kInlineSize];
};

// A buffer that writes into the caller's memory until it is full. The caller
// keeps `memory` alive while the buffer uses it.
class ExternalBuffer : public MemoryBuffer {
 public:
  ExternalBuffer(void* memory, size_t capacity) : MemoryBuffer(memory, capacity) {}
  ExternalBuffer(ExternalBuffer&&) = delete;
};

inline constexpr size_t convertSize(size_t n) { return n; }

// Appends everything written to a buffer it does not own; the buffer must
// outlive the stream.
class MemoryOutputStream : public OutputStream {
 public:
  explicit MemoryOutputStream(MemoryBuffer& target) : target_(&target) {}
  ~MemoryOutputStream() override;

  // MemoryBuffer::Append of the bytes.
  void Write(const void* data, unsigned count) override;

 protected:
  MemoryBuffer* target_;
};

// Writes into a buffer at a position: at the end it appends (doubling
// growth), before the end it overwrites and extends the size as needed.
class SeekableMemoryOutputStream : public MemoryOutputStream {
 public:
  // Starts at the end of `target`'s bytes.
  explicit SeekableMemoryOutputStream(MemoryBuffer& target)
      : MemoryOutputStream(target), _pos(target.Size()) {}
  ~SeekableMemoryOutputStream() override;

  // A position past the target's size (the buffer shrank behind the stream)
  // fails the assertion "_pos < Size()".
  void Write(const void* data, unsigned count) override;

  // `p` above Size() throws kov::Exception "The memory pointer cannot be set
  // after the end of the file." and keeps the position; the end is allowed.
  void Seek(unsigned long p);
  size_t Size() const { return target_->Size(); }

 private:
  size_t _pos;
};

// Reads a buffer it does not own from its start; the buffer must outlive the
// stream. A position past the end reads 0 bytes.
class SeekableMemoryInputStream : public SeekableInputStream {
 public:
  explicit SeekableMemoryInputStream(const MemoryBuffer& source) : source_(&source) {}
  ~SeekableMemoryInputStream() override;

  unsigned Read(void* buffer, unsigned count) override;
  unsigned long Size() override;
  // Any position is taken, also one past the end.
  void Seek(unsigned long position) override;
  void SeekToEnd() override;

 private:
  const MemoryBuffer* source_;
  size_t pos_ = 0;
};

}  // namespace kov
