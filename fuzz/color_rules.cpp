// Colour rules from arbitrary bytes: the sheet, the validator, the column
// checks, completion and the compiler over the input, and evaluation of what
// compiled over a small row with neighbours. No crash, no leak; a line that
// compiles also validates; offsets and spans lie in the text; a sheet gives
// its text back without the carriage returns that end lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "colors/color_compile.h"
#include "colors/color_grammar.h"
#include "zeq.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string without_line_end_returns(const char* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const bool ends_line = i + 1 == length || text[i + 1] == '\n';
    if (text[i] == '\r' && ends_line) continue;
    out += text[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 14) return 0;
  const char* text = reinterpret_cast<const char*>(data + 2);
  const auto length = static_cast<int32_t>(size - 2);
  const int32_t cursor = (data[0] | data[1] << 8) % (length + 2) - 1;

  ColorSheet* sheet = col_open(text, length);
  check(sheet != nullptr);
  int32_t needed = -1;
  check(col_serialize(sheet, nullptr, 0, &needed) == -10009);
  std::string back(static_cast<size_t>(needed) + 1, '\0');
  check(col_serialize(sheet, back.data(), needed + 1, &needed) == 0);
  back.resize(static_cast<size_t>(needed));
  check(back == without_line_end_returns(text, static_cast<size_t>(length)));
  for (int32_t i = 0; i < col_line_count(sheet) && i < 8; ++i) col_line_set_enabled(sheet, i, (i + data[0]) & 1);
  col_close(sheet);

  // Each line alone.
  const char* names[] = {"a", "b", "x", "due", nullptr};
  int32_t start = 0;
  for (int32_t end = 0; end <= length; ++end) {
    if (end < length && text[end] != '\n') continue;
    const char* line = text + start;
    const int32_t n = end - start;
    int32_t offset = -1;
    const int32_t valid = col_validate(line, n, &offset);
    check(valid == 0 || valid == -17101 || valid == -17102);
    check(offset >= 0 && offset <= n);
    int32_t column_offset = -1;
    const int32_t columns = col_validate_with_columns(line, n, names, 5, &column_offset);
    check(columns == valid || (valid == 0 && columns == -11302));
    check(column_offset >= 0 && column_offset <= n);
    zeq::CompiledColorLine compiled{};
    if (zeq::compile_color_line(line, static_cast<uint64_t>(n), &compiled)) {
      check(valid == 0);
      zeq::free_compiled_line(compiled);
    }
    start = end + 1;
  }

  int32_t results[8];
  int32_t prefix_start = 0;
  int32_t prefix_length = 0;
  const int32_t offered = col_complete_columns(text, length, cursor, names, 5, results, 8, &prefix_start,
                                               &prefix_length);
  check(offered >= 0 && offered <= 4);
  if (offered > 0) check(prefix_start >= 0 && prefix_length >= 0 && prefix_start + prefix_length <= length);

  CompiledColorRules* rules = col_compile(text, length);
  check(rules != nullptr);
  col_set_today(rules, 2460315);
  const ColorCell above[] = {{"a", COL_CELL_NUMBER, 1, nullptr},
                             {"b", COL_CELL_TEXT, 0, "Nord"},
                             {"x", COL_CELL_NONE, 0, nullptr},
                             {"due", COL_CELL_DATE, 2460314, nullptr}};
  const ColorCell row[] = {{"a", COL_CELL_NUMBER, 0, nullptr},
                           {"b", COL_CELL_TEXT, 0, "%a%b"},
                           {"x", COL_CELL_BOOL, 1, nullptr},
                           {"due", COL_CELL_TEXT, 0, "2024-01-05"}};
  for (int32_t i = -1; i <= 4; ++i) {
    int32_t out[4];
    col_eval_cell2(rules, i >= 0 && i < 4 ? row[i].name : "gone", i, row, above, above, 4, &out[0], &out[1], &out[2],
                   &out[3]);
    check(out[0] >= 0 && out[0] <= 4 && out[1] >= 0 && out[1] <= 5);
    check(out[2] >= 0 && out[2] <= 4 && out[3] >= 0 && out[3] <= 5);
  }
  col_compiled_free(rules);
  return 0;
}
