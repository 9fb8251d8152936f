// Result cursors over query runs: the typed getters and their refusals, the
// zone shift of the date and time getters, spools, and the protocol of a
// cursor that outlives its call (commits between reads, schema changes,
// handle close, two threads, eviction).
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <thread>

#include "cursor_fixture.h"
#include "storage/catalog_version.h"
#include "storage/page_codec.h"

namespace zeq::cursortest {
namespace {

Value datetime_of(int y, int mo, int d, int h, int mi, int s) {
  return make_datetime_value(ValueKind::datetime, julian_day_of(y, mo, d), h, mi, s, 0);
}
Value geo_of(double latitude, double longitude) { return testing::geo_value(latitude, longitude); }

// One row of every kind, one row of none and empty cells.
void fill_kinds(CursorDb& db) {
  // The ten cells follow the default columns of CursorDb in order. The second row has a value only
  // in its first cell and one empty among the nones, so both states can be read from one row.
  db.add_rows({
      {val(number_value(2.9)), val(number_value(5)), txt("Zürich"), val(bool_value(true)),
       val(make_date_value(julian_day_of(2024, 3, 1))), val(make_time_value(9, 7, 30)),
       val(datetime_of(2024, 1, 1, 23, 30, 0)), val(geo_of(47.5, 8.25)), blob(std::string("\x01\xab", 2)),
       val(make_datetime_value(ValueKind::datetime_ms, julian_day_of(2024, 1, 1), 0, 30, 0, 250))},
      {val(number_value(-2.9)), none(), empty(), none(), none(), none(), none(), none(), none(), none()},
  });
}

TEST(ResultCursor, GettersOfEveryKind) {
  CursorDb db;
  fill_kinds(db);
  ResultCursor* c = db.open("from items");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(result_column_count_impl(c), 10);
  int32_t state = -1;
  double x = 0;
  // Before the first row.
  EXPECT_EQ(result_get_number_impl(c, 0, &x, &state), -10001);
  // Without a current row the number getter answers -10001 but the kind getter -10007, so a caller
  // can't test for one code alone.
  EXPECT_EQ(result_value_kind_impl(c, 0, &state), -10007);
  ASSERT_EQ(result_next_impl(c), 1);
  EXPECT_EQ(result_value_kind_impl(c, 0, &state), static_cast<int32_t>(ValueKind::number));
  EXPECT_EQ(result_get_number_impl(c, 0, &x, &state), 0);
  EXPECT_DOUBLE_EQ(x, 2.9);
  uint64_t id = 0;
  // The id getter truncates towards zero: 2.9 gives 2, and -2.9 on the second row gives -2,
  // carried in the bits of an unsigned id.
  EXPECT_EQ(result_get_id_impl(c, 0, &id, &state), 0);
  EXPECT_EQ(id, 2u);
  int32_t b = -1;
  // Conversion runs one way: a number isn't accepted as a boolean, while a boolean reads as the
  // number 1.
  EXPECT_EQ(result_get_bool_impl(c, 0, &b, &state), -11401);
  EXPECT_EQ(result_get_bool_impl(c, 3, &b, &state), 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(result_get_number_impl(c, 3, &x, &state), 0);
  EXPECT_EQ(x, 1.0);
  char text[64];
  EXPECT_EQ(result_get_text_impl(c, 1, text, sizeof(text), &state), 4);
  EXPECT_STREQ(text, "5.00");  // two declared decimals
  // The capacity includes the terminator, so 4 leaves 3 bytes: Z and the two of ü. The return
  // value is the count written, not the full length of the stored text.
  EXPECT_EQ(result_get_text_impl(c, 2, text, 4, &state), 3);
  EXPECT_STREQ(text, "Z\xC3\xBC");  // capacity - 1 bytes
  EXPECT_EQ(result_get_text_impl(c, 2, text, 0, &state), -10001);
  int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ns = -1;
  EXPECT_EQ(result_get_date_ymd_impl(c, 4, &y, &mo, &d, &state), 0);
  EXPECT_EQ(y * 10000 + mo * 100 + d, 20240301);
  EXPECT_EQ(result_get_time_impl(c, 5, &h, &mi, &s, &state), 0);
  EXPECT_EQ(h * 10000 + mi * 100 + s, 90730);
  EXPECT_EQ(result_get_datetime_impl(c, 5, &y, &mo, &d, &h, &mi, &s, &ns, &state), -11401);
  EXPECT_EQ(result_get_datetime_impl(c, 9, &y, &mo, &d, &h, &mi, &s, &ns, &state), 0);
  // The fraction of a datetime-ms comes back in nanoseconds: 250 ms are 250,000,000.
  EXPECT_EQ(ns, 250000000);
  double lat = 0, lon = 0;
  EXPECT_EQ(result_get_geo_impl(c, 7, &lat, &lon, &state), 0);
  EXPECT_EQ(lat, 47.5);
  EXPECT_EQ(lon, 8.25);
  EXPECT_EQ(result_get_geo_impl(c, 0, &lat, &lon, &state), -11401);
  EXPECT_EQ(result_get_number_impl(c, 0, nullptr, &state), -10001);
  EXPECT_EQ(result_get_number_impl(c, 64, &x, &state), -10001);
  EXPECT_EQ(result_column_type_impl(c, 2), 7);
  // Ten columns have the indexes 0 to 9, so 10 is the first one refused.
  EXPECT_EQ(result_column_type_impl(c, 10), -10001);
  int32_t decimals = 0;
  decimals = cursor_column_decimals(c, 1);
  EXPECT_EQ(decimals, 2);
  // The second row: none and empty cells, and the truncation of a negative id.
  ASSERT_EQ(result_next_impl(c), 1);
  EXPECT_EQ(result_get_id_impl(c, 0, &id, &state), 0);
  EXPECT_EQ(static_cast<int64_t>(id), -2);
  // The 7 proves that the getter also writes its output for a none cell: it becomes 0.0 with
  // return code 0, so only state 1 tells a none from a stored zero.
  x = 7;
  EXPECT_EQ(result_get_number_impl(c, 1, &x, &state), 0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(result_get_text_impl(c, 2, text, sizeof(text), &state), 0);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(result_value_kind_impl(c, 2, &state), 0);
  EXPECT_EQ(result_next_impl(c), 0);
  // Reaching the end drops the current row, so getters answer as they did before the first step.
  EXPECT_EQ(result_get_number_impl(c, 0, &x, &state), -10001);
  result_close_impl(c);
}

TEST(ResultCursor, IdGetterRefusesWhatNoIdHolds) {
  CursorDb db;
  db.add_rows({{val(number_value(1e300))}, {val(number_value(-9.3e18))}, {val(number_value(9.2e18))}});
  ResultCursor* c = db.open("from items show [n]");
  ASSERT_NE(c, nullptr);
  // The limits are those of a signed 64-bit integer, about 9.22e18 either way: 1e300 and -9.3e18
  // lie outside, 9.2e18 just inside. A refusal concerns the cell only, and the cursor still steps
  // to the next row.
  const int32_t expected[] = {-11401, -11401, 0};
  for (int32_t e : expected) {
    ASSERT_EQ(result_next_impl(c), 1);
    uint64_t id = 0;
    int32_t state = 0;
    EXPECT_EQ(result_get_id_impl(c, 0, &id, &state), e);
  }
  result_close_impl(c);
}

TEST(ResultCursor, ZoneShiftOfDateAndTimeGetters) {
  // Packed times lose their leading zeros: 23:30 at +60 is 00:30:00 of the next day, written 3000,
  // and 20:00 at +330 is 01:30:00 of the next day, written 13000.
  struct Case {
    int32_t zone;
    Value stored;
    int32_t ymd;
    int32_t hms;
  } cases[] = {
      {60, datetime_of(2024, 1, 1, 23, 30, 0), 20240102, 3000},
      {-60, datetime_of(2024, 1, 1, 0, 30, 0), 20231231, 233000},
      {0, datetime_of(2024, 1, 1, 23, 30, 0), 20240101, 233000},
      {330, datetime_of(2023, 12, 31, 20, 0, 0), 20240101, 13000},
  };
  for (const Case& k : cases) {
    CursorDb db;
    db.add_rows({{none(), none(), none(), none(), none(), none(), val(k.stored)}});
    // Value and flag are set together, before the query is opened; by its value alone a zone of 0
    // couldn't be told from one that isn't set.
    db.handle()->settings.zone_override = k.zone;
    db.handle()->settings.zone_override_set = 1;
    ResultCursor* c = db.open("from items");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(result_next_impl(c), 1);
    int32_t y, mo, d, h, mi, s, state, day;
    ASSERT_EQ(result_get_date_ymd_impl(c, 6, &y, &mo, &d, &state), 0);
    EXPECT_EQ(y * 10000 + mo * 100 + d, k.ymd) << k.zone;
    ASSERT_EQ(result_get_date_impl(c, 6, &day, &state), 0);
    // The expected day number is unpacked from ymd, 20240102 giving 2024, 1 and 2, so this getter
    // has to apply the same zone shift as the one above.
    EXPECT_EQ(day, julian_day_of(k.ymd / 10000, k.ymd / 100 % 100, k.ymd % 100));
    ASSERT_EQ(result_get_time_impl(c, 6, &h, &mi, &s, &state), 0);
    EXPECT_EQ(h * 10000 + mi * 100 + s, k.hms) << k.zone;
    // A null pointer for the nanoseconds is accepted, unlike the null value pointer that the
    // number getter refuses.
    ASSERT_EQ(result_get_datetime_impl(c, 6, &y, &mo, &d, &h, &mi, &s, nullptr, &state), 0);
    EXPECT_EQ(h * 10000 + mi * 100 + s, k.hms) << k.zone;
    result_close_impl(c);
  }
}

TEST(ResultCursor, TextsOfARowShareSixtyFourKiB) {
  CursorDb db({{"a", 7}, {"b", 7}, {"c", 7}});
  // Texts of 1,000 bytes each cannot exceed the buffer; shown cut through a
  // repeated expression instead.
  db.add_rows({{txt(std::string(1000, 'a')), txt(std::string(1000, 'b')), txt("c")}});
  ResultCursor* c = db.open("from items");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(result_next_impl(c), 1);
  c->text_used = 0;
  EXPECT_EQ(c->text_capacity, 65536u);
  char text[2048];
  int32_t state = 0;
  EXPECT_EQ(result_get_text_impl(c, 0, text, sizeof(text), &state), 1000);
  EXPECT_EQ(result_get_text_impl(c, 2, text, sizeof(text), &state), 1);
  result_close_impl(c);
}

TEST(ResultCursor, CommitsBetweenReadsLeaveTheRowsAsTheyWere) {
  CursorDb db;
  std::vector<std::vector<CellSpec>> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back({val(number_value(i))});
  db.add_rows(rows);
  ResultCursor* c = db.open("from items show [n]");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(result_next_impl(c), 1);
  // This commit lands while the cursor stands on its first row. The cursor keeps to the snapshot
  // it was opened with, so 6 and 7 appear only to one opened afterwards.
  db.add_rows({{val(number_value(6))}, {val(number_value(7))}});
  int32_t last = 0;
  std::vector<std::string> seen = read_texts(c, &last);
  // The code that ended the reading is 0, a normal end, so the list isn't short because of an
  // error.
  EXPECT_EQ(last, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "4", "5"}));
  result_close_impl(c);
  ResultCursor* fresh = db.open("from items show [n]");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(read_texts(fresh).size(), 7u);
  result_close_impl(fresh);
}

TEST(ResultCursor, SchemaChangeMakesEveryLaterReadStale) {
  CursorDb db;
  db.add_rows({{val(number_value(1))}, {val(number_value(2))}});
  ResultCursor* c = db.open("from items");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(result_next_impl(c), 1);
  DatabaseHandle& h = *db.handle();
  ASSERT_EQ(begin_txn(&h), 0);
  ASSERT_TRUE(schema_add_table(&h.database.schema, "other", kTableKindOrdinary, kIdRuleNone).status.ok());
  // The table was added straight to the schema in memory, so the test sets the flag itself to have
  // this commit treated as a schema change.
  h.write.schema_changed = 1;
  ASSERT_EQ(commit_with_callback(&h), 0);
  EXPECT_EQ(result_next_impl(c), -31601);
  // The stale answer is lasting, and the current row goes with it: the getter below finds no row,
  // although one was read before the commit.
  EXPECT_EQ(result_next_impl(c), -31601);
  double x = 0;
  int32_t state = 0;
  EXPECT_EQ(result_get_number_impl(c, 0, &x, &state), -10001);
  result_close_impl(c);
}

TEST(ResultCursor, HandleCloseLeavesAQueryCursorStale) {
  CursorDb db;
  db.add_rows({{val(number_value(1))}, {val(number_value(2))}});
  ResultCursor* c = db.open("from items");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(result_next_impl(c), 1);
  db.close();
  // The current row stays readable; nothing reaches into the closed handle.
  char text[32];
  int32_t state = 0;
  EXPECT_EQ(result_get_text_impl(c, 0, text, sizeof(text), &state), 1);
  EXPECT_GT(result_column_name_impl(c, 0, text, sizeof(text)), 0);
  // The type is refused as stale, although the column's name and the current row's text are still
  // answered.
  EXPECT_EQ(result_column_type_impl(c, 0), -31601);
  EXPECT_EQ(result_next_impl(c), -31601);
  EXPECT_EQ(result_next_impl(c), -31601);
  // The cursor outlives its handle, so closing the database doesn't relieve the holder of closing
  // the cursor.
  result_close_impl(c);
}

TEST(ResultCursor, ACallInProgressPoisonsASecondClaim) {
  CursorDb db;
  db.add_rows({{val(number_value(1))}, {val(number_value(2))}});
  ResultCursor* c = db.open("from items");
  ASSERT_NE(c, nullptr);
  c->node.state.store(1);  // as if another thread were inside result_next_impl
  EXPECT_EQ(result_next_impl(c), -31602);
  c->node.state.store(0);
  // Putting the state back to 0 doesn't help: the clash is remembered apart from it, so the cursor
  // stays lost even to a single later caller.
  EXPECT_EQ(result_next_impl(c), -31602);
  result_close_impl(c);
}

TEST(ResultCursor, TwoThreadsOnOneCursorNeverCrossRows) {
  CursorDb db;
  std::vector<std::vector<CellSpec>> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({val(number_value(i))});
  db.add_rows(rows);
  ResultCursor* c = db.open("from items show [n]");
  ASSERT_NE(c, nullptr);
  std::atomic<int> lost{0};
  std::atomic<int> rows_read{0};
  auto reader = [&] {
    for (;;) {
      const int32_t r = result_next_impl(c);
      if (r == -31602) {
        lost.fetch_add(1);
        return;
      }
      // 0 is the end of the rows. Another error code stops the thread here as well and, with no
      // clash counted, shows up as a row count short of 3000.
      if (r != 1) return;
      rows_read.fetch_add(1);
    }
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  // Either the two never met (every row read once) or the cursor is lost for good.
  if (lost.load() > 0) {
    EXPECT_EQ(result_next_impl(c), -31602);
  } else {
    EXPECT_EQ(rows_read.load(), 3000);
  }
  result_close_impl(c);
}

TEST(ResultCursor, EvictedSnapshotAnswersSnapshotTooOld) {
  CursorDb db;
  db.add_rows({{val(number_value(1))}, {val(number_value(2))}});
  ResultCursor* idle = db.open("from items");
  ResultCursor* busy = db.open("from items");
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(busy, nullptr);
  // A commit makes the cursors' version an old one, then the budget gives it up.
  db.add_rows({{val(number_value(3))}});
  CatalogVersion* version = idle->run->catalog_version;
  // One version serves both cursors, so expiring it once below concerns both of them.
  ASSERT_EQ(version, busy->run->catalog_version);
  {
    SpinGuard guard(db.handle()->database.catalog.pin_block->spin);
    version->expired = 1;
  }
  // State 1 makes the cursor look as if a call were reading through it, and eviction must not take
  // a snapshot away in the middle of a read.
  busy->node.state.store(1);
  evict_cursor_snapshots(*db.handle());
  EXPECT_EQ(idle->node.state.load(), 2);
  EXPECT_EQ(result_next_impl(idle), -31602);
  EXPECT_EQ(result_next_impl(idle), -31602);
  // The busy cursor was skipped; its own next claim gives the snapshot back.
  busy->node.state.store(0);
  EXPECT_EQ(result_next_impl(busy), -31602);
  result_close_impl(idle);
  result_close_impl(busy);
}

TEST(ResultCursor, SpoolCountsSeeksAndCaps) {
  CursorDb db;
  std::vector<std::vector<CellSpec>> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back({val(number_value(i * 10))});
  db.add_rows(rows);
  // A cap of 0 or below means no cap. Five rows under a cap of 5 aren't truncated: the flag says
  // that rows were left out, not that the cap was reached.
  struct Case {
    int64_t cap;
    int64_t count;
    int32_t truncated;
  } cases[] = {{0, 5, 0}, {3, 3, 1}, {5, 5, 0}, {-1, 5, 0}};
  for (const Case& k : cases) {
    ResultCursor* c = db.open("from items show [n]");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cursor_make_spool(c, k.cap), ErrorCode::none);
    EXPECT_EQ(result_spool_count_impl(c), k.count);
    EXPECT_EQ(result_spool_truncated_impl(c), k.truncated);
    result_close_impl(c);
  }
  ResultCursor* c = db.open("from items show [n]");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cursor_make_spool(c, 0), ErrorCode::none);
  // Positions count from 0, so 2 makes 30 the next row. Position 5, one past the last row, is
  // accepted and leads straight to the end, and a negative one rewinds to the first row.
  EXPECT_EQ(result_spool_seek_impl(c, 2), 0);
  EXPECT_EQ(read_texts(c), (std::vector<std::string>{"30", "40", "50"}));
  EXPECT_EQ(result_spool_seek_impl(c, 5), 0);
  EXPECT_EQ(result_next_impl(c), 0);
  EXPECT_EQ(result_spool_seek_impl(c, -3), 0);
  EXPECT_EQ(read_texts(c).size(), 5u);
  result_close_impl(c);
  ResultCursor* q = db.open("from items");
  // Counting and seeking need a cursor that cursor_make_spool has converted; a plain query cursor
  // refuses both.
  EXPECT_EQ(result_spool_count_impl(q), -10001);
  EXPECT_EQ(result_spool_seek_impl(q, 1), -10001);
  result_close_impl(q);
  // A grouped result cannot be re-read by id: its values are kept.
  ResultCursor* g = db.open("from items reduce [c: count()]");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(cursor_make_spool(g, 0), ErrorCode::none);
  EXPECT_EQ(result_spool_count_impl(g), 1);
  EXPECT_EQ(read_texts(g).size(), 1u);
  result_close_impl(g);
}

}  // namespace
}  // namespace zeq::cursortest

