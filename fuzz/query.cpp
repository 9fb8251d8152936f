// Parses arbitrary text as a query over a small fixed database, resolves and
// settles it, runs it and prints the result into a small buffer: no crash, no
// sanitizer report, no leak, no pin left on the table's row map, and a buffer
// that stays NUL-ended inside its capacity.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "database/database.h"
#include "exec/literal_settle.h"
#include "exec/result_columns.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "table/row_append.h"
#include "../tests/query/schema_record_provider.h"

namespace {

using namespace zeq;

struct Fixture {
  Database db;
  std::string path;
  uint16_t table = 0;
  ExecContext context;

  Fixture() {
    path = "/tmp/zeq_fuzz_query_" + std::to_string(getpid()) + ".zeq";
    std::remove(path.c_str());
    if (!create_database(path.c_str(), &db).ok()) std::abort();
    Outcome<uint16_t> t = schema_add_table(&db.schema, "events", kTableKindOrdinary, kIdRuleManual);
    if (!t.status.ok()) std::abort();
    table = t.value;
    const char* names[] = {"id", "amount", "kind", "day", "note"};
    const uint8_t types[] = {1, 1, 4, 8, 7};
    for (int i = 0; i < 5; ++i) {
      if (!schema_add_column(&db.schema, "events", names[i], types[i]).ok()) std::abort();
    }
    schema_table_by_id(db.schema, table)->columns[1].decimals = 3;
    Outcome<TableRowMap*> rowmap = database_rowmap(db, table);
    if (!rowmap.status.ok()) std::abort();
    for (uint64_t i = 1; i <= 600; ++i) {
      uint8_t id[8], amount[8], kind[4], day[4], note[8];
      store_u64_le(8, id, 0, i);
      store_u64_le(8, amount, 0, decimal64_from_parts(0, (i * 37) % 10000, -2));
      store_u16_le(4, kind, 0, 2);
      kind[2] = 'k';
      kind[3] = static_cast<uint8_t>('0' + i % 7);
      store_u32_le(4, day, 0, static_cast<uint32_t>(2460311 + i % 300));
      store_u16_le(8, note, 0, 3);
      std::memcpy(note + 2, "n", 1);
      note[3] = static_cast<uint8_t>('a' + i % 26);
      note[4] = static_cast<uint8_t>('a' + i % 5);
      const uint8_t* values[5] = {id, i % 11 ? amount : nullptr, kind, i % 9 ? day : nullptr, i % 5 ? note : nullptr};
      const uint8_t states[5] = {0, static_cast<uint8_t>(i % 11 ? 0 : 1), 0, static_cast<uint8_t>(i % 9 ? 0 : 1),
                                 static_cast<uint8_t>(i % 5 ? 0 : 2)};
      if (!append_row(db.file, db.header, db.catalog, db.schema, *rowmap.value, table, values, states, 5, true, false)
               .status.ok()) {
        std::abort();
      }
    }
    bool moved = false;
    if (!save_changed_rowmaps(db, &moved).ok() || !write_schema_pages(db).ok() || !commit_database(db).ok()) {
      std::abort();
    }
    context.database = &db;
    context.catalog_holder = &db.catalog;
    context.schema = &db.schema;
    context.tables = db.rowmaps.rowmaps;
    context.table_ids = reinterpret_cast<int16_t*>(db.rowmaps.table_ids);
    context.table_count = static_cast<uint32_t>(db.rowmaps.count);
    context.work_budget = 100000;
  }
  ~Fixture() {
    close_database(db);
    std::remove(path.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  Fixture& f = fixture();
  static test::SchemaRecordProvider provider(&f.db.schema);
  std::string text = "from events " + std::string(reinterpret_cast<const char*>(data), size);
  {
    Parser parser{};
    parser_init(&parser, text.data(), text.size());
    Statement statement{};
    if (parse_statement(&parser, &statement)) {
      TodayContext today;
      today_at(&today, 1709287200, 0);
      normalize_ast_literals(statement.pipeline, &today);
      const ResolveResult r = resolve_and_check(&statement, provider.provider());
      if (r.code == ErrorCode::none && statement.pipeline != nullptr) {
        QueryRequest request;
        request.root = statement.pipeline;
        QueryRun* run = open_query_run(&request, &f.context, nullptr);
        if (run != nullptr) {
          ResultColumn columns[kMaxResultColumns];
          const uint32_t n = describe_result_columns(statement.pipeline, &f.context, columns, kMaxResultColumns);
          char buffer[700];
          const uint32_t capacity = 1 + (size ? data[0] : 0) * 2;
          if (run->error == 0 && n > 0) print_result_table_to(&f.context, run, columns, n, buffer, capacity);
          if (run->error == 0 && n > 0 && std::memchr(buffer, 0, capacity) == nullptr) std::abort();
          close_query_run(run);
        }
      }
    }
    free_statement(&statement);
  }
  Outcome<TableRowMap*> rowmap = database_rowmap(f.db, f.table);
  if (!rowmap.status.ok() || rowmap.value->version->pins != 0) std::abort();
  return 0;
}
