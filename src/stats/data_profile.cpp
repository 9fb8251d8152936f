#include "stats/data_profile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "stats/stats_keys.h"

namespace zeq {

namespace {

constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMaxSkip = 1000000000000000000ull;
constexpr double kHllAlphaM2 = 755541.746198293;

// A number in (0, 1) drawn from s alone.
double uniform(uint64_t s) { return (static_cast<double>(mix64(s) >> 11) + 0.5) * 0x1.0p-53; }

uint64_t skip_after(uint64_t n, double w) {
  const double down = std::log(1.0 - w);
  if (!(down < 0.0)) return kMaxSkip;
  const double steps = std::floor(std::log(uniform(3 * n + kGamma + 3)) / down);
  if (!(steps < static_cast<double>(kMaxSkip))) return kMaxSkip;
  return steps < 0.0 ? 0 : static_cast<uint64_t>(steps);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }
bool is_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }

bool starts_with(const char* text, size_t length, const char* head) {
  const size_t n = std::strlen(head);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(text[i]) != head[i]) return false;
  }
  return true;
}

bool is_uuid(const char* t, size_t n) {
  if (n != 36) return false;
  for (size_t i = 0; i < n; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

bool is_email(const char* t, size_t n) {
  size_t at = n;
  for (size_t i = 0; i < n; ++i) {
    if (t[i] == ' ' || t[i] == '\t') return false;
    if (t[i] == '@') {
      if (at != n) return false;
      at = i;
    }
  }
  if (at == n || at == 0) return false;
  // A dot with a byte between it and the at-sign and a byte after it.
  for (size_t i = at + 2; i + 1 < n; ++i) {
    if (t[i] == '.') return true;
  }
  return false;
}

bool is_phone(const char* t, size_t n) {
  if (n <= 6) return false;
  if (!(t[0] == '(' || t[0] == '+' || is_digit(t[0]))) return false;
  size_t digits = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      ++digits;
    } else if (c != ' ' && c != '(' && c != ')' && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  if (digits < 7 || digits > 15) return false;
  return t[0] == '+' || digits != n;
}

bool is_code(const char* t, size_t n) {
  if (n < 2 || n > 24) return false;
  bool digit = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (c >= 'a' && c <= 'z') return false;
    if (is_digit(c)) {
      digit = true;
    } else if (!is_letter(c) && c != '_' && c != '-' && c != '.' && c != '/') {
      return false;
    }
  }
  return digit;
}

void count_number_meaning(ProfileSketch& s, const uint8_t* data, uint64_t length) {
  if (s.meaning_sample >= kSketchSample || length < 8) return;
  const Decimal64 d = load_u64_le(length, data, 0);
  const double x = decimal64_to_double(&d);
  if (std::isnan(x)) return;
  ++s.meaning_sample;
  const double y = 100.0 * x;
  const double r = std::round(y);
  if (std::fabs(y - r) < std::max(std::fabs(y) * 1e-6, 1e-6)) {
    ++s.meaning_counters[7];
    if (std::fmod(r, 100.0) != 0.0) ++s.meaning_counters[8];
  }
}

struct Run {
  uint64_t hash = 0;
  uint32_t length = 0;
};

void finish_frequent(const ProfileSketch& s, DataProfile& p) {
  p.frequent_count = 0;
  const uint32_t fill = s.sample_fill;
  if (fill == 0) return;
  auto* sorted = static_cast<uint64_t*>(mem_alloc(uint64_t{fill} * 8));
  if (sorted == nullptr) return;  // refused: the profile goes without
  std::memcpy(sorted, s.sample_hashes, uint64_t{fill} * 8);
  std::sort(sorted, sorted + fill);
  const double t = p.distinct == 0 ? 1.0 : static_cast<double>(fill) / static_cast<double>(p.distinct);
  Run kept[kProfileFrequent];
  uint32_t count = 0;
  for (uint32_t i = 0; i < fill;) {
    uint32_t j = i;
    while (j < fill && sorted[j] == sorted[i]) ++j;
    const uint32_t length = j - i;
    if (length >= 3 && static_cast<double>(length) > t) {
      if (count < kProfileFrequent) {
        kept[count++] = Run{sorted[i], length};
      } else {
        uint32_t shortest = 0;
        for (uint32_t k = 1; k < count; ++k) {
          if (kept[k].length < kept[shortest].length) shortest = k;
        }
        if (length > kept[shortest].length) kept[shortest] = Run{sorted[i], length};
      }
    }
    i = j;
  }
  mem_free(sorted);
  std::stable_sort(kept, kept + count, [](const Run& a, const Run& b) { return a.length > b.length; });
  for (uint32_t k = 0; k < count; ++k) {
    p.frequent_hashes[k] = kept[k].hash;
    const double rows = static_cast<double>(p.values) * kept[k].length / fill + 0.5;
    p.frequent_rows[k] = static_cast<uint64_t>(std::floor(rows));
  }
  p.frequent_count = static_cast<uint8_t>(count);
}

void finish_quantiles(ProfileSketch& s, DataProfile& p) {
  p.quantile_count = 0;
  const uint32_t fill = s.sample_fill;
  if (fill == 0) return;
  std::sort(s.sample_values, s.sample_values + fill);
  const uint32_t q = std::min(fill, kProfileQuantiles);
  if (q == 1) {
    p.quantiles[0] = s.sample_values[0];
  } else {
    for (uint32_t j = 0; j < q; ++j) p.quantiles[j] = s.sample_values[uint64_t{j} * (fill - 1) / (q - 1)];
  }
  p.quantile_count = static_cast<uint8_t>(q);
}

uint8_t finish_meaning(const ProfileSketch& s, bool text_column, bool number_column) {
  const uint64_t n = s.meaning_sample;
  if (n < 20) return 0;
  uint8_t meaning = 0;
  if (text_column) {
    for (uint8_t k = 1; k <= 5; ++k) {
      if (10 * uint64_t{s.meaning_counters[k]} >= 9 * n) meaning = k;
    }
    return meaning;
  }
  if (number_column && 100 * uint64_t{s.meaning_counters[7]} >= 98 * n &&
      10 * uint64_t{s.meaning_counters[8]} >= 3 * n) {
    return static_cast<uint8_t>(DataMeaning::money);
  }
  return 0;
}

void advance_history(DataProfile& p, uint32_t today) {
  ProfileSnapshot now{today, p.rows, p.nones, p.empties, p.distinct};
  if (p.history_count > 0 && p.history[0].day == today) {
    p.history[0] = now;
    return;
  }
  const uint32_t keep = std::min<uint32_t>(p.history_count, kProfileHistory - 1);
  std::memmove(&p.history[1], &p.history[0], keep * sizeof(ProfileSnapshot));
  p.history[0] = now;
  p.history_count = static_cast<uint8_t>(keep + 1);
}

}  // namespace

