#include "kov_niotagged.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "failure_capture.h"
#include "kov_nio.h"
#include "kov_taggedio_mem.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kov::Tag;
using kov::TagReader;
using kov_test::failedAssertion;

// A received block that owns its bytes and counts its deletion.
class Block : public kov::Buffer {
 public:
  explicit Block(Bytes data, int* deleted = nullptr) : data(std::move(data)), deleted(deleted) {
    end = static_cast<uint32_t>(this->data.size());
  }
  ~Block() override {
    if (deleted != nullptr) ++*deleted;
  }
  void clear() override { pos = 0; }
  uint8_t* buff() override { return data.data(); }

  Bytes data;
  int* deleted;
};

// The recogniser over a queue of received blocks, as a connection has it.
class QueueTaggedReader : public kov::NioTaggedReader {
 public:
  void read(void* dst, unsigned len) override { queue.read(dst, len); }
  bool has(unsigned len) override { return queue.has(len); }

  void receive(Bytes bytes) { queue.append(new Block(std::move(bytes))); }

  kov::NioQueueReader queue;
};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// ---------------------------------------------------------------------------
// NioQueueReader

TEST(NioQueueReaderTest, EmptyReaderHasNothingToGive) {
  kov::NioQueueReader q;
  EXPECT_EQ(q.peek(), nullptr);
  q.read(nullptr, 0);
  EXPECT_TRUE(q.has(0));
  EXPECT_FALSE(q.has(1));
  EXPECT_EQ(failedAssertion([&] { q.read(nullptr, 1); }), "_buff");
}

TEST(NioQueueReaderTest, ReadsAndDropsAcrossBlocks) {
  int deleted = 0;
  kov::NioQueueReader q;
  q.append(new Block({1, 2, 3}, &deleted));
  q.append(new Block({}, &deleted));  // passed over
  auto* started = new Block({9, 9, 4, 5, 6, 7}, &deleted);
  started->pos = 2;  // only the bytes from pos count
  q.append(started);
  q.append(new Block({8}, &deleted));
  EXPECT_TRUE(q.has(8));
  EXPECT_FALSE(q.has(9));

  uint8_t out[8] = {};
  q.read(out, 2);
  q.read(nullptr, 2);  // drops 3 and 4
  q.read(out + 2, 4);  // 5 6 7 8
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{1, 2, 5, 6, 7, 8}));
  EXPECT_FALSE(q.has(1));
  // Read-through blocks go as soon as the reader moves past them; the last
  // one stays until the next read, peek or the destructor.
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(q.peek(), nullptr);
  EXPECT_EQ(deleted, 4);
}

TEST(NioQueueReaderTest, ReadPastTheQueuedBytesFails) {
  kov::NioQueueReader q;
  q.append(new Block({1, 2, 3}));
  uint8_t out[4];
  EXPECT_EQ(failedAssertion([&] { q.read(out, 4); }), "_buff");
  // The bytes copied before the failure are gone.
  EXPECT_FALSE(q.has(1));
}

TEST(NioQueueReaderTest, PeekGivesTheBlockBeingReadOrTheNextOne) {
  int deleted = 0;
  kov::NioQueueReader q;
  auto* first = new Block({1, 2}, &deleted);
  auto* empty = new Block({}, &deleted);
  q.append(first);
  q.append(empty);
  EXPECT_EQ(q.peek(), first);
  uint8_t byte;
  q.read(&byte, 1);
  EXPECT_EQ(q.peek(), first);
  q.read(&byte, 1);
  // The exhausted block is deleted; the next one is given even when empty.
  EXPECT_EQ(q.peek(), empty);
  EXPECT_EQ(deleted, 1);
}

