/*
 * Turns cell values into bounded, NUL-terminated display text and decodes the stored bytes of geo
 * points and datetimes into fields. value_to_text fills a cell from its start, while
 * value_text_append continues at a position the caller keeps, so pieces can be chained. Both first
 * shift a copy of the value by the calling thread's session offset, then branch on its kind. The
 * small put_ helpers write raw digits without a NUL or bounds check into scratch arrays sized for
 * them, and Sink does the bounded copy into the caller's buffer.
 */
#include "eval/value_text.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/civil_time.h"
#include "core/double_text.h"
#include "core/le_fields.h"

namespace zeq {
namespace {

// Copies bytes while a byte and the NUL fit.
struct Sink {
  char* buffer;
  size_t capacity;
  size_t position;

  void put(const char* text, size_t n) {
    // One place stays reserved for the NUL, so with capacity 4 and position 0 the text "hello" is
    // stored as "hel". Text that does not fit is dropped silently, and position counts only what
    // was stored.
    for (size_t i = 0; i < n && position + 1 < capacity; ++i) buffer[position++] = text[i];
    // Runs even when n is 0, which is why callers use put("", 0) just to terminate the buffer.
    if (capacity > 0) buffer[position < capacity ? position : capacity - 1] = '\0';
  }
  void put(const char* text) { put(text, std::strlen(text)); }
};

// snprintf returns the length it wanted, not the length it stored: for a capacity of 96 a result
// of 120 becomes 95. The capacity must not be 0.
size_t snprint_length(int n, size_t capacity) {
  if (n < 0) return 0;
  return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

// Decimal digits of n, at least `width` of them (zero-padded); the count written.
size_t put_digits(char* out, uint64_t n, size_t width) {
  // The largest 64-bit value has exactly 20 decimal digits.
  char tmp[20];
  size_t k = 0;
  // Digits come out lowest first and are reversed below. Testing after the first pass makes 0
  // yield one digit. With n = 7 and width 3, two zeros go in before the digit, giving "007".
  do {
    tmp[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  size_t w = 0;
  while (w + k < width) out[w++] = '0';
  while (k > 0) out[w++] = tmp[--k];
  return w;
}

size_t put_signed(char* out, int64_t n) {
  if (n >= 0) return put_digits(out, static_cast<uint64_t>(n), 1);
  out[0] = '-';
  // Negating in unsigned arithmetic keeps the smallest int64 defined, since its magnitude has no
  // signed counterpart.
  return 1 + put_digits(out + 1, 0 - static_cast<uint64_t>(n), 1);
}

// "YYYY-MM-DD"; years outside 0..9999 as printf's %04d writes them.
size_t put_date(char* out, int32_t day) {
  const CivilDate c = civil_date_of_day(day);
  size_t n;
  if (c.year >= 0 && c.year <= 9999) {
    n = put_digits(out, static_cast<uint64_t>(c.year), 4);
  } else {
    // The width of 4 includes the minus sign, so year -5 becomes "-005". The NUL written here is
    // overwritten by the dash that follows.
    const int w = std::snprintf(out, 24, "%04d", c.year);
    n = w > 0 ? static_cast<size_t>(w) : 0;
  }
  out[n++] = '-';
  n += put_digits(out + n, static_cast<uint64_t>(c.month), 2);
  out[n++] = '-';
  n += put_digits(out + n, static_cast<uint64_t>(c.day), 2);
  return n;
}

size_t put_clock(char* out, uint32_t h, uint32_t m, uint32_t s) {
  size_t n = put_digits(out, h, 2);
  out[n++] = ':';
  n += put_digits(out + n, m, 2);
  out[n++] = ':';
  n += put_digits(out + n, s, 2);
  return n;
}

// The fixed-width text of kinds other than text, blob, number and interval,
// into a scratch buffer of at least 96 bytes; datetimes as they are given.
size_t scalar_text(const Value& v, char* out, size_t capacity) {
  // The result is not NUL-terminated except by the geo point case, so callers must use the
  // returned length. A kind without a case yields 0, an empty text.
  switch (v.kind) {
    case ValueKind::row_id: return put_signed(out, static_cast<int64_t>(v.payload));
    case ValueKind::boolean:
      std::memcpy(out, (v.payload & 1) ? "true" : "false", (v.payload & 1) ? 4 : 5);
      return (v.payload & 1) ? 4 : 5;
    case ValueKind::date: return put_date(out, value_day(v));
    case ValueKind::time:
      // The hour sits in the lowest byte, then minute, then second: payload 0x1E0F08 reads as
      // "08:15:30".
      return put_clock(out, static_cast<uint32_t>(v.payload & 0xFF), static_cast<uint32_t>((v.payload >> 8) & 0xFF),
                       static_cast<uint32_t>((v.payload >> 16) & 0xFF));
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: {
      size_t n = put_date(out, value_day(v));
      out[n++] = ' ';
      n += put_clock(out + n, value_hour(v), value_minute(v), value_second(v));
      if (v.kind == ValueKind::datetime_ms) {
        out[n++] = '.';
        n += put_digits(out + n, value_millis(v), 3);
      } else if (v.kind == ValueKind::datetime_ns) {
        out[n++] = '.';
        n += put_digits(out + n, value_nanos(v), 9);
      }
      return n;
    }
    case ValueKind::geo_point: {
      char first[32];
      char second[32];
      double_text_g(std::bit_cast<double>(v.payload), 6, first, sizeof first);
      double_text_g(std::bit_cast<double>(v.data), 6, second, sizeof second);
      return snprint_length(std::snprintf(out, capacity, "(%s, %s)", first, second), capacity);
    }
    default: return 0;
  }
}

}  // namespace

// Writes days, hours, minutes and seconds, leaving out zero units: 90061500000000 gives "1d 1h 1m
// 1.5s". Returns the number of characters stored, which is less than the full text when the buffer
// is short.
size_t interval_to_text(int64_t nanoseconds, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  Sink sink{buffer, capacity, 0};
  sink.put("", 0);
  uint64_t rest = static_cast<uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    sink.put("-");
    // Unsigned negation also covers the smallest int64. The sign is written once, in front of the
    // largest unit.
    rest = 0 - rest;
  }
  constexpr uint64_t kDay = 86400000000000ull, kHour = 3600000000000ull, kMinute = 60000000000ull;
  char part[48];
  bool wrote = false;
  auto unit = [&](uint64_t size, char letter) {
    if (rest < size) return;
    size_t n = 0;
    if (wrote) part[n++] = ' ';
    n += put_digits(part + n, rest / size, 1);
    part[n++] = letter;
    sink.put(part, n);
    rest %= size;
    wrote = true;
  };
  unit(kDay, 'd');
  unit(kHour, 'h');
  unit(kMinute, 'm');
  // Whole minutes end here without a seconds part, so one hour is "1h". A zero interval has
  // written nothing yet and goes on to become "0s".
  if (wrote && rest == 0) return sink.position;
  size_t n = 0;
  if (wrote) part[n++] = ' ';
  n += put_digits(part + n, rest / 1000000000ull, 1);
  sink.put(part, n);
  const uint64_t fraction = rest % 1000000000ull;
  if (fraction != 0) {
    part[0] = '.';
    // Padding to nine digits before trimming keeps the leading zeros: 50000000 ns becomes
    // "050000000" and then ".05".
    n = 1 + put_digits(part + 1, fraction, 9);
    while (n > 1 && part[n - 1] == '0') --n;
    sink.put(part, n);
  }
  sink.put("s");
  return sink.position;
}

void format_number_cell(Decimal64 number, char* buffer, size_t capacity, int32_t decimals) {
  if (buffer == nullptr || capacity == 0) return;
  char scratch[512];
  const uint32_t n = decimals < 0 ? decimal64_format(&number, scratch, sizeof(scratch))
                                  : decimal64_format_fixed(&number, decimals, scratch, sizeof(scratch));
  if (n == 0) {
    buffer[0] = '\0';
    return;
  }
  if (n < capacity) {
    std::memcpy(buffer, scratch, n + 1);
    return;
  }
  // A number that does not fit is cut and its last two characters become dots, so it can't be
  // mistaken for a smaller number: "1234567" with capacity 6 shows as "123..".
  std::memcpy(buffer, scratch, capacity - 1);
  if (capacity >= 3) {
    buffer[capacity - 3] = '.';
    buffer[capacity - 2] = '.';
  }
  buffer[capacity - 1] = '\0';
}

void blob_hex_text(char* buffer, size_t capacity, size_t length, const uint8_t* bytes) {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = '\0';
  if (capacity < 3) return;
  static constexpr char kHex[] = "0123456789abcdef";
  size_t p = 0;
  buffer[p++] = 'x';
  buffer[p++] = '"';
  // Each byte needs room for two digits plus the closing quote and the NUL. Capacity 8 therefore
  // holds two bytes, as in x"abcd", and a longer blob is cut at a whole byte.
  for (size_t i = 0; bytes != nullptr && i < length && p + 2 + 1 + 1 <= capacity; ++i) {
    buffer[p++] = kHex[bytes[i] >> 4];
    buffer[p++] = kHex[bytes[i] & 15];
  }
  if (p + 2 <= capacity) buffer[p++] = '"';
  buffer[p] = '\0';
}

// Accepts "text" alone or followed by a colon and anything else; "texts" is refused. The tag needs
// no NUL, as n bounds every read.
bool is_text_tag(const char* tag, size_t n) {
  if (tag == nullptr || n < 4 || std::memcmp(tag, "text", 4) != 0) return false;
  return n == 4 || tag[4] == ':';
}

GeoPointCell decode_geo_point(size_t length, const uint8_t* bytes) {
  GeoPointCell out;
  // Both coordinates become NaN on short input, so a caller that overlooks the status does not get
  // a plausible point. Bytes past the sixteenth are ignored.
  if (bytes == nullptr || length < 16) {
    out.status = status_of(ErrorCode::invalid_argument);
    out.latitude = out.longitude = std::nan("");
    return out;
  }
  out.latitude = std::bit_cast<double>(load_u64_le(length, bytes, 0));
  out.longitude = std::bit_cast<double>(load_u64_le(length, bytes, 8));
  return out;
}

namespace {

// Reads the part both datetime layouts share: day in bytes 0 to 3, then hour, minute and second.
// The parameter need is the index of the last byte the layout uses, hence the test length <= need.
// The fraction starts at byte 7 and is left to the callers.
DatetimeCell read_datetime_head(size_t length, const uint8_t* bytes, size_t need) {
  DatetimeCell out;
  if (bytes == nullptr || length <= need) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  out.day = static_cast<int32_t>(load_u32_le(length, bytes, 0));
  out.hour = bytes[4];
  out.minute = bytes[5];
  out.second = bytes[6];
  if (out.hour > 23 || out.minute > 59 || out.second > 59) out.status = status_of(ErrorCode::corrupted);
  return out;
}

}  // namespace

DatetimeCell read_datetime_ms_cell(size_t length, const uint8_t* bytes) {
  // The two-byte fraction ends at byte 8, so at least 9 bytes are required; the nanosecond form
  // ends at byte 10 and requires 11.
  DatetimeCell out = read_datetime_head(length, bytes, 8);
  if (!out.status.ok()) return out;
  out.fraction = load_u16_le(length, bytes, 7);
  if (out.fraction >= 1000) out.status = status_of(ErrorCode::corrupted);
  return out;
}

DatetimeCell read_datetime_ns_cell(size_t length, const uint8_t* bytes) {
  DatetimeCell out = read_datetime_head(length, bytes, 10);
  if (!out.status.ok()) return out;
  out.fraction = load_u32_le(length, bytes, 7);
  if (out.fraction >= 1000000000u) out.status = status_of(ErrorCode::corrupted);
  return out;
}

void value_to_text(const Value& value, char* buffer, size_t capacity, int32_t decimals) {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = '\0';
  Value v = value;
  shift_by_session_offset(&v, thread_session_offset());
  switch (v.kind) {
    case ValueKind::number: format_number_cell(v.payload, buffer, capacity, decimals); return;
    case ValueKind::text: {
      const size_t n = static_cast<size_t>(v.payload) < capacity - 1 ? static_cast<size_t>(v.payload) : capacity - 1;
      if (n > 0 && value_bytes(v) != nullptr) std::memcpy(buffer, value_bytes(v), n);
      // The payload is the text's length, and the NUL is added here after the cut. A text without
      // data gives an empty cell whatever its length says.
      buffer[value_bytes(v) != nullptr ? n : 0] = '\0';
      return;
    }
    case ValueKind::interval: interval_to_text(static_cast<int64_t>(v.payload), buffer, capacity); return;
    case ValueKind::blob:
      blob_hex_text(buffer, capacity, static_cast<size_t>(v.payload), reinterpret_cast<const uint8_t*>(value_bytes(v)));
      return;
    case ValueKind::none: {
      Sink sink{buffer, capacity, 0};
      sink.put("none");
      return;
    }
    default: {
      if (static_cast<uint8_t>(v.kind) > static_cast<uint8_t>(ValueKind::blob)) return;
      char scratch[96];
      const size_t n = scalar_text(v, scratch, sizeof(scratch));
      Sink sink{buffer, capacity, 0};
      sink.put(scratch, n);
      return;
    }
  }
}

void value_text_append(const Value& value, char* buffer, size_t* position, size_t capacity) {
  if (buffer == nullptr || position == nullptr || capacity == 0) return;
  // A position at or past the end is pulled back to the last byte, where only the NUL fits, so
  // further appends change nothing.
  Sink sink{buffer, capacity, *position < capacity ? *position : capacity - 1};
  Value v = value;
  shift_by_session_offset(&v, thread_session_offset());
  switch (v.kind) {
    // Appends nothing for none, whereas value_to_text writes the word. Numbers here are cut
    // without dots, and blobs are bare hex digits without the x and quotes.
    case ValueKind::none: sink.put("", 0); break;
    case ValueKind::text:
      if (value_bytes(v) != nullptr) sink.put(value_bytes(v), static_cast<size_t>(v.payload));
      else sink.put("", 0);
      break;
    case ValueKind::number: {
      char scratch[kDecimal64TextCapacity];
      const uint32_t n = decimal64_format(&v.payload, scratch, sizeof(scratch));
      sink.put(scratch, n);
      break;
    }
    case ValueKind::interval: {
      char scratch[64];
      const size_t n = interval_to_text(static_cast<int64_t>(v.payload), scratch, sizeof(scratch));
      sink.put(scratch, n);
      break;
    }
    case ValueKind::blob: {
      static constexpr char kHex[] = "0123456789abcdef";
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(value_bytes(v));
      // The capacity test ends the loop once the buffer is full, so a large blob is not walked to
      // its end for nothing.
      for (uint64_t i = 0; bytes != nullptr && i < v.payload && sink.position + 1 < capacity; ++i) {
        const char pair[2] = {kHex[bytes[i] >> 4], kHex[bytes[i] & 15]};
        sink.put(pair, 2);
      }
      sink.put("", 0);
      break;
    }
    default: {
      char scratch[96];
      const size_t n = scalar_text(v, scratch, sizeof(scratch));
      sink.put(scratch, n);
      break;
    }
  }
  *position = sink.position;
}

}  // namespace zeq
