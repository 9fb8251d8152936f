#include "query/column_groups.h"

#include <cstring>

#include "core/decimal_arith.h"
#include "core/status.h"
#include "eval/aggregates.h"
#include "eval/eval_helpers.h"

namespace zeq {

namespace {

constexpr int64_t kSumLimit = static_cast<int64_t>(kDecimal64MaxCoefficient);
constexpr uint64_t kSmallMask = (1ull << 53) - 1;

constexpr int64_t kPow10[17] = {1,
                                10,
                                100,
                                1000,
                                10000,
                                100000,
                                1000000,
                                10000000,
                                100000000,
                                1000000000,
                                10000000000,
                                100000000000,
                                1000000000000,
                                10000000000000,
                                100000000000000,
                                1000000000000000,
                                10000000000000000};

bool fits(__int128 n) { return n >= -kSumLimit && n <= kSumLimit; }

// A small-form word (never a special one) has its exponent in bits 62-53
// and a coefficient below 2^53.
bool small_form(uint64_t word) { return ((word >> 61) & 3) != 3; }
int64_t small_signed(uint64_t word) {
  const auto m = static_cast<int64_t>(word & kSmallMask);
  return (word >> 63) != 0 ? -m : m;
}

// The ColumnSum of argument k lies at words + column_sum_at[k] as two
// words, which are also the two words (the sum word, the count) of every sum
// and average of the argument: they all take the same values. Settled, they
// are just those words. Live, the first holds the total and the second the
// count in its low 48 bits, the exponent in bits 48-57 and the live flag in
// bit 63. A live count stays at most 2^47, so adding one never reaches the
// exponent; a sum counted past it stays settled.
constexpr uint32_t kSumTotal = 0;
constexpr uint32_t kSumCount = 1;
constexpr uint64_t kLiveCountLimit = uint64_t{1} << 47;
constexpr uint64_t kCountBits = (uint64_t{1} << 48) - 1;
constexpr uint64_t kLiveBit = uint64_t{1} << 63;

bool is_live(const uint64_t* w) { return (w[kSumCount] & kLiveBit) != 0; }

ColumnSum load_sum(const uint64_t* w) {
  ColumnSum x;
  x.total = static_cast<int64_t>(w[kSumTotal]);
  x.exponent = static_cast<uint32_t>((w[kSumCount] >> 48) & 0x3FF);
  x.live = is_live(w) ? 1 : 0;
  x.count = w[kSumCount] & kCountBits;
  return x;
}

// A live sum whose count has reached the limit is stored settled.
void store_sum(uint64_t* w, const ColumnSum& x) {
  if (x.live != 0 && x.count <= kLiveCountLimit) {
    w[kSumTotal] = static_cast<uint64_t>(x.total);
    w[kSumCount] = x.count | (uint64_t{x.exponent} << 48) | kLiveBit;
    return;
  }
  w[kSumTotal] = x.live != 0 ? column_sum_word(x) : static_cast<uint64_t>(x.total);
  w[kSumCount] = x.count;
}

bool is_sum_kind(uint8_t kind) {
  return kind == static_cast<uint8_t>(AggFunc::sum) || kind == static_cast<uint8_t>(AggFunc::avg);
}

// The first sum or average of argument k, whose words stand for all of them.
int32_t first_sum_of(const GroupState& s, uint8_t k) {
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    if (s.flat_argument_of[a] == k && is_sum_kind(s.specs[a].kind)) return a;
  }
  return -1;
}

void settle_one(const GroupState& s, uint64_t* words, uint8_t k) {
  uint64_t* w = words + s.column_sum_at[k];
  if (!is_live(w)) return;
  const ColumnSum x = load_sum(w);
  w[kSumTotal] = column_sum_word(x);
  w[kSumCount] = x.count;
}

bool reload_one(const GroupState& s, uint64_t* words, uint8_t k, ColumnSum* x) {
  uint64_t* w = words + s.column_sum_at[k];
  if (w[kSumCount] >= kLiveCountLimit || !column_sum_load(*x, w[kSumTotal], w[kSumCount])) return false;
  store_sum(w, *x);
  return true;
}

// The value as the row path adds it to the settled words the argument's
// sums and averages share.
bool add_to_words(const GroupState& s, uint64_t* words, uint8_t k, const Value& v) {
  return flat_aggregate_add(static_cast<uint8_t>(AggFunc::sum), words + s.column_sum_at[k] + kSumTotal, v, false);
}

bool sum_slow(GroupState& s, uint64_t* words, uint8_t k, const Value& v) {
  if (v.kind != ValueKind::number && v.kind != ValueKind::row_id) return false;
  const Decimal64 d = v.kind == ValueKind::row_id ? decimal_from_u64(v.payload) : v.payload;
  uint64_t* w = words + s.column_sum_at[k];
  ColumnSum x = load_sum(w);
  if (x.live == 0 && !reload_one(s, words, k, &x)) return add_to_words(s, words, k, v);
  if (column_sum_add(x, d)) {
    store_sum(w, x);
    return true;
  }
  store_sum(w, x);
  settle_one(s, words, k);
  if (!add_to_words(s, words, k, v)) return false;
  reload_one(s, words, k, &x);
  return true;
}

inline bool sum_step(GroupState& s, uint64_t* words, uint8_t k, const Value& v) {
  if (v.kind == ValueKind::none) return true;
  uint64_t* w = words + s.column_sum_at[k];
  if (v.kind == ValueKind::number) {
    const uint64_t p = v.payload;
    // Live, below the count limit, and the sum's exponent is the value's.
    if (small_form(p) && (w[kSumCount] >> 47) == ((((p >> 53) & 0x3FF) << 1) | (kLiveBit >> 47))) {
      const int64_t n = static_cast<int64_t>(w[kSumTotal]) + small_signed(p);
      if (static_cast<uint64_t>(n + kSumLimit) <= static_cast<uint64_t>(2 * kSumLimit)) {
        w[kSumTotal] = static_cast<uint64_t>(n);
        ++w[kSumCount];
        return true;
      }
    }
  }
  return sum_slow(s, words, k, v);
}

inline bool minmax_step(uint8_t kind, bool is_max, uint64_t* w, const Value& v) {
  if (v.kind == ValueKind::none) return true;
  if (v.kind == ValueKind::number && w[0] == static_cast<uint64_t>(ValueKind::number)) {
    const uint64_t p = v.payload;
    const uint64_t q = w[1];
    // Two numbers of one exponent order as their signed coefficients; an
    // equal one is not taken, so the first of equals stays.
    if (small_form(p) && small_form(q) && (((p ^ q) >> 53) & 0x3FF) == 0) {
      const int64_t a = small_signed(p);
      const int64_t b = small_signed(q);
      if (is_max ? a > b : a < b) {
        w[1] = p;
        w[2] = v.data;
      }
      return true;
    }
  }
  return flat_aggregate_add(kind, w, v, false);
}

struct FeedPlan {
  uint16_t counts[kMaxFlatAggregates] = {};
  uint16_t count_total = 0;
  uint8_t sums[kMaxFlatArguments] = {};
  uint8_t sum_total = 0;
  uint16_t extremes[kMaxFlatAggregates] = {};  // aggregate indexes
  uint16_t extreme_total = 0;
};

FeedPlan plan_of(const GroupState& s) {
  FeedPlan p;
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    const uint8_t kind = s.specs[a].kind;
    const uint8_t k = s.flat_argument_of[a];
    if (k == kNoFlatArgument) {
      p.counts[p.count_total++] = s.flat_offsets[a];
    } else if (is_sum_kind(kind)) {
      if (first_sum_of(s, k) == a) p.sums[p.sum_total++] = k;
    } else {
      p.extremes[p.extreme_total++] = a;
    }
  }
  return p;
}

