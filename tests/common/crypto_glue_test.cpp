/*
 * Checks the hash, AES and host-hook functions against published vectors and exact failure texts.
 * A hash object goes through init, then updates, then final or free; both of these take the
 * address of the pointer and set it to null. AES works in place, so one array is turned from plain
 * text to cipher text and back. Failed assertions and log lines are caught by the kov_test helpers
 * and compared word for word.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../kov/failure_capture.h"
#include "aes_putty.h"
#include "kov_except.h"
#include "putty_sha.h"
#include "test_files.h"

namespace {

using service_test::toHex;

struct HashCase {
  int type;
  size_t digestSize;
  std::string message;
  const char* digest;
};

// 56 bytes: with one padding byte and the 8-byte length, SHA-1 and SHA-256 need 65 bytes, one more
// than their 64-byte block, so the padding spills into a second block. k896 does the same to
// SHA-512: 112 + 1 + 16 = 129 against 128.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
// Exactly 15625 blocks of 64 bytes, so SHA-1 and SHA-256 must add a block of padding alone; for
// SHA-512 the text ends halfway through a 128-byte block.
const std::string kMillionA(1000000, 'a');

// FIPS 180-2 examples (appendices A to C of the SHA-1, SHA-256 and SHA-512 parts).
const HashCase kFipsCases[] = {
    {kPuttyHashSha1, kSha1DigestSize, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {kPuttyHashSha1, kSha1DigestSize, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {kPuttyHashSha1, kSha1DigestSize, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {kPuttyHashSha256, kSha256DigestSize, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kPuttyHashSha256, kSha256DigestSize, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {kPuttyHashSha256, kSha256DigestSize, kMillionA,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {kPuttyHashSha512, kSha512DigestSize, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {kPuttyHashSha512, kSha512DigestSize, k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {kPuttyHashSha512, kSha512DigestSize, kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(PuttyHash, FipsExamplesFedInUnevenPieces) {
  for (const HashCase& c : kFipsCases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.message.size()));
    PuttyHash* hash = putty_hash_init(c.type);
    ASSERT_NE(hash, nullptr);
    // Pieces of 1, 2, 3... bytes cross every block boundary differently.
    size_t pos = 0;
    // The last piece is cut to what is left: of the million bytes, pieces 1 to 1413 cover 998991
    // and the next one carries 1009 instead of 1414.
    for (unsigned piece = 1; pos < c.message.size(); ++piece) {
      const unsigned n = static_cast<unsigned>(std::min<size_t>(piece, c.message.size() - pos));
      putty_hash_update(hash, c.message.data() + pos, n);
      pos += n;
    }
    // One byte longer than the largest digest, so the guard byte fits behind a digest of each
    // size.
    unsigned char digest[kSha512DigestSize + 1] = {};
    digest[c.digestSize] = 0xEE;
    putty_hash_final(&hash, digest);
    EXPECT_EQ(hash, nullptr);
    EXPECT_EQ(toHex(digest, c.digestSize), c.digest);
    EXPECT_EQ(digest[c.digestSize], 0xEE) << "wrote past the digest";
  }
}

TEST(PuttyHash, ResetForgetsWhatWasFed) {
  PuttyHash* hash = putty_hash_init(kPuttyHashSha256);
  ASSERT_NE(hash, nullptr);
  putty_hash_update(hash, "garbage", 7);
  // The object stays usable after a reset: the seven bytes fed before it must not count, so the
  // digest is that of "abc" alone.
  putty_hash_reset(hash);
  putty_hash_update(hash, "abc", 3);
  unsigned char digest[kSha256DigestSize];
  putty_hash_final(&hash, digest);
  EXPECT_EQ(toHex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PuttyHash, UnknownTypeGivesNullAndFreeEmptiesThePointer) {
  EXPECT_EQ(putty_hash_init(3), nullptr);
  EXPECT_EQ(putty_hash_init(-1), nullptr);
  PuttyHash* hash = putty_hash_init(kPuttyHashSha1);
  ASSERT_NE(hash, nullptr);
  putty_hash_update(hash, "abc", 3);
  putty_hash_free(&hash);
  EXPECT_EQ(hash, nullptr);
  putty_hash_free(&hash);  // a null object is allowed
}

TEST(HostHooks, OutOfMemoryThrowsAndNonfatalLogsAtMost1022Characters) {
  try {
    out_of_memory();
    FAIL() << "out_of_memory returned";
  } catch (const kov::Exception& e) {
    EXPECT_STREQ(e.what(), "eddsa: out of memory");
  }
  kov_test::LogCapture log;
  nonfatal("seed %s failed: %d", "random", 5);
  // The 2000 characters must come out as one line cut to 1022, neither split nor dropped.
  nonfatal("%s", std::string(2000, 'x').c_str());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], std::make_pair(kov::ERR, std::string("seed random failed: 5")));
  EXPECT_EQ(log.lines()[1].second, std::string(1022, 'x'));
  EXPECT_EQ(x_get_default("any"), nullptr);
}

// NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256); its initialisation vector
// 00 01 ... 0F is the glue's fixed one.
constexpr uint8_t kAesKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                 0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr const char* kAesPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kAesCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// Two digits make one byte, so `out` needs half the length of `text`. The length must be even: the
// loop looks for the end at even positions only and would step over it otherwise.
void fromHex(const char* text, uint8_t* out) {
  for (size_t i = 0; text[2 * i] != '\0'; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
}

TEST(PuttyAes, NistCbcVectorBothWaysAndEveryCallRestartsTheChain) {
  uint8_t data[64];
  fromHex(kAesPlain, data);
  putty_aes_encrypt(kAesKey, data, sizeof(data));
  EXPECT_EQ(toHex(data), kAesCipher);
  // Undoing the cipher text right after the encryption works only if this call starts from the
  // fixed vector again; a chain carried over would spoil the first block. It also restores the
  // plain text that the next call needs.
  putty_aes_decrypt(kAesKey, data, sizeof(data));
  EXPECT_EQ(toHex(data), kAesPlain);
  // A second call on the first block alone gives the vector's first block.
  putty_aes_encrypt(kAesKey, data, 16);
  EXPECT_EQ(toHex(data, 16), std::string(kAesCipher, 32));
}

TEST(PuttyAes, LengthMustBeWholeBlocks) {
  uint8_t data[32] = {};
  putty_aes_encrypt(kAesKey, data, 0);
  EXPECT_EQ(toHex(data), std::string(64, '0'));
  EXPECT_EQ(kov_test::failedAssertion([&] { putty_aes_encrypt(kAesKey, data, 15); }),
            "length >= 0 && length % 16 == 0");
  // -16 passes the remainder test (-16 % 16 is 0), so only the sign test can stop it.
  EXPECT_EQ(kov_test::failedAssertion([&] { putty_aes_decrypt(kAesKey, data, -16); }),
            "length >= 0 && length % 16 == 0");
}

}  // namespace
