// One table's rows read a batch at a time, column by column: the row ids a
// stream yields and, for each column a consumer named, the value each of
// those rows holds there (exactly what a plain reference to the column
// evaluates to on the row). A reduce, a group or a sort key then runs over
// these arrays instead of binding and evaluating every row on its own.
//
// Contract:
//  1. values[c][i] is the value of columns[c] on row row_ids[i], in the order
//     the input stream yielded the rows; rows the row path would skip (past
//     the map, removed) are not in the batch.
//  2. Texts and blobs are copied into the batch's own bytes, so a value stays
//     valid while pages come and go, until the next fill.
//  3. A row with fallback[i] set has none for every value: one of its cells
//     failed to read or its bytes did not fit. The consumer takes that row
//     through the row path (column_batch_bind), which answers or reports it
//     as it always does.
//
// When the input is a table scan, or a where straight over one, the batch
// takes the scan's rows many at once instead of pulling them one by one: it
// tests the where's condition over each page's run of rows at once
// (column_where), judges the rows that test cannot decide as the where
// stage does, and reads only its own columns of the rows that pass, a
// column at a time, from the page image the run's cache holds. The rows,
// their order, the values and what is reported are those of the stream.
//
// A scan's page comes from the shared cache when the cache holds it or has
// room for it; once the cache is full, a page it lacks is decoded into the
// batch's own buffer and not offered, so that a scan larger than the cache
// does not push out every page before it (which a scan repeated in a loop
// would then never find): the pages that stay keep serving every pass.
//
// Threads: the run's thread only. The batch is one block made once per
// stage (and one page buffer made at the first page the cache cannot take);
// a fill allocates nothing more.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "query/column_where.h"
#include "query/query_run.h"
#include "query/stage_rows.h"
#include "storage/shared_page_cache.h"

namespace zeq {

struct TableScanState;
struct WhereState;

inline constexpr uint32_t kColumnBatchRows = kColumnWhereRows;
inline constexpr uint32_t kColumnBatchColumns = 8;
inline constexpr uint32_t kColumnBatchBytes = 64 * 1024;

enum class BatchSource : uint8_t { unknown = 0, stream = 1, scan = 2 };

struct ColumnBatch {
  RowBinder binder;
  uint16_t column_count = 0;
  uint16_t columns[kColumnBatchColumns] = {};
  uint32_t count = 0;
  uint32_t bytes_used = 0;
  uint64_t row_ids[kColumnBatchRows];
  uint8_t fallback[kColumnBatchRows];
  Value values[kColumnBatchColumns][kColumnBatchRows];
  char bytes[kColumnBatchBytes];
  // Rows taken from the scan (BatchSource::scan), their places and verdicts.
  BatchSource source = BatchSource::unknown;
  TableScanState* scan = nullptr;
  WhereState* where = nullptr;  // null: every row taken passes
  const CellTest* test = nullptr;
  uint32_t taken = 0;
  uint64_t taken_ids[kColumnBatchRows];
  uint32_t taken_pages[kColumnBatchRows];
  uint16_t taken_slots[kColumnBatchRows];
  CellVerdict verdicts[kColumnBatchRows];
  uint16_t kept_slots[kColumnBatchRows];  // the slots of the batch's rows from the current page
  ColumnWhereScratch where_scratch;
  // The scan's page read around the shared cache, or the cache's lease.
  uint8_t* page_buffer = nullptr;
  uint32_t own_page = 0xFFFFFFFF;
  const uint8_t* own_view = nullptr;
  SharedPageLease own_lease;
};

// Column `column` of `table` when the node reads it plainly from the row the
// stage is on (no qualifier, no outer reference, no flags); else -1.
int32_t plain_column_read(const ExprNode* node, uint16_t table, const TableRecord& record);

// A batch over the stored rows of `table` reading `columns`; null when the
// run does not read the table, there are more than kColumnBatchColumns
// columns, or memory is refused.
ColumnBatch* open_column_batch(RowContext& context, uint16_t table, const uint16_t* columns, uint16_t count);
void close_column_batch(ColumnBatch* batch);

// Refills the batch from the stream: false once the stream has no more rows
// (count 0) or on a failure (the code in the slot).
bool column_batch_fill(ColumnBatch& batch, RowStream& input, RowContext& context, int32_t* error_slot);

// Binds row i of the batch for the row path; false (the code in the slot)
// when binding fails, and *skip when the row reads as missing.
bool column_batch_bind(ColumnBatch& batch, RowContext& context, uint32_t i, EvalRow* row, bool* skip,
                       int32_t* error_slot);

}  // namespace zeq
