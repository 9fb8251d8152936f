// The stages that pass row ids through one by one without buffering: take
// with skip, the merge union and the intersection of id streams, the pass
// stage (joined rows to the primary table's row ids), where, and the
// counting stage that measures what an index delivered.
//
// Invariants:
//  1. The union and the intersection are given inputs that yield ascending,
//     distinct row ids (compared unsigned); they keep one current id per
//     input. A host's stream is checked where it enters (the host stage).
//
// Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "eval/cell_tests.h"
#include "eval/held_row_plan.h"
#include "query/query_run.h"
#include "schema/row_image.h"

namespace zeq {

struct TableScanState;

struct TakeState {
  RowStream input;
  uint64_t limit = 0;
  uint64_t skip = 0;
  uint64_t yielded = 0;
  uint64_t skipped = 0;
  uint8_t done = 0;
};

struct WhereState {
  RowStream input;
  const ExprNode* condition = nullptr;
  uint16_t table = 0;
  uint8_t joined_rows = 0;
  uint8_t groups = 0;
  uint8_t pivot_rows = 0;
  int32_t* error_slot = nullptr;
  SelectivityProbe* probe = nullptr;
  uint32_t rowmap_hint = 0;
  uint32_t table_hint = 0;
  // The head of the page last evaluated on, decoded once per page.
  uint32_t head_page = 0xFFFFFFFF;
  const uint8_t* head_image = nullptr;
  uint32_t head_width = 0;
  DataPageHead head;
  // The table's cell plan under that page's layout (null: read plainly).
  const RowCellPlan* head_plan = nullptr;
  HeldRowPlan plans;
  // The condition as a test of row images in place: 0 not yet made, 1 made,
  // 2 the condition holds more than such a test can.
  uint8_t test_made = 0;
  CellTest test;
  // The scan below that tests the condition itself (null: none does).
  const TableScanState* tested_by = nullptr;
  // Where rows that pass are only counted (where_count_only).
  uint64_t* tally = nullptr;
};

struct CountingState {
  RowStream input;
  AccessObservation* observation = nullptr;
};

bool empty_stream_next(void* state, RowContext& context, uint64_t* row);
void empty_stream_close(void* state);

// Closes the input at the head of the state, then frees the state.
void stage_close_and_free(void* state);

RowStream open_take_stage(RowStream input, uint64_t limit, uint64_t skip, int32_t* error_slot);
bool take_next(void* state, RowContext& context, uint64_t* row);

RowStream open_id_union(const RowStream* inputs, uint32_t count, int32_t* error_slot);
bool merge_union_next(void* state, RowContext& context, uint64_t* row);
RowStream open_id_intersection(RowStream first, RowStream second, int32_t* error_slot);
bool intersect_next(void* state, RowContext& context, uint64_t* row);

RowStream open_pass_stage(RowStream input, int32_t* error_slot);
bool pass_next(void* state, RowContext& context, uint64_t* row);

RowStream open_where_stage(RowStream input, const ExprNode* condition, uint16_t table, int32_t* error_slot);
bool where_next(void* state, RowContext& context, uint64_t* row);
// The where stage's state when the stream is one.
WhereState* where_stage_state(const RowStream& stream);
// Lets the rows of a where stage that pass be counted into *tally rather
// than yielded where the scan below can tell them (rows it cannot still
// come out); false when the stream is no where stage yet to begin.
bool where_count_only(RowStream& stream, uint64_t* tally);

// The where's table with its test made (and handed to the scan below when
// it can take it); null when the run does not read the table.
const TableRecord* where_prepare(WhereState& where, RowContext& context, const TableRowMap** rowmap);
// The condition on one stored row the map places at `entry`, as the stage
// judges a row the scan below could not: false on a failure (the code in
// the slot), else *passed.
bool where_row_passes(WhereState& where, RowContext& context, const TableRecord& table, uint64_t id,
                      const RowMapEntry& entry, bool* passed);

// Notes one evaluated row in the probe (the sampling of its conjuncts).
void where_probe_note(SelectivityProbe& probe, const EvalRow& row, bool passed);

// Gives the table scans under an access path the slot when they have none.
void attach_scan_error_slot(RowStream& stream, int32_t* error_slot);

bool counting_stage_next(void* state, RowContext& context, uint64_t* row);
// The counting stage's input put in its place (the state freed); false when
// the stream is no counting stage.
bool unwrap_counting_stage(RowStream& stream);

}  // namespace zeq
