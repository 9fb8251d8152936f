// Rows of the application system tables, driven on a database that holds
// every system table: each operation's cases as data (call, arguments, code, rows
// after), the three name comparisons with a case each that another rule
// would answer differently, timestamps from seconds, numbers through
// Decimal64 and back, damaged cells, and the commit of what was written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "database/system_tables.h"
#include "rows/system_table_setup.h"
#include "storage/shadow_commit.h"
#include "systables/body_rows.h"
#include "systables/colors_captions.h"
#include "systables/computed_table.h"
#include "systables/exec_keys.h"
#include "systables/index_marks.h"
#include "systables/views_queries.h"
#include "systables/watches_table.h"
#include "systables/workspace_table.h"
#include "table/page_buffer.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

// Casts without copying and takes no length, so a literal with zero bytes inside, such as the
// seven-byte datetimes in the sized cell test, arrives whole as long as the caller passes its
// length separately.
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
// A null pointer gives an empty string, so an absent cell and an empty one compare equal here.
// Tests that must tell them apart look at the pointer or at a has_ flag instead.
std::string str(const uint8_t* p, size_t n) {
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

// The fixture of nearly every test below: a row database with the system tables in place, plus one
// page buffer lent to the calls that read rows. Row views point into that buffer
// (damage_text_length counts on it), so a view's bytes have to be compared before the next call
// that is given the same page.
struct SysDb : rowtest::RowDb {
  PageBuffer page;
  SysDb() {
    // The exec keys table has a setup call of its own with a different result type, hence the
    // second check. The tests look tables up by name without a null check, so both calls must have
    // done their work first.
    EXPECT_TRUE(ensure_all_system_tables(d()).ok());
    EXPECT_TRUE(ensure_exec_keys_table(d()).status.ok());
  }
  SystemTableStore store() { return system_store(d()); }
  // The name must be one that the schema holds, because the lookup's result is dereferenced at
  // once.
  uint16_t id(const char* name) { return schema_table_by_name(d().schema, name)->id; }
  TableRowMap& map(const char* name) { return rowmap(id(name)); }
  uint64_t live(const char* name) { return rowmap_live_count(map(name)); }
};

// ---- Body tables -------------------------------------------------------------------------------------------

TEST(BodyTables, WriteAndReadBackWithLimits) {
  // Walks the insert limits as data, reads one row back, then uses _reports for a row without its
  // third text and for an update in place.
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t routines = f.id("_routines");
  std::string body(8190, 'b');
  struct Case {
    std::string name, kind;
    size_t body_length;
    ErrorCode code;
  };
  // A body may hold 8190 bytes, which with a two-byte length fill an 8192-byte cell. The kind of
  // 33 bytes, the body of 8191 and the name of 129 are refused as arguments, while the repeated
  // "first" is refused as a duplicate although its other values are fine.
  const Case cases[] = {{"first", "fn", 10, ErrorCode::none},
                        {"second", std::string(33, 'k'), 10, ErrorCode::invalid_argument},
                        {"third", "fn", 8190, ErrorCode::none},
                        {"fourth", "fn", 8191, ErrorCode::invalid_argument},
                        {std::string(129, 'n'), "fn", 1, ErrorCode::invalid_argument},
                        {"first", "fn", 1, ErrorCode::already_exists}};
  // One buffer of the longest length serves every case; body_length says how much of it counts, so
  // the 8191 case still points at real bytes.
  std::string long_body(8191, 'b');
  for (const Case& c : cases) {
    BodyRow row;
    row.name = {c.name.size(), u8(c.name.c_str())};
    row.third = {c.kind.size(), u8(c.kind.c_str())};
    row.body = {c.body_length, u8(long_body.c_str())};
    // The last two arguments choose between an insert (false, 0) and an update of a given row
    // (true and its number), as the _reports calls below show.
    EXPECT_EQ(write_body_row(s, f.map("_routines"), routines, row, true, false, 0).status.code, c.code) << c.name;
  }
  // Two of the six cases are accepted, so a refused write must leave no row behind.
  EXPECT_EQ(f.live("_routines"), 2u);
  const TableRecord& t = f.table(routines);
  // Rows count from 0 and ids from 1. "third" is the second accepted case, so it sits in row 1
  // with id 2: the refused "second" used up neither a row number nor an id.
  Outcome<BodyRow> read = read_body_row(s, f.map("_routines"), t, 1, f.page.data());
  ASSERT_TRUE(read.status.ok());
  EXPECT_EQ(read.value.id, 2u);  // numbered by the engine
  EXPECT_EQ(str(read.value.name.data, read.value.name.length), "third");
  EXPECT_EQ(read.value.body.length, 8190u);
  // No case sets a note, and an unset text reads back as a null pointer rather than as an empty
  // one.
  EXPECT_EQ(read.value.note.data, nullptr);
  EXPECT_EQ(read_body_row(s, f.map("_routines"), t, 7, f.page.data()).status.code, ErrorCode::not_found);
  // Reports: the title is optional; an update keeps the row number.
  const uint16_t reports = f.id("_reports");
  BodyRow report;
  report.name = {3, u8("rep")};
  report.body = {4, u8("text")};
  Outcome<uint64_t> r = write_body_row(s, f.map("_reports"), reports, report, false, false, 0);
  ASSERT_TRUE(r.status.ok());
  report.third = {5, u8("Title")};
  // The update takes the row number from the insert's result, and the row it writes carries the id
  // as well, here 1 for the first report.
  report.id = 1;
  ASSERT_TRUE(write_body_row(s, f.map("_reports"), reports, report, false, true, r.value).status.ok());
  read = read_body_row(s, f.map("_reports"), f.table(reports), r.value, f.page.data());
  ASSERT_TRUE(read.status.ok());
  EXPECT_EQ(str(read.value.third.data, read.value.third.length), "Title");
  ASSERT_TRUE(f.commit().ok());
}

// Checks the cell helpers directly at their borders. A sized cell is a two-byte length followed by
// the bytes, so 8192 holds 8190, 34 holds 32 and 1026 holds 1024.
TEST(SizedCells, Limits) {
  uint8_t cell[8192];
  std::vector<uint8_t> bytes(8191, 1);
  EXPECT_EQ(put_sized_cell(8192, cell, bytes.data(), 8191, 8192).code, ErrorCode::blob_too_large);
  EXPECT_TRUE(put_sized_cell(8192, cell, bytes.data(), 8190, 8192).ok());
  // A single byte would fit, but a cell of 8191 bytes is not the 8192 the column declares. The
  // mismatch alone is refused, on writing and on reading.
  EXPECT_EQ(put_sized_cell(8191, cell, bytes.data(), 1, 8192).code, ErrorCode::invalid_argument);
  EXPECT_EQ(read_sized_cell(8191, cell, 8192).status.code, ErrorCode::invalid_argument);
  // Plants a length one past what the cell can hold. Over-long input is the caller's mistake when
  // it is written, but the same length found in a stored cell counts as corruption.
  store_u16_le(2, cell, 0, 8191);
  EXPECT_EQ(read_sized_cell(8192, cell, 8192).status.code, ErrorCode::corrupted);
  EXPECT_EQ(put_text32_cell(34, cell, bytes.data(), 33).code, ErrorCode::invalid_argument);
  EXPECT_EQ(put_text128_cell(129, cell, bytes.data(), 1).code, ErrorCode::invalid_argument);
  EXPECT_TRUE(put_text1024_cell(1026, cell, bytes.data(), 1024).ok());
  // The first four bytes are the day, little-endian: 0x00258960 is 2460000. Then come hour 0x17,
  // minute 0x3B and second 0x3B, which is 23:59:59. The payload keeps the day in its low 32 bits
  // and the hour in the lowest byte above them, so the upper part reads 0x3B3B17.
  Outcome<uint64_t> dt = read_datetime_cell(7, u8("\x60\x89\x25\x00\x17\x3b\x3b"));
  ASSERT_TRUE(dt.status.ok());
  EXPECT_EQ(dt.value & 0xFFFFFFFF, 2460000u);
  EXPECT_EQ(dt.value >> 32, 0x3B3B17u);
  // A cell of the wrong size is a bad argument, whereas a cell of the right size with hour 0x18,
  // which is 24, is corrupted.
  EXPECT_EQ(read_datetime_cell(6, u8("\0\0\0\0\0\0")).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(read_datetime_cell(7, u8("\0\0\0\0\x18\0\0")).status.code, ErrorCode::corrupted);
}

// ---- Views and queries ----------------------------------------------------------------------------------------

TEST(ViewsTable, InsertFindRenameList) {
  // Views are looked up by folded names, and the three accepted inserts get rows 0, 1 and 2, on
  // which the row numbers further down depend.
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t views = f.id("_views");
  TableRowMap& m = f.map("_views");
  std::string long_name(65, 'n');
  std::string long_base(65, 'b');
  struct Case {
    const char* name;
    const char* base;
    size_t body;
    ErrorCode code;
  };
  // The base table may be null or empty, both meaning none, but 65 bytes are refused. A body needs
  // at least one byte and at most 8190, so "too_big" and "empty_body" fall on either side of the
  // range.
  const Case cases[] = {{"sales_report", "orders", 12, ErrorCode::none},
                        {"big", "", 8190, ErrorCode::none},
                        {"too_big", nullptr, 8191, ErrorCode::invalid_argument},
                        {"empty_body", nullptr, 0, ErrorCode::invalid_argument},
                        {"x", long_base.c_str(), 5, ErrorCode::invalid_argument},
                        {"third", nullptr, 5, ErrorCode::none}};
  for (const Case& c : cases) {
    const char* base = c.base;
    std::string bytes(c.body + 1, 'q');
    EXPECT_EQ(views_insert_row(s, m, views, c.name, base, u8(bytes.c_str()), static_cast<uint32_t>(c.body)).status.code,
              c.code)
        << c.name;
  }
  EXPECT_EQ(views_insert_row(s, m, views, long_name.c_str(), nullptr, u8("b"), 1).status.code,
            ErrorCode::invalid_argument);
  // Folded, a space equal to an underscore: "Sales Report" finds sales_report.
  Outcome<uint64_t> found = views_find_row(s, m, views, "Sales Report", 12, f.page.data());
  ASSERT_TRUE(found.status.ok());
  EXPECT_EQ(found.value, 0u);
  // Two kinds of wrong table are told apart: a number with no table behind it is a bad argument,
  // while the number of another system table is an internal error.
  EXPECT_EQ(views_find_row(s, m, 9999, "", 0, f.page.data()).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(views_find_row(s, m, f.id("_queries"), "big", 3, f.page.data()).status.code, ErrorCode::internal_error);
  rowtest::Row row;
  ASSERT_TRUE(f.read(views, 1, &row).ok());
  EXPECT_EQ(row[1].state, 1);  // an empty base table is none
  // Found through the folded name, with the largest body allowed, so the length shows that nothing
  // was cut. A missing view is reported through the found flag.
  BodyView body = views_read_body(s, m, views, "BIG", 3, f.page.data());
  ASSERT_TRUE(body.found);
  EXPECT_EQ(body.length, 8190u);
  EXPECT_FALSE(views_read_body(s, m, views, "nothing", 7, f.page.data()).found);

  // "third" is in row 2 because the refused cases took no row numbers. The rename keeps that row,
  // and its absent base table must still be absent afterwards.
  ASSERT_TRUE(views_rename_row(s, m, views, "third", 5, "renamed", f.page.data()).ok());
  ASSERT_TRUE(f.read(views, 2, &row).ok());
  EXPECT_EQ(row[1].state, 1);
  EXPECT_EQ(row[2].bytes.size(), 7u);
  EXPECT_EQ(views_rename_row(s, m, views, "gone", 4, "x", f.page.data()).code, ErrorCode::not_found);

  // There are three views and two slots: the listing fills what it was given in row order, returns
  // 2 and leaves "renamed" out. For a table of another kind it answers 0, as it has no status to
  // return.
  char slots[2][kViewNameSlotBytes];
  EXPECT_EQ(views_list_names(s, m, views, slots, 2, f.page.data()), 2u);
  EXPECT_STREQ(slots[0], "sales_report");
  EXPECT_STREQ(slots[1], "big");
  EXPECT_EQ(views_list_names(s, m, f.id("_colors"), slots, 2, f.page.data()), 0u);
  ASSERT_TRUE(f.commit().ok());
}

// Follows a saved query from insert to clear. The accepted cases become rows 0 and 1, and a day
// number of 0 stands for an absent time throughout.
TEST(QueriesTable, InsertReadSetLastRunClear) {
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t queries = f.id("_queries");
  TableRowMap& m = f.map("_queries");
  std::string owner65(65, 'o');
  std::string label128(128, 'l');
  struct Case {
    const char* owner;
    const char* label;
    DateTimeParts created, last_run;
    ErrorCode code;
  };
  // The second case gives a time of 1:02:03 with day 0, which is stored as none. The third shows
  // that hour 24 is refused even when day 0 would have made the value none. Owner and label may
  // both be null, but an owner of 65 bytes is too long.
  const Case cases[] = {{owner65.c_str(), nullptr, {}, {}, ErrorCode::invalid_argument},
                        {"me", label128.c_str(), {0, 1, 2, 3}, {2460000, 23, 59, 59}, ErrorCode::none},
                        {"me", "x", {0, 0, 0, 0}, {0, 24, 0, 0}, ErrorCode::invalid_argument},
                        {nullptr, nullptr, {2460001, 0, 0, 0}, {}, ErrorCode::none}};
  for (const Case& c : cases) {
    QueryRowInput in;
    in.owner = c.owner;
    in.label = c.label;
    in.created_at = c.created;
    in.last_run_at = c.last_run;
    in.body = u8("from t");
    in.body_length = 6;
    EXPECT_EQ(queries_insert_row(s, m, queries, in).status.code, c.code);
  }
  // Reading takes two steps: read_row brings the row into the page, then read_queries_row picks
  // the fields out of that image using the table's layout and the row's blob bits.
  RowView view = read_row(f.d().file, f.d().catalog, f.d().schema, m, queries, 0, f.page.data());
  ASSERT_TRUE(view.status.ok());
  Outcome<QueryRow> q = read_queries_row(view.row_length, view.row, f.table(queries), view.blob_bits);
  ASSERT_TRUE(q.status.ok());
  EXPECT_FALSE(q.value.has_created_at);  // day number 0 is none
  EXPECT_TRUE(q.value.has_last_run_at);
  EXPECT_EQ(q.value.label_length, 128u);
  EXPECT_EQ(str(q.value.body, q.value.body_length), "from t");
  // An empty row image is answered with an error instead of being read.
  EXPECT_EQ(read_queries_row(0, nullptr, f.table(queries), 0).status.code, ErrorCode::internal_error);

  ASSERT_TRUE(queries_set_last_run(s, m, queries, 0, {2470000, 1, 2, 3}).ok());
  // The row has to be read again, since the earlier view shows the state before the update. The
  // created time must still be none and the owner still "me", so setting the last run leaves the
  // other cells alone.
  view = read_row(f.d().file, f.d().catalog, f.d().schema, m, queries, 0, f.page.data());
  q = read_queries_row(view.row_length, view.row, f.table(queries), view.blob_bits);
  EXPECT_FALSE(q.value.has_created_at);
  EXPECT_EQ(q.value.last_run_at.day, 2470000);
  EXPECT_EQ(str(q.value.owner, q.value.owner_length), "me");
  // A removed row cannot be updated, and the clear counts live rows: one is left of two. Clearing
  // an empty table succeeds with 0.
  ASSERT_TRUE(f.remove(queries, 1).ok());
  EXPECT_EQ(queries_set_last_run(s, m, queries, 1, {2470000, 1, 2, 3}).code, ErrorCode::not_found);
  EXPECT_EQ(queries_clear(s, m, queries).value, 1u);
  EXPECT_EQ(queries_clear(s, m, queries).value, 0u);
  ASSERT_TRUE(f.commit().ok());
}

// ---- Workspace ---------------------------------------------------------------------------------------------

TEST(WorkspaceTable, TabsThroughDecimal64AndBack) {
  // Tab numbers are stored as decimals, so the cases take both ends of the int32 range and a
  // negative value through the conversion and back.
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t ws = f.id("_workspace");
  TableRowMap& m = f.map("_workspace");
  std::string name128(128, 'n');
  std::string name129(129, 'n');
  std::string body(8191, 'b');
  struct Case {
    int32_t index;
    const char* name;
    uint32_t body;
    DateTimeParts updated;
    ErrorCode code;
  };
  // The refused cases break one limit each: a name of 129 bytes, a body of 8191, an hour of 24.
  // The last case shows that, unlike a view, a tab may have an empty body.
  const Case cases[] = {{-3, nullptr, 5, {}, ErrorCode::none},
                        {INT32_MAX, name128.c_str(), 8190, {2460000, 12, 0, 0}, ErrorCode::none},
                        {INT32_MIN, name129.c_str(), 5, {}, ErrorCode::invalid_argument},
                        {1, "x", 8191, {}, ErrorCode::invalid_argument},
                        {1, "x", 1, {0, 24, 0, 0}, ErrorCode::invalid_argument},
                        {INT32_MIN, "", 0, {}, ErrorCode::none}};
  for (const Case& c : cases) {
    WorkspaceTabInput in;
    in.tab_index = c.index;
    in.tab_name = c.name;
    in.body = u8(body.c_str());
    in.body_length = c.body;
    in.updated_at = c.updated;
    EXPECT_EQ(workspace_insert_row(s, m, ws, in).status.code, c.code) << c.index;
  }
  // INT32_MIN is listed twice in the cases, but the first of the two is refused, so three rows
  // remain in the order in which they were accepted.
  const int32_t expected[] = {-3, INT32_MAX, INT32_MIN};
  for (uint64_t r = 0; r < 3; ++r) {
    RowView view = read_row(f.d().file, f.d().catalog, f.d().schema, m, ws, r, f.page.data());
    ASSERT_TRUE(view.status.ok());
    Outcome<WorkspaceTabRow> tab = read_workspace_row(view.row_length, view.row, f.table(ws), view.blob_bits);
    ASSERT_TRUE(tab.status.ok());
    EXPECT_EQ(tab.value.tab_index, expected[r]);
    if (r == 0) {
      EXPECT_FALSE(tab.value.has_tab_name);  // absent, not an empty text
      EXPECT_FALSE(tab.value.has_updated_at);
    }
    // This row was written with "" rather than null, so the name must be present with length 0;
    // row 0 above was written with null.
    if (r == 2) {
      EXPECT_TRUE(tab.value.has_tab_name);
      EXPECT_EQ(tab.value.tab_name_length, 0u);
    }
  }
  ASSERT_TRUE(f.remove(ws, 1).ok());
  // Three rows were written and one was removed, so the clear reports 2.
  EXPECT_EQ(workspace_clear(s, m, ws).value, 2u);
  EXPECT_EQ(workspace_clear(s, m, f.id("_views")).status.code, ErrorCode::internal_error);
}

// ---- Colours and captions -------------------------------------------------------------------------------------

TEST(ColorsTable, ByteForByteTargetsAndPartialWrites) {
  // Targets are compared byte for byte, unlike view names. A write can set the enabled flag, the
  // body or both: each comes with a bool that says whether it is given.
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t colors = f.id("_colors");
  TableRowMap& m = f.map("_colors");
  // Gives the flag and no body, so the new row must read back as disabled with a body of length 0.
  ASSERT_TRUE(colors_write(s, m, colors, "sales", true, 0, false, nullptr, 0).ok());
  EXPECT_EQ(colors_find_row(s, m, colors, "Sales", f.page.data()).status.code, ErrorCode::not_found);
  ColorRead c = colors_read(s, m, colors, "sales", f.page.data());
  EXPECT_TRUE(c.found);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.body_length, 0u);
  // Gives a body and no flag. For a target that has no row yet, the flag then starts as true.
  ASSERT_TRUE(colors_write(s, m, colors, "orders", false, 0, true, u8("rule"), 4).ok());
  c = colors_read(s, m, colors, "orders", f.page.data());
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(str(c.body, c.body_length), "rule");
  // A stored enabled byte of 7 reads as true for a body-only write.
  {
    rowtest::Row row;
    ASSERT_TRUE(f.read(colors, 1, &row).ok());
    // Replaces the flag cell through the plain row update, so that the byte is exactly 7, then
    // lets a body-only write carry it over.
    row[1] = rowtest::fixed(1, 0);
    row[1].bytes[0] = 7;
    ASSERT_TRUE(f.update(colors, 1, row).ok());
    ASSERT_TRUE(colors_write(s, m, colors, "orders", false, 0, true, u8("r2"), 2).ok());
    EXPECT_TRUE(colors_read(s, m, colors, "orders", f.page.data()).enabled);
  }
  // Copying a target that has no row is not an error: it reports 0 and creates nothing, so the
  // count stays at two.
  EXPECT_EQ(colors_copy(s, m, colors, "nobody", "x").value, 0u);
  EXPECT_EQ(f.live("_colors"), 2u);
  EXPECT_EQ(colors_copy(s, m, colors, "sales", "sales2").value, 1u);
  c = colors_read(s, m, colors, "sales2", f.page.data());
  // "sales" is disabled, and a row made from scratch with no flag would be enabled, so this proves
  // that the flag itself was copied.
  EXPECT_FALSE(c.enabled);
  ASSERT_TRUE(colors_delete(s, m, colors, "sales2").ok());
  // The second delete finds nothing and must still succeed.
  ASSERT_TRUE(colors_delete(s, m, colors, "sales2").ok());
  std::string long_target(129, 't');
  EXPECT_EQ(colors_write(s, m, colors, long_target.c_str(), true, 1, false, nullptr, 0).code,
            ErrorCode::invalid_argument);
  // The literal behind the pointer is far shorter than the stated 8191, so the length has to be
  // refused before a byte of the body is read.
  EXPECT_EQ(colors_write(s, m, colors, "t", false, 0, true, u8("x"), 8191).code, ErrorCode::invalid_argument);
  EXPECT_EQ(f.live("_colors"), 2u);
  ASSERT_TRUE(f.commit().ok());
}

// A null column names the table's own caption and a non-null one a column's. Operations on a whole
// table cover both kinds, which is why "orders" counts as three rows in the copy and drop below.
TEST(CaptionsTable, TableAndColumnCaptionsFollowRenamesDropsAndCopies) {
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t cap = f.id("_captions");
  TableRowMap& m = f.map("_captions");
  // An empty caption is a stored value: it is found and has length 0, which differs from having no
  // caption.
  ASSERT_TRUE(captions_write(s, m, cap, "orders", nullptr, "").ok());
  ASSERT_TRUE(captions_write(s, m, cap, "orders", "total", "Total").ok());
  ASSERT_TRUE(captions_write(s, m, cap, "orders", "date", "Date").ok());
  ASSERT_TRUE(captions_write(s, m, cap, "Orders", nullptr, "Other").ok());  // another table by byte comparison
  CaptionRead c = captions_read(s, m, cap, "orders", nullptr, f.page.data());
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.length, 0u);
  EXPECT_EQ(captions_find_row(s, m, cap, "orders", nullptr, f.page.data()).value, 0u);
  EXPECT_EQ(captions_find_row(s, m, cap, "orders", "total", f.page.data()).value, 1u);
  // Renaming a column without a caption changes no rows and is reported as 0, not as an error. The
  // second rename moves one row, and its text "Total" stays with it.
  EXPECT_EQ(captions_rename_column(s, m, cap, "orders", "nothing", "x").value, 0u);
  EXPECT_EQ(captions_rename_column(s, m, cap, "orders", "total", "sum").value, 1u);
  c = captions_read(s, m, cap, "orders", "sum", f.page.data());
  EXPECT_EQ(str(c.caption, c.length), "Total");
  std::string name65(65, 'n');
  // The new table name is refused before any row is copied; the count of 7 further down would
  // otherwise be higher.
  EXPECT_EQ(captions_copy_table(s, m, cap, "orders", name65.c_str()).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(captions_copy_table(s, m, cap, "orders", "copy").value, 3u);
  // Reports three rows again although none is new. Four original rows and three copies make the 7
  // checked next.
  EXPECT_EQ(captions_copy_table(s, m, cap, "orders", "copy").value, 3u);
  EXPECT_EQ(f.live("_captions"), 7u);  // the second copy updated its rows
  EXPECT_EQ(captions_rename_table(s, m, cap, "copy", "copied").value, 3u);
  // Removes the three "orders" rows and leaves "Orders" and the three under "copied", so 7 becomes
  // 4.
  EXPECT_EQ(captions_drop_table(s, m, cap, "orders").value, 3u);
  EXPECT_EQ(f.live("_captions"), 4u);
  ASSERT_TRUE(captions_delete(s, m, cap, "copied", "sum").ok());
  ASSERT_TRUE(captions_delete(s, m, cap, "copied", "sum").ok());
  // An empty column name is refused; the table's own caption is asked for with null, never with
  // "".
  EXPECT_EQ(captions_write(s, m, cap, "t", "", "x").code, ErrorCode::invalid_argument);
  EXPECT_EQ(captions_copy_table(s, m, f.id("_colors"), "a", "b").status.code, ErrorCode::invalid_argument);
  ASSERT_TRUE(f.commit().ok());
}

// ---- Computed columns ------------------------------------------------------------------------------------------

TEST(ComputedTable, FoldedWithoutSpaceRule) {
  // Rows are keyed by table number and column name. Case is folded as for views, but a space does
  // not match an underscore, so "order date" misses order_date.
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t comp = f.id("_computed");
  TableRowMap& m = f.map("_computed");
  ASSERT_TRUE(computed_write(s, m, comp, 7, "total", u8("a+b"), 3, 1).ok());
  ASSERT_TRUE(computed_write(s, m, comp, 7, "order_date", u8("d"), 1, 0).ok());
  ASSERT_TRUE(computed_write(s, m, comp, 8, "total", u8("c"), 1, 0).ok());
  EXPECT_EQ(computed_find_row(s, m, comp, 7, "Total", f.page.data()).value, 0u);
  EXPECT_EQ(computed_find_row(s, m, comp, 7, "order date", f.page.data()).status.code, ErrorCode::not_found);
  EXPECT_EQ(computed_find_row(s, m, comp, 9, "total", f.page.data()).status.code, ErrorCode::not_found);
  // The same table and column again: the write replaces the formula in place, so the count stays
  // at three.
  ASSERT_TRUE(computed_write(s, m, comp, 7, "total", u8("x*y"), 3, 1).ok());
  EXPECT_EQ(f.live("_computed"), 3u);
  ComputedRead r = computed_read(s, m, comp, 7, "total", f.page.data());
  EXPECT_EQ(str(r.formula, r.formula_length), "x*y");
  EXPECT_TRUE(r.stored);
  std::string name65(65, 'c');
  EXPECT_EQ(computed_write(s, m, comp, 7, name65.c_str(), nullptr, 0, 0).code, ErrorCode::invalid_argument);
  // A null formula is accepted when its length is 0 and reads back as found with length 0. A
  // missing column differs in its found flag.
  ASSERT_TRUE(computed_write(s, m, comp, 7, "empty", nullptr, 0, 0).ok());
  EXPECT_EQ(computed_read(s, m, comp, 7, "empty", f.page.data()).formula_length, 0u);
  EXPECT_FALSE(computed_read(s, m, comp, 7, "missing", f.page.data()).found);
  ASSERT_TRUE(computed_delete(s, m, comp, 7, "missing").ok());
  // The rename writes the formula and its stored flag to a new row. Rows 0 to 3 are already used,
  // the last by "empty", so the new one is 4.
  ASSERT_TRUE(computed_rename_column(s, m, comp, 7, "total", "grand_total").ok());
  Outcome<uint64_t> moved = computed_find_row(s, m, comp, 7, "grand_total", f.page.data());
  EXPECT_EQ(moved.value, 4u);  // a new row number
  r = computed_read(s, m, comp, 7, "grand_total", f.page.data());
  EXPECT_EQ(str(r.formula, r.formula_length), "x*y");
  EXPECT_TRUE(r.stored);
  // Table 7 now has order_date, empty and grand_total. A count of 4 would mean that the rename had
  // left the old "total" row behind.
  EXPECT_EQ(computed_drop_table(s, m, comp, 7).value, 3u);
  EXPECT_TRUE(computed_read(s, m, comp, 8, "total", f.page.data()).found);
  EXPECT_EQ(computed_write(s, m, f.id("_views"), 7, "x", nullptr, 0, 0).code, ErrorCode::internal_error);
  ASSERT_TRUE(f.commit().ok());
}

// ---- Watches -----------------------------------------------------------------------------------------------------

TEST(WatchesTable, InsertFindAndReadRows) {
  // Watches mix two treatments of long text: a note is cut to fit, while an event list that is too
  // long is refused.
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t w = f.id("_watches");
  TableRowMap& m = f.map("_watches");
  std::string note(3000, 'n');
  std::string events129(129, 'e');
  struct Case {
    const char* name;
    const char* condition;
    uint64_t mass;
    int64_t created;
    const char* events;
    ErrorCode code;
  };
  // The first case is created at -1, one second before 1970, to check that seconds are rounded
  // down to a day. Zero in the mass limit and an empty condition both stand for none.
  const Case cases[] = {{"big_orders", "total > 100", 0, -1, "inserted deleted", ErrorCode::none},
                        {"second", "", 50, 0, nullptr, ErrorCode::none},
                        {"third", "x", 1, 0, events129.c_str(), ErrorCode::invalid_argument},
                        {"", "x", 1, 0, nullptr, ErrorCode::invalid_argument}};
  for (const Case& c : cases) {
    WatchInput in;
    in.name = c.name;
    in.base_table = "orders";
    in.condition = u8(c.condition);
    in.condition_length = static_cast<uint32_t>(std::strlen(c.condition));
    in.mass_limit = c.mass;
    in.note = note.c_str();
    in.created_at = c.created;
    in.event_types = c.events;
    EXPECT_EQ(watches_insert_row(s, m, w, in).status.code, c.code) << c.name;
  }
  Outcome<uint64_t> found = watches_find_row(s, m, w, "Big Orders", 10, f.page.data());
  ASSERT_TRUE(found.status.ok());
  EXPECT_EQ(found.value, 0u);
  Outcome<WatchRow> row = read_watch_row(s, m, w, 0, f.page.data());
  ASSERT_TRUE(row.status.ok());
  EXPECT_STREQ(row.value.name, "big_orders");
  // The note given has 3000 bytes; 1024 of them are kept and the insert still succeeds.
  EXPECT_EQ(row.value.note.length, 1024u);
  EXPECT_EQ(str(row.value.event_types.data, row.value.event_types.length), "inserted deleted");
  EXPECT_EQ(row.value.mass_limit, 0);
  rowtest::Row cells;
  ASSERT_TRUE(f.read(w, 0, &cells).ok());
  EXPECT_EQ(load_u64_le(8, cells[0].bytes.data(), 0), 1u);  // id numbered by the engine
  // Day 2440588 is 1 January 1970. Second -1 therefore belongs to day 2440587 at 23:59:59;
  // dividing towards zero would have put it on the wrong day. The second watch, created at 0,
  // lands on 2440588 itself.
  EXPECT_EQ(load_i32_le(7, cells[7].bytes.data(), 0), 2440587);
  EXPECT_EQ(cells[7].bytes[4], 23);
  EXPECT_EQ(cells[7].bytes[6], 59);
  EXPECT_EQ(cells[5].state, 1);  // a mass limit of 0 is none
  ASSERT_TRUE(f.read(w, 1, &cells).ok());
  EXPECT_EQ(cells[3].state, 1);  // an empty condition is none
  EXPECT_EQ(load_i32_le(7, cells[7].bytes.data(), 0), 2440588);
  row = read_watch_row(s, m, w, 1, f.page.data());
  EXPECT_EQ(row.value.mass_limit, 50);
  // A row that does not exist is reported through the found flag. Another system table gives an
  // internal error, and a table number that is not in the schema gives table_not_found.
  EXPECT_FALSE(read_watch_row(s, m, w, 9, f.page.data()).value.found);
  EXPECT_EQ(read_watch_row(s, m, f.id("_views"), 0, f.page.data()).status.code, ErrorCode::internal_error);
  EXPECT_EQ(read_watch_row(s, m, 999, 0, f.page.data()).status.code, ErrorCode::table_not_found);

  // Builds a 130-byte text cell by hand: a little-endian length of 20, then the text. The buffer
  // of 8 takes 7 characters and the terminator, while the reported length stays 20, so a caller
  // can tell that the copy was cut.
  uint8_t cell[130] = {20, 0};
  std::memset(cell + 2, 'a', 20);
  char buffer[8];
  uint32_t length = 0;
  const uint8_t* text = nullptr;
  ASSERT_TRUE(copy_text_cell(130, cell, 6, buffer, 8, &text, &length).ok());
  EXPECT_STREQ(buffer, "aaaaaaa");
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(copy_text_cell(129, cell, 6, buffer, 8, nullptr, nullptr).code, ErrorCode::invalid_argument);
  // Rewrites the low length byte: 129 is more than the 128 bytes after the length, so the cell is
  // corrupted.
  cell[0] = 129;
  EXPECT_EQ(copy_text_cell(130, cell, 6, buffer, 8, nullptr, nullptr).code, ErrorCode::corrupted);
  ASSERT_TRUE(f.commit().ok());
}

// Starts from the plain row database and builds _watches by hand without an event types column, so
// the table has nine columns. Defining it again succeeds, yet an insert is refused with
// wrong_state.
TEST(WatchesTable, NineColumnTableRefusesInserts) {
  rowtest::RowDb f;
  Outcome<uint16_t> made = schema_add_table(&f.d().schema, "_watches", kTableKindSystem, kIdRuleAuto);
  const char* names[] = {"id",         "name", "base_table", "condition", "columns",
                         "mass_limit", "note", "created_at", "created_by"};
  const uint8_t types[] = {1, 6, 6, 7, 7, 1, 7, 10, 6};
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(schema_add_column(&f.d().schema, "_watches", names[i], types[i]).ok());
  DefinedTable defined = define_watches_table(&f.d().schema);
  EXPECT_TRUE(defined.status.ok());
  // The definition hands back a row map that the caller has to release. The insert below uses the
  // fixture's own map instead.
  release_rowmap(defined.rowmap);
  WatchInput in;
  in.name = "w";
  in.base_table = "t";
  SystemTableStore s = system_store(f.d());
  EXPECT_EQ(watches_insert_row(s, f.rowmap(made.value), made.value, in).status.code, ErrorCode::wrong_state);
}

// ---- Index marks ------------------------------------------------------------------------------------------------

TEST(IndexMarks, NormalisedModes) {
  // The modes live in a 64-byte field, which leaves 63 characters and a terminator. Runs of spaces
  // become one, and the word "geo" becomes "geo-point".
  struct Case {
    std::string stored;
    std::string read;
  };
  std::string eight;
  // Eight words of 7 characters and seven spaces make 63, the longest text that fits, and it must
  // come back unchanged.
  for (int i = 0; i < 8; ++i) eight += std::string(i ? " " : "") + "abcdefg";
  std::string fifty_seven(57, 'w');
  // In the third case 57 characters and " geo" fit as given, but " geo-point" would need 67, so
  // the word is dropped whole instead of being cut. The last case shows that "geos" is not
  // touched: the match is on whole words.
  const Case cases[] = {{"  equal   geo ", "equal geo-point"},
                        {eight, eight},
                        {fifty_seven + " geo", fifty_seven},
                        {"", ""},
                        {"geo", "geo-point"},
                        {"geos geo", "geos geo-point"}};
  for (const Case& c : cases) {
    // The zeroed field supplies the terminator, since the longest case copies 63 of the 64 bytes.
    char field[64] = {};
    std::memcpy(field, c.stored.data(), c.stored.size() < 64 ? c.stored.size() : 64);
    normalize_search_modes(field);
    EXPECT_EQ(std::string(field), c.read) << c.stored;
  }
}

// Index marks are found by table and key, byte for byte, so "Orders" and "orders" make two rows
// and the lookup must return the second.
TEST(IndexMarks, InsertFindUpdate) {
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t ix = f.id("_indexes");
  TableRowMap& m = f.map("_indexes");
  std::string key256(256, 'k');
  std::string note300(300, 'n');
  EXPECT_EQ(index_insert_row(s, m, ix, "orders", key256.c_str(), "equal", nullptr, 0).status.code,
            ErrorCode::invalid_argument);
  ASSERT_TRUE(index_insert_row(s, m, ix, "Orders", "status", "equal", note300.c_str(), 86399).status.ok());
  ASSERT_TRUE(index_insert_row(s, m, ix, "orders", "status", "  range  geo", nullptr, -86401).status.ok());
  EXPECT_EQ(index_find_row(s, m, ix, "orders", "status", f.page.data()).value, 1u);
  EXPECT_EQ(index_find_row(s, m, ix, "orders", "STATUS", f.page.data()).status.code, ErrorCode::not_found);
  Outcome<IndexMarkRow> row = index_read_row(s, m, ix, 0, f.page.data());
  // The note of 300 bytes is cut to 256, whereas the key of 256 bytes above was refused.
  EXPECT_EQ(std::strlen(row.value.note), 256u);
  row = index_read_row(s, m, ix, 1, f.page.data());
  EXPECT_STREQ(row.value.search_modes, "range geo-point");
  EXPECT_FALSE(index_read_row(s, m, ix, 5, f.page.data()).value.present);
  rowtest::Row before, after;
  ASSERT_TRUE(f.read(ix, 0, &before).ok());
  // Null arguments leave their cells as they are and just the key is replaced, so the cells
  // compared below must be identical to those read before the update.
  ASSERT_TRUE(index_update_row(s, m, ix, 0, nullptr, "total", nullptr, nullptr, f.page.data()).ok());
  ASSERT_TRUE(f.read(ix, 0, &after).ok());
  EXPECT_EQ(after[0].bytes, before[0].bytes);
  EXPECT_EQ(after[1].bytes, before[1].bytes);
  EXPECT_EQ(after[4].bytes, before[4].bytes);
  EXPECT_EQ(after[5].bytes, before[5].bytes);
  // An empty note clears the note, unlike null, which would keep it. An empty key is refused.
  ASSERT_TRUE(index_update_row(s, m, ix, 0, nullptr, nullptr, nullptr, "", f.page.data()).ok());
  EXPECT_EQ(index_read_row(s, m, ix, 0, f.page.data()).value.note[0], '\0');
  EXPECT_EQ(index_update_row(s, m, ix, 0, nullptr, "", nullptr, nullptr, f.page.data()).code,
            ErrorCode::invalid_argument);
  ASSERT_TRUE(f.commit().ok());
}

// ---- Exec keys ----------------------------------------------------------------------------------------------------

TEST(ExecKeys, ByteForByteKeysAndValues) {
  // Keys are raw bytes with a length and no case folding, so "abc" does not find "ABC".
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t ek = f.id("_exec_keys");
  TableRowMap& m = f.map("_exec_keys");
  ASSERT_TRUE(exec_keys_record(s, m, ek, u8("ABC"), 3, 12.5, {0, 0, 0, 0}, f.page.data()).status.ok());
  EXPECT_FALSE(exec_keys_find(s, m, ek, u8("abc"), 3, f.page.data()).found);
  // A miss carries NaN as its value, which cannot be mistaken for a recorded number.
  EXPECT_TRUE(std::isnan(exec_keys_find(s, m, ek, u8("abc"), 3, f.page.data()).value));
  ExecKeyFound hit = exec_keys_find(s, m, ek, u8("ABC"), 3, f.page.data());
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.value, 12.5);
  EXPECT_EQ(exec_keys_find(s, m, ek, u8("x"), 0, f.page.data()).status.code, ErrorCode::invalid_argument);
  rowtest::Row row;
  ASSERT_TRUE(f.read(ek, 0, &row).ok());
  EXPECT_EQ(row[2].state, 1);  // day number 0: none
  // Empties the value cell of a row whose key stays in place. The lookup must still say found and
  // give 0.0, unlike the NaN of a miss.
  row[1] = rowtest::none();
  ASSERT_TRUE(f.update(ek, 0, row).ok());
  hit = exec_keys_find(s, m, ek, u8("ABC"), 3, f.page.data());
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.value, 0.0);
  std::string key129(129, 'k');
  EXPECT_EQ(exec_keys_record(s, m, ek, u8(key129.c_str()), 129, 1, {}, f.page.data()).status.code,
            ErrorCode::invalid_argument);
  EXPECT_EQ(exec_keys_record(s, m, ek, u8("k"), 1, 1, {2460000, 24, 0, 0}, f.page.data()).status.code,
            ErrorCode::invalid_argument);
}

