#include "calls/where_writes.h"

#include "core/memory.h"
#include "exec/change_writes.h"
#include "exec/computed_columns.h"
#include "calls/prepared_query.h"
#include "query/planner.h"
#include "query/query_run.h"
#include "query/simple_stages.h"
#include "rows/batch_flush.h"
#include "rows/own_transaction.h"
#include "rows/row_change_calls.h"
#include "rows/row_deletes.h"
#include "schema/schema.h"
#include "systables/system_cells.h"

namespace zeq {
namespace {

constexpr uint8_t kModeDetachToo = 3;

// The code, with the thread's message when that message is the code's.
int32_t fail(DatabaseHandle& h, ErrorCode code) {
  const bool thread_text = thread_last_error().code == static_cast<uint32_t>(code);
  return store_error(&h, code, "%s", thread_text ? thread_last_error().message : "");
}

Status as_status(int32_t negated) { return negated >= 0 ? status_ok() : status_of(static_cast<ErrorCode>(-negated)); }

// A tree validated and opened as a run over the handle's view, with the
// computed columns it names bound; everything is let go by the destructor.
struct TreeRun {
  ExprNode* tree = nullptr;
  FormulaTextList bindings;
  ExecContext context;
  QueryRun* run = nullptr;
  uint16_t table = 0;