// Bytes written behind the newest block's end are queued in place: behind
// the queue's tail, or behind the block being read once the queue is empty,
// even after that block was read through.
TEST(NioQueueReaderTest, ExtendingTheNewestBlockQueuesItsNewBytes) {
  kov::NioQueueReader q;
  EXPECT_EQ(q.newest(), nullptr);
  auto* first = new Block({1, 2, 0, 0});
  first->end = 2;
  auto* second = new Block({3, 0});
  second->end = 1;
  q.append(first);
  q.append(second);
  EXPECT_EQ(q.newest(), second);
  q.extendNewest(1);
  second->data[1] = 4;
  EXPECT_EQ(q.unreadBytes(), 4U);

  uint8_t out[4] = {};
  q.read(out, 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
  // The block read through is the newest one until more blocks come.
  EXPECT_EQ(q.newest(), second);
  EXPECT_FALSE(q.has(1));
  second->data.push_back(5);
  q.extendNewest(1);
  EXPECT_EQ(q.unreadBytes(), 1U);
  q.read(out, 1);
  EXPECT_EQ(out[0], 5);

  std::vector<const kov::Buffer*> held;
  q.forEachBlock([&](const kov::Buffer& b) { held.push_back(&b); });
  EXPECT_EQ(held, (std::vector<const kov::Buffer*>{second}));
}

TEST(NioQueueReaderTest, DestructorDeletesEveryBlock) {
  int deleted = 0;
  {
    kov::NioQueueReader q;
    for (int i = 0; i < 3; ++i) q.append(new Block({1, 2}, &deleted));
    uint8_t byte;
    q.read(&byte, 1);  // the first block is now being read
  }
  EXPECT_EQ(deleted, 3);
}

TEST(NioQueueReaderTest, RefusesABlockInAQueueOrBeyondA32BitCount) {
  kov::Queue<Block> queue;
  Block a({1}), b({2});
  queue.offer(&a);
  queue.offer(&b);
  EXPECT_EQ(failedAssertion([&] { queue.offer(&a); }), "!e->next");

  kov::NioQueueReader q;
  auto* huge = new Block({});
  huge->end = UINT32_MAX;  // counted only, never read
  q.append(huge);
  Block one({1});
  EXPECT_EQ(failedAssertion([&] { q.append(&one); }), "unread <= UINT32_MAX - count");
  EXPECT_EQ(one.next, nullptr);  // not queued: still the caller's
}

// ---------------------------------------------------------------------------
// NioTaggedReader: the element recogniser

TEST(NioTaggedReaderTest, SignatureArrivingByteByByte) {
  const Bytes signature = {0xC9, 0x06, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00};
  QueueTaggedReader r;
  for (size_t i = 0; i + 1 < signature.size(); ++i) {
    r.receive({signature[i]});
    EXPECT_EQ(r.next(), nullptr) << i;
  }
  r.receive({signature.back()});
  TagReader* e = r.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tag, 201);
  EXPECT_EQ(e->size, 6u);
  e->checkSignature();
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(r.next(), nullptr);
}

TEST(NioTaggedReaderTest, LongHeaderSplitAfterItsTag) {
  QueueTaggedReader r;
  r.receive({0xFF, 0x07});
  EXPECT_EQ(r.next(), nullptr);
  r.receive({0x04, 0x00, 0x00});
  EXPECT_EQ(r.next(), nullptr);
  r.receive({0x00, 0x0A, 0x00, 0x00});
  EXPECT_EQ(r.next(), nullptr);
  r.receive({0x00});
  TagReader* e = r.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tag, 7);
  uint32_t value = 0;
  e->get(&value, sizeof(value));
  EXPECT_EQ(value, 10u);
}

TEST(NioTaggedReaderTest, HeaderFormsAndUnreadElements) {
  QueueTaggedReader r;
  // Empty element; tag 0 as a short header; short header with a size byte
  // above 240; long header of tag 0xFF with a small size; then tag 5.
  Bytes stream = {0x03, 0x00, 0x00, 0x00, 0x04, 0xF5};
  stream.resize(stream.size() + 0xF5, 0xAB);
  stream.insert(stream.end(), {0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x11, 0x05, 0x01, 0x22});
  r.receive(stream);

  struct Expected {
    Tag tag;
    uint32_t size;
  };
  const Expected expected[] = {{3, 0}, {0, 0}, {4, 0xF5}, {0xFF, 1}, {5, 1}};
  for (const Expected& x : expected) {
    TagReader* e = r.next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tag, x.tag);
    EXPECT_EQ(e->size, x.size);
    // Nothing is read: the next call drops the data.
  }
  EXPECT_EQ(r.next(), nullptr);
  EXPECT_FALSE(r.queue.has(1));
}

