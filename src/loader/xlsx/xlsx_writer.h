// The XML parts of an XLSX workbook (SpreadsheetML) written as entries of a
// ZipWriter: the whole parts (content types, relationships, workbook,
// styles) and the pieces of a sheet part (sheet start and end, row start and
// end, one cell), with the two XML escapers and the table that interns the
// distinct cell styles while the sheets are written, so that the styles
// part, written last, can list them.
//
// Every writer answers true only when each of its pieces reached the archive
// and, for a whole part, its entry ended; after a false answer the archive
// has failed or has no open entry, and nothing more should be written to it.
// A sheet entry stays open from xlsx_begin_sheet to xlsx_end_sheet; only
// rows and cells go in between.
//
// Threads: the caller's; nothing here is shared.
#pragma once

#include <cstdint>

#include "colors/color_palette.h"
#include "loader/zip/zip_writer.h"

namespace zeq {

// One distinct look of a cell.
struct XlsxStyle {
  uint8_t number_format = 0;  // 0 general, 1 date, 2 time, 3 date-time, 4 date-time with milliseconds
  uint8_t bold = 0;
  uint8_t header_fill = 0;  // the grey fill of the header row
  uint8_t fill_color = 0;   // colour-rule code, 0 none
  uint8_t fill_level = 0;   // 1..5 with a fill colour
  uint8_t text_color = 0;   // colour-rule code, 0 the default
};

inline constexpr uint32_t kXlsxMaxStyles = 1024;

// Style 0 is the plain look; xlsx_style_table_init sets it up.
struct XlsxStyleTable {
  uint16_t keys[kXlsxMaxStyles];
  XlsxStyle styles[kXlsxMaxStyles];
  uint32_t count;
};

void xlsx_style_table_init(XlsxStyleTable& table);
// The style's index, added when new; a full table gives 0.
uint32_t xlsx_style_add(XlsxStyleTable& table, const XlsxStyle& style);

// The escaped length, or -1 as soon as the next piece would not fit.
// Text: < > & escaped, CR as a character reference (a raw one would read
// back as LF); control bytes other than TAB and LF as _xHHHH_; an
// underscore that opens what reads as such an escape as _x005F_.
int64_t xml_escape_text(const char* text, uint64_t length, char* out, uint64_t capacity);
// Attributes: " & < > escaped.
int64_t xml_escape_attr(const char* text, uint64_t length, char* out, uint64_t capacity);
// The escaped text of `length` bytes never needs more than this.
inline constexpr uint64_t xml_escape_text_bound(uint64_t length) { return 7 * length; }

// Column letters of a 0-based index (A, ..., Z, AA, ..., ZZ, AAA, ...) into
// out (at least 4 bytes): their count.
uint32_t xlsx_column_letters(uint32_t column, char* out);

bool xlsx_write_content_types(ZipWriter& zip, uint32_t sheet_count);
bool xlsx_write_root_rels(ZipWriter& zip);
// Sheet names of at most 31 bytes in 32-byte slots.
bool xlsx_write_workbook(ZipWriter& zip, const char (*sheet_names)[32], uint32_t sheet_count);
bool xlsx_write_workbook_rels(ZipWriter& zip, uint32_t sheet_count);
// Sheet numbers are 1-based; a frozen header keeps row 1 in view.
bool xlsx_begin_sheet(ZipWriter& zip, uint32_t sheet, bool frozen_header);
bool xlsx_begin_row(ZipWriter& zip, int64_t row);
bool xlsx_number_cell(ZipWriter& zip, uint32_t column, int64_t row, uint32_t style, const char* text, uint64_t length);
bool xlsx_bool_cell(ZipWriter& zip, uint32_t column, int64_t row, uint32_t style, bool value);
// The escaped text goes through the scratch buffer; a text whose escaped
// form does not fit fails the cell with nothing written.
bool xlsx_text_cell(ZipWriter& zip, uint32_t column, int64_t row, uint32_t style, const char* text, uint64_t length,
                    char* scratch, uint64_t capacity);
bool xlsx_end_row(ZipWriter& zip);
bool xlsx_end_sheet(ZipWriter& zip);

using XlsxFillColors = Rgb (*)(uint32_t color, uint32_t level);
using XlsxTextColors = Rgb (*)(uint32_t color);
// Either function may be null: fills are then grey and fonts uncoloured.
bool xlsx_write_styles(ZipWriter& zip, const XlsxStyleTable& table, XlsxFillColors fill, XlsxTextColors text);

}  // namespace zeq
