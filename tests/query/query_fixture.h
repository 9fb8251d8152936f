// A database of generated event rows for query-run tests: the rows written
// through append_row, statement text parsed, settled and resolved against the
// database's schema, runs opened over the database's catalog and row maps and
// printed into a buffer. The same rows can be loaded into an SQLite table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/memory.h"
#include "exec/literal_settle.h"
#include "query/result_columns.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "query/schema_record_provider.h"
#include "table/refusal_support.h"
#include "table/row_test_support.h"

namespace zeq::test {

struct EventRow {
  uint64_t id = 0;
  bool amount_none = false;
  uint64_t cents = 0;     // amount x 100
  int kind = -1;          // -1 none
  int32_t day = 0;        // 0 none
  int note = 0;           // 0 none, 1 empty, else "n<note>"
  std::string note_text;  // written instead of "n<note>" when not empty
};

inline std::string kind_text(int kind) { return "k" + std::to_string(kind); }

inline EventRow make_event(uint64_t i) {
  EventRow e;
  e.id = i;
  e.amount_none = i % 11 == 0;
  e.cents = (i * 3737) % 100000;
  e.kind = i % 17 == 0 ? -1 : static_cast<int>(i % 7);
  e.day = i % 19 == 0 ? 0 : julian_day_of(2024, 1, 1) + static_cast<int32_t>(i % 400);
  e.note = i % 5 == 0 ? 0 : i % 13 == 0 ? 1 : static_cast<int>(i % 50) + 2;
  return e;
}

inline std::string note_of(const EventRow& e) {
  return !e.note_text.empty() ? e.note_text : "n" + std::to_string(e.note);
}

inline rowtest::Cell date_cell(int32_t day) {
  rowtest::Cell c{0, rowtest::Bytes(4)};
  store_u32_le(4, c.bytes.data(), 0, static_cast<uint32_t>(day));
  return c;
}

class EventsDb {
 public:
  explicit EventsDb(uint64_t rows, const std::vector<std::string>& extra_notes = {}) {
    table_ = rowtest::add_table(db_.d(), "events", kIdRuleManual,
                                {{"id", 1}, {"amount", 1}, {"kind", 4}, {"day", 8}, {"note", 7}});
    TableRecord& t = db_.table(table_);
    t.columns[1].decimals = 3;  // two places
    for (uint64_t i = 1; i <= rows; ++i) append(make_event(i));
    for (const std::string& note : extra_notes) {
      EventRow e = make_event(rows_.size() + 1);
      e.note = 2;
      e.note_text = note;
      append(e);
    }
    EXPECT_TRUE(db_.commit().ok());
    refresh_context();
  }

  void append(const EventRow& e) {
    rowtest::Row row;
    row.push_back(rowtest::u64_cell(e.id));
    row.push_back(e.amount_none ? rowtest::none() : rowtest::u64_cell(decimal64_from_parts(0, e.cents, -2)));
    row.push_back(e.kind < 0 ? rowtest::none() : rowtest::text(kind_text(e.kind)));
    row.push_back(e.day == 0 ? rowtest::none() : date_cell(e.day));
    row.push_back(e.note == 0 ? rowtest::none() : e.note == 1 ? rowtest::empty() : rowtest::text(note_of(e)));
    Outcome<uint64_t> r = db_.append(table_, row);
    ASSERT_TRUE(r.status.ok()) << static_cast<uint32_t>(r.status.code);
    rows_.push_back(e);
  }

  // The context a statement would be given: the live catalog and row maps.
  void refresh_context() {
    context_ = ExecContext{};
    context_.database = &db_.d();
    context_.catalog_holder = &db_.d().catalog;
    context_.schema = &db_.d().schema;
    db_.rowmap(table_);
    RowMapCache& cache = db_.d().rowmaps;
    context_.tables = cache.rowmaps;
    context_.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
    context_.table_count = static_cast<uint32_t>(cache.count);
  }

  Database& db() { return db_.d(); }
  rowtest::RowDb& rows_db() { return db_; }
  uint16_t table() const { return table_; }
  ExecContext& context() { return context_; }
  const std::vector<EventRow>& rows() const { return rows_; }

