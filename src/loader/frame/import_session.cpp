/*
 * Carries an import's state from opening its transaction to commit or rollback, with the helpers
 * that create the target table and look up its columns. import_begin opens the transaction and
 * resets the session's counters; rows then go in, import_note_insert and import_update_row keeping
 * track of whether the ids still rise; import_finish settles the id column, commits and refreshes
 * statistics. import_fail is the other way out. The session's began flag joins the two exits:
 * whichever one rolls back clears it, so a later import_fail only reports. The unique-enforcement
 * setting is borrowed from the handle and handed back on both exits.
 */
#include "loader/frame/import_session.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "database/commit_unique_check.h"
#include "calls/property_calls.h"
#include "calls/statement_calls.h"
#include "handle/handle_lock.h"
#include "handle/progress.h"
#include "handle/transactions.h"
#include "loader/frame/column_names.h"
#include "rows/cell_reads.h"
#include "rows/row_writes.h"
#include "schema/schema.h"
#include "stats/stats_calls.h"
#include "storage/rowmap_version.h"

namespace zeq {
namespace {

// Null doubles as the test for a code that no column can be created with: create_import_target
// refuses such a column before it builds any text. Codes 4 to 7 all give a plain text column.
const char* type_word(uint8_t code) {
  switch (code) {
    case 1: return "number";
    case 3: return "bool";
    case 4:
    case 5:
    case 6:
    case 7: return "text";
    case 8: return "date";
    case 9: return "time";
    case 10: return "datetime";
    case 11: return "datetime/ms";
    case 12: return "datetime/ns";
    case 13: return "geo-point";
    case 14: return "blob";
    default: return nullptr;
  }
}

// A bounded text builder: false once the text (with its NUL) would not fit.
struct TextOut {
  char* buffer;
  size_t capacity;
  size_t used = 0;
  bool fits = true;
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!fits) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer + used, capacity - used, format, args);
    va_end(args);
    // vsnprintf answers the length it wanted, not what it wrote, and the extra 1 is the NUL. With
    // capacity 10 and 7 used, 2 more characters fit (7+2+1 = 10) and 3 do not. After one miss
    // every later add is a no-op, so the caller need test fits only once, at the end.
    if (n < 0 || used + static_cast<size_t>(n) + 1 > capacity) {
      fits = false;
      return;
    }
    used += static_cast<size_t>(n);
  }
};

// Policy 1 is the one policy under which import_begin changes the setting, so under the others
// there is nothing to put back.
void restore_unique(ImportSession& s) {
  if (s.policy == 1 && s.handle != nullptr) s.handle->settings.unique_enforced = s.saved_unique;
}

const TableRecord* find_table(DatabaseHandle& h, const char* table) { return table_named(h.database.schema, table); }

Status staging_body(void* argument, DatabaseHandle& token) {
  return set_id_mode_impl(token, static_cast<const char*>(argument), 0, kIdModeStaging);
}

// Folds the call's signed answer into this file's convention: a negative result becomes the
// positive error code, and zero or more becomes 0 for success.
int32_t run_statement(DatabaseHandle& h, const char* text, char* error, uint32_t capacity) {
  const int64_t r = dsl_exec_err_impl(&h, text, static_cast<int32_t>(std::strlen(text)), error,
                                      static_cast<int32_t>(capacity));
  return r < 0 ? static_cast<int32_t>(-r) : 0;
}

