// A table's row map read range by range, as a host meets it: a point read
// reads one stored range of the map, not the whole map; a damaged stored
// range fails the reads of its own rows and nothing else; a reader in one
// process reads ranges of its snapshot while another process rewrites them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// Four stored ranges: rows 0 to 3 x 37,448 + 99.
constexpr uint64_t kRange = kRowMapPageEntries;
constexpr int64_t kRows = 3 * int64_t{kRange} + 100;

// Column n of a row read by number, or the code of the read.
double read_n(ZeqDb* db, int64_t row) {
  const int32_t code = zeq_read_row(db, "t", static_cast<uint64_t>(row));
  if (code != 0) return code;
  double value = -2;
  int32_t state = 0;
  if (zeq_get_number(db, 1, &value, &state) != 0) return -3;
  return value;
}

TEST(RowMapRanges, APointReadReadsOneRangeOfTheMap) {
  ScratchDir dir;
  const std::string path = dir.file("r.zeq");
  make_table(path, kRows);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  const uint64_t start = rowmap_pages_read();
  auto read_since = [&] { return rowmap_pages_read() - start; };
  ASSERT_EQ(read_n(db, 5), 0);
  // The last range (for the covered count) and the row's own.
  EXPECT_EQ(read_since(), 2u);
  EXPECT_EQ(zeq_find_row_by_id(db, "t", kRange + 8), int64_t{kRange} + 7);
  EXPECT_EQ(read_since(), 3u);
  EXPECT_EQ(query_number(db, "from t where [id = " + std::to_string(2 * kRange + 3) + "] show [id]"),
            static_cast<double>(2 * kRange + 3));
  EXPECT_EQ(read_since(), 4u);
  EXPECT_EQ(query_number(db, "from t where [id = 17] show [id]"), 17);
  EXPECT_EQ(read_since(), 4u) << "a range once read stays read";
  EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(kRows));
  EXPECT_EQ(read_since(), 4u);
  zeq_close(db);
}

// The open finds the covered count in the last range's page without copying
// it in; the page is kept, so that its range is never read twice.
TEST(RowMapRanges, TheLastRangeIsReadOnceWhenUsedFirst) {
  for (const bool other_first : {false, true}) {
    ScratchDir dir;
    const std::string path = dir.file("l.zeq");
    make_table(path, kRows);
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    const uint64_t start = rowmap_pages_read();
    auto read_since = [&] { return rowmap_pages_read() - start; };
    if (other_first) {
      ASSERT_EQ(read_n(db, 5), 0);
      EXPECT_EQ(read_since(), 2u);
    }
    ASSERT_EQ(read_n(db, kRows - 1), 0);
    EXPECT_EQ(read_since(), other_first ? 2u : 1u);
    EXPECT_EQ(zeq_find_row_by_id(db, "t", kRows), kRows - 1);
    EXPECT_EQ(zeq_find_row_by_id(db, "t", kRows + 1), -10002);
    EXPECT_EQ(query_number(db, "from t sort [id desc] take 1 show [id]"), static_cast<double>(kRows));
    EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(kRows));
    EXPECT_EQ(read_since(), 4u) << "each stored page is read once";
    const int n = other_first ? 8 : 7;
    const std::string change = "change t [n: " + std::to_string(n) + "] where [id = " + std::to_string(kRows) + "]";
    EXPECT_EQ(zeq_dsl_exec(db, change.c_str(), -1), 1) << zeq_last_error_message(db);
    EXPECT_EQ(query_number(db, "from t where [id = " + std::to_string(kRows) + "] show [n]"), n);
    zeq_close(db);
  }
}

// The format names no range on a row-map page's frame, so a damaged frame is
// found by the range it fails to supply: rows of range 1 answer 70001, rows
// of the other ranges read, and so does everything that must see the whole
// map (a full scan, a change).
TEST(RowMapRanges, ADamagedRangeFailsTheReadsOfItsOwnRows) {
  ScratchDir dir;
  const std::string path = dir.file("d.zeq");
  make_table(path, kRows);
  damage_range(path, 1);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(read_n(db, 5), 0);
  EXPECT_EQ(read_n(db, kRange + 5), -70001);
  EXPECT_EQ(read_n(db, 2 * kRange + 5), 0);
  EXPECT_EQ(zeq_find_row_by_id(db, "t", 3 * kRange + 2), 3 * int64_t{kRange} + 1);
  EXPECT_EQ(zeq_find_row_by_id(db, "t", kRange + 9), -70001);
  EXPECT_EQ(query_number(db, "from t where [id = 9] show [id]"), 9);
  EXPECT_EQ(query_number(db, "from t where [id = " + std::to_string(kRange + 9) + "] show [id]"), -70001);
  EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), -70001);
  // A top-k in page order reads the ranges that hold its pages' rows: the
  // last page's rows are all in the last range, the damaged range holds
  // rows of the page with id range + 5.
  EXPECT_EQ(query_number(db, "from t sort [id desc] take 1 show [id]"), static_cast<double>(kRows));
  EXPECT_EQ(query_number(db, "from t where [id <= " + std::to_string(kRange + 5) + "] sort [id desc] take 1 show [id]"),
            -70001);
  EXPECT_EQ(zeq_dsl_exec(db, "change t [n: 1] where [id = 3]", -1), -70001);
  EXPECT_EQ(read_n(db, 2), 0) << "a refused change leaves the row as it was";
  zeq_close(db);
}

