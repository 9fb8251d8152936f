// Dates of the colour rules: the YYYY-MM-DD literal and "today".
//
// "today" is the current UTC date of the system clock, or of a time that
// tests pin (process-wide, safe from any thread).
#pragma once

#include <cstdint>

namespace zeq {

// Exactly ten bytes YYYY-MM-DD with a month 1 to 12 and a day 1 to 31 (not
// held against the month's length: 2024-02-31 is 2024-03-02).
bool color_parse_date(const char* text, uint64_t length, int64_t* day);

// Seconds since 1970-01-01 00:00 UTC that "today" reads until unpinned.
void pin_color_time(int64_t unix_seconds);
void unpin_color_time();
// The Julian day number of the current UTC date.
int64_t color_today();

}  // namespace zeq
