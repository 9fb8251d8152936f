#include "loader/frame/row_source.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "calls/catalog_getters.h"
#include "core/text_fold.h"
#include "exec/link_bodies.h"
#include "exec/statement_errors.h"
#include "handle/handle_lock.h"
#include "loader/files/loader_text.h"
#include "rows/app_tables.h"
#include "rows/cell_reads.h"
#include "rows/host_scans.h"
#include "schema/schema.h"
#include "schema/table_descriptor.h"
#include "text/schema_text_bodies.h"

namespace zeq {
namespace {

constexpr uint32_t kListingEntries = 8192;

// The handle's read for a scope.
class ReadHold {
 public:
  explicit ReadHold(DatabaseHandle& h) : h_(h) { read_lock(&h_); }
  ~ReadHold() { read_unlock(&h_); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  DatabaseHandle& h_;
};
constexpr int32_t kDdlKindTable = 0;
constexpr int32_t kDdlKindView = 3;

bool view_named(const char* name, size_t length) {
  if (length < 6) return false;
  return ascii_fold_equal(name, strnlen(name, 4), "view", 4) && name[4] == '_';
}

struct ViewMatch {
  const char* wanted;
  size_t wanted_length;
  bool found = false;
  char stored[65] = {};
};

void match_view_name(const char* name, uint32_t length, const char*, uint32_t, const char*, uint32_t, void* user) {
  auto* m = static_cast<ViewMatch*>(user);
  if (m->found || length == 0 || length > 64) return;
  if (!names_equal_folded(name, length, m->wanted, m->wanted_length)) return;
  std::memcpy(m->stored, name, length);
  m->stored[length] = 0;
  m->found = true;
}

int32_t collect_row_id(void* user, uint64_t row, const uint8_t*, uint64_t) {
  auto* s = static_cast<RowSource*>(user);
  if (s->row_id_count >= s->row_id_capacity) return 1;
  s->row_ids[s->row_id_count++] = row;
  return 0;
}

ErrorCode record(DatabaseHandle& h, ErrorCode code) {
  if (h.message[0] == 0) {
    char text[256];
    std::snprintf(text, sizeof text, "%s", last_error_text(&h, static_cast<int32_t>(code)));
    (void)store_error(&h, code, "%s", text);
  } else {
    h.last_error = static_cast<int32_t>(code);
    apply_sticky_abort(h, static_cast<int32_t>(code));
  }
  return code;
}

ErrorCode open_table_source(DatabaseHandle& h, const char* name, RowSource* s) {
  *s = RowSource{};
  s->handle = &h;
  s->name = name;
  s->table = name;
  if (name == nullptr) return ErrorCode::invalid_argument;
  ReadHold read(h);
  const TableRecord* t = table_named(h.database.schema, name);
  if (t == nullptr) {
    h.last_error = static_cast<int32_t>(ErrorCode::table_not_found);
    return ErrorCode::table_not_found;
  }
  if (t->column_count > kRowSourceMaxColumns) return ErrorCode::invalid_argument;
  s->column_count = t->column_count;
  const ColumnLookup id = ruled_id_column(*t);
  for (int32_t c = 0; c < s->column_count; ++c) {
    RowSourceColumn& column = s->columns[c];
    const Outcome<uint32_t> got = get_column_name_impl(h, name, c, column.name, sizeof column.name);
    if (!got.status.ok()) return got.status.code;
    column.type = t->columns[c].type;
    column.is_id = id.found && id.index == c ? 1 : 0;
  }
  const Outcome<uint64_t> count = table_row_count(h, name);
  if (!count.status.ok()) return count.status.code;
  if (count.value < 1) return ErrorCode::none;
  s->row_ids = static_cast<uint64_t*>(mem_alloc(count.value * sizeof(uint64_t)));
  if (s->row_ids == nullptr) return ErrorCode::out_of_memory;
  s->row_id_capacity = count.value;
  uint32_t next_page = 0, total_pages = 0;
  const Status scan = scan_table_impl(h, name, &collect_row_id, s, 0, 0, &next_page, &total_pages);
  if (!scan.ok()) {
    mem_free(s->row_ids);
    s->row_ids = nullptr;
    s->row_id_capacity = 0;
    s->row_id_count = 0;
    return scan.code;
  }
  // The scan ends early, with success, when the operation is stopped.
  if (next_page < total_pages) return ErrorCode::cancelled;
  s->row_count = static_cast<int64_t>(s->row_id_count);
  return ErrorCode::none;
}

// The stored table column behind a query column, when it is one.
bool query_column_is_id(const ResultCursor* c, int32_t column) {
  if (c->listing != 0 || c->run == nullptr || c->run->ctx.schema == nullptr) return false;
  const ResultColumn& r = c->columns[column];
  if (r.table <= 0) return false;
  const TableRecord* t = schema_table_by_id(*c->run->ctx.schema, static_cast<uint16_t>(r.table));
  if (t == nullptr) return false;
  const ColumnLookup id = ruled_id_column(*t);
  return id.found && id.index == r.column;
}

ErrorCode open_query_source(DatabaseHandle& h, const char* name, const char* text, int32_t length, RowSource* s) {
  *s = RowSource{};
  s->handle = &h;
  s->name = name;
  s->is_query = 1;
  s->row_count = -1;
  CursorOpened opened = export_cursor_open(h, text, length);
  if (opened.cursor == nullptr) return opened.code != ErrorCode::none ? opened.code : ErrorCode::internal_error;
  s->cursor = opened.cursor;
  const int32_t count = result_column_count_impl(s->cursor);
  if (count < 0) return static_cast<ErrorCode>(-count);
  if (count > kRowSourceMaxColumns) return ErrorCode::invalid_argument;
  s->column_count = count;
  for (int32_t c = 0; c < count; ++c) {
    RowSourceColumn& column = s->columns[c];
    const int32_t n = result_column_name_impl(s->cursor, c, column.name, sizeof column.name);
    if (n < 0) return static_cast<ErrorCode>(-n);
    const int32_t type = result_column_type_impl(s->cursor, c);
    if (type < 0) return static_cast<ErrorCode>(-type);
    column.type = type == 100 ? -1 : type;
    column.is_id = column.type >= 0 && query_column_is_id(s->cursor, c) ? 1 : 0;
  }
  return ErrorCode::none;
}

int32_t kind_of_type(int32_t type) {
  static constexpr int32_t kKinds[18] = {-1, 2, -1, 3, 4, 4, 4, 4, 5, 6, 7, 8, 9, 10, 4, 4, 4, 4};
  return type >= 0 && type < 18 ? kKinds[type] : -1;
}

}  // namespace

CursorOpened export_cursor_open(DatabaseHandle& h, const char* text, int32_t length) {
  if (read_held_on_thread(&h)) {
    CursorOpened out;
    out.code = ErrorCode::wrong_state;
    (void)store_error(&h, out.code, nullptr);
    return out;
  }
  exclusive_enter(h);
  handle_enter_call(h);
  CursorOpened opened = dsl_open_impl(h, text, length);
  handle_leave(h);
  handle_lock_release(h);
  if (opened.cursor == nullptr) {
    if (opened.code == ErrorCode::none) opened.code = ErrorCode::invalid_argument;
    (void)record(h, opened.code);
  }
  return opened;
}

ErrorCode rowsrc_list(DatabaseHandle& h, const char* const* names, int32_t count, bool no_views,
                      char (*out_names)[kExportNameBytes], uint8_t* out_views, uint32_t* out_count,
                      uint32_t* out_left_out) {
  if (out_count == nullptr || out_left_out == nullptr || out_names == nullptr || out_views == nullptr) {
    return ErrorCode::invalid_argument;
  }
  *out_count = 0;
  *out_left_out = 0;
  if (count > 0) {
    if (static_cast<uint32_t>(count) > kExportNameMax || names == nullptr) return ErrorCode::invalid_argument;
    for (int32_t i = 0; i < count; ++i) {
      const char* n = names[i];
      const size_t length = n == nullptr ? 0 : std::strlen(n);
      if (length == 0 || length > 64) {
        *out_count = 0;
        return ErrorCode::invalid_argument;
      }
      std::memcpy(out_names[i], n, length + 1);
      out_views[i] = view_named(n, length) ? 1 : 0;
    }
    *out_count = static_cast<uint32_t>(count);
    return ErrorCode::none;
  }
  auto* entries = static_cast<DdlTableEntry*>(mem_alloc(uint64_t{kListingEntries} * sizeof(DdlTableEntry)));
  if (entries == nullptr) return ErrorCode::out_of_memory;
  Outcome<uint32_t> listed;
  {
    ReadHold read(h);
    listed = ddl_table_list_impl(&h, entries, static_cast<int32_t>(kListingEntries), false);
  }
  if (!listed.status.ok()) {
    mem_free(entries);
    return listed.status.code;
  }
  for (uint32_t i = 0; i < listed.value; ++i) {
    const DdlTableEntry& e = entries[i];
    const bool view = e.kind == kDdlKindView;
    if (e.kind != kDdlKindTable && !(view && !no_views)) continue;
    if (*out_count >= kExportNameMax) {
      ++*out_left_out;
      continue;
    }
    const size_t length = strnlen(e.name, sizeof e.name);
    const size_t kept = length < kExportNameBytes ? length : kExportNameBytes - 1;
    std::memcpy(out_names[*out_count], e.name, kept);
    out_names[*out_count][kept] = 0;
    out_views[*out_count] = view ? 1 : 0;
    ++*out_count;
  }
  mem_free(entries);
  return *out_count == 0 ? ErrorCode::not_found : ErrorCode::none;
}

ErrorCode rowsrc_open(DatabaseHandle& h, const char* name, bool is_view, const char* query, int32_t query_length,
                      RowSource* source) {
  if (source == nullptr) return ErrorCode::invalid_argument;
  if (query != nullptr) return open_query_source(h, name, query, query_length, source);
  if (is_registry_table_name(name)) {
    *source = RowSource{};
    source->handle = &h;
    source->name = name;
    return ErrorCode::table_not_found;
  }
  if (!is_view) {
    const ErrorCode table = open_table_source(h, name, source);
    if (table != ErrorCode::table_not_found) return table;
  }
  *source = RowSource{};
  source->handle = &h;
  source->name = name;
  if (name == nullptr) return ErrorCode::invalid_argument;
  ViewMatch match{name, std::strlen(name)};
  Outcome<uint32_t> scanned;
  {
    ReadHold read(h);
    scanned = views_scan_impl(h, &match_view_name, &match);
  }
  if (!scanned.status.ok()) return scanned.status.code;
  if (!match.found) return ErrorCode::table_not_found;
  // The stored name, so that a view asked for as "My View" opens my_view.
  char text[73];
  const int n = std::snprintf(text, sizeof text, "from %s", match.stored);
  if (n < 1 || n > 72) return ErrorCode::invalid_argument;
  return open_query_source(h, name, text, n, source);
}

int32_t rowsrc_next(RowSource* s) {
  if (s == nullptr || s->handle == nullptr) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  if (s->is_query != 0) {
    if (s->cursor == nullptr) return 0;
    const int32_t next = result_next_impl(s->cursor);
    return next < 0 ? next : (next > 0 ? 1 : 0);
  }
  while (s->next_index < s->row_id_count) {
    const uint64_t row = s->row_ids[s->next_index++];
    const Status read = read_row_impl(*s->handle, s->table, row);
    if (read.code == ErrorCode::not_found) continue;
    if (!read.ok()) return -static_cast<int32_t>(read.code);
    s->current_row_id = row;
    return 1;
  }
  return 0;
}

int32_t rowsrc_column_kind(const RowSource* s, int32_t column) {
  if (s == nullptr || column < 0 || column >= kRowSourceMaxColumns || column >= s->column_count) return -1;
  const RowSourceColumn& c = s->columns[column];
  if (c.type >= 0) return c.is_id != 0 ? 1 : kind_of_type(c.type);
  if (s->is_query == 0 || s->cursor == nullptr || s->cursor->row_flag != 1) return -1;
  int32_t state = 0;
  const int32_t kind = result_value_kind_impl(s->cursor, column, &state);
  if (kind < 0) return -1;
  return state != 0 ? 0 : kind;
}

void rowsrc_close(RowSource* s) {
  if (s == nullptr) return;
  mem_free(s->row_ids);
  s->row_ids = nullptr;
  s->row_id_capacity = 0;
  if (s->cursor != nullptr) {
    (void)set_thread_session_offset(s->cursor->zone);
    result_close_impl(s->cursor);
    s->cursor = nullptr;
  }
  *s = RowSource{};
}

int32_t rowsrc_error_text(int32_t capacity, char* buffer, const char* area, ErrorCode code, const char* name,
                          bool is_query, DatabaseHandle* handle) {
  if (buffer == nullptr || capacity <= 0) return 0;
  const char* a = area != nullptr ? area : "export";
  int n = 0;
  if (is_query) {
    n = std::snprintf(buffer, static_cast<size_t>(capacity), "%s: the query failed: %s", a,
                      last_error_message_impl(handle));
  } else if (code == ErrorCode::table_not_found && is_registry_table_name(name)) {
    n = std::snprintf(buffer, static_cast<size_t>(capacity), "%s: %s is a system table: %s", a, name,
                      kRegistryNotExported);
  } else if (code == ErrorCode::table_not_found) {
    n = std::snprintf(buffer, static_cast<size_t>(capacity), "%s: no such table or view: %s", a,
                      name != nullptr ? name : "");
  } else {
    n = std::snprintf(buffer, static_cast<size_t>(capacity), "%s: %s could not be read: %s", a,
                      name != nullptr ? name : "", error_name_or_unknown(code));
  }
  return n;
}

int32_t read_table_colors(DatabaseHandle& h, const char* table, char* buffer, int32_t capacity, uint32_t* out_length) {
  if (out_length != nullptr) *out_length = 0;
  if (table == nullptr || capacity < 0) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  ReadHold read(h);
  return colors_get_sheet_impl(h, table, buffer, capacity, out_length);
}

int32_t table_has_colors(DatabaseHandle& h, const char* table) {
  if (table == nullptr) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  ReadHold read(h);
  return colors_get_enabled_impl(h, table);
}

}  // namespace zeq
