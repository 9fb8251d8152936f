#include "table/change_capture.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/column_types.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"

namespace zeq {
namespace {

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint64_t kUnreadableCellHash = 0xAF64724C8602EB6Eull;

uint64_t probe_start(uint64_t row_id, uint64_t slot_count) {
  return ((row_id * 0x9E3779B97F4A7C15ull) >> 32) & (slot_count - 1);
}

uint32_t hash_stride(const ChangeCapture& capture) {
  return capture.watched_column_count > 0 ? capture.watched_column_count : 1;
}

void index_insert(uint32_t* index, uint64_t slot_count, uint64_t row_id, uint32_t entry_index) {
  uint64_t slot = probe_start(row_id, slot_count);
  while (index[slot] != 0) slot = (slot + 1) & (slot_count - 1);
  index[slot] = entry_index + 1;
}

template <class T>
T* alloc_array(uint64_t count) {
  if (count == 0 || count > (~uint64_t{0} - 16) / sizeof(T)) return nullptr;
  return static_cast<T*>(mem_alloc(count * sizeof(T)));
}

bool has_room(const ChangeCapture& capture) {
  return capture.entry_count < capture.entry_capacity && capture.id_index != nullptr &&
         capture.slot_count >= 2 * uint64_t{capture.entry_count} + 2 && capture.before_hashes != nullptr;
}

// Steps shared by a change and an insert: a new entry for a row not yet
// held, or null when the row is held already or the capture takes no more.
// A changed row's caller fills every before hash; an inserted row's are 0.
ChangeEntry* take_entry(ChangeCapture& capture, uint64_t row_id, bool inserted) {
  if (capture.hook == nullptr) return nullptr;
  // One probe finds the row or the empty slot it would take.
  uint64_t slot = 0;
  const bool indexed = capture.entry_count > 0 && capture.id_index != nullptr && capture.slot_count > 0;
  if (indexed) {
    slot = probe_start(row_id, capture.slot_count);
    while (capture.id_index[slot] != 0) {
      if (capture.entries[capture.id_index[slot] - 1].row_id == row_id) return nullptr;
      slot = (slot + 1) & (capture.slot_count - 1);
    }
  }
  ++capture.noted_rows;
  if (capture.overflowed != 0) return nullptr;
  const uint32_t* index_before = capture.id_index;
  if (capture.noted_rows > capture.row_limit || (!has_room(capture) && !grow_change_capture(capture))) {
    capture.overflowed = 1;
    return nullptr;
  }
  const uint32_t e = capture.entry_count++;
  if (indexed && capture.id_index == index_before) {
    capture.id_index[slot] = e + 1;
  } else {
    index_insert(capture.id_index, capture.slot_count, row_id, e);
  }
  ChangeEntry& entry = capture.entries[e];
  entry = ChangeEntry{};
  entry.row_id = row_id;
  entry.inserted = inserted ? 1 : 0;
  if (inserted) {
    const uint32_t stride = hash_stride(capture);
    std::memset(capture.before_hashes + uint64_t{e} * stride, 0, uint64_t{stride} * sizeof(uint64_t));
  }
  return &entry;
}

}  // namespace

ChangeCapture* change_capture_of(const TableRowMap& rowmap) {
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

void attach_change_capture(TableRowMap& rowmap, ChangeCapture* capture) {
  rowmap_set_release_hook(rowmap, &release_change_capture, capture);
}

void detach_change_capture(TableRowMap& rowmap) {
  free_change_capture(change_capture_of(rowmap));
  rowmap_set_release_hook(rowmap, nullptr, nullptr);
}

void capture_row_change(TableRowMap& rowmap, uint64_t row_id, const uint8_t* page, const DataPageHead* head,
                        const TableRecord* table, uint16_t slot, uint32_t row_width) {
  capture_page_changes(rowmap, &row_id, &slot, 1, page, head, table, row_width);
}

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
  if (found != nullptr && found->width == row_width) {
    kept_plan = *found;
    plan = &kept_plan;
  }
  const bool has_id = capture->has_id_column != 0;
  CellSpot id_spot;
  CellSpot spots[64];
  const uint32_t watched = capture->watched_column_count < 64 ? capture->watched_column_count : 64;
  const uint32_t stride = hash_stride(*capture);
  uint64_t outside = 0;  // bit k: watched column k is past the table's columns and hashes as 0
  for (uint32_t k = 0; k < watched; ++k) {
    if (capture->watched_columns[k] >= table->column_count) outside |= uint64_t{1} << k;
  }
  if (plan != nullptr) {
    if (has_id) id_spot = cell_spot(*table, *plan, row_width, capture->id_column);
    for (uint32_t k = 0; k < watched; ++k) spots[k] = cell_spot(*table, *plan, row_width, capture->watched_columns[k]);
  }
  // The rows newly taken, judged a chunk at a time (an entry is named by its
  // index: taking one may move the array).
  constexpr uint32_t kChunk = 64;
  uint16_t taken_slots[kChunk];
  uint32_t taken[kChunk];
  uint64_t masks[kChunk];
  uint32_t i = 0;
  while (i < count) {
    uint32_t n = 0;
    for (; i < count && n < kChunk; ++i) {
      const uint16_t slot = slots[i];
      if (64 + (uint64_t{slot} + 1) * row_width > kPageBytes) continue;
      ChangeEntry* entry = take_entry(*capture, row_ids[i], false);
      if (entry == nullptr) continue;
      const uint32_t e = static_cast<uint32_t>(entry - capture->entries);
      const uint8_t* image = page + 64 + uint64_t{slot} * row_width;
      uint64_t* hashes = capture->before_hashes + uint64_t{e} * stride;
      if (plan != nullptr) {
        entry->before_id = has_id ? spot_id(id_spot, image) : kCaptureAllOnes;
        for (uint32_t k = 0; k < watched; ++k)
          hashes[k] = (outside >> k & 1) != 0 ? 0 : spot_cell_hash(spots[k], image);
      } else {
        entry->before_id = read_id_cell(row_width, image, *table, *head, has_id, capture->id_column);
        for (uint32_t k = 0; k < watched; ++k) {
          const uint16_t column = capture->watched_columns[k];
          hashes[k] = column >= table->column_count ? 0 : cell_hash(row_width, image, *table, *head, column);
        }
      }
      taken_slots[n] = slot;
      taken[n] = e;
      ++n;
    }
    if (n == 0 || capture->judge == nullptr) continue;
    const CaptureRows rows{page, head, table, row_width, plan, taken_slots, n};
    capture->judge(*capture, rows, masks);
    for (uint32_t k = 0; k < n; ++k) capture->entries[taken[k]].old_mask = masks[k];
  }
}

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
  if (capture == nullptr || mark.valid == 0 || capture->entry_count < mark.entry_count) return;
  // Replays the offers of the rows reached: entries since the mark were
  // taken in the order of row_ids, one per row not held before.
  uint32_t kept = mark.entry_count;
  uint64_t noted = mark.noted_rows;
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
  if (!rebuild || capture->id_index == nullptr) return;
  std::memset(capture->id_index, 0, capture->slot_count * sizeof(uint32_t));
  for (uint32_t e = 0; e < kept; ++e)
    index_insert(capture->id_index, capture->slot_count, capture->entries[e].row_id, e);
}

