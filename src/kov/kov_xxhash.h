// 64-bit non-cryptographic hashing: XXH64 with seed 0.
//
// Every form hashes the bytes of a value as it lies in memory, so on the
// little-endian target multi-byte values hash as their little-endian images.
#pragma once

#include <cstdint>

struct XXH64_state_s;

namespace kov {

// Streaming XXH64. Owns one hashing state, allocated at construction; add()
// and digest() allocate nothing. add() and digest() are const but change the
// state behind the object, so one object must not be used from two threads
// at once. Inputs split over several add() calls digest as the joined bytes.
class XXHash {
 public:
  // Throws std::bad_alloc when the state cannot be allocated.
  XXHash();
  XXHash(const XXHash&) = delete;
  XXHash& operator=(const XXHash&) = delete;
  ~XXHash();

  void add(signed char value) const;
  void add(unsigned char value) const;
  void add(short value) const;
  void add(unsigned short value) const;
  void add(int value) const;
  void add(unsigned int value) const;
  void add(long value) const;
  void add(unsigned long value) const;
  void add(double value) const;
  // Feeds `length` bytes from `data`; a null `data` feeds nothing.
  void add(const void* data, unsigned long length) const;

  // Digest of everything fed so far; feeding may go on afterwards.
  uint64_t digest() const;

  // One-shot digests of a value's bytes; no allocation.
  static uint64_t digest(signed char value);
  static uint64_t digest(unsigned char value);
  static uint64_t digest(short value);
  static uint64_t digest(unsigned short value);
  static uint64_t digest(int value);
  static uint64_t digest(unsigned int value);
  static uint64_t digest(long value);
  static uint64_t digest(unsigned long value);
  static uint64_t digest(double value);
  // Digest of a byte range through a temporary state (one allocation); a null
  // `data` gives the digest of empty input whatever `length` says.
  static uint64_t digest(const void* data, unsigned long length);

 private:
  XXH64_state_s* _state;
};

}  // namespace kov
