// Row exports: cell reads, the row builder and the row writes.
#include <mutex>

#include "api/export_frame.h"
#include "handle/handle_lock.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;
using zeq::Status;

namespace {

// Turns a status into the C answer: 0 for success, else the error code negated. A buffer_too_small
// status, code 10009, goes out as -10009. Any message text is not part of this number.
int32_t answer(Status status) { return status.ok() ? 0 : -static_cast<int32_t>(status.code); }
// For calls whose success carries a number. The number and the negated error codes share one
// int32_t, so the sign tells them apart: an outcome holding 5 answers 5, one failing with code
// 10009 answers -10009. A 0 is a success with nothing in it, so callers must test for below zero
// and not for zero.
template <class T>
int32_t answer_length(zeq::Outcome<T> out) {
  return out.status.ok() ? static_cast<int32_t>(out.value) : -static_cast<int32_t>(out.status.code);
}

// The setters and the row create: no lock, no settle (a streak survives them).
template <class Body>
int32_t builder_call(ZeqDb* db, Body body) {
  // The trailing false is what turns the settle off. An export that must not end a streak has to
  // pass it as well, as zeq_insert_row does; the other exports here leave it at its default.
  return zeq::run_export(
      db, ExportLock::none, [&](DatabaseHandle& h) { return answer(body(h)); }, false);
}

// For getters that hand their value back through pointers, so that only the status is left to
// return. Getters that answer a length or a cell state call run_export themselves, because answer
// would reduce their number to 0.
template <class Body>
int32_t read_call(ZeqDb* db, Body body) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) { return answer(body(h)); });
}

// True when the calling thread already holds a read of this handle, as it does inside a scan
// callback. The row writes ask this before they enter the frame: an exclusive lock would have to
// wait for a read that cannot end until the write returns. The handle is checked first, so a bad
// one gives false here and is left for run_export to answer.
bool reads_on_this_thread(ZeqDb* db) {
  DatabaseHandle* h = zeq::as_handle(db);
  return zeq::handle_valid(h) && zeq::read_held_on_thread(h);
}

}  // namespace

extern "C" {

// ---- Cell reads -----------------------------------------------------------------

ZEQ_API int32_t zeq_read_row(ZeqDb* db, const char* table, uint64_t row) {
  // The getters below take a column but no table or row, so they depend on what an earlier call
  // such as this one left in the handle. Read the row first, then its cells.
  return zeq::run_export(db, ExportLock::none,
                         [&](DatabaseHandle& h) { return answer(zeq::read_row_impl(h, table, row)); });
}

ZEQ_API int32_t zeq_read_row_by_id(ZeqDb* db, const char* table, uint64_t id) {
  return zeq::run_export(db, ExportLock::none,
                         [&](DatabaseHandle& h) { return answer(zeq::read_row_by_id_impl(h, table, id)); });
}

ZEQ_API int64_t zeq_find_row_by_id(ZeqDb* db, const char* table, uint64_t id) {
  DatabaseHandle* h = zeq::as_handle(db);
  // Remembers only the first byte of the last message, since a text is emptied by zeroing that
  // byte and the rest stays in place. If the old message began with T and the lookup ends in
  // not_found with an empty message, putting the T back restores the whole text. This must be read
  // before run_export, and a bad handle gives 0 so that its memory is not touched.
  const char saved = zeq::handle_valid(h) ? h->message[0] : 0;
  const int64_t result = zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& handle) {
    return zeq::find_row_by_id_impl(handle, table, id, true);
  });
  // No row with the id is an answer, not a failure: the message stays.
  if (result == -static_cast<int64_t>(zeq::ErrorCode::not_found) && h->message[0] == 0) h->message[0] = saved;
  return result;
}

ZEQ_API int64_t zeq_column_size(ZeqDb* db, const char* table, const char* column, int32_t what) {
  // The size goes out exactly as column_size_impl returns it, with no pass through answer, so that
  // function also decides what a negative result means.
  return zeq::run_export(db, ExportLock::read,
                         [&](DatabaseHandle& h) { return zeq::column_size_impl(h, table, column, what); });
}

