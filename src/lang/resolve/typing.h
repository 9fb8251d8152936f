// Expression typing: the kind an expression yields, the walk that binds the
// column references of one expression and checks every operator, built-in
// call and language construct against the kinds of its operands, and the
// rules themselves (which kinds an operator, a function, a window aggregate,
// a reduce aggregate and group/ranges accept, and how a refusal is worded).
//
// Kinds are ValueKinds after normalisation: a row id counts as a number and
// the finer datetimes as datetime. Kind none means "untyped" (not known
// before rows are read) and never causes a refusal by itself.
//
// The walk writes only the binding fields of column references (and, through
// the sub-query of `in`, resolves that pipeline in place). The first failure
// ends it. A 12302 returned with an empty message is worded by
// compose_type_message at the innermost node that reported it (type_expr
// does this for every sub-expression it types). Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "core/value.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

struct ResolveScope;

constexpr ValueKind normalize_kind(ValueKind k) {
  if (k == ValueKind::row_id) return ValueKind::number;
  if (k == ValueKind::datetime_ms || k == ValueKind::datetime_ns) return ValueKind::datetime;
  return k;
}
constexpr bool is_temporal_kind(ValueKind k) {
  return k == ValueKind::date || k == ValueKind::time || k == ValueKind::datetime;
}

// --- Kinds -------------------------------------------------------------------
ValueKind expr_value_kind(const ExprNode* expr, const SchemaProvider* provider);
// The node kinds that are conditions (a boolean whatever their operands), and
// the built-in functions that answer a boolean.
bool is_condition_kind(NodeKind kind);
bool is_boolean_function(uint16_t function);
// The comparability class of a kind: 1 number, 2 text, 3 bool, 4 temporal,
// 5 interval, 6 geo-point, 0 untyped and blob (never compared for classes).
uint8_t comparable_class(ValueKind kind);
// The class of a table column reference after at most one named wrapper; 255 otherwise.
ColumnClass column_class_of(const ExprNode* expr, const SchemaProvider* provider);
// A blob literal, a bound output column of kind blob, or a table column of
// class 13, after any named wrappers.
bool is_blob_operand(const ExprNode* expr, const SchemaProvider* provider);
// The class of output column `index` of a reduce stage: group keys, then entries.
ColumnClass reduce_output_class(const ExprNode* reduce, uint32_t index, const SchemaProvider* provider);
bool subquery_single_column(const ExprNode* pipeline);
ColumnClass subquery_column_class(const ExprNode* pipeline, const SchemaProvider* provider);

// --- The walk ----------------------------------------------------------------
ResolveResult type_expr(ExprNode* expr, const ResolveScope& scope, const SchemaProvider* provider);
void compose_type_message(ResolveResult* result, const ExprNode* expr, const SchemaProvider* provider);
ResolveResult check_condition(const ExprNode* expr, const SchemaProvider* provider);

// --- Rules -------------------------------------------------------------------
bool has_blob_operand(const ExprNode* node, const SchemaProvider* provider);
ResolveResult check_blob_operands(const ExprNode* node, const SchemaProvider* provider);
ResolveResult check_comparison_operands(const ExprNode* left, const ExprNode* right, const SchemaProvider* provider);
ResolveResult check_operator_kinds(const ExprNode* node, const SchemaProvider* provider);
ResolveResult operands_do_not_combine(const ExprNode* node, ValueKind left, ValueKind right);
ResolveResult check_common_kind(const ExprNode* const* expressions, size_t count, const SchemaProvider* provider);
ResolveResult check_call_args(const ExprNode* call, const SchemaProvider* provider);
ResolveResult check_aggregate_blob(uint8_t function, bool unique, const ExprNode* operand,
                                   const SchemaProvider* provider);
ErrorCode check_aggregate_kind(uint8_t function, bool unique, const ExprNode* operand, const SchemaProvider* provider);
ResolveResult check_group_ranges(const ExprNode* reduce, const SchemaProvider* provider);

// The blob refusal worded for a construct: "`%s` takes no blob: ...".
ResolveResult blob_refusal(const char* word);

}  // namespace zeq
