// Rows through the builder and back through the getters: every cell type by
// its tiers and levels, the refusals of setters and getters, the zone shift,
// the builder streak and its settle, unique and id tests alone, in a streak
// and in a batch, and what a reopen holds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/db_test_support.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "storage/file_test_support.h"
#include "table/refusal_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// The tests reach past the public calls through this cast: a ZeqDb pointer is the address of a
// DatabaseHandle, so one handle serves both the zeq_ functions and direct looks at the schema, the
// row builder and the open transaction.
DatabaseHandle* H(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db); }

// Flags default to 0, so a column listed by name and type alone is plain. A third entry such as
// kColumnFlagUnique makes make_table mark it.
struct Col {
  const char* name;
  ColumnType type;
  uint8_t flags = 0;
};

// A table added through the handle and committed.
uint16_t make_table(ZeqDb* db, const char* name, std::initializer_list<Col> columns, uint8_t id_rule = kIdRuleNone,
                    uint64_t group = 0) {
  // Any failing step returns 0, which is why callers compare the result with 0 before going on.
  // The id rule and the unique group default to none.
  DatabaseHandle& h = *H(db);
  std::vector<dbtest::ColumnSpec> specs;
  Outcome<uint16_t> table = schema_add_table(&h.database.schema, name, kTableKindOrdinary, id_rule);
  if (!table.status.ok()) return 0;
  uint16_t c = 0;
  // The list order becomes the column index that setters and getters use later. The table record
  // is looked up again by id after each added column instead of being held across the calls that
  // extend the schema.
  for (const Col& col : columns) {
    if (!schema_add_column(&h.database.schema, name, col.name, code_of(col.type)).ok()) return 0;
    schema_table_by_id(h.database.schema, table.value)->columns[c++].flags = col.flags;
  }
  schema_table_by_id(h.database.schema, table.value)->unique_group = group;
  // The schema was edited directly and not by a zeq_ call, so the change is flagged by hand before
  // the commit that stores it.
  h.write.schema_changed = 1;
  if (commit_with_callback(&h) != 0) return 0;
  return table.value;
}

// Member order matters: members are initialised from top to bottom, so the path needs the
// directory before it and the handle needs the path. On the way out the destructor body runs
// before any member is destroyed, which closes the database while its scratch directory still
// exists.
struct Db {
  ScratchDir dir;
  std::string path = dir.file("rows.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ~Db() { zeq_close(db); }
  // The old handle is closed first, so a reference or pointer taken through it before the call
  // must not be used afterwards. If the open fails, db is left null, and the caller has to test
  // for that.
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
  }
};

// Dates here are plain day numbers on the Julian day count, in which 2440588 is 1 January 1970.
// Adding 2 gives 3 January 1970, so the tests can step days without calendar arithmetic.
constexpr int32_t kJan1970 = 2440588;

// Three rows are written, then read in two passes. Pass 0 reads through the handle that wrote
// them, pass 1 through a handle opened on the closed file, so a value that lived only in memory
// fails in the second pass alone.
TEST(RowBuilder, EveryTypeRoundTripsAndSurvivesAReopen) {
  Db d;
  ASSERT_NE(d.db, nullptr);
  ASSERT_NE(make_table(d.db, "t",
                       {{"id", ColumnType::number},
                        {"n", ColumnType::number},
                        {"s", ColumnType::text16},
                        {"b", ColumnType::boolean},
                        {"d", ColumnType::date},
                        {"tm", ColumnType::time},
                        {"dt", ColumnType::datetime},
                        {"ms", ColumnType::datetime_ms},
                        {"g", ColumnType::geo_point},
                        {"bl", ColumnType::blob},
                        {"v", ColumnType::vector_f16_4k}},
                       kIdRuleAuto),
            0);
  std::vector<float> vec(4096);
  // Each value is a multiple of one half below 1024, which needs at most 11 significant bits,
  // exactly what a half float holds. The round trip through 16 bits can therefore be compared with
  // equality: element 4095 is 2047 times 0.5, or 1023.5.
  for (int i = 0; i < 4096; ++i) vec[i] = static_cast<float>(i % 2048) * 0.5f;
  // The lengths are 0, 16 and 17 bytes: the empty text, one that just fills a text16 column, and
  // one a byte past it, which is still accepted and read back whole.
  const std::string texts[] = {"", "sixteen-bytes-xx", "seventeen-bytes-x"};
  std::vector<uint8_t> blob(4095, 0x5A);
  for (int r = 0; r < 3; ++r) {
    // Column 0 is left out on purpose. With kIdRuleAuto the insert supplies the id, counting from
    // 1, so row r is expected to have id r + 1, while the insert itself returns the row number,
    // counting from 0.
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    ASSERT_EQ(zeq_set_number(d.db, 1, 1.5 + r), 0);
    ASSERT_EQ(zeq_set_text(d.db, 2, texts[r].c_str()), 0);
    // For r = 2 the setter receives 2. The getter is expected to answer 1, so any value but zero
    // counts as true and the number passed in is not kept.
    ASSERT_EQ(zeq_set_bool(d.db, 3, r), 0);
    ASSERT_EQ(zeq_set_date(d.db, 4, kJan1970 + r), 0);
    ASSERT_EQ(zeq_set_time(d.db, 5, 23, 59, 58), 0);
    ASSERT_EQ(zeq_set_date_time(d.db, 6, kJan1970, 12, 0, r), 0);
    ASSERT_EQ(zeq_set_date_time_ms(d.db, 7, kJan1970, 1, 2, 3, 999), 0);
    ASSERT_EQ(zeq_set_geo(d.db, 8, -90.0, 180.0), 0);
    // Rows 0 and 1 get 4094 bytes and row 2 gets 4095. That is the edge between the two blob
    // levels which the page_needs_blob_level test further down also steps over.
    ASSERT_EQ(zeq_set_blob(d.db, 9, blob.data(), static_cast<uint32_t>(4094 + (r == 2))), 0);
    // A single row carries the vector, so the other two check how a vector column reads when it
    // was never set: a count of 0 and state 2.
    if (r == 1) {
      ASSERT_EQ(zeq_set_vector(d.db, 10, vec.data(), 4096), 0);
    }
    ASSERT_EQ(zeq_insert_row(d.db), r);
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (int r = 0; r < 3; ++r) {
      ASSERT_EQ(zeq_read_row(d.db, "t", r), 0) << pass;
      int32_t state = -1;
      double n = 0;
      EXPECT_EQ(zeq_get_number(d.db, 1, &n, &state), 0);
      EXPECT_EQ(n, 1.5 + r);
      // The automatic id is readable in two ways, as a number through zeq_get_number and as an
      // integer through zeq_get_id. Both must agree.
      EXPECT_EQ(zeq_get_number(d.db, 0, &n, &state), 0);
      EXPECT_EQ(n, r + 1.0);
      uint64_t id = 0;
      EXPECT_EQ(zeq_get_id(d.db, 0, &id, &state), 0);
      EXPECT_EQ(id, static_cast<uint64_t>(r + 1));
      char text[64];
      EXPECT_EQ(zeq_get_text(d.db, 2, text, sizeof text, &state), static_cast<int32_t>(texts[r].size()));
      EXPECT_EQ(std::string(text), texts[r]);
      // The size is one more than the text length, so a caller can allocate room for the closing
      // zero: the 17-byte text gives 18.
      EXPECT_EQ(zeq_column_size(d.db, "t", "s", 1), static_cast<int64_t>(texts[r].size() + 1));
      int32_t b = -1, day = 0, hh = 0, mm = 0, ss = 0, ms = 0;
      EXPECT_EQ(zeq_get_bool(d.db, 3, &b, &state), 0);
      EXPECT_EQ(b, r != 0 ? 1 : 0);
      EXPECT_EQ(zeq_get_date(d.db, 4, &day, &state), 0);
      EXPECT_EQ(day, kJan1970 + r);
      EXPECT_EQ(zeq_get_time(d.db, 5, &hh, &mm, &ss, &state), 0);
      // The three parts are packed into one decimal number so that a single comparison covers
      // them: 23, 59 and 58 give 235958.
      EXPECT_EQ(hh * 10000 + mm * 100 + ss, 235958);
      EXPECT_EQ(zeq_get_datetime(d.db, 6, &day, &hh, &mm, &ss, &state), 0);
      EXPECT_EQ(ss, r);
      EXPECT_EQ(zeq_get_datetime_ms(d.db, 7, &day, &hh, &mm, &ss, &ms, &state), 0);
      EXPECT_EQ(ms, 999);
      double lat = 0, lon = 0;
      EXPECT_EQ(zeq_get_geo(d.db, 8, &lat, &lon, &state), 0);
      EXPECT_EQ(lat, -90.0);
      EXPECT_EQ(lon, 180.0);
      std::vector<uint8_t> out(8190);
      // A buffer that is one byte short is refused with -10009 and not filled with a cut blob.
      // That happens only in row 2, where 4095 bytes meet a capacity of 4094.
      EXPECT_EQ(zeq_get_blob(d.db, 9, out.data(), 4094, &state), r == 2 ? -10009 : 4094);
      EXPECT_EQ(zeq_get_blob(d.db, 9, out.data(), 8190, &state), 4094 + (r == 2));
      std::vector<float> got(4096);
      const int32_t count = zeq_get_vector(d.db, 10, got.data(), 4096, &state);
      if (r == 1) {
        EXPECT_EQ(count, 4096);
        EXPECT_EQ(got[4095], 1023.5f);
        EXPECT_EQ(state, 0);
      } else {
        EXPECT_EQ(count, 0);
        // Cell states as these tests use them: 0 is a present value, 1 is a cell set to none and 2
        // is a cell that was never set.
        EXPECT_EQ(state, 2);
        EXPECT_EQ(zeq_get_cell_state(d.db, 10), 2);
      }
    }
    d.reopen();
    ASSERT_NE(d.db, nullptr);
  }
}

