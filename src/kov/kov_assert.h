// Assertion hooks: what the library does when an internal invariant breaks.
//
// A failed check never aborts. The hook logs the failure at ERR (text, the
// calling thread's description, the call stack) and throws kov::Exception, so
// the error unwinds to the nearest handler like any other.
#pragma once

namespace kov {

// Logs "ASSERT: <expression>[ in <function>] at <path>:<line>" and throws
// kov::Exception with that text. `file` is shortened to start at its "src"
// component; `function` may be null.
[[noreturn]] void assertFailHook(const char* expression, const char* file, int line, const char* function);

// As assertFailHook, with the text "Expression <expression>[ in <function>]
// at <path>:<line> must be true, but it is not".
[[noreturn]] void mustBeTrueFailHook(const char* expression, const char* file, int line, const char* function);

// A switch met a value it has no case for: throws kov::DetailedException.
[[noreturn]] void unhandledSwitchValue(double value, const char* file, int line, const char* function);

}  // namespace kov

// KOV_ASSERT(cond): the report names the condition exactly as written.
#define KOV_ASSERT(cond) \
  ((cond) ? (void)0 : ::kov::assertFailHook(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// KOV_ASSERT_TEXT(cond, text): the report names `text` instead of the condition,
// for checks whose reported expression differs from the code's.
#define KOV_ASSERT_TEXT(cond, text) \
  ((cond) ? (void)0 : ::kov::assertFailHook(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#define KOV_MUST_BE_TRUE(cond) \
  ((cond) ? (void)0 : ::kov::mustBeTrueFailHook(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#define KOV_UNHANDLED_SWITCH(value) \
  ::kov::unhandledSwitchValue(static_cast<double>(value), __FILE__, __LINE__, __PRETTY_FUNCTION__)
