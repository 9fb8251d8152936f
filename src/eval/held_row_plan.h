// A stage's own copy of its table's cell plan for the page layout it met
// last, so that the rows it hands to the evaluator carry the plan and no
// cell read looks it up again (nor compares a column name with id).
//
// The copy is keyed on the table record, its column array and count and the
// page's text levels and blob bits; a run's schema does not change under
// it, so a key that matches holds the plan the kept plans would answer. A
// table without a plan (no columns, or above 64) holds none, and its rows
// are read the plain way.
//
// Threads: a holder belongs to the stage that owns it.
#pragma once

#include <cstdint>

#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "schema/table_descriptor.h"

namespace zeq {

struct HeldRowPlan {
  const TableRecord* table = nullptr;
  const ColumnRecord* columns = nullptr;
  uint16_t column_count = 0;
  uint8_t held = 0;  // 0 nothing yet, 1 the plan, 2 the table has no plan
  TextLevelMap levels;
  BlobLevelBits blob_bits = 0;
  RowCellPlan plan;
};

// The plan of the table under the layout, or null when it has none. Valid
// until the next call on the same holder.
const RowCellPlan* held_row_plan(HeldRowPlan& held, const TableRecord& table, const TextLevelMap& levels,
                                 BlobLevelBits blob_bits);

}  // namespace zeq
