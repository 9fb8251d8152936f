/*
 * Converts UTF-16 to UTF-8, counts line ends, splits and prints UTC offsets, and builds companion
 * column names and limit messages. Nothing is kept between calls, so a caller that reads in pieces
 * hands over the carry itself, as the line count's CR flag does. Name comparisons share one
 * folding rule, which the search for a free companion name relies on too. Results come back by
 * value or in a buffer of the caller's.
 */
#include "loader/files/loader_text.h"

#include <cstdio>
#include <cstring>

namespace zeq {

namespace {

uint32_t unit_at(const uint8_t* p, bool big_endian) {
  return big_endian ? (static_cast<uint32_t>(p[0]) << 8) | p[1] : (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "+hh", "+hhmm", "+hh:mm" (the sign at text[0]); seconds, or -1.
int32_t parse_offset_tail(const char* text, uint64_t length) {
  if (length < 3 || !is_digit(text[1]) || !is_digit(text[2])) return -1;
  const int32_t hours = (text[1] - '0') * 10 + (text[2] - '0');
  int32_t minutes = 0;
  uint64_t at = 3;
  if (at < length) {
    if (text[at] == ':') ++at;
    // After the optional colon exactly two digits must remain, so +05:3 and +05: both give -1.
    if (length - at != 2 || !is_digit(text[at]) || !is_digit(text[at + 1])) return -1;
    minutes = (text[at] - '0') * 10 + (text[at + 1] - '0');
  }
  if (hours > 14 || minutes > 59) return -1;
  // For +05:30 this is 5 * 3600 + 30 * 60 = 19800.
  return hours * 3600 + minutes * 60;
}

}  // namespace

bool names_equal_folded(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  size_t i = 0;
  for (; a[i] != 0 && b[i] != 0; ++i) {
    if (name_fold(a[i]) != name_fold(b[i])) return false;
  }
  // At least one text has ended here, so the comparison is true only when both have.
  return a[i] == b[i];
}

bool names_equal_folded(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (name_fold(a[i]) != name_fold(b[i])) return false;
  }
  return true;
}

Outcome<uint64_t> utf16_to_utf8(uint64_t byte_count, const uint8_t* source, bool big_endian, uint64_t capacity,
                                char* destination) {
  Outcome<uint64_t> out;
  if (byte_count == 0) return out;
  if (byte_count % 2 != 0) return {status_of(ErrorCode::source_malformed), 0};
  const uint64_t units = byte_count / 2;
  uint64_t length = 0;
  for (uint64_t i = 0; i < units; ++i) {
    uint32_t cp = unit_at(source + 2 * i, big_endian);
    // A low surrogate is consumed together with its high one further down, so one met here has no
    // partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return {status_of(ErrorCode::source_malformed), 0};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 == units) return {status_of(ErrorCode::source_malformed), 0};
      const uint32_t low = unit_at(source + 2 * (i + 1), big_endian);
      if (low < 0xDC00 || low > 0xDFFF) return {status_of(ErrorCode::source_malformed), 0};
      // The pair D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    const uint32_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // A character is written whole or not at all. Once one does not fit, length passes capacity,
    // so nothing after it is written, while the count runs on to the size needed.
    if (destination != nullptr && length + n <= capacity) {
      char* d = destination + length;
      switch (n) {
        case 1: d[0] = static_cast<char>(cp); break;
        case 2:
          d[0] = static_cast<char>(0xC0 | (cp >> 6));
          d[1] = static_cast<char>(0x80 | (cp & 0x3F));
          break;
        case 3:
          d[0] = static_cast<char>(0xE0 | (cp >> 12));
          d[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          d[2] = static_cast<char>(0x80 | (cp & 0x3F));
          break;
        default:
          d[0] = static_cast<char>(0xF0 | (cp >> 18));
          d[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          d[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          d[3] = static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    length += n;
  }
  out.value = length;
  if (destination != nullptr && length > capacity) out.status = status_of(ErrorCode::buffer_too_small);
  return out;
}

uint64_t count_line_ends(const uint8_t* bytes, uint64_t length, bool after_cr) {
  uint64_t ends = 0;
  uint64_t i = 0;
  // This LF completes the CR LF whose CR was counted with the bytes before.
  if (after_cr && length > 0 && bytes[0] == '\n') i = 1;
  for (; i < length; ++i) {
    if (bytes[i] == '\n') {
      ++ends;
    } else if (bytes[i] == '\r') {
      ++ends;
      if (i + 1 < length && bytes[i + 1] == '\n') ++i;
    }
  }
  return ends;
}

ZoneSuffix split_zone_suffix(const char* text, uint64_t length) {
  ZoneSuffix split;
  split.text = text;
  split.length = length;
  // The colon test also turns away an empty text, so the read of the last byte below has a byte to
  // read.
  if (text == nullptr || std::memchr(text, ':', length) == nullptr) return split;
  const char last = text[length - 1];
  if (last == 'Z' || last == 'z') {
    split.has_zone = 1;
    split.length = length - 1;
    return split;
  }
  // The search starts at the second byte, so a leading sign is not taken for a zone.
  const void* plus = length > 1 ? std::memchr(text + 1, '+', length - 1) : nullptr;
  if (plus != nullptr) {
    const uint64_t at = static_cast<uint64_t>(static_cast<const char*>(plus) - text);
    const int32_t seconds = parse_offset_tail(text + at, length - at);
    if (seconds >= 0) {
      split.has_zone = 1;
      split.offset = seconds;
      split.length = at;
    }
    // A '+' tail of the wrong shape ends the search; no '-' is tried after it.
    return split;
  }
  // In 2024-01-02 10:00 the last '-' belongs to the date; its tail, -02 10:00, has the wrong
  // shape, so the text stays whole.
  for (uint64_t at = length - 1; at >= 1; --at) {
    if (text[at] != '-') continue;
    if (!is_digit(text[at - 1])) return split;
    const int32_t seconds = parse_offset_tail(text + at, length - at);
    if (seconds >= 0) {
      split.has_zone = 1;
      split.offset = -seconds;
      split.length = at;
    }
    return split;
  }
  return split;
}

uint32_t format_utc_offset(int32_t offset, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  int n = 0;
  if (offset == 0) {
    n = std::snprintf(buffer, capacity, "UTC");
  } else {
    // Widened before the negation, because INT32_MIN has no positive counterpart in int32_t.
    const int64_t magnitude = offset < 0 ? -static_cast<int64_t>(offset) : offset;
    // The sign is printed apart from the hours, which may be zero: -1800 gives -00:30.
    n = std::snprintf(buffer, capacity, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(magnitude / 3600),
                      static_cast<int>((magnitude % 3600) / 60));
  }
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void make_tz_column_name(const char* const* names, uint32_t count, const char* base, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  // Written before the list is looked at, so an empty list leaves this name as the result.
  std::snprintf(buffer, capacity, "%s_tz", base);
  if (names == nullptr || count == 0) return;
  // The names can occupy at most count of the count + 3 candidates, so one of them is free as long
  // as the buffer holds them uncut.
  for (uint32_t number = 1; number <= count + 3; ++number) {
    if (number > 1) std::snprintf(buffer, capacity, "%s_tz%u", base, number);
    bool taken = false;
    for (uint32_t i = 0; i < count && !taken; ++i) taken = names[i] != nullptr && names_equal_folded(names[i], buffer);
    if (!taken) return;
  }
}

bool format_size_limit_error(char* buffer, uint32_t capacity, const char* format, uint8_t type_code, uint64_t size,
                             const char* column) {
  // The message prints an unsigned int, so a larger size is shown as 4294967295; the limit tests
  // below use the full size.
  const unsigned shown = size > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(size);
  if (type_code >= 4 && type_code <= 7 && size > kImportTextLimit) {
    std::snprintf(buffer, capacity,
                  "%s import: the value in column \"%s\" is %u bytes, over the 1024-byte text limit - import stopped "
                  "(shorten the source value, leave the column out, or load it into a blob explicitly: zeq import "
                  "--blob %s, or column spec type = blob)",
                  format, column, shown, column);
    return true;
  }
  if (type_code == 14 && size > kImportBlobLimit) {
    std::snprintf(buffer, capacity,
                  "%s import: the value in column \"%s\" is %u bytes, over the %u-byte blob limit - import stopped "
                  "(shorten the source value or leave the column out)",
                  format, column, shown, kImportBlobLimit);
    return true;
  }
  return false;
}

}  // namespace zeq
