// The block index over a key column's page summaries, on a table of some
// 600 pages (three blocks): its records agree with the summaries, a walk
// through it finds exactly the pages a walk page by page finds, a block that
// is no longer intact (a page rewritten, added or emptied inside its span)
// is walked page by page, and random filters over that table, changed,
// committed and rolled back between them, give the same rows with
// statistics on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "stats/pruning_hooks.h"
#include "stats/stats_build.h"
#include "stats/stats_keys.h"
#include "stats/stats_manager.h"
#include "stats/stats_settings.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

DatabaseHandle& handle_of(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }

constexpr int kPads = 8;
constexpr uint32_t kRows = 18000;

std::string query_json(ZeqDb* db, const std::string& text) {
  std::vector<char> buffer(1 << 23);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n) + ": " + zeq_last_error_message(db);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string rows_of(const std::string& json) {
  const size_t from = json.find("\"rows\":");
  const size_t to = json.find(",\"observed\"");
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

uint64_t rows_visited(const std::string& json) {
  const size_t at = json.find("\"rows_visited\":");
  return at == std::string::npos ? ~uint64_t{0} : std::stoull(json.substr(at + 15));
}

void exec(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text << ": " << zeq_last_error_message(db);
}

uint64_t number_key(double v) {
  const ZeqValue z = zeq_val_number(v);
  uint64_t key = 0;
  EXPECT_TRUE(value_order_key(code_of(ColumnType::number), *reinterpret_cast<const Value*>(&z), &key));
  return key;
}

class KeyBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_key_blocks");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    std::string columns = "table/create k [id: number n: number m: number";
    for (int p = 0; p < kPads; ++p) columns += " p" + std::to_string(p) + ": text";
    exec(db_, columns + "]");
    // n climbs with the id, so pages (and blocks) hold runs of it; m does not.
    add_rows(1, kRows);
    const TableRecord* t = schema_table_by_name(handle_of(db_).database.schema, "k");
    ASSERT_NE(t, nullptr);
    table_ = t->id;
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
    reset_stats_settings();
  }

  void add_rows(uint32_t first, uint32_t count) {
    const std::string pad(1000, 'p');
    ASSERT_EQ(zeq_batch_begin(db_), 0);
    for (uint32_t id = first; id < first + count; ++id) {
      ASSERT_EQ(zeq_row_create(db_, "k"), 0);
      ASSERT_EQ(zeq_set_id(db_, 0, id), 0);
      ASSERT_EQ(zeq_set_number(db_, 1, static_cast<double>(id) * 2), 0);
      ASSERT_EQ(zeq_set_number(db_, 2, static_cast<double>((id * 7919) % 1000)), 0);
      for (int p = 0; p < kPads; ++p) ASSERT_EQ(zeq_set_text(db_, 3 + p, pad.c_str()), 0);
      ASSERT_GE(zeq_insert_row(db_), 0);
    }
    ASSERT_EQ(zeq_commit(db_), 0);
  }

  StatsManager* manager() { return handle_stats(handle_of(db_)); }

  // Both walks over the entry as it stands; they must agree.
  std::vector<uint32_t> pages(ColumnStats& e, uint64_t low, uint64_t high) {
    uint32_t *a = nullptr, *b = nullptr;
    uint32_t na = 0, nb = 0;
    EXPECT_TRUE(key_range_pages(manager(), e, low, high, true, &a, &na));
    EXPECT_TRUE(key_range_pages(manager(), e, low, high, false, &b, &nb));
    std::vector<uint32_t> by_blocks(a, a + na), by_pages(b, b + nb);
    mem_free(a);
    mem_free(b);
    EXPECT_EQ(by_blocks, by_pages) << "keys " << low << " to " << high;
    return by_blocks;
  }

  uint32_t page_of_id(uint64_t id) {
    ColumnStats* e = find_entry(manager(), table_, 1);
    // The summary whose bounds hold the id's n: n climbs with the id.
    const uint64_t key = number_key(static_cast<double>(id) * 2);
    for (uint32_t i = 0; e != nullptr && i < e->pages; ++i) {
      if (e->keys[i].least <= key && key <= e->keys[i].greatest) return e->keys[i].page;
    }
    ADD_FAILURE() << "no page holds id " << id;
    return 0;
  }

  std::string path_;
  ZeqDb* db_ = nullptr;
  uint16_t table_ = 0;
};

