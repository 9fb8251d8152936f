/*
 * Streams sources as SQL text through the shared run: for each one a CREATE TABLE and an INSERT
 * per row, all between BEGIN and COMMIT. The text goes through put into the run's output, and a
 * false from it climbs to dump_source or run_dump, which turn it into an io_error. Failures of the
 * run's own steps have already been stored, so their codes are passed on as they are.
 * sqldump_export owns the SourceRun and releases it on success and failure alike.
 */
#include "loader/sqlite/sql_dump.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "loader/sqlite/source_run.h"
#include "loader/sqlite/writer.h"

namespace zeq {
namespace {

constexpr uint32_t kOutputBytes = 1u << 20;

bool put(SourceRun& run, const char* text, uint64_t length) { return output_write(&run.out, text, length); }
bool put(SourceRun& run, const char* text) { return put(run, text, std::strlen(text)); }

// The bytes between `quote` characters, each inner one doubled.
bool put_quoted(SourceRun& run, char quote, const char* text, uint64_t length) {
  if (!put(run, &quote, 1)) return false;
  const char* end = text + length;
  for (;;) {
    // The search goes by length, so a NUL inside a text does not end it. For it's, the loop writes
    // it' and then ' again, and the s follows after the loop, which gives 'it''s' with the outer
    // quotes.
    const auto* at = static_cast<const char*>(std::memchr(text, quote, static_cast<size_t>(end - text)));
    if (at == nullptr) break;
    // Up to and with the quote, then from it again: the quote twice.
    if (!put(run, text, static_cast<uint64_t>(at + 1 - text))) return false;
    text = at;
    if (!put(run, text, 1)) return false;
    ++text;
  }
  return put(run, text, static_cast<uint64_t>(end - text)) && put(run, &quote, 1);
}

bool put_name(SourceRun& run, const char* name) { return put_quoted(run, '"', name, std::strlen(name)); }

bool write_create(SourceRun& run, const char* name) {
  const RowSource& source = run.source;
  if (!put(run, "CREATE TABLE ") || !put_name(run, name) || !put(run, " (\n")) return false;
  for (int32_t c = 0; c < source.column_count; ++c) {
    const RowSourceColumn& column = source.columns[c];
    if (!put(run, c == 0 ? "  " : ",\n  ") || !put_name(run, column.name)) return false;
    // sqlite_declared_type can return null for such a column, and put would take the length of
    // that null. The test comes first, so even a column named id gets no type here when its type
    // is below zero.
    if (column.type < 0) continue;
    if (!put(run, " ") || !put(run, sqlite_declared_type(column))) return false;
  }
  return put(run, "\n);\n");
}

// "INSERT INTO "name" VALUES (" of one source, composed once.
struct InsertPrefix {
  // Room for the worst case: a name made of quotes alone doubles in length, and the fixed text
  // around it takes 23 characters. The bytes are not NUL-ended, so they go with their length.
  char bytes[2 * kSqlNameBytes + 32];
  uint32_t length = 0;
};

void compose_prefix(InsertPrefix* prefix, const char* name) {
  uint32_t n = 0;
  auto add = [&](char c) { prefix->bytes[n++] = c; };
  for (const char* p = "INSERT INTO \""; *p != 0; ++p) add(*p);
  for (const char* p = name; *p != 0; ++p) {
    if (*p == '"') add('"');
    add(*p);
  }
  for (const char* p = "\" VALUES ("; *p != 0; ++p) add(*p);
  prefix->length = n;
}

// Needs the row that run_next_row has just rendered, with cell c belonging to column c. The prefix
// has opened the parenthesis that the last put closes.
bool write_insert(SourceRun& run, const InsertPrefix& prefix) {
  if (!put(run, prefix.bytes, prefix.length)) return false;
  for (int32_t c = 0; c < run.source.column_count; ++c) {
    const SnapshotCell& cell = run.snapshot.cells[c];
    if (c > 0 && !put(run, ",", 1)) return false;
    bool ok = true;
    switch (cell.kind) {
      case SnapshotCellKind::empty: ok = put(run, "NULL", 4); break;
      case SnapshotCellKind::boolean: ok = put(run, cell.bool_value != 0 ? "1" : "0", 1); break;
      case SnapshotCellKind::number_text: ok = put(run, run_cell_text(run, cell), cell.text_length); break;
      // The remaining kinds are written as text. Only a cell that passes run_blob_cell becomes a
      // hex literal, and its digits need no escaping because that check admits no quote.
      default:
        ok = run_blob_cell(run, c, cell)
                 ? put(run, "X'", 2) && put(run, run_cell_text(run, cell), cell.text_length) && put(run, "'", 1)
                 : put_quoted(run, '\'', run_cell_text(run, cell), cell.text_length);
        break;
    }
    if (!ok) return false;
  }
  return put(run, ");\n", 3);
}

// The source has to be open before write_create, which reads its columns. A source without rows
// leaves just its CREATE TABLE.
ErrorCode dump_source(SourceRun& run, uint32_t index) {
  if (const ErrorCode code = run_open_source(&run, index); code != ErrorCode::none) return code;
  const char* name = run.sql_names[index];
  if (!write_create(run, name)) return run_fail(&run, ErrorCode::io_error, "write error");
  InsertPrefix prefix;
  compose_prefix(&prefix, name);
  for (;;) {
    const int32_t next = run_next_row(&run);
    if (next < 0) return static_cast<ErrorCode>(-next);
    if (next == 0) break;
    if (!write_insert(run, prefix)) return run_fail(&run, ErrorCode::io_error, "write error");
    if (const ErrorCode stop = run_row_done(&run); stop != ErrorCode::none) return stop;
  }
  run_close_source(&run);
  return ErrorCode::none;
}

ErrorCode run_dump(SourceRun& run, const char* const* names, int32_t count, const char* path,
                   const ZeqSqliteExportOptions* options) {
  if (const ErrorCode code = run_start(&run, names, count, options, path, kOutputBytes); code != ErrorCode::none) {
    return code;
  }
  if (!put(run, "BEGIN TRANSACTION;\n")) return run_fail(&run, ErrorCode::io_error, "write error");
  for (uint32_t i = 0; i < run.count; ++i) {
    if (const ErrorCode code = dump_source(run, i); code != ErrorCode::none) return code;
  }
  // The file counts as written only once output_commit succeeds, so run_succeed, which fills the
  // report and clears the handle's error, has to wait for it.
  if (!put(run, "COMMIT;\n") || !output_commit(&run.out)) return run_fail(&run, ErrorCode::io_error, "write error");
  run_succeed(&run);
  return ErrorCode::none;
}

}  // namespace

ErrorCode sqldump_export(DatabaseHandle* handle, const char* const* names, int32_t count, const char* path,
                         const ZeqSqliteExportOptions* options, ZeqSqliteExportReport* report, const char* query,
                         int32_t query_length) {
  if (handle == nullptr) return ErrorCode::invalid_argument;
  void* block = mem_alloc(sizeof(SourceRun));
  if (block == nullptr) {
    (void)store_error(handle, ErrorCode::out_of_memory, "sql dump: oom");
    return ErrorCode::out_of_memory;
  }
  // mem_alloc gives raw memory, so the constructor and the destructor are called by hand. At the
  // end run_free still needs a living object, then comes the destructor, and the block goes last.
  auto* run = new (block) SourceRun();
  run->handle = handle;
  run->area = "sql dump";
  run->stage = "sqldump_export";
  run->report = report;
  run->query = query;
  run->query_length = query_length;
  const ErrorCode code = run_dump(*run, names, count, path, options);
  run_free(run);
  run->~SourceRun();
  mem_free(block);
  return code;
}

}  // namespace zeq
