// The tagged binary format and its abstract writer and pull reader.
//
// A tagged stream is a sequence of elements and nothing else; each element is
// a header and its data bytes (numbers little-endian):
//   short header  [tag u8][size u8]                written for sizes 0..240
//   long header   [0xFF][tag u8][size u32]         written for 241..2^31-1
// Readers accept either form for any size. 0xFF is never a tag, and tag 0
// never carries data: a reader returns tag 0, size 0 at the end of its input.
// A stream that carries a signature starts with the element
// C9 06 74 69 6F 00 01 00 (tag 201, the six bytes of kov::valid_signature).
//
// Value layouts: integers are their little-endian bytes; a boolean is one
// byte; ANSI text is Windows-1251 bytes; marked UTF-8 is the Windows-1251
// bytes when they carry the text exactly, else 07 0B and the UTF-8 bytes (a
// text that itself begins with 07 0B is always marked); UTF-16 text is one
// little-endian unit per character (low 16 bits, no surrogate pairs); a
// nested block is a whole tagged stream in one element.
//
// Writers and readers take no locks: one object belongs to one thread at a
// time. Broken preconditions go to kov::assertFailHook (kov::Exception);
// failed allocations throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kov_except.h"
#include "kov_streamio.h"
#include "kov_strings.h"

namespace kov {

class MemoryBuffer;
class MemoryTaggedWriter;
class MemoryTaggedReader;

using Tag = uint8_t;

// First byte of a long header; never a tag.
constexpr Tag TAG_LONG = 0xFF;
constexpr size_t kShortHeaderSize = 2;
constexpr size_t kLongHeaderSize = 6;
// Largest data size written with a short header.
constexpr size_t kMaxShortTagSize = 240;
// Largest data size a writer accepts (2^31 - 1).
constexpr size_t kMaxTagSize = 0x7FFFFFFF;

constexpr Tag kSignatureTag = 201;
constexpr size_t kSignatureSize = 6;
// 74 69 6F 00 01 00: "tio", a NUL, then 1, 0.
extern const uint8_t valid_signature[kSignatureSize];

// Raised by writers: "Tag size too long".
class TaggedWriterException : public IOException {
 public:
  explicit TaggedWriterException(const char* message);
  ~TaggedWriterException() override;
};

// Raised by readers for malformed or unexpected input.
class TaggedReaderException : public IOException {
 public:
  explicit TaggedReaderException(const char* message);
  ~TaggedReaderException() override;
};

// The readers' messages, all as kov::TaggedReaderException:
//   ThrowError             the text itself
//   ThrowInvalidTag        "Invalid tag [need:7, but:0]"
//   ThrowInvalidTagSize    "Invalid tag size(7) [need:4, but:2]"
[[noreturn]] void ThrowError(const char* text);
[[noreturn]] void ThrowInvalidTag(Tag need, Tag but);
[[noreturn]] void ThrowInvalidTagSize(Tag tag, unsigned need, unsigned but);

class TaggedWriter;
class TaggedReader;

// An object that writes itself as one element of a writer.
class TaggedWritable {
 public:
  virtual void WriteAsTag(Tag tag, TaggedWriter& writer) = 0;

 protected:
  ~TaggedWritable() = default;
};

// An object that reads itself from the element `tag` of a reader.
class TaggedReadable {
 public:
  virtual void ReadAsTag(Tag tag, TaggedReader& reader) = 0;

 protected:
  ~TaggedReadable() = default;
};

// ---------------------------------------------------------------------------
// TaggedWriter: builds elements and hands them to a subclass's Write /
// WriteVector, either at once (unbuffered, the default) or gathered in an
// internal buffer given by allocBuffer.
//
// Every Put writes exactly one element (the If forms may write none) by the
// PutRaw rules: tag 0 with data fails "tag!=0 || dataSize==0", tag 0xFF fails
// "tag!=TAG_LONG", data above 2^31 - 1 bytes raises TaggedWriterException
// "Tag size too long"; in each case nothing is written. The header is built
// on the stack and the data is never copied on the unbuffered path.
//
// An exception from Write / WriteVector reaches the caller; pending bytes
// handed to that call are gone and the writer stays usable and empty.
class TaggedWriter {
 public:
  TaggedWriter() noexcept = default;
  TaggedWriter(const TaggedWriter&) = delete;
  TaggedWriter& operator=(const TaggedWriter&) = delete;
  // Frees the internal buffer. Pending bytes are dropped: a subclass that
  // must deliver them flushes in its own destructor.
  virtual ~TaggedWriter();

