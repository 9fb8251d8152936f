// The planner: which table each part of a pipeline reads, the binding of
// names left by the host's builders, the structural questions the stage
// builder asks, the scan's access path (id fast path and fill-state
// pruning, decided from the catalog alone) and the stage tree itself, built
// by a dispatch on node kind with one constructor per kind.
//
// Binding changes the tree in place (named columns become column indexes, a
// follow or semi-join gets its target table, a reduce its deferred-errors
// flag). A breach of what the resolver verified is refused with 90001.
//
// Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "eval/eval_records.h"
#include "query/row_stream.h"
#include "schema/schema.h"

namespace zeq {

struct QueryRun;
struct FormTokenSet;
struct SelectivitySummary;

inline constexpr uint16_t kNoPrimaryTable = 0xFFFF;

// Scan node flags.
inline constexpr uint32_t kScanFlagIdSeek = 1;
inline constexpr uint32_t kScanFlagIdRange = 2;
inline constexpr uint32_t kScanFlagFillStat = 4;
// Reduce node flag: record aggregate failures per group.
inline constexpr uint32_t kReduceFlagDeferred = 2;
// The can-use question about the id column.
inline constexpr uint32_t kIdColumnQuestion = 22;

uint16_t find_primary_table(const ExprNode* root);
uint16_t pipeline_row_table(const ExprNode* chain, uint16_t default_code);
uint16_t attach_input_table(const ExprNode* chain, uint16_t default_code);
uint16_t resolve_pipeline_tables(ExprNode* root, const Schema* schema, uint16_t primary, ErrorCode* error);

void bind_column_names(Status* result, ExprNode* expr, const TableRecord& table);
void bind_names_for_table(Status* result, ExprNode* expr, const Schema* schema, uint16_t table);

// 1 hash join, 2 nested loop; stored in the attach node's plan word.
inline constexpr uint32_t kAttachHashJoin = 1;
inline constexpr uint32_t kAttachNestedLoop = 2;
uint32_t choose_attach_strategy(const ExprNode* attach, const Schema* schema, uint16_t input_table);

bool expr_needs_order(const ExprNode* expr);
bool expr_has_own_window_fn(const ExprNode* expr);
bool show_needs_order(const ExprNode* show);
bool show_has_own_window_fn(const ExprNode* show);
bool window_below(const ExprNode* chain);
uint32_t count_dup_tests(const ExprNode* expr);
const ExprNode* find_dup_test(const ExprNode* expr);
bool mark_top_reduces(ExprNode* root);

// The scan's id-range and fill-stat marks for the where nearest the root.
void plan_scan_access(ExprNode* root, const Schema* schema, uint16_t primary, const IndexManager* index_manager,
                      const PageSource* overlay);
bool derive_id_range(const ExprNode* condition, uint16_t id_column, uint64_t* low, uint64_t* high);
bool literal_to_double(const ExprNode* node, double* out);
// The first presence test on a plain column below 64: mode 1 (no value) or
// 2 (a value); false when none.
bool find_presence_test(const ExprNode* condition, uint16_t* column, uint8_t* mode);

// The predicate classes the statistics hooks and the index manager are told.
enum class PredicateClass : uint8_t { eq = 0, range = 1, in_list = 2, contains = 3, affix = 4, geo = 5, fuzzy = 6 };
inline constexpr uint8_t kNoPredicateClass = 255;

RowStream build_stage_tree(const ExprNode* node, uint16_t table, int32_t* error_slot, uint64_t blocking_budget,
                           const IndexManager* index_manager, uint64_t index_context, const ValueList* subqueries,
                           uint32_t subquery_count, QueryRun* run);

// ---- Query forms and run statistics ----

void form_add_token(FormTokenSet& set, uint32_t token);
void build_query_form(QueryRun* run, const ExprNode* root, const Schema* schema, uint16_t primary);
uint8_t predicate_class(const ExprNode* predicate, int16_t* column);
void note_predicates(QueryRun* run, const ExprNode* condition, uint16_t table, bool found, uint16_t served_column,
                     uint8_t served_class);
void start_selectivity_probe(QueryRun* run, RowStream& where_stream, const ExprNode* condition, uint16_t table,
                             uint32_t first_note, uint32_t end_note, uint8_t source);
bool finish_selectivity_probe(QueryRun* run, SelectivitySummary* summary);

}  // namespace zeq
