// Sessions and advisory table locks, kept in two areas of page 0 that every
// process opening the file shares: 64 session slots of 32 bytes at 8192 and
// the table-lock area (u16 capacity, u16 live count, 64 entries of 24 bytes)
// at 16384. A process announces itself by claiming a slot, keeps it alive by
// heartbeats, and under its session takes table locks that other sessions
// see. The handle layer keeps the session id and slot; this module owns the
// records and every operation on them.
//
// Invariants:
//  1. Both areas are read and written only while the record holds the page-0
//     areas byte (8192), waited for up to the lock wait limit (the write-gate
//     timeout), never tried; each operation takes it, reads, writes back and
//     releases it. The one exception is the heartbeat,
//     which writes its slot's 8-byte expiry alone, without the byte and
//     without looking at the slot's session id: a slot freed and claimed
//     again meanwhile gets the new owner's expiry moved, which only delays
//     its expiry.
//  2. A slot is live while its expiry is 0 or not below the current time;
//     expired slots are cleared (with every table lock of their session) by
//     the next claim or purge of any process.
//  3. A table-lock entry expires 10 seconds after it was taken: nothing
//     renews it, heartbeats move the slot only. An expired entry is cleared
//     by the next acquire that walks past it, or with its session.
//  4. The live count at 16386 rises by one for each entry taken and falls by
//     one, never below 0, for each entry cleared. The capacity word is
//     written at create and never read.
//  5. Session ids are never 0; 0 in a slot or entry means free.
//  6. Every operation that writes page 0 refuses a read-only record with
//     20004 before it takes the byte (a read-only descriptor could only fail
//     the write); listing works on read-only records, whose byte is shared.
//
// Threads: any thread; the areas byte serialises the threads of one record
// as well as other records and processes. The session counter is
// process-wide and atomic.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"

