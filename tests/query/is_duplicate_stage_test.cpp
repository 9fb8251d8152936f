// The is-duplicate stage against a model: the rows sorted as the sort stage
// sorts them (stable, none last in both directions, texts folded), then per
// key the first row kept, and an order that leaves the first undefined
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/is_duplicate_stage.h"
#include "query/query_fixture.h"
#include "query/stage_rows.h"
#include "table/refusal_support.h"

namespace zeq::test {
namespace {

enum class F { id, amount, kind, day, note, exact_note };

std::string folded(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A field of a row as the sort and the keys see it: none, a number, or a text.
struct Field {
  bool none = true;
  int64_t number = 0;
  std::string text;
  bool is_text = false;
};

Field field_of(const EventRow& e, F f) {
  Field v;
  switch (f) {
    case F::id: v.none = false, v.number = static_cast<int64_t>(e.id); break;
    case F::amount:
      if (!e.amount_none) v.none = false, v.number = static_cast<int64_t>(e.cents);
      break;
    case F::kind:
      if (e.kind >= 0) v.none = false, v.is_text = true, v.text = kind_text(e.kind);
      break;
    case F::day:
      if (e.day != 0) v.none = false, v.number = e.day;
      break;
    case F::note:
    case F::exact_note:
      if (e.note > 1) {  // an empty cell reads as none
        v.none = false, v.is_text = true;
        v.text = note_of(e);
        if (f == F::note) v.text = folded(v.text);
      }
      break;
  }
  return v;
}

int compare_fields(const Field& a, const Field& b) {
  if (a.none || b.none) return a.none == b.none ? 0 : (a.none ? 1 : -1);
  if (a.is_text) return a.text < b.text ? -1 : (a.text > b.text ? 1 : 0);
  return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
}

struct SortBy {
  F field;
  bool descending;
};

std::string key_of(const EventRow& e, const std::vector<F>& keys) {
  std::string k;
  for (F f : keys) {
    const Field v = field_of(e, f);
    k += v.none ? std::string("\x01|") : (v.is_text ? "t" + v.text : "n" + std::to_string(v.number)) + "|";
  }
  return k;
}

struct Model {
  bool ambiguous = false;
  std::vector<uint64_t> kept;        // not is-duplicate, in stream order
  std::vector<uint64_t> duplicates;  // is-duplicate
};

Model model(std::vector<EventRow> rows, const std::vector<SortBy>& sort, const std::vector<F>& keys,
            const std::function<bool(const EventRow&)>& before) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const EventRow& e) { return !before(e); }), rows.end());
  auto order = [&](const EventRow& a, const EventRow& b) {
    for (const SortBy& s : sort) {
      const Field fa = field_of(a, s.field), fb = field_of(b, s.field);
      int c = compare_fields(fa, fb);
      if (s.descending && !fa.none && !fb.none) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  };
  std::stable_sort(rows.begin(), rows.end(), order);
  Model m;
  std::map<std::string, uint32_t> run_of_key;
  uint32_t run = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && (order(rows[i - 1], rows[i]) || order(rows[i], rows[i - 1]))) ++run;
    const std::string k = key_of(rows[i], keys);
    auto found = run_of_key.find(k);
    if (found == run_of_key.end()) {
      run_of_key.emplace(k, run);
      m.kept.push_back(rows[i].id);
      continue;
    }
    if (found->second == run) m.ambiguous = true;
    found->second = run;
    m.duplicates.push_back(rows[i].id);
  }
  return m;
}

class IsDuplicateStageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { events_ = new EventsDb(1500, {"Ann", "ann", "Bob", std::string(300, 'x')}); }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;
};
EventsDb* IsDuplicateStageTest::events_ = nullptr;

struct Case {
  const char* head;  // the pipeline up to the sort
  std::vector<SortBy> sort;
  const char* keys;
  std::vector<F> key_fields;
  std::function<bool(const EventRow&)> before = [](const EventRow&) { return true; };
};

