#include "query/subqueries.h"

#include <cstring>

#include "core/memory.h"
#include "eval/eval.h"
#include "eval/page_cache.h"
#include "query/joined_rows.h"
#include "query/planner.h"
#include "query/simple_stages.h"

namespace zeq {

namespace {

void free_list(ValueList& list) {
  mem_free(list.values);
  mem_free(list.text_pool);
  list = ValueList{};
}

// The expression that gives each row's value, and whether it is the
// aggregate form; null when the sub-query gives no single value per row.
const ExprNode* value_expression(const ExprNode* q, bool* aggregate_form) {
  *aggregate_form = false;
  for (const ExprNode* n = q; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::reduce) break;
    if (n->kind == NodeKind::show) return n->show_items.count == 1 ? n->show_items.items[0].expression : nullptr;
  }
  for (const ExprNode* n = q; n != nullptr; n = n->input) {
    switch (n->kind) {
      case NodeKind::where:
      case NodeKind::sort:
      case NodeKind::take:
      case NodeKind::distinct: continue;
      case NodeKind::reduce:
        if (n->group_keys.count == 0 && n->agg_entries.count == 1) {
          *aggregate_form = true;
          return n;
        }
        return nullptr;
      default: return nullptr;
    }
  }
  return nullptr;
}

Status fail_with(ErrorCode code) { return status_of(code); }

Status materialize_subquery(ExprNode* q, ExecContext& context, IndexManager* index_manager, ValueList* out) {
  bool aggregate_form = false;
  const ExprNode* expression = value_expression(q, &aggregate_form);
  if (expression == nullptr) {
    record_thread_error(ErrorCode::invalid_argument,
                        "in [from ...]: the sub-query must give one value a row (show one item, or reduce to one aggregate)");
    return fail_with(ErrorCode::invalid_argument);
  }
  const uint16_t primary = find_primary_table(q);
  if (primary == kNoPrimaryTable) return fail_with(ErrorCode::table_not_found);
  QueryRequest request;
  request.root = q;
  QueryRun* nested = open_query_run(&request, &context, index_manager);
  if (nested == nullptr) return fail_with(ErrorCode::out_of_memory);
  if (nested->error != 0) {
    const ErrorCode code = static_cast<ErrorCode>(nested->error);
    close_query_run(nested);
    return fail_with(code);
  }
  const uint16_t rows_of = pipeline_row_table(q, primary);
  if (rows_of == kPivotRowsTable) {
    close_query_run(nested);
    record_thread_error(ErrorCode::unsupported, "in [from ...]: a sub-query over pivot or diff rows is not supported");
    return fail_with(ErrorCode::unsupported);
  }
  if (aggregate_form && rows_of != kGroupRowsTable) {
    close_query_run(nested);
    return fail_with(ErrorCode::invalid_argument);
  }
  ValueCollector collector;
  Status status;
  uint64_t row = 0;
  while (status.ok() && query_run_next(nested, &row)) {
    Value value;
    RowContext& ctx = nested->ctx;
    if (rows_of == kGroupRowsTable) {
      const GroupBlock* block = ctx.group_block;
      if (block != nullptr) {
        ctx.current_group = static_cast<int32_t>(row);
        if (aggregate_form) {
          if (row < block->group_count && block->key_count == 0 && block->aggregate_count == 1) {
            value = block->aggregates[row];
          }
        } else {
          EvalRow eval_row;
          eval_row.context = &ctx;
          const EvalResult r = eval_expr_with_message(expression, &eval_row);
          if (!r.status.ok()) status = r.status;
          value = r.value;
        }
      }
    } else if (rows_of == kJoinedRowsTable) {
      const JoinedRowBlock* block = ctx.joined_rows;
      if (block != nullptr && block->words != nullptr && row < block->row_count) {
        JoinedRow joined;
        joined.context = &ctx;
        joined.table_ids = block->table_ids;
        joined.row_ids = block->words + row * block->words_per_row;
        joined.count = block->words_per_row;
        EvalRow eval_row;
        eval_row.context = &ctx;
        eval_row.joined = &joined;
        const EvalResult r = eval_expr_with_message(expression, &eval_row);
        if (!r.status.ok()) status = r.status;
        value = r.value;
      }
    } else {
      EvalResult r;
      eval_expr_on_row(&r, ctx, rows_of, row, expression);
      if (!r.status.ok()) {
        if (thread_last_error().code != static_cast<uint32_t>(r.status.code)) {
          eval_error_message(r.status.code, expression, nullptr);
        }
        status = r.status;
      }
      value = r.value;
    }
    if (!status.ok()) break;
    value_list_append(&collector, value);
    if (collector.failed) status = fail_with(ErrorCode::out_of_memory);
  }
  if (status.ok() && nested->error != 0) status = fail_with(static_cast<ErrorCode>(nested->error));
  close_query_run(nested);
  if (status.ok()) {
    value_list_finish(&collector, out);
  } else {
    value_list_free(&collector);
  }
  return status;
}

}  // namespace