bool refuse_kind(GroupState& s) {
  record_thread_error(ErrorCode::type_mismatch, "reduce: an aggregate met a value of a kind it does not take");
  set_slot_error(s.error_slot, ErrorCode::type_mismatch);
  return false;
}

// Accumulators past this many bytes miss the cache: each row's are then
// fetched once, ahead, and fed whole.
constexpr uint64_t kColumnFeedBytes = 64 * 1024;
constexpr uint32_t kFetchAhead = 16;

bool feed_rows(GroupState& s, const FeedPlan& p, const ColumnBatch& b, const uint8_t* argument_column,
               const uint32_t* groups, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    if (i + kFetchAhead < to) {
      const uint64_t* ahead = flat_group_words(s, groups[i + kFetchAhead]);
      __builtin_prefetch(ahead, 1);
      if (s.column_hot_words > 1) __builtin_prefetch(ahead + s.column_hot_words - 1, 1);
    }
    uint64_t* words = flat_group_words(s, groups[i]);
    for (uint16_t c = 0; c < p.count_total; ++c) ++words[p.counts[c]];
    for (uint8_t c = 0; c < p.sum_total; ++c) {
      const uint8_t k = p.sums[c];
      if (!sum_step(s, words, k, b.values[argument_column[k]][i])) return refuse_kind(s);
    }
    for (uint16_t c = 0; c < p.extreme_total; ++c) {
      const uint16_t a = p.extremes[c];
      const uint8_t kind = s.specs[a].kind;
      const Value& v = b.values[argument_column[s.flat_argument_of[a]]][i];
      if (!minmax_step(kind, kind == static_cast<uint8_t>(AggFunc::max), words + s.flat_offsets[a], v)) {
        return refuse_kind(s);
      }
    }
  }
  return true;
}