TEST(NioTaggedReaderTest, GetterErrorsTakeNothingAndTheStreamGoesOn) {
  QueueTaggedReader r;
  r.receive({0x07, 0x02, 0x01, 0x02, 39, 0x00, 0xC9, 0x05, 1, 2, 3, 4, 5, 200, 0x00, 0x08, 0x01, 0x2A});
  uint32_t value = 0;

  TagReader* e = r.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ThrownText([&] { e->get(&value, 4); }), "Invalid tag size(7) [need:4, but:2]");
  EXPECT_EQ(e->size, 2u);

  e = r.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ThrownText([&] { e->checkTag(7); }), "Invalid tag [need:7, but:39]");
  e->checkTag(39);

  e = r.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ThrownText([&] { e->checkSignature(); }), "Invalid tag stream format");
  EXPECT_EQ(e->size, 5u);

  e = r.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ThrownText([&] { e->checkSignature(); }), "Invalid tag [need:201, but:200]");

  e = r.next();
  ASSERT_NE(e, nullptr);
  uint8_t byte = 0;
  e->get(&byte, 1);
  EXPECT_EQ(byte, 0x2A);
  EXPECT_EQ(r.next(), nullptr);
}

// The fixed-size getters take an element of exactly their size. One byte
// more is refused like one byte less: taken, its last byte would be read as
// the next header. Either way nothing is taken and the next element is found
// where it begins, whether the bytes come at once or one by one.
TEST(NioTaggedReaderTest, FixedSizeGettersRefuseOneByteLessOrMore) {
  const auto value = [](TagReader& e) {
    uint32_t v;
    e.get(&v, sizeof(v));
  };
  const auto proof = [](TagReader& e) {
    uint8_t p[32];
    e.get(p, sizeof(p));
  };
  const auto signature = [](TagReader& e) { e.checkSignature(); };
  struct Case {
    const char* name;
    Bytes element;
    std::function<void(TagReader&)> take;
    const char* error;
  };
  const Case cases[] = {
      {"value one byte short", {0x07, 0x03, 0x0A, 0x00, 0x00}, value, "Invalid tag size(7) [need:4, but:3]"},
      {"value one byte long", {0x07, 0x05, 0x0A, 0x00, 0x00, 0x00, 0x00}, value, "Invalid tag size(7) [need:4, but:5]"},
      {"value one byte long, long header", {0xFF, 0x07, 0x05, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00}, value,
       "Invalid tag size(7) [need:4, but:5]"},
      {"32 bytes one byte short", Bytes{0x15, 0x1F} + Bytes(31, 0x50), proof, "Invalid tag size(21) [need:32, but:31]"},
      {"32 bytes one byte long", Bytes{0x15, 0x21} + Bytes(33, 0x50), proof, "Invalid tag size(21) [need:32, but:33]"},
      {"signature one byte short", {0xC9, 0x05, 0x74, 0x69, 0x6F, 0x00, 0x01}, signature, "Invalid tag stream format"},
      {"signature one byte long", {0xC9, 0x07, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00, 0x00}, signature,
       "Invalid tag stream format"},
  };
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (byteByByte ? ", byte by byte" : ", at once"));
      const Bytes stream = c.element + Bytes{0x08, 0x01, 0x2A};
      QueueTaggedReader r;
      TagReader* e = nullptr;
      size_t fed = 0;
      if (byteByByte) {
        while (e == nullptr && fed < stream.size()) {
          r.receive({stream[fed++]});
          e = r.next();
        }
        EXPECT_EQ(fed, c.element.size());
      } else {
        r.receive(stream);
        fed = stream.size();
        e = r.next();
      }
      ASSERT_NE(e, nullptr);
      const uint32_t size = e->size;
      EXPECT_EQ(ThrownText([&] { c.take(*e); }), c.error);
      EXPECT_EQ(e->size, size);
      if (fed < stream.size()) r.receive(Bytes(stream.begin() + static_cast<long>(fed), stream.end()));
      e = r.next();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->tag, 8);
      uint8_t byte = 0;
      e->get(&byte, 1);
      EXPECT_EQ(byte, 0x2A);
      EXPECT_EQ(r.next(), nullptr);
    }
  }
}

