// The sort stage and the fused top-k stage: blocking stages that drain their
// input on the first pull, order it by up to 16 keys and hand the ids out.
//
// Equal keys: the full sort keeps the order in which rows arrived, while the
// top-k puts the smaller row id first. The two agree whenever rows arrive in
// row-id order (every plain or pruned scan) and may differ after a fan-out
// follow; both rules are kept on purpose.
//
// None sorts after every value in both directions. Texts compare folded,
// byte-wise when the key is a call of exact. The sort's rows are bounded by
// the blocking budget at 24 x keys + 12 bytes a row (their key texts live
// in an arena under the process budget), its memory by one run's: a sort
// past a run writes each sorted run to a scratch file and merges them at the
// end (sort_runs.h), except over a window, whose frame is read by position.
// A one-key sort that copies no rows holds its keys as 64-bit words
// (sort_key_images.h) while every key has one of one kind: 16 bytes a row,
// ordered by a radix sort, spilled as fixed records. The first key without
// such a word turns the rows held so far back into values, in the order they
// came, and the sort goes on over values; runs already written stay as they
// are and merge beside the others.
// Under a show of plain columns a copying one-key sort keeps only those
// cells of each row (sort_cell_copies.h), with the key's when the key is a
// plain column (it is then read off the copy), and hands each row out as
// its copy, which the readers of results read in place; past the blocking
// budget, or past a run's memory while the process is under memory
// pressure, the copies go to runs. A row whose page lays those
// cells out otherwise turns the copies held so far into whole copies, and
// the sort goes on as above.
// The top-k holds at most limit + skip rows and publishes the first key of
// its worst kept row as the bound a page-ordered scan below stops on.
//
// Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "query/query_run.h"
#include "query/scan_stages.h"

namespace zeq {

inline constexpr uint32_t kMaxSortKeys = 16;
inline constexpr uint64_t kMaxTopKRows = 65536;

RowStream open_sort_stage(RowStream input, uint16_t key_count, const SortKey* keys, uint16_t source_table,
                          uint64_t blocking_budget, int32_t* error_slot);

// Marks a sort stream as lying over a show with window functions: it then
// keeps the window positions of its rows and moves the frame as it hands
// them out. Nothing for any other stream.
void sort_stage_follow_window(const RowStream& stream);

// Marks a sort of table rows (not over a window) as feeding a stage that
// reads no cell of its rows: it then copies none and leaves out the rows it
// could not bind, so that every row it yields is a live row. False (nothing
// changed) for any other stream.
bool sort_stage_leave_rows_unread(const RowStream& stream);

// Marks a sort of table rows (not over a window) as read above only in these
// stored columns, by readers of its staged rows (a show of plain columns
// straight over it): while its copies fit its budget in memory it then
// keeps only those cells of each row. results_only: nothing above that show
// reads its rows but the readers of results, which read the copied cells
// off the copies, so no row image is staged for them. False (nothing
// changed) for any other stream or past 64 columns.
bool sort_stage_read_columns(const RowStream& stream, const uint16_t* columns, uint16_t count, bool results_only);

// limit 0 closes the input and gives the empty stream.
RowStream open_topk_stage(RowStream input, uint16_t key_count, const SortKey* keys, uint16_t source_table,
                          uint32_t limit, uint32_t skip, int32_t* error_slot);

// The bound record of a top-k stream; null for any other stream.
const ScanBound* topk_bound(const RowStream& stream);
// The top-k's input stream, for the planner to reach the scan below.
RowStream* topk_input(const RowStream& stream);
// When the first key is a plain number column of the source table and the
// input is a plain scan without a test of its own, the scan is given the
// top-k's bound test; false (nothing changed) otherwise.
bool topk_test_scan_rows(const RowStream& stream, const Schema& schema);

}  // namespace zeq
