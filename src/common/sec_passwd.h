// Salted password hashes of the login scheme (":" is the byte 0x3A):
//   H1    = SHA-256(name ":" salt ":" password), stored with its salt;
//   proof = SHA-256(H1 ":" challenge), what a client sends to log in.
// A second set over MD5 uses 8-byte salts and 16-byte hashes.
//
// Every output goes to a caller buffer of the stated size; the functions keep
// no state. Salts come from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kov_strings.h"

namespace security {

inline constexpr size_t kSha256HashLength = 32;
inline constexpr size_t kSha256SaltLength = 16;
inline constexpr size_t kMd5HashLength = 16;
inline constexpr size_t kMd5SaltLength = 8;

// 16 random upper-case hexadecimal characters ('0'-'9', 'A'-'F') into
// out[16], no terminator. They serve as they are, not decoded. A failure of
// the random source throws kov::LastError.
void Sha256GenerateSalt(uint8_t* out);
// out[32] = SHA-256(name ":" salt[16] ":" password); name and password up to
// their NUL.
void Sha256CalculateH1(uint8_t* out, const char* name, const char* password, const uint8_t* salt);
// out[32] = SHA-256(h1[32] ":" challenge[16]).
void Sha256CalculateH2(uint8_t* out, const uint8_t* h1, const uint8_t* challenge);
// out[32] = SHA-256(data[length] ":" challenge[16]).
void Sha256CalculateH2(uint8_t* out, const void* data, size_t length, const uint8_t* challenge);
// True when the 32 bytes are equal; takes the same time wherever they differ.
bool Sha256HashEquals(const uint8_t* a, const uint8_t* b);
// 64 lower-case hexadecimal digits of hash[32], high nibble first, and a NUL
// after them unless textSize is exactly 64. A textSize below 64 fails the
// assertion "bufSize >= SHA256_HASH_LEN * 2".
void Sha256HashToHex(const uint8_t* hash, unsigned char* text, size_t textSize);
// out[32] = SHA-256 of the view's bytes. An empty view, or one above
// 2,147,483,647 bytes, fails the assertion "sv.size() > 0 && sv.size() <= INT_MAX".
void Sha256CalculateHashOfString(uint8_t* out, kov::StringView text);

// 8 random upper-case hexadecimal characters into out[8], no terminator.
void GenerateSalt(char* out);
// out[16] = MD5(name ":" salt[8] ":" password).
void CalculateH1(uint8_t* out, const char* name, const char* password, const char* salt);
// out[16] = MD5(h1[16] ":" salt[8]).
void CalculateH2(uint8_t* out, const uint8_t* h1, const char* salt);
// out[16] = MD5(data[length] ":" salt[8]).
void CalculateH2(uint8_t* out, const void* data, size_t length, const char* salt);
// True when the 16 bytes are equal; takes the same time wherever they differ.
bool HashEquals(const uint8_t* a, const uint8_t* b);
// 32 lower-case hexadecimal digits of hash[16], and a NUL after them unless
// textSize is exactly 32. A textSize below 32 fails the assertion
// "bufSize >= MD5_HASH_LEN * 2".
void MD5HashToHex(const uint8_t* hash, unsigned char* text, size_t textSize);

}  // namespace security
