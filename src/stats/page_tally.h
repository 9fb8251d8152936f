// Column tallies of a table's stored rows, made page by page straight from
// the decoded page images, so that the statistics document needs no cursor
// for a table whose result columns are its stored columns, and so that after
// a commit only the pages that changed are read again.
//
// A page's tally is kept under a key of everything its rows' cells depend on
// (the page's catalog entry, the row map's slot-to-row list of the page) and
// the set under a key of the table's column layout. Tallies merge exactly:
// counts add, HyperLogLog registers take the larger, and a bound keeps the
// row that comes first in row order among equal values, as a read in row
// order keeps the first of them.
//
// A value longer than the 256-byte bound copy makes the row-order read keep
// a cut copy that later values are compared with; that order-bound answer
// does not merge, so such a table is declined and read through the cursor.
//
// Threads: the caller's, holding the handle's read; a set is owned by one
// caller at a time (taken out of the scan cache and put back).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "core/value.h"
#include "eval/eval_records.h"
#include "schema/schema.h"
#include "stats/data_profile.h"

namespace zeq {

// The bytes kept of a text or blob minimum or maximum.
inline constexpr uint32_t kBoundCopyBytes = 256;

// FNV-1a over a value's canonical bytes: equal numbers written differently
// and texts that differ only in case hash equal; all blobs hash alike.
uint64_t stats_value_hash(const Value& value);

struct ColumnScanTally {
  uint64_t values = 0;
  uint64_t nones = 0;
  uint64_t empties = 0;
  uint8_t registers[kSketchRegisters] = {};
  uint8_t seen = 0;
  uint8_t min_cut = 0;
  uint8_t max_cut = 0;
  uint8_t long_bytes = 0;  // a value over the bound copy's size was seen
  uint64_t min_row = 0;
  uint64_t max_row = 0;
  Value min;
  Value max;
  char min_bytes[kBoundCopyBytes];
  char max_bytes[kBoundCopyBytes];
};

// Keeps a copy of a text or blob bound in `store`: at most 256 bytes, a text
// never cut inside a character; *cut tells whether anything was dropped.
void keep_bound_copy(Value& bound, char* store, uint8_t& cut, const Value& v);

// Counts one value of row `row` (any order of rows).
void tally_row_value(ColumnScanTally& t, const Value& v, uint64_t row);
// Adds `from` (other rows) into `into`.
void merge_column_tally(ColumnScanTally& into, const ColumnScanTally& from);

struct PageTally {
  uint32_t page = 0;
  uint64_t key = 0;
  uint64_t rows = 0;
  ColumnScanTally* columns = nullptr;  // accounted, one per table column
};

struct TablePageTallies {
  uint16_t table = 0;
  uint64_t layout = 0;
  uint32_t column_count = 0;
  uint32_t count = 0;
  uint32_t capacity = 0;
  PageTally* pages = nullptr;  // ascending page numbers, accounted
};

void page_tallies_free(TablePageTallies* set);

enum class PageReadAnswer : uint8_t { read, declined };

// Tallies every row of the table as the run's row map and catalog place
// them into total[0 .. column_count) (zeroed by the caller) and *rows,
// reusing the pages of *kept whose keys still hold; *kept becomes the set of
// this read. Declined (nothing in total to use) whenever the page read
// cannot answer exactly what the cursor would: a page that fails to read or
// is damaged, a cell that does not decode, a value over the bound size,
// memory refused. The caller then reads through the cursor.
PageReadAnswer tally_table_pages(const RowContext& context, const TableRecord& table, TablePageTallies* kept,
                                 ColumnScanTally* total, uint64_t* rows);

}  // namespace zeq
