// The change capture alone: first before-images kept, inserted rows noted
// without a cell read, the row limit and the id index over many growths, the
// hashes of text cells (length prefix and bytes, not the stale tail), the id
// cell, and the column signature that a rename or retyping changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "schema/column_types.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/page_codec.h"
#include "table/change_capture.h"

namespace zeq {
namespace {

struct CaptureFixture {
  Schema schema;
  TableRowMap rowmap;
  ChangeCapture* capture = nullptr;
  std::vector<uint8_t> page = std::vector<uint8_t>(kPageBytes, 0);
  DataPageHead head;
  uint32_t width = 0;
  // A stand-in registry: the capture only tests the hook for null.
  alignas(16) uint8_t hook_bytes[16] = {};

  explicit CaptureFixture(uint64_t row_limit) {
    EXPECT_TRUE(schema_add_table(&schema, "t", kTableKindOrdinary, kIdRuleAuto).status.ok());
    EXPECT_TRUE(schema_add_column(&schema, "t", "id", code_of(ColumnType::number)).ok());
    EXPECT_TRUE(schema_add_column(&schema, "t", "s", code_of(ColumnType::text16)).ok());
    EXPECT_TRUE(new_table_rowmap(0, &rowmap).ok());
    capture = new_change_capture(table().id, reinterpret_cast<CommitHook*>(hook_bytes));
    capture->row_limit = row_limit;
    capture->has_id_column = 1;
    capture->id_column = 0;
    capture->column_mask = 2;
    capture->watched_columns[0] = 1;
    capture->watched_column_count = 1;
    attach_change_capture(rowmap, capture);
    width = row_image_width(table(), &head.levels, &head.blob_bits);
  }
  ~CaptureFixture() {
    release_rowmap(rowmap);
    schema_free(&schema);
  }
  const TableRecord& table() const { return *schema_table_by_name(schema, "t"); }

