// Result cursors for hosts: the open calls under the handle's exclusive
// frame, the reads and getters on the cursor alone (no handle lock: one
// thread per cursor), the columns and rows as JSON pieces for a streaming
// host, and the query result as one JSON document.
#include <cstdint>
#include <new>

#include "api/export_frame.h"
#include "calls/result_json.h"
#include "exec/cursor_open.h"
#include "exec/query_json.h"
#include "exec/result_cursor.h"
#include "exec/statement_errors.h"
#include "handle/handle_settings.h"
#include "zeq.h"

namespace zeq {
namespace {

// Turns each host call into a call on the cursor code, casting the opaque ZeqResult pointer to the
// ResultCursor behind it and back. A cursor is born in open_export, which runs one of the opening
// bodies on the handle, and from then on the host passes only the cursor. Calls that step or read
// the cursor go directly to its functions, a few of them through guarded, which turns a failed
// allocation into a negative code. The JSON document exports take another path: they work on the
// handle within a single call and leave no cursor behind. An opened cursor belongs to the host
// until it hands it to zeq_result_close.
inline ResultCursor* as_cursor(ZeqResult* r) { return reinterpret_cast<ResultCursor*>(r); }
inline const ResultCursor* as_cursor(const ZeqResult* r) { return reinterpret_cast<const ResultCursor*>(r); }

// Errors leave this API as the negated ErrorCode, which keeps zero and positive answers free for
// results such as counts and lengths.
constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);
constexpr int32_t kNoMemory = -static_cast<int32_t>(ErrorCode::out_of_memory);

// The exclusive frame around an opening body; null on failure, the code
// recorded in the handle with the sticky abort.
template <class Body>
ZeqResult* open_export(ZeqDb* db, Body body) {
  // The frame can answer only with an int32_t, so the pointer travels out through this captured
  // variable. It stays null unless the body delivered a cursor, which lets the frame's own answer
  // be discarded below.
  ResultCursor* cursor = nullptr;
  (void)run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    handle_enter_call(h);
    (void)op_begin(h);
    // The body runs between op_begin and op_end, and both op_end and handle_leave come before the
    // result is looked at. A body that returns an error therefore closes the operation in the same
    // way as one that succeeds.
    CursorOpened opened = body(h);
    op_end(h);
    handle_leave(h);
    if (opened.cursor == nullptr) {
      // A null cursor that carries ErrorCode::none would make this answer 0, which the frame would
      // take for success. internal_error stands in for it, so a missing cursor always comes with a
      // real code.
      return -static_cast<int32_t>(opened.code != ErrorCode::none ? opened.code : ErrorCode::internal_error);
    }
    cursor = opened.cursor;
    return 0;
  });
  return reinterpret_cast<ZeqResult*>(cursor);
}

// The fallback has the return type of the body, so the same helper serves the 32-bit and the
// 64-bit exports. It is meant for bodies that may allocate, since an exception must not cross into
// a host written in C.
template <class Body>
auto guarded(Body body, decltype(body()) on_memory) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return on_memory;
  }
}

}  // namespace
}  // namespace zeq

using zeq::as_cursor;

