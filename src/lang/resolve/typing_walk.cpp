// The typing walk over one expression: column references are bound through
// the scope, sub-queries of `in` resolved in place, and every node checked by
// the rules of typing_rules.cpp. The first failure is returned at once.
//
// The walk recurses once per level of the tree, so its functions keep the
// result in the caller's record (out-parameters, run_check) rather than in
// by-value temporaries of their own: each level then costs a few hundred
// bytes of stack even in unoptimised builds.
#include <cstring>

#include "core/value.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/resolve/typing.h"

namespace zeq {

namespace {

constexpr const char kAndOrLine[] =
    "a line of a block may not start with and / or: the items of a block are joined by and already, and an or "
    "stands between its two sides on one line";
constexpr const char kNotBeforeFlag[] =
    "not before a yes-no column takes the cells that are not filled too - write flag != true (no, or not "
    "filled), flag = false (no) or is-blank(flag) (not filled)";
// The space after the last hex escape matters: a hex digit directly behind it would be read as
// part of the escape. The same holds for the literal sentence below.
constexpr const char kIntervalCondition[] =
    "a condition is true or false \xE2\x80\x94 an interval is one number and one unit (90m, not 1m 30s)";
constexpr const char kLiteralCondition[] = "a condition is true or false \xE2\x80\x94 a literal value is not one";

const char* kind_name(ValueKind k) { return value_kind_name(static_cast<uint32_t>(k)); }

// Clears the whole record before filling it, so nothing of an earlier check survives, and a
// message must be written after this call. It returns false so that a caller can fail and return
// in one statement. A type_conflict left without a message may get one from compose_into on the
// way out.
bool fail(ResolveResult* out, ErrorCode code, const char* subject = nullptr, uint16_t detail = 0) {
  *out = ResolveResult{};
  out->code = code;
  out->subject = subject;
  out->detail = detail;
  return false;
}

// The message comes second because fail() resets the record and would wipe it.
bool not_a_condition(ResolveResult* out, ValueKind k) {
  fail(out, ErrorCode::type_conflict);
  rr_message(out, "a condition is true or false - a %s is not one", kind_name(k));
  return false;
}

bool blob_fail(ResolveResult* out, const char* word) { return run_check<blob_refusal>(out, word); }

// The none class agrees with anything, since there is nothing to contradict. Two different text
// classes agree, and so do two different datetime classes; other classes must be equal.
bool agree_in_class(ColumnClass a, ColumnClass b) {
  if (a == ColumnClass::none || b == ColumnClass::none || a == b) return true;
  if (is_text_class(a) && is_text_class(b)) return true;
  return is_datetime_class(a) && is_datetime_class(b);
}

// Declared ahead because the walk is mutually recursive: typed calls walked, walked calls
// node_typed, and the type_ functions it picks call typed again for their operands.
bool typed(ExprNode* e, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out);

// The type walk of a node known not to be null, under the nesting guard.
bool walked(ExprNode* e, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out);

// Checks that an expression can stand as a condition, without binding anything: the expression
// must have been through typed() first, because table, column and value_kind are read from its
// column nodes. For `a and not b` it recurses into a, steps to the not, then to b, and the answer
// for b is the result. A null expression passes.
bool condition_into(const ExprNode* expr, const SchemaProvider* p, ResolveResult* out) {
  const ExprNode* node = expr;
  // Loops down the right side; the left side of and/or recurses over a tree of bounded depth.
  while (node) {
    switch (node->kind) {
      case NodeKind::logical_and:
      case NodeKind::logical_or:
        if (!condition_into(node->left, p, out)) return false;
        node = node->right;
        continue;
      case NodeKind::logical_not:
      case NodeKind::named: node = node->left; continue;
      case NodeKind::column_name:
        // An output column carries its kind in the node, while other columns are looked up in the
        // provider by table and column number. Either way a column of unknown kind is let through.
        if (is_output_column(node)) {
          ValueKind k = normalize_kind(static_cast<ValueKind>(node->value_kind));
          if (k != ValueKind::boolean && k != ValueKind::none) return not_a_condition(out, k);
          return true;
        } else {
          ColumnClass c = pv_column_class(p, static_cast<uint16_t>(node->table), node->column);
          if (c != ColumnClass::boolean && c != ColumnClass::none) {
            return fail(out, ErrorCode::type_conflict, node->name, static_cast<uint16_t>(node->table));
          }
          return true;
        }
      // Stricter than the other cases: a literal passes when its kind is boolean and is refused
      // otherwise, even where its kind is none. An interval gets a sentence of its own.
      case NodeKind::literal:
        if (node->value.kind == ValueKind::boolean) return true;
        if (node->value.kind == ValueKind::interval) return fail(out, ErrorCode::type_conflict, kIntervalCondition);
        return fail(out, ErrorCode::type_conflict, kLiteralCondition);
      // Other nodes are judged by the kind they yield, and none passes because it proves no
      // conflict.
      default: {
        ValueKind k = expr_value_kind(node, p);
        if (k != ValueKind::none && k != ValueKind::boolean) return not_a_condition(out, k);
        return true;
      }
    }
  }
  return true;
}

bool type_column(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (run_check<resolve_column_with_hints>(out, node, s, p)) return true;
  // A line that starts with and / or can leave the word to be looked up as a column. The plain
  // not-found message is then replaced by one about the block rule, while the error code stays the
  // cue. A qualified name such as `t.or` was clearly meant as a column and keeps its own message.
  if (out->code == ErrorCode::column_not_found && node->qualifier_length == 0 &&
      (name_equals(node->name, node->name_length, "and") || name_equals(node->name, node->name_length, "or"))) {
    rr_message(out, "%s", kAndOrLine);
  }
  return false;
}

// Both operands are walked before any rule runs, because the rules read kinds and classes that
// depend on bound columns.
bool type_binary(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!typed(node->left, s, p, out) || !typed(node->right, s, p, out)) return false;
  if (node->kind == NodeKind::logical_and || node->kind == NodeKind::logical_or) {
    if (!condition_into(node->left, p, out) || !condition_into(node->right, p, out)) return false;
  }
  // Comparisons skip this general blob check and go straight to check_operator_kinds, which runs
  // for all the kinds routed here.
  if (node->kind != NodeKind::compare && !run_check<check_blob_operands>(out, node, p)) return false;
  return run_check<check_operator_kinds>(out, node, p);
}

// Compares the listed values with the subject by comparable class, where 0 means there is nothing
// to compare. With a subject of class 2 and values of classes 2, 0 and 1, the first agrees, the
// second is passed over and the third is refused. A subject of class 0 accepts the whole list, and
// an empty list passes.
bool in_values(ExprNode* node, const SchemaProvider* p, ResolveResult* out) {
  ValueKind subject = expr_value_kind(node->left, p);
  uint8_t want = comparable_class(subject);
  if (want == 0) return true;
  for (uint64_t i = 0; i < node->values.count; ++i) {
    ValueKind k = normalize_kind(node->values.items[i].kind);
    uint8_t c = comparable_class(k);
    if (c != 0 && c != want) {
      fail(out, ErrorCode::type_conflict);
      rr_message(out, "`in`: %s and %s do not combine", kind_name(subject), kind_name(k));
      return false;
    }
  }
  return true;
}

bool in_subquery(ExprNode* node, const SchemaProvider* p, ResolveResult* out) {
  // The sub-query starts from an empty scope, and the outer one is not handed in. It has to be
  // resolved before its column count and column class can be asked for.
  ResolveScope inner{};
  if (!resolve_pipeline_into(node->subquery, p, &inner, out)) return false;
  if (!subquery_single_column(node->subquery)) return fail(out, ErrorCode::incompatible_schema);
  if (!agree_in_class(column_class_of(node->left, p), subquery_column_class(node->subquery, p))) {
    return fail(out, ErrorCode::type_conflict);
  }
  return true;
}

// The left side is bound and tested for blobs before the two forms part, so the blob refusal
// covers a sub-query and a value list alike.
bool type_in(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!typed(node->left, s, p, out)) return false;
  if (is_blob_operand(node->left, p)) return blob_fail(out, "in");
  return node->subquery ? in_subquery(node, p, out) : in_values(node, p, out);
}

