/*
 * Checks how dotted masks are read into a lower and an upper bound, and how a set of them accepts
 * or refuses a peer address. Single masks are parsed and probed directly. Sets are filled from one
 * list of allowing masks and one of refusing masks, then asked about addresses or read back in
 * their internal order. That order carries the rules: narrower masks come before wider ones,
 * refusing before allowing at equal width, and newer before older when both agree. A plain
 * insertion routine serves as the reference for it over many generated masks.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "../kov/failure_capture.h"
#include "kov_netio.h"
#include "utils.h"

namespace {

kov::SocketAddress ip(const char* dotted) { return kov::SocketAddress{kov::HostAddress(dotted), 0}; }

std::string dottedText(uint32_t address) {
  kov::LongString text;
  kov::HostAddressToString(text, address);
  return text.c_str();
}

// The masks of a settings file with these "ip_mask" and "ban_mask" values.
InetMaskSet masks(const char* allowing, const char* refusing) {
  InetMaskSet set;
  // Either text may be null, which adds no masks, so a case can fill just one side.
  set.parse(allowing, false);
  set.parse(refusing, true);
  return set;
}

// Writes the masks out in the order the set holds them, with the kind in front, so that a failed
// comparison shows readable bounds.
std::vector<std::string> order(const InetMaskSet& set) {
  std::vector<std::string> texts;
  for (const InetMask& m : set.items()) {
    texts.push_back(std::string(m.ban ? "ban " : "ip ") + dottedText(m.from) + "-" + dottedText(m.to));
  }
  return texts;
}

TEST(InetMaskTest, ParsesOneMaskIntoItsBounds) {
  const struct {
    const char* text;
    bool ban;
    const char* from;
    const char* to;
  } cases[] = {
      {"10.0.0.*", false, "10.0.0.0", "10.0.0.255"},
      {"192.168.1.5", true, "192.168.1.5", "192.168.1.5"},
      // Missing octets: all of them for a refusing mask, zero for an allowing one.
      {"10", true, "10.0.0.0", "10.255.255.255"},
      {"10", false, "10.0.0.0", "10.0.0.0"},
      {"10.*", false, "10.0.0.0", "10.255.0.0"},
      {"10.1-3.*.*", false, "10.1.0.0", "10.3.255.255"},
      {"10.5-.1.1", false, "10.5.1.1", "10.5.1.1"},
      {"1.2.3.4.5", false, "1.2.3.4", "1.2.3.4"},
      {"10..5", false, "10.5.0.0", "10.5.0.0"},
      {" 10 . 1 .x2 . 3 ", false, "10.1.2.3", "10.1.2.3"},
      {";;  ;1.2.3.4", false, "1.2.3.4", "1.2.3.4"},
      // A value above 255 makes the whole bound 255.255.255.255.
      {"300.1.1.1", false, "255.255.255.255", "255.255.255.255"},
      {"1.2.3.4-256", false, "1.2.3.4", "255.255.255.255"},
      {"1.2.3.99999999999999999999", false, "255.255.255.255", "255.255.255.255"},
      // A '*' after a number or '-' opens the octet upwards.
      {"2-*.1.1.1", false, "2.1.1.1", "255.1.1.1"},
  };
  for (const auto& c : cases) {
    InetMask m;
    m.ban = c.ban;
    const char* end = m.parse(c.text);
    // The whole text must be consumed, even where part of it has no effect, such as the fifth
    // octet of "1.2.3.4.5".
    EXPECT_EQ(*end, '\0') << c.text;
    EXPECT_EQ(dottedText(m.from), c.from) << c.text;
    EXPECT_EQ(dottedText(m.to), c.to) << c.text;
  }
}

TEST(InetMaskTest, ParseStopsAtTheSeparator) {
  const char* text = "10.0.0.1 ;192.168.1.1";
  InetMask m;
  // The address takes 8 characters and a space follows, so offset 9 is the ';' itself: trailing
  // blanks are passed over, the separator is left for the caller.
  EXPECT_EQ(m.parse(text), text + 9);
  // Letters and blanks are skipped up to the first character that can begin an octet; without one
  // the result points at the terminator.
  EXPECT_EQ(InetMask::nextToken("ab 7"), std::string("7"));
  EXPECT_EQ(*InetMask::nextToken("abc"), '\0');
  // A single mask requires text and asserts on null, unlike the set's parse, which takes null as
  // an empty list.
  EXPECT_EQ(kov_test::failedAssertion([] { InetMask().parse(nullptr); }), "v");
}

TEST(InetMaskTest, RangeIsABoxNotAnInterval) {
  InetMask m;
  m.parse("10.1-2.0.*");
  for (const char* inside : {"10.1.0.0", "10.1.0.255", "10.2.0.7"}) EXPECT_TRUE(m.inRange(ip(inside))) << inside;
  for (const char* outside : {"10.1.1.0", "10.1.255.255", "10.3.0.0", "11.1.0.0"}) {
    EXPECT_FALSE(m.inRange(ip(outside))) << outside;
  }
  EXPECT_TRUE(m.accept(ip("10.2.0.1")));
  // Flipping the kind after parsing keeps the bounds and inverts the answer: addresses inside are
  // refused, those outside accepted.
  m.ban = true;
  EXPECT_FALSE(m.accept(ip("10.2.0.1")));
  EXPECT_TRUE(m.accept(ip("10.3.0.1")));

  // A lower bound above the upper one lets nobody in.
  InetMask reversed;
  // The first octet would have to be at least 5 and at most 2. Address 2 fails the lower bound, 5
  // the upper one and 3 both.
  reversed.parse("5-2.1.1.1");
  for (const char* address : {"2.1.1.1", "3.1.1.1", "5.1.1.1"}) EXPECT_FALSE(reversed.inRange(ip(address)));
}

TEST(InetMaskSetTest, ListsYieldOneMaskPerItemWithOctets) {
  const struct {
    const char* text;
    size_t count;
  } cases[] = {
      {"1.2.3.4;", 1},
      {";;", 0},
      {"", 0},
      {" . - ;abc;", 0},
      {"10.0.0.* ; 192.168.1.1", 2},
      {"10.0.0.1;192.168.1.1", 2},
      {"1;2;;3", 3},
  };
  for (const auto& c : cases) {
    InetMaskSet set;
    // An item without a digit or '*' makes no mask, so " . - ;abc;" yields none and the gap in
    // "1;2;;3" is not counted.
    set.parse(c.text, true);
    EXPECT_EQ(set.items().count(), c.count) << c.text;
  }
  InetMaskSet set;
  set.parse(nullptr, false);
  EXPECT_EQ(set.items().count(), 0u);
}

TEST(InetMaskSetTest, FirstMaskInOrderDecides) {
  const struct {
    const char* allowing;
    const char* refusing;
    const char* address;
    bool accepted;
  } cases[] = {
      {nullptr, nullptr, "1.2.3.4", true},
      {"10.0.0.*", nullptr, "10.0.0.0", true},
      {"10.0.0.*", nullptr, "10.0.0.255", true},
      {"10.0.0.*", nullptr, "10.0.1.0", false},
      {"10.0.0.*", nullptr, "192.168.1.1", false},
      {nullptr, "192.168.1.5", "192.168.1.5", false},
      {nullptr, "192.168.1.5", "192.168.1.6", true},
      // The narrower refusing mask comes first.
      {"10.*.*.*", "10.0.0.7", "10.0.0.7", false},
      {"10.*.*.*", "10.0.0.7", "10.0.0.8", true},
      {"10.*.*.*", "10.0.0.7", "10.255.255.255", true},
      {"10.*.*.*", "10.0.0.7", "11.0.0.1", false},
      // The same range under both keys: refusing wins.
      {"10.0.0.*", "10.0.0.*", "10.0.0.1", false},
      {nullptr, "10", "10.200.3.4", false},
      {nullptr, "10", "11.0.0.0", true},
      {"10", nullptr, "10.0.0.0", true},
      {"10", nullptr, "10.0.0.1", false},
      {"10.*", nullptr, "10.1.0.0", true},
      {"10.*", nullptr, "10.255.0.0", true},
      {"10.*", nullptr, "10.1.0.1", false},
      {"10.1-3.*.*", nullptr, "10.2.200.1", true},
      {"10.1-3.*.*", nullptr, "10.4.0.1", false},
      {"300.1.1.1", nullptr, "255.255.255.255", true},
      {"300.1.1.1", nullptr, "1.1.1.1", false},
      // Width counts the first octet as the least significant byte, so
      // *.1.1.1 is narrower than 1.1.1.*.
      {"1.1.1.*", "*.1.1.1", "1.1.1.1", false},
      {"*.1.1.1", "1.1.1.*", "1.1.1.1", true},
      {"*.1.1.1", "1.1.1.*", "1.1.1.2", false},
  };
  for (const auto& c : cases) {
    const InetMaskSet set = masks(c.allowing, c.refusing);
    EXPECT_EQ(set.accept(ip(c.address)), c.accepted)
        << (c.allowing ? c.allowing : "-") << " / " << (c.refusing ? c.refusing : "-") << " : " << c.address;
  }
  // Reading the refusing masks first changes nothing.
  InetMaskSet set;
  set.parse("10.0.0.*", true);
  set.parse("10.0.0.*", false);
  // With equal ranges the kind decides before age does, otherwise the allowing mask, added last,
  // would be asked first.
  EXPECT_FALSE(set.accept(ip("10.0.0.1")));
}

TEST(InetMaskSetTest, KeepsNarrowestFirstAndNewestFirstAmongEquals) {
  InetMaskSet set = masks("10.*.*.*;5.5.5.5;6.6.6.6", "10.0.0.*");
  EXPECT_EQ(order(set), (std::vector<std::string>{"ip 6.6.6.6-6.6.6.6", "ip 5.5.5.5-5.5.5.5",
                                                  "ban 10.0.0.0-10.0.0.255", "ip 10.0.0.0-10.255.255.255"}));
  set.parse("7.7.7.7", true);
  EXPECT_EQ(order(set).front(), "ban 7.7.7.7-7.7.7.7");
}

// Each mask inserted before the first one not ordered before it: the order
// every set must have, newest first among equal masks.
std::vector<std::string> insertedOneByOne(const std::vector<std::pair<std::vector<std::string>, bool>>& lists) {
  std::vector<InetMask> set;
  for (const auto& [texts, ban] : lists) {
    for (const std::string& text : texts) {
      InetMask m;
      m.ban = ban;
      m.parse(text.c_str());
      size_t at = 0;
      while (at < set.size() && set[at] < m) ++at;
      // Inserting in front of equal masks also keeps duplicates, so the set under test must not
      // merge them.
      set.insert(set.begin() + static_cast<std::ptrdiff_t>(at), m);
    }
  }
  std::vector<std::string> texts;
  for (const InetMask& m : set) {
    texts.push_back(std::string(m.ban ? "ban " : "ip ") + dottedText(m.from) + "-" + dottedText(m.to));
  }
  return texts;
}

TEST(InetMaskSetTest, OrderMatchesInsertingOneByOneOverManyEqualKeys) {
  // Few octet values and widths, so that most masks share their key with
  // others, many are identical, and allowing and refusing ones mix.
  std::mt19937 random(2105);
  // The fixed seed and plain remainders give the same lists on each run, since the standard fixes
  // the output of mt19937 but not that of its distributions.
  const char* const kOctets[] = {"1", "2", "7", "*", "1-2", "2-3"};
  std::vector<std::pair<std::vector<std::string>, bool>> lists;
  InetMaskSet set;
  for (int list = 0; list < 40; ++list) {
    std::vector<std::string> texts;
    std::string joined;
    for (int i = static_cast<int>(random() % 30); i > 0; --i) {
      std::string text;
      // The counter starts at 0 to 3 and runs down to 0, giving one to four octets. Each adds a
      // dot, and the last dot is removed below.
      for (int o = static_cast<int>(random() % 4); o >= 0; --o) text += std::string(kOctets[random() % 6]) + ".";
      text.pop_back();
      texts.push_back(text);
      joined += text + ";";
    }
    const bool ban = random() % 2 == 0;
    lists.emplace_back(texts, ban);
    set.parse(joined.c_str(), ban);
    // Looking at the set between lists must not change where later masks go.
    if (list % 3 == 0) {
      EXPECT_EQ(order(set), insertedOneByOne(lists)) << "after list " << list;
    }
  }
  EXPECT_EQ(order(set), insertedOneByOne(lists));
  // Lists hold 0 to 29 masks; this guards against a generator that yields too few for the
  // comparison to mean much.
  EXPECT_GT(set.items().count(), 400u);
}

TEST(InetMaskSetTest, EqualityIgnoresOrderAndRepetition) {
  EXPECT_TRUE(masks(nullptr, nullptr) == masks(nullptr, nullptr));
  // The second 10.* on the right has no counterpart on the left, yet the sets are equal.
  EXPECT_TRUE(masks("1.2.3.4;10.*", nullptr) == masks("10.*;1.2.3.4;10.*", nullptr));
  EXPECT_FALSE(masks("1.2.3.4", nullptr) == masks(nullptr, "1.2.3.4"));
  // Here and in the next check the right set has a mask the left lacks, so looking up just the
  // left one's masks in the right would wrongly report equality.
  EXPECT_FALSE(masks("1.2.3.4", nullptr) == masks("1.2.3.4;1.2.3.5", nullptr));
  EXPECT_FALSE(masks(nullptr, nullptr) == masks("1.2.3.4", nullptr));

  InetMaskSet set = masks("1.2.3.4", "5.6.7.8");
  set.clear();
  EXPECT_TRUE(set == masks(nullptr, nullptr));
  EXPECT_TRUE(set.accept(ip("9.9.9.9")));
}

}  // namespace
