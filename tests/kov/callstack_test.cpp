#include "kov_stackwalker_unix_libdw.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

void captureInto(void* out) { *static_cast<CallStack**>(out) = new CallStack(); }

// As captureInto, with a frame of its own in the stack.
__attribute__((noinline)) void captureBelow(void* out) {
  captureInner(*static_cast<CallStack**>(out));
  asm volatile("" ::: "memory");
}

// Loads `library` and prints the frame of its fixtureCall from a stack
// captured through it; `line` becomes the line that frame should name.
std::string fixtureFrame(const std::string& library, int& line) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::string("dlopen: ") + dlerror();
  using Call = void (*)(void (*)(void*), void*);
  const auto call = reinterpret_cast<Call>(dlsym(handle, "fixtureCall"));
  const auto* callLine = static_cast<const int*>(dlsym(handle, "fixtureCallLine"));
  if (call == nullptr || callLine == nullptr) {
    dlclose(handle);
    return "the fixture's symbols are missing";
  }
  line = *callLine;
  CallStack* stack = nullptr;
  call(captureInto, &stack);
  // Frame 0 is the capture, 1 captureInto, 2 the fixture's function.
  const std::string lines = dumpOf(*stack, 0, "");
  delete stack;
  dlclose(handle);
  return lines.substr(1, lines.find('\n', 1) - 1);
}

// Debugging data that only a library's .gnu_debuglink names (no .build-id
// link leads to it) is found beside the library or in its .debug folder,
// and taken only when it belongs to that very build: by build ID when the
// library has one, else by the link's checksum.
TEST(CallStackTest, SourceLinesFromDebuggingDataNamedByTheDebuglink) {
  const std::string withId = KOV_DEBUGLINK_FIXTURE;
  const std::string withoutId = KOV_DEBUGLINK_FIXTURE_NOID;
  struct Case {
    const char* what;
    std::string library;
    std::string debugOf;  // the build whose debugging data is placed
    const char* debugFolder;
    bool sourceLine;
  };
  const Case cases[] = {
      {"build ID, beside the library", withId, withId, "", true},
      {"build ID, in .debug", withId, withId, ".debug/", true},
      {"no build ID, beside the library", withoutId, withoutId, "", true},
      {"no build ID, in .debug", withoutId, withoutId, ".debug/", true},
      {"build ID, another build's data", withId, KOV_DEBUGLINK_FIXTURE_MOVED, "", false},
      {"no build ID, another build's data", withoutId, KOV_DEBUGLINK_FIXTURE_NOID_MOVED, ".debug/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = ::testing::TempDir() + "kov_debuglink_XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    folder += '/';
    const std::string name = std::filesystem::path(c.library).filename();
    std::filesystem::create_directories(folder + c.debugFolder);
    std::filesystem::copy_file(c.library, folder + name);
    std::filesystem::copy_file(c.debugOf + ".debug", folder + c.debugFolder + name + ".debug");

    int line = 0;
    const std::string frame = fixtureFrame(folder + name, line);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(frame.rfind(name + ": fixtureCall", 0), 0u) << frame;
    const std::string position = "tests/kov/debuglink_fixture.cpp : " + std::to_string(line);
    const size_t at = frame.find(position);
    if (!c.sourceLine) {
      EXPECT_EQ(frame.find(" ["), std::string::npos) << frame;
    } else if (at == std::string::npos) {
      ADD_FAILURE() << "no source line: " << frame;
    } else {
      const char after = frame[at + position.size()];
      EXPECT_TRUE(after == ']' || after == ' ') << frame;
    }
  }
}

// A stack captured through captureOuter and captureInner.
CallStack nestedCapture() {
  CallStack* captured = nullptr;
  captureOuter(captured);
  const CallStack stack(*captured);
  delete captured;
  return stack;
}

// Frame texts are kept from one dump to the next. They stay the same; a
// library loaded after a dump gets its frames named; a build loaded in its
// place after it is unloaded (the same file name, most likely at the same
// addresses, other line numbers) gets its own lines, not those kept for the
// first.
TEST(CallStackTest, FrameTextsStayRightAsLibrariesComeAndGo) {
  const CallStack stack = nestedCapture();
  const std::string before = dumpOf(stack, 0, "|");
  ASSERT_NE(before.find("captureOuter(kov::CallStack*&)"), std::string::npos) << before;
  EXPECT_EQ(dumpOf(stack, 0, "|"), before);

  for (const char* library : {KOV_DEBUGLINK_FIXTURE, KOV_DEBUGLINK_FIXTURE_MOVED, KOV_DEBUGLINK_FIXTURE}) {
    SCOPED_TRACE(library);
    int line = 0;
    const std::string frame = fixtureFrame(library, line);
    EXPECT_EQ(frame.rfind("libdebuglink_fixture.so: fixtureCall [", 0), 0u) << frame;
    EXPECT_NE(frame.find("tests/kov/debuglink_fixture.cpp : " + std::to_string(line)), std::string::npos) << frame;
    EXPECT_EQ(dumpOf(stack, 0, "|"), before);
  }
}

// Dumps on several threads at once, while a library comes and goes, all
// print what one dump prints alone.
TEST(CallStackTest, DumpsOnManyThreadsAgree) {
  constexpr int kThreads = 4;
  constexpr int kDumps = 50;
  const CallStack stack = nestedCapture();
  const std::string expected = dumpOf(stack, 0, "|");

  int differing[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDumps; ++i) differing[t] += dumpOf(stack, 0, "|") == expected ? 0 : 1;
    });
  }
  for (int i = 0; i < kDumps / 10; ++i) {
    int line = 0;
    const std::string frame = fixtureFrame(KOV_DEBUGLINK_FIXTURE, line);
    EXPECT_EQ(frame.rfind("libdebuglink_fixture.so: fixtureCall [", 0), 0u) << frame;
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(differing[t], 0) << "thread " << t;
}

