// Deletes and changes by condition on a table of full, compressed pages,
// beside the sqlite3 library on the same rows: after every statement, whether
// its batch was committed or rolled back, the table holds exactly sqlite's
// rows; after the handle is closed and the file opened again (every page read
// from the file and checked against its CRC), it still does. The rewrites of
// such pages start from their stored blocks, so this runs with the shared page
// cache on (the blocks are used) and off (they are not).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "storage/file_test_support.h"
#include "storage/shared_page_cache.h"
#include "zeq.h"

namespace zeq {
namespace {

#if ZEQ_HAVE_SQLITE3

constexpr int kRows = 14000;  // three full pages of 69-byte rows and a part

struct Step {
  const char* zeq;
  const char* sql;
  bool commit;
};

// Scattered deletes and changes of fixed and text cells, some rolled back;
// changes of a few rows' unique keys go row by row.
const Step kSteps[] = {
    {"delete ev where [grp < 10]", "DELETE FROM ev WHERE grp < 10", true},
    {"change ev [amount: 1] where [grp >= 50 grp < 60]", "UPDATE ev SET amount = 1 WHERE grp >= 50 AND grp < 60", true},
    {"delete ev where [grp >= 20 grp < 30]", "", false},
    {"change ev [amount: amount + 5 flag: true] where [grp = 3 or grp = 77]",
     "UPDATE ev SET amount = amount + 5, flag = 1 WHERE grp = 3 OR grp = 77", true},
    {"change ev [note: \"a longer note than before\"] where [grp > 90]",
     "UPDATE ev SET note = 'a longer note than before' WHERE grp > 90", true},
    {"change ev [amount: 0] where [grp < 99]", "", false},
    {"delete ev where [amount > 800]", "DELETE FROM ev WHERE amount > 800", true},
    {"change ev [flag: false] where [n > 13000]", "UPDATE ev SET flag = 0 WHERE n > 13000", true},
    {"delete ev where [n < 100]", "DELETE FROM ev WHERE n < 100", true},
    {"change ev [key: 100000] where [n = 7000]", "UPDATE ev SET key = 100000 WHERE n = 7000", true},
    {"change ev [key: key + 200000] where [n >= 9000 n < 9003]",
     "UPDATE ev SET key = key + 200000 WHERE n >= 9000 AND n < 9003", true},
};

class FullPageChanges : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    was_ = shared_page_cache_enabled();
    set_shared_page_cache_enabled(GetParam());
    path_ = dir_.file("full.zeq");
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(zeq_dsl_exec(
                  db_,
                  "table/create ev [n: number grp: number amount: number note: text flag: bool key: number [unique]]",
                  -1),
              0)
        << zeq_last_error_message(db_);
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    sql("CREATE TABLE ev(n INTEGER, grp INTEGER, amount INTEGER, note TEXT, flag INTEGER, key INTEGER UNIQUE)");
    sql("BEGIN");
    std::string insert;
    for (int i = 0; i < kRows; ++i) {
      const int grp = static_cast<int>((i * 7919u) % 100);
      const int amount = static_cast<int>((i * 104729u) % 1000);
      char row[160];
      std::snprintf(row, sizeof row, "[n: %d grp: %d amount: %d note: \"note %d\" flag: %s key: %d]", i, grp, amount,
                    i % 13, i % 2 == 0 ? "true" : "false", i);
      insert += row;
      std::snprintf(row, sizeof row, "INSERT INTO ev VALUES(%d, %d, %d, 'note %d', %d, %d)", i, grp, amount, i % 13,
                    i % 2 == 0 ? 1 : 0, i);
      sql(row);
      if (insert.size() > 60000 || i + 1 == kRows) {
        insert = "insert ev [" + insert + "]";
        ASSERT_GT(zeq_dsl_exec(db_, insert.c_str(), -1), 0) << zeq_last_error_message(db_);
        insert.clear();
      }
    }
    sql("COMMIT");
  }
  void TearDown() override {
    if (db_ != nullptr) zeq_close(db_);
    if (lite_ != nullptr) sqlite3_close(lite_);
    set_shared_page_cache_enabled(was_);
  }

