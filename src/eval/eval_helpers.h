// Small routines the evaluator and the built-in functions share: UTF-8
// reading at a position, the white-space test, the 1024-byte limit of
// computed texts, the two text rings, text search (exact or folded),
// rounding half to even and the tests for a call of exact.
//
// The rings (one for the evaluator's join and to-string, one for function
// results) are per thread: eight buffers of 4096 bytes each, handed out in
// turn, so a text stays valid on its thread until eight further texts of the
// same ring are made. Whatever must outlive that copies the text. A ring is
// made on its thread's first use; when that fails the ring calls give null and
// the caller reports 40002. No other state; every routine runs on the caller's
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "eval/eval_records.h"

namespace zeq {

inline constexpr size_t kRingBufferBytes = 4096;
inline constexpr size_t kRingBuffers = 8;
inline constexpr size_t kComputedTextLimit = 1024;
inline constexpr uint32_t kNotFound = 0xFFFFFFFF;

// Null when the thread's ring could not be made (nothing recorded).
char* eval_ring_next();
char* function_ring_next();
// The next function-ring buffer that holds none of the given texts (null
// entries are ignored), for a result written while its inputs are still read;
// null as function_ring_next.
char* function_ring_next_apart(const char* a, const char* b = nullptr, const char* c = nullptr);

// The code point at position (below length) and its byte length; a byte that
// starts no complete sequence stands for itself with length 1.
uint32_t decode_utf8_at(size_t length, const char* bytes, size_t position, size_t* char_length);
bool is_white_space(uint32_t code_point);

// True when length <= 1024; else records 10008 with the function's name.
bool text_fits_1024(size_t length, const char* function_name);
// Records 40002 for a text ring that could not be made, and fails with it.
EvalResult text_ring_refused(const char* function_name);

// Byte offset of the first occurrence at or after start, or kNotFound; the
// matched length is the number of text bytes the occurrence covers.
uint32_t find_text(size_t text_length, const char* text, size_t needle_length, const char* needle, size_t start,
                   bool exact, size_t* matched_length);
uint32_t find_text_folded(const char* text, size_t text_length, size_t start, const char* needle, size_t needle_length,
                          size_t* matched_length);

double round_half_even(double x);

// Whether a node, looked through one named-expression node, is a call of exact.
bool is_exact_call(const ExprNode* node);
// Whether the call's first, second or third operand is such a call.
bool call_has_exact_argument(const ExprNode* call);

}  // namespace zeq
