/*
 * Turns a formula text into an expression tree bound to one table, and answers questions about
 * such trees. compile_computed_formula parses the text, folds number literals, checks and binds
 * the columns, compares the inferred value class with the declared type and copies the literals
 * last. That order matters: the class inference knows columns by index, and check_node is what
 * turns names into indexes. The walks are recursive, share one depth limit and keep nothing
 * outside the tree but the thread's last error.
 */
#include "mutation/computed_formula.h"

#include <cstring>

#include "core/builtin_table.h"
#include "core/decimal_arith.h"
#include "core/text_fold.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// Bounds the recursion, and so the stack. Past it check_node refuses the formula; the other walks
// stop and answer as they do for a null node.
constexpr uint32_t kMaxWalkDepth = 2000;
constexpr uint8_t kComputedFlag = 0x20;

Status refuse(const char* sentence) {
  set_thread_last_error(ErrorCode::invalid_value, "computed column: %.239s", sentence);
  return status_of(ErrorCode::invalid_value);
}

// Rewrites number literals in place as decimals: a row_id payload of 5 becomes a number whose
// payload is the decimal 5. Literals still held as digits in the name field are parsed from there.
void fold_numbers(ExprNode* node, uint32_t depth) {
  if (node == nullptr || depth > kMaxWalkDepth) return;
  if (node->kind == NodeKind::literal) {
    Value& v = node->value;
    if (v.kind == ValueKind::row_id) {
      v.kind = ValueKind::number;
      v.payload = decimal_from_u64(v.payload);
    } else if (is_text_number_literal(node)) {
      // The parse result is not looked at, so NaN is what remains if the call leaves d unwritten.
      Decimal64 d = kDecimal64NaN;
      const uint16_t n = node->name_length < kNameBytes ? node->name_length : kNameBytes - 1;
      parse_decimal_text(node->name, n, &d);
      v.payload = d;
      node->name_length = 0;
      node->name[0] = '\0';
    }
  }
  for_each_child_slot(node, [&](ExprNode*& child) { fold_numbers(child, depth + 1); });
}

// Texts and blobs of literals get their own bytes: a bound formula may then
// outlive the formula text it was compiled from.
bool own_value(Value* v) {
  if (v->owned != 0 || (v->kind != ValueKind::text && v->kind != ValueKind::blob)) return true;
  const ValueKind kind = v->kind;
  // A blob passes as text for the length of the call and gets its own kind back whether or not the
  // copy succeeded.
  v->kind = ValueKind::text;
  const bool ok = value_make_owned(v);
  v->kind = kind;
  return ok;
}

// Covers the node's value, its value list and its arm patterns before its children. The first
// failed copy stops further copying; the caller then frees the whole tree.
bool own_literals(ExprNode* node, uint32_t depth) {
  if (node == nullptr || depth > kMaxWalkDepth) return true;
  bool ok = own_value(&node->value);
  for (uint64_t i = 0; ok && i < node->values.count; ++i) ok = own_value(&node->values.items[i]);
  for (uint64_t i = 0; ok && i < node->arms.count; ++i) ok = own_value(&node->arms.items[i].pattern);
  for_each_child_slot(node, [&](ExprNode*& child) { ok = ok && own_literals(child, depth + 1); });
  return ok;
}

// These are raw NodeKind numbers, so renumbering the enum changes what a formula may contain.
// Column indexes (12) are not listed because check_node settles columns before it asks here.
bool scalar_kind(NodeKind k) {
  const uint8_t v = static_cast<uint8_t>(k);
  return (v >= 14 && v <= 36) || v == 39 || v == 45 || v == 50 || (v >= 57 && v <= 59);
}

const char kGeneral[] =
    "the formula may use only this row's columns and scalar functions \xE2\x80\x94 not now() / today(), aggregates, "
    "window functions or other tables";

