#include "kov_stackwalker_unix_libdw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kov_strings.h"

namespace {

using kov::CallStack;

std::string dumpOf(const CallStack& stack, int skip, const char* prefix) {
  kov::StringBuffer out;
  stack.dump(skip, out, prefix);
  return out.c_str();
}

CallStack fakeStack(int frames) {
  CallStack stack(0u);
  // Addresses no module holds.
  for (int i = 0; i < frames; ++i) stack.frames.pushBack(reinterpret_cast<void*>(uintptr_t{16} * (i + 1)));
  return stack;
}

TEST(CallStackTest, EmptyStackPrintsNothing) {
  const CallStack empty(0u);
  EXPECT_EQ(empty.frames.count(), 0u);
  EXPECT_EQ(dumpOf(empty, 0, "\tat "), "");
}

TEST(CallStackTest, PrintsFromMaxSkipTwoToTheFrameBeforeTheOutermost) {
  struct Case {
    int frames, skip;
    size_t lines;
  };
  for (const Case& c : {Case{3, 0, 0}, Case{3, 2, 0}, Case{4, 0, 1}, Case{4, 2, 1}, Case{4, 3, 0}, Case{10, 0, 7},
                        Case{10, 5, 4}, Case{10, 8, 1}, Case{10, 9, 0}, Case{10, 100, 0}, Case{10, -4, 7}}) {
    // An address that no module holds leaves the line empty after the prefix.
    const std::string text = dumpOf(fakeStack(c.frames), c.skip, ">");
    std::string expected;
    for (size_t i = 0; i < c.lines; ++i) expected += "\n>";
    EXPECT_EQ(text, expected) << c.frames << " frames, skip " << c.skip;
  }
  EXPECT_EQ(dumpOf(fakeStack(5), 0, nullptr), "\n\n");
}

// noinline and the barrier keep every level a frame of its own.
__attribute__((noinline)) void captureInner(CallStack*& out) {
  out = new CallStack();
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void captureOuter(CallStack*& out) {
  captureInner(out);
  asm volatile("" ::: "memory");
}

TEST(CallStackTest, CaptureIsInnermostFirst) {
  CallStack* captured = nullptr;
  captureOuter(captured);
  const CallStack stack(*captured);
  delete captured;

  // Frame 0 is the constructor and never prints; frame 1 is its caller.
  const std::string lines = dumpOf(stack, 0, "|");
  const size_t inner = lines.find("captureInner(kov::CallStack*&)");
  const size_t outer = lines.find("captureOuter(kov::CallStack*&)");
  const size_t body = lines.find("CallStackTest_CaptureIsInnermostFirst_Test::TestBody()");
  EXPECT_EQ(inner, std::string::npos) << lines;
  ASSERT_NE(outer, std::string::npos) << lines;
  ASSERT_NE(body, std::string::npos) << lines;
  EXPECT_LT(outer, body);
  EXPECT_EQ(lines.rfind("\n|kov_tests: ", 0), 0u) << lines;
  EXPECT_LT(outer, lines.find('\n', 1)) << lines;
  EXPECT_NE(lines.find("tests/kov/callstack_test.cpp : "), std::string::npos) << lines;

  // One line per frame from index 2 to count - 2.
  EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), stack.frames.count() - 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '|'), std::count(lines.begin(), lines.end(), '\n'));
}

// The C++ library has no debugging data on the local disk, so printing a
// frame inside it is where a network lookup would start. The dump runs in a
// fresh process (a session of its own) with a debuginfod server configured;
// the client would create its cache directory on the first query.
TEST(CallStackTest, DumpNeverQueriesDebuginfod) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string cache = ::testing::TempDir() + "kov_callstack_debuginfod_cache";
  std::filesystem::remove_all(cache);
  EXPECT_EXIT(
      {
        setenv("DEBUGINFOD_URLS", "http://127.0.0.1:9/", 1);
        setenv("DEBUGINFOD_CACHE_PATH", cache.c_str(), 1);
        CallStack* stack = nullptr;
        // The thread's start routine lies in the C++ library.
        std::thread([&stack] { stack = new CallStack(); }).join();
        const bool printed = dumpOf(*stack, 0, "").find("libstdc++") != std::string::npos;
        delete stack;
        std::exit(printed ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(cache)) << "a debuginfod query created " << cache;
}

}  // namespace
