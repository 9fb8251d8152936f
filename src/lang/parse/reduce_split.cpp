// The arithmetic form of a reduce entry (aggregates and numbers under + - * /
// % and prefix minus, read straight into postfix steps) and the split of a
// general computed entry into step entries over its collected aggregates.
//
// The tree walkers here recurse; the trees they see came out of this parser,
// whose depth guard keeps every tree within kMaxParseDepth levels.
#include <cstring>

#include "core/expr_builders.h"
#include "lang/parse/aggregates.h"
#include "lang/parse/parser.h"
#include "lang/parse/reduce.h"

namespace zeq {

namespace {

// The op byte of a postfix step: the first two put an operand down, kStepAdd to kStepRemainder
// join the two results before them, and kStepNegate works on one. With aggregates a and b, a + b *
// 2 becomes a, b, 2, kStepMultiply, kStepAdd.
enum StepOp : uint8_t {
  kStepAggregate = 0,
  kStepNumber = 1,
  kStepAdd = 2,
  kStepSubtract = 3,
  kStepMultiply = 4,
  kStepDivide = 5,
  kStepRemainder = 6,
  kStepNegate = 7,
};

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A subtracting '-' has blanks on both sides or on neither.
bool balanced_minus(const Parser* p) {
  const LexToken& t = p->current;
  const char* text = p->lexer.text;
  // A minus at the very start or end of the text counts as having no blank on that side. So a - 1
  // and a-1 are balanced, while a -1 is not.
  bool before = t.start_offset > 0 && is_blank_byte(text[t.start_offset - 1]);
  bool after = t.end_offset < p->lexer.size && is_blank_byte(text[t.end_offset]);
  return before == after;
}

// Appends one step, or returns false once kMaxArithSteps are there. On false the operand has not
// been taken over and still belongs to the caller.
bool push_step(AggStep* steps, uint32_t* count, uint8_t op, uint8_t function, const AggOptions& options,
               ExprNode* operand) {
  if (*count >= kMaxArithSteps) return false;
  AggStep& s = steps[(*count)++];
  // The slot may be raw stack memory, as in split_out_part, so it is zeroed before the fields are
  // set.
  std::memset(static_cast<void*>(&s), 0, sizeof(AggStep));
  s.op = op;
  s.function = function;
  s.options = options;
  s.operand = operand;
  return true;
}

bool push_operator(AggStep* steps, uint32_t* count, uint8_t op) { return push_step(steps, count, op, 0, {}, nullptr); }

// 0xFF means that the kind is no arithmetic operator; is_arith_node rests on that, so no StepOp
// may take this value.
uint8_t step_op_of(NodeKind kind) {
  switch (kind) {
    case NodeKind::add: return kStepAdd;
    case NodeKind::subtract: return kStepSubtract;
    case NodeKind::multiply: return kStepMultiply;
    case NodeKind::divide: return kStepDivide;
    case NodeKind::modulo: return kStepRemainder;
    case NodeKind::negate: return kStepNegate;
    default: return 0xFF;
  }
}

bool is_arith_node(const ExprNode* n) { return n && step_op_of(n->kind) != 0xFF; }

bool is_number_literal(const ExprNode* n) {
  return n && n->kind == NodeKind::literal &&
         (n->value.kind == ValueKind::row_id || n->value.kind == ValueKind::number);
}

// The collector index of a hidden reference, or -1.
int32_t hidden_index(const ExprNode* n, const AggCollector* c) {
  if (!n || n->kind != NodeKind::column_name || n->qualifier_length != 0) return -1;
  // The length limits leave one to five digits after the two-byte prefix, so number stays at or
  // below 99999 and cannot overflow.
  if (n->name_length < 3 || n->name_length > 7 || n->name[0] != '%' || n->name[1] != 'h') return -1;
  uint32_t number = 0;
  for (uint16_t i = 2; i < n->name_length; ++i) {
    char d = n->name[i];
    if (d < '0' || d > '9') return -1;
    number = number * 10 + static_cast<uint32_t>(d - '0');
  }
  // Numbers below base or past the collected calls are not this collector's. With base 4 and count
  // 3, %h5 gives index 1 and %h7 gives -1.
  if (number < c->base || number >= uint32_t{c->base} + c->count) return -1;
  return static_cast<int32_t>(number - c->base);
}

// Writes the subtree as postfix, left operand, right operand, then operator, and moves ownership
// as it goes: argument trees leave the collector and literals leave the tree. Operator nodes and
// hidden references stay in the tree for the caller to free. On false, the steps written so far
// remain and own their operands.
bool compile_into(ExprNode** slot, AggCollector* c, AggStep* steps, uint32_t* count) {
  ExprNode* n = *slot;
  int32_t index = hidden_index(n, c);
  if (index >= 0) {
    CollectedAggregate& call = c->calls[index];
    // A call has a single argument tree, so it can feed one step; a second reference to the same
    // index fails here. The argument is given up below only after push_step has accepted it.
    if (call.consumed || !push_step(steps, count, kStepAggregate, call.function, call.options, call.argument)) {
      return false;
    }
    call.consumed = true;
    call.argument = nullptr;
    return true;
  }
  if (is_number_literal(n)) {
    // The step takes the literal node itself. Clearing the slot afterwards keeps a later free of
    // the surrounding tree from reaching it.
    if (!push_step(steps, count, kStepNumber, 0, {}, n)) return false;
    *slot = nullptr;
    return true;
  }
  if (!is_arith_node(n)) return false;
  if (!compile_into(&n->left, c, steps, count)) return false;
  if (n->kind != NodeKind::negate && !compile_into(&n->right, c, steps, count)) return false;
  return push_operator(steps, count, step_op_of(n->kind));
}

// Compiles one arithmetic part into a step entry named %c<n> and puts a
// reference to it in the part's place. Kept out of line so that the step
// array is not on the stack of every level of the recursive walk below.
[[gnu::noinline]] bool split_out_part(Parser* p, ExprNode** slot, ExprNode* reduce, ReduceParse* rp, AggCollector* c,
                                      const LexToken& at) {
  AggStep steps[kMaxArithSteps];
  uint32_t count = 0;
  bool compiled = compile_agg_arith(*slot, c, steps, &count);
  char part[16];
  format_hidden_name(part, 'c', rp->computed_count);
  ExprNode* ref = compiled ? new_column_name_node(part) : nullptr;
  // A failed compile also leaves ref null, so this one test covers the compile, the new reference
  // and the new entry. After a success the entry holds the operands and the local steps must not
  // be freed.
  if (!ref || !reduce_node_add_entries(reduce, count, steps)) {
    free_agg_steps(steps, count);
    free_expr_tree(ref);
    // More than 48 steps is a limit of the statement, not of memory.
    parser_fail_at(p, compiled ? ErrorCode::out_of_memory : ErrorCode::too_large, at);
    return false;
  }
  // Raised only once the entry exists, so a failure uses up no number: with computed_count 2 this
  // part is %c2 and the next one %c3.
  ++rp->computed_count;
  reduce_node_set_entry_name(reduce, part);
  // The literals were detached and the arguments came from the collector, so this frees just the
  // operators and hidden references.
  free_expr_tree(*slot);
  *slot = ref;
  return true;
}

}  // namespace

void free_agg_steps(AggStep* steps, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    free_expr_tree(steps[i].operand);
    steps[i].operand = nullptr;
  }
}

