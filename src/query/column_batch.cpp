#include "query/column_batch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "core/memory.h"
#include "core/le_fields.h"
#include "database/database.h"
#include "eval/eval.h"
#include "eval/page_cache.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"
#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "storage/page_codec.h"
#include "table/table_pages.h"

namespace zeq {

int32_t plain_column_read(const ExprNode* node, uint16_t table, const TableRecord& record) {
  if (node == nullptr || node->kind != NodeKind::column_index || node->qualifier_length != 0 || node->flags != 0) {
    return -1;
  }
  if (node->table != static_cast<int16_t>(table) || node->column >= record.column_count) return -1;
  return node->column;
}

ColumnBatch* open_column_batch(RowContext& context, uint16_t table, const uint16_t* columns, uint16_t count) {
  if (count > kColumnBatchColumns) return nullptr;
  void* block = mem_alloc(sizeof(ColumnBatch));
  if (block == nullptr) return nullptr;
  ColumnBatch* b = new (block) ColumnBatch();
  if (!row_binder_init(&b->binder, context, table) || b->binder.kind != RowSourceKind::table) {
    close_column_batch(b);
    return nullptr;
  }
  b->column_count = count;
  for (uint16_t c = 0; c < count; ++c) b->columns[c] = columns[c];
  return b;
}

void close_column_batch(ColumnBatch* batch) {
  if (batch == nullptr) return;
  shared_page_release(&batch->own_lease);
  mem_free(batch->page_buffer);
  batch->~ColumnBatch();
  mem_free(batch);
}

namespace {

enum class Cell : uint8_t { value, general, failed };

// A number or text cell decoded in place under the row's plan, as the
// evaluator's cell read decodes it; general for any other type, failed for
// what the evaluator would refuse (it then reports the row itself).
Cell planned_cell(const RowCellPlan& plan, const TableRecord& table, const uint8_t* image, uint32_t width,
                  uint16_t column, Value* out) {
  const uint8_t code = table.columns[column].type;
  const bool number = code == code_of(ColumnType::number);
  const bool text = code >= 4 && code <= 7;
  if ((!number && !text) || column >= plan.column_count) return Cell::general;
  const CellState state = static_cast<CellState>((image[kRowStatesOffset + column / 4] >> (2 * (column % 4))) & 3);
  *out = Value{};
  if (state == CellState::read_as_empty) return Cell::failed;
  if (state != CellState::value || (plan.stored >> column & 1) == 0) return Cell::value;
  const uint32_t cell_width = plan.cell_width[column];
  const uint64_t offset = plan.offset[column];
  if (offset + cell_width > width) return Cell::failed;
  const uint8_t* cell = image + offset;
  if (number) {
    if (cell_width < 8) return Cell::failed;
    out->kind = ((plan.named_id >> column) & 1) != 0 ? ValueKind::row_id : ValueKind::number;
    out->payload = load_u64_le(8, cell, 0);
    return Cell::value;
  }
  if (cell_width < 2) return Cell::failed;
  const uint16_t n = load_u16_le(2, cell, 0);
  if (n > cell_width - 2 || n > kTextMaxBytes) return Cell::failed;
  out->kind = ValueKind::text;
  out->payload = n;
  value_set_bytes(*out, cell + 2);
  return Cell::value;
}

// A value's text or blob copied into the batch's bytes; false when they do
// not fit.
bool keep_bytes(ColumnBatch& b, Value* v) {
  if (!value_has_bytes(v->kind) || v->payload == 0 || value_bytes(*v) == nullptr) return true;
  if (v->payload > kColumnBatchBytes - b.bytes_used) return false;
  char* at = b.bytes + b.bytes_used;
  std::memcpy(at, value_bytes(*v), v->payload);
  b.bytes_used += static_cast<uint32_t>(v->payload);
  value_set_bytes(*v, at);
  v->owned = 0;
  return true;
}

// Reads row i's cells; false when one fails or its bytes do not fit (the
// row then goes the row path).
bool read_cells(ColumnBatch& b, const EvalRow& row, uint32_t i) {
  const uint8_t* image = nullptr;
  if (row.plan != nullptr && stored_cell_shortcuts_on() && row.page != nullptr && row.row_width >= kRowHeadBytes &&
      kPageHeadBytes + (uint64_t{row.slot} + 1) * row.row_width <= kPageBytes) {
    image = row.page + kPageHeadBytes + uint64_t{row.slot} * row.row_width;
  }
  for (uint16_t c = 0; c < b.column_count; ++c) {
    Value v;
    const Cell how = image != nullptr ? planned_cell(*row.plan, *row.table, image, row.row_width, b.columns[c], &v)
                                      : Cell::general;
    if (how == Cell::failed) return false;
    if (how == Cell::general) {
      const EvalResult r = eval_stored_column(&row, b.columns[c]);
      if (!r.status.ok()) return false;
      v = r.value;
    }
    if (!keep_bytes(b, &v)) return false;
    b.values[c][i] = v;
  }
  return true;
}

// Where the batch's rows come from: the scan itself when the input is one
// whose rows can be taken many at once (alone, or under a where over this
// table that keeps no probe and no tally).
void choose_source(ColumnBatch& b, RowStream& input, RowContext& context) {
  b.source = BatchSource::stream;
  if (!stored_cell_shortcuts_on() || b.binder.record == nullptr) return;
  if (TableScanState* scan = row_taking_scan(input)) {
    if (scan->table != b.binder.table || scan->row_test != nullptr) return;
    b.scan = scan;
    b.source = BatchSource::scan;
    return;
  }
  WhereState* where = where_stage_state(input);
  if (where == nullptr || where->joined_rows != 0 || where->groups != 0 || where->pivot_rows != 0 ||
      where->table != b.binder.table || where->probe != nullptr || where->tally != nullptr) {
    return;
  }
  const TableRowMap* rowmap = nullptr;
  if (where_prepare(*where, context, &rowmap) != b.binder.record) return;
  TableScanState* scan = row_taking_scan(where->input);
  if (scan == nullptr || scan->table != b.binder.table) return;
  if (scan->row_test != nullptr && scan->row_test != &where->test) return;
  b.scan = scan;
  b.where = where;
  b.test = where->tested_by == scan ? &where->test : nullptr;
  b.source = BatchSource::scan;
}

bool shared_cache_full() { return shared_page_cache_bytes() + 2 * kSharedCachePageBytes > shared_page_cache_bound(); }

// A scan's page: the run's own way while the shared cache holds the page or
// has room; else the cache's lease when it holds it, else read into the
// batch's buffer, passing the cache by. Null with the code in *code.
const uint8_t* scan_page(ColumnBatch& b, RowContext& context, uint32_t page, ErrorCode* code) {
  *code = ErrorCode::none;
  if (page == b.own_page) return b.own_view;
  shared_page_release(&b.own_lease);
  b.own_page = kNoCachedPage;
  b.own_view = nullptr;
  const CatalogEntry* entry = context.catalog_holder != nullptr ? cat_get(context.catalog_holder->current, page)
                                                                : nullptr;
  const bool around = b.source == BatchSource::scan && context.database != nullptr &&
                      context.overlay_hooks == nullptr && entry != nullptr && shared_page_cache_enabled() &&
                      shared_cache_full();
  if (around && b.page_buffer == nullptr) b.page_buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (!around || b.page_buffer == nullptr) {
    const uint8_t* image = row_context_page(context, page);
    if (image == nullptr) {
      *code = context.page_error != 0 ? static_cast<ErrorCode>(context.page_error) : ErrorCode::internal_error;
    }
    return image;
  }
  const CatalogEntry held = *entry;
  const uint8_t* image = nullptr;
  if (shared_page_find(context.database->file, page, held, &b.own_lease)) {
    image = b.own_lease.page;
  } else {
    const Status read = read_table_page_entry(context.database->file, page, held, kPageBytes, b.page_buffer);
    if (!read.ok()) {
      *code = read.code;
      return nullptr;
    }
    image = b.page_buffer;
  }
  b.own_page = page;
  b.own_view = image;
  row_context_page_loaded(context, page, image);
  return image;
}

// The page image of the binder's head for `page`, its head read when the
// page changed; null with the page error moved into the slot.
const uint8_t* batch_page(ColumnBatch& b, RowContext& context, uint32_t page, int32_t* error_slot) {
  RowBinder& h = b.binder;
  ErrorCode code = ErrorCode::none;
  const uint8_t* image = scan_page(b, context, page, &code);
  if (image == nullptr) {
    set_slot_error(error_slot, code);
    return nullptr;
  }
  if (page != h.head_page || image != h.head_image) {
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image, kPageBytes), &head);
    h.head_width = checked_page_stride(*h.record, head);
    h.head_rows = head.rows;
    h.levels = head.levels;
    h.blob_bits = head.blob_bits;
    h.head_plan = held_row_plan(h.plans, *h.record, head.levels, head.blob_bits);
    h.head_page = page;
    h.head_image = image;
  }
  return image;
}

