// LongString, Utf16String blocks and the character-array helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kov_except.h"
#include "kov_strings.h"

namespace {

using kov::LongString;

// These tests cover the reference-counted blocks behind LongString and Utf16String, then the
// helpers that write into fixed character arrays. The block tests look beneath the public
// interface: refCount steps back from the text to the Header directly before it, so sharing,
// copying on change and release show up as exact counts. Broken preconditions surface as
// kov::Exception; expectAssertion runs a callable and compares the message with the asserted
// expression, so rewording an assertion in the library means changing the string here too.
int32_t refCount(const LongString& s) {
  return (reinterpret_cast<const LongString::Header*>(s.c_str()) - 1)->refCount.load();
}

// The hook's text is "ASSERT: <expression> in <function> at <path>:<line>".
void expectAssertion(const std::function<void()>& f, const std::string& expression) {
  try {
    f();
    // Reached only if the call returned normally. An exception of another type is not caught here
    // and passes on to the test.
    ADD_FAILURE() << "no assertion, expected " << expression;
  } catch (const kov::Exception& e) {
    std::string text = e.what();
    // Searching backwards from position 0 makes this a prefix test. The " in " marks where the
    // expression ends, so "str" does not match an assertion on "str != 0 || str_len == 0".
    EXPECT_EQ(text.rfind("ASSERT: " + expression + " in ", 0), 0u) << text;
    EXPECT_NE(text.find(" at src/kov/kov_strings"), std::string::npos) << text;
  }
}

TEST(LongStringTest, EveryEmptyStringSharesTheStaticBlock) {
  const char* empty = LongString().c_str();
  kov::StringBuffer emptyBuffer;
  // These four start with a block of their own, so each way of becoming empty has to swap it for
  // the static one.
  LongString cleared("abc");
  cleared.Clear();
  LongString shortened("abc");
  shortened.SetLength(0);
  LongString negative("abc");
  negative.SetLength(-5);
  LongString assigned("abc");
  assigned.Assign("xyz", 0);
  // The constructor takes a negative length as zero and ignores the length of a null text. Assign
  // and Add are stricter: they assert on a null text with a positive length.
  const LongString strings[] = {LongString(),
                                LongString(nullptr),
                                LongString(""),
                                LongString("abc", 0),
                                LongString("abc", -1),
                                LongString(nullptr, 5),
                                LongString(kov::StringView()),
                                LongString(emptyBuffer),
                                cleared,
                                shortened,
                                negative,
                                assigned};
  for (const LongString& s : strings) {
    EXPECT_EQ(s.c_str(), empty);
    EXPECT_EQ(s.Length(), 0);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_TRUE(s.Equals(strings[0]));
  }
  // Balanced use never lets the static count fall to where it could be freed.
  EXPECT_GE(refCount(strings[0]), 10000);
}

TEST(LongStringTest, ConstructionCopiesExactlyTheGivenBytes) {
  LongString ab("abc", 2);
  EXPECT_EQ(ab.Length(), 2);
  EXPECT_STREQ(ab.c_str(), "ab");

  // The embedded NUL would end a string comparison early, so the bytes are compared with memcmp.
  // Index 3, equal to the length, is readable and holds the terminator.
  const char withNul[] = {'a', '\0', 'b'};
  LongString three(withNul, 3);
  EXPECT_EQ(three.Length(), 3);
  EXPECT_EQ(memcmp(three.c_str(), withNul, 3), 0);
  EXPECT_EQ(three[3], '\0');

  // The view stops in the middle of a longer text, so the string must go by its size and add a
  // terminator itself.
  LongString fromView(kov::StringView("hello world", 5));
  EXPECT_STREQ(fromView.c_str(), "hello");
  kov::StringBuffer b;
  b.Append("buf");
  EXPECT_STREQ(LongString(b).c_str(), "buf");
  EXPECT_EQ(refCount(fromView), 1);
}

TEST(LongStringTest, EqualsComparesLengthThenTextUpToTheFirstNul) {
  // Both have length 3 and differ only after the NUL, yet count as equal. StringView's == compares
  // such bytes and would tell them apart.
  LongString ax("a\0x", 3), ay("a\0y", 3);
  EXPECT_TRUE(ax.Equals(ay));
  EXPECT_FALSE(LongString("ab").Equals(LongString("abc")));
  EXPECT_FALSE(LongString("ab").Equals(LongString("ac")));
  EXPECT_TRUE(LongString("ab").Equals(LongString("ab")));
}

TEST(LongStringTest, CopiesShareTheBlockUntilOneChanges) {
  LongString a("abc");
  LongString b = a;
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(refCount(a), 2);

  // The change moves b to a new block and gives up its share of the old one, so both counts end at
  // 1.
  b.Add("x");
  EXPECT_STREQ(a.c_str(), "abc");
  EXPECT_STREQ(b.c_str(), "abcx");
  EXPECT_EQ(b.Length(), 4);
  EXPECT_NE(a.c_str(), b.c_str());
  EXPECT_EQ(refCount(a), 1);
  EXPECT_EQ(refCount(b), 1);

  LongString c;
  c = a;
  c = c;  // self-assignment keeps the block alive
  EXPECT_EQ(refCount(a), 2);
  EXPECT_STREQ(c.c_str(), "abc");
}

TEST(LongStringTest, UniqueCopiesOnlyASharedNonEmptyString) {
  LongString empty;
  // The static block has a high count, so a check of the count alone would copy it; its address
  // must stay the same.
  const char* before = empty.c_str();
  empty.Unique();
  EXPECT_EQ(empty.c_str(), before);

  LongString alone("abc");
  before = alone.c_str();
  alone.Unique();
  EXPECT_EQ(alone.c_str(), before);

  LongString shared = alone;
  shared.Unique();
  EXPECT_NE(shared.c_str(), alone.c_str());
  EXPECT_STREQ(shared.c_str(), "abc");
  EXPECT_EQ(refCount(alone), 1);
  EXPECT_EQ(refCount(shared), 1);
}

TEST(LongStringTest, SetLengthKeepsThePrefixAndLeavesOtherHoldersAlone) {
  LongString s("abc");
  LongString other = s;
  // The block is shared, so s has to move to a new one while other keeps the old text. Of the
  // longer text only the old three bytes and the terminator at index 10 are checked; bytes 3 to 9
  // are left open.
  s.SetLength(10);
  EXPECT_EQ(s.Length(), 10);
  EXPECT_EQ(memcmp(s.c_str(), "abc", 3), 0);
  EXPECT_EQ(s[10], '\0');
  EXPECT_STREQ(other.c_str(), "abc");
  EXPECT_EQ(refCount(other), 1);

  s.SetLength(2);
  EXPECT_EQ(s.Length(), 2);
  EXPECT_STREQ(s.c_str(), "ab");

  LongString fromEmpty;
  // This must give s a block of its own: the write through data() below would otherwise land in
  // the block that all empty strings share.
  fromEmpty.SetLength(3);
  memcpy(fromEmpty.data(), "xyz", 3);
  EXPECT_STREQ(fromEmpty.c_str(), "xyz");
  EXPECT_EQ(refCount(fromEmpty), 1);
}

TEST(LongStringTest, AddAppendsExactBytes) {
  LongString s;
  s.Add(nullptr);
  s.Add("");
  s.Add("abc", 0);
  s.Add("abc", -1);
  EXPECT_EQ(s.Length(), 0);

  s.Add("ab");
  s.Add("c\0d", 3);
  EXPECT_EQ(s.Length(), 5);
  // Six bytes are compared: the five of the text and the terminator.
  EXPECT_EQ(memcmp(s.c_str(), "abc\0d", 6), 0);

  kov::StringBuffer b;
  s += b;
  EXPECT_EQ(s.Length(), 5);
  b.Append("!");
  s += b;
  EXPECT_EQ(s.Length(), 6);
  EXPECT_EQ(s[5], '!');

  // As Assign: a null text with a length is a broken precondition.
  expectAssertion([&] { s.Add(nullptr, 2); }, "str");
  // The assertion comes before any change, so the text keeps its length.
  EXPECT_EQ(s.Length(), 6);
}

// The source may lie in the string's own block, which the growth moves or,
// when shared, copies.
TEST(LongStringTest, AddOfItsOwnText) {
  struct Case {
    int offset;
    int length;
    const char* expected;
  };
  const Case cases[] = {{0, 6, "abcdefabcdef"}, {2, 3, "abcdefcde"}, {5, 1, "abcdeff"}};
  for (const Case& c : cases) {
    for (bool shared : {false, true}) {
      LongString s("abcdef");
      // Stays empty in the unshared round, which is why "" is expected of it there.
      LongString other;
      if (shared) other = s;
      s.Add(s.c_str() + c.offset, c.length);
      EXPECT_STREQ(s.c_str(), c.expected) << c.offset << (shared ? " shared" : "");
      EXPECT_STREQ(other.c_str(), shared ? "abcdef" : "");
    }
  }
  LongString s("xyz");
  // The length is measured up to the terminator at index 3, the very byte the append overwrites,
  // so it must be known before copying starts.
  s.Add(s.c_str());
  EXPECT_STREQ(s.c_str(), "xyzxyz");
}

TEST(LongStringTest, AssignFormsAndTheirAssertions) {
  LongString s("old");
  // A second holder of the old block; Assign must leave that text alone rather than write over it.
  LongString keep = s;
  s.Assign("new text");
  EXPECT_STREQ(s.c_str(), "new text");
  EXPECT_STREQ(keep.c_str(), "old");
  s.Assign("abc", 2);
  EXPECT_STREQ(s.c_str(), "ab");
  // Assign also takes const wchar_t*, so the cast is needed to pick the overload.
  s.Assign(static_cast<const char*>(nullptr), 0);
  EXPECT_EQ(s.Length(), 0);
  s.Assign("x");
  s.Assign(static_cast<const char*>(nullptr));
  EXPECT_EQ(s.Length(), 0);

  kov::StringBuffer b;
  b.Append("from buffer");
  s = b;
  EXPECT_STREQ(s.c_str(), "from buffer");

  expectAssertion([] { LongString t; t.Assign(static_cast<const char*>(nullptr), 1); }, "str");
}

TEST(LongStringTest, AssignFromCodePointsGivesWindows1251) {
  // Each code point becomes one byte: 0x0416 gives C6, 0x0451 gives B8 and 0x2116 gives B9.
  // 0x10000 has no counterpart and becomes '?', while 0xFFFD becomes 98, which Windows-1251 leaves
  // unassigned. The comparison takes 7 bytes to include the terminator.
  const wchar_t text[] = {L'a', 0x0416, 0x0451, 0x2116, 0x10000, 0xFFFD};
  LongString s("old");
  s.Assign(text, 6);
  EXPECT_EQ(s.Length(), 6);
  EXPECT_EQ(memcmp(s.c_str(), "a\xC6\xB8\xB9?\x98", 7), 0);

  s.Assign(static_cast<const wchar_t*>(nullptr), 0);
  EXPECT_EQ(s.Length(), 0);
  expectAssertion([] { LongString t; t.Assign(static_cast<const wchar_t*>(nullptr), 1); },
                  "str != 0 || str_len == 0");
  // A negative length is an error in this form, although the char constructor and Add treat it as
  // nothing to copy.
  expectAssertion([&] { LongString t; t.Assign(text, -1); }, "str_len >= 0");
}

TEST(LongStringTest, CaseChangesOnlyTheCallersCopyAndStopsAtNul) {
  LongString empty;
  const char* before = empty.c_str();
  empty.UpperCase();
  EXPECT_EQ(empty.c_str(), before);

  LongString a("ABC");
  LongString b = a;
  b.LowerCase();
  EXPECT_STREQ(a.c_str(), "ABC");
  EXPECT_STREQ(b.c_str(), "abc");
  b.UpperCase();
  EXPECT_STREQ(b.c_str(), "ABC");

  // The length is 5, but the conversion ends at the NUL, so "CD" keeps its case.
  LongString nul("AB\0CD", 5);
  nul.LowerCase();
  EXPECT_EQ(memcmp(nul.c_str(), "ab\0CD", 5), 0);
}

TEST(LongStringTest, LengthsPastThe32BitRangeThrowAndKeepTheText) {
  // The array is far shorter than the lengths claimed below, so a check made after copying had
  // begun would read past it.
  static const char bytes[16] = "0123456789abcde";
  LongString s("a");
  // Checked before any byte is read or allocated.
  EXPECT_THROW(s.Add(bytes, INT32_MAX), std::bad_alloc);
  EXPECT_STREQ(s.c_str(), "a");
  EXPECT_EQ(refCount(s), 1);
  // Cut to 32 bits, this length would be 3 and look valid. The next one, INT32_MAX + 1, would turn
  // negative and pass for an empty string.
  EXPECT_THROW(LongString(kov::StringView(bytes, (size_t{1} << 32) + 3)), std::bad_alloc);
  EXPECT_THROW(LongString(kov::StringView(bytes, size_t{INT32_MAX} + 1)), std::bad_alloc);
}

TEST(LongStringTest, BlockStatics) {
  // The terminator at index 4 is already in place. The caller owns the block, and it must end in
  // FreeString or be handed to ReallocString, whose result replaces the old pointer.
  char* chars = LongString::AllocString(4);
  memcpy(chars, "abcd", 4);
  EXPECT_EQ(chars[4], '\0');
  chars = LongString::ReallocString(chars, 2);
  EXPECT_STREQ(chars, "ab");
  LongString::FreeString(chars);

  LongString shared("xyz");
  LongString::Header* h = reinterpret_cast<LongString::Header*>(shared.data()) - 1;
  h->refCount.fetch_add(1);  // a second holder, given up by ReallocString
  // With two holders the block cannot be resized in place: the caller gets a copy, and the share
  // added by hand is released, which leaves shared as the only holder.
  char* own = LongString::ReallocString(shared.data(), 5);
  EXPECT_NE(own, shared.c_str());
  EXPECT_EQ(memcmp(own, "xyz", 3), 0);
  EXPECT_EQ(own[5], '\0');
  EXPECT_EQ(refCount(shared), 1);
  LongString::FreeString(own);

  char* empty = LongString::getEmptyString();
  EXPECT_EQ(empty, LongString().c_str());
  // The static empty block is released like any other, so callers need no special case for it.
  LongString::FreeString(empty);
}

TEST(LongStringTest, SharedBlocksSurviveConcurrentCopiesAndChanges) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  const LongString original("shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&original] {
      for (int i = 0; i < kRounds; ++i) {
        LongString copy = original;
        LongString second = copy;
        // In even rounds second moves to its own block, in odd rounds it only drops its share, so
        // both paths run against the same count. copy must still have the 11 characters of the
        // original.
        if (i % 2 == 0) second.Add("!");
        EXPECT_EQ(copy.Length(), 11);
      }
    });
  }
  // The threads hold original by reference, so they must finish before it goes away and before its
  // count is read. After 20000 rounds in all, one lost or doubled count would make it differ from
  // 1.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refCount(original), 1);
  EXPECT_STREQ(original.c_str(), "shared text");
}

