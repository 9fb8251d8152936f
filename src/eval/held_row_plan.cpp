/*
 * Keeps one plan per holder: a call whose table, columns, levels and blob bits match the last
 * call's is answered from the holder, and a different one asks row_cell_plan and overwrites it.
 */
#include "eval/held_row_plan.h"

#include <cstring>

namespace zeq {

const RowCellPlan* held_row_plan(HeldRowPlan& held, const TableRecord& table, const TextLevelMap& levels,
                                 BlobLevelBits blob_bits) {
  if (held.held != 0 && held.table == &table && held.columns == table.columns &&
      held.column_count == table.column_count && held.blob_bits == blob_bits &&
      std::memcmp(held.levels.bytes, levels.bytes, sizeof levels.bytes) == 0) {
    return held.held == 1 ? &held.plan : nullptr;
  }
  held.table = &table;
  held.columns = table.columns;
  held.column_count = table.column_count;
  held.levels = levels;
  held.blob_bits = blob_bits;
  const RowCellPlan* plan = row_cell_plan(table, levels, blob_bits);
  if (plan == nullptr) {
    held.held = 2;
    return nullptr;
  }
  // Copied by value, so the answer points into the holder.
  held.plan = *plan;
  held.held = 1;
  return &held.plan;
}

}  // namespace zeq
