// Deleting rows under restrict, detach and cascade: the refusal details, the
// chains and cycles of cascade, and random acyclic link graphs beside sqlite3
// with foreign keys and triggers (same refusals, rows and pairs).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "link_fixture.h"
#include "support/sqlite.h"

namespace zeq {
namespace {

using mtest::groups_of;
using mtest::LinkedDb;
using mtest::Pair;

// Groups the ids by page, deletes them in the given mode and frees the groups whether or not the
// delete worked. It opens no transaction, so a test that wants to undo a failed delete must wrap
// the call in one.
Status delete_ids(LinkedDb& l, uint16_t table, const std::vector<uint64_t>& rows, DeleteMode mode) {
  PageIdGroups groups = groups_of(l, table, rows);
  // Kept in a local because delete_rows takes its address and uses it during the call.
  const RowMapGetter getter = l.getter();
  const Status status = delete_rows(groups, mode, l.db(), l.rows.rowmap(table), table, &getter);
  free_page_groups(&groups);
  return status;
}

TEST(DeleteRows, GroupsDropIdsWithoutRowsAndSortBySlot) {
  LinkedDb l;
  const uint16_t t = l.table("things");
  const std::vector<uint64_t> r = l.fill(t, 1, 6);
  ASSERT_TRUE(delete_ids(l, t, {r[2]}, DeleteMode::restrict_rows).ok());
  // Of the four ids, r[2] is already deleted and 999 never existed, so two remain. They were given
  // as r[5], r[0] and must come back in slot order.
  PageIdGroups groups = groups_of(l, t, {r[5], r[2], 999, r[0]});
  ASSERT_EQ(groups.error_code, 0u);
  ASSERT_EQ(groups.group_count, 1u);
  EXPECT_EQ(groups.total_ids, 2u);
  EXPECT_EQ(groups.groups[0].row_ids[0], r[0]);
  EXPECT_EQ(groups.groups[0].row_ids[1], r[5]);
  free_page_groups(&groups);
  PageIdGroups empty = groups_of(l, t, {});
  EXPECT_EQ(empty.group_count, 0u);
  // With nothing to delete, a missing getter does not matter. With one row and cascade, the same
  // missing getter gives internal_error below.
  EXPECT_TRUE(delete_rows(empty, DeleteMode::restrict_rows, l.db(), l.rows.rowmap(t), t, nullptr).ok());
  PageIdGroups one = groups_of(l, t, {r[0]});
  EXPECT_EQ(delete_rows(one, DeleteMode::cascade, l.db(), l.rows.rowmap(t), t, nullptr).code,
            ErrorCode::internal_error);
  free_page_groups(&one);
}

TEST(DeleteRows, RestrictNamesTheFirstLinkingTableAndCountsTheOthers) {
  LinkedDb l;
  const uint16_t users = l.table("users");
  const uint16_t a = l.table("alpha");
  const uint16_t b = l.table("beta");
  const uint16_t ja = l.link(a, "user_link", users);
  const uint16_t jb = l.link(b, "user_link", users);
  const std::vector<uint64_t> u = l.fill(users, 1, 3);
  const std::vector<uint64_t> ra = l.fill(a, 1, 3);
  const std::vector<uint64_t> rb = l.fill(b, 1, 3);
  ASSERT_TRUE(l.add(ja, ra[0], u[0]).ok());
  ASSERT_TRUE(l.add(ja, ra[1], u[1]).ok());
  ASSERT_TRUE(l.add(jb, rb[0], u[1]).ok());
  // This pair points at a row outside the refused delete, so it must not be counted: the refusal
  // reports 2 pairs from alpha, not 3.
  ASSERT_TRUE(l.add(ja, ra[2], u[2]).ok());

  clear_thread_last_error();
  EXPECT_EQ(delete_ids(l, users, {u[0], u[1]}, DeleteMode::restrict_rows).code, ErrorCode::reference_exists);
  // Has to stay a reference: word_refused_delete_message writes its text later, and the check of
  // last.message reads it through here.
  const ThreadLastError& last = thread_last_error();
  EXPECT_EQ(last.refused_link_table, a);
  EXPECT_EQ(last.refused_link_pairs, 2u);
  EXPECT_EQ(last.refused_other_pairs, 1u);
  // The delete itself leaves only the table and the counts; this call turns them into the
  // sentence.
  word_refused_delete_message(l.db().schema, users);
  EXPECT_STREQ(last.message,
               "2 link(s) from table \"alpha\" (and 1 from other tables) point at the rows of \"users\" to delete "
               "\xE2\x80\x94 nothing was deleted: delete/detach removes the links, delete/cascade deletes the "
               "linking rows");
  EXPECT_EQ(l.live_ids(users), (std::vector<uint64_t>{1, 2, 3}));

  // A row nothing links to goes in every mode and takes its own pairs along.
  ASSERT_TRUE(delete_ids(l, a, {ra[2]}, DeleteMode::restrict_rows).ok());
  EXPECT_EQ(l.pairs(ja), (std::vector<Pair>{{ra[0], u[0]}, {ra[1], u[1]}}));

  // Detach removes the pairs into the rows and keeps the linking rows.
  ASSERT_TRUE(delete_ids(l, users, {u[1]}, DeleteMode::detach).ok());
  EXPECT_EQ(l.pairs(ja), (std::vector<Pair>{{ra[0], u[0]}}));
  EXPECT_TRUE(l.pairs(jb).empty());
  EXPECT_EQ(l.live_ids(a), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(l.live_ids(users), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(l.junction_consistent(ja));
  EXPECT_TRUE(l.junction_consistent(jb));
}

// A self-linking table whose row k links to row k - 1: a chain of n rows.
void chain(LinkedDb& l, uint16_t t, uint16_t j, uint64_t n, std::vector<uint64_t>* rows) {
  *rows = l.fill(t, 1, n);
  // Starts at 1 because the first row has nothing before it, so n rows get n - 1 links. Deleting
  // the first row then makes a cascade climb the whole chain one row at a time.
  for (uint64_t k = 1; k < n; ++k) ASSERT_TRUE(l.add(j, (*rows)[k], (*rows)[k - 1]).ok());
}

TEST(DeleteRows, CascadeReachesSixtyFourRowsAndStopsAtTheSixtyFifth) {
  // The two lengths sit on either side of the limit: 64 rows all go, one more gives too_large.
  for (const uint64_t n : {uint64_t{64}, uint64_t{65}}) {
    LinkedDb l;
    const uint16_t t = l.table("nodes");
    const uint16_t j = l.link(t, "parent_link", t);
    std::vector<uint64_t> rows;
    chain(l, t, j, n, &rows);
    const Status s = delete_ids(l, t, {rows[0]}, DeleteMode::cascade);
    if (n == 64) {
      ASSERT_TRUE(s.ok()) << static_cast<uint32_t>(s.code);
      EXPECT_TRUE(l.live_ids(t).empty());
      EXPECT_TRUE(l.pairs(j).empty());
      EXPECT_TRUE(l.junction_consistent(j));
    } else {
      // Only the code is checked here; the state a failed cascade leaves behind is not, since no
      // transaction is rolled back.
      EXPECT_EQ(s.code, ErrorCode::too_large);
    }
  }
}

TEST(DeleteRows, CascadeOfASelfLinkFailsAndRowsOfTheSameStatementCarryOn) {
  LinkedDb l;
  const uint16_t t = l.table("nodes");
  const uint16_t j = l.link(t, "peer_link", t);
  const std::vector<uint64_t> r = l.fill(t, 1, 4);
  ASSERT_TRUE(l.add(j, r[0], r[0]).ok());
  {
    // The failed cascade runs in a transaction that is rolled back, which is why all four rows can
    // be expected afterwards.
    rowtest::Txn txn(l.db());
    EXPECT_EQ(delete_ids(l, t, {r[0]}, DeleteMode::cascade).code, ErrorCode::too_large);
    txn.rollback();
  }
  EXPECT_EQ(l.live_ids(t), (std::vector<uint64_t>{1, 2, 3, 4}));
  // Row r[0] lives to the end of the test, so its pair with itself has to be removed by hand for
  // the last check to find no pairs.
  ASSERT_TRUE(junction_remove_pairs(l.target(), l.rows.rowmap(j), j, r[0], r[0]).ok());
  // Row 3 links to row 2; deleting both deletes 3 while handling 2.
  ASSERT_TRUE(l.add(j, r[2], r[1]).ok());
  // By the time r[2] is reached as a listed id, the cascade from r[1] has already deleted it. That
  // must count as done, not as an error.
  ASSERT_TRUE(delete_ids(l, t, {r[1], r[2]}, DeleteMode::cascade).ok());
  EXPECT_EQ(l.live_ids(t), (std::vector<uint64_t>{1, 4}));
  EXPECT_TRUE(l.pairs(j).empty());
}

// A stream may yield a row twice (a follow yields a target once a source):
// it is one row to change, counted once.
TEST(DeleteRows, AnIdGivenTwiceIsDeletedOnce) {
  LinkedDb l;
  const uint16_t t = l.table("things");
  const std::vector<uint64_t> r = l.fill(t, 1, 4);
  PageIdGroups groups = groups_of(l, t, {r[1], r[2], r[1]});
  EXPECT_EQ(groups.total_ids, 2u);
  ASSERT_EQ(groups.group_count, 1u);
  // Copied out before the groups are freed, for the counts taken next.
  const uint32_t page = groups.groups[0].page;
  free_page_groups(&groups);
  const uint32_t live_before = cat_get(l.db().catalog, page)->rows;
  const uint32_t dead_before = cat_get(l.db().catalog, page)->dead;
  ASSERT_TRUE(delete_ids(l, t, {r[1], r[2], r[1]}, DeleteMode::restrict_rows).ok());
  EXPECT_EQ(l.live_ids(t), (std::vector<uint64_t>{1, 4}));
  // The page is looked up again through r[0], which is still live, so the check does not depend on
  // the page keeping its number. Counting the repeated id twice would show here as three dead rows
  // instead of two.
  const RowMapEntry* e = rowmap_get(l.rows.rowmap(t), r[0]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(cat_get(l.db().catalog, e->page)->rows, live_before - 2);
  EXPECT_EQ(cat_get(l.db().catalog, e->page)->dead, dead_before + 2);
}

#if ZEQ_HAVE_SQLITE3

struct Sqlite : testing::SqliteDb {
  int exec(const std::string& sql) { return run(sql); }
  // Reads every cell as an integer, which fits the id and pair tables of this test.
  std::vector<std::vector<int64_t>> rows(const std::string& sql) {
    std::vector<std::vector<int64_t>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<int64_t> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) row.push_back(sqlite3_column_int64(st, c));
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
};

// Tables t0..t3, links only from a higher table to a lower one; pairs by row id.
TEST(DeleteRowsOracle, RandomAcyclicGraphsAgreeWithSqliteForeignKeys) {
  // The fixed seed repeats the same graphs on every run. All trials draw from one generator, so a
  // single trial can only be reproduced by running those before it.
  std::mt19937 rng(2611);
  int refusals = 0;
  for (int trial = 0; trial < 24; ++trial) {
    // Takes the three modes in turn, so each one gets 8 of the 24 trials.
    const DeleteMode mode = static_cast<DeleteMode>(trial % 3);
    LinkedDb l;
    Sqlite sq;
    // SQLite does not normally enforce foreign keys unless the connection asks for it; without
    // this the restrict trials would never be refused there.
    ASSERT_EQ(sq.exec("PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON;"), SQLITE_OK);
    constexpr int kTables = 4;
    uint16_t tables[kTables];
    std::vector<uint64_t> rows[kTables];
    struct Link {
      int from;
      int to;
      uint16_t junction;
    };
    std::vector<Link> links;
    for (int i = 0; i < kTables; ++i) {
      const std::string name = "t" + std::to_string(i);
      tables[i] = l.table(name.c_str());
      ASSERT_EQ(sq.exec("CREATE TABLE " + name + "(id INTEGER PRIMARY KEY)"), SQLITE_OK);
    }
    for (int from = 1; from < kTables; ++from) {
      // Keeping to below from rules out cycles and self-links. Of the six possible table pairs
      // about half get a link.
      for (int to = 0; to < from; ++to) {
        if (rng() % 2 == 0) continue;
        const std::string column = "l" + std::to_string(to) + "_link";
        links.push_back(Link{from, to, l.link(tables[from], column.c_str(), tables[to])});
      }
    }
    for (size_t k = 0; k < links.size(); ++k) {
      const std::string p = "p" + std::to_string(k);
      // Deleting a linking row always takes its own pairs along. On the target side RESTRICT
      // refuses the delete, while CASCADE removes just the pair rows, which is all that detach
      // means.
      const std::string on_target = mode == DeleteMode::restrict_rows ? "RESTRICT" : "CASCADE";
      ASSERT_EQ(sq.exec("CREATE TABLE " + p + "(s INTEGER REFERENCES t" + std::to_string(links[k].from) +
                        "(id) ON DELETE CASCADE, t INTEGER REFERENCES t" + std::to_string(links[k].to) +
                        "(id) ON DELETE " + on_target + ")"),
                SQLITE_OK);
      if (mode == DeleteMode::cascade) {
        // Cascade must delete the linking rows too, which the foreign keys of the pair table
        // cannot do. The trigger runs before the delete because its sub-select needs the pairs,
        // and those vanish together with the target row.
        ASSERT_EQ(sq.exec("CREATE TRIGGER c" + std::to_string(k) + " BEFORE DELETE ON t" + std::to_string(links[k].to) +
                          " BEGIN DELETE FROM t" + std::to_string(links[k].from) + " WHERE id IN (SELECT s FROM " + p +
                          " WHERE t = old.id); END"),
                  SQLITE_OK);
      }
    }
    for (int i = 0; i < kTables; ++i) {
      rows[i] = l.fill(tables[i], 1, 25);
      for (uint64_t r : rows[i]) {
        // SQLite gets the row ids that fill returned, so rows and pairs compare directly without a
        // mapping.
        ASSERT_EQ(sq.exec("INSERT INTO t" + std::to_string(i) + " VALUES(" + std::to_string(r) + ")"), SQLITE_OK);
      }
    }
    for (size_t k = 0; k < links.size(); ++k) {
      for (uint64_t s : rows[links[k].from]) {
        const int n = static_cast<int>(rng() % 3);
        for (int m = 0; m < n; ++m) {
          const uint64_t t = rows[links[k].to][rng() % rows[links[k].to].size()];
          // A pair that the link refuses is kept out of SQLite as well. The random target can
          // repeat for one source, and the pair table has no unique key that would stop a second
          // copy.
          if (!l.add(links[k].junction, s, t).ok()) continue;
          ASSERT_EQ(sq.exec("INSERT INTO p" + std::to_string(k) + " VALUES(" + std::to_string(s) + "," +
                            std::to_string(t) + ")"),
                    SQLITE_OK);
        }
      }
    }
    const int victim = static_cast<int>(rng() % kTables);
    std::vector<uint64_t> chosen;
    std::string list;
    for (uint64_t r : rows[victim]) {
      if (rng() % 6 != 0) continue;
      chosen.push_back(r);
      list += (list.empty() ? "" : ",") + std::to_string(r);
    }
    // A draw with no rows falls back to the first one, so the IN list is never empty and each
    // trial deletes something.
    if (chosen.empty()) {
      chosen.push_back(rows[victim][0]);
      list = std::to_string(rows[victim][0]);
    }
    const int rc = sq.exec("DELETE FROM t" + std::to_string(victim) + " WHERE id IN (" + list + ")");
    const Status s = delete_ids(l, tables[victim], chosen, mode);
    // Both sides must agree on whether the delete is refused. After a refusal the comparisons
    // below still run and show that neither side changed.
    ASSERT_EQ(s.ok(), rc == SQLITE_OK) << "trial " << trial << " code " << static_cast<uint32_t>(s.code);
    if (!s.ok()) {
      EXPECT_EQ(s.code, ErrorCode::reference_exists);
      ++refusals;
    }
    for (int i = 0; i < kTables; ++i) {
      std::vector<uint64_t> want;
      for (auto& row : sq.rows("SELECT id FROM t" + std::to_string(i) + " ORDER BY id")) want.push_back(row[0]);
      std::vector<uint64_t> got;
      TableRowMap& map = l.rows.rowmap(tables[i]);
      for (uint64_t r : rows[i]) {
        const RowMapEntry* e = rowmap_get(map, r);
        // A deleted row may have no entry or an entry without a page; both count as gone. The ids
        // are collected in the order of rows[i], which must be ascending to match ORDER BY id.
        if (e != nullptr && e->page != kRowMapNoPage) got.push_back(r);
      }
      EXPECT_EQ(got, want) << "trial " << trial << " table " << i;
    }
    for (size_t k = 0; k < links.size(); ++k) {
      std::vector<Pair> want;
      for (auto& row : sq.rows("SELECT s, t FROM p" + std::to_string(k) + " ORDER BY s, t")) {
        want.emplace_back(static_cast<uint64_t>(row[0]), static_cast<uint64_t>(row[1]));
      }
      std::vector<Pair> got = l.pairs(links[k].junction);
      // Brings the pairs into the order of the SQL query, by source and then target.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "trial " << trial << " link " << k;
      EXPECT_TRUE(l.junction_consistent(links[k].junction));
    }
    ASSERT_TRUE(l.rows.commit().ok());
  }
  // If no trial had been refused, the comparison of refusals would have passed without testing
  // anything.
  EXPECT_GT(refusals, 0);
}

#else
// Keeps the same test name when SQLite is absent, so the run lists the test as skipped instead of
// losing it.
TEST(DeleteRowsOracle, RandomAcyclicGraphsAgreeWithSqliteForeignKeys) {
  GTEST_SKIP() << "sqlite3 not installed (Debian package libsqlite3-dev)";
}
#endif

}  // namespace
}  // namespace zeq
