/*
 * Holds a compile-time table of error codes and answers questions about them: name, message,
 * properties, and membership in bit sets. Lookups by code go through one binary search over the
 * sorted table, while lookups by ordinal go through a second table that turns an ordinal into a
 * row index. The ordinal is a dense small number separate from the code, and it is what the code
 * sets store, one bit each. Compile-time checks prove the sort order, the ordinals and the link
 * from specific to general codes, so the run-time functions rely on them without testing again.
 * The tables are constant, so nothing needs setting up before a call.
 */
#include "core/error_catalogue.h"

#include <cstddef>
#include <iterator>

namespace zeq {
namespace {

// One row of the table. A general code carries its own HTTP status and no parent; a specific code
// has status 0 and names a general code as its parent. The rows are filled by position, so a new
// or moved field means touching every row.
struct CatalogueEntry {
  // Five decimal digits, except for the row of code 0. The first digit is the group and the second
  // tells general (0) from specific: 31701 is group 3, specific.
  uint32_t code;
  // Independent of the code's place in the table: 20001 has ordinal 11 although many lower codes
  // have larger ordinals. A new row can therefore go to its sorted place and take the next unused
  // ordinal, with kErrorCatalogueSize raised by one, and no other row is renumbered. Changing an
  // existing ordinal changes which bit an ErrorCodeSet uses for that code.
  uint8_t ordinal;
  // Nonzero for general codes and 0 for specific ones: 11301 has 0 here, and the 404 stands in the
  // row of its parent 10002.
  uint16_t http_status;
  // 0 on rows that offer no retry. In this table 1 goes with messages that say to repeat the call
  // or retry, 2 with repeating the whole transaction, and 3 with opening the handle again. The
  // value is written in each row and not taken from the parent.
  uint8_t retry;
  // The code, not the ordinal or the index, of the general error this one belongs to; 0 in general
  // rows. Parents are one level deep, because a parent must itself be general.
  uint32_t parent;
  // 0 where the row has no number of its own for this purpose; the others are negative, as -32020
  // for 16101.
  int32_t rpc_code;
  // This and the other texts must stay views of whole string literals: error_name and
  // error_message hand out data() as a C string, which works only because a literal has a NUL
  // right after its last character.
  std::string_view name;
  std::string_view message;
  // Empty when the row has none, which it must be for specific codes. It may hold more than one
  // word: 90001 has two names separated by a space, so comparing the whole text with one of them
  // does not match.
  std::string_view canonical_name;
  // Empty when the row has none. Unlike canonical_name it is allowed on specific codes, as on
  // 16301, and several codes may share one value, so it cannot be turned back into a single code.
  std::string_view oauth_error;
};

// Sorted by code, so that a lookup is a binary search.
// clang-format off
constexpr CatalogueEntry kCatalogue[] = {
    {0, 0, 0, 0, 0, 0, "none",
     "no error",
     "", ""},
    {10001, 1, 400, 0, 0, 0, "invalid_argument",
     "the request is wrong",
     "INVALID_ARGUMENT", ""},
    {10002, 2, 404, 0, 0, 0, "not_found",
     "not found",
     "NOT_FOUND", ""},
    {10003, 3, 409, 0, 0, 0, "already_exists",
     "already exists",
     "ALREADY_EXISTS", ""},
    {10004, 4, 422, 0, 0, 0, "invalid_value",
     "the value does not pass a rule: its type, its range or a constraint",
     "OUT_OF_RANGE", ""},
    {10005, 5, 400, 0, 0, 0, "malformed_input",
     "the text does not parse",
     "", ""},
    {10006, 6, 400, 0, 0, 0, "incomplete_input",
     "the input ended before its end",
     "", ""},
    {10007, 7, 409, 0, 0, 0, "wrong_state",
     "the operation is not allowed in this state",
     "FAILED_PRECONDITION", ""},
    {10008, 8, 413, 0, 0, 0, "too_large",
     "the request or the value exceeds a fixed limit",
     "", ""},
    {10009, 9, 400, 0, 0, 0, "buffer_too_small",
     "the answer does not fit the buffer given: pass a larger one",
     "", ""},
    {10010, 10, 404, 0, 0, 0, "file_not_found",
     "no such file or folder: check the path",
     "", ""},
    {11101, 38, 0, 0, 10001, 0, "not_zeq_file",
     "the file is not a ZEQ database",
     "", ""},
    {11301, 42, 0, 0, 10002, 0, "table_not_found",
     "no such table",
     "", ""},
    {11302, 43, 0, 0, 10002, 0, "column_not_found",
     "no such column",
     "", ""},
    {11303, 44, 0, 0, 10003, 0, "table_exists",
     "a table of this name already exists: choose another name, or drop the old table first",
     "", ""},
    {11304, 45, 0, 0, 10003, 0, "column_exists",
     "a column with this name already exists",
     "", ""},
    {11305, 46, 0, 0, 10008, 0, "too_many_columns",
     "a table holds at most 64 columns",
     "", ""},
    {11306, 47, 0, 0, 10001, 0, "id_type",
     "the 'id' column must have type number",
     "", ""},
    {11307, 48, 0, 0, 10001, 0, "reserved_name",
     "reserved word cannot be used as a table or column name (rename it, e.g. add a suffix)",
     "", ""},
    {11308, 49, 0, 0, 10004, 0, "link_suffix",
     "a link column name ends in _link, and only a link column name does",
     "", ""},
    {11309, 50, 0, 0, 10001, 0, "unique_type",
     "a column of this type cannot be unique: make another column unique, or change its type",
     "", ""},
    {11310, 51, 0, 0, 10008, 0, "column_kind_limit",
     "the table already has the most columns of this kind it may hold (blob, vector)",
     "", ""},
    {11311, 52, 0, 0, 10001, 0, "view_name_prefix",
     "the 'view_' name prefix is reserved: a view's name MUST start with view_, a table's name must NOT",
     "", ""},
    {11312, 53, 0, 0, 10001, 0, "id_rows_unnumbered",
     "an id without [autoincrement] cannot join a table that has rows: they would have no number and no way to get one — write [autoincrement] (the rows get numbers) or add the id while the table is empty",
     "", ""},
    {11401, 54, 0, 0, 10004, 0, "type_mismatch",
     "the value does not fit the column type",
     "", ""},
    {11402, 55, 0, 0, 10008, 0, "row_too_large",
     "the row does not fit a page",
     "", ""},
    {11403, 56, 0, 0, 10008, 0, "blob_too_large",
     "the value is larger than the blob column holds (8190 bytes)",
     "", ""},
    {11404, 57, 0, 0, 10008, 0, "blob_overflow",
     "the blobs of the row do not fit beside each other: store fewer or smaller blobs in one row",
     "", ""},
    {11405, 58, 0, 0, 10004, 0, "arithmetic_error",
     "arithmetic error: division by zero or a result out of range",
     "", ""},
    {11406, 59, 0, 0, 10004, 0, "conversion_error",
     "a value could not be converted",
     "", ""},
    {11407, 60, 0, 0, 10004, 0, "required_missing",
     "a required value is missing: give a value for every required column",
     "", ""},
    {11408, 61, 0, 0, 10004, 0, "range_reversed",
     "a range ends before it starts: its end is less than its start",
     "", ""},
    {11501, 62, 0, 0, 10002, 0, "link_not_found",
     "the link does not exist: check the link column and the two rows it should join",
     "", ""},
    {11502, 63, 0, 0, 10007, 0, "reference_exists",
     "the row is still referenced by a link: remove the links to it first",
     "", ""},
    {11503, 64, 0, 0, 10004, 0, "link_target_missing",
     "the row a link should point to does not exist: check the target id",
     "", ""},
    {11504, 65, 0, 0, 10003, 0, "link_exists",
     "the two rows are already linked",
     "", ""},
    {11505, 66, 0, 0, 10007, 0, "table_referenced",
     "the table is the target of another table's link: drop that link column first",
     "", ""},
    {11506, 67, 0, 0, 10001, 0, "link_required",
     "a link is required here: give the row a link",
     "", ""},
    {12001, 71, 0, 0, 10001, 0, "not_a_query",
     "a query was expected (a statement that starts with from or diff), another statement came: run it with zeq_dsl_exec",
     "", ""},
    {12002, 72, 0, 0, 10007, 0, "preview_forbidden",
     "a preview runs queries only: no DDL and no into",
     "", ""},
    {12003, 73, 0, 0, 10001, 0, "not_ddl",
     "a DDL command was expected (table/…, index/…, view/…), another statement came: run it with zeq_dsl_exec",
     "", ""},
    {12101, 74, 0, 0, 10005, 0, "invalid_identifier",
     "invalid identifier (use latin letters, digits and internal '-')",
     "", ""},
    {12102, 75, 0, 0, 10005, 0, "unterminated_string",
     "a text literal is not closed: end it with its closing quote",
     "", ""},
    {12103, 76, 0, 0, 10005, 0, "unterminated_block",
     "a block is not closed: end it with its closing bracket",
     "", ""},
    {12104, 77, 0, 0, 10001, 0, "missing_refinement",
     "a required refinement is missing: add it after the word, written /name",
     "", ""},
    {12105, 78, 0, 0, 10001, 0, "conflicting_refinement",
     "two refinements exclude each other: keep one of them",
     "", ""},
    {12106, 79, 0, 0, 10001, 0, "duplicate_refinement",
     "a refinement is given twice: write it once",
     "", ""},
    {12107, 80, 0, 0, 10001, 0, "empty_required_block",
     "a block that must hold something is empty: fill it",
     "", ""},
    {12108, 81, 0, 0, 10001, 0, "arity_mismatch",
     "the number of arguments is wrong: check what the function or verb takes",
     "", ""},
    {12109, 82, 0, 0, 10005, 0, "separator_spacing",
     "';;' ends a transaction and must stand apart: put an empty line above and below it (statements of ONE transaction need no separator, one per line)",
     "", ""},
    {12110, 83, 0, 0, 10005, 0, "not_equal_spelling",
     "not-equal is written != in ZEQ (<> is the SQL spelling)",
     "", ""},
    {12111, 84, 0, 0, 10001, 0, "import_not_zeq",
     "the imported file is not a ZEQ program: import a text of ZEQ statements",
     "", ""},
    {12112, 85, 0, 0, 10005, 0, "statement_same_line",
     "each statement starts on a new line (the verbs of one statement may share a line)",
     "", ""},
    {12201, 86, 0, 0, 10001, 0, "ambiguous_column",
     "the column name is ambiguous: qualify it with its table's name",
     "", ""},
    {12202, 87, 0, 0, 10001, 0, "unknown_verb",
     "unknown verb: check its spelling",
     "", ""},
    {12203, 88, 0, 0, 10001, 0, "unknown_function",
     "unknown function: check its spelling",
     "", ""},
    {12204, 89, 0, 0, 10001, 0, "unknown_refinement",
     "unknown refinement for this word: check its spelling",
     "", ""},
    {12205, 90, 0, 0, 10001, 0, "link_not_a_value",
     "a link column holds no value of its own: follow the link to read the linked rows",
     "", ""},
    {12206, 91, 0, 0, 10001, 0, "ambiguous_link",
     "more than one link joins these tables: name the link column to follow",
     "", ""},
    {12302, 93, 0, 0, 10001, 0, "type_conflict",
     "the types of the operands do not fit together: convert one of them",
     "", ""},
    {12303, 94, 0, 0, 10005, 0, "invalid_number",
     "the number does not parse: write digits with an optional sign, point and exponent",
     "", ""},
    {12304, 95, 0, 0, 10004, 0, "invalid_date",
     "this date or time does not exist — month 1-12, day within that month (29 February only in a leap year), hour 0-23, minute and second 0-59",
     "", ""},
    {12305, 96, 0, 0, 10005, 0, "malformed_date",
     "date components must be zero-padded (YYYY-MM-DD)",
     "", ""},
    {12306, 97, 0, 0, 10004, 0, "number_precision",
     "number literal wider than 16 significant digits (number is Decimal64: 16 exact digits) — store such keys as text, round a measurement yourself",
     "", ""},
    {12307, 98, 0, 0, 10005, 0, "invalid_escape",
     "unknown escape sequence in a text literal: escape only the characters that need it",
     "", ""},
    {12308, 99, 0, 0, 10004, 0, "bad_time_zone",
     "a time zone is \"UTC\", \"+HH:MM\" or \"-HH:MM\" within -12:00 .. +14:00 (minutes 00, 15, 30 or 45): database/zone \"+03:00\"",
     "", ""},
    {12401, 100, 0, 0, 10001, 0, "missing_else",
     "the conditional has no else branch: add one",
     "", ""},
    {12402, 101, 0, 0, 10001, 0, "empty_predicate",
     "the condition is empty: write a condition between the brackets",
     "", ""},
    {12403, 102, 0, 0, 10001, 0, "join_condition",
     "the join needs a condition that compares a column of each side",
     "", ""},
    {12404, 103, 0, 0, 10005, 0, "missing_then",
     "the conditional has no then branch: add one after its condition",
     "", ""},
    {12405, 104, 0, 0, 10001, 0, "mixed_and_or",
     "and and or are mixed without grouping: put parentheses around one of them",
     "", ""},
    {12406, 105, 0, 0, 10001, 0, "attach_duplicate_table",
     "the same table is attached twice: attach each table once",
     "", ""},
    {12501, 106, 0, 0, 10004, 0, "ambiguous_order",
     "the order of the rows is ambiguous here: sort them first",
     "", ""},
    {12502, 107, 0, 0, 10001, 0, "aggregate_outside_reduce",
     "an aggregate is used outside reduce: move it into a reduce",
     "", ""},
    {12503, 108, 0, 0, 10001, 0, "missing_sort_direction",
     "a sort key has no direction: give each key its direction",
     "", ""},
    {12504, 109, 0, 0, 10001, 0, "group_without_reduce",
     "a grouping has no reduce after it: add a reduce",
     "", ""},
    {12505, 110, 0, 0, 10001, 0, "column_not_in_group",
     "the column is neither grouped nor aggregated: group by it or aggregate it",
     "", ""},
    {12506, 111, 0, 0, 10004, 0, "invalid_offset",
     "step:/limit: must be a positive integer literal",
     "", ""},
    {12507, 112, 0, 0, 10008, 0, "too_many_conditions",
     "the statement holds too many conditions: split it into smaller ones",
     "", ""},
    {12508, 113, 0, 0, 10001, 0, "pivot_without_group",
     "pivot needs a grouping: group the rows before the pivot",
     "", ""},
    {12509, 114, 0, 0, 10001, 0, "pivot_unknown_key",
     "the pivot key is not a column of its input: check the name",
     "", ""},
    {12510, 115, 0, 0, 10001, 0, "pivot_unknown_cell",
     "the pivot cell is not a column of its input: check the name",
     "", ""},
    {12511, 116, 0, 0, 10008, 0, "pivot_too_many_columns",
     "pivot would produce too many columns (limit 64)",
     "", ""},
    {12512, 117, 0, 0, 10001, 0, "pivot_empty",
     "the pivot yields no columns: its key has no values",
     "", ""},
    {12513, 118, 0, 0, 10001, 0, "window_misplaced",
     "a window function stands where it is not allowed: use it among the shown columns",
     "", ""},
    {12514, 119, 0, 0, 10004, 0, "window_k_not_literal",
     "the moving-avg/moving-sum window size K must be a positive integer literal, e.g. moving-avg(x, 3)",
     "", ""},
    {12515, 120, 0, 0, 10001, 0, "window_requires_order",
     "the window function needs an order: sort the rows before it",
     "", ""},
    {12516, 121, 0, 0, 10001, 0, "count_needs_condition",
     "this count needs a condition: give the rows to count in brackets",
     "", ""},
    {12517, 122, 0, 0, 10008, 0, "diff_too_wide",
     "a diff shown whole has more than 64 columns (each compared column gives left.x, right.x and diff.x): show the ones to see — diff a b [k] show [k diff_status diff_cols left.x right.x] — or narrow the sides with [from t show [...]]",
     "", ""},
    {12518, 123, 0, 0, 10001, 0, "condition_compared",
     "a condition is compared like a value: write the comparison inside the condition",
     "", ""},
    {12519, 124, 0, 0, 10001, 0, "not_before_flag",
     "not cannot stand before this flag: write the flag's own negated form",
     "", ""},
    {12601, 125, 0, 0, 10001, 0, "missing_where_or_all",
     "change and delete need a where or /all: say which rows they touch",
     "", ""},
    {12602, 126, 0, 0, 10001, 0, "incompatible_schema",
     "the source and the target have incompatible columns: match their names and types",
     "", ""},
    {12603, 127, 0, 0, 10001, 0, "missing_unique_key",
     "no unique key to match rows by: make a column or a group unique, or name one",
     "", ""},
    {12604, 128, 0, 0, 10001, 0, "duplicate_setword",
     "a column is set twice: set each column once",
     "", ""},
    {12605, 129, 0, 0, 10001, 0, "into_self_target",
     "into cannot write to the table it reads: choose another target",
     "", ""},
    {12606, 130, 0, 0, 10001, 0, "system_table_not_writable",
     "system tables are read-only to ZEQ: _history is written through its own API (zeq_history_*), not by change/delete",
     "", ""},
    {12607, 131, 0, 0, 10001, 0, "mutation_not_table_rows",
     "change and delete work on rows of one table: the query before them yields other rows",
     "", ""},
    {12608, 132, 0, 0, 10001, 0, "change_two_tables",
     "one change writes one table: split it into one change a table",
     "", ""},
    {12609, 133, 0, 0, 10004, 0, "change_ambiguous_match",
     "the change matches a row more than once: make the match unique",
     "", ""},
    {12610, 134, 0, 0, 10001, 0, "mutation_at_end",
     "change, delete and into end a statement: nothing may follow them",
     "", ""},
    {12611, 135, 0, 0, 10001, 0, "mutation_wrong_table",
     "the mutation names another table than its query reads: use the query's table",
     "", ""},
    {12612, 136, 0, 0, 10001, 0, "id_change",
     "an id is never changed: links and hosts hold it — leave id out of change (a host renumbers a row with zeq_reassign_id)",
     "", ""},
    {12701, 137, 0, 0, 10001, 0, "unknown_column_type",
     "unknown column type — expected number, bool, text, date, time, datetime, geo-point, blob or link",
     "", ""},
    {12702, 138, 0, 0, 10001, 0, "duplicate_section",
     "a section is given twice: write each section once",
     "", ""},
    {12703, 139, 0, 0, 10001, 0, "text_no_subtype",
     "text has no subtypes: write text (its storage starts at 16 bytes and grows by itself up to 1024; longer content is a blob)",
     "", ""},
    {12801, 140, 0, 0, 10001, 0, "view_body_invalid",
     "the view's body is not a query that can be saved: a view is a from query without writes",
     "", ""},
    {12802, 141, 0, 0, 10001, 0, "view_expansion_limit",
     "too many nested view expansions (view cycle a→b→a, or nesting too deep)",
     "", ""},
    {12803, 142, 0, 0, 10001, 0, "view_not_writable",
     "a view cannot be written: write to the table it reads",
     "", ""},
    {12804, 143, 0, 0, 10001, 0, "watch_body_invalid",
     "a watch body is `from <table> where [<condition>]` over the table's own row: no sub-query, window, neighbour, clock or view",
     "", ""},
    {12805, 144, 0, 0, 10001, 0, "watch_needs_id",
     "a watch needs a table with an id column: add an id to the table first",
     "", ""},
    {13201, 146, 0, 0, 10005, 0, "source_malformed",
     "the source file does not parse in its format",
     "", ""},
    {13301, 147, 0, 0, 10004, 0, "encoding_error",
     "the text is not valid in its encoding: convert it to UTF-8 or name its encoding",
     "", ""},
    {13401, 148, 0, 0, 10001, 0, "column_mapping",
     "the source's columns cannot be mapped to the target's: check the column specs",
     "", ""},
    {13501, 149, 0, 0, 10003, 0, "key_conflict",
     "a row's key is already in the target: choose a conflict policy for such rows",
     "", ""},
    {15201, 152, 0, 0, 10001, 0, "unknown_operation",
     "unknown operation: check its name",
     "", ""},
    {15202, 153, 0, 0, 10007, 0, "no_database",
     "no database is open: open or create one first",
     "", ""},
    {15302, 156, 0, 0, 10001, 0, "model_refused",
     "the model refused the request: rephrase it",
     "", ""},
    {15401, 157, 0, 0, 10007, 0, "no_model",
     "no model is configured: set one up first",
     "", ""},
    {15501, 158, 0, 0, 10001, 0, "translation_failed",
     "the text could not be translated into a statement: rephrase it",
     "", ""},
    {16101, 161, 0, 0, 10001, -32020, "header_mismatch",
     "a header of the request disagrees with its body: send matching values",
     "", ""},
    {16301, 167, 0, 0, 10001, 0, "scope_invalid",
     "the requested scope is not valid: ask for scopes the server knows",
     "", "invalid_scope"},
    {17101, 170, 0, 0, 10005, 0, "rule_malformed",
     "the colour rule does not parse",
     "", ""},
    {17102, 171, 0, 0, 10008, 0, "rule_too_long",
     "the colour rule is too long",
     "", ""},
    {20001, 11, 403, 0, 0, 0, "access_denied",
     "no right to do this",
     "PERMISSION_DENIED", "access_denied"},
    {20002, 12, 401, 0, 0, 0, "unauthenticated",
     "not signed in, or the credentials were not accepted",
     "UNAUTHENTICATED", "invalid_client"},
    {20003, 13, 401, 0, 0, 0, "credentials_expired",
     "the session, token or key has expired: sign in again or renew it",
     "", "invalid_grant"},
    {20004, 14, 403, 0, 0, 0, "read_only",
     "the target is read-only",
     "", "access_denied"},
    {25101, 151, 0, 0, 20001, 0, "policy_refused",
     "the policy refuses this request",
     "", ""},
    {25701, 159, 0, 0, 20001, 0, "approval_required",
     "the request needs an approval: ask an approver",
     "", ""},
    {25702, 160, 0, 0, 20001, 0, "approval_denied",
     "the approval was refused",
     "", ""},
    {26201, 164, 0, 0, 20002, 0, "grant_invalid",
     "the grant is invalid, expired or already used: request a new one",
     "", "invalid_grant"},
    {26302, 168, 0, 0, 20001, 0, "scope_insufficient",
     "the token's scope does not cover this request: request a wider scope",
     "", "insufficient_scope"},
    {26303, 169, 0, 0, 20001, 0, "client_not_allowed",
     "this client may not use this grant: register it for the grant first",
     "", "unauthorized_client"},
    {30001, 15, 503, 1, 0, 0, "service_unavailable",
     "temporarily unavailable: repeat the call",
     "UNAVAILABLE", ""},
    {30002, 16, 503, 1, 0, 0, "busy",
     "busy with another: repeat the call later",
     "", ""},
    {30003, 17, 429, 1, 0, 0, "throttled",
     "too often: repeat the call later",
     "", ""},
    {30004, 18, 504, 1, 0, 0, "timeout",
     "the time allowed ran out: repeat the call",
     "DEADLINE_EXCEEDED", ""},
    {30005, 19, 409, 2, 0, 0, "transaction_conflict",
     "another transaction got there first: repeat the transaction",
     "ABORTED", ""},
    {30006, 20, 409, 3, 0, 0, "stale_handle",
     "the cursor, snapshot or connection fell behind: open it again",
     "", ""},
    {31601, 68, 0, 3, 30006, 0, "stale_cursor",
     "the schema changed, or another commit was brought in, since this cursor was opened: open it again",
     "", ""},
    {31602, 69, 0, 3, 30006, 0, "snapshot_too_old",
     "this cursor's snapshot was let go to keep old snapshots within the handle's memory budget: open it again",
     "", ""},
    {31701, 70, 0, 1, 30002, 0, "lock_timeout",
     "waited too long for another writer: commit or roll back its transaction and retry",
     "", ""},
    {35301, 155, 0, 1, 30001, 0, "model_answer_invalid",
     "the model's answer is not usable: repeat the call",
     "", ""},
    {40001, 21, 503, 0, 0, 0, "resource_exhausted",
     "out of a resource",
     "RESOURCE_EXHAUSTED", "temporarily_unavailable"},
    {40002, 22, 503, 0, 0, 0, "out_of_memory",
     "out of memory",
     "", "temporarily_unavailable"},
    {40003, 23, 507, 0, 0, 0, "disk_full",
     "the disk is full: what was saved is intact",
     "", "server_error"},
    {40004, 24, 503, 0, 0, 0, "limit_reached",
     "a configured limit is reached: raise it",
     "", "temporarily_unavailable"},
    {41001, 37, 0, 0, 40004, 0, "query_budget_exceeded",
     "the statement read more rows than its budget allows: narrow it or raise the budget",
     "", ""},
    {41201, 41, 0, 0, 40001, 0, "file_size_limit",
     "the file reached its size limit: free space in it or raise the limit",
     "", ""},
    {50001, 25, 500, 0, 0, 0, "system_error",
     "a system call failed",
     "", ""},
    {50002, 26, 500, 0, 0, 0, "io_error",
     "the device or the file could not be read or written",
     "", ""},
    {50003, 27, 502, 0, 0, 0, "host_unreachable",
     "the host cannot be reached: its name does not resolve, or there is no route",
     "", ""},
    {50004, 28, 500, 0, 0, 0, "dependency_missing",
     "a part of the environment is missing: a library, certificates, a settings directory",
     "", ""},
    {50005, 29, 502, 0, 0, 0, "tls_error",
     "the TLS handshake failed, or the certificate was rejected",
     "", ""},
    {50006, 30, 502, 0, 0, 0, "protocol_error",
     "the other side did not follow the protocol",
     "", ""},
    {54101, 150, 0, 0, 50001, 0, "address_in_use",
     "the address is already in use: choose another port",
     "", ""},
    {55203, 154, 0, 0, 50001, 0, "tool_error",
     "an external tool failed: check its output",
     "", ""},
    {60001, 31, 499, 0, 0, 0, "cancelled",
     "cancelled on request",
     "CANCELLED", "access_denied"},
    {70001, 32, 500, 0, 0, 0, "corrupted",
     "the data is damaged: restore it from a copy",
     "DATA_LOSS", "server_error"},
    {70002, 33, 500, 0, 0, 0, "derived_inconsistent",
     "a derived structure disagrees with the data: rebuild it",
     "", "server_error"},
    {80001, 34, 501, 0, 0, 0, "unsupported",
     "not supported by this version or build",
     "UNIMPLEMENTED", "invalid_request"},
    {80002, 35, 501, 0, 0, 0, "version_mismatch",
     "the version of the file, the protocol or the peer is incompatible",
     "", "invalid_request"},
    {81102, 39, 0, 0, 80001, 0, "unsupported_page_size",
     "the file's page size is not one this build reads: open it with a build that knows it",
     "", ""},
    {81103, 40, 0, 0, 80001, 0, "unsupported_column_type",
     "the file holds a column of a type this build does not store (big_number is reserved; a higher code is a later format) — the file is whole, open it with a build that knows the type",
     "", ""},
    {82301, 92, 0, 0, 80001, 0, "unsupported_interval",
     "calendar intervals (years, months, weeks, quarters) do not exist: their length varies — use d, h, m, s, or compare year-of / month-of",
     "", ""},
    {82901, 145, 0, 0, 80001, 0, "macro_reserved",
     "'{' and '}' are reserved for macro parameters (macros are not implemented in this version)",
     "", ""},
    {86102, 162, 0, 0, 80001, -32021, "client_capability_missing",
     "the client lacks a capability that this call needs",
     "", ""},
    {86103, 163, 0, 0, 80002, -32022, "protocol_version",
     "the protocol version is not supported: use a version both sides know",
     "", ""},
    {86202, 165, 0, 0, 80001, 0, "grant_type_unsupported",
     "the grant type is not supported",
     "", "unsupported_grant_type"},
    {86203, 166, 0, 0, 80001, 0, "response_type_unsupported",
     "the response type is not supported",
     "", "unsupported_response_type"},
    {90001, 36, 500, 0, 0, 0, "internal_error",
     "a bug of our own code",
     "INTERNAL UNKNOWN", ""},
};
// clang-format on

static_assert(std::size(kCatalogue) == kErrorCatalogueSize);

// Looks at the thousands digit of the code: for 20001, 20001 / 1000 = 20 and 20 % 10 = 0, so it is
// general; for 11301, 11 % 10 = 1, so it is specific. Zero would pass the digit test as well and
// is excluded by hand, so that a specific row whose parent was left at 0 is not accepted as a
// child of the "none" row.
constexpr bool is_general(uint32_t code) { return code != 0 && (code / 1000) % 10 == 0; }

// Finds the first row whose code is not less than the one asked for, then checks that it is an
// exact match. For 10005 the upper bound goes 172, 86, 43, 21, 10, 5 and the lower one 0, 3, 5,
// and the search ends at index 5. It gives nullptr for a code without a row. Being constexpr, it
// also serves the compile-time check of the parents.
constexpr const CatalogueEntry* find_entry(uint32_t code) {
  size_t low = 0;
  size_t high = std::size(kCatalogue);
  // Rows before low have smaller codes, and rows from high on have codes equal or larger. The
  // range shrinks in each round, so the loop ends with low == high.
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (kCatalogue[mid].code < code) {
      low = mid + 1;
    } else {
      // mid itself stays a candidate, since its code may be the one sought; high is exclusive, so
      // mid - 1 here would lose it.
      high = mid;
    }
  }
  // The bound comes first: for a code above the last row, such as 99999, low ends at the table's
  // size and there is no row to read. For a code in a gap, such as 5, low stops at the row of
  // 10001 and the comparison turns it down.
  if (low < std::size(kCatalogue) && kCatalogue[low].code == code) return &kCatalogue[low];
  return nullptr;
}

// The catalogue's own rules, proven when the table compiles.
constexpr bool catalogue_is_sound() {
  // Sized by the row count, since the ordinals must fill exactly that range; one flag marks each
  // ordinal already taken.
  bool seen[kErrorCatalogueSize] = {};
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    const CatalogueEntry& e = kCatalogue[i];
    // Strictly ascending, so this proves both the order that find_entry depends on and that no
    // code occurs twice.
    if (i > 0 && kCatalogue[i - 1].code >= e.code) return false;
    // The range test must come before the array read. With as many rows as ordinals and no ordinal
    // repeated, each number from 0 to the size minus 1 is used exactly once, so the ordinal index
    // has no unfilled slot.
    if (e.ordinal >= kErrorCatalogueSize || seen[e.ordinal]) return false;
    seen[e.ordinal] = true;
    // Empty texts are refused before the next check, because back() on an empty view is undefined.
    if (e.name.empty() || e.message.empty()) return false;
    // Messages carry no full stop at the end.
    if (e.message.back() == '.') return false;
    // The "none" row has passed the order, ordinal and text rules by now. The rest does not fit
    // it: it has no five digits, no HTTP status and no parent.
    if (e.code == 0) continue;
    // Five digits exactly, which makes the division by 10000 below give a group from 1 to 9 and
    // keeps the digit test of is_general meaningful.
    if (e.code < 10000 || e.code > 99999) return false;
    uint32_t group = e.code / 10000;
    // Only codes 3xxxx may ask for a retry; a nonzero value in another group stops the build.
    if (e.retry != 0 && group != 3) return false;
    if (is_general(e.code)) {
      // A general code is the top of its family, so it must bring the HTTP status that its
      // specific codes leave at 0.
      if (e.parent != 0 || e.http_status == 0) return false;
    } else {
      // This search may run before the later rows have been checked for order. That does no harm
      // to the verdict: a misplaced row could make the search miss, but the same row fails the
      // order test too, so the answer is false either way.
      const CatalogueEntry* parent = find_entry(e.parent);
      // The parent must exist, be general and share the first digit: 86103 with parent 80002
      // passes, since both give 8. The null test has to stay first, as the other two read the row.
      if (parent == nullptr || !is_general(parent->code) || parent->code / 10000 != group) return false;
      // Status and canonical name belong to the general row alone, so a specific code cannot
      // contradict its parent there. The RPC number and the OAuth text are left free, and some
      // specific rows set them.
      if (e.http_status != 0 || !e.canonical_name.empty()) return false;
    }
  }
  return true;
}
// A row that breaks a rule stops the build here. The assertion does not name the row, so after an
// edit look first at the rows just added or moved.
static_assert(catalogue_is_sound());

