/*
 * Compares typed values and converts them between kinds. compare_typed_values brings a pair to a
 * three-way order and lets `answer` apply the operator; numbers go through compare_numbers
 * instead, because NaN has no order. cell_tests.cpp calls compare_numbers and compare_folded_texts
 * for its stored cells, so a change to either alters both paths together. The casts return either
 * a value or a failure, and text is read by parse_number_text, read_date_text and
 * read_datetime_text. Conversions between dates and datetimes depend on the thread's session
 * offset.
 */
#include "eval/compare_cast.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/civil_time.h"
#include "core/decimal_arith.h"
#include "core/text_fold.h"
#include "eval/eval_helpers.h"
#include "eval/value_text.h"

namespace zeq {
namespace {

int three_way(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int three_way_signed(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Operators 0 to 5 are ==, !=, >, >=, < and <=, the same numbering compare_cell uses. Anything
// else is false, so the contains operator, 6, has to be handled before this.
bool answer(uint8_t op, int r) {
  switch (op) {
    case 0: return r == 0;
    case 1: return r != 0;
    case 2: return r > 0;
    case 3: return r >= 0;
    case 4: return r < 0;
    case 5: return r <= 0;
    default: return false;
  }
}

int compare_bytes(const char* a, size_t an, const char* b, size_t bn) {
  const size_t n = an < bn ? an : bn;
  // memcmp is skipped for a zero length because a text without bytes may come with a null pointer.
  const int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c < 0 ? -1 : 1;
  // When the common part ties, the shorter text sorts first: "ab" before "abc".
  return an < bn ? -1 : (an > bn ? 1 : 0);
}

// Tries a folded match at each character start. An empty needle is found in any text, the empty
// one included, so that test has to come first.
bool folded_contains(const char* text, size_t n, const char* needle, size_t m) {
  if (m == 0) return true;
  if (n == 0) return false;
  size_t i = 0;
  while (i < n) {
    if (fold_match_at(text, n, i, needle, m) != 0) return true;
    size_t step = 0;
    decode_utf8_char(text + i, n - i, &step);
    // Moves on by a whole character so that a match cannot begin inside a multibyte one; a step of
    // 0 is taken as one byte, or the loop would never end.
    i += step == 0 ? 1 : step;
  }
  return false;
}

// Compares day, then seconds of the day, then nanoseconds, moving on only after a tie. A plain
// datetime has a fraction of 0, so it equals a finer value whose fraction is 0. The kMoment case
// of compare_cell has to order the same way.
int moment_order(const Value& a, const Value& b) {
  int r = three_way_signed(value_day(a), value_day(b));
  if (r != 0) return r;
  r = three_way_signed(int64_t{value_hour(a)} * 3600 + value_minute(a) * 60 + value_second(a),
                       int64_t{value_hour(b)} * 3600 + value_minute(b) * 60 + value_second(b));
  if (r != 0) return r;
  auto sub = [](const Value& v) -> int64_t {
    if (v.kind == ValueKind::datetime_ms) return int64_t{value_millis(v)} * 1000000;
    if (v.kind == ValueKind::datetime_ns) return value_nanos(v);
    return 0;
  };
  return three_way_signed(sub(a), sub(b));
}

Value number_value(Decimal64 d) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = d;
  return v;
}

Value bool_value(bool b) {
  Value v;
  v.kind = ValueKind::boolean;
  v.payload = b ? 1 : 0;
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits[.digits] with a digit before or right after the point.
bool plain_number_syntax(const char* t, size_t n) {
  size_t i = 0;
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  size_t before = 0;
  while (i < n && is_digit(t[i])) {
    ++i;
    ++before;
  }
  size_t after = 0;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && is_digit(t[i])) {
      ++i;
      ++after;
    }
  }
  // "5." and ".5" pass, while "." and "1e3" do not. cast_to_number asks this first, so the
  // exponent form parse_number_text can read is not accepted by the cast.
  return i == n && (before + after) > 0;
}

struct Pow10Table {
  int64_t pow[19];
  int64_t limit[19];  // the largest coefficient that times pow stays in range
  constexpr Pow10Table() : pow(), limit() {
    int64_t p = 1;
    for (int i = 0; i < 19; ++i) {
      pow[i] = p;
      limit[i] = INT64_MAX / p;
      // 10^18 is the largest power of ten an int64_t holds; one more multiplication would
      // overflow.
      if (i < 18) p *= 10;
    }
  }
};
constexpr Pow10Table kPow10Table;

// Two small-form words whose exponents lie less than 19 apart and whose
// coefficients, brought to the smaller exponent, fit 63 bits: the signed
// coefficients at that exponent order them as their values, which is
// decimal64_compare's order. False for every other pair.
bool compare_small_forms(Decimal64 a, Decimal64 b, int* order) {
  // Both of these bits set mark a large-form or special word, whose coefficient is not simply the
  // low 53 bits. Leaving those out also keeps NaN from getting an order here.
  constexpr uint64_t kForm = 3ull << 61;
  if ((a & kForm) == kForm || (b & kForm) == kForm) return false;
  int64_t ma = static_cast<int64_t>(a & ((1ull << 53) - 1));
  int64_t mb = static_cast<int64_t>(b & ((1ull << 53) - 1));
  const int32_t ea = static_cast<int32_t>((a >> 53) & 0x3FF);
  const int32_t eb = static_cast<int32_t>((b >> 53) & 0x3FF);
  // The side with the larger exponent is scaled down to the other: 2 against 1.5, held as 15 at
  // exponent -1, has d = 1, so 2 becomes 20 and 20 > 15.
  if (ea > eb) {
    const int32_t d = ea - eb;
    // The distance is tested first because it indexes the table, and the limit is tested before
    // the multiplication so that the product cannot overflow.
    if (d > 18 || ma > kPow10Table.limit[d]) return false;
    ma *= kPow10Table.pow[d];
  } else if (eb > ea) {
    const int32_t d = eb - ea;
    if (d > 18 || mb > kPow10Table.limit[d]) return false;
    mb *= kPow10Table.pow[d];
  }
  // Signs are applied after scaling, so the limits only deal with magnitudes. Negative and
  // positive zero both become 0 and compare equal.
  if ((a >> 63) != 0) ma = -ma;
  if ((b >> 63) != 0) mb = -mb;
  *order = three_way_signed(ma, mb);
  return true;
}

}  // namespace

bool compare_answer(uint8_t op, int three_way_result) { return answer(op, three_way_result); }

bool compare_numbers(Decimal64 l, uint8_t op, Decimal64 r) {
  int order = 0;
  if (compare_small_forms(l, r, &order)) return answer(op, order);
  // NaN makes only != true, even against another NaN. It must be caught before decimal64_compare,
  // whose three-way result has no value for unordered.
  if (decimal64_is_nan(l) || decimal64_is_nan(r)) return op == 1;
  return answer(op, decimal64_compare(l, r));
}

int compare_folded_texts(const char* a, size_t an, const char* b, size_t bn) {
  // ASCII characters are one byte each and fold by table; from the first
  // other byte on, fold_compare reads the rest from the same places.
  const AsciiLowerTable& folds = kAsciiLower;
  size_t i = 0;
  const size_t n = an < bn ? an : bn;
  while (i < n) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // Both texts have advanced by the same number of single-byte characters, so one index is valid
    // for both. The combined test sees a high bit on either side.
    if ((x | y) >= 0x80) return fold_compare(a + i, an - i, b + i, bn - i);
    if (x != y) {
      const uint8_t fx = folds.to[x], fy = folds.to[y];
      // The first pair that differs after folding decides: "Abc" against "abD" ties on the first
      // two letters, then c < d gives -1.
      if (fx != fy) return fx < fy ? -1 : 1;
    }
    ++i;
  }
  // At least one text is used up here, so fold_compare is left to judge an empty remainder against
  // whatever the other text still has.
  return fold_compare(a + i, an - i, b + i, bn - i);
}