bool feed_columns(GroupState& s, const FeedPlan& p, const ColumnBatch& b, const uint8_t* argument_column,
                  const uint32_t* groups, uint32_t from, uint32_t to) {
  const uint32_t stride = s.flat_words;
  // Within one chunk (feed_batch_groups).
  uint64_t* block = s.flat_chunks[0];
  for (uint16_t c = 0; c < p.count_total; ++c) {
    const uint16_t at = p.counts[c];
    for (uint32_t i = from; i < to; ++i) ++block[uint64_t{groups[i]} * stride + at];
  }
  for (uint8_t c = 0; c < p.sum_total; ++c) {
    const uint8_t k = p.sums[c];
    const Value* values = b.values[argument_column[k]];
    for (uint32_t i = from; i < to; ++i) {
      if (!sum_step(s, block + uint64_t{groups[i]} * stride, k, values[i])) return refuse_kind(s);
    }
  }
  for (uint16_t c = 0; c < p.extreme_total; ++c) {
    const uint16_t a = p.extremes[c];
    const uint8_t kind = s.specs[a].kind;
    const bool is_max = kind == static_cast<uint8_t>(AggFunc::max);
    const uint16_t at = s.flat_offsets[a];
    const Value* values = b.values[argument_column[s.flat_argument_of[a]]];
    bool ok = true;
    for (uint32_t i = from; i < to; ++i)
      ok &= minmax_step(kind, is_max, block + uint64_t{groups[i]} * stride + at, values[i]);
    if (!ok) return refuse_kind(s);
  }
  return true;
}

// The common case of column_sum_add: a small-form number of the sum's own
// exponent whose addition fits.
inline bool add_same_exponent(ColumnSum& x, uint64_t p) {
  if (!small_form(p) || ((p >> 53) & 0x3FF) != x.exponent) return false;
  const int64_t n = x.total + small_signed(p);
  if (static_cast<uint64_t>(n + kSumLimit) > static_cast<uint64_t>(2 * kSumLimit)) return false;
  x.total = n;
  ++x.count;
  return true;
}

}  // namespace

