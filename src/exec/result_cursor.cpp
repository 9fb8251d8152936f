/*
 * Steps through a query run, a spool of its rows or a small text listing, decoding one row at a
 * time into typed slots that the getters convert for the caller. cursor_from_plan takes over the
 * run, cursor_make_spool may drain it into memory, and cursor_register links the cursor to its
 * handle. result_next_impl then fills the slots and sets row_flag, without which no getter finds a
 * slot. Text and blob bytes are kept in buffers of the cursor, so a slot is good only until the
 * next step. result_close_impl frees everything and also copes with a cursor whose handle went
 * first.
 */
#include "exec/result_cursor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/double_text.h"
#include "core/memory.h"
#include "core/status.h"
#include "core/text_fold.h"
#include "eval/page_cache.h"
#include "eval/value_text.h"
#include "query/sort_cell_copies.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "storage/snapshot.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// Failures are returned as negated codes, which leaves zero and the positive numbers free for
// success, lengths and kinds.
constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);
constexpr int32_t kMismatch = -static_cast<int32_t>(ErrorCode::type_mismatch);
// Both caps count rows, not bytes. The default is 536870912 rows, whose 8-byte entries in ids
// alone would fill 4 GiB.
constexpr uint64_t kDefaultSpoolCap = uint64_t{1} << 29;
constexpr uint64_t kLargestSpoolCap = 4294967295ull;

// The offset belongs to the thread, not to the cursor, so it is set again at each step and in each
// getter: a cursor with another zone may have used the same thread in between.
void install_zone(const ResultCursor* cursor) { (void)set_thread_session_offset(cursor->zone); }

void free_plan_parts(ResultRunPart& plan) { result_run_part_free(&plan); }

// Copies a text or blob of the slot into the row's text buffer.
void keep_bytes(ResultCursor* c, Value& v) {
  // Other kinds carry their whole value inside Value and need no copy. Text and blobs may point
  // into a page or the row buffer, which the next read can overwrite.
  if (!value_has_bytes(v.kind)) return;
  const char* bytes = value_bytes(v);
  uint64_t length = bytes == nullptr ? 0 : v.payload;
  // All cells of a row share one buffer, filled from left to right. A value that does not fit is
  // cut without an error: with 10 bytes left, a 25-byte text keeps its first 10, and later texts
  // of that row become empty.
  const uint32_t room = c->text_capacity - c->text_used;
  if (length > room) length = room;
  char* at = c->text + c->text_used;
  if (length > 0) std::memmove(at, bytes, length);
  c->text_used += static_cast<uint32_t>(length);
  v.payload = length;
  v.owned = 0;
  value_set_bytes(v, at);
}

// The cells lie one after another, row by row, each ended by a NUL, so the next cell is found only
// by walking past this one. listing_offset never goes back, hence a listing is read once from
// start to end.
int32_t listing_next(ResultCursor* c) {
  if (c->listing_position >= c->listing_rows) {
    c->row_flag = 0;
    return 0;
  }
  ++c->listing_position;
  c->text_used = 0;
  for (uint32_t i = 0; i < c->column_count; ++i) {
    const char* cell = c->listing_cells + c->listing_offset;
    const size_t n = std::strlen(cell);
    c->listing_offset += n + 1;
    CursorSlot& s = c->slots[i];
    s = CursorSlot{};
    s.state = 0;
    // Type 1 is read as a number, 3 as a boolean, and any other type as text. The state stays 0
    // throughout, so an empty cell is an empty text here and not a missing value.
    const int32_t type = c->listing_columns[i].type;
    if (type == 1) {
      s.value.kind = ValueKind::number;
      double number = 0;
      double_from_text(cell, cell + n, &number);
      // Stored as a decimal like a table's number cell, so the number getters need no separate
      // case for listings.
      s.value.payload = decimal64_from_double(number);
    } else if (type == 3) {
      s.value.kind = ValueKind::boolean;
      s.value.payload = cell[0] == '1' ? 1 : 0;
    } else {
      s.value.kind = ValueKind::text;
      s.value.payload = n > 65535 ? 65535 : n;
      value_set_bytes(s.value, cell);
      keep_bytes(c, s.value);
    }
  }
  c->row_flag = 1;
  return 1;
}

// The slot's value moved into the cursor's zone (datetimes only).
Value zoned(const ResultCursor* c, const Value& v) {
  // Works on a copy: the slot keeps the stored moment, and reading the same column twice does not
  // shift it twice.
  Value m = v;
  shift_by_session_offset(&m, c->zone);
  return m;
}

// The common start of a getter: -10001 for a missing pointer or slot; for
// none and empty, 0 with the state and zeroed outputs (done = true).
const CursorSlot* getter_slot(const ResultCursor* c, int32_t column, int32_t* state, bool outputs_given,
                              int32_t* answer, bool* done) {
  *done = true;
  // On a null answer the caller's outputs stay untouched; when a slot comes back the getter zeroes
  // them before it looks at done. That order gives none and empty cells defined outputs.
  if (c == nullptr || state == nullptr || !outputs_given) {
    *answer = kInvalid;
    return nullptr;
  }
  install_zone(c);
  const CursorSlot* s = cursor_slot(c, column);
  if (s == nullptr) {
    *answer = kInvalid;
    return nullptr;
  }
  *state = s->state;
  *answer = 0;
  // State 1 is none and 2 is empty. The slot is still returned with done left true, which tells
  // the getter to clear its outputs and stop.
  if (s->state != 0) return s;
  *done = false;
  return s;
}

// A time of day alone has no day, so the date getters refuse it.
bool is_moment(ValueKind k) { return k == ValueKind::date || is_datetime_kind(k); }

// A cursor that was never registered has no handle in its node and does not count as detached.
bool detached(const ResultCursor* c) { return c->node.handle != nullptr && c->node.detached.load() != 0; }

// The run's context for names and decimals; the schema it points into is the
// handle's, so a cursor whose handle closed sees none.
RowContext naming_context(const ResultCursor* c) {
  // The context is copied so that the schema can be blanked for this one call while the run's own
  // context stays as it is.
  RowContext view = c->run->ctx;
  if (detached(c)) view.schema = nullptr;
  return view;
}

