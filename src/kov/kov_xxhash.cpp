/*
 * Feeds the raw bytes of values to XXH64 from the xxHash library, either through a heap-allocated
 * streaming state or in one call. The typed add() overloads share update() and the typed static
 * digests share oneShot(); both use the same seed, so one add() of a value to a new object
 * followed by digest() equals the static digest of that value in the same type.
 */
#include "kov_xxhash.h"

#include <xxhash.h>

#include "kov_except.h"

namespace kov {

namespace {

constexpr XXH64_hash_t kSeed = 0;

// The parameter's type sets the byte count: 1 as an int feeds 4 bytes, as a long 8 on 64-bit
// Linux, so digests to be compared must come from the same type.
template <class T>
void update(XXH64_state_t* state, T value) {
  XXH64_update(state, &value, sizeof value);
}

template <class T>
uint64_t oneShot(T value) {
  return XXH64(&value, sizeof value, kSeed);
}

}  // namespace

XXHash::XXHash() : _state(XXH64_createState()) {
  if (!_state) ThrowStorageError();
  // Reset also zero-fills the state.
  XXH64_reset(_state, kSeed);
}

XXHash::~XXHash() { XXH64_freeState(_state); }

void XXHash::add(signed char value) const { update(_state, value); }
void XXHash::add(unsigned char value) const { update(_state, value); }
void XXHash::add(short value) const { update(_state, value); }
void XXHash::add(unsigned short value) const { update(_state, value); }
void XXHash::add(int value) const { update(_state, value); }
void XXHash::add(unsigned int value) const { update(_state, value); }
void XXHash::add(long value) const { update(_state, value); }
void XXHash::add(unsigned long value) const { update(_state, value); }
// 0.0 and -0.0 compare equal but differ in their bytes, so they feed different input.
void XXHash::add(double value) const { update(_state, value); }

void XXHash::add(const void* data, unsigned long length) const {
  if (data) XXH64_update(_state, data, length);
}

uint64_t XXHash::digest() const { return XXH64_digest(_state); }

uint64_t XXHash::digest(signed char value) { return oneShot(value); }
uint64_t XXHash::digest(unsigned char value) { return oneShot(value); }
uint64_t XXHash::digest(short value) { return oneShot(value); }
uint64_t XXHash::digest(unsigned short value) { return oneShot(value); }
uint64_t XXHash::digest(int value) { return oneShot(value); }
uint64_t XXHash::digest(unsigned int value) { return oneShot(value); }
uint64_t XXHash::digest(long value) { return oneShot(value); }
uint64_t XXHash::digest(unsigned long value) { return oneShot(value); }
uint64_t XXHash::digest(double value) { return oneShot(value); }

uint64_t XXHash::digest(const void* data, unsigned long length) {
  const XXHash hash;
  hash.add(data, length);
  return hash.digest();
}

}  // namespace kov
