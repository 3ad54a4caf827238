// Base64 (EncodeBase64, DecodeBase64) against a reference written here from
// RFC 4648: the fuzz bytes encode to the reference text and decode back to
// themselves; the fuzz bytes read as text decode to what the reference makes
// of them (bytes outside the alphabet skipped, bits short of a byte dropped),
// into a fresh buffer and into one that held bytes before.
#include <cstdint>
#include <cstring>
#include <string>

#include "base64.h"
#include "fuzz_common.h"

namespace {

using kov_fuzz::Check;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string ReferenceEncode(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const size_t n = size - i < 3 ? size - i : 3;
    uint32_t group = uint32_t{data[i]} << 16;
    if (n > 1) group |= uint32_t{data[i + 1]} << 8;
    if (n > 2) group |= data[i + 2];
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += n > 1 ? kAlphabet[group >> 6 & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::string ReferenceDecode(const uint8_t* text, size_t size) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < size; ++i) {
    const void* at = text[i] == 0 ? nullptr : std::memchr(kAlphabet, text[i], 64);
    if (at == nullptr) continue;
    bits = (bits << 6 | static_cast<uint32_t>(static_cast<const char*>(at) - kAlphabet)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count);
    }
  }
  return out;
}

bool Holds(const kov::MemoryBuffer& b, const std::string& bytes) {
  return b.Size() == bytes.size() && (bytes.empty() || std::memcmp(b.Data(), bytes.data(), bytes.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kov_fuzz::QuietLog();
  if (size > kov_fuzz::kMaxInput) return 0;
  kov::MemoryBuffer in;
  in.Assign(data, size);

  kov::LongString text("stale");
  EncodeBase64(in, text);
  const std::string expected = ReferenceEncode(data, size);
  Check(static_cast<size_t>(text.Length()) == expected.size() &&
            std::memcmp(text.c_str(), expected.data(), expected.size()) == 0,
        "encoding is the RFC 4648 text");

  kov::MemoryBuffer back;
  DecodeBase64(text.c_str(), text.Length(), back);
  Check(Holds(back, std::string(reinterpret_cast<const char*>(data), size)), "decoding the encoding gives the bytes");

  // The fuzz bytes as text; `back` still holds bytes from above.
  const std::string decoded = ReferenceDecode(data, size);
  kov::MemoryBuffer fresh;
  DecodeBase64(reinterpret_cast<const char*>(data), static_cast<int>(size), fresh);
  Check(Holds(fresh, decoded), "decoding text into a fresh buffer");
  DecodeBase64(reinterpret_cast<const char*>(data), static_cast<int>(size), back);
  Check(Holds(back, decoded), "decoding text into a used buffer");

  for (size_t i = 0; i < size; ++i) {
    const void* at = data[i] == 0 ? nullptr : std::memchr(kAlphabet, data[i], 64);
    const unsigned value = at == nullptr ? 255 : static_cast<unsigned>(static_cast<const char*>(at) - kAlphabet);
    Check(Base64RevMap(data[i]) == value, "reverse table");
  }
  return 0;
}
