// The events of a commit as a host receives them through zeq.h: random
// transactions checked against a model of the rows, the mass limits, the
// on-commit callback's read-only handle, rollbacks, and a watch created by
// another process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../storage/file_test_support.h"
#include "../support/memory_limit.h"
#include "zeq.h"

namespace {

using zeq::filetest::ScratchDir;

// Runs statements through the C API and compares the event list of the last commit with the
// expected one. exec runs a statement, and events_of fetches the list as raw 160-byte records and
// unpacks them into Event. The kinds are 1 inserted, 2 entered, 3 changed, 4 left, 5 deleted and 6
// for a watch past its limit, which names no single row. One test derives its expectations from a
// map of rows kept beside the table, the others state them outright. Each test opens a database of
// its own, so they share no state.
struct Event {
  std::string watch;
  std::string table;
  uint64_t id = 0;
  uint32_t kind = 0;
  uint64_t changed = 0;
  bool operator==(const Event&) const = default;
};

// Lets a failed comparison print the events in words. It stands in the namespace of Event so that
// gtest finds it by argument lookup.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.watch << "/" << e.table << " kind " << e.kind << " id " << e.id << " changed " << e.changed;
}

// The events of the last commit, each record checked for its zeroed bytes.
std::vector<Event> events_of(ZeqDb* db) {
  // A null block with room for 0 asks for the count alone.
  const int32_t count = zeq_watch_events(db, nullptr, 0);
  EXPECT_GE(count, 0) << zeq_last_error_message(db);
  // One record more than needed, filled with 0xAB. The spare record shows a write past the end,
  // and the fill shows reserved bytes that were left unset. A negative count is taken as 0 for the
  // size.
  std::vector<uint8_t> block(static_cast<size_t>(count > 0 ? count : 0) * 160 + 160, 0xAB);
  const int32_t again = zeq_watch_events(db, block.data(), count);
  EXPECT_EQ(again, count);
  std::vector<Event> out;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* r = block.data() + static_cast<size_t>(i) * 160;
    Event e;
    // The two names fill 65 bytes each, from 0 and from 65. strnlen keeps the read inside the
    // field if no NUL is found.
    e.watch.assign(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 65));
    e.table.assign(reinterpret_cast<const char*>(r + 65), strnlen(reinterpret_cast<const char*>(r + 65), 65));
    // The numbers are copied out instead of read through a cast pointer, which would break the
    // aliasing rules. They lie at 136, 144 and 152; the gaps at 130 to 135 and 148 to 151 are the
    // reserved bytes.
    std::memcpy(&e.id, r + 136, 8);
    std::memcpy(&e.kind, r + 144, 4);
    std::memcpy(&e.changed, r + 152, 8);
    for (int b = 130; b < 136; ++b) EXPECT_EQ(r[b], 0) << "reserved byte " << b;
    for (int b = 148; b < 152; ++b) EXPECT_EQ(r[b], 0) << "reserved byte " << b;
    out.push_back(e);
  }
  // Past the copied records nothing is touched.
  EXPECT_EQ(block[static_cast<size_t>(count) * 160], 0xAB);
  return out;
}

// A failed ASSERT returns from this function only, so the calling test goes on after it. The
// length is passed here, while the direct calls pass -1 for text that ends in a NUL.
void exec(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text << ": " << zeq_last_error_message(db);
}

