// Comparisons of two values across the kinds that meet, the five casts of the
// language (to-string, to-number, to-bool, to-date, to-datetime), and the
// readers of number, date and datetime text they rest on.
//
// Pure functions of their arguments and the calling thread's session minute
// offset; failures leave their message in the thread's last error. A text
// that to-string makes lives in the thread's evaluator text ring (see
// query/eval_helpers.h): it is valid until eight further ring texts are made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/decimal64.h"
#include "eval/eval_records.h"

namespace zeq {

// op: 0 "=", 1 "!=", 2 ">", 3 ">=", 4 "<", 5 "<=", 6 like (folded containment
// for texts). A bool result, or 11401 for kinds or an operator that do not
// combine. Texts compare byte-wise when exact, else folded.
EvalResult compare_typed_values(const Value& left, uint8_t op, const Value& right, bool exact);

// The pieces of compare_typed_values that readers of stored cells use
// directly, so that a cell compared without its Value answers the same: op
// applied to a three-way result; two numbers (NaN is unequal to
// everything); two texts under folding (fold_compare's order).
bool compare_answer(uint8_t op, int three_way_result);
bool compare_numbers(Decimal64 left, uint8_t op, Decimal64 right);
// ASCII bytes fold by kAsciiLower: two ASCII texts compare equal exactly when
// their lengths and their folds agree.
int compare_folded_texts(const char* a, size_t a_length, const char* b, size_t b_length);

EvalResult cast_to_string(const Value& value);
EvalResult cast_to_number(const Value& value);
EvalResult cast_to_bool(const Value& value);
EvalResult cast_to_date(const Value& value);
EvalResult cast_to_datetime(const Value& value);

// Outcome of parse_number_text in the low byte.
enum class NumberTextOutcome : uint8_t { number = 0, not_a_number = 1, too_many_digits = 2, out_of_range = 3 };
// Exact reading: more than 16 significant digits are refused, never rounded.
// *out is NaN unless the outcome is number.
uint32_t parse_number_text(size_t length, const char* text, Decimal64* out);

// Exactly 10 bytes from start: YYYY-MM-DD or YYYY.MM.DD, a real calendar day.
bool read_date_text(size_t length, const char* text, size_t start, int32_t* year, int32_t* month, int32_t* day);
// A date (local midnight), or a datetime with T or a blank, without a zone
// (local), with Z or with +HH:MM; no fraction. 11406 for anything else.
EvalResult read_datetime_text(size_t length, const char* text);

// Record 11406 with "<cast>: "<text>" cannot be converted" (texts quoted).
void fail_not_convertible(const char* cast, const Value& value);
void fail_not_convertible_because(const char* cast, const Value& value, const char* reason);

}  // namespace zeq
