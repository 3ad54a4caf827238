#include "kov_stackwalker_unix_libdw.h"

#include <cxxabi.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "kov_except.h"
#include "kov_hashtable.h"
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

// Where distributions install separate debugging data.
constexpr const char* kDebugDirectory = "/usr/lib/debug";

// Whether `fd` holds the debugging data of `module`'s very build: the same
// build ID when the module has one, else the checksum its debuglink gives.
bool matchesModule(Dwfl_Module* module, int fd, GElf_Word crc) {
  const unsigned char* moduleId = nullptr;
  GElf_Addr idAddress = 0;
  const int moduleIdLength = dwfl_module_build_id(module, &moduleId, &idAddress);
  if (moduleIdLength > 0) {
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr) return false;
    const void* id = nullptr;
    const ssize_t idLength = dwelf_elf_gnu_build_id(elf, &id);
    const bool same = idLength == moduleIdLength && memcmp(id, moduleId, static_cast<size_t>(idLength)) == 0;
    elf_end(elf);
    return same;
  }
  uLong sum = crc32(0L, Z_NULL, 0);
  unsigned char block[16384];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(fd, block, sizeof block, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    sum = crc32(sum, block, static_cast<uInt>(got));
    offset += got;
  }
  return sum == crc;
}

// Opens `path` when it is a file other than the module's own `main` and holds
// the module's debugging data; -1 otherwise.
int openMatching(Dwfl_Module* module, const struct stat& main, const char* path, GElf_Word crc) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat found {};
  const bool itself = fstat(fd, &found) == 0 && found.st_dev == main.st_dev && found.st_ino == main.st_ino;
  if (itself || !matchesModule(module, fd, crc)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Follows a module's .gnu_debuglink: the named file in the module's folder,
// in its .debug subfolder, then under the debug directory at the module's
// folder path. The name found goes to `debugName` (malloc'd, as libdw frees
// it).
int findByDebuglink(Dwfl_Module* module, const char* fileName, const char* debuglink, GElf_Word crc,
                    char** debugName) {
  // Only a plain name: a path is the form of a DWARF supplementary file's
  // link, which goes by build ID alone.
  if (fileName == nullptr || fileName[0] != '/' || debuglink == nullptr || debuglink[0] == '\0' ||
      strchr(debuglink, '/') != nullptr) {
    return -1;
  }
  struct stat main {};
  if (stat(fileName, &main) != 0) return -1;
  // The module's folder with its slash ("/" at the root), and the same
  // without the leading slash, to go under the debug directory.
  const StringView folder(fileName, static_cast<size_t>(FilePath::GetNamePtr(fileName) - fileName));
  const StringView underDebugDirectory(fileName + 1, folder.size() - 1);
  FilePath candidates[3];
  candidates[0].AppendName(folder);
  candidates[1].AppendName(folder);
  candidates[1].AppendName(".debug");
  candidates[2].Assign(kDebugDirectory);
  candidates[2].AppendName(underDebugDirectory);
  for (FilePath& path : candidates) {
    path.AppendName(debuglink);
    const int fd = openMatching(module, main, path, crc);
    if (fd >= 0) {
      *debugName = strdup(path);
      return fd;
    }
  }
  return -1;
}

// Finds separate debugging data on the local disk only: by build ID in the
// debug directory's .build-id tree, else through the debuglink. The standard
// finder searches the same places but then falls back to debuginfod when
// DEBUGINFOD_URLS is set, and a dump must never wait on the network;
// changing the environment to prevent that would race with other threads.
int findLocalDebuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base,
                       const char* file_name, const char* debuglink_file, GElf_Word debuglink_crc,
                       char** debuginfo_file_name) {
  const int fd = dwfl_build_id_find_debuginfo(mod, userdata, modname, base, file_name, debuglink_file,
                                              debuglink_crc, debuginfo_file_name);
  if (fd >= 0) return fd;
  return findByDebuglink(mod, file_name, debuglink_file, debuglink_crc, debuginfo_file_name);
}

