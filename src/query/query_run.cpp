#include "query/query_run.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "eval/page_cache.h"
#include "platform/clock.h"
#include "query/planner.h"
#include "query/subqueries.h"
#include "storage/page_codec.h"
#include "storage/snapshot.h"

namespace zeq {

namespace {

void release_run_tables(QueryRun* run) {
  for (uint32_t i = 0; i < run->table_count; ++i) {
    TableRowMap& t = run->tables[i];
    if (t.version != nullptr) unpin_version(t.lock_block, t.version);
  }
  mem_free(run->tables);
  mem_free(run->table_ids);
  run->tables = nullptr;
  run->table_ids = nullptr;
  run->table_count = 0;
}

void free_run(QueryRun* run) {
  run->~QueryRun();
  mem_free(run);
}

// Pins each listed table's row-map version into the run's copies.
bool pin_run_tables(QueryRun* run, const ExecContext& context) {
  const uint32_t n = context.table_count;
  if (n == 0 || context.tables == nullptr || context.table_ids == nullptr) return true;
  run->tables = static_cast<TableRowMap*>(mem_alloc(uint64_t{n} * sizeof(TableRowMap)));
  run->table_ids = static_cast<int16_t*>(mem_alloc(uint64_t{n} * sizeof(int16_t)));
  if (run->tables == nullptr || run->table_ids == nullptr) {
    mem_free(run->tables);
    mem_free(run->table_ids);
    run->tables = nullptr;
    run->table_ids = nullptr;
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const TableRowMap& source = context.tables[i];
    TableRowMap* copy = new (&run->tables[i]) TableRowMap();
    copy->pinned = 1;
    copy->lock_block = source.lock_block;
    run->table_ids[i] = context.table_ids[i];
    if (source.version != nullptr && source.lock_block != nullptr && source.pinned == 0) {
      RowMapLockBlock& block = *source.lock_block;
      RowMapVersion* version = source.version;
      SpinGuard guard(block.spin);
      version->refs.fetch_add(1, std::memory_order_relaxed);
      if (context.commit_stamp > version->pin_stamp) version->pin_stamp = context.commit_stamp;
      if (version->pins++ == 0) rowmap_pin_list_insert(block, *version);
      ++block.users;
      copy->version = version;
    } else {
      // A borrowed entry: the caller's own pin keeps it; nothing to release.
      copy->version = nullptr;
      copy->lock_block = nullptr;
      if (source.version != nullptr) {
        copy->version = source.version;
        copy->pinned = 2;
      }
    }
  }
  run->table_count = n;
  return true;
}

int64_t now_ms() { return static_cast<int64_t>(platform::tick_ms()); }

}  // namespace

QueryRun* open_query_run(QueryRequest* request, ExecContext* context, IndexManager* index_manager) {
  if (request == nullptr || context == nullptr) return nullptr;
  clear_thread_last_error();
  if (index_manager == nullptr) index_manager = context->index_manager;
  void* block = mem_alloc(sizeof(QueryRun));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(QueryRun));
  QueryRun* run = new (block) QueryRun();
  run->workload_hook = context->workload_hook;
  context->workload_hook = nullptr;
  struct Restore {
    ExecContext* context;
    WorkloadHook* hook;
    ~Restore() { context->workload_hook = hook; }
  } restore{context, run->workload_hook};
  if (run->workload_hook != nullptr) run->started = now_ms();
  if (context->catalog_holder != nullptr && context->catalog_holder->failed != 0) {
    set_thread_last_error(ErrorCode::out_of_memory, "out of memory in the open transaction: roll it back before reading");
    free_run(run);
    return nullptr;
  }
  RowContext& ctx = run->ctx;
  ctx.database = context->database;
  ctx.schema = context->schema;
  ctx.index_manager = index_manager;
  ctx.predicate_hook = context->predicate_hook;
  ctx.page_read_hook = context->page_read_hook;
  ctx.index_context = context->index_context;
  ctx.commit_stamp = context->commit_stamp;
  ctx.overlay_hooks = context->overlay_hooks;
  ctx.table_lock_check = context->table_lock_check;
  ctx.table_lock_user = context->table_lock_user;
  ctx.seed = context->seed;
  ctx.work_budget = context->work_budget;
  ctx.cancel_word = context->cancel_word;
  ctx.operation_id = context->operation_id;
  if (!pin_run_tables(run, *context)) {
    free_run(run);
    return nullptr;
  }
  ctx.tables = run->tables;
  ctx.table_ids = run->table_ids;
  ctx.table_count = run->table_count;
  if (context->catalog_holder != nullptr) {
    CatalogHolder& live = *context->catalog_holder;
    run->catalog_version = live.pinned != 0 ? live.current : pin_catalog_version(live);
    run->catalog_pin_block = live.pinned != 0 ? nullptr : live.pin_block;
    if (run->catalog_version == nullptr) {
      release_run_tables(run);
      free_run(run);
      return nullptr;
    }
    run->catalog_holder.current = run->catalog_version;
    run->catalog_holder.pin_block = live.pin_block;
    run->catalog_holder.pinned = 1;
    ctx.catalog_holder = &run->catalog_holder;
  }
  ctx.main_page = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  ctx.main_page_number = kNoCachedPage;
  if (ctx.main_page == nullptr) {
    unpin_catalog_version(run->catalog_pin_block, run->catalog_version);
    release_run_tables(run);
    free_run(run);
    return nullptr;
  }
  init_page_slots(ctx);
  run->root = empty_stream();
  auto fail = [&](ErrorCode code) {
    run->error = static_cast<int32_t>(code);
    run->root = empty_stream();
    return run;
  };
  ExprNode* root = const_cast<ExprNode*>(request->root);
  if (root == nullptr) return fail(ErrorCode::invalid_argument);
  const uint16_t primary = find_primary_table(root);
  if (primary == kNoPrimaryTable) return fail(ErrorCode::table_not_found);
  if (request->primary_table != 0 && request->primary_table != primary) return fail(ErrorCode::internal_error);
  if (ctx.table_lock_check != nullptr && !ctx.table_lock_check(ctx.table_lock_user, ctx, primary, *request)) {
    return fail(ErrorCode::busy);
  }
  if (ctx.schema == nullptr) return fail(ErrorCode::invalid_argument);
  if (schema_table_by_id(*ctx.schema, primary) == nullptr) return fail(ErrorCode::table_not_found);
  ErrorCode bound = ErrorCode::none;
  resolve_pipeline_tables(root, ctx.schema, primary, &bound);
  if (bound != ErrorCode::none) return fail(bound);
  request->primary_table = primary;
  if (run->workload_hook != nullptr) build_query_form(run, root, ctx.schema, primary);
  Status materialized;
  materialize_subqueries(&materialized, root, *context, index_manager, run);
  if (!materialized.ok()) return fail(materialized.code);
  plan_scan_access(root, ctx.schema, primary, index_manager, ctx.overlay_hooks);
  run->deferred_errors = mark_top_reduces(root) ? 1 : 0;
  const uint64_t budget = request->blocking_budget != 0 ? request->blocking_budget : kDefaultBlockingBudget;
  run->root = build_stage_tree(root, pipeline_row_table(root, primary), &run->error, budget, index_manager,
                               ctx.index_context, ctx.subquery_lists, ctx.subquery_count, run);
  return run;
}

