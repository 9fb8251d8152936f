#include "schema/row_cell_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "schema/row_image.h"
#include "schema/schema.h"

namespace zeq {
namespace {

struct PlanTable {
  Schema schema;
  uint16_t id = 0;

  PlanTable(const std::vector<uint8_t>& codes, const std::vector<uint8_t>& flags,
            const std::vector<std::string>& names) {
    EXPECT_TRUE(new_schema(0, &schema).ok());
    std::vector<SystemColumnSpec> specs;
    for (size_t i = 0; i < codes.size(); ++i) {
      // A link is made a boolean and turned into a link below (no target table here).
      specs.push_back(
          {names[i].c_str(), codes[i] == 0 ? uint8_t{3} : codes[i], i < flags.size() ? flags[i] : uint8_t{0}, 0, 0, 0});
    }
    Outcome<uint16_t> made = create_table(&schema, "t", kTableKindOrdinary, 0, specs.data(),
                                          static_cast<uint16_t>(specs.size()));
    EXPECT_TRUE(made.status.ok()) << static_cast<int>(made.status.code);
    id = made.value;
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == 0) table().columns[i].type = 0;
    }
  }
  ~PlanTable() { schema_free(&schema); }
  TableRecord& table() { return *schema_table_by_id(schema, id); }
};

// Every plan answer against the plain layout functions, on a row whose
// every cell holds a value.
void expect_plan_matches(const TableRecord& table, const TextLevelMap& levels, BlobLevelBits bits) {
  const RowCellPlan* plan = row_cell_plan(table, levels, bits);
  ASSERT_NE(plan, nullptr);
  const uint32_t width = row_image_width(table, &levels, &bits);
  EXPECT_EQ(plan->width, width);
  std::vector<uint8_t> row(width, 0);
  std::memset(row.data() + kRowStatesOffset, 0, kRowStatesBytes);  // state 0: a value in every cell
  const ColumnLookup id = find_id_column(table);
  EXPECT_EQ(plan->id_column, id.found ? static_cast<int16_t>(id.index) : int16_t{-1});
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    const bool link = column.type == 0;
    const bool computed = (column.flags & kColumnFlagComputed) != 0;
    const uint8_t level = column.type >= 4 && column.type <= 6 ? levels.get(c)
                          : column.type == 14                  ? (blob_bit(bits, c) ? 1 : 0)
                                                               : 0;
    const uint32_t want_width = link ? 0 : type_cell_width(column.type, level);
    const uint8_t* want_data = link || computed ? nullptr : row.data() + cell_offset(table, c, &levels, &bits);
    for (const bool planned : {true, false}) {
      const CellView got = planned ? read_planned_cell(width, row.data(), table, *plan, c)
                                   : read_row_cell(width, row.data(), table, &levels, c, &bits);
      EXPECT_TRUE(got.status.ok()) << "column " << c;
      EXPECT_EQ(got.data, want_data) << "column " << c;
      EXPECT_EQ(got.length, want_data != nullptr ? want_width : 0u) << "column " << c;
      EXPECT_EQ(got.width, want_width) << "column " << c;
      EXPECT_EQ(got.state, CellState::value) << "column " << c;
      if (want_data != nullptr) {
        EXPECT_EQ(column_cell_width(table, c, &levels, &bits), want_width);
      }
    }
  }
  // A row shorter than the layout: 70001 for the last stored cell.
  uint16_t last = static_cast<uint16_t>(table.column_count - 1);
  while (last > 0 && (table.columns[last].type == 0 || (table.columns[last].flags & kColumnFlagComputed) != 0)) --last;
  EXPECT_EQ(read_planned_cell(width - 1, row.data(), table, *plan, last).status.code, ErrorCode::corrupted);
}

TEST(RowCellPlan, AnswersLikeTheLayoutFunctions) {
  // id, text levels, a link (no bytes), a computed column (no bytes), a blob.
  PlanTable t({1, 4, 0, 1, 5, 14, 10, 6}, {0, 0, 0, kColumnFlagComputed, 0, 0, 0, 0},
              {"id", "name", "owner", "double", "note", "picture", "at", "body"});
  TextLevelMap levels;
  expect_plan_matches(t.table(), levels, 0);
  levels.set(1, 2);
  levels.set(4, 3);
  expect_plan_matches(t.table(), levels, 0);
  expect_plan_matches(t.table(), levels, BlobLevelBits{1} << 5);
  levels.set(7, 1);
  expect_plan_matches(t.table(), levels, BlobLevelBits{1} << 5);
}

TEST(RowCellPlan, FollowsColumnsChangedInPlace) {
  PlanTable t({1, 4, 1}, {}, {"id", "name", "amount"});
  TextLevelMap levels;
  expect_plan_matches(t.table(), levels, 0);
  // The same records with another type, a computed flag, the id name moved:
  // the kept plan must not answer for them.
  t.table().columns[1].type = 6;
  expect_plan_matches(t.table(), levels, 0);
  t.table().columns[2].flags |= kColumnFlagComputed;
  expect_plan_matches(t.table(), levels, 0);
  std::memcpy(t.table().columns[0].name, "ix", 3);
  std::memcpy(t.table().columns[2].name, "id", 3);
  expect_plan_matches(t.table(), levels, 0);
  EXPECT_EQ(row_cell_plan(t.table(), levels, 0)->id_column, 2);
  EXPECT_EQ(planned_id_column(t.table()).index, 2);
  std::memcpy(t.table().columns[2].name, "iz", 3);
  EXPECT_FALSE(planned_id_column(t.table()).found);
}

TEST(RowCellPlan, ANewTableInTheSameRecordsGetsItsOwnPlan) {
  // Freed and made again, the new records may sit where the old ones did.
  for (int round = 0; round < 4; ++round) {
    const bool wide = round % 2 == 1;
    PlanTable t({1, static_cast<uint8_t>(wide ? 7 : 4), 8}, {}, {"id", "text", "day"});
    expect_plan_matches(t.table(), TextLevelMap{}, 0);
  }
}

TEST(RowCellPlan, NoPlanWithoutColumns) {
  TableRecord empty{};
  EXPECT_EQ(row_cell_plan(empty, TextLevelMap{}, 0), nullptr);
}

}  // namespace
}  // namespace zeq
