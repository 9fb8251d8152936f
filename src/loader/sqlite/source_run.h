// What the SQLite export and the SQL dump share: the listing of their
// sources with the names they take in SQL, the row rendering buffers, the walk over one source's rows in
// text mode, the progress every 256 rows, the output file, and the one exit
// of a failure ("<area>: <what>" on the handle, the output removed).
//
// Threads: one export's, on the caller's thread; it holds no handle lock
// between calls (the row source takes what it needs).
#pragma once

#include <cstdint>

#include "loader/frame/cell_text.h"
#include "loader/frame/row_source.h"
#include "loader/sqlite/output_file.h"
#include "zeq.h"

namespace zeq {

// A source's name in SQL: SQLite reserves every name that begins with
// "sqlite_" (any case), refusing it in a CREATE TABLE statement and, for
// sqlite_master, any file whose schema holds it. Such a source is written
// as "zeq_<name>", with "_2", "_3", ... after it when that is taken (names
// compared as SQLite compares them, ASCII case ignored).
inline constexpr uint32_t kSqlNameBytes = kExportNameBytes + 16;

bool sqlite_reserved_name(const char* name);

struct SourceRun {
  DatabaseHandle* handle = nullptr;
  const char* area = nullptr;   // "sqlite export", "sql dump"
  const char* stage = nullptr;  // the progress stage name
  ZeqSqliteExportReport* report = nullptr;
  ZeqLoaderProgress progress = nullptr;
  void* progress_user = nullptr;
  const char* query = nullptr;  // a query export's text, else null
  int32_t query_length = -1;
  char (*names)[kExportNameBytes] = nullptr;  // accounted, kExportNameMax slots
  uint8_t* views = nullptr;
  char (*sql_names)[kSqlNameBytes] = nullptr;  // accounted, one per source
  uint32_t count = 0;
  uint32_t renamed = 0;
  char rename_note[256] = {};  // what the report's message says on success
  ExportScratch scratch;
  RowSnapshot snapshot;
  RowSource source;
  ExportOutput out;
  uint64_t rows = 0;  // over every source
  uint64_t notes = 0;
  uint64_t tables = 0;
};

// Lists the sources (for a query: the one given name, else "result"),
// allocates the buffers and creates the output file. The failure's code,
// with its message stored.
ErrorCode run_start(SourceRun* run, const char* const* names, int32_t count, const ZeqSqliteExportOptions* options,
                    const char* path, uint32_t output_buffer_bytes);
// Opens source i; a failure's message also goes into the report.
ErrorCode run_open_source(SourceRun* run, uint32_t index);
// The next row of the open source rendered into run->snapshot: 1 a row, 0
// the end, or the negated code of a failure already stored.
int32_t run_next_row(SourceRun* run);
// Counts the row done; every 256 rows asks the progress callbacks. The
// code of the stop, stored, or none.
ErrorCode run_row_done(SourceRun* run);
// Releases the source's row list and cursor; the source counts as exported.
void run_close_source(SourceRun* run);
// The common exit: the output removed, "<area>: <what>" on the handle.
ErrorCode run_fail(SourceRun* run, ErrorCode code, const char* what);
// Counters into the report, its message the note of the renamed sources
// (empty when there are none), the handle's error cleared.
void run_succeed(SourceRun* run);
void run_free(SourceRun* run);

// A cell of the snapshot: its bytes in the arena (NUL-ended).
inline const char* run_cell_text(const SourceRun& run, const SnapshotCell& cell) {
  return run.snapshot.arena + cell.text_offset;
}

// A blob column's cell, which the row source renders as lower-case hex
// digits, two a byte: true when the cell holds such a text, so that both
// exports write it as a blob.
bool run_blob_cell(const SourceRun& run, int32_t column, const SnapshotCell& cell);

}  // namespace zeq
