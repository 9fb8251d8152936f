// A table of every value column type and a page holding rows of it, written
// by the engine's own row encoder, so that evaluator tests read real row
// images: cells with values, none, empty and damaged states.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/expr_builders.h"
#include "eval/eval.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "schema/table_descriptor.h"
#include "support/values.h"
#include "table/cell_value.h"

namespace zeq::test {

// These values index the table's columns, so their order must match the specs in the RowFixture
// constructor. kColumnCount stays last to give the number of columns.
enum Col : uint16_t { kId, kAmount, kFlag, kName, kDay, kAt, kTs, kTms, kTns, kPlace, kData, kColumnCount };

// Collects the digits into one coefficient and lowers the exponent for each digit after the point:
// "-12.50" passes sign 1, coefficient 1250 and exponent -2. Trailing zeros are kept, so tests can
// form equal numbers of different scale.
inline Value num(const char* text) {
  Value v;
  v.kind = ValueKind::number;
  size_t n = std::strlen(text);
  // Small helper: integers and simple fractions only.
  uint64_t coef = 0;
  int32_t exp = 0;
  bool frac = false;
  uint32_t sign = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '-') sign = 1;
    else if (text[i] == '.') frac = true;
    else {
      coef = coef * 10 + static_cast<uint64_t>(text[i] - '0');
      if (frac) --exp;
    }
  }
  v.payload = decimal64_from_parts(sign, coef, exp);
  return v;
}
inline Value txt(const char* s) { return testing::text_value(s); }
inline Value rid(uint64_t id) { return testing::row_id_value(id); }
inline Value boolean(bool b) { return testing::bool_value(b); }
inline Value interval_ns(int64_t ns) { return testing::interval_value(ns); }
inline Value dt(int32_t y, int32_t mo, int32_t d, uint32_t h, uint32_t mi, uint32_t s) {
  return make_datetime_value(ValueKind::datetime, julian_day_of(y, mo, d), h, mi, s, 0);
}
inline Value date_of(int32_t y, int32_t mo, int32_t d) { return make_date_value(julian_day_of(y, mo, d)); }

// Rows borrow the page, the layout data and the context held here, so the fixture must outlive
// each EvalRow it hands out. Write a slot before damaging it, since write() encodes the whole row
// again.
class RowFixture {
 public:
  RowFixture() {
    EXPECT_TRUE(new_schema(0, &schema_).ok());
    const SystemColumnSpec specs[kColumnCount] = {
        {"id", 1, 0, 0, 0, 0},   {"amount", 1, 0, 0, 0, 0}, {"flag", 3, 0, 0, 0, 0},  {"name", 4, 0, 0, 0, 0},
        {"day", 8, 0, 0, 0, 0},  {"at", 9, 0, 0, 0, 0},     {"ts", 10, 0, 0, 0, 0},   {"tms", 11, 0, 0, 0, 0},
        {"tns", 12, 0, 0, 0, 0}, {"place", 13, 0, 0, 0, 0}, {"data", 14, 0, 0, 0, 0},
    };
    Outcome<uint16_t> made = create_table(&schema_, "events", kTableKindOrdinary, 0, specs, kColumnCount);
    EXPECT_TRUE(made.status.ok());
    table_ = schema_table_by_id(schema_, made.value);
    // The width, levels and blob bits from this call serve both write() and row(), which keeps
    // writer and reader on one layout.
    width_ = row_image_width(*table_, &levels_, &blob_bits_);
    // The page gets its full size once and is never resized, so pointers taken by row() stay
    // valid.
    page_.assign(262144, 0);
    context_.schema = &schema_;
  }
  ~RowFixture() { schema_free(&schema_); }

