/*
 * Copies one table or view of another database file into a table of the open handle. The entry
 * point at the end opens the source read-only, checks both names, describes what a new target
 * needs and then gives run_import three callbacks: one creates the target, one pairs source
 * columns with target columns by name, one delivers the next row. The callbacks share a
 * SourceRows, which points to the Held that owns the source handle, the cursor and the buffers.
 * Binding has to come before the first row, since it fills the column list and allocates the cell
 * buffers that reading uses.
 */
#include "loader/database_import.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "exec/result_cursor.h"
#include "calls/statement_calls.h"
#include "handle/handle_open.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/cell_store.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_run.h"
#include "loader/frame/import_session.h"
#include "loader/frame/row_source.h"
#include "text/schema_text_bodies.h"

namespace zeq {
namespace {

// Room for "from " (5 bytes), a name of up to 67 bytes and the closing NUL; a longer name is
// refused before anything is run.
constexpr uint32_t kStatementBytes = 73;
// Size of one bound column's text slot, NUL included. Ten bound columns take 204800 bytes, reused
// from row to row.
constexpr uint32_t kImportCellTextBytes = 20480;
constexpr uint32_t kDdlBytes = 65536;
// The type a result reports for a computed column, which has no stored type to copy;
// infer_view_column_type looks at values for this one alone.
constexpr int32_t kComputedColumn = 100;

// Puts the message into the report, if there is one, and into the handle's error state, but the
// latter just for a code the catalogue knows. The returned status carries the code either way.
Status db_import_fail(DatabaseHandle& h, ZeqDbImportReport* report, ErrorCode code, const char* message) {
  if (report != nullptr) copy_bounded(sizeof report->message, report->message, message);
  if (handle_valid(&h) && is_known_error_code(code)) store_error(&h, code, "%s", message);
  return status_of(code);
}

// The bound on `n` keeps the multiplication from wrapping to a small size. Null stands for a count
// of zero and for failed memory alike; the callers here pass a constant count and report it as out
// of memory.
DdlColumnEntry* alloc_column_info_list(uint64_t n) {
  if (n == 0 || n > UINT64_MAX / sizeof(DdlColumnEntry)) return nullptr;
  return static_cast<DdlColumnEntry*>(mem_alloc(n * sizeof(DdlColumnEntry)));
}

// name[4] is read after the first four bytes have matched, so at worst it is the terminating NUL.
// "View_sales" counts as a view, "viewer" does not.
bool is_view_name(const char* name) { return ascii_fold_equal(name, strnlen(name, 4), "view", 4) && name[4] == '_'; }

// Only these bytes may reach the statement text of the source: nothing of
// the name can end the table word or start another clause.
bool is_plain_source_name(const char* name) {
  if (name[0] == 0) return false;
  for (const char* p = name; *p != 0; ++p) {
    // Through unsigned char, bytes from 0x80 up compare as large values and fall outside the
    // accepted ranges, whatever the sign of plain char.
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A column name as the engine stores one for an ordinary table; a forged
// source may hold anything.
bool is_stored_column_name(const char* name) {
  // The name passes if normalizing it changes nothing: one that normalization would alter or
  // reject was not stored in that form. This matters because a new target is made by running
  // definition text that contains these names.
  char folded[65];
  uint16_t n = 0;
  return normalize_table_name_into(name, folded, &n).ok() && std::strcmp(folded, name) == 0;
}

// Everything one import holds, released on every path.
struct Held {
  DatabaseHandle* source = nullptr;
  ResultCursor* cursor = nullptr;
  DdlColumnEntry* source_columns = nullptr;
  DdlColumnEntry* target_columns = nullptr;
  char* ddl = nullptr;
  // The zone is read from the cursor, so it has to be handed over before the close. Clearing the
  // pointer allows a second call: describe_view closes its cursor early, and the destructor calls
  // this again.
  void close_cursor() {
    if (cursor != nullptr) {
      (void)set_thread_session_offset(cursor->zone);
      result_close_impl(cursor);
      cursor = nullptr;
    }
  }
  // The cursor goes before the source handle it reads from; closing the handle first would leave
  // the cursor pointing into a closed database.
  ~Held() {
    close_cursor();
    if (source != nullptr) close_impl(source);
    mem_free(source_columns);
    mem_free(target_columns);
    mem_free(ddl);
  }
};

// Zero means the kind has no column type here, and infer_view_column_type then goes on to the next
// row. Row ids and numbers share type 1.
uint8_t type_of_kind(int32_t kind) {
  switch (static_cast<ValueKind>(kind)) {
    case ValueKind::row_id:
    case ValueKind::number: return 1;
    case ValueKind::boolean: return 3;
    case ValueKind::text: return 7;
    case ValueKind::date: return 8;
    case ValueKind::time: return 9;
    case ValueKind::datetime: return 10;
    case ValueKind::datetime_ms: return 11;
    case ValueKind::datetime_ns: return 12;
    case ValueKind::geo_point: return 13;
    default: return 0;
  }
}

// A computed result column takes the type of its first value that has one;
// text when no row decides.
uint8_t infer_view_column_type(DatabaseHandle& source, const char* text, int32_t column, int32_t reported) {
  // A stored column keeps its reported type; a number that does not fit the byte, such as 300,
  // becomes 7, text.
  if (reported != kComputedColumn) return static_cast<uint8_t>(reported < 0 || reported > 255 ? 7 : reported);
  // Runs the statement again on a cursor of its own, so the caller's cursor keeps its place. Each
  // computed column costs one such run, and a column with no value at all is read to the last row.
  CursorOpened opened = export_cursor_open(source, text, static_cast<int32_t>(std::strlen(text)));
  if (opened.cursor == nullptr) return 7;
  uint8_t type = 0;
  while (type == 0 && result_next_impl(opened.cursor) == 1) {
    int32_t state = 0;
    const int32_t kind = result_value_kind_impl(opened.cursor, column, &state);
    if (kind < 0) break;
    // State 0 means the cell holds a value. With cells null, null, 3.5 the first two leave `type`
    // at 0 and the third sets it to 1, which ends the loop.
    if (state == 0) type = type_of_kind(kind);
  }
  (void)set_thread_session_offset(opened.cursor->zone);
  result_close_impl(opened.cursor);
  return type != 0 ? type : 7;
}

// `name` must have room for 65 bytes. A type of 0 is a success: it marks a link column, which the
// callers sort out themselves.
bool column_info(ResultCursor* cursor, int32_t column, char* name, int32_t* type) {
  if (result_column_name_impl(cursor, column, name, 65) < 0) return false;
  *type = result_column_type_impl(cursor, column);
  return *type >= 0;
}

// The hexadecimal digits of a blob's text form x"..", or null.
const char* blob_hex(const char* text, int32_t length, uint64_t* hex_length) {
  // x"0AFF" has length 7 and yields 4 digits; x"" has length 3 and yields none. The result points
  // into `text` and is followed by the closing quote, not a NUL, so it is of use just together
  // with `hex_length`.
  if (length < 3 || text[0] != 'x' || text[1] != '"' || text[length - 1] != '"') return nullptr;
  *hex_length = static_cast<uint64_t>(length - 3);
  return text + 2;
}

// The source's rows as the import run reads them: every cell handed over as
// its text (a geo point as a point text, a blob as its bytes), the target
// made from the source's own definition and bound by column name.
struct SourceRows {
  // Borrowed; the Held must outlive the run.
  Held* held = nullptr;
  bool view = false;
  TargetColumn view_columns[kImportMaxColumns];
  char view_names[kImportMaxColumns][65] = {};
  uint32_t view_column_count = 0;
  uint64_t left_out = 0;
  uint32_t bound = 0;
  // `columns` and `types` are indexed by the order of binding, not by source column: if source
  // columns 0 and 2 are bound, entry 1 holds 2. The slots in `texts` follow the same index.
  int32_t columns[kImportMaxColumns] = {};  // the bound source columns
  uint8_t types[kImportMaxColumns] = {};    // and their targets' types
  char* texts = nullptr;                    // kImportCellTextBytes a bound column
  ~SourceRows() { mem_free(texts); }
};

// Returns 0 or a positive error code with a text in `message`, which must hold 256 bytes. For a
// table, held->ddl must already be rendered; describe_table does that when not appending.
int32_t create_source_target(void* user, DatabaseHandle& h, const char* table, char* message) {
  SourceRows& rows = *static_cast<SourceRows*>(user);
  char error[256];
  error[0] = 0;
  if (rows.view) {
    Status created = create_import_target(h, table, rows.view_columns, rows.view_column_count, error, sizeof error,
                                          nullptr);
    if (created.ok()) return 0;
    copy_bounded(256, message, error[0] != 0 ? error : "zeq import: cannot create the target");
    return static_cast<int32_t>(created.code);
  }
  const char* ddl = rows.held->ddl;
  // The definition already carries the target's name, so `table` plays no part on this path. A
  // negative result is the error code negated.
  const int64_t ran = dsl_exec_err_impl(&h, ddl, static_cast<int32_t>(std::strlen(ddl)), error, sizeof error);
  if (ran >= 0) return 0;
  copy_bounded(256, message, error[0] != 0 ? error : "zeq import: the target table could not be created");
  return static_cast<int32_t>(-ran);
}

// Each source column to the target column of its name; one the target lacks
// is left out, a computed or link column passed over.
int32_t bind_source_columns(void* user, DatabaseHandle& h, const char* table, CellTarget* targets, uint32_t* count,
                            char* message) {
  SourceRows& rows = *static_cast<SourceRows*>(user);
  Held& held = *rows.held;
  auto refuse = [&](ErrorCode code, const char* text) {
    copy_bounded(256, message, text);
    return static_cast<int32_t>(code);
  };
  // Fills held.target_columns, which the loop below consults by target index for type and computed
  // state.
  Outcome<uint32_t> target_info = ddl_table_info_impl(&h, table, held.target_columns, kImportMaxColumns);
  if (!target_info.status.ok())
    return refuse(target_info.status.code, "zeq import: the target table could not be read");
  const int32_t target_count = static_cast<int32_t>(target_info.value);
  const int32_t columns = result_column_count_impl(held.cursor);
  if (columns < 0) return refuse(static_cast<ErrorCode>(-columns), "zeq import: the source could not be read");
  uint32_t bound = 0;
  for (int32_t c = 0; c < columns && c < static_cast<int32_t>(kImportMaxColumns); ++c) {
    char column_name[65];
    int32_t type = 0;
    if (!column_info(held.cursor, c, column_name, &type)) {
      return refuse(ErrorCode::internal_error, "zeq import: the source could not be read");
    }
    if (type == 0) continue;
    Outcome<int32_t> at = find_column_index(h, table, column_name);
    // A missing column can show as an error code or as a negative index; both count as left out.
    // Another error stops the binding, so a failed lookup is not mistaken for a missing column.
    if (at.status.code == ErrorCode::column_not_found || (at.status.ok() && at.value < 0)) {
      ++rows.left_out;
      continue;
    }
    if (!at.status.ok()) return refuse(at.status.code, "zeq import: the target table could not be read");
    // The index has to lie within the entries just read, or the next line would read past them.
    if (at.value >= target_count) continue;
    const DdlColumnEntry& entry = held.target_columns[at.value];
    if (entry.computed != 0 || entry.type == 0) continue;
    CellTarget& t = targets[bound];
    t = CellTarget{};
    // Two different indexes: `source_column` is the place in the row's value array, which
    // next_source_row fills by source position, and `column` is the place in the target. They
    // differ as soon as the tables order their columns differently.
    t.source_column = c;
    t.column = at.value;
    t.type = static_cast<uint8_t>(entry.type);
    t.is_id = names_equal_folded(column_name, "id") ? 1 : 0;
    t.clear_on_null = 1;
    rows.columns[bound] = c;
    rows.types[bound] = t.type;
    ++bound;
  }
  // With nothing bound one slot is still requested, so that null means out of memory and not a
  // request for zero bytes.
  rows.texts = static_cast<char*>(mem_alloc(uint64_t{kImportCellTextBytes} * (bound > 0 ? bound : 1)));
  if (rows.texts == nullptr) return refuse(ErrorCode::out_of_memory, "zeq import: oom");
  rows.bound = bound;
  *count = bound;
  return 0;
}

// One bound cell of the current row; false with the code when it could not
// be read.
bool read_source_cell(SourceRows& rows, uint32_t i, SourceValue& v, int32_t* failed) {
  ResultCursor* cursor = rows.held->cursor;
  // Each bound column has its own slot, because `v.data` points into it: one shared buffer would
  // let a later cell overwrite an earlier one before the row is stored. The next row reuses the
  // slots.
  char* cell = rows.texts + uint64_t{kImportCellTextBytes} * i;
  const int32_t column = rows.columns[i];
  int32_t state = 0;
  int32_t n = result_get_text_impl(cursor, column, cell, kImportCellTextBytes, &state);
  if (n < 0) {
    *failed = n;
    return false;
  }
  // State 2 leaves the target cell as it is, while state 1 passes on a null; merging them would
  // turn untouched cells into cleared ones.
  if (state == 2) {
    v.kind = SourceKind::keep;
    return true;
  }
  if (state == 1) {
    v.kind = SourceKind::null;
    return true;
  }
  // The target's type decides, not the source's. Longitude comes first: latitude 52.5 and
  // longitude 13.5 give POINT(13.5 52.5), and 17 significant digits bring a double back unchanged.
  // If no point can be read, the text from the cursor stays.
  if (rows.types[i] == 13) {
    double latitude = 0, longitude = 0;
    int32_t geo_state = 0;
    if (result_get_geo_impl(cursor, column, &latitude, &longitude, &geo_state) >= 0 && geo_state == 0) {
      n = std::snprintf(cell, kImportCellTextBytes, "POINT(%.17g %.17g)", longitude, latitude);
    }
  }
  v.kind = SourceKind::text;
  v.data = cell;
  v.length = static_cast<uint64_t>(n);
  uint64_t hex_length = 0;
  // Just a blob target has the digits decoded; for another type, text that happens to look like
  // x"0AFF" stays text.
  const char* hex = rows.types[i] == 14 ? blob_hex(cell, n, &hex_length) : nullptr;
  if (hex != nullptr) {
    // The cursor shows a blob as x"<hex>": its bytes, not that text. They
    // are decoded in place (each byte lands before the digits it came
    // from); digits that are no blob of the column's size are refused as
    // the cell store refuses an oversized one.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(cell);
    Outcome<uint32_t> decoded = decode_hex(hex, hex_length, bytes, kCellBlobBytes);
    v.kind = SourceKind::bytes;
    v.length = decoded.status.ok() ? decoded.value : kCellBlobBytes + 1;
  }
  return true;
}

// Returns 1 for a row, 0 at the end and a negative code on failure. Values are stored by source
// column, and entries of unbound columns are left untouched.
int32_t next_source_row(void* user, SourceValue* values, uint32_t value_count, char* message) {
  SourceRows& rows = *static_cast<SourceRows*>(user);
  const int32_t got = result_next_impl(rows.held->cursor);
  if (got <= 0) return got;
  for (uint32_t i = 0; i < rows.bound; ++i) {
    if (static_cast<uint32_t>(rows.columns[i]) >= value_count) continue;
    int32_t failed = 0;
    if (!read_source_cell(rows, i, values[rows.columns[i]], &failed)) {
      copy_bounded(256, message, "zeq import: a value could not be read");
      return failed;
    }
  }
  return 1;
}

bool source_value_text(const CellTarget& t, const SourceValue&, const char*, int64_t row, char* message,
                       uint32_t capacity) {
  // Names the column by its index in the target, not in the source.
  std::snprintf(message, capacity, "zeq import: row %lld, column %d: the value does not fit the target column",
                static_cast<long long>(row), t.column);
  return true;
}

// A refusal before the import's transaction: none, or its code and text.
struct Refusal {
  ErrorCode code = ErrorCode::none;
  const char* text = nullptr;
};

// The view's result columns as the new target's, each computed one typed by
// its first value; link columns counted in *links.
Refusal describe_view(Held& held, const char* statement, SourceRows& rows, uint64_t* links) {
  DatabaseHandle& src = *held.source;
  CursorOpened opened = export_cursor_open(src, statement, static_cast<int32_t>(std::strlen(statement)));
  if (opened.cursor == nullptr) {
    return {opened.code, opened.code == ErrorCode::table_not_found
                             ? "zeq import: no such table or view in the source database"
                             : "zeq import: the source view could not be read"};
  }
  // Handed to `held` at once, so the early returns below need not close it.
  held.cursor = opened.cursor;
  const int32_t columns = result_column_count_impl(held.cursor);
  if (columns < 0) return {static_cast<ErrorCode>(-columns), "zeq import: the source view could not be read"};
  for (int32_t c = 0; c < columns && c < static_cast<int32_t>(kImportMaxColumns); ++c) {
    int32_t type = 0;
    // The slot is claimed when the count advances, so a link column's name is overwritten by the
    // next one. Columns id, a link and total give two target columns in slots 0 and 1, and one
    // link.
    char* column_name = rows.view_names[rows.view_column_count];
    if (!column_info(held.cursor, c, column_name, &type)) {
      return {ErrorCode::internal_error, "zeq import: the source view could not be read"};
    }
    if (type == 0) {
      ++*links;
      continue;
    }
    const uint8_t chosen = infer_view_column_type(src, statement, c, type);
    rows.view_columns[rows.view_column_count++] = TargetColumn{column_name, chosen, 0, 0, 0};
  }
  // The copy opens a fresh cursor and so starts at the first row.
  held.close_cursor();
  return {};
}

// The source table's columns (link columns counted in *links) and, for a
// new target, its own definition under the target's name.
Refusal describe_table(Held& held, const char* source_name, const char* target, bool append, uint64_t* links) {
  DatabaseHandle& src = *held.source;
  held.source_columns = alloc_column_info_list(kImportMaxColumns);
  if (held.source_columns == nullptr) return {ErrorCode::out_of_memory, "zeq import: oom"};
  Outcome<uint32_t> info = ddl_table_info_impl(&src, source_name, held.source_columns, kImportMaxColumns);
  if (!info.status.ok()) {
    return {info.status.code, info.status.code == ErrorCode::table_not_found
                                  ? "zeq import: no such table or view in the source database"
                                  : "zeq import: the source table could not be read"};
  }
  // Keeps the loop inside the allocated entries should the reported count be larger.
  const uint32_t n = info.value < kImportMaxColumns ? info.value : kImportMaxColumns;
  for (uint32_t c = 0; c < n; ++c) {
    if (held.source_columns[c].type == 0) {
      ++*links;
    } else if (!append && !is_stored_column_name(held.source_columns[c].name)) {
      return {ErrorCode::corrupted, "zeq import: the source table could not be described"};
    }
  }
  if (append) return {};
  held.ddl = static_cast<char*>(mem_alloc(kDdlBytes));
  if (held.ddl == nullptr) return {ErrorCode::out_of_memory, "zeq import: oom"};
  Outcome<uint32_t> rendered = table_ddl_impl(&src, source_name, target, false, held.ddl, kDdlBytes);
  // An empty definition is treated as a missing table, so the create step never gets an empty
  // statement.
  if (!rendered.status.ok() || rendered.value == 0) {
    return {rendered.status.ok() ? ErrorCode::table_not_found : rendered.status.code,
            "zeq import: the source table could not be described"};
  }
  return {};
}

}  // namespace

Status import_from_database_file(DatabaseHandle& h, const char* source_path, const char* source_name,
                                 const char* target, const ZeqDbImportOptions* options, ZeqDbImportReport* report) {
  // Cleared before the first check, so a refused import shows zero counts and not those of an
  // earlier run.
  if (report != nullptr) std::memset(report, 0, sizeof *report);
  if (source_path == nullptr || source_name == nullptr || target == nullptr) {
    return status_of(ErrorCode::invalid_argument);
  }
  if (options != nullptr && options->version != 1) {
    return db_import_fail(h, report, ErrorCode::invalid_argument, "zeq import: unknown options version");
  }
  const bool append = options != nullptr && options->append != 0;
  // A conflict policy counts only when appending; a new target uses 0.
  int32_t policy = append ? static_cast<int32_t>(options->conflict_policy) : 0;
  // Values 1, 2 and 3 pass unchanged; the rest, 4 and 5 included, fall back to 0 without an error.
  if (policy == 4 || policy == 5 || policy < 0 || policy > 5) policy = 0;
  const int32_t bad_value_policy = options != nullptr ? options->bad_value_policy : 0;
  const ZeqLoaderProgress progress = options != nullptr ? options->progress : nullptr;
  void* const progress_user = options != nullptr ? options->progress_user : nullptr;

  // Declared before the source is opened, so each return from here on releases what has been
  // acquired.
  Held held;
  held.source = open_readonly_impl(source_path, &h.services);
  if (held.source == nullptr) {
    const int32_t code = last_open_error();
    return db_import_fail(h, report, code > 0 ? static_cast<ErrorCode>(code) : ErrorCode::invalid_argument,
                          "zeq import: cannot open the source database");
  }
  DatabaseHandle& src = *held.source;
  const bool view = is_view_name(source_name);
  char statement[kStatementBytes];
  const int written = std::snprintf(statement, sizeof statement, "from %s", source_name);
  // snprintf returns the full length it needed: 72 still fits with the NUL, while 73 means the
  // name was cut and the statement could address another table. The statement is first run after
  // the character check below has passed too.
  if (written < 0 || static_cast<uint32_t>(written) >= sizeof statement) {
    return db_import_fail(h, report, ErrorCode::invalid_argument, "zeq import: source name too long");
  }
  if (!is_plain_source_name(source_name)) {
    return db_import_fail(h, report, ErrorCode::table_not_found,
                          "zeq import: no such table or view in the source database");
  }

  char name[65];
  if (!checked_table_name(target, name).ok()) {
    return db_import_fail(h, report, ErrorCode::invalid_argument,
                          "zeq import: the target table could not be looked up");
  }
  // Existence has to agree with the append option in both directions, so a plain import never adds
  // to an existing table and an append never creates one.
  Outcome<bool> exists = target_table_exists(h, name);
  if (!exists.status.ok()) {
    const ErrorCode code = h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error;
    return db_import_fail(h, report, code, "zeq import: the target table could not be looked up");
  }
  if (exists.value && !append) {
    return db_import_fail(h, report, ErrorCode::already_exists,
                          "zeq import: the target table exists (add rows to it with append)");
  }
  if (!exists.value && append) {
    return db_import_fail(h, report, ErrorCode::table_not_found, "zeq import: append needs an existing target table");
  }

  // What the target gets: a view's result columns, or the source table's
  // own text. Both are read before the transaction begins.
  SourceRows rows;
  rows.held = &held;
  rows.view = view;
  uint64_t links = 0;
  // An appended view needs no description, since binding matches the names of its result. An
  // appended table is still read, to count its links and to refuse a missing one early.
  const Refusal described = view ? (append ? Refusal{} : describe_view(held, statement, rows, &links))
                                 : describe_table(held, source_name, name, append, &links);
  if (described.code != ErrorCode::none) return db_import_fail(h, report, described.code, described.text);
  const int32_t statement_length = static_cast<int32_t>(std::strlen(statement));
  CursorOpened copy = export_cursor_open(src, statement, statement_length);
  if (copy.cursor == nullptr) {
    return db_import_fail(h, report, copy.code,
                          copy.code == ErrorCode::table_not_found
                              ? "zeq import: no such table or view in the source database"
                              : "zeq import: the source could not be read");
  }
  held.cursor = copy.cursor;
  // Allocated here and filled by bind_source_columns.
  held.target_columns = alloc_column_info_list(kImportMaxColumns);
  if (held.target_columns == nullptr) return db_import_fail(h, report, ErrorCode::out_of_memory, "zeq import: oom");

  ImportRowSource source;
  source.user = &rows;
  source.next = &next_source_row;
  source.create_target = &create_source_target;
  source.bind = &bind_source_columns;
  ImportRequest request;
  request.format = "zeq";
  request.stage = "zeq_import";
  request.target = name;
  // The existence checks above have already settled which of the two applies.
  request.mode = TargetMode::create_or_append;
  request.conflict_policy = policy;
  request.bad_value_policy = bad_value_policy;
  request.progress = progress;
  request.progress_user = progress_user;
  request.value_error_text = &source_value_text;
  request.bulk = 0;
  request.progress_counts_skips = 1;
  request.note_names = 0;
  ZeqImportReport run{};
  Status s = run_import(h, request, source, &run);
  // The run's own message goes to both the report and the handle.
  if (!s.ok()) return db_import_fail(h, report, s.code, run.message);
  if (report != nullptr) {
    report->rows_read = run.rows_read;
    report->rows_written = run.rows_written;
    report->rows_skipped = run.rows_skipped;
    report->bound_columns = rows.bound;
    // Links found while describing plus columns the target lacks: 2 and 1 make 3.
    report->columns_left_out = links + rows.left_out;
    report->replaced_cells = run.adjustments;
    report->message[0] = 0;
    // On success the message is empty unless links were left out, so a text here does not by
    // itself mean failure.
    if (links > 0) {
      std::snprintf(report->message, sizeof report->message,
                    "%llu link column(s) left out: their targets are in the source database",
                    static_cast<unsigned long long>(links));
    }
  }
  return status_ok();
}

}  // namespace zeq
