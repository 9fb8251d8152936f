// Value filters that the user's refresh builds and keeps beside a database
// under the size threshold: a later handle loads them, prunes with them and
// builds none for the pages they cover, leaves the sidecar as it found it
// when it only reads, and never trusts a filter of a page written since.
//
// `spread` holds every value once, in an order that gives every page nearly
// the whole range, so its page bounds rule nothing out and only a value
// filter can drop a page for `spread = v`; `at` climbs with the id, so its
// page bounds alone find a value's page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "rows/cell_reads.h"
#include "stats/sidecar_format.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "stats/stats_persist.h"
#include "stats/stats_settings.h"
#include "support/stats_check.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::exec;
using testing::query_rows;

constexpr int kRows = 4000;
constexpr int kSpreadColumn = 1;
constexpr int kKindColumn = 2;
constexpr int kAtColumn = 4;

StatsManager* manager_of(ZeqDb* db) { return handle_stats(*reinterpret_cast<DatabaseHandle*>(db)); }

uint16_t table_id(ZeqDb* db) { return table_named(reinterpret_cast<DatabaseHandle*>(db)->database.schema, "t")->id; }

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int spread_of(int row) { return row * 7919 % kRows; }

// The row whose spread is v.
int row_of_spread(int v) {
  for (int i = 0; i < kRows; ++i) {
    if (spread_of(i) == v) return i + 1;
  }
  return -1;
}

long long rows_visited(ZeqDb* db, const std::string& text) {
  std::vector<char> buffer(1 << 20);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return -1;
  const std::string json(buffer.data(), static_cast<size_t>(n));
  const size_t at = json.find("\"rows_visited\":");
  return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + 15, nullptr, 10);
}

struct Held {
  uint32_t pages = 0;
  uint32_t with_filter = 0;
  uint32_t blocks = 0;
  bool collecting = false;
  bool stored = false;  // listed in the sidecar, not read yet
};

// What the handle holds of a column now, without building anything; `take`
// reads its stored filters first.
Held held(ZeqDb* db, uint16_t column, bool take = false) {
  StatsManager* m = manager_of(db);
  std::lock_guard<std::recursive_mutex> guard(m->lock);
  stats_load_table(m, table_id(db));
  ColumnStats* e = find_entry(m, table_id(db), column);
  if (e == nullptr) return {};
  if (take) stats_take_stored_filters(m, *e);
  return Held{e->pages, e->pages_with_filter, e->blocks_used, e->collecting != 0, e->stored.held != 0};
}

class RefreshFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_refresh_filters");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    exec(db_, "table/create t [id: number spread: number kind: text pad: text at: number]");
    const std::string pad(900, 'p');
    for (int from = 0; from < kRows; from += 200) {
      std::string text = "insert t [";
      for (int i = from; i < from + 200; ++i) {
        text += "[id: " + std::to_string(i + 1) + " spread: " + std::to_string(spread_of(i)) + " kind: \"k" +
                std::to_string(i % 5) + "\" pad: \"" + pad + "\" at: " + std::to_string(i) + "] ";
      }
      exec(db_, text + "]");
    }
    ASSERT_EQ(zeq_stats_refresh(db_, nullptr), 1);
  }
  void TearDown() override {
    if (db_ != nullptr) zeq_close(db_);
    for (const std::string& p : {path_, sidecar(), sidecar() + ".tmp"}) std::remove(p.c_str());
    reset_stats_settings();
  }
  std::string sidecar() const { return path_ + ".zeq-stats"; }
  void reopen(bool readonly = false) {
    zeq_close(db_);
    db_ = readonly ? zeq_open_readonly(path_.c_str()) : zeq_open(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }

  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(RefreshFilters, TheRefreshBuildsAFilterOnEveryPageOfEveryKeyAndTextColumn) {
  for (const uint16_t column : {kSpreadColumn, kKindColumn, 3}) {
    SCOPED_TRACE(column);
    const Held h = held(db_, column);
    ASSERT_GE(h.pages, kStartCollectingPages);
    EXPECT_TRUE(h.collecting);
    EXPECT_EQ(h.with_filter, h.pages);
  }
  // Filters on a column in the table's order would rule out nothing its
  // bounds do not: none are kept, and its equality still reads one page.
  const Held at = held(db_, kAtColumn);
  EXPECT_FALSE(at.collecting);
  EXPECT_EQ(at.with_filter, 0u);
  EXPECT_EQ(query_rows(db_, "from t where [at = 777] show [id]"), "\"rows\":[[778]]");
  EXPECT_LE(rows_visited(db_, "from t where [at = 777] show [id]"), 2 * (kRows / at.pages + 1));
  // Kept: a new handle finds them listed with the table's summaries and
  // reads them on their first use.
  const Held built = held(db_, kSpreadColumn);
  reopen();
  const Held listed = held(db_, kSpreadColumn);
  EXPECT_TRUE(listed.collecting);
  EXPECT_TRUE(listed.stored);
  EXPECT_EQ(listed.pages, built.pages);
  EXPECT_EQ(listed.with_filter, 0u);
  const Held loaded = held(db_, kSpreadColumn, true);
  EXPECT_FALSE(loaded.stored);
  EXPECT_EQ(loaded.with_filter, built.pages);
  EXPECT_EQ(loaded.blocks, built.blocks);
}

// A query reads the stored filters of the columns it probes alone, however
// many pages it reads.
TEST_F(RefreshFilters, OnlyTheProbedColumnsFiltersAreRead) {
  reopen();
  EXPECT_EQ(query_rows(db_, "from t where [spread = 1234] show [id]"),
            "\"rows\":[[" + std::to_string(row_of_spread(1234)) + "]]");
  EXPECT_FALSE(held(db_, kSpreadColumn).stored);
  EXPECT_TRUE(held(db_, kKindColumn).stored);
  EXPECT_EQ(query_rows(db_, "from t where [id > 0] reduce [n: count()]"), "\"rows\":[[4000]]");
  EXPECT_TRUE(held(db_, kKindColumn).stored);
  EXPECT_EQ(query_rows(db_, "from t where [kind = \"k3\"] reduce [n: count()]"), "\"rows\":[[800]]");
  const Held kind = held(db_, kKindColumn);
  EXPECT_FALSE(kind.stored);
  EXPECT_EQ(kind.with_filter, kind.pages);
}

TEST_F(RefreshFilters, AReadingHandlePrunesWithTheLoadedFiltersBuildsNoneAndLeavesTheSidecar) {
  const std::vector<uint8_t> before = read_bytes(sidecar());
  ASSERT_FALSE(before.empty());
  const struct {
    int spread;
    const char* query;
  } cases[] = {
      {1234, "from t where [spread = 1234] show [id]"},
      {17, "from t where [spread in [17, 3999]] show [id]"},
      {-1, "from t where [spread = 4001] show [id]"},
  };
  for (const bool readonly : {false, true}) {
    SCOPED_TRACE(readonly ? "read-only" : "read-write");
    reopen(readonly);
    const Held loaded = held(db_, kSpreadColumn, true);
    ASSERT_EQ(loaded.with_filter, loaded.pages);
    const long long per_page = kRows / loaded.pages + 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      set_stats_enabled(0);
      const std::string expected = query_rows(db_, c.query);
      set_stats_enabled(1);
      EXPECT_EQ(query_rows(db_, c.query), expected);
      if (c.spread >= 0) {
        EXPECT_NE(expected.find(std::to_string(row_of_spread(c.spread))), std::string::npos) << expected;
      }
      // Only the pages whose filter may hold a value are read: at most a
      // false positive's page beside each value's own.
      const long long visited = rows_visited(db_, c.query);
      EXPECT_GE(visited, 0);
      EXPECT_LE(visited, 3 * per_page * 2);
      const Held after = held(db_, kSpreadColumn);
      EXPECT_EQ(after.blocks, loaded.blocks) << "no filter built again";
      EXPECT_EQ(after.with_filter, loaded.with_filter);
    }
    EXPECT_EQ(query_rows(db_, "from t where [kind = \"k3\"] reduce [n: count()]"), "\"rows\":[[800]]");
  }
  reopen();
  zeq_close(db_);
  db_ = nullptr;
  EXPECT_TRUE(read_bytes(sidecar()) == before) << "a handle that only read changed the sidecar";
  db_ = zeq_open(path_.c_str());
}

