#include "eval/aggregates.h"

#include <cmath>
#include <cstring>

#include "core/decimal_arith.h"
#include "core/memory.h"
#include "core/status.h"
#include "core/text_fold.h"
#include "eval/eval_helpers.h"
#include "eval/value_arith.h"
#include "eval/value_sets.h"

namespace zeq {

namespace {

constexpr int64_t kNanosPerDay = 86400000000000ll;

template <class T>
int cmp(T x, T y) {
  return x < y ? -1 : (x > y ? 1 : 0);
}

uint8_t byte_at(uint64_t w, int i) { return static_cast<uint8_t>(w >> (8 * i)); }
int32_t day_of(const Value& v) { return static_cast<int32_t>(static_cast<uint32_t>(v.payload)); }

bool is_datetime(ValueKind k) {
  return k == ValueKind::datetime || k == ValueKind::datetime_ms || k == ValueKind::datetime_ns;
}

Value number_value(Decimal64 d) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = d;
  return v;
}

Value interval_value(int64_t n) {
  Value v;
  v.kind = ValueKind::interval;
  v.payload = static_cast<uint64_t>(n);
  return v;
}

Decimal64 as_decimal(const Value& v) {
  return v.kind == ValueKind::row_id ? decimal_from_u64(v.payload) : static_cast<Decimal64>(v.payload);
}

Decimal64 count_number(uint64_t n) { return decimal64_from_double(static_cast<double>(n)); }

// Time of day of a moment in nanoseconds: 0 for a date.
int64_t time_of_day_nanos(const Value& v) {
  if (v.kind == ValueKind::date) return 0;
  int first = v.kind == ValueKind::time ? 0 : 4;
  int64_t n = (byte_at(v.payload, first) * 3600ll + byte_at(v.payload, first + 1) * 60ll +
               byte_at(v.payload, first + 2)) *
              1000000000ll;
  if (v.kind == ValueKind::datetime_ms) n += static_cast<uint16_t>(v.data) * 1000000ll;
  if (v.kind == ValueKind::datetime_ns) n += static_cast<uint32_t>(v.data);
  return n;
}

// Nanoseconds from a to b (moments of one family).
int64_t moment_distance(const Value& a, const Value& b) {
  int64_t days = 0;
  if (a.kind != ValueKind::time) days = static_cast<int64_t>(day_of(b)) - day_of(a);
  return days * kNanosPerDay + time_of_day_nanos(b) - time_of_day_nanos(a);
}

// A copy the slot owns of a text or blob; other values as they are.
bool own_copy(Value* out, const Value& v) {
  *out = v;
  out->owned = 0;
  if (!value_has_bytes(v.kind) || v.payload == 0 || value_bytes(v) == nullptr) return true;
  void* bytes = mem_alloc(v.payload);
  if (bytes == nullptr) return false;
  std::memcpy(bytes, value_bytes(v), v.payload);
  value_set_bytes(*out, bytes);
  out->owned = 1;
  return true;
}

void drop_copy(Value* v) {
  if (v->owned && value_has_bytes(v->kind)) mem_free(const_cast<char*>(value_bytes(*v)));
  *v = Value{};
}

void append_value(AggregateSlot* s, const Value& v) {
  if (s->out_of_memory) return;
  if (s->value_count == s->value_capacity) {
    const uint32_t capacity = s->value_capacity == 0 ? 64 : s->value_capacity * 2;
    if (capacity < s->value_capacity) {
      s->out_of_memory = 1;
      return;
    }
    void* grown = mem_realloc(s->values, uint64_t{capacity} * sizeof(Value));
    if (grown == nullptr) {
      s->out_of_memory = 1;
      return;
    }
    s->values = static_cast<Value*>(grown);
    s->value_capacity = capacity;
  }
  Value copy;
  if (v.kind == ValueKind::text) {
    if (!own_copy(&copy, v)) {
      s->out_of_memory = 1;
      return;
    }
  } else {
    copy = v;
    copy.owned = 0;
  }
  s->values[s->value_count++] = copy;
}

int compare_exact_text_first(const Value& a, const Value& b) { return compare_values_for_sort(a, b, true); }

// Stable bottom-up merge sort: the comparators call values of different kinds
// equal, which no standard sort may be given.
bool merge_sort_values(Value* values, uint32_t n, bool exact) {
  if (n < 2) return true;
  auto* scratch = static_cast<Value*>(mem_alloc(uint64_t{n} * sizeof(Value)));
  if (scratch == nullptr) return false;
  Value* from = values;
  Value* to = scratch;
  for (uint64_t width = 1; width < n; width *= 2) {
    for (uint64_t lo = 0; lo < n; lo += 2 * width) {
      const uint64_t mid = lo + width < n ? lo + width : n;
      const uint64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      uint64_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        const int c = exact ? compare_exact_text_first(from[j], from[i]) : compare_values_for_reduce(from[j], from[i]);
        to[k++] = c < 0 ? from[j++] : from[i++];
      }
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    Value* t = from;
    from = to;
    to = t;
  }
  if (from != values) std::memcpy(values, from, uint64_t{n} * sizeof(Value));
  mem_free(scratch);
  return true;
}

bool texts_differ_exact(const Value& a, const Value& b) {
  if (a.kind != ValueKind::text || b.kind != ValueKind::text) return compare_values_for_reduce(a, b) != 0;
  const uint64_t la = value_bytes(a) == nullptr ? 0 : a.payload;
  const uint64_t lb = value_bytes(b) == nullptr ? 0 : b.payload;
  return la != lb || (la != 0 && std::memcmp(value_bytes(a), value_bytes(b), la) != 0);
}

Value percentile_of(AggregateSlot* s) {
  const uint32_t n = s->value_count;
  const Value* v = s->values;
  if (s->nearest) {
    const Decimal64 product = decimal_mul(s->level, decimal_from_u64(n));
    const WholePart w = decimal_whole_part(product);
    uint64_t r = w.whole;
    if (!decimal64_is_zero(w.rest) && decimal64_is_finite(w.rest)) ++r;
    if (r < 1) r = 1;
    if (r > n) r = n;
    return v[r - 1];
  }
  const Decimal64 h = decimal_mul(s->level, decimal_from_u64(n - 1));
  const WholePart w = decimal_whole_part(h);
  if (w.whole >= n - 1) return v[n - 1];
  const uint64_t i = w.whole;
  const Decimal64 f = w.rest;
  if (decimal64_is_zero(f) || !decimal64_is_finite(f)) return v[i];
  const Value& a = v[i];
  const Value& b = v[i + 1];
  if (a.kind == ValueKind::number || a.kind == ValueKind::row_id) {
    if (b.kind != ValueKind::number && b.kind != ValueKind::row_id) return a;
    const Decimal64 xa = as_decimal(a);
    return number_value(decimal_add(xa, decimal_mul(f, decimal_sub(as_decimal(b), xa))));
  }
  if (a.kind == ValueKind::interval) {
    if (b.kind != ValueKind::interval) return a;
    const int64_t d = static_cast<int64_t>(b.payload - a.payload);
    return interval_value(static_cast<int64_t>(a.payload + static_cast<uint64_t>(scale_int_by_fraction(f, d))));
  }
  const bool a_moment = a.kind == ValueKind::date || a.kind == ValueKind::time || is_datetime(a.kind);
  const bool b_moment = b.kind == ValueKind::date || b.kind == ValueKind::time || is_datetime(b.kind);
  if (!a_moment || !b_moment || (a.kind == ValueKind::time) != (b.kind == ValueKind::time)) return a;
  return shift_moment_by_nanos(a, scale_int_by_fraction(f, moment_distance(a, b)));
}

Value deviation_of(const AggregateSlot* s) {
  const uint32_t n = s->value_count;
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Value& v = s->values[i];
    sum += v.kind == ValueKind::row_id ? static_cast<double>(v.payload) : decimal64_to_double(&v.payload);
  }
  const double mean = sum / n;
  double squares = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Value& v = s->values[i];
    const double x = v.kind == ValueKind::row_id ? static_cast<double>(v.payload) : decimal64_to_double(&v.payload);
    squares += (x - mean) * (x - mean);
  }
  double variance = s->population ? squares / n : squares / (n - 1);
  if (s->kind == static_cast<uint8_t>(AggFunc::stddev)) variance = std::sqrt(variance);
  return number_value(decimal64_from_double(variance));
}

}  // namespace

