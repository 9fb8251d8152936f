// The generic walk of an expression tree: every expression slot directly
// under a node, for passes that look at or rewrite every node whatever its
// kind.
//
// Threads: whoever owns the tree.
#pragma once

#include <cstdint>

#include "core/expr_node.h"

namespace zeq {

// Calls visit(ExprNode*&) on every expression slot directly under the node:
// input, the three children, arguments, arms, show items, aggregate entries
// and their steps, group keys, sort keys and attach key pairs. Not the
// sub-query nor the two sources of a diff.
template <typename Visit>
void for_each_child_slot(ExprNode* node, Visit&& visit) {
  visit(node->input);
  visit(node->left);
  visit(node->right);
  visit(node->third);
  for (uint64_t i = 0; i < node->args.count; ++i) visit(node->args.items[i]);
  for (uint64_t i = 0; i < node->arms.count; ++i) visit(node->arms.items[i].result);
  for (uint64_t i = 0; i < node->show_items.count; ++i) visit(node->show_items.items[i].expression);
  for (uint64_t i = 0; i < node->agg_entries.count; ++i) {
    AggEntry& e = node->agg_entries.items[i];
    visit(e.argument);
    for (uint64_t j = 0; j < e.parts.count; ++j) visit(e.parts.items[j].operand);
  }
  for (uint64_t i = 0; i < node->group_keys.count; ++i) visit(node->group_keys.items[i]);
  for (uint64_t i = 0; i < node->sort_keys.count; ++i) visit(node->sort_keys.items[i].key);
  for (uint64_t i = 0; i < node->attach_keys.count; ++i) {
    visit(node->attach_keys.items[i].left);
    visit(node->attach_keys.items[i].right);
  }
}

}  // namespace zeq