TEST(Utf16StringTest, BlockStatics) {
  using kov::Utf16String;
  // Returns the header, while LongString::AllocString returns the text; units and header convert
  // between the two. The new block has one holder and a zero unit after its text.
  Utf16String::Header* h = Utf16String::allocString(3);
  EXPECT_EQ(h->refCount.load(), 1);
  EXPECT_EQ(h->length, 3u);
  char16_t* units = Utf16String::units(h);
  EXPECT_EQ(units[3], 0);
  units[0] = u'a';
  units[1] = u'б';
  units[2] = u'c';

  units = Utf16String::reallocString(units, 5);
  EXPECT_EQ(Utf16String::header(units)->length, 5u);
  EXPECT_EQ(units[1], u'б');
  EXPECT_EQ(units[5], 0);

  Utf16String::header(units)->refCount.fetch_add(1);  // a second holder
  // As with LongString, a shared block is copied and one share given up. The old pointer stays
  // valid for the remaining holder, so both blocks are freed below.
  char16_t* copy = Utf16String::reallocString(units, 2);
  EXPECT_NE(copy, units);
  EXPECT_EQ(copy[0], u'a');
  EXPECT_EQ(copy[2], 0);
  EXPECT_EQ(Utf16String::header(units)->refCount.load(), 1);
  Utf16String::freeString(units);
  Utf16String::freeString(copy);

  // With a null pointer this is a plain allocation.
  char16_t* fresh = Utf16String::reallocString(nullptr, 1);
  EXPECT_EQ(Utf16String::header(fresh)->length, 1u);
  Utf16String::freeString(fresh);

  // There is no empty block here: a length of zero is a broken precondition. UINT32_MAX + 1 would
  // wrap to 0 in 32 bits, so it is refused as well.
  expectAssertion([] { Utf16String::allocString(0); }, "len > 0");
  EXPECT_THROW(Utf16String::allocString(size_t{UINT32_MAX} + 1), std::bad_alloc);
}

