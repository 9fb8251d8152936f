// Parses arbitrary text as a query over a small fixed database (events linked
// to users; a text that starts with "diff" is a whole statement, any other
// follows "from events "), resolves and settles it, runs it (follow, with,
// attach, is-duplicate, window functions and prev/next included) and prints
// the result into a small buffer: no crash, no sanitizer report, no leak, no
// pin left on the table's row map, no block of a stage left in the caller's
// context, and a buffer that stays NUL-ended inside its capacity.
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
#include "query/result_columns.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "mutation/junction_pairs.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "../tests/query/schema_record_provider.h"

namespace {

using namespace zeq;

// One populated database that every input shares. The constructor writes the file, commits it and
// only then points the context into db, so a Fixture must not be copied or moved. What one query
// leaves behind in the context is seen by the next, which is why each run ends with checks on it.
struct Fixture {
  Database db;
  std::string path;
  uint16_t table = 0;
  ExecContext context;

  Fixture() {
    // The process id keeps fuzzers running side by side off each other's file, and a leftover of
    // the same name is removed before the create.
    path = "/tmp/zeq_fuzz_query_" + std::to_string(getpid()) + ".zeq";
    std::remove(path.c_str());
    if (!create_database(path.c_str(), &db).ok()) std::abort();
    Outcome<uint16_t> t = schema_add_table(&db.schema, "events", kTableKindOrdinary, kIdRuleManual);
    if (!t.status.ok()) std::abort();
    table = t.value;
    const char* names[] = {"id", "amount", "kind", "day", "note"};
    // Paired with names by position. The rows below must match these layouts: eight bytes for type
    // 1, four for type 8, and a two-byte length before the text for types 4 and 7.
    const uint8_t types[] = {1, 1, 4, 8, 7};
    for (int i = 0; i < 5; ++i) {
      if (!schema_add_column(&db.schema, "events", names[i], types[i]).ok()) std::abort();
    }
    schema_table_by_id(db.schema, table)->columns[1].decimals = 3;
    Outcome<TableRowMap*> rowmap = database_rowmap(db, table);
    if (!rowmap.status.ok()) std::abort();
    // The columns repeat with different periods, so nulls and equal values meet in many
    // combinations. Amounts wrap too: row 270 has coefficient 9990 and row 271 has 27, so they do
    // not follow id order.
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
      // A null pointer and a non-zero state come from the same test and must stay in step. Row 495
      // divides by 11, 9 and 5, so it lacks amount, day and note at once.
      const uint8_t* values[5] = {id, i % 11 ? amount : nullptr, kind, i % 9 ? day : nullptr, i % 5 ? note : nullptr};
      const uint8_t states[5] = {0, static_cast<uint8_t>(i % 11 ? 0 : 1), 0, static_cast<uint8_t>(i % 9 ? 0 : 1),
                                 static_cast<uint8_t>(i % 5 ? 0 : 2)};
      if (!append_row(db.file, db.header, db.catalog, db.schema, *rowmap.value, table, values, states, 5, true, false)
               .status.ok()) {
        std::abort();
      }
    }
    // Runs after the events rows exist, because it walks them to write their links.
    add_users(*rowmap.value);
    bool moved = false;
    // The commit comes last so that it covers both the row maps and the schema pages.
    if (!save_changed_rowmaps(db, &moved).ok() || !write_schema_pages(db).ok() || !commit_database(db).ok()) {
      std::abort();
    }
    // Filled last: the row map pointers and the count are copied, so they must be taken after the
    // users and junction maps have been opened.
    context.database = &db;
    context.catalog_holder = &db.catalog;
    context.schema = &db.schema;
    context.tables = db.rowmaps.rowmaps;
    context.table_ids = reinterpret_cast<int16_t*>(db.rowmaps.table_ids);
    context.table_count = static_cast<uint32_t>(db.rowmaps.count);
    context.work_budget = 100000;
  }
  // users(id, name) and events.user_link: most events link to one user, some
  // to two, some to none.
  void add_users(TableRowMap& events) {
    Outcome<uint16_t> u = schema_add_table(&db.schema, "users", kTableKindOrdinary, kIdRuleManual);
    if (!u.status.ok()) std::abort();
    if (!schema_add_column(&db.schema, "users", "id", 1).ok() ||
        !schema_add_column(&db.schema, "users", "name", 4).ok() ||
        !schema_add_column(&db.schema, "events", "user_link", 0).ok()) {
      std::abort();
    }
    TableRecord* e = schema_table_by_id(db.schema, table);
    // Events already had columns 0 to 4, so user_link is column 5. The same 5 is passed to the
    // junction table below.
    e->columns[5].link_target = u.value;
    Outcome<uint16_t> j = schema_add_junction_table(&db.schema, table, 5, "_jct_events_5");
    if (!j.status.ok()) std::abort();
    Outcome<TableRowMap*> users = database_rowmap(db, u.value);
    if (!users.status.ok()) std::abort();
    // Keeps the row number append_row gave each user, since the junction pairs are written with
    // row numbers and not ids.
    uint64_t user_rows[60];
    for (uint64_t i = 1; i <= 60; ++i) {
      uint8_t id[8], name[6];
      store_u64_le(8, id, 0, i);
      store_u16_le(6, name, 0, 3);
      name[2] = 'u';
      name[3] = static_cast<uint8_t>('a' + i % 26);
      name[4] = static_cast<uint8_t>('0' + i % 10);
      const uint8_t* values[2] = {id, name};
      const uint8_t states[2] = {0, static_cast<uint8_t>(i % 7 ? 0 : 1)};
      Outcome<uint64_t> r = append_row(db.file, db.header, db.catalog, db.schema, *users.value, u.value, values, states,
                                       2, true, false);
      if (!r.status.ok()) std::abort();
      user_rows[i - 1] = r.value;
    }
    if (!save_table_rowmap(db.file, db.header, db.catalog, *users.value, u.value).ok()) std::abort();
    Outcome<TableRowMap*> junction = database_rowmap(db, j.value);
    Outcome<TableRowMap*> targets = database_rowmap(db, u.value);
    if (!junction.status.ok() || !targets.status.ok()) std::abort();
    const JunctionWriteTarget target{&db.file, &db.header, &db.catalog};
    for (uint64_t row = 0; row < events.version->covered; ++row) {
      const RowMapEntry* entry = rowmap_get(events, row);
      if (entry == nullptr || entry->page == kRowMapNoPage || row % 6 == 0) continue;
      // Every sixth row was skipped above. Row 11 gets two links, to user_rows[11] and
      // user_rows[18]; the step of 7 keeps the two targets distinct.
      for (uint64_t k = 0; k < (row % 10 == 1 ? 2u : 1u); ++k) {
        if (!junction_add_pairs(target, *junction.value, j.value, row, user_rows[(row + k * 7) % 60], *targets.value, 0)
                 .ok()) {
          std::abort();
        }
      }
    }
  }
  // Runs at process exit, and closes the file before deleting it.
  ~Fixture() {
    close_database(db);
    std::remove(path.c_str());
  }
};

