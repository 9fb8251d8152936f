// Appends and id-range reads on a row map that is not read whole: an insert
// reads the stored ranges that hold the rows of the page it writes (the last
// ones), a query of the top ids reads the ranges that hold those pages' rows,
// and what either leaves behind is the map a whole load reads: every entry
// the same, whatever the row map held before (several ranges, deletes, a
// page whose rows straddle two ranges, rows that cross into a new range,
// two processes appending in turn). A damaged range stays the damage of its
// own rows.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/memory.h"
#include "database/database.h"
#include "storage/catalog_pages.h"
#include "storage/file_test_support.h"
#include "storage/frames.h"
#include "table/rowmap_disk.h"
#include "rowmap_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

constexpr uint64_t kRange = kRowMapPageEntries;

// The first column of every row of the query, or one negated code.
std::vector<double> query_column(ZeqDb* db, const std::string& text) {
  std::vector<double> out;
  ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
  if (r == nullptr) return {static_cast<double>(-zeq_last_error(db))};
  int32_t step = 0;
  while ((step = zeq_result_next(r)) == 1) {
    double value = 0;
    int32_t state = 0;
    if (zeq_result_get_number(r, 0, &value, &state) != 0) break;
    out.push_back(value);
  }
  if (step < 0) out = {static_cast<double>(step)};
  zeq_result_close(r);
  return out;
}

// Opens the file apart from any handle and reads the map of t twice, whole
// and range by range: the two agree entry for entry, and the whole load
// (which judges every entry against the catalog) accepts it.
void expect_whole_and_lazy_agree(const std::string& path, const char* what) {
  Database db;
  ASSERT_EQ(open_database(path.c_str(), false, &db).code, ErrorCode::none) << what;
  const TableRecord* table = schema_table_by_name(db.schema, "t");
  ASSERT_NE(table, nullptr) << what;
  TableRowMap whole;
  TableRowMap lazy;
  ASSERT_EQ(load_table_rowmap(db.file, db.catalog, table->id, table->rowmap_length, &whole).code, ErrorCode::none)
      << what;
  ASSERT_EQ(open_table_rowmap(db.file, db.catalog, table->id, table->rowmap_length, &lazy).code, ErrorCode::none)
      << what;
  ASSERT_EQ(whole.version->covered, lazy.version->covered) << what;
  for (uint64_t row = lazy.version->covered; row-- > 0;) {
    const RowMapEntry* a = rowmap_get(whole, row);
    const RowMapEntry* b = rowmap_get(lazy, row);
    ASSERT_TRUE(a != nullptr && b != nullptr) << what << " row " << row;
    ASSERT_TRUE(a->page == b->page && a->slot == b->slot && a->flag == b->flag) << what << " row " << row;
  }
  release_rowmap(whole);
  release_rowmap(lazy);
  close_database(db);
}

// Column n of a row read by number, or the code of the read.
double read_n(ZeqDb* db, int64_t row) {
  const int32_t code = zeq_read_row(db, "t", static_cast<uint64_t>(row));
  if (code != 0) return code;
  double value = -2;
  int32_t state = 0;
  if (zeq_get_number(db, 1, &value, &state) != 0) return -3;
  return value;
}

std::string insert_of(uint64_t id, int n) {
  return "insert t [id: " + std::to_string(id) + " n: " + std::to_string(n) + "]";
}

// Four stored ranges, the last one of 100 rows: the last data page holds rows
// of ranges 2 and 3, so its rewrite moves rows of both.
constexpr int64_t kRows = 3 * int64_t{kRange} + 100;

struct AppendCase {
  const char* name;
  const char* before;  // run and committed in an earlier process, or null
  int64_t gone;        // rows it deletes
  int appends;
};