TEST(NioTaggedReaderTest, WrongSignatureBytesAreTakenThenRefused) {
  QueueTaggedReader r;
  r.receive({0xC9, 0x06, 0x74, 0x69, 0x6F, 0x00, 0x02, 0x00, 0x01, 0x00});
  TagReader* e = r.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ThrownText([&] { e->checkSignature(); }), "Invalid tag stream format");
  EXPECT_EQ(e->size, 0u);
  e = r.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tag, 1);
}

TEST(NioTaggedReaderTest, GetUtf8DecodesMarkedAndWindows1251Text) {
  struct Case {
    Bytes data;
    std::string text;
  };
  const Case cases[] = {
      {{0x07, 0x0B, 0x41}, "A"},
      {{0xC0}, "\xD0\x90"},
      {{}, ""},
      {{0x07, 0x0B}, ""},
      {{0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}, "Привет"},
      {{0x07, 0x0B, 0xCE, 0xB1}, "α"},
      // Only the first two bytes are the marker.
      {{0x07, 0x0B, 0x07, 0x0B, 0x41}, "\x07\x0B" "A"},
  };
  for (const Case& c : cases) {
    QueueTaggedReader r;
    Bytes element = {0x01, static_cast<uint8_t>(c.data.size())};
    element.insert(element.end(), c.data.begin(), c.data.end());
    r.receive(element);
    TagReader* e = r.next();
    ASSERT_NE(e, nullptr);
    kov::LongString out("stale");
    e->getUtf8(out);
    EXPECT_EQ(std::string(out.c_str(), static_cast<size_t>(out.Length())), c.text);
    EXPECT_EQ(e->size, 0u);
  }
}

// Whatever PutUtf8 writes, both readers give back exactly, texts that begin
// with the marker bytes included.
TEST(NioTaggedReaderTest, PutUtf8TextsComeBackExactlyFromBothReaders) {
  const std::string texts[] = {
      "Привет", "α", "plain", "", "\x07\x0B" "ABC", "\x07\x0B", "\x07\x0B" "Привет", "\x07\x0B" "α", "\x07" "A",
  };
  kov::MemoryBuffer stream;
  {
    kov::TaggedBufferWriter w(stream);
    for (const std::string& t : texts) w.PutUtf8(1, kov::LongString(t.c_str()));
  }
  kov::TaggedBufferReader pull(stream.Data(), stream.Size());
  QueueTaggedReader incremental;
  incremental.receive(Bytes(stream.Data(), stream.Data() + stream.Size()));
  for (const std::string& t : texts) {
    kov::LongString out;
    pull.GetUtf8(1, out);
    EXPECT_EQ(std::string(out.c_str(), static_cast<size_t>(out.Length())), t) << "pull reader";
    TagReader* e = incremental.next();
    ASSERT_NE(e, nullptr);
    e->getUtf8(out);
    EXPECT_EQ(std::string(out.c_str(), static_cast<size_t>(out.Length())), t) << "incremental reader";
  }
  EXPECT_EQ(pull.NextTag(), 0);
  EXPECT_EQ(incremental.next(), nullptr);
}

// Claims any number of bytes and records what is asked of it.
class ClaimingSource : public kov::NioReader {
 public:
  void read(void*, unsigned len) override { taken += len; }
  bool has(unsigned) override { return true; }
  uint64_t taken = 0;
};

