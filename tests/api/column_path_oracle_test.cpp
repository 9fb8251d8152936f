// Reduce and group through zeq.h against the sqlite3 library, with the
// handle's column path on and off: random filters, keys and aggregates over
// rows some of which were deleted and whose slots later rows took, so that
// page order and id order part. Both paths give sqlite's groups, and the
// same groups in the same order, before and inside a batch not yet
// committed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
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

// Two decimals make values from the two engines comparable as text: 12.5 and 12.500000001 both
// print 12.50. A missing value becomes "~", which no number prints.
std::string money(double x, bool none) {
  if (none) return "~";
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f", x);
  return text;
}

// Writes the rows to sqlite at once but only returns the zeq statement, so the caller must execute
// that text or the two tables part. The draws from random come in a fixed order, so a seed gives
// the same rows again.
std::string insert_rows(sqlite3* lite, std::mt19937& random, int64_t first, int64_t count) {
  std::string insert = "insert items [";
  for (int64_t id = first; id < first + count; ++id) {
    const bool has_amount = random() % 9 != 0;
    // Cents run from -5000 to 14999, that is -50.00 to 149.99.
    const int64_t cents = static_cast<int64_t>(random() % 20000) - 5000;
    // Letter case varies: the groups fold it, as sqlite's NOCASE does.
    std::string kind = "k" + std::to_string(random() % 6);
    if (random() % 4 == 0) kind[0] = 'K';
    const bool flag = random() % 2 == 0;
    char amount[32];
    // The sign is written apart because the division loses it for small amounts: -5 cents splits
    // into 0 and 5, and must print as -0.05.
    std::snprintf(amount, sizeof(amount), "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(cents) / 100), static_cast<long long>(std::llabs(cents) % 100));
    char text[160];
    std::snprintf(text, sizeof(text), "[id: %lld %s%s kind: \"%s\" flag: %s]", static_cast<long long>(id),
                  has_amount ? "amount: " : "", has_amount ? amount : "", kind.c_str(), flag ? "true" : "false");
    insert += text;
    const std::string sql = "INSERT INTO items VALUES (" + std::to_string(id) + ", " +
                            (has_amount ? amount : std::string("NULL")) + ", '" + kind + "', " + (flag ? "1" : "0") +
                            ")";
    EXPECT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  return insert + "]";
}

// averages[i] belongs to rows[i]. Averages stay out of the row text because they are compared with
// a tolerance, not as two-decimal text.
struct Grouped {
  std::vector<std::string> rows;  // in the order given
  std::vector<double> averages;
};

// Expects the key columns first, in the order of keys, then count, sum, min, max and avg. One 'k'
// key with count 12 gives a row such as "k3|12|340.50|-20.00|149.99", the form the test also
// builds from sqlite's answer.
Grouped zeq_groups(ZeqDb* d, const std::string& text, const std::vector<char>& keys) {
  Grouped out;
  ZeqResult* r = zeq_dsl_open(d, text.c_str(), -1);
  EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(d);
  if (r == nullptr) return out;
  const int32_t k = static_cast<int32_t>(keys.size());
  while (zeq_result_next(r) == 1) {
    std::string row;
    for (int32_t c = 0; c < k; ++c) {
      int32_t state = 0;
      if (keys[static_cast<size_t>(c)] == 'f') {
        int32_t flag = 0;
        EXPECT_EQ(zeq_result_get_bool(r, c, &flag, &state), 0);
        row += std::to_string(flag) + "|";
      } else {
        char kind[32];
        const int32_t n = zeq_result_get_text(r, c, kind, sizeof(kind), &state);
        EXPECT_GE(n, 0);
        // The group shows its first-seen spelling; sqlite another.
        std::string folded(kind, static_cast<size_t>(n > 0 ? n : 0));
        for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        row += folded + "|";
      }
    }
    double count = 0;
    int32_t state = 0;
    EXPECT_EQ(zeq_result_get_number(r, k, &count, &state), 0);
    // The count is read as a double; as an integer it prints 12, like sqlite's count, and not
    // 12.000000.
    row += std::to_string(static_cast<int64_t>(count));
    for (int32_t c = k + 1; c < k + 4; ++c) {
      double x = 0;
      EXPECT_EQ(zeq_result_get_number(r, c, &x, &state), 0);
      row += "|" + money(x, state != 0);
    }
    double average = 0;
    EXPECT_EQ(zeq_result_get_number(r, k + 4, &average, &state), 0);
    out.rows.push_back(row);
    out.averages.push_back(state != 0 ? NAN : average);
  }
  // The loop ends on anything but 1, so the error code is what tells a finished result from one
  // that failed halfway.
  EXPECT_EQ(zeq_last_error(d), 0) << text << ": " << zeq_last_error_message(d);
  zeq_result_close(r);
  return out;
}

TEST(ColumnPathOracle, GroupsAndReducesGiveSqlitesAnswersOnBothPaths) {
  CursorDb db({{"id", 1}, {"amount", 1, 3}, {"kind", 4}, {"flag", 3}});
  ZeqDb* d = as_public(db.handle());
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  sqlite3_exec(lite, "CREATE TABLE items(id INTEGER, amount REAL, kind TEXT COLLATE NOCASE, flag INTEGER)", nullptr,
               nullptr, nullptr);
  std::mt19937 random(4099);
  ASSERT_EQ(zeq_dsl_exec(d, insert_rows(lite, random, 1, 3000).c_str(), -1), 3000) << zeq_last_error_message(d);
  // Of ids 1 to 3000, 428 are multiples of 7 and 399 lie between 1000 and 1400; 57 are both, so
  // 428 + 399 - 57 = 770.
  ASSERT_EQ(zeq_dsl_exec(d, "delete items where [id % 7 = 0 or (id > 1000 and id < 1400)]", -1), 770)
      << zeq_last_error_message(d);
  sqlite3_exec(lite, "DELETE FROM items WHERE id % 7 = 0 OR (id > 1000 AND id < 1400)", nullptr, nullptr, nullptr);
  ASSERT_EQ(zeq_dsl_exec(d, insert_rows(lite, random, 3001, 1500).c_str(), -1), 1500) << zeq_last_error_message(d);

  // Draws a query, writes it in both languages and compares the answers. It shares random with
  // insert_rows, so another count of rounds also changes the rows inserted later. A failed ASSERT
  // leaves only the lambda, not the test.
  const auto rounds = [&](int count) {
    for (int q = 0; q < count; ++q) {
      std::string where_z, where_s;
      switch (random() % 4) {
        case 0: {
          const int x = static_cast<int>(random() % 150) - 50;
          where_z = " where [amount > " + std::to_string(x) + "]";
          where_s = " WHERE amount > " + std::to_string(x);
          break;
        }
        case 1: {
          const std::string k = "k" + std::to_string(random() % 6);
          where_z = " where [kind = \"" + k + "\" or flag]";
          where_s = " WHERE kind = '" + k + "' OR flag = 1";
          break;
        }
        case 2:
          where_z = " where [id > 2000]";
          where_s = " WHERE id > 2000";
          break;
        default: break;
      }
      // Without keys the query is a plain reduce: k is 0 and the count is column 0.
      std::vector<char> keys;
      switch (random() % 4) {
        case 0: keys = {'k'}; break;
        case 1: keys = {'f'}; break;
        case 2: keys = {'k', 'f'}; break;
        default: break;
      }
      std::string group_z, group_s, select_s;
      for (char key : keys) {
        const char* name = key == 'k' ? "kind" : "flag";
        group_z += std::string(group_z.empty() ? "" : " ") + name;
        group_s += std::string(group_s.empty() ? "" : ", ") + name;
        // sqlite may show any spelling of a folded group, so its key is lowered as zeq_groups
        // lowers the other side.
        select_s += key == 'k' ? "lower(kind), " : "flag, ";
      }
      const std::string zeq = "from items" + where_z + (keys.empty() ? "" : " group [" + group_z + "]") +
                              " reduce [n: count() s: sum(amount) lo: min(amount) hi: max(amount) a: avg(amount)]";
      const std::string sql = "SELECT " + select_s +
                              "count(*), sum(amount), min(amount), max(amount), avg(amount) FROM items" + where_s +
                              (keys.empty() ? "" : " GROUP BY " + group_s);
      // The SQL has no ORDER BY, so sqlite's groups are looked up by their text. The key cells at
      // the front keep the texts of two groups apart.
      std::map<std::string, double> want;
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
      const int k = static_cast<int>(keys.size());
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        // A NULL key would come back as a null pointer; insert_rows gives each row a kind and a
        // flag, so none occurs.
        for (int c = 0; c < k; ++c) row += reinterpret_cast<const char*>(sqlite3_column_text(s, c)) + std::string("|");
        row += std::to_string(sqlite3_column_int64(s, k));
        for (int c = k + 1; c < k + 4; ++c) {
          row += "|" + money(sqlite3_column_double(s, c), sqlite3_column_type(s, c) == SQLITE_NULL);
        }
        want[row] = sqlite3_column_type(s, k + 4) == SQLITE_NULL ? NAN : sqlite3_column_double(s, k + 4);
      }
      sqlite3_finalize(s);

      Grouped by_path[2];
      // The path number is also the index into by_path. Ending on 0 leaves the column path off for
      // whatever runs after the rounds.
      for (int32_t path = 1; path >= 0; --path) {
        ASSERT_EQ(zeq_set_column_path(d, path), 0);
        ASSERT_EQ(zeq_get_column_path(d), path);
        Grouped& g = by_path[path];
        g = zeq_groups(d, zeq, keys);
        std::map<std::string, double> got;
        for (size_t i = 0; i < g.rows.size(); ++i) got[g.rows[i]] = g.averages[i];
        // Equal sizes, with each wanted row found below, mean that neither side has a group the
        // other lacks.
        ASSERT_EQ(got.size(), want.size()) << zeq << " (path " << path << ")\n" << sql;
        for (const auto& [row, average] : want) {
          const auto found = got.find(row);
          ASSERT_NE(found, got.end()) << zeq << " (path " << path << "): no group " << row;
          if (std::isnan(average)) {
            EXPECT_TRUE(std::isnan(found->second)) << zeq << ": " << row;
          } else {
            // The tolerance is relative above 1 and fixed below: an average of 50 may differ by
            // 5e-8, one of 0.2 by 1e-9.
            EXPECT_NEAR(found->second, average, 1e-9 * std::max(1.0, std::fabs(average))) << zeq << ": " << row;
          }
        }
      }
      // The vectors keep the order in which the groups arrived, which the lookups in got do not
      // test.
      EXPECT_EQ(by_path[1].rows, by_path[0].rows) << zeq;
    }
  };
  rounds(40);
  // Rows of a batch not yet committed are read through its own pages.
  ASSERT_EQ(zeq_batch_begin(d), 0);
  sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
  ASSERT_EQ(zeq_dsl_exec(d, insert_rows(lite, random, 4501, 700).c_str(), -1), 700) << zeq_last_error_message(d);
  // Up to 5200 there are 1040 multiples of 5. The first delete already took 153 of them (85
  // multiples of 35, 79 in the gap, 11 in both), which leaves 887.
  ASSERT_EQ(zeq_dsl_exec(d, "delete items where [id % 5 = 0]", -1), 887) << zeq_last_error_message(d);
  sqlite3_exec(lite, "DELETE FROM items WHERE id % 5 = 0", nullptr, nullptr, nullptr);
  rounds(12);
  ASSERT_EQ(zeq_rollback(d), 0);
  sqlite3_exec(lite, "ROLLBACK", nullptr, nullptr, nullptr);
  // With both sides rolled back, these rounds show that nothing of the batch remains in either
  // path's answers.
  rounds(4);
  ASSERT_EQ(zeq_set_column_path(d, 1), 0);
  sqlite3_close(lite);
}

#else
// Bears the same name as the real test, so a build without sqlite3 reports it as skipped instead
// of dropping it.
TEST(ColumnPathOracle, GroupsAndReducesGiveSqlitesAnswersOnBothPaths) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}
#endif

}  // namespace
}  // namespace zeq::cursortest