TEST(RowMapTail, AppendsReadOnlyTheTailAndLeaveTheMapAWholeLoadReads) {
  const AppendCase cases[] = {
      {"one append", nullptr, 0, 1},
      {"three appends, each its own commit", nullptr, 0, 3},
      {"after a delete in the first range", "delete t where [id = 10]", 1, 2},
      {"after a delete on the last page", "delete t where [id = 112440]", 1, 2},
      {"after deletes across the ranges", "delete t where [id % 20000 = 7]", 6, 2},
  };
  for (const AppendCase& c : cases) {
    ScratchDir dir;
    const std::string path = dir.file("a.zeq");
    make_table(path, kRows);
    if (c.before != nullptr) {
      ZeqDb* db = zeq_open(path.c_str());
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(zeq_dsl_exec(db, c.before, -1), c.gone) << c.name << ": " << zeq_last_error_message(db);
      zeq_close(db);
    }
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    const uint64_t start = rowmap_pages_read();
    for (int k = 0; k < c.appends; ++k) {
      ASSERT_EQ(zeq_dsl_exec(db, insert_of(1000000 + k, k + 1).c_str(), -1), 1)
          << c.name << ": " << zeq_last_error_message(db);
    }
    // The last range and the one before it, which holds rows of the last
    // page; a map rewritten since its first save lies out of range order,
    // and finding a range may read one more, and a last range the open only
    // looked at at its own place is read again when its rows move.
    EXPECT_LE(rowmap_pages_read() - start, c.before == nullptr ? 2u : 4u) << c.name;
    EXPECT_EQ(query_column(db, "from t where [id >= 1000000] show [n]"),
              (c.appends == 1   ? std::vector<double>{1}
               : c.appends == 2 ? std::vector<double>{1, 2}
                                : std::vector<double>{1, 2, 3}))
        << c.name;
    EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(kRows - c.gone + c.appends))
        << c.name;
    zeq_close(db);
    expect_whole_and_lazy_agree(path, c.name);
    db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(zeq_find_row_by_id(db, "t", 1000000), kRows) << c.name;
    EXPECT_EQ(zeq_find_row_by_id(db, "t", 112444), kRows - 1) << c.name;
    EXPECT_EQ(query_number(db, "from t where [id = 1000000] show [n]"), 1) << c.name;
    EXPECT_EQ(zeq_dsl_exec(db, insert_of(1000000, 9).c_str(), -1), -10003) << c.name << ": the id is taken";
    EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(kRows - c.gone + c.appends))
        << c.name;
    zeq_close(db);
  }
}

// A map whose last range is one row short of full: the appends go on into a
// fifth range, a stored page the map did not have.
TEST(RowMapTail, AppendsCrossIntoARangeTheMapDidNotHave) {
  ScratchDir dir;
  const std::string path = dir.file("c.zeq");
  const int64_t rows = 4 * int64_t{kRange} - 1;
  make_table(path, rows);
  for (int k = 0; k < 3; ++k) {
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(zeq_dsl_exec(db, insert_of(1000000 + k, k + 1).c_str(), -1), 1) << zeq_last_error_message(db);
    zeq_close(db);
  }
  expect_whole_and_lazy_agree(path, "across the range");
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(query_column(db, "from t where [id > " + std::to_string(rows - 2) + "] show [n]"),
            (std::vector<double>{0, 0, 1, 2, 3}));
  EXPECT_EQ(zeq_find_row_by_id(db, "t", 1000002), rows + 2);
  EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(rows + 3));
  zeq_close(db);
}

// The top ids of a fresh handle come from the last ranges; the rows are the
// ones the whole map gives (a scan in row order over every range).
TEST(RowMapTail, AnIdRangeNearTheTopReadsTheLastRanges) {
  ScratchDir dir;
  const std::string path = dir.file("q.zeq");
  make_table(path, kRows);
  const std::string top = "from t where [id > 111000] show [id]";
  for (const bool deleted : {false, true}) {
    if (deleted) {
      ZeqDb* db = zeq_open(path.c_str());
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(zeq_dsl_exec(db, "delete t where [id = 112000]", -1), 1);
      zeq_close(db);
    }
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    const uint64_t start = rowmap_pages_read();
    const std::vector<double> lazy = query_column(db, top);
    // The last range and the one before it, which holds rows of the last page.
    if (!deleted) {
      EXPECT_LE(rowmap_pages_read() - start, 2u);
    }
    ASSERT_EQ(lazy.size(), static_cast<size_t>(kRows - 111000 - (deleted ? 1 : 0)));
    // Read whole first: the same rows.
    EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(kRows - (deleted ? 1 : 0)));
    EXPECT_EQ(query_column(db, top), lazy);
    for (size_t i = 1; i < lazy.size(); ++i) ASSERT_LT(lazy[i - 1], lazy[i]);
    EXPECT_EQ(lazy.front(), 111001);
    EXPECT_EQ(lazy.back(), static_cast<double>(kRows));
    zeq_close(db);
  }
}

