/*
 * Splits a byte stream into tagged elements with a small state machine that can stop at any point
 * and resume when more bytes arrive. Each step asks has() before it reads, and the state records
 * which part of the element comes next. The one element object is reused: its getters take data
 * straight from the source and set its size to 0, and whatever size remains tells the following
 * next() how much to skip.
 */
#include "kov_niotagged.h"

#include <climits>
#include <cstring>

#include "kov_assert.h"
#include "kov_taggedio_mem.h"
#include "kov_unicode_utils.h"

namespace kov {

namespace {

constexpr unsigned kLongSizeBytes = 4;

constexpr char kTagSizeTooLong[] = "Tag size too long";

// Each byte is widened before shifting, since a plain uint8_t would promote to signed int and
// could overflow at 24 bits. Bytes 0, 1, 0, 0 give 256.
uint32_t LoadLittleEndian32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

void TagReader::checkTag(Tag t) {
  if (tag != t) ThrowInvalidTag(t, tag);
}

// The size is checked before any byte is taken, so on a mismatch the data stays whole for another
// getter or for next() to skip.
void TagReader::get(void* p, unsigned n) {
  if (size != n) ThrowInvalidTagSize(tag, n, size);
  source->read(p, size);
  size = 0;
}

void TagReader::getUtf8(LongString& out) {
  // SetLength of a negative length would leave the shared empty block to be
  // written into.
  if (size > static_cast<uint32_t>(INT_MAX)) ThrowError(kTagSizeTooLong);
  LongString raw;
  int length = static_cast<int>(size);
  raw.SetLength(length);
  if (length != 0) source->read(raw.data(), size);
  size = 0;
  GetBomUtf8(raw, out);
}

void TagReader::get(MemoryTaggedReader& reader) {
  uint8_t* block = reader.AllocBuffer(size);
  source->read(block, size);
  size = 0;
}

void TagReader::checkSignature() {
  if (tag != kSignatureTag) ThrowInvalidTag(kSignatureTag, tag);
  if (size != kSignatureSize) ThrowError("Invalid tag stream format");
  uint8_t data[kSignatureSize];
  source->read(data, kSignatureSize);
  size = 0;
  if (std::memcmp(data, valid_signature, kSignatureSize) != 0) ThrowError("Invalid tag stream format");
}

NioTaggedReader::~NioTaggedReader() = default;

TagReader* NioTaggedReader::next() {
  switch (state) {
    case kHeader: {
      read(nullptr, current.size);
      // Cleared before the early return below; otherwise a call that finds no full header would
      // make the next one drop the same count again, out of the following element.
      current.size = 0;
      if (!has(kShortHeaderSize)) return nullptr;
      uint8_t header[kShortHeaderSize];
      read(header, kShortHeaderSize);
      if (header[0] == TAG_LONG) {
        current.tag = header[1];
        state = kLongSize;
        return takeLongSize();
      }
      current.tag = header[0];
      current.size = header[1];
      state = kData;
      return awaitData();
    }
    case kLongSize:
      return takeLongSize();
    case kData:
      return awaitData();
    default:
      KOV_ASSERT(false);
  }
}

TagReader* NioTaggedReader::takeLongSize() {
  if (!has(kLongSizeBytes)) return nullptr;
  uint8_t size[kLongSizeBytes];
  read(size, kLongSizeBytes);
  current.size = LoadLittleEndian32(size);
  state = kData;
  return awaitData();
}

TagReader* NioTaggedReader::awaitData() {
  // Checked before has(), so an oversized element fails at once instead of waiting for data. The
  // state stays kData, which is why later calls fail again.
  if (current.size > max_tag_size) ThrowError(kTagSizeTooLong);
  if (!has(current.size)) return nullptr;
  state = kHeader;
  return &current;
}

}  // namespace kov
