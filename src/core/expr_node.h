// ExprNode: one record type for the pipeline stages of a query (scan, where,
// sort, take, show, reduce, attach, diff, ...) and the expressions under them.
// Stages chain through `input` from the last verb back to the source.
//
// Ownership: a node owns everything it points to (children, every list, the
// trees and owned values inside list elements, its own owned value and its
// TwoSourceSpec). Every node is one zero-filled query-tree block of
// kExprNodeBytes; every list is a block of exactly `count` elements, at most
// 65535. A tree is used by one thread at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ast_alloc.h"
#include "core/builtin_ids.h"
#include "core/value.h"

namespace zeq {

enum class NodeKind : uint8_t {
  scan = 0,
  linked_rows = 1,
  follow = 2,
  where = 3,
  show = 4,
  sort = 5,
  take = 6,
  unsupported_7 = 7,
  reduce = 8,
  distinct = 9,
  unsupported_10 = 10,
  unsupported_11 = 11,
  column_index = 12,
  column_name = 13,
  literal = 14,
  add = 15,
  subtract = 16,
  multiply = 17,
  divide = 18,
  concat = 19,
  choose = 20,
  cast = 21,
  compare = 22,
  logical_and = 23,
  logical_or = 24,
  logical_not = 25,
  negate = 26,
  is_none = 27,
  not_none = 28,
  is_empty = 29,
  not_empty = 30,
  in = 31,
  between = 32,
  either = 33,
  is_value = 34,
  predicate = 35,
  modulo = 36,
  contains = 39,
  match = 45,
  semi_join = 46,
  attach = 48,
  clock = 49,
  call = 50,
  neighbour = 51,
  item_ref = 52,
  pivot = 53,
  is_duplicate = 54,
  named = 55,
  two_source = 56,
  is_blank = 57,
  not_blank = 58,
  like = 59,
};

// Comparison operators of compare nodes and attach key pairs.
enum class CompareOp : uint8_t { eq = 0, ne = 1, gt = 2, ge = 3, lt = 4, le = 5, like = 6 };

constexpr size_t kTwoSourceSpecBytes = 20000;
constexpr uint64_t kMaxListCount = 65535;
constexpr size_t kNameBytes = 128;      // at most 127 used, NUL-padded
constexpr size_t kQualifierBytes = 65;  // at most 64 used, NUL-padded

struct ExprNode;
struct TwoSourceSpec;

template <typename T>
struct NodeList {
  uint64_t count = 0;
  T* items = nullptr;
};
static_assert(sizeof(NodeList<int>) == 16);

struct SortKey {
  ExprNode* key;
  uint8_t descending;
  uint8_t reserved[7];
};
static_assert(sizeof(SortKey) == 16);

struct ShowItem {
  char name[kNameBytes];
  uint16_t name_length;
  ExprNode* expression;
};
static_assert(sizeof(ShowItem) == 144);

// Options of one aggregate call.
struct AggOptions {
  char level[24];  // percentile level as written, without '_' separators
  uint16_t level_length;
  uint8_t nearest;
  uint8_t population;
  uint8_t unique;
  uint8_t spare;
};
static_assert(sizeof(AggOptions) == 30);

// One step of an arithmetic reduce entry, evaluated as a postfix program.
// Op 0 aggregate, 1 number literal, 2 add, 3 subtract, 4 multiply, 5 divide,
// 6 modulo, 7 negate.
struct AggStep {
  uint8_t op;
  uint8_t function;
  AggOptions options;
  ExprNode* operand;
};
static_assert(sizeof(AggStep) == 40);
using AggPart = AggStep;

struct AggEntry {
  uint8_t function;  // AggFunc; 0 is count
  ExprNode* argument;
  AggOptions options;
  char name[kNameBytes];
  uint16_t name_length;
  NodeList<AggStep> parts;
};
static_assert(sizeof(AggEntry) == 192);
using AggregateEntry = AggEntry;

struct MatchArm {
  Value pattern;
  ExprNode* result;
};
static_assert(sizeof(MatchArm) == 32);

struct AttachKey {
  ExprNode* left;
  ExprNode* right;
  uint8_t op;
  uint8_t reserved[7];
};
static_assert(sizeof(AttachKey) == 24);

struct PivotColumn {
  Value key;
  char label[kNameBytes];
  uint16_t label_length;
};
static_assert(sizeof(PivotColumn) == 160);

struct ExprNode {
  NodeKind kind;
  ExprNode* input;
  ExprNode* left;
  ExprNode* right;
  ExprNode* third;
  Value value;
  uint16_t column;  // column number; an item reference's index
  char name[kNameBytes];
  uint16_t name_length;
  char qualifier[kQualifierBytes];
  uint16_t qualifier_length;
  uint8_t op;           // CompareOp
  int16_t table;        // table id; -2 reduce output, -3 pivot/diff/append output
  uint64_t count;       // take count; id-window length of a scan
  uint64_t skip;        // take skip; id-window start of a scan
  uint64_t row_id;      // source row of linked rows
  uint8_t link_column;  // link of linked rows
  uint8_t cast_kind;    // ValueKind target of a cast
  uint8_t value_kind;   // ValueKind a resolved column or reference yields
  uint16_t function;    // BuiltinFunction of a call
  NodeList<AggEntry> agg_entries;
  NodeList<ExprNode*> group_keys;
  NodeList<ShowItem> show_items;
  NodeList<Value> values;
  ExprNode* subquery;
  NodeList<ExprNode*> args;
  NodeList<MatchArm> arms;
  NodeList<SortKey> sort_keys;
  NodeList<AttachKey> attach_keys;
  NodeList<PivotColumn> pivot_columns;
  uint32_t pivot_flags;
  TwoSourceSpec* two_source;
  uint32_t flags;