ZEQ_API int32_t zeq_get_cell_state(ZeqDb* db, int32_t column) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    // The state is the answer itself here, while the other getters write it through a pointer. It
    // shares the int32_t with the negated error codes, so a state has to be zero or above to be
    // told from a failure.
    int32_t state = 0;
    Status status = zeq::get_cell_state_impl(h, column, &state);
    return status.ok() ? state : answer(status);
  });
}

ZEQ_API int32_t zeq_get_number(ZeqDb* db, int32_t column, double* value, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::get_number_impl(h, column, value, state); });
}

ZEQ_API int32_t zeq_get_number_bid(ZeqDb* db, int32_t column, uint64_t* bits, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::get_number_bid_impl(h, column, bits, state); });
}

ZEQ_API int32_t zeq_get_number_text(ZeqDb* db, int32_t column, char* buffer, uint32_t capacity, int32_t* state) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    // The text goes to the buffer, the state to its pointer and the length to the return value, so
    // one call gives three results. Text, vector and blob reads follow the same pattern.
    return answer_length(zeq::get_number_text_impl(h, column, buffer, capacity, state));
  });
}

ZEQ_API int32_t zeq_get_id(ZeqDb* db, int32_t column, uint64_t* id, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::get_id_impl(h, column, id, state); });
}

ZEQ_API int32_t zeq_get_bool(ZeqDb* db, int32_t column, int32_t* value, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::get_bool_impl(h, column, value, state); });
}

ZEQ_API int32_t zeq_get_text(ZeqDb* db, int32_t column, char* buffer, uint32_t capacity, int32_t* state) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return answer_length(zeq::get_text_impl(h, column, buffer, capacity, state));
  });
}

ZEQ_API int32_t zeq_get_geo(ZeqDb* db, int32_t column, double* latitude, double* longitude, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::get_geo_impl(h, column, latitude, longitude, state); });
}

ZEQ_API int32_t zeq_get_date(ZeqDb* db, int32_t column, int32_t* day, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::get_date_impl(h, column, day, state); });
}

ZEQ_API int32_t zeq_get_time(ZeqDb* db, int32_t column, int32_t* hour, int32_t* minute, int32_t* second,
                             int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::get_time_impl(h, column, hour, minute, second, state); });
}

ZEQ_API int32_t zeq_get_datetime(ZeqDb* db, int32_t column, int32_t* day, int32_t* hour, int32_t* minute,
                                 int32_t* second, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) {
    // One reader serves all three datetime getters. The number after the column is the count of
    // fraction digits: 0 here, 3 for milliseconds, 9 for nanoseconds. This form has nowhere to put
    // a fraction, so its pointer is null.
    return zeq::get_datetime_any_impl(h, column, 0, day, hour, minute, second, nullptr, state);
  });
}

ZEQ_API int32_t zeq_get_datetime_ms(ZeqDb* db, int32_t column, int32_t* day, int32_t* hour, int32_t* minute,
                                    int32_t* second, int32_t* millisecond, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) {
    // With 3 digits the fraction comes back in milliseconds, so a quarter of a second is 250. The
    // digit count and the unit of the out parameter must agree.
    return zeq::get_datetime_any_impl(h, column, 3, day, hour, minute, second, millisecond, state);
  });
}

ZEQ_API int32_t zeq_get_datetime_ns(ZeqDb* db, int32_t column, int32_t* day, int32_t* hour, int32_t* minute,
                                    int32_t* second, int32_t* nanosecond, int32_t* state) {
  return read_call(db, [&](DatabaseHandle& h) {
    // With 9 digits the same quarter of a second is 250000000, which still fits an int32_t.
    return zeq::get_datetime_any_impl(h, column, 9, day, hour, minute, second, nanosecond, state);
  });
}

ZEQ_API int32_t zeq_get_vector(ZeqDb* db, int32_t column, float* values, uint32_t capacity, int32_t* state) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return answer_length(zeq::get_vector_impl(h, column, values, capacity, state));
  });
}

