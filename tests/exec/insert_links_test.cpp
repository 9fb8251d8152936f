// Link values written by the insert statement: one id, a list, none and an
// empty list; self-links that wait for a row later in the statement, across
// a chunk border of 1,024 rows; the refusals (statement, code, message),
// after which no pair is left; and the junction equal to a model after
// random inserts with link values.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "link_support.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

struct Ran {
  int32_t result;
  std::string message;
};

struct NodeDb {
  ScratchDir dir;
  std::string path = dir.file("nodes.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  NodeDb() {
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run("table/create tag [id: number label: text]").result, 0) << zeq_last_error_message(db);
    EXPECT_EQ(run("table/create node [id: number name: text tag_link: link tag [max-links: 2]]").result, 0)
        << zeq_last_error_message(db);
    linktest::add_self_link(db);
    EXPECT_EQ(
        run("insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"] [id: 3 label: \"c\"] [id: 4 label: \"d\"]]").result,
        4)
        << zeq_last_error_message(db);
  }
  ~NodeDb() { zeq_close(db); }
  Ran run(const std::string& text) {
    const int32_t r = dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(),
                                      static_cast<int32_t>(text.size()), nullptr, 0, 0);
    return Ran{r, zeq_last_error_message(db)};
  }
  // The ids of the rows that the node with `id` links to through `column`.
  std::set<int64_t> links(const char* column, int64_t id) {
    const int64_t source = zeq_find_row_by_id(db, "node", static_cast<uint64_t>(id));
    EXPECT_GE(source, 0) << id;
    uint64_t rows[64];
    const int32_t n = zeq_get_links(db, "node", column, source, rows, 64);
    EXPECT_GE(n, 0) << zeq_last_error_message(db);
    const char* target = std::string(column) == "tag_link" ? "tag" : "node";
    std::set<int64_t> ids;
    for (int32_t i = 0; i < n; ++i) ids.insert(id_of(target, static_cast<int64_t>(rows[i])));
    return ids;
  }
  int64_t id_of(const char* table, int64_t row) {
    if (zeq_read_row(db, table, static_cast<uint64_t>(row)) != 0) return -1;
    double id = 0;
    int32_t state = 0;
    if (zeq_get_number(db, 0, &id, &state) != 0 || state != 0) return -1;
    return static_cast<int64_t>(id);
  }
  int32_t count(const char* table) { return run(std::string("from ") + table).result; }
};

TEST(InsertLinks, OneIdAListNoneAndAnEmptyList) {
  NodeDb d;
  const Ran r = d.run(
      "insert node [[id: 1 name: \"one\" tag_link: 2] [id: 2 name: \"list\" tag_link: [1 3]] [id: 3 name: \"none\" tag_link: none] "
      "[id: 4 name: \"empty\" tag_link: []] [id: 5 name: \"number\" tag_link: 2.0]]");
  ASSERT_EQ(r.result, 5) << r.message;
  EXPECT_EQ(d.links("tag_link", 1), (std::set<int64_t>{2}));
  EXPECT_EQ(d.links("tag_link", 2), (std::set<int64_t>{1, 3}));
  EXPECT_TRUE(d.links("tag_link", 3).empty());
  EXPECT_TRUE(d.links("tag_link", 4).empty());
  EXPECT_EQ(d.links("tag_link", 5), (std::set<int64_t>{2}));
  // A repeated id in a list adds one pair.
  ASSERT_EQ(d.run("insert node [id: 6 tag_link: [4 4]]").result, 1) << d.run("").message;
  EXPECT_EQ(d.links("tag_link", 6), (std::set<int64_t>{4}));
}

TEST(InsertLinks, UpsertReplacesTheMetRowsPairs) {
  NodeDb d;
  ASSERT_EQ(d.run("insert node [[id: 1 tag_link: [1 2]] [id: 2 tag_link: 3]]").result, 2);
  const Ran r = d.run("insert/upsert node [[id: 1 tag_link: [2 3]] [id: 2 tag_link: []]]");
  ASSERT_EQ(r.result, 2) << r.message;
  EXPECT_EQ(d.links("tag_link", 1), (std::set<int64_t>{2, 3}));
  EXPECT_TRUE(d.links("tag_link", 2).empty());
  // ignore-duplicates passes over the met row and its links.
  ASSERT_EQ(d.run("insert/ignore-duplicates node [[id: 1 tag_link: 4] [id: 3 tag_link: 4]]").result, 1);
  EXPECT_EQ(d.links("tag_link", 1), (std::set<int64_t>{2, 3}));
  EXPECT_EQ(d.links("tag_link", 3), (std::set<int64_t>{4}));
}