namespace zeq::cursortest {
namespace {

// A cursor's slots against result_cell_value, which reads each cell alone:
// plain rows decode numbers and datetimes in place, and groups are read off
// the group block; both must answer exactly what the general read answers.
void expect_slots_as_general_read(ResultCursor* c, const std::string& query) {
  int32_t step = 0;
  uint64_t rows = 0;
  // The general read gets a page of its own, so it doesn't load over the memory behind the slots
  // it is compared with.
  std::vector<uint8_t> page(kPageBytes);
  while ((step = result_next_impl(c)) == 1) {
    ++rows;
    for (uint32_t i = 0; i < c->column_count; ++i) {
      SCOPED_TRACE(query + ": row " + std::to_string(rows) + " column " + std::to_string(i));
      const ResultCell g = result_cell_value(c->run->ctx, c->run, c->row, c->columns[i], page.data(), i);
      const CursorSlot& s = c->slots[i];
      EXPECT_EQ(s.error, static_cast<int32_t>(g.error));
      // A cell that failed has state 1 in its slot, the same as a none, so only the error code
      // compared above tells the two apart.
      EXPECT_EQ(s.state, g.error != 0 ? 1 : g.state);
      if (s.state != 0 || g.state != 0) continue;
      EXPECT_EQ(s.value.kind, g.value.kind);
      EXPECT_EQ(s.value.payload, g.value.payload);
      // For these kinds the payload is the length, and the two reads may hold the bytes at
      // different addresses, so the contents are compared and not the pointers.
      if (value_has_bytes(g.value.kind)) {
        EXPECT_EQ(std::string(value_bytes(s.value), s.value.payload),
                  std::string(value_bytes(g.value), g.value.payload));
      } else {
        EXPECT_EQ(s.value.data, g.value.data);
      }
    }
  }
  EXPECT_EQ(step, 0) << query;
  // A result without rows would get through the loop with nothing compared.
  EXPECT_GT(rows, 0u) << query;
}

TEST(ResultCursor, EveryCellAnswersWhatTheGeneralReadAnswers) {
  CursorDb db({{"n", 1}, {"v", 1}, {"ts", 10}, {"k", 7}, {"d", 8}});
  Value nan;
  nan.kind = ValueKind::number;
  nan.payload = 0x7800000000000000ull;
  Value minus_zero = number_value(0);
  // Setting the top bit, the sign, gives a zero that equals plain zero as a number but has another
  // payload, so the exact comparison notices a lost sign.
  minus_zero.payload |= uint64_t{1} << 63;
  Value big = number_value(0);
  big.payload = decimal64_from_parts(0, 9999999999999999ull, 0);
  std::vector<std::vector<CellSpec>> rows;
  // The keys include a pair that differs only in case, for group [k] against exact(k), a text
  // longer than sixteen bytes and an empty text.
  const char* keys[] = {"Paris", "PARIS", "Oslo", "a key of more than sixteen bytes", ""};
  for (uint32_t i = 0; i < 40; ++i) {
    // The first match wins: 30 is divisible by 5 and by 3 and gives minus_zero, while 1 matches
    // nothing and gives 1.25 - 9 = -7.75. The choice of none or empty below then overrides v, as
    // for 15, which becomes none.
    const Value v = i % 7 == 0 ? nan : i % 5 == 0 ? minus_zero : i % 3 == 0 ? big : number_value(i * 1.25 - 9);
    rows.push_back({val(number_value(i + 1)),
                    i % 11 == 4   ? none()
                    : i % 13 == 6 ? empty()
                                  : val(v),
                    i % 9 == 2 ? none() : val(datetime_of(2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60, 7)),
                    i % 6 == 5 ? none() : txt(keys[i % 5]), val(make_date_value(julian_day_of(2023, 5, 1 + i % 20)))});
  }
  db.add_rows(rows);
  // Plain and sorted rows come first, then groups by a text, by two keys and by the number column
  // itself, where the hand-built payloads become group keys.
  for (const std::string& query : {
           std::string("from items"),
           std::string("from items sort [ts desc]"),
           std::string("from items group [k] reduce [n: count() s: sum(v) a: avg(v) m: max(v) lo: min(ts)]"),
           std::string("from items group [exact(k) d] reduce [m: min(v) n: count()]"),
           std::string("from items group [v] reduce [t: max(ts) s: sum(n)]"),
       }) {
    ResultCursor* c = db.open(query);
    ASSERT_NE(c, nullptr) << query;
    expect_slots_as_general_read(c, query);
    result_close_impl(c);
  }
}

}  // namespace
}  // namespace zeq::cursortest
