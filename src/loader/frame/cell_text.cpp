/*
 * Turns typed cells into text, for CSV export and for the cells of a row snapshot. The formatters
 * at the top write into a caller's buffer, end the text with a NUL and refuse a buffer that cannot
 * hold both. The two CSV functions pick a formatter by column type or by cursor value kind and
 * leave the text in the writer's buffer. The Filler class reads a whole row from a table handle or
 * a query cursor, formats each cell in scratch memory and copies the text into the snapshot's
 * arena. Cells refer to the arena by offset, and pointers into it are made once the row is
 * complete, because the arena may move as it grows.
 */
#include "loader/frame/cell_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "crypto/base64.h"
#include "loader/frame/text_encoding.h"
#include "core/memory.h"
#include "handle/handle_lock.h"
#include "rows/cell_reads.h"
#include "schema/table_descriptor.h"

namespace zeq {
namespace {

constexpr uint64_t kMaxReportedLength = 0xFFFFFFFFull;

// Gives 0 as the value, so the caller learns that the buffer was too small but not by how much;
// `needs` reports the length as well.
Outcome<uint32_t> too_small() { return {status_of(ErrorCode::buffer_too_small), 0}; }

// A snprintf result placed: its length, or 10009 when it did not fit, 90001
// when the formatter failed.
Outcome<uint32_t> placed(int n, uint32_t capacity) {
  // snprintf returns the length it wanted to write, without the NUL, so a result equal to the
  // capacity was already cut. "false" (5) fits a capacity of 6 but is refused at 5.
  if (n < 0) return {status_of(ErrorCode::internal_error), 0};
  if (static_cast<uint64_t>(n) >= capacity) return too_small();
  return {status_ok(), static_cast<uint32_t>(n)};
}

// The refusal of the hex, base64 and vector texts: the value is the text's length without its NUL,
// and the status detail is the capacity that was offered. Both are capped, at 32 bits and at the
// int32 maximum, so a capped figure is a lower bound.
Outcome<uint64_t> needs(uint64_t length, uint64_t capacity) {
  Outcome<uint64_t> out{status_of(ErrorCode::buffer_too_small),
                        length > kMaxReportedLength ? kMaxReportedLength : length};
  out.status.detail = static_cast<int32_t>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity);
  return out;
}

// The shortest of 15, 16 and 17 significant digits that parses back.
int shortest_double(double value, char* out, size_t capacity) {
  int n = 0;
  // %g drops trailing zeros, so 0.1 comes out as "0.1" at 15 digits. The sum 0.1 + 0.2 gives "0.3"
  // at 15 and 16 digits, which parses to another double, and needs all 17: "0.30000000000000004".
  // A NaN equals nothing and simply ends with the 17-digit form.
  for (int digits = 15; digits <= 17; ++digits) {
    n = std::snprintf(out, capacity, "%.*g", digits, value);
    if (n < 0 || static_cast<size_t>(n) >= capacity) return -1;
    if (std::strtod(out, nullptr) == value) break;
  }
  return n;
}

// Fixed-width digits, written by hand: the export formats millions of dates.
char* digits(char* at, uint32_t value, int width) {
  // Fills from the right, so short values get leading zeros: 7 at width 2 is "07". A value too
  // wide loses its high digits without notice, so callers check the range first. The return is the
  // position after the field, which lets calls be chained; no NUL is written.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// "YYYY-MM-DD" of a year from 0 to 9999 at `at`; false for other years.
bool put_date(char* at, int32_t day) {
  const CivilDate c = civil_date_of_day(day);
  // Four digits cannot hold other years. Nothing has been written at this point, and the callers
  // then fall back to snprintf, which takes a sign or a fifth digit.
  if (c.year < 0 || c.year > 9999) return false;
  at = digits(at, static_cast<uint32_t>(c.year), 4);
  *at++ = '-';
  at = digits(at, static_cast<uint32_t>(c.month), 2);
  *at++ = '-';
  digits(at, static_cast<uint32_t>(c.day), 2);
  return true;
}

// "HH:MM:SS" at `at`, eight bytes without a NUL. The check is for two digits per field, not for a
// valid clock: 24:00:00 is written as it stands.
bool put_time(char* at, uint32_t hour, uint32_t minute, uint32_t second) {
  if (hour > 99 || minute > 99 || second > 99) return false;
  at = digits(at, hour, 2);
  *at++ = ':';
  at = digits(at, minute, 2);
  *at++ = ':';
  digits(at, second, 2);
  return true;
}

// Plain decimal digits of an unsigned 64-bit value, at most 20 of them. They are made from the
// lowest up in a local array and copied in reverse, so a buffer that is too small is left
// untouched.
Outcome<uint32_t> unsigned_text(uint64_t value, char* buffer, uint32_t capacity) {
  char text[24];
  int n = 0;
  // A do loop, so that zero still gives one digit, "0".
  do {
    text[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (static_cast<uint32_t>(n) >= capacity) return too_small();
  for (int i = 0; i < n; ++i) buffer[i] = text[n - 1 - i];
  buffer[n] = 0;
  return {status_ok(), static_cast<uint32_t>(n)};
}

// A Gregorian day of a civil date (the cursor hands date-times as parts).
int32_t day_of(int32_t year, int32_t month, int32_t day) { return julian_day_of(year, month, day); }

// Cursor calls answer with a negated error code on failure and with zero or more on success; this
// makes a Status of either.
Status from_cursor(int32_t answer) { return answer < 0 ? status_of(static_cast<ErrorCode>(-answer)) : status_ok(); }

}  // namespace

// A capacity of 6 is enough for both words and the NUL.
Outcome<uint32_t> bool_text(bool flag, char* buffer, uint32_t capacity) {
  return placed(std::snprintf(buffer, capacity, "%s", flag ? "true" : "false"), capacity);
}

// Ten characters for years 0 to 9999, written by the quick path when the buffer also has room for
// the NUL.
Outcome<uint32_t> date_text(int32_t day, char* buffer, uint32_t capacity) {
  if (capacity > 10 && put_date(buffer, day)) {
    buffer[10] = 0;
    return {status_ok(), 10};
  }
  // Reached for a year outside 0 to 9999 or for a short buffer. Year 10000 gives an
  // eleven-character text here, and a buffer that cannot take it is refused by `placed`.
  const CivilDate c = civil_date_of_day(day);
  return placed(std::snprintf(buffer, capacity, "%04d-%02d-%02d", c.year, c.month, c.day), capacity);
}

// The same two paths as date_text: eight characters by hand, or snprintf when a field has more
// than two digits or the buffer is short.
Outcome<uint32_t> time_text(uint32_t hour, uint32_t minute, uint32_t second, char* buffer, uint32_t capacity) {
  if (capacity > 8 && put_time(buffer, hour, minute, second)) {
    buffer[8] = 0;
    return {status_ok(), 8};
  }
  return placed(std::snprintf(buffer, capacity, "%02u:%02u:%02u", hour, minute, second), capacity);
}

// `precision` also fixes the unit of `fraction`: 1 means milliseconds in three digits, 2 means
// nanoseconds in nine, and any other value prints no fraction. A fraction of 5 is thus ".005" at
// precision 1 and ".000000005" at precision 2.
Outcome<uint32_t> datetime_text(int32_t day, uint32_t hour, uint32_t minute, uint32_t second, uint32_t fraction,
                                uint8_t precision, char* buffer, uint32_t capacity, char separator) {
  const uint32_t fraction_digits = precision == 1 ? 3 : precision == 2 ? 9 : 0;
  // 19 for the date, separator and time; 23 with milliseconds and 29 with nanoseconds, the point
  // included.
  const uint32_t length = 19 + (fraction_digits > 0 ? 1 + fraction_digits : 0);
  // The order matters: the capacity is tested before put_date and put_time write anything. The
  // fraction limits keep `digits` from cutting high digits. If put_time refuses after put_date has
  // written, the snprintf below starts again from the first byte.
  if (capacity > length && fraction < 1000000000u && (precision != 1 || fraction < 1000u) && put_date(buffer, day) &&
      put_time(buffer + 11, hour, minute, second)) {
    buffer[10] = separator;
    if (fraction_digits > 0) {
      buffer[19] = '.';
      digits(buffer + 20, fraction, static_cast<int>(fraction_digits));
    }
    buffer[length] = 0;
    return {status_ok(), length};
  }
  // The general form, for years or clock fields wider than the fixed layout, oversized fractions
  // and short buffers. The widths in these formats are minimums, so nothing is cut unless the
  // buffer ends, which `placed` reports.
  const CivilDate c = civil_date_of_day(day);
  int n = 0;
  if (precision == 1) {
    n = std::snprintf(buffer, capacity, "%04d-%02d-%02d%c%02u:%02u:%02u.%03u", c.year, c.month, c.day, separator, hour,
                      minute, second, fraction);
  } else if (precision == 2) {
    n = std::snprintf(buffer, capacity, "%04d-%02d-%02d%c%02u:%02u:%02u.%09u", c.year, c.month, c.day, separator, hour,
                      minute, second, fraction);
  } else {
    n = std::snprintf(buffer, capacity, "%04d-%02d-%02d%c%02u:%02u:%02u", c.year, c.month, c.day, separator, hour,
                      minute, second);
  }
  return placed(n, capacity);
}

// Takes latitude first but writes longitude first, the x y order of a WKT point: latitude 52.5 and
// longitude 13.4 give "POINT(13.4 52.5)". Swapping either side would silently mirror the
// coordinates.
Outcome<uint32_t> geo_point_text(double latitude, double longitude, char* buffer, uint32_t capacity) {
  char lon[32], lat[32];
  if (shortest_double(longitude, lon, sizeof lon) < 0 || shortest_double(latitude, lat, sizeof lat) < 0) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  return placed(std::snprintf(buffer, capacity, "POINT(%s %s)", lon, lat), capacity);
}

// Two lower-case digits a byte, high half first: 0x3F becomes "3f". A null buffer asks for the
// length alone, which does not count the NUL; otherwise the capacity must exceed that length.
Outcome<uint64_t> hex_text(const uint8_t* bytes, uint64_t count, char* buffer, uint64_t capacity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const uint64_t length = 2 * count;
  if (buffer == nullptr) return {status_ok(), length};
  if (length >= capacity) return needs(length, capacity);
  for (uint64_t i = 0; i < count; ++i) {
    buffer[2 * i] = kDigits[bytes[i] >> 4];
    buffer[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  buffer[length] = 0;
  return {status_ok(), length};
}

// The same contract as hex_text: a null buffer asks for the length, and a capacity equal to the
// length is refused because the NUL needs a byte.
Outcome<uint64_t> base64_text(const uint8_t* bytes, uint64_t count, char* buffer, uint64_t capacity) {
  const uint64_t length = base64_encoded_length(count);
  if (buffer == nullptr) return {status_ok(), length};
  if (length >= capacity) return needs(length, capacity);
  base64_encode(count, bytes, capacity, buffer);
  buffer[length] = 0;
  return {status_ok(), length};
}

// "[a,b,...]" without spaces, and "[]" for no elements. One pass both measures and writes: the
// values 1 and 2.5 give "[1,2.5]", length 7, which needs a capacity of 8.
Outcome<uint64_t> vector_text(const float* values, uint64_t count, char* buffer, uint64_t capacity) {
  uint64_t length = 0;
  auto put = [&](const char* text, uint64_t n) {
    // The length grows even when the piece is not copied. Once a piece does not fit, the length
    // has reached the capacity, so no later piece is written either and the final check refuses
    // with the full length needed.
    if (buffer != nullptr && length + n < capacity) std::memcpy(buffer + length, text, n);
    length += n;
  };
  put("[", 1);
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0) put(",", 1);
    char element[64];
    // Nine significant digits are enough for a 32-bit float to parse back to the same value.
    int n = std::snprintf(element, sizeof element, "%.9g", static_cast<double>(values[i]));
    if (n < 0) return {status_of(ErrorCode::internal_error), 0};
    if (n > 31) n = 31;
    put(element, static_cast<uint64_t>(n));
  }
  put("]", 1);
  if (buffer == nullptr) return {status_ok(), length};
  if (length >= capacity) return needs(length, capacity);
  buffer[length] = 0;
  return {status_ok(), length};
}

// The text of one table cell in `w.text`, read from the handle's current row. A state other than 0
// comes back through `state_out` with an OK status and length 0. The function takes no lock
// itself, unlike rowsrc_cell_text.
Status csv_table_cell_text(CsvCellWriter& w, int32_t column, uint8_t type, uint8_t decimals, bool is_id,
                           uint8_t blob_form, int32_t* state_out, uint32_t* length) {
  DatabaseHandle& h = *w.handle;
  char* text = w.text;
  int32_t& state = *state_out;
  state = 0;
  // A cell that holds no value has no text: the caller writes its state's.
  auto keep = [&](Outcome<uint32_t> made) {
    // `state` is captured by reference and looked at after the argument has been evaluated, so a
    // read made inside the call to `keep` has already set it. This is what zeroes the length of a
    // text cell that holds no value.
    if (made.status.ok()) *length = state == 0 ? made.value : 0;
    return made.status;
  };
  // No state check here: the blob and vector cases return on a nonzero state before they get this
  // far.
  auto keep64 = [&](Outcome<uint64_t> made) {
    if (made.status.ok()) *length = static_cast<uint32_t>(made.value);
    return made.status;
  };
  *length = 0;
  // Ids and numbers are read as their stored bits: the typed number reads
  // look the id column up by name on every call.
  if (is_id || type == code_of(ColumnType::number)) {
    uint64_t bits = 0;
    const Status s = get_number_bid_impl(h, column, &bits, &state);
    if (!s.ok() || state != 0) return s;
    if (is_id) {
      // A row id runs from 1 to kMaxRowId; a stored value outside that is reported as damage
      // rather than exported.
      if (bits == 0 || bits > kMaxRowId) return status_of(ErrorCode::corrupted);
      return keep(unsigned_text(bits, text, kExportTextBytes));
    }
    const Decimal64 d = bits;
    // `decimals` is one more than the number of places, so that 0 can mean the number's own form:
    // 1 gives no places, 3 gives two, 17 gives sixteen. Values above 17 also take the number's own
    // form.
    const uint32_t n = decimals >= 1 && decimals <= 17
                           ? decimal64_format_fixed(&d, decimals - 1, text, kExportTextBytes)
                           : decimal64_format(&d, text, kExportTextBytes);
    if (n == 0) return status_of(ErrorCode::conversion_error);
    *length = n;
    return status_ok();
  }
  switch (static_cast<ColumnType>(type)) {
    // A link column that is not the id yields its state and no text; the length stays 0 even when
    // the cell holds a value.
    case ColumnType::link: return get_cell_state_impl(h, column, &state);
    // Numbers were handled and returned above, so this case cannot be reached; it keeps the switch
    // complete.
    case ColumnType::number: return status_of(ErrorCode::internal_error);
    // An empty cell passes with its state, so a column of this type exports as long as its cells
    // hold nothing; the first real value stops with unsupported.
    case ColumnType::big_number: {
      const Status s = get_cell_state_impl(h, column, &state);
      if (!s.ok() || state != 0) return s;
      return status_of(ErrorCode::unsupported);
    }
    case ColumnType::boolean: {
      int32_t flag = 0;
      const Status s = get_bool_impl(h, column, &flag, &state);
      if (!s.ok() || state != 0) return s;
      return keep(bool_text(flag != 0, text, kExportTextBytes));
    }
    case ColumnType::text16:
    case ColumnType::text32:
    case ColumnType::text128:
    case ColumnType::text1024: return keep(get_text_impl(h, column, text, kExportTextBytes, &state));
    case ColumnType::date: {
      int32_t day = 0;
      const Status s = get_date_impl(h, column, &day, &state);
      if (!s.ok() || state != 0) return s;
      return keep(date_text(day, text, kExportTextBytes));
    }
    case ColumnType::time: {
      int32_t hour = 0, minute = 0, second = 0;
      const Status s = get_time_impl(h, column, &hour, &minute, &second, &state);
      if (!s.ok() || state != 0) return s;
      return keep(time_text(static_cast<uint32_t>(hour), static_cast<uint32_t>(minute), static_cast<uint32_t>(second),
                            text, kExportTextBytes));
    }
    case ColumnType::datetime:
    case ColumnType::datetime_ms:
    case ColumnType::datetime_ns: {
      // 0 for seconds, 1 for milliseconds, 2 for nanoseconds, as datetime_text counts. The read
      // below wants the number of fraction digits instead, 0, 3 or 9, and is given no fraction
      // pointer for whole seconds, which leaves `fraction` at 0.
      const uint8_t precision = type == code_of(ColumnType::datetime)      ? 0
                                : type == code_of(ColumnType::datetime_ms) ? 1
                                                                           : 2;
      int32_t day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
      const Status s = get_datetime_any_impl(h, column,
                                             precision == 0   ? 0
                                             : precision == 1 ? 3
                                                              : 9,
                                             &day, &hour, &minute, &second, precision == 0 ? nullptr : &fraction,
                                             &state);
      if (!s.ok() || state != 0) return s;
      return keep(datetime_text(day, static_cast<uint32_t>(hour), static_cast<uint32_t>(minute),
                                static_cast<uint32_t>(second), static_cast<uint32_t>(fraction), precision, text,
                                kExportTextBytes, w.separator));
    }
    case ColumnType::geo_point: {
      double latitude = 0, longitude = 0;
      const Status s = get_geo_impl(h, column, &latitude, &longitude, &state);
      if (!s.ok() || state != 0) return s;
      return keep(geo_point_text(latitude, longitude, text, kExportTextBytes));
    }
    case ColumnType::blob: {
      const Outcome<uint32_t> read = get_blob_impl(h, column, w.blob, kExportBlobBytes, &state);
      if (!read.status.ok() || state != 0) return read.status;
      // Base64 and text are the two forms asked for by name; any other `blob_form` falls through
      // to hex at the end of the case.
      if (blob_form == kBlobFormBase64) return keep64(base64_text(w.blob, read.value, text, kExportTextBytes));
      if (blob_form == kBlobFormText) {
        if (utf8_validate(read.value, w.blob).valid) {
          // The copy makes no length check of its own, so kExportTextBytes has to stay larger than
          // kExportBlobBytes: the text buffer takes the whole blob and a NUL.
          std::memcpy(text, w.blob, read.value);
          text[read.value] = 0;
          *length = read.value;
          return status_ok();
        }
        // A blob that is not UTF-8 either fails the cell or is written as hex, as the writer is
        // set. The fallback is counted once the hex has been made, so a failed cell does not
        // count.
        if (w.strict_blobs) return status_of(ErrorCode::conversion_error);
        const Status s = keep64(hex_text(w.blob, read.value, text, kExportTextBytes));
        if (s.ok()) ++w.hex_fallbacks;
        return s;
      }
      return keep64(hex_text(w.blob, read.value, text, kExportTextBytes));
    }
    case ColumnType::vector_f16_4k:
    case ColumnType::vector_f32_2k:
    case ColumnType::vector_f32_4k: {
      // The half-precision type is read into the same float buffer as the others, so just the
      // element count differs between the three types.
      const uint32_t elements = type == code_of(ColumnType::vector_f32_2k) ? 2048 : 4096;
      const Outcome<uint32_t> read = get_vector_impl(h, column, w.vector, elements, &state);
      if (!read.status.ok() || state != 0) return read.status;
      return keep64(vector_text(w.vector, elements, text, kExportTextBytes));
    }
  }
  // Reached by a type code that has no case in the switch.
  return status_of(ErrorCode::invalid_argument);
}

// The counterpart of csv_table_cell_text for a query's current row. The cursor must stand on a row
// (row_flag 1). An error from the cursor passes through from_cursor, and a cell without a value
// returns OK with its state and length 0.
Status csv_query_cell_text(CsvCellWriter& w, const ResultCursor* cursor, int32_t column, int32_t* state,
                           uint32_t* length) {
  *length = 0;
  *state = 0;
  if (cursor == nullptr || column < 0 || static_cast<uint32_t>(column) >= cursor->column_count) {
    return status_of(ErrorCode::invalid_argument);
  }
  if (cursor->row_flag != 1) return status_of(ErrorCode::wrong_state);
  char* text = w.text;
  // The kind first: the cursor's own text is made only for the kinds that keep it.
  const int32_t kind = result_value_kind_impl(cursor, column, state);
  if (kind < 0) return from_cursor(kind);
  if (*state != 0) return status_ok();
  auto keep = [&](Outcome<uint32_t> made) {
    if (made.status.ok()) *length = made.value;
    return made.status;
  };
  // Takes the state the typed reads report again; it is not looked at, since `*state` is already
  // known to be 0 here.
  int32_t s = 0;
  switch (static_cast<ValueKind>(kind)) {
    case ValueKind::date: {
      int32_t day = 0;
      if (const int32_t r = result_get_date_impl(cursor, column, &day, &s); r < 0) return from_cursor(r);
      return keep(date_text(day, text, kExportTextBytes));
    }
    case ValueKind::time: {
      int32_t hour = 0, minute = 0, second = 0;
      if (const int32_t r = result_get_time_impl(cursor, column, &hour, &minute, &second, &s); r < 0) {
        return from_cursor(r);
      }
      return keep(time_text(static_cast<uint32_t>(hour), static_cast<uint32_t>(minute), static_cast<uint32_t>(second),
                            text, kExportTextBytes));
    }
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: {
      int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
      const int32_t r = result_get_datetime_impl(cursor, column, &year, &month, &day, &hour, &minute, &second, &nanos,
                                                 &s);
      if (r < 0) return from_cursor(r);
      const ValueKind k = static_cast<ValueKind>(kind);
      const uint8_t precision = k == ValueKind::datetime ? 0 : k == ValueKind::datetime_ms ? 1 : 2;
      // The cursor gives nanoseconds for each date-time kind, while datetime_text wants
      // milliseconds at precision 1: 123456789 becomes 123, cut and not rounded.
      const uint32_t fraction = precision == 1 ? static_cast<uint32_t>(nanos) / 1000000u : static_cast<uint32_t>(nanos);
      // The parts go back to a day number because datetime_text starts from one.
      return keep(datetime_text(day_of(year, month, day), static_cast<uint32_t>(hour), static_cast<uint32_t>(minute),
                                static_cast<uint32_t>(second), fraction, precision, text, kExportTextBytes,
                                w.separator));
    }
    case ValueKind::geo_point: {
      double latitude = 0, longitude = 0;
      if (const int32_t r = result_get_geo_impl(cursor, column, &latitude, &longitude, &s); r < 0) {
        return from_cursor(r);
      }
      return keep(geo_point_text(latitude, longitude, text, kExportTextBytes));
    }
    // The remaining kinds use the cursor's own text, which goes straight into the writer's buffer.
    // This read sets `*state` once more, so the length follows the new state.
    default: {
      const int32_t got = result_get_text_impl(cursor, column, text, static_cast<int32_t>(kExportTextBytes), state);
      if (got < 0) return from_cursor(got);
      *length = *state == 0 ? static_cast<uint32_t>(got) : 0;
      return status_ok();
    }
  }
}

// ---- Rows of a row source ---------------------------------------------------

namespace {

// Julian day numbers, the unit of the date cells. They bound the range in which a spreadsheet's
// 1900 date system needs care.
constexpr int32_t kFirstSerialDay = 2415021;      // 1900-01-01, serial 1
constexpr int32_t kLastShortSerialDay = 2415079;  // 1900-02-28, serial 59

// The 1900 date system counts a 29 February 1900 that did not exist, so serial 60 is skipped:
// 1900-02-28 is 59 and 1900-03-01 is 61. Days after the 28th therefore subtract one less.
int64_t serial_day(int32_t day) { return day > kLastShortSerialDay ? int64_t{day} - 2415019 : int64_t{day} - 2415020; }

// The serial day and the ten-digit day fraction of a time of day in
// milliseconds, trailing zeros cut.
int serial_text(int64_t day, uint64_t ms, char* out, size_t capacity) {
  // A day has 86400000 ms, so this scales the time to ten digits and adds half a divisor for
  // rounding. Noon is 43200000 ms, which gives 5000000000 and, trimmed, ".5". For times below 24
  // hours the product stays under 8.7e17, well inside 64 bits.
  const uint64_t v = ms * 10000000000ull + 43200000ull;
  // The fraction would be ten zeros, as at midnight, so the day is written alone. Past this test
  // at least one digit is nonzero, which stops the trimming loop before it reaches the point.
  if (v < 86400000ull) return std::snprintf(out, capacity, "%lld", static_cast<long long>(day));
  int n = std::snprintf(out, capacity, "%lld.%010llu", static_cast<long long>(day),
                        static_cast<unsigned long long>(v / 86400000ull));
  while (n > 0 && out[n - 1] == '0') out[--n] = 0;
  return n;
}

// Fills one snapshot row from a source. The `*_cell` methods share a pattern: read the value from
// the cursor or the handle, format it on the stack or in the scratch buffers, append it to the
// arena, then set the cell and its value. A failed typed read ends the row with an error code,
// while a failed state read leaves the column empty.
class Filler {
 public:
  // Dereferences the source's handle even for a query, so the handle must not be null;
  // rowsrc_cell_text checks that first. The object borrows everything it refers to and frees
  // nothing.
  Filler(RowSource& s, RowSnapshot& r, ExportScratch& x, uint64_t* counter, bool text_mode)
      : s_(s), r_(r), x_(x), counter_(counter), text_mode_(text_mode), h_(*s.handle) {}

  ErrorCode fill() {
    // The arena's block is kept and written over from the start, so texts of the previous row are
    // gone once a new fill begins.
    r_.arena_used = 0;
    for (int32_t c = 0; c < s_.column_count; ++c) {
      // Each column is reset before it is read, so a column that is left empty shows nothing of
      // the row before. An error ends the loop, and the columns after it are not reset.
      r_.cells[c] = SnapshotCell{};
      SnapshotValue& v = r_.values[c];
      v.value_class = SnapshotValueClass::unset;
      v.number = 0;
      v.text = nullptr;
      const ErrorCode code = column(c);
      if (code != ErrorCode::none) return code;
    }
    // A second pass, because any append may move the arena: a pointer taken in the first loop
    // could point into the old block. Cells without display text get null.
    for (int32_t c = 0; c < s_.column_count; ++c) {
      const SnapshotCell& cell = r_.cells[c];
      r_.values[c].text = cell.has_display != 0 ? r_.arena + cell.display_offset : nullptr;
    }
    return ErrorCode::none;
  }

 private:
  // Appends a text and its NUL; the offset, or false when refused.
  bool append(const char* text, uint64_t length, uint32_t* offset) {
    // Offsets are 32-bit, so the arena may not pass UINT32_MAX. Callers report this refusal as
    // out_of_memory, as they do a failed allocation.
    const uint64_t need = r_.arena_used + length + 1;
    if (need > UINT32_MAX) return false;
    if (need > r_.arena_capacity) {
      // Doubles from 4096 until the text and its NUL fit: a need of 5000 in an empty arena gives
      // 8192. `text` must lie outside the arena, since growing may move the block under it.
      uint64_t grown = r_.arena_capacity == 0 ? 4096 : r_.arena_capacity;
      while (grown < need) grown *= 2;
      void* block = mem_realloc(r_.arena, grown);
      if (block == nullptr) return false;
      r_.arena = static_cast<char*>(block);
      r_.arena_capacity = grown;
    }
    std::memcpy(r_.arena + r_.arena_used, text, length);
    r_.arena[r_.arena_used + length] = 0;
    *offset = static_cast<uint32_t>(r_.arena_used);
    r_.arena_used = need;
    return true;
  }

  // Stores one copy of the text that serves as both the cell's content and its display, hence the
  // shared offset. The value class becomes text; date_cell replaces it afterwards.
  ErrorCode text_cell(int32_t c, const char* text, uint64_t length, SnapshotStyle style = SnapshotStyle::none) {
    SnapshotCell& cell = r_.cells[c];
    if (!append(text, length, &cell.text_offset)) return ErrorCode::out_of_memory;
    cell.kind = SnapshotCellKind::text;
    cell.style = style;
    cell.text_length = static_cast<uint32_t>(length);
    cell.display_offset = cell.text_offset;
    cell.has_display = 1;
    r_.values[c].value_class = SnapshotValueClass::text;
    return ErrorCode::none;
  }

  // A serial number with its display text.
  ErrorCode serial_cell(int32_t c, const char* serial, int serial_length, const char* display, uint32_t display_length,
                        SnapshotStyle style) {
    SnapshotCell& cell = r_.cells[c];
    // Two texts go into the arena, the serial number and then what a reader should see. Both
    // appends may move the block, which offsets survive. A negative length is a failed snprintf
    // and must be caught before the cast to unsigned.
    if (serial_length < 0 || !append(serial, static_cast<uint64_t>(serial_length), &cell.text_offset) ||
        !append(display, display_length, &cell.display_offset)) {
      return ErrorCode::out_of_memory;
    }
    cell.kind = SnapshotCellKind::serial;
    cell.style = style;
    cell.text_length = static_cast<uint32_t>(serial_length);
    cell.has_display = 1;
    r_.values[c].value_class = SnapshotValueClass::text;
    return ErrorCode::none;
  }

  // 0 value, 1 none, 2 empty, or -1: leave the column empty.
  int32_t state_of(int32_t c) {
    int32_t state = 0;
    // A cursor that is not on a row, a column past its last and a failed state read all give -1,
    // which column() treats like an empty cell and not as an error.
    if (s_.is_query != 0) {
      if (s_.cursor == nullptr || s_.cursor->row_flag != 1 || c >= static_cast<int32_t>(s_.cursor->column_count)) {
        return -1;
      }
      if (result_value_kind_impl(s_.cursor, c, &state) < 0) return -1;
      return state;
    }
    if (!get_cell_state_impl(h_, c, &state).ok()) return -1;
    return state;
  }

  ErrorCode column(int32_t c) {
    const int32_t state = state_of(c);
    // The reset in fill() already describes an empty cell, so nothing more is set. State 1 differs
    // in its value class, which lets a consumer tell the two apart.
    if (state < 0 || state == 2) return ErrorCode::none;
    if (state == 1) {
      r_.values[c].value_class = SnapshotValueClass::none;
      return ErrorCode::none;
    }
    const int32_t kind = rowsrc_column_kind(&s_, c);
    // The bounds guard the cast to ValueKind. A kind outside them, or one without a case below,
    // leaves the column empty and the row goes on.
    if (kind < 1 || kind > 11) return ErrorCode::none;
    switch (static_cast<ValueKind>(kind)) {
      case ValueKind::row_id: return id_cell(c);
      case ValueKind::number: return number_cell(c);
      case ValueKind::boolean: return bool_cell(c);
      case ValueKind::text:
      case ValueKind::interval: return plain_text_cell(c);
      case ValueKind::date: return date_cell(c);
      case ValueKind::time: return time_cell(c);
      case ValueKind::datetime:
      case ValueKind::datetime_ms:
      case ValueKind::datetime_ns: return datetime_cell(c, static_cast<ValueKind>(kind));
      case ValueKind::geo_point: return geo_cell(c);
      default: return ErrorCode::none;
    }
  }

  ErrorCode id_cell(int32_t c) {
    uint64_t id = 0;
    int32_t state = 0;
    const bool ok = s_.is_query != 0 ? result_get_id_impl(s_.cursor, c, &id, &state) >= 0
                                     : get_id_impl(h_, c, &id, &state).ok();
    if (!ok) return ErrorCode::type_mismatch;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(id));
    SnapshotCell& cell = r_.cells[c];
    if (!append(text, static_cast<uint64_t>(n), &cell.text_offset)) return ErrorCode::out_of_memory;
    cell.kind = SnapshotCellKind::number_text;
    cell.text_length = static_cast<uint32_t>(n);
    cell.display_offset = cell.text_offset;
    cell.has_display = 1;
    r_.values[c].value_class = SnapshotValueClass::number;
    // The text keeps every digit of the id, while a double is exact up to 2^53, so larger ids may
    // be rounded in `number`.
    r_.values[c].number = static_cast<double>(id);
    return ErrorCode::none;
  }

  ErrorCode number_cell(int32_t c) {
    int32_t state = 0;
    double number = 0;
    uint64_t length = 0;
    // The value is read twice, as text and as a double: the text keeps the decimal digits as the
    // source writes them, and the double serves consumers that calculate. Both reads must succeed.
    if (s_.is_query != 0) {
      const int32_t n = result_get_text_impl(s_.cursor, c, x_.text, static_cast<int32_t>(kExportTextBytes), &state);
      if (n < 0 || result_get_number_impl(s_.cursor, c, &number, &state) < 0) return ErrorCode::type_mismatch;
      length = static_cast<uint64_t>(n);
    } else {
      const Outcome<uint32_t> text = get_number_text_impl(h_, c, x_.text, kExportTextBytes, &state);
      if (!text.status.ok() || !get_number_impl(h_, c, &number, &state).ok()) return ErrorCode::type_mismatch;
      length = text.value;
    }
    SnapshotCell& cell = r_.cells[c];
    if (!append(x_.text, length, &cell.text_offset)) return ErrorCode::out_of_memory;
    cell.kind = SnapshotCellKind::number_text;
    cell.text_length = static_cast<uint32_t>(length);
    cell.display_offset = cell.text_offset;
    cell.has_display = 1;
    r_.values[c].value_class = SnapshotValueClass::number;
    r_.values[c].number = number;
    return ErrorCode::none;
  }

  ErrorCode bool_cell(int32_t c) {
    int32_t flag = 0, state = 0;
    const bool ok = s_.is_query != 0 ? result_get_bool_impl(s_.cursor, c, &flag, &state) >= 0
                                     : get_bool_impl(h_, c, &flag, &state).ok();
    if (!ok) return ErrorCode::type_mismatch;
    // No text goes into the arena: `bool_value` carries the cell, and the value's text pointer
    // ends up null.
    r_.cells[c].kind = SnapshotCellKind::boolean;
    r_.cells[c].bool_value = flag != 0 ? 1 : 0;
    r_.values[c].value_class = SnapshotValueClass::boolean;
    r_.values[c].number = flag != 0 ? 1.0 : 0.0;
    return ErrorCode::none;
  }

  // Text for a query column as the cursor makes it. For a table the column's storage type decides,
  // since blobs and vectors also come through here, as hex and as a bracketed list. A failed read
  // is reported as buffer_too_small whatever its cause.
  ErrorCode plain_text_cell(int32_t c) {
    int32_t state = 0;
    if (s_.is_query != 0) {
      const int32_t n = result_get_text_impl(s_.cursor, c, x_.text, static_cast<int32_t>(kExportTextBytes), &state);
      if (n < 0) return ErrorCode::buffer_too_small;
      return text_cell(c, x_.text, static_cast<uint64_t>(n));
    }
    const int32_t type = s_.columns[c].type;
    if (type == code_of(ColumnType::blob)) {
      const Outcome<uint32_t> blob = get_blob_impl(h_, c, x_.blob, kExportBlobBytes, &state);
      if (!blob.status.ok()) return ErrorCode::buffer_too_small;
      const Outcome<uint64_t> hex = hex_text(x_.blob, blob.value, x_.text, kExportTextBytes);
      if (!hex.status.ok()) return hex.status.code;
      return text_cell(c, x_.text, hex.value);
    }
    // A range test on the type codes: it relies on the three vector types being neighbours, with
    // vector_f16_4k first and vector_f32_4k last.
    if (type >= code_of(ColumnType::vector_f16_4k) && type <= code_of(ColumnType::vector_f32_4k)) {
      const uint32_t elements = type == code_of(ColumnType::vector_f32_2k) ? 2048 : 4096;
      const Outcome<uint32_t> got = get_vector_impl(h_, c, x_.vector, elements, &state);
      if (!got.status.ok()) return ErrorCode::buffer_too_small;
      const Outcome<uint64_t> text = vector_text(x_.vector, elements, x_.text, kExportTextBytes);
      if (!text.status.ok()) return text.status.code;
      return text_cell(c, x_.text, text.value);
    }
    const Outcome<uint32_t> text = get_text_impl(h_, c, x_.text, kExportTextBytes, &state);
    if (!text.status.ok()) return ErrorCode::buffer_too_small;
    return text_cell(c, x_.text, text.value);
  }

  // Three outcomes: styled ISO text in text mode, unstyled text for a day before 1900-01-01, and
  // otherwise a serial number displayed as ISO text. 1900-03-01 becomes serial "61" with the
  // display "1900-03-01".
  ErrorCode date_cell(int32_t c) {
    int32_t day = 0, state = 0;
    const bool ok = s_.is_query != 0 ? result_get_date_impl(s_.cursor, c, &day, &state) >= 0
                                     : get_date_impl(h_, c, &day, &state).ok();
    if (!ok) return ErrorCode::type_mismatch;
    char iso[32];
    const Outcome<uint32_t> text = date_text(day, iso, sizeof iso);
    if (!text.status.ok()) return ErrorCode::out_of_memory;
    if (text_mode_ || day < kFirstSerialDay) {
      const ErrorCode code = text_cell(c, iso, text.value, text_mode_ ? SnapshotStyle::date : SnapshotStyle::none);
      if (code != ErrorCode::none) return code;
      if (!text_mode_) {
        // A date too early for a serial number keeps its text in the cell but has no display, so
        // fill() leaves the value's text null; the caller's counter, if given, counts it.
        r_.cells[c].has_display = 0;
        if (counter_ != nullptr) ++*counter_;
      }
    } else {
      char serial[32];
      const int n = std::snprintf(serial, sizeof serial, "%lld", static_cast<long long>(serial_day(day)));
      const ErrorCode code = serial_cell(c, serial, n, iso, text.value, SnapshotStyle::date);
      if (code != ErrorCode::none) return code;
    }
    // Must follow text_cell and serial_cell, which both set the class to text. `number` is the
    // Julian day in all three outcomes, not the serial number.
    r_.values[c].value_class = SnapshotValueClass::date;
    r_.values[c].number = day;
    return ErrorCode::none;
  }

  ErrorCode time_cell(int32_t c) {
    int32_t hour = 0, minute = 0, second = 0, state = 0;
    const bool ok = s_.is_query != 0 ? result_get_time_impl(s_.cursor, c, &hour, &minute, &second, &state) >= 0
                                     : get_time_impl(h_, c, &hour, &minute, &second, &state).ok();
    if (!ok) return ErrorCode::type_mismatch;
    char iso[32];
    const Outcome<uint32_t> text = time_text(static_cast<uint32_t>(hour), static_cast<uint32_t>(minute),
                                             static_cast<uint32_t>(second), iso, sizeof iso);
    if (!text.status.ok()) return ErrorCode::out_of_memory;
    if (text_mode_) return text_cell(c, iso, text.value, SnapshotStyle::time);
    char serial[48];
    // A time is a fraction of day 0: 06:00:00 is 21600000 ms and becomes "0.25", and midnight
    // becomes "0".
    const uint64_t ms = (uint64_t(hour) * 3600 + uint64_t(minute) * 60 + uint64_t(second)) * 1000;
    return serial_cell(c, serial, serial_text(0, ms, serial, sizeof serial), iso, text.value, SnapshotStyle::time);
  }

  ErrorCode datetime_cell(int32_t c, ValueKind kind) {
    const uint8_t precision = kind == ValueKind::datetime ? 0 : kind == ValueKind::datetime_ms ? 1 : 2;
    int32_t day = 0, hour = 0, minute = 0, second = 0, fraction = 0, state = 0;
    // The cursor gives calendar parts and nanoseconds; the handle gives a day number and a
    // fraction already in the asked precision. Both branches end with the same day and fraction
    // units, so the rest need not know the source.
    if (s_.is_query != 0) {
      int32_t year = 0, month = 0, mday = 0, nanos = 0;
      if (result_get_datetime_impl(s_.cursor, c, &year, &month, &mday, &hour, &minute, &second, &nanos, &state) < 0) {
        return ErrorCode::type_mismatch;
      }
      day = julian_day_of(year, month, mday);
      fraction = precision == 1 ? nanos / 1000000 : nanos;
    } else if (!get_datetime_any_impl(h_, c,
                                      precision == 0   ? 0
                                      : precision == 1 ? 3
                                                       : 9,
                                      &day, &hour, &minute, &second, precision == 0 ? nullptr : &fraction, &state)
                    .ok()) {
      return ErrorCode::type_mismatch;
    }
    char iso[48];
    const Outcome<uint32_t> text = datetime_text(day, static_cast<uint32_t>(hour), static_cast<uint32_t>(minute),
                                                 static_cast<uint32_t>(second), static_cast<uint32_t>(fraction),
                                                 precision, iso, sizeof iso, 'T');
    if (!text.status.ok()) return ErrorCode::out_of_memory;
    const SnapshotStyle style = kind == ValueKind::datetime_ms ? SnapshotStyle::datetime_ms : SnapshotStyle::datetime;
    if (text_mode_) return text_cell(c, iso, text.value, style);
    // Ten digits of a day resolve about 8.6 microseconds, too coarse for nanoseconds, so that kind
    // stays text, as does a day before serial 1. Both are counted and unstyled but, unlike in
    // date_cell, keep their display text.
    if (kind == ValueKind::datetime_ns || day < kFirstSerialDay) {
      if (counter_ != nullptr) ++*counter_;
      return text_cell(c, iso, text.value);
    }
    uint64_t ms = (uint64_t(hour) * 3600 + uint64_t(minute) * 60 + uint64_t(second)) * 1000;
    // Milliseconds join the day fraction; whole seconds need nothing added. 1900-03-01 at noon
    // gives "61.5".
    if (kind == ValueKind::datetime_ms) ms += static_cast<uint64_t>(fraction);
    char serial[48];
    return serial_cell(c, serial, serial_text(serial_day(day), ms, serial, sizeof serial), iso, text.value, style);
  }

  ErrorCode geo_cell(int32_t c) {
    double latitude = 0, longitude = 0;
    int32_t state = 0;
    const bool ok = s_.is_query != 0 ? result_get_geo_impl(s_.cursor, c, &latitude, &longitude, &state) >= 0
                                     : get_geo_impl(h_, c, &latitude, &longitude, &state).ok();
    if (!ok) return ErrorCode::type_mismatch;
    // Room to spare: a double of 17 significant digits takes at most 24 characters, so two of them
    // with the surrounding "POINT( )" need 56 and a NUL.
    char text[96];
    const Outcome<uint32_t> made = geo_point_text(latitude, longitude, text, sizeof text);
    if (!made.status.ok()) return ErrorCode::out_of_memory;
    return text_cell(c, text, made.value);
  }

  RowSource& s_;
  RowSnapshot& r_;
  ExportScratch& x_;
  // May be null; it counts dates and date-times that had to stay text.
  uint64_t* counter_;
  bool text_mode_;
  DatabaseHandle& h_;
};

}  // namespace

// Releases the arena alone; the cells and values belong to the caller, and their text pointers are
// dead afterwards. With the fields zeroed, a later fill starts again with a new block.
void row_snapshot_free(RowSnapshot* snapshot) {
  if (snapshot == nullptr) return;
  mem_free(snapshot->arena);
  snapshot->arena = nullptr;
  snapshot->arena_capacity = 0;
  snapshot->arena_used = 0;
}

// Reads the source's current row into the snapshot. The handle and all three scratch buffers are
// required even when the row would not use them; `counter` is optional.
ErrorCode rowsrc_cell_text(RowSource* source, RowSnapshot* snapshot, ExportScratch* scratch, uint64_t* counter,
                           bool text_mode) {
  if (source == nullptr || source->handle == nullptr || snapshot == nullptr || scratch == nullptr ||
      scratch->text == nullptr || scratch->blob == nullptr || scratch->vector == nullptr) {
    return ErrorCode::invalid_argument;
  }
  Filler filler(*source, *snapshot, *scratch, counter, text_mode);
  // A query reads its cursor, and no lock is taken here for it.
  if (source->is_query != 0) return filler.fill();
  // One read lock spans the whole row, so its cells are read together. The Filler reports failures
  // by return code, which brings each path through the unlock below; an early return between the
  // two would leave the handle locked.
  read_lock(source->handle);
  const ErrorCode code = filler.fill();
  read_unlock(source->handle);
  return code;
}

}  // namespace zeq
