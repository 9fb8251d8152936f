// Thread-safety annotations for clang's -Wthread-safety; nothing under g++.
#pragma once

#if defined(__clang__)
#define ZEQ_TSA(x) __attribute__((x))
#else
#define ZEQ_TSA(x)
#endif

#define ZEQ_ACQUIRE(...) ZEQ_TSA(acquire_capability(__VA_ARGS__))
#define ZEQ_TRY_ACQUIRE(...) ZEQ_TSA(try_acquire_capability(__VA_ARGS__))
#define ZEQ_RELEASE(...) ZEQ_TSA(release_capability(__VA_ARGS__))
#define ZEQ_ACQUIRE_SHARED(...) ZEQ_TSA(acquire_shared_capability(__VA_ARGS__))
#define ZEQ_RELEASE_SHARED(...) ZEQ_TSA(release_shared_capability(__VA_ARGS__))