// Ordinal to catalogue index, built once at compile time.
struct OrdinalIndex {
  // Indexed by ordinal, holding a row index. One byte is enough for 172 rows; past 256 rows both
  // this type and CatalogueEntry::ordinal have to be widened, because the cast in
  // make_ordinal_index would cut a larger index without a word. The initializer also lets the
  // constexpr function below declare the struct without a value.
  uint8_t entry[kErrorCatalogueSize] = {};
};
// Inverts the ordinal column: row 11 (code 11101) has ordinal 38, so entry[38] becomes 11. As the
// ordinals are unique and without gaps, each slot is written once and none keeps its initial 0 by
// accident.
constexpr OrdinalIndex make_ordinal_index() {
  OrdinalIndex index;
  for (size_t i = 0; i < std::size(kCatalogue); ++i) index.entry[kCatalogue[i].ordinal] = static_cast<uint8_t>(i);
  return index;
}
// A compile-time constant, so it is ready even for code that runs during static initialization
// elsewhere.
constexpr OrdinalIndex kOrdinalIndex = make_ordinal_index();

}  // namespace

// True for 0 as well, because "none" has a row; a caller that wants real errors only must test for
// 0 itself.
bool is_known_error_code(uint32_t code) { return find_entry(code) != nullptr; }

// The pointer refers to a string literal: it stays valid for the whole run and must not be freed.
// Code 0 gives "none", and a code without a row gives "unknown" and never null.
const char* error_name(ErrorCode code) {
  const CatalogueEntry* e = find_entry(static_cast<uint32_t>(code));
  return e != nullptr ? e->name.data() : "unknown";
}

