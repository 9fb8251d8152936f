/*
 * Remembers what changed rows looked like before the change: for each row id the id cell, one hash
 * per watched column and a mask from the judge. The capture hangs on a TableRowMap through its
 * release hook, and entries and before_hashes run in parallel, entry e owning the stride of hashes
 * at e * stride. While row ids ascend, entries are appended and found by binary search; the first
 * id out of order fills a hash index that is used until the capture is emptied. Past the row limit
 * or without memory the capture is marked overflowed and takes no new rows, yet goes on counting
 * them. A mark taken before a run of changes lets drop_captures_past undo the part that was not
 * reached.
 */
#include "table/change_capture.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/column_types.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"

namespace zeq {
namespace {

constexpr uint64_t kFnvBasis = capture_detail::kFnvBasis;
constexpr uint64_t kFnvPrime = capture_detail::kFnvPrime;
constexpr uint64_t kUnreadableCellHash = capture_detail::kUnreadableCellHash;
using capture_detail::fixed_cell_mix;
using capture_detail::mixes_fixed;

// The multiplication spreads neighbouring row ids over the table, and the shift takes the better
// mixed upper half. The mask makes a slot number only if slot_count is a power of two.
uint64_t probe_start(uint64_t row_id, uint64_t slot_count) {
  return ((row_id * 0x9E3779B97F4A7C15ull) >> 32) & (slot_count - 1);
}

// At least 1, so that a capture without watched columns still gets a hash array: alloc_array
// returns null for a count of 0, and has_room takes a null array for no room.
uint32_t hash_stride(const ChangeCapture& capture) {
  return capture.watched_column_count > 0 ? capture.watched_column_count : 1;
}

// Slots hold the entry index plus 1, which leaves 0 to mean empty. The row id must not be in the
// index yet, and at least one slot must be empty or the probe would not end.
void index_insert(uint32_t* index, uint64_t slot_count, uint64_t row_id, uint32_t entry_index) {
  uint64_t slot = probe_start(row_id, slot_count);
  while (index[slot] != 0) slot = (slot + 1) & (slot_count - 1);
  index[slot] = entry_index + 1;
}

template <class T>
T* alloc_array(uint64_t count) {
  // The bound keeps count * sizeof(T) from wrapping to a small size that later writes would
  // overrun.
  if (count == 0 || count > (~uint64_t{0} - 16) / sizeof(T)) return nullptr;
  return static_cast<T*>(mem_alloc(count * sizeof(T)));
}

// Keeps the index at most half full after the next entry: with 7 entries held it asks for 16
// slots. The index must exist even while unused, so that index_all can start at any moment without
// allocating.
bool has_room(const ChangeCapture& capture) {
  return capture.entry_count < capture.entry_capacity && capture.id_index != nullptr &&
         capture.slot_count >= 2 * uint64_t{capture.entry_count} + 2 && capture.before_hashes != nullptr;
}

// The entry of a row id among entries that ascend by row id, or null.
ChangeEntry* search_ascending(const ChangeCapture& capture, uint64_t row_id) {
  uint32_t low = 0;
  uint32_t high = capture.entry_count;
  // Ends with low at the first entry whose row id is not below the one sought, or at entry_count
  // when all are below.
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (capture.entries[mid].row_id < row_id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < capture.entry_count && capture.entries[low].row_id == row_id ? &capture.entries[low] : nullptr;
}

// Fills the id index with every entry, once the rows stop coming in order.
void index_all(ChangeCapture& capture) {
  // Relies on an index of zeros: grow_change_capture makes it so, and empty_change_capture
  // restores it after use.
  for (uint32_t e = 0; e < capture.entry_count; ++e)
    index_insert(capture.id_index, capture.slot_count, capture.entries[e].row_id, e);
  capture.indexed = 1;
}

// Steps shared by a change and an insert: a new entry for a row not yet
// held, or null when the row is held already or the capture takes no more.
// A changed row's caller fills every before hash; an inserted row's are 0.
__attribute__((noinline)) ChangeEntry* take_entry_slow(ChangeCapture& capture, uint64_t row_id, bool inserted) {
  if (capture.hook == nullptr) return nullptr;
  const uint32_t count = capture.entry_count;
  // Strictly above the last row id, so a repeat of the last row goes through the search and is
  // found as held.
  const bool in_order = capture.indexed == 0 && (count == 0 || capture.entries[count - 1].row_id < row_id);
  // Indexed, one probe finds the row or the empty slot it would take.
  uint64_t slot = 0;
  const uint32_t* probed = nullptr;
  if (capture.indexed != 0 && capture.id_index != nullptr && capture.slot_count > 0) {
    // Remembers which array was probed, because a growth below replaces the index and makes slot
    // meaningless.
    probed = capture.id_index;
    slot = probe_start(row_id, capture.slot_count);
    while (capture.id_index[slot] != 0) {
      if (capture.entries[capture.id_index[slot] - 1].row_id == row_id) return nullptr;
      slot = (slot + 1) & (capture.slot_count - 1);
    }
  } else if (!in_order && search_ascending(capture, row_id) != nullptr) {
    return nullptr;
  }
  // Counted before the overflow test, so noted_rows goes on past the entries. drop_captures_past
  // uses that difference to tell whether an overflow lay before the failing row.
  ++capture.noted_rows;
  if (capture.overflowed != 0) return nullptr;
  // The limit is tested first, so no memory is taken for a row that would be refused anyway.
  if (capture.noted_rows > capture.row_limit || (!has_room(capture) && !grow_change_capture(capture))) {
    capture.overflowed = 1;
    return nullptr;
  }
  // Runs before the new entry is counted, so it indexes just the older ones. With 5 and 9 held,
  // row 7 makes it index those two; 7 then becomes entry 2 through index_insert, and its slot
  // holds 3.
  if (!in_order && capture.indexed == 0) index_all(capture);
  const uint32_t e = capture.entry_count++;
  if (capture.indexed != 0) {
    // grow_change_capture allocates the new index before it frees the old one, so equal pointers
    // prove that no growth took place and that slot is still the free one.
    if (probed != nullptr && probed == capture.id_index) {
      capture.id_index[slot] = e + 1;
    } else {
      index_insert(capture.id_index, capture.slot_count, row_id, e);
    }
  }
  ChangeEntry& entry = capture.entries[e];
  entry = ChangeEntry{};
  entry.row_id = row_id;
  entry.inserted = inserted ? 1 : 0;
  if (inserted) {
    const uint32_t stride = hash_stride(capture);
    // The place may still hold hashes from before the capture was emptied or cut back.
    std::memset(capture.before_hashes + uint64_t{e} * stride, 0, uint64_t{stride} * sizeof(uint64_t));
  }
  return &entry;
}

// How many more rows, each above the last entry's row id, may be taken
// without a probe, a growth or a limit check: 0 when the short way is shut.
uint64_t ascending_room(const ChangeCapture& capture) {
  if (capture.indexed != 0 || capture.overflowed != 0 || capture.hook == nullptr || capture.before_hashes == nullptr ||
      capture.noted_rows >= capture.row_limit) {
    return 0;
  }
  // The smaller of free entries and rows left under the limit: capacity 64 with 60 held and a
  // limit of 62 with 60 noted gives 2. Index slots need no check, as growth makes at least two for
  // each entry of capacity.
  const uint64_t room = capture.entry_capacity - capture.entry_count;
  const uint64_t allowed = capture.row_limit - capture.noted_rows;
  return room < allowed ? room : allowed;
}

// The next row of an ascending run, while there is room, takes the short
// way; every other row the one above.
inline ChangeEntry* take_entry(ChangeCapture& capture, uint64_t row_id, bool inserted) {
  const uint32_t count = capture.entry_count;
  if (ascending_room(capture) == 0 || (count > 0 && capture.entries[count - 1].row_id >= row_id)) {
    return take_entry_slow(capture, row_id, inserted);
  }
  ++capture.noted_rows;
  capture.entry_count = count + 1;
  ChangeEntry& entry = capture.entries[count];
  entry.row_id = row_id;
  // All ones stands for a row without a readable id.
  entry.before_id = kCaptureAllOnes;
  entry.old_mask = 0;
  entry.inserted = inserted ? 1 : 0;
  if (inserted) {
    const uint32_t stride = hash_stride(capture);
    std::memset(capture.before_hashes + uint64_t{count} * stride, 0, uint64_t{stride} * sizeof(uint64_t));
  }
  return &entry;
}

}  // namespace

ChangeCapture* change_capture_of(const TableRowMap& rowmap) {
  // The hook's address tells what release_user points to. Under another hook the cast below would
  // be wrong, so the answer is null.
  if (rowmap.release_hook != &release_change_capture) return nullptr;
  return static_cast<ChangeCapture*>(rowmap.release_user);
}

ChangeCapture* new_change_capture(uint16_t table_id, CommitHook* hook) {
  ChangeCapture* capture = mem_new<ChangeCapture>();
  if (capture == nullptr) return nullptr;
  capture->table_id = table_id;
  capture->hook = hook;
  return capture;
}

// From here on the hook frees the capture, so the caller must not free it as well.
void attach_change_capture(TableRowMap& rowmap, ChangeCapture* capture) {
  rowmap_set_release_hook(rowmap, &release_change_capture, capture);
}

void detach_change_capture(TableRowMap& rowmap) {
  free_change_capture(change_capture_of(rowmap));
  // Clearing the hook keeps the row map from releasing the freed capture a second time.
  rowmap_set_release_hook(rowmap, nullptr, nullptr);
}

void capture_row_change(TableRowMap& rowmap, uint64_t row_id, const uint8_t* page, const DataPageHead* head,
                        const TableRecord* table, uint16_t slot, uint32_t row_width) {
  capture_page_changes(rowmap, &row_id, &slot, 1, page, head, table, row_width);
}

// Must run while the page still holds the old rows, since ids and hashes are read from it. Rows
// not yet held get an entry; a row held already keeps its first state, so later changes do not
// overwrite what it looked like at the start.
void capture_page_changes(TableRowMap& rowmap, const uint64_t* row_ids, const uint16_t* slots, uint32_t count,
                          const uint8_t* page, const DataPageHead* head, const TableRecord* table, uint32_t row_width) {
  ChangeCapture* capture = change_capture_of(rowmap);
  if (capture == nullptr || capture->hook == nullptr || page == nullptr || head == nullptr || table == nullptr ||
      row_ids == nullptr || slots == nullptr || row_width == 0) {
    return;
  }
  // The layout's plan places the cells once for the page; a copy, as the
  // judge's evaluations may look up plans of their own.
  const RowCellPlan* found = row_cell_plan(*table, head->levels, head->blob_bits);
  RowCellPlan kept_plan;
  const RowCellPlan* plan = nullptr;
  // A plan for another row width would place cells wrongly; without one, the cells are read
  // through the table record instead.
  if (found != nullptr && found->width == row_width) {
    kept_plan = *found;
    plan = &kept_plan;
  }
  CaptureCells cells;
  capture_cells(*capture, *table, *head, plan, row_width, &cells);
  const uint32_t stride = hash_stride(*capture);
  // The rows newly taken, judged a chunk at a time (an entry is named by its
  // index: taking one may move the array).
  constexpr uint32_t kChunk = 64;
  uint16_t taken_slots[kChunk];
  uint32_t taken[kChunk];
  uint64_t masks[kChunk];
  // Rows start after the 64 bytes at the head of the page, so slot 2 of 100-byte rows begins at
  // 264. Slots at or above this limit would reach past the page and are skipped.
  const uint64_t slot_limit = (kPageBytes - 64) / row_width;
  // A statement offers the rows of a page in ascending row ids: while the
  // capture has room they are appended without a probe or a check a row.
  uint64_t room = ascending_room(*capture);
  uint64_t last = capture->entry_count > 0 ? capture->entries[capture->entry_count - 1].row_id : 0;
  uint32_t i = 0;
  bool judged = false;
  while (i < count) {
    uint32_t n = 0;
    for (; i < count && n < kChunk; ++i) {
      const uint16_t slot = slots[i];
      if (slot >= slot_limit) continue;
      const uint64_t row_id = row_ids[i];
      uint32_t e = 0;
      if (room > 0 && (capture->entry_count == 0 || row_id > last)) {
        // The short way leaves before_id unset, as it is filled below for both ways. old_mask must
        // be 0 here, since without a judge nothing else sets it.
        e = capture->entry_count++;
        ++capture->noted_rows;
        --room;
        ChangeEntry& entry = capture->entries[e];
        entry.row_id = row_id;
        entry.old_mask = 0;
        entry.inserted = 0;
      } else {
        ChangeEntry* entry = take_entry_slow(*capture, row_id, false);
        // The slow way may have grown the capture, switched it to the index or overflowed it, so
        // room and last are read anew even when no entry came back.
        room = ascending_room(*capture);
        if (capture->entry_count > 0) last = capture->entries[capture->entry_count - 1].row_id;
        if (entry == nullptr) continue;
        e = static_cast<uint32_t>(entry - capture->entries);
      }
      last = row_id;
      const uint8_t* image = page + 64 + uint64_t{slot} * row_width;
      // Computed after the entry is taken, because a growth moves the hash array too.
      uint64_t* hashes = capture->before_hashes + uint64_t{e} * stride;
      capture->entries[e].before_id = captured_id(cells, image);
      captured_hashes(cells, image, hashes);
      taken_slots[n] = slot;
      taken[n] = e;
      ++n;
    }
    // The inner loop stops at a full chunk or at the end of the rows, so n is 0 only when no rows
    // are left and the outer loop ends as well.
    if (n == 0 || capture->judge == nullptr) continue;
    // The last field is 0 for the first chunk judged on this page and 1 for later ones. masks is
    // not cleared, so the judge has to fill all n of them.
    const CaptureRows rows{page, head, table, row_width, plan, taken_slots, n, static_cast<uint8_t>(judged ? 1 : 0)};
    capture->judge(*capture, rows, masks);
    judged = true;
    for (uint32_t k = 0; k < n; ++k) capture->entries[taken[k]].old_mask = masks[k];
  }
}

// Saves counters, not entries, which suffices because new entries are appended. Without a capture
// valid is not set to 1, and drop_captures_past then does nothing.
CaptureMark capture_mark(const TableRowMap& rowmap) {
  CaptureMark mark;
  const ChangeCapture* capture = change_capture_of(rowmap);
  if (capture == nullptr) return mark;
  mark.entry_count = capture->entry_count;
  mark.noted_rows = capture->noted_rows;
  mark.overflowed = capture->overflowed;
  mark.stale_watches = capture->stale_watches;
  mark.valid = 1;
  return mark;
}

void drop_captures_past(TableRowMap& rowmap, const CaptureMark& mark, const uint64_t* row_ids, uint32_t reached) {
  ChangeCapture* capture = change_capture_of(rowmap);
  // Fewer entries than at the mark mean that the capture was emptied or cut back since, so the
  // mark no longer fits it.
  if (capture == nullptr || mark.valid == 0 || capture->entry_count < mark.entry_count) return;
  // Replays the offers of the rows reached: entries since the mark were
  // taken in the order of row_ids, one per row not held before.
  uint32_t kept = mark.entry_count;
  uint64_t noted = mark.noted_rows;
  // With 3 entries at the mark, offers 10, 4, 11 and reached 2: row 10 is entry 3 and raises kept
  // to 4, row 4 is an older entry and is passed over, and the entry of row 11 is dropped. The
  // search needs the old entry_count and index, so both are changed after the loop.
  for (uint32_t j = 0; j < reached && row_ids != nullptr; ++j) {
    const ChangeEntry* entry = find_change_entry(*capture, row_ids[j]);
    const uint64_t e = entry != nullptr ? static_cast<uint64_t>(entry - capture->entries) : ~uint64_t{0};
    if (entry != nullptr && e < kept) continue;
    ++noted;
    if (entry != nullptr && e == kept) ++kept;
  }
  // A row noted without an entry means the capture overflowed before the
  // failing row.
  const bool overflowed = mark.overflowed != 0 || noted - mark.noted_rows > kept - mark.entry_count;
  const bool rebuild = kept != capture->entry_count;
  capture->entry_count = kept;
  capture->noted_rows = noted;
  capture->overflowed = overflowed ? 1 : 0;
  if (kept == mark.entry_count) capture->stale_watches = mark.stale_watches;
  // A capture without an index needs no more work, as a shortened ascending array still ascends.
  if (!rebuild || capture->id_index == nullptr || capture->indexed == 0) return;
  // Single slots cannot just be zeroed: a gap would end the probes for entries stored behind it,
  // so the index is refilled.
  std::memset(capture->id_index, 0, capture->slot_count * sizeof(uint32_t));
  for (uint32_t e = 0; e < kept; ++e)
    index_insert(capture->id_index, capture->slot_count, capture->entries[e].row_id, e);
}

void note_inserted_row(TableRowMap& rowmap, uint64_t row_id) {
  ChangeCapture* capture = change_capture_of(rowmap);
  // An inserted row has no earlier state, so its hashes are 0. If the row is held already, nothing
  // changes and its entry keeps the inserted flag it had.
  if (capture != nullptr) (void)take_entry(*capture, row_id, true);
}

bool grow_change_capture(ChangeCapture& capture) {
  if (has_room(capture)) return true;
  const uint64_t capacity = capture.entry_capacity == 0 ? kCaptureFirstCapacity : 2 * uint64_t{capture.entry_capacity};
  // Entry indexes and the index plus 1 in the slots are 32-bit numbers.
  if (capacity > 0xFFFFFFFFull) return false;
  // A capacity of 128 needs at least 256 slots, which keeps probes short and leaves empty slots to
  // end them.
  uint64_t slots = kCaptureMinSlots;
  while (slots < 2 * capacity) slots *= 2;
  const uint32_t stride = hash_stride(capture);
  auto* entries = alloc_array<ChangeEntry>(capacity);
  auto* hashes = alloc_array<uint64_t>(capacity * stride);
  auto* index = alloc_array<uint32_t>(slots);
  // All three arrays are in hand before an old one is freed, so a failure leaves the capture as it
  // was.
  if (entries == nullptr || hashes == nullptr || index == nullptr) {
    mem_free(entries);
    mem_free(hashes);
    mem_free(index);
    return false;
  }
  std::memset(index, 0, slots * sizeof(uint32_t));
  if (capture.entry_count > 0) {
    std::memcpy(entries, capture.entries, uint64_t{capture.entry_count} * sizeof(ChangeEntry));
    std::memcpy(hashes, capture.before_hashes, uint64_t{capture.entry_count} * stride * sizeof(uint64_t));
  }
  // While row ids still ascend the new index stays all zeros, as index_all expects.
  if (capture.indexed != 0) {
    for (uint32_t e = 0; e < capture.entry_count; ++e) index_insert(index, slots, entries[e].row_id, e);
  }
  mem_free(capture.entries);
  mem_free(capture.before_hashes);
  mem_free(capture.id_index);
  capture.entries = entries;
  capture.before_hashes = hashes;
  capture.id_index = index;
  capture.entry_capacity = static_cast<uint32_t>(capacity);
  capture.slot_count = slots;
  return true;
}

// The entry returned is valid until the capture next grows, as growth moves the array. An empty
// slot ends the probe, because an insert would have used it.
ChangeEntry* find_change_entry(const ChangeCapture& capture, uint64_t row_id) {
  if (capture.indexed == 0) return capture.entry_count > 0 ? search_ascending(capture, row_id) : nullptr;
  if (capture.id_index == nullptr || capture.slot_count == 0) return nullptr;
  uint64_t slot = probe_start(row_id, capture.slot_count);
  while (capture.id_index[slot] != 0) {
    ChangeEntry* entry = &capture.entries[capture.id_index[slot] - 1];
    if (entry->row_id == row_id) return entry;
    slot = (slot + 1) & (capture.slot_count - 1);
  }
  return nullptr;
}

// Keeps the arrays for the next use and returns to ascending order without an index, which opens
// the short way again. An index that was never filled is still zero and needs no clearing.
void empty_change_capture(ChangeCapture& capture) {
  capture.entry_count = 0;
  capture.noted_rows = 0;
  capture.overflowed = 0;
  capture.stale_watches = 0;
  if (capture.indexed != 0 && capture.id_index != nullptr) {
    std::memset(capture.id_index, 0, capture.slot_count * sizeof(uint32_t));
  }
  capture.indexed = 0;
}

// To be called once the new watched column count is set and while no entry relies on its hashes:
// the old ones, laid out by the previous stride, are dropped and the new array is not filled.
void reshape_before_hashes(ChangeCapture& capture) {
  mem_free(capture.before_hashes);
  capture.before_hashes = nullptr;
  if (capture.entry_capacity == 0) return;
  capture.before_hashes = alloc_array<uint64_t>(uint64_t{capture.entry_capacity} * hash_stride(capture));
  if (capture.before_hashes != nullptr) return;
  // Without hashes no entry can be kept: start over from nothing, overflowed.
  mem_free(capture.entries);
  mem_free(capture.id_index);
  capture.entries = nullptr;
  capture.id_index = nullptr;
  capture.slot_count = 0;
  capture.entry_count = 0;
  capture.entry_capacity = 0;
  capture.indexed = 0;
  capture.overflowed = 1;
}

// The hook is not freed, as the capture merely points to it. judge_scratch is released here and so
// has to come from mem_alloc.
void free_change_capture(ChangeCapture* capture) {
  if (capture == nullptr) return;
  mem_free(capture->entries);
  mem_free(capture->before_hashes);
  mem_free(capture->id_index);
  mem_free(capture->judge_scratch);
  mem_delete(capture);
}

void release_change_capture(void* capture) { free_change_capture(static_cast<ChangeCapture*>(capture)); }

// Works out once for a page where the id and the watched cells lie, so that the row loop need not
// repeat it. The result points to the table, the head and the capture's column list, which must
// outlive it.
void capture_cells(const ChangeCapture& capture, const TableRecord& table, const DataPageHead& head,
                   const RowCellPlan* plan, uint32_t row_width, CaptureCells* out) {
  CaptureCells& c = *out;
  c.table = &table;
  c.head = &head;
  c.columns = capture.watched_columns;
  c.width = row_width;
  // At most 64 columns, one bit each in outside: a watched column at position 2 that the table
  // lacks sets the value 4.
  c.watched = capture.watched_column_count < 64 ? capture.watched_column_count : 64;
  c.planned = plan != nullptr && plan->width == row_width ? 1 : 0;
  c.has_id = capture.has_id_column;
  c.id_column = capture.id_column;
  c.outside = 0;
  for (uint32_t k = 0; k < c.watched; ++k) {
    if (capture.watched_columns[k] >= table.column_count) c.outside |= uint64_t{1} << k;
  }
  c.quick = 0;
  // Without a plan the cell spots are not filled in, so readers must look at planned before using
  // them.
  if (c.planned == 0) return;
  if (c.has_id != 0) c.id = cell_spot(table, *plan, row_width, capture.id_column);
  // quick promises that no watched column is missing, that each cell takes the fixed mix and that
  // the id, if there is one, has its 8 bytes inside the row.
  bool quick = c.outside == 0 &&
               (c.has_id == 0 || (c.id.readable != 0 && c.id.has_bytes != 0 && c.id.fits != 0 && c.id.width >= 8));
  for (uint32_t k = 0; k < c.watched; ++k) {
    c.cells[k] = cell_spot(table, *plan, row_width, capture.watched_columns[k]);
    quick = quick && c.cells[k].mixed != 0;
  }
  c.quick = quick ? 1 : 0;
}

namespace {

uint64_t hash_of_cell(const CellView& cell, const TableRecord& table, uint16_t column) {
  if (!cell.status.ok()) return kUnreadableCellHash;
  // The state goes in first, so that cells without bytes still hash differently when their states
  // differ.
  uint64_t h = (kFnvBasis ^ static_cast<uint64_t>(cell.state)) * kFnvPrime;
  if (cell.state != CellState::value || cell.data == nullptr) return h;
  uint64_t n = cell.width;
  const uint8_t type = table.columns[column].type;
  const bool prefixed = (type >= 4 && type <= 7) || type == code_of(ColumnType::blob);
  if (prefixed && n >= 2) {
    const uint64_t stored = uint64_t{cell.data[0]} | (uint64_t{cell.data[1]} << 8);
    // Leaves out what follows the text in its cell: 3 stored bytes in a 34-byte cell hash as 5
    // with the prefix, so leftover bytes there do not look like a change.
    if (stored + 2 < n) n = stored + 2;
  }
  if (n > cell.length) n = cell.length;
  // Cells of this sort are hashed from their bytes alone; the state mixed into h is not used.
  if (mixes_fixed(prefixed, n)) return fixed_cell_mix(cell.data, n);
  for (uint64_t i = 0; i < n; ++i) h = (h ^ cell.data[i]) * kFnvPrime;
  return h;
}

uint64_t id_of_cell(const CellView& cell) {
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.width < 8) {
    return kCaptureAllOnes;
  }
  uint64_t value = 0;
  // Builds the number from the highest byte down, as the cell is little-endian: the bytes 5, 1 and
  // six zeros give 261. The bits are taken as stored, without conversion.
  for (int i = 7; i >= 0; --i) value = (value << 8) | cell.data[i];
  return value;
}

}  // namespace

uint64_t cell_hash(uint32_t row_width, const uint8_t* row, const TableRecord& table, const DataPageHead& head,
                   uint16_t column) {
  return hash_of_cell(read_row_cell(row_width, row, table, &head.levels, column, &head.blob_bits), table, column);
}

uint64_t cell_hash(uint32_t row_width, const uint8_t* row, const TableRecord& table, const RowCellPlan& plan,
                   uint16_t column) {
  return spot_cell_hash(cell_spot(table, plan, row_width, column), row);
}

CellSpot cell_spot(const TableRecord& table, const RowCellPlan& plan, uint32_t row_width, uint16_t column) {
  CellSpot spot;
  spot.column = column;
  // Four columns share a state byte with two bits each, so column 6 has byte 1 and shift 4.
  spot.state_byte = static_cast<uint16_t>(column / 4);
  spot.state_shift = static_cast<uint8_t>(2 * (column % 4));
  // What read_planned_cell refuses for every row alike.
  if (row_width < kRowHeadBytes || column >= table.column_count || column >= plan.column_count || column >= 64) {
    return spot;
  }
  spot.readable = 1;
  const uint8_t type = table.columns[column].type;
  spot.has_bytes = type != code_of(ColumnType::link) && (plan.stored >> column & 1) != 0 ? 1 : 0;
  spot.offset = plan.offset[column];
  spot.width = plan.cell_width[column];
  // Added in 64 bits, so that a large offset cannot wrap and seem to fit.
  spot.fits = uint64_t{spot.offset} + spot.width <= row_width ? 1 : 0;
  spot.prefixed = (type >= 4 && type <= 7) || type == code_of(ColumnType::blob) ? 1 : 0;
  spot.mixed = spot.has_bytes != 0 && spot.fits != 0 && mixes_fixed(spot.prefixed != 0, spot.width) ? 1 : 0;
  return spot;
}

uint64_t read_id_cell(uint32_t row_width, const uint8_t* row, const TableRecord& table, const DataPageHead& head,
                      bool has_id_column, uint16_t id_column) {
  if (!has_id_column || row == nullptr) return kCaptureAllOnes;
  return id_of_cell(read_row_cell(row_width, row, table, &head.levels, id_column, &head.blob_bits));
}

uint64_t read_id_cell(uint32_t row_width, const uint8_t* row, const TableRecord& table, const RowCellPlan& plan,
                      bool has_id_column, uint16_t id_column) {
  if (!has_id_column || row == nullptr) return kCaptureAllOnes;
  return spot_id(cell_spot(table, plan, row_width, id_column), row);
}

// Covers the name, up to its NUL or the end of the array, and the type, so a rename or a new type
// changes the result while other properties do not. Letter case counts.
uint64_t column_signature(const ColumnRecord& column) {
  uint64_t h = kFnvBasis;
  for (size_t i = 0; i < sizeof column.name && column.name[i] != '\0'; ++i) {
    h = (h ^ static_cast<uint8_t>(column.name[i])) * kFnvPrime;
  }
  return (h ^ column.type) * kFnvPrime;
}

}  // namespace zeq
