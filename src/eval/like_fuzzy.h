// Like matching with typos: a text against a pattern whose only wildcard is
// "%" (any run of characters), accepting up to three typing errors (a wrong,
// missing or extra character, or two neighbours swapped) where "%" costs
// nothing. Letter case is folded unless exact.
//
// Pure and allocation-free (the pattern and three distance rows live on the
// stack); safe from any thread. The caller has checked its arguments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr size_t kLikePatternMax = 255;

// typos 0..3; a pattern of at most 255 characters. With typos 0 it is the
// plain wildcard match.
bool like_fuzzy_match(size_t subject_length, const char* subject, size_t pattern_length, const char* pattern,
                      uint32_t typos, bool exact);

// How the last call on this thread ended, for measuring the quick rejects.
enum class LikeFuzzyPath : uint8_t { quick_reject = 0, plain_match = 1, rows = 2 };
LikeFuzzyPath like_fuzzy_last_path();

}  // namespace zeq