int compare_values_for_reduce(const Value& a, const Value& b) { return compare_values_for_sort(a, b, false); }

Value shift_moment_by_nanos(const Value& moment, int64_t nanoseconds) {
  // The shift and the time of day stay far inside 64 bits for moments of the
  // calendar; the floor division splits a negative total correctly.
  const int64_t total = time_of_day_nanos(moment) + nanoseconds;
  int64_t days = total / kNanosPerDay;
  int64_t rest = total % kNanosPerDay;
  if (rest < 0) {
    rest += kNanosPerDay;
    --days;
  }
  Value out = moment;
  const uint64_t seconds = static_cast<uint64_t>(rest) / 1000000000ull;
  const uint64_t sub = static_cast<uint64_t>(rest) % 1000000000ull;
  const uint64_t hms = (seconds / 3600) | ((seconds / 60 % 60) << 8) | ((seconds % 60) << 16);
  switch (moment.kind) {
    case ValueKind::date: out.payload = static_cast<uint32_t>(day_of(moment) + days); break;
    case ValueKind::time: out.payload = hms; break;
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns:
      out.payload = static_cast<uint32_t>(day_of(moment) + days) | (hms << 32);
      if (moment.kind == ValueKind::datetime_ms) out.data = sub / 1000000;
      else if (moment.kind == ValueKind::datetime_ns) out.data = sub;
      else out.data = 0;
      break;
    default: break;
  }
  return out;
}