// Checks a node before its children and binds column names in place; own is the index of the
// column being computed. The tree may be partly bound when a refusal comes back.
Status check_node(ExprNode* node, const TableRecord& table, uint16_t own, uint32_t depth) {
  if (node == nullptr) return status_ok();
  if (depth > kMaxWalkDepth) return refuse(kGeneral);
  switch (node->kind) {
    case NodeKind::column_index:
      // The range test stands first because the flags test indexes the column array.
      if (node->column >= table.column_count || node->column == own ||
          (table.columns[node->column].flags & kComputedFlag) != 0) {
        return status_of(ErrorCode::invalid_value);
      }
      return status_ok();
    case NodeKind::column_name: {
      // A qualifier is refused whatever it says, even this table's own name.
      if (node->qualifier_length > 0) {
        return refuse("the formula may not name another table's column (table.column): it reads only this row");
      }
      for (uint16_t c = 0; c < table.column_count; ++c) {
        const ColumnRecord& col = table.columns[c];
        if (!fold_equal(col.name, fixed_field_length(col.name, 64), node->name, node->name_length)) continue;
        if (c == own) return refuse("the formula may not use its own column");
        if ((col.flags & kComputedFlag) != 0) {
          return refuse("the formula may not use another computed column \xE2\x80\x94 only stored ones");
        }
        // From here on class_of and uses_column can recognize the column.
        node->kind = NodeKind::column_index;
        node->column = c;
        return status_ok();
      }
      return refuse("the formula names a column the table does not have");
    }
    default: break;
  }
  // Asked ahead of the general test so that the sub-query gets its own sentence.
  if (node->kind == NodeKind::in && node->subquery != nullptr) {
    return refuse("the formula may not use a sub-query: it reads only this row");
  }
  if (!scalar_kind(node->kind) || node->input != nullptr) return refuse(kGeneral);
  Status s;
  // After the first refusal the remaining visits do nothing, so its message stays the last error.
  auto visit = [&](ExprNode* child) {
    if (s.ok()) s = check_node(child, table, own, depth + 1);
  };
  visit(node->left);
  visit(node->right);
  visit(node->third);
  for (uint64_t i = 0; i < node->args.count; ++i) visit(node->args.items[i]);
  // Arm patterns are plain values, not nodes, so just the results need a check.
  for (uint64_t i = 0; i < node->arms.count; ++i) visit(node->arms.items[i].result);
  return s;
}

// Exactly the types that column_type_class maps to unknown. Keep the two in step: a type unmapped
// there but missing here would mismatch with each known class.
bool declared_accepts_any(uint8_t type) { return type == 2 || type == 7 || type < 1 || type > 12; }

const ExprNode* first_operand(const ExprNode* n) { return n->args.count > 0 ? n->args.items[0] : n->left; }

ValueClass class_of(const ExprNode* n, const TableRecord& table, uint32_t depth);

// Date minus date is an interval, datetime plus interval a datetime, and interval plus date a
// date. Other known pairs, such as date plus date or interval minus date, fall through to number.
// With one side unknown the result is a number only if the other side is one.
ValueClass plus_minus(const ExprNode* n, const TableRecord& table, uint32_t depth) {
  const ValueClass l = class_of(n->left, table, depth + 1);
  const ValueClass r = class_of(n->right, table, depth + 1);
  auto dated = [](ValueClass c) { return c == ValueClass::date || c == ValueClass::datetime; };
  const bool minus = n->kind == NodeKind::subtract;
  if (minus && dated(l) && dated(r)) return ValueClass::interval;
  if (dated(l) && r == ValueClass::interval) return l;
  if (!minus && l == ValueClass::interval && dated(r)) return r;
  if (l == ValueClass::interval && r == ValueClass::interval) return ValueClass::interval;
  if (l != ValueClass::unknown && r != ValueClass::unknown) return ValueClass::number;
  if (l == ValueClass::number || r == ValueClass::number) return ValueClass::number;
  return ValueClass::unknown;
}

