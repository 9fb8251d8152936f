#include "colors/color_dates.h"

#include <atomic>
#include <cstdint>

#include "core/civil_time.h"
#include "platform/clock.h"

namespace zeq {

namespace {
// INT64_MIN: nothing pinned.
std::atomic<int64_t> pinned_time{INT64_MIN};
}  // namespace

bool color_parse_date(const char* text, uint64_t length, int64_t* day) {
  if (text == nullptr || length != 10) return false;
  int32_t field[3] = {0, 0, 0};
  int which = 0;
  for (int i = 0; i < 10; ++i) {
    const char c = text[i];
    if (i == 4 || i == 7) {
      if (c != '-') return false;
      ++which;
      continue;
    }
    if (c < '0' || c > '9') return false;
    field[which] = field[which] * 10 + (c - '0');
  }
  if (field[1] < 1 || field[1] > 12 || field[2] < 1 || field[2] > 31) return false;
  *day = julian_day_of(field[0], field[1], field[2]);
  return true;
}

void pin_color_time(int64_t unix_seconds) { pinned_time.store(unix_seconds, std::memory_order_relaxed); }

void unpin_color_time() { pinned_time.store(INT64_MIN, std::memory_order_relaxed); }

int64_t color_today() {
  const int64_t pinned = pinned_time.load(std::memory_order_relaxed);
  const int64_t seconds = pinned != INT64_MIN ? pinned : platform::wall_seconds();
  return floor_div(seconds, 86400) + kUnixEpochDay;
}

}  // namespace zeq