// Reads a prefix minus, a bracketed sum, a number or an aggregate call. False may come without a
// parser error, as at a token that starts none of these, and the caller then frees the steps
// already pushed.
bool parse_agg_arith_primary(Parser* p, AggStep* steps, uint32_t* count, uint32_t* aggregates) {
  LevelGuard level(p);
  if (!level.ok()) return false;
  const LexToken& t = p->current;
  if (t.kind == LexTokenKind::minus) {
    parser_advance(p);
    // The minus takes one primary, so -a * b becomes a, kStepNegate, b, kStepMultiply.
    return parse_agg_arith_primary(p, steps, count, aggregates) && push_operator(steps, count, kStepNegate);
  }
  if (t.kind == LexTokenKind::open_paren) {
    parser_advance(p);
    if (!parse_agg_arith_sum(p, steps, count, aggregates)) return false;
    if (p->current.kind != LexTokenKind::close_paren) return false;
    parser_advance(p);
    return true;
  }
  if (t.kind == LexTokenKind::int_number || t.kind == LexTokenKind::decimal) {
    // Room is tested before the literal is built, because a push_step that fails would leave it
    // without an owner.
    if (*count >= kMaxArithSteps) return false;
    ExprNode* literal = t.kind == LexTokenKind::int_number ? parse_int_literal(p) : parse_decimal_literal(p);
    return literal && push_step(steps, count, kStepNumber, 0, {}, literal);
  }
  if (t.kind == LexTokenKind::word && is_aggregate_name(t)) {
    if (*count >= kMaxArithSteps) return false;
    uint8_t function = 0;
    ExprNode* argument = nullptr;
    AggOptions options{};
    if (!parse_aggregate_call(p, &function, &argument, &options)) return false;
    ++*aggregates;
    return push_step(steps, count, kStepAggregate, function, options, argument);
  }
  return false;
}

