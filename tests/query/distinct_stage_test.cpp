// Distinct over generated rows, with the SQLite library as the oracle for
// SELECT DISTINCT, and the key encoding's equalities.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "query/distinct_stage.h"
#include "query/query_fixture.h"

namespace zeq::test {
namespace {

class DistinctStageTest : public ::testing::Test {
 protected:
  // Built once and shared by the suite's tests, which only read it. The six given notes follow the
  // 2000 generated rows as ids 2001 to 2006, so the three long ones are 2004 to 2006; the tests
  // below rely on those ids.
  static void SetUpTestSuite() {
    const std::string long_note(300, 'x');
    events_ = new EventsDb(2000, {"Ann", "ann", "Bob", long_note, long_note, long_note});
  }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;

  RunOutcome run(const std::string& text, uint64_t budget = 0) { return run_event_ids(*events_, text, budget); }
};
EventsDb* DistinctStageTest::events_ = nullptr;

// The first row of each key in input order, as a model of SELECT DISTINCT
// over the rows in id order.
template <class F>
std::vector<uint64_t> first_of_each(const std::vector<EventRow>& rows, F key) {
  std::set<std::string> seen;
  std::vector<uint64_t> out;
  for (const EventRow& e : rows) {
    // insert reports true only for a key not seen before, so later duplicates are dropped and the
    // ids keep input order. The set's own sorting never reaches the result.
    if (seen.insert(key(e)).second) out.push_back(e.id);
  }
  return out;
}

std::string folded(std::string s) {
  // Works byte by byte. The cast to unsigned char is required, because tolower is undefined for a
  // negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(DistinctStageTest, FirstOfEachKeyInInputOrder) {
  const auto& rows = events_->rows();
  // Notes numbered 1 or less share the single key \x01, and so do the negative kinds below, so
  // each such group yields one row, as one distinct value does.
  auto note = [](const EventRow& e) { return e.note <= 1 ? std::string("\x01") : folded(note_of(e)); };
  auto kind = [](const EventRow& e) { return e.kind < 0 ? std::string("\x01") : kind_text(e.kind); };
  RunOutcome r = run("from events show/unique [kind]");
  ASSERT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(r.rows, first_of_each(rows, kind));
  r = run("from events show/unique [note]");
  ASSERT_EQ(r.code, ErrorCode::none);
  EXPECT_EQ(r.rows, first_of_each(rows, note));  // Ann and ann meet
  // Four copies of a 300-byte note pass 1,024 bytes before the kinds differ:
  // keys compare whole, so the three rows stay apart.
  r = run("from events where [id > 2003] show/unique [note n2: note n3: note n4: note kind]");
  ASSERT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(r.rows, (std::vector<uint64_t>{2004, 2005, 2006}));
  // The same three rows without the kind: their notes are equal, so only the first remains. This
  // shows that it was the kind that kept them apart above.
  r = run("from events where [id > 2003] show/unique [note]");
  EXPECT_EQ(r.rows, (std::vector<uint64_t>{2004}));
  r = run("from events show/unique [kind day]");
  ASSERT_EQ(r.code, ErrorCode::none);
  // The bar keeps the two parts from running together: without it, a1 with day 2 and a with day 12
  // would give the same key.
  EXPECT_EQ(r.rows, first_of_each(rows, [&](const EventRow& e) { return kind(e) + "|" + std::to_string(e.day); }));
  r = run("from events show/unique [a: amount * 10]");
  ASSERT_EQ(r.code, ErrorCode::none);
  // Multiplying by 10 maps different amounts to different results, so the model can group by the
  // cents. A lone minus sign is never the text of a number, so rows without an amount form a group
  // of their own.
  EXPECT_EQ(r.rows, first_of_each(rows, [](const EventRow& e) {
              return e.amount_none ? std::string("-") : std::to_string(e.cents);
            }));
}

TEST_F(DistinctStageTest, KeyEncodingMeetsNumbersAndFoldsTexts) {
  auto key = [](const Value& v, bool exact = false) {
    DistinctKey k;
    EXPECT_TRUE(append_distinct_key(&k, v, exact));
    // The bytes are copied out before the key is freed. The length is passed explicitly because a
    // key may contain zero bytes, as the one for none does.
    std::string out(reinterpret_cast<char*>(k.bytes), k.length);
    distinct_key_free(&k);
    return out;
  };
  auto num = [](uint64_t c, int32_t e) {
    Value v;
    v.kind = ValueKind::number;
    v.payload = decimal64_from_parts(0, c, e);
    return v;
  };
  auto txt = [](const std::string& s) {
    Value v;
    v.kind = ValueKind::text;
    v.payload = s.size();
    value_set_bytes(v, s.data());
    return v;
  };
  const std::string ann = "Ann", ann_lower = "ann";
  // 10 x 10^-1 and 100 x 10^-2 are both 1 but differ in coefficient and exponent, so a key made of
  // the raw payload would keep them apart.
  EXPECT_EQ(key(num(10, -1)), key(num(100, -2)));
  EXPECT_EQ(key(txt(ann)), key(txt(ann_lower)));
  EXPECT_NE(key(txt(ann), true), key(txt(ann_lower), true));
  EXPECT_EQ(key(Value{}), std::string(1, '\0'));
  // The texts agree for 3000 bytes and differ only in the last, so a key cut short anywhere before
  // the end would merge them.
  const std::string a = std::string(3000, 'y') + "a", b = std::string(3000, 'y') + "b";
  EXPECT_NE(key(txt(a), true), key(txt(b), true));  // compared whole
}

// By row identity, over a pipeline without items: a distinct node built
// over the parsed where.
RunOutcome distinct_ids(EventsDb* events, const std::string& text, uint64_t budget) {
  Query q(text, &events->db().schema);
  EXPECT_TRUE(q.ok()) << text;
  ExprNode* node = new_expr_node(NodeKind::distinct);
  node->input = q.pipeline();
  RunOutcome out;
  QueryRequest request;
  request.root = node;
  request.blocking_budget = budget;
  QueryRun* r = open_query_run(&request, &events->context(), nullptr);
  if (r != nullptr) {
    uint64_t row = 0;
    while (query_run_next(r, &row)) out.rows.push_back(row);
    out.code = query_run_error(r);
    close_query_run(r);
  }
  // The pipeline belongs to q. It is detached first so that freeing the handmade node does not
  // take q's tree with it.
  node->input = nullptr;
  free_expr_tree(node);
  return out;
}

TEST_F(DistinctStageTest, RowIdentityBudgetAtItsBoundary) {
  // 64 slots hold 45 ids; the 46th pulled row would grow the set to 128
  // slots (1,152 bytes).
  RunOutcome fits = distinct_ids(events_, "from events where [id <= 45]", 1000);
  EXPECT_EQ(fits.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(fits.rows.size(), 45u);
  RunOutcome over = distinct_ids(events_, "from events where [id <= 46]", 1000);
  EXPECT_EQ(over.code, ErrorCode::out_of_memory);
  // The 45 rows found before the refusal have already been handed out: the stage passes each new
  // id on as it comes instead of waiting for the input to end.
  EXPECT_EQ(over.rows.size(), 45u);
  // Exactly 1152 is enough, so the limit is inclusive and the 576 bytes of the old slots are not
  // charged on top while the set grows.
  RunOutcome roomy = distinct_ids(events_, "from events where [id <= 46]", 1152);
  EXPECT_EQ(roomy.code, ErrorCode::none);
  EXPECT_EQ(roomy.rows.size(), 46u);
  RunOutcome all = distinct_ids(events_, "from events", 0);
  EXPECT_EQ(all.code, ErrorCode::none);
  EXPECT_EQ(all.rows.size(), events_->rows().size());
}

TEST_F(DistinctStageTest, EveryRefusedAllocationGives40002AndLeaksNothing) {
  const char* text = "from events show/unique [note kind]";
  Query q(text, &events_->db().schema);
  ASSERT_TRUE(q.ok());
  const bool succeeded = runs_once_memory_allows(q.pipeline(), events_->context(), 4000000, 200000, 2048);
  // Refusals alone are not enough; the query also has to get through once.
  EXPECT_TRUE(succeeded);
}

}  // namespace
}  // namespace zeq::test
