// The JSON forms of result columns and cells, shared by every JSON document
// of the host interface: column types as JSON Schema words, cells so that any
// JSON reader takes them without loss (numbers a double cannot hold become
// quoted decimals, non-finite numbers quoted words, blobs lower-case hex,
// datetimes the thread's zone with its offset, geo-points GeoJSON, intervals
// ISO 8601 durations).
//
// Everything is written through the caller's JsonWriter, which puts the
// commas and escapes strings. Nothing allocates. Threads: the caller's; the
// datetime form reads the calling thread's session minute offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/decimal64.h"
#include "core/json_writer.h"
#include "query/stored_cells.h"

namespace zeq {

inline constexpr uint32_t kComputedTypeCode = 100;
inline constexpr uint32_t kJsonBlobByteCap = 8192;
inline constexpr uint32_t kJsonLinkTextCap = 638;

// The members describing a column of a storage type code (100: computed).
void json_column_type(JsonWriter& writer, uint32_t type_code);
// The members describing values of a kind (none writes nothing).
void json_value_kind_type(JsonWriter& writer, ValueKind kind);

// One cell as a JSON value. max_text above 0 caps texts at that many bytes
// (never inside a character) and blobs at that many hex digits; each cut
// adds one to *cut_count (may be null). decimals: places of a number, below
// 0 the shortest form. link: the cell belongs to a link column.
void json_write_cell(JsonWriter& writer, const ResultCell& cell, int32_t max_text, uint64_t* cut_count,
                     int32_t decimals, bool link);

// An interval as an ISO 8601 duration ("PT1H30M", "-PT2H", "P1DT2S");
// NUL-ended inside the size; the length written.
size_t format_iso_duration(int64_t nanoseconds, char* buffer, size_t size);

// Finite, and a binary double holds it exactly (the round trip compares equal).
bool decimal_fits_double(Decimal64 number);

// A datetime (no fraction) as "YYYY-MM-DDTHH:MM:SS" in `text` (19 bytes, no
// terminator), with no zone applied; 0 when the value is not a datetime or its
// fields lie outside that form.
uint32_t plain_datetime_text(const Value& v, char* text);

// A number's text as decimal64_format (places below 0) or
// decimal64_format_fixed (places 0 to 16) writes it, for the words most
// stored numbers are: finite, of exponent -32 to 0 and, with places, no
// rounding. 0 (nothing promised in `text`) for any other word. `text` has
// room for 40 bytes; no terminator.
uint32_t quick_decimal_text(Decimal64 number, int32_t places, char* text);

}  // namespace zeq
