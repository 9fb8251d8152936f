// The commit-time unique check: random transactions of inserts, updates and
// deletes that free values and take them again, against a reference over the
// normalised values (Python decimal and the committed case folding), with
// and without the handle's key filters; the edge cases of the check as one
// table with its two messages; the id fast path's judgement of rows found
// through the ranges; tables of many pages met through filters that are
// warm, stale after a rollback, or stale after a commit the check did not
// see; refused allocations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "database/commit_unique_check.h"
#include "table/id_rules.h"
#include "table/refusal_support.h"
#include "table/row_test_support.h"
#include "table/unique_oracle.h"

namespace zeq {
namespace {

using namespace rowtest;
using namespace uoracle::model;

const char* const kNames[] = {"id", "code", "tag", "amount", "a", "b", "note"};
constexpr char kGroupMessage[] =
    "composite unique constraint violated: this combination of column values already exists";

std::string column_message(const char* name) {
  return std::string("unique constraint violated on column '") + name + "': value already exists";
}

// One table's model: the live rows and, for the open transaction, which rows
// are new and which columns of old rows it rewrote.
struct TableModel {
  uint16_t t = 0;
  std::map<uint64_t, ModelRow> live;
  std::set<uint64_t> fresh;
  std::map<uint64_t, uint64_t> marked;  // row -> changed-columns mask (all ones: whole row)
  std::set<uint64_t> group_marked;
};

struct CommitModel {
  RowDb db;
  uoracle::Pools pools;
  std::mt19937_64 rng;
  TableModel u, m;  // u: automatic ids, unique columns and a group; m: writer-given ids, a unique name
  TxnState txn;
  std::vector<TxnUpdateEntry> entries;

  explicit CommitModel(uint64_t seed) : rng(seed) {
    u.t = add_model_table(db);
    m.t = add_table(db.d(), "m", kIdRuleManual,
                    {{"id", code_of(ColumnType::number)}, {"name", code_of(ColumnType::text32), kColumnFlagUnique}});
  }
  ~CommitModel() { mem_free(txn.updates); }

  std::pair<Cell, std::string> random_cell(uint16_t c, bool number) {
    const uint32_t pick = rng() % 10;
    if (pick == 0) return {none(), ""};
    if (pick == 1) return {empty(), ""};
    if (number) {
      const size_t i = rng() % 8;  // few values: repeats are frequent
      return {pools.numbers[i], pools.number_canon[i]};
    }
    const size_t i = rng() % 24;
    return {pools.texts[i], c == kTag ? pools.text_raw[i] : pools.text_fold[i]};
  }

  void begin() {
    for (TableModel* tm : {&u, &m}) {
      tm->fresh.clear();
      tm->marked.clear();
      tm->group_marked.clear();
    }
    txn.touched_count = 0;
    txn.update_count = 0;
    for (TableModel* tm : {&u, &m}) {
      const RowMapVersion* v = db.rowmap(tm->t).version;
      txn.touched[txn.touched_count++] = TxnTouchedTable{tm->t, v != nullptr ? v->covered : 0};
    }
  }

  void note_update(TableModel& tm, uint64_t row, uint64_t mask, bool whole, bool group) {
    if (txn.update_count == txn.update_capacity) {
      const uint32_t grown = txn.update_capacity == 0 ? 64 : txn.update_capacity * 2;
      txn.updates = static_cast<TxnUpdateEntry*>(mem_realloc(txn.updates, grown * sizeof(TxnUpdateEntry)));
      txn.update_capacity = grown;
    }
    txn.updates[txn.update_count++] = TxnUpdateEntry{row, tm.t, mask, static_cast<uint8_t>(whole),
                                                     static_cast<uint8_t>(group)};
    tm.marked[row] |= whole ? ~uint64_t{0} : mask;
    if (group) tm.group_marked.insert(row);
  }

  void insert_u() {
    ModelRow row;
    row.cells.resize(kColumns);
    row.canon.resize(kColumns);
    row.cells[kId] = empty();
    for (uint16_t c = 1; c < kColumns; ++c)
      std::tie(row.cells[c], row.canon[c]) = random_cell(c, c == kAmount || c == kB);
    Outcome<uint64_t> r = db.append(u.t, row.cells);
    ASSERT_TRUE(r.status.ok());
    u.live[r.value] = row;
    u.fresh.insert(r.value);
  }
  void insert_m() {
    ModelRow row;
    const uint64_t id = 1 + rng() % 40;
    row.cells = {u64_cell(id), Cell{}};
    row.canon = {"=" + std::to_string(id), ""};
    std::tie(row.cells[1], row.canon[1]) = random_cell(1, false);
    Outcome<uint64_t> r = db.append(m.t, row.cells);
    ASSERT_TRUE(r.status.ok());
    m.live[r.value] = row;
    m.fresh.insert(r.value);
  }
  void update(TableModel& tm) {
    if (tm.live.empty()) return;
    auto it = std::next(tm.live.begin(), static_cast<long>(rng() % tm.live.size()));
    ModelRow next = it->second;
    const uint16_t columns = static_cast<uint16_t>(next.cells.size());
    uint64_t mask = 0;
    for (uint16_t c = 1; c < columns; ++c) {
      if (rng() % 3 != 0) continue;
      std::tie(next.cells[c], next.canon[c]) = random_cell(c, &tm == &u && (c == kAmount || c == kB));
      if (next.canon[c] != it->second.canon[c] || rng() % 4 == 0) mask |= uint64_t{1} << c;
    }
    Row stored;
    ASSERT_TRUE(db.read(tm.t, it->first, &stored).ok());
    next.cells[0] = stored[0];
    ASSERT_TRUE(db.update(tm.t, it->first, next.cells).ok());
    const bool whole = rng() % 8 == 0;
    const bool group = &tm == &u && (whole || (mask & kGroup) != 0);
    if (mask != 0 || whole) note_update(tm, it->first, mask, whole, group);
    it->second = next;
  }
  void remove(TableModel& tm) {
    if (tm.live.empty()) return;
    auto it = std::next(tm.live.begin(), static_cast<long>(rng() % tm.live.size()));
    ASSERT_TRUE(db.remove(tm.t, it->first).ok());
    tm.live.erase(it);
  }