TEST_F(KeyBlocks, BlocksAgreeWithTheSummariesAndFindThePagesAWalkPageByPageFinds) {
  ColumnStats* e = column_stats_get(manager(), table_, 1);
  ASSERT_NE(e, nullptr);
  ASSERT_GT(e->pages, 2 * kKeyBlockSummaries) << "the table is meant to span three blocks";
  ASSERT_EQ(e->block_count, (e->pages + kKeyBlockSummaries - 1) / kKeyBlockSummaries);
  for (uint32_t b = 0; b < e->block_count; ++b) {
    const KeyBlock& k = e->blocks[b];
    EXPECT_EQ(k.first, b * kKeyBlockSummaries);
    EXPECT_EQ(k.count, std::min(kKeyBlockSummaries, e->pages - k.first));
    EXPECT_EQ(k.first_page, e->keys[k.first].page);
    EXPECT_EQ(k.last_page, e->keys[k.first + k.count - 1].page);
    uint64_t sum = 0, least = ~uint64_t{0}, greatest = 0;
    for (uint32_t i = k.first; i < k.first + k.count; ++i) {
      sum += e->keys[i].stamp;
      if (e->keys[i].greatest < e->keys[i].least) continue;
      least = std::min(least, e->keys[i].least);
      greatest = std::max(greatest, e->keys[i].greatest);
    }
    EXPECT_EQ(k.stamp_sum, sum);
    EXPECT_EQ(k.least, least);
    EXPECT_EQ(k.greatest, greatest);
  }
  const struct {
    double low, high;
    const char* what;
  } cases[] = {{2, 2, "the first value"},      {2.0 * kRows, 2.0 * kRows, "the last value"},
               {-100, 1, "below every value"}, {2.0 * kRows + 1, 1e9, "above every value"},
               {-1e9, 1e9, "everything"},      {20000, 20100, "inside one block"},
               {1000, 30000, "across blocks"}, {3, 3, "between two values"}};
  for (const auto& c : cases) {
    const std::vector<uint32_t> found = pages(*e, number_key(c.low), number_key(c.high));
    if ((c.low < 0 && c.high < 2) || c.low > 2.0 * kRows) {
      EXPECT_TRUE(found.empty()) << c.what;
    }
    if (c.low < 0 && c.high > 1e8) {
      EXPECT_EQ(found.size(), e->pages) << c.what;
    }
  }
  EXPECT_TRUE(pages(*e, number_key(10), number_key(5)).empty()) << "an empty range";
  // The pruned query reads little and answers what a full scan answers.
  const std::string on = query_json(db_, "from k where [n >= 35640] show [id]");
  zeq_set_stats(0);
  const std::string off = query_json(db_, "from k where [n >= 35640] show [id]");
  zeq_set_stats(1);
  EXPECT_EQ(rows_of(on), rows_of(off));
  EXPECT_LT(rows_visited(on) * 20, rows_visited(off));
}

TEST_F(KeyBlocks, ABlockNoLongerIntactIsWalkedPageByPage) {
  ColumnStats* e = column_stats_get(manager(), table_, 1);
  ASSERT_NE(e, nullptr);
  ASSERT_GE(e->block_count, 3u);
  const uint64_t far = number_key(-5);
  EXPECT_TRUE(pages(*e, far, far).empty());
  {
    // Two pages whose images changed under their own numbers (a number the
    // catalog gave out again): their stamps no longer match, though the
    // block's sum of stamps still does. Both stay candidates.
    KeySummary& a = e->keys[5];
    KeySummary& b = e->keys[6];
    ++a.stamp;
    --b.stamp;
    EXPECT_EQ(pages(*e, far, far), (std::vector<uint32_t>{a.page, b.page}));
    --a.stamp;
    ++b.stamp;
  }
  // Each step leaves the summaries as they were (nothing renews them here):
  // a rewritten page leaves its block's span and comes back under a new
  // number, so only the intactness test keeps the blocks honest.
  const struct {
    const char* what;
    std::string statement;
  } steps[] = {
      {"a page of the first block rewritten", "change k [n: -5] where [id = 100]"},
      {"a page of the middle block rewritten", "change k [n: -5] where [id = 9000]"},
      {"rows deleted across a block's pages", "delete k where [id >= 14000 and id <= 14100]"},
  };
  for (const auto& step : steps) {
    exec(db_, step.statement);
    e = find_entry(manager(), table_, 1);
    const std::vector<uint32_t> found = pages(*e, far, far);
    // Every page with rows and no current summary is a candidate.
    const CatalogVersion* v = handle_of(db_).database.catalog.current;
    uint32_t* listed = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(catalog_list_pages(v, kPageKindData, table_, &listed, &count).ok());
    uint32_t unsummarised = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const CatalogEntry* c = cat_get(v, listed[i]);
      bool current = false;
      for (uint32_t k = 0; k < e->pages && !current; ++k) {
        current = e->keys[k].page == listed[i] && e->keys[k].stamp == c->crc;
      }
      if (current || c->rows == 0) continue;
      ++unsummarised;
      EXPECT_NE(std::find(found.begin(), found.end(), listed[i]), found.end()) << step.what << ": page " << listed[i];
    }
    mem_free(listed);
    EXPECT_GT(unsummarised, 0u) << step.what;
    EXPECT_LT(found.size(), 8u) << step.what << ": the intact blocks are still skipped whole";
  }
  // A page added after the last block through the row builder.
  ASSERT_EQ(zeq_row_create(db_, "k"), 0);
  ASSERT_EQ(zeq_set_id(db_, 0, 30001), 0);
  ASSERT_EQ(zeq_set_number(db_, 1, -5), 0);
  ASSERT_GE(zeq_insert_row(db_), 0);
  e = find_entry(manager(), table_, 1);
  EXPECT_FALSE(pages(*e, far, far).empty());
  (void)pages(*e, number_key(20000), number_key(40000));
  // Renewed at the next use, the blocks hold again and find the -5 rows alone.
  e = column_stats_get(manager(), table_, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_LE(pages(*e, far, far).size(), 3u);
  const std::string on = query_json(db_, "from k where [n = -5] show [id]");
  EXPECT_NE(on.find("[100]"), std::string::npos) << on;
  EXPECT_NE(on.find("[9000]"), std::string::npos) << on;
  EXPECT_NE(on.find("[30001]"), std::string::npos) << on;
  zeq_set_stats(0);
  EXPECT_EQ(rows_of(on), rows_of(query_json(db_, "from k where [n = -5] show [id]")));
  zeq_set_stats(1);
}