struct Db {
  ScratchDir dir;
  std::string path = dir.file("w.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  Db() { EXPECT_NE(db, nullptr); }
  // The body runs before the members are destroyed, so the handle is closed while its directory
  // still exists.
  ~Db() { zeq_close(db); }
};

// ---- A model of the rows and of three watches -----------------------------------------

struct Row {
  int a = 0;
  int b = 0;
  std::string s;
};

struct ModelWatch {
  const char* name;
  uint64_t column_mask;  // columns a (1), b (2), s (3)
  // Bit kind - 1 stands for a kind, so entered and left are 2 + 8 = 10.
  uint8_t event_mask;    // 0: every kind
  bool (*holds)(const Row&);
};

// Listed in the order of the watch/create statements, which is also the order of the events of one
// row. The column mask of w3 never decides anything, because its event mask lets no changed event
// through.
const ModelWatch kWatches[] = {
    {"w1", 1u << 1, 0, [](const Row& r) { return r.a > 50; }},
    {"w2", 1u << 2, 0, [](const Row&) { return true; }},
    {"w3", (1u << 1) | (1u << 3), (1u << 1) | (1u << 3), [](const Row& r) { return r.a > 20 && r.s == "x"; }},
};

void add_event(std::vector<Event>& out, const ModelWatch& w, uint32_t kind, uint64_t id, uint64_t changed) {
  // For w3 the mask is 10: 10 >> 1 is odd, so entered passes, and 10 >> 0 is even, so inserted is
  // dropped. The kind must be at least 1 for the shift to be defined.
  if (w.event_mask != 0 && (w.event_mask >> (kind - 1) & 1) == 0) return;
  out.push_back(Event{w.name, "t", id, kind, changed});
}

// Goes row by row in the order of first touch, and within a row watch by watch. Only the two end
// states count; the steps between them are not looked at.
std::vector<Event> expected_events(const std::map<uint64_t, Row>& before, const std::map<uint64_t, Row>& after,
                                   const std::vector<uint64_t>& touched) {
  std::vector<Event> out;
  for (uint64_t id : touched) {
    const auto was = before.find(id);
    const auto now = after.find(id);
    for (const ModelWatch& w : kWatches) {
      // A row missing before and after was inserted and deleted in the same transaction and gives
      // nothing.
      if (was == before.end()) {
        if (now != after.end() && w.holds(now->second)) add_event(out, w, 1, id, 0);
        continue;
      }
      const bool in_before = w.holds(was->second);
      if (now == after.end()) {
        if (in_before) add_event(out, w, 5, id, 0);
        continue;
      }
      const bool in_now = w.holds(now->second);
      uint64_t changed = 0;
      if (was->second.a != now->second.a) changed |= 1u << 1;
      if (was->second.b != now->second.b) changed |= 1u << 2;
      if (was->second.s != now->second.s) changed |= 1u << 3;
      if (!in_before && in_now) add_event(out, w, 2, id, 0);
      if (in_before && !in_now) add_event(out, w, 4, id, 0);
      // The three tests exclude one another, so a row gives a watch at most one event. Only the
      // watched bits are reported: for w1, a change of both a and b has the bits 6 and is reported
      // as 2.
      if (in_before && in_now && (changed & w.column_mask) != 0) add_event(out, w, 3, id, changed & w.column_mask);
    }
  }
  return out;
}

TEST(WatchEvents, RandomTransactionsMatchTheModel) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] a: number b: number s: text]");
  exec(d.db, "watch/create w1 [from t where [a > 50]]");
  exec(d.db, "watch/create w2 [from t] [columns: b]");
  exec(d.db, "watch/create w3 [from t where [a > 20 and s = \"x\"]] [on: entered left]");
  std::mt19937 rng(20261228);
  std::map<uint64_t, Row> rows;
  // Counts up only, as a deleted row's id is not used again.
  uint64_t next_id = 1;
  const char* texts[] = {"x", "y"};
  for (int txn = 0; txn < 60; ++txn) {
    const std::map<uint64_t, Row> before = rows;
    std::vector<uint64_t> touched;
    auto touch = [&](uint64_t id) {
      // Keeps the first position of a row that is touched more than once.
      for (uint64_t t : touched) {
        if (t == id) return;
      }
      touched.push_back(id);
    };
    ASSERT_EQ(zeq_batch_begin(d.db), 0);
    const int ops = 1 + static_cast<int>(rng() % 6);
    for (int op = 0; op < ops; ++op) {
      const uint32_t pick = rng() % 10;
      // An empty table forces an insert. Every row may be deleted here, and the remainder by
      // rows.size() further down needs at least one. Otherwise 3 picks in 10 insert, 2 change a, 2
      // change b, 1 changes s and 2 delete.
      if (pick < 3 || rows.empty()) {
        Row r{static_cast<int>(rng() % 100), static_cast<int>(rng() % 3), texts[rng() % 2]};
        exec(d.db, "insert t [[a: " + std::to_string(r.a) + " b: " + std::to_string(r.b) + " s: \"" + r.s + "\"]]");
        rows[next_id] = r;
        touch(next_id++);
        continue;
      }
      auto it = rows.begin();
      std::advance(it, rng() % rows.size());
      // The id is copied out because the delete erases the iterator's element, and touch still
      // needs the id after that.
      const uint64_t id = it->first;
      const std::string where = " where [id = " + std::to_string(id) + "]";
      if (pick < 5) {
        it->second.a = static_cast<int>(rng() % 100);
        exec(d.db, "change t [a: " + std::to_string(it->second.a) + "]" + where);
      } else if (pick < 7) {
        it->second.b = static_cast<int>(rng() % 3);
        exec(d.db, "change t [b: " + std::to_string(it->second.b) + "]" + where);
      } else if (pick < 8) {
        it->second.s = texts[rng() % 2];
        exec(d.db, "change t [s: \"" + it->second.s + "\"]" + where);
      } else {
        exec(d.db, "delete t" + where);
        rows.erase(it);
      }
      touch(id);
    }
    ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
    // The vectors are compared whole, so a wrong order fails as well as a wrong event. Stopping at
    // the first mismatch keeps the transaction number meaningful.
    ASSERT_EQ(events_of(d.db), expected_events(before, rows, touched)) << "transaction " << txn;
  }
}