bool expand_aggregates(uint16_t entry_count, const AggEntry* entries, AggregateSpec** specs, uint16_t* count) {
  *specs = nullptr;
  *count = 0;
  uint32_t total = 0;
  for (uint16_t e = 0; e < entry_count; ++e) {
    if (entries[e].parts.count == 0) {
      ++total;
      continue;
    }
    for (uint64_t i = 0; i < entries[e].parts.count; ++i) total += entries[e].parts.items[i].op == 0 ? 1 : 0;
  }
  if (total == 0) return true;
  if (total > 0xFFFF) return false;
  auto* out = static_cast<AggregateSpec*>(mem_alloc(uint64_t{total} * sizeof(AggregateSpec)));
  if (out == nullptr) return false;
  uint32_t at = 0;
  auto fill = [&](uint8_t function, const ExprNode* argument, const AggOptions& o) {
    AggregateSpec& s = out[at++];
    s = AggregateSpec{};
    s.kind = function;
    s.argument = argument;
    const uint16_t n = o.level_length > 24 ? 24 : o.level_length;
    std::memcpy(s.level, o.level, n);
    s.level_length = n;
    s.nearest = o.nearest;
    s.population = o.population;
    s.unique = o.unique;
  };
  for (uint16_t e = 0; e < entry_count; ++e) {
    const AggEntry& entry = entries[e];
    if (entry.parts.count == 0) {
      fill(entry.function, entry.argument, entry.options);
      continue;
    }
    for (uint64_t i = 0; i < entry.parts.count; ++i) {
      const AggStep& step = entry.parts.items[i];
      if (step.op == 0) fill(step.function, step.operand, step.options);
    }
  }
  *specs = out;
  *count = static_cast<uint16_t>(total);
  return true;
}

void init_aggregate_slot(AggregateSlot* slot, const AggregateSpec& spec) {
  *slot = AggregateSlot{};
  slot->kind = spec.kind;
  slot->nearest = spec.nearest;
  slot->population = spec.population;
  slot->unique = spec.unique;
  slot->exact = is_exact_call(spec.argument) ? 1 : 0;
  if (spec.kind == static_cast<uint8_t>(AggFunc::median)) {
    slot->level = decimal64_from_parts(0, 5, -1);
  } else if (spec.kind == static_cast<uint8_t>(AggFunc::percentile)) {
    Decimal64 level = kDecimal64Zero;
    if (!parse_decimal_text(spec.level, spec.level_length, &level)) level = kDecimal64Zero;
    slot->level = level;
  }
}

