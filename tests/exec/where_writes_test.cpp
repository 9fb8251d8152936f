// Delete and change by condition over a table of many pages: beside sqlite3's
// DELETE and UPDATE on the same rows, a table of conditions leaves the same
// rows after each statement (alone, in a batch, after a rollback, and read
// again by a second handle and after a reopen); and a power cut anywhere in
// a large delete or change leaves the rows as they were or as the statement
// made them, never a mix, with the file still writable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/file_test_support.h"
#include "storage/power_cut.h"
#include "support/oracles.h"
#include "support/sqlite.h"
#include "zeq.h"

namespace zeq {
namespace {

// Keep this a multiple of 1000, because load expects each insert statement to report 1000 rows.
constexpr int kRows = 20000;  // some ten pages

// Spreads the groups 0 to 99 over the table: keys 1, 2 and 3 get 61, 22 and 83. Any 100
// consecutive keys take each group once, so a condition on g hits rows all through the table, and
// g < 50 matches exactly half of them. The product is formed in 64 bits and does not wrap for
// these keys.
int group_of(int k) { return static_cast<int>((static_cast<uint64_t>(k) * 2654435761u) % 100); }
// Always 32 characters: key 27 gives "w6" and thirty times the letter b.
std::string word_of(int k) { return "w" + std::to_string(k % 7) + std::string(30, static_cast<char>('a' + k % 26)); }

void load(ZeqDb* db) {
  ASSERT_EQ(zeq_dsl_exec(db, "table/create t [k: number g: number s: text]", -1), 0) << zeq_last_error_message(db);
  for (int first = 1; first <= kRows; first += 1000) {
    std::string text = "insert t [";
    for (int k = first; k < first + 1000 && k <= kRows; ++k) {
      text += "[k: " + std::to_string(k) + " g: " + std::to_string(group_of(k)) + " s: \"" + word_of(k) + "\"]";
    }
    // An insert statement returns the number of rows it added, so a chunk that was stored only in
    // part stops the load.
    ASSERT_EQ(zeq_dsl_exec(db, (text + "]").c_str(), -1), 1000) << zeq_last_error_message(db);
  }
}

// Every row as "k|g|s", in k order.
std::vector<std::string> zeq_rows(ZeqDb* db) {
  std::vector<std::string> out;
  ZeqResult* r = zeq_dsl_open(db, "from t sort [k asc] show [k g s]", -1);
  EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
  // If the query failed to open, the loop is skipped and the list stays empty, with the failure
  // already recorded above.
  while (r != nullptr && zeq_result_next(r) == 1) {
    double k = 0, g = 0;
    int32_t state = 0;
    zeq_result_get_number(r, 0, &k, &state);
    zeq_result_get_number(r, 1, &g, &state);
    // The buffer is well above the 32 characters of the longest text in these tables, so no text
    // is cut short.
    char s[128] = {};
    const int32_t n = zeq_result_get_text(r, 2, s, sizeof s, &state);
    // Numbers go through int64_t to print without decimals, which makes the lines equal to those
    // of sqlite_rows as strings. Key 1 starts as "1|61|w1bbb".
    out.push_back(std::to_string(static_cast<int64_t>(k)) + "|" + std::to_string(static_cast<int64_t>(g)) + "|" +
                  std::string(s, n < 0 ? 0 : static_cast<size_t>(n)));
  }
  zeq_result_close(r);
  return out;
}

#if ZEQ_HAVE_SQLITE3
// Must build its lines in the same format and order as zeq_rows, since the two lists are compared
// directly.
std::vector<std::string> sqlite_rows(sqlite3* db) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select k, g, s from t order by k", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.push_back(std::to_string(sqlite3_column_int64(st, 0)) + "|" + std::to_string(sqlite3_column_int64(st, 1)) +
                  "|" + reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
  }
  sqlite3_finalize(st);
  return out;
}
#endif

