// The rows of a query as the JSON document gives them, without its
// statistics, so that two databases' answers compare as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeq.h"

namespace zeq::testing {

inline std::string json_rows(ZeqDb* db, const std::string& text, uint32_t capacity) {
  std::vector<char> buffer(capacity);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n) + ": " + zeq_last_error_message(db);
  const std::string json(buffer.data(), static_cast<size_t>(n));
  const size_t from = json.find("\"rows\":");
  const size_t to = json.find(",\"observed\"");
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

}  // namespace zeq::testing
