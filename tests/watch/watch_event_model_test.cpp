// The events of random transactions against a model of the rules: rows
// inserted, changed in watched and unwatched columns, deleted, inserted and
// deleted in one transaction, changed twice; watches with a condition, with
// a columns list, with an event mask. The model keeps the rows before and
// after each transaction and the order in which the transaction first
// touched them. Also the mass limits and a rolled-back transaction.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "watch_host_fixture.h"

namespace zeq::watchtest {
namespace {

// Applies the same random inserts, changes and deletes to a table and to a map of rows, and after
// each commit compares the reported events with those worked out from the map.
// create_table_and_watches and kWatches describe the same watches and must be changed together.
// expect_row_events judges one row from its state before and after the transaction, and the test
// calls it in the order rows were first touched, so the order of events is checked too. The
// remaining tests use fixed rows to pin down single rules.
struct Row {
  int a = 0;
  int b = 0;
  std::string s;
};

// Column bits: id 0, a 1, b 2, s 3.
struct ModelWatch {
  const char* name;
  // Without a condition every row belongs to the watch.
  std::optional<bool (*)(const Row&)> condition;
  // The columns of the condition joined with those of the columns list: xs tests s and lists a, so
  // its mask is 8 + 2 = 10.
  uint64_t mask;
  uint8_t kinds;  // bit kind - 1; 0 all
};

bool a_high(const Row& r) { return r.a > 50; }
bool s_is_x(const Row& r) { return r.s == "x"; }

// The order is that of the watch/create statements, because the events of one row are expected in
// it. The kinds 8 | 16 of gone stand for left and deleted.
const ModelWatch kWatches[] = {
    {"high", a_high, 1u << 1, 0},
    {"bees", std::nullopt, 1u << 2, 0},
    {"xs", s_is_x, (1u << 1) | (1u << 3), 0},
    {"gone", a_high, 1u << 1, 8 | 16},
};

// Bit 0 is never set, since the id of a row does not change. A row that differs in a and s gives 2
// + 8 = 10.
uint64_t changed_bits(const Row& x, const Row& y) {
  return (x.a != y.a ? 2u : 0u) | (x.b != y.b ? 4u : 0u) | (x.s != y.s ? 8u : 0u);
}

// An empty optional means that the row does not exist on that side. With both sides empty no kind
// is set, which covers a row inserted and deleted in one transaction.
void expect_row_events(std::vector<Event>& out, uint64_t id, const std::optional<Row>& before,
                       const std::optional<Row>& after) {
  for (const ModelWatch& w : kWatches) {
    auto holds = [&](const Row& r) { return !w.condition.has_value() || (*w.condition)(r); };
    uint32_t kind = 0;
    uint64_t changed = 0;
    if (!before.has_value()) {
      if (after.has_value() && holds(*after)) kind = 1;
    } else if (!after.has_value()) {
      if (holds(*before)) kind = 5;
    } else {
      const bool was = holds(*before);
      const bool is = holds(*after);
      // Crossing the condition's edge is reported whatever columns changed, and such an event
      // carries no changed bits.
      if (!was && is) kind = 2;
      if (was && !is) kind = 4;
      if (was && is) {
        // For high, a row going from a 60, b 1 to a 70, b 2 has the bits 6, and 6 & 2 leaves 2: a
        // changed event. Had b alone changed, 4 & 2 is 0 and there is no event.
        changed = changed_bits(*before, *after) & w.mask;
        if (changed != 0) kind = 3;
      }
    }
    // Kind 0 must be tested first, as kind - 1 would wrap and make the shift undefined. For gone,
    // 24 >> 3 is odd, so kind 4 passes, while 24 >> 2 is even, so kind 3 is dropped.
    if (kind == 0 || (w.kinds != 0 && (w.kinds >> (kind - 1) & 1) == 0)) continue;
    out.push_back(ev(w.name, "t", kind, id, kind == 3 ? changed : 0));
  }
}

std::string row_text(const Row& r) {
  return "a: " + std::to_string(r.a) + " b: " + std::to_string(r.b) + " s: \"" + r.s + "\"";
}

void create_table_and_watches(WatchDb& w) {
  w.ok("table/create t [id: number [autoincrement] a: number b: number s: text]");
  w.ok("insert t [a: 0 b: 0 s: \"keep\"]");  // row 1 is never deleted: ids are never handed out again
  w.ok("watch/create high [from t where [a > 50]]");
  w.ok("watch/create bees [from t] [columns: b]");
  w.ok("watch/create xs [from t where [s = \"x\"]] [columns: a]");
  w.ok("watch/create gone [from t where [a > 50]] [on: left deleted]");
}

TEST(WatchEventModel, RandomTransactionsGiveTheModelsEvents) {
  WatchDb w;
  create_table_and_watches(w);
  // Starts with the row that the set-up inserted, so the map is never empty and any_row always has
  // something to pick.
  std::map<uint64_t, Row> rows{{1, Row{0, 0, "keep"}}};
  uint64_t next_id = 2;
  // The fixed seed repeats the same run. pick takes a remainder instead of using a standard
  // distribution, whose results may differ between libraries.
  std::mt19937 random(20261228);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  auto any_row = [&]() -> uint64_t {
    auto it = rows.begin();
    std::advance(it, pick(static_cast<int>(rows.size())));
    return it->first;
  };
  for (int txn = 0; txn < 120; ++txn) {
    const std::map<uint64_t, Row> before = rows;
    std::vector<uint64_t> touched;
    // Only the first touch places a row in the order; later changes to it leave its position
    // alone.
    auto touch = [&](uint64_t id) {
      if (std::find(touched.begin(), touched.end(), id) == touched.end()) touched.push_back(id);
    };
    ASSERT_EQ(zeq_batch_begin(w.db()), 0) << w.message();
    const int ops = 1 + pick(6);
    for (int op = 0; op < ops; ++op) {
      const int what = pick(10);
      if (what < 3) {
        // Braces evaluate their values from left to right, so the three draws keep a fixed order.
        // With a from 0 to 100, about half of the rows pass a > 50.
        Row r{pick(101), pick(4), pick(2) == 0 ? "x" : "y"};
        w.ok("insert t [" + row_text(r) + "]");
        rows[next_id] = r;
        touch(next_id++);
      } else if (what < 8) {
        const uint64_t id = any_row();
        // The new value may equal the old one. The row still counts as touched, and the model then
        // finds no changed bits for it.
        Row& r = rows[id];
        std::string set;
        switch (pick(4)) {
          case 0:
            r.a = pick(101);
            set = "a: " + std::to_string(r.a);
            break;
          case 1:
            r.b = pick(4);
            set = "b: " + std::to_string(r.b);
            break;
          case 2:
            r.s = pick(2) == 0 ? "x" : "y";
            set = "s: \"" + r.s + "\"";
            break;
          default:
            r.a = pick(101);
            r.b = pick(4);
            set = "a: " + std::to_string(r.a) + " b: " + std::to_string(r.b);
        }
        w.ok("change t [" + set + "] where [id = " + std::to_string(id) + "]");
        touch(id);
      } else if (rows.size() > 1) {
        uint64_t id = any_row();
        // Picking the row that must stay uses up the operation without a statement.
        if (id == 1) continue;
        w.ok("delete t where [id = " + std::to_string(id) + "]");
        rows.erase(id);
        touch(id);
      }
    }
    ASSERT_EQ(zeq_commit(w.db()), 0) << w.message();
    std::vector<Event> expected;
    for (uint64_t id : touched) {
      const auto b = before.find(id);
      const auto a = rows.find(id);
      expect_row_events(expected, id, b == before.end() ? std::nullopt : std::optional<Row>(b->second),
                        a == rows.end() ? std::nullopt : std::optional<Row>(a->second));
    }
    const std::vector<Event> got = w.events();
    ASSERT_EQ(got, expected) << "transaction " << txn;
    for (const Event& e : got) ASSERT_TRUE(e.reserved_zero) << e;
  }
}

TEST(WatchEventModel, UnwatchedColumnAloneGivesNoEventAndAWatchedOneItsBit) {
  WatchDb w;
  w.ok("table/create t [id: number [autoincrement] a: number b: number note: text]");
  w.ok("insert t [a: 60 b: 1 note: \"n\"]");
  w.ok("watch/create high [from t where [a > 50]] [columns: b]");
  // note is neither in the condition nor in the list. The list is empty afterwards.
  w.ok("change t [note: \"other\"] where [id = 1]");
  EXPECT_TRUE(w.events().empty());
  w.ok("change t [b: 2] where [id = 1]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("high", "t", 3, 1, 1u << 2)}));
  // a is not listed but is read by the condition, so it is watched as well. 60 to 70 stays inside,
  // which makes it a change and not an entry.
  w.ok("change t [a: 70] where [id = 1]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("high", "t", 3, 1, 1u << 1)}));
}

TEST(WatchEventModel, InsertedAndDeletedInOneTransactionGivesNothing) {
  WatchDb w;
  w.ok("table/create t [id: number [autoincrement] a: number]");
  w.ok("insert t [a: 1]");
  w.ok("watch/create all_rows [from t]");
  ASSERT_EQ(zeq_batch_begin(w.db()), 0);
  w.ok("insert t [a: 2]");
  // Row 1 was inserted before the watch, so the row of this transaction has id 2. The watch has no
  // condition, so nothing but the row's absence on both sides can silence it.
  w.ok("change t [a: 3] where [id = 2]");
  w.ok("delete t where [id = 2]");
  ASSERT_EQ(zeq_commit(w.db()), 0) << w.message();
  EXPECT_TRUE(w.events().empty());
}

TEST(WatchEventModel, RowChangedTwiceKeepsItsFirstBeforeImage) {
  WatchDb w;
  w.ok("table/create t [id: number [autoincrement] a: number]");
  w.ok("insert t [a: 10]");
  w.ok("watch/create high [from t where [a > 50]]");
  ASSERT_EQ(zeq_batch_begin(w.db()), 0);
  // This step crosses 50 and the next does not. Comparing only the last step, 60 to 70, would give
  // changed.
  w.ok("change t [a: 60] where [id = 1]");
  w.ok("change t [a: 70] where [id = 1]");
  ASSERT_EQ(zeq_commit(w.db()), 0);
  // Outside before the transaction, inside after it: entered, not changed.
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("high", "t", 2, 1)}));
}

TEST(WatchEventModel, MassLimitsTenAndDefaultOverFiveHundredRows) {
  WatchDb w;
  w.ok("table/create t [id: number [autoincrement] a: number]");
  std::string rows;
  for (int i = 0; i < 500; ++i) rows += "[a: " + std::to_string(i) + "] ";
  w.ok("insert t [" + rows + "]");
  w.ok("watch/create small [from t] [limit: 10]");
  w.ok("watch/create wide [from t]");
  w.ok("change t [a: 1000] where [a >= 0]");
  const std::vector<Event> got = w.events();
  // 500 rows exceed the limit of 10, so small gives one event of kind 6 with id 0; wide stays
  // within the default limit and gives 500.
  ASSERT_EQ(got.size(), 501u);
  EXPECT_EQ(got[0], ev("small", "t", 6, 0));
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].watch, "wide");
    EXPECT_EQ(got[i].kind, 3u);
    EXPECT_EQ(got[i].changed, 2u);
  }
}

