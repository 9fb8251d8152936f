// Shared helpers of the resolver modules: provider access that treats a
// missing provider or slot as "not found", ResolveResult construction, the
// nesting guard, the per-thread texts and small node tests. Internal to
// src/lang/resolve*.cpp and typing*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "core/text_fold.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

struct ResolveScope;

// --- Provider access -------------------------------------------------------------
bool pv_table_id(const SchemaProvider* p, const char* name, size_t length, uint16_t* table);
bool pv_column_index(const SchemaProvider* p, uint16_t table, const char* name, size_t length, uint16_t* column);
ColumnClass pv_column_class(const SchemaProvider* p, uint16_t table, uint16_t column);
uint16_t pv_column_count(const SchemaProvider* p, uint16_t table);
bool pv_link_by_name(const SchemaProvider* p, uint16_t table, const char* name, size_t length, LinkRef* link);
// The table a link column targets: link_target when the provider has it, else
// link_by_name of the column's own name for a column of class 0.
bool pv_column_link_target(const SchemaProvider* p, uint16_t table, uint16_t column, uint16_t* target);
const char* pv_column_name(const SchemaProvider* p, uint16_t table, uint16_t column);
const char* pv_table_name(const SchemaProvider* p, uint16_t table);
uint16_t pv_table_count(const SchemaProvider* p);
size_t pv_table_name_at(const SchemaProvider* p, uint16_t position, char* buffer, size_t capacity, bool* junction);
bool pv_has_view_bodies(const SchemaProvider* p);
int32_t pv_view_body(const SchemaProvider* p, const char* name, size_t length, const char** body, size_t* body_length);

// --- Results ---------------------------------------------------------------------
ResolveResult rr_fail(ErrorCode code, const char* subject = nullptr, uint16_t detail = 0);
// Writes the message with snprintf semantics (cut at 159 bytes).
void rr_message(ResolveResult* result, const char* format, ...) __attribute__((format(printf, 2, 3)));
ResolveResult rr_out_of_memory();

// Runs a check that answers a ResolveResult and stores it in *out; true on
// success. The walks recurse through functions that keep their results in
// the caller's record: a by-value result lives in this small frame instead of
// in every level of the recursion (which matters in unoptimised builds, where
// each temporary takes a slot of its own).
template <auto Check, typename... Args>
[[gnu::noinline]] bool run_check(ResolveResult* out, Args&&... args) {
  *out = Check(static_cast<Args&&>(args)...);
  return out->code == ErrorCode::none;
}

// resolve_pipeline with its result in the caller's record; true on success.
bool resolve_pipeline_into(ExprNode* stage, const SchemaProvider* provider, ResolveScope* scope, ResolveResult* out);

// --- Nesting guard ---------------------------------------------------------------
// Counts the levels of expression typing and nested pipeline resolution on this
// thread; past kMaxResolveNesting the level is refused.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};
ResolveResult nesting_refusal();

// --- Per-thread texts ------------------------------------------------------------
// A copy of a provider's name (cut to 129 bytes) that a subject can point to.
const char* keep_subject_name(const char* name);
// The candidate list of a 12206 under construction: "t.col" pieces joined by
// ", " while they fit in 256 bytes; the first piece that does not fit ends it.
struct CandidateList {
  char text[256];
  bool full;
};
void candidates_clear(CandidateList* list);
void candidates_add(CandidateList* list, const SchemaProvider* p, uint16_t table, uint16_t column);
// Copies the list into this thread's candidate text, which a subject may point to.
const char* publish_candidates(const CandidateList& list);

// --- Nodes -----------------------------------------------------------------------
const ExprNode* skip_named(const ExprNode* node);
const ExprNode* skip_one_named(const ExprNode* node);
// A column reference bound (or to be bound) to a table's column, not to an output.
inline bool is_table_column(const ExprNode* node) {
  return node && node->kind == NodeKind::column_name && node->table != -2 && node->table != -3;
}
inline bool is_output_column(const ExprNode* node) {
  return node && node->kind == NodeKind::column_name && (node->table == -2 || node->table == -3);
}
bool name_equals(const char* name, size_t length, const char* text);
// Whether the node is a window call: prev/next or one of the built-ins that
// number, accumulate or aggregate over the rows.
bool is_window_call(const ExprNode* node);
// The order-needing calls: the window calls other than share and win-agg.
bool is_order_call(const ExprNode* node);
const char* window_call_name(const ExprNode* node);

// The unique [...] and no-stats [...] sections of a table/create (existing
// false) or table/extend block (existing true, table naming the table).
struct DdlSpec;
ResolveResult check_unique_group(const DdlSpec& spec, const SchemaProvider* provider, bool existing, uint16_t table);
ResolveResult check_no_stats_columns(const DdlSpec& spec, const SchemaProvider* provider, bool existing,
                                     uint16_t table);

}  // namespace zeq
