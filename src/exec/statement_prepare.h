// Statement preparation: a parsed statement made ready to run against an
// open database. Literals are settled in the handle's zone, constant item and
// insert values are evaluated once, names are resolved through the engine's
// schema provider, static limits are checked and computed columns bound.
// Also the ExecContext every statement run starts from, and the small text
// tests of the runners (the preview word, the automatic take of a preview,
// whether a text is a table/fill, the texts of saved definitions, a view's
// body).
//
// Threads: under the handle's exclusive lock held by the caller; the zone is
// the calling thread's minute offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eval/eval_records.h"
#include "handle/handle.h"
#include "lang/parse/statement.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

inline constexpr uint64_t kPreviewTakeRows = 1000;
inline constexpr uint32_t kInsertChunkRows = 1024;

// 0, or the negated code (also stored in the handle). The result record,
// when given, receives the resolver's outcome.
int32_t prepare_resolved_statement(DatabaseHandle* handle, Statement* statement, ResolveResult* result);

// Fills the context for a statement run on the handle and returns it. With a
// transaction open the handle's overlay hooks are (re)filled and given.
ExecContext* exec_context_init(ExecContext* context, DatabaseHandle& handle);

// The statement's seed for hashing and sampling, from the file id.
uint64_t statement_seed(uint64_t file_id);

// Whether the tree needs no row: literals, arithmetic, negation, join, cast,
// not, either, mod, function calls and choose over constant operands.
bool is_constant_expr(const ExprNode* tree);

// The offset after a leading word "preview" (any letter case) and the white
// space around it; 0 when the text does not begin so.
uint32_t preview_prefix_length(const char* text);
// Adds a take of 1,000 rows unless a stage already takes: before the last
// reduce, else as the new last stage. Whether it added one.
bool preview_auto_take(ExprNode** pipeline);

// Whether the first statement of the text is a table/fill (negative length:
// up to the NUL).
bool dsl_text_is_table_fill(const char* text, int32_t length);
// The texts of a routine, report or view payload: UTF-8 in shortest form; the
// first text 1 to 32 bytes for routine/create, else at most 128; the note at
// most 1,024 bytes; the body 1 to 8,190 bytes.
bool check_ddl_texts(const DdlPayload& payload);
// The body of a view: one read, alone on its line, that resolves. 0 or the
// negated code (stored in the handle); the message into the buffer.
int32_t check_view_body(DatabaseHandle* handle, const char* body, size_t length, char* base_table, size_t base_capacity,
                        char* message, size_t message_capacity);

}  // namespace zeq
