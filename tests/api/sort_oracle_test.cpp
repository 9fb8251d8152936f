// Sorts and top rows through zeq.h against the sqlite3 library: one and two
// keys, ascending and descending, ties (kept in id order), none last in both
// directions, amounts of mixed decimal scales that tie, case-folded texts,
// over a table of many pages with deleted rows. Every answer is taken with
// the handle's column path on and off, with and without row copies, held in
// memory and spilled to runs: all must give sqlite's rows in sqlite's order.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "../exec/cursor_fixture.h"
#include "api/export_frame.h"
#include "query/sort_runs.h"
#include "query/stage_rows.h"
#include "zeq.h"

namespace zeq::cursortest {
namespace {

#if ZEQ_HAVE_SQLITE3

constexpr int kRows = 12000;

// Amounts tie often and at several scales (1.5, 1.50, 1.500); one in eight
// is none.
std::string amount_text(std::mt19937& random, bool* none) {
  *none = random() % 8 == 0;
  if (*none) return "";
  const int64_t hundredths = static_cast<int64_t>(random() % 400) - 200;
  const int64_t whole = std::llabs(hundredths) / 100;
  const int64_t part = std::llabs(hundredths) % 100;
  char text[40];
  switch (random() % 3) {
    case 0: std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(whole), static_cast<long long>(part)); break;
    case 1: std::snprintf(text, sizeof text, "%lld.%02lld0", static_cast<long long>(whole), static_cast<long long>(part)); break;
    default:
      if (part % 10 == 0) {
        std::snprintf(text, sizeof text, "%lld.%lld", static_cast<long long>(whole), static_cast<long long>(part / 10));
      } else {
        std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(whole), static_cast<long long>(part));
      }
  }
  return (hundredths < 0 ? "-" : "") + std::string(text);
}

void insert_rows(ZeqDb* d, sqlite3* lite, std::mt19937& random, int first, int count) {
  std::string insert = "insert items [";
  for (int id = first; id < first + count; ++id) {
    bool none = false;
    const std::string amount = amount_text(random, &none);
    std::string kind = "k" + std::to_string(random() % 40);
    if (random() % 3 == 0) kind[0] = 'K';
    const int day = 1 + static_cast<int>(random() % 28);
    const int hour = static_cast<int>(random() % 24);
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-02-%02dT%02d:00:00", day, hour);
    insert += "[id: " + std::to_string(id) + (none ? "" : " amount: " + amount) + " kind: \"" + kind + "\" ts: " + ts +
              "]";
    const std::string sql = "INSERT INTO items VALUES (" + std::to_string(id) + ", " + (none ? "NULL" : amount) +
                            ", '" + kind + "', '" + ts + "')";
    ASSERT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  insert += "]";
  ASSERT_EQ(zeq_dsl_exec(d, insert.c_str(), -1), count) << zeq_last_error_message(d);
}

std::string money(double x, bool none) {
  if (none) return "~";
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", x);
  return text;
}

// Rows as id|amount|kind, every cell read through the cursor.
std::vector<std::string> zeq_rows(ZeqDb* d, const std::string& text) {
  std::vector<std::string> out;
  ZeqResult* r = zeq_dsl_open(d, text.c_str(), -1);
  EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(d);
  if (r == nullptr) return out;
  int32_t step = 0;
  while ((step = zeq_result_next(r)) == 1) {
    double id = 0, amount = 0;
    int32_t id_state = 0, amount_state = 0, kind_state = 0;
    EXPECT_EQ(zeq_result_get_number(r, 0, &id, &id_state), 0);
    EXPECT_EQ(zeq_result_get_number(r, 1, &amount, &amount_state), 0);
    char kind[32] = {};
    const int32_t n = zeq_result_get_text(r, 2, kind, sizeof kind, &kind_state);
    out.push_back(std::to_string(static_cast<int64_t>(id)) + "|" + money(amount, amount_state != 0) + "|" +
                  (kind_state != 0 ? "~" : std::string(kind, n > 0 ? static_cast<size_t>(n) : 0)));
  }
  EXPECT_EQ(step, 0) << text << ": " << zeq_last_error_message(d);
  zeq_result_close(r);
  return out;
}

std::vector<std::string> sqlite_rows(sqlite3* lite, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* kind = sqlite3_column_text(s, 2);
    out.push_back(std::to_string(sqlite3_column_int64(s, 0)) + "|" +
                  money(sqlite3_column_double(s, 1), sqlite3_column_type(s, 1) == SQLITE_NULL) + "|" +
                  (kind == nullptr ? "~" : reinterpret_cast<const char*>(kind)));
  }
  sqlite3_finalize(s);
  return out;
}

