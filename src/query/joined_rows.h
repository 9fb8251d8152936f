// The joined-row block an attach stage publishes in the row context: per
// joined row, one row id for each of its tables (all ones where a table has
// no row). The block belongs to the stage; readers only look.
#pragma once

#include <cstdint>

namespace zeq {

inline constexpr uint32_t kJoinedTables = 32;

struct JoinedRowBlock {
  const uint64_t* words = nullptr;  // row_count x words_per_row
  uint32_t row_count = 0;
  int16_t table_ids[kJoinedTables] = {};
  uint32_t words_per_row = 0;  // tables per row
};

}  // namespace zeq