// One row collects every setter case, both refused and accepted. It must still be insertable
// afterwards, since a refused setter may not spoil the row that is being built.
TEST(RowBuilder, SetterAndGetterRefusals) {
  Db d;
  ASSERT_NE(make_table(d.db, "t",
                       {{"id", ColumnType::number},
                        {"n", ColumnType::number},
                        {"s", ColumnType::text16},
                        {"dt", ColumnType::datetime_ns},
                        {"v", ColumnType::vector_f32_2k},
                        {"bl", ColumnType::blob}},
                       kIdRuleAuto),
            0);
  std::vector<float> vec(4096, 1.0f);
  std::string long_text(1025, 'x');
  std::vector<uint8_t> big(8191, 1);
  ASSERT_EQ(zeq_insert_row(d.db), -10001);  // no row begun
  // A name that no table has gives -11301, while _queries gives -10001, so the two refusals can be
  // told apart.
  ASSERT_EQ(zeq_row_create(d.db, "nope"), -11301);
  ASSERT_EQ(zeq_row_create(d.db, "_queries"), -10001);
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  // The setter calls run while this array is filled. Initialisers in braces are evaluated from
  // left to right, so the cases form a sequence on the one open row, and the accepted ones (the
  // highest id, the datetime, the 2048 floats) are what that row holds when it is inserted. Moving
  // a case can change the stored row.
  struct Case {
    const char* what;
    int32_t got;
    int32_t want;
  } cases[] = {
      {"id on n", zeq_set_id(d.db, 1, 5), -11401},
      {"number on id", zeq_set_number(d.db, 0, 1), -11401},
      {"none on id", zeq_set_none(d.db, 0), -10001},
      {"id 0", zeq_set_id(d.db, 0, 0), -10001},
      {"id 2^53", zeq_set_id(d.db, 0, 1ull << 53), -10001},
      {"id 2^53-1", zeq_set_id(d.db, 0, (1ull << 53) - 1), 0},
      {"bool on number", zeq_set_bool(d.db, 1, 1), -11401},
      {"date on text", zeq_set_date(d.db, 2, 1), -11401},
      {"text on number", zeq_set_text(d.db, 1, "a"), -11401},
      {"text 1025", zeq_set_text(d.db, 2, long_text.c_str()), -10001},
      {"index 99", zeq_set_number(d.db, 99, 1), -10001},
      {"index -1", zeq_set_number(d.db, -1, 1), -10001},
      {"time hour 24", zeq_set_time(d.db, 3, 24, 0, 0), -10001},
      {"ns fraction", zeq_set_date_time_ns(d.db, 3, 1, 0, 0, 0, 1000000000), -10001},
      {"ms into ns column", zeq_set_date_time_ms(d.db, 3, 1, 0, 0, 0, 5), 0},
      {"geo range", zeq_set_geo(d.db, 1, 91, 0), -10001},
      {"vector count", zeq_set_vector(d.db, 4, vec.data(), 4096), -10001},
      {"vector 2048", zeq_set_vector(d.db, 4, vec.data(), 2048), 0},
      {"blob 8191", zeq_set_blob(d.db, 5, big.data(), 8191), -11404},
      {"blob on text", zeq_set_blob(d.db, 2, big.data(), 1), -11401},
      {"blob null data, length 0", zeq_set_blob(d.db, 5, nullptr, 0), -10001},
      {"blob null data", zeq_set_blob(d.db, 5, nullptr, 3), -10001},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  ASSERT_EQ(zeq_insert_row(d.db), 0);
  ASSERT_EQ(zeq_insert_row(d.db), -10001);  // a second insert without a new row
  ASSERT_EQ(zeq_read_row(d.db, "t", 0), 0);
  int32_t state = 0;
  double n = 0;
  char text[8];
  // One float fewer than the 2048 stored, so the vector getter must refuse with -10009 and not
  // return a shortened vector.
  std::vector<float> got(2047);
  int32_t day, hh, mm, ss, ns;
  EXPECT_EQ(zeq_get_number(d.db, 2, &n, &state), -11401);  // a text column
  EXPECT_EQ(zeq_get_text(d.db, 1, text, sizeof text, &state), -11401);
  EXPECT_EQ(zeq_get_vector(d.db, 4, got.data(), 2047, &state), -10009);
  EXPECT_EQ(zeq_get_datetime_ns(d.db, 3, &day, &hh, &mm, &ss, &ns, &state), 0);
  EXPECT_EQ(ns, 5000000);  // milliseconds become nanoseconds, no stray fraction bytes
  EXPECT_EQ(zeq_get_number(d.db, 1, &n, &state), 0);
  EXPECT_EQ(state, 2);  // never set
  EXPECT_EQ(zeq_get_cell_state(d.db, 1), 2);
  // The 17 is 16 bytes and a closing zero, the room a text in this row's page needs. The same call
  // answers 1025 further down, when no row is current and the longest possible text has to be
  // allowed for.
  EXPECT_EQ(zeq_column_size(d.db, "t", "s", 0), 17);
  // A failed read also drops the row that was current before it. The getters after it must refuse,
  // with -10001 for a value and -10007 for a state, and must not answer from row 0.
  EXPECT_EQ(zeq_read_row(d.db, "t", 5), -10002);
  EXPECT_EQ(zeq_get_number(d.db, 1, &n, &state), -10001);
  EXPECT_EQ(zeq_get_cell_state(d.db, 1), -10007);
  EXPECT_EQ(zeq_column_size(d.db, "t", "s", 0), 1025);
  EXPECT_EQ(zeq_find_row_by_id(d.db, "t", 77), -10002);
  // The highest id allowed is 2^53 - 1. A double holds every whole number up to that size exactly,
  // and the lookup finds this id without rounding it to a neighbour.
  EXPECT_EQ(zeq_find_row_by_id(d.db, "t", (1ull << 53) - 1), 0);
}

// A setter whose new cell is refused leaves its column unset, never present
// over a cell it did not write: the row written next holds no made-up value.
TEST(RowBuilder, ARefusedCellLeavesTheColumnUnset) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"dt", ColumnType::datetime}, {"bl", ColumnType::blob}}), 0);
  DatabaseHandle& h = *H(d.db);
  const uint8_t first[] = {1, 2, 3};
  const std::vector<uint8_t> second(5000, 4);  // a wide cell: more than the short one freed
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  ASSERT_EQ(zeq_set_date_time(d.db, 0, kJan1970 + 5, 1, 2, 3), 0);
  ASSERT_EQ(zeq_set_blob(d.db, 1, first, 3), 0);
  // This stored row 0 is what zeq_row_edit loads again and again below, so it has to exist before
  // the first refusal run.
  ASSERT_EQ(zeq_insert_row(d.db), 0);

  // State and pointer are copied inside the call under test, before builder_free_cells clears the
  // builder, so check sees what the setter itself left behind.
  struct Seen {
    uint8_t state = 0;
    const uint8_t* value = nullptr;
  } seen;
  // The code -40002 is the refusal of memory. State and pointer must both say unset: a present
  // state over a null pointer, or an old pointer under an unset state, would each mislead the
  // insert that follows.
  auto check = [&](int32_t code, uint32_t run) {
    EXPECT_EQ(code, -40002) << run;
    EXPECT_EQ(seen.state, 2) << run;
    EXPECT_EQ(seen.value, nullptr) << run;
  };
  // An edited row brings the datetime's 7 stored bytes; the setter needs a larger cell.
  uint32_t runs = refusal::each_refusal_around([&] { ASSERT_EQ(zeq_row_edit(d.db, "t", 0), 0); },
                                               [&] {
                                                 const int32_t code = zeq_set_date_time(d.db, 0, kJan1970, 4, 5, 6);
                                                 seen = {h.batch.builder.states[0], h.batch.builder.values[0]};
                                                 return code;
                                               },
                                               [&] { builder_free_cells(h); }, check);
  // Without this, a setter that asks for no memory at all would pass, because check would never
  // have been called.
  EXPECT_GT(runs, 0u);
  // Every blob setter makes its cell anew: the second of one row is refused.
  runs = refusal::each_refusal_around(
      [&] {
        // The short blob comes first so that the setter under test finds a cell already in place.
        // The refusal then strikes while an earlier value is being replaced, which is the case
        // where stale bytes could survive.
        ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
        ASSERT_EQ(zeq_set_blob(d.db, 1, first, 3), 0);
      },
      [&] {
        const int32_t code = zeq_set_blob(d.db, 1, second.data(), 5000);
        seen = {h.batch.builder.states[1], h.batch.builder.values[1]};
        return code;
      },
      [&] { builder_free_cells(h); }, check);
  EXPECT_GT(runs, 0u);

  // The row inserted after such a refusal has the column unset.
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  ASSERT_EQ(zeq_set_blob(d.db, 1, first, 3), 0);
  // Lowering the limit to what is already in use makes the next allocation fail. The old limit is
  // put back before anything is asserted, because a failing ASSERT leaves the test at once and the
  // tests after it would run with no memory to spare.
  const uint64_t limit = memory_budget().limit.load();
  set_memory_limit(memory_budget().in_use.load());
  const int32_t refused = zeq_set_blob(d.db, 1, second.data(), 5000);
  set_memory_limit(limit);
  ASSERT_EQ(refused, -40002);
  ASSERT_EQ(zeq_insert_row(d.db), 1);
  ASSERT_EQ(zeq_read_row(d.db, "t", 1), 0);
  uint8_t out[8] = {};
  int32_t state = -1;
  // The three bytes of the first blob must not come back: the refused second blob has unset the
  // column, so the count is 0 and the state is 2.
  EXPECT_EQ(zeq_get_blob(d.db, 1, out, sizeof out, &state), 0);
  EXPECT_EQ(state, 2);
}

