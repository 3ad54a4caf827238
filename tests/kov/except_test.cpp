/*
 * Checks the texts that the kov exception types build and what their dumps print. The error number
 * tests set a code or errno, throw or construct, and compare what() with literal text or with
 * strerror. The dump tests throw from a helper that reports its own source line, then look for
 * that line in the printed frames. Dumps are read through dumped(), while log output is caught by
 * a LogCapture that has to be alive before the call that logs. Captured lines live in one static
 * list, which each new LogCapture empties.
 */
#include "kov_except.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "failure_capture.h"

namespace {

using kov_test::LogCapture;

// Returns a std::string copy, so the text outlives the local buffer that dump() filled.
std::string dumped(const std::exception& e) {
  kov::StringBuffer out;
  kov::Exception::dump(e, out);
  return out.c_str();
}

TEST(LastErrorTest, TextOfTheErrorNumber) {
  struct Case {
    uint32_t code;
    const char* context;
    std::string text;
  };
  // A null context drops the " => " separator, while an empty one keeps it, giving " => " plus the
  // text. The texts for 2 and 5 are spelled out; the others come from strerror at run time.
  const Case cases[] = {
      {2, "ctx", "ctx => Нет такого файла или каталога"},
      {2, nullptr, "Нет такого файла или каталога"},
      {5, "read(handle, buffer, len)", "read(handle, buffer, len) => Ошибка ввода/вывода"},
      {EACCES, "open", std::string("open => ") + strerror(EACCES)},
      {EINVAL, nullptr, strerror(EINVAL)},
      {2, "", " => Нет такого файла или каталога"},
  };
  for (const Case& c : cases) {
    const kov::LastError e(c.code, c.context);
    EXPECT_EQ(std::string(e.what()), c.text);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(std::string(kov::lastError(c.code, c.context).c_str()), c.text);
  }
}

TEST(LastErrorTest, UnknownNumberGetsTheSystemText) {
  kov::StringBuffer out;
  kov::LastError::Format(100000, out);
  EXPECT_EQ(std::string(out.c_str()), strerror(100000));
}

TEST(LastErrorTest, ContextOnlyFormTakesErrno) {
  errno = ENOENT;
  const kov::LastError e("stat(path)");
  EXPECT_EQ(e.Code(), 2u);
  EXPECT_STREQ(e.what(), "stat(path) => Нет такого файла или каталога");

  // FormatLastError takes no code, so errno has to be set right before it; the result has no
  // context and no separator.
  errno = EIO;
  kov::StringBuffer out;
  kov::LastError::FormatLastError(out);
  EXPECT_STREQ(out.c_str(), "Ошибка ввода/вывода");
}

TEST(LastErrorTest, ThrowLastErrorFmtFormatsTheContext) {
  try {
    errno = EIO;
    kov::ThrowLastErrorFmt("read(%d, %s, %u)", 7, "buffer", 512u);
  } catch (const kov::LastError& e) {
    EXPECT_STREQ(e.what(), "read(7, buffer, 512) => Ошибка ввода/вывода");
    EXPECT_EQ(e.Code(), 5u);
  }

  // Only the formatted context is cut: 1500 characters shrink to 1023, and the separator and
  // system text still follow whole.
  const std::string longContext(1500, 'x');
  try {
    errno = ENOENT;
    kov::ThrowLastErrorFmt("%s", longContext.c_str());
  } catch (const kov::LastError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(1023, 'x') + " => Нет такого файла или каталога");
    EXPECT_EQ(e.Code(), 2u);
  }
}

