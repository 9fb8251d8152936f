// Sorts, top-k, distinct, group and attach over a table of more pages than a
// run's page cache holds: the rows come back in the same order with the same
// cells as when every row is read again from its page, and the pages are
// read once each, however the rows are ordered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "eval/page_cache.h"
#include "query/query_fixture.h"
#include "query/stage_rows.h"

namespace zeq::test {
namespace {

// At some 42 rows a page this makes about 285 pages. The count has to stay above kPageCacheLimit,
// which the first test checks.
constexpr uint64_t kBigRows = 12000;
constexpr size_t kPadBytes = 1000;  // six such texts a row: some 42 rows a page
constexpr int kPads = 6;

// Two pairs differ only in case: a plain sort ties Alpha with alpha, exact() tells them apart.
const char* const kNames[] = {"Alpha", "alpha", "beta", "Beta", "gamma"};

struct BigRow {
  uint64_t id = 0;
  bool k_none = false;
  uint64_t k = 0;
  int name = -1;  // -1 none
};

// A pure function of i, so the table and the model agree without sharing state. Row 1 gets k 62
// (7919 mod 97) and name 1, alpha; row 13 has no k and row 11 no name. k is computed even when
// k_none is set, so test the flag first.
BigRow big_row(uint64_t i) {
  BigRow r;
  r.id = i;
  r.k_none = i % 13 == 0;
  r.k = (i * 7919) % 97;
  r.name = i % 11 == 0 ? -1 : static_cast<int>((i * 31) % 5);
  return r;
}

// The text differs by row and column, so a cell taken from the wrong place shows: row 3, column 2
// is "p3.2:" followed by f up to kPadBytes.
std::string pad_of(uint64_t i, int column) {
  std::string p = "p" + std::to_string(i) + "." + std::to_string(column) + ":";
  p.resize(kPadBytes, static_cast<char>('a' + (i + column) % 26));
  return p;
}

// The cells of every row a run hands out, as the printer writes them.
struct Cells {
  ErrorCode code = ErrorCode::none;
  std::vector<std::vector<std::string>> rows;
};

// Each row is turned into text before the next one is pulled, so nothing in the result depends on
// the run after its close. A run that cannot be opened is reported as out_of_memory.
Cells read_cells(ExprNode* pipeline, ExecContext& context) {
  Cells out;
  QueryRequest request;
  request.root = pipeline;
  QueryRun* run = open_query_run(&request, &context, nullptr);
  if (run == nullptr) {
    out.code = ErrorCode::out_of_memory;
    return out;
  }
  ResultColumn columns[kMaxResultColumns];
  const uint32_t count = describe_result_columns(pipeline, &context, columns, kMaxResultColumns);
  std::vector<char> text(kPadBytes + 64);
  uint64_t row = 0;
  while (query_run_next(run, &row)) {
    std::vector<std::string> cells;
    for (uint32_t c = 0; c < count; ++c) {
      result_cell_text(run->ctx, run, row, columns[c], nullptr, text.data(), text.size(), c);
      cells.emplace_back(text.data());
    }
    out.rows.push_back(std::move(cells));
  }
  out.code = query_run_error(run);
  close_query_run(run);
  return out;
}

// Data pages read from the store while a hook is installed.
struct PageCounter {
  uint32_t pages = 0;
  // The hook stores the address of this counter, so the counter must stay in place and outlive its
  // installation in a context.
  PageReadHook hook{this, 1, on_read};
  static void on_read(void* user, uint16_t, uint32_t, uint32_t, const uint8_t*) {
    ++static_cast<PageCounter*>(user)->pages;
  }
};

// Puts the default copy threshold back whatever a test did.
struct CopyThreshold {
  explicit CopyThreshold(uint32_t pages) { set_row_copy_page_threshold(pages); }
  ~CopyThreshold() { set_row_copy_page_threshold(0); }
};

class BigTable {
 public:
  BigTable() {
    table_ = rowtest::add_table(
        db_.d(), "big", kIdRuleManual,
        {{"id", 1}, {"k", 1}, {"name", 4}, {"p1", 7}, {"p2", 7}, {"p3", 7}, {"p4", 7}, {"p5", 7}, {"p6", 7}});
    small_ = rowtest::add_table(db_.d(), "small", kIdRuleManual, {{"id", 1}, {"k", 1}, {"label", 4}});
    for (uint64_t i = 1; i <= kBigRows; ++i) {
      const BigRow r = big_row(i);
      rowtest::Row row;
      row.push_back(rowtest::u64_cell(r.id));
      row.push_back(r.k_none ? rowtest::none() : rowtest::u64_cell(decimal64_from_parts(0, r.k, 0)));
      row.push_back(r.name < 0 ? rowtest::none() : rowtest::text(kNames[r.name]));
      for (int p = 1; p <= kPads; ++p) row.push_back(rowtest::text(pad_of(i, p)));
      EXPECT_TRUE(db_.append(table_, row).status.ok());
      // Index i - 1 holds id i; model_ids relies on this ascending order for ties.
      rows_.push_back(r);
    }
    // Two labels for every third key: an attach doubles those rows.
    uint64_t id = 1;
    // Keys 0, 3 and on up to 96 are 33 keys, so small holds 66 rows. The labels l3_0 and l3_1 tell
    // the two partners of key 3 apart.
    for (uint64_t k = 0; k < 97; k += 3) {
      for (int copy = 0; copy < 2; ++copy) {
        rowtest::Row row;
        row.push_back(rowtest::u64_cell(id++));
        row.push_back(rowtest::u64_cell(decimal64_from_parts(0, k, 0)));
        row.push_back(rowtest::text("l" + std::to_string(k) + "_" + std::to_string(copy)));
        EXPECT_TRUE(db_.append(small_, row).status.ok());
      }
    }
    EXPECT_TRUE(db_.commit().ok());
    context_.database = &db_.d();
    context_.catalog_holder = &db_.d().catalog;
    context_.schema = &db_.d().schema;
    db_.rowmap(table_);
    db_.rowmap(small_);
    RowMapCache& cache = db_.d().rowmaps;
    context_.tables = cache.rowmaps;
    context_.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
    context_.table_count = static_cast<uint32_t>(cache.count);
    // The number of data pages a full read costs, which the page counting tests take as their
    // exact target.
    pages_ = static_cast<uint32_t>(rowtest::data_pages(db_.d(), table_).size());
  }

