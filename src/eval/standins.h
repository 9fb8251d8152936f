// The evaluator's and the query runs' stand-ins: the features of subsystems
// this build does not hold, in one table. Each records 80001 (unsupported)
// with its message naming the subject, never a success; the message is kept
// byte for byte, tests compare it. It needs only core/, so it sits with the
// lowest of its users.
//
//   feature            message (standins.cpp)                              called from
//   verb               <verb>: not available in this build yet              unsupported_verb (planner.cpp), from
//                                                                           build_unsupported (stage_tree.cpp)
//
// Threads: the run's thread.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace zeq {

enum class QueryStandin : uint8_t { verb };

// The message's printf form, one %s for the subject.
const char* standin_format(QueryStandin feature);
// Records 80001 and the message as the thread's error (record_thread_error: a
// text the thread already holds for 80001 stays); answers 80001.
ErrorCode record_standin(QueryStandin feature, const char* subject);

}  // namespace zeq