// A sum over every row, where the map was opened range by range: the first
// such walk reads each stored range once without keeping it, the next one
// reads the ranges into the map, and both give the model's answer, with
// deleted rows in every range and one range read into the map before the
// first walk. A damaged range fails every walk.
TEST(RowMapRanges, AWalkOverEveryRowGivesTheSameAnswerEveryTime) {
  ScratchDir dir;
  const std::string path = dir.file("w.zeq");
  make_table(path, kRows);
  {
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_GE(zeq_dsl_exec(db, "delete t where [id % 7 = 3]", -1), 0) << zeq_last_error_message(db);
    zeq_close(db);
  }
  double model = 0;
  for (int64_t id = 1; id <= kRows; ++id) {
    if (id % 7 != 3) model += static_cast<double>(id);
  }
  const std::string sum = "from t where [n = 0] reduce [s: sum(id)]";
  for (const bool point_read_first : {false, true}) {
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    if (point_read_first) {
      ASSERT_EQ(read_n(db, kRange + 5), 0);
    }
    EXPECT_EQ(query_number(db, sum), model) << point_read_first;
    uint64_t start = rowmap_pages_read();
    EXPECT_EQ(read_n(db, 5), 0);
    EXPECT_EQ(rowmap_pages_read() - start, 1u) << "the first walk kept no range";
    EXPECT_EQ(query_number(db, sum), model) << point_read_first;
    start = rowmap_pages_read();
    EXPECT_EQ(read_n(db, 2 * kRange + 5), 0);
    EXPECT_EQ(rowmap_pages_read() - start, 0u) << "the second walk kept every range";
    EXPECT_EQ(query_number(db, sum), model) << point_read_first;
    zeq_close(db);
  }
  damage_range(path, 2);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(query_number(db, sum), -70001);
  EXPECT_EQ(query_number(db, sum), -70001);
  EXPECT_EQ(read_n(db, 5), 0);
  zeq_close(db);
}

// A top-k in page order over a map opened range by range takes each page's
// rows from the map's entries, never the whole table's page records: its
// rows are those of a model, whether the bound stops the walk after a few
// pages or the walk reads them all (batch after batch of pages), with rows
// deleted and changed on some pages so that a page's rows are not one run
// of the map. Ids rise with the row numbers (a page's rows are found under
// its id range) or fall (they are not, and the map's entries are searched
// from the last range back).
class TopKOverPartlyReadMap : public testing::TestWithParam<bool> {};

