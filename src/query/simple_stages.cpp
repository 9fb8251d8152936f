/*
 * Rows travel here as ids pulled one at a time: a stage asks its input stream for the next id,
 * then filters, limits, merges or translates it before handing it up. Opening a stage takes over
 * its input streams, so a failed allocation closes them, writes a code to the error slot and gives
 * back an empty stream. The where stage hands its compiled test down to a plain scan when it can,
 * and evaluates the condition itself where that test cannot decide. Union and intersection depend
 * on inputs whose ids strictly ascend. False from a next function can mean the end or a failure,
 * so callers need the error slot too.
 */
#include "query/simple_stages.h"

#include <cstring>
#include <new>
#include <span>

#include "core/invariant.h"
#include "core/memory.h"
#include "eval/eval.h"
#include "eval/page_cache.h"
#include "query/joined_rows.h"
#include "query/scan_stages.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

// On failure the input is closed here, because no stage will exist to close it later; the opener
// then just returns an empty stream.
template <typename T>
T* new_state(RowStream& input, int32_t* error_slot) {
  void* block = mem_alloc(sizeof(T));
  if (block == nullptr) {
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return nullptr;
  }
  // mem_alloc gives raw memory, so the placement new is what applies the member defaults. The
  // states are later released with mem_free and no destructor call.
  return new (block) T();
}

// current[i] is the pending id of inputs[i] and means something only while has_current[i] is
// nonzero. The three arrays have count elements and belong to this state.
struct MergeUnionState {
  RowStream* inputs = nullptr;
  uint64_t* current = nullptr;
  uint8_t* has_current = nullptr;
  uint32_t count = 0;
  uint8_t started = 0;
};

// The last and seen fields serve the ascending-order check alone; seen is separate because 0 can
// be a real id.
struct IntersectState {
  RowStream first;
  RowStream second;
  uint64_t last_first = 0;
  uint64_t last_second = 0;
  uint8_t seen_first = 0;
  uint8_t seen_second = 0;
};

struct PassState {
  // Must stay the first member: stage_close_and_free reads the state's address as a RowStream.
  RowStream input;
  // Borrowed from the context on the first row and kept between calls; closing the stage does not
  // free it.
  JoinedRowBlock* block = nullptr;
  int32_t* error_slot = nullptr;
};

void merge_union_close(void* state) {
  MergeUnionState* s = static_cast<MergeUnionState*>(state);
  // The streams are closed before the array that holds them is freed.
  for (uint32_t i = 0; i < s->count; ++i) close_stream(s->inputs[i]);
  mem_free(s->inputs);
  mem_free(s->current);
  mem_free(s->has_current);
  mem_free(s);
}

void intersect_close(void* state) {
  IntersectState* s = static_cast<IntersectState*>(state);
  close_stream(s->first);
  close_stream(s->second);
  mem_free(s);
}

// Where over table rows: evaluates the condition on each row of the input.
// schema_table_by_id, first at the place the table was found last.
const TableRecord* hinted_table(const Schema& schema, uint16_t id, uint32_t* hint) {
  // The hint is checked against the table count and the id, so a stale one costs a lookup and
  // never yields the wrong table.
  if (*hint < schema.table_count && schema.tables != nullptr && schema.tables[*hint].id == id) {
    return &schema.tables[*hint];
  }
  const TableRecord* found = schema_table_by_id(schema, id);
  if (found != nullptr) *hint = static_cast<uint32_t>(found - schema.tables);
  return found;
}

}  // namespace

