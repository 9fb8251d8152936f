#include "colors/color_rules.h"

#include "core/memory.h"

namespace zeq {

void free_compiled_line(CompiledColorLine& line) {
  for (uint64_t i = 0; i < line.column_count; ++i) mem_free(line.columns[i]);
  mem_free(line.columns);
  mem_free(line.subject);
  for (uint64_t i = 0; i < line.code_count; ++i) mem_free(line.code[i].text);
  mem_free(line.code);
  line = CompiledColorLine{};
}

void free_compiled_rules(CompiledColorRules* rules) {
  if (rules == nullptr) return;
  for (uint64_t i = 0; i < rules->count; ++i) free_compiled_line(rules->lines[i]);
  mem_free(rules->lines);
  mem_free(rules);
}

}  // namespace zeq
