// Test support for link columns reached through a handle: a self-link added
// to a table straight in the schema (the statements cannot declare a link to
// the table they create), and a file of people linked to tags and pals.
// Test threads only; each fixture owns its scratch folder and handle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq::linktest {

inline int32_t run(ZeqDb* db, const std::string& text) {
  return dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(), static_cast<int32_t>(text.size()), nullptr,
                         0, 0);
}

// node.peer_link, pointing at node itself, committed with its junction.
inline void add_self_link(ZeqDb* db) {
  DatabaseHandle* h = reinterpret_cast<DatabaseHandle*>(db);
  ASSERT_EQ(begin_txn(h), 0);
  Schema& schema = h->database.schema;
  ASSERT_TRUE(schema_add_column(&schema, "node", "peer_link", code_of(ColumnType::link)).ok());
  TableRecord* node = schema_table_by_name(schema, "node");
  const uint16_t index = static_cast<uint16_t>(node->column_count - 1);
  node->columns[index].link_target = node->id;
  char name[64];
  std::snprintf(name, sizeof name, "_jct_%u_%u", unsigned{node->id}, unsigned{index});
  ASSERT_TRUE(schema_add_junction_table(&schema, node->id, index, name).status.ok());
  h->write.schema_changed = 1;
  ASSERT_EQ(commit_with_callback(h), 0) << h->message;
}

// tag [label] and pal [label] with `tags` rows each; people [name,
// friend_link to pal (max 2), tag_link] with `people` rows; no pairs.
struct PairTables {
  filetest::ScratchDir dir;
  std::string path = dir.file("pairs.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  PairTables(int64_t people, int64_t tags) {
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run(db, "table/create tag [label: text]"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(run(db, "table/create pal [label: text]"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(run(db, "table/create people [name: text friend_link: link pal [max-links: 2] tag_link: link tag]"), 0)
        << zeq_last_error_message(db);
    EXPECT_EQ(zeq_batch_begin(db), 0);
    for (const char* table : {"tag", "pal"}) {
      for (int64_t t = 0; t < tags; ++t) {
        EXPECT_EQ(zeq_row_create(db, table), 0);
        EXPECT_EQ(zeq_set_text(db, 0, ("t" + std::to_string(t)).c_str()), 0);
        EXPECT_EQ(zeq_insert_row(db), t);
      }
    }
    for (int64_t p = 0; p < people; ++p) {
      EXPECT_EQ(zeq_row_create(db, "people"), 0);
      EXPECT_EQ(zeq_set_text(db, 0, ("p" + std::to_string(p)).c_str()), 0);
      EXPECT_EQ(zeq_insert_row(db), p);
    }
    EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  }
  ~PairTables() { zeq_close(db); }
  PairTables(const PairTables&) = delete;
  PairTables& operator=(const PairTables&) = delete;
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
  }
  // The targets of people row `source` through `column`, as zeq_get_links
  // answers them.
  std::vector<uint64_t> links(const char* column, int64_t source) {
    uint64_t ids[16];
    const int32_t n = zeq_get_links(db, "people", column, source, ids, 16);
    EXPECT_GE(n, 0) << zeq_last_error_message(db);
    return std::vector<uint64_t>(ids, ids + (n > 0 ? n : 0));
  }
};

}  // namespace zeq::linktest
