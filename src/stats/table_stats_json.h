// What the system knows about one table and what would help its filters, as
// one JSON document: every result column measured over one full read
// (values, nones, empties, a distinct-value estimate, minimum and maximum),
// joined with what the statistics hold (index marks, page pruning, value
// filters, data profiles, workload counters, query forms, link profiles).
//
// The full read is made only where it is cheap or was asked for: a table of
// a few data pages, or one whose statistics were built (a refresh, or a
// query's build, in this process or kept beside the file). Any other table
// gets "built": false and "basis": "unknown" at the top, its rows and pages
// from the catalog, and null counts and bounds: no data page is read.
//
// The read opens an internal query: it is never recorded as a query form.
// When that query's columns are the table's stored columns and nothing but
// the table's pages can change its answer, the rows are tallied straight
// from the pages instead of through the cursor (stats/page_tally.h), each
// page's tally kept so that a later read decodes only the changed pages.
//
// Threads: the caller holds the handle's lock exclusively and has entered a
// call on it; the body takes the read itself. The manager's lock is taken
// for each statistics piece apart and never while the cursor reads.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "core/value.h"
#include "handle/handle.h"
#include "stats/page_tally.h"  // stats_value_hash

namespace zeq {

// The document's length in *length. 10001 no buffer or capacity below 2;
// 11301 unknown table; 40002; 10009 (an empty text left) when it does not
// fit; a failed read's code.
// Reads the table as its document does and keeps what it measured, so that
// a later document (in this process, or in the next one once it is saved)
// needs no read while the table is unchanged. Nothing for a table whose
// read is never kept. Takes the handle's read.
void table_measure_refresh(DatabaseHandle& handle, uint16_t table);

// How well page pruning works on a column whose summaries cover `pages`
// pages with the equal-value page fraction `fraction`: "small_table",
// "clustered", "partial" or "scattered".
const char* pruning_label(uint32_t pages, double fraction);

// `built` (may be null) receives the document's "built".
Status table_stats_json_get_work(DatabaseHandle& handle, const char* table, char* out, int64_t capacity,
                                 int64_t* length, bool* built = nullptr);

}  // namespace zeq