// The first of verdicts[from, n) that is `wanted`, else n: under a test few
// rows are undecided or pass, so the verdicts are searched a block at a time.
uint32_t next_verdict(const CellVerdict* verdicts, uint32_t from, uint32_t n, CellVerdict wanted) {
  static_assert(sizeof(CellVerdict) == 1);
  const void* found = std::memchr(verdicts + from, static_cast<int>(wanted), n - from);
  return found == nullptr ? n : static_cast<uint32_t>(static_cast<const CellVerdict*>(found) - verdicts);
}

// The end of the run of taken pages equal to pages[from], at most n: eight
// compared at a time, since a page's rows mostly come together.
uint32_t page_run_end(const uint32_t* pages, uint32_t from, uint32_t n) {
  const uint32_t page = pages[from];
  uint32_t to = from + 1;
  for (; to + 8 <= n; to += 8) {
    uint32_t differs = 0;
    for (uint32_t k = 0; k < 8; ++k) differs |= pages[to + k] ^ page;
    if (differs != 0) break;
  }
  while (to < n && pages[to] == page) ++to;
  return to;
}

// The verdicts of taken rows [from, to), all on one page: the cell test
// over them at once, then the where's own judgement of what it left open.
bool judge_run(ColumnBatch& b, RowContext& context, uint32_t from, uint32_t to, int32_t* error_slot) {
  CellVerdict* verdicts = b.verdicts + from;
  const uint32_t n = to - from;
  if (b.where == nullptr) {
    for (uint32_t i = 0; i < n; ++i) verdicts[i] = CellVerdict::passes;
    return true;
  }
  const uint8_t* image = batch_page(b, context, b.taken_pages[from], error_slot);
  if (image == nullptr) return false;
  const uint32_t width = b.binder.head_width;
  const RowCellPlan* plan = b.binder.head_plan;
  uint32_t last_slot = 0;
  for (uint32_t i = from; i < to; ++i) last_slot = std::max<uint32_t>(last_slot, b.taken_slots[i]);
  if (b.test != nullptr && plan != nullptr && width >= kRowHeadBytes &&
      kPageHeadBytes + (uint64_t{last_slot} + 1) * width <= kPageBytes) {
    column_where_verdicts(*b.test, *plan, image + kPageHeadBytes, width, b.taken_slots + from, n, verdicts,
                          b.where_scratch);
  } else {
    // A row past the page is the where's to report.
    for (uint32_t i = 0; i < n; ++i) verdicts[i] = CellVerdict::undecided;
  }
  const TableRecord& table = *b.binder.record;
  for (uint32_t i = 0; i < n; ++i) {
    if (verdicts[i] != CellVerdict::undecided) {
      i = next_verdict(verdicts, i, n, CellVerdict::undecided);
      if (i == n) break;
    }
    RowMapEntry entry;
    entry.page = b.taken_pages[from + i];
    entry.slot = b.taken_slots[from + i];
    bool passed = false;
    if (!where_row_passes(*b.where, context, table, b.taken_ids[from + i], entry, &passed)) return false;
    verdicts[i] = passed ? CellVerdict::passes : CellVerdict::fails;
  }
  return true;
}

