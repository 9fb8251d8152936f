// Building and evaluating built-in calls over literal arguments, and one text
// form of an outcome ("none", "true", "'text'", "2.5", "2024-01-01",
// "2024-01-01 10:00:00", "10:00:00", or "11401: <message>") for tables of cases.
#pragma once

#include <bit>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/decimal_arith.h"
#include "core/expr_builders.h"
#include "core/status.h"
#include "eval/builtins.h"
#include "eval/eval.h"
#include "row_fixture.h"

namespace zeq::test {

inline Value geo(double lat, double lon) { return testing::geo_value(lat, lon); }
inline Value none() { return Value{}; }
inline Value tod(uint32_t h, uint32_t m, uint32_t s) { return make_time_value(h, m, s); }
inline Value number_of_text(const char* text) { return testing::decimal_of_text(text); }

// A call of function id with literal arguments as its first, second and third child.
inline ExprNode* call_of(uint16_t id, std::initializer_list<Value> args, uint32_t flags = 0) {
  // Null marks an absent child, so call_of(F::replace, {txt("abc"), txt("b")}) builds a call whose
  // third argument is missing, which is not the same as a literal none. args must hold three
  // values or fewer, the size of c.
  ExprNode* c[3] = {nullptr, nullptr, nullptr};
  size_t i = 0;
  for (const Value& v : args) c[i++] = lit(v);
  return new_call_node_ex(id, c[0], c[1], c[2], flags);
}
inline ExprNode* call_of(BuiltinFunction f, std::initializer_list<Value> args, uint32_t flags = 0) {
  return call_of(static_cast<uint16_t>(f), args, flags);
}
// A finance call: its fields in the argument list.
inline ExprNode* finance_of(BuiltinFunction f, std::initializer_list<Value> fields) {
  // Room for four fields. The count i goes to the node with them, so a list shorter than the
  // function needs arrives short and is not padded with none.
  ExprNode* nodes[4] = {};
  size_t i = 0;
  for (const Value& v : fields) nodes[i++] = lit(v);
  return new_call_node_list(static_cast<uint16_t>(f), i, nodes);
}
// The point becomes the first child and the corners are appended to the finished node in the order
// given. An empty list skips the append and leaves a call without corners.
inline ExprNode* inside_of(const Value& point, std::initializer_list<Value> corners) {
  ExprNode* c = call_of(BuiltinFunction::geo_inside, {point});
  std::vector<Value> list(corners);
  if (!list.empty()) {
    EXPECT_TRUE(node_append_values(c, list.size(), list.data(), false));
  }
  return c;
}

inline std::string number_text(Decimal64 d) {
  char buffer[kDecimal64TextCapacity];
  decimal64_format(&d, buffer, sizeof(buffer));
  return buffer;
}

inline std::string outcome_text(const EvalResult& r) {
  if (!r.status.ok()) {
    std::string s = std::to_string(static_cast<uint32_t>(r.status.code));
    // The message is added only if the thread's last error carries the same code as the result and
    // has a text. Otherwise the bare code is the outcome, as in "90001".
    if (thread_last_error().code == static_cast<uint32_t>(r.status.code) && thread_last_error().message[0] != '\0') {
      s += ": ";
      s += thread_last_error().message;
    }
    return s;
  }
  const Value& v = r.value;
  char b[64];
  switch (v.kind) {
    case ValueKind::none: return "none";
    case ValueKind::boolean: return (v.payload & 1) ? "true" : "false";
    case ValueKind::number: return number_text(v.payload);
    // For a text the payload is its length in bytes, so the bytes are taken by pointer and length.
    case ValueKind::text: return "'" + std::string(value_bytes(v), static_cast<size_t>(v.payload)) + "'";
    case ValueKind::date: date_text_of_day(value_day(v), b, sizeof(b)); return b;
    case ValueKind::time:
      // The hour sits in the lowest byte, then minute, then second: 10:07:30 is 10 + 7 * 256 + 30
      // * 65536 = 1967882.
      std::snprintf(b, sizeof(b), "%02u:%02u:%02u", static_cast<unsigned>(v.payload & 0xFF),
                    static_cast<unsigned>((v.payload >> 8) & 0xFF), static_cast<unsigned>((v.payload >> 16) & 0xFF));
      return b;
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    // The three datetime kinds share one text that stops at the second, so an expected text cannot
    // tell them apart.
    case ValueKind::datetime_ns: {
      char d[16];
      date_text_of_day(value_day(v), d, sizeof(d));
      std::snprintf(b, sizeof(b), "%s %02u:%02u:%02u", d, value_hour(v), value_minute(v), value_second(v));
      return b;
    }
    default: return "<kind " + std::to_string(static_cast<int>(v.kind)) + ">";
  }
}

// Evaluates a tree on a row without a page (literals only), from a clean last error.
inline EvalResult run_call(ExprNode* node, RowContext* context = nullptr) {
  // Without this, outcome_text could attach a message left by an earlier call that failed with the
  // same code.
  clear_thread_last_error();
  EvalRow row;
  row.context = context;
  Tree t(node);
  return t.on(row);
}
// Reads the message right after the evaluation, on the same thread, before another run_call clears
// it.
inline std::string run_text(ExprNode* node, RowContext* context = nullptr) {
  return outcome_text(run_call(node, context));
}

}  // namespace zeq::test