  // Whether a row the transaction wrote repeats another live row's key.
  static bool repeats(const TableModel& tm, const std::function<std::string(const ModelRow&)>& key,
                      const std::function<bool(uint64_t)>& written) {
    for (auto& [x, rx] : tm.live) {
      const std::string kx = key(rx);
      if (kx.empty() || !written(x)) continue;
      for (auto& [y, ry] : tm.live) {
        if (y != x && key(ry) == kx) return true;
      }
    }
    return false;
  }

  // The expected message, or "" when the transaction is sound.
  std::string expected(uint8_t enforce) {
    for (TableModel* tm : {&u, &m}) {
      const uint16_t columns = tm == &u ? kColumns : 2;
      for (uint16_t c = 0; c < columns; ++c) {
        const bool unique = tm == &u ? (c == kCode || c == kTag || c == kAmount) : c == 1;
        const bool id = tm == &m && c == 0;
        if (!(id || (enforce && unique))) continue;
        auto written = [&](uint64_t r) {
          if (tm->fresh.count(r)) return true;
          auto mk = tm->marked.find(r);
          return !id && mk != tm->marked.end() && ((mk->second >> c) & 1) != 0;
        };
        if (repeats(
                *tm, [c](const ModelRow& r) { return r.canon[c]; }, written)) {
          return column_message(tm == &u ? kNames[c] : (c == 0 ? "id" : "name"));
        }
      }
      if (tm == &u && enforce) {
        auto group_key = [](const ModelRow& r) {
          return r.canon[kA].empty() || r.canon[kB].empty() ? std::string() : r.canon[kA] + "|" + r.canon[kB];
        };
        auto written = [&](uint64_t r) { return tm->fresh.count(r) != 0 || tm->group_marked.count(r) != 0; };
        if (repeats(*tm, group_key, written)) return kGroupMessage;
      }
    }
    return "";
  }
};

TEST(CommitUnique, RandomTransactionsAgreeWithTheReference) {
  uint32_t refused = 0;
  uint32_t committed = 0;
  for (uint64_t seed : {1u, 2u, 3u}) {
    CommitModel cm(seed);
    // The third run keeps the handle's filters over every round: committed
    // and rolled-back rounds alike must leave none that hides a key.
    UniqueKeyCache cache;
    UniqueKeyCache* used = seed == 3 ? &cache : nullptr;
    auto saved_u = cm.u.live;
    auto saved_m = cm.m.live;
    for (int round = 0; round < 40; ++round) {
      auto txn = std::make_unique<Txn>(cm.db.d());
      cm.begin();
      const int ops = 2 + static_cast<int>(cm.rng() % 8);
      for (int i = 0; i < ops; ++i) {
        const uint32_t op = cm.rng() % 10;
        if (op < 3) cm.insert_u();
        else if (op < 5) cm.insert_m();
        else if (op < 8) cm.update(cm.rng() % 3 ? cm.u : cm.m);
        else cm.remove(cm.rng() % 2 ? cm.u : cm.m);
        if (::testing::Test::HasFatalFailure()) return;
      }
      const uint8_t enforce = cm.rng() % 4 != 0;
      const std::string want = cm.expected(enforce);
      PageSource pages = txn_batch_pages(cm.txn);
      UniqueCheckReport report;
      const int32_t got = check_unique_at_commit(cm.db.d(), cm.txn, enforce, &pages, &report, used);
      EXPECT_EQ(got, want.empty() ? 0 : -10003) << "seed " << seed << " round " << round << " " << want;
      EXPECT_EQ(std::string(report.message), want);
      if (got == 0) {
        txn->finish();
        ASSERT_TRUE(cm.db.commit().ok());
        saved_u = cm.u.live;
        saved_m = cm.m.live;
        ++committed;
      } else {
        EXPECT_EQ(report.code, ErrorCode::already_exists);
        txn->rollback();
        cm.u.live = saved_u;
        cm.m.live = saved_m;
        ++refused;
      }
    }
    unique_cache_free(&cache);
  }
  EXPECT_GT(refused, 5u);
  EXPECT_GT(committed, 5u);
}

// ---- Edge cases ---------------------------------------------------------------------

struct EdgeDb {
  RowDb db;
  uint16_t t = 0;
  TxnState txn;
  std::vector<TxnUpdateEntry> updates;
  UniqueKeyCache* cache = nullptr;
  EdgeDb(uint8_t id_rule) {
    t = add_table(db.d(), "e", id_rule,
                  {{"id", code_of(ColumnType::number)},
                   {"name", code_of(ColumnType::text16), kColumnFlagUnique},
                   {"exact", code_of(ColumnType::text16), kColumnFlagUnique | kColumnFlagExact},
                   {"g1", code_of(ColumnType::text16)},
                   {"g2", code_of(ColumnType::number)}});
    db.table(t).unique_group = (1u << 3) | (1u << 4);
  }
  uint64_t add(Row row) {
    while (row.size() < db.table(t).column_count) row.push_back(empty());
    Outcome<uint64_t> r = db.append(t, row);
    EXPECT_TRUE(r.status.ok());
    return r.value;
  }
  void begin() {
    txn = TxnState{};
    txn.touched[0] = TxnTouchedTable{t, db.rowmap(t).version->covered};
    txn.touched_count = 1;
    updates.clear();
  }
  void updated(uint64_t row, uint64_t mask, bool group) { updates.push_back(TxnUpdateEntry{row, t, mask, 0, group}); }
  std::pair<int32_t, std::string> check(uint8_t enforce) {
    txn.updates = updates.data();
    txn.update_count = static_cast<uint32_t>(updates.size());
    PageSource pages = txn_batch_pages(txn);
    UniqueCheckReport report;
    const int32_t got = check_unique_at_commit(db.d(), txn, enforce, &pages, &report, cache);
    txn.updates = nullptr;
    return {got, report.message};
  }
};

Cell num(uint64_t v) {
  Cell c{0, Bytes(8)};
  store_u64_le(8, c.bytes.data(), 0, decimal64_from_parts(0, v, 0));
  return c;
}

TEST(CommitUnique, EdgeCasesAndTheirMessages) {
  struct Case {
    const char* what;
    uint8_t rule;
    uint8_t enforce;
    std::function<void(EdgeDb&)> transaction;  // after the stored rows A/x/k,1 and B/y/k,2
    std::string message;
  };
  const std::string name = column_message("name");
  const std::string exact = column_message("exact");
  const std::string id = column_message("id");
  const std::vector<Case> cases = {
      {"two inserted rows with one value", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         e.add({empty(), text("new")});
         e.add({empty(), text("NEW")});
       },
       name},
      {"a rewritten row frees its old value", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         ASSERT_TRUE(e.db.update(e.t, 0, {u64_cell(1), text("A2"), text("x"), text("k"), num(1)}).ok());
         e.updated(0, 1u << 1, false);
         e.add({empty(), text("a")});
       },
       ""},
      {"a rewritten row takes a stored value", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         ASSERT_TRUE(e.db.update(e.t, 0, {u64_cell(1), text("b"), text("x"), text("k"), num(1)}).ok());
         e.updated(0, 1u << 1, false);
       },
       name},
      {"stored repeats from before do not fail", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         e.add({empty(), text("z"), text("zz")});
       },
       ""},
      {"enforcement off checks nothing here", kIdRuleAuto, 0,
       [](EdgeDb& e) {
         e.add({empty(), text("a"), text("x"), text("k"), num(1)});
       },
       ""},
      {"enforcement off still checks given ids", kIdRuleManual, 0,
       [](EdgeDb& e) {
         e.add({u64_cell(2), text("q")});
       },
       id},
      {"case collides unless exact", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         e.add({empty(), text("c"), text("X")});
       },
       ""},
      {"exact collides on equal bytes", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         e.add({empty(), text("c"), text("y")});
       },
       exact},
      {"a group with a missing member is not checked", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         e.add({empty(), text("c"), text("c"), text("K"), none()});
       },
       ""},
      {"a group repeat", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         e.add({empty(), text("c"), text("c"), text("K"), num(2)});
       },
       kGroupMessage},
      {"a rewritten group frees its key", kIdRuleAuto, 1,
       [](EdgeDb& e) {
         ASSERT_TRUE(e.db.update(e.t, 1, {u64_cell(2), text("B"), text("y"), text("k"), num(3)}).ok());
         e.updated(1, 1u << 4, true);
         e.add({empty(), text("c"), text("c"), text("K"), num(2)});
       },
       ""},
      {"a deleted old row's id is free for a new row", kIdRuleManual, 1,
       [](EdgeDb& e) {
         ASSERT_TRUE(e.db.remove(e.t, 0).ok());
         e.add({u64_cell(1), text("again")});
       },
       ""},
      {"two new rows with one id", kIdRuleManual, 1,
       [](EdgeDb& e) {
         e.add({u64_cell(9), text("p")});
         e.add({u64_cell(9), text("q")});
       },
       id},
  };
  for (const Case& c : cases) {
    EdgeDb e(c.rule);
    const bool manual = c.rule == kIdRuleManual;
    e.add({manual ? u64_cell(1) : empty(), text("A"), text("x"), text("k"), num(1)});
    e.add({manual ? u64_cell(2) : empty(), text("B"), text("y"), text("k"), num(2)});
    if (std::string(c.what).find("repeats from before") != std::string::npos) {
      e.add({manual ? u64_cell(3) : empty(), text("a")});  // "A" twice, stored while nobody checked
    }
    ASSERT_TRUE(e.db.commit().ok());
    Txn txn(e.db.d());
    e.begin();
    c.transaction(e);
    auto [got, message] = e.check(c.enforce);
    EXPECT_EQ(got, c.message.empty() ? 0 : -10003) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    txn.rollback();
  }
}

