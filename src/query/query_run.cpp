/*
 * Opens, steps and closes one execution of a query. open_query_run loads and pins what the
 * statement can read, binds the tree, runs its sub-queries to the end as nested runs, and builds
 * the stage tree; query_run_next pulls row numbers from that tree, and close_query_run reports
 * statistics and gives everything back. Stages and the caller share the run's RowContext and its
 * error slot, and a set error ends the row stream. A run that open_query_run returns must be
 * closed even when it already carries an error.
 */
#include "query/query_run.h"

#include <cstring>
#include <new>

#include "core/expr_walk.h"
#include "core/memory.h"
#include "database/database.h"
#include "eval/eval.h"
#include "eval/page_cache.h"
#include "platform/clock.h"
#include "query/joined_rows.h"
#include "query/planner.h"
#include "query/subqueries.h"
#include "storage/page_codec.h"
#include "storage/snapshot.h"

namespace zeq {

namespace {

// Clears the pointers and the count after freeing, so the run no longer refers to the arrays.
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

// Frees the run block and the late row maps only. Pins, the main page, sub-query lists and the
// stream must already be released, which is why the failure paths undo those first. The destructor
// is called by hand because the run was built by placement new in mem_alloc memory.
void free_run(QueryRun* run) {
  release_late_rowmaps(&run->late_rowmaps);
  run->~QueryRun();
  mem_free(run);
}

// Pins each listed table's row-map version into the run's copies.
bool pin_run_tables(QueryRun* run, const ExecContext& context) {
  const uint32_t n = context.table_count;
  // Having no tables is not a failure: the run then keeps null arrays and a count of zero.
  if (n == 0 || context.tables == nullptr || context.table_ids == nullptr) return true;
  run->tables = static_cast<TableRowMap*>(mem_alloc(uint64_t{n} * sizeof(TableRowMap)));
  run->table_ids = static_cast<int16_t*>(mem_alloc(uint64_t{n} * sizeof(int16_t)));
  // Either allocation may have failed, so both are freed and cleared, leaving the run with nothing
  // half made.
  if (run->tables == nullptr || run->table_ids == nullptr) {
    mem_free(run->tables);
    mem_free(run->table_ids);
    run->tables = nullptr;
    run->table_ids = nullptr;
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const TableRowMap& source = context.tables[i];
    // The array is raw memory, so each entry is constructed in place before its fields are set.
    TableRowMap* copy = new (&run->tables[i]) TableRowMap();
    copy->pinned = 1;
    copy->lock_block = source.lock_block;
    run->table_ids[i] = context.table_ids[i];
    // Only an entry that nobody has pinned yet gets a pin of this run's own, taken at the
    // context's commit stamp.
    if (source.version != nullptr && source.lock_block != nullptr && source.pinned == 0) {
      pin_rowmap_version(*source.lock_block, *source.version, context.commit_stamp);
      copy->version = source.version;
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
  // Set only once every entry is filled, because release_run_tables goes by this count.
  run->table_count = n;
  return true;
}

// The tables a statement can reach: those its tree names (sub-queries and
// both sides of a diff included) and, through links in either direction,
// their targets, their owners and the junctions between them. Past the
// bound every table counts.
struct ReachedTables {
  static constexpr uint32_t kBound = 64;
  uint16_t ids[kBound];
  uint32_t count = 0;
  bool all = false;
};

// Adds an id once; 0 means no table. The 65th distinct id sets all instead of being stored, and
// from then on the list is no longer complete.
void reach(ReachedTables* t, uint16_t id) {
  if (t->all || id == 0) return;
  for (uint32_t i = 0; i < t->count; ++i) {
    if (t->ids[i] == id) return;
  }
  if (t->count == ReachedTables::kBound) {
    t->all = true;
    return;
  }
  t->ids[t->count++] = id;
}

// Collects the table ids that the nodes carry. It runs before the tree is bound, so the target of
// a follow may not be in it yet; reach_links finds such tables through the schema.
void reach_named(const ExprNode* n, ReachedTables* t, uint32_t depth) {
  if (n == nullptr || t->all) return;
  // The depth limit guards the stack. Giving up sets all, which loads too much and never too
  // little.
  if (depth > 2000) {
    t->all = true;
    return;
  }
  if (n->table > 0) reach(t, static_cast<uint16_t>(n->table));
  for_each_child_slot(const_cast<ExprNode*>(n), [&](ExprNode*& child) { reach_named(child, t, depth + 1); });
  // Sub-queries and the two sides of a two-source node hang off their own fields, so they are
  // visited by name.
  reach_named(n->subquery, t, depth + 1);
  if (n->two_source != nullptr) {
    reach_named(n->two_source->left, t, depth + 1);
    reach_named(n->two_source->right, t, depth + 1);
  }
}

// Answers for one direction only, from this table's link columns to the other table; callers that
// need both directions ask twice.
bool links_between(const TableRecord& table, uint16_t other) {
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    if (column.type == code_of(ColumnType::link) && column.link_target == other) return true;
  }
  return false;
}

void reach_links(const Schema& schema, ReachedTables* t) {
  // The list grows while it is being walked, which follows links to any distance: starting from A,
  // where A links to B and B to C, the first pass adds B and the second adds C.
  for (uint32_t k = 0; k < t->count && !t->all; ++k) {
    const uint16_t id = t->ids[k];
    const TableRecord* table = schema_table_by_id(schema, id);
    if (table == nullptr) continue;
    for (uint16_t i = 0; i < schema.table_count && schema.tables != nullptr; ++i) {
      const TableRecord& other = schema.tables[i];
      if (other.kind == kTableKindJunction && other.junction_owner == id) reach(t, other.id);
      if (links_between(*table, other.id) || links_between(other, id)) reach(t, other.id);
      // Also takes in a junction whose owner this table links to, even when the junction itself
      // has no link to this table.
      if (other.kind == kTableKindJunction && links_between(*table, other.junction_owner)) reach(t, other.id);
    }
  }
}

// Loads the row maps of the tables the request can reach, not every
// table's, and lets the context list what the cache then holds.
void load_reached_rowmaps(const ExprNode* root, ExecContext* context) {
  const Database* database = context->database;
  // Loads on demand only when the context reads the database's own row-map cache. A caller that
  // brought its own table list keeps it as it is.
  if (database == nullptr || context->tables != database->rowmaps.rowmaps) return;
  ReachedTables reached;
  reach_named(root, &reached, 0);
  if (!reached.all) reach_links(database->schema, &reached);
  if (reached.all) {
    (void)database_load_all_rowmaps(*database);
  } else {
    // A map that does not load (damage, memory) is answered for by the stage
    // that reads its table.
    for (uint32_t i = 0; i < reached.count; ++i) (void)database_open_rowmap(*database, reached.ids[i]);
  }
  // Loading can add entries to the cache, and pin_run_tables copies as many as this count says, so
  // it is refreshed before the pins are taken.
  context->table_count = static_cast<uint32_t>(rowmap_cache_count(database->rowmaps));
}

int64_t now_ms() { return static_cast<int64_t>(platform::tick_ms()); }

void free_list(ValueList& list) {
  mem_free(list.values);
  mem_free(list.text_pool);
  list = ValueList{};
}

// The expression that gives each row's value, and whether it is the
// aggregate form; null when the sub-query gives no single value per row.
const ExprNode* value_expression(const ExprNode* q, bool* aggregate_form) {
  *aggregate_form = false;
  // Walks from the last stage towards the source. A show met before any reduce decides the value
  // and must have exactly one item; a show beneath the reduce is not looked at.
  for (const ExprNode* n = q; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::reduce) break;
    if (n->kind == NodeKind::show) return n->show_items.count == 1 ? n->show_items.items[0].expression : nullptr;
  }
  // Without such a show, only stages that leave the row's shape alone may stand above the reduce.
  for (const ExprNode* n = q; n != nullptr; n = n->input) {
    switch (n->kind) {
      case NodeKind::where:
      case NodeKind::sort:
      case NodeKind::take:
      case NodeKind::distinct: continue;
      case NodeKind::reduce:
        // No keys and a single aggregate make one value. The reduce node itself is returned as a
        // non-null marker, since the caller then reads the value from the group block and
        // evaluates no expression.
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

// Runs q as a query of its own and gathers one value per row. It writes *out only on success, so
// after a failure the caller has no list to free.
Status materialize_subquery(ExprNode* q, ExecContext& context, IndexManager* index_manager, ValueList* out) {
  bool aggregate_form = false;
  const ExprNode* expression = value_expression(q, &aggregate_form);
  if (expression == nullptr) {
    record_thread_error(
        ErrorCode::invalid_argument,
        "in [from ...]: the sub-query must give one value a row (show one item, or reduce to one aggregate)");
    return fail_with(ErrorCode::invalid_argument);
  }
  const uint16_t primary = find_primary_table(q);
  if (primary == kNoPrimaryTable) return fail_with(ErrorCode::table_not_found);
  QueryRequest request;
  request.root = q;
  QueryRun* nested = open_query_run(&request, &context, index_manager);
  if (nested == nullptr) return fail_with(ErrorCode::out_of_memory);
  // The code is copied out before the close, which frees the run that holds it.
  if (nested->error != 0) {
    const ErrorCode code = static_cast<ErrorCode>(nested->error);
    close_query_run(nested);
    return fail_with(code);
  }
  // Asked after open_query_run, which has bound q in place. The answer decides how a row number is
  // read below: as a group, as a joined row, or as a row of a table.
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
        // A row number from a reduce is a group index, and the evaluator learns of it through the
        // context.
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
        // Joined rows lie one after another with a fixed number of words each: row 4 at 3 words a
        // row starts at word 12.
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
        // A message is made here only if the thread's last error does not already bear this code,
        // so a more exact message recorded deeper down is kept.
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
  // query_run_next returns false both at the end and on an error. Without this test a run that
  // broke off would pass its partial list as complete.
  if (status.ok() && nested->error != 0) status = fail_with(static_cast<ErrorCode>(nested->error));
  close_query_run(nested);
  if (status.ok()) {
    value_list_finish(&collector, out);
  } else {
    value_list_free(&collector);
  }
  return status;
}

// Fills run->subqueries and the run context's lists; a failure leaves none.
void materialize_subqueries(Status* result, ExprNode* root, ExecContext& context, IndexManager* index_manager,
                            QueryRun* run) {
  *result = Status{};
  ExprNode* nodes[kMaxSubqueries];
  const uint32_t count = collect_subqueries(root, nodes, kMaxSubqueries, 0);
  if (count == 0) return;
  // The count can exceed the size of nodes, so it is checked before any entry is read.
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
  // All lists start out empty, before the first nested run can fail.
  for (uint32_t i = 0; i < count; ++i) lists[i] = ValueList{};
  for (uint32_t i = 0; i < count; ++i) {
    // The node remembers the index of its list, which ties it to its values when the stages run.
    nodes[i]->plan = i;
    const Status s = materialize_subquery(nodes[i]->subquery, context, index_manager, &lists[i]);
    if (!s.ok()) {
      // Only the lists before i hold values, because the one that failed was never written.
      for (uint32_t j = 0; j < i; ++j) free_list(lists[j]);
      mem_free(lists);
      *result = s;
      return;
    }
  }
  // The run owns the lists and the context merely points at them; close_query_run frees them.
  run->subqueries = lists;
  run->subquery_count = count;
  run->ctx.subquery_lists = lists;
  run->ctx.subquery_count = count;
}

}  // namespace

// Returns null for a null argument, when the run cannot be set up, and for an open transaction
// that has failed. Later failures, such as an unknown table or a name that does not bind, return a
// run with its error set and an empty stream.
QueryRun* open_query_run(QueryRequest* request, ExecContext* context, IndexManager* index_manager) {
  if (request == nullptr || context == nullptr) return nullptr;
  clear_thread_last_error();
  if (index_manager == nullptr) index_manager = context->index_manager;
  void* block = mem_alloc(sizeof(QueryRun));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(QueryRun));
  QueryRun* run = new (block) QueryRun();
  run->workload_hook = context->workload_hook;
  // The hook is taken off the context while the run opens, so nested runs for sub-queries neither
  // build a form nor call it. Restore puts it back on every return and holds its own copy of the
  // pointer, because the run may be freed by then.
  context->workload_hook = nullptr;
  struct Restore {
    ExecContext* context;
    WorkloadHook* hook;
    ~Restore() { context->workload_hook = hook; }
  } restore{context, run->workload_hook};
  if (run->workload_hook != nullptr) run->started = now_ms();
  if (context->catalog_holder != nullptr && context->catalog_holder->failed != 0) {
    set_thread_last_error(ErrorCode::out_of_memory,
                          "out of memory in the open transaction: roll it back before reading");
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
  ctx.column_path = context->column_path;
  ctx.work_budget = context->work_budget;
  ctx.cancel_word = context->cancel_word;
  ctx.operation_id = context->operation_id;
  // Points into the run itself, so an error noted through the context is the one query_run_next
  // tests.
  ctx.run_error = &run->error;
  ctx.late_rowmaps = &run->late_rowmaps;
  // Must come before the pins, which copy the entries loaded here.
  load_reached_rowmaps(request->root, context);
  if (!pin_run_tables(run, *context)) {
    free_run(run);
    return nullptr;
  }
  ctx.tables = run->tables;
  ctx.table_ids = run->table_ids;
  ctx.table_count = run->table_count;
  if (context->catalog_holder != nullptr) {
    CatalogHolder& live = *context->catalog_holder;
    // A holder that is already pinned is borrowed: its current version is used and the run's pin
    // block stays null. Otherwise the run takes a pin of its own.
    run->catalog_version = live.pinned != 0 ? live.current : pin_catalog_version(live);
    run->catalog_pin_block = live.pinned != 0 ? nullptr : live.pin_block;
    if (run->catalog_version == nullptr) {
      release_run_tables(run);
      free_run(run);
      return nullptr;
    }
    // The context gets a private holder marked as pinned, so the run keeps reading this catalog
    // version even if the live holder moves on.
    run->catalog_holder.current = run->catalog_version;
    run->catalog_holder.pin_block = live.pin_block;
    run->catalog_holder.pinned = 1;
    ctx.catalog_holder = &run->catalog_holder;
  }
  ctx.main_page = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  // Marks the buffer as holding no page, so its uninitialised bytes are not taken for a cached
  // one.
  ctx.main_page_number = kNoCachedPage;
  // The page slots are not set up yet, so just the catalog pin, the tables and the run are undone.
  if (ctx.main_page == nullptr) {
    unpin_catalog_version(run->catalog_pin_block, run->catalog_version);
    release_run_tables(run);
    free_run(run);
    return nullptr;
  }
  init_page_slots(ctx);
  // An empty stream stands in until the real tree is built, so a run that fails on the way can
  // still be closed like any other.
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
  // A primary table named by the caller must agree with the one found in the tree.
  if (request->primary_table != 0 && request->primary_table != primary) return fail(ErrorCode::internal_error);
  if (ctx.table_lock_check != nullptr && !ctx.table_lock_check(ctx.table_lock_user, ctx, primary, *request)) {
    return fail(ErrorCode::busy);
  }
  if (ctx.schema == nullptr) return fail(ErrorCode::invalid_argument);
  if (schema_table_by_id(*ctx.schema, primary) == nullptr) return fail(ErrorCode::table_not_found);
  ErrorCode bound = ErrorCode::none;
  // Everything below relies on this binding: the form, the access plan and the stages work on
  // column indexes and target tables.
  resolve_pipeline_tables(root, ctx.schema, primary, &bound);
  if (bound != ErrorCode::none) return fail(bound);
  request->primary_table = primary;
  if (run->workload_hook != nullptr) build_query_form(run, root, ctx.schema, primary);
  Status materialized;
  // The lists must be complete before build_stage_tree, which is handed them as arguments.
  materialize_subqueries(&materialized, root, *context, index_manager, run);
  if (!materialized.ok()) return fail(materialized.code);
  plan_scan_access(root, ctx.schema, primary, index_manager, ctx.overlay_hooks);
  // The marks go on the reduce nodes before the stages are built from them, and the flag tells
  // query_run_next to look for failures per group.
  run->deferred_errors = mark_top_reduces(root) ? 1 : 0;
  const uint64_t budget = request->blocking_budget != 0 ? request->blocking_budget : kDefaultBlockingBudget;
  run->root = build_stage_tree(root, pipeline_row_table(root, primary), &run->error, budget, index_manager,
                               ctx.index_context, ctx.subquery_lists, ctx.subquery_count, run);
  return run;
}

bool query_run_next(QueryRun* run, uint64_t* row) {
  if (run == nullptr || run->error != 0) return false;
  // Set even when no row follows, so a query with an empty result is still reported at close,
  // while a run that was opened and never read is not.
  run->pulled = 1;
  if (!stream_next(run->root, run->ctx, row)) return false;
  // A stage that met damage may still have yielded (a count over no rows).
  if (run->error != 0) return false;
  const GroupBlock* groups = run->ctx.group_block;
  // A failed aggregate ends the run only when its group is about to be returned; a group that a
  // later stage drops does no harm.
  if (run->deferred_errors != 0 && groups != nullptr && groups->failures != nullptr && *row < groups->group_count) {
    for (uint32_t a = 0; a < groups->aggregate_count; ++a) {
      // Failures are stored group by group: for group 2 with 3 aggregates, aggregate 1 is at index
      // 7.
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

// Reports first and releases afterwards, since the hooks read counters, notes and pinned versions
// that the second half gives up. A run with an error sends no reports but is released in the same
// way. Null is ignored.
void close_query_run(QueryRun* run) {
  if (run == nullptr) return;
  RowContext& ctx = run->ctx;
  const IndexManager* im = ctx.index_manager;
  if (run->error == 0 && im != nullptr && im->report_access != nullptr) {
    for (uint32_t i = 0; i < run->observation_count; ++i) {
      const AccessObservation& o = run->observations[i];
      // An observation that did not end holds only part of its row count, so it is not reported.
      if (o.ended == 0) continue;
      uint64_t base = 0;
      for (uint32_t t = 0; t < run->table_count; ++t) {
        if (static_cast<uint16_t>(run->table_ids[t]) == o.table && run->tables[t].version != nullptr) {
          // The base is the number of rows the pinned version covers, and it stays 0 for a table
          // that the run does not list.
          base = run->tables[t].version->covered;
        }
      }
      im->report_access(im->user, o.table, o.column, o.predicate_class, o.rows, base);
    }
  }
  SelectivitySummary summary;
  bool have_summary = false;
  // Has to precede the note hook, because it writes the base and estimated rows into the notes.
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
    // The clock reading is clamped so that a negative difference does not become a huge unsigned
    // time.
    if (ms < 0) ms = 0;
    // The summary goes along only if the probe measured the form's own table; figures for another
    // table would be misleading.
    const bool own = have_summary && run->probe.table == run->form.table;
    wh->callback(wh->user, &run->form, ctx.rows_visited, run->rows_returned, static_cast<uint64_t>(ms),
                 own ? &summary : nullptr);
  }
  // The stream goes first, because its stages were built on the context, the pinned tables and the
  // sub-query lists, and a where stage may point at run->probe.
  close_stream(run->root);
  mem_free(ctx.main_page);
  ctx.main_page = nullptr;
  free_page_slots(ctx);
  unpin_catalog_version(run->catalog_pin_block, run->catalog_version);
  release_run_tables(run);
  release_late_rowmaps(&run->late_rowmaps);
  for (uint32_t i = 0; i < run->subquery_count; ++i) {
    mem_free(run->subqueries[i].values);
    mem_free(run->subqueries[i].text_pool);
  }
  mem_free(run->subqueries);
  free_run(run);
}

}  // namespace zeq