bool query_run_next(QueryRun* run, uint64_t* row) {
  if (run == nullptr || run->error != 0) return false;
  run->pulled = 1;
  if (!stream_next(run->root, run->ctx, row)) return false;
  const GroupBlock* groups = run->ctx.group_block;
  if (run->deferred_errors != 0 && groups != nullptr && groups->failures != nullptr && *row < groups->group_count) {
    for (uint32_t a = 0; a < groups->aggregate_count; ++a) {
      const int32_t code = groups->failures[*row * groups->aggregate_count + a];
      if (code != 0) {
        run->error = code;
        return false;
      }
    }
  }
  ++run->rows_returned;
  return true;
}

void close_query_run(QueryRun* run) {
  if (run == nullptr) return;
  RowContext& ctx = run->ctx;
  const IndexManager* im = ctx.index_manager;
  if (run->error == 0 && im != nullptr && im->report_access != nullptr) {
    for (uint32_t i = 0; i < run->observation_count; ++i) {
      const AccessObservation& o = run->observations[i];
      if (o.ended == 0) continue;
      uint64_t base = 0;
      for (uint32_t t = 0; t < run->table_count; ++t) {
        if (static_cast<uint16_t>(run->table_ids[t]) == o.table && run->tables[t].version != nullptr) {
          base = run->tables[t].version->covered;
        }
      }
      im->report_access(im->user, o.table, o.column, o.predicate_class, o.rows, base);
    }
  }
  SelectivitySummary summary;
  bool have_summary = false;
  if (run->pulled != 0) have_summary = finish_selectivity_probe(run, &summary);
  const PredicateHook* ph = ctx.predicate_hook;
  if (run->error == 0 && run->pulled != 0 && ph != nullptr && ph->note != nullptr) {
    for (uint32_t i = 0; i < run->note_count; ++i) {
      const PredicateNote& n = run->notes[i];
      ph->note(ph->user, static_cast<uint16_t>(n.table), n.column, n.predicate_class, n.served, ctx.rows_visited,
               n.base_rows, n.estimated_rows);
    }
  }
  const WorkloadHook* wh = run->workload_hook;
  if (run->error == 0 && run->pulled != 0 && wh != nullptr && wh->callback != nullptr && run->form.count > 0) {
    int64_t ms = now_ms() - run->started;
    if (ms < 0) ms = 0;
    const bool own = have_summary && run->probe.table == run->form.table;
    wh->callback(wh->user, run->form.tokens, run->form.count, ctx.rows_visited, run->rows_returned,
                 static_cast<uint64_t>(ms), own ? &summary : nullptr);
  }
  close_stream(run->root);
  mem_free(ctx.main_page);
  ctx.main_page = nullptr;
  free_page_slots(ctx);
  unpin_catalog_version(run->catalog_pin_block, run->catalog_version);
  release_run_tables(run);
  for (uint32_t i = 0; i < run->subquery_count; ++i) {
    mem_free(run->subqueries[i].values);
    mem_free(run->subqueries[i].text_pool);
  }
  mem_free(run->subqueries);
  free_run(run);
}

}  // namespace zeq
