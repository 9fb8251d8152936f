// The table statistics document read from the table's pages equals the one
// read through the result cursor (what a batch's own read takes), for every
// kind of cell, and stays equal after changes that leave most pages as they
// were (their kept tallies reused).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "handle/handle.h"
#include "rows/cell_reads.h"
#include "stats/scan_cache.h"
#include "stats/stats_manager.h"
#include "stats/stats_settings.h"
#include "support/stats_check.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::exec;
using testing::table_stats;

DatabaseHandle& handle_of(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }

// The pages whose tallies the handle keeps for the table; -1 without a set.
int64_t kept_pages(ZeqDb* db, const char* table) {
  DatabaseHandle& h = handle_of(db);
  const TableRecord* t = table_named(h.database.schema, table);
  StatsManager* m = handle_stats(h);
  if (t == nullptr || m == nullptr || m->scans == nullptr) return -1;
  for (const TablePageTallies* set : m->scans->page_sets) {
    if (set != nullptr && set->table == t->id) return set->count;
  }
  return -1;
}

// The document as the cursor reads it: inside a batch the read never takes
// the pages (a batch's own rows would not be on them).
std::string cursor_document(ZeqDb* db, const char* table) {
  EXPECT_GE(zeq_batch_begin(db), 0);
  const std::string doc = table_stats(db, table);
  EXPECT_GE(zeq_rollback(db), 0);
  return doc;
}

std::string text_of(size_t n, const std::string& piece) {
  std::string s;
  while (s.size() < n) s += piece;
  return s;
}

struct Case {
  const char* name;
  std::string create;
  std::vector<std::string> rows;   // statements run before the first document
  std::vector<std::string> steps;  // each followed by both documents again
  bool from_pages = true;          // whether the page read answers
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"numbers",
               "table/create t [id: number n: number m: number]",
               {"insert t [[id: 1 n: 1.5 m: -0] [id: 2 n: 1.50 m: 0] [id: 3 n: none] [id: 4] [id: 5 n: -0.0 m: 1e3]]",
                "insert t [[id: 6 n: 1.5 m: -5] [id: 7 n: 0.001 m: 2.50] [id: 8 n: 2.5]]", "delete t where [id = 7]"},
               {"insert t [[id: 9 n: -1e3]]", "change t [n: 1.500] where [id = 1]", "delete t where [n = -1e3]"}});
  c.push_back(
      {"texts differing in case",
       "table/create t [id: number s: text]",
       {"insert t [[id: 1 s: \"apple\"] [id: 2 s: \"APPLE\"] [id: 3 s: \"Äpfel\"] [id: 4 s: \"äPFEL\"]]",
        "insert t [[id: 5 s: \"straße\"] [id: 6 s: \"STRASSE\"] [id: 7 s: \"\"] [id: 8 s: none] [id: 9]]",
        "insert t [[id: 10 s: \"ω OMEGA\"] [id: 11 s: \"Ω omega\"] [id: 12 s: \"Apple\"]]",
        // Bytes between the two letter cases, a longer text with an equal
        // start, and the Kelvin sign, which folds to an ASCII letter.
        "insert t [[id: 14 s: \"_under\"] [id: 15 s: \"[br\"] [id: 16 s: \"`tick\"] [id: 17 s: \"applepie\"]]",
        "insert t [[id: 18 s: \"\u212Aelvin\"] [id: 19 s: \"kelvin\"] [id: 20 s: \"ZZZ\"] [id: 21 s: \"zzz\"]]"},
       {"delete t where [id = 1]", "insert t [[id: 13 s: \"apple\"]]", "change t [s: \"APPLE\"] where [id = 12]"}});
  c.push_back({"dates and times",
               "table/create t [id: number d: date tm: time dt: datetime ms: datetime/ms ns: datetime/ns]",
               {"insert t [[id: 1 d: 2024-02-29 tm: 23:59:59 dt: 2024-02-29T23:59:59 ms: 2024-02-29T23:59:59.250 "
                "ns: 2024-02-29T23:59:59.000000001]]",
                "insert t [[id: 2 d: 1999-01-01 tm: 00:00:00 dt: 1999-01-01T00:00:00 ms: 1999-01-01T00:00:00.999 "
                "ns: 1999-01-01T00:00:00.999999999] [id: 3 d: none] [id: 4]]",
                "insert t [[id: 5 d: 2024-02-29 tm: 12:00:00 ms: 2024-02-29T23:59:59.250 ns: 2024-02-29T23:59:59]]"},
               {"delete t where [id = 2]", "insert t [[id: 6 dt: 1970-01-01T00:00:01 ms: 1970-01-01T00:00:00.001]]"}});
  c.push_back({"geo points and bools",
               "table/create t [id: number g: geo-point b: bool]",
               {"insert t [[id: 1 g: [10.5, -20.25] b: true] [id: 2 g: [10.5, -20.25] b: false] [id: 3 g: none]]",
                "insert t [[id: 4 g: [-89.9, 179.99] b: none] [id: 5 g: [0, 0]] [id: 6 g: [-0.0, 0] b: true]]"},
               {"change t [g: [90, 180]] where [id = 3]", "delete t where [id = 4]"}});
  c.push_back({"blobs",
               "table/create t [id: number bl: blob]",
               {"insert t [[id: 1 bl: \"text into a blob\"] [id: 2 bl: \"another\"] [id: 3 bl: none] [id: 4]]",
                "insert t [[id: 5 bl: \"\"] [id: 6 bl: \"another\"]]"},
               {"delete t where [id = 2]", "insert t [[id: 7 bl: \"aaa\"]]"}});
  c.push_back({"texts over the bound",
               "table/create t [id: number s: text]",
               {"insert t [[id: 1 s: \"" + text_of(255, "a") + "é tail\"] [id: 2 s: \"b\"]]",
                "insert t [[id: 3 s: \"" + text_of(300, "ж") + "\"] [id: 4 s: \"" + text_of(256, "a") + "\"]]"},
               {"delete t where [id = 1]"},
               false});
  // Enough rows of a wide text column for many pages, so that a change
  // reads one page again and reuses the others.
  std::vector<std::string> many;
  for (int batch = 0; batch < 8; ++batch) {
    std::string rows;
    for (int i = 0; i < 250; ++i) {
      const int id = batch * 250 + i + 1;
      const std::string n = id % 11 == 0 ? "none" : std::to_string((id * 7919) % 1000) + "." + std::to_string(id % 10);
      rows += "[id: " + std::to_string(id) + " n: " + n + " s: \"" + (id % 3 == 0 ? "Word" : "word") +
              std::to_string(id % 50) + "\" pad: \"" + text_of(200 + id % 50, "p") + "\"] ";
    }
    many.push_back("insert t [" + rows + "]");
  }
  c.push_back(
      {"many pages",
       "table/create t [id: number n: number s: text pad: text]",
       many,
       {"insert t [[id: 5000 n: -1 s: \"A\"]]", "delete t where [id = 1200]", "change t [n: 99999] where [id = 10]",
        "delete t where [id > 1700]", "change t [s: \"word1\"] where [id < 30]",
        // Equal to the bounds of row 5000 in another letter case and
        // scale: the first in row order must stay, wherever it lies.
        "insert t [[id: 6000 n: -1.0 s: \"a\"] [id: 6001 n: 99999.00 s: \"WORD9\"]]", "delete t where [id = 5000]"}});
  return c;
}

