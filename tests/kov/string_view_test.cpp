// StringView: trimming, cutting, sub-views, searching and comparisons.
#include <gtest/gtest.h>

#include <string>

#include "kov_strings.h"

namespace {

using kov::StringView;

// These tests pin down how kov::StringView, a pointer and length over text that someone else owns,
// behaves byte by byte. Results are checked in two ways: str copies the viewed bytes into a
// std::string, which also works for views that end inside a longer text, while isNull or a
// comparison of data() tells a null view from an empty one that still points into its text. The
// operations differ in which of these two they leave behind, and callers that go on using data()
// depend on it. No state passes from one test to another.
std::string str(StringView v) { return v.empty() ? std::string() : std::string(v.data(), v.size()); }

// An empty view may still carry a pointer, and str turns both kinds into the same empty string, so
// pointer and size are both checked here.
bool isNull(StringView v) { return v.data() == nullptr && v.size() == 0; }

TEST(StringViewTest, Construction) {
  EXPECT_TRUE(isNull(StringView(static_cast<const char*>(nullptr))));
  StringView v("abc");
  EXPECT_EQ(v.size(), 3u);
  // The length given is 3, so the NUL inside the text counts; measuring up to the first NUL would
  // give 1.
  kov::LongString s("a\0b", 3);
  EXPECT_EQ(StringView(s).size(), 3u);
  EXPECT_EQ(StringView(s).data(), s.c_str());
  kov::StringBuffer b;
  b.Append("xy");
  EXPECT_EQ(StringView(b), "xy");
  v = "hello";
  EXPECT_EQ(v, "hello");
  v = static_cast<const char*>(nullptr);
  EXPECT_TRUE(isNull(v));
}

TEST(StringViewTest, TrimmingTreatsTheTwoSidesDifferently) {
  StringView v("\tab \t");
  v.trim();
  EXPECT_EQ(str(v), "ab \t");  // only trailing blanks go
  v = " ab  ";
  v.trim();
  EXPECT_EQ(str(v), "ab");
  // trimLeft drops the control byte \x01 as well as the line ends and the space, so four bytes go
  // here.
  v = "\x01\n\r ab";
  v.trimLeft();
  EXPECT_EQ(str(v), "ab");

  // The pointer is kept in a variable so that positions can be compared. On three blanks trimRight
  // leaves a null view, but trimLeft and trim leave an empty view at blanks + 3, just past the
  // last blank.
  const char* blanks = "   ";
  v = blanks;
  v.trimRight();
  EXPECT_TRUE(isNull(v));
  v = blanks;
  v.trimLeft();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.data(), blanks + 3);
  v = blanks;
  v.trim();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.data(), blanks + 3);

  // A view that is empty from the start keeps its pointer, even under trimRight, which nulls an
  // all-blank one.
  StringView empty(blanks, 0);
  empty.trimRight();
  EXPECT_EQ(empty.data(), blanks);
  empty.trim();
  EXPECT_EQ(empty.data(), blanks);
}

TEST(StringViewTest, TrimEolAndLines) {
  struct Case {
    const char* text;
    const char* trimEol;
    const char* extractLine;
  };
  // A line end is \n with an optional \r before it, so a lone \r stays. trimEol looks only at the
  // end of the text, while extractLine cuts at the first \n: "one\ntwo\n" gives "one\ntwo" and
  // "one".
  const Case cases[] = {{"ab\r\n", "ab", "ab"},
                        {"ab\n", "ab", "ab"},
                        {"ab\r", "ab\r", "ab\r"},
                        {"\n", "", ""},
                        {"\r\n", "", ""},
                        {"one\r\ntwo", "one\r\ntwo", "one"},
                        {"one\ntwo\n", "one\ntwo", "one"},
                        {"one", "one", "one"}};
  for (const Case& c : cases) {
    StringView v(c.text);
    v.trimEol();
    EXPECT_EQ(str(v), c.trimEol) << c.text;
    v = c.text;
    v.extractLine();
    EXPECT_EQ(str(v), c.extractLine) << c.text;
  }
  const char* lf = "\n";
  StringView v(lf);
  v.trimEol();
  EXPECT_EQ(v.data(), lf);
  StringView empty;
  empty.extractLine();
  EXPECT_TRUE(isNull(empty));

  StringView two("one\ntwo");
  // The result is the start of the next line, not the \n itself: offset 4 is the 't' of "two".
  // With nothing after the \n the answer is null, as if there were no line end.
  EXPECT_EQ(two.findNewLine(), two.data() + 4);
  EXPECT_EQ(StringView("one\n").findNewLine(), nullptr);
  EXPECT_EQ(StringView("one").findNewLine(), nullptr);
}

