/*
 * Exports one table or the result of one query to a CSV file. A single Export object carries the
 * run through fixed steps: open the source, check the settings, allocate the buffers, create the
 * file, write the header and the records, flush and close. Table rows are collected as row ids
 * first and then read in batches, either row by row or cell by cell, while query rows come
 * straight from the cursor. Each field passes the delimiter and quoting rules into an output
 * buffer, converted to UTF-16 when asked. A step that fails reports through Export::fail, which
 * also removes the unfinished file.
 */
#include "loader/csv/csv_export.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/error_catalogue.h"
#include "core/memory.h"
#include "dump/dump_file.h"
#include "calls/catalog_getters.h"
#include "exec/result_cursor.h"
#include "handle/handle_lock.h"
#include "loader/files/export_mode.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/cell_text.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_session.h"
#include "loader/frame/row_source.h"
#include "loader/frame/text_encoding.h"
#include "query/json_cells.h"
#include "rows/cell_reads.h"
#include "rows/host_scans.h"
#include "schema/schema.h"
#include "schema/table_descriptor.h"

namespace zeq {
namespace {

// Bounds the fixed arrays in Export and in write_query_rows; both sources refuse a larger count
// before they fill a column.
constexpr uint32_t kMaxColumns = 64;
// Also the batch length of the table roads: they give the handle's read back just before a count
// that is a multiple of this is reported.
constexpr uint32_t kProgressEvery = 256;
constexpr const char* kStage = "csv_export";
constexpr uint32_t kQuickNumberBytes = 512;

// A query source fills in the name alone, since its cells bring their own kind; the other fields
// steer the table roads.
struct ExportColumn {
  // Holds 64 bytes and the terminator that write_header's strlen relies on.
  char name[65] = {};
  uint8_t type = 0;
  // A stored 3 prints two places; 0 or a value above 17 selects the general number format on the
  // roads that format numbers here.
  uint8_t decimals = 0;  // stored places + 1
  bool is_id = false;
  uint8_t blob_form = kBlobFormText;
};

// The defaults stand when the caller gives no options. The two texts and the progress user pointer
// are borrowed, so they must stay valid until the export returns.
struct Settings {
  bool header = true;
  char delimiter = ',';
  char quote = '"';
  // 0 and 1 write UTF-8 without a mark, 2 writes UTF-16 little-endian and 3 big-endian, both with
  // a mark; 4 and up are refused.
  uint32_t encoding = 0;
  bool crlf = false;
  // For columns whose tag does not decide: 2 is hex, 3 is base64, anything else is text.
  uint32_t blob_form = 0;
  bool strict_blobs = false;
  bool use_tags = true;
  const char* none_text = nullptr;
  const char* empty_text = nullptr;
  ZeqLoaderProgress progress = nullptr;
  void* progress_user = nullptr;
  bool space_separator = false;
};

Settings settings_of(const ZeqCsvExportOptions* o) {
  Settings s;
  if (o == nullptr) return s;
  s.header = o->header != 0;
  // Only the low byte counts, and the zero test comes after the mask: 0x100 becomes 0 and so falls
  // back to the comma.
  s.delimiter = static_cast<char>(o->delimiter & 0xFF);
  if (s.delimiter == 0) s.delimiter = ',';
  s.quote = static_cast<char>(o->quote & 0xFF);
  if (s.quote == 0) s.quote = '"';
  s.encoding = o->encoding;
  s.crlf = o->crlf != 0;
  s.blob_form = o->blob_form;
  // Only the value 1 turns this on, whereas the on/off options around it take any nonzero value.
  s.strict_blobs = o->strict_blobs == 1;
  s.use_tags = o->use_column_tags != 0;
  s.none_text = o->none_text;
  s.empty_text = o->empty_text;
  s.progress = o->progress;
  s.progress_user = o->progress_user;
  s.space_separator = o->space_separator != 0;
  return s;
}

// The handle's read, taken and given back around each batch of rows.
class BatchRead {
 public:
  explicit BatchRead(DatabaseHandle& h) : h_(h) {}
  ~BatchRead() { release(); }
  BatchRead(const BatchRead&) = delete;
  BatchRead& operator=(const BatchRead&) = delete;
  void take() ZEQ_NO_THREAD_SAFETY_ANALYSIS {  // the hold outlives the call
    // Taking twice locks once, so a row loop can call this for every row and lock only at the
    // start of a batch.
    if (!held_) read_lock(&h_);
    held_ = true;
  }
  void release() ZEQ_NO_THREAD_SAFETY_ANALYSIS {  // gives back what take held
    // Harmless when nothing is held, so the destructor may follow an explicit release.
    if (held_) read_unlock(&h_);
    held_ = false;
  }

 private:
  DatabaseHandle& h_;
  bool held_ = false;
};

// The ids of a table's rows in scan order. Capacity counts ids, not bytes, and the block is freed
// by the Export that owns the list.
struct IdList {
  uint64_t* ids = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  bool refused = false;
};

// Grows past the row-map length when the open transaction has added rows.
int32_t collect_id(void* user, uint64_t row, const uint8_t*, uint64_t) {
  auto* list = static_cast<IdList*>(user);
  if (list->count == list->capacity) {
    // An empty or small list jumps to 1,024 ids and a larger one doubles: 10 becomes 1,024, 3,000
    // becomes 6,000.
    const uint64_t grown = list->capacity < 1024 ? 1024 : list->capacity * 2;
    void* block = mem_realloc(list->ids, grown * sizeof(uint64_t));
    if (block == nullptr) {
      // The callback can only answer with a number, so the reason for stopping is left here for
      // open_table_source to read.
      list->refused = true;
      return 1;
    }
    list->ids = static_cast<uint64_t*>(block);
    list->capacity = grown;
  }
  list->ids[list->count++] = row;
  return 0;
}

// One export's working state; everything it holds is released with it.
struct Export {
  DatabaseHandle& h;
  const char* path;
  ZeqCsvExportReport* report;
  Settings settings;
  const char* table = nullptr;
  // Set only for a query source; csv_export_with picks the row writer by it.
  ResultCursor* cursor = nullptr;
  ExportColumn columns[kMaxColumns];
  uint32_t column_count = 0;
  IdList ids;
  CsvOutput out;
  CsvLineBuffer line;
  CsvCellWriter cells;
  // True while the destructor or fail must close and remove the file, so an early return leaves no
  // half-written export behind.
  bool file_open = false;
  bool cellwise = false;  // every cell through its own getter call
  // Data records ended so far; the header is not counted.
  uint64_t rows = 0;

