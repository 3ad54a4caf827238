// Base64 of RFC 4648: the standard alphabet with pad characters and no line
// breaks when encoding; a tolerant decoder that skips every byte outside the
// alphabet. No state: safe on any thread.
#pragma once

#include "kov_membuf.h"
#include "kov_strings.h"

// The alphabet character of `index`; 64 gives its terminating zero, above 64
// fails the assertion "index<sizeof(base64Map)".
unsigned char Base64Map(unsigned index);

// The value 0-63 of the byte `index` when it is an alphabet character, else
// 255; above 255 fails the assertion "index<sizeof(base64RevMap)".
unsigned char Base64RevMap(unsigned index);

// Replaces `out` with the encoding of every byte of `in`. An input of 4 GiB or
// more, or one whose text would not fit a LongString, throws kov::Exception
// "EncodeBase64: too big input buffer" and leaves `out` alone. O(n).
void EncodeBase64(const kov::MemoryBuffer& in, kov::LongString& out);

// Replaces the content of `out` with the bytes of `length` characters of
// `text`. Bytes outside the alphabet ('=', line ends, blanks, NUL, ...) are
// skipped, also in the middle; bits short of a whole byte at the end are
// dropped. Never fails on its text; a negative length fails the assertion
// "length >= 0". O(length).
void DecodeBase64(const char* text, int length, kov::MemoryBuffer& out);
