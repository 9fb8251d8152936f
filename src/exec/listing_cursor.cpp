/*
 * Turns the text of a listing statement into a cursor whose rows are all built up front. The text
 * is parsed and accepted only if it is one of the listing operations, then checked for trailing
 * tokens and resolved against the schema. A cursor is allocated with a fixed column count, and one
 * of the fill functions sets the column headers, appends the cells row by row and records the row
 * count. Fill functions return a code; the opener alone closes a failed cursor and makes sure the
 * handle carries the error.
 */
#include "exec/listing_cursor.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "core/status.h"
#include "exec/dsl_schema_provider.h"
#include "exec/listings.h"
#include "lang/parse/parser.h"
#include "lang/parse/parser_state.h"
#include "lang/resolve/resolver.h"
#include "text/catalog_listings.h"
#include "text/listing_boxes.h"

namespace zeq {
namespace {

// An operation added here also needs its width in column_count_of and, unless it is a
// saved-definition listing, a case in listing_cursor_open, whose default goes to fill_saved.
bool is_listing_op(uint8_t op) {
  switch (static_cast<DdlOp>(op)) {
    case DdlOp::table_list:
    case DdlOp::table_all:
    case DdlOp::table_system:
    case DdlOp::table_info:
    case DdlOp::view_list:
    case DdlOp::view_info:
    case DdlOp::database_zone_show:
    case DdlOp::watch_list:
    case DdlOp::report_list:
    case DdlOp::report_info:
    case DdlOp::routine_list:
    case DdlOp::routine_info: return true;
    default: return false;
  }
}

// The cursor has to hold its own copy of the text, because callers pass stack buffers and free
// their item arrays once the cells are added.
bool add(ResultCursor* c, const char* text) { return listing_add_cell(c, text, std::strlen(text)); }

// 0 or the code.
ErrorCode fill_tables(ResultCursor* c, const Schema& schema, const DdlSpec& spec) {
  const TableListKind kind = spec.op == static_cast<uint8_t>(DdlOp::table_all)      ? TableListKind::all
                             : spec.op == static_cast<uint8_t>(DdlOp::table_system) ? TableListKind::system
                                                                                    : TableListKind::user;
  TableListItem* items = alloc_table_list(kTableListCapacity);
  if (items == nullptr) return ErrorCode::out_of_memory;
  const uint32_t n = list_tables_by_kind(schema, items, kTableListCapacity, kind);
  if (spec.has_sort != 0) sort_table_list(items, n, spec.sort_column, spec.sort_desc != 0);
  listing_set_column(c, 0, "name", 6);
  listing_set_column(c, 1, "type", 5);
  listing_set_column(c, 2, "column-count", 1);
  bool ok = true;
  // Cells carry no position of their own, so each row must add exactly its three cells in header
  // order. The loop stops at the first cell that cannot be added, which is reported as
  // out_of_memory.
  for (uint32_t i = 0; i < n && ok; ++i) {
    char count[16];
    std::snprintf(count, sizeof(count), "%u", items[i].column_count);
    ok = add(c, items[i].name) && add(c, table_kind_word(items[i].kind)) && add(c, count);
  }
  mem_free(items);
  c->listing_rows = n;
  return ok ? ErrorCode::none : ErrorCode::out_of_memory;
}

ErrorCode fill_columns(ResultCursor* c, Database& database, const DdlSpec& spec) {
  ColumnListItem* items = alloc_column_list(kColumnListCapacity);
  if (items == nullptr) return ErrorCode::out_of_memory;
  Outcome<uint32_t> listed = list_table_columns(database, spec.name, items, kColumnListCapacity);
  if (!listed.status.ok()) {
    mem_free(items);
    return listed.status.code;
  }
  const uint32_t n = listed.value;
  if (spec.has_sort != 0) sort_column_list(items, n, spec.sort_column, spec.sort_desc != 0);
  // Names, types and the order of the add calls below must stay in step, and the 8 must equal the
  // width column_count_of gives for table_info.
  static const char* const kNames[8] = {"name", "type", "required", "unique", "link-target", "tag", "comment", "index"};
  static const int32_t kTypes[8] = {6, 6, 3, 3, 6, 5, 6, 5};
  for (uint32_t i = 0; i < 8; ++i) listing_set_column(c, i, kNames[i], kTypes[i]);
  bool ok = true;
  for (uint32_t i = 0; i < n && ok; ++i) {
    const ColumnListItem& it = items[i];
    char type[32];
    column_list_type_text(it, type);
    ok = add(c, it.name) && add(c, type) && add(c, it.required != 0 ? "1" : "0") &&
         add(c, it.unique != 0 ? "1" : "0") && add(c, it.link_target) && add(c, it.tag) && add(c, it.comment) &&
         add(c, it.index_marks);
  }
  mem_free(items);
  c->listing_rows = n;
  return ok ? ErrorCode::none : ErrorCode::out_of_memory;
}

// The view, report and routine listings: the entries of their statements,
// one column (the names, or the statement of an info) or for report/list
// and routine/list three (name, title or kind, note).
ErrorCode fill_saved(ResultCursor* c, DatabaseHandle& h, const DdlSpec& spec) {
  const char* header = nullptr;
  uint32_t count = 0;
  char* entries = render_listing_statement(&h, spec.op, spec.name, &header, &count);
  // A null result takes its code from the handle; internal_error stands in when none was stored,
  // so the failure cannot pass for success.
  if (entries == nullptr) return h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error;
  const auto op = static_cast<DdlOp>(spec.op);
  const bool records = op == DdlOp::report_list || op == DdlOp::routine_list;
  if (records) {
    const bool routines = op == DdlOp::routine_list;
    listing_set_column(c, 0, "name", 6);
    listing_set_column(c, 1, routines ? "kind" : "title", routines ? 5 : 6);
    listing_set_column(c, 2, "note", 6);
  } else {
    listing_set_column(c, 0, header, 6);
  }
  // Widened before multiplying: 1431655766 entries of three cells would wrap to 2 in 32 bits.
  const uint64_t cells = uint64_t{count} * (records ? 3 : 1);
  bool ok = true;
  const char* p = entries;
  for (uint64_t i = 0; i < cells && ok; ++i) {
    ok = add(c, p);
    // The entries are zero-terminated strings packed back to back, so the next one starts a byte
    // after the terminator. "ab" at offset 0 puts the next at offset 3, and an empty cell still
    // takes one byte.
    p += std::strlen(p) + 1;
  }
  mem_free(entries);
  c->listing_rows = count;
  return ok ? ErrorCode::none : ErrorCode::out_of_memory;
}

uint32_t column_count_of(uint8_t op) {
  switch (static_cast<DdlOp>(op)) {
    case DdlOp::table_list:
    case DdlOp::table_all:
    case DdlOp::table_system:
    case DdlOp::report_list:
    case DdlOp::routine_list: return 3;
    case DdlOp::table_info: return 8;
    default: return 1;
  }
}

}  // namespace

ResultCursor* listing_cursor_open(DatabaseHandle& h, const char* text, int32_t length, bool* attempted) {
  *attempted = false;
  if (text == nullptr) return nullptr;
  // A negative length means the text is zero-terminated.
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  Parser parser;
  parser_setup(&parser, text, n);
  parser_start(&parser);
  skip_newlines(&parser);
  // A query is never a listing: spare it the second parse.
  if (parser.current.kind == LexTokenKind::word &&
      (token_word_is_quiet(parser.current, "from", false) || token_word_is_quiet(parser.current, "diff", false))) {
    return nullptr;
  }
  Statement statement{};
  const bool parsed = parse_statement(&parser, &statement) && !parser.error_set;
  // Text that does not parse, or is some other statement, leaves no error in the handle and
  // *attempted false, so the caller can still treat it as something else. From the next step on,
  // null means a refusal with its code stored.
  if (!parsed || statement.kind != StatementKind::ddl || !is_listing_op(statement.ddl.op)) {
    free_statement(&statement);
    return nullptr;
  }
  *attempted = true;
  skip_newlines(&parser);
  if (parser.current.kind != LexTokenKind::end) {
    free_statement(&statement);
    store_error(&h, ErrorCode::invalid_argument,
                "%s: unexpected trailing input (a multi-statement program belongs to zeq_dsl_exec_all)",
                ddl_op_name(statement.ddl.op));
    return nullptr;
  }
  SchemaProvider provider = make_schema_provider(h);
  const ResolveResult resolved = resolve_and_check(&statement, &provider);
  if (resolved.code != ErrorCode::none) {
    free_statement(&statement);
    store_error(&h, ErrorCode::invalid_argument, "%s does not resolve: %s", ddl_op_name(statement.ddl.op),
                error_message(resolved.code));
    return nullptr;
  }
  // A reference into the statement, which must therefore stay alive until the fill is done; it is
  // freed only after the switch.
  const DdlSpec& spec = statement.ddl;
  ResultCursor* c = cursor_alloc_listing(handle_zone_minutes(h), column_count_of(spec.op));
  ErrorCode code = c == nullptr ? ErrorCode::out_of_memory : ErrorCode::none;
  if (c != nullptr) {
    switch (static_cast<DdlOp>(spec.op)) {
      case DdlOp::table_list:
      case DdlOp::table_all:
      case DdlOp::table_system: code = fill_tables(c, h.database.schema, spec); break;
      case DdlOp::table_info: code = fill_columns(c, h.database, spec); break;
      case DdlOp::database_zone_show: {
        char zone[16];
        // The cell shows the zone kept in the file header, while the cursor was allocated with the
        // zone handle_zone_minutes gives.
        format_tz_offset(h.database.header.zone_minutes, sizeof(zone), zone);
        listing_set_column(c, 0, "zone", 4);
        code = add(c, zone) ? ErrorCode::none : ErrorCode::out_of_memory;
        c->listing_rows = 1;
        break;
      }
      default: code = fill_saved(c, h, spec); break;
    }
  }
  free_statement(&statement);
  if (code != ErrorCode::none) {
    result_close_impl(c);
    // An error the fill already stored under the same code is left alone, since storing it again
    // with no text would lose its message.
    if (h.last_error != static_cast<int32_t>(code)) store_error(&h, code, nullptr);
    return nullptr;
  }
  return c;
}

}  // namespace zeq