  // Writes row `slot` with an id and a text; returns its image.
  uint8_t* put_row(uint16_t slot, uint64_t id, const char* text) {
    uint8_t id_cell[8];
    for (int i = 0; i < 8; ++i) id_cell[i] = static_cast<uint8_t>(id >> (8 * i));
    uint8_t text_cell[18] = {};
    const size_t n = std::strlen(text);
    text_cell[0] = static_cast<uint8_t>(n);
    std::memcpy(text_cell + 2, text, n);
    const uint8_t* values[2] = {id_cell, text_cell};
    const uint8_t states[2] = {0, 0};
    uint8_t* image = page.data() + 64 + uint64_t{slot} * width;
    EXPECT_TRUE(encode_row(width, image, width, table(), &head.levels, values, states, 2, &head.blob_bits).ok());
    return image;
  }
  void change(uint64_t row, uint16_t slot) {
    capture_row_change(rowmap, row, page.data(), &head, &table(), slot, width);
  }
  uint64_t hash_of(uint16_t slot) const {
    return capture->before_hashes[find_change_entry(*capture, slot) - capture->entries];
  }
};

TEST(ChangeCapture, KeepsTheFirstBeforeImageOfARow) {
  CaptureFixture f(1000);
  f.put_row(0, 7, "ab");
  f.change(0, 0);
  const uint64_t first = f.hash_of(0);
  f.put_row(0, 7, "cd");
  f.change(0, 0);
  ASSERT_EQ(f.capture->entry_count, 1u);
  EXPECT_EQ(f.capture->noted_rows, 1u);
  EXPECT_EQ(f.hash_of(0), first);
  EXPECT_EQ(f.capture->entries[0].before_id, 7u);
  EXPECT_EQ(f.capture->entries[0].inserted, 0);
}

TEST(ChangeCapture, InsertedRowStaysInsertedWhenChangedLater) {
  CaptureFixture f(1000);
  note_inserted_row(f.rowmap, 3);
  f.put_row(3, 9, "zz");
  f.change(3, 3);
  ASSERT_EQ(f.capture->entry_count, 1u);
  EXPECT_EQ(f.capture->entries[0].inserted, 1);
  EXPECT_EQ(f.capture->entries[0].before_id, kCaptureAllOnes);
}

TEST(ChangeCapture, TwoLetterTextHashesItsPrefixAndLettersOnly) {
  CaptureFixture f(1000);
  uint8_t* image = f.put_row(0, 1, "ab");
  const uint64_t clean = cell_hash(f.width, image, f.table(), f.head, 1);
  // Stale bytes behind the text in its 18-byte cell change nothing.
  const uint32_t offset = cell_offset(f.table(), 1, &f.head.levels, &f.head.blob_bits);
  std::memset(image + offset + 4, 0x5A, 14);
  EXPECT_EQ(cell_hash(f.width, image, f.table(), f.head, 1), clean);
  uint64_t h = 0xCBF29CE484222325ull * 0x100000001B3ull;  // state 0
  for (uint8_t b : {uint8_t{2}, uint8_t{0}, uint8_t{'a'}, uint8_t{'b'}}) h = (h ^ b) * 0x100000001B3ull;
  EXPECT_EQ(clean, h);
  f.put_row(1, 2, "ac");
  EXPECT_NE(cell_hash(f.width, f.page.data() + 64 + f.width, f.table(), f.head, 1), clean);
}

// A fixed cell's hash is the same read through the page head or through the
// layout's plan, tells apart every value and a cell without one, and
// follows the cell's bytes alone.
TEST(ChangeCapture, FixedCellHashesAgreeAndTellValuesApart) {
  CaptureFixture f(1000);
  const RowCellPlan* plan = row_cell_plan(f.table(), f.head.levels, f.head.blob_bits);
  ASSERT_NE(plan, nullptr);
  std::vector<uint64_t> seen;
  const uint64_t ids[] = {0, 1, 2, 256, 0x100000000ull, ~uint64_t{0}, 0x8000000000000000ull};
  for (uint16_t slot = 0; slot < 7; ++slot) {
    const uint8_t* image = f.put_row(slot, ids[slot], "x");
    const uint64_t by_head = cell_hash(f.width, image, f.table(), f.head, 0);
    EXPECT_EQ(cell_hash(f.width, image, f.table(), *plan, 0), by_head) << slot;
    for (uint64_t other : seen) EXPECT_NE(by_head, other) << slot;
    seen.push_back(by_head);
  }
  // No value: the state decides, whatever bytes the cell keeps.
  uint8_t* image = f.put_row(7, 0, "x");
  image[kRowStatesOffset] = static_cast<uint8_t>((image[kRowStatesOffset] & ~3) | 1);
  const uint64_t none = cell_hash(f.width, image, f.table(), f.head, 0);
  EXPECT_EQ(cell_hash(f.width, image, f.table(), *plan, 0), none);
  for (uint64_t other : seen) EXPECT_NE(none, other);
  f.put_row(7, 5, "x");
  image[kRowStatesOffset] = static_cast<uint8_t>((image[kRowStatesOffset] & ~3) | 1);
  EXPECT_EQ(cell_hash(f.width, image, f.table(), f.head, 0), none);
}

// Dropping the captures past a failing row leaves the capture as if only the
// rows before it had been offered: its entries, its count toward the row
// limit, and an overflow that only later rows brought.
TEST(ChangeCapture, DropPastAFailingRowUndoesItsOffers) {
  CaptureFixture f(5);
  std::vector<uint64_t> rows;
  std::vector<uint16_t> slots;
  for (uint16_t slot = 0; slot < 10; ++slot) {
    f.put_row(slot, slot + 1, "a");
    rows.push_back(slot);
    slots.push_back(slot);
  }
  f.change(1, 1);  // held before the statement
  const CaptureMark mark = capture_mark(f.rowmap);
  capture_page_changes(f.rowmap, rows.data(), slots.data(), 10, f.page.data(), &f.head, &f.table(), f.width);
  EXPECT_EQ(f.capture->overflowed, 1);
  drop_captures_past(f.rowmap, mark, rows.data(), 4);
  EXPECT_EQ(f.capture->overflowed, 0);
  EXPECT_EQ(f.capture->noted_rows, 4u);
  EXPECT_EQ(f.capture->entry_count, 4u);
  for (uint64_t r = 0; r < 10; ++r) EXPECT_EQ(find_change_entry(*f.capture, r) != nullptr, r < 4) << r;
  // Past the limit before the failing row: the overflow stays.
  const CaptureMark again = capture_mark(f.rowmap);
  std::vector<uint64_t> more = {20, 21, 22, 23};
  capture_page_changes(f.rowmap, more.data(), slots.data(), 4, f.page.data(), &f.head, &f.table(), f.width);
  drop_captures_past(f.rowmap, again, more.data(), 3);
  EXPECT_EQ(f.capture->overflowed, 1);
  EXPECT_EQ(f.capture->noted_rows, 7u);
  EXPECT_EQ(f.capture->entry_count, 5u);
}

TEST(ChangeCapture, RowLimitOverflowsAtTheNextDistinctRow) {
  CaptureFixture f(1000);
  f.put_row(0, 1, "a");
  for (uint64_t r = 0; r < 1000; ++r) f.change(r, 0);
  EXPECT_EQ(f.capture->overflowed, 0);
  EXPECT_EQ(f.capture->entry_count, 1000u);
  for (uint64_t r = 0; r < 1000; r += 97) ASSERT_NE(find_change_entry(*f.capture, r), nullptr) << r;
  EXPECT_EQ(find_change_entry(*f.capture, 5000), nullptr);
  f.change(999, 0);  // held already: not counted again
  EXPECT_EQ(f.capture->overflowed, 0);
  f.change(1000, 0);
  EXPECT_EQ(f.capture->overflowed, 1);
  EXPECT_EQ(f.capture->noted_rows, 1001u);
  empty_change_capture(*f.capture);
  EXPECT_EQ(f.capture->entry_count, 0u);
  EXPECT_EQ(f.capture->overflowed, 0);
  EXPECT_EQ(find_change_entry(*f.capture, 0), nullptr);
  EXPECT_GE(f.capture->slot_count, 2u * f.capture->entry_capacity);
}

// Rows offered in ascending order are held without the id index; a row out
// of order fills it from then on. Either way every row is found, a row is
// taken once with its first before-image, and the entries keep the order of
// first touch, across growths and a page's batch with repeats in it.
TEST(ChangeCapture, RowsInAnyOrderAreHeldOnceEach) {
  CaptureFixture f(5000);
  for (uint16_t slot = 0; slot < 8; ++slot) f.put_row(slot, 100 + slot, "a");
  std::vector<uint64_t> order;
  const auto offer = [&](uint64_t row) {
    if (std::find(order.begin(), order.end(), row) == order.end()) order.push_back(row);
    f.change(row, static_cast<uint16_t>(row % 8));
  };
  for (uint64_t r = 10; r < 200; ++r) offer(r);  // ascending: no index yet
  EXPECT_EQ(f.capture->indexed, 0);
  offer(150);  // held already: found by order
  offer(199);
  EXPECT_EQ(f.capture->indexed, 0);
  offer(5);  // below the last: the index takes over
  EXPECT_EQ(f.capture->indexed, 1);
  for (uint64_t r = 400; r > 200; r -= 3) offer(r);
  for (uint64_t r = 0; r < 20; ++r) offer(r);
  // A page's batch: new rows, repeats of its own and of earlier ones.
  std::vector<uint64_t> rows = {900, 901, 901, 150, 899, 902, 5};
  std::vector<uint16_t> slots(rows.size(), 3);
  for (uint64_t r : rows) {
    if (std::find(order.begin(), order.end(), r) == order.end()) order.push_back(r);
  }
  capture_page_changes(f.rowmap, rows.data(), slots.data(), static_cast<uint32_t>(rows.size()), f.page.data(), &f.head,
                       &f.table(), f.width);
  ASSERT_EQ(f.capture->entry_count, order.size());
  EXPECT_EQ(f.capture->noted_rows, order.size());
  EXPECT_EQ(f.capture->overflowed, 0);
  for (uint32_t e = 0; e < order.size(); ++e) {
    EXPECT_EQ(f.capture->entries[e].row_id, order[e]) << e;
    EXPECT_EQ(find_change_entry(*f.capture, order[e]), &f.capture->entries[e]) << e;
    EXPECT_EQ(f.capture->entries[e].before_id,
              100 + (order[e] == 900 || order[e] == 901 || order[e] == 899 || order[e] == 902 ? 3 : order[e] % 8))
        << e;
  }
  EXPECT_EQ(find_change_entry(*f.capture, 201), nullptr);
  EXPECT_EQ(find_change_entry(*f.capture, 1000), nullptr);
  // Emptied, it starts over in order.
  empty_change_capture(*f.capture);
  EXPECT_EQ(f.capture->indexed, 0);
  EXPECT_EQ(find_change_entry(*f.capture, 5), nullptr);
  f.change(7, 7);
  f.change(3, 3);
  EXPECT_EQ(f.capture->entry_count, 2u);
  EXPECT_NE(find_change_entry(*f.capture, 7), nullptr);
  EXPECT_NE(find_change_entry(*f.capture, 3), nullptr);
}

TEST(ChangeCapture, IdCellNeedsAValueOfEightBytes) {
  CaptureFixture f(1000);
  uint8_t* image = f.put_row(0, 42, "a");
  EXPECT_EQ(read_id_cell(f.width, image, f.table(), f.head, true, 0), 42u);
  EXPECT_EQ(read_id_cell(f.width, image, f.table(), f.head, false, 0), kCaptureAllOnes);
  const uint8_t* values[2] = {nullptr, nullptr};
  const uint8_t states[2] = {1, 2};
  ASSERT_TRUE(
      encode_row(f.width, image, f.width, f.table(), &f.head.levels, values, states, 2, &f.head.blob_bits).ok());
  EXPECT_EQ(read_id_cell(f.width, image, f.table(), f.head, true, 0), kCaptureAllOnes);
}

TEST(ChangeCapture, SignatureFollowsNameAndType) {
  ColumnRecord c{};
  std::strcpy(c.name, "total");
  c.type = code_of(ColumnType::number);
  const uint64_t base = column_signature(c);
  ColumnRecord renamed = c;
  std::strcpy(renamed.name, "amount");
  ColumnRecord retyped = c;
  retyped.type = code_of(ColumnType::text32);
  EXPECT_NE(column_signature(renamed), base);
  EXPECT_NE(column_signature(retyped), base);
  ColumnRecord same = c;
  same.flags = 7;  // other fields do not take part
  EXPECT_EQ(column_signature(same), base);
}

TEST(ChangeCapture, RowMapWithoutCaptureIsLeftAlone) {
  TableRowMap rowmap;
  ASSERT_TRUE(new_table_rowmap(0, &rowmap).ok());
  EXPECT_EQ(change_capture_of(rowmap), nullptr);
  note_inserted_row(rowmap, 1);
  EXPECT_EQ(change_capture_of(rowmap), nullptr);
  release_rowmap(rowmap);
}

}  // namespace
}  // namespace zeq