// Rows changed by a handle that kept no statistics leave the sidecar
// stale: the pages written since must be read whatever their old filters
// say, and get filters of their own in memory only.
TEST_F(RefreshFilters, AStaleSidecarIsNotTrustedForThePagesWrittenSince) {
  const std::vector<uint8_t> before = read_bytes(sidecar());
  zeq_close(db_);
  set_stats_enabled(0);
  db_ = zeq_open(path_.c_str());
  ASSERT_NE(db_, nullptr);
  // Row 5's page now holds a spread that its stored filter rules out, and a
  // new row holds one that no stored filter has seen.
  exec(db_, "change t [spread: 50000] where [id = 5]");
  exec(db_, "insert t [[id: 9001 spread: 60000 kind: \"k9\" pad: \"q\"]]");
  zeq_close(db_);
  set_stats_enabled(1);
  ASSERT_TRUE(read_bytes(sidecar()) == before);
  db_ = zeq_open_readonly(path_.c_str());
  ASSERT_NE(db_, nullptr);
  EXPECT_EQ(query_rows(db_, "from t where [spread = 50000] show [id]"), "\"rows\":[[5]]");
  EXPECT_EQ(query_rows(db_, "from t where [spread = 60000] show [id]"), "\"rows\":[[9001]]");
  EXPECT_EQ(query_rows(db_, "from t where [spread = " + std::to_string(spread_of(4)) + "] show [id]"), "\"rows\":[]");
  EXPECT_EQ(query_rows(db_, "from t where [kind = \"k9\"] show [id]"), "\"rows\":[[9001]]");
  const Held h = held(db_, kSpreadColumn, true);
  EXPECT_EQ(h.with_filter, h.pages);
  zeq_close(db_);
  db_ = nullptr;
  EXPECT_TRUE(read_bytes(sidecar()) == before);
  db_ = zeq_open(path_.c_str());
}

// A second refresh with no row changed reads no page for filters again and
// keeps what it stored.
TEST_F(RefreshFilters, ARefreshOfUnchangedRowsKeepsTheFiltersItStored) {
  const Held first = held(db_, kSpreadColumn);
  reopen();
  ASSERT_EQ(zeq_stats_refresh(db_, "t"), 1);
  const Held again = held(db_, kSpreadColumn, true);
  EXPECT_EQ(again.blocks, first.blocks);
  EXPECT_EQ(again.with_filter, again.pages);
}

// Rows added since the last refresh come on new pages: the next refresh
// summarises and filters them beside the kept ones.
TEST_F(RefreshFilters, ARefreshAfterRowsWereAddedFiltersTheNewPages) {
  const Held first = held(db_, kSpreadColumn);
  reopen();
  std::string text = "insert t [";
  for (int i = 0; i < 600; ++i) {
    text += "[id: " + std::to_string(kRows + 1 + i) + " spread: " + std::to_string(kRows + i) +
            " kind: \"k1\" pad: \"" + std::string(900, 'q') + "\" at: " + std::to_string(kRows + i) + "] ";
  }
  exec(db_, text + "]");
  ASSERT_EQ(zeq_stats_refresh(db_, "t"), 1);
  const Held again = held(db_, kSpreadColumn, true);
  EXPECT_GT(again.pages, first.pages);
  EXPECT_EQ(again.with_filter, again.pages);
  reopen(true);
  EXPECT_EQ(query_rows(db_, "from t where [spread = 4321] show [id]"), "\"rows\":[[4322]]");
  EXPECT_LE(rows_visited(db_, "from t where [spread = 4321] show [id]"), 3 * 2 * (kRows / first.pages + 1));
}

// Filters are read after the load that listed them: bytes that changed at
// their place since (another process rewrote the file) are not taken for
// them, and the column builds its filters from the pages it reads instead.
TEST_F(RefreshFilters, FilterBytesChangedAfterTheLoadAreNotTaken) {
  reopen();
  ASSERT_TRUE(held(db_, kSpreadColumn).stored);
  std::vector<uint8_t> bytes = read_bytes(sidecar());
  const uint64_t key = reinterpret_cast<DatabaseHandle*>(db_)->database.header.file_id;
  SidecarDirectory d = sidecar_read_directory(SidecarSource{-1, bytes.data(), bytes.size()}, key);
  ASSERT_TRUE(d.ok);
  uint64_t at = 0;
  for (uint32_t i = 0; i < d.count; ++i) {
    if (d.entries[i].kind == kBlobValueFilters && d.entries[i].column == kSpreadColumn) at = d.entries[i].offset;
  }
  sidecar_directory_free(d);
  ASSERT_NE(at, 0u);
  bytes[at + 64 + 100] ^= 0x40;
  {
    std::ofstream out(sidecar(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string query = "from t where [spread = 1234] show [id]";
  const std::string expected = "\"rows\":[[" + std::to_string(row_of_spread(1234)) + "]]";
  EXPECT_EQ(query_rows(db_, query), expected);
  const Held h = held(db_, kSpreadColumn);
  EXPECT_FALSE(h.stored);
  EXPECT_TRUE(h.collecting);
  EXPECT_GT(h.with_filter, 0u) << "built from the pages the query read";
  EXPECT_EQ(query_rows(db_, query), expected);
}

}  // namespace
}  // namespace zeq
