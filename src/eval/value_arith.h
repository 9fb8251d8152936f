// The five arithmetic operators of the language on values: numbers and row
// ids, moments with intervals, intervals with intervals and numbers. Each
// failure leaves its code in the result and, for 11405, its message in the
// thread's last error (kept when the thread already records 11405).
//
// Operands are borrowed and never changed; results never hold text. Runs on
// the caller's thread; reads its session minute offset.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "eval/eval_records.h"

namespace zeq {

// op is the node kind: add, subtract, multiply, divide or modulo. 11401
// (without a message) for kinds no rule joins; 11405 with its message for
// numbers out of range, intervals out of range and divisions by zero.
EvalResult eval_arith(NodeKind op, const Value& left, const Value& right);

// A moment moved by an interval: 11405 when the interval or the calendar
// range (0001-01-01 .. 9999-12-31) is left.
EvalResult add_interval_to_datetime(const Value& moment, int64_t nanoseconds);
// The interval between two moments; a date taken as local midnight when the
// other is a datetime. 11405 beyond about 292 years.
EvalResult subtract_datetimes(const Value& left, const Value& right);
EvalResult fail_interval_range();

inline constexpr const char* kIntervalRangeMessage = "the interval is out of range (about 292 years each way)";
inline constexpr const char* kCalendarMessage = "the date leaves the calendar: dates run from 0001-01-01 to 9999-12-31";

}  // namespace zeq
