// Group and reduce through zeq.h with the column path on and off, against
// the sqlite3 library summing exact thousandths: decimals of mixed scales,
// nones in keys and values, texts that differ in letter case, one group and
// a hundred thousand, keys too long for a batch (rows that go the row path
// between batch rows), and sums past 16 digits or past the largest number,
// where both paths must round and overflow as adding row by row does; whole
// number keys first met one way and later another, and a table larger than
// the shared page cache grouped again and again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "../exec/cursor_fixture.h"
#include "api/export_frame.h"
#include "core/decimal64.h"
#include "core/decimal_arith.h"
#include "storage/shared_page_cache.h"
#include "zeq.h"

namespace zeq::cursortest {
namespace {

using Table = std::vector<std::vector<std::string>>;

std::string number_text(Decimal64 d) {
  char buffer[kDecimal64TextCapacity];
  decimal64_format(&d, buffer, sizeof buffer);
  return buffer;
}

std::string milli_text(int64_t milli) {
  return number_text(decimal64_from_parts(milli < 0 ? 1 : 0, static_cast<uint64_t>(std::llabs(milli)), -3));
}

// Every cell of every row as text, "~" for none.
Table rows_of(ZeqDb* d, const std::string& text) {
  Table out;
  ZeqResult* r = zeq_dsl_open(d, text.c_str(), -1);
  EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(d);
  if (r == nullptr) return out;
  const int32_t columns = zeq_result_column_count(r);
  while (zeq_result_next(r) == 1) {
    std::vector<std::string> row;
    for (int32_t c = 0; c < columns; ++c) {
      char cell[2048];
      int32_t state = 0;
      const int32_t n = zeq_result_get_text(r, c, cell, sizeof cell, &state);
      row.push_back(state != 0 || n < 0 ? "~" : std::string(cell, static_cast<size_t>(n)));
    }
    out.push_back(row);
  }
  EXPECT_EQ(zeq_last_error(d), 0) << text << ": " << zeq_last_error_message(d);
  zeq_result_close(r);
  return out;
}

// The rows of both paths, which must agree cell for cell and in order.
Table both_paths(ZeqDb* d, const std::string& text) {
  EXPECT_EQ(zeq_set_column_path(d, 0), 0);
  const Table row_path = rows_of(d, text);
  EXPECT_EQ(zeq_set_column_path(d, 1), 0);
  const Table column_path = rows_of(d, text);
  EXPECT_EQ(column_path, row_path) << text;
  return column_path;
}

void insert_all(ZeqDb* d, const std::vector<std::string>& rows) {
  for (size_t at = 0; at < rows.size(); at += 2000) {
    std::string insert = "insert items [";
    for (size_t i = at; i < rows.size() && i < at + 2000; ++i) insert += rows[i];
    insert += "]";
    ASSERT_GT(zeq_dsl_exec(d, insert.c_str(), -1), 0) << zeq_last_error_message(d);
  }
}

// A number of thousandths written at a scale of 0 to 3 digits when its
// value allows it, so the stored words carry mixed exponents.
std::string decimal_literal(int64_t milli, int scale) {
  const int64_t m = std::llabs(milli);
  std::string text = (milli < 0 ? "-" : "") + std::to_string(m / 1000);
  const std::string fraction = std::to_string(1000 + m % 1000).substr(1);
  if (scale > 0) text += "." + fraction.substr(0, static_cast<size_t>(scale));
  return text;
}

#if ZEQ_HAVE_SQLITE3

struct Oracle {
  sqlite3* lite = nullptr;
  Oracle() {
    EXPECT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    exec("CREATE TABLE items(id INTEGER, user INTEGER, kind TEXT COLLATE NOCASE, milli INTEGER)");
  }
  ~Oracle() { sqlite3_close(lite); }
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // key (lower case, "~" for none) -> count, sum, max, min as zeq writes them.
  std::map<std::string, std::vector<std::string>> groups(const std::string& key, const std::string& where) {
    std::map<std::string, std::vector<std::string>> out;
    const std::string sql = "SELECT " + (key.empty() ? std::string("''") : "lower(" + key + ")") +
                            ", count(*), sum(milli), max(milli), min(milli) FROM items " + where +
                            (key.empty() ? "" : " GROUP BY " + key);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* k = sqlite3_column_text(s, 0);
      std::vector<std::string> cells{std::to_string(sqlite3_column_int64(s, 1))};
      for (int c = 2; c <= 4; ++c) {
        cells.push_back(sqlite3_column_type(s, c) == SQLITE_NULL ? "~" : milli_text(sqlite3_column_int64(s, c)));
      }
      out[k == nullptr ? "~" : reinterpret_cast<const char*>(k)] = cells;
    }
    sqlite3_finalize(s);
    return out;
  }
};

// The zeq rows (key first when keyed, then n, s, hi, lo, a) checked against
// the oracle's groups; the average against sum / count.
void expect_groups(const Table& got, const std::map<std::string, std::vector<std::string>>& want, bool keyed,
                   const std::string& text) {
  ASSERT_EQ(got.size(), want.size()) << text;
  for (const auto& row : got) {
    std::string key = keyed ? row[0] : "";
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto found = want.find(key);
    ASSERT_NE(found, want.end()) << text << ": no group " << key;
    const size_t at = keyed ? 1 : 0;
    EXPECT_EQ(std::vector<std::string>(row.begin() + static_cast<long>(at), row.begin() + static_cast<long>(at) + 4),
              found->second)
        << text << ": group " << key;
    if (row[at + 1] == "~") {
      EXPECT_EQ(row[at + 4], "~") << text;
      continue;
    }
    // The average divides the sum by the count of values, which sqlite's
    // count(*) does not give where nones are; sum / average gives it back.
    const double sum = std::strtod(row[at + 1].c_str(), nullptr);
    const double average = std::strtod(row[at + 4].c_str(), nullptr);
    const double values = average == 0 ? 0 : sum / average;
    EXPECT_NEAR(values, std::round(values), 1e-6 * std::max(1.0, values)) << text << ": group " << key;
  }
}

const char* kAggregates = " reduce [n: count() s: sum(amount) hi: max(amount) lo: min(amount) a: avg(amount)]";

TEST(ColumnGroupSums, MixedScalesAndNonesGiveSqlitesSumsOnBothPaths) {
  CursorDb db({{"id", 1}, {"user", 1}, {"kind", 4}, {"amount", 1}});
  ZeqDb* d = as_public(db.handle());
  Oracle oracle;
  std::mt19937 random(77);
  std::vector<std::string> rows;
  oracle.exec("BEGIN");
  for (int64_t id = 1; id <= 6000; ++id) {
    const bool has_kind = random() % 10 != 0;
    const bool has_amount = random() % 8 != 0;
    std::string kind = "kind" + std::to_string(random() % 40);
    if (random() % 3 == 0) kind[0] = 'K';
    const int scale = static_cast<int>(random() % 4);
    int64_t milli = static_cast<int64_t>(random() % 2000000) - 600000;
    milli -= milli % (scale == 0 ? 1000 : scale == 1 ? 100 : scale == 2 ? 10 : 1);  // what the scale writes
    if (random() % 25 == 0) milli = 0;
    rows.push_back("[id: " + std::to_string(id) + " user: 1" + (has_kind ? " kind: \"" + kind + "\"" : "") +
                   (has_amount ? " amount: " + decimal_literal(milli, scale) : "") + "]");
    oracle.exec("INSERT INTO items VALUES (" + std::to_string(id) + ", 1, " + (has_kind ? "'" + kind + "'" : "NULL") +
                ", " + (has_amount ? std::to_string(milli) : "NULL") + ")");
  }
  oracle.exec("COMMIT");
  insert_all(d, rows);

  struct Case {
    const char* group_z;
    const char* key_s;
    const char* where_z;
    const char* where_s;
  };
  const Case cases[] = {
      {"kind", "kind", "", ""}, {"kind", "kind", " where [id > 2500]", "WHERE id > 2500"},
      {"user", "user", "", ""},  // one group
      {"", "", "", ""},         {"", "", " where [id > 4000]", "WHERE id > 4000"},
  };
  for (const Case& c : cases) {
    const bool keyed = c.group_z[0] != 0;
    const std::string text = std::string("from items") + c.where_z +
                             (keyed ? std::string(" group [") + c.group_z + "]" : "") + kAggregates;
    expect_groups(both_paths(d, text), oracle.groups(c.key_s, c.where_s), keyed, text);
  }
  // Nothing in: no groups, and a reduce of one row.
  EXPECT_TRUE(both_paths(d, std::string("from items where [id < 0] group [kind]") + kAggregates).empty());
  EXPECT_EQ(both_paths(d, std::string("from items where [id < 0]") + kAggregates), (Table{{"0", "~", "~", "~", "~"}}));
}

TEST(ColumnGroupSums, AHundredThousandGroupsOnBothPaths) {
  CursorDb db({{"id", 1}, {"user", 1}, {"kind", 4}, {"amount", 1}});
  ZeqDb* d = as_public(db.handle());
  Oracle oracle;
  std::vector<std::string> rows;
  oracle.exec("BEGIN");
  for (int64_t id = 1; id <= 150000; ++id) {
    const int64_t user = (id * 7919) % 100000;
    const int64_t milli = ((id * 104729) % 2000003) - 1000000;
    const int scale = static_cast<int>(id % 3) + 1;
    const int64_t written = milli - (scale == 1 ? milli % 100 : scale == 2 ? milli % 10 : 0);
    rows.push_back("[id: " + std::to_string(id) + " user: " + std::to_string(user) +
                   " amount: " + decimal_literal(written, scale) + "]");
    oracle.exec("INSERT INTO items VALUES (" + std::to_string(id) + ", " + std::to_string(user) + ", NULL, " +
                std::to_string(written) + ")");
  }
  oracle.exec("COMMIT");
  insert_all(d, rows);
  const std::string text = std::string("from items group [user]") + kAggregates;
  expect_groups(both_paths(d, text), oracle.groups("user", ""), true, text);
}

TEST(ColumnGroupSums, KeysTooLongForABatchGoTheRowPathBetweenBatchRows) {
  CursorDb db({{"id", 1}, {"user", 1}, {"kind", 7}, {"amount", 1}});
  ZeqDb* d = as_public(db.handle());
  Oracle oracle;
  std::vector<std::string> rows;
  oracle.exec("BEGIN");
  for (int64_t id = 1; id <= 3000; ++id) {
    // Every fourth key is 900 bytes: a batch's text room runs out and the
    // rows past it are read one by one.
    std::string kind = "k" + std::to_string(id % 5);
    if (id % 4 == 0) kind += std::string(900, static_cast<char>('a' + id % 3));
    const int64_t milli = ((id * 7727) % 400001) - 200000;
    const int scale = static_cast<int>(id % 4);
    const int64_t written = milli - (scale == 0   ? milli % 1000
                                     : scale == 1 ? milli % 100
                                     : scale == 2 ? milli % 10
                                                  : 0);
    rows.push_back("[id: " + std::to_string(id) + " user: 1 kind: \"" + kind +
                   "\" amount: " + decimal_literal(written, scale) + "]");
    oracle.exec("INSERT INTO items VALUES (" + std::to_string(id) + ", 1, '" + kind + "', " + std::to_string(written) +
                ")");
  }
  oracle.exec("COMMIT");
  insert_all(d, rows);
  const std::string text = std::string("from items group [kind]") + kAggregates;
  const Table got = both_paths(d, text);
  ASSERT_EQ(got.size(), 20u);
  // The oracle's long keys are the same texts; compare by key.
  expect_groups(got, oracle.groups("kind", ""), true, text);
}

TEST(ColumnGroupSums, WholeNumberKeysOfEverySpellingShareTheirGroups) {
  CursorDb db({{"id", 1}, {"user", 1}, {"kind", 4}, {"amount", 1}});
  ZeqDb* d = as_public(db.handle());
  Oracle oracle;
  std::mt19937 random(5);
  std::vector<std::string> rows;
  oracle.exec("BEGIN");
  for (int64_t id = 1; id <= 8000; ++id) {
    // Small whole numbers in several spellings (5, 5.0, 5.00, 5e0; 30 as
    // 3e1), negatives, numbers past any small table, and nones.
    int64_t user = static_cast<int64_t>(random() % 400);
    std::string written = std::to_string(user);
    switch (random() % 8) {
      case 0: written += ".0"; break;
      case 1: written += ".00"; break;
      case 2:
        user *= 10;
        written += "e1";
        break;
      case 3:
        user = -user;
        written = std::to_string(user);
        break;
      case 4:
        user += 1000000000000;
        written = std::to_string(user);
        break;
      default: break;
    }
    const bool none = random() % 15 == 0;
    const int64_t milli = static_cast<int64_t>(random() % 100000) * 10 - 300000;
    rows.push_back("[id: " + std::to_string(id) + (none ? "" : " user: " + written) +
                   " amount: " + decimal_literal(milli, 2) + "]");
    oracle.exec("INSERT INTO items VALUES (" + std::to_string(id) + ", " + (none ? "NULL" : std::to_string(user)) +
                ", NULL, " + std::to_string(milli) + ")");
  }
  oracle.exec("COMMIT");
  insert_all(d, rows);
  for (const char* key : {"user", "id"}) {
    const std::string text = std::string("from items group [") + key + "]" + kAggregates;
    expect_groups(both_paths(d, text), oracle.groups(key, ""), true, text);
  }
}

// The groups the small-number table makes are found again by every later
// way to a key: another spelling of the number (which the table does not
// serve) and a row that goes the row path (its text too long for a batch),
// however long after the group was made.
TEST(ColumnGroupSums, GroupsOfTheNumberTableAreFoundByLaterSpellingsAndTheRowPath) {
  CursorDb db({{"id", 1}, {"user", 1}, {"kind", 7}, {"amount", 1}});
  ZeqDb* d = as_public(db.handle());
  Oracle oracle;
  std::vector<std::string> rows;
  oracle.exec("BEGIN");
  for (int64_t id = 1; id <= 12000; ++id) {
    const int64_t user = (id * 37) % 3000;
    std::string written = std::to_string(user);
    std::string kind = "k";
    if (id > 9000 && id % 3 == 0) written += ".00";               // after every group is made
    if (id > 6000 && id % 5 == 0) kind += std::string(900, 'x');  // rows past the batch's text room
    const int64_t milli = ((id * 7727) % 400001) - 200000;
    rows.push_back("[id: " + std::to_string(id) + " user: " + written + " kind: \"" + kind +
                   "\" amount: " + decimal_literal(milli, 3) + "]");
    oracle.exec("INSERT INTO items VALUES (" + std::to_string(id) + ", " + std::to_string(user) + ", '" + kind + "', " +
                std::to_string(milli) + ")");
  }
  oracle.exec("COMMIT");
  insert_all(d, rows);
  const std::string plain = std::string("from items group [user]") + kAggregates;
  expect_groups(both_paths(d, plain), oracle.groups("user", ""), true, plain);
  const std::string with_text =
      "from items group [user] reduce [n: count() s: sum(amount) hi: max(amount) lo: min(amount) a: avg(amount) "
      "k: max(kind)]";
  const Table got = both_paths(d, with_text);
  EXPECT_EQ(got.size(), 3000u);
}

// A table several times the shared cache's bound, grouped again and again:
// every pass gives the row path's groups, and the pages the cache keeps
// serve the later passes instead of each pass pushing out the one before.
TEST(ColumnGroupSums, ATableLargerThanTheSharedCacheKeepsHittingItsPages) {
  CursorDb db({{"id", 1}, {"user", 1}, {"kind", 7}, {"amount", 1}});
  ZeqDb* d = as_public(db.handle());
  Oracle oracle;
  std::vector<std::string> rows;
  oracle.exec("BEGIN");
  for (int64_t id = 1; id <= 40000; ++id) {
    const int64_t user = id % 700;
    // Texts that differ from row to row, so pages stay large once decoded.
    std::string kind = "note" + std::to_string(id * 2654435761 % 1000003);
    kind += std::string(300, static_cast<char>('a' + id % 26));
    const int64_t milli = ((id * 104729) % 2000003) - 1000000;
    rows.push_back("[id: " + std::to_string(id) + " user: " + std::to_string(user) + " kind: \"" + kind +
                   "\" amount: " + decimal_literal(milli, 3) + "]");
    oracle.exec("INSERT INTO items VALUES (" + std::to_string(id) + ", " + std::to_string(user) + ", '" + kind + "', " +
                std::to_string(milli) + ")");
  }
  oracle.exec("COMMIT");
  insert_all(d, rows);
  const uint64_t old_limit = zeq_memory_limit();
  zeq_set_memory_limit(uint64_t{48} << 20);  // a bound of 6 MiB, some 20 pages
  const std::string text = std::string("from items group [user]") + kAggregates;
  const auto want = oracle.groups("user", "");
  ASSERT_EQ(zeq_set_column_path(d, 0), 0);
  const Table row_path = rows_of(d, text);
  expect_groups(row_path, want, true, text);
  ASSERT_EQ(zeq_set_column_path(d, 1), 0);
  uint64_t hits_before = 0;
  for (int pass = 0; pass < 4; ++pass) {
    if (pass == 3) hits_before = shared_page_cache_counters().hits;
    EXPECT_EQ(rows_of(d, text), row_path) << "pass " << pass;
  }
  EXPECT_GE(shared_page_cache_counters().hits - hits_before, 5u);
  EXPECT_LE(shared_page_cache_bytes(), shared_page_cache_bound());
  zeq_set_memory_limit(old_limit);
}

#else
TEST(ColumnGroupSums, MixedScalesAndNonesGiveSqlitesSumsOnBothPaths) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}
#endif

