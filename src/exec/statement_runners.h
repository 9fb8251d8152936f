// Statement runners for callers that already hold the handle's lock and
// bring their own context and provider (the text-query, cursor and explain
// calls, the text schema entry): a read is parsed, resolved, planned and then
// printed, rendered into a buffer or handed over open to a cursor; a resolved
// schema statement is applied with the schema, catalog, header and row maps
// put back when it fails. Also the small helpers of result descriptions.
//
// Threads: the caller's, under the lock it holds; only dsl_query_print writes
// to standard output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "exec/computed_columns.h"
#include "handle/handle.h"
#include "lang/parse/statement.h"
#include "lang/resolve/schema_provider.h"
#include "query/query_run.h"
#include "query/result_print.h"

namespace zeq {

// The run part of a result cursor, filled by dsl_prepare_plan and
// expr_prepare_plan; on success the record owns the run and the statement.
struct ResultRunPart {
  QueryRun* run = nullptr;
  Statement statement{};
  uint32_t column_count = 0;
  ResultColumn columns[kMaxResultColumns];
  FormulaTextList bindings;
  uint32_t error = 0;
  ExecContext context;  // the context the run was opened over
};
// Closes the run and frees the statement and bindings of a filled record.
void result_run_part_free(ResultRunPart* part);

int32_t dsl_query_print(ExecContext* context, const SchemaProvider* provider, const char* text, int32_t* error_out,
                        int32_t zone_minutes);
int32_t dsl_query_render_buffer(ExecContext* context, const SchemaProvider* provider, const char* text, char* buffer,
                                uint32_t capacity, int32_t* error_out, int32_t zone_minutes);
int32_t dsl_prepare_plan(ExecContext* context, const SchemaProvider* provider, const char* text, int32_t length,
                         ResultRunPart* part, int32_t zone_minutes);
// Takes ownership of the tree.
int32_t expr_prepare_plan(ExecContext* context, ExprNode* tree, ResultRunPart* part);

// Applies one resolved schema statement; the out status carries the code.
Status exec_ddl_statement(Status* out, DatabaseHandle* handle, DdlPayload& payload);
// Runs one schema change with the schema, catalog, header and row maps put
// back when it fails, as a statement's are.
using SchemaChange = Status (*)(DatabaseHandle& handle, void* context);
Status exec_schema_change(DatabaseHandle* handle, SchemaChange change, void* context);

void diff_result_column_name(const TwoSourceSpec* spec, uint32_t index, ResultColumn* descriptor);
bool pipeline_has_laid_out_diff(const ExprNode* pipeline);
void append_preview_limit_note(char* buffer, size_t capacity);
void explain_link_step(DatabaseHandle* handle, const ExprNode* link, char* buffer, size_t capacity);

}  // namespace zeq
