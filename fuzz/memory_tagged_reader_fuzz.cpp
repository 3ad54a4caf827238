// The pull reader over one memory block (kov::MemoryTaggedReader): every Get
// chosen by the tag of the element, nested blocks read the same way, and
// copied elements read back unchanged. Only the readers' and writers' own
// errors may come out; an assertion, a crash or a large allocation is a
// finding.
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "kov_taggedio_mem.h"

namespace {

using kov_fuzz::Check;

constexpr int kMaxDepth = 4;

void ReadAll(kov::TaggedReader& r, int depth);

// Copies the element to a writer and checks that it reads back the same.
void CheckTransfer(kov::TaggedReader& r) {
  const kov::Tag tag = r.CurrentTag();
  const uint32_t size = r.CurrentTagSize();
  kov::MemoryTaggedWriter copy;
  r.TransferTag(copy);
  kov::MemoryBuffer bytes;
  copy.AssignTo(bytes);
  kov::TaggedBufferReader back(bytes.Data(), bytes.Size());
  Check(back.CurrentTag() == tag && back.CurrentTagSize() == size, "transferred header");
}

void ReadOne(kov::TaggedReader& r, int depth) {
  const kov::Tag tag = r.CurrentTag();
  switch (tag % 14) {
    case 0: {
      uint32_t value;
      r.GetRaw(tag, &value, sizeof(value));
      break;
    }
    case 1: {
      uint8_t value[8];
      r.GetEx(value, sizeof(value));
      break;
    }
    case 2: {
      bool value;
      r.GetBool(value, true);
      break;
    }
    case 3: {
      char text[16];
      r.GetAnsiChars(tag, text, sizeof(text));
      Check(std::strlen(text) < sizeof(text), "GetAnsiChars terminates");
      break;
    }
    case 4: {
      kov::LongString text;
      r.GetAnsi(text);
      break;
    }
    case 5: {
      kov::LongString text;
      r.GetUtf8(tag, text);
      break;
    }
    case 6: {
      kov::LongString text;
      r.GetUnicodeAsUtf8(text);
      break;
    }
    case 7: {
      kov::UnicodeString text;
      r.GetUnicode(text);
      break;
    }
    case 8: {
      const uint32_t size = r.CurrentTagSize();
      kov::MemoryBuffer data;
      r.Get(data);
      Check(data.Size() == size, "Get gives the element's size");
      break;
    }
    case 9: {
      kov::MemoryTaggedReader nested;
      r.Get(tag, nested);
      if (depth < kMaxDepth) ReadAll(nested, depth + 1);
      break;
    }
    case 10:
      CheckTransfer(r);
      break;
    case 11:
      r.GetSignature();
      break;
    case 12: {
      uint8_t value[2];
      r.GetRaw(static_cast<kov::Tag>(tag + 1), value, sizeof(value));
      break;
    }
    default:
      break;  // skipped by the next NextTag
  }
}

void ReadAll(kov::TaggedReader& r, int depth) {
  for (;;) {
    try {
      // Tag 0 is the end, or an element that reads like it.
      if (r.NextTag() == 0) return;
      ReadOne(r, depth);
    } catch (const kov::TaggedReaderException& e) {
      // The end inside an element uses the input up; other errors leave the
      // element to be skipped.
      if (std::strcmp(e.what(), "Tag stream unexpected eof") == 0) return;
    } catch (const kov::TaggedWriterException&) {
      // A copy of 2^31 bytes or more.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kov_fuzz::QuietLog();
  if (size > UINT32_MAX) return 0;
  kov::MemoryTaggedReader r;
  uint8_t* block = r.AllocBuffer(static_cast<unsigned>(size));
  if (size != 0) std::memcpy(block, data, size);
  ReadAll(r, 0);
  return 0;
}
