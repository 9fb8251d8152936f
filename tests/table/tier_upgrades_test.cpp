// Text tier and blob level arithmetic: strides, kept and moved rows of full
// pages, row-map entries following moved rows, raise-then-lower round trips,
// and the refusals.
#include "table/tier_upgrades.h"

#include <gtest/gtest.h>

#include "table/row_test_support.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"

namespace zeq {
namespace {

using namespace rowtest;

// Each test builds a table through the fixture's RowDb, changes one column's text tier or blob
// level on one page, then compares stored page heads, catalog counts, row-map entries and re-read
// rows with figures worked out by hand. The wrappers only gather the database parts the real calls
// take. Their outcome carries the page the kept rows ended on, so a test goes on with that value
// or lists the pages again. Rows are read before and after a change, because a layout change must
// never alter a cell.
struct Upgrades : ::testing::Test {
  RowDb db;

  Outcome<uint32_t> raise(uint16_t table, uint32_t page, uint16_t column, uint8_t level) {
    Database& d = db.d();
    return upgrade_text_tier(d.file, d.header, d.catalog, d.schema, db.rowmap(table), table, page, column, level);
  }
  Outcome<uint32_t> lower(uint16_t table, uint32_t page, uint16_t column, uint8_t level) {
    Database& d = db.d();
    return lower_text_tier(d.file, d.header, d.catalog, d.schema, db.rowmap(table), table, page, column, level);
  }
  Outcome<uint32_t> widen_blob(uint16_t table, uint32_t page, uint16_t column) {
    Database& d = db.d();
    return upgrade_blob_level(d.file, d.header, d.catalog, d.schema, db.rowmap(table), table, page, column);
  }
  std::vector<Row> read_all(uint16_t table, uint64_t n) {
    // The expectations don't stop the loop, since a gtest assertion that returns early can't be
    // used in a function with a result. Each failed read is reported under its row number and the
    // vector still has n entries.
    std::vector<Row> rows(n);
    for (uint64_t r = 0; r < n; ++r) EXPECT_TRUE(db.read(table, r, &rows[r]).ok()) << r;
    return rows;
  }
  // Checks the map in both directions: row to page and slot, then that page and slot back to the
  // same row. A move that updates just one side fails here even when reads by row still work. Rows
  // without a page are skipped, and a slot must lie below the row count in the stored head.
  void expect_entries_sound(uint16_t table, uint64_t n) {
    for (uint64_t r = 0; r < n; ++r) {
      const RowMapEntry* e = rowmap_get(db.rowmap(table), r);
      ASSERT_NE(e, nullptr);
      if (e->page == kRowMapNoPage) continue;
      PageRefLookup ref = rowmap_get_page_ref(db.rowmap(table), e->page, e->slot);
      EXPECT_TRUE(ref.found && ref.row == r) << r;
      EXPECT_LT(e->slot, stored_head(db.d(), e->page).rows) << r;
    }
  }
};

// 18 + 18 + 130 + 34 = 200 bytes a row at the narrowest layout.
TEST_F(Upgrades, RaisingKeepsEveryRowWhenTheWiderPageHoldsThem) {
  const uint16_t t = add_table(db.d(), "narrow", kIdRuleNone, {{"s", 4}, {"m", 6}, {"k", 5}});
  ASSERT_EQ(row_image_width(db.table(t), nullptr, nullptr), 200u);
  for (uint32_t i = 0; i < 100; ++i) {
    // Lengths run from 0 to 16 bytes, so the longest text exactly fills a string16 cell of 2 + 16
    // bytes. This is what later allows the column to go back to tier 0.
    ASSERT_TRUE(db.append(t, {text(std::string(i % 17, 'a' + i % 26)), text("m"), text("k")}).status.ok());
  }
  std::vector<uint32_t> pages = data_pages(db.d(), t);
  ASSERT_EQ(pages.size(), 1u);
  const std::vector<Row> before = read_all(t, 100);
  Outcome<uint32_t> landed = raise(t, pages[0], 0, 3);
  ASSERT_TRUE(landed.status.ok());
  DataPageHead head = stored_head(db.d(), landed.value);
  // Raising string16 to string1024 widens the cell from 18 to 1026 bytes, so the stride grows by
  // 1008, from 200 to 1208. The 262080 usable bytes then hold 216 rows, and all 100 can stay on
  // one page.
  EXPECT_EQ(head.stride, 1208u);
  EXPECT_EQ(head.rows, 100u);
  EXPECT_EQ(head.levels.get(0), 3u);
  EXPECT_EQ(data_pages(db.d(), t).size(), 1u);
  EXPECT_EQ(cat_get(db.d().catalog, landed.value)->free, 262080u - 100u * 1208u);
  EXPECT_EQ(read_all(t, 100), before);

  // A raise to the level it has, or below, writes nothing.
  const uint32_t entries = catalog_entry_count(db.d().catalog);
  Outcome<uint32_t> same = raise(t, landed.value, 0, 2);
  ASSERT_TRUE(same.status.ok());
  EXPECT_EQ(same.value, landed.value);
  EXPECT_EQ(catalog_entry_count(db.d().catalog), entries);

  // Lowering back keeps every text byte for byte.
  std::vector<uint8_t> page(kPageBytes);
  ASSERT_TRUE(read_table_page(db.d().file, db.d().catalog, landed.value, page.size(), page.data()).ok());
  // The tier needed comes from the texts really stored, not from the page's present level: column
  // 0 sits at level 3 here but needs 0.
  EXPECT_EQ(page_text_tier_needed(page.data(), db.table(t), head.levels, 0, head.stride), 0u);
  // The declared type is the floor. Column 2 is a string32 holding one byte, yet the answer is 1
  // and not 0.
  EXPECT_EQ(page_text_tier_needed(page.data(), db.table(t), head.levels, 2, head.stride), 1u);
  Outcome<uint32_t> lowered = lower(t, landed.value, 0, 0);
  ASSERT_TRUE(lowered.status.ok());
  EXPECT_EQ(stored_head(db.d(), lowered.value).stride, 200u);
  EXPECT_EQ(read_all(t, 100), before);
  // The column is already at tier 0, so lowering it to 1 must not widen it; the same page comes
  // back.
  Outcome<uint32_t> no_lower = lower(t, lowered.value, 0, 1);
  EXPECT_EQ(no_lower.value, lowered.value);
  ASSERT_TRUE(db.commit().ok());
  EXPECT_EQ(read_all(t, 100), before);
}

// 18 + 18 + 1026 + 7 x 130 + 4 + 3 + 7 + 9 + 1 + 4 = 2000 bytes a row.
TEST_F(Upgrades, AFullPageMovesItsTailInOrderToAPageOfTheOldLayout) {
  const uint16_t t = add_table(db.d(), "wide", kIdRuleNone,
                               {{"s", 4},
                                {"l", 7},
                                {"m1", 6},
                                {"m2", 6},
                                {"m3", 6},
                                {"m4", 6},
                                {"m5", 6},
                                {"m6", 6},
                                {"m7", 6},
                                {"d", 8},
                                {"ti", 9},
                                {"dt", 10},
                                {"ms", 11},
                                {"b", 3},
                                {"d2", 8}});
  // At 2000 bytes a row the page takes 262080 / 2000 = 131 rows, which is why the loop below
  // appends exactly 131: the page must be full for the raise to push rows out.
  ASSERT_EQ(row_image_width(db.table(t), nullptr, nullptr), 2000u);
  Row proto(15, fixed(1, 0));
  for (uint32_t i = 0; i < 131; ++i) {
    Row row = proto;
    row[0] = text(std::to_string(i));
    row[1] = text(std::string(i * 7 % 1000, 'q'));
    for (uint16_t c = 2; c < 9; ++c) row[c] = text(std::string(c + i % 100, 'm'));
    row[9] = fixed(4, static_cast<uint8_t>(i));
    row[10] = fixed(3, static_cast<uint8_t>(i));
    row[11] = fixed(7, static_cast<uint8_t>(i));
    row[12] = fixed(9, static_cast<uint8_t>(i));
    row[13] = fixed(1, static_cast<uint8_t>(i));
    // Every fifth row has no value in the last column, so the moved rows carry cell states as well
    // as bytes.
    row[14] = i % 5 == 0 ? none() : fixed(4, static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(db.append(t, row).status.ok());
  }
  ASSERT_TRUE(db.remove(t, 100).ok());  // a deleted slot moves with the tail
  ASSERT_TRUE(db.commit().ok());
  std::vector<uint32_t> pages = data_pages(db.d(), t);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(stored_head(db.d(), pages[0]).rows, 131u);
  std::vector<Row> before(131);
  for (uint64_t r = 0; r < 131; ++r) {
    if (r != 100) {
      ASSERT_TRUE(db.read(t, r, &before[r]).ok());
    }
  }

  // The appends and the delete are committed before this transaction opens, so the rollback at the
  // end undoes the raise alone.
  Txn txn(db.d());
  Outcome<uint32_t> landed = raise(t, pages[0], 0, 3);
  ASSERT_TRUE(landed.status.ok());
  DataPageHead head = stored_head(db.d(), landed.value);
  EXPECT_EQ(head.stride, 3008u);
  // The stride grows to 2000 + 1008 = 3008, and 262080 / 3008 leaves room for 87 rows. The other
  // 131 - 87 = 44 go to a second page, which keeps the old stride and level because its rows gain
  // nothing from the wider cell.
  EXPECT_EQ(head.rows, 87u);
  pages = data_pages(db.d(), t);
  ASSERT_EQ(pages.size(), 2u);
  // The order of the page list isn't relied on: the tail is whichever page the raise didn't
  // return.
  const uint32_t tail = pages[0] == landed.value ? pages[1] : pages[0];
  DataPageHead tail_head = stored_head(db.d(), tail);
  EXPECT_EQ(tail_head.rows, 44u);
  EXPECT_EQ(tail_head.stride, 2000u);
  EXPECT_EQ(tail_head.levels.get(0), 0u);
  for (uint64_t r = 87; r < 131; ++r) {
    if (r == 100) continue;
    const RowMapEntry* e = rowmap_get(db.rowmap(t), r);
    EXPECT_EQ(e->page, tail);
    // The tail keeps its order, so row 87 takes slot 0 and row 130 slot 43. The deleted row 100
    // still takes slot 13; closing that gap would shift each later row by one.
    EXPECT_EQ(e->slot, r - 87);
  }
  EXPECT_EQ(cat_get(db.d().catalog, landed.value)->rows, 87u);
  // The catalog counts live and dead rows apart, 43 + 1, while the page head counts all 44 slots.
  // Free space follows the slots, so the dead one is still charged its 2000 bytes.
  EXPECT_EQ(cat_get(db.d().catalog, tail)->rows, 43u);
  EXPECT_EQ(cat_get(db.d().catalog, tail)->dead, 1u);
  EXPECT_EQ(cat_get(db.d().catalog, tail)->free, 262080u - 44u * 2000u);
  expect_entries_sound(t, 131);
  for (uint64_t r = 0; r < 131; ++r) {
    Row now;
    if (r == 100) {
      EXPECT_EQ(db.read(t, r, &now).code, ErrorCode::not_found);
      continue;
    }
    ASSERT_TRUE(db.read(t, r, &now).ok());
    EXPECT_EQ(now, before[r]) << r;
  }
  // The rollback puts the one page back.
  txn.rollback();
  EXPECT_EQ(data_pages(db.d(), t).size(), 1u);
  for (uint64_t r = 0; r < 131; ++r) {
    Row now;
    if (r != 100) {
      ASSERT_TRUE(db.read(t, r, &now).ok());
      EXPECT_EQ(now, before[r]);
    }
  }
}

TEST_F(Upgrades, BlobLevelHalvesABlobOnlyPage) {
  const uint16_t t = add_table(db.d(), "blobs", kIdRuleNone, {{"bl", 14}});
  // The narrow blob cell takes 4096 bytes and the rest of the row 18, which gives 262080 / 4114 =
  // 63 rows to a full page. The longest blob appended is 62 * 60 = 3720 bytes, so no append widens
  // the page early.
  ASSERT_EQ(row_image_width(db.table(t), nullptr, nullptr), 4114u);
  for (uint32_t i = 0; i < 63; ++i) ASSERT_TRUE(db.append(t, {blob(i * 60, static_cast<uint8_t>(i))}).status.ok());
  std::vector<uint32_t> pages = data_pages(db.d(), t);
  ASSERT_EQ(pages.size(), 1u);
  const std::vector<Row> before = read_all(t, 63);
  Outcome<uint32_t> landed = widen_blob(t, pages[0], 0);
  ASSERT_TRUE(landed.status.ok());
  // The wide cell takes 8192 bytes, so the stride is 8210 and 31 rows stay. The other 32 move to a
  // second page.
  EXPECT_EQ(stored_head(db.d(), landed.value).stride, 8210u);
  EXPECT_EQ(stored_head(db.d(), landed.value).rows, 31u);
  EXPECT_EQ(data_pages(db.d(), t).size(), 2u);
  EXPECT_EQ(read_all(t, 63), before);
  expect_entries_sound(t, 63);
  Outcome<uint32_t> again = widen_blob(t, landed.value, 0);
  EXPECT_EQ(again.value, landed.value);
}

TEST_F(Upgrades, AppendsWidenForA4095ByteBlobAndKeepCellsBesideAComputedColumn) {
  const uint16_t t = add_table(db.d(), "mixed", kIdRuleNone,
                               {{"a", 5}, {"c", 1, kColumnFlagComputed}, {"bl", 14}, {"z", 8}});
  // A blob of 4094 bytes plus its 2-byte length exactly fills the narrow 4096-byte cell. One byte
  // more, in the next append, forces the wide level.
  ASSERT_TRUE(db.append(t, {text("first"), empty(), blob(4094, 1), fixed(4, 9)}).status.ok());
  uint32_t page = data_pages(db.d(), t)[0];
  EXPECT_EQ(stored_head(db.d(), page).blob_bits, 0u);
  ASSERT_TRUE(db.append(t, {text("second"), empty(), blob(4095, 2), fixed(4, 8)}).status.ok());
  // The page is looked up again because the widening append may have put the rows on another page.
  page = data_pages(db.d(), t)[0];
  // Blob bits are indexed by column number, and the computed column at 1 keeps its number, so the
  // blob is bit 2.
  EXPECT_EQ(stored_head(db.d(), page).blob_bits, 1u << 2);
  Row r0;
  ASSERT_TRUE(db.read(t, 0, &r0).ok());
  EXPECT_EQ(r0[0].bytes, text("first").bytes);
  EXPECT_EQ(r0[2].bytes, blob(4094, 1).bytes);
  EXPECT_EQ(r0[3].bytes, fixed(4, 9).bytes);
  // An update of a string32 to 100 bytes raises its level to string128.
  ASSERT_TRUE(db.update(t, 0, {text(std::string(100, 'u')), empty(), blob(3, 3), fixed(4, 1)}).ok());
  const RowMapEntry* e = rowmap_get(db.rowmap(t), 0);
  EXPECT_EQ(stored_head(db.d(), e->page).levels.get(0), 2u);
  ASSERT_TRUE(db.read(t, 0, &r0).ok());
  EXPECT_EQ(r0[0].bytes, text(std::string(100, 'u')).bytes);
}

TEST_F(Upgrades, RefusalsAndTheLevelHelpers) {
  const uint16_t t = add_table(db.d(), "kinds", kIdRuleNone, {{"s", 4}, {"l", 7}, {"n", 1}, {"bl", 14}});
  ASSERT_TRUE(db.append(t, {text("x"), text("y"), fixed(8, 1), blob(1, 1)}).status.ok());
  const uint32_t page = data_pages(db.d(), t)[0];
  // The calls run while the array is being filled, in the order written. Later cases reuse the
  // same page number, so they count on earlier refusals not having moved the page.
  const struct {
    const char* what;
    Outcome<uint32_t> got;
    ErrorCode code;
  } cases[] = {
      {"string1024", raise(t, page, 1, 3), ErrorCode::internal_error},
      {"number", raise(t, page, 2, 3), ErrorCode::internal_error},
      {"past the columns", raise(t, page, 9, 3), ErrorCode::internal_error},
      {"unknown table", raise(999, page, 0, 3), ErrorCode::table_not_found},
      {"blob of a text", widen_blob(t, page, 0), ErrorCode::internal_error},
      {"lower a blob", lower(t, page, 3, 0), ErrorCode::internal_error},
      {"page past the catalog", raise(t, 1u << 30, 0, 3), ErrorCode::invalid_argument},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.status.code, c.code) << c.what;

  TextLevelMap levels;
  set_text_tier_level(levels, 63, 3);
  set_text_tier_level(levels, 5, 2);
  EXPECT_EQ(text_tier_level(levels, 63), 3u);
  EXPECT_EQ(text_tier_level(levels, 5), 2u);
  // Column 4 must still read 0 after its neighbour 5 was set, so writing one level can't spill
  // into the next. Column 63 above is the last valid index.
  EXPECT_EQ(text_tier_level(levels, 4), 0u);
  EXPECT_DEATH(set_text_tier_level(levels, 64, 1), "col_index out of range \\(max 63\\)");
  EXPECT_DEATH(set_text_tier_level(levels, 1, 4), "upgrade level out of range \\(max TEXT_MAX_TIER = string1024\\)");
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

using namespace rowtest;

// The row layout from the run's layout columns is the layout every column
// gives: texts of each code at each tier's edge, blobs at the wide edge,
// computed texts, nones and empties, values without bytes.
TEST_F(Upgrades, TheLayoutOfTheLayoutColumnsIsTheWholeRowsLayout) {
  const uint16_t t = add_table(db.d(), "layout", kIdRuleNone,
                               {{"a", 4},
                                {"b", 5},
                                {"c", 6},
                                {"d", 7},
                                {"bl", 14},
                                {"n", 1},
                                {"k", 4, kColumnFlagComputed},
                                {"e", 5},
                                {"bl2", 14}});
  const TableRecord& table = db.table(t);
  const uint64_t columns = layout_columns_of(table);
  EXPECT_EQ(columns, 0b110010111u) << "text1024, numbers and computed columns never widen";
  const uint16_t lengths[] = {0, 1, 14, 15, 30, 31, 126, 127, 500, 1022, 1024, 4094, 4095, 8000};
  uint64_t seed = 12345;
  // A fixed seed makes the rounds the same on each run. The multiplication wraps at 64 bits, and
  // the shift takes the high bits, since the low bits of such a generator repeat quickly.
  auto next = [&seed]() {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::vector<uint8_t>> cells(table.column_count);
    std::vector<const uint8_t*> values(table.column_count);
    std::vector<uint8_t> states(table.column_count);
    for (uint16_t c = 0; c < table.column_count; ++c) {
      // A cell here is its length prefix and nothing more, whatever length it claims. Both layout
      // functions must therefore decide from the prefix; reading the text would run past the two
      // bytes.
      cells[c].assign(2, 0);
      store_u16_le(2, cells[c].data(), 0, lengths[next() % std::size(lengths)]);
      const uint32_t pick = next() % 8;
      // Picks 0 to 4 give state 0 and picks 5, 6 and 7 give states 1, 2 and 3. Pick 4 pairs state
      // 0 with a null pointer, the case of a value without bytes.
      states[c] = pick < 5 ? 0 : static_cast<uint8_t>(pick - 4);
      values[c] = pick == 4 ? nullptr : cells[c].data();
    }
    const RowLayout whole = pending_row_layout(table, values.data(), states.data());
    const RowLayout of = pending_row_layout_of(table, columns, values.data(), states.data());
    ASSERT_EQ(std::memcmp(whole.levels.bytes, of.levels.bytes, sizeof whole.levels.bytes), 0) << round;
    ASSERT_EQ(whole.blob_bits, of.blob_bits) << round;
  }
  // The whole value array is null while all nine states say a value is present. The function must
  // cope without dereferencing it and ask for no wide blob.
  const RowLayout none = pending_row_layout_of(table, columns, nullptr, std::vector<uint8_t>(9, 0).data());
  EXPECT_EQ(none.blob_bits, 0u);
}

}  // namespace
}  // namespace zeq