TEST(WatchEvents, TwoLimitsOverFiveHundredRows) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number]");
  std::string insert = "insert t [";
  for (int i = 0; i < 500; ++i) insert += "[n: 1]";
  exec(d.db, insert + "]");
  exec(d.db, "watch/create small [from t where [n > 0]] [limit: 10]");
  exec(d.db, "watch/create wide [from t where [n > 0]]");
  // n goes from 1 to 2, both inside n > 0, so each row is a change and not an entry.
  exec(d.db, "change/all t [n: 2]");
  const std::vector<Event> events = events_of(d.db);
  ASSERT_EQ(events.size(), 501u);
  EXPECT_EQ(events[0], (Event{"small", "t", 0, 6, 0}));
  for (size_t i = 1; i < events.size(); ++i) {
    // Index 0 is taken by the single event of small, so the event at index i is that of row i.
    EXPECT_EQ(events[i], (Event{"wide", "t", i, 3, 1u << 1})) << i;
  }
}

TEST(WatchEvents, LimitZeroMeansAThousandRows) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number]");
  std::string insert = "insert t [";
  for (int i = 0; i < 1001; ++i) insert += "[n: 1]";
  exec(d.db, insert + "]");
  exec(d.db, "watch/create default [from t]");
  exec(d.db, "watch/create large [from t] [limit: 5000]");
  exec(d.db, "change/all t [n: 3]");
  const std::vector<Event> events = events_of(d.db);
  // The watch without a limit is one row past 1000 and gives one event; the other gives one for
  // each of the 1001 rows.
  ASSERT_EQ(events.size(), 1002u);
  EXPECT_EQ(events[0], (Event{"default", "t", 0, 6, 0}));
  EXPECT_EQ(events[1], (Event{"large", "t", 1, 3, 1u << 1}));
  EXPECT_EQ(events[1001], (Event{"large", "t", 1001, 3, 1u << 1}));
}

TEST(WatchEvents, CountAndCopyOfTheEventList) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number]");
  exec(d.db, "watch/create w [from t]");
  exec(d.db, "insert t [[n: 1] [n: 2] [n: 3]]");
  EXPECT_EQ(zeq_watch_events(d.db, nullptr, 0), 3);
  std::vector<uint8_t> two(2 * 160);
  EXPECT_EQ(zeq_watch_events(d.db, two.data(), 2), 3);  // the count, two of them copied
  uint64_t id = 0;
  // The second record starts at 160 and its id lies 136 bytes into it.
  std::memcpy(&id, two.data() + 160 + 136, 8);
  EXPECT_EQ(id, 2u);
  // Null is accepted only with room for 0. Null with room for a record, and a negative room, are
  // refused with the code negated.
  EXPECT_EQ(zeq_watch_events(d.db, nullptr, 1), -10001);
  EXPECT_EQ(zeq_watch_events(d.db, two.data(), -1), -10001);
  // A commit that changes no watched row leaves the list empty.
  exec(d.db, "table/create other [id: number [autoincrement] n: number]");
  exec(d.db, "insert other [[n: 1]]");
  EXPECT_EQ(zeq_watch_events(d.db, nullptr, 0), 0);
}

