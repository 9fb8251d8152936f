/*
 * Runs the create, drop and rename of views, reports and routines as row changes in the system
 * tables _views, _reports and _routines. Views have three bodies of their own, which also keep the
 * colour rules stored under a view's name in step. Reports and routines share one body that scans
 * their table once, both for clashes and for the target row. New names are mapped to their stored
 * form before they are compared or written. A failure ends the body at once and leaves earlier
 * writes to the surrounding transaction.
 */
#include "exec/saved_statements.h"

#include <cstring>

#include "core/error_catalogue.h"
#include "core/status.h"
#include "core/text_fold.h"
#include "core/utf8.h"
#include "database/system_tables.h"
#include "exec/saved_names.h"
#include "exec/diff_colors.h"
#include "exec/dsl_schema_provider.h"
#include "exec/literal_settle.h"
#include "query/result_columns.h"
#include "exec/statement_runners.h"
#include "lang/resolve/resolver.h"
#include "core/memory.h"
#include "exec/statement_prepare.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "mutation/colors_upkeep.h"
#include "systables/body_rows.h"
#include "systables/views_queries.h"
#include "table/page_buffer.h"

namespace zeq {
namespace {

int32_t fail(DatabaseHandle* handle, ErrorCode code) { return store_error(handle, code, nullptr); }
int32_t fail(DatabaseHandle* handle, Status status) { return fail(handle, status.code); }

// view/create's messages live in the thread's last error; the handle keeps
// only the code, so that the lookup finds the thread's text.
int32_t fail_with_thread_text(DatabaseHandle* handle, ErrorCode code, const char* message) {
  set_thread_last_error(code, "%s", message);
  return store_error(handle, code, nullptr);
}

// Null also when a table of this name exists but is not a system table, so an ordinary table is
// not mistaken for the store.
const TableRecord* system_table_named(const Schema& schema, const char* name) {
  const TableRecord* t = schema_table_by_name(schema, name);
  return t != nullptr && t->kind == kTableKindSystem ? t : nullptr;
}

// Views share their names with tables: create and rename refuse a view name that a table of
// whatever kind already holds.
bool table_named(const Schema& schema, const char* name) { return schema_table_by_name(schema, name) != nullptr; }

// A view whose body ends in a diff that no reduce follows gets the diff's
// default colour rules under its name, with "." between side and column.
int32_t store_view_diff_colors(DatabaseHandle* handle, const char* view, const char* body, uint32_t length) {
  Parser parser;
  parser_init(&parser, body, length);
  Statement statement{};
  skip_newlines(&parser);
  // Frees what the parser put into the statement on every return below, a failed parse included.
  struct Freer {
    Statement* statement;
    ~Freer() { free_statement(statement); }
  } freer{&statement};
  // A body that is not a read, or has no such diff, stores nothing and counts as success.
  // ddl_view_create has checked the body by then, so nothing is reported from here.
  if (!parse_statement(&parser, &statement) || statement.kind != StatementKind::read) return 0;
  if (!pipeline_has_laid_out_diff(statement.pipeline)) return 0;
  DatabaseHandle& h = *handle;
  TodayContext today;
  today_in_zone(&today, handle_zone_minutes(h));
  // The literals are settled against the current day in the handle's zone before the resolver
  // checks the tree.
  normalize_ast_literals(statement.pipeline, &today);
  SchemaProvider provider = make_schema_provider(h);
  const ResolveResult resolved = resolve_and_check(&statement, &provider);
  if (resolve_failed(resolved)) return -static_cast<int32_t>(resolved.code);
  ExecContext context{};
  context.database = &h.database;
  context.schema = &h.database.schema;
  ResultColumn columns[kMaxResultColumns];
  const uint32_t count = describe_result_columns(statement.pipeline, &context, columns, kMaxResultColumns);
  // The header texts share one heap block with a fixed slot for each possible column.
  // store_diff_colors reads them from it, so the block is freed only after that call.
  auto* headers = static_cast<char(*)[kDiffHeaderBytes]>(mem_alloc(uint64_t{kMaxResultColumns} * kDiffHeaderBytes));
  if (headers == nullptr) return -static_cast<int32_t>(ErrorCode::out_of_memory);
  for (uint32_t i = 0; i < count; ++i) result_column_name(&context, columns[i], headers[i], kDiffHeaderBytes);
  const int32_t stored = store_diff_colors(h, view, headers, count, '.');
  mem_free(headers);
  return stored;
}

// A view by its name as written, ASCII case aside and with no other mapping
// (a space does not stand for an underscore here); its stored name copied out.
Outcome<uint64_t> find_view_as_written(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t views_id,
                                       const char* name, uint8_t* page, char stored[kViewNameSlotBytes]) {
  const size_t length = std::strlen(name);
  stored[0] = '\0';
  // An empty name is answered as not found without a scan.
  if (length == 0) return {status_of(ErrorCode::not_found), 0};
  return find_system_row(store, rowmap, views_id, page, [&](const SystemRow& row, const TableRecord& table) {
    const TextField text = usable_text128(system_cell(row, table, 0));
    if (!text.usable || !ascii_fold_equal(reinterpret_cast<const char*>(text.data), text.length, name, length))
      return false;
    // The row's own spelling is handed back because the callers go on with it: rename finds the
    // row again by it, and both drop and rename use it as the key of the colour rules.
    std::memcpy(stored, text.data, text.length);
    stored[text.length] = '\0';
    return true;
  });
}

// Well-formed UTF-8 without NUL.
bool utf8_valid(const uint8_t* bytes, uint64_t length) {
  // NUL is well-formed UTF-8, hence the separate search for it. The length test keeps the null
  // pointer of an empty text away from memchr.
  if (length > 0 && std::memchr(bytes, 0, length) != nullptr) return false;
  return utf8_invalid_at(bytes, length) == kUtf8Valid;
}

// The texts of report/create and routine/create as the statement carries
// them (kind or title, note, body): each given one valid UTF-8 in shortest
// form without NUL or surrogates; a routine's kind 1 to 32 bytes, a title at
// most 128, a note at most 1,024, a body 1 to 8,190.
bool saved_texts_valid(const DdlPayload& payload) {
  const bool routine = payload.op == static_cast<uint8_t>(DdlOp::routine_create);
  // Least and most bytes by slot. Slot 0 is a report's title here; for a routine it holds the
  // kind, and the range becomes 1 to 32 below. A first text of 40 bytes therefore passes for a
  // report and fails for a routine.
  static constexpr uint64_t kLimits[3][2] = {{0, 128}, {0, 1024}, {1, 8190}};
  for (int which = 0; which < 3; ++which) {
    if (payload.has_settings[which] == 0) continue;
    const Value& v = payload.settings[which];
    if (v.kind != ValueKind::text) return false;
    const uint64_t least = which == 0 && routine ? 1 : kLimits[which][0];
    const uint64_t most = which == 0 && routine ? 32 : kLimits[which][1];
    // For a text value the payload is its length in bytes.
    if (v.payload < least || v.payload > most) return false;
    if (v.payload > 0 && value_bytes(v) == nullptr) return false;
    if (!utf8_valid(reinterpret_cast<const uint8_t*>(value_bytes(v)), v.payload)) return false;
  }
  return true;
}

// Points at the value's bytes without copying them, so the payload must outlive the BodyText.
BodyText text_of(const DdlPayload& payload, int which) {
  if (payload.has_settings[which] == 0) return {};
  const Value& v = payload.settings[which];
  return BodyText{v.payload, reinterpret_cast<const uint8_t*>(value_bytes(v))};
}

}  // namespace

// Works in a fixed order: the name, clashes with a table or view, the body, and only then the
// writes. As the refusals come before ensure_views_table, a rejected name or body does not bring
// _views into being.
int32_t ddl_view_create(DatabaseHandle* handle, const DdlPayload& payload) {
  Database& db = handle->database;
  if (payload.name[0] == '\0' || payload.body.text == nullptr || payload.body.length == 0) {
    return fail_with_thread_text(handle, ErrorCode::invalid_argument,
                                 "view/create needs a name and a body: view/create view_x [from t ...]");
  }
  char name[kSavedNameBytes];
  if (!map_saved_name(payload.name, std::strlen(payload.name), name)) {
    return fail_with_thread_text(handle, ErrorCode::invalid_argument,
                                 "view/create: a view's name is latin letters, digits and _, at most 64 bytes");
  }
  if (table_named(db.schema, name)) return fail(handle, ErrorCode::already_exists);
  // Without a _views system table no view can hold the name, so the search is skipped.
  if (const TableRecord* views = system_table_named(db.schema, "_views")) {
    const uint16_t views_id = views->id;
    Outcome<TableRowMap*> rowmap = database_rowmap(db, views_id);
    if (rowmap.status.ok()) {
      PageBuffer page;
      if (!page.ok()) return fail(handle, ErrorCode::out_of_memory);
      Outcome<uint64_t> found = views_find_row(system_store(db), *rowmap.value, views_id, name,
                                               static_cast<uint32_t>(std::strlen(name)), page.data());
      if (found.status.ok()) return fail(handle, ErrorCode::already_exists);
    }
  }
  char base_table[kSavedNameBytes];
  char message[512];
  message[0] = '\0';
  const int32_t checked = check_view_body(handle, payload.body.text, payload.body.length, base_table, sizeof base_table,
                                          message, sizeof message);
  if (checked < 0) {
    const auto code = static_cast<ErrorCode>(-checked);
    // check_view_body may fail without leaving a message; the code's catalogue text then takes its
    // place.
    return fail_with_thread_text(handle, code, message[0] != '\0' ? message : error_message(code));
  }
  Outcome<uint16_t> ensured = ensure_views_table(db);
  if (!ensured.status.ok()) return fail(handle, ensured.status);
  // Raised as soon as the table is ensured, whether or not it was there before, and ahead of the
  // steps that can still fail.
  handle->write.schema_changed = 1;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, ensured.value);
  if (!rowmap.status.ok()) return fail(handle, ErrorCode::out_of_memory);
  Outcome<uint64_t> inserted = views_insert_row(system_store(db), *rowmap.value, ensured.value, name, base_table,
                                                reinterpret_cast<const uint8_t*>(payload.body.text),
                                                payload.body.length);
  if (!inserted.status.ok()) return fail(handle, inserted.status);
  // The view's row is already written at this point. A failure here fails the whole statement, and
  // taking the row back is left to the transaction.
  const int32_t colored = store_view_diff_colors(handle, name, payload.body.text, payload.body.length);
  if (colored < 0) return fail(handle, static_cast<ErrorCode>(-colored));
  return 0;
}

