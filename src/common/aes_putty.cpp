/*
 * Runs AES-256-CBC over a caller's buffer through OpenSSL's EVP interface. Both exported functions
 * go through one routine that differs only in a direction flag and overwrites the input. The chain
 * restarts on each call, so data encrypted in one call must not be decrypted in separate pieces.
 */
#include "aes_putty.h"

#include <openssl/evp.h>

#include "kov_assert.h"
#include "putty_sha.h"

namespace {

constexpr int kAesBlockSize = 16;

// The chain's fixed start.
constexpr unsigned char kInitialVector[kAesBlockSize] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                         0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

void aesCbc(const void* key, void* data, int length, bool encrypt) {
  KOV_ASSERT_TEXT(length >= 0 && length % kAesBlockSize == 0, "length >= 0 && length % 16 == 0");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) out_of_memory();
  auto* bytes = static_cast<unsigned char*>(data);
  // EVP_CipherFinal_ex adds no bytes once padding is off: 32 bytes in give written = 32, and the
  // final call gets the address just past them.
  int written = 0;
  // With whole blocks and no padding the cipher fails only when it cannot get
  // memory.
  const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, static_cast<const unsigned char*>(key),
                                    kInitialVector, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, bytes, &written, bytes, length) == 1 &&
                  EVP_CipherFinal_ex(ctx, bytes + written, &written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) out_of_memory();
}

}  // namespace

extern "C" {

void putty_aes_encrypt(const void* key, void* data, int length) { aesCbc(key, data, length, true); }

void putty_aes_decrypt(const void* key, void* data, int length) { aesCbc(key, data, length, false); }

}  // extern "C"
