/*
 * Opens, commits and rolls back a handle's transaction, both for batches the host begins and for
 * the implicit one behind a streak of inserts. A begin snapshots the catalog, header and schema
 * into the TxnState, points the Database record at the transaction's row maps and pins the table
 * versions. A commit passes the write gate and the unique check, then writes the batch's pages and
 * row maps, the schema pages if they moved, and last the catalog. On the way the snapshot moves
 * from the TxnState into the write scope, so that a failing catalog commit can still put it back.
 */
#include "handle/transactions.h"

#include <cstddef>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/invariant.h"
#include "core/memory.h"
#include "database/commit_unique_check.h"
#include "database/version_pins.h"
#include "handle/handle_lock.h"
#include "handle/handle_view.h"
#include "handle/watch_calls.h"
#include "handle/write_batch.h"
#include "storage/file_header.h"
#include "storage/shadow_commit.h"
#include "table/rowmap_disk.h"

namespace zeq {

namespace {

// Shared by begin_txn and commit_locked, so that both refusals name the same way out.
constexpr const char* kPreviousCommitFailed =
    "the previous commit of this transaction failed: roll it back (zeq_rollback) and repeat the changes";

// Each path that closes a transaction calls this after finish_batch or discard_txn_state, so that
// the Database record stops naming a closed transaction's row maps. The comparison leaves pointers
// to a different array alone.
void detach_txn_rowmaps(DatabaseHandle& handle) {
  if (handle.database.txn_rowmaps == handle.write.txn.rowmaps) {
    handle.database.txn_rowmaps = nullptr;
    handle.database.txn_rowmap_count = nullptr;
  }
}

// counted_open makes this safe to repeat: a failed commit uncounts the transaction, and the
// rollback that follows finds 0 and leaves the process-wide switch as it is.
void uncount_open(DatabaseHandle& handle) {
  if (handle.write.counted_open == 0) return;
  handle.write.counted_open = 0;
  handle.database.catalog.counts_open_txn = 0;
  set_transaction_open_anywhere(false);
}

// Prefers the pins taken at the transaction's begin. The scope's pins can be older, since
// pin_all_tables keeps a set that is already active, and going back to them would also undo row
// map changes made before the begin.
void rollback_row_maps(DatabaseHandle& handle) {
  VersionPinSet& set = handle.view.snapshot_pins.active != 0 ? handle.view.snapshot_pins : handle.write.scope.pins;
  restore_pinned_versions(handle.database, handle.database.schema, set);
}

// Invariants 1, 2 and 4 of the open transaction, at its begin and at the
// calls that end it.
void check_txn_invariants(const DatabaseHandle& h) {
  ZEQ_INVARIANT(h.write.txn.open == 0 || h.write.gate_held != 0 || (h.path == nullptr && h.open_file == nullptr),
                "transactions 1: the gate is held while a transaction is open");
  ZEQ_INVARIANT(h.write.txn.open == 0 || (h.database.txn_rowmaps == h.write.txn.rowmaps && h.write.counted_open != 0),
                "transactions 2: an open transaction's row maps are the view's, and it is counted open");
  ZEQ_INVARIANT(h.write.aborted == 0 || h.write.txn.open != 0 || h.write.scope.commit_failed != 0,
                "transactions 4: the sticky abort lives inside a transaction or beside its failed commit");
}

// The caller closes the transaction first. `restored` decides what the later rollback does: true
// lets it just clear this state, false makes it reopen the handle record. A code of 0 is stored as
// io_error, because commits answer the negated code and 0 would read as success.
void mark_commit_failed(DatabaseHandle& handle, int32_t code, bool restored) {
  ZEQ_INVARIANT(handle.write.txn.open == 0, "transactions 3: a failed commit has closed its transaction");
  handle.write.scope.commit_failed = 1;
  handle.write.scope.commit_failed_code = code != 0 ? code : static_cast<int32_t>(ErrorCode::io_error);
  handle.write.failed_commit_restored = restored ? 1 : 0;
  handle.write.needs_reopen = restored ? 0 : 1;
}

// Whether the schema changed beyond the counters the row maps carry: a table
// or category added, dropped or altered by a step that left the write of the
// table records to the row write beside it. The column's runtime word is not
// stored.
bool schema_changed_beyond_counters(const Schema& before, const Schema& now) {
  // The equal table counts checked here let the loop below index both schemas with one t; the
  // column counts are compared before the column loop for the same reason.
  if (before.version != now.version || before.table_count != now.table_count ||
      before.category_count != now.category_count ||
      std::memcmp(before.categories, now.categories, sizeof before.categories) != 0) {
    return true;
  }
  // Each column is compared in two spans, the bytes before runtime_word and the bytes after it.
  // Were the word 4 bytes at offset 40 of a 64-byte record, the spans would be bytes 0 to 39 and
  // 44 to 63.
  constexpr uint64_t kWordAt = offsetof(ColumnRecord, runtime_word);
  constexpr uint64_t kAfterWord = kWordAt + sizeof(ColumnRecord::runtime_word);
  for (uint16_t t = 0; t < now.table_count; ++t) {
    TableRecord a = before.tables[t];
    TableRecord b = now.tables[t];
    if (a.column_count != b.column_count) return true;
    for (uint16_t c = 0; c < a.column_count; ++c) {
      const auto* x = reinterpret_cast<const uint8_t*>(&a.columns[c]);
      const auto* y = reinterpret_cast<const uint8_t*>(&b.columns[c]);
      if (std::memcmp(x, y, kWordAt) != 0 ||
          std::memcmp(x + kAfterWord, y + kAfterWord, sizeof(ColumnRecord) - kAfterWord) != 0) {
        return true;
      }
    }
    // a and b are copies, so they can be levelled without touching either schema. The two counters
    // are judged by next_ids_moved, and the column pointers may differ although the columns behind
    // them were just found equal; any other difference counts as a change.
    a.rowmap_length = b.rowmap_length;
    a.next_id = b.next_id;
    a.columns = b.columns = nullptr;
    if (std::memcmp(&a, &b, sizeof a) != 0) return true;
  }
  return false;
}

// Whether a table's counters moved in a way its saved row map cannot carry:
// the schema is written then. A map that covers a row carries a raised next
// id and length in its last page's catalog entry, and the open takes the
// larger of those and the table record's; a lowered counter (a table emptied,
// a map compacted) must reach the table record too, or the open would take the
// record's older, larger value.
bool next_ids_moved(const DatabaseHandle& handle) {
  const CatalogSnapshot& snapshot = handle.write.scope.snapshot;
  // In a transaction's commit, finish_batch has run by now and left a snapshot in the scope.
  // Without one there is nothing to compare with, and the decision to write the schema rests on
  // the caller's other signs.
  if (snapshot.active == 0) return false;
  const Schema& schema = handle.database.schema;
  if (snapshot.schema_copied != 0 && schema_changed_beyond_counters(snapshot.schema, schema)) return true;
  for (uint32_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& table = schema.tables[t];
    for (uint32_t i = 0; i < snapshot.next_id_count; ++i) {
      const SavedNextId& saved = snapshot.next_ids[i];
      if (saved.table_id != table.id) continue;
      // A next id of 0 counts as 1, so a counter that went from 0 to 1 is no move.
      const uint64_t was = saved.next_id == 0 ? 1 : saved.next_id;
      const uint64_t now = table.next_id == 0 ? 1 : table.next_id;
      if (now == was && saved.rowmap_length == table.rowmap_length) continue;
      // With a saved next id of 50, a present 1 returns true at once, as the map cannot carry a
      // lowered value. A present 60 with a length no shorter goes on to the next test and needs
      // the schema only if the loaded row map does not carry its counters.
      if (now < was || table.rowmap_length < saved.rowmap_length) return true;
      if (!rowmap_carries_counters(find_loaded_rowmap(handle.database.rowmaps, table.id))) return true;
    }
  }
  return false;
}

// Matches the two-letter name in either case and nothing longer: "ID" and "Id" pass, "idx" fails
// on the third byte. The tests run left to right and stop at the first mismatch, so nothing past
// the end of a shorter name is read.
bool has_number_id_column(const TableRecord& table) {
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const char* name = table.columns[c].name;
    if ((name[0] == 'i' || name[0] == 'I') && (name[1] == 'd' || name[1] == 'D') && name[2] == 0 &&
        table.columns[c].type == code_of(ColumnType::number)) {
      return true;
    }
  }
  return false;
}

// Steps after the gate; the caller holds the lock.
int32_t commit_locked(DatabaseHandle& h) ZEQ_REQUIRES(h.lock) {
  check_txn_invariants(h);
  // Every write holds the gate until its commit or rollback: without it and
  // without a transaction nothing was written since, and a commit would only
  // sync the frames the gate pass itself freed, which the next commit lands.
  if (h.read_only == 0 && h.write.txn.open == 0 && h.write.gate_held == 0 && h.batch.pending_batch == 0 &&
      h.write.schema_changed == 0 && h.write.scope.commit_failed == 0 && h.write.locked_conflict == 0 &&
      h.database.catalog.failed == 0) {
    // Nothing landed: the events of the last commit are not this one's.
    if (h.database.commit_hook != nullptr) {
      h.database.commit_hook->event_count = 0;
      h.database.commit_hook->events_overflowed = 0;
    }
    h.last_error = 0;
    h.message[0] = 0;
    return 0;
  }
  // A refusal leaves the transaction as it stands. When the gate stored no code the answer is
  // wrong_state, so a refused commit cannot answer 0.
  if (pass_write_gate(&h) == GateResult::refused) {
    return h.last_error != 0 ? -h.last_error : negated(ErrorCode::wrong_state);
  }
  if (h.write.scope.commit_failed != 0) {
    int32_t code = h.write.scope.commit_failed_code != 0 ? h.write.scope.commit_failed_code
                                                         : static_cast<int32_t>(ErrorCode::io_error);
    if (is_known_error_code(static_cast<uint32_t>(code)))
      store_error(&h, static_cast<ErrorCode>(code), "%s", kPreviousCommitFailed);
    return -code;
  }
  if (h.write.locked_conflict != 0) {
    // The flag can go because the failed-commit state takes over: the next commit stops at the
    // commit_failed test above and answers the stored transaction_conflict.
    h.write.locked_conflict = 0;
    h.write.locked_table_count = 0;
    if (h.write.txn.open != 0) {
      (void)discard_txn_state(h.write.txn);
      detach_txn_rowmaps(h);
      rollback_row_maps(h);
    }
    // Not marked as restored, even though the batch was dropped: the view was loaded before the
    // other writer's change, so the rollback has to reopen it.
    mark_commit_failed(h, static_cast<int32_t>(ErrorCode::transaction_conflict), false);
    return store_error(&h, ErrorCode::transaction_conflict,
                       "commit refused: another writer changed a table this handle locked (zeq_table_lock_acquire) "
                       "after this handle loaded its view; roll back and repeat the changes");
  }
  Database& db = h.database;
  if (db.catalog.failed != 0) {
    // Only a handle with neither a transaction nor a scope snapshot is marked for a reopen, as it
    // has nothing in memory to go back to. In the other cases rollback_txn finds the transaction
    // or the snapshot and restores from it.
    if (h.write.txn.open == 0 && h.write.scope.snapshot.active == 0) mark_commit_failed(h, 40002, false);
    return store_error(&h, ErrorCode::out_of_memory,
                       "out of memory while copying a page an open cursor reads: nothing was saved; roll back "
                       "(zeq_rollback), close cursors you no longer need, and repeat the changes");
  }
  // This refusal comes before anything is written and leaves an open transaction open, so the host
  // can set the id mode and commit again. A table dropped since it was staged is not found by its
  // id and is passed over.
  for (uint32_t i = 0; i < h.write.id_staging_count && i < kIdStagingTables; ++i) {
    const TableRecord* table = schema_table_by_id(db.schema, h.write.id_staging[i]);
    if (table == nullptr || table->id_rule != kIdRuleNone || !has_number_id_column(*table)) continue;
    // The length is bounded by the field, so a name that fills it without a closing zero is still
    // printed correctly.
    const int length = static_cast<int>(strnlen(table->name, sizeof table->name));
    return store_error(&h, ErrorCode::wrong_state,
                       "table %.*s: an id column without a rule (the import's staging): zeq_set_id_mode(ZEQ_ID_AUTO "
                       "or ZEQ_ID_MANUAL) before the commit",
                       length, table->name);
  }
  // finish_batch hands this hook to batch_write_pages, so it has to be in place before the batch
  // is written.
  h.write.txn.progress = ProgressHook{&progress_may_continue, &h};

  if (h.write.txn.open != 0) {
    end_insert_streak(h);
    const int32_t unique = check_unique_at_commit(h);
    if (unique < 0) {
      // Nothing was written: the snapshot goes back now and the failure is
      // remembered until the rollback.
      char message[kHandleMessageBytes];
      // The steps that undo the transaction can overwrite the handle's message; the copy keeps the
      // text of the violation for the host.
      std::memcpy(message, h.message, sizeof message);
      (void)discard_txn_state(h.write.txn);
      detach_txn_rowmaps(h);
      rollback_row_maps(h);
      mark_commit_failed(h, -unique, true);
      h.last_error = -unique;
      std::memcpy(h.message, message, sizeof message);
      return unique;
    }
    // Has to be set before finish_batch writes the pages: batch_settle_kept deals with the kept
    // ones further down, once the outcome of the catalog commit is known.
    h.write.txn.batch.keep_written = 1;
    // The saves below stamp each map's counters; the ones that moved mark
    // their maps' last pages for it.
    Status finished = carry_rowmap_counters(db.catalog, db.rowmaps, db.schema);
    if (finished.ok()) {
      // If the scope has no snapshot yet, the transaction's own moves there. next_ids_moved
      // compares against it, and restore_pinned_catalog needs it if the catalog commit fails.
      // finish_batch closes the transaction on success and on failure alike; the other branch has
      // to discard it itself.
      finished = finish_batch(h.write.txn, &h.write.scope.snapshot);
    } else {
      (void)discard_txn_state(h.write.txn);
    }
    detach_txn_rowmaps(h);
    if (!finished.ok()) {
      rollback_row_maps(h);
      mark_commit_failed(h, static_cast<int32_t>(finished.code), false);
      return store_error(&h, finished.code, "%s", "");
    }
  }

  // Three things can ask for the schema pages: the flag set by earlier writes,
  // save_changed_rowmaps through the pointer, and counters the row maps cannot carry. Every step
  // is guarded by status, so the first failure skips the remaining writes.
  bool changed = h.write.schema_changed != 0;
  Status status = save_changed_rowmaps(db, &changed);
  if (status.ok() && next_ids_moved(h)) changed = true;
  if (status.ok() && changed) status = write_schema_pages(db);
  if (status.ok()) {
    // The rows are read as the transaction leaves them, before the catalog
    // makes them visible to others.
    watch_run_at_commit(h, h.write.schema_changed != 0);
    // Cleared only after the watches were told of it in the call above.
    h.write.schema_changed = 0;
    status = commit_catalog(db.file, db.header, db.catalog, handle_lease_owner(h), h.view.seen_commit_stamp,
                            h.write.locked_table_count != 0 ? h.write.locked_tables : nullptr,
                            h.write.locked_table_count, &db.schema, &db.commit_track);
  }
  // Pages that landed are what their frames now hold: the next transaction
  // reads them from the shared cache instead of decoding them again.
  batch_settle_kept(h.write.txn.batch, &db.file, &db.catalog, status.ok());
  if (status.ok()) {
    // The registry is what the file now holds.
    if (db.commit_hook != nullptr) db.commit_hook->changed = 0;
    h.write.scope.commit_failed = 0;
    h.write.scope.commit_failed_code = 0;
    h.view.seen_commit_time = db.header.last_commit_time;
    h.write.locked_table_count = 0;
    // The snapshot and the pins are let go only here: until the catalog has landed they are the
    // way back.
    drop_txn_pin(h);
    release_write_gate(h);
    h.last_error = 0;
    h.message[0] = 0;
    return 0;
  }
  // Failed after writing began.
  if (db.commit_hook != nullptr) {
    db.commit_hook->event_count = 0;  // nothing landed: nothing to report
    db.commit_hook->events_overflowed = 0;
  }
  const int32_t code = static_cast<int32_t>(status.code);
  if (h.open != 0 && is_known_error_code(status.code)) {
    // The thread's last error supplies the text only if its code is the one that failed here;
    // otherwise it may stem from an unrelated earlier call and the message stays empty.
    store_error(&h, status.code, "%s",
                thread_last_error().code == static_cast<uint32_t>(code) ? thread_last_error().message : "");
  }
  if (h.write.scope.snapshot.active != 0) {
    restore_pinned_catalog(h);
    h.write.locked_table_count = 0;
  }
  mark_commit_failed(h, code, false);
  // Set again because the store_error above is skipped for a closed handle or an unknown code. A
  // code of 0 becomes io_error, so the answer is negative on this path.
  h.last_error = code != 0 ? code : static_cast<int32_t>(ErrorCode::io_error);
  return -h.last_error;
}

}  // namespace

