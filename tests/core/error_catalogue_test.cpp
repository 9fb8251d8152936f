/*
 * Holds one hand-written row per entry of the error catalogue and checks the lookup functions
 * against those rows. The first two tests work in opposite directions: each row must be answered
 * as written, and a sweep over the numbers 0 to 200000 must meet no known code that lacks a row.
 * Later tests check rules the entries keep among themselves, such as dense ordinals, parents
 * within the same group and the style of the messages. The last test builds on the ordinals,
 * because an ErrorCodeSet keeps one bit per ordinal. A new code therefore needs a row, an ordinal
 * that leaves no gap, and a wider mask in that last test.
 */
#include "core/error_catalogue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

namespace zeq {
namespace {

// The catalogue as published: typed apart from the engine's table so that a
// slip in either one shows here.
struct Expected {
  // The digits carry meaning. The ten-thousands digit is the group, and a thousands digit of 0
  // marks a general code: 10002 is general in group 1, while 11301 is a specific code of the same
  // group.
  uint32_t code;
  const char* name;
  // Equals code / 10000 in each row, so 26201 has group 2. Code 0 has group 0.
  uint8_t group;
  // Set on general codes only. A specific code has 0 here and its parent holds the status: 11301
  // has 0, its parent 10002 has 404.
  uint16_t http;
  // 0 means that repeating does not help. By the wording of the rows, 1 is repeat the call, 2
  // repeat the whole transaction (30005), 3 open the cursor, snapshot or connection again (30006).
  uint8_t retry;
  // 0 for a general code, otherwise the number of a general code in the same group. The tree is
  // one level deep, so a parent has no parent of its own.
  uint32_t parent;
  // Empty for specific codes and for general codes without a counterpart. The row of 90001 holds
  // two names in one string, parted by a space.
  const char* canonical;
  // Unlike the two fields above, this one may be set on a specific code too, and may differ from
  // the parent's: 26201 has invalid_grant, while its parent 20002 has invalid_client.
  const char* oauth;
  // Signed because the values in use are negative. Three rows have one (16101, 86102 and 86103);
  // the others hold 0 for none.
  int32_t rpc;
  // Position in a dense numbering from 0, which does not follow the order of the codes: 41001 has
  // ordinal 37 and 11101 has 38.
  uint64_t ordinal;
  // A null here skips only the comparison of the wording. The message itself must still exist and
  // keep the style rules tested further down.
  const char* message;  // null where the wording is ours
};

// Rows are sorted by code, not by ordinal. No test depends on their order, but a code may stand
// here only once: a second row with the same code would repeat its ordinal and fail the
// permutation test.
const Expected kExpected[] = {
    {0, "none", 0, 0, 0, 0, "", "", 0, 0, nullptr},
    {10001, "invalid_argument", 1, 400, 0, 0, "INVALID_ARGUMENT", "", 0, 1, "the request is wrong"},
    {10002, "not_found", 1, 404, 0, 0, "NOT_FOUND", "", 0, 2, "not found"},
    {10003, "already_exists", 1, 409, 0, 0, "ALREADY_EXISTS", "", 0, 3, "already exists"},
    {10004, "invalid_value", 1, 422, 0, 0, "OUT_OF_RANGE", "", 0, 4,
     "the value does not pass a rule: its type, its range or a constraint"},
    {10005, "malformed_input", 1, 400, 0, 0, "", "", 0, 5, "the text does not parse"},
    {10006, "incomplete_input", 1, 400, 0, 0, "", "", 0, 6, "the input ended before its end"},
    {10007, "wrong_state", 1, 409, 0, 0, "FAILED_PRECONDITION", "", 0, 7, "the operation is not allowed in this state"},
    {10008, "too_large", 1, 413, 0, 0, "", "", 0, 8, "the request or the value exceeds a fixed limit"},
    {10009, "buffer_too_small", 1, 400, 0, 0, "", "", 0, 9,
     "the answer does not fit the buffer given: pass a larger one"},
    {10010, "file_not_found", 1, 404, 0, 0, "", "", 0, 10, "no such file or folder: check the path"},
    {20001, "access_denied", 2, 403, 0, 0, "PERMISSION_DENIED", "access_denied", 0, 11, "no right to do this"},
    {20002, "unauthenticated", 2, 401, 0, 0, "UNAUTHENTICATED", "invalid_client", 0, 12,
     "not signed in, or the credentials were not accepted"},
    {20003, "credentials_expired", 2, 401, 0, 0, "", "invalid_grant", 0, 13,
     "the session, token or key has expired: sign in again or renew it"},
    {20004, "read_only", 2, 403, 0, 0, "", "access_denied", 0, 14, "the target is read-only"},
    {30001, "service_unavailable", 3, 503, 1, 0, "UNAVAILABLE", "", 0, 15, "temporarily unavailable: repeat the call"},
    {30002, "busy", 3, 503, 1, 0, "", "", 0, 16, "busy with another: repeat the call later"},
    {30003, "throttled", 3, 429, 1, 0, "", "", 0, 17, "too often: repeat the call later"},
    {30004, "timeout", 3, 504, 1, 0, "DEADLINE_EXCEEDED", "", 0, 18, "the time allowed ran out: repeat the call"},
    {30005, "transaction_conflict", 3, 409, 2, 0, "ABORTED", "", 0, 19,
     "another transaction got there first: repeat the transaction"},
    {30006, "stale_handle", 3, 409, 3, 0, "", "", 0, 20,
     "the cursor, snapshot or connection fell behind: open it again"},
    {40001, "resource_exhausted", 4, 503, 0, 0, "RESOURCE_EXHAUSTED", "temporarily_unavailable", 0, 21,
     "out of a resource"},
    {40002, "out_of_memory", 4, 503, 0, 0, "", "temporarily_unavailable", 0, 22, "out of memory"},
    {40003, "disk_full", 4, 507, 0, 0, "", "server_error", 0, 23, "the disk is full: what was saved is intact"},
    {40004, "limit_reached", 4, 503, 0, 0, "", "temporarily_unavailable", 0, 24,
     "a configured limit is reached: raise it"},
    {50001, "system_error", 5, 500, 0, 0, "", "", 0, 25, "a system call failed"},
    {50002, "io_error", 5, 500, 0, 0, "", "", 0, 26, "the device or the file could not be read or written"},
    {50003, "host_unreachable", 5, 502, 0, 0, "", "", 0, 27,
     "the host cannot be reached: its name does not resolve, or there is no route"},
    {50004, "dependency_missing", 5, 500, 0, 0, "", "", 0, 28,
     "a part of the environment is missing: a library, certificates, a settings directory"},
    {50005, "tls_error", 5, 502, 0, 0, "", "", 0, 29, "the TLS handshake failed, or the certificate was rejected"},
    {50006, "protocol_error", 5, 502, 0, 0, "", "", 0, 30, "the other side did not follow the protocol"},
    {60001, "cancelled", 6, 499, 0, 0, "CANCELLED", "access_denied", 0, 31, "cancelled on request"},
    {70001, "corrupted", 7, 500, 0, 0, "DATA_LOSS", "server_error", 0, 32,
     "the data is damaged: restore it from a copy"},
    {70002, "derived_inconsistent", 7, 500, 0, 0, "", "server_error", 0, 33,
     "a derived structure disagrees with the data: rebuild it"},
    {80001, "unsupported", 8, 501, 0, 0, "UNIMPLEMENTED", "invalid_request", 0, 34,
     "not supported by this version or build"},
    {80002, "version_mismatch", 8, 501, 0, 0, "", "invalid_request", 0, 35,
     "the version of the file, the protocol or the peer is incompatible"},
    {90001, "internal_error", 9, 500, 0, 0, "INTERNAL UNKNOWN", "", 0, 36, "a bug of our own code"},
    {11101, "not_zeq_file", 1, 0, 0, 10001, "", "", 0, 38, "the file is not a ZEQ database"},
    {11301, "table_not_found", 1, 0, 0, 10002, "", "", 0, 42, "no such table"},
    {11302, "column_not_found", 1, 0, 0, 10002, "", "", 0, 43, "no such column"},
    {11303, "table_exists", 1, 0, 0, 10003, "", "", 0, 44, nullptr},
    {11304, "column_exists", 1, 0, 0, 10003, "", "", 0, 45, "a column with this name already exists"},
    {11305, "too_many_columns", 1, 0, 0, 10008, "", "", 0, 46, "a table holds at most 64 columns"},
    {11306, "id_type", 1, 0, 0, 10001, "", "", 0, 47, "the 'id' column must have type number"},
    {11307, "reserved_name", 1, 0, 0, 10001, "", "", 0, 48,
     "reserved word cannot be used as a table or column name (rename it, e.g. add a suffix)"},
    {11308, "link_suffix", 1, 0, 0, 10004, "", "", 0, 49,
     "a link column name ends in _link, and only a link column name does"},
    {11309, "unique_type", 1, 0, 0, 10001, "", "", 0, 50, nullptr},
    {11310, "column_kind_limit", 1, 0, 0, 10008, "", "", 0, 51,
     "the table already has the most columns of this kind it may hold (blob, vector)"},
    {11311, "view_name_prefix", 1, 0, 0, 10001, "", "", 0, 52,
     "the 'view_' name prefix is reserved: a view's name MUST start with view_, a table's name must NOT"},
    {11312, "id_rows_unnumbered", 1, 0, 0, 10001, "", "", 0, 53,
     "an id without [autoincrement] cannot join a table that has rows: they would have no number and no way to get one — write [autoincrement] (the rows get numbers) or add the id while the table is empty"},
    {11401, "type_mismatch", 1, 0, 0, 10004, "", "", 0, 54, "the value does not fit the column type"},
    {11402, "row_too_large", 1, 0, 0, 10008, "", "", 0, 55, "the row does not fit a page"},
    {11403, "blob_too_large", 1, 0, 0, 10008, "", "", 0, 56,
     "the value is larger than the blob column holds (8190 bytes)"},
    {11404, "blob_overflow", 1, 0, 0, 10008, "", "", 0, 57, nullptr},
    {11405, "arithmetic_error", 1, 0, 0, 10004, "", "", 0, 58,
     "arithmetic error: division by zero or a result out of range"},
    {11406, "conversion_error", 1, 0, 0, 10004, "", "", 0, 59, "a value could not be converted"},
    {11407, "required_missing", 1, 0, 0, 10004, "", "", 0, 60, nullptr},
    {11408, "range_reversed", 1, 0, 0, 10004, "", "", 0, 61,
     "a range ends before it starts: its end is less than its start"},
    {11501, "link_not_found", 1, 0, 0, 10002, "", "", 0, 62, nullptr},
    {11502, "reference_exists", 1, 0, 0, 10007, "", "", 0, 63, nullptr},
    {11503, "link_target_missing", 1, 0, 0, 10004, "", "", 0, 64, nullptr},
    {11504, "link_exists", 1, 0, 0, 10003, "", "", 0, 65, nullptr},
    {11505, "table_referenced", 1, 0, 0, 10007, "", "", 0, 66, nullptr},
    {11506, "link_required", 1, 0, 0, 10001, "", "", 0, 67, nullptr},
    {12001, "not_a_query", 1, 0, 0, 10001, "", "", 0, 71, nullptr},
    {12002, "preview_forbidden", 1, 0, 0, 10007, "", "", 0, 72, "a preview runs queries only: no DDL and no into"},
    {12003, "not_ddl", 1, 0, 0, 10001, "", "", 0, 73,
     "a DDL command was expected (table/…, index/…, view/…), another statement came: run it with zeq_dsl_exec"},
    {12101, "invalid_identifier", 1, 0, 0, 10005, "", "", 0, 74,
     "invalid identifier (use latin letters, digits and internal '-')"},
    {12102, "unterminated_string", 1, 0, 0, 10005, "", "", 0, 75, nullptr},
    {12103, "unterminated_block", 1, 0, 0, 10005, "", "", 0, 76, nullptr},
    {12104, "missing_refinement", 1, 0, 0, 10001, "", "", 0, 77, nullptr},
    {12105, "conflicting_refinement", 1, 0, 0, 10001, "", "", 0, 78, nullptr},
    {12106, "duplicate_refinement", 1, 0, 0, 10001, "", "", 0, 79, nullptr},
    {12107, "empty_required_block", 1, 0, 0, 10001, "", "", 0, 80, nullptr},
    {12108, "arity_mismatch", 1, 0, 0, 10001, "", "", 0, 81, nullptr},
    {12109, "separator_spacing", 1, 0, 0, 10005, "", "", 0, 82,
     "';;' ends a transaction and must stand apart: put an empty line above and below it (statements of ONE transaction need no separator, one per line)"},
    {12110, "not_equal_spelling", 1, 0, 0, 10005, "", "", 0, 83,
     "not-equal is written != in ZEQ (<> is the SQL spelling)"},
    {12111, "import_not_zeq", 1, 0, 0, 10001, "", "", 0, 84, nullptr},
    {12112, "statement_same_line", 1, 0, 0, 10005, "", "", 0, 85,
     "each statement starts on a new line (the verbs of one statement may share a line)"},
    {12201, "ambiguous_column", 1, 0, 0, 10001, "", "", 0, 86, nullptr},
    {12202, "unknown_verb", 1, 0, 0, 10001, "", "", 0, 87, nullptr},
    {12203, "unknown_function", 1, 0, 0, 10001, "", "", 0, 88, nullptr},
    {12204, "unknown_refinement", 1, 0, 0, 10001, "", "", 0, 89, nullptr},
    {12205, "link_not_a_value", 1, 0, 0, 10001, "", "", 0, 90, nullptr},
    {12206, "ambiguous_link", 1, 0, 0, 10001, "", "", 0, 91, nullptr},
    {12302, "type_conflict", 1, 0, 0, 10001, "", "", 0, 93, nullptr},
    {12303, "invalid_number", 1, 0, 0, 10005, "", "", 0, 94, nullptr},
    {12304, "invalid_date", 1, 0, 0, 10004, "", "", 0, 95,
     "this date or time does not exist — month 1-12, day within that month (29 February only in a leap year), hour 0-23, minute and second 0-59"},
    {12305, "malformed_date", 1, 0, 0, 10005, "", "", 0, 96, "date components must be zero-padded (YYYY-MM-DD)"},
    {12306, "number_precision", 1, 0, 0, 10004, "", "", 0, 97,
     "number literal wider than 16 significant digits (number is Decimal64: 16 exact digits) — store such keys as text, round a measurement yourself"},
    {12307, "invalid_escape", 1, 0, 0, 10005, "", "", 0, 98, nullptr},
    {12308, "bad_time_zone", 1, 0, 0, 10004, "", "", 0, 99,
     "a time zone is \"UTC\", \"+HH:MM\" or \"-HH:MM\" within -12:00 .. +14:00 (minutes 00, 15, 30 or 45): database/zone \"+03:00\""},
    {12401, "missing_else", 1, 0, 0, 10001, "", "", 0, 100, nullptr},
    {12402, "empty_predicate", 1, 0, 0, 10001, "", "", 0, 101, nullptr},
    {12403, "join_condition", 1, 0, 0, 10001, "", "", 0, 102, nullptr},
    {12404, "missing_then", 1, 0, 0, 10005, "", "", 0, 103, nullptr},
    {12405, "mixed_and_or", 1, 0, 0, 10001, "", "", 0, 104, nullptr},
    {12406, "attach_duplicate_table", 1, 0, 0, 10001, "", "", 0, 105, nullptr},
    {12501, "ambiguous_order", 1, 0, 0, 10004, "", "", 0, 106, nullptr},
    {12502, "aggregate_outside_reduce", 1, 0, 0, 10001, "", "", 0, 107, nullptr},
    {12503, "missing_sort_direction", 1, 0, 0, 10001, "", "", 0, 108, nullptr},
    {12504, "group_without_reduce", 1, 0, 0, 10001, "", "", 0, 109, nullptr},
    {12505, "column_not_in_group", 1, 0, 0, 10001, "", "", 0, 110, nullptr},
    {12506, "invalid_offset", 1, 0, 0, 10004, "", "", 0, 111, "step:/limit: must be a positive integer literal"},
    {12507, "too_many_conditions", 1, 0, 0, 10008, "", "", 0, 112, nullptr},
    {12508, "pivot_without_group", 1, 0, 0, 10001, "", "", 0, 113, nullptr},
    {12509, "pivot_unknown_key", 1, 0, 0, 10001, "", "", 0, 114, nullptr},
    {12510, "pivot_unknown_cell", 1, 0, 0, 10001, "", "", 0, 115, nullptr},
    {12511, "pivot_too_many_columns", 1, 0, 0, 10008, "", "", 0, 116,
     "pivot would produce too many columns (limit 64)"},
    {12512, "pivot_empty", 1, 0, 0, 10001, "", "", 0, 117, nullptr},
    {12513, "window_misplaced", 1, 0, 0, 10001, "", "", 0, 118, nullptr},
    {12514, "window_k_not_literal", 1, 0, 0, 10004, "", "", 0, 119,
     "the moving-avg/moving-sum window size K must be a positive integer literal, e.g. moving-avg(x, 3)"},
    {12515, "window_requires_order", 1, 0, 0, 10001, "", "", 0, 120, nullptr},
    {12516, "count_needs_condition", 1, 0, 0, 10001, "", "", 0, 121, nullptr},
    {12517, "diff_too_wide", 1, 0, 0, 10008, "", "", 0, 122,
     "a diff shown whole has more than 64 columns (each compared column gives left.x, right.x and diff.x): show the ones to see — diff a b [k] show [k diff_status diff_cols left.x right.x] — or narrow the sides with [from t show [...]]"},
    {12518, "condition_compared", 1, 0, 0, 10001, "", "", 0, 123, nullptr},
    {12519, "not_before_flag", 1, 0, 0, 10001, "", "", 0, 124, nullptr},
    {12601, "missing_where_or_all", 1, 0, 0, 10001, "", "", 0, 125, nullptr},
    {12602, "incompatible_schema", 1, 0, 0, 10001, "", "", 0, 126, nullptr},
    {12603, "missing_unique_key", 1, 0, 0, 10001, "", "", 0, 127, nullptr},
    {12604, "duplicate_setword", 1, 0, 0, 10001, "", "", 0, 128, nullptr},
    {12605, "into_self_target", 1, 0, 0, 10001, "", "", 0, 129, nullptr},
    {12606, "system_table_not_writable", 1, 0, 0, 10001, "", "", 0, 130,
     "system tables are read-only to ZEQ: _history is written through its own API (zeq_history_*), not by change/delete"},
    {12607, "mutation_not_table_rows", 1, 0, 0, 10001, "", "", 0, 131, nullptr},
    {12608, "change_two_tables", 1, 0, 0, 10001, "", "", 0, 132, nullptr},
    {12609, "change_ambiguous_match", 1, 0, 0, 10004, "", "", 0, 133, nullptr},
    {12610, "mutation_at_end", 1, 0, 0, 10001, "", "", 0, 134, nullptr},
    {12611, "mutation_wrong_table", 1, 0, 0, 10001, "", "", 0, 135, nullptr},
    {12612, "id_change", 1, 0, 0, 10001, "", "", 0, 136,
     "an id is never changed: links and hosts hold it — leave id out of change (a host renumbers a row with zeq_reassign_id)"},
    {12701, "unknown_column_type", 1, 0, 0, 10001, "", "", 0, 137,
     "unknown column type — expected number, bool, text, date, time, datetime, geo-point, blob or link"},
    {12702, "duplicate_section", 1, 0, 0, 10001, "", "", 0, 138, nullptr},
    {12703, "text_no_subtype", 1, 0, 0, 10001, "", "", 0, 139,
     "text has no subtypes: write text (its storage starts at 16 bytes and grows by itself up to 1024; longer content is a blob)"},
    {12801, "view_body_invalid", 1, 0, 0, 10001, "", "", 0, 140, nullptr},
    {12802, "view_expansion_limit", 1, 0, 0, 10001, "", "", 0, 141,
     "too many nested view expansions (view cycle a→b→a, or nesting too deep)"},
    {12803, "view_not_writable", 1, 0, 0, 10001, "", "", 0, 142, nullptr},
    {12804, "watch_body_invalid", 1, 0, 0, 10001, "", "", 0, 143,
     "a watch body is `from <table> where [<condition>]` over the table's own row: no sub-query, window, neighbour, clock or view"},
    {12805, "watch_needs_id", 1, 0, 0, 10001, "", "", 0, 144, nullptr},
    {13201, "source_malformed", 1, 0, 0, 10005, "", "", 0, 146, "the source file does not parse in its format"},
    {13301, "encoding_error", 1, 0, 0, 10004, "", "", 0, 147, nullptr},
    {13401, "column_mapping", 1, 0, 0, 10001, "", "", 0, 148, nullptr},
    {13501, "key_conflict", 1, 0, 0, 10003, "", "", 0, 149, nullptr},
    {15201, "unknown_operation", 1, 0, 0, 10001, "", "", 0, 152, nullptr},
    {15202, "no_database", 1, 0, 0, 10007, "", "", 0, 153, nullptr},
    {15302, "model_refused", 1, 0, 0, 10001, "", "", 0, 156, nullptr},
    {15401, "no_model", 1, 0, 0, 10007, "", "", 0, 157, nullptr},
    {15501, "translation_failed", 1, 0, 0, 10001, "", "", 0, 158, nullptr},
    {16101, "header_mismatch", 1, 0, 0, 10001, "", "", -32020, 161, nullptr},
    {16301, "scope_invalid", 1, 0, 0, 10001, "", "invalid_scope", 0, 167, nullptr},
    {17101, "rule_malformed", 1, 0, 0, 10005, "", "", 0, 170, "the colour rule does not parse"},
    {17102, "rule_too_long", 1, 0, 0, 10008, "", "", 0, 171, "the colour rule is too long"},
    {25101, "policy_refused", 2, 0, 0, 20001, "", "", 0, 151, nullptr},
    {25701, "approval_required", 2, 0, 0, 20001, "", "", 0, 159, nullptr},
    {25702, "approval_denied", 2, 0, 0, 20001, "", "", 0, 160, nullptr},
    {26201, "grant_invalid", 2, 0, 0, 20002, "", "invalid_grant", 0, 164, nullptr},
    {26302, "scope_insufficient", 2, 0, 0, 20001, "", "insufficient_scope", 0, 168, nullptr},
    {26303, "client_not_allowed", 2, 0, 0, 20001, "", "unauthorized_client", 0, 169, nullptr},
    {31601, "stale_cursor", 3, 0, 3, 30006, "", "", 0, 68,
     "the schema changed, or another commit was brought in, since this cursor was opened: open it again"},
    {31602, "snapshot_too_old", 3, 0, 3, 30006, "", "", 0, 69,
     "this cursor's snapshot was let go to keep old snapshots within the handle's memory budget: open it again"},
    {31701, "lock_timeout", 3, 0, 1, 30002, "", "", 0, 70,
     "waited too long for another writer: commit or roll back its transaction and retry"},
    {35301, "model_answer_invalid", 3, 0, 1, 30001, "", "", 0, 155, nullptr},
    {41001, "query_budget_exceeded", 4, 0, 0, 40004, "", "", 0, 37,
     "the statement read more rows than its budget allows: narrow it or raise the budget"},
    {41201, "file_size_limit", 4, 0, 0, 40001, "", "", 0, 41, nullptr},
    {54101, "address_in_use", 5, 0, 0, 50001, "", "", 0, 150, nullptr},
    {55203, "tool_error", 5, 0, 0, 50001, "", "", 0, 154, nullptr},
    {81102, "unsupported_page_size", 8, 0, 0, 80001, "", "", 0, 39, nullptr},
    {81103, "unsupported_column_type", 8, 0, 0, 80001, "", "", 0, 40,
     "the file holds a column of a type this build does not store (big_number is reserved; a higher code is a later format) — the file is whole, open it with a build that knows the type"},
    {82301, "unsupported_interval", 8, 0, 0, 80001, "", "", 0, 92,
     "calendar intervals (years, months, weeks, quarters) do not exist: their length varies — use d, h, m, s, or compare year-of / month-of"},
    {82901, "macro_reserved", 8, 0, 0, 80001, "", "", 0, 145,
     "'{' and '}' are reserved for macro parameters (macros are not implemented in this version)"},
    {86102, "client_capability_missing", 8, 0, 0, 80001, "", "", -32021, 162, nullptr},
    {86103, "protocol_version", 8, 0, 0, 80002, "", "", -32022, 163, nullptr},
    {86202, "grant_type_unsupported", 8, 0, 0, 80001, "", "unsupported_grant_type", 0, 165, nullptr},
    {86203, "response_type_unsupported", 8, 0, 0, 80001, "", "unsupported_response_type", 0, 166, nullptr},
};

// Turns a view into a string so that it is compared by content and printed readably on failure. A
// view with null data becomes an empty string, which is why the row of code 0 can expect "" for
// its names.
std::string text(std::string_view view) { return std::string(view); }

// Looks up each row by its number and compares each property with the column typed above. It also
// ties together the two ways to reach the same data: by code or by ordinal, and by returned or
// filled ErrorProps.
TEST(ErrorCatalogue, EveryEntryMatchesThePublishedTable) {
  // Comes first and stops the test on a difference. The loop visits only what is listed here, so
  // an entry added to the catalogue without a row would otherwise pass unseen.
  ASSERT_EQ(std::size(kExpected), kErrorCatalogueSize);
  for (const Expected& e : kExpected) {
    // Adds the code to each failure message below, since the checks themselves do not say which
    // row they belong to.
    SCOPED_TRACE(e.code);
    ErrorCode code = static_cast<ErrorCode>(e.code);
    EXPECT_TRUE(is_known_error_code(e.code));
    EXPECT_STREQ(error_name(code), e.name);
    // Together with the next check this is a round trip: 11301 gives ordinal 42, and ordinal 42
    // must give back table_not_found.
    EXPECT_EQ(error_ordinal(e.code), e.ordinal);
    EXPECT_EQ(error_code_at_ordinal(e.ordinal), code);
    // Rows without a wording leave the catalogue free to choose its own text.
    if (e.message != nullptr) {
      EXPECT_STREQ(error_message(code), e.message);
    }
    ErrorProps p = error_props(code);
    EXPECT_EQ(p.group, e.group);
    EXPECT_EQ(p.http_status, e.http);
    EXPECT_EQ(p.retry, e.retry);
    EXPECT_EQ(p.parent, e.parent);
    EXPECT_EQ(text(p.canonical_name), e.canonical);
    EXPECT_EQ(text(p.oauth_error), e.oauth);
    EXPECT_EQ(p.rpc_code, e.rpc);
    // Code 0 is left out because its two answers differ by design of the interface: the property
    // is an empty view, while error_message returns "no error".
    if (e.code != 0) {
      EXPECT_EQ(text(p.message), error_message(code));
    }
    // The filling form and the returning form agree.
    ErrorProps filled;
    // No row has group 99, so a call that left the struct untouched would fail the comparison of
    // groups below.
    filled.group = 99;
    error_props(code, &filled);
    EXPECT_EQ(filled.group, p.group);
    // Compares contents, not pointers, so the two forms may point at different copies of the text.
    EXPECT_EQ(text(filled.message), text(p.message));
  }
}

// The opposite direction to the test above: goes through numbers instead of rows, to find a code
// the catalogue knows and the rows do not list.
TEST(ErrorCatalogue, NoOtherNumberIsKnown) {
  std::set<uint32_t> listed;
  for (const Expected& e : kExpected) listed.insert(e.code);
  uint32_t known = 0;
  // The highest code listed is 90001, so the range covers each five-digit number and about as many
  // again beyond them.
  for (uint32_t n = 0; n <= 200000; ++n) {
    if (!is_known_error_code(n)) {
      // An unknown number must give the sentinel and not some usable ordinal, because an ordinal
      // is an index: a wrong one would quietly stand for another error.
      EXPECT_EQ(error_ordinal(n), kNoErrorOrdinal) << n;
      continue;
    }
    ++known;
    // Being listed is checked for each number, and the total after the loop. Both are needed: the
    // first alone would miss a code that the lookup no longer knows, the second alone a code
    // swapped for another.
    EXPECT_TRUE(listed.count(n)) << n;
  }
  EXPECT_EQ(known, kErrorCatalogueSize);
}

// Picks numbers by the way they could be mistaken for codes. 12301 and 11201 fall in gaps between
// listed codes, 10000 and 10011 lie just outside the run 10001 to 10010, and 99999 and 100000 are
// past the last code. The casts of negative numbers wrap to values near the top of the range,
// -10001 to 4294957295, which the sweep above does not reach.
TEST(ErrorCatalogue, NumbersOutsideTheCatalogue) {
  const uint32_t unknown[] = {12301,
                              11201,
                              10000,
                              10011,
                              99999,
                              1,
                              100000,
                              0xFFFFFFFFu,
                              static_cast<uint32_t>(-10001),
                              static_cast<uint32_t>(-40002)};
  for (uint32_t n : unknown) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(is_known_error_code(n));
    EXPECT_EQ(error_ordinal(n), kNoErrorOrdinal);
    // Callers must not rely on it, but a stray number is still answered safely.
    ErrorCode code = static_cast<ErrorCode>(n);
    // The fallback is a fixed text and not a null pointer, so a log line can print the result of
    // any number without a check.
    EXPECT_STREQ(error_name(code), "unknown");
    EXPECT_STREQ(error_message(code), "unknown error");
    // Group 0 is also the group of ErrorCode::none. The group alone therefore does not tell an
    // unknown number from success; is_known_error_code does.
    EXPECT_EQ(error_props(code).group, 0);
  }
  // A host's negated code is known once negated back.
  int32_t returned = -static_cast<int32_t>(ErrorCode::out_of_memory);
  // Here returned is -40002, which as an unsigned number is 4294927294. The lookup does not drop
  // the sign by itself, so a caller must negate before asking.
  EXPECT_FALSE(is_known_error_code(static_cast<uint32_t>(returned)));
  EXPECT_TRUE(is_known_error_code(static_cast<uint32_t>(-returned)));
  // The size is one past the last ordinal: with 172 entries the ordinals end at 171. Asking for
  // 172 must yield none and must not read beyond the table.
  EXPECT_EQ(error_code_at_ordinal(kErrorCatalogueSize), ErrorCode::none);
  // Feeding the sentinel back yields none as well, so an unknown code taken to its ordinal and
  // back ends as none and not as its own number.
  EXPECT_EQ(error_code_at_ordinal(kNoErrorOrdinal), ErrorCode::none);
}

// Zero is a full entry of the catalogue, with a name, a message and an ordinal, although it stands
// for no error. Its properties are all zero or empty.
TEST(ErrorCatalogue, CodeZero) {
  EXPECT_TRUE(is_known_error_code(0u));
  EXPECT_STREQ(error_name(ErrorCode::none), "none");
  EXPECT_STREQ(error_message(ErrorCode::none), "no error");
  // Ordinal 0 belongs to none, so 0 cannot serve as the mark for an unknown code; kNoErrorOrdinal
  // exists for that.
  EXPECT_EQ(error_ordinal(ErrorCode::none), 0u);
  ErrorProps p = error_props(ErrorCode::none);
  EXPECT_EQ(p.group, 0);
  EXPECT_EQ(p.http_status, 0);
  EXPECT_EQ(p.retry, 0);
  EXPECT_EQ(p.parent, 0u);
  EXPECT_EQ(p.rpc_code, 0);
  // Stricter than the check for emptiness below it: a view of "" would be empty too, but its data
  // would not be null. Code that hands data() on as a C string has to expect null for code 0.
  EXPECT_EQ(p.message.data(), nullptr);
  EXPECT_TRUE(p.message.empty());
  EXPECT_TRUE(p.canonical_name.empty());
  EXPECT_TRUE(p.oauth_error.empty());
}

// Proves that the ordinals are exactly 0 to size - 1 with none used twice. As many distinct
// numbers as there are entries, with the lowest 0 and the highest size - 1, leave no room for a
// gap.
TEST(ErrorCatalogue, OrdinalsArePermutationInDeclarationOrder) {
  std::set<uint64_t> seen;
  // insert reports false in second when the number is already there, so the message names the
  // later of two codes that share an ordinal.
  for (const Expected& e : kExpected) EXPECT_TRUE(seen.insert(error_ordinal(e.code)).second) << e.code;
  EXPECT_EQ(seen.size(), kErrorCatalogueSize);
  // A std::set is sorted, so begin and rbegin are the lowest and the highest ordinal.
  EXPECT_EQ(*seen.begin(), 0u);
  EXPECT_EQ(*seen.rbegin(), kErrorCatalogueSize - 1);
  // The ordinals are 37 and 38 although the codes are 41001 and 11101. Deriving an ordinal from
  // the sorted codes would break this.
  EXPECT_LT(error_ordinal(ErrorCode::query_budget_exceeded), error_ordinal(ErrorCode::not_zeq_file));
  EXPECT_EQ(error_ordinal(ErrorCode::invalid_argument), 1u);
  // The 36 general codes take the ordinals 1 to 36, so the specific codes begin at 37.
  EXPECT_EQ(error_ordinal(ErrorCode::internal_error), 36u);
}

// Checks the rules between entries rather than their values: what a general code must have, what a
// specific code must leave to its parent, and where a retry hint may appear.
TEST(ErrorCatalogue, ParentsAndRetryFollowTheGroups) {
  for (const Expected& e : kExpected) {
    // By the arithmetic below 0 would count as general, and its status of 0 would then fail.
    if (e.code == 0) continue;
    SCOPED_TRACE(e.code);
    ErrorProps p = error_props(static_cast<ErrorCode>(e.code));
    // 30002 / 1000 is 30, which ends in 0, so the code is general. 31701 / 1000 is 31, which ends
    // in 1, so it is specific.
    bool general = (e.code / 1000) % 10 == 0;
    if (general) {
      EXPECT_EQ(p.parent, 0u);
      EXPECT_NE(p.http_status, 0);
    } else {
      // Stops the test if the parent is unknown. A parent of 0 passes here and in the next check,
      // because 0 is a known code; the comparison of groups after them is what catches a missing
      // parent.
      ASSERT_TRUE(is_known_error_code(p.parent));
      EXPECT_EQ((p.parent / 1000) % 10, 0u) << "parent is not a general code";
      EXPECT_EQ(p.parent / 10000, e.code / 10000) << "parent of another group";
      // A specific code must not carry a status or a canonical name itself, so these have one
      // source, the parent. The OAuth name is not checked here because specific codes may have
      // their own.
      EXPECT_EQ(p.http_status, 0);
      EXPECT_TRUE(p.canonical_name.empty());
    }
    // Works one way only: a retry hint demands group 3, but an entry of group 3 without a hint
    // would pass.
    if (p.retry != 0) {
      EXPECT_EQ(p.group, 3);
    }
  }
  // Fixed samples that do not depend on the rows: 31701 must lead to 30002, and 41201 to 40001.
  EXPECT_EQ(error_props(ErrorCode::lock_timeout).parent, 30002u);
  EXPECT_EQ(error_props(ErrorCode::file_size_limit).parent, 40001u);
  EXPECT_EQ(text(error_props(ErrorCode::internal_error).canonical_name), "INTERNAL UNKNOWN");
  // 8 + 1 + 7 characters. The view has to span both names and the space, without the terminator.
  EXPECT_EQ(error_props(ErrorCode::internal_error).canonical_name.size(), 16u);
}

// Checks the form of the messages so that they can be put into a longer line: one line, no capital
// at the start, no full stop or space at the end. It reads them from the catalogue, so rows with a
// null wording are covered too.
TEST(ErrorCatalogue, MessagesAreWrittenInTheCatalogueManner) {
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.code);
    const char* message = error_message(static_cast<ErrorCode>(e.code));
    size_t length = std::strlen(message);
    // Must be an ASSERT: for an empty message length - 1 would wrap round, and the checks below
    // would read outside the text.
    ASSERT_GT(length, 0u);
    EXPECT_NE(message[length - 1], '.');
    // isupper is defined only for values of unsigned char and EOF, so a plain char with a negative
    // value must be cast first. A message that starts with a quote or another sign passes, as only
    // capitals are refused.
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(message[0])));
    EXPECT_EQ(std::strchr(message, '\n'), nullptr);
    EXPECT_NE(message[0], ' ');
    EXPECT_NE(message[length - 1], ' ');
  }
}

