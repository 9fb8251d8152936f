// Export row sources and the rendering of their rows: the listing of what
// an export covers, table, view and query sources stepped row by row, the
// kinds of their columns, and the texts and serial numbers of a snapshot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/memory.h"
#include "loader/frame/cell_text.h"
#include "loader/frame/row_source.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// Gives each test a fresh database in a scratch directory with one source, one snapshot and one
// set of scratch buffers. A test opens source_, steps it through rows() or rowsrc_next, and closes
// it before opening it again.
class RowSources : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = zeq_create(dir_.file("rows.zeq").c_str());
    ASSERT_NE(db_, nullptr);
    scratch_.text = static_cast<char*>(mem_alloc(kExportTextBytes));
    scratch_.blob = static_cast<uint8_t*>(mem_alloc(kExportBlobBytes));
    scratch_.vector = static_cast<float*>(mem_alloc(kExportVectorFloats * sizeof(float)));
  }
  void TearDown() override {
    // The source goes first because it reads from the database, which is closed last. googletest
    // runs this after a fatal failure too, even one in SetUp, hence the null check on db_.
    rowsrc_close(&source_);
    row_snapshot_free(&snapshot_);
    mem_free(scratch_.text);
    mem_free(scratch_.blob);
    mem_free(scratch_.vector);
    if (db_ != nullptr) zeq_close(db_);
  }
  // The loader functions take the inner handle and the zeq_ calls the public pointer; both name
  // the same open database.
  DatabaseHandle& h() { return *reinterpret_cast<DatabaseHandle*>(db_); }
  void exec(const std::string& text) {
    // A failed ASSERT returns from this helper only; the calling test records the failure and runs
    // on.
    ASSERT_GE(zeq_dsl_exec(db_, text.c_str(), -1), 0) << text << ": " << zeq_last_error_message(db_);
  }
  std::string cell(int32_t c) const {
    const SnapshotCell& cell = snapshot_.cells[c];
    if (cell.kind == SnapshotCellKind::empty) return "<empty>";
    if (cell.kind == SnapshotCellKind::boolean) return cell.bool_value != 0 ? "<true>" : "<false>";
    // The text is cut out of the shared arena by offset and length, whereas the display form of a
    // serial cell is read up to its terminating zero. A serial cell comes out as "59 |
    // 1900-02-28".
    std::string out(snapshot_.arena + cell.text_offset, cell.text_length);
    if (cell.kind == SnapshotCellKind::serial) out += " | " + std::string(snapshot_.arena + cell.display_offset);
    return out;
  }
  // Every row's cells as "a;b;c".
  std::vector<std::string> rows(bool text_mode, uint64_t* counter = nullptr) {
    std::vector<std::string> out;
    for (;;) {
      const int32_t next = rowsrc_next(&source_);
      EXPECT_GE(next, 0);
      // Zero is the end of the rows and a negative result an error; both leave the loop, so a
      // failing source cannot spin here. The source is then used up, and snapshot_ still holds the
      // last row rendered.
      if (next <= 0) break;
      // The same counter goes in for every row, so it adds up over the whole source.
      EXPECT_EQ(rowsrc_cell_text(&source_, &snapshot_, &scratch_, counter, text_mode), ErrorCode::none);
      std::string line;
      for (int32_t c = 0; c < source_.column_count; ++c) line += (c > 0 ? ";" : "") + cell(c);
      out.push_back(line);
    }
    return out;
  }

  ScratchDir dir_;
  ZeqDb* db_ = nullptr;
  RowSource source_;
  RowSnapshot snapshot_;
  ExportScratch scratch_;
};

TEST_F(RowSources, GivenNamesAreCopiedWithTheirViewFlags) {
  static char names[kExportNameMax][kExportNameBytes];
  static uint8_t views[kExportNameMax];
  // Both start at 9 so that the zeros and counts expected below must have been written by the
  // call.
  uint32_t count = 9, left = 9;
  const char* given[] = {"VIEW_sales", "Views_x", "view_", "people"};
  ASSERT_EQ(rowsrc_list(h(), given, 4, false, names, views, &count, &left), ErrorCode::none);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(left, 0u);
  EXPECT_STREQ(names[0], "VIEW_sales");
  // The flag needs "view_" in either case with something after it: "Views_x" has an s where the
  // underscore belongs, and "view_" ends at the prefix.
  EXPECT_EQ(std::vector<int>(views, views + 4), (std::vector<int>{1, 0, 0, 0}));
  // 65 characters is too long for a name. Each bad name stands after a good one, which shows that
  // a single bad entry refuses the whole set and brings the count back to 0.
  const std::string long_name(65, 'a');
  const char* bad_sets[][2] = {{"ok", ""}, {"ok", long_name.c_str()}, {"ok", nullptr}};
  for (const auto& set : bad_sets) {
    EXPECT_EQ(rowsrc_list(h(), set, 2, false, names, views, &count, &left), ErrorCode::invalid_argument);
    EXPECT_EQ(count, 0u);
  }
  // One name more than the 1024 that a listing holds.
  std::vector<const char*> too_many(1025, "t");
  EXPECT_EQ(rowsrc_list(h(), too_many.data(), 1025, false, names, views, &count, &left), ErrorCode::invalid_argument);
}

