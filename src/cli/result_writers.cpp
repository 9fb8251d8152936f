/*
 * Turns the parsed columns and rows of a query result into CSV or Markdown lines on a sink. A
 * caller that holds the whole document parses it first and passes the two members to a result
 * writer, which emits the header and then a line per row; a caller that streams calls the header
 * and row writers itself, in that order. Cell texts share one path that unescapes strings into the
 * caller's scratch block, so a cell has to be written out before the next one is read.
 */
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
  // Raw JSON goes on as it stands: the array [1,2] reaches the writers as those five characters.
  if (value.kind != JsonKind::string) {
    *text = value.data;
    *length = value.len;
    return true;
  }
  // Most texts hold no escape: they are their own unescaped form.
  if (value.len >= 2 && std::memchr(value.data + 1, '\\', value.len - 2) == nullptr) {
    *text = value.data + 1;
    *length = value.len - 2;
    return true;
  }
  // An unescaped text is never longer than its quoted source, so value.len + 1 bytes hold it with
  // its NUL. Doubling starts at 4096 or at the present capacity: a 5000-byte value in an empty
  // scratch asks for 8192. Growing the block ends the life of pointers handed out from it earlier.
  uint64_t want = scratch->capacity == 0 ? 4096 : scratch->capacity;
  while (want < value.len + 1) want *= 2;
  if (!grow_text(scratch, want)) return false;
  // One byte of the capacity is held back for the NUL stored at data[n].
  const int64_t n = json_string_value(value, scratch->data, scratch->capacity - 1);
  if (n < 0) return false;
  scratch->data[n] = 0;
  *text = scratch->data;
  *length = static_cast<uint64_t>(n);
  return true;
}

bool needs_quotes(const char* text, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '"' || c == ',') return true;
  }
  return false;
}

// Writes one field without its separator, which the header and row loops place. Null writes
// nothing, so it shows as an empty field between its commas.
void csv_field(OutputSink& out, const JsonValue& value, GrownText* scratch) {
  if (value.kind == JsonKind::null || value.kind == JsonKind::none) return;
  const char* text = nullptr;
  uint64_t length = 0;
  if (!cell_text(value, scratch, &text, &length)) return;
  const bool plain = value.kind == JsonKind::boolean || value.kind == JsonKind::number;
  // The kind matters here: the JSON string "{}" goes out in quotes, while an empty JSON object,
  // whose raw text is the same two characters, goes out bare and so reads as an empty cell.
  const bool text_marker = value.kind == JsonKind::string && csv_text_reads_as_empty(text, length);
  if (plain || (!text_marker && !needs_quotes(text, length))) {
    sink_write(out, text, length);
    return;
  }
  // An inner quote is put twice, so a"b becomes "a""b" and the raw object {"k":1} becomes
  // "{""k"":1}".
  sink_put(out, '"');
  for (uint64_t i = 0; i < length; ++i) {
    if (text[i] == '"') sink_put(out, '"');
    sink_put(out, text[i]);
  }
  sink_put(out, '"');
}

void markdown_cell(OutputSink& out, const JsonValue& value, GrownText* scratch) {
  if (value.kind == JsonKind::null || value.kind == JsonKind::none) return;
  const char* text = nullptr;
  uint64_t length = 0;
  if (!cell_text(value, scratch, &text, &length)) return;
  if (value.kind == JsonKind::boolean || value.kind == JsonKind::number) {
    sink_write(out, text, length);
    return;
  }
  for (uint64_t i = 0; i < length; ++i) {
    const char c = text[i];
    // A line break or a bare bar would end the row or the cell early. CR and LF are replaced one
    // by one, so a CR LF pair gives two spaces.
    if (c == '\n' || c == '\r') {
      sink_put(out, ' ');
    } else {
      if (c == '|') sink_put(out, '\\');
      sink_put(out, c);
    }
  }
}

