// The zone shifts of the datetime setters and getters against Python's
// datetime, every half-precision pattern against struct 'e', and the f32 to
// f16 rule against a Python model of its truncation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "handle/handle.h"
#include "query/python_oracle.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

// Python ordinals are turned into the day numbers the cells use by adding 1721425; 2000-01-01 is
// ordinal 730120 and day 2451545. Each output line holds the local time minus the offset, as the
// setter stores it, then the local time plus the offset, as the getter's shift gives it.
constexpr const char* kZoneScript = R"PY(
import sys, datetime
def jdn(d): return d.toordinal() + 1721425
for line in open(sys.argv[1]):
    off, day, h, m, s = map(int, line.split())
    local = datetime.datetime.fromordinal(day - 1721425).replace(hour=h, minute=m, second=s)
    utc = local - datetime.timedelta(minutes=off)
    back = local + datetime.timedelta(minutes=off)
    print(jdn(utc), utc.hour, utc.minute, utc.second, jdn(back), back.hour, back.minute, back.second)
)PY";

// Each ask is checked in both directions: the setter's result is read from the raw cell, and the
// opposite shift is called directly on the same numbers.
TEST(CellOracle, ZoneShiftsOfEveryOffsetAgainstPythonDatetime) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("z.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  // The public pointer is viewed as the internal handle so that the test can add schema entries
  // and look at the cell before any row is inserted.
  auto& h = *reinterpret_cast<DatabaseHandle*>(db);
  ASSERT_TRUE(schema_add_table(&h.database.schema, "t", kTableKindOrdinary, kIdRuleNone).status.ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "t", "dt", code_of(ColumnType::datetime)).ok());
  // Times close to midnight make the shifts cross into the day before or after. With offset 15,
  // 00:14:59 is stored as 23:59:59 of the previous day.
  const int times[][3] = {{0, 0, 0}, {0, 14, 59}, {11, 45, 30}, {23, 30, 0}, {23, 59, 59}};
  std::vector<std::string> input;
  struct Ask {
    int offset, day, h, m, s;
  };
  std::vector<Ask> asks;
  // 105 offsets in quarter hours from -720 to 840 minutes, with five times each, give 525 asks.
  for (int offset = -720; offset <= 840; offset += 15) {
    for (const auto& t : times) {
      // The mask yields 0 to 7 for negative offsets too (-15 & 7 is 1), so the days run from
      // 2451545 to 2451552.
      const Ask a{offset, 2451545 + (offset & 7), t[0], t[1], t[2]};
      asks.push_back(a);
      input.push_back(std::to_string(a.offset) + " " + std::to_string(a.day) + " " + std::to_string(a.h) + " " +
                      std::to_string(a.m) + " " + std::to_string(a.s));
    }
  }
  const std::vector<std::string> want = test::python_lines(kZoneScript, input);
  // Line i of the output answers input i, so the counts must agree before want is indexed.
  ASSERT_EQ(want.size(), asks.size());
  ASSERT_EQ(zeq_row_create(db, "t"), 0);
  for (size_t i = 0; i < asks.size(); ++i) {
    const Ask& a = asks[i];
    // The offset has to be in place before the setter runs, since the setter applies it while
    // storing the cell.
    ASSERT_EQ(zeq_set_timezone_offset(db, a.offset), 0);
    ASSERT_EQ(zeq_row_create(db, "t"), 0);
    ASSERT_EQ(zeq_set_date_time(db, 0, a.day, a.h, a.m, a.s), 0);
    // dt is the only column, hence index 0. Its cell holds the day as a little-endian 32-bit
    // number in bytes 0 to 3, then hour, minute and second in one byte each.
    const uint8_t* cell = h.batch.builder.values[0];
    int64_t gd = a.day;
    int32_t gh = a.h, gm = a.m, gs = a.s;
    // Shifts the four variables in place, carrying into the day where needed.
    shift_day_time(&gd, &gh, &gm, &gs, a.offset);
    char got[160];
    // The fields and single spaces must match the script's print line exactly, because the results
    // are compared as strings.
    std::snprintf(got, sizeof got, "%d %d %d %d %lld %d %d %d", static_cast<int32_t>(load_u32_le(11, cell, 0)), cell[4],
                  cell[5], cell[6], static_cast<long long>(gd), gh, gm, gs);
    EXPECT_EQ(std::string(got), want[i]) << input[i];
  }
  zeq_close(db);
}

// Printing the bits of the 32-bit float and not its value keeps minus zero apart from zero. Each
// finite half fits a 32-bit float exactly, so the repacking loses nothing. NaNs are printed as a
// word, since their payload bits are not compared with Python.
constexpr const char* kHalfScript = R"PY(
import sys, struct, math
for line in open(sys.argv[1]):
    v = struct.unpack('<e', struct.pack('<H', int(line)))[0]
    print('nan' if math.isnan(v) else struct.unpack('<I', struct.pack('<f', v))[0])
)PY";