ZEQ_API int32_t zeq_get_blob(ZeqDb* db, int32_t column, uint8_t* bytes, uint32_t capacity, int32_t* state) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return answer_length(zeq::get_blob_impl(h, column, bytes, capacity, state));
  });
}

// ---- Row builder ----------------------------------------------------------------

ZEQ_API int32_t zeq_row_create(ZeqDb* db, const char* table) {
  // Checked ahead of the frame, so a null table answers invalid_argument whatever the handle is,
  // and the row builder is not touched.
  if (table == nullptr) return -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::row_create_impl(h, table); });
}

// The setters take no lock, yet all of them work on the one builder in the handle. Threads that
// share a handle therefore take this lock before zeq_row_create and keep it until the insert or
// update is done. It returns nothing, so a caller is not told when the handle is bad or the lock
// is not ready and nothing was locked.
ZEQ_API void zeq_builder_lock(ZeqDb* db) {
  DatabaseHandle* h = zeq::as_handle(db);
  if (zeq::handle_valid(h) && h->batch.builder_lock_ready == 1) h->batch.builder_lock.lock();
}

// Makes the same test as zeq_builder_lock, so a pair of calls either both act or both do nothing
// while the handle and its ready flag stay as they were. Call it only after a matching lock.
ZEQ_API void zeq_builder_unlock(ZeqDb* db) {
  DatabaseHandle* h = zeq::as_handle(db);
  if (zeq::handle_valid(h) && h->batch.builder_lock_ready == 1) h->batch.builder_lock.unlock();
}

ZEQ_API int32_t zeq_set_number(ZeqDb* db, int32_t column, double value) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_number_impl(h, column, value); });
}

ZEQ_API int32_t zeq_set_number_bid(ZeqDb* db, int32_t column, uint64_t bits) {
  return builder_call(db, [&](DatabaseHandle& h) {
    // builder_set_number answers in the C form, 0 or a negated code, while builder_call expects a
    // Status. The code is made positive here and negated again by answer: -10009 becomes code
    // 10009 and leaves as -10009.
    const int32_t result = zeq::builder_set_number(h, column, bits);
    return result == 0 ? zeq::status_ok() : zeq::status_of(static_cast<zeq::ErrorCode>(-result));
  });
}

ZEQ_API int32_t zeq_set_id(ZeqDb* db, int32_t column, uint64_t id) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_id_impl(h, column, id); });
}

ZEQ_API int32_t zeq_set_bool(ZeqDb* db, int32_t column, int32_t value) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_bool_impl(h, column, value); });
}

ZEQ_API int32_t zeq_set_text(ZeqDb* db, int32_t column, const char* text) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_text_impl(h, column, text); });
}

ZEQ_API int32_t zeq_set_none(ZeqDb* db, int32_t column) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_none_impl(h, column); });
}

ZEQ_API int32_t zeq_set_date(ZeqDb* db, int32_t column, int32_t day) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_date_impl(h, column, day); });
}

ZEQ_API int32_t zeq_set_time(ZeqDb* db, int32_t column, uint8_t hour, uint8_t minute, uint8_t second) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_time_impl(h, column, hour, minute, second); });
}

ZEQ_API int32_t zeq_set_date_time(ZeqDb* db, int32_t column, int32_t day, uint32_t hour, uint32_t minute,
                                  uint32_t second) {
  return builder_call(db, [&](DatabaseHandle& h) {
    // The 0 after the column says there are no fraction digits, and the last 0 is the fraction
    // itself. The three datetime setters differ only in these two arguments.
    return zeq::set_local_datetime_impl(h, column, 0, day, hour, minute, second, 0);
  });
}

ZEQ_API int32_t zeq_set_date_time_ms(ZeqDb* db, int32_t column, int32_t day, uint32_t hour, uint32_t minute,
                                     uint32_t second, uint32_t millisecond) {
  return builder_call(db, [&](DatabaseHandle& h) {
    // 999 passes and 1000 is refused before the setter sees it. The test sits inside the body, so
    // the refusal goes through the frame like any other failed status.
    if (millisecond > 999) return zeq::status_of(zeq::ErrorCode::invalid_argument);
    return zeq::set_local_datetime_impl(h, column, 3, day, hour, minute, second, millisecond);
  });
}

