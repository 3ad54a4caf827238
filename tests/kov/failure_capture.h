// Test helpers: collect log lines, and run code that should fail an
// assertion.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kov_except.h"
#include "kov_log.h"

namespace kov_test {

// Redirects the log into `lines` while alive.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    kov::SetLogWriter(&collect);
  }
  ~LogCapture() { kov::SetLogWriter(nullptr); }

  static std::vector<std::pair<kov::LogLevel, std::string>>& lines() {
    static std::vector<std::pair<kov::LogLevel, std::string>> collected;
    return collected;
  }

 private:
  static void collect(kov::LogLevel level, const char* text) { lines().emplace_back(level, text); }
};

// The expression a failed assertion reported ("ASSERT: <expression> in ..."),
// "<no failure>" when `body` returned, or the text of another exception.
template <typename Body>
std::string failedAssertion(Body&& body) {
  LogCapture quiet;
  try {
    body();
  } catch (const kov::Exception& e) {
    const std::string text = e.what();
    const std::string head = "ASSERT: ";
    const size_t end = text.find(" in ");
    if (text.rfind(head, 0) != 0 || end == std::string::npos) return text;
    return text.substr(head.size(), end - head.size());
  }
  return "<no failure>";
}

// The text of the `Error` that `body` throws, "<no error>" when it returns.
template <typename Error, typename Body>
std::string thrownText(Body&& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace kov_test
