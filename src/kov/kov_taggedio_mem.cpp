#include "kov_taggedio_mem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "kov_assert.h"
#include "kov_except.h"

namespace kov {

namespace {

constexpr size_t kGrowthExtra = 256;

// Logs what a destructor cannot pass on.
void LogDestructorError(const std::exception& e) noexcept {
  try {
    Exception::writeLog(e);
  } catch (...) {
    // Logging itself failed (no memory): nothing more can be done here.
  }
}

// n + 2 x held + 256 in size_t; a wrapped sum would name a smaller block than
// the bytes need, so it saturates instead.
size_t GrowthTarget(size_t held, size_t n) {
  size_t target;
  if (__builtin_mul_overflow(held, size_t{2}, &target) ||
      __builtin_add_overflow(target, n, &target) ||
      __builtin_add_overflow(target, kGrowthExtra, &target)) {
    return SIZE_MAX;
  }
  return target;
}

uint8_t* Reallocate(uint8_t* block, size_t n) {
  auto* grown = static_cast<uint8_t*>(std::realloc(block, n));
  if (grown == nullptr) ThrowStorageError();
  return grown;
}

// Delivers the pieces one Write each, as the base does, but all or none: they
// are a header and its data (after any pending bytes), and a header left
// without its data would start a broken element. When a piece fails, `undo`
// takes back the ones before it.
template <class Undo>
void WriteWhole(TaggedWriter& w, const IOVector* vector, int vector_len, Undo&& undo) {
  KOV_ASSERT(vector_len>0);
  try {
    for (int i = 0; i < vector_len; ++i) w.Write(vector[i].data, vector[i].length);
  } catch (...) {
    undo();
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TaggedWriter and TaggedReader operations on the memory adapters

void TaggedWriter::Put(Tag tag, MemoryTaggedWriter& inner) {
  // The inner content would be read while this very block grows under it.
  KOV_ASSERT_TEXT(static_cast<TaggedWriter*>(&inner) != this, "&inner != this");
  MemoryBlock content;
  inner.GetMemory(content);
  PutRaw(tag, content.data, content.size);
}

void TaggedWriter::Transfer(MemoryTaggedWriter& inner) {
  KOV_ASSERT_TEXT(static_cast<TaggedWriter*>(&inner) != this, "&inner != this");
  MemoryBlock content;
  inner.GetMemory(content);
  if (content.size == 0) return;
  KOV_ASSERT_TEXT(content.size <= UINT32_MAX, "block.size <= UINT32_MAX");
  IOVector piece{static_cast<uint32_t>(content.size), content.data};
  internalWriteBuffer(&piece, 1);
}

void TaggedReader::Get(MemoryTaggedReader& reader) {
  KOV_ASSERT_TEXT(static_cast<TaggedReader*>(&reader) != this, "&reader != this");
  ensureTag();
  // Consumed even when the read fails part-way, as the other Gets do.
  tag_ready = false;
  reader.load(*this, tag_size, input_size);
}

void TaggedReader::Get(Tag t, MemoryTaggedReader& reader) {
  checkTag(t);
  Get(reader);
}

// ---------------------------------------------------------------------------
// TaggedBufferWriter / TaggedBufferReader

TaggedBufferWriter::~TaggedBufferWriter() {
  try {
    Flush();
  } catch (const std::exception& e) {
    LogDestructorError(e);
  }
}

void TaggedBufferWriter::Write(const void* data, unsigned count) { _target->Append(data, count); }

void TaggedBufferWriter::WriteVector(const IOVector* vector, int vector_len) {
  const size_t before = _target->Size();
  WriteWhole(*this, vector, vector_len, [&] { _target->SetSize(before); });
}

TaggedBufferReader::~TaggedBufferReader() = default;

void TaggedBufferReader::SetBuffer(const void* data, size_t size) {
  _data = static_cast<const uint8_t*>(data);
  _remaining = size;
  Reset();
}

unsigned TaggedBufferReader::Read(void* buffer, unsigned count) {
  size_t n = std::min<size_t>(count, _remaining);
  if (n == 0) return 0;
  std::memcpy(buffer, _data, n);
  _data += n;
  _remaining -= n;
  return static_cast<unsigned>(n);
}

void TaggedBufferReader::NextInput() {
  next_input = _data;
  input_size = _remaining;
  _data = nullptr;
  _remaining = 0;
}

// ---------------------------------------------------------------------------
// MemoryTaggedWriter

MemoryTaggedWriter::~MemoryTaggedWriter() { std::free(_dynamic_buffer); }

void MemoryTaggedWriter::Write(const void* data, unsigned n) {
  if (n == 0) return;
  if (_dynamic_alloc_size - _dynamic_size < n) {
    size_t needed = size_t{_dynamic_size} + n;
    if (needed > UINT32_MAX) ThrowStorageError();
    size_t target = std::min<size_t>(GrowthTarget(_dynamic_size, n), UINT32_MAX);
    _dynamic_buffer = Reallocate(_dynamic_buffer, target);
    _dynamic_alloc_size = static_cast<uint32_t>(target);
  }
  std::memcpy(_dynamic_buffer + _dynamic_size, data, n);
  _dynamic_size += n;
}

void MemoryTaggedWriter::WriteVector(const IOVector* vector, int vector_len) {
  const uint32_t before = _dynamic_size;
  WriteWhole(*this, vector, vector_len, [&] { _dynamic_size = before; });
}

void MemoryTaggedWriter::Clear() {
  std::free(_dynamic_buffer);
  _dynamic_buffer = nullptr;
  _dynamic_size = 0;
  _dynamic_alloc_size = 0;
  _buffer_size = 0;
}

void MemoryTaggedWriter::Reset() {
  _buffer_size = 0;
  _dynamic_size = 0;
}

void MemoryTaggedWriter::ReallocDynamicBuffer(unsigned n) {
  if (_dynamic_alloc_size >= n) return;
  _dynamic_buffer = Reallocate(_dynamic_buffer, n);
  _dynamic_alloc_size = n;
}

void MemoryTaggedWriter::GetMemory(MemoryBlock& m) {
  if (_dynamic_buffer != nullptr && _dynamic_size != 0) {
    // Pending bytes belong behind the block's: move them in first.
    Flush();
    m = {_dynamic_buffer, _dynamic_size};
  } else {
    m = {_buffer, _buffer_size};
  }
}

void MemoryTaggedWriter::AssignTo(MemoryBuffer& b) {
  MemoryBlock content;
  GetMemory(content);
  b.Assign(content.data, content.size);
}

size_t MemoryTaggedWriter::AssignTo(void* dst, size_t max_size) {
  MemoryBlock block;
  GetMemory(block);
  KOV_ASSERT(block.size <= max_size);
  if (block.size != 0) std::memcpy(dst, block.data, block.size);
  return block.size;
}

// ---------------------------------------------------------------------------
// MemoryTaggedReader

MemoryTaggedReader::~MemoryTaggedReader() { std::free(_dynamic_buffer); }

void MemoryTaggedReader::freeDynamic() {
  std::free(_dynamic_buffer);
  _dynamic_buffer = nullptr;
  _dynamic_alloc_size = 0;
}

uint8_t* MemoryTaggedReader::AllocBuffer(unsigned n) {
  // A window left over from the previous block would be parsed over the new
  // bytes.
  TaggedReader::Reset();
  _read_pos = 0;
  if (_dynamic_buffer != nullptr && _dynamic_alloc_size >= n) {
    _data_size = n;
    return _dynamic_buffer;
  }
  if (n <= kStaticSize) {
    _data_size = n;
    return _static_buffer;
  }
  _data_size = 0;
  freeDynamic();
  auto* fresh = static_cast<uint8_t*>(std::malloc(n));
  if (fresh == nullptr) ThrowStorageError();
  _dynamic_buffer = fresh;
  _dynamic_alloc_size = n;
  _data_size = n;
  return fresh;
}

void MemoryTaggedReader::load(TaggedReader& source, uint32_t n, size_t available) {
  // What the window already holds is real; beyond it the block at most
  // doubles per step, so a lying size runs out of input before it can ask
  // for much more memory than was received.
  uint32_t got = static_cast<uint32_t>(std::min<size_t>(n, std::max<size_t>(available, kStaticSize)));
  try {
    source.InternalRead(AllocBuffer(got), got);
    while (got < n) {
      uint32_t step = std::min(n - got, std::max(got, kStaticSize));
      uint32_t size = got + step;
      if (_dynamic_alloc_size < size) {
        if (_dynamic_buffer != nullptr) {
          _dynamic_buffer = Reallocate(_dynamic_buffer, size);
        } else {
          auto* fresh = static_cast<uint8_t*>(std::malloc(size));
          if (fresh == nullptr) ThrowStorageError();
          std::memcpy(fresh, _static_buffer, got);
          _dynamic_buffer = fresh;
        }
        _dynamic_alloc_size = size;
      }
      source.InternalRead(_dynamic_buffer + got, step);
      got = size;
      _data_size = got;
    }
  } catch (...) {
    // Half a block is no stream: leave the reader empty.
    Clear();
    throw;
  }
}

void MemoryTaggedReader::Clear() {
  _read_pos = 0;
  _data_size = 0;
  freeDynamic();
  TaggedReader::Reset();
}

unsigned MemoryTaggedReader::Read(void* buffer, unsigned n) {
  if (_read_pos >= _data_size) return 0;
  unsigned count = std::min(n, _data_size - _read_pos);
  if (count != 0) std::memcpy(buffer, block() + _read_pos, count);
  _read_pos += count;
  return count;
}

void MemoryTaggedReader::NextInput() {
  next_input = block() + _read_pos;
  input_size = _data_size - _read_pos;
  _data_size = 0;
  _read_pos = 0;
}

// ---------------------------------------------------------------------------
// StreamTaggedWriter

StreamTaggedWriter::StreamTaggedWriter(OutputStream* s) : stream(s) { allocBuffer(kBufferSize); }

StreamTaggedWriter::~StreamTaggedWriter() {
  if (stream == nullptr || _buffer_size == 0) return;
  unsigned size = static_cast<unsigned>(_buffer_size);
  _buffer_size = 0;
  try {
    stream->Write(_buffer, size);
  } catch (const std::exception& e) {
    LogDestructorError(e);
  }
}

void StreamTaggedWriter::Write(const void* data, unsigned count) {
  KOV_ASSERT(stream);
  stream->Write(data, count);
}

void StreamTaggedWriter::WriteVector(const IOVector* vector, int vector_len) {
  KOV_ASSERT(stream);
  stream->WriteVector(vector, vector_len);
}

void StreamTaggedWriter::SetStream(OutputStream* s) {
  if (stream != nullptr && _buffer_size != 0) Flush();
  stream = s;
  _buffer_size = 0;
}

// ---------------------------------------------------------------------------
// StreamTaggedReader

StreamTaggedReader::~StreamTaggedReader() = default;

void StreamTaggedReader::SetStream(InputStream* s) {
  Reset();
  stream = s;
}

bool StreamTaggedReader::HasNextData() {
  KOV_ASSERT(stream);
  return input_size != 0 || stream->Available() != 0;
}

unsigned StreamTaggedReader::Read(void* buffer, unsigned size) {
  KOV_ASSERT(stream);
  return stream->Read(buffer, size);
}

void StreamTaggedReader::NextInput() {
  KOV_ASSERT(stream);
  next_input = window;
  input_size = stream->Read(window, kWindowSize);
}

}  // namespace kov
