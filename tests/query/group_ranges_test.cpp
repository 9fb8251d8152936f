// Range grouping over generated rows: islands of days per kind against a
// model, the gap rules and the messages.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "query/query_fixture.h"

namespace zeq::test {
namespace {

class GroupRangesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { events_ = new EventsDb(1200); }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;

  struct Out {
    ErrorCode code = ErrorCode::none;
    std::vector<std::vector<std::string>> rows;
    std::string message;
  };

  Out run(const std::string& text, bool expect_ok = true) {
    Out out;
    Query q(text, &events_->db().schema);
    if (expect_ok) {
      EXPECT_TRUE(q.ok()) << text;
    }
    if (!q.ok()) {
      out.code = ErrorCode::invalid_argument;
      return out;
    }
    QueryRequest request;
    request.root = q.pipeline();
    QueryRun* r = open_query_run(&request, &events_->context(), nullptr);
    if (r == nullptr) {
      out.code = ErrorCode::out_of_memory;
      return out;
    }
    uint64_t row = 0;
    while (query_run_next(r, &row)) {
      const GroupBlock* b = r->ctx.group_block;
      std::vector<std::string> cells;
      for (uint32_t k = 0; k < b->key_count; ++k) cells.push_back(cell(b->keys[row * b->key_count + k]));
      for (uint32_t e = 0; e < b->aggregate_count; ++e)
        cells.push_back(cell(b->aggregates[row * b->aggregate_count + e]));
      out.rows.push_back(cells);
    }
    out.code = query_run_error(r);
    out.message = thread_last_error().message;
    close_query_run(r);
    return out;
  }

  static std::string cell(const Value& v) {
    if (v.kind == ValueKind::none) return "-";
    if (v.kind == ValueKind::text) return std::string(value_bytes(v), v.payload);
    if (v.kind == ValueKind::date) return "d" + std::to_string(static_cast<uint32_t>(v.payload));
    if (v.kind == ValueKind::number) {
      char buffer[kDecimal64TextCapacity];
      decimal64_format(&v.payload, buffer, sizeof buffer);
      return buffer;
    }
    return "?";
  }
};
EventsDb* GroupRangesTest::events_ = nullptr;

// Islands of days per kind: ordered by key bytes (shorter keys first: the
// none kind's one byte), then start; open rows last within their key.
std::vector<std::vector<std::string>> day_islands(const std::vector<EventRow>& rows, int64_t gap_days,
                                                  uint64_t max_id) {
  std::map<std::string, std::map<int32_t, int>> days;  // key -> day -> rows
  std::map<std::string, int> open;
  for (const EventRow& e : rows) {
    if (e.id > max_id) continue;
    const std::string key = e.kind < 0 ? "" : kind_text(e.kind);
    if (e.day == 0) ++open[key];
    else ++days[key][e.day];
  }
  std::vector<std::vector<std::string>> out;
  std::set<std::string> keys;
  for (auto& [k, _] : days) keys.insert(k);
  for (auto& [k, _] : open) keys.insert(k);
  // The none key encodes as one byte and comes first; kinds "kN" have equal lengths.
  for (const std::string& key : keys) {
    const std::string shown = key.empty() ? "-" : key;
    int32_t start = 0, end = 0;
    int count = 0;
    bool any = false;
    for (auto& [day, n] : days[key]) {
      if (any && day <= end + gap_days + 1) {
        end = day;
        count += n;
        continue;
      }
      if (any) out.push_back({shown, "d" + std::to_string(start), "d" + std::to_string(end), std::to_string(count)});
      start = end = day;
      count = n;
      any = true;
    }
    if (any) out.push_back({shown, "d" + std::to_string(start), "d" + std::to_string(end), std::to_string(count)});
    for (int i = 0; i < open[key]; ++i) out.push_back({shown, "-", "-", "1"});
  }
  return out;
}

TEST_F(GroupRangesTest, DayIslandsPerKindMatchAModel) {
  const auto& rows = events_->rows();
  Out r = run("from events where [id <= 300 and (id % 3 = 0)] group/ranges [kind start: day] reduce [n: count()]");
  ASSERT_EQ(r.code, ErrorCode::none) << r.message;
  std::vector<EventRow> picked;
  for (const EventRow& e : rows) {
    if (e.id <= 300 && e.id % 3 == 0) picked.push_back(e);
  }
  EXPECT_EQ(r.rows, day_islands(picked, 0, 300));
  Out g = run(
      "from events where [id <= 300 and (id % 3 = 0)] group/ranges [kind start: day gap: 30d] reduce [n: count()]");
  ASSERT_EQ(g.code, ErrorCode::none) << g.message;
  EXPECT_EQ(g.rows, day_islands(picked, 30, 300));
  EXPECT_LT(g.rows.size(), r.rows.size());
}

TEST_F(GroupRangesTest, NumberRangesMergeWithinTheGap) {
  // Amounts of ids 1..3 are 37.37, 74.74, 112.11: three islands, one with gap 40.
  Out r = run("from events where [id <= 3] group/ranges [start: amount] reduce [n: count()]");
  ASSERT_EQ(r.code, ErrorCode::none) << r.message;
  EXPECT_EQ(r.rows.size(), 3u);
  Out g = run("from events where [id <= 3] group/ranges [start: amount gap: 40] reduce [n: count()]");
  ASSERT_EQ(g.code, ErrorCode::none) << g.message;
  EXPECT_EQ(g.rows, (std::vector<std::vector<std::string>>{{"37.37", "112.11", "3"}}));
}

TEST_F(GroupRangesTest, GapAndKindMessages) {
  Out hours = run("from events group/ranges [start: day gap: 12h] reduce [n: count()]", false);
  if (hours.code != ErrorCode::invalid_argument) {
    EXPECT_EQ(hours.code, ErrorCode::type_conflict);
    EXPECT_EQ(hours.message, "group/ranges: the gap of dates is whole days - gap: 1d, not hours");
  }
  Out number = run("from events group/ranges [start: day gap: 5] reduce [n: count()]", false);
  if (number.code != ErrorCode::invalid_argument) {
    EXPECT_EQ(number.code, ErrorCode::type_conflict);
    EXPECT_EQ(number.message, "group/ranges: the gap of dates is a number of days - gap: 5d");
  }
  Out mixed = run("from events group/ranges [start: amount end: day] reduce [n: count()]", false);
  if (mixed.code != ErrorCode::invalid_argument) {
    EXPECT_EQ(mixed.code, ErrorCode::type_conflict);
    EXPECT_EQ(mixed.message,
              "group/ranges: start: and end: are of one kind - both dates, both datetimes or both numbers");
  }
}

TEST_F(GroupRangesTest, EveryRefusedAllocationGives40002AndLeaksNothing) {
  const char* text = "from events group/ranges [kind start: day] reduce [n: count() s: sum(amount)]";
  Query q(text, &events_->db().schema);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(runs_once_memory_allows(q.pipeline(), events_->context(), 4000000, 300000, 2048));
}

}  // namespace
}  // namespace zeq::test
