// The evaluator over in-memory row images of an events table: the
// predicates and shown expressions of the events workload (two comparisons
// under and, arithmetic on amounts, a datetime comparison), reported as time
// per row and, through the counter, per node and row; and value_to_text per
// value by kind.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/expr_builders.h"
#include "eval/eval.h"
#include "eval/value_text.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "table/cell_value.h"

namespace {

using namespace zeq;

// This order fixes the indexes used below: column(1) is the amount, column(2) the name and
// column(3) the ts.
constexpr uint16_t kColumns = 4;  // id, amount, name, ts

// One page image filled with as many rows as page_row_capacity allows. run() points its EvalRow at
// these members, so the object must outlive every benchmark; rows() sees to that.
struct Rows {
  Schema schema{};
  const TableRecord* table = nullptr;
  TextLevelMap levels;
  BlobLevelBits blob_bits = 0;
  uint32_t width = 0;
  uint32_t count = 0;
  std::vector<uint8_t> page = std::vector<uint8_t>(262144, 0);
  RowContext context;

  Rows() {
    if (!new_schema(0, &schema).ok()) std::abort();
    const SystemColumnSpec specs[kColumns] = {{"id", 1, 0, 0, 0, 0},
                                              {"amount", 1, 0, 0, 0, 0},
                                              {"name", 4, 0, 0, 0, 0},
                                              {"ts", 10, 0, 0, 0, 0}};
    Outcome<uint16_t> made = create_table(&schema, "events", kTableKindOrdinary, 0, specs, kColumns);
    table = schema_table_by_id(schema, made.value);
    // The width comes first, since the capacity and every row's offset derive from it. The same
    // levels and blob_bits must then go to the cell widths, the encoder and the evaluator, or they
    // would disagree on the layout.
    width = row_image_width(*table, &levels, &blob_bits);
    count = page_row_capacity(width);
    static const char* kNames[] = {"zürich", "bern", "Basel", "Genève"};
    // The fixed seed gives a build the same rows on every run, so its timings stay comparable.
    std::mt19937_64 rng(3);
    for (uint32_t slot = 0; slot < count; ++slot) {
      Value v[kColumns];
      v[0].kind = ValueKind::row_id;
      v[0].payload = slot + 1;
      v[1].kind = ValueKind::number;
      // Amounts run from 0.00 to 999.99: a draw of 12345 becomes 123.45.
      v[1].payload = decimal64_from_parts(0, rng() % 100000, -2);
      v[2].kind = ValueKind::text;
      // The length is in bytes, not characters: "zürich" counts 7, as ü takes two bytes in UTF-8.
      v[2].payload = std::strlen(kNames[slot % 4]);
      value_set_bytes(v[2], kNames[slot % 4]);
      // Adds 0 to 364 days to 1 January; 2024 is a leap year, so the latest date is 30 December.
      v[3] = make_datetime_value(ValueKind::datetime, julian_day_of(2024, 1, 1) + static_cast<int32_t>(rng() % 365),
                                 rng() % 24, rng() % 60, rng() % 60, 0);
      std::vector<std::vector<uint8_t>> cells(kColumns);
      const uint8_t* pointers[kColumns];
      const uint8_t states[kColumns] = {0, 0, 0, 0};
      for (uint16_t c = 0; c < kColumns; ++c) {
        cells[c].assign(column_cell_width(*table, c, &levels, &blob_bits), 0);
        value_to_cell(v[c], table->columns[c].type, c == 0, cells[c]);
        // The pointer stays valid until encode_row because a cell's vector is not resized after
        // this.
        pointers[c] = cells[c].data();
      }
      // Row images start 64 bytes into the page and follow each other without gaps: at a width of
      // 40, slot 3 would start at byte 184.
      encode_row(width, page.data() + 64 + size_t{slot} * width, width, *table, &levels, pointers, states, kColumns,
                 &blob_bits);
    }
  }
};

Rows& rows() {
  static Rows r;
  return r;
}

ExprNode* column(uint16_t c) {
  ExprNode* n = new_expr_column(c);
  n->table = 1;
  return n;
}
// The value is m times ten to the power e, so number(12, -1) is 1.2.
ExprNode* number(uint64_t m, int32_t e) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = decimal64_from_parts(0, m, e);
  return new_literal_node(v);
}
ExprNode* node(NodeKind k, ExprNode* l, ExprNode* r, uint8_t op = 0) {
  ExprNode* n = new_expr_node(k);
  n->left = l;
  n->right = r;
  n->op = op;
  return n;
}