// Tells the commit that the ids of the table this import created rose row by
// row, when every row of it is one the import inserted; withdrawn when the
// finish returns.
struct RisingIdsNote {
  bool noted = false;
  explicit RisingIdsNote(const ImportSession& s) {
    // The note needs an id column filled under staging, ids that rose without a break, and an id
    // column that was not moved aside: after a move the ids are in another column and id is a new
    // autoincrement one.
    if (s.id_staging == 0 || s.ids_moved != 0 || s.ids_rising != 1 || s.handle == nullptr || s.table == nullptr) return;
    const DatabaseHandle& h = *s.handle;
    const TableRecord* record = table_named(h.database.schema, s.table);
    if (record == nullptr || record->id == 0) return;
    const TableRowMap* rowmap = find_cached_rowmap(h.database.rowmaps, record->id);
    // The row map must cover exactly as many rows as the import wrote. If it covered 1000 rows and
    // the import wrote 990, the others came from elsewhere and nothing is known of their ids.
    if (rowmap == nullptr || rowmap->version == nullptr || rowmap->version->covered != s.rows_written) return;
    // Both bounds are needed: the second keeps the index inside the table of touched entries
    // should the count run past it.
    for (uint32_t i = 0; i < h.write.txn.touched_count && i < kTxnMaxTouchedTables; ++i) {
      if (h.write.txn.touched[i].table_id != record->id) continue;
      if (h.write.txn.touched[i].first_new_row != 0) return;
      note_rising_ids(h.write.txn, record->id, rowmap->version->covered);
      noted = true;
      return;
    }
  }
  // Runs whether the commit succeeded or failed, so the note cannot reach a later commit. A note
  // that was not given is not withdrawn.
  ~RisingIdsNote() {
    if (noted) withdraw_rising_ids();
  }
  RisingIdsNote(const RisingIdsNote&) = delete;
  RisingIdsNote& operator=(const RisingIdsNote&) = delete;
};

}  // namespace

// On failure out is an empty string, not a half-normalised name. The 65 bytes are 64 characters
// and the NUL.
Status checked_table_name(const char* name, char out[65]) {
  uint16_t length = 0;
  out[0] = 0;
  if (!normalize_table_name_into(name, out, &length).ok()) {
    out[0] = 0;
    return status_of(ErrorCode::invalid_argument);
  }
  return status_ok();
}

Status import_begin(ImportSession& s, DatabaseHandle* handle, const char* table, int32_t policy) {
  s.handle = handle;
  if (table == nullptr) {
    s.table = nullptr;
    return status_of(ErrorCode::invalid_argument);
  }
  s.table = table;
  s.policy = policy;
  s.began = 0;
  s.rows_read = s.rows_written = s.rows_skipped = 0;
  s.id_staging = 0;
  s.ids_moved = 0;
  s.moved_id_to[0] = 0;
  s.ids_rising = 0;
  s.last_id = 0;
  // began is still 0 here, so if the transaction does not open, import_fail neither rolls back nor
  // restores a setting that was not yet saved. The unique setting is saved before policy 1 turns
  // it off, and began is set last.
  const int32_t r = begin_txn(handle);
  if (r < 0) return status_of(static_cast<ErrorCode>(-r));
  s.saved_unique = handle->settings.unique_enforced;
  if (policy == 1) handle->settings.unique_enforced = 0;
  s.began = 1;
  return status_ok();
}

// The pending batch is settled before the handle lock is taken, and a failure there returns before
// the row is touched. ids_rising goes to 2 even when the update itself fails, which costs only the
// ascending shortcut.
Status import_update_row(ImportSession& s, int64_t row) {
  DatabaseHandle& h = *s.handle;
  if (h.batch.pending_batch != 0) {
    const int32_t settled = settle_pending_batch(h);
    if (settled < 0) return status_of(static_cast<ErrorCode>(-settled));
  }
  exclusive_enter(h);
  set_thread_minute_offset(h);
  Status status = update_row_impl(h, row);
  handle_lock_release(h);
  // A rewritten row may carry any id: the ids no longer rise row by row.
  s.ids_rising = 2;
  if (status.ok()) ++s.rows_written;
  return status;
}

