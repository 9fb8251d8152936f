#include "colors/color_dates.h"

#include <atomic>

#include "core/civil_time.h"
#include "platform/clock.h"

namespace zeq {

namespace {
std::atomic<ColorClock> clock_in_use{nullptr};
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

void set_color_clock(ColorClock clock) { clock_in_use.store(clock, std::memory_order_release); }

int64_t color_today() {
  const ColorClock clock = clock_in_use.load(std::memory_order_acquire);
  const int64_t seconds = clock != nullptr ? clock() : platform::wall_seconds();
  return floor_div(seconds, 86400) + kUnixEpochDay;
}

}  // namespace zeq