// Built on the first call only, so the cost of filling the tables is paid once per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  Fixture& f = fixture();
  // Holds the address of the fixture's schema, so the fixture has to be built first; being static
  // as well, it is also destroyed first.
  static test::SchemaRecordProvider provider(&f.db.schema);
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Searching from position 0 only makes this a prefix test, so "different" also counts as a whole
  // statement.
  std::string text = input.rfind("diff", 0) == 0 ? input : "from events " + input;
  {
    Parser parser{};
    parser_init(&parser, text.data(), text.size());
    Statement statement{};
    if (parse_statement(&parser, &statement)) {
      TodayContext today;
      // A fixed moment instead of the clock, so that an input gives the same result on every run.
      today_at(&today, 1709287200, 0);
      normalize_ast_literals(statement.pipeline, &today);
      const ResolveResult r = resolve_and_check(&statement, provider.provider());
      // A statement can resolve without having a pipeline, and then there is nothing to run.
      if (r.code == ErrorCode::none && statement.pipeline != nullptr) {
        QueryRequest request;
        request.root = statement.pipeline;
        QueryRun* run = open_query_run(&request, &f.context, nullptr);
        if (run != nullptr) {
          ResultColumn columns[kMaxResultColumns];
          const uint32_t n = describe_result_columns(statement.pipeline, &f.context, columns, kMaxResultColumns);
          char buffer[700];
          // Ranges from 1, room for the NUL alone, to 511, which stays below the 700 bytes of
          // buffer. A first byte of 'w' (119) gives 239.
          const uint32_t capacity = 1 + (size ? data[0] : 0) * 2;
          if (run->error == 0 && n > 0) print_result_table_to(&f.context, run, columns, n, buffer, capacity);
          // The error is read again, so a run that fails while printing is not held to this check.
          if (run->error == 0 && n > 0 && std::memchr(buffer, 0, capacity) == nullptr) std::abort();
          close_query_run(run);
          // Checked after the close, which is the last chance for the run to give back what it put
          // in the shared context.
          if (f.context.duplicate_flags != nullptr || f.context.sort_block != nullptr) std::abort();
        }
      }
    }
    // Also reached when the parse failed, since a half-built statement may already own memory.
    free_statement(&statement);
  }
  Outcome<TableRowMap*> rowmap = database_rowmap(f.db, f.table);
  // Checked for every input, even one that never ran, as a pin left here would carry over to later
  // inputs.
  if (!rowmap.status.ok() || rowmap.value->version->pins != 0) std::abort();
  return 0;
}