// Reads the id from the row builder, so it must be called while the builder still holds the
// inserted row. ids_rising is 0 before the first row, 1 while each id is greater than the last,
// and 2 for good after a break: 5, 9, 12 keeps 1, a second 12 gives 2. The comparison is unsigned
// and starts from last_id 0, so a first id of 0 counts as a break, as does a row without an id.
void import_note_insert(ImportSession& s) {
  if (s.ids_rising == 2 || s.handle == nullptr) return;
  const RowBuilder& b = s.handle->batch.builder;
  const int32_t at = b.id_column;
  const bool held = at >= 0 && at < b.column_count && b.states[at] == 0 && b.values[at] != nullptr;
  const uint64_t id = held ? load_u64_le(8, b.values[at], 0) : 0;
  s.ids_rising = held && id > s.last_id ? 1 : 2;
  s.last_id = id;
}

// Returns 0 to stop the import. The handle's figures and the callback's are scaled separately,
// because the callback's done is clamped to the total and the handle's is not.
int32_t loader_progress(DatabaseHandle* handle, ZeqLoaderProgress callback, void* user, const char* stage,
                        uint64_t done, uint64_t total) {
  uint64_t d = done, t = total;
  // Both figures are shifted together so that their ratio holds while they come under 32 bits:
  // 3,000,000,000 of 6,000,000,000 becomes 11,718,750 of 23,437,500 after one round.
  while (d >= (1ull << 32) || t >= (1ull << 32)) {
    d >>= 8;
    t >>= 8;
  }
  if (handle != nullptr) {
    handle->op.stage.store(stage);
    handle->op.total.store(t);
    handle->op.done.store(d);
    // The host's callback is asked first; its 0 ends the import without the import's own callback
    // being called.
    if (handle->settings.progress_callback != nullptr &&
        handle->settings.progress_callback(handle->settings.progress_user, stage, d, t) == 0) {
      return 0;
    }
    // A cancel counts only when it carries the id of the operation now running, so one left from
    // an earlier operation does not stop this one.
    if (handle->op.running.load() != 0 && handle->op.cancel_op.load() == handle->op.op_id.load()) return 0;
  }
  if (callback == nullptr) return 1;
  uint64_t cd = 0, ct = 0;
  // With an unknown total the callback gets 0 of 0, though the handle still shows the rows done.
  if (total != 0) {
    cd = done > total ? total : done;
    ct = total;
    while (ct >= (1ull << 32)) {
      cd >>= 8;
      ct >>= 8;
    }
  }
  return callback(user, stage, cd, ct);
}

