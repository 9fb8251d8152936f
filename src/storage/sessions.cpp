/*
 * Edits the session slots and table-lock entries of page 0 as byte images: an operation checks the
 * record, takes the areas byte, reads, changes its local copy and writes that back before the byte
 * is let go. Records are decoded from and encoded into these images by offset, and only the id
 * counter lives on between calls. Calls that have an _at twin read the wall clock once and pass it
 * on, so one operation judges every expiry by the same time. The heartbeat is the short path: it
 * writes a single field with neither the byte nor a read.
 */
#include "storage/sessions.h"

#include <atomic>
#include <cstring>

#include "core/le_fields.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace zeq {
namespace {

constexpr const char* kReadOnlyMessage =
    "handle is read-only (zeq_open_readonly): mutations are rejected; open the database with zeq_open to write";

std::atomic<uint64_t> g_session_counter{0};

// Entries follow the 4-byte head, so entry 2 starts at 4 + 2 * 24 = 52. The index is not checked
// here; callers keep it below kTableLockEntryCount.
uint64_t entry_offset(uint32_t entry) { return kTableLockHeadBytes + uint64_t{entry} * kTableLockEntryBytes; }

// 10007 closed, 50002 without a descriptor, 20004 read-only when the call writes.
Status check_record(const FileRecord& file, bool writes) {
  // The order decides the answer when several conditions hold: a closed record reports wrong_state
  // even if it is also read-only or has no descriptor.
  if (file.open == 0) return status_of(ErrorCode::wrong_state);
  if (file.fd < 0) return status_of(ErrorCode::io_error);
  if (writes && file.writable == 0) {
    set_thread_last_error(ErrorCode::read_only, "%s", kReadOnlyMessage);
    return status_of(ErrorCode::read_only);
  }
  return status_ok();
}

Status write_exact(FileRecord& file, uint64_t offset, const void* bytes, uint64_t length) {
  Outcome<uint64_t> wrote = file_write_at(file, offset, bytes, length);
  if (!wrote.status.ok()) return wrote.status;
  // A short write counts as a failure, yet the bytes it did transfer are not rolled back.
  if (wrote.value != length) return status_of(ErrorCode::io_error);
  return status_ok();
}

Status read_exact(FileRecord& file, uint64_t offset, void* bytes, uint64_t length) {
  Outcome<uint64_t> got = file_read_at(file, offset, bytes, length);
  if (!got.status.ok()) return got.status;
  // A short read means the file ends before the area does, hence corrupted and not io_error.
  if (got.value != length) return status_of(ErrorCode::corrupted);
  return status_ok();
}

// Used by the two release calls, which do not let out_of_memory reach their caller. Only the code
// is replaced; the rest of the status passes through.
Status as_io_error(Status status) {
  if (status.code == ErrorCode::out_of_memory) status.code = ErrorCode::io_error;
  return status;
}

// The count is the u16 at offset 2 of the head. Stopping at 0 keeps a stored count that is already
// too low from wrapping to 65535.
void lower_count(TableLockArea& locks) {
  uint16_t count = table_lock_live_count(locks);
  if (count > 0) store_u16_le(sizeof(locks.bytes), locks.bytes, 2, static_cast<uint16_t>(count - 1));
}

// Zero bytes decode as session id 0, which marks the entry free. The count drops on each call, so
// call this only for an entry in use, or the count drifts from the entries.
void clear_entry(TableLockArea& locks, uint32_t entry) {
  std::memset(locks.bytes + entry_offset(entry), 0, kTableLockEntryBytes);
  lower_count(locks);
}

// Walks all the entries without stopping at a match, because a session may hold several tables, or
// one table more than once. The id must not be 0: free entries would match and each would lower
// the count.
void clear_session_locks(TableLockArea& locks, uint64_t session_id) {
  for (uint32_t i = 0; i < kTableLockEntryCount; ++i) {
    if (table_lock_entry_at(locks, i).session_id == session_id) clear_entry(locks, i);
  }
}

void purge_expired(SessionArea& sessions, TableLockArea& locks, int64_t now) {
  for (uint32_t k = 0; k < kSessionSlotCount; ++k) {
    SessionSlot slot = session_slot_at(sessions, k);
    // A slot lives through its expiry second: with now = 100, expiry 100 is kept and 99 is purged.
    // Expiry 0 never runs out, so it is tested before the comparison.
    if (slot.session_id == 0 || slot.expiry == 0 || slot.expiry >= now) continue;
    clear_session_locks(locks, slot.session_id);
    std::memset(sessions.bytes + uint64_t{k} * kSessionSlotBytes, 0, kSessionSlotBytes);
  }
}

// Holds the areas byte for one operation and lets it go on every path.
class AreasHold {
 public:
  explicit AreasHold(FileRecord& file) : file_(file), status_(lock_page0_areas(file)) {}
  // Unlocks only what the constructor locked; after a refused lock there is nothing to let go.
  // Users must test status() before they touch the areas.
  ~AreasHold() {
    if (status_.ok()) (void)unlock_page0_areas(file_);
  }
  // A copy would release the same byte a second time, so copying is ruled out.
  AreasHold(const AreasHold&) = delete;
  AreasHold& operator=(const AreasHold&) = delete;
  const Status& status() const { return status_; }

