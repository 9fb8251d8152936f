// The per-column builder of a build pass: it turns the cells of each page
// into that page's summary (and, for a collecting column, its value filter)
// and finally installs the new arrays in the column's ColumnStats.
//
// A page is read either cell by cell (builder_add_value per present cell,
// for tables without a cell plan) or a column at a time
// (builder_scan_page: one tight loop over the page's rows for one column,
// feeding the column's profile sketch in the same loop). Both give the same
// summary, filter and sketch, byte for byte.
//
// A page's summary covers every live row's cell of the column. A cell the
// engine would read as an error (damaged state, a text past its cell) or a
// text that cannot be folded widens the summary to admit everything, so
// that a page is never dropped for a value the summary could not see.
//
// Threads: the pass's, under the manager's lock. The builder owns its arrays
// until builder_commit hands them to the entry or builder_free drops them.
#pragma once

#include <cstdint>

#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "stats/stats_keys.h"
#include "stats/stats_manager.h"

namespace zeq {

struct ProfileSketch;

inline constexpr uint32_t kStatsPageBytes = 262144;
inline constexpr uint32_t kStatsRowArea = 262080;

uint32_t summary_record_bytes(uint8_t form);

// A page's value hashes; a failed growth is remembered, not reported. The
// table, kept from page to page, finds the distinct ones.
struct PageHashes {
  uint64_t* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  bool grow_failed = false;
  bool unhashable = false;
  uint64_t* table = nullptr;
  uint32_t table_size = 0;

  void push(uint64_t h, uint32_t first_capacity);
  // Moves the distinct hashes to the front, in no particular order (a filter
  // is the same whatever order its hashes go in), and answers their count.
  uint32_t distinct();
  void release();
};

struct Builder {
  uint32_t entry = 0;
  uint16_t column = 0;
  uint8_t type = 0;
  uint8_t form = 0;
  uint8_t folds = 0;
  bool collecting = false;
  bool bigrams = false;
  uint8_t* records = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t* offsets = nullptr;
  uint16_t* lengths = nullptr;
  uint8_t* blocks = nullptr;
  uint32_t blocks_used = 0;
  uint32_t blocks_capacity = 0;
  uint32_t old_at = 0;
  bool fresh = false;
  bool has_value = false;
  bool unseen = false;
  PageHashes hashes;

  void* current() { return records + uint64_t{count} * summary_record_bytes(form); }
};

// What a live cell of a page tells: a value, nothing, or something the
// summary cannot see (the engine would fail on it).
enum class CellRead : uint8_t { value, nothing, unseen };
CellRead classify_cell(const CellView& cell, const uint8_t** data, uint64_t* length);

void text_summary_merge(TextSummary& summary, const TextKey& key, bool first);
// The page's record with its number, stamp and the empty markers of its form.
void empty_record(uint8_t form, void* record, uint32_t page, uint32_t stamp);
// A summary that admits every value: for a page with a cell it could not see.
void widen(uint8_t form, void* record);

// Appends a page filter over the distinct hashes (or one block of all ones)
// and answers its first block and length; false when refused.
bool append_filter(uint8_t** blocks, uint32_t* capacity, uint32_t* used, PageHashes& hashes, bool unhashable,
                   uint8_t folds, uint32_t* first, uint16_t* length);

// Blocks of a page filter for `distinct` values at the entry's bits per value.
uint32_t filter_block_count(uint32_t distinct, uint8_t folds);

bool builder_make_room(Builder& b);
// One present cell of the current page.
void builder_add_value(Builder& b, const uint8_t* cell, uint64_t length);
// The column's cells of every row of a page with `rows` rows of `width`
// bytes under `plan` (width is the plan's): the page summary when the page
// is fresh, and `sketch` (or null) fed with every live cell either way.
void builder_scan_page(Builder& b, const RowCellPlan& plan, const uint8_t* page, uint32_t rows, uint32_t width,
                       ProfileSketch* sketch);
bool builder_finish_filter(Builder& b);
// Copies the filter of the entry's summary `old_index` for the current page.
bool builder_reuse_filter(Builder& b, const ColumnStats& entry, uint32_t old_index);
void builder_commit(Builder& b, ColumnStats& entry);
void builder_free(Builder& b);

}  // namespace zeq
