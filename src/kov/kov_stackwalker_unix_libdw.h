// Call stacks: capture of the calling thread's code addresses and their
// printing with module, function and source line (elfutils libdw).
//
// Capture is cheap (one array append per frame); symbols and lines are looked
// up only when a stack is printed, in module files that openModules opened
// ahead or else the first dump opens, and each frame's text is kept by
// address for later dumps (at most 1,024 frames and 128 KiB of their text,
// about 330 KiB in all). Both may run on any thread: a capture walks only the
// calling thread; dumps share one lookup session and take turns using it.
// The process's modules are read again only when the dynamic loader has
// loaded or unloaded an object since, or when a frame lies in no module known
// (a library mapped some other way); the kept texts are dropped when an
// object has been unloaded.
#pragma once

#include "kov_array.h"

namespace kov {

class StringBuffer;

class CallStack {
 public:
  // Captures the calling thread's stack, innermost frame first: frame 0 is
  // this constructor, frame 1 its caller.
  CallStack();
  // An empty stack; nothing is captured (the argument is not used).
  explicit CallStack(unsigned);

  // Appends one line per frame from index max(skip, 2) to count - 2 (the
  // capture, its caller and the outermost frame never print). Each line is a
  // newline, `prefix` (when not null), then "<file name>: <function>
  // [<source path> : <line>[ col: <column>]]"; parts the debugging data does
  // not know are left out. Never fails for missing data. Separate debugging
  // data is looked up only on the local disk, never over the network: by
  // build ID under /usr/lib/debug/.build-id, else by the name the module's
  // .gnu_debuglink gives, beside the module, in its .debug folder or under
  // /usr/lib/debug at the module's folder path.
  void dump(int skip, StringBuffer& out, const char* prefix) const;

  // Reads the process's modules into the lookup session that dumps keep and
  // opens every module's file, separate debugging data and symbol table, so
  // that a dump afterwards opens no file as long as no library is loaded or
  // unloaded: a process whose descriptors have run out still prints its
  // stacks, and what printing holds open is known from the start. Costs
  // about 45 ms and 20 MB, nearly all for the C library's compressed
  // debugging data, which the first dump would read anyway; holds one
  // descriptor per module file and per debugging file found (16 in the
  // service: its executable, 12 libraries and the debugging files of the C
  // library, libm and the loader) until the modules are next reported.
  // Throws only std::bad_alloc; a file that cannot be opened leaves its
  // module's frames without what it holds until the next report.
  static void openModules();

  // Code addresses, innermost first; each points into its call instruction.
  Array<void*, true> frames;
};

}  // namespace kov
