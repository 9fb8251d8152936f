/*
 * Pins down the row image: an 18-byte head with a summary byte and two-bit cell states, followed
 * by the cells in column order. Tests build a table with OneTable, derive widths and offsets from
 * the text levels and blob bits, encode with encode_row and read back with read_row_cell. Writer
 * and reader must be given the same levels and bits, or offsets shift and cells seem to run past
 * the row. reference_row takes its widths and offsets from the library, so errors in those are
 * caught by the tests that compare with literal numbers. The last test covers the page head, which
 * stores the levels and bits for the page's rows.
 */
#include "schema/row_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/le_fields.h"
#include "schema/schema.h"

namespace zeq {
namespace {

// A schema holding one table of the given column codes (flags per column
// optional), built through the descriptor rules.
struct OneTable {
  // Released by the destructor, so a record obtained through table() must not outlive the
  // OneTable.
  Schema schema;
  uint16_t id = 0;

  OneTable(uint8_t kind, const std::vector<uint8_t>& codes, const std::vector<uint8_t>& flags = {}) {
    EXPECT_TRUE(new_schema(0, &schema).ok());
    std::vector<SystemColumnSpec> specs;
    std::vector<std::string> names;
    // The specs keep bare c_str() pointers, so the names are completed in their own loop and stay
    // in place until create_table has run.
    names.reserve(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      names.push_back(codes[i] == 0 ? "c" + std::to_string(i) + "_link" : "c" + std::to_string(i));
    }
    for (size_t i = 0; i < codes.size(); ++i) {
      // A flags list shorter than codes is padded with 0, so a test need only list flags up to the
      // last column that has one.
      specs.push_back({names[i].c_str(), codes[i], i < flags.size() ? flags[i] : uint8_t{0}, 1, 0, 0});
    }
    Outcome<uint16_t> made = create_table(&schema, "t", kind, 0, specs.data(), static_cast<uint16_t>(specs.size()));
    EXPECT_TRUE(made.status.ok()) << static_cast<int>(made.status.code);
    id = made.value;
  }
  ~OneTable() { schema_free(&schema); }
  const TableRecord& table() const { return *schema_table_by_id(schema, id); }
};

TEST(ColumnTypes, CellWidthsByCodeAndLevel) {
  struct Case {
    uint8_t code, level;
    uint16_t width;
  };
  // Text widths are a two-byte prefix plus 16, 32, 128 or 1024 bytes. A level can widen a text
  // cell but not narrow it: code 6 at level 1 stays at 130, not 34. Levels above 3 act as 3, and
  // for a blob any level above 0 shown here gives 8192.
  const Case cases[] = {
      {0, 0, 0},     {1, 0, 8},     {2, 0, 16},    {3, 0, 1},     {4, 0, 18},    {4, 1, 34},     {4, 2, 130},
      {4, 3, 1026},  {4, 9, 1026},  {5, 0, 34},    {5, 2, 130},   {6, 0, 130},   {6, 1, 130},    {6, 3, 1026},
      {7, 0, 1026},  {8, 0, 4},     {9, 0, 3},     {10, 0, 7},    {11, 0, 9},    {12, 0, 11},    {13, 0, 16},
      {14, 0, 4096}, {14, 1, 8192}, {14, 3, 8192}, {15, 0, 8192}, {16, 0, 8192}, {17, 0, 16384}, {17, 3, 16384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_cell_width(c.code, c.level), c.width) << "code " << int{c.code} << " level " << int{c.level};
  }
  EXPECT_STREQ(column_type_name(6), "text");
  EXPECT_STREQ(column_type_name(11), "datetime/ms");
  EXPECT_STREQ(column_type_name(13), "geo-point");
  EXPECT_STREQ(column_type_name(18), "unknown");
}

TEST(RowImage, LinkAndComputedColumnsTakeNoBytes) {
  OneTable t(kTableKindOrdinary, {0, 1}, {0, kColumnFlagComputed});
  // 18 is the head alone, as neither column adds a cell.
  EXPECT_EQ(row_image_width(t.table(), nullptr, nullptr), 18u);
  EXPECT_EQ(column_cell_width(t.table(), 1, nullptr, nullptr), 0u);
  // A computed column still reports its code's width when read.
  uint8_t row[18] = {};
  CellView v = read_row_cell(sizeof row, row, t.table(), nullptr, 1, nullptr);
  ASSERT_TRUE(v.status.ok());
  // The two widths differ on purpose: column_cell_width reports stored bytes, here 0, while the
  // view reports the width of the type.
  EXPECT_EQ(v.width, 8u);
  EXPECT_EQ(v.data, nullptr);
}

TEST(RowImage, LayoutWidensTextAndBlobCellsOnly) {
  // string16, string1024, blob, number
  OneTable t(kTableKindOrdinary, {4, 7, 14, 1});
  TextLevelMap levels;
  levels.set(0, 2);
  levels.set(1, 1);  // ignored: string1024 is always tier 3
  EXPECT_EQ(levels.get(0), 2);
  EXPECT_EQ(column_cell_width(t.table(), 0, &levels, nullptr), 130u);
  // Without a map the cell has its level 0 width.
  EXPECT_EQ(column_cell_width(t.table(), 0, nullptr, nullptr), 18u);
  EXPECT_EQ(column_cell_width(t.table(), 1, &levels, nullptr), 1026u);
  // Blob bits are indexed by column number, not by a count of blobs, so the blob in column 2 uses
  // bit 2.
  const BlobLevelBits wide = uint64_t{1} << 2;
  EXPECT_EQ(column_cell_width(t.table(), 2, nullptr, &wide), 8192u);
  EXPECT_EQ(column_cell_width(t.table(), 2, nullptr, nullptr), 4096u);
  EXPECT_EQ(row_image_width(t.table(), &levels, &wide), 18u + 130 + 1026 + 8192 + 8);
  // An offset is the head plus the widths of all earlier cells, so widening one cell moves every
  // cell after it.
  EXPECT_EQ(cell_offset(t.table(), 3, &levels, &wide), 18u + 130 + 1026 + 8192);
  EXPECT_EQ(cell_offset(t.table(), 0, &levels, &wide), 18u);
}

TEST(RowImage, WidestRowFitsAPage) {
  // 8 vectors of the widest kind, 4 blobs and 52 texts at tier 3.
  std::vector<uint8_t> codes(64, 4);
  // The sum is 18 + 8 * 16384 + 4 * 8192 + 52 * 1026 = 217210 bytes. The constant has to equal
  // this exactly, and a page's 262080 row bytes then hold one such row.
  std::fill(codes.begin(), codes.begin() + 8, uint8_t{17});
  std::fill(codes.begin() + 8, codes.begin() + 12, uint8_t{14});
  OneTable t(kTableKindOrdinary, codes);
  TextLevelMap top;
  for (uint32_t i = 0; i < 64; ++i) top.set(i, 3);
  const BlobLevelBits all = ~uint64_t{0};
  EXPECT_EQ(row_image_width(t.table(), &top, &all), kMaxRowImageWidth);
  EXPECT_GE(page_row_capacity(kMaxRowImageWidth), 1u);
}

TEST(RowImage, ValueSummaryOfTheHead) {
  // column 0 carries flag 0x01, column 1 does not
  OneTable t(kTableKindOrdinary, {1, 1}, {kColumnFlagSummary, 0});
  struct Case {
    uint8_t s0, s1, summary;
  };
  // Summary 1 needs a value in the flagged column and neither a value nor state 1 in the other.
  // State 1 gives 2 even in the flagged column, as {1, 2} shows, and state 3 counts as nothing
  // held.
  const Case cases[] = {{2, 2, 0}, {0, 2, 1}, {0, 0, 2}, {2, 0, 2}, {1, 2, 2}, {0, 1, 2}, {3, 3, 0}};
  uint8_t n[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t* values[2] = {n, n};
  for (const Case& c : cases) {
    const uint8_t states[2] = {c.s0, c.s1};
    uint8_t row[34];
    ASSERT_TRUE(encode_row(sizeof row, row, sizeof row, t.table(), nullptr, values, states, 2, nullptr).ok());
    EXPECT_EQ(row[1], c.summary) << int{c.s0} << "," << int{c.s1};
    EXPECT_EQ(row[0], 0);
    // 0xA0 is the empty state of the absent columns 2 and 3, which share this byte. States {0, 1}
    // therefore give 0xA4.
    EXPECT_EQ(row[2], static_cast<uint8_t>(0xA0 | c.s0 | (c.s1 << 2)));
    for (int b = 3; b < 18; ++b) EXPECT_EQ(row[b], 0xAA);
  }
}

TEST(RowImage, SixtyFourColumnsUseEveryStateByte) {
  OneTable t(kTableKindOrdinary, std::vector<uint8_t>(64, 3));
  std::vector<uint8_t> states(64, 2);
  states[60] = 0;
  states[61] = 1;
  states[62] = 3;
  states[63] = 0;
  // Column 60 is in state 0 with a null value pointer, which the encoder accepts.
  std::vector<const uint8_t*> values(64, nullptr);
  const uint8_t yes = 1;
  values[63] = &yes;
  const uint32_t width = row_image_width(t.table(), nullptr, nullptr);
  ASSERT_EQ(width, 18u + 64);
  std::vector<uint8_t> row(width);
  ASSERT_TRUE(encode_row(width, row.data(), width, t.table(), nullptr, values.data(), states.data(), 64, nullptr).ok());
  // The last state byte holds columns 60 to 63, lowest bits first: 0 + 4 + 48 + 0 = 0x34.
  EXPECT_EQ(row[17], static_cast<uint8_t>(0 | (1 << 2) | (3 << 4) | (0 << 6)));
  EXPECT_EQ(cell_state(16, row.data() + 2, 61), CellState::none);
  EXPECT_EQ(cell_state(16, row.data() + 2, 62), CellState::read_as_empty);
  EXPECT_EQ(cell_state(16, row.data() + 2, 5), CellState::empty);
  CellView v = read_row_cell(width, row.data(), t.table(), nullptr, 63, nullptr);
  ASSERT_TRUE(v.status.ok());
  ASSERT_NE(v.data, nullptr);
  // Each boolean takes one byte, so column 63 is at offset 81, the last byte of the 82-byte row.
  EXPECT_EQ(v.data - row.data(), 18 + 63);
  EXPECT_EQ(v.data[0], 1);
}

TEST(RowImage, ReadingCellsThatHoldNoValue) {
  OneTable t(kTableKindOrdinary, {1, 6, 0});
  const uint8_t states[3] = {1, 2, 2};
  uint8_t row[18 + 8 + 130];
  // The values array itself may be null here because no column is in state 0.
  ASSERT_TRUE(encode_row(sizeof row, row, sizeof row, t.table(), nullptr, nullptr, states, 3, nullptr).ok());
  for (uint16_t c = 0; c < 3; ++c) {
    CellView v = read_row_cell(sizeof row, row, t.table(), nullptr, c, nullptr);
    ASSERT_TRUE(v.status.ok());
    EXPECT_EQ(v.length, 0u);
    EXPECT_EQ(v.data, nullptr);
  }
  // Width describes the column rather than the value, so it is reported even when length is 0 and
  // data is null.
  EXPECT_EQ(read_row_cell(sizeof row, row, t.table(), nullptr, 0, nullptr).width, 8u);
  EXPECT_EQ(read_row_cell(sizeof row, row, t.table(), nullptr, 1, nullptr).width, 130u);
  EXPECT_EQ(read_row_cell(sizeof row, row, t.table(), nullptr, 2, nullptr).width, 0u);
  EXPECT_EQ(read_row_cell(sizeof row, row, t.table(), nullptr, 0, nullptr).state, CellState::none);
}

TEST(RowImage, ReadRowCellRefusals) {
  OneTable t(kTableKindOrdinary, {1, 4});
  uint8_t row[18 + 8 + 18];
  const uint8_t states[2] = {0, 0};
  uint8_t number[8] = {};
  uint8_t text[4] = {2, 0, 'h', 'i'};
  const uint8_t* values[2] = {number, text};
  ASSERT_TRUE(encode_row(sizeof row, row, sizeof row, t.table(), nullptr, values, states, 2, nullptr).ok());
  const TextLevelMap* no_map = nullptr;
  const BlobLevelBits* no_bits = nullptr;

  // 17 bytes cannot hold the head. This, a column index past the end and a null row count as
  // caller errors, whereas a cell running past the row is reported as corrupted.
  EXPECT_EQ(read_row_cell(17, row, t.table(), no_map, 0, no_bits).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(read_row_cell(sizeof row, row, t.table(), no_map, 2, no_bits).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(read_row_cell(sizeof row, nullptr, t.table(), no_map, 0, no_bits).status.code, ErrorCode::invalid_argument);
  // A row cut inside the text cell, and a layout that widens the cell past the row.
  EXPECT_EQ(read_row_cell(sizeof row - 1, row, t.table(), no_map, 1, no_bits).status.code, ErrorCode::corrupted);
  // Only the requested cell has to fit. The remaining 26 bytes end exactly after column 0, so it
  // can be read although column 1 is gone.
  EXPECT_TRUE(read_row_cell(sizeof row - 18, row, t.table(), no_map, 0, no_bits).status.ok());
  TextLevelMap wide;
  // Tier 3 makes the text cell end at 26 + 1026 = 1052, far past the 44 bytes of the row.
  wide.set(1, 3);
  EXPECT_EQ(read_row_cell(sizeof row, row, t.table(), &wide, 1, no_bits).status.code, ErrorCode::corrupted);
  // Layout spans straight from a page head; a span too short for the column.
  uint8_t head[64] = {};
  // Offsets 6 and 22 are where the page head keeps its 16 level bytes and 8 blob-bit bytes. All
  // zeros there mean the narrowest layout, the one this row was written with.
  EXPECT_TRUE(read_row_cell(sizeof row, row, t.table(), std::span<const uint8_t>(head + 6, 16), 1,
                            std::span<const uint8_t>(head + 22, 8))
                  .status.ok());
  // Empty spans are accepted and act like absent maps, unlike a span that is present but too
  // short.
  EXPECT_EQ(read_row_cell(sizeof row, row, t.table(), std::span<const uint8_t>(head + 6, 0), 1,
                          std::span<const uint8_t>())
                .status.code,
            ErrorCode::none);
  // At two bits per column, 4 level bytes cover only columns 0 to 15. Column 39 would need byte 9,
  // so the read is refused instead of assuming a level.
  OneTable many(kTableKindOrdinary, std::vector<uint8_t>(40, 4));
  std::vector<uint8_t> long_row(row_image_width(many.table(), nullptr, nullptr));
  EXPECT_EQ(read_row_cell(long_row.size(), long_row.data(), many.table(), std::span<const uint8_t>(head + 6, 4), 39,
                          std::span<const uint8_t>())
                .status.code,
            ErrorCode::invalid_argument);
}

TEST(RowImage, ComputedColumnNeverHandsOutItsNeighboursBytes) {
  OneTable t(kTableKindOrdinary, {1, 1}, {kColumnFlagComputed, 0});
  uint8_t row[18 + 8] = {};
  std::memset(row + 2, 0xAA, 16);
  row[2] = 0x00;  // a damaged head: both columns say they hold a value
  std::memset(row + 18, 0x5A, 8);
  CellView computed = read_row_cell(sizeof row, row, t.table(), nullptr, 0, nullptr);
  ASSERT_TRUE(computed.status.ok());
  EXPECT_EQ(computed.state, CellState::value);
  // The computed column's offset is also 18, because it takes no bytes. A pointer there would
  // expose column 1's value, so data must be null whatever the state claims.
  EXPECT_EQ(computed.data, nullptr);
  CellView stored = read_row_cell(sizeof row, row, t.table(), nullptr, 1, nullptr);
  ASSERT_NE(stored.data, nullptr);
  EXPECT_EQ(stored.data - row, 18);
}

TEST(RowImage, EncodeRowRefusesInconsistentArguments) {
  OneTable t(kTableKindOrdinary, {1, 4});
  const uint32_t width = 18 + 8 + 18;
  std::vector<uint8_t> out(64);
  const uint8_t states[2] = {0, 0};
  const uint8_t bad_state[2] = {0, 4};
  uint8_t number[8] = {};
  uint8_t long_text[20] = {17, 0};
  // A null value in state 0 is allowed, so it is not what causes the refusals that use this array.
  const uint8_t* values[2] = {number, nullptr};
  const uint8_t* too_long[2] = {number, long_text};
  struct Case {
    const char* what;
    uint64_t capacity, length;
    const uint8_t* states;
    uint16_t count;
    const uint8_t* const* values;
  };
  // Every row differs from a valid call in one respect. The capacity case checks length against
  // the real buffer size, the output case checks it against the row's width.
  const Case cases[] = {
      {"no states", 64, width, nullptr, 2, values},
      {"length 17", 64, 17, states, 2, values},
      {"capacity below length", width - 1, width, states, 2, values},
      {"state count", 64, width, states, 1, values},
      {"state above 3", 64, width, bad_state, 2, values},
      {"output below row width", 64, width - 1, states, 2, values},
      {"text longer than its cell", 64, width, states, 2, too_long},
  };
  for (const Case& c : cases) {
    // Refilled for each case, so a write in one case cannot affect the check of the next.
    std::fill(out.begin(), out.end(), 0x77);
    EXPECT_EQ(
        encode_row(c.capacity, out.data(), c.length, t.table(), nullptr, c.values, c.states, c.count, nullptr).code,
        ErrorCode::internal_error)
        << c.what;
    // An encoded row has 0 in its first byte, so a surviving 0x77 shows that the head was not
    // started.
    EXPECT_EQ(out[0], 0x77) << c.what << ": nothing may be written";
  }
  // The same text fits once the layout widens the cell.
  TextLevelMap wider;
  // Level 1 gives a 34-byte cell with room for 32 bytes, so the 17-byte text fits, and the row
  // becomes 18 + 8 + 34 = 60 bytes.
  wider.set(1, 1);
  const uint32_t w2 = row_image_width(t.table(), &wider, nullptr);
  EXPECT_TRUE(encode_row(64, out.data(), w2, t.table(), &wider, too_long, states, 2, nullptr).ok());
  // The text's prefix follows the head and the 8-byte number, at 18 + 8 = 26.
  EXPECT_EQ(load_u16_le(64, out.data(), 26), 17u);
}

TEST(RowImage, VectorCellsCopyTheirWholeWidth) {
  OneTable t(kTableKindOrdinary, {15, 16, 17, 3});
  std::vector<uint8_t> f16(8192), f32(8192), f32_4k(16384);
  // The three fills use different steps, so a vector copied from the wrong source or to a shifted
  // offset does not compare equal.
  for (size_t i = 0; i < f16.size(); ++i) f16[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < f32.size(); ++i) f32[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t i = 0; i < f32_4k.size(); ++i) f32_4k[i] = static_cast<uint8_t>(i * 31 + 5);
  const uint8_t yes = 1;
  const uint8_t* values[4] = {f16.data(), f32.data(), f32_4k.data(), &yes};
  const uint8_t states[4] = {0, 0, 0, 0};
  const uint32_t width = row_image_width(t.table(), nullptr, nullptr);
  ASSERT_EQ(width, 18u + 8192 + 8192 + 16384 + 1);
  std::vector<uint8_t> row(width);
  ASSERT_TRUE(encode_row(width, row.data(), width, t.table(), nullptr, values, states, 4, nullptr).ok());
  const std::vector<uint8_t>* expect[3] = {&f16, &f32, &f32_4k};
  for (uint16_t c = 0; c < 3; ++c) {
    CellView v = read_row_cell(width, row.data(), t.table(), nullptr, c, nullptr);
    ASSERT_TRUE(v.status.ok());
    ASSERT_EQ(v.length, expect[c]->size());
    EXPECT_EQ(std::memcmp(v.data, expect[c]->data(), v.length), 0) << c;
  }
  // The boolean sits right behind 32768 bytes of vectors, so it also shows that the vector cells
  // did not overrun.
  EXPECT_EQ(row[width - 1], 1);
}

// The row image written byte by byte from the widths and offsets, for
// comparison with the encoder: zeros, the summary, the states, and for each
// stored value its fixed width or its prefix and bytes.
std::vector<uint8_t> reference_row(const TableRecord& t, const TextLevelMap& levels, BlobLevelBits bits,
                                   const uint8_t* const* values, const uint8_t* states, uint64_t length) {
  // length may exceed the row's width. The surplus stays zero, which is what the encoder must
  // leave in the tail.
  std::vector<uint8_t> row(length, 0);
  bool mixed = false;
  bool flagged = false;
  std::memset(row.data() + 2, 0xAA, 16);
  for (uint16_t c = 0; c < t.column_count; ++c) {
    // States are not masked, so they must be 0 to 3. A larger one would spill into the next
    // column's pair.
    row[2 + c / 4] = static_cast<uint8_t>((row[2 + c / 4] & ~(3u << (2 * (c % 4)))) | (states[c] << (2 * (c % 4))));
    if (states[c] == 1) mixed = true;
    if (states[c] == 0) ((t.columns[c].flags & kColumnFlagSummary) != 0 ? flagged : mixed) = true;
    const uint32_t w = column_cell_width(t, c, &levels, &bits);
    if (w == 0 || states[c] != 0 || values[c] == nullptr) continue;
    const uint8_t code = t.columns[c].type;
    const bool prefixed = (code >= 4 && code <= 7) || code == 14;
    // Only the prefix and the bytes it announces are copied, so whatever the source holds beyond
    // them must not reach the row.
    const uint32_t n = prefixed ? 2u + load_u16_le(2, values[c], 0) : w;
    std::memcpy(row.data() + cell_offset(t, c, &levels, &bits), values[c], n);
  }
  row[1] = mixed ? kRowSummaryMixed : flagged ? kRowSummaryFlagged : kRowSummaryEmpty;
  return row;
}

// Every kind of cell under a widened layout, into an output that holds
// other bytes and runs past the row: the encoder leaves exactly the
// reference's bytes, padding and tail zeroed.
TEST(RowImage, EncodedRowsAreTheirCellsAndZerosWhateverTheOutputHeld) {
  const std::vector<uint8_t> codes = {1, 3, 4, 5, 6, 7, 8, 9, 0, 10, 11, 12, 13, 14, 4};
  OneTable t(kTableKindOrdinary, codes, {kColumnFlagSummary, 0, kColumnFlagSummary});
  const TableRecord& table = t.table();
  TextLevelMap levels;
  // These widen column 2 to 34 bytes and column 14 to 130, and the bit below widens the blob in
  // column 13 to 8192.
  levels.set(2, 1);
  levels.set(14, 2);
  const BlobLevelBits bits = BlobLevelBits{1} << 13;
  const uint32_t width = row_image_width(table, &levels, &bits);
  std::vector<std::vector<uint8_t>> cells(codes.size());
  for (size_t c = 0; c < codes.size(); ++c) {
    const uint32_t w = column_cell_width(table, static_cast<uint16_t>(c), &levels, &bits);
    // At least two bytes are kept so that the link and the boolean have a usable buffer. The
    // encoder may take only the cell's own width from it.
    cells[c].resize(std::max<uint32_t>(w, 2));
    // Text buffers are filled past the length set later, so an encoder that copied whole cells
    // would leave pattern bytes where zeros belong.
    for (size_t i = 0; i < cells[c].size(); ++i) cells[c][i] = static_cast<uint8_t>(0x31 + c * 7 + i);
  }
  // Texts and the blob: one at the cell's full length, one empty, the rest short.
  auto prefix = [&](size_t c, uint32_t n) { store_u16_le(2, cells[c].data(), 0, static_cast<uint16_t>(n)); };
  // 34 - 2 = 32, the longest text this cell can take.
  prefix(2, column_cell_width(table, 2, &levels, &bits) - 2);
  prefix(3, 0);
  prefix(4, 5);
  prefix(5, 300);
  prefix(13, 4000);
  prefix(14, 11);
  struct Case {
    const char* name;
    uint8_t state[15];
    bool drop_values;
  };
  // Together the cases use all four states and all three summaries. In "only flagged" just columns
  // 0 and 2 hold values, and both carry the summary flag.
  const Case cases[] = {
      {"every value", {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, false},
      {"nothing", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, false},
      {"nones and empties", {1, 3, 2, 1, 0, 3, 2, 0, 2, 1, 0, 2, 3, 0, 1}, false},
      {"only flagged", {0, 2, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, false},
      {"values without bytes", {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, true},
  };
  std::vector<const uint8_t*> values(codes.size());
  for (const Case& c : cases) {
    // Odd columns lose their bytes but keep state 0, so they still count in the summary while
    // their cells stay zero.
    for (size_t i = 0; i < codes.size(); ++i) values[i] = c.drop_values && i % 2 == 1 ? nullptr : cells[i].data();
    const uint64_t length = width + 40;
    const std::vector<uint8_t> expect = reference_row(table, levels, bits, values.data(), c.state, length);
    std::vector<uint8_t> out(length, 0xEE);
    ASSERT_TRUE(encode_row(length, out.data(), length, table, &levels, values.data(), c.state,
                           static_cast<uint16_t>(codes.size()), &bits)
                    .ok())
        << c.name;
    EXPECT_EQ(out, expect) << c.name;
  }
}

TEST(RowImage, PrefixedCellsNeverReadPastTheirCell) {
  uint8_t cell[18] = {};
  store_u16_le(sizeof cell, cell, 0, 16);
  Outcome<std::span<const uint8_t>> ok = read_prefixed_cell(std::span<const uint8_t>(cell, sizeof cell));
  ASSERT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.value.size(), 16u);
  // The result points into the cell just past the prefix, so it is usable only as long as the
  // cell's memory is.
  EXPECT_EQ(ok.value.data(), cell + 2);
  store_u16_le(sizeof cell, cell, 0, 17);
  EXPECT_EQ(read_prefixed_cell(std::span<const uint8_t>(cell, sizeof cell)).status.code, ErrorCode::corrupted);
  store_u16_le(sizeof cell, cell, 0, 0xFFFF);
  // The largest prefix guards against wrapping: 2 + 0xFFFF in 16 bits would be 1 and seem to fit.
  EXPECT_EQ(read_prefixed_cell(std::span<const uint8_t>(cell, sizeof cell)).status.code, ErrorCode::corrupted);
  // One byte cannot hold the prefix, which is a caller error, while an empty span, as an absent
  // value yields, is accepted.
  EXPECT_EQ(read_prefixed_cell(std::span<const uint8_t>(cell, 1)).status.code, ErrorCode::invalid_argument);
  EXPECT_TRUE(read_prefixed_cell(std::span<const uint8_t>()).status.ok());
}

TEST(RowImage, DataPageHeadRoundTrip) {
  std::vector<uint8_t> page(262144, 0xEE);
  DataPageHead head;
  head.rows = 1234;
  head.stride = 212;
  head.levels.set(0, 3);
  head.levels.set(63, 2);
  // The lowest and highest bits are both set, so a truncated or wrongly ordered store of the 64
  // bits is noticed.
  head.blob_bits = 0x8000000000000001ull;
  head.check_word = 0x0102030405060708ull;
  head.page_number = 77;
  head.owner = 9;
  head.kind = 1;
  ASSERT_TRUE(write_data_page_head(page, head));
  EXPECT_EQ(load_u16_le(page.size(), page.data(), 0), 1234u);
  EXPECT_EQ(load_u32_le(page.size(), page.data(), 2), 212u);
  EXPECT_EQ(page[6], 3);
  // Column 63 is the last pair of the 16 level bytes: byte 6 + 15 = 21, bits 6 and 7.
  EXPECT_EQ(page[21], 2 << 6);
  EXPECT_EQ(load_u64_le(page.size(), page.data(), 22), head.blob_bits);
  EXPECT_EQ(load_u64_le(page.size(), page.data(), 30), head.check_word);
  EXPECT_EQ(load_u32_le(page.size(), page.data(), 46), 77u);
  EXPECT_EQ(load_u16_le(page.size(), page.data(), 50), 9u);
  EXPECT_EQ(page[52], 1);
  // The page started as 0xEE, so the gaps between and after the fields must be written as zeros
  // and not skipped.
  for (int b = 38; b < 46; ++b) EXPECT_EQ(page[b], 0);
  for (int b = 53; b < 64; ++b) EXPECT_EQ(page[b], 0);
  // Rows start at byte 64, and writing the head must not touch them.
  EXPECT_EQ(page[64], 0xEE);
  DataPageHead back;
  ASSERT_TRUE(read_data_page_head(page, &back));
  EXPECT_EQ(back.rows, head.rows);
  EXPECT_EQ(back.stride, head.stride);
  EXPECT_EQ(std::memcmp(back.levels.bytes, head.levels.bytes, 16), 0);
  EXPECT_EQ(back.blob_bits, head.blob_bits);
  EXPECT_EQ(back.page_number, 77u);
  EXPECT_FALSE(read_data_page_head(std::span<const uint8_t>(page.data(), 63), &back));
  // 262080 is the 262144-byte page less its 64-byte head. At stride 212 that gives 1236 rows, and
  // the part left over is unused.
  EXPECT_EQ(page_row_capacity(212), 262080u / 212);
  // Stride 0 has to be caught before the division and yields no rows.
  EXPECT_EQ(page_row_capacity(0), 0u);
}

}  // namespace
}  // namespace zeq
