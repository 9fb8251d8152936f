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
#include "core/expr_walk.h"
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
// tree_has_node_kind for several kinds in one walk (sub-queries not entered):
// found[i] tells of kinds[i].
void tree_node_kinds(const ExprNode* tree, const NodeKind* kinds, uint32_t count, bool* found);

}  // namespace zeq