TEST_F(RowSources, TheFullListingStopsAt1024AndCountsTheRest) {
  // Static storage keeps the large name table off the stack.
  static char names[kExportNameMax][kExportNameBytes];
  static uint8_t views[kExportNameMax];
  uint32_t count = 0, left = 0;
  // With no names given, a database without tables is reported as not found, not as an empty
  // listing.
  EXPECT_EQ(rowsrc_list(h(), nullptr, 0, false, names, views, &count, &left), ErrorCode::not_found);
  // One batch commits the 1030 tables together.
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  for (int i = 0; i < 1030; ++i) {
    ASSERT_GT(zeq_create_table(db_, ("t" + std::to_string(i)).c_str()), 0) << i << zeq_last_error_message(db_);
  }
  ASSERT_EQ(zeq_commit(db_), 0) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_view_create(db_, "view_first", "from t0"), 0) << zeq_last_error_message(db_);
  ASSERT_EQ(rowsrc_list(h(), nullptr, 0, false, names, views, &count, &left), ErrorCode::none);
  EXPECT_EQ(count, 1024u);
  EXPECT_EQ(left, 7u);  // six tables and the view
  EXPECT_STREQ(names[0], "t0");
  EXPECT_STREQ(names[1023], "t1023");
  // A count of -1 with no names lists everything, just as 0 does. The true leaves views out, so
  // 1030 tables less the 1024 listed gives 6.
  ASSERT_EQ(rowsrc_list(h(), nullptr, -1, true, names, views, &count, &left), ErrorCode::none);
  EXPECT_EQ(left, 6u);
}

TEST_F(RowSources, TableSourceSkipsRowsDeletedAfterItOpened) {
  exec("table/create e [a: number]");
  ASSERT_EQ(rowsrc_open(h(), "e", false, nullptr, 0, &source_), ErrorCode::none);
  EXPECT_EQ(source_.row_count, 0);
  // A table without rows opens normally and ends at the first step.
  EXPECT_EQ(rowsrc_next(&source_), 0);
  rowsrc_close(&source_);
  rowsrc_close(&source_);  // twice is harmless
  exec("table/create p [id: number [autoincrement] name: text]");
  exec("insert p [[name: \"a\"] [name: \"b\"] [name: \"c\"]]");
  // The table was created as "p"; the lookup ignores case.
  ASSERT_EQ(rowsrc_open(h(), "P", false, nullptr, 0, &source_), ErrorCode::none);
  EXPECT_EQ(source_.row_count, 3);
  EXPECT_EQ(rowsrc_column_kind(&source_, 0), 1);  // the ruled id column
  EXPECT_EQ(rowsrc_column_kind(&source_, 1), 4);
  // Both changes come after the open. The deleted row 2 is skipped when the source reaches it, and
  // the new row is not visited, since the source covers the three rows it found on opening.
  exec("delete p where [name = \"b\"]");
  exec("insert p [[name: \"later\"]]");
  EXPECT_EQ(rows(true), (std::vector<std::string>{"1;a", "3;c"}));
}

TEST_F(RowSources, ViewsOpenByTheirStoredNameAsQueries) {
  exec("table/create p [id: number [autoincrement] name: text score: number]");
  exec("insert p [[name: \"a\" score: 1] [name: \"b\" score: 5]]");
  ASSERT_EQ(zeq_view_create(db_, "view_high", "from p where [score > 2]"), 0) << zeq_last_error_message(db_);
  // A view is found whatever the case, and with a space in place of the underscore.
  for (const char* asked : {"view_high", "VIEW HIGH", "View_High"}) {
    ASSERT_EQ(rowsrc_open(h(), asked, false, nullptr, 0, &source_), ErrorCode::none) << asked;
    EXPECT_EQ(source_.is_query, 1);
    // A query's row count is not known before it has been stepped through, which -1 stands for.
    EXPECT_EQ(source_.row_count, -1);
    EXPECT_EQ(rows(true), (std::vector<std::string>{"2;b;5"})) << asked;
    rowsrc_close(&source_);
  }
  EXPECT_EQ(rowsrc_open(h(), "view_none", true, nullptr, 0, &source_), ErrorCode::table_not_found);
  // The source is closed after a failed open as well, before it is used for the next one.
  rowsrc_close(&source_);
  EXPECT_EQ(rowsrc_open(h(), "nothing", false, nullptr, 0, &source_), ErrorCode::table_not_found);
  char message[192];
  rowsrc_error_text(sizeof message, message, "html export", ErrorCode::table_not_found, "nothing", false, &h());
  EXPECT_STREQ(message, "html export: no such table or view: nothing");
  rowsrc_error_text(sizeof message, message, "sql dump", ErrorCode::corrupted, "p", false, &h());
  EXPECT_STREQ(message, "sql dump: p could not be read: corrupted");
  rowsrc_close(&source_);
  EXPECT_NE(rowsrc_open(h(), "q", false, "from nowhere", -1, &source_), ErrorCode::none);
  rowsrc_error_text(sizeof message, message, "xlsx export", ErrorCode::none, "q", true, &h());
  // Only the start is compared, because the engine's own message follows it. The query flag picks
  // this wording even though the code passed is none.
  EXPECT_EQ(std::string(message).rfind("xlsx export: the query failed: ", 0), 0u) << message;
}

