// Moving old rows into an archive database through the host interface:
// which rows move, what the counters say, what a refusal, a stop, another
// writer or a failed write leaves behind in both files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "handle/handle.h"
#include "platform/file.h"
#include "dump/json_rows.h"
#include "zeq.h"

namespace {

// A Julian day number, the form zeq_set_date() takes. 2024-01-01 is 2460311, and January and
// February of that leap year have 31 + 29 = 60 days, which gives 2460371. The number and the text
// in kCut must name the same day: rows are dated from the number while the archive call gets the
// text, so changing one alone would shift the border that is_old() expects.
constexpr int32_t kCutDay = 2460371;  // 2024-03-01
constexpr const char* kCut = "2024-03-01";

// Holds both database files of one test. It is declared before the handles are opened, so the
// directory is removed after the closes at the end of the test.
class Dir {
 public:
  Dir() {
    // mkdtemp() writes the chosen name over the six X, so this must be a writable array and not a
    // pointer to a literal. The string member takes its copy before the array goes out of scope.
    char dir[] = "/tmp/zeq_archive_XXXXXX";
    dir_ = mkdtemp(dir);
  }
  ~Dir() {
    // ADD_FAILURE() records the problem without returning. The ASSERT macros cannot be used in a
    // destructor, because they contain a return statement.
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  std::string file(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// A fatal assertion in a helper leaves the helper and not the test that called it, so the test
// runs on after the failure is printed. The same holds for set_when(), fill() and make_events().
void ok(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec_all(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text << ": " << zeq_last_error_message(db);
}

// The rows of a query as JSON, all of them.
std::string query(ZeqDb* db, const std::string& text) { return zeq::testing::json_rows(db, text, 64 << 20); }

// Rows of the first fill lie 50 to a day, k < 3000 before the cut-off;
// later writers' rows (k from 100000) alternate between the day before and
// the day after it. Row 3000 sits at the cut-off instant and stays.
bool is_old(int k) { return k < 100000 ? k < 3000 : k % 2 == 0; }
// k = 0 falls on 2024-01-01, k = 2999 on day 59 after it, 2024-02-29, and k = 3000 on the cut-off
// day itself. From 100000 on, an even k gives kCutDay - 1 and an odd one kCutDay + 1. It has to
// agree with is_old(), which decides the same question from k alone.
int32_t day_of(int k) { return k < 100000 ? kCutDay - 60 + k / 50 : kCutDay - 1 + (k % 2) * 2; }

// Sets column 1, ts, of the row that zeq_row_create() has opened, so it belongs between that call
// and zeq_insert_row(). With k = 2975 the day is 2024-02-29 and step is 25, which gives 08:20:04.
// The largest step, 49, gives 16:20:00, so the hour stays in range. A type name outside the four
// below would leave ts unset.
void set_when(ZeqDb* db, const char* type, int k) {
  const int32_t day = day_of(k);
  // Later in the day as k grows; k % 50 == 0 at midnight.
  const uint32_t step = k % 50, h = step / 3, m = (step % 3) * 20, s = step % 7;
  const std::string t = type;
  if (t == "date") {
    ASSERT_EQ(zeq_set_date(db, 1, day), 0);
  }
  if (t == "datetime") {
    ASSERT_EQ(zeq_set_date_time(db, 1, day, h, m, s), 0);
  }
  if (t == "datetime/ms") {
    // The last row before the cut-off sits in its last millisecond.
    if (k == 2999) {
      // By the general rule this row would lie at 16:20:00.049. Moving it to 23:59:59.999 leaves
      // one millisecond between it and the cut-off, so a comparison that drops the milliseconds or
      // rounds them up shows as a row on the wrong side.
      ASSERT_EQ(zeq_set_date_time_ms(db, 1, day, 23, 59, 59, 999), 0);
    } else {
      ASSERT_EQ(zeq_set_date_time_ms(db, 1, day, h, m, s, step), 0);
    }
  }
  if (t == "datetime/ns") {
    ASSERT_EQ(zeq_set_date_time_ns(db, 1, day, h, m, s, step * 1000u), 0);
  }
}

// Rows k = 0 to rows - 1 of some 170 bytes each (about 1,500 to a page):
// newest first, so that pages hold several days and the one where old and
// new rows meet is split; or oldest first, so that the archive must sort
// them first (one day a page).
void fill(ZeqDb* db, const char* type, int rows, bool newest_first = true) {
  const std::string pad(100, 'x');
  // One batch around the loop, so the rows are committed together by the zeq_commit() below and
  // not one at a time.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int i = 0; i < rows; ++i) {
    // With 5000 rows, newest first, row number 0 holds k = 4999 and row number r holds k = 4999 -
    // r. The id column is not set here, so the ids follow the order of insertion and not k. The
    // link test depends on this mapping.
    const int k = newest_first ? rows - 1 - i : i;
    ASSERT_EQ(zeq_row_create(db, "ev"), 0) << zeq_last_error_message(db);
    set_when(db, type, k);
    ASSERT_EQ(zeq_set_text(db, 2, (std::to_string(k) + pad).c_str()), 0);
    ASSERT_EQ(zeq_set_number(db, 3, k), 0);
    ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
}

// The order of the columns fixes the indexes that set_when() and fill() use: 0 id, 1 ts, 2 note, 3
// k. Naming ts as the sort column is a precondition of zeq_archive(), which compares that column
// with the cut-off and refuses a table that has none with -10001.
void make_events(ZeqDb* db, const char* type) {
  ok(db, std::string("table/create ev [id: number [autoincrement] ts: ") + type + " note: text k: number]");
  ASSERT_EQ(zeq_set_defrag_sort_col(db, "ev", "ts"), 0) << zeq_last_error_message(db);
}

// The three queries sort by id because moved rows keep their ids but may lie in other pages. That
// lets a test take kOld and kNew from the source before the run and compare them, as text, with
// kAll on the archive and on the source after it.
constexpr const char* kAll = "from ev sort [id asc]";
constexpr const char* kOld = "from ev where [k < 3000] sort [id asc]";
constexpr const char* kNew = "from ev where [k >= 3000] sort [id asc]";

// The k of every row of ev in the file, as a sorted list with repeats.
std::vector<int> ks_in(const std::string& path) {
  // Opened by path and read-only, so the answer is what was committed to the file and not what a
  // handle of the test still holds in memory.
  ZeqDb* db = zeq_open_readonly(path.c_str());
  EXPECT_NE(db, nullptr) << path;
  std::vector<int> out;
  if (db == nullptr) return out;
  // The sort is part of the contract: check_none_lost() runs binary searches on the result and
  // finds repeats by comparing neighbours.
  const std::string text = query(db, "from ev sort [k asc] show [k]");
  zeq_close(db);
  for (size_t at = 0; at < text.size();) {
    // Each run of digits in the JSON text is taken as one k. This works while k is a whole number
    // of zero or more and the column name has no digit in it: a k of -1 would come out as 1, and
    // 2.5 as two values, 2 and 5.
    if (text[at] >= '0' && text[at] <= '9') {
      size_t end = at;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      out.push_back(std::stoi(text.substr(at, end - at)));
      at = end;
    } else {
      ++at;
    }
  }
  return out;
}

// Every k of `expected` is in the source or the archive; answers how many
// are in both.
int check_none_lost(const Dir& dir, const std::vector<int>& expected) {
  // Call this after the handles of both files have been closed, as the tests here do. A row in
  // both files is counted and not reported, because some of the tests expect that state after a
  // failure; a caller for whom it is wrong compares the answer with 0.
  std::vector<int> source = ks_in(dir.file("s.zeq")), archive = ks_in(dir.file("a.zeq"));
  int both = 0;
  for (int k : expected) {
    const bool in_source = std::binary_search(source.begin(), source.end(), k);
    const bool in_archive = std::binary_search(archive.begin(), archive.end(), k);
    EXPECT_TRUE(in_source || in_archive) << "row " << k << " lost";
    if (in_source && in_archive) ++both;
    if (in_archive) {
      // A row dated on or after the cut-off must stay in the source whatever happened to the run,
      // so this check also holds after a stop, a failure or a kill.
      EXPECT_TRUE(is_old(k)) << "row " << k << " is new but archived";
    }
  }
  // The list is sorted, so a k archived twice stands next to itself. This catches a batch that was
  // copied again by a later run.
  for (size_t i = 1; i < archive.size(); ++i) EXPECT_NE(archive[i], archive[i - 1]) << "archived twice";
  return both;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int k = from; k < to; ++k) out.push_back(k);
  return out;
}

// Sixteen combinations, four types by four steps. The expected text is taken from the source
// before the run, so the test compares rows with themselves and needs no knowledge of how each
// type is printed.
TEST(Archive, OldRowsMoveNewRowsStayForEveryDatedTypeAndStep) {
  for (const char* type : {"date", "datetime", "datetime/ms", "datetime/ns"}) {
    for (int32_t step : {1, 2, 0, -1}) {
      // -1: step 0 over rows oldest first, sorted by the run.
      const bool sorted_by_run = step < 0;
      // The loop variable is a copy of the list element and may be changed. -1 is a mark for this
      // test alone and is turned into the step 0 that the call is given.
      step = std::max(step, 0);
      SCOPED_TRACE(std::string(type) + " step " + std::to_string(step) + (sorted_by_run ? " sorted by the run" : ""));
      Dir dir;
      ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
      ASSERT_NE(db, nullptr);
      make_events(db, type);
      if (!sorted_by_run) {
        // Tells the table that the newest rows come first, which is the order fill() then writes
        // them in. In the -1 variant neither is done, and the run has to bring the rows into
        // order.
        ASSERT_EQ(zeq_set_defrag_sort_desc(db, "ev", 1), 0);
      }
      fill(db, type, 5000, !sorted_by_run);
      const std::string old_rows = query(db, kOld), new_rows = query(db, kNew);
      ZeqDb* archive = zeq_create_archive(db, dir.file("a.zeq").c_str());
      ASSERT_NE(archive, nullptr) << zeq_last_error_message(db);
      ASSERT_EQ(zeq_archive(db, "ev", kCut, archive, "ev", step), 0) << zeq_last_error_message(db);
      // The counters describe the last run on this handle, so they are read before the second run
      // further down, which is expected to bring them to zero.
      const uint64_t pages = zeq_archive_pages_moved(db), rows = zeq_archive_rows_moved(db);
      EXPECT_GT(pages, 0u);
      if (sorted_by_run) {
        EXPECT_EQ(rows, 0u) << "one day a page: no page to split";
      } else {
        EXPECT_GT(rows, 0u) << "the page where old and new rows meet is split";
        // A page takes about 1,500 rows. With rows in date order only the page that holds both k =
        // 2999 and k = 3000 must be taken apart row by row, so more than one page's worth would
        // mean that whole pages were copied singly.
        EXPECT_LT(rows, 1600u) << "only one page is split";
      }
      EXPECT_EQ(zeq_archive_junctions_deleted(db), 0u);
      EXPECT_EQ(zeq_row_count(db, "ev"), 2000);
      EXPECT_EQ(zeq_row_count(archive, "ev"), 3000);
      EXPECT_EQ(query(db, kAll), new_rows);
      EXPECT_EQ(query(archive, kAll), old_rows);
      zeq_close(archive);
      zeq_close(db);
      // Both files as committed.
      db = zeq_open(dir.file("s.zeq").c_str());
      archive = zeq_open(dir.file("a.zeq").c_str());
      ASSERT_NE(db, nullptr);
      ASSERT_NE(archive, nullptr);
      EXPECT_EQ(query(db, kAll), new_rows);
      EXPECT_EQ(query(archive, kAll), old_rows);
      // A second run finds nothing old.
      ASSERT_EQ(zeq_archive(db, "ev", kCut, archive, "ev", step), 0) << zeq_last_error_message(db);
      // Nothing to move is a success and not an error: the call returns 0 and both counters are
      // zero.
      EXPECT_EQ(zeq_archive_pages_moved(db) + zeq_archive_rows_moved(db), 0u);
      EXPECT_EQ(query(archive, kAll), old_rows);
      zeq_close(archive);
      zeq_close(db);
    }
  }
}

TEST(Archive, TheArchiveTableNeverGivesAMovedIdAgain) {
  Dir dir;
  ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
  make_events(db, "date");
  ASSERT_EQ(zeq_set_defrag_sort_desc(db, "ev", 1), 0);
  // The newest rows are inserted first, so the 3,000 old ones come last and carry the highest ids,
  // up to 5000. The archive's numbering therefore has to continue above ids that it did not hand
  // out itself.
  fill(db, "date", 5000);
  ZeqDb* archive = zeq_create_archive(db, dir.file("a.zeq").c_str());
  ASSERT_NE(archive, nullptr) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_archive(db, "ev", kCut, archive, "ev", 0), 0) << zeq_last_error_message(db);
  ASSERT_GT(zeq_archive_pages_moved(db), 0u);
  // Rows added to the archive later take ids above every moved one, also
  // after a reopen.
  zeq_close(archive);
  // Closed and opened again so that the next id has to come from the file and not from the handle
  // that did the move.
  archive = zeq_open(dir.file("a.zeq").c_str());
  ASSERT_NE(archive, nullptr);
  ok(archive, "insert ev [[k: -1 ts: 2020-01-01]]");
  // The new row is looked up once by its k and once by an id above 5000. If it had been given an
  // id up to 5000, the second query would find nothing and the two answers would differ.
  EXPECT_EQ(query(archive, "from ev where [k = -1] show [id]"), query(archive, "from ev where [id > 5000] show [id]"));
  EXPECT_EQ(zeq_row_count(archive, "ev"), 3001);
  zeq_close(archive);
  zeq_close(db);
}

TEST(Archive, ExactCutoffInstantStaysTheMillisecondBeforeMoves) {
  Dir dir;
  ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
  make_events(db, "datetime/ms");
  ASSERT_EQ(zeq_batch_begin(db), 0);
  const struct {
    int32_t day;
    uint32_t h, m, s, ms;
    int k;
  } rows[] = {{kCutDay, 0, 0, 0, 0, 1}, {kCutDay - 1, 23, 59, 59, 999, 2}, {kCutDay, 0, 0, 0, 1, 3}};
  for (const auto& r : rows) {
    ASSERT_EQ(zeq_row_create(db, "ev"), 0);
    ASSERT_EQ(zeq_set_date_time_ms(db, 1, r.day, r.h, r.m, r.s, r.ms), 0);
    ASSERT_EQ(zeq_set_number(db, 3, r.k), 0);
    ASSERT_GE(zeq_insert_row(db), 0);
  }
  ASSERT_EQ(zeq_commit(db), 0);
  ZeqDb* archive = zeq_create_archive(db, dir.file("a.zeq").c_str());
  // 2024/03/01: any separator will do.
  ASSERT_EQ(zeq_archive(db, "ev", "2024/03/01T12:00", archive, "ev", 0), 0) << zeq_last_error_message(db);
  EXPECT_EQ(query(db, "from ev sort [k asc] show [k]"), query(db, "from ev where [k != 2] sort [k asc] show [k]"));
  EXPECT_EQ(zeq_row_count(db, "ev"), 2);
  EXPECT_EQ(zeq_row_count(archive, "ev"), 1);
  EXPECT_EQ(query(archive, "from ev show [k]").find('2') != std::string::npos, true);
  zeq_close(archive);
  zeq_close(db);
}

TEST(Archive, RefusalsChangeNothingAndLeaveTheCountersAtZero) {
  Dir dir;
  ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
  make_events(db, "date");
  // 3,300 rows reach from 2024-01-01 to 2024-03-06. The first run takes those before 2024-02-01, k
  // < 1550. That leaves k = 1550 to 2999 still older than kCut, so a call below that wrongly went
  // ahead would have rows to move and would change the query results.
  fill(db, "date", 3300);
  ok(db, "table/create plain [id: number [autoincrement] n: number when: date]");
  ok(db, "insert plain [n: 1 when: 2020-01-01]");
  ZeqDb* archive = zeq_create_archive(db, dir.file("a.zeq").c_str());
  ASSERT_NE(archive, nullptr);
  // A first good run sets the counters, so that a refusal is seen to clear them.
  ASSERT_EQ(zeq_archive(db, "ev", "2024-02-01", archive, "ev", 0), 0) << zeq_last_error_message(db);
  ASSERT_GT(zeq_archive_pages_moved(db) + zeq_archive_rows_moved(db), 0u);
  const std::string before = query(db, kAll), archived = query(archive, kAll);
  const struct {
    const char* table;
    const char* cutoff;
    const char* archive_table;
    // The order of the cases matters. Nothing resets the sort column of plain, so the case without
    // one has to come first, and plain is left with "gone" after the third. The cases after that
    // take ev or a missing table as source and do not depend on it.
    const char* sort_column;  // set on the table first, when not null
    int32_t code;
    // Which handle holds the error: an archive table that does not exist is reported on the
    // archive's handle, the other refusals in this list on the source's.
    bool on_archive;
  } cases[] = {
      {"plain", kCut, "plain", nullptr, -10001, false},  // no sort column
      {"plain", kCut, "plain", "n", -10001, false},      // a number column
      {"plain", kCut, "plain", "gone", -11302, false},   // no such column
      {"ev", "2024-3-01", "ev", nullptr, -10001, false},
      {"ev", "2024-13-01", "ev", nullptr, -10001, false},
      {"ev", "2024-01-32", "ev", nullptr, -10001, false},
      {"ev", "2024-01", "ev", nullptr, -10001, false},
      {"ev", "", "ev", nullptr, -10001, false},
      {"nobody", kCut, "ev", nullptr, -11301, false},
      {"ev", kCut, "nobody", nullptr, -11301, true},
      {"ev", kCut, "plain", nullptr, -10001, false},  // other columns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.cutoff + " " + c.archive_table);
    if (c.sort_column != nullptr) {
      // Setting the name of a column that does not exist succeeds here. It is the archive run that
      // notices, with -11302.
      ASSERT_EQ(zeq_set_defrag_sort_col(db, "plain", c.sort_column), 0);
    }
    EXPECT_EQ(zeq_archive(db, c.table, c.cutoff, archive, c.archive_table, 0), c.code);
    // The call returns the code negated, while zeq_last_error() gives it as a positive number.
    EXPECT_EQ(zeq_last_error(c.on_archive ? archive : db), -c.code);
    EXPECT_EQ(zeq_archive_pages_moved(db), 0u);
    EXPECT_EQ(zeq_archive_rows_moved(db), 0u);
    EXPECT_EQ(zeq_archive_junctions_deleted(db), 0u);
    EXPECT_EQ(query(db, kAll), before);
    EXPECT_EQ(query(archive, kAll), archived);
    EXPECT_EQ(zeq_row_count(db, "plain"), 1);
  }
  zeq_close(archive);
  zeq_close(db);
  // Read-only on either side.
  ZeqDb* ro = zeq_open_readonly(dir.file("s.zeq").c_str());
  ZeqDb* rw_archive = zeq_open(dir.file("a.zeq").c_str());
  ASSERT_NE(ro, nullptr);
  ASSERT_NE(rw_archive, nullptr);
  // The error is stored on whichever handle is read-only: the source here, the archive in the
  // second half.
  EXPECT_EQ(zeq_archive(ro, "ev", kCut, rw_archive, "ev", 0), -20004);
  EXPECT_EQ(zeq_last_error(ro), 20004);
  zeq_close(ro);
  zeq_close(rw_archive);
  ZeqDb* rw = zeq_open(dir.file("s.zeq").c_str());
  ZeqDb* ro_archive = zeq_open_readonly(dir.file("a.zeq").c_str());
  EXPECT_EQ(zeq_archive(rw, "ev", kCut, ro_archive, "ev", 0), -20004);
  EXPECT_EQ(zeq_last_error(ro_archive), 20004);
  EXPECT_EQ(zeq_archive_rows_moved(rw), 0u);
  EXPECT_EQ(query(rw, kAll), before);
  zeq_close(ro_archive);
  zeq_close(rw);
}

// Links run both ways between ev and tag, so a moved row can be the owner of a pair (t_link) or
// its target (e_link). Either kind has to go from the source when the row goes, and the counter
// must add up both.
TEST(Archive, LinkPairsOfMovedRowsGoOnBothSides) {
  Dir dir;
  ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
  make_events(db, "date");
  fill(db, "date", 5000);
  ok(db, "table/create tag [id: number [autoincrement] k: number]");
  for (int j = 0; j < 10; ++j) ok(db, "insert tag [k: " + std::to_string(j) + "]");
  ok(db, "table/extend ev [t_link: link tag]\ntable/extend tag [e_link: link ev]");
  // Pairs name row numbers; rows went in newest first, so row r holds k = 4999 - r.
  uint64_t expected = 0;
  ASSERT_EQ(zeq_batch_begin(db), 0);
  // Row r holds k = 4999 - r, and 4999 leaves 1 when divided by 3, so taking each third r links
  // exactly the rows with k % 3 = 1. The queries after the run use that condition. Rows r >= 2000
  // are the old ones, and their pairs are added to the expected count.
  for (int r = 0; r < 5000; r += 3) {
    ASSERT_EQ(zeq_add_link(db, "ev", "t_link", r, r % 10), 0) << zeq_last_error_message(db);
    expected += is_old(4999 - r) ? 1 : 0;
  }
  for (int j = 0; j < 10; ++j) {
    for (int r = j * 301; r < 5000; r += 997) {
      ASSERT_EQ(zeq_add_link(db, "tag", "e_link", j, r), 0) << zeq_last_error_message(db);
      expected += is_old(4999 - r) ? 1 : 0;
    }
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  // Taken before the run with the filter k >= 3000. Afterwards the same query without the filter
  // must give the same text, which fails if a pair to a moved row is left behind or a pair to a
  // staying row is lost.
  const std::string linked_back = query(db, "from tag follow e_link where [k >= 3000] sort [k asc] show [k]");
  ZeqDb* archive = zeq_create_archive(db, dir.file("a.zeq").c_str());
  ASSERT_EQ(zeq_archive(db, "ev", kCut, archive, "ev", 2), 0) << zeq_last_error_message(db);
  EXPECT_EQ(zeq_archive_junctions_deleted(db), expected);
  EXPECT_EQ(zeq_row_count(db, "ev"), 2000);
  // The first pass looks at the handle that did the work, the second at the file opened again. The
  // loop ends with an open handle, which the close below needs.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(query(db, "from tag follow e_link sort [k asc] show [k]"), linked_back);
    // The back side finds exactly the remaining rows that link out.
    EXPECT_EQ(query(db, "from tag follow/back ev.t_link sort [k asc] show [k]"),
              query(db, "from ev where [k % 3 = 1] sort [k asc] show [k]"));
    EXPECT_EQ(query(db, "from ev with/any t_link [k >= 0] reduce [n: count()]"),
              query(db, "from ev where [k % 3 = 1] reduce [n: count()]"));
    zeq_close(db);
    db = zeq_open(dir.file("s.zeq").c_str());
    ASSERT_NE(db, nullptr);
  }
  zeq_close(archive);
  zeq_close(db);
}

int stop_at_first(void* user, const char* stage, uint64_t, uint64_t) {
  // Returning 0 asks the run to stop and 1 lets it go on. Reports of other stages are passed over,
  // so the stop falls in the moving of rows and not in any work before it. With the counter
  // starting at 0 the first report of that stage already stops the run.
  int* calls = static_cast<int*>(user);
  if (std::strcmp(stage, "archive:bulk") != 0) return 1;
  return ++*calls >= 1 ? 0 : 1;
}

TEST(Archive, StopAtABatchLeavesBothFilesWhole) {
  Dir dir;
  ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
  make_events(db, "date");
  fill(db, "date", 20000);
  const std::string new_rows = query(db, kNew), old_rows = query(db, kOld);
  ZeqDb* archive = zeq_create_archive(db, dir.file("a.zeq").c_str());
  int calls = 0;
  ASSERT_EQ(zeq_set_progress_callback(db, &stop_at_first, &calls), 0);
  EXPECT_EQ(zeq_archive(db, "ev", kCut, archive, "ev", 1), -60001);
  // The counter is zero although batches were committed, as the file check below shows. After a
  // stop the counters do not tell how much moved.
  EXPECT_EQ(zeq_archive_pages_moved(db), 0u);
  // The callback holds a pointer to a local variable, so it is taken off the handle as soon as the
  // run is over.
  ASSERT_EQ(zeq_set_progress_callback(db, nullptr, nullptr), 0);
  zeq_close(archive);
  zeq_close(db);
  // Each batch commits both files: what was stopped is in one or the other.
  EXPECT_EQ(check_none_lost(dir, range(0, 20000)), 0) << "rows in both files";
  const size_t archived = ks_in(dir.file("a.zeq")).size();
  EXPECT_GT(archived, 0u) << "the batches before the stop are committed";
  // Between none and all: the stop came after a commit and before the last old row had moved.
  // Without both bounds the second run below would not prove that a stopped move can be continued.
  EXPECT_LT(archived, 3000u);
  db = zeq_open(dir.file("s.zeq").c_str());
  archive = zeq_open(dir.file("a.zeq").c_str());
  ASSERT_EQ(zeq_archive(db, "ev", kCut, archive, "ev", 0), 0) << zeq_last_error_message(db);
  EXPECT_EQ(query(db, kAll), new_rows);
  EXPECT_EQ(query(archive, "from ev sort [id asc]"), old_rows);
  zeq_close(archive);
  zeq_close(db);
}

TEST(Archive, AnotherProcessWritingMeanwhileLosesNothing) {
  Dir dir;
  ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
  make_events(db, "date");
  fill(db, "date", 8000);
  ZeqDb* archive = zeq_create_archive(db, dir.file("a.zeq").c_str());
  // The child opens its own handle on the source and leaves the inherited ones alone. It leaves by
  // _exit() on every path, because a normal return would run the destructor of Dir and delete the
  // files while the parent is still working on them.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZeqDb* other = zeq_open(dir.file("s.zeq").c_str());
    if (other == nullptr) _exit(2);
    const std::string pad(100, 'y');
    // 300 rows, the even k dated one day before the cut-off and the odd ones one day after.
    // Whether an old one is archived depends on when it arrives, so the test just asks that it is
    // in exactly one of the files.
    for (int k = 100000; k < 100300; ++k) {
      int tries = 0;
      while (true) {
        // Creating or inserting a row can fail while the archive run is writing. The whole row is
        // then built again after 2 ms, up to 200 times, before the child gives up with code 3.
        if (zeq_row_create(other, "ev") == 0) {
          zeq_set_date(other, 1, day_of(k));
          zeq_set_text(other, 2, pad.c_str());
          zeq_set_number(other, 3, k);
          if (zeq_insert_row(other) >= 0) break;
        }
        if (++tries > 200) _exit(3);
        usleep(2000);
      }
    }
    zeq_close(other);
    _exit(0);
  }
  const int32_t result = zeq_archive(db, "ev", kCut, archive, "ev", 1);
  int status = 0;
  // Waiting for the child comes before the files are read. Otherwise rows it had yet to write
  // would count as lost.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(result, 0) << zeq_last_error_message(db);
  zeq_close(archive);
  zeq_close(db);
  std::vector<int> all = range(0, 8000), theirs = range(100000, 100300);
  all.insert(all.end(), theirs.begin(), theirs.end());
  EXPECT_EQ(check_none_lost(dir, all), 0);
  // The rows of the first file that were old are all archived.
  std::vector<int> source = ks_in(dir.file("s.zeq"));
  for (int k : source) {
    if (k < 8000) {
      EXPECT_FALSE(is_old(k)) << k;
    }
  }
}

// Runs the same move again and again, failing the first write, then the second and so on, until a
// run finishes without reaching the fault. The second round does the same for syncs. The loop
// bound of 500 is above the number of faults expected, and the break is the normal way out.
TEST(Archive, EachFailedWriteOrSyncOfTheArchiveLosesNoRow) {
  Dir base_dir;
  {
    ZeqDb* db = zeq_create(base_dir.file("s.zeq").c_str());
    make_events(db, "date");
    fill(db, "date", 2000, false);
    // Sorted beforehand, so that the runs below spend their writes on the move.
    ASSERT_EQ(zeq_set_defrag_sort_desc(db, "ev", 1), 0);
    ASSERT_EQ(zeq_defragment(db, "ev"), 0);
    ZeqDb* archive = zeq_create_archive(db, base_dir.file("a.zeq").c_str());
    zeq_close(archive);
    zeq_close(db);
  }
  for (int sync = 0; sync < 2; ++sync) {
    int tripped_runs = 0, runs_with_both = 0;
    for (uint32_t k = 1; k < 500; ++k) {
      SCOPED_TRACE((sync != 0 ? "sync " : "write ") + std::to_string(k));
      Dir dir;
      // Each run gets fresh copies of the prepared files. Continuing on the files of the run
      // before would leave fewer rows to move and shift which write is the k-th.
      std::filesystem::copy_file(base_dir.file("s.zeq"), dir.file("s.zeq"));
      std::filesystem::copy_file(base_dir.file("a.zeq"), dir.file("a.zeq"));
      ZeqDb* db = zeq_open(dir.file("s.zeq").c_str());
      ZeqDb* archive = zeq_open(dir.file("a.zeq").c_str());
      ASSERT_NE(db, nullptr);
      ASSERT_NE(archive, nullptr);
      zeq::platform::FileFaultPlan plan;
      // Limits the faults to the archive's file. Writes to the source neither fail nor use up the
      // count.
      plan.target_fd = reinterpret_cast<zeq::DatabaseHandle*>(archive)->database.file.fd;
      if (sync != 0) {
        plan.fail_sync = k;
      } else {
        plan.fail_write = k;
      }
      zeq::platform::file_fault_install(plan);
      // Rows 0 to 1549 are before 2024-02-01.
      const int32_t result = zeq_archive(db, "ev", "2024-02-01", archive, "ev", 300);
      // Read before the plan is cleared, and the plan is cleared before the handles are closed, so
      // that the closes work without faults.
      const bool tripped = zeq::platform::file_fault_counters().tripped;
      zeq::platform::file_fault_clear();
      zeq_close(archive);
      zeq_close(db);
      // A failure after the archive's commit reached its file, before the
      // source's: that batch is in both.
      const int both = check_none_lost(dir, range(0, 2000));
      // The archive commits first and the source second, so a failure between them leaves the
      // batch in both files and not in neither. That is allowed if the call reports an error. A
      // tripped run with no row in both files may end either way.
      if (both != 0) {
        EXPECT_NE(result, 0);
        ++runs_with_both;
      }
      if (tripped) ++tripped_runs;
      if (!tripped) {
        EXPECT_EQ(result, 0);
        break;
      }
    }
    EXPECT_GT(tripped_runs, 0);
    std::printf("%s faults: %d runs failed, %d left a batch in both files\n", sync != 0 ? "sync" : "write",
                tripped_runs, runs_with_both);
  }
}

// A child process runs the archive and dies the moment the source's first
// write follows the archive's n-th commit: between the two commits of a
// batch. Its exit code: 0 killed there, 1 the run ended before that.
struct CutAt {
  // The state of the write hook. The parent does not change it, and each child changes its own
  // copy after the fork, so stamps starts at 0 in each run. The -1 matches no open file until
  // archive_cut_after() has filled in the descriptors.
  int archive_fd = -1;
  int source_fd = -1;
  int stamps = 0;
  int n = 0;
};
CutAt g_cut;

void before_write_cut(void*, int fd, uint64_t offset, const void*, uint64_t length) {
  // An 8-byte write at offset 132 of the archive file is what counts as one commit of the archive.
  if (fd == g_cut.archive_fd && offset == 132 && length == 8) ++g_cut.stamps;
  // The hook runs before the write is done, so the source file does not get it. With n = 2, the
  // source writes after the first archive commit pass, because stamps is 1, and the first one
  // after the second commit ends the process. _exit() lets no destructor or close put anything
  // more into the files.
  if (fd == g_cut.source_fd && g_cut.stamps >= g_cut.n) _exit(0);
}

int archive_cut_after(const Dir& dir, int n, int32_t batch) {
  // The files are opened after the fork, so the handles and their descriptors belong to the child,
  // and the fault plan does not reach the parent. Beyond the two codes named above, 2 means a file
  // did not open, 3 that the run failed, and -1 that the child did not exit by itself.
  const pid_t child = fork();
  if (child == 0) {
    ZeqDb* db = zeq_open(dir.file("s.zeq").c_str());
    ZeqDb* archive = zeq_open(dir.file("a.zeq").c_str());
    if (db == nullptr || archive == nullptr) _exit(2);
    g_cut.archive_fd = reinterpret_cast<zeq::DatabaseHandle*>(archive)->database.file.fd;
    g_cut.source_fd = reinterpret_cast<zeq::DatabaseHandle*>(db)->database.file.fd;
    g_cut.n = n;
    zeq::platform::FileFaultPlan plan;
    plan.before_write = &before_write_cut;
    zeq::platform::file_fault_install(plan);
    const int32_t result = zeq_archive(db, "ev", kCut, archive, "ev", batch);
    _exit(result == 0 ? 1 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Archive, ARunCutBetweenABatchsTwoCommitsIsRepeatedAsIfUncut) {
  Dir base_dir;
  {
    ZeqDb* db = zeq_create(base_dir.file("s.zeq").c_str());
    make_events(db, "date");
    fill(db, "date", 5000, true);
    ASSERT_EQ(zeq_set_defrag_sort_desc(db, "ev", 1), 0);
    ZeqDb* archive = zeq_create_archive(db, base_dir.file("a.zeq").c_str());
    ASSERT_NE(archive, nullptr);
    zeq_close(archive);
    zeq_close(db);
  }
  // One page a batch: whole pages first, the split page last.
  constexpr int32_t kBatch = 1;
  const std::vector<int> old_rows = range(0, 3000), new_rows = range(3000, 5000);
  int cut_runs = 0;
  // n goes up until a run ends before it has seen n commits, which code 1 reports. More than two
  // cut runs must have happened by then, so that cuts after whole pages are covered and not just
  // the last batch.
  for (int n = 1; n < 20; ++n) {
    SCOPED_TRACE("cut after the archive's commit " + std::to_string(n));
    Dir dir;
    std::filesystem::copy_file(base_dir.file("s.zeq"), dir.file("s.zeq"));
    std::filesystem::copy_file(base_dir.file("a.zeq"), dir.file("a.zeq"));
    const int cut = archive_cut_after(dir, n, kBatch);
    ASSERT_TRUE(cut == 0 || cut == 1) << cut;
    if (cut == 1) break;
    ++cut_runs;
    // The cut batch is in both files until the run is repeated.
    check_none_lost(dir, range(0, 5000));
    ZeqDb* db = zeq_open(dir.file("s.zeq").c_str());
    ZeqDb* archive = zeq_open(dir.file("a.zeq").c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(zeq_archive(db, "ev", kCut, archive, "ev", kBatch), 0) << zeq_last_error_message(db);
    zeq_close(archive);
    zeq_close(db);
    // Compared as full lists with repeats. A batch that the repeated run copied a second time, or
    // left in the source, would make one of them longer.
    EXPECT_EQ(ks_in(dir.file("s.zeq")), new_rows);
    EXPECT_EQ(ks_in(dir.file("a.zeq")), old_rows);
  }
  EXPECT_GT(cut_runs, 2);
}

// Rows copied as whole pages keep the archive table's unique rules as rows
// copied one by one do: a clash refuses the batch and loses nothing.
TEST(Archive, TheArchiveTablesUniqueRulesHoldForWholePagesToo) {
  for (const bool clash : {false, true}) {
    SCOPED_TRACE(clash ? "an archived k again" : "no clash");
    Dir dir;
    ZeqDb* db = zeq_create(dir.file("s.zeq").c_str());
    ASSERT_NE(db, nullptr);
    // The same column order as make_events(), so that fill() can be used, but with k unique. The
    // archive file is made from this table and takes the rule over, which the clash case relies
    // on.
    ok(db, "table/create ev [id: number [autoincrement] ts: date note: text k: number [unique]]");
    ASSERT_EQ(zeq_set_defrag_sort_col(db, "ev", "ts"), 0) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_set_defrag_sort_desc(db, "ev", 1), 0);
    fill(db, "date", 5000, true);
    ZeqDb* archive = zeq_create_archive(db, dir.file("a.zeq").c_str());
    ASSERT_NE(archive, nullptr) << zeq_last_error_message(db);
    // k = 10 is also an old row of the source, dated 2024-01-01. The run must be refused with the
    // counts of both tables as they were, 5000 and 1, although the clash concerns one row among
    // 3,000.
    if (clash) ok(archive, "insert ev [[ts: 2020-01-01 note: \"kept\" k: 10]]");
    const int32_t result = zeq_archive(db, "ev", kCut, archive, "ev", 0);
    if (clash) {
      EXPECT_EQ(result, -10003) << zeq_last_error_message(db);
      EXPECT_EQ(zeq_row_count(db, "ev"), 5000);
      EXPECT_EQ(zeq_row_count(archive, "ev"), 1);
    } else {
      EXPECT_EQ(result, 0) << zeq_last_error_message(db);
      EXPECT_EQ(zeq_row_count(db, "ev"), 2000);
      EXPECT_EQ(zeq_row_count(archive, "ev"), 3000);
    }
    zeq_close(archive);
    zeq_close(db);
    check_none_lost(dir, range(0, 5000));
  }
}

uint64_t file_bytes(const std::string& path) { return std::filesystem::file_size(path); }

// 2024-03-31 is day 90 of the fill, so k < 90 * 50 = 4500 is old. The rows go in newest first,
// which puts the 500 that stay into the first pages and leaves the end of the file free to be cut
// off.
TEST(Archive, ASourceWhoseRowsMostlyMovedShrinksOnDiskAndAnswersAsBefore) {
  // Rows 0 to 4499 lie before 2024-03-31: nine rows in ten move, from the
  // pages written last. Uncompressed rows of about 1 KB fill some twenty pages.
  constexpr const char* kLateCut = "2024-03-31";
  constexpr const char* kStaying = "from ev where [k >= 4500] sort [id asc]";
  Dir dir;
  const std::string path = dir.file("s.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  // With compression on, a pad of one repeated letter would take far less room, and the sizes
  // compared below would say little about the rows.
  ASSERT_EQ(zeq_set_page_compression(db, 0), 0);
  make_events(db, "date");
  ASSERT_EQ(zeq_set_defrag_sort_desc(db, "ev", 1), 0);
  const std::string pad(900, 'x');
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int k = 4999; k >= 0; --k) {
    ASSERT_EQ(zeq_row_create(db, "ev"), 0) << zeq_last_error_message(db);
    set_when(db, "date", k);
    ASSERT_EQ(zeq_set_text(db, 2, (std::to_string(k) + pad).c_str()), 0);
    ASSERT_EQ(zeq_set_number(db, 3, k), 0);
    ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  const std::string staying = query(db, kStaying);
  zeq_close(db);
  const uint64_t before = file_bytes(path);

  // Once as it goes, once with the cut of the file failing: the rows move
  // either way, and the file stays whole.
  uint64_t trimmed = 0;
  uint32_t truncates = 0;
  // The order of the two runs matters. The first finds out how many length changes there are and
  // how long the cut file is, and the second uses both. They start from copies of one file, so the
  // count from the first run fits the second.
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing cut" : "cut");
    const std::string run = dir.file(failing ? "f.zeq" : "t.zeq");
    std::filesystem::copy_file(path, run);
    db = zeq_open(run.c_str());
    ASSERT_NE(db, nullptr);
    ZeqDb* archive = zeq_create_archive(db, dir.file(failing ? "fa.zeq" : "ta.zeq").c_str());
    ASSERT_NE(archive, nullptr) << zeq_last_error_message(db);
    zeq::platform::FileFaultPlan plan;
    plan.target_fd = reinterpret_cast<zeq::DatabaseHandle*>(db)->database.file.fd;
    // The first run counts the source's length changes; the second fails
    // the last of them.
    if (failing) plan.fail_truncate = truncates;
    zeq::platform::file_fault_install(plan);
    const int32_t result = zeq_archive(db, "ev", kLateCut, archive, "ev", 0);
    const zeq::platform::FileFaultCounters counters = zeq::platform::file_fault_counters();
    zeq::platform::file_fault_clear();
    // Success is asked for in both runs: the rows have moved by then, and a file that could not be
    // shortened is not a failure of the move.
    ASSERT_EQ(result, 0) << zeq_last_error_message(db);
    if (failing) {
      EXPECT_TRUE(counters.tripped);
    } else {
      truncates = counters.truncates;
      ASSERT_GT(truncates, 0u) << "the source file was never cut";
    }
    EXPECT_EQ(zeq_row_count(db, "ev"), 500);
    EXPECT_EQ(zeq_row_count(archive, "ev"), 4500);
    EXPECT_EQ(query(db, kAll), staying);
    zeq_close(archive);
    zeq_close(db);
    const uint64_t after = file_bytes(run);
    if (failing) {
      EXPECT_GT(after, trimmed) << "the failed cut left the file longer";
    } else {
      EXPECT_LT(after * 2, before) << "before " << before << " after " << after;
      trimmed = after;
    }
    db = zeq_open(run.c_str());
    ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
    EXPECT_EQ(query(db, kAll), staying);
    EXPECT_EQ(zeq_row_count(db, "ev"), 500);
    // After a cut or a failed cut the file must also take new rows, not just answer queries.
    ok(db, "insert ev [[ts: 2024-06-01 note: \"later\" k: 9000]]");
    EXPECT_EQ(zeq_row_count(db, "ev"), 501);
    zeq_close(db);
  }
}

}  // namespace