// Sixteen rows of 4096 cover all 65536 patterns, and got is filled so that index i holds the value
// decoded from pattern i.
TEST(CellOracle, EveryHalfPatternAgainstPythonStruct) {
  std::vector<std::string> input;
  for (uint32_t i = 0; i < 65536; ++i) input.push_back(std::to_string(i));
  const std::vector<std::string> want = test::python_lines(kHalfScript, input);
  ASSERT_EQ(want.size(), input.size());
  // Sixteen rows of 4096 halves each, written raw into the vector cell and
  // read back through zeq_get_vector.
  filetest::ScratchDir dir;
  const std::string path = dir.file("v.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  auto& h = *reinterpret_cast<DatabaseHandle*>(db);
  ASSERT_TRUE(schema_add_table(&h.database.schema, "v", kTableKindOrdinary, kIdRuleNone).status.ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "v", "x", code_of(ColumnType::vector_f16_4k)).ok());
  std::vector<float> ones(4096, 1.0f);
  std::vector<float> got(65536);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (uint32_t r = 0; r < 16; ++r) {
    ASSERT_EQ(zeq_row_create(db, "v"), 0);
    // The setter takes floats, and its conversion turns subnormals into zero, so it could not
    // produce each pattern. The ones only make a cell of the full 8192 bytes, which the loop then
    // overwrites.
    ASSERT_EQ(zeq_set_vector(db, 0, ones.data(), 4096), 0);
    for (uint32_t k = 0; k < 4096; ++k)
      store_u16_le(8192, h.batch.builder.cells[0], 2ull * k, static_cast<uint16_t>(r * 4096 + k));
    // The insert returns the row number, counted from 0, which the reading loop relies on.
    ASSERT_EQ(zeq_insert_row(db), r);
  }
  for (uint32_t r = 0; r < 16; ++r) {
    int32_t state = 0;
    ASSERT_EQ(zeq_read_row(db, "v", r), 0);
    ASSERT_EQ(zeq_get_vector(db, 0, got.data() + r * 4096, 4096, &state), 4096);
  }
  zeq_close(db);
  for (uint32_t i = 0; i < 65536; ++i) {
    const float f = got[i];
    // The getter must agree with half_to_float bit for bit, NaN payloads included; only the
    // comparison with Python is looser for NaN.
    EXPECT_EQ(std::bit_cast<uint32_t>(f), std::bit_cast<uint32_t>(half_to_float(static_cast<uint16_t>(i))));
    if (want[i] == "nan") {
      EXPECT_TRUE(std::isnan(f)) << i;
    } else {
      EXPECT_EQ(std::to_string(std::bit_cast<uint32_t>(f)), want[i]) << i;
    }
  }
}

// The rule as the builder states it: truncation, no rounding, subnormals to zero.
constexpr const char* kTruncateScript = R"PY(
import sys
for line in open(sys.argv[1]):
    b = int(line)
    sign = (b >> 16) & 0x8000
    e = (b >> 23) & 0xFF
    m = b & 0x7FFFFF
    if e == 0: r = sign
    elif e == 255: r = sign | (0x7E00 if m else 0x7C00)
    elif e >= 143: r = sign | 0x7C00
    elif e <= 112: r = sign
    else: r = sign | ((e - 112) << 10) | (m >> 13)
    print(r)
)PY";

// The model works on the bit fields of the float. For 0x477FE000 the exponent is 142, so (142 -
// 112) << 10 is 0x7800, and the mantissa adds 0x3FF: 0x7BFF, the largest finite half.
TEST(CellOracle, FloatToHalfAgainstAPythonModel) {
  // A fixed seed gives the same patterns on each run, so a failure can be repeated.
  std::mt19937 rng(23);
  // The fixed patterns sit on the edges of the rule: 0x47800000 is the first exponent that becomes
  // infinity, 0x38800000 the smallest that stays normal (0x0400), and 0x387FFFFF just below it
  // becomes zero. The rest are infinities, a NaN, minus zero and the smallest subnormal.
  std::vector<uint32_t> bits = {0x3F800000u, 0x47800000u, 0x477FE000u, 0x38800000u, 0x387FFFFFu,
                                0x7F800000u, 0x7FC00001u, 0xFF800000u, 0x80000000u, 0x00000001u};
  // Random bits, not random values, so that infinities' neighbours, NaNs and tiny numbers can turn
  // up as well.
  for (int i = 0; i < 20000; ++i) bits.push_back(rng());
  std::vector<std::string> input;
  for (uint32_t b : bits) input.push_back(std::to_string(b));
  const std::vector<std::string> want = test::python_lines(kTruncateScript, input);
  ASSERT_EQ(want.size(), bits.size());
  for (size_t i = 0; i < bits.size(); ++i) {
    EXPECT_EQ(std::to_string(float_to_half(std::bit_cast<float>(bits[i]))), want[i]) << bits[i];
  }
}

}  // namespace
}  // namespace zeq
