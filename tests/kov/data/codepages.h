// Every byte of Windows-1251 and KOI8-R as Python's codecs decode it
// (make_encoding_fixtures.py), for the tests and the fuzz targets.
#pragma once

namespace kov_test {

// Where the codec rejects the byte.
constexpr char32_t UNDEFINED = 0xFFFFFFFF;

struct CodePageRow {
  unsigned byte;
  char32_t cp1251;
  char32_t koi8r;
};

// Indexed by the byte.
constexpr CodePageRow CODE_PAGES[] = {
#include "codepages.inc"
};

}  // namespace kov_test
