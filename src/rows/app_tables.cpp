/*
 * Reads and writes the application's own system tables: saved queries, workspace tabs, color
 * sheets and captions. Every write passes its work as a lambda to app_write, which takes the write
 * token, opens a row scope and commits or restores; the lambda finds or creates its table, checks
 * the input and calls the row code. Reads skip app_write, use the cached row map and never create
 * a table. Colors and captions fall back to built-in texts where no row is stored. Results below
 * zero are failures; zero and above are success, a row number or a count.
 */
#include "rows/app_tables.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "database/system_tables.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "rows/row_write_core.h"
#include "rows/system_table_setup.h"
#include "schema/row_image.h"
#include "systables/builtin_texts.h"
#include "systables/colors_captions.h"
#include "systables/views_queries.h"
#include "systables/workspace_table.h"
#include "table/page_buffer.h"
#include "table/row_access.h"

namespace zeq {

namespace {

// The largest row number that still fits the int64_t results used here, where negative numbers
// mean failure.
constexpr uint64_t kMaxRowNumber = (uint64_t{1} << 63) - 1;

int32_t fail(DatabaseHandle& h, ErrorCode code) { return store_error(&h, code, "%s", ""); }
// Keeps the detailed message of the thread's last error, but only when its code is the one being
// reported. A message left by some other failure is not attached to this one.
int32_t fail(DatabaseHandle& h, Status status) {
  const ThreadLastError& thread = thread_last_error();
  if (thread.code == static_cast<uint32_t>(status.code) && thread.message[0] != 0) {
    return store_error(&h, status.code, "%s", thread.message);
  }
  return fail(h, status.code);
}

// A row of a system table's walk that does not read, named in the message.
int32_t unreadable_row(DatabaseHandle& h, const char* table, uint64_t row, Status status) {
  if (status.code == ErrorCode::corrupted) {
    // The message goes into the thread's last error because fail, called below with the same code,
    // picks it up from there. Codes other than corrupted keep whatever message they came with.
    set_thread_last_error(ErrorCode::corrupted, "%s: row %llu cannot be read: the table is damaged", table,
                          static_cast<unsigned long long>(row));
  }
  return fail(h, status);
}

// The day is not looked at, only the time of day. The fields are wider than the bytes they end up
// in, so this has to pass before parts_of narrows them: an hour of 256 would otherwise become 0.
bool time_valid(const AppTime& t) {
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}
DateTimeParts parts_of(const AppTime& t) {
  DateTimeParts p;
  p.day = t.day;
  p.hour = static_cast<uint8_t>(t.hour);
  p.minute = static_cast<uint8_t>(t.minute);
  p.second = static_cast<uint8_t>(t.second);
  return p;
}

// The pointers are borrowed from the open database. Test status first: a table whose row map is
// missing has table set, rowmap null and a failed status.
struct AppTable {
  Status status;
  const TableRecord* table = nullptr;
  TableRowMap* rowmap = nullptr;
};

// Without the ensure step: 11301 no table (absent_ok: found none, status 0),
// 10002 no row map.
AppTable find_app_table(DatabaseHandle& h, const char* name) {
  AppTable out;
  const Schema& schema = h.database.schema;
  // The loop ends at the first table whose name matches.
  for (uint32_t t = 0; t < schema.table_count && out.table == nullptr; ++t) {
    if (name_equal(schema.tables[t].name, name)) out.table = &schema.tables[t];
  }
  if (out.table == nullptr) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  // The cached row map only: readers hold the lock shared and make nothing.
  out.rowmap = find_cached_rowmap(h.database.rowmaps, out.table->id);
  // A map that could not load is damage, never an empty table.
  if (out.rowmap == nullptr) out.status = status_of(missing_rowmap_code(h.database, out.table->id));
  return out;
}

AppTable ensure_app_table(DatabaseHandle& h, const char* name) {
  AppTable out;
  if (h.database.open == 0) {
    out.status = status_of(ErrorCode::wrong_state);
    return out;
  }
  Outcome<uint16_t> id = ensure_system_table(h.database, name);
  if (!id.status.ok()) {
    out.status = id.status;
    return out;
  }
  // Marked for the whole write, even if the table was there already, since the ensure step may
  // have added it.
  h.write.schema_changed = 1;
  // Looked up only now, by id, because the ensure step may have changed the schema.
  out.table = schema_table_by_id(h.database.schema, id.value);
  Outcome<TableRowMap*> rowmap = system_rowmap(h.database, id.value);
  out.status = rowmap.status;
  out.rowmap = rowmap.value;
  return out;
}

// The shape of every write: read-only refused, the write token, a row
// scope, the body, then the commit outside a batch or the view put back.
template <class Body>
int64_t app_write(DatabaseHandle& h, Body body) {
  // Refused before the write token is asked for, so a read-only handle never waits on it here.
  if (h.read_only != 0) return store_error(&h, ErrorCode::read_only, "%s", read_only_message());
  Writable writable = acquire_writable(&h);
  if (!writable.status.ok()) {
    // A handle that is not open gets only the returned code; its last_error is left alone.
    if (h.open != 0) h.last_error = static_cast<int32_t>(writable.status.code);
    return -static_cast<int64_t>(writable.status.code);
  }
  int64_t result = 0;
  // Has to be read before open_row_scope, which would make a scope of our own look like one that
  // was already there.
  const bool own_scope = h.write.scope.snapshot.active == 0 && h.write.txn.open == 0;
  Status scope = open_row_scope(h);
  if (!scope.ok()) {
    result = fail(h, scope);
  } else {
    result = body();
    // Inside an open transaction nothing is committed or restored here, whatever the body
    // returned; that is left to the transaction.
    if (h.write.txn.open == 0) {
      if (result < 0) {
        // Only a scope opened by this call is put back. One that was active on entry may hold
        // earlier work, which a failure here must not undo.
        if (own_scope) restore_pinned_catalog(h);
      } else {
        const int32_t committed = commit_with_callback(&h);
        // A failed commit replaces the body's result; a good one keeps it, so an insert still
        // returns its row number.
        if (committed < 0) result = committed;
      }
    }
  }
  release_writable(writable);
  return result;
}

SystemTableStore store_of(DatabaseHandle& h) { return system_store(h.database); }

// Looks at no more than limit + 1 bytes, enough to tell that a text is too long: with limit 64, a
// text of 200 bytes gives 65, and the caller's test against 64 fails. Null counts as an empty
// text.
uint32_t bounded_length(const char* text, uint32_t limit) {
  return text == nullptr ? 0 : static_cast<uint32_t>(strnlen(text, limit + 1));
}

// A text cell's bytes when its stored length is at most `limit`; else absent.
bool text_cell(const CellView& cell, uint32_t limit, const char** text, uint32_t* length) {
  *text = nullptr;
  *length = 0;
  // A stored text starts with its length in two bytes, so a shorter cell holds none. Bytes 05 00
  // and five characters make a cell of 7, and n + 2 must not go past that.
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 2) return false;
  const uint16_t n = load_u16_le(cell.length, cell.data, 0);
  if (n > limit || n + 2u > cell.length) return false;
  *text = reinterpret_cast<const char*>(cell.data + 2);
  *length = n;
  return true;
}

// Reports the full length even when the buffer is short or null, so a caller can ask for the size
// first. A text of 300 bytes with capacity 100 copies 100 and reports 300. No terminating zero is
// added; the length is the only end mark.
void copy_out(const char* text, uint32_t text_length, char* buffer, int32_t capacity, uint32_t* length) {
  if (length != nullptr) *length = text_length;
  if (buffer == nullptr || capacity <= 0 || text == nullptr) return;
  const uint32_t n = text_length < static_cast<uint32_t>(capacity) ? text_length : static_cast<uint32_t>(capacity);
  if (n > 0) std::memcpy(buffer, text, n);
}

}  // namespace

