// What the statement road keeps on the handle between and across calls:
// the temporary tables of query spills and the names still to drop, the
// depth of calls and of internal queries, the blocks freed when the
// outermost call ends, and the figures of the last program.
//
// Who touches it: the statement road and its bodies (exec/), the internal
// queries of the statistics (stats/) and the close, which drops the queued
// names (handle/handle_open.cpp).
//
// Threads: guarded by the handle's lock; plans_only is atomic besides.
#pragma once

#include <atomic>
#include <cstdint>

namespace zeq {

inline constexpr uint32_t kDropQueueNames = 16;
inline constexpr uint32_t kDropNameBytes = 34;

// The figures of the last program run on the handle (zeq_dsl_last_program).
struct LastProgramFigures {
  int32_t transactions = 0;
  int32_t statements = 0;
  int64_t rows = 0;
};

struct StatementState {
  uint32_t temp_table_number = 0;
  char drop_queue[kDropQueueNames][kDropNameBytes] = {};
  uint8_t drop_queue_count = 0;
  int32_t internal_query_depth = 0;
  // Calls under way that plan a query and read none of its rows (explain):
  // statistics the planner asks for then are built at its first ask, as
  // no scan of the query's own comes after to earn a deferral.
  std::atomic<uint32_t> plans_only{0};
  uint32_t call_depth = 0;
  // Blocks freed when the outermost call ends (view bodies), the view bodies
  // fetched in this call, the last program's figures.
  void** deferred_frees = nullptr;  // accounted array of accounted blocks
  uint32_t deferred_count = 0;
  uint32_t deferred_capacity = 0;
  uint32_t view_bodies_fetched = 0;
  LastProgramFigures last_program;
};

}  // namespace zeq
