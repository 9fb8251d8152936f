// Query runs: the live execution of one resolved read pipeline.
//
// open_query_run pins one catalog version and every listed table's row-map
// version, allocates the page cache, binds the pipeline, runs its sub-queries
// (each in a nested run) and builds its tree of RowStream stages; the caller
// pulls row ids from the root one at a time (query_run_next) and ends with
// close_query_run, which hands the run's observations to the statistics
// hooks and releases every pin and buffer.
//
// Invariants:
//  1. A RowStream is owned by whoever holds it; close runs exactly once and
//     closes the stage's inputs before freeing its state. The empty stream
//     (no state) stands wherever building failed.
//  2. A false next ends the rows only while the run's error slot is 0.
//  3. Pins taken at open are held until close: the run reads one version of
//     the catalog and the row maps whatever commits happen meanwhile.
//  4. The workload hook lives in the run between open and close; the
//     context has it back when open returns.
//
// Threads: a run belongs to the thread that opened it and takes no lock of
// its own; the caller guards the handle. Another thread stops it only
// through the cancel word, which the leaf stages read at every row.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "eval/eval_records.h"
#include "query/row_stream.h"
#include "storage/catalog_version.h"

namespace zeq {

// ---- Hooks of the statistics subsystem ------------------------------------------
// Every hook and every operation in it is optional. A predicate class is one
// of the planner's PredicateClass values. The index manager's table is
// ZeqIndexManager (include/zeq.h).

struct PredicateHook {
  void* user = nullptr;
  void (*note)(void* user, uint16_t table, int16_t column, uint8_t predicate_class, uint8_t served,
               uint64_t rows_visited, uint64_t base_rows, uint64_t estimated_rows) = nullptr;
  bool (*filter)(void* user, uint16_t table, const ExprNode* condition) = nullptr;
};

// Base rows, rows passed; with an independence estimate also base rows,
// rows passed again and the estimate x 1024.
struct SelectivitySummary {
  uint64_t words[5] = {};
  uint32_t count = 0;
};

struct FormTokenSet;

// The summary only when the run's filter is on the form's primary table.
struct WorkloadHook {
  void* user = nullptr;
  void (*callback)(void* user, const FormTokenSet* form, uint64_t rows_visited, uint64_t rows_returned,
                   uint64_t milliseconds, const SelectivitySummary* summary) = nullptr;
};

// ---- Run statistics -----------------------------------------------------------

inline constexpr uint32_t kFormTokens = 32;
struct FormTokenSet {
  uint32_t tokens[kFormTokens] = {};
  uint8_t count = 0;
  uint8_t overflow = 0;
  int16_t table = 0;
};

struct PredicateNote {
  int16_t table = 0;
  int16_t column = 0;
  uint8_t predicate_class = 0;
  uint8_t served = 0;
  uint64_t base_rows = 0;
  uint64_t estimated_rows = 0;
};

struct AccessObservation {
  uint16_t table = 0;
  uint16_t column = 0;
  uint8_t predicate_class = 0;
  uint8_t ended = 0;
  uint64_t rows = 0;
};

inline constexpr uint32_t kProbeSlots = 16;
struct SelectivityProbe {
  uint8_t active = 0;
  uint8_t complete = 0;
  uint8_t source = 0;   // 1: the where reads an index lookup; 0: the table
  uint8_t partial = 0;  // some conjunct has no note
  int16_t table = 0;
  uint8_t mapped = 0;
  uint8_t first_note = 0;
  uint8_t note_count = 0;
  const ExprNode* conjuncts[kProbeSlots] = {};
  uint8_t conjunct_note[kProbeSlots] = {};
  uint64_t rows_evaluated = 0;
  uint64_t rows_passed = 0;
  uint64_t weighted_samples = 0;
  uint64_t weighted_passes[kProbeSlots] = {};
};

// ---- The request and the run --------------------------------------------------

inline constexpr uint64_t kDefaultBlockingBudget = 0x40000000;

struct QueryRequest {
  const ExprNode* root = nullptr;
  uint64_t blocking_budget = 0;  // 0: 1 GiB
  uint16_t primary_table = 0;    // 0: whichever the pipeline reads; written back
};

inline constexpr uint32_t kMaxObservations = 8;
inline constexpr uint32_t kMaxNotes = 16;

struct QueryRun {
  RowStream root;
  RowContext ctx;
  int32_t error = 0;
  uint8_t deferred_errors = 0;
  uint8_t pulled = 0;
  WorkloadHook* workload_hook = nullptr;
  FormTokenSet form;
  uint64_t rows_returned = 0;
  int64_t started = 0;
  CatalogVersion* catalog_version = nullptr;
  CatalogPinBlock* catalog_pin_block = nullptr;
  CatalogHolder catalog_holder;
  LateRowMaps late_rowmaps;
  TableRowMap* tables = nullptr;
  int16_t* table_ids = nullptr;
  uint32_t table_count = 0;
  ValueList* subqueries = nullptr;
  uint32_t subquery_count = 0;
  AccessObservation observations[kMaxObservations];
  uint32_t observation_count = 0;
  PredicateNote notes[kMaxNotes];
  uint32_t note_count = 0;
  SelectivityProbe probe;
};

// None when the request or context is missing, memory is refused (the caller
// reports 40002), or the open transaction already ran out of memory (40002 in
// the thread's last error). Every other failure gives a run whose error holds
// the code and whose root is the empty stream; close it in every case.
QueryRun* open_query_run(QueryRequest* request, ExecContext* context, IndexManager* index_manager);
void close_query_run(QueryRun* run);

// One step of the consumer loop: the pulled flag, the root's next, the
// deferred group failures, rows returned. False at the end or on failure
// (then run->error is set).
bool query_run_next(QueryRun* run, uint64_t* row);

// The run's error as a code.
inline ErrorCode query_run_error(const QueryRun* run) {
  return run == nullptr ? ErrorCode::out_of_memory : static_cast<ErrorCode>(run->error);
}

}  // namespace zeq
