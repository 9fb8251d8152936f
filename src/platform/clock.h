// Clocks of the platform layer: wall-clock seconds for timestamps and
// once-per-second limits, a monotonic nanosecond counter for query timers, and
// a millisecond tick count for refresh intervals. Safe from any thread.
#pragma once
#include <cstdint>

namespace zeq::platform {

int64_t wall_seconds();      // seconds since 1970-01-01 UTC
int64_t wall_nanoseconds();  // nanoseconds since 1970-01-01 UTC
uint64_t monotonic_ns();     // never goes back; arbitrary origin
uint64_t tick_ms();          // milliseconds since an arbitrary origin, monotonic

}  // namespace zeq::platform