// Number and text columns whose cell lies inside every row of the page are
// read by a loop of their own; planned_cell and the evaluator answer the
// rest. Both give what read_cells gives.
enum class ColumnRead : uint8_t { number, text, general };

ColumnRead column_read(const RowCellPlan* plan, const TableRecord& table, uint32_t width, uint16_t column) {
  if (plan == nullptr || column >= plan->column_count || column >= table.column_count) return ColumnRead::general;
  const uint8_t code = table.columns[column].type;
  const bool number = code == code_of(ColumnType::number);
  const bool text = code >= 4 && code <= 7;
  if ((plan->stored >> column & 1) == 0) return ColumnRead::general;
  const uint32_t cell_width = plan->cell_width[column];
  if (uint64_t{plan->offset[column]} + cell_width > width) return ColumnRead::general;
  if (number && cell_width >= 8) return ColumnRead::number;
  if (text && cell_width >= 2) return ColumnRead::text;
  return ColumnRead::general;
}

void read_numbers(ColumnBatch& b, const uint8_t* rows, uint32_t width, const RowCellPlan& plan, uint16_t column,
                  Value* values, uint32_t first) {
  const uint32_t offset = plan.offset[column];
  const uint32_t state_at = kRowStatesOffset + column / 4;
  const uint32_t shift = 2 * (column % 4);
  const ValueKind kind = ((plan.named_id >> column) & 1) != 0 ? ValueKind::row_id : ValueKind::number;
  const uint16_t* slots = b.kept_slots;
  for (uint32_t k = first; k < b.count; ++k) {
    const uint8_t* row = rows + uint64_t{slots[k - first]} * width;
    const auto state = static_cast<CellState>((row[state_at] >> shift) & 3);
    Value v;
    if (state == CellState::value) {
      v.kind = kind;
      v.payload = load_u64_le(8, row + offset, 0);
    } else if (state == CellState::read_as_empty) {
      b.fallback[k] = 1;
    }
    values[k] = v;
  }
}

