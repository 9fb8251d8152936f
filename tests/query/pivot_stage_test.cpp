// Pivot: wide rows from groups, through a query over generated rows and
// over a hand-made group block for the datetime fallback to a local date.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/status.h"
#include "eval/value_keys.h"
#include "query/pivot_stage.h"
#include "query/query_fixture.h"
#include "query/simple_stages.h"
#include "support/values.h"

namespace zeq::test {
namespace {

// Checks how groups become wide rows: through a query text over generated rows, through a pivot
// stage opened by hand over a group block built here, and through the key bytes by which a group
// finds its column. In the first two the result is read from pivot_rows in the run's context, the
// remaining key first in each row and the listed columns after it, and cell turns every value into
// text to compare. A last test compares printed tables. The hand-made run depends on the thread's
// session offset, which is set for it and put back to 0.
std::string cell(const Value& v) {
  if (v.kind == ValueKind::none) return "-";
  if (v.kind == ValueKind::text) return std::string(value_bytes(v), v.payload);
  if (v.kind == ValueKind::number) {
    char buffer[kDecimal64TextCapacity];
    decimal64_format(&v.payload, buffer, sizeof buffer);
    return buffer;
  }
  return "?";
}

// The pivot takes note out of the keys, so a row stands for one kind: the kind and the three
// listed notes make 4 columns. "N4" must find the notes written n4, and "zz" meets no row, so its
// cells stay none.
TEST(PivotStage, CountsPerKindAndNote) {
  EventsDb events(700);
  Query q("from events group [kind note] reduce [n: count()] pivot [by: note cols: [\"n3\" \"N4\" \"zz\"] cell: n]",
          &events.db().schema);
  ASSERT_TRUE(q.ok());
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* r = open_query_run(&request, &events.context(), nullptr);
  ASSERT_NE(r, nullptr);
  std::vector<std::vector<std::string>> got;
  uint64_t row = 0;
  while (query_run_next(r, &row)) {
    const PivotRowBlock* b = r->ctx.pivot_rows;
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->columns, 4u);
    std::vector<std::string> cells;
    for (uint32_t c = 0; c < b->columns; ++c) cells.push_back(cell(b->values[row * b->columns + c]));
    got.push_back(cells);
  }
  EXPECT_EQ(query_run_error(r), ErrorCode::none) << thread_last_error().message;
  close_query_run(r);

  // Model: rows in first-seen order of kind; counts of notes n3 and n4.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, int>> counts;
  for (const EventRow& e : events.rows()) {
    const std::string kind = e.kind < 0 ? "-" : kind_text(e.kind);
    if (counts.find(kind) == counts.end()) order.push_back(kind);
    // Makes the entry even when the row's note is none or empty, since such a row still gives its
    // kind a place in the result. The test for a new kind stands before it, or no kind would ever
    // look new.
    counts[kind];
    if (e.note >= 2) ++counts[kind][note_of(e)];
  }
  std::vector<std::vector<std::string>> want;
  for (const std::string& kind : order) {
    // Looking up with find keeps "no such group" apart from a count: a kind never seen with the
    // note must give none, written "-", not 0.
    auto n = [&](const char* note) {
      auto it = counts[kind].find(note);
      return it == counts[kind].end() ? std::string("-") : std::to_string(it->second);
    };
    want.push_back({kind, n("n3"), n("n4"), "-"});
  }
  EXPECT_EQ(got, want);
}

Value datetime(int32_t day, int h, int m) { return testing::moment_value(ValueKind::datetime, day, h, m, 0); }

TEST(PivotStage, DatetimeFallsBackToItsLocalDateAndTheLastWins) {
  const int32_t day = 2460400;
  const char* north = "north";
  Value region;
  region.kind = ValueKind::text;
  region.payload = 5;
  value_set_bytes(region, north);
  auto num = [](uint64_t n) {
    Value v;
    v.kind = ValueKind::number;
    v.payload = decimal64_from_parts(0, n, 0);
    return v;
  };
  // Two datetime groups that the zone puts on the date day + 1, and one
  // listed exactly.
  const Value keys[] = {region, datetime(day, 23, 30), region, datetime(day + 1, 10, 0), region, datetime(day, 12, 0)};
  const Value aggregates[] = {num(1), num(2), num(3)};
  // Three groups of two keys and one aggregate. The keys lie group after group, so the datetimes
  // are at 1, 3 and 5.
  GroupBlock block{keys, aggregates, nullptr, 3, 2, 1};

  ExprNode* group = new_expr_node(NodeKind::reduce);
  ExprNode* pivot = new_expr_node(NodeKind::pivot);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(pivot, nullptr);
  group->group_keys.count = 2;  // the items are not read
  // Column 0 is a date, column 1 the datetime of the third group. An hour later that datetime is
  // 13:00 on day, not on day + 1, so its 3 can only come from the exact match.
  PivotColumn columns[2] = {};
  columns[0].key.kind = ValueKind::date;
  columns[0].key.payload = static_cast<uint32_t>(day + 1);
  columns[1].key = datetime(day, 12, 0);
  pivot->input = group;
  // Key 1, the datetime, picks the column and key 0, the region, is left to name the row. All
  // three groups share "north", so one row comes out.
  pivot->pivot_key_index = 1;
  pivot->pivot_cell_index = 0;
  pivot->pivot_columns.count = 2;
  pivot->pivot_columns.items = columns;

  ASSERT_TRUE(set_thread_session_offset(60));
  RowContext context;
  context.group_block = &block;
  int32_t error = 0;
  RowStream stream = open_pivot_stage(empty_stream(), pivot, &error);
  uint64_t row = 0;
  ASSERT_TRUE(stream_next(stream, context, &row));
  const PivotRowBlock* rows = context.pivot_rows;
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->row_count, 1u);
  EXPECT_EQ(cell(rows->values[0]), "north");
  EXPECT_EQ(cell(rows->values[1]), "2");  // 23:30 + 1 h and 10:00 land on day + 1: the last wins
  EXPECT_EQ(cell(rows->values[2]), "3");
  // The pivot has taken the group block off the context, so a reader above finds the pivot rows
  // alone.
  EXPECT_EQ(context.group_block, nullptr);
  EXPECT_FALSE(stream_next(stream, context, &row));
  EXPECT_EQ(error, 0);
  close_stream(stream);
  ASSERT_TRUE(set_thread_session_offset(0));
  // The columns are an array on this stack and group is freed by itself below, so both are taken
  // off the node first and free_expr_tree finds neither.
  pivot->pivot_columns = {};
  pivot->input = nullptr;
  free_expr_tree(pivot);
  group->group_keys = {};
  free_expr_tree(group);
}

