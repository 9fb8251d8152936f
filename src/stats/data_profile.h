// Data profiles: what one column holds as a whole (cell counts, an estimate
// of its distinct values, its frequent values, quantiles, the kind of data
// its texts or numbers are) and a history of the counts over build days.
//
// A profile is finished from a ProfileSketch that the build pass feeds with
// every cell of the column while it reads the table's pages anyway: a
// HyperLogLog of 1,024 one-byte registers and a uniform sample of 4,096
// values (reservoir sampling, Algorithm L). The sketch is fixed-size, costs
// O(1) a cell, and draws its random numbers from the offered count alone, so
// two builds over the same cells in the same order give the same profile.
//
// DataProfile is a stored record (2,304 bytes); its fields keep this order.
//
// Pure functions over caller-owned records, any thread; the manager's lock
// guards the profiles it owns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "schema/row_layout.h"

namespace zeq {

inline constexpr uint32_t kSketchRegisters = 1024;
inline constexpr uint32_t kSketchSample = 4096;
inline constexpr uint32_t kProfileFrequent = 32;
inline constexpr uint32_t kProfileQuantiles = 65;
inline constexpr uint32_t kProfileHistory = 30;
inline constexpr uint32_t kMeaningCounters = 9;

enum class DataMeaning : uint8_t { none = 0, email = 1, phone = 2, url = 3, uuid = 4, code = 5, money = 6 };

// "email", "phone", ... ; null for none and unknown codes.
const char* data_meaning_name(uint8_t meaning);

struct ProfileSketch {
  uint64_t cells = 0;
  uint64_t nones = 0;
  uint64_t empties = 0;
  uint64_t values = 0;
  uint8_t registers[kSketchRegisters] = {};
  uint64_t sample_values[kSketchSample] = {};  // order keys or text quantile prefixes
  uint64_t sample_hashes[kSketchSample] = {};  // value hashes; 0 for a text that cannot be hashed
  uint32_t sample_fill = 0;
  uint64_t offered = 0;
  uint64_t next = 0;
  double w = 0.0;
  uint32_t meaning_sample = 0;
  // 0-5 texts per text_meaning class; 7 numbers of at most two decimals, 8
  // those of them that are not whole.
  uint32_t meaning_counters[kMeaningCounters] = {};
};

struct ProfileSnapshot {
  uint32_t day = 0;
  uint64_t rows = 0;
  uint64_t nones = 0;
  uint64_t empties = 0;
  uint64_t distinct = 0;
};
static_assert(sizeof(ProfileSnapshot) == 40);

struct DataProfile {
  uint32_t built_day = 0;
  uint32_t pages_at_build = 0;
  uint64_t pages_changed_since = 0;
  uint64_t rows = 0;
  uint64_t nones = 0;
  uint64_t empties = 0;
  uint64_t values = 0;
  uint64_t distinct = 0;
  uint8_t meaning = 0;
  uint8_t form = 0;
  uint8_t frequent_count = 0;
  uint8_t quantile_count = 0;
  uint64_t frequent_hashes[kProfileFrequent] = {};  // most frequent first
  uint64_t frequent_rows[kProfileFrequent] = {};
  uint64_t quantiles[kProfileQuantiles] = {};     // ascending
  ProfileSnapshot history[kProfileHistory] = {};  // newest first
  uint8_t history_count = 0;
};
static_assert(sizeof(DataProfile) == 2304);

// SplitMix64's finaliser.
uint64_t mix64(uint64_t z);

// The HyperLogLog estimate over 1,024 registers, with the small-range
// correction; not capped.
double hll_estimate(const uint8_t* registers);
// Raises the register of `hashed` (already mixed) to its rank.
void hll_add(uint8_t* registers, uint64_t hashed);

// Counts one value and answers the sample slot it enters (0-4,095), or -1.
int32_t sketch_add(ProfileSketch& sketch, uint64_t hash);

// One cell of a column of `form` and `column_type`, as the page read gives
// it: `data` and `length` are the cell's bytes (null, 0 without).
void profile_feed_cell(ProfileSketch& sketch, uint8_t form, uint8_t column_type, CellState state, const uint8_t* data,
                       uint64_t length);

// A present cell of a key-form column whose order key and value hash the
// caller has already made: what profile_feed_cell does with such a cell.
void profile_feed_key(ProfileSketch& sketch, uint8_t column_type, uint64_t key, uint64_t hash, const uint8_t* data,
                      uint64_t length);

void profile_finish(ProfileSketch& sketch, DataProfile& profile, uint8_t form, bool text_column, bool number_column,
                    uint32_t today, uint32_t pages);

// 0 none, 1 email, 2 phone, 3 url, 4 uuid, 5 code.
uint8_t text_meaning(const char* text, size_t length);

}  // namespace zeq
