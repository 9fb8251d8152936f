#include "loader/frame/cell_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/civil_time.h"
#include "crypto/base64.h"
#include "loader/frame/text_encoding.h"
#include "rows/cell_reads.h"

namespace zeq {
namespace {

constexpr uint64_t kMaxReportedLength = 0xFFFFFFFFull;

Outcome<uint32_t> too_small() { return {status_of(ErrorCode::buffer_too_small), 0}; }

// A snprintf result placed: its length, or 10009 when it did not fit, 90001
// when the formatter failed.
Outcome<uint32_t> placed(int n, uint32_t capacity) {
  if (n < 0) return {status_of(ErrorCode::internal_error), 0};
  if (static_cast<uint64_t>(n) >= capacity) return too_small();
  return {status_ok(), static_cast<uint32_t>(n)};
}

Outcome<uint64_t> needs(uint64_t length, uint64_t capacity) {
  Outcome<uint64_t> out{status_of(ErrorCode::buffer_too_small), length > kMaxReportedLength ? kMaxReportedLength
                                                                                             : length};
  out.status.detail = static_cast<int32_t>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity);
  return out;
}

// The shortest of 15, 16 and 17 significant digits that parses back.
int shortest_double(double value, char* out, size_t capacity) {
  int n = 0;
  for (int digits = 15; digits <= 17; ++digits) {
    n = std::snprintf(out, capacity, "%.*g", digits, value);
    if (n < 0 || static_cast<size_t>(n) >= capacity) return -1;
    if (std::strtod(out, nullptr) == value) break;
  }
  return n;
}

// A Gregorian day of a civil date (the cursor hands date-times as parts).
int32_t day_of(int32_t year, int32_t month, int32_t day) { return julian_day_of(year, month, day); }

Status from_cursor(int32_t answer) {
  return answer < 0 ? status_of(static_cast<ErrorCode>(-answer)) : status_ok();
}

}  // namespace

Outcome<uint32_t> bool_text(bool flag, char* buffer, uint32_t capacity) {
  return placed(std::snprintf(buffer, capacity, "%s", flag ? "true" : "false"), capacity);
}

Outcome<uint32_t> date_text(int32_t day, char* buffer, uint32_t capacity) {
  const CivilDate c = civil_date_of_day(day);
  return placed(std::snprintf(buffer, capacity, "%04d-%02d-%02d", c.year, c.month, c.day), capacity);
}

Outcome<uint32_t> time_text(uint32_t hour, uint32_t minute, uint32_t second, char* buffer, uint32_t capacity) {
  return placed(std::snprintf(buffer, capacity, "%02u:%02u:%02u", hour, minute, second), capacity);
}

Outcome<uint32_t> datetime_text(int32_t day, uint32_t hour, uint32_t minute, uint32_t second, uint32_t fraction,
                                uint8_t precision, char* buffer, uint32_t capacity, char separator) {
  const CivilDate c = civil_date_of_day(day);
  int n = 0;
  if (precision == 1) {
    n = std::snprintf(buffer, capacity, "%04d-%02d-%02d%c%02u:%02u:%02u.%03u", c.year, c.month, c.day, separator,
                      hour, minute, second, fraction);
  } else if (precision == 2) {
    n = std::snprintf(buffer, capacity, "%04d-%02d-%02d%c%02u:%02u:%02u.%09u", c.year, c.month, c.day, separator,
                      hour, minute, second, fraction);
  } else {
    n = std::snprintf(buffer, capacity, "%04d-%02d-%02d%c%02u:%02u:%02u", c.year, c.month, c.day, separator, hour,
                      minute, second);
  }
  return placed(n, capacity);
}

Outcome<uint32_t> geo_point_text(double latitude, double longitude, char* buffer, uint32_t capacity) {
  char lon[32], lat[32];
  if (shortest_double(longitude, lon, sizeof lon) < 0 || shortest_double(latitude, lat, sizeof lat) < 0) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  return placed(std::snprintf(buffer, capacity, "POINT(%s %s)", lon, lat), capacity);
}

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

Outcome<uint64_t> base64_text(const uint8_t* bytes, uint64_t count, char* buffer, uint64_t capacity) {
  const uint64_t length = base64_encoded_length(count);
  if (buffer == nullptr) return {status_ok(), length};
  if (length >= capacity) return needs(length, capacity);
  base64_encode(count, bytes, capacity, buffer);
  buffer[length] = 0;
  return {status_ok(), length};
}

Outcome<uint64_t> vector_text(const float* values, uint64_t count, char* buffer, uint64_t capacity) {
  uint64_t length = 0;
  auto put = [&](const char* text, uint64_t n) {
    if (buffer != nullptr && length + n < capacity) std::memcpy(buffer + length, text, n);
    length += n;
  };
  put("[", 1);
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0) put(",", 1);
    char element[64];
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