  Export(DatabaseHandle& handle, const char* p, ZeqCsvExportReport* r) : h(handle), path(p), report(r) {}
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;
  // Runs on every return from csv_export_with, success included. After a good finish file_open is
  // false, so the file stays.
  ~Export() {
    if (file_open) {
      (void)file_close(out.file);
      (void)file_remove_utf8(path);
    }
    // The zone is read from the cursor before the close that ends it.
    if (cursor != nullptr) {
      (void)set_thread_session_offset(cursor->zone);
      result_close_impl(cursor);
    }
    mem_free(ids.ids);
    mem_free(out.pending);
    mem_free(out.converted);
    mem_free(line.bytes);
    mem_free(cells.text);
    mem_free(cells.blob);
    mem_free(cells.vector);
  }

  // The common exit of a failure: the message into the report and onto the
  // handle; the file (when created) closed and removed.
  Status fail(ErrorCode code, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    // A longer message is cut to 255 bytes and keeps its terminator.
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (file_open) {
      (void)file_close(out.file);
      (void)file_remove_utf8(path);
      // Cleared so that the destructor does not close and remove the file a second time.
      file_open = false;
    }
    if (report != nullptr) copy_bounded(sizeof report->message, report->message, message);
    // The message may contain a percent sign from a table name or a query error, so it is passed
    // as an argument and not as the format. A code outside the catalogue is still returned, just
    // not stored on the handle.
    if (h.open != 0 && is_known_error_code(code)) (void)store_error(&h, code, "%s", message);
    return status_of(code);
  }
};

// The handle's text for a failed query open.
const char* query_failure_text(DatabaseHandle& h, ErrorCode code) {
  return last_error_text(&h, static_cast<int32_t>(code));
}

Status open_query_source(Export& e, const char* query, int32_t length) {
  DatabaseHandle& h = e.h;
  CursorOpened opened = export_cursor_open(h, query, length);
  if (opened.cursor == nullptr) {
    // The handle's text is copied before fail stores a new message on the same handle.
    char text[256];
    copy_bounded(sizeof text, text, query_failure_text(h, opened.code));
    return e.fail(opened.code, "csv export: the query failed: %s", text);
  }
  // From here the Export owns the cursor, so the failures below need no close of their own.
  e.cursor = opened.cursor;
  const int32_t count = result_column_count_impl(e.cursor);
  // A negative count is a negated error code, and so is a negative result of the name call below.
  if (count < 0) {
    return e.fail(static_cast<ErrorCode>(-count), "csv export: the source could not be read");
  }
  if (static_cast<uint32_t>(count) > kMaxColumns)
    return e.fail(ErrorCode::invalid_argument, "csv export: too many columns");
  e.column_count = static_cast<uint32_t>(count);
  for (uint32_t c = 0; c < e.column_count; ++c) {
    const int32_t n = result_column_name_impl(e.cursor, static_cast<int32_t>(c), e.columns[c].name,
                                              sizeof e.columns[c].name);
    if (n < 0) return e.fail(static_cast<ErrorCode>(-n), "csv export: the query's columns could not be read");
  }
  return status_ok();
}

// Looks the table up, takes its columns and collects its row ids, all under
// one read of the handle.
Status open_table_source(Export& e) {
  DatabaseHandle& h = e.h;
  if (e.table == nullptr) return e.fail(ErrorCode::invalid_argument, "csv export: no table named");
  // Refused before any lock is taken or any lookup made.
  if (is_registry_table_name(e.table)) {
    return e.fail(ErrorCode::table_not_found, "csv export: %s is a system table: %s", e.table, kRegistryNotExported);
  }
  // Released on every return. The rows themselves are read later under new holds, so an id
  // collected here may be gone by then; the row loops skip such ids.
  BatchRead read(h);
  read.take();
  const TableRecord* t = table_named(h.database.schema, e.table);
  if (t == nullptr) return e.fail(ErrorCode::table_not_found, "csv export: table not found");
  if (t->column_count > kMaxColumns) return e.fail(ErrorCode::invalid_argument, "csv export: too many columns");
  e.column_count = t->column_count;
  const ColumnLookup id = ruled_id_column(*t);
  // The cells of the first column named "id" hold ids whatever the rule.
  const ColumnLookup stored_id = find_id_column(*t);
  for (uint32_t c = 0; c < e.column_count; ++c) {
    ExportColumn& column = e.columns[c];
    const Outcome<uint32_t> name = get_column_name_impl(h, e.table, static_cast<int32_t>(c), column.name,
                                                        sizeof column.name);
    if (!name.status.ok()) return e.fail(name.status.code, "csv export: the table's columns could not be read");
    column.type = t->columns[c].type;
    column.decimals = t->columns[c].decimals;
    // A number column named "id" is written as an integer even when the id rule does not select
    // it; an id chosen by the rule counts whatever its type.
    column.is_id = (id.found && id.index == c) ||
                   (stored_id.found && stored_id.index == c && column.type == code_of(ColumnType::number));
    if (column.type == code_of(ColumnType::blob)) {
      // Settled once per column here, so the row loops need no tag lookup for each cell.
      column.blob_form = blob_column_form(h, e.table, column.name, e.settings.use_tags, e.settings.blob_form);
    }
  }
  // Tested before the scan, which can be long; csv_export_with repeats the test for queries, which
  // do not pass here.
  if (e.settings.encoding >= 4) return e.fail(ErrorCode::invalid_argument, "csv export: unsupported encoding");
  const Outcome<uint64_t> count = table_row_count(h, e.table);
  if (!count.status.ok()) return e.fail(count.status.code, "csv export: the table could not be read");
  // No early exit for a row-map length of 0: rows of the handle's open
  // transaction are scanned too, and the list grows for them.
  if (count.value > 0) {
    // The count only sizes the first block. How many ids there are is decided by the scan, through
    // collect_id.
    e.ids.ids = static_cast<uint64_t*>(mem_alloc(count.value * sizeof(uint64_t)));
    if (e.ids.ids == nullptr) return e.fail(ErrorCode::out_of_memory, "csv export: oom");
    e.ids.capacity = count.value;
  }
  uint32_t next_page = 0, total_pages = 0;
  const Status scan = scan_table_impl(h, e.table, &collect_id, &e.ids, 0, 0, &next_page, &total_pages);
  if (!scan.ok()) return e.fail(scan.code, "csv export: the table could not be read");
  // Tested before the page comparison, so a list that could not grow is reported as out of memory
  // and not as cancelled.
  if (e.ids.refused) return e.fail(ErrorCode::out_of_memory, "csv export: oom");
  // The scan ends early, with success, when the operation is stopped.
  if (next_page < total_pages) return e.fail(ErrorCode::cancelled, "csv export: cancelled");
  return status_ok();
}

// Runs before create_file, so a refused buffer leaves the file at the path as it was. One test
// after all the requests is enough, because the destructor frees whatever was granted.
Status allocate(Export& e) {
  e.cells.handle = &e.h;
  e.cells.text = static_cast<char*>(mem_alloc(kExportTextBytes));
  e.cells.blob = static_cast<uint8_t*>(mem_alloc(kExportBlobBytes));
  e.cells.vector = static_cast<float*>(mem_alloc(kExportVectorFloats * sizeof(float)));
  e.cells.strict_blobs = e.settings.strict_blobs;
  e.cells.separator = e.settings.space_separator ? ' ' : 'T';
  e.line.bytes = static_cast<char*>(mem_alloc(kCsvLineBytes));
  e.line.delimiter = e.settings.delimiter;
  e.line.quote = e.settings.quote;
  e.line.crlf = e.settings.crlf;
  e.out.pending = static_cast<uint8_t*>(mem_alloc(kCsvOutputBytes));
  // Values above 3 have been refused by now, so 2 or more means one of the two UTF-16 orders.
  e.out.utf16 = e.settings.encoding >= 2;
  e.out.big_endian = e.settings.encoding == 3;
  if (e.out.utf16) e.out.converted = static_cast<uint8_t*>(mem_alloc(kCsvUtf16Bytes));
  if (e.cells.text == nullptr || e.cells.blob == nullptr || e.cells.vector == nullptr || e.line.bytes == nullptr ||
      e.out.pending == nullptr || (e.out.utf16 && e.out.converted == nullptr)) {
    return e.fail(ErrorCode::out_of_memory, "csv export: oom");
  }
  return status_ok();
}

// Creates the file, or empties the one at the path; never the database's own.
Status create_file(Export& e) {
  // This has to come before any open, since opening an existing target goes on to empty it.
  if (e.h.database.file.open != 0 && names_database_file(e.h.database.file.fd, e.path)) {
    return e.fail(ErrorCode::io_error, "csv export: cannot open output file");
  }
  bool exists = false;
  uint32_t mode = 0;
  // The existence and mode found here are needed after the open, when the file's mode is set.
  if (!replaceable_target(e.path, &exists, &mode))
    return e.fail(ErrorCode::io_error, "csv export: cannot open output file");
  Outcome<FileRecord> f = file_open_utf8(e.path, "wb+");
  if (f.status.code == ErrorCode::already_exists) {
    // A file that is already there is an ordinary case, so the error the first open left on the
    // thread is cleared before the second try.
    clear_thread_last_error();
    f = file_open_utf8(e.path, "rb+");
    if (f.status.ok() && !file_set_length(f.value, 0).ok()) {
      (void)file_close(f.value);
      // Turned into a failed open so that the one test below reports it. file_open is still false
      // at this point, so the close had to be done by hand.
      f.status = status_of(ErrorCode::io_error);
    }
  }
  if (!f.status.ok()) return e.fail(ErrorCode::io_error, "csv export: cannot open output file");
  (void)set_export_file_mode(f.value.fd, e.h.database.file.open != 0 ? e.h.database.file.fd : -1, exists, mode);
  e.out.file = f.value;
  // From here a failure removes the file at the path, also one that existed before and has just
  // been emptied.
  e.file_open = true;
  if (e.out.utf16) {
    static constexpr uint8_t kLittle[2] = {0xFF, 0xFE};
    static constexpr uint8_t kBig[2] = {0xFE, 0xFF};
    // The mark goes straight into the empty buffer: csv_out_write would take its two bytes for
    // UTF-8 text and try to convert them.
    std::memcpy(e.out.pending, e.out.big_endian ? kBig : kLittle, 2);
    e.out.pending_length = 2;
  }
  return status_ok();
}

Status write_field(Export& e, uint64_t length, const char* bytes) {
  const ErrorCode code = csv_write_field(e.out, e.line, length, bytes);
  if (code == ErrorCode::none) return status_ok();
  // The other codes come from a field too long for the line buffer or from text that the UTF-16
  // conversion refuses.
  if (code == ErrorCode::io_error) return e.fail(code, "csv export: write error");
  return e.fail(code, "csv export: a field could not be written");
}

Status write_text_option(Export& e, const char* text) {
  // With markers off the option's text goes out bare even when it equals an empty-cell marker,
  // while a real cell with the same bytes is quoted; that keeps the two apart in the file.
  // Delimiters, quotes and line breaks in the text still cause quoting.
  e.line.quote_markers = false;
  // A missing option text writes an empty field.
  const Status s = write_field(e, text == nullptr ? 0 : std::strlen(text), text == nullptr ? "" : text);
  e.line.quote_markers = true;
  return s;
}

// A cell by its state: its text, the none text or the empty text.
Status write_cell(Export& e, int32_t state, uint64_t length, const char* bytes) {
  if (state == 0) return write_field(e, length, bytes);
  if (state == 1) return write_text_option(e, e.settings.none_text);
  if (state == 2) return write_text_option(e, e.settings.empty_text);
  return e.fail(ErrorCode::corrupted, "csv export: bad cell state");
}

Status end_record(Export& e) {
  const ErrorCode code = csv_end_record(e.out, e.line);
  if (code == ErrorCode::none) return status_ok();
  // The line buffer being too small is the one failure that does not come from writing the file.
  if (code == ErrorCode::buffer_too_small) return e.fail(code, "csv export: a record could not be ended");
  return e.fail(code, "csv export: write error");
}

Status write_header(Export& e) {
  if (!e.settings.header) return status_ok();
  for (uint32_t c = 0; c < e.column_count; ++c) {
    // Names follow the same quoting rules as cells, so a name with a comma in it comes out quoted.
    const Status s = write_field(e, std::strlen(e.columns[c].name), e.columns[c].name);
    if (!s.ok()) return s;
  }
  return end_record(e);
}

// Counts the row and, every 256 rows, reports progress: false to stop.
bool row_done(Export& e, uint64_t total) {
  // Counted before the test, so the first report says 256 and a source of 255 rows never reports.
  ++e.rows;
  if (e.rows % kProgressEvery != 0) return true;
  return loader_progress(&e.h, e.settings.progress, e.settings.progress_user, kStage, e.rows, total) != 0;
}

// The text a number or text cell of the cursor's row renders as, the one
// csv_query_cell_text makes for it, taken from the slot without the
// getters' copies and per-cell column lookups: false for the other kinds.
// `places` is the column's cursor_column_decimals, read once.
bool quick_query_cell(Export& e, const CursorSlot& s, int32_t places, uint64_t* length, const char** bytes) {
  const Value& v = s.value;
  if (v.kind == ValueKind::text) {
    // The text is cut to what a terminated copy in the text buffer could hold, though the bytes
    // are taken from the slot without copying.
    const uint64_t n = v.payload;
    *length = n < kExportTextBytes - 1 ? n : kExportTextBytes - 1;
    *bytes = *length != 0 ? value_bytes(v) : "";
    return true;
  }
  if (v.kind == ValueKind::number) {
    // The general road formats into a 512-byte scratch; no number's text
    // comes near that, so the one bound answers both.
    const Decimal64 d = v.payload;
    *bytes = e.cells.text;
    *length = quick_decimal_text(d, places, e.cells.text);
    // Zero means that the quick formatter does not cover this number. The general one then takes
    // over, with fixed places when the column has them and the free form when places is negative.
    if (*length != 0) return true;
    e.cells.text[0] = '\0';
    *length = places >= 0 ? decimal64_format_fixed(&d, places, e.cells.text, kQuickNumberBytes)
                          : decimal64_format(&d, e.cells.text, kQuickNumberBytes);
    *bytes = e.cells.text;
    return true;
  }
  if (v.kind == ValueKind::row_id) {
    // A signed 64-bit value takes at most 20 characters, so the bound cannot be hit and the error
    // code needs no test. No terminator is written; the length alone marks the end.
    const std::to_chars_result r = std::to_chars(e.cells.text, e.cells.text + kQuickNumberBytes,
                                                 static_cast<int64_t>(v.payload));
    *length = static_cast<uint64_t>(r.ptr - e.cells.text);
    *bytes = e.cells.text;
    return true;
  }
  if (v.kind == ValueKind::datetime) {
    // The plain form is the export's own for every date-time it covers,
    // the separator apart.
    Value local = v;
    // The shift is applied to the copy, so the slot keeps its value for the general road should
    // the plain form not cover it.
    shift_by_session_offset(&local, e.cursor->zone);
    const uint32_t n = plain_datetime_text(local, e.cells.text);
    if (n == 0) return false;
    // Byte 10 is the one after the ten bytes of YYYY-MM-DD.
    e.cells.text[10] = e.cells.separator;
    *length = n;
    *bytes = e.cells.text;
    return true;
  }
  return false;
}

Status write_query_rows(Export& e) {
  // A column's places hold for the cursor's life.
  int32_t places[kMaxColumns];
  for (uint32_t c = 0; c < e.column_count; ++c) places[c] = cursor_column_decimals(e.cursor, static_cast<int32_t>(c));
  for (;;) {
    // Positive means a row is ready, 0 the end of the result, and a negative value is a negated
    // error code.
    const int32_t next = result_next_impl(e.cursor);
    if (next == 0) return status_ok();
    if (next < 0) {
      const ErrorCode code = static_cast<ErrorCode>(-next);
      if (code == ErrorCode::cancelled) return e.fail(code, "csv export: cancelled");
      return e.fail(code, "csv export: reading the query failed");
    }
    for (uint32_t c = 0; c < e.column_count; ++c) {
      const CursorSlot& slot = e.cursor->slots[c];
      // None and empty cells skip the quick road; csv_query_cell_text reports their state and the
      // matching option text is written.
      if (slot.state == 0) {
        uint64_t quick_length = 0;
        const char* quick = nullptr;
        if (quick_query_cell(e, slot, places[c], &quick_length, &quick)) {
          // The bytes lie in the slot or in the shared text buffer, so they are written before the
          // next cell is rendered.
          if (const Status s = write_field(e, quick_length, quick); !s.ok()) return s;
          continue;
        }
      }
      int32_t state = 0;
      uint32_t length = 0;
      const Status cell = csv_query_cell_text(e.cells, e.cursor, static_cast<int32_t>(c), &state, &length);
      if (!cell.ok()) return e.fail(cell.code, "csv export: cell serialize error");
      const Status s = state == 1   ? write_text_option(e, e.settings.none_text)
                       : state == 2 ? write_text_option(e, e.settings.empty_text)
                                    : write_field(e, length, e.cells.text);
      if (!s.ok()) return s;
    }
    if (const Status s = end_record(e); !s.ok()) return s;
    // The length of a query's result is not known ahead, so the total is given as 0.
    if (!row_done(e, 0)) return e.fail(ErrorCode::cancelled, "csv export: cancelled");
  }
}

// A plain number cell of the handle's current row, as csv_table_cell_text
// renders it, with the quick formatter for the common words.
Status table_number_text(Export& e, int32_t column, uint8_t decimals, int32_t* state, uint32_t* length) {
  uint64_t bits = 0;
  *length = 0;
  const Status s = get_number_bid_impl(e.h, column, &bits, state);
  // A none or empty cell leaves with length 0 and its state set; write_cell then picks the text
  // for it.
  if (!s.ok() || *state != 0) return s;
  const Decimal64 d = bits;
  // A stored 1 gives 0 places and 17 gives 16; a stored 0 or 18 gives -1, the general format.
  const int32_t places = decimals >= 1 && decimals <= 17 ? decimals - 1 : -1;
  *length = quick_decimal_text(d, places, e.cells.text);
  if (*length != 0) return status_ok();
  *length = places >= 0 ? decimal64_format_fixed(&d, places, e.cells.text, kExportTextBytes)
                        : decimal64_format(&d, e.cells.text, kExportTextBytes);
  // A number without any text is an error, so it cannot pass as an empty field.
  return *length == 0 ? status_of(ErrorCode::conversion_error) : status_ok();
}

// The "YYYY-MM-DD" texts of the days met last, by day: date-times of a
// table mostly fall on a few hundred days, and the civil date of each is
// worked out once.
struct DayTexts {
  // Each day has exactly one slot, its number modulo 1,024. Days 0 and 1,024 share slot 0 and
  // replace each other, which is why the day is kept beside the text.
  static constexpr uint32_t kSlots = 1024;
  int32_t day[kSlots];
  // Ten bytes without a terminator; copy by length only.
  char text[kSlots][10];
  // Tells a filled slot from an untouched one, whose day value could by chance equal the day asked
  // for.
  bool known[kSlots] = {};
};

// The text of a date-time at the table's second precision, as
// table_datetime_text makes it from the same parts.
Status datetime_parts_text(Export& e, DayTexts& days, int32_t day, int32_t hour, int32_t minute, int32_t second,
                           uint32_t* length) {
  char* text = e.cells.text;
  // Made unsigned before the modulo, so day -1 lands in slot 1023 and the index is never negative.
  const auto slot = static_cast<uint32_t>(day) % DayTexts::kSlots;
  // The fast path below writes exactly two digits a part, so a part outside 0 to 99 goes to
  // datetime_text, as does a day that is not in its slot.
  if (hour < 0 || hour > 99 || minute < 0 || minute > 99 || second < 0 || second > 99 ||
      !(days.known[slot] && days.day[slot] == day)) {
    const Outcome<uint32_t> made = datetime_text(day, static_cast<uint32_t>(hour), static_cast<uint32_t>(minute),
                                                 static_cast<uint32_t>(second), 0, 0, text, kExportTextBytes,
                                                 e.cells.separator);
    if (!made.status.ok()) return made.status;
    *length = made.value;
    // Only the fixed form, a year of four digits, has a date of ten bytes.
    if (made.value == 19 && text[10] == e.cells.separator && text[4] == '-' && text[7] == '-') {
      // The 19 bytes tested for are ten of date, one separator and eight of HH:MM:SS. Other
      // layouts are still written but not remembered.
      std::memcpy(days.text[slot], text, 10);
      days.day[slot] = day;
      days.known[slot] = true;
    }
    return status_ok();
  }
  std::memcpy(text, days.text[slot], 10);
  text[10] = e.cells.separator;
  const int32_t parts[3] = {hour, minute, second};
  // Part i starts at byte 11 + 3 * i: hours at 11, minutes at 14, seconds at 17, with colons at 13
  // and 16. An hour of 8 gives the digits 0 and 8.
  for (int i = 0; i < 3; ++i) {
    text[11 + 3 * i] = static_cast<char>('0' + parts[i] / 10);
    text[12 + 3 * i] = static_cast<char>('0' + parts[i] % 10);
    if (i < 2) text[13 + 3 * i] = ':';
  }
  text[19] = 0;
  *length = 19;
  return status_ok();
}

// A plain date-time cell of the handle's current row, as csv_table_cell_text
// renders it (the handle's zone applied), the date text taken from `days`.
Status table_datetime_text(Export& e, DayTexts& days, int32_t column, int32_t* state, uint32_t* length) {
  int32_t day = 0, hour = 0, minute = 0, second = 0;
  *length = 0;
  const Status s = get_datetime_any_impl(e.h, column, 0, &day, &hour, &minute, &second, nullptr, state);
  if (!s.ok() || *state != 0) return s;
  return datetime_parts_text(e, days, day, hour, minute, second, length);
}

Status write_table_rows_cellwise(Export& e, DayTexts& days);

// The handle's read and its reader mutex, held together over a batch of
// rows: a row is made current and all its cells decoded under one hold.
class BatchRows {
 public:
  explicit BatchRows(DatabaseHandle& h) : h_(h) {}
  ~BatchRows() { release(); }
  BatchRows(const BatchRows&) = delete;
  BatchRows& operator=(const BatchRows&) = delete;
  bool held() const { return held_; }
  void take() ZEQ_NO_THREAD_SAFETY_ANALYSIS {  // the hold outlives the call
    if (held_) return;
    // The handle's read comes first and the reader mutex second; release undoes them in reverse.
    // Keep this order wherever both are taken.
    read_lock(&h_);
    h_.reader.lock.lock();
    held_ = true;
  }
  void release() ZEQ_NO_THREAD_SAFETY_ANALYSIS {  // gives back what take held
    if (!held_) return;
    h_.reader.lock.unlock();
    read_unlock(&h_);
    held_ = false;
  }
  // Around a getter that takes the reader mutex itself.
  void let_reader_go() { h_.reader.lock.unlock(); }
  // held_ stays true while the reader is let go, so the two calls must come as a pair with no
  // return in between; otherwise the destructor would unlock a mutex that is not held.
  void take_reader_back() { h_.reader.lock.lock(); }