TEST_F(RowSources, ComputedQueryColumnsTakeTheKindOfEachValue) {
  exec("table/create p [id: number [autoincrement] name: text score: number]");
  exec("insert p [[name: \"a\" score: 1] [name: \"b\"]]");
  // The sort fixes the order the steps below rely on: first the row with a score, then the one
  // without.
  ASSERT_EQ(rowsrc_open(h(), "label", false, "from p sort [id asc] show [id name doubled: score * 2]", -1, &source_),
            ErrorCode::none);
  // A computed column has no stored type, so its kind follows the current row: -1 before the first
  // step, 2 for the number 1 * 2, and 0 where the missing score leaves no value.
  EXPECT_EQ(source_.columns[2].type, -1);
  EXPECT_EQ(rowsrc_column_kind(&source_, 0), 1);   // the stored id column read through the query
  EXPECT_EQ(rowsrc_column_kind(&source_, 2), -1);  // no row yet
  ASSERT_EQ(rowsrc_next(&source_), 1);
  EXPECT_EQ(rowsrc_column_kind(&source_, 2), 2);
  ASSERT_EQ(rowsrc_next(&source_), 1);
  EXPECT_EQ(rowsrc_column_kind(&source_, 2), 0);  // none
  ASSERT_EQ(rowsrc_cell_text(&source_, &snapshot_, &scratch_, nullptr, true), ErrorCode::none);
  EXPECT_EQ(snapshot_.values[2].value_class, SnapshotValueClass::none);
  EXPECT_EQ(snapshot_.values[1].value_class, SnapshotValueClass::text);
  EXPECT_STREQ(snapshot_.values[1].text, "b");
  EXPECT_EQ(rowsrc_next(&source_), 0);
}