Status csv_table_cell_text(CsvCellWriter& w, int32_t column, uint8_t type, bool is_id, uint8_t blob_form,
                           uint32_t* length) {
  DatabaseHandle& h = *w.handle;
  char* text = w.text;
  int32_t state = 0;
  auto keep = [&](Outcome<uint32_t> made) {
    if (made.status.ok()) *length = made.value;
    return made.status;
  };
  auto keep64 = [&](Outcome<uint64_t> made) {
    if (made.status.ok()) *length = static_cast<uint32_t>(made.value);
    return made.status;
  };
  *length = 0;
  if (is_id) {
    uint64_t id = 0;
    const Status s = get_id_impl(h, column, &id, &state);
    if (!s.ok()) return s;
    return keep(placed(std::snprintf(text, kExportTextBytes, "%lld", static_cast<long long>(id)), kExportTextBytes));
  }
  switch (static_cast<ColumnType>(type)) {
    case ColumnType::link: return status_ok();
    case ColumnType::number: return keep(get_number_text_impl(h, column, text, kExportTextBytes, &state));
    case ColumnType::big_number: return status_of(ErrorCode::unsupported);
    case ColumnType::boolean: {
      int32_t flag = 0;
      const Status s = get_bool_impl(h, column, &flag, &state);
      if (!s.ok()) return s;
      return keep(bool_text(flag != 0, text, kExportTextBytes));
    }
    case ColumnType::text16:
    case ColumnType::text32:
    case ColumnType::text128:
    case ColumnType::text1024: return keep(get_text_impl(h, column, text, kExportTextBytes, &state));
    case ColumnType::date: {
      int32_t day = 0;
      const Status s = get_date_impl(h, column, &day, &state);
      if (!s.ok()) return s;
      return keep(date_text(day, text, kExportTextBytes));
    }
    case ColumnType::time: {
      int32_t hour = 0, minute = 0, second = 0;
      const Status s = get_time_impl(h, column, &hour, &minute, &second, &state);
      if (!s.ok()) return s;
      return keep(time_text(static_cast<uint32_t>(hour), static_cast<uint32_t>(minute), static_cast<uint32_t>(second),
                            text, kExportTextBytes));
    }
    case ColumnType::datetime:
    case ColumnType::datetime_ms:
    case ColumnType::datetime_ns: {
      const uint8_t precision = type == code_of(ColumnType::datetime) ? 0 : type == code_of(ColumnType::datetime_ms) ? 1 : 2;
      int32_t day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
      const Status s = get_datetime_any_impl(h, column, precision == 0 ? 0 : precision == 1 ? 3 : 9, &day, &hour,
                                             &minute, &second, precision == 0 ? nullptr : &fraction, &state);
      if (!s.ok()) return s;
      return keep(datetime_text(day, static_cast<uint32_t>(hour), static_cast<uint32_t>(minute),
                                static_cast<uint32_t>(second), static_cast<uint32_t>(fraction), precision, text,
                                kExportTextBytes, w.separator));
    }
    case ColumnType::geo_point: {
      double latitude = 0, longitude = 0;
      const Status s = get_geo_impl(h, column, &latitude, &longitude, &state);
      if (!s.ok()) return s;
      return keep(geo_point_text(latitude, longitude, text, kExportTextBytes));
    }
    case ColumnType::blob: {
      const Outcome<uint32_t> read = get_blob_impl(h, column, w.blob, kExportBlobBytes, &state);
      if (!read.status.ok()) return read.status;
      if (blob_form == kBlobFormBase64) return keep64(base64_text(w.blob, read.value, text, kExportTextBytes));
      if (blob_form == kBlobFormText) {
        if (utf8_validate(read.value, w.blob).valid) {
          std::memcpy(text, w.blob, read.value);
          text[read.value] = 0;
          *length = read.value;
          return status_ok();
        }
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
      const uint32_t elements = type == code_of(ColumnType::vector_f32_2k) ? 2048 : 4096;
      const Outcome<uint32_t> read = get_vector_impl(h, column, w.vector, elements, &state);
      if (!read.status.ok()) return read.status;
      return keep64(vector_text(w.vector, elements, text, kExportTextBytes));
    }
  }
  return status_of(ErrorCode::invalid_argument);
}

Status csv_query_cell_text(CsvCellWriter& w, const ResultCursor* cursor, int32_t column, int32_t* state,
                           uint32_t* length) {
  *length = 0;
  *state = 0;
  if (cursor == nullptr || column < 0 || static_cast<uint32_t>(column) >= cursor->column_count) {
    return status_of(ErrorCode::invalid_argument);
  }
  if (cursor->row_flag != 1) return status_of(ErrorCode::wrong_state);
  char* text = w.text;
  const int32_t got = result_get_text_impl(cursor, column, text, static_cast<int32_t>(kExportTextBytes), state);
  if (got < 0) return from_cursor(got);
  if (*state != 0) return status_ok();
  int32_t kind_state = 0;
  const int32_t kind = result_value_kind_impl(cursor, column, &kind_state);
  if (kind < 0) return from_cursor(kind);
  auto keep = [&](Outcome<uint32_t> made) {
    if (made.status.ok()) *length = made.value;
    return made.status;
  };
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
      const int32_t r =
          result_get_datetime_impl(cursor, column, &year, &month, &day, &hour, &minute, &second, &nanos, &s);
      if (r < 0) return from_cursor(r);
      const ValueKind k = static_cast<ValueKind>(kind);
      const uint8_t precision = k == ValueKind::datetime ? 0 : k == ValueKind::datetime_ms ? 1 : 2;
      const uint32_t fraction = precision == 1 ? static_cast<uint32_t>(nanos) / 1000000u : static_cast<uint32_t>(nanos);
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
    default: *length = static_cast<uint32_t>(got); return status_ok();
  }
}

}  // namespace zeq