// Two processes append in turn with the table's own ids, each through a
// handle it keeps open: each sees the other's rows, and no id repeats.
TEST(RowMapTail, TwoProcessesAppendInTurn) {
  ScratchDir dir;
  const std::string path = dir.file("p.zeq");
  make_table(path, 2 * int64_t{kRange} + 50, true);
  constexpr int kRounds = 5;
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  auto append = [](ZeqDb* db, int n) {
    return zeq_dsl_exec(db, ("insert t [n: " + std::to_string(n) + "]").c_str(), -1) == 1;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    ZeqDb* db = zeq_open(path.c_str());
    bool ok = db != nullptr;
    for (int round = 1; ok && round <= kRounds; ++round) {
      char c = 0;
      ok = read(to_child[0], &c, 1) == 1;
      // The parent's rows of this round and the last are in.
      ok = ok && zeq_refresh(db) >= 0;
      ok = ok && query_number(db, "from t where [n > 0] reduce [c: count()]") == 2 * round - 1;
      ok = ok && append(db, 100 + round);
      ok = write(to_parent[1], "c", 1) == 1 && ok;
    }
    zeq_close(db);
    _exit(ok ? 0 : 1);
  }
  close(to_child[0]);
  close(to_parent[1]);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_GE(zeq_refresh(db), 0);
    EXPECT_EQ(query_number(db, "from t where [n > 0] reduce [c: count()]"), 2 * round - 2) << round;
    ASSERT_TRUE(append(db, round)) << zeq_last_error_message(db);
    ASSERT_EQ(write(to_child[1], "p", 1), 1);
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GE(zeq_refresh(db), 0);
  const std::vector<double> ids = query_column(db, "from t show [id]");
  EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kRange + 50 + 2 * kRounds));
  EXPECT_EQ(std::set<double>(ids.begin(), ids.end()).size(), ids.size()) << "an id was handed out twice";
  EXPECT_EQ(query_column(db, "from t where [n > 0] show [n]"),
            (std::vector<double>{1, 101, 2, 102, 3, 103, 4, 104, 5, 105}));
  zeq_close(db);
  expect_whole_and_lazy_agree(path, "two processes");
}

// An append rolled back, then another: the version the rollback brings back
// moves the same page again, and a cursor opened before the appends reads
// its own snapshot to the end.
TEST(RowMapTail, AnAppendAfterARollbackAndBesideAnOpenCursor) {
  ScratchDir dir;
  const std::string path = dir.file("r.zeq");
  make_table(path, kRows);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_EQ(zeq_dsl_exec(db, insert_of(1000000, 1).c_str(), -1), 1) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_dsl_exec(db, insert_of(1000001, 2).c_str(), -1), 1) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_rollback(db), 0);
  EXPECT_EQ(query_number(db, "from t where [id >= 1000000] reduce [c: count()]"), 0);
  ZeqResult* cursor = zeq_dsl_open(db, "from t show [id]", -1);
  ASSERT_NE(cursor, nullptr) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_result_next(cursor), 1);
  ASSERT_EQ(zeq_dsl_exec(db, insert_of(1000002, 3).c_str(), -1), 1) << zeq_last_error_message(db);
  int64_t seen = 1;
  int32_t step = 0;
  while ((step = zeq_result_next(cursor)) == 1) ++seen;
  EXPECT_EQ(step, 0) << zeq_last_error_message(db);
  EXPECT_TRUE(seen == kRows || seen == kRows + 1) << seen;
  zeq_result_close(cursor);
  EXPECT_EQ(query_column(db, "from t where [id >= 1000000] show [n]"), (std::vector<double>{3}));
  zeq_close(db);
  expect_whole_and_lazy_agree(path, "after a rollback");
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(kRows + 1));
  EXPECT_EQ(zeq_find_row_by_id(db, "t", 1000002), kRows);
  zeq_close(db);
}

// A damaged stored range in the middle of the map: appends still land at the
// tail, the damaged range's rows still answer 70001, and the damaged page is
// neither rewritten nor taken for fewer rows by a later open.
TEST(RowMapTail, AppendsLeaveADamagedRangeTheDamageOfItsRows) {
  ScratchDir dir;
  const std::string path = dir.file("d.zeq");
  make_table(path, kRows);
  damage_range(path, 1);
  for (int pass = 0; pass < 2; ++pass) {
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(zeq_dsl_exec(db, insert_of(1000000 + pass, pass + 1).c_str(), -1), 1) << zeq_last_error_message(db);
    for (int k = 0; k <= pass; ++k) EXPECT_EQ(read_n(db, kRows + k), k + 1) << pass;
    EXPECT_EQ(read_n(db, kRange + 9), -70001) << pass;
    EXPECT_EQ(read_n(db, 4), 0) << pass;
    EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), -70001) << pass;
    zeq_close(db);
  }
  // The last range itself damaged: an append has nothing to stand on.
  ScratchDir other;
  const std::string last = other.file("l.zeq");
  make_table(last, kRows);
  damage_range(last, 3);
  ZeqDb* db = zeq_open(last.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(zeq_dsl_exec(db, insert_of(1000000, 1).c_str(), -1), -70001);
  EXPECT_EQ(read_n(db, 4), -70001);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
