#include <gtest/gtest.h>

#include <string>

#include "../kov/failure_capture.h"
#include "base64.h"
#include "kov_except.h"

namespace {

std::string bytesOf(const kov::MemoryBuffer& b) {
  return b.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Size());
}

std::string encode(const std::string& bytes) {
  kov::MemoryBuffer in;
  in.Assign(bytes.data(), bytes.size());
  kov::LongString out("stale");
  EncodeBase64(in, out);
  return std::string(out.c_str(), static_cast<size_t>(out.Length()));
}

std::string decode(const std::string& text) {
  kov::MemoryBuffer out;
  out.Assign("stale", 5);
  DecodeBase64(text.data(), static_cast<int>(text.size()), out);
  return bytesOf(out);
}

// RFC 4648, section 10, and the three-byte examples.
const std::pair<const char*, const char*> kRfcVectors[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="},
};

TEST(Base64, RfcVectorsBothWays) {
  for (const auto& [plain, text] : kRfcVectors) {
    EXPECT_EQ(encode(plain), text) << plain;
    EXPECT_EQ(decode(text), plain) << text;
  }
}

// Python: base64.b64encode(bytes(range(256))).
constexpr char kAllBytes[] =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
    "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
    "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
    "8/T19vf4+fr7/P3+/w==";

TEST(Base64, EveryByteValueAgainstReference) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(encode(all), kAllBytes);
  EXPECT_EQ(decode(kAllBytes), all);
}

TEST(Base64, DecoderSkipsBytesOutsideTheAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"YWJj", "abc"},
      {"YW\r\nJj", "abc"},
      {"YW Jj", "abc"},
      {std::string("YW\0Jj", 5), "abc"},
      {"YWI", "ab"},          // no pad
      {"Y", ""},              // six bits only
      {"YQ==YWJj", "a\x06\x16&"},  // pads do not stop it (Python: the bits of YQYWJj)
      {"@@@", ""},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode(text), bytes) << text;
}

TEST(Base64, LongUnpaddedTextIntoAFreshBufferStaysInsideItsReserve) {
  // A fresh buffer has no spare room, so a reserve too short for the decoded
  // bytes is a write past the block (seen by the address sanitizer).
  for (const size_t n : {1, 2, 3, 4, 5, 47, 48, 49, 1000, 1001, 1002, 65535, 65536, 65537, 300001, 300002}) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::string text = encode(bytes);
    text.erase(text.find_last_not_of('=') + 1);
    kov::MemoryBuffer out;
    DecodeBase64(text.data(), static_cast<int>(text.size()), out);
    EXPECT_EQ(out.Size(), n) << n;
    EXPECT_TRUE(bytesOf(out) == bytes) << n;
  }
}

TEST(Base64, TableLookupsAndTheirBounds) {
  EXPECT_EQ(Base64Map(0), 'A');
  EXPECT_EQ(Base64Map(63), '/');
  EXPECT_EQ(Base64Map(64), '\0');
  EXPECT_EQ(kov_test::failedAssertion([] { Base64Map(65); }), "index<sizeof(base64Map)");
  // The reverse table is ready before any decode.
  EXPECT_EQ(Base64RevMap('A'), 0);
  EXPECT_EQ(Base64RevMap('+'), 62);
  EXPECT_EQ(Base64RevMap('/'), 63);
  EXPECT_EQ(Base64RevMap('='), 255);
  EXPECT_EQ(Base64RevMap(255), 255);
  EXPECT_EQ(kov_test::failedAssertion([] { Base64RevMap(256); }), "index<sizeof(base64RevMap)");
  kov::MemoryBuffer out;
  EXPECT_EQ(kov_test::failedAssertion([&] { DecodeBase64("YQ==", -1, out); }), "length >= 0");
}

TEST(Base64, TooBigInputThrowsAndLeavesTheOutput) {
  // The size alone matters: the encoder refuses before it reads a byte, so the
  // buffer may claim more than the memory behind it.
  char memory[1];
  for (const size_t size : {size_t{1} << 32, size_t{1700000000}}) {
    kov::ExternalBuffer in(memory, size);
    in.SetSize(size);
    kov::LongString out("kept");
    try {
      EncodeBase64(in, out);
      ADD_FAILURE() << size;
    } catch (const kov::Exception& e) {
      EXPECT_STREQ(e.what(), "EncodeBase64: too big input buffer");
    }
    EXPECT_STREQ(out.c_str(), "kept");
  }
}

}  // namespace