void aggregate_add(AggregateSlot* s, const Value& value, bool is_row_marker) {
  const auto kind = static_cast<AggFunc>(s->kind);
  if (is_row_marker && kind == AggFunc::count) {
    ++s->count;
    return;
  }
  if (value.kind == ValueKind::none) return;
  switch (kind) {
    case AggFunc::count:
      if (s->unique) {
        append_value(s, value);
      } else if (value.kind != ValueKind::boolean) {
        s->kind_error = 1;
      } else if ((value.payload & 0xFF) == 1) {
        ++s->count;
      }
      return;
    case AggFunc::sum:
    case AggFunc::avg:
      if (value.kind == ValueKind::number || value.kind == ValueKind::row_id) {
        if (s->interval_mode) {
          s->kind_error = 1;
          return;
        }
        s->sum = decimal_add(s->sum, as_decimal(value));
        ++s->count;
        s->seen = 1;
      } else if (value.kind == ValueKind::interval) {
        if (s->seen && !s->interval_mode) {
          s->kind_error = 1;
          return;
        }
        int64_t total = 0;
        if (__builtin_add_overflow(s->interval_total, static_cast<int64_t>(value.payload), &total)) {
          s->kind_error = 1;
          return;
        }
        s->interval_total = total;
        ++s->count;
        s->seen = 1;
        s->interval_mode = 1;
      } else {
        s->kind_error = 1;
      }
      return;
    case AggFunc::min:
    case AggFunc::max: {
      Value* current = kind == AggFunc::min ? &s->minimum : &s->maximum;
      bool take = !s->seen;
      if (!take) {
        const int c = compare_values_for_reduce(value, *current);
        take = kind == AggFunc::min ? c < 0 : c > 0;
      }
      if (!take) return;
      Value copy;
      if (!own_copy(&copy, value)) {
        s->out_of_memory = 1;
        return;
      }
      drop_copy(current);
      *current = copy;
      s->seen = 1;
      return;
    }
    case AggFunc::median:
    case AggFunc::percentile:
      switch (value.kind) {
        case ValueKind::row_id:
        case ValueKind::number:
        case ValueKind::date:
        case ValueKind::time:
        case ValueKind::datetime:
        case ValueKind::datetime_ms:
        case ValueKind::datetime_ns:
        case ValueKind::interval: append_value(s, value); return;
        default: s->kind_error = 1; return;
      }
    case AggFunc::stddev:
    case AggFunc::variance:
      if (value.kind == ValueKind::number || value.kind == ValueKind::row_id) append_value(s, value);
      else s->kind_error = 1;
      return;
  }
  s->kind_error = 1;
}

namespace {

// A min or max value in three words: its kind, payload and data (a taken
// number or row id owns no bytes).
void value_to_words(const Value& v, uint64_t* words) {
  words[0] = static_cast<uint64_t>(v.kind);
  words[1] = v.payload;
  words[2] = v.data;
}
Value value_of_words(const uint64_t* words) {
  Value v;
  v.kind = static_cast<ValueKind>(words[0]);
  v.payload = words[1];
  v.data = words[2];
  return v;
}

}  // namespace

uint32_t flat_aggregate_words(const AggregateSpec& spec, uint8_t column_type) {
  const auto kind = static_cast<AggFunc>(spec.kind);
  if (kind == AggFunc::count) return spec.argument == nullptr && spec.unique == 0 ? 1 : 0;
  if (spec.argument == nullptr || column_type != 1 || is_exact_call(spec.argument)) return 0;
  if (kind == AggFunc::sum || kind == AggFunc::avg) return 2;
  if (kind == AggFunc::min || kind == AggFunc::max) return 3;
  return 0;
}

void flat_aggregate_init(uint8_t kind, uint64_t* words) {
  switch (static_cast<AggFunc>(kind)) {
    case AggFunc::sum:
    case AggFunc::avg:
      words[0] = kDecimal64Zero;
      words[1] = 0;
      return;
    case AggFunc::min:
    case AggFunc::max: value_to_words(Value{}, words); return;
    default: words[0] = 0; return;
  }
}

bool flat_aggregate_add(uint8_t kind, uint64_t* words, const Value& value, bool is_row_marker) {
  const auto k = static_cast<AggFunc>(kind);
  if (k == AggFunc::count) {
    if (is_row_marker) ++words[0];
    return true;
  }
  if (value.kind == ValueKind::none) return true;
  if (value.kind != ValueKind::number && value.kind != ValueKind::row_id) return false;
  if (k == AggFunc::sum || k == AggFunc::avg) {
    words[0] = decimal_add(words[0], as_decimal(value));
    ++words[1];
    return true;
  }
  // A taken value is never none, so none marks nothing taken yet; numbers
  // and row ids carry no bytes to copy.
  const Value current = value_of_words(words);
  bool take = current.kind == ValueKind::none;
  if (!take) {
    const int c = compare_values_for_reduce(value, current);
    take = k == AggFunc::min ? c < 0 : c > 0;
  }
  if (take) value_to_words(value, words);
  return true;
}