// The offset is in minutes. A setter subtracts it and a getter adds it, and here both cross
// midnight: day 10, 00:30 at +60 is stored as day 9, 23:30, and reads back as day 10, 00:30.
TEST(RowBuilder, ZoneShiftsAcrossMidnight) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"dt", ColumnType::datetime}}), 0);
  ASSERT_EQ(zeq_set_timezone_offset(d.db, 60), 0);
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  ASSERT_EQ(zeq_set_date_time(d.db, 0, 10, 0, 30, 0), 0);
  // Stored as day 9, 23:30:00 UTC.
  EXPECT_EQ(load_u32_le(11, H(d.db)->batch.builder.values[0], 0), 9u);
  // The cell holds the day in bytes 0 to 3 and the hour in byte 4. Looking at the raw cell shows
  // that the shift is made when the value is set, not when it is read.
  EXPECT_EQ(H(d.db)->batch.builder.values[0][4], 23);
  ASSERT_GE(zeq_insert_row(d.db), 0);
  ASSERT_EQ(zeq_read_row(d.db, "t", 0), 0);
  int32_t day, hh, mm, ss, state;
  ASSERT_EQ(zeq_get_datetime(d.db, 0, &day, &hh, &mm, &ss, &state), 0);
  EXPECT_EQ(day * 100000 + hh * 100 + mm, 10 * 100000 + 30);
  // The offset belongs to the handle and is applied at each get, so the row need not be read
  // again. The stored 23:30 of day 9 at -60 becomes 22:30 of day 9, packed here as 902230.
  ASSERT_EQ(zeq_set_timezone_offset(d.db, -60), 0);
  ASSERT_EQ(zeq_get_datetime(d.db, 0, &day, &hh, &mm, &ss, &state), 0);
  EXPECT_EQ(day * 100000 + hh * 100 + mm, 9 * 100000 + 2230);
}

// The fixed cases cover overflow to infinity (65536 gives 0x7C00), underflow to zero (1e-10) and a
// zero that keeps its sign (0x8000).
TEST(RowBuilder, HalfPrecisionRules) {
  const struct {
    float in;
    uint16_t out;
  } cases[] = {{1.0f, 0x3C00}, {65536.0f, 0x7C00}, {-2.0f, 0xC000}, {1e-10f, 0}, {-0.0f, 0x8000}};
  for (const auto& c : cases) EXPECT_EQ(float_to_half(c.in), c.out) << c.in;
  // The counter is wider than a half: a 16-bit one would wrap from 65535 to 0 and the loop would
  // never end.
  for (uint32_t h = 0; h < 65536; ++h) {
    const float f = half_to_float(static_cast<uint16_t>(h));
    // NaN is the one value that differs from itself. It has many bit patterns, so the original
    // pattern is not demanded back.
    if (f != f) continue;
    // Every half that is not NaN comes back from its float unchanged,
    // subnormal halves aside (the rule sends them to zero).
    if (((h >> 10) & 0x1F) != 0) {
      EXPECT_EQ(float_to_half(f), h) << h;
    }
  }
}

// The count comes from the file at this path and not from the open handle, so rows that are still
// pending in a streak do not show up in it. The streak tests rely on that difference.
int64_t rows_in_file(const std::string& path, const char* table) { return dbtest::rows_on_disk(path, table); }

// The first insert outside a batch is committed alone. From the second on, inserts share a batch
// that stays pending, so with five rows the file holds 1 until another call settles the streak and
// brings it to 5.
TEST(RowWrites, StreakSharesABatchThatTheNextCallSettles) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"n", ColumnType::number}}), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    ASSERT_EQ(zeq_set_number(d.db, 0, i), 0);
    ASSERT_EQ(zeq_insert_row(d.db), i);
    EXPECT_EQ(H(d.db)->batch.pending_batch.load(), i >= 1 ? 1 : 0) << i;
  }
  EXPECT_EQ(rows_in_file(d.path, "t"), 1);   // the first row alone is durable
  ASSERT_EQ(zeq_read_row(d.db, "t", 4), 0);  // another call settles
  EXPECT_EQ(H(d.db)->batch.pending_batch.load(), 0);
  EXPECT_EQ(rows_in_file(d.path, "t"), 5);
  // The settle ended the streak, so it starts over: row 5 is committed alone and row 6 is left
  // pending when the handle is closed. No number is set here, and a row with an unset column is
  // accepted.
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  ASSERT_EQ(zeq_insert_row(d.db), 5);
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  ASSERT_EQ(zeq_insert_row(d.db), 6);
  d.reopen();  // close settles too
  EXPECT_EQ(rows_in_file(d.path, "t"), 7);
}

// The same clash is tried in three situations: against a row committed alone, against keys a
// streak keeps in memory, and inside an explicit batch, where the answer comes only from the
// commit.
TEST(RowWrites, UniqueRefusalsAloneInAStreakAndInABatch) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"k", ColumnType::text32, kColumnFlagUnique}, {"n", ColumnType::number}}), 0);
  // A failure before the insert returns -1, which no expectation below uses, so it cannot be taken
  // for a refused key.
  auto put = [&](const char* key) -> int64_t {
    if (zeq_row_create(d.db, "t") != 0) return -1;
    if (zeq_set_text(d.db, 0, key) != 0) return -1;
    return zeq_insert_row(d.db);
  };
  EXPECT_EQ(put("a"), 0);
  EXPECT_EQ(put("A"), -10003);  // texts fold
  EXPECT_NE(std::string(zeq_last_error_message(d.db)).find("unique constraint violated on column 'k'"),
            std::string::npos);
  // A refused row uses up no row number: a is row 0, the clash with A stores nothing, and b
  // becomes row 1.
  EXPECT_EQ(put("b"), 1);
  EXPECT_EQ(put("c"), 2);  // the streak: keys in memory
  EXPECT_EQ(H(d.db)->batch.pending_batch.load(), 1);
  EXPECT_EQ(put("b"), -10003);
  EXPECT_EQ(put("c"), -10003);
  EXPECT_EQ(put("d"), 3);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  EXPECT_EQ(put("d"), 4);  // tested at commit
  // The refused commit leaves the batch open, so the rollback after it has something to undo and
  // returns 0. The file keeps the four rows a, b, c and d from before the batch.
  EXPECT_EQ(zeq_commit(d.db), -10003);
  ASSERT_EQ(zeq_rollback(d.db), 0);
  EXPECT_EQ(rows_in_file(d.path, "t"), 4);
}

// An id passed by the writer is tested at the insert, inside a batch too, whereas the clash on a
// unique column in the test above waited for the commit.
TEST(RowWrites, GivenIdOfAnAutoTableNamesOneRow) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"id", ColumnType::number}}, kIdRuleAuto), 0);
  // Here 0 stands for no id given, and the table's automatic rule fills it in. It could not be
  // passed on, as zeq_set_id refuses 0.
  auto put = [&](uint64_t id) -> int64_t {
    if (zeq_row_create(d.db, "t") != 0) return -1;
    if (id != 0 && zeq_set_id(d.db, 0, id) != 0) return -1;
    return zeq_insert_row(d.db);
  };
  EXPECT_EQ(put(0), 0);
  EXPECT_EQ(put(1), -10003);
  EXPECT_NE(std::string(zeq_last_error_message(d.db)).find("already has a row with id 1"), std::string::npos);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  EXPECT_EQ(put(10), 1);
  EXPECT_EQ(put(10), -10003);  // the batch's own row counts
  // Rows of the open batch can be found by id and read by row number before anything is committed.
  // The refused second row with id 10 left no trace, so the commit goes through with two rows in
  // all.
  EXPECT_EQ(zeq_find_row_by_id(d.db, "t", 10), 1);
  ASSERT_EQ(zeq_read_row_by_id(d.db, "t", 10), 0);
  ASSERT_EQ(zeq_read_row(d.db, "t", 1), 0);
  ASSERT_EQ(zeq_commit(d.db), 0);
  EXPECT_EQ(rows_in_file(d.path, "t"), 2);
}