// Runs before rows are pulled on every call, but compiles the condition only on the first call
// that finds both the row map and the table.
const TableRecord* where_prepare(WhereState& s, RowContext& context, const TableRowMap** rowmap) {
  *rowmap = row_context_rowmap_hinted(context, s.table, &s.rowmap_hint);
  const TableRecord* table = context.schema != nullptr ? hinted_table(*context.schema, s.table, &s.table_hint)
                                                       : nullptr;
  if (*rowmap == nullptr || table == nullptr) return nullptr;
  if (s.test_made == 0) {
    // 1 means compiled, 2 means the condition has no cell test; storing the 2 keeps a failed
    // attempt from being repeated on each call.
    s.test_made = compile_cell_test(s.condition, *table, &s.test) ? 1 : 2;
    // The probe samples every row the condition meets, so it keeps them all here.
    if (s.test_made == 1 && s.probe == nullptr && stored_cell_shortcuts_on()) {
      RowStream* below = &s.input;
      // A counting stage may sit between this stage and the scan. The test goes to the scan
      // beneath it, and the counter picks up the refused rows from the scan's unseen field.
      if (below->next == counting_stage_next) below = &static_cast<CountingState*>(below->state)->input;
      // A scan accepts a test only while unprepared, so this has to come before the first
      // stream_next. tested_by is a borrowed view used to read last_passed.
      if (scan_set_row_test(*below, &s.test, table, s.tally))
        s.tested_by = static_cast<const TableScanState*>(below->state);
    }
  }
  return table;
}

// The return value tells whether the row could be judged; the answer itself is in passed. On false
// the code is already in the error slot.
bool where_row_passes(WhereState& s, RowContext& context, const TableRecord& table, uint64_t id,
                      const RowMapEntry& entry, bool* passed) {
  *passed = false;
  const uint8_t* page = row_context_page(context, entry.page);
  if (page == nullptr) {
    set_slot_error(s.error_slot,
                   context.page_error != 0 ? static_cast<ErrorCode>(context.page_error) : ErrorCode::internal_error);
    return false;
  }
  // Neighbouring rows often share a page, so the decoded head, row width and cell plan are reused
  // while both the page number and the image address stay the same.
  if (entry.page != s.head_page || page != s.head_image) {
    read_data_page_head(std::span<const uint8_t>(page, kPageBytes), &s.head);
    s.head_width = checked_page_stride(table, s.head);
    s.head_plan = held_row_plan(s.plans, table, s.head.levels, s.head.blob_bits);
    s.head_page = entry.page;
    s.head_image = page;
  }
  const DataPageHead& head = s.head;
  const uint32_t width = s.head_width;
  // The slot comes from the row map and is checked against the page's row count and width before
  // any cell address is formed from it; otherwise a damaged entry could lead to a read outside the
  // page.
  if (const char* fault = placed_row_fault(page, head.rows, width, entry.slot)) [[unlikely]] {
    record_thread_error(ErrorCode::corrupted, "table %u: row %llu is placed at slot %u of page %u, which %s", s.table,
                        static_cast<unsigned long long>(id), unsigned{entry.slot}, entry.page, fault);
    set_slot_error(s.error_slot, ErrorCode::corrupted);
    return false;
  }
  EvalRow eval_row;
  eval_row.page = page;
  eval_row.levels = &head.levels;
  eval_row.blob_bits = &head.blob_bits;
  eval_row.table = &table;
  eval_row.slot = entry.slot;
  eval_row.row_width = width;
  eval_row.context = &context;
  eval_row.plan = s.head_plan;
  CellVerdict verdict = CellVerdict::undecided;
  if (s.test_made == 1 && s.head_plan != nullptr && stored_cell_shortcuts_on()) {
    // The row starts slot * width bytes after the page head: slot 3 at width 40 starts 120 bytes
    // in.
    verdict = run_cell_test(s.test, *s.head_plan, page + kPageHeadBytes + uint64_t{entry.slot} * width, width);
  }
  *passed = verdict == CellVerdict::passes;
  // A pass or a refusal from the cell test is final; just the undecided rows pay for the full
  // evaluator. There a row passes only on a boolean with its low bit set, so a result of another
  // kind refuses it.
  if (verdict == CellVerdict::undecided) {
    const EvalResult r = eval_expr_with_message(s.condition, &eval_row);
    if (!r.status.ok()) {
      set_slot_error(s.error_slot, r.status.code);
      return false;
    }
    *passed = r.value.kind == ValueKind::boolean && (r.value.payload & 1) != 0;
  }
  // Refused rows are noted as well, since the probe needs both outcomes to measure selectivity.
  if (s.probe != nullptr) where_probe_note(*s.probe, eval_row, *passed);
  return true;
}

