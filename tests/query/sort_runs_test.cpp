// The full sort past one run's memory: its runs go to a scratch file and are
// merged back. With runs forced small, every order must match the sort held
// in memory row for row (ties in arrival order, none last, folded and exact
// texts, -0 among zeros, long texts, several and descending keys), also over
// deleted rows, the uncommitted writes of an open batch and row copies; the
// merge must give refused memory back as 40002, scratch-file failures as
// their codes, and leave neither memory nor a descriptor behind when the
// stream is closed early. One-key sorts, which hold their keys as words, match
// the sort of values; narrow copies of a show's cells read as their rows,
// held, spilled and merged beside whole copies; a count over sorted rows
// counts the live rows; the top rows are the full sort's first rows.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/memory.h"
#include "platform/file.h"
#include "query/query_fixture.h"
#include "query/sort_runs.h"
#include "query/stage_rows.h"
#include "support/ev_table_fixture.h"
#include "zeq.h"

namespace zeq::test {
namespace {

struct RunBytes {
  explicit RunBytes(uint64_t bytes) { set_sort_run_bytes(bytes); }
  ~RunBytes() { set_sort_run_bytes(0); }
};

struct CopyThreshold {
  explicit CopyThreshold(uint32_t pages) { set_row_copy_page_threshold(pages); }
  ~CopyThreshold() { set_row_copy_page_threshold(0); }
};

// Counts the writes of every file while it lives, failing none.
struct WriteCounter {
  WriteCounter() { platform::file_fault_install(platform::FileFaultPlan{}); }
  ~WriteCounter() { platform::file_fault_clear(); }
  uint32_t writes() const { return platform::file_fault_counters().writes; }
};

uint32_t open_descriptors() {
  uint32_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

std::string amount_of(int n) {
  switch (n % 13) {
    case 0: return "";  // none
    case 1: return "-0";
    case 2: return "0.00";
    case 3: return "0";
    default: return std::to_string((n * 37) % 29 - 14) + "." + std::to_string(n % 3);
  }
}

// Notes that tie when folded, a few long ones that differ only near their
// end, empty and none.
std::string note_of(int n) {
  static const char* const kCased[] = {"zeta", "Zeta", "ZETA", "alpha", "Alpha", "beta"};
  switch (n % 11) {
    case 0: return "";  // none
    case 1: return std::string(990 + n % 7, 'q') + (n % 2 == 0 ? "A" : "a") + std::to_string(n % 5);
    case 2: return kCased[(n / 11) % 6];
    default: return "r" + std::to_string((n * 7) % 97);
  }
}

class SortRunsTest : public EvTableTest {
 protected:
  void SetUp() override {
    create_ev("sort.zeq");
    insert(0, 2500);
  }

  void insert(int from, int to) {
    std::string text = "insert ev [";
    for (int n = from; n < to; ++n) {
      const std::string a = amount_of(n);
      const std::string note = note_of(n);
      text += "[n: " + std::to_string(n) + (a.empty() ? "" : " amount: " + a) +
              (note.empty() && n % 22 == 0 ? "" : " note: \"" + note + "\"") + "]";
    }
    text += "]";
    ASSERT_EQ(zeq_dsl_exec(db_, text.c_str(), -1), to - from) << zeq_last_error_message(db_);
  }

  // Each row as its n and its note, every cell read through the result.
  std::vector<std::string> rows(const std::string& text, int32_t* code = nullptr) {
    std::vector<std::string> out;
    ZeqResult* r = zeq_dsl_open(db_, text.c_str(), -1);
    if (code != nullptr) *code = r == nullptr ? zeq_last_error(db_) : 0;
    if (r == nullptr) return out;
    std::vector<char> note(8192);
    int32_t step = 0;
    while ((step = zeq_result_next(r)) == 1) {
      double n = 0;
      int32_t state = 0;
      EXPECT_EQ(zeq_result_get_number(r, 0, &n, &state), 0);
      std::string row = std::to_string(static_cast<int64_t>(n));
      int32_t note_state = 0;
      const int32_t length = zeq_result_get_text(r, 1, note.data(), static_cast<int32_t>(note.size()), &note_state);
      row += note_state != 0 ? "|-" : "|" + std::string(note.data(), length > 0 ? static_cast<size_t>(length) : 0);
      out.push_back(std::move(row));
    }
    if (code != nullptr && step < 0) *code = -step;
    zeq_result_close(r);
    return out;
  }

  // Every order, held in memory and spilled at two run sizes, row for row.
  void expect_spills_agree(const char* when) {
    const char* const orders[] = {
        "amount asc",
        "amount desc",
        "note asc",
        "note desc",
        "exact(note) asc",
        "exact(note) desc n asc",
        "amount asc note desc",
        "note asc amount desc",
        "amount desc exact(note) asc n desc",
    };
    for (const char* order : orders) {
      const std::string text = std::string("from ev sort [") + order + "] show [n note]";
      const std::vector<std::string> held = rows(text);
      ASSERT_FALSE(held.empty()) << text;
      for (const uint64_t run : {uint64_t{1}, uint64_t{48} << 10}) {
        RunBytes small(run);
        WriteCounter counter;
        EXPECT_EQ(rows(text), held) << when << ", runs of " << run << " bytes: " << text;
        EXPECT_GT(counter.writes(), 1u) << when << ": " << text << " stayed in one run";
      }
    }
  }
};

TEST_F(SortRunsTest, SpilledSortMatchesTheSortInMemory) { expect_spills_agree("stored"); }

// A one-key sort holds its keys as words; a second key that ties everywhere
// keeps the same order through the sort of values. Both, held and spilled,
// row for row, also with row copies and after deletes.
TEST_F(SortRunsTest, OneKeySortsMatchTheSortOfValues) {
  const char* const keys[] = {"amount asc", "amount desc", "n desc", "note asc", "exact(note) desc"};
  auto agree = [&](const char* when) {
    for (const char* key : keys) {
      const std::string words = std::string("from ev sort [") + key + "] show [n note]";
      const std::string values = std::string("from ev sort [") + key + " n * 0 asc] show [n note]";
      const std::vector<std::string> expected = rows(values);
      ASSERT_FALSE(expected.empty()) << values;
      EXPECT_EQ(rows(words), expected) << when << ": " << words;
      for (const uint64_t run : {uint64_t{1}, uint64_t{16} << 10}) {
        RunBytes small(run);
        EXPECT_EQ(rows(words), expected) << when << ", runs of " << run << " bytes: " << words;
      }
    }
  };
  agree("stored");
  {
    CopyThreshold copies(1);
    agree("with row copies");
  }
  remove_where(zeq_expr_cmp_number("n", 4, 700));
  agree("after deletes");
  // Numbers first, a text at the 13th row: the words held so far go back to
  // values. Kinds that compare equal to each other make no order that run
  // boundaries keep, so these agree held in memory only.
  for (const char* key : {"choose [amount note] asc", "choose [amount note] desc"}) {
    for (const uint32_t pages : {uint32_t{0}, uint32_t{1}}) {
      CopyThreshold copies(pages);
      const std::vector<std::string> expected = rows(std::string("from ev sort [") + key + " n * 0 asc] show [n note]");
      ASSERT_FALSE(expected.empty()) << key;
      EXPECT_EQ(rows(std::string("from ev sort [") + key + "] show [n note]"), expected) << key;
    }
  }
}

// A show of plain columns over a copying one-key sort keeps only those
// cells; written to runs and merged beside runs of whole copies (the key
// turned to a text midway), every row still reads as its own row.
TEST_F(SortRunsTest, NarrowCopiesReadAsTheirRowsInEveryRunKind) {
  CopyThreshold copies(1);
  std::vector<std::string> stored = rows("from ev show [n note]");
  std::sort(stored.begin(), stored.end());
  for (const uint64_t run : {uint64_t{0}, uint64_t{1}, uint64_t{16} << 10}) {
    RunBytes small(run);
    for (const char* key : {"amount desc", "choose [amount note] asc", "choose [amount note] desc"}) {
      std::vector<std::string> got = rows(std::string("from ev sort [") + key + "] show [n note]");
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, stored) << key << ", runs of " << run << " bytes";
    }
  }
}

// A count over sorted rows binds none of them: it must still count every
// live row, held or spilled, after deletes and with the open batch's rows.
TEST_F(SortRunsTest, CountOverSortedRowsCountsTheLiveRows) {
  auto count = [&](const std::string& text) {
    ZeqResult* r = zeq_dsl_open(db_, text.c_str(), -1);
    EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(db_);
    if (r == nullptr) return -1.0;
    double n = -1;
    int32_t state = 0;
    EXPECT_EQ(zeq_result_next(r), 1);
    EXPECT_EQ(zeq_result_get_number(r, 0, &n, &state), 0);
    zeq_result_close(r);
    return n;
  };
  auto agree = [&](const char* when) {
    const double all = count("from ev reduce [c: count()]");
    const double some = count("from ev where [amount > 0] reduce [c: count()]");
    for (const uint64_t run : {uint64_t{0}, uint64_t{1}, uint64_t{16} << 10}) {
      RunBytes small(run);
      CopyThreshold copies(1);
      for (const char* key : {"amount asc", "note desc", "amount desc n asc"}) {
        EXPECT_EQ(count(std::string("from ev sort [") + key + "] reduce [c: count()]"), all) << when << " " << key;
        EXPECT_EQ(count(std::string("from ev where [amount > 0] sort [") + key + "] reduce [c: count() d: count()]"),
                  some)
            << when << " " << key;
      }
    }
  };
  agree("stored");
  remove_where(zeq_expr_cmp_number("n", 4, 900));
  agree("after deletes");
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  insert(2500, 2700);
  remove_where(zeq_expr_cmp_number("n", 2, 2650));
  agree("inside the batch");
  ASSERT_EQ(zeq_rollback(db_), 0);
}

// The top rows are the full sort's first rows, ties included (rows arrive
// in row-id order here, so both rules for equal keys agree).
TEST_F(SortRunsTest, TopRowsAreTheFirstRowsOfTheFullSort) {
  const char* const orders[] = {"amount asc", "amount desc", "note asc", "exact(note) desc n asc",
                                "amount desc note asc"};
  const struct {
    int take;
    int skip;
  } windows[] = {{1, 0}, {10, 0}, {13, 7}, {400, 0}, {50, 2450}, {3000, 0}};
  for (const char* order : orders) {
    const std::vector<std::string> full = rows(std::string("from ev sort [") + order + "] show [n note]");
    ASSERT_EQ(full.size(), 2500u) << order;
    for (const auto& w : windows) {
      const std::string text = std::string("from ev sort [") + order + "] take " + std::to_string(w.take) +
                               (w.skip > 0 ? " skip " + std::to_string(w.skip) : "") + " show [n note]";
      const size_t from = std::min(full.size(), static_cast<size_t>(w.skip));
      const size_t to = std::min(full.size(), static_cast<size_t>(w.skip + w.take));
      EXPECT_EQ(rows(text), std::vector<std::string>(full.begin() + from, full.begin() + to)) << text;
    }
  }
}

TEST_F(SortRunsTest, SpilledSortMatchesAfterDeletesAndInsideAnOpenBatch) {
  remove_where(zeq_expr_cmp_number("amount", 2, 5));
  remove_where(zeq_expr_cmp_number("n", 4, 40));
  expect_spills_agree("after deletes");
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  insert(2500, 2800);
  remove_where(zeq_expr_cmp_number("n", 4, 300));
  expect_spills_agree("inside the batch");
  ASSERT_EQ(zeq_rollback(db_), 0);
}

TEST_F(SortRunsTest, SpilledRowCopiesReadAsTheStoredRows) {
  CopyThreshold copies(1);  // every sort copies its rows
  expect_spills_agree("with row copies");
}

TEST_F(SortRunsTest, EarlyCloseLeavesNoMemoryNorDescriptor) {
  RunBytes small(48 << 10);
  set_memory_limit(0);
  const uint32_t descriptors = open_descriptors();
  const uint64_t base = memory_budget().in_use.load();
  for (int take : {0, 1, 10, 2000}) {
    ZeqResult* r = zeq_dsl_open(db_, "from ev sort [note asc amount desc] show [n note]", -1);
    ASSERT_NE(r, nullptr) << zeq_last_error_message(db_);
    for (int i = 0; i < take; ++i) ASSERT_EQ(zeq_result_next(r), 1);
    zeq_result_close(r);
    EXPECT_EQ(open_descriptors(), descriptors) << "after " << take << " rows";
    EXPECT_LE(memory_budget().in_use.load(), base) << "after " << take << " rows";
  }
}

TEST_F(SortRunsTest, ScratchFileFailuresAnswerTheirCodes) {
  RunBytes small(48 << 10);
  const uint32_t descriptors = open_descriptors();
  struct Case {
    uint32_t write;
    int error;
    int32_t code;
  };
  const Case cases[] = {{1, 5, 50002}, {3, 5, 50002}, {2, 28, 40003}};
  for (const Case& c : cases) {
    platform::FileFaultPlan plan;
    plan.fail_write = c.write;
    plan.write_errno = c.error;
    platform::file_fault_install(plan);
    int32_t code = 0;
    const std::vector<std::string> got = rows("from ev sort [note asc] show [n note]", &code);
    platform::file_fault_clear();
    EXPECT_EQ(code, c.code) << "write " << c.write;
    EXPECT_TRUE(got.empty());
    EXPECT_NE(std::string(zeq_last_error_message(db_)).find("scratch"), std::string::npos)
        << zeq_last_error_message(db_);
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// The events of the query fixture, spilled: refused memory at each step.
TEST(SortRunsRefusalTest, EveryRefusedAllocationGives40002AndLeaksNothing) {
  EventsDb events(3000, {"Zeta", "zeta", "ZETA", std::string(1000, 'x')});
  RunBytes small(24 << 10);
  for (const char* text : {"from events sort [note asc amount desc]", "from events sort [day desc exact(note) asc]",
                           "from events sort [amount desc]", "from events sort [note asc]"}) {
    Query q(text, &events.db().schema);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(runs_once_memory_allows(q.pipeline(), events.context(), 4000000, 20000, 512, std::string(text) + " "))
        << text;
  }
  // Narrow copies of a show's cells, in runs and held in memory.
  CopyThreshold copies(1);
  for (const uint64_t run : {uint64_t{24} << 10, uint64_t{0}}) {
    RunBytes narrow(run);
    const char* text = "from events sort [amount desc] show [id note]";
    Query q(text, &events.db().schema);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(runs_once_memory_allows(q.pipeline(), events.context(), 8000000, 20000, 512, std::string(text) + " "))
        << text << ", runs of " << run << " bytes";
  }
}

}  // namespace
}  // namespace zeq::test
