#include "text/listing_boxes.h"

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

// Writes straight into the sink, piece by piece.
struct DirectOut {
  ResultTextSink* sink;
  void put(const char* bytes, size_t length) { sink_write(sink, bytes, length); }
};

// Gathers pieces for standard output and hands them over a few kilobytes at
// a time: the boxes of thousands of rows cost a copy each, not a call per
// piece. A buffer gets each piece as it comes, so that a cut box keeps every
// piece that fitted (a staged block that does not fit would be lost whole).
struct StagedOut {
  ResultTextSink* sink;
  char stage[8192];
  size_t used = 0;
  void flush() {
    if (used > 0) sink_write(sink, stage, used);
    used = 0;
  }
  void put(const char* bytes, size_t length) {
    if (sink->buffer != nullptr) {
      sink_write(sink, bytes, length);
      return;
    }
    if (used + length > sizeof stage) {
      flush();
      if (length > sizeof stage) {
        sink_write(sink, bytes, length);
        return;
      }
    }
    std::memcpy(stage + used, bytes, length);
    used += length;
  }
};

template <typename Out>
void border(Out& out, const uint32_t* widths, uint32_t count) {
  static const char kDashes[] = "----------------------------------------------------------------";
  for (uint32_t c = 0; c < count; ++c) {
    out.put("+", 1);
    uint64_t dashes = uint64_t{widths[c]} + 2;
    while (dashes > 0) {
      const uint32_t n = dashes < 64 ? static_cast<uint32_t>(dashes) : 64;
      out.put(kDashes, n);
      dashes -= n;
    }
  }
  out.put("+\n", 2);
}

template <typename Out>
void cell(Out& out, const char* text, uint32_t width) {
  out.put("| ", 2);
  char slice[256];
  uint32_t characters = 0;
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p);
    if ((b & 0xC0) != 0x80) ++characters;
    slice[n++] = (b < 0x20 || b == 0x7F) ? ' ' : static_cast<char>(b);
    if (n == sizeof slice) {
      out.put(slice, n);
      n = 0;
    }
  }
  if (n > 0) out.put(slice, n);
  static const char kSpaces[] = "                                                                ";
  uint64_t spaces = characters < width ? uint64_t{width} - characters + 1 : 1;
  while (spaces > 0) {
    const uint32_t k = spaces < 64 ? static_cast<uint32_t>(spaces) : 64;
    out.put(kSpaces, k);
    spaces -= k;
  }
}

template <typename Out>
void row_end(Out& out) {
  out.put("|\n", 2);
}

template <typename Out>
void footer(Out& out, uint32_t rows) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "(%u row%s)\n", rows, rows == 1 ? "" : "s");
  out.put(text, static_cast<size_t>(n));
}

struct Box {
  ResultTextSink sink;
  StagedOut out;
  const uint32_t* widths;
  uint32_t count;
  Box(char* buffer, uint32_t capacity, const uint32_t* w, uint32_t c)
      : sink(open_sink(buffer, capacity)), out{&sink, {}, 0}, widths(w), count(c) {}
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  void put_cell(const char* text, uint32_t column) { cell(out, text, widths[column]); }
  void end_row() { row_end(out); }
};

void draw_header(Box& box, const char* const* headers) {
  border(box.out, box.widths, box.count);
  for (uint32_t c = 0; c < box.count; ++c) box.put_cell(headers[c], c);
  box.end_row();
  border(box.out, box.widths, box.count);
}

BoxResult finish(Box& box, uint32_t rows) {
  border(box.out, box.widths, box.count);
  // The footer goes as one piece of its own: it is never cut in half.
  box.out.flush();
  DirectOut direct{&box.sink};
  footer(direct, rows);
  if (box.sink.buffer == nullptr) std::fflush(stdout);
  BoxResult result;
  result.rows = rows;
  result.cut = box.sink.buffer != nullptr && box.sink.overflow != 0;
  return result;
}

const char* next_text(const char* text) { return text + std::strlen(text) + 1; }

}  // namespace

BoxResult render_name_list_box(char* buffer, uint32_t capacity, const char* header, const char* names, uint32_t count) {
  if (header == nullptr) header = "";
  if (names == nullptr) count = 0;
  uint32_t width = characters_of(header);
  const char* name = names;
  for (uint32_t i = 0; i < count; ++i, name = next_text(name)) width = wider(width, name);
  const uint32_t widths[1] = {width};
  Box box(buffer, capacity, widths, 1);
  const char* headers[1] = {header};
  draw_header(box, headers);
  name = names;
  for (uint32_t i = 0; i < count; ++i, name = next_text(name)) {
    box.put_cell(name, 0);
    box.end_row();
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
  Box box(buffer, capacity, widths, 3);
  const char* headers[3] = {"name", second_header, "note"};
  draw_header(box, headers);
  p = records;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < 3; ++k, p = next_text(p)) box.put_cell(p, k);
    box.end_row();
  }
  return finish(box, count);
}

BoxResult render_table_list_box(const Schema& schema, char* buffer, uint32_t capacity, TableListKind kind,
                                const char* sort_key, bool descending) {
  // Room for every table the schema holds, at most the list's capacity:
  // the same list as the full scratch list, without its megabyte.
  const uint32_t room = schema.table_count < kTableListCapacity ? (schema.table_count == 0 ? 1 : schema.table_count)
                                                                : kTableListCapacity;
  TableListItem* items = alloc_table_list(room);
  if (items == nullptr) return BoxResult{status_of(ErrorCode::out_of_memory), 0, false};
  const uint32_t count = list_tables_by_kind(schema, items, room, kind);
  // The rows are drawn in the order of a sorted pointer list; without room
  // for it the items themselves are sorted.
  const TableListItem** order = static_cast<const TableListItem**>(mem_alloc(uint64_t{room} * sizeof(TableListItem*)));
  for (uint32_t i = 0; order != nullptr && i < count; ++i) order[i] = &items[i];
  if (sort_key != nullptr && sort_key[0] != '\0') {
    if (order != nullptr) {
      sort_table_order(order, count, sort_key, descending);
    } else {
      sort_table_list(items, count, sort_key, descending);
    }
  }
  uint32_t widths[3] = {4, 8, 12};
  for (uint32_t i = 0; i < count; ++i) widths[0] = wider(widths[0], items[i].name);
  Box box(buffer, capacity, widths, 3);
  const char* headers[3] = {"name", "type", "column-count"};
  draw_header(box, headers);
  for (uint32_t i = 0; i < count; ++i) {
    const TableListItem& item = order != nullptr ? *order[i] : items[i];
    char columns[16];
    std::snprintf(columns, sizeof columns, "%u", item.column_count);
    box.put_cell(item.name, 0);
    box.put_cell(table_kind_word(item.kind), 1);
    box.put_cell(columns, 2);
    box.end_row();
  }
  mem_free(order);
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
  Box box(buffer, capacity, widths, kColumns);
  draw_header(box, headers);
  for (uint32_t i = 0; i < count; ++i) {
    const ColumnListItem& item = items[i];
    column_list_type_text(item, type_text);
    column_list_comment_text(item.comment, comment_text);
    box.put_cell(item.name, 0);
    box.put_cell(type_text, 1);
    box.put_cell(item.required != 0 ? "true" : "false", 2);
    box.put_cell(item.unique != 0 ? "true" : "false", 3);
    box.put_cell(item.link_target, 4);
    box.put_cell(item.tag, 5);
    box.put_cell(comment_text, 6);
    box.put_cell(item.index_marks, 7);
    box.end_row();
  }
  mem_free(items);
  return finish(box, count);
}

}  // namespace zeq