void note_inserted_row(TableRowMap& rowmap, uint64_t row_id) {
  ChangeCapture* capture = change_capture_of(rowmap);
  if (capture != nullptr) (void)take_entry(*capture, row_id, true);
}

bool grow_change_capture(ChangeCapture& capture) {
  if (has_room(capture)) return true;
  const uint64_t capacity = capture.entry_capacity == 0 ? kCaptureFirstCapacity : 2 * uint64_t{capture.entry_capacity};
  if (capacity > 0xFFFFFFFFull) return false;
  uint64_t slots = kCaptureMinSlots;
  while (slots < 2 * capacity) slots *= 2;
  const uint32_t stride = hash_stride(capture);
  auto* entries = alloc_array<ChangeEntry>(capacity);
  auto* hashes = alloc_array<uint64_t>(capacity * stride);
  auto* index = alloc_array<uint32_t>(slots);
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
  for (uint32_t e = 0; e < capture.entry_count; ++e) index_insert(index, slots, entries[e].row_id, e);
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

ChangeEntry* find_change_entry(const ChangeCapture& capture, uint64_t row_id) {
  if (capture.id_index == nullptr || capture.slot_count == 0) return nullptr;
  uint64_t slot = probe_start(row_id, capture.slot_count);
  while (capture.id_index[slot] != 0) {
    ChangeEntry* entry = &capture.entries[capture.id_index[slot] - 1];
    if (entry->row_id == row_id) return entry;
    slot = (slot + 1) & (capture.slot_count - 1);
  }
  return nullptr;
}

void empty_change_capture(ChangeCapture& capture) {
  capture.entry_count = 0;
  capture.noted_rows = 0;
  capture.overflowed = 0;
  capture.stale_watches = 0;
  if (capture.id_index != nullptr) std::memset(capture.id_index, 0, capture.slot_count * sizeof(uint32_t));
}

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
  capture.overflowed = 1;
}

