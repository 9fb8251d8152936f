#include "query/sort_stage.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "eval/cell_tests.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"
#include "eval/page_cache.h"
#include "eval/value_sets.h"
#include "eval/window_frame.h"
#include "query/column_batch.h"
#include "query/sort_cell_copies.h"
#include "query/sort_key_images.h"
#include "query/sort_runs.h"
#include "query/stage_rows.h"
#include "query/stored_cells.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "storage/rowmap_version.h"
#include "table/cell_value.h"

namespace zeq {

namespace {

static_assert(kMaxSortKeys <= kSortRunKeys);

// The memory of one run of the full sort: a blocking budget's share, within
// these bounds. Past it the run goes to the scratch file.
constexpr uint64_t kRunBudgetShare = 32;
constexpr uint64_t kMostRunBytes = uint64_t{32} << 20;
constexpr uint64_t kLeastRunBytes = uint64_t{1} << 20;
// What sorting a run takes beside it: the prefix sort's two 16-byte arrays.
constexpr uint64_t kSortScratchPerRow = 32;

std::atomic<uint64_t> run_bytes_set{0};

// Row copies of a top-k: its kept rows fit in this much or are read again.
constexpr uint64_t kTopKImageBytes = uint64_t{64} << 20;

struct SortState {
  RowStream input;
  SortKeyBuffer* buffer = nullptr;
  RowImages images;
  uint64_t budget = 0;
  uint8_t copying = 0;
  uint16_t key_count = 0;
  SortKeySpec specs[kMaxSortKeys];
  uint16_t source = 0;
  uint32_t cursor = 0;
  uint8_t filled = 0;
  uint8_t failed = 0;
  int32_t* error_slot = nullptr;
  Value scratch[kMaxSortKeys];
  // Over a window: the buffer holds frame positions, and handing a row out
  // moves the frame to it, so that the window values above read that row's.
  uint8_t window = 0;
  WindowFrame* frame = nullptr;
  const TableRowMap* rowmap = nullptr;  // of the source table, for asking ahead
  // Once a run has gone to the scratch file, every row leaves through the merge.
  uint64_t run_bytes = 0;
  SortRuns runs;
  uint8_t merging = 0;
  // A one-key sort of rows it does not copy holds compact keys while every
  // key has an image of one kind: entries {key word, payload}, and the
  // payloads of the rows whose key is none with how many entries came before
  // each (to restore the arrival order should the values be needed again).
  uint8_t compact = 0;
  ValueKind compact_kind = ValueKind::none;
  SortEntry* entries = nullptr;
  uint64_t entry_count = 0;
  uint64_t entry_capacity = 0;
  SortEntry* nones = nullptr;  // {entries before, payload}
  uint64_t none_count = 0;
  uint64_t none_capacity = 0;
  uint64_t* none_payloads = nullptr;  // a run's none payloads as written
  // While the rows are copied, an entry's ref is its arrival in the run (the
  // index of its copy) and its payload is kept here.
  uint64_t* arrival_payloads = nullptr;
  uint64_t arrival_capacity = 0;
  uint64_t rows_before = 0;  // compact rows gone to runs, against the budget
  uint64_t compact_cursor = 0;
  // Nothing above reads the rows' cells: no copies, and rows missing at the
  // fill are left out, so that the stage above need not bind its rows.
  uint8_t unread = 0;
  // The readers above read only these stored columns: a copying one-key sort
  // keeps just their cells (narrow) while they fit the budget in memory, and
  // otherwise takes whole copies of the rows held so far and goes on as any
  // copying sort, spilling its runs.
  uint8_t read_columns_set = 0;
  uint8_t results_only = 0;  // no stage above reads the rows: copies stage no image
  uint16_t read_column_count = 0;
  uint16_t read_columns[kMostCopiedCells] = {};
  uint8_t narrow = 0;
  int16_t key_cell = -1;      // the key's column, when the copies hold it
  uint64_t narrow_bytes = 0;  // the budget, or the run's memory a test set
  CellCopies cells;
  RowBinder* fill_binder = nullptr;  // while filling, for taking whole copies
  RowContext* fill_context = nullptr;
};

struct TopKState {
  RowStream input;
  uint64_t* ids = nullptr;
  Value* keys = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  TextArena arena;
  uint16_t key_count = 0;
  SortKeySpec specs[kMaxSortKeys];
  uint16_t source = 0;
  uint32_t limit = 0;
  uint32_t skip = 0;
  uint32_t cursor = 0;
  uint8_t filled = 0;
  uint8_t failed = 0;
  int32_t* error_slot = nullptr;
  Value scratch[kMaxSortKeys];
  uint32_t* order = nullptr;
  ScanBound bound;
  RowImages images;
  uint32_t* image_of = nullptr;  // per heap entry, its row copy
  uint8_t copying = 0;
  // The scan below tests its rows against the bound (the first key a plain
  // number column): rows that cannot be kept never leave it.
  CellTest keep_test;
  const TableRecord* keep_table = nullptr;
  uint16_t keep_column = 0;
};

bool bind_input_row(RowBinder& binder, RowContext& context, uint64_t id, EvalRow* row, BindOutcome* bound,
                    int32_t* error_slot) {
  ErrorCode error = ErrorCode::none;
  *bound = bind_row(&binder, context, id, row, &error);
  if (*bound == BindOutcome::failed) {
    set_slot_error(error_slot, error);
    return false;
  }
  return true;
}

// Evaluates every key of the bound row into out; missing rows give nones.
bool eval_keys(const EvalRow& row, BindOutcome bound, uint16_t key_count, const SortKeySpec* specs, Value* out,
               int32_t* error_slot) {
  for (uint16_t k = 0; k < key_count; ++k) {
    if (bound == BindOutcome::missing) {
      out[k] = Value{};
      continue;
    }
    const EvalResult r = eval_expr_with_message(specs[k].expression, &row);
    if (!r.status.ok()) {
      set_slot_error(error_slot, r.status.code);
      return false;
    }
    out[k] = r.value;
  }
  return true;
}

void copy_specs(SortKeySpec* specs, uint16_t key_count, const SortKey* keys) {
  for (uint16_t k = 0; k < key_count; ++k) specs[k] = SortKeySpec{keys[k].key, keys[k].descending};
}

bool add_whole_copy(SortState& s, const EvalRow* row, uint32_t page);
template <typename T>
bool grow_array(T** items, uint64_t* capacity, uint64_t count);

// The narrow copies give way to whole ones: the rows held so far (and the
// current one when named) are bound again in the order they came (the
// scan's order) and copied whole. The page cache's buffer moves: a row
// bound before this must be bound again.
bool widen_copies(SortState& s, const uint64_t* current) {
  s.narrow = 0;
  const uint64_t held = s.entry_count + s.none_count;
  while (s.arrival_capacity <= held) {
    if (!grow_array(&s.arrival_payloads, &s.arrival_capacity, s.arrival_capacity)) {
      set_slot_error(s.error_slot, ErrorCode::out_of_memory);
      return false;
    }
  }
  for (uint64_t i = 0; i < held; ++i) s.arrival_payloads[i] = cell_copies_payload(s.cells, i);
  // Runs written with narrow copies still stage them from their heads.
  if (s.runs.run_count > 0) cell_copies_clear_records(&s.cells);
  else cell_copies_free(&s.cells);
  for (uint64_t i = 0; i < held + (current != nullptr ? 1 : 0) && s.copying; ++i) {
    EvalRow row;
    ErrorCode error = ErrorCode::none;
    const uint64_t id = i < held ? s.arrival_payloads[i] : *current;
    const BindOutcome bound = bind_row(s.fill_binder, *s.fill_context, id, &row, &error);
    if (bound == BindOutcome::failed) {
      set_slot_error(s.error_slot, error);
      return false;
    }
    if (!add_whole_copy(s, bound == BindOutcome::bound ? &row : nullptr, s.fill_binder->page)) {
      set_slot_error(s.error_slot, ErrorCode::out_of_memory);
      return false;
    }
  }
  return true;
}

// The narrow copies' memory with the compact rows', against the budget.
// Within the budget, and while the process has memory to spare: under
// pressure a run's worth of copies goes to a run rather than meet a refusal.
bool narrow_fits(const SortState& s) {
  const uint64_t entries = s.entry_count < s.entry_capacity ? s.entry_capacity : s.entry_capacity * 2 + 1024;
  const uint64_t held = cell_copies_bytes_with_next(s.cells) + (entries + s.entry_count + 1) * sizeof(SortEntry) +
                        s.none_capacity * (sizeof(SortEntry) + sizeof(uint64_t));
  return held <= s.narrow_bytes &&
         (held < kMostRunBytes || memory_budget().pressure.load(std::memory_order_relaxed) == 0);
}

// Copies the bound row before its keys are evaluated (a key that reads
// another row may take its page's buffer). Past the budget the copies are
// dropped and the rows read again when handed out. Narrow copies that no
// longer serve turn into whole ones, and *rebind asks for the row again.
bool copy_sorted_row(SortState& s, const EvalRow& row, BindOutcome bound, uint32_t page, uint64_t payload,
                     bool* rebind) {
  *rebind = false;
  if (!s.copying) return true;
  if (s.narrow) {
    {
      const CellCopyAdd added = cell_copies_add(&s.cells, bound == BindOutcome::bound ? &row : nullptr, page, payload);
      if (added == CellCopyAdd::added) return true;
      if (added == CellCopyAdd::refused) {
        set_slot_error(s.error_slot, ErrorCode::out_of_memory);
        return false;
      }
    }
    if (!widen_copies(s, nullptr)) return false;
    *rebind = true;
    return true;
  }
  if (!add_whole_copy(s, bound == BindOutcome::bound ? &row : nullptr, page)) {
    set_slot_error(s.error_slot, ErrorCode::out_of_memory);
    return false;
  }
  return true;
}

bool add_whole_copy(SortState& s, const EvalRow* row, uint32_t page) {
  if (!s.copying) return true;
  const uint64_t held = s.compact ? s.entry_count + s.none_count : sort_keys_count(s.buffer);
  const uint64_t keys = (held + 1) * s.buffer->bytes_per_row + kPageBytes;
  const uint64_t left = s.budget > keys ? s.budget - keys : 1;
  const ImageAdd added = row_images_add(&s.images, row, page, left);
  if (added == ImageAdd::refused) return false;
  if (added == ImageAdd::over_budget) {
    row_images_free(&s.images);
    s.copying = 0;
    if (s.compact) {
      // The refs were arrivals: the rows are read again by their payloads.
      for (uint64_t i = 0; i < s.entry_count; ++i) s.entries[i].ref = s.arrival_payloads[s.entries[i].ref];
      for (uint64_t i = 0; i < s.none_count; ++i) s.nones[i].ref = s.arrival_payloads[s.nones[i].ref];
    }
  }
  return true;
}

// The run's memory with one more row: its arrays (grown when full), key
// texts, row copies and the sort's scratch.
uint64_t run_bytes_with_next(const SortState& s) {
  const SortKeyBuffer& b = *s.buffer;
  const uint64_t capacity = b.row_count < b.capacity ? b.capacity : (b.capacity == 0 ? 64 : uint64_t{b.capacity} * 2);
  const uint64_t row_bytes = 8 + 4 + uint64_t{b.keys_per_row} * sizeof(Value);
  const uint64_t arena = (b.text_bytes + kTextArenaBlockBytes - 1) / kTextArenaBlockBytes * kTextArenaBlockBytes;
  return capacity * row_bytes + arena + s.images.bytes + (uint64_t{b.row_count} + 1) * kSortScratchPerRow;
}

bool fail_with(SortState& s, const Status& status) {
  set_slot_error(s.error_slot, status.code);
  return false;
}

// ---- compact keys ----

constexpr uint64_t kCompactRowBudgetBytes = 24 + 12;  // a row's share of the blocking budget, as with values

template <typename T>
bool grow_array(T** items, uint64_t* capacity, uint64_t count) {
  if (count < *capacity) return true;
  const uint64_t grown = *capacity == 0 ? 1024 : *capacity * 2;
  if (grown > (uint64_t{1} << 31)) return false;
  void* p = grown_block(*items, grown * sizeof(T));
  if (p == nullptr) return false;
  *items = static_cast<T*>(p);
  *capacity = grown;
  return true;
}

// The compact run's memory with one more row: its arrays (grown when full)
// and the sort's scratch of one entry a row.
uint64_t compact_bytes_with_next(const SortState& s) {
  const uint64_t entries = s.entry_count < s.entry_capacity ? s.entry_capacity
                                                            : (s.entry_capacity == 0 ? 1024 : s.entry_capacity * 2);
  return (entries + s.entry_count + 1) * sizeof(SortEntry) + s.none_capacity * (sizeof(SortEntry) + sizeof(uint64_t)) +
         s.arrival_capacity * sizeof(uint64_t) + s.images.bytes;
}

void free_compact(SortState& s) {
  mem_free(s.entries);
  mem_free(s.nones);
  mem_free(s.none_payloads);
  mem_free(s.arrival_payloads);
  s.entries = nullptr;
  s.nones = nullptr;
  s.none_payloads = nullptr;
  s.arrival_payloads = nullptr;
  s.entry_count = s.entry_capacity = s.none_count = s.none_capacity = s.arrival_capacity = 0;
}

// Adds the row's key as a word; *imaged false (nothing added) for a value
// that has no word of the sort's kind. False when refused.
bool compact_add(SortState& s, const Value& v, uint64_t payload, bool* imaged) {
  *imaged = true;
  const uint64_t arrival = s.entry_count + s.none_count;
  if ((s.rows_before + arrival + 1) * kCompactRowBudgetBytes > s.budget) return false;
  uint64_t image = 0;
  const bool none = v.kind == ValueKind::none;
  if (!none && ((s.compact_kind != ValueKind::none && v.kind != s.compact_kind) || !sort_key_image(v, &image))) {
    *imaged = false;
    return true;
  }
  uint64_t ref = payload;
  if (s.copying) {
    // Narrow copies hold their payloads themselves.
    if (!s.narrow) {
      if (!grow_array(&s.arrival_payloads, &s.arrival_capacity, arrival)) return false;
      s.arrival_payloads[arrival] = payload;
    }
    ref = arrival;
  }
  if (none) {
    if (!grow_array(&s.nones, &s.none_capacity, s.none_count)) return false;
    s.nones[s.none_count++] = SortEntry{s.entry_count, ref};
    return true;
  }
  if (!grow_array(&s.entries, &s.entry_capacity, s.entry_count)) return false;
  s.compact_kind = v.kind;
  s.entries[s.entry_count++] = SortEntry{s.specs[0].descending ? ~image : image, ref};
  return true;
}

bool sort_compact(SortState& s) {
  if (s.entry_count < 2) return true;
  auto* scratch = static_cast<SortEntry*>(filled_block(s.entry_count * sizeof(SortEntry)));
  if (scratch == nullptr) return false;
  sort_entries_by_key(s.entries, scratch, s.entry_count);
  mem_free(scratch);
  return true;
}

// Sorts the compact rows and writes them out as one run.
bool spill_compact(SortState& s) {
  if (!sort_compact(s)) return fail_with(s, status_of(ErrorCode::out_of_memory));
  s.runs.compact_kind = s.compact_kind;
  s.runs.compact_descending = s.specs[0].descending;
  if (s.copying) {
    const Status written = sort_runs_write_copied_words(&s.runs, s.entries, s.entry_count, s.nones, s.none_count,
                                                        s.arrival_payloads, s.images);
    if (!written.ok()) return fail_with(s, written);
    row_images_clear(&s.images);
    s.rows_before += s.entry_count + s.none_count;
    s.entry_count = 0;
    s.none_count = 0;
    return true;
  }
  if (s.none_count > 0) {
    void* p = mem_realloc(s.none_payloads, s.none_capacity * sizeof(uint64_t));
    if (p == nullptr) return fail_with(s, status_of(ErrorCode::out_of_memory));
    s.none_payloads = static_cast<uint64_t*>(p);
    for (uint64_t i = 0; i < s.none_count; ++i) s.none_payloads[i] = s.nones[i].ref;
  }
  const Status written = sort_runs_write_compact(&s.runs, s.entries, s.entry_count, s.none_payloads, s.none_count);
  if (!written.ok()) return fail_with(s, written);
  s.rows_before += s.entry_count + s.none_count;
  s.entry_count = 0;
  s.none_count = 0;
  return true;
}

// Sorts the compact rows and writes them out with their narrow copies as
// one run; the copies' page heads stay for the merge.
bool spill_cells(SortState& s) {
  if (!sort_compact(s)) return fail_with(s, status_of(ErrorCode::out_of_memory));
  const Status written = sort_runs_write_cells(&s.runs, s.entries, s.entry_count, s.nones, s.none_count, s.cells);
  if (!written.ok()) return fail_with(s, written);
  cell_copies_clear_records(&s.cells);
  s.rows_before += s.entry_count + s.none_count;
  s.entry_count = 0;
  s.none_count = 0;
  return true;
}

uint64_t payload_of(const SortState& s, uint64_t ref) { return s.copying ? s.arrival_payloads[ref] : ref; }

// A key without a word of the sort's kind came: the rows held as words go
// to the value buffer in the order they came, and the sort goes on with values.
bool compact_to_values(SortState& s, uint64_t current) {
  if (s.narrow && !widen_copies(s, &current)) return false;
  s.buffer->rows_before = s.rows_before;
  const bool descending = s.specs[0].descending != 0;
  uint64_t e = 0;
  for (uint64_t i = 0; i <= s.none_count; ++i) {
    const uint64_t until = i < s.none_count ? s.nones[i].key : s.entry_count;
    for (; e < until; ++e) {
      const uint64_t word = s.entries[e].key;
      const Value key = sort_key_value(s.compact_kind, descending ? ~word : word);
      if (!sort_keys_add_row(s.buffer, &key, 1, payload_of(s, s.entries[e].ref)).ok()) return false;
    }
    if (i < s.none_count) {
      const Value none;
      if (!sort_keys_add_row(s.buffer, &none, 1, payload_of(s, s.nones[i].ref)).ok()) return false;
    }
  }
  free_compact(s);
  s.compact = 0;
  return true;
}

// Adds the row's evaluated keys, as a word while the sort holds words.
bool add_sorted_row(SortState& s, uint64_t payload) {
  if (s.compact) {
    bool imaged = false;
    if (!compact_add(s, s.scratch[0], payload, &imaged)) return false;
    if (imaged) return true;
    // Giving up narrow copies frees the record and moves the page the key's
    // bytes may lie in: they are kept apart until the buffer copies them.
    void* kept = nullptr;
    Value& key = s.scratch[0];
    if (s.narrow && value_has_bytes(key.kind) && key.payload > 0 && value_bytes(key) != nullptr) {
      kept = mem_alloc(key.payload);
      if (kept == nullptr) return false;
      std::memcpy(kept, value_bytes(key), key.payload);
      value_set_bytes(key, kept);
      key.owned = 0;
    }
    const bool added = compact_to_values(s, payload) &&
                       sort_keys_add_row(s.buffer, s.scratch, s.key_count, payload).ok();
    mem_free(kept);
    return added;
  }
  return sort_keys_add_row(s.buffer, s.scratch, s.key_count, payload).ok();
}

// The ref of the i-th row of the sorted compact rows; false past the end.
bool compact_row_at(const SortState& s, uint64_t i, uint64_t* ref) {
  if (i < s.entry_count) {
    *ref = s.entries[i].ref;
    return true;
  }
  if (i - s.entry_count < s.none_count) {
    *ref = s.nones[i - s.entry_count].ref;
    return true;
  }
  return false;
}

// Sorts the run and writes it out; the buffer and the copies start again.
bool spill_run(SortState& s) {
  sort_keys_finish(s.buffer, s.key_count, s.specs);
  const Status written = sort_runs_write(&s.runs, *s.buffer, s.copying ? &s.images : nullptr);
  if (!written.ok()) return fail_with(s, written);
  sort_keys_reset(s.buffer);
  if (s.copying) row_images_clear(&s.images);
  return true;
}

// After the input: the last run goes out too, the buffer's memory goes back,
// and the merge opens.
bool start_merge(SortState& s) {
  if (s.compact) {
    if (s.entry_count + s.none_count > 0 && !(s.narrow ? spill_cells(s) : spill_compact(s))) return false;
    free_compact(s);
  } else if (sort_keys_count(s.buffer) > 0 && !spill_run(s)) {
    return false;
  }
  sort_keys_free(s.buffer);
  s.buffer = nullptr;
  if (s.copying) {
    row_images_free(&s.images);
    if (!row_images_ready(&s.images)) return fail_with(s, status_of(ErrorCode::out_of_memory));
  }
  // Rows nobody binds, and narrow copies, need no entries ahead.
  s.runs.rowmap = s.unread || s.narrow ? nullptr : s.rowmap;
  const Status opened = sort_runs_merge_start(&s.runs, s.key_count, s.specs);
  if (!opened.ok()) return fail_with(s, opened);
  s.merging = 1;
  return true;
}

// The copies hold the readers' columns and, when it is a plain column the
// copies can hold, the key's, which is then read off each row's copy.
bool init_narrow_copies(SortState& s, const TableRecord& table) {
  s.key_cell = -1;
  s.cells.images = s.results_only == 0;
  const int32_t key = plain_column_read(s.specs[0].expression, s.source, table);
  bool listed = false;
  for (uint16_t k = 0; k < s.read_column_count; ++k) listed = listed || s.read_columns[k] == key;
  if (listed) {
    if (!cell_copies_init(&s.cells, table, s.read_columns, s.read_column_count)) return false;
    s.key_cell = static_cast<int16_t>(key);
    return true;
  }
  if (key >= 0 && s.read_column_count < kMostCopiedCells) {
    uint16_t columns[kMostCopiedCells];
    std::memcpy(columns, s.read_columns, s.read_column_count * sizeof(uint16_t));
    columns[s.read_column_count] = static_cast<uint16_t>(key);
    if (cell_copies_init(&s.cells, table, columns, s.read_column_count + 1)) {
      s.key_cell = static_cast<int16_t>(key);
      return true;
    }
  }
  return cell_copies_init(&s.cells, table, s.read_columns, s.read_column_count);
}

// The key of the row just copied, read as a plain reference to its column
// reads it; false (the key then evaluated) for a cell that read would fail on.
bool key_from_copy(const SortState& s, Value* key) {
  if (s.key_cell < 0 || !s.narrow || s.cells.count == 0) return false;
  CellView cell;
  bool named_id = false;
  const uint8_t* record = cell_copies_record(s.cells, s.cells.count - 1);
  if (!cell_copy_view(s.cells, record, static_cast<uint16_t>(s.key_cell), &cell, &named_id)) return false;
  if (cell.state == CellState::none || cell.state == CellState::empty) {
    *key = Value{};
    return true;
  }
  if (cell.state != CellState::value) return false;
  const uint8_t type = s.cells.table->columns[s.key_cell].type;
  if (word_cell_value(type, cell.data, cell.length, named_id, key)) return true;
  const Outcome<Value> v = cell_to_value(std::span<const uint8_t>(cell.data, cell.length), type, named_id);
  if (!v.status.ok()) return false;
  *key = v.value;
  return true;
}

bool sort_fill(SortState& s, RowContext& context) {
  RowBinder binder;
  if (!row_binder_init(&binder, context, s.source)) return true;  // no such table among the run's: no rows
  const bool table_rows = binder.kind == RowSourceKind::table;
  s.copying = table_rows && rows_outgrow_page_cache(context) && s.unread == 0 ? 1 : 0;
  if (table_rows) s.rowmap = row_context_rowmap(context, s.source);
  s.compact = s.key_count == 1 ? 1 : 0;
  s.narrow = s.copying && s.compact && s.read_columns_set && s.window == 0 && context.column_path != 0 &&
                     binder.record != nullptr && init_narrow_copies(s, *binder.record)
                 ? 1
                 : 0;
  s.fill_binder = &binder;
  s.fill_context = &context;
  uint64_t id = 0;
  // Window positions stay in memory: the frame above reads them by position.
  const bool spills = s.window == 0;
  while (stream_next(s.input, context, &id)) {
    if (spills && s.compact && !s.narrow && s.entry_count + s.none_count > 0 &&
        compact_bytes_with_next(s) > s.run_bytes && !spill_compact(s)) {
      return false;
    }
    if (s.narrow && s.entry_count + s.none_count > 0 && !narrow_fits(s) && !spill_cells(s)) return false;
    if (spills && !s.compact && sort_keys_count(s.buffer) > 0 && run_bytes_with_next(s) > s.run_bytes &&
        !spill_run(s)) {
      return false;
    }
    EvalRow row;
    BindOutcome bound = BindOutcome::missing;
    if (!bind_input_row(binder, context, id, &row, &bound, s.error_slot)) return false;
    if (s.unread && bound == BindOutcome::missing) continue;
    bool rebind = false;
    if (!copy_sorted_row(s, row, bound, binder.page, id, &rebind)) return false;
    if (rebind) {
      if (!bind_input_row(binder, context, id, &row, &bound, s.error_slot)) return false;
      if (!copy_sorted_row(s, row, bound, binder.page, id, &rebind)) return false;
    }
    const bool keyed = bound == BindOutcome::bound && key_from_copy(s, &s.scratch[0]);
    if (!keyed && !eval_keys(row, bound, s.key_count, s.specs, s.scratch, s.error_slot)) return false;
    uint64_t payload = id;
    if (s.window != 0) {
      WindowFrame* f = context.sort_block;
      if (f == nullptr || f->ids == nullptr || f->position >= f->count || f->ids[f->position] != id ||
          (s.frame != nullptr && s.frame != f)) {
        record_thread_error(
            ErrorCode::internal_error,
            "a sort over a window met a row not at its frame's position: a check before it let it pass");
        set_slot_error(s.error_slot, ErrorCode::internal_error);
        return false;
      }
      s.frame = f;
      payload = f->position;
    }
    if (!add_sorted_row(s, payload)) {
      set_slot_error(s.error_slot, ErrorCode::out_of_memory);
      return false;
    }
  }
  s.fill_binder = nullptr;
  s.fill_context = nullptr;
  if (s.error_slot != nullptr && *s.error_slot != 0) return false;
  if (s.runs.run_count > 0) return start_merge(s);
  if (s.copying && !s.narrow && !row_images_ready(&s.images)) {
    set_slot_error(s.error_slot, ErrorCode::out_of_memory);
    return false;
  }
  if (s.compact) {
    if (!sort_compact(s)) return fail_with(s, status_of(ErrorCode::out_of_memory));
    return true;
  }
  sort_keys_finish(s.buffer, s.key_count, s.specs);
  return true;
}

bool merge_next(SortState& s, RowContext& context, uint64_t* row) {
  SortRunRow next;
  Status status;
  if (!sort_runs_next(&s.runs, &next, &status)) {
    if (!status.ok()) {
      s.failed = 1;
      fail_with(s, status);
    }
    // Withdraws the last one.
    row_images_stage(&s.images, context, 0xFFFFFFFF);
    cell_copies_stage_record(&s.cells, context, nullptr);
    return false;
  }
  if (next.cells != nullptr) {
    cell_copies_stage_record(&s.cells, context, next.cells);
  } else if (s.copying) {
    if (next.copied) row_images_stage_bytes(&s.images, context, next.head, next.row, next.entry);
    else row_images_stage(&s.images, context, 0xFFFFFFFF);
  }
  *row = next.payload;
  return true;
}

// Rows leave in key order, not in the order they came: ask the memory for
// the records the next rows will need (sort slots and copy records a long
// way ahead, the copies and row-map entries they point at a shorter way).
void prefetch_ahead(const SortState& s) {
  constexpr uint32_t kFar = 16;
  constexpr uint32_t kNear = 8;
  const SortKeyBuffer& b = *s.buffer;
  if (s.cursor + kFar < b.row_count) {
    const uint32_t far = b.order[s.cursor + kFar];
    __builtin_prefetch(&b.payloads[far]);
    if (s.copying) row_images_prefetch(&s.images, far, true);
  }
  if (s.cursor + kNear < b.row_count) {
    const uint32_t near = b.order[s.cursor + kNear];
    if (s.copying) row_images_prefetch(&s.images, near, false);
    if (s.rowmap != nullptr && s.window == 0) {
      const RowMapEntry* entry = rowmap_get(*s.rowmap, b.payloads[near]);
      if (entry != nullptr) __builtin_prefetch(entry);
    }
  }
}

// Hands the window frame's row at a sorted position out.
bool window_row(SortState& s, RowContext& context, uint64_t position, uint64_t* row) {
  s.frame->position = static_cast<uint32_t>(position);
  context.sort_block = s.frame;
  *row = s.frame->ids[position];
  return true;
}

bool compact_next(SortState& s, RowContext& context, uint64_t* row) {
  uint64_t ref = 0;
  if (!compact_row_at(s, s.compact_cursor, &ref)) return false;
  // Rows leave in key order: ask ahead for the copy records and copies, or
  // the row-map entries, the next rows will need.
  constexpr uint64_t kFar = 16;
  constexpr uint64_t kNear = 8;
  uint64_t ahead = 0;
  if (s.narrow) {
    // Readers of the copied cells read them off the record alone.
    if (compact_row_at(s, s.compact_cursor + kFar, &ahead)) cell_copies_prefetch(s.cells, ahead);
    cell_copies_stage(&s.cells, context, ref);
    *row = cell_copies_payload(s.cells, ref);
    ++s.compact_cursor;
    return true;
  } else if (s.copying) {
    if (compact_row_at(s, s.compact_cursor + kFar, &ahead)) {
      row_images_prefetch(&s.images, static_cast<uint32_t>(ahead), true);
    }
    if (compact_row_at(s, s.compact_cursor + kNear, &ahead)) {
      row_images_prefetch(&s.images, static_cast<uint32_t>(ahead), false);
    }
    row_images_stage(&s.images, context, static_cast<uint32_t>(ref));
    // Readers above still find the row through the row map.
    if (s.rowmap != nullptr && s.window == 0 && compact_row_at(s, s.compact_cursor + kNear, &ahead)) {
      const RowMapEntry* entry = rowmap_get(*s.rowmap, s.arrival_payloads[ahead]);
      if (entry != nullptr) __builtin_prefetch(entry);
    }
  } else if (s.rowmap != nullptr && s.window == 0 && s.unread == 0 &&
             compact_row_at(s, s.compact_cursor + kNear, &ahead)) {
    const RowMapEntry* entry = rowmap_get(*s.rowmap, ahead);
    if (entry != nullptr) __builtin_prefetch(entry);
  }
  const uint64_t payload = payload_of(s, ref);
  ++s.compact_cursor;
  if (s.window != 0) return window_row(s, context, payload, row);
  *row = payload;
  return true;
}

bool sort_next(void* state, RowContext& context, uint64_t* row) {
  SortState& s = *static_cast<SortState*>(state);
  if (s.failed) return false;
  if (!s.filled) {
    if (!sort_fill(s, context)) {
      s.failed = 1;
      return false;
    }
    s.filled = 1;
  }
  if (s.merging) return merge_next(s, context, row);
  if (s.compact) return compact_next(s, context, row);
  const uint64_t* id = sort_keys_row_at(s.buffer, s.cursor);
  if (id == nullptr) return false;
  prefetch_ahead(s);
  if (s.copying) {
    const uint32_t arrival = s.buffer->order[s.cursor];
    row_images_stage(&s.images, context, arrival);
  }
  ++s.cursor;
  if (s.window != 0) return window_row(s, context, *id, row);
  *row = *id;
  return true;
}

void sort_close(void* state) {
  SortState* s = static_cast<SortState*>(state);
  close_stream(s->input);
  row_images_free(&s->images);
  cell_copies_free(&s->cells);
  sort_keys_free(s->buffer);
  sort_runs_free(&s->runs);
  free_compact(*s);
  s->~SortState();
  mem_free(s);
}

// Positive when heap entry a sorts after entry b (a is worse).
int topk_compare(const TopKState& s, const Value* a_keys, uint64_t a_id, const Value* b_keys, uint64_t b_id) {
  for (uint16_t k = 0; k < s.key_count; ++k) {
    const Value& a = a_keys[k];
    const Value& b = b_keys[k];
    const bool an = a.kind == ValueKind::none;
    const bool bn = b.kind == ValueKind::none;
    if (an && bn) continue;
    if (an != bn) return an ? 1 : -1;
    int c = compare_values_for_sort(a, b, is_exact_call(s.specs[k].expression));
    if (s.specs[k].descending) c = -c;
    if (c != 0) return c;
  }
  return a_id < b_id ? -1 : (a_id > b_id ? 1 : 0);
}

bool oom(TopKState& s) {
  set_slot_error(s.error_slot, ErrorCode::out_of_memory);
  return false;
}

Value* entry_keys(TopKState& s, uint32_t i) { return s.keys + uint64_t{i} * s.key_count; }

void swap_entries(TopKState& s, uint32_t i, uint32_t j) {
  const uint64_t t = s.ids[i];
  s.ids[i] = s.ids[j];
  s.ids[j] = t;
  const uint32_t image = s.image_of[i];
  s.image_of[i] = s.image_of[j];
  s.image_of[j] = image;
  for (uint16_t k = 0; k < s.key_count; ++k) {
    const Value v = entry_keys(s, i)[k];
    entry_keys(s, i)[k] = entry_keys(s, j)[k];
    entry_keys(s, j)[k] = v;
  }
}

// Copies the row kept at the entry. It is bound again: evaluating its keys
// may have taken its page's buffer. Copies of replaced rows are dropped
// whenever they outnumber the kept ones.
bool copy_kept_row(TopKState& s, RowBinder& binder, RowContext& context, uint32_t at, uint64_t id) {
  if (!s.copying) return true;
  if (s.images.count >= 2 * s.capacity + 64 && !row_images_compact(&s.images, s.image_of, s.count)) return false;
  EvalRow row;
  BindOutcome bound = BindOutcome::missing;
  if (!bind_input_row(binder, context, id, &row, &bound, s.error_slot)) return false;
  const ImageAdd added = row_images_add(&s.images, bound == BindOutcome::bound ? &row : nullptr, binder.page,
                                        kTopKImageBytes);
  if (added == ImageAdd::refused) {
    set_slot_error(s.error_slot, ErrorCode::out_of_memory);
    return false;
  }
  if (added == ImageAdd::over_budget) {
    row_images_free(&s.images);
    s.copying = 0;
    return true;
  }
  s.image_of[at] = s.images.count - 1;
  return true;
}

bool store_entry(TopKState& s, uint32_t at, uint64_t id) {
  Value* keys = entry_keys(s, at);
  for (uint16_t k = 0; k < s.key_count; ++k) {
    Value v = s.scratch[k];
    v.owned = 0;
    if (!arena_copy_text(&s.arena, &v).ok()) return false;
    keys[k] = v;
  }
  s.ids[at] = id;
  return true;
}

// False with the code in the error slot.
bool topk_offer(TopKState& s, RowBinder& binder, RowContext& context, uint64_t id) {
  if (s.count < s.capacity) {
    uint32_t at = s.count;
    if (!store_entry(s, at, id)) return oom(s);
    if (!copy_kept_row(s, binder, context, at, id)) return false;
    ++s.count;
    while (at > 0) {
      const uint32_t parent = (at - 1) / 2;
      if (topk_compare(s, entry_keys(s, at), s.ids[at], entry_keys(s, parent), s.ids[parent]) <= 0) break;
      swap_entries(s, at, parent);
      at = parent;
    }
  } else {
    if (topk_compare(s, s.scratch, id, entry_keys(s, 0), s.ids[0]) >= 0) return true;
    // Texts of replaced entries stay in the arena until the stage closes:
    // at most one copy per kept row and offer, bounded by the process budget.
    if (!store_entry(s, 0, id)) return oom(s);
    if (!copy_kept_row(s, binder, context, 0, id)) return false;
    uint32_t at = 0;
    for (;;) {
      const uint32_t l = at * 2 + 1;
      const uint32_t r = l + 1;
      if (l >= s.count) break;
      uint32_t worse = l;
      if (r < s.count && topk_compare(s, entry_keys(s, r), s.ids[r], entry_keys(s, l), s.ids[l]) > 0) worse = r;
      if (topk_compare(s, entry_keys(s, worse), s.ids[worse], entry_keys(s, at), s.ids[at]) <= 0) break;
      swap_entries(s, at, worse);
      at = worse;
    }
  }
  if (s.count == s.capacity && s.key_count > 0) {
    s.bound.value = entry_keys(s, 0)[0];
    s.bound.active = 1;
    if (s.keep_table != nullptr) {
      compile_sort_bound_test(*s.keep_table, s.keep_column, s.specs[0].descending != 0, s.bound.value, &s.keep_test);
    }
  }
  return true;
}

bool topk_fill(TopKState& s, RowContext& context) {
  RowBinder binder;
  if (row_source_of(s.source) != RowSourceKind::table) {
    set_slot_error(s.error_slot, ErrorCode::internal_error);
    return false;
  }
  if (!row_binder_init(&binder, context, s.source)) return true;
  s.copying = rows_outgrow_page_cache(context) ? 1 : 0;
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    EvalRow row;
    BindOutcome bound = BindOutcome::missing;
    if (!bind_input_row(binder, context, id, &row, &bound, s.error_slot)) return false;
    if (!eval_keys(row, bound, s.key_count, s.specs, s.scratch, s.error_slot)) return false;
    if (!topk_offer(s, binder, context, id)) return false;
  }
  if (s.error_slot != nullptr && *s.error_slot != 0) return false;
  if (s.copying && !row_images_ready(&s.images)) return oom(s);
  for (uint32_t i = 0; i < s.count; ++i) s.order[i] = i;
  sort_row_keys(s.order, s.count, s.keys, s.key_count, s.key_count, s.specs, s.ids);
  s.cursor = s.skip < s.count ? s.skip : s.count;
  return true;
}

bool topk_next(void* state, RowContext& context, uint64_t* row) {
  TopKState& s = *static_cast<TopKState*>(state);
  if (s.failed) return false;
  if (!s.filled) {
    if (!topk_fill(s, context)) {
      s.failed = 1;
      return false;
    }
    s.filled = 1;
  }
  if (s.cursor >= s.count || s.cursor - s.skip >= s.limit) return false;
  if (s.copying) row_images_stage(&s.images, context, s.image_of[s.order[s.cursor]]);
  *row = s.ids[s.order[s.cursor++]];
  return true;
}

void topk_close(void* state) {
  TopKState* s = static_cast<TopKState*>(state);
  close_stream(s->input);
  mem_free(s->ids);
  mem_free(s->keys);
  mem_free(s->order);
  mem_free(s->image_of);
  row_images_free(&s->images);
  text_arena_free(&s->arena);
  s->~TopKState();
  mem_free(s);
}

RowStream refuse(RowStream& input, int32_t* error_slot) {
  close_stream(input);
  set_slot_error(error_slot, ErrorCode::out_of_memory);
  return empty_stream();
}

}  // namespace