  void sql(const std::string& text) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(lite_, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << text << ": " << error;
  }

  std::vector<std::string> lite_rows() {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite_, "SELECT n, grp, amount, note, flag, key FROM ev ORDER BY n", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(std::to_string(sqlite3_column_int64(st, 0)) + ":" + std::to_string(sqlite3_column_int64(st, 1)) +
                    ":" + std::to_string(sqlite3_column_int64(st, 2)) + ":" +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + ":" +
                    std::to_string(sqlite3_column_int64(st, 4)) + ":" + std::to_string(sqlite3_column_int64(st, 5)));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::vector<std::string> zeq_rows() {
    std::vector<std::string> out;
    ZeqResult* r = zeq_dsl_open(db_, "from ev sort [n asc] show [n grp amount note flag key]", -1);
    EXPECT_NE(r, nullptr) << zeq_last_error_message(db_);
    if (r == nullptr) return out;
    while (zeq_result_next(r) == 1) {
      double n = 0;
      double grp = 0;
      double amount = 0;
      double key = 0;
      int32_t flag = 0;
      int32_t state = 0;
      char note[64] = {};
      EXPECT_EQ(zeq_result_get_number(r, 0, &n, &state), 0);
      EXPECT_EQ(zeq_result_get_number(r, 1, &grp, &state), 0);
      EXPECT_EQ(zeq_result_get_number(r, 2, &amount, &state), 0);
      const int32_t note_length = zeq_result_get_text(r, 3, note, sizeof note, &state);
      EXPECT_GE(note_length, 0);
      EXPECT_EQ(zeq_result_get_bool(r, 4, &flag, &state), 0);
      EXPECT_EQ(zeq_result_get_number(r, 5, &key, &state), 0);
      out.push_back(std::to_string(static_cast<int64_t>(n)) + ":" + std::to_string(static_cast<int64_t>(grp)) + ":" +
                    std::to_string(static_cast<int64_t>(amount)) + ":" +
                    std::string(note, note_length > 0 ? static_cast<size_t>(note_length) : 0) + ":" +
                    std::to_string(flag) + ":" + std::to_string(static_cast<int64_t>(key)));
    }
    zeq_result_close(r);
    return out;
  }

  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
  sqlite3* lite_ = nullptr;
  bool was_ = true;
};

TEST_P(FullPageChanges, EveryStatementLeavesSqlitesRows) {
  ASSERT_EQ(zeq_rows(), lite_rows());
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.zeq);
    ASSERT_EQ(zeq_batch_begin(db_), 0);
    ASSERT_GE(zeq_dsl_exec(db_, step.zeq, -1), 0) << zeq_last_error_message(db_);
    if (step.commit) {
      ASSERT_EQ(zeq_commit(db_), 0) << zeq_last_error_message(db_);
      sql(step.sql);
    } else {
      ASSERT_EQ(zeq_rollback(db_), 0) << zeq_last_error_message(db_);
    }
    ASSERT_EQ(zeq_rows(), lite_rows());
  }
  // Every page read again from the file: each stored image is its page.
  zeq_close(db_);
  db_ = zeq_open(path_.c_str());
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(zeq_rows(), lite_rows());
  // The same statement twice in one batch: the second rewrites pages the
  // batch already owns, and the rollback leaves the rows as they were.
  const std::vector<std::string> before = zeq_rows();
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  ASSERT_GT(zeq_dsl_exec(db_, "change ev [amount: 2] where [grp >= 60 grp < 70]", -1), 0);
  ASSERT_GE(zeq_dsl_exec(db_, "delete ev where [grp >= 60 grp < 65]", -1), 0);
  ASSERT_EQ(zeq_rollback(db_), 0);
  EXPECT_EQ(zeq_rows(), before);
}

INSTANTIATE_TEST_SUITE_P(SharedPageCache, FullPageChanges, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

#endif

}  // namespace
}  // namespace zeq