const char* data_meaning_name(uint8_t meaning) {
  static constexpr const char* kNames[] = {nullptr, "email", "phone", "url", "uuid", "code", "money"};
  return meaning < std::size(kNames) ? kNames[meaning] : nullptr;
}

uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void hll_add(uint8_t* registers, uint64_t z) {
  const uint32_t index = static_cast<uint32_t>(z >> 54);
  const uint8_t rank = static_cast<uint8_t>(1 + std::countl_zero((z << 10) | (uint64_t{1} << 9)));
  if (rank > registers[index]) registers[index] = rank;
}

double hll_estimate(const uint8_t* registers) {
  double sum = 0.0;
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < kSketchRegisters; ++i) {
    sum += std::ldexp(1.0, -static_cast<int>(registers[i]));
    zeros += registers[i] == 0 ? 1 : 0;
  }
  double e = kHllAlphaM2 / sum;
  if (e <= 2560.0 && zeros > 0) e = 1024.0 * std::log(1024.0 / zeros);
  return e;
}

int32_t sketch_add(ProfileSketch& s, uint64_t hash) {
  ++s.cells;
  ++s.values;
  ++s.offered;
  hll_add(s.registers, mix64(hash));
  const uint64_t n = s.offered;
  if (s.sample_fill < kSketchSample) {
    const int32_t slot = static_cast<int32_t>(s.sample_fill++);
    if (s.sample_fill == kSketchSample) {
      s.w = std::exp(std::log(uniform(3 * n + kGamma + 1)) / kSketchSample);
      s.next = n + skip_after(n, s.w) + 1;
    }
    return slot;
  }
  if (n != s.next) return -1;
  const int32_t slot = static_cast<int32_t>(mix64((n ^ 0x5DEECE66Dull) + kGamma) & 0xFFF);
  s.w *= std::exp(std::log(uniform(3 * n + kGamma + 2)) / kSketchSample);
  s.next = n + skip_after(n, s.w) + 1;
  return slot;
}