TEST(WhereWrites, ATableOfConditionsLeavesSqlitesRows) {
#if !ZEQ_HAVE_SQLITE3
  GTEST_SKIP() << oracles::kNoSqlite3;
#else
  filetest::ScratchDir dir;
  const std::string path = dir.file("w.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  load(db);
  testing::SqliteDb lite;
  lite.exec("create table t (k integer, g integer, s text)");
  // One transaction around the 20000 inserts, so that they are not committed one by one.
  lite.exec("begin");
  for (int k = 1; k <= kRows; ++k) {
    lite.exec("insert into t values (" + std::to_string(k) + ", " + std::to_string(group_of(k)) + ", '" + word_of(k) +
              "')");
  }
  lite.exec("commit");
  // Both sides must agree before the first statement, or a later difference could come from the
  // loading.
  ASSERT_EQ(zeq_rows(db), sqlite_rows(lite.db));

  enum class Way { alone, batch, rolled_back };
  // The steps build on each other, so their order matters. The first moves groups 0 to 9 up to 100
  // to 109, and the second needs its upper bound to spare them. The g - 1 step turns 69 into 68,
  // which the following delete of g > 68 then keeps. After that no g is above 68, so the last
  // delete matches nothing and must still succeed.
  struct Step {
    const char* zeq;
    const char* sql;
    Way way;
  } steps[] = {
      {"change t [g: g + 100] where [g < 10]", "update t set g = g + 100 where g < 10", Way::alone},
      {"delete t where [g >= 95 and g < 100]", "delete from t where g >= 95 and g < 100", Way::alone},
      {"change t [s: \"third\"] where [k > 5000 and k <= 6000]",
       "update t set s = 'third' where k > 5000 and k <= 6000", Way::alone},
      {"delete t where [k > 10000 and g < 20]", "delete from t where k > 10000 and g < 20", Way::batch},
      {"change t [g: 0] where [g = 50 or k < 30]", "update t set g = 0 where g = 50 or k < 30", Way::batch},
      {"delete t where [g < 40]", "delete from t where g < 40", Way::rolled_back},
      {"change t [g: g + 1] where [g >= 100]", "update t set g = g + 1 where g >= 100", Way::rolled_back},
      {"change t [g: g - 1] where [g > 60 and g < 70]", "update t set g = g - 1 where g > 60 and g < 70", Way::alone},
      {"delete t where [k <= 20000 and g > 68]", "delete from t where k <= 20000 and g > 68", Way::alone},
      {"delete t where [g = 1000]", "delete from t where g = 1000", Way::alone},
  };
  for (const Step& s : steps) {
    // Both remaining ways open a batch; they differ only in how it ends.
    if (s.way != Way::alone) {
      ASSERT_EQ(zeq_batch_begin(db), 0) << s.zeq;
    }
    ASSERT_GE(zeq_dsl_exec(db, s.zeq, -1), 0) << s.zeq << ": " << zeq_last_error_message(db);
    if (s.way == Way::batch) {
      ASSERT_EQ(zeq_commit(db), 0) << s.zeq << ": " << zeq_last_error_message(db);
    }
    if (s.way == Way::rolled_back) {
      // The statement is not run in sqlite3 at all, so the comparison below demands the rows from
      // before the batch.
      ASSERT_EQ(zeq_rollback(db), 0) << s.zeq;
    } else {
      lite.exec(s.sql);
    }
    ASSERT_EQ(zeq_rows(db), sqlite_rows(lite.db)) << s.zeq;
  }
  // Opened while the first handle is still open, so it has to find the committed rows for itself.
  ZeqDb* second = zeq_open(path.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(zeq_rows(second), sqlite_rows(lite.db)) << "a second handle";
  zeq_close(second);
  zeq_close(db);
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(zeq_rows(db), sqlite_rows(lite.db)) << "after a reopen";
  zeq_close(db);
#endif
}

// The rows that a statement of the cut keeps, from the rows before it.
std::vector<std::string> expected_after(const std::vector<std::string>& before, bool change) {
  // Works out the result from the text lines, without the database. The limit 50 and the added
  // 1000 must match the statements in the power cut test. For example, "7|27|..." is dropped by
  // the delete and becomes "7|1027|..." by the change, while a row with g = 61 passes unaltered.
  std::vector<std::string> out;
  for (const std::string& row : before) {
    const size_t bar = row.find('|');
    const size_t bar2 = row.find('|', bar + 1);
    const int g = std::stoi(row.substr(bar + 1, bar2 - bar - 1));
    if (g >= 50) {
      out.push_back(row);
    } else if (change) {
      out.push_back(row.substr(0, bar + 1) + std::to_string(g + 1000) + row.substr(bar2));
    }
  }
  return out;
}

TEST(WhereWrites, APowerCutInALargeDeleteOrChangeLeavesTheOldRowsOrTheNew) {
  filetest::ScratchDir dir;
  const std::string base = dir.file("base.zeq");
  {
    ZeqDb* db = zeq_create(base.c_str());
    ASSERT_NE(db, nullptr);
    load(db);
    zeq_close(db);
  }
  std::vector<std::string> before;
  {
    ZeqDb* db = zeq_open(base.c_str());
    before = zeq_rows(db);
    zeq_close(db);
  }
  // An empty or partial list here would make the checks after each cut worthless.
  ASSERT_EQ(before.size(), static_cast<size_t>(kRows));
  // Names the sync or write call that fails, by its ordinal; 0 is the run without a fault.
  struct Cut {
    bool sync;
    uint32_t ordinal;
  } cuts[] = {{true, 1}, {true, 2}, {true, 3}, {false, 1}, {false, 4}, {false, 12}, {false, 0}};
  for (const bool change : {false, true}) {
    const std::vector<std::string> after = expected_after(before, change);
    ASSERT_NE(after, before) << "the statement changes rows";
    for (const Cut& cut : cuts) {
      for (uint64_t seed = 1; seed <= 2; ++seed) {
        const std::string what = std::string(change ? "change" : "delete") + (cut.sync ? " sync " : " write ") +
                                 std::to_string(cut.ordinal) + " seed " + std::to_string(seed);
        const std::string path = dir.file("cut.zeq");
        // Each case starts from an untouched copy of the base under the same name, so the damage
        // of one cut does not reach the next.
        std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
        // Opened before the model is installed, so the planned fault counts from the statement and
        // not from the opening of the file.
        ZeqDb* db = zeq_open(path.c_str());
        ASSERT_NE(db, nullptr) << what;
        {
          filetest::PowerCutModel model;
          platform::FileFaultPlan plan;
          (cut.sync ? plan.fail_sync : plan.fail_write) = cut.ordinal;
          plan.sticky = true;  // the power is gone: nothing after the fault reaches the disk
          model.install(plan);
          (void)zeq_dsl_exec(db, change ? "change t [g: g + 1000] where [g < 50]" : "delete t where [g < 50]", -1);
          // The handle is closed with the fault still in force, so anything written on closing is
          // subject to it too. The statement's own result is ignored, because it may fail or
          // succeed depending on where the fault falls.
          zeq_close(db);
          model.uninstall();
          // The cut is applied once the handle is closed and the model uninstalled, and the
          // reopening below then works on what survived.
          model.cut(seed);
        }
        db = zeq_open(path.c_str());
        ASSERT_NE(db, nullptr) << what;
        const std::vector<std::string> rows = zeq_rows(db);
        EXPECT_TRUE(rows == before || rows == after) << what << ": " << rows.size() << " rows";
        // Without a fault the old rows are no longer good enough: the statement finished, so the
        // cut may not take its work away.
        if (cut.ordinal == 0) {
          EXPECT_EQ(rows, after) << "no fault: " << what;
        }
        // The file takes the next write.
        EXPECT_GE(zeq_dsl_exec(db, "delete t where [k = 1]", -1), 0) << what << ": " << zeq_last_error_message(db);
        zeq_close(db);
      }
    }
  }
}

}  // namespace
}  // namespace zeq
