// Row keys: the bytes that stand for a row's values under a list of
// expressions, so that rows meet where all their values are equal. Each
// value is appended with the group key encoding (value_keys.h): numbers of
// different scale meet, texts are case-folded unless the expression is an
// exact call. An expression that fails to evaluate on the row (its message
// written) counts as none, so such rows meet under none.
//
// Threads: any; the caller owns the buffer.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "eval/eval_records.h"

namespace zeq {

// The answer when a value has no key (a blob, a text longer than
// kMaxKeyText) or the key does not fit the capacity.
inline constexpr uint32_t kNoRowKey = 0xFFFFFFFFu;

// The key of the expressions on the row, written into buffer; its length,
// or kNoRowKey. No expressions give the empty key.
uint32_t row_key_of_expressions(uint32_t count, const ExprNode* const* expressions, const EvalRow* row, uint8_t* buffer,
                                uint32_t capacity);

// The same over the expressions of sort keys (their direction plays no part).
uint32_t row_key_of_sort_keys(uint32_t count, const SortKey* keys, const EvalRow* row, uint8_t* buffer,
                              uint32_t capacity);

}  // namespace zeq