// Whether every column is a key or an entry of the group block's rows.
bool group_columns_only(const ResultCursor* c) {
  // A single column outside the group block rules the short path out, since fill_from_groups can
  // read nothing but keys and entries.
  for (uint32_t i = 0; i < c->column_count; ++i) {
    const ResultColumn& r = c->columns[i];
    if (r.group_slot < 0 || r.aggregate_slot >= 0) return false;
  }
  return c->column_count > 0;
}

// Looks once whether the cursor's rows can be read whole (plain_row 1), or
// are groups read off the group block (3).
void choose_row_form(ResultCursor* c) {
  // 0 means not looked at yet and 2 means cell by cell. Setting 2 first lets every early return
  // below settle on the general path, and the look is not repeated for later rows.
  c->plain_row = 2;
  const RowContext& ctx = c->run->ctx;
  if (c->listing != 0 || ctx.schema == nullptr || c->column_count == 0) return;
  if (group_columns_only(c)) {
    c->plain_row = 3;
    return;
  }
  // The first column names the table, and the loop below demands that all the others lie in it.
  // Computed, grouped, aggregated and link columns need more than the row's own bytes, so one of
  // them sends the whole cursor to the general path.
  const int16_t table = c->columns[0].table;
  if (table <= 0) return;
  const TableRecord* t = schema_table_by_id(*ctx.schema, static_cast<uint16_t>(table));
  if (t == nullptr) return;
  for (uint32_t i = 0; i < c->column_count; ++i) {
    const ResultColumn& r = c->columns[i];
    if (r.expression != nullptr || r.aggregate_slot >= 0 || r.group_slot >= 0 || r.computed_slot >= 0 ||
        r.table != table || r.column >= t->column_count || t->columns[r.column].type == code_of(ColumnType::link)) {
      return;
    }
  }
  c->row_table = static_cast<uint16_t>(table);
  c->plain_row = 1;
}

// Where a row of the cursor's table lies, found once for all its cells. A
// cell of a row not found is none when code is 0, else fails with code.
struct PlainRow {
  // An error code matters only while found is false. With none here as well, the missing row reads
  // as none cells rather than as a failure.
  ErrorCode code = ErrorCode::none;
  bool found = false;
  const TableRecord* table = nullptr;
  const uint8_t* image = nullptr;  // the row's bytes
  uint32_t width = 0;
  const DataPageHead* head = nullptr;  // the cursor's, read for this row
  const RowCellPlan* plan = nullptr;
  bool width_bad = false;  // the page's stride does not hold the row
};

PlainRow find_plain_row(RowContext& ctx, uint16_t table_id, uint64_t row, uint8_t* page_buffer, DataPageHead& head) {
  PlainRow out;
  // No row at all is not an error: code stays none, so plain_cell answers none for each column.
  if (row == kNoRowId) return out;
  const RowMapEntry* entry = nullptr;
  const uint8_t* page = stored_row_page(ctx, table_id, row, page_buffer, &entry, &out.code);
  if (page == nullptr) return out;
  out.table = schema_table_by_id(*ctx.schema, table_id);
  if (out.table == nullptr) {
    out.code = ErrorCode::table_not_found;
    return out;
  }
  read_data_page_head(std::span<const uint8_t>(page, kPageBytes), &head);
  out.head = &head;
  // The plan may be null. The stride is then worked out by the checked form, and plain_cell must
  // read through read_row_cell with the levels and blob bits of the page head.
  out.plan = row_cell_plan(*out.table, head.levels, head.blob_bits);
  out.width = out.plan != nullptr ? planned_page_stride(*out.plan, head) : checked_page_stride(*out.table, head);
  // Rows lie back to back after the page head: slot 3 with a width of 40 starts 120 bytes past it.
  // The product is taken in 64 bits. width_bad has to be asked before image is read, as plain_cell
  // does.
  const uint64_t start = kPageHeadBytes + uint64_t{entry->slot} * out.width;
  // A slot the page does not hold as a row is damage, as a stride that does not hold it.
  out.width_bad = placed_row_fault(page, head.rows, out.width, entry->slot) != nullptr;
  out.image = page + start;
  out.found = true;
  return out;
}

void cell_into_slot(const TableRecord& t, uint16_t column, const CellView& cell, bool named_id, CursorSlot& s);

// One column's cell of a found row into its slot, as read_result_cell
// answers it (the slot's state, value and error set field by field: a cell
// built apart and copied in costs more than the read).
void plain_cell(const PlainRow& r, uint16_t column, CursorSlot& s) {
  // The slot starts as none without an error, so each early return needs to set only what differs
  // from that.
  s.state = 1;
  s.value = Value{};
  s.error = 0;
  uint32_t error = 0;
  // found is tested first because table is null for a row that was not found.
  if (!r.found) {
    error = static_cast<uint32_t>(r.code);
  } else if (column >= r.table->column_count) {
    error = static_cast<uint32_t>(ErrorCode::internal_error);
  } else if (r.width_bad) {
    error = static_cast<uint32_t>(ErrorCode::corrupted);
  }
  if (!r.found || error != 0) {
    s.error = static_cast<int32_t>(error);
    return;
  }
  const TableRecord& t = *r.table;
  const CellView cell = r.plan != nullptr
                            ? read_planned_cell(r.width, r.image, t, *r.plan, column)
                            : read_row_cell(r.width, r.image, t, &r.head->levels, column, &r.head->blob_bits);
  // The plan holds one bit per column, so column 5 is looked up as bit 5. Without a plan the name
  // is compared for each cell.
  const bool named_id = r.plan != nullptr ? ((r.plan->named_id >> column) & 1) != 0
                                          : name_equal(t.columns[column].name, "id");
  cell_into_slot(t, column, cell, named_id, s);
}

