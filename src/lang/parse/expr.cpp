// Expression levels, lowest precedence first: or, and, not, comparison,
// additive, multiplicative, unary, primary. The tails of a comparison (between,
// in, within, near, inside) are in comparison_tails.cpp. Chains are
// left-associative and built in loops; their height is measured so that the
// depth guard sees the tree they make.
#include <algorithm>

#include "core/expr_builders.h"
#include "lang/parse/node_helpers.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// Builds expression trees by recursive descent: each precedence level calls the next tighter one,
// and a parenthesis in parse_primary leads back to parse_expression. The binary levels share one
// loop, chain, which differs only in its operand parser and operator test. LevelGuard limits the
// nesting of calls, while the height marks limit the tree, which a long flat chain deepens without
// any nesting. A result belongs to the caller; on null the error has been reported and the
// operands are gone.
const char kQueryNotValue[] =
    "a query is not a value: [from ...] stands only after in; for one value of a query save it with into and attach "
    "that table (reference, chapter 9)";

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An infix '-' needs blanks on both sides or on neither.
bool minus_spacing_ok(const Parser* p) {
  // Accepts "a - b" and "a-b" but refuses "a -b" and "a- b". The start and the end of the text
  // count as no blank, and the bounds are tested before a neighbouring byte is read.
  const LexToken& t = p->current;
  const char* text = p->lexer.text;
  bool before = t.start_offset > 0 && is_blank_byte(text[t.start_offset - 1]);
  bool after = t.end_offset < p->lexer.size && is_blank_byte(text[t.end_offset]);
  return before == after;
}

using OperandFn = ExprNode* (*)(Parser*);
// The node kind of the operator at the current token, or the scan kind for none.
using OperatorFn = NodeKind (*)(Parser*);

NodeKind or_operator(Parser* p) { return parser_word_is(p, "or") ? NodeKind::logical_or : NodeKind::scan; }
NodeKind and_operator(Parser* p) { return parser_word_is(p, "and") ? NodeKind::logical_and : NodeKind::scan; }

NodeKind additive_operator(Parser* p) {
  if (p->current.kind == LexTokenKind::plus) return NodeKind::add;
  if (p->current.kind == LexTokenKind::minus) return NodeKind::subtract;
  return NodeKind::scan;
}

NodeKind multiplicative_operator(Parser* p) {
  switch (p->current.kind) {
    case LexTokenKind::star: return NodeKind::multiply;
    case LexTokenKind::slash: return NodeKind::divide;
    case LexTokenKind::percent: return NodeKind::modulo;
    default: return NodeKind::scan;
  }
}

// Parses operands joined by the operators that op_of accepts and nests them to the left. With
// operands of height 1, "a + b + c" has height 2 after the first operator and 3 after the second.
// used_or may be null.
ExprNode* chain(Parser* p, OperandFn operand, OperatorFn op_of, bool* used_or) {
  HeightMark mark = height_begin(p);
  ExprNode* left = operand(p);
  // Taken before the null test so that the mark is closed on failure too.
  uint32_t height = height_end(p, mark);
  if (!left) return nullptr;
  for (;;) {
    NodeKind kind = op_of(p);
    if (kind == NodeKind::scan) return left;
    // Has to come before the advance, as the spacing is read around the current token.
    if (kind == NodeKind::subtract && !minus_spacing_ok(p)) {
      free_expr_tree(left);
      parser_fail(p, ErrorCode::malformed_input);
      return nullptr;
    }
    // The new node stands at least one above the left tree, so a chain that is too deep is refused
    // before its next operand is parsed. The exact height, which also counts the right side, is
    // checked below.
    if (!parser_raise_height(p, height + 1)) {
      free_expr_tree(left);
      return nullptr;
    }
    parser_advance(p);
    mark = height_begin(p);
    ExprNode* right = operand(p);
    uint32_t h = height_end(p, mark);
    if (!right) {
      free_expr_tree(left);
      return nullptr;
    }
    height = 1 + std::max(height, h);
    if (!parser_raise_height(p, height)) {
      free_expr_tree(left);
      free_expr_tree(right);
      return nullptr;
    }
    // make_binary takes over both operands, so neither is freed here when it returns null.
    left = make_binary(p, kind, left, right);
    if (!left) return nullptr;
    if (used_or && kind == NodeKind::logical_or) *used_or = true;
  }
}

