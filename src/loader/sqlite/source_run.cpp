/*
 * Carries one export from its source list to its output file, with one SourceRun holding what the
 * steps share. run_start has to succeed first; then each source is opened, its rows are pulled
 * until run_next_row gives 0, run_row_done follows each written row, and the source is closed. A
 * failing step aborts the output and hands its message to store before it returns the code, so the
 * caller just passes the code on. run_succeed belongs after the output is committed, and run_free
 * ends the run whatever the outcome.
 */
#include "loader/sqlite/source_run.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_session.h"
#include "schema/column_types.h"

namespace zeq {
namespace {

constexpr uint64_t kProgressEvery = 256;

// The message travels as the argument of "%s", so a percent sign in a table name is not read as a
// format. Without an open handle, or with a code the catalogue does not know, nothing is stored.
void store(SourceRun* run, ErrorCode code, const char* message) {
  DatabaseHandle* h = run->handle;
  if (h != nullptr && h->open != 0 && is_known_error_code(static_cast<uint32_t>(code))) {
    (void)store_error(h, code, "%s", message);
  }
}

bool sql_name_taken(const SourceRun& run, uint32_t self, const char* candidate) {
  for (uint32_t i = 0; i < run.count; ++i) {
    if (i == self) continue;
    // A source renamed later may still hold its own name: both are taken.
    if (ascii_fold_equal(run.names[i], candidate) || ascii_fold_equal(run.sql_names[i], candidate)) return true;
  }
  return false;
}

// All names are copied before the first rename because sql_name_taken also looks at the SQL names
// of later sources. With the sources sqlite_a and zeq_sqlite_a, the first tries zeq_sqlite_a,
// finds it taken by the second and ends as zeq_sqlite_a_2.
void name_sources(SourceRun* run) {
  for (uint32_t i = 0; i < run->count; ++i) copy_bounded(kSqlNameBytes, run->sql_names[i], run->names[i]);
  uint32_t first = 0;
  for (uint32_t i = 0; i < run->count; ++i) {
    if (!sqlite_reserved_name(run->names[i])) continue;
    char* out = run->sql_names[i];
    // The 16 bytes that kSqlNameBytes adds to a name cover "zeq_" and a suffix as long as "_999",
    // eight characters together.
    std::snprintf(out, kSqlNameBytes, "zeq_%s", run->names[i]);
    for (uint32_t n = 2; n <= 999 && sql_name_taken(*run, i, out); ++n) {
      std::snprintf(out, kSqlNameBytes, "zeq_%s_%u", run->names[i], n);
    }
    if (run->renamed++ == 0) first = i;
  }
  if (run->renamed == 0) return;
  run->notes += run->renamed;
  if (run->renamed == 1) {
    std::snprintf(run->rename_note, sizeof run->rename_note,
                  "%s: table \"%s\" written as \"%s\" (SQLite reserves names beginning with sqlite_)", run->area,
                  run->names[first], run->sql_names[first]);
  } else {
    std::snprintf(run->rename_note, sizeof run->rename_note,
                  "%s: %u tables renamed, as SQLite reserves names beginning with sqlite_ (the first: \"%s\" written "
                  "as \"%s\")",
                  run->area, run->renamed, run->names[first], run->sql_names[first]);
  }
}

}  // namespace

bool sqlite_reserved_name(const char* name) {
  static constexpr char kPrefix[] = "sqlite_";
  // The prefix's terminator is not counted, so seven characters are compared. A shorter name stops
  // at its own NUL: "sqlite" is not reserved, "SQLite_x" is.
  for (uint32_t i = 0; i + 1 < sizeof kPrefix; ++i) {
    if (name[i] == 0 || ascii_lower(name[i]) != kPrefix[i]) return false;
  }
  return true;
}

// Tests whether the text can stand as the digits of a hex literal: "0aff" passes, "0af" and "0AFF"
// do not, and an empty text passes as a blob of no bytes.
bool run_blob_cell(const SourceRun& run, int32_t column, const SnapshotCell& cell) {
  if (run.source.columns[column].type != code_of(ColumnType::blob) || cell.kind != SnapshotCellKind::text) return false;
  if (cell.text_length % 2 != 0) return false;
  const char* text = run_cell_text(run, cell);
  for (uint32_t i = 0; i < cell.text_length; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// run_start already uses this for its first allocations, so output_abort can get an output that
// was never opened. The report is not touched here.
ErrorCode run_fail(SourceRun* run, ErrorCode code, const char* what) {
  output_abort(&run->out);
  char message[256];
  std::snprintf(message, sizeof message, "%s: %s", run->area, what);
  store(run, code, message);
  return code;
}

// The output is opened last, so a bad source list or a lack of memory ends the run before that.
// What was allocated by then stays in the run for run_free.
ErrorCode run_start(SourceRun* run, const char* const* names, int32_t count, const ZeqSqliteExportOptions* options,
                    const char* path, uint32_t output_buffer_bytes) {
  bool no_views = false;
  if (options != nullptr) {
    no_views = options->no_views != 0;
    run->progress = options->progress;
    run->progress_user = options->progress_user;
  }
  run->names = static_cast<char(*)[kExportNameBytes]>(mem_alloc(sizeof(char[kExportNameMax][kExportNameBytes])));
  run->views = static_cast<uint8_t*>(mem_alloc(kExportNameMax));
  if (run->names == nullptr || run->views == nullptr) return run_fail(run, ErrorCode::out_of_memory, "oom");
  uint32_t left_out = 0;
  ErrorCode listed = ErrorCode::none;
  if (run->query != nullptr) {
    const char* label = names != nullptr && count > 0 && names[0] != nullptr ? names[0] : "result";
    listed = rowsrc_list(*run->handle, &label, 1, true, run->names, run->views, &run->count, &left_out);
    run->views[0] = 0;
  } else {
    listed = rowsrc_list(*run->handle, names, count, no_views, run->names, run->views, &run->count, &left_out);
  }
  if (listed == ErrorCode::not_found) return run_fail(run, listed, "nothing to export");
  if (listed != ErrorCode::none) return run_fail(run, listed, "bad source list");
  // This assigns, so it has to come before name_sources, which adds the renamed sources to the
  // count.
  run->notes = left_out;
  run->sql_names = static_cast<char(*)[kSqlNameBytes]>(mem_alloc(sizeof(char[kSqlNameBytes]) * (run->count + 1)));
  if (run->sql_names == nullptr) return run_fail(run, ErrorCode::out_of_memory, "oom");
  name_sources(run);
  run->scratch.text = static_cast<char*>(mem_alloc(kExportTextBytes));
  run->scratch.blob = static_cast<uint8_t*>(mem_alloc(kExportBlobBytes));
  run->scratch.vector = static_cast<float*>(mem_alloc(kExportVectorFloats * sizeof(float)));
  if (run->scratch.text == nullptr || run->scratch.blob == nullptr || run->scratch.vector == nullptr) {
    return run_fail(run, ErrorCode::out_of_memory, "oom");
  }
  const ErrorCode opened = output_open(&run->out, *run->handle, path, output_buffer_bytes);
  if (opened == ErrorCode::out_of_memory) return run_fail(run, opened, "oom");
  if (opened != ErrorCode::none) return run_fail(run, ErrorCode::io_error, "cannot open output file");
  return ErrorCode::none;
}

// The source is opened by its own name, not its SQL name. The failure path does not use run_fail
// because rowsrc_error_text is given the area and composes the whole message.
ErrorCode run_open_source(SourceRun* run, uint32_t index) {
  const char* name = run->names[index];
  const ErrorCode code = rowsrc_open(*run->handle, name, run->views[index] != 0, run->query, run->query_length,
                                     &run->source);
  if (code == ErrorCode::none) return code;
  char message[256];
  (void)rowsrc_error_text(sizeof message, message, run->area, code, name, run->query != nullptr, run->handle);
  rowsrc_close(&run->source);
  output_abort(&run->out);
  if (run->report != nullptr) copy_bounded(sizeof run->report->message, run->report->message, message);
  store(run, code, message);
  return code;
}

// rowsrc_next gives a failure as a negated code: it is turned back for run_fail and negated again
// for the caller. The source stays open then, until run_free closes it.
int32_t run_next_row(SourceRun* run) {
  const int32_t next = rowsrc_next(&run->source);
  if (next < 0) {
    const auto code = static_cast<ErrorCode>(-next);
    if (code == ErrorCode::cancelled) return -static_cast<int32_t>(run_fail(run, code, "cancelled"));
    return -static_cast<int32_t>(run_fail(run, code, "read error"));
  }
  if (next == 0) return 0;
  const ErrorCode cells = rowsrc_cell_text(&run->source, &run->snapshot, &run->scratch, &run->notes, true);
  if (cells != ErrorCode::none) return -static_cast<int32_t>(run_fail(run, cells, "cell read error"));
  return 1;
}

// Rows are counted over the whole run, not per source: with tables of 200 and 100 rows the
// progress is asked once, at row 56 of the second. A zero from loader_progress stops the export.
ErrorCode run_row_done(SourceRun* run) {
  ++run->rows;
  if (run->rows % kProgressEvery != 0) return ErrorCode::none;
  if (loader_progress(run->handle, run->progress, run->progress_user, run->stage, run->rows, 0) != 0) {
    return ErrorCode::none;
  }
  return run_fail(run, ErrorCode::cancelled, "cancelled");
}

void run_close_source(SourceRun* run) {
  rowsrc_close(&run->source);
  ++run->tables;
}

void run_succeed(SourceRun* run) {
  if (run->report != nullptr) {
    run->report->rows = static_cast<int64_t>(run->rows);
    run->report->tables = static_cast<int64_t>(run->tables);
    run->report->notes = static_cast<int64_t>(run->notes);
    copy_bounded(sizeof run->report->message, run->report->message, run->rename_note);
  }
  run->handle->last_error = 0;
  run->handle->message[0] = 0;
}

// A failed run can leave its source open, so rowsrc_close is called here even if run_close_source
// has already done it. The handle, the report and the query belong to the caller and are not
// released.
void run_free(SourceRun* run) {
  rowsrc_close(&run->source);
  row_snapshot_free(&run->snapshot);
  output_free(&run->out);
  mem_free(run->names);
  mem_free(run->views);
  mem_free(run->sql_names);
  mem_free(run->scratch.text);
  mem_free(run->scratch.blob);
  mem_free(run->scratch.vector);
  run->names = nullptr;
  run->views = nullptr;
  run->sql_names = nullptr;
  run->scratch = ExportScratch{};
}

}  // namespace zeq