TEST(WatchEvents, RollbackReportsNothingAndKeepsThePreviousList) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number]");
  exec(d.db, "watch/create w [from t]");
  exec(d.db, "insert t [[n: 1]]");
  ASSERT_EQ(zeq_watch_events(d.db, nullptr, 0), 1);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  exec(d.db, "insert t [[n: 2]]");
  exec(d.db, "watch/drop w");
  ASSERT_EQ(zeq_rollback(d.db), 0);
  // Still the event of the first insert: neither the rolled-back insert nor the drop replaced the
  // list.
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"w", "t", 1, 1, 0}}));
  // The dropped watch came back with the rollback, and the rolled-back row
  // is not reported by the next commit.
  exec(d.db, "insert t [[n: 3]]");
  // The new row has id 2, the number the rolled-back row had held, and kind 1 shows that the watch
  // is in force again.
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"w", "t", 2, 1, 0}}));
}

TEST(WatchEvents, AWatchCreatedInTheTransactionSeesItsRows) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number]");
  exec(d.db, "insert t [[n: 1]]");
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  exec(d.db, "watch/create w [from t where [n > 1]]");
  exec(d.db, "change t [n: 5] where [id = 1]");
  exec(d.db, "insert t [[n: 7]]");
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  // The watch is judged at the commit against the rows as they were before the transaction. Row 1
  // went from 1 to 5 and so entered, although it existed before the watch did; row 2 is new and
  // counts as inserted.
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"w", "t", 1, 2, 0}, {"w", "t", 2, 1, 0}}));
}

// Watches with one condition text are judged once a row; each still keeps
// its own columns, event kinds, limit and compile: one made after the table
// changed, and one whose condition fails on the row, go their own way.
TEST(WatchEvents, WatchesSharingAConditionKeepTheirOwnSettings) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number m: number]");
  exec(d.db, "insert t [[n: 1 m: 1] [n: 5 m: 1] [n: 5 m: 1]]");
  exec(d.db, "watch/create a [from t where [n > 2]]");
  exec(d.db, "watch/create b [from t where [n > 2]] [columns: m]");
  exec(d.db, "watch/create c [from t where [n > 2]] [on: left]");
  exec(d.db, "watch/create e [from t where [n > 2]] [limit: 1]");
  // Four watches exist by now and the fifth is made on the wider table, so one condition text is
  // shared across two shapes of the table.
  exec(d.db, "table/extend t [k: number]");
  exec(d.db, "watch/create f [from t where [n > 2]] [columns: k]");
  // The condition's cells do not change and row 2 stays inside. Only the watch that lists m,
  // column 2, has something to report.
  exec(d.db, "change t [m: 2] where [id = 2]");
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"b", "t", 2, 3, 1u << 2}}));
  // Rows 2 and 3 both leave. That is one row more than the limit of e, whose single event of kind
  // 6 comes before those of the rows, while the others report row by row.
  exec(d.db, "change t [n: 1 k: 4] where [id >= 2]");
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"e", "t", 0, 6, 0},
                                                 {"a", "t", 2, 4, 0},
                                                 {"b", "t", 2, 4, 0},
                                                 {"c", "t", 2, 4, 0},
                                                 {"f", "t", 2, 4, 0},
                                                 {"a", "t", 3, 4, 0},
                                                 {"b", "t", 3, 4, 0},
                                                 {"c", "t", 3, 4, 0},
                                                 {"f", "t", 3, 4, 0}}));
  // One row is within the limit of e again, so it reports normally. The watch restricted to left
  // stays silent on an entry.
  exec(d.db, "change t [n: 9] where [id = 1]");
  EXPECT_EQ(events_of(d.db),
            (std::vector<Event>{{"a", "t", 1, 2, 0}, {"b", "t", 1, 2, 0}, {"e", "t", 1, 2, 0}, {"f", "t", 1, 2, 0}}));
  exec(d.db, "change t [k: 8] where [id = 1]");
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"f", "t", 1, 3, 1u << 3}}));
}