  // Delivers bytes to the destination. Must accept size 0 (data may be null):
  // the data piece of an empty element arrives that way.
  virtual void Write(const void* data, unsigned size) = 0;
  // Delivers the pieces in order; the default calls Write once per piece.
  // vector_len below 1 fails "vector_len>0".
  virtual void WriteVector(const IOVector* vector, int vector_len);

  void PutRaw(Tag tag, const void* data, size_t dataSize);
  void PutSignature();

  // Windows-1251 text as it is, strlen(s) bytes; null gives an empty element.
  void PutAnsiChars(Tag tag, const char* s);
  // Nothing at all for null or "".
  void PutAnsiCharsIf(Tag tag, const char* s);
  // UTF-8 text sent as Windows-1251 ('?' where it has no form).
  void PutAnsiCharsUtf8(Tag tag, const char* s);
  void PutAnsiCharsUtf8If(Tag tag, const char* s);
  void PutAnsiUtf8(Tag tag, const LongString& s);
  void PutAnsiUtf8(Tag tag, const StringBuffer& b);

  // Marked UTF-8 (ConvertToBomUtf8). A text whose first byte is NUL gives an
  // empty element.
  void PutUtf8(Tag tag, const LongString& s);
  // Nothing for an empty text.
  void PutUtf8If(Tag tag, const LongString& s);
  // Nothing when s.Equals(def); else as PutUtf8.
  void PutUtf8If(Tag tag, const LongString& s, const LongString& def);

  // UTF-16 units, 2 bytes per character.
  void PutUnicode(Tag tag, const UnicodeString& s);
  // The UTF-16 units of a UTF-8 text; a sequence cut off at the end is dropped.
  void PutUnicodeUtf8(Tag tag, const LongString& s);
  // Only for a 16-bit wchar_t; on Linux it fails "sizeof(wchar_t) == 2".
  void PutUnicodeChars(Tag tag, const wchar_t* s);

  // A nested block: the whole content of `inner` as the data. This and
  // Transfer are defined with the memory adapters.
  void Put(Tag tag, MemoryTaggedWriter& inner);
  void Put(Tag tag, const MemoryBuffer& b);
  // Appends the content of `inner` as it is, without an element of its own.
  void Transfer(MemoryTaggedWriter& inner);

  // Gives the writer an internal buffer of exactly n bytes (0: unbuffered).
  // Same capacity: nothing. Otherwise pending bytes are delivered first.
  void allocBuffer(size_t n);
  // Delivers pending bytes with one Write.
  void Flush();
  // Drops pending bytes without delivering them.
  void Reset();

  // The one path by which elements leave the writer. Unbuffered: straight to
  // WriteVector. Buffered: copied in when they fit the free space (a write
  // that exactly fills the buffer is kept); otherwise the pending bytes and
  // the pieces leave together in one WriteVector, uncopied.
  void internalWriteBuffer(const IOVector* pieces, size_t vector_len);

 protected:
  uint8_t* _buffer = nullptr;
  // Pending bytes in _buffer.
  size_t _buffer_size = 0;
  // Capacity of _buffer; 0 means unbuffered.
  size_t _buffer_alloc_size = 0;
};

// ---------------------------------------------------------------------------
// TaggedReader: parses elements in place from a window of input bytes that a
// subclass refills (NextInput) and reads past the window through Read.
//
// Every Get first makes sure an element is current (NextTag when none is).
// A form with a Tag argument raises ThrowInvalidTag(argument, tag) on a
// mismatch; exact-size forms raise ThrowInvalidTagSize. Both are raised
// before any data is consumed, and the element stays current. Otherwise the
// Get consumes the whole data part. At the end of the input the current
// element is tag 0, size 0. The end inside a header or data raises
// "Tag stream unexpected eof".
//
// Sizes come from the input: no Get allocates for data it has not seen.
// Data wholly in the window is sized at once; beyond it the destination grows
// in bounded steps as the bytes arrive. A text of 2^31 bytes or more raises
// "Tag size too long" before anything is read.
class TaggedReader {
 public:
  TaggedReader() noexcept = default;
  TaggedReader(const TaggedReader&) = delete;
  TaggedReader& operator=(const TaggedReader&) = delete;
  virtual ~TaggedReader();

  // Copies up to `size` bytes from beyond the window; 0 is the end of input.
  virtual unsigned Read(void* buffer, unsigned size) = 0;
  // Called only when the window is empty: sets next_input / input_size to
  // the next block, input_size 0 when there is none now.
  virtual void NextInput() = 0;

