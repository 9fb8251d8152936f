/*
 * Maps a call node's function id to the rule that computes it, through a table built at compile
 * time and indexed directly by the id. eval_builtin checks its pointers and the id, then hands
 * node and row to the rule, whose result comes back unchanged. The table is constant, so calls
 * share no changing state through it. The helpers ahead of it read numeric arguments, test search
 * markers and record failures for the rules.
 */
#include "eval/builtins.h"

#include <array>

#include "core/builtin_table.h"
#include "core/decimal_arith.h"
#include "core/status.h"
#include "eval/window_functions.h"

namespace zeq {

// Leaves *out untouched when it returns false, so callers must test the result before reading it.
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
    // The cast back to eight bits lets one comparison bound both ends: 'K' (0x4B) becomes 0x6B and
    // then 10, a letter, while '@' becomes 0x60 and wraps to 255. Without it the difference would
    // be -1 and '@' would count as a letter.
    if (b >= 0x80 || static_cast<uint8_t>((b | 0x20) - 'a') < 26) return false;
  }
  return true;
}

EvalResult builtin_fail(ErrorCode code, const char* message) {
  record_thread_error(code, "%s", message);
  return eval_fail(code);
}

namespace {

using BuiltinRule = EvalResult (*)(const ExprNode* call, const EvalRow* row);

EvalResult builtin_rounding(const ExprNode* call, const EvalRow* row) {
  return (call->flags & kCallFlagStep) != 0 ? builtin_step_round(call, row) : builtin_number_fn(call, row);
}

EvalResult builtin_refused(const ExprNode*, const EvalRow*) { return eval_fail(ErrorCode::invalid_argument); }

// The rule of each built-in, by id.
struct BuiltinRules {
  std::array<BuiltinRule, kBuiltinFunctionCount> rule{};
  // Set beside each rule so the compile-time check below can find ids that at() never reached.
  std::array<bool, kBuiltinFunctionCount> given{};
};

constexpr BuiltinRules kRules = [] {
  using F = BuiltinFunction;
  BuiltinRules rules;
  auto at = [&rules](F function, BuiltinRule rule) {
    rules.rule[static_cast<uint16_t>(function)] = rule;
    rules.given[static_cast<uint16_t>(function)] = true;
  };
  at(F::trim, builtin_trim);
  at(F::upper, [](const ExprNode* call, const EvalRow* row) { return builtin_case_map(call, row, true); });
  at(F::lower, [](const ExprNode* call, const EvalRow* row) { return builtin_case_map(call, row, false); });
  at(F::replace, builtin_replace);
  at(F::take_before, [](const ExprNode* call, const EvalRow* row) { return builtin_take(call, row, false); });
  at(F::take_after, [](const ExprNode* call, const EvalRow* row) { return builtin_take(call, row, true); });
  at(F::take_between, builtin_take_between);
  at(F::split_part, builtin_split_part);
  at(F::length_of, builtin_length_of);
  at(F::round, builtin_rounding);
  at(F::floor, builtin_rounding);
  for (F function : {F::ceil, F::truncate, F::abs, F::sqrt}) at(function, builtin_number_fn);
  for (F function : {F::year_of, F::month_of, F::day_of, F::hour_of}) at(function, builtin_date_part);
  at(F::is_numeric, builtin_is_numeric);
  at(F::extract, builtin_refused);
  at(F::mask, builtin_mask);
  for (F function : {F::geo_within, F::geo_near, F::geo_inside, F::distance}) at(function, builtin_geo);
  // Window functions come from the builtin table's own rows, so one added there needs no line
  // here.
  for (const BuiltinRow& row : kBuiltinTable) {
    if (row.window != BuiltinWindow::none) at(row.id, eval_window_function);
  }
  at(F::is_date, [](const ExprNode* call, const EvalRow* row) { return builtin_is_date(call, row, false); });
  at(F::is_datetime, [](const ExprNode* call, const EvalRow* row) { return builtin_is_date(call, row, true); });
  at(F::is_bool, builtin_is_bool);
  at(F::start_of, builtin_start_of);
  at(F::power, builtin_power);
  for (F function : {F::compound, F::payment, F::balance}) at(function, builtin_finance);
  at(F::exact, builtin_exact);
  return rules;
}();

static_assert(
    [] {
      for (bool given : kRules.given) {
        if (!given) return false;
      }
      return true;
    }(),
    "every built-in has a rule");

}  // namespace

EvalResult eval_builtin(const ExprNode* call, const EvalRow* row) {
  if (call == nullptr || row == nullptr) return eval_fail(ErrorCode::internal_error);
  // This bound must come before the lookup, as the table has exactly one entry per id and no
  // spare.
  if (call->function >= kBuiltinFunctionCount) return eval_fail(ErrorCode::type_mismatch);
  return kRules.rule[call->function](call, row);
}

}  // namespace zeq