namespace zeq {

constexpr uint32_t kSessionSlotCount = 64;
constexpr uint32_t kSessionSlotBytes = 32;
constexpr uint32_t kTableLockEntryCount = 64;
constexpr uint32_t kTableLockEntryBytes = 24;
constexpr uint32_t kTableLockHeadBytes = 4;  // capacity, live count
constexpr int64_t kSessionLifeSeconds = 10;
constexpr uint8_t kTableLockExclusive = 2;

static_assert(kSessionSlotCount * kSessionSlotBytes == page0::session_area_bytes);
static_assert(kTableLockHeadBytes + kTableLockEntryCount * kTableLockEntryBytes == page0::table_lock_area_bytes);

// Field offsets inside a slot and an entry.
namespace session_slot {
constexpr uint32_t session_id = 0;
constexpr uint32_t process_id = 8;
constexpr uint32_t zero = 12;
constexpr uint32_t start = 16;
constexpr uint32_t expiry = 24;
}  // namespace session_slot
namespace table_lock_entry {
constexpr uint32_t session_id = 0;
constexpr uint32_t expiry = 8;
constexpr uint32_t table_id = 16;
constexpr uint32_t mode = 18;
constexpr uint32_t zero = 19;
}  // namespace table_lock_entry
static_assert(session_slot::expiry + 8 == kSessionSlotBytes);
static_assert(table_lock_entry::zero + 5 == kTableLockEntryBytes);

struct SessionSlot {
  uint64_t session_id = 0;  // 0: free
  uint32_t process_id = 0;
  int64_t start = 0;
  int64_t expiry = 0;  // 0: never expires
};

struct TableLockEntry {
  uint64_t session_id = 0;  // 0: free
  int64_t expiry = 0;
  uint16_t table_id = 0;
  uint8_t mode = 0;  // 2 exclusive, anything else shared
};

// One record of a listing, as the host receives it: the slot with its zero
// word gone and the process id widened.
struct SessionListRecord {
  uint64_t session_id = 0;
  uint64_t process_id = 0;  // low 32 bits
  int64_t start = 0;
  int64_t expiry = 0;
};
static_assert(sizeof(SessionListRecord) == 32);

struct SessionClaim {
  uint64_t session_id = 0;
  uint32_t slot = 0;
};

// The two areas as bytes, and their decoded records.
struct SessionArea {
  uint8_t bytes[page0::session_area_bytes] = {};
};
struct TableLockArea {
  uint8_t bytes[page0::table_lock_area_bytes] = {};
};

SessionSlot session_slot_at(const SessionArea& area, uint32_t slot);
void set_session_slot(SessionArea& area, uint32_t slot, const SessionSlot& record);
TableLockEntry table_lock_entry_at(const TableLockArea& area, uint32_t entry);
void set_table_lock_entry(TableLockArea& area, uint32_t entry, const TableLockEntry& record);
uint16_t table_lock_live_count(const TableLockArea& area);

// The id mix: x = t*0x9E3779B97F4A7C15 ^ p*0xBF58476D1CE4E5B9 ^ n (mod 2^64);
// 1 when x is 0, else the splitmix64 finaliser of x.
uint64_t mix_session_id(int64_t time, uint32_t process_id, uint64_t counter);
// The process-wide counter's current value (the n of the last id made).
uint64_t session_counter();

// Read and write the areas without the byte: callers hold it. A short read
// (a file shorter than page 0) gives 70001.
Status read_session_area(FileRecord& file, SessionArea* out);
Status read_table_lock_area(FileRecord& file, TableLockArea* out);
Status write_session_area(FileRecord& file, const SessionArea& area);
Status write_table_lock_area(FileRecord& file, const TableLockArea& area);

// Common answers: a closed record 10007; an open record without a descriptor,
// or a refused areas byte, 50002; the areas byte held by another open past the
// lock wait limit, 31701 (its message in the thread's last error); a
// read-only record 20004 (the short read-only message in the thread's last
// error) for every call that writes.

// Purges the expired slots, then claims the first free one: {new id, this
// process, start now, expiry now + 10}. All 64 live: 30002. When the
// table-lock write fails after the session write succeeded, the session is
// still returned (its purged locks are purged again later).
Outcome<SessionClaim> claim_session_slot(FileRecord& file);
Outcome<SessionClaim> claim_session_slot_at(FileRecord& file, int64_t now);
// Frees slot `slot` when it still holds `session_id`, and every table lock of
// the session. Id 0: success, nothing done; slot 64 or more: 90001; a write's
// 40002 is answered as 50002.
Status release_session_slot(FileRecord& file, uint64_t session_id, uint32_t slot);
// Frees every expired slot and its session's table locks.
Status purge_expired_sessions(FileRecord& file);
Status purge_expired_sessions_at(FileRecord& file, int64_t now);
// Copies up to `capacity` live slots in slot order; the count copied, or a
// negated code (-10001 for a null array or a negative capacity).
int32_t list_sessions(FileRecord& file, SessionListRecord* out, int32_t capacity);
int32_t list_sessions_at(FileRecord& file, SessionListRecord* out, int32_t capacity, int64_t now);
// Adds the entry {session, now + 10, table, mode} in the first free place,
// clearing expired entries on the way. A live entry of another session on the
// table conflicts (30002) when either mode is exclusive; entries of the same
// session never conflict, and asking again adds a second entry. No free
// place: 30002. Session 0: 90001.
Status acquire_table_lock(FileRecord& file, uint64_t session_id, uint16_t table_id, uint8_t mode);
Status acquire_table_lock_at(FileRecord& file, uint64_t session_id, uint16_t table_id, uint8_t mode, int64_t now);
// Clears the first entry of the session on the table (the area is written
// also when none matched). Session 0: success, nothing done; a write's 40002
// is answered as 50002.
Status release_table_lock(FileRecord& file, uint64_t session_id, uint16_t table_id);
// The heartbeat: writes now + 10 as the expiry of slot `slot`, without the
// areas byte and without reading the slot. Slot 64 or more: 90001.
Status write_session_heartbeat(FileRecord& file, uint32_t slot);
Status write_session_heartbeat_at(FileRecord& file, uint32_t slot, int64_t now);

}  // namespace zeq
