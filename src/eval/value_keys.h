// Value keys: the bytes that stand for a value where rows meet by equal
// values, appended to a caller's key buffer. Two forms:
//  - the group key (group, group/ranges, reduce and pivot): kinds stay apart
//    (a row id 5 is not the number 5, each datetime precision is its own),
//    texts are case-folded unless the key is exact and may hold at most
//    kMaxKeyText bytes before folding;
//    the distinct key (show/unique) is the group key that also takes blobs
//    (their bytes) and texts of any length;
//  - the join key (attach's composite key): a row id is the number of its
//    value, the three datetimes are one instant, texts are always folded.
// In both, numbers of different scale encode alike (1.50 and 1.5), and the
// bytes of two values are equal exactly when the value order of the form
// calls them equal. A blob has no group or join key.
//
// Threads: any; no state.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace zeq {

inline constexpr uint32_t kMaxKeyText = 1024;

// Appends the value's group key at *position; false (the position kept) for a
// blob, a text longer than kMaxKeyText, or when the bytes do not fit.
bool encode_group_key(const Value& value, uint8_t* buffer, uint32_t* position, uint32_t capacity, bool exact);

// Appends the value's distinct key at *position; false (the position kept)
// only when the bytes do not fit, which room for 32 bytes and twice a text's
// or blob's length always avoids.
bool encode_distinct_key(const Value& value, uint8_t* buffer, uint32_t* position, uint32_t capacity, bool exact);

// Appends the value's join key at *length; false for none, a blob, or when
// the bytes (a text's folded bytes included) do not fit.
bool encode_key_value(const Value& value, uint8_t* buffer, uint32_t capacity, uint32_t* length);

}  // namespace zeq