// The id fast path counts an old row found through the ranges only when the
// transaction's own view still holds it live; new rows meet each other in
// the key set, and a new row whose page is already written out does not
// find itself.
TEST(CommitUnique, TheIdFastPathJudgesOldLiveRowsOnly) {
  EdgeDb e(kIdRuleManual);
  for (uint64_t id = 1; id <= 50; ++id) e.add({u64_cell(id), text("n" + std::to_string(id))});
  ASSERT_TRUE(e.db.commit().ok());
  Txn txn(e.db.d());
  e.begin();
  // Old row 4 (id 5) deleted in a page the transaction holds in memory only:
  // the file still has it live, the row map no longer has it.
  const RowMapEntry entry = *rowmap_get(e.db.rowmap(e.t), 4);
  std::vector<uint8_t> held(kPageBytes);
  ASSERT_TRUE(read_table_page(e.db.d().file, e.db.d().catalog, entry.page, held.size(), held.data()).ok());
  const uint32_t stride = load_u32_le(kPageBytes, held.data(), 2);
  held[64 + uint64_t{entry.slot} * stride] = 1;
  ASSERT_TRUE(rowmap_clear_entry(e.db.rowmap(e.t), 4).ok());
  e.txn.batch.slot_pages[0] = held.data();
  e.txn.batch.slot_page_numbers[0] = entry.page;
  e.txn.batch.slot_count = 1;
  e.add({u64_cell(5), text("five again")});
  e.add({u64_cell(51), text("new")});
  EXPECT_EQ(e.check(1).first, 0);
  e.add({u64_cell(6), text("six twice")});
  auto [got, message] = e.check(0);
  EXPECT_EQ(got, -10003);
  EXPECT_EQ(message, column_message("id"));
  txn.rollback();
}

