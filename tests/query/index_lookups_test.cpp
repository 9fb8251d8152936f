// Index lookups through a recording index manager that serves its seeks from
// its own maps of the event rows: which seeks a condition asks for, that the
// rows are those of a plain scan, that every stream is closed, a stream that
// goes back, refused memory, and the like spans and geographic boxes.
#include "query/index_lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "query/query_fixture.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"
#include "table/refusal_support.h"

namespace zeq::test {
namespace {

constexpr uint16_t kAmount = 1;
constexpr uint16_t kKind = 2;
constexpr uint16_t kNote = 4;

struct Recorder;
struct IdStream {
  std::vector<uint64_t> ids;
  size_t next = 0;
  Recorder* owner = nullptr;
};

struct Recorder {
  const std::vector<EventRow>* rows = nullptr;
  std::set<uint16_t> indexed;
  std::set<uint16_t> refused;  // advise answers 2
  std::vector<std::string> log;
  std::vector<std::string> reports;
  int live_streams = 0;
  bool descending = false;  // hands out its ids backwards
  bool offer_nothing = false;

  static Recorder& of(void* user) { return *static_cast<Recorder*>(user); }

  void give(ZeqRowStream* out, std::vector<uint64_t> ids) {
    if (offer_nothing) return;
    if (descending) std::reverse(ids.begin(), ids.end());
    ++live_streams;
    out->state = new IdStream{std::move(ids), 0, this};
    out->next = [](void* state, ZeqRowContext*, uint64_t* row) {
      IdStream& s = *static_cast<IdStream*>(state);
      if (s.next == s.ids.size()) return false;
      *row = s.ids[s.next++];
      return true;
    };
    out->close = close;
  }
  static void close(void* state) {
    IdStream* s = static_cast<IdStream*>(state);
    --s->owner->live_streams;
    delete s;
  }

  template <class Keep>
  std::vector<uint64_t> rows_where(Keep keep) const {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < rows->size(); ++i) {
      if (keep((*rows)[i])) out.push_back(i);
    }
    return out;
  }
};

std::string shown(const ZeqValue* v) {
  if (v == nullptr) return "-";
  const Value& value = *engine_values(v);
  if (value.kind == ValueKind::text) return std::string(value_bytes(value), value.payload);
  if (value.kind == ValueKind::number) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", decimal64_to_double(&value.payload));
    return text;
  }
  return "kind" + std::to_string(static_cast<int>(value.kind));
}

double number_of(const ZeqValue* v) { return decimal64_to_double(&engine_values(v)->payload); }
std::string text_of(const ZeqValue* v) { return std::string(value_bytes(*engine_values(v)), v->payload); }

bool amount_in(const EventRow& e, const ZeqValue* low, const ZeqValue* high) {
  if (e.amount_none) return false;
  const double a = static_cast<double>(e.cents) / 100;
  return (low == nullptr || a >= number_of(low)) && (high == nullptr || a <= number_of(high));
}

