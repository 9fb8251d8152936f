// Moving a table's old rows into an archive database: every row whose date
// or datetime sort column lies before a cut-off day goes into a table of the
// same shape in the archive and leaves the source, with the link pairs that
// name it.
//
// The source is first brought into descending order of the sort column, so
// that the old rows fill whole pages at its end; a page whose live rows are
// all old is copied into the archive as one image, a page that mixes old
// and new rows is split row by row. Which rows are old is decided per row,
// on the page as it is when the batch holding it runs, never from the
// order: a page another writer changed between batches is judged afresh.
//
// Invariants:
//  1. Each batch holds the write gate (writer byte) of both files from the
//     first read of its pages to its commits, so no other writer's rows are
//     judged on a stale page.
//  2. A batch commits the archive first, then the source: a run cut short
//     leaves each row in the source, in the archive, or at worst in both,
//     never in neither.
//  3. Every archive page this run adds stands for exactly one source page.
//
// Threads: the caller's; neither handle may be used by another thread
// during the run.
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// A cut-off day for a column of type 8, 10, 11 or 12; its time parts are 0.
struct ArchiveCutoff {
  int32_t day = 0;
  uint8_t type = 0;
};

struct ArchiveCounts {
  uint64_t pages_moved = 0;  // source pages copied whole
  uint64_t rows_moved = 0;   // rows moved one by one
  uint64_t pairs_removed = 0;
};

inline constexpr uint32_t kArchiveDefaultBatch = 500;

// "YYYY-MM-DD" (any non-digit as separator, the rest ignored) for a column
// of type 8, 10, 11 or 12; 10001 for anything else.
Status parse_archive_date(const char* text, uint8_t column_type, ArchiveCutoff* out);
// Whether a date or datetime cell lies before the cut-off.
bool cell_before(std::span<const uint8_t> cell, const ArchiveCutoff& cutoff);

// Moves the rows of source table `table_id` whose sort column lies before
// the cut-off into `archive_table_id` of the archive, `batch_pages` source
// pages a batch (0: 500). 10001 no sort column, one not of a date type, or tables
// of different shapes; 11301; 11302; 60001 stopped by the progress callback
// after its batch was committed; 40002; the gate's, page layer's and
// commit's codes. `counts` holds what was committed before any failure.
Status archive_rows(DatabaseHandle& source, uint16_t table_id, const ArchiveCutoff& cutoff, DatabaseHandle& archive,
                    uint16_t archive_table_id, uint32_t batch_pages, ArchiveCounts* counts);

}  // namespace zeq
