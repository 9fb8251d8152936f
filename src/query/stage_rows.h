// Binding one pulled row for evaluation, as the blocking stages (sort, reduce
// and group) read their input: a stored row of a table located through the
// run's row map and page cache, or the current row of an upstream group or
// pivot block, or a joined row of an attach (its tuple of row ids).
//
// Row images: the copies of stored rows that a reordering stage (sort,
// top-k) takes while its input streams in page order, so that it can hand
// its rows out in key order as staged rows (eval_records.h) instead of
// making every reader above fetch pages in random order, which a page cache
// smaller than the table turns into a page read per row.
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
  uint32_t head_rows = 0;  // slots the page's head counts
  const RowCellPlan* head_plan = nullptr;
  HeldRowPlan plans;
  uint32_t page = 0;  // the bound stored row's page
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

// One copied row: where its bytes lie, the head of its page and its place.
struct RowImageEntry {
  uint64_t offset = 0;  // into the chunks; kNoRowImage for a row not copied
  uint32_t head = 0;    // index of its page's head
  uint32_t page = 0;
  uint32_t width = 0;
  uint16_t slot = 0;
};
inline constexpr uint64_t kNoRowImage = ~uint64_t{0};

// Images in chunks that double from 64 KiB to 4 MiB (a row never straddles
// two), one 64-byte page head per run of rows from one page, and the
// page-sized buffer a row is staged in. `bytes` counts all of it, against
// the owner's budget.
struct RowImageChunk {
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
};
struct RowImages {
  RowImageChunk* chunks = nullptr;
  uint32_t chunk_count = 0;
  uint32_t chunk_capacity = 0;
  uint64_t chunk_used = 0;  // bytes used in the last chunk
  uint32_t chunk_kept = 0;  // chunks held, past chunk_count those a clear kept
  RowImageEntry* entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint8_t* heads = nullptr;
  uint32_t head_count = 0;
  uint32_t head_capacity = 0;
  uint32_t head_page = 0xFFFFFFFF;
  const uint8_t* head_image = nullptr;
  uint64_t bytes = 0;
  uint8_t* stage = nullptr;
  RowContext* context = nullptr;  // where a row is staged
};

// Whether a reordering stage copies its rows: when the run's file has more
// pages than the threshold, by default what the run's page cache can hold
// (kPageCacheLimit). Otherwise every page a reread needs stays cached. Tests
// lower the threshold to reach the copies with few rows; 0 puts the default
// back.
bool rows_outgrow_page_cache(const RowContext& context);
void set_row_copy_page_threshold(uint32_t pages);

enum class ImageAdd : uint8_t { added = 0, over_budget = 1, refused = 2 };

// Appends a copy of the bound row (row->page is its page image, page its
// number), or a place without a copy when row is null. over_budget when the
// copy would take the images past `budget` bytes (0: none): nothing is added.
ImageAdd row_images_add(RowImages* images, const EvalRow* row, uint32_t page, uint64_t budget);

// Takes the page-sized staging buffer; false when refused.
bool row_images_ready(RowImages* images);

// Stages the entry's copy as the context's staged row, or clears the staged
// row when the entry has none.
void row_images_stage(RowImages* images, RowContext& context, uint32_t index);

// Stages a copy held elsewhere (a sort's run read back): the page head and
// the row's bytes, as row_images_stage does with its own; the staging buffer
// must be ready.
void row_images_stage_bytes(RowImages* images, RowContext& context, const uint8_t* head, const uint8_t* row,
                            const RowImageEntry& entry);

// Asks the memory for what staging the entry will read: its record when
// `record` is set, else its copy and page head (the record must be near by
// then). Reordering stages hand rows out in an order the copies were not
// made in; asking ahead hides the misses.
void row_images_prefetch(const RowImages* images, uint32_t index, bool record);

// The copy of entry `index`: its page's head (64 bytes) and the row's bytes,
// with the entry; false for a place without a copy.
bool row_images_entry(const RowImages* images, uint32_t index, const uint8_t** head, const uint8_t** row,
                      RowImageEntry* entry);

// Keeps only the entries the indexes name, renumbering them 0.. in place.
// False when memory is refused (the images are then as they were).
bool row_images_compact(RowImages* images, uint32_t* indexes, uint32_t count);

// Empties the images for reuse, keeping their memory (still in `bytes`),
// and withdraws a row they staged.
void row_images_clear(RowImages* images);

// Frees everything and withdraws a row it staged.
void row_images_free(RowImages* images);

}  // namespace zeq