 private:
  DatabaseHandle& h_;
  bool held_ = false;
};

// The row road: each batch under one hold, a page's layout resolved once,
// the common kinds decoded in place. It writes what the per-cell road
// writes, byte for byte.
Status write_table_rows_by_row(Export& e, DayTexts& days) {
  DatabaseHandle& h = e.h;
  BatchRows batch(h);
  RowRun run;
  for (uint64_t i = 0; i < e.ids.count; ++i) {
    if (!batch.held()) {
      batch.take();
      // The table may change while the read is given back, so what the run knows about it is set
      // up anew for every hold.
      if (const Status begun = row_run_begin(h, e.table, run); !begun.ok()) {
        return e.fail(begun.code, "csv export: a row could not be read");
      }
    }
    const Status row = row_run_read(h, run, e.ids.ids[i]);
    // The row went away after the ids were collected. It is neither written nor counted, and the
    // batch goes on under the same hold.
    if (row.code == ErrorCode::not_found) continue;
    if (!row.ok()) return e.fail(row.code, "csv export: a row could not be read");
    for (uint32_t c = 0; c < e.column_count; ++c) {
      const ExportColumn& column = e.columns[c];
      const auto at = static_cast<int32_t>(c);
      int32_t state = 0;
      uint32_t length = 0;
      // Most branches render into the text buffer. The text branch points this at a view of the
      // row instead, which is written out before the hold can end.
      const char* bytes = e.cells.text;
      Status cell;
      if (column.is_id || column.type == code_of(ColumnType::number)) {
        uint64_t bits = 0;
        cell = get_number_bid_locked(h, at, &bits, &state);
        if (cell.ok() && state == 0) {
          if (column.is_id) {
            // An id cell holds a plain integer, not a decimal: bits of 42 print as 42. Zero and
            // values above kMaxRowId cannot be row ids and end the export.
            if (bits == 0 || bits > kMaxRowId) {
              cell = status_of(ErrorCode::corrupted);
            } else {
              const std::to_chars_result r = std::to_chars(e.cells.text, e.cells.text + kQuickNumberBytes, bits);
              length = static_cast<uint32_t>(r.ptr - e.cells.text);
            }
          } else {
            const Decimal64 d = bits;
            // The same mapping as in table_number_text; the two must change together, or the two
            // roads would no longer write the same bytes.
            const int32_t places = column.decimals >= 1 && column.decimals <= 17 ? column.decimals - 1 : -1;
            length = quick_decimal_text(d, places, e.cells.text);
            if (length == 0) {
              length = places >= 0 ? decimal64_format_fixed(&d, places, e.cells.text, kExportTextBytes)
                                   : decimal64_format(&d, e.cells.text, kExportTextBytes);
              if (length == 0) cell = status_of(ErrorCode::conversion_error);
            }
          }
        }
      } else if (column.type == code_of(ColumnType::datetime)) {
        int32_t day = 0, hour = 0, minute = 0, second = 0;
        cell = get_datetime_any_locked(h, at, 0, &day, &hour, &minute, &second, nullptr, &state);
        if (cell.ok() && state == 0) cell = datetime_parts_text(e, days, day, hour, minute, second, &length);
      } else if (is_text_code(column.type)) {
        cell = get_text_view_locked(h, at, &bytes, &length, &state);
      } else {
        // The other kinds keep the shared renderer, whose getters take the
        // reader mutex; the page's layout is looked up again after it.
        batch.let_reader_go();
        cell = csv_table_cell_text(e.cells, at, column.type, column.decimals, column.is_id, column.blob_form, &state,
                                   &length);
        // Taken back before the status is looked at, so every return below finds the locks as the
        // destructor expects them.
        batch.take_reader_back();
        run.page = 0;
      }
      if (!cell.ok()) return e.fail(cell.code, "csv export: cell serialize error");
      if (const Status s = write_cell(e, state, length, bytes); !s.ok()) return s;
    }
    if (const Status s = end_record(e); !s.ok()) return s;
    // The count is still one short here: at 255 the locks go back, then row_done makes it 256 and
    // calls the progress callback with nothing held. The next row starts a new batch.
    if (e.rows % kProgressEvery == kProgressEvery - 1) batch.release();  // the callback may write
    if (!row_done(e, e.ids.count)) return e.fail(ErrorCode::cancelled, "csv export: cancelled");
  }
  return status_ok();
}

Status write_table_rows(Export& e) {
  DayTexts* days = static_cast<DayTexts*>(mem_alloc(sizeof(DayTexts)));
  if (days == nullptr) return e.fail(ErrorCode::out_of_memory, "csv export: oom");
  // The block comes as raw memory, so the constructor has to run to mark every slot as unknown.
  new (days) DayTexts();
  // Frees the block on either road's return. DayTexts has nothing to destroy, so giving back the
  // memory is enough.
  struct Freed {
    DayTexts* d;
    ~Freed() { mem_free(d); }
  } freed{days};
  return e.cellwise ? write_table_rows_cellwise(e, *days) : write_table_rows_by_row(e, *days);
}

Status write_table_rows_cellwise(Export& e, DayTexts& days) {
  DatabaseHandle& h = e.h;
  BatchRead read(h);
  for (uint64_t i = 0; i < e.ids.count; ++i) {
    read.take();
    // Makes the row the handle's current one, which the cell getters below then read by column
    // number.
    const Status row = read_row_impl(h, e.table, e.ids.ids[i]);
    if (row.code == ErrorCode::not_found) continue;
    if (!row.ok()) return e.fail(row.code, "csv export: a row could not be read");
    for (uint32_t c = 0; c < e.column_count; ++c) {
      const ExportColumn& column = e.columns[c];
      // The typed read reports the cell's state itself: one read a cell.
      int32_t state = 0;
      uint32_t length = 0;
      // Ids are left to the shared renderer, because their bits are not a decimal and would print
      // as a wrong number here.
      const bool number = !column.is_id && column.type == code_of(ColumnType::number);
      const bool moment = !column.is_id && column.type == code_of(ColumnType::datetime);
      const Status cell = number   ? table_number_text(e, static_cast<int32_t>(c), column.decimals, &state, &length)
                          : moment ? table_datetime_text(e, days, static_cast<int32_t>(c), &state, &length)
                                   : csv_table_cell_text(e.cells, static_cast<int32_t>(c), column.type, column.decimals,
                                                         column.is_id, column.blob_form, &state, &length);
      if (!cell.ok()) return e.fail(cell.code, "csv export: cell serialize error");
      if (const Status s = write_cell(e, state, length, e.cells.text); !s.ok()) return s;
    }
    if (const Status s = end_record(e); !s.ok()) return s;
    if (e.rows % kProgressEvery == kProgressEvery - 1) read.release();  // the callback may write
    if (!row_done(e, e.ids.count)) return e.fail(ErrorCode::cancelled, "csv export: cancelled");
  }
  return status_ok();
}

Status finish(Export& e) {
  // file_open is still true, so a failed flush also closes and removes the file through fail.
  if (csv_out_flush(e.out) != ErrorCode::none) return e.fail(ErrorCode::io_error, "csv export: write error");
  // Cleared before the close, which must be tried only once; when it fails, the file is removed by
  // hand just below.
  e.file_open = false;
  if (!file_close(e.out.file).ok()) {
    (void)file_remove_utf8(e.path);
    return e.fail(ErrorCode::io_error, "csv export: write error");
  }
  // The counts are filled in only when the whole file has been written and closed.
  if (e.report != nullptr) {
    e.report->rows_written = e.rows;
    e.report->hex_fallbacks = e.cells.hex_fallbacks;
    e.report->message[0] = 0;
  }
  // An error left on the handle by an earlier call is wiped, so a successful export reads as one.
  e.h.last_error = 0;
  e.h.message[0] = 0;
  return status_ok();
}

bool has_special(const CsvLineBuffer& line, uint64_t length, const char* bytes) {
  // A real cell that looks like an empty-cell marker is quoted, so that it can be told from a cell
  // written bare by write_text_option.
  if (line.quote_markers && is_empty_cell_marker(bytes, length)) return true;
  const auto delimiter = static_cast<uint8_t>(line.delimiter);
  const auto quote = static_cast<uint8_t>(line.quote);
  // No byte above the largest of the four is special: one compare for most
  // bytes of most texts (comma and double quote lie below the digits).
  uint8_t top = delimiter > quote ? delimiter : quote;
  // Without this, a delimiter and a quote both below 13 would put the limit under CR, and a line
  // break could go out unquoted. With comma and double quote the limit is 44, so digits and
  // letters pass after one compare.
  if (top < '\r') top = '\r';
  for (uint64_t i = 0; i < length; ++i) {
    // Read as unsigned, so the bytes of multi-byte UTF-8 characters count as 128 and up and not as
    // negative values.
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b > top) continue;
    if (b == delimiter || b == quote || b == '\n' || b == '\r') return true;
  }
  return false;
}

// The field at `at`, its delimiter first when asked, quoted when needed;
// the caller has room for the worst case (2 * length + 3 bytes). The bytes
// written.
uint64_t form_field(char* at, const CsvLineBuffer& line, bool delimited, uint64_t length, const char* bytes) {
  // The worst case is one delimiter, two enclosing quotes and every byte doubled. The field a"b
  // after a delimiter takes 7 bytes: the delimiter, the opening quote, a, two quotes, b and the
  // closing quote.
  uint64_t n = 0;
  if (delimited) at[n++] = line.delimiter;
  // An empty field is at most its delimiter and never gets quotes.
  if (length == 0) return n;
  if (!has_special(line, length, bytes)) {
    std::memcpy(at + n, bytes, length);
    return n + length;
  }
  at[n++] = line.quote;
  for (uint64_t i = 0; i < length; ++i) {
    if (bytes[i] == line.quote) at[n++] = line.quote;
    at[n++] = bytes[i];
  }
  at[n++] = line.quote;
  return n;
}

ErrorCode write_out(CsvOutput& out, const uint8_t* bytes, uint64_t length) {
  const Outcome<uint64_t> wrote = file_write_at(out.file, out.offset, bytes, length);
  if (!wrote.status.ok()) return ErrorCode::io_error;
  // The offset moves only after a good write.
  out.offset += length;
  return ErrorCode::none;
}

ErrorCode buffer_out(CsvOutput& out, const uint8_t* bytes, uint64_t length) {
  if (length > out.pending_capacity - out.pending_length) {
    // What is pending goes out first, whatever the size of the new block, so the bytes reach the
    // file in order.
    if (const ErrorCode code = csv_out_flush(out); code != ErrorCode::none) return code;
    // A block that fills the whole buffer or more is written directly, without a copy.
    if (length >= out.pending_capacity) return write_out(out, bytes, length);
  }
  std::memcpy(out.pending + out.pending_length, bytes, length);
  out.pending_length += static_cast<uint32_t>(length);
  return ErrorCode::none;
}

Status csv_export_with(DatabaseHandle& h, const char* table, const char* path, const ZeqCsvExportOptions* options,
                       ZeqCsvExportReport* report, const char* query, int32_t query_length, bool cellwise);

}  // namespace