TEST_P(TopKOverPartlyReadMap, GivesTheModelsRows) {
  const bool reversed = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("k.zeq");
  constexpr int64_t rows = 2 * int64_t{kRange} + 500;
  auto n_of = [](int64_t r) { return static_cast<double>((r * 7919) % 100003); };
  auto id_of = [&](int64_t r) { return reversed ? rows - r : r + 1; };
  std::vector<double> model(static_cast<size_t>(rows));
  {
    ZeqDb* db = zeq_create(path.c_str());
    ASSERT_NE(db, nullptr);
    // The padding spreads the rows over some 60 pages.
    ASSERT_GE(zeq_dsl_exec(db, "table/create t [id: number n: number p: text]", -1), 0) << zeq_last_error_message(db);
    const std::string pad(180, 'x');
    ASSERT_EQ(zeq_batch_begin(db), 0);
    for (int64_t r = 0; r < rows; ++r) {
      ASSERT_EQ(zeq_row_create(db, "t"), 0);
      ASSERT_EQ(zeq_set_id(db, 0, static_cast<uint64_t>(id_of(r))), 0);
      ASSERT_EQ(zeq_set_number(db, 1, n_of(r)), 0);
      ASSERT_EQ(zeq_set_text(db, 2, (pad + std::to_string(r)).c_str()), 0);
      ASSERT_GE(zeq_insert_row(db), 0) << r;
      model[static_cast<size_t>(r)] = n_of(r);
    }
    ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
    ASSERT_GE(zeq_dsl_exec(db, "delete t where [id % 7 = 3]", -1), 0) << zeq_last_error_message(db);
    ASSERT_GE(zeq_dsl_exec(db, "change t [n: 100050 + id % 40] where [id % 1000 = 17]", -1), 0)
        << zeq_last_error_message(db);
    for (int64_t r = 0; r < rows; ++r) {
      if (id_of(r) % 7 == 3) model[static_cast<size_t>(r)] = -1;
      else if (id_of(r) % 1000 == 17) model[static_cast<size_t>(r)] = 100050 + id_of(r) % 40;
    }
    ASSERT_GE(zeq_stats_refresh(db, "t"), 0) << zeq_last_error_message(db);
    zeq_close(db);
  }
  struct Case {
    bool descending;
    size_t take;
  };
  for (const Case c : {Case{true, 10}, Case{false, 3}, Case{true, 2000}, Case{false, 60000}}) {
    std::vector<std::pair<double, int64_t>> want;
    for (int64_t r = 0; r < rows; ++r) {
      const double n = model[static_cast<size_t>(r)];
      if (n >= 0) want.emplace_back(c.descending ? -n : n, id_of(r));
    }
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    want.resize(std::min(want.size(), c.take));
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    const std::string text = std::string("from t sort [n ") + (c.descending ? "desc" : "asc") + "] take " +
                             std::to_string(c.take) + " show [id n]";
    ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
    ASSERT_NE(r, nullptr) << zeq_last_error_message(db);
    std::vector<std::pair<double, int64_t>> got;
    while (zeq_result_next(r) == 1) {
      double id = 0;
      double n = 0;
      int32_t state = 0;
      ASSERT_EQ(zeq_result_get_number(r, 0, &id, &state), 0);
      ASSERT_EQ(zeq_result_get_number(r, 1, &n, &state), 0);
      got.emplace_back(c.descending ? -n : n, static_cast<int64_t>(id));
    }
    EXPECT_EQ(zeq_last_error(db), 0) << zeq_last_error_message(db);
    zeq_result_close(r);
    zeq_close(db);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].first, want[i].first) << text << " row " << i;
      // Among equal keys any order is the sort's to choose: only the keys
      // and the set of ids of a tie must agree.
    }
    std::vector<int64_t> got_ids;
    std::vector<int64_t> want_ids;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].first == want.back().first) continue;  // the last tie may be cut anywhere
      got_ids.push_back(got[i].second);
      want_ids.push_back(want[i].second);
    }
    std::sort(got_ids.begin(), got_ids.end());
    std::sort(want_ids.begin(), want_ids.end());
    EXPECT_EQ(got_ids, want_ids) << text;
  }
  // The best pages hold rows of every range: with the first one damaged,
  // the walk cannot tell their rows and reports it.
  damage_range(path, 0);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(query_number(db, "from t sort [n desc] take 1 show [id]"), -70001);
  zeq_close(db);
}

INSTANTIATE_TEST_SUITE_P(RowMapRanges, TopKOverPartlyReadMap, testing::Bool());

// Another process rewrites rows of every range, round after round; a reader
// whose view holds still reads the ranges it had not read yet from its own
// snapshot, never the newer one, and the newer one after its refresh.
TEST(RowMapRanges, AReaderReadsRangesOfItsSnapshotWhileAnotherProcessCommits) {
  ScratchDir dir;
  const std::string path = dir.file("p.zeq");
  make_table(path, kRows);
  constexpr int kRounds = 6;
  const int64_t probes[] = {3, kRange + 3, 2 * kRange + 3, 3 * kRange + 3};
  int go[2];
  int done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    close(done[0]);
    ZeqDb* db = zeq_open(path.c_str());
    bool ok = db != nullptr;
    for (int round = 1; ok && round <= kRounds; ++round) {
      char c = 0;
      ok = read(go[0], &c, 1) == 1;
      // Every row of a page that holds a probe moves with the page's rewrite:
      // every range's stored page is written anew.
      ok = ok && zeq_batch_begin(db) == 0;
      for (int64_t row : probes) {
        ok = ok && zeq_row_edit(db, "t", static_cast<uint64_t>(row)) == 0 && zeq_set_number(db, 1, round) == 0 &&
             zeq_update_row(db, static_cast<uint64_t>(row)) == 0;
      }
      ok = ok && zeq_dsl_exec(db, ("delete t where [id = " + std::to_string(round * 1000) + "]").c_str(), -1) >= 0;
      ok = ok && zeq_commit(db) == 0;
      ok = write(done[1], "d", 1) == 1 && ok;
    }
    zeq_close(db);
    _exit(ok ? 0 : 1);
  }
  close(go[0]);
  close(done[1]);
  for (int round = 1; round <= kRounds; ++round) {
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(zeq_set_snapshot_mode(db, 1), 0);  // the view holds until a refresh
    // One range read before the commit, the others only after it.
    ASSERT_EQ(read_n(db, probes[0]), round - 1) << round;
    ASSERT_EQ(write(go[1], "g", 1), 1);
    char c = 0;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    for (int64_t row : probes) EXPECT_EQ(read_n(db, row), round - 1) << "round " << round << " row " << row;
    EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(kRows - (round - 1)));
    ASSERT_EQ(zeq_refresh(db), 1);
    for (int64_t row : probes) EXPECT_EQ(read_n(db, row), round) << "round " << round << " row " << row;
    EXPECT_EQ(query_number(db, "from t reduce [c: count()]"), static_cast<double>(kRows - round));
    zeq_close(db);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zeq