void flat_aggregate_to_slot(const AggregateSpec& spec, const uint64_t* words, AggregateSlot* slot) {
  init_aggregate_slot(slot, spec);
  switch (static_cast<AggFunc>(spec.kind)) {
    case AggFunc::count: slot->count = words[0]; return;
    case AggFunc::sum:
    case AggFunc::avg:
      slot->sum = words[0];
      slot->count = words[1];
      slot->seen = words[1] != 0 ? 1 : 0;
      return;
    case AggFunc::min:
    case AggFunc::max: {
      const Value v = value_of_words(words);
      if (v.kind == ValueKind::none) return;
      (spec.kind == static_cast<uint8_t>(AggFunc::min) ? slot->minimum : slot->maximum) = v;
      slot->seen = 1;
      return;
    }
    default: return;
  }
}

Value aggregate_result(AggregateSlot* s) {
  switch (static_cast<AggFunc>(s->kind)) {
    case AggFunc::count: {
      if (!s->unique) return number_value(count_number(s->count));
      if (s->value_count == 0) return number_value(count_number(0));
      if (!merge_sort_values(s->values, s->value_count, s->exact)) {
        s->out_of_memory = 1;
        return Value{};
      }
      uint64_t distinct = 1;
      for (uint32_t i = 1; i < s->value_count; ++i) {
        const bool differ = s->exact ? texts_differ_exact(s->values[i - 1], s->values[i])
                                     : compare_values_for_reduce(s->values[i - 1], s->values[i]) != 0;
        distinct += differ ? 1 : 0;
      }
      return number_value(count_number(distinct));
    }
    case AggFunc::sum:
      if (!s->seen || s->kind_error) return Value{};
      return s->interval_mode ? interval_value(s->interval_total) : number_value(s->sum);
    case AggFunc::min: return s->seen ? s->minimum : Value{};
    case AggFunc::max: return s->seen ? s->maximum : Value{};
    case AggFunc::avg:
      if (s->count == 0 || s->kind_error) return Value{};
      if (s->interval_mode) return interval_value(s->interval_total / static_cast<int64_t>(s->count));
      return number_value(decimal_div(s->sum, count_number(s->count)));
    case AggFunc::median:
    case AggFunc::percentile:
      if (s->value_count == 0 || s->kind_error || s->out_of_memory) return Value{};
      if (!merge_sort_values(s->values, s->value_count, false)) {
        s->out_of_memory = 1;
        return Value{};
      }
      {
        Value r = percentile_of(s);
        if (r.kind == ValueKind::row_id) r = number_value(as_decimal(r));
        return r;
      }
    case AggFunc::stddev:
    case AggFunc::variance:
      if (s->value_count == 0 || s->kind_error || s->out_of_memory) return Value{};
      if (!s->population && s->value_count == 1) return Value{};
      return deviation_of(s);
  }
  return Value{};
}

void free_aggregate_slots(AggregateSlot* slots, uint32_t count) {
  if (slots == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    AggregateSlot& s = slots[i];
    for (uint32_t j = 0; j < s.value_count; ++j) drop_copy(&s.values[j]);
    mem_free(s.values);
    s.values = nullptr;
    s.value_count = s.value_capacity = 0;
    drop_copy(&s.minimum);
    drop_copy(&s.maximum);
  }
}

Value eval_aggregate_program(const AggStep* items, uint32_t item_count, const Value* aggregate_values,
                             ProgramFlags* flags) {
  Value stack[kMaxProgramItems];
  uint32_t depth = 0;
  uint32_t next_aggregate = 0;
  static const NodeKind ops[] = {NodeKind::add, NodeKind::subtract, NodeKind::multiply, NodeKind::divide,
                                 NodeKind::modulo};
  for (uint32_t i = 0; i < item_count; ++i) {
    const AggStep& item = items[i];
    switch (item.op) {
      case 0:
      case 1:
        if (depth == kMaxProgramItems) return Value{};
        if (item.op == 0) stack[depth++] = aggregate_values[next_aggregate++];
        else if (item.operand != nullptr) stack[depth++] = item.operand->value;
        else return Value{};
        break;
      case 7: {
        if (depth == 0) return Value{};
        Value& top = stack[depth - 1];
        if (top.kind == ValueKind::interval) {
          top.payload = static_cast<uint64_t>(0) - top.payload;
        } else if (top.kind == ValueKind::number || top.kind == ValueKind::row_id) {
          top = number_value(decimal_negate(as_decimal(top)));
        } else {
          return Value{};
        }
        break;
      }
      case 2:
      case 3:
      case 4:
      case 5:
      case 6: {
        if (depth < 2) return Value{};
        const Value right = stack[--depth];
        const Value left = stack[--depth];
        const EvalResult r = eval_arith(ops[item.op - 2], left, right);
        if (!r.status.ok()) {
          if (r.status.code == ErrorCode::type_mismatch) {
            flags->kind_error = 1;
            if (item.op == 3 && left.kind == ValueKind::time && right.kind == ValueKind::time)
              flags->time_minus_time = 1;
          } else if (r.status.code == ErrorCode::arithmetic_error) {
            flags->arithmetic_error = 1;
          }
          return Value{};
        }
        stack[depth++] = r.value;
        break;
      }
      default: return Value{};
    }
  }
  return depth == 1 ? stack[0] : Value{};
}