// An edit loads the stored row into the builder, setters change single cells, and the update
// writes the result back under the same row number.
TEST(RowWrites, EditAndUpdate) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"k", ColumnType::number, kColumnFlagUnique}, {"s", ColumnType::text16}}), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    ASSERT_EQ(zeq_set_number(d.db, 0, i), 0);
    ASSERT_EQ(zeq_set_text(d.db, 1, "short"), 0);
    ASSERT_EQ(zeq_insert_row(d.db), i);
  }
  // Row 1 holds key 1. Changing it to 0 clashes with row 0, so the update is refused and the
  // stored row keeps its key.
  ASSERT_EQ(zeq_row_edit(d.db, "t", 1), 0);
  ASSERT_EQ(zeq_set_number(d.db, 0, 0), 0);
  EXPECT_EQ(zeq_update_row(d.db, 1), -10003);
  EXPECT_EQ(zeq_row_edit(d.db, "t", 9), -10002);
  EXPECT_EQ(zeq_row_edit(d.db, "t", -1), -10001);
  // The edit is begun again and loads the stored cells, so the refused key 0 is gone from the
  // builder. That is why the number read after the reopen is still 1.
  ASSERT_EQ(zeq_row_edit(d.db, "t", 1), 0);
  // The new text has 26 bytes, more than the column's 16, while the old one had 5. The row has to
  // take the longer text and still answer to row number 1.
  ASSERT_EQ(zeq_set_text(d.db, 1, "a longer text than sixteen"), 0);
  ASSERT_EQ(zeq_update_row(d.db, 1), 0);
  d.reopen();
  ASSERT_EQ(zeq_read_row(d.db, "t", 1), 0);
  char text[64];
  int32_t state = 0;
  EXPECT_EQ(zeq_get_text(d.db, 1, text, sizeof text, &state), 26);
  double n = -1;
  EXPECT_EQ(zeq_get_number(d.db, 0, &n, &state), 0);
  EXPECT_EQ(n, 1.0);
  EXPECT_EQ(zeq_delete_row(d.db, "t", 0), 0);
  EXPECT_EQ(zeq_delete_row(d.db, "t", 0), -10002) << "a deleted row is gone";
  EXPECT_EQ(zeq_delete_row(d.db, "t", -1), -10001);
  EXPECT_EQ(zeq_delete_row(d.db, "nosuch", 1), -11301);
  d.reopen();
  EXPECT_EQ(zeq_read_row(d.db, "t", 0), -10002) << "the delete was committed";
  // Deleting row 0 does not renumber what follows: row 1 is still found under 1, and row 0 stays
  // missing.
  EXPECT_EQ(zeq_read_row(d.db, "t", 1), 0);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  EXPECT_EQ(zeq_delete_row(d.db, "t", 1), 0);
  EXPECT_EQ(zeq_rollback(d.db), 0);
  EXPECT_EQ(zeq_read_row(d.db, "t", 1), 0) << "a rolled back delete leaves the row";
}

// A batch of 1200 rows stays open while one of them is read. The read must serve the row from the
// batch as it stands, without writing the batch out first.
TEST(RowWrites, BatchRowsReadBackWithoutFlushing) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"n", ColumnType::number}, {"s", ColumnType::text1024}}), 0);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  std::string big(600, 'q');
  for (int i = 0; i < 1200; ++i) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    ASSERT_EQ(zeq_set_number(d.db, 0, i), 0);
    // Even rows get one byte and odd rows 600, so the batch holds short and long texts in turn.
    // Rows 1199 and 601, read below, are both odd and carry the long text.
    ASSERT_EQ(zeq_set_text(d.db, 1, i % 2 == 0 ? "x" : big.c_str()), 0);
    ASSERT_EQ(zeq_insert_row(d.db), i);
  }
  const uint32_t slots = H(d.db)->write.txn.batch.slot_count;
  ASSERT_EQ(zeq_read_row(d.db, "t", 1199), 0);
  EXPECT_EQ(H(d.db)->write.txn.batch.slot_count, slots);  // the read changed nothing in the batch
  double n = 0;
  int32_t state = 0;
  EXPECT_EQ(zeq_get_number(d.db, 0, &n, &state), 0);
  EXPECT_EQ(n, 1199.0);
  ASSERT_EQ(zeq_commit(d.db), 0);
  d.reopen();
  EXPECT_EQ(rows_in_file(d.path, "t"), 1200);
  char text[1100];
  ASSERT_EQ(zeq_read_row(d.db, "t", 601), 0);
  EXPECT_EQ(zeq_get_text(d.db, 1, text, sizeof text, &state), 600);
}

// Tables t0 .. t<count-1>, one number column each, committed.
void add_number_tables(DatabaseHandle& h, int count) {
  // An ASSERT in a helper leaves only the helper, not the test that called it. Callers therefore
  // wrap this in ASSERT_NO_FATAL_FAILURE, or they would go on with tables missing.
  for (int i = 0; i < count; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_TRUE(schema_add_table(&h.database.schema, name.c_str(), kTableKindOrdinary, kIdRuleNone).status.ok());
    ASSERT_TRUE(schema_add_column(&h.database.schema, name.c_str(), "n", code_of(ColumnType::number)).ok());
  }
  // All the new tables go into one commit. The limit of 256 tables concerns row writes in a
  // transaction, so 257 or 258 new definitions at once are accepted.
  h.write.schema_changed = 1;
  ASSERT_EQ(commit_with_callback(&h), 0);
}

TEST(RowWrites, A257thTableInOneTransactionIsRefused) {
  Db d;
  DatabaseHandle& h = *H(d.db);
  ASSERT_NO_FATAL_FAILURE(add_number_tables(h, 257));
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (int i = 0; i < 257; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_EQ(zeq_row_create(d.db, name.c_str()), 0);
    const int64_t result = zeq_insert_row(d.db);
    // Beginning a row in the last table still succeeds; the insert is where the limit strikes.
    // Tables 0 to 255 fill the 256 places, so the one with index 256 is the first to be refused.
    if (i < 256) {
      ASSERT_EQ(result, 0) << i;
    } else {
      EXPECT_EQ(result, -10008);
      EXPECT_NE(std::string(zeq_last_error_message(d.db)).find("at most 256 tables"), std::string::npos);
    }
  }
  // The refusal concerns that one insert. The batch remains usable, and the rows of the other 256
  // tables are committed.
  ASSERT_EQ(zeq_commit(d.db), 0);
}

// Updates fill the list of row maps a commit saves as well: a refused write
// into one table more lands nowhere, neither in the file nor in this handle.
TEST(RowWrites, AWriteAfterUpdatesIn256TablesIsRefusedBeforeItIsWritten) {
  Db d;
  DatabaseHandle& h = *H(d.db);
  ASSERT_NO_FATAL_FAILURE(add_number_tables(h, 258));
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (int i = 0; i < 258; ++i) {
    // The limit counts per transaction, so the setup itself has to be split: tables 0 to 255 get
    // their row in the first batch, tables 256 and 257 in a second.
    if (i == 256) {
      ASSERT_EQ(zeq_commit(d.db), 0);
      ASSERT_EQ(zeq_batch_begin(d.db), 0);
    }
    const std::string name = "t" + std::to_string(i);
    ASSERT_EQ(zeq_row_create(d.db, name.c_str()), 0);
    ASSERT_EQ(zeq_set_number(d.db, 0, 1), 0);
    ASSERT_EQ(zeq_insert_row(d.db), 0) << i;
  }
  ASSERT_EQ(zeq_commit(d.db), 0);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  // These updates add no rows, yet each one takes a place in the transaction's list of tables.
  // After 256 of them, an insert and an update into further tables are both refused.
  for (int i = 0; i < 256; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_EQ(zeq_row_edit(d.db, name.c_str(), 0), 0);
    ASSERT_EQ(zeq_set_number(d.db, 0, 2), 0);
    ASSERT_EQ(zeq_update_row(d.db, 0), 0) << i;
  }
  ASSERT_EQ(zeq_row_create(d.db, "t256"), 0);
  ASSERT_EQ(zeq_set_number(d.db, 0, 3), 0);
  EXPECT_EQ(zeq_insert_row(d.db), -10008);
  ASSERT_EQ(zeq_row_edit(d.db, "t257", 0), 0);
  ASSERT_EQ(zeq_set_number(d.db, 0, 4), 0);
  EXPECT_EQ(zeq_update_row(d.db, 0), -10008);
  EXPECT_NE(std::string(zeq_last_error_message(d.db)).find("at most 256 tables"), std::string::npos);
  ASSERT_EQ(zeq_commit(d.db), 0);
  double value = 0;
  int32_t state = 0;
  // Table t256 holds only row 0 from the setup. Had the refused insert reached the row map in
  // memory, row 1 would be found here, even if the file had stayed right.
  EXPECT_EQ(zeq_read_row(d.db, "t256", 1), -10002);
  ASSERT_EQ(zeq_read_row(d.db, "t257", 0), 0);
  ASSERT_EQ(zeq_get_number(d.db, 0, &value, &state), 0);
  // The value is 1 from the setup and not the 4 of the refused update. It is read once through
  // this handle and again after the reopen, so memory and file are checked apart.
  EXPECT_EQ(value, 1);
  d.reopen();
  EXPECT_EQ(rows_in_file(d.path, "t256"), 1);
  ASSERT_EQ(zeq_read_row(d.db, "t257", 0), 0);
  ASSERT_EQ(zeq_get_number(d.db, 0, &value, &state), 0);
  EXPECT_EQ(value, 1);
  // The counterpart: an update made before the limit was reached is kept by the same commit, so t0
  // now holds 2.
  ASSERT_EQ(zeq_read_row(d.db, "t0", 0), 0);
  ASSERT_EQ(zeq_get_number(d.db, 0, &value, &state), 0);
  EXPECT_EQ(value, 2);
}