TEST(CharArrayTest, AddToString) {
  char buf[16] = "ab";
  // The limit counts characters without the terminator, so "ab" takes two more and the array must
  // hold five bytes. Text at the limit drops what is added, but text already longer than the limit
  // asserts, as below.
  kov::AddToString(buf, "cdef", 4);
  EXPECT_STREQ(buf, "abcd");
  kov::AddToString(buf, nullptr, 4);
  EXPECT_STREQ(buf, "abcd");
  kov::AddToString(buf, 'x', 4);
  EXPECT_STREQ(buf, "abcd");
  kov::AddToString(buf, 'x', 5);
  EXPECT_STREQ(buf, "abcdx");

  expectAssertion([&] { kov::AddToString(buf, "z", 4); }, "size>=dest_len");
  expectAssertion([] { kov::AddToString(nullptr, "z", 4); }, "dest!=0");
  expectAssertion([] { kov::AddToString(nullptr, 'z', 4); }, "dest!=0");
}

TEST(CharArrayTest, CstrAppend) {
  char buf[4] = "ab";
  // Here the size is that of the whole array, terminator included: 4 leaves room for three
  // characters. A full array quietly ignores further text.
  kov::cstrAppend(buf, sizeof(buf), "xyz");
  EXPECT_STREQ(buf, "abx");
  kov::cstrAppend(buf, sizeof(buf), "xyz");
  kov::cstrAppend(buf, sizeof(buf), 'q');
  kov::cstrAppend(buf, sizeof(buf), kov::StringView("q"));
  EXPECT_STREQ(buf, "abx");

  char chars[8] = "";
  kov::cstrAppend(chars, sizeof(chars), 'a');
  kov::cstrAppend(chars, sizeof(chars), static_cast<const char*>(nullptr));
  // A view is copied by its size, NUL included. The next append would start at that NUL, because
  // the existing length is measured up to the first one.
  kov::cstrAppend(chars, sizeof(chars), kov::StringView("b\0c", 3));
  EXPECT_EQ(memcmp(chars, "ab\0c", 5), 0);
  chars[1] = '\0';
  // Seven characters fit in 8 bytes: the "a" left by the line above and six digits.
  kov::cstrAppend(chars, sizeof(chars), LongString("0123456789"));
  EXPECT_STREQ(chars, "a012345");

  // No terminator lies within the 3 bytes, so the measured length equals the size and the check
  // fails instead of the search running on.
  char unterminated[3] = {'a', 'b', 'c'};
  expectAssertion([&] { kov::cstrAppend(unterminated, sizeof(unterminated), "x"); }, "destSize > destLen");
  expectAssertion([] { kov::cstrAppend(nullptr, 4, "x"); }, "dest != nullptr");
  expectAssertion([] { kov::cstrAppend(nullptr, 4, 'x'); }, "dest != nullptr");
  // An empty view does nothing at all, not even the checks.
  kov::cstrAppend(nullptr, 0, kov::StringView());
  kov::cstrAppend(nullptr, 0, LongString());
  expectAssertion([] { kov::cstrAppend(nullptr, 4, kov::StringView("x")); }, "dest != nullptr");
  expectAssertion([&] { kov::cstrAppend(chars, 1, kov::StringView("x")); }, "destSize > 1");
  expectAssertion([&] { kov::cstrAppend(chars, 1, LongString("x")); }, "destSize > 1");
}

