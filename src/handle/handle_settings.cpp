/*
 * Claims and releases the handle's session slot, takes and gives up table locks, reads back commit
 * events, and switches column statistics and page compression. Most bodies get a handle whose lock
 * is already held; set_column_stats_body and set_page_compression_body get a pointer, check it,
 * enter through acquire_writable and leave through release_writable. Both change the schema or
 * header in memory first and then call land_setting, which commits unless a transaction is open.
 * The session id ties the lock calls together: table locks are taken and released under it, and
 * closing the session clears it.
 */
#include "handle/handle_settings.h"

#include <cstring>

#include "core/memory.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "schema/column_types.h"
#include "schema/schema.h"
#include "schema/table_descriptor.h"
#include "storage/file_header.h"

namespace zeq {

namespace {

// Turns a Status into an export's result. Success clears last_error but leaves the message text as
// it was; a failure is stored with its code and an empty message.
int32_t answer(DatabaseHandle& h, const Status& status) {
  if (status.ok()) {
    h.last_error = 0;
    return 0;
  }
  return store_error(&h, status.code, "%s", "");
}

// Sessions, table locks and the two writing settings all end in the file, so their bodies ask this
// before they touch it. Listing sessions and reading a setting do not.
int32_t refuse_read_only(DatabaseHandle& h) { return store_error(&h, ErrorCode::read_only, "%s", read_only_message()); }

bool listed(const uint16_t* tables, uint32_t count, uint16_t id) {
  for (uint32_t i = 0; i < count; ++i) {
    if (tables[i] == id) return true;
  }
  return false;
}

// Commits a setting at once unless a batch carries it.
int32_t land_setting(DatabaseHandle& h) {
  // Inside a transaction 0 means only that the change is in memory; it reaches the file with the
  // commit that ends the transaction. Otherwise a failed commit becomes the setting's own result.
  if (h.write.txn.open != 0) return 0;
  return commit_handle(&h);
}

}  // namespace

// ---- Sessions and table locks ------------------------------------------------------

int32_t session_open_body(DatabaseHandle& h) {
  if (h.read_only != 0) return refuse_read_only(h);
  Outcome<SessionClaim> claim = claim_session_slot(h.database.file);
  if (!claim.status.ok()) return answer(h, claim.status);
  // The id and slot are replaced only after the claim succeeded, so a failed claim leaves an
  // earlier session of this handle in place.
  h.session_id = claim.value.session_id;
  h.session_slot = claim.value.slot;
  h.last_error = 0;
  return 0;
}

int32_t session_close_body(DatabaseHandle& h) {
  if (h.read_only != 0) return refuse_read_only(h);
  // The status is kept until the end because the handle forgets its session and locked tables
  // whatever the release answers; a failure is still reported to the caller.
  const Status status = release_session_slot(h.database.file, h.session_id, h.session_slot);
  h.session_id = 0;
  h.session_slot = 0;
  h.write.locked_table_count = 0;
  return answer(h, status);
}

int32_t session_heartbeat_body(DatabaseHandle& h) {
  if (h.read_only != 0) return refuse_read_only(h);
  // A heartbeat without a session succeeds and writes nothing, so a host may call it on a timer
  // without tracking whether a session is open.
  if (h.session_id == 0) return 0;
  return answer(h, write_session_heartbeat(h.database.file, h.session_slot));
}

int32_t sessions_list_body(DatabaseHandle& h, SessionListRecord* out, int32_t capacity) {
  // A null buffer is refused even with capacity 0, unlike in watch_events_body, where null with 0
  // asks for the count.
  if (out == nullptr || capacity < 0) return store_error(&h, ErrorCode::invalid_argument, "%s", "");
  const int32_t count = list_sessions(h.database.file, out, capacity);
  // The listing reports failure as a negated code in place of a count, so -10007 is turned back
  // into 10007 before it is stored.
  if (count < 0) return store_error(&h, static_cast<ErrorCode>(-count), "%s", "");
  return count;
}

int32_t session_cleanup_body(DatabaseHandle& h) {
  if (h.read_only != 0) return refuse_read_only(h);
  return answer(h, purge_expired_sessions(h.database.file));
}

int32_t table_lock_acquire_body(DatabaseHandle& h, const char* table) {
  if (h.read_only != 0) return refuse_read_only(h);
  if (table == nullptr) return store_error(&h, ErrorCode::invalid_argument, "%s", "");
  const TableRecord* record = schema_table_by_name(h.database.schema, table);
  if (record == nullptr) return store_error(&h, ErrorCode::table_not_found, "%s", "");
  // Id 0 stands for no session. The lock is recorded in the file under the session id, so without
  // one it would have no owner.
  if (h.session_id == 0) {
    return store_error(&h, ErrorCode::internal_error,
                       "table lock: this handle has no session - call zeq_session_open first");
  }
  const Status status = acquire_table_lock(h.database.file, h.session_id, record->id, kTableLockExclusive);
  // Only a granted lock is noted; a refused one must not enter the list of tables this handle
  // holds.
  if (status.ok()) note_locked_table(h, record->id);
  // The code alone, with an empty message.
  const int32_t code = static_cast<int32_t>(status.code);
  h.last_error = code;
  h.message[0] = 0;
  if (code != 0) apply_sticky_abort(h, code);
  return -code;
}

int32_t table_lock_release_body(DatabaseHandle& h, const char* table) {
  if (h.read_only != 0) return refuse_read_only(h);
  if (table == nullptr) return store_error(&h, ErrorCode::invalid_argument, "%s", "");
  const TableRecord* record = schema_table_by_name(h.database.schema, table);
  if (record == nullptr) return store_error(&h, ErrorCode::table_not_found, "%s", "");
  return answer(h, release_table_lock(h.database.file, h.session_id, record->id));
}

void note_locked_table(DatabaseHandle& h, uint16_t table_id) {
  // Both tests come before the write below: the first keeps an id from being listed twice, the
  // second keeps the index inside the array. Locking table 7 twice leaves one entry.
  if (listed(h.write.locked_tables, h.write.locked_table_count, table_id) ||
      h.write.locked_table_count >= kLockedTables)
    return;
  h.write.locked_tables[h.write.locked_table_count++] = table_id;
}

// ---- Settings ---------------------------------------------------------------------

int32_t watch_events_body(DatabaseHandle& h, void* events, int32_t capacity) {
  if (capacity < 0 || (capacity > 0 && events == nullptr)) {
    return store_error(&h, ErrorCode::invalid_argument, "%s", "");
  }
  const CommitHook* hook = h.database.commit_hook;
  if (hook == nullptr) return 0;
  // After an overflow the kept events are incomplete, so none are handed out; a partial list would
  // look like the whole commit.
  if (hook->events_overflowed != 0) {
    return store_error(&h, ErrorCode::out_of_memory, "%s",
                       "the events of the last commit could not all be kept: re-read the watched tables");
  }
  // The cast is sound because a negative capacity was refused above.
  const uint32_t copied = hook->event_count < static_cast<uint32_t>(capacity) ? hook->event_count
                                                                              : static_cast<uint32_t>(capacity);
  if (copied > 0) std::memcpy(events, hook->events, static_cast<size_t>(copied) * sizeof(WatchEvent));
  // The full count is returned, not the number copied, so a caller can see that its buffer was
  // short. With 5 events and capacity 3, three are copied and 5 is returned; capacity 0 copies
  // nothing and also returns 5.
  return static_cast<int32_t>(hook->event_count);
}

int32_t on_commit_body(DatabaseHandle& h, OnCommitCallback callback, void* user) {
  // The hook record is made on the first call and stays when the callback is later removed, since
  // it also holds the events that watch_events_body reads.
  if (h.database.commit_hook == nullptr) {
    h.database.commit_hook = new_commit_hook();
    if (h.database.commit_hook == nullptr) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  }
  h.database.commit_hook->on_commit = callback;
  h.database.commit_hook->on_commit_user = callback != nullptr ? user : nullptr;
  return 0;
}

int32_t set_column_stats_body(DatabaseHandle* handle, const char* table, const char* column, int32_t mode) {
  if (!handle_valid(handle)) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  if (h.read_only != 0) return refuse_read_only(h);
  Writable writable = acquire_writable(&h);
  if (!writable.status.ok()) {
    // The code is left on the handle only while it is still open; the caller gets it from the
    // return value either way.
    if (h.open != 0) h.last_error = static_cast<int32_t>(writable.status.code);
    return -static_cast<int32_t>(writable.status.code);
  }
  int32_t result = 0;
  const uint32_t owner = handle_lease_owner(h);
  // Set in the initializer of the table check below, which is reached only once the lease was
  // granted. An unknown table or column therefore still gives the lease back, while bad arguments
  // or a refused lease skip that step.
  bool leased = false;
  if (table == nullptr || column == nullptr || (mode != 0 && mode != 1)) {
    result = store_error(&h, ErrorCode::invalid_argument, "column statistics: give a table, a column and mode 0 or 1");
  } else if (const Status lease = acquire_writer_lease(h.database.file, LeaseKind::setting, owner, 0); !lease.ok()) {
    result = store_error(&h, lease.code, "%s", "");
  } else if (leased = true; schema_table_by_name(h.database.schema, table) == nullptr) {
    result = store_error(&h, ErrorCode::table_not_found, "%s", "");
  } else {
    TableRecord* record = schema_table_by_name(h.database.schema, table);
    const ColumnLookup found = find_column_by_name(*record, column);
    if (!found.found) {
      result = store_error(&h, ErrorCode::column_not_found, "%s", "");
    } else {
      uint8_t& flags = record->columns[found.index].flags;
      // The stored bit means "no statistics", so the mode is inverted: mode 0 sets it, mode 1
      // clears it, and the column's other flags stay. A column without the bit has its statistics
      // on.
      const uint8_t wanted = mode == 0 ? static_cast<uint8_t>(flags | kColumnFlagNoStats)
                                       : static_cast<uint8_t>(flags & ~kColumnFlagNoStats);
      // Repeating the current mode does not mark the schema as changed, yet the statistics are
      // still dropped and the commit below still runs.
      if (wanted != flags) {
        flags = wanted;
        h.write.schema_changed = 1;
      }
      // Either way what the statistics hold for the column goes: switched off
      // it must not prune, switched on it is built afresh.
      if (h.services.stats_forget_column != nullptr) {
        h.services.stats_forget_column(h.services.stats_manager, record->id, static_cast<uint16_t>(found.index));
      }
      h.last_error = 0;
    }
  }
  // The lease is this handle's own only while the setting is made; the
  // commit takes it again under its own kind.
  if (leased) {
    // The lease is read back and cleared only if it still carries this handle's owner, so another
    // writer's lease is never removed. A failure here does not change the setting's result.
    Outcome<WriterLease> held = read_writer_lease(h.database.file);
    if (held.status.ok() && held.value.kind != 0 && held.value.owner == owner)
      (void)clear_writer_lease(h.database.file);
  }
  // Any refusal above left a nonzero result and skips the commit. The gate is released only
  // afterwards, so no other writer gets between the change and its commit.
  if (result == 0) result = land_setting(h);
  release_writable(writable);
  return result;
}

int32_t set_page_compression_body(DatabaseHandle* handle, int32_t on) {
  if (!handle_valid(handle)) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  if (h.read_only != 0) return refuse_read_only(h);
  Writable writable = acquire_writable(&h);
  if (!writable.status.ok()) {
    if (h.open != 0) h.last_error = static_cast<int32_t>(writable.status.code);
    return -static_cast<int32_t>(writable.status.code);
  }
  // Taken over the current view (the gate reloaded a stale one), the bit
  // lands with the commit's header, so no other writer's flip is undone.
  FileHeader& header = h.database.header;
  // The header bit means "compression off", so turning compression on clears it. The other feature
  // bits are kept.
  header.feature_flags = on != 0 ? header.feature_flags & ~kFeatureCompressionOff
                                 : header.feature_flags | kFeatureCompressionOff;
  // The page frames hold their own copy of the switch. It is changed before land_setting so that
  // it agrees with the header when the commit runs.
  h.database.catalog.frames.compression_off = on != 0 ? 0 : 1;
  h.last_error = 0;
  const int32_t result = land_setting(h);
  release_writable(writable);
  return result;
}

int32_t get_column_stats_body(DatabaseHandle& h, const char* table, const char* column) {
  if (table == nullptr || column == nullptr) return store_error(&h, ErrorCode::invalid_argument, "%s", "");
  const TableRecord* record = schema_table_by_name(h.database.schema, table);
  if (record == nullptr) return store_error(&h, ErrorCode::table_not_found, "%s", "");
  const ColumnLookup found = find_column_by_name(*record, column);
  if (!found.found) return store_error(&h, ErrorCode::column_not_found, "%s", "");
  // Answers 1 for statistics on and 0 for off; errors are negative, so the two cannot be confused.
  return (record->columns[found.index].flags & kColumnFlagNoStats) != 0 ? 0 : 1;
}

int32_t get_page_compression_body(DatabaseHandle& h) {
  // Read from the header in memory, so a switch made inside an open transaction shows here before
  // it is committed.
  return (h.database.header.feature_flags & kFeatureCompressionOff) != 0 ? 0 : 1;
}

// The bounds are 12 hours below zero and 14 hours above, and both are themselves allowed: 840
// stays 840, 900 becomes 840, and -721 becomes -720.
int32_t clamp_zone_minutes(int32_t minutes) {
  if (minutes < kZoneMinutesLow) return kZoneMinutesLow;
  if (minutes > kZoneMinutesHigh) return kZoneMinutesHigh;
  return minutes;
}

}  // namespace zeq
