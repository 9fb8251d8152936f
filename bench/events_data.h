// The events table's rows, shared by the benchmarks that load it: a seeded,
// deterministic generator, so that every engine and every run sees the same
// million rows. id 1..N, ts a datetime over 2024, user_id 0..99,999, kind
// one of 100 texts, amount in cents up to 999.99, note one of 1,000 texts.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/civil_time.h"

namespace zeq_bench {

struct Event {
  uint64_t id;
  int32_t day;  // Julian day number
  uint32_t second;  // of the day
  uint64_t user;
  uint32_t kind;
  uint64_t cents;
  uint32_t note;
};

inline Event event_of(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  Event e;
  e.id = i + 1;
  e.day = zeq::julian_day_of(2024, 1, 1) + static_cast<int32_t>(x % 366);
  e.second = static_cast<uint32_t>((x >> 9) % 86400);
  e.user = (x >> 17) % 100000;
  e.kind = static_cast<uint32_t>((x >> 37) % 100);
  e.cents = (x >> 23) % 100000;
  e.note = static_cast<uint32_t>((x >> 41) % 1000);
  return e;
}

inline std::string kind_text(uint32_t k) { return "kind_" + std::to_string(k); }
inline std::string note_text(uint32_t n) { return "note " + std::to_string(n); }

}  // namespace zeq_bench
