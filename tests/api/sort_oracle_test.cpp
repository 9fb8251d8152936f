// Sorts and top rows through zeq.h against the sqlite3 library: one and two
// keys, ascending and descending, ties (kept in id order), none last in both
// directions, amounts of mixed decimal scales that tie, case-folded texts,
// over a table of many pages with deleted rows. Every answer is taken with
// the handle's column path on and off, with and without row copies, held in
// memory and spilled to runs: all must give sqlite's rows in sqlite's order.
// Top rows by amount are also taken over a table whose page summaries let
// the scan skip pages, with NaN, nones and amounts past a double's range,
// after deletes and changes that leave summaries stale, and in an open batch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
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
    case 0:
      std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(whole), static_cast<long long>(part));
      break;
    case 1:
      std::snprintf(text, sizeof text, "%lld.%02lld0", static_cast<long long>(whole), static_cast<long long>(part));
      break;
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
  if (std::isnan(x)) return "nan";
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

// sqlite keeps no NaN and no number past a double's range: they are stored
// there as stand-ins that sort as zeq sorts them (NaN above all, 1e380 past
// every double) and read back here as zeq's double getter gives them.
constexpr double kNaNStandIn = 1e300;
constexpr double kHugeStandIn = 1e299;
double as_zeq_reads(double x) {
  if (x >= kNaNStandIn) return std::nan("");
  if (std::fabs(x) >= kHugeStandIn) return std::copysign(HUGE_VAL, x);
  return x;
}