bool parse_agg_arith_product(Parser* p, AggStep* steps, uint32_t* count, uint32_t* aggregates) {
  if (!parse_agg_arith_primary(p, steps, count, aggregates)) return false;
  for (;;) {
    uint8_t op;
    switch (p->current.kind) {
      case LexTokenKind::star: op = kStepMultiply; break;
      case LexTokenKind::slash: op = kStepDivide; break;
      case LexTokenKind::percent: op = kStepRemainder; break;
      default: return true;
    }
    parser_advance(p);
    // Pushing the operator right after its second operand groups to the left: a / b / c becomes a,
    // b, divide, c, divide.
    if (!parse_agg_arith_primary(p, steps, count, aggregates) || !push_operator(steps, count, op)) return false;
  }
}

bool parse_agg_arith_sum(Parser* p, AggStep* steps, uint32_t* count, uint32_t* aggregates) {
  if (!parse_agg_arith_product(p, steps, count, aggregates)) return false;
  for (;;) {
    uint8_t op;
    if (p->current.kind == LexTokenKind::plus) {
      op = kStepAdd;
    } else if (p->current.kind == LexTokenKind::minus) {
      if (!balanced_minus(p)) return false;
      op = kStepSubtract;
    } else {
      return true;
    }
    parser_advance(p);
    if (!parse_agg_arith_product(p, steps, count, aggregates) || !push_operator(steps, count, op)) return false;
  }
}

bool is_hidden_ref(const ExprNode* node, const AggCollector* collector) { return hidden_index(node, collector) >= 0; }

// True when the subtree holds nothing but numbers, hidden references and operators; one plain
// column anywhere makes it false.
bool is_agg_arith_tree(const ExprNode* n, const AggCollector* c) {
  if (!n) return false;
  if (is_number_literal(n) || is_hidden_ref(n, c)) return true;
  if (!is_arith_node(n)) return false;
  if (!is_agg_arith_tree(n->left, c)) return false;
  return n->kind == NodeKind::negate || is_agg_arith_tree(n->right, c);
}

bool has_hidden_ref(const ExprNode* n, const AggCollector* c) {
  if (!n) return false;
  if (is_hidden_ref(n, c)) return true;
  if (!is_arith_node(n)) return false;
  return has_hidden_ref(n->left, c) || has_hidden_ref(n->right, c);
}

bool compile_agg_arith(ExprNode* node, AggCollector* collector, AggStep* steps, uint32_t* count) {
  // A bare literal root could not be detached from its caller's tree.
  if (is_number_literal(node)) return false;
  // A local slot is enough: compile_into clears a slot only for a literal, and a literal root was
  // refused above.
  ExprNode* root = node;
  return compile_into(&root, collector, steps, count);
}

// Replaces each largest part built purely from aggregates and numbers. In x + %h0 * 2 the column x
// keeps the root from matching, so the walk goes right and %h0 * 2 becomes one step entry. A lone
// hidden reference stays as it is, and so does a part of numbers alone.
bool extract_agg_arith(Parser* p, ExprNode** expression, ExprNode* reduce, ReduceParse* rp, AggCollector* c,
                       const LexToken& at) {
  ExprNode** slot = expression;
  while (*slot) {
    ExprNode* n = *slot;
    if (is_hidden_ref(n, c)) return true;
    if (is_agg_arith_tree(n, c) && has_hidden_ref(n, c)) return split_out_part(p, slot, reduce, rp, c, at);
    if (!is_arith_node(n)) return true;
    if (!extract_agg_arith(p, &n->left, reduce, rp, c, at)) return false;
    slot = &n->right;
  }
  return true;
}

}  // namespace zeq