// A cell's view into its slot (state 1 and no error on entry).
void cell_into_slot(const TableRecord& t, uint16_t column, const CellView& cell, bool named_id, CursorSlot& s) {
  if (!cell.status.ok()) {
    s.error = static_cast<int32_t>(cell.status.code);
    return;
  }
  if (cell.state == CellState::none) return;
  // State 2 keeps empty apart from none, which leaves the slot at state 1. Both give zeroed
  // outputs in the getters, and only the state tells them apart.
  if (cell.state == CellState::empty || cell.state == CellState::read_as_empty) {
    s.state = 2;
    return;
  }
  const ColumnRecord& c = t.columns[column];
  const bool is_id = c.type == code_of(ColumnType::number) && named_id;
  // Numbers and datetimes, the cells most rows show, decoded in place as
  // stored_cell_value decodes them (a datetime before day 1 is none).
  if (word_cell_value(c.type, cell.data, cell.length, is_id, &s.value)) {
    // The low 32 bits are the day, read as signed: 0 and 0xFFFFFFFF (-1) become none, 1 is kept.
    // The value was already filled in by then, so it is reset, and the state stays at 1.
    if (s.value.kind == ValueKind::datetime && static_cast<int32_t>(static_cast<uint32_t>(s.value.payload)) < 1) {
      s.value = Value{};
      return;
    }
    s.state = 0;
    return;
  }
  bool bin = false;
  const Outcome<Value> v = stored_cell_value(t, column, cell, is_id, &bin);
  if (!v.status.ok()) {
    s.error = static_cast<int32_t>(v.status.code);
    return;
  }
  // Binary content is shown as a five-letter placeholder text. The array is static, so the pointer
  // holds until keep_bytes copies it.
  if (bin) {
    static const char kBin[] = "<bin>";
    s.value.kind = ValueKind::text;
    s.value.payload = 5;
    value_set_bytes(s.value, kBin);
  } else {
    // Field by field, through registers: the value was just stored that
    // way, and a wide copy of it (which the compiler would otherwise merge
    // these into) waits on those narrow stores.
    ValueKind kind = v.value.kind;
    uint8_t owned = v.value.owned;
    uint64_t payload = v.value.payload;
    uint64_t data = v.value.data;
    // The empty asm emits no instruction, but it makes the compiler assume that the four registers
    // changed, so it cannot fold the stores below into one wide copy. The syntax is the GNU form
    // of inline assembly.
    asm("" : "+r"(kind), "+r"(owned), "+r"(payload), "+r"(data));
    s.value.kind = kind;
    s.value.owned = owned;
    s.value.payload = payload;
    s.value.data = data;
  }
  s.state = s.value.kind == ValueKind::none ? 1 : 0;
}

// The row's cells from the narrow copy staged for it, when the copy holds
// every column; false (nothing read) otherwise.
bool fill_from_copy(ResultCursor* c, uint64_t row) {
  // All or nothing: whenever this gives up, fill_row reads the row again from its page and
  // overwrites the slots written so far. text_used must go back to 0 on those exits, or the second
  // reading would have less room for its texts.
  const RowContext& ctx = c->run->ctx;
  const CellCopies* copies = staged_copies_of(ctx, c->row_table, row);
  if (copies == nullptr) return false;
  const TableRecord* t = copies->table;
  for (uint32_t i = 0; i < c->column_count; ++i) {
    CellView view;
    bool named = false;
    if (!cell_copy_view(*copies, ctx.staged.copy_record, c->columns[i].column, &view, &named)) {
      c->text_used = 0;
      return false;
    }
    CursorSlot& s = c->slots[i];
    s.state = 1;
    s.value = Value{};
    s.error = 0;
    cell_into_slot(*t, c->columns[i].column, view, named, s);
    // A failing cell is not reported from here. plain_cell meets it again on the page and records
    // it in the run.
    if (s.error != 0) {
      // The row path reports a failing cell, as it always does.
      c->text_used = 0;
      return false;
    }
    if (s.state == 0) keep_bytes(c, s.value);
  }
  c->row_flag = 1;
  return true;
}

// A group's cells straight off the published block, as result_cell_value
// reads each of them; false (nothing read) when the row is not the block's.
bool fill_from_groups(ResultCursor* c, uint64_t row) {
  // Here the row number is the index of a group. False sends fill_row on to the general path,
  // since plain_row 3 never counts as a whole row.
  const GroupBlock* g = c->run->ctx.group_block;
  if (g == nullptr || row >= g->group_count) return false;
  // Both arrays are flat, one stretch per group: with 2 keys and 3 aggregates, group 4 has its
  // keys from index 8 and its entries from index 12.
  const Value* keys = g->keys + row * g->key_count;
  const Value* entries = g->aggregates + row * g->aggregate_count;
  for (uint32_t i = 0; i < c->column_count; ++i) {
    // A group slot counts through the keys first and then through the aggregates: with 2 keys,
    // slot 3 is aggregate entry 1. The cast is sound because group_columns_only turned negative
    // slots away.
    const auto slot = static_cast<uint32_t>(c->columns[i].group_slot);
    CursorSlot& s = c->slots[i];
    s.error = 0;
    if (slot < g->key_count) {
      s.value = keys[slot];
    } else if (slot - g->key_count < g->aggregate_count) {
      s.value = entries[slot - g->key_count];
    } else {
      s.value = Value{};
    }
    s.state = s.value.kind == ValueKind::none ? 1 : 0;
    if (s.state == 0) keep_bytes(c, s.value);
  }
  c->row_flag = 1;
  return true;
}

// Reads the run's row into the slots: 1, or the negated run error (the row
// flag then set all the same, as far as the slots were read).
int32_t fill_row(ResultCursor* c, uint64_t row) {
  // Tries the cheapest source first: the group block, then a staged copy, then the row's page, and
  // last the general evaluation of each cell. The text buffer starts over for the row, which ends
  // the life of the previous row's texts.
  QueryRun* run = c->run;
  int32_t answer = 1;
  c->text_used = 0;
  c->row = row;
  if (c->plain_row == 0) choose_row_form(c);
  if (c->plain_row == 3 && fill_from_groups(c, row)) return 1;
  // The form was chosen once, but joined rows and the schema are asked about for each row, since
  // the stages or a closing handle can change them after the choice.
  const bool whole = c->plain_row == 1 && run->ctx.joined_rows == nullptr && run->ctx.schema != nullptr;
  // Only an evaluated column keeps a value in the cache a row long.
  if (!whole) std::memset(c->cache_flags, 0, sizeof(c->cache_flags));
  // A row a sort holds as a copy of these cells is read off the copy.
  if (whole && fill_from_copy(c, row)) return 1;
  // Made in place, and small: the page head lives in the cursor.
  const PlainRow plain = whole ? find_plain_row(run->ctx, c->row_table, row, c->row_buffer, c->plain_head) : PlainRow{};
  for (uint32_t i = 0; i < c->column_count; ++i) {
    CursorSlot& s = c->slots[i];
    if (whole) {
      plain_cell(plain, c->columns[i].column, s);
      // The first error stays in the run. Later rows and cells do not replace it, and
      // result_next_impl reports it again when no further row comes.
      if (s.error != 0 && run->error == 0) run->error = s.error;
    } else {
      const ResultCell cell = result_cell_value(run->ctx, run, row, c->columns[i], c->row_buffer, i);
      s.state = cell.error != 0 ? 1 : cell.state;
      s.value = cell.value;
      s.error = static_cast<int32_t>(cell.error);
    }
    if (s.state == 0) keep_bytes(c, s.value);
    // Asked after each column, because evaluating a cell can leave an error in the run. The row
    // stops there and the code is returned, with the slots up to this one open to the getters.
    if (run->error != 0) {
      answer = -run->error;
      c->row_flag = 1;
      break;
    }
  }
  if (answer == 1) c->row_flag = 1;
  return answer;
}

}  // namespace

