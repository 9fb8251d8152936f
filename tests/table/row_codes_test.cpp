// The row layer's codes and messages, one table of cases, and the id rules
// of appends, updates and deletes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "table/row_test_support.h"
#include "table/table_scans.h"

namespace zeq {
namespace {

using namespace rowtest;

// Both tests that use this fixture count on its exact rows. In plain, row 0 is live and row 1 is
// deleted; autoid holds row 0 with id 1; manual is empty; system holds "Alpha" in row 0. Changing
// an append or the removal here changes the row numbers and ids that the cases below spell out.
struct Tables {
  RowDb db;
  uint16_t plain = 0;   // no id column
  uint16_t autoid = 0;  // id, n required, c computed
  uint16_t manual = 0;
  uint16_t system = 0;  // a unique name
  Tables() {
    plain = add_table(db.d(), "plain", kIdRuleNone, {{"s", 5}, {"g", 13}, {"k_link", 0}});
    autoid = add_table(db.d(), "autoid", kIdRuleAuto,
                       {{"id", 1}, {"n", 1, kColumnFlagRequired}, {"c", 1, kColumnFlagComputed}});
    manual = add_table(db.d(), "manual", kIdRuleManual, {{"id", 1}, {"s", 4}});
    Outcome<uint16_t> sys = schema_add_table(&db.d().schema, "_names", kTableKindSystem, kIdRuleNone);
    system = sys.value;
    EXPECT_TRUE(schema_add_column(&db.d().schema, "_names", "name", 5).ok());
    // The flag is set straight on the column once it exists. Column 0 is the one the duplicate
    // cases search, and the flag is what makes the later append of "ALPHA" answer already_exists.
    db.table(system).columns[0].flags = kColumnFlagUnique;
    EXPECT_TRUE(db.append(plain, {text("p0"), geo(1, 2), empty()}).status.ok());
    EXPECT_TRUE(db.append(plain, {text("p1"), geo(1, 2), empty()}).status.ok());
    // The removed row keeps its number: row 1 is the deleted row of the read, update and delete
    // cases, and the next append to plain gets row 2.
    EXPECT_TRUE(db.remove(plain, 1).ok());
    // An empty id cell asks the auto rule for the next id, here 1. The computed column must stay
    // empty too, as a value in it is refused.
    EXPECT_TRUE(db.append(autoid, {empty(), u64_cell(1), empty()}).status.ok());
    EXPECT_TRUE(db.append(system, {text("Alpha")}).status.ok());
    // Committed, so these rows are the state that the transaction of each case starts from.
    EXPECT_TRUE(db.commit().ok());
  }
};

TEST(RowCodes, OneTableOfCodesAndMessages) {
  Tables f;
  RowDb& db = f.db;
  Database& d = db.d();
  std::vector<uint8_t> buffer(kPageBytes);
  const struct Case {
    const char* what;
    // The lambdas capture by reference and run only in the loop at the end of the test, so the
    // fixture, the database and the buffer have to outlive the array. Every one has its own type;
    // std::function lets them share one array.
    std::function<Status()> run;
    ErrorCode code;
    const char* message;  // the thread's last error, when the call sets one
  } cases[] = {
      {"append: no table", [&] { return db.append(77, {}).status; }, ErrorCode::table_not_found, nullptr},
      {"append: state count", [&] { return db.append(f.plain, {text("x")}).status; }, ErrorCode::internal_error,
       nullptr},
      {"append: required without value",
       [&] {
         // The id is left for the table to choose and the computed cell is empty, so the missing n
         // is the only rule broken.
         return db.append(f.autoid, {empty(), none(), empty()}).status;
       },
       ErrorCode::invalid_value, nullptr},
      {"append: computed with a value",
       [&] {
         // Here n has its value, which leaves the third cell as the only reason to refuse.
         return db.append(f.autoid, {empty(), u64_cell(1), u64_cell(2)}).status;
       },
       ErrorCode::invalid_value, nullptr},
      {"append: no id under the manual rule",
       [&] {
         // The same empty id cell is accepted by autoid; under the manual rule the caller has to
         // bring the id.
         return db.append(f.manual, {empty(), text("s")}).status;
       },
       ErrorCode::invalid_value, nullptr},
      {"append: a given id under the auto rule",
       [&] {
         // The append is made without the two trailing flags. RowIds passes them both as true and
         // has a given id accepted on this same table.
         return db.append(f.autoid, {u64_cell(50), u64_cell(1), empty()}).status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"append: id 0",
       [&] {
         return db.append(f.manual, {u64_cell(0), text("s")}).status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"append: id 2^53",
       [&] {
         // kMaxRowId is 2^53 - 1, so adding 1 gives the first value past the range. With the case
         // before it, this pins both ends: 1 is the lowest id and kMaxRowId the highest.
         return db.append(f.manual, {u64_cell(kMaxRowId + 1), text("s")}).status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"append: a given id without its bytes",
       [&] {
         // State 0 says that the cell holds a value, yet its byte vector is empty. The id must be
         // refused for its length, not read from bytes that are not there.
         return db.append(f.manual, {Cell{0, {}}, text("s")}).status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"append: a system table's unique value held", [&] { return db.append(f.system, {text("ALPHA")}).status; },
       ErrorCode::already_exists, nullptr},
      {"append: ids used up",
       [&] {
         // The counter is moved one past the last id by hand, since getting there by appends is
         // out of reach. At kMaxRowId itself one more append would still succeed, as RowIds shows.
         db.table(f.autoid).next_id = kMaxRowId + 1;
         return db.append(f.autoid, {empty(), u64_cell(1), empty()}).status;
       },
       ErrorCode::invalid_argument, "the ids of the table are used up: the next would be past 2^53 - 1"},
      {"read: past the rows",
       [&] { return read_row(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 9, buffer.data()).status; },
       ErrorCode::not_found, nullptr},
      {"read: a deleted row",
       [&] { return read_row(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 1, buffer.data()).status; },
       ErrorCode::not_found, nullptr},
      {"read: no buffer",
       [&] { return read_row(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 0, nullptr).status; },
       ErrorCode::invalid_argument, nullptr},
      {"read: no table",
       [&] { return read_row(d.file, d.catalog, d.schema, db.rowmap(f.plain), 77, 0, buffer.data()).status; },
       ErrorCode::table_not_found, nullptr},
      {"update: an id changed",
       [&] {
         // Row 0 has id 1, so 2 is a change; the other cells are acceptable.
         return db.update(f.autoid, 0, {u64_cell(2), u64_cell(1), empty()});
       },
       ErrorCode::invalid_argument, "an id does not change: a row keeps the id it was given (reference 3.2)"},
      {"update: an id removed",
       [&] {
         return db.update(f.autoid, 0, {none(), u64_cell(1), empty()});
       },
       ErrorCode::invalid_argument, "an id does not change: a row keeps the id it was given (reference 3.2)"},
      {"update: no row",
       [&] {
         return db.update(f.plain, 5, {text("x"), empty(), empty()});
       },
       ErrorCode::not_found, nullptr},
      {"update: a deleted row",
       [&] {
         return db.update(f.plain, 1, {text("x"), empty(), empty()});
       },
       ErrorCode::not_found, nullptr},
      {"update: state count", [&] { return db.update(f.plain, 0, {text("x")}); }, ErrorCode::internal_error, nullptr},
      {"update: required without value",
       [&] {
         // The id cell repeats the row's own id 1, which an update accepts, so the refusal comes
         // from n.
         return db.update(f.autoid, 0, {u64_cell(1), none(), empty()});
       },
       ErrorCode::invalid_value, nullptr},
      {"update: computed with a value",
       [&] {
         return db.update(f.autoid, 0, {u64_cell(1), u64_cell(3), u64_cell(3)});
       },
       ErrorCode::invalid_value, nullptr},
      {"delete: no row", [&] { return db.remove(f.plain, 5); }, ErrorCode::not_found, nullptr},
      {"delete: a deleted row", [&] { return db.remove(f.plain, 1); }, ErrorCode::not_found, nullptr},
      {"mark deleted: slot outside", [&] { return mark_row_deleted(kPageBytes, buffer.data(), 2, 131041); },
       ErrorCode::internal_error, nullptr},
      {"mark deleted: short buffer", [&] { return mark_row_deleted(100, buffer.data(), 0, 10); },
       ErrorCode::internal_error, nullptr},
      {"duplicate: found (folded)",
       [&] {
         // The stored value is "Alpha"; the lower-case spelling matches only when both sides are
         // folded. No row is excluded, so row 0 counts as a holder.
         Cell v = text("alpha");
         return find_duplicate_value(d.file, d.catalog, d.schema, db.rowmap(f.system), f.system, 0, v.bytes.data(),
                                     static_cast<uint32_t>(v.bytes.size()), kNoExcludedRow);
       },
       ErrorCode::already_exists, nullptr},
      {"duplicate: its own row excluded",
       [&] {
         // The same search passes over row 0, the only holder, and so finds nothing. This is the
         // one case in the table that expects success.
         Cell v = text("alpha");
         return find_duplicate_value(d.file, d.catalog, d.schema, db.rowmap(f.system), f.system, 0, v.bytes.data(),
                                     static_cast<uint32_t>(v.bytes.size()), 0);
       },
       ErrorCode::none, nullptr},
      {"duplicate: no table",
       [&] { return find_duplicate_value(d.file, d.catalog, d.schema, db.rowmap(f.system), 77, 0, nullptr, 0, 0); },
       ErrorCode::table_not_found, nullptr},
      {"scan_raw: a link column",
       [&] {
         // Column 2 is k_link. It exists, so the answer is invalid_argument, unlike the next case,
         // whose column does not exist.
         Outcome<RowNumberList> out = scan_raw(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 2,
                                               ScanComparison::equal, nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr,
                                               nullptr);
         return out.status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_raw: a column out of range",
       [&] {
         // The table has columns 0 to 2, so 3 is the first index outside.
         return scan_raw(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 3, ScanComparison::equal, nullptr, 0,
                         nullptr, nullptr, 0, 0, 0, nullptr, nullptr)
             .status;
       },
       ErrorCode::internal_error, nullptr},
      {"scan_raw: no table",
       [&] {
         // The row map is a real one, from plain; only the table number is unknown.
         return scan_raw(d.file, d.catalog, d.schema, db.rowmap(f.plain), 77, 0, ScanComparison::equal, nullptr, 0,
                         nullptr, nullptr, 0, 0, 0, nullptr, nullptr)
             .status;
       },
       ErrorCode::table_not_found, nullptr},
      {"scan_raw: a text operand whose prefix passes it",
       [&] {
         // A text operand starts with its length in two bytes, low byte first. This one announces
         // 5 bytes, but only 1 of the 3 given bytes is left after the prefix.
         const uint8_t operand[3] = {5, 0, 'a'};
         return scan_raw(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 0, ScanComparison::equal, operand, 3,
                         nullptr, nullptr, 0, 0, 0, nullptr, nullptr)
             .status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_raw: a comparison code above 5",
       [&] {
         // The operand is a well-formed empty text, a length of 0 and nothing after it, so only
         // the comparison code can be refused.
         const uint8_t operand[2] = {0, 0};
         return scan_raw(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 0, static_cast<ScanComparison>(6),
                         operand, 2, nullptr, nullptr, 0, 0, 0, nullptr, nullptr)
             .status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_raw_text: over 1024 bytes",
       [&] {
         // One byte over the limit of 1024.
         std::string big(1025, 'a');
         return scan_raw_text(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 0, ScanComparison::equal,
                              reinterpret_cast<const uint8_t*>(big.data()), 1025, nullptr, nullptr, 0)
             .status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_raw: a progress check that stops",
       [&] {
         // The progress callback answers 0, which stops the scan, and the scan reports that as
         // cancelled instead of returning a partial list as a success.
         const uint8_t operand[2] = {0, 0};
         return scan_raw(
                    d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 0, ScanComparison::not_equal, operand, 2,
                    [](void*, const char*, uint32_t, uint32_t) { return 0; }, nullptr, 0, 0, 0, nullptr, nullptr)
             .status;
       },
       ErrorCode::cancelled, nullptr},
      {"scan_geo_box: reversed latitudes",
       [&] {
         // The numbers after column 1 are the lowest and highest latitude, then the lowest and
         // highest longitude: 10 to 5 is reversed, 0 to 1 is in order.
         return scan_geo_box(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 1, 10, 5, 0, 1, nullptr, nullptr,
                             0)
             .status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_geo_box: a longitude past 180",
       [&] {
         return scan_geo_box(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 1, 0, 5, 0, 181, nullptr,
                             nullptr, 0)
             .status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_geo_box: not a geo column",
       [&] {
         // The box is valid; column 0 holds text.
         return scan_geo_box(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 0, 0, 5, 0, 1, nullptr, nullptr,
                             0)
             .status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_geo_radius: radius 0",
       [&] {
         return scan_geo_radius(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 1, 0, 0, 0, nullptr, nullptr,
                                0)
             .status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_geo_radius: a NaN centre",
       [&] {
         // NaN compares false with every number, so a range test of the form "below the low end or
         // above the high end" would let it pass. It has to be refused explicitly.
         return scan_geo_radius(d.file, d.catalog, d.schema, db.rowmap(f.plain), f.plain, 1, std::nan(""), 0, 5,
                                nullptr, nullptr, 0)
             .status;
       },
       ErrorCode::invalid_argument, nullptr},
      {"scan_table: no table",
       [&] {
         return scan_table(d.file, d.catalog, d.schema, db.rowmap(f.plain), 77, nullptr, nullptr, nullptr, nullptr, 0,
                           0, nullptr, nullptr);
       },
       ErrorCode::table_not_found, nullptr},
  };
  for (const Case& c : cases) {
    // Without this, a message left by an earlier case could satisfy the comparison below, for
    // instance in the two id updates that expect the same text.
    clear_thread_last_error();
    // Each case has its own transaction, rolled back at the end of the pass, so what a call
    // changed before it failed is not carried on as pending work.
    Txn txn(d);
    Status status = c.run();
    EXPECT_EQ(status.code, c.code) << c.what;
    if (c.message != nullptr) {
      EXPECT_STREQ(thread_last_error().message, c.message) << c.what;
    }
    txn.rollback();
  }
}

// Row numbers and ids run apart here. The rows of autoid get numbers 0 to 3 with the ids 1, 1000,
// 1001 and 2^53 - 1; after all four are deleted, the next append gets number 4 and id 1. The steps
// build on each other, so an append added in between shifts every number after it.
TEST(RowIds, AutomaticGivenAndReset) {
  Tables f;
  RowDb& db = f.db;
  // The first row got id 1; an accepted id 1000 moves the next to 1001.
  Row row;
  ASSERT_TRUE(db.read(f.autoid, 0, &row).ok());
  EXPECT_EQ(row[0].bytes, u64_cell(1).bytes);
  ASSERT_TRUE(db.append(f.autoid, {u64_cell(1000), u64_cell(2), empty()}, true, true).status.ok());
  Outcome<uint64_t> next = db.append(f.autoid, {empty(), u64_cell(3), empty()});
  ASSERT_TRUE(next.status.ok());
  // The value answered by an append is the row number, not the id: this is the third row, so 2,
  // while its id is 1001.
  EXPECT_EQ(next.value, 2u);
  ASSERT_TRUE(db.read(f.autoid, 2, &row).ok());
  EXPECT_EQ(row[0].bytes, u64_cell(1001).bytes);
  EXPECT_EQ(row[2].state, 2u);  // the computed column holds nothing
  // The last automatic id there is; then the ids are used up.
  db.table(f.autoid).next_id = kMaxRowId;
  // The limit is inclusive: with the counter at kMaxRowId the append still succeeds and becomes
  // row 3.
  ASSERT_TRUE(db.append(f.autoid, {empty(), u64_cell(4), empty()}).status.ok());
  // The refused append uses up no row number: the append after the deletes below gets 4, not 5.
  EXPECT_EQ(db.append(f.autoid, {empty(), u64_cell(5), empty()}).status.code, ErrorCode::invalid_argument);
  // Update with the same id keeps row number and slot.
  const RowMapEntry before = *rowmap_get(db.rowmap(f.autoid), 2);
  // The entry above is a copy, not a pointer into the map, so it still holds the old slot after
  // the update has run.
  ASSERT_TRUE(db.update(f.autoid, 2, {u64_cell(1001), u64_cell(77), empty()}).ok());
  EXPECT_EQ(rowmap_get(db.rowmap(f.autoid), 2)->slot, before.slot);
  ASSERT_TRUE(db.read(f.autoid, 2, &row).ok());
  EXPECT_EQ(row[1].bytes, u64_cell(77).bytes);
  // Deleting every row starts the ids over; rows keep their numbers.
  const CatalogEntry page_before = *cat_get(db.d().catalog, rowmap_get(db.rowmap(f.autoid), 0)->page);
  // The page's catalog entry was copied for the same reason. After the delete the page is found
  // through row 1, which is still live; this relies on rows 0 and 1 sharing a page.
  ASSERT_TRUE(db.remove(f.autoid, 0).ok());
  const CatalogEntry page_after = *cat_get(db.d().catalog, rowmap_get(db.rowmap(f.autoid), 1)->page);
  EXPECT_EQ(page_after.rows, page_before.rows - 1);
  EXPECT_EQ(page_after.dead, page_before.dead + 1);
  // A delete moves one row from the live count to the dead count but gives no space back, so the
  // free count stays as it was.
  EXPECT_EQ(page_after.free, page_before.free);
  for (uint64_t r = 1; r < 4; ++r) {
    // Checked before each removal: as long as one row is left, the counter must not start over.
    // Only the removal of row 3, the last one, sets it to 1.
    EXPECT_GT(db.table(f.autoid).next_id, 1u);
    ASSERT_TRUE(db.remove(f.autoid, r).ok());
  }
  EXPECT_EQ(db.table(f.autoid).next_id, 1u);
  Outcome<uint64_t> again = db.append(f.autoid, {empty(), u64_cell(6), empty()});
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.value, 4u);
  ASSERT_TRUE(db.read(f.autoid, 4, &row).ok());
  EXPECT_EQ(row[0].bytes, u64_cell(1).bytes);
  // A table without an id column numbers its rows only.
  Outcome<uint64_t> plain = db.append(f.plain, {text("p2"), geo(0, 0), empty()});
  ASSERT_TRUE(plain.status.ok());
  // Number 1 belonged to the deleted row and is not handed out again.
  EXPECT_EQ(plain.value, 2u);
  // The page's id range and column summaries follow the appends.
  const CatalogEntry* e = cat_get(db.d().catalog, rowmap_get(db.rowmap(f.autoid), 4)->page);
  // The range only has to include id 1. It may be wider, so the bounds are tested as inequalities.
  EXPECT_LE(e->low, 1u);
  EXPECT_GE(e->high, 1u);
  ASSERT_TRUE(db.commit().ok());
}

TEST(RowAppend, AFullPageStartsANewPageAndALyingFreeCountIsLowered) {
  RowDb db;
  const uint16_t t = add_table(db.d(), "fill", kIdRuleNone, {{"l", 7}});  // 1044-byte rows, 251 a page
  // 251 rows of 1044 bytes take 262,044 bytes. The check after the loop makes sure they all went
  // to one page, so that the next row is the one that does not fit.
  for (uint32_t i = 0; i < 251; ++i) ASSERT_TRUE(db.append(t, {text("r")}).status.ok());
  ASSERT_EQ(data_pages(db.d(), t).size(), 1u);
  const uint32_t full = data_pages(db.d(), t)[0];
  // A free count of 200000 promises room for 191 more rows, which makes the full page look like a
  // fit for the next append.
  cat_mut(db.d().catalog, full)->free = 200000;  // the catalog says there is room
  Outcome<uint64_t> r = db.append(t, {text("next")});
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(data_pages(db.d(), t).size(), 2u);
  // The append has to correct the count as well as move on: below 1044 the page no longer looks
  // able to take even one row.
  EXPECT_LT(cat_get(db.d().catalog, full)->free, 1044u);
  const RowMapEntry* e = rowmap_get(db.rowmap(t), r.value);
  EXPECT_NE(e->page, full);
  // Slot 0 shows that the row opened the new page.
  EXPECT_EQ(e->slot, 0u);
  EXPECT_EQ(stored_head(db.d(), e->page).stride, 1044u);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// The whole-row summary note answers what the note of one column at a time
// answers, for every summary field, every cell state and every column count
// up to and past 64 (the states past the count are left alone).
TEST(RowAppend, TheRowsSummaryNoteIsEveryColumnsNote) {
  // A fixed seed gives the same sequence on every run, so a failure can be repeated. It must not
  // be 0: the shifts and xors below would then produce 0 forever.
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // The counts sit on both sides of the borders: 4 columns share a state byte, 32 fill 8 bytes and
  // 64 fill all 16. With 65 and 200 the count exceeds the states there are.
  const uint16_t counts[] = {0, 1, 3, 4, 5, 31, 32, 33, 63, 64, 65, 200};
  for (uint16_t count : counts) {
    for (int round = 0; round < 200; ++round) {
      uint8_t summary[16];
      uint8_t states[16];
      for (int b = 0; b < 16; ++b) {
        // The summary starts from random bits, not zeros, so the whole-row note must also treat
        // bits already there as the single notes do. Random state bytes bring in all four 2-bit
        // values.
        summary[b] = static_cast<uint8_t>(next());
        states[b] = static_cast<uint8_t>(next());
      }
      uint8_t expect[16];
      std::memcpy(expect, summary, sizeof expect);
      // The 16 state bytes hold 64 columns, so without the second bound a count of 200 would read
      // past the array.
      for (uint16_t c = 0; c < count && c < 64; ++c) {
        // Column 5, for example, has its state in byte 1 (5 / 4), shifted down by 2 bits (2 * (5 %
        // 4)). Only state 0 counts as a value; 1, 2 and 3 all pass false.
        summary_note_value(expect, c, ((states[c / 4] >> (2 * (c % 4))) & 3) == 0);
      }
      // This gets the full count, 200 included, and has to stop at 64 columns by itself.
      summary_note_row(summary, states, count);
      ASSERT_EQ(std::memcmp(summary, expect, sizeof expect), 0) << "columns " << count << " round " << round;
    }
  }
}

}  // namespace
}  // namespace zeq
