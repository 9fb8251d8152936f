// A table's row-map length and next id ride in the catalog entry of its last
// stored row-map page, so that a commit that only appends rows writes no
// table record; the open takes the larger of those and the record's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db_test_support.h"
#include "table/rowmap_disk.h"

namespace zeq {
namespace {

using dbtest::append_rows;
using dbtest::ScopedDatabase;
using dbtest::ScratchDir;

uint16_t table_t(Database& db) { return schema_table_by_name(db.schema, "t")->id; }

TEST(CarriedCounters, AppendsCommitWithoutTheTableRecordAndReopenWithTheirCounters) {
  ScratchDir dir;
  const std::string path = dir.file("c.zeq");
  dbtest::make_forty_row_base(path, 1);
  uint32_t schema_page = 0;
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    schema_page = db->header.schema_page;
    for (uint32_t k = 0; k < 3; ++k) {
      ASSERT_TRUE(append_rows(*db, "t", 2, 100 + 10 * k).ok());
      schema_table_by_name(db->schema, "t")->next_id = 500 + k;
      ASSERT_TRUE(dbtest::commit_all(*db).ok()) << thread_last_error().message;
      EXPECT_EQ(db->header.schema_page, schema_page) << "commit " << k << " wrote the table record";
    }
  }
  for (bool read_only : {false, true}) {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), read_only, &*db).ok());
    const TableRecord* t = schema_table_by_name(db->schema, "t");
    EXPECT_EQ(t->rowmap_length, 46u);
    EXPECT_EQ(t->next_id, 502u);
    EXPECT_EQ(dbtest::covered_rows(*db, t->id), 46u);
    EXPECT_EQ(dbtest::read_row(*db, t->id, 45), dbtest::make_row(*t, 121));
    // The record the file holds is the one written with the table.
    EXPECT_EQ(db->header.schema_page, schema_page);
  }
}

// An older writer left row-map entries without counters: the table record
// rules, and the first save of this build stamps them.
TEST(CarriedCounters, EntriesWithoutCountersOpenByTheTableRecord) {
  ScratchDir dir;
  const std::string path = dir.file("old.zeq");
  dbtest::make_forty_row_base(path, 1);
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    TableRecord* t = schema_table_by_name(db->schema, "t");
    t->next_id = 77;
    ASSERT_TRUE(write_schema_pages(*db).ok());
    for (uint32_t page = 0; page < catalog_entry_count(db->catalog); ++page) {
      if (cat_get(db->catalog, page)->kind != kPageKindRowMap) continue;
      CatalogEntry* entry = cat_mut(db->catalog, page);
      std::memset(entry->summary, 0, sizeof entry->summary);
    }
    ASSERT_TRUE(commit_database(*db).ok());
  }
  {
    ScopedDatabase db;
    ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
    const TableRecord* t = schema_table_by_name(db->schema, "t");
    EXPECT_EQ(carried_rowmap_counters(db->catalog.current, t->id).covered, 0u);
    EXPECT_EQ(t->rowmap_length, 40u);
    EXPECT_EQ(t->next_id, 77u);
    EXPECT_EQ(dbtest::covered_rows(*db, t->id), 40u);
    ASSERT_TRUE(append_rows(*db, "t", 1, 300).ok());
    ASSERT_TRUE(dbtest::commit_all(*db).ok());
    EXPECT_EQ(carried_rowmap_counters(db->catalog.current, t->id).covered, 41u);
    EXPECT_EQ(carried_rowmap_counters(db->catalog.current, t->id).next_id, 77u);
  }
  ScopedDatabase db;
  ASSERT_TRUE(open_database(path.c_str(), false, &*db).ok());
  EXPECT_EQ(schema_table_by_name(db->schema, "t")->rowmap_length, 41u);
  EXPECT_EQ(dbtest::covered_rows(*db, table_t(*db)), 41u);
}

// The rule at open, over hand-made entries: of the entries that carry
// counters, the one with the largest count (an earlier last page holds
// fewer), each counter no lower than the record's.
TEST(CarriedCounters, TheOpenTakesTheLargestCountAndNoLowerThanTheRecord) {
  CatalogHolder holder;
  ASSERT_TRUE(catalog_holder_init(holder, 8).ok());
  struct Made {
    uint32_t page;
    uint16_t owner;
    uint64_t covered;
    uint64_t next_id;
  };
  const Made made[] = {
      {1, 3, 37448, 90000},  // the last page once, before the map grew
      {2, 3, 40000, 41000},  // the last page now
      {3, 3, 0, 0},          // a page written before counters were carried
      {4, 5, 12, 13},        // another table's
  };
  for (const Made& m : made) {
    catalog_set_page_owner(holder, m.page, kPageKindRowMap, m.owner);
    CatalogEntry* entry = cat_mut(holder, m.page);
    store_u64_le(16, entry->summary, 0, m.covered);
    store_u64_le(16, entry->summary, 8, m.next_id);
  }
  ASSERT_TRUE(catalog_rebuild_index(holder));
  const RowMapCounters carried = carried_rowmap_counters(holder.current, 3);
  EXPECT_EQ(carried.covered, 40000u);
  EXPECT_EQ(carried.next_id, 41000u);
  EXPECT_EQ(carried_rowmap_counters(holder.current, 9).covered, 0u);

  Schema schema;
  ASSERT_TRUE(schema_add_table(&schema, "a", kTableKindOrdinary, kIdRuleAuto).status.ok());  // id 1
  ASSERT_TRUE(schema_add_table(&schema, "b", kTableKindOrdinary, kIdRuleAuto).status.ok());  // id 2
  ASSERT_TRUE(schema_add_table(&schema, "c", kTableKindOrdinary, kIdRuleAuto).status.ok());  // id 3
  ASSERT_TRUE(schema_add_table(&schema, "d", kTableKindOrdinary, kIdRuleAuto).status.ok());  // id 4
  ASSERT_TRUE(schema_add_table(&schema, "e", kTableKindOrdinary, kIdRuleAuto).status.ok());  // id 5
  TableRecord* c = schema_table_by_id(schema, 3);
  c->rowmap_length = 39000;
  c->next_id = 50000;  // a larger record value stands
  TableRecord* e = schema_table_by_id(schema, 5);
  e->rowmap_length = 20;  // a record written later by an older writer
  e->next_id = 0;
  take_carried_rowmap_counters(holder.current, schema);
  EXPECT_EQ(c->rowmap_length, 40000u);
  EXPECT_EQ(c->next_id, 50000u);
  EXPECT_EQ(e->rowmap_length, 20u);
  EXPECT_EQ(e->next_id, 13u);
  EXPECT_EQ(schema_table_by_id(schema, 4)->rowmap_length, 1u);
  EXPECT_EQ(schema_table_by_id(schema, 4)->next_id, 1u);
  schema_free(&schema);
  catalog_holder_release(holder);
}

}  // namespace
}  // namespace zeq
