/*
 * Keeps a run of bytes in one block, either malloced and owned or borrowed, and lets streams read
 * and write it. Growth goes through ReallocMemory, except in Assign, which drops the old content
 * and takes a fresh block. The streams hold a pointer to a buffer and no bytes of their own, so
 * they see a new size or a moved block at once. Throughout, size_ stays at or below alloc_size_,
 * and owned_ alone decides whether data_ is freed.
 */
#include "kov_membuf.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kov_assert.h"
#include "kov_except.h"
#include "kov_strings.h"

namespace kov {

namespace {

constexpr size_t kAppendGrowthExtra = 256;
constexpr char kTooBig[] = "MemoryBuffer is too big";

// base + extra, or a storage error when the sum does not fit in size_t: a
// wrapped sum would name a smaller block than the bytes need.
size_t CheckedEnd(size_t base, size_t extra) {
  size_t end;
  if (__builtin_add_overflow(base, extra, &end)) ThrowStorageError();
  return end;
}

// max(needed, 2 x capacity + 256); a doubling beyond size_t saturates.
size_t AppendGrowth(size_t needed, size_t capacity) {
  // With a capacity of 1024, a need of 1025 gives 2304 and a need of 5000 gives 5000.
  size_t doubled;
  if (__builtin_mul_overflow(capacity, size_t{2}, &doubled) ||
      __builtin_add_overflow(doubled, kAppendGrowthExtra, &doubled)) {
    // No allocator can serve this size, so the append ends in a storage error instead of a block
    // that is too small.
    doubled = SIZE_MAX;
  }
  return std::max(needed, doubled);
}

}  // namespace

MemoryBuffer::MemoryBuffer(void* memory, size_t capacity)
    : data_(static_cast<uint8_t*>(memory)), alloc_size_(capacity) {}

// The field defaults already describe an empty buffer, so the borrowed case has nothing to set. An
// owned source is reset field by field; otherwise both objects would free the same block.
MemoryBuffer::MemoryBuffer(MemoryBuffer&& src) {
  if (src.owned_) {
    data_ = src.data_;
    size_ = src.size_;
    alloc_size_ = src.alloc_size_;
    owned_ = true;
    src.data_ = nullptr;
    src.size_ = 0;
    src.alloc_size_ = 0;
    src.owned_ = false;
  } else {
    KOV_ASSERT_TEXT(src.size_ == 0, "src.size == 0");
  }
}

MemoryBuffer::~MemoryBuffer() {
  if (owned_) std::free(data_);
}

size_t MemoryBuffer::SizeS() const {
  if (size_ > UINT_MAX) throw Exception(kTooBig);
  return size_;
}

unsigned MemoryBuffer::SizeU() const {
  if (size_ > UINT_MAX) throw Exception(kTooBig);
  return static_cast<unsigned>(size_);
}

int MemoryBuffer::SizeI() const {
  if (size_ > INT_MAX) throw Exception(kTooBig);
  return static_cast<int>(size_);
}

void MemoryBuffer::Clear() {
  // Borrowed memory keeps data_ and alloc_size_ for reuse; a freed block must lose both, or the
  // next write would go into released memory.
  if (owned_) {
    std::free(data_);
    data_ = nullptr;
    alloc_size_ = 0;
  }
  size_ = 0;
  owned_ = false;
}

void MemoryBuffer::MoveFrom(MemoryBuffer& m) {
  if (&m == this) return;
  if (!m.owned_) {
    KOV_ASSERT_TEXT(m.size_ == 0, "m.size == 0");
    Clear();
    return;
  }
  // The self-move test has to come first: here it would free the very block that is about to be
  // taken over.
  if (owned_) std::free(data_);
  data_ = m.data_;
  size_ = m.size_;
  alloc_size_ = m.alloc_size_;
  owned_ = true;
  m.data_ = nullptr;
  m.size_ = 0;
  m.alloc_size_ = 0;
  m.owned_ = false;
}

ptrdiff_t MemoryBuffer::OwnOffset(const void* p) const {
  if (data_ == nullptr) return -1;
  return offsetWithin(static_cast<const uint8_t*>(p), data_, size_);
}

bool MemoryBuffer::InRange(const void* p, size_t n) const {
  // Compared as integers: p + n may lie outside any object.
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  uintptr_t begin = reinterpret_cast<uintptr_t>(data_);
  if (at < begin) return false;
  uintptr_t offset = at - begin;
  // Subtracting avoids the overflow that offset + n could have. With size 10 and offset 8, n = 2
  // passes and n = 3 does not.
  return offset <= size_ && n <= size_ - offset;
}

void MemoryBuffer::SetSize(size_t n) {
  if (n > alloc_size_) ReallocMemory(n);
  size_ = n;
}

void MemoryBuffer::Allocate(size_t n) {
  if (alloc_size_ >= n) return;
  ReallocMemory(n);
  KOV_ASSERT_TEXT(size_ <= alloc_size_, "size<=alloc_size");
}

void MemoryBuffer::ReallocMemory(size_t n) {
  // The strict comparison also keeps n above 0, so realloc is never asked for an empty block.
  KOV_ASSERT_TEXT(size_ < n, "size<new_alloc_size");
  uint8_t* block;
  if (owned_) {
    block = static_cast<uint8_t*>(std::realloc(data_, n));
    // A failed realloc leaves the old block valid, and no field has changed yet, so the buffer is
    // still usable after the throw.
    if (block == nullptr) ThrowStorageError();
  } else {
    block = static_cast<uint8_t*>(std::malloc(n));
    if (block == nullptr) ThrowStorageError();
    if (size_ != 0) std::memcpy(block, data_, size_);
  }
  data_ = block;
  alloc_size_ = n;
  owned_ = true;
  KOV_ASSERT_TEXT(size_ <= alloc_size_, "size<=alloc_size");
}

void MemoryBuffer::Assign(const void* src, size_t n) {
  KOV_ASSERT_TEXT(n < kMaxTransfer, "buf_size<2000000000");
  if (n > alloc_size_) {
    Clear();
    auto* block = static_cast<uint8_t*>(std::malloc(n));
    if (block == nullptr) ThrowStorageError();
    data_ = block;
    alloc_size_ = n;
    owned_ = true;
  }
  // src may be this buffer's own bytes: they fit, so no new block is made,
  // but they may overlap where they go.
  if (n != 0) std::memmove(data_, src, n);
  size_ = n;
  KOV_ASSERT_TEXT(size_ <= alloc_size_, "size<=alloc_size");
}

void MemoryBuffer::Append(const void* src, size_t n) {
  KOV_ASSERT_TEXT(n < kMaxTransfer, "buf_size<2000000000");
  if (n == 0) return;
  size_t end = CheckedEnd(size_, n);
  if (end > alloc_size_) {
    // The growth moves the bytes in use from under a source among them.
    const ptrdiff_t own = OwnOffset(src);
    ReallocMemory(AppendGrowth(end, alloc_size_));
    if (own >= 0) src = data_ + own;
  }
  // Source bytes from this buffer end at size_ at the latest, where the destination starts, so the
  // two cannot overlap.
  std::memcpy(data_ + size_, src, n);
  size_ = end;
  KOV_ASSERT_TEXT(size_ <= alloc_size_, "size<=alloc_size");
}

void MemoryBuffer::Copy(void* dst, size_t n) const {
  KOV_ASSERT_TEXT(n < kMaxTransfer, "buf_size<2000000000");
  // The caller is not told how many bytes came; with fewer than n in the buffer, the rest of dst
  // stays as it was.
  size_t count = std::min(n, size_);
  if (count != 0) std::memcpy(dst, data_, count);
}

void MemoryBuffer::Shift(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  // Source and target overlap whenever more bytes stay than go: shifting 10 bytes by 3 moves 7
  // bytes down to the start.
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

bool MemoryBuffer::IsEquals(const MemoryBuffer& a, const MemoryBuffer& b) {
  if (a.size_ != b.size_) return false;
  // Two empty buffers may have null data, which memcmp must not be given.
  return a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0;
}

MemoryOutputStream::~MemoryOutputStream() = default;

void MemoryOutputStream::Write(const void* data, unsigned count) { target_->Append(data, count); }

SeekableMemoryOutputStream::~SeekableMemoryOutputStream() = default;

void SeekableMemoryOutputStream::Write(const void* data, unsigned count) {
  // Writing at the end goes through Append to get its doubling growth, so a series of small writes
  // does not reallocate each time.
  if (_pos == Size()) {
    target_->Append(data, count);
    _pos = Size();
    return;
  }
  KOV_ASSERT(_pos < Size());
  // At position 6 of 10 bytes, a write of 8 ends at 14: four bytes are overwritten and the size
  // grows by four.
  size_t end = CheckedEnd(_pos, count);
  // Overwriting past the end grows to exactly the end, not by doubling. The
  // bytes may come from the target itself: the growth moves them, and they
  // may overlap where they go.
  if (end > Size()) {
    const ptrdiff_t own = target_->OwnOffset(data);
    target_->SetSize(end);
    if (own >= 0) data = target_->Data() + own;
  }
  if (count != 0) std::memmove(target_->Data() + _pos, data, count);
  _pos = end;
}

void SeekableMemoryOutputStream::Seek(unsigned long p) {
  if (p > Size()) throw Exception("The memory pointer cannot be set after the end of the file.");
  _pos = p;
}

SeekableMemoryInputStream::~SeekableMemoryInputStream() = default;

unsigned SeekableMemoryInputStream::Read(void* buffer, unsigned count) {
  size_t s = Size();
  // Seek accepts positions past the end, so this test must precede s - pos_, which would otherwise
  // wrap to a huge count.
  if (pos_ >= s) return 0;
  size_t n = std::min<size_t>(count, s - pos_);
  std::memcpy(buffer, source_->Data() + pos_, n);
  pos_ += n;
  return static_cast<unsigned>(n);
}

unsigned long SeekableMemoryInputStream::Size() { return source_->Size(); }

void SeekableMemoryInputStream::Seek(unsigned long position) { pos_ = position; }

void SeekableMemoryInputStream::SeekToEnd() { pos_ = Size(); }

}  // namespace kov
