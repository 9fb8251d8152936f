// Opens a cursor on arbitrary statement text against a fixed database, reads
// every row with every getter, and builds the query JSON document of the
// same text, which must parse whenever the call succeeds. No crash, no
// sanitizer report, no leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/export_frame.h"
#include "core/json_reader.h"
#include "handle/transactions.h"
#include "schema/schema.h"
#include "zeq.h"

namespace {

struct Fixture {
  std::string path;
  ZeqDb* db = nullptr;

  Fixture() {
    path = "/tmp/zeq_fuzz_cursor_" + std::to_string(getpid()) + ".zeq";
    std::remove(path.c_str());
    db = zeq_create(path.c_str());
    if (db == nullptr) std::abort();
    zeq::DatabaseHandle& h = *zeq::as_handle(db);
    if (zeq::begin_txn(&h) != 0) std::abort();
    if (!zeq::schema_add_table(&h.database.schema, "events", zeq::kTableKindOrdinary, zeq::kIdRuleNone).status.ok()) {
      std::abort();
    }
    const char* names[] = {"id", "amount", "kind", "day", "at", "ok", "place", "data"};
    const uint8_t types[] = {1, 1, 4, 8, 10, 3, 13, 14};
    for (int i = 0; i < 8; ++i) {
      if (!zeq::schema_add_column(&h.database.schema, "events", names[i], types[i]).ok()) std::abort();
    }
    zeq::schema_table_by_name(h.database.schema, "events")->columns[1].decimals = 3;
    h.write.schema_changed = 1;
    if (zeq::commit_with_callback(&h) != 0) std::abort();
    std::string text = "insert events [";
    for (int i = 1; i <= 300; ++i) {
      char row[256];
      std::snprintf(row, sizeof(row),
                    "[id: %d amount: %d.%02d kind: \"k%d\" day: 2024-01-%02d at: 2024-03-01T%02d:30:00 ok: %s]", i,
                    i * 37 % 1000, i % 100, i % 7, 1 + i % 28, i % 24, i % 3 == 0 ? "true" : "false");
      text += i % 11 == 0 ? std::string("[id: ") + std::to_string(i) + "]" : row;
    }
    text += "]";
    if (zeq_dsl_exec(db, text.c_str(), -1) != 300) std::abort();
  }
  ~Fixture() {
    zeq_close(db);
    std::remove(path.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_everything(ZeqResult* r) {
  const int32_t columns = zeq_result_column_count(r);
  char name[64];
  for (int32_t c = 0; c < columns; ++c) {
    (void)zeq_result_column_name(r, c, name, sizeof(name));
    (void)zeq_result_column_type(r, c);
  }
  int rows = 0;
  while (zeq_result_next(r) == 1 && rows++ < 2000) {
    for (int32_t c = 0; c < columns; ++c) {
      int32_t state = 0, a = 0, b = 0, d = 0, e = 0, f = 0, g = 0, n = 0;
      double x = 0, y = 0;
      uint64_t id = 0;
      char text[128];
      (void)zeq_result_value_kind(r, c, &state);
      (void)zeq_result_get_number(r, c, &x, &state);
      (void)zeq_result_get_bool(r, c, &a, &state);
      (void)zeq_result_get_id(r, c, &id, &state);
      (void)zeq_result_get_text(r, c, text, sizeof(text), &state);
      (void)zeq_result_get_date(r, c, &a, &state);
      (void)zeq_result_get_date_ymd(r, c, &a, &b, &d, &state);
      (void)zeq_result_get_time(r, c, &a, &b, &d, &state);
      (void)zeq_result_get_datetime(r, c, &a, &b, &d, &e, &f, &g, &n, &state);
      (void)zeq_result_get_geo(r, c, &x, &y, &state);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  Fixture& fx = fixture();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (ZeqResult* r = zeq_dsl_open(fx.db, text.data(), static_cast<int32_t>(text.size()))) {
    read_everything(r);
    zeq_result_close(r);
  }
  const uint32_t capacity = 2 + (size > 0 ? data[0] : 0) * 64;
  std::vector<char> buffer(capacity);
  const int64_t n = zeq_dsl_query_json(fx.db, text.data(), static_cast<int32_t>(text.size()), size % 5, 16,
                                       buffer.data(), capacity);
  if (n >= 0) {
    zeq::JsonValue document;
    if (!zeq::json_parse_document(static_cast<uint64_t>(n), buffer.data(), document)) std::abort();
  }
  return 0;
}
