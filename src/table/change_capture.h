// The watches' row-change capture: per watched table, the rows a write
// transaction inserted, changed or deleted, each with what the commit needs
// of the row as it was before the transaction first touched it (its id, which
// watches held on it, hashes of the watched cells).
//
// The capture hangs on its table's row map (release slot, freed with it) and
// is built from the watch registry by the watch layer, which also gives it
// its judge: the row paths of this layer and of mutations cannot evaluate a
// watch's condition themselves, so capture_row_change hands the before-image
// to the judge for the old mask. Row paths call in only when
// change_capture_of(rowmap) is not null: unwatched tables pay that test.
//
// Invariants:
//  - an entry's before-image is the first one the transaction showed of its
//    row; later changes of that row find it in the id index and add nothing;
//  - the id index keeps its load at or below one half (at least 128 slots,
//    at least twice the entry capacity); until a row arrives out of row-id
//    order it is left empty and the ascending entries are searched instead;
//  - noted rows counts each row once until the capture is emptied; past the
//    row limit, or when memory is refused, the capture is overflowed and the
//    commit reports one "all" event per watch instead of row events.
//
// Threads: the thread holding the handle's write token; no lock of its own.
#pragma once

#include <cstdint>

#include "core/le_fields.h"
#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "schema/table_descriptor.h"
#include "storage/rowmap_version.h"