ZEQ_API int32_t zeq_set_date_time_ns(ZeqDb* db, int32_t column, int32_t day, uint32_t hour, uint32_t minute,
                                     uint32_t second, uint32_t nanosecond) {
  return builder_call(db, [&](DatabaseHandle& h) {
    return zeq::set_local_datetime_impl(h, column, 9, day, hour, minute, second, nanosecond);
  });
}

ZEQ_API int32_t zeq_set_geo(ZeqDb* db, int32_t column, double latitude, double longitude) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_geo_impl(h, column, latitude, longitude); });
}

ZEQ_API int32_t zeq_set_vector(ZeqDb* db, int32_t column, const float* values, int32_t count) {
  return builder_call(db, [&](DatabaseHandle& h) { return zeq::set_vector_impl(h, column, values, count); });
}

ZEQ_API int32_t zeq_set_blob(ZeqDb* db, int32_t column, const uint8_t* bytes, uint32_t length) {
  // A host passes bytes even for an empty blob; the statement runners' empty
  // values carry none and reach the inner setter directly.
  return builder_call(db, [&](DatabaseHandle& h) -> Status {
    // The pointer is refused even when the length is 0. To store an empty blob a host passes any
    // non-null pointer with length 0; to store no value it calls zeq_set_none.
    if (bytes == nullptr) return zeq::status_of(zeq::ErrorCode::invalid_argument);
    return zeq::set_blob_impl(h, column, bytes, length);
  });
}

// ---- Row writes -----------------------------------------------------------------

ZEQ_API int64_t zeq_insert_row(ZeqDb* db) {
  // A scan callback runs on the thread that holds the scan's read, so an insert made from there is
  // turned away with wrong_state before anything starts.
  if (reads_on_this_thread(db)) return -static_cast<int64_t>(zeq::ErrorCode::wrong_state);
  // No lock is asked of the frame and the settle is off, the same choice as for the create and the
  // setters, so a run of create, set and insert calls is not broken by its own inserts.
  return zeq::run_export(
      db, ExportLock::none,
      [](DatabaseHandle& h) -> int64_t {
        zeq::Outcome<uint64_t> inserted = zeq::insert_row_impl(h);
        // The result is 64 bits wide so that the inserted value is not cut; a value of 7 answers
        // 7. Failures stay below zero here too.
        return inserted.status.ok() ? static_cast<int64_t>(inserted.value)
                                    : -static_cast<int64_t>(inserted.status.code);
      },
      false);
}

ZEQ_API int32_t zeq_row_edit(ZeqDb* db, const char* table, int64_t row) {
  if (table == nullptr) return -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);
  // Unlike zeq_row_create, this leaves the settle at its default, so opening a row for edit is not
  // part of an insert streak.
  return zeq::run_export(db, ExportLock::none,
                         [&](DatabaseHandle& h) { return answer(zeq::row_edit_impl(h, table, row)); });
}

// Names a row but no table, so the table has to come from the handle, where an earlier builder
// call put it.
ZEQ_API int32_t zeq_update_row(ZeqDb* db, int64_t row) {
  // Has to come before run_export, which would ask for the exclusive lock while this thread still
  // holds its read.
  if (reads_on_this_thread(db)) return -static_cast<int32_t>(zeq::ErrorCode::wrong_state);
  return zeq::run_export(db, ExportLock::exclusive,
                         [&](DatabaseHandle& h) { return answer(zeq::update_row_impl(h, row)); });
}

// Names the table itself, unlike the update, and refuses a thread that holds a read for the same
// reason.
ZEQ_API int32_t zeq_delete_row(ZeqDb* db, const char* table, int64_t row) {
  if (reads_on_this_thread(db)) return -static_cast<int32_t>(zeq::ErrorCode::wrong_state);
  return zeq::run_export(db, ExportLock::exclusive,
                         [&](DatabaseHandle& h) { return answer(zeq::delete_row_body(h, table, row)); });
}

}  // extern "C"
