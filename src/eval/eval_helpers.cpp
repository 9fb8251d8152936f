/*
 * Supplies the evaluator with text buffers, UTF-8 decoding and search, rounding and tests on call
 * nodes. The two rings are the only state kept here, one block per thread and ring type, and each
 * request moves that ring on by one buffer. Folded search decodes both texts and compares folded
 * code points, while exact search compares bytes. Failures of size or memory go into the thread's
 * last error, but a ring request itself only gives null, so its caller has to report that.
 */
#include "eval/eval_helpers.h"

#include <cmath>
#include <cstring>

#include "core/text_fold.h"
#include "core/thread_scratch.h"

namespace zeq {
namespace {

// next is the index of the buffer to hand out next and stays below kRingBuffers: after buffer 7 it
// returns to 0. Buffers are not cleared between uses.
struct TextRing {
  char buffers[kRingBuffers][kRingBufferBytes];
  uint32_t next = 0;
};
// Two types, so that each ring is a scratch block of its own.
struct EvalTextRing : TextRing {};
struct FunctionTextRing : TextRing {};

char* ring_next(TextRing* ring) {
  if (ring == nullptr) return nullptr;
  char* b = ring->buffers[ring->next];
  ring->next = (ring->next + 1) % kRingBuffers;
  return b;
}

// Folded code point of the character at i; advances i.
uint32_t folded_at(const char* text, size_t length, size_t* i) {
  size_t n = 0;
  // A decode that reports zero bytes still moves i by one, so the search loops always make
  // progress.
  const uint32_t c = decode_utf8_char(text + *i, length - *i, &n);
  *i += n == 0 ? 1 : n;
  return fold_char(c);
}

}  // namespace

char* eval_ring_next() { return ring_next(thread_scratch<EvalTextRing>()); }

char* function_ring_next() { return ring_next(thread_scratch<FunctionTextRing>()); }

// Only the start of each text is tested against a buffer. Every buffer passed over has also used
// its turn, which brings the reuse of older texts closer.
char* function_ring_next_apart(const char* a, const char* b, const char* c) {
  auto inside = [](const char* buffer, const char* p) {
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    // Compared as integers because the texts may lie outside the ring, where ordering raw pointers
    // is not defined.
    const auto at = reinterpret_cast<uintptr_t>(p);
    return p != nullptr && at >= start && at - start < kRingBufferBytes;
  };
  // Three texts hold at most three of the eight buffers.
  char* buffer = function_ring_next();
  if (buffer == nullptr) return nullptr;
  while (inside(buffer, a) || inside(buffer, b) || inside(buffer, c)) buffer = function_ring_next();
  return buffer;
}

// For example, bytes C3 A9 give (3 << 6) | 0x29 = 233 with length 2. At or past the end both the
// result and the length are 0, so a loop advancing by the length must test for the end itself.
uint32_t decode_utf8_at(size_t length, const char* bytes, size_t position, size_t* char_length) {
  *char_length = 1;
  if (bytes == nullptr || position >= length) {
    *char_length = 0;
    return 0;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(bytes) + position;
  const size_t left = length - position;
  const uint8_t b = p[0];
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // falls through to the single-byte return.
  auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  if (b < 0x80) return b;
  if (b >= 0xC0 && b <= 0xDF && cont(1)) {
    *char_length = 2;
    return (uint32_t{b & 0x1Fu} << 6) | (p[1] & 0x3Fu);
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    *char_length = 3;
    return (uint32_t{b & 0x0Fu} << 12) | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
  }
  if (b >= 0xF0 && b <= 0xF7 && cont(1) && cont(2) && cont(3)) {
    *char_length = 4;
    return (uint32_t{b & 0x07u} << 18) | (uint32_t{p[1] & 0x3Fu} << 12) | (uint32_t{p[2] & 0x3Fu} << 6) |
           (p[3] & 0x3Fu);
  }
  return b;
}

bool is_white_space(uint32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160 || c == 5760 || (c >= 8192 && c <= 8202) || c == 8232 ||
         c == 8233 || c == 8239 || c == 8287 || c == 12288 || c == 65279;
}

// On false only the error is recorded; the caller still has to return its own failure.
bool text_fits_1024(size_t length, const char* function_name) {
  if (length <= kComputedTextLimit) return true;
  record_thread_error(ErrorCode::too_large,
                      "%s: the text would be longer than 1024 bytes; longer content belongs in a blob", function_name);
  return false;
}

EvalResult text_ring_refused(const char* function_name) {
  record_thread_error(ErrorCode::out_of_memory, "%s: out of memory for the thread's text buffers", function_name);
  return eval_fail(ErrorCode::out_of_memory);
}

// Tries a match at each character start. The matched length is measured in the text, since
// characters that fold alike can differ in byte length. An empty needle matches at start, even at
// the very end of the text.
uint32_t find_text_folded(const char* text, size_t text_length, size_t start, const char* needle, size_t needle_length,
                          size_t* matched_length) {
  *matched_length = 0;
  if (text == nullptr || needle == nullptr || start > text_length) return kNotFound;
  size_t at = start;
  while (true) {
    size_t i = at, j = 0;
    bool match = true;
    while (j < needle_length) {
      if (i >= text_length) {
        match = false;
        break;
      }
      if (folded_at(text, text_length, &i) != folded_at(needle, needle_length, &j)) {
        match = false;
        break;
      }
    }
    if (match) {
      *matched_length = i - at;
      return static_cast<uint32_t>(at);
    }
    if (at >= text_length) return kNotFound;
    size_t n = 0;
    decode_utf8_char(text + at, text_length - at, &n);
    at += n == 0 ? 1 : n;
  }
}

uint32_t find_text(size_t text_length, const char* text, size_t needle_length, const char* needle, size_t start,
                   bool exact, size_t* matched_length) {
  *matched_length = 0;
  if (needle_length == 0) return static_cast<uint32_t>(start);
  if (!exact) return find_text_folded(text, text_length, start, needle, needle_length, matched_length);
  // The needle is compared with the text length first, so the subtraction after it cannot wrap.
  if (text == nullptr || needle == nullptr || needle_length > text_length || start > text_length - needle_length) {
    return kNotFound;
  }
  for (size_t i = start; i + needle_length <= text_length; ++i) {
    if (std::memcmp(text + i, needle, needle_length) == 0) {
      *matched_length = needle_length;
      return static_cast<uint32_t>(i);
    }
  }
  return kNotFound;
}

// 2.5 has floor 2, which is even, and gives 2; 3.5 gives 4; -2.5 has the odd floor -3 and gives
// -2. NaN fails both comparisons and stays NaN.
double round_half_even(double x) {
  const double r = std::floor(x);
  const double d = x - r;
  if (d < 0.5) return r;
  if (d > 0.5) return r + 1;
  return std::fmod(r, 2.0) == 0 ? r : r + 1;
}

bool is_exact_call(const ExprNode* node) {
  // The wrapped expression may be null, hence the second null test below.
  if (node != nullptr && node->kind == NodeKind::named) node = node->left;
  return node != nullptr && node->kind == NodeKind::call &&
         node->function == static_cast<uint16_t>(BuiltinFunction::exact);
}

bool call_has_exact_argument(const ExprNode* call) {
  if (call == nullptr) return false;
  return is_exact_call(call->left) || is_exact_call(call->right) || is_exact_call(call->third);
}

}  // namespace zeq