struct Knobs {
  Knobs(uint32_t copy_pages, uint64_t run_bytes) {
    set_row_copy_page_threshold(copy_pages);
    set_sort_run_bytes(run_bytes);
  }
  ~Knobs() {
    set_row_copy_page_threshold(0);
    set_sort_run_bytes(0);
  }
};

struct Order {
  const char* zeq;
  const char* sql;  // none last, ties by id
};

constexpr Order kOrders[] = {
    {"amount desc", "amount IS NULL, amount DESC, id"},
    {"amount asc", "amount IS NULL, amount ASC, id"},
    {"ts asc", "ts ASC, id"},
    {"ts desc", "ts DESC, id"},
    {"kind asc", "kind COLLATE NOCASE ASC, id"},
    {"kind desc", "kind COLLATE NOCASE DESC, id"},
    {"amount desc kind asc", "amount IS NULL, amount DESC, kind COLLATE NOCASE ASC, id"},
    {"ts desc amount asc", "ts DESC, amount IS NULL, amount ASC, id"},
};

void expect_sqlites_orders(ZeqDb* d, sqlite3* lite, const char* when) {
  // Row copies off and on (every page past the threshold), held in memory
  // and in runs of 48 KiB.
  const struct {
    uint32_t copy_pages;
    uint64_t run_bytes;
  } settings[] = {{0, 0}, {1, 0}, {1, uint64_t{48} << 10}, {0, uint64_t{48} << 10}};
  for (const Order& order : kOrders) {
    const std::vector<std::string> want =
        sqlite_rows(lite, std::string("SELECT id, amount, kind FROM items ORDER BY ") + order.sql);
    ASSERT_GT(want.size(), 1000u);
    for (const auto& setting : settings) {
      Knobs knobs(setting.copy_pages, setting.run_bytes);
      for (int32_t path = 1; path >= 0; --path) {
        ASSERT_EQ(zeq_set_column_path(d, path), 0);
        const std::string text = std::string("from items sort [") + order.zeq + "] show [id amount kind]";
        const std::vector<std::string> got = zeq_rows(d, text);
        ASSERT_EQ(got.size(), want.size()) << when << ": " << text;
        EXPECT_TRUE(got == want) << when << ": " << text << " (path " << path << ", copies past "
                                 << setting.copy_pages << " pages, runs of " << setting.run_bytes << " bytes)";
        // The top rows are the full sort's first rows; k past the table
        // gives them all.
        for (const int k : {1, 10, 137, kRows * 2}) {
          const std::string top = std::string("from items sort [") + order.zeq + "] take " + std::to_string(k) +
                                  " show [id amount kind]";
          const size_t n = std::min(want.size(), static_cast<size_t>(k));
          EXPECT_TRUE(zeq_rows(d, top) == std::vector<std::string>(want.begin(), want.begin() + n))
              << when << ": " << top << " (path " << path << ")";
        }
      }
    }
  }
  ASSERT_EQ(zeq_set_column_path(d, 1), 0);
}

TEST(SortOracle, SortsAndTopRowsGiveSqlitesRowsOnEveryPath) {
  CursorDb db({{"id", 1}, {"amount", 1, 4}, {"kind", 4}, {"ts", 10}});
  ZeqDb* d = as_public(db.handle());
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  sqlite3_exec(lite, "CREATE TABLE items(id INTEGER, amount REAL, kind TEXT, ts TEXT)", nullptr, nullptr, nullptr);
  std::mt19937 random(7211);
  insert_rows(d, lite, random, 1, kRows);
  ASSERT_EQ(zeq_dsl_exec(d, "delete items where [id % 9 = 0 or (id > 3000 and id < 3500)]", -1), 1777)
      << zeq_last_error_message(d);
  sqlite3_exec(lite, "DELETE FROM items WHERE id % 9 = 0 OR (id > 3000 AND id < 3500)", nullptr, nullptr, nullptr);
  expect_sqlites_orders(d, lite, "stored");
  // take 0 hands out nothing.
  EXPECT_TRUE(zeq_rows(d, "from items sort [amount desc] take 0 show [id amount kind]").empty());
  sqlite3_close(lite);
}

#else

TEST(SortOracle, SortsAndTopRowsGiveSqlitesRowsOnEveryPath) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}

#endif

}  // namespace
}  // namespace zeq::cursortest
