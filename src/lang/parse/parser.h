// The recursive-descent grammar of ZEQ: sources and verbs, expressions,
// literals, word primaries, calls, neighbour values, aggregates and row verbs.
//
// Common contract: each function takes the parser positioned on the first
// token of its construct and returns the tree it built (or true), or null
// (false) with the first error stored in the parser. A function that is
// handed a tree (a pipeline input, a left operand) owns it: on failure it
// frees it along with everything it built. Trees are made of query-tree
// blocks and freed with free_expr_tree; literals may borrow the parsed text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "core/value.h"
#include "lang/parse/ddl_spec.h"
#include "lang/parse/parser_state.h"

namespace zeq {

struct Statement;

// --- Sources, the verb loop and sub-queries -------------------------------
constexpr uint32_t kReservedWordCount = 40;
extern const char* const kReservedWords[kReservedWordCount];
bool is_reserved_word(const LexToken& token);
// The same test for a name that does not come from a token (imported columns).
bool is_reserved_word_text(const char* text, size_t length);
ExprNode* parse_table_source(Parser* parser);
ExprNode* new_table_scan(Parser* parser, const LexToken& name);
ExprNode* parse_verbs(Parser* parser, ExprNode* source);
// The same for a source whose measured height is known (a diff source).
ExprNode* parse_verbs(Parser* parser, ExprNode* source, uint32_t source_height);
ExprNode* parse_verb(Parser* parser, ExprNode* pipeline);
ExprNode* parse_subquery(Parser* parser);
bool is_verb_word(const LexToken& token);
bool is_mutation_word(const LexToken& token);

// --- Expressions -----------------------------------------------------------
ExprNode* parse_expression(Parser* parser);
ExprNode* parse_and_chain(Parser* parser);
ExprNode* parse_not(Parser* parser);
ExprNode* parse_comparison(Parser* parser);
ExprNode* parse_additive(Parser* parser);
ExprNode* parse_multiplicative(Parser* parser);
ExprNode* parse_unary(Parser* parser);
ExprNode* parse_primary(Parser* parser);
// Comparison tails; `left_height` is the measured height of the left operand.
ExprNode* parse_between(Parser* parser, ExprNode* left);
ExprNode* parse_within(Parser* parser, ExprNode* left);
ExprNode* parse_near(Parser* parser, ExprNode* left);
ExprNode* parse_inside(Parser* parser, ExprNode* left);
ExprNode* parse_in(Parser* parser, ExprNode* left, bool negated, uint32_t left_height);
ExprNode* parse_in_subquery(Parser* parser, ExprNode* left, bool negated);
bool read_geo_number(Parser* parser, double* out);
bool read_geo_pair(Parser* parser, double* latitude, double* longitude);
bool expect_geo_field(Parser* parser, const char* field);
// A geo-point value: latitude and longitude as the bits of doubles.
Value geo_point_value(double latitude, double longitude);

// --- Literals --------------------------------------------------------------
ExprNode* parse_int_literal(Parser* parser);
ExprNode* parse_decimal_literal(Parser* parser);
ExprNode* parse_string_literal(Parser* parser);
ExprNode* parse_blob_literal(Parser* parser);
ExprNode* parse_date_literal(Parser* parser);
ExprNode* parse_datetime_literal(Parser* parser);
ExprNode* parse_time_literal(Parser* parser);
ExprNode* parse_interval_literal(Parser* parser);
ExprNode* parse_geo_point_literal(Parser* parser);
// Fills the Value from the current string token without stepping over it.
bool read_string_literal(Parser* parser, Value* out);
// true, false, none, an int, a string, a date or a time, as a bare Value.
bool parse_pattern_literal(Parser* parser, Value* out, ErrorCode* error);
bool parse_positive_int(Parser* parser, int64_t* out);
// Whether a literal node is a number literal that keeps its text (no plain Value).
bool is_text_number_literal(const ExprNode* node);

// --- Word primaries and keyword forms --------------------------------------
ExprNode* parse_word_primary(Parser* parser);
bool is_call_word(const LexToken& token);
bool is_soft_call_word(const LexToken& token);
ExprNode* parse_match(Parser* parser);
ExprNode* parse_cases(Parser* parser);
ExprNode* parse_choose(Parser* parser, const LexToken& word, bool refined, const LexToken& refinement);
ExprNode* parse_join(Parser* parser, const LexToken& word, bool refined);
ExprNode* parse_either(Parser* parser, const LexToken& word, bool refined);
ExprNode* parse_runtime_value_call(Parser* parser, const LexToken& word, bool refined, uint32_t which);
ExprNode* parse_check_call(Parser* parser, const LexToken& word, bool refined);
ExprNode* make_text_item(Parser* parser, ExprNode* tree);
bool expect_call_close(Parser* parser, const LexToken& word);
bool is_negated_check_word(const char* text, size_t length);

// --- Calls -----------------------------------------------------------------
constexpr uint32_t kCastNameCount = 5;
extern const char* const kCastNames[kCastNameCount];
ExprNode* parse_call(Parser* parser);
bool is_builtin_function_name(const LexToken& token);
bool is_cast_name(const LexToken& token);
ExprNode* parse_builtin_call(Parser* parser, const LexToken& word, bool refined, const LexToken& refinement);
// Count of arguments read and the ')' passed, or -1 after an error.
int32_t parse_call_arguments(Parser* parser, const LexToken& word, ExprNode** args, int32_t maximum);
ExprNode* parse_like_call(Parser* parser, const LexToken& word);
ExprNode* parse_finance_call(Parser* parser, const LexToken& word);
void free_finance_fields(ExprNode* fields[4]);
ExprNode* parse_is_duplicate(Parser* parser, const LexToken& word, bool refined);
bool parse_key_block(Parser* parser, ExprNode** keys, uint32_t maximum, uint32_t* count);
// `name` (128 bytes) receives the column's name when given.
ExprNode* parse_exact_key(Parser* parser, const LexToken& exact_word, char* name);

// --- Neighbour values ------------------------------------------------------
constexpr uint32_t kMaxNeighbourConditions = 8;
ExprNode* parse_neighbour_call(Parser* parser, const LexToken& word, bool refined, uint32_t which);
bool parse_neighbour_conditions(Parser* parser, ExprNode** conditions, uint32_t* count);
ExprNode* parse_or_chain_noting_or(Parser* parser, bool* used_or);

// --- Aggregates and window calls -------------------------------------------
bool is_aggregate_name(const LexToken& token);
uint8_t aggregate_code(const LexToken& token);
int32_t window_aggregate_code(const LexToken& token);
bool parse_aggregate_refinement(Parser* parser, const LexToken& name, uint8_t code, AggOptions* options);
bool parse_percentile_level(Parser* parser, AggOptions* options);
// The whole call from its name; `argument` is null for count().
bool parse_aggregate_call(Parser* parser, uint8_t* code, ExprNode** argument, AggOptions* options);
ExprNode* parse_collected_aggregate(Parser* parser, const LexToken& name);
ExprNode* parse_window_call(Parser* parser, const LexToken& name, bool refined, uint16_t function, bool takes_value);
ExprNode* make_column_ref(Parser* parser, const LexToken& word);
ExprNode* make_qualified_column_ref(Parser* parser, const LexToken& table, const LexToken& column);
// At a "." after a table word: reads the column word behind it, refusing a
// missing word and a second "." with 10005. False once the parse failed.
bool read_dotted_column(Parser* parser, LexToken* column);

// --- Row verbs -------------------------------------------------------------
constexpr uint32_t kMaxSortKeys = 16;
ExprNode* parse_where_verb(Parser* parser, ExprNode* input);
ExprNode* parse_sort_verb(Parser* parser, ExprNode* input);
ExprNode* parse_take_verb(Parser* parser, ExprNode* input);
ExprNode* parse_show_verb(Parser* parser, ExprNode* input);
ExprNode* parse_follow_verb(Parser* parser, ExprNode* input);
ExprNode* parse_with_verb(Parser* parser, ExprNode* input);
ExprNode* parse_condition_block(Parser* parser);
// `qualifier` holds 65 bytes, `name` 128.
bool parse_relation_name(Parser* parser, char* qualifier, char* name);
ExprNode* parse_mask_call(Parser* parser);

// --- Statements and verbs whose grammar lives in modules of their own -----
bool parse_insert_statement(Parser* parser, Statement* statement);
bool parse_delete_statement(Parser* parser, Statement* statement);
bool parse_change_statement(Parser* parser, Statement* statement);
bool parse_into_statement(Parser* parser, Statement* statement);
bool parse_table_statement(Parser* parser, Statement* statement);
bool parse_index_statement(Parser* parser, Statement* statement);
bool parse_database_statement(Parser* parser, Statement* statement);
bool parse_body_statement(Parser* parser, Statement* statement, DdlOp family_op);
bool parse_watch_statement(Parser* parser, Statement* statement);
ExprNode* parse_diff_source(Parser* parser);
ExprNode* parse_attach_verb(Parser* parser, ExprNode* input);
ExprNode* parse_append_verb(Parser* parser, ExprNode* input);
// `reduce [...]` with the show over its computed entries.
ExprNode* parse_reduce_verb(Parser* parser, ExprNode* input);
ExprNode* parse_group(Parser* parser, ExprNode* input);
ExprNode* parse_pivot(Parser* parser, ExprNode* input);

}  // namespace zeq
