// Thread-safety annotations for clang's -Wthread-safety; nothing under g++.
//
// The handle lock (HandleLock, handle.h) is the capability. The lock calls of
// handle_lock.h acquire and release it, the guards that hold it for a scope
// are scoped capabilities, and a function that must run under it says so
// with ZEQ_REQUIRES. The analysis knows neither the owner's re-entry nor a
// handle without a lock: it checks that every path takes and leaves the lock
// in pairs, and the lock calls themselves keep the rest.
#pragma once

#if defined(__clang__)
#define ZEQ_TSA(x) __attribute__((x))
#else
#define ZEQ_TSA(x)
#endif

#define ZEQ_CAPABILITY(name) ZEQ_TSA(capability(name))
#define ZEQ_SCOPED_CAPABILITY ZEQ_TSA(scoped_lockable)
#define ZEQ_REQUIRES(...) ZEQ_TSA(requires_capability(__VA_ARGS__))
#define ZEQ_REQUIRES_SHARED(...) ZEQ_TSA(requires_shared_capability(__VA_ARGS__))
#define ZEQ_ACQUIRE(...) ZEQ_TSA(acquire_capability(__VA_ARGS__))
#define ZEQ_TRY_ACQUIRE(...) ZEQ_TSA(try_acquire_capability(__VA_ARGS__))
#define ZEQ_RELEASE(...) ZEQ_TSA(release_capability(__VA_ARGS__))
#define ZEQ_ACQUIRE_SHARED(...) ZEQ_TSA(acquire_shared_capability(__VA_ARGS__))
#define ZEQ_RELEASE_SHARED(...) ZEQ_TSA(release_shared_capability(__VA_ARGS__))
// Only on a function whose pattern the analysis cannot follow (the body of
// a lock call, a hold handed across functions), with the reason beside it.
#define ZEQ_NO_THREAD_SAFETY_ANALYSIS ZEQ_TSA(no_thread_safety_analysis)
