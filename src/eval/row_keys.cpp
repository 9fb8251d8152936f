/*
 * Evaluates a list of expressions on one row in order and appends the group key of each value to
 * one shared buffer, stopping at the first value that has no key or no room.
 */
#include "eval/row_keys.h"

#include "eval/eval.h"
#include "eval/eval_helpers.h"
#include "eval/value_keys.h"

namespace zeq {

namespace {

bool append_value_of(const ExprNode* expression, const EvalRow* row, uint8_t* buffer, uint32_t* position,
                     uint32_t capacity) {
  const EvalResult r = eval_expr_with_message(expression, row);
  const Value value = r.status.ok() ? r.value : Value{};
  return encode_group_key(value, buffer, position, capacity, is_exact_call(expression));
}

}  // namespace

uint32_t row_key_of_expressions(uint32_t count, const ExprNode* const* expressions, const EvalRow* row, uint8_t* buffer,
                                uint32_t capacity) {
  uint32_t position = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The bytes of earlier values stay in the buffer on this exit, so its contents mean nothing
    // once kNoRowKey is returned.
    if (!append_value_of(expressions[i], row, buffer, &position, capacity)) return kNoRowKey;
  }
  return position;
}

uint32_t row_key_of_sort_keys(uint32_t count, const SortKey* keys, const EvalRow* row, uint8_t* buffer,
                              uint32_t capacity) {
  uint32_t position = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!append_value_of(keys[i].key, row, buffer, &position, capacity)) return kNoRowKey;
  }
  return position;
}

}  // namespace zeq