int32_t ddl_view_drop(DatabaseHandle* handle, const DdlPayload& payload) {
  Database& db = handle->database;
  const TableRecord* views = system_table_named(db.schema, "_views");
  if (views == nullptr) return fail(handle, ErrorCode::not_found);
  const uint16_t views_id = views->id;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, views_id);
  if (!rowmap.status.ok()) return fail(handle, rowmap.status);
  PageBuffer page;
  if (!page.ok()) return fail(handle, ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(db);
  char stored[kViewNameSlotBytes];
  // The name is matched as written, so "Sales_View" finds sales_view but "sales view" does not.
  Outcome<uint64_t> found = find_view_as_written(store, *rowmap.value, views_id, payload.name, page.data(), stored);
  if (!found.status.ok()) return fail(handle, found.status);
  Status s = delete_found_row(store, *rowmap.value, views_id, found);
  if (!s.ok()) return fail(handle, s);
  // Keyed by the stored spelling, since create filed the colours under the mapped name. The new
  // name is null because the view is gone and no name takes over its rules.
  s = colors_rename_table(db, stored, nullptr);
  if (!s.ok()) return fail(handle, s);
  return 0;
}

// Treats its two names differently: the new one goes through map_saved_name, the old one is
// matched as written. "sales view" is thus accepted as a new name, where it becomes sales_view,
// but does not find that view as an old one.
int32_t ddl_view_rename(DatabaseHandle* handle, const DdlPayload& payload) {
  Database& db = handle->database;
  const TableRecord* views = system_table_named(db.schema, "_views");
  if (views == nullptr || payload.name[0] == '\0') return fail(handle, ErrorCode::not_found);
  const uint16_t views_id = views->id;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, views_id);
  if (!rowmap.status.ok()) return fail(handle, rowmap.status);
  char new_name[kSavedNameBytes];
  if (!map_saved_name(payload.name2, std::strlen(payload.name2), new_name)) {
    return fail(handle, ErrorCode::invalid_argument);
  }
  if (table_named(db.schema, new_name)) return fail(handle, ErrorCode::already_exists);
  PageBuffer page;
  if (!page.ok()) return fail(handle, ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(db);
  Outcome<uint64_t> taken = views_find_row(store, *rowmap.value, views_id, new_name,
                                           static_cast<uint32_t>(std::strlen(new_name)), page.data());
  // A found row means the name is taken, which also refuses renaming a view to its own stored
  // name. Below, not_found is the one failure that lets the rename go on, because after another
  // error it is unknown whether the name is free.
  if (taken.status.ok()) return fail(handle, ErrorCode::already_exists);
  if (taken.status.code != ErrorCode::not_found) return fail(handle, taken.status);
  char stored[kViewNameSlotBytes];
  Outcome<uint64_t> old_row = find_view_as_written(store, *rowmap.value, views_id, payload.name, page.data(), stored);
  if (!old_row.status.ok()) return fail(handle, old_row.status);
  // The stored name was copied out of the page by the search, so the same page buffer can be used
  // again here.
  Status s = views_rename_row(store, *rowmap.value, views_id, stored, static_cast<uint32_t>(std::strlen(stored)),
                              new_name, page.data());
  if (!s.ok()) return fail(handle, s);
  s = colors_rename_table(db, stored, new_name);
  if (!s.ok()) return fail(handle, s);
  return 0;
}