// Unpins the run's catalog version and row-map versions; the run then reads
// nothing more (the cursor answers 31602 from here on).
void release_run_snapshot(CursorListNode* node) {
  // Installed as the node's release hook by cursor_register. It drops the pins only; the run
  // itself is freed later by result_close_impl.
  QueryRun* run = static_cast<QueryRun*>(node->run);
  if (run == nullptr) return;
  unpin_catalog_version(run->catalog_pin_block, run->catalog_version);
  run->catalog_version = nullptr;
  run->catalog_pin_block = nullptr;
  run->catalog_holder.current = nullptr;
  for (uint32_t i = 0; i < run->table_count; ++i) {
    TableRowMap& t = run->tables[i];
    // Only a version this run pinned itself, with a lock block to unpin it through, is given back.
    // The fields are cleared for every table, so a later pass finds no row-map version to unpin
    // twice.
    if (t.version != nullptr && t.pinned == 1 && t.lock_block != nullptr) unpin_version(t.lock_block, t.version);
    t.version = nullptr;
    t.lock_block = nullptr;
    t.pinned = 0;
  }
  node->version = nullptr;
}

// A cursor whose handle is gone: nothing of the run may reach into it.
void forget_handle_pointers(QueryRun* run) {
  // Has to run before close_query_run whenever the handle is gone or the snapshot was released, so
  // that closing the run finds no pointer into the handle to follow.
  if (run == nullptr) return;
  run->ctx.database = nullptr;
  run->ctx.schema = nullptr;
  run->ctx.index_manager = nullptr;
  run->ctx.predicate_hook = nullptr;
  run->ctx.page_read_hook = nullptr;
  run->ctx.overlay_hooks = nullptr;
  run->ctx.table_lock_check = nullptr;
  run->ctx.cancel_word = nullptr;
  run->workload_hook = nullptr;
}

// ---- Opening ------------------------------------------------------------------

ResultCursor* cursor_from_plan(ResultRunPart& plan, int32_t zone, uint64_t op_id, ErrorCode* code) {
  *code = ErrorCode::none;
  // The plan is used up on every way out: either its parts move into the cursor or they are freed
  // here. The caller learns the reason for a null answer from code.
  if (plan.run == nullptr) {
    free_plan_parts(plan);
    *code = ErrorCode::out_of_memory;
    return nullptr;
  }
  if (plan.run->error != 0) {
    *code = static_cast<ErrorCode>(plan.run->error);
    free_plan_parts(plan);
    return nullptr;
  }
  // The upper bound also protects the copy of the columns below, which goes into an array of fixed
  // size inside the cursor.
  if (plan.column_count == 0 || plan.column_count > kMaxResultColumns) {
    free_plan_parts(plan);
    *code = ErrorCode::unsupported;
    return nullptr;
  }
  void* block = mem_alloc(sizeof(ResultCursor));
  if (block == nullptr) {
    free_plan_parts(plan);
    *code = ErrorCode::out_of_memory;
    return nullptr;
  }
  // Built in place on a raw block, so the end must mirror it: result_close_impl calls the
  // destructor by hand and then frees the block.
  ResultCursor* c = new (block) ResultCursor();
  c->op_id = op_id;
  c->zone = zone;
  c->run = plan.run;
  c->statement = plan.statement;
  c->has_statement = 1;
  c->bindings = plan.bindings;
  c->column_count = plan.column_count;
  // The columns past the count stay as the cursor's constructor made them.
  std::memcpy(static_cast<void*>(c->columns), plan.columns, plan.column_count * sizeof(c->columns[0]));
  // The run, statement and bindings now belong to the cursor. Emptying the plan keeps a later free
  // of its parts from releasing them a second time.
  plan.run = nullptr;
  plan.statement = Statement{};
  plan.bindings = FormulaTextList{};
  plan.column_count = 0;
  c->row_buffer = static_cast<uint8_t*>(mem_alloc(kCursorRowBufferBytes));
  c->text = static_cast<char*>(mem_alloc(kCursorTextBytes));
  // From here the cursor owns the run, so a failure goes through the full close, which frees
  // whichever buffer was obtained and the run with it.
  if (c->row_buffer == nullptr || c->text == nullptr) {
    result_close_impl(c);
    *code = ErrorCode::out_of_memory;
    return nullptr;
  }
  c->text_capacity = kCursorTextBytes;
  // The cache points at arrays inside the cursor and the run's context points at the cache, so a
  // cursor must stay at its address for as long as it lives.
  c->cache.values = c->cache_values;
  c->cache.present = c->cache_flags;
  c->cache.count = c->column_count;
  c->run->ctx.cell_buffer = &c->cache;
  return c;
}

// The node is completed before it is pushed, because the handle can reach it through its list from
// then on and may call the release hook.
void cursor_register(DatabaseHandle& handle, ResultCursor* cursor) {
  CursorListNode& n = cursor->node;
  n.run = cursor->run;
  n.version = cursor->run != nullptr ? cursor->run->catalog_version : nullptr;
  n.release_snapshot = release_run_snapshot;
  cursor_list_push(handle, &n);
}

