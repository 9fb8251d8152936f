// Encoding a row under a held plan against the row image's own rules: every
// byte of the output is the value's bytes, its cell's zeros or the head, and
// nothing an earlier row left in the slot shows through.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"

namespace zeq {
namespace {

// Owns a schema with a single ordinary table, which the destructor releases. table() looks the
// record up by id on each call, and the reference it returns must not be used after the Table is
// gone. flags is indexed for every code, so it needs at least as many entries as codes.
struct Table {
  Schema schema;
  uint16_t id = 0;

  Table(const std::vector<uint8_t>& codes, const std::vector<uint8_t>& flags) {
    EXPECT_TRUE(new_schema(0, &schema).ok());
    std::vector<std::string> names;
    // All names are built before any spec takes a c_str() pointer, because growing the vector
    // could move short strings and leave such pointers dangling.
    for (size_t i = 0; i < codes.size(); ++i) names.push_back("c" + std::to_string(i) + (codes[i] == 0 ? "_link" : ""));
    std::vector<SystemColumnSpec> specs;
    for (size_t i = 0; i < codes.size(); ++i) specs.push_back({names[i].c_str(), codes[i], flags[i], 1, 0, 0});
    Outcome<uint16_t> made = create_table(&schema, "t", kTableKindOrdinary, 0, specs.data(),
                                          static_cast<uint16_t>(specs.size()));
    EXPECT_TRUE(made.status.ok());
    id = made.value;
  }
  ~Table() { schema_free(&schema); }
  const TableRecord& table() const { return *schema_table_by_id(schema, id); }
};

// A prefixed cell starts with a 16-bit little-endian length, so its value may be shorter than the
// cell. Any other cell is copied at its full width.
bool prefixed(uint8_t code) { return is_text_code(code) || code == code_of(ColumnType::blob); }

// The row as the format describes it, built from the width functions alone.
std::vector<uint8_t> expected_row(const TableRecord& t, const TextLevelMap& levels, BlobLevelBits bits,
                                  const std::vector<const uint8_t*>& values, const std::vector<uint8_t>& states) {
  // The zero fill is what makes padding after a short text, and a cell whose value has no bytes,
  // come out as zeros.
  std::vector<uint8_t> row(row_image_width(t, &levels, &bits), 0);
  bool any_plain = false;
  bool any_flagged = false;
  for (uint16_t c = 0; c < t.column_count; ++c) {
    // State 1 counts as plain even in a flagged column, while a value counts as flagged or plain
    // by its column's flag. State 2 touches neither bool.
    if (states[c] == 1) any_plain = true;
    if (states[c] == 0) ((t.columns[c].flags & kColumnFlagSummary) != 0 ? any_flagged : any_plain) = true;
  }
  // One plain column outweighs any number of flagged ones, so the flagged summary appears only
  // when nothing plain was seen.
  row[kRowSummaryOffset] = any_plain ? kRowSummaryMixed : any_flagged ? kRowSummaryFlagged : kRowSummaryEmpty;
  // 0xAA is state 2 in all four two-bit slots of a byte, so slots past the last column read as
  // empty.
  std::memset(row.data() + kRowStatesOffset, 0xAA, kRowStatesBytes);
  for (uint16_t c = 0; c < t.column_count; ++c) {
    uint8_t& b = row[kRowStatesOffset + c / 4];
    // The old pair must be cleared first, since 0xAA already has a bit set there. Column 5 lives
    // in byte 1, bits 2 and 3: 0xAA becomes 0xA2, and state 1 then gives 0xA6.
    b = static_cast<uint8_t>((b & ~(3u << (2 * (c % 4)))) | (unsigned{states[c]} << (2 * (c % 4))));
    const uint32_t w = column_cell_width(t, c, &levels, &bits);
    // Width 0 covers links and computed columns, which own no bytes in the row.
    if (w == 0 || states[c] != 0 || values[c] == nullptr) continue;
    const uint32_t n = prefixed(t.columns[c].type) ? 2u + load_u16_le(2, values[c], 0) : w;
    std::memcpy(row.data() + cell_offset(t, c, &levels, &bits), values[c], n);
  }
  return row;
}

TEST(RowEncode, PlannedRowsMatchTheFormatOverAnyOldSlot) {
  // number, text (tiered), text1024, boolean, blob, link, computed number,
  // a summary-flagged number, date, short text
  const std::vector<uint8_t> codes = {1, 6, 7, 3, 14, 0, 1, 1, 9, 4};
  const std::vector<uint8_t> flags = {0, 0, 0, 0, 0, 0, kColumnFlagComputed, kColumnFlagSummary, 0, 0};
  Table made(codes, flags);
  const TableRecord& t = made.table();
  // The fixed seed gives the same sequence of rows on each run, so a failing round can be
  // reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    TextLevelMap levels;
    levels.set(1, static_cast<uint8_t>(random() % 4));
    levels.set(9, static_cast<uint8_t>(random() % 4));
    const BlobLevelBits bits = random() % 2 == 0 ? 0 : BlobLevelBits{1} << 4;
    const RowCellPlan* held = row_cell_plan(t, levels, bits);
    ASSERT_NE(held, nullptr);
    // The plan is copied out, so the encoding below does not depend on what happens to the storage
    // behind the returned pointer.
    const RowCellPlan plan = *held;
    std::vector<std::vector<uint8_t>> cells(codes.size());
    std::vector<const uint8_t*> values(codes.size(), nullptr);
    std::vector<uint8_t> states(codes.size(), 2);
    for (uint16_t c = 0; c < codes.size(); ++c) {
      states[c] = static_cast<uint8_t>(random() % 3);
      if (states[c] != 0 || random() % 9 == 0) continue;  // a value state may come without bytes
      const uint32_t w = column_cell_width(t, c, &levels, &bits);
      if (prefixed(codes[c])) {
        // The remainder runs from 0 to w - 2, so a text can be empty or fill its cell exactly: an
        // 18-byte cell gets 0 to 16 bytes.
        const uint32_t n = w < 2 ? 0 : static_cast<uint32_t>(random() % (w - 1));
        cells[c].resize(2 + n);
        store_u16_le(2, cells[c].data(), 0, static_cast<uint16_t>(n));
        for (uint32_t i = 0; i < n; ++i) cells[c][2 + i] = static_cast<uint8_t>('a' + random() % 26);
      } else {
        // Columns without a cell still get 8 random bytes, which must not turn up anywhere in the
        // row.
        cells[c].resize(w == 0 ? 8 : w);
        for (uint8_t& b : cells[c]) b = static_cast<uint8_t>(random());
      }
      values[c] = cells[c].data();
    }
    const std::vector<uint8_t> want = expected_row(t, levels, bits, values, states);
    // A slot wider than the row and full of an old row's bytes.
    std::vector<uint8_t> slot(want.size() + 24, 0xC3);
    ASSERT_TRUE(encode_row_planned(slot.size(), slot.data(), slot.size(), t, plan, row_cell_kinds(t), values.data(),
                                   states.data(), t.column_count)
                    .ok());
    // The encoder is given the whole slot as its output length, so the 24 bytes past the row must
    // be zeroed too.
    std::vector<uint8_t> wide = want;
    wide.resize(slot.size(), 0);
    ASSERT_EQ(slot, wide) << "round " << round;
    // The general encoder writes the same bytes.
    std::vector<uint8_t> plain(slot.size(), 0x5A);
    ASSERT_TRUE(encode_row(plain.size(), plain.data(), plain.size(), t, &levels, values.data(), states.data(),
                           t.column_count, &bits)
                    .ok());
    ASSERT_EQ(plain, wide) << "round " << round;
  }
}

TEST(RowEncode, RefusalsWriteNothing) {
  Table made({1, 4, 14}, {0, 0, 0});
  const TableRecord& t = made.table();
  const RowCellPlan plan = *row_cell_plan(t, TextLevelMap{}, 0);
  uint8_t number[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t text[40] = {};
  // The buffer is larger than the declared length needs, so it is the cell's limit of 16 that
  // refuses the text, not the size of the source.
  store_u16_le(2, text, 0, 17);  // a string16 cell holds 16 bytes
  uint8_t blob[2] = {};
  struct Case {
    const char* what;
    std::vector<uint8_t> states;
    bool long_text;
    uint64_t length;
    uint16_t count;
  };
  // Each case spoils one argument of an otherwise valid call. State 4 does not fit a two-bit slot,
  // and the short output is one byte under the plan's width.
  const Case cases[] = {
      {"a state above 3", {0, 4, 0}, false, plan.width, 3},
      {"a text past its cell", {0, 0, 0}, true, plan.width, 3},
      {"an output shorter than the row", {0, 0, 0}, false, plan.width - 1, 3},
      {"a state count unlike the columns", {0, 0}, false, plan.width, 2},
  };
  for (const Case& c : cases) {
    uint8_t short_text[4] = {2, 0, 'o', 'k'};
    const uint8_t* values[3] = {number, c.long_text ? text : short_text, blob};
    std::vector<uint8_t> out(plan.width, 0x77);
    const Status status = encode_row_planned(out.size(), out.data(), c.length, t, plan, row_cell_kinds(t), values,
                                             c.states.data(), c.count);
    EXPECT_EQ(status.code, ErrorCode::internal_error) << c.what;
    // The whole buffer is compared, so the checks have to finish before the head or any cell is
    // written, even when the bad column comes after a good one.
    EXPECT_EQ(out, std::vector<uint8_t>(plan.width, 0x77)) << c.what;
  }
}

}  // namespace
}  // namespace zeq