// Returns a boolean, or type_mismatch for a pair or operator that has no meaning. `exact` matters
// only for ordering and equality of texts, where it selects byte comparison over folding; contains
// always folds.
EvalResult compare_typed_values(const Value& l, uint8_t op, const Value& r, bool exact) {
  // A none operand makes the result false for every operator, != included. That differs from
  // compare_cell, where none equals none, so a caller wanting that rule must settle it before
  // calling.
  if (l.kind == ValueKind::none || r.kind == ValueKind::none) return eval_bool(false);
  if (l.kind == r.kind) {
    switch (l.kind) {
      case ValueKind::row_id: return eval_bool(answer(op, three_way(l.payload, r.payload)));
      case ValueKind::number: return eval_bool(compare_numbers(l.payload, op, r.payload));
      case ValueKind::boolean:
        // Booleans have equality but no order, so operators above 1 fail instead of answering
        // false.
        if (op > 1) return eval_fail(ErrorCode::type_mismatch);
        return eval_bool(answer(op, three_way(l.payload & 1, r.payload & 1)));
      case ValueKind::text: {
        const char* a = value_bytes(l);
        const char* b = value_bytes(r);
        const size_t an = a ? static_cast<size_t>(l.payload) : 0, bn = b ? static_cast<size_t>(r.payload) : 0;
        if (op == 6) return eval_bool(folded_contains(a, an, b, bn));
        const int c = exact ? compare_bytes(a, an, b, bn) : compare_folded_texts(a, an, b, bn);
        return eval_bool(answer(op, c));
      }
      case ValueKind::date: return eval_bool(answer(op, three_way_signed(value_day(l), value_day(r))));
      case ValueKind::time: {
        // The hour sits in the lowest byte, so raw payloads would sort wrongly: 01:02:00 is 0x0201
        // and 02:01:00 is 0x0102, though as seconds they are 3720 and 7260.
        auto seconds = [](const Value& v) {
          return int64_t(v.payload & 0xFF) * 3600 + int64_t((v.payload >> 8) & 0xFF) * 60 +
                 int64_t((v.payload >> 16) & 0xFF);
        };
        return eval_bool(answer(op, three_way_signed(seconds(l), seconds(r))));
      }
      case ValueKind::datetime:
      case ValueKind::datetime_ms:
      case ValueKind::datetime_ns: return eval_bool(answer(op, moment_order(l, r)));
      case ValueKind::geo_point: {
        if (op > 1) return eval_fail(ErrorCode::type_mismatch);
        // Compared as doubles, not as bits, so -0.0 equals 0.0 and a NaN coordinate is unequal to
        // itself.
        const bool equal = std::bit_cast<double>(l.payload) == std::bit_cast<double>(r.payload) &&
                           std::bit_cast<double>(l.data) == std::bit_cast<double>(r.data);
        return eval_bool(op == 0 ? equal : !equal);
      }
      case ValueKind::interval:
        return eval_bool(
            answer(op, three_way_signed(static_cast<int64_t>(l.payload), static_cast<int64_t>(r.payload))));
      default: return eval_fail(ErrorCode::type_mismatch);
    }
  }
  if ((l.kind == ValueKind::row_id && r.kind == ValueKind::number) ||
      (l.kind == ValueKind::number && r.kind == ValueKind::row_id)) {
    // The row id becomes a number and the call repeats with two numbers, so it goes only one level
    // deeper and keeps the NaN rules.
    const Value a = l.kind == ValueKind::row_id ? number_value(decimal_from_u64(l.payload)) : l;
    const Value b = r.kind == ValueKind::row_id ? number_value(decimal_from_u64(r.payload)) : r;
    return compare_typed_values(a, op, b, exact);
  }
  if (is_moment_kind(l.kind) && is_moment_kind(r.kind)) {
    if (op == 6) return eval_fail(ErrorCode::type_mismatch);
    // If either side is a date, both are reduced to a day in the session's offset and the time of
    // day is dropped: a date equals every datetime that falls on that local day.
    if (l.kind == ValueKind::date || r.kind == ValueKind::date) {
      const int32_t offset = thread_session_offset();
      return eval_bool(answer(op, three_way_signed(local_day_of(l, offset), local_day_of(r, offset))));
    }
    return eval_bool(answer(op, moment_order(l, r)));
  }
  return eval_fail(ErrorCode::type_mismatch);
}