void add_column_to_sum_slot(AggregateSlot& slot, const Value* values, uint32_t from, uint32_t to) {
  ColumnSum x;
  bool live = slot.interval_mode == 0 && column_sum_load(x, slot.sum, slot.count);
  for (uint32_t i = from; i < to; ++i) {
    const Value& v = values[i];
    if (v.kind == ValueKind::none) continue;
    if (live && v.kind == ValueKind::number && add_same_exponent(x, v.payload)) continue;
    if (live && (v.kind == ValueKind::number || v.kind == ValueKind::row_id) &&
        column_sum_add(x, v.kind == ValueKind::row_id ? decimal_from_u64(v.payload) : v.payload)) {
      continue;
    }
    // Anything else the slot takes itself, from its settled sum.
    if (live) {
      slot.sum = column_sum_word(x);
      if (x.count > slot.count) slot.seen = 1;
      slot.count = x.count;
    }
    aggregate_add(&slot, v, false);
    live = slot.interval_mode == 0 && column_sum_load(x, slot.sum, slot.count);
  }
  if (live) {
    slot.sum = column_sum_word(x);
    if (x.count > slot.count) slot.seen = 1;
    slot.count = x.count;
  }
}

void add_column_to_extreme_slot(AggregateSlot& slot, const Value* values, uint32_t from, uint32_t to) {
  const bool is_max = slot.kind == static_cast<uint8_t>(AggFunc::max);
  for (uint32_t i = from; i < to; ++i) {
    const Value& v = values[i];
    if (v.kind == ValueKind::none) continue;
    Value& best = is_max ? slot.maximum : slot.minimum;
    // A number held owns no bytes, so a better one simply replaces it.
    if (slot.seen && v.kind == ValueKind::number && best.kind == ValueKind::number && small_form(v.payload) &&
        small_form(best.payload) && (((v.payload ^ best.payload) >> 53) & 0x3FF) == 0) {
      const int64_t a = small_signed(v.payload);
      const int64_t b = small_signed(best.payload);
      if (is_max ? a > b : a < b) {
        best = v;
        best.owned = 0;
      }
      continue;
    }
    aggregate_add(&slot, v, false);
  }
}

Decimal64 column_sum_word(const ColumnSum& sum) {
  if (sum.total == 0) return kDecimal64Zero;
  const uint64_t m = sum.total < 0 ? 0 - static_cast<uint64_t>(sum.total) : static_cast<uint64_t>(sum.total);
  return decimal64_from_parts(sum.total < 0 ? 1 : 0, m, static_cast<int32_t>(sum.exponent) - kDecimal64Bias);
}

bool column_sum_add(ColumnSum& sum, Decimal64 value) {
  if (decimal64_is_special(value)) return false;
  const int32_t e = decimal64_biased_exponent(value);
  if (e > kDecimal64MaxBiasedExponent) return false;
  const uint64_t m = decimal64_coefficient(value);
  // decimal_add returns a nonzero sum unchanged beside a zero, whatever the
  // zero's exponent, and a zero sum stays the plain zero.
  if (m == 0) {
    ++sum.count;
    return true;
  }
  const int64_t c = decimal64_sign(value) != 0 ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
  if (sum.total == 0) {
    sum.total = c;
    sum.exponent = static_cast<uint32_t>(e);
    ++sum.count;
    return true;
  }
  const int32_t at = static_cast<int32_t>(sum.exponent);
  __int128 n = 0;
  uint32_t exponent = sum.exponent;
  if (e == at) {
    n = static_cast<__int128>(sum.total) + c;
  } else if (e > at) {
    // A shift past 16 digits leaves a result of 17 or more.
    if (e - at > 16) return false;
    n = static_cast<__int128>(sum.total) + static_cast<__int128>(c) * kPow10[e - at];
  } else {
    if (at - e > 16) return false;
    n = static_cast<__int128>(sum.total) * kPow10[at - e] + c;
    exponent = static_cast<uint32_t>(e);
  }
  if (!fits(n)) return false;
  sum.total = static_cast<int64_t>(n);
  sum.exponent = exponent;
  ++sum.count;
  return true;
}