uint32_t collect_subqueries(ExprNode* n, ExprNode** nodes, uint32_t limit, uint32_t next) {
  if (n == nullptr) return next;
  if (n->kind == NodeKind::in && n->subquery != nullptr) {
    if (next < limit) nodes[next] = n;
    ++next;
  }
  next = collect_subqueries(n->input, nodes, limit, next);
  next = collect_subqueries(n->left, nodes, limit, next);
  next = collect_subqueries(n->right, nodes, limit, next);
  next = collect_subqueries(n->third, nodes, limit, next);
  for (uint64_t i = 0; i < n->args.count; ++i) next = collect_subqueries(n->args.items[i], nodes, limit, next);
  for (uint64_t i = 0; i < n->arms.count; ++i) next = collect_subqueries(n->arms.items[i].result, nodes, limit, next);
  for (uint64_t i = 0; i < n->sort_keys.count; ++i) next = collect_subqueries(n->sort_keys.items[i].key, nodes, limit, next);
  for (uint64_t i = 0; i < n->agg_entries.count; ++i) {
    AggEntry& e = n->agg_entries.items[i];
    next = collect_subqueries(e.argument, nodes, limit, next);
    for (uint64_t j = 0; j < e.parts.count; ++j) next = collect_subqueries(e.parts.items[j].operand, nodes, limit, next);
  }
  for (uint64_t i = 0; i < n->group_keys.count; ++i) next = collect_subqueries(n->group_keys.items[i], nodes, limit, next);
  for (uint64_t i = 0; i < n->show_items.count; ++i) {
    next = collect_subqueries(n->show_items.items[i].expression, nodes, limit, next);
  }
  return next;
}

void materialize_subqueries(Status* result, ExprNode* root, ExecContext& context, IndexManager* index_manager,
                            QueryRun* run) {
  *result = Status{};
  ExprNode* nodes[kMaxSubqueries];
  const uint32_t count = collect_subqueries(root, nodes, kMaxSubqueries, 0);
  if (count == 0) return;
  if (count > kMaxSubqueries) {
    record_thread_error(ErrorCode::too_large, "%s", kTooManySubqueriesMessage);
    *result = status_of(ErrorCode::too_large);
    return;
  }
  auto* lists = static_cast<ValueList*>(mem_alloc(uint64_t{count} * sizeof(ValueList)));
  if (lists == nullptr) {
    *result = status_of(ErrorCode::out_of_memory);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) lists[i] = ValueList{};
  for (uint32_t i = 0; i < count; ++i) {
    nodes[i]->plan = i;
    const Status s = materialize_subquery(nodes[i]->subquery, context, index_manager, &lists[i]);
    if (!s.ok()) {
      for (uint32_t j = 0; j < i; ++j) free_list(lists[j]);
      mem_free(lists);
      *result = s;
      return;
    }
  }
  run->subqueries = lists;
  run->subquery_count = count;
  run->ctx.subquery_lists = lists;
  run->ctx.subquery_count = count;
}

void value_list_append(ValueCollector* c, const Value& value) {
  if (c->failed) return;
  if (c->count == c->capacity) {
    const uint32_t capacity = c->capacity == 0 ? 16 : c->capacity * 2;
    if (capacity < c->capacity) {
      c->failed = 1;
      return;
    }
    void* values = mem_realloc(c->values, uint64_t{capacity} * sizeof(Value));
    if (values == nullptr) {
      c->failed = 1;
      return;
    }
    c->values = static_cast<Value*>(values);
    void* offsets = mem_realloc(c->offsets, uint64_t{capacity} * sizeof(uint32_t));
    if (offsets == nullptr) {
      c->failed = 1;
      return;
    }
    c->offsets = static_cast<uint32_t*>(offsets);
    c->capacity = capacity;
  }
  Value v = value;
  v.owned = 0;
  uint32_t offset = 0xFFFFFFFFu;
  if (v.kind == ValueKind::text) {
    const uint64_t n = value_bytes(v) == nullptr ? 0 : v.payload;
    if (c->pool_used + n > c->pool_size || c->pool == nullptr) {
      uint64_t size = c->pool_size == 0 ? 256 : c->pool_size;
      while (size < c->pool_used + n) size *= 2;
      if (size > 0xFFFFFFFEull) {
        c->failed = 1;
        return;
      }
      void* pool = mem_realloc(c->pool, size);
      if (pool == nullptr) {
        c->failed = 1;
        return;
      }
      c->pool = static_cast<char*>(pool);
      c->pool_size = size;
    }
    if (n > 0) std::memcpy(c->pool + c->pool_used, value_bytes(v), n);
    offset = static_cast<uint32_t>(c->pool_used);
    c->pool_used += n;
    v.payload = n;
    v.data = 0;
  }
  c->offsets[c->count] = offset;
  c->values[c->count++] = v;
}

void value_list_finish(ValueCollector* c, ValueList* out) {
  for (uint32_t i = 0; i < c->count; ++i) {
    if (c->offsets[i] != 0xFFFFFFFFu) value_set_bytes(c->values[i], c->pool + c->offsets[i]);
  }
  mem_free(c->offsets);
  *out = ValueList{c->values, c->count, c->pool};
  *c = ValueCollector{};
}

void value_list_free(ValueCollector* c) {
  mem_free(c->values);
  mem_free(c->offsets);
  mem_free(c->pool);
  *c = ValueCollector{};
}

}  // namespace zeq