TEST(NioTaggedReaderTest, GetUtf8RefusesDataALongStringCannotHold) {
  ClaimingSource source;
  for (uint32_t size : {0x80000000u, 0xFFFFFFFFu}) {
    TagReader e{1, size, &source};
    kov::LongString out("kept");
    EXPECT_EQ(ThrownText([&] { e.getUtf8(out); }), "Tag size too long");
    EXPECT_EQ(source.taken, 0u);
    EXPECT_EQ(e.size, size);
    EXPECT_STREQ(out.c_str(), "kept");
  }
  // The shared empty string is still empty.
  EXPECT_STREQ(kov::LongString().c_str(), "");
}

TEST(NioTaggedReaderTest, LoadsANestedBlock) {
  kov::MemoryTaggedWriter inner;
  inner.PutSignature();
  Bytes large(10000, 0x5A);
  inner.PutRaw(9, large.data(), large.size());
  kov::MemoryBuffer stream;
  kov::TaggedBufferWriter w(stream);
  w.Put(40, inner);

  QueueTaggedReader r;
  r.receive(Bytes(stream.Data(), stream.Data() + 100));
  EXPECT_EQ(r.next(), nullptr);
  r.receive(Bytes(stream.Data() + 100, stream.Data() + stream.Size()));
  TagReader* e = r.next();
  ASSERT_NE(e, nullptr);
  kov::MemoryTaggedReader nested;
  e->get(nested);
  EXPECT_EQ(e->size, 0u);
  nested.GetSignature();
  kov::MemoryBuffer data;
  nested.Get(9, data);
  EXPECT_EQ(Bytes(data.Data(), data.Data() + data.Size()), large);
  EXPECT_EQ(nested.NextTag(), 0);
}

TEST(NioTaggedReaderTest, ElementAboveTheLimitFailsAtItsHeader) {
  struct Case {
    const char* name;
    Bytes header;
  };
  const Case cases[] = {
      {"short", {0x05, 0x11}},
      {"long", {0xFF, 0x05, 0x11, 0x00, 0x00, 0x00}},
      {"long, 4 GiB", {0xFF, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    QueueTaggedReader r;
    r.setMaxTagSize(0x10);
    r.receive({0x01, 0x10});
    r.receive(Bytes(0x10, 0xAA));  // exactly at the limit: handed out
    ASSERT_NE(r.next(), nullptr) << c.name;
    r.receive(c.header);  // no data byte has arrived
    EXPECT_EQ(ThrownText([&] { r.next(); }), "Tag size too long") << c.name;
    // The reader stays on the element: every later call refuses it again.
    r.receive(Bytes(0x11, 0xBB));
    EXPECT_EQ(ThrownText([&] { r.next(); }), "Tag size too long") << c.name;
  }

  QueueTaggedReader raised;
  raised.setMaxTagSize(0x10);
  raised.receive({0x05, 0x11});
  EXPECT_EQ(ThrownText([&] { raised.next(); }), "Tag size too long");
  raised.setMaxTagSize(kov::NioTaggedReader::kNoTagSizeLimit);
  EXPECT_EQ(raised.next(), nullptr);  // now waits for its data
  raised.receive(Bytes(0x11, 0xBB));
  TagReader* e = raised.next();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, 0x11u);
}

// ---------------------------------------------------------------------------
// Every split of a stream gives the pull reader's elements.

struct Element {
  Tag tag;
  uint32_t size;
  Bytes data;  // empty when the consumer left the data unread
  bool operator==(const Element&) const = default;
};

void PrintTo(const Element& e, std::ostream* os) {
  *os << "{tag " << unsigned(e.tag) << ", size " << e.size << ", " << e.data.size() << " bytes}";
}

void AppendElement(Bytes& stream, Tag tag, const Bytes& data, bool longHeader) {
  const auto size = static_cast<uint32_t>(data.size());
  if (longHeader) {
    stream.insert(stream.end(), {0xFF, tag});
    const auto* p = reinterpret_cast<const uint8_t*>(&size);
    stream.insert(stream.end(), p, p + 4);
  } else {
    stream.insert(stream.end(), {tag, static_cast<uint8_t>(size)});
  }
  stream.insert(stream.end(), data.begin(), data.end());
}

// Elements of both header forms (either form for small sizes, as readers
// accept), sizes 0 to 255 and a few large ones when `large`. No tag 0: the
// pull reader takes it for the end.
Bytes MakeStream(uint32_t seed, int count, bool large) {
  std::mt19937 rng(seed);
  Bytes stream;
  for (int i = 0; i < count; ++i) {
    size_t size = rng() % 256;
    if (large && rng() % 16 == 0) size = 241 + rng() % 70000;
    const bool longHeader = size > 255 || rng() % 3 == 0;
    // 0xFF is a tag only behind a long header's first byte.
    const Tag tag = static_cast<Tag>(1 + rng() % (longHeader ? 255 : 254));
    Bytes data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    AppendElement(stream, tag, data, longHeader);
  }
  return stream;
}

std::vector<Element> PullElements(const Bytes& stream) {
  kov::TaggedBufferReader r(stream.data(), stream.size());
  std::vector<Element> out;
  while (r.NextTag() != 0) {
    Element e{r.CurrentTag(), r.CurrentTagSize(), {}};
    kov::MemoryBuffer data;
    r.Get(data);
    e.data.assign(data.Data(), data.Data() + data.Size());
    out.push_back(std::move(e));
  }
  return out;
}

// Feeds the blocks one by one, taking every whole element after each. The
// data of every third element is left unread (and so dropped).
std::vector<Element> IncrementalElements(const Bytes& stream, const std::vector<size_t>& cuts,
                                         bool leaveSomeUnread) {
  QueueTaggedReader r;
  std::vector<Element> out;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : stream.size();
    r.receive(Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to)));
    from = to;
    while (TagReader* e = r.next()) {
      Element got{e->tag, e->size, {}};
      if (!leaveSomeUnread || out.size() % 3 != 1) {
        got.data.resize(e->size);
        e->get(got.data.data(), e->size);
      }
      out.push_back(std::move(got));
    }
  }
  EXPECT_FALSE(r.queue.has(1));
  return out;
}