ZeqIndexManager recording_manager(Recorder* r) {
  ZeqIndexManager m{};
  m.user = r;
  m.can_use = [](void* u, uint16_t, uint16_t column, uint32_t kind) {
    return kind == ZEQ_INDEX_TEST_COMPARE && Recorder::of(u).indexed.count(column) != 0;
  };
  m.advise = [](void* u, uint16_t, uint16_t column, uint8_t) -> uint8_t {
    return Recorder::of(u).refused.count(column) != 0 ? 2 : 0;
  };
  m.seek_equal = [](ZeqRowStream* out, void* u, uint16_t, uint16_t column, const ZeqValue* v, uint64_t) {
    Recorder& r = Recorder::of(u);
    r.log.push_back("eq c" + std::to_string(column) + " " + shown(v));
    if (column == kKind) {
      const std::string want = text_of(v);
      r.give(out, r.rows_where([&](const EventRow& e) { return e.kind >= 0 && kind_text(e.kind) == want; }));
    } else if (column == kAmount) {
      r.give(out, r.rows_where([&](const EventRow& e) { return amount_in(e, v, v); }));
    }
  };
  m.seek_range = [](ZeqRowStream* out, void* u, uint16_t, uint16_t column, const ZeqValue* low, const ZeqValue* high,
                    uint64_t) {
    Recorder& r = Recorder::of(u);
    r.log.push_back("range c" + std::to_string(column) + " " + shown(low) + " " + shown(high));
    if (column == kAmount) r.give(out, r.rows_where([&](const EventRow& e) { return amount_in(e, low, high); }));
  };
  m.seek_in_list = [](ZeqRowStream* out, void* u, uint16_t, uint16_t column, const ZeqValue* values, uint32_t count,
                      uint64_t) {
    Recorder& r = Recorder::of(u);
    r.log.push_back("in c" + std::to_string(column) + " n=" + std::to_string(count));
    if (column != kKind) return;
    std::set<std::string> want;
    for (uint32_t i = 0; i < count; ++i) want.insert(text_of(&values[i]));
    r.give(out, r.rows_where([&](const EventRow& e) { return e.kind >= 0 && want.count(kind_text(e.kind)) != 0; }));
  };
  // Text seeks answer with every row: the where must still sort them out.
  m.seek_contains = [](ZeqRowStream* out, void* u, uint16_t, uint16_t column, const ZeqValue* v, uint64_t) {
    Recorder& r = Recorder::of(u);
    r.log.push_back("contains c" + std::to_string(column) + " " + shown(v));
    r.give(out, r.rows_where([](const EventRow&) { return true; }));
  };
  m.seek_affix = [](ZeqRowStream* out, void* u, uint16_t, uint16_t column, const ZeqValue* v, uint8_t suffix,
                    uint64_t) {
    Recorder& r = Recorder::of(u);
    r.log.push_back("affix c" + std::to_string(column) + " " + shown(v) + " " + std::to_string(suffix));
    r.give(out, r.rows_where([](const EventRow&) { return true; }));
  };
  m.seek_geo = [](ZeqRowStream* out, void* u, uint16_t, uint16_t column, double a, double b, double c, double d,
                  uint64_t) {
    Recorder& r = Recorder::of(u);
    char text[128];
    std::snprintf(text, sizeof text, "geo c%u %g %g %g %g", column, a, b, c, d);
    r.log.push_back(text);
    r.give(out, {});
  };
  m.report_access = [](void* u, uint16_t, uint16_t column, uint8_t cls, uint64_t rows, uint64_t base) {
    Recorder::of(u).reports.push_back("c" + std::to_string(column) + " class " + std::to_string(cls) + " " +
                                      std::to_string(rows) + "/" + std::to_string(base));
  };
  return m;
}

class IndexLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { events_ = new EventsDb(1500); }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;

  void SetUp() override {
    recorder_.rows = &events_->rows();
    manager_ = recording_manager(&recorder_);
  }

  RunOutcome run(const std::string& text, IndexManager* manager) {
    Query q(text, &events_->db().schema);
    EXPECT_TRUE(q.ok()) << text;
    if (!q.ok()) return {};
    ExecContext context = events_->context();
    context.index_manager = manager;
    return pull_all(q.pipeline(), context);
  }

  Recorder recorder_;
  ZeqIndexManager manager_{};
};
EventsDb* IndexLookupTest::events_ = nullptr;

std::string kind_list(int from, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i > 0 ? ", \"k" : "\"k") + std::to_string(from + i) + "\"";
  return out + "]";
}

std::string many_ors(int disjuncts, int per_list) {
  std::string out;
  for (int i = 0; i < disjuncts; ++i) {
    out += (i > 0 ? " or kind in " : "kind in ") + kind_list(i * per_list, per_list);
  }
  return out;
}

std::string equality_chain(const char* joint, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? joint : std::string()) + "kind = \"k" + std::to_string(i % 7) + "\"";
  return out;
}

std::vector<std::string> chain_seeks(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("eq c2 k" + std::to_string(i % 7));
  return out;
}

struct LookupCase {
  std::string where;
  std::set<uint16_t> indexed;
  std::set<uint16_t> refused;
  std::vector<std::string> seeks;
};