int32_t ensure_system_tables_impl(DatabaseHandle& h) {
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    // Tested inside the write, as the ensure helper that makes this test for single tables is not
    // used here.
    if (h.database.open == 0) return fail(h, ErrorCode::wrong_state);
    Status status = ensure_all_system_tables(h.database);
    h.write.schema_changed = 1;
    return status.ok() ? 0 : fail(h, status);
  }));
}

int32_t app_table_ensure_impl(DatabaseHandle& h, const char* name) {
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    AppTable t = ensure_app_table(h, name);
    return t.status.ok() ? 0 : fail(h, t.status);
  }));
}

int64_t queries_insert_impl(DatabaseHandle& h, const char* owner, const char* label, AppTime created, AppTime last_run,
                            const uint8_t* body, int32_t body_length) {
  // The pointer and sign checks need no table and come before the lock. The size and time checks
  // wait until the table is ensured, so a failure to ensure it is reported ahead of them.
  if (body_length < 0 || (body == nullptr && body_length > 0)) return fail(h, ErrorCode::invalid_argument);
  return app_write(h, [&]() -> int64_t {
    AppTable t = ensure_app_table(h, "_queries");
    if (!t.status.ok()) return fail(h, t.status);
    // The text limits count bytes, and a null owner or label passes as length 0. body_length is
    // known to be zero or more here, which also makes the later cast to unsigned harmless.
    if (body_length > 8190 || bounded_length(owner, 64) > 64 || bounded_length(label, 128) > 128 ||
        !time_valid(created) || !time_valid(last_run)) {
      return fail(h, ErrorCode::invalid_argument);
    }
    QueryRowInput input;
    input.owner = owner;
    input.label = label;
    input.created_at = parts_of(created);
    input.last_run_at = parts_of(last_run);
    input.body = body;
    input.body_length = static_cast<uint32_t>(body_length);
    h.write.schema_changed = 1;
    Outcome<uint64_t> row = queries_insert_row(store_of(h), *t.rowmap, t.table->id, input);
    return row.status.ok() ? static_cast<int64_t>(row.value) : fail(h, row.status);
  });
}

