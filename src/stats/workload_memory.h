// The workload memory: the shapes of the queries that ran on a database
// (query forms: a query with its literal values abstracted away, as the
// planner's sorted shape tokens) and how they behaved: runs, runs per day
// over the last 30 days, rows visited and returned, time, and the share
// their filter kept, alone and as if its terms were independent.
//
// 1,024 form slots, addressed by the XXH64 of the tokens with 16 linear
// probes; a full window gives up the form with the fewest runs. The area is
// allocated once, on first need, so recording at the close of every query
// allocates nothing afterwards.
//
// Other processes' usage is merged at save: the stored forms, the forms
// forgotten since, and per form what this process added since its baseline
// (the copy taken at open or at the last save).
//
// QueryForm is a stored record (336 bytes); its fields keep this order.
//
// The manager holds the area and records into it (stats_manager.h).
//
// Threads: under the manager's lock.
#pragma once

#include <cstdint>

#include "query/query_run.h"

namespace zeq {

inline constexpr uint32_t kFormSlots = 1024;
inline constexpr uint32_t kFormProbes = 16;
inline constexpr uint32_t kFormDays = 30;
inline constexpr uint32_t kFormFilterCounters = 5;

struct QueryForm {
  uint64_t key = 0;  // 0: a free slot
  uint32_t tokens[kFormTokens] = {};
  uint8_t token_count = 0;
  uint8_t truncated = 0;
  uint16_t table = 0;  // the primary table
  uint32_t runs = 0;
  uint64_t rows_visited = 0;
  uint64_t rows_returned = 0;
  uint64_t milliseconds = 0;
  uint32_t newest_day = 0;
  uint32_t daily_runs[kFormDays] = {};  // [d]: the runs of newest_day - d
  // Rows the filter tested and kept; for filters of two or more terms again
  // tested and kept, and kept if the terms were independent, times 1,024.
  uint64_t filter[kFormFilterCounters] = {};
};
static_assert(sizeof(QueryForm) == 336);

struct WorkloadMemory {
  QueryForm forms[kFormSlots];
};

// The key of a token list: XXH64 of the little-endian tokens, never 0.
uint64_t query_form_key(const uint32_t* tokens, uint32_t count);

// Moves the daily counters so that element 0 is `today`.
void query_form_bring_to(QueryForm& form, uint32_t today);

// Records one run of the form (`filter` null: none reported).
void query_form_record(WorkloadMemory& area, const FormTokenSet& form, uint64_t rows_visited, uint64_t rows_returned,
                       uint64_t milliseconds, const SelectivitySummary* filter, uint32_t today);
// Merges a whole form (its key is recomputed); forms of 0 or more than 32
// tokens are ignored. An existing form keeps its days.
void query_form_merge(WorkloadMemory& area, const QueryForm& form);
// The form with the same tokens, or null; the search stops at a free slot.
const QueryForm* query_form_find(const WorkloadMemory& area, const uint32_t* tokens, uint32_t count);
bool query_form_mentions_table(const QueryForm& form, uint16_t table);
// Adds to the merged area what `current` gained over `baseline` (null: a
// zero form), both brought to today first.
void query_form_add_delta(WorkloadMemory& merged, const QueryForm& current, const QueryForm* baseline, uint32_t today);
// Drops the forms that mention the table; false when the memory to set the
// others aside was refused (then every form is dropped).
bool workload_memory_forget_table(WorkloadMemory& area, uint16_t table);
// Clears the baseline's forms that mention the table in place.
void workload_baseline_forget_table(WorkloadMemory& area, uint16_t table);

// A copy of the area (accounted), or null when there is none or it is refused.
WorkloadMemory* workload_memory_copy(const WorkloadMemory* area);

}  // namespace zeq