void read_texts(ColumnBatch& b, const uint8_t* rows, uint32_t width, const RowCellPlan& plan, uint16_t column,
                Value* values, uint32_t first) {
  const uint32_t offset = plan.offset[column];
  const uint32_t room = std::min<uint32_t>(plan.cell_width[column] - 2, kTextMaxBytes);
  const uint32_t state_at = kRowStatesOffset + column / 4;
  const uint32_t shift = 2 * (column % 4);
  const uint16_t* slots = b.kept_slots;
  for (uint32_t k = first; k < b.count; ++k) {
    const uint8_t* row = rows + uint64_t{slots[k - first]} * width;
    const auto state = static_cast<CellState>((row[state_at] >> shift) & 3);
    Value v;
    if (state == CellState::value) {
      const uint16_t n = load_u16_le(2, row + offset, 0);
      if (n > room || n > kColumnBatchBytes - b.bytes_used) {
        b.fallback[k] = 1;
      } else {
        char* at = b.bytes + b.bytes_used;
        std::memcpy(at, row + offset + 2, n);
        b.bytes_used += n;
        v.kind = ValueKind::text;
        v.payload = n;
        value_set_bytes(v, at);
      }
    } else if (state == CellState::read_as_empty) {
      b.fallback[k] = 1;
    }
    values[k] = v;
  }
}

// Reads the batch's columns of its rows [first, b.count), all of one page,
// a column at a time; a row whose cell cannot be read here goes the row path.
bool read_run(ColumnBatch& b, RowContext& context, uint32_t page, uint32_t first, int32_t* error_slot) {
  const uint8_t* image = batch_page(b, context, page, error_slot);
  if (image == nullptr) return false;
  const RowBinder& h = b.binder;
  const uint32_t width = h.head_width;
  const RowCellPlan* plan = h.head_plan;
  const uint16_t* slots = b.kept_slots;
  const uint8_t* rows = image + kPageHeadBytes;
  // The row the map names must be there (placed_row_fault); the row path
  // reports one that is not.
  const uint64_t slots_held = width == 0 ? 0 : std::min<uint64_t>(h.head_rows, kPageRecordAreaBytes / width);
  for (uint32_t k = first; k < b.count; ++k) {
    const uint16_t slot = slots[k - first];
    b.fallback[k] = slot >= slots_held || rows[uint64_t{slot} * width + kRowDeletedOffset] != 0 ? 1 : 0;
  }
  const bool in_place = plan != nullptr && width >= kRowHeadBytes;
  EvalRow row;
  row.page = image;
  row.levels = &h.levels;
  row.blob_bits = &h.blob_bits;
  row.table = h.record;
  row.row_width = width;
  row.context = &context;
  row.plan = plan;
  for (uint16_t c = 0; c < b.column_count; ++c) {
    const uint16_t column = b.columns[c];
    Value* values = b.values[c];
    const ColumnRead how_read = in_place ? column_read(plan, *h.record, width, column) : ColumnRead::general;
    if (how_read == ColumnRead::number) {
      read_numbers(b, rows, width, *plan, column, values, first);
      continue;
    }
    if (how_read == ColumnRead::text) {
      read_texts(b, rows, width, *plan, column, values, first);
      continue;
    }
    for (uint32_t k = first; k < b.count; ++k) {
      if (b.fallback[k] != 0) continue;
      const uint16_t slot = slots[k - first];
      Value v;
      const Cell how = in_place ? planned_cell(*plan, *h.record, rows + uint64_t{slot} * width, width, column, &v)
                                : Cell::general;
      if (how == Cell::failed) {
        b.fallback[k] = 1;
        continue;
      }
      if (how == Cell::general) {
        row.slot = slot;
        const EvalResult r = eval_stored_column(&row, column);
        if (!r.status.ok()) {
          b.fallback[k] = 1;
          continue;
        }
        v = r.value;
      }
      if (!keep_bytes(b, &v)) {
        b.fallback[k] = 1;
        continue;
      }
      values[k] = v;
    }
  }
  for (uint32_t k = first; k < b.count; ++k) {
    if (b.fallback[k] == 0) continue;
    for (uint16_t c = 0; c < b.column_count; ++c) b.values[c][k] = Value{};
  }
  return true;
}

