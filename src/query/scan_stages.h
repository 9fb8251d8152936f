// The leaf stages: the table scan and the id seek, turning one table into a
// stream of row ids, with the row check (cancel word and work budget) on
// every row they yield.
//
// Before its first row a table scan narrows the pages it visits from their
// catalog entries alone, never reading a page to decide: an id range and an
// id list (on the table's number column named "id"), a fill-state condition
// on one column and a candidate page list. When the surviving pages hold few
// rows, their row ids come from the row map's per-page lists instead of a
// walk over every row id; under an id condition, only those whose id cell,
// read in one pass over the page, can match. A page-order request lets a
// bounded stage above stop the scan once no further page can beat its bound;
// within the pages it reads, the stage's bound test still drops rows.
// Under a count with a row test, the candidate list's pages are read a page
// at a time: the test runs over each page's cells in one pass along its row
// list, the rows it passes go to the tally, and only those it cannot decide
// travel row by row (in page order, which a count does not see).
//
// Damaged data never reads outside the page: a row past its page or an id
// cell under 8 bytes answers 70001.
//
// Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "eval/cell_tests.h"
#include "eval/held_row_plan.h"
#include "query/query_run.h"

namespace zeq {

// The worst key a bounded stage above still keeps.
struct ScanBound {
  uint8_t active = 0;
  Value value;
};

struct PageOrderItem {
  uint64_t key = 0;
  uint32_t page = 0;
  uint8_t state = 0;  // 0 no key known, 1 key known, 2 no value of the column
};
static_assert(sizeof(PageOrderItem) == 16);

struct TableScanState {
  uint64_t next_row = 0;
  uint64_t rows_ready = 0;  // a partly read map's ranges are read below this row
  // The first walk over every row of a partly read map reads each stored
  // range once without copying it into the map (rowmap_view_range): rows
  // view_first .. view_end - 1 come from `view`, a page slot reused for each
  // range. view_walk: 0 not asked yet, 1 such a walk, 2 not.
  uint8_t view_walk = 0;
  uint8_t* view = nullptr;
  uint64_t view_first = 0;
  uint64_t view_end = 0;
  uint64_t* page_bits = nullptr;
  uint32_t bit_count = 0;
  uint8_t prepared = 0;
  uint16_t table = 0;
  int32_t* error_slot = nullptr;
  uint8_t id_range_on = 0;
  uint64_t id_low = 0;
  uint64_t id_high = 0;
  const uint64_t* id_list = nullptr;  // ascending, borrowed
  uint32_t id_list_count = 0;
  uint8_t fill_on = 0;
  uint16_t fill_column = 0;
  uint8_t fill_mode = 0;  // 1: no value wanted; 2: a value wanted
  uint8_t page_list_mode = 0;
  uint32_t* page_list = nullptr;  // owned until preparation
  uint32_t page_list_count = 0;
  uint8_t candidate_mode = 0;
  uint64_t* candidates = nullptr;
  uint32_t candidate_count = 0;
  uint32_t candidate_cursor = 0;
  const ScanBound* bound = nullptr;
  uint16_t sort_column = 0;
  uint8_t descending = 0;
  uint8_t key_is_id = 0;
  uint8_t page_order_on = 0;
  uint8_t stopped_early = 0;
  PageOrderItem* order = nullptr;
  uint32_t order_count = 0;
  uint32_t order_cursor = 0;
  int32_t current_page = -1;
  const void* order_version = nullptr;  // the row map the position is in
  uint32_t order_position = 0;          // the current page's record there
  uint32_t order_chunk = 0;             // where that record was found last
  uint32_t place = 0;
  // A partly read map has no page records: the rows of the next few pages
  // in order are found from its entries instead, a batch at a time, so that
  // a walk that stops early never builds the records of the whole table.
  // order_rows holds the batch's rows page by page, each page's by slot;
  // order_row_start[i] is where order item order_batch_first + i begins.
  uint8_t order_from_entries = 0;
  uint32_t order_batch_first = 0;
  uint32_t order_batch_end = 0;
  uint32_t order_batch_pages = 0;  // the size of the next batch
  const void* order_batch_version = nullptr;
  uint64_t* order_rows = nullptr;
  uint16_t* order_slots = nullptr;  // the slot of each of order_rows
  uint32_t* order_row_start = nullptr;
  int16_t id_column = -1;
  const TableRecord* table_record = nullptr;
  uint32_t cached_page = 0xFFFFFFFF;
  uint32_t cached_width = 0;
  uint32_t cached_id_offset = 0;
  TextLevelMap cached_levels;
  BlobLevelBits cached_blob_bits = 0;
  uint32_t rowmap_hint = 0;
  // The where condition above, tested here so that a row it refuses never
  // leaves the scan; borrowed from the where stage.
  const CellTest* row_test = nullptr;
  const TableRecord* test_table = nullptr;
  uint8_t last_passed = 0;  // the row last yielded passed the test
  // Rows the stage above never saw (refused, or passed into the tally)
  // since a counting stage last looked.
  uint64_t unseen = 0;
  // When set, rows that pass are added here instead of yielded: a count
  // needs no row.
  uint64_t* tally = nullptr;
  uint32_t test_page = 0xFFFFFFFF;
  // test_image may be taken without asking the page cache again: no other
  // page was asked for since (reset on every step).
  uint8_t test_image_held = 0;
  const uint8_t* test_image = nullptr;
  uint32_t test_width = 0;
  const RowCellPlan* test_plan = nullptr;
  HeldRowPlan test_plans;
  // Page at a time under a tally: the candidate pages' rows are tested
  // slot by slot from the page's row list; the passing rows go to the tally
  // and only the rows the test cannot decide travel the row-by-row path.
  uint8_t page_mode = 0;
  uint32_t* mode_pages = nullptr;  // ascending
  uint32_t mode_page_count = 0;
  uint32_t mode_cursor = 0;
  int32_t mode_page = -1;  // the page being read, -1 between pages
  uint32_t mode_slot = 0;  // the next slot to test
  uint32_t mode_capacity = 0;
  uint32_t mode_used = 0;    // the page's rows
  uint32_t mode_listed = 0;  // of them, those batched so far
  const uint64_t* mode_words = nullptr;
  uint32_t batch_count = 0;
  uint32_t batch_cursor = 0;
  uint16_t batch_slots[64] = {};
  CellVerdict batch_verdicts[64] = {};
  HeldRowPlan page_plans;
};

struct IdSeekState {
  uint16_t table = 0;
  uint64_t next_row = 0;
  uint64_t rows_ready = 0;
  uint64_t end = ~uint64_t{0};  // exclusive; all ones: no end
  int32_t* error_slot = nullptr;
};

RowStream open_table_scan(uint16_t table, int32_t* error_slot);
RowStream open_id_seek_stream(uint16_t table, uint64_t start, uint64_t count, int32_t* error_slot);

bool table_scan_next(void* state, RowContext& context, uint64_t* row);
bool table_scan_next_dispatch(void* state, RowContext& context, uint64_t* row);
void table_scan_close(void* state);
bool id_seek_next(void* state, RowContext& context, uint64_t* row);

// The scan's state while the stream is still a plain, unprepared table scan.
TableScanState* plain_table_scan(const RowStream& stream);

// Settings applied before the first next; false when the stream is no plain
// unprepared table scan (nothing applied; a page list is then freed).
bool scan_set_id_range(RowStream& stream, uint64_t low, uint64_t high);
bool scan_set_fill_condition(RowStream& stream, uint16_t column, uint8_t mode);
bool scan_set_page_list(RowStream& stream, uint32_t* pages, uint32_t count);
bool scan_set_page_order(RowStream& stream, const ScanBound* bound, uint16_t column, bool descending, bool key_is_id);
// The test of the where condition over the scan's rows (both the where
// stage's, outliving the scan's rows): rows it refuses still count as
// visited; a row it passes is yielded with last_passed set, or, with a
// tally, counted there and not yielded.
bool scan_set_row_test(RowStream& stream, const CellTest* test, const TableRecord* table, uint64_t* tally);

// A bounded stage's test of the rows it could still keep, for a scan that
// has no where test: the stage rewrites the test in place as its bound
// tightens (an empty test refuses nothing), and a row the test fails is
// counted as visited and never yielded. False when the scan is not plain and
// unprepared or already tests its rows.
bool scan_set_bound_test(RowStream& stream, const CellTest* test, const TableRecord* table);

// The scan when its rows may be taken many at once (table_scan_take_rows):
// a table scan in its row-id or candidate walk, with no tally, bound or page
// order; else null.
TableScanState* row_taking_scan(const RowStream& stream);

// Up to `room` rows the scan yields next, in its order, with their pages and
// slots, the row test (if any) left to the caller. Each row taken is
// visited: the cancel word and the work budget are checked once for them
// all, as that many row checks would count them. 0 at the end or on a
// failure (the code in the scan's slot).
uint32_t table_scan_take_rows(TableScanState& scan, RowContext& context, uint64_t* ids, uint32_t* pages,
                              uint16_t* slots, uint32_t room);

// 60001 when the cancel word holds the run's operation id; 41001 once rows
// visited pass the work budget; else 0.
ErrorCode row_budget_check(RowContext& context);

// The row-id limit past which the candidate list is declined.
uint64_t candidate_limit(uint64_t rowmap_entries);

}  // namespace zeq
