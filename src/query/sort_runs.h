// Runs of an external sort: a sort whose rows outgrow the memory of one run
// writes each full run, already in order, to an unnamed scratch file, and at
// the end merges the runs back, k ways through a small heap, each run read
// ahead through a bounded buffer.
//
// A run record holds what the sort needs to hand the row out again: its
// payload (row id), its key values (texts by their bytes, of any length) and,
// when the sort copies rows, the row's copy and the index of its page head.
// The heads stay in memory (one per page a run touches, a few hundred for a
// large table): on file they would be half of a narrow row's bytes. Equal keys
// come out in run order and, within a run, in the run's order, so a merge of
// runs each sorted stably keeps the arrival order.
//
// A one-key sort that holds compact keys (sort_key_images.h) writes its runs
// as fixed 16-byte records {key word, payload}: the keyed rows in order, then
// the rows whose key is none, in arrival order. Such runs merge among
// themselves by their words alone; beside runs of values, their words are
// turned back into values. A sort that keeps narrow copies of its rows
// (sort_cell_copies.h) writes each copy's record after its word in place of
// the payload (the record holds it).
//
// Failures of the scratch file answer 40003 (no room) or 50002 with a
// message; refused memory 40002. Every buffer is accounted, and the file
// goes when the runs are freed (or the process ends).
//
// Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "eval/value_sets.h"
#include "query/sort_cell_copies.h"
#include "query/sort_key_images.h"
#include "query/stage_rows.h"

namespace zeq {

inline constexpr uint32_t kSortRunKeys = 16;

// The memory of one run of a full sort, past which it writes the run to a
// scratch file and merges the runs at the end; by default a share of the
// blocking budget. Tests set a small figure to reach many runs with few
// rows; 0 puts the default back.
void set_sort_run_bytes(uint64_t bytes);

struct SortRunReader;

struct SortRuns {
  int fd = -1;
  uint64_t file_bytes = 0;  // written so far, the write buffer included
  uint8_t* out = nullptr;
  uint64_t out_used = 0;
  uint64_t* run_ends = nullptr;   // run i lies at [run_ends[i - 1], run_ends[i])
  uint64_t* run_keyed = nullptr;  // a compact run's keyed records (kCellRun added); kValueRun for a run of values
  uint32_t run_count = 0;
  uint32_t run_capacity = 0;
  uint8_t* heads = nullptr;  // the page heads of every run's copies, in turn
  uint32_t head_count = 0;
  uint32_t head_capacity = 0;
  SortRunReader* readers = nullptr;
  uint32_t* heap = nullptr;  // readers with a current record, best first
  uint32_t heap_count = 0;
  uint32_t taken = 0xFFFFFFFF;  // the reader whose record was handed out last
  uint16_t key_count = 0;
  const SortKeySpec* specs = nullptr;
  // The kind and direction the compact runs' words were taken in.
  ValueKind compact_kind = ValueKind::none;
  uint8_t compact_descending = 0;
  bool all_compact = false;  // every run compact: the merge compares words
  uint32_t cell_bytes = 0;   // the size of the narrow copies in kCellRun runs
  // While every first key read back is of one kind with an image, the heap
  // compares the images first; one other record turns them off for good.
  bool prefixes = false;
  uint8_t prefix_kind = 0;  // a ValueKind; none until the first such key
  // Readers above find every row through the row map, copied or not: the
  // run heads' entries are asked for as they come up, some rows before
  // they are handed out.
  const TableRowMap* rowmap = nullptr;
};

// The row the merge hands out; its pointers hold until the next call.
struct SortRunRow {
  uint64_t payload = 0;
  bool copied = false;
  const uint8_t* cells = nullptr;  // a narrow copy's record
  const uint8_t* head = nullptr;   // the copy's page head and row bytes
  const uint8_t* row = nullptr;
  RowImageEntry entry;
};

// Writes the buffer's rows in their sorted order (sort_keys_finish done) as
// one run, with the row copies of `images` when it is not null.
Status sort_runs_write(SortRuns* runs, const SortKeyBuffer& buffer, const RowImages* images);

inline constexpr uint64_t kValueRun = ~uint64_t{0};
inline constexpr uint64_t kCellRun = uint64_t{1} << 62;  // marks a compact run of narrow copies

// Writes one compact run: the keyed entries in order (their refs the
// payloads), then the payloads of the rows whose key is none.
Status sort_runs_write_compact(SortRuns* runs, const SortEntry* sorted, uint64_t keyed, const uint64_t* nones,
                               uint64_t none_count);

// Writes one compact run of narrow copies: the keyed entries in order, then
// the entries whose key is none, each entry's ref its copy's record.
Status sort_runs_write_cells(SortRuns* runs, const SortEntry* sorted, uint64_t keyed, const SortEntry* nones,
                             uint64_t none_count, const CellCopies& cells);

// Writes one run of a one-key sort that holds words and copies its rows: the
// keyed entries in order, then the rows whose key is none, each entry's ref
// its arrival in the run (its payload in `payloads`, its copy in `images`).
// The records are those of values, copies included (compact_kind and
// compact_descending name the words' kind and direction).
Status sort_runs_write_copied_words(SortRuns* runs, const SortEntry* sorted, uint64_t keyed, const SortEntry* nones,
                                    uint64_t none_count, const uint64_t* payloads, const RowImages& images);

// Opens every run for the merge; specs must outlive the merge.
Status sort_runs_merge_start(SortRuns* runs, uint16_t key_count, const SortKeySpec* specs);

// The next row of the merge: false at the end, or on a failure with *status set.
bool sort_runs_next(SortRuns* runs, SortRunRow* row, Status* status);

void sort_runs_free(SortRuns* runs);

}  // namespace zeq