namespace {

bool where_table_rows(WhereState& s, RowContext& context, uint64_t* row) {
  const TableRowMap* rowmap = nullptr;
  const TableRecord* table = where_prepare(s, context, &rowmap);
  if (table == nullptr) return false;
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    // The scan already ran this same test on the row, so the page is not fetched again.
    // last_passed describes the row just yielded and must be read before the next pull.
    if (s.tested_by != nullptr && s.tested_by->last_passed != 0) {
      *row = id;
      return true;
    }
    const RowMapEntry* entry = rowmap_get(rowmap->version, id);
    // An id without a row map entry, or whose entry has no page, is skipped and is not an error.
    if (entry == nullptr || entry->page == kRowMapNoPage) continue;
    bool passed = false;
    if (!where_row_passes(s, context, *table, id, *entry, &passed)) return false;
    if (passed) {
      *row = id;
      return true;
    }
  }
  if (s.probe != nullptr) {
    const TableScanState* scan = s.input.next == table_scan_next || s.input.next == table_scan_next_dispatch
                                     ? static_cast<const TableScanState*>(s.input.state)
                                     : nullptr;
    // A scan that stopped early left rows the probe never saw, so its counts must not be marked as
    // covering the whole input.
    if (scan == nullptr || scan->stopped_early == 0) s.probe->complete = 1;
  }
  return false;
}

// The ids here are positions in a group, pivot or joined-row block, not table row ids, so there is
// no cell test and each row goes through the evaluator.
bool where_block_rows(WhereState& s, RowContext& context, uint64_t* row) {
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    EvalRow eval_row;
    eval_row.context = &context;
    JoinedRow joined;
    if (s.groups != 0) {
      if (context.group_block == nullptr) return false;
      context.current_group = static_cast<int32_t>(id);
    } else if (s.pivot_rows != 0) {
      if (context.pivot_rows == nullptr) return false;
      context.current_pivot_row = static_cast<int32_t>(id);
    } else {
      const JoinedRowBlock* block = context.joined_rows;
      // The position is checked before a pointer into the block is built from it.
      if (block == nullptr || block->words == nullptr || id >= block->row_count) {
        set_slot_error(s.error_slot, ErrorCode::internal_error);
        return false;
      }
      joined.context = &context;
      joined.table_ids = block->table_ids;
      // Tuples lie end to end, one word per joined table: with 3 words per row, row 5 starts at
      // word 15.
      joined.row_ids = block->words + id * block->words_per_row;
      joined.count = block->words_per_row;
      eval_row.joined = &joined;
    }
    const EvalResult r = eval_expr_with_message(s.condition, &eval_row);
    if (!r.status.ok()) {
      set_slot_error(s.error_slot, r.status.code);
      return false;
    }
    if (r.value.kind == ValueKind::boolean && (r.value.payload & 1) != 0) {
      *row = id;
      return true;
    }
  }
  return false;
}

}  // namespace

// Needs no state and so no allocation, which lets it be returned when memory has run out.
RowStream empty_stream() { return RowStream{nullptr, empty_stream_next, empty_stream_close}; }
bool empty_stream_next(void*, RowContext&, uint64_t*) { return false; }
void empty_stream_close(void*) {}

// Fits any state that begins with its single input stream and owns nothing else that needs
// freeing.
void stage_close_and_free(void* state) {
  if (state == nullptr) return;
  close_stream(*static_cast<RowStream*>(state));
  mem_free(state);
}

RowStream open_take_stage(RowStream input, uint64_t limit, uint64_t skip, int32_t* error_slot) {
  TakeState* s = new_state<TakeState>(input, error_slot);
  if (s == nullptr) return empty_stream();
  s->input = input;
  s->limit = limit;
  s->skip = skip;
  return RowStream{s, take_next, stage_close_and_free};
}