bool common_kind(const ExprNode* const* values, size_t n, const SchemaProvider* p, ResolveResult* out) {
  return run_check<check_common_kind>(out, values, n, p);
}

// Patterns are plain values, not expressions, so they need no walk and are compared with the
// subject by class as in in_values. A pattern whose class differs could never match, so it is
// refused here.
bool match_patterns(const ExprNode* node, const SchemaProvider* p, ResolveResult* out) {
  ValueKind subject = expr_value_kind(node->left, p);
  uint8_t want = comparable_class(subject);
  if (want == 0) return true;
  for (uint64_t i = 0; i < node->arms.count; ++i) {
    ValueKind k = normalize_kind(node->arms.items[i].pattern.kind);
    uint8_t c = comparable_class(k);
    if (c != 0 && c != want) {
      fail(out, ErrorCode::type_conflict);
      rr_message(out, "`match`: a %s is never a %s - the pattern cannot match", kind_name(subject), kind_name(k));
      return false;
    }
  }
  return true;
}

bool match_results(const ExprNode* node, const SchemaProvider* p, ResolveResult* out) {
  const ExprNode* results[65];
  size_t n = 0;
  for (uint64_t i = 0; i < node->arms.count && i < 64; ++i) results[n++] = node->arms.items[i].result;
  if (node->arms.count < 64) results[n++] = node->third;
  return common_kind(results, n, p, out);
}