// Random filters on the keyed columns, with writes, commits, rollbacks and
// reads inside an open batch between them.
TEST_F(KeyBlocks, RandomFiltersGiveTheSameRowsWithAndWithoutStatistics) {
  std::mt19937 random(4502);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  auto value = [&](const std::string& column) {
    if (below(10) == 0) return std::string(below(2) == 0 ? "-0" : "-5");
    return std::to_string(column == "n" ? below(2 * kRows + 400) : below(1100));
  };
  auto condition = [&]() {
    const std::string c = below(3) == 0 ? "m" : "n";
    switch (below(7)) {
      case 0: return c + " = " + value(c);
      case 1: return c + " >= " + value(c);
      case 2: return c + " < " + value(c);
      case 3: return c + " between " + value(c) + " and " + value(c);
      case 4: return c + " in [" + value(c) + ", " + value(c) + ", " + value(c) + "]";
      case 5: return c + " = " + value(c) + " or " + c + " = " + value(c);
      default: return c + " >= " + value(c) + " and " + c + " <= " + value(c);
    }
  };
  auto same_rows = [&](const std::string& cond) {
    const std::string text = "from k where [" + cond + "] show [id]";
    zeq_set_stats(1);
    const std::string on = query_json(db_, text);
    zeq_set_stats(0);
    const std::string off = query_json(db_, text);
    zeq_set_stats(1);
    ASSERT_EQ(on.rfind("error", 0), std::string::npos) << text << ": " << on;
    ASSERT_EQ(rows_of(on), rows_of(off)) << text;
  };
  uint32_t next_id = kRows + 1;
  for (int round = 0; round < 80; ++round) {
    same_rows(condition());
    if (HasFatalFailure()) return;
    switch (below(8)) {
      case 0:
        exec(db_, "change k [n: " + value("n") + " m: " + value("m") +
                      "] where [id = " + std::to_string(1 + below(next_id)) + "]");
        break;
      case 1: {
        const uint32_t from = 1 + below(next_id);
        exec(db_,
             "delete k where [id >= " + std::to_string(from) + " and id < " + std::to_string(from + below(80)) + "]");
        break;
      }
      case 2: {
        std::string rows;
        for (int i = 0; i < 40; ++i, ++next_id) {
          rows += "[id: " + std::to_string(next_id) + " n: " + value("n") + " m: " + value("m") + "] ";
        }
        exec(db_, "insert k [" + rows + "]");
        break;
      }
      case 3: {
        ASSERT_EQ(zeq_batch_begin(db_), 0);
        exec(db_, "change k [n: -5 m: 5000] where [id = " + std::to_string(1 + below(next_id)) + "]");
        exec(db_, "insert k [[id: " + std::to_string(next_id) + " n: -5]]");
        same_rows("n = -5");
        same_rows("m = 5000");
        same_rows(condition());
        ASSERT_EQ(zeq_rollback(db_), 0);
        same_rows("n = -5");
        break;
      }
      case 4: {
        ASSERT_EQ(zeq_batch_begin(db_), 0);
        exec(db_, "change k [n: 0 m: -0] where [id = " + std::to_string(1 + below(next_id)) + "]");
        same_rows("n = -0");
        ASSERT_EQ(zeq_commit(db_), 0);
        same_rows("n = 0");
        same_rows("m = 0");
        break;
      }
      default: break;
    }
  }
}

}  // namespace
}  // namespace zeq