// With skip 2 and limit 3 over ids 4, 7, 9, 12, 15, 20, the first call drops 4 and 7 and yields 9;
// the next two yield 12 and 15, and the fourth ends without pulling 20.
bool take_next(void* state, RowContext& context, uint64_t* row) {
  TakeState& s = *static_cast<TakeState*>(state);
  if (s.done != 0) return false;
  // Tested before the skip loop, so a limit of 0 never touches the input.
  if (s.yielded >= s.limit) {
    s.done = 1;
    return false;
  }
  uint64_t id = 0;
  while (s.skipped < s.skip) {
    if (!stream_next(s.input, context, &id)) {
      s.done = 1;
      return false;
    }
    ++s.skipped;
  }
  if (!stream_next(s.input, context, &id)) {
    s.done = 1;
    return false;
  }
  ++s.yielded;
  *row = id;
  return true;
}

// The stream records are copied, so the caller keeps its array but gives up the streams in it,
// also on failure. A count of 0 is answered as an internal error, not as an empty union.
RowStream open_id_union(const RowStream* inputs, uint32_t count, int32_t* error_slot) {
  void* block = count != 0 ? mem_alloc(sizeof(MergeUnionState)) : nullptr;
  RowStream* copies = count != 0 ? static_cast<RowStream*>(mem_alloc(uint64_t{count} * sizeof(RowStream))) : nullptr;
  uint64_t* current = count != 0 ? static_cast<uint64_t*>(mem_alloc(uint64_t{count} * 8)) : nullptr;
  uint8_t* has = count != 0 ? static_cast<uint8_t*>(mem_alloc(count)) : nullptr;
  if (block == nullptr || copies == nullptr || current == nullptr || has == nullptr) {
    mem_free(block);
    mem_free(copies);
    mem_free(current);
    mem_free(has);
    for (uint32_t i = 0; i < count; ++i) {
      RowStream input = inputs[i];
      close_stream(input);
    }
    set_slot_error(error_slot, count == 0 ? ErrorCode::internal_error : ErrorCode::out_of_memory);
    return empty_stream();
  }
  MergeUnionState* s = new (block) MergeUnionState();
  for (uint32_t i = 0; i < count; ++i) {
    copies[i] = inputs[i];
    current[i] = 0;
    has[i] = 0;
  }
  s->inputs = copies;
  s->current = current;
  s->has_current = has;
  s->count = count;
  return RowStream{s, merge_union_next, merge_union_close};
}

bool merge_union_next(void* state, RowContext& context, uint64_t* row) {
  MergeUnionState& s = *static_cast<MergeUnionState*>(state);
  // The first call loads one pending id from each input; later calls refill just the inputs they
  // consumed.
  if (s.started == 0) {
    s.started = 1;
    for (uint32_t i = 0; i < s.count; ++i) s.has_current[i] = stream_next(s.inputs[i], context, &s.current[i]);
  }
  bool any = false;
  uint64_t smallest = 0;
  for (uint32_t i = 0; i < s.count; ++i) {
    if (s.has_current[i] != 0 && (!any || s.current[i] < smallest)) {
      smallest = s.current[i];
      any = true;
    }
  }
  if (!any) return false;
  // Every input holding the smallest id moves on, which removes duplicates: pending ids 3, 3, 8
  // yield a single 3 and advance the first two inputs.
  for (uint32_t i = 0; i < s.count; ++i) {
    if (s.has_current[i] != 0 && s.current[i] == smallest) {
      s.has_current[i] = stream_next(s.inputs[i], context, &s.current[i]);
      ZEQ_INVARIANT(s.has_current[i] == 0 || s.current[i] > smallest, "simple_stages 1: a union input went back");
    }
  }
  *row = smallest;
  return true;
}