TEST_F(IndexLookupTest, ConditionsAskForTheirSeeksAndKeepTheScansRows) {
  const std::set<uint16_t> all{kAmount, kKind, kNote};
  const std::vector<LookupCase> cases = {
      {"kind = \"k3\"", all, {}, {"eq c2 k3"}},
      {"\"k3\" = kind", all, {}, {"eq c2 k3"}},
      {"amount > 400", all, {}, {"range c1 400 -"}},
      {"400 > amount", all, {}, {"range c1 - 400"}},
      {"amount <= 12.5", all, {}, {"range c1 - 12.5"}},
      {"amount between 250 and 251", all, {}, {"range c1 250 251"}},
      {"amount != 400", all, {}, {}},
      {"amount = none", all, {}, {}},
      {"kind = \"k3\"", {kAmount}, {}, {}},
      {"kind = \"k3\"", all, {kKind}, {}},
      // Two bounds on one column are one range, in either order.
      {"amount > 3 and amount < 9", all, {}, {"range c1 3 9"}},
      {"amount < 9 and amount > 3", all, {}, {"range c1 3 9"}},
      {"kind = \"k1\" and amount >= 3 and kind != \"k2\" and amount <= 9", all, {}, {"range c1 3 9"}},
      // A refused pair is no lookup; the sides are then tried one by one.
      {"amount > 3 and amount < 9", all, {kAmount}, {}},
      {"kind = \"k3\" and amount > 400", all, {}, {"eq c2 k3", "range c1 400 -"}},
      {"kind = \"k3\" and amount > 400", {kAmount}, {}, {"range c1 400 -"}},
      {"kind = \"k3\" and amount > 400", all, {kKind}, {"range c1 400 -"}},
      // Equalities on one column under or are one in-list lookup.
      {"kind = \"k3\" or kind = \"k5\" or kind in [\"k1\", \"k2\"]", all, {}, {"in c2 n=4"}},
      {"kind in [\"k1\", \"k4\"]", all, {}, {"in c2 n=2"}},
      {"kind in [from events where [id <= 3] show [kind]]", all, {}, {"in c2 n=3"}},
      {"kind = \"k1\" or amount > 900", all, {}, {"eq c2 k1", "range c1 900 -"}},
      {"kind = \"k1\" or amount > 900", {kKind}, {}, {"eq c2 k1"}},
      {"kind in " + kind_list(0, 256) + " or kind = \"k1\"", all, {}, {"in c2 n=256", "eq c2 k1"}},
      {many_ors(16, 16), all, {}, {"in c2 n=256"}},
      {many_ors(16, 17), all, {}, std::vector<std::string>(16, "in c2 n=17")},
      {many_ors(17, 17), all, {}, {}},
      // Large conditions: a long list is one seek; a long or of equalities
      // past 256 values and 16 disjuncts is none; a long and asks each side.
      {"kind in " + kind_list(0, 5000), all, {}, {"in c2 n=5000"}},
      {equality_chain(" or ", 300), all, {}, {}},
      {equality_chain(" and ", 40), all, {}, chain_seeks(40)},
      {"contains(note, \"n1\")", all, {}, {"contains c4 n1"}},
      {"like(note, \"n1%\")", all, {}, {"affix c4 n1 0"}},
      {"like(note, \"%1\")", all, {}, {"affix c4 1 1"}},
      {"like(note, \"%n%1%\")", all, {}, {"contains c4 n"}},
      {"like(note, \"%n4%n%4%\")", all, {}, {"contains c4 n4"}},
      {"like(note, \"%%\")", all, {}, {}},
      {"like(note, \"n1%\", typos: 1)", all, {}, {}},
  };
  for (const LookupCase& c : cases) {
    const std::string text = "from events where [" + c.where + "]";
    const RunOutcome plain = run(text, nullptr);
    ASSERT_EQ(plain.code, ErrorCode::none) << text << ": " << thread_last_error().message;
    recorder_.indexed = c.indexed;
    recorder_.refused = c.refused;
    recorder_.log.clear();
    const RunOutcome served = run(text, &manager_);
    ASSERT_EQ(served.code, ErrorCode::none) << text << ": " << thread_last_error().message;
    EXPECT_EQ(served.rows, plain.rows) << text;
    EXPECT_EQ(recorder_.log, c.seeks) << text;
    EXPECT_EQ(recorder_.live_streams, 0) << text;
  }
}

