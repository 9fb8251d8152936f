// Adding a column to a table with rows: the rewrite of every page (kept and
// compacted rows, each row-map entry following its row), the catalog
// entries' counts and ranges, and the refusals before any change. The spill
// of a full page is met through the statements (table_extend_test).
#include "database/column_add.h"

#include <gtest/gtest.h>

#include "storage/shadow_commit.h"
#include "table/row_test_support.h"
#include "table/rowmap_disk.h"

namespace zeq {
namespace {

using namespace rowtest;

Cell num(uint64_t v) { return u64_cell(v); }

// GoogleTest builds a new fixture object for each test, so every test starts with its own RowDb
// and no table or page carries over.
struct ColumnAdd : ::testing::Test {
  RowDb db;

  // Takes the table's name from its own record, so this helper can only reach tables that exist;
  // the refusal cases call add_column directly for that reason.
  Status add(uint16_t table, const char* column, uint8_t code, uint8_t flags = 0, AddColumnProgress progress = nullptr,
             void* context = nullptr) {
    // The name field holds up to 64 bytes and may fill them all, so the 65th zero byte is what
    // ends the string.
    char name[65] = {};
    std::memcpy(name, db.table(table).name, fixed_field_length(db.table(table).name, 64));
    return add_column(db.d(), db.rowmap(table), name, column, code, flags, progress, context);
  }
  // Every live row's entry names a slot that holds it.
  void expect_entries_sound(uint16_t table) {
    const TableRowMap& map = db.rowmap(table);
    for (uint64_t r = 0; r < map.version->covered; ++r) {
      const RowMapEntry* e = rowmap_get(map, r);
      // A deleted row keeps its row number but has no page, so there is no slot to check.
      if (e->page == kRowMapNoPage) continue;
      // This goes the other way, from page and slot back to the row: two entries sharing one slot
      // could not both pass, since the slot answers with one row.
      PageRefLookup ref = rowmap_get_page_ref(map, e->page, e->slot);
      EXPECT_TRUE(ref.found && ref.row == r) << r;
      EXPECT_LT(e->slot, stored_head(db.d(), e->page).rows) << r;
    }
  }
};

TEST_F(ColumnAdd, DeletedRowsAreDroppedAndTheLiveOnesCompacted) {
  const uint16_t t = add_table(db.d(), "holes", kIdRuleNone, {{"v", 1}, {"s", 5}});
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(db.append(t, {num(i), text("r" + std::to_string(i))}).status.ok());
  // Holes at the front, in the middle as a pair and near the end make the kept rows move by
  // different distances: row 2 by one slot, row 9 by four.
  for (uint64_t r : {1, 4, 5, 8}) ASSERT_TRUE(db.remove(t, r).ok()) << r;
  ASSERT_TRUE(add(t, "flag", code_of(ColumnType::boolean)).ok());
  std::vector<uint32_t> pages = data_pages(db.d(), t);
  ASSERT_EQ(pages.size(), 1u);
  // 18 bytes ahead of the cells, 8 for the number, 34 for the text and 1 for the new boolean: 61
  // bytes a row.
  const uint32_t width = 18 + 8 + 34 + 1;
  EXPECT_EQ(stored_head(db.d(), pages[0]).rows, 6u);
  EXPECT_EQ(stored_head(db.d(), pages[0]).stride, width);
  const CatalogEntry* e = cat_get(db.d().catalog, pages[0]);
  EXPECT_EQ(e->rows, 6u);
  EXPECT_EQ(e->dead, 0u);
  // 262,080 is the 262,144-byte page less its 64-byte head; six rows of 61 bytes take 366, which
  // leaves 261,714.
  EXPECT_EQ(e->free, 262080u - 6u * width);
  // Live rows keep their order and close up: rows 0, 2, 3, 6, 7 and 9 land in slots 0 to 5, while
  // their row numbers stay the same.
  uint16_t slot = 0;
  for (uint64_t r : {0, 2, 3, 6, 7, 9}) {
    EXPECT_EQ(rowmap_get(db.rowmap(t), r)->slot, slot++) << r;
    Row row;
    ASSERT_TRUE(db.read(t, r, &row).ok());
    EXPECT_EQ(row[0], num(r));
    EXPECT_EQ(row[1], text("r" + std::to_string(r)));
    EXPECT_EQ(row[2].state, 2u);
  }
  EXPECT_EQ(rowmap_get(db.rowmap(t), 4)->page, kRowMapNoPage);
  EXPECT_EQ(rowmap_count_live(db.rowmap(t)), 6u);
  expect_entries_sound(t);
}

TEST_F(ColumnAdd, AComputedColumnAddsNoBytesOnlyItsUnsetState) {
  const uint16_t t = add_table(db.d(), "calc", kIdRuleNone, {{"v", 1}});
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(db.append(t, {num(i)}).status.ok());
  ASSERT_TRUE(add(t, "twice", code_of(ColumnType::number), kColumnFlagComputed).ok());
  // The page is looked up after the add, because a rewrite may give the table's data another page
  // number.
  const uint32_t after = data_pages(db.d(), t)[0];
  EXPECT_EQ(stored_head(db.d(), after).stride, 26u);
  EXPECT_EQ(db.table(t).columns[1].flags, kColumnFlagComputed);
  std::vector<uint8_t> image(kPageBytes);
  // The stored bytes are read directly, so the cell states are checked as the page holds them and
  // not as a row read presents them.
  ASSERT_TRUE(read_table_page(db.d().file, db.d().catalog, after, image.size(), image.data()).ok());
  for (uint32_t s = 0; s < 5; ++s) {
    // With the stride still 18 + 8 = 26, row 4 begins 104 bytes past the head; a stride that had
    // grown would make these reads land inside other rows.
    const uint8_t* row = image.data() + kPageHeadBytes + s * 26;
    EXPECT_EQ(cell_state(kRowStatesBytes, row + kRowStatesOffset, 1), CellState::empty) << s;
    EXPECT_EQ(cell_state(kRowStatesBytes, row + kRowStatesOffset, 0), CellState::value) << s;
  }
}

TEST_F(ColumnAdd, AnIdColumnEmptiesTheIdRangesAnyOtherKeepsThem) {
  const uint16_t with_id = add_table(db.d(), "with_id", kIdRuleManual, {{"id", 1}, {"v", 1}});
  const uint16_t without = add_table(db.d(), "without", kIdRuleNone, {{"v", 1}});
  for (uint64_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(db.append(with_id, {num(i * 10), num(i)}).status.ok());
    ASSERT_TRUE(db.append(without, {num(i)}).status.ok());
  }
  for (uint16_t t : {with_id, without}) {
    // Marks the summaries with a non-zero pattern, so that zeros found after the add prove they
    // were cleared.
    CatalogEntry* e = cat_mut(db.d().catalog, data_pages(db.d(), t)[0]);
    std::memset(e->summary, 0xAB, sizeof e->summary);
  }
  // Copied by value: the add changes the catalog, and a pointer into it could then show the new
  // state instead of the old.
  const CatalogEntry range = *cat_get(db.d().catalog, data_pages(db.d(), with_id)[0]);
  // An empty range has low above high, so this makes sure there is a real range to keep; otherwise
  // the comparison below would prove nothing.
  ASSERT_LE(range.low, range.high);

  ASSERT_TRUE(add(with_id, "w", code_of(ColumnType::date)).ok());
  const CatalogEntry* kept = cat_get(db.d().catalog, data_pages(db.d(), with_id)[0]);
  EXPECT_EQ(kept->low, range.low);
  EXPECT_EQ(kept->high, range.high);
  EXPECT_EQ(kept->summary[0], 0u);
  EXPECT_EQ(kept->summary[15], 0u);

  // The upper-case name counts as the id column too. The old rows have no id in it, so the range
  // must go back to empty.
  ASSERT_TRUE(add(without, "ID", code_of(ColumnType::number)).ok());
  const CatalogEntry* reset = cat_get(db.d().catalog, data_pages(db.d(), without)[0]);
  // The largest low with a zero high is the empty range, which holds no id.
  EXPECT_EQ(reset->low, ~uint64_t{0});
  EXPECT_EQ(reset->high, 0u);
  EXPECT_EQ(reset->summary[0], 0u);
}

TEST_F(ColumnAdd, AProgressThatStopsAfterTheFirstPageCancels) {
  // 18 + 2 x 1,026 bytes: 126 rows a page.
  const uint16_t t = add_table(db.d(), "big", kIdRuleNone, {{"a", 7}, {"b", 7}});
  // 200 rows at 126 a page fill one page and put 74 on a second, so there is still work left when
  // the callback stops the first.
  for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(db.append(t, {text("a"), text("b")}).status.ok());
  const uint64_t pages = data_pages(db.d(), t).size();
  ASSERT_EQ(pages, 2u);
  struct Seen {
    uint64_t calls = 0;
    uint64_t total = 0;
    std::string stage;
  } seen;
  // The lambda captures nothing, which lets it convert to a plain function pointer; its state
  // travels through the context pointer.
  auto stop = [](void* context, const char* stage, uint64_t done, uint64_t total) {
    auto* s = static_cast<Seen*>(context);
    ++s->calls;
    s->total = total;
    s->stage = stage;
    // Zero asks for the stop and any other value goes on. A single recorded call shows that the
    // stop was obeyed at once.
    return done == 1 ? 0 : 1;
  };
  EXPECT_EQ(add(t, "e", 1, 0, stop, &seen).code, ErrorCode::cancelled);
  EXPECT_EQ(seen.calls, 1u);
  EXPECT_EQ(seen.stage, "add_column");
  EXPECT_EQ(seen.total, pages);
}

TEST_F(ColumnAdd, RefusalsComeBeforeAnyChange) {
  const uint16_t t = add_table(db.d(), "plain", kIdRuleNone, {{"v", 1}});
  ASSERT_TRUE(db.append(t, {num(1)}).status.ok());
  const uint32_t page = data_pages(db.d(), t)[0];
  struct Case {
    const char* table;
    const char* column;
    uint8_t code;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"plain", "x_link", 0, ErrorCode::invalid_argument}, {nullptr, "x", 1, ErrorCode::invalid_argument},
      {"nosuch", "x", 1, ErrorCode::table_not_found},      {"plain", "v", 1, ErrorCode::already_exists},
      {"plain", "big", 2, ErrorCode::unsupported},         {"plain", "_bad", 1, ErrorCode::invalid_value},
  };
  // All cases run against the same table, so a change left behind by one would also show in those
  // after it.
  for (const Case& c : cases) {
    EXPECT_EQ(add_column(db.d(), db.rowmap(t), c.table, c.column, c.code, 0, nullptr, nullptr).code, c.expected)
        << c.column;
    EXPECT_EQ(db.table(t).column_count, 1u) << c.column;
    // The same page number as before shows that no rewrite moved the data.
    EXPECT_EQ(data_pages(db.d(), t), std::vector<uint32_t>{page}) << c.column;
  }
}

// A forged page that marks a row deleted while the row map still places a
// row there: the rewrite refuses instead of leaving the entry pointing at
// another row.
TEST_F(ColumnAdd, ADeletedSlotTheRowMapStillNamesIsDamage) {
  const uint16_t t = add_table(db.d(), "forged", kIdRuleNone, {{"v", 1}});
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(db.append(t, {num(i)}).status.ok());
  const uint32_t page = data_pages(db.d(), t)[0];
  std::vector<uint8_t> image(kPageBytes);
  ASSERT_TRUE(read_table_page(db.d().file, db.d().catalog, page, image.size(), image.data()).ok());
  // Sets the deleted mark of the second row, slot 1, in the image only; the row map is not told
  // and still places row 1 there.
  image[kPageHeadBytes + 1 * 26 + kRowDeletedOffset] = 1;
  // Written through the normal page path, so the catalog's CRC matches the forged image and the
  // page itself reads without error.
  Outcome<uint32_t> written = shadow_write_page(db.d().file, db.d().header, db.d().catalog, page, image.data());
  ASSERT_TRUE(written.status.ok());
  // The write moved the page, so the entries must follow it; the only disagreement left is then
  // the deleted mark.
  ASSERT_TRUE(rowmap_move_page(db.rowmap(t), page, written.value));
  EXPECT_EQ(add(t, "w", code_of(ColumnType::number)).code, ErrorCode::corrupted);
}

TEST_F(ColumnAdd, ATableWithoutPagesGetsOnlyTheRecord) {
  const uint16_t t = add_table(db.d(), "empty", kIdRuleNone, {{"v", 1}});
  const uint32_t entries = catalog_entry_count(db.d().catalog);
  ASSERT_TRUE(add(t, "w", code_of(ColumnType::text128)).ok());
  EXPECT_EQ(db.table(t).column_count, 2u);
  EXPECT_TRUE(data_pages(db.d(), t).empty());
  // The catalog may gain entries for the changed schema but must not lose any.
  EXPECT_GE(catalog_entry_count(db.d().catalog), entries);
  EXPECT_EQ(rowmap_count_live(db.rowmap(t)), 0u);
  // The first row comes after the add, so its page is laid out with both columns from the start.
  ASSERT_TRUE(db.append(t, {num(7), text("seven")}).status.ok());
  Row row;
  ASSERT_TRUE(db.read(t, 0, &row).ok());
  EXPECT_EQ(row[1], text("seven"));
}

}  // namespace
}  // namespace zeq