const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    findLocalDebuginfo,
    nullptr,
    nullptr,
};

// The dynamic loader's counts of the objects it has loaded and unloaded;
// every dlopen that maps a module and every dlclose that unmaps one changes
// them.
struct LoaderCounts {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  // False when the C library does not give them.
  bool known = false;

  bool operator==(const LoaderCounts&) const = default;
};

int readLoaderCounts(struct dl_phdr_info* info, size_t size, void* data) {
  auto* counts = static_cast<LoaderCounts*>(data);
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counts->adds = info->dlpi_adds;
    counts->subs = info->dlpi_subs;
    counts->known = true;
  }
  // Every object carries the same counts: the first one tells.
  return 1;
}

LoaderCounts currentLoaderCounts() {
  LoaderCounts counts;
  dl_iterate_phdr(readLoaderCounts, &counts);
  return counts;
}

// Where the text of one frame lies in FrameCache's text buffer.
struct CachedFrame {
  void* address;
  uint32_t offset;
  uint32_t length;
};

struct CachedFrameTraits {
  using Key = void*;
  using Value = CachedFrame;
  static uint32_t hashCode(void* const& address) {
    const auto bits = reinterpret_cast<uintptr_t>(address);
    return static_cast<uint32_t>(bits ^ (bits >> 32));
  }
  static uint32_t hashCode(const CachedFrame& frame) { return hashCode(frame.address); }
  static bool equals(const CachedFrame& stored, void* const& address) { return stored.address == address; }
  static bool equals(const CachedFrame& stored, const CachedFrame& other) { return stored.address == other.address; }
};

// Bounds of the frame texts kept between dumps. With the table's buckets and
// the text buffer's growth the cache takes at most about 330 KiB.
constexpr size_t kMaxCachedFrames = 1024;
constexpr int kMaxCachedText = 128 * 1024;

// The text of each frame printed so far, by its address: a frame's module,
// symbol and source line are found by linear searches of the module's data,
// and the same frames come back in dump after dump. Starts over when a bound
// would be passed.
class FrameCache {
 public:
  // True with the text of `address` when it is kept.
  bool find(void* address, StringView& text) const {
    const CachedFrame* frame = table.find(address);
    if (frame == nullptr) return false;
    text = StringView(texts.c_str() + frame->offset, frame->length);
    return true;
  }

  void add(void* address, const StringBuffer& text) {
    if (table.count() >= kMaxCachedFrames || text.Length() > kMaxCachedText - texts.Length()) clear();
    if (text.Length() > kMaxCachedText) return;
    const CachedFrame frame{address, static_cast<uint32_t>(texts.Length()), static_cast<uint32_t>(text.Length())};
    texts.Append(text.c_str(), static_cast<size_t>(text.Length()));
    table.insert(frame);
  }

  void clear() {
    table.internalFree();
    texts.Clear();
  }

 private:
  HashTab<CachedFrameTraits> table;
  StringBuffer texts;
};

// The libdw session of the process, kept from CallStack::openModules and
// from dump to dump while the modules stay the same: reading the process's
// module list costs about a millisecond per report, and indexing a large
// debug file (the C library's) tens of milliseconds per session. Dwfl is not
// thread-safe, so dumps take turns. The last session and the frame cache are
// never freed, so that dumps work until the process exits.
std::mutex sessionMutex;
Dwfl* session = nullptr;
// The loader's counts when the modules were last reported.
LoaderCounts reportedCounts;
FrameCache* frameCache = nullptr;

