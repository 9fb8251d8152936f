#include "schema/row_cell_plan.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "core/text_fold.h"
#include "core/thread_scratch.h"

namespace zeq {

namespace {

// What a column's part of a plan is made from: the first eight name bytes as
// a word, the ninth, and the type and flags bytes as a word. A
// name equal to id under folding has two characters, so at most eight bytes:
// names alike in their first nine bytes are both id or both not.
struct ColumnShape {
  uint64_t name = 0;
  uint64_t type_flags = 0;
  char name_tail = 0;
};

struct ShapeMaskBytes {
  uint8_t bytes[8];
};
// Bytes 64 (type) and 70 (flags) of the record.
constexpr uint64_t kShapeMask = std::bit_cast<uint64_t>(ShapeMaskBytes{{0xFF, 0, 0, 0, 0, 0, 0xFF, 0}});
static_assert(offsetof(ColumnRecord, type) == 64 && offsetof(ColumnRecord, flags) == 70);

struct KeptPlan {
  const TableRecord* table = nullptr;
  const ColumnRecord* columns = nullptr;
  uint16_t column_count = 0;
  TextLevelMap levels;
  BlobLevelBits blob_bits = 0;
  ColumnShape shapes[kMaxColumns];
  RowCellPlan plan;
};

constexpr uint32_t kKeptPlans = 8;

struct KeptPlans {
  KeptPlan slots[kKeptPlans];
  uint32_t next = 0;
  uint32_t last = 0;
};

ColumnShape shape_of(const ColumnRecord& c) {
  ColumnShape s;
  std::memcpy(&s.name, c.name, sizeof s.name);
  std::memcpy(&s.type_flags, &c.type, sizeof s.type_flags);
  s.type_flags &= kShapeMask;
  s.name_tail = c.name[8];
  return s;
}

bool same_key(const KeptPlan& k, const TableRecord& table, const TextLevelMap& levels, BlobLevelBits blob_bits) {
  if (k.table != &table || k.columns != table.columns || k.column_count != table.column_count ||
      k.blob_bits != blob_bits || std::memcmp(k.levels.bytes, levels.bytes, sizeof levels.bytes) != 0) {
    return false;
  }
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnShape now = shape_of(table.columns[c]);
    const ColumnShape& kept_shape = k.shapes[c];
    if (now.name != kept_shape.name || now.type_flags != kept_shape.type_flags ||
        now.name_tail != kept_shape.name_tail) {
      return false;
    }
  }
  return true;
}

uint8_t level_of(const ColumnRecord& c, uint16_t column, const TextLevelMap& levels, BlobLevelBits blob_bits) {
  if (c.type >= 4 && c.type <= 6) return levels.get(column);
  if (c.type == code_of(ColumnType::blob)) return blob_bit(blob_bits, column) ? 1 : 0;
  return 0;
}

void make_plan(const TableRecord& table, const TextLevelMap& levels, BlobLevelBits blob_bits, RowCellPlan* plan) {
  *plan = RowCellPlan{};
  plan->column_count = table.column_count;
  uint32_t offset = kRowHeadBytes;
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    plan->offset[c] = offset;
    if (column.type != code_of(ColumnType::link)) {
      // A computed column reports its code's width though it stores none.
      plan->cell_width[c] = type_cell_width(column.type, level_of(column, c, levels, blob_bits));
      if ((column.flags & kColumnFlagComputed) == 0) {
        plan->stored |= uint64_t{1} << c;
        offset += plan->cell_width[c];
      }
    }
    if (name_equal(column.name, "id")) {
      plan->named_id |= uint64_t{1} << c;
      if (plan->id_column < 0) plan->id_column = static_cast<int16_t>(c);
    }
  }
  plan->width = offset;
}

}  // namespace

const RowCellPlan* row_cell_plan(const TableRecord& table, const TextLevelMap& levels, BlobLevelBits blob_bits) {
  if (table.columns == nullptr || table.column_count == 0 || table.column_count > kMaxColumns) return nullptr;
  // Kept per thread on the heap (a small host stack has no room for it);
  // without the block the callers take the plain layout functions.
  KeptPlans* held = thread_scratch<KeptPlans>();
  if (held == nullptr) return nullptr;
  KeptPlans& kept = *held;
  // The plan met last is asked first: a row's cells come in a run.
  if (same_key(kept.slots[kept.last], table, levels, blob_bits)) return &kept.slots[kept.last].plan;
  for (uint32_t i = 0; i < kKeptPlans; ++i) {
    if (i != kept.last && same_key(kept.slots[i], table, levels, blob_bits)) {
      kept.last = i;
      return &kept.slots[i].plan;
    }
  }
  kept.last = kept.next;
  KeptPlan& k = kept.slots[kept.next];
  kept.next = (kept.next + 1) % kKeptPlans;
  k.table = &table;
  k.columns = table.columns;
  k.column_count = table.column_count;
  k.levels = levels;
  k.blob_bits = blob_bits;
  for (uint16_t c = 0; c < table.column_count; ++c) k.shapes[c] = shape_of(table.columns[c]);
  make_plan(table, levels, blob_bits, &k.plan);
  return &k.plan;
}

ColumnLookup planned_id_column(const TableRecord& table) {
  const RowCellPlan* plan = row_cell_plan(table, TextLevelMap{}, 0);
  if (plan == nullptr) return find_id_column(table);
  if (plan->id_column < 0) return {};
  return {true, static_cast<uint16_t>(plan->id_column)};
}

CellView read_planned_cell(uint64_t row_length, const uint8_t* row, const TableRecord& table, const RowCellPlan& plan,
                           uint16_t column) {
  CellView view;
  if (row == nullptr || row_length < kRowHeadBytes || column >= table.column_count || column >= plan.column_count) {
    view.status = status_of(ErrorCode::invalid_argument);
    return view;
  }
  view.state = cell_state(kRowStatesBytes, row + kRowStatesOffset, column);
  if (table.columns[column].type == code_of(ColumnType::link)) return view;
  view.width = plan.cell_width[column];
  if (view.state != CellState::value || (plan.stored >> column & 1) == 0) return view;
  const uint64_t offset = plan.offset[column];
  if (offset + view.width > row_length) {
    view.status = status_of(ErrorCode::corrupted);
    return view;
  }
  view.length = view.width;
  view.data = row + offset;
  return view;
}

}  // namespace zeq
