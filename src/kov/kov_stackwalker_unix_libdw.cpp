#include "kov_stackwalker_unix_libdw.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "kov_except.h"
#include "kov_pathutils.h"
#include "kov_strings.h"

namespace kov {

namespace {

// Frames 0 and 1 are the capture and the exception's construction.
constexpr int kMinSkip = 2;

struct CaptureState {
  Array<void*, true>* frames;
  bool outOfMemory;
};

_Unwind_Reason_Code unwind_backtrace_callback(struct _Unwind_Context* context, void* arg) {
  auto* state = static_cast<CaptureState*>(arg);
  int isSignalFrame = 0;
  uintptr_t ip = _Unwind_GetIPInfo(context, &isSignalFrame);
  // A return address points past the call; step back into it.
  if (isSignalFrame == 0) --ip;
  // Nothing may be thrown through the unwinder's C frames.
  try {
    state->frames->pushBack(reinterpret_cast<void*>(ip));
  } catch (const std::bad_alloc&) {
    state->outOfMemory = true;
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

// Finds separate debugging data by build ID in the local debug directories
// only. The standard finder falls back to debuginfod when DEBUGINFOD_URLS is
// set, and a dump must never wait on the network; changing the environment
// to prevent that would race with other threads.
int findLocalDebuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base,
                       const char* file_name, const char* debuglink_file, GElf_Word debuglink_crc,
                       char** debuginfo_file_name) {
  return dwfl_build_id_find_debuginfo(mod, userdata, modname, base, file_name, debuglink_file, debuglink_crc,
                                      debuginfo_file_name);
}

const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    findLocalDebuginfo,
    nullptr,
    nullptr,
};

// The libdw session of the process, reused by every dump: indexing a large
// debug file (the C library's) costs tens of milliseconds per new session.
// Dwfl is not thread-safe, so dumps take turns. Created once and never ended,
// so that dumps work until the process exits.
std::mutex sessionMutex;
Dwfl* session = nullptr;

// Brings the session's module list up to date (libraries may have been
// loaded or unloaded since); modules seen before keep their loaded data.
// Null when the report fails. Call with sessionMutex held.
Dwfl* reportedSession() {
  if (session == nullptr) session = dwfl_begin(&kCallbacks);
  if (session == nullptr) return nullptr;
  dwfl_report_begin(session);
  // Besides -1, the report returns an errno when /proc cannot be read.
  const int reported = dwfl_linux_proc_report(session, getpid());
  if (dwfl_report_end(session, nullptr, nullptr) != 0 || reported != 0) {
    dwfl_end(session);
    session = nullptr;
  }
  return session;
}

void appendFunction(const char* symbol, StringBuffer& out) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    out.Append(demangled);
  } else {
    out.Append(symbol);
  }
  free(demangled);
}

// The line record for `address`: in the unit that covers it, else in the
// first later unit whose lookup succeeds.
Dwarf_Line* findLine(Dwfl_Module* module, Dwarf_Addr address) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = dwfl_module_addrdie(module, address, &bias);
  if (unit != nullptr) {
    if (Dwarf_Line* line = dwarf_getsrc_die(unit, address - bias)) return line;
  }
  while ((unit = dwfl_module_nextcu(module, unit, &bias)) != nullptr) {
    if (Dwarf_Line* line = dwarf_getsrc_die(unit, address - bias)) return line;
  }
  return nullptr;
}

void appendSourcePosition(Dwfl_Module* module, Dwarf_Addr address, StringBuffer& out) {
  Dwarf_Line* line = findLine(module, address);
  if (line == nullptr) return;
  out.Append(" [");
  if (const char* source = dwarf_linesrc(line, nullptr, nullptr)) {
    out.Append(source);
    out << ' ';
  }
  out.Append(": ");
  int number = 0;
  dwarf_lineno(line, &number);
  out << number;
  int column = 0;
  if (dwarf_linecol(line, &column) == 0 && column != 0) {
    out.Append(" col: ") << column;
  }
  out << ']';
}

void appendFrame(Dwfl* dwfl, void* frame, StringBuffer& out) {
  if (dwfl == nullptr) {
    char text[32];
    snprintf(text, sizeof text, "%16p", frame);
    out.Append(text);
    return;
  }
  const auto address = reinterpret_cast<Dwarf_Addr>(frame);
  Dwfl_Module* module = dwfl_addrmodule(dwfl, address);
  if (module == nullptr) return;
  if (const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    FilePath file(name);
    file.ExtractName();
    out.Append(file.c_str());
    out.Append(": ");
  }
  if (const char* symbol = dwfl_module_addrname(module, address)) appendFunction(symbol, out);
  appendSourcePosition(module, address, out);
}

}  // namespace

__attribute__((noinline)) CallStack::CallStack() {
  CaptureState state{&frames, false};
  _Unwind_Backtrace(unwind_backtrace_callback, &state);
  if (state.outOfMemory) ThrowStorageError();
}

CallStack::CallStack(unsigned) {}

void CallStack::dump(int skip, StringBuffer& out, const char* prefix) const {
  const long first = skip > kMinSkip ? skip : kMinSkip;
  const long last = static_cast<long>(frames.count()) - 2;
  if (first > last) return;
  const std::lock_guard<std::mutex> lock(sessionMutex);
  Dwfl* dwfl = reportedSession();
  for (long i = first; i <= last; ++i) {
    out << '\n';
    if (prefix != nullptr) out.Append(prefix);
    appendFrame(dwfl, frames[static_cast<size_t>(i)], out);
  }
}

}  // namespace kov