namespace zeq {

struct CommitHook;
struct ChangeCapture;

inline constexpr uint32_t kCaptureMaxWatches = 32;
inline constexpr uint64_t kCaptureAllOnes = ~uint64_t{0};
inline constexpr uint64_t kCaptureDefaultLimit = 1000;
inline constexpr uint32_t kCaptureFirstCapacity = 64;
inline constexpr uint64_t kCaptureMinSlots = 128;

struct ChangeEntry {
  uint64_t row_id = 0;
  uint64_t before_id = kCaptureAllOnes;  // all ones: unreadable, or an inserted row
  uint64_t old_mask = 0;                 // bit i: watch i held on the before-image
  uint8_t inserted = 0;
};

// Rows of one page as the row paths hold them: the page image (262,144
// bytes), its decoded head, the page's row width and the slots.
struct CaptureRows {
  const uint8_t* page = nullptr;
  const DataPageHead* head = nullptr;
  const TableRecord* table = nullptr;
  uint32_t width = 0;
  const RowCellPlan* plan = nullptr;  // the table's cells under the page's layout, or none
  const uint16_t* slots = nullptr;
  uint32_t count = 0;
  // 1: more rows of the page the judge's last call had, nothing changed
  // since; what that call worked out for the page still holds.
  uint8_t continues = 0;
};

// The old masks of the rows' before-images into masks[0 .. count): bit i
// when watch i of the capture holds on the row; sets bit i of stale_watches
// for a watch found unusable. One call judges the rows of one page, so that
// what holds for all of them is worked out once.
using CaptureJudge = void (*)(ChangeCapture& capture, const CaptureRows& rows, uint64_t* masks);

struct ChangeCapture {
  uint16_t table_id = 0;
  CommitHook* hook = nullptr;
  uint32_t watch_count = 0;
  uint32_t watch_list[kCaptureMaxWatches] = {};  // indexes into the hook's entries, in registry order
  uint64_t row_limit = 0;
  uint8_t has_id_column = 0;
  uint16_t id_column = 0;
  uint64_t column_mask = 0;
  uint16_t watched_columns[64] = {};  // ascending
  uint32_t watched_column_count = 0;
  ChangeEntry* entries = nullptr;     // accounted, in first-touch order
  uint64_t* before_hashes = nullptr;  // entry capacity x max(watched column count, 1)
  uint32_t entry_count = 0;
  uint32_t entry_capacity = 0;
  uint32_t* id_index = nullptr;  // row id -> entry index + 1; 0 is empty
  uint64_t slot_count = 0;       // a power of two
  // 0 while the entries ascend by row id (as a statement offers the rows of
  // its pages): they are found by their order and the id index stays empty.
  // 1 once a row came out of order: the id index holds every entry.
  uint8_t indexed = 0;
  uint64_t noted_rows = 0;
  uint8_t overflowed = 0;
  uint32_t stale_watches = 0;
  // Watch i's condition is the one of watch condition_lead[i] (<= i; i
  // itself when no earlier watch has the same): one evaluation a row serves
  // every watch of a group. Set by the watch layer with the watch list.
  uint8_t condition_lead[kCaptureMaxWatches] = {};
  CaptureJudge judge = nullptr;   // set by the watch layer; null judges every watch as not holding
  void* judge_context = nullptr;  // the judge's: the handle whose registry the capture follows
  void* judge_scratch = nullptr;  // the judge's accounted block of plain memory, freed with the capture
};

// The capture on a row map, or null when the table is not watched.
ChangeCapture* change_capture_of(const TableRowMap& rowmap);

// A new zero-filled capture (accounted); null when refused.
ChangeCapture* new_change_capture(uint16_t table_id, CommitHook* hook);
// Hangs the capture on the row map with release_change_capture; the row map
// must carry none.
void attach_change_capture(TableRowMap& rowmap, ChangeCapture* capture);
// Frees the capture on the row map, if any, and clears both release slots.
void detach_change_capture(TableRowMap& rowmap);

// Called just before a row is rewritten or deleted, with its current image.
void capture_row_change(TableRowMap& rowmap, uint64_t row_id, const uint8_t* page, const DataPageHead* head,
                        const TableRecord* table, uint16_t slot, uint32_t row_width);
// The same for `count` rows of one page (row_ids and slots parallel), just
// before the page is rewritten: as many calls of capture_row_change in that
// order, with the page's layout and the watches' state worked out once.
void capture_page_changes(TableRowMap& rowmap, const uint64_t* row_ids, const uint16_t* slots, uint32_t count,
                          const uint8_t* page, const DataPageHead* head, const TableRecord* table, uint32_t row_width);
// What a capture holds before a page's rows are offered to it, so that a
// statement failing part way through the page can give back the rows it did
// not reach: rows are counted toward the mass limit only once their change
// was about to happen.
struct CaptureMark {
  uint32_t entry_count = 0;
  uint64_t noted_rows = 0;
  uint8_t overflowed = 0;
  uint32_t stale_watches = 0;
  uint8_t valid = 0;  // 0: the row map carries no capture
};
CaptureMark capture_mark(const TableRowMap& rowmap);
// Leaves the capture as if, since the mark, only row_ids[0 .. reached) of
// the row_ids given to capture_page_changes had been offered to it.
void drop_captures_past(TableRowMap& rowmap, const CaptureMark& mark, const uint64_t* row_ids, uint32_t reached);
// Called after an appended row got its row id.
void note_inserted_row(TableRowMap& rowmap, uint64_t row_id);

// True when there is room for one more entry (grown when needed).
bool grow_change_capture(ChangeCapture& capture);
// The entry of a row id, or null.
ChangeEntry* find_change_entry(const ChangeCapture& capture, uint64_t row_id);
// Entry count, noted rows, overflow and stale bits to 0, id index cleared;
// the arrays keep their size.
void empty_change_capture(ChangeCapture& capture);
// Sets a new before-hash array for the current watched columns; on refusal
// the capture is left without entries and overflowed.
void reshape_before_hashes(ChangeCapture& capture);
void free_change_capture(ChangeCapture* capture);
// The row map's release function (user data: the capture).
void release_change_capture(void* capture);

// FNV-1a 64 over a cell's state and bytes (texts and blobs: length prefix
// and bytes only); a fixed cell of 1 to 16 bytes holding a value is mixed a
// word at a time instead. Comparable only within one process.
uint64_t cell_hash(uint32_t row_width, const uint8_t* row, const TableRecord& table, const DataPageHead& head,
                   uint16_t column);
// The row's id column value; all ones without an id column or a readable
// 8-byte value.
uint64_t read_id_cell(uint32_t row_width, const uint8_t* row, const TableRecord& table, const DataPageHead& head,
                      bool has_id_column, uint16_t id_column);
// The same two through the plan of the row's layout (the same answers,
// without working out the cell's place for every row).
uint64_t cell_hash(uint32_t row_width, const uint8_t* row, const TableRecord& table, const RowCellPlan& plan,
                   uint16_t column);
uint64_t read_id_cell(uint32_t row_width, const uint8_t* row, const TableRecord& table, const RowCellPlan& plan,
                      bool has_id_column, uint16_t id_column);
// Where one cell lies in the rows of one page layout, worked out once for
// the page: each row's cell_hash and read_id_cell then cost a few loads.
struct CellSpot {
  uint32_t offset = 0;
  uint32_t width = 0;
  uint16_t column = 0;
  uint16_t state_byte = 0;  // the column's state bits: byte of the row's states and shift
  uint8_t state_shift = 0;
  uint8_t readable = 0;   // 0: every row reads the cell as damaged
  uint8_t has_bytes = 0;  // a stored column that is not a link
  uint8_t fits = 0;       // the cell lies inside the row
  uint8_t prefixed = 0;   // a text or blob: its length prefix bounds the bytes hashed
  // Readable bytes inside the row that every row hashes a word at a time
  // (a fixed cell of 1 to 16 bytes): the hash needs only the state and the bytes.
  uint8_t mixed = 0;
};
// The spot of a column under a plan of `table` for rows of `row_width`.
CellSpot cell_spot(const TableRecord& table, const RowCellPlan& plan, uint32_t row_width, uint16_t column);

// Where a capture's id and watched cells lie in the rows of one page (its
// head, and the plan of its layout when the row width agrees): what capture
// and commit work out once a page, so that a row's id and hashes cost a few
// loads. Valid while the capture's watched columns, the table record and
// the head stay.
struct CaptureCells {
  const TableRecord* table = nullptr;
  const DataPageHead* head = nullptr;
  const uint16_t* columns = nullptr;  // the capture's watched columns
  uint32_t width = 0;
  uint32_t watched = 0;
  uint8_t planned = 0;
  uint8_t has_id = 0;
  uint16_t id_column = 0;
  uint64_t outside = 0;  // bit k: watched column k is past the table's columns and hashes as 0
  // Planned, no column outside, every watched cell mixed a word at a time
  // and the id (when there is one) an 8-byte cell inside the row: each row
  // then needs only the states and the bytes.
  uint8_t quick = 0;
  CellSpot id;
  CellSpot cells[64];
};
void capture_cells(const ChangeCapture& capture, const TableRecord& table, const DataPageHead& head,
                   const RowCellPlan* plan, uint32_t row_width, CaptureCells* out);
// The row's id (read_id_cell) and the hash of watched column k (cell_hash,
// 0 past the table's columns).
uint64_t captured_id(const CaptureCells& cells, const uint8_t* row);
uint64_t captured_hash(const CaptureCells& cells, uint32_t k, const uint8_t* row);
// Every watched column's hash into hashes[0 .. watched); and the column
// bits (1 << column) of those whose hash now differs from before[k].
void captured_hashes(const CaptureCells& cells, const uint8_t* row, uint64_t* hashes);
uint64_t captured_changes(const CaptureCells& cells, const uint8_t* row, const uint64_t* before);
// cell_hash and read_id_cell of a row of the spot's layout (inline: each
// runs for every captured row, twice).
uint64_t spot_cell_hash(const CellSpot& spot, const uint8_t* row);
uint64_t spot_id(const CellSpot& spot, const uint8_t* row);
// FNV-1a 64 of the column's name, mixed with its type code.
uint64_t column_signature(const ColumnRecord& column);

namespace capture_detail {

inline constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001B3ull;
inline constexpr uint64_t kUnreadableCellHash = 0xAF64724C8602EB6Eull;

// A fixed cell of 1 to 16 bytes is fingerprinted a word at a time: a hash
// only tells a cell's before-image from its image at commit, within one
// process, and a multiply a byte made it the dearest step of judging a row.
// For cells of up to 8 bytes the mix is one to one, so two values never meet.
inline uint64_t fixed_cell_mix(const uint8_t* data, uint64_t n) {
  uint64_t low = 0;
  uint64_t high = 0;
  if (n == 8) {
    low = load_u64_le(8, data, 0);
  } else {
    for (uint64_t i = 0; i < n; ++i) (i < 8 ? low : high) |= uint64_t{data[i]} << (8 * (i % 8));
  }
  uint64_t h = (low ^ kFnvBasis) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  h ^= (high + n) * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 29);
}

inline bool mixes_fixed(bool prefixed, uint64_t n) { return !prefixed && n >= 1 && n <= 16; }

inline uint8_t spot_state(const CellSpot& spot, const uint8_t* row) {
  return (row[kRowStatesOffset + spot.state_byte] >> spot.state_shift) & 3;
}

}  // namespace capture_detail