std::vector<std::string> sqlite_rows(sqlite3* lite, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* kind = sqlite3_column_text(s, 2);
    out.push_back(std::to_string(sqlite3_column_int64(s, 0)) + "|" +
                  money(as_zeq_reads(sqlite3_column_double(s, 1)), sqlite3_column_type(s, 1) == SQLITE_NULL) + "|" +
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
        EXPECT_TRUE(got == want) << when << ": " << text << " (path " << path << ", copies past " << setting.copy_pages
                                 << " pages, runs of " << setting.run_bytes << " bytes)";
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

// A table whose pages hold mostly distinct amount ranges, so that a top-k
// over page summaries reads few of them: blocks of one amount in several
// forms (ties across pages), a NaN (first in a descending order), amounts
// past a double's range in both signs, and nones.
constexpr int kSkipRows = 80000;

struct SkipRow {
  Decimal64 amount = 0;
  double lite = 0;  // sqlite's value
  bool none = false;
};

SkipRow skip_row(int id, std::mt19937& random) {
  SkipRow r;
  const uint32_t form = random() % 3;
  const auto fixed = [&](uint32_t sign, uint64_t hundredths) {
    // 5000e-2, 500e-1 or 50: one amount, three forms.
    const uint64_t c = form == 0 ? hundredths : form == 1 ? hundredths / 10 : hundredths / 100;
    r.amount = decimal64_from_parts(sign, c, form == 0 ? -2 : form == 1 ? -1 : 0);
    r.lite = (sign != 0 ? -1.0 : 1.0) * static_cast<double>(hundredths) / 100.0;
  };
  if (id > 30000 && id <= 37000) {
    fixed(0, 50000);
  } else if (id > 10000 && id <= 17000) {
    fixed(1, 5000);
  } else if (id == 45000) {
    r.amount = kDecimal64NaN;
    r.lite = kNaNStandIn;
  } else if (id >= 5000 && id <= 5003) {
    const uint32_t sign = id >= 5002 ? 1 : 0;
    const uint64_t c = id == 5000 || id == 5003 ? 2 : 1;
    r.amount = decimal64_from_parts(sign, c, 380);
    r.lite = (sign != 0 ? -1.0 : 1.0) * static_cast<double>(c) * kHugeStandIn;
  } else if (id > 50000 && id % 97 == 0) {
    r.none = true;
  } else {
    const uint64_t hundredths = static_cast<uint64_t>(id / 500) * 100 + random() % 100;
    r.amount = decimal64_from_parts(0, hundredths, -2);
    r.lite = static_cast<double>(hundredths) / 100.0;
  }
  return r;
}

// Rows written through the host's row builder, which takes any bits.
void fill_skip_table(ZeqDb* d, sqlite3* lite) {
  std::mt19937 random(4099);
  sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(lite, "INSERT INTO items VALUES (?, ?, ?, '')", -1, &insert, nullptr), SQLITE_OK);
  for (int id = 1; id <= kSkipRows; ++id) {
    const SkipRow r = skip_row(id, random);
    const std::string kind = "k" + std::to_string(id % 40);
    ASSERT_EQ(zeq_row_create(d, "items"), 0) << zeq_last_error_message(d);
    ASSERT_EQ(zeq_set_id(d, 0, static_cast<uint64_t>(id)), 0) << zeq_last_error_message(d);
    ASSERT_EQ(r.none ? zeq_set_none(d, 1) : zeq_set_number_bid(d, 1, r.amount), 0) << zeq_last_error_message(d);
    ASSERT_EQ(zeq_set_text(d, 2, kind.c_str()), 0) << zeq_last_error_message(d);
    ASSERT_GE(zeq_insert_row(d), 0) << zeq_last_error_message(d);
    sqlite3_bind_int64(insert, 1, id);
    if (r.none) {
      sqlite3_bind_null(insert, 2);
    } else {
      sqlite3_bind_double(insert, 2, r.lite);
    }
    sqlite3_bind_text(insert, 3, kind.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr);
}

void lite_exec(sqlite3* lite, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

void zeq_exec(ZeqDb* d, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(d, text.c_str(), -1), 0) << text << ": " << zeq_last_error_message(d);
}

void expect_sqlites_top_rows(ZeqDb* d, sqlite3* lite, const char* when) {
  for (const Order& order : {kOrders[0], kOrders[1]}) {
    const std::vector<std::string> want =
        sqlite_rows(lite, std::string("SELECT id, amount, kind FROM items ORDER BY ") + order.sql);
    ASSERT_GT(want.size(), 1000u);
    for (int32_t path = 1; path >= 0; --path) {
      ASSERT_EQ(zeq_set_column_path(d, path), 0);
      for (const int k : {1, 3, 10, 137, 7500, kSkipRows * 2}) {
        const std::string top = std::string("from items sort [") + order.zeq + "] take " + std::to_string(k) +
                                " show [id amount kind]";
        const size_t n = std::min(want.size(), static_cast<size_t>(k));
        const std::vector<std::string> got = zeq_rows(d, top);
        EXPECT_TRUE(got == std::vector<std::string>(want.begin(), want.begin() + n))
            << when << ": " << top << " (path " << path << "), first " << (got.empty() ? "-" : got[0]) << " want "
            << want[0];
      }
      EXPECT_TRUE(zeq_rows(d, std::string("from items sort [") + order.zeq + "] take 0 show [id amount]").empty());
    }
  }
  ASSERT_EQ(zeq_set_column_path(d, 1), 0);
}

// The table's max and min amounts, which stop on page bounds as a top-k does.
std::string extremes(ZeqDb* d) {
  std::string out;
  for (const char* fn : {"max", "min"}) {
    const std::string text = std::string("from items reduce [m: ") + fn + "(amount)]";
    ZeqResult* r = zeq_dsl_open(d, text.c_str(), -1);
    EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(d);
    if (r == nullptr) return out;
    double m = 0;
    int32_t state = 0;
    EXPECT_EQ(zeq_result_next(r), 1) << text;
    EXPECT_EQ(zeq_result_get_number(r, 0, &m, &state), 0) << text;
    zeq_result_close(r);
    out += money(m, state != 0) + " ";
  }
  return out;
}

// Whether the top ten in both directions come back within a budget of half
// the table's rows: they do only when pages are skipped.
bool top_rows_within_half_budget(ZeqDb* d) {
  EXPECT_EQ(zeq_set_query_budget(d, kSkipRows / 2), 0);
  bool within = true;
  for (const char* order : {"amount desc", "amount asc"}) {
    const std::string text = std::string("from items sort [") + order + "] take 10 show [id amount]";
    ZeqResult* r = zeq_dsl_open(d, text.c_str(), -1);
    int32_t step = r == nullptr ? -1 : 1;
    while (step == 1) step = zeq_result_next(r);
    if (r != nullptr) zeq_result_close(r);
    within = within && step == 0;
  }
  EXPECT_EQ(zeq_set_query_budget(d, 0), 0);
  return within;
}

TEST(SortOracle, TopRowsSkipPagesByTheirSummariesAndStillGiveSqlitesRows) {
  // A handle made as a host makes one, with its statistics.
  filetest::ScratchDir dir;
  const std::unique_ptr<ZeqDb, void (*)(ZeqDb*)> db(zeq_create(dir.file("skip.zeq").c_str()), zeq_close);
  ZeqDb* d = db.get();
  ASSERT_NE(d, nullptr);
  zeq_exec(d, "table/create items [id: number amount: number kind: text ts: datetime]");
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(lite, sqlite3_close);
  lite_exec(lite, "CREATE TABLE items(id INTEGER, amount REAL, kind TEXT, ts TEXT)");
  fill_skip_table(d, lite);

  // Statistics off: no summaries, so every page is read.
  ASSERT_EQ(zeq_set_stats(0), 0);
  expect_sqlites_top_rows(d, lite, "statistics off");
  EXPECT_FALSE(top_rows_within_half_budget(d));
  const std::string read_whole = extremes(d);
  ASSERT_EQ(zeq_set_stats(1), 0);

  ASSERT_GE(zeq_stats_refresh(d, "items"), 0) << zeq_last_error_message(d);
  expect_sqlites_top_rows(d, lite, "with summaries");
  EXPECT_EQ(extremes(d), read_whole);
  EXPECT_TRUE(top_rows_within_half_budget(d));

  // Committed deletes and changes leave the summaries of their pages stale:
  // a deleted winner must go, a changed row that now wins must come.
  zeq_exec(d, "delete items where [id > 30000 and id < 30004 or id = 10001 or id = 5000]");
  lite_exec(lite, "DELETE FROM items WHERE id > 30000 AND id < 30004 OR id = 10001 OR id = 5000");
  zeq_exec(d, "change items [amount: 600] where [id = 52000]");
  lite_exec(lite, "UPDATE items SET amount = 600 WHERE id = 52000");
  zeq_exec(d, "change items [amount: -600] where [id = 22000]");
  lite_exec(lite, "UPDATE items SET amount = -600 WHERE id = 22000");
  expect_sqlites_top_rows(d, lite, "after committed changes");

  // Rows an open batch holds are seen by its own queries.
  ASSERT_EQ(zeq_batch_begin(d), 0) << zeq_last_error_message(d);
  zeq_exec(d, "change items [amount: 700] where [id = 3000]");
  zeq_exec(d, "change items [amount: -700] where [id = 60000]");
  zeq_exec(d, "delete items where [id = 45000]");
  zeq_exec(d, "insert items [[id: 90001 amount: 650 kind: \"new\"]]");
  lite_exec(lite, "UPDATE items SET amount = 700 WHERE id = 3000");
  lite_exec(lite, "UPDATE items SET amount = -700 WHERE id = 60000");
  lite_exec(lite, "DELETE FROM items WHERE id = 45000");
  lite_exec(lite, "INSERT INTO items VALUES (90001, 650, 'new', '')");
  expect_sqlites_top_rows(d, lite, "in an open batch");
  ASSERT_EQ(zeq_commit(d), 0) << zeq_last_error_message(d);
  expect_sqlites_top_rows(d, lite, "after the batch");

  ASSERT_GE(zeq_stats_refresh(d, "items"), 1) << zeq_last_error_message(d);
  expect_sqlites_top_rows(d, lite, "with summaries made again");
  EXPECT_TRUE(top_rows_within_half_budget(d));
}

#else

TEST(SortOracle, SortsAndTopRowsGiveSqlitesRowsOnEveryPath) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}

TEST(SortOracle, TopRowsSkipPagesByTheirSummariesAndStillGiveSqlitesRows) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}

#endif

}  // namespace
}  // namespace zeq::cursortest
