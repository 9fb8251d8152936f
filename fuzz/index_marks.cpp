// Parses arbitrary text as one statement and, for index/create, index/drop
// and table statements with an index section, validates its marks and writes
// the preview plan against a database made once (a table of every column
// type with marks stored on it): no crash, no leak, a catalogued code, a
// bounded message and a plan that stays inside its buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error_catalogue.h"
#include "core/status.h"
#include "database/database.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "mutation/index_marks.h"
#include "mutation/table_create.h"

namespace {

using namespace zeq;

Database g_db;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "template: %s\n", what);
    std::abort();
  }
}

void run_text(const char* text) {
  Parser parser;
  parser_init(&parser, text, std::strlen(text));
  Statement st{};
  require(parse_statement(&parser, &st), text);
  Status s = st.ddl.op == static_cast<uint8_t>(DdlOp::table_create)
                 ? ddl_table_create(g_db, st.ddl)
                 : index_marks_apply(g_db, st.ddl.name, st.ddl, static_cast<uint8_t>(IndexMarkMode::create));
  require(s.ok(), text);
  free_statement(&st);
}

bool init() {
  char dir[] = "/tmp/zeq-fuzz-marks-XXXXXX";
  require(mkdtemp(dir) != nullptr, "mkdtemp");
  const std::string path = std::string(dir) + "/marks.zeq";
  require(create_database(path.c_str(), &g_db).ok(), "create_database");
  run_text(
      "table/create t [id: number n: number s: text w: text f: bool d: date tm: time ts: datetime "
      "p: geo-point b: blob c: number computed [n + 1]]");
  run_text("index/create t [s: equal range exact(w): equal [n d]: range p: geo-point]");
  unlink(path.c_str());
  rmdir(dir);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = init();
  (void)ready;
  if (size > 1 << 16) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  Parser parser;
  parser_init(&parser, text, size);
  Statement st{};
  if (parse_statement(&parser, &st) && !parser.error_set && st.kind == StatementKind::ddl &&
      (st.ddl.op == static_cast<uint8_t>(DdlOp::index_create) || st.ddl.op == static_cast<uint8_t>(DdlOp::index_drop) ||
       st.ddl.has_index != 0)) {
    clear_thread_last_error();
    Status checked = index_statement_check(g_db, st.ddl);
    if (error_name(checked.code) == nullptr) std::abort();
    char plan[96];
    std::memset(plan, 0x55, sizeof plan);
    uint32_t count = 0;
    Status previewed = index_preview_plan(g_db, st.ddl, plan, 64, &count);
    if (plan[64] != 0x55 || plan[95] != 0x55) std::abort();
    if (previewed.ok() != checked.ok() || count > st.ddl.index_key_count) std::abort();
    if (previewed.ok() && std::strlen(plan) >= 64) std::abort();
  }
  free_statement(&st);
  return 0;
}