TEST(CharArrayTest, AssignAndCompare) {
  char buf[8] = "old";
  // The last argument is a character count, so 3 writes four bytes with the terminator. cstrAssign
  // takes the array size instead, and 8 keeps seven characters.
  kov::AssignString(buf, "abcdef", 3);
  EXPECT_STREQ(buf, "abc");
  kov::AssignString(buf, "abcdef", 0);
  EXPECT_STREQ(buf, "");
  kov::AssignString(buf, nullptr, 5);
  EXPECT_STREQ(buf, "");
  expectAssertion([] { kov::AssignString(nullptr, "a", 1); }, "dest");

  kov::cstrAssign(buf, sizeof(buf), "0123456789");
  EXPECT_STREQ(buf, "0123456");
  kov::cstrAssign(buf, 1, "abc");
  EXPECT_STREQ(buf, "");
  kov::cstrAssign(buf, sizeof(buf), nullptr);
  EXPECT_STREQ(buf, "");
  // Size 1 still has room for the terminator and gives an empty text; size 0 has none and asserts.
  expectAssertion([&] { kov::cstrAssign(buf, 0, "abc"); }, "destSize > 0");
  expectAssertion([] { kov::cstrAssign(nullptr, 4, "abc"); }, "dest");

  EXPECT_EQ(kov::StringCompare(nullptr, nullptr), 0);
  // A null on either side gives 1 unless both are null, so with nulls the result tells equal from
  // different but gives no order.
  EXPECT_EQ(kov::StringCompare(nullptr, "a"), 1);
  EXPECT_EQ(kov::StringCompare("a", nullptr), 1);
  EXPECT_LT(kov::StringCompare("a", "b"), 0);
  EXPECT_EQ(kov::StringCompare("ab", "ab"), 0);

  // An array rather than a pointer to a literal, because the conversion is done in place.
  char upper[] = "MiXeD 1";
  kov::StringToLower(upper);
  EXPECT_STREQ(upper, "mixed 1");
  kov::StringToLower(nullptr);
}

}  // namespace