// Rising ids noted by their writer are taken as distinct without a read, but
// only for the transaction and table named, without old rows, and while the
// row map still ends where the note says; everything else is checked in full.
TEST(CommitUnique, ANoteOfRisingIdsCoversOnlyWhatItNames) {
  EdgeDb e(kIdRuleManual);
  Txn txn(e.db.d());
  e.begin();
  e.add({u64_cell(1), text("a")});
  e.add({u64_cell(1), text("b")});
  const uint64_t covered = e.db.rowmap(e.t).version->covered;
  TxnState other;
  struct Case {
    const char* what;
    std::function<void()> note;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"no note", [] {}, -10003},
      {"the note as given", [&] { note_rising_ids(e.txn, e.t, covered); }, 0},
      {"another transaction", [&] { note_rising_ids(other, e.t, covered); }, -10003},
      {"another table", [&] { note_rising_ids(e.txn, static_cast<uint16_t>(e.t + 1), covered); }, -10003},
      {"rows added since", [&] { note_rising_ids(e.txn, e.t, covered - 1); }, -10003},
      {"withdrawn",
       [&] {
         note_rising_ids(e.txn, e.t, covered);
         withdraw_rising_ids();
       },
       -10003},
  };
  for (const Case& c : cases) {
    c.note();
    EXPECT_EQ(e.check(0).first, c.expected) << c.what;
    withdraw_rising_ids();
  }
  // The note speaks for the id column only.
  e.add({u64_cell(2), text("A")});
  note_rising_ids(e.txn, e.t, e.db.rowmap(e.t).version->covered);
  auto [got, message] = e.check(1);
  withdraw_rising_ids();
  EXPECT_EQ(got, -10003);
  EXPECT_EQ(message, column_message("name"));
  txn.rollback();

  // Old rows may hold a new id: the note is passed over.
  EdgeDb old(kIdRuleManual);
  old.add({u64_cell(7), text("x")});
  ASSERT_TRUE(old.db.commit().ok());
  Txn second(old.db.d());
  old.begin();
  old.add({u64_cell(7), text("y")});
  note_rising_ids(old.txn, old.t, old.db.rowmap(old.t).version->covered);
  EXPECT_EQ(old.check(0).first, -10003);
  withdraw_rising_ids();
  second.rollback();
}