inline uint64_t spot_cell_hash(const CellSpot& spot, const uint8_t* row) {
  namespace d = capture_detail;
  if (spot.mixed != 0 && row != nullptr) {
    const uint8_t state = d::spot_state(spot, row);
    if (state != static_cast<uint8_t>(CellState::value)) return (d::kFnvBasis ^ state) * d::kFnvPrime;
    return d::fixed_cell_mix(row + spot.offset, spot.width);
  }
  if (spot.readable == 0 || row == nullptr) return d::kUnreadableCellHash;
  const uint8_t state = d::spot_state(spot, row);
  uint64_t h = (d::kFnvBasis ^ state) * d::kFnvPrime;
  if (state != static_cast<uint8_t>(CellState::value) || spot.has_bytes == 0) return h;
  if (spot.fits == 0) return d::kUnreadableCellHash;
  const uint8_t* data = row + spot.offset;
  uint64_t n = spot.width;
  if (d::mixes_fixed(spot.prefixed != 0, n)) return d::fixed_cell_mix(data, n);
  if (spot.prefixed != 0 && n >= 2) {
    const uint64_t stored = uint64_t{data[0]} | (uint64_t{data[1]} << 8);
    if (stored + 2 < n) n = stored + 2;
  }
  for (uint64_t i = 0; i < n; ++i) h = (h ^ data[i]) * d::kFnvPrime;
  return h;
}