TEST(DetailedExceptionTest, JoinsNonEmptyPartsByLine) {
  struct Case {
    const char* text;
    const char* extra;
    const char* detailing;
    const char* joined;
  };
  // Null and empty parts are skipped alike, and a line break stands only between parts that
  // remain, so an empty middle part leaves no blank line.
  const Case cases[] = {
      {"text", "extra", "detail", "text\nextra\ndetail"},
      {"text", "", "detail", "text\ndetail"},
      {"", "", "detail", "detail"},
      {nullptr, "extra", nullptr, "extra"},
      {"text", nullptr, "", "text"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const kov::DetailedException e(c.text, c.extra, c.detailing);
    EXPECT_STREQ(e.what(), c.joined);
  }
  // With two arguments the second is the detailing, not the extra text, which then reads as ""
  // rather than null.
  const kov::DetailedException two("text", "detail");
  EXPECT_STREQ(two.what(), "text\ndetail");
  EXPECT_STREQ(two.Text(), "text");
  EXPECT_STREQ(two.ExtraText(), "");
  EXPECT_STREQ(two.Detailing(), "detail");
  // Built once, then served from the cache.
  EXPECT_EQ(two.what(), two.what());
}

TEST(ThrowFunctionsTest, EachThrowsItsType) {
  EXPECT_THROW(kov::ThrowStorageError(), std::bad_alloc);
  try {
    kov::doThrow("plain");
  } catch (const kov::Exception& e) {
    EXPECT_STREQ(e.what(), "plain");
  }
  try {
    kov::ThrowOutOfResourcesError();
  } catch (const std::exception& e) {
    // The catch is by std::exception because this type is outside the kov::Exception hierarchy; a
    // handler for kov::Exception alone would miss it. Its dump is therefore the bare text without
    // frames.
    EXPECT_NE(dynamic_cast<const kov::OutOfResourcesException*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const kov::Exception*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "Out of system resources");
    EXPECT_EQ(dumped(e), "Out of system resources");
  }
  EXPECT_STREQ(kov::Exception(nullptr).what(), "");
  EXPECT_STREQ(kov::IOException("io").what(), "io");
}

TEST(DemangledNameTest, DemanglesOrKeepsTheName) {
  LogCapture log;
  EXPECT_STREQ(kov::demangledName(typeid(kov::LastError).name()).c_str(), "kov::LastError");
  EXPECT_TRUE(log.lines().empty());

  // A name that cannot be demangled comes back unchanged, at the cost of one warning in the log.
  EXPECT_STREQ(kov::demangledName("not a mangled name").c_str(), "not a mangled name");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, kov::WARN);
  EXPECT_EQ(log.lines()[0].second, "unable to demangle type name not a mangled name");
}

// Throws from a known line; noinline keeps the function as a frame of its own.
__attribute__((noinline)) void throwFromKnownLine(int& line) {
  // The assignment and the throw share a line so that __LINE__ equals the line recorded in the
  // frame; splitting them would make the test expect the wrong number.
  line = __LINE__; throw kov::Exception("Something failed");
}

TEST(ExceptionDumpTest, TextThenFramesOfTheProjectCode) {
  int line = 0;
  try {
    throwFromKnownLine(line);
    FAIL() << "nothing thrown";
  } catch (const std::exception& e) {
    const std::string text = dumped(e);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    ASSERT_EQ(text.rfind("Something failed\n\tat ", 0), 0u) << text;
    // The first printed frame is the function that threw, with its source line.
    const size_t first = text.find("\n\tat ");
    // "\n\tat " is 5 characters long. With "Something failed" before it, first is 16 and the frame
    // starts at 21; its length runs to the next line break, or to the end of the text if there is
    // none.
    const std::string frame = text.substr(first + 5, text.find('\n', first + 1) - first - 5);
    EXPECT_EQ(frame.rfind("kov_tests: ", 0), 0u) << frame;
    EXPECT_NE(frame.find("throwFromKnownLine(int&)"), std::string::npos) << frame;
    EXPECT_NE(frame.find("tests/kov/except_test.cpp : " + std::to_string(line)), std::string::npos) << frame;
    EXPECT_EQ(frame.back(), ']') << frame;
    // Its callers follow, the test body among them.
    EXPECT_NE(text.find("ExceptionDumpTest_TextThenFramesOfTheProjectCode_Test::TestBody()"), std::string::npos)
        << text;
  }
}

TEST(ExceptionDumpTest, OtherExceptionsGiveTheirTextOnly) {
  EXPECT_EQ(dumped(std::bad_alloc()), std::bad_alloc().what());
  EXPECT_EQ(dumped(std::runtime_error("runtime")), "runtime");

  // For an exception without recorded frames even the header is left out, so the buffer stays
  // empty.
  kov::StringBuffer out;
  kov::Exception::dumpStackTrace(std::runtime_error("runtime"), out, "header");
  EXPECT_EQ(out.Length(), 0);
}

TEST(ExceptionDumpTest, StackTraceAndLogShowTheSameFrames) {
  int line = 0;
  try {
    throwFromKnownLine(line);
    FAIL() << "nothing thrown";
  } catch (const kov::Exception& e) {
    const std::string full = dumped(e);
    // Cuts off the message and keeps the line break before the first frame, so the same string can
    // be appended to another header below.
    const std::string frames = full.substr(strlen("Something failed"));

    kov::StringBuffer trace;
    kov::Exception::dumpStackTrace(e, trace, "Stack:");
    EXPECT_EQ(std::string(trace.c_str()), "Stack:" + frames);

    // The whole dump, line breaks included, arrives as a single log entry.
    LogCapture log;
    kov::Exception::writeLog(e);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, kov::ERR);
    EXPECT_EQ(log.lines()[0].second, full);

    // A copy (catch by value) carries the same frames.
    const kov::Exception copy(e);
    EXPECT_EQ(dumped(copy), full);
  }
}

}  // namespace
