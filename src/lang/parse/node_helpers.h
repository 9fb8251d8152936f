// Small builders shared by the expression modules: each records 40002 in the
// parser and frees what it was handed when its node cannot be had.
#pragma once

#include "core/expr_builders.h"
#include "lang/parse/parser_state.h"

namespace zeq {

inline ExprNode* make_binary(Parser* p, NodeKind kind, ExprNode* left, ExprNode* right) {
  ExprNode* node = new_expr_node(kind);
  if (!node) {
    free_expr_tree(left);
    free_expr_tree(right);
    parser_out_of_memory(p);
    return nullptr;
  }
  node->left = left;
  node->right = right;
  return node;
}

inline ExprNode* make_unary(Parser* p, NodeKind kind, ExprNode* operand) {
  return make_binary(p, kind, operand, nullptr);
}

inline ExprNode* make_compare(Parser* p, uint8_t op, ExprNode* left, ExprNode* right) {
  ExprNode* node = make_binary(p, NodeKind::compare, left, right);
  if (node) node->op = op;
  return node;
}

inline ExprNode* literal_node_or_fail(Parser* p, Value v) {
  ExprNode* node = new_literal_node(v);
  if (!node) {
    free_values(1, &v);
    parser_out_of_memory(p);
  }
  return node;
}

// A fresh copy of the left operand of between and in: the same column, or a deep copy.
inline ExprNode* copy_operand(Parser* p, const ExprNode* left) {
  ExprNode* copy = nullptr;
  if (left->kind == NodeKind::column_name) {
    copy = new_qualified_column_node(left->qualifier, left->qualifier_length, left->name, left->name_length);
    if (copy) copy->flags = left->flags;
  } else {
    copy = clone_expr_tree(left);
  }
  if (!copy) parser_out_of_memory(p);
  return copy;
}

}  // namespace zeq