// Same lifetime and fallback rule as error_name. The text is the row's own, so a specific code
// gives its specific message and not that of its parent.
const char* error_message(ErrorCode code) {
  const CatalogueEntry* e = find_entry(static_cast<uint32_t>(code));
  return e != nullptr ? e->message.data() : "unknown error";
}

// Returns by value what the pointer form below fills in; the rules for unknown codes are kept
// there, in one place.
ErrorProps error_props(ErrorCode code) {
  ErrorProps props;
  error_props(code, &props);
  return props;
}

// Resets the whole struct before the lookup, so a struct used for an earlier error keeps nothing
// of it, even when the new code is unknown. props must point to a valid object.
void error_props(ErrorCode code, ErrorProps* props) {
  *props = ErrorProps{};
  const CatalogueEntry* e = find_entry(static_cast<uint32_t>(code));
  // An unknown code and "none" both leave the defaults of ErrorProps, so the two cannot be told
  // apart from the result; is_known_error_code can tell them apart.
  if (e == nullptr || e->code == 0) return;
  // The first digit of the code, as in 31701 / 10000 = 3. Codes other than 0 have five digits, so
  // the value is 1 to 9 and fits the byte.
  props->group = static_cast<uint8_t>(e->code / 10000);
  // Copied as it stands, so a specific code gives 0 here. Nothing in this function follows the
  // parent; a caller that needs the status can ask again with props->parent, as 11301 leads to
  // 10002 and its 404.
  props->http_status = e->http_status;
  props->message = e->message;
  props->retry = e->retry;
  props->parent = e->parent;
  // An empty text in the row means "not given", and the default of ErrorProps then stays in place;
  // the OAuth text below works the same way. The numbers, in contrast, are copied even when they
  // are 0.
  if (!e->canonical_name.empty()) props->canonical_name = e->canonical_name;
  props->rpc_code = e->rpc_code;
  if (!e->oauth_error.empty()) props->oauth_error = e->oauth_error;
}