 private:
  FileRecord& file_;
  Status status_;
};

// Both areas, read under the byte already held in one transfer that spans
// the unused bytes between them.
Status read_both(FileRecord& file, SessionArea& sessions, TableLockArea& locks) {
  // With the areas at 8192 and 16384 and a lock area of 4 + 64 * 24 = 1540 bytes, the span is
  // 16384 + 1540 - 8192 = 9732 bytes. The assert bounds this stack buffer should the layout grow.
  constexpr uint64_t kSpan = page0::table_lock_area + page0::table_lock_area_bytes - page0::session_slots;
  static_assert(kSpan <= 16384);
  uint8_t span[kSpan];
  Status status = read_exact(file, page0::session_slots, span, kSpan);
  if (!status.ok()) return status;
  std::memcpy(sessions.bytes, span, sizeof(sessions.bytes));
  // The lock area's place in the span is its distance from the session area, 8192 bytes with the
  // current layout.
  std::memcpy(locks.bytes, span + (page0::table_lock_area - page0::session_slots), sizeof(locks.bytes));
  return status_ok();
}

// The session area, then the lock area when the first write succeeded; the
// first failure. An area that the operation left as it was read is not
// written again: the bytes in the file are the same either way.
Status write_both(FileRecord& file, const SessionArea& sessions, const SessionArea& sessions_read,
                  const TableLockArea& locks, const TableLockArea& locks_read) {
  Status status;
  if (std::memcmp(sessions.bytes, sessions_read.bytes, sizeof(sessions.bytes)) != 0) {
    status = write_session_area(file, sessions);
  }
  if (status.ok() && std::memcmp(locks.bytes, locks_read.bytes, sizeof(locks.bytes)) != 0) {
    status = write_table_lock_area(file, locks);
  }
  return status;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------

SessionSlot session_slot_at(const SessionArea& area, uint32_t slot) {
  SessionSlot out;
  // An index past the end yields a default record, whose id 0 reads as a free slot, so no bytes
  // outside the area are touched.
  if (slot >= kSessionSlotCount) return out;
  const uint8_t* p = area.bytes + uint64_t{slot} * kSessionSlotBytes;
  out.session_id = load_u64_le(kSessionSlotBytes, p, session_slot::session_id);
  out.process_id = load_u32_le(kSessionSlotBytes, p, session_slot::process_id);
  out.start = load_i64_le(kSessionSlotBytes, p, session_slot::start);
  out.expiry = load_i64_le(kSessionSlotBytes, p, session_slot::expiry);
  return out;
}

void set_session_slot(SessionArea& area, uint32_t slot, const SessionSlot& record) {
  if (slot >= kSessionSlotCount) return;
  uint8_t* p = area.bytes + uint64_t{slot} * kSessionSlotBytes;
  store_u64_le(kSessionSlotBytes, p, session_slot::session_id, record.session_id);
  store_u32_le(kSessionSlotBytes, p, session_slot::process_id, record.process_id);
  // The slot is not cleared first, so the unused word is set here; otherwise it would keep
  // whatever the previous record left.
  store_u32_le(kSessionSlotBytes, p, session_slot::zero, 0);
  store_i64_le(kSessionSlotBytes, p, session_slot::start, record.start);
  store_i64_le(kSessionSlotBytes, p, session_slot::expiry, record.expiry);
}

TableLockEntry table_lock_entry_at(const TableLockArea& area, uint32_t entry) {
  TableLockEntry out;
  if (entry >= kTableLockEntryCount) return out;
  const uint8_t* p = area.bytes + entry_offset(entry);
  out.session_id = load_u64_le(kTableLockEntryBytes, p, table_lock_entry::session_id);
  out.expiry = load_i64_le(kTableLockEntryBytes, p, table_lock_entry::expiry);
  out.table_id = load_u16_le(kTableLockEntryBytes, p, table_lock_entry::table_id);
  out.mode = load_u8(kTableLockEntryBytes, p, table_lock_entry::mode);
  return out;
}

void set_table_lock_entry(TableLockArea& area, uint32_t entry, const TableLockEntry& record) {
  if (entry >= kTableLockEntryCount) return;
  uint8_t* p = area.bytes + entry_offset(entry);
  // Clearing first also zeroes the five padding bytes from offset 19, which no store below covers.
  std::memset(p, 0, kTableLockEntryBytes);
  store_u64_le(kTableLockEntryBytes, p, table_lock_entry::session_id, record.session_id);
  store_i64_le(kTableLockEntryBytes, p, table_lock_entry::expiry, record.expiry);
  store_u16_le(kTableLockEntryBytes, p, table_lock_entry::table_id, record.table_id);
  store_u8(kTableLockEntryBytes, p, table_lock_entry::mode, record.mode);
}

uint16_t table_lock_live_count(const TableLockArea& area) { return load_u16_le(sizeof(area.bytes), area.bytes, 2); }

uint64_t mix_session_id(int64_t time, uint32_t process_id, uint64_t counter) {
  // The time is cast to unsigned so that the multiplication wraps modulo 2^64 instead of
  // overflowing a signed value. The counter separates ids made by one process within the same
  // second.
  uint64_t x = (static_cast<uint64_t>(time) * 0x9E3779B97F4A7C15ull) ^ (uint64_t{process_id} * 0xBF58476D1CE4E5B9ull) ^
               counter;
  // The steps below turn 0 into 0, the mark of a free slot, so this input (time, process and
  // counter all 0, for one) gets 1 instead.
  if (x == 0) return 1;
  uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // The finaliser is a bijection, so a non-zero x never maps to 0.
  return z ^ (z >> 31);
}

// Relaxed order is enough because the counter publishes no other data; callers only need distinct
// numbers.
uint64_t session_counter() { return g_session_counter.load(std::memory_order_relaxed); }

// ---- The areas ------------------------------------------------------------------------

Status read_session_area(FileRecord& file, SessionArea* out) {
  return read_exact(file, page0::session_slots, out->bytes, sizeof(out->bytes));
}

Status read_table_lock_area(FileRecord& file, TableLockArea* out) {
  return read_exact(file, page0::table_lock_area, out->bytes, sizeof(out->bytes));
}

Status write_session_area(FileRecord& file, const SessionArea& area) {
  return write_exact(file, page0::session_slots, area.bytes, sizeof(area.bytes));
}

Status write_table_lock_area(FileRecord& file, const TableLockArea& area) {
  return write_exact(file, page0::table_lock_area, area.bytes, sizeof(area.bytes));
}

// ---- Sessions ---------------------------------------------------------------------------

Outcome<SessionClaim> claim_session_slot(FileRecord& file) {
  return claim_session_slot_at(file, platform::wall_seconds());
}

Outcome<SessionClaim> claim_session_slot_at(FileRecord& file, int64_t now) {
  Outcome<SessionClaim> out;
  out.status = check_record(file, true);
  if (!out.status.ok()) return out;
  AreasHold hold(file);
  if (!hold.status().ok()) {
    out.status = hold.status();
    return out;
  }
  SessionArea sessions;
  TableLockArea locks;
  out.status = read_both(file, sessions, locks);
  if (!out.status.ok()) return out;
  // Taken before the purge, so the comparison after the session write can tell whether any lock
  // entry was dropped.
  const TableLockArea locks_read = locks;
  purge_expired(sessions, locks, now);
  uint32_t free_slot = kSessionSlotCount;
  for (uint32_t k = 0; k < kSessionSlotCount && free_slot == kSessionSlotCount; ++k) {
    if (session_slot_at(sessions, k).session_id == 0) free_slot = k;
  }
  if (free_slot == kSessionSlotCount) {
    // Returning without a write loses nothing: a purged slot would have been free, so a full table
    // means that the purge changed nothing.
    out.status = status_of(ErrorCode::busy);
    return out;
  }
  uint32_t process_id = platform::current_process_id();
  // fetch_add returns the old value, so adding 1 gives the first claim n = 1 and leaves
  // session_counter() equal to the last n used. A claim whose write then fails still uses up its
  // number.
  uint64_t counter = g_session_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  SessionSlot slot{mix_session_id(now, process_id, counter), process_id, now, now + kSessionLifeSeconds};
  set_session_slot(sessions, free_slot, slot);
  // The slot goes to the file before the lock area. If this write fails, no id is returned and the
  // lock area is left alone.
  out.status = write_session_area(file, sessions);
  if (!out.status.ok()) return out;
  // Its failure leaves the purged locks in the file; they are purged again later.
  if (std::memcmp(locks.bytes, locks_read.bytes, sizeof(locks.bytes)) != 0) (void)write_table_lock_area(file, locks);
  out.value = SessionClaim{slot.session_id, free_slot};
  return out;
}

Status release_session_slot(FileRecord& file, uint64_t session_id, uint32_t slot) {
  Status status = check_record(file, true);
  if (!status.ok()) return status;
  // Tested before the slot range, so a caller that never claimed a session may pass any slot
  // number.
  if (session_id == 0) return status_ok();
  if (slot >= kSessionSlotCount) return status_of(ErrorCode::internal_error);
  AreasHold hold(file);
  if (!hold.status().ok()) return hold.status();
  SessionArea sessions;
  TableLockArea locks;
  status = read_both(file, sessions, locks);
  if (!status.ok()) return as_io_error(status);
  const SessionArea sessions_read = sessions;
  const TableLockArea locks_read = locks;
  // After an expiry the slot may have been claimed by another session, which must not lose it. The
  // locks below are matched by id alone and are cleared in either case.
  if (session_slot_at(sessions, slot).session_id == session_id) {
    std::memset(sessions.bytes + uint64_t{slot} * kSessionSlotBytes, 0, kSessionSlotBytes);
  }
  clear_session_locks(locks, session_id);
  return as_io_error(write_both(file, sessions, sessions_read, locks, locks_read));
}

Status purge_expired_sessions(FileRecord& file) { return purge_expired_sessions_at(file, platform::wall_seconds()); }

Status purge_expired_sessions_at(FileRecord& file, int64_t now) {
  Status status = check_record(file, true);
  if (!status.ok()) return status;
  AreasHold hold(file);
  if (!hold.status().ok()) return hold.status();
  SessionArea sessions;
  TableLockArea locks;
  status = read_both(file, sessions, locks);
  if (!status.ok()) return status;
  // Copies of both areas as read let write_both skip an area that the purge did not change; with
  // nothing expired, nothing is written.
  const SessionArea sessions_read = sessions;
  const TableLockArea locks_read = locks;
  purge_expired(sessions, locks, now);
  return write_both(file, sessions, sessions_read, locks, locks_read);
}

int32_t list_sessions(FileRecord& file, SessionListRecord* out, int32_t capacity) {
  return list_sessions_at(file, out, capacity, platform::wall_seconds());
}

int32_t list_sessions_at(FileRecord& file, SessionListRecord* out, int32_t capacity, int64_t now) {
  // Counts are 0 or more and errors are negated codes, so the sign tells them apart. A capacity of
  // 0 is valid and gives 0 once the read succeeds.
  if (out == nullptr || capacity < 0) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  Status status = check_record(file, false);
  if (!status.ok()) return -static_cast<int32_t>(status.code);
  SessionArea sessions;
  {
    // The inner scope releases the byte right after the read; decoding works on the local copy and
    // need not keep other processes waiting.
    AreasHold hold(file);
    if (!hold.status().ok()) return -static_cast<int32_t>(hold.status().code);
    status = read_session_area(file, &sessions);
  }
  if (!status.ok()) return -static_cast<int32_t>(status.code);
  int32_t copied = 0;
  for (uint32_t k = 0; k < kSessionSlotCount && copied < capacity; ++k) {
    SessionSlot slot = session_slot_at(sessions, k);
    // Expired slots are passed over but stay in the file, since listing must also work on a
    // read-only record. The test mirrors the one in purge_expired.
    if (slot.session_id == 0 || (slot.expiry != 0 && slot.expiry < now)) continue;
    out[copied++] = SessionListRecord{slot.session_id, slot.process_id, slot.start, slot.expiry};
  }
  return copied;
}

Status write_session_heartbeat(FileRecord& file, uint32_t slot) {
  return write_session_heartbeat_at(file, slot, platform::wall_seconds());
}

Status write_session_heartbeat_at(FileRecord& file, uint32_t slot, int64_t now) {
  Status status = check_record(file, true);
  if (!status.ok()) return status;
  if (slot >= kSessionSlotCount) return status_of(ErrorCode::internal_error);
  // Just the expiry field is written: slot 3 has it at 8192 + 3 * 32 + 24 = 8312. Writing a whole
  // slot without the byte could overwrite the id of a newer owner.
  uint8_t bytes[8];
  store_i64_le(sizeof(bytes), bytes, 0, now + kSessionLifeSeconds);
  return write_exact(file, page0::session_slots + uint64_t{slot} * kSessionSlotBytes + session_slot::expiry, bytes,
                     sizeof(bytes));
}

// ---- Table locks ------------------------------------------------------------------------

Status acquire_table_lock(FileRecord& file, uint64_t session_id, uint16_t table_id, uint8_t mode) {
  return acquire_table_lock_at(file, session_id, table_id, mode, platform::wall_seconds());
}

Status acquire_table_lock_at(FileRecord& file, uint64_t session_id, uint16_t table_id, uint8_t mode, int64_t now) {
  Status status = check_record(file, true);
  if (!status.ok()) return status;
  if (session_id == 0) return status_of(ErrorCode::internal_error);
  AreasHold hold(file);
  if (!hold.status().ok()) return hold.status();
  TableLockArea locks;
  status = read_table_lock_area(file, &locks);
  if (!status.ok()) return status;
  uint32_t free_entry = kTableLockEntryCount;
  // The walk goes on after a free entry is found, because a conflicting lock may sit in any later
  // entry.
  for (uint32_t i = 0; i < kTableLockEntryCount; ++i) {
    TableLockEntry entry = table_lock_entry_at(locks, i);
    // Unlike a slot, an entry with expiry 0 gets no exemption: it counts as expired once now is
    // above 0.
    if (entry.session_id != 0 && entry.expiry < now) {
      clear_entry(locks, i);
      // The decoded copy still holds the old session, so it is reset too; the next test then
      // offers the cleared place as free.
      entry = TableLockEntry{};
    }
    if (entry.session_id == 0) {
      if (free_entry == kTableLockEntryCount) free_entry = i;
      continue;
    }
    // The walk stops at the first conflict; expired entries after it stay.
    if (entry.session_id != session_id && entry.table_id == table_id &&
        (mode == kTableLockExclusive || entry.mode == kTableLockExclusive)) {
      // Two shared locks on one table coexist; shared against exclusive, either way round, ends
      // here. Nothing is written on this path, so entries cleared earlier in the walk change only
      // the local copy.
      return status_of(ErrorCode::busy);
    }
  }
  if (free_entry == kTableLockEntryCount) return status_of(ErrorCode::busy);
  set_table_lock_entry(locks, free_entry, TableLockEntry{session_id, now + kSessionLifeSeconds, table_id, mode});
  // Added to the count as the walk left it: from 3 with one expired entry cleared, it goes to 2
  // and back to 3.
  store_u16_le(sizeof(locks.bytes), locks.bytes, 2, static_cast<uint16_t>(table_lock_live_count(locks) + 1));
  return write_table_lock_area(file, locks);
}

Status release_table_lock(FileRecord& file, uint64_t session_id, uint16_t table_id) {
  Status status = check_record(file, true);
  if (!status.ok()) return status;
  if (session_id == 0) return status_ok();
  AreasHold hold(file);
  if (!hold.status().ok()) return hold.status();
  TableLockArea locks;
  status = read_table_lock_area(file, &locks);
  if (!status.ok()) return as_io_error(status);
  for (uint32_t i = 0; i < kTableLockEntryCount; ++i) {
    TableLockEntry entry = table_lock_entry_at(locks, i);
    if (entry.session_id == session_id && entry.table_id == table_id) {
      clear_entry(locks, i);
      // One call undoes one acquire: a session that locked the table twice still holds the second
      // entry and must release again.
      break;
    }
  }
  return as_io_error(write_table_lock_area(file, locks));
}

}  // namespace zeq
