// The _history log: one row per logged task, written whole or begun with the
// status "running" and finished later, within a process-wide capacity past
// which a new entry takes the place of an old finished one.
//
// Invariants:
//  1. A running entry (finished_at none) is never replaced.
//  2. Every stored text is a prefix of at most 1024 bytes of what was given
//     that never splits a character of valid UTF-8; bytes that are not
//     UTF-8 are stored as U+FFFD, one per ill-formed piece.
//  3. An entry's sequence number is the table's next id (1 when it is 0) and
//     the next id moves past it only when the entry was written.
//
// The steps of history_begin are exported apart for the handle's writer,
// which stores the cells through its write batch instead of straight into
// the file's pages.
//
// Threads: callers hold the handle's write token inside a transaction; the
// capacity is a plain process-wide value that the host sets before logging.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "schema/column_types.h"
#include "table/page_source.h"

namespace zeq {

inline constexpr uint32_t kHistoryTextMax = 1024;
inline constexpr uint32_t kHistorySlotBytes = 1027;
inline constexpr uint32_t kHistoryDefaultCapacity = 10000;

// u16 length, the bytes, then a none byte (1 for a null or empty text).
struct HistoryTextSlot {
  uint8_t bytes[kHistorySlotBytes];
};
static_assert(sizeof(HistoryTextSlot) == 1027);

struct HistoryRow {
  const char* task = nullptr;
  const char* actor = nullptr;
  const char* kind = nullptr;
  const char* target = nullptr;
  const char* summary = nullptr;
  const char* reason = nullptr;
  const char* statement = nullptr;
};

struct HistoryClock {
  int32_t day = 0;  // Julian day number
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint16_t millisecond = 0;
};

// The capacity every history_begin reads (10,000 at start; 0 counts as 1).
uint32_t history_capacity();
// The previous capacity, or -10001 (nothing changed) for 0 or a value above 2^32 - 1.
int64_t history_set_capacity(uint64_t capacity);

bool is_history_kind(const char* text);
// How many bytes of the text the cut keeps (at most 1024).
uint32_t history_cut_length(const char* text, uint64_t length);
// Only the length, the kept bytes and the none byte are written: nothing
// reads a slot past its text.
void history_text_slot(HistoryTextSlot* slot, const char* text);
// n slots in one accounted block; null for an overflowing size or a refusal.
HistoryTextSlot* alloc_text_slots(uint64_t n);

HistoryClock history_clock_from_ms(int64_t milliseconds);
HistoryClock now_datetime_ms();
// The 9-byte cell (i32 day, hour, minute, second, u16 milliseconds); 90001
// for parts out of range.
Status datetime_ms_cell(const HistoryClock& clock, uint8_t out[9]);

// 50002 when the database is not open; the id of _history, made when
// missing; 40002 when its row map cannot be had.
Outcome<uint16_t> ensure_history_table(Database& database);

// A new entry checked and ready to store: its cells in column order (the
// texts cut into slots it owns), its table and its sequence number. The
// cells point into the record, which is neither copied nor moved.
struct HistoryEntryCells {
  uint16_t table_id = 0;
  bool created = false;  // _history was made for this entry
  uint64_t sequence = 0;
  uint16_t count = 0;  // the table's columns, at most 64
  const uint8_t* values[kMaxColumns] = {};
  uint8_t states[kMaxColumns] = {};
  uint8_t seq[8] = {};
  uint8_t now[9] = {};
  // The seven texts and the status, in the record: an entry allocates nothing.
  HistoryTextSlot slots[8];

  HistoryEntryCells() = default;
  HistoryEntryCells(const HistoryEntryCells&) = delete;
  HistoryEntryCells& operator=(const HistoryEntryCells&) = delete;
};

// Checks the entry (10001 for a kind or status not in its list or an empty
// summary), makes _history when missing (its failures; 10002 without its
// record, 80002 for an older layout) and fills the cells: the sequence
// number is the table's next id, 1 when it is 0.
Status history_entry_cells(Database& database, const HistoryRow& row, const char* status, HistoryEntryCells& cells);
// Whether the log holds as many live rows as the capacity (0 counting as 1),
// so that a new entry takes the place of an old finished one. The live rows
// are the catalog's counts of the table's data pages, summed until they reach
// the capacity: a full log's entry looks at each of its pages, not at each
// row number of its map.
bool history_log_full(const CatalogHolder& holder, uint16_t table_id, const TableRowMap& rowmap);
// When the log is full, the row the new entry replaces: the row numbers
// (sequence + t) mod m for t = 0, 1, ... in turn, where m is the map's count
// of row numbers, passing over those without a row and the running entries;
// a row that does not read is replaced. kHistoryAppend when every live row
// is running. Pages are read through `pages` first (a write batch's images,
// or none), else into a buffer of its own. 40002 for the buffer.
inline constexpr uint64_t kHistoryAppend = ~uint64_t{0};
Outcome<uint64_t> history_row_to_replace(Database& database, const HistoryEntryCells& cells, const TableRowMap& rowmap,
                                         const PageSource* pages);
// Stores the cells straight into the file's pages: in the place of an old
// finished entry when the log is full and one is found, else as a new row.
// The row operations' codes.
Status history_store_entry(Database& database, const HistoryEntryCells& cells, TableRowMap& rowmap);
// After the entry's row is written: the next id moves past its sequence number.
void history_entry_written(Database& database, const HistoryEntryCells& cells);

// Writes an entry with the steps above; its sequence number.
Outcome<uint64_t> history_begin(Database& database, const HistoryRow& row, const char* status);
// Completes an entry: finish time now, the status, and the summary and reason
// when given. 10001 a status other than ok, error, refused, or a damaged seq
// cell; 10002 no _history or no such entry; 40002; the row operations' codes.
Status history_finish(Database& database, uint64_t sequence, const char* status, const char* summary,
                      const char* reason);

}  // namespace zeq