TEST_F(RowSources, TextAndSerialRenderings) {
  ASSERT_GT(zeq_create_table(db_, "m"), 0);
  const struct {
    const char* name;
    // The column type number passed to zeq_add_column; 0 is this table's own mark for a link
    // column, which is added by another call.
    uint32_t type;
  } columns[] = {{"d", 8},  {"tm", 9},  {"dt", 10}, {"ms", 11},   {"ns", 12},
                 {"g", 13}, {"bl", 14}, {"b", 3},   {"l_link", 0}};
  for (const auto& c : columns) {
    if (c.type == 0) {
      ASSERT_EQ(zeq_add_link_column(db_, "m", c.name, "m", 0), 0) << zeq_last_error_message(db_);
    } else {
      ASSERT_EQ(zeq_add_column(db_, "m", c.name, c.type), 0) << c.name;
    }
  }
  struct Row {
    int32_t day;
    uint8_t hour, minute, second;
    uint32_t ms;
  } data[] = {
      {julian_day_of(1900, 2, 28), 12, 0, 0, 0}, {julian_day_of(1900, 3, 1), 6, 0, 0, 0},
      {julian_day_of(1900, 1, 1), 0, 0, 0, 0},   {julian_day_of(1899, 12, 31), 23, 59, 59, 0},
      {julian_day_of(2000, 1, 1), 0, 0, 0, 1},
  };
  const uint8_t blob[] = {0x00, 0xFF};
  for (const Row& r : data) {
    ASSERT_EQ(zeq_row_create(db_, "m"), 0);
    ASSERT_EQ(zeq_set_date(db_, 0, r.day), 0);
    ASSERT_EQ(zeq_set_time(db_, 1, r.hour, r.minute, r.second), 0);
    ASSERT_EQ(zeq_set_date_time(db_, 2, r.day, r.hour, r.minute, r.second), 0);
    ASSERT_EQ(zeq_set_date_time_ms(db_, 3, r.day, r.hour, r.minute, r.second, r.ms), 0);
    // The one nanosecond is the same in each row, whatever its milliseconds. The link in column 8
    // is never set and so renders as empty.
    ASSERT_EQ(zeq_set_date_time_ns(db_, 4, r.day, r.hour, r.minute, r.second, 1), 0);
    // The point text below turns the pair round: 52.5, 13.4 is written as POINT(13.4 52.5).
    ASSERT_EQ(zeq_set_geo(db_, 5, 52.5, 13.4), 0);
    ASSERT_EQ(zeq_set_blob(db_, 6, blob, 2), 0);
    ASSERT_EQ(zeq_set_bool(db_, 7, 1), 0);
    ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_);
  }
  ASSERT_EQ(rowsrc_open(h(), "m", false, nullptr, 0, &source_), ErrorCode::none);
  EXPECT_EQ(rowsrc_column_kind(&source_, 8), -1);  // link
  EXPECT_EQ(rowsrc_column_kind(&source_, 6), 4);   // blob as text
  EXPECT_EQ(rows(true), (std::vector<std::string>{
                            "1900-02-28;12:00:00;1900-02-28T12:00:00;1900-02-28T12:00:00.000;"
                            "1900-02-28T12:00:00.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                            "1900-03-01;06:00:00;1900-03-01T06:00:00;1900-03-01T06:00:00.000;"
                            "1900-03-01T06:00:00.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                            "1900-01-01;00:00:00;1900-01-01T00:00:00;1900-01-01T00:00:00.000;"
                            "1900-01-01T00:00:00.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                            "1899-12-31;23:59:59;1899-12-31T23:59:59;1899-12-31T23:59:59.000;"
                            "1899-12-31T23:59:59.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                            "2000-01-01;00:00:00;2000-01-01T00:00:00;2000-01-01T00:00:00.001;"
                            "2000-01-01T00:00:00.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                        }));
  // rows() left the last row in the snapshot, so these values belong to 2000-01-01.
  EXPECT_EQ(snapshot_.values[0].value_class, SnapshotValueClass::date);
  EXPECT_EQ(snapshot_.values[0].number, julian_day_of(2000, 1, 1));
  rowsrc_close(&source_);
  // The first pass used the source up, so the second rendering needs a new one.
  ASSERT_EQ(rowsrc_open(h(), "m", false, nullptr, 0, &source_), ErrorCode::none);
  uint64_t as_text = 0;
  // Whole days count from 1900-01-01 as 1, and number 60 is skipped: 28 February is 59 and 1 March
  // is 61. The time is the fraction of a day, so noon gives 59.5, 23:59:59 is 86399 / 86400 =
  // 0.9999884259, and one millisecond adds 0.0000000116 at ten decimals.
  EXPECT_EQ(rows(false, &as_text),
            (std::vector<std::string>{
                "59 | 1900-02-28;0.5 | 12:00:00;59.5 | 1900-02-28T12:00:00;59.5 | 1900-02-28T12:00:00.000;"
                "1900-02-28T12:00:00.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                "61 | 1900-03-01;0.25 | 06:00:00;61.25 | 1900-03-01T06:00:00;61.25 | 1900-03-01T06:00:00.000;"
                "1900-03-01T06:00:00.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                "1 | 1900-01-01;0 | 00:00:00;1 | 1900-01-01T00:00:00;1 | 1900-01-01T00:00:00.000;"
                "1900-01-01T00:00:00.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                "1899-12-31;0.9999884259 | 23:59:59;1899-12-31T23:59:59;1899-12-31T23:59:59.000;"
                "1899-12-31T23:59:59.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
                "36526 | 2000-01-01;0 | 00:00:00;36526 | 2000-01-01T00:00:00;36526.0000000116 | "
                "2000-01-01T00:00:00.001;2000-01-01T00:00:00.000000001;POINT(13.4 52.5);00ff;<true>;<empty>",
            }));
  // Every nanosecond date-time, and the day before 1900 in its three forms.
  EXPECT_EQ(as_text, 5u + 3u);
}

TEST_F(RowSources, ColourReadsRefuseANullTable) {
  // Starts at 7 to show that a refused read still sets the length to 0.
  uint32_t length = 7;
  char buffer[16];
  EXPECT_EQ(read_table_colors(h(), nullptr, buffer, sizeof buffer, &length), -10001);
  EXPECT_EQ(length, 0u);
  // A negative buffer size is refused with the same code as a null table name.
  EXPECT_EQ(read_table_colors(h(), "t", buffer, -1, &length), -10001);
  EXPECT_EQ(table_has_colors(h(), nullptr), -10001);
}

}  // namespace
}  // namespace zeq