ValueClass call_class(const ExprNode* n, const TableRecord& table, uint32_t depth) {
  const BuiltinRow* row = builtin_row(n->function);
  // Unknown is no error: it makes compile_computed_formula skip the type comparison.
  if (row == nullptr || !row->formula_typed) return ValueClass::unknown;
  switch (row->result) {
    case BuiltinResult::text: return ValueClass::text;
    case BuiltinResult::number: return ValueClass::number;
    case BuiltinResult::boolean: return ValueClass::boolean;
    case BuiltinResult::rounding:
      // With a step the result keeps its operand's class, so a datetime stays a datetime; without
      // one it is a number.
      if ((n->flags & kCallFlagStep) != 0) return class_of(first_operand(n), table, depth + 1);
      return ValueClass::number;
    case BuiltinResult::first_argument: return class_of(first_operand(n), table, depth + 1);
    default: return ValueClass::unknown;
  }
}

ValueClass class_of(const ExprNode* n, const TableRecord& table, uint32_t depth) {
  if (n == nullptr || depth > kMaxWalkDepth) return ValueClass::unknown;
  const uint8_t k = static_cast<uint8_t>(n->kind);
  switch (n->kind) {
    case NodeKind::column_index:
      return n->column < table.column_count ? column_type_class(table.columns[n->column].type) : ValueClass::unknown;
    case NodeKind::literal: return value_kind_class(static_cast<uint8_t>(n->value.kind));
    case NodeKind::cast: return value_kind_class(n->cast_kind);
    case NodeKind::add:
    case NodeKind::subtract: return plus_minus(n, table, depth);
    case NodeKind::multiply:
    case NodeKind::divide:
    case NodeKind::negate:
    case NodeKind::modulo: return ValueClass::number;
    case NodeKind::concat: return ValueClass::text;
    case NodeKind::choose:
      return n->args.count > 0 ? class_of(n->args.items[0], table, depth + 1) : ValueClass::unknown;
    case NodeKind::either: {
      const ValueClass second = class_of(n->right, table, depth + 1);
      // The third operand decides only when the right one has no known class.
      return second != ValueClass::unknown ? second : class_of(n->third, table, depth + 1);
    }
    case NodeKind::match: {
      ValueClass c = n->arms.count > 0 ? class_of(n->arms.items[0].result, table, depth + 1) : ValueClass::unknown;
      // Just the first arm is asked; if its class is unknown, the fallback operand decides.
      return c != ValueClass::unknown ? c : class_of(n->third != nullptr ? n->third : n->right, table, depth + 1);
    }
    case NodeKind::call: return call_class(n, table, depth);
    default: break;
  }
  // Raw NodeKind numbers again, to be kept in step with the enum. Of the kinds scalar_kind admits,
  // 26, 33 and 36 are not among them.
  if ((k >= 22 && k <= 25) || (k >= 27 && k <= 32) || k == 34 || k == 35 || k == 39 || (k >= 57 && k <= 59)) {
    return ValueClass::boolean;
  }
  return ValueClass::unknown;
}

bool has_kind(const ExprNode* n, NodeKind kind, bool subqueries, uint32_t depth) {
  if (n == nullptr || depth > kMaxWalkDepth) return false;
  if (n->kind == kind) return true;
  bool found = false;
  // The cast is needed because the walker hands out mutable slots; nothing is written through
  // them.
  for_each_child_slot(const_cast<ExprNode*>(n),
                      [&](ExprNode*& child) { found = found || has_kind(child, kind, subqueries, depth + 1); });
  if (!found && subqueries) {
    found = has_kind(n->subquery, kind, true, depth + 1);
    if (!found && n->two_source != nullptr) {
      found = has_kind(n->two_source->left, kind, true, depth + 1) ||
              has_kind(n->two_source->right, kind, true, depth + 1);
    }
  }
  return found;
}

bool uses_column(const ExprNode* n, uint16_t column, uint32_t depth) {
  if (n == nullptr || depth > kMaxWalkDepth) return false;
  // A reference whose table is -2 or -3 does not count, even with the same column index.
  if (n->kind == NodeKind::column_index && n->column == column && n->table != -2 && n->table != -3) return true;
  bool found = false;
  for_each_child_slot(const_cast<ExprNode*>(n),
                      [&](ExprNode*& child) { found = found || uses_column(child, column, depth + 1); });
  return found;
}

}  // namespace