namespace {

// Whether the run's rows carry values its stages computed in this pass.
bool rows_carry_values(const RowContext& ctx) {
  return ctx.group_block != nullptr || ctx.pivot_rows != nullptr || ctx.joined_rows != nullptr ||
         ctx.sort_block != nullptr;
}

// The current row's slots appended to the spool's values: per column the
// slot's state and error and its value, a text's or blob's bytes after it.
bool keep_row_values(ResultCursor* c) {
  // Measures the whole row first, so that the buffer grows at most once and the writing loop needs
  // no checks. A none cell takes 1 + 4 + sizeof(Value) bytes, and a 12-byte text takes 12 more.
  uint64_t need = 0;
  for (uint32_t i = 0; i < c->column_count; ++i) {
    const CursorSlot& s = c->slots[i];
    need += 1 + sizeof(int32_t) + sizeof(Value);
    if (s.state == 0 && value_has_bytes(s.value.kind)) need += s.value.payload;
  }
  if (c->kept_used + need > c->kept_capacity) {
    // Doubles from 65536 until the row fits: with 65000 bytes used and 1000 needed, 66000 does not
    // fit and the buffer goes to 131072.
    uint64_t grown = c->kept_capacity == 0 ? 65536 : c->kept_capacity * 2;
    while (grown < c->kept_used + need) grown *= 2;
    void* more = mem_realloc(c->kept, grown);
    if (more == nullptr) return false;
    c->kept = static_cast<uint8_t*>(more);
    c->kept_capacity = grown;
  }
  uint8_t* at = c->kept + c->kept_used;
  for (uint32_t i = 0; i < c->column_count; ++i) {
    const CursorSlot& s = c->slots[i];
    *at++ = s.state;
    // The records are packed without padding, so the fields are copied bytewise rather than stored
    // through a possibly misaligned pointer.
    std::memcpy(at, &s.error, sizeof s.error);
    at += sizeof s.error;
    Value v = s.value;
    const bool bytes = s.state == 0 && value_has_bytes(v.kind);
    // The pointer leads into the row's text buffer, which the next row overwrites, so it is not
    // kept. The bytes are therefore copied from the slot's own value below, and replay_row_values
    // sets a new pointer.
    if (bytes) v.data = 0;
    std::memcpy(at, &v, sizeof v);
    at += sizeof v;
    if (bytes && v.payload > 0) {
      std::memcpy(at, value_bytes(s.value), v.payload);
      at += v.payload;
    }
  }
  c->kept_used = static_cast<uint64_t>(at - c->kept);
  return true;
}

// The kept row at the offset back into the slots; its bytes stay in place.
void replay_row_values(ResultCursor* c, uint64_t offset) {
  // Must read the fields in the order and sizes in which keep_row_values wrote them; a change to
  // one needs the same change in the other.
  const uint8_t* at = c->kept + offset;
  for (uint32_t i = 0; i < c->column_count; ++i) {
    CursorSlot& s = c->slots[i];
    s.state = *at++;
    std::memcpy(&s.error, at, sizeof s.error);
    at += sizeof s.error;
    std::memcpy(&s.value, at, sizeof s.value);
    at += sizeof s.value;
    if (s.state == 0 && value_has_bytes(s.value.kind)) {
      // The text now lies in the kept buffer itself, without another copy. That holds because the
      // buffer no longer grows once the spool is complete.
      value_set_bytes(s.value, at);
      at += s.value.payload;
    }
  }
}

}  // namespace

// Drains the run into memory so that the rows can be counted and sought. On failure the cursor has
// already been closed and freed, so the caller must not use or close it again.
ErrorCode cursor_make_spool(ResultCursor* c, int64_t cap_argument) {
  uint64_t cap = cap_argument > 0 ? static_cast<uint64_t>(cap_argument) : kDefaultSpoolCap;
  if (cap > kLargestSpoolCap) cap = kLargestSpoolCap;
  QueryRun* run = c->run;
  uint64_t capacity = 0;
  ErrorCode code = ErrorCode::none;
  uint64_t row = 0;
  bool first = true;
  while (query_run_next(run, &row)) {
    // Asked only after another row has arrived, so truncated means that a row really was left out:
    // with a cap of 3, a result of 3 rows is not truncated and one of 4 is.
    if (c->id_count >= cap) {
      c->truncated = 1;
      break;
    }
    // The stages publish what they computed with their first row.
    if (first) c->keeps_values = rows_carry_values(run->ctx) ? 1 : 0;
    first = false;
    if (c->id_count == capacity) {
      const uint64_t grown = capacity == 0 ? 1024 : capacity * 2;
      void* more = mem_realloc(c->ids, grown * sizeof(uint64_t));
      if (more == nullptr) {
        code = ErrorCode::out_of_memory;
        break;
      }
      c->ids = static_cast<uint64_t*>(more);
      capacity = grown;
    }
    // ids has two meanings, told apart by keeps_values: byte offsets into the kept rows, or plain
    // row numbers that fill_row decodes when they are read.
    if (c->keeps_values != 0) {
      // Taken before keep_row_values moves kept_used on, so that it marks where this row begins.
      const uint64_t offset = c->kept_used;
      // A failed row sets no code here. The run holds the error, and it is picked up after the
      // loop.
      if (fill_row(c, row) != 1) break;
      if (!keep_row_values(c)) {
        code = ErrorCode::out_of_memory;
        break;
      }
      c->ids[c->id_count++] = offset;
    } else {
      c->ids[c->id_count++] = row;
    }
  }
  // Filling rows for the spool set the flag, yet the reader is not on any row until the first
  // step.
  c->row_flag = 0;
  if (code == ErrorCode::none && run->error != 0) code = static_cast<ErrorCode>(run->error);
  if (code == ErrorCode::none && c->keeps_values == 0 && rows_carry_values(run->ctx)) {
    code = ErrorCode::internal_error;  // values came after a first row without them
  }
  if (code != ErrorCode::none) {
    result_close_impl(c);
    return code;
  }
  // No more rows are pulled, so the stream can go. The run stays open, because rows kept as
  // numbers are still read through its context.
  close_stream(run->root);
  c->spool = 1;
  c->position = 0;
  return ErrorCode::none;
}

