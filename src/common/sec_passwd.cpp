/*
 * Builds salts, salted hashes and their hexadecimal text, once over SHA-256 and once over MD5. The
 * hash functions chain add and separator calls on a temporary Sha256 or Md5 object and close with
 * final, which writes the digest straight into the caller's buffer. Both classes pass their input
 * through feedAll, and both salt generators share randomHexText. The temporary lives to the end of
 * its statement, so its destructor frees the computation even when a step throws.
 */
#include "sec_passwd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kov_assert.h"
#include "kov_except.h"
#include "putty_sha.h"
#include "sec_md5c.h"

namespace security {

namespace {

constexpr unsigned char kSeparator = ':';
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr size_t kMaxRandomBytes = kSha256SaltLength / 2;

// `count` random bytes, each written as two upper-case digits.
void randomHexText(unsigned char* out, size_t count) {
  // Holds 8 bytes, so `count` must not exceed that; the callers ask for 8 and 4.
  unsigned char random[kMaxRandomBytes];
  size_t got = 0;
  while (got < count) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got` until all are there.
    const ssize_t n = getrandom(random + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      kov::ThrowLastErrorFmt("getrandom(%zu)", count - got);
    }
    got += static_cast<size_t>(n);
  }
  for (size_t i = 0; i < count; ++i) {
    // The high nibble comes first: 0xA7 gives 'A' (10) and then '7'.
    out[2 * i] = kUpperDigits[random[i] >> 4];
    out[2 * i + 1] = kUpperDigits[random[i] & 15];
  }
}

void hexText(const uint8_t* data, size_t length, unsigned char* text, size_t textSize) {
  for (size_t i = 0; i < length; ++i) {
    text[2 * i] = kLowerDigits[data[i] >> 4];
    text[2 * i + 1] = kLowerDigits[data[i] & 15];
  }
  // Callers have checked that textSize is at least length * 2, so any other size leaves room for
  // the NUL.
  if (textSize != length * 2) text[length * 2] = '\0';
}

// Feeds any length through an update that takes a 32-bit count.
template <class Update>
void feedAll(Update update, const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    // With a 64-bit size_t, 5,000,000,000 bytes go as pieces of 4,294,967,295 and 705,032,705; a
    // plain cast would drop the upper bits. A zero length makes no update call.
    const unsigned piece = length > UINT_MAX ? UINT_MAX : static_cast<unsigned>(length);
    update(bytes, piece);
    bytes += piece;
    length -= piece;
  }
}

// Owns one SHA-256 computation, so that an exception frees it.
class Sha256 {
 public:
  Sha256() : _hash(putty_hash_init(kPuttyHashSha256)) {
    if (_hash == nullptr) out_of_memory();
  }
  // After final the pointer is null, which putty_hash_free accepts, so nothing is freed twice.
  ~Sha256() { putty_hash_free(&_hash); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& add(const void* data, size_t length) {
    feedAll([this](const unsigned char* p, unsigned n) { putty_hash_update(_hash, p, n); }, data, length);
    return *this;
  }
  Sha256& add(const char* text) { return add(text, strlen(text)); }
  Sha256& separator() { return add(&kSeparator, 1); }
  void final(uint8_t* out) { putty_hash_final(&_hash, out); }

 private:
  PuttyHash* _hash;
};

// The same over MD5.
class Md5 {
 public:
  Md5() { MD5Init(&_context); }
  // MD5Final leaves evp null, and EVP_MD_CTX_free ignores null.
  ~Md5() { EVP_MD_CTX_free(_context.evp); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  Md5& add(const void* data, size_t length) {
    feedAll([this](const unsigned char* p, unsigned n) { MD5Update(&_context, p, n); }, data, length);
    return *this;
  }
  Md5& add(const char* text) { return add(text, strlen(text)); }
  Md5& separator() { return add(&kSeparator, 1); }
  void final(uint8_t* out) { MD5Final(out, &_context); }

 private:
  MD5Context _context;
};

}  // namespace

void Sha256GenerateSalt(uint8_t* out) { randomHexText(out, kSha256SaltLength / 2); }

void Sha256CalculateH1(uint8_t* out, const char* name, const char* password, const uint8_t* salt) {
  // The salt has no terminator, so its length is passed explicitly; name and password are measured
  // with strlen. Name "ab" and password "xyz" hash 2 + 1 + 16 + 1 + 3 = 23 bytes.
  Sha256().add(name).separator().add(salt, kSha256SaltLength).separator().add(password).final(out);
}

void Sha256CalculateH2(uint8_t* out, const uint8_t* h1, const uint8_t* challenge) {
  Sha256CalculateH2(out, h1, kSha256HashLength, challenge);
}

void Sha256CalculateH2(uint8_t* out, const void* data, size_t length, const uint8_t* challenge) {
  Sha256().add(data, length).separator().add(challenge, kSha256SaltLength).final(out);
}

bool Sha256HashEquals(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, kSha256HashLength) == 0; }

void Sha256HashToHex(const uint8_t* hash, unsigned char* text, size_t textSize) {
  KOV_ASSERT_TEXT(textSize >= kSha256HashLength * 2, "bufSize >= SHA256_HASH_LEN * 2");
  hexText(hash, kSha256HashLength, text, textSize);
}

void Sha256CalculateHashOfString(uint8_t* out, kov::StringView text) {
  KOV_ASSERT_TEXT(text.size() > 0 && text.size() <= INT_MAX, "sv.size() > 0 && sv.size() <= INT_MAX");
  Sha256().add(text.data(), text.size()).final(out);
}

void GenerateSalt(char* out) { randomHexText(reinterpret_cast<unsigned char*>(out), kMd5SaltLength / 2); }

void CalculateH1(uint8_t* out, const char* name, const char* password, const char* salt) {
  Md5().add(name).separator().add(salt, kMd5SaltLength).separator().add(password).final(out);
}

void CalculateH2(uint8_t* out, const uint8_t* h1, const char* salt) {
  CalculateH2(out, h1, kMd5HashLength, salt);
}

void CalculateH2(uint8_t* out, const void* data, size_t length, const char* salt) {
  // The overload for a 16-byte H1 ends here too, hashing 16 + 1 + 8 = 25 bytes.
  Md5().add(data, length).separator().add(salt, kMd5SaltLength).final(out);
}

bool HashEquals(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, kMd5HashLength) == 0; }

void MD5HashToHex(const uint8_t* hash, unsigned char* text, size_t textSize) {
  KOV_ASSERT_TEXT(textSize >= kMd5HashLength * 2, "bufSize >= MD5_HASH_LEN * 2");
  hexText(hash, kMd5HashLength, text, textSize);
}

}  // namespace security
