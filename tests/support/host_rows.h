// Rows a host query gives, counted through the exported cursor.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "zeq.h"

namespace zeq::testing {

inline int64_t count_rows(ZeqDb* db, const char* text) {
  ZeqResult* r = zeq_dsl_open(db, text, -1);
  EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
  int64_t n = 0;
  while (r != nullptr && zeq_result_next(r) == 1) ++n;
  zeq_result_close(r);
  return n;
}

}  // namespace zeq::testing