// A table of several pages under writer-given ids: the check must meet rows
// stored long ago (on its first page), rows the transaction deleted or
// rewrote, and repeats among many new rows that span pages.
TEST(CommitUnique, ManyPagesMeetTheirOldestRows) {
  constexpr uint64_t kStored = 1200;
  constexpr uint64_t kNew = 600;
  EdgeDb e(kIdRuleManual);
  // A long text makes rows wide, so that a few hundred rows fill a page.
  ASSERT_TRUE(schema_add_column(&e.db.d().schema, "e", "pad", code_of(ColumnType::text1024)).ok());
  const Cell g = text("g");
  const Cell pad = text(std::string(300, 'p'));
  for (uint64_t i = 0; i < kStored; ++i) {
    e.add({u64_cell(i + 1), i == 0 ? none() : text("n" + std::to_string(i)), text("e" + std::to_string(i)), g, num(i),
           pad});
  }
  ASSERT_TRUE(e.db.commit().ok());
  const RowMapEntry first = *rowmap_get(e.db.rowmap(e.t), 1);
  const RowMapEntry last = *rowmap_get(e.db.rowmap(e.t), kStored - 1);
  ASSERT_NE(first.page, last.page);  // the early rows are on another page than the new ones
  auto fresh = [&](uint64_t k) {
    return Row{
        u64_cell(100000 + k), text("f" + std::to_string(k)), text("x" + std::to_string(k)), g, num(100000 + k), pad};
  };
  const std::string name = column_message("name");
  const std::string exact = column_message("exact");
  const std::string id = column_message("id");
  struct Case {
    const char* what;
    uint8_t enforce;
    std::function<void(EdgeDb&)> transaction;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a name of the first page, folded", 1,
       [&](EdgeDb& e) {
         e.add({u64_cell(50000), text("N5")});
       },
       name},
      {"an id of the first page", 1,
       [&](EdgeDb& e) {
         e.add({u64_cell(3), text("q")});
       },
       id},
      {"an id of the first page, enforcement off", 0,
       [&](EdgeDb& e) {
         e.add({u64_cell(2), text("n1")});
       },
       id},
      {"the last stored id", 1,
       [&](EdgeDb& e) {
         e.add({u64_cell(kStored), text("q")});
       },
       id},
      {"an exact column tells case apart", 1,
       [&](EdgeDb& e) {
         e.add({u64_cell(50000), text("q1"), text("E5")});
         e.add({u64_cell(50001), text("q2"), text("e6")});
       },
       exact},
      {"a group of the first page", 1,
       [&](EdgeDb& e) {
         e.add({u64_cell(50000), text("q"), text("q"), text("G"), num(4)});
       },
       kGroupMessage},
      {"an early row deleted in the transaction frees its values", 1,
       [&](EdgeDb& e) {
         ASSERT_TRUE(e.db.remove(e.t, 2).ok());
         e.add({u64_cell(3), text("N2"), text("e2"), g, num(2)});
       },
       ""},
      {"an early row rewritten frees its name and takes a new one", 1,
       [&](EdgeDb& e) {
         ASSERT_TRUE(e.db.update(e.t, 1, {u64_cell(2), text("moved"), text("e1"), g, num(1), pad}).ok());
         e.updated(1, 1u << 1, false);
         e.add({u64_cell(50000), text("n1")});
       },
       ""},
      {"a late row rewritten to an early row's name", 1,
       [&](EdgeDb& e) {
         ASSERT_TRUE(e.db.update(e.t, kStored - 1, {u64_cell(kStored), text("N3"), text("z"), g, num(0), pad}).ok());
         e.updated(kStored - 1, 1u << 1, false);
       },
       name},
      {"an id given up by reassignment is free, the id it took is not", 1,
       [&](EdgeDb& e) {
         Database& d = e.db.d();
         ASSERT_TRUE(reassign_row_id(d.file, d.header, d.catalog, d.schema, e.db.rowmap(e.t), e.t, 11, 900000).ok());
         e.add({u64_cell(11), text("eleven")});
         EXPECT_EQ(e.check(1).first, 0);
         e.add({u64_cell(900000), text("taken")});
       },
       id},
      {"new rows over pages repeat a name among themselves", 1,
       [&](EdgeDb& e) {
         for (uint64_t k = 0; k < kNew; ++k) e.add(fresh(k));
         e.add({u64_cell(200000), text("F17")});
       },
       name},
      {"new rows over pages repeat an id among themselves", 0,
       [&](EdgeDb& e) {
         for (uint64_t k = 0; k < kNew; ++k) e.add(fresh(k));
         e.add({u64_cell(100017), text("other")});
       },
       id},
      {"new rows over pages that repeat nothing", 1,
       [&](EdgeDb& e) {
         for (uint64_t k = 0; k < kNew; ++k) e.add(fresh(k));
       },
       ""},
      {"rows without a name meet neither each other nor the stored one", 1,
       [&](EdgeDb& e) {
         e.add({u64_cell(50000), none(), text("q1")});
         e.add({u64_cell(50001), none(), text("q2")});
       },
       ""},
      {"a transaction of deletes only", 1,
       [&](EdgeDb& e) {
         ASSERT_TRUE(e.db.remove(e.t, 5).ok());
         ASSERT_TRUE(e.db.remove(e.t, kStored - 2).ok());
       },
       ""},
  };
  // Without filters, then twice with one cache: the first pass builds the
  // filters (and some from images that roll back), the second meets them.
  UniqueKeyCache cache;
  for (int pass = 0; pass < 3; ++pass) {
    e.cache = pass == 0 ? nullptr : &cache;
    for (const Case& c : cases) {
      Txn txn(e.db.d());
      e.begin();
      c.transaction(e);
      auto [got, message] = e.check(c.enforce);
      EXPECT_EQ(got, c.message.empty() ? 0 : -10003) << c.what << " pass " << pass;
      EXPECT_EQ(message, c.message) << c.what << " pass " << pass;
      txn.rollback();
    }
  }
  EXPECT_GT(cache.pages_ruled_out, 0u) << "the filters were never used";
  unique_cache_free(&cache);
}

