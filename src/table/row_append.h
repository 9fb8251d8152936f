// Appending rows: the one way every new row, of user and system tables
// alike, enters a table.
//
// append_row checks the row against the table's column rules, gives it its
// id when the table numbers its rows, picks a data page with room (at most
// 16 tried, the catalog's free counts steering the search and corrected when
// a page turns out fuller), widens that page's text or blob cells when the
// row needs it, writes the row into the next free slot through the shadow
// write, and records it under a new row number, keeping the catalog's
// counters, id range and column summaries. append_row_batched writes a row
// into a page image that a write batch holds and leaves the page write and
// the catalog to the batch.
//
// A failure after the id step can leave the next id raised and, after the
// page write, the page written in the transaction: the caller rolls back.
//
// Threads: the writer holding the handle exclusively, inside its write
// transaction.
#pragma once

#include <cstdint>

#include "core/le_fields.h"
#include "core/status.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"

namespace zeq {

inline constexpr uint32_t kAppendMaxTriedPages = 16;

// A pending row: one value pointer per column in its cell encoding (texts
// and blobs with their u16 length first; fixed-width values as wide as their
// cell), null for no value; one CellState byte per column. Texts of at most
// 1024 bytes and blobs of at most 8190 are the caller's to keep.
//  11301 no table; 90001 a state count unlike the column count or a slot
//  that does not fit; 10004 a required column without value, a computed
//  column with one, no id under ZEQ_ID_MANUAL, a text that is not
//  well-formed UTF-8 (message in the thread's last error); 10003 (system tables) a
//  unique column's value held by another row; 10001 ids used up (message in
//  the thread's last error), a given id under ZEQ_ID_AUTO when given ids are
//  not accepted, a given id of 0 or past 2^53 - 1 or without a value; 70001
//  a damaged page; 40002; the codes of the page read and add, the shadow
//  write, the widening and the row-map save.
// The new row number. With `written`, a successful append hands over the
// page image it wrote (accounted, 262,144 bytes, what the frame now holds)
// and the page's number, so that the caller can keep it decoded.
struct WrittenPage {
  uint8_t* image = nullptr;
  uint32_t page = 0;
};
Outcome<uint64_t> append_row(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema,
                             TableRowMap& rowmap, uint16_t table_id, const uint8_t* const* values,
                             const uint8_t* states, uint16_t state_count, bool defer_save, bool accept_given_ids,
                             WrittenPage* written = nullptr);

// Into a held page image (at least 262,144 bytes) whose layout already holds
// the row; the page number is where the batch will write it. 70001 for a
// damaged head, 90001 for a full page; the other codes as append_row.
Outcome<uint64_t> append_row_batched(Schema& schema, TableRowMap& rowmap, uint16_t table_id, uint64_t buffer_length,
                                     uint8_t* page_image, uint32_t page, const uint8_t* const* values,
                                     const uint8_t* states, uint16_t state_count, bool accept_given_ids);

// What append_row_batched works out afresh for every row of a table, worked
// out once for a run of rows of that table (while its record stays as it is).
struct AppendRun {
  ColumnLookup id;        // planned_id_column
  bool numbered = false;  // the id column is a number
  bool any_required = false;
  bool any_computed = false;
  uint64_t text_columns = 0;    // text_columns_of
  uint64_t layout_columns = 0;  // layout_columns_of
  RowCellKinds kinds;
};
AppendRun append_run_of(const TableRecord& table);

// append_row_batched for a writer that knows the page's stride (`width`,
// what checked_page_stride answers for its head): the same rules, bytes and
// row map, the row encoded straight into its slot. The slot in *slot_out.
// `plan`, when given, is the plan of the page's layout.
Outcome<uint64_t> append_row_in_page(TableRecord& table, const AppendRun& run, TableRowMap& rowmap, uint8_t* page_image,
                                     uint32_t page, uint32_t width, const uint8_t* const* values, const uint8_t* states,
                                     bool accept_given_ids, uint16_t* slot_out, const RowCellPlan* plan = nullptr);

// The column summary of a data page's catalog entry after a row was added:
// a value clears "no value" (1) and "all equal" (3) to 0, no value clears
// "values present" (2) and 3 to 0.
inline void summary_note_value(uint8_t summary[16], uint16_t column, bool has_value) {
  if (column >= 64) return;
  const unsigned shift = 2 * (column % 4);
  const uint8_t state = static_cast<uint8_t>((summary[column / 4] >> shift) & 3);
  const bool clear = has_value ? (state == 1 || state == 3) : (state == 2 || state == 3);
  if (clear) summary[column / 4] = static_cast<uint8_t>(summary[column / 4] & ~(3u << shift));
}

// summary_note_value for every column below min(column_count, 64) at once,
// from a stored row image's 16 state bytes (two bits a column): a field of
// the summary whose low bit is set clears where the cell holds a value, one
// whose high bit is set where it holds none.
inline void summary_note_row(uint8_t summary[16], const uint8_t* row_states, uint16_t column_count) {
  constexpr uint64_t kLow = 0x5555555555555555ULL;
  const uint32_t columns = column_count < 64 ? column_count : 64;
  for (uint32_t half = 0; half < 2; ++half) {
    const uint32_t first = 32 * half;
    if (columns <= first) break;
    const uint32_t count = columns - first;
    const uint64_t fields = count >= 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * count)) - 1;
    uint64_t sum = load_u64_le(16, summary, 8 * half);
    const uint64_t states = load_u64_le(16, row_states, 8 * half);
    const uint64_t no_value = (states | states >> 1) & kLow;
    const uint64_t clear = ((~no_value & sum) | (no_value & (sum >> 1))) & kLow;
    sum &= ~((clear | clear << 1) & fields);
    store_u64_le(16, summary, 8 * half, sum);
  }
}

}  // namespace zeq