  Database& db() { return db_.d(); }
  ExecContext& context() { return context_; }
  const std::vector<BigRow>& rows() const { return rows_; }
  uint32_t pages() const { return pages_; }

 private:
  rowtest::RowDb db_;
  uint16_t table_ = 0;
  uint16_t small_ = 0;
  ExecContext context_;
  std::vector<BigRow> rows_;
  uint32_t pages_ = 0;
};

class PageOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One table serves the whole suite; that works because the tests only query it and put back
    // the hook and the threshold they change.
    big_ = new BigTable();
    Query q("from big", &big_->db().schema);
    ASSERT_TRUE(q.ok());
    const Cells all = read_cells(q.pipeline(), big_->context());
    ASSERT_EQ(all.code, ErrorCode::none);
    ASSERT_EQ(all.rows.size(), kBigRows);
    stored_ = new std::map<std::string, std::vector<std::string>>();
    // r[0] is the id column's text. This unsorted scan is the reference the sorted results are
    // compared with, cell by cell.
    for (const std::vector<std::string>& r : all.rows) (*stored_)[r[0]] = r;
  }
  static void TearDownTestSuite() {
    delete big_;
    delete stored_;
    big_ = nullptr;
    stored_ = nullptr;
  }

  Cells cells(const std::string& text) {
    Query q(text, &big_->db().schema);
    EXPECT_TRUE(q.ok()) << text;
    if (!q.ok()) return Cells{};
    Cells c = read_cells(q.pipeline(), big_->context());
    EXPECT_EQ(c.code, ErrorCode::none) << text << ": " << thread_last_error().message;
    return c;
  }

  uint32_t pages_read(const std::string& text) {
    PageCounter counter;
    big_->context().page_read_hook = &counter.hook;
    cells(text);
    // The hook points into a local counter, so it has to leave the shared context before this
    // returns. cells reports failures with EXPECT and comes back, so this line is reached then
    // too.
    big_->context().page_read_hook = nullptr;
    return counter.pages;
  }

  static BigTable* big_;
  // The cells of every stored row by its id text, read in page order.
  static std::map<std::string, std::vector<std::string>>* stored_;
};
BigTable* PageOrderTest::big_ = nullptr;
std::map<std::string, std::vector<std::string>>* PageOrderTest::stored_ = nullptr;

// A sort key of the model: none last in both directions.
struct ModelKey {
  enum Column { k, name, exact_name, id } column;
  bool descending;
};

