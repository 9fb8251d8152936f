#include "loader/sqlite/export.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "loader/sqlite/source_run.h"
#include "loader/sqlite/writer.h"

namespace zeq {
namespace {

constexpr uint32_t kDdlStoreBytes = 1u << 20;
constexpr uint32_t kDdlBytes = 16384;

struct SqliteExport {
  SourceRun run;
  SqliteWriter writer;
  char* ddl = nullptr;        // kDdlBytes: one CREATE TABLE text
  char* ddl_store = nullptr;  // kDdlStoreBytes: every source's text, NUL-ended
  uint32_t ddl_used = 0;
  uint32_t ddl_offsets[kExportNameMax] = {};
  uint32_t roots[kExportNameMax] = {};
  SqliteWriteValue values[kRowSourceMaxColumns];
};

inline uint8_t hex_digit(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

ErrorCode writer_error(SqliteExport& e) {
  if (e.writer.out_of_memory != 0) return run_fail(&e.run, ErrorCode::out_of_memory, "out of memory");
  return run_fail(&e.run, ErrorCode::io_error, "write error");
}

void convert_cells(SqliteExport& e) {
  const RowSource& source = e.run.source;
  for (int32_t c = 0; c < source.column_count; ++c) {
    const SnapshotCell& cell = e.run.snapshot.cells[c];
    SqliteWriteValue& v = e.values[c];
    v = SqliteWriteValue{};
    switch (cell.kind) {
      case SnapshotCellKind::empty: break;
      case SnapshotCellKind::boolean:
        v.kind = SqliteWriteKind::integer;
        v.integer = cell.bool_value != 0 ? 1 : 0;
        break;
      case SnapshotCellKind::number_text: {
        const SqliteNumber n = sqlite_number_of(run_cell_text(e.run, cell), cell.text_length);
        v.kind = n.is_integer ? SqliteWriteKind::integer : SqliteWriteKind::real;
        v.integer = n.integer;
        v.real = n.real;
        break;
      }
      default:
        v.kind = SqliteWriteKind::text;
        v.text = run_cell_text(e.run, cell);
        v.length = cell.text_length;
        if (run_blob_cell(e.run, c, cell)) {
          // Back to the bytes, in place: each byte takes the place of the
          // first of its two digits.
          char* bytes = e.run.snapshot.arena + cell.text_offset;
          for (uint32_t i = 0; i < cell.text_length / 2; ++i) {
            bytes[i] = static_cast<char>(hex_digit(bytes[2 * i]) << 4 | hex_digit(bytes[2 * i + 1]));
          }
          v.kind = SqliteWriteKind::blob;
          v.length = cell.text_length / 2;
        }
        break;
    }
  }
}

ErrorCode export_source(SqliteExport& e, uint32_t index) {
  if (const ErrorCode code = run_open_source(&e.run, index); code != ErrorCode::none) return code;
  const RowSource& source = e.run.source;
  if (source.column_count == 0) {
    // SQLite has no table without columns, and one such CREATE TABLE text
    // would make the whole schema unreadable: the source is left out, noted.
    rowsrc_close(&e.run.source);
    ++e.run.notes;
    e.roots[index] = 0;
    return ErrorCode::none;
  }
  const uint32_t length = sqlite_create_table_text(source.columns, source.column_count, e.run.sql_names[index], e.ddl,
                                                   kDdlBytes);
  if (length == 0 || length + 1 > kDdlStoreBytes - e.ddl_used) {
    return run_fail(&e.run, ErrorCode::out_of_memory, "ddl too large");
  }
  e.ddl_offsets[index] = e.ddl_used;
  std::memcpy(e.ddl_store + e.ddl_used, e.ddl, length + 1);
  e.ddl_used += length + 1;
  sqlite_writer_reset(&e.writer, 0);
  uint64_t row_id = 0;
  for (;;) {
    const int32_t next = run_next_row(&e.run);
    if (next < 0) return static_cast<ErrorCode>(-next);
    if (next == 0) break;
    convert_cells(e);
    const uint64_t record = sqlite_encode_record(e.values, static_cast<uint32_t>(source.column_count),
                                                 &e.writer.record);
    if (record == 0) return run_fail(&e.run, ErrorCode::out_of_memory, "oom");
    ++row_id;
    if (!sqlite_add_row_cell(&e.writer, row_id, e.writer.record.bytes, record, row_id - 1)) return writer_error(e);
    if (const ErrorCode stop = run_row_done(&e.run); stop != ErrorCode::none) return stop;
  }
  run_close_source(&e.run);
  e.roots[index] = sqlite_finish_table(&e.writer);
  if (e.roots[index] == 0) return writer_error(e);
  return ErrorCode::none;
}

ErrorCode write_schema(SqliteExport& e) {
  sqlite_writer_reset(&e.writer, kSqliteHeaderBytes);
  uint64_t row_id = 0;
  for (uint32_t i = 0; i < e.run.count; ++i) {
    if (e.roots[i] == 0) continue;  // left out
    const char* name = e.run.sql_names[i];
    const char* ddl = e.ddl_store + e.ddl_offsets[i];
    SqliteWriteValue row[5];
    row[0] = SqliteWriteValue{SqliteWriteKind::text, 0, 0, "table", 5};
    row[1] = SqliteWriteValue{SqliteWriteKind::text, 0, 0, name, std::strlen(name)};
    row[2] = row[1];
    row[3] = SqliteWriteValue{SqliteWriteKind::integer, e.roots[i], 0, nullptr, 0};
    row[4] = SqliteWriteValue{SqliteWriteKind::text, 0, 0, ddl, std::strlen(ddl)};
    const uint64_t record = sqlite_encode_record(row, 5, &e.writer.record);
    if (record == 0) return run_fail(&e.run, ErrorCode::out_of_memory, "oom");
    ++row_id;
    if (!sqlite_add_row_cell(&e.writer, row_id, e.writer.record.bytes, record, row_id - 1)) return writer_error(e);
  }
  if (!sqlite_finish_schema(&e.writer) || !sqlite_writer_flush(&e.writer) || !sqlite_write_database_header(&e.writer)) {
    return writer_error(e);
  }
  return ErrorCode::none;
}

ErrorCode run_export(SqliteExport& e, const char* const* names, int32_t count, const char* path,
                     const ZeqSqliteExportOptions* options) {
  if (const ErrorCode code = run_start(&e.run, names, count, options, path, 0); code != ErrorCode::none) return code;
  e.ddl = static_cast<char*>(mem_alloc(kDdlBytes));
  e.ddl_store = static_cast<char*>(mem_alloc(kDdlStoreBytes));
  if (e.ddl == nullptr || e.ddl_store == nullptr || !sqlite_writer_init(&e.writer, &e.run.out.file)) {
    return run_fail(&e.run, ErrorCode::out_of_memory, "oom");
  }
  for (uint32_t i = 0; i < e.run.count; ++i) {
    if (const ErrorCode code = export_source(e, i); code != ErrorCode::none) return code;
  }
  if (const ErrorCode code = write_schema(e); code != ErrorCode::none) return code;
  if (!output_commit(&e.run.out)) return run_fail(&e.run, ErrorCode::io_error, "cannot finish file");
  run_succeed(&e.run);
  return ErrorCode::none;
}

// A plain decimal of at most 15 digits, such as 12.34: its digits and its
// power of ten are both exact doubles, so one division rounds exactly as
// strtod does. False for any other text.
bool decimal_fast_path(const char* text, uint32_t length, double* out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  uint32_t at = 0;
  const bool negative = length > 0 && text[0] == '-';
  if (length > 0 && (text[0] == '-' || text[0] == '+')) at = 1;
  uint64_t mantissa = 0;
  uint32_t digits = 0, fraction = 0;
  bool point = false;
  for (; at < length; ++at) {
    const char c = text[at];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 15) return false;
    mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    if (point) ++fraction;
  }
  if (digits == 0) return false;
  const double value = static_cast<double>(mantissa) / kPowers[fraction];
  *out = negative ? -value : value;
  return true;
}

}  // namespace

SqliteNumber sqlite_number_of(const char* text, uint32_t length) {
  SqliteNumber n;
  uint32_t at = 0;
  const bool negative = length > 0 && text[0] == '-';
  if (length > 0 && (text[0] == '-' || text[0] == '+')) at = 1;
  bool digits = at < length;
  // Magnitudes up to 2^63 are gathered unsigned, so the most negative value fits.
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? (1ull << 63) : (1ull << 63) - 1;
  for (uint32_t i = at; i < length && digits; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) {
      digits = false;
      break;
    }
    magnitude = magnitude * 10 + d;
  }
  if (digits) {
    n.is_integer = true;
    n.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return n;
  }
  if (decimal_fast_path(text, length, &n.real)) return n;
  // The cell's text is NUL-ended in the row's buffer.
  n.real = std::strtod(text, nullptr);
  return n;
}

ErrorCode sqlite_export(DatabaseHandle* handle, const char* const* names, int32_t count, const char* path,
                        const ZeqSqliteExportOptions* options, ZeqSqliteExportReport* report, const char* query,
                        int32_t query_length) {
  if (handle == nullptr) return ErrorCode::invalid_argument;
  void* block = mem_alloc(sizeof(SqliteExport));
  if (block == nullptr) {
    (void)store_error(handle, ErrorCode::out_of_memory, "sqlite export: oom");
    return ErrorCode::out_of_memory;
  }
  auto* e = new (block) SqliteExport();
  e->run.handle = handle;
  e->run.area = "sqlite export";
  e->run.stage = "sqlite_export";
  e->run.report = report;
  e->run.query = query;
  e->run.query_length = query_length;
  const ErrorCode code = run_export(*e, names, count, path, options);
  sqlite_writer_free(&e->writer);
  mem_free(e->ddl);
  mem_free(e->ddl_store);
  run_free(&e->run);
  e->~SqliteExport();
  mem_free(block);
  return code;
}

}  // namespace zeq