// A set stores its members as bits: the ordinal divided by 64 picks the word, the remainder the
// bit. The test checks the layout itself and not just the answers, so changing an ordinal used
// here changes the expected bits.
TEST(ErrorCodeSet, MembershipByOrdinal) {
  ErrorCodeSet set = error_code_set_of(
      {ErrorCode::none, ErrorCode::out_of_memory, ErrorCode::link_target_missing, ErrorCode::rule_too_long});
  // Ordinals 64 (11503) and 171 (17102) sit at the start of word 1 and bit 43 of word 2.
  EXPECT_EQ(set.words[1] & 1, 1u);
  // 171 - 2 * 64 = 43.
  EXPECT_EQ((set.words[2] >> 43) & 1, 1u);
  // ErrorCode::none is a member like the others, with ordinal 0 and so bit 0 of word 0. An empty
  // set does not contain it.
  EXPECT_EQ(set.words[0] & 1, 1u);
  EXPECT_TRUE(error_code_set_contains(set, ErrorCode::out_of_memory));
  EXPECT_TRUE(error_code_set_contains(set, ErrorCode::rule_too_long));
  // disk_full has ordinal 23, the bit next to out_of_memory with 22, so a shift that is off by one
  // shows here.
  EXPECT_FALSE(error_code_set_contains(set, ErrorCode::disk_full));
  ErrorCodeSet before = set;
  // These numbers have no ordinal and thus no bit. Adding them must do nothing; the comparison
  // with the earlier copy covers each word, so a stray bit anywhere is found.
  error_code_set_add(&set, 12301u);
  error_code_set_add(&set, 0xFFFFFFFFu);
  EXPECT_EQ(std::memcmp(&before, &set, sizeof(set)), 0);
  EXPECT_FALSE(error_code_set_contains(set, 12301u));
  // Has to begin with no bits set. A bit left over above the last ordinal would show in the check
  // of word 2.
  ErrorCodeSet all;
  for (const Expected& e : kExpected) error_code_set_add(&all, e.code);
  EXPECT_EQ(all.words[0], ~uint64_t{0});
  EXPECT_EQ(all.words[1], ~uint64_t{0});
  // 172 entries fill two words of 64 and 44 bits of the third; the upper 20 bits stay clear. Each
  // code added to the catalogue makes this mask one bit wider.
  EXPECT_EQ(all.words[2], (uint64_t{1} << 44) - 1);
}

}  // namespace
}  // namespace zeq
