// Giving a row a new id: the row reads back with it (and is found by it),
// the link pairs from and to the row, in every junction, follow it; the
// refusals with their codes and messages change nothing; inside a batch the
// change goes with a rollback; what was committed reads back after a reopen.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "exec/link_support.h"
#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "rows/reassign_id.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

struct LinkedDb {
  ScratchDir dir;
  std::string path = dir.file("ids.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  LinkedDb() {
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run("table/create tag [id: number label: text]"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(run("table/create node [id: number name: text tag_link: link tag]"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(run("table/create plain [a: number]"), 0) << zeq_last_error_message(db);
    linktest::add_self_link(db);
    EXPECT_EQ(run("insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"] [id: 3 label: \"c\"]]"), 3);
    EXPECT_EQ(run("insert node [[id: 1 name: \"one\"] [id: 2 name: \"two\" tag_link: [1 3]] [id: 3 name: \"three\" "
                  "tag_link: 1]]"),
              3)
        << zeq_last_error_message(db);
    EXPECT_EQ(run("insert plain [a: 1]"), 1);
    // Node 1 and node 3 point at node 2; node 2 points at node 3.
    EXPECT_EQ(run("change node [peer_link: 2] where [id = 1 or id = 3]"), 2) << zeq_last_error_message(db);
    EXPECT_EQ(run("change node [peer_link: 3] where [id = 2]"), 1) << zeq_last_error_message(db);
  }
  ~LinkedDb() { zeq_close(db); }
  DatabaseHandle& h() { return *reinterpret_cast<DatabaseHandle*>(db); }
  int32_t run(const std::string& text) {
    return dsl_exec_worker(&h(), text.data(), static_cast<int32_t>(text.size()), nullptr, 0, 0);
  }
  int64_t id_of(const char* table, uint64_t row) {
    if (zeq_read_row(db, table, row) != 0) return -1;
    double id = 0;
    int32_t state = 0;
    if (zeq_get_number(db, 0, &id, &state) != 0 || state != 0) return -1;
    return static_cast<int64_t>(id);
  }
  // The ids the node with `id` links to through `column`.
  std::set<int64_t> links(const char* column, uint64_t id) {
    const int64_t source = zeq_find_row_by_id(db, "node", id);
    if (source < 0) return {-1};
    uint64_t rows[8];
    const int32_t n = zeq_get_links(db, "node", column, source, rows, 8);
    EXPECT_GE(n, 0) << zeq_last_error_message(db);
    std::set<int64_t> ids;
    const char* target = std::string(column) == "tag_link" ? "tag" : "node";
    for (int32_t i = 0; i < n; ++i) ids.insert(id_of(target, rows[i]));
    return ids;
  }
  // Which nodes point at the node with `id` through peer_link.
  std::set<int64_t> pointing_at(int64_t id) {
    std::set<int64_t> out;
    for (int64_t n : {1, 2, 3, 20, 30}) {
      if (zeq_find_row_by_id(db, "node", static_cast<uint64_t>(n)) < 0) continue;
      if (links("peer_link", static_cast<uint64_t>(n)).count(id) != 0) out.insert(n);
    }
    return out;
  }
};

TEST(ReassignId, TheRowAndItsLinksFollowTheNewId) {
  LinkedDb d;
  const int64_t row = zeq_find_row_by_id(d.db, "node", 2);
  ASSERT_GE(row, 0);
  ASSERT_TRUE(reassign_id_body(d.h(), "Node", 2, 20).ok()) << d.h().message;
  EXPECT_EQ(d.h().last_error, 0);
  EXPECT_EQ(d.h().write.txn.open, 0) << "outside a batch the body commits";
  EXPECT_EQ(zeq_find_row_by_id(d.db, "node", 20), row) << "the row keeps its number";
  EXPECT_LT(zeq_find_row_by_id(d.db, "node", 2), 0);
  EXPECT_EQ(d.run("from node where [id = 20]"), 1);
  EXPECT_EQ(d.run("from node where [id = 2]"), 0);
  // Links from it (to another table and to its own) and links to it.
  EXPECT_EQ(d.links("tag_link", 20), (std::set<int64_t>{1, 3}));
  EXPECT_EQ(d.links("peer_link", 20), (std::set<int64_t>{3}));
  EXPECT_EQ(d.pointing_at(20), (std::set<int64_t>{1, 3}));
  // A target of another table's links.
  ASSERT_TRUE(reassign_id_body(d.h(), "tag", 1, 10).ok()) << d.h().message;
  EXPECT_EQ(d.links("tag_link", 20), (std::set<int64_t>{10, 3}));
  EXPECT_EQ(d.links("tag_link", 3), (std::set<int64_t>{10}));
  // A link statement names the row by its new id.
  EXPECT_EQ(d.run("change node [peer_link: 20] where [id = 20]"), 1) << d.h().message;
  EXPECT_EQ(d.links("peer_link", 20), (std::set<int64_t>{20}));
  EXPECT_EQ(d.run("insert node [id: 2 name: \"again\" peer_link: 20]"), 1) << "the old id is free again";
  // Reopened after the commits.
  zeq_close(d.db);
  d.db = zeq_open(d.path.c_str());
  ASSERT_NE(d.db, nullptr);
  EXPECT_EQ(zeq_find_row_by_id(d.db, "node", 20), row);
  EXPECT_EQ(d.links("tag_link", 20), (std::set<int64_t>{10, 3}));
  EXPECT_EQ(d.pointing_at(20), (std::set<int64_t>{1, 2, 3, 20}));
  EXPECT_EQ(d.run("from tag where [id = 10]"), 1);
}

TEST(ReassignId, RefusalsChangeNothing) {
  LinkedDb d;
  struct Case {
    const char* table;
    uint64_t old_id;
    uint64_t new_id;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {nullptr, 1, 5, ErrorCode::invalid_argument, "reassign id: no table name given"},
      {"nowhere", 1, 5, ErrorCode::table_not_found, "reassign id: no table \"nowhere\" in the database"},
      {"plain", 1, 5, ErrorCode::column_not_found,
       "reassign id: table \"plain\" has no id column — its rows have no ids to reassign"},
      {"node", 7, 5, ErrorCode::not_found, "reassign id: no row of \"node\" holds id 7"},
      {"node", 1, 3, ErrorCode::already_exists,
       "reassign id: id 3 is already held by another row of \"node\" — each id once"},
      {"node", 0, 5, ErrorCode::invalid_argument, "reassign id: ids run from 1 to 9007199254740991 — got 0 and 5"},
      {"node", 1, uint64_t{1} << 53, ErrorCode::invalid_argument,
       "reassign id: ids run from 1 to 9007199254740991 — got 1 and 9007199254740992"},
  };
  for (const Case& c : cases) {
    const Status s = reassign_id_body(d.h(), c.table, c.old_id, c.new_id);
    EXPECT_EQ(s.code, c.code) << (c.table ? c.table : "null");
    EXPECT_EQ(d.h().last_error, static_cast<int32_t>(c.code));
    EXPECT_STREQ(d.h().message, c.message);
    EXPECT_EQ(d.h().write.txn.open, 0);
  }
  for (uint64_t id : {1, 2, 3}) EXPECT_GE(zeq_find_row_by_id(d.db, "node", id), 0) << id;
  EXPECT_EQ(d.pointing_at(2), (std::set<int64_t>{1, 3}));
  // The same id again is no change at all.
  EXPECT_TRUE(reassign_id_body(d.h(), "node", 1, 1).ok());
  EXPECT_GE(zeq_find_row_by_id(d.db, "node", 1), 0);
}

TEST(ReassignId, InsideABatchItGoesWithTheRollback) {
  LinkedDb d;
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  ASSERT_EQ(d.run("insert node [id: 4 name: \"four\" peer_link: 2]"), 1);
  ASSERT_TRUE(reassign_id_body(d.h(), "node", 4, 40).ok()) << d.h().message;
  EXPECT_EQ(d.h().write.txn.open, 1) << "the caller's batch stays open";
  ASSERT_TRUE(reassign_id_body(d.h(), "node", 2, 30).ok()) << d.h().message;
  EXPECT_EQ(d.links("peer_link", 40), (std::set<int64_t>{30}));
  EXPECT_EQ(d.run("from node where [id = 40]"), 1);
  EXPECT_EQ(zeq_rollback(d.db), 0);
  EXPECT_LT(zeq_find_row_by_id(d.db, "node", 40), 0);
  EXPECT_LT(zeq_find_row_by_id(d.db, "node", 30), 0);
  EXPECT_EQ(d.pointing_at(2), (std::set<int64_t>{1, 3}));
  // Committed in a batch and reopened.
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  ASSERT_TRUE(reassign_id_body(d.h(), "node", 3, 30).ok()) << d.h().message;
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  zeq_close(d.db);
  d.db = zeq_open(d.path.c_str());
  ASSERT_NE(d.db, nullptr);
  EXPECT_EQ(d.pointing_at(2), (std::set<int64_t>{1, 30}));
  EXPECT_EQ(d.links("tag_link", 30), (std::set<int64_t>{1}));
}

}  // namespace
}  // namespace zeq
