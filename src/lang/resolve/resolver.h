// The resolver: binds a parsed Statement to a schema seen through a
// SchemaProvider. Names are looked up, column references bound, stages told
// which table their rows belong to, links for follow, with and attach found,
// views expanded in place, show items substituted, every expression typed,
// and the statement refused with a precise ResolveResult (code, subject,
// detail, message) when it cannot mean anything. The first failure wins.
//
// What resolution writes: binding fields of expression nodes, table ids and
// link fields of stage nodes, a view's pipeline spliced over its scan (its
// literals made owned, so that they live as long as the statement), the
// column of each StatementItem and the statement's target table id. A
// statement that failed may be left partly resolved; its owner frees it with
// free_statement in any case.
//
// Bounds: an expression that show-item substitution grows past 65,536 nodes
// or 1000 levels, and nesting (sub-queries, views, expressions) deeper than
// kMaxResolveNesting, give 10008.
//
// The resolver keeps nothing between calls except two per-thread texts: the
// list of candidate links of an ambiguous relation (12206) and a copy of a
// table name that a subject names; a subject pointing there stays valid until
// the next such refusal on the same thread. One statement is resolved by one
// thread at a time; different threads may resolve different statements.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "lang/resolve/schema_provider.h"
#include "lang/parse/statement.h"

namespace zeq {

constexpr uint32_t kMaxScopeTables = 32;
constexpr size_t kViewNameBytes = 130;
constexpr uint64_t kMaxExpandedNodes = 65536;
constexpr uint32_t kMaxExpandedDepth = 1000;
constexpr uint32_t kMaxResolveNesting = 3000;
// Views nested in views, for a provider that counts no bodies.
constexpr uint32_t kMaxViewNesting = 64;

// The row shape that a pipeline stage delivers.
struct ResolveScope {
  bool has_table;
  uint16_t table_id;
  uint16_t tables[kMaxScopeTables];
  uint8_t table_count;
  bool after_reduce;
  ExprNode* reduce_node;
  bool after_pivot;  // also set after a diff
  ExprNode* pivot_node;
  bool after_diff;
  ExprNode* diff_node;
  int16_t source_tables[kMaxScopeTables];
  uint8_t source_count;
  ExprNode* show_node;  // the last show whose item names can still be used
  bool from_view;
  int16_t view_table_id;
  char view_name[kViewNameBytes];
};

// The link a relation name designates.
struct ResolvedLink {
  uint16_t holding_table;  // the table whose link column it is
  uint16_t column;
  bool forward;      // from the holding table along its own column
  uint16_t reached;  // the table the verb moves to or adds
};

// --- Statements ----------------------------------------------------------------
ResolveResult resolve_statement(Statement* statement, const SchemaProvider* provider);
// resolve_statement, then check_statement_limits when it succeeded.
ResolveResult resolve_and_check(Statement* statement, const SchemaProvider* provider);
ResolveResult check_mutation_target(const Statement* statement, uint16_t table, const SchemaProvider* provider);
ResolveResult check_mutation_source(const ExprNode* pipeline, const SchemaProvider* provider);
bool has_view_prefix(const char* name, size_t length);
ResolveResult refuse_system_table(const char* name, size_t length, const SchemaProvider* provider);
ResolveResult expand_view(ExprNode* scan, const SchemaProvider* provider);

// --- Pipelines -----------------------------------------------------------------
ResolveResult resolve_pipeline(ExprNode* stage, const SchemaProvider* provider, ResolveScope* scope);
bool scope_add_table(ResolveScope* scope, uint16_t table);
bool scope_has_table(const ResolveScope& scope, uint16_t table);
void scope_keep_sources(ResolveScope* scope, const ResolveScope& old_scope);
void scope_set_single_table(ResolveScope* scope, uint16_t table);
bool find_column_in_sources(const ExprNode* column, const ResolveScope& scope, const SchemaProvider* provider,
                            uint16_t* table);
// "count", "sum", ..., "variance"; "?" past the last code.
const char* aggregate_name(uint8_t code);
// The name a group key can be found by (a column's or a named wrapper's), or null.
const char* reduce_key_name(const ExprNode* key, uint16_t* length);

// --- Static checks and window rules ---------------------------------------------
ResolveResult check_statement_limits(const Statement* statement);
ResolveResult check_pipeline_windows(const ExprNode* stage, bool* windowed);
const char* window_function_name(const ExprNode* tree);
const char* order_function_name(const ExprNode* tree);
bool holds_is_duplicate(const ExprNode* tree);
uint32_t count_is_duplicate(const ExprNode* tree);
bool holds_window_call(const ExprNode* tree, bool inside);
bool show_has_plain_window(const ExprNode* show);
bool show_has_window_in_expansion(const ExprNode* show);
// The width of a diff stage's output when shown whole (compared columns, keys).
uint32_t diff_output_width(const TwoSourceSpec* spec);

// --- Links -----------------------------------------------------------------------
ResolveResult find_link_from_table(const ExprNode* relation, uint16_t table, bool back, const SchemaProvider* provider,
                                   ResolvedLink* link);
ResolveResult resolve_link_in_scope(const ExprNode* relation, const uint16_t* tables, uint32_t table_count, bool back,
                                    const SchemaProvider* provider, ResolvedLink* link);
ResolveResult resolve_follow_link(ExprNode* relation, const ResolveScope& scope, const SchemaProvider* provider,
                                  ResolveScope* new_scope);
ResolveResult check_attach_key_pair(ExprNode** left, ExprNode** right, uint8_t* op, const ResolveScope& left_scope,
                                    const ResolveScope& scope, uint16_t attached, const SchemaProvider* provider);
// Writes the link into a follow, with or attach node: holding table and column,
// direction (link_direction 1 forward), the resolved flag and, as its table id,
// the table reached. An attach along a link also records in link_extra the
// position in scope of the table it starts from.
void store_resolved_link(ExprNode* node, const ResolvedLink& link);

// --- Column names ----------------------------------------------------------------
ResolveResult resolve_column_with_hints(ExprNode* node, const ResolveScope& scope, const SchemaProvider* provider);
ResolveResult resolve_column_ref(ExprNode* node, const ResolveScope& scope, const SchemaProvider* provider);
ResolveResult resolve_in_reduce_output(ExprNode* node, const ResolveScope& scope, const SchemaProvider* provider);
ResolveResult resolve_in_pivot_output(ExprNode* node, const ResolveScope& scope, const SchemaProvider* provider);
ResolveResult check_column_is_value(const ExprNode* node, const SchemaProvider* provider);
const char* like_word_hint(const char* name, size_t length);

// --- Resolved by modules of their own (items of change and insert, the columns
// of into from a diff, diff and append sides, schema statements) ------------------
ResolveResult resolve_change_items(Statement* statement, uint16_t table, const SchemaProvider* provider);
ResolveResult resolve_change_items_after_attach(Statement* statement, const ResolveScope& scope,
                                                const SchemaProvider* provider);
ResolveResult resolve_insert_rows(Statement* statement, const SchemaProvider* provider);
ResolveResult check_into_diff_columns(const Statement* statement);
ResolveResult resolve_schema_statement(Statement* statement, const SchemaProvider* provider);
ResolveResult resolve_two_sources(ExprNode* stage, const SchemaProvider* provider, ResolveScope* scope);
ResolveResult resolve_in_diff_output(ExprNode* node, const ResolveScope& scope);

}  // namespace zeq