// The current row is one per handle: a read on another thread between the
// edit's read and its copy would load that other row for the update.
TEST(RowWrites, ARowEditLoadsTheRowItNamesWhileAnotherThreadReads) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"n", ColumnType::number}}), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    ASSERT_EQ(zeq_set_number(d.db, 0, 100 + i), 0);
    ASSERT_EQ(zeq_insert_row(d.db), i);
  }
  ASSERT_EQ(zeq_read_row(d.db, "t", 1), 0);  // settles the streak
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)zeq_read_row(d.db, "t", 1);
  });
  // Row 0 holds 100 and row 1 holds 101. An edit that picked up the reader's row would put the
  // decimal form of 101 into the builder and differ from this value.
  const uint64_t want = decimal64_from_double(100);
  int wrong = 0;
  // Mistakes are counted and not asserted inside the loop. A failing ASSERT would leave the
  // function with the reader still running, and destroying a thread that was not joined ends the
  // whole program.
  for (int i = 0; i < 20000 && wrong == 0; ++i) {
    if (zeq_row_edit(d.db, "t", 0) != 0) {
      ++wrong;
      break;
    }
    // The cell is taken from the builder itself. A getter would answer from the handle's current
    // row, which the other thread keeps setting to row 1.
    const uint8_t* cell = H(d.db)->batch.builder.values[0];
    if (cell == nullptr || load_u64_le(8, cell, 0) != want) ++wrong;
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zeq

#include "rows/value_cells.h"

namespace zeq {
namespace {

// Values as the query side holds them are written into builder cells. The test follows the
// conversions, such as milliseconds to nanoseconds and decimal to id, and checks what a refusal
// leaves behind.
TEST(ValueCells, ValuesIntoCells) {
  Db d;
  ASSERT_NE(make_table(d.db, "t",
                       {{"id", ColumnType::number},
                        {"ms", ColumnType::datetime_ms},
                        {"ns", ColumnType::datetime_ns},
                        {"s", ColumnType::text32},
                        {"n", ColumnType::number}},
                       kIdRuleAuto),
            0);
  DatabaseHandle& h = *H(d.db);
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  const TableRecord* table = schema_table_by_id(h.database.schema, h.batch.builder.table_id);
  Value ms;
  ms.kind = ValueKind::datetime_ms;
  // The low 32 bits carry the day number and the bits above them the time of day; the fraction
  // travels apart, in data.
  ms.payload = 2440588u | (uint64_t{1} << 32);
  ms.data = 1000;  // a millisecond count of 1000 is refused
  EXPECT_EQ(builder_set_cell_from_value(h, 1, ms, table), -10001);
  EXPECT_EQ(h.batch.builder.states[1], 2);
  ms.data = 250;
  EXPECT_EQ(builder_set_cell_from_value(h, 2, ms, table), 0);  // into the ns column as nanoseconds
  // The nanosecond cell is 11 bytes long, with the fraction in its last four, from byte 7. Here
  // 250 milliseconds become 250 times 1000000, or 250000000.
  EXPECT_EQ(load_u32_le(11, h.batch.builder.values[2], 7), 250000000u);
  Value n;
  n.kind = ValueKind::number;
  n.payload = decimal64_from_parts(0, 7, 0);
  EXPECT_EQ(builder_set_cell_from_value(h, 0, n, table), 0);  // a whole number into the id column
  // The id cell holds the plain integer 7 and not its decimal form, so the setter converts the
  // value and does not copy its bits.
  EXPECT_EQ(load_u64_le(8, h.batch.builder.values[0], 0), 7u);
  // The parts are sign, coefficient and exponent: 75 with exponent -1 is 7.5.
  n.payload = decimal64_from_parts(0, 75, -1);
  EXPECT_EQ(builder_set_cell_from_value(h, 0, n, table), -10001);  // 7.5 is no id; the id stays unchanged
  EXPECT_EQ(load_u64_le(8, h.batch.builder.values[0], 0), 7u);
  // A Value left as constructed is a none. Its cell becomes state 1, set to none, which differs
  // from the state 2 of a cell nobody touched.
  Value none;
  EXPECT_EQ(builder_set_cell_from_value(h, 4, none, table), 0);
  EXPECT_EQ(h.batch.builder.states[4], 1);
  Status status;
  // Eighteen bytes are two for the length and sixteen for the text. Three characters fit, with the
  // length in byte 0, but seventeen would need nineteen bytes and are refused.
  uint8_t cell[18];
  encode_inline_text(&status, 18, cell, "abc", 3);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(cell[0], 3);
  encode_inline_text(&status, 18, cell, "seventeen-bytes-x", 17);
  EXPECT_EQ(status.code, ErrorCode::invalid_argument);
  Value texts[3];
  // The lengths are 10, 40 and 20. The longest stands in the middle, so a choice made from the
  // first or the last value alone would give too narrow a type. Forty bytes do not fit text32, so
  // text128 is expected.
  const char* words[] = {"0123456789", "0123456789012345678901234567890123456789", "01234567890123456789"};
  for (int i = 0; i < 3; ++i) {
    texts[i].kind = ValueKind::text;
    texts[i].payload = std::strlen(words[i]);
    value_set_bytes(texts[i], words[i]);
  }
  ResultColumn computed;
  computed.table = 0;
  EXPECT_EQ(into_column_type(h, computed, texts, 3, 1, 0), code_of(ColumnType::text128));
  // With no values to judge by, the column type falls back to number.
  EXPECT_EQ(into_column_type(h, computed, nullptr, 0, 1, 0), code_of(ColumnType::number));
}

}  // namespace
}  // namespace zeq

#include "rows/junction_pairs.h"
#include "handle/write_batch.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/junction_readers.h"
#include "table/page_minmax.h"
#include "table/rowmap_disk.h"

namespace zeq {
namespace {

// A junction page of pairs (source, target) made inside the open batch.
struct PairsFixture {
  // The fixture keeps its own database, the junction's table id and a borrowed pointer to its row
  // map. Call make first: it sets the last two and leaves a batch open for the removals.
  Db d;
  uint16_t j = 0;
  TableRowMap* rowmap = nullptr;
  void make(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
    DatabaseHandle& h = *H(d.db);
    j = schema_add_table(&h.database.schema, "_jct_test", kTableKindJunction, kIdRuleNone).value;
    ASSERT_TRUE(schema_add_column(&h.database.schema, "_jct_test", "_source", 1).ok());
    ASSERT_TRUE(schema_add_column(&h.database.schema, "_jct_test", "_target", 1).ok());
    h.write.schema_changed = 1;
    // The empty junction table is committed before the batch begins, so a later rollback undoes
    // the pairs but not the table.
    ASSERT_EQ(commit_with_callback(&h), 0);
    ASSERT_EQ(zeq_batch_begin(d.db), 0);
    // Taken before the table has pages, as the table's creation does: a map
    // loaded later would find junction pages without a stored map.
    rowmap = database_rowmap(h.database, j).value;
    ASSERT_NE(rowmap, nullptr);
    std::vector<uint8_t> image(kPageBytes);
    // The low ends start at the largest value and the high ends at 0, so the first pair replaces
    // both and each further pair can only widen the range.
    uint64_t lo = ~uint64_t{0}, hi = 0, lo2 = ~uint64_t{0}, hi2 = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      // Rows begin 64 bytes into the page and follow each other without gaps, each
      // kJunctionRowBytes long.
      uint8_t* row = image.data() + 64 + i * kJunctionRowBytes;
      store_u64_le(kJunctionRowBytes, row, kJunctionFirstOffset, pairs[i].first);
      store_u64_le(kJunctionRowBytes, row, kJunctionSecondOffset, pairs[i].second);
      lo = std::min(lo, pairs[i].first), hi = std::max(hi, pairs[i].first);
      lo2 = std::min(lo2, pairs[i].second), hi2 = std::max(hi2, pairs[i].second);
    }
    // The page header starts with the row count in two bytes, followed by the row width in four.
    store_u16_le(kPageBytes, image.data(), 0, static_cast<uint16_t>(pairs.size()));
    store_u32_le(kPageBytes, image.data(), 2, kJunctionRowBytes);
    Outcome<uint32_t> page = catalog_add_page(h.database.file, h.database.header, h.database.catalog, image.data(), j,
                                              kPageKindJunction);
    ASSERT_TRUE(page.status.ok());
    // The image was written by hand, so the catalog entry has to be made to match it: the number
    // of rows, the range of the first column and the range of the second. The ranges are those
    // gathered in the loop above.
    CatalogEntry* e = cat_mut(h.database.catalog, page.value);
    e->rows = static_cast<uint32_t>(pairs.size());
    e->low = lo;
    e->high = hi;
    set_entry_second_range(*e, lo2, hi2);
    // Entries are added in slot order, so pair number i of the list becomes row i of the new
    // table.
    for (size_t i = 0; i < pairs.size(); ++i) {
      RowMapEntry entry;
      entry.page = page.value;
      entry.slot = static_cast<uint16_t>(i);
      ASSERT_TRUE(rowmap_add_row(*rowmap, entry).status.ok());
    }
  }
  // With use_list false the call gets a null list, which stands for no list at all. Flag 1 removes
  // the listed targets of the source, and flag 0 removes every target except the listed ones. The
  // result is the number of pairs removed.
  uint32_t remove(uint64_t source, std::vector<uint64_t> targets, bool use_list, uint8_t flag) {
    DatabaseHandle& h = *H(d.db);
    Outcome<uint32_t> out = junction_batch_remove_pairs(h.write.txn, *rowmap, j, source,
                                                        use_list ? targets.data() : nullptr,
                                                        static_cast<uint32_t>(targets.size()), flag);
    EXPECT_TRUE(out.status.ok());
    return out.value;
  }
  uint32_t live_entries() {
    uint32_t n = 0;
    // A removed pair still has an entry in the row map, but with kRowMapNoPage as its page, so
    // entries must be counted by page and not by the length of the map.
    for (uint64_t r = 0; r < rowmap->version->covered; ++r) n += rowmap_get(*rowmap, r)->page != kRowMapNoPage;
    return n;
  }
};

// Five pairs go in. Removing (1, 11) by list, then all of source 1 but target 10, leaves (1, 10),
// (2, 10) and (3, 30). The next two calls clear sources 1 and 2, so one pair stays and the counter
// stands at 4.
TEST(JunctionPairs, RemovalByListAndFlag) {
  PairsFixture f;
  f.make({{1, 10}, {1, 11}, {1, 12}, {2, 10}, {3, 30}});
  DatabaseHandle& h = *H(f.d.db);
  const uint32_t slots = h.write.txn.batch.slot_count;
  EXPECT_EQ(f.remove(9, {}, false, 0), 0u);  // no pair: nothing enters the batch
  EXPECT_EQ(h.write.txn.batch.slot_count, slots);
  EXPECT_EQ(f.remove(1, {}, false, 1), 0u);   // flag 1 without a list removes nothing
  EXPECT_EQ(f.remove(1, {11}, true, 1), 1u);  // the listed target
  EXPECT_EQ(f.remove(1, {10}, true, 0), 1u);  // every target but the listed
  EXPECT_EQ(f.live_entries(), 3u);
  EXPECT_EQ(f.remove(1, {}, false, 0), 1u);  // the rest of source 1
  EXPECT_EQ(f.remove(2, {}, true, 0), 1u);
  EXPECT_EQ(f.live_entries(), 1u);
  EXPECT_EQ(h.write.txn.pairs_removed, 4);
  // A null list with a count of 2 contradicts itself and is refused as an internal error before
  // any pair is touched.
  Outcome<uint32_t> refused = junction_batch_remove_pairs(h.write.txn, *f.rowmap, f.j, 3, nullptr, 2, 0);
  EXPECT_EQ(refused.status.code, ErrorCode::internal_error);
  ASSERT_EQ(zeq_rollback(f.d.db), 0);
  // After the rollback no batch is open, and the same function answers wrong_state.
  Outcome<uint32_t> closed = junction_batch_remove_pairs(h.write.txn, *f.rowmap, f.j, 3, nullptr, 0, 0);
  EXPECT_EQ(closed.status.code, ErrorCode::wrong_state);
}

// A junction past the 256 tables whose row maps the commit saves: refused
// with every pair still in place.
TEST(JunctionPairs, RemovalInto257thTableRemovesNothing) {
  PairsFixture f;
  DatabaseHandle& h = *H(f.d.db);
  std::vector<uint16_t> tables;
  for (int i = 0; i < 256; ++i) {
    const std::string name = "t" + std::to_string(i);
    Outcome<uint16_t> table = schema_add_table(&h.database.schema, name.c_str(), kTableKindOrdinary, kIdRuleNone);
    ASSERT_TRUE(table.status.ok());
    ASSERT_TRUE(schema_add_column(&h.database.schema, name.c_str(), "n", code_of(ColumnType::number)).ok());
    tables.push_back(table.value);
  }
  f.make({{1, 10}, {1, 11}, {2, 10}});
  // Touching the 256 ordinary tables fills the transaction's places without writing a row, so the
  // junction would be the 257th.
  for (uint16_t table : tables) ASSERT_TRUE(txn_touch_table(h.write.txn, table).ok());
  Outcome<uint32_t> refused = junction_batch_remove_pairs(h.write.txn, *f.rowmap, f.j, 1, nullptr, 0, 0);
  EXPECT_EQ(refused.status.code, ErrorCode::too_large);
  // The refusal has to come before the first removal. With three live entries and a counter of 0,
  // neither the row map nor the transaction has been changed halfway.
  EXPECT_EQ(f.live_entries(), 3u);
  EXPECT_EQ(h.write.txn.pairs_removed, 0);
  ASSERT_EQ(zeq_rollback(f.d.db), 0);
}

// The page is built by hand with two rows, and one condition is changed at a time: whether the
// blob is present, how long it is, and whether the row is live. All three must hold for the page
// to need the wide level.
TEST(JunctionPairs, BlobLevelNeedsALivePresentLongBlob) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"b", ColumnType::blob}}), 0);
  const TableRecord& table = *schema_table_by_name(H(d.db)->database.schema, "t");
  TextLevelMap levels;
  const BlobLevelBits wide = 1;
  // The row width is worked out from the same levels and wide bit that are passed to the check, so
  // both agree on where row 1 begins.
  const uint32_t width = row_image_width(table, &levels, &wide);
  std::vector<uint8_t> page(kPageBytes);
  store_u16_le(kPageBytes, page.data(), 0, 2);
  uint8_t* row0 = page.data() + 64;
  uint8_t* row1 = row0 + width;
  // The cell states are pairs of bits starting at byte 2 of a row. The byte 0xAA is 10 10 10 10 in
  // binary, which marks every column unset, and the lines below change the lowest pair, the one
  // for column 0.
  std::memset(row0 + 2, 0xAA, 16);
  std::memset(row1 + 2, 0xAA, 16);
  row0[2] = static_cast<uint8_t>((row0[2] & ~3) | 1);  // none cell holding a long length
  store_u16_le(8192, row0 + 18, 0, 5000);
  row1[2] = static_cast<uint8_t>(row1[2] & ~3);  // a present 4094-byte blob
  store_u16_le(8192, row1 + 18, 0, 4094);
  EXPECT_FALSE(page_needs_blob_level(page.data(), table, levels, wide, 0, width));
  // One byte more tips the answer: 4094 still fits the narrow level, 4095 does not.
  store_u16_le(8192, row1 + 18, 0, 4095);
  EXPECT_TRUE(page_needs_blob_level(page.data(), table, levels, wide, 0, width));
  row1[0] = 1;  // a deleted row does not count
  EXPECT_FALSE(page_needs_blob_level(page.data(), table, levels, wide, 0, width));
  EXPECT_FALSE(page_needs_blob_level(nullptr, table, levels, wide, 0, width));
}

}  // namespace
}  // namespace zeq