class PageTallies : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_page_tally");
  }
  void TearDown() override {
    std::remove(path_.c_str());
    std::remove((path_ + ".zeq-stats").c_str());
    reset_stats_settings();
  }
  std::string path_;
};

TEST_F(PageTallies, PageReadEqualsCursorRead) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    std::remove(path_.c_str());
    std::remove((path_ + ".zeq-stats").c_str());
    ZeqDb* db = zeq_create(path_.c_str());
    ASSERT_NE(db, nullptr);
    exec(db, k.create);
    for (const std::string& s : k.rows) exec(db, s);
    const std::string first = table_stats(db, "t");
    ASSERT_EQ(first.find("error"), std::string::npos) << first;
    EXPECT_EQ(kept_pages(db, "t") > 0, k.from_pages);
    EXPECT_EQ(first, cursor_document(db, "t"));
    for (const std::string& step : k.steps) {
      SCOPED_TRACE(step);
      exec(db, step);
      const std::string doc = table_stats(db, "t");
      EXPECT_EQ(kept_pages(db, "t") > 0, k.from_pages);
      EXPECT_EQ(doc, cursor_document(db, "t"));
    }
    zeq_close(db);
  }
}

TEST_F(PageTallies, BinaryBlobsAndAnEmptyTable) {
  std::remove(path_.c_str());
  ZeqDb* db = zeq_create(path_.c_str());
  ASSERT_NE(db, nullptr);
  exec(db, "table/create t [id: number bl: blob]");
  const std::string empty = table_stats(db, "t");
  EXPECT_EQ(empty, cursor_document(db, "t"));
  const uint8_t bytes[][4] = {{0, 1, 2, 3}, {0xFF, 0, 0, 0}, {0, 1, 2, 3}, {0x80, 0x80, 0x80, 0x80}};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(zeq_row_create(db, "t"), 0) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_set_id(db, 0, static_cast<uint64_t>(i + 1)), 0);
    ASSERT_EQ(zeq_set_blob(db, 1, bytes[i], i == 1 ? 1 : 4), 0);
    ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  }
  const std::string doc = table_stats(db, "t");
  EXPECT_GT(kept_pages(db, "t"), 0);
  EXPECT_NE(doc.find("\"distinct_est\":1,"), std::string::npos) << doc;
  EXPECT_EQ(doc, cursor_document(db, "t"));
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
