/*
 * Supplies the default behaviour of the stream interfaces, built on the Read and Write that
 * concrete streams provide.
 */
#include "kov_streamio.h"

#include <algorithm>

#include "kov_assert.h"

namespace kov {

namespace {
constexpr unsigned kSkipScratchSize = 1024;
}  // namespace

unsigned InputStream::Available() { return 0; }

void InputStream::Skip(unsigned count) {
  uint8_t scratch[kSkipScratchSize];
  unsigned skipped = 0;
  while (skipped < count) {
    // Asking for no more than the remainder keeps Skip from consuming bytes past count; a short
    // read just loops again.
    unsigned got = Read(scratch, std::min(count - skipped, kSkipScratchSize));
    if (got == 0) break;
    skipped += got;
  }
}

InputStream::~InputStream() = default;

void OutputStream::WriteVector(const IOVector* pieces, int count) {
  KOV_ASSERT_TEXT(count > 0, "vector_len>0");
  for (int i = 0; i < count; ++i) Write(pieces[i].data, pieces[i].length);
}

void OutputStream::Flush() {}

OutputStream::~OutputStream() = default;

}  // namespace kov
