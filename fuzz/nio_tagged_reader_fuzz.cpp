// The incremental reader fed in random block splits.
//
// Input: [limit byte][4 split-seed bytes][tagged stream]. The limit byte 0
// sets no element limit, any other b sets 2^(b % 24).
//
// Checked: with every element read whole, the elements handed out equal the
// pull reader's over the whole stream (up to the first tag 0, which the pull
// reader takes for the end); an element above the limit is refused at its
// header; with the getters chosen by tag, no input crashes the reader or
// puts it out of step.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "kov_niotagged.h"
#include "kov_taggedio_mem.h"

namespace {

using kov_fuzz::Check;

class Block : public kov::Buffer {
 public:
  Block(const uint8_t* p, size_t n) : data(p, p + n) { end = static_cast<uint32_t>(n); }
  void clear() override { pos = 0; }
  uint8_t* buff() override { return data.data(); }
  std::vector<uint8_t> data;
};

class QueueTaggedReader : public kov::NioTaggedReader {
 public:
  void read(void* dst, unsigned len) override { queue.read(dst, len); }
  bool has(unsigned len) override { return queue.has(len); }
  kov::NioQueueReader queue;
};

struct Element {
  kov::Tag tag;
  std::vector<uint8_t> data;
};

bool IsTooLong(const kov::TaggedReaderException& e) { return std::strcmp(e.what(), "Tag size too long") == 0; }

// Feeds `stream` in blocks chosen by `seed`, calling `take` for each element.
// Returns false when the reader refused an element at its header.
template <class Take>
bool Feed(const uint8_t* stream, size_t size, uint32_t seed, uint32_t limit, Take&& take) {
  kov_fuzz::Rng rng(seed);
  QueueTaggedReader r;
  r.setMaxTagSize(limit);
  for (size_t at = 0; at < size;) {
    size_t n = std::min<size_t>(rng.blockSize(), size - at);
    r.queue.append(new Block(stream + at, n));
    at += n;
    for (;;) {
      kov::TagReader* e;
      try {
        e = r.next();
      } catch (const kov::TaggedReaderException& error) {
        Check(IsTooLong(error), "next() raises only the limit error");
        Check(limit != kov::NioTaggedReader::kNoTagSizeLimit, "limit error without a limit");
        // The reader stays on the refused element.
        bool again = false;
        try {
          r.next();
        } catch (const kov::TaggedReaderException&) {
          again = true;
        }
        Check(again, "a refused element is refused again");
        return false;
      }
      if (e == nullptr) break;
      Check(e->size <= limit, "an element above the limit was handed out");
      take(*e);
    }
  }
  return true;
}

std::vector<Element> PullElements(const uint8_t* stream, size_t size) {
  std::vector<Element> out;
  kov::TaggedBufferReader r(stream, size);
  try {
    while (r.NextTag() != 0) {
      Element e{r.CurrentTag(), {}};
      kov::MemoryBuffer data;
      r.Get(data);
      e.data.assign(data.Data(), data.Data() + data.Size());
      out.push_back(std::move(e));
    }
  } catch (const kov::TaggedReaderException& error) {
    Check(std::strcmp(error.what(), "Tag stream unexpected eof") == 0, "pull reader fails only at a cut");
  }
  return out;
}

void ReadNested(kov::MemoryTaggedReader& nested) {
  try {
    while (nested.NextTag() != 0) {
      kov::LongString text;
      nested.GetAnsi(text);
    }
  } catch (const kov::TaggedReaderException&) {
  }
}

// One getter per element, chosen by its tag.
void TakeByTag(kov::TagReader& e) {
  try {
    switch (e.tag % 6) {
      case 0:
        break;  // left unread: dropped by the next call
      case 1: {
        uint32_t value;
        e.get(&value, sizeof(value));
        break;
      }
      case 2: {
        kov::LongString text;
        e.getUtf8(text);
        break;
      }
      case 3: {
        kov::MemoryTaggedReader nested;
        e.get(nested);
        ReadNested(nested);
        break;
      }
      case 4:
        e.checkSignature();
        break;
      default: {
        e.checkTag(static_cast<kov::Tag>(e.tag ^ 1));
        break;
      }
    }
  } catch (const kov::TaggedReaderException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kov_fuzz::QuietLog();
  constexpr size_t kPrefix = 5;
  if (size < kPrefix) return 0;
  const uint32_t limit = data[0] == 0 ? kov::NioTaggedReader::kNoTagSizeLimit : 1u << (data[0] % 24);
  uint32_t seed;
  std::memcpy(&seed, data + 1, sizeof(seed));
  const uint8_t* stream = data + kPrefix;
  const size_t streamSize = size - kPrefix;

  // Whole reads, no limit: the pull reader's elements.
  std::vector<Element> got;
  Feed(stream, streamSize, seed, kov::NioTaggedReader::kNoTagSizeLimit, [&got](kov::TagReader& e) {
    Element element{e.tag, std::vector<uint8_t>(e.size)};
    e.get(element.data.data(), e.size);
    Check(e.size == 0, "get takes all the data");
    got.push_back(std::move(element));
  });
  const std::vector<Element> expected = PullElements(stream, streamSize);
  size_t comparable = 0;
  while (comparable < got.size() && got[comparable].tag != 0) ++comparable;
  Check(comparable == expected.size(), "as many elements as the pull reader");
  for (size_t i = 0; i < comparable; ++i) {
    Check(got[i].tag == expected[i].tag && got[i].data == expected[i].data, "same elements as the pull reader");
  }

  // The getters by tag, under the limit, on another split.
  Feed(stream, streamSize, seed ^ 0x5BD1E995u, limit, TakeByTag);
  return 0;
}
