/*
 * Checks how a Value becomes the bytes of a table cell and how those bytes become a Value again.
 * The first test sends each case through a whole row image: it builds a table, works out the
 * layout the value needs, writes the cell, encodes the row, finds the cell in it and compares the
 * result. The other three work on bare buffers and pin down the byte order, the refusals on
 * writing, and the refusals and empty results on reading. Writing and reading take the same column
 * code and id flag, because code 1 serves both decimal numbers and row ids. The tests share no
 * state, only the small value builders at the top.
 */
#include "table/cell_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "schema/schema.h"
#include "schema/row_image.h"
#include "support/values.h"

namespace zeq {
namespace {

using testing::bool_value;
using testing::date_value;
using testing::geo_value;
using testing::time_value;
Value number_value(uint64_t bits) { return testing::number_bits(bits); }
// Builds the value without judging the id: 0 and kMaxRowId + 1 are built here too, and it is
// value_to_cell that must refuse them.
Value id_value(uint64_t id) { return testing::row_id_value(id); }
Value bytes_value(ValueKind kind, const std::string& s) { return testing::borrowed_value(kind, s); }
// The fraction counts in the unit of the kind, milliseconds for datetime_ms and nanoseconds for
// datetime_ns, so 999 and 999999999 are the largest that may be written. Plain datetime leaves it
// at 0.
Value datetime_value(ValueKind kind, int32_t day, uint8_t h, uint8_t m, uint8_t s, uint64_t fraction = 0) {
  return testing::moment_value(kind, day, h, m, s, fraction);
}

// A text read back points into the row image while the expected one points at the test's string,
// so byte kinds are compared by length and content. Other kinds carry everything in payload and
// data, which must both match.
bool same_value(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  if (value_has_bytes(a.kind)) {
    return a.payload == b.payload && std::memcmp(value_bytes(a), value_bytes(b), a.payload) == 0;
  }
  return a.payload == b.payload && a.data == b.data;
}

// One value per case, written into a cell of the code (at the narrowest
// width that holds it), placed in a real row image and read back.
struct RoundTrip {
  const char* what;
  uint8_t code;
  // Tells a row id column from a plain number column, as both use code 1. It also picks the
  // column's name, "id" or "v", when the table is built.
  bool is_id;
  Value value;
};

TEST(CellValue, EveryTypeRoundTripsThroughARowImage) {
  // Lengths sit exactly at the room of a text tier and one byte past it. With the two-byte length
  // prefix, 16 bytes fill an 18-byte cell, while 17 need 19 bytes and so move up to the 34-byte
  // cell.
  const std::string t16(16, 'a'), t17(17, 'b'), t32(32, 'c'), t33(33, 'd'), t128(128, 'e'), t129(129, 'f');
  const std::string t1024(1024, 'g'), utf8 = "Zürich 東京";
  // The same edge for blobs: 4094 + 2 prefix bytes fill 4096 exactly, 4095 + 2 do not fit and take
  // the 8192-byte cell, and 8190 + 2 fill that one.
  const std::string b0, b4094(4094, '\x01'), b4095(4095, '\x02'), b8190(8190, '\xff');
  const RoundTrip cases[] = {
      {"number zero", 1, false, number_value(kDecimal64Zero)},
      {"number negative", 1, false, number_value(0xB1C0000000000007ull)},
      {"number nan", 1, false, number_value(kDecimal64NaN)},
      {"number infinity", 1, false, number_value(kDecimal64NegativeInfinity)},
      {"id 1", 1, true, id_value(1)},
      {"id max", 1, true, id_value(kMaxRowId)},
      {"bool true", 3, false, bool_value(true)},
      {"bool false", 3, false, bool_value(false)},
      {"text empty", 4, false, bytes_value(ValueKind::text, "")},
      {"string16 full", 4, false, bytes_value(ValueKind::text, t16)},
      {"string16 needs tier 1", 4, false, bytes_value(ValueKind::text, t17)},
      {"string32 full", 5, false, bytes_value(ValueKind::text, t32)},
      {"string32 needs tier 2", 5, false, bytes_value(ValueKind::text, t33)},
      {"string128 full", 6, false, bytes_value(ValueKind::text, t128)},
      {"string128 needs tier 3", 6, false, bytes_value(ValueKind::text, t129)},
      {"string1024 full", 7, false, bytes_value(ValueKind::text, t1024)},
      {"utf-8 text", 5, false, bytes_value(ValueKind::text, utf8)},
      {"date epoch", 8, false, date_value(2440588)},
      {"date before day 0", 8, false, date_value(-5)},
      {"time midnight", 9, false, time_value(0, 0, 0)},
      {"time last second", 9, false, time_value(23, 59, 59)},
      {"datetime", 10, false, datetime_value(ValueKind::datetime, 2460000, 12, 30, 45)},
      {"datetime/ms 999", 11, false, datetime_value(ValueKind::datetime_ms, 2460000, 23, 59, 59, 999)},
      {"datetime/ms 0", 11, false, datetime_value(ValueKind::datetime_ms, 2440588, 0, 0, 0, 0)},
      {"datetime/ns max", 12, false, datetime_value(ValueKind::datetime_ns, 2460000, 1, 2, 3, 999999999)},
      {"geo-point corners", 13, false, geo_value(-90.0, 180.0)},
      {"geo-point", 13, false, geo_value(47.3769, 8.5417)},
      {"geo-point negative zero", 13, false, geo_value(-0.0, -180.0)},
      {"blob empty", 14, false, bytes_value(ValueKind::blob, b0)},
      {"blob 4094 fits 4096", 14, false, bytes_value(ValueKind::blob, b4094)},
      {"blob 4095 needs 8192", 14, false, bytes_value(ValueKind::blob, b4095)},
      {"blob 8190", 14, false, bytes_value(ValueKind::blob, b8190)},
  };
  for (const RoundTrip& c : cases) {
    // An ASSERT that fails ends the whole test, so the trace is what names the case it stopped at.
    SCOPED_TRACE(c.what);
    Schema schema;
    ASSERT_TRUE(new_schema(0, &schema).ok());
    // A bool column before the cell under test moves it off the head.
    const SystemColumnSpec specs[2] = {{"flag", 3, 0, 0, 0, 0}, {c.is_id ? "id" : "v", c.code, 0, 0, 0, 0}};
    Outcome<uint16_t> made = create_table(&schema, "t", kTableKindOrdinary, 0, specs, 2);
    ASSERT_TRUE(made.status.ok());
    const TableRecord& table = *schema_table_by_id(schema, made.value);

    // The layout the value needs: its text tier or the blob bit.
    TextLevelMap levels;
    BlobLevelBits blob_bits = 0;
    if (is_text_code(c.code)) {
      const uint8_t need = text_tier_needed(c.value.payload);
      // A level is recorded only when the text outgrows the column's declared tier. 17 bytes in a
      // code 4 column set tier 1 for column 1; the 14 bytes of the utf-8 case fit code 5 as
      // declared and set nothing. Code 7 is the widest tier, so it has nowhere to grow.
      if (need > text_code_tier(c.code) && c.code != 7) levels.set(1, need);
    }
    // The bit's position is the column's index, so column 1, the cell under test, is bit 1.
    if (c.code == 14 && c.value.payload > kBlobCapacity) blob_bits = uint64_t{1} << 1;
    const uint32_t width = column_cell_width(table, 1, &levels, &blob_bits);
    // The width taken from the table layout must agree with the width computed from the value
    // alone. A result of 0 from prefixed_cell_width_needed marks a type without a length prefix,
    // whose width is fixed by its code.
    ASSERT_EQ(width, prefixed_cell_width_needed(c.code, c.value.payload) != 0
                         ? prefixed_cell_width_needed(c.code, c.value.payload)
                         : type_cell_width(c.code, 0));

    // Filled with a nonzero pattern so that a tail byte the writer leaves untouched shows up as
    // 0xCC in the check below.
    std::vector<uint8_t> cell(width, 0xCC);
    Outcome<uint32_t> put = value_to_cell(c.value, c.code, c.is_id, cell);
    ASSERT_TRUE(put.status.ok()) << static_cast<int>(put.status.code);
    for (size_t i = put.value; i < cell.size(); ++i) ASSERT_EQ(cell[i], 0) << "cell tail must be zero";

    const uint8_t on = 1;
    const uint8_t* values[2] = {&on, cell.data()};
    const uint8_t states[2] = {0, 0};
    // Width, encoding and reading all take the same levels and blob bits. Reading with others
    // would look for cells of different widths than the row was written with.
    const uint32_t row_width = row_image_width(table, &levels, &blob_bits);
    std::vector<uint8_t> row(row_width);
    ASSERT_TRUE(encode_row(row.size(), row.data(), row.size(), table, &levels, values, states, 2, &blob_bits).ok());
    CellView view = read_row_cell(row.size(), row.data(), table, &levels, 1, &blob_bits);
    ASSERT_TRUE(view.status.ok());
    ASSERT_EQ(view.length, width);
    // The flag cell is one byte at offset 18, so column 1 starts at 19 in every case, whatever its
    // type or width.
    ASSERT_EQ(view.data, row.data() + 19);

    if (c.code == 14) {
      // Blobs read as bytes, not as values.
      Outcome<std::span<const uint8_t>> bytes = read_prefixed_cell(std::span<const uint8_t>(view.data, view.length));
      ASSERT_TRUE(bytes.status.ok());
      // The size is that of the content alone, without the two prefix bytes or the zero tail.
      ASSERT_EQ(bytes.value.size(), c.value.payload);
      EXPECT_EQ(std::memcmp(bytes.value.data(), value_bytes(c.value), c.value.payload), 0);
      Outcome<Value> none = cell_to_value(std::span<const uint8_t>(view.data, view.length), c.code, false);
      EXPECT_TRUE(none.status.ok());
      EXPECT_EQ(none.value.kind, ValueKind::none);
    } else {
      Outcome<Value> back = cell_to_value(std::span<const uint8_t>(view.data, view.length), c.code, c.is_id);
      ASSERT_TRUE(back.status.ok());
      EXPECT_TRUE(same_value(back.value, c.value));
      // The value owns no memory: its text lies in the row buffer just past the prefix, so it is
      // usable only while that buffer lives unchanged.
      EXPECT_EQ(back.value.owned, 0);
      if (value_has_bytes(back.value.kind)) {
        EXPECT_EQ(value_bytes(back.value), reinterpret_cast<const char*>(view.data + 2)) << "texts are borrowed";
      }
    }
    schema_free(&schema);
  }
}

// Pins the stored layout, so a change that still round-trips but alters the bytes fails here.
TEST(CellValue, CellBytesAreTheValuesLowPayloadBytes) {
  uint8_t cell[16];
  ASSERT_TRUE(value_to_cell(datetime_value(ValueKind::datetime_ns, 0x01020304, 5, 6, 7, 0x0A0B0C0D), 12, false,
                            std::span<uint8_t>(cell, 11))
                  .status.ok());
  // Four bytes of day, lowest first, then one byte each for hour, minute and second, then four
  // bytes of nanoseconds, lowest first: 4 + 3 + 4 = 11.
  const uint8_t want[11] = {0x04, 0x03, 0x02, 0x01, 5, 6, 7, 0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(std::memcmp(cell, want, 11), 0);
  ASSERT_TRUE(value_to_cell(id_value(0x0012030405060708ull), 1, true, std::span<uint8_t>(cell, 8)).status.ok());
  EXPECT_EQ(cell[0], 0x08);
  // The id's highest nonzero byte, 0x12, lands at index 6 and leaves index 7 zero, because ids
  // stay below 2^53.
  EXPECT_EQ(cell[6], 0x12);
  EXPECT_EQ(cell[7], 0x00);
  ASSERT_TRUE(value_to_cell(geo_value(1.5, -2.25), 13, false, std::span<uint8_t>(cell, 16)).status.ok());
  // Latitude takes the first eight bytes and longitude the next eight.
  EXPECT_EQ(load_f64_le(16, cell, 0), 1.5);
  EXPECT_EQ(load_f64_le(16, cell, 8), -2.25);
  // A bool cell reads true for any byte but 0.
  const uint8_t odd = 0x80;
  Outcome<Value> b = cell_to_value(std::span<const uint8_t>(&odd, 1), 3, false);
  EXPECT_EQ(b.value.kind, ValueKind::boolean);
  // The payload is brought to 1 and does not keep the 0x80, so two true values compare equal
  // whatever byte was stored.
  EXPECT_EQ(b.value.payload, 1u);
}

TEST(CellValue, WriteRefusals) {
  const std::string t1025(1025, 'x'), b8191(8191, 'y'), t17(17, 'z');
  std::vector<uint8_t> big(16384);
  struct Case {
    const char* what;
    Value value;
    uint8_t code;
    bool is_id;
    // The cell offered, cut from the front of the large buffer. Only the last two cases make it
    // too narrow for an otherwise valid write. The oversized text and blob get the widest cell of
    // their type, and must report their own limit rather than buffer_too_small.
    uint32_t width;
    ErrorCode code_out;
  };
  // Besides wrong kinds, the cases take values just past a bound, such as hour 24 or 1000
  // milliseconds. NaN has its own case because it compares false with both bounds, so a plain
  // "below or above" check would let it through.
  const Case cases[] = {
      {"text into number", bytes_value(ValueKind::text, "1"), 1, false, 8, ErrorCode::type_mismatch},
      {"number into id", number_value(kDecimal64Zero), 1, true, 8, ErrorCode::type_mismatch},
      {"id into plain number", id_value(3), 1, false, 8, ErrorCode::type_mismatch},
      {"datetime into datetime/ms", datetime_value(ValueKind::datetime, 1, 0, 0, 0), 11, false, 9,
       ErrorCode::type_mismatch},
      {"anything into a link", bool_value(true), 0, false, 0, ErrorCode::type_mismatch},
      {"anything into big_number", number_value(kDecimal64Zero), 2, false, 16, ErrorCode::type_mismatch},
      {"anything into a vector", number_value(kDecimal64Zero), 15, false, 8192, ErrorCode::type_mismatch},
      {"code 18", number_value(kDecimal64Zero), 18, false, 8, ErrorCode::type_mismatch},
      {"id 0", id_value(0), 1, true, 8, ErrorCode::invalid_argument},
      {"id 2^53", id_value(kMaxRowId + 1), 1, true, 8, ErrorCode::invalid_argument},
      {"hour 24", time_value(24, 0, 0), 9, false, 3, ErrorCode::invalid_value},
      {"minute 60", datetime_value(ValueKind::datetime, 1, 0, 60, 0), 10, false, 7, ErrorCode::invalid_value},
      {"milliseconds 1000", datetime_value(ValueKind::datetime_ms, 1, 0, 0, 0, 1000), 11, false, 9,
       ErrorCode::invalid_value},
      {"nanoseconds 10^9", datetime_value(ValueKind::datetime_ns, 1, 0, 0, 0, 1000000000), 12, false, 11,
       ErrorCode::invalid_value},
      {"latitude past 90", geo_value(90.0001, 0), 13, false, 16, ErrorCode::invalid_value},
      {"longitude past -180", geo_value(0, -180.5), 13, false, 16, ErrorCode::invalid_value},
      {"latitude NaN", geo_value(std::nan(""), 0), 13, false, 16, ErrorCode::invalid_value},
      {"longitude infinite", geo_value(0, std::numeric_limits<double>::infinity()), 13, false, 16,
       ErrorCode::invalid_value},
      {"text over 1024", bytes_value(ValueKind::text, t1025), 7, false, 1026, ErrorCode::too_large},
      {"blob over 8190", bytes_value(ValueKind::blob, b8191), 14, false, 8192, ErrorCode::blob_too_large},
      {"17 bytes into a string16 cell", bytes_value(ValueKind::text, t17), 4, false, 18, ErrorCode::buffer_too_small},
      {"cell narrower than a number", number_value(kDecimal64Zero), 1, false, 7, ErrorCode::buffer_too_small},
  };
  for (const Case& c : cases) {
    // Refilled for each case, so that the check after the call sees only what this call wrote.
    std::fill(big.begin(), big.end(), 0x33);
    Outcome<uint32_t> r = value_to_cell(c.value, c.code, c.is_id, std::span<uint8_t>(big.data(), c.width));
    EXPECT_EQ(r.status.code, c.code_out) << c.what;
    EXPECT_EQ(big[0], 0x33) << c.what << ": a refused value writes nothing";
  }
}

TEST(CellValue, ReadRefusalsAndNones) {
  uint8_t cell[1026] = {};
  // Text prefixes above their tier's room are damage, whatever the tier.
  const struct {
    uint32_t width;
    uint16_t prefix;
    ErrorCode code;
  } texts[] = {{18, 16, ErrorCode::none},           {18, 17, ErrorCode::corrupted}, {34, 33, ErrorCode::corrupted},
               {130, 129, ErrorCode::corrupted},    {1026, 1024, ErrorCode::none},  {1026, 1025, ErrorCode::corrupted},
               {1026, 0xFFFF, ErrorCode::corrupted}};
  for (const auto& t : texts) {
    // Only the prefix changes between cases. The column code stays 4 while the width varies, so
    // the room is judged by the cell's width: a prefix of 17 is damage in 18 bytes, and 1024 is
    // fine in 1026.
    store_u16_le(sizeof cell, cell, 0, t.prefix);
    Outcome<Value> v = cell_to_value(std::span<const uint8_t>(cell, t.width), 4, false);
    EXPECT_EQ(v.status.code, t.code) << t.width << "/" << t.prefix;
    if (t.code != ErrorCode::none) {
      EXPECT_EQ(v.value.kind, ValueKind::none);
    }
  }
  EXPECT_EQ(cell_to_value(std::span<const uint8_t>(cell, 16), 2, false).status.code, ErrorCode::type_mismatch);
  EXPECT_EQ(cell_to_value(std::span<const uint8_t>(cell, 16), 18, false).status.code, ErrorCode::type_mismatch);
  // A datetime cell takes 7 bytes, so 6 is a wrong width; in the next check a single byte cannot
  // even hold the text prefix. Both are bad arguments, not damaged data.
  EXPECT_EQ(cell_to_value(std::span<const uint8_t>(cell, 6), 10, false).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(cell_to_value(std::span<const uint8_t>(cell, 1), 4, false).status.code, ErrorCode::invalid_argument);
  // These codes succeed but yield no value, so a caller has to look at the kind as well as the
  // status. The buffer still starts with the 0xFFFF prefix of the last text case, and code 14 does
  // not report it as damage.
  for (uint8_t code : {uint8_t{0}, uint8_t{14}, uint8_t{15}, uint8_t{16}, uint8_t{17}}) {
    Outcome<Value> v = cell_to_value(std::span<const uint8_t>(cell, 16), code, false);
    EXPECT_TRUE(v.status.ok());
    EXPECT_EQ(v.value.kind, ValueKind::none) << int{code};
  }
  // A missing cell is none, even for a number.
  Outcome<Value> missing = cell_to_value(std::span<const uint8_t>(), 1, false);
  // An empty span differs from a cell of the wrong width: it reads as an absent value with an ok
  // status, not as invalid_argument.
  EXPECT_TRUE(missing.status.ok());
  EXPECT_EQ(missing.value.kind, ValueKind::none);
}

}  // namespace
}  // namespace zeq
