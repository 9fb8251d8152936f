// The query JSON document's columns and rows one piece at a time, for hosts
// that stream a result: the same writers, column names, types, decimals and
// link forms as zeq_dsl_query_json, so a row read this way is byte for byte
// the row that document would hold. On the cursor alone, like its getters.
#include <cstdint>
#include <cstring>
#include <new>

#include "core/json_writer.h"
#include "core/status.h"
#include "exec/result_cursor.h"
#include "query/json_cells.h"
#include "zeq.h"

namespace zeq {
namespace {

constexpr int64_t kInvalid = -static_cast<int64_t>(ErrorCode::invalid_argument);
constexpr int64_t kTooSmall = -static_cast<int64_t>(ErrorCode::buffer_too_small);
constexpr int64_t kNoMemory = -static_cast<int64_t>(ErrorCode::out_of_memory);

// The writer's text NUL-ended in the buffer, or an empty buffer and -10009.
int64_t finish(const JsonWriter& w, char* buffer, uint32_t capacity) {
  if (json_finish_into_buffer(w, buffer, capacity) != ErrorCode::none) {
    buffer[0] = '\0';
    return kTooSmall;
  }
  return static_cast<int64_t>(w.len);
}

int64_t columns_json(const ResultCursor* c, char* buffer, uint32_t capacity) {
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

int64_t row_json(const ResultCursor* c, int32_t max_text, const int32_t* decimals, const int32_t* types, char* buffer,
                 uint32_t capacity, uint64_t* cut) {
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

}  // namespace
}  // namespace zeq

extern "C" {

ZEQ_API int64_t zeq_result_columns_json(const ZeqResult* r, char* buffer, uint32_t capacity) {
  try {
    return zeq::columns_json(reinterpret_cast<const zeq::ResultCursor*>(r), buffer, capacity);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int64_t zeq_result_row_json(const ZeqResult* r, int32_t max_text, const int32_t* decimals, const int32_t* types,
                                    char* buffer, uint32_t capacity, uint64_t* cut_count) {
  try {
    return zeq::row_json(reinterpret_cast<const zeq::ResultCursor*>(r), max_text, decimals, types, buffer, capacity,
                         cut_count);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

}  // extern "C"