// The table is looked up, not created: without it there can be no row to change, and the answer is
// table_not_found. A missing row is reported ahead of a bad time.
int32_t queries_set_last_run_impl(DatabaseHandle& h, uint64_t row, AppTime at) {
  if (row > kMaxRowNumber) return fail(h, ErrorCode::invalid_argument);
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    AppTable t = find_app_table(h, "_queries");
    if (!t.status.ok()) return fail(h, t.status);
    const RowMapEntry* entry = rowmap_get(*t.rowmap, row);
    // A row can be covered by the map and still have no place; both page numbers tested here count
    // as no such row.
    if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) return fail(h, ErrorCode::not_found);
    if (!time_valid(at)) return fail(h, ErrorCode::invalid_argument);
    Status status = queries_set_last_run(store_of(h), *t.rowmap, t.table->id, row, parts_of(at));
    return status.ok() ? 0 : fail(h, status);
  }));
}

int32_t app_row_delete_impl(DatabaseHandle& h, const char* name, uint64_t row) {
  if (row > kMaxRowNumber) return fail(h, ErrorCode::invalid_argument);
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    AppTable t = find_app_table(h, name);
    if (!t.status.ok()) return fail(h, t.status);
    // The name comes from the caller, so the table's kind is checked: an ordinary table must not
    // lose rows by this way.
    if (t.table->kind != kTableKindSystem) return fail(h, ErrorCode::internal_error);
    Status status = delete_row(h.database.file, h.database.header, h.database.catalog, *t.rowmap, h.database.schema,
                               t.table->id, row, false);
    return status.ok() ? 0 : fail(h, status);
  }));
}

