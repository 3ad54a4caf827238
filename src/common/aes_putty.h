// AES-256 in CBC mode over a buffer in place, through libcrypto.
//
// Every call chains from the same fixed initialisation vector, so equal
// inputs give equal outputs: fit for obscuring data at rest, not for
// messages that must not reveal repeats. The service itself calls neither.
#pragma once

extern "C" {

// Encrypts `length` bytes of `data` in place with the 32-byte `key`.
// `length` must be a non-negative multiple of 16 (assertion), since there
// is no padding.
void putty_aes_encrypt(const void* key, void* data, int length);
// The matching decryption, with the same conditions.
void putty_aes_decrypt(const void* key, void* data, int length);

}  // extern "C"
