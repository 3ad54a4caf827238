// The tagged format: TaggedWriter, TaggedReader and their errors.
#include "kov_taggedio.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "kov_assert.h"
#include "kov_encodings.h"
#include "kov_membuf.h"
#include "kov_unicode_utils.h"
#include "kov_vectors.h"

namespace kov {

// Integers and UTF-16 units go to the wire in memory order.
static_assert(std::endian::native == std::endian::little, "the tagged format is little-endian");

// It holds a NUL in the middle, so it is compared by length with memcmp; a C string comparison
// would stop after three bytes.
const uint8_t valid_signature[kSignatureSize] = {0x74, 0x69, 0x6F, 0x00, 0x01, 0x00};

namespace {

// PutRaw passes both pieces even for an empty element, whose data piece then has length 0.
constexpr size_t kHeaderPieces = 2;
// Pieces of one gathered write that need no heap: pending bytes + header + data.
constexpr size_t kInlinePieces = 8;
constexpr size_t kSkipChunk = 1024;
constexpr unsigned kTransferStackSize = 8192;
// First step of data read beyond the window; later steps double.
constexpr size_t kReadStep = 65536;
// UTF-16 data up to this size is converted without the heap.
constexpr size_t kUnitScratchSize = 1024;
// Width of the size field in a long header. AltNextTag needs it to read what follows the 0xFF
// byte: one tag byte and these four.
constexpr uint32_t kSizeBytes = 4;
constexpr char kTagSizeTooLong[] = "Tag size too long";
constexpr char kUnexpectedEof[] = "Tag stream unexpected eof";
constexpr char kInvalidFormat[] = "Invalid tag stream format";
constexpr char kInvalidTag255[] = "Invalid tag 255";

// Writes the header for a data size and returns its length.
size_t makeHeader(uint8_t* header, Tag tag, size_t dataSize) {
  // Size 240 gives the two bytes [tag][F0]; size 241 gives [FF][tag][F1 00 00 00], although 241
  // would still fit in one byte.
  if (dataSize <= kMaxShortTagSize) {
    header[0] = tag;
    header[1] = static_cast<uint8_t>(dataSize);
    return kShortHeaderSize;
  }
  // PutRaw has already refused sizes above 2^31 - 1, so the narrowing loses nothing.
  const auto size = static_cast<uint32_t>(dataSize);
  header[0] = TAG_LONG;
  header[1] = tag;
  memcpy(header + 2, &size, sizeof(size));
  return kLongHeaderSize;
}

// Copies instead of casting the pointer, because the size field can lie at any address in the
// window and need not be aligned for a 32-bit load.
uint32_t readSize(const uint8_t* p) {
  uint32_t size;
  memcpy(&size, p, sizeof(size));
  return size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

TaggedWriterException::TaggedWriterException(const char* message) : IOException(message) {}
TaggedWriterException::~TaggedWriterException() = default;

TaggedReaderException::TaggedReaderException(const char* message) : IOException(message) {}
TaggedReaderException::~TaggedReaderException() = default;

void ThrowError(const char* text) { throw TaggedReaderException(text); }

void ThrowInvalidTag(Tag need, Tag but) {
  StringBuffer text;
  text.Append("Invalid tag").Append(" [need:");
  text << static_cast<unsigned>(need);
  text.Append(", but:");
  text << static_cast<unsigned>(but);
  text.Append("]");
  throw TaggedReaderException(text.c_str());
}

void ThrowInvalidTagSize(Tag tag, unsigned need, unsigned but) {
  StringBuffer text;
  text.Append("Invalid tag size(");
  text << static_cast<unsigned>(tag);
  text.Append(")").Append(" [need:");
  text << need;
  text.Append(", but:");
  text << but;
  text.Append("]");
  throw TaggedReaderException(text.c_str());
}

// ---------------------------------------------------------------------------
// TaggedWriter

TaggedWriter::~TaggedWriter() { free(_buffer); }

// The pieces go out one by one, so if a later Write throws, the earlier ones are already
// delivered: the destination can be left with a header and no data.
void TaggedWriter::WriteVector(const IOVector* vector, int vector_len) {
  KOV_ASSERT(vector_len>0);
  for (int i = 0; i < vector_len; ++i) Write(vector[i].data, vector[i].length);
}

void TaggedWriter::PutRaw(Tag tag, const void* data, size_t dataSize) {
  KOV_ASSERT(tag!=0 || dataSize==0);
  KOV_ASSERT(tag!=TAG_LONG);
  // Tested before the header is built, because the size is narrowed to 32 bits both there and in
  // the piece lengths below.
  if (dataSize > kMaxTagSize) throw TaggedWriterException(kTagSizeTooLong);
  uint8_t header[kLongHeaderSize];
  // makeHeader fills `header` while this list is being built. For tag 7 with 4 data bytes the
  // pieces are {2, 07 04} and {4, data}.
  const IOVector pieces[kHeaderPieces] = {
      {static_cast<uint32_t>(makeHeader(header, tag, dataSize)), header},
      {static_cast<uint32_t>(dataSize), data},
  };
  internalWriteBuffer(pieces, kHeaderPieces);
}

void TaggedWriter::PutSignature() { PutRaw(kSignatureTag, valid_signature, kSignatureSize); }

void TaggedWriter::PutAnsiChars(Tag tag, const char* s) { PutRaw(tag, s, s != nullptr ? strlen(s) : 0); }

void TaggedWriter::PutAnsiCharsIf(Tag tag, const char* s) {
  if (s != nullptr && *s != '\0') PutAnsiChars(tag, s);
}

void TaggedWriter::PutAnsiCharsUtf8(Tag tag, const char* s) {
  // The converted text has to outlive PutRaw, since an unbuffered writer hands its bytes to Write
  // without copying them.
  LongString ansi;
  Utf8CharsToAnsiLongString(s, ansi);
  PutRaw(tag, ansi.c_str(), static_cast<size_t>(ansi.Length()));
}

void TaggedWriter::PutAnsiCharsUtf8If(Tag tag, const char* s) {
  if (s != nullptr && *s != '\0') PutAnsiCharsUtf8(tag, s);
}

void TaggedWriter::PutAnsiUtf8(Tag tag, const LongString& s) {
  LongString ansi;
  Utf8LongStringToAnsiLongString(s, ansi);
  PutRaw(tag, ansi.c_str(), static_cast<size_t>(ansi.Length()));
}

void TaggedWriter::PutAnsiUtf8(Tag tag, const StringBuffer& b) { PutAnsiUtf8(tag, LongString(b)); }

void TaggedWriter::PutUtf8(Tag tag, const LongString& s) {
  if (s.c_str()[0] == '\0') {
    PutRaw(tag, nullptr, 0);
    return;
  }
  LongString marked;
  ConvertToBomUtf8(s, marked);
  PutRaw(tag, marked.c_str(), static_cast<size_t>(marked.Length()));
}

void TaggedWriter::PutUtf8If(Tag tag, const LongString& s) {
  if (s.c_str()[0] != '\0') PutUtf8(tag, s);
}

void TaggedWriter::PutUtf8If(Tag tag, const LongString& s, const LongString& def) {
  // An empty `s` that differs from `def` still writes an empty element, so a reader can tell a
  // cleared value from one left at its default.
  if (!s.Equals(def)) PutUtf8(tag, s);
}

void TaggedWriter::PutUnicode(Tag tag, const UnicodeString& s) {
  Vector<unsigned short> units;
  UnicodeStringToUtf16(s.c_str(), static_cast<size_t>(s.Length()), units);
  // Three characters give 6 bytes. The size is even by construction, as checkEvenSize demands on
  // the reading side.
  PutRaw(tag, units.Data(), static_cast<size_t>(units.Count()) * sizeof(unsigned short));
}

void TaggedWriter::PutUnicodeUtf8(Tag tag, const LongString& s) {
  const auto bytes = static_cast<size_t>(s.Length());
  // Room for one 16-bit unit per code point. Up to 512 of them fit the 1024-byte scratch array.
  const size_t capacity = utf8CodePointCount(s.c_str(), bytes);
  // Aligned for 16-bit units; larger texts move to a malloc block.
  alignas(char16_t) uint8_t scratch[kUnitScratchSize];
  ExternalBuffer units(scratch, sizeof(scratch));
  units.SetSize(capacity * sizeof(char16_t));
  const size_t produced = utf8ToUtf16Buffer(s.c_str(), bytes, reinterpret_cast<char16_t*>(units.Data()), capacity);
  // The size sent comes from the units really produced, which may be fewer than the capacity
  // reserved.
  PutRaw(tag, units.Data(), produced * sizeof(char16_t));
}

void TaggedWriter::PutUnicodeChars(Tag tag, const wchar_t* s) {
  KOV_ASSERT(sizeof(wchar_t) == 2);
  PutRaw(tag, s, s != nullptr ? wcslen(s) * sizeof(wchar_t) : 0);
}

void TaggedWriter::Put(Tag tag, const MemoryBuffer& b) { PutRaw(tag, b.Data(), b.Size()); }

void TaggedWriter::allocBuffer(size_t n) {
  if (n == _buffer_alloc_size) return;
  // Pending bytes live in the old buffer, so they must go out before it is freed. If this throws,
  // the old buffer and its capacity are still in place.
  Flush();
  free(_buffer);
  // Pointer and capacity are cleared before the new malloc. If that fails, the writer is simply
  // unbuffered and the destructor has nothing stale to free.
  _buffer = nullptr;
  _buffer_alloc_size = 0;
  if (n == 0) return;
  _buffer = static_cast<uint8_t*>(malloc(n));
  if (_buffer == nullptr) ThrowStorageError();
  _buffer_alloc_size = n;
}

void TaggedWriter::Flush() {
  // Also covers the unbuffered writer, which has no pending bytes; no empty Write is made.
  if (_buffer_size == 0) return;
  const size_t pending = _buffer_size;
  // Emptied first: a failing Write leaves the writer usable and empty.
  _buffer_size = 0;
  Write(_buffer, static_cast<unsigned>(pending));
}

void TaggedWriter::Reset() { _buffer_size = 0; }

void TaggedWriter::internalWriteBuffer(const IOVector* pieces, size_t vector_len) {
  KOV_ASSERT(vector_len > 0);
  if (_buffer_alloc_size == 0) {
    WriteVector(pieces, static_cast<int>(vector_len));
    return;
  }
  KOV_ASSERT(_buffer_alloc_size >= _buffer_size);
  size_t total = 0;
  for (size_t i = 0; i < vector_len; ++i) total += pieces[i].length;
  // With a capacity of 16 and 10 bytes pending, an element of 6 bytes in all is copied in and
  // kept. One of 7 is not split: all 17 bytes leave through WriteVector below.
  if (_buffer_alloc_size - _buffer_size >= total) {
    for (size_t i = 0; i < vector_len; ++i) {
      // An empty piece may carry a null pointer, which memcpy must not be given even for length 0.
      if (pieces[i].length == 0) continue;
      memcpy(_buffer + _buffer_size, pieces[i].data, pieces[i].length);
      _buffer_size += pieces[i].length;
    }
    KOV_ASSERT(_buffer_size <= _buffer_alloc_size);
    return;
  }
  // Too big for the free space: pending bytes and the new pieces leave
  // together, the pieces uncopied.
  IOVector inlineList[kInlinePieces];
  Vector<IOVector> heapList;
  const size_t listSize = vector_len + (_buffer_size != 0 ? 1 : 0);
  IOVector* list = inlineList;
  // PutRaw brings two pieces, so with the pending bytes its list has at most three entries. The
  // heap is needed only when a direct caller passes a longer vector.
  if (listSize > kInlinePieces) {
    if (listSize > static_cast<size_t>(INT_MAX)) ThrowStorageError();
    heapList.SetCount(static_cast<int>(listSize));
    list = heapList.Data();
  }
  size_t n = 0;
  // Pending bytes are older than the new pieces and must come first to keep the stream in order.
  if (_buffer_size != 0) list[n++] = {static_cast<uint32_t>(_buffer_size), _buffer};
  for (size_t i = 0; i < vector_len; ++i) list[n++] = pieces[i];
  // Only the count is cleared. The list still points into _buffer, whose bytes stay untouched
  // until WriteVector has used them.
  _buffer_size = 0;
  WriteVector(list, static_cast<int>(n));
}

// ---------------------------------------------------------------------------
// TaggedReader

TaggedReader::~TaggedReader() = default;

void TaggedReader::checkTag(Tag t) {
  ensureTag();
  if (tag != t) ThrowInvalidTag(t, tag);
}

void TaggedReader::checkEvenSize() {
  ensureTag();
  // A size of 5 is reported as need 6, but 5. Size 0 passes and gives an empty text.
  if (tag_size % 2 != 0) ThrowInvalidTagSize(tag, tag_size + 1, tag_size);
}

// A LongString holds at most 2^31 - 1 bytes.
void TaggedReader::checkTextSize() {
  ensureTag();
  if (tag_size > static_cast<uint32_t>(INT_MAX)) ThrowError(kTagSizeTooLong);
}

Tag TaggedReader::NextTag() {
  if (tag_ready) {
    // Cleared before the skip, so that if the input ends inside the data, the next call does not
    // try to skip the same element again.
    tag_ready = false;
    SkipBytes(tag_size);
  }
  if (input_size == 0) NextInput();
  // Six bytes are enough for either header form. With fewer, the header may run past the window,
  // so the slower path takes it piece by piece, even if a short header would have fitted.
  if (input_size < kLongHeaderSize) return AltNextTag();
  KOV_ASSERT(next_input);
  tag_ready = true;
  if (next_input[0] == TAG_LONG) {
    tag = next_input[1];
    tag_size = readSize(next_input + 2);
    advance(kLongHeaderSize);
  } else {
    tag = next_input[0];
    tag_size = next_input[1];
    advance(kShortHeaderSize);
  }
  return tag;
}

Tag TaggedReader::AltNextTag() {
  // The end-of-input element is set up first. It is the result when no byte is left, and it also
  // stays current if the header breaks off and InternalRead throws.
  tag_ready = true;
  tag = 0;
  tag_size = 0;
  uint8_t first;
  if (input_size != 0) {
    first = next_input[0];
    advance(1);
  } else if (Read(&first, 1) == 0) {
    return 0;
  }
  if (first == TAG_LONG) {
    uint8_t rest[1 + kSizeBytes];
    // The header may straddle the window: if FF 07 was left there, 07 comes from the window and
    // the four size bytes from Read.
    InternalRead(rest, sizeof(rest));
    tag = rest[0];
    tag_size = readSize(rest + 1);
  } else {
    uint8_t size;
    InternalRead(&size, 1);
    tag = first;
    tag_size = size;
  }
  return tag;
}

Tag TaggedReader::CurrentTag() {
  ensureTag();
  return tag;
}

unsigned TaggedReader::CurrentTagSize() {
  ensureTag();
  return tag_size;
}

void TaggedReader::InternalRead(void* buffer, unsigned buffer_size) {
  KOV_ASSERT(buffer_size==0 || buffer!=0);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t left = buffer_size;
  // For a request of 10 bytes with 3 left in the window, 3 are copied from it and 7 are asked of
  // Read.
  const size_t fromWindow = std::min(left, input_size);
  if (fromWindow != 0) {
    memcpy(out, next_input, fromWindow);
    advance(fromWindow);
    out += fromWindow;
    left -= fromWindow;
  }
  // Read may deliver less than it was asked for, so it is called until the request is filled; only
  // a count of 0 means the end.
  while (left != 0) {
    const unsigned got = Read(out, static_cast<unsigned>(left));
    if (got == 0) ThrowError(kUnexpectedEof);
    out += got;
    // Capped so that `left` cannot wrap below zero and keep the loop running.
    left -= std::min<size_t>(got, left);
  }
}

void TaggedReader::SkipBytes(unsigned n) {
  if (input_size >= n) {
    advance(n);
    return;
  }
  uint8_t scratch[kSkipChunk];
  // Skipping 2500 bytes past the window takes two chunks of 1024 and then 452. InternalRead uses
  // up the window first and raises the end-of-input error if the bytes are not there.
  for (unsigned i = 0; i < n / kSkipChunk; ++i) InternalRead(scratch, kSkipChunk);
  InternalRead(scratch, n % kSkipChunk);
}

// The storage is sized at once only for data already in the window; beyond
// it, it grows in doubling steps as the bytes arrive, so a forged size costs
// at most about twice the input that really exists.
template <class Resize>
void TaggedReader::readGrowing(Resize&& resize) {
  const uint32_t n = tag_size;
  // From here on the data counts as consumed, even if a read below fails; the next header is
  // parsed wherever the input then stands.
  tag_ready = false;
  if (n <= input_size) {
    // Called for size 0 too, so that an empty element empties the destination.
    uint8_t* out = resize(n);
    if (n != 0) memcpy(out, next_input, n);
    advance(n);
    return;
  }
  size_t have = 0;
  while (have < n) {
    // With an empty window, 200000 bytes arrive in steps of 65536, 65536 and 68928; the last is
    // cut to what is left.
    const size_t step = std::min<size_t>(n - have, std::max(kReadStep, have));
    // The pointer is taken anew in each round because growing may move the storage. `resize` must
    // keep the first `have` bytes.
    uint8_t* out = resize(have + step);
    InternalRead(out + have, static_cast<unsigned>(step));
    have += step;
  }
}

void TaggedReader::readData(MemoryBuffer& b) {
  // Fills the caller's buffer directly: if the input ends early, it keeps its new size and only
  // part of the data.
  readGrowing([&b](size_t n) {
    b.SetSize(n);
    return b.Data();
  });
}

void TaggedReader::GetRaw(void* data, unsigned data_size) {
  KOV_ASSERT(data_size==0 || data!=0);
  ensureTag();
  if (tag_size != data_size) ThrowInvalidTagSize(tag, data_size, tag_size);
  tag_ready = false;
  InternalRead(data, data_size);
}

void TaggedReader::GetRaw(Tag t, void* data, unsigned data_size) {
  checkTag(t);
  GetRaw(data, data_size);
}

void TaggedReader::GetEx(void* data, unsigned max_size) {
  KOV_ASSERT(max_size==0 || data!=0);
  ensureTag();
  const uint32_t size = tag_size;
  tag_ready = false;
  // With max_size 4, a 6-byte element gives its first 4 bytes and the other 2 are skipped, so the
  // reader ends up at the next header.
  if (size >= max_size) {
    InternalRead(data, max_size);
    SkipBytes(size - max_size);
    return;
  }
  auto* out = static_cast<uint8_t*>(data);
  // The zeros go to the high end of a little-endian number: 01 02 read into four bytes is 513. The
  // sign is not extended, so a two-byte -1 becomes 65535.
  memset(out + size, 0, max_size - size);
  InternalRead(out, size);
}

void TaggedReader::GetEx(Tag t, void* data, unsigned max_size) {
  checkTag(t);
  GetEx(data, max_size);
}

void TaggedReader::GetBool(bool& value, bool def) {
  ensureTag();
  if (tag_size > 1) ThrowInvalidTagSize(tag, 1, tag_size);
  if (tag_size == 0) {
    // No read follows that would consume the empty element, so it is marked as consumed here. The
    // end of the input has size 0 as well and also gives `def`.
    tag_ready = false;
    value = def;
    return;
  }
  uint8_t byte;
  GetRaw(&byte, 1);
  value = byte != 0;
}

void TaggedReader::GetAnsiChars(char* str, unsigned max_size) {
  KOV_ASSERT(str);
  KOV_ASSERT(max_size>0);
  ensureTag();
  const uint32_t size = tag_size;
  // One byte is kept for the NUL: with max_size 8, a 10-byte element gives 7 characters and 3 are
  // skipped. With max_size 1 the result is "".
  const unsigned copied = std::min(size, max_size - 1);
  tag_ready = false;
  // Zeroed first: when the input ends inside the element, the bytes that
  // came are still a terminated text.
  memset(str, 0, copied + 1);
  InternalRead(str, copied);
  SkipBytes(size - copied);
}

void TaggedReader::GetAnsiChars(Tag t, char* str, unsigned max_size) {
  checkTag(t);
  GetAnsiChars(str, max_size);
}

void TaggedReader::GetAnsi(LongString& s) {
  checkTextSize();
  // Filled apart from `s`, so a read cut short leaves `s` as it was.
  LongString text;
  readGrowing([&text](size_t n) {
    text.SetLength(static_cast<int>(n));
    return reinterpret_cast<uint8_t*>(text.data());
  });
  s = text;
}

void TaggedReader::GetAnsi(Tag t, LongString& s) {
  checkTag(t);
  GetAnsi(s);
}

LongString TaggedReader::GetAnsi() {
  LongString s;
  GetAnsi(s);
  return s;
}

void TaggedReader::GetUtf8(LongString& s) {
  // The raw bytes are read apart, so `s` is not touched until the whole element has arrived.
  LongString raw;
  GetAnsi(raw);
  GetBomUtf8(raw, s);
}

void TaggedReader::GetUtf8(Tag t, LongString& s) {
  checkTag(t);
  GetUtf8(s);
}

void TaggedReader::GetUnicodeAsUtf8(LongString& s) {
  checkEvenSize();
  alignas(char16_t) uint8_t scratch[kUnitScratchSize];
  ExternalBuffer data(scratch, sizeof(scratch));
  readData(data);
  const auto* units = reinterpret_cast<const char16_t*>(data.Data());
  const size_t count = data.Size() / sizeof(char16_t);
  const size_t size = utf16ToUtf8BufferSize(units, count);
  // A 16-bit unit can take three bytes in UTF-8, so the text can pass the limit although the
  // element did not. The element is already consumed by then.
  if (size > static_cast<size_t>(INT_MAX)) ThrowError(kTagSizeTooLong);
  LongString text;
  text.SetLength(static_cast<int>(size));
  if (size != 0) utf16ToUtf8Buffer(units, count, text.data(), size);
  s = text;
}

void TaggedReader::GetUnicodeAsUtf8(Tag t, LongString& s) {
  checkEvenSize();
  checkTag(t);
  GetUnicodeAsUtf8(s);
}

void TaggedReader::GetUnicode(UnicodeString& s) {
  checkEvenSize();
  alignas(unsigned short) uint8_t scratch[kUnitScratchSize];
  ExternalBuffer data(scratch, sizeof(scratch));
  readData(data);
  UnicodeString text;
  Utf16ToUnicodeString(reinterpret_cast<const unsigned short*>(data.Data()), data.Size() / sizeof(unsigned short),
                       text);
  s = text;
}

void TaggedReader::Get(MemoryBuffer& b) {
  ensureTag();
  readData(b);
}

void TaggedReader::Get(Tag t, MemoryBuffer& b) {
  checkTag(t);
  Get(b);
}

void TaggedReader::Get(TaggedReadable& r) {
  ensureTag();
  r.ReadAsTag(tag, *this);
}

void TaggedReader::Get(Tag t, TaggedReadable& r) { r.ReadAsTag(t, *this); }

// 0xFF is never a tag and tag 0 never carries data: the writer would refuse
// the copy as a broken precondition, but the fault is the input's.
void TaggedReader::checkWritable() {
  // A long header that starts FF FF parses to this tag.
  if (tag == TAG_LONG) ThrowError(kInvalidTag255);
  if (tag == 0 && tag_size != 0) ThrowInvalidTagSize(tag, 0, tag_size);
}

void TaggedReader::TransferTag(TaggedWriter& w) {
  ensureTag();
  checkWritable();
  if (tag_size > input_size) {
    AltTransferTag(w);
    return;
  }
  // The data goes from the window to the writer without a copy. At the end of the input this
  // writes an empty element of tag 0, so a caller copying a whole stream has to stop at tag 0
  // itself.
  w.PutRaw(tag, next_input, tag_size);
  // Done only after the write: if PutRaw throws, the element is still current and unread.
  advance(tag_size);
  tag_ready = false;
}

void TaggedReader::AltTransferTag(TaggedWriter& w) {
  KOV_ASSERT(tag_ready);
  // Repeated here because this method can also be called directly.
  checkWritable();
  const Tag t = tag;
  if (tag_size <= kTransferStackSize) {
    uint8_t scratch[kTransferStackSize];
    const uint32_t size = tag_size;
    // Unlike the window path, this consumes the element before the write, so its data is lost to
    // the reader if PutRaw throws.
    GetRaw(scratch, size);
    w.PutRaw(t, scratch, size);
    return;
  }
  // The writer would refuse it anyway; do not read it all first.
  if (tag_size > kMaxTagSize) throw TaggedWriterException(kTagSizeTooLong);
  MemoryBuffer data;
  readData(data);
  w.PutRaw(t, data.Data(), data.Size());
}

void TaggedReader::GetSignature() {
  ensureTag();
  // A wrong tag or size leaves the element current; wrong signature bytes are found only after it
  // has been consumed.
  if (tag != kSignatureTag || tag_size != kSignatureSize) ThrowError(kInvalidFormat);
  uint8_t signature[kSignatureSize];
  tag_ready = false;
  InternalRead(signature, kSignatureSize);
  if (memcmp(signature, valid_signature, kSignatureSize) != 0) ThrowError(kInvalidFormat);
}

void TaggedReader::Reset() {
  next_input = nullptr;
  input_size = 0;
  // The old tag and tag_size stay behind but are not used: the next access finds no current
  // element and parses a new header.
  tag_ready = false;
}

bool TaggedReader::ContainsSignature(const void* p, unsigned n) {
  const auto* b = static_cast<const uint8_t*>(p);
  // The length is tested before any byte is looked at: 8 bytes for the short form, 12 for the long
  // one below.
  if (n >= kShortHeaderSize + kSignatureSize && b[0] == kSignatureTag)
    return memcmp(b + kShortHeaderSize, valid_signature, kSignatureSize) == 0;
  if (n >= kLongHeaderSize + kSignatureSize && b[0] == TAG_LONG && b[1] == kSignatureTag)
    return memcmp(b + kLongHeaderSize, valid_signature, kSignatureSize) == 0;
  return false;
}

bool TaggedReader::ContainsTag(Tag t, const void* p, unsigned n) {
  const auto* b = static_cast<const uint8_t*>(p);
  // FF 07 alone does not yet match tag 7; all six bytes of the long header must be there.
  return n >= kShortHeaderSize && (b[0] == t || (b[0] == TAG_LONG && n >= kLongHeaderSize && b[1] == t));
}

bool TaggedReader::ContainsEmptyTag(Tag t, const void* p, unsigned n) {
  const auto* b = static_cast<const uint8_t*>(p);
  // An empty element written with a long header, such as FF 07 00 00 00 00, does not count here.
  return n >= kShortHeaderSize && b[0] == t && b[1] == 0;
}

}  // namespace kov