// Takes half-built cursors and listings as well, which is why it asks has_statement and accepts a
// cursor without a run.
void result_close_impl(ResultCursor* c) {
  if (c == nullptr) return;
  CursorListNode& n = c->node;
  if (n.handle != nullptr && n.detached.load() != 0) forget_handle_pointers(c->run);
  // The node leaves the handle's list before its memory is freed. The release flag is read after
  // that, so a release made while the cursor was still listed is noticed before the run closes.
  cursor_list_unlink(&n);
  if (n.snapshot_released != 0) forget_handle_pointers(c->run);
  close_query_run(c->run);
  if (c->has_statement != 0) free_statement(&c->statement);
  free_computed_bindings(&c->bindings);
  mem_free(c->listing_cells);
  mem_free(c->ids);
  mem_free(c->kept);
  mem_free(c->row_buffer);
  mem_free(c->text);
  c->~ResultCursor();
  mem_free(c);
}

// A listing has a text buffer but neither run nor row buffer, so code serving both kinds must test
// listing before it touches c->run. The limit of 8 is the one listing_set_column keeps.
ResultCursor* cursor_alloc_listing(int32_t zone, uint32_t column_count) {
  if (column_count == 0 || column_count > 8) return nullptr;
  void* block = mem_alloc(sizeof(ResultCursor));
  if (block == nullptr) return nullptr;
  ResultCursor* c = new (block) ResultCursor();
  c->listing = 1;
  c->zone = zone;
  c->column_count = column_count;
  c->text = static_cast<char*>(mem_alloc(kCursorTextBytes));
  if (c->text == nullptr) {
    result_close_impl(c);
    return nullptr;
  }
  c->text_capacity = kCursorTextBytes;
  return c;
}

void listing_set_column(ResultCursor* c, uint32_t column, const char* name, int32_t type) {
  if (c == nullptr || column >= 8) return;
  ListingColumn& l = c->listing_columns[column];
  size_t n = std::strlen(name);
  // A long name is cut to leave room for the NUL. A column left with an empty name makes
  // result_column_name_impl answer that the argument is invalid.
  if (n > sizeof(l.name) - 1) n = sizeof(l.name) - 1;
  std::memcpy(l.name, name, n);
  l.name[n] = '\0';
  l.type = type;
}

// Cells have to be added row by row and from left to right, since listing_next tells them apart by
// their order alone.
bool listing_add_cell(ResultCursor* c, const char* text, size_t length) {
  if (length > 65535) length = 65535;
  // A NUL inside the text ends the cell where the reader would end it.
  const void* nul = length > 0 ? std::memchr(text, 0, length) : nullptr;
  // Without this cut, a cell "ab", NUL, "cd" would be stored whole, and the reader would take "cd"
  // for the next cell and shift all that follow.
  if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - text);
  if (c->listing_bytes + length + 1 > c->listing_reserved) {
    uint64_t grown = c->listing_reserved == 0 ? 4096 : c->listing_reserved * 2;
    while (grown < c->listing_bytes + length + 1) grown *= 2;
    void* more = mem_realloc(c->listing_cells, grown);
    // The old block stays with the cursor when growing fails, so the cells added so far are still
    // there and the close frees them.
    if (more == nullptr) return false;
    c->listing_cells = static_cast<char*>(more);
    c->listing_reserved = grown;
  }
  if (length > 0) std::memcpy(c->listing_cells + c->listing_bytes, text, length);
  c->listing_cells[c->listing_bytes + length] = '\0';
  c->listing_bytes += length + 1;
  return true;
}

// ---- Reading ------------------------------------------------------------------

int32_t result_next_impl(ResultCursor* c) {
  if (c == nullptr) return kInvalid;
  install_zone(c);
  // A listing holds its own cells and uses nothing of the handle, so it needs no claim.
  if (c->listing != 0) return listing_next(c);
  // Cleared before anything can fail, so that after an error or the end the getters find no row
  // instead of the previous one.
  c->row_flag = 0;
  // The claim covers all use of the run below. There is no return between it and the release at
  // the end, and a new early exit would have to release it too.
  const ClaimAnswer claim = cursor_claim(&c->node);
  if (claim != ClaimAnswer::ok) return static_cast<int32_t>(claim);
  QueryRun* run = c->run;
  int32_t answer = 1;
  uint64_t row = 0;
  bool have = false;
  if (c->spool != 0) {
    if (run->error == 0 && c->position < c->id_count) {
      row = c->ids[c->position++];
      have = true;
      // Counted here because a spooled row does not pass through query_run_next.
      ++run->rows_returned;
    }
  } else {
    have = query_run_next(run, &row);
  }
  if (!have) {
    // One expression for both endings: 0 when the rows are used up, the negated code when the run
    // failed.
    answer = -run->error;
  } else if (c->keeps_values != 0) {
    replay_row_values(c, row);
    c->row_flag = 1;
  } else {
    answer = fill_row(c, row);
  }
  cursor_release_claim(&c->node);
  return answer;
}

int32_t result_column_count_impl(const ResultCursor* c) {
  return c == nullptr ? kInvalid : static_cast<int32_t>(c->column_count);
}