// A table that does not exist is already clear: the answer is success with a count of 0. That is
// why count is zeroed before anything can return.
int32_t app_clear_impl(DatabaseHandle& h, const char* name, uint64_t* count) {
  if (count != nullptr) *count = 0;
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    AppTable t = find_app_table(h, name);
    if (t.status.code == ErrorCode::table_not_found) return 0;
    if (!t.status.ok()) return fail(h, t.status);
    // Only this one name goes to queries_clear and every other name to workspace_clear, so a
    // further table would need a branch of its own.
    Outcome<uint64_t> cleared = std::strcmp(name, "_queries") == 0
                                    ? queries_clear(store_of(h), *t.rowmap, t.table->id)
                                    : workspace_clear(store_of(h), *t.rowmap, t.table->id);
    if (!cleared.status.ok()) return fail(h, cleared.status);
    if (count != nullptr) *count = cleared.value;
    return 0;
  }));
}

// Each call inserts a new row, also for a tab_index that is already stored; nothing here looks for
// an earlier one. The result is the new row's number.
int64_t workspace_add_tab_impl(DatabaseHandle& h, int32_t tab_index, const char* tab_name, const uint8_t* body,
                               int32_t body_length, AppTime updated) {
  if (body_length < 0 || (body == nullptr && body_length > 0)) return fail(h, ErrorCode::invalid_argument);
  return app_write(h, [&]() -> int64_t {
    AppTable t = ensure_app_table(h, "_workspace");
    if (!t.status.ok()) return fail(h, t.status);
    if (body_length > 8190 || bounded_length(tab_name, 128) > 128 || !time_valid(updated)) {
      return fail(h, ErrorCode::invalid_argument);
    }
    WorkspaceTabInput input;
    input.tab_index = tab_index;
    input.tab_name = tab_name;
    input.body = body;
    input.body_length = static_cast<uint32_t>(body_length);
    input.updated_at = parts_of(updated);
    Outcome<uint64_t> row = workspace_insert_row(store_of(h), *t.rowmap, t.table->id, input);
    return row.status.ok() ? static_cast<int64_t>(row.value) : fail(h, row.status);
  });
}

// Calls back once per readable row in row order and returns the number of calls. A failure part
// way returns its code after earlier rows were already handed over, so a caller should drop what
// it gathered when the result is negative.
int32_t workspace_scan_impl(DatabaseHandle& h, WorkspaceScanFn callback, void* user) {
  if (callback == nullptr) return fail(h, ErrorCode::invalid_argument);
  AppTable t = find_app_table(h, "_workspace");
  if (t.status.code == ErrorCode::table_not_found) return 0;
  // A map that could not load is damage, never an empty workspace.
  if (!t.status.ok()) return fail(h, t.status);
  const TableRecord* table = t.table;
  TableRowMap* rowmap = t.rowmap;
  // A map without a version covers no rows, so there is nothing to walk.
  if (rowmap->version == nullptr) return 0;
  PageBuffer page;
  if (!page.ok()) return fail(h, ErrorCode::out_of_memory);
  int32_t calls = 0;
  // covered is one past the last row number, and numbers below it may belong to deleted rows.
  for (uint64_t r = 0; r < rowmap->version->covered; ++r) {
    RowView view = read_row(h.database.file, h.database.catalog, h.database.schema, *rowmap, table->id, r, page.data());
    // Only a row that is gone is passed over: a tab that does not read is
    // no tab the host may take as never saved.
    if (view.status.code == ErrorCode::not_found) continue;
    if (!view.status.ok()) return unreadable_row(h, "_workspace", r, view.status);
    Outcome<WorkspaceTabRow> tab = read_workspace_row(view.row_length, view.row, *table, view.blob_bits);
    if (!tab.status.ok()) return unreadable_row(h, "_workspace", r, tab.status);
    const WorkspaceTabRow& w = tab.value;
    // An absent cell is passed as null or 0, so the callback cannot tell a missing tab index from
    // a stored 0. The page buffer is used again for the next row and is gone after the scan; a
    // callback has to copy the texts it wants to keep.
    callback(r, w.has_tab_index ? w.tab_index : 0, w.has_tab_name ? reinterpret_cast<const char*>(w.tab_name) : nullptr,
             w.has_tab_name ? w.tab_name_length : 0, w.has_body ? w.body : nullptr, w.has_body ? w.body_length : 0,
             w.has_updated_at ? w.updated_at.day : 0, w.has_updated_at ? w.updated_at.hour : 0,
             w.has_updated_at ? w.updated_at.minute : 0, w.has_updated_at ? w.updated_at.second : 0, user);
    ++calls;
  }
  return calls;
}

