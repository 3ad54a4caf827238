// A small library that the call-stack tests load at run time. The build
// moves its debugging data into a separate file that only its
// .gnu_debuglink section names.

// A second build with the same code at other line numbers: its debugging
// data is wrong for the first build's code.
#ifdef DEBUGLINK_FIXTURE_MOVED
#line 1000
#endif

extern "C" {

// The line of the call below, which a printed frame of fixtureCall names.
__attribute__((visibility("default"))) extern const int fixtureCallLine = __LINE__ + 5;

// Calls `callback` from a frame of its own; the barrier keeps the call from
// becoming a jump.
__attribute__((visibility("default"), noinline)) void fixtureCall(void (*callback)(void*), void* arg) {
  callback(arg);
  asm volatile("" ::: "memory");
}

}  // extern "C"