bool type_match(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!typed(node->left, s, p, out)) return false;
  if (is_blob_operand(node->left, p)) return blob_fail(out, "match");
  // Patterns are checked before the results are walked, so a pattern conflict is reported ahead of
  // a failure inside an arm. The results must all be bound before match_results compares their
  // kinds.
  if (!match_patterns(node, p, out)) return false;
  for (uint64_t i = 0; i < node->arms.count; ++i) {
    if (!typed(node->arms.items[i].result, s, p, out)) return false;
  }
  if (!typed(node->third, s, p, out)) return false;
  return match_results(node, p, out);
}

bool type_choose(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  for (uint64_t i = 0; i < node->args.count; ++i) {
    if (!typed(node->args.items[i], s, p, out)) return false;
  }
  if (has_blob_operand(node, p)) return blob_fail(out, "choose");
  // With flags at 1 the arguments must be boolean or of unknown kind. For other flag values no
  // kinds are compared here.
  if (node->flags == 1) {
    for (uint64_t i = 0; i < node->args.count; ++i) {
      ValueKind k = expr_value_kind(node->args.items[i], p);
      if (k != ValueKind::none && k != ValueKind::boolean) return fail(out, ErrorCode::type_conflict);
    }
  }
  return true;
}

bool type_neighbour(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!typed(node->left, s, p, out)) return false;
  if (is_blob_operand(node->left, p)) return blob_fail(out, "prev / next");
  // These arguments are conditions: each is bound first and then held to the same rule as an
  // operand of and / or. The third operand is bound without that rule.
  for (uint64_t i = 0; i < node->args.count; ++i) {
    ExprNode* item = node->args.items[i];
    if (!typed(item, s, p, out) || !condition_into(item, p, out)) return false;
  }
  return typed(node->third, s, p, out);
}

// The order of the two calls matters: the blob check reads the operand that typed() has just
// bound.
bool type_unary_checked(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  return typed(node->left, s, p, out) && run_check<check_blob_operands>(out, node, p);
}

// The condition check comes first, so a column known not to be boolean fails with type_conflict
// rather than with the flag message.
bool type_not(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!typed(node->left, s, p, out) || !condition_into(node->left, p, out)) return false;
  const ExprNode* operand = node->left;
  // Applies to a column standing directly under the not. `not flag` is refused, while a not over a
  // comparison or over an and / or passes, as does a column of unknown kind.
  if (operand && operand->kind == NodeKind::column_name && expr_value_kind(operand, p) == ValueKind::boolean) {
    return fail(out, ErrorCode::not_before_flag, kNotBeforeFlag);
  }
  return true;
}

// The left operand is compared with each bound separately; the two bounds are not compared with
// each other here.
bool type_between(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  return typed(node->left, s, p, out) && typed(node->right, s, p, out) && typed(node->third, s, p, out) &&
         run_check<check_comparison_operands>(out, node->left, node->right, p) &&
         run_check<check_comparison_operands>(out, node->left, node->third, p);
}

bool type_either(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!typed(node->left, s, p, out) || !typed(node->right, s, p, out) || !typed(node->third, s, p, out)) {
    return false;
  }
  if (is_blob_operand(node->left, p) || is_blob_operand(node->right, p) || is_blob_operand(node->third, p)) {
    return blob_fail(out, "either");
  }
  // The right and third operands must share a kind. The left one is bound and may not be a blob,
  // but its kind is not held against theirs.
  const ExprNode* values[2] = {node->right, node->third};
  return common_kind(values, 2, p, out);
}

// Each side must be text or of unknown kind. fail() returns false, so the last line yields the
// verdict and fills the record in one expression.
bool type_text_test(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!typed(node->left, s, p, out) || !typed(node->right, s, p, out) ||
      !run_check<check_blob_operands>(out, node, p)) {
    return false;
  }
  ValueKind l = expr_value_kind(node->left, p), r = expr_value_kind(node->right, p);
  bool ok = (l == ValueKind::none || l == ValueKind::text) && (r == ValueKind::none || r == ValueKind::text);
  return ok || fail(out, ErrorCode::type_conflict);
}

// Operands may sit in the three fixed slots or in args. An unused slot is null, which typed()
// accepts, so no test for the shape of the call is needed.
bool type_call(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!typed(node->left, s, p, out) || !typed(node->right, s, p, out) || !typed(node->third, s, p, out)) {
    return false;
  }
  for (uint64_t i = 0; i < node->args.count; ++i) {
    if (!typed(node->args.items[i], s, p, out)) return false;
  }
  return run_check<check_blob_operands>(out, node, p) && run_check<check_call_args>(out, node, p);
}