#include "rows/row_writes.h"

namespace zeq {
namespace {

// Rows with different text lengths and blob lengths are put into one batch, and the row map then
// tells which page each of them went to.
TEST(PageChoice, TiersAndBlobLevelsPickThePage) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"s", ColumnType::text16}, {"b", ColumnType::blob}}), 0);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  std::string long_text(100, 'l'), mid_text(20, 'm');
  std::vector<uint8_t> big(5000, 7);
  struct Put {
    // The texts have 1, 100, 1, 20, 1 and 1 bytes, and only the last two rows have a blob, of 5000
    // and 10 bytes. So the 20-byte text is too long for the first page but fits the second.
    const char* text;
    uint32_t blob;
  } puts[] = {{"x", 0}, {long_text.c_str(), 0}, {"y", 0}, {mid_text.c_str(), 0}, {"z", 5000}, {"w", 10}};
  for (const Put& p : puts) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    ASSERT_EQ(zeq_set_text(d.db, 0, p.text), 0);
    if (p.blob > 0) {
      ASSERT_EQ(zeq_set_blob(d.db, 1, big.data(), p.blob), 0);
    }
    ASSERT_GE(zeq_insert_row(d.db), 0);
  }
  TableRowMap* rowmap = cached_table_rowmap(*H(d.db), schema_table_by_name(H(d.db)->database.schema, "t")->id);
  auto page = [&](uint64_t r) { return rowmap_get(*rowmap, r)->page; };
  EXPECT_NE(page(1), page(0));  // a longer text needs a page of a higher tier
  EXPECT_EQ(page(2), page(0));  // a short row goes to the narrowest page that holds it
  EXPECT_EQ(page(3), page(1));  // a middle text fits the higher tier's page
  EXPECT_NE(page(4), page(0));  // a long blob needs the wide blob level
  EXPECT_NE(page(4), page(1));
  EXPECT_EQ(page(5), page(0));  // a short blob does not
  ASSERT_EQ(zeq_commit(d.db), 0);
  d.reopen();
  char text[128];
  // The long text and the long blob are read again after the reopen, so the page choice is checked
  // on stored rows as well as in memory.
  int32_t state = 0;
  ASSERT_EQ(zeq_read_row(d.db, "t", 1), 0);
  EXPECT_EQ(zeq_get_text(d.db, 0, text, sizeof text, &state), 100);
  ASSERT_EQ(zeq_read_row(d.db, "t", 4), 0);
  std::vector<uint8_t> out(8190);
  EXPECT_EQ(zeq_get_blob(d.db, 1, out.data(), 8190, &state), 5000);
}