 private:
  rowtest::RowDb db_;
  uint16_t table_ = 0;
  ExecContext context_;
  std::vector<EventRow> rows_;
};

// A parsed, settled and resolved statement; owns its tree.
class Query {
 public:
  Query(const std::string& text, const Schema* schema) : provider_(schema), text_(text) {
    Parser parser{};
    parser_init(&parser, text_.data(), text_.size());
    parsed_ = parse_statement(&parser, &statement_);
    if (!parsed_) return;
    TodayContext today;
    today_at(&today, 1709287200, 0);
    normalize_ast_literals(statement_.pipeline, &today);
    resolved_ = resolve_and_check(&statement_, provider_.provider());
  }
  ~Query() { free_statement(&statement_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool ok() const { return parsed_ && resolved_.code == ErrorCode::none && statement_.pipeline != nullptr; }
  ExprNode* pipeline() { return statement_.pipeline; }

 private:
  SchemaRecordProvider provider_;
  std::string text_;
  Statement statement_{};
  bool parsed_ = false;
  ResolveResult resolved_{};
};

struct RunOutcome {
  ErrorCode code = ErrorCode::none;
  std::vector<uint64_t> rows;  // row ids in stream order
  std::string text;
  bool overflow = false;
};

// Opens a run over the pipeline and pulls every row id.
inline RunOutcome pull_all(ExprNode* pipeline, ExecContext& context) {
  RunOutcome out;
  QueryRequest request;
  request.root = pipeline;
  QueryRun* run = open_query_run(&request, &context, nullptr);
  if (run == nullptr) {
    out.code = ErrorCode::out_of_memory;
    return out;
  }
  uint64_t row = 0;
  while (query_run_next(run, &row)) out.rows.push_back(row);
  out.code = query_run_error(run);
  close_query_run(run);
  return out;
}

// Pulls the pipeline under memory limits a little above the bytes in use now,
// growing by `fine_step` up to `fine_until` extra bytes and by 64 KiB after,
// until a run ends well or `most` extra bytes are reached. Every run must end
// well or in out_of_memory and leave no bytes behind (`what` labels its
// failures). Answers whether one ended well; the limit is lifted after.
inline bool runs_once_memory_allows(ExprNode* pipeline, ExecContext& context, uint64_t most, uint64_t fine_until,
                                    uint64_t fine_step, const std::string& what = "") {
  set_memory_limit(0);
  const uint64_t base = memory_budget().in_use.load();
  bool succeeded = false;
  for (uint64_t extra = 0; extra < most && !succeeded; extra += extra < fine_until ? fine_step : 65536) {
    set_memory_limit(base + extra);
    const ErrorCode code = pull_all(pipeline, context).code;
    set_memory_limit(0);
    EXPECT_EQ(memory_budget().in_use.load(), base) << what << extra;
    if (code == ErrorCode::none) succeeded = true;
    else EXPECT_EQ(code, ErrorCode::out_of_memory) << what << extra;
  }
  return succeeded;
}

// Runs a query text over the events and gives the ids of its rows in stream
// order, under the blocking budget (0: none).
inline RunOutcome run_event_ids(EventsDb& events, const std::string& text, uint64_t budget = 0) {
  Query q(text, &events.db().schema);
  EXPECT_TRUE(q.ok()) << text;
  RunOutcome out;
  if (!q.ok()) return out;
  QueryRequest request;
  request.root = q.pipeline();
  request.blocking_budget = budget;
  QueryRun* r = open_query_run(&request, &events.context(), nullptr);
  if (r == nullptr) {
    out.code = ErrorCode::out_of_memory;
    return out;
  }
  uint64_t row = 0;
  while (query_run_next(r, &row)) out.rows.push_back(events.rows()[row].id);
  out.code = query_run_error(r);
  close_query_run(r);
  return out;
}

// Opens a run and prints it into a buffer of the capacity.
inline RunOutcome print_query(ExprNode* pipeline, ExecContext& context, uint32_t capacity = 1 << 20) {
  RunOutcome out;
  QueryRequest request;
  request.root = pipeline;
  QueryRun* run = open_query_run(&request, &context, nullptr);
  if (run == nullptr) {
    out.code = ErrorCode::out_of_memory;
    return out;
  }
  ResultColumn columns[kMaxResultColumns];
  const uint32_t count = describe_result_columns(pipeline, &context, columns, kMaxResultColumns);
  std::string buffer(capacity, '\0');
  if (run->error == 0 && count > 0) {
    const PrintOutcome printed = print_result_table_to(&context, run, columns, count, buffer.data(), capacity);
    out.overflow = printed.overflow;
  }
  out.code = count == 0 && run->error == 0 ? ErrorCode::unsupported : query_run_error(run);
  out.text = buffer.c_str();
  close_query_run(run);
  return out;
}

// Prints the query once for each allocation refused in turn: every run gives
// `whole` (a refused page slot or candidate list loses only an optimisation)
// or out_of_memory with no text. The count of refusals; `label` names the
// query in failures.
inline uint32_t each_refused_print(ExprNode* pipeline, ExecContext& context, const std::string& whole,
                                   const std::string& label = "") {
  return refusal::each_refusal([&] { return print_query(pipeline, context); },
                               [&](const RunOutcome& r, uint32_t run) {
                                 if (r.code == ErrorCode::none) {
                                   EXPECT_EQ(r.text, whole) << label << " run " << run;
                                   return;
                                 }
                                 EXPECT_EQ(r.code, ErrorCode::out_of_memory) << label << " run " << run;
                                 EXPECT_TRUE(r.text.empty()) << label << " run " << run;
                               });
}

}  // namespace zeq::test
