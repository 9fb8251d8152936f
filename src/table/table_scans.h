// Table scans without the query engine: every live row to a callback (page
// by page, resumable), the rows whose stored cell of one column compares
// with an operand, and the rows whose geo-point lies in a box or within a
// distance of a point.
//
// The scans read data pages in ascending page number (the catalog's sorted
// index), one 256 KiB buffer per scan; a page whose catalog entry counts no
// live rows is never read. A row is named by its row number, found from
// (page, slot) through the row map's page references; a deleted slot or one
// without a reference is never handed out or compared. A reference to a slot
// that the page has deleted or does not hold is damage (70001).
//
// Invariants:
//  1. Nothing outside the page buffer or the operand is read: a page that
//     cannot be read, or whose head's rows would reach past the page, answers
//     its code (70001 for the head), never fewer rows; an operand shorter
//     than its type's width matches nothing. Datetime cells are the
//     exception: an operand of 7 bytes (no fraction) compares whole seconds,
//     one of 9 or 11 bytes carries milliseconds or nanoseconds, and both
//     fractions compare as nanoseconds.
//  2. A stored text whose length prefix passes its cell is damage and never
//     matches.
//  3. On every failure the scans release everything, the partial list too.
//
// `own` (may be null) holds the pages an open write batch changed: its image
// of a page stands in for the file's, so a scan inside a batch sees the
// batch's rows.
//
// Threads: no lock of their own; the caller holds the handle's lock and
// passes the catalog version it reads. The progress check is the one place
// another thread can stop a scan.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"
#include "table/page_source.h"

namespace zeq {

// Row numbers in page and slot order: an accounted array; the caller frees
// it with row_list_free.
struct RowNumberList {
  uint64_t* rows = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

inline constexpr uint32_t kRowListFirstCapacity = 256;

enum class ScanComparison : uint8_t {
  equal = 0,
  not_equal = 1,
  greater = 2,
  greater_equal = 3,
  less = 4,
  less_equal = 5,
};

// true asks for the next row. The image lives only during the call.
using RowCallback = bool (*)(void* user, uint64_t row, const uint8_t* image, uint32_t row_width);
// 0 ends the operation.
using ProgressCheck = int (*)(void* context, const char* stage, uint32_t done, uint32_t total);

bool row_list_push(RowNumberList* list, uint64_t row);
void row_list_free(RowNumberList* list);

// Every live row from page ordinal `start` on, at most `page_budget` pages
// (0: all). 11301, 40002, 70001 a head that disagrees with the table, the
// page read's codes. A callback that answers false or a progress check that
// answers 0 ends the scan with success and the position reached.
Status scan_table(FileRecord& file, const CatalogHolder& holder, const Schema& schema, const TableRowMap& rowmap,
                  uint16_t table_id, RowCallback callback, void* user, ProgressCheck progress, void* context,
                  uint32_t start, uint32_t page_budget, uint32_t* next_ordinal, uint32_t* total,
                  const PageSource* own = nullptr);

// Rows whose present cell of the column compares with the operand (the cell
// against the operand). Result limit 0: no limit. 11301; 90001 a column out
// of range; 10001 a link column, a comparison code above 5, a text operand
// whose length prefix passes the operand; 40002; 60001 a progress check
// that answered 0; 70001 and the page read's codes. No list on failure.
Outcome<RowNumberList> scan_raw(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                const TableRowMap& rowmap, uint16_t table_id, uint16_t column, ScanComparison op,
                                const uint8_t* operand, uint32_t operand_length, ProgressCheck progress, void* context,
                                uint32_t start, uint32_t page_budget, uint32_t result_limit, uint32_t* next_ordinal,
                                uint32_t* total, const PageSource* own = nullptr);

// scan_raw over the whole table with the text as a text cell; 10001 over 1024 bytes.
Outcome<RowNumberList> scan_raw_text(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                     const TableRowMap& rowmap, uint16_t table_id, uint16_t column, ScanComparison op,
                                     const uint8_t* text, uint16_t length, ProgressCheck progress, void* context,
                                     uint32_t result_limit, const PageSource* own = nullptr);

inline constexpr double kDegreesToRadians = 0.017453292519943295;
inline constexpr double kEarthDiameterKm = 12742.0;

// 10001 for a column that is not a geo-point or a box outside the globe or
// reversed (it never wraps across 180 degrees).
Outcome<RowNumberList> scan_geo_box(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                    const TableRowMap& rowmap, uint16_t table_id, uint16_t column, double min_latitude,
                                    double max_latitude, double min_longitude, double max_longitude,
                                    ProgressCheck progress, void* context, uint32_t result_limit,
                                    const PageSource* own = nullptr);
// Haversine distance on a sphere of 12,742 km diameter, after a box
// pre-filter that holds the whole cap (every longitude when the cap reaches
// a pole or crosses 180 degrees). 10001 for a bad centre, a radius not above 0
// or a non-geo column.
Outcome<RowNumberList> scan_geo_radius(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                       const TableRowMap& rowmap, uint16_t table_id, uint16_t column, double latitude,
                                       double longitude, double radius_km, ProgressCheck progress, void* context,
                                       uint32_t result_limit, const PageSource* own = nullptr);

}  // namespace zeq
