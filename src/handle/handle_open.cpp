/*
 * Builds a handle around an opened or newly created database file and takes it down again. Open
 * and create both obtain a Database record and give it to make_handle, which becomes its owner;
 * the watch registry is loaded before the caller gets the handle. The create calls first run the
 * caller's set-up under a write token and commit it. An open or create that fails closes what it
 * had built and returns null, with the code in the last open error or, for create_built, in *code.
 * close_impl lands or discards pending writes while the lock, gate and path still exist, then
 * releases these, the database record and the handle.
 */
#include "handle/handle_open.h"

#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "database/version_pins.h"
#include "handle/cursor_list.h"
#include "handle/handle_lock.h"
#include "handle/handle_view.h"
#include "handle/transactions.h"
#include "handle/watch_calls.h"
#include "handle/write_batch.h"
#include "storage/file_layer.h"

namespace zeq {

namespace {

// Names gathered in one pass of drop_leftover_temp_tables. A full pass means more may remain, so
// another follows.
constexpr uint32_t kTempCollect = 64;

// Open steps 3 to 8 over an opened record; null (last open error set, the
// record closed) when memory is refused.
DatabaseHandle* make_handle(Database& db, const char* path, bool read_only, const HandleServices* services) {
  // open_common and create_impl leave invalid_argument stored until this point; clearing it here
  // means a handle that opens without trouble leaves 0 behind.
  set_last_open_error(0);
  DatabaseHandle* h = handle_alloc();
  if (h == nullptr) {
    set_last_open_error(static_cast<int32_t>(ErrorCode::out_of_memory));
    close_database(db);
    return nullptr;
  }
  h->services = opened_services(services);
  // Set after the services record is assigned, which would overwrite it, and set whatever services
  // the caller gave: settle_pending_batch reaches the commit through it.
  h->services.settle_batch = &commit_pending_batch;
  h->database = db;
  // Emptying the caller's record leaves the handle as the file's one owner. That is why the later
  // failure below closes h->database, and why callers do not close db after a null return.
  db = Database{};
  database_fix_pointers(h->database);
  ++h->view.change_count;
  h->view.reader_lock_dropped = 0;
  h->open = 1;
  h->read_only = read_only ? 1 : 0;
  h->view.seen_commit_time = h->database.header.last_commit_time;
  // The reader page comes with the first row read by number.
  h->path = dup_cstring(path);
  if (h->path == nullptr) {
    close_database(h->database);
    h->open = 0;
    handle_free(h);
    set_last_open_error(static_cast<int32_t>(ErrorCode::out_of_memory));
    return nullptr;
  }
  h->lock = handle_lock_new();  // a refused lock leaves the handle for one thread
  // Taken from the same header as the view, so the write gate's later comparison shows whether
  // another commit came in since this load.
  h->view.seen_commit_stamp = h->database.header.commit_stamp;
  h->open_file = register_open_file(h->database.file);
  h->write.gate_held = 0;
  return h;
}

// Every open handle has its watch registry; a handle that cannot load it
// does not open.
bool load_watches_or_close(DatabaseHandle* h) {
  // The lock is left before close_impl, which deletes it. The code is stored after the close, so
  // it stands as the last open error whatever the close itself runs into.
  exclusive_enter(*h);
  const Status loaded = watch_load_registry(*h, false);
  handle_lock_release(*h);
  if (loaded.ok()) return true;
  close_impl(h);
  set_last_open_error(static_cast<int32_t>(loaded.code));
  return false;
}

DatabaseHandle* open_common(const char* path, bool read_only, const HandleServices* services) {
  set_last_open_error(static_cast<int32_t>(ErrorCode::invalid_argument));
  if (path == nullptr) return nullptr;
  Database db;
  const uint64_t mark = view_cost_mark();
  Status status = open_database(path, read_only, &db);
  if (!status.ok()) {
    set_last_open_error(static_cast<int32_t>(status.code));
    return nullptr;
  }
  DatabaseHandle* h = make_handle(db, path, read_only, services);
  if (h == nullptr) return nullptr;
  if (!load_watches_or_close(h)) return nullptr;
  note_view_cost(*h, h->database, mark);
  // Dropping a table is a write, so a read-only open leaves spills alone. A drop that fails does
  // not fail the open.
  if (!read_only) drop_leftover_temp_tables(*h);
  return h;
}

// The set-up arrives as the address of a function pointer, because a void* cannot portably carry
// the function pointer itself. A null one counts as success, so create still goes on to commit.
Outcome<uint64_t> ensure_under_token(void* setup, DatabaseHandle& token) {
  Outcome<uint64_t> out;
  if (setup != nullptr) out.status = (*static_cast<EnsureSystemTables*>(setup))(token);
  return out;
}

}  // namespace

// Needs at least one digit after the prefix and writes *number only on success. The range check
// after every digit keeps n within 32 bits before the next multiplication, so the 64-bit sum
// cannot overflow. "tmpq-42" gives 4, then 42; "tmpq-4294967296" reaches 429496729, then
// 4294967296, and is refused. Leading zeros pass: "tmpq-007" gives 7.
bool spill_table_number(const char* name, uint32_t* number) {
  if (name == nullptr || std::strncmp(name, "tmpq-", 5) != 0 || name[5] == 0) return false;
  uint64_t n = 0;
  for (const char* p = name + 5; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > UINT32_MAX) return false;
  }
  *number = static_cast<uint32_t>(n);
  return true;
}