// Takes over the tree and frees it after the loop, so each caller passes a freshly built one. The
// node count is given by hand and must match the tree, or the counter is wrong.
void run(benchmark::State& state, ExprNode* tree, int nodes) {
  Rows& r = rows();
  EvalRow row;
  row.page = r.page.data();
  row.levels = &r.levels;
  row.blob_bits = &r.blob_bits;
  row.table = r.table;
  row.row_width = r.width;
  row.context = &r.context;
  uint32_t slot = 0;
  for (auto _ : state) {
    row.slot = static_cast<uint16_t>(slot);
    benchmark::DoNotOptimize(eval_expr(tree, &row));
    // Moves to the next row on each pass and wraps at the end, so that the predicates meet varying
    // values; a comparison avoids a division inside the timed loop.
    if (++slot == r.count) slot = 0;
  }
  // Rate and invert together give seconds per node: 1,000,000 passes over 7 nodes in 0.07 s make
  // 1e-8, which the console shows as 10n.
  state.counters["ns_per_node"] = benchmark::Counter(static_cast<double>(state.iterations()) * nodes,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  free_expr_tree(tree);
}

void BM_TwoComparisonsUnderAnd(benchmark::State& state) {
  Value name;
  name.kind = ValueKind::text;
  // Byte length again, with Ü taking two. It is set by hand because value_set_bytes is given no
  // length.
  name.payload = 7;
  value_set_bytes(name, "ZÜRICH");
  run(state,
      node(NodeKind::logical_and, node(NodeKind::compare, column(1), number(500, 0), 2),
           node(NodeKind::compare, column(2), new_literal_node(name), 0)),
      7);
}

void BM_ArithmeticOnAmounts(benchmark::State& state) {
  // Computes amount * 1.2 + 5, so 100.00 gives 125; the five nodes are two operators, one column
  // and two literals.
  run(state, node(NodeKind::add, node(NodeKind::multiply, column(1), number(12, -1)), number(5, 0)), 5);
}

void BM_DatetimeComparison(benchmark::State& state) {
  // 1 July is day 182 counted from 1 January, about the middle of the stored range, so rows fall
  // on both sides of the comparison.
  run(state,
      node(NodeKind::compare, column(3),
           new_literal_node(make_datetime_value(ValueKind::datetime, julian_day_of(2024, 7, 1), 0, 0, 0, 0)), 2),
      3);
}

void BM_ValueToText(benchmark::State& state) {
  Value v;
  switch (state.range(0)) {
    case 1:
      v.kind = ValueKind::row_id;
      v.payload = 123456789;
      break;
    case 2:
      v.kind = ValueKind::number;
      v.payload = decimal64_from_parts(0, 1234567, -2);
      break;
    case 3:
      v.kind = ValueKind::boolean;
      v.payload = 1;
      break;
    case 4:
      v.kind = ValueKind::text;
      v.payload = 11;
      value_set_bytes(v, "hello world");
      break;
    case 5: v = make_date_value(julian_day_of(2024, 3, 1)); break;
    case 6: v = make_time_value(12, 30, 5); break;
    case 7: v = make_datetime_value(ValueKind::datetime, julian_day_of(2024, 3, 1), 12, 30, 5, 0); break;
    case 9: v = make_datetime_value(ValueKind::datetime_ns, julian_day_of(2024, 3, 1), 12, 30, 5, 123456789); break;
    case 10:
      v.kind = ValueKind::geo_point;
      // The coordinates are stored as the unchanged bit patterns of doubles, one in payload and
      // the other in data.
      v.payload = std::bit_cast<uint64_t>(47.37);
      v.data = std::bit_cast<uint64_t>(8.54);
      break;
    case 11:
      v.kind = ValueKind::interval;
      v.payload = 90061500000000;
      break;
    // Argument 12 lands here, as would any number without a case of its own.
    default:
      v.kind = ValueKind::blob;
      v.payload = 11;
      value_set_bytes(v, "hello world");
      break;
  }
  char buffer[128];
  for (auto _ : state) {
    value_to_text(v, buffer, sizeof(buffer), -1);
    benchmark::DoNotOptimize(buffer);
  }
}

BENCHMARK(BM_TwoComparisonsUnderAnd);
BENCHMARK(BM_ArithmeticOnAmounts);
BENCHMARK(BM_DatetimeComparison);
// 8 is left out because the switch has no case for it and would time the blob a second time.
BENCHMARK(BM_ValueToText)->DenseRange(1, 7)->Arg(9)->Arg(10)->Arg(11)->Arg(12);

}  // namespace