// Maps the names, then walks the whole table once before writing anything. The walk remembers the
// target row and refuses clashes; after it, create writes a new row, drop deletes the target, and
// rename writes the target back under its new name.
int32_t ddl_saved_body_statement(DatabaseHandle* handle, const DdlPayload& payload) {
  Database& db = handle->database;
  const DdlOp op = static_cast<DdlOp>(payload.op);
  // Reports are what remains when no routine op matches, and drop is what remains when neither
  // create nor rename does.
  const bool routine = op == DdlOp::routine_create || op == DdlOp::routine_drop || op == DdlOp::routine_rename;
  const bool create = op == DdlOp::routine_create || op == DdlOp::report_create;
  const bool rename = op == DdlOp::routine_rename || op == DdlOp::report_rename;
  char name[kSavedNameBytes];
  char new_name[kSavedNameBytes];
  // Stays empty except in a rename, which keeps the strlen below defined; the && in the next test
  // skips the mapping for the other ops.
  new_name[0] = '\0';
  if (!map_saved_name(payload.name, std::strlen(payload.name), name) ||
      (rename && !map_saved_name(payload.name2, std::strlen(payload.name2), new_name))) {
    return fail(handle, ErrorCode::invalid_identifier);
  }
  const TableRecord* table = system_table_named(db.schema, routine ? "_routines" : "_reports");
  if (table == nullptr) return fail(handle, ErrorCode::not_found);
  const uint16_t table_id = table->id;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, table_id);
  if (!rowmap.status.ok()) return fail(handle, ErrorCode::internal_error);
  PageBuffer page;
  if (!page.ok()) return fail(handle, ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(db);
  const size_t name_length = std::strlen(name);
  const size_t new_length = std::strlen(new_name);
  bool found = false;
  uint64_t found_row = 0;
  const uint64_t rows = rowmap_entry_count(*rowmap.value);
  for (uint64_t r = 0; r < rows; ++r) {
    // Fetched anew by id for each row, so that no pointer into the schema is held across the calls
    // that read rows.
    const TableRecord* record = schema_table_by_id(db.schema, table_id);
    Outcome<BodyRow> row = read_body_row(store, *rowmap.value, *record, r, page.data());
    // A row number without a row is a gap to step over; another failure ends the statement, since
    // a clash could hide in the unread row.
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return fail(handle, row.status);
    const BodyText& stored = row.value.name;
    // Compares byte for byte, not case-folded as for views, because the statement's names are
    // already in mapped form.
    auto same = [&](const char* text, size_t length) {
      return stored.data != nullptr && stored.length == length && std::memcmp(stored.data, text, length) == 0;
    };
    if (same(name, name_length)) {
      if (create) return fail(handle, ErrorCode::already_exists);
      // The first match is the one acted on. The walk still goes on, since a rename must see
      // whether a later row holds the new name.
      if (!found) {
        found = true;
        found_row = r;
      }
    }
    // An id of 0 is not compared; a nonzero one must not be held by another row, whatever that
    // row's name.
    if (create && payload.object_id != 0 && row.value.id == payload.object_id) {
      return fail(handle, ErrorCode::already_exists);
    }
    // The row being renamed is not excepted, so renaming "Daily Sum" to "daily_sum" is refused
    // once that row is reached: both map to the same name.
    if (rename && same(new_name, new_length)) return fail(handle, ErrorCode::already_exists);
  }
  if (create) {
    // Checked after the walk, so a name already in use is reported ahead of an unfit text.
    if (!saved_texts_valid(payload)) return fail(handle, ErrorCode::invalid_argument);
    BodyRow row;
    row.id = payload.object_id;
    // The name points into this frame and the texts into the payload; both stay alive until
    // write_body_row returns.
    row.name = BodyText{name_length, reinterpret_cast<const uint8_t*>(name)};
    row.third = text_of(payload, 0);
    row.note = text_of(payload, 1);
    row.body = text_of(payload, 2);
    // False and 0 mean that no existing row is replaced; the rename below passes true and the
    // row's number instead.
    Outcome<uint64_t> written = write_body_row(store, *rowmap.value, table_id, row, routine, false, 0);
    if (!written.status.ok()) return fail(handle, written.status);
    return 0;
  }
  if (!found) return fail(handle, ErrorCode::not_found);
  if (!rename) {
    // delete_found_row takes the outcome of a search, so the row number from the walk is wrapped
    // as a successful one.
    Status s = delete_found_row(store, *rowmap.value, table_id, Outcome<uint64_t>{status_ok(), found_row});
    return s.ok() ? 0 : fail(handle, s);
  }
  const TableRecord* record = schema_table_by_id(db.schema, table_id);
  // The walk reused the page for later rows, so the target is read again. Only its name is
  // exchanged before the write; the id and the other texts go back as read.
  Outcome<BodyRow> row = read_body_row(store, *rowmap.value, *record, found_row, page.data());
  if (!row.status.ok()) return fail(handle, row.status);
  row.value.name = BodyText{new_length, reinterpret_cast<const uint8_t*>(new_name)};
  Outcome<uint64_t> written = write_body_row(store, *rowmap.value, table_id, row.value, routine, true, found_row);
  if (!written.status.ok()) return fail(handle, written.status);
  return 0;
}

}  // namespace zeq