int compare_key(const BigRow& a, const BigRow& b, const ModelKey& key) {
  bool an = false;
  bool bn = false;
  int c = 0;
  if (key.column == ModelKey::id) {
    c = a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  } else if (key.column == ModelKey::k) {
    an = a.k_none;
    bn = b.k_none;
    c = a.k < b.k ? -1 : a.k > b.k ? 1 : 0;
  } else {
    an = a.name < 0;
    bn = b.name < 0;
    if (!an && !bn) {
      std::string x = kNames[a.name];
      std::string y = kNames[b.name];
      if (key.column == ModelKey::name) {
        // Folding both sides makes Alpha and alpha compare equal. Without it, under exact_name,
        // capitals come first: Beta sorts before alpha.
        for (char& ch : x) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (char& ch : y) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      c = x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
    }
  }
  // Decided before the direction is applied, which is what keeps none last in both: with k
  // descending, a row without k against k 5 still gives 1. Two rows without a value tie and leave
  // it to the next key.
  if (an || bn) return an == bn ? 0 : an ? 1 : -1;
  return key.descending ? -c : c;
}

std::vector<uint64_t> model_ids(const std::vector<BigRow>& rows, const std::vector<ModelKey>& keys, size_t take,
                                size_t skip) {
  std::vector<BigRow> sorted = rows;
  // The sort is stable and the rows enter by ascending id, so ties stay in id order. The queries
  // are held to the same tie order.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const BigRow& a, const BigRow& b) {
    for (const ModelKey& key : keys) {
      const int c = compare_key(a, b, key);
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<uint64_t> ids;
  // skip is counted before take: take 600 skip 30 keeps sorted positions 30 to 629.
  for (size_t i = skip; i < sorted.size() && ids.size() < take; ++i) ids.push_back(sorted[i].id);
  return ids;
}

// Precondition of the tests below: with a table that fits the cache, reading each page once would
// say nothing about the row order.
TEST_F(PageOrderTest, TheTableOutgrowsThePageCache) { EXPECT_GT(big_->pages(), kPageCacheLimit); }

TEST_F(PageOrderTest, SortsAndTopKMatchTheModelWithTheStoredCells) {
  using K = ModelKey;
  struct Case {
    const char* zeq;
    std::vector<ModelKey> keys;
    size_t take;
    size_t skip;
  };
  const size_t all = kBigRows;
  const Case cases[] = {
      {"sort [k asc]", {{K::k, false}}, all, 0},
      {"sort [k desc name asc]", {{K::k, true}, {K::name, false}}, all, 0},
      {"sort [name desc k asc]", {{K::name, true}, {K::k, false}}, all, 0},
      {"sort [exact(name) asc k desc]", {{K::exact_name, false}, {K::k, true}}, all, 0},
      {"sort [k asc] take 600 skip 30", {{K::k, false}}, 600, 30},
      {"sort [name asc k desc] take 3000", {{K::name, false}, {K::k, true}}, 3000, 0},
      {"sort [k desc] take 7", {{K::k, true}}, 7, 0},
      // Every row replaces the worst kept one: the copies of replaced rows
      // are dropped over and over.
      {"sort [id * 1 desc] take 300 skip 5", {{K::id, true}}, 300, 5},
      {"where [k > 90] sort [k desc]", {{K::k, true}}, all, 0},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("from big ") + c.zeq;
    std::vector<BigRow> rows = big_->rows();
    if (std::strncmp(c.zeq, "where", 5) == 0) {
      // Mirrors the where [k > 90] of the text. Rows without k are dropped as well, since none
      // does not pass the comparison.
      std::erase_if(rows, [](const BigRow& r) { return r.k_none || r.k <= 90; });
    }
    const std::vector<uint64_t> want = model_ids(rows, c.keys, c.take, c.skip);
    const Cells got = cells(text);
    ASSERT_EQ(got.rows.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string id = std::to_string(want[i]);
      // Compares whole rows and not just ids, so a row in the right place with cells of another
      // row fails too.
      ASSERT_EQ(got.rows[i], stored_->at(id)) << text << " row " << i;
    }
  }
}

TEST_F(PageOrderTest, EachPageIsReadOnceWhateverTheOrder) {
  const uint32_t pages = big_->pages();
  for (const char* text : {
           "from big sort [k asc]",
           "from big sort [name desc k asc] take 5000 skip 10",
           "from big sort [k asc] show/unique [k name]",
           "from big sort [k desc] show [id k twice: k * 2 name]",
           "from big sort [name asc] group [name] reduce [n: count() s: sum(k)]",
       }) {
    // Tested for equality: a higher count means a page was fetched again for rows visited out of
    // page order.
    EXPECT_EQ(pages_read(text), pages) << text;
  }
}

TEST_F(PageOrderTest, ACountOverASortReadsNoPageOfItsOwn) {
  const uint32_t pages = big_->pages();
  // The sort needs one pass over the pages; the count adds none because it needs no cells of the
  // sorted rows.
  EXPECT_EQ(pages_read("from big sort [k asc] reduce [n: count()]"), pages);
  EXPECT_EQ(pages_read("from big sort [k desc] take 4000 reduce [n: count() m: max(k)]"), pages);
  const Cells n = cells("from big sort [k asc] reduce [n: count()]");
  ASSERT_EQ(n.rows.size(), 1u);
  EXPECT_EQ(n.rows[0][0], std::to_string(kBigRows));
}

TEST_F(PageOrderTest, CopiedRowsGiveWhatRowsReadAgainGive) {
  // Rows read again from their pages are the reference: one cheap copy
  // threshold above every page of the table switches the copies off.
  for (const char* text : {
           "from big sort [k desc] take 2000 attach small [big.k = small.k]",
           "from big sort [k asc] take 300 sort [name asc]",
       }) {
    const Cells copied = cells(text);
    // Declared outside the block so that the guard ends, and the default is back, before the next
    // text runs.
    Cells read_again;
    {
      CopyThreshold off(0xFFFFFFFF);
      read_again = cells(text);
    }
    // Two empty results would be equal, so the comparison below means something only with rows
    // present.
    EXPECT_FALSE(copied.rows.empty()) << text;
    EXPECT_EQ(copied.rows, read_again.rows) << text;
  }
}

class CopiedSmallTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { events_ = new EventsDb(3000); }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;
};
EventsDb* CopiedSmallTableTest::events_ = nullptr;

TEST_F(CopiedSmallTableTest, PrintedRowsMatchRowsReadAgain) {
  for (const char* text : {
           "from events sort [amount asc]",
           "from events sort [note desc kind asc]",
           "from events sort [day desc] take 40 skip 3",
           "from events sort [kind asc] show/unique [kind note]",
           "from events sort [note asc] group [kind] reduce [n: count() s: sum(amount)]",
           "from events sort [amount desc] show [id a: amount * 2 note]",
       }) {
    Query q(text, &events_->db().schema);
    ASSERT_TRUE(q.ok()) << text;
    const RunOutcome reference = print_query(q.pipeline(), events_->context(), 4 << 20);
    RunOutcome copied;
    {
      // A threshold of one page turns the copies on for this small table; the reference above ran
      // under the default.
      CopyThreshold low(1);
      copied = print_query(q.pipeline(), events_->context(), 4 << 20);
    }
    EXPECT_EQ(reference.code, ErrorCode::none) << text;
    EXPECT_EQ(copied.code, ErrorCode::none) << text;
    // A text cut off at the 4 MiB limit could equal another cut-off text, so the comparison needs
    // the full output.
    EXPECT_FALSE(reference.overflow) << text;
    EXPECT_EQ(copied.text, reference.text) << text;
  }
}

TEST_F(CopiedSmallTableTest, BudgetTooSmallForTheCopiesStillSorts) {
  CopyThreshold low(1);
  // The budget below is 60 bytes a row, 180000 for 3000 rows, and the last run takes a single byte
  // off it to find the edge.
  const uint64_t rows = events_->rows().size();
  // The keys alone fit; the copies would not, so the rows are read again.
  RunOutcome fits = run_event_ids(*events_, "from events sort [amount asc kind desc]", rows * 60);
  EXPECT_EQ(fits.code, ErrorCode::none);
  EXPECT_EQ(fits.rows.size(), rows);
  EXPECT_EQ(fits.rows, run_event_ids(*events_, "from events sort [amount asc kind desc]").rows);
  RunOutcome over = run_event_ids(*events_, "from events sort [amount asc kind desc]", rows * 60 - 1);
  EXPECT_EQ(over.code, ErrorCode::out_of_memory);
  // Failure gives no rows at all, not the part sorted so far.
  EXPECT_TRUE(over.rows.empty());
}

TEST_F(CopiedSmallTableTest, EveryRefusedAllocationGives40002AndLeaksNothing) {
  // Lowered for the whole loop, so the allocations for the row copies are among those refused.
  CopyThreshold low(1);
  for (const char* text : {"from events sort [note asc amount desc]", "from events sort [note desc] take 300 skip 4",
                           "from events sort [id * 1 desc] take 300",
                           "from events sort [amount asc] reduce [n: count() s: sum(amount)]"}) {
    Query q(text, &events_->db().schema);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(runs_once_memory_allows(q.pipeline(), events_->context(), 8000000, 20000, 256, std::string(text) + " "))
        << text;
  }
}

}  // namespace
}  // namespace zeq::test
