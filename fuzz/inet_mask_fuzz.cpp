// The IP masks of the settings file (InetMask, InetMaskSet) as "ip_mask" and
// "ban_mask" lines fill them, against a reference written here from the
// order rule.
//
// Input: [address count byte][4 bytes per address][lines]. Lines end with
// LF; each is [control byte][mask list]: control bit 0 makes it a refusing
// list, bit 1 looks at the set after it (the set orders itself then).
//
// Reference: each ';'-separated item that holds a digit or '*' is one mask
// (read with InetMask::parse); a new mask goes before the first mask not
// ordered before it, where a is ordered before b when its width, the upper
// bound minus the lower one with the first octet as the least significant
// byte (modulo 2^32), is smaller, or equal with a refusing and b allowing.
// The first mask in that order whose box holds the address decides; when
// none does, the peer is refused if any mask allows, else accepted.
//
// Checked: the set's masks are exactly the reference's, in its order, at
// every look; the set decides the given addresses and the corners of its
// masks as the reference does; reading the lines in reverse order gives an
// equal set; a cleared set accepts everyone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "utils.h"

namespace {

using kov_fuzz::Check;

constexpr size_t kMaxAddresses = 16;
// Masks whose corners are tried; more only slow the run.
constexpr size_t kCornerMasks = 32;

struct Line {
  bool ban;
  bool look;
  std::string text;  // up to its first NUL, as the settings value is
};

uint8_t Octet(uint32_t address, int i) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, sizeof(bytes));
  return bytes[i];
}

uint32_t Width(const InetMask& m) {
  auto value = [](uint32_t a) {
    return Octet(a, 0) | uint32_t{Octet(a, 1)} << 8 | uint32_t{Octet(a, 2)} << 16 | uint32_t{Octet(a, 3)} << 24;
  };
  return value(m.to) - value(m.from);
}

bool OrderedBefore(const InetMask& a, const InetMask& b) {
  const uint32_t wa = Width(a);
  const uint32_t wb = Width(b);
  return wa < wb || (wa == wb && a.ban && !b.ban);
}

bool Holds(const InetMask& m, uint32_t address) {
  for (int i = 0; i < 4; ++i) {
    if (Octet(address, i) < Octet(m.from, i) || Octet(address, i) > Octet(m.to, i)) return false;
  }
  return true;
}

bool Decide(const std::vector<InetMask>& ordered, uint32_t address) {
  for (const InetMask& m : ordered) {
    if (Holds(m, address)) return !m.ban;
  }
  return std::none_of(ordered.begin(), ordered.end(), [](const InetMask& m) { return !m.ban; });
}

void Insert(std::vector<InetMask>& ordered, const InetMask& m) {
  auto at = ordered.begin();
  while (at != ordered.end() && OrderedBefore(*at, m)) ++at;
  ordered.insert(at, m);
}

void AddLine(std::vector<InetMask>& ordered, const Line& line) {
  size_t from = 0;
  for (;;) {
    const size_t semicolon = line.text.find(';', from);
    const std::string item = line.text.substr(from, semicolon - from);
    if (item.find_first_of("0123456789*") != std::string::npos) {
      InetMask m;
      m.ban = line.ban;
      m.parse(item.c_str());
      Insert(ordered, m);
    }
    if (semicolon == std::string::npos) return;
    from = semicolon + 1;
  }
}

bool SameMasks(const InetMaskSet& set, const std::vector<InetMask>& ordered) {
  const kov::Array<InetMask>& items = set.items();
  return items.count() == ordered.size() && std::equal(ordered.begin(), ordered.end(), items.begin());
}

kov::SocketAddress Peer(uint32_t address) { return kov::SocketAddress{address, 0}; }

uint32_t WithOctet(uint32_t address, int i, int delta) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, sizeof(bytes));
  bytes[i] = static_cast<uint8_t>(bytes[i] + delta);
  std::memcpy(&address, bytes, sizeof(address));
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kov_fuzz::QuietLog();
  if (size == 0 || size > kov_fuzz::kMaxInput) return 0;
  const size_t addressCount = std::min<size_t>(data[0] % (kMaxAddresses + 1), (size - 1) / 4);
  std::vector<uint32_t> addresses(addressCount);
  if (addressCount != 0) std::memcpy(addresses.data(), data + 1, addressCount * 4);

  std::vector<Line> lines;
  const char* p = reinterpret_cast<const char*>(data + 1 + addressCount * 4);
  const char* end = reinterpret_cast<const char*>(data + size);
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) lf = end;
    if (lf > p) {
      const char* text = p + 1;
      lines.push_back(
          Line{(*p & 1) != 0, (*p & 2) != 0, std::string(text, strnlen(text, static_cast<size_t>(lf - text)))});
    }
    p = lf + 1;
  }

  InetMaskSet set;
  std::vector<InetMask> ordered;
  for (const Line& line : lines) {
    set.parse(line.text.c_str(), line.ban);
    AddLine(ordered, line);
    if (line.look) Check(SameMasks(set, ordered), "the masks in order after a line");
  }
  Check(SameMasks(set, ordered), "the masks in order");

  const size_t step = std::max<size_t>(1, ordered.size() / kCornerMasks);
  for (size_t i = 0; i < ordered.size(); i += step) {
    const InetMask& m = ordered[i];
    addresses.push_back(m.from);
    addresses.push_back(m.to);
    for (int octet = 0; octet < 4; ++octet) {
      addresses.push_back(WithOctet(m.from, octet, -1));
      addresses.push_back(WithOctet(m.to, octet, 1));
    }
  }
  for (uint32_t address : addresses) {
    Check(set.accept(Peer(address)) == Decide(ordered, address), "the first mask in order decides");
  }
  for (size_t i = 0; i < ordered.size(); i += step) {
    const InetMask& m = ordered[i];
    for (uint32_t address : addresses) {
      const bool holds = Holds(m, address);
      Check(m.inRange(Peer(address)) == holds, "InetMask::inRange is the box");
      Check(m.accept(Peer(address)) == (m.ban ? !holds : holds), "InetMask::accept");
    }
  }

  InetMaskSet reversed;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) reversed.parse(line->text.c_str(), line->ban);
  Check(reversed == set && set == reversed, "the order of the lines does not make another set");
  Check((InetMaskSet() == set) == ordered.empty(), "only an empty set equals the empty set");

  set.clear();
  Check(set.items().count() == 0, "a cleared set is empty");
  for (uint32_t address : addresses) Check(set.accept(Peer(address)), "a cleared set accepts everyone");
  return 0;
}
