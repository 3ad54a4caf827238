// The library's error types and the functions that throw them.
//
// Every error is a std::exception. The library's own errors derive from
// kov::Exception, which captures the call stack when it is constructed so that
// a top-level handler can print the text followed by the frames in which the
// error arose (Exception::dump). Failed allocations throw std::bad_alloc; a
// failed system call throws kov::LastError, whose text ends in the system's
// description of the error number.
//
// Copies (a handler catching by value) share the reference-counted texts and
// copy the frame array.
#pragma once

#include <cstdint>
#include <exception>

#include "kov_stackwalker_unix_libdw.h"
#include "kov_strings.h"

namespace kov {

class Exception : public std::exception {
 public:
  // `text` may be null (empty text). Captures the call stack.
  explicit Exception(const char* text);
  ~Exception() override;

  const char* what() const noexcept override;
  // Frames that printing leaves out at the inner end.
  virtual int dumpSkips() const;

  const CallStack& Stack() const noexcept { return stack; }

  // Appends e.what(); for a kov::Exception then its frames, each on a line of
  // its own beginning "\tat ".
  static void dump(const std::exception& e, StringBuffer& out);
  // For a kov::Exception only: appends `header` (when not null) and the
  // frames as dump does; any other exception appends nothing.
  static void dumpStackTrace(const std::exception& e, StringBuffer& out, const char* header);
  // Writes the text of dump at ERR.
  static void writeLog(const std::exception& e);

 protected:
  // DetailedException fills it lazily from what() const.
  mutable LongString message;
  CallStack stack;
};

// An error in three parts joined by what() on first use: text, extra text and
// detailing, one per line; empty parts leave no blank line.
class DetailedException : public Exception {
 public:
  DetailedException(const char* text, const char* detailing);
  DetailedException(const char* text, const char* extraText, const char* detailing);
  ~DetailedException() override;

  const char* what() const noexcept override;

  const char* Text() const noexcept { return text.c_str(); }
  const char* ExtraText() const noexcept { return extraText.c_str(); }
  const char* Detailing() const noexcept { return detailing.c_str(); }

 private:
  LongString text;
  LongString extraText;
  LongString detailing;
  mutable bool built = false;
};

// A failed system call: "<context> => <text of the error number>", or the
// error text alone when `context` is null.
class LastError : public Exception {
 public:
  LastError(uint32_t code, const char* context);
  // Takes the calling thread's current errno.
  explicit LastError(const char* context);
  ~LastError() override;

  uint32_t Code() const noexcept { return code; }

  // Appends the text of `code`: fixed texts for 2 and 5, otherwise the system
  // library's (thread-safe) description.
  static void Format(uint32_t code, StringBuffer& out);
  // Format of the calling thread's current errno.
  static void FormatLastError(StringBuffer& out);

 private:
  uint32_t code;
};

// Base of the input and output errors.
class IOException : public Exception {
 public:
  explicit IOException(const char* text);
  ~IOException() override;
};

// Out of a system resource; carries a static text and no call stack.
class OutOfResourcesException : public std::exception {
 public:
  // `text` must outlive the exception (a literal).
  explicit OutOfResourcesException(const char* text) noexcept : text(text) {}
  ~OutOfResourcesException() override;

  const char* what() const noexcept override;

 private:
  const char* text;
};

// The text LastError(code, context) carries.
StringBuffer lastError(uint32_t code, const char* context);

[[noreturn]] void doThrow(const char* text);
// Throws std::bad_alloc: the answer to every failed malloc/realloc.
[[noreturn]] void ThrowStorageError();
// Throws OutOfResourcesException("Out of system resources").
[[noreturn]] void ThrowOutOfResourcesError();
// Throws LastError with the current errno and the printf-formatted context,
// cut to 1023 characters. Call right after the failed system call.
[[noreturn]] void ThrowLastErrorFmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The demangled form of a mangled type name; the name itself (and a WARN
// line) when it cannot be demangled.
LongString demangledName(const char* name);

// Start-up hook of call-stack printing; nothing to prepare on Linux.
void InitExceptionCallstackSystem();

}  // namespace kov