// Sets the sheet, the enabled mark or both; what is not set is passed on with its flag false. The
// sheet arguments are checked only when the sheet is to be set.
int32_t colors_set_impl(DatabaseHandle& h, const char* target, bool set_sheet, const char* sheet, int32_t sheet_length,
                        bool set_enabled, int32_t enabled) {
  if (target == nullptr || (set_sheet && (sheet_length < 0 || (sheet == nullptr && sheet_length > 0)))) {
    return fail(h, ErrorCode::invalid_argument);
  }
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    AppTable t = ensure_app_table(h, "_colors");
    if (!t.status.ok()) return fail(h, t.status);
    if (bounded_length(target, 128) > 128 || (set_sheet && sheet_length > 8190))
      return fail(h, ErrorCode::invalid_argument);
    const SystemTableStore store = store_of(h);
    // A stored row hides the built-in sheet completely (see lookup_color). Switching only the mark
    // would therefore lose the built-in text, so that text is stored first. Turning off a target
    // that has only a built-in sheet writes the sheet with mark 1, then the write below sets the
    // mark to 0 and the text stays.
    if (set_enabled && !set_sheet) {
      const BuiltinSheet builtin = builtin_color_sheet(target);
      PageBuffer page;
      if (!page.ok()) return fail(h, ErrorCode::out_of_memory);
      Outcome<uint64_t> found = colors_find_row(store, *t.rowmap, t.table->id, target, page.data());
      // not_found without a built-in sheet is no error: the write further down then stores the
      // mark alone.
      if (found.status.code == ErrorCode::not_found && builtin.text != nullptr) {
        Status status = colors_write(store, *t.rowmap, t.table->id, target, true, 1, true,
                                     reinterpret_cast<const uint8_t*>(builtin.text), builtin.length);
        if (!status.ok()) return fail(h, status);
      } else if (!found.status.ok() && found.status.code != ErrorCode::not_found) {
        return fail(h, found.status);
      }
    }
    Status status = colors_write(store, *t.rowmap, t.table->id, target, set_enabled, enabled != 0 ? 1 : 0, set_sheet,
                                 reinterpret_cast<const uint8_t*>(sheet), static_cast<uint32_t>(sheet_length));
    return status.ok() ? 0 : fail(h, status);
  }));
}

// With its row gone, a target answers from the built-in sheet again, if it has one. A missing
// table means there was nothing to delete and counts as success.
int32_t colors_delete_impl(DatabaseHandle& h, const char* target) {
  if (target == nullptr) return fail(h, ErrorCode::invalid_argument);
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    AppTable t = find_app_table(h, "_colors");
    if (t.status.code == ErrorCode::table_not_found) return 0;
    if (!t.status.ok()) return fail(h, t.status);
    if (bounded_length(target, 128) > 128) return fail(h, ErrorCode::invalid_argument);
    Status status = colors_delete(store_of(h), *t.rowmap, t.table->id, target);
    return status.ok() ? 0 : fail(h, status);
  }));
}

