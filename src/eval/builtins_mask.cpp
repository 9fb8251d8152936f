// mask/stars and mask/stable: hide a text, or its part before, after or
// between markers, behind stars or behind a stable pseudonym of the same
// shape.
//
// mask/stable is a display pseudonym, not a protection: the stream is a
// public function of the hidden bytes and the database's seed, so anyone who
// can run masks on the same database can find a low-entropy value (a name, a
// PIN, a postcode) by masking guesses and comparing. It keeps equal values
// equal for counting and grouping by eye; it does not keep them secret.
#include <cstring>

#include "core/case_mapping.h"
#include "core/status.h"
#include "eval/builtins.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"

namespace zeq {
namespace {

// These two constants decide every pseudonym a database shows: changing
// either changes what every existing database displays. Never change them.
constexpr uint64_t kMaskStableConstant = 0x5A45515F4D41534Bull;  // "ZEQ_MASK"
constexpr uint64_t kMaskFallbackSeed = 0x7A65712D70736575ull;    // "zeq-pseu"

constexpr uint64_t kSplitMixIncrement = 0x9E3779B97F4A7C15ull;

uint64_t splitmix_mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Range {
  size_t start;
  size_t end;
};

// The marker's text, or null (with n 0) when it failed, is none, not a text or empty.
const char* marker_text(const ExprNode* node, const EvalRow* row, size_t* n) {
  *n = 0;
  if (node == nullptr) return nullptr;
  // A marker that fails only widens the hidden part; its message must not linger.
  const ThreadLastError saved = thread_last_error();
  const ArgumentResult a = eval_argument(node, row);
  thread_last_error() = saved;
  if (!a.status.ok() || a.value.kind != ValueKind::text) return nullptr;
  const char* s = value_bytes(a.value);
  if (s == nullptr || a.value.payload == 0) return nullptr;
  *n = static_cast<size_t>(a.value.payload);
  return s;
}

Range hidden_range(const ExprNode* call, const EvalRow* row, const char* text, size_t length) {
  const Range whole{0, length};
  const uint32_t part = call->flags & 6;
  if (part == 0) return whole;
  const bool exact = call_has_exact_argument(call);
  size_t on = 0;
  const char* open = marker_text(call->right, row, &on);
  if (open == nullptr) return whole;
  size_t om = 0;
  const uint32_t o = find_text(length, text, on, open, 0, exact, &om);
  if (part == 2) return o == kNotFound ? whole : Range{0, o};
  if (part == 4) return o == kNotFound ? whole : Range{o + om, length};
  size_t cn = 0;
  const char* close = marker_text(call->third, row, &cn);
  if (close == nullptr || o == kNotFound) return whole;
  size_t cm = 0;
  const uint32_t c = find_text(length, text, cn, close, o + om, exact, &cm);
  if (c == kNotFound) return whole;
  return Range{o + om, c};
}

uint32_t pseudonym_char(uint32_t c, uint64_t s) {
  if (c >= '0' && c <= '9') return '0' + static_cast<uint32_t>(s % 10);
  if (c >= 'A' && c <= 'Z') return 'A' + static_cast<uint32_t>(s % 26);
  if (c >= 'a' && c <= 'z') return 'a' + static_cast<uint32_t>(s % 26);
  if (c >= 0x410 && c <= 0x42F) return 0x410 + static_cast<uint32_t>(s & 31);
  if (c >= 0x430 && c <= 0x44F) return 0x430 + static_cast<uint32_t>(s & 31);
  return c;
}

}  // namespace

EvalResult builtin_mask(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  if (a.is_none) return eval_ok(Value{});
  if (a.value.kind != ValueKind::text) return eval_fail(ErrorCode::type_mismatch);
  const char* text = value_bytes(a.value);
  const size_t length = text != nullptr ? static_cast<size_t>(a.value.payload) : 0;
  if (text == nullptr) text = "";
  const Range hide = hidden_range(call, row, text, length);
  const bool stable = (call->flags & 1) != 0;

  uint64_t s = 0;
  if (stable) {
    const uint64_t seed = row->context != nullptr ? row->context->seed : kMaskFallbackSeed;
    s = splitmix_mix((seed ^ kMaskStableConstant) + kSplitMixIncrement);
    for (size_t i = hide.start; i < hide.end; ++i) {
      s = splitmix_mix((s ^ static_cast<uint8_t>(text[i])) + kSplitMixIncrement);
    }
  }
  char* out = function_ring_next_apart(text);
  if (out == nullptr) return text_ring_refused("mask");
  size_t o = 0;
  for (size_t i = 0; i < length;) {
    size_t n = 0;
    uint32_t c = decode_utf8_at(length, text, i, &n);
    if (i >= hide.start && i < hide.end) {
      if (stable) {
        s = splitmix_mix(s + kSplitMixIncrement);
        c = pseudonym_char(c, s);
      } else {
        c = '*';
      }
    }
    i += n;
    if (o + utf8_length_of(c) <= kRingBufferBytes) o += encode_utf8(c, out + o);
  }
  return text_result(out, o);
}

}  // namespace zeq
