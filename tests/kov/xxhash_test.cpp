/*
 * Compares kov::XXHash with fixed 64-bit digests through its static calls and its streaming
 * objects. referenceVectors() supplies named inputs, built by text() and pattern(), and the later
 * tests reuse some of the same digests for split, repeated and independent streams. However the
 * bytes arrive, whole, one by one or as a scalar value, equal bytes must give equal digests. A
 * mismatch therefore means that previously computed hashes would no longer match, so the expected
 * values should not be adjusted to fit a change.
 */
#include "kov_xxhash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kov::XXHash;

constexpr uint64_t kEmptyDigest = 0xEF46DB3751D8E999;

// Bytes (i * 31 + 7) mod 256, to reach the 32-byte stripe paths of the algorithm.
std::vector<unsigned char> pattern(size_t n) {
  // The first bytes are 7, 38 and 69; i = 8 gives 255, and i = 9 gives 286, which wraps to 30.
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + 7);
  return bytes;
}

struct Vector {
  std::string name;
  std::vector<unsigned char> bytes;
  uint64_t digest;
};

std::vector<unsigned char> text(const std::string& s) { return {s.begin(), s.end()}; }

// Digests made once with `xxhsum -H64` over each input written to a file, and
// checked against an independent implementation written from the algorithm.
const std::vector<Vector>& referenceVectors() {
  // The lengths sit around the algorithm's 4-, 8- and 32-byte steps. For example, 31 bytes never
  // fill a stripe, 32 fill one exactly, and 71 leave 7 bytes after two stripes.
  static const std::vector<Vector> vectors = {
      {"empty", {}, kEmptyDigest},
      {"a", text("a"), 0xd24ec4f1a98c6e5b},
      {"abc", text("abc"), 0x44bc2cf5ad770999},
      {"fox", text("The quick brown fox jumps over the lazy dog"), 0x0b242d361fda71bc},
      {"pattern3", pattern(3), 0x56e6957632a487f9},
      {"pattern4", pattern(4), 0xc60d15b1e3ff8f04},
      {"pattern7", pattern(7), 0xafbefc3d6c6f9a8e},
      {"pattern8", pattern(8), 0x3da5c7aa269683e0},
      {"pattern31", pattern(31), 0x4a74f3a1a39ad4a1},
      {"pattern32", pattern(32), 0x8d57d6a4671cc43d},
      {"pattern33", pattern(33), 0x62c9fd21ed857664},
      {"pattern63", pattern(63), 0x5c320a0d2707057f},
      {"pattern64", pattern(64), 0x7bbabbc45729d17e},
      {"pattern71", pattern(71), 0x31bf591b718974d1},
      {"pattern100", pattern(100), 0xefa0ad2d3e70c151},
      {"pattern1000", pattern(1000), 0x99594f4828043d35},
  };
  return vectors;
}

TEST(XXHashTest, RangesMatchReferenceDigests) {
  for (const Vector& v : referenceVectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(XXHash::digest(v.bytes.data(), v.bytes.size()), v.digest);

    // The object is const, yet add() changes what digest() returns, so const does not mean a fixed
    // state here.
    const XXHash whole;
    whole.add(v.bytes.data(), v.bytes.size());
    EXPECT_EQ(whole.digest(), v.digest);

    // Fed one byte at a time, the pending-input buffer is exercised at every fill.
    const XXHash bytewise;
    for (unsigned char b : v.bytes) bytewise.add(b);
    EXPECT_EQ(bytewise.digest(), v.digest);
  }
}

TEST(XXHashTest, EmptyAndNullInputs) {
  const XXHash fresh;
  EXPECT_EQ(fresh.digest(), kEmptyDigest);
  EXPECT_EQ(XXHash::digest("x", 0), kEmptyDigest);
  // A null range counts as empty whatever its length says, so the 10 must not lead to a read.
  EXPECT_EQ(XXHash::digest(nullptr, 10), kEmptyDigest);

  const XXHash h;
  h.add("abc", 3);
  const uint64_t before = h.digest();
  h.add(nullptr, 10);
  EXPECT_EQ(h.digest(), before);
  // The null range must not have grown the total length either.
  EXPECT_EQ(h.digest(), 0x44bc2cf5ad770999u);
}