  // Plain fields of the parser, resolver and planner: copied by a clone, never freed.
  uint8_t link_resolved;
  uint8_t link_direction;
  uint16_t link_owner_table;
  uint16_t link_owner_column;
  uint8_t link_extra;
  uint8_t substituted;
  uint8_t by_name;
  uint8_t zone_given;
  uint16_t junction_table;
  uint16_t pivot_column_count;
  uint16_t pivot_key_index;
  uint16_t pivot_cell_index;
  uint16_t window_key;
  int64_t neighbour_limit;
  int64_t neighbour_step;
  uint32_t plan;
  uint8_t decimals;  // declared decimals + 1 of the value (a computed column's formula); 0 none
};
static_assert(sizeof(ExprNode) <= kExprNodeBytes);

// A name and its length, NUL-padded.
struct NameSlot {
  char name[kNameBytes];
  uint16_t length;
};
static_assert(sizeof(NameSlot) == 130);

// The two sides of a diff or append stage (kind two_source). The parser fills
// the first part; the resolver fills the resolution area.
struct TwoSourceSpec {
  ExprNode* left;
  ExprNode* right;
  uint8_t whole_rows;  // no key named: rows are compared whole
  uint8_t append;      // 1 for append, 0 for diff
  uint16_t key_count;  // at most 16
  NameSlot keys[16];
  uint8_t key_exact[16];
  uint16_t precision_count;      // at most 64
  NameSlot precision_names[64];  // empty for a general precision
  ExprNode* precision_values[64];
  // Resolution area.
  uint16_t compared_count;  // at most 64
  NameSlot compared[64];
  NameSlot reported;
  int16_t precision_slot[64];  // -1: none
  uint8_t compared_exact[64];
  uint8_t key_kinds[16];
  uint8_t compared_kinds[64];
  int16_t left_key_index[16];
  int16_t right_key_index[16];
  int16_t left_compared_index[64];
  int16_t right_compared_index[64];
  uint16_t left_column_count;
  uint16_t right_column_count;
};
static_assert(sizeof(TwoSourceSpec) == kTwoSourceSpecBytes);

// Whole-tree operations.
void free_expr_tree(ExprNode* node);
ExprNode* clone_expr_tree(const ExprNode* node);
void free_two_source_spec(TwoSourceSpec* spec);
TwoSourceSpec* clone_two_source_spec(const TwoSourceSpec* spec);

// A new zero-filled node of the kind, or null when the block is refused.
ExprNode* new_expr_node(NodeKind kind);
// A new zero-filled spec with the 64 precision slots at -1, or null.
TwoSourceSpec* new_two_source_spec();

// The operator's text for messages and formatting, or null when the kind has none.
const char* node_operator_text(const ExprNode* node);
// The built-in's name ("trim", ..., "win-agg"), or null past the last function.
const char* builtin_function_name(uint16_t function);

}  // namespace zeq