// With nine unique columns the inserts do not form a streak. Each row is tested and committed
// alone, and the clash must still be found in any column, here the ninth.
TEST(RowWrites, NineUniqueColumnsTakeTheGeneralPath) {
  Db d;
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  ASSERT_NE(make_table(d.db, "t",
                       {{names[0], ColumnType::number, kColumnFlagUnique},
                        {names[1], ColumnType::number, kColumnFlagUnique},
                        {names[2], ColumnType::number, kColumnFlagUnique},
                        {names[3], ColumnType::number, kColumnFlagUnique},
                        {names[4], ColumnType::number, kColumnFlagUnique},
                        {names[5], ColumnType::number, kColumnFlagUnique},
                        {names[6], ColumnType::number, kColumnFlagUnique},
                        {names[7], ColumnType::number, kColumnFlagUnique},
                        {names[8], ColumnType::number, kColumnFlagUnique}}),
            0);
  for (int r = 0; r < 4; ++r) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    // Row r gets the values r * 10 + c, so no column repeats a value: column 8 holds 8, 18, 28 and
    // 38.
    for (int c = 0; c < 9; ++c) ASSERT_EQ(zeq_set_number(d.db, c, r * 10 + c), 0);
    ASSERT_EQ(zeq_insert_row(d.db), r);
    EXPECT_EQ(H(d.db)->batch.pending_batch.load(), 0);  // no lookups: every row alone
  }
  // The fresh row takes 100 to 108, which clash with nothing, and then only column 8 is
  // overwritten with 38. A test that stopped after eight columns would let it in.
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  for (int c = 0; c < 9; ++c) ASSERT_EQ(zeq_set_number(d.db, c, 100 + c), 0);
  ASSERT_EQ(zeq_set_number(d.db, 8, 38), 0);  // the last column clashes with row 3
  EXPECT_EQ(zeq_insert_row(d.db), -10003);
  ASSERT_EQ(zeq_set_unique_enforcement(d.db, 0), 0);
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  // Value 0 is already in column 0 of row 0. The insert returns 4, which also shows that the
  // refused row before it took no number.
  ASSERT_EQ(zeq_set_number(d.db, 0, 0), 0);
  EXPECT_EQ(zeq_insert_row(d.db), 4);  // not enforced: the clash is let through
}

// Switching off unique enforcement frees the unique columns but not the ids: a repeated id and a
// missing one are both still refused.
TEST(RowWrites, ManualIdsAreTestedEvenWithoutEnforcement) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"id", ColumnType::number}, {"n", ColumnType::number}}, kIdRuleManual), 0);
  ASSERT_EQ(zeq_set_unique_enforcement(d.db, 0), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    ASSERT_EQ(zeq_set_id(d.db, 0, 5 + i), 0);
    ASSERT_EQ(zeq_insert_row(d.db), i);
  }
  // Ids 5, 6 and 7 are taken by now. Id 6 belongs to the second row, which is part of the pending
  // streak and not yet committed alone.
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  ASSERT_EQ(zeq_set_id(d.db, 0, 6), 0);
  EXPECT_EQ(zeq_insert_row(d.db), -10003);  // inside the streak's key sets
  ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
  EXPECT_EQ(zeq_insert_row(d.db), -10004);  // a manual table needs the writer's id
  EXPECT_NE(std::string(zeq_last_error_message(d.db)).find("the 'id' column must be supplied"), std::string::npos);
}

// Neither table holds a row. The function is called directly with row number 3, and the link
// column in the schema is enough for it to refuse and to name both ends in the message.
TEST(RowWrites, RefusalOfADeleteNamesTheLinks) {
  Db d;
  const uint16_t target = make_table(d.db, "pets", {{"n", ColumnType::number}});
  ASSERT_NE(target, 0);
  ASSERT_NE(make_table(d.db, "people", {{"pet", ColumnType::number}}), 0);
  DatabaseHandle& h = *H(d.db);
  ColumnRecord& link = schema_table_by_name(h.database.schema, "people")->columns[0];
  link.type = code_of(ColumnType::link);  // made a link column in place, as table/extend would
  link.link_target = target;
  Status refused = refuse_delete_with_links(h, *schema_table_by_id(h.database.schema, target), 3);
  EXPECT_EQ(refused.code, ErrorCode::reference_exists);
  EXPECT_NE(std::string(h.message).find("row 3 of pets is linked from people.pet"), std::string::npos) << h.message;
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// In a batch, an update queues a uniqueness test for the commit only if a unique key really
// changed. The three updates change a plain column, then nothing that survives folding, then a
// key.
TEST(RowWrites, UpdatesInABatchQueueOnlyChangedKeys) {
  Db d;
  ASSERT_NE(make_table(d.db, "t",
                       {{"a", ColumnType::number, kColumnFlagUnique},
                        {"b", ColumnType::text16, kColumnFlagUnique},
                        {"v", ColumnType::number}}),
            0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    ASSERT_EQ(zeq_set_number(d.db, 0, i), 0);
    ASSERT_EQ(zeq_set_text(d.db, 1, i == 0 ? "x" : "y"), 0);
    ASSERT_EQ(zeq_insert_row(d.db), i);
  }
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  DatabaseHandle& h = *H(d.db);
  ASSERT_EQ(zeq_row_edit(d.db, "t", 0), 0);
  ASSERT_EQ(zeq_set_number(d.db, 2, 5), 0);  // only the plain column
  ASSERT_EQ(zeq_update_row(d.db, 0), 0);
  EXPECT_EQ(h.write.txn.update_count, 0u);
  ASSERT_EQ(zeq_row_edit(d.db, "t", 0), 0);
  ASSERT_EQ(zeq_set_text(d.db, 1, "X"), 0);  // folds to the stored value: unchanged
  ASSERT_EQ(zeq_update_row(d.db, 0), 0);
  EXPECT_EQ(h.write.txn.update_count, 0u);
  ASSERT_EQ(zeq_row_edit(d.db, "t", 0), 0);
  ASSERT_EQ(zeq_set_number(d.db, 0, 1), 0);  // now a clash with row 1
  // The clash with row 1 does not stop the update itself. It is queued, and the commit further
  // down refuses with -10003.
  ASSERT_EQ(zeq_update_row(d.db, 0), 0);
  ASSERT_EQ(h.write.txn.update_count, 1u);
  EXPECT_EQ(h.write.txn.updates[0].changed_columns, 1u);
  EXPECT_EQ(zeq_commit(d.db), -10003);
  ASSERT_EQ(zeq_rollback(d.db), 0);
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// Row 1 is durable and row 2 is still pending when the key sets go. Without a settle, a second key
// 2 would be compared with a file that does not yet hold the first one, and both would be stored.
TEST(RowWrites, AStreakThatLostItsKeySetsSettlesBeforeTheNextRow) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"k", ColumnType::number, kColumnFlagUnique}}), 0);
  auto put = [&](int k) -> int64_t {
    if (zeq_row_create(d.db, "t") != 0) return -1;
    if (zeq_set_number(d.db, 0, k) != 0) return -1;
    return zeq_insert_row(d.db);
  };
  ASSERT_EQ(put(1), 0);
  ASSERT_EQ(put(2), 1);
  ASSERT_EQ(H(d.db)->batch.pending_batch.load(), 1);
  free_insert_lookups(H(d.db)->batch.lookups);  // as a refused key insert leaves them
  EXPECT_EQ(put(2), -10003);                    // tested against the stored rows, after the settle
  EXPECT_EQ(rows_in_file(d.path, "t"), 2);
  EXPECT_EQ(put(3), 2);
}