  TreeRun() = default;
  TreeRun(const TreeRun&) = delete;
  TreeRun& operator=(const TreeRun&) = delete;
  ~TreeRun() {
    if (run != nullptr) close_query_run(run);
    free_computed_bindings(&bindings);
    free_expr_tree(tree);
  }
};

// Takes the tree. 0, or the negated code stored in the handle.
int32_t open_tree_run(DatabaseHandle& h, ExprNode* tree, const FieldPatch* patches, uint16_t patch_count, bool read,
                      TreeRun* out) {
  const int32_t valid = validate_hand_built_query(&h, tree, patches, patch_count);
  if (valid < 0) return valid;  // the tree is freed
  out->tree = tree;
  const Status expanded = expand_computed_columns(&out->tree, h, &out->bindings, read);
  if (!expanded.ok()) return fail(h, expanded.code != ErrorCode::none ? expanded.code : ErrorCode::internal_error);
  hand_built_run_context(&out->context, h, true);
  QueryRequest request;
  request.root = out->tree;
  out->run = open_query_run(&request, &out->context, nullptr);
  if (out->run == nullptr) return fail(h, ErrorCode::out_of_memory);
  if (out->run->error != 0) return fail(h, static_cast<ErrorCode>(out->run->error));
  out->table = request.primary_table;
  return 0;
}

// The row numbers the tree chooses in an ordinary table; the array is the
// caller's. Takes the tree.
struct Chosen {
  int32_t result = 0;
  uint16_t table = 0;
  uint64_t* ids = nullptr;
  uint32_t count = 0;
};

Chosen choose_rows(DatabaseHandle& h, ExprNode* tree, const FieldPatch* patches, uint16_t patch_count,
                   const char* verb) {
  Chosen chosen;
  TreeRun tr;
  chosen.result = open_tree_run(h, tree, patches, patch_count, false, &tr);
  if (chosen.result < 0) return chosen;
  const TableRecord* table = tr.table == 0 ? nullptr : schema_table_by_id(h.database.schema, tr.table);
  if (table == nullptr) {
    chosen.result = fail(h, ErrorCode::table_not_found);
    return chosen;
  }
  if (table->kind != kTableKindOrdinary) {
    chosen.result = store_error(&h, ErrorCode::invalid_argument,
                                "%s: only the rows of an ordinary table can be written", verb);
    return chosen;
  }
  chosen.table = tr.table;
  const Status drained = drain_row_ids(&tr.run->root, &tr.run->ctx, &chosen.ids, &chosen.count);
  const int32_t run_error = tr.run->error;
  if (!drained.ok()) {
    chosen.result = fail(h, drained.code);
  } else if (run_error != 0) {
    chosen.result = fail(h, static_cast<ErrorCode>(run_error));
  }
  if (chosen.result < 0) {
    mem_free(chosen.ids);
    chosen.ids = nullptr;
    chosen.count = 0;
  }
  return chosen;
}

// A write as one unit: in the caller's batch, or in a transaction of its own
// committed on success. The tree is freed whatever the outcome.
// A failure after rows began to change inside the caller's batch would leave
// part of the change in it: the batch is marked aborted, so that only a
// rollback follows and no commit keeps half of it.
template <class Write>
int32_t write_unit(DatabaseHandle& h, ExprNode* tree, uint64_t* total, Write write) {
  if (total != nullptr) *total = 0;
  uint64_t done = 0;
  bool touched = false;
  const bool callers_batch = h.write.txn.open != 0;
  ExprNode* held = tree;
  const Status s = in_transaction(
      h,
      [&]() -> Status {
        ExprNode* taken = held;
        held = nullptr;
        return as_status(write(taken, &done, &touched));
      },
      false);
  free_expr_tree(held);
  if (!s.ok() && callers_batch && touched && h.write.txn.open != 0 && h.write.aborted == 0) {
    h.write.aborted = 1;
    h.write.aborting_code = static_cast<int32_t>(s.code);
  }
  if (!s.ok()) {
    // The write stored its own code and message; a refusal before it did not.
    if (h.last_error != static_cast<int32_t>(s.code)) return fail(h, s.code);
    return -static_cast<int32_t>(s.code);
  }
  if (total != nullptr) *total = done;
  return 0;
}

int32_t delete_chosen(DatabaseHandle& h, ExprNode* tree, uint8_t mode, uint64_t* deleted, bool* touched) {
  Chosen chosen = choose_rows(h, tree, nullptr, 0, "delete");
  if (chosen.result < 0) return chosen.result;
  if (chosen.count == 0) {
    mem_free(chosen.ids);
    return 0;
  }
  TableRowMap* rowmap = rowmap_for_table(h, chosen.table);
  if (rowmap == nullptr) {
    mem_free(chosen.ids);
    return fail(h, ErrorCode::not_found);
  }
  Status s = batch_flush_all(h.write.txn);
  if (s.ok()) s = delete_grouped_rows(h.database, *rowmap, chosen.table, chosen.ids, chosen.count, mode, deleted);
  mem_free(chosen.ids);
  // The link test runs before any row goes: a restrict refusal changed nothing.
  *touched = s.code != ErrorCode::reference_exists;
  TableRecord* table = schema_table_by_id(h.database.schema, chosen.table);
  if (s.code == ErrorCode::reference_exists && table != nullptr) return refuse_statement_delete(&h, *table);
  if (!s.ok()) return fail(h, s.code);
  rowmap = rowmap_for_table(h, chosen.table);
  if (table != nullptr && rowmap != nullptr && rowmap_live_count(*rowmap) == 0 && table->next_id > 1) {
    table->next_id = 1;
  }
  h.write.schema_changed = 1;
  return 0;
}

// Bound copies of the patches' values: columns by number in the table read,
// computed columns expanded. The caller's expressions stay as they were.
struct PatchValues {
  PatchItem items[kMaxFieldPatches];
  ExprNode* copies[kMaxFieldPatches] = {};
  uint16_t count = 0;
  FormulaTextList bindings;

  PatchValues() = default;
  PatchValues(const PatchValues&) = delete;
  PatchValues& operator=(const PatchValues&) = delete;
  ~PatchValues() {
    for (uint16_t i = 0; i < count; ++i) free_expr_tree(copies[i]);
    free_computed_bindings(&bindings);
  }

