// Statements run for a statistics test, a query's rows, the table statistics document, and a
// statistics document compared member by member with the expected one by
// Python's json (stats_json_check.py): "ok", or what Python found different.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/python.h"
#include "zeq.h"

namespace zeq::testing {

inline int64_t exec(ZeqDb* db, const std::string& text) {
  const int64_t r = zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size()));
  EXPECT_GE(r, 0) << text.substr(0, 80) << ": " << zeq_last_error_message(db);
  return r;
}

// The "rows" member of a query's JSON document (up to "observed"), or
// "error <code>".
inline std::string query_rows(ZeqDb* db, const std::string& text) {
  std::vector<char> buffer(1 << 22);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(-n);
  const std::string json(buffer.data(), static_cast<size_t>(n));
  const size_t from = json.find("\"rows\":");
  const size_t to = json.find(",\"observed\"");
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

inline std::string table_stats(ZeqDb* db, const char* table) {
  std::vector<char> buffer(1 << 20);
  const int64_t n = zeq_table_stats_json(db, table, buffer.data(), static_cast<int32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n);
  EXPECT_EQ(buffer[static_cast<size_t>(n)], 0);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

inline std::string check_stats_document(const std::string& document, const std::string& expected) {
  const std::string doc = temp_path("zeq_stats_doc");
  const std::string want = temp_path("zeq_stats_want");
  write_file(doc, document);
  write_file(want, expected);
  std::string out;
  command_output(std::string(ZEQ_PYTHON) + " " + ZEQ_TEST_DATA_DIR + "/../stats/stats_json_check.py " + doc + " " +
                     want + " 2>&1",
                 &out);
  std::remove(doc.c_str());
  std::remove(want.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace zeq::testing
