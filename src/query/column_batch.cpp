#include "query/column_batch.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/le_fields.h"
#include "eval/eval.h"
#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "storage/page_codec.h"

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
    if (value_has_bytes(v.kind) && v.payload > 0 && value_bytes(v) != nullptr) {
      if (v.payload > kColumnBatchBytes - b.bytes_used) return false;
      char* at = b.bytes + b.bytes_used;
      std::memcpy(at, value_bytes(v), v.payload);
      b.bytes_used += static_cast<uint32_t>(v.payload);
      value_set_bytes(v, at);
      v.owned = 0;
    }
    b.values[c][i] = v;
  }
  return true;
}

}  // namespace

bool column_batch_fill(ColumnBatch& b, RowStream& input, RowContext& context, int32_t* error_slot) {
  b.count = 0;
  b.bytes_used = 0;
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
