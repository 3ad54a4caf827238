// Byte stream interfaces: what files, sockets, compression streams and the
// tagged adapters implement. None of these classes lock; a stream is used by
// one thread at a time.
#pragma once

#include <cstdint>

namespace kov {

// One piece of a gathered write. An array of pieces is written in array order.
struct IOVector {
  uint32_t length;
  const void* data;
};

// A source of bytes.
class InputStream {
 public:
  // Reads up to `count` bytes into `buffer` and returns how many were read;
  // 0 means the end of the stream.
  virtual unsigned Read(void* buffer, unsigned count) = 0;

  // Bytes that can be read without waiting. The default knows of none: 0.
  virtual unsigned Available();

  // Reads and discards `count` bytes, stopping early at the end of the stream.
  // The default reads through a 1024-byte scratch area on the stack.
  virtual void Skip(unsigned count);

  virtual ~InputStream();
};

// An input stream with a size and a read position.
class SeekableInputStream : public InputStream {
 public:
  virtual unsigned long Size() = 0;
  virtual void Seek(unsigned long position) = 0;
  virtual void SeekToEnd() = 0;

  unsigned long SizeS() { return Size(); }
};

// A sink of bytes.
class OutputStream {
 public:
  // Writes all `count` bytes or throws.
  virtual void Write(const void* data, unsigned count) = 0;

  // Writes `count` pieces in array order. The default calls Write once per
  // piece; `count` below 1 fails the assertion "vector_len>0".
  virtual void WriteVector(const IOVector* pieces, int count);

  // Delivers buffered bytes. The default has none and does nothing.
  virtual void Flush();

  virtual ~OutputStream();
};

// An output stream with a size and a write position.
class SeekableOutputStream : public OutputStream {
 public:
  virtual unsigned long Size() = 0;
  virtual void Seek(unsigned long position) = 0;
};

}  // namespace kov
