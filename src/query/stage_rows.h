// Binding one pulled row for evaluation, as the blocking stages (sort, reduce
// and group) read their input: a stored row of a table located through the
// run's row map and page cache, or the current row of an upstream group or
// pivot block, or a joined row of an attach (its tuple of row ids).
//
// Threads: the run's thread only. The bound row borrows the page cache's
// buffer: it stays valid until the next page is fetched.
#pragma once

#include <cstdint>

#include "eval/held_row_plan.h"
#include "query/query_run.h"
#include "schema/table_descriptor.h"

namespace zeq {

enum class RowSourceKind : uint8_t { table = 0, joined = 1, groups = 2, pivot = 3 };

RowSourceKind row_source_of(uint16_t table_code);

struct RowBinder {
  RowSourceKind kind = RowSourceKind::table;
  uint16_t table = 0;
  const TableRowMap* rowmap = nullptr;
  const TableRecord* record = nullptr;
  TextLevelMap levels;
  BlobLevelBits blob_bits = 0;
  JoinedRow joined;  // the bound joined row points here
  // The page whose head was read last, its row width and the table's cell
  // plan under its layout: rows of one page are bound without reading it again.
  uint32_t head_page = 0xFFFFFFFF;
  const uint8_t* head_image = nullptr;
  uint32_t head_width = 0;
  const RowCellPlan* head_plan = nullptr;
  HeldRowPlan plans;
};

enum class BindOutcome : uint8_t { bound = 0, missing = 1, failed = 2 };

// Prepares the binder for the table or block code. False when a table source
// has no row map among the run's tables or no schema record: the stage then
// yields no rows.
bool row_binder_init(RowBinder* binder, RowContext& context, uint16_t table_code);

// Binds the row (a row id, or an index into the block). missing: the row
// reads as none for every expression (past the row map, a removed row, a
// page that holds rows of another width). failed: the code is in *error
// (the page error, 70001 for a row past its page, 90001 for a missing block
// or an unsupported source).
BindOutcome bind_row(RowBinder* binder, RowContext& context, uint64_t id, EvalRow* row, ErrorCode* error);

}  // namespace zeq