// Reports the process's modules in a new session. Not in the old one: the
// files it has mapped to read them show in the process's map, and one lying
// next to its module's own mappings would widen the module in the new report
// (its addresses would then be read at the wrong offset). The frame texts are
// dropped when the loader has unloaded an object since the last report: an
// address may now lie in another module. Null when the report fails. Call
// with sessionMutex held.
Dwfl* reportModules() {
  const LoaderCounts counts = currentLoaderCounts();
  if (!counts.known || counts.subs != reportedCounts.subs) frameCache->clear();
  reportedCounts = counts;
  if (session != nullptr) dwfl_end(session);
  session = dwfl_begin(&kCallbacks);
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

// The session for a dump, with the frame cache: the kept one (reported by
// CallStack::openModules or an earlier dump) while the loader's counts are
// those of its report. The modules are reported again when there is no
// session yet or the loader has loaded or unloaded an object since the last
// report; `reported` tells whether that happened. Call with sessionMutex
// held.
Dwfl* sessionForDump(bool& reported) {
  if (frameCache == nullptr) frameCache = new FrameCache();
  const LoaderCounts counts = currentLoaderCounts();
  reported = session == nullptr || !counts.known || !(counts == reportedCounts);
  return reported ? reportModules() : session;
}

// Opens the module's file and its debugging data, which libdw keeps open
// for the session's life. The symbol table too: for a module without
// debugging data, its lookup searches the disk for that data once more.
int openModuleFiles(Dwfl_Module* module, void**, const char*, Dwarf_Addr, void*) {
  Dwarf_Addr bias = 0;
  dwfl_module_getelf(module, &bias);
  dwfl_module_getdwarf(module, &bias);
  dwfl_module_getsymtab(module);
  return DWARF_CB_OK;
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

void appendModuleFrame(Dwfl_Module* module, Dwarf_Addr address, StringBuffer& out) {
  if (const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    FilePath file(name);
    file.ExtractName();
    out.Append(file.c_str());
    out.Append(": ");
  }
  if (const char* symbol = dwfl_module_addrname(module, address)) appendFunction(symbol, out);
  appendSourcePosition(module, address, out);
}

// A frame's text: from the cache, else looked up and kept. An address in no
// module the session knows makes one new report per dump (a library may have
// been mapped since); it stays without text when it still lies in none.
void appendFrame(Dwfl*& dwfl, bool& reported, void* frame, StringBuffer& out) {
  StringView text;
  if (dwfl != nullptr && frameCache->find(frame, text)) {
    out.Append(text.data(), text.size());
    return;
  }
  const auto address = reinterpret_cast<Dwarf_Addr>(frame);
  Dwfl_Module* module = dwfl != nullptr ? dwfl_addrmodule(dwfl, address) : nullptr;
  if (dwfl != nullptr && module == nullptr && !reported) {
    reported = true;
    dwfl = reportModules();
    if (dwfl != nullptr) module = dwfl_addrmodule(dwfl, address);
  }
  if (dwfl == nullptr) {
    char bare[32];
    snprintf(bare, sizeof bare, "%16p", frame);
    out.Append(bare);
    return;
  }
  if (module == nullptr) return;
  StringBuffer found;
  appendModuleFrame(module, address, found);
  out.Append(found.c_str(), static_cast<size_t>(found.Length()));
  frameCache->add(frame, found);
}

}  // namespace

__attribute__((noinline)) CallStack::CallStack() {
  CaptureState state{&frames, false};
  _Unwind_Backtrace(unwind_backtrace_callback, &state);
  if (state.outOfMemory) ThrowStorageError();
}

CallStack::CallStack(unsigned) {}

void CallStack::openModules() {
  const std::lock_guard<std::mutex> lock(sessionMutex);
  bool reported = false;
  if (Dwfl* dwfl = sessionForDump(reported)) dwfl_getmodules(dwfl, openModuleFiles, nullptr, 0);
}

void CallStack::dump(int skip, StringBuffer& out, const char* prefix) const {
  const long first = skip > kMinSkip ? skip : kMinSkip;
  const long last = static_cast<long>(frames.count()) - 2;
  if (first > last) return;
  const std::lock_guard<std::mutex> lock(sessionMutex);
  bool reported = false;
  Dwfl* dwfl = sessionForDump(reported);
  for (long i = first; i <= last; ++i) {
    out << '\n';
    if (prefix != nullptr) out.Append(prefix);
    appendFrame(dwfl, reported, frames[static_cast<size_t>(i)], out);
  }
}

}  // namespace kov
