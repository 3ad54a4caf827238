// MD5 (RFC 1321) in its reference interface, computed by libcrypto. Kept for
// the MD5 forms of the password helpers; the service itself hashes with
// SHA-256.
#pragma once

#include <openssl/types.h>

#include <cstdint>

namespace security {

inline constexpr unsigned kMd5DigestSize = 16;

// One running MD5 computation; holds a libcrypto context from MD5Init until
// MD5Final.
struct MD5Context {
  EVP_MD_CTX* evp = nullptr;
};

// Starts a computation in `context`, which must not hold one.
void MD5Init(MD5Context* context);
// Feeds `length` bytes.
void MD5Update(MD5Context* context, const unsigned char* input, unsigned length);
// Writes the 16-byte digest and clears `context`, freeing what it held.
void MD5Final(unsigned char digest[kMd5DigestSize], MD5Context* context);

}  // namespace security
