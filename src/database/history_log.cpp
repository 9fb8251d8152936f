/*
 * Keeps a log of runs as rows of the "_history" table, holding the number of entries near a
 * settable capacity. history_begin turns the caller's texts into cells, gets the table's row map
 * and stores the row: appended while the log has room, otherwise written over an entry that has
 * ended. It answers the entry's sequence number, by which history_finish later finds the row with
 * a scan and fills in the end time and outcome. The sequence comes from the table's next_id, which
 * moves on only after the row is stored. No function here calls commit_database itself.
 */
#include "database/history_log.h"

#include <atomic>
#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/utf8.h"
#include "platform/clock.h"
#include "database/system_tables.h"
#include "table/page_buffer.h"
#include "table/page_source.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/table_pages.h"
#include "table/table_scans.h"

namespace zeq {

namespace {

// Relaxed order is enough: the number stands alone and no other data is published with it.
std::atomic<uint32_t> g_capacity{kHistoryDefaultCapacity};

// Columns 3 to 9 take the seven texts in order; of those only 7 and 8 need names, because
// history_finish rewrites them.
constexpr uint16_t kSeq = 0, kStartedAt = 1, kFinishedAt = 2, kSummary = 7, kReason = 8, kStatus = 10;
constexpr uint16_t kHistoryColumns = 11;

bool is_continuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Exact, case-sensitive match; a null text matches nothing.
bool one_of(const char* text, std::initializer_list<const char*> words) {
  if (text == nullptr) return false;
  for (const char* w : words) {
    if (std::strcmp(text, w) == 0) return true;
  }
  return false;
}

// What the scan carries for history_finish. The matcher can only answer go on or stop, so a read
// error travels in noted; row means something only when found is set.
struct SeqMatch {
  const TableRecord* table = nullptr;
  uint64_t wanted = 0;
  bool found = false;
  uint64_t row = 0;
  Status noted;
};

// True goes on to the next row, false ends the scan, either on the match or on an error left in
// noted.
bool history_seq_matcher(void* user, uint64_t row, const uint8_t* image, uint32_t row_width) {
  SeqMatch& m = *static_cast<SeqMatch*>(user);
  // seq is the first cell: its place does not depend on the page's levels.
  CellView cell = read_row_cell(row_width, image, *m.table, static_cast<const TextLevelMap*>(nullptr), kSeq,
                                static_cast<const BlobLevelBits*>(nullptr));
  if (!cell.status.ok()) {
    m.noted = cell.status;
    return false;
  }
  if (cell.state != CellState::value || cell.data == nullptr) return true;
  if (cell.length < 8) {
    m.noted = status_of(ErrorCode::invalid_argument);
    return false;
  }
  Decimal64 d = load_u64_le(cell.length, cell.data, 0);
  double x = decimal64_to_double(&d);
  // Written so that NaN fails the test too. The upper bound is 2^64, so the cast below stays
  // within range.
  if (!(x >= 0.0 && x < 18446744073709551616.0)) return true;
  if (static_cast<uint64_t>(x) == m.wanted) {
    m.found = true;
    m.row = row;
    return false;
  }
  return true;
}

}  // namespace

uint32_t history_capacity() { return g_capacity.load(std::memory_order_relaxed); }

// Answers the old capacity. The signed 64-bit result has room for every 32-bit count beside the
// negative error code.
int64_t history_set_capacity(uint64_t capacity) {
  if (capacity == 0 || capacity > 0xFFFFFFFFull) return -10001;
  return g_capacity.exchange(static_cast<uint32_t>(capacity));
}

bool is_history_kind(const char* text) {
  return one_of(text,
                {"task", "change", "schema", "index", "import", "export", "copy", "restore", "knowledge", "error"});
}

// The number of bytes to keep so that a long text is not cut inside a UTF-8 character. Text within
// the limit is kept whole.
uint32_t history_cut_length(const char* text, uint64_t length) {
  if (text == nullptr || length == 0) return 0;
  if (length <= kHistoryTextMax) return static_cast<uint32_t>(length);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(text);
  uint64_t n = kHistoryTextMax;
  // b[n] is the first byte dropped; if it is a continuation byte, the cut splits a character and n
  // moves back to that character's lead byte. With a lead at n - 2 and continuations at n - 1 and
  // n, the second branch takes 2 off and the whole character is dropped. Every pass lowers n, so
  // the loop ends on malformed bytes as well.
  while (n > 0 && n < length && is_continuation(b[n])) {
    if (!is_continuation(b[n - 1])) {
      n -= 1;
    } else if (n >= 2 && !is_continuation(b[n - 2])) {
      n -= 2;
    } else if (n >= 3 && !is_continuation(b[n - 3])) {
      n -= 3;
    } else {
      n = n >= 4 ? n - 4 : 0;
    }
  }
  return static_cast<uint32_t>(n);
}

// Slot layout: a two-byte length, the text from byte 2, and in the last byte a flag that is 1 when
// there is no text. Null and "" are both stored as no text.
void history_text_slot(HistoryTextSlot* slot, const char* text) {
  uint64_t length = text == nullptr ? 0 : std::strlen(text);
  slot->bytes[kHistorySlotBytes - 1] = length == 0 ? 1 : 0;
  if (length == 0) {
    store_u16_le(kHistorySlotBytes, slot->bytes, 0, 0);
    return;
  }
  // A logged statement may hold bytes that are not UTF-8 (the reason it
  // failed, perhaps): the entry keeps it with U+FFFD in their place, so that
  // the log still records the run.
  if (utf8_invalid_at(text, length) != kUtf8Valid) {
    // The limit applies to the bytes written, not read: U+FFFD takes three bytes, so a text that
    // fitted before may be cut once its bad bytes are replaced.
    const uint64_t kept = utf8_copy_replacing(reinterpret_cast<const uint8_t*>(text), length, slot->bytes + 2,
                                              kHistoryTextMax);
    store_u16_le(kHistorySlotBytes, slot->bytes, 0, static_cast<uint16_t>(kept));
    return;
  }
  uint32_t n = history_cut_length(text, length);
  store_u16_le(kHistorySlotBytes, slot->bytes, 0, static_cast<uint16_t>(n));
  std::memcpy(slot->bytes + 2, text, n);
}

// The division guards the multiplication below against overflow. The caller releases the slots
// with mem_free.
HistoryTextSlot* alloc_text_slots(uint64_t n) {
  if (n == 0 || n > UINT64_MAX / kHistorySlotBytes) return nullptr;
  return static_cast<HistoryTextSlot*>(mem_alloc(n * kHistorySlotBytes));
}

HistoryClock history_clock_from_ms(int64_t milliseconds) {
  int64_t day = milliseconds / 86400000;
  int64_t rest = milliseconds % 86400000;
  // Division rounds toward zero, so times before the epoch need a borrowed day: -1 ms gives day 0
  // and rest -1, corrected to day -1 and 86399999, which is 23:59:59.999 on day 2440587.
  if (rest < 0) {
    rest += 86400000;
    day -= 1;
  }
  HistoryClock c;
  c.day = static_cast<int32_t>(day + 2440588);
  c.hour = static_cast<uint8_t>(rest / 3600000);
  c.minute = static_cast<uint8_t>(rest / 60000 % 60);
  c.second = static_cast<uint8_t>(rest / 1000 % 60);
  c.millisecond = static_cast<uint16_t>(rest % 1000);
  return c;
}

HistoryClock now_datetime_ms() { return history_clock_from_ms(platform::wall_nanoseconds() / 1000000); }

// Nine bytes, little-endian: the day in 0 to 3, hour, minute and second in one byte each,
// milliseconds in 7 and 8. A clock out of range leaves out untouched.
Status datetime_ms_cell(const HistoryClock& clock, uint8_t out[9]) {
  if (clock.hour > 23 || clock.minute > 59 || clock.second > 59 || clock.millisecond > 999) {
    return status_of(ErrorCode::internal_error);
  }
  store_u32_le(9, out, 0, static_cast<uint32_t>(clock.day));
  out[4] = clock.hour;
  out[5] = clock.minute;
  out[6] = clock.second;
  store_u16_le(9, out, 7, clock.millisecond);
  return status_ok();
}

Outcome<uint16_t> ensure_history_table(Database& database) {
  if (!database.open) return {status_of(ErrorCode::io_error), 0};
  return settle_defined_table(database, define_history_table(&database.schema));
}

// Checks the entry and builds its cells without storing a row. The value pointers lead to buffers
// reached through cells, so cells must stay alive until the row is stored.
Status history_entry_cells(Database& database, const HistoryRow& row, const char* status, HistoryEntryCells& cells) {
  if (!is_history_kind(row.kind) || !one_of(status, {"ok", "error", "running", "refused"}) || row.summary == nullptr ||
      row.summary[0] == '\0') {
    return status_of(ErrorCode::invalid_argument);
  }
  // The table is looked up first: defining it, which also makes a row map to
  // hand back, is for the entry that finds it missing.
  TableLookup found = database.open ? lookup_table_by_name(database.schema, "_history") : TableLookup{};
  if (found.found) {
    cells.table_id = found.table->id;
  } else {
    Outcome<uint16_t> id = ensure_history_table(database);
    if (!id.status.ok()) return id.status;
    cells.table_id = id.value;
    // Tells the caller that this entry also brought the table into being.
    cells.created = true;
  }
  const TableRecord* table = schema_table_by_id(database.schema, cells.table_id);
  if (table == nullptr) return status_of(ErrorCode::not_found);
  // With fewer columns the status at position 10 would have no place.
  if (table->column_count < kHistoryColumns) return older_layout("_history");

  HistoryTextSlot* slots = cells.slots;
  const char* texts[7] = {row.task, row.actor, row.kind, row.target, row.summary, row.reason, row.statement};
  for (int i = 0; i < 7; ++i) history_text_slot(&slots[i], texts[i]);
  history_text_slot(&slots[7], status);

  // A next_id of 0 counts as 1. The counter is only read here, so a second call before
  // history_entry_written gets the same number.
  cells.sequence = table->next_id == 0 ? 1 : table->next_id;
  const bool running = std::strcmp(status, "running") == 0;
  store_u64_le(8, cells.seq, 0, decimal64_from_double(static_cast<double>(cells.sequence)));
  Status made = datetime_ms_cell(now_datetime_ms(), cells.now);
  if (!made.ok()) return made;
  // Columns past the eleven of this layout (a table made elsewhere) stay empty.
  cells.count = table->column_count > kMaxColumns ? kMaxColumns : table->column_count;
  // State 0 goes with a value and 1 with an explicit absence; 2 stays on the columns this entry
  // does not fill.
  std::memset(cells.states, 2, sizeof cells.states);
  cells.values[kSeq] = cells.seq;
  cells.states[kSeq] = 0;
  cells.values[kStartedAt] = cells.now;
  cells.states[kStartedAt] = 0;
  // The missing end time is what marks an entry as running, and history_row_to_replace relies on
  // it to pass such rows over.
  cells.values[kFinishedAt] = running ? nullptr : cells.now;
  cells.states[kFinishedAt] = running ? 1 : 0;
  for (int i = 0; i < 8; ++i) {
    // Slots 0 to 6 go to columns 3 to 9 and slot 7, the status, to column 10: the summary in slot
    // 4 lands in column 7.
    const uint16_t column = static_cast<uint16_t>(i < 7 ? 3 + i : kStatus);
    const bool none = slots[i].bytes[kHistorySlotBytes - 1] != 0;
    cells.values[column] = none ? nullptr : slots[i].bytes;
    cells.states[column] = none ? 1 : 0;
  }
  return status_ok();
}

// Whether the live rows have reached the capacity, counted from the catalog's per-page row counts
// without reading a data page.
bool history_log_full(const CatalogHolder& holder, uint16_t table_id, const TableRowMap& rowmap) {
  const uint32_t capacity = history_capacity() == 0 ? 1 : history_capacity();
  // Live rows never outnumber row numbers: only a map with as many of those
  // as the capacity needs its live rows counted.
  if (rowmap_entry_count(rowmap) < capacity) return false;
  uint64_t live = 0;
  PageIterator pages;
  page_iter_init(&pages, holder, kPageKindData, table_id);
  uint32_t page = 0;
  while (page_iter_next(&pages, &page)) {
    const CatalogEntry* entry = cat_get(holder, page);
    if (entry != nullptr) live += entry->rows;
    // Stops as soon as the answer is known: with a capacity of 100 and pages of 60, 50 and 40
    // rows, the third is not looked at.
    if (live >= capacity) return true;
  }
  return false;
}

// Picks the row a new entry overwrites, or kHistoryAppend when no row qualifies, for instance when
// all of them are running; the log then grows past its capacity.
Outcome<uint64_t> history_row_to_replace(Database& database, const HistoryEntryCells& cells, const TableRowMap& rowmap,
                                         const PageSource* pages) {
  const TableRecord* table = schema_table_by_id(database.schema, cells.table_id);
  if (table == nullptr) return {status_of(ErrorCode::not_found), 0};
  // Only a full log reads its rows: the page buffer is for that.
  PageBuffer buffer;
  if (!buffer.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  const uint64_t m = rowmap_entry_count(rowmap);
  for (uint64_t t = 0; t < m; ++t) {
    // Starts at the sequence modulo the row numbers and goes round once, so successive entries
    // begin at successive rows: with m = 1000, sequence 1001 starts at row 1 and 1002 at row 2.
    const uint64_t candidate = (cells.sequence + t) % m;
    const RowMapEntry* entry = rowmap_get(rowmap, candidate);
    if (entry == nullptr || entry->page == kRowMapNoPage) continue;
    // A row that does not read is replaced; a running entry is passed over.
    Outcome<const uint8_t*> image = fetch_page_image(database.file, database.catalog, pages, entry->page,
                                                     buffer.data());
    if (!image.status.ok()) return {status_ok(), candidate};
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image.value, kPageHeadBytes), &head);
    const uint32_t width = checked_page_stride(*table, head);
    // Width and slot must be checked before the row's address is computed from them, or a damaged
    // page could lead outside the image.
    if (width == 0 || placed_row_fault(image.value, head.rows, width, entry->slot) != nullptr) {
      return {status_ok(), candidate};
    }
    const uint8_t* row = image.value + kPageHeadBytes + uint64_t{entry->slot} * width;
    CellView finished = read_row_cell(width, row, *table, &head.levels, kFinishedAt, &head.blob_bits);
    if (!finished.status.ok() || finished.state == CellState::value) return {status_ok(), candidate};
  }
  return {status_ok(), kHistoryAppend};
}

