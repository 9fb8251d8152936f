// Id rules: the examples of the numbering, the writer-given checks and the
// reassignment with their messages; random tables numbered and reassigned
// against a model, their ranges against a full scan; refused allocations
// and failed page writes, each followed by a rollback to the old rows.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/file.h"
#include "table/id_index.h"
#include "table/id_rules.h"
#include "table/page_minmax.h"
#include "table/refusal_support.h"
#include "table/row_test_support.h"
#include "table/unique_lookups.h"

namespace zeq {
namespace {

using namespace rowtest;

// One table in its own database, with the id in column 0 and a text in column 1 whose length
// decides how many rows share a page. The wrappers hand the library calls the same database parts
// and the table's row map, so each test names only ids and rules.
struct IdTable {
  RowDb db;
  uint16_t t = 0;
  explicit IdTable(uint8_t rule = kIdRuleNone) {
    t = add_table(db.d(), "t", rule, {{"id", code_of(ColumnType::number)}, {"name", code_of(ColumnType::text1024)}});
  }
  // Returns the row number, not the id. A null id is stored as an empty cell, which is how the
  // tests make rows that still need a number.
  uint64_t add(std::optional<uint64_t> id, const std::string& name = "row") {
    Outcome<uint64_t> r = db.append(t, {id ? u64_cell(*id) : empty(), text(name)});
    EXPECT_TRUE(r.status.ok());
    return r.value;
  }
  Status mode(uint8_t rule) {
    return set_table_id_mode(db.d().file, db.d().header, db.d().catalog, db.d().schema, db.rowmap(t), t, rule);
  }
  Status reassign(uint64_t from, uint64_t to) {
    return reassign_row_id(db.d().file, db.d().header, db.d().catalog, db.d().schema, db.rowmap(t), t, from, to);
  }
  // Reads the id out of the stored row and not through a page range, so it shows what was really
  // written. A nonzero state in the first cell means the row has no id.
  std::optional<uint64_t> id_of(uint64_t r) {
    Row out;
    EXPECT_TRUE(db.read(t, r, &out).ok());
    if (out[0].state != 0) return std::nullopt;
    return load_u64_le(8, out[0].bytes.data(), 0);
  }
  RowLookupResult lookup(uint64_t id) {
    TableContext ctx{&db.d().file, &db.d().catalog, &db.d().schema, &db.rowmap(t)};
    return find_row_by_id_value(ctx, t, id, nullptr);
  }
  uint64_t next_id() { return db.table(t).next_id; }
};

// Read it directly after the failing call, because it holds just the latest error of the thread.
std::string last_message() { return thread_last_error().message; }

TEST(IdRules, TheExamples) {
  {
    IdTable e;
    // An empty table has no rows to number, so the switch may change the table record but must add
    // no catalog entry.
    const uint32_t entries = catalog_entry_count(e.db.d().catalog);
    EXPECT_TRUE(e.mode(kIdRuleAuto).ok());
    EXPECT_EQ(e.next_id(), 1u);
    EXPECT_EQ(e.db.table(e.t).id_rule, kIdRuleAuto);
    EXPECT_EQ(catalog_entry_count(e.db.d().catalog), entries) << "nothing written";
    // A repeated switch to the rule already in force must keep the counter at 40 and not start
    // again from 1.
    e.db.table(e.t).next_id = 40;
    EXPECT_TRUE(e.mode(kIdRuleAuto).ok());
    EXPECT_EQ(e.next_id(), 40u);
  }
  {
    IdTable e;
    const uint64_t a = e.add(std::nullopt), b = e.add(5), c = e.add(std::nullopt), d = e.add(9);
    // Setting the counter back to 1 forces the numbering to look at the stored ids. The largest is
    // 9, so rows a and c get 10 and 11 in row order and the counter ends at 12.
    e.db.table(e.t).next_id = 1;
    ASSERT_TRUE(e.mode(kIdRuleAuto).ok());
    EXPECT_EQ(e.id_of(a), 10u);
    EXPECT_EQ(e.id_of(b), 5u);
    EXPECT_EQ(e.id_of(c), 11u);
    EXPECT_EQ(e.id_of(d), 9u);
    EXPECT_EQ(e.next_id(), 12u);
    EXPECT_EQ(e.lookup(11).row, c);
    // All four rows are on the first page, so its range must have grown to take in the new 11
    // while 5 stays the low end.
    const CatalogEntry* entry = cat_get(e.db.d().catalog, data_pages(e.db.d(), e.t)[0]);
    EXPECT_EQ(entry->low, 5u);
    EXPECT_EQ(entry->high, 11u);
  }
  {
    IdTable e;
    // With the largest id one below the limit a single number is left, but two rows need one. The
    // switch has to be refused as a whole, and the rule must still read as before.
    e.add(kMaxRowId - 1);
    e.add(std::nullopt);
    e.add(std::nullopt);
    EXPECT_EQ(e.mode(kIdRuleAuto).code, ErrorCode::invalid_argument);
    EXPECT_EQ(last_message(), "the rows without an id would need ids past 2^53 - 1");
    EXPECT_EQ(e.db.table(e.t).id_rule, kIdRuleNone) << "the rule stays";
  }
  {
    IdTable e;
    e.add(1);
    e.add(2);
    // Row numbers count from 0, so ids 1, 2 and 7 are rows 0 to 2 and the row without an id is row
    // 3. Deleting row 2 does not renumber the ones after it, which is why the message says row 3.
    const uint64_t gone = e.add(7);
    e.add(std::nullopt);
    ASSERT_TRUE(e.db.remove(e.t, gone).ok());
    e.add(8);
    EXPECT_EQ(e.mode(kIdRuleManual).code, ErrorCode::id_rows_unnumbered);
    EXPECT_EQ(last_message(),
              "row 3 has no id: give every row an id first, or switch to [autoincrement] (the rows get numbers)");
  }
  {
    IdTable e;
    // The two rows with id 4 are not neighbours, so comparing each row with the one before it
    // would miss the duplicate.
    e.add(4);
    e.add(3);
    e.add(4);
    EXPECT_EQ(e.mode(kIdRuleManual).code, ErrorCode::already_exists);
    EXPECT_EQ(last_message(), "id 4 is held by more than one row: each id once");
  }
  {
    IdTable e;
    e.add(3);
    e.add(70);
    // The counter of 5 lies below the stored 70. The manual rule must lift it to 71 as well, or a
    // later number could meet an id in use.
    e.db.table(e.t).next_id = 5;
    ASSERT_TRUE(e.mode(kIdRuleManual).ok());
    EXPECT_EQ(e.next_id(), 71u);
    EXPECT_EQ(e.db.table(e.t).id_rule, kIdRuleManual);
    // A table without an id column and an unknown table number have different error codes, and
    // callers can tell them apart.
    const uint16_t plain = add_table(e.db.d(), "plain", kIdRuleNone, {{"x", code_of(ColumnType::text16)}});
    EXPECT_EQ(set_table_id_mode(e.db.d().file, e.db.d().header, e.db.d().catalog, e.db.d().schema, e.db.rowmap(plain),
                                plain, kIdRuleAuto)
                  .code,
              ErrorCode::column_not_found);
    EXPECT_EQ(set_table_id_mode(e.db.d().file, e.db.d().header, e.db.d().catalog, e.db.d().schema, e.db.rowmap(plain),
                                999, kIdRuleAuto)
                  .code,
              ErrorCode::table_not_found);
  }
}

TEST(IdRules, Reassignment) {
  IdTable e(kIdRuleManual);
  const uint64_t r3 = e.add(3);
  e.add(4);
  e.add(6);
  ASSERT_TRUE(e.db.commit().ok());
  const uint32_t entries = catalog_entry_count(e.db.d().catalog);
  // Giving a row its own id succeeds without writing, although that id is in use, so this case
  // must be told apart from a real duplicate.
  EXPECT_TRUE(e.reassign(3, 3).ok());
  EXPECT_EQ(catalog_entry_count(e.db.d().catalog), entries) << "nothing touched";
  // The refusals in turn: 4 belongs to another row, the target is past the limit, 0 is no valid id
  // to start from, and no row holds 5.
  EXPECT_EQ(e.reassign(3, 4).code, ErrorCode::already_exists);
  EXPECT_EQ(e.reassign(3, kMaxRowId + 1).code, ErrorCode::invalid_argument);
  EXPECT_EQ(e.reassign(0, 5).code, ErrorCode::invalid_argument);
  EXPECT_EQ(e.reassign(5, 8).code, ErrorCode::not_found);
  ASSERT_TRUE(e.reassign(3, 1000).ok());
  // The new id 1000 is above the counter, so the counter moves to 1001 and a later number cannot
  // repeat it.
  EXPECT_EQ(e.next_id(), 1001u);
  EXPECT_EQ(e.id_of(r3), 1000u);
  EXPECT_EQ(e.lookup(1000).row, r3);
  EXPECT_EQ(e.lookup(1000).found, 1);
  EXPECT_EQ(e.lookup(3).found, 0);
  const uint16_t plain = add_table(e.db.d(), "plain", kIdRuleNone, {{"x", code_of(ColumnType::text16)}});
  EXPECT_EQ(reassign_row_id(e.db.d().file, e.db.d().header, e.db.d().catalog, e.db.d().schema, e.db.rowmap(plain),
                            plain, 1, 2)
                .code,
            ErrorCode::column_not_found);
  // Rows without an id stay out of the recomputed range.
  IdTable f;
  // After 50 becomes 60 the page range must be exactly 60 to 60. The old 50 may not remain as the
  // low end, and the empty cell may not pull it down to 0.
  f.add(std::nullopt);
  const uint64_t r = f.add(50);
  ASSERT_TRUE(f.reassign(50, 60).ok());
  const CatalogEntry* entry = cat_get(f.db.d().catalog, data_pages(f.db.d(), f.t)[0]);
  EXPECT_EQ(entry->low, 60u);
  EXPECT_EQ(entry->high, 60u);
  EXPECT_EQ(f.lookup(60).row, r);
}

// Random tables: rows with and without ids over several pages, deletions;
// the numbering against the model, then random reassignments.
TEST(IdRules, RandomTablesNumberedAndReassigned) {
  for (uint64_t seed : {1u, 2u}) {
    IdTable e;
    std::mt19937_64 rng(seed);
    // Ordered by row number, which is also the order in which the numbering hands out ids, so
    // walking the map predicts each number.
    std::map<uint64_t, std::optional<uint64_t>> model;  // row -> id
    std::set<uint64_t> used;
    for (int i = 0; i < 300; ++i) {
      std::optional<uint64_t> id;
      if (rng() % 3 != 0) {
        // Ids come from 1 to 5000 and are drawn again while taken. Those of deleted rows stay in
        // the used set, so no id appears twice and the later switch to the manual rule can
        // succeed.
        uint64_t v = 1 + rng() % 5000;
        while (used.count(v)) v = 1 + rng() % 5000;
        used.insert(v);
        id = v;
      }
      model[e.add(id, std::string(rng() % 120, 'r'))] = id;
      // The model cannot be empty here because a row was just added, so the modulo and the
      // iterator step are valid.
      if (rng() % 6 == 0) {
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        ASSERT_TRUE(e.db.remove(e.t, it->first).ok());
        model.erase(it);
      }
    }
    ASSERT_GT(data_pages(e.db.d(), e.t).size(), 1u);
    // The first number must be above both the counter's past values and the largest live id. With
    // a counter of 4981 and a largest live id of 4970, numbering starts at 4981.
    uint64_t largest = e.next_id() - 1;
    for (auto& [r, id] : model)
      if (id) largest = std::max(largest, *id);
    ASSERT_TRUE(e.mode(kIdRuleAuto).ok());
    uint64_t next = largest + 1;
    for (auto& [r, id] : model) {
      if (!id) id = next++;
      EXPECT_EQ(e.id_of(r), *id) << "row " << r;
    }
    EXPECT_EQ(e.next_id(), next);
    ASSERT_TRUE(e.mode(kIdRuleManual).ok());
    // The ranges the numbering left are the ones a full rebuild computes.
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> before;
    // Both bounds are copied out first, since the rebuild writes to the same catalog entries.
    for (uint32_t p : data_pages(e.db.d(), e.t))
      before[p] = {cat_get(e.db.d().catalog, p)->low, cat_get(e.db.d().catalog, p)->high};
    ASSERT_TRUE(rebuild_id_index(e.db.d().file, e.db.d().catalog, e.db.d().schema, e.t, nullptr, nullptr).ok());
    for (auto& [p, range] : before) {
      const CatalogEntry* entry = cat_get(e.db.d().catalog, p);
      EXPECT_TRUE(entry->low <= range.first && entry->high >= range.second) << "ranges stay on the safe side";
    }
    std::map<uint64_t, uint64_t> by_id;
    for (auto& [r, id] : model) by_id[*id] = r;
    for (int i = 0; i < 60; ++i) {
      auto it = std::next(by_id.begin(), static_cast<long>(rng() % by_id.size()));
      // Half of the targets are random and half are ids in use, so plain moves, duplicates and a
      // row's own id all occur. The own id is tested before the duplicate case because the model
      // contains it too.
      const uint64_t to = rng() % 2 ? 1 + rng() % 20000
                                    : std::next(by_id.begin(), static_cast<long>(rng() % by_id.size()))->first;
      const Status status = e.reassign(it->first, to);
      if (to == it->first) {
        EXPECT_TRUE(status.ok());
        continue;
      }
      if (by_id.count(to)) {
        EXPECT_EQ(status.code, ErrorCode::already_exists);
        continue;
      }
      ASSERT_TRUE(status.ok());
      // The row is copied before the erase, which makes the iterator invalid.
      const uint64_t row = it->second;
      by_id.erase(it);
      by_id[to] = row;
    }
    // These steps mostly land on ids that no row holds. The last one, 20046, lies past the largest
    // possible target of 20000.
    for (uint64_t id = 1; id < 20100; id += 211) {
      RowLookupResult got = e.lookup(id);
      ASSERT_TRUE(got.status.ok());
      EXPECT_EQ(got.found != 0, by_id.count(id) != 0) << id;
      if (got.found) {
        EXPECT_EQ(got.row, by_id[id]);
      }
    }
    // The steps above seldom meet a held id, so every fifth id of the model is looked up as well.
    int probed = 0;
    for (auto& [id, row] : by_id) {
      if (probed++ % 5 == 0) {
        EXPECT_EQ(e.lookup(id).row, row);
      }
    }
  }
}

// Reads every live row's cells, to compare before and after a rollback.
std::map<uint64_t, Row> snapshot_rows(IdTable& e) {
  // Rows that cannot be read, such as deleted ones, are left out, and a null version gives an
  // empty map.
  std::map<uint64_t, Row> rows;
  const RowMapVersion* v = e.db.rowmap(e.t).version;
  for (uint64_t r = 0; v != nullptr && r < v->covered; ++r) {
    Row out;
    if (e.db.read(e.t, r, &out).ok()) rows[r] = out;
  }
  return rows;
}

bool same_rows(const std::map<uint64_t, Row>& a, const std::map<uint64_t, Row>& b) {
  // Equal sizes plus a match in b for each row of a prove equality in both directions, so b need
  // not be walked.
  if (a.size() != b.size()) return false;
  for (auto& [r, row] : a) {
    auto it = b.find(r);
    if (it == b.end() || row.size() != it->second.size()) return false;
    for (size_t c = 0; c < row.size(); ++c) {
      if (row[c].state != it->second[c].state || row[c].bytes != it->second[c].bytes) return false;
    }
  }
  return true;
}

TEST(IdRules, RefusedAllocationsAndFailedPageWritesRollBackToTheOldRows) {
  IdTable e;
  // Every fourth row gets an id from 1000 up and the other 225 have none. With names of 100 bytes
  // they fill several pages, so the switch has many places at which it can fail.
  for (int i = 0; i < 300; ++i)
    e.add(i % 4 == 0 ? std::optional<uint64_t>(1000 + i) : std::nullopt, std::string(100, 'x'));
  ASSERT_TRUE(e.db.commit().ok());
  const std::map<uint64_t, Row> before = snapshot_rows(e);
  const uint64_t next = e.next_id();
  ASSERT_GT(data_pages(e.db.d(), e.t).size(), 1u);

  std::unique_ptr<Txn> txn;
  // A new transaction is opened before each run and rolled back after it, so each refusal meets
  // the same starting state. The pointer lets two separate lambdas open and close it.
  uint32_t runs = refusal::each_refusal_around([&] { txn = std::make_unique<Txn>(e.db.d()); },
                                               [&] { return e.mode(kIdRuleAuto).code; },
                                               [&] {
                                                 txn->rollback();
                                                 txn.reset();
                                               },
                                               [&](ErrorCode code, uint32_t run) {
                                                 EXPECT_EQ(code, ErrorCode::out_of_memory) << run;
                                                 // The code is checked on each run, the full row
                                                 // comparison on every fourth.
                                                 if (run % 4 == 0) {
                                                   EXPECT_TRUE(same_rows(snapshot_rows(e), before)) << run;
                                                 }
                                               });
  EXPECT_GT(runs, 3u);
  // The rollback also follows the run in which nothing is refused, so the old rows and the old
  // counter must be back here too.
  EXPECT_TRUE(same_rows(snapshot_rows(e), before));
  EXPECT_EQ(e.next_id(), next);

  // The runs above left the same page images in the free frames, where a
  // write would now find nothing to change: frames are written whole, so that
  // every page write reaches the file and can fail.
  e.db.d().catalog.frames.frames_in_doubt = 1;
  uint32_t failed = 0;
  // The failing write moves one further on each pass. Once the switch finishes before reaching
  // write n, each of its writes has failed once and the loop ends.
  for (uint32_t n = 1; n < 200; ++n) {
    Txn txn(e.db.d());
    platform::FileFaultPlan plan;
    plan.fail_write = n;
    platform::file_fault_install(plan);
    const Status status = e.mode(kIdRuleAuto);
    // The counters are read before the plan is cleared, and the plan is cleared before the
    // rollback, so that the rollback and the row comparison work with a file that no longer fails.
    const bool tripped = platform::file_fault_counters().tripped;
    platform::file_fault_clear();
    txn.rollback();
    if (!tripped) {
      EXPECT_TRUE(status.ok());
      break;
    }
    ++failed;
    EXPECT_FALSE(status.ok()) << "write " << n;
    EXPECT_TRUE(same_rows(snapshot_rows(e), before)) << "write " << n;
    EXPECT_EQ(e.db.table(e.t).id_rule, kIdRuleNone);
  }
  EXPECT_GT(failed, 1u);
}

}  // namespace
}  // namespace zeq
