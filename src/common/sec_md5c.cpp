/*
 * Wraps one libcrypto MD5 context per computation, created by init and freed by final, with
 * failures thrown through out_of_memory.
 */
#include "sec_md5c.h"

#include <openssl/evp.h>

#include "putty_sha.h"

namespace security {

// libcrypto's MD5 fails only when it cannot get memory.
void MD5Init(MD5Context* context) {
  context->evp = EVP_MD_CTX_new();
  if (context->evp == nullptr) out_of_memory();
  if (EVP_DigestInit_ex(context->evp, EVP_md5(), nullptr) != 1) {
    // Freed before the throw: when this runs inside a constructor, the owner's destructor will not
    // run to do it.
    EVP_MD_CTX_free(context->evp);
    context->evp = nullptr;
    out_of_memory();
  }
}

void MD5Update(MD5Context* context, const unsigned char* input, unsigned length) {
  if (EVP_DigestUpdate(context->evp, input, length) != 1) out_of_memory();
}

void MD5Final(unsigned char digest[kMd5DigestSize], MD5Context* context) {
  const int ok = EVP_DigestFinal_ex(context->evp, digest, nullptr);
  EVP_MD_CTX_free(context->evp);
  context->evp = nullptr;
  if (ok != 1) out_of_memory();
}

}  // namespace security