// Works in passes: names are first copied out of the schema, then dropped, because a drop changes
// the table list being walked. With 150 droppable spills the passes take 64, 64 and 22, and the
// short third pass ends the loop.
void drop_leftover_temp_tables(DatabaseHandle& handle) {
  const SpillDrop drop = handle.services.spill_drop;
  if (drop == nullptr) return;
  for (;;) {
    char names[kTempCollect][kDropNameBytes];
    uint32_t count = 0;
    const Schema& schema = handle.database.schema;
    for (uint32_t t = 0; t < schema.table_count && count < kTempCollect; ++t) {
      const TableRecord& table = schema.tables[t];
      const size_t length = strnlen(table.name, sizeof table.name);
      if (table.kind != kTableKindOrdinary || length < 5 || length > 32 || std::memcmp(table.name, "tmpq-", 5) != 0) {
        continue;
      }
      std::memcpy(names[count], table.name, length);
      names[count][length] = 0;
      // A spill whose maker still holds its byte is that handle's to drop.
      uint32_t number = 0;
      // Skipping leaves count as it is, so the next candidate overwrites this slot.
      if (spill_table_number(names[count], &number) && spill_byte_held(handle.database.file, number)) continue;
      ++count;
    }
    if (count == 0) return;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < count; ++i) {
      exclusive_enter(handle);
      if (drop(handle, names[i]).ok()) ++dropped;
      handle_lock_release(handle);
    }
    // A pass that dropped nothing ends the loop too; otherwise 64 tables that refuse to go would
    // be collected again forever.
    if (dropped == 0 || count < kTempCollect) return;
  }
}

namespace {

// Runs after close_impl has tried to commit, since a gate still held makes it return. The queue is
// emptied before that check, so names passed over here are not tried again by this handle.
void drop_listed_spills(DatabaseHandle& h) {
  const SpillDrop drop = h.services.spill_drop;
  const uint8_t count = h.statements.drop_queue_count;
  h.statements.drop_queue_count = 0;
  // Inside an open transaction (or with the gate held for writes that did not
  // land) the spills stay, for the next open to clear.
  if (drop == nullptr || h.write.txn.open != 0 || h.write.gate_held != 0 || h.read_only != 0 || h.write.aborted != 0)
    return;
  for (uint32_t i = 0; i < count && i < kDropQueueNames; ++i) {
    // One byte longer than a queue slot and zero-filled, so a name that fills its slot is still
    // terminated.
    char name[kDropNameBytes + 1] = {};
    std::memcpy(name, h.statements.drop_queue[i], kDropNameBytes);
    exclusive_enter(h);
    (void)drop(h, name);
    handle_lock_release(h);
  }
}

}  // namespace

DatabaseHandle* open_impl(const char* path, const HandleServices* services) {
  return open_common(path, false, services);
}
DatabaseHandle* open_readonly_impl(const char* path, const HandleServices* services) {
  return open_common(path, true, services);
}

DatabaseHandle* create_impl(const char* path, EnsureSystemTables setup, const HandleServices* services) {
  set_last_open_error(static_cast<int32_t>(ErrorCode::invalid_argument));
  if (path == nullptr) return nullptr;
  Database db;
  const uint64_t mark = view_cost_mark();
  Status status = create_database(path, &db);
  if (!status.ok()) {
    set_last_open_error(static_cast<int32_t>(status.code));
    return nullptr;
  }
  // The file is this create's own from here on: a create that fails leaves
  // nothing behind, so the same path can be tried again.
  DatabaseHandle* h = make_handle(db, path, false, services);
  if (h == nullptr) {
    (void)file_remove_utf8(path);
    return nullptr;
  }
  note_view_cost(*h, h->database, mark);
  h->write.schema_changed = 1;
  int64_t made = run_under_write_token(h, setup != nullptr ? &setup : nullptr, &ensure_under_token);
  if (made >= 0) made = commit_with_callback(h);
  if (made < 0) {
    // Read before close_impl, which frees the handle. io_error stands in when the handle stored no
    // code.
    set_last_open_error(h->last_error != 0 ? h->last_error : static_cast<int32_t>(ErrorCode::io_error));
    close_impl(h);
    (void)file_remove_utf8(path);
    return nullptr;
  }
  if (!load_watches_or_close(h)) return nullptr;
  return h;
}

