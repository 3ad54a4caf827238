/*
 * Runs SHA-1, SHA-256 or SHA-512 through libcrypto's EVP calls and supplies the host hooks. Init
 * picks the digest and allocates a context, which is itself the object callers hold, so the other
 * functions just cast the pointer back. Init reports failure by returning null, while update,
 * reset and final throw through out_of_memory.
 */
#include "putty_sha.h"

#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>

#include "kov_except.h"
#include "kov_log.h"

namespace {

constexpr size_t kNonfatalBufferSize = 1024;

// The object is the libcrypto context itself; PuttyHash only hides its type.
EVP_MD_CTX* context(PuttyHash* hash) { return reinterpret_cast<EVP_MD_CTX*>(hash); }

const EVP_MD* digestOfType(int type) {
  switch (type) {
    case kPuttyHashSha1: return EVP_sha1();
    case kPuttyHashSha256: return EVP_sha256();
    case kPuttyHashSha512: return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

extern "C" {

PuttyHash* putty_hash_init(int type) {
  const EVP_MD* md = digestOfType(type);
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return reinterpret_cast<PuttyHash*>(ctx);
}

// The digests of libcrypto's default provider fail only when they cannot get
// memory.
void putty_hash_update(PuttyHash* hash, const void* data, unsigned length) {
  if (EVP_DigestUpdate(context(hash), data, length) != 1) out_of_memory();
}

void putty_hash_reset(PuttyHash* hash) {
  EVP_MD_CTX* ctx = context(hash);
  // The context remembers its digest, so the type given to init need not be stored elsewhere to
  // restart.
  if (EVP_DigestInit_ex(ctx, EVP_MD_CTX_get0_md(ctx), nullptr) != 1) out_of_memory();
}

void putty_hash_final(PuttyHash** hash, unsigned char* digest) {
  EVP_MD_CTX* ctx = context(*hash);
  *hash = nullptr;
  // The result is held until the context is freed, because out_of_memory throws and would
  // otherwise leak it; the caller's pointer is already null by then.
  const int ok = EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  if (ok != 1) out_of_memory();
}

void putty_hash_free(PuttyHash** hash) {
  EVP_MD_CTX* ctx = context(*hash);
  *hash = nullptr;
  EVP_MD_CTX_free(ctx);
}

void out_of_memory(void) { throw kov::Exception("eddsa: out of memory"); }

void nonfatal(const char* format, ...) {
  char text[kNonfatalBufferSize] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(text, kNonfatalBufferSize - 1, format, args);
  va_end(args);
  kov::WriteLog(kov::ERR, text);
}

char* x_get_default(const char*) { return nullptr; }

void old_keyfile_warning(void) {}

const wchar_t* get_app_user_model_id(void) { return L"Kov.Deze"; }

}  // extern "C"
