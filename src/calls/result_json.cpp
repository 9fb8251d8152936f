#include "calls/result_json.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/status.h"
#include "core/utf8.h"
#include "query/json_cells.h"

static_assert(sizeof(ZeqCellText) == 16 && offsetof(ZeqCellText, kind) == 8, "ZeqCellText layout");

namespace zeq {
namespace {

constexpr int64_t kInvalid = -static_cast<int64_t>(ErrorCode::invalid_argument);
constexpr int64_t kTooSmall = -static_cast<int64_t>(ErrorCode::buffer_too_small);
constexpr int64_t kInternal = -static_cast<int64_t>(ErrorCode::internal_error);
constexpr uint32_t kQuickTextBytes = 512;

// The writer's text NUL-ended in the buffer, or an empty buffer and -10009.
int64_t finish(const JsonWriter& w, char* buffer, uint32_t capacity) {
  if (json_finish_into_buffer(w, buffer, capacity) != ErrorCode::none) {
    buffer[0] = '\0';
    return kTooSmall;
  }
  return static_cast<int64_t>(w.len);
}

void set_cell(ZeqCellText& cell, uint64_t offset, uint64_t length, int32_t kind) {
  cell.offset = static_cast<uint32_t>(offset);
  cell.length = static_cast<uint32_t>(length);
  cell.kind = kind;
  cell.reserved = 0;
}

// A cell's JSON, written at `at`, taken as a reader takes it: a string
// unescaped in place (its text is never longer than its JSON, and each byte
// is written behind the one being read), anything else as written.
bool json_as_text(char* at, uint64_t length, ZeqCellText& cell, uint64_t offset) {
  switch (at[0]) {
    case '"': {
      const JsonValue value{JsonKind::string, at, length};
      const int64_t n = json_string_value(value, at, length);
      if (n < 0) return false;
      set_cell(cell, offset, static_cast<uint64_t>(n), static_cast<int32_t>(JsonKind::string));
      return true;
    }
    case 'n': set_cell(cell, offset, 0, static_cast<int32_t>(JsonKind::null)); return true;
    case 't':
    case 'f': set_cell(cell, offset, length, static_cast<int32_t>(JsonKind::boolean)); return true;
    case '{': set_cell(cell, offset, length, static_cast<int32_t>(JsonKind::object)); return true;
    case '[': set_cell(cell, offset, length, static_cast<int32_t>(JsonKind::array)); return true;
    default: set_cell(cell, offset, length, static_cast<int32_t>(JsonKind::number)); return true;
  }
}

// The texts of the cells most results are made of, as the cell writer
// forms them (ids, numbers, the plain datetime); false for a cell they do
// not cover, which then takes the writer's own road.
bool quick_text(const Value& v, int32_t places, char* text, uint32_t* length, JsonKind* kind) {
  if (v.kind == ValueKind::row_id) {
    const std::to_chars_result r = std::to_chars(text, text + kQuickTextBytes, static_cast<int64_t>(v.payload));
    *length = static_cast<uint32_t>(r.ptr - text);
    *kind = JsonKind::number;
    return true;
  }
  if (v.kind == ValueKind::number) {
    const Decimal64 d = v.payload;
    const uint32_t quick = quick_decimal_text(d, places, text);
    if (quick != 0) {
      *length = quick;
      *kind = decimal_fits_double(d) ? JsonKind::number : JsonKind::string;
      return true;
    }
    text[0] = '\0';
    const uint32_t n = places >= 0 ? decimal64_format_fixed(&d, places, text, kQuickTextBytes)
                                   : decimal64_format(&d, text, kQuickTextBytes);
    const bool numeric = (text[0] >= '0' && text[0] <= '9') || (text[0] == '-' && text[1] >= '0' && text[1] <= '9');
    if (!numeric) return false;  // the words of NaN and the infinities
    *length = n;
    *kind = decimal_fits_double(d) ? JsonKind::number : JsonKind::string;
    return true;
  }
  if (v.kind == ValueKind::datetime && thread_session_offset() == 0) {
    *length = plain_datetime_text(v, text);
    if (*length == 0) return false;
    *kind = JsonKind::string;
    return true;
  }
  return false;
}

}  // namespace

int64_t result_columns_json_impl(const ResultCursor* c, char* buffer, uint32_t capacity) {
  if (c == nullptr || buffer == nullptr || capacity < 2) return kInvalid;
  (void)set_thread_session_offset(c->zone);
  buffer[0] = '\0';
  JsonWriter w;
  json_writer_init_for_buffer(w, buffer, capacity);
  json_begin_array(w);
  for (uint32_t i = 0; i < c->column_count; ++i) {
    char name[256];
    if (result_column_name_impl(c, static_cast<int32_t>(i), name, sizeof(name)) < 0) name[0] = '\0';
    const int32_t type = result_column_type_impl(c, static_cast<int32_t>(i));
    json_begin_object(w);
    json_write_key(w, "name", 4);
    json_write_string(w, name, std::strlen(name));
    if (type >= 0) json_column_type(w, static_cast<uint32_t>(type));
    json_end_object(w);
  }
  json_end_array(w);
  return finish(w, buffer, capacity);
}

int64_t result_row_json_impl(const ResultCursor* c, int32_t max_text, const int32_t* decimals, const int32_t* types,
                             char* buffer, uint32_t capacity, uint64_t* cut) {
  if (c == nullptr || buffer == nullptr || capacity < 2 || c->row_flag != 1) return kInvalid;
  (void)set_thread_session_offset(c->zone);
  buffer[0] = '\0';
  JsonWriter w;
  json_writer_init_for_buffer(w, buffer, capacity);
  json_begin_array(w);
  for (uint32_t i = 0; i < c->column_count; ++i) {
    const int32_t column = static_cast<int32_t>(i);
    const CursorSlot& s = c->slots[i];
    ResultCell cell;
    cell.state = s.state;
    cell.value = s.value;
    const int32_t places = decimals != nullptr ? decimals[i] : cursor_column_decimals(c, column);
    const int32_t type = types != nullptr ? types[i] : result_column_type_impl(c, column);
    json_write_cell(w, cell, max_text, cut, places, type == 0);
  }
  json_end_array(w);
  return finish(w, buffer, capacity);
}

int64_t result_row_texts_impl(const ResultCursor* c, int32_t max_text, const int32_t* decimals, const int32_t* types,
                              char* buffer, uint32_t capacity, ZeqCellText* cells, int32_t cell_capacity,
                              uint64_t* cut) {
  if (c == nullptr || buffer == nullptr || capacity < 2 || c->row_flag != 1 || cells == nullptr || cell_capacity < 0 ||
      static_cast<uint32_t>(cell_capacity) < c->column_count) {
    return kInvalid;
  }
  (void)set_thread_session_offset(c->zone);
  uint64_t used = 0;
  auto put = [&](ZeqCellText& cell, const char* bytes, uint64_t length, JsonKind kind) {
    if (length > capacity - used) return false;
    if (length != 0) std::memcpy(buffer + used, bytes, length);
    set_cell(cell, used, length, static_cast<int32_t>(kind));
    used += length;
    return true;
  };
  for (uint32_t i = 0; i < c->column_count; ++i) {
    const int32_t column = static_cast<int32_t>(i);
    const CursorSlot& s = c->slots[i];
    ZeqCellText& cell = cells[i];
    const Value& v = s.value;
    // The common cells straight from their values; the others through the
    // row's own JSON writer, so that their forms have one home.
    if (s.state == 2) {
      if (!put(cell, "{}", 2, JsonKind::object)) return kTooSmall;
      continue;
    }
    if (s.state != 0 || v.kind == ValueKind::none) {
      set_cell(cell, used, 0, static_cast<int32_t>(JsonKind::null));
      continue;
    }
    if (v.kind == ValueKind::boolean) {
      const bool yes = (v.payload & 0xFF) != 0;
      if (!put(cell, yes ? "true" : "false", yes ? 4 : 5, JsonKind::boolean)) return kTooSmall;
      continue;
    }
    if (v.kind == ValueKind::text) {
      const char* bytes = value_bytes(v);
      const uint64_t length = bytes == nullptr ? 0 : v.payload;
      const bool cut_here = max_text > 0 && length > static_cast<uint64_t>(max_text);
      const bool link_form = length >= 2 && bytes[0] == '[' &&
                             (types != nullptr ? types[i] : result_column_type_impl(c, column)) == 0;
      // JSON gives back exactly the bytes of well-formed UTF-8; ASCII is.
      if (!cut_here && !link_form && utf8_all_ascii(reinterpret_cast<const uint8_t*>(bytes), length)) {
        if (!put(cell, bytes, length, JsonKind::string)) return kTooSmall;
        continue;
      }
    }
    const int32_t places = decimals != nullptr ? decimals[i] : cursor_column_decimals(c, column);
    uint32_t quick_length = 0;
    JsonKind quick_kind = JsonKind::none;
    // Formed in place when the buffer has room for any quick text.
    if (capacity - used >= kQuickTextBytes) {
      if (quick_text(v, places, buffer + used, &quick_length, &quick_kind)) {
        set_cell(cell, used, quick_length, static_cast<int32_t>(quick_kind));
        used += quick_length;
        continue;
      }
    } else {
      char quick[kQuickTextBytes];
      if (quick_text(v, places, quick, &quick_length, &quick_kind)) {
        if (!put(cell, quick, quick_length, quick_kind)) return kTooSmall;
        continue;
      }
    }
    JsonWriter w;
    json_writer_init(w, buffer + used, capacity - used);
    ResultCell one;
    one.state = s.state;
    one.value = v;
    const int32_t type = types != nullptr ? types[i] : result_column_type_impl(c, column);
    json_write_cell(w, one, max_text, cut, places, type == 0);
    if (w.overflow != 0) return kTooSmall;
    if (w.len == 0 || !json_as_text(buffer + used, w.len, cell, used)) return kInternal;
    used += cell.length;
  }
  return static_cast<int64_t>(used);
}

}  // namespace zeq
