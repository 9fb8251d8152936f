// prev(...) and next(...): a value of a neighbouring row, with step:, limit:,
// else: and a block of conditions that the neighbour must share with the row.
#include "core/expr_builders.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// A bare or qualified column becomes `col = this.col` (`t.col = t.col` with the
// right side marked as the current row's); anything else stays as parsed.
ExprNode* condition_of(Parser* p, ExprNode* condition) {
  if (condition->kind != NodeKind::column_name) return condition;
  ExprNode* right = nullptr;
  if (condition->qualifier_length == 0) {
    right = new_qualified_column_node("this", 4, condition->name, condition->name_length);
  } else {
    right = new_qualified_column_node(condition->qualifier, condition->qualifier_length, condition->name,
                                      condition->name_length);
    if (right) right->flags |= 1;
  }
  // One test below covers both failed allocations, and either way the condition handed in is freed
  // here, so the caller must not free it.
  ExprNode* compare = right ? new_expr_node(NodeKind::compare) : nullptr;
  if (!compare) {
    free_expr_tree(right);
    free_expr_tree(condition);
    parser_out_of_memory(p);
    return nullptr;
  }
  compare->op = static_cast<uint8_t>(CompareOp::eq);
  compare->left = condition;
  compare->right = right;
  return compare;
}

void free_all(ExprNode** trees, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) free_expr_tree(trees[i]);
}

}  // namespace

// Appends to conditions from *count on and leaves the parser behind the closing bracket. On
// failure it frees just the trees it added and puts *count back, so earlier entries stay the
// caller's.
bool parse_neighbour_conditions(Parser* p, ExprNode** conditions, uint32_t* count) {
  parser_advance(p);
  skip_newlines(p);
  if (p->current.kind == LexTokenKind::close_bracket) {
    parser_fail(p, ErrorCode::empty_required_block);
    return false;
  }
  LexToken first = p->current;
  bool any_or = false;
  uint32_t start = *count;
  for (;;) {
    if (p->current.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      return true;
    }
    // Tested before parsing and after the closing bracket, so a block of exactly
    // kMaxNeighbourConditions passes and the array is not written past that many entries.
    if (*count == kMaxNeighbourConditions) {
      parser_fail(p, ErrorCode::too_many_conditions);
      break;
    }
    bool used_or = false;
    ExprNode* condition = parse_or_chain_noting_or(p, &used_or);
    if (!condition) break;
    any_or = any_or || used_or;
    // Conditions side by side are joined by and, so an or is accepted only when it is the block's
    // sole condition: [a or b] passes, [a b or c] fails at its second condition, and so does [a or
    // b c], as any_or stays set.
    if (*count > start && any_or) {
      free_expr_tree(condition);
      parser_fail_at(p, ErrorCode::mixed_and_or, first);
      break;
    }
    condition = condition_of(p, condition);
    if (!condition) break;
    conditions[(*count)++] = condition;
    skip_newlines(p);
  }
  free_all(conditions + start, *count - start);
  *count = start;
  return false;
}

// Reads the value, then step:, limit:, else: and the block in whatever order, each at most once,
// up to the closing parenthesis. The parts are held in locals until the node exists, so one exit
// can free them.
ExprNode* parse_neighbour_call(Parser* p, const LexToken& word, bool refined, uint32_t which) {
  if (refined) {
    parser_fail_at(p, ErrorCode::unknown_refinement, word);
    return nullptr;
  }
  ExprNode* value = parse_expression(p);
  if (!value) return nullptr;
  ExprNode* otherwise = nullptr;
  ExprNode* conditions[kMaxNeighbourConditions];
  uint32_t count = 0;
  bool has_step = false, has_limit = false, has_else = false, has_block = false;
  int64_t step = 1, limit = 0;
  bool ok = true;
  while (ok) {
    if (p->current.kind == LexTokenKind::close_paren) {
      parser_advance(p);
      break;
    }
    if (p->current.kind != LexTokenKind::comma) {
      parser_syntax_error(p);
      ok = false;
      break;
    }
    parser_advance(p);
    mark_expected(p, Expect::open_bracket);
    // At the completion cursor parser_word_is reports its keyword and answers false, so the chain
    // runs through and offers all three words.
    bool is_step = parser_word_is(p, "step");
    bool is_limit = !is_step && parser_word_is(p, "limit");
    bool is_else = !is_step && !is_limit && parser_word_is(p, "else");
    if (is_step || is_limit || is_else) {
      bool& seen = is_step ? has_step : is_limit ? has_limit : has_else;
      if (seen) {
        parser_syntax_error(p);
        ok = false;
        break;
      }
      seen = true;
      parser_advance(p);
      if (p->current.kind != LexTokenKind::colon) {
        parser_syntax_error(p);
        ok = false;
        break;
      }
      parser_advance(p);
      if (is_else) {
        otherwise = parse_expression(p);
        ok = otherwise != nullptr;
      } else {
        ok = parse_positive_int(p, is_step ? &step : &limit);
      }
    } else if (p->current.kind == LexTokenKind::open_bracket) {
      if (has_block) {
        parser_syntax_error(p);
        ok = false;
        break;
      }
      has_block = true;
      ok = parse_neighbour_conditions(p, conditions, &count);
    } else {
      parser_syntax_error(p);
      ok = false;
    }
  }
  ExprNode* node = ok ? new_expr_node(NodeKind::neighbour) : nullptr;
  uint32_t added = 0;
  if (node) {
    node->left = value;
    node->third = otherwise;
    node->neighbour_limit = limit;
    node->neighbour_step = step;
    node->flags = which;
    // The node owns both trees now; clearing the locals keeps the cleanup below from freeing them
    // twice.
    value = otherwise = nullptr;
    while (added < count && node_add_arg(node, conditions[added])) ++added;
  }
  // Conditions below `added` belong to the node, the rest still to this function. If the third of
  // three cannot be added, added is 2: the node frees the first two and free_all the last.
  if (!ok || !node || added < count) {
    free_expr_tree(value);
    free_expr_tree(otherwise);
    free_all(conditions + added, count - added);
    free_expr_tree(node);
    // A parse failure has stored its error already, and out_of_memory would replace it.
    if (ok) parser_fail_at(p, ErrorCode::out_of_memory, word);
    return nullptr;
  }
  return node;
}

}  // namespace zeq