// A full log swaps one row for one entry, so lowering the capacity does not shrink it; it only
// stops further growth while a row can be replaced.
Status history_store_entry(Database& database, const HistoryEntryCells& cells, TableRowMap& rowmap) {
  if (history_log_full(database.catalog, cells.table_id, rowmap)) {
    Outcome<uint64_t> replaced = history_row_to_replace(database, cells, rowmap, nullptr);
    if (!replaced.status.ok()) return replaced.status;
    if (replaced.value != kHistoryAppend) {
      return update_row(database.file, database.header, database.catalog, database.schema, rowmap, cells.table_id,
                        replaced.value, cells.values, cells.states, cells.count, true);
    }
  }
  return append_row(database.file, database.header, database.catalog, database.schema, rowmap, cells.table_id,
                    cells.values, cells.states, cells.count, true, false)
      .status;
}

// Call this only after the entry was stored: a failed store then leaves its number for the next
// one. After sequence 42, next_id is 43, whether the row was appended or replaced.
void history_entry_written(Database& database, const HistoryEntryCells& cells) {
  TableRecord* table = schema_table_by_id(database.schema, cells.table_id);
  if (table != nullptr) table->next_id = cells.sequence + 1;
}

// The cells come first because they settle the table id, defining the table if needed, which the
// row-map lookup takes.
Outcome<uint64_t> history_begin(Database& database, const HistoryRow& row, const char* status) {
  HistoryEntryCells cells;
  Status made = history_entry_cells(database, row, status, cells);
  if (!made.ok()) return {made, 0};
  Outcome<TableRowMap*> map = system_rowmap(database, cells.table_id);
  if (!map.status.ok()) return {map.status, 0};
  Status stored = history_store_entry(database, cells, *map.value);
  if (!stored.ok()) return {stored, 0};
  history_entry_written(database, cells);
  return {status_ok(), cells.sequence};
}

