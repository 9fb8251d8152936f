// The records an expression is evaluated against: the outcome of one
// evaluation (EvalResult), the row it reads (EvalRow, JoinedRow) and the
// RowContext a query run carries through every stage and evaluation, with the
// blocks that blocking stages publish in it (group rows, pivot rows, the
// printer's cell buffer, duplicate flags, materialised sub-query lists).
//
// The RowContext has the field order of the statement's ExecContext, from
// which a run starts as a copy; ExecContext is the same record. Everything
// here is plain data owned by the stage or run that publishes it; the
// evaluator only reads. A context and its blocks belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "core/value.h"
#include "schema/row_image.h"
#include "schema/table_descriptor.h"
#include "storage/rowmap_version.h"
#include "storage/shared_page_cache.h"
#include "zeq.h"

namespace zeq {

// The host's hook table is the planner's own record: one layout for both.
using IndexManager = ZeqIndexManager;
static_assert(sizeof(ZeqIndexManager) == 14 * sizeof(void*));
static_assert(offsetof(ZeqIndexManager, seek_in_list) == 5 * sizeof(void*));
static_assert(offsetof(ZeqIndexManager, seek_fuzzy) == 13 * sizeof(void*));

// Values reach the hooks as they are: the host's record is the engine's.
static_assert(sizeof(ZeqValue) == sizeof(Value));
static_assert(offsetof(ZeqValue, kind) == offsetof(Value, kind));
static_assert(offsetof(ZeqValue, owned) == offsetof(Value, owned));
static_assert(offsetof(ZeqValue, payload) == offsetof(Value, payload));
static_assert(offsetof(ZeqValue, data) == offsetof(Value, data));
inline const ZeqValue* host_values(const Value* values) { return reinterpret_cast<const ZeqValue*>(values); }
inline const Value* engine_values(const ZeqValue* values) { return reinterpret_cast<const Value*>(values); }

struct Database;
struct CatalogHolder;
struct Schema;
struct TableRowMap;
struct PredicateHook;
struct WorkloadHook;
struct PageSource;
struct JoinedRowBlock;
struct WindowFrame;
struct QueryRequest;
struct RowContext;
struct RowCellPlan;

// Told of each data page the row context loads from the store (not from the
// overlay).
struct PageReadHook {
  void* user = nullptr;
  uint32_t enabled = 0;
  void (*callback)(void* user, uint16_t table, uint32_t page, uint32_t crc, const uint8_t* image) = nullptr;
};

// The outcome of an evaluation step: on failure the value is none, on
// success the code is 0. status_value carries an operation's 64-bit result
// where one is defined.
struct EvalResult {
  Status status;
  uint32_t reserved = 0;
  uint64_t status_value = 0;
  Value value;
};
static_assert(sizeof(EvalResult) == 48);
static_assert(offsetof(EvalResult, value) == 24);

inline EvalResult eval_ok(const Value& v) {
  EvalResult r;
  r.value = v;
  return r;
}
inline EvalResult eval_fail(ErrorCode code) {
  EvalResult r;
  r.status = status_of(code);
  return r;
}
inline EvalResult eval_bool(bool b) {
  EvalResult r;
  r.value.kind = ValueKind::boolean;
  r.value.payload = b ? 1 : 0;
  return r;
}

// One tuple of an attach's rows seen as a row. A row id of all ones marks a
// place without a row (attach/left).
struct JoinedRow {
  RowContext* context = nullptr;
  const int16_t* table_ids = nullptr;
  const uint64_t* row_ids = nullptr;
  uint32_t count = 0;
};

// The row an expression is evaluated on. Rows of the group, pivot or joined
// blocks carry only the context (and the joined row).
struct EvalRow {
  const uint8_t* page = nullptr;         // 256 KiB page image; rows begin 64 bytes in
  const TextLevelMap* levels = nullptr;  // the page head's text levels
  const TableRecord* table = nullptr;
  uint16_t slot = 0;
  uint32_t row_width = 0;  // the row image is at 64 + slot x width
  const JoinedRow* joined = nullptr;
  RowContext* context = nullptr;
  const EvalRow* outer = nullptr;            // the row on whose behalf a neighbour is read
  const BlobLevelBits* blob_bits = nullptr;  // the page head's blob bits, or none
  // The table's cell plan under this page's layout, when the stage holds it;
  // cell reads then skip the lookup of the plan and of the id column.
  const RowCellPlan* plan = nullptr;
};

// Rows of a reduce or group stage: per group the key values, then the
// aggregate values with a failure code each (0 fine).
struct GroupBlock {
  const Value* keys = nullptr;        // group_count x key_count
  const Value* aggregates = nullptr;  // group_count x aggregate_count
  const int32_t* failures = nullptr;  // group_count x aggregate_count
  uint32_t group_count = 0;
  uint32_t key_count = 0;
  uint32_t aggregate_count = 0;
};

// Rows of a pivot (or diff) stage.
struct PivotRowBlock {
  const Value* values = nullptr;  // row_count x columns
  uint32_t columns = 0;
  uint32_t row_count = 0;
};

// The values of the named show items of the row being printed.
struct CellBuffer {
  const Value* values = nullptr;
  const uint8_t* present = nullptr;
  uint32_t count = 0;
};

// The is-duplicate stage's flags: one byte per row and the current row.
struct DuplicateFlags {
  const uint8_t* flags = nullptr;
  uint32_t count = 0;
  uint32_t current = 0;
};

// A materialised sub-query: its values, their count and the pool that
// every text value points into. The list owns both arrays.
struct ValueList {
  Value* values = nullptr;
  uint32_t count = 0;
  char* text_pool = nullptr;
};

using TableLockCheck = bool (*)(void* user, const RowContext& context, uint16_t table, QueryRequest& request);

// The stored row a blocking stage just handed out, from the copy it took
// while its input streamed: a page-sized buffer holding that page's head and
// the one row at its slot. Readers of exactly that page and slot take it in
// place of the page, so rows handed out in key order cost no page reads.
struct StagedRow {
  const uint8_t* image = nullptr;
  uint32_t page = 0xFFFFFFFF;
  uint16_t slot = 0;
  const void* owner = nullptr;
  // Set when the owner holds the row as a narrow copy of some of its cells
  // (query/sort_cell_copies.h): readers of those cells decode them from the
  // copy's record without finding the row through the row map.
  const uint8_t* copy_record = nullptr;
};

// Row maps a run pins after it opened: a table its tree did not show, met
// while the file still stands at the run's snapshot. Released with the run.
struct LateRowMaps {
  static constexpr uint32_t kCapacity = 4;
  TableRowMap tables[kCapacity];
  uint16_t ids[kCapacity] = {};
  uint32_t count = 0;
};

struct RowContext {
  Database* database = nullptr;
  CatalogHolder* catalog_holder = nullptr;
  const Schema* schema = nullptr;
  IndexManager* index_manager = nullptr;
  PredicateHook* predicate_hook = nullptr;
  PageReadHook* page_read_hook = nullptr;
  WorkloadHook* workload_hook = nullptr;
  uint64_t index_context = 0;
  uint64_t commit_stamp = 0;
  TableRowMap* tables = nullptr;
  int16_t* table_ids = nullptr;
  uint32_t table_count = 0;
  PageSource* overlay_hooks = nullptr;
  // Page cache.
  uint8_t* main_page = nullptr;
  uint32_t main_page_number = 0xFFFFFFFF;
  uint8_t** slots = nullptr;
  uint32_t* slot_pages = nullptr;
  // What each member shows: its own buffer, or a page the shared cache
  // lends it (held until the member takes another page or the cache goes).
  const uint8_t* main_view = nullptr;
  SharedPageLease main_lease;
  const uint8_t** slot_views = nullptr;
  SharedPageLease* slot_leases = nullptr;
  uint32_t slot_count = 0;
  uint32_t slot_capacity = 0;
  uint32_t replacement_cursor = 0;
  uint64_t* seen_bitmap = nullptr;
  uint32_t* page_map = nullptr;
  uint32_t page_map_size = 0;
  uint32_t misses = 0;
  uint32_t rereads = 0;
  TableLockCheck table_lock_check = nullptr;
  void* table_lock_user = nullptr;
  // Blocks published by the stages.
  JoinedRowBlock* joined_rows = nullptr;
  const GroupBlock* group_block = nullptr;
  int32_t current_group = -1;
  const PivotRowBlock* pivot_rows = nullptr;
  int32_t current_pivot_row = -1;
  const CellBuffer* cell_buffer = nullptr;
  WindowFrame* sort_block = nullptr;
  const DuplicateFlags* duplicate_flags = nullptr;
  const ValueList* subquery_lists = nullptr;
  uint32_t subquery_count = 0;
  // Statement and budget.
  uint64_t seed = 0;
  // Reduce and group read plain columns a batch at a time (1), or every row
  // through the row path (0); both give the same answers, and tests run both.
  uint8_t column_path = 1;
  uint64_t rows_visited = 0;
  uint64_t work_budget = 0;
  const volatile uint64_t* cancel_word = nullptr;
  uint64_t operation_id = 0;
  uint32_t page_error = 0;
  // The run's error slot: a table looked up without its row map (damage)
  // fails the run there, whichever stage asked.
  int32_t* run_error = nullptr;
  StagedRow staged;
  // A run's maps pinned after it opened (eval/page_cache.h); null elsewhere.
  LateRowMaps* late_rowmaps = nullptr;
};

// The statement's context is the run's record: one layout for both.
using ExecContext = RowContext;

}  // namespace zeq