TEST_F(IsDuplicateStageTest, KeepsTheFirstOfEachKeyInSortOrder) {
  const std::vector<Case> cases = {
      {"from events sort [id asc]", {{F::id, false}}, "kind", {F::kind}},
      {"from events sort [id desc]", {{F::id, true}}, "note", {F::note}},
      {"from events sort [id asc]", {{F::id, false}}, "exact(note)", {F::exact_note}},
      {"from events sort [kind asc id asc]", {{F::kind, false}, {F::id, false}}, "kind day", {F::kind, F::day}},
      {"from events sort [amount desc id asc]", {{F::amount, true}, {F::id, false}}, "amount", {F::amount}},
      {"from events sort [note desc id desc]", {{F::note, true}, {F::id, true}}, "note kind", {F::note, F::kind}},
      // Ties in the sort that no key group meets twice.
      {"from events sort [kind asc]", {{F::kind, false}}, "id", {F::id}},
      {"from events sort [day asc]", {{F::day, false}}, "day", {F::day}},
      // A where between the sort and the test: only its rows take part.
      {"from events sort [id asc] where [amount > 500]",
       {{F::id, false}},
       "kind",
       {F::kind},
       [](const EventRow& e) { return !e.amount_none && e.cents > 50000; }},
      // Two rows of one key group with equal sort keys.
      {"from events sort [kind asc]", {{F::kind, false}}, "note", {F::note}},
      {"from events sort [day desc]", {{F::day, true}}, "kind", {F::kind}},
  };
  uint32_t ambiguous_cases = 0;
  for (const Case& c : cases) {
    const Model m = model(events_->rows(), c.sort, c.key_fields, c.before);
    for (const bool negated : {true, false}) {
      const std::string text = std::string(c.head) + " where [" + (negated ? "not " : "") + "is-duplicate([" + c.keys +
                               "])]";
      const RunOutcome r = run_event_ids(*events_, text);
      if (m.ambiguous) {
        EXPECT_EQ(r.code, ErrorCode::ambiguous_order) << text;
        EXPECT_STREQ(thread_last_error().message, kAmbiguousOrderMessage) << text;
        EXPECT_TRUE(r.rows.empty()) << text;
        continue;
      }
      ASSERT_EQ(r.code, ErrorCode::none) << text << ": " << thread_last_error().message;
      EXPECT_EQ(r.rows, negated ? m.kept : m.duplicates) << text;
    }
    ambiguous_cases += m.ambiguous ? 1 : 0;
  }
  // The fixture reaches both outcomes.
  EXPECT_GT(ambiguous_cases, 0u);
  EXPECT_LT(ambiguous_cases, cases.size());
}

TEST_F(IsDuplicateStageTest, FlagsAreTakenOverAllSortedRowsBeforeTheCondition) {
  // The test and another condition in one where: a row of amount <= 500 can
  // still be the first of its kind, and then hides the later rows of it.
  const Model m = model(events_->rows(), {{F::id, false}}, {F::kind}, [](const EventRow&) { return true; });
  std::vector<uint64_t> expected;
  for (uint64_t id : m.kept) {
    const EventRow& e = events_->rows()[id - 1];
    if (!e.amount_none && e.cents > 50000) expected.push_back(id);
  }
  const RunOutcome r = run_event_ids(*events_,
                                     "from events sort [id asc] where [amount > 500 and not is-duplicate([kind])]");
  ASSERT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(r.rows, expected);
}

TEST_F(IsDuplicateStageTest, AnEmptyInputYieldsNothingAndRaisesNothing) {
  record_thread_error(ErrorCode::none, "%s", "");
  const RunOutcome r = run_event_ids(*events_,
                                     "from events where [id < 0] sort [kind asc] where [not is-duplicate([note])]");
  EXPECT_EQ(r.code, ErrorCode::none);
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(IsDuplicateStageTest, AKeyPast4096BytesIsRefusedNotCutShort) {
  // Two notes of 1,000 bytes that differ only in their last byte, keyed five
  // times: the key passes 4,096 bytes before it reaches the difference.
  EventsDb events(3, {std::string(999, 'q') + "a", std::string(999, 'q') + "b"});
  RunOutcome r = run_event_ids(events, "from events sort [id asc] where [not is-duplicate([note note note note])]");
  ASSERT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(r.rows, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  r = run_event_ids(events, "from events sort [id asc] where [not is-duplicate([note note note note note])]");
  EXPECT_EQ(r.code, ErrorCode::invalid_argument);
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(IsDuplicateStageTest, EveryRefusedAllocationGives40002AndLeavesNothing) {
  EventsDb events(300);
  // Number keys with the id: the one-pass first of each key; a text key:
  // the full sort and the marks. Past the arrays' growth and the key copies
  // (the fewer the keys, the fewer they are).
  struct Case {
    const char* text;
    uint32_t least;
  };
  for (const auto& [text, least] :
       {Case{"from events sort [amount asc id asc] where [not is-duplicate([amount kind])] show [id]", 64},
        Case{"from events sort [note asc id asc] where [not is-duplicate([amount kind])] show [id]", 64},
        Case{"from events sort [day desc id asc] where [not is-duplicate([kind])] show [id note]", 16}}) {
    SCOPED_TRACE(text);
    Query q(text, &events.db().schema);
    ASSERT_TRUE(q.ok()) << text;
    const RunOutcome whole = print_query(q.pipeline(), events.context());
    ASSERT_EQ(whole.code, ErrorCode::none) << text;
    // With the rows copied as they are kept (as for a table past the page
    // cache), then read again from their pages.
    for (uint32_t threshold : {1u, 0u}) {
      set_row_copy_page_threshold(threshold);
      EXPECT_EQ(print_query(q.pipeline(), events.context()).text, whole.text) << threshold;
      const uint32_t refused = each_refused_print(q.pipeline(), events.context(), whole.text);
      set_row_copy_page_threshold(0);
      EXPECT_GT(refused, least) << threshold;
      EXPECT_EQ(events.rows_db().rowmap(events.table()).version->pins, 0) << threshold;
    }
  }
}

}  // namespace
}  // namespace zeq::test
