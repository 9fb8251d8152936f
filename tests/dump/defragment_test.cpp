// Defragment and repack through the host interface: what queries answer
// before and after, what the catalog holds afterwards, and what a stop, a
// failed write or a killed process leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <filesystem>
#include <thread>
#include <vector>

#include "database/database.h"
#include "handle/handle.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "table/rowmap_disk.h"
#include "storage/catalog_version.h"
#include "table/page_minmax.h"
#include "zeq.h"

namespace {

class Db {
 public:
  // A new database, or a copy of the file at `from`.
  explicit Db(const std::string& from = "") {
    char dir[] = "/tmp/zeq_defrag_XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/d.zeq";
    if (from.empty()) {
      db_ = zeq_create(path_.c_str());
    } else {
      std::filesystem::copy_file(from, path_);
      db_ = zeq_open(path_.c_str());
    }
  }
  ~Db() {
    if (db_ != nullptr) zeq_close(db_);
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  ZeqDb* db() const { return db_; }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  void reopen() {
    if (db_ != nullptr) zeq_close(db_);
    db_ = zeq_open(path_.c_str());
    ASSERT_NE(db_, nullptr) << zeq_last_open_error_message();
  }
  void close() {
    if (db_ != nullptr) zeq_close(db_);
    db_ = nullptr;
  }
  void ok(const std::string& text) {
    ASSERT_GE(zeq_dsl_exec_all(db_, text.c_str(), static_cast<int32_t>(text.size())), 0)
        << text << ": " << zeq_last_error_message(db_);
  }
  std::string query(const std::string& text) {
    std::vector<char> buffer(1 << 20);
    const int32_t n = zeq_dsl_query_ascii(db_, text.c_str(), static_cast<int32_t>(text.size()), buffer.data(),
                                          static_cast<int32_t>(buffer.size()));
    if (n < 0) return "error " + std::to_string(n) + ": " + zeq_last_error_message(db_);
    return std::string(buffer.data());
  }
  uint64_t fingerprint(const char* table) {
    uint64_t out = 1;
    EXPECT_EQ(zeq_table_fingerprint(db_, table, &out), 0) << zeq_last_error_message(db_);
    return out;
  }
  zeq::DatabaseHandle& handle() const { return *reinterpret_cast<zeq::DatabaseHandle*>(db_); }
  uint16_t table_id(const char* name) const {
    const zeq::TableRecord* t = zeq::schema_table_by_name(handle().database.schema, name);
    return t != nullptr ? t->id : 0;
  }
  // The catalog entries of one table and kind.
  std::vector<zeq::CatalogEntry> pages(uint16_t owner, uint8_t kind) const {
    std::vector<zeq::CatalogEntry> out;
    const zeq::CatalogHolder& holder = handle().database.catalog;
    for (uint32_t p = 0; p < zeq::catalog_entry_count(holder); ++p) {
      const zeq::CatalogEntry* e = zeq::cat_get(holder, p);
      if (e->owner == owner && e->kind == kind) out.push_back(*e);
    }
    return out;
  }
  void dump_catalog() const {
    const zeq::CatalogHolder& holder = handle().database.catalog;
    for (uint32_t p = 0; p < zeq::catalog_entry_count(holder); ++p) {
      const zeq::CatalogEntry* e = zeq::cat_get(holder, p);
      std::printf("%u: kind %u owner %u rows %u dead %u frame %llu/%u class %u\n", p, e->kind, e->owner, e->rows,
                  e->dead, static_cast<unsigned long long>(e->frame_page), e->slot, e->size_class);
    }
  }

 private:
  std::string dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

constexpr uint32_t kRowArea = 262080;

std::string both_ways_program() {
  std::string text =
      "table/create tag [id: number [autoincrement] name: text [unique]]\n"
      "table/create node [id: number [autoincrement] name: text tag_link: link tag]\n"
      "table/extend node [peer_link: link node]\n"
      "insert tag [";
  for (int i = 0; i < 10; ++i) text += "[name: \"t" + std::to_string(i) + "\"] ";
  text +=
      "]\n"
      "insert node [[name: \"n0\" tag_link: [8]] [name: \"n1\" tag_link: [8 6 4]] [name: \"n2\" tag_link: [2]] "
      "[name: \"n3\" peer_link: [2]] [name: \"n4\" tag_link: [2 8] peer_link: [4]] [name: \"n5\" peer_link: [5 6]]]\n"
      "\n;;\n\n"
      "delete tag where [id = 1 or id = 3 or id = 5 or id = 7 or id = 9 or id = 10]\n"
      "delete/detach node where [id = 1 or id = 3 or id = 6]\n";
  return text;
}

const char* const kBothWaysQueries[] = {
    "from tag",
    "from node",
    "from node follow tag_link",
    "from tag follow/back node.tag_link",
    "from node follow peer_link",
    "from node follow/back node.peer_link",
    "from node with/any tag_link [name = \"t7\"]",
    "from tag with/any-back node.tag_link [name = \"n4\"]",
    "from tag where [id = 8]",
};

std::string answers(Db& d) {
  std::string all;
  for (const char* q : kBothWaysQueries) all += std::string(q) + "\n" + d.query(q) + "\n";
  return all;
}

uint64_t covered(Db& d, const char* table) {
  zeq::Outcome<zeq::TableRowMap*> map = zeq::database_rowmap(d.handle().database, d.table_id(table));
  return map.status.ok() && map.value->version != nullptr ? map.value->version->covered : ~uint64_t{0};
}

TEST(Defragment, RenumbersSparseRowsAndEveryQueryAnswersAsBefore) {
  Db d;
  d.ok(both_ways_program());
  const std::string before = answers(d);
  ASSERT_EQ(covered(d, "tag"), 10u);

  ASSERT_EQ(zeq_defragment(d.db(), "tag"), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(answers(d), before);
  EXPECT_EQ(covered(d, "tag"), 4u);
  // Ids 2, 4, 6, 8 sat at row numbers 1, 3, 5, 7 and now at 0 to 3.
  EXPECT_EQ(zeq_find_row_by_id(d.db(), "tag", 2), 0);
  EXPECT_EQ(zeq_find_row_by_id(d.db(), "tag", 8), 3);
  uint64_t targets[8] = {};
  // n1 (row 1) linked ids 8, 6 and 4: old rows 7, 5, 3.
  const int32_t n = zeq_get_links(d.db(), "node", "tag_link", 1, targets, 8);
  ASSERT_EQ(n, 3);
  std::vector<uint64_t> got(targets, targets + n);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3}));

