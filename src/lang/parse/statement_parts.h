// The pieces of the statement grammar behind parse_statement: insert rows and
// set-words, the mutation statements, the schema families with their table
// blocks and column definitions, and the stored-object statements (view,
// report, routine, watch).
//
// Contract (as in parser.h): each function starts on the first token of its
// construct and answers true (or a tree) with the parser past it, or false
// (null) with the first error stored in the parser. A schema parser fills a
// caller's local DdlSpec; on failure the caller releases that record with
// free_ddl_payload. Set-word arrays and id lists are query-tree blocks; spans
// (bodies, formulas, key names and notes) point into the statement text.
// One thread at a time, as the Parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "lang/parse/ddl_spec.h"
#include "lang/parse/parser_state.h"

namespace zeq {

struct Statement;
struct StatementItem;

constexpr uint32_t kMaxSetWords = 256;
constexpr uint32_t kMaxIds = 65535;
constexpr uint32_t kMaxColumnDefs = 128;
constexpr uint32_t kMaxRemovedColumns = 128;
constexpr uint32_t kMaxDdlName = kDdlNameBytes - 1;  // 64

// --- Insert rows, set-words and id lists ------------------------------------
// From the token after a row's '['; past its ']'. An exact-size array, or none and 0.
bool parse_set_words(Parser* parser, StatementItem** items, uint16_t* count, bool allow_qualified);
// From the list's '['; an in node without operand whose values are the ids.
ExprNode* parse_id_list(Parser* parser);
// From the first row's '['; at most `limit` rows (0: all), the more-rows flag set when cut.
bool parse_insert_rows(Parser* parser, Statement* statement, uint32_t limit);

// --- delete, change and into ------------------------------------------------
bool parse_mutation_target(Parser* parser, const LexToken& verb, Statement* statement, LexToken* target);
ExprNode* parse_mutation_pipeline(Parser* parser, const LexToken& target);

// --- Schema statements: shared rules ----------------------------------------
// After the family word: the '/' and the refinement word, left current.
// `database` families answer 12204 instead of 10005 for a refinement that is no word.
bool parse_family_slash(Parser* parser, bool database_family);
// A name token into a 65-byte field: a word of 1 to 64 bytes. With `creates`
// a reserved word is refused (11307); with `view_prefix` 0 a name that begins
// with view_ is refused, with 1 one that does not (11311); -1 checks nothing.
bool read_ddl_name(Parser* parser, char* field, bool creates, int view_prefix, Expect expect = Expect::word);
// Copies a word token of 1 to 64 bytes into a 65-byte field (12101 otherwise).
bool copy_ddl_word(Parser* parser, const LexToken& word, char* field);
// `view_` with the four letters in any case.
bool name_has_view_prefix(const char* text, size_t length);
// The comment that closes `line`, when the parser stands on that line's
// newline (or the end); cut at a character boundary, consumed.
bool take_line_note(Parser* parser, uint32_t line, char* destination, size_t capacity);
// From a '[': the text between it and its matching ']' (nested brackets
// count, newlines at either end left out), left in `span`; the parser ends
// past the ']'. `cut_off` is the code when the text (or the transaction)
// ends first; an empty text is 12107 with `empty_message`.
bool scan_bracket_text(Parser* parser, TextSpan* span, ErrorCode cut_off, const char* cut_off_message,
                       const char* empty_message);
bool parse_list_sort(Parser* parser, DdlSpec* spec);
// Hands a fully parsed local record to the statement (kind DDL), or releases
// what it owns when `ok` is false; answers `ok`.
bool finish_ddl_statement(Parser* parser, Statement* statement, DdlSpec* spec, bool ok);

bool parse_table_create(Parser* parser, DdlSpec* spec);
bool parse_table_extend(Parser* parser, DdlSpec* spec);
bool parse_table_remove(Parser* parser, DdlSpec* spec);
bool parse_table_rename(Parser* parser, DdlSpec* spec);
bool parse_table_drop(Parser* parser, DdlSpec* spec, bool cascade);
bool parse_table_copy(Parser* parser, DdlSpec* spec);
bool parse_table_fill(Parser* parser, DdlSpec* spec);
bool parse_table_info(Parser* parser, DdlSpec* spec);

// --- Table blocks and index lists -------------------------------------------
bool parse_table_block(Parser* parser, DdlSpec* spec);
bool check_section_once(Parser* parser, bool already_given, const char* section);
bool parse_unique_section(Parser* parser, DdlSpec* spec);
bool parse_color_section(Parser* parser, DdlSpec* spec);
bool parse_defrag_section(Parser* parser, DdlSpec* spec);
bool parse_no_stats_section(Parser* parser, DdlSpec* spec);
bool parse_index_list(Parser* parser, DdlSpec* spec, bool keys_only);
void attach_key_notes(Parser* parser, DdlSpec* spec, uint32_t first_key);
bool color_word(const LexToken& token, uint8_t* color);

// --- Column definitions -----------------------------------------------------
bool parse_column_def(Parser* parser, ColumnDef* def);
bool parse_column_type(Parser* parser, uint8_t* type, char* link_table);
bool parse_computed_formula(Parser* parser, ColumnDef* def);
bool parse_column_attributes(Parser* parser, uint8_t* flags, uint8_t* autoincrement, uint16_t* max_links,
                             uint8_t* decimals, uint8_t* decimals_none, uint64_t* first_id);
bool parse_column_tag(Parser* parser, char* tag);

// --- Reports and routines ---------------------------------------------------
bool parse_body_settings(Parser* parser, DdlSpec* spec);

}  // namespace zeq