TEST(StringViewTest, CuttingByCount) {
  StringView v("abc");
  v.removePrefix(1);
  EXPECT_EQ(str(v), "bc");
  v = "abc";
  // Removing the whole length leaves a null view, not an empty one at the end. A suffix count
  // above the size, 5 of 3 below, is treated the same way.
  v.removePrefix(3);
  EXPECT_TRUE(isNull(v));
  v = "abc";
  v.removeSuffix(1);
  EXPECT_EQ(str(v), "ab");
  v = "abc";
  v.removeSuffix(5);
  EXPECT_TRUE(isNull(v));
  v = "abc";
  v.removePrefix(0);
  v.removeSuffix(0);
  EXPECT_EQ(str(v), "abc");
}

TEST(StringViewTest, CuttingByPointer) {
  // The extra characters around "abcdef" keep text - 1 and text + 7 inside the array, so pointers
  // outside the view can be formed legally.
  static const char buffer[] = "<abcdef>";
  const char* text = buffer + 1;
  StringView whole(text, 6);
  struct Case {
    const char* p;
    const char* prefixCut;  // null: expect a null view
    const char* suffixCut;
  };
  // text + 2 splits the view into "ab" and "cdef". Pointers outside act like the nearer edge, but
  // null leaves the view whole in both calls; as a plain low address it would have removed
  // everything in removeSuffix.
  const Case cases[] = {{nullptr, "abcdef", "abcdef"}, {text, "abcdef", nullptr},
                        {text - 1, "abcdef", nullptr}, {text + 2, "cdef", "ab"},
                        {text + 6, nullptr, "abcdef"}, {text + 7, nullptr, "abcdef"}};
  for (const Case& c : cases) {
    StringView v = whole;
    v.removePrefix(c.p);
    if (c.prefixCut == nullptr) {
      EXPECT_TRUE(isNull(v));
    } else {
      EXPECT_EQ(str(v), c.prefixCut);
    }
    v = whole;
    v.removeSuffix(c.p);
    if (c.suffixCut == nullptr) {
      EXPECT_TRUE(isNull(v));
    } else {
      EXPECT_EQ(str(v), c.suffixCut);
    }
  }
}

TEST(StringViewTest, SubViews) {
  static const char buffer[] = "<abc>";
  const char* text = buffer + 1;
  StringView v(text, 3);
  // Counts are clamped to what is there: substr(1, 10) on three bytes gives the last two. A result
  // without bytes is a null view.
  EXPECT_EQ(str(v.first(10)), "abc");
  EXPECT_EQ(str(v.first(2)), "ab");
  EXPECT_EQ(str(v.last(2)), "bc");
  EXPECT_EQ(str(v.last(3)), "abc");
  EXPECT_EQ(str(v.last(10)), "abc");
  EXPECT_EQ(str(v.substr(1, 10)), "bc");
  EXPECT_EQ(str(v.substr(1, 1)), "b");
  EXPECT_TRUE(isNull(v.substr(3, 1)));
  EXPECT_TRUE(isNull(v.substr(0, 0)));

  // first ends just before the pointer and last begins at it. Unlike counts, and unlike the
  // pointer forms of removePrefix and removeSuffix, pointers outside the view are not clamped but
  // give a null view; text + 3, the end, is still valid for first.
  EXPECT_EQ(str(v.first(text + 2)), "ab");
  EXPECT_EQ(str(v.first(text + 3)), "abc");
  EXPECT_TRUE(isNull(v.first(text)));
  EXPECT_TRUE(isNull(v.first(text + 4)));
  EXPECT_EQ(str(v.last(text + 1)), "bc");
  EXPECT_EQ(str(v.last(text)), "abc");
  EXPECT_TRUE(isNull(v.last(text + 3)));
  EXPECT_TRUE(isNull(v.last(static_cast<const char*>(nullptr))));
  EXPECT_EQ(str(v.substr(text + 1, 1)), "b");
  EXPECT_EQ(str(v.substr(text + 1, 9)), "bc");
  EXPECT_TRUE(isNull(v.substr(text + 3, 1)));
  EXPECT_TRUE(isNull(v.substr(text - 1, 1)));
}