ErrorCode csv_append_field(CsvLineBuffer& line, uint64_t length, const char* bytes) {
  // The line buffer holds one field at a time, so its capacity limits a field and not a record.
  line.length = 0;
  const bool delimited = !line.at_record_start;
  line.at_record_start = false;
  // When the worst case fits, no byte needs its own check: a capacity of 100 takes up to 48 bytes
  // this way, as 2 * 48 + 3 is 99. Longer fields are measured exactly below and may still fit.
  if (2 * length + 3 <= line.capacity) {
    line.length = static_cast<uint32_t>(form_field(line.bytes, line, delimited, length, bytes));
    return ErrorCode::none;
  }
  if (delimited) {
    if (line.capacity < 1) return ErrorCode::buffer_too_small;
    line.bytes[line.length++] = line.delimiter;
  }
  if (length == 0) return ErrorCode::none;
  if (!has_special(line, length, bytes)) {
    if (length > line.capacity - line.length) return ErrorCode::buffer_too_small;
    std::memcpy(line.bytes + line.length, bytes, length);
    line.length += static_cast<uint32_t>(length);
    return ErrorCode::none;
  }
  uint64_t at = line.length;
  // Refuses a byte past the capacity. The first refusal clears fits, after which nothing more is
  // tried.
  auto put = [&](char b) {
    if (at >= line.capacity) return false;
    line.bytes[at++] = b;
    return true;
  };
  bool fits = put(line.quote);
  for (uint64_t i = 0; fits && i < length; ++i) {
    if (bytes[i] == line.quote) fits = put(line.quote);
    if (fits) fits = put(bytes[i]);
  }
  if (fits) fits = put(line.quote);
  if (!fits) return ErrorCode::buffer_too_small;
  // Set only once the closing quote is in, so a refused field never counts as part of the line.
  line.length = static_cast<uint32_t>(at);
  return ErrorCode::none;
}

