// Scan exports: the progress callback, the callback scans and the typed
// scans. The scans hold a read of the handle for the whole call.
#include "api/export_frame.h"
#include "handle/progress.h"
#include "rows/host_scans.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;
using zeq::ScanOperandKind;
using zeq::Status;
using zeq::TypedScanRequest;

namespace {

// Success is 0 and a failure its negated code. The ids and counts of a scan travel through
// pointers, so this number carries only the status. It sits in an unnamed namespace, so the helper
// of the same name in another source does not clash with it.
int32_t answer(Status status) { return status.ok() ? 0 : -static_cast<int32_t>(status.code); }

// The common last step of the typed scans: they fill a request, and this runs it under a read held
// until the ids are ready. The request is passed by reference and is needed only for the length of
// the call.
int32_t typed(ZeqDb* db, const char* table, const char* column, const TypedScanRequest& request, uint64_t** ids,
              int32_t* count) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    // A null name fails before the scan starts, so the outputs are set here: a null list and a
    // count of 0, which a host can loop over without a special case. Each pointer is tested first
    // because the host may have passed null for it.
    if (table == nullptr || column == nullptr) {
      if (ids != nullptr) *ids = nullptr;
      if (count != nullptr) *count = 0;
      return answer(zeq::status_of(zeq::ErrorCode::invalid_argument));
    }
    return answer(zeq::typed_scan_impl(h, table, column, request, ids, count));
  });
}

// Sets what every typed scan has in common. The other fields keep the defaults of the struct, so
// the caller must fill in the operand that belongs to the kind: number for a number scan, text for
// a text scan. The op and the limit are not checked here.
TypedScanRequest request_of(ScanOperandKind kind, int32_t op, int32_t limit) {
  TypedScanRequest r;
  r.kind = kind;
  r.op = op;
  r.limit = limit;
  return r;
}

// The fraction has no unit of its own; the kind gives it one. A fraction of 250 is 250
// milliseconds with datetime_ms and 250 nanoseconds with datetime_ns, so the two must be chosen
// together.
TypedScanRequest datetime_request(ScanOperandKind kind, int32_t op, int32_t day, int32_t hour, int32_t minute,
                                  int32_t second, uint32_t fraction, int32_t limit) {
  TypedScanRequest r = request_of(kind, op, limit);
  r.day = day;
  r.hour = hour;
  r.minute = minute;
  r.second = second;
  r.fraction = fraction;
  return r;
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_set_progress_callback(ZeqDb* db, ZeqProgressCallback callback, void* user_data) {
  // The exclusive lock lets the callback and its user_data change as a pair while no scan holds a
  // read, so a running scan cannot see the new function with the old data.
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) {
    zeq::set_progress_callback(h, callback, user_data);
    return 0;
  });
}

// The callback runs while this thread holds the read, so zeq_insert_row, zeq_update_row and
// zeq_delete_row answer wrong_state when called from it. Collect the rows in the callback and
// change them after the scan returns.
ZEQ_API int32_t zeq_scan_table(ZeqDb* db, const char* table, ZeqRowCallback callback, void* user_data) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    // The same scan as the paged form, with a zero page range and nowhere to report pages.
    return answer(zeq::scan_table_impl(h, table, callback, user_data, 0, 0, nullptr, nullptr));
  });
}

// The read lasts for one call only, so another thread may write between two pages. A host that
// walks a table this way must not expect the pages to show one unchanged state.
ZEQ_API int32_t zeq_scan_table_paged(ZeqDb* db, const char* table, ZeqRowCallback callback, void* user_data,
                                     int32_t first_page, int32_t page_count, uint32_t* next_page,
                                     uint32_t* total_pages) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return answer(zeq::scan_table_impl(h, table, callback, user_data, first_page, page_count, next_page, total_pages));
  });
}

ZEQ_API int32_t zeq_scan_number(ZeqDb* db, const char* table, const char* column, int32_t op, double value,
                                int32_t limit, uint64_t** ids, int32_t* count) {
  TypedScanRequest r = request_of(ScanOperandKind::number, op, limit);
  r.number = value;
  return typed(db, table, column, r, ids, count);
}

ZEQ_API int32_t zeq_scan_text(ZeqDb* db, const char* table, const char* column, int32_t op, const char* text,
                              int32_t limit, uint64_t** ids, int32_t* count) {
  TypedScanRequest r = request_of(ScanOperandKind::text, op, limit);
  // The request borrows the caller's pointer. The scan runs before this function returns, so the
  // text has to stay valid just for the call.
  r.text = text;
  return typed(db, table, column, r, ids, count);
}

ZEQ_API int32_t zeq_scan_bool(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t value,
                              int32_t limit, uint64_t** ids, int32_t* count) {
  TypedScanRequest r = request_of(ScanOperandKind::boolean, op, limit);
  // Passed on as given, without being reduced to 0 or 1.
  r.boolean = value;
  return typed(db, table, column, r, ids, count);
}