  Status bind(DatabaseHandle& h, const TableRecord& table, const FieldPatch* patches, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) {
      ExprNode* copy = clone_expr_tree(patches[i].value);
      if (copy == nullptr) return status_of(ErrorCode::out_of_memory);
      copies[count++] = copy;
      Status s = status_ok();
      bind_column_names(&s, copy, table);
      if (s.ok()) s = bind_computed_columns(&copies[i], h, table.id, &bindings);
      if (!s.ok()) return s;
      items[i].column = patches[i].column;
      items[i].value = copies[i];
    }
    return status_ok();
  }
};

int32_t update_chosen(DatabaseHandle& h, ExprNode* tree, const FieldPatch* patches, uint16_t count, uint64_t* changed,
                      bool* touched) {
  Chosen chosen = choose_rows(h, tree, patches, count, "change");
  if (chosen.result < 0) return chosen.result;
  if (chosen.count == 0) {
    mem_free(chosen.ids);
    return 0;
  }
  TableRowMap* rowmap = rowmap_for_table(h, chosen.table);
  if (rowmap == nullptr) {
    mem_free(chosen.ids);
    return fail(h, ErrorCode::not_found);
  }
  const TableRecord* table = schema_table_by_id(h.database.schema, chosen.table);
  PatchValues values;
  uint16_t columns[kMaxFieldPatches];
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t c = patches[i].column;
    if (table != nullptr && c < table->column_count && table->columns[c].type == code_of(ColumnType::link)) {
      mem_free(chosen.ids);
      return store_error(&h, ErrorCode::invalid_argument,
                         "change: link column \"%.64s\" is not patched by value; its links change through "
                         "zeq_add_link and zeq_remove_link",
                         table->columns[c].name);
    }
    columns[i] = c;
  }
  Status s = table == nullptr ? status_of(ErrorCode::table_not_found) : values.bind(h, *table, patches, count);
  if (s.ok()) s = batch_flush_pages_of_rows(h.write.txn, *rowmap, chosen.ids, chosen.count);
  if (s.ok()) {
    *touched = true;
    s = update_listed_rows(h.database, *rowmap, chosen.table, chosen.ids, chosen.count, values.items, count,
                           h.settings.unique_enforced != 0, changed,
                           h.write.txn.open != 0 ? &h.write.txn.batch : nullptr);
  }
  mem_free(chosen.ids);
  if (!s.ok()) {
    *changed = 0;
    return report_change_refusal(&h, s, chosen.table, columns, count);
  }
  return 0;
}

}  // namespace

int32_t delete_where_impl(DatabaseHandle& h, ExprNode* tree, uint8_t mode, uint64_t* total) {
  if (mode > kModeDetachToo) {
    free_expr_tree(tree);
    if (total != nullptr) *total = 0;
    return store_error(&h, ErrorCode::invalid_argument, "delete: mode %u is none of 0 restrict, 1 cascade, 2 detach",
                       static_cast<unsigned>(mode));
  }
  const uint8_t m = mode == kModeDetachToo ? 2 : mode;
  return write_unit(h, tree, total, [&](ExprNode* taken, uint64_t* done, bool* touched) {
    return delete_chosen(h, taken, m, done, touched);
  });
}

int32_t update_where_impl(DatabaseHandle& h, ExprNode* tree, const FieldPatch* patches, uint16_t count,
                          uint64_t* total) {
  if (patches == nullptr || count == 0) {
    free_expr_tree(tree);
    if (total != nullptr) *total = 0;
    return 0;
  }
  if (count > kMaxFieldPatches) {
    free_expr_tree(tree);
    if (total != nullptr) *total = 0;
    return store_error(&h, ErrorCode::invalid_argument, "change: %u patches, more than the %u a call takes",
                       static_cast<unsigned>(count), static_cast<unsigned>(kMaxFieldPatches));
  }
  return write_unit(h, tree, total, [&](ExprNode* taken, uint64_t* done, bool* touched) {
    return update_chosen(h, taken, patches, count, done, touched);
  });
}

int64_t count_where_impl(DatabaseHandle& h, ExprNode* tree) {
  TreeRun tr;
  const int32_t opened = open_tree_run(h, tree, nullptr, 0, true, &tr);
  if (opened < 0) return opened;
  int64_t rows = 0;
  uint64_t row = 0;
  // Rows only counted never reach the run: they are added to what it returned.
  uint64_t counted = 0;
  where_count_only(tr.run->root, &counted);
  while (query_run_next(tr.run, &row)) ++rows;
  tr.run->rows_returned += counted;
  if (tr.run->error != 0) return fail(h, static_cast<ErrorCode>(tr.run->error));
  return rows + static_cast<int64_t>(counted);
}

}  // namespace zeq
