// Sub-queries run once per run: their values in lists, the forms they may
// take, the limit of 16 and refused memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/memory.h"
#include "query/query_fixture.h"
#include "query/subqueries.h"

namespace zeq::test {
namespace {

// Tests run query text against one shared set of 1500 generated events plus three long notes, and
// compare the ids that come back with ids picked from the same rows in plain C++. The run helper
// resolves the text, pulls the pipeline dry and turns row numbers into event ids, keeping the
// error code beside them. The expected lists keep storage order, so an unsorted query is checked
// for order as well as content.
class SubqueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Notes of 300, 281 and 290 bytes, each longer than 256 on its own. They become rows 1501 to
    // 1503.
    events_ = new EventsDb(1500, {std::string(300, 'a'), std::string(280, 'b') + "Q", std::string(290, 'c')});
  }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;

  RunOutcome run(const std::string& text) {
    Query q(text, &events_->db().schema);
    EXPECT_TRUE(q.ok()) << text;
    RunOutcome out;
    if (!q.ok()) return out;
    RunOutcome r = pull_all(q.pipeline(), events_->context());
    // What pull_all returns are positions in the fixture's rows, not ids, so they are looked up
    // before any comparison.
    for (uint64_t row : r.rows) out.rows.push_back(events_->rows()[row].id);
    out.code = r.code;
    return out;
  }
};
EventsDb* SubqueryTest::events_ = nullptr;

// The reference filter: one pass in storage order, with the condition written against the raw
// fields instead of the query language.
template <class F>
std::vector<uint64_t> ids_where(const std::vector<EventRow>& rows, F keep) {
  std::vector<uint64_t> out;
  for (const EventRow& e : rows) {
    if (keep(e)) out.push_back(e.id);
  }
  return out;
}

TEST_F(SubqueryTest, ShowAndAggregateForms) {
  const auto& rows = events_->rows();
  // Rows 1..3 carry kinds k1..k3.
  RunOutcome r = run("from events where [kind in [from events where [id <= 3] show [kind]]]");
  ASSERT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(r.rows, ids_where(rows, [](const EventRow& e) { return e.kind >= 1 && e.kind <= 3; }));

  // The maximum is taken over integer cents, so the comparison below is exact and finds all rows
  // that share the top amount. Rows without an amount are left out here and in the filter.
  uint64_t top = 0;
  for (const EventRow& e : rows) {
    if (!e.amount_none) top = std::max(top, e.cents);
  }
  r = run("from events where [amount in [from events reduce [m: max(amount)]]]");
  ASSERT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(r.rows, ids_where(rows, [&](const EventRow& e) { return !e.amount_none && e.cents == top; }));

  // No row has a negative id, so the list is empty. That must match nothing and still end without
  // an error.
  r = run("from events where [id in [from events where [id < 0] show [id]]]");
  EXPECT_EQ(r.code, ErrorCode::none);
  EXPECT_TRUE(r.rows.empty());

  // Long texts grow the pool past 256 bytes and stay readable.
  r = run("from events where [note in [from events where [id > 1500] show [note]]]");
  ASSERT_EQ(r.code, ErrorCode::none);
  EXPECT_EQ(r.rows, (std::vector<uint64_t>{1501, 1502, 1503}));
}

TEST_F(SubqueryTest, RefusedFormsAndTheLimitOf16) {
  // The resolver refuses a show of two items; a grouped sub-query passes it
  // and is refused here, as it gives no single value a row.
  {
    Query q("from events where [kind in [from events group [kind] reduce [n: count()]]]", &events_->db().schema);
    if (q.ok()) {
      RunOutcome g = pull_all(q.pipeline(), events_->context());
      EXPECT_EQ(g.code, ErrorCode::invalid_argument);
      EXPECT_TRUE(g.rows.empty());
    }
  }
  RunOutcome r;

  std::string many = "from events where [";
  // Ids 1 to 17, each in a sub-query of its own: one more than the limit allows.
  for (int i = 0; i < 17; ++i) {
    if (i > 0) many += " or ";
    many += "id in [from events where [id = " + std::to_string(i + 1) + "] show [id]]";
  }
  many += "]";
  r = run(many);
  EXPECT_EQ(r.code, ErrorCode::too_large);
  // Checked before the next query runs, while the last error still belongs to this one.
  EXPECT_STREQ(thread_last_error().message, kTooManySubqueriesMessage);

  std::string sixteen = "from events where [";
  for (int i = 0; i < 16; ++i) {
    if (i > 0) sixteen += " or ";
    sixteen += "id in [from events where [id = " + std::to_string(i + 1) + "] show [id]]";
  }
  sixteen += "]";
  r = run(sixteen);
  ASSERT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  std::vector<uint64_t> want;
  // Each list holds a single id, so the or of all sixteen gives rows 1 to 16, once each and in
  // storage order.
  for (uint64_t i = 1; i <= 16; ++i) want.push_back(i);
  EXPECT_EQ(r.rows, want);
}

TEST_F(SubqueryTest, EveryRefusedAllocationGives40002AndLeaksNothing) {
  // Ids above 1400 take in the last hundred generated rows and the three long notes, so refusals
  // also fall on the growth of the text pool.
  const char* text = "from events where [note in [from events where [id > 1400] show [note]]]";
  Query q(text, &events_->db().schema);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(runs_once_memory_allows(q.pipeline(), events_->context(), 4000000, 600000, 1024));
}

}  // namespace
}  // namespace zeq::test