TEST(PivotStage, KeysFoldUnlessExactAndBlobsAreNotKeys) {
  // Gives the key's bytes as a string: at starts at 0 and the encoder moves it to the end of what
  // it wrote.
  auto key = [](const Value& v, bool exact) {
    uint8_t buffer[kPivotKeyBytes];
    uint32_t at = 0;
    EXPECT_TRUE(encode_group_key(v, buffer, &at, sizeof buffer, exact));
    return std::string(reinterpret_cast<char*>(buffer), at);
  };
  Value a, b;
  a.kind = b.kind = ValueKind::text;
  a.payload = b.payload = 5;
  value_set_bytes(a, "North");
  value_set_bytes(b, "NORTH");
  EXPECT_EQ(key(a, false), key(b, false));
  EXPECT_NE(key(a, true), key(b, true));
  Value blob;
  blob.kind = ValueKind::blob;
  uint8_t buffer[16];
  uint32_t at = 0;
  EXPECT_FALSE(encode_group_key(blob, buffer, &at, sizeof buffer, false));
}

}  // namespace
}  // namespace zeq::test

namespace zeq::test {
namespace {

// Ids 1 to 8 have the kinds k1 to k6, k0 and k1 again. So k1 leads with 37.37 + 298.96 = 336.33,
// and k0, first met at id 7, comes last.
TEST(PrintedBlocks, GroupAndPivotRowsPrint) {
  EventsDb events(14);
  Query grouped("from events where [id <= 8] group [kind] reduce [n: count() s: sum(amount)]", &events.db().schema);
  ASSERT_TRUE(grouped.ok());
  RunOutcome g = print_query(grouped.pipeline(), events.context());
  ASSERT_EQ(g.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_EQ(g.text,
            "+------+---+--------+\n"
            "| kind | n | s      |\n"
            "+------+---+--------+\n"
            "| k1   | 2 | 336.33 |\n"
            "| k2   | 1 | 74.74  |\n"
            "| k3   | 1 | 112.11 |\n"
            "| k4   | 1 | 149.48 |\n"
            "| k5   | 1 | 186.85 |\n"
            "| k6   | 1 | 224.22 |\n"
            "| k0   | 1 | 261.59 |\n"
            "+------+---+--------+\n"
            "(7 rows)\n");
  // Over 14 rows k1 has n3 from id 1 and n10 from id 8, and k2 has n4 from id 2 and n11 from id 9.
  // Only n3 and n4 are listed, hence a 1 and a none in each row.
  Query pivoted("from events group [kind note] reduce [n: count()] pivot [by: note cols: [\"n3\" \"n4\"] cell: n]",
                &events.db().schema);
  ASSERT_TRUE(pivoted.ok());
  RunOutcome p = print_query(pivoted.pipeline(), events.context());
  ASSERT_EQ(p.code, ErrorCode::none) << thread_last_error().message;
  EXPECT_NE(p.text.find("| kind | n3   | n4   |\n"), std::string::npos) << p.text;
  EXPECT_NE(p.text.find("| k1   | 1    | none |\n| k2   | none | 1    |\n"), std::string::npos) << p.text;
  EXPECT_NE(p.text.find("(7 rows)"), std::string::npos) << p.text;
}

}  // namespace
}  // namespace zeq::test