namespace {

// One group's entry results from its aggregates' values, which
// value_of(at, &recorded_error) gives in expand_aggregates order.
template <typename ValueOf>
bool finish_results(uint16_t entry_count, const AggEntry* entries, ValueOf value_of, Value* results, int32_t* errors,
                    bool* arithmetic_error) {
  ProgramFlags flags;
  uint32_t at = 0;
  for (uint16_t e = 0; e < entry_count; ++e) {
    const AggEntry& entry = entries[e];
    if (errors != nullptr) errors[e] = 0;
    if (entry.parts.count == 0) {
      int32_t recorded = 0;
      results[e] = value_of(at++, &recorded);
      if (errors != nullptr && recorded != 0) errors[e] = recorded;
      continue;
    }
    Value values[kMaxProgramItems];
    uint32_t n = 0;
    int32_t first_error = 0;
    const uint32_t item_count = entry.parts.count > kMaxProgramItems ? kMaxProgramItems
                                                                     : static_cast<uint32_t>(entry.parts.count);
    for (uint64_t i = 0; i < entry.parts.count; ++i) {
      if (entry.parts.items[i].op != 0) continue;
      int32_t recorded = 0;
      const Value v = value_of(at++, &recorded);
      if (n < kMaxProgramItems) values[n++] = v;
      if (first_error == 0) first_error = recorded;
    }
    if (errors != nullptr && first_error != 0) {
      errors[e] = first_error;
      results[e] = Value{};
      continue;
    }
    results[e] = eval_aggregate_program(entry.parts.items, item_count, values, &flags);
  }
  if (arithmetic_error != nullptr) *arithmetic_error = flags.arithmetic_error != 0;
  if (flags.kind_error) {
    record_thread_error(ErrorCode::type_mismatch, "%s",
                        flags.time_minus_time ? kTimeMinusTimeMessage : kProgramKindMessage);
    return false;
  }
  return true;
}

}  // namespace

bool finish_group_results(uint16_t entry_count, const AggEntry* entries, AggregateSlot* slots, Value* results,
                          int32_t* errors, bool* arithmetic_error) {
  auto value_of = [slots](uint32_t at, int32_t* recorded) {
    const Value v = aggregate_result(&slots[at]);
    *recorded = slots[at].recorded_error;
    return v;
  };
  return finish_results(entry_count, entries, value_of, results, errors, arithmetic_error);
}

Value flat_aggregate_result(uint8_t kind, const uint64_t* words, FlatCountCache* counts) {
  const auto count_of = [counts](uint64_t n) {
    if (n >= FlatCountCache::kCounts) return count_number(n);
    if ((counts->filled >> n & 1) == 0) {
      counts->numbers[n] = count_number(n);
      counts->filled |= uint64_t{1} << n;
    }
    return counts->numbers[n];
  };
  switch (static_cast<AggFunc>(kind)) {
    case AggFunc::count: return number_value(count_of(words[0]));
    case AggFunc::sum: return words[1] != 0 ? number_value(words[0]) : Value{};
    case AggFunc::avg: return words[1] != 0 ? number_value(decimal_div(words[0], count_of(words[1]))) : Value{};
    case AggFunc::min:
    case AggFunc::max: return value_of_words(words);
    default: return Value{};
  }
}

bool finish_flat_group_results(uint16_t entry_count, const AggEntry* entries, const AggregateSpec* specs,
                               const uint16_t* offsets, const uint64_t* words, FlatCountCache* counts, Value* results,
                               int32_t* errors, bool* arithmetic_error) {
  auto value_of = [&](uint32_t at, int32_t* recorded) {
    *recorded = 0;
    return flat_aggregate_result(specs[at].kind, words + offsets[at], counts);
  };
  return finish_results(entry_count, entries, value_of, results, errors, arithmetic_error);
}

}  // namespace zeq