// The setters given the column's type by their caller answer, store and
// refuse exactly as the ones that look it up: same code, same last error,
// same state and same cell bytes, for every column and value edge.
TEST(RowBuilder, TypedSettersEqualTheLookingUpOnes) {
  Db d;
  ASSERT_NE(make_table(d.db, "t",
                       {{"id", ColumnType::number},
                        {"n", ColumnType::number},
                        {"s", ColumnType::text16},
                        {"w", ColumnType::text1024},
                        {"d", ColumnType::date},
                        {"dt", ColumnType::datetime},
                        {"ms", ColumnType::datetime_ms},
                        {"ns", ColumnType::datetime_ns}},
                       kIdRuleAuto),
            0);
  DatabaseHandle& h = *H(d.db);
  const TableRecord* table = table_named(h.database.schema, "t");
  ASSERT_NE(table, nullptr);
  // The defaulted comparison covers every field, so two calls count as equal only if code, last
  // error, state and cell bytes all match.
  struct Seen {
    int32_t code = 0;
    int32_t last_error = 0;
    uint8_t state = 0;
    std::string bytes;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&](int32_t column, int32_t code) {
    Seen s{code, h.last_error, 0, {}};
    // Columns outside the table's eight are tried too. For those only the codes are compared,
    // since there is no state or cell to index.
    if (column >= 0 && column < 8) {
      s.state = h.batch.builder.states[column];
      if (h.batch.builder.values[column] != nullptr) {
        // The width is that of the whole memory block, so bytes behind the value are compared as
        // well, and a difference in the tail does not go unseen.
        const uint32_t width = mem_block_size(h.batch.builder.cells[column]);
        s.bytes.assign(reinterpret_cast<const char*>(h.batch.builder.values[column]), width);
      }
    }
    return s;
  };
  // Each call once by look-up and once with the type, on a fresh row.
  auto both = [&](int32_t column, auto looked_up, auto typed) {
    // For a column the table does not have, there is no type to pass, and 0 stands in. The typed
    // setter must then refuse just as the other one does.
    const uint8_t type = column >= 0 && column < table->column_count ? table->columns[column].type : 0;
    EXPECT_EQ(zeq_row_create(d.db, "t"), 0);
    // The last error is cleared before each of the two calls, so that one left by an earlier case
    // cannot hide a setter that fails to record its own.
    h.last_error = 0;
    const Seen a = seen(column, looked_up());
    EXPECT_EQ(zeq_row_create(d.db, "t"), 0);
    h.last_error = 0;
    const Seen b = seen(column, typed(type));
    return a == b;
  };
  const std::string long_text(1025, 'y');
  // The lengths sit on both sides of the edges: 16 and 17 around the text16 column, 1024 and 1025
  // around the longest text allowed.
  const std::string texts[] = {"", "a", std::string(16, 'b'), std::string(17, 'c'), std::string(1024, 'd'), long_text};
  const uint64_t numbers[] = {kDecimal64Zero, kDecimal64NegativeZero, decimal64_from_parts(1, 15545563, -2)};
  // The table has columns 0 to 7, so -1, 8 and 9 lie outside. Every value is tried on every
  // column, which makes most calls a type mismatch that both setters must refuse alike.
  for (int32_t column = -1; column <= 9; ++column) {
    for (uint64_t bits : numbers) {
      EXPECT_TRUE(both(
          column, [&] { return builder_set_number(h, column, bits); },
          [&](uint8_t type) { return builder_set_number_typed(h, column, type, bits); }))
          << "number in " << column;
    }
    for (const std::string& text : texts) {
      EXPECT_TRUE(both(
          column,
          [&] {
            return static_cast<int32_t>(
                set_text_bytes_impl(h, column, text.data(), static_cast<uint32_t>(text.size())).code);
          },
          [&](uint8_t type) {
            return static_cast<int32_t>(
                set_text_bytes_typed(h, column, type, text.data(), static_cast<uint32_t>(text.size())));
          }))
          << "text of " << text.size() << " in " << column;
    }
    for (int32_t day : {kJan1970, -5, INT32_MAX}) {
      EXPECT_TRUE(both(
          column, [&] { return static_cast<int32_t>(set_date_impl(h, column, day).code); },
          [&](uint8_t type) { return static_cast<int32_t>(set_date_typed(h, column, type, day)); }))
          << "date in " << column;
    }
    struct Clock {
      uint8_t precision;
      // The day is wider than 32 bits so that a case can hold INT32_MAX + 1 and reach the range
      // test without wrapping first.
      int64_t day;
      uint32_t hour, minute, second, fraction;
    };
    // The edges are a fraction of 1000 milliseconds or 1000000000 nanoseconds, hour 24, second 60,
    // a day past 32 bits and the precision 4. The test asks only that both setters agree on each,
    // not which answer is right.
    const Clock clocks[] = {{0, kJan1970, 23, 59, 59, 0},       {3, kJan1970, 1, 2, 3, 999},
                            {3, kJan1970, 1, 2, 3, 1000},       {9, kJan1970, 1, 2, 3, 999999999},
                            {9, kJan1970, 1, 2, 3, 1000000000}, {9, kJan1970, 1, 2, 3, 7654321},
                            {3, kJan1970, 24, 0, 0, 0},         {0, int64_t{INT32_MAX} + 1, 0, 0, 0, 0},
                            {4, kJan1970, 0, 0, 0, 0},          {0, INT32_MIN, 0, 0, 60, 0}};
    for (const Clock& c : clocks) {
      EXPECT_TRUE(both(
          column,
          [&] { return builder_set_datetime(h, column, c.precision, c.day, c.hour, c.minute, c.second, c.fraction); },
          [&](uint8_t type) {
            return builder_set_datetime_typed(h, column, type, c.precision, c.day, c.hour, c.minute, c.second,
                                              c.fraction);
          }))
          << "datetime " << int{c.precision} << "/" << c.fraction << " in " << column;
    }
  }
}

// A text cell reused for a shorter text holds the new text and zeros to its
// end, whatever a longer text before it left there: the tail is part of the
// bytes a row stores.
TEST(RowBuilder, AReusedTextCellHoldsZerosPastTheNewText) {
  Db d;
  ASSERT_NE(make_table(d.db, "t", {{"s", ColumnType::text16}, {"w", ColumnType::text1024}}, kIdRuleAuto), 0);
  DatabaseHandle& h = *H(d.db);
  struct Case {
    int32_t column;
    uint32_t before;
    uint32_t after;
  };
  // Each case writes a long text and then another into the same cell. From 1000 to 999 a single
  // old byte is left to clear, 0 clears everything, and 20 to 1024 grows instead.
  const Case cases[] = {{0, 16, 3},   {0, 16, 0},   {0, 32, 17},    {0, 128, 40}, {0, 1024, 200},
                        {1, 1024, 3}, {1, 1024, 0}, {1, 1000, 999}, {1, 20, 1024}};
  for (const Case& c : cases) {
    ASSERT_EQ(zeq_row_create(d.db, "t"), 0);
    const uint8_t type = table_named(h.database.schema, "t")->columns[c.column].type;
    const std::string first(c.before, 'x');
    // The two texts use different letters, so an x found in the cell afterwards can only come from
    // the first one.
    const std::string second(c.after, 'y');
    ASSERT_EQ(set_text_bytes_typed(h, c.column, type, first.data(), c.before), ErrorCode::none);
    ASSERT_EQ(set_text_bytes_typed(h, c.column, type, second.data(), c.after), ErrorCode::none);
    const uint8_t* cell = h.batch.builder.values[c.column];
    ASSERT_NE(cell, nullptr);
    const uint32_t width = h.batch.builder.cell_sizes[c.column];
    // Two length bytes precede the text, so the cell must be at least that much longer. The loop
    // below then checks every byte from the end of the text to the end of the cell.
    ASSERT_GE(width, c.after + 2);
    EXPECT_EQ(load_u16_le(2, cell, 0), c.after);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell) + 2, c.after), second);
    for (uint32_t i = c.after + 2; i < width; ++i) {
      ASSERT_EQ(cell[i], 0) << "byte " << i << " of " << width << " after " << c.before << " then " << c.after;
    }
  }
}

}  // namespace
}  // namespace zeq
