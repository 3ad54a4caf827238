/*
 * Tests what a failed check reports: the text of the thrown exception and the two error lines
 * logged with it, first the message and then the call stack. The first tests call the hooks
 * directly with made-up file names, which makes the complete text predictable. The later ones go
 * through real functions and the macros, where only the stable parts of the text are compared.
 * LogCapture collects the log lines while it is in scope.
 */
#include "kov_assert.h"

#include <gtest/gtest.h>

#include <string>

#include "failure_capture.h"
#include "kov_except.h"

namespace kov_assert_test {

using kov_test::LogCapture;

// The text of the exception a hook threw.
template <typename Body>
std::string hookText(Body&& body) {
  // Only kov::Exception is turned into text; an exception of another type passes through and fails
  // the test.
  try {
    body();
  } catch (const kov::Exception& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(AssertHookTest, AssertTextAndPathShortening) {
  struct Case {
    const char* file;
    const char* function;
    const char* text;
  };
  // The path is cut to start at a folder named exactly src, so "mysrc" does not count. Of two such
  // folders with forward slashes the first wins, but a match between backslashes takes precedence,
  // as the fourth case shows. A null file name prints as empty, and a null function drops the " in
  // ..." part.
  const Case cases[] = {
      {"/home/dev/proj/src/kov/kov_array.cpp", "void f()", "ASSERT: x>0 in void f() at src/kov/kov_array.cpp:12"},
      {"/a/src/b/src/c.cpp", "void f()", "ASSERT: x>0 in void f() at src/b/src/c.cpp:12"},
      {"C:\\work\\src\\kov\\a.cpp", nullptr, "ASSERT: x>0 at src\\kov\\a.cpp:12"},
      {"/a/src/b\\src\\c.cpp", nullptr, "ASSERT: x>0 at src\\c.cpp:12"},
      {"/x/mysrc/a.cpp", nullptr, "ASSERT: x>0 at /x/mysrc/a.cpp:12"},
      {"plain.cpp", nullptr, "ASSERT: x>0 at plain.cpp:12"},
      {nullptr, nullptr, "ASSERT: x>0 at :12"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(hookText([&] { kov::assertFailHook("x>0", c.file, 12, c.function); }), c.text);
    // One line for the message and one for the stack, for each failure.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].first, kov::ERR);
    EXPECT_EQ(log.lines()[0].second, c.text);
    EXPECT_EQ(log.lines()[1].first, kov::ERR);
  }
}

TEST(AssertHookTest, MustBeTrueText) {
  LogCapture log;
  EXPECT_EQ(hookText([] { kov::mustBeTrueFailHook("ok", "/p/src/m.cpp", 3, "int g(int)"); }),
            "Expression ok in int g(int) at src/m.cpp:3 must be true, but it is not");
  EXPECT_EQ(hookText([] { kov::mustBeTrueFailHook("ok", "m.cpp", 4, nullptr); }),
            "Expression ok at m.cpp:4 must be true, but it is not");
}

TEST(AssertHookTest, UnhandledSwitchCarriesTheValueAndTheStack) {
  LogCapture log;
  try {
    // A double shows that the value is formatted by its type and not forced into an integer.
    kov::unhandledSwitchValue(3.5, "/p/src/s.cpp", 9, "void h()");
    FAIL() << "nothing thrown";
  } catch (const kov::DetailedException& e) {
    EXPECT_STREQ(e.Text(), "Unhandled value inside switch block in void h() at src/s.cpp:9");
    EXPECT_STREQ(e.ExtraText(), "Value was 3.5");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].second, e.Text());
    EXPECT_EQ(log.lines()[1].second, e.Detailing());
    // The stack text opens with a line break, so the first frame stands on a line of its own in
    // the log.
    EXPECT_EQ(e.Detailing()[0], '\n') << e.Detailing();
  }
}

// A chain of frames above the asserting function; noinline and the barriers
// keep each level a frame of its own.
__attribute__((noinline)) void asserting(int value) { KOV_ASSERT(value > 0); }

__attribute__((noinline)) void caller1(int value) {
  asserting(value);
  // Work left after the call keeps it from becoming a tail call, which would reuse this frame and
  // shift the count of skipped callers.
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void caller2(int value) {
  caller1(value);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void caller3(int value) {
  caller2(value);
  asm volatile("" ::: "memory");
}

TEST(AssertHookTest, LoggedStackLeavesOutTheHookTheAsserterAndTwoCallers) {
  LogCapture log;
  const std::string text = hookText([] { caller3(0); });
  // rfind with position 0 matches only at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind("ASSERT: value > 0 in void kov_assert_test::asserting(int) at ", 0), 0u) << text;
  EXPECT_NE(text.find("tests/kov/assert_test.cpp:"), std::string::npos) << text;

  ASSERT_EQ(log.lines().size(), 2u);
  const std::string& stack = log.lines()[1].second;
  // No thread description on a thread that runs no kov::Thread; frames
  // carry no prefix.
  EXPECT_EQ(stack.rfind("\nkov_tests: kov_assert_test::caller3(int) [", 0), 0u) << stack;
  for (const char* hidden : {"assertFailHook", "asserting(int)", "caller1(int)", "caller2(int)"}) {
    EXPECT_EQ(stack.find(hidden), std::string::npos) << hidden << " in " << stack;
  }
}

TEST(AssertMacroTest, MacrosReportTheirExpressionAndSite) {
  LogCapture log;
  // Both statements share one line so that __LINE__ equals the line the macro reports; splitting
  // them breaks the comparison with site.
  const int line = __LINE__; const std::string assertText = hookText([] { KOV_ASSERT(1 + 1 == 3); });
  EXPECT_EQ(assertText.rfind("ASSERT: 1 + 1 == 3 in ", 0), 0u) << assertText;
  // The site is named from the project's root, whatever folders hold the
  // checkout (a "src" folder above it included).
  const std::string site = " at tests/kov/assert_test.cpp:" + std::to_string(line);
  EXPECT_TRUE(assertText.ends_with(site)) << assertText;

  // The given text takes the place of the expression, so the word false does not appear.
  EXPECT_EQ(hookText([] { KOV_ASSERT_TEXT(false, "validIndex(index)"); }).rfind("ASSERT: validIndex(index) in ", 0),
            0u);
  EXPECT_EQ(hookText([] { KOV_MUST_BE_TRUE(2 < 1); }).rfind("Expression 2 < 1 in ", 0), 0u);
  try {
    KOV_UNHANDLED_SWITCH(7);
  } catch (const kov::DetailedException& e) {
    EXPECT_STREQ(e.ExtraText(), "Value was 7");
  }
  // A condition that holds must neither throw nor return early with a text.
  EXPECT_EQ(hookText([] { KOV_ASSERT(true); }), "<no failure>");
}

}  // namespace kov_assert_test
