// Putting computed columns' formulas in place of the columns that a
// statement (or a watch condition, or a rendering) reads: loading a formula
// from _computed, binding it into a tree, expanding a whole statement before
// planning (with the widening that makes a plain read show the computed
// columns), and one column's bound formula for the renderers.
//
// Invariants:
//  1. Formulas are compiled afresh at every load; nothing is cached.
//  2. The loaded formula texts live in the FormulaTextList of the statement
//     (or watch, or rendering) until its owner frees them with
//     free_computed_bindings. Bound formulas own their literals, so a list
//     freed before its trees leaves them sound.
//  3. A failing bind leaves the references bound so far in place; the
//     statement is then not run.
//
// Threads: under the caller's hold of the handle; _computed is read through
// the database's pinned catalog. One FormulaTextList belongs to one thread.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "database/database.h"

namespace zeq {

struct FormulaTextList {
  char** texts = nullptr;  // accounted; each text accounted
  uint32_t count = 0;
  uint32_t capacity = 0;
};

void free_computed_bindings(FormulaTextList* list);

// The column's formula compiled (column references not yet given a table).
// 10002 without _computed's row map (no message) or without the column's row
// (with its message); 90001 an index outside the table; 40002; the compile's
// codes.
Outcome<ExprNode*> load_computed_formula(const TableRecord& owner, uint16_t column, Database& database,
                                         uint16_t computed_id, uint16_t owner_id, FormulaTextList* list,
                                         uint8_t* scratch);

// Replaces every reference to a computed column under the slot by its bound
// formula. References read their own table with use_own_table, else the
// default table (also when they name none). 80001 for a computed attach key.
Status bind_computed_refs(ExprNode** slot, Database& database, uint16_t computed_id, int32_t default_table,
                          bool use_own_table, FormulaTextList* list, uint8_t* scratch);

// The whole statement's pipeline: sub-queries, binding, and with `widen` a
// show stage over the tree when a plain read's table has computed columns.
Status expand_computed_columns(ExprNode** slot, Database* database, FormulaTextList* list, bool widen);

// bind_computed_refs with its own scratch, for watch conditions and
// statement items: references read their own table (the default one when
// they name none). 40002.
Status bind_computed_columns(ExprNode** slot, Database& database, uint16_t default_table, FormulaTextList* list);

// The column's formula bound to its table with its decimals; null when the
// column is not computed, _computed is missing or anything fails.
ExprNode* computed_formula_expr(Database& database, uint16_t table_id, uint16_t column, FormulaTextList* list);

// Whether the table has a computed column.
bool table_has_computed(const TableRecord& table);

}  // namespace zeq
