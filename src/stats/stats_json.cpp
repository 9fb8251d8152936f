/*
 * Writes numbers, shares, days and texts as JSON values. Shares go through the fixed-point writer,
 * which puts null wherever a figure cannot be printed as a valid number.
 */
#include "stats/stats_json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/civil_time.h"

namespace zeq {

void json_fixed(JsonWriter& writer, double value, int decimals) {
  if (!std::isfinite(value)) {
    json_write_null(writer);
    return;
  }
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  // A value too long for the buffer, such as 1e70, becomes null rather than a number with its last
  // digits cut off.
  if (n <= 0 || n >= static_cast<int>(sizeof text)) {
    json_write_null(writer);
    return;
  }
  // "-0.0000" is not a share anybody measured: a rounded-away sign goes.
  const char* start = text;
  // With 4 places -0.00004 prints as "-0.0000"; the 6 characters after the sign are all zeros or
  // points, so the text starts one later.
  if (text[0] == '-' && std::strspn(text + 1, "0.") == static_cast<size_t>(n - 1)) ++start;
  json_write_raw(writer, start, std::strlen(start));
}

void json_share(JsonWriter& writer, uint64_t part, uint64_t whole, int decimals) {
  double share = whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
  if (share > 1.0) share = 1.0;
  json_fixed(writer, share, decimals);
}

void json_day(JsonWriter& writer, uint32_t julian_day) {
  char text[32];
  const CivilDate d = civil_date_of_day(static_cast<int32_t>(julian_day));
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  json_write_string(writer, text, n > 0 ? static_cast<uint64_t>(n) : 0);
}

void json_text(JsonWriter& writer, const char* text) {
  if (text == nullptr) {
    json_write_null(writer);
    return;
  }
  json_write_string(writer, text, std::strlen(text));
}

}  // namespace zeq
