// The program's command line and its service-mode runner.
#pragma once

#include <cstddef>
#include <cstring>

// The arguments after the program path; a "--log <path>" pair stays in them.
struct CommandLineArgs {
  size_t count;
  const char* programPath;
  const char* const* arguments;

  // True when one argument equals `key` byte for byte.
  bool contains(const char* key) const {
    for (size_t i = 0; i < count; ++i) {
      if (strcmp(arguments[i], key) == 0) return true;
    }
    return false;
  }
};

// Runs the server in service mode until a signal stops it; exceptions pass to
// the caller.
void serviceRun(const CommandLineArgs& args);