TEST(StringViewTest, Searching) {
  StringView v("abcbc");
  EXPECT_EQ(v.find('c'), v.data() + 2);
  EXPECT_EQ(v.rfind('c'), v.data() + 4);
  EXPECT_EQ(v.find('x'), nullptr);
  EXPECT_TRUE(v.contains('b'));
  // The literal's terminator lies just past the view and must not be found.
  EXPECT_FALSE(v.contains('\0'));
  EXPECT_EQ(StringView().find('a'), nullptr);
  EXPECT_EQ(StringView().rfind('a'), nullptr);

  EXPECT_EQ(v.find("bc"), v.data() + 1);
  EXPECT_EQ(v.find("cb"), v.data() + 2);
  EXPECT_EQ(v.find("abcbc"), v.data());
  // An empty or null needle is never found, whereas startsWith and endsWith accept one.
  EXPECT_EQ(v.find(""), nullptr);
  EXPECT_EQ(v.find(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(v.find("abcbcx"), nullptr);
  EXPECT_EQ(StringView("abc").find("cd"), nullptr);
  // A first byte near the end must not lead to reading past it.
  EXPECT_EQ(StringView("abcbc", 4).find("bc"), v.data() + 1);
  // The match would begin at offset 2 and need the byte at offset 4, which is in memory but
  // outside the four-byte view.
  EXPECT_EQ(StringView("abcbc", 4).find("cbc"), nullptr);
  const char withNul[] = {'x', '\0', 'y', '\0', 'z'};
  // The needle's first byte also occurs at offset 1, where 'y' follows, so the search has to go on
  // to offset 3.
  EXPECT_EQ(StringView(withNul, 5).find(StringView("\0z", 2)), withNul + 3);
}

TEST(StringViewTest, FindIgnoreCase) {
  StringView text("Текст Пример");
  // Offsets are in bytes: five Cyrillic letters of two UTF-8 bytes each and a space make 11.
  EXPECT_EQ(text.findIgnoreCase("пример"), text.data() + 11);
  EXPECT_EQ(text.findIgnoreCase(StringView("ТЕКСТ")), text.data());
  EXPECT_EQ(StringView("abc").findIgnoreCase("B"), StringView("abc").data() + 1);
  EXPECT_EQ(StringView("abc").findIgnoreCase(""), nullptr);
  EXPECT_EQ(StringView("abc").findIgnoreCase(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(StringView().findIgnoreCase("a"), nullptr);
  EXPECT_EQ(StringView("abc").findIgnoreCase("x"), nullptr);
}

TEST(StringViewTest, PrefixAndSuffixTests) {
  StringView empty;
  StringView v("abc");
  for (StringView w : {empty, v}) {
    EXPECT_TRUE(w.startsWith(""));
    EXPECT_TRUE(w.startsWith(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(w.startsWith(StringView()));
    EXPECT_TRUE(w.endsWith(""));
    EXPECT_TRUE(w.endsWith(static_cast<const char*>(nullptr)));
  }
  EXPECT_FALSE(empty.startsWith('a'));
  EXPECT_FALSE(empty.endsWith('a'));
  EXPECT_TRUE(v.startsWith('a'));
  EXPECT_TRUE(v.endsWith('c'));
  EXPECT_FALSE(v.endsWith('a'));
  EXPECT_TRUE(v.startsWith("ab"));
  EXPECT_TRUE(v.startsWith("abc"));
  EXPECT_FALSE(v.startsWith("abcd"));
  EXPECT_FALSE(v.startsWith("b"));
  EXPECT_TRUE(v.endsWith("bc"));
  EXPECT_FALSE(v.endsWith("abcd"));
  EXPECT_FALSE(v.endsWith(StringView("b")));
  EXPECT_FALSE(empty.startsWith("a"));
}

TEST(StringViewTest, Equality) {
  StringView ab("ab");
  EXPECT_TRUE(ab == "ab");
  EXPECT_FALSE(ab == "abc");
  EXPECT_FALSE(ab == "ac");
  EXPECT_TRUE(StringView() == static_cast<const char*>(nullptr));
  EXPECT_TRUE(StringView() == "");
  // Two empty views are equal whatever they point to.
  EXPECT_TRUE(StringView("x", 0) == StringView("y", 0));
  EXPECT_TRUE(ab == kov::LongString("ab"));
  EXPECT_FALSE(ab == kov::LongString("a"));
  EXPECT_TRUE(ab.equals(StringView("ab")));
  // Embedded NULs are bytes like any other.
  EXPECT_FALSE(StringView("a\0b", 3) == StringView("a\0c", 3));
  EXPECT_TRUE(StringView("a\0b", 3) == kov::LongString("a\0b", 3));
  // A comparison that stopped at the first NUL would call these equal; the lengths 3 and 1 differ.
  EXPECT_FALSE(StringView("a\0b", 3) == "a");
}

TEST(StringViewTest, EqualsIgnoreCase) {
  EXPECT_TRUE(StringView("abc").equalsIgnoreCase("ABC"));
  // The letter ё lies outside the contiguous а to я range in Unicode, so it needs folding of its
  // own.
  EXPECT_TRUE(StringView("привет ёж").equalsIgnoreCase(StringView("ПРИВЕТ ЁЖ")));
  EXPECT_FALSE(StringView("abc").equalsIgnoreCase("abcd"));
  EXPECT_FALSE(StringView("abc").equalsIgnoreCase("abd"));
  EXPECT_TRUE(StringView().equalsIgnoreCase(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(StringView("a").equalsIgnoreCase(static_cast<const char*>(nullptr)));
  // Ukrainian letters do not fold.
  EXPECT_FALSE(StringView("і").equalsIgnoreCase("І"));
}

}  // namespace