extern "C" {

// ---- Opening ------------------------------------------------------------------

ZEQ_API ZeqResult* zeq_dsl_open(ZeqDb* db, const char* text, int32_t length) {
  return zeq::open_export(db, [&](zeq::DatabaseHandle& h) { return zeq::dsl_open_impl(h, text, length); });
}

ZEQ_API ZeqResult* zeq_result_open_table(ZeqDb* db, const char* table, int64_t limit, int64_t offset) {
  return zeq::open_export(db, [&](zeq::DatabaseHandle& h) { return zeq::table_cursor_open(h, table, limit, offset); });
}

// Addresses rows by first and count, where zeq_result_open_table takes a limit before an offset.
// The two int64_t arguments thus come in opposite order in the two calls, and the compiler cannot
// notice a swap.
ZEQ_API ZeqResult* zeq_result_open_table_at(ZeqDb* db, const char* table, int64_t first, int64_t count) {
  return zeq::open_export(db,
                          [&](zeq::DatabaseHandle& h) { return zeq::table_range_cursor_open(h, table, first, count); });
}

// The same opening as zeq_result_open_spool_capped with a cap of 0.
ZEQ_API ZeqResult* zeq_result_open_spool(ZeqDb* db, const char* text, int32_t length) {
  return zeq::open_export(db, [&](zeq::DatabaseHandle& h) { return zeq::spool_cursor_open(h, text, length, 0); });
}

ZEQ_API ZeqResult* zeq_result_open_spool_capped(ZeqDb* db, const char* text, int32_t length, int64_t cap) {
  return zeq::open_export(db, [&](zeq::DatabaseHandle& h) { return zeq::spool_cursor_open(h, text, length, cap); });
}

// Looks only at the text: the body ignores the handle it is given, so the read lock is enough. The
// answer has three outcomes, a negative code when the text cannot be classified, else 1 or 0.
ZEQ_API int32_t zeq_dsl_is_blocking(ZeqDb* db, const char* text, int32_t length) {
  return zeq::run_export(db, zeq::ExportLock::read, [&](zeq::DatabaseHandle&) -> int32_t {
    const zeq::ShapeFlags shape = zeq::statement_shape_flags(text, length);
    if (shape.code != zeq::ErrorCode::none) return -static_cast<int32_t>(shape.code);
    // The answer is 1 only when bit 2 is set and bit 1 is clear. Flags of 2 give 1, while flags of
    // 3, 1 or 0 give 0.
    return (shape.flags & 2) != 0 && (shape.flags & 1) == 0 ? 1 : 0;
  });
}

// ---- Reading ------------------------------------------------------------------

ZEQ_API int32_t zeq_result_next(ZeqResult* r) {
  // Stepping, seeking and closing take a mutable cursor; the getters take a const one. Only
  // stepping and the three JSON and text row builders go through guarded, so a getter that starts
  // to allocate would need it too.
  return zeq::guarded([&] { return zeq::result_next_impl(as_cursor(r)); }, zeq::kNoMemory);
}

ZEQ_API int32_t zeq_result_column_count(const ZeqResult* r) { return zeq::result_column_count_impl(as_cursor(r)); }

ZEQ_API int32_t zeq_result_column_name(const ZeqResult* r, int32_t column, char* buffer, int32_t capacity) {
  return zeq::result_column_name_impl(as_cursor(r), column, buffer, capacity);
}

ZEQ_API int32_t zeq_result_column_type(const ZeqResult* r, int32_t column) {
  return zeq::result_column_type_impl(as_cursor(r), column);
}

ZEQ_API int32_t zeq_result_column_decimals(const ZeqResult* r, int32_t column, int32_t* decimals) {
  const zeq::ResultCursor* c = as_cursor(r);
  // The null test must come first, because the column count is read from the cursor. Valid columns
  // run from 0 to the count less one: with three columns, 2 passes and 3 is refused. On refusal
  // *decimals is not written.
  if (c == nullptr || decimals == nullptr || column < 0 || column >= zeq::result_column_count_impl(c)) {
    return zeq::kInvalid;
  }
  *decimals = zeq::cursor_column_decimals(c, column);
  return 0;
}

ZEQ_API int32_t zeq_result_value_kind(const ZeqResult* r, int32_t column, int32_t* state) {
  return zeq::result_value_kind_impl(as_cursor(r), column, state);
}

ZEQ_API int32_t zeq_result_get_number(const ZeqResult* r, int32_t column, double* value, int32_t* state) {
  return zeq::result_get_number_impl(as_cursor(r), column, value, state);
}

ZEQ_API int32_t zeq_result_get_bool(const ZeqResult* r, int32_t column, int32_t* value, int32_t* state) {
  return zeq::result_get_bool_impl(as_cursor(r), column, value, state);
}

ZEQ_API int32_t zeq_result_get_id(const ZeqResult* r, int32_t column, uint64_t* value, int32_t* state) {
  return zeq::result_get_id_impl(as_cursor(r), column, value, state);
}

// Text is written to the host's buffer instead of being handed out as a pointer into the cursor,
// so the host manages no cursor memory.
ZEQ_API int32_t zeq_result_get_text(const ZeqResult* r, int32_t column, char* buffer, int32_t capacity,
                                    int32_t* state) {
  return zeq::result_get_text_impl(as_cursor(r), column, buffer, capacity, state);
}

ZEQ_API int32_t zeq_result_get_date(const ZeqResult* r, int32_t column, int32_t* day, int32_t* state) {
  return zeq::result_get_date_impl(as_cursor(r), column, day, state);
}

ZEQ_API int32_t zeq_result_get_date_ymd(const ZeqResult* r, int32_t column, int32_t* year, int32_t* month, int32_t* day,
                                        int32_t* state) {
  return zeq::result_get_date_ymd_impl(as_cursor(r), column, year, month, day, state);
}

ZEQ_API int32_t zeq_result_get_time(const ZeqResult* r, int32_t column, int32_t* hour, int32_t* minute, int32_t* second,
                                    int32_t* state) {
  return zeq::result_get_time_impl(as_cursor(r), column, hour, minute, second, state);
}

ZEQ_API int32_t zeq_result_get_datetime(const ZeqResult* r, int32_t column, int32_t* year, int32_t* month, int32_t* day,
                                        int32_t* hour, int32_t* minute, int32_t* second, int32_t* nanosecond,
                                        int32_t* state) {
  return zeq::result_get_datetime_impl(as_cursor(r), column, year, month, day, hour, minute, second, nanosecond, state);
}

ZEQ_API int32_t zeq_result_get_geo(const ZeqResult* r, int32_t column, double* latitude, double* longitude,
                                   int32_t* state) {
  return zeq::result_get_geo_impl(as_cursor(r), column, latitude, longitude, state);
}

ZEQ_API int64_t zeq_result_spool_count(const ZeqResult* r) { return zeq::result_spool_count_impl(as_cursor(r)); }

ZEQ_API int32_t zeq_result_spool_truncated(const ZeqResult* r) {
  return zeq::result_spool_truncated_impl(as_cursor(r));
}

ZEQ_API int32_t zeq_result_spool_seek(ZeqResult* r, int64_t position) {
  return zeq::result_spool_seek_impl(as_cursor(r), position);
}

// Answers 0 for a null cursor, so a host can ask straight after an open without testing the
// pointer first.
ZEQ_API uint64_t zeq_result_op(const ZeqResult* r) { return r == nullptr ? 0 : as_cursor(r)->op_id; }

// Closing null does nothing, so a host may close the result of a failed open. The zone is read and
// set on the calling thread before result_close_impl gets the cursor; afterwards the cursor must
// not be touched, here or by the host.
ZEQ_API void zeq_result_close(ZeqResult* r) {
  if (r == nullptr) return;
  (void)zeq::set_thread_session_offset(as_cursor(r)->zone);
  zeq::result_close_impl(as_cursor(r));
}

// ---- The query result as JSON --------------------------------------------------

ZEQ_API int64_t zeq_dsl_query_json(ZeqDb* db, const char* text, int32_t length, int64_t max_rows, int32_t max_text,
                                   char* buffer, uint32_t capacity) {
  // Null count pointers are accepted by the longer call, so this one differs only in not reporting
  // the counts.
  return zeq_dsl_query_json_counts(db, text, length, max_rows, max_text, buffer, capacity, nullptr, nullptr);
}

ZEQ_API int64_t zeq_dsl_query_json_counts(ZeqDb* db, const char* text, int32_t length, int64_t max_rows,
                                          int32_t max_text, char* buffer, uint32_t capacity, int64_t* returned,
                                          int64_t* total) {
  // The counts are cleared before the frame is entered, so they read 0 even when the frame refuses
  // the call and the body never runs.
  if (returned != nullptr) *returned = 0;
  if (total != nullptr) *total = 0;
  int64_t length_out = 0;
  const int32_t r = zeq::run_export(db, zeq::ExportLock::exclusive, [&](zeq::DatabaseHandle& h) -> int32_t {
    zeq::handle_enter_call(h);
    const zeq::JsonDocument d = zeq::query_json_text_work(h, text, length, max_rows, max_text, buffer, capacity);
    zeq::handle_leave(h);
    // This return comes before the counts and the length are stored, so a failed query leaves both
    // counts at 0 and never shows partial numbers. handle_leave has already run by then, on this
    // path as on the good one.
    if (d.code != zeq::ErrorCode::none) return -static_cast<int32_t>(d.code);
    length_out = static_cast<int64_t>(d.length);
    if (returned != nullptr) *returned = static_cast<int64_t>(d.returned);
    if (total != nullptr) *total = static_cast<int64_t>(d.total);
    return 0;
  });
  // The frame's int32_t carries only success or the error code, while the length comes through the
  // captured 64-bit variable. A document of 3,000,000,000 bytes would not fit in an int32_t, yet
  // is reported whole here.
  return r < 0 ? r : length_out;
}

// ---- The columns and rows as JSON pieces ---------------------------------------

ZEQ_API int64_t zeq_result_columns_json(const ZeqResult* r, char* buffer, uint32_t capacity) {
  // The 64-bit answer can hold any length a uint32_t capacity allows and still leaves the negative
  // range to error codes.
  return zeq::guarded([&] { return zeq::result_columns_json_impl(as_cursor(r), buffer, capacity); },
                      int64_t{zeq::kNoMemory});
}

ZEQ_API int64_t zeq_result_row_json(const ZeqResult* r, int32_t max_text, const int32_t* decimals, const int32_t* types,
                                    char* buffer, uint32_t capacity, uint64_t* cut_count) {
  return zeq::guarded(
      [&] { return zeq::result_row_json_impl(as_cursor(r), max_text, decimals, types, buffer, capacity, cut_count); },
      int64_t{zeq::kNoMemory});
}

// Takes the same text limit, decimals, types and cut count as zeq_result_row_json, but adds an
// array of cells with its own capacity. The buffer and the array are separate limits, and the host
// must size both.
ZEQ_API int64_t zeq_result_row_texts(const ZeqResult* r, int32_t max_text, const int32_t* decimals,
                                     const int32_t* types, char* buffer, uint32_t capacity, ZeqCellText* cells,
                                     int32_t cell_capacity, uint64_t* cut_count) {
  return zeq::guarded(
      [&] {
        return zeq::result_row_texts_impl(as_cursor(r), max_text, decimals, types, buffer, capacity, cells,
                                          cell_capacity, cut_count);
      },
      int64_t{zeq::kNoMemory});
}

}  // extern "C"
