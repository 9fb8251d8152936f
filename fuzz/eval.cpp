// Parses arbitrary text as a query over a fixed table, resolves it, settles
// its literals and evaluates every where condition and show item on two fixed
// rows (one full, one with none, empty and damaged cells), in a session zone
// picked by the last byte: no crash, no sanitizer report, a message NUL-ended
// inside its record and a renderable result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "../tests/lang/resolve/schema_fixture.h"
#include "core/civil_time.h"
#include "core/decimal64.h"
#include "eval/eval.h"
#include "eval/value_text.h"
#include "exec/literal_settle.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "table/cell_value.h"

namespace {

using namespace zeq;

constexpr const char* kSchema =
    "table events: id number, amount number, flag bool, name text, day date, at time, ts datetime, "
    "tms datetime-ms, tns datetime-ns, place geo, data blob\n";
constexpr uint16_t kColumns = 11;

struct Fixture {
  test::SchemaFixture provider{kSchema};
  Schema schema{};
  const TableRecord* table = nullptr;
  TextLevelMap levels;
  BlobLevelBits blob_bits = 0;
  uint32_t width = 0;
  std::vector<uint8_t> page = std::vector<uint8_t>(262144, 0);
  RowContext context;

  Fixture() {
    if (!new_schema(0, &schema).ok()) std::abort();
    const SystemColumnSpec specs[kColumns] = {
        {"id", 1, 0, 0, 0, 0},   {"amount", 1, 0, 0, 0, 0}, {"flag", 3, 0, 0, 0, 0},  {"name", 4, 0, 0, 0, 0},
        {"day", 8, 0, 0, 0, 0},  {"at", 9, 0, 0, 0, 0},     {"ts", 10, 0, 0, 0, 0},   {"tms", 11, 0, 0, 0, 0},
        {"tns", 12, 0, 0, 0, 0}, {"place", 13, 0, 0, 0, 0}, {"data", 14, 0, 0, 0, 0},
    };
    Outcome<uint16_t> made = create_table(&schema, "events", kTableKindOrdinary, 0, specs, kColumns);
    if (!made.status.ok()) std::abort();
    table = schema_table_by_id(schema, made.value);
    width = row_image_width(*table, &levels, &blob_bits);
    context.schema = &schema;
    Value values[kColumns];
    values[0].kind = ValueKind::row_id;
    values[0].payload = 7;
    values[1].kind = ValueKind::number;
    values[1].payload = decimal64_from_parts(1, 12345, -2);
    values[2].kind = ValueKind::boolean;
    values[2].payload = 1;
    static const char kName[] = "Zürich  ";
    values[3].kind = ValueKind::text;
    values[3].payload = sizeof(kName) - 1;
    value_set_bytes(values[3], kName);
    values[4] = make_date_value(julian_day_of(2024, 2, 29));
    values[5] = make_time_value(23, 59, 59);
    values[6] = make_datetime_value(ValueKind::datetime, kLastCalendarDay, 23, 59, 59, 0);
    values[7] = make_datetime_value(ValueKind::datetime_ms, kFirstCalendarDay, 0, 0, 0, 999);
    values[8] = make_datetime_value(ValueKind::datetime_ns, julian_day_of(1970, 1, 1), 0, 0, 1, 5);
    values[9].kind = ValueKind::geo_point;
    values[10].kind = ValueKind::blob;
    static const uint8_t kBlob[3] = {0, 1, 2};
    values[10].payload = 3;
    value_set_bytes(values[10], kBlob);
    write(0, values, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    write(1, values, {0, 1, 2, 0, 1, 2, 1, 2, 0, 1, 2});
    // Damage the amount and the name of row 1.
    uint8_t* states = page.data() + 64 + width + kRowStatesOffset;
    states[0] |= 3u << 2;
    states[0] |= 3u << 6;
  }

  void write(uint16_t slot, const Value* values, std::vector<uint8_t> states) {
    std::vector<std::vector<uint8_t>> cells(kColumns);
    const uint8_t* pointers[kColumns] = {};
    for (uint16_t c = 0; c < kColumns; ++c) {
      if (states[c] != 0) continue;
      cells[c].assign(column_cell_width(*table, c, &levels, &blob_bits), 0);
      if (!value_to_cell(values[c], table->columns[c].type, c == 0, cells[c]).status.ok()) std::abort();
      pointers[c] = cells[c].data();
    }
    uint8_t* row = page.data() + 64 + size_t{slot} * width;
    if (!encode_row(width, row, width, *table, &levels, pointers, states.data(), kColumns, &blob_bits).ok()) {
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void check(const EvalResult& r) {
  const ThreadLastError& last = thread_last_error();
  if (std::memchr(last.message, 0, sizeof(last.message)) == nullptr) std::abort();
  if (r.status.ok() != (r.status.code == ErrorCode::none)) std::abort();
  char text[64];
  value_to_text(r.value, text, sizeof(text), -1);
  if (std::memchr(text, 0, sizeof(text)) == nullptr) std::abort();
  char form[48];
  size_t position = 0;
  form[0] = '\0';
  value_text_append(r.value, form, &position, sizeof(form));
  if (position >= sizeof(form) || form[position] != '\0') std::abort();
}

void evaluate(const ExprNode* node) {
  Fixture& f = fixture();
  for (uint16_t slot = 0; slot < 2; ++slot) {
    EvalRow row;
    row.page = f.page.data();
    row.levels = &f.levels;
    row.blob_bits = &f.blob_bits;
    row.table = f.table;
    row.slot = slot;
    row.row_width = f.width;
    row.context = &f.context;
    clear_thread_last_error();
    check(eval_expr_with_message(node, &row));
  }
}

void evaluate_pipeline(const ExprNode* pipeline) {
  for (const ExprNode* s = pipeline; s != nullptr; s = s->input) {
    if (s->kind == NodeKind::where) evaluate(s->left);
    for (uint64_t i = 0; i < s->show_items.count; ++i) evaluate(s->show_items.items[i].expression);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const int32_t kZones[] = {0, 60, -60, 840, -720, 330};
  const int32_t zone = size ? kZones[data[size - 1] % 6] : 0;
  // A first byte "!" makes the rest one shown item; anything else is a condition.
  const bool show = size > 0 && data[0] == '!';
  std::string body(reinterpret_cast<const char*>(data) + (show ? 1 : 0), size - (show ? 1 : 0));
  std::string text = show ? "from events show [m: " + body + "]" : "from events where [" + body + "]";
  Parser parser{};
  parser_init(&parser, text.data(), text.size());
  Statement statement{};
  if (parse_statement(&parser, &statement)) {
    // Settled in the session's zone before names resolve, as a statement is prepared.
    set_thread_session_offset(zone);
    TodayContext today;
    today_at(&today, 1709287200, zone);
    normalize_ast_literals(statement.pipeline, &today);
    fixture().provider.begin_statement();
    const ResolveResult r = resolve_and_check(&statement, fixture().provider.provider());
    if (r.code == ErrorCode::none && statement.pipeline != nullptr) evaluate_pipeline(statement.pipeline);
    set_thread_session_offset(0);
  }
  free_statement(&statement);
  return 0;
}

#include "../tests/lang/resolve/schema_fixture.cpp"