RowStream open_sort_stage(RowStream input, uint16_t key_count, const SortKey* keys, uint16_t source_table,
                          uint64_t blocking_budget, int32_t* error_slot) {
  if (key_count > kMaxSortKeys) {
    close_stream(input);
    record_thread_error(ErrorCode::internal_error,
                        "the planner met a sort of more than 16 keys: a check before it let it pass");
    set_slot_error(error_slot, ErrorCode::internal_error);
    return empty_stream();
  }
  void* block = mem_alloc(sizeof(SortState));
  if (block == nullptr) return refuse(input, error_slot);
  SortState* s = new (block) SortState();
  s->buffer = sort_keys_create(key_count, blocking_budget == 0 ? kDefaultBlockingBudget : blocking_budget);
  if (s->buffer == nullptr) {
    s->~SortState();
    mem_free(s);
    return refuse(input, error_slot);
  }
  s->input = input;
  s->key_count = key_count;
  copy_specs(s->specs, key_count, keys);
  s->source = source_table;
  s->budget = blocking_budget == 0 ? kDefaultBlockingBudget : blocking_budget;
  const uint64_t set = run_bytes_set.load(std::memory_order_relaxed);
  s->run_bytes = s->budget / kRunBudgetShare;
  if (s->run_bytes > kMostRunBytes) s->run_bytes = kMostRunBytes;
  if (s->run_bytes < kLeastRunBytes) s->run_bytes = kLeastRunBytes;
  if (set != 0) s->run_bytes = set;
  // Narrow copies are small and are read back in one pass: they may take
  // the whole budget before they go to runs.
  s->narrow_bytes = set != 0 ? set : s->budget;
  s->error_slot = error_slot;
  return RowStream{s, sort_next, sort_close};
}