// Several types share a class, so a text formula fits types 4, 5 and 6 alike. None maps to
// interval: date minus date is refused for a number column and fits only a type that accepts any
// class.
ValueClass column_type_class(uint8_t t) {
  switch (t) {
    case 1: return ValueClass::number;
    case 3: return ValueClass::boolean;
    case 4:
    case 5:
    case 6: return ValueClass::text;
    case 8: return ValueClass::date;
    case 9: return ValueClass::time;
    case 10:
    case 11:
    case 12: return ValueClass::datetime;
    default: return ValueClass::unknown;
  }
}

// Numbered apart from the storage types: 8 is a date there and a datetime here.
ValueClass value_kind_class(uint8_t kind) {
  switch (kind) {
    case 1:
    case 2: return ValueClass::number;
    case 3: return ValueClass::boolean;
    case 4: return ValueClass::text;
    case 5: return ValueClass::date;
    case 6: return ValueClass::time;
    case 7:
    case 8:
    case 9: return ValueClass::datetime;
    case 11: return ValueClass::interval;
    default: return ValueClass::unknown;
  }
}

ValueClass formula_value_class(const ExprNode* tree, const TableRecord& table) { return class_of(tree, table, 0); }

bool formula_uses_column(const ExprNode* tree, uint16_t column) { return uses_column(tree, column, 0); }

bool tree_has_node_kind(const ExprNode* tree, NodeKind kind, bool subqueries) {
  return has_kind(tree, kind, subqueries, 0);
}

namespace {

void note_kinds(const ExprNode* n, const NodeKind* kinds, uint32_t count, bool* found, uint32_t depth) {
  if (n == nullptr || depth > kMaxWalkDepth) return;
  for (uint32_t i = 0; i < count; ++i) found[i] = found[i] || n->kind == kinds[i];
  for_each_child_slot(const_cast<ExprNode*>(n),
                      [&](ExprNode*& child) { note_kinds(child, kinds, count, found, depth + 1); });
}

}  // namespace

// Clears the answers first, so found needs room for count entries but no initial values.
void tree_node_kinds(const ExprNode* tree, const NodeKind* kinds, uint32_t count, bool* found) {
  for (uint32_t i = 0; i < count; ++i) found[i] = false;
  note_kinds(tree, kinds, count, found, 0);
}

// The type comparison uses storage_type, not the type in the table's own record of the column.
Outcome<ExprNode*> compile_computed_formula(const TableRecord& table, uint16_t column, uint8_t storage_type,
                                            const char* text, uint32_t length) {
  if (text == nullptr || length == 0) return {status_of(ErrorCode::invalid_argument), nullptr};
  Parser parser;
  parser_init(&parser, text, length);
  ExprNode* tree = parser.error_set ? nullptr : parse_expression(&parser);
  // The parser may report an error and still hand back a tree, so both are tested.
  if (tree == nullptr || parser.error_set) {
    free_expr_tree(tree);
    return {refuse("the formula is not a valid expression"), nullptr};
  }
  // Line breaks after the expression are allowed; any other token is refused.
  skip_newlines(&parser);
  if (parser.current.kind != LexTokenKind::end) {
    free_expr_tree(tree);
    return {refuse("the formula has text after its expression"), nullptr};
  }
  fold_numbers(tree, 0);
  Status s = check_node(tree, table, column, 0);
  if (!s.ok()) {
    free_expr_tree(tree);
    return {s, nullptr};
  }
  const ValueClass formula = formula_value_class(tree, table);
  // An unknown class passes. A number formula for type 4 (text) is a mismatch, while type 2 takes
  // it.
  if (formula != ValueClass::unknown && !declared_accepts_any(storage_type) &&
      formula != column_type_class(storage_type)) {
    free_expr_tree(tree);
    return {status_of(ErrorCode::type_mismatch), nullptr};
  }
  // Until this copy, literals may still point into the caller's text, so the tree must not be
  // handed out before it.
  if (!own_literals(tree, 0)) {
    free_expr_tree(tree);
    return {status_of(ErrorCode::out_of_memory), nullptr};
  }
  return {status_ok(), tree};
}

}  // namespace zeq