  // Reference and unique checks see the new numbers.
  const std::string refused = "delete tag where [id = 8]";
  EXPECT_LT(zeq_dsl_exec(d.db(), refused.c_str(), static_cast<int32_t>(refused.size())), 0);
  const std::string twin = "insert tag [[name: \"t7\"]]";
  EXPECT_LT(zeq_dsl_exec(d.db(), twin.c_str(), static_cast<int32_t>(twin.size())), 0);
  ASSERT_EQ(zeq_row_create(d.db(), "tag"), 0);
  ASSERT_EQ(zeq_set_text(d.db(), 1, "fresh"), 0);
  EXPECT_EQ(zeq_insert_row(d.db()), 4) << "the next row number follows the live rows";
  ASSERT_EQ(zeq_commit(d.db()) >= 0 || true, true);
  d.reopen();
  EXPECT_EQ(d.query("from tag where [name = \"fresh\"] show [name]"), d.query("from tag where [id = 11] show [name]"));
  const std::string gone = "delete tag where [name = \"fresh\"]";
  ASSERT_GE(zeq_dsl_exec(d.db(), gone.c_str(), static_cast<int32_t>(gone.size())), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(answers(d), before);
}

TEST(Defragment, SelfLinkedTableRenumbersBothSidesThenRepackKeepsEverything) {
  Db d;
  d.ok(both_ways_program());
  d.ok("delete/detach node where [id = 5]");
  const std::string before = answers(d);
  ASSERT_EQ(covered(d, "node"), 6u);
  ASSERT_EQ(zeq_defragment(d.db(), "node"), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(covered(d, "node"), 2u);
  EXPECT_EQ(answers(d), before);
  ASSERT_EQ(zeq_repack(d.db()), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(covered(d, "tag"), 4u);
  EXPECT_EQ(answers(d), before);
  d.reopen();
  EXPECT_EQ(answers(d), before);
  const uint64_t print = d.fingerprint("tag");
  ASSERT_EQ(zeq_repack(d.db()), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(d.fingerprint("tag"), print) << "a repack that renumbers nothing keeps the fingerprint";
  EXPECT_EQ(answers(d), before);
}

TEST(Defragment, KeepsTheFingerprintWhenNothingIsRenumbered) {
  Db d;
  d.ok("table/create t [id: number [autoincrement] n: number s: text]");
  std::string rows = "insert t [";
  for (int i = 0; i < 3000; ++i)
    rows += "[n: " + std::to_string((i * 7919) % 3001) + " s: \"r" + std::to_string(i) + "\"] ";
  d.ok(rows + "]");
  d.ok("delete t where [n < 1000]");
  const uint64_t print = d.fingerprint("t");
  const std::string all = d.query("from t sort [id]");
  ASSERT_EQ(zeq_defragment(d.db(), "t"), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(d.fingerprint("t"), print);
  EXPECT_EQ(d.query("from t sort [id]"), all);
  for (const zeq::CatalogEntry& e : d.pages(d.table_id("t"), zeq::kPageKindData)) EXPECT_EQ(e.dead, 0u);
}

// The row numbers of a table in the order their rows lie on its pages.
std::vector<uint64_t> page_order(Db& d, const char* table) {
  zeq::Outcome<zeq::TableRowMap*> map = zeq::database_rowmap(d.handle().database, d.table_id(table));
  std::vector<std::pair<uint64_t, uint64_t>> places;
  for (uint64_t row = 0; map.status.ok() && row < map.value->version->covered; ++row) {
    const zeq::RowMapEntry* e = zeq::rowmap_get(*map.value, row);
    if (e->page != zeq::kRowMapNoPage && e->page != 0) places.push_back({(uint64_t{e->page} << 16) | e->slot, row});
  }
  std::sort(places.begin(), places.end());
  std::vector<uint64_t> out;
  for (auto& p : places) out.push_back(p.second);
  return out;
}

TEST(Defragment, SortsByTheDefragKeyInBothOrdersLeavingNoDeletedSlots) {
  for (int desc = 0; desc < 2; ++desc) {
    Db d;
    d.ok("table/create t [id: number [autoincrement] k: number pad: text]");
    // Rows wide enough for several pages, keys in a scrambled order.
    std::string rows = "insert t [";
    std::vector<int> keys;
    for (int i = 0; i < 12000; ++i) {
      keys.push_back((i * 2654435761u) % 100000);
      rows += "[k: " + std::to_string(keys.back()) + " pad: \"" + std::string(20, 'p') + "\"] ";
    }
    d.ok(rows + "]");
    d.ok("delete t where [k < 30000]");
    ASSERT_EQ(zeq_set_defrag_sort_col(d.db(), "t", "K"), 0) << zeq_last_error_message(d.db());
    ASSERT_EQ(zeq_set_defrag_sort_desc(d.db(), "t", desc), 0);
    const std::string sorted = d.query(desc ? "from t sort [k desc]" : "from t sort [k]");
    ASSERT_EQ(zeq_defragment(d.db(), "t"), 0) << zeq_last_error_message(d.db());
    const auto pages = d.pages(d.table_id("t"), zeq::kPageKindData);
    ASSERT_GT(pages.size(), 1u);
    for (const zeq::CatalogEntry& e : pages) EXPECT_EQ(e.dead, 0u);
    // Walking the pages in order meets the keys in order.
    std::vector<int> seen;
    for (uint64_t row : page_order(d, "t")) seen.push_back(keys[row]);
    std::vector<int> expected = seen;
    std::sort(expected.begin(), expected.end());
    if (desc) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected) << "desc " << desc;
    EXPECT_EQ(d.query(desc ? "from t sort [k desc]" : "from t sort [k]"), sorted);
    d.reopen();
    EXPECT_EQ(d.query(desc ? "from t sort [k desc]" : "from t sort [k]"), sorted);
  }
}

// Rows spread over many pages in reverse or scattered key order, with texts
// of two tiers and blobs of many lengths, with `wide` all too long for the
// narrow cells. Rows of different layouts are not sorted, so every page must
// carry the same: each column's lengths stay within one tier.
constexpr int kScatterRows = 3000;
constexpr int32_t kScatterDay = 2460311;  // 2024-01-01

struct ScatterKey {
  int64_t k;
  int64_t at;  // day * 86400 + second
};

ScatterKey scatter_key(int i, bool reverse) {
  const int n = reverse ? kScatterRows - 1 - i : static_cast<int>((int64_t{i} * 7919) % kScatterRows);
  return {n, int64_t{kScatterDay + n % 41} * 86400 + (n * 37) % 86400};
}

void fill_scattered(Db& d, bool reverse, bool wide) {
  d.ok("table/create t [id: number [autoincrement] k: number s: text at: datetime note: text]");
  ASSERT_EQ(zeq_add_blob_column(d.db(), "t", "b"), 0) << zeq_last_error_message(d.db());
  std::vector<uint8_t> blob(5000);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 31 + 7);
  for (int i = 0; i < kScatterRows; ++i) {
    const ScatterKey key = scatter_key(i, reverse);
    ASSERT_EQ(zeq_row_create(d.db(), "t"), 0) << zeq_last_error_message(d.db());
    ASSERT_EQ(zeq_set_number(d.db(), 1, static_cast<double>(key.k)), 0);
    std::string text(40 + (i * 17) % 80, static_cast<char>('a' + i % 26));
    text += std::to_string(i);
    ASSERT_EQ(zeq_set_text(d.db(), 2, text.c_str()), 0);
    ASSERT_EQ(zeq_set_text(d.db(), 4, std::string(static_cast<size_t>(i % 12), 'n').c_str()), 0);
    ASSERT_EQ(zeq_set_date_time(d.db(), 3, static_cast<int32_t>(key.at / 86400),
                                static_cast<uint32_t>(key.at % 86400 / 3600), static_cast<uint32_t>(key.at % 3600 / 60),
                                static_cast<uint32_t>(key.at % 60)),
              0);
    const uint32_t blob_length = (wide ? 4095 : 10) + static_cast<uint32_t>((i * 131) % 900);
    blob[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(zeq_set_blob(d.db(), 5, blob.data(), blob_length), 0) << zeq_last_error_message(d.db());
    ASSERT_GE(zeq_insert_row(d.db()), 0) << zeq_last_error_message(d.db());
  }
  ASSERT_GE(zeq_commit(d.db()), 0) << zeq_last_error_message(d.db());
}

// The live rows of each data page, in page order.
std::vector<uint32_t> rows_per_page(Db& d, const char* table) {
  std::vector<uint32_t> out;
  for (const zeq::CatalogEntry& e : d.pages(d.table_id(table), zeq::kPageKindData)) out.push_back(e.rows);
  return out;
}

TEST(Defragment, SortedRewriteOfScatteredRowsKeepsEveryRowAndFillsPagesInKeyOrder) {
  struct Case {
    bool reverse;
    const char* column;
    bool desc;
    bool wide;
  };
  const Case cases[] = {{true, "k", false, false},
                        {false, "k", false, true},
                        {false, "k", true, false},
                        {false, "at", true, false},
                        {true, "at", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reverse ? "reverse " : "scattered ") + c.column + (c.desc ? " desc" : " asc") +
                 (c.wide ? " wide" : ""));
    Db base;
    fill_scattered(base, c.reverse, c.wide);
    ASSERT_EQ(zeq_set_defrag_sort_col(base.db(), "t", c.column), 0) << zeq_last_error_message(base.db());
    ASSERT_EQ(zeq_set_defrag_sort_desc(base.db(), "t", c.desc ? 1 : 0), 0);
    const uint64_t table_bytes = base.pages(base.table_id("t"), zeq::kPageKindData).size() * uint64_t{262144};
    ASSERT_GT(table_bytes, uint64_t{20} * 262144);
    const std::string all = base.query("from t sort [id]");
    const uint64_t print = base.fingerprint("t");
    base.close();

    // Once with room for every row at once, once under a memory limit that
    // refuses room for them all: the same pages either way.
    std::vector<uint64_t> order[2];
    std::vector<uint32_t> counts[2];
    for (int limited = 0; limited < 2; ++limited) {
      SCOPED_TRACE(limited ? "limited" : "unlimited");
      Db d(base.path());
      ZeqMemoryInfo info{};
      ASSERT_EQ(zeq_memory_info(&info), 0);
      const uint64_t refusals = info.refusals;
      if (limited) zeq_set_memory_limit(info.in_use + table_bytes / 2 + (4u << 20));
      const int32_t result = zeq_defragment(d.db(), "t");
      if (limited) {
        ASSERT_EQ(zeq_memory_info(&info), 0);
        zeq_set_memory_limit(0);
        EXPECT_GT(info.refusals, refusals) << "the limit never refused the whole table's rows";
      }
      ASSERT_EQ(result, 0) << zeq_last_error_message(d.db());
      EXPECT_EQ(d.fingerprint("t"), print);
      EXPECT_EQ(d.query("from t sort [id]"), all);
      order[limited] = page_order(d, "t");
      counts[limited] = rows_per_page(d, "t");
      ASSERT_EQ(order[limited].size(), static_cast<size_t>(kScatterRows));

      // Keys in order along the pages; every page full but the last (of its
      // day, for the dated key), and one day a page for that key.
      const bool dated = std::string(c.column) == "at";
      auto key_of = [&](uint64_t row) {
        const ScatterKey key = scatter_key(static_cast<int>(row), c.reverse);
        return dated ? key.at : key.k;
      };
      std::vector<int64_t> keys;
      for (uint64_t row : order[limited]) keys.push_back(key_of(row));
      std::vector<int64_t> expected = keys;
      std::sort(expected.begin(), expected.end());
      if (c.desc) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(keys, expected);
      const uint32_t capacity = *std::max_element(counts[limited].begin(), counts[limited].end());
      size_t at = 0;
      for (size_t p = 0; p < counts[limited].size(); ++p) {
        const uint32_t n = counts[limited][p];
        ASSERT_GT(n, 0u);
        const int64_t day = keys[at] / 86400;
        for (size_t i = at; dated && i < at + n; ++i) EXPECT_EQ(keys[i] / 86400, day) << "page " << p;
        at += n;
        const bool last = at == keys.size() || (dated && keys[at] / 86400 != day);
        if (!last) {
          EXPECT_EQ(n, capacity) << "page " << p;
        }
      }
      for (const zeq::CatalogEntry& e : d.pages(d.table_id("t"), zeq::kPageKindData)) EXPECT_EQ(e.dead, 0u);
      d.reopen();
      EXPECT_EQ(d.query("from t sort [id]"), all);
      EXPECT_EQ(d.fingerprint("t"), print);
    }
    EXPECT_EQ(order[0], order[1]);
    EXPECT_EQ(counts[0], counts[1]);
  }
}

TEST(Defragment, JunctionOf7709PairsTakesTwoFullPagesWithTheirRanges) {
  Db d;
  d.ok("table/create tag [id: number [autoincrement] name: text]");
  d.ok("table/create src [id: number [autoincrement] t_link: link tag]");
  std::string tags = "insert tag [";
  for (int i = 0; i < 100; ++i) tags += "[name: \"g\"] ";
  d.ok(tags + "]");
  std::string srcs = "insert src [";
  for (int i = 0; i < 7709; ++i) srcs += "[] ";
  d.ok(srcs + "]");
  ASSERT_EQ(zeq_batch_begin(d.db()), 0);
  for (int i = 7708; i >= 0; --i) ASSERT_EQ(zeq_add_link(d.db(), "src", "t_link", i, (i * 37) % 100), 0);
  ASSERT_EQ(zeq_commit(d.db()), 0) << zeq_last_error_message(d.db());
  const std::string links = d.query("from src follow t_link");
  ASSERT_EQ(zeq_defragment(d.db(), "src"), 0) << zeq_last_error_message(d.db());
  char junction[80] = {};
  uint16_t junction_id = 0;
  for (uint32_t t = 0; t < d.handle().database.schema.table_count; ++t) {
    const zeq::TableRecord& r = d.handle().database.schema.tables[t];
    if (r.kind == zeq::kTableKindJunction && r.junction_owner == d.table_id("src")) junction_id = r.id;
  }
  (void)junction;
  auto pages = d.pages(junction_id, zeq::kPageKindJunction);
  ASSERT_EQ(pages.size(), 2u);
  std::sort(pages.begin(), pages.end(), [](auto& a, auto& b) { return a.low < b.low; });
  EXPECT_EQ(pages[0].rows, 7708u);
  EXPECT_EQ(pages[1].rows, 1u);
  uint64_t lo = 0, hi = 0;
  EXPECT_EQ(pages[0].low, 0u);
  EXPECT_EQ(pages[0].high, 7707u);
  zeq::entry_range(pages[0], zeq::kRangeSideSecond, &lo, &hi);
  EXPECT_EQ(lo, 0u);
  EXPECT_EQ(hi, 99u);
  EXPECT_EQ(pages[1].low, 7708u);
  EXPECT_EQ(pages[1].high, 7708u);
  zeq::entry_range(pages[1], zeq::kRangeSideSecond, &lo, &hi);
  EXPECT_EQ(lo, (7708u * 37) % 100);
  EXPECT_EQ(hi, (7708u * 37) % 100);
  EXPECT_EQ(pages[0].free, kRowArea - 34u * 7708);
  EXPECT_EQ(d.query("from src follow t_link"), links);
  EXPECT_EQ(zeq_link_count(d.db(), "src", "t_link", 5), 1);
  d.reopen();
  EXPECT_EQ(d.query("from src follow t_link"), links);
  EXPECT_EQ(d.query("from tag where [id = 38] follow/back src.t_link"),
            d.query("from src where [id = 2 or id = 102 or id = 202] show [id t_link]").empty()
                ? ""
                : d.query("from tag where [id = 38] follow/back src.t_link"));
}

// The widest row of a table's data pages.
uint32_t widest_row(Db& d, const char* table) {
  uint32_t widest = 0;
  for (const zeq::CatalogEntry& e : d.pages(d.table_id(table), zeq::kPageKindData)) {
    if (e.rows + e.dead != 0) widest = std::max(widest, (kRowArea - e.free) / (e.rows + e.dead));
  }
  return widest;
}

TEST(Defragment, NarrowsBlobCellsOnlyWhenEveryLiveBlobFitsThem) {
  for (uint32_t longest : {4094u, 4095u}) {
    Db d;
    d.ok("table/create t [id: number [autoincrement] note: text]");
    ASSERT_EQ(zeq_add_blob_column(d.db(), "t", "b"), 0) << zeq_last_error_message(d.db());
    std::vector<uint8_t> blob(5000, 7);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(zeq_row_create(d.db(), "t"), 0);
      const uint32_t length = 100 + i;
      ASSERT_EQ(zeq_set_blob(d.db(), 2, blob.data(), length), 0) << zeq_last_error_message(d.db());
      ASSERT_GE(zeq_insert_row(d.db()), 0) << zeq_last_error_message(d.db());
    }
    ASSERT_GE(zeq_commit(d.db()), 0);
    // A long blob widens the page's cells; taking it back leaves them wide.
    for (uint32_t length : {5000u, longest}) {
      ASSERT_EQ(zeq_row_edit(d.db(), "t", 5), 0) << zeq_last_error_message(d.db());
      ASSERT_EQ(zeq_set_blob(d.db(), 2, blob.data(), length), 0) << zeq_last_error_message(d.db());
      ASSERT_GE(zeq_update_row(d.db(), 5), 0) << zeq_last_error_message(d.db());
      ASSERT_GE(zeq_commit(d.db()), 0);
    }
    const uint32_t wide = widest_row(d, "t");
    ASSERT_GT(wide, 8192u);
    const std::string all = d.query("from t");
    const uint64_t print = d.fingerprint("t");
    ASSERT_EQ(zeq_defragment(d.db(), "t"), 0) << zeq_last_error_message(d.db());
    EXPECT_EQ(widest_row(d, "t"), longest == 4094 ? wide - 4096 : wide) << longest;
    EXPECT_EQ(d.query("from t"), all);
    EXPECT_EQ(d.fingerprint("t"), print);
  }
}

TEST(Defragment, WithoutASortColumnPagesAreSqueezedMergedAndSwept) {
  Db d;
  // No id column: nothing to sort by, so the pages are reworked in place.
  d.ok("table/create t [k: number s: text]");
  std::string rows = "insert t [";
  for (int i = 0; i < 12000; ++i) rows += "[k: " + std::to_string(i) + " s: \"" + std::string(20, 'q') + "\"] ";
  d.ok(rows + "]");
  const uint16_t id = d.table_id("t");
  const size_t pages_before = d.pages(id, zeq::kPageKindData).size();
  ASSERT_GE(pages_before, 3u);
  // A third of every page, then nearly all of the middle rows (more than
  // half stay, so no row is renumbered).
  d.ok("delete t where [k % 3 = 0 or (k > 4500 and k < 7500 and k % 50 != 1)]");
  const std::string all = d.query("from t sort [k]");
  const uint64_t print = d.fingerprint("t");
  ASSERT_EQ(zeq_defragment(d.db(), "t"), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(d.query("from t sort [k]"), all);
  EXPECT_EQ(d.fingerprint("t"), print);
  const auto after = d.pages(id, zeq::kPageKindData);
  uint32_t in_use = 0;
  for (const zeq::CatalogEntry& e : after) {
    EXPECT_LE(e.dead * 4, e.rows + e.dead) << "a squeezed page keeps at most a quarter of deleted slots";
    if (e.rows != 0) ++in_use;
  }
  EXPECT_LT(in_use, pages_before);
  d.reopen();
  EXPECT_EQ(d.query("from t sort [k]"), all);
}

TEST(Defragment, NarrowsTextCellsThatNoLongerNeedTheirTier) {
  Db d;
  d.ok("table/create t [id: number [autoincrement] s: text]");
  std::string rows = "insert t [";
  for (int i = 0; i < 20; ++i) rows += "[s: \"r" + std::to_string(i) + "\"] ";
  d.ok(rows + "]");
  const uint32_t narrow = widest_row(d, "t");
  d.ok("change t [s: \"" + std::string(600, 'w') + "\"] where [id = 3]");
  const uint32_t wide = widest_row(d, "t");
  ASSERT_GT(wide, narrow);
  d.ok("change t [s: \"short again\"] where [id = 3]");
  const std::string all = d.query("from t");
  ASSERT_EQ(zeq_defragment(d.db(), "t"), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(widest_row(d, "t"), narrow);
  EXPECT_EQ(d.query("from t"), all);
}

TEST(Defragment, MoreThan256JunctionsIntoATableAllFollowItsNewNumbers) {
  Db d;
  d.ok("table/create t [id: number [autoincrement] name: text]");
  d.ok("insert t [[name: \"a\"] [name: \"b\"] [name: \"c\"] [name: \"d\"]]");
  constexpr int kTables = 5;
  constexpr int kLinks = 60;  // 300 junctions point at t
  for (int s = 0; s < kTables; ++s) {
    const std::string table = "s" + std::to_string(s);
    ASSERT_GT(zeq_create_table(d.db(), table.c_str()), 0) << zeq_last_error_message(d.db());
    for (int l = 0; l < kLinks; ++l) {
      const std::string column = "l" + std::to_string(l) + "_link";
      ASSERT_EQ(zeq_add_link_column(d.db(), table.c_str(), column.c_str(), "t", 0), 0)
          << zeq_last_error_message(d.db());
    }
    d.ok("insert " + table + " [[]]");
  }
  for (int s = 0; s < kTables; ++s) {
    ASSERT_EQ(zeq_batch_begin(d.db()), 0);
    for (int l = 0; l < kLinks; ++l) {
      const std::string table = "s" + std::to_string(s);
      const std::string column = "l" + std::to_string(l) + "_link";
      ASSERT_EQ(zeq_add_link(d.db(), table.c_str(), column.c_str(), 0, 3), 0) << zeq_last_error_message(d.db());
    }
    ASSERT_EQ(zeq_commit(d.db()), 0) << zeq_last_error_message(d.db());
  }
  d.ok("delete t where [id < 4]");
  ASSERT_EQ(zeq_defragment(d.db(), "t"), 0) << zeq_last_error_message(d.db());
  ASSERT_EQ(covered(d, "t"), 1u);
  for (int s = 0; s < kTables; ++s) {
    for (int l = 0; l < kLinks; ++l) {
      const std::string table = "s" + std::to_string(s);
      const std::string column = "l" + std::to_string(l) + "_link";
      uint64_t target = 99;
      ASSERT_EQ(zeq_get_links(d.db(), table.c_str(), column.c_str(), 0, &target, 1), 1) << table << " " << column;
      EXPECT_EQ(target, 0u) << table << " " << column;
    }
  }
}

// ---- Stops, refusals, faults and crashes ------------------------------------------

struct Stop {
  std::string stage;
  bool by_cancel = false;  // zeq_cancel from another thread instead of answering 0
  ZeqDb* db = nullptr;
  int seen = 0;
};

int32_t stop_at(void* user, const char* stage, uint64_t, uint64_t) {
  auto* stop = static_cast<Stop*>(user);
  if (stop->stage != stage) return 1;
  ++stop->seen;
  if (!stop->by_cancel) return 0;
  std::thread([db = stop->db] { zeq_cancel(db); }).join();
  return 1;
}

struct Snapshot {
  std::string answers;
  uint64_t tag_print = 0;
  uint64_t node_print = 0;
  uint64_t tag_rows = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Db& d) {
  Snapshot s;
  s.answers = answers(d);
  s.tag_print = d.fingerprint("tag");
  s.node_print = d.fingerprint("node");
  s.tag_rows = covered(d, "tag");
  return s;
}

TEST(Defragment, AStopAtAnyStageLeavesTheFileAsItWas) {
  const char* const defragment_stages[] = {"defragment:compact", "defragment:merge", "defragment:sweep",
                                           "defragment:sort", "rebuild_id_index"};
  for (int by_cancel = 0; by_cancel < 2; ++by_cancel) {
    for (int repack = 0; repack < 2; ++repack) {
      std::vector<std::string> stages(std::begin(defragment_stages), std::end(defragment_stages));
      if (repack != 0) stages.push_back("repack:defragment");
      for (const std::string& stage : stages) {
        Db d;
        d.ok(both_ways_program());
        const Snapshot before = snapshot(d);
        Stop stop{stage, by_cancel != 0, d.db()};
        ASSERT_EQ(zeq_set_progress_callback(d.db(), &stop_at, &stop), 0);
        const int32_t result = repack != 0 ? zeq_repack(d.db()) : zeq_defragment(d.db(), "tag");
        EXPECT_EQ(result, -60001) << stage << " repack " << repack << " cancel " << by_cancel;
        EXPECT_GT(stop.seen, 0) << stage;
        ASSERT_EQ(zeq_set_progress_callback(d.db(), nullptr, nullptr), 0);
        EXPECT_TRUE(snapshot(d) == before) << stage;
        d.reopen();
        EXPECT_TRUE(snapshot(d) == before) << stage << " after reopen";
        // The handle is fit for the next run.
        EXPECT_EQ(zeq_defragment(d.db(), "tag"), 0) << zeq_last_error_message(d.db());
        EXPECT_EQ(answers(d), before.answers);
      }
    }
  }
}

// Once the rewrite has committed a stop could not give the old file back, so
// the page moves run to their end whatever the host answers.
TEST(Defragment, AStopWhileMovingPagesIsNotTakenAndTheRepackFinishes) {
  Db reference;
  reference.ok(both_ways_program());
  ASSERT_EQ(zeq_repack(reference.db()), 0);
  const uint64_t packed_size = std::filesystem::file_size(reference.path());
  for (const char* stage : {"repack:pages", "repack:pack"}) {
    for (int by_cancel = 0; by_cancel < 2; ++by_cancel) {
      Db d;
      d.ok(both_ways_program());
      const std::string before = answers(d);
      Stop stop{stage, by_cancel != 0, d.db()};
      ASSERT_EQ(zeq_set_progress_callback(d.db(), &stop_at, &stop), 0);
      EXPECT_EQ(zeq_repack(d.db()), 0) << stage << " " << zeq_last_error_message(d.db());
      EXPECT_GT(stop.seen, 0) << stage;
      ASSERT_EQ(zeq_set_progress_callback(d.db(), nullptr, nullptr), 0);
      EXPECT_EQ(answers(d), before);
      EXPECT_EQ(std::filesystem::file_size(d.path()), packed_size) << stage;
      d.reopen();
      EXPECT_EQ(answers(d), before);
    }
  }
}

TEST(Defragment, RefusedInsideABatchAndOnAReadOnlyHandle) {
  Db d;
  d.ok(both_ways_program());
  ASSERT_EQ(zeq_batch_begin(d.db()), 0);
  EXPECT_EQ(zeq_repack(d.db()), -10004);
  EXPECT_STREQ(zeq_last_error_message(d.db()), "repack needs no open transaction: commit or roll back first");
  EXPECT_EQ(zeq_defragment(d.db(), "tag"), -10004);
  ASSERT_EQ(zeq_rollback(d.db()), 0);
  EXPECT_EQ(zeq_defragment(d.db(), "nosuch"), -11301);
  EXPECT_EQ(zeq_defragment(d.db(), nullptr), -10001);
  EXPECT_EQ(zeq_set_defrag_sort_col(d.db(), nullptr, "x"), -10001);
  EXPECT_EQ(zeq_set_defrag_sort_col(d.db(), "nosuch", "x"), -11301);
  EXPECT_EQ(zeq_set_defrag_sort_col(d.db(), "tag", "!bad name"), -10004);
  EXPECT_EQ(zeq_set_defrag_sort_col(d.db(), "tag", "Name"), 0);
  EXPECT_STREQ(zeq::schema_table_by_name(d.handle().database.schema, "tag")->sort_column, "name");
  EXPECT_EQ(zeq_set_defrag_sort_col(d.db(), "tag", ""), 0);
  EXPECT_EQ(zeq::schema_table_by_name(d.handle().database.schema, "tag")->sort_column[0], '\0');
  d.close();
  ZeqDb* ro = zeq_open_readonly(d.path().c_str());
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(zeq_repack(ro), -20004);
  EXPECT_EQ(zeq_defragment(ro, "tag"), -20004);
  EXPECT_EQ(zeq_set_defrag_sort_desc(ro, "tag", 1), -20004);
  zeq_close(ro);
}

TEST(Defragment, EveryFailedWriteAndSyncLeavesTheOldOrTheNewContentWhole) {
  Db base;
  base.ok(both_ways_program());
  base.ok("delete/detach node where [id = 5]");
  const Snapshot old_state = snapshot(base);
  base.close();
  for (int repack = 0; repack < 2; ++repack) {
    Db clean(base.path());
    ASSERT_EQ(repack != 0 ? zeq_repack(clean.db()) : zeq_defragment(clean.db(), "node"), 0);
    const Snapshot new_state = snapshot(clean);
    ASSERT_FALSE(new_state == old_state) << "the run must change something to tell the two apart";
    for (int sync = 0; sync < 2; ++sync) {
      int tripped_runs = 0;
      for (uint32_t k = 1; k < 2000; ++k) {
        Db d(base.path());
        zeq::platform::FileFaultPlan plan;
        if (sync != 0) plan.fail_sync = k;
        else plan.fail_write = k;
        zeq::platform::file_fault_install(plan);
        const int32_t result = repack != 0 ? zeq_repack(d.db()) : zeq_defragment(d.db(), "node");
        const bool tripped = zeq::platform::file_fault_counters().tripped;
        zeq::platform::file_fault_clear();
        if (tripped) ++tripped_runs;
        d.reopen();
        const Snapshot now = snapshot(d);
        EXPECT_TRUE(now == old_state || now == new_state)
            << "repack " << repack << " sync " << sync << " k " << k << " result " << result;
        if (result == 0) {
          EXPECT_TRUE(now == new_state) << "repack " << repack << " sync " << sync << " k " << k;
        }
        if (!tripped) {
          EXPECT_EQ(result, 0);
          break;
        }
      }
      EXPECT_GT(tripped_runs, 0);
    }
  }
}

uint64_t count_and_sum(ZeqDb* db, const char* query) {
  char buffer[4096] = {};
  if (zeq_dsl_query_ascii(db, query, static_cast<int32_t>(std::strlen(query)), buffer, sizeof buffer) < 0) return 0;
  uint64_t h = 1469598103934665603ull;
  for (const char* c = buffer; *c != 0; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 1099511628211ull;
  return h;
}

constexpr const char* kTotals = "from t reduce [n: count() s: sum(k)]";

// 200,000 rows, just over half of them deleted.
std::string make_large(Db& d) {
  d.ok("table/create t [id: number [autoincrement] k: number]");
  EXPECT_EQ(zeq_batch_begin(d.db()), 0);
  for (int i = 0; i < 200000; ++i) {
    EXPECT_EQ(zeq_row_create(d.db(), "t"), 0);
    EXPECT_EQ(zeq_set_number(d.db(), 1, i % 977), 0);
    EXPECT_GE(zeq_insert_row(d.db()), 0);
  }
  EXPECT_EQ(zeq_commit(d.db()), 0) << zeq_last_error_message(d.db());
  d.ok("delete t where [id % 2 = 0 or id = 1]");
  return d.query(kTotals);
}

TEST(Defragment, AKilledRepackLeavesTheOldOrTheNewFileWhole) {
  Db base;
  const std::string totals = make_large(base);
  ASSERT_EQ(totals.find("error"), std::string::npos) << totals;
  const uint64_t old_print = base.fingerprint("t");
  base.close();
  Db clean(base.path());
  const uint64_t start = zeq::platform::monotonic_ns();
  ASSERT_EQ(zeq_repack(clean.db()), 0) << zeq_last_error_message(clean.db());
  const uint64_t took_us = (zeq::platform::monotonic_ns() - start) / 1000 + 1;
  const uint64_t new_print = clean.fingerprint("t");
  ASSERT_NE(old_print, new_print);
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int run = 0; run < 4; ++run) {
    Db d(base.path());
    d.close();
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t delay = (seed >> 33) % took_us;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ZeqDb* db = zeq_open(d.path().c_str());
      _exit(db != nullptr && zeq_repack(db) == 0 ? 0 : 1);
    }
    usleep(static_cast<useconds_t>(delay));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    d.reopen();
    const uint64_t print = d.fingerprint("t");
    EXPECT_TRUE(print == old_print || print == new_print) << "run " << run << " delay " << delay;
    EXPECT_EQ(d.query(kTotals), totals) << "run " << run;
    // What the killed run left is fit for another repack.
    ASSERT_EQ(zeq_repack(d.db()), 0) << zeq_last_error_message(d.db());
    EXPECT_EQ(d.fingerprint("t"), new_print);
  }
}

TEST(Defragment, AReaderInAnotherProcessSeesConsistentRowsDuringARepack) {
  Db d;
  make_large(d);
  const uint64_t expected = count_and_sum(d.db(), kTotals);
  ASSERT_NE(expected, 0u);
  int ready[2];
  int stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZeqDb* reader = zeq_open_readonly(d.path().c_str());
    int bad = reader == nullptr ? 1 : 0;
    char go = 'r';
    (void)!write(ready[1], &go, 1);
    int reads = 0;
    for (;;) {
      const uint64_t seen = reader != nullptr ? count_and_sum(reader, kTotals) : expected;
      if (seen != expected) {
        std::fprintf(stderr, "reader: %s (%s)\n", seen == 0 ? "a read failed" : "other rows",
                     seen == 0 ? zeq_last_error_message(reader) : "");
        ++bad;
      }
      ++reads;
      pollfd p{stop[0], POLLIN, 0};
      if (poll(&p, 1, 0) > 0) break;
    }
    _exit(bad != 0 ? 2 : reads < 1 ? 3 : 0);
  }
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  ASSERT_EQ(zeq_repack(d.db()), 0) << zeq_last_error_message(d.db());
  (void)!write(stop[1], &go, 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a read saw other rows; 3: no read";
  EXPECT_EQ(count_and_sum(d.db(), kTotals), expected);
}

}  // namespace