int32_t result_column_name_impl(const ResultCursor* c, int32_t column, char* buffer, int32_t capacity) {
  // The name is cut to the buffer, and the length written is returned: with a capacity of 8,
  // "quantity" becomes "quantit" and the answer is 7.
  if (c == nullptr || buffer == nullptr || capacity <= 0 || column < 0 ||
      static_cast<uint32_t>(column) >= c->column_count) {
    return kInvalid;
  }
  if (c->listing != 0) {
    const char* name = c->listing_columns[column].name;
    if (name[0] == '\0') return kInvalid;
    size_t n = std::strlen(name);
    if (n > static_cast<size_t>(capacity) - 1) n = static_cast<size_t>(capacity) - 1;
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
  }
  char name[kResultLabelBytes + 160];
  name[0] = '\0';
  const RowContext view = naming_context(c);
  result_column_name(&view, c->columns[column], name, sizeof(name));
  size_t n = std::strlen(name);
  if (n > static_cast<size_t>(capacity) - 1) n = static_cast<size_t>(capacity) - 1;
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

int32_t result_column_type_impl(const ResultCursor* c, int32_t column) {
  if (c == nullptr || column < 0 || static_cast<uint32_t>(column) >= c->column_count) return kInvalid;
  if (c->listing != 0) return c->listing_columns[column].type;
  const ResultColumn& r = c->columns[column];
  // 100 is the answer for a column that is not read straight from a table and so has no stored
  // type. It needs no schema and therefore still works once the handle is closed.
  if (r.expression != nullptr || r.aggregate_slot >= 0 || r.group_slot >= 0 || r.computed_slot >= 0 || r.table <= 0) {
    return 100;
  }
  // Asked before the schema is read, because that pointer leads into the handle.
  if (detached(c)) return -static_cast<int32_t>(ErrorCode::stale_cursor);
  const Schema* schema = c->run->ctx.schema;
  if (schema == nullptr) return -static_cast<int32_t>(ErrorCode::internal_error);
  const TableRecord* t = schema_table_by_id(*schema, static_cast<uint16_t>(r.table));
  if (t == nullptr) return -static_cast<int32_t>(ErrorCode::table_not_found);
  if (r.column >= t->column_count) return -static_cast<int32_t>(ErrorCode::internal_error);
  return t->columns[r.column].type;
}

int32_t cursor_column_decimals(const ResultCursor* c, int32_t column) {
  // A listing answers -1 here, before naming_context would read its missing run.
  if (c == nullptr || c->listing != 0 || column < 0 || static_cast<uint32_t>(column) >= c->column_count) return -1;
  const RowContext view = naming_context(c);
  return result_column_decimals(&view, c->columns[column]);
}

const CursorSlot* cursor_slot(const ResultCursor* c, int32_t column) {
  // The common gate of the getters: outside a current row there is no slot, however valid the
  // column is.
  if (c == nullptr || c->row_flag != 1 || column < 0 || static_cast<uint32_t>(column) >= c->column_count) {
    return nullptr;
  }
  return &c->slots[column];
}

int32_t result_value_kind_impl(const ResultCursor* c, int32_t column, int32_t* state) {
  if (c == nullptr || state == nullptr || column < 0 || static_cast<uint32_t>(column) >= c->column_count) {
    return kInvalid;
  }
  // Unlike cursor_slot, this keeps a bad argument apart from a cursor that is not on a row.
  if (c->row_flag != 1) return -static_cast<int32_t>(ErrorCode::wrong_state);
  const CursorSlot& s = c->slots[column];
  *state = s.state;
  return s.state == 0 ? static_cast<int32_t>(s.value.kind) : 0;
}

int32_t result_get_number_impl(const ResultCursor* c, int32_t column, double* out, int32_t* state) {
  int32_t answer = 0;
  bool done = false;
  const CursorSlot* s = getter_slot(c, column, state, out != nullptr, &answer, &done);
  if (out != nullptr && s != nullptr) *out = 0.0;
  if (done) return answer;
  const Value& v = s->value;
  // Row ids above 2^53 are rounded when turned into a double; result_get_id_impl gives them
  // exactly.
  if (v.kind == ValueKind::row_id) {
    *out = static_cast<double>(v.payload);
  } else if (v.kind == ValueKind::number) {
    const Decimal64 d = v.payload;
    *out = decimal64_to_double(&d);
  } else if (v.kind == ValueKind::boolean) {
    *out = (v.payload & 0xFF) != 0 ? 1.0 : 0.0;
  } else {
    *state = 0;
    // State 0 together with the mismatch says that the cell does hold a value, only of a kind this
    // getter does not convert.
    return kMismatch;
  }
  return 0;
}

int32_t result_get_bool_impl(const ResultCursor* c, int32_t column, int32_t* out, int32_t* state) {
  int32_t answer = 0;
  bool done = false;
  const CursorSlot* s = getter_slot(c, column, state, out != nullptr, &answer, &done);
  if (out != nullptr && s != nullptr) *out = 0;
  if (done) return answer;
  // Numbers are not taken as truth values. Of a boolean's payload only the low byte counts.
  if (s->value.kind != ValueKind::boolean) {
    *state = 0;
    return kMismatch;
  }
  *out = (s->value.payload & 0xFF) != 0 ? 1 : 0;
  return 0;
}

int32_t result_get_id_impl(const ResultCursor* c, int32_t column, uint64_t* out, int32_t* state) {
  int32_t answer = 0;
  bool done = false;
  const CursorSlot* s = getter_slot(c, column, state, out != nullptr, &answer, &done);
  if (out != nullptr && s != nullptr) *out = 0;
  if (done) return answer;
  const Value& v = s->value;
  if (v.kind == ValueKind::row_id) {
    *out = v.payload;
    return 0;
  }
  if (v.kind != ValueKind::number) {
    *state = 0;
    return kMismatch;
  }
  const Decimal64 d = v.payload;
  // The fraction is dropped toward zero: 7.9 gives 7 and -0.5 gives 0. The range test that follows
  // includes -2^63 but not 2^63, which no int64_t can hold. A negative number passes through
  // int64_t, so -1 comes out as 2^64 - 1.
  const double x = std::trunc(decimal64_to_double(&d));
  // A number no signed 64-bit id can stand for is no id.
  if (!std::isfinite(x) || x < -9223372036854775808.0 || x >= 9223372036854775808.0) {
    *state = 0;
    return kMismatch;
  }
  *out = static_cast<uint64_t>(static_cast<int64_t>(x));
  return 0;
}

int32_t result_get_text_impl(const ResultCursor* c, int32_t column, char* buffer, int32_t capacity, int32_t* state) {
  if (buffer == nullptr || capacity <= 0) return kInvalid;
  int32_t answer = 0;
  bool done = false;
  const CursorSlot* s = getter_slot(c, column, state, true, &answer, &done);
  if (s != nullptr) buffer[0] = '\0';
  // A none or empty cell returns 0, just as a text of no length does, so the caller has to look at
  // the state to tell them apart.
  if (done) return answer;
  const Value& v = s->value;
  const size_t cap = static_cast<size_t>(capacity);
  if (v.kind == ValueKind::text) {
    size_t n = v.payload;
    // Cut by bytes to leave room for the NUL. The answer is the length written, so capacity - 1
    // can mean that the text was longer.
    if (n > cap - 1) n = cap - 1;
    if (n > 0) std::memcpy(buffer, value_bytes(v), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
  }
  // Other kinds are written out as text, numbers with the decimals of their column.
  value_to_text(v, buffer, cap, cursor_column_decimals(c, column));
  return static_cast<int32_t>(strnlen(buffer, cap));
}

int32_t result_get_date_impl(const ResultCursor* c, int32_t column, int32_t* day, int32_t* state) {
  int32_t answer = 0;
  bool done = false;
  const CursorSlot* s = getter_slot(c, column, state, day != nullptr, &answer, &done);
  if (day != nullptr && s != nullptr) *day = 0;
  if (done) return answer;
  // The moment is moved to the cursor's zone before the day is taken, so a stored 23:30 read one
  // hour ahead belongs to the next day.
  if (!is_moment(s->value.kind)) {
    *state = 0;
    return kMismatch;
  }
  *day = value_day(zoned(c, s->value));
  return 0;
}

int32_t result_get_date_ymd_impl(const ResultCursor* c, int32_t column, int32_t* year, int32_t* month, int32_t* day,
                                 int32_t* state) {
  int32_t answer = 0;
  bool done = false;
  const bool given = year != nullptr && month != nullptr && day != nullptr;
  const CursorSlot* s = getter_slot(c, column, state, given, &answer, &done);
  if (given && s != nullptr) *year = *month = *day = 0;
  if (done) return answer;
  if (!is_moment(s->value.kind)) {
    *state = 0;
    return kMismatch;
  }
  const CivilDate d = civil_date_of_day(value_day(zoned(c, s->value)));
  *year = d.year;
  *month = d.month;
  *day = d.day;
  return 0;
}

int32_t result_get_time_impl(const ResultCursor* c, int32_t column, int32_t* hour, int32_t* minute, int32_t* second,
                             int32_t* state) {
  int32_t answer = 0;
  bool done = false;
  const bool given = hour != nullptr && minute != nullptr && second != nullptr;
  const CursorSlot* s = getter_slot(c, column, state, given, &answer, &done);
  if (given && s != nullptr) *hour = *minute = *second = 0;
  if (done) return answer;
  const Value& v = s->value;
  if (v.kind != ValueKind::time && !is_datetime_kind(v.kind)) {
    *state = 0;
    return kMismatch;
  }
  // A plain time is packed with the hour in the lowest byte, then the minute, then the second:
  // 14:30:05 is 0x051E0E. It has no day to shift from, so the zone is not applied.
  if (v.kind == ValueKind::time) {
    *hour = static_cast<int32_t>(v.payload & 0xFF);
    *minute = static_cast<int32_t>((v.payload >> 8) & 0xFF);
    *second = static_cast<int32_t>((v.payload >> 16) & 0xFF);
    return 0;
  }
  const Value m = zoned(c, v);
  *hour = static_cast<int32_t>(value_hour(m));
  *minute = static_cast<int32_t>(value_minute(m));
  *second = static_cast<int32_t>(value_second(m));
  return 0;
}

int32_t result_get_datetime_impl(const ResultCursor* c, int32_t column, int32_t* year, int32_t* month, int32_t* day,
                                 int32_t* hour, int32_t* minute, int32_t* second, int32_t* nanosecond, int32_t* state) {
  int32_t answer = 0;
  bool done = false;
  const CursorSlot* s = getter_slot(c, column, state, true, &answer, &done);
  // Each output may be null here, unlike in the other date and time getters, which is why
  // getter_slot is told that the outputs are given.
  int32_t* parts[7] = {year, month, day, hour, minute, second, nanosecond};
  if (s != nullptr) {
    for (int32_t* p : parts) {
      if (p != nullptr) *p = 0;
    }
  }
  if (done) return answer;
  const Value& v = s->value;
  if (!is_moment(v.kind)) {
    *state = 0;
    return kMismatch;
  }
  const Value m = zoned(c, v);
  const CivilDate d = civil_date_of_day(value_day(m));
  // A plain date keeps the zeros for the time of day and so reads as midnight.
  int32_t values[7] = {d.year, d.month, d.day, 0, 0, 0, 0};
  if (v.kind != ValueKind::date) {
    values[3] = static_cast<int32_t>(value_hour(m));
    values[4] = static_cast<int32_t>(value_minute(m));
    values[5] = static_cast<int32_t>(value_second(m));
    // Milliseconds are scaled to nanoseconds: 250 gives 250000000, and the largest, 999, gives
    // 999000000, which still fits an int32_t. A datetime without a finer part leaves 0.
    if (v.kind == ValueKind::datetime_ms) values[6] = static_cast<int32_t>(value_millis(m) * 1000000u);
    if (v.kind == ValueKind::datetime_ns) values[6] = static_cast<int32_t>(value_nanos(m));
  }
  for (int i = 0; i < 7; ++i) {
    if (parts[i] != nullptr) *parts[i] = values[i];
  }
  return 0;
}

int32_t result_get_geo_impl(const ResultCursor* c, int32_t column, double* latitude, double* longitude,
                            int32_t* state) {
  int32_t answer = 0;
  bool done = false;
  const bool given = latitude != nullptr && longitude != nullptr;
  const CursorSlot* s = getter_slot(c, column, state, given, &answer, &done);
  if (given && s != nullptr) *latitude = *longitude = 0.0;
  if (done) return answer;
  if (s->value.kind != ValueKind::geo_point) {
    *state = 0;
    return kMismatch;
  }
  // The point's two doubles are held bit for bit in the payload and data words, so they are copied
  // as bytes and not converted as integers.
  std::memcpy(latitude, &s->value.payload, sizeof(double));
  std::memcpy(longitude, &s->value.data, sizeof(double));
  return 0;
}

int64_t result_spool_count_impl(const ResultCursor* c) {
  if (c == nullptr || c->spool == 0) return kInvalid;
  // Counts the rows kept, so a truncated spool answers its cap and not the full size of the
  // result.
  return static_cast<int64_t>(c->id_count);
}

int32_t result_spool_truncated_impl(const ResultCursor* c) {
  if (c == nullptr || c->spool == 0) return kInvalid;
  return c->truncated != 0 ? 1 : 0;
}

int32_t result_spool_seek_impl(ResultCursor* c, int64_t position) {
  if (c == nullptr || c->spool == 0) return kInvalid;
  // Out of range is clamped, not refused: among 10 rows, -3 goes to the first and 25 to position
  // 10, where the next step reports the end.
  uint64_t p = position <= 0 ? 0 : static_cast<uint64_t>(position);
  if (p > c->id_count) p = c->id_count;
  c->position = p;
  // Seeking only sets the position. The row left behind is no longer readable, and
  // result_next_impl must be called to load the new one.
  c->row_flag = 0;
  return 0;
}

}  // namespace zeq
