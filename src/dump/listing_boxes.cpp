#include "dump/listing_boxes.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"

namespace zeq {

namespace {

uint32_t characters_of(const char* text) { return text_characters(text); }

uint32_t wider(uint32_t width, const char* text) {
  const uint32_t n = characters_of(text);
  return n > width ? n : width;
}

// A sink over the caller's buffer, or standard output without one.
ResultTextSink open_sink(char* buffer, uint32_t capacity) {
  ResultTextSink sink;
  sink.buffer = buffer;
  sink.capacity = buffer == nullptr ? 0 : capacity;
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  // A buffer without room cannot hold even the NUL: everything is cut.
  if (buffer != nullptr && capacity == 0) sink.overflow = 1;
  return sink;
}

bool sink_cut(const ResultTextSink& sink) { return sink.buffer != nullptr && sink.overflow != 0; }

struct Box {
  ResultTextSink sink;
  const uint32_t* widths;
  uint32_t count;
};

void draw_header(Box& box, const char* const* headers) {
  append_box_border(&box.sink, box.widths, box.count);
  for (uint32_t c = 0; c < box.count; ++c) append_box_cell(&box.sink, headers[c], box.widths[c]);
  append_box_row_end(&box.sink);
  append_box_border(&box.sink, box.widths, box.count);
}

BoxResult finish(Box& box, uint32_t rows) {
  append_box_border(&box.sink, box.widths, box.count);
  append_box_footer(&box.sink, rows);
  BoxResult result;
  result.rows = rows;
  result.cut = sink_cut(box.sink);
  return result;
}

const char* next_text(const char* text) { return text + std::strlen(text) + 1; }

}  // namespace

void append_box_border(ResultTextSink* sink, const uint32_t* widths, uint32_t count) {
  static const char kDashes[] = "----------------------------------------------------------------";
  for (uint32_t c = 0; c < count; ++c) {
    sink_write(sink, "+", 1);
    uint64_t dashes = uint64_t{widths[c]} + 2;
    while (dashes > 0) {
      const uint32_t n = dashes < 64 ? static_cast<uint32_t>(dashes) : 64;
      sink_write(sink, kDashes, n);
      dashes -= n;
    }
  }
  sink_write(sink, "+\n", 2);
}

void append_box_cell(ResultTextSink* sink, const char* text, uint32_t width) {
  sink_write(sink, "| ", 2);
  char slice[256];
  uint32_t characters = 0;
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if ((b & 0xC0) != 0x80) ++characters;
    slice[n++] = (b < 0x20 || b == 0x7F) ? ' ' : static_cast<char>(b);
    if (n == sizeof slice) {
      sink_write(sink, slice, n);
      n = 0;
    }
  }
  if (n > 0) sink_write(sink, slice, n);
  static const char kSpaces[] = "                                                                ";
  uint64_t spaces = characters < width ? uint64_t{width} - characters + 1 : 1;
  while (spaces > 0) {
    const uint32_t k = spaces < 64 ? static_cast<uint32_t>(spaces) : 64;
    sink_write(sink, kSpaces, k);
    spaces -= k;
  }
}

void append_box_row_end(ResultTextSink* sink) { sink_write(sink, "|\n", 2); }

void append_box_footer(ResultTextSink* sink, uint32_t rows) {
  char footer[32];
  const int n = std::snprintf(footer, sizeof footer, "(%u row%s)\n", rows, rows == 1 ? "" : "s");
  sink_write(sink, footer, static_cast<size_t>(n));
}

BoxResult render_name_list_box(char* buffer, uint32_t capacity, const char* header, const char* names,
                               uint32_t count) {
  if (header == nullptr) header = "";
  if (names == nullptr) count = 0;
  uint32_t width = characters_of(header);
  const char* name = names;
  for (uint32_t i = 0; i < count; ++i, name = next_text(name)) width = wider(width, name);
  const uint32_t widths[1] = {width};
  Box box{open_sink(buffer, capacity), widths, 1};
  const char* headers[1] = {header};
  draw_header(box, headers);
  name = names;
  for (uint32_t i = 0; i < count; ++i, name = next_text(name)) {
    append_box_cell(&box.sink, name, width);
    append_box_row_end(&box.sink);
  }
  return finish(box, count);
}

BoxResult render_saved_list_box(bool routines, const char* records, uint32_t count, char* buffer, uint32_t capacity) {
  if (records == nullptr) count = 0;
  const char* second_header = routines ? "kind" : "title";
  uint32_t widths[3] = {4, characters_of(second_header), 4};
  const char* p = records;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < 3; ++k, p = next_text(p)) widths[k] = wider(widths[k], p);
  }
  Box box{open_sink(buffer, capacity), widths, 3};
  const char* headers[3] = {"name", second_header, "note"};
  draw_header(box, headers);
  p = records;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < 3; ++k, p = next_text(p)) append_box_cell(&box.sink, p, widths[k]);
    append_box_row_end(&box.sink);
  }
  return finish(box, count);
}

