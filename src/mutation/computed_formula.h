// Computed-column formulas: compiling a formula text against its table (one
// value expression over this row's stored columns and scalar functions),
// inferring the class of value it yields and matching it with the column's
// declared type, and the questions other operations ask of a compiled tree.
//
// A compiled tree owns its nodes and the bytes of its text and blob
// literals: it does not borrow from the formula text.
// Column references of a compiled tree are bound to column indexes (kind 12)
// with no table slot yet; the binder sets it.
//
// Messages go to the calling thread's last error with their code.
//
// Threads: any; nothing is kept between calls.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "schema/table_descriptor.h"

namespace zeq {

enum class ValueClass : uint8_t {
  unknown = 0,
  number = 1,
  text = 2,
  boolean = 3,
  date = 4,
  time = 5,
  datetime = 6,
  interval = 7,
};

// 10001 without a text; 10004 a formula that does not parse, has text after
// its expression or breaks the row rules; 11401 a class unlike the declared
// type's (no message). The tree, owned by the caller.
Outcome<ExprNode*> compile_computed_formula(const TableRecord& table, uint16_t column, uint8_t storage_type,
                                            const char* text, uint32_t length);

ValueClass formula_value_class(const ExprNode* tree, const TableRecord& table);
ValueClass column_type_class(uint8_t storage_type);
ValueClass value_kind_class(uint8_t value_kind);

// Whether a table-column reference of the tree reads that column.
bool formula_uses_column(const ExprNode* tree, uint16_t column);
// Whether a node of the kind stands anywhere in the tree (its inputs,
// children, lists and arms; sub-queries only when asked).
bool tree_has_node_kind(const ExprNode* tree, NodeKind kind, bool subqueries);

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