namespace {

// Packs the callback and its argument into the single pointer that run_under_write_token passes
// on.
struct BuildCall {
  CreateBuild build;
  void* argument;
};

Outcome<uint64_t> build_under_token(void* call, DatabaseHandle& token) {
  const BuildCall& c = *static_cast<BuildCall*>(call);
  Outcome<uint64_t> out;
  out.status = c.build(c.argument, token);
  return out;
}

}  // namespace

DatabaseHandle* create_built(const char* path, const HandleServices* services, CreateBuild build, void* argument,
                             ErrorCode* code, char* message) {
  *code = ErrorCode::invalid_argument;
  if (message != nullptr) message[0] = 0;
  if (path == nullptr || build == nullptr) return nullptr;
  Database db;
  const uint64_t mark = view_cost_mark();
  Status status = create_database(path, &db);
  if (!status.ok()) {
    *code = status.code;
    return nullptr;
  }
  DatabaseHandle* h = make_handle(db, path, false, services);
  if (h == nullptr) {
    *code = ErrorCode::out_of_memory;
    (void)file_remove_utf8(path);
    return nullptr;
  }
  note_view_cost(*h, h->database, mark);
  BuildCall call{build, argument};
  int64_t made = run_under_write_token(h, &call, &build_under_token);
  if (made >= 0) made = commit_with_callback(h);
  if (made >= 0) {
    exclusive_enter(*h);
    const Status loaded = watch_load_registry(*h, false);
    handle_lock_release(*h);
    // A registry failure is folded into made, so the block below handles set-up, commit and
    // registry alike. With no code stored in the handle, 31701 becomes made = -31701 and then
    // failed = 31701.
    if (!loaded.ok()) made = -static_cast<int64_t>(loaded.code);
  }
  if (made < 0) {
    const int32_t failed = h->last_error != 0 ? h->last_error : static_cast<int32_t>(-made);
    *code = is_known_error_code(static_cast<uint32_t>(failed)) ? static_cast<ErrorCode>(failed) : ErrorCode::io_error;
    // Copies the full kHandleMessageBytes, so the caller's buffer must be that large, and must
    // happen before the close frees the text.
    if (message != nullptr) std::memcpy(message, h->message, kHandleMessageBytes);
    close_impl(h);
    (void)file_remove_utf8(path);
    return nullptr;
  }
  *code = ErrorCode::none;
  return h;
}

void close_impl(DatabaseHandle* handle) {
  if (!handle_valid(handle)) return;
  DatabaseHandle& h = *handle;
  // Open results keep their rows (listings) or answer 31601 from here on;
  // none is in a call once this returns.
  cursor_list_detach_all(h);
  // A builder streak's rows land before the handle goes (a failed settle
  // leaves the file as it was before the streak's batch).
  (void)settle_pending_batch(h);
  // Writes made outside a batch and settled land before the handle goes.
  if (h.write.txn.open == 0 && h.write.gate_held != 0 && h.write.scope.commit_failed == 0 && h.write.aborted == 0 &&
      h.read_only == 0) {
    // A commit that fails is rolled back, so the unsettled writes do not outlive the handle.
    if (commit_with_callback(&h) != 0) (void)rollback_txn(&h, 0);
  }
  drop_listed_spills(h);
  // A transaction still open at close is discarded, not committed. The record's row-map pointers
  // are cleared with it so that no later step follows them.
  if (h.write.txn.open != 0) {
    (void)discard_txn_state(h.write.txn);
    h.database.txn_rowmaps = nullptr;
    h.database.txn_rowmap_count = nullptr;
  }
  if (h.write.counted_open != 0) {
    h.write.counted_open = 0;
    h.database.catalog.counts_open_txn = 0;
    set_transaction_open_anywhere(false);
  }
  release_handle_pins(h);
  free_insert_lookups(h.batch.lookups);
  builder_clear(h.batch.builder);
  // Before the file's last use goes: that frees the file's cached pages.
  shared_page_release(&h.reader.lease);
  h.reader.current = CurrentRow{};
  h.reader.view = nullptr;
  mem_free(h.reader.page);
  h.reader.page = nullptr;
  // Must come before the file is closed, because the writer byte is held on it. A handle without
  // the gate passes through unchanged.
  release_write_gate(h);
  release_open_file(h.open_file);
  h.open_file = nullptr;
  mem_free(h.path);
  h.path = nullptr;
  if (h.services.stats_manager_free != nullptr) h.services.stats_manager_free(h.services.stats_manager);
  h.services.stats_manager = nullptr;
  h.services.stats_manager_free = nullptr;
  h.services.stats_page_read_hook = nullptr;
  h.services.stats_predicate_hook = nullptr;
  h.services.stats_query_run_hook = nullptr;
  close_database(h.database);
  // The settle, the commit and the spill drops above enter this lock, so it can go only after
  // them.
  handle_lock_delete(h.lock);
  h.lock = nullptr;
  h.open = 0;
  handle_free(handle);
}

}  // namespace zeq
