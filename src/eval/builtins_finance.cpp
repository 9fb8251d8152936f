// The financial functions: compound, payment and balance, in doubles, with a
// fixed rate per period.
#include <cmath>

#include "core/status.h"
#include "eval/builtins.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"

namespace zeq {
namespace {

// Each call runs in two layers: builtin_finance evaluates the arguments in order and turns them
// into doubles, and finance_compute checks them and applies the formula. The payment is worked out
// first even for a balance, which is the grown debt less the grown payments. A refusal records its
// message for the thread and travels back as an error code with a value of 0.
FinanceOutcome refuse(ErrorCode code, const char* message) {
  record_thread_error(code, "%s", message);
  return FinanceOutcome{code, 0};
}

bool whole(double x) { return std::floor(x) == x; }

}  // namespace

// Take a = 1000, r = 0.1, n = 2. The payment is 100 / (1 - 1.1^-2), about 576.19, and the balance
// after k = 1 is 1100 - 576.19, about 523.81.
FinanceOutcome finance_compute(uint16_t function, double a, double r, double n, double k) {
  using F = BuiltinFunction;
  const auto f = static_cast<F>(function);
  // Written as a negated conjunction so that NaN, which fails every comparison, is refused too.
  if (!(whole(n) && n >= 0)) return refuse(ErrorCode::invalid_value, "periods: is a whole number of 0 or more");
  if (f == F::balance && !(whole(k) && k >= 0 && k <= n)) {
    return refuse(ErrorCode::invalid_value, "after: is a whole number from 0 to periods");
  }
  double result = 0;
  if (f == F::compound) {
    result = a * std::pow(1 + r, n);
  } else {
    if (f == F::payment && n == 0) return refuse(ErrorCode::invalid_value, "payment needs at least one period");
    // Without this check the power would be infinite and the payment a finite zero, which the last
    // check lets through.
    if (r == -1 && n > 0) {
      return refuse(ErrorCode::arithmetic_error,
                    "a rate of -1 (-100%) leaves no payment: the formula takes zero to a negative power");
    }
    // No periods means no payment, so a balance is a itself; a zero rate would divide zero by zero
    // in the general formula.
    const double p = n == 0 ? 0 : r == 0 ? a / n : a * r / (1 - std::pow(1 + r, -n));
    if (f == F::payment) {
      result = p;
    } else if (r == 0) {
      result = a - k * p;
    } else {
      const double grown = std::pow(1 + r, k);
      result = a * grown - p * (grown - 1) / r;
    }
  }
  if (!std::isfinite(result)) return refuse(ErrorCode::arithmetic_error, "the result is out of the number range");
  return FinanceOutcome{ErrorCode::none, result};
}

EvalResult builtin_finance(const ExprNode* call, const EvalRow* row) {
  const bool balance = call->function == static_cast<uint16_t>(BuiltinFunction::balance);
  const uint64_t wanted = balance ? 4 : 3;
  if (call->args.count != wanted || call->args.items == nullptr) return eval_fail(ErrorCode::internal_error);
  double fields[4] = {0, 0, 0, 0};
  for (uint64_t i = 0; i < wanted; ++i) {
    const ArgumentResult a = eval_argument(call->args.items[i], row);
    if (!a.status.ok()) return pass_on(a.status);
    // The first none ends the call; later arguments are not evaluated.
    if (a.is_none) return eval_ok(Value{});
    if (a.value.kind == ValueKind::row_id) {
      fields[i] = static_cast<double>(a.value.payload);
    } else if (a.value.kind == ValueKind::number) {
      fields[i] = decimal64_to_double(&a.value.payload);
    } else {
      return eval_fail(ErrorCode::type_mismatch);
    }
  }
  const FinanceOutcome out = finance_compute(call->function, fields[0], fields[1], fields[2], fields[3]);
  if (out.code != ErrorCode::none) return eval_fail(out.code);
  return eval_ok(number_value(decimal64_from_double(out.value)));
}

}  // namespace zeq