// Returns 0 for success, 1 for bad syntax, 2 for more than 16 significant digits and 3 for a value
// out of range. `*out` stays NaN unless the result is 0.
uint32_t parse_number_text(size_t n, const char* t, Decimal64* out) {
  *out = kDecimal64NaN;
  if (t == nullptr || n == 0) return 1;
  size_t i = 0;
  uint32_t sign = 0;
  if (t[i] == '+' || t[i] == '-') {
    sign = t[i] == '-' ? 1 : 0;
    ++i;
  }
  const size_t digits_start = i;
  size_t point = SIZE_MAX;
  size_t digit_count = 0;
  // A second point ends the scan; the text then has characters left over and the `i != n` test
  // refuses it.
  while (i < n && (is_digit(t[i]) || (t[i] == '.' && point == SIZE_MAX))) {
    if (t[i] == '.') point = i;
    else ++digit_count;
    ++i;
  }
  const size_t digits_end = i;
  if (digit_count == 0) return 1;
  int64_t written_exponent = 0;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) {
      negative = t[i] == '-';
      ++i;
    }
    bool any = false;
    while (i < n && is_digit(t[i])) {
      // Digits past this cap are still consumed but no longer added, so the exponent stays below
      // ten million and cannot overflow, however long it is written.
      if (written_exponent <= 999999) written_exponent = written_exponent * 10 + (t[i] - '0');
      any = true;
      ++i;
    }
    if (!any) return 1;
    if (negative) written_exponent = -written_exponent;
  }
  if (i != n) return 1;
  // Significant digits: first to last non-zero digit; places count from the point.
  size_t first = SIZE_MAX, last = SIZE_MAX;
  for (size_t k = digits_start; k < digits_end; ++k) {
    if (t[k] != '.' && t[k] != '0') {
      if (first == SIZE_MAX) first = k;
      last = k;
    }
  }
  // Text with only zeros succeeds whatever its exponent says, and the sign is kept: "-0.00" gives
  // negative zero.
  if (first == SIZE_MAX) {
    *out = sign ? kDecimal64NegativeZero : kDecimal64Zero;
    return 0;
  }
  uint64_t coefficient = 0;
  uint32_t significant = 0;
  for (size_t k = first; k <= last; ++k) {
    if (t[k] == '.') continue;
    // Counting runs from the first to the last non-zero digit, so leading and trailing zeros are
    // free: "0.00123" has three. Refusing instead of rounding means a parsed number is exactly
    // what was written.
    if (++significant > 16) return 2;
    coefficient = coefficient * 10 + static_cast<uint64_t>(t[k] - '0');
  }
  const size_t point_at = point == SIZE_MAX ? digits_end : point;
  // The place of the last significant digit: digits between it and the point.
  int64_t place;
  // "1200" has coefficient 12 and two digits before the point, place 2; "0.0012" also has 12, but
  // its last digit is four places after the point, place -4.
  if (last < point_at) {
    place = 0;
    for (size_t k = last + 1; k < point_at; ++k) ++place;
  } else {
    place = -static_cast<int64_t>(last - point_at);
  }
  int64_t exponent = written_exponent + place;
  if (exponent < -398) return 3;
  if (exponent > 369) {
    // An exponent above 369 can still fit by moving zeros into the coefficient, as long as it
    // stays within 16 digits. 1e384 becomes 10^15 at exponent 369; 1e385 would need 17 digits and
    // is refused.
    if (exponent - 369 > 16 - static_cast<int64_t>(significant)) return 3;
    for (int64_t k = 0; k < exponent - 369; ++k) coefficient *= 10;
    exponent = 369;
  }
  *out = decimal64_from_parts(sign, coefficient, static_cast<int32_t>(exponent));
  return 0;
}

