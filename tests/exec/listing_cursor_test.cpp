// Listing cursors through the cursor open of zeq_dsl_open: their columns and
// type codes, their rows, the refusals, and rows that outlive the handle.
#include <gtest/gtest.h>

#include "../exec/cursor_fixture.h"
#include "exec/listing_cursor.h"
#include "rows/system_table_setup.h"
#include "watch_bodies_absent.h"

namespace zeq::cursortest {
namespace {

// A plain copy of a listing, so the cursor can be closed before the comparisons are made.
struct Listed {
  std::vector<std::string> names;
  std::vector<int32_t> types;
  std::vector<std::string> rows;
};

// Reads the column descriptions before the rows and leaves the cursor open; the caller closes it.
// Each column has to answer -1 for its decimals, numeric ones such as column-count included.
Listed read_listing(ResultCursor* c) {
  Listed out;
  for (int32_t i = 0; i < result_column_count_impl(c); ++i) {
    char name[64];
    EXPECT_GT(result_column_name_impl(c, i, name, sizeof(name)), 0);
    out.names.push_back(name);
    out.types.push_back(result_column_type_impl(c, i));
    EXPECT_EQ(cursor_column_decimals(c, i), -1);
  }
  out.rows = read_texts(c);
  return out;
}

// TEST_F needs a class with the suite's name. It holds nothing, because each test builds its own
// CursorDb.
class ListingCursor : public ::testing::Test {};

TEST_F(ListingCursor, TablesOfEachKind) {
  CursorDb db({{"n", 1}, {"price", 1, 3}, {"note", 7}});
  DatabaseHandle& h = *db.handle();
  ASSERT_EQ(begin_txn(&h), 0);
  // The second table is put straight into the schema, so the test itself opens the transaction and
  // sets schema_changed before the commit.
  ASSERT_TRUE(schema_add_table(&h.database.schema, "other", kTableKindOrdinary, kIdRuleNone).status.ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "other", "x", 3).ok());
  h.write.schema_changed = 1;
  ASSERT_EQ(commit_with_callback(&h), 0);
  ResultCursor* list = db.open("table/list");
  ASSERT_NE(list, nullptr);
  const Listed tables = read_listing(list);
  EXPECT_EQ(tables.names, (std::vector<std::string>{"name", "type", "column-count"}));
  EXPECT_EQ(tables.types, (std::vector<int32_t>{6, 5, 1}));
  // The last field is the column count: three for items, one for other. System tables do not
  // appear in table/list.
  EXPECT_EQ(tables.rows, (std::vector<std::string>{"items|table|3", "other|table|1"}));
  result_close_impl(list);
  ResultCursor* all = db.open("table/all");
  ASSERT_NE(all, nullptr);
  const Listed every = read_listing(all);
  result_close_impl(all);
  ResultCursor* system = db.open("table/system");
  ASSERT_NE(system, nullptr);
  const Listed systems = read_listing(system);
  result_close_impl(system);
  // table/all has to be as long as the ordinary and the system listing together. Comparing sizes
  // keeps the test independent of how many system tables there are.
  EXPECT_EQ(every.rows.size(), tables.rows.size() + systems.rows.size());
  for (const std::string& row : systems.rows) EXPECT_NE(row.find("|system|"), std::string::npos) << row;
}

TEST_F(ListingCursor, ColumnsOfATable) {
  CursorDb db({{"n", 1}, {"price", 1, 3}, {"note", 7}, {"ok", 3}});
  ResultCursor* c = db.open("table/info items");
  ASSERT_NE(c, nullptr);
  const Listed columns = read_listing(c);
  EXPECT_EQ(columns.names,
            (std::vector<std::string>{"name", "type", "required", "unique", "link-target", "tag", "comment", "index"}));
  EXPECT_EQ(columns.types, (std::vector<int32_t>{6, 6, 3, 3, 6, 5, 6, 5}));
  ASSERT_EQ(columns.rows.size(), 4u);
  // Only the start of the row is compared, 27 characters up to the bar after the type, so the
  // later fields may change freely. The 3 given for price shows here as two decimals.
  EXPECT_EQ(columns.rows[1].substr(0, 27), "price|number [decimals: 2]|");
  EXPECT_EQ(columns.rows[3].substr(0, 13), "ok|bool|false");
  result_close_impl(c);
}

TEST_F(ListingCursor, TheDatabaseZoneNotTheOverride) {
  CursorDb db;
  // Both the value and its flag are set, so an override is in force. The listing must still answer
  // the database's own zone, +00:00.
  db.handle()->settings.zone_override = 60;
  db.handle()->settings.zone_override_set = 1;
  ResultCursor* c = db.open("database/zone");
  ASSERT_NE(c, nullptr);
  const Listed zone = read_listing(c);
  EXPECT_EQ(zone.names, (std::vector<std::string>{"zone"}));
  EXPECT_EQ(zone.types, (std::vector<int32_t>{4}));
  EXPECT_EQ(zone.rows, (std::vector<std::string>{"+00:00"}));
  result_close_impl(c);
}

TEST_F(ListingCursor, RefusalsAndOpensThatAreNoListing) {
  // Declared before the loop and kept to the end of the test, so it is in place when watch/list is
  // opened and expected to be unsupported.
  exectest::WatchBodiesAbsent no_watches;
  CursorDb db;
  struct Case {
    const char* text;
    ErrorCode code;
  } cases[] = {
      {"table/list\nfrom items", ErrorCode::invalid_argument},
      {"table/info nowhere", ErrorCode::invalid_argument},
      {"from items\nfrom items", ErrorCode::invalid_argument},
      {"change items [n: 1] where [n = 2]", ErrorCode::not_a_query},
      {"watch/list", ErrorCode::unsupported},
      {"report/info nothing", ErrorCode::not_found},
  };
  // Each refusal is checked twice, through the code argument and through the handle's last_error,
  // and the two must agree. Two statements in one text are refused even when the first is a
  // listing. The close gets null in the expected case and releases a cursor opened by mistake.
  for (const Case& k : cases) {
    ErrorCode code = ErrorCode::none;
    ResultCursor* c = db.open(k.text, &code);
    EXPECT_EQ(c, nullptr) << k.text;
    EXPECT_EQ(code, k.code) << k.text;
    EXPECT_EQ(db.handle()->last_error, static_cast<int32_t>(k.code)) << k.text;
    result_close_impl(c);
  }
}

// The view, report and routine listings read as zeq_dsl_exec draws them:
// the names, the statement of an info, three columns for the saved lists.
TEST_F(ListingCursor, SavedDefinitions) {
  CursorDb db;
  DatabaseHandle& h = *db.handle();
  ASSERT_EQ(begin_txn(&h), 0);
  // The system tables are created and committed before the view and the report are saved.
  ASSERT_TRUE(ensure_all_system_tables(h.database).ok());
  h.write.schema_changed = 1;
  ASSERT_EQ(commit_with_callback(&h), 0);
  for (const char* text : {"view/create view_open [from items]",
                           "report/create sales [title: \"Sales\" note: \"monthly\" body: \"from items\"]"}) {
    ASSERT_GE(dsl_exec_worker(&h, text, -1, nullptr, 0, 0), 0) << text << ": " << h.message;
  }
  struct Case {
    const char* text;
    std::vector<std::string> names;
    std::vector<int32_t> types;
    std::vector<std::string> rows;
  } cases[] = {
      {"view/list", {"name"}, {6}, {"view_open"}},
      {"view/info View_Open", {"statement"}, {6}, {"view/create view_open [from items]"}},
      {"report/list", {"name", "title", "note"}, {6, 6, 6}, {"sales|Sales|monthly"}},
      {"report/info sales",
       {"statement"},
       {6},
       {"report/create sales [title: \"Sales\" note: \"monthly\" body: \"from items\"]"}},
      {"routine/list", {"name", "kind", "note"}, {6, 5, 6}, {}},
  };
  // View_Open finds view_open, and the statement comes back with the stored spelling. routine/list
  // has no rows, yet its column names and types must still be there.
  for (const Case& k : cases) {
    ResultCursor* c = db.open(k.text);
    ASSERT_NE(c, nullptr) << k.text << ": " << h.message;
    const Listed listed = read_listing(c);
    EXPECT_EQ(listed.names, k.names) << k.text;
    EXPECT_EQ(listed.types, k.types) << k.text;
    EXPECT_EQ(listed.rows, k.rows) << k.text;
    result_close_impl(c);
  }
  // The handle's message must name the report that was asked for, besides the code.
  ErrorCode code = ErrorCode::none;
  EXPECT_EQ(db.open("report/info nothing", &code), nullptr);
  EXPECT_EQ(code, ErrorCode::not_found);
  EXPECT_STREQ(h.message, "report/info: no report named nothing");
}

// Both cursors are opened before the handle closes. The query then answers -31601, while the
// listing still gives its row.
TEST_F(ListingCursor, RowsStayReadableAfterTheHandleCloses) {
  CursorDb db;
  ResultCursor* listing = db.open("table/list");
  ResultCursor* query = db.open("from items");
  ASSERT_NE(listing, nullptr);
  ASSERT_NE(query, nullptr);
  db.close();
  EXPECT_EQ(result_next_impl(query), -31601);
  EXPECT_EQ(read_texts(listing), (std::vector<std::string>{"items|table|10"}));
  // Closing the handle does not close the cursors; the test still closes both.
  result_close_impl(query);
  result_close_impl(listing);
}

}  // namespace
}  // namespace zeq::cursortest