TEST(XXHashTest, SplitInputEqualsJoinedInput) {
  const std::vector<unsigned char> bytes = pattern(71);
  const XXHash h;
  // These 31 single bytes leave the pending stripe one byte short. The following 40 bytes must
  // then split three ways: 1 completes it, 32 form the next stripe, and 7 stay pending.
  for (int i = 0; i < 31; ++i) h.add(bytes[i]);
  h.add(bytes.data() + 31, 40);
  EXPECT_EQ(h.digest(), XXHash::digest(bytes.data(), bytes.size()));
  EXPECT_EQ(h.digest(), 0x31bf591b718974d1u);
}

TEST(XXHashTest, DigestDoesNotEndTheStream) {
  const std::vector<unsigned char> bytes = pattern(100);
  const XXHash h;
  h.add(bytes.data(), 40);
  // At 40 bytes one stripe is done and 8 bytes are pending. Finishing the digest must not alter
  // that state, or the repeated call and the later 60 bytes would give different results.
  const uint64_t first = h.digest();
  EXPECT_EQ(h.digest(), first);
  EXPECT_EQ(first, XXHash::digest(bytes.data(), 40));
  h.add(bytes.data() + 40, 60);
  EXPECT_EQ(h.digest(), 0xefa0ad2d3e70c151u);
}

// Each scalar overload feeds exactly the value's little-endian bytes: the
// streaming form, the static form and the range form agree with xxhsum.
TEST(XXHashTest, ScalarsHashTheirLittleEndianBytes) {
  // The deduced type of value selects the scalar overload, so the literals' types matter at each
  // call. The size check stops a case whose type has another width on the platform, such as a
  // 4-byte long.
  const auto check = [](auto value, const std::vector<unsigned char>& image, uint64_t expected) {
    ASSERT_EQ(sizeof value, image.size());
    const XXHash h;
    h.add(value);
    EXPECT_EQ(h.digest(), expected);
    EXPECT_EQ(XXHash::digest(value), expected);
    // This hashes the value as it lies in memory, so it matches the listed bytes only on a
    // little-endian machine.
    EXPECT_EQ(XXHash::digest(&value, sizeof value), expected);
    EXPECT_EQ(XXHash::digest(image.data(), image.size()), expected);
  };
  {
    SCOPED_TRACE("int32 1");
    check(int{1}, {0x01, 0x00, 0x00, 0x00}, 0xf42f94001fcb5351);
  }
  {
    SCOPED_TRACE("uint32 1");
    check(1u, {0x01, 0x00, 0x00, 0x00}, 0xf42f94001fcb5351);
  }
  {
    SCOPED_TRACE("int16 0x1234");
    check(short{0x1234}, {0x34, 0x12}, 0x55f86579114452e7);
  }
  {
    SCOPED_TRACE("uint16 0x1234");
    check(static_cast<unsigned short>(0x1234), {0x34, 0x12}, 0x55f86579114452e7);
  }
  {
    SCOPED_TRACE("int8 0x7f");
    check(static_cast<signed char>(0x7f), {0x7f}, 0x49d1c4f1c492ef50);
  }
  {
    SCOPED_TRACE("uint8 0x7f");
    check(static_cast<unsigned char>(0x7f), {0x7f}, 0x49d1c4f1c492ef50);
  }
  {
    SCOPED_TRACE("double 1.0");
    // The bits of 1.0 are 0x3FF0000000000000, so the low six bytes are zero and 0xf0, 0x3f come
    // last.
    check(1.0, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}, 0x949522f153a1a395);
  }
  const std::vector<unsigned char> allOnes(8, 0xff);
  {
    SCOPED_TRACE("int64 -1");
    check(-1L, allOnes, 0x85d136adb773c6c9);
  }
  {
    SCOPED_TRACE("uint64 all bits");
    // Signed -1 and the unsigned maximum have the same eight bytes, so signedness must not affect
    // the digest.
    check(~0UL, allOnes, 0x85d136adb773c6c9);
  }
}

TEST(XXHashTest, ObjectsDoNotShareState) {
  const XXHash a;
  const XXHash b;
  a.add("abc", 3);
  EXPECT_EQ(b.digest(), kEmptyDigest);
  // Feeding b after a, and reading a only afterwards, would reveal a buffer or running total
  // shared between objects.
  b.add("a", 1);
  EXPECT_EQ(a.digest(), 0x44bc2cf5ad770999u);
  EXPECT_EQ(b.digest(), 0xd24ec4f1a98c6e5bu);
}

}  // namespace