ZEQ_API int32_t zeq_scan_date(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t day, int32_t limit,
                              uint64_t** ids, int32_t* count) {
  TypedScanRequest r = request_of(ScanOperandKind::date, op, limit);
  r.day = day;
  return typed(db, table, column, r, ids, count);
}

ZEQ_API int32_t zeq_scan_time(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t hour,
                              int32_t minute, int32_t second, int32_t limit, uint64_t** ids, int32_t* count) {
  // Only the three clock fields are set; the day keeps its default, as a time has none.
  TypedScanRequest r = request_of(ScanOperandKind::time, op, limit);
  r.hour = hour;
  r.minute = minute;
  r.second = second;
  return typed(db, table, column, r, ids, count);
}

ZEQ_API int32_t zeq_scan_datetime(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t day,
                                  int32_t hour, int32_t minute, int32_t second, int32_t limit, uint64_t** ids,
                                  int32_t* count) {
  // This form has no fraction parameter, so the request carries 0.
  return typed(db, table, column, datetime_request(ScanOperandKind::datetime, op, day, hour, minute, second, 0, limit),
               ids, count);
}

ZEQ_API int32_t zeq_scan_datetime_ms(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t day,
                                     int32_t hour, int32_t minute, int32_t second, int32_t milliseconds, int32_t limit,
                                     uint64_t** ids, int32_t* count) {
  // The milliseconds are cut to their low 16 bits on the way in: 250 stays 250, and -1 arrives as
  // 65535. The whole range from 0 to 999 passes unchanged.
  return typed(db, table, column,
               datetime_request(ScanOperandKind::datetime_ms, op, day, hour, minute, second,
                                static_cast<uint32_t>(milliseconds) & 0xFFFFu, limit),
               ids, count);
}

ZEQ_API int32_t zeq_scan_datetime_ns(ZeqDb* db, const char* table, const char* column, int32_t op, int32_t day,
                                     int32_t hour, int32_t minute, int32_t second, uint32_t nanoseconds, int32_t limit,
                                     uint64_t** ids, int32_t* count) {
  // Nanoseconds are not masked, because values up to 999999999 need 30 bits and would be ruined by
  // a 16-bit cut.
  return typed(db, table, column,
               datetime_request(ScanOperandKind::datetime_ns, op, day, hour, minute, second, nanoseconds, limit), ids,
               count);
}

ZEQ_API int32_t zeq_scan_raw(ZeqDb* db, const char* table, const char* column, int32_t op, const void* operand,
                             int32_t operand_length, int32_t first_page, int32_t page_count, int32_t limit,
                             uint64_t** ids, int32_t* count, int32_t* next_page, int32_t* total_pages) {
  TypedScanRequest r = request_of(ScanOperandKind::raw, op, limit);
  // The operand is plain bytes with its length beside it, so a zero byte does not end it. It is
  // borrowed for the call, like the text operand.
  r.raw = static_cast<const uint8_t*>(operand);
  r.raw_length = operand_length;
  r.first_page = first_page;
  r.page_count = page_count;
  r.next_page = next_page;
  r.total_pages = total_pages;
  // Cleared before the scan because typed resets only ids and count when a name is null. Without
  // this, a failed call could leave old page numbers that a paging host would follow.
  if (next_page != nullptr) *next_page = 0;
  if (total_pages != nullptr) *total_pages = 0;
  return typed(db, table, column, r, ids, count);
}

ZEQ_API int32_t zeq_scan_geo_box(ZeqDb* db, const char* table, const char* column, double min_latitude,
                                 double max_latitude, double min_longitude, double max_longitude, int32_t limit,
                                 uint64_t** ids, int32_t* count) {
  // A box does not fit the typed request, so this calls its own scan and repeats the null handling
  // of typed. Keep the two alike, or hosts would see different outputs for the same mistake.
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    if (table == nullptr || column == nullptr) {
      if (ids != nullptr) *ids = nullptr;
      if (count != nullptr) *count = 0;
      return answer(zeq::status_of(zeq::ErrorCode::invalid_argument));
    }
    // All four bounds are doubles, so a swapped pair would still compile. The order is least and
    // greatest latitude, then least and greatest longitude.
    return answer(zeq::geo_box_scan_impl(h, table, column, min_latitude, max_latitude, min_longitude, max_longitude,
                                         limit, ids, count));
  });
}

ZEQ_API int32_t zeq_scan_geo_radius(ZeqDb* db, const char* table, const char* column, double latitude, double longitude,
                                    double radius_km, int32_t limit, uint64_t** ids, int32_t* count) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    // The same rule as in the box scan: null names give an empty result along with
    // invalid_argument.
    if (table == nullptr || column == nullptr) {
      if (ids != nullptr) *ids = nullptr;
      if (count != nullptr) *count = 0;
      return answer(zeq::status_of(zeq::ErrorCode::invalid_argument));
    }
    // The centre is given as latitude, then longitude, and the radius in kilometres.
    return answer(zeq::geo_radius_scan_impl(h, table, column, latitude, longitude, radius_km, limit, ids, count));
  });
}

}  // extern "C"