bool fill_from_scan(ColumnBatch& b, RowContext& context, int32_t* error_slot) {
  const auto failed = [&] {
    return (error_slot != nullptr && *error_slot != 0) || (b.scan->error_slot != nullptr && *b.scan->error_slot != 0);
  };
  while (b.count < kColumnBatchRows) {
    const uint32_t n = table_scan_take_rows(*b.scan, context, b.taken_ids, b.taken_pages, b.taken_slots,
                                            kColumnBatchRows - b.count);
    if (n == 0) break;
    for (uint32_t from = 0; from < n;) {
      const uint32_t page = b.taken_pages[from];
      const uint32_t to = page_run_end(b.taken_pages, from, n);
      if (!judge_run(b, context, from, to, error_slot)) return false;
      const uint32_t first = b.count;
      for (uint32_t i = from; i < to; ++i) {
        if (b.verdicts[i] != CellVerdict::passes) {
          i = next_verdict(b.verdicts, i, to, CellVerdict::passes);
          if (i == to) break;
        }
        b.kept_slots[b.count - first] = b.taken_slots[i];
        b.row_ids[b.count++] = b.taken_ids[i];
      }
      if (b.count > first && !read_run(b, context, page, first, error_slot)) return false;
      from = to;
    }
  }
  if (failed()) return false;
  return b.count > 0;
}

}  // namespace

bool column_batch_fill(ColumnBatch& b, RowStream& input, RowContext& context, int32_t* error_slot) {
  b.count = 0;
  b.bytes_used = 0;
  if (b.source == BatchSource::unknown) choose_source(b, input, context);
  if (b.source == BatchSource::scan) return fill_from_scan(b, context, error_slot);
  uint64_t id = 0;
  while (b.count < kColumnBatchRows && stream_next(input, context, &id)) {
    EvalRow row;
    ErrorCode error = ErrorCode::none;
    const BindOutcome bound = bind_row(&b.binder, context, id, &row, &error);
    if (bound == BindOutcome::failed) {
      set_slot_error(error_slot, error);
      return false;
    }
    if (bound == BindOutcome::missing) continue;
    const uint32_t i = b.count++;
    b.row_ids[i] = id;
    b.fallback[i] = 0;
    if (!read_cells(b, row, i)) {
      b.fallback[i] = 1;
      for (uint16_t c = 0; c < b.column_count; ++c) b.values[c][i] = Value{};
    }
  }
  if (error_slot != nullptr && *error_slot != 0) return false;
  return b.count > 0;
}

bool column_batch_bind(ColumnBatch& b, RowContext& context, uint32_t i, EvalRow* row, bool* skip, int32_t* error_slot) {
  *skip = false;
  ErrorCode error = ErrorCode::none;
  const BindOutcome bound = bind_row(&b.binder, context, b.row_ids[i], row, &error);
  if (bound == BindOutcome::failed) {
    set_slot_error(error_slot, error);
    return false;
  }
  *skip = bound == BindOutcome::missing;
  return true;
}

}  // namespace zeq
