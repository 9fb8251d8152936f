// Compiles arbitrary text as a computed column's formula against a fixed
// table (every stored column type, one computed column): no crash, no leak,
// a catalogued code and a bounded message; on success the class inference,
// the column test and a clone of the tree run over it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/expr_node.h"
#include "core/status.h"
#include "mutation/computed_formula.h"
#include "schema/table_descriptor.h"

namespace {

using namespace zeq;

struct Col {
  const char* name;
  uint8_t type;
  uint8_t flags;
};

constexpr Col kColumns[] = {{"id", 1, 0},         {"price", 1, 0},   {"qty", 1, 0},    {"name", 4, 0},
                            {"long", 7, 0},       {"flag", 3, 0},    {"born", 8, 0},   {"clock", 9, 0},
                            {"at", 10, 0},        {"at_ns", 12, 0},  {"place", 13, 0}, {"pic", 14, 0},
                            {"owner_link", 0, 0}, {"total", 1, 0x20}};
constexpr uint16_t kCount = sizeof kColumns / sizeof kColumns[0];

ColumnRecord g_columns[kCount];
TableRecord g_table;

bool init() {
  std::memset(&g_table, 0, sizeof g_table);
  g_table.id = 1;
  std::memcpy(g_table.name, "t", 1);
  for (uint16_t i = 0; i < kCount; ++i) {
    std::memset(&g_columns[i], 0, sizeof g_columns[i]);
    std::memcpy(g_columns[i].name, kColumns[i].name, std::strlen(kColumns[i].name));
    g_columns[i].type = kColumns[i].type;
    g_columns[i].flags = kColumns[i].flags;
  }
  g_table.columns = g_columns;
  g_table.column_count = kCount;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = init();
  (void)ready;
  if (size < 1 || size > 1 << 16) return 0;
  // The first byte picks the declared type of the computed column.
  const uint8_t type = static_cast<uint8_t>(data[0] % 18);
  const char* text = reinterpret_cast<const char*>(data + 1);
  const uint32_t length = static_cast<uint32_t>(size - 1);
  clear_thread_last_error();
  Outcome<ExprNode*> compiled = compile_computed_formula(g_table, kCount - 1, type, text, length);
  if (!compiled.status.ok()) {
    if (compiled.value != nullptr) std::abort();
    if (error_name(compiled.status.code) == nullptr) std::abort();
    if (std::strlen(thread_last_error().message) >= sizeof thread_last_error().message) std::abort();
    return 0;
  }
  ExprNode* tree = compiled.value;
  if (tree == nullptr) std::abort();
  (void)formula_value_class(tree, g_table);
  for (uint16_t c = 0; c < kCount; ++c) {
    if (formula_uses_column(tree, c) && (c == kCount - 1)) std::abort();  // never its own column
  }
  ExprNode* copy = clone_expr_tree(tree);
  free_expr_tree(copy);
  free_expr_tree(tree);
  return 0;
}
