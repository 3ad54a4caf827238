// Hash facade: SHA-1, SHA-256 and SHA-512 (FIPS 180-4) behind one opaque
// object chosen by a numeric type. libcrypto does the hashing.
//
// A computation is putty_hash_init, any number of putty_hash_update, then
// exactly one putty_hash_final or putty_hash_free. An object belongs to one
// caller at a time; the functions keep no other state.
//
// The host hooks below are the functions the cryptographic code may call back
// into the program.
#pragma once

#include <cstddef>

// Algorithm types of putty_hash_init and the digest sizes they give.
inline constexpr int kPuttyHashSha1 = 0;
inline constexpr int kPuttyHashSha256 = 1;
inline constexpr int kPuttyHashSha512 = 2;
inline constexpr size_t kSha1DigestSize = 20;
inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha512DigestSize = 64;

extern "C" {

// One running hash computation; opaque to callers.
struct PuttyHash;

// A new, reset object of `type`, owned by the caller. Null for any other type
// or when libcrypto cannot make the object.
PuttyHash* putty_hash_init(int type);
// Feeds `length` bytes. A failure of libcrypto throws kov::Exception through
// out_of_memory.
void putty_hash_update(PuttyHash* hash, const void* data, unsigned length);
// Restarts the computation, forgetting what was fed.
void putty_hash_reset(PuttyHash* hash);
// Takes the object out of `*hash` (which becomes null), writes its digest
// (20, 32 or 64 bytes by type) to `digest` and frees the object.
void putty_hash_final(PuttyHash** hash, unsigned char* digest);
// Takes the object out of `*hash` (which becomes null) and frees it without
// a digest; a null object is allowed.
void putty_hash_free(PuttyHash** hash);

// Host hooks.
// Throws kov::Exception "eddsa: out of memory"; never returns.
[[noreturn]] void out_of_memory(void);
// printf-style: logs the text (at most 1,022 characters) at ERR; never throws.
void nonfatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// No defaults: always null.
char* x_get_default(const char* key);
// Old key-file formats need no warning here: does nothing.
void old_keyfile_warning(void);
// A fixed identity text of this host.
const wchar_t* get_app_user_model_id(void);

}  // extern "C"