// A row whose condition cells did not change keeps its answer without a
// second evaluation; a computed column's condition is judged afresh.
TEST(WatchEvents, UnchangedConditionCellsKeepTheAnswer) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number m: number c: number computed [n * 2]]");
  exec(d.db, "insert t [[n: 1 m: 1] [n: 5 m: 1]]");
  exec(d.db, "watch/create big [from t where [n > 2]] [columns: m]");
  exec(d.db, "watch/create twice [from t where [c > 4]] [columns: m]");
  // Row 1 has n 1 and c 2 and is outside both conditions; row 2 has n 5 and c 10 and is inside
  // both, so only it is reported.
  exec(d.db, "change t [m: 2] where [id >= 1]");
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"big", "t", 2, 3, 1u << 2}, {"twice", "t", 2, 3, 1u << 2}}));
  // n becomes 3 and c therefore 6, so row 1 enters both watches. m changed too, but an entry
  // carries no column bits.
  exec(d.db, "change t [n: 3 m: 3] where [id = 1]");
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"big", "t", 1, 2, 0}, {"twice", "t", 1, 2, 0}}));
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  exec(d.db, "change t [m: 4] where [id = 2]");
  // Renaming after the change makes the commit work with a column whose name differs from the one
  // the change was written under. The bit stays that of column 2.
  exec(d.db, "table/rename t.m t.mm");
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"big", "t", 2, 3, 1u << 2}, {"twice", "t", 2, 3, 1u << 2}}));
}

TEST(WatchEvents, AWatchFollowsAColumnRenamedInsideTheTransaction) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number m: number]");
  exec(d.db, "insert t [[n: 1 m: 1]]");
  exec(d.db, "watch/create w [from t] [columns: m]");
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  exec(d.db, "change t [m: 2] where [id = 1]");
  // One change lies on each side of the rename, so the value before the transaction was written
  // under the old name and the final one under the new. From 1 to 3 gives one event.
  exec(d.db, "table/rename t.m t.mm");
  exec(d.db, "change t [mm: 3] where [id = 1]");
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  const std::vector<Event> events = events_of(d.db);
  // The commit compiles the watch again over the new name: the same column,
  // whose value changed.
  EXPECT_EQ(events, (std::vector<Event>{{"w", "t", 1, 3, 1u << 2}}));
}

TEST(WatchEvents, AFailedCommitLeavesNothingForTheNextOne) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number [unique]]");
  exec(d.db, "watch/create w [from t]");
  exec(d.db, "insert t [[n: 1]]");
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  exec(d.db, "insert t [[n: 2]]");
  exec(d.db, "change t [n: 5] where [id = 1]");
  // The second row with n 2 is accepted by the statement; the unique rule is applied at the
  // commit, which fails with -10003.
  exec(d.db, "insert t [[n: 2]]");
  EXPECT_EQ(zeq_commit(d.db), -10003);
  // The list still describes the last commit that landed.
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"w", "t", 1, 1, 0}}));
  (void)zeq_rollback(d.db);
  // The same through a statement that commits on its own.
  EXPECT_EQ(zeq_dsl_exec(d.db, "insert t [[n: 1]]", -1), -10003);
  exec(d.db, "change t [n: 7] where [id = 1]");
  // A single event for row 1 and nothing for the refused rows: the capture of the failed commits
  // is gone.
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"w", "t", 1, 3, 1u << 1}}));
}