// Ends the staging that create_import_target began. The plain road turns id into its final mode;
// when the imported ids are refused as duplicate or unnumbered, they are moved to a free column
// and id is made anew. Everything runs inside the import's transaction, so a failure halfway is
// undone by import_finish's rollback.
Status settle_id_staging(ImportSession& s) {
  DatabaseHandle& h = *s.handle;
  if (h.batch.pending_batch != 0) {
    const int32_t settled = settle_pending_batch(h);
    if (settled < 0) return status_of(static_cast<ErrorCode>(-settled));
  }
  exclusive_enter(h);
  set_thread_minute_offset(h);
  Status status = set_id_mode_impl(h, s.table, 2, s.ids_rising == 1 ? kIdModeIdsAscending : 0);
  handle_lock_release(h);
  if (status.ok()) return status;
  if (status.code != ErrorCode::already_exists && status.code != ErrorCode::id_rows_unnumbered) return status;
  char free_name[24] = {};
  bool found = false;
  // Tries id_, id__ and so on. With 21 underscores the name takes 2 + 21 + 1 = 24 bytes, the whole
  // buffer. Here column_not_found is the good answer; any other failure ends the search.
  for (int underscores = 1; underscores <= 21 && !found; ++underscores) {
    std::memcpy(free_name, "id", 2);
    std::memset(free_name + 2, '_', static_cast<size_t>(underscores));
    free_name[2 + underscores] = 0;
    Outcome<int32_t> at = find_column_index(h, s.table, free_name);
    if (at.status.code == ErrorCode::column_not_found) {
      found = true;
    } else if (!at.status.ok()) {
      return at.status;
    }
  }
  if (!found) return status_of(ErrorCode::column_exists);
  char name[65];
  if (!checked_table_name(s.table, name).ok()) return status_of(ErrorCode::invalid_argument);
  // The order matters: the values are copied out before id is removed, and the name id must be
  // free before the autoincrement column can take it.
  const char* forms[] = {"table/extend %s [%s: number]", "change/all %s [%s: to-number(id)]", "table/remove %s [id]",
                         "table/extend %s [id: number [autoincrement]]"};
  for (const char* form : forms) {
    char text[512];
    const int n = std::snprintf(text, sizeof text, form, name, free_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return status_of(ErrorCode::buffer_too_small);
    char error[256];
    const int32_t code = run_statement(h, text, error, sizeof error);
    if (code != 0) return status_of(static_cast<ErrorCode>(code));
  }
  // Set only once all four statements have succeeded; RisingIdsNote reads it at the commit.
  s.ids_moved = 1;
  copy_bounded(sizeof s.moved_id_to, s.moved_id_to, free_name);
  return status_ok();
}

// Settling comes first because it may still change the table, and must share the commit's
// transaction. A failure there or in the commit rolls back and clears began before returning.
Status import_finish(ImportSession& s) {
  DatabaseHandle& h = *s.handle;
  if (s.id_staging != 0) {
    Status settled = settle_id_staging(s);
    if (!settled.ok()) {
      restore_unique(s);
      s.began = 0;
      rollback_keeping_error(h);
      return settled;
    }
  }
  // The commit reports to the import's callback; the host's own comes back
  // afterwards.
  const HostProgressCallback saved_callback = h.settings.progress_callback;
  void* const saved_user = h.settings.progress_user;
  if (s.progress_callback != nullptr) {
    h.settings.progress_callback = reinterpret_cast<HostProgressCallback>(s.progress_callback);
    h.settings.progress_user = s.progress_user;
  }
  int32_t committed = 0;
  {
    // The block ends the note's life right after the commit, before the callbacks are restored and
    // any rollback runs.
    const RisingIdsNote note(s);
    committed = commit_with_callback(&h);
  }
  // Restored before the result is examined, so a failed commit does not leave the import's
  // callback in the handle.
  if (s.progress_callback != nullptr) {
    h.settings.progress_callback = saved_callback;
    h.settings.progress_user = saved_user;
  }
  restore_unique(s);
  s.began = 0;
  if (committed < 0) {
    rollback_keeping_error(h);
    return status_of(static_cast<ErrorCode>(-committed));
  }
  // Statistics kept in memory only and none built yet: the table's first use
  // builds the same from scratch, and a process that never uses them (the
  // console's import) does not build what it would drop at exit.
  const char* named = s.table != nullptr && s.table[0] != 0 ? s.table : nullptr;
  // The rows are already committed, so a failed refresh is dropped and does not turn the import
  // into a failure.
  if (named == nullptr || !stats_refresh_can_wait(h, named)) (void)stats_refresh_impl(h, named);
  return status_ok();
}

// Handles a failure at any stage: without an open session it skips the rollback and only reports.
// The handle's error is written after the rollback, so it is this message that stays there.
Status import_fail(ImportFailContext& c, int32_t code, const char* message, int64_t row, int32_t column) {
  ImportSession* s = c.session;
  if (s != nullptr && s->began != 0) {
    if (c.handle != nullptr) rollback_keeping_error(*c.handle);
    restore_unique(*s);
    s->began = 0;
  }
  if (c.report != nullptr) {
    c.report->error_row = row;
    c.report->error_column = column;
    copy_bounded(sizeof c.report->message, c.report->message, message);
  }
  // A code outside the catalogue still reaches the report and the returned status, but leaves the
  // handle's last error and message alone.
  if (handle_valid(c.handle) && code >= 0 && is_known_error_code(static_cast<uint32_t>(code))) {
    c.handle->last_error = code;
    copy_bounded(sizeof c.handle->message, c.handle->message, message);
    apply_sticky_abort(*c.handle, code);
  }
  return status_of(static_cast<ErrorCode>(code));
}

// A missing table is an ok status with false, not a failure, though the handle's last_error is set
// to table_not_found. A record with id 0 counts as missing.
Outcome<bool> target_table_exists(DatabaseHandle& h, const char* table) {
  if (table == nullptr) return {status_of(ErrorCode::invalid_argument), false};
  const TableRecord* record = find_table(h, table);
  if (record == nullptr || record->id == 0) {
    h.last_error = static_cast<int32_t>(ErrorCode::table_not_found);
    return {status_ok(), false};
  }
  return {status_ok(), true};
}

// Checks every column before allocating, then builds one statement. For table people with a number
// id and a required, unique text email, it reads: table/create people [id: number  email: text
// [required unique]].
Status create_import_target(DatabaseHandle& h, const char* table, const TargetColumn* columns, uint32_t count,
                            char* error, uint32_t error_capacity, uint8_t* id_staging) {
  if (error_capacity != 0 && error != nullptr) error[0] = 0;
  char name[65];
  if (!checked_table_name(table, name).ok()) return status_of(ErrorCode::invalid_argument);
  if (columns == nullptr && count > 0) return status_of(ErrorCode::invalid_argument);
  for (uint32_t i = 0; i < count; ++i) {
    if (type_word(columns[i].type) == nullptr) return status_of(ErrorCode::type_mismatch);
    // Only legal names reach the statement text: nothing of a source can
    // close the bracket or start another clause.
    if (columns[i].name == nullptr || !is_legal_name(columns[i].name) || std::strlen(columns[i].name) > 64) {
      return status_of(ErrorCode::invalid_argument);
    }
  }
  char* text = static_cast<char*>(mem_alloc(kImportStatementBytes));
  if (text == nullptr) return status_of(ErrorCode::out_of_memory);
  TextOut out{text, kImportStatementBytes};
  out.add("table/create %s [", name);
  for (uint32_t i = 0; i < count; ++i) {
    const TargetColumn& c = columns[i];
    out.add("%s%s: %s", i == 0 ? "" : "  ", c.name, type_word(c.type));
    if (c.required != 0 || c.unique != 0 || c.autoincrement != 0) {
      // The blanks are printed only between words that are present: required with autoincrement
      // gives one blank, and unique alone gives none.
      out.add(" [%s%s%s%s%s]", c.required != 0 ? "required" : "",
              c.required != 0 && (c.unique != 0 || c.autoincrement != 0) ? " " : "", c.unique != 0 ? "unique" : "",
              c.unique != 0 && c.autoincrement != 0 ? " " : "", c.autoincrement != 0 ? "autoincrement" : "");
    }
  }
  out.add("]");
  if (!out.fits) {
    mem_free(text);
    return status_of(ErrorCode::buffer_too_small);
  }
  char statement_error[256];
  const int32_t code = run_statement(h, text, statement_error, sizeof statement_error);
  mem_free(text);
  if (code != 0) {
    if (statement_error[0] != 0 && error != nullptr && error_capacity != 0) {
      copy_bounded(error_capacity, error, statement_error);
    }
    return status_of(static_cast<ErrorCode>(code));
  }
  // A plain number column named id takes the source's own ids, so the table is put in staging mode
  // until settle_id_staging. The flag is raised only after the mode is set and is not cleared
  // here; import_begin zeroes the session's.
  if (id_staging != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      if (columns[i].type != 1 || columns[i].autoincrement != 0 || std::strcmp(columns[i].name, "id") != 0) continue;
      Status staged = run_locked(&h, name, &staging_body);
      if (!staged.ok()) return staged;
      *id_staging = 1;
      break;
    }
  }
  return status_ok();
}