// The codes 0 to 5 are what make_compare receives as the operator; 255 means that the token is no
// comparison.
uint8_t compare_op_of(LexTokenKind kind) {
  switch (kind) {
    case LexTokenKind::equal: return 0;
    case LexTokenKind::not_equal: return 1;
    case LexTokenKind::greater: return 2;
    case LexTokenKind::greater_equal: return 3;
    case LexTokenKind::less: return 4;
    case LexTokenKind::less_equal: return 5;
    default: return 255;
  }
}

}  // namespace

ExprNode* parse_expression(Parser* p) {
  LevelGuard level(p);
  if (!level.ok()) return nullptr;
  return chain(p, parse_and_chain, or_operator, nullptr);
}

// Parses the same grammar as parse_expression and also tells whether an "or" was joined at this
// outermost level. "a or b and c" sets the flag; "(a or b) and c" does not, because the inner "or"
// is read by parse_expression.
ExprNode* parse_or_chain_noting_or(Parser* p, bool* used_or) {
  *used_or = false;
  LevelGuard level(p);
  if (!level.ok()) return nullptr;
  return chain(p, parse_and_chain, or_operator, used_or);
}

ExprNode* parse_and_chain(Parser* p) { return chain(p, parse_not, and_operator, nullptr); }

// Stands above comparison, so "not a = b" negates the whole comparison. Each repeated "not"
// recurses and takes one more level of the guard.
ExprNode* parse_not(Parser* p) {
  if (!parser_word_is(p, "not")) return parse_comparison(p);
  LevelGuard level(p);
  if (!level.ok()) return nullptr;
  parser_advance(p);
  ExprNode* operand = parse_not(p);
  if (!operand) return nullptr;
  return make_unary(p, NodeKind::logical_not, operand);
}

// Reads one additive operand and at most one comparison or word tail after it. There is no loop:
// in "a < b < c" the second "<" is left for the caller.
ExprNode* parse_comparison(Parser* p) {
  HeightMark mark = height_begin(p);
  ExprNode* left = parse_additive(p);
  uint32_t left_height = height_end(p, mark);
  if (!left) return nullptr;
  if (p->current.kind == LexTokenKind::word) {
    enum class Tail { none, between, within, near, inside, in, not_in } tail = Tail::none;
    if (parser_word_is(p, "between")) {
      tail = Tail::between;
    } else if (parser_word_is(p, "within")) {
      tail = Tail::within;
    } else if (parser_word_is(p, "near")) {
      tail = Tail::near;
    } else if (parser_word_is(p, "inside")) {
      tail = Tail::inside;
    } else if (parser_word_is(p, "in")) {
      tail = Tail::in;
    } else if (parser_word_is(p, "not")) {
      // "not" is consumed only when "in" follows, so parse_in starts on "in" in both forms.
      // Otherwise the word stays for the caller.
      LexToken next = parser_peek(p);
      if (next.kind == LexTokenKind::word && token_word_is(next, "in")) {
        parser_advance(p);
        tail = Tail::not_in;
      }
    }
    if (tail != Tail::none) {
      // A fresh mark, so that it measures only what the tail parses; left was measured before and
      // is added in below.
      mark = height_begin(p);
      ExprNode* result = nullptr;
      switch (tail) {
        case Tail::between: result = parse_between(p, left); break;
        case Tail::within: result = parse_within(p, left); break;
        case Tail::near: result = parse_near(p, left); break;
        case Tail::inside: result = parse_inside(p, left); break;
        case Tail::in: result = parse_in(p, left, false, left_height); break;
        default: result = parse_in(p, left, true, left_height); break;
      }
      uint32_t tail_height = height_end(p, mark);
      // The tail parsers have taken over left, so it is not freed here.
      if (!result) return nullptr;
      // With a left side of height 3, "in" needs at least 4 and "not in" at least 5, or more when
      // the tail itself is taller.
      uint32_t height = std::max(tail_height, left_height + (tail == Tail::not_in ? 2u : 1u));
      if (!parser_raise_height(p, height)) {
        free_expr_tree(result);
        return nullptr;
      }
      return result;
    }
    // Words that start no tail, such as "and" or the next key of a block, end the operand and stay
    // unread.
    return left;
  }
  uint8_t op = compare_op_of(p->current.kind);
  if (op == 255) return left;
  if (!parser_raise_height(p, left_height + 1)) {
    free_expr_tree(left);
    return nullptr;
  }
  parser_advance(p);
  mark = height_begin(p);
  ExprNode* right = parse_additive(p);
  uint32_t right_height = height_end(p, mark);
  if (!right) {
    free_expr_tree(left);
    return nullptr;
  }
  if (!parser_raise_height(p, 1 + std::max(left_height, right_height))) {
    free_expr_tree(left);
    free_expr_tree(right);
    return nullptr;
  }
  return make_compare(p, op, left, right);
}

