/*
 * Runs a change or delete over the rows a query pipeline picks. The pipeline is opened as a query
 * run, the one ordinary table to be written is settled, and the chosen row ids are drained into an
 * array before the run is closed; the writes come after that, so they cannot alter which rows are
 * chosen. A change checks and sorts its set-words into column patches and link writes while the
 * run is still open, and for joined rows it passes that open run to exec_change_join instead of
 * draining it. Results are a row count, or a negated code on failure.
 */
#include "exec/row_statements.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "exec/change_join.h"
#include "exec/query_render.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "query/query_run.h"
#include "rows/batch_flush.h"
#include "rows/row_change_calls.h"
#include "schema/schema.h"
#include "systables/system_cells.h"

namespace zeq {
namespace {

constexpr const char* kChangeName = "zeq.c_api_query.exec_change_dsl";
constexpr const char* kDeleteName = "zeq.c_api_query.exec_delete_dsl";
// In bytes, and inclusive: a text literal of 1024 bytes passes and one of 1025 is refused.
constexpr uint32_t kTextLimit = 1024;

// The code with the thread's message when it is that code's.
int32_t fail(DatabaseHandle* handle, ErrorCode code) {
  // The thread's last error may belong to a different failure, so its message is used only when
  // the codes agree; otherwise the text is left empty.
  const bool thread_text = thread_last_error().code == static_cast<uint32_t>(code);
  return store_error(handle, code, "%s", thread_text ? thread_last_error().message : "");
}

int32_t fail(DatabaseHandle* handle, Status status) { return fail(handle, status.code); }

// The chosen rows of a pipeline and the table they belong to.
struct ChosenRows {
  // When this is negative, ids has already been freed and set to null, so a caller frees ids only
  // after success.
  int32_t result = 0;       // negated code on failure
  int32_t table = -1;       // the written table; -1 none
  uint64_t* ids = nullptr;  // accounted
  uint32_t count = 0;
};

// The written table: the run's primary table unless the first reduce,
// attach or pivot stage clears it or the first stage naming a table
// (linked rows, follow) replaces it.
int32_t written_table(const ExprNode* pipeline, uint16_t primary, bool* has_attach) {
  // Table id 0 stands for no table here and becomes -1.
  int32_t table = primary == 0 ? -1 : primary;
  bool decided = false;
  *has_attach = false;
  // The walk starts at the root, the stage that yields the final rows, and follows input towards
  // the source, so the stage nearest the result decides. With an attach above a follow into table
  // 7, the attach decides first and the answer is -1, not 7. The loop runs on after the decision
  // because has_attach must report an attach at any depth.
  for (const ExprNode* stage = pipeline; stage != nullptr; stage = stage->input) {
    const NodeKind k = stage->kind;
    if (k == NodeKind::attach) *has_attach = true;
    if (decided) continue;
    if (k == NodeKind::reduce || k == NodeKind::attach || k == NodeKind::pivot) {
      table = -1;
      decided = true;
    } else if (k == NodeKind::linked_rows || k == NodeKind::follow) {
      table = stage->table;
      decided = true;
    }
  }
  return table;
}

// A run opened on a statement's pipeline and the table it writes.
struct Choice {
  ExecContext context;
  QueryRun* run = nullptr;
  ExprNode* pipeline = nullptr;
  int32_t result = 0;  // negated code on failure (run closed, pipeline freed)
  int32_t table = -1;
  bool through_attach = false;  // a change of the target table of joined rows
};

// Closes the run before freeing the expression tree it was opened on. Clearing both pointers
// leaves the choice empty, and a choice whose run never opened may be passed too.
void close_choice(Choice* c) {
  if (c->run != nullptr) close_query_run(c->run);
  free_expr_tree(c->pipeline);
  c->run = nullptr;
  c->pipeline = nullptr;
}

// Opens the run and decides the written table: it must be ordinary. A
// change of joined rows writes the target table its set-words name.
void open_choice(DatabaseHandle* handle, ExprNode* pipeline, const char* name, const char* verb, int16_t target_table,
                 Choice* c) {
  c->pipeline = pipeline;
  exec_context_init(&c->context, *handle);
  QueryRequest request;
  request.root = pipeline;
  // After the open, a null run and a run carrying an error code are separate failures; both
  // release the pipeline here, so a caller that sees a negative result has nothing left to free.
  c->run = open_query_run(&request, &c->context, nullptr);
  if (c->run == nullptr) {
    close_choice(c);
    c->result = fail(handle, ErrorCode::out_of_memory);
    return;
  }
  if (c->run->error != 0) {
    // The code is copied out first because close_choice ends the run that holds it.
    const auto code = static_cast<ErrorCode>(c->run->error);
    close_choice(c);
    c->result = fail(handle, code);
    return;
  }
  bool has_attach = false;
  // primary_table is read from the request only now, after open_query_run has been given the
  // request.
  c->table = written_table(pipeline, request.primary_table, &has_attach);
  // The named target counts only when the stages left no table and an attach is present. Delete
  // passes -1 as its target, so a delete of joined rows never takes this branch and ends in the
  // refusal below.
  if (c->table < 0 && has_attach && target_table >= 0) {
    c->table = target_table;
    c->through_attach = true;
  }
  if (c->table < 0) {
    close_choice(c);
    handle->last_error = 0;
    c->result = report_engine_bug(handle, name, __LINE__);
    return;
  }
  const TableRecord* table = schema_table_by_id(handle->database.schema, static_cast<uint16_t>(c->table));
  if (table == nullptr || table->kind != kTableKindOrdinary) {
    close_choice(c);
    c->result = store_error(handle, ErrorCode::invalid_argument,
                            "%s: only the rows of an ordinary table can be written", verb);
  }
}

// Drains the run's rows, closes it and frees the pipeline.
ChosenRows drain_choice(DatabaseHandle* handle, Choice* c) {
  ChosenRows chosen;
  chosen.table = c->table;
  Status drained = drain_row_ids(&c->run->root, &c->run->ctx, &chosen.ids, &chosen.count);
  // Saved before the close, since a drain can return ok while the run itself recorded an error;
  // both are checked below, the drain's status first.
  const int32_t run_error = c->run->error;
  close_choice(c);
  if (!drained.ok()) {
    chosen.result = fail(handle, drained);
  } else if (run_error != 0) {
    chosen.result = fail(handle, static_cast<ErrorCode>(run_error));
  }
  if (chosen.result < 0) {
    mem_free(chosen.ids);
    chosen.ids = nullptr;
  }
  return chosen;
}

// Turns a set-word of a link column into its target rows. 0 or the negated code.
int32_t prepare_link_write(DatabaseHandle* handle, const TableRecord& table, uint16_t c, const ExprNode* e,
                           LinkWrite* out) {
  const ColumnRecord& column = table.columns[c];
  out->column = c;
  out->target_table = column.link_target;
  out->max_links = column.max_links;
  std::snprintf(out->name, sizeof out->name, "%.64s", column.name);
  // A link column's values are kept as rows of a junction table, so without one there is nowhere
  // to write; 0 means none was found.
  out->junction = schema_find_junction(handle->database.schema, table.id, c);
  if (out->junction == 0) {
    return store_error(handle, ErrorCode::not_found, "change: link column \"%.64s\" has no junction table",
                       column.name);
  }
  // The targets must be known without reading a row: a single literal, or an in node with no left
  // side, which serves as a plain list of values. An empty list is accepted and yields no targets.
  const Value* values = nullptr;
  uint64_t n = 0;
  if (e != nullptr && e->kind == NodeKind::literal) {
    values = &e->value;
    n = 1;
  } else if (e != nullptr && e->kind == NodeKind::in && e->left == nullptr) {
    values = e->values.items;
    n = e->values.count;
  } else {
    return store_error(handle, ErrorCode::type_mismatch,
                       "change: link column \"%.64s\" takes a literal id (or none); an expression that needs a row "
                       "cannot be written here",
                       column.name);
  }
  // At least one element is requested, so an empty list still gets a real allocation and null can
  // only mean that memory was refused.
  out->targets = static_cast<uint64_t*>(mem_alloc((n == 0 ? 1 : n) * sizeof(uint64_t)));
  if (out->targets == nullptr) return store_error(handle, ErrorCode::out_of_memory, nullptr);
  for (uint64_t i = 0; i < n; ++i) {
    int64_t id = 0;
    const int32_t given = link_value_to_id(handle, column, values[i], "change", &id);
    if (given < 0) return given;
    // A value that gives no id, such as none, adds no target; a set-word of none alone therefore
    // ends with a count of 0.
    if (given == 0) continue;
    const int64_t row = resolve_link_target(handle, column, id, "change");
    if (row < 0) return static_cast<int32_t>(row);
    // Targets stay unique and in first-seen order: values resolving to rows 5, 7, 5 are stored as
    // 5, 7. The scan is quadratic in the number of listed values.
    bool seen = false;
    for (uint32_t k = 0; k < out->count && !seen; ++k) seen = out->targets[k] == static_cast<uint64_t>(row);
    if (!seen) out->targets[out->count++] = static_cast<uint64_t>(row);
  }
  return 0;
}

}  // namespace

int32_t delete_rows_statement(DatabaseHandle* handle, ExprNode* pipeline, uint8_t mode, char* out, uint32_t capacity) {
  Choice choice;
  open_choice(handle, pipeline, kDeleteName, "delete", -1, &choice);
  if (choice.result < 0) return choice.result;
  ChosenRows chosen = drain_choice(handle, &choice);
  if (chosen.result < 0) return chosen.result;
  const uint16_t table_id = static_cast<uint16_t>(chosen.table);
  // Nothing chosen is a success with count 0; the output still gets a rendering of an empty row
  // set.
  if (chosen.count == 0) {
    mem_free(chosen.ids);
    if (out != nullptr && capacity > 0) render_rows(handle, table_id, nullptr, 0, out, capacity);
    return 0;
  }
  if (rowmap_for_table(*handle, table_id) == nullptr) {
    mem_free(chosen.ids);
    handle->last_error = 0;
    return report_engine_bug(handle, kDeleteName, __LINE__);
  }
  // Rendered before the delete, while the rows can still be read; a change renders after its
  // writes so that the new values show.
  if (out != nullptr && capacity > 0) render_rows(handle, table_id, chosen.ids, chosen.count, out, capacity);
  // Pending batched writes go out before the delete touches the table's row map.
  Status s = batch_flush_all(handle->write.txn);
  uint64_t deleted = 0;
  if (s.ok()) {
    s = delete_grouped_rows(handle->database, *rowmap_for_table(*handle, table_id), table_id, chosen.ids, chosen.count,
                            mode, &deleted);
  }
  mem_free(chosen.ids);
  TableRecord* table = schema_table_by_id(handle->database.schema, table_id);
  // A row still referenced elsewhere gets its own refusal, which names the table; other failures
  // go through fail.
  if (s.code == ErrorCode::reference_exists && table != nullptr) return refuse_statement_delete(handle, *table);
  if (!s.ok()) return fail(handle, s);
  // Once no live row is left, numbering starts over: deleting the last rows of a table whose
  // next_id is 4 sets it back to 1.
  TableRowMap* rowmap = rowmap_for_table(*handle, table_id);
  if (table != nullptr && rowmap != nullptr && rowmap_live_count(*rowmap) == 0 && table->next_id > 1) {
    table->next_id = 1;
  }
  handle->write.schema_changed = 1;
  // Negative results mean errors, so the count is clamped to the int32_t range: 3000000000 deleted
  // rows are reported as 2147483647.
  return deleted > 2147483647u ? 2147483647 : static_cast<int32_t>(deleted);
}

// Every exit must release the link writes gathered so far, and the chosen ids once drained. The
// pipeline and run are released by close_choice on a refused set-word or by drain_choice later.
int32_t change_rows_statement(DatabaseHandle* handle, ExprNode* pipeline, const ChangeItem* items, uint16_t count,
                              char* out, uint32_t capacity, int16_t target_table) {
  Choice choice;
  open_choice(handle, pipeline, kChangeName, "change", target_table, &choice);
  if (choice.result < 0) return choice.result;
  // Set-words are checked before any row is read.
  const Schema& schema = handle->database.schema;
  const uint16_t n = count < kMaxPatchItems ? count : static_cast<uint16_t>(kMaxPatchItems);
  PatchItem patches[kMaxPatchItems];
  uint16_t patched[kMaxPatchItems];
  uint32_t patch_count = 0;
  LinkWrite links[kMaxPatchItems];
  uint32_t link_count = 0;
  const TableRecord* target = schema_table_by_id(schema, static_cast<uint16_t>(choice.table));
  for (uint16_t i = 0; i < n; ++i) {
    const ChangeItem& item = items[i];
    if (target != nullptr && item.column >= 0 && item.column < target->column_count) {
      const ColumnRecord& column = target->columns[item.column];
      const int length = static_cast<int>(strnlen(column.name, sizeof column.name));
      if ((column.flags & kColumnFlagComputed) != 0) {
        free_link_writes(links, link_count);
        close_choice(&choice);
        return store_error(handle, ErrorCode::invalid_value,
                           "computed column '%.*s' is read-only (its value is derived, not stored)", length,
                           column.name);
      }
      if (column.type == code_of(ColumnType::link)) {
        const int32_t prepared = prepare_link_write(handle, *target, static_cast<uint16_t>(item.column),
                                                    item.expression, &links[link_count]);
        // Counted before the result is checked, so that free_link_writes also covers the targets
        // array of an entry that failed halfway.
        ++link_count;
        if (prepared < 0) {
          free_link_writes(links, link_count);
          close_choice(&choice);
          return prepared;
        }
        continue;
      }
      const ExprNode* e = item.expression;
      // Only literals can be measured here; the length of a computed text is not known before a
      // row is read.
      if (is_text_code(column.type) && e != nullptr && e->kind == NodeKind::literal &&
          e->value.kind == ValueKind::text && e->value.payload > kTextLimit) {
        free_link_writes(links, link_count);
        close_choice(&choice);
        return store_error(handle, ErrorCode::type_mismatch,
                           "change: the value for column \"%.*s\" is %u bytes, over the 1024-byte text limit (longer "
                           "content belongs in a blob column)",
                           length, column.name, static_cast<uint32_t>(e->value.payload));
      }
    }
    // A negative column becomes 0xFFFF and an index past the table's columns is passed on
    // unchanged. The same numbers are kept in patched, so that a refused update can be reported by
    // column.
    patches[patch_count].column = static_cast<uint16_t>(item.column < 0 ? 0xFFFF : item.column);
    patches[patch_count].value = item.expression;
    patched[patch_count] = patches[patch_count].column;
    ++patch_count;
  }
  // The joined path takes the run still open, because it needs the joined rows and not just ids of
  // one table; the run and pipeline go to exec_change_join, and only the link writes are freed
  // here.
  if (choice.through_attach) {
    const int32_t joined = exec_change_join(handle, choice.run, choice.pipeline, static_cast<uint16_t>(choice.table),
                                            patches, patch_count, links, link_count, out, capacity);
    free_link_writes(links, link_count);
    return joined;
  }
  ChosenRows chosen = drain_choice(handle, &choice);
  if (chosen.result < 0) {
    free_link_writes(links, link_count);
    return chosen.result;
  }
  const uint16_t table_id = static_cast<uint16_t>(chosen.table);
  if (chosen.count == 0) {
    free_link_writes(links, link_count);
    mem_free(chosen.ids);
    if (out != nullptr && capacity > 0) render_rows(handle, table_id, nullptr, 0, out, capacity);
    return 0;
  }
  TableRowMap* rowmap = rowmap_for_table(*handle, table_id);
  if (rowmap == nullptr) {
    free_link_writes(links, link_count);
    mem_free(chosen.ids);
    handle->last_error = 0;
    return report_engine_bug(handle, kChangeName, __LINE__);
  }
  // Starts as the number of chosen rows, which is what a change made only of link columns reports;
  // an update of stored columns gets the variable to fill in.
  uint64_t changed = chosen.count;
  if (patch_count > 0) {
    Status s = batch_flush_all(handle->write.txn);
    if (s.ok()) {
      s = update_listed_rows(handle->database, *rowmap, table_id, chosen.ids, chosen.count, patches, patch_count,
                             handle->settings.unique_enforced != 0, &changed,
                             handle->write.txn.open != 0 ? &handle->write.txn.batch : nullptr);
    }
    if (!s.ok()) {
      free_link_writes(links, link_count);
      mem_free(chosen.ids);
      return report_change_refusal(handle, s, table_id, patched, patch_count);
    }
  }
  if (link_count > 0) {
    // Flushed again because the update above is given the transaction's batch when one is open, so
    // its writes may still be waiting there when the links are applied.
    Status flushed = batch_flush_all(handle->write.txn);
    const int32_t linked = flushed.ok() ? apply_link_writes(handle, chosen.ids, chosen.count, links, link_count)
                                        : fail(handle, flushed);
    free_link_writes(links, link_count);
    if (linked < 0) {
      mem_free(chosen.ids);
      return linked;
    }
  }
  if (out != nullptr && capacity > 0) render_rows(handle, table_id, chosen.ids, chosen.count, out, capacity);
  mem_free(chosen.ids);
  return changed > 2147483647u ? 2147483647 : static_cast<int32_t>(changed);
}

}  // namespace zeq