TEST_F(IndexLookupTest, AnOrWhoseLastSideHasNoIndexClosesTheStreamsItOpened) {
  recorder_.indexed = {kKind, kAmount};
  const RunOutcome plain = run("from events where [kind = \"k1\" or amount > 900 or note = \"n7\"]", nullptr);
  const RunOutcome served = run("from events where [kind = \"k1\" or amount > 900 or note = \"n7\"]", &manager_);
  EXPECT_EQ(served.rows, plain.rows);
  EXPECT_EQ(recorder_.log, (std::vector<std::string>{"eq c2 k1", "range c1 900 -"}));
  EXPECT_EQ(recorder_.live_streams, 0);
}

TEST_F(IndexLookupTest, AManagerThatOffersNoStreamLeavesTheScan) {
  recorder_.indexed = {kKind, kAmount};
  recorder_.offer_nothing = true;
  const RunOutcome plain = run("from events where [kind = \"k3\" and amount > 400]", nullptr);
  const RunOutcome served = run("from events where [kind = \"k3\" and amount > 400]", &manager_);
  EXPECT_EQ(served.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(served.rows, plain.rows);
  EXPECT_EQ(recorder_.log.size(), 2u);
}

TEST_F(IndexLookupTest, ARunReportsWhatTheLookupDelivered) {
  recorder_.indexed = {kKind};
  const RunOutcome served = run("from events where [kind = \"k3\" and amount > 400]", &manager_);
  ASSERT_EQ(served.code, ErrorCode::none);
  const auto k3 = recorder_.rows_where([](const EventRow& e) { return e.kind == 3; });
  ASSERT_EQ(recorder_.reports.size(), 1u);
  EXPECT_EQ(recorder_.reports[0], "c2 class 0 " + std::to_string(k3.size()) + "/1500");
  // A combination has no class: nothing to report.
  recorder_.indexed = {kKind, kAmount};
  recorder_.reports.clear();
  ASSERT_EQ(run("from events where [kind = \"k3\" and amount > 400]", &manager_).code, ErrorCode::none);
  EXPECT_TRUE(recorder_.reports.empty());
}

TEST_F(IndexLookupTest, AStreamThatGoesBackFailsTheRun) {
  recorder_.indexed = {kKind};
  recorder_.descending = true;
  const RunOutcome served = run("from events where [kind = \"k3\"]", &manager_);
  EXPECT_EQ(served.code, ErrorCode::invalid_argument);
  EXPECT_NE(
      std::string(thread_last_error().message).find("of table " + std::to_string(events_->table()) + " went from"),
      std::string::npos)
      << thread_last_error().message;
  EXPECT_EQ(recorder_.live_streams, 0);
  // Under a union the same.
  recorder_.indexed = {kKind, kAmount};
  EXPECT_EQ(run("from events where [kind = \"k3\" or amount > 900]", &manager_).code, ErrorCode::invalid_argument);
  EXPECT_EQ(run("from events where [kind = \"k3\" and amount > 400]", &manager_).code, ErrorCode::invalid_argument);
  EXPECT_EQ(recorder_.live_streams, 0);
}

// The rows a lookup hands on count against the work budget, as a scan's do.
TEST_F(IndexLookupTest, TheWorkBudgetCountsTheCandidates) {
  recorder_.indexed = {kKind};
  Query q("from events where [kind = \"k3\"]", &events_->db().schema);
  ASSERT_TRUE(q.ok());
  const uint64_t k3 = recorder_.rows_where([](const EventRow& e) { return e.kind == 3; }).size();
  ExecContext context = events_->context();
  context.index_manager = &manager_;
  context.work_budget = k3;
  RunOutcome r = pull_all(q.pipeline(), context);
  EXPECT_EQ(r.code, ErrorCode::none);
  EXPECT_EQ(r.rows.size(), k3);
  context.work_budget = 5;
  r = pull_all(q.pipeline(), context);
  EXPECT_EQ(r.code, ErrorCode::query_budget_exceeded);
  EXPECT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(recorder_.live_streams, 0);
}

TEST_F(IndexLookupTest, EveryRefusalEndsWellOrOutOfMemoryAndLeavesNothing) {
  recorder_.indexed = {kKind, kAmount};
  for (const char* text : {"from events where [kind = \"k3\" and amount > 400]",
                           "from events where [kind = \"k3\" or amount > 900 or kind in [\"k1\", \"k2\"]]",
                           "from events where [kind = \"k1\" or kind = \"k2\"] take 5"}) {
    const RunOutcome whole = run(text, &manager_);
    ASSERT_EQ(whole.code, ErrorCode::none) << text;
    Query q(text, &events_->db().schema);
    ASSERT_TRUE(q.ok());
    ExecContext context = events_->context();
    context.index_manager = &manager_;
    const uint32_t refused = refusal::each_refusal([&] { return pull_all(q.pipeline(), context); },
                                                   [&](const RunOutcome& r, uint32_t n) {
                                                     // A refused combining stage only loses the lookup.
                                                     if (r.code == ErrorCode::none) {
                                                       EXPECT_EQ(r.rows, whole.rows) << text << " run " << n;
                                                     } else {
                                                       EXPECT_EQ(r.code, ErrorCode::out_of_memory)
                                                           << text << " run " << n;
                                                     }
                                                     EXPECT_EQ(recorder_.live_streams, 0) << text << " run " << n;
                                                   });
    EXPECT_GT(refused, 3u) << text;
    EXPECT_EQ(events_->rows_db().rowmap(events_->table()).version->pins, 0) << text;
  }
}

// A manager of the engine's own answers with a table scan through the hook.
TEST_F(IndexLookupTest, AnEngineStreamThroughAHookComesBackAsItWas) {
  ZeqIndexManager m{};
  m.can_use = [](void*, uint16_t, uint16_t column, uint32_t) { return column == kKind; };
  m.seek_equal = [](ZeqRowStream* out, void*, uint16_t table, uint16_t, const ZeqValue*, uint64_t) {
    *out = engine_stream_for_host(open_table_scan(table, nullptr));
  };
  // Two scans united, and two scans opened and closed again when the last
  // side finds no index.
  for (const char* text : {"from events where [kind = \"k3\" or kind = \"k4\"]",
                           "from events where [kind = \"k3\" or kind = \"k4\" or amount > 990]"}) {
    const RunOutcome plain = run(text, nullptr);
    const RunOutcome served = run(text, &m);
    ASSERT_EQ(served.code, ErrorCode::none) << text;
    EXPECT_EQ(served.rows, plain.rows) << text;
  }
  Query q("from events where [kind = \"k3\" and amount > 400]", &events_->db().schema);
  ASSERT_TRUE(q.ok());
  ExecContext context = events_->context();
  context.index_manager = &m;
  const RunOutcome whole = pull_all(q.pipeline(), context);
  ASSERT_EQ(whole.code, ErrorCode::none);
  refusal::each_refusal([&] { return pull_all(q.pipeline(), context); },
                        [&](const RunOutcome& r, uint32_t n) {
                          if (r.code == ErrorCode::none) {
                            EXPECT_EQ(r.rows, whole.rows) << n;
                          } else {
                            EXPECT_EQ(r.code, ErrorCode::out_of_memory) << n;
                          }
                        });
}

#if !defined(NDEBUG)
// Engine streams under a combining stage must ascend too: a debug build stops
// at the first one that goes back.
struct Backwards {
  uint64_t next = 9;
};
RowStream backwards_stream(Backwards* b) {
  return RowStream{b,
                   [](void* state, RowContext&, uint64_t* row) {
                     Backwards& s = *static_cast<Backwards*>(state);
                     if (s.next == 0) return false;
                     *row = s.next--;
                     return true;
                   },
                   nullptr};
}

void drain_backwards(bool intersection) {
  RowContext context;
  Backwards a;
  Backwards b;
  RowStream inputs[2] = {backwards_stream(&a), backwards_stream(&b)};
  RowStream s = intersection ? open_id_intersection(inputs[0], inputs[1], nullptr) : open_id_union(inputs, 2, nullptr);
  uint64_t row = 0;
  while (stream_next(s, context, &row)) {
  }
  close_stream(s);
}

TEST(CombiningStagesDeathTest, AnInputThatGoesBackStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(drain_backwards(true), "an intersection input went back");
  EXPECT_DEATH(drain_backwards(false), "a union input went back");
}
#endif

TEST(LikeLiteralSpan, TakesTheFixedPartAnIndexCanServe) {
  struct Case {
    const char* pattern;
    uint8_t kind;
    const char* span;
  };
  const Case cases[] = {
      {"abc%", 1, "abc"},     {"abc", 1, "abc"},   {"ab%c%", 1, "ab"},
      {"%abc", 2, "abc"},     {"%a%bc", 2, "bc"},  {"%abc%def%", 3, "abc"},
      {"%ab%cde%", 3, "cde"}, {"%abc%", 3, "abc"}, {"%%", 0, ""},
      {"%", 0, ""},           {"", 0, ""},         {"%%%", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string p = c.pattern;
    const LikeSpan s = like_literal_span(p.data(), p.size());
    EXPECT_EQ(s.kind, c.kind) << p;
    if (s.kind != 0) {
      EXPECT_EQ(p.substr(s.offset, s.length), c.span) << p;
    }
  }
}

// A table with a geo-point column and no rows: the boxes the geographic tests ask for.
TEST(GeoLookups, BoxesReachTheManagerOrdered) {
  rowtest::RowDb db;
  const uint16_t table = rowtest::add_table(db.d(), "places", kIdRuleManual, {{"id", 1}, {"pos", 13}});
  ASSERT_TRUE(db.commit().ok());
  ExecContext context;
  context.database = &db.d();
  context.catalog_holder = &db.d().catalog;
  context.schema = &db.d().schema;
  db.rowmap(table);
  context.tables = db.d().rowmaps.rowmaps;
  context.table_ids = reinterpret_cast<int16_t*>(db.d().rowmaps.table_ids);
  context.table_count = static_cast<uint32_t>(db.d().rowmaps.count);
  Recorder recorder;
  std::vector<EventRow> none;
  recorder.rows = &none;
  recorder.indexed = {1};
  ZeqIndexManager manager = recording_manager(&recorder);
  context.index_manager = &manager;
  const struct {
    const char* where;
    const char* seek;
  } cases[] = {
      {"pos within [lat: [20, 10] lon: [40, 30]]", "geo c1 10 20 30 40"},
      {"pos near [center: [90, 15] radius: 1113.2]", "geo c1 89.99 90.01 -345 375"},
      // The sphere's degree is 111,194.9 m: a circle wider than a degree
      // reaches past the box of 111,320 m degrees. At latitude 60 the
      // circle's widest longitude is asin(sin(d / R) / cos 60).
      {"pos near [center: [0, 15] radius: 111320]", "geo c1 -1.00112 1.00112 13.9989 16.0011"},
      {"pos near [center: [60, 10] radius: 1_000_000]", "geo c1 51.0068 68.9932 -8.2181 28.2181"},
      {"pos inside [[0, 5] [3, -1] [1, 1]]", "geo c1 0 3 -1 5"},
  };
  for (const auto& c : cases) {
    Query q(std::string("from places where [") + c.where + "]", &db.d().schema);
    ASSERT_TRUE(q.ok()) << c.where;
    recorder.log.clear();
    EXPECT_EQ(pull_all(q.pipeline(), context).code, ErrorCode::none) << c.where;
    EXPECT_EQ(recorder.log, std::vector<std::string>{c.seek}) << c.where;
  }
  EXPECT_EQ(recorder.live_streams, 0);
}

}  // namespace
}  // namespace zeq::test