// Passing parse_multiplicative as the operand is what makes "a + b * c" group as a + (b * c).
ExprNode* parse_additive(Parser* p) { return chain(p, parse_multiplicative, additive_operator, nullptr); }

ExprNode* parse_multiplicative(Parser* p) { return chain(p, parse_unary, multiplicative_operator, nullptr); }

// Handles the prefix minus, which has no spacing rule. In "a - -b" the first minus is taken by
// chain and the second here.
ExprNode* parse_unary(Parser* p) {
  if (p->current.kind != LexTokenKind::minus) return parse_primary(p);
  LevelGuard level(p);
  if (!level.ok()) return nullptr;
  parser_advance(p);
  ExprNode* operand = parse_unary(p);
  if (!operand) return nullptr;
  return make_unary(p, NodeKind::negate, operand);
}

ExprNode* parse_primary(Parser* p) {
  switch (p->current.kind) {
    case LexTokenKind::word: return parse_word_primary(p);
    case LexTokenKind::int_number: return parse_int_literal(p);
    case LexTokenKind::decimal: return parse_decimal_literal(p);
    case LexTokenKind::string: return parse_string_literal(p);
    case LexTokenKind::date: return parse_date_literal(p);
    case LexTokenKind::datetime: return parse_datetime_literal(p);
    case LexTokenKind::time: return parse_time_literal(p);
    case LexTokenKind::interval: return parse_interval_literal(p);
    case LexTokenKind::blob: return parse_blob_literal(p);
    case LexTokenKind::open_bracket: {
      // A '[' in a value opens a geo point. The peek catches a sub-query written there and gives
      // it a message of its own instead of an error about a malformed point.
      LexToken next = parser_peek(p);
      if (next.kind == LexTokenKind::word && !token_is_cursor_word(next) && token_text_is(next, "from")) {
        parser_fail_message(p, ErrorCode::malformed_input, kQueryNotValue);
        return nullptr;
      }
      return parse_geo_point_literal(p);
    }
    case LexTokenKind::open_paren: {
      // Parentheses leave no node of their own; the grouping survives only in the shape of the
      // tree.
      parser_advance(p);
      ExprNode* inner = parse_expression(p);
      if (!inner) return nullptr;
      if (!expect_token(p, LexTokenKind::close_paren)) {
        free_expr_tree(inner);
        return nullptr;
      }
      return inner;
    }
    default: parser_fail(p, ErrorCode::malformed_input); return nullptr;
  }
}

}  // namespace zeq