ErrorCode csv_write_field(CsvOutput& out, CsvLineBuffer& line, uint64_t length, const char* bytes) {
  // UTF-8 output forms the field in the output buffer itself, saving a copy;
  // a field that might not fit the line buffer takes the line's road, which
  // refuses it.
  const uint64_t worst = 2 * length + 3;
  if (!out.utf16 && out.pending != nullptr && worst <= line.capacity) {
    // The room is not tested again after the flush, so the output buffer's capacity must be at
    // least the line buffer's.
    if (worst > out.pending_capacity - out.pending_length) {
      if (const ErrorCode code = csv_out_flush(out); code != ErrorCode::none) return code;
    }
    const bool delimited = !line.at_record_start;
    line.at_record_start = false;
    line.length = 0;
    out.pending_length += static_cast<uint32_t>(
        form_field(reinterpret_cast<char*>(out.pending + out.pending_length), line, delimited, length, bytes));
    return ErrorCode::none;
  }
  const ErrorCode code = csv_append_field(line, length, bytes);
  if (code != ErrorCode::none) return code;
  return csv_out_write(out, line.length, line.bytes);
}

ErrorCode csv_end_record(CsvOutput& out, CsvLineBuffer& line) {
  line.length = 0;
  // Room for CR and LF is demanded even when the line buffer is not used, so both roads below
  // refuse the same settings.
  if (line.capacity < 2) return ErrorCode::buffer_too_small;
  // Makes the next field leave out its delimiter.
  line.at_record_start = true;
  // With fewer than two bytes free the line end takes the line buffer's road, where buffer_out
  // flushes as needed.
  if (!out.utf16 && out.pending != nullptr && out.pending_capacity - out.pending_length >= 2) {
    if (line.crlf) out.pending[out.pending_length++] = '\r';
    out.pending[out.pending_length++] = '\n';
    return ErrorCode::none;
  }
  if (line.crlf) line.bytes[line.length++] = '\r';
  line.bytes[line.length++] = '\n';
  return csv_out_write(out, line.length, line.bytes);
}