JsonValue column_name(const JsonValue& column) {
  JsonValue name;
  if (column.kind == JsonKind::object) (void)json_object_get(column, "name", name);
  return name;
}

}  // namespace

bool csv_text_reads_as_empty(const char* text, uint64_t length) {
  // The length is tested first, which keeps the reads of text[0] and text[1] inside the text.
  return length == 2 && ((text[0] == '{' && text[1] == '}') || (text[0] == '\\' && text[1] == 'N'));
}

bool parse_result_document(const char* data, uint64_t size, JsonValue& root, JsonValue& columns, JsonValue& rows) {
  // The mark shifts the pointer and shortens the size alike: 10 bytes that start with it are
  // parsed as 7.
  const uint64_t start = size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  return json_parse_document(size - start, data + start, root) && root.kind == JsonKind::object &&
         json_object_get(root, "columns", columns) && json_object_get(root, "rows", rows);
}

void write_csv_header(OutputSink& out, const JsonValue& columns, GrownText* scratch) {
  JsonIterator it;
  JsonValue element;
  bool first = true;
  if (json_iterate(columns, it)) {
    while (json_next_element(it, element)) {
      if (!first) sink_put(out, ',');
      first = false;
      csv_field(out, column_name(element), scratch);
    }
  }
  sink_write(out, "\r\n", 2);
}

void write_csv_row(OutputSink& out, const JsonValue& row, GrownText* scratch) {
  JsonIterator cells;
  JsonValue cell;
  // The flag decides the comma, not what was written so far: the row [null,1] gives ",1" and keeps
  // its two fields.
  bool first = true;
  if (json_iterate(row, cells) && row.kind == JsonKind::array) {
    while (json_next_element(cells, cell)) {
      if (!first) sink_put(out, ',');
      first = false;
      csv_field(out, cell, scratch);
    }
  }
  sink_write(out, "\r\n", 2);
}

// Columns a and b give "| a | b |" and below it "| --- | --- |"; the count taken in the first loop
// keeps the two lines equally wide.
void write_markdown_header(OutputSink& out, const JsonValue& columns, GrownText* scratch) {
  JsonIterator it;
  JsonValue element;
  uint64_t count = 0;
  sink_put(out, '|');
  if (json_iterate(columns, it)) {
    while (json_next_element(it, element)) {
      sink_put(out, ' ');
      markdown_cell(out, column_name(element), scratch);
      sink_write(out, " |", 2);
      ++count;
    }
  }
  sink_write(out, "\n|", 2);
  for (uint64_t i = 0; i < count; ++i) sink_write(out, " --- |", 6);
  sink_put(out, '\n');
}

void write_markdown_row(OutputSink& out, const JsonValue& row, GrownText* scratch) {
  sink_put(out, '|');
  JsonIterator cells;
  JsonValue cell;
  if (row.kind == JsonKind::array && json_iterate(row, cells)) {
    while (json_next_element(cells, cell)) {
      sink_put(out, ' ');
      markdown_cell(out, cell, scratch);
      sink_write(out, " |", 2);
    }
  }
  sink_put(out, '\n');
}

void write_csv_result(OutputSink& out, const JsonValue& columns, const JsonValue& rows, GrownText* scratch) {
  write_csv_header(out, columns, scratch);
  JsonIterator it;
  JsonValue element;
  // The header is already out here, so rows that cannot be iterated leave a document of the header
  // alone.
  if (!json_iterate(rows, it)) return;
  while (json_next_element(it, element)) write_csv_row(out, element, scratch);
}

void write_markdown_result(OutputSink& out, const JsonValue& columns, const JsonValue& rows, GrownText* scratch) {
  write_markdown_header(out, columns, scratch);
  JsonIterator it;
  JsonValue element;
  if (!json_iterate(rows, it)) return;
  while (json_next_element(it, element)) write_markdown_row(out, element, scratch);
}

}  // namespace zeq
