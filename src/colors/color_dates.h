// Dates of the colour rules: the YYYY-MM-DD literal and "today".
//
// "today" is the current UTC date read from a clock that tests may replace;
// the clock is process-wide and set before rules are evaluated (set it from
// one thread while no other reads it).
#pragma once

#include <cstdint>

namespace zeq {

// Exactly ten bytes YYYY-MM-DD with a month 1 to 12 and a day 1 to 31 (not
// held against the month's length: 2024-02-31 is 2024-03-02).
bool color_parse_date(const char* text, uint64_t length, int64_t* day);

// Seconds since 1970-01-01 00:00 UTC.
using ColorClock = int64_t (*)();
// Null brings back the system clock.
void set_color_clock(ColorClock clock);
// The Julian day number of the clock's current UTC date.
int64_t color_today();

}  // namespace zeq