  // Skips what is left of the current element and parses the next header;
  // returns its tag (0 at the end of the input).
  Tag NextTag();
  // The current element's tag and size; parses the next header first when
  // none is current and leaves it current (a peek).
  Tag CurrentTag();
  unsigned CurrentTagSize();

  // Exactly data_size bytes.
  void GetRaw(void* data, unsigned data_size);
  void GetRaw(Tag t, void* data, unsigned data_size);
  // Tolerant: a shorter element is zero-extended, a longer one cut.
  void GetEx(void* data, unsigned max_size);
  void GetEx(Tag t, void* data, unsigned max_size);
  // Size 0 gives `def`, size 1 the byte != 0; other sizes are an error.
  void GetBool(bool& value, bool def);
  // min(size, max_size - 1) bytes and a NUL; the rest is skipped. When the
  // input ends inside the element, the bytes that came are terminated.
  void GetAnsiChars(char* str, unsigned max_size);
  void GetAnsiChars(Tag t, char* str, unsigned max_size);
  // The raw bytes, unconverted.
  void GetAnsi(LongString& s);
  void GetAnsi(Tag t, LongString& s);
  LongString GetAnsi();
  // Marked UTF-8 or Windows-1251, decoded to UTF-8 (GetBomUtf8).
  void GetUtf8(LongString& s);
  void GetUtf8(Tag t, LongString& s);
  // UTF-16 units to UTF-8. An odd size raises
  // ThrowInvalidTagSize(tag, size + 1, size), in the tag form before the tag test.
  void GetUnicodeAsUtf8(LongString& s);
  void GetUnicodeAsUtf8(Tag t, LongString& s);
  // UTF-16 units, one character each; an odd size as above.
  void GetUnicode(UnicodeString& s);
  // The data bytes; the buffer's size becomes the element's.
  void Get(MemoryBuffer& b);
  void Get(Tag t, MemoryBuffer& b);
  // Loads the data as a nested block that `reader` then reads as a stream.
  // Defined with the memory adapters.
  void Get(MemoryTaggedReader& reader);
  void Get(Tag t, MemoryTaggedReader& reader);
  // r.ReadAsTag(tag, *this) on the current element.
  void Get(TaggedReadable& r);
  // r.ReadAsTag(t, *this) at once; the readable does the rest.
  void Get(Tag t, TaggedReadable& r);

  // Copies the current (or next) element unchanged to `w` by the PutRaw rules;
  // data up to 8192 bytes beyond the window goes through the stack. Tag 0xFF
  // raises "Invalid tag 255", tag 0 with data ThrowInvalidTagSize(0, 0, size),
  // before anything is consumed or written.
  void TransferTag(TaggedWriter& w);
  // The copy path for data not wholly in the window; needs a current element
  // ("tag_ready").
  void AltTransferTag(TaggedWriter& w);

  // Reads the signature element; anything else raises
  // "Invalid tag stream format".
  void GetSignature();

  // Discards n input bytes, window first.
  void SkipBytes(unsigned n);
  // Exactly buffer_size bytes: window first, then Read; never NextInput.
  void InternalRead(void* buffer, unsigned buffer_size);
  // Header parsing for a window of fewer than 6 bytes.
  Tag AltNextTag();
  // Forgets the window and the current element; the source is not touched.
  void Reset();

  // Whether the n bytes at p begin with a signature element (either header;
  // the size field is not examined).
  static bool ContainsSignature(const void* p, unsigned n);
  // Whether they begin with a header of tag t.
  static bool ContainsTag(Tag t, const void* p, unsigned n);
  // Whether they begin with the short header of an empty element of tag t.
  static bool ContainsEmptyTag(Tag t, const void* p, unsigned n);

 protected:
  // Next unread byte of the window; null when there is none.
  const uint8_t* next_input = nullptr;
  // Bytes left in the window from next_input.
  size_t input_size = 0;
  Tag tag = 0;
  uint32_t tag_size = 0;
  // A header is parsed and its data not yet consumed.
  bool tag_ready = false;

 private:
  void ensureTag() {
    if (!tag_ready) NextTag();
  }
  void checkTag(Tag t);
  // The current element is one a writer may write: not tag 0xFF, not tag 0
  // with data.
  void checkWritable();
  void checkEvenSize();
  void checkTextSize();
  void advance(size_t n) {
    next_input += n;
    input_size -= n;
  }
  template <class Resize>
  void readGrowing(Resize&& resize);
  void readData(MemoryBuffer& b);
};

}  // namespace kov