// The status tells a missing table from a missing column; settle_id_staging relies on that to know
// a name is free. Positions count from 0, and -1 goes with every failure.
Outcome<int32_t> find_column_index(DatabaseHandle& h, const char* table, const char* column) {
  if (table == nullptr || column == nullptr) return {status_of(ErrorCode::invalid_argument), -1};
  const TableRecord* record = find_table(h, table);
  if (record == nullptr) return {status_of(ErrorCode::table_not_found), -1};
  for (uint16_t c = 0; c < record->column_count; ++c) {
    if (name_equal(record->columns[c].name, column)) return {status_ok(), c};
  }
  return {status_of(ErrorCode::column_not_found), -1};
}

Outcome<uint8_t> column_type_at(DatabaseHandle& h, const char* table, int32_t position) {
  if (table == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  const TableRecord* record = find_table(h, table);
  if (record == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  if (position < 0 || position >= record->column_count) return {status_of(ErrorCode::invalid_argument), 0};
  return {status_ok(), record->columns[position].type};
}

// Reports no error: an unknown table or position leaves an empty string. A long name is cut to
// fit, so capacity 8 keeps 7 bytes and the NUL.
void column_name_at(DatabaseHandle& h, const char* table, int32_t position, uint32_t capacity, char* out) {
  if (capacity == 0 || out == nullptr) return;
  out[0] = 0;
  if (table == nullptr) return;
  const TableRecord* record = find_table(h, table);
  if (record == nullptr || position < 0 || position >= record->column_count) return;
  uint16_t length = 0;
  fixed_name_len(record->columns[position].name, &length);
  const uint32_t n = length < capacity - 1 ? length : capacity - 1;
  std::memcpy(out, record->columns[position].name, n);
  out[n] = 0;
}

// The result points at the specs' own name buffers, so the specs must outlive the columns and not
// be renamed in between. That is also why the rename comes before the loop.
uint32_t target_columns_from_specs(ZeqColumnSpec* specs, int32_t count, bool second_pass, TargetColumn* columns,
                                   uint64_t* adjustments) {
  uint32_t n = 0;
  const int32_t id_at = find_id_spec(specs, count);
  // An id that is not a number, or any id on the second pass, cannot serve as the key. A text id
  // becomes id_, and a new autoincrement id goes first, taking one of the kImportMaxColumns
  // places.
  if (id_at >= 0 && (specs[id_at].type != 1 || second_pass)) {
    rename_spec_free_id(specs, count, id_at);
    columns[n++] = TargetColumn{"id", 1, 0, 0, 1};
    ++*adjustments;
  }
  for (int32_t i = 0; i < count && n < kImportMaxColumns; ++i) {
    const ZeqColumnSpec& spec = specs[i];
    if (spec.include == 0) continue;
    // Clamped rather than cut to 8 bits: type 260 would otherwise turn into 4, a text column,
    // while 255 is refused by create_import_target.
    columns[n++] = TargetColumn{spec.name, static_cast<uint8_t>(spec.type > 255 ? 255 : spec.type),
                                static_cast<uint8_t>(spec.required != 0), static_cast<uint8_t>(spec.unique != 0), 0};
  }
  return n;
}

// Excluded specs are passed over, and the comparison folds case, so an included ID is found too.
int32_t find_id_spec(const ZeqColumnSpec* specs, int32_t count) {
  if (specs == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i) {
    if (specs[i].include != 0 && names_equal_folded(specs[i].name, "id")) return i;
  }
  return -1;
}

// Compares with every other spec, excluded ones as well: with id and id_ present the new name is
// id__. The limit of 62 underscores fills the 65 bytes with the NUL.
void rename_spec_free_id(ZeqColumnSpec* specs, int32_t count, int32_t position) {
  char candidate[65] = {};
  for (int underscores = 1; underscores <= 62; ++underscores) {
    std::memcpy(candidate, "id", 2);
    std::memset(candidate + 2, '_', static_cast<size_t>(underscores));
    candidate[2 + underscores] = 0;
    bool taken = false;
    for (int32_t i = 0; i < count && !taken; ++i) {
      if (i != position && names_equal_folded(specs[i].name, candidate)) taken = true;
    }
    if (!taken) break;
  }
  copy_bounded(sizeof specs[position].name, specs[position].name, candidate);
}

}  // namespace zeq
