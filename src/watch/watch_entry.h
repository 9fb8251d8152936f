// WatchEntry: one loaded watch as the registry keeps it, the record the
// registry, the condition compiler, the capture index and the evaluation at
// commit all read. watch_registry.h says who owns what.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "database/txn_records.h"
#include "eval/cell_tests.h"
#include "mutation/computed_binding.h"

namespace zeq {

inline constexpr uint32_t kWatchMaxColumns = 64;
inline constexpr uint32_t kWatchErrorBytes = 160;
inline constexpr int64_t kDefaultMassLimit = 1000;  // what a mass limit of 0 stands for

// Bit (kind - 1) for the kinds 1 to 5; 0 means every kind. Kind 6 is
// reported whatever the mask says.
using WatchEventMask = uint8_t;

struct WatchEntry {
  char name[kWatchNameBytes];
  char base_table[kWatchNameBytes];  // as stored in _watches
  uint16_t table_id;                 // set by a successful compile
  char* condition;                   // accounted, NUL-ended; null when none
  uint32_t condition_length;
  char* columns;  // accounted, NUL-ended; null when none
  uint32_t columns_length;
  WatchEventMask event_mask;
  int64_t mass_limit;  // 0 stands for kDefaultMassLimit
  ExprNode* compiled;  // the resolved where-expression; null without condition
  // The condition as a program over the row image (count 0: none); it
  // points into compiled and goes wherever compiled goes.
  CellTest test;
  char* statement_text;                        // accounted; what the compile parsed
  FormulaTextList bindings;                    // the computed columns bound into the condition
  uint16_t watched_columns[kWatchMaxColumns];  // ascending
  uint64_t column_signatures[kWatchMaxColumns];
  uint16_t watched_column_count;
  uint64_t column_mask;     // bit i: column i is watched
  uint64_t condition_mask;  // bit i: the condition reads column i (within column_mask)
  uint8_t enabled;
  char error_text[kWatchErrorBytes];
  uint8_t lent;  // a load gave what it compiled to the entry read again
  // What the compile read besides the texts: two watches of one table with
  // the same statement text, compiled under the same schema version and zone
  // and without computed columns, hold on exactly the same rows.
  uint64_t compiled_schema_version;
  int32_t compiled_zone;
};

// The mass limit as a row count: 0 reads as the default.
inline uint64_t effective_mass_limit(int64_t limit) {
  return limit > 0 ? static_cast<uint64_t>(limit) : static_cast<uint64_t>(kDefaultMassLimit);
}

}  // namespace zeq
