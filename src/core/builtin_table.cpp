#include "core/builtin_table.h"

namespace zeq {

static_assert(
    [] {
      for (uint16_t i = 0; i < kBuiltinFunctionCount; ++i) {
        if (static_cast<uint16_t>(kBuiltinTable[i].id) != i) return false;
      }
      return true;
    }(),
    "the rows of the built-in table are in the order of their ids");
static_assert(
    [] {
      for (uint8_t i = 0; i < kAggFuncCount; ++i) {
        if (static_cast<uint8_t>(kAggregateTable[i].code) != i) return false;
      }
      return true;
    }(),
    "the rows of the aggregate table are in the order of their codes");

const BuiltinRow* find_builtin_named(std::string_view name) {
  for (const BuiltinRow& row : kBuiltinTable) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace zeq