// The table holds at most 4096 keys, and a further one replaces the key recorded first.
TEST(ExecKeys, TheOldestGivesWayAt4096) {
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t ek = f.id("_exec_keys");
  TableRowMap& m = f.map("_exec_keys");
  // Every key gets the same time, so the time alone cannot decide which one is oldest; k0 is
  // simply the first recorded.
  for (uint32_t i = 0; i < 4096; ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(exec_keys_record(s, m, ek, u8(key.c_str()), static_cast<uint32_t>(key.size()), i, {2460000, 0, 0, 0},
                                 f.page.data())
                    .status.ok());
  }
  EXPECT_EQ(f.live("_exec_keys"), 4096u);
  // Looking k0 up just before the table overflows does not save it: being used does not make a key
  // younger.
  EXPECT_TRUE(exec_keys_find(s, m, ek, u8("k0"), 2, f.page.data()).found);
  ASSERT_TRUE(exec_keys_record(s, m, ek, u8("new"), 3, 1e300, {}, f.page.data()).status.ok());
  // One key came and one went, so the count stands still. That k1 is still found shows that a
  // single row gave way. The value 1e300 also checks that a very large number survives storage
  // exactly.
  EXPECT_EQ(f.live("_exec_keys"), 4096u);
  EXPECT_FALSE(exec_keys_find(s, m, ek, u8("k0"), 2, f.page.data()).found);
  EXPECT_EQ(exec_keys_find(s, m, ek, u8("k1"), 2, f.page.data()).value, 1.0);
  EXPECT_EQ(exec_keys_find(s, m, ek, u8("new"), 3, f.page.data()).value, 1e300);
  ASSERT_TRUE(f.commit().ok());
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Reads the same rows through the plain row reader and through the walking one, which keeps a
// WalkPage between calls, and demands equal codes and equal bytes.
TEST(WalkRows, SameAnswersAsTheRowReaderAcrossPagesAndDeletes) {
  SysDb f;
  SystemTableStore s = f.store();
  const uint16_t ek = f.id("_exec_keys");
  TableRowMap& m = f.map("_exec_keys");
  // 1700 keys stay below the limit of 4096, so none is pushed out and row r holds key r. They
  // still fill more than one page, which the check below confirms.
  for (uint32_t i = 0; i < 1700; ++i) {
    std::string key = "key" + std::to_string(i);
    ASSERT_TRUE(exec_keys_record(s, m, ek, u8(key.c_str()), static_cast<uint32_t>(key.size()), i, {}, f.page.data())
                    .status.ok());
  }
  for (uint64_t r = 0; r < 1700; r += 7) ASSERT_TRUE(f.remove(ek, r).ok());
  EXPECT_GT(rowtest::data_pages(f.d(), ek).size(), 1u);
  // The two readers need separate buffers: with one, the second read could overwrite the image the
  // first returned, and the comparison would prove nothing.
  PageBuffer other;
  WalkPage walk;
  // Runs two rows past the last, so the readers must also agree on rows that were never written,
  // besides those removed.
  for (uint64_t r = 0; r < 1702; ++r) {
    SystemRow a = read_system_row(s, m, ek, r, other.data());
    SystemRow b = read_walk_row(s, m, ek, r, f.page.data(), &walk);
    ASSERT_EQ(a.status.code, b.status.code) << r;
    if (!a.status.ok()) continue;
    ASSERT_EQ(a.length, b.length);
    EXPECT_EQ(std::memcmp(a.image, b.image, a.length), 0) << r;
  }
  // 1699 is 7 * 242 + 5, so its row was kept, while row 7 was among those removed.
  EXPECT_EQ(exec_keys_find(s, m, ek, u8("key1699"), 7, f.page.data()).value, 1699.0);
  EXPECT_FALSE(exec_keys_find(s, m, ek, u8("key7"), 4, f.page.data()).found);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Overwrites the u16 length of a stored text cell in place (the page's checks
// are made right again by the page write), as a damaged file would hold it.
void damage_text_length(SysDb& f, const char* table_name, uint64_t row, uint16_t column, uint16_t length) {
  // A failed ASSERT leaves this helper but not the test that called it. The row must exist, and
  // f.page is overwritten, so views taken earlier from that buffer are lost.
  const uint16_t id = f.id(table_name);
  RowView view = read_row(f.d().file, f.d().catalog, f.d().schema, f.map(table_name), id, row, f.page.data());
  ASSERT_TRUE(view.status.ok());
  // The place of a cell depends on the levels and blob bits in the page's head, so the head is
  // read before the offset is worked out.
  DataPageHead head;
  read_data_page_head(f.page.span(), &head);
  const uint32_t offset = cell_offset(f.table(id), column, &head.levels, &head.blob_bits);
  // The view's row pointer is read-only; its distance from the start of the page gives the same
  // place through the writable buffer. The two length bytes are then changed and the text itself
  // stays.
  uint8_t* image = f.page.data() + (view.row - f.page.data());
  store_u16_le(2, image + offset, 0, length);
  ASSERT_TRUE(write_page_frame(f.d().file, f.d().catalog, view.page, f.page.data(), 0, 0, 0).ok());
  // The catalog's checksum has to follow the changed page. Otherwise a later read could fail on
  // the page as a whole and never reach the damaged cell; the read after it confirms that the page
  // is accepted.
  cat_mut(f.d().catalog, view.page)->crc = crc32(f.page.data(), kPageBytes);
  ASSERT_TRUE(read_table_page(f.d().file, f.d().catalog, view.page, kPageBytes, f.page.data()).ok());
}

// Pins down what each table does with a damaged cell: views and colours treat the row as no match,
// while watches, index marks, exec keys and body rows report corruption.
TEST(DamagedCells, FindersPassOverOrStopAsEachTableSays) {
  SysDb f;
  SystemTableStore s = f.store();
  // Views: a damaged name is passed over by the find and the listing.
  const uint16_t views = f.id("_views");
  TableRowMap& vm = f.map("_views");
  // Two views of the same name go in on purpose, since the insert does not refuse the second. Once
  // row 0 is damaged, the find has to move on to row 1, and the listing shows one name.
  ASSERT_TRUE(views_insert_row(s, vm, views, "same", nullptr, u8("b"), 1).status.ok());
  ASSERT_TRUE(views_insert_row(s, vm, views, "same", nullptr, u8("c"), 1).status.ok());
  damage_text_length(f, "_views", 0, 0, 200);
  EXPECT_EQ(views_find_row(s, vm, views, "same", 4, f.page.data()).value, 1u);
  char slots[4][kViewNameSlotBytes];
  EXPECT_EQ(views_list_names(s, vm, views, slots, 4, f.page.data()), 1u);
  // Watches: a damaged row stops the find with 70001.
  const uint16_t w = f.id("_watches");
  TableRowMap& wm = f.map("_watches");
  WatchInput in;
  in.name = "a";
  in.base_table = "t";
  ASSERT_TRUE(watches_insert_row(s, wm, w, in).status.ok());
  in.name = "b";
  ASSERT_TRUE(watches_insert_row(s, wm, w, in).status.ok());
  // Column 2 is the base table, not the name, and the watch sought is the intact row 1. The find
  // still stops, because it meets the damaged row 0 first.
  damage_text_length(f, "_watches", 0, 2, 129);
  EXPECT_EQ(watches_find_row(s, wm, w, "b", 1, f.page.data()).status.code, ErrorCode::corrupted);
  // Index marks: a damaged table_name fails the read and so the find.
  const uint16_t ix = f.id("_indexes");
  TableRowMap& im = f.map("_indexes");
  ASSERT_TRUE(index_insert_row(s, im, ix, "orders", "k", "equal", nullptr, 0).status.ok());
  damage_text_length(f, "_indexes", 0, 1, 200);
  EXPECT_EQ(index_read_row(s, im, ix, 0, f.page.data()).status.code, ErrorCode::corrupted);
  EXPECT_EQ(index_find_row(s, im, ix, "orders", "k", f.page.data()).status.code, ErrorCode::corrupted);
  // Exec keys: a stored key over 128 bytes stops the lookup.
  const uint16_t ek = f.id("_exec_keys");
  TableRowMap& em = f.map("_exec_keys");
  ASSERT_TRUE(exec_keys_record(s, em, ek, u8("k"), 1, 1, {}, f.page.data()).status.ok());
  damage_text_length(f, "_exec_keys", 0, 0, 129);
  // The key sought is not in the table, but the answer is corrupted rather than a plain miss,
  // since the scan cannot judge the damaged row.
  EXPECT_EQ(exec_keys_find(s, em, ek, u8("x"), 1, f.page.data()).status.code, ErrorCode::corrupted);
  // Colours: a damaged target never matches.
  const uint16_t c = f.id("_colors");
  ASSERT_TRUE(colors_write(s, f.map("_colors"), c, "t", true, 1, false, nullptr, 0).ok());
  damage_text_length(f, "_colors", 0, 0, 300);
  EXPECT_FALSE(colors_read(s, f.map("_colors"), c, "t", f.page.data()).found);
  // Body rows: a stored body length past its cell is 70001.
  BodyRow row;
  row.name = {1, u8("r")};
  row.third = {1, u8("k")};
  row.body = {1, u8("b")};
  ASSERT_TRUE(write_body_row(s, f.map("_routines"), f.id("_routines"), row, true, false, 0).status.ok());
  // Column 4 is the body, and 8191 is one more than the 8190 bytes that its cell can hold.
  damage_text_length(f, "_routines", 0, 4, 8191);
  EXPECT_EQ(read_body_row(s, f.map("_routines"), f.table(f.id("_routines")), 0, f.page.data()).status.code,
            ErrorCode::corrupted);
}

}  // namespace
}  // namespace zeq
