// Debug checks of the numbered invariants that module headers state.
//
// ZEQ_INVARIANT(condition, text): in a debug build (NDEBUG not defined) a
// false condition prints the text, with the file and line, to stderr and
// aborts; in a release build it compiles to nothing and the condition is not
// evaluated (it is only named, so that what it reads is not left unused).
// The text begins with the module and the number of the invariant it checks,
// "shadow_commit 1: ...", so a failure names the statement that broke.
//
// For what the code guarantees on every legitimate path, checked where that
// is cheap: what a caller, the host or the file can make false is an error
// to answer, never an invariant.
//
// Threads: any; a failure ends the process.
#pragma once

namespace zeq {

[[noreturn]] void invariant_failed(const char* text, const char* file, int line);

}  // namespace zeq

#if !defined(NDEBUG)
#define ZEQ_INVARIANT(condition, text) \
  ((condition) ? static_cast<void>(0) : ::zeq::invariant_failed((text), __FILE__, __LINE__))
#else
#define ZEQ_INVARIANT(condition, text) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif
