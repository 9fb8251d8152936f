#include "cli/result_writers.h"

#include <cstring>

namespace zeq {

using cli::json_iterate;
using cli::json_next_element;
using cli::json_object_get;
using cli::json_parse_document;
using cli::json_string_value;
using cli::JsonIterator;
using cli::JsonKind;
using cli::JsonValue;

namespace {

// The text of a cell or name: strings unescaped into the scratch block,
// everything else its raw JSON. False when the scratch cannot grow.
bool cell_text(const JsonValue& value, GrownText* scratch, const char** text, uint64_t* length) {
  if (value.kind != JsonKind::string) {
    *text = value.data;
    *length = value.len;
    return true;
  }
  uint64_t want = scratch->capacity == 0 ? 4096 : scratch->capacity;
  while (want < value.len + 1) want *= 2;
  if (!grow_text(scratch, want)) return false;
  const int64_t n = json_string_value(value, scratch->data, scratch->capacity - 1);
  if (n < 0) return false;
  scratch->data[n] = 0;
  *text = scratch->data;
  *length = static_cast<uint64_t>(n);
  return true;
}

void csv_field(std::FILE* out, const JsonValue& value, GrownText* scratch) {
  if (value.kind == JsonKind::null || value.kind == JsonKind::none) return;
  const char* text = nullptr;
  uint64_t length = 0;
  if (!cell_text(value, scratch, &text, &length)) return;
  const bool plain = value.kind == JsonKind::boolean || value.kind == JsonKind::number;
  bool quote = false;
  if (!plain) {
    for (uint64_t i = 0; i < length && !quote; ++i) {
      const char c = text[i];
      quote = c == '\n' || c == '\r' || c == '"' || c == ',';
    }
  }
  if (!quote) {
    std::fwrite(text, 1, length, out);
    return;
  }
  std::fputc('"', out);
  for (uint64_t i = 0; i < length; ++i) {
    if (text[i] == '"') std::fputc('"', out);
    std::fputc(text[i], out);
  }
  std::fputc('"', out);
}

void markdown_cell(std::FILE* out, const JsonValue& value, GrownText* scratch) {
  if (value.kind == JsonKind::null || value.kind == JsonKind::none) return;
  const char* text = nullptr;
  uint64_t length = 0;
  if (!cell_text(value, scratch, &text, &length)) return;
  if (value.kind == JsonKind::boolean || value.kind == JsonKind::number) {
    std::fwrite(text, 1, length, out);
    return;
  }
  for (uint64_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      std::fputc(' ', out);
    } else {
      if (c == '|') std::fputc('\\', out);
      std::fputc(c, out);
    }
  }
}

JsonValue column_name(const JsonValue& column) {
  JsonValue name;
  if (column.kind == JsonKind::object) (void)json_object_get(column, "name", name);
  return name;
}

}  // namespace

bool parse_result_document(const char* data, uint64_t size, JsonValue& root, JsonValue& columns, JsonValue& rows) {
  const uint64_t start = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  return json_parse_document(size - start, data + start, root) && root.kind == JsonKind::object &&
         json_object_get(root, "columns", columns) && json_object_get(root, "rows", rows);
}

void write_csv_result(std::FILE* out, const JsonValue& columns, const JsonValue& rows, GrownText* scratch) {
  JsonIterator it;
  JsonValue element;
  bool first = true;
  if (json_iterate(columns, it)) {
    while (json_next_element(it, element)) {
      if (!first) std::fputc(',', out);
      first = false;
      csv_field(out, column_name(element), scratch);
    }
  }
  std::fputs("\r\n", out);
  if (!json_iterate(rows, it)) return;
  while (json_next_element(it, element)) {
    JsonIterator cells;
    JsonValue cell;
    first = true;
    if (json_iterate(element, cells) && element.kind == JsonKind::array) {
      while (json_next_element(cells, cell)) {
        if (!first) std::fputc(',', out);
        first = false;
        csv_field(out, cell, scratch);
      }
    }
    std::fputs("\r\n", out);
  }
}

void write_markdown_result(std::FILE* out, const JsonValue& columns, const JsonValue& rows, GrownText* scratch) {
  JsonIterator it;
  JsonValue element;
  uint64_t count = 0;
  std::fputc('|', out);
  if (json_iterate(columns, it)) {
    while (json_next_element(it, element)) {
      std::fputc(' ', out);
      markdown_cell(out, column_name(element), scratch);
      std::fputs(" |", out);
      ++count;
    }
  }
  std::fputs("\n|", out);
  for (uint64_t i = 0; i < count; ++i) std::fputs(" --- |", out);
  std::fputc('\n', out);
  if (!json_iterate(rows, it)) return;
  while (json_next_element(it, element)) {
    std::fputc('|', out);
    JsonIterator cells;
    JsonValue cell;
    if (element.kind == JsonKind::array && json_iterate(element, cells)) {
      while (json_next_element(cells, cell)) {
        std::fputc(' ', out);
        markdown_cell(out, cell, scratch);
        std::fputs(" |", out);
      }
    }
    std::fputc('\n', out);
  }
}

}  // namespace zeq
