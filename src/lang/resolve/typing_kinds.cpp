// The kind an expression yields, and the column classes of operands, reduce
// outputs and the single column of an `in` sub-query. Kinds are recomputed on
// demand; each call is one pass over the operand, whose depth the parser and
// the substitution caps bound.
#include "core/builtin_table.h"
#include "core/value.h"
#include "lang/parse/aggregates.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/resolve/typing.h"

namespace zeq {

namespace {

// Works out what kind of value an expression yields by recursing through its operands, and which
// column class an operand, a reduce output or a sub-query's column carries. expr_value_kind is the
// centre: it hands calls and additive nodes to the two local helpers, which call back into it for
// their operands. Kinds exist for computed values too, while classes follow column references,
// through wrappers and stages, back to the provider. The sub-query functions find the stage that
// shapes the output and reuse reduce_output_class when it is a reduce. Output columns answer from
// the kind stored on the node, so the references must already be bound.
ValueKind kind_of_call(const ExprNode* node, const SchemaProvider* p) {
  const BuiltinRow* row = builtin_row(node->function);
  if (!row) return ValueKind::number;
  switch (row->result) {
    case BuiltinResult::text: return ValueKind::text;
    case BuiltinResult::boolean: return ValueKind::boolean;
    case BuiltinResult::first_argument: return expr_value_kind(node->left, p);
    // Rounding to a step keeps the kind of what is rounded, so a datetime stays a datetime;
    // without the step flag the result is a number.
    case BuiltinResult::rounding:
      return (node->flags & kCallFlagStep) != 0 ? expr_value_kind(node->left, p) : ValueKind::number;
    case BuiltinResult::aggregate: {
      uint32_t code = node->flags & 0xFF;  // the window aggregate's AggFunc
      // A minimum or maximum is one of the operand's own values and keeps its kind, so max over
      // dates is a date. The other window aggregates yield a number.
      return code == static_cast<uint32_t>(AggFunc::min) || code == static_cast<uint32_t>(AggFunc::max)
                 ? expr_value_kind(node->left, p)
                 : ValueKind::number;
    }
    case BuiltinResult::untyped: return ValueKind::none;
    case BuiltinResult::number: break;
  }
  return ValueKind::number;
}

// The result kind is given even for operands that check_additive refuses, so this is no proof that
// the sum is legal.
ValueKind kind_of_additive(const ExprNode* node, const SchemaProvider* p) {
  ValueKind l = expr_value_kind(node->left, p);
  ValueKind r = expr_value_kind(node->right, p);
  bool lt = is_temporal_kind(l), rt = is_temporal_kind(r);
  // Datetime minus datetime is an interval. Adding two temporals has no meaning; the left kind is
  // returned only as an answer, and check_additive does the refusing.
  if (lt && rt) return node->kind == NodeKind::add ? l : ValueKind::interval;
  if (lt) return l;
  if (rt) return r;
  // An untyped operand beside an interval still gives interval, while two untyped operands fall
  // through to number.
  if (l == ValueKind::interval || r == ValueKind::interval) return ValueKind::interval;
  return ValueKind::number;
}

}  // namespace

// expr_value_kind asks this before its own switch. A condition kind left out of the list would
// fall to that switch's default and come out untyped instead of boolean. Calls and `choose` are
// absent because they are conditions only in some cases.
bool is_condition_kind(NodeKind kind) {
  switch (kind) {
    case NodeKind::compare:
    case NodeKind::logical_and:
    case NodeKind::logical_or:
    case NodeKind::logical_not:
    case NodeKind::is_none:
    case NodeKind::not_none:
    case NodeKind::is_empty:
    case NodeKind::not_empty:
    case NodeKind::in:
    case NodeKind::between:
    case NodeKind::is_value:
    case NodeKind::predicate:
    case NodeKind::contains:
    case NodeKind::is_duplicate:
    case NodeKind::is_blank:
    case NodeKind::not_blank:
    case NodeKind::like: return true;
    default: return false;
  }
}

bool is_boolean_function(uint16_t function) {
  const BuiltinRow* row = builtin_row(function);
  return row && row->result == BuiltinResult::boolean;
}

// A null expression is untyped, which lets callers pass optional operand slots without testing
// them.
ValueKind expr_value_kind(const ExprNode* expr, const SchemaProvider* p) {
  if (!expr) return ValueKind::none;
  if (is_condition_kind(expr->kind)) return ValueKind::boolean;
  switch (expr->kind) {
    case NodeKind::named:
    case NodeKind::neighbour: return expr_value_kind(expr->left, p);
    case NodeKind::column_name:
      if (is_output_column(expr)) return normalize_kind(static_cast<ValueKind>(expr->value_kind));
      // Without a provider a table column is untyped, whereas an output column has already
      // answered from its stored kind.
      if (!p) return ValueKind::none;
      return normalize_kind(column_type_value_kind(
          static_cast<uint8_t>(pv_column_class(p, static_cast<uint16_t>(expr->table), expr->column))));
    case NodeKind::literal: return normalize_kind(expr->value.kind);
    case NodeKind::concat: return ValueKind::text;
    case NodeKind::cast: return normalize_kind(static_cast<ValueKind>(expr->cast_kind));
    case NodeKind::clock: return expr->flags == 0 ? ValueKind::datetime : ValueKind::date;
    case NodeKind::item_ref: return normalize_kind(static_cast<ValueKind>(expr->value_kind));
    case NodeKind::add:
    case NodeKind::subtract: return kind_of_additive(expr, p);
    case NodeKind::multiply: {
      ValueKind l = expr_value_kind(expr->left, p);
      ValueKind r = expr_value_kind(expr->right, p);
      return l == ValueKind::interval || r == ValueKind::interval ? ValueKind::interval : ValueKind::number;
    }
    // Only an interval on the left can give anything but a number. 90m / 30m is the number 3, and
    // 90m / 3 is an interval of 30m. With an untyped divisor either could result, so the answer
    // stays untyped.
    case NodeKind::divide: {
      ValueKind l = expr_value_kind(expr->left, p);
      if (l != ValueKind::interval) return ValueKind::number;
      ValueKind r = expr_value_kind(expr->right, p);
      if (r == ValueKind::interval) return ValueKind::number;
      return r == ValueKind::none ? ValueKind::none : ValueKind::interval;
    }
    case NodeKind::modulo: return ValueKind::number;
    case NodeKind::negate:
      return expr_value_kind(expr->left, p) == ValueKind::interval ? ValueKind::interval : ValueKind::number;
    // The first argument with a known kind decides, so (untyped, text) is text. Later arguments
    // are not compared here; check_common_kind is the test for agreement.
    case NodeKind::choose:
      for (uint64_t i = 0; i < expr->args.count; ++i) {
        ValueKind k = expr_value_kind(expr->args.items[i], p);
        if (k != ValueKind::none) return k;
      }
      return ValueKind::none;
    // Only the second and third slots can be the result, so the left operand has no say in the
    // kind.
    case NodeKind::either: {
      ValueKind k = expr_value_kind(expr->right, p);
      return k != ValueKind::none ? k : expr_value_kind(expr->third, p);
    }
    case NodeKind::match:
      for (uint64_t i = 0; i < expr->arms.count; ++i) {
        ValueKind k = expr_value_kind(expr->arms.items[i].result, p);
        if (k != ValueKind::none) return k;
      }
      return expr_value_kind(expr->third, p);
    case NodeKind::call: return kind_of_call(expr, p);
    default: return ValueKind::none;
  }
}

// Takes raw kinds as well as normalised ones, hence the row id and the finer datetimes in the
// list. Class 0 means the caller must skip the comparison, not that the kinds match.
uint8_t comparable_class(ValueKind kind) {
  switch (kind) {
    case ValueKind::row_id:
    case ValueKind::number: return 1;
    case ValueKind::text: return 2;
    case ValueKind::boolean: return 3;
    case ValueKind::date:
    case ValueKind::time:
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: return 4;
    case ValueKind::interval: return 5;
    case ValueKind::geo_point: return 6;
    default: return 0;
  }
}

ColumnClass column_class_of(const ExprNode* expr, const SchemaProvider* p) {
  const ExprNode* n = skip_one_named(expr);
  if (!is_table_column(n)) return ColumnClass::none;
  return pv_column_class(p, static_cast<uint16_t>(n->table), n->column);
}

// Strips every named wrapper, unlike column_class_of, which strips one. Node kinds other than
// literals and column references answer false; a computed expression is not looked into.
bool is_blob_operand(const ExprNode* expr, const SchemaProvider* p) {
  const ExprNode* n = skip_named(expr);
  if (!n) return false;
  if (n->kind == NodeKind::literal) return n->value.kind == ValueKind::blob;
  if (n->kind != NodeKind::column_name) return false;
  if (is_output_column(n)) return static_cast<ValueKind>(n->value_kind) == ValueKind::blob;
  return pv_column_class(p, static_cast<uint16_t>(n->table), n->column) == ColumnClass::blob;
}

ColumnClass reduce_output_class(const ExprNode* reduce, uint32_t index, const SchemaProvider* p) {
  if (!reduce) return ColumnClass::none;
  const uint64_t keys = reduce->group_keys.count;
  if (index < keys) return column_class_of(reduce->group_keys.items[index], p);
  // Outputs are numbered keys first. With 2 keys, index 3 is entry 1; an index past the last entry
  // has no class.
  const uint64_t entry = index - keys;
  if (entry >= reduce->agg_entries.count) return ColumnClass::none;
  const AggEntry& e = reduce->agg_entries.items[entry];
  // An entry made of parts has no single function or argument to take a class from.
  if (e.parts.count > 0) return ColumnClass::none;
  switch (static_cast<AggFunc>(e.function)) {
    case AggFunc::count:
    case AggFunc::stddev:
    case AggFunc::variance: return ColumnClass::number;
    case AggFunc::sum:
    case AggFunc::avg:
      // The sum or average of intervals is an interval, which must not be reported as a number
      // column.
      return expr_value_kind(e.argument, p) == ValueKind::interval ? ColumnClass::none : ColumnClass::number;
    case AggFunc::min:
    case AggFunc::max:
    case AggFunc::median:
    // These answer with values of the argument's own sort, so the class is that of the argument
    // column, or none when the argument is computed.
    case AggFunc::percentile: return column_class_of(e.argument, p);
  }
  return ColumnClass::none;
}

namespace {

// The first reduce or show stage from the last stage down, or null.
const ExprNode* last_shaping_stage(const ExprNode* stage) {
  for (const ExprNode* s = stage; s; s = s->input) {
    if (s->kind == NodeKind::reduce || s->kind == NodeKind::show) return s;
  }
  return nullptr;
}

}  // namespace

bool subquery_single_column(const ExprNode* pipeline) {
  const ExprNode* s = last_shaping_stage(pipeline);
  if (!s) return false;
  // Group keys are output columns too, so a reduce with one key and one entry already has two
  // columns.
  if (s->kind == NodeKind::reduce) return s->group_keys.count == 0 && s->agg_entries.count == 1;
  return s->show_items.count == 1;
}

ColumnClass subquery_column_class(const ExprNode* pipeline, const SchemaProvider* p) {
  const ExprNode* s = last_shaping_stage(pipeline);
  if (!s) return ColumnClass::none;
  // Index 0 is the sole entry only when there are no group keys. Test subquery_single_column
  // first, otherwise this may be the class of the first key.
  if (s->kind == NodeKind::reduce) return reduce_output_class(s, 0, p);
  if (s->show_items.count != 1) return ColumnClass::none;
  const ExprNode* e = skip_one_named(skip_one_named(s->show_items.items[0].expression));
  if (!e || e->kind != NodeKind::column_name) return ColumnClass::none;
  if (e->table == -2) {
    // The reference points at an output of an earlier stage, so its class is sought in the nearest
    // reduce below. Where, sort, take and distinct are stepped over because they leave the columns
    // as they are; any other stage ends the search. For a reduce with one key and a count, then
    // take, then a show of column 1, entry 0 is the count and the class is number.
    for (const ExprNode* below = s->input; below; below = below->input) {
      if (below->kind == NodeKind::reduce) return reduce_output_class(below, e->column, p);
      if (below->kind != NodeKind::where && below->kind != NodeKind::sort && below->kind != NodeKind::take &&
          below->kind != NodeKind::distinct) {
        return ColumnClass::none;
      }
    }
    return ColumnClass::none;
  }
  if (e->table == -3) return ColumnClass::none;
  return pv_column_class(p, static_cast<uint16_t>(e->table), e->column);
}

}  // namespace zeq