// A table of many pages whose filters are warm when a commit the check did
// not see (another writer's, as the check meets it) changes early pages: a
// value it wrote there is refused, a value it deleted or rewrote is free,
// and the folding and number rules hold through the filters.
TEST(CommitUnique, FiltersNeverOutliveTheImageTheyWereBuiltFrom) {
  constexpr uint64_t kStored = 1500;
  EdgeDb e(kIdRuleAuto);
  ASSERT_TRUE(schema_add_column(&e.db.d().schema, "e", "pad", code_of(ColumnType::text1024)).ok());
  ASSERT_TRUE(schema_add_column(&e.db.d().schema, "e", "qty", code_of(ColumnType::number)).ok());
  e.db.table(e.t).columns[6].flags = kColumnFlagUnique;
  const Cell pad = text(std::string(300, 'p'));
  auto qty = [](uint64_t coefficient, int32_t exponent) {
    Cell c{0, Bytes(8)};
    store_u64_le(8, c.bytes.data(), 0, decimal64_from_parts(0, coefficient, exponent));
    return c;
  };
  for (uint64_t i = 0; i < kStored; ++i) {
    e.add({empty(), text("n" + std::to_string(i)), text("e" + std::to_string(i)), text("g"), num(i), pad,
           qty(i * 10 + 5, -1)});
  }
  ASSERT_TRUE(e.db.commit().ok());
  ASSERT_GT(data_pages(e.db.d(), e.t).size(), 4u);
  UniqueKeyCache cache;
  e.cache = &cache;
  // One check of a fresh row.
  auto check_one = [&](Row row) {
    Txn txn(e.db.d());
    e.begin();
    row.resize(7, empty());
    row[5] = pad;
    e.add(row);
    auto result = e.check(1);
    txn.rollback();
    return result;
  };
  // The handle's first check reads plainly and builds nothing; the second
  // builds the filters.
  ASSERT_EQ(check_one({empty(), text("plain")}).first, 0);
  EXPECT_EQ(cache.index_count, 0u);
  ASSERT_EQ(check_one({empty(), text("warm")}).first, 0);
  const uint64_t ruled = cache.pages_ruled_out;
  ASSERT_EQ(check_one({empty(), text("warm2")}).first, 0);
  ASSERT_GT(cache.pages_ruled_out, ruled) << "a warm filter ruled no page out";

  // Commits the check does not see: row 3 takes a new name, row 4 goes, row
  // 5 gives its name up, row 6 takes a new amount.
  ASSERT_TRUE(
      e.db.update(e.t, 3, {u64_cell(4), text("Intruder"), text("e3"), text("g"), num(3), pad, qty(35, -1)}).ok());
  ASSERT_TRUE(e.db.remove(e.t, 4).ok());
  ASSERT_TRUE(
      e.db.update(e.t, 5, {u64_cell(6), text("renamed"), text("e5"), text("g"), num(5), pad, qty(55, -1)}).ok());
  ASSERT_TRUE(e.db.update(e.t, 6, {u64_cell(7), text("n6"), text("e6"), text("g"), num(6), pad, qty(90001, -1)}).ok());
  ASSERT_TRUE(e.db.commit().ok());

  const std::string name = column_message("name");
  const std::string amount = column_message("qty");
  struct Case {
    const char* what;
    Row row;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a name the unseen commit wrote, folded", {empty(), text("INTRUDER")}, name},
      {"a name the unseen commit deleted", {empty(), text("n4")}, ""},
      {"a name the unseen commit rewrote away", {empty(), text("N5")}, ""},
      {"a name of an untouched early page, folded", {empty(), text("N7")}, name},
      {"the last stored name", {empty(), text("n" + std::to_string(kStored - 1))}, name},
      {"an exact column tells case apart through the filters", {empty(), text("q"), text("E9")}, ""},
      {"an exact column still finds its own case", {empty(), text("q"), text("e9")}, column_message("exact")},
      {"an amount the unseen commit wrote, in another scale",
       {empty(), text("q"), empty(), empty(), empty(), empty(), qty(900010, -2)},
       amount},
      {"an amount of an early page, in another scale",
       {empty(), text("q"), empty(), empty(), empty(), empty(), qty(1050, -2)},
       amount},
      {"the amount the unseen commit gave up",
       {empty(), text("q"), empty(), empty(), empty(), empty(), qty(65, -1)},
       ""},
      {"a group of an early page", {empty(), text("q"), text("q"), text("G"), num(8)}, kGroupMessage},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      auto [got, message] = check_one(c.row);
      EXPECT_EQ(got, c.message.empty() ? 0 : -10003) << c.what << " pass " << pass;
      EXPECT_EQ(message, c.message) << c.what << " pass " << pass;
    }
  }
  // A page the transaction holds is judged by the transaction's image of it,
  // never by the filter of the stored one: here row 10's name is rewritten
  // in the held image alone.
  {
    Txn txn(e.db.d());
    e.begin();
    e.add({empty(), text("held"), empty(), empty(), empty(), pad, empty()});
    const RowMapEntry at = *rowmap_get(e.db.rowmap(e.t), 10);
    std::vector<uint8_t> held(kPageBytes);
    ASSERT_TRUE(read_table_page(e.db.d().file, e.db.d().catalog, at.page, held.size(), held.data()).ok());
    DataPageHead head;
    read_data_page_head(held, &head);
    uint8_t* row = held.data() + kPageHeadBytes + uint64_t{at.slot} * head.stride;
    const CellView cell = read_row_cell(head.stride, row, e.db.table(e.t), &head.levels, 1, &head.blob_bits);
    ASSERT_TRUE(cell.status.ok() && cell.data != nullptr && cell.width >= 6);
    uint8_t* bytes = held.data() + (cell.data - held.data());
    const uint8_t word[] = {4, 0, 'H', 'E', 'L', 'D'};
    std::memcpy(bytes, word, sizeof word);
    e.txn.batch.slot_pages[0] = held.data();
    e.txn.batch.slot_page_numbers[0] = at.page;
    e.txn.batch.slot_count = 1;
    EXPECT_EQ(e.check(1).second, name);
    e.txn.batch.slot_count = 0;
    txn.rollback();
  }
  // Filters built under another layout (the unique column made exact since)
  // are dropped: the check judges by the new rule.
  e.db.table(e.t).columns[1].flags |= kColumnFlagExact;
  EXPECT_EQ(check_one({empty(), text("N7")}).first, 0);
  EXPECT_EQ(check_one({empty(), text("n7")}).second, name);
  unique_cache_free(&cache);
}

