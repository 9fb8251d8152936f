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
// Threads: callers hold the handle's write token inside a transaction; the
// capacity is a plain process-wide value that the host sets before logging.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "database/txn_records.h"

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

// Writes an entry; its sequence number. 10001 for a kind or status not in
// its list or an empty summary; 10002; 40002; the row operations' codes.
// With `keep` (the open transaction's batch), the page it wrote is kept
// decoded among the batch's kept pages, so that once the commit lands the
// next entry finds it in the shared page cache rather than decoding it.
Outcome<uint64_t> history_begin(Database& database, const HistoryRow& row, const char* status,
                                WriteBatch* keep = nullptr);
// Completes an entry: finish time now, the status, and the summary and reason
// when given. 10001 a status other than ok, error, refused, or a damaged seq
// cell; 10002 no _history or no such entry; 40002; the row operations' codes.
Status history_finish(Database& database, uint64_t sequence, const char* status, const char* summary,
                      const char* reason);

}  // namespace zeq