void set_sort_run_bytes(uint64_t bytes) { run_bytes_set.store(bytes, std::memory_order_relaxed); }

bool sort_stage_leave_rows_unread(const RowStream& stream) {
  if (stream.next != sort_next || stream.state == nullptr) return false;
  SortState& s = *static_cast<SortState*>(stream.state);
  if (s.window != 0 || row_source_of(s.source) != RowSourceKind::table) return false;
  s.unread = 1;
  return true;
}

bool sort_stage_read_columns(const RowStream& stream, const uint16_t* columns, uint16_t count, bool results_only) {
  if (stream.next != sort_next || stream.state == nullptr || count > kMostCopiedCells) return false;
  SortState& s = *static_cast<SortState*>(stream.state);
  if (s.window != 0 || s.filled || row_source_of(s.source) != RowSourceKind::table) return false;
  for (uint16_t k = 0; k < count; ++k) s.read_columns[k] = columns[k];
  s.read_column_count = count;
  s.read_columns_set = 1;
  s.results_only = results_only ? 1 : 0;
  return true;
}

void sort_stage_follow_window(const RowStream& stream) {
  if (stream.next == sort_next && stream.state != nullptr) static_cast<SortState*>(stream.state)->window = 1;
}

RowStream open_topk_stage(RowStream input, uint16_t key_count, const SortKey* keys, uint16_t source_table,
                          uint32_t limit, uint32_t skip, int32_t* error_slot) {
  if (limit == 0) {
    close_stream(input);
    return empty_stream();
  }
  if (key_count > kMaxSortKeys || uint64_t{limit} + skip > kMaxTopKRows) {
    close_stream(input);
    record_thread_error(ErrorCode::internal_error,
                        "the planner met a top-k beyond its limits: a check before it let it pass");
    set_slot_error(error_slot, ErrorCode::internal_error);
    return empty_stream();
  }
  void* block = mem_alloc(sizeof(TopKState));
  if (block == nullptr) return refuse(input, error_slot);
  TopKState* s = new (block) TopKState();
  s->capacity = limit + skip;
  s->ids = static_cast<uint64_t*>(mem_alloc(uint64_t{s->capacity} * sizeof(uint64_t)));
  s->keys = static_cast<Value*>(mem_alloc(uint64_t{s->capacity} * key_count * sizeof(Value)));
  s->order = static_cast<uint32_t*>(mem_alloc(uint64_t{s->capacity} * sizeof(uint32_t)));
  s->image_of = static_cast<uint32_t*>(mem_alloc(uint64_t{s->capacity} * sizeof(uint32_t)));
  if (s->ids == nullptr || s->keys == nullptr || s->order == nullptr || s->image_of == nullptr) {
    topk_close(s);  // frees what was taken; the input is still the caller's
    return refuse(input, error_slot);
  }
  s->input = input;
  s->key_count = key_count;
  copy_specs(s->specs, key_count, keys);
  s->source = source_table;
  s->limit = limit;
  s->skip = skip;
  s->error_slot = error_slot;
  return RowStream{s, topk_next, topk_close};
}

