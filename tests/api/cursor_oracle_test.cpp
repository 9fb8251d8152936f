// Cursors against the sqlite3 library: the same rows in both, random queries
// both can state (filters, sorts, takes, projections), the same rows read
// through the typed getters.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "../exec/cursor_fixture.h"
#include "api/export_frame.h"
#include "zeq.h"

namespace zeq::cursortest {
namespace {

#if ZEQ_HAVE_SQLITE3

// Generates 400 rows from a fixed seed, writes each one as a literal into both an in-memory SQLite
// table and the database under test, then builds 60 query pairs side by side from the same random
// draws. Each pair is read to its end, every row is flattened to an `id|amount|kind|flag` string,
// and the two lists must agree in content and in order. Rows go in by ascending id, so both
// engines start from the same insertion order.
struct Row {
  int64_t id;
  bool has_amount;
  int64_t cents;
  std::string kind;
  bool flag;
};

// Amounts are whole cents, so two decimals lose nothing and hide the noise of binary doubles. A
// none value becomes "~", which no number prints as, so none and 0.00 stay distinct.
std::string cell_of(const std::string& kind, double x, bool none) {
  if (none) return "~";
  char text[64];
  std::snprintf(text, sizeof(text), "%s%.2f", kind.c_str(), x);
  return text;
}

TEST(CursorOracle, RandomQueriesGiveSqlitesRows) {
  CursorDb db({{"id", 1}, {"amount", 1, 3}, {"kind", 4}, {"flag", 3}});
  ZeqDb* d = as_public(db.handle());
  std::mt19937 random(2029);
  std::vector<Row> rows;
  for (int64_t i = 1; i <= 400; ++i) {
    rows.push_back({i, random() % 9 != 0, static_cast<int64_t>(random() % 20000) - 5000,
                    "k" + std::to_string(random() % 6), random() % 2 == 0});
  }
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  sqlite3_exec(lite, "CREATE TABLE items(id INTEGER, amount REAL, kind TEXT, flag INTEGER)", nullptr, nullptr, nullptr);
  std::string insert = "insert items [";
  for (const Row& r : rows) {
    char text[160];
    char amount[32];
    // The sign is written apart because integer division drops it for small values: -5 cents gives
    // -5 / 100 = 0, yet must read "-0.05".
    std::snprintf(amount, sizeof(amount), "%s%lld.%02lld", r.cents < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(r.cents) / 100), static_cast<long long>(std::llabs(r.cents) % 100));
    std::snprintf(text, sizeof(text), "[id: %lld %s%s kind: \"%s\" flag: %s]", static_cast<long long>(r.id),
                  r.has_amount ? "amount: " : "", r.has_amount ? amount : "", r.kind.c_str(),
                  r.flag ? "true" : "false");
    insert += text;
    const std::string sql = "INSERT INTO items VALUES (" + std::to_string(r.id) + ", " +
                            (r.has_amount ? amount : std::string("NULL")) + ", '" + r.kind + "', " +
                            (r.flag ? "1" : "0") + ")";
    ASSERT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  insert += "]";
  ASSERT_EQ(zeq_dsl_exec(d, insert.c_str(), -1), 400) << zeq_last_error_message(d);
  size_t compared = 0;
  for (int q = 0; q < 60; ++q) {
    std::string zeq = "from items";
    std::string sql = "SELECT id, amount, kind, flag FROM items";
    std::vector<std::string> where_z, where_s;
    switch (random() % 4) {
      case 0: {
        // Thresholds run from -50 to 99 against amounts of -50.00 to 149.99. In SQL a NULL amount
        // fails the comparison, so the cursor has to drop none rows as well.
        const int x = static_cast<int>(random() % 150) - 50;
        where_z.push_back("amount > " + std::to_string(x));
        where_s.push_back("amount > " + std::to_string(x));
        break;
      }
      case 1: {
        const std::string k = "k" + std::to_string(random() % 6);
        where_z.push_back("kind = \"" + k + "\"");
        where_s.push_back("kind = '" + k + "'");
        break;
      }
      case 2:
        where_z.push_back("flag");
        where_s.push_back("flag = 1");
        break;
      default: break;
    }
    if (!where_z.empty()) {
      zeq += " where [" + where_z[0] + "]";
      sql += " WHERE " + where_s[0];
    }
    const bool descending = random() % 2 == 0;
    if (random() % 2 == 0) {
      // SQLite ranks NULL below every number, so `amount IS NULL` comes first in the ORDER BY to
      // put none last in both directions. The id breaks ties; without it a take could cut equal
      // amounts at different rows.
      zeq += descending ? " sort [amount desc id asc]" : " sort [amount asc id asc]";
      sql += descending ? " ORDER BY amount IS NULL, amount DESC, id" : " ORDER BY amount IS NULL, amount, id";
    } else {
      // With no sort in the query, the cursor is held to insertion order, which rowid gives here.
      sql += " ORDER BY rowid";
    }
    if (random() % 2 == 0) {
      const int n = 1 + static_cast<int>(random() % 50);
      zeq += " take " + std::to_string(n);
      sql += " LIMIT " + std::to_string(n);
    }
    zeq += " show [id amount kind flag]";
    std::vector<std::string> expected;
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      // The type is asked before the value: a NULL read as a double comes back as 0.0, and the
      // type is undefined once a conversion has taken place.
      const bool none = sqlite3_column_type(s, 1) == SQLITE_NULL;
      expected.push_back(
          std::to_string(sqlite3_column_int64(s, 0)) + "|" + cell_of("", sqlite3_column_double(s, 1), none) + "|" +
          reinterpret_cast<const char*>(sqlite3_column_text(s, 2)) + "|" + std::to_string(sqlite3_column_int(s, 3)));
    }
    sqlite3_finalize(s);
    ZeqResult* r = zeq_dsl_open(d, zeq.c_str(), -1);
    ASSERT_NE(r, nullptr) << zeq << ": " << zeq_last_error_message(d);
    std::vector<std::string> got;
    while (zeq_result_next(r) == 1) {
      double id = 0, amount = 0;
      int32_t flag = 0, state = 0, amount_state = 0;
      uint64_t id_bits = 0;
      char kind[32];
      EXPECT_EQ(zeq_result_get_number(r, 0, &id, &state), 0);
      EXPECT_EQ(zeq_result_get_id(r, 0, &id_bits, &state), 0);
      // The same cell read through two getters must give one number; ids up to 400 are exact in a
      // double.
      EXPECT_EQ(static_cast<double>(id_bits), id);
      // The amount keeps a state of its own, since the later getters overwrite `state` before the
      // row is printed.
      EXPECT_EQ(zeq_result_get_number(r, 1, &amount, &amount_state), 0);
      EXPECT_GE(zeq_result_get_text(r, 2, kind, sizeof(kind), &state), 0);
      EXPECT_EQ(zeq_result_get_bool(r, 3, &flag, &state), 0);
      got.push_back(std::to_string(static_cast<int64_t>(id)) + "|" + cell_of("", amount, amount_state != 0) + "|" +
                    kind + "|" + std::to_string(flag));
    }
    zeq_result_close(r);
    EXPECT_EQ(got, expected) << zeq << "\n" << sql;
    compared += got.size();
  }
  // Two empty lists are equal too, so this floor makes sure the queries really returned rows.
  EXPECT_GT(compared, 2000u);
  sqlite3_close(lite);
}

#else
TEST(CursorOracle, RandomQueriesGiveSqlitesRows) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}
#endif

}  // namespace
}  // namespace zeq::cursortest
