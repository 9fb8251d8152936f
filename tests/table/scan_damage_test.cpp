// Scans over pages whose heads disagree with their table or with the row
// map: a page whose rows would reach past the page at the table's row width,
// and a row the map places where the page has none, are refused by every
// scan (nothing outside the page is read, and no row is passed over); a
// stored text whose length passes its cell never matches.
#include <gtest/gtest.h>

#include "core/le_fields.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "table/rowmap_disk.h"
#include "table/table_page_support.h"
#include "table/table_pages.h"
#include "table/table_scans.h"

namespace zeq {
namespace {

using tabletest::Page;
using tabletest::PageStore;

struct DamagedPages : ::testing::Test {
  PageStore store{8};
  Schema schema;
  TableRowMap rowmap;
  uint16_t table = 0;

  void SetUp() override {
    ASSERT_TRUE(new_schema(0, &schema).ok());
    Outcome<uint16_t> t = schema_add_table(&schema, "forged", kTableKindOrdinary, kIdRuleNone);
    ASSERT_TRUE(t.status.ok());
    table = t.value;
    ASSERT_TRUE(schema_add_column(&schema, "forged", "s", 4).ok());
    ASSERT_TRUE(schema_add_column(&schema, "forged", "g", 13).ok());
    ASSERT_TRUE(new_table_rowmap(0, &rowmap).ok());
  }
  void TearDown() override {
    release_rowmap(rowmap);
    schema_free(&schema);
  }

  // A data page of `rows` rows written at `stride`, each with a text and a point.
  void put(uint32_t number, uint16_t rows, uint32_t stride, uint16_t text_length) {
    Page page = tabletest::zero_page();
    store_u16_le(page.size(), page.data(), 0, rows);
    store_u32_le(page.size(), page.data(), 2, stride);
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t* row = page.data() + 64 + uint64_t{r} * stride;
      std::memset(row + 2, 0, 16);  // every state 0: values
      if (stride >= 18 + 18 + 16) {
        store_u16_le(18, row + 18, 0, text_length);
        std::memset(row + 20, 'a', std::min<uint32_t>(text_length, 16));
        store_f64_le(16, row + 36, 0, 1.0);
        store_f64_le(16, row + 36, 8, 2.0);
      }
      ASSERT_TRUE(page_ref_set(rowmap, number, static_cast<uint16_t>(r), rowmap_entries_++).ok());
    }
    tabletest::stamp_head(page, number, table, kPageKindData);
    store.put(number, page, kPageKindData, table, 10 + number, false);
    store.entry(number).rows = rows;
  }
  uint64_t rowmap_entries_ = 0;

  Outcome<RowNumberList> raw(const uint8_t* operand, uint32_t length, ScanComparison op) {
    return scan_raw(store.file, store.holder, schema, rowmap, table, 0, op, operand, length, nullptr, nullptr, 0, 0, 0,
                    nullptr, nullptr);
  }
};

TEST_F(DamagedPages, RowsPastThePageAreRefused) {
  // The table's rows are 52 bytes; the head says 20, and 13,000 rows of 20
  // fit the row area while 13,000 rows of 52 would not.
  ASSERT_EQ(row_image_width(*schema_table_by_id(schema, table), nullptr, nullptr), 52u);
  put(2, 10, 52, 3);  // a sound page
  const uint8_t operand[] = {3, 0, 'a', 'a', 'a'};
  Outcome<RowNumberList> out = raw(operand, sizeof operand, ScanComparison::equal);
  ASSERT_TRUE(out.status.ok());
  EXPECT_EQ(out.value.count, 10u);
  row_list_free(&out.value);
  // The damaged page before it: no scan answers the sound page's rows alone.
  put(1, 13000, 20, 3);
  out = raw(operand, sizeof operand, ScanComparison::equal);
  EXPECT_EQ(out.status.code, ErrorCode::corrupted);
  EXPECT_EQ(out.value.rows, nullptr);
  out = scan_geo_box(store.file, store.holder, schema, rowmap, table, 1, -90, 90, -180, 180, nullptr, nullptr, 0);
  EXPECT_EQ(out.status.code, ErrorCode::corrupted);
  EXPECT_EQ(out.value.rows, nullptr);
  EXPECT_EQ(scan_table(store.file, store.holder, schema, rowmap, table, nullptr, nullptr, nullptr, nullptr, 0, 0,
                       nullptr, nullptr)
                .code,
            ErrorCode::corrupted);
}

// The row map places rows where the page has none: in a slot it deleted, or
// past its rows. Every scan answers the damage, never the other rows.
TEST_F(DamagedPages, RowsTheMapPlacesWhereThePageHasNoneAreRefused) {
  put(1, 10, 52, 3);
  const uint8_t operand[] = {3, 0, 'a', 'a', 'a'};
  auto scans_answer = [&](ErrorCode code, const char* what) {
    Outcome<RowNumberList> out = raw(operand, sizeof operand, ScanComparison::equal);
    EXPECT_EQ(out.status.code, code) << what << ", raw";
    row_list_free(&out.value);
    out = scan_geo_box(store.file, store.holder, schema, rowmap, table, 1, -90, 90, -180, 180, nullptr, nullptr, 0);
    EXPECT_EQ(out.status.code, code) << what << ", geo";
    row_list_free(&out.value);
    EXPECT_EQ(scan_table(store.file, store.holder, schema, rowmap, table, nullptr, nullptr, nullptr, nullptr, 0, 0,
                         nullptr, nullptr)
                  .code,
              code)
        << what << ", table";
  };
  scans_answer(ErrorCode::none, "sound");
  ASSERT_TRUE(page_ref_set(rowmap, 1, 12, rowmap_entries_++).ok());
  scans_answer(ErrorCode::corrupted, "a row past the page's rows");
  page_ref_clear(rowmap, 1, 12);
  scans_answer(ErrorCode::none, "sound again");
  Page page = tabletest::zero_page();
  ASSERT_TRUE(read_table_page(store.file, store.holder, 1, page).ok());
  page[64 + 3 * 52] = 1;  // slot 3 deleted, its reference kept
  tabletest::stamp_head(page, 1, table, kPageKindData);
  store.put(1, page, kPageKindData, table, 40, false);
  store.entry(1).rows = 10;
  scans_answer(ErrorCode::corrupted, "a row in a deleted slot");
}

TEST_F(DamagedPages, AStoredTextLongerThanItsCellNeverMatches) {
  put(1, 4, 52, 40);  // prefix 40 in an 18-byte cell
  for (uint8_t code = 0; code <= 5; ++code) {
    const uint8_t operand[] = {3, 0, 'a', 'a', 'a'};
    Outcome<RowNumberList> out = raw(operand, sizeof operand, static_cast<ScanComparison>(code));
    ASSERT_TRUE(out.status.ok());
    EXPECT_EQ(out.value.count, 0u) << int{code};
    row_list_free(&out.value);
  }
}

}  // namespace
}  // namespace zeq