TEST(InsertLinks, SelfLinksWaitForLaterRows) {
  NodeDb d;
  // Row 1 links to row 2, given by the next row of the same chunk.
  Ran r = d.run("insert node [[id: 1 peer_link: 2] [id: 2 peer_link: 1]]");
  ASSERT_EQ(r.result, 2) << r.message;
  EXPECT_EQ(d.links("peer_link", 1), (std::set<int64_t>{2}));
  EXPECT_EQ(d.links("peer_link", 2), (std::set<int64_t>{1}));
  // Every row gives its id and none gives 9: refused before anything is written.
  r = d.run("insert node [[id: 10 peer_link: 9] [id: 11]]");
  EXPECT_EQ(r.result, -11503);
  EXPECT_EQ(
      r.message,
      "insert: link column \"peer_link\" points at node.id = 9, but no such row exists \xE2\x80\x94 the statement was "
      "refused and nothing was written");
  EXPECT_EQ(d.count("node"), 2);
}

TEST(InsertLinks, SelfLinksAcrossAChunkBorder) {
  NodeDb d;
  // 1,100 rows in two chunks; a linking row i links to row 1101 - i, so the
  // rows up to 76 wait for rows of the second chunk. Rows near the border and
  // every 50th link (the pair writes are what costs).
  const int n = 1100;
  auto linking = [](int i) { return i <= 80 || i >= 1020 || i % 50 == 0; };
  std::string text = "insert node [\n";
  for (int i = 1; i <= n; ++i) {
    text += "[id: " + std::to_string(i);
    if (linking(i)) {
      text += " peer_link: [" + std::to_string(n + 1 - i) + (i % 3 == 0 ? " " + std::to_string(i) : std::string()) +
              "] tag_link: " + std::to_string(1 + i % 4);
    }
    text += "]\n";
  }
  text += "]";
  const Ran r = d.run(text);
  ASSERT_EQ(r.result, n) << r.message;
  for (int i : {1, 2, 3, 76, 77, 550, 551, 1024, 1025, 1100}) {
    std::set<int64_t> expected, tags;
    if (linking(i)) {
      expected.insert(n + 1 - i);
      if (i % 3 == 0) expected.insert(i);
      tags.insert(1 + i % 4);
    }
    EXPECT_EQ(d.links("peer_link", i), expected) << i;
    EXPECT_EQ(d.links("tag_link", i), tags) << i;
  }
  // A target that no chunk gives is refused after the last chunk, and the
  // statement leaves neither rows nor pairs.
  std::string bad = "insert node [\n";
  for (int i = 1; i <= 1030; ++i) {
    bad += "[id: " + std::to_string(5000 + i) +
           (i <= 3 || i == 1030 ? " peer_link: " + std::to_string(i == 3 ? 9999 : 5001) + " tag_link: 1" : "") + "]\n";
  }
  bad += "]";
  const Ran refused = d.run(bad);
  EXPECT_EQ(refused.result, -11503) << refused.message;
  EXPECT_NE(refused.message.find("node.id = 9999"), std::string::npos) << refused.message;
  EXPECT_EQ(d.count("node"), n);
  EXPECT_EQ(d.count("node where [id > 5000]"), 0);
}

