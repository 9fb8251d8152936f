// zeq_result_columns_json and zeq_result_row_json: the pieces of the query
// JSON document read from a cursor must join into that document's own
// "columns" and "rows", whether the caller hands the column forms over or
// lets the call read them; a buffer too small leaves the row current.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

constexpr char kProgram[] =
    "database/zone \"-03:30\"\n"
    "table/create tag [id: number [autoincrement] name: text w: number [decimals: 3]]\n"
    "table/create item [n: number s: text at: datetime raw: blob]\n"
    "table/extend item [tag_link: link tag]\n"
    "insert tag [name: \"a\" w: 1.5]\n"
    "insert tag [name: \"b\\tq\\\"\"]\n"
    "insert item [n: 0.25 s: \"x\\ny\" at: 2024-01-01T00:10:00 raw: x\"0a0b\"]\n"
    "insert item [n: -0]\n"
    "change item [tag_link: [1 2]] where [n = 0.25]\n";

struct Db {
  filetest::ScratchDir dir;
  ZeqDb* db = nullptr;
  Db() {
    db = zeq_create(dir.file("p.zeq").c_str());
    EXPECT_NE(db, nullptr);
    EXPECT_GE(zeq_dsl_exec_all(db, kProgram, -1), 0) << zeq_last_error_message(db);
  }
  ~Db() { zeq_close(db); }

  std::string document(const char* text) {
    std::vector<char> buffer(1 << 16);
    const int64_t n = zeq_dsl_query_json(db, text, -1, 0, 0, buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_GT(n, 0) << zeq_last_error_message(db);
    return std::string(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }

  // "columns":[...],"rows":[...] as the pieces give them.
  std::string pieces(const char* text, bool forms) {
    ZeqResult* r = zeq_dsl_open(db, text, -1);
    EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
    if (r == nullptr) return "";
    char buffer[4096];
    const int64_t columns = zeq_result_columns_json(r, buffer, sizeof buffer);
    EXPECT_GT(columns, 0);
    std::string out = "\"columns\":" + std::string(buffer, columns > 0 ? static_cast<size_t>(columns) : 0);
    const int32_t count = zeq_result_column_count(r);
    std::vector<int32_t> decimals(static_cast<size_t>(count)), types(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(zeq_result_column_decimals(r, i, &decimals[static_cast<size_t>(i)]), 0);
      types[static_cast<size_t>(i)] = zeq_result_column_type(r, i);
    }
    out += ",\"rows\":[";
    for (bool first = true; zeq_result_next(r) == 1; first = false) {
      const int64_t n = zeq_result_row_json(r, 0, forms ? decimals.data() : nullptr, forms ? types.data() : nullptr,
                                            buffer, sizeof buffer, nullptr);
      EXPECT_GT(n, 0);
      if (!first) out += ",";
      out += std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    zeq_result_close(r);
    return out + "]";
  }
};

TEST(ResultJsonPieces, JoinIntoTheDocumentsColumnsAndRows) {
  Db db;
  for (const char* text : {"from item", "from tag", "from item follow tag_link", "from item show [h: n / 2 at]"}) {
    const std::string whole = db.document(text);
    for (bool forms : {true, false}) {
      const std::string joined = db.pieces(text, forms);
      EXPECT_EQ(whole.rfind("{" + joined + ",\"observed\":", 0), 0u) << text << "\n" << whole << "\n" << joined;
    }
  }
}

TEST(ResultJsonPieces, NoRowTooSmallAndRetry) {
  Db db;
  ZeqResult* r = zeq_dsl_open(db.db, "from tag", -1);
  ASSERT_NE(r, nullptr);
  char buffer[256];
  EXPECT_EQ(zeq_result_row_json(r, 0, nullptr, nullptr, buffer, sizeof buffer, nullptr), -10001);
  EXPECT_EQ(zeq_result_columns_json(r, buffer, 1), -10001);
  EXPECT_EQ(zeq_result_columns_json(nullptr, buffer, sizeof buffer), -10001);
  ASSERT_EQ(zeq_result_next(r), 1);
  EXPECT_EQ(zeq_result_row_json(r, 0, nullptr, nullptr, buffer, 4, nullptr), -10009);
  EXPECT_EQ(buffer[0], '\0');
  const int64_t n = zeq_result_row_json(r, 0, nullptr, nullptr, buffer, sizeof buffer, nullptr);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "[1,\"a\",1.500]");
  uint64_t cut = 0;
  const int64_t capped = zeq_result_row_json(r, 1, nullptr, nullptr, buffer, sizeof buffer, &cut);
  EXPECT_GT(capped, 0);
  EXPECT_EQ(cut, 0u);  // "a" is one byte already
  ASSERT_EQ(zeq_result_next(r), 1);
  EXPECT_GT(zeq_result_row_json(r, 1, nullptr, nullptr, buffer, sizeof buffer, &cut), 0);
  EXPECT_EQ(std::string(buffer), "[2,\"b\",{}]");
  EXPECT_EQ(cut, 1u);
  ASSERT_EQ(zeq_result_next(r), 0);
  EXPECT_EQ(zeq_result_row_json(r, 0, nullptr, nullptr, buffer, sizeof buffer, nullptr), -10001);
  zeq_result_close(r);
}

}  // namespace
}  // namespace zeq