TEST(WatchEventModel, MoreRowsThanTheDefaultLimitGiveAll) {
  WatchDb w;
  w.ok("table/create t [id: number [autoincrement] a: number]");
  std::string rows;
  for (int i = 0; i < 1001; ++i) rows += "[a: 1] ";
  w.ok("insert t [" + rows + "]");
  w.ok("watch/create wide [from t]");
  w.ok("watch/create big [from t] [limit: 5000]");
  w.ok("change t [a: 2] where [a = 1]");
  const std::vector<Event> got = w.events();
  // One event for wide, which is past the default limit, and 1001 for big.
  ASSERT_EQ(got.size(), 1002u);
  EXPECT_EQ(got[0], ev("wide", "t", 6, 0));
  EXPECT_EQ(got[1], ev("big", "t", 3, 1, 2u));
}

TEST(WatchEventModel, RollbackReportsNothingAndKeepsTheLastEvents) {
  WatchDb w;
  w.ok("table/create t [id: number [autoincrement] a: number]");
  w.ok("watch/create all_rows [from t]");
  w.ok("insert t [a: 1]");
  const std::vector<Event> last{ev("all_rows", "t", 1, 1)};
  EXPECT_EQ(w.events(), last);
  ASSERT_EQ(zeq_batch_begin(w.db()), 0);
  w.ok("change t [a: 5] where [id = 1]");
  ASSERT_EQ(zeq_rollback(w.db()), 0);
  EXPECT_EQ(w.events(), last);
  // The rolled-back change left nothing in the capture.
  w.ok("insert t [a: 2]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("all_rows", "t", 1, 2)}));
}

TEST(WatchEventModel, WatchCreatedByAnotherProcessIsEvaluatedAfterRefresh) {
  WatchDb w;
  w.ok("table/create t [id: number [autoincrement] a: number]");
  w.ok("insert t [a: 1]");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZeqDb* other = zeq_open(w.path().c_str());
    const int64_t r = other == nullptr ? -1 : zeq_dsl_exec(other, "watch/create all_rows [from t]", -1);
    if (other != nullptr) zeq_close(other);
    // _exit skips the destructors and exit handlers that the child inherited, which would
    // otherwise act on the parent's fixture. The child reports through its exit status, as a test
    // failure recorded in it would not reach the parent.
    _exit(r == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Brings the other process's watch into this handle before the change is made.
  ASSERT_GE(zeq_refresh(w.db()), 0) << w.message();
  w.ok("change t [a: 2] where [id = 1]");
  EXPECT_EQ(w.events(), (std::vector<Event>{ev("all_rows", "t", 3, 1, 2u)}));
}

}  // namespace
}  // namespace zeq::watchtest