std::vector<Element> WithUnreadDropped(std::vector<Element> elements) {
  for (size_t i = 1; i < elements.size(); i += 3) elements[i].data.clear();
  return elements;
}

TEST(NioTaggedReaderSplitTest, SingleByteBlocks) {
  const Bytes stream = MakeStream(1, 200, true);
  const auto expected = PullElements(stream);
  ASSERT_EQ(expected.size(), 200u);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(IncrementalElements(stream, cuts, false), expected);
  EXPECT_EQ(IncrementalElements(stream, cuts, true), WithUnreadDropped(expected));
}

TEST(NioTaggedReaderSplitTest, BoundaryAtEveryByte) {
  // Small elements, so that every header and size field is cut somewhere.
  const Bytes stream = MakeStream(2, 40, false);
  const auto expected = PullElements(stream);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    ASSERT_EQ(IncrementalElements(stream, {cut}, false), expected) << "cut at " << cut;
    ASSERT_EQ(IncrementalElements(stream, {cut - 1, cut}, true), WithUnreadDropped(expected)) << "cut at " << cut;
  }
}

TEST(NioTaggedReaderSplitTest, RandomSplits) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    const Bytes stream = MakeStream(1000 + seed, 60, true);
    const auto expected = PullElements(stream);
    std::mt19937 rng(seed);
    std::vector<size_t> cuts;
    // Block sizes spread over 1 byte to 64 KiB, small ones most often.
    for (size_t at = 0;;) {
      at += 1 + rng() % (size_t{1} << (rng() % 17));
      if (at >= stream.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(IncrementalElements(stream, cuts, seed % 2 == 1),
              seed % 2 == 1 ? WithUnreadDropped(expected) : expected)
        << "seed " << seed;
  }
}

}  // namespace