RowStream open_id_intersection(RowStream first, RowStream second, int32_t* error_slot) {
  // new_state closes one input on failure; here there are two, so the allocation is handled by
  // hand.
  void* block = mem_alloc(sizeof(IntersectState));
  if (block == nullptr) {
    close_stream(first);
    close_stream(second);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  IntersectState* s = new (block) IntersectState();
  s->first = first;
  s->second = second;
  return RowStream{s, intersect_next, intersect_close};
}

bool intersect_next(void* state, RowContext& context, uint64_t* row) {
  IntersectState& s = *static_cast<IntersectState*>(state);
  uint64_t a = 0;
  uint64_t b = 0;
  // Each side yields ids above the last one it gave (the first call: above none).
  const auto advance = [&](RowStream& side, uint64_t* id, uint64_t& last, uint8_t& seen) {
    if (!stream_next(side, context, id)) return false;
    ZEQ_INVARIANT(seen == 0 || *id > last, "simple_stages 1: an intersection input went back");
    seen = 1;
    last = *id;
    return true;
  };
  // Both sides move on at the start of a call, because the previous match used up both pending
  // ids.
  if (!advance(s.first, &a, s.last_first, s.seen_first) || !advance(s.second, &b, s.last_second, s.seen_second)) {
    return false;
  }
  // The side with the smaller id advances, as the other side has already gone past that id. For 2,
  // 5, 9 and 5, 7, 9 this yields 5, then 9.
  while (a != b) {
    if (a < b) {
      if (!advance(s.first, &a, s.last_first, s.seen_first)) return false;
    } else if (!advance(s.second, &b, s.last_second, s.seen_second)) {
      return false;
    }
  }
  *row = a;
  return true;
}

RowStream open_pass_stage(RowStream input, int32_t* error_slot) {
  PassState* s = new_state<PassState>(input, error_slot);
  if (s == nullptr) return empty_stream();
  s->input = input;
  s->error_slot = error_slot;
  return RowStream{s, pass_next, stage_close_and_free};
}

// Turns a position in the joined-row block into the primary table's row id. The block is put back
// into the context before each pull, for the stages below.
bool pass_next(void* state, RowContext& context, uint64_t* row) {
  PassState& s = *static_cast<PassState*>(state);
  // The joined-row block is the attach stage's; without one no joined row can
  // be turned into a row id.
  if (s.block != nullptr) context.joined_rows = s.block;
  uint64_t id = 0;
  if (!stream_next(s.input, context, &id)) {
    context.joined_rows = nullptr;
    return false;
  }
  if (s.block == nullptr) s.block = context.joined_rows;
  // Cleared so that the stages above, which now receive plain row ids, do not find a joined-row
  // block in the context.
  context.joined_rows = nullptr;
  if (s.block == nullptr || s.block->words == nullptr || id >= s.block->row_count) {
    set_slot_error(s.error_slot, ErrorCode::internal_error);
    return false;
  }
  // The primary table holds the first place of every tuple.
  *row = s.block->words[id * s.block->words_per_row];
  return true;
}

// The table id also selects the kind of row: three reserved values mark joined, group and pivot
// rows, and another value names a real table.
RowStream open_where_stage(RowStream input, const ExprNode* condition, uint16_t table, int32_t* error_slot) {
  WhereState* s = new_state<WhereState>(input, error_slot);
  if (s == nullptr) return empty_stream();
  s->input = input;
  s->condition = condition;
  s->table = table;
  s->joined_rows = table == kJoinedRowsTable ? 1 : 0;
  s->groups = table == kGroupRowsTable ? 1 : 0;
  s->pivot_rows = table == kPivotRowsTable ? 1 : 0;
  s->error_slot = error_slot;
  return RowStream{s, where_next, stage_close_and_free};
}

bool where_next(void* state, RowContext& context, uint64_t* row) {
  WhereState& s = *static_cast<WhereState*>(state);
  if (s.groups != 0 || s.pivot_rows != 0 || s.joined_rows != 0) return where_block_rows(s, context, row);
  return where_table_rows(s, context, row);
}

WhereState* where_stage_state(const RowStream& stream) {
  return stream.next == where_next ? static_cast<WhereState*>(stream.state) : nullptr;
}

bool where_count_only(RowStream& stream, uint64_t* tally) {
  WhereState* s = where_stage_state(stream);
  // The tally reaches the scan only when where_prepare compiles the test, so it is refused after
  // that point. If the scan does not take the test, passing rows are still yielded, and the caller
  // must count those besides the tally.
  if (s == nullptr || s->test_made != 0 || s->joined_rows != 0 || s->groups != 0 || s->pivot_rows != 0) return false;
  s->tally = tally;
  return true;
}

void where_probe_note(SelectivityProbe& probe, const EvalRow& row, bool passed) {
  const uint64_t k = probe.rows_evaluated;
  ++probe.rows_evaluated;
  if (passed) ++probe.rows_passed;
  uint64_t weight = 1;
  // The first 1024 rows are all sampled. After that a hash of the row number picks about one in
  // 16, each weighing 16, so 17408 rows cost roughly 2048 samples while the weights still add up
  // to about 17408.
  if (k >= 1024) {
    const uint64_t x = k * 0x9E3779B97F4A7C15ull;
    const uint64_t y = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull;
    const uint32_t z = static_cast<uint32_t>(y ^ (y >> 32));
    if ((z & 15) != 0) return;
    weight = 16;
  }
  probe.weighted_samples += weight;
  // Several conjuncts may share one note, and a note passes only if all of them do; once one
  // fails, the rest of that note are not evaluated.
  bool passing[kProbeSlots];
  for (bool& p : passing) p = true;
  for (uint32_t i = 0; i < probe.mapped; ++i) {
    const uint8_t note = probe.conjunct_note[i];
    if (note >= kProbeSlots || !passing[note]) continue;
    const EvalResult r = eval_expr_with_message(probe.conjuncts[i], &row);
    // An evaluation error counts as not passing and does not fail the query.
    if (!r.status.ok() || r.value.kind != ValueKind::boolean || (r.value.payload & 1) == 0) passing[note] = false;
  }
  for (uint32_t i = 0; i < probe.note_count && i < kProbeSlots; ++i) {
    if (passing[i]) probe.weighted_passes[i] += weight;
  }
}

// Descends through unions and intersections to the table scans beneath. Other stages are left
// alone, and a scan that already has a slot keeps it.
void attach_scan_error_slot(RowStream& stream, int32_t* error_slot) {
  if (stream.next == merge_union_next) {
    MergeUnionState* s = static_cast<MergeUnionState*>(stream.state);
    for (uint32_t i = 0; i < s->count; ++i) attach_scan_error_slot(s->inputs[i], error_slot);
    return;
  }
  if (stream.next == intersect_next) {
    IntersectState* s = static_cast<IntersectState*>(stream.state);
    attach_scan_error_slot(s->first, error_slot);
    attach_scan_error_slot(s->second, error_slot);
    return;
  }
  if (stream.next == table_scan_next || stream.next == table_scan_next_dispatch) {
    TableScanState* s = static_cast<TableScanState*>(stream.state);
    if (s->error_slot == nullptr) s->error_slot = error_slot;
  }
}

bool counting_stage_next(void* state, RowContext& context, uint64_t* row) {
  CountingState& s = *static_cast<CountingState*>(state);
  const bool got = stream_next(s.input, context, row);
  // Rows a scan's own test refused were delivered all the same.
  if (s.input.next == table_scan_next) {
    TableScanState* scan = static_cast<TableScanState*>(s.input.state);
    // The scan's unseen count is added and then zeroed so that no row counts twice: if it refused
    // 6 rows before yielding one, this call adds 6 and then 1.
    s.observation->rows += scan->unseen;
    scan->unseen = 0;
  }
  if (got) {
    ++s.observation->rows;
    return true;
  }
  s.observation->ended = 1;
  return false;
}

bool unwrap_counting_stage(RowStream& stream) {
  if (stream.next != counting_stage_next) return false;
  CountingState* s = static_cast<CountingState*>(stream.state);
  // Copied out before the free because the input record lives inside the state. The input is not
  // closed, since the caller's stream goes on using it.
  const RowStream input = s->input;
  mem_free(s);
  stream = input;
  return true;
}

}  // namespace zeq
