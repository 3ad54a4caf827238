/*
 * Checks the SHA-256 and MD5 password helpers against digests worked out beforehand, so a change
 * in what is hashed shows up as a mismatch. The login hashes run in two steps: H1 comes from name,
 * password and salt, and H2 from that H1 and a challenge. Buffers that receive text are filled
 * with '?' first, so a write past the promised length or a missing terminator becomes visible.
 * Broken preconditions are read through failedAssertion, which hands back the text of the failed
 * expression.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../kov/failure_capture.h"
#include "sec_md5c.h"
#include "sec_passwd.h"
#include "test_files.h"

namespace {

using service_test::toHex;

const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// The worked login example; values checked once with Python's hashlib.
constexpr char kName[] = "admin";
constexpr char kPassword[] = "secret";
// Sixteen characters, as many as Sha256GenerateSalt writes; the hash functions are given no length
// for it.
constexpr char kSalt[] = "0123456789ABCDEF";
constexpr char kChallenge[] = "FEDCBA9876543210";
constexpr char kH1[] = "130b83cca9789b31dc62d37ef4ad0b345d27863c5cee43f694e223a794933f79";
constexpr char kProof[] = "795c342f02ac483d19994c831908b5bbf532d272e2ba28b0638bb90eceaedb6b";

TEST(Sha256Password, WorkedLoginExample) {
  uint8_t h1[32];
  security::Sha256CalculateH1(h1, kName, kPassword, bytes(kSalt));
  EXPECT_EQ(toHex(h1), kH1);
  uint8_t proof[32];
  security::Sha256CalculateH2(proof, h1, bytes(kChallenge));
  EXPECT_EQ(toHex(proof), kProof);
  uint8_t again[32];
  // The overload with an explicit length must agree with the fixed-size one for all 32 bytes of
  // H1.
  security::Sha256CalculateH2(again, h1, sizeof(h1), bytes(kChallenge));
  EXPECT_EQ(toHex(again), kProof);
}

TEST(Sha256Password, HashEqualsLooksAtAll32Bytes) {
  uint8_t a[32];
  security::Sha256CalculateH1(a, kName, kPassword, bytes(kSalt));
  uint8_t b[32];
  // Both ends and the two bytes around the middle: a comparison that stopped after 16 bytes would
  // miss the changes at 16 and 31.
  for (const int differing : {0, 15, 16, 31}) {
    // Each round starts from an equal copy again, because the round before left one bit flipped.
    memcpy(b, a, sizeof(a));
    EXPECT_TRUE(security::Sha256HashEquals(a, b));
    b[differing] ^= 1;
    EXPECT_FALSE(security::Sha256HashEquals(a, b)) << differing;
  }
}

TEST(Sha256Password, HashToHexWritesTheTerminatorOnlyWhenThereIsRoom) {
  uint8_t hash[32];
  // 0xAB has two different digits, both letters, so swapped halves or upper-case output would
  // fail.
  memset(hash, 0xAB, sizeof(hash));
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "ab";

  unsigned char text[66];
  memset(text, '?', sizeof(text));
  // 65 is 64 digits plus one place for the terminator.
  security::Sha256HashToHex(hash, text, 65);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 64), expected);
  EXPECT_EQ(text[64], '\0');

  // text[64] holds the zero of the call before; without the refill the last check could not tell
  // whether this call wrote there.
  memset(text, '?', sizeof(text));
  security::Sha256HashToHex(hash, text, 64);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 64), expected);
  EXPECT_EQ(text[64], '?');

  // One short of the 32 * 2 digits, so the call must refuse.
  EXPECT_EQ(kov_test::failedAssertion([&] { security::Sha256HashToHex(hash, text, 63); }),
            "bufSize >= SHA256_HASH_LEN * 2");
}

TEST(Sha256Password, HashOfStringRefusesTheEmptyText) {
  uint8_t hash[32];
  security::Sha256CalculateHashOfString(hash, "abc");
  EXPECT_EQ(toHex(hash), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(kov_test::failedAssertion([&] { security::Sha256CalculateHashOfString(hash, ""); }),
            "sv.size() > 0 && sv.size() <= INT_MAX");
}

bool upperHex(const std::string& s) { return s.find_first_not_of("0123456789ABCDEF") == std::string::npos; }

TEST(Salts, RandomUpperCaseHexOfTheirLengthWithoutTerminator) {
  // Sixteen digits and one guard byte, which must still be '?' afterwards.
  uint8_t first[17];
  uint8_t second[17];
  memset(first, '?', sizeof(first));
  memset(second, '?', sizeof(second));
  // Drawn in the same instant, yet different: the source is not the clock.
  security::Sha256GenerateSalt(first);
  security::Sha256GenerateSalt(second);
  // The length is given because no terminator follows the digits.
  const std::string a(reinterpret_cast<char*>(first), 16);
  const std::string b(reinterpret_cast<char*>(second), 16);
  EXPECT_TRUE(upperHex(a)) << a;
  EXPECT_TRUE(upperHex(b)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(first[16], '?');

  char shortSalt[9];
  memset(shortSalt, '?', sizeof(shortSalt));
  security::GenerateSalt(shortSalt);
  EXPECT_TRUE(upperHex(std::string(shortSalt, 8))) << std::string(shortSalt, 8);
  EXPECT_EQ(shortSalt[8], '?');
}

// RFC 1321, appendix A.5.
TEST(Md5, ReferenceInterfaceGivesTheRfcSuite) {
  // The lengths run from 0 to 80 bytes; the last message is longer than one 64-byte MD5 block.
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : cases) {
    security::MD5Context context;
    security::MD5Init(&context);
    // Feeding two parts proves that the context carries over between updates: "abc" goes in as 1
    // and 2 bytes, the empty message as two updates of length 0.
    const size_t half = message.size() / 2;
    security::MD5Update(&context, bytes(message.c_str()), static_cast<unsigned>(half));
    security::MD5Update(&context, bytes(message.c_str() + half), static_cast<unsigned>(message.size() - half));
    uint8_t out[16];
    security::MD5Final(out, &context);
    EXPECT_EQ(toHex(out), digest) << message;
    EXPECT_EQ(context.evp, nullptr);
  }
}

TEST(Md5Password, HashesHexAndEquality) {
  // Python: md5(b"admin:ABCDEF01:secret"), then md5(h1 + b":12345678").
  uint8_t h1[16];
  security::CalculateH1(h1, kName, kPassword, "ABCDEF01");
  EXPECT_EQ(toHex(h1), "cf1f5f6a286051d619226136acac85d1");
  uint8_t h2[16];
  security::CalculateH2(h2, h1, "12345678");
  EXPECT_EQ(toHex(h2), "e9f659e4b5be02bc3b24495d17a3703c");
  uint8_t again[16];
  security::CalculateH2(again, h1, sizeof(h1), "12345678");
  EXPECT_TRUE(security::HashEquals(h2, again));
  // One bit of the last byte, so the comparison has to reach index 15.
  again[15] ^= 0x80;
  EXPECT_FALSE(security::HashEquals(h2, again));

  unsigned char text[34];
  memset(text, '?', sizeof(text));
  // The exact size goes first, while text[32] still holds its marker; the larger size then
  // overwrites it with the terminator.
  security::MD5HashToHex(h1, text, 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 32), "cf1f5f6a286051d619226136acac85d1");
  EXPECT_EQ(text[32], '?');
  security::MD5HashToHex(h1, text, 33);
  EXPECT_EQ(text[32], '\0');
  EXPECT_EQ(kov_test::failedAssertion([&] { security::MD5HashToHex(h1, text, 31); }), "bufSize >= MD5_HASH_LEN * 2");
}

}  // namespace