// Closes an entry under the number history_begin gave. "running" is refused as a status, since an
// end time is written here.
Status history_finish(Database& database, uint64_t sequence, const char* status, const char* summary,
                      const char* reason) {
  if (!one_of(status, {"ok", "error", "refused"})) return status_of(ErrorCode::invalid_argument);
  TableLookup found = lookup_table_by_name(database.schema, "_history");
  if (!found.found) return status_of(ErrorCode::not_found);
  const uint16_t table_id = found.table->id;
  if (found.table->column_count < kHistoryColumns) return older_layout("_history");
  Outcome<TableRowMap*> map = system_rowmap(database, table_id);
  if (!map.status.ok()) return map.status;
  TableRowMap& rowmap = *map.value;

  // The sequence is not a row number, as a new entry may sit in an old entry's row, so the row is
  // searched for by its seq cell.
  SeqMatch match;
  match.table = found.table;
  match.wanted = sequence;
  uint32_t next = 0;
  uint32_t total = 0;
  Status scanned = scan_table(database.file, database.catalog, database.schema, rowmap, table_id, history_seq_matcher,
                              &match, nullptr, nullptr, 0, 0, &next, &total);
  if (!scanned.ok()) return scanned;
  // Tested before found, or an unreadable seq cell would be reported as a missing entry.
  if (!match.noted.ok()) return match.noted;
  if (!match.found) return status_of(ErrorCode::not_found);

  PageBuffer page;
  HistoryTextSlot* slots = alloc_text_slots(3);
  if (!page.ok() || slots == nullptr) {
    mem_free(slots);
    return status_of(ErrorCode::out_of_memory);
  }
  SystemTableStore store = system_store(database);
  SystemRow stored = read_system_row(store, rowmap, table_id, match.row, page.data());
  // From here errors are carried in result instead of returned, so that every path reaches the one
  // mem_free at the end.
  Status result = stored.status;
  if (result.ok() && stored.length == 0) result = status_of(ErrorCode::not_found);
  const TableRecord* table = schema_table_by_id(database.schema, table_id);
  const uint16_t count = table == nullptr ? 0 : (table->column_count > kMaxColumns ? kMaxColumns : table->column_count);
  const uint8_t* values[kMaxColumns] = {};
  uint8_t states[kMaxColumns];
  std::memset(states, 2, sizeof states);
  // The stored cells are carried over first, so that the update is handed the whole row and not
  // just the changed columns.
  for (uint16_t c = 0; result.ok() && c < count; ++c) {
    CellView cell = system_cell(stored, *table, c);
    if (!cell.status.ok()) {
      result = cell.status;
      break;
    }
    states[c] = static_cast<uint8_t>(cell.state);
    values[c] = cell.state == CellState::value ? cell.data : nullptr;
  }
  uint8_t now_cell[9];
  if (result.ok()) result = datetime_ms_cell(now_datetime_ms(), now_cell);
  if (result.ok()) {
    values[kFinishedAt] = now_cell;
    states[kFinishedAt] = 0;
    history_text_slot(&slots[0], status);
    values[kStatus] = slots[0].bytes;
    states[kStatus] = 0;
    // A null or empty summary or reason keeps the stored text, so finishing an entry cannot clear
    // either.
    if (summary != nullptr && summary[0] != '\0') {
      history_text_slot(&slots[1], summary);
      values[kSummary] = slots[1].bytes;
      states[kSummary] = 0;
    }
    if (reason != nullptr && reason[0] != '\0') {
      history_text_slot(&slots[2], reason);
      values[kReason] = slots[2].bytes;
      states[kReason] = 0;
    }
    result = update_row(database.file, database.header, database.catalog, database.schema, rowmap, table_id, match.row,
                        values, states, count, true);
  }
  // Freed only after update_row, because values points into the slots.
  mem_free(slots);
  return result;
}

}  // namespace zeq
