// The text check of new rows through the table's text-column bits answers
// what the column-by-column check answers: the same code, the same message
// naming the column and the offset, for well-formed and ill-formed bytes at
// every place a word-wide pass could miss them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "schema/schema.h"
#include "table/text_cells.h"

namespace zeq {
namespace {

struct Table {
  Schema schema;
  uint16_t id = 0;
  Table() {
    EXPECT_TRUE(new_schema(0, &schema).ok());
    // number, text, blob, string16, text1024
    const SystemColumnSpec specs[] = {{"n", 1, 0, 1, 0, 0},
                                      {"words", 6, 0, 1, 0, 0},
                                      {"bytes", 14, 0, 1, 0, 0},
                                      {"code", 4, 0, 1, 0, 0},
                                      {"body", 7, 0, 1, 0, 0}};
    Outcome<uint16_t> made = create_table(&schema, "t", kTableKindOrdinary, 0, specs, 5);
    EXPECT_TRUE(made.status.ok());
    id = made.value;
  }
  ~Table() { schema_free(&schema); }
  const TableRecord& table() const { return *schema_table_by_id(schema, id); }
};

std::vector<uint8_t> cell(const std::string& bytes) {
  std::vector<uint8_t> out(2 + bytes.size());
  store_u16_le(2, out.data(), 0, static_cast<uint16_t>(bytes.size()));
  std::memcpy(out.data() + 2, bytes.data(), bytes.size());
  return out;
}

struct Answer {
  ErrorCode code;
  std::string message;
};

Answer by_columns(const TableRecord& t, const uint8_t* const* values, const uint8_t* states) {
  clear_thread_last_error();
  const Status status = check_row_texts(t, values, states);
  return {status.code, status.ok() ? "" : thread_last_error().message};
}

Answer by_bits(const TableRecord& t, const uint8_t* const* values, const uint8_t* states) {
  clear_thread_last_error();
  const Status status = check_text_columns(t, text_columns_of(t), values, states);
  return {status.code, status.ok() ? "" : thread_last_error().message};
}

TEST(TextColumns, TheBitsAreTheTextColumns) {
  Table t;
  EXPECT_EQ(text_columns_of(t.table()), 0b11010u);
}

TEST(TextColumns, AnswersWhatTheColumnCheckAnswers) {
  Table t;
  std::vector<std::string> texts = {"",
                                    "a",
                                    "plain ascii",
                                    "exactly8",
                                    "sixteen bytes ok",
                                    "caf\xC3\xA9",
                                    "\xE2\x82\xAC euro sign and more",
                                    "\xF0\x9F\x98\x80",
                                    "\xC3",
                                    "\xC0\xAF",
                                    "\xED\xA0\x80",
                                    "\xF4\x90\x80\x80",
                                    "\xFF"};
  // A bad byte at every offset of a 24-byte run, past the first words too.
  for (size_t at = 0; at < 24; ++at) {
    std::string s(24, 'x');
    s[at] = static_cast<char>(0x80);
    texts.push_back(s);
    s[at] = static_cast<char>(0xC3);
    if (at + 1 < s.size()) s[at + 1] = static_cast<char>(0xA9);
    texts.push_back(s);  // well-formed two-byte sequence
  }
  // Every short length with a high byte at each offset: the word loads of a
  // short text overlap, so the first and the last byte of each are edges.
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::string s(length, 'q');
      s[at] = static_cast<char>(0x80);
      texts.push_back(s);
    }
    texts.push_back(std::string(length - 1, 'q') + "\xC3");
  }
  texts.push_back(std::string(1000, 'z') + "\xE2\x82");
  const std::string blob_bytes = "\xFF\xFE not text";
  for (const std::string& text : texts) {
    for (int column : {1, 4}) {
      const std::vector<uint8_t> text_cell = cell(text);
      const std::vector<uint8_t> other = cell("fine");
      const std::vector<uint8_t> blob = cell(blob_bytes);
      uint8_t number[8] = {};
      const uint8_t* values[5] = {number, other.data(), blob.data(), other.data(), other.data()};
      values[column] = text_cell.data();
      for (uint8_t state : {0, 1, 2}) {
        uint8_t states[5] = {0, 0, 0, 0, 0};
        states[column] = state;
        const Answer want = by_columns(t.table(), values, states);
        const Answer got = by_bits(t.table(), values, states);
        EXPECT_EQ(got.code, want.code) << column << " " << text.size();
        EXPECT_EQ(got.message, want.message) << column << " " << text.size();
      }
      values[column] = nullptr;
      uint8_t states[5] = {};
      EXPECT_TRUE(check_text_columns(t.table(), text_columns_of(t.table()), values, states).ok());
    }
  }
}

}  // namespace
}  // namespace zeq