inline uint64_t spot_id(const CellSpot& spot, const uint8_t* row) {
  if (spot.readable == 0 || row == nullptr ||
      capture_detail::spot_state(spot, row) != static_cast<uint8_t>(CellState::value) || spot.has_bytes == 0 ||
      spot.fits == 0 || spot.width < 8) {
    return kCaptureAllOnes;
  }
  return load_u64_le(uint64_t{spot.offset} + 8, row, spot.offset);
}

namespace capture_detail {

inline uint64_t quick_hash(const CellSpot& spot, const uint8_t* row) {
  const uint8_t state = spot_state(spot, row);
  if (state != static_cast<uint8_t>(CellState::value)) return (kFnvBasis ^ state) * kFnvPrime;
  return fixed_cell_mix(row + spot.offset, spot.width);
}

}  // namespace capture_detail

inline uint64_t captured_id(const CaptureCells& cells, const uint8_t* row) {
  if (cells.has_id == 0) return kCaptureAllOnes;
  if (cells.quick != 0) {
    return capture_detail::spot_state(cells.id, row) == static_cast<uint8_t>(CellState::value)
               ? load_u64_le(uint64_t{cells.id.offset} + 8, row, cells.id.offset)
               : kCaptureAllOnes;
  }
  if (cells.planned != 0) return spot_id(cells.id, row);
  return read_id_cell(cells.width, row, *cells.table, *cells.head, true, cells.id_column);
}

inline uint64_t captured_hash(const CaptureCells& cells, uint32_t k, const uint8_t* row) {
  if ((cells.outside >> k & 1) != 0) return 0;
  if (cells.planned != 0) return spot_cell_hash(cells.cells[k], row);
  return cell_hash(cells.width, row, *cells.table, *cells.head, cells.columns[k]);
}

inline void captured_hashes(const CaptureCells& cells, const uint8_t* row, uint64_t* hashes) {
  if (cells.quick != 0) {
    for (uint32_t k = 0; k < cells.watched; ++k) hashes[k] = capture_detail::quick_hash(cells.cells[k], row);
    return;
  }
  for (uint32_t k = 0; k < cells.watched; ++k) hashes[k] = captured_hash(cells, k, row);
}

inline uint64_t captured_changes(const CaptureCells& cells, const uint8_t* row, const uint64_t* before) {
  uint64_t changed = 0;
  if (cells.quick != 0) {
    for (uint32_t k = 0; k < cells.watched; ++k) {
      if (capture_detail::quick_hash(cells.cells[k], row) != before[k])
        changed |= uint64_t{1} << (cells.columns[k] % 64);
    }
    return changed;
  }
  for (uint32_t k = 0; k < cells.watched; ++k) {
    if (captured_hash(cells, k, row) != before[k]) changed |= uint64_t{1} << (cells.columns[k] % 64);
  }
  return changed;
}

}  // namespace zeq
