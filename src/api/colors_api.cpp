// The colour-rule exports: rule sheets, validation and completion,
// compilation, evaluation of a cell and the style colours. None takes a
// handle; each converts its C arguments and answers a negated code. Nothing
// below throws: allocation failures come back as null or out_of_memory.
#include <cstdint>
#include <cstring>

#include "colors/color_columns.h"
#include "colors/color_compile.h"
#include "colors/color_eval.h"
#include "colors/color_grammar.h"
#include "colors/color_palette.h"
#include "colors/color_sheet.h"
#include "zeq.h"

using zeq::ErrorCode;

namespace {

zeq::ColorSheet* as_sheet(ColorSheet* sheet) { return reinterpret_cast<zeq::ColorSheet*>(sheet); }
const zeq::ColorSheet* as_sheet(const ColorSheet* sheet) { return reinterpret_cast<const zeq::ColorSheet*>(sheet); }
zeq::CompiledColorRules* as_rules(CompiledColorRules* rules) {
  return reinterpret_cast<zeq::CompiledColorRules*>(rules);
}
const zeq::CompiledColorRules* as_rules(const CompiledColorRules* rules) {
  return reinterpret_cast<const zeq::CompiledColorRules*>(rules);
}

constexpr int32_t fail(ErrorCode code) { return -static_cast<int32_t>(code); }

bool has_line(const zeq::ColorSheet* sheet, int32_t index) {
  return sheet != nullptr && index >= 0 && static_cast<uint64_t>(index) < sheet->count;
}

void put(int32_t* out, int32_t value) {
  if (out != nullptr) *out = value;
}

}  // namespace