void free_change_capture(ChangeCapture* capture) {
  if (capture == nullptr) return;
  mem_free(capture->entries);
  mem_free(capture->before_hashes);
  mem_free(capture->id_index);
  mem_free(capture->judge_scratch);
  mem_delete(capture);
}

void release_change_capture(void* capture) { free_change_capture(static_cast<ChangeCapture*>(capture)); }

namespace {

// A fixed cell of 1 to 16 bytes is fingerprinted a word at a time: a hash
// only tells a cell's before-image from its image at commit, within one
// process, and a multiply a byte made it the dearest step of judging a row.
// For cells of up to 8 bytes the mix is one to one, so two values never meet.
uint64_t fixed_cell_mix(const uint8_t* data, uint64_t n) {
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

bool mixes_fixed(bool prefixed, uint64_t n) { return !prefixed && n >= 1 && n <= 16; }

uint64_t hash_of_cell(const CellView& cell, const TableRecord& table, uint16_t column) {
  if (!cell.status.ok()) return kUnreadableCellHash;
  uint64_t h = (kFnvBasis ^ static_cast<uint64_t>(cell.state)) * kFnvPrime;
  if (cell.state != CellState::value || cell.data == nullptr) return h;
  uint64_t n = cell.width;
  const uint8_t type = table.columns[column].type;
  const bool prefixed = (type >= 4 && type <= 7) || type == code_of(ColumnType::blob);
  if (prefixed && n >= 2) {
    const uint64_t stored = uint64_t{cell.data[0]} | (uint64_t{cell.data[1]} << 8);
    if (stored + 2 < n) n = stored + 2;
  }
  if (n > cell.length) n = cell.length;
  if (mixes_fixed(prefixed, n)) return fixed_cell_mix(cell.data, n);
  for (uint64_t i = 0; i < n; ++i) h = (h ^ cell.data[i]) * kFnvPrime;
  return h;
}

uint64_t id_of_cell(const CellView& cell) {
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.width < 8) {
    return kCaptureAllOnes;
  }
  uint64_t value = 0;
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
  spot.fits = uint64_t{spot.offset} + spot.width <= row_width ? 1 : 0;
  spot.prefixed = (type >= 4 && type <= 7) || type == code_of(ColumnType::blob) ? 1 : 0;
  return spot;
}

namespace {

uint8_t spot_state(const CellSpot& spot, const uint8_t* row) {
  return (row[kRowStatesOffset + spot.state_byte] >> spot.state_shift) & 3;
}

}  // namespace

uint64_t spot_cell_hash(const CellSpot& spot, const uint8_t* row) {
  if (spot.readable == 0 || row == nullptr) return kUnreadableCellHash;
  const uint8_t state = spot_state(spot, row);
  uint64_t h = (kFnvBasis ^ state) * kFnvPrime;
  if (state != static_cast<uint8_t>(CellState::value) || spot.has_bytes == 0) return h;
  if (spot.fits == 0) return kUnreadableCellHash;
  const uint8_t* data = row + spot.offset;
  uint64_t n = spot.width;
  if (mixes_fixed(spot.prefixed != 0, n)) return fixed_cell_mix(data, n);
  if (spot.prefixed != 0 && n >= 2) {
    const uint64_t stored = uint64_t{data[0]} | (uint64_t{data[1]} << 8);
    if (stored + 2 < n) n = stored + 2;
  }
  for (uint64_t i = 0; i < n; ++i) h = (h ^ data[i]) * kFnvPrime;
  return h;
}

uint64_t spot_id(const CellSpot& spot, const uint8_t* row) {
  if (spot.readable == 0 || row == nullptr || spot_state(spot, row) != static_cast<uint8_t>(CellState::value) ||
      spot.has_bytes == 0 || spot.fits == 0 || spot.width < 8) {
    return kCaptureAllOnes;
  }
  return load_u64_le(uint64_t{spot.offset} + 8, row, spot.offset);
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

uint64_t column_signature(const ColumnRecord& column) {
  uint64_t h = kFnvBasis;
  for (size_t i = 0; i < sizeof column.name && column.name[i] != '\0'; ++i) {
    h = (h ^ static_cast<uint8_t>(column.name[i])) * kFnvPrime;
  }
  return (h ^ column.type) * kFnvPrime;
}

}  // namespace zeq