ErrorCode csv_out_write(CsvOutput& out, uint64_t length, const void* bytes) {
  if (length == 0) return ErrorCode::none;
  const auto* data = static_cast<const uint8_t*>(bytes);
  if (!out.utf16) return buffer_out(out, data, length);
  // Each block is converted on its own, so a multi-byte character must not be split between two
  // calls; callers hand over one field or one line end at a time.
  const Outcome<uint64_t> converted = utf8_to_utf16(length, data, out.big_endian, kCsvUtf16Bytes, out.converted);
  if (!converted.status.ok()) return converted.status.code;
  return buffer_out(out, out.converted, converted.value);
}

ErrorCode csv_out_flush(CsvOutput& out) {
  if (out.pending_length == 0) return ErrorCode::none;
  const ErrorCode code = write_out(out, out.pending, out.pending_length);
  // Emptied even when the write failed: those bytes are gone, so an error from here has to end the
  // export.
  out.pending_length = 0;
  return code;
}

uint8_t blob_column_form(const DatabaseHandle& handle, const char* table, const char* column, bool use_tags,
                         uint32_t default_form) {
  // A recognised tag wins over the default. A failed lookup, an empty tag or an unknown one falls
  // through to default_form.
  if (use_tags && table != nullptr && column != nullptr) {
    char tag[33];
    const Outcome<uint32_t> got = get_column_tag_impl(handle, table, column, tag, sizeof tag);
    if (got.status.ok() && got.value > 0) {
      const std::string_view t(tag, got.value);
      // The colon is part of the prefix: "bin:x" means hex, while "binary" matches nothing and
      // leaves the default. No tag selects base64; only the default can.
      if (t == "bin" || t.starts_with("bin:") || t == "encoding:hex") return kBlobFormHex;
      if (t == "text" || t.starts_with("text:") || t == "encoding:utf8") return kBlobFormText;
    }
  }
  if (default_form == 2) return kBlobFormHex;
  if (default_form == 3) return kBlobFormBase64;
  return kBlobFormText;
}