// Code 0 has ordinal 0, which is a real answer. Failure is told by kNoErrorOrdinal alone, so the
// result must be compared with that before it is used as a position.
uint64_t error_ordinal(uint32_t code) {
  const CatalogueEntry* e = find_entry(code);
  return e != nullptr ? e->ordinal : kNoErrorOrdinal;
}

// The reverse of error_ordinal. An ordinal past the table gives none, which is also the right
// answer for ordinal 0, so none alone does not show that the ordinal was out of range.
ErrorCode error_code_at_ordinal(uint64_t ordinal) {
  if (ordinal >= kErrorCatalogueSize) return ErrorCode::none;
  // Two steps: ordinal 38 gives row index 11, and that row holds code 11101. Reading
  // kCatalogue[38] directly would give another code, as the rows are in code order.
  return static_cast<ErrorCode>(kCatalogue[kOrdinalIndex.entry[ordinal]].code);
}

// Adding a code twice changes nothing, since the bit is only set. A code without a row is dropped
// silently, and the caller gets no sign of it.
void error_code_set_add(ErrorCodeSet* set, uint32_t code) {
  uint64_t ordinal = error_ordinal(code);
  // Must come before the write: the no-ordinal mark is not a bit position and would index the
  // words with a meaningless number.
  if (ordinal == kNoErrorOrdinal) return;
  // The ordinal splits into a word and a bit: 171 / 64 = 2 and 171 % 64 = 43, so code 17102 is bit
  // 43 of words[2]. The 1 has to be 64 bits wide, because shifting a plain int by 43 is undefined.
  set->words[ordinal / 64] |= uint64_t{1} << (ordinal % 64);
}

// Reads the same word and bit that error_code_set_add writes. A code without a row is never a
// member, which agrees with add dropping it. Membership is exact: a set holding 10002 does not
// contain its specific code 11301.
bool error_code_set_contains(const ErrorCodeSet& set, uint32_t code) {
  uint64_t ordinal = error_ordinal(code);
  if (ordinal == kNoErrorOrdinal) return false;
  return (set.words[ordinal / 64] >> (ordinal % 64)) & 1;
}

// Builds the set through error_code_set_add, so the order of the list does not matter, repeats are
// harmless and codes without a row are left out. Code none is not filtered: if listed, it sets bit
// 0 of the first word.
ErrorCodeSet error_code_set_of(std::initializer_list<ErrorCode> codes) {
  ErrorCodeSet set;
  for (ErrorCode code : codes) error_code_set_add(&set, code);
  return set;
}

}  // namespace zeq
