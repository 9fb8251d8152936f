#include "eval/builtins.h"

#include "core/decimal_arith.h"
#include "core/status.h"
#include "eval/standins.h"

namespace zeq {

bool number_argument(const Value& v, Decimal64* out) {
  if (v.kind == ValueKind::number) {
    *out = v.payload;
    return true;
  }
  if (v.kind == ValueKind::row_id) {
    *out = decimal_from_u64(v.payload);
    return true;
  }
  return false;
}

bool fold_free_marker(const char* marker, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<uint8_t>(marker[i]);
    if (b >= 0x80 || static_cast<uint8_t>((b | 0x20) - 'a') < 26) return false;
  }
  return true;
}

EvalResult builtin_fail(ErrorCode code, const char* message) {
  record_thread_error(code, "%s", message);
  return eval_fail(code);
}

EvalResult eval_builtin(const ExprNode* call, const EvalRow* row) {
  if (call == nullptr || row == nullptr) return eval_fail(ErrorCode::internal_error);
  using F = BuiltinFunction;
  const bool step = (call->flags & kCallFlagStep) != 0;
  switch (static_cast<F>(call->function)) {
    case F::trim: return builtin_trim(call, row);
    case F::upper: return builtin_case_map(call, row, true);
    case F::lower: return builtin_case_map(call, row, false);
    case F::replace: return builtin_replace(call, row);
    case F::take_before: return builtin_take(call, row, false);
    case F::take_after: return builtin_take(call, row, true);
    case F::take_between: return builtin_take_between(call, row);
    case F::split_part: return builtin_split_part(call, row);
    case F::length_of: return builtin_length_of(call, row);
    case F::round:
    case F::floor: return step ? builtin_step_round(call, row) : builtin_number_fn(call, row);
    case F::ceil:
    case F::truncate:
    case F::abs:
    case F::sqrt: return builtin_number_fn(call, row);
    case F::year_of:
    case F::month_of:
    case F::day_of:
    case F::hour_of: return builtin_date_part(call, row);
    case F::is_numeric: return builtin_is_numeric(call, row);
    case F::extract: return eval_fail(ErrorCode::invalid_argument);
    case F::mask: return builtin_mask(call, row);
    case F::geo_within:
    case F::geo_near:
    case F::geo_inside:
    case F::distance: return builtin_geo(call, row);
    case F::running_sum:
    case F::moving_avg:
    case F::moving_sum:
    case F::row_number:
    case F::rank:
    case F::share:
    case F::win_agg:
      return eval_fail(record_standin(QueryStandin::window_functions, builtin_function_name(call->function)));
    case F::is_date: return builtin_is_date(call, row, false);
    case F::is_datetime: return builtin_is_date(call, row, true);
    case F::is_bool: return builtin_is_bool(call, row);
    case F::start_of: return builtin_start_of(call, row);
    case F::power: return builtin_power(call, row);
    case F::compound:
    case F::payment:
    case F::balance: return builtin_finance(call, row);
    case F::exact: return builtin_exact(call, row);
  }
  return eval_fail(ErrorCode::type_mismatch);
}

}  // namespace zeq