// A statement failing part way through a page counts toward the mass limit
// only the rows before the failing one: the rows after it were never about
// to change. Each case changes an unwatched cell of rows 1 to `earlier`,
// fails the update of rows 1 to 300 at one row, then enters `later` other
// rows into the watch; 100 rows are within its limit.
TEST(WatchEvents, AStatementFailingPartWayCountsOnlyTheRowsItReached) {
  struct Case {
    int earlier;
    int failing;
    int later;
    bool all;
  };
  // The count is the larger of earlier and failing - 1, as both ranges start at row 1 and a row
  // counts once, plus later. 29 + 71 is 100 and within the limit; 29 + 72 is 101 and past it.
  // Failing at row 101 gives 100 + 1, also past it. With 40 earlier rows, 40 + 60 is 100 again.
  const Case cases[] = {{0, 30, 71, false}, {0, 30, 72, true},   {0, 1, 100, false}, {0, 101, 1, true},
                        {0, 100, 1, false}, {20, 30, 71, false}, {20, 30, 72, true}, {40, 30, 60, false}};
  for (const Case& c : cases) {
    Db d;
    exec(d.db, "table/create t [id: number [autoincrement] n: number r: number [required] u: number]");
    std::string insert = "insert t [";
    for (int i = 0; i < 1000; ++i) insert += "[n: 1 r: 1]";
    exec(d.db, insert + "]");
    exec(d.db, "watch/create w [from t where [n > 1]] [limit: 100]");
    ASSERT_EQ(zeq_batch_begin(d.db), 0);
    // u is not watched, so these rows give no event of their own, but they do use up the limit.
    if (c.earlier > 0) exec(d.db, "change t [u: 5] where [id <= " + std::to_string(c.earlier) + "]");
    // The required column r gets none in exactly one row and 2 in the others, which places the
    // failure at the chosen id.
    const std::string failing = "change t [n: 2 r: either(id = " + std::to_string(c.failing) +
                                ", then: none, else: 2)] where [id <= 300]";
    // The statement fails by itself and leaves the transaction open, so the next change and the
    // commit still go through.
    ASSERT_EQ(zeq_dsl_exec(d.db, failing.c_str(), -1), -10004) << c.failing;
    // These rows lie clear of 1 to 300, so none of them is counted twice. n goes from 1 to 3 and
    // each row enters the watch.
    exec(d.db, "change t [n: 3] where [id > 500 and id <= " + std::to_string(500 + c.later) + "]");
    ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
    // Rows reached by the failed statement appear in no expected event, since their changes were
    // undone. They show only in whether the limit is passed.
    std::vector<Event> expected;
    if (c.all) {
      expected.push_back({"w", "t", 0, 6, 0});
    } else {
      for (int id = 501; id <= 500 + c.later; ++id) expected.push_back({"w", "t", static_cast<uint64_t>(id), 2, 0});
    }
    EXPECT_EQ(events_of(d.db), expected) << c.earlier << " rows, failing at " << c.failing << ", then " << c.later;
  }
}

// The callback stores what it sees here, and the test checks it after the statement has returned.
struct CallbackState {
  int calls = 0;
  int32_t count = 0;
  int64_t write = 0;
  int32_t rollback = 0;
  int32_t write_error = 0;
};

void on_commit(ZeqDb* db, void* user) {
  auto* state = static_cast<CallbackState*>(user);
  ++state->calls;
  state->count = zeq_watch_events(db, nullptr, 0);
  state->write = zeq_dsl_exec(db, "insert t [[n: 9]]", -1);
  // Read before the rollback is tried, so that the code is the one the write left.
  state->write_error = zeq_last_error(db);
  state->rollback = zeq_rollback(db);
}

TEST(WatchEvents, TheCallbackRunsAfterACommitWithEventsAndOnlyReads) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number]");
  exec(d.db, "watch/create w [from t where [n < 5]]");
  CallbackState state;
  ASSERT_EQ(zeq_on_commit(d.db, &on_commit, &state), 0);
  exec(d.db, "insert t [[n: 7]]");  // outside the condition: no event, no call
  // The commit itself landed. A commit without events does not call the host.
  EXPECT_EQ(state.calls, 0);
  exec(d.db, "insert t [[n: 1] [n: 2]]");
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.count, 2);
  EXPECT_EQ(state.write, -10007);
  EXPECT_EQ(state.write_error, 10007);
  EXPECT_EQ(state.rollback, -10007);
  // Takes the callback off the handle, because state is declared after d and is therefore
  // destroyed before the handle is closed.
  ASSERT_EQ(zeq_on_commit(d.db, nullptr, nullptr), 0);
  ZeqResult* r = zeq_dsl_open(d.db, "from t where [n = 9]", -1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(zeq_result_next(r), 0);  // the write inside the callback never landed
  zeq_result_close(r);
}

TEST(WatchEvents, AWatchMadeByAnotherProcessJudgesThisHandlesCommits) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number]");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file through a handle of its own and does not use the one inherited from
    // the parent.
    ZeqDb* other = zeq_open(d.path.c_str());
    const char* text = "watch/create far [from t where [n > 3]]";
    const int64_t made = other != nullptr ? zeq_dsl_exec(other, text, -1) : -1;
    zeq_close(other);
    // Leaves without running the inherited destructors, which would close the parent's database
    // and clear its directory. The exit status carries the result.
    _exit(made >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 1 tells that the refresh found a newer commit, the one that holds the watch.
  EXPECT_EQ(zeq_refresh(d.db), 1);
  exec(d.db, "insert t [[n: 1] [n: 4]]");
  // Only the row with n 4 meets n > 3, and it is the second one inserted.
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"far", "t", 2, 1, 0}}));
}