bool column_sum_load(ColumnSum& sum, Decimal64 word, uint64_t count) {
  if (decimal64_is_special(word) || decimal64_biased_exponent(word) > kDecimal64MaxBiasedExponent) return false;
  ColumnSum x;
  const uint64_t m = decimal64_coefficient(word);
  x.total = decimal64_sign(word) != 0 ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
  x.exponent = static_cast<uint32_t>(decimal64_biased_exponent(word));
  x.live = 1;
  x.count = count;
  // Only a word the ColumnSum gives back exactly.
  if (column_sum_word(x) != word) return false;
  sum = x;
  return true;
}

void plan_column_sums(GroupState& s) {
  s.column_sums = 0;
  s.column_hot_words = 0;
  for (uint8_t k = 0; k < kMaxFlatArguments; ++k) s.column_sum_at[k] = kNoColumnSum;
  for (uint16_t a = 0; a < kMaxFlatAggregates; ++a) s.flat_shared[a] = 0;
  if (!s.flat) return;
  uint16_t size[kMaxFlatAggregates] = {};
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    uint32_t end = s.flat_words;
    for (uint16_t b = 0; b < s.spec_count; ++b) {
      if (s.flat_offsets[b] > s.flat_offsets[a] && s.flat_offsets[b] < end) end = s.flat_offsets[b];
    }
    size[a] = static_cast<uint16_t>(end - s.flat_offsets[a]);
  }
  // A group's words are few (each sum word once), so that many groups stay
  // in the cache and a row of a group far away reads few lines.
  uint32_t words = 0;
  for (uint8_t k = 0; k < s.flat_argument_count; ++k) {
    if (first_sum_of(s, k) < 0) continue;
    s.column_sum_at[k] = static_cast<uint16_t>(words);
    words += 2;
    ++s.column_sums;
  }
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    const uint8_t k = s.flat_argument_of[a];
    if (k != kNoFlatArgument && is_sum_kind(s.specs[a].kind)) {
      s.flat_offsets[a] = static_cast<uint16_t>(s.column_sum_at[k] + kSumTotal);
      s.flat_shared[a] = first_sum_of(s, k) != a ? 1 : 0;
      continue;
    }
    s.flat_offsets[a] = static_cast<uint16_t>(words);
    words += size[a];
  }
  s.column_hot_words = static_cast<uint16_t>(words);
  s.flat_words = words;
}

void init_column_sums(const GroupState& s, uint64_t* words) {
  if (s.column_sums == 0) return;
  for (uint8_t k = 0; k < s.flat_argument_count; ++k) {
    if (s.column_sum_at[k] != kNoColumnSum) store_sum(words + s.column_sum_at[k], ColumnSum{});
  }
}

void settle_column_sums_in(const GroupState& s, uint64_t* words) {
  if (!s.flat || s.column_sums == 0) return;
  for (uint8_t k = 0; k < s.flat_argument_count; ++k) {
    if (s.column_sum_at[k] != kNoColumnSum) settle_one(s, words, k);
  }
}

void settle_column_sums(GroupState& s, uint32_t group) {
  if (!s.flat || s.column_sums == 0) return;
  settle_column_sums_in(s, flat_group_words(s, group));
}

void settle_all_column_sums(GroupState& s) {
  if (!s.flat || s.column_sums == 0) return;
  for (uint32_t g = 0; g < s.group_count; ++g) settle_column_sums(s, g);
}

bool feed_batch_groups(GroupState& s, const ColumnBatch& b, const uint8_t* argument_column, const uint32_t* groups,
                       uint32_t from, uint32_t to) {
  if (from >= to) return true;
  const FeedPlan p = plan_of(s);
  if (uint64_t{s.group_count} * s.flat_words * sizeof(uint64_t) > kColumnFeedBytes ||
      s.group_count > kFlatChunkGroups) {
    return feed_rows(s, p, b, argument_column, groups, from, to);
  }
  return feed_columns(s, p, b, argument_column, groups, from, to);
}

}  // namespace zeq
