// The diff stage inside the engine: its key bytes (where kinds meet and where
// they stay apart), the comparison of two values under precisions, every
// allocation of a run refused in turn, the byte budget over both sides, and
// a node that is no diff.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/memory.h"
#include "eval/compare_cast.h"
#include "query/diff_stage.h"
#include "query/query_fixture.h"
#include "table/refusal_support.h"

namespace zeq::test {
namespace {

// The low byte of parse_number_text's result must be 0 for the text to count as parsed. A text
// that fails marks the running test as failed, yet the value still comes back, so the case goes on
// with whatever payload is there.
Value number(const char* text) {
  Value v;
  v.kind = ValueKind::number;
  EXPECT_EQ(parse_number_text(std::strlen(text), text, &v.payload) & 0xFF, 0u) << text;
  return v;
}

Value row_id(uint64_t id) {
  Value v;
  v.kind = ValueKind::row_id;
  v.payload = id;
  return v;
}

// The payload is the length in bytes, not in characters, and strlen ends at the first zero byte,
// so a text holding one cannot be built here.
Value text(const char* bytes) {
  Value v;
  v.kind = ValueKind::text;
  v.payload = std::strlen(bytes);
  value_set_bytes(v, bytes);
  return v;
}

Value date(int32_t day) {
  Value v;
  v.kind = ValueKind::date;
  // The cast to 32 bits comes before the widening to 64: day -1 becomes 0x00000000FFFFFFFF, with
  // the upper half left clear instead of filled by the sign.
  v.payload = static_cast<uint32_t>(day);
  return v;
}

Value time_of_day(int h, int m, int s) {
  Value v;
  v.kind = ValueKind::time;
  // Hour in bits 0 to 7, minute in 8 to 15, second in 16 to 23: 10:00:01 is 10 + 65536 = 65546.
  v.payload = static_cast<uint64_t>(h) | static_cast<uint64_t>(m) << 8 | static_cast<uint64_t>(s) << 16;
  return v;
}

// kind datetime, datetime_ms (fraction in ms) or datetime_ns (fraction in ns).
Value moment(ValueKind kind, int32_t day, int h, int m, int s, uint32_t fraction = 0) {
  Value v;
  v.kind = kind;
  // The day fills the low 32 bits, unsigned so that a negative one cannot spill its sign into the
  // clock fields; hour, minute and second follow at bits 32, 40 and 48. The fraction stays outside
  // the payload, in data, and its unit depends on the kind.
  v.payload = static_cast<uint32_t>(day) | static_cast<uint64_t>(h) << 32 | static_cast<uint64_t>(m) << 40 |
              static_cast<uint64_t>(s) << 48;
  v.data = fraction;
  return v;
}

Value interval(int64_t nanos) {
  Value v;
  v.kind = ValueKind::interval;
  // Signed nanoseconds kept as their 64-bit pattern; 1000000000 is one second.
  v.payload = static_cast<uint64_t>(nanos);
  return v;
}

// Only the bytes up to the final position are returned, since the rest of the buffer is never set.
// A refused key fails the test here; otherwise two refusals would give two empty strings and look
// like keys that meet.
std::string key_of(const Value& v, bool exact = false) {
  uint8_t buffer[4200];
  uint32_t position = 0;
  EXPECT_TRUE(encode_diff_key(v, exact, buffer, &position, sizeof buffer));
  return std::string(reinterpret_cast<const char*>(buffer), position);
}

// Two reference days. A signed 64-bit count of nanoseconds spans about 292 years either way, so
// the year 2999 exposes arithmetic that flattens a moment into such a count from an epoch near the
// present.
const int32_t kDay2024 = julian_day_of(2024, 3, 1);
const int32_t kDay2999 = julian_day_of(2999, 12, 31);

TEST(DiffKeys, KindsMeetWhereTheyAreOneValueAndStayApartElsewhere) {
  struct Pair {
    const char* what;
    Value a;
    Value b;
    bool meet;
    bool exact;
  };
  // Meeting means byte-equal keys, so units must be brought together first: 250 ms and 250000000
  // ns are one fraction. The rows that stay apart guard the other side: a single nanosecond, the
  // day itself, and the kind (a text 5 is not the number 5) must all reach the key.
  const Pair pairs[] = {
      {"an id and its number", row_id(5), number("5.0"), true, false},
      {"numbers of two scales", number("1.5"), number("1.50"), true, false},
      {"numbers one apart", number("1.5"), number("1.51"), false, false},
      {"a plain datetime and one with milliseconds", moment(ValueKind::datetime, kDay2024, 10, 0, 0),
       moment(ValueKind::datetime_ms, kDay2024, 10, 0, 0, 0), true, false},
      {"milliseconds and nanoseconds", moment(ValueKind::datetime_ms, kDay2024, 10, 0, 0, 250),
       moment(ValueKind::datetime_ns, kDay2024, 10, 0, 0, 250000000), true, false},
      {"a nanosecond apart in the year 2999", moment(ValueKind::datetime, kDay2999, 23, 59, 59),
       moment(ValueKind::datetime_ns, kDay2999, 23, 59, 59, 1), false, false},
      {"the same second on two days", moment(ValueKind::datetime, kDay2024, 0, 0, 0),
       moment(ValueKind::datetime, kDay2024 + 1, 0, 0, 0), false, false},
      {"a date and the datetime of its midnight", date(kDay2024), moment(ValueKind::datetime, kDay2024, 0, 0, 0), false,
       false},
      {"texts in two cases",
       text("Stra\xC3\x9F"
            "e"),
       text("STRA\xE1\xBA\x9E"
            "E"),
       true, false},
      {"texts in two cases, exact", text("abc"), text("ABC"), false, true},
      {"a text and a number", text("5"), number("5"), false, false},
      {"none and an empty text", Value{}, text(""), false, false},
  };
  for (const Pair& p : pairs) {
    // Equality is compared with the expected flag, so one line catches both keys that wrongly
    // differ and keys that wrongly coincide.
    EXPECT_EQ(key_of(p.a, p.exact) == key_of(p.b, p.exact), p.meet) << p.what;
  }
}

TEST(DiffKeys, ATextOver1024BytesOrABlobHasNoKey) {
  uint8_t buffer[8192];
  const std::string at_limit(1024, 'x');
  const std::string over(1025, 'x');
  uint32_t position = 0;
  EXPECT_TRUE(encode_diff_key(text(at_limit.c_str()), false, buffer, &position, sizeof buffer));
  // The accepted text moved the position forward; it goes back to 0 so that the check after the
  // refusal shows that a refused text adds nothing.
  position = 0;
  EXPECT_FALSE(encode_diff_key(text(over.c_str()), false, buffer, &position, sizeof buffer));
  EXPECT_EQ(position, 0u);
  // Only the kind changes: length and bytes remain those of a two-byte text, so the refusal can
  // come from neither size nor room.
  Value blob = text("ab");
  blob.kind = ValueKind::blob;
  EXPECT_FALSE(encode_diff_key(blob, false, buffer, &position, sizeof buffer));
  // A datetime that does not fit the rest of the buffer is refused whole.
  position = 0;
  // The capacity passed is 12 although the array has 8192 bytes, so an encoder that ignored the
  // capacity would show up as a failed expectation, not as a write past the array.
  EXPECT_FALSE(encode_diff_key(moment(ValueKind::datetime, kDay2024, 1, 2, 3), false, buffer, &position, 12));
  EXPECT_EQ(position, 0u);
}

TEST(DiffValues, PrecisionsAndTheirLimits) {
  // The flag named tells a precision given for this column from a general one: over two texts, a
  // number precision is a type mismatch when named and is passed over when general. The field
  // differ is compared only where code is none; in the other rows its value is not read.
  struct Case {
    const char* what;
    Value left;
    Value right;
    Value precision;  // none: without
    bool named;
    bool exact;
    ErrorCode code;
    bool differ;
  };
  const Value cents = number("0.01");
  const Value second = interval(1000000000);
  // A precision is an exclusive bound on what counts as equal: with 0.01, 1.00 and 1.01 are 0.01
  // apart and differ, while 1.000 and 1.009 are 0.009 apart and do not. The same holds for moments
  // under one second, where 23:59:59.500 and the next midnight are only 0.5 s apart, so the day
  // and the clock have to be taken together.
  const Case cases[] = {
      {"a distance equal to the precision counts", number("1.00"), number("1.01"), cents, false, false, ErrorCode::none,
       true},
      {"a distance under it does not", number("1.000"), number("1.009"), cents, false, false, ErrorCode::none, false},
      {"an id against a number under precision", row_id(7), number("7.005"), cents, false, false, ErrorCode::none,
       false},
      {"half a second under 1s", moment(ValueKind::datetime_ms, kDay2024, 10, 0, 0, 500),
       moment(ValueKind::datetime, kDay2024, 10, 0, 0), second, false, false, ErrorCode::none, false},
      {"exactly a second under 1s", moment(ValueKind::datetime, kDay2024, 10, 0, 1),
       moment(ValueKind::datetime_ns, kDay2024, 10, 0, 0), second, false, false, ErrorCode::none, true},
      {"across midnight in the year 2999", moment(ValueKind::datetime, kDay2999 + 1, 0, 0, 0),
       moment(ValueKind::datetime_ms, kDay2999, 23, 59, 59, 500), second, false, false, ErrorCode::none, false},
      {"a date against a datetime under 1s", date(kDay2024), moment(ValueKind::datetime, kDay2024, 0, 0, 0, 0), second,
       false, false, ErrorCode::none, false},
      {"two times of day a second apart", time_of_day(10, 0, 0), time_of_day(10, 0, 1), second, false, false,
       ErrorCode::none, true},
      {"a time against a datetime", time_of_day(10, 0, 0), moment(ValueKind::datetime, kDay2024, 10, 0, 0), second,
       false, false, ErrorCode::type_mismatch, false},
      {"a general number precision passes over texts", text("a"), text("A"), cents, false, false, ErrorCode::none,
       false},
      {"a named number precision on texts", text("a"), text("b"), cents, true, false, ErrorCode::type_mismatch, false},
      {"a precision below zero", number("1"), number("2"), number("-0.5"), true, false, ErrorCode::invalid_argument,
       false},
      {"an interval precision of zero", time_of_day(1, 0, 0), time_of_day(2, 0, 0), interval(0), true, false,
       ErrorCode::invalid_argument, false},
      {"none on one side", Value{}, number("0"), cents, false, false, ErrorCode::none, true},
      {"none on both", Value{}, Value{}, Value{}, false, false, ErrorCode::none, false},
      {"folded texts", text("\xC3\x89lan"), text("\xC3\xA9LAN"), Value{}, false, false, ErrorCode::none, false},
      {"exact texts", text("\xC3\x89lan"), text("\xC3\xA9lan"), Value{}, false, true, ErrorCode::none, true},
      {"kinds that do not compare", text("1"), number("1"), Value{}, false, false, ErrorCode::none, true},
  };
  for (const Case& c : cases) {
    // The error record outlives a case. Without this, the message of a refused case would still be
    // there when a later successful one checks that it left none.
    clear_thread_last_error();
    bool differ = false;
    // A case without a precision passes a null pointer, not a value of kind none.
    const Value* precision = c.precision.kind == ValueKind::none ? nullptr : &c.precision;
    const Status s = diff_values_differ(c.left, c.right, precision, c.named, c.exact, "x", &differ);
    EXPECT_EQ(s.code, c.code) << c.what;
    if (s.ok()) {
      EXPECT_EQ(differ, c.differ) << c.what;
      EXPECT_EQ(thread_last_error().code, 0u) << c.what << ": a comparison left a message behind";
    }
    if (c.code == ErrorCode::invalid_argument) {
      EXPECT_STREQ(thread_last_error().message, "precision must be above zero") << c.what;
    }
  }
}

TEST(DiffStage, ANodeThatIsNoDiffGives90001) {
  int32_t slot = 0;
  ExprNode* node = new_expr_node(NodeKind::where);
  ASSERT_NE(node, nullptr);
  RowStream s = open_diff_stage(node, 0, &slot);
  EXPECT_EQ(slot, static_cast<int32_t>(ErrorCode::internal_error));
  EXPECT_EQ(s.state, nullptr);
  free_expr_tree(node);
  // Reset so that the second check cannot pass on the code the first call left behind. The node
  // was still the test's to free after the refused open.
  slot = 0;
  (void)open_diff_stage(nullptr, 0, &slot);
  EXPECT_EQ(slot, static_cast<int32_t>(ErrorCode::internal_error));
}

// Over ids 1 to 300 each side holds 260 rows: 1 to 260 and 41 to 300. They share 220 ids and have
// 40 each of their own, so with /all the answer has 40 + 220 + 40 = 300 rows.
const char kOverlap[] =
    "diff/all [from events where [id <= 260]] [from events where [id > 40] show [id amount kind day note]] [id]";

TEST(DiffStage, EveryRefusedAllocationGives40002AndLeavesNoPin) {
  EventsDb events(300);
  Query q(kOverlap, &events.db().schema);
  ASSERT_TRUE(q.ok());
  // An unrestricted run comes first, to supply the text handed to the refusal sweep.
  const RunOutcome whole = print_query(q.pipeline(), events.context());
  ASSERT_EQ(whole.code, ErrorCode::none);
  ASSERT_NE(whole.text.find("(300 rows)"), std::string::npos) << whole.text.substr(0, 400);
  refusal::ColdPageCache cold;
  const uint32_t refused = each_refused_print(q.pipeline(), events.context(), whole.text);
  // Keeps the sweep from passing emptily: a run in which hardly anything was refused would prove
  // little.
  EXPECT_GT(refused, 10u);
  EXPECT_EQ(events.rows_db().rowmap(events.table()).version->pins, 0);
}

TEST(DiffStage, BothSidesTogetherOverTheBudgetGive40002) {
  EventsDb events(300);
  Query q(kOverlap, &events.db().schema);
  ASSERT_TRUE(q.ok());
  // Folds both outcomes into one number: the row count on success, the negated error code on
  // failure. The end of the rows alone does not tell them apart, so the error is read after the
  // loop and before the run is closed.
  auto run_with = [&](uint64_t budget) {
    QueryRequest request;
    request.root = q.pipeline();
    request.blocking_budget = budget;
    QueryRun* run = open_query_run(&request, &events.context(), nullptr);
    EXPECT_NE(run, nullptr);
    uint64_t row = 0;
    uint64_t rows = 0;
    while (query_run_next(run, &row)) ++rows;
    const ErrorCode code = query_run_error(run);
    close_query_run(run);
    return code == ErrorCode::none ? static_cast<int64_t>(rows) : -static_cast<int64_t>(code);
  };
  // A budget of 0 does not mean no bytes: the whole answer comes through.
  EXPECT_EQ(run_with(0), 300);
  // Two sides of 260 rows of five cells, in arrays that double from 64
  // rows, hold 2 x 512 x 5 cells of 24 bytes, and a 64 KiB block of texts.
  EXPECT_EQ(run_with(2 * 512 * 5 * 24), -static_cast<int64_t>(ErrorCode::out_of_memory));
  // The cells take 2 x 512 x 5 x 24 = 122880 bytes, which the budget above covers exactly, leaving
  // nothing for the texts. Adding their 65536 and 4096 to spare gives 192512, and the run
  // completes.
  EXPECT_EQ(run_with(2 * 512 * 5 * 24 + 65536 + 4096), 300);
  // Checked after the refused run as well as the complete ones: a failure midway must also let go
  // of the table version it read.
  EXPECT_EQ(events.rows_db().rowmap(events.table()).version->pins, 0);
}

}  // namespace
}  // namespace zeq::test
