// Show item names: a bare name that names a visible show item is replaced by
// a copy of the item's expression (marked substituted), or, inside the same
// show, by an item reference to the value already computed for the row.
// Window functions see item expressions themselves, never references.
//
// Each rewrite is in place and returns the (possibly new) root; replaced
// nodes are freed. Copies are bounded: one expression may grow to at most
// kMaxExpandedNodes nodes and kMaxExpandedDepth levels through substitution.
// A copy that cannot be made, or would pass a bound, sets a flag of the
// BindContext and leaves the node in place; the tree stays valid and the
// caller turns the flag into its refusal (bind_refusal). Names match exactly.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

struct BindContext {
  bool out_of_memory;
  bool too_large;
  bool too_deep;
  uint64_t growth_budget;  // nodes the expression may still gain
};

// A context for rewriting `expr`: its budget is what the cap leaves beside it.
BindContext bind_context_for(const ExprNode* expr);
bool bind_failed(const BindContext& context);
// 40002, or 10008 with the message of the bound that was passed.
ResolveResult bind_refusal(const BindContext& context);

// The number of nodes of a tree (counting stops past `limit`) and the depth
// of its expression part (operands, arguments and match arms).
uint64_t count_tree_nodes(const ExprNode* tree, uint64_t limit, uint32_t* depth);

ExprNode* bind_show_names(ExprNode* expr, const ExprNode* show, BindContext* context);
ExprNode* bind_show_names_top(ExprNode* expr, const ExprNode* show, BindContext* context);
// `kinds`, when given, holds expr_value_kind of each of the first `count`
// items, so that a show whose items name earlier items many times does not
// recompute them for every reference.
ExprNode* bind_earlier_items(ExprNode* expr, uint64_t count, const ShowItem* items, const SchemaProvider* provider,
                             BindContext* context, const uint8_t* kinds = nullptr);
ExprNode* expand_item_refs_in_windows(ExprNode* expr, const ExprNode* show, BindContext* context);

}  // namespace zeq