// A store of kept keys, answering exactly (forged: ruling every page out),
// as a stored index beside the file would.
struct ModelStore {
  struct Kept {
    uint16_t table, target;
    uint64_t shape;
    std::vector<PageStamp> pages;
    std::vector<std::set<uint64_t>> keys;
  };
  std::vector<Kept> kept;
  bool forged = false;
  uint64_t lookups = 0;
  static bool lookup(void* user, uint16_t table, uint16_t target, uint64_t shape, const uint64_t* hashes,
                     uint32_t count, StoredIndexAnswer* out) {
    auto* m = static_cast<ModelStore*>(user);
    for (const Kept& k : m->kept) {
      if (k.table != table || k.target != target || k.shape != shape) continue;
      ++m->lookups;
      out->count = static_cast<uint32_t>(k.pages.size());
      out->pages = static_cast<PageStamp*>(mem_alloc(sizeof(PageStamp) * (k.pages.size() + 1)));
      out->may_hold = static_cast<uint8_t*>(mem_alloc(k.pages.size() + 1));
      for (size_t p = 0; p < k.pages.size(); ++p) {
        out->pages[p] = k.pages[p];
        out->may_hold[p] = 0;
        for (uint32_t i = 0; i < count && !m->forged; ++i) out->may_hold[p] |= k.keys[p].count(hashes[i]) ? 1 : 0;
      }
      return true;
    }
    return false;
  }
  static void keep(void* user, uint16_t table, uint16_t target, uint64_t shape, const StoredKeysSeen& seen) {
    auto* m = static_cast<ModelStore*>(user);
    Kept k{table, target, shape, {}, {}};
    for (uint32_t p = 0; p < seen.page_count; ++p) {
      k.pages.push_back(seen.pages[p]);
      k.keys.emplace_back(seen.hashes + seen.firsts[p], seen.hashes + seen.firsts[p + 1]);
    }
    std::erase_if(m->kept, [&](const Kept& o) { return o.table == table && o.target == target; });
    m->kept.push_back(std::move(k));
  }
};

// A handle's first check keeps the keys of the pages it read; the first
// checks of later handles rule pages out through them, but only pages whose
// catalog entry still names the image the keys came from: a commit they did
// not see, an index that claims no page holds anything, change nothing of
// what is refused.
TEST(CommitUnique, StoredIndexSpeaksOnlyForTheImageItCameFrom) {
  constexpr uint64_t kStored = 1500;
  EdgeDb e(kIdRuleAuto);
  ASSERT_TRUE(schema_add_column(&e.db.d().schema, "e", "pad", code_of(ColumnType::text1024)).ok());
  const Cell pad = text(std::string(300, 'p'));
  for (uint64_t i = 0; i < kStored; ++i) {
    e.add({empty(), text("n" + std::to_string(i)), text("e" + std::to_string(i)), text("g"), num(i), pad});
  }
  ASSERT_TRUE(e.db.commit().ok());
  ASSERT_GT(data_pages(e.db.d(), e.t).size(), 4u);
  ModelStore store;
  // Each check as a fresh handle's first.
  uint64_t ruled = 0;
  uint64_t used = 0;
  auto check_one = [&](Row row) {
    UniqueKeyCache cache;
    cache.store = StoredIndexStore{&store, &ModelStore::lookup, &ModelStore::keep};
    e.cache = &cache;
    Txn txn(e.db.d());
    e.begin();
    row.resize(6, empty());
    row[5] = pad;
    e.add(row);
    auto result = e.check(1);
    txn.rollback();
    ruled += cache.pages_ruled_out;
    used += cache.stored_index_used;
    unique_cache_free(&cache);
    e.cache = nullptr;
    return result;
  };
  ASSERT_EQ(check_one({empty(), text("first"), text("first"), text("h"), num(1)}).first, 0);
  ASSERT_EQ(store.kept.size(), 3u) << "name, exact and the group";
  const std::string name = column_message("name");
  EXPECT_EQ(check_one({empty(), text("N7")}).second, name);
  EXPECT_EQ(check_one({empty(), text("fresh")}).first, 0);
  EXPECT_GT(ruled, 0u) << "the stored index ruled no page out";
  EXPECT_GT(used, 0u);
  // A commit the index did not see rewrites early pages.
  ASSERT_TRUE(e.db.update(e.t, 3, {u64_cell(4), text("Intruder"), text("e3"), text("g"), num(3), pad}).ok());
  ASSERT_TRUE(e.db.remove(e.t, 4).ok());
  ASSERT_TRUE(e.db.update(e.t, 5, {u64_cell(6), text("renamed"), text("e5"), text("g"), num(5), pad}).ok());
  ASSERT_TRUE(e.db.commit().ok());
  for (bool forged : {false, true}) {
    store.forged = forged;
    EXPECT_EQ(check_one({empty(), text("INTRUDER")}).second, name) << "forged " << forged;
    EXPECT_EQ(check_one({empty(), text("n4")}).first, 0) << "forged " << forged;
    EXPECT_EQ(check_one({empty(), text("N5")}).first, 0) << "forged " << forged;
    EXPECT_EQ(check_one({empty(), text("q"), text("q"), text("G"), num(2)}).second, kGroupMessage)
        << "forged " << forged;
  }
  EXPECT_GT(store.lookups, 0u);
}