  // Writes row `slot`: a value per column (none kind with state 1 by default).
  void write(uint16_t slot, const std::vector<Value>& values, const std::vector<uint8_t>& states) {
    // The cell buffers must live until encode_row has read them through `pointers`. The outer
    // vector has its final size here, so filling one cell does not move another.
    std::vector<std::vector<uint8_t>> cells(kColumnCount);
    const uint8_t* pointers[kColumnCount] = {};
    uint8_t st[kColumnCount];
    for (uint16_t c = 0; c < kColumnCount; ++c) {
      st[c] = c < states.size() ? states[c] : 1;
      // Columns with a state other than 0 keep a null pointer, and a value given for them is
      // ignored.
      if (st[c] != 0 || c >= values.size()) continue;
      const uint32_t w = column_cell_width(*table_, c, &levels_, &blob_bits_);
      cells[c].assign(w, 0);
      Outcome<uint32_t> put = value_to_cell(values[c], table_->columns[c].type, c == kId, cells[c]);
      EXPECT_TRUE(put.status.ok()) << "column " << c;
      pointers[c] = cells[c].data();
    }
    // Rows follow each other from byte 64: with a width of 100, slot 2 would start at byte 264.
    // The caller must pick slots that end within the page.
    uint8_t* row = page_.data() + 64 + size_t{slot} * width_;
    EXPECT_TRUE(encode_row(width_, row, width_, *table_, &levels_, pointers, st, kColumnCount, &blob_bits_).ok());
  }

  // Marks a cell damaged (state 3) in place.
  void damage(uint16_t slot, uint16_t column) {
    uint8_t* states = page_.data() + 64 + size_t{slot} * width_ + kRowStatesOffset;
    // Four states share a byte, two bits each. Column 5 is in byte 1 under mask 0x0C; setting both
    // bits gives 3 whatever the state was, and the other three columns keep theirs.
    states[column / 4] |= static_cast<uint8_t>(3u << (2 * (column % 4)));
  }

  EvalRow row(uint16_t slot) {
    EvalRow r;
    r.page = page_.data();
    r.levels = &levels_;
    r.blob_bits = &blob_bits_;
    r.table = table_;
    r.slot = slot;
    r.row_width = width_;
    r.context = &context_;
    return r;
  }

  // Rows hold a pointer to this context, so a change made here also shows in rows handed out
  // earlier.
  RowContext& context() { return context_; }
  const TableRecord& table() const { return *table_; }

 private:
  Schema schema_{};
  const TableRecord* table_ = nullptr;
  TextLevelMap levels_;
  BlobLevelBits blob_bits_ = 0;
  uint32_t width_ = 0;
  std::vector<uint8_t> page_;
  RowContext context_;
};

// A column reference as the resolver leaves it.
inline ExprNode* col(uint16_t column) {
  ExprNode* n = new_expr_column(column);
  n->table = 1;
  return n;
}
inline ExprNode* lit(const Value& v) { return new_literal_node(v); }
// Links the operands without copying them, so only the finished root should be given to a Tree.
inline ExprNode* binary(NodeKind kind, ExprNode* l, ExprNode* r) {
  ExprNode* n = new_expr_node(kind);
  n->left = l;
  n->right = r;
  return n;
}
inline ExprNode* cmp(uint8_t op, ExprNode* l, ExprNode* r) {
  ExprNode* n = binary(NodeKind::compare, l, r);
  n->op = op;
  return n;
}
inline ExprNode* unary(NodeKind kind, ExprNode* operand) { return binary(kind, operand, nullptr); }

// Owns a tree and evaluates it.
struct Tree {
  // Takes over the root and frees it at the end of the scope. Copying is deleted because two
  // owners would free the same nodes.
  explicit Tree(ExprNode* n) : node(n) {}
  ~Tree() { free_expr_tree(node); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  EvalResult on(const EvalRow& row) const { return eval_expr_with_message(node, &row); }
  ExprNode* node;
};

// Only the lowest payload bit decides. An error, a none or another kind is neither true nor false,
// so a failed is_true() does not imply is_false().
inline bool is_true(const EvalResult& r) {
  return r.status.ok() && r.value.kind == ValueKind::boolean && (r.value.payload & 1) != 0;
}
inline bool is_false(const EvalResult& r) {
  return r.status.ok() && r.value.kind == ValueKind::boolean && (r.value.payload & 1) == 0;
}
// The marker keeps a value of another kind apart from an empty text. The length comes from the
// payload, so zero bytes inside the text survive.
inline std::string text_of(const EvalResult& r) {
  if (r.value.kind != ValueKind::text) return "<not text>";
  return std::string(value_bytes(r.value), static_cast<size_t>(r.value.payload));
}
inline uint32_t code_of(const EvalResult& r) { return static_cast<uint32_t>(r.status.code); }

}  // namespace zeq::test
