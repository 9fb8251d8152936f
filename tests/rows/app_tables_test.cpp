// The application tables through the exports: saved queries, workspace
// tabs, colour sheets with the built-in fallback, captions, and the ensure
// step on a database that lacks them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/database.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "storage/file_test_support.h"
#include "systables/builtin_texts.h"
#include "table/row_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// Each test makes its own database file in a scratch directory, drives it through the zeq_ calls
// and checks the returned code, where a negative value is a refusal and zero or more is success, a
// row number or a count. Db owns the handle for most of them. Its members initialise in the order
// written, so the directory and path exist before the create, and the destructor closes the handle
// before the directory object goes. Calling reopen() midway makes the later checks read what the
// file kept. The last two tests prepare a file through internal calls, close it, and only then
// open it through the exports.
struct Db {
  ScratchDir dir;
  std::string path = dir.file("app.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ~Db() { zeq_close(db); }
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
  }
};

// Asks twice: a null buffer with capacity 0 yields the length, then a string of exactly that size
// is filled, with no room for a terminator. The checks are EXPECT because ASSERT cannot be used in
// a function that returns a value.
std::string sheet_of(ZeqDb* db, const char* target) {
  uint32_t length = 0;
  EXPECT_EQ(zeq_colors_get_sheet(db, target, nullptr, 0, &length), 0);
  std::string out(length, '\0');
  EXPECT_EQ(zeq_colors_get_sheet(db, target, out.data(), static_cast<int32_t>(length), &length), 0);
  return out;
}

TEST(AppTables, ColorsWithBuiltinFallback) {
  Db d;
  ASSERT_NE(d.db, nullptr);
  const BuiltinSheet users = builtin_color_sheet("_users");
  EXPECT_EQ(sheet_of(d.db, "_users"), std::string(users.text, users.length));
  EXPECT_EQ(zeq_colors_get_enabled(d.db, "_users"), 1);
  EXPECT_EQ(sheet_of(d.db, "plain"), "");
  EXPECT_EQ(zeq_colors_get_enabled(d.db, "plain"), 0);
  // The flag already reads 0, but this call still matters: it stores the choice. The sheet set
  // next therefore keeps 0, while "fresh", which had no flag call before its sheet, comes out as
  // 1.
  ASSERT_EQ(zeq_colors_set_enabled(d.db, "plain", 0), 0);
  EXPECT_EQ(zeq_colors_get_enabled(d.db, "plain"), 0);
  ASSERT_EQ(zeq_colors_set_sheet(d.db, "plain", "red row: x = 1", 14), 0);
  EXPECT_EQ(zeq_colors_get_enabled(d.db, "plain"), 0);  // the flag stays
  ASSERT_EQ(zeq_colors_set_sheet(d.db, "fresh", "a", 1), 0);
  EXPECT_EQ(zeq_colors_get_enabled(d.db, "fresh"), 1);
  ASSERT_EQ(zeq_colors_set_enabled(d.db, "_history", 0), 0);  // stores the built-in sheet first
  const BuiltinSheet history = builtin_color_sheet("_history");
  EXPECT_EQ(sheet_of(d.db, "_history"), std::string(history.text, history.length));
  EXPECT_EQ(zeq_colors_get_enabled(d.db, "_history"), 0);
  std::string big(8190, 'x');
  EXPECT_EQ(zeq_colors_set_sheet(d.db, "big", big.c_str(), 8190), 0);
  // The refused length is one past the longest accepted here. The string's terminator is byte
  // 8191, so the claimed length stays inside the buffer. The size check after the reopen shows the
  // earlier sheet survived the refusal.
  EXPECT_EQ(zeq_colors_set_sheet(d.db, "big", big.c_str(), 8191), -10001);
  EXPECT_EQ(zeq_colors_set_sheet(d.db, nullptr, "a", 1), -10001);
  d.reopen();
  EXPECT_EQ(sheet_of(d.db, "big").size(), 8190u);
  EXPECT_EQ(sheet_of(d.db, "plain"), "red row: x = 1");
  ASSERT_EQ(zeq_colors_delete(d.db, "plain"), 0);
  EXPECT_EQ(sheet_of(d.db, "plain"), "");
  // Deleting a sheet that was never stored succeeds, unlike zeq_queries_delete, which answers
  // -10002 for a row that is gone.
  EXPECT_EQ(zeq_colors_delete(d.db, "never"), 0);
}