BoxResult render_table_list_box(const Schema& schema, char* buffer, uint32_t capacity, TableListKind kind,
                                const char* sort_key, bool descending) {
  TableListItem* items = alloc_table_list(kTableListCapacity);
  if (items == nullptr) return BoxResult{status_of(ErrorCode::out_of_memory), 0, false};
  const uint32_t count = list_tables_by_kind(schema, items, kTableListCapacity, kind);
  if (sort_key != nullptr && sort_key[0] != '\0') sort_table_list(items, count, sort_key, descending);
  uint32_t widths[3] = {4, 8, 12};
  for (uint32_t i = 0; i < count; ++i) widths[0] = wider(widths[0], items[i].name);
  Box box{open_sink(buffer, capacity), widths, 3};
  const char* headers[3] = {"name", "type", "column-count"};
  draw_header(box, headers);
  for (uint32_t i = 0; i < count; ++i) {
    char columns[16];
    std::snprintf(columns, sizeof columns, "%u", items[i].column_count);
    append_box_cell(&box.sink, items[i].name, widths[0]);
    append_box_cell(&box.sink, table_kind_word(items[i].kind), widths[1]);
    append_box_cell(&box.sink, columns, widths[2]);
    append_box_row_end(&box.sink);
  }
  mem_free(items);
  return finish(box, count);
}

void column_list_type_text(const ColumnListItem& item, char out[32]) {
  if (item.id_rule == kIdRuleAuto) {
    std::snprintf(out, 32, "number [autoincrement]");
  } else if (item.id_rule == kIdRuleNone) {
    std::snprintf(out, 32, "number (no id rule)");
  } else if (item.type == 1 && item.decimals != kListNoDecimals) {
    std::snprintf(out, 32, "%s [decimals: %d]", "number", item.decimals);
  } else {
    std::snprintf(out, 32, "%s", column_type_word(item.type));
  }
}

void column_list_comment_text(const char* comment, char out[193]) {
  size_t n = std::strlen(comment);
  if (n > 192) {
    n = 192;
    // Step back to the start of the character that the cut would split.
    while (n > 0 && (static_cast<unsigned char>(comment[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, comment, n);
  out[n] = '\0';
  cap_cell_text(out);
}

BoxResult render_column_list_box(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                                 const char* sort_key, bool descending) {
  ColumnListItem* items = alloc_column_list(kColumnListCapacity);
  if (items == nullptr) return BoxResult{status_of(ErrorCode::out_of_memory), 0, false};
  const Outcome<uint32_t> listed = list_table_columns(database, table_name, items, kColumnListCapacity);
  if (!listed.status.ok()) {
    mem_free(items);
    return BoxResult{listed.status, 0, false};
  }
  const uint32_t count = listed.value;
  if (sort_key != nullptr && sort_key[0] != '\0' && count >= 2) sort_column_list(items, count, sort_key, descending);
  constexpr uint32_t kColumns = 8;
  const char* headers[kColumns] = {"name", "type", "required", "unique", "link-target", "tag", "comment", "index"};
  uint32_t widths[kColumns] = {4, 8, 8, 6, 11, 3, 7, 5};
  char type_text[32];
  char comment_text[193];
  for (uint32_t i = 0; i < count; ++i) {
    const ColumnListItem& item = items[i];
    column_list_type_text(item, type_text);
    column_list_comment_text(item.comment, comment_text);
    widths[0] = wider(widths[0], item.name);
    widths[1] = wider(widths[1], type_text);
    widths[4] = wider(widths[4], item.link_target);
    widths[5] = wider(widths[5], item.tag);
    widths[6] = wider(widths[6], comment_text);
    widths[7] = wider(widths[7], item.index_marks);
  }
  Box box{open_sink(buffer, capacity), widths, kColumns};
  draw_header(box, headers);
  for (uint32_t i = 0; i < count; ++i) {
    const ColumnListItem& item = items[i];
    column_list_type_text(item, type_text);
    column_list_comment_text(item.comment, comment_text);
    append_box_cell(&box.sink, item.name, widths[0]);
    append_box_cell(&box.sink, type_text, widths[1]);
    append_box_cell(&box.sink, item.required != 0 ? "true" : "false", widths[2]);
    append_box_cell(&box.sink, item.unique != 0 ? "true" : "false", widths[3]);
    append_box_cell(&box.sink, item.link_target, widths[4]);
    append_box_cell(&box.sink, item.tag, widths[5]);
    append_box_cell(&box.sink, comment_text, widths[6]);
    append_box_cell(&box.sink, item.index_marks, widths[7]);
    append_box_row_end(&box.sink);
  }
  mem_free(items);
  return finish(box, count);
}

}  // namespace zeq
