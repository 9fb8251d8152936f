// A statistics document compared member by member with the expected one by
// Python's json (stats_json_check.py): "ok", or what Python found different.
#pragma once

#include <cstdio>
#include <string>

#include "support/python.h"

namespace zeq::testing {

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
