// The host's table scans without a query: every live row of a table handed
// to a host callback (whole or by a window of pages), and the typed scans
// that answer the row numbers whose cell of one column compares with an
// operand of one kind, or whose geo-point lies in a box or a radius.
//
// Invariants:
//  1. Every scan runs inside a host-operation frame and asks
//     progress_may_continue after each page: a host progress callback or a
//     cancel stops it (the row scan ends with success and the position it
//     reached, a typed scan with 60001 and no list).
//  2. No scan reads past the host's operand: an operand shorter than the
//     column's cell (a text: than 2 + its stated length; a datetime: than 7
//     bytes) is refused with 10001, and a typed operand whose kind does not
//     fit the column's type with 11401.
//  3. Inside an open transaction the batch's own pages stand in for the
//     file's, so a scan sees the rows the transaction wrote.
//  4. On any failure the outputs hold null and 0; with no match too.
//
// Threads: the caller holds a read of the handle for the whole call (the
// export frame takes it); the host's callbacks run on the calling thread
// inside that read, so a write from them is refused with 10007.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "schema/schema.h"

namespace zeq {

// The host's row callback: 0 continues, anything else stops the scan.
using HostRowCallback = int32_t (*)(void* user, uint64_t row, const uint8_t* image, uint64_t length);

// Every live row of the table from page `first_page` on, at most
// `page_count` pages (0 or less: all the rest); a negative first page is 0.
// 10001 no name or no callback; 11301; 10002 no row map; the page read's
// codes; 70001 a page whose rows do not fit the table.
Status scan_table_impl(DatabaseHandle& handle, const char* table, HostRowCallback callback, void* user,
                       int32_t first_page, int32_t page_count, uint32_t* next_page, uint32_t* total_pages);

struct ScanColumn {
  const TableRecord* table = nullptr;
  uint16_t column = 0;
  TableRowMap* rowmap = nullptr;
};

// The table, column and row map a typed scan works on; the outputs set to
// null and 0 first. 10001 null outputs or names, an operator outside 0 to
// 5; 11301; 11302; 10002.
Outcome<ScanColumn> scan_column_lookup(DatabaseHandle& handle, const char* table, const char* column, int32_t op,
                                       uint64_t** ids, int32_t* count);

enum class ScanOperandKind : uint8_t { number, text, boolean, date, time, datetime, datetime_ms, datetime_ns, raw };

// One typed scan: the operand as the host gave it. Datetimes are taken in
// the handle's zone; `fraction` is the milliseconds or nanoseconds.
struct TypedScanRequest {
  ScanOperandKind kind = ScanOperandKind::raw;
  int32_t op = 0;
  double number = 0;
  const char* text = nullptr;
  int32_t day = 0, hour = 0, minute = 0, second = 0;
  uint32_t fraction = 0;
  int32_t boolean = 0;
  const uint8_t* raw = nullptr;
  int32_t raw_length = 0;
  int32_t first_page = 0, page_count = 0;  // raw only
  int32_t limit = 0;                       // 0 or less: every match
  int32_t* next_page = nullptr;            // raw only; may be null
  int32_t* total_pages = nullptr;          // raw only; may be null
};

Status typed_scan_impl(DatabaseHandle& handle, const char* table, const char* column, const TypedScanRequest& request,
                       uint64_t** ids, int32_t* count);

// Bounds in degrees, both included; 10001 outside the globe or reversed.
Status geo_box_scan_impl(DatabaseHandle& handle, const char* table, const char* column, double min_latitude,
                         double max_latitude, double min_longitude, double max_longitude, int32_t limit, uint64_t** ids,
                         int32_t* count);
// Great-circle distance at most radius_km; 10001 a bad centre or radius.
Status geo_radius_scan_impl(DatabaseHandle& handle, const char* table, const char* column, double latitude,
                            double longitude, double radius_km, int32_t limit, uint64_t** ids, int32_t* count);

}  // namespace zeq