extern "C" {

ZEQ_API ColorSheet* col_open(const char* text, int32_t length) {
  if (length < 0) return nullptr;
  return reinterpret_cast<ColorSheet*>(zeq::color_sheet_open(text, static_cast<uint64_t>(length)));
}

ZEQ_API void col_close(ColorSheet* sheet) { zeq::color_sheet_close(as_sheet(sheet)); }

ZEQ_API int32_t col_line_count(const ColorSheet* sheet) {
  return sheet != nullptr ? static_cast<int32_t>(as_sheet(sheet)->count) : 0;
}

ZEQ_API int32_t col_line_get(const ColorSheet* sheet, int32_t index, int32_t* kind, char* buffer, int32_t capacity,
                             int32_t* length) {
  put(kind, 0);
  put(length, 0);
  const zeq::ColorSheet* s = as_sheet(sheet);
  if (!has_line(s, index)) return fail(ErrorCode::invalid_argument);
  const zeq::ColorSheetLine& line = s->lines[index];
  put(kind, static_cast<int32_t>(line.kind));
  put(length, static_cast<int32_t>(line.length));
  if (buffer == nullptr || capacity <= 0 || static_cast<uint64_t>(capacity) < line.length + 1) {
    return fail(ErrorCode::buffer_too_small);
  }
  std::memcpy(buffer, line.text, line.length + 1);
  return 0;
}

ZEQ_API int32_t col_line_add(ColorSheet* sheet, const char* text, int32_t length) {
  if (sheet == nullptr || length < 0 || (text == nullptr && length > 0)) return fail(ErrorCode::invalid_argument);
  if (as_sheet(sheet)->count >= INT32_MAX) return fail(ErrorCode::out_of_memory);
  const ErrorCode code = zeq::color_sheet_append_line(*as_sheet(sheet), text, static_cast<uint64_t>(length));
  return code == ErrorCode::none ? 0 : fail(code);
}

ZEQ_API int32_t col_line_delete(ColorSheet* sheet, int32_t index) {
  if (!has_line(as_sheet(sheet), index)) return fail(ErrorCode::invalid_argument);
  zeq::color_sheet_delete_line(*as_sheet(sheet), static_cast<uint64_t>(index));
  return 0;
}

ZEQ_API int32_t col_line_set_enabled(ColorSheet* sheet, int32_t index, int32_t enabled) {
  if (!has_line(as_sheet(sheet), index)) return fail(ErrorCode::invalid_argument);
  const ErrorCode code = zeq::color_sheet_set_disabled(*as_sheet(sheet), static_cast<uint64_t>(index), enabled == 0);
  return code == ErrorCode::none ? 0 : fail(code);
}

ZEQ_API int32_t col_serialize(const ColorSheet* sheet, char* buffer, int32_t capacity, int32_t* length) {
  put(length, 0);
  if (sheet == nullptr || capacity < 0) return fail(ErrorCode::invalid_argument);
  const uint64_t needed = zeq::color_sheet_text_length(*as_sheet(sheet));
  // A text beyond a signed 32-bit length cannot be handed back.
  if (needed >= INT32_MAX) return fail(ErrorCode::buffer_too_small);
  put(length, static_cast<int32_t>(needed));
  if (buffer == nullptr || static_cast<uint64_t>(capacity) < needed + 1) return fail(ErrorCode::buffer_too_small);
  zeq::color_sheet_write(*as_sheet(sheet), buffer);
  return 0;
}

ZEQ_API int32_t col_validate(const char* line, int32_t length, int32_t* error_offset) {
  put(error_offset, 0);
  if (line == nullptr || length < 0) return fail(ErrorCode::invalid_argument);
  uint64_t offset = 0;
  const ErrorCode code = zeq::color_validate_line(line, static_cast<uint64_t>(length), &offset);
  put(error_offset, static_cast<int32_t>(offset));
  return code == ErrorCode::none ? 0 : fail(code);
}

ZEQ_API int32_t col_validate_with_columns(const char* line, int32_t length, const char* const* names,
                                          int32_t name_count, int32_t* error_offset) {
  put(error_offset, 0);
  if (line == nullptr || length < 0 || name_count < 0 || (names == nullptr && name_count > 0)) {
    return fail(ErrorCode::invalid_argument);
  }
  uint64_t offset = 0;
  const ErrorCode code = zeq::color_validate_with_columns(line, static_cast<uint64_t>(length), names, name_count,
                                                          &offset);
  put(error_offset, static_cast<int32_t>(offset));
  return code == ErrorCode::none ? 0 : fail(code);
}

ZEQ_API int32_t col_complete_columns(const char* text, int32_t length, int32_t cursor, const char* const* names,
                                     int32_t name_count, int32_t* results, int32_t result_capacity, int32_t* start,
                                     int32_t* prefix_length) {
  const zeq::ColorCompletion c = zeq::color_complete_columns(text, length, cursor, names, name_count, results,
                                                             result_capacity);
  put(start, c.start);
  put(prefix_length, c.prefix_length);
  return c.count;
}

ZEQ_API CompiledColorRules* col_compile(const char* text, int32_t length) {
  if (length < 0) return nullptr;
  return reinterpret_cast<CompiledColorRules*>(zeq::compile_color_rules(text, static_cast<uint64_t>(length)));
}

ZEQ_API void col_compiled_free(CompiledColorRules* rules) { zeq::free_compiled_rules(as_rules(rules)); }

ZEQ_API void col_set_today(CompiledColorRules* rules, int32_t day) {
  if (rules != nullptr) as_rules(rules)->today = day;
}

ZEQ_API int32_t col_uses_neighbors(const CompiledColorRules* rules) {
  return rules != nullptr && as_rules(rules)->uses_neighbors != 0 ? 1 : 0;
}

ZEQ_API void col_eval_cell2(const CompiledColorRules* rules, const char* column, int32_t column_index,
                            const ColorCell* cells, const ColorCell* prev, const ColorCell* next, int32_t cell_count,
                            int32_t* text_color, int32_t* text_level, int32_t* fill_color, int32_t* fill_level) {
  const zeq::ColorOutcome out = zeq::eval_color_rules(as_rules(rules), column, column_index, cells, prev, next,
                                                      cell_count);
  put(text_color, out.text_color);
  put(text_level, out.text_level);
  put(fill_color, out.fill_color);
  put(fill_level, out.fill_level);
}

ZEQ_API void col_eval_cell(const CompiledColorRules* rules, const char* column, const ColorCell* cells,
                           int32_t cell_count, int32_t* text_color, int32_t* text_level, int32_t* fill_color,
                           int32_t* fill_level) {
  col_eval_cell2(rules, column, -1, cells, nullptr, nullptr, cell_count, text_color, text_level, fill_color,
                 fill_level);
}

ZEQ_API void col_style_fill_rgb(uint32_t color, uint32_t level, uint8_t* red, uint8_t* green, uint8_t* blue) {
  if (red == nullptr || green == nullptr || blue == nullptr) return;
  const zeq::Rgb rgb = zeq::color_fill_rgb(color, level);
  *red = rgb.red;
  *green = rgb.green;
  *blue = rgb.blue;
}

ZEQ_API void col_style_text_rgb(uint32_t color, uint8_t* red, uint8_t* green, uint8_t* blue) {
  if (red == nullptr || green == nullptr || blue == nullptr) return;
  const zeq::Rgb rgb = zeq::color_text_rgb(color);
  *red = rgb.red;
  *green = rgb.green;
  *blue = rgb.blue;
}

}  // extern "C"
