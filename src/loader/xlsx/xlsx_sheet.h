// Reading one worksheet row by row. The worksheet part is never held whole:
// the reader keeps a sliding text buffer, reads more of the part (a zip
// entry stream: stored bytes straight from the file, deflated ones inflated
// from a window over them) whenever the unread text holds no complete row,
// and drops what has been read while keeping the last 32 KiB of output as
// the inflate window. The part's size and CRC-32 are still compared with the
// directory once it has been read to its end.
//
// Memory is bounded whatever the part's size: the buffer starts at the
// part's size + 1 KiB (at least 64 KiB, at most 16 MiB) and grows only while
// a single row needs more than three quarters of it, up to 64 MiB of a row's
// XML (10008 past that); the row text store holds one row's texts.
//
// Invariants of the streaming buffer:
//  1. A NUL follows the fill; the scanner's end is the fill.
//  2. Moving data to make room keeps every byte from the scanner's position
//     on and at least the last 32,768 bytes of output.
//  3. A token is taken only when it lies wholly in the buffer: a tag cut by
//     the fill, or a text run that reaches it, makes the reader read more
//     first (unless the part has ended), so no entity or tag is ever split.
//  4. The buffer grows when less than a quarter of it, or 258 bytes or fewer,
//     are free, so every refill makes progress.
//
// A row is at most 256 cells (columns 0 to 255); further cells are counted
// as dropped. Cell texts stay valid until the next call. Failures come back
// negated from xlsx_sheet_next_row: 13201 malformed XML, text or deflate data
// (or a part that ends early), 70001 size or CRC-32, 10008 a row over the
// buffer's limit, 40002 a refused buffer.
//
// Threads: one reader per thread; the package must stay open under it.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "loader/xlsx/xlsx_package.h"
#include "loader/xlsx/xml_scan.h"
#include "loader/zip/zip_reader.h"

namespace zeq {

constexpr uint32_t kXlsxMaxCells = 256;
constexpr uint64_t kXlsxRowBufferLimit = 67108864;  // 64 MiB of one row's XML

enum XlsxCellKind : uint8_t {
  kXlsxEmpty = 0,
  kXlsxNumber = 1,
  kXlsxText = 2,
  kXlsxBoolean = 3,
  kXlsxError = 4,
};

struct XlsxCell {
  int32_t column = 0;
  uint8_t kind = kXlsxEmpty;
  uint8_t date_class = 0;
  uint32_t text_offset = 0;
  uint32_t text_length = 0;
  uint8_t in_row_store = 0;    // 1: the row text store; 0: the package's string pool
  const char* text = nullptr;  // NUL-terminated; null for an empty cell
};

struct XlsxSheetReader {
  const XlsxPackage* package = nullptr;
  uint8_t* buffer = nullptr;  // capacity + 1 bytes
  uint64_t fill = 0;
  XmlScanner scanner{};
  ZipEntry entry{};
  ZipEntryStream stream{};
  uint64_t capacity = 0;
  uint8_t compared = 0;
  uint8_t in_sheet_data = 0;
  uint8_t at_end = 0;
  int64_t known_end = -1;    // where a complete end of a row lies in the unread text, or -1
  uint64_t searched_to = 0;  // the unread text before it was searched for one in vain
  int32_t current_row = -1;
  char* row_store = nullptr;
  uint64_t row_store_capacity = 0;
  uint64_t row_store_length = 0;
  uint32_t row_index = 0;
  uint32_t cell_count = 0;
  uint32_t dropped_cells = 0;
  XlsxCell cells[kXlsxMaxCells];
};

// Opens a reader on a kept sheet (10001 for an index beyond them) and primes
// it. On failure *out is null.
Status xlsx_sheet_open(const XlsxPackage& package, uint32_t sheet_index, XlsxSheetReader** out);
void xlsx_sheet_close(XlsxSheetReader* reader);  // safe on null
// The message of a reader's failure, "<area>: ..." (area "xlsx import",
// ...): what limit was met for 10008 and 40002, else the open's "cannot
// read worksheet part" or a row's "malformed worksheet".
void xlsx_sheet_failure_message(char* out, uint64_t capacity, const char* area, ErrorCode code, bool opening);
// 1 a row (row_index, cell_count, cells), 0 the end of the sheet (size and
// CRC-32 compared), or a negated ErrorCode; after a failure only close.
int32_t xlsx_sheet_next_row(XlsxSheetReader& reader);
// The rows the sheet declares (its dimension, when that spans rows) or holds
// (counted in a separate pass), without moving the reader; -1 on failure.
int64_t xlsx_sheet_row_count(const XlsxSheetReader& reader);
// Every non-empty cell is text and at least one cell is.
bool xlsx_row_is_header(const XlsxSheetReader& reader);

}  // namespace zeq