// ---- Begin -----------------------------------------------------------------------------

Status txn_state_init(TxnState& out, Database& database) {
  out = TxnState{};
  CatalogHolder& holder = database.catalog;
  if (holder.failed != 0) return status_of(ErrorCode::out_of_memory);
  Status status = open_catalog_snapshot(&out.snapshot, holder, database.header, &database.schema);
  if (status.ok()) {
    status = snapshot_copy_schema(out.snapshot, database.schema);
    // The snapshot is freed before `out` is reset below, because the reset would lose the only
    // record of it.
    if (!status.ok()) free_catalog_snapshot(out.snapshot);
  }
  if (!status.ok()) {
    out = TxnState{};
    return status;
  }
  // The snapshot now holds the present catalog version. Unsharing gives the live catalog its own
  // copy, so that the transaction's changes do not reach the version a rollback puts back.
  if (catalog_unshare(holder) == nullptr) {
    free_catalog_snapshot(out.snapshot);
    out = TxnState{};
    return status_of(ErrorCode::out_of_memory);
  }
  out.batch.begin_catalog = out.snapshot.version;
  // Page numbers from here on are the transaction's own: a catalog of 100 entries at the begin
  // gives 100, so page 100 and above were added since.
  out.batch.first_new_page = catalog_entry_count(holder);
  out.batch.slot_limit = kTxnMaxBatchPages;
  out.database = &database;
  out.file = &database.file;
  out.header = &database.header;
  out.holder = &holder;
  out.schema = &database.schema;
  // Set last, when nothing can fail any more: callers test `open` alone, and each error path above
  // returns a state in which it is 0.
  out.open = 1;
  return status_ok();
}