// Past 16 digits each addition rounds, and past the largest number the sum
// is infinite: both paths give what adding the rows one by one gives.
TEST(ColumnGroupSums, SumsPastSixteenDigitsRoundAndOverflowAsRowByRow) {
  CursorDb db({{"id", 1}, {"kind", 4}, {"amount", 1}});
  ZeqDb* d = as_public(db.handle());
  struct Group {
    const char* kind;
    std::vector<std::string> amounts;
  };
  const Group groups[] = {
      {"edge",
       {"99999999999999.99", "0.01", "0.01", "0.004", "-0.03", "1.5", "99999999999999.99", "-99999999999999.99"}},
      {"big", {"9.999999999999999e384", "9.999999999999999e384", "-1"}},
      {"negative", {"-9.999999999999999e384", "-9999999999999999e369", "5"}},
      {"cancel", {"12.50", "-12.5", "3", "0.000", "-0.00", "7.25"}},
      {"drift", {"9999999999999999", "0.4", "0.4", "0.4", "-9999999999999999", "0.4"}},
      {"small", {"0.0000000000000001", "1e-383", "-1e-383", "2"}},
  };
  std::vector<std::string> rows;
  std::map<std::string, Decimal64> sums;
  int64_t id = 1;
  // Interleaved, so each group's additions meet others' between them.
  for (size_t at = 0; at < 8; ++at) {
    for (const Group& g : groups) {
      if (at >= g.amounts.size()) continue;
      rows.push_back("[id: " + std::to_string(id++) + " kind: \"" + g.kind + "\" amount: " + g.amounts[at] + "]");
      Decimal64 v = kDecimal64Zero;
      ASSERT_TRUE(parse_decimal_text(g.amounts[at].c_str(), g.amounts[at].size(), &v)) << g.amounts[at];
      auto found = sums.find(g.kind);
      const Decimal64 sum = found == sums.end() ? kDecimal64Zero : found->second;
      sums[g.kind] = decimal_add(sum, v);
    }
  }
  // Enough rows that the sums run through whole batches too.
  for (int i = 0; i < 3000; ++i) {
    const std::string amount = i % 2 == 0 ? "999999999999999.9" : "0.3";
    rows.push_back("[id: " + std::to_string(id++) + " kind: \"drift\" amount: " + amount + "]");
    Decimal64 v = kDecimal64Zero;
    ASSERT_TRUE(parse_decimal_text(amount.c_str(), amount.size(), &v));
    sums["drift"] = decimal_add(sums["drift"], v);
  }
  insert_all(d, rows);
  for (const char* text : {"from items group [kind] reduce [s: sum(amount) a: avg(amount) n: count()]",
                           "from items where [kind = \"drift\"] reduce [s: sum(amount) a: avg(amount)]"}) {
    const Table got = both_paths(d, text);
    for (const auto& row : got) {
      const std::string kind = row.size() == 4 ? row[0] : "drift";
      EXPECT_EQ(row[row.size() == 4 ? 1 : 0], number_text(sums[kind])) << text << ": " << kind;
    }
  }
}

}  // namespace
}  // namespace zeq::cursortest
