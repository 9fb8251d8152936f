// Cursors over results whose rows carry values computed in the pass
// (windows, diffs, groups, joins): a plain cursor and a spool read the same
// rows as the JSON document of the same query, a spool counts and seeks
// them, and the values stay readable once the handle has written since.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

const char* const kSetup[] = {
    "table/create events [id: number [autoincrement] kind: text amount: number day: date]",
    "table/create a [k: number v: text]",
    "table/create b [k: number v: text]",
    "insert events [[kind: \"x\" amount: 5 day: 2024-01-03] [kind: \"y\" amount: 2 day: 2024-01-01] "
    "[kind: \"x\" amount: 9 day: 2024-01-02] [kind: \"y\" amount: 2 day: 2024-01-05] "
    "[kind: \"z\" amount: 7 day: 2024-01-04]]",
    "insert a [[k: 1 v: \"one\"] [k: 2 v: \"two\"] [k: 3 v: \"three\"]]",
    "insert b [[k: 2 v: \"two\"] [k: 3 v: \"drei\"] [k: 4 v: \"four\"]]",
};

const char* const kQueries[] = {
    "from events sort [id asc] show [id rs: running-sum(amount) p: prev(amount)]",
    "from events sort [amount asc id asc] show [id kind rk: rank(amount) sh: share(amount)]",
    "from events sort [id asc] show [id p: prev(amount, [kind]) rk: rank(amount, [kind])]",
    "diff a b [k]",
    "diff a b []",
    "from events group [kind] reduce [n: count() total: sum(amount)] sort [kind asc]",
};

// The "rows" array of a query's JSON document.
std::string rows_of_document(ZeqDb* db, const char* query) {
  std::vector<char> buffer(1 << 20);
  const int64_t n = zeq_dsl_query_json(db, query, -1, 0, 0, buffer.data(), static_cast<uint32_t>(buffer.size()));
  EXPECT_GT(n, 0) << query << ": " << zeq_last_error_message(db);
  if (n <= 0) return "";
  const std::string doc(buffer.data(), static_cast<size_t>(n));
  const size_t at = doc.find("\"rows\":");
  EXPECT_NE(at, std::string::npos) << doc;
  if (at == std::string::npos) return "";
  size_t i = doc.find('[', at);
  const size_t start = i;
  int depth = 0;
  bool in_string = false;
  for (; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      break;
    }
  }
  return doc.substr(start, i + 1 - start);
}

// The cursor's rows from where it stands, as the document writes them.
std::string rows_of_cursor(ZeqResult* r) {
  std::string out = "[";
  std::vector<char> row(1 << 16);
  int32_t step = 0;
  bool first = true;
  while ((step = zeq_result_next(r)) == 1) {
    const int64_t n = zeq_result_row_json(r, 0, nullptr, nullptr, row.data(), static_cast<uint32_t>(row.size()),
                                          nullptr);
    EXPECT_GT(n, 0);
    if (!first) out += ",";
    first = false;
    out.append(row.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }
  EXPECT_EQ(step, 0);
  return out + "]";
}

int64_t row_count(const std::string& rows) {
  int64_t n = 0;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const char c = rows[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      if (++depth == 2) ++n;
    } else if (c == ']') {
      --depth;
    }
  }
  return n;
}

class SpoolValues : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = zeq_create(dir_.file("spool.zeq").c_str());
    ASSERT_NE(db_, nullptr);
    for (const char* s : kSetup) ASSERT_GE(zeq_dsl_exec(db_, s, -1), 0) << s << ": " << zeq_last_error_message(db_);
  }
  void TearDown() override { zeq_close(db_); }
  ScratchDir dir_;
  ZeqDb* db_ = nullptr;
};

TEST_F(SpoolValues, PlainCursorsAndSpoolsReadWhatTheDocumentHolds) {
  for (const char* q : kQueries) {
    const std::string expected = rows_of_document(db_, q);
    ASSERT_GT(row_count(expected), 1) << q << ": " << expected;
    ZeqResult* plain = zeq_dsl_open(db_, q, -1);
    ASSERT_NE(plain, nullptr) << q << ": " << zeq_last_error_message(db_);
    EXPECT_EQ(rows_of_cursor(plain), expected) << q;
    zeq_result_close(plain);

    ZeqResult* spool = zeq_result_open_spool(db_, q, -1);
    ASSERT_NE(spool, nullptr) << q << ": " << zeq_last_error_message(db_);
    EXPECT_EQ(zeq_result_spool_count(spool), row_count(expected)) << q;
    EXPECT_EQ(zeq_result_spool_truncated(spool), 0) << q;
    EXPECT_EQ(rows_of_cursor(spool), expected) << q;
    // Read again from the start, then from the second row: the same rows.
    ASSERT_EQ(zeq_result_spool_seek(spool, 0), 0);
    EXPECT_EQ(rows_of_cursor(spool), expected) << q;
    ASSERT_EQ(zeq_result_spool_seek(spool, 1), 0);
    const std::string rest = rows_of_cursor(spool);
    const size_t second = expected.find("],[");
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(rest, "[" + expected.substr(second + 2)) << q;
    zeq_result_close(spool);
  }
}

TEST_F(SpoolValues, ACappedSpoolKeepsTheFirstRows) {
  const char* q = kQueries[0];
  const std::string expected = rows_of_document(db_, q);
  ZeqResult* spool = zeq_result_open_spool_capped(db_, q, -1, 2);
  ASSERT_NE(spool, nullptr) << zeq_last_error_message(db_);
  EXPECT_EQ(zeq_result_spool_count(spool), 2);
  EXPECT_EQ(zeq_result_spool_truncated(spool), 1);
  const std::string kept = rows_of_cursor(spool);
  EXPECT_EQ(row_count(kept), 2);
  EXPECT_EQ(expected.rfind(kept.substr(0, kept.size() - 1), 0), 0u) << kept << " of " << expected;
  zeq_result_close(spool);
}

TEST_F(SpoolValues, KeptValuesOutliveLaterWrites) {
  const char* q = "diff a b [k]";
  const std::string expected = rows_of_document(db_, q);
  ZeqResult* spool = zeq_result_open_spool(db_, q, -1);
  ASSERT_NE(spool, nullptr) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_dsl_exec(db_, "delete b where [k = 4]", -1), 1) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_dsl_exec(db_, "insert a [[k: 9 v: \"nine\"]]", -1), 1);
  EXPECT_EQ(rows_of_cursor(spool), expected);
  zeq_result_close(spool);
}

}  // namespace
}  // namespace zeq
