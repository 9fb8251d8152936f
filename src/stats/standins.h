// The statistics' stand-ins: what this build does not hold yet, in one table.
// Each answers 80001 (unsupported) with its message, never a success; the
// message is kept byte for byte, tests compare it.
//
//   feature         message (standins.cpp)                                 called from
//   stats_dump      the statistics dump JSON                               stats_calls.cpp
//
// Threads: the caller's, under the handle's lock.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

enum class StatsStandin : uint8_t { stats_dump };

const char* stats_standin_message(StatsStandin feature);
// Stores 80001 and the message in the handle; answers -80001.
int32_t store_stats_standin(DatabaseHandle* handle, StatsStandin feature);

}  // namespace zeq
