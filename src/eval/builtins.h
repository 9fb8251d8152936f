// The built-in functions of the language: eval_builtin, the one entry that
// the evaluator hands every call node to, the rule of each function family
// behind it, and the pure computations those rules rest on (decimal rounding,
// great-circle distance, polygons, compound interest).
//
// Rules evaluate their arguments in call order through the evaluator, each
// only when needed, and pass an argument's failure on with its own message.
// Results are borrowed: slices of an argument's bytes, or texts in the
// calling thread's function text ring (valid until eight further ring texts
// are made on that thread). Nothing allocates, nothing is shared between
// threads; a failure's message goes to the calling thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/decimal64.h"
#include "core/expr_node.h"
#include "eval/eval_records.h"

namespace zeq {

// Dispatch on the call's function id: 11401 above 41, 10001 for extract;
// the window functions answer from the frame their stage publishes.
EvalResult eval_builtin(const ExprNode* call, const EvalRow* row);

// ---- Family rules (call node and row in, result out) -----------------------
EvalResult builtin_trim(const ExprNode* call, const EvalRow* row);
EvalResult builtin_case_map(const ExprNode* call, const EvalRow* row, bool upper);
EvalResult builtin_replace(const ExprNode* call, const EvalRow* row);
EvalResult builtin_take(const ExprNode* call, const EvalRow* row, bool after);
EvalResult builtin_take_between(const ExprNode* call, const EvalRow* row);
EvalResult builtin_split_part(const ExprNode* call, const EvalRow* row);
EvalResult builtin_length_of(const ExprNode* call, const EvalRow* row);
EvalResult builtin_is_numeric(const ExprNode* call, const EvalRow* row);
EvalResult builtin_is_bool(const ExprNode* call, const EvalRow* row);
EvalResult builtin_exact(const ExprNode* call, const EvalRow* row);

EvalResult builtin_number_fn(const ExprNode* call, const EvalRow* row);
EvalResult builtin_step_round(const ExprNode* call, const EvalRow* row);
EvalResult builtin_power(const ExprNode* call, const EvalRow* row);

EvalResult builtin_date_part(const ExprNode* call, const EvalRow* row);
EvalResult builtin_start_of(const ExprNode* call, const EvalRow* row);
EvalResult builtin_is_date(const ExprNode* call, const EvalRow* row, bool datetime);
// The time branch of step rounding: x a time or datetime, step an interval.
EvalResult time_step_round(const Value& x, int64_t step, bool nearest);

EvalResult builtin_geo(const ExprNode* call, const EvalRow* row);
EvalResult builtin_finance(const ExprNode* call, const EvalRow* row);
// mask/stable is a display pseudonym, not a protection: anyone who can run
// masks on the database can find a low-entropy value by masking guesses.
EvalResult builtin_mask(const ExprNode* call, const EvalRow* row);

// ---- Text -------------------------------------------------------------------
// Upper- or lower-cases the UTF-8 text into out (capacity bytes); the length
// written, or -1 when a character would not fit.
int64_t case_map_text(const char* text, size_t length, bool upper, char* out, size_t capacity);

// ---- Numbers ----------------------------------------------------------------
// Rounding modes of decimal_round_places.
enum class RoundMode : uint8_t { toward_zero = 0, down = 1, up = 2, half_even = 3 };
// x rounded to `places` decimals on its coefficient; a value that already has
// no more decimals comes back unchanged, trailing zeros included.
Decimal64 decimal_round_places(Decimal64 x, RoundMode mode, uint32_t places);
// The multiple of step (above zero) nearest to x, ties to the even multiple,
// or the largest not above x; 11405 for a special quotient or result.
EvalResult decimal_round_to_step(Decimal64 x, Decimal64 step, bool nearest);

// ---- Geography (degrees, metres on a sphere of 6,371 km) --------------------
double haversine_metres(double lat1, double lon1, double lat2, double lon2);
// Even-odd rule, latitude as the vertical axis; corners are geo-point values
// and the polygon closes from the last corner to the first.
bool point_in_polygon(double lat, double lon, uint64_t count, const Value* corners);

// ---- Finance ----------------------------------------------------------------
// compound (35), payment (36) or balance (37) in doubles, after the checks of
// periods and after; the code and message of a refusal stay in the thread.
struct FinanceOutcome {
  ErrorCode code = ErrorCode::none;
  double value = 0;
};
FinanceOutcome finance_compute(uint16_t function, double amount, double rate, double periods, double after);

// ---- Shared by the rules ----------------------------------------------------
// A number or a row id as a Decimal64 (an id with exponent 0).
bool number_argument(const Value& v, Decimal64* out);
inline Value number_value(Decimal64 d) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = d;
  return v;
}
// Whether a folded search for the marker finds exactly what a byte search
// finds: ASCII without letters (no character folds to an ASCII non-letter).
bool fold_free_marker(const char* marker, size_t length);
// A text result, built in place (no copy of a value through the stack).
inline EvalResult text_result(const char* bytes, size_t length) {
  EvalResult r;
  r.value.kind = ValueKind::text;
  r.value.payload = length;
  value_set_bytes(r.value, bytes);
  return r;
}
// An argument's failure, passed on.
inline EvalResult pass_on(const Status& status) {
  EvalResult r;
  r.status = status;
  return r;
}
// Records the message with its code (kept when the thread already records
// the code) and returns the failure.
EvalResult builtin_fail(ErrorCode code, const char* message);

}  // namespace zeq
