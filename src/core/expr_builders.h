// Builders of query-tree nodes and appenders of their lists, used by the
// language parser and by the host API's expression functions.
//
// Contract shared by every function here:
// - A builder that succeeds owns everything it was handed: subtrees, list
//   elements and owned Values (moved in as 24 bytes; owned bytes are not
//   duplicated, borrowed bytes stay borrowed). A builder that fails (null or
//   false) takes nothing; the caller still owns and frees its arguments.
// - Nodes are fresh zero-filled 544-byte blocks, so every field a builder does
//   not set is zero. Lists hold at most 65535 elements and grow by one exact
//   block per append (no spare capacity).
// - Name rule: a text is read up to its first NUL byte (and, where a length is
//   given, no further than that length); a null text is empty. At most 127
//   bytes are kept (64 for a qualifier), cut at that byte even inside a UTF-8
//   sequence; the field is NUL-padded to its full width and its length field
//   holds the bytes kept.
// A tree is built by one thread at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "core/value.h"

namespace zeq {

constexpr size_t kMaxNameLength = kNameBytes - 1;            // 127
constexpr size_t kMaxQualifierLength = kQualifierBytes - 1;  // 64
constexpr uint64_t kMaxAggParts = 48;

// The name rule into any name field of `field_bytes` (its width, padding included).
void set_name_field(char* field, size_t field_bytes, uint16_t* length_field, const char* text);
void set_name_field(char* field, size_t field_bytes, uint16_t* length_field, const char* text, size_t length);
void set_node_name(ExprNode* node, const char* text);
void set_node_name(ExprNode* node, const char* text, size_t length);
void set_node_qualifier(ExprNode* node, const char* text);
void set_node_qualifier(ExprNode* node, const char* text, size_t length);
void set_name_slot(NameSlot* slot, const char* text, size_t length);

// Pipeline stages.
ExprNode* new_sort_node(ExprNode* input, uint64_t count, const SortKey* keys);  // null when count is 0
ExprNode* new_distinct_node(ExprNode* input, ExprNode* key);
ExprNode* new_show_node(ExprNode* input);
ExprNode* new_pivot_node(ExprNode* input, const char* name, uint64_t count, const PivotColumn* columns);
ExprNode* new_pivot_node(ExprNode* input, const char* name, size_t name_length, uint64_t count,
                         const PivotColumn* columns);
// A reduce with one entry: count (function 0, no argument), or the given aggregate.
ExprNode* new_count_node(ExprNode* input);
ExprNode* new_agg_node(ExprNode* input, uint8_t function, ExprNode* argument);
// Null when input or name is null.
ExprNode* new_semi_join_node(ExprNode* input, const char* name, ExprNode* condition, uint8_t mode);
ExprNode* new_semi_join_node(ExprNode* input, const char* name, size_t name_length, ExprNode* condition, uint8_t mode);
// Null when input, left or right is null, or op is not a comparison (0-6).
ExprNode* new_attach_node(ExprNode* input, uint16_t table, ExprNode* left, ExprNode* right, uint8_t op, uint8_t mode);

// Expressions.
ExprNode* new_expr_column(int32_t column);  // the low 16 bits are stored
ExprNode* new_column_name_node(const char* name);
ExprNode* new_column_name_node(const char* name, size_t length);
ExprNode* new_qualified_column_node(const char* table, const char* column);
ExprNode* new_qualified_column_node(const char* table, size_t table_length, const char* column, size_t column_length);
ExprNode* new_named_expr_node(ExprNode* child, const char* name);
ExprNode* new_named_expr_node(ExprNode* child, const char* name, size_t length);
ExprNode* new_literal_node(Value value);
// column <op> value; null when op is not 0-6.
ExprNode* new_compare_literal_node(const char* column, uint8_t op, Value value);
ExprNode* new_and_node(ExprNode* left, ExprNode* right);
ExprNode* new_is_empty_node(ExprNode* operand);
// Null when the operand is null or count is 0.
ExprNode* new_in_list_node(ExprNode* operand, uint64_t count, const Value* values);
ExprNode* new_either_node(ExprNode* condition, ExprNode* then_value, ExprNode* else_value);
ExprNode* new_is_value_node(ExprNode* operand);
ExprNode* new_is_blank_node(ExprNode* operand);
ExprNode* new_not_blank_node(ExprNode* operand);
ExprNode* new_contains_node(ExprNode* text, ExprNode* part);
ExprNode* new_like_node(ExprNode* subject, ExprNode* pattern, uint32_t flags);
ExprNode* new_call_node_ex(uint16_t function, ExprNode* first, ExprNode* second, ExprNode* third, uint32_t flags);
ExprNode* new_call_node(uint16_t function, ExprNode* first, ExprNode* second, ExprNode* third);
// Null when count is 0.
ExprNode* new_call_node_list(uint16_t function, uint64_t count, ExprNode* const* args);
ExprNode* new_mask_call_node(ExprNode* column, ExprNode* first, ExprNode* second, uint32_t flags);

// List appenders: true when the element was added; otherwise the node is unchanged.
bool show_node_add_item(ExprNode* show, const char* name, ExprNode* expression);
bool show_node_add_item(ExprNode* show, const char* name, size_t name_length, ExprNode* expression);
bool reduce_node_add_group_key(ExprNode* reduce, ExprNode* key);
bool reduce_node_add_entry(ExprNode* reduce, uint8_t function, ExprNode* argument);
// One entry of function 0 holding a copy of the n parts (1 to 48).
bool reduce_node_add_entries(ExprNode* reduce, uint64_t n, const AggPart* parts);
// Names the last entry; false without a name or an entry.
bool reduce_node_set_entry_name(ExprNode* reduce, const char* name);
bool reduce_node_set_entry_name(ExprNode* reduce, const char* name, size_t length);
bool choose_node_add_arg(ExprNode* choose, ExprNode* arg);
bool match_node_add_arm(ExprNode* match, Value pattern, ExprNode* result);
bool attach_node_add_key(ExprNode* attach, uint8_t op, ExprNode* left, ExprNode* right);
// Any node; a null argument is kept as a null element.
bool node_add_arg(ExprNode* node, ExprNode* arg);
// With `append`, the values follow the present ones; without it they replace
// them and the replaced owned bytes are given back.
bool node_append_values(ExprNode* node, uint64_t count, const Value* values, bool append);

}  // namespace zeq
