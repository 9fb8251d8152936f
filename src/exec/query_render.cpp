/*
 * Runs a query tree to its end and answers how many rows it gave, printing them as a text table or
 * just counting them. exec_query_render and exec_query_count both go through run_read, which takes
 * over the tree and frees it on each way out. render_rows prints given row ids of one table
 * instead: it opens a run over a scan of that table, swaps the scan's stream for one that reads
 * the list, and prints through the same print_result_table.
 */
#include "exec/query_render.h"

#include <cstring>

#include "core/memory.h"
#include "query/result_columns.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "mutation/computed_binding.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "schema/schema.h"

namespace zeq {
namespace {

int32_t fail(DatabaseHandle* handle, ErrorCode code) {
  // The thread's last error lends its message only when its code matches the one being stored.
  // Otherwise it belongs to another failure and the text stays blank.
  return store_error(handle, code, "%s",
                     thread_last_error().code == static_cast<uint32_t>(code) ? thread_last_error().message : "");
}

// rows is borrowed and has to outlive the stream: closing frees this record, not the ids.
struct IdListState {
  const uint64_t* rows = nullptr;
  uint32_t count = 0;
  uint32_t position = 0;
};

bool id_list_next(void* state, RowContext&, uint64_t* row) {
  auto* s = static_cast<IdListState*>(state);
  if (s == nullptr || s->position >= s->count) return false;
  *row = s->rows[s->position++];
  return true;
}

void id_list_close(void* state) { mem_free(state); }

RowStream id_list_stream(const uint64_t* rows, uint32_t count) {
  auto* state = static_cast<IdListState*>(mem_alloc(sizeof(IdListState)));
  if (state == nullptr) return empty_stream();
  *state = IdListState{rows, count, 0};
  RowStream stream;
  stream.state = state;
  stream.next = &id_list_next;
  stream.close = &id_list_close;
  return stream;
}

// Opens, describes, prints or counts, closes. `render` picks the road.
int32_t run_read(DatabaseHandle* handle, ExprNode* pipeline, bool render, char* out, uint32_t capacity,
                 const char* name) {
  if (!handle_valid(handle) || pipeline == nullptr) {
    // The tree is freed even when the query is refused, so callers must not use or free it after
    // the call.
    free_expr_tree(pipeline);
    return store_error(handle, ErrorCode::invalid_argument, "%s", "");
  }
  ExecContext context;
  exec_context_init(&context, *handle);
  QueryRequest request;
  request.root = pipeline;
  QueryRun* run = open_query_run(&request, &context, nullptr);
  if (run == nullptr) {
    free_expr_tree(pipeline);
    return fail(handle, ErrorCode::out_of_memory);
  }
  if (run->error != 0) {
    const auto code = static_cast<ErrorCode>(run->error);
    close_query_run(run);
    free_expr_tree(pipeline);
    return fail(handle, code);
  }
  ResultColumn columns[kMaxResultColumns];
  const uint32_t count = describe_result_columns(pipeline, &context, columns, kMaxResultColumns);
  // Counting passes here too, so exec_query_count also refuses a query without a column to show.
  if (count == 0) {
    close_query_run(run);
    free_expr_tree(pipeline);
    return store_error(handle, ErrorCode::unsupported, "%s", "the result of this query has no column to show");
  }
  int64_t result = 0;
  if (render) {
    ResultTextSink sink;
    if (out != nullptr && capacity > 0) {
      sink.buffer = out;
      sink.capacity = capacity;
      out[0] = 0;
    }
    result = print_result_table(&context, run, columns, count, &sink);
  } else {
    const uint64_t rows = drain_and_count_rows(run, columns, count);
    // The comparison is unsigned and comes before the cast, so a count beyond the limit answers
    // kMaxCountResult instead of wrapping.
    result = rows > static_cast<uint64_t>(kMaxCountResult) ? kMaxCountResult : static_cast<int64_t>(rows);
  }
  // The error is read out while the run still exists. The run is closed before the tree is freed,
  // because it was opened on that tree through request.root.
  const int32_t error = run->error;
  close_query_run(run);
  free_expr_tree(pipeline);
  if (error != 0) return fail(handle, static_cast<ErrorCode>(error));
  if (result < 0) return report_engine_bug(handle, name, __LINE__);
  return static_cast<int32_t>(result);
}

}  // namespace

int32_t exec_query_render(DatabaseHandle* handle, ExprNode* pipeline, char* out, uint32_t capacity) {
  return run_read(handle, pipeline, true, out, capacity, "zeq.c_api_query.exec_query_render");
}

int32_t exec_query_count(DatabaseHandle* handle, ExprNode* pipeline) {
  return run_read(handle, pipeline, false, nullptr, 0, "zeq.c_api_query.exec_query_count");
}

int32_t render_rows(DatabaseHandle* handle, uint16_t table, const uint64_t* rows, uint32_t count, char* out,
                    uint32_t capacity) {
  if (out == nullptr || capacity == 0 || !handle_valid(handle)) return 0;
  out[0] = 0;
  const TableRecord* record = schema_table_by_id(handle->database.schema, table);
  if (record == nullptr) return store_error(handle, ErrorCode::table_not_found, "%s", "");
  if (record->column_count == 0) return 0;
  // A scan of the table gives the run its pins and page cache; its rows come
  // from the list instead.
  ExprNode* scan = new_expr_node(NodeKind::scan);
  if (scan == nullptr) return fail(handle, ErrorCode::out_of_memory);
  scan->table = static_cast<int16_t>(table);
  // strnlen stops at the array's size, so a stored name that fills it without a NUL is still
  // measured right.
  const size_t name_length = strnlen(record->name, sizeof record->name);
  std::memcpy(scan->name, record->name, name_length);
  scan->name_length = static_cast<uint16_t>(name_length);
  ExecContext context;
  exec_context_init(&context, *handle);
  QueryRequest request;
  request.root = scan;
  QueryRun* run = open_query_run(&request, &context, nullptr);
  if (run == nullptr || run->error != 0) {
    const ErrorCode code = run == nullptr ? ErrorCode::out_of_memory : static_cast<ErrorCode>(run->error);
    close_query_run(run);
    free_expr_tree(scan);
    return fail(handle, code);
  }
  // The scan's stream is closed before root is overwritten, as nothing would refer to it
  // afterwards. A null rows makes an empty list, whatever count says.
  close_stream(run->root);
  run->root = id_list_stream(rows, rows == nullptr ? 0 : count);
  ResultColumn columns[kMaxResultColumns];
  ExprNode* formulas[kMaxResultColumns] = {};
  FormulaTextList texts;
  uint32_t shown = 0;
  for (uint16_t c = 0; c < record->column_count && shown < kMaxResultColumns; ++c) {
    const ColumnRecord& stored = record->columns[c];
    ExprNode* formula = nullptr;
    if ((stored.flags & kColumnFlagComputed) != 0) {
      formula = computed_formula_expr(handle->database, table, c, &texts);
      // A column without its formula takes no place: shown grows just for columns to be printed,
      // and columns and formulas share that index.
      if (formula == nullptr) continue;
    }
    formulas[shown] = formula;
    ResultColumn& column = columns[shown++];
    column = ResultColumn{};
    column.table = static_cast<int16_t>(table);
    column.column = c;
    if (formula != nullptr) {
      column.expression = formula;
      // The formula holds its decimals plus one, so 1 to 17 mean 0 to 16, and a stored 3 gives 2.
      // Outside that range column.decimals keeps its default.
      if (formula->decimals >= 1 && formula->decimals <= 17)
        column.decimals = static_cast<uint8_t>(formula->decimals - 1);
      const size_t length = strnlen(stored.name, sizeof stored.name);
      // At most kResultLabelBytes - 1 bytes are copied, which leaves the label's last byte as
      // ResultColumn{} set it.
      std::memcpy(column.label, stored.name, length < kResultLabelBytes - 1 ? length : kResultLabelBytes - 1);
    }
  }
  ResultTextSink sink;
  sink.buffer = out;
  sink.capacity = capacity;
  const uint32_t printed = print_result_table(&context, run, columns, shown, &sink);
  close_query_run(run);
  // Freed after printing, because the columns point at these formulas.
  for (uint32_t i = 0; i < shown; ++i) free_expr_tree(formulas[i]);
  free_computed_bindings(&texts);
  free_expr_tree(scan);
  return static_cast<int32_t>(printed);
}

}  // namespace zeq
