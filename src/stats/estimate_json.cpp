#include "stats/estimate_json.h"

#include <cstring>

#include "core/json_writer.h"
#include "core/memory.h"
#include "database/database.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "handle/handle_lock.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"
#include "query/query_run.h"
#include "schema/schema.h"
#include "stats/row_estimates.h"
#include "stats/stats_json.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "stats/stats_settings.h"

namespace zeq {
namespace {

constexpr uint32_t kMaxStages = 64;
constexpr uint32_t kMaxArms = 64;

bool is_query(const Statement& s) {
  return s.pipeline != nullptr && (s.kind == StatementKind::read || s.kind == StatementKind::change ||
                                   s.kind == StatementKind::remove || s.kind == StatementKind::into);
}

// The last kMaxStages stages, the source first.
uint32_t collect_stages(const ExprNode* last, const ExprNode** stages) {
  uint32_t n = 0;
  for (const ExprNode* s = last; s != nullptr && n < kMaxStages; s = s->input) ++n;
  uint32_t i = n;
  for (const ExprNode* s = last; s != nullptr && i > 0; s = s->input) stages[--i] = s;
  return n;
}

struct Estimate {
  double share = 1.0;
  EstimateArm arms[kMaxArms];
  uint32_t used = 0;
};

// Only stages that still see the source table's own rows count.
void estimate_stages(DatabaseHandle& h, uint16_t table, const ExprNode* const* stages, uint32_t count, Estimate* e) {
  // Statistics switched off: nothing is known, so every filter counts 1.
  StatsManager* m = stats_settings().enabled != 0 ? handle_stats(h) : nullptr;
  for (uint32_t i = 1; i < count; ++i) {
    const ExprNode* s = stages[i];
    if (s->kind == NodeKind::follow || s->kind == NodeKind::attach ||
        (s->kind == NodeKind::reduce && s->group_keys.count > 0)) {
      break;
    }
    if (s->kind != NodeKind::where || m == nullptr) continue;
    uint32_t found = 0;
    const uint32_t room = kMaxArms - e->used;
    double stage = 1.0;
    {
      MutexGuard<RecursiveMutex> guard(m->lock);
      // What is stored comes first; what is missing is built now.
      stats_profiles_ready(m, table);
      stage = estimate_filter_share(m, table, s->left, e->arms + e->used, room, &found);
    }
    e->used += found < room ? found : room;
    e->share *= stage;
  }
}

Status write_document(const TableRecord& t, uint64_t rows, const Estimate& e, char* out, int64_t capacity,
                      int64_t* written) {
  JsonWriter w;
  json_writer_init_for_buffer(w, out, static_cast<uint64_t>(capacity));
  json_begin_object(w);
  json_write_key(w, "table");
  json_write_string(w, t.name, strnlen(t.name, sizeof t.name));
  json_member_uint(w, "rows_total", rows);
  const uint64_t estimate = rows == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(rows) * e.share + 0.5);
  json_member_uint(w, "rows_estimate", estimate);
  json_write_key(w, "share");
  json_fixed(w, e.share, 6);
  json_write_key(w, "arms");
  json_begin_array(w);
  for (uint32_t i = 0; i < e.used; ++i) {
    const EstimateArm& a = e.arms[i];
    json_begin_object(w);
    json_write_key(w, "column");
    if (a.column < t.column_count && t.columns != nullptr) {
      const char* name = t.columns[a.column].name;
      json_write_string(w, name, strnlen(name, sizeof t.columns[a.column].name));
    } else {
      json_write_null(w);
    }
    json_member_text(w, "op", estimate_op_name(a.op));
    json_member_text(w, "basis", estimate_basis_name(a.basis));
    json_write_key(w, "share");
    json_fixed(w, a.share, 6);
    json_end_object(w);
  }
  json_end_array(w);
  json_end_object(w);
  const ErrorCode code = json_finish_into_buffer(w, out, static_cast<uint64_t>(capacity));
  if (code != ErrorCode::none) return status_of(code);
  *written = static_cast<int64_t>(w.len);
  return status_ok();
}

// The table's row count as its row map covers it. The map is opened for
// its count alone: the ranges of a large one stay unread.
Outcome<uint64_t> row_count(DatabaseHandle& h, uint16_t table) {
  Outcome<TableRowMap*> rowmap = database_open_rowmap(h.database, table);
  if (!rowmap.status.ok()) return {rowmap.status, 0};
  if (rowmap.value == nullptr) {
    const ErrorCode damaged = refuse_damaged_table(h.database, table);
    return {damaged == ErrorCode::none ? status_ok() : status_of(damaged), 0};
  }
  const RowMapVersion* version = rowmap.value->version;
  return {status_ok(), version == nullptr ? 0 : version->covered};
}

Status plan_and_estimate(DatabaseHandle& h, char* copy, size_t n, char* out, int64_t capacity, int64_t* written) {
  Statement statement{};
  Parser parser;
  parser_init(&parser, copy, n);
  bool parsed = parse_statement(&parser, &statement) && !parser.error_set;
  if (parsed) {
    skip_newlines(&parser);
    parsed = parser.current.kind == LexTokenKind::end;
  }
  ResolveResult resolved;
  if (!parsed || prepare_resolved_statement(&h, &statement, &resolved) < 0 || !is_query(statement)) {
    free_statement(&statement);
    return status_of(ErrorCode::invalid_argument);
  }
  // Planning binds every scan to its table; the run is closed unread.
  ExecContext context;
  exec_context_init(&context, h);
  QueryRequest request;
  request.root = statement.pipeline;
  close_query_run(open_query_run(&request, &context, nullptr));

  const ExprNode* stages[kMaxStages];
  const uint32_t count = collect_stages(statement.pipeline, stages);
  const TableRecord* t = nullptr;
  if (count > 0 && stages[0]->kind == NodeKind::scan && stages[0]->input == nullptr && stages[0]->table > 0) {
    t = schema_table_by_id(h.database.schema, static_cast<uint16_t>(stages[0]->table));
  }
  Status result = status_of(ErrorCode::table_not_found);
  if (t != nullptr) {
    Estimate e;
    estimate_stages(h, t->id, stages, count, &e);
    const Outcome<uint64_t> rows = row_count(h, t->id);
    result = rows.status.ok() ? write_document(*t, rows.value, e, out, capacity, written) : rows.status;
  }
  free_statement(&statement);
  return result;
}

}  // namespace

Status stats_estimate_json_impl(DatabaseHandle& h, const char* text, int64_t length, char* out, int64_t capacity,
                                int64_t* written) {
  *written = 0;
  if (out == nullptr || text == nullptr || capacity < 2) return status_of(ErrorCode::invalid_argument);
  out[0] = 0;
  read_lock(&h);
  handle_enter_call(h);
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  Status result;
  auto* copy = static_cast<char*>(mem_alloc(n + 1));
  if (copy == nullptr) {
    result = status_of(ErrorCode::out_of_memory);
  } else {
    std::memcpy(copy, text, n);
    copy[n] = 0;
    result = plan_and_estimate(h, copy, n, out, capacity, written);
    mem_free(copy);
  }
  // Resolution and planning leave their own texts: this call keeps none.
  if (!result.ok()) h.message[0] = 0;
  handle_leave(h);
  read_unlock(&h);
  return result;
}

}  // namespace zeq
