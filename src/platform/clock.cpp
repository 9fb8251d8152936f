/*
 * Reads the system clocks through clock_gettime: the realtime clock for wall time, which jumps
 * when the system time is set, and the monotonic clock for intervals and ticks.
 */
#include "platform/clock.h"

#include <time.h>

namespace zeq::platform {

namespace {
timespec now(clockid_t id) {
  // Zeroed first, so a failed call reads as time zero.
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}
}  // namespace

int64_t wall_seconds() { return static_cast<int64_t>(now(CLOCK_REALTIME).tv_sec); }

int64_t wall_nanoseconds() {
  timespec ts = now(CLOCK_REALTIME);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint64_t monotonic_ns() {
  timespec ts = now(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t tick_ms() { return monotonic_ns() / 1000000ULL; }

}  // namespace zeq::platform
