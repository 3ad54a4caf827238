/*
 * Implements the exception types, the functions that throw them, and the output of their texts
 * with stack traces. Exception holds the message; DetailedException joins its parts on the first
 * what(), while LastError formats its message on construction. The dump functions accept any
 * std::exception and use dynamic_cast to find out whether it carries a stack.
 */
#include "kov_except.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "kov_log.h"

namespace kov {

namespace {

constexpr const char* kFramePrefix = "\tat ";
constexpr size_t kContextSize = 1024;

}  // namespace

Exception::Exception(const char* text) : message(text) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return message.c_str(); }

int Exception::dumpSkips() const { return 0; }

void Exception::dump(const std::exception& e, StringBuffer& out) {
  out.Append(e.what());
  // Exceptions of other types have no stack member, so only their what() text is written.
  if (const auto* own = dynamic_cast<const Exception*>(&e)) own->stack.dump(own->dumpSkips(), out, kFramePrefix);
}

void Exception::dumpStackTrace(const std::exception& e, StringBuffer& out, const char* header) {
  const auto* own = dynamic_cast<const Exception*>(&e);
  if (own == nullptr) return;
  out.Append(header);
  own->stack.dump(own->dumpSkips(), out, kFramePrefix);
}

void Exception::writeLog(const std::exception& e) {
  StringBuffer text;
  dump(e, text);
  WriteLog(ERR, text.c_str());
}

DetailedException::DetailedException(const char* text, const char* detailing)
    : Exception(nullptr), text(text), detailing(detailing) {}

DetailedException::DetailedException(const char* text, const char* extraText, const char* detailing)
    : Exception(nullptr), text(text), extraText(extraText), detailing(detailing) {}

DetailedException::~DetailedException() = default;

const char* DetailedException::what() const noexcept {
  // Later calls return the text joined earlier, so the parts are put together once.
  if (built) return message.c_str();
  // what() may not throw: out of memory, the first part stands alone.
  try {
    StringBuffer joined;
    joined << text;
    if (!extraText.IsEmpty()) joined.Delimiter() << extraText;
    if (!detailing.IsEmpty()) joined.Delimiter() << detailing;
    message = joined;
    // Set only after the assignment has succeeded, so a call that ran out of memory leaves the
    // joining to be tried again.
    built = true;
  } catch (const std::bad_alloc&) {
    return text.c_str();
  }
  return message.c_str();
}

LastError::LastError(uint32_t code, const char* context) : Exception(nullptr), code(code) {
  message = lastError(code, context);
}

LastError::~LastError() = default;

IOException::IOException(const char* text) : Exception(text) {}

IOException::~IOException() = default;

OutOfResourcesException::~OutOfResourcesException() = default;

const char* OutOfResourcesException::what() const noexcept { return text; }

StringBuffer lastError(uint32_t code, const char* context) {
  StringBuffer text;
  // With the context "open" the text starts with "open => " and the description of the code
  // follows; a null context leaves the description alone.
  if (context != nullptr) text.Append(context).Append(" => ");
  LastError::Format(code, text);
  return text;
}

void doThrow(const char* text) { throw Exception(text); }

void ThrowStorageError() { throw std::bad_alloc(); }

void ThrowOutOfResourcesError() { throw OutOfResourcesException("Out of system resources"); }

void ThrowLastErrorFmt(const char* format, ...) {
  // Formatting may itself change errno.
  const auto code = static_cast<uint32_t>(errno);
  char context[kContextSize];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 characters plus the terminator.
  vsnprintf(context, sizeof context, format, args);
  va_end(args);
  throw LastError(code, context);
}

LongString demangledName(const char* name) {
  int status = 0;
  // With a null buffer the function allocates the result with malloc, so it must be released with
  // free and not delete.
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    // Built before the free, as it reads the allocated text.
    LongString result(demangled);
    free(demangled);
    return result;
  }
  free(demangled);
  StringBuffer warning;
  warning.Append("unable to demangle type name ").Append(name);
  WriteLog(WARN, warning.c_str());
  // A name that cannot be demangled is returned as given, after a warning in the log, so this case
  // is not an exception.
  return LongString(name);
}

void InitExceptionCallstackSystem() {}

}  // namespace kov
