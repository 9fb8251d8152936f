#include "colors/color_compile.h"

#include "colors/color_grammar.h"
#include "core/memory.h"

namespace zeq {

bool compile_color_line(const char* text, uint64_t length, CompiledColorLine* out) {
  *out = CompiledColorLine{};
  ColorParser parser;
  parser.out = out;
  if (color_read_tokens(parser, text, length) == ErrorCode::none && color_parse_line(parser)) return true;
  free_compiled_line(*out);
  return false;
}

namespace {

bool append_line(CompiledColorRules& rules, const CompiledColorLine& line) {
  if (rules.count == rules.capacity) {
    const uint64_t capacity = rules.capacity == 0 ? 8 : rules.capacity * 2;
    if (capacity > UINT64_MAX / sizeof(CompiledColorLine)) return false;
    void* grown = mem_realloc(rules.lines, capacity * sizeof(CompiledColorLine));
    if (grown == nullptr) return false;
    rules.lines = static_cast<CompiledColorLine*>(grown);
    rules.capacity = capacity;
  }
  rules.lines[rules.count++] = line;
  return true;
}

bool uses_neighbours(const CompiledColorLine& line) {
  for (uint64_t i = 0; i < line.code_count; ++i) {
    if (line.code[i].op == ColorNodeOp::neighbor) return true;
  }
  return false;
}

}  // namespace

CompiledColorRules* compile_color_rules(const char* text, uint64_t length) {
  auto* rules = static_cast<CompiledColorRules*>(mem_alloc(sizeof(CompiledColorRules)));
  if (rules == nullptr) return nullptr;
  *rules = CompiledColorRules{};
  if (text == nullptr || length == 0) return rules;
  uint64_t start = 0;
  for (;;) {
    uint64_t end = start;
    while (end < length && text[end] != '\n') ++end;
    uint64_t line_length = end - start;
    if (line_length > 0 && text[end - 1] == '\r') --line_length;
    CompiledColorLine line;
    if (compile_color_line(text + start, line_length, &line)) {
      if (!append_line(*rules, line)) {
        free_compiled_line(line);
        free_compiled_rules(rules);
        return nullptr;
      }
      if (uses_neighbours(line)) rules->uses_neighbors = 1;
    }
    if (end >= length) break;
    start = end + 1;
  }
  return rules;
}

}  // namespace zeq