// Reads exactly ten bytes from `start` to the end, year first, with two equal separators:
// "2024-02-03" and "2024.02.03" pass, a mix does not. On failure the three outputs are 0.
bool read_date_text(size_t length, const char* text, size_t start, int32_t* year, int32_t* month, int32_t* day) {
  *year = *month = *day = 0;
  // `start > length` is tested first because the unsigned subtraction would wrap.
  if (text == nullptr || start > length || length - start != 10) return false;
  const char* t = text + start;
  if (t[4] != t[7] || (t[4] != '-' && t[4] != '.')) return false;
  for (int k : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(t[k])) return false;
  }
  const int32_t y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  const int32_t m = (t[5] - '0') * 10 + (t[6] - '0');
  const int32_t d = (t[8] - '0') * 10 + (t[9] - '0');
  // The month has to be checked before days_in_month is asked about it; that call is what turns
  // away "2024-02-30".
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  *year = y;
  *month = m;
  *day = d;
  return true;
}

// Accepts a bare date or a date with a time to whole seconds, with no zone, `Z` or a numeric
// offset. Without a zone the session's offset applies. The stored moment is the written time minus
// the offset.
EvalResult read_datetime_text(size_t n, const char* t) {
  int32_t y, mo, d;
  const int64_t session_ns = int64_t{thread_session_offset()} * 60 * kNanosPerSecond;
  if (n == 10) {
    if (!read_date_text(n, t, 0, &y, &mo, &d)) return eval_fail(ErrorCode::conversion_error);
    // A bare date means midnight in the session's offset: with an offset of 120 minutes,
    // 2024-05-01 becomes 2024-04-30 22:00.
    return eval_ok(
        shift_moment(make_datetime_value(ValueKind::datetime, julian_day_of(y, mo, d), 0, 0, 0, 0), -session_ns));
  }
  if (n < 19 || t == nullptr) return eval_fail(ErrorCode::conversion_error);
  if (!read_date_text(10, t, 0, &y, &mo, &d)) return eval_fail(ErrorCode::conversion_error);
  if ((t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':') return eval_fail(ErrorCode::conversion_error);
  for (int k : {11, 12, 14, 15, 17, 18}) {
    if (!is_digit(t[k])) return eval_fail(ErrorCode::conversion_error);
  }
  const uint32_t h = static_cast<uint32_t>((t[11] - '0') * 10 + (t[12] - '0'));
  const uint32_t mi = static_cast<uint32_t>((t[14] - '0') * 10 + (t[15] - '0'));
  const uint32_t s = static_cast<uint32_t>((t[17] - '0') * 10 + (t[18] - '0'));
  if (h > 23 || mi > 59 || s > 59) return eval_fail(ErrorCode::conversion_error);
  int64_t zone_ns;
  // The total length selects the zone form, so a fraction of a second, which gives another length,
  // falls through to the failure.
  if (n == 19) {
    zone_ns = session_ns;
  } else if (n == 20 && t[19] == 'Z') {
    zone_ns = 0;
  } else if (n == 25 && (t[19] == '+' || t[19] == '-') && t[22] == ':') {
    int32_t minutes = 0;
    if (!parse_tz_offset(6, t + 19, &minutes)) return eval_fail(ErrorCode::conversion_error);
    zone_ns = int64_t{minutes} * 60 * kNanosPerSecond;
  } else {
    return eval_fail(ErrorCode::conversion_error);
  }
  return eval_ok(
      shift_moment(make_datetime_value(ValueKind::datetime, julian_day_of(y, mo, d), h, mi, s, 0), -zone_ns));
}

namespace {

// At most 68 bytes of the value's text form, and "..." when it is longer.
void conversion_subject(const Value& value, char out[72]) {
  // The probe gets one byte more of room than the real text: a 69th byte shows up only there and
  // means the text was cut. 68 bytes, three dots and the terminator fill the 72 exactly.
  size_t position = 0;
  value_text_append(value, out, &position, 69);
  char probe[72];
  size_t probe_position = 0;
  value_text_append(value, probe, &probe_position, 70);
  if (probe_position > 68) std::memcpy(out + position, "...", 4);
}

}  // namespace

// Records the message as the thread's error and returns nothing, so the caller still has to return
// its own failure. Text is put in quotes, other kinds are not.
void fail_not_convertible(const char* cast, const Value& value) {
  char subject[72];
  conversion_subject(value, subject);
  char message[200];
  if (value.kind == ValueKind::text) {
    std::snprintf(message, sizeof(message), "%s: \"%s\" cannot be converted", cast, subject);
  } else {
    std::snprintf(message, sizeof(message), "%s: %s cannot be converted", cast, subject);
  }
  // The finished message is passed as an argument to "%s", so a percent sign in the user's text is
  // not read as a format.
  record_thread_error(ErrorCode::conversion_error, "%s", message);
}

void fail_not_convertible_because(const char* cast, const Value& value, const char* reason) {
  char subject[72];
  conversion_subject(value, subject);
  char message[240];
  std::snprintf(message, sizeof(message), "%s: \"%s\" cannot be converted: %s", cast, subject, reason);
  record_thread_error(ErrorCode::conversion_error, "%s", message);
}

// Text comes back as it is. Other kinds are written into a buffer from eval_ring_next, and the
// result points into that buffer, so it holds only until the buffer is used again.
EvalResult cast_to_string(const Value& value) {
  if (value.kind == ValueKind::text) return eval_ok(value);
  char* ring = eval_ring_next();
  if (ring == nullptr) return text_ring_refused("to-string");
  size_t position = 0;
  ring[0] = '\0';
  value_text_append(value, ring, &position, kRingBufferBytes);
  if (!text_fits_1024(position, "to-string")) return eval_fail(ErrorCode::too_large);
  Value v;
  v.kind = ValueKind::text;
  v.payload = position;
  value_set_bytes(v, ring);
  return eval_ok(v);
}

// A refused syntax returns the bare failure, while too many digits or a value out of range first
// record a message with the reason.
EvalResult cast_to_number(const Value& value) {
  switch (value.kind) {
    case ValueKind::row_id: return eval_ok(number_value(decimal_from_u64(value.payload)));
    case ValueKind::number: return eval_ok(value);
    case ValueKind::boolean:
      return eval_ok(number_value((value.payload & 1) ? decimal64_from_parts(0, 1, 0) : kDecimal64Zero));
    case ValueKind::text: {
      const char* t = value_bytes(value);
      const size_t n = t ? static_cast<size_t>(value.payload) : 0;
      if (n == 0 || !plain_number_syntax(t, n)) return eval_fail(ErrorCode::conversion_error);
      Decimal64 d;
      const uint32_t outcome = parse_number_text(n, t, &d) & 0xFF;
      if (outcome == 0) return eval_ok(number_value(d));
      if (outcome == 2) {
        fail_not_convertible_because("to-number", value,
                                     "more than 16 significant digits \xE2\x80\x94 a number holds 16 exactly");
      } else if (outcome == 3) {
        fail_not_convertible_because("to-number", value, "past the range of a number");
      }
      return eval_fail(ErrorCode::conversion_error);
    }
    default: return eval_fail(ErrorCode::conversion_error);
  }
}

EvalResult cast_to_bool(const Value& value) {
  switch (value.kind) {
    case ValueKind::row_id: return eval_ok(bool_value(value.payload != 0));
    case ValueKind::number:
      // Zero is false with either sign and any exponent, since only the coefficient bits are
      // examined. Large-form and special words are added because their low bits alone can be 0;
      // infinity and NaN therefore count as true.
      return eval_ok(bool_value((value.payload & ((1ull << 53) - 1)) != 0 || decimal64_is_large_form(value.payload) ||
                                decimal64_is_special(value.payload)));
    case ValueKind::boolean: return eval_ok(value);
    case ValueKind::text: {
      const char* t = value_bytes(value);
      const size_t n = t ? static_cast<size_t>(value.payload) : 0;
      // The whole text must match, ignoring ASCII case: "YES" is true, but "2" and " true" fail to
      // convert.
      for (const char* word : {"true", "yes", "1"}) {
        if (ascii_fold_equal(t, n, word, std::strlen(word))) return eval_ok(bool_value(true));
      }
      for (const char* word : {"false", "no", "0"}) {
        if (ascii_fold_equal(t, n, word, std::strlen(word))) return eval_ok(bool_value(false));
      }
      return eval_fail(ErrorCode::conversion_error);
    }
    default: return eval_fail(ErrorCode::conversion_error);
  }
}

EvalResult cast_to_date(const Value& value) {
  if (value.kind == ValueKind::date) return eval_ok(value);
  // The day depends on the session: late in the evening at offset 0 may already be the next day at
  // a positive offset.
  if (is_datetime_kind(value.kind)) return eval_ok(make_date_value(local_day_of(value, thread_session_offset())));
  if (value.kind == ValueKind::text) {
    int32_t y, m, d;
    const char* t = value_bytes(value);
    // Only a ten-byte date is read here, so text that also has a time fails and must go through
    // cast_to_datetime first.
    if (t == nullptr || !read_date_text(static_cast<size_t>(value.payload), t, 0, &y, &m, &d)) {
      return eval_fail(ErrorCode::conversion_error);
    }
    return eval_ok(make_date_value(julian_day_of(y, m, d)));
  }
  return eval_fail(ErrorCode::conversion_error);
}

// A datetime keeps its precision and comes back unchanged; it is not reduced to whole seconds.
EvalResult cast_to_datetime(const Value& value) {
  if (is_datetime_kind(value.kind)) return eval_ok(value);
  if (value.kind == ValueKind::date) {
    const int64_t offset_ns = int64_t{thread_session_offset()} * 60 * kNanosPerSecond;
    // Midnight is taken in the session's offset, the rule read_datetime_text follows for a bare
    // date, so a date and its text convert to the same moment.
    return eval_ok(shift_moment(make_datetime_value(ValueKind::datetime, value_day(value), 0, 0, 0, 0), -offset_ns));
  }
  if (value.kind == ValueKind::text) {
    const char* t = value_bytes(value);
    if (t == nullptr) return eval_fail(ErrorCode::conversion_error);
    return read_datetime_text(static_cast<size_t>(value.payload), t);
  }
  return eval_fail(ErrorCode::conversion_error);
}

}  // namespace zeq
