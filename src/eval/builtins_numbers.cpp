// The number functions: round, round/to, round/step, floor, floor/step, ceil,
// truncate, abs, sqrt and power. Rounding works on the decimal coefficient, so
// decimal fractions round as they are written; only sqrt and powers that are
// not small whole numbers go through doubles.
#include <cmath>

#include "core/civil_time.h"
#include "core/decimal_arith.h"
#include "core/status.h"
#include "eval/builtins.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"

namespace zeq {
namespace {

// Rounding to places splits a decimal coefficient with this table of powers of ten, and the sign
// and mode decide whether the kept part grows by one. Step rounding builds on that: it floors the
// quotient, corrects it and multiplies back. The builtins evaluate and check their arguments
// first, so special values and steps of zero or less are refused before the arithmetic starts.
constexpr uint64_t kPow10[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

constexpr Decimal64 kOne = 0x31C0000000000001ull;  // 1 x 10^0
constexpr Decimal64 kTwo = 0x31C0000000000002ull;

const char kPlacesMessage[] = "round/to takes 0 or more decimal places; to round to hundreds, round(x / 100) * 100";
const char kStepMessage[] = "the step must be above zero";
const char kOutOfRange[] = "the result is out of the number range";

bool is_moment_or_time(ValueKind k) { return k == ValueKind::time || is_datetime_kind(k); }

// Gives zero a single form, whatever sign or exponent the arithmetic left on it.
Decimal64 canonical(Decimal64 d) { return decimal64_is_zero(d) ? kDecimal64Zero : d; }

}  // namespace

// Trace 2.345 to 2 places: m = 2345, e = -3, k = 1, so q = 234 and g = 5 with nothing after it. In
// half_even mode the tie keeps the even 234, giving 2.34, while 2.355 has q = 235 and becomes
// 2.36.
Decimal64 decimal_round_places(Decimal64 x, RoundMode mode, uint32_t places) {
  if (decimal64_is_special(x)) return x;
  uint64_t m = decimal64_coefficient(x);
  if (m == 0) return x;
  const uint32_t sign = decimal64_sign(x);
  int32_t e = decimal64_biased_exponent(x) - kDecimal64Bias;
  // Dropping trailing zeros makes e the true count of decimals, so 2.500 counts as one place. The
  // loop ends because m is not zero here.
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  const int32_t p = static_cast<int32_t>(places);
  // Nothing lies beyond the wanted place, so x goes back as it came, trailing zeros included.
  if (e >= -p) return x;
  const int32_t k = -p - e;
  uint64_t q = 0;
  uint64_t g = 0;
  bool rest_nonzero = true;
  bool dropped_nonzero = true;
  // A 64-bit coefficient is below 10^20, so for k of 20 or more the kept part and first dropped
  // digit stay 0. The two flags stay true, which lets up and down still move a tiny value by one
  // unit.
  if (k < 20) {
    q = m / kPow10[k];
    const uint64_t r = m % kPow10[k];
    g = r / kPow10[k - 1];
    rest_nonzero = r % kPow10[k - 1] != 0;
    dropped_nonzero = r != 0;
  }
  switch (mode) {
    case RoundMode::toward_zero: break;
    // Down means towards minus infinity, so only a negative value grows in size: -2.5 becomes -3.
    // Up mirrors this, turning 2.1 into 3 and -2.5 into -2.
    case RoundMode::down: q += (sign == 1 && dropped_nonzero) ? 1 : 0; break;
    case RoundMode::up: q += (sign == 0 && dropped_nonzero) ? 1 : 0; break;
    case RoundMode::half_even:
      if (g > 5 || (g == 5 && (rest_nonzero || (q & 1) != 0))) ++q;
      break;
  }
  // A result of zero loses its sign, so -0.4 rounds to plain 0.
  if (q == 0) return kDecimal64Zero;
  uint64_t coefficient[2] = {q, 0};
  return decimal64_from_int128(sign, kDecimal64Bias - p, coefficient);
}

// Needs s above zero, which builtin_step_round checks. For x = 7.5 and s = 5, f is 1 and the
// remainder 2.5 is exactly half a step; f is odd, so nearest gives 10. For 12.5, f is 2 and the
// result stays 10.
EvalResult decimal_round_to_step(Decimal64 x, Decimal64 s, bool nearest) {
  const Decimal64 d = decimal_div(x, s);
  if (decimal64_is_special(d)) return eval_fail(ErrorCode::arithmetic_error);
  Decimal64 f = decimal_round_places(d, RoundMode::down, 0);
  // The quotient is itself rounded and may land on the wrong side of a whole number. Multiplying
  // back and comparing with x moves f by one step when needed.
  if (decimal64_compare(decimal_mul(f, s), x) <= 0) {
    const Decimal64 up = decimal_add(f, kOne);
    if (decimal64_compare(decimal_mul(up, s), x) <= 0) f = up;
  } else {
    f = decimal_sub(f, kOne);
  }
  if (nearest) {
    // Doubling the remainder compares it with half a step without dividing s.
    const Decimal64 h = decimal_sub(x, decimal_mul(f, s));
    const int32_t c = decimal64_compare(decimal_add(h, h), s);
    if (c > 0 || (c == 0 && !decimal64_is_zero(decimal_remainder(f, kTwo)))) f = decimal_add(f, kOne);
  }
  const Decimal64 result = decimal_mul(f, s);
  if (decimal64_is_special(result)) return eval_fail(ErrorCode::arithmetic_error);
  return eval_ok(number_value(canonical(result)));
}

EvalResult builtin_number_fn(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  if (a.is_none) return eval_ok(Value{});
  Decimal64 x = 0;
  if (!number_argument(a.value, &x)) return eval_fail(ErrorCode::type_mismatch);
  if (decimal64_is_special(x)) return eval_fail(ErrorCode::arithmetic_error);
  using F = BuiltinFunction;
  switch (static_cast<F>(call->function)) {
    case F::round: {
      uint32_t places = 0;
      if ((call->flags & kCallFlagTo) != 0) {
        const ArgumentResult pa = eval_argument(call->right, row);
        if (!pa.status.ok()) return pass_on(pa.status);
        if (pa.is_none) return eval_ok(Value{});
        Decimal64 pd = 0;
        if (!number_argument(pa.value, &pd)) return eval_fail(ErrorCode::type_mismatch);
        if (decimal64_is_special(pd)) return eval_fail(ErrorCode::arithmetic_error);
        // The place count is rounded as well, half to even, so both 1.5 and 2.5 mean 2 places.
        const double p = round_half_even(decimal64_to_double(&pd));
        if (p < 0) return builtin_fail(ErrorCode::invalid_argument, kPlacesMessage);
        // Decimal64 exponents go no lower than -398, so 400 places already leave x unchanged, and
        // the cap keeps the cast in range.
        places = p > 400 ? 400 : static_cast<uint32_t>(p);
      }
      return eval_ok(number_value(decimal_round_places(x, RoundMode::half_even, places)));
    }
    case F::floor: return eval_ok(number_value(decimal_round_places(x, RoundMode::down, 0)));
    case F::ceil: return eval_ok(number_value(decimal_round_places(x, RoundMode::up, 0)));
    case F::truncate: return eval_ok(number_value(decimal_round_places(x, RoundMode::toward_zero, 0)));
    // Clears the sign bit and leaves the coefficient and exponent alone.
    case F::abs: return eval_ok(number_value(x & ~(uint64_t{1} << 63)));
    case F::sqrt: {
      const double v = decimal64_to_double(&x);
      if (v < 0) return builtin_fail(ErrorCode::arithmetic_error, "the square root of a negative number");
      return eval_ok(number_value(decimal64_from_double(std::sqrt(v))));
    }
    default: return eval_fail(ErrorCode::internal_error);
  }
}

EvalResult builtin_step_round(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  const ArgumentResult b = eval_argument(call->right, row);
  if (!b.status.ok()) return pass_on(b.status);
  // Both arguments are evaluated before this test, so a failing step is reported even when the
  // value is none.
  if (a.is_none || b.is_none) return eval_ok(Value{});
  // Any function other than round takes the multiple at or below the value.
  const bool nearest = call->function == static_cast<uint16_t>(BuiltinFunction::round);
  if (is_moment_or_time(a.value.kind) && b.value.kind == ValueKind::interval) {
    return time_step_round(a.value, static_cast<int64_t>(b.value.payload), nearest);
  }
  Decimal64 x = 0;
  Decimal64 s = 0;
  if (!number_argument(a.value, &x) || !number_argument(b.value, &s)) return eval_fail(ErrorCode::type_mismatch);
  if (decimal64_is_special(x) || decimal64_is_special(s)) return eval_fail(ErrorCode::arithmetic_error);
  if (decimal64_compare(s, kDecimal64Zero) <= 0) return builtin_fail(ErrorCode::invalid_argument, kStepMessage);
  return decimal_round_to_step(x, s, nearest);
}

EvalResult builtin_power(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  const ArgumentResult b = eval_argument(call->right, row);
  if (!b.status.ok()) return pass_on(b.status);
  if (a.is_none || b.is_none) return eval_ok(Value{});
  Decimal64 x = 0;
  Decimal64 y = 0;
  if (!number_argument(a.value, &x) || !number_argument(b.value, &y)) return eval_fail(ErrorCode::type_mismatch);
  if (decimal64_is_special(x) || decimal64_is_special(y)) return eval_fail(ErrorCode::arithmetic_error);
  int64_t whole = 0;
  // Whole exponents from -64 to 64 stay in decimal arithmetic; the rest go through std::pow.
  if (decimal64_to_int64(y, &whole) && whole >= -64 && whole <= 64) {
    if (whole < 0 && decimal64_is_zero(x)) return builtin_fail(ErrorCode::arithmetic_error, "zero to a negative power");
    // Square and multiply, every product rounded to 16 digits.
    Decimal64 result = kOne;
    Decimal64 base = x;
    // For an exponent of 5, binary 101, result takes x, base runs through x^2 and x^4, and result
    // becomes x^5. An exponent of 0 skips the loop and gives 1, even for a base of zero.
    for (uint64_t n = static_cast<uint64_t>(whole < 0 ? -whole : whole); n != 0;) {
      if ((n & 1) != 0) result = decimal_mul(result, base);
      n >>= 1;
      if (n != 0) base = decimal_mul(base, base);
    }
    if (whole < 0) result = decimal_div(kOne, result);
    if (decimal64_is_special(result)) return builtin_fail(ErrorCode::arithmetic_error, kOutOfRange);
    return eval_ok(number_value(canonical(result)));
  }
  const double xd = decimal64_to_double(&x);
  const double yd = decimal64_to_double(&y);
  const double r = std::pow(xd, yd);
  if (std::isfinite(r)) return eval_ok(number_value(canonical(decimal64_from_double(r))));
  // Separates the two causes of a non-finite result: -8 to the power 0.5 is NaN and gets its own
  // message, while overflow falls through to the range message.
  if (xd < 0 && std::floor(yd) != yd) {
    return builtin_fail(ErrorCode::arithmetic_error, "a negative number to a fractional power");
  }
  return builtin_fail(ErrorCode::arithmetic_error, kOutOfRange);
}

}  // namespace zeq
