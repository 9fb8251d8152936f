// What the query benchmarks share: a query text parsed, settled at a fixed
// moment and resolved against a schema, the row context bound to every table
// row map a database has cached, and the rows of a query run counted.
// Benchmark threads only; the schema provider is made once, for the first
// schema it is given.
#pragma once

#include <cstdint>
#include <string>

#include "../tests/query/schema_record_provider.h"
#include "database/database.h"
#include "eval/eval_records.h"
#include "exec/literal_settle.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "query/query_run.h"

namespace zeq_bench {

// The literals of the tree point into the text, which it therefore keeps.
struct Prepared {
  std::string text;
  zeq::Statement statement{};
  bool ok = false;
  Prepared(const std::string& source, const zeq::Schema* schema) : text(source) {
    static zeq::test::SchemaRecordProvider* provider = nullptr;
    if (provider == nullptr) provider = new zeq::test::SchemaRecordProvider(schema);
    zeq::Parser parser{};
    parser_init(&parser, text.data(), text.size());
    if (!parse_statement(&parser, &statement)) return;
    zeq::TodayContext today;
    zeq::today_at(&today, 1709287200, 0);
    zeq::normalize_ast_literals(statement.pipeline, &today);
    ok = zeq::resolve_and_check(&statement, provider->provider()).code == zeq::ErrorCode::none;
  }
  ~Prepared() { zeq::free_statement(&statement); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

inline void bind_context(zeq::ExecContext& context, zeq::Database& db) {
  context.database = &db;
  context.catalog_holder = &db.catalog;
  context.schema = &db.schema;
  context.tables = db.rowmaps.rowmaps;
  context.table_ids = reinterpret_cast<int16_t*>(db.rowmaps.table_ids);
  context.table_count = static_cast<uint32_t>(db.rowmaps.count);
}

// Runs the pipeline to its end; the rows it gave, or 0 when the run failed.
inline uint64_t count_query_rows(zeq::ExecContext& context, zeq::ExprNode* pipeline) {
  zeq::QueryRequest request;
  request.root = pipeline;
  zeq::QueryRun* run = zeq::open_query_run(&request, &context, nullptr);
  if (run == nullptr) return 0;
  uint64_t n = 0;
  uint64_t row = 0;
  while (zeq::query_run_next(run, &row)) ++n;
  if (run->error != 0) n = 0;
  zeq::close_query_run(run);
  return n;
}

}  // namespace zeq_bench
