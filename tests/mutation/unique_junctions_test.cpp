// Unique groups and link junctions: the group's checks and its restore after
// a failed row check, junction names and their numbered form, and the upkeep
// of the mask and the junctions when a column is dropped.
#include <gtest/gtest.h>

#include "mutation/unique_junctions.h"
#include "mutation_support.h"
#include "schema/schema.h"

namespace zeq {
namespace {

using mutationtest::ScratchDatabase;

TEST(UniqueGroup, ChecksFlagsAndRestore) {
  ScratchDatabase s;
  Database& db = s.d();
  const uint16_t t = dbtest::add_table(db, "t", {{"n", 1}, {"s", 6}, {"b", 14}, {"f", 3}});
  ASSERT_NE(t, 0);
  const char* ns[] = {"s"};
  const uint8_t exact1[] = {1};
  ASSERT_TRUE(set_unique_group(db, "t", ns, 1, false, exact1).ok());
  TableRecord* r = schema_table_by_id(db.schema, t);
  EXPECT_EQ(r->unique_group, 2u);
  EXPECT_EQ(r->columns[1].flags & 0x80, 0x80);
  // Without exact flags the members keep theirs.
  const char* two[] = {"N", "s"};
  ASSERT_TRUE(set_unique_group(db, "t", two, 2, false, nullptr).ok());
  EXPECT_EQ(r->unique_group, 3u);
  EXPECT_EQ(r->columns[1].flags & 0x80, 0x80);
  struct Case {
    const char* name;
    uint8_t exact;
    ErrorCode code;
  };
  const Case refused[] = {{"b", 0, ErrorCode::invalid_argument},
                          {"n", 1, ErrorCode::invalid_argument},
                          {"nope", 0, ErrorCode::column_not_found}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const char* names[] = {"f", c.name};
    const uint8_t exact[] = {0, c.exact};
    EXPECT_EQ(set_unique_group(db, "t", names, 2, false, exact).code, c.code);
    EXPECT_EQ(r->unique_group, 3u);
  }
  EXPECT_EQ(set_unique_group(db, "nope", two, 2, false, nullptr).code, ErrorCode::table_not_found);
  EXPECT_EQ(set_unique_group(db, nullptr, two, 2, false, nullptr).code, ErrorCode::invalid_argument);
  EXPECT_EQ(set_unique_group(db, "t", nullptr, 2, false, nullptr).code, ErrorCode::invalid_argument);
  EXPECT_EQ(set_unique_group(db, "t", two, 65, false, nullptr).code, ErrorCode::invalid_argument);
  // Two rows that share n and s: the row check refuses and puts things back.
  const std::vector<uint8_t> row = dbtest::make_row(*r, 7);
  uint64_t number = 0;
  ASSERT_TRUE(dbtest::append_row(db, t, row, &number).ok());
  ASSERT_TRUE(dbtest::append_row(db, t, row, &number).ok());
  r = schema_table_by_id(db.schema, t);
  const char* nf[] = {"n", "s"};
  const uint8_t exact_off[] = {0, 0};
  EXPECT_EQ(set_unique_group(db, "t", nf, 2, true, exact_off).code, ErrorCode::already_exists);
  r = schema_table_by_id(db.schema, t);
  EXPECT_EQ(r->unique_group, 3u);
  EXPECT_EQ(r->columns[1].flags & 0x80, 0x80);
  // Without the check (a new table) the group is set; count 0 clears it.
  ASSERT_TRUE(set_unique_group(db, "t", nf, 2, false, exact_off).ok());
  EXPECT_EQ(r->columns[1].flags & 0x80, 0);
  ASSERT_TRUE(set_unique_group(db, "t", nullptr, 0, true, nullptr).ok());
  EXPECT_EQ(r->unique_group, 0u);
}

TEST(LinkJunctions, NamesAndNumberedForm) {
  ScratchDatabase s;
  Schema& schema = s.d().schema;
  const uint16_t target = dbtest::add_table(s.d(), "target", {{"n", 1}});
  const uint16_t t = dbtest::add_table(s.d(), "t", {{"a", 1}, {"b", 1}});
  ASSERT_NE(t, 0);
  ASSERT_TRUE(schema_add_link_junction(schema, "t", "first_link", target, 3).ok());
  char expected[32];
  std::snprintf(expected, sizeof expected, "_jct_%u_2", unsigned{t});
  const TableRecord* j = schema_table_by_name(schema, expected);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->kind, kTableKindJunction);
  EXPECT_EQ(j->junction_owner, t);
  EXPECT_EQ(j->junction_column, 2);
  const TableRecord* r = schema_table_by_id(schema, t);
  EXPECT_EQ(r->columns[2].type, 0);
  EXPECT_EQ(r->columns[2].link_target, target);
  EXPECT_EQ(r->columns[2].max_links, 3);
  // A taken name gets the numbered form.
  std::snprintf(expected, sizeof expected, "_jct_%u_3", unsigned{t});
  ASSERT_TRUE(schema_add_table(&schema, expected, kTableKindSystem, 0).status.ok());
  ASSERT_TRUE(schema_add_link_junction(schema, "t", "second_link", target, 0).ok());
  std::snprintf(expected, sizeof expected, "_jct_%u_3_2", unsigned{t});
  EXPECT_NE(schema_table_by_name(schema, expected), nullptr);
  EXPECT_EQ(schema_add_link_junction(schema, "nope", "x_link", target, 0).code, ErrorCode::table_not_found);
  EXPECT_EQ(schema_add_link_junction(schema, nullptr, "x_link", target, 0).code, ErrorCode::invalid_argument);
  // Dropping position 2 moves the junction of position 3 down, names unchanged.
  schema_shift_junction_columns(schema, t, 2);
  EXPECT_EQ(schema_table_by_name(schema, expected)->junction_column, 2);
}

TEST(UniqueMask, DropBit) {
  struct Case {
    uint64_t mask;
    uint16_t dropped;
    uint64_t expected;
  };
  const Case cases[] = {{0b10010, 2, 0b1010}, {0b10010, 1, 0},
                        {0b10010, 0, 0b1001}, {uint64_t{1} << 63, 10, uint64_t{1} << 62},
                        {0b1, 64, 0b1},       {uint64_t{1} << 63, 63, 0}};
  for (const Case& c : cases) {
    uint64_t m = c.mask;
    unique_mask_drop_bit(&m, c.dropped);
    EXPECT_EQ(m, c.expected) << c.mask << " " << c.dropped;
  }
}

}  // namespace
}  // namespace zeq