TEST(WatchEvents, AWatchMadeByAnotherProcessIsTakenInByTheNextWrite) {
  Db d;
  exec(d.db, "table/create t [id: number [autoincrement] n: number]");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZeqDb* other = zeq_open(d.path.c_str());
    const int64_t made = other != nullptr ? zeq_dsl_exec(other, "watch/create far [from t]", -1) : -1;
    zeq_close(other);
    _exit(made >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child must have finished and succeeded by now, or the insert below could run before the
  // watch is in the file.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // No refresh: the write finds the newer commit and loads the view again.
  exec(d.db, "insert t [[n: 1]]");
  EXPECT_EQ(events_of(d.db), (std::vector<Event>{{"far", "t", 1, 1, 0}}));
}

// Memory refused at every point of the commit's evaluation: the commit
// either lands with its events whole, marked as not all kept, or turned into
// "all"; or it fails with its code and the file keeps the rows as they were.
TEST(WatchEvents, RefusedMemoryNeverLosesEventsSilently) {
  // Tries 21 sizes, from no spare memory to 160 KiB in steps of 8 KiB. Every round starts with a
  // new database, as the commit may land in one and fail in the next.
  for (uint64_t headroom = 0; headroom <= 160 * 1024; headroom += 8 * 1024) {
    Db d;
    exec(d.db, "table/create t [id: number [autoincrement] n: number]");
    std::string insert = "insert t [";
    for (int i = 0; i < 300; ++i) insert += "[n: 1]";
    exec(d.db, insert + "]");
    exec(d.db, "watch/create w [from t where [n > 0]]");
    int calls = 0;
    // Registered after the set-up statements, so only the commit under test can raise the count.
    ASSERT_EQ(zeq_on_commit(
                  d.db, [](ZeqDb*, void* user) { ++*static_cast<int*>(user); }, &calls),
              0);
    ASSERT_EQ(zeq_batch_begin(d.db), 0);
    exec(d.db, "change/all t [n: 2]");
    int32_t committed = 0;
    {
      // The limit lasts for the commit alone. The set-up before it and the checks after it may
      // allocate freely.
      zeq::testing::ScopedMemoryLimit limit(headroom);
      committed = zeq_commit(d.db);
    }
    if (committed != 0) {
      EXPECT_LT(committed, 0);
      // A failed commit keeps the earlier list, which is empty here because the rows were inserted
      // before the watch was made.
      EXPECT_EQ(zeq_watch_events(d.db, nullptr, 0), 0) << "a failed commit reports no event";
      (void)zeq_rollback(d.db);
      // Opens the file afresh, so that the rows come from what is stored and not from the memory
      // of the handle that failed. No row may have the new value.
      ZeqDb* again = zeq_open(d.path.c_str());
      ASSERT_NE(again, nullptr);
      ZeqResult* r = zeq_dsl_open(again, "from t where [n = 2]", -1);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(zeq_result_next(r), 0) << "headroom " << headroom;
      zeq_result_close(r);
      zeq_close(again);
      continue;
    }
    EXPECT_EQ(calls, 1) << "the host hears of every commit with events, kept or not";
    const int32_t count = zeq_watch_events(d.db, nullptr, 0);
    // The commit landed but its events did not fit. The host gets a code and a message instead of
    // a shortened list, which it could take for a full one.
    if (count < 0) {
      EXPECT_EQ(count, -40002);
      EXPECT_STREQ(zeq_last_error_message(d.db),
                   "the events of the last commit could not all be kept: re-read the watched tables");
      continue;
    }
    const std::vector<Event> events = events_of(d.db);
    // The list must hold every row or be the single event that stands for all of them. A number in
    // between would mean that rows were dropped unannounced.
    const bool whole = events.size() == 300;
    const bool all = events.size() == 1 && events[0] == (Event{"w", "t", 0, 6, 0});
    EXPECT_TRUE(whole || all) << "headroom " << headroom << ": " << events.size() << " events";
  }
}

}  // namespace