void profile_feed_cell(ProfileSketch& s, uint8_t form, uint8_t type, CellState state, const uint8_t* data,
                       uint64_t length) {
  if (state == CellState::none) {
    ++s.cells;
    ++s.nones;
    return;
  }
  const bool bytes = state == CellState::value && data != nullptr && length > 0;
  if (bytes && form == kFormKey) {
    uint64_t key = 0;
    if (!cell_order_key(type, data, length, &key)) {
      ++s.cells;
      ++s.empties;
      return;
    }
    profile_feed_key(s, type, key, key_hash(key), data, length);
    return;
  }
  if (bytes && form == kFormText && length >= 2 && load_u16_le(length, data, 0) + uint64_t{2} <= length) {
    const uint16_t n = load_u16_le(length, data, 0);
    const char* text = reinterpret_cast<const char*>(data + 2);
    // Stored bytes, so that the distinct count tells texts apart by case.
    const int32_t slot = sketch_add(s, xxh64(text, n));
    if (slot >= 0) {
      bool ok = false;
      const uint64_t folded = folded_text_hash(text, n, &ok);
      s.sample_hashes[slot] = ok ? folded : 0;
      s.sample_values[slot] = text_quantile_prefix(text, n);
    }
    if (s.meaning_sample < kSketchSample) {
      ++s.meaning_sample;
      ++s.meaning_counters[text_meaning(text, n)];
    }
    return;
  }
  ++s.cells;
  ++s.empties;
}

void profile_feed_key(ProfileSketch& s, uint8_t type, uint64_t key, uint64_t hash, const uint8_t* data,
                      uint64_t length) {
  const int32_t slot = sketch_add(s, hash);
  if (slot >= 0) {
    s.sample_values[slot] = key;
    s.sample_hashes[slot] = hash;
  }
  if (type == 1) count_number_meaning(s, data, length);
}

void profile_finish(ProfileSketch& s, DataProfile& p, uint8_t form, bool text_column, bool number_column,
                    uint32_t today, uint32_t pages) {
  p.built_day = today;
  p.pages_at_build = pages;
  p.pages_changed_since = 0;
  p.rows = s.cells;
  p.nones = s.nones;
  p.empties = s.empties;
  p.values = s.values;
  p.form = form;
  if (s.values == 0) {
    p.distinct = 0;
  } else {
    const double e = std::floor(hll_estimate(s.registers) + 0.5);
    p.distinct = e >= static_cast<double>(s.values) ? s.values : static_cast<uint64_t>(e);
  }
  finish_frequent(s, p);
  finish_quantiles(s, p);
  p.meaning = finish_meaning(s, text_column, number_column);
  advance_history(p, today);
}

uint8_t text_meaning(const char* t, size_t n) {
  if (t == nullptr) return 0;
  if ((n > 6 && starts_with(t, n, "http://")) || (n > 7 && starts_with(t, n, "https://")) ||
      starts_with(t, n, "www.")) {
    return static_cast<uint8_t>(DataMeaning::url);
  }
  if (is_uuid(t, n)) return static_cast<uint8_t>(DataMeaning::uuid);
  if (is_email(t, n)) return static_cast<uint8_t>(DataMeaning::email);
  if (is_phone(t, n)) return static_cast<uint8_t>(DataMeaning::phone);
  if (is_code(t, n)) return static_cast<uint8_t>(DataMeaning::code);
  return 0;
}

}  // namespace zeq
