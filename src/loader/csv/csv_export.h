// The CSV writer: one stored table, read row by row by id, or the rows of
// one query text, written as a CSV file.
//
// Fields are UTF-8 text (converted to UTF-16 on output when asked), joined
// by one delimiter byte, quoted only when they hold the delimiter, the quote
// byte, CR or LF (inner quote bytes doubled; an empty field is never
// quoted), records ended by LF or CR LF, a header record of the column
// names first when asked. Cells are rendered by loader/frame/cell_text.h.
//
// Invariants:
//  1. Once the file is created, every failure closes and removes it: no
//     partial CSV file is left. The byte-order mark goes out through the
//     same buffer as the records, so it fails, if at all, like any write.
//  2. Every write reaches the file through csv_out_write and the output
//     buffer; the last flush and the close are checked like any write, so a
//     full device is a failure, never a cut file reported as success.
//  3. A table source fixes its row ids when it opens: rows added later are
//     not exported, rows deleted later are skipped; the rows are read under
//     the handle's read lock a batch at a time, so writers run in between.
//
// Threads: the caller's, inside the handle's host operation (the loader
// bracket); it holds no lock across the export and takes the handle's read
// lock around each batch of rows (the query's open takes it exclusively).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "storage/file_layer.h"
#include "zeq.h"

namespace zeq {

inline constexpr uint32_t kCsvLineBytes = 262144;
inline constexpr uint32_t kCsvUtf16Bytes = 524288;
inline constexpr uint32_t kCsvOutputBytes = 1u << 20;

// One field or record end, as it goes to the file.
struct CsvLineBuffer {
  uint32_t capacity = kCsvLineBytes;
  char* bytes = nullptr;
  uint32_t length = 0;
  char delimiter = ',';
  char quote = '"';
  bool crlf = false;
  bool at_record_start = true;
  // A field that is exactly "{}" or "\N" is quoted: unquoted, the import
  // reads either as an empty field. Off for the none and empty texts, which
  // a host sets to be read as such.
  bool quote_markers = true;
};

// The open file with its write-behind buffer, and the UTF-16 conversion.
struct CsvOutput {
  FileRecord file;
  uint64_t offset = 0;  // bytes of the file written so far
  uint8_t* pending = nullptr;
  uint32_t pending_length = 0;
  uint32_t pending_capacity = kCsvOutputBytes;
  bool utf16 = false;
  bool big_endian = false;
  uint8_t* converted = nullptr;  // kCsvUtf16Bytes, UTF-16 only
};

// The field into the line buffer: its delimiter first unless at the start
// of a record, quoted when needed. 10009 when it does not fit.
ErrorCode csv_append_field(CsvLineBuffer& line, uint64_t length, const char* bytes);
// The same, then written out.
ErrorCode csv_write_field(CsvOutput& out, CsvLineBuffer& line, uint64_t length, const char* bytes);
// LF or CR LF, written out.
ErrorCode csv_end_record(CsvOutput& out, CsvLineBuffer& line);
// Bytes to the file (through the buffer), as UTF-16 when asked: 13201
// malformed UTF-8, 10009 no room to convert, 50002 a failed write.
ErrorCode csv_out_write(CsvOutput& out, uint64_t length, const void* bytes);
// What is still buffered, written: 0 or 50002.
ErrorCode csv_out_flush(CsvOutput& out);

// The blob form of a column (cell_text.h's kBlobForm*): its tag when tags
// are used ("bin", "bin:..." and "encoding:hex" hexadecimal; "text",
// "text:..." and "encoding:utf8" text), else the option's (2 hexadecimal,
// 3 Base64, else text). The caller holds a read of the handle.
uint8_t blob_column_form(const DatabaseHandle& handle, const char* table, const char* column, bool use_tags,
                         uint32_t default_form);

// The export: a query source when `query` is not null (a negative length:
// to its NUL), else the table named `table`. Options may be null (the
// defaults); the report, when given, gets the rows written, the blob cells
// written as hexadecimal and the message of a failure, which also goes onto
// the handle. The codes are those of the messages "csv export: ...".
Status csv_export(DatabaseHandle& handle, const char* table, const char* path, const ZeqCsvExportOptions* options,
                  ZeqCsvExportReport* report, const char* query, int32_t query_length);
// The table export with every cell read through its own getter call: the
// plain road the row-at-a-time road must match byte for byte.
Status csv_export_cellwise(DatabaseHandle& handle, const char* table, const char* path,
                           const ZeqCsvExportOptions* options, ZeqCsvExportReport* report);

}  // namespace zeq