const ScanBound* topk_bound(const RowStream& stream) {
  return stream.next == topk_next ? &static_cast<const TopKState*>(stream.state)->bound : nullptr;
}

RowStream* topk_input(const RowStream& stream) {
  return stream.next == topk_next ? &static_cast<TopKState*>(stream.state)->input : nullptr;
}

bool topk_test_scan_rows(const RowStream& stream, const Schema& schema) {
  if (stream.next != topk_next) return false;
  TopKState& s = *static_cast<TopKState*>(stream.state);
  if (s.key_count == 0) return false;
  const ExprNode* key = s.specs[0].expression;
  if (key == nullptr || key->kind != NodeKind::column_index || key->table != static_cast<int16_t>(s.source) ||
      key->qualifier_length != 0 || (key->flags & 1) != 0) {
    return false;
  }
  const TableRecord* table = schema_table_by_id(schema, s.source);
  if (table == nullptr || key->column >= table->column_count) return false;
  // Only a column the bound test can read: checked with a stand-in bound.
  Value zero;
  zero.kind = ValueKind::number;
  zero.payload = kDecimal64Zero;
  CellTest probe;
  if (!compile_sort_bound_test(*table, key->column, false, zero, &probe)) return false;
  s.keep_test = CellTest{};
  if (!scan_set_bound_test(s.input, &s.keep_test, table)) return false;
  s.keep_table = table;
  s.keep_column = key->column;
  return true;
}

}  // namespace zeq