namespace {

// found is true only for a stored row; a built-in sheet leaves it false while still filling the
// other fields.
struct ColorLookup {
  Status status;
  bool found = false;
  bool enabled = false;
  const char* sheet = nullptr;
  uint32_t length = 0;
};

// A stored row wins over the built-in sheet, even with its mark off or without a sheet. The page
// belongs to the caller because a stored sheet's bytes may lie in it, so it must live until they
// are copied.
ColorLookup lookup_color(DatabaseHandle& h, const char* target, uint8_t* page) {
  ColorLookup out;
  AppTable t = find_app_table(h, "_colors");
  if (t.status.ok()) {
    ColorRead read = colors_read(store_of(h), *t.rowmap, t.table->id, target, page);
    // Only not_found leads on to the built-in sheet; any other read failure is returned, so damage
    // is not covered up by a default.
    if (!read.status.ok() && read.status.code != ErrorCode::not_found) {
      out.status = read.status;
      return out;
    }
    if (read.status.ok() && read.found) {
      out.found = true;
      out.enabled = read.enabled;
      out.sheet = reinterpret_cast<const char*>(read.body);
      out.length = read.body != nullptr ? read.body_length : 0;
      return out;
    }
  }
  const BuiltinSheet builtin = builtin_color_sheet(target);
  // A target without a stored row counts as enabled exactly when a built-in sheet exists for it.
  out.enabled = builtin.text != nullptr;
  out.sheet = builtin.text;
  out.length = builtin.length;
  return out;
}

}  // namespace

// The enabled mark plays no part: the sheet of a switched-off target is returned as well. A target
// without any sheet is also a success, with nothing copied.
int32_t colors_get_sheet_impl(DatabaseHandle& h, const char* target, char* buffer, int32_t capacity, uint32_t* length) {
  if (target == nullptr || capacity < 0) return fail(h, ErrorCode::invalid_argument);
  PageBuffer page;
  if (!page.ok()) return fail(h, ErrorCode::out_of_memory);
  ColorLookup found = lookup_color(h, target, page.data());
  if (!found.status.ok()) return fail(h, found.status);
  copy_out(found.sheet, found.length, buffer, capacity, length);
  return 0;
}

// Answers 1 or 0, or a negative code, so a caller must not take every nonzero result as enabled.
int32_t colors_get_enabled_impl(DatabaseHandle& h, const char* target) {
  if (target == nullptr) return fail(h, ErrorCode::invalid_argument);
  PageBuffer page;
  if (!page.ok()) return fail(h, ErrorCode::out_of_memory);
  ColorLookup found = lookup_color(h, target, page.data());
  if (!found.status.ok()) return fail(h, found.status);
  return found.enabled ? 1 : 0;
}

int32_t captions_set_impl(DatabaseHandle& h, const char* table, const char* column, const char* caption) {
  if (table == nullptr || caption == nullptr) return fail(h, ErrorCode::invalid_argument);
  // Null and an empty column name mean the same, the caption of the table itself. Set, delete and
  // get all turn the empty name into null, so they agree on the row they mean.
  const char* own_column = column != nullptr && column[0] != 0 ? column : nullptr;
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    AppTable t = ensure_app_table(h, "_captions");
    if (!t.status.ok()) return fail(h, t.status);
    Status status = captions_write(store_of(h), *t.rowmap, t.table->id, table, own_column, caption);
    return status.ok() ? 0 : fail(h, status);
  }));
}

// Removes only a stored caption; captions_get then falls back to the built-in one, if there is
// one.
int32_t captions_delete_impl(DatabaseHandle& h, const char* table, const char* column) {
  if (table == nullptr) return fail(h, ErrorCode::invalid_argument);
  const char* own_column = column != nullptr && column[0] != 0 ? column : nullptr;
  return static_cast<int32_t>(app_write(h, [&]() -> int64_t {
    AppTable t = find_app_table(h, "_captions");
    if (t.status.code == ErrorCode::table_not_found) return 0;
    if (!t.status.ok()) return fail(h, t.status);
    Status status = captions_delete(store_of(h), *t.rowmap, t.table->id, table, own_column);
    return status.ok() ? 0 : fail(h, status);
  }));
}