TEST(AppTables, Captions) {
  Db d;
  char buffer[8];
  uint32_t length = 0;
  // An empty column and a null one both mean the table's own caption: this one is set with "" and
  // read with null, and the one for "t" goes the other way round.
  ASSERT_EQ(zeq_captions_set(d.db, "T", "", "Table T"), 0);
  ASSERT_EQ(zeq_captions_set(d.db, "T", "c", "Column"), 0);
  ASSERT_EQ(zeq_captions_set(d.db, "t", nullptr, "lower"), 0);  // another table: names compare exactly
  EXPECT_EQ(zeq_captions_get(d.db, "T", nullptr, buffer, 0, &length), 0);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(zeq_captions_get(d.db, "T", nullptr, buffer, 3, &length), 0);  // cut, still success
  // Takes the 3 bytes of capacity rather than length, since the call with capacity 0 reported the
  // full 7 and length is thus no count of bytes written.
  EXPECT_EQ(std::string(buffer, 3), "Tab");
  EXPECT_EQ(zeq_captions_get(d.db, "t", "", buffer, 8, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "lower");
  // Nothing here set this caption, so the answer comes from the built-in ones.
  EXPECT_EQ(zeq_captions_get(d.db, "_users", "is_root", buffer, 8, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "Root");
  EXPECT_EQ(zeq_captions_set(d.db, "T", std::string(65, 'c').c_str(), "x"), -10001);
  EXPECT_EQ(zeq_captions_set(d.db, "T", "c", std::string(129, 'x').c_str()), -10001);
  struct Seen {
    int rows = 0;
    bool own_t = false;
  } seen;
  const int32_t calls = zeq_captions_scan(
      d.db,
      [](const char* table, uint32_t tl, const char* column, uint32_t, const char* caption, uint32_t cl, void* user) {
        auto* s = static_cast<Seen*>(user);
        ++s->rows;
        // The table's own caption arrives with a null column although it was stored under "". That
        // is what tells "Table T" from "Column", which has the same table name.
        if (std::string(table, tl) == "T" && column == nullptr) s->own_t = std::string(caption, cl) == "Table T";
      },
      &seen);
  // The three are T, T with c, and t; the two refused sets above added nothing.
  EXPECT_EQ(calls, 3 + static_cast<int32_t>(kBuiltinCaptionCount));
  EXPECT_TRUE(seen.own_t);
  ASSERT_EQ(zeq_captions_delete(d.db, "T", "c"), 0);
  EXPECT_EQ(zeq_captions_get(d.db, "T", "c", buffer, 8, &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(zeq_captions_get(d.db, "T", nullptr, buffer, 8, &length), 0);
  EXPECT_EQ(length, 7u);  // the table's caption stays
}

TEST(AppTables, QueriesAndWorkspace) {
  Db d;
  const char* body = "from t";
  EXPECT_EQ(zeq_queries_insert(d.db, std::string(65, 'o').c_str(), "l", 1, 0, 0, 0, 1, 0, 0, 0,
                               reinterpret_cast<const uint8_t*>(body), 6),
            -10001);
  EXPECT_EQ(zeq_queries_insert(d.db, "me", "l", 1, 24, 0, 0, 1, 0, 0, 0, reinterpret_cast<const uint8_t*>(body), 6),
            -10001);
  // The result is the row number. Getting 0 shows that the two refused inserts took no row, and
  // the next insert gets 1.
  EXPECT_EQ(zeq_queries_insert(d.db, "me", "q1", 0, 0, 0, 0, 2440588, 1, 2, 3, reinterpret_cast<const uint8_t*>(body),
                               6),
            0);
  EXPECT_EQ(zeq_queries_insert(d.db, nullptr, nullptr, 5, 0, 0, 0, 0, 0, 0, 0, reinterpret_cast<const uint8_t*>(body),
                               6),
            1);
  EXPECT_EQ(zeq_queries_set_last_run(d.db, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(zeq_queries_set_last_run(d.db, 9, 0, 0, 0, 0), -10002);
  // Row 1 exists, as the call two lines up proved, so this refusal is about the value 60 and not
  // about the row.
  EXPECT_EQ(zeq_queries_set_last_run(d.db, 1, 0, 0, 60, 0), -10001);
  ASSERT_EQ(zeq_queries_delete(d.db, 0), 0);
  EXPECT_EQ(zeq_queries_delete(d.db, 0), -10002);
  // Starts at 99 so that the check proves the call wrote it. Of the two rows inserted, row 0 is
  // already deleted, so clearing counts only the live one.
  uint64_t count = 99;
  ASSERT_EQ(zeq_queries_clear(d.db, &count), 0);
  EXPECT_EQ(count, 1u);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "tab" + std::to_string(i);
    EXPECT_EQ(zeq_workspace_add_tab(d.db, i, name.c_str(), reinterpret_cast<const uint8_t*>(body), 6, 2440588, 12, 0,
                                    0),
              i);
  }
  // Removes the middle tab, so the scan has to step over a deleted row and still give the others
  // in row order: tab0, then tab2.
  ASSERT_EQ(zeq_workspace_delete(d.db, 1), 0);
  d.reopen();
  std::vector<std::string> names;
  const int32_t rows = zeq_workspace_scan(
      d.db,
      [](uint64_t, int32_t, const char* name, uint32_t length, const uint8_t*, uint32_t, int32_t, int32_t, int32_t,
         int32_t, void* user) { static_cast<std::vector<std::string>*>(user)->emplace_back(name, length); },
      &names);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"tab0", "tab2"}));
}

TEST(AppTables, WithoutTheTables) {
  Db d;
  // A database made without the set-up lacks the tables until ensured.
  ScratchDir dir;
  const std::string bare = dir.file("bare.zeq");
  {
    Database db;
    ASSERT_TRUE(create_database(bare.c_str(), &db).ok());
    close_database(db);
  }
  ZeqDb* b = zeq_open(bare.c_str());
  ASSERT_NE(b, nullptr);
  uint64_t count = 7;
  // Clearing a missing table succeeds with a count of 0, while deleting one row from it is refused
  // with -11301. After the ensure step the same delete gives -10002.
  EXPECT_EQ(zeq_queries_clear(b, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(zeq_queries_delete(b, 0), -11301);
  uint32_t length = 0;
  // The built-in sheet is answered even with no table to look in, whereas the caption scan below
  // finds the built-in captions only once the ensure step has run.
  EXPECT_EQ(zeq_colors_get_sheet(b, "_users", nullptr, 0, &length), 0);
  EXPECT_EQ(length, builtin_color_sheet("_users").length);
  EXPECT_EQ(zeq_captions_scan(
                b, [](const char*, uint32_t, const char*, uint32_t, const char*, uint32_t, void*) {}, nullptr),
            0);  // no registry tables yet
  ASSERT_EQ(zeq_ensure_system_tables(b), 0);
  EXPECT_EQ(zeq_captions_scan(
                b, [](const char*, uint32_t, const char*, uint32_t, const char*, uint32_t, void*) {}, nullptr),
            static_cast<int32_t>(kBuiltinCaptionCount));
  // No commit is called between the ensure step and this close, so the reopened file shows that
  // the tables were kept without one.
  zeq_close(b);
  b = zeq_open(bare.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(zeq_queries_delete(b, 0), -10002);  // the table is there now, the row is not
  zeq_close(b);
}

TEST(AppTables, ForgedCaptionsTableOfOneColumnScansWithoutItsMissingCells) {
  // A file can name a one-column table _captions: the scan must not hand the
  // host the column and caption it does not hold.
  rowtest::RowDb forged;
  // The engine refuses the name, so the record is renamed as a forger would.
  const uint16_t id = rowtest::add_table(forged.d(), "captions", kIdRuleNone,
                                         {{"table", code_of(ColumnType::text1024)}});
  // Must come before the commit, which writes the schema with the forged name. The append is
  // unaffected because it finds the table by id.
  std::snprintf(forged.table(id).name, sizeof forged.table(id).name, "%s", "_captions");
  ASSERT_TRUE(forged.append(id, {rowtest::text("people")}).status.ok());
  ASSERT_TRUE(forged.commit().ok());
  close_database(forged.d());
  ZeqDb* db = zeq_open(forged.path.c_str());
  ASSERT_NE(db, nullptr);
  struct Seen {
    int rows = 0;
    bool missing_cells_empty = true;
  } seen;
  const int32_t calls = zeq_captions_scan(
      db,
      [](const char* table, uint32_t table_length, const char* column, uint32_t column_length, const char* caption,
         uint32_t caption_length, void* user) {
        auto* s = static_cast<Seen*>(user);
        if (std::string(table, table_length) != "people") return;
        ++s->rows;
        // Pointer and length are both checked, as a host would trip over a null pointer with a
        // length above zero as much as over a stray pointer.
        if (column != nullptr || column_length != 0 || caption != nullptr || caption_length != 0) {
          s->missing_cells_empty = false;
        }
      },
      &seen);
  // Only a lower bound, since the callback skips rows of other tables; the exact demand is the
  // single "people" row below.
  EXPECT_GE(calls, 1);
  EXPECT_EQ(seen.rows, 1);
  EXPECT_TRUE(seen.missing_cells_empty);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