// Two sets with different starts. The scope's pins keep their first start if they are already
// active, while snapshot_pins belong to the transaction beginning now. restore_pinned_catalog goes
// back to the former, rollback_row_maps prefers the latter, and drop_txn_pin releases both.
void pin_all_tables(DatabaseHandle& handle) {
  if (handle.write.scope.pins.active == 0) {
    begin_snapshot(handle.database, handle.write.scope.pins);
    handle.database.scope_pins = &handle.write.scope.pins;
  }
  begin_snapshot(handle.database, handle.view.snapshot_pins);
}

int32_t begin_txn(DatabaseHandle* handle) {
  if (!handle_valid(handle)) return negated(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  // Rows of an implicit batch are committed first, so the new transaction does not contain them.
  // This comes before the lock because commit_pending_batch takes it itself; if it fails, its code
  // is the answer and nothing is begun.
  if (const int32_t settled = settle_pending_batch(h); settled < 0) return settled;
  exclusive_enter(h);
  int32_t result = 0;
  // An aborted transaction is deliberately not caught here: it goes on to the gate, which refuses
  // it.
  if (h.write.txn.open != 0 && h.write.aborted == 0) {
    result = store_error(&h, ErrorCode::wrong_state,
                         "a batch is already open on this handle: commit it (zeq_commit) or roll it back "
                         "(zeq_rollback) before beginning another");
  } else if (h.write.scope.commit_failed != 0) {
    result = store_error(&h, ErrorCode::wrong_state, "%s", kPreviousCommitFailed);
  } else {
    // The gate may already be held for earlier writes that are not committed yet. If the begin
    // fails, only a gate taken by this call is given back.
    const bool held_before = h.write.gate_held != 0;
    if (pass_write_gate(&h) == GateResult::refused) {
      result = h.last_error != 0 ? -h.last_error : negated(ErrorCode::wrong_state);
    } else if (h.write.txn.open != 0) {
      result = negated(ErrorCode::internal_error);  // an open transaction passes the gate only when not aborted
    } else {
      Status status = txn_state_init(h.write.txn, h.database);
      if (!status.ok()) {
        result = store_error(&h, status.code, "%s", "");
        if (!held_before) release_write_gate(h);
      } else {
        h.database.txn_rowmaps = h.write.txn.rowmaps;
        h.database.txn_rowmap_count = &h.write.txn.rowmap_count;
        pin_all_tables(h);
        set_transaction_open_anywhere(true);
        h.write.counted_open = 1;
        h.database.catalog.counts_open_txn = 1;
        // The overlay lets the handle's reads find pages that so far exist only in the batch.
        h.write.overlay = PageSource{&h, &batch_page_lookup, &batch_table_pending};
        h.last_error = 0;
        check_txn_invariants(h);
      }
    }
  }
  handle_lock_release(h);
  return result;
}

// ---- The builder streak's implicit batch ---------------------------------------------------

Status begin_implicit_batch(DatabaseHandle& h) {
  // Does the same set-up as begin_txn but takes neither the lock nor the gate, so the caller must
  // hold both.
  Status status = txn_state_init(h.write.txn, h.database);
  if (!status.ok()) {
    free_insert_lookups(h.batch.lookups);
    return status;
  }
  h.database.txn_rowmaps = h.write.txn.rowmaps;
  h.database.txn_rowmap_count = &h.write.txn.rowmap_count;
  pin_all_tables(h);
  set_transaction_open_anywhere(true);
  h.write.counted_open = 1;
  h.database.catalog.counts_open_txn = 1;
  h.write.overlay = PageSource{&h, &batch_page_lookup, &batch_table_pending};
  h.batch.pending_batch = 1;
  return status_ok();
}

int32_t commit_pending_batch(DatabaseHandle& h) {
  // A cheap way out without the lock. The flag is tested again under the lock, since another
  // thread may have settled the batch in between.
  if (h.batch.pending_batch == 0) return 0;
  // commit_handle enters the lock a second time further down, which the owner may do. Because of
  // this outer hold, the host's commit callback runs here with the lock still held.
  exclusive_enter(h);
  int32_t result = 0;
  if (h.batch.pending_batch != 0) {
    // The commit writes the batch and the row maps and closes the implicit
    // transaction; a failure restores the view and is the caller's answer.
    result = commit_with_callback(&h);
    end_insert_streak(h);
    h.write.overlay = PageSource{};
    // The builder's pointer into the row map cache is looked up anew, as the commit may have
    // changed what the cache holds. A builder that had no map stays without one.
    if (h.batch.builder.table_id != 0)
      h.batch.builder.rowmap = h.batch.builder.rowmap != nullptr
                                   ? find_cached_rowmap(h.database.rowmaps, h.batch.builder.table_id)
                                   : nullptr;
    if (result < 0) {
      h.last_error = -result;
      // A message the commit stored itself is kept; the general text only fills an empty one.
      if (h.message[0] == 0) {
        store_error(&h, static_cast<ErrorCode>(-result),
                    "the rows of the last run of inserts could not be written (%s): they are not in the file",
                    error_name(static_cast<ErrorCode>(-result)));
      }
    }
  }
  handle_lock_release(h);
  return result;
}

// ---- Finish and discard -----------------------------------------------------------------

Status finish_batch(TxnState& txn, CatalogSnapshot* scope_snapshot) {
  if (txn.open == 0) return status_of(ErrorCode::wrong_state);
  Status status = batch_write_pages(txn, txn.progress);
  // Freed whether or not the write succeeded; the row maps saved below do not need these pages.
  batch_free_pages(txn.batch);
  if (status.ok() && txn.database != nullptr) {
    RowMapCache& cache = txn.database->rowmaps;
    for (uint32_t k = 0; k < txn.rowmap_count && status.ok(); ++k) {
      TableRowMap* rowmap = txn.rowmaps[k];
      // The table id is found through the map's position in the cache, so a pointer outside the
      // cache's array has to be skipped. A map at cache.rowmaps + 3 belongs to table_ids[3].
      if (rowmap == nullptr || cache.rowmaps == nullptr || rowmap < cache.rowmaps ||
          rowmap >= cache.rowmaps + cache.count) {
        continue;
      }
      const uint16_t table_id = cache.table_ids[rowmap - cache.rowmaps];
      if (rowmap->version == nullptr || rowmap->version->covered == 0 || !rowmap_has_dirty_pages(*rowmap)) continue;
      status = save_table_rowmap(*txn.file, *txn.header, *txn.holder, *rowmap, table_id);
    }
  }
  if (!status.ok()) return batch_release(txn, status);
  if (scope_snapshot != nullptr && scope_snapshot->active == 0) {
    *scope_snapshot = txn.snapshot;
    // Emptying the source leaves the scope as the snapshot's one owner, so closing the transaction
    // cannot free it. If the scope already held a snapshot, that older one stays and the
    // transaction's is freed instead.
    txn.snapshot = CatalogSnapshot{};
  } else {
    free_catalog_snapshot(txn.snapshot);
  }
  close_txn_records(txn);
  return status_ok();
}

Status discard_txn_state(TxnState& txn) {
  if (txn.open == 0) return status_of(ErrorCode::wrong_state);
  return batch_release(txn, status_ok());
}

// Goes back to the start of the scope, which can lie before the transaction's begin. Does nothing
// without a scope snapshot. The schema is restored first, because restore_pinned_versions works
// from it.
void restore_pinned_catalog(DatabaseHandle& handle) {
  if (handle.write.scope.snapshot.active == 0) return;
  Database& db = handle.database;
  restore_catalog_snapshot(handle.write.scope.snapshot, db.catalog, &db.header, &db.schema);
  free_catalog_snapshot(handle.write.scope.snapshot);
  // Released without being restored: the scope's pins reach at least as far back and are put back
  // next.
  if (handle.view.snapshot_pins.active != 0) release_pin_set(&db, handle.view.snapshot_pins);
  restore_pinned_versions(db, db.schema, handle.write.scope.pins);
}

// Lets everything go without restoring, so it belongs after a commit that landed.
void drop_txn_pin(DatabaseHandle& handle) {
  free_catalog_snapshot(handle.write.scope.snapshot);
  release_pin_set(&handle.database, handle.view.snapshot_pins);
  release_pin_set(&handle.database, handle.write.scope.pins);
}

// Runs the six-argument overload with the batch's pages as a source, so that rows not yet written
// to the file are checked too, and copies the report's message into the handle.
int32_t check_unique_at_commit(DatabaseHandle& handle) {
  UniqueCheckReport report;
  PageSource pages = txn_batch_pages(handle.write.txn);
  const int32_t result = check_unique_at_commit(handle.database, handle.write.txn, handle.settings.unique_enforced,
                                                &pages, &report, &handle.write.unique_keys);
  if (result < 0) {
    store_error(&handle, static_cast<ErrorCode>(-result), "%s", report.message);
  }
  return result;
}

// ---- Commit --------------------------------------------------------------------------------

int32_t commit_handle(DatabaseHandle* handle) {
  if (!handle_valid(handle)) return negated(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  exclusive_enter(h);
  const int32_t result = commit_locked(h);
  // A refusal such as the id rule's leaves the transaction open, and it must then stay counted as
  // open.
  if (h.write.txn.open == 0) uncount_open(h);
  handle_lock_release(h);
  return result;
}

int32_t commit_with_callback(DatabaseHandle* handle) {
  const int32_t result = commit_handle(handle);
  if (result != 0) return result;
  CommitHook* hook = handle->database.commit_hook;
  // A commit whose events could not all be kept is told to the host as well.
  if (handle->open != 0 && hook != nullptr && hook->on_commit != nullptr &&
      (hook->event_count > 0 || hook->events_overflowed != 0) && hook->inside_callback == 0) {
    // Calls the host makes from the callback can change last_error; the commit's own value is put
    // back afterwards. inside_callback meanwhile keeps a nested commit from reporting again and
    // makes rollback_txn refuse.
    const int32_t saved = handle->last_error;
    hook->inside_callback = 1;
    hook->on_commit(handle, hook->on_commit_user);
    hook->inside_callback = 0;
    handle->last_error = saved;
  }
  return 0;
}

// ---- Rollback ------------------------------------------------------------------------------

int32_t rollback_txn(DatabaseHandle* handle, uint8_t host_rollback) {
  if (!handle_valid(handle)) return negated(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  if (h.database.commit_hook != nullptr && h.database.commit_hook->inside_callback != 0) {
    return store_error(&h, ErrorCode::wrong_state,
                       "inside the commit callback (zeq_on_commit) this handle reads only; the commit has landed");
  }
  exclusive_enter(h);
  check_txn_invariants(h);
  // What the write kept in reserve is for this: the reopen and the watches'
  // reload below.
  give_back_reopen_reserve(h);
  h.write.aborted = 0;
  h.write.aborting_code = 0;
  int32_t result = 0;
  if (h.write.txn.open != 0) {
    // Read before the streak is ended, because the choice below still needs it.
    const uint8_t was_pending = h.batch.pending_batch;
    end_insert_streak(h);
    expect_success(discard_txn_state(h.write.txn));
    detach_txn_rowmaps(h);
    // The discard above went back to the transaction's begin. For an implicit batch the host never
    // began one itself, so its rollback means everything since the last commit, and the scope's
    // snapshot is put back too. Internal rollbacks stop at the begin.
    if (host_rollback != 0 && was_pending != 0 && h.write.scope.snapshot.active != 0) {
      restore_pinned_catalog(h);
    } else {
      rollback_row_maps(h);
    }
    if (h.batch.builder.table_id != 0) {
      // The restore may have replaced the map the builder pointed to, so it is fetched again; null
      // if that fails.
      Outcome<TableRowMap*> rowmap = database_rowmap(h.database, h.batch.builder.table_id);
      h.batch.builder.rowmap = rowmap.status.ok() ? rowmap.value : nullptr;
    }
  } else if (h.write.scope.commit_failed != 0) {
    if (h.write.needs_reopen == 0 && h.write.failed_commit_restored != 0) {
      h.write.scope.commit_failed = 0;
      h.write.scope.commit_failed_code = 0;
      h.write.failed_commit_restored = 0;
    } else {
      result = reopen_handle_record(h);
    }
  } else if (h.write.scope.snapshot.active == 0) {
    if (h.database.catalog.failed != 0 || h.write.needs_reopen != 0 || h.write.gate_held != 0) {
      // Writes made outside a batch and not committed live only in memory.
      result = reopen_handle_record(h);
    } else {
      // The refusal does not return early: the clean-up below runs for every branch, and
      // last_error is kept because result is not 0.
      result = store_error(&h, ErrorCode::invalid_argument, "nothing to roll back: no batch is open on this handle");
    }
  } else {
    restore_pinned_catalog(h);
  }
  h.write.overlay = PageSource{};
  if (h.open != 0) watch_after_rollback(h);
  // A compression switch set inside the batch goes back with the header.
  h.database.catalog.frames.compression_off = (h.database.header.feature_flags & kFeatureCompressionOff) != 0 ? 1 : 0;
  if (result == 0) h.last_error = 0;
  uncount_open(h);
  release_write_gate(h);
  handle_lock_release(h);
  return result;
}

// True when no transaction is open, as there is nothing to flush. On failure the pages not yet
// flushed stay in the batch and the error is stored in the handle.
bool wait_batch_flushed(DatabaseHandle& handle) {
  if (handle.write.txn.open == 0) return true;
  // Flushes slot 0 until no slot is left. This relies on each successful batch_flush_page taking
  // its page out of the slots: with 3 slots filled it runs three times.
  while (handle.write.txn.batch.slot_count > 0) {
    Status status = batch_flush_page(handle.write.txn, handle.write.txn.batch.slot_page_numbers[0]);
    if (!status.ok()) {
      store_error(&handle, status.code, "%s", "");
      return false;
    }
  }
  return true;
}

void rollback_keeping_error(DatabaseHandle& h) {
  const int32_t code = h.last_error;
  char message[kHandleMessageBytes];
  // Copied to the stack because rollback_txn sets last_error to 0 when it succeeds, and its
  // restore or reopen can overwrite the message.
  std::memcpy(message, h.message, sizeof message);
  (void)rollback_txn(&h, 0);
  h.last_error = code;
  std::memcpy(h.message, message, sizeof message);
}

}  // namespace zeq
