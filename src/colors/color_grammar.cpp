#include "colors/color_grammar.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "colors/color_dates.h"
#include "core/memory.h"

namespace zeq {

namespace {

using Kind = ColorTokenKind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const ColorToken* current(const ColorParser& p) { return p.position < p.count ? &p.tokens[p.position] : nullptr; }

bool at(const ColorParser& p, Kind kind) {
  const ColorToken* t = current(p);
  return t != nullptr && t->kind == kind;
}

bool at_word(const ColorParser& p, std::string_view word) {
  const ColorToken* t = current(p);
  return t != nullptr && color_token_is(p.text, *t, word);
}

// The failure at the current token, or past the last one when the line has ended.
void fail(ColorParser& p) {
  if (p.failed != 0) return;
  p.failed = 1;
  if (p.position < p.count) {
    p.error_offset = p.tokens[p.position].start;
  } else if (p.count > 0) {
    p.error_offset = p.tokens[p.count - 1].start + p.tokens[p.count - 1].length;
  } else {
    p.error_offset = 0;
  }
}

void fail_at_token(ColorParser& p, uint64_t index) {
  if (p.failed != 0) return;
  p.failed = 1;
  p.error_offset = p.tokens[index].start;
}

// Steps over a token of the kind, or fails there.
bool expect(ColorParser& p, Kind kind) {
  if (p.failed != 0) return false;
  if (!at(p, kind)) {
    fail(p);
    return false;
  }
  ++p.position;
  return true;
}

char* copy_text(const char* bytes, uint64_t length) {
  auto* copy = static_cast<char*>(mem_alloc(length + 1));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

// Appends one step to the line being built; the node's text goes with it,
// also when the append fails.
void emit(ColorParser& p, ColorNode node) {
  CompiledColorLine* line = p.out;
  if (line == nullptr || p.failed != 0) {
    mem_free(node.text);
    return;
  }
  if (line->code_count == line->code_capacity) {
    const uint64_t capacity = line->code_capacity == 0 ? 16 : line->code_capacity * 2;
    void* grown = mem_realloc(line->code, capacity * sizeof(ColorNode));
    if (grown == nullptr) {
      mem_free(node.text);
      fail(p);
      return;
    }
    line->code = static_cast<ColorNode*>(grown);
    line->code_capacity = capacity;
  }
  line->code[line->code_count++] = node;
}

void emit_op(ColorParser& p, ColorNodeOp op, double number = kNaN) {
  emit(p, ColorNode{op, ColorCompareOp::eq, nullptr, 0, number});
}

void emit_compare(ColorParser& p, ColorCompareOp compare) {
  emit(p, ColorNode{ColorNodeOp::compare, compare, nullptr, 0, kNaN});
}

double number_value(const char* s, uint64_t length) {
  double value = 0;
  uint64_t i = 0;
  for (; i < length && s[i] != '.'; ++i) value = value * 10 + (s[i] - '0');
  double scale = 1;
  for (++i; i < length; ++i) {
    scale *= 0.1;
    value += (s[i] - '0') * scale;
  }
  return value;
}

// Column names of the line: op column with its own copy, and the first one
// copied again as the line's subject.
void emit_column(ColorParser& p, const ColorToken& t) {
  if (p.out == nullptr || p.failed != 0) return;
  char* name = copy_text(p.text + t.start, t.length);
  if (name == nullptr) {
    fail(p);
    return;
  }
  if (p.out->subject == nullptr) {
    p.out->subject = copy_text(p.text + t.start, t.length);
    if (p.out->subject == nullptr) {
      mem_free(name);
      fail(p);
      return;
    }
  }
  emit(p, ColorNode{ColorNodeOp::column, ColorCompareOp::eq, name, t.length, kNaN});
}

void emit_text(ColorParser& p, const ColorToken& t) {
  if (p.out == nullptr || p.failed != 0) return;
  const char* inner = p.text + t.start + 1;
  const uint64_t inner_length = t.length - 2;
  auto* copy = static_cast<char*>(mem_alloc(inner_length + 1));
  if (copy == nullptr) {
    fail(p);
    return;
  }
  uint64_t n = 0;
  for (uint64_t i = 0; i < inner_length; ++i) {
    if (inner[i] == '\\' && i + 1 < inner_length) ++i;
    copy[n++] = inner[i];
  }
  copy[n] = '\0';
  emit(p, ColorNode{ColorNodeOp::text, ColorCompareOp::eq, copy, n, kNaN});
}

constexpr std::string_view kNeighbours[] = {"left", "right", "above", "below", "prev", "next"};

// "today"/"yesterday" with an optional signed offset in days or weeks.
void day_operand(ColorParser& p, double base) {
  ++p.position;
  double day = base;
  if (at(p, Kind::plus) || at(p, Kind::minus)) {
    const bool minus = at(p, Kind::minus);
    ++p.position;
    const uint64_t number_index = p.position;
    if (!at(p, Kind::number)) return fail(p);
    const ColorToken& n = p.tokens[p.position];
    const double count = std::trunc(number_value(p.text + n.start, n.length));
    ++p.position;
    double unit = 0;
    if (at_word(p, "d")) {
      unit = 1;
    } else if (at_word(p, "w")) {
      unit = 7;
    } else {
      return fail(p);
    }
    ++p.position;
    const double days = count * unit;
    if (days > kColorMaxDayOffset) return fail_at_token(p, number_index);
    day = minus ? base - days : base + days;
  }
  emit_op(p, ColorNodeOp::day_relative, day);
}

void operand(ColorParser& p) {
  if (p.failed != 0) return;
  const ColorToken* t = current(p);
  if (t == nullptr) return fail(p);
  switch (t->kind) {
    case Kind::number:
      emit_op(p, ColorNodeOp::number, number_value(p.text + t->start, t->length));
      ++p.position;
      return;
    case Kind::text:
      emit_text(p, *t);
      ++p.position;
      return;
    case Kind::date:
      if (p.out != nullptr) {
        int64_t day = 0;
        if (!color_parse_date(p.text + t->start, t->length, &day)) return fail(p);
        emit_op(p, ColorNodeOp::date, static_cast<double>(day));
      }
      ++p.position;
      return;
    case Kind::word: break;
    default: return fail(p);
  }
  const std::string_view word(p.text + t->start, t->length);
  if (word == "today") return day_operand(p, 0);
  if (word == "yesterday") return day_operand(p, -1);
  if (word == "true" || word == "false") {
    emit_op(p, ColorNodeOp::number, word == "true" ? 1 : 0);
    ++p.position;
    return;
  }
  for (size_t i = 0; i < std::size(kNeighbours); ++i) {
    if (word == kNeighbours[i]) {
      emit_op(p, ColorNodeOp::neighbor, static_cast<double>(i));
      ++p.position;
      return;
    }
  }
  emit_column(p, *t);
  ++p.position;
}

void term(ColorParser& p) {
  operand(p);
  while (p.failed == 0 && (at(p, Kind::star) || at(p, Kind::slash))) {
    const ColorNodeOp op = at(p, Kind::star) ? ColorNodeOp::multiply : ColorNodeOp::divide;
    ++p.position;
    operand(p);
    emit_op(p, op);
  }
}

void arithmetic(ColorParser& p) {
  term(p);
  while (p.failed == 0 && (at(p, Kind::plus) || at(p, Kind::minus))) {
    const ColorNodeOp op = at(p, Kind::plus) ? ColorNodeOp::add : ColorNodeOp::subtract;
    ++p.position;
    term(p);
    emit_op(p, op);
  }
}

void comparison(ColorParser& p) {
  arithmetic(p);
  if (p.failed != 0) return;
  if (at_word(p, "is")) {
    ++p.position;
    if (at_word(p, "empty")) {
      emit_op(p, ColorNodeOp::is_empty);
    } else if (at_word(p, "none")) {
      emit_op(p, ColorNodeOp::is_none);
    } else if (at_word(p, "set")) {
      emit_op(p, ColorNodeOp::is_set);
    } else {
      return fail(p);
    }
    ++p.position;
  } else if (at_word(p, "between")) {
    ++p.position;
    arithmetic(p);
    if (p.failed != 0) return;
    if (!at_word(p, "and")) return fail(p);
    ++p.position;
    arithmetic(p);
    emit_op(p, ColorNodeOp::between);
  } else if (at_word(p, "in")) {
    ++p.position;
    if (!expect(p, Kind::left_paren)) return;
    double items = 1;
    arithmetic(p);
    while (p.failed == 0 && at(p, Kind::comma)) {
      ++p.position;
      arithmetic(p);
      ++items;
    }
    if (!expect(p, Kind::right_paren)) return;
    emit_op(p, ColorNodeOp::in_list, items);
  } else if (at_word(p, "like")) {
    ++p.position;
    arithmetic(p);
    emit_compare(p, ColorCompareOp::like);
  } else if (at_word(p, "not")) {
    ++p.position;
    if (!at_word(p, "like")) return fail(p);
    ++p.position;
    arithmetic(p);
    emit_compare(p, ColorCompareOp::not_like);
  } else if (at(p, Kind::comparison)) {
    const ColorCompareOp op = current(p)->compare;
    ++p.position;
    arithmetic(p);
    emit_compare(p, op);
  } else {
    fail(p);
  }
}

void condition(ColorParser& p);

void unary(ColorParser& p) {
  if (p.failed != 0) return;
  if (at_word(p, "not")) {
    ++p.position;
    unary(p);
    emit_op(p, ColorNodeOp::op_not);
  } else if (at(p, Kind::left_paren)) {
    ++p.position;
    condition(p);
    expect(p, Kind::right_paren);
  } else {
    comparison(p);
  }
}

void and_chain(ColorParser& p) {
  unary(p);
  while (p.failed == 0 && at_word(p, "and")) {
    ++p.position;
    unary(p);
    emit_op(p, ColorNodeOp::op_and);
  }
}

void condition(ColorParser& p) {
  and_chain(p);
  while (p.failed == 0 && at_word(p, "or")) {
    ++p.position;
    and_chain(p);
    emit_op(p, ColorNodeOp::op_or);
  }
}

void add_scope_column(ColorParser& p, const ColorToken& t) {
  CompiledColorLine* line = p.out;
  if (line == nullptr || p.failed != 0) return;
  if (line->column_count == line->column_capacity) {
    const uint64_t capacity = line->column_capacity == 0 ? 4 : line->column_capacity * 2;
    void* grown = mem_realloc(line->columns, capacity * sizeof(char*));
    if (grown == nullptr) return fail(p);
    line->columns = static_cast<char**>(grown);
    line->column_capacity = capacity;
  }
  char* name = copy_text(p.text + t.start, t.length);
  if (name == nullptr) return fail(p);
  line->columns[line->column_count++] = name;
}

constexpr std::string_view kColourWords[] = {"none", "red", "green", "blue", "yellow"};

void head(ColorParser& p, CompiledColorLine& line) {
  if (at_word(p, "text")) {
    line.text = 1;
    ++p.position;
  }
  bool coloured = false;
  for (size_t i = 0; i < std::size(kColourWords); ++i) {
    if (at_word(p, kColourWords[i])) {
      line.color = static_cast<RuleColor>(i);
      coloured = true;
    }
  }
  if (!coloured) return fail(p);
  ++p.position;
  line.level = 1;
  if (at(p, Kind::dot)) {
    ++p.position;
    const ColorToken* t = current(p);
    if (t == nullptr || t->kind != Kind::number || t->length != 1 || p.text[t->start] < '1' || p.text[t->start] > '5') {
      return fail(p);
    }
    line.level = static_cast<uint8_t>(p.text[t->start] - '0');
    ++p.position;
  }
  line.scope = ColorScope::cell;
  if (at_word(p, "row")) {
    line.scope = ColorScope::row;
    ++p.position;
  } else if (at_word(p, "col")) {
    ++p.position;
    if (!expect(p, Kind::left_bracket)) return;
    if (!at(p, Kind::word)) return fail(p);
    while (p.failed == 0 && at(p, Kind::word)) {
      add_scope_column(p, p.tokens[p.position]);
      ++p.position;
    }
    if (!expect(p, Kind::right_bracket)) return;
    line.scope = ColorScope::columns;
  }
}

}  // namespace

ErrorCode color_read_tokens(ColorParser& p, const char* text, uint64_t length) {
  p.text = text;
  p.count = 0;
  p.position = 0;
  p.error_offset = 0;
  p.failed = 0;
  ColorLexer lexer{text, length, 0};
  for (;;) {
    const ColorToken t = color_lex_next(lexer);
    if (t.kind == Kind::end) break;
    if (t.kind == Kind::bad) {
      p.error_offset = t.start;
      return ErrorCode::rule_malformed;
    }
    if (p.count == kColorMaxTokens) return ErrorCode::rule_too_long;
    p.tokens[p.count++] = t;
  }
  return p.count == 0 ? ErrorCode::rule_malformed : ErrorCode::none;
}

bool color_parse_line(ColorParser& p) {
  CompiledColorLine scratch{};
  CompiledColorLine& line = p.out != nullptr ? *p.out : scratch;
  head(p, line);
  if (p.failed != 0) return false;
  if (at(p, Kind::colon)) {
    ++p.position;
    condition(p);
  } else if (line.scope != ColorScope::columns) {
    fail(p);
  } else {
    line.unconditional = 1;
  }
  if (p.failed == 0 && p.position < p.count) fail(p);
  return p.failed == 0;
}

ErrorCode color_validate_line(const char* text, uint64_t length, uint64_t* error_offset) {
  if (error_offset != nullptr) *error_offset = 0;
  if (text == nullptr) return ErrorCode::invalid_argument;
  ColorParser parser;
  ErrorCode code = color_read_tokens(parser, text, length);
  if (code == ErrorCode::none && !color_parse_line(parser)) code = ErrorCode::rule_malformed;
  if (error_offset != nullptr && code != ErrorCode::rule_too_long) *error_offset = parser.error_offset;
  return code;
}

}  // namespace zeq