// The blob test follows each argument at once, so a blob is reported before later arguments are
// walked; type_choose walks them all first.
bool type_duplicate(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  for (uint64_t i = 0; i < node->args.count; ++i) {
    if (!typed(node->args.items[i], s, p, out)) return false;
    if (is_blob_operand(node->args.items[i], p)) return blob_fail(out, "is-duplicate");
  }
  return true;
}

bool node_typed(ExprNode* node, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  switch (node->kind) {
    case NodeKind::column_name: return type_column(node, s, p, out);
    case NodeKind::add:
    case NodeKind::subtract:
    case NodeKind::multiply:
    case NodeKind::divide:
    case NodeKind::concat:
    case NodeKind::compare:
    case NodeKind::logical_and:
    case NodeKind::logical_or:
    case NodeKind::modulo: return type_binary(node, s, p, out);
    case NodeKind::choose: return type_choose(node, s, p, out);
    case NodeKind::cast:
    case NodeKind::negate: return type_unary_checked(node, s, p, out);
    case NodeKind::logical_not: return type_not(node, s, p, out);
    // These kinds put no demand on their operand here, not even the blob check, so binding it is
    // enough.
    case NodeKind::is_none:
    case NodeKind::not_none:
    case NodeKind::is_empty:
    case NodeKind::not_empty:
    case NodeKind::is_value:
    case NodeKind::predicate:
    case NodeKind::is_blank:
    case NodeKind::not_blank:
    case NodeKind::named: return typed(node->left, s, p, out);
    case NodeKind::in: return type_in(node, s, p, out);
    case NodeKind::between: return type_between(node, s, p, out);
    case NodeKind::either: return type_either(node, s, p, out);
    case NodeKind::contains:
    case NodeKind::like: return type_text_test(node, s, p, out);
    case NodeKind::match: return type_match(node, s, p, out);
    case NodeKind::call: return type_call(node, s, p, out);
    case NodeKind::neighbour: return type_neighbour(node, s, p, out);
    case NodeKind::is_duplicate: return type_duplicate(node, s, p, out);
    // Kinds not listed, literals among them, pass without a look at their children. A new kind
    // with operands needs a case above, or the columns below it stay unbound.
    default: return true;
  }
}

bool walked(ExprNode* e, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  // The guard must be a named local so that it lives until node_typed returns and covers all
  // levels below. It ends before typed() composes a message.
  NestingGuard level;
  if (!level.ok()) return run_check<nesting_refusal>(out);
  return node_typed(e, s, p, out);
}

// Kept out of line so that the stack used for composing does not become part of typed(), whose
// frame is repeated per level. A message already written is left alone. Since a failure passes
// through typed() at each level, the innermost node gets the first chance to name its operator,
// and one without operator text leaves the message to its parent.
[[gnu::noinline]] void compose_into(ResolveResult* out, const ExprNode* e, const SchemaProvider* p) {
  if (out->code == ErrorCode::type_conflict && out->message[0] == '\0') compose_type_message(out, e, p);
}

// Null counts as typed, which lets callers pass optional operands unchecked.
bool typed(ExprNode* e, const ResolveScope& s, const SchemaProvider* p, ResolveResult* out) {
  if (!e) return true;
  if (walked(e, s, p, out)) return true;
  compose_into(out, e, p);
  return false;
}

}  // namespace

ResolveResult type_expr(ExprNode* expr, const ResolveScope& scope, const SchemaProvider* p) {
  ResolveResult r{};
  // The returned bool is dropped because the record already holds the outcome.
  typed(expr, scope, p, &r);
  return r;
}

// Words the conflict by what is known of the two operands: both kinds are named if both are known,
// the known one if the other is none, and neither if both are none. An expression without operator
// text leaves the result untouched.
void compose_type_message(ResolveResult* result, const ExprNode* expr, const SchemaProvider* p) {
  const char* op = node_operator_text(expr);
  if (!op) return;
  ValueKind a = expr_value_kind(expr->left, p);
  ValueKind b = expr_value_kind(expr->right, p);
  if (a != ValueKind::none && b != ValueKind::none) {
    rr_message(result, "`%s`: %s and %s do not combine", op, kind_name(a), kind_name(b));
  } else if (a != ValueKind::none || b != ValueKind::none) {
    rr_message(result, "`%s` takes no %s", op, kind_name(a != ValueKind::none ? a : b));
  } else {
    rr_message(result, "`%s`: an argument of a kind it does not take", op);
  }
}

// Gives callers outside the walk the same rule and the same precondition: the expression must
// already be typed, as nothing is bound here.
ResolveResult check_condition(const ExprNode* expr, const SchemaProvider* p) {
  ResolveResult r{};
  condition_into(expr, p, &r);
  return r;
}

}  // namespace zeq
