// Incremental reading of the tagged format from a byte source that delivers
// blocks of any size and never blocks (a connection read on the event loop).
//
// kov::NioTaggedReader recognises element headers as their bytes arrive and
// hands an element out (kov::TagReader) only once its header and every data
// byte are available, so taking the data never waits. Whatever the caller
// leaves unread is dropped by the next next(), so an error in one element
// never puts the stream out of step.
//
// Typical use, after each received block:
//   while (kov::TagReader* e = reader.next()) handle(*e);
//
// Errors are kov::TaggedReaderException with the pull reader's texts.
// Nothing here locks.
#pragma once

#include <cstdint>

#include "kov_nio.h"
#include "kov_strings.h"
#include "kov_taggedio.h"

namespace kov {

class MemoryTaggedReader;

// One handed-out element: its tag and the data bytes not yet taken, read
// from `source`. Each getter takes all the data, or throws before taking any.
struct TagReader {
  Tag tag;
  uint32_t size;
  NioReader* source;

  // ThrowInvalidTag(t, tag) unless the tag is t.
  void checkTag(Tag t);
  // Exactly n bytes, else ThrowInvalidTagSize(tag, n, size).
  void get(void* p, unsigned n);
  // Marked UTF-8 or Windows-1251, decoded to UTF-8 (GetBomUtf8); any tag and
  // size, but data of 2^31 bytes or more raises "Tag size too long".
  void getUtf8(LongString& out);
  // Loads the data as a nested block into `reader` (as AllocBuffer prepares
  // it), which then yields the nested elements.
  void get(MemoryTaggedReader& reader);
  // Tag 201 (else ThrowInvalidTag(201, tag)), size 6 and the bytes of
  // kov::valid_signature (else "Invalid tag stream format").
  void checkSignature();
};

// The element recogniser. A subclass supplies the bytes by implementing
// read and has (the service forwards them to a kov::NioQueueReader).
class NioTaggedReader : protected NioReader {
 public:
  NioTaggedReader(const NioTaggedReader&) = delete;
  NioTaggedReader& operator=(const NioTaggedReader&) = delete;

  // The next whole element, or null until all of its bytes are there; valid
  // until the next call, which first drops whatever data it has left. O(1)
  // besides that drop: the header is taken as its bytes arrive and data is
  // only counted, never copied.
  //
  // An element larger than the limit raises "Tag size too long" as soon as
  // its header is read, before its data is waited for; the reader stays on
  // it and every later call raises the same, as the stream cannot be
  // resynchronised without its data.
  TagReader* next();

  // The largest element data size handed out; kNoTagSizeLimit by default.
  // May be changed at any time; it applies to the element being waited for.
  void setMaxTagSize(uint32_t n) { max_tag_size = n; }

  static constexpr uint32_t kNoTagSizeLimit = UINT32_MAX;

 protected:
  NioTaggedReader() = default;
  ~NioTaggedReader() override;

 private:
  enum State : uint32_t {
    // At an element boundary, expecting a header.
    kHeader = 0,
    // 0xFF and the tag of a long header taken; waiting for its size.
    kLongSize = 1,
    // Header taken; waiting for current.size data bytes.
    kData = 2,
  };

  TagReader* takeLongSize();
  TagReader* awaitData();

  uint32_t state = kHeader;
  TagReader current{0, 0, this};
  uint32_t max_tag_size = kNoTagSizeLimit;
};

}  // namespace kov
