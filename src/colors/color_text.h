// Text tests of the colour rules, folded with the engine's case folding
// (core/text_fold.h): equality, and `like` patterns whose only wildcard is
// "%" (any run of characters, also none; no escape).
//
// `color_like` takes time linear in the text and the pattern together: the
// pattern's pieces between "%" are matched leftmost-first, each found by a
// rolling hash over folded code points, so no input backtracks. Pure
// functions over the caller's bytes; nothing allocates.
#pragma once

#include <cstdint>

namespace zeq {

bool color_text_equal(const char* a, uint64_t a_length, const char* b, uint64_t b_length);

bool color_like(const char* text, uint64_t text_length, const char* pattern, uint64_t pattern_length);

// The folded code points `color_like` compared while matching: a measure of
// its work for tests (a counter per thread, only ever increased).
uint64_t color_like_steps();

}  // namespace zeq
