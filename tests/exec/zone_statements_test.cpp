// The zone statements: the display, the plain, keep and shift modes of
// setting, and which datetimes the probe looks at.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "database/system_tables.h"
#include "exec/zone_statements.h"
#include "exec_support.h"
#include "storage/page_codec.h"
#include "systables/views_queries.h"

namespace zeq::exectest {
namespace {

// Builds the request that the setting tests hand straight to ddl_zone_set, with no statement text
// parsed. The zone is a signed count of minutes, so 180 is +03:00 and -210 is -03:30. Every field
// not set here stays zero from the value-initialisation. The tests then check the return code, the
// zone in the database header and, for keep and shift, the stored cells.
DdlPayload zone_payload(int16_t minutes, ZoneMode mode) {
  DdlPayload payload{};
  payload.op = static_cast<uint8_t>(DdlOp::database_zone_set);
  payload.zone_minutes = minutes;
  payload.zone_mode = static_cast<uint8_t>(mode);
  return payload;
}

TEST(ZoneStatements, Display) {
  BodyFixture f(false);
  struct Case {
    int16_t minutes;
    const char* text;
  } cases[] = {{0, "+00:00\n"}, {330, "+05:30\n"}, {-210, "-03:30\n"}, {840, "+14:00\n"}, {-720, "-12:00\n"}};
  for (const Case& c : cases) {
    f.h->database.header.zone_minutes = c.minutes;
    // An override of 60 matches none of the cases, so a display that used it would print +01:00
    // and fail every one.
    f.h->settings.zone_override = 60;
    f.h->settings.zone_override_set = 1;  // the display shows the database's zone
    char buffer[16];
    EXPECT_EQ(zone_display_text(f.h.h, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, c.text);
  }
  // The last case left the zone at -720. Four bytes hold three characters and the terminator, so
  // "-12:00" is cut to "-12" and the call still answers 1.
  char small[4];
  EXPECT_EQ(zone_display_text(f.h.h, small, sizeof small), 1);
  EXPECT_STREQ(small, "-12");
}

// The datetime is column 0, the one stored_datetimes reads, so appended rows list it first. The
// table goes into the schema directly, not through a statement, which is why the constructor
// raises schema_changed itself.
struct ZoneFixture : BodyFixture {
  uint16_t table = 0;
  ZoneFixture() : BodyFixture(false) {
    table = dbtest::add_table(h->database, "ev",
                              {{"at", code_of(ColumnType::datetime)}, {"n", code_of(ColumnType::number)}});
    h->write.schema_changed = 1;
  }
};

// Plain mode is tried first with no rows, then with a row whose datetime is none. The second zone
// differs from the first, so it cannot pass merely as the zone already set.
TEST(ZoneStatements, PlainModeOnEmptyAndNoneValues) {
  ZoneFixture f;
  EXPECT_EQ(ddl_zone_set(f.h.h, zone_payload(180, ZoneMode::zone)), 0);
  EXPECT_EQ(f.h->database.header.zone_minutes, 180);
  ASSERT_TRUE(append_cells(*f.h, f.table, {none_cell(), number_bits(1)}).status.ok());
  EXPECT_EQ(ddl_zone_set(f.h.h, zone_payload(-60, ZoneMode::zone)), 0);
  EXPECT_EQ(f.h->database.header.zone_minutes, -60);
}

TEST(ZoneStatements, PlainModeRefusedOverDatetimes) {
  ZoneFixture f;
  ASSERT_TRUE(append_cells(*f.h, f.table, {datetime_cell_of(2460000, 12, 0, 0), number_bits(1)}).status.ok());
  EXPECT_EQ(ddl_zone_set(f.h.h, zone_payload(0, ZoneMode::zone)), 0);  // the zone it has
  EXPECT_EQ(ddl_zone_set(f.h.h, zone_payload(180, ZoneMode::zone)), -10001);
  EXPECT_EQ(f.message(),
            "the database already holds datetime values: say what they are — database/zone-keep \"<zone>\" if they "
            "are moments (they will read in the new zone), database/zone-shift \"<zone>\" if they were written as "
            "local times (they keep showing the same time)");
  EXPECT_EQ(f.h->database.header.zone_minutes, 0);
  // The zone refused a moment ago is accepted once the mode says what the stored values are. The
  // commit below shows that the refusal left the transaction usable.
  EXPECT_EQ(ddl_zone_set(f.h.h, zone_payload(180, ZoneMode::zone_keep)), 0);
  EXPECT_EQ(f.h->database.header.zone_minutes, 180);
  EXPECT_EQ(commit_with_callback(f.h.h), 0);
}

// The stored datetime of the first column of every row, as (day, seconds of
// the day); none as (0, -1).
std::vector<std::pair<int32_t, int32_t>> stored_datetimes(ZoneFixture& f) {
  Database& db = f.h->database;
  TableRowMap* rowmap = database_rowmap(db, f.table).value;
  std::vector<uint8_t> page(kPageBytes);
  std::vector<std::pair<int32_t, int32_t>> out;
  for (uint64_t r = 0; r < rowmap_entry_count(*rowmap); ++r) {
    SystemRow row = read_system_row(system_store(db), *rowmap, f.table, r, page.data());
    // A row that can't be read adds nothing, so the list comes out short and the caller's
    // comparison fails.
    if (!row.status.ok()) continue;
    CellView cell = system_cell(row, *schema_table_by_id(db.schema, f.table), 0);
    if (cell.state != CellState::value) {
      out.emplace_back(0, -1);
      continue;
    }
    int32_t day = 0;
    std::memcpy(&day, cell.data, 4);
    // The cell holds a four-byte day, then one byte each for hour, minute and second; 12:00:00
    // gives 43200. Anything finer than a second is not compared.
    out.emplace_back(day, cell.data[4] * 3600 + cell.data[5] * 60 + cell.data[6]);
  }
  return out;
}

// The zone pairs run from a 15-minute step to 26 hours, so values near midnight cross one or two
// days. From -720 to 840, midnight of day 2460000 is stored as 22:00 of day 2459998.
TEST(ZoneStatements, ShiftKeepsEveryClock) {
  struct Case {
    int16_t from;
    int16_t to;
  } cases[] = {{0, 180}, {180, 0}, {-720, 840}, {840, -720}, {330, -210}, {45, 60}};
  const std::pair<int32_t, int32_t> values[] = {{2460000, 12 * 3600},
                                                {2460000, 0},
                                                {2460000, 23 * 3600 + 59 * 60 + 59},
                                                {2440588, 90}};
  for (const Case& c : cases) {
    ZoneFixture f;
    // The starting zone is written into the header before any row exists, so the rows count as
    // written in it.
    f.h->database.header.zone_minutes = c.from;
    for (const auto& v : values) {
      ASSERT_TRUE(
          append_cells(*f.h, f.table,
                       {datetime_cell_of(v.first, static_cast<uint8_t>(v.second / 3600),
                                         static_cast<uint8_t>(v.second / 60 % 60), static_cast<uint8_t>(v.second % 60)),
                        number_bits(1)})
              .status.ok());
    }
    ASSERT_TRUE(append_cells(*f.h, f.table, {none_cell(), number_bits(2)}).status.ok());
    ASSERT_EQ(ddl_zone_set(f.h.h, zone_payload(c.to, ZoneMode::zone_shift)), 0) << f.message();
    EXPECT_EQ(f.h->database.header.zone_minutes, c.to);
    std::vector<std::pair<int32_t, int32_t>> expected;
    for (const auto& v : values) {
      // The same wall clock in the new zone: the moment moves by (from - to) minutes.
      const int64_t total = int64_t{v.first} * 86400 + v.second + int64_t{c.from - c.to} * 60;
      // Division rounds down even below zero, keeping the seconds within 0 to 86399. From 0 to
      // 180, midnight of day 2460000 becomes day 2459999 and 75600 seconds.
      const int64_t day = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
      expected.emplace_back(static_cast<int32_t>(day), static_cast<int32_t>(total - day * 86400));
    }
    // The none row was appended last and must still be none after the shift.
    expected.emplace_back(0, -1);
    EXPECT_EQ(stored_datetimes(f), expected) << c.from << " -> " << c.to;
    EXPECT_EQ(commit_with_callback(f.h.h), 0);
  }
}

// A shift from 0 to 180 would have stored 09:00 here; keep must leave 12:00.
TEST(ZoneStatements, KeepLeavesTheMoments) {
  ZoneFixture f;
  ASSERT_TRUE(append_cells(*f.h, f.table, {datetime_cell_of(2460000, 12, 0, 0), number_bits(1)}).status.ok());
  ASSERT_EQ(ddl_zone_set(f.h.h, zone_payload(180, ZoneMode::zone_keep)), 0);
  EXPECT_EQ(stored_datetimes(f), (std::vector<std::pair<int32_t, int32_t>>{{2460000, 12 * 3600}}));
}

// The _queries row carries a creation datetime, yet plain mode must succeed. In a user table such
// a value brings -10001, as PlainModeRefusedOverDatetimes shows.
TEST(ZoneStatements, SystemTablesAreNotProbed) {
  BodyFixture f;
  Database& db = f.h->database;
  const uint16_t queries = schema_table_by_name(db.schema, "_queries")->id;
  QueryRowInput input;
  input.owner = "me";
  input.created_at = DateTimeParts{2460000, 1, 2, 3};
  const uint8_t body[] = "from t";
  input.body = body;
  input.body_length = 6;
  ASSERT_TRUE(queries_insert_row(system_store(db), *database_rowmap(db, queries).value, queries, input).status.ok());
  EXPECT_EQ(ddl_zone_set(f.h.h, zone_payload(60, ZoneMode::zone)), 0);
}

}  // namespace
}  // namespace zeq::exectest
