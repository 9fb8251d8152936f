/*
 * Runs single reads from a text or a ready tree, and carries out schema changes that can be
 * undone. A read is parsed, has its literals settled and its names resolved, gets its computed
 * columns expanded, and is then opened and described; a step runs only if the one before gave 0.
 * The result is either printed at once or left open in a part that the caller frees. A schema
 * change runs between taking a catalog snapshot and either restoring or dropping it, and the
 * host's pending row is fitted to the outcome. The rest builds column labels and short explaining
 * texts.
 */
#include "exec/statement_runners.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "database/version_pins.h"
#include "exec/literal_settle.h"
#include "query/result_columns.h"
#include "exec/statement_prepare.h"
#include "lang/parse/parser.h"
#include "lang/resolve/resolver.h"
#include "schema/schema.h"
#include "storage/snapshot.h"

namespace zeq {
namespace {

constexpr const char kPreviewNote[] = "preview: limited to %llu rows (auto take; no explicit `take` given)\n";

// Parses one read from the text; the parser's code negated on failure, -12001
// for another statement, -10001 for anything after it.
int32_t parse_read(const char* text, size_t length, Parser* parser, Statement* statement) {
  parser_setup(parser, text, length);
  parser_start(parser);
  skip_newlines(parser);
  // A failing return may leave a partly built statement behind; both callers free it.
  if (!parse_statement(parser, statement) || parser->error_set) {
    return negated(parser->error_code != ErrorCode::none ? parser->error_code : ErrorCode::internal_error);
  }
  if (statement->kind != StatementKind::read || statement->pipeline == nullptr) return negated(ErrorCode::not_a_query);
  // Blank lines after the read are accepted, a second statement is not.
  skip_newlines(parser);
  if (parser->current.kind != LexTokenKind::end) return negated(ErrorCode::invalid_argument);
  return 0;
}

int32_t settle_and_resolve(Statement* statement, const SchemaProvider* provider, int32_t zone) {
  // The zone is set before the literals are settled, and the literals are settled before
  // resolving, so the checks see final values. The thread's offset is not set back here.
  set_thread_session_offset(zone);
  TodayContext today;
  today_in_zone(&today, zone);
  normalize_ast_literals(statement->pipeline, &today);
  ResolveResult r = resolve_and_check(statement, provider);
  return resolve_failed(r) ? negated(r.code) : 0;
}

int32_t print_query(ExecContext* context, const SchemaProvider* provider, const char* text, char* buffer,
                    uint32_t capacity, bool to_buffer, int32_t* error_out, int32_t zone) {
  // Filled only by an error of the run while it prints; earlier failures show in the return value
  // alone.
  if (error_out != nullptr) *error_out = 0;
  if (text == nullptr || provider == nullptr || context == nullptr || context->database == nullptr) {
    return negated(ErrorCode::invalid_argument);
  }
  const uint32_t skip = preview_prefix_length(text);
  const bool preview = skip != 0;
  text += skip;
  Parser parser;
  Statement statement{};
  int32_t result = parse_read(text, std::strlen(text), &parser, &statement);
  if (result == 0) result = settle_and_resolve(&statement, provider, zone);
  bool took = false;
  // Stays false when the read has a take of its own, and then no note about a limit is printed.
  if (result == 0 && preview) took = preview_auto_take(&statement.pipeline);
  FormulaTextList bindings;
  if (result == 0) {
    Status expanded = expand_computed_columns(&statement.pipeline, context->database, &bindings, true);
    if (!expanded.ok()) result = negated(expanded.code);
  }
  QueryRun* run = nullptr;
  if (result == 0) {
    QueryRequest request;
    request.root = statement.pipeline;
    run = open_query_run(&request, context, nullptr);
    // A run with an error is still a run: it is closed at the common end like a good one.
    if (run == nullptr) {
      result = negated(ErrorCode::out_of_memory);
    } else if (run->error != 0) {
      result = -run->error;
    }
  }
  ResultColumn columns[kMaxResultColumns];
  uint32_t count = 0;
  if (result == 0) {
    count = describe_result_columns(statement.pipeline, context, columns, kMaxResultColumns);
    if (count == 0) result = negated(ErrorCode::unsupported);
  }
  if (result == 0) {
    uint32_t printed = 0;
    if (to_buffer) {
      printed = print_result_table_to(context, run, columns, count, buffer, capacity).rows;
      if (took && buffer != nullptr && capacity > 0) append_preview_limit_note(buffer, capacity);
    } else {
      printed = print_result_table_to(context, run, columns, count, nullptr, 0).rows;
      if (took) std::printf(kPreviewNote, static_cast<unsigned long long>(kPreviewTakeRows));
    }
    // An error in the middle of printing wins over the row count, though the rows before it may
    // already be in the output.
    if (run->error != 0) {
      if (error_out != nullptr) *error_out = run->error;
      result = -run->error;
    } else {
      result = static_cast<int32_t>(printed);
    }
  }
  // The run was opened on the statement's tree, so it is closed before the bindings and the tree
  // are freed. It is still null if an earlier step failed.
  close_query_run(run);
  free_computed_bindings(&bindings);
  free_statement(&statement);
  return result;
}

int32_t fill_run_part(ExecContext* context, ResultRunPart* part) {
  Status expanded = expand_computed_columns(&part->statement.pipeline, context->database, &part->bindings, true);
  if (!expanded.ok()) return negated(expanded.code);
  // The run is opened on the part's own copy of the context, not on the caller's.
  part->context = *context;
  QueryRequest request;
  request.root = part->statement.pipeline;
  QueryRun* run = open_query_run(&request, &part->context, nullptr);
  if (run == nullptr) {
    part->error = static_cast<uint32_t>(ErrorCode::out_of_memory);
    return negated(ErrorCode::out_of_memory);
  }
  if (run->error != 0) {
    part->error = static_cast<uint32_t>(run->error);
    // Read before closing, since the run cannot be asked afterwards.
    const int32_t code = run->error;
    close_query_run(run);
    return -code;
  }
  part->column_count = describe_result_columns(part->statement.pipeline, &part->context, part->columns,
                                               kMaxResultColumns);
  if (part->column_count == 0) {
    close_query_run(run);
    return negated(ErrorCode::unsupported);
  }
  // Stored only on full success. The failing exits above close the run themselves and leave the
  // statement and bindings to the caller.
  part->run = run;
  return 0;
}

}  // namespace

// Ends what a successful prepare left in the part: the run goes first, then the tree and bindings
// it was opened on.
void result_run_part_free(ResultRunPart* part) {
  if (part == nullptr) return;
  close_query_run(part->run);
  part->run = nullptr;
  free_statement(&part->statement);
  free_computed_bindings(&part->bindings);
  part->column_count = 0;
}

int32_t dsl_query_print(ExecContext* context, const SchemaProvider* provider, const char* text, int32_t* error_out,
                        int32_t zone_minutes) {
  return print_query(context, provider, text, nullptr, 0, false, error_out, zone_minutes);
}

int32_t dsl_query_render_buffer(ExecContext* context, const SchemaProvider* provider, const char* text, char* buffer,
                                uint32_t capacity, int32_t* error_out, int32_t zone_minutes) {
  return print_query(context, provider, text, buffer, capacity, true, error_out, zone_minutes);
}

// On success the part owns the statement, the bindings and the open run until
// result_run_part_free; on failure they are released here. A leading preview word is not stripped,
// unlike in the printing functions.
int32_t dsl_prepare_plan(ExecContext* context, const SchemaProvider* provider, const char* text, int32_t length,
                         ResultRunPart* part, int32_t zone_minutes) {
  if (context == nullptr || provider == nullptr || text == nullptr || part == nullptr || context->database == nullptr) {
    return negated(ErrorCode::invalid_argument);
  }
  part->error = 0;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  Parser parser;
  // Overwrites without freeing, so the part must not still own an earlier statement.
  part->statement = Statement{};
  int32_t result = parse_read(text, n, &parser, &part->statement);
  if (result < 0 && parser.error_set) {
    // Of the parser's errors only lack of memory is noted in the part; the others leave 0 there
    // and show in the return value.
    part->error = parser.error_code == ErrorCode::out_of_memory ? static_cast<uint32_t>(ErrorCode::out_of_memory) : 0;
  }
  if (result == 0) result = settle_and_resolve(&part->statement, provider, zone_minutes);
  if (result == 0) result = fill_run_part(context, part);
  if (result < 0) {
    free_statement(&part->statement);
    free_computed_bindings(&part->bindings);
  }
  return result;
}

// Takes over the tree in every case: it is freed on bad arguments and on failure, and belongs to
// the part on success, so the caller must not free it. Literals and names are not settled here,
// unlike in dsl_prepare_plan.
int32_t expr_prepare_plan(ExecContext* context, ExprNode* tree, ResultRunPart* part) {
  if (tree == nullptr) return negated(ErrorCode::invalid_argument);
  if (context == nullptr || part == nullptr || context->database == nullptr) {
    free_expr_tree(tree);
    return negated(ErrorCode::invalid_argument);
  }
  part->error = 0;
  part->statement = Statement{};
  part->statement.kind = StatementKind::read;
  part->statement.pipeline = tree;
  const int32_t result = fill_run_part(context, part);
  if (result < 0) {
    free_statement(&part->statement);
    free_computed_bindings(&part->bindings);
  }
  return result;
}

namespace {

// A schema operation moves cached row maps (a drop forgets its tables', the
// runner's restore forgets or brings back others): the host's pending row
// follows its table's map, or goes with a table that is gone or changed.
void rebind_builder(DatabaseHandle& h) {
  RowBuilder& b = h.batch.builder;
  if (b.table_id == 0) return;
  const TableRecord* table = schema_table_by_id(h.database.schema, b.table_id);
  // A pending row of 5 columns does not fit a table that now has 6, so a different count is
  // treated like a missing table and the row is cleared.
  TableRowMap* rowmap = table != nullptr && table->column_count == b.column_count
                            ? find_cached_rowmap(h.database.rowmaps, b.table_id)
                            : nullptr;
  if (rowmap == nullptr) {
    builder_clear(b);
  } else {
    b.rowmap = rowmap;
  }
}

}  // namespace

Status exec_schema_change(DatabaseHandle* handle, SchemaChange change, void* context) {
  if (!handle_valid(handle)) return status_of(ErrorCode::invalid_argument);
  Database& db = handle->database;
  // The change's own pins (144 KiB): on the heap, so that a host thread with
  // a small stack can run a schema change.
  void* pin_block = mem_alloc(sizeof(VersionPinSet));
  if (pin_block == nullptr) return status_of(ErrorCode::out_of_memory);
  // Built in place in raw memory, so its destructor has to be called by hand before the block is
  // freed.
  VersionPinSet& pins = *new (pin_block) VersionPinSet();
  CatalogSnapshot saved;
  Status result = open_catalog_snapshot(&saved, db.catalog, db.header, &db.schema);
  // The change runs only when both the snapshot and its schema copy succeeded; otherwise the
  // database has not been touched and the snapshot is just freed.
  if (result.ok()) result = snapshot_copy_schema(saved, db.schema);
  if (!result.ok()) {
    free_catalog_snapshot(saved);
  } else {
    // The transaction's set stays the one that row maps loaded later are
    // pinned into.
    VersionPinSet* const recent = db.recent_pins;
    begin_snapshot(db, pins);
    result = change(*handle, context);
    if (!result.ok()) {
      // Both versions are read before the restore, which puts the old schema back over the current
      // one.
      const uint64_t failed_version = db.schema.version;
      const uint64_t saved_version = saved.schema.version;
      restore_catalog_snapshot(saved, db.catalog, &db.header, &db.schema);
      // The restored schema gets a number above both: saved at 7 and failed at 9, it becomes 10.
      // Going back to 7 would let 8 and 9 be used again for a different schema.
      db.schema.version = (failed_version > saved_version ? failed_version : saved_version) + 1;
      restore_pinned_versions(db, db.schema, pins);
    } else {
      free_catalog_snapshot(saved);
      release_pin_set(&db, pins);
    }
    db.recent_pins = recent;
  }
  pins.~VersionPinSet();
  mem_free(pin_block);
  // Needed after a failure as well, because the restore can replace or forget row maps just as the
  // change does.
  rebind_builder(*handle);
  return result;
}

Status exec_ddl_statement(Status* out, DatabaseHandle* handle, DdlPayload& payload) {
  Status result = status_ok();
  if (!handle_valid(handle)) {
    result = status_of(ErrorCode::invalid_argument);
  } else if ((payload.op & 0xFC) == 8) {
    result = dispatch_ddl_op(*handle, payload);
  } else {
    result = exec_schema_change(
        handle, [](DatabaseHandle& h, void* p) { return dispatch_ddl_op(h, *static_cast<DdlPayload*>(p)); }, &payload);
  }
  if (out != nullptr) *out = result;
  return result;
}

// Derives the label from the column's position. With 2 keys, 0 and 1 are the keys and 2 to 5 the
// status columns; from 6 on, each compared column takes three places. Index 10 gives g = 4, so the
// second compared column with "right.".
void diff_result_column_name(const TwoSourceSpec* spec, uint32_t index, ResultColumn* descriptor) {
  if (spec == nullptr || descriptor == nullptr) return;
  char name[160] = {};
  auto compared = [&](uint32_t i) -> const NameSlot* {
    // An index outside the list gives no slot, the name stays empty, and the label is set to an
    // empty text.
    return i < 64 && i < spec->compared_count ? &spec->compared[i] : nullptr;
  };
  auto copy_slot = [&](const NameSlot* slot, const char* prefix) {
    if (slot == nullptr) return;
    std::snprintf(name, sizeof name, "%s%.*s", prefix, static_cast<int>(slot->length), slot->name);
  };
  static const char* const kStatus[] = {"diff_status", "diff_n_left", "diff_n_right", "diff_cols"};
  const uint32_t m = spec->compared_count;
  const uint32_t k = spec->key_count;
  if (spec->append != 0) {
    copy_slot(compared(index), "");
  } else if (spec->whole_rows != 0) {
    // Here the compared columns come first and only three status names follow: with m = 4, indexes
    // 4 to 6.
    if (index >= m && index < m + 3) {
      std::snprintf(name, sizeof name, "%s", kStatus[index - m]);
    } else {
      copy_slot(compared(index), "");
    }
  } else if (index < k) {
    copy_slot(index < 16 ? &spec->keys[index] : nullptr, "");
  } else if (index < k + 4) {
    std::snprintf(name, sizeof name, "%s", kStatus[index - k]);
  } else if (index - (k + 4) < 192) {
    static const char* const kPrefix[] = {"left.", "right.", "diff."};
    const uint32_t g = index - (k + 4);
    copy_slot(compared(g / 3), kPrefix[g % 3]);
  }
  // Cut at 64 bytes with the NUL behind them, so the label must hold 65.
  const size_t n = strnlen(name, 64);
  std::memcpy(descriptor->label, name, n);
  descriptor->label[n] = 0;
}

// Walks from the last stage back towards the source. A reduce met first replaces the columns, so a
// diff before it no longer shapes the result; otherwise the two_source stage nearest the end
// decides.
bool pipeline_has_laid_out_diff(const ExprNode* pipeline) {
  for (const ExprNode* stage = pipeline; stage != nullptr; stage = stage->input) {
    if (stage->kind == NodeKind::reduce) return false;
    if (stage->kind == NodeKind::two_source) {
      return stage->two_source == nullptr || stage->two_source->append == 0;
    }
  }
  return false;
}

void append_preview_limit_note(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  const size_t used = strnlen(buffer, capacity);
  // Needs room for one character and the NUL: at capacity 100 a text of 98 gets a cut note, one of
  // 99 none. A buffer without a NUL gives used equal to capacity and is left alone.
  if (used + 2 > capacity) return;
  std::snprintf(buffer + used, capacity - used, kPreviewNote, static_cast<unsigned long long>(kPreviewTakeRows));
}

void explain_link_step(DatabaseHandle* handle, const ExprNode* link, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  // Emptied first, so a step that cannot be described yields an empty text the caller can print as
  // it is.
  buffer[0] = 0;
  if (!handle_valid(handle) || link == nullptr || link->link_resolved == 0) return;
  const TableRecord* table = schema_table_by_id(handle->database.schema, link->link_owner_table);
  if (table == nullptr || link->link_owner_column >= table->column_count) return;
  const ColumnRecord& column = table->columns[link->link_owner_column];
  // The names are bounded at 64 bytes instead of relying on a NUL. The result reads like " — along
  // orders.customer, forward".
  std::snprintf(buffer, capacity, " — along %.*s.%.*s, %s", static_cast<int>(strnlen(table->name, 64)), table->name,
                static_cast<int>(strnlen(column.name, 64)), column.name,
                link->link_direction == 1 ? "forward" : "back");
}

}  // namespace zeq