Status csv_export(DatabaseHandle& h, const char* table, const char* path, const ZeqCsvExportOptions* options,
                  ZeqCsvExportReport* report, const char* query, int32_t query_length) {
  return csv_export_with(h, table, path, options, report, query, query_length, false);
}

Status csv_export_cellwise(DatabaseHandle& h, const char* table, const char* path, const ZeqCsvExportOptions* options,
                           ZeqCsvExportReport* report) {
  // No query is passed, so this road always reads a table.
  return csv_export_with(h, table, path, options, report, nullptr, 0, true);
}

namespace {

Status csv_export_with(DatabaseHandle& h, const char* table, const char* path, const ZeqCsvExportOptions* options,
                       ZeqCsvExportReport* report, const char* query, int32_t query_length, bool cellwise) {
  // Declared first, so its destructor cleans up on every return below.
  Export e(h, path, report);
  e.cellwise = cellwise;
  e.settings = settings_of(options);
  e.table = table;
  // A query wins when both a query and a table are given; the table name is then not looked at.
  if (const Status s = query != nullptr ? open_query_source(e, query, query_length) : open_table_source(e); !s.ok()) {
    return s;
  }
  if (e.settings.encoding >= 4) return e.fail(ErrorCode::invalid_argument, "csv export: unsupported encoding");
  const char d = e.settings.delimiter, q = e.settings.quote;
  // Equal characters, or a line break in either role, would make fields and records impossible to
  // tell apart. This is settled before create_file, so bad settings never touch an existing file.
  if (d == q || d == '\n' || d == '\r' || q == '\n' || q == '\r') {
    return e.fail(ErrorCode::invalid_argument,
                  "csv export: the delimiter and the quote must differ and be neither CR nor LF");
  }
  if (path == nullptr) return e.fail(ErrorCode::invalid_argument, "csv export: cannot open output file");
  if (const Status s = allocate(e); !s.ok()) return s;
  // The last step that can fail with an existing file still intact; everything after it works on a
  // file that a failure removes.
  if (const Status s = create_file(e); !s.ok()) return s;
  if (const Status s = write_header(e); !s.ok()) return s;
  if (const Status s = e.cursor != nullptr ? write_query_rows(e) : write_table_rows(e); !s.ok()) return s;
  return finish(e);
}

}  // namespace

}  // namespace zeq
