#include "kov_assert.h"

#include <cstring>

#include "kov_except.h"
#include "kov_log.h"
#include "kov_tasks.h"

namespace kov {

namespace {

// Frames left out of the logged stack: the capture, the hook, the function
// that asserted and its next two callers.
constexpr int kHookSkip = 5;

// The source path from its first "src" component on.
const char* prettyPath(const char* path) {
  if (path == nullptr) return "";
  if (const char* src = strstr(path, "\\src\\")) return src + 1;
  if (const char* src = strstr(path, "/src/")) return src + 1;
  return path;
}

void appendLocation(StringBuffer& text, const char* file, int line, const char* function) {
  if (function != nullptr) text.Append(" in ").Append(function);
  text.Append(" at ").Append(prettyPath(file)).Append(":") << line;
}

// Logs text 1, then the current thread's description and `stack` as text 2,
// which it returns.
StringBuffer logFailure(const StringBuffer& text, const CallStack& stack) {
  WriteLog(ERR, text.c_str());
  StringBuffer details;
  if (Thread* thread = CurrentThread()) {
    thread->GetThreadDescription(details);
    details.Append("\r\n");
  }
  stack.dump(kHookSkip, details, "");
  WriteLog(ERR, details.c_str());
  return details;
}

}  // namespace

// Each hook captures the stack itself, so that frame 1 is the hook.
void assertFailHook(const char* expression, const char* file, int line, const char* function) {
  CallStack stack;
  StringBuffer text;
  text.Append("ASSERT: ").Append(expression);
  appendLocation(text, file, line, function);
  logFailure(text, stack);
  throw Exception(text.c_str());
}

void mustBeTrueFailHook(const char* expression, const char* file, int line, const char* function) {
  CallStack stack;
  StringBuffer text;
  text.Append("Expression ").Append(expression);
  appendLocation(text, file, line, function);
  text.Append(" must be true, but it is not");
  logFailure(text, stack);
  throw Exception(text.c_str());
}

void unhandledSwitchValue(double value, const char* file, int line, const char* function) {
  CallStack stack;
  StringBuffer text;
  text.Append("Unhandled value inside switch block");
  appendLocation(text, file, line, function);
  const StringBuffer details = logFailure(text, stack);
  StringBuffer valueText;
  valueText.Append("Value was ") << value;
  throw DetailedException(text.c_str(), valueText.c_str(), details.c_str());
}

}  // namespace kov
