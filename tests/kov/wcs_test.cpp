// UnicodeString blocks and conversions, UnicodeMemBuf, Cp1251ToUnicode and
// the UTF-16 unit conversions.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data/codepages.h"
#include "failure_capture.h"
#include "kov_strings.h"
#include "kov_unicode_utils.h"
#include "kov_vectors.h"

namespace {

using kov::LongString;
using kov::UnicodeMemBuf;
using kov::UnicodeString;
using kov_test::failedAssertion;

// The header sits directly before the characters, so stepping back one Header from c_str() reaches
// the count. This also works for the static empty block, and it ties the tests to that memory
// layout.
int32_t refCount(const UnicodeString& s) {
  return (reinterpret_cast<const UnicodeString::Header*>(s.c_str()) - 1)->refCount.load();
}

// Passing the length keeps zeros inside the text; building from the pointer alone would stop at
// the first one.
std::wstring chars(const UnicodeString& s) { return std::wstring(s.c_str(), static_cast<size_t>(s.Length())); }

std::string bytes(const LongString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

// ---- Blocks, sharing, copy-on-write ----

TEST(UnicodeStringTest, EveryEmptyStringSharesTheStaticBlock) {
  // The temporary is gone after this statement, but the pointer stays usable because the static
  // block outlives its holders.
  const wchar_t* empty = UnicodeString().c_str();
  UnicodeString cleared(L"abc");
  cleared.Clear();
  UnicodeString shortened(L"abc");
  shortened.SetLength(0);
  UnicodeString negative(L"abc");
  // A negative length counts as zero, both here and in Assign.
  negative.SetLength(-3);
  UnicodeString zero(L"abc");
  zero.Assign(L"xyz", 0);
  UnicodeString minus(L"abc");
  minus.Assign(L"xyz", -3);
  UnicodeString nullLength(L"abc");
  nullLength.Assign(nullptr, 0);
  UnicodeString nullText(L"abc");
  nullText.Assign(static_cast<const wchar_t*>(nullptr));
  UnicodeString emptyText(L"abc");
  emptyText.Assign(L"");
  UnicodeString utf8(L"abc");
  utf8.AssignUtf8("");
  const UnicodeString strings[] = {UnicodeString(),  UnicodeString(nullptr), UnicodeString(L""), cleared, shortened,
                                   negative,         zero,                   minus,              nullLength,
                                   nullText,         emptyText,              utf8};
  for (const UnicodeString& s : strings) {
    // Comparing addresses rather than text proves that each route to an empty string ends at the
    // static block instead of keeping a block of its own with length 0.
    EXPECT_EQ(s.c_str(), empty);
    EXPECT_EQ(s.Length(), 0);
    EXPECT_EQ(s.c_str()[0], L'\0');
  }
  // Balanced use: the static block's count only moves with live holders.
  const int32_t before = refCount(strings[0]);
  { UnicodeString more[3]; }
  EXPECT_EQ(refCount(strings[0]), before);
}

TEST(UnicodeStringTest, AssignKeepsInnerZerosAndRefusesNullWithLength) {
  const wchar_t text[] = {L'a', L'\0', L'b'};
  UnicodeString s;
  s.Assign(text, 3);
  EXPECT_EQ(chars(s), std::wstring(text, 3));
  EXPECT_EQ(s.c_str()[3], L'\0');
  EXPECT_EQ(failedAssertion([&] { s.Assign(nullptr, 1); }), "str");
  // The refused Assign leaves the string empty, not with its former three characters. A refused
  // Add, by contrast, keeps the text.
  EXPECT_EQ(s.Length(), 0);
}

TEST(UnicodeStringTest, ChangingACopyLeavesTheOriginal) {
  UnicodeString a(L"abc");
  UnicodeString b;
  b = a;
  // Assignment shares the block and only raises its count, so both pointers match and the count is
  // 2. Add then gives b its own block, which brings both counts to 1.
  EXPECT_EQ(b.c_str(), a.c_str());
  EXPECT_EQ(refCount(a), 2);
  b.Add(L"de");
  EXPECT_EQ(chars(a), L"abc");
  EXPECT_EQ(chars(b), L"abcde");
  EXPECT_EQ(refCount(a), 1);
  EXPECT_EQ(refCount(b), 1);

  UnicodeString c = a;
  // The length limits how much is taken, so only 'x' is added. A length of 0, or a null text
  // without a length, changes nothing.
  c.Add(L"xy", 1);
  EXPECT_EQ(chars(c), L"abcx");
  c.Add(L"zz", 0);
  c.Add(nullptr);
  EXPECT_EQ(chars(c), L"abcx");

  // Self-assignment with a single holder: releasing the old block before taking the new one would
  // free the very text being assigned. The count must also return to 1.
  a = a;
  EXPECT_EQ(chars(a), L"abc");
  EXPECT_EQ(refCount(a), 1);

  // As Assign: a null text with a length is a broken precondition.
  EXPECT_EQ(failedAssertion([&] { c.Add(nullptr, 2); }), "str");
  EXPECT_EQ(chars(c), L"abcx");
}

// The source may lie in the string's own block, which the change moves,
// frees or, when shared, copies.
TEST(UnicodeStringTest, OwnTextAsTheSource) {
  struct Case {
    int offset;
    int length;
    std::wstring added;
    std::wstring assigned;
  };
  const Case cases[] = {{0, 6, L"abcdefabcdef", L"abcdef"}, {2, 3, L"abcdefcde", L"cde"}, {5, 1, L"abcdeff", L"f"}};
  for (const Case& c : cases) {
    for (bool shared : {false, true}) {
      UnicodeString added(L"abcdef");
      UnicodeString assigned(L"abcdef");
      UnicodeString others[2];
      // A second holder forces the change to work on a copy. Without one, the string's own block
      // may be moved or freed while the source still points into it, so both routes are tried for
      // each case.
      if (shared) {
        others[0] = added;
        others[1] = assigned;
      }
      // The source pointer is taken before the call and refers to the old block. For offset 2 and
      // length 3, "cde" must still be read correctly once "abcdef" has been given room for nine
      // characters.
      added.Add(added.c_str() + c.offset, c.length);
      assigned.Assign(assigned.c_str() + c.offset, c.length);
      EXPECT_EQ(chars(added), c.added) << c.offset << (shared ? L" shared" : L"");
      EXPECT_EQ(chars(assigned), c.assigned) << c.offset << (shared ? L" shared" : L"");
    }
  }
  UnicodeString s(L"xyz");
  s.Add(s.c_str());
  EXPECT_EQ(chars(s), L"xyzxyz");
  // Without a length the text runs to its terminator, so starting at index 4 of "xyzxyz" leaves
  // "yz".
  s.Assign(s.c_str() + 4);
  EXPECT_EQ(chars(s), L"yz");
}

TEST(UnicodeStringTest, SetLengthOnASharedBlockCopiesAndKeepsTheOtherHolder) {
  UnicodeString a(L"abc");
  UnicodeString b = a;
  // Growing keeps the old three characters and puts a terminator at index 10. The characters
  // between are not checked here, so callers should not read a promise about them from this test.
  b.SetLength(10);
  EXPECT_EQ(b.Length(), 10);
  EXPECT_EQ(std::wstring(b.c_str(), 3), L"abc");
  EXPECT_EQ(b.c_str()[10], L'\0');
  EXPECT_EQ(chars(a), L"abc");
  EXPECT_NE(a.c_str(), b.c_str());
  b.SetLength(2);
  EXPECT_EQ(chars(b), L"ab");
  EXPECT_EQ(b.c_str()[2], L'\0');
}

TEST(UnicodeStringTest, UniqueCopiesOnlySharedText) {
  UnicodeString empty;
  const wchar_t* before = empty.c_str();
  // The static empty block is exempt: although many strings share it, Unique does not copy it.
  empty.Unique();
  EXPECT_EQ(empty.c_str(), before);

  UnicodeString alone(L"abc");
  before = alone.c_str();
  alone.Unique();
  EXPECT_EQ(alone.c_str(), before);

  UnicodeString shared = alone;
  // Splitting off gives shared its own block and takes one holder away from the old one, so alone
  // is back to a count of 1.
  shared.Unique();
  EXPECT_NE(shared.c_str(), alone.c_str());
  EXPECT_EQ(chars(shared), L"abc");
  EXPECT_EQ(refCount(alone), 1);
}

TEST(UnicodeStringTest, IndexIsChecked) {
  UnicodeString s(L"ab");
  // Unique comes before the write through the index, so the string is the block's only holder when
  // the character changes.
  s.Unique();
  s[1] = L'z';
  EXPECT_EQ(chars(s), L"az");
  // The valid range is 0 to Length() - 1. Index 2 of "ab" is refused although the terminator is
  // stored there, and an empty string has no valid index.
  for (int index : {-1, 2}) EXPECT_EQ(failedAssertion([&] { s[index]; }), "ValidIndex(index)") << index;
  UnicodeString empty;
  EXPECT_EQ(failedAssertion([&] { empty[0]; }), "ValidIndex(index)");
}

TEST(UnicodeStringTest, CaseChangesOnlyTheSingleByteRangeUpToAZero) {
  UnicodeString s;
  // The two Cyrillic capitals lie above the byte range and stay as they are. The zero ends the
  // conversion, so the 'B' behind it stays a capital even though it counts towards the length.
  const wchar_t text[] = {L'A', 0x0411, 0x0401, L'Q', 0, L'B'};
  s.Assign(text, 6);
  // This second holder checks that LowerCase copies the shared block before writing to it.
  UnicodeString other = s;
  s.LowerCase();
  const wchar_t lower[] = {L'a', 0x0411, 0x0401, L'q', 0, L'B'};
  EXPECT_EQ(chars(s), std::wstring(lower, 6));
  EXPECT_EQ(chars(other), std::wstring(text, 6));
  s.UpperCase();
  EXPECT_EQ(chars(s), std::wstring(text, 6));
  // Far outside the byte range: must not reach the byte-wise functions.
  const wchar_t large[] = {static_cast<wchar_t>(0x7FFFFFFF), static_cast<wchar_t>(-5)};
  // Where wchar_t is signed, -5 would pass a check that tests only the upper bound, so both ends
  // of the range need checking.
  s.Assign(large, 2);
  s.LowerCase();
  EXPECT_EQ(chars(s), std::wstring(large, 2));
}

TEST(UnicodeStringTest, SharedBlocksSurviveConcurrentCopiesAndChanges) {
  const UnicodeString shared(L"shared text");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 2000; ++i) {
        // Each round shares the common block. Even rounds then split off through Add, while odd
        // rounds pass the common block on to a third holder, so the count rises and falls from
        // four threads at once.
        UnicodeString copy = shared;
        if (i % 2 == 0) copy.Add(L"!");
        UnicodeString again;
        again = copy;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(chars(shared), L"shared text");
  // Only the original holder may remain. A lost decrement would leave the count above 1, and a
  // lost increment could free the block while it is still in use.
  EXPECT_EQ(refCount(shared), 1);
}

// ---- UTF-8 and Windows-1251 ----

TEST(UnicodeStringTest, AssignUtf8ReadsOneUnitPerSequence) {
  const struct {
    const char* utf8;
    std::wstring expected;
  } cases[] = {
      {"\xF0\x9F\x98\x80", {wchar_t(0xF600)}},          // above U+FFFF: low 16 bits
      {"a\xE2\x82", L"a"},                              // cut off at the end: dropped
      {"a\x80", {L'a', wchar_t(0x80)}},                 // stray continuation byte
      {"\xF8z", {wchar_t(0xF8), L'z'}},                 // stray F8
      {"\xD0\x9F\xD1\x80\xD0\xB8", L"\u041F\u0440\u0438"},
      {"\xED\xA0\xBD", {wchar_t(0xD83D)}},              // a surrogate value as decoded
  };
  for (const auto& c : cases) {
    // Starting from old text shows that the result replaces it rather than being added to it.
    UnicodeString s(L"old");
    s.AssignUtf8(c.utf8);
    EXPECT_EQ(chars(s), c.expected) << c.utf8;
    EXPECT_EQ(s.c_str()[s.Length()], L'\0');
  }
  UnicodeString s(L"old");
  s.AssignUtf8(nullptr);
  EXPECT_EQ(s.Length(), 0);
  // The lead byte announces three bytes and only two follow the start, so the sole sequence is
  // dropped and the string becomes empty.
  s.AssignUtf8("\xE2\x82");
  EXPECT_EQ(s.Length(), 0);
}

TEST(UnicodeStringTest, ToAnsiAndToUtf8) {
  const struct {
    std::wstring text;
    std::string ansi;
    std::string utf8;
  } cases[] = {
      {{wchar_t(0x0416)}, "\xC6", "\xD0\x96"},
      {{wchar_t(0x4E2D)}, "?", "\xE4\xB8\xAD"},
      {{wchar_t(0xFFFD)}, "\x98", "\xEF\xBF\xBD"},
      {{wchar_t(0x1F600)}, "?", "\xF0\x9F\x98\x80"},
      {{wchar_t(0xD83D)}, "?", "\xED\xA0\xBD"},
      {L"A\u0451z", "A\xB8z", "A\xD1\x91z"},
  };
  for (const auto& c : cases) {
    UnicodeString s;
    s.Assign(c.text.data(), static_cast<int>(c.text.size()));
    // Both outputs start with text, because the conversions must replace what they find, even when
    // the string is empty.
    LongString ansi("stale");
    LongString utf8("stale");
    s.ToAnsi(ansi);
    s.ToUtf8(utf8);
    EXPECT_EQ(bytes(ansi), c.ansi);
    EXPECT_EQ(bytes(utf8), c.utf8);
  }
  LongString out("stale");
  UnicodeString().ToUtf8(out);
  EXPECT_EQ(out.Length(), 0);
  out = "stale";
  UnicodeString().ToAnsi(out);
  EXPECT_EQ(out.Length(), 0);
}

// ---- UTF-16 units ----

TEST(UnicodeStringTest, Utf16UnitsWidenAndNarrowOneByOne) {
  const unsigned short pair[] = {0xD83D, 0xDE00};
  UnicodeString s(L"old");
  // The surrogate pair for U+1F600 is not joined; each 16-bit unit becomes one character, so the
  // length stays 2.
  kov::Utf16ToUnicodeString(pair, 2, s);
  EXPECT_EQ(chars(s), (std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}));
  kov::Utf16ToUnicodeString(pair, 0, s);
  EXPECT_EQ(s.Length(), 0);

  const wchar_t text[] = {wchar_t(0x1F600), L'a', wchar_t(0x0416)};
  kov::Vector<unsigned short> units;
  kov::UnicodeStringToUtf16(text, 3, units);
  ASSERT_EQ(units.Count(), 3);
  // Narrowing keeps the low 16 bits, so 0x1F600 becomes 0xF600 and no surrogate pair is made.
  // Characters above U+FFFF therefore do not survive this conversion.
  EXPECT_EQ(units[0], 0xF600);
  EXPECT_EQ(units[1], 'a');
  EXPECT_EQ(units[2], 0x0416);
  kov::UnicodeStringToUtf16(text, 0, units);
  EXPECT_EQ(units.Count(), 0);
}

// ---- Windows-1251 bytes ----

using kov_test::CODE_PAGES;
using kov_test::CodePageRow;
using kov_test::UNDEFINED;

TEST(Cp1251ToUnicodeTest, EveryByteMatchesTheReference) {
  for (const CodePageRow& row : CODE_PAGES) {
    // The reference marks a byte without a character as UNDEFINED; the conversion is expected to
    // return 0x0098 for it instead of failing.
    const char32_t expected = row.cp1251 == UNDEFINED ? 0x0098 : row.cp1251;
    EXPECT_EQ(static_cast<char32_t>(kov::Cp1251ToUnicode(static_cast<unsigned char>(row.byte))), expected)
        << row.byte;
    // MAP covers just 0x80 to 0xBF and is indexed from 0x80, so byte 0xB9 is found at MAP[0x39].
    // Bytes outside that range must not be used as an index.
    if (row.byte >= 0x80 && row.byte < 0xC0) {
      EXPECT_EQ(kov::Cp1251ToUnicode::MAP[row.byte - 0x80], expected);
    }
  }
}

// ---- UnicodeMemBuf ----

TEST(UnicodeMemBufTest, FromWindows1251) {
  const struct {
    const char* ansi;
    std::wstring expected;
  } cases[] = {
      {"\xC0\xE1", L"\u0410\u0431"}, {"\x98", {wchar_t(0x0098)}}, {"\xA8", L"\u0401"},
      {"\xB9", L"\u2116"},           {"az", L"az"},               {"", L""},
  };
  for (const auto& c : cases) {
    UnicodeMemBuf b(c.ansi);
    EXPECT_EQ(b.Length(), static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::wstring(b.Begin()), c.expected);
    EXPECT_EQ(b.Begin()[b.Length()], L'\0');
  }
}

TEST(UnicodeMemBufTest, CountedTextStopsAtZeroAndPads) {
  // The length is the 5 asked for, not the 2 characters found. Copying stops at the source's zero
  // and the rest is filled with zeros, so the sixth value compared is the terminator.
  UnicodeMemBuf b(L"ab", 5);
  ASSERT_EQ(b.Length(), 5);
  const wchar_t expected[] = {L'a', L'b', 0, 0, 0, 0};
  EXPECT_EQ(std::wstring(b.Begin(), 6), std::wstring(expected, 6));
  b.Assign(L"abcdef", 3);
  EXPECT_EQ(b.Length(), 3);
  EXPECT_TRUE(b == L"abc");
  // The source may be the object's own text.
  b.Assign(b.Begin() + 1);
  EXPECT_TRUE(b == L"bc");
}

TEST(UnicodeMemBufTest, DefaultHoldsNoStorageAndAppendStartsFromEmpty) {
  UnicodeMemBuf b;
  // Length -1 means that no storage exists, which differs from the 0 of an empty text. Comparison
  // treats both as empty, but Begin() is null here and must not be read.
  EXPECT_EQ(b.Length(), -1);
  EXPECT_EQ(b.Begin(), nullptr);
  EXPECT_EQ(static_cast<const wchar_t*>(b), nullptr);
  EXPECT_TRUE(b == L"");
  b.Append(L"xyz", 2);
  EXPECT_EQ(b.Length(), 2);
  EXPECT_TRUE(b == L"xy");
  std::wstring expected = L"xy";
  // Starting from 2 characters, this reaches 302, so the storage has to grow while earlier text is
  // kept.
  for (int i = 0; i < 100; ++i) {
    b.Append(L"123", 3);
    expected += L"123";
  }
  EXPECT_EQ(b.Length(), static_cast<int>(expected.size()));
  EXPECT_EQ(std::wstring(b.Begin()), expected);

  // Growing moves the text; appending part of it reads it from its new place.
  UnicodeMemBuf own(L"abcdef");
  own.Append(own.Begin(), own.Length());
  // After the first append the text is "abcdefabcdef", and four characters from index 3 are
  // "defa". The last append repeats the final 'a', giving 17 characters.
  own.Append(own.Begin() + 3, 4);
  own.Append(own.Begin() + own.Length() - 1, 1);
  EXPECT_TRUE(own == L"abcdefabcdefdefaa");
}

TEST(UnicodeMemBufTest, NullTextCountsAsZeroCharacters) {
  // Append treats a null text as Assign does: n 0 characters.
  UnicodeMemBuf assigned(static_cast<const wchar_t*>(nullptr), 3);
  UnicodeMemBuf appended(L"ab");
  // The null text still lengthens the buffer by the full count: 2 + 3 gives 5, with zeros behind
  // "ab".
  appended.Append(nullptr, 3);
  const wchar_t zeros[] = {0, 0, 0, 0};
  const wchar_t abZeros[] = {L'a', L'b', 0, 0, 0, 0};
  ASSERT_EQ(assigned.Length(), 3);
  EXPECT_EQ(std::wstring(assigned.Begin(), 4), std::wstring(zeros, 4));
  ASSERT_EQ(appended.Length(), 5);
  EXPECT_EQ(std::wstring(appended.Begin(), 6), std::wstring(abZeros, 6));
  appended.Append(nullptr, 0);
  EXPECT_EQ(appended.Length(), 5);
}

TEST(UnicodeMemBufTest, CopiesAreDeepAndCompareAsText) {
  UnicodeMemBuf a(L"abc");
  UnicodeMemBuf b(a);
  EXPECT_NE(a.Begin(), b.Begin());
  EXPECT_TRUE(a == b);
  b.Begin()[0] = L'x';
  EXPECT_TRUE(a == L"abc");
  EXPECT_FALSE(a == b);
  // Shortening moves the terminator, so "xbc" reads as "x". Growing to 4 afterwards is checked
  // only for the first character and the new terminator.
  b.SetLength(1);
  EXPECT_TRUE(b == L"x");
  b.SetLength(4);
  EXPECT_EQ(b.Length(), 4);
  EXPECT_EQ(b.Begin()[0], L'x');
  EXPECT_EQ(b.Begin()[4], L'\0');
  const UnicodeMemBuf empty;
  // Copying an object without storage must keep it without storage, not turn it into an empty text
  // of length 0.
  UnicodeMemBuf copy(empty);
  EXPECT_EQ(copy.Length(), -1);
}

TEST(UnicodeMemBufTest, NumbersFromText) {
  const struct {
    const wchar_t* text;
    // The prefix picks the base: 0x means hexadecimal, and a leading 0 means octal, so "017" is 1
    // * 8 + 7 = 15. Reading stops at the first character that does not fit, and text without
    // digits gives 0.
    long value;
  } integers[] = {{L"0x1F", 31}, {L"017", 15}, {L"12abc", 12}, {L"abc", 0}, {L"-42", -42}};
  for (const auto& c : integers) EXPECT_EQ(UnicodeMemBuf::AsInteger(c.text), c.value) << c.text;
  // Tests run in the "C" locale: the point is the separator.
  EXPECT_DOUBLE_EQ(UnicodeMemBuf::AsDouble(L"2.5"), 2.5);
  EXPECT_DOUBLE_EQ(UnicodeMemBuf::AsDouble(L"x"), 0.0);
}

}  // namespace
