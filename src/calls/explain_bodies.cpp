/*
 * Tells how a statement would be carried out, without running it. explain_text_work parses and
 * resolves the text, expands computed columns and opens the query in plan-only mode; the
 * observations of that run show whether the source scan can be narrowed. write_plan then prints
 * the stages from the source on and closes with a verdict on the work. It also notes in
 * ExplainFilterFacts which columns a linear filter compares and where advice belongs in the text,
 * and explain_insert_advice later uses that position on the same buffer. A text that fails to
 * parse or resolve gets a diagnosis in place of the plan.
 */
#include "calls/explain_bodies.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/cut_text.h"
#include "core/error_catalogue.h"
#include "core/memory.h"
#include "handle/handle_lock.h"
#include "exec/computed_columns.h"
#include "exec/statement_diagnose.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "exec/statement_runners.h"
#include "exec/statement_worker.h"
#include "lang/parse/parser.h"
#include "query/query_run.h"
#include "schema/schema.h"
#include "systables/system_cells.h"

namespace zeq {
namespace {

// Bounds the stage array on write_plan's stack; pipeline_stages drops what goes beyond it.
constexpr uint32_t kMaxExplainStages = 64;

using PlanText = CutText;

struct SourceFacts {
  // The default stands in the verdict when the pipeline does not start with a scan.
  char name[130] = "the source";
  uint64_t rows = 0;
};

// Fills in a printable name and a row count. A table id that is 0, negative or unknown gives "?"
// and 0 rows, so the plan can still be printed.
void table_facts(DatabaseHandle& h, int16_t table_id, SourceFacts* facts) {
  const TableRecord* table = table_id > 0 ? schema_table_by_id(h.database.schema, static_cast<uint16_t>(table_id))
                                          : nullptr;
  if (table == nullptr) {
    std::snprintf(facts->name, sizeof facts->name, "?");
    facts->rows = 0;
    return;
  }
  std::snprintf(facts->name, sizeof facts->name, "%.*s", static_cast<int>(strnlen(table->name, 64)), table->name);
  facts->rows = 0;
  const RowMapCache& cache = h.database.rowmaps;
  // The count comes from row maps that are already in the cache; none is loaded for an
  // explanation. A table whose map is not there shows 0 rows, which is one reason the plan marks
  // its counts with "~".
  if (cache.table_ids == nullptr || cache.rowmaps == nullptr) return;
  for (uint64_t i = 0; i < cache.count; ++i) {
    if (cache.table_ids[i] == table->id) facts->rows = rowmap_live_count(cache.rowmaps[i]);
  }
}

const char* link_words(const ExprNode* node, char* buffer, size_t capacity) {
  // A length of kNameBytes or more is not trusted as a length, and the name is printed empty. The
  // buffer is returned so that the call can stand inside the arguments of put.
  std::snprintf(buffer, capacity, "%.*s", static_cast<int>(node->name_length < kNameBytes ? node->name_length : 0),
                node->name);
  return buffer;
}

// The stages from the source to the end.
uint32_t pipeline_stages(const ExprNode* last, const ExprNode** stages) {
  uint32_t n = 0;
  for (const ExprNode* s = last; s != nullptr; s = s->input) ++n;
  // The array is filled from its end while walking back from the last stage, so a pipeline that is
  // too long loses its beginning. Of 70 stages the first 6 are dropped, the source among them, and
  // stages[0] is the seventh.
  if (n > kMaxExplainStages) n = kMaxExplainStages;
  uint32_t i = n;
  for (const ExprNode* s = last; s != nullptr && i > 0; s = s->input) stages[--i] = s;
  return n;
}

// How the planner served the filter over the source table: not at all,
// with the pages the handle's own statistics cannot rule out, or by a
// host's index.
enum class Served : uint8_t { no, by_pages, by_index };

Served source_served(const DatabaseHandle& h, const QueryRun& run, const ExprNode* pipeline) {
  const ExprNode* source = pipeline;
  while (source != nullptr && source->input != nullptr) source = source->input;
  // Just a resolved scan can have been served; a pipeline that starts otherwise is reported as not
  // served.
  if (source == nullptr || source->kind != NodeKind::scan || source->table <= 0) return Served::no;
  for (uint32_t i = 0; i < run.observation_count && i < kMaxObservations; ++i) {
    if (run.observations[i].table != static_cast<uint16_t>(source->table)) continue;
    // The handle's own statistics answer through the same index manager slot a host's index would
    // use. The slot's user pointer tells them apart: when it is the statistics manager, pages were
    // ruled out, otherwise an index gave the candidates.
    const bool own = h.services.stats_manager != nullptr && h.services.index_manager.user == h.services.stats_manager;
    return own ? Served::by_pages : Served::by_index;
  }
  return Served::no;
}

// The column a condition compares in a form that page statistics can serve
// (=, <, <=, >, >=, in, between with the column on the left), or -1.
int32_t served_column(const ExprNode* node) {
  // The column has to stand on the left and be resolved to a position, so a > 5 qualifies and 5 <
  // a does not.
  if (node->left == nullptr || node->left->kind != NodeKind::column_index) return -1;
  // Of the comparisons, ne and like are excluded; in and between are node kinds of their own and
  // are let through below.
  const bool comparison = node->kind == NodeKind::compare && node->op != static_cast<uint8_t>(CompareOp::ne) &&
                          node->op != static_cast<uint8_t>(CompareOp::like);
  if (!comparison && node->kind != NodeKind::in && node->kind != NodeKind::between) return -1;
  return node->left->column;
}

void note_column(uint16_t column, ExplainFilterFacts* facts) {
  // Repeats are dropped, and so are new columns once kExplainFilterColumns are held.
  for (uint32_t i = 0; i < facts->column_count; ++i) {
    if (facts->columns[i] == column) return;
  }
  if (facts->column_count < kExplainFilterColumns) facts->columns[facts->column_count++] = column;
}

// The one column every arm of an or compares in a served form, or -1: an or
// across columns, a negation and an expression are never served.
int32_t single_served_column(const ExprNode* node) {
  if (node == nullptr) return -1;
  if (node->kind == NodeKind::logical_or) {
    // Both arms must lead to the same column, through nested ors as well. So a = 1 or a > 5
    // answers a, while a = 1 or b = 2 answers -1.
    const int32_t a = single_served_column(node->left);
    return a >= 0 && a == single_served_column(node->right) ? a : -1;
  }
  if (node->kind == NodeKind::logical_and || node->kind == NodeKind::logical_not) return -1;
  return served_column(node);
}

// The source table's columns that the filter's conditions compare in a form
// page statistics serve, each once: what the advice on the filter is about.
void note_filter_columns(const ExprNode* node, ExplainFilterFacts* facts) {
  if (node == nullptr) return;
  // Each side of an and narrows the rows by itself, so the sides are noted separately. For a = 1
  // and (b = 2 or b = 3) and not c = 4 the columns a and b are noted and c is not.
  if (node->kind == NodeKind::logical_and) {
    note_filter_columns(node->left, facts);
    note_filter_columns(node->right, facts);
    return;
  }
  const int32_t column = single_served_column(node);
  if (column >= 0) note_column(static_cast<uint16_t>(column), facts);
}

// Prints one numbered entry per stage and keeps two findings on the way: whether something bounds
// the scan, and whether a filter looks at all its input. The first decides the verdict; the second
// goes to the facts when the verdict is linear.
void write_plan(DatabaseHandle& h, const ExprNode* pipeline, Served served, PlanText* out, ExplainFilterFacts* facts) {
  const ExprNode* stages[kMaxExplainStages];
  const uint32_t count = pipeline_stages(pipeline, stages);
  bool sub_linear = false;
  bool linear_filter = false;
  // Filters right behind the source see its rows and columns as stored.
  bool source_rows = count > 0 && stages[0]->kind == NodeKind::scan && stages[0]->table > 0;
  if (source_rows) facts->table = static_cast<uint16_t>(stages[0]->table);
  SourceFacts source;
  if (count > 0 && stages[0]->kind == NodeKind::scan) table_facts(h, stages[0]->table, &source);
  out->put("plan (execution order):\n");
  // Both buffers are shared by the stages of the loop, so a stage must fill or clear them before
  // printing.
  char link[kNameBytes + 1];
  char step[400];
  for (uint32_t i = 0; i < count; ++i) {
    const ExprNode* s = stages[i];
    const unsigned number = i + 1;
    switch (s->kind) {
      case NodeKind::scan: {
        SourceFacts facts;
        table_facts(h, s->table, &facts);
        out->put("  %u. scan %s  (~%llu rows)\n", number, facts.name, static_cast<unsigned long long>(facts.rows));
        // On a scan a count other than 0 marks the id fast path; on a take the same field is the
        // number of rows.
        if (s->count != 0) {
          out->put("       id fast-path: pages pruned by the catalog min/max id range\n");
          sub_linear = true;
        }
        if (i == 0 && served == Served::by_pages) {
          out->put("       fill-stat pruning: pages that cannot match are skipped\n");
          sub_linear = true;
        }
        break;
      }
      case NodeKind::linked_rows: out->put("  %u. junction traverse (many-to-many link rows)\n", number); break;
      case NodeKind::follow:
        explain_link_step(&h, s, step, sizeof step);
        out->put("  %u. follow %s%s  (link navigation, fan-out per source row)\n", number,
                 link_words(s, link, sizeof link), step);
        break;
      case NodeKind::where:
        // An index serves the filter directly behind the source, which is stage 1. A later where
        // is printed as linear even when the source was served.
        if (i == 1 && served == Served::by_index) {
          out->put("  %u. where — external index SEEK provides the candidates; the filter re-checks each one\n",
                   number);
          sub_linear = true;
          break;
        }
        out->put("  %u. where — checked against EVERY row of its input (no index seek)\n", number);
        linear_filter = true;
        // The condition of a where hangs on its left, and its input is the stage before it.
        if (source_rows) note_filter_columns(s->left, facts);
        break;
      case NodeKind::show: out->put("  %u. show — projection (may compute per-row columns)\n", number); break;
      case NodeKind::sort:
        out->put("  %u. sort — BLOCKING: buffers its entire input before the first output row\n", number);
        break;
      case NodeKind::take:
        if (s->skip != 0) {
          out->put("  %u. take %llu skip %llu — stops the stream early\n", number,
                   static_cast<unsigned long long>(s->count), static_cast<unsigned long long>(s->skip));
        } else {
          out->put("  %u. take %llu — stops the stream early\n", number, static_cast<unsigned long long>(s->count));
        }
        break;
      case NodeKind::reduce:
        out->put("  %u. reduce — aggregates its whole input (one output row per group)\n", number);
        break;
      case NodeKind::distinct: out->put("  %u. distinct — de-duplicates by row identity\n", number); break;
      case NodeKind::semi_join:
        explain_link_step(&h, s, step, sizeof step);
        out->put("  %u. with %s%s — semi-join existence filter\n", number, link_words(s, link, sizeof link), step);
        break;
      case NodeKind::attach: {
        SourceFacts facts;
        table_facts(h, s->table, &facts);
        const bool along_link = s->link_resolved != 0;
        // Clears what an earlier link stage left in the buffer; a join that does not follow a link
        // would otherwise print that text again.
        step[0] = 0;
        if (along_link) explain_link_step(&h, s, step, sizeof step);
        // A resolved link decides first, and plan is looked at just for the other joins, where 2
        // means the nested loop.
        const char* kind = along_link     ? "join along the link (its pairs read once, each row matched by search)"
                           : s->plan == 2 ? "nested-loop join (non-eq or decimal key)"
                                          : "hash join (build side buffered once)";
        out->put("  %u. attach %s — %s%s\n", number, facts.name, kind, step);
        break;
      }
      case NodeKind::pivot: out->put("  %u. pivot — long-to-wide reshape (BLOCKING)\n", number); break;
      default: out->put("  %u. stage\n", number); break;
    }
    // The source itself at i == 0 must not clear the flag.
    if (i > 0 && s->kind != NodeKind::where) source_rows = false;
  }
  const unsigned long long rows = source.rows;
  // One bound on the scan is enough for this verdict, even if a later filter is linear. The return
  // leaves linear_filter at 0, although columns may have been noted by then.
  if (sub_linear) {
    out->put(
        "work: sub-linear — page statistics or the id fast path bound the scan of %s (~%llu base rows).\n"
        "stats.rows_visited in the query response is the exact ground truth after running.",
        source.name, rows);
    return;
  }
  out->put("work: LINEAR — every one of ~%llu base rows of %s is visited (no page can be skipped).\n", rows,
           source.name);
  facts->linear_filter = linear_filter ? 1 : 0;
  // Taken between the two closing sentences, so advice put in here reads right after the verdict
  // and before the note on rows_visited.
  facts->advice_at = out->used;
  out->put("stats.rows_visited in the query response is the exact ground truth after running.");
}

Outcome<int64_t> code_of(ErrorCode code) { return Outcome<int64_t>{status_of(code), 0}; }

// The diagnosis of a text that failed, into the buffer; its code.
Outcome<int64_t> diagnosed(DatabaseHandle& h, const char* text, size_t length, char* buffer, int32_t capacity) {
  const int32_t code = dsl_diagnose(&h, text, static_cast<int32_t>(length), buffer, static_cast<size_t>(capacity), 1,
                                    nullptr, 0);
  // The diagnosis answers a negative code. If it finds no fault in a text that has already failed,
  // the call still reports a failure, as internal_error.
  const ErrorCode found = code < 0 ? static_cast<ErrorCode>(-code) : ErrorCode::internal_error;
  h.last_error = static_cast<int32_t>(found);
  return code_of(found);
}

// The kinds whose pipeline selects rows; the rest get the "nothing to plan" text, which counts as
// success.
bool has_pipeline_kind(const Statement& statement) {
  return statement.pipeline != nullptr &&
         (statement.kind == StatementKind::read || statement.kind == StatementKind::change ||
          statement.kind == StatementKind::remove || statement.kind == StatementKind::into);
}

}  // namespace

// On success the text is in the buffer and the value answered is 0, not a length. On failure the
// buffer holds the diagnosis or plan error where one could be written.
Outcome<int64_t> explain_text_work(DatabaseHandle* handle, const char* text, int32_t length, char* buffer,
                                   int32_t capacity, ExplainFilterFacts* facts) {
  ExplainFilterFacts unasked;
  // A local stands in when the caller wants no facts, so the code below can write them without
  // testing.
  if (facts == nullptr) facts = &unasked;
  *facts = ExplainFilterFacts{};
  // Emptied before the arguments are judged, so an early return leaves an empty string and no
  // stale text.
  if (buffer != nullptr && capacity > 0) buffer[0] = 0;
  if (buffer == nullptr || capacity < 2 || text == nullptr || !handle_valid(handle)) {
    return code_of(ErrorCode::invalid_argument);
  }
  DatabaseHandle& h = *handle;
  if (read_held_on_thread(handle)) return code_of(ErrorCode::wrong_state);
  statement_call_enter(h);
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  Outcome<int64_t> result{status_ok(), 0};
  // Declared ahead of the block so that the releases behind it cover whatever was reached; a break
  // inside leads there.
  char* copy = nullptr;
  Statement statement{};
  FormulaTextList bindings;
  QueryRun* run = nullptr;
  PlanText out{buffer, static_cast<size_t>(capacity)};
  do {
    if (n == 0) {
      std::snprintf(buffer, static_cast<size_t>(capacity), "empty DSL string");
      result = code_of(ErrorCode::invalid_argument);
      break;
    }
    // The text need not end in a NUL when a length is given, and the prefix check and strlen below
    // need one. A NUL inside the text therefore ends the body early.
    copy = static_cast<char*>(mem_alloc(n + 1));
    if (copy == nullptr) {
      result = code_of(ErrorCode::out_of_memory);
      break;
    }
    std::memcpy(copy, text, n);
    copy[n] = 0;
    const char* body = copy + preview_prefix_length(copy);
    const size_t body_length = std::strlen(body);
    Parser parser;
    parser_setup(&parser, body, body_length);
    parser_start(&parser);
    bool parsed = parse_statement(&parser, &statement) && !parser.error_set;
    // One statement is explained per call: after it only newlines may follow, so a second
    // statement goes to the diagnosis.
    if (parsed) {
      skip_newlines(&parser);
      parsed = parser.current.kind == LexTokenKind::end;
    }
    if (!parsed) {
      result = diagnosed(h, body, body_length, buffer, capacity);
      break;
    }
    ResolveResult resolved;
    if (prepare_resolved_statement(&h, &statement, &resolved) < 0) {
      result = diagnosed(h, body, body_length, buffer, capacity);
      break;
    }
    if (!has_pipeline_kind(statement)) {
      out.put(
          "nothing to plan: this statement has no row-selection pipeline (DDL / literal insert). It is valid and "
          "executes as a single direct operation.");
      break;
    }
    // This rewrites the pipeline in place, so the plan shows the expanded form. The bindings it
    // fills are freed after the run is closed.
    const Status expanded = expand_computed_columns(&statement.pipeline, h, &bindings, true);
    ExecContext context;
    exec_context_init(&context, h);
    if (expanded.ok()) {
      QueryRequest request;
      request.root = statement.pipeline;
      // Raised just while the run is opened, so that opening it plans without counting as an
      // execution of the query.
      h.statements.plans_only.fetch_add(1, std::memory_order_relaxed);
      run = open_query_run(&request, &context, nullptr);
      h.statements.plans_only.fetch_sub(1, std::memory_order_relaxed);
    }
    // The order follows the steps: a failed expansion leaves run null too, so it must be tested
    // before null is read as out of memory.
    const ErrorCode planned = !expanded.ok()   ? expanded.code
                              : run == nullptr ? ErrorCode::out_of_memory
                                               : static_cast<ErrorCode>(run->error);
    // The observations live in the run, so they are read before it is closed.
    const Served served = run != nullptr && planned == ErrorCode::none ? source_served(h, *run, statement.pipeline)
                                                                       : Served::no;
    close_query_run(run);
    run = nullptr;
    if (planned != ErrorCode::none) {
      const uint32_t code = static_cast<uint32_t>(planned);
      out.put("plan error: %s", is_known_error_code(code) ? error_name(planned) : "unknown");
      h.last_error = static_cast<int32_t>(planned);
      result = code_of(planned);
      break;
    }
    write_plan(h, statement.pipeline, served, &out, facts);
    h.last_error = 0;
  } while (false);
  free_computed_bindings(&bindings);
  free_statement(&statement);
  mem_free(copy);
  statement_call_leave(h);
  return result;
}

// Puts the advice in at facts.advice_at and moves the rest of the text behind it. With "abcdef",
// position 2, advice "XYZ" and a capacity of 11 the result is "abXYZcdef"; with a capacity of 8 it
// is "abXYZcd", so the tail is cut before the advice is.
void explain_insert_advice(char* buffer, int32_t capacity, const ExplainFilterFacts& facts, const char* advice) {
  if (buffer == nullptr || capacity < 2 || advice == nullptr || advice[0] == 0) return;
  const size_t room = static_cast<size_t>(capacity) - 1;
  const size_t used = strnlen(buffer, room);
  // A plan cut short by its buffer can end before the noted position; the advice then goes at the
  // end.
  const size_t at = facts.advice_at < used ? facts.advice_at : used;
  const size_t n = std::strlen(advice);
  const size_t kept = n < room - at ? n : room - at;
  // What follows the advice keeps what still fits behind it.
  const size_t rest = used - at < room - at - kept ? used - at : room - at - kept;
  // The tail moves first, by memmove because the ranges can overlap; copying the advice first
  // would overwrite it.
  std::memmove(buffer + at + kept, buffer + at, rest);
  std::memcpy(buffer + at, advice, kept);
  buffer[at + kept + rest] = 0;
}

}  // namespace zeq
