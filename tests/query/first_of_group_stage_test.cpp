// The one-pass first row of each group against the sort, the is-duplicate
// marks and the where it stands for (built when the where holds more than
// the negated test), over a table of many pages with deleted rows, none
// cells, sort keys that tie until the id tells rows apart, and groups from
// a handful to thousands; with and without the kept rows' copies.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "eval/page_cache.h"
#include "query/query_fixture.h"
#include "query/stage_rows.h"
#include "schema/row_layout.h"
#include "storage/page_codec.h"
#include "table/table_pages.h"

namespace zeq::test {
namespace {

class FirstOfGroupStageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    events_ = new EventsDb(kRows);
    // Deleted rows leave holes in pages and in the groups' runs.
    for (uint64_t r = 0; r < kRows; ++r) {
      if (deleted(r)) {
        ASSERT_TRUE(events_->rows_db().remove(events_->table(), r).ok());
      }
    }
    ASSERT_TRUE(events_->rows_db().commit().ok());
    events_->refresh_context();
  }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  void TearDown() override { set_row_copy_page_threshold(0); }

  // The printed answer of the text, or its code.
  static std::string printed(const std::string& text) {
    Query q(text, &events_->db().schema);
    EXPECT_TRUE(q.ok()) << text;
    if (!q.ok()) return "not parsed";
    const RunOutcome r = print_query(q.pipeline(), events_->context(), 8u << 20);
    EXPECT_FALSE(r.overflow) << text;
    if (r.code != ErrorCode::none) return "failed " + std::to_string(static_cast<uint32_t>(r.code));
    return r.text;
  }

  // The accounted peak of a run of the text over what was held before it,
  // after one run that leaves the pages it reads held.
  static uint64_t peak_of(const std::string& text) {
    Query q(text, &events_->db().schema);
    EXPECT_TRUE(q.ok()) << text;
    EXPECT_EQ(pull_all(q.pipeline(), events_->context()).code, ErrorCode::none) << text;
    const uint64_t before = memory_budget().in_use.load();
    memory_peak_reset();
    EXPECT_EQ(pull_all(q.pipeline(), events_->context()).code, ErrorCode::none) << text;
    return memory_budget().peak.load() - before;
  }

  static bool deleted(uint64_t row) { return row % 23 == 5; }

  static constexpr uint64_t kRows = 6000;
  static constexpr uint32_t kNoCopies = 1u << 30;
  static EventsDb* events_;
};
EventsDb* FirstOfGroupStageTest::events_ = nullptr;

TEST_F(FirstOfGroupStageTest, AnswersAsTheSortTheMarksAndTheWhere) {
  // The table outgrows the run's first page slots, so that the kept rows'
  // pages are read again out of the order the input brought them in, and
  // the copies come from pages the run no longer holds.
  ASSERT_GT(context_page_count(events_->context()), 9u);
  const char* sorts[] = {
      "sort [day asc id asc]",              // ties on the day, none days last
      "sort [amount desc id desc]",         // none amounts last both ways
      "sort [id desc]",                     // every later row replaces the kept one
      "sort [day desc amount asc id asc]",  //
  };
  const char* keys[] = {"kind", "note", "day", "kind day", "amount"};
  size_t rows = 0;
  // 1: the kept rows are copied; past the table's pages: read again by id.
  for (const uint32_t threshold : {1u, kNoCopies}) {
    set_row_copy_page_threshold(threshold);
    for (const char* sort : sorts) {
      for (const char* key : keys) {
        const std::string head = std::string("from events ") + sort + " where [not is-duplicate([" + key + "])";
        const std::string tail = "] show [id amount kind day note]";
        const RunOutcome fast = run_event_ids(*events_, head + tail);
        const RunOutcome slow = run_event_ids(*events_, head + " and true" + tail);
        ASSERT_EQ(fast.code, ErrorCode::none) << head << ": " << thread_last_error().message;
        EXPECT_EQ(fast.rows, slow.rows) << head << " copy threshold " << threshold;
        // The cells as the copies give them, for the rows a print shows.
        EXPECT_EQ(printed(head + tail), printed(head + " and true" + tail)) << head << " copy threshold " << threshold;
        rows += fast.rows.size();
      }
    }
  }
  EXPECT_GT(rows, 20000u);
}

TEST_F(FirstOfGroupStageTest, CopiesOnlyTheKeptRowsWhateverTheyReplaced) {
  // Sorted by id descending, each row of the input replaces its group's
  // kept row: copies taken as rows arrive would hold two to three times the
  // kept rows at times. The copies may add a staging page, a page buffer,
  // their chunks' slack and entries to the run that reads rows again.
  const std::string text = "from events sort [id desc] where [not is-duplicate([kind day])] show [id note]";
  std::set<std::pair<int, int32_t>> groups;
  for (uint64_t r = 0; r < kRows; ++r) {
    if (!deleted(r)) groups.emplace(events_->rows()[r].kind, events_->rows()[r].day);
  }
  const RowMapEntry* entry = rowmap_get(events_->rows_db().rowmap(events_->table()), 1);
  ASSERT_NE(entry, nullptr);
  std::vector<uint8_t> page(kPageBytes);
  Database& db = events_->db();
  ASSERT_TRUE(read_table_page(db.file, db.catalog, entry->page, kPageBytes, page.data()).ok());
  DataPageHead head;
  ASSERT_TRUE(read_data_page_head(page, &head));
  const uint32_t width = checked_page_stride(*schema_table_by_id(db.schema, events_->table()), head);
  ASSERT_GT(width, 0u);
  const uint64_t kept_bytes = groups.size() * (uint64_t{width} + sizeof(RowImageEntry));
  set_row_copy_page_threshold(kNoCopies);
  const uint64_t read_again = peak_of(text);
  set_row_copy_page_threshold(1);
  const uint64_t copied = peak_of(text);
  EXPECT_LT(copied, read_again + (uint64_t{1} << 20) + kept_bytes * 5 / 4)
      << read_again << " " << groups.size() << " groups of " << width << " bytes";
}

TEST_F(FirstOfGroupStageTest, RefusedMemoryAnswers40002AndLeavesNothing) {
  EventsDb events(2500);
  for (uint64_t r = 3; r < 2500; r += 7) ASSERT_TRUE(events.rows_db().remove(events.table(), r).ok());
  ASSERT_TRUE(events.rows_db().commit().ok());
  events.refresh_context();
  Query q("from events sort [day asc id asc] where [not is-duplicate([day])] show [id note]", &events.db().schema);
  ASSERT_TRUE(q.ok());
  for (const uint32_t threshold : {1u, 0u}) {
    set_row_copy_page_threshold(threshold);
    const RunOutcome whole = print_query(q.pipeline(), events.context());
    ASSERT_EQ(whole.code, ErrorCode::none) << threshold;
    EXPECT_GT(each_refused_print(q.pipeline(), events.context(), whole.text), 20u) << threshold;
    EXPECT_EQ(events.rows_db().rowmap(events.table()).version->pins, 0) << threshold;
  }
}

}  // namespace
}  // namespace zeq::test
