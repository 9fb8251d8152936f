// An XLSX workbook opened as a package: the zip archive, the sheets with
// their part names, the date system, the date class of every cell format and
// the shared-string table, all loaded at open. Worksheets themselves are
// streamed by the sheet reader (xlsx_sheet.h), which reads the package's
// strings and classes while the package stays open.
//
// Also the conversions that the sheet reader, the analysis and the import
// share: a cell reference to column and row, a serial number to ISO text, and
// the date class of a number-format code.
//
// Ownership: the package owns its archive, pool, offsets and classes; closing
// frees them. Failures: 13201 malformed (or no workbook part or no sheet),
// 70001 a part that fails its size or CRC-32, 40002 a refused buffer, the file
// layer's codes as they came. No message is written here.
//
// Threads: a package belongs to one thread at a time; after open it is only
// read.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "loader/zip/zip_reader.h"

namespace zeq {

constexpr uint32_t kXlsxMaxSheets = 64;

// A format's or a cell's date class: bit 0 a date part, bit 1 a time part.
enum XlsxDateClass : uint8_t { kXlsxNotDate = 0, kXlsxDate = 1, kXlsxTime = 2, kXlsxDateTime = 3 };

struct XlsxSheet {
  char name[65];
  char part_name[96];
  char relationship_id[16];
};

struct XlsxPackage {
  ZipArchive archive;
  uint8_t owns_archive = 0;
  uint8_t date1904 = 0;
  uint32_t sheet_count = 0;
  XlsxSheet sheets[kXlsxMaxSheets] = {};
  uint32_t sheets_beyond_limit = 0;
  char* pool = nullptr;  // NUL-terminated strings, one after another
  uint64_t pool_length = 0;
  uint64_t pool_capacity = 0;
  uint32_t* string_offsets = nullptr;
  uint32_t string_count = 0;
  uint32_t string_capacity = 0;
  uint8_t* format_classes = nullptr;  // one per cellXfs entry
  uint32_t format_count = 0;
};

// Clears the package and loads it; a failure leaves it closed.
Status xlsx_package_open(const char* path, XlsxPackage& package);
// Safe on a cleared record.
void xlsx_package_close(XlsxPackage& package);
// A non-empty name picks the first sheet equal to it with ASCII letters
// folded; otherwise an index of 0 or more picks that sheet; otherwise the
// first sheet. -1 when there is no such sheet.
int32_t xlsx_choose_sheet(const XlsxPackage& package, const char* name, int32_t index);
// "A1" style, either case: 0-based column (below 16,384) and row (below
// 1,048,576); false for anything else.
bool xlsx_parse_cell_ref(const char* text, uint64_t length, uint32_t* column, uint32_t* row);
// A serial number (digits, optional "." and digits) as a date (class 1), a
// time (2) or a date-time (3) in ISO form. *day60 is set for the 1900
// system's day 60, which stands for a 29 February that never was (written as
// 1900-02-28). False when the text is no such number, the year leaves 1 to
// 9999, or the text does not fit.
bool xlsx_serial_to_text(const char* text, uint64_t length, uint8_t date_class, bool date1904, char* out,
                         uint64_t capacity, uint64_t* out_length, bool* day60);
uint8_t xlsx_format_class(const char* code, uint64_t length);
// A cell's number text as a double: the value strtod gives in the C locale,
// and only when it would take the whole text (false otherwise, or for an
// empty text). Plain decimals of up to 15 digits are converted directly: the
// digits and the power of ten are then exact doubles, so one division rounds
// as strtod does.
bool xlsx_number_value(const char* text, uint64_t length, double* value);
// The shared string of that index (NUL-terminated; index below string_count)
// and its length in bytes.
inline const char* xlsx_shared_string(const XlsxPackage& package, uint32_t index) {
  return package.pool + package.string_offsets[index];
}
inline uint32_t xlsx_shared_string_length(const XlsxPackage& package, uint32_t index) {
  const uint64_t next = index + 1 < package.string_count ? package.string_offsets[index + 1] : package.pool_length;
  return static_cast<uint32_t>(next - package.string_offsets[index] - 1);
}

}  // namespace zeq