TEST(InsertLinks, Refusals) {
  NodeDb d;
  ASSERT_EQ(d.run("insert node [[id: 1 tag_link: 1]]").result, 1);
  const std::string takes =
      "insert: link column \"tag_link\" takes the integer id of a tag row (or none) \xE2\x80\x94 got a ";
  struct Case {
    const char* statement;
    int32_t code;
    std::string message;
  } cases[] = {
      {"insert node [id: 2 tag_link: 2.5]", -11401, takes + "number value"},
      {"insert node [id: 2 tag_link: \"x\"]", -11401, takes + "string value"},
      {"insert node [id: 2 tag_link: true]", -11401, takes + "bool value"},
      {"insert node [id: 2 tag_link: 1e300]", -11401, takes + "number value"},
      {"insert node [id: 2 tag_link: 9.3e18]", -11401, takes + "number value"},
      {"insert node [id: 2 tag_link: 7]", -11503,
       "insert: link column \"tag_link\" points at tag.id = 7, but no such row exists \xE2\x80\x94 the statement was "
       "refused and nothing was written"},
      {"insert node [id: 2 tag_link: [1 2 3]]", -10004,
       "insert: link column \"tag_link\" already holds its max-links = 2 link(s) for this row"},
      {"insert/upsert node [id: 1 tag_link: 8]", -11503,
       "insert/upsert: link column \"tag_link\" points at tag.id = 8, but no such row exists \xE2\x80\x94 the statement "
       "was refused and nothing was written"},
  };
  for (const Case& c : cases) {
    const Ran r = d.run(c.statement);
    EXPECT_EQ(r.result, c.code) << c.statement << ": " << r.message;
    if (r.result == c.code) {
      EXPECT_EQ(r.message, c.message) << c.statement;
    }
    EXPECT_EQ(d.count("node"), 1) << c.statement;
    EXPECT_EQ(d.links("tag_link", 1), (std::set<int64_t>{1})) << c.statement;
  }
  // The refused rows took their pairs with them: a row written where they
  // were starts without links.
  ASSERT_EQ(d.run("insert node [[id: 2] [id: 3]]").result, 2);
  EXPECT_TRUE(d.links("tag_link", 2).empty());
  EXPECT_TRUE(d.links("tag_link", 3).empty());
}

TEST(InsertLinks, JunctionEqualsAModelAfterRandomInserts) {
  NodeDb d;
  std::mt19937 rng(28);
  std::map<int64_t, std::set<int64_t>> tag_link;
  std::map<int64_t, std::set<int64_t>> next;
  int64_t next_id = 1;
  for (int statement = 0; statement < 40; ++statement) {
    const int rows = 1 + static_cast<int>(rng() % 6);
    const bool upsert = rng() % 4 == 0 && next_id > 1;
    std::string text = upsert ? "insert/upsert node [\n" : "insert node [\n";
    std::map<int64_t, std::set<int64_t>> new_tags, new_next;
    std::set<int64_t> ids;
    const int64_t first = next_id;
    for (int r = 0; r < rows; ++r) {
      const int64_t id = upsert && rng() % 2 == 0 ? 1 + static_cast<int64_t>(rng() % (first - 1)) : next_id++;
      if (!ids.insert(id).second) continue;
      text += "[id: " + std::to_string(id);
      std::set<int64_t> t;
      const int tag_count = static_cast<int>(rng() % 3);
      text += " tag_link: [";
      for (int k = 0; k < tag_count; ++k) {
        const int64_t tag = 1 + static_cast<int64_t>(rng() % 4);
        t.insert(tag);
        text += " " + std::to_string(tag);
      }
      text += "]";
      std::set<int64_t> nx;
      if (rng() % 2 == 0) {
        // Any row written so far or in this statement, the later ones too.
        const int64_t target = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(first + rows - 1));
        if (target < next_id || target < first + rows) {
          nx.insert(target);
          text += " peer_link: " + std::to_string(target);
        }
      }
      text += "]\n";
      new_tags[id] = t;
      if (!nx.empty() || !upsert) new_next[id] = nx;
    }
    text += "]";
    const Ran r = d.run(text);
    // A link to an id that no row gives after all refuses the statement whole.
    bool refused_expected = false;
    for (const auto& [id, nx] : new_next) {
      for (int64_t target : nx) {
        if (target >= next_id && ids.count(target) == 0) refused_expected = true;
      }
    }
    if (refused_expected) {
      EXPECT_EQ(r.result, -11503) << r.message;
      next_id = first;
      continue;
    }
    ASSERT_GT(r.result, 0) << text << "\n" << r.message;
    for (const auto& [id, t] : new_tags) tag_link[id] = t;
    for (const auto& [id, nx] : new_next) {
      if (upsert && id < first) {
        next[id] = nx;  // an upsert writes the column's whole set
      } else {
        next[id].insert(nx.begin(), nx.end());
      }
    }
  }
  for (const auto& [id, t] : tag_link) EXPECT_EQ(d.links("tag_link", id), t) << id;
  for (const auto& [id, nx] : next) EXPECT_EQ(d.links("peer_link", id), nx) << id;
}

}  // namespace
}  // namespace zeq
