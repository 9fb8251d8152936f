/*
 * Carries one patched field from its expression to the bytes of its cell. stored_eval_row builds
 * the view of a row, evaluate_patch runs the expression on that view, and value_to_cell fits the
 * result to the column type and encodes it. The view only borrows the page, the head, the table
 * and the context, so all four must outlive it.
 */
#include "mutation/row_patches.h"

#include <cstring>
#include <span>

#include "eval/eval.h"
#include "schema/column_types.h"
#include "schema/row_layout.h"
#include "table/cell_value.h"
#include "table/text_cells.h"

namespace zeq {

// ---- Evaluation ------------------------------------------------------------------

EvalRow stored_eval_row(const uint8_t* page, const DataPageHead& head, const TableRecord& table, uint16_t slot,
                        uint32_t width, RowContext& context) {
  EvalRow row;
  row.page = page;
  row.levels = &head.levels;
  row.table = &table;
  row.slot = slot;
  row.row_width = width;
  row.context = &context;
  row.blob_bits = &head.blob_bits;
  return row;
}

// *out is written only on success; after a failure the caller's value is as it was.
Status evaluate_patch(const FieldPatch& patch, const EvalRow& row, Value* out) {
  EvalResult r = eval_expr(patch.value, &row);
  if (!r.status.ok()) {
    if (thread_last_error().code != static_cast<uint32_t>(r.status.code)) {
      eval_error_message(r.status.code, patch.value, &row);
    }
    return r.status;
  }
  // The change's way into the page bypasses the row writes: its texts meet
  // the UTF-8 rule here, while the column is still known.
  const TableRecord* table = row.table;
  // An empty text has no bytes to check and passes, as does a text for a column that is not of a
  // text type.
  if (r.value.kind == ValueKind::text && r.value.payload > 0 && table != nullptr &&
      patch.column < table->column_count && is_text_code(table->columns[patch.column].type)) {
    Status valid = check_text_utf8(table->columns[patch.column], value_bytes(r.value), r.value.payload);
    if (!valid.ok()) return valid;
  }
  *out = r.value;
  return status_ok();
}

// ---- Values ------------------------------------------------------------------------

Outcome<uint32_t> value_to_cell(const Value& value, uint8_t column_type, uint8_t* buffer, uint64_t capacity) {
  auto fail = [](ErrorCode code) { return Outcome<uint32_t>{status_of(code), 0}; };
  // None returns before the type and the buffer are looked at, so it suits any column type and
  // even a null buffer.
  if (value.kind == ValueKind::none) return {status_ok(), 0};
  Value v = value;
  const uint8_t t = column_type;
  switch (value.kind) {
    case ValueKind::number:
      if (t != 1) return fail(ErrorCode::type_mismatch);
      break;
    case ValueKind::boolean:
      if (t != 3) return fail(ErrorCode::type_mismatch);
      break;
    case ValueKind::text:
      // A blob column takes a text with its bytes unchanged. The text limit does not apply then,
      // the blob limit below does.
      if (t == 14) {
        v.kind = ValueKind::blob;
      } else if (!is_text_code(t) || value.payload > kTextMaxBytes) {
        return fail(ErrorCode::type_mismatch);
      }
      break;
    case ValueKind::blob:
      if (t != 14) return fail(ErrorCode::type_mismatch);
      break;
    case ValueKind::date:
      if (t != 8) return fail(ErrorCode::type_mismatch);
      break;
    case ValueKind::time:
      if (t != 9) return fail(ErrorCode::type_mismatch);
      break;
    case ValueKind::datetime:
      if (t < 10 || t > 12) return fail(ErrorCode::type_mismatch);
      // A datetime brings no fraction, so data is zeroed: for a column of type 12 it becomes a
      // datetime_ns with fraction 0. Only widening is allowed; a datetime_ms is refused by a
      // column of type 10.
      v.kind = t == 10 ? ValueKind::datetime : t == 11 ? ValueKind::datetime_ms : ValueKind::datetime_ns;
      v.data = 0;
      break;
    case ValueKind::datetime_ms:
      if (t != 11 && t != 12) return fail(ErrorCode::type_mismatch);
      if (t == 12) {
        v.kind = ValueKind::datetime_ns;
        // Milliseconds become nanoseconds: 250 turns into 250000000.
        v.data = value.data * 1000000;
      }
      break;
    case ValueKind::datetime_ns:
      if (t != 12) return fail(ErrorCode::type_mismatch);
      break;
    case ValueKind::geo_point:
      if (t != 13) return fail(ErrorCode::type_mismatch);
      break;
    default: return fail(ErrorCode::type_mismatch);
  }
  if (v.kind == ValueKind::blob && v.payload > kBlobWideCapacity) return fail(ErrorCode::blob_too_large);
  const bool prefixed = v.kind == ValueKind::text || v.kind == ValueKind::blob;
  // Texts and blobs need two bytes more than their payload, so a 5-byte text needs 7; the other
  // kinds take the fixed width of the type.
  const uint64_t needed = prefixed ? 2 + v.payload : type_cell_width(t, 0);
  if (buffer == nullptr || capacity < needed) return fail(ErrorCode::internal_error);
  // The whole capacity is cleared, not just the needed bytes, so nothing of an earlier, longer
  // cell stays behind a short one.
  if (prefixed) std::memset(buffer, 0, capacity);
  Outcome<uint32_t> written = value_to_cell(v, t, false, std::span<uint8_t>(buffer, needed));
  if (written.status.code == ErrorCode::buffer_too_small) return fail(ErrorCode::internal_error);
  return written;
}

bool update_touches_unique(const FieldPatch* patches, uint32_t count, const TableRecord& table) {
  if (patches == nullptr || table.columns == nullptr) return false;
  for (uint32_t p = 0; p < count; ++p) {
    const uint16_t c = patches[p].column;
    if (c >= table.column_count) continue;
    if ((table.columns[c].flags & kColumnFlagUnique) != 0) return true;
    // Bit c of unique_group stands for column c: a group of binary 101 holds columns 0 and 2.
    // Columns from 64 on have no bit, and the test keeps the shift below 64.
    if (c < 64 && (table.unique_group >> c & 1) != 0) return true;
  }
  return false;
}

}  // namespace zeq
