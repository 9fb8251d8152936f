// The page rewrite of a column drop over every cell kind: each position of
// a table with numbers, texts at raised levels, blobs with and without the
// wide bit, a vector and a geo point dropped in turn, and every row read
// back whole (the other cells unchanged, in their slots) before and after
// the commit; a deleted slot stays deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mutation/column_drop.h"
#include "schema/schema.h"
#include "storage/catalog_entry.h"
#include "table/row_test_support.h"
#include "table/rowmap_disk.h"

namespace zeq {
namespace {

using rowtest::Cell;
using rowtest::Row;

constexpr uint8_t kNumber = code_of(ColumnType::number);
constexpr uint8_t kText = code_of(ColumnType::text16);
constexpr uint8_t kBlob = code_of(ColumnType::blob);
constexpr uint8_t kVector = code_of(ColumnType::vector_f16_4k);
constexpr uint8_t kGeo = code_of(ColumnType::geo_point);

// Rebuilds the same row from i alone, so the test can make the expected row again at read time
// without keeping a copy. The moduli 5, 11, 3, 4 and 7 share no factor, which mixes long, short
// and absent cells: row 0 takes the first choice in every column, row 15 only in the second and
// fourth.
Row row_of(uint32_t i) {
  Row r;
  r.push_back(rowtest::fixed(8, static_cast<uint8_t>(i)));
  r.push_back(i % 5 == 0 ? rowtest::text(std::string(200 + i % 50, 't')) : rowtest::text("s" + std::to_string(i)));
  r.push_back(i % 11 == 0 ? rowtest::blob(6000, static_cast<uint8_t>(i)) : rowtest::blob(i % 300, 3));
  r.push_back(i % 3 == 0 ? rowtest::empty() : rowtest::fixed(8192, static_cast<uint8_t>(i)));
  r.push_back(i % 4 == 0 ? rowtest::none() : rowtest::geo(i * 0.5, -1.0 * i));
  r.push_back(rowtest::text(i % 7 == 0 ? std::string(900, 'x') : "end"));
  return r;
}

TEST(ColumnDropPages, EveryPositionOfEveryCellKind) {
  const char* names[] = {"n", "t1", "b1", "v", "g", "t2"};
  // A fresh database for each position, so no drop builds on an earlier one. The index serves both
  // as the entry in names and as the cell in row_of, so the two must keep one order.
  for (uint16_t drop = 0; drop < 6; ++drop) {
    SCOPED_TRACE(names[drop]);
    rowtest::RowDb f;
    Database& db = f.d();
    const uint16_t table =
        rowtest::add_table(db, "t", kIdRuleNone,
                           {{"n", kNumber}, {"t1", kText}, {"b1", kBlob}, {"v", kVector}, {"g", kGeo}, {"t2", kText}});
    constexpr uint32_t kRows = 90;
    // The reads below pass i as the row id, so the ids must run from 0 in the order of appending.
    for (uint32_t i = 0; i < kRows; ++i) ASSERT_TRUE(f.append(table, row_of(i)).status.ok()) << i;
    // Deleted before the drop, so the rewrite has a dead slot to carry over.
    ASSERT_TRUE(f.remove(table, 17).ok());
    ASSERT_TRUE(f.commit().ok());
    ASSERT_GE(rowtest::data_pages(db, table).size(), 2u) << "the rows must span pages";
    std::vector<RowMapEntry> before;
    // Entries are copied by value, as the drop may change the row map they come from.
    for (uint32_t i = 0; i < kRows; ++i) before.push_back(*rowmap_get(f.rowmap(table), i));
    {
      rowtest::Txn txn(db);
      ASSERT_TRUE(drop_column(db, f.rowmap(table), "t", names[drop], nullptr, nullptr).ok());
      txn.finish();
    }
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "in the transaction" : "committed");
      ASSERT_EQ(f.table(table).column_count, 5);
      for (uint32_t i = 0; i < kRows; ++i) {
        Row got;
        const Status s = f.read(table, i, &got);
        if (i == 17) {
          EXPECT_FALSE(s.ok()) << "a deleted row came back";
          continue;
        }
        ASSERT_TRUE(s.ok()) << "row " << i;
        Row want = row_of(i);
        want.erase(want.begin() + drop);
        EXPECT_TRUE(got == want) << "row " << i;
        // Only the slot is compared; the page number is free to change.
        EXPECT_EQ(rowmap_get(f.rowmap(table), i)->slot, before[i].slot) << "row " << i;
      }
      uint32_t live = 0;
      uint32_t dead = 0;
      for (uint32_t page : rowtest::data_pages(db, table)) {
        const CatalogEntry& e = *cat_get(db.catalog, page);
        const DataPageHead head = rowtest::stored_head(db, page);
        // The page head counts dead slots too, while the catalog keeps them apart.
        EXPECT_EQ(e.rows + e.dead, head.rows);
        EXPECT_EQ(head.stride, checked_page_stride(f.table(table), head));
        live += e.rows;
        dead += e.dead;
      }
      EXPECT_EQ(live, kRows - 1);
      EXPECT_EQ(dead, 1u);
      if (pass == 0) {
        ASSERT_TRUE(f.commit().ok());
      }
    }
  }
}

}  // namespace
}  // namespace zeq