int32_t captions_get_impl(DatabaseHandle& h, const char* table, const char* column, char* buffer, int32_t capacity,
                          uint32_t* length) {
  if (table == nullptr || capacity < 0) return fail(h, ErrorCode::invalid_argument);
  const char* own_column = column != nullptr && column[0] != 0 ? column : nullptr;
  AppTable t = find_app_table(h, "_captions");
  if (t.status.ok()) {
    PageBuffer page;
    if (!page.ok()) return fail(h, ErrorCode::out_of_memory);
    CaptionRead read = captions_read(store_of(h), *t.rowmap, t.table->id, table, own_column, page.data());
    if (!read.status.ok() && read.status.code != ErrorCode::not_found) return fail(h, read.status);
    // A stored caption is used even when it is empty, so an empty text can hide a built-in
    // caption.
    if (read.status.ok() && read.found) {
      copy_out(reinterpret_cast<const char*>(read.caption), read.caption != nullptr ? read.length : 0, buffer, capacity,
               length);
      return 0;
    }
  }
  const char* builtin = builtin_caption(table, own_column);
  // With neither a stored nor a built-in caption the call still succeeds and reports length 0.
  copy_out(builtin, builtin != nullptr ? static_cast<uint32_t>(std::strlen(builtin)) : 0, buffer, capacity, length);
  return 0;
}

// Two passes make up the list: first the stored rows, then the built-in captions that no stored
// row replaces. The result is the number of calls over both passes.
int32_t captions_scan_impl(DatabaseHandle& h, CaptionsScanFn callback, void* user) {
  if (callback == nullptr) return fail(h, ErrorCode::invalid_argument);
  int32_t calls = 0;
  AppTable t = find_app_table(h, "_captions");
  PageBuffer page;
  if (!page.ok()) return fail(h, ErrorCode::out_of_memory);
  if (t.status.ok() && t.rowmap->version != nullptr) {
    for (uint64_t r = 0; r < t.rowmap->version->covered; ++r) {
      RowView view = read_row(h.database.file, h.database.catalog, h.database.schema, *t.rowmap, t.table->id, r,
                              page.data());
      if (!view.status.ok()) continue;
      // A forged _captions may hold fewer than three columns: the rest stay empty.
      const char* texts[3] = {nullptr, nullptr, nullptr};
      // Set up anew for each row, so a missing cell cannot show a text of the row before.
      uint32_t lengths[3] = {0, 0, 0};
      bool present[3] = {false, false, false};
      for (uint16_t c = 0; c < 3 && c < t.table->column_count; ++c) {
        CellView cell = read_row_cell(view.row_length, view.row, *t.table,
                                      std::span<const uint8_t>(page.data() + 6, 16), c,
                                      std::span<const uint8_t>(page.data() + 22, 8));
        present[c] = text_cell(cell, 128, &texts[c], &lengths[c]);
      }
      // The first column is the table's name, and a caption without it belongs to nothing. The
      // other two may be missing and are then passed as null with length 0.
      if (!present[0]) continue;
      callback(texts[0], lengths[0], texts[1], lengths[1], texts[2], lengths[2], user);
      ++calls;
    }
  }
  for (const BuiltinCaption& entry : kBuiltinCaptions) {
    const TableRecord* owner = schema_table_by_name(h.database.schema, entry.table);
    // Built-in captions are listed only for tables this database has.
    if (owner == nullptr) continue;
    if (t.status.ok()) {
      CaptionRead read = captions_read(store_of(h), *t.rowmap, t.table->id, entry.table, entry.column, page.data());
      // This row was handed over in the first pass, so the built-in text would be a second entry
      // for the same table and column.
      if (read.status.ok() && read.found) continue;
    }
    // Built-in texts end with a zero and are measured here; stored ones do not, so a callback has
    // to go by the lengths for both.
    callback(entry.table, static_cast<uint32_t>(std::strlen(entry.table)), entry.column,
             entry.column != nullptr ? static_cast<uint32_t>(std::strlen(entry.column)) : 0, entry.caption,
             static_cast<uint32_t>(std::strlen(entry.caption)), user);
    ++calls;
  }
  return calls;
}

}  // namespace zeq