TEST(CommitUnique, SortingMergesTheEntriesOfOneRow) {
  TxnState txn;
  std::vector<TxnUpdateEntry> entries = {{5, 2, 1, 0, 0}, {3, 1, 2, 0, 0}, {5, 2, 4, 0, 1}, {1, 2, 8, 1, 0},
                                         {3, 1, 2, 0, 0}, {0, 3, 0, 0, 0}, {2, 1, 16, 0, 0}};
  txn.updates = entries.data();
  txn.update_count = static_cast<uint32_t>(entries.size());
  sort_update_checks(txn);
  ASSERT_EQ(txn.update_count, 5u);
  const std::vector<std::tuple<uint16_t, uint64_t, uint64_t, uint8_t, uint8_t>> want = {
      {1, 2, 16, 0, 0}, {1, 3, 2, 0, 0}, {2, 1, 8, 1, 0}, {2, 5, 5, 0, 1}, {3, 0, 0, 0, 0}};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::make_tuple(entries[i].table_id, entries[i].row, entries[i].changed_columns, entries[i].whole_row,
                              entries[i].group),
              want[i]);
  }
  TableRecord table{};
  char message[kUniqueMessageBytes];
  ColumnRecord column{};
  std::memset(column.name, 'n', 64);  // a name that fills its field has no terminator
  table.columns = &column;
  table.column_count = 1;
  EXPECT_EQ(set_unique_violation_message(message, table, 0), column_message(std::string(64, 'n').c_str()).size());
  EXPECT_EQ(std::string(message), column_message(std::string(64, 'n').c_str()));
}

TEST(CommitUnique, RefusedAllocationsAnswer40002AndLeaveNothing) {
  EdgeDb e(kIdRuleManual);
  for (uint64_t id = 1; id <= 30; ++id)
    e.add({u64_cell(id), text("n" + std::to_string(id)), text("x"), text("k"), num(id)});
  ASSERT_TRUE(e.db.commit().ok());
  Txn txn(e.db.d());
  e.begin();
  ASSERT_TRUE(e.db.update(e.t, 3, {u64_cell(4), text("m"), text("x"), text("k"), num(99)}).ok());
  e.updated(3, (1u << 1) | (1u << 4), true);
  e.add({u64_cell(31), text("n31"), text("y"), text("q"), num(1)});
  e.add({u64_cell(32), text("n3"), text("z"), text("q"), num(2)});  // repeats row 2's name
  const std::string want = column_message("name");
  EXPECT_EQ(e.check(1), std::make_pair(-10003, want));
  const uint32_t runs = refusal::each_refusal([&] { return e.check(1); },
                                              [&](std::pair<int32_t, std::string> got, uint32_t run) {
                                                EXPECT_EQ(got.first, -40002) << run;
                                                EXPECT_EQ(got.second, "") << run;
                                              });
  EXPECT_GT(runs, 2u);
  EXPECT_EQ(e.check(1), std::make_pair(-10003, want));
  // With the handle's filters (kept between runs, so never taken for a
  // leak), a refusal answers 40002 or, when only a filter was refused, the
  // violation; never a pass.
  UniqueKeyCache cache;
  e.cache = &cache;
  (void)refusal::each_refusal([&] { return e.check(1); },
                              [&](std::pair<int32_t, std::string> got, uint32_t run) {
                                if (got.first == -40002) {
                                  EXPECT_EQ(got.second, "") << run;
                                } else {
                                  EXPECT_EQ(got, std::make_pair(-10003, want)) << run;
                                }
                              });
  EXPECT_EQ(e.check(1), std::make_pair(-10003, want));
  unique_cache_free(&cache);
  txn.rollback();
}

}  // namespace
}  // namespace zeq