// The open descriptors, each with the file it refers to; the listing's own
// is left out.
std::map<int, std::string> openDescriptors() {
  const std::string listing = std::filesystem::canonical("/proc/self/fd").string();
  std::map<int, std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator(listing)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target != listing) {
      open[std::stoi(entry.path().filename().string())] = target;
    }
  }
  return open;
}

// What `after` holds beyond `before`, one "<descriptor> -> <file>" per line.
std::string newDescriptors(const std::map<int, std::string>& before, const std::map<int, std::string>& after) {
  std::string lines;
  for (const auto& [fd, target] : after) {
    const auto found = before.find(fd);
    if (found == before.end() || found->second != target) lines += std::to_string(fd) + " -> " + target + "\n";
  }
  return lines;
}

// The modules' files opened ahead, then a dump through several modules (the test program,
// a library whose debugging data its debuglink names, the C++ and the C
// library), then another dump after that library is unloaded. 0 when the
// first dump opened no descriptor and both named their frames right, else 1
// with what went wrong on standard error.
int dumpAfterOpeningTheModules() {
  void* handle = dlopen(KOV_DEBUGLINK_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  using Call = void (*)(void (*)(void*), void*);
  const auto call = handle != nullptr ? reinterpret_cast<Call>(dlsym(handle, "fixtureCall")) : nullptr;
  const auto* line = handle != nullptr ? static_cast<const int*>(dlsym(handle, "fixtureCallLine")) : nullptr;
  if (call == nullptr || line == nullptr) {
    fprintf(stderr, "the fixture did not load\n");
    return 1;
  }
  CallStack::openModules();
  const std::map<int, std::string> before = openDescriptors();
  CallStack* stack = nullptr;
  // The thread's start routine lies in the C++ library, its caller in the C
  // library.
  std::thread([&] { call(captureBelow, &stack); }).join();
  const std::string lines = dumpOf(*stack, 0, "|");
  delete stack;
  std::string failures;
  const std::string opened = newDescriptors(before, openDescriptors());
  if (!opened.empty()) failures += "the dump opened:\n" + opened;
  const std::string parts[] = {"|kov_tests: (anonymous namespace)::captureBelow(void*) [",
                               "|libdebuglink_fixture.so: fixtureCall [",
                               "tests/kov/debuglink_fixture.cpp : " + std::to_string(*line), "|libstdc++.so",
                               "|libc.so.6: "};
  for (const std::string& part : parts) {
    if (lines.find(part) == std::string::npos) failures += "no \"" + part + "\" in the dump\n";
  }
  if (!failures.empty()) failures += "the dump:" + lines + "\n";
  dlclose(handle);
  int movedLine = 0;
  const std::string moved = fixtureFrame(KOV_DEBUGLINK_FIXTURE_MOVED, movedLine);
  if (moved.find("tests/kov/debuglink_fixture.cpp : " + std::to_string(movedLine)) == std::string::npos) {
    failures += "after the unload: " + moved + "\n";
  }
  fprintf(stderr, "%s", failures.c_str());
  return failures.empty() ? 0 : 1;
}

// Once the modules' files are open, a dump opens no file, so a process out
// of descriptors still prints its stacks; a library unloaded afterwards
// makes a new report that names its frames right. In a fresh process, so
// that no session kept by an earlier test hides what opening left undone.
TEST(CallStackTest, DumpAfterOpeningTheModulesOpensNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(dumpAfterOpeningTheModules()), ::testing::ExitedWithCode(0), "");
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
