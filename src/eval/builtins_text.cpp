// The text functions: trim, upper, lower, replace, take-before, take-after,
// take-between, split-part, length-of, is-numeric, is-bool and exact.
#include <cmath>
#include <cstring>

#include "core/case_mapping.h"
#include "core/decimal_arith.h"
#include "core/status.h"
#include "core/text_fold.h"
#include "eval/builtins.h"
#include "eval/compare_cast.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"

namespace zeq {
namespace {

// The functions that need a text load their first argument into this struct and test ok, then
// none, before they touch the bytes. Those that cut a text out find byte offsets and pass a range
// of the input on, while case mapping and replace write into a ring buffer. Searches go through
// find_text, which reports the length it matched, and callers step over that length rather than
// the marker's own. A missing marker gives none when cutting, but leaves the text unchanged in
// replace.
struct TextArg {
  EvalResult failure;
  bool ok = true;     // false: return failure
  bool none = false;  // the value is none
  const char* bytes = nullptr;
  size_t length = 0;
};

// An argument that must be a text: none passes, another kind is 11401.
TextArg text_argument(const ExprNode* node, const EvalRow* row) {
  TextArg t;
  if (node == nullptr) {
    t.ok = false;
    t.failure = eval_fail(ErrorCode::internal_error);
    return t;
  }
  const EvalResult a = eval_expr_with_message(node, row);
  if (!a.status.ok()) {
    t.ok = false;
    // Only the status is carried over; the failed result's value is dropped.
    t.failure.status = a.status;
    return t;
  }
  if (a.value.kind == ValueKind::none) {
    t.none = true;
    return t;
  }
  if (a.value.kind != ValueKind::text) {
    t.ok = false;
    t.failure = eval_fail(ErrorCode::type_mismatch);
    return t;
  }
  t.bytes = value_bytes(a.value);
  // The payload of a text is its length in bytes. Null bytes become an empty string of length 0,
  // so callers can add offsets without a null test.
  t.length = t.bytes != nullptr ? static_cast<size_t>(a.value.payload) : 0;
  if (t.bytes == nullptr) t.bytes = "";
  return t;
}

EvalResult none_result() { return eval_ok(Value{}); }

// Needs start <= end <= t.length, since the length is an unsigned difference.
EvalResult slice(const TextArg& t, size_t start, size_t end) { return text_result(t.bytes + start, end - start); }

// Setting bit 5 folds the case, and the narrowing cast makes bytes below 'a' wrap to large values.
// 'A' gives 0, '@' gives 255 and '[' gives 26, so one comparison covers both ends.
constexpr bool ascii_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }

}  // namespace

EvalResult builtin_trim(const ExprNode* call, const EvalRow* row) {
  const TextArg t = text_argument(call->left, row);
  if (!t.ok) return t.failure;
  if (t.none) return none_result();
  size_t start = 0;
  // A text of white space alone takes start to the end, and the second loop then leaves an empty
  // slice.
  while (start < t.length) {
    size_t n = 0;
    if (!is_white_space(decode_utf8_at(t.length, t.bytes, start, &n))) break;
    start += n;
  }
  // Trailing white space: scan forward, remembering where the last non-blank ends.
  size_t end = start;
  for (size_t i = start; i < t.length;) {
    size_t n = 0;
    const uint32_t c = decode_utf8_at(t.length, t.bytes, i, &n);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return slice(t, start, end);
}

// Returns the bytes written, or -1 when the output would pass capacity. Each code point maps to
// one code point, but its encoded length may change, so the input and output offsets move
// separately.
int64_t case_map_text(const char* text, size_t length, bool upper, char* out, size_t capacity) {
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  size_t o = 0;
  size_t i = 0;
  // Eight ASCII bytes at a time: flip bit 5 of the bytes inside the letter range.
  const uint64_t low = upper ? 0x1F1F1F1F1F1F1F1Full : 0x3F3F3F3F3F3F3F3Full;   // 0x80 - 'a' or 0x80 - 'A'
  const uint64_t high = upper ? 0x0505050505050505ull : 0x2525252525252525ull;  // 0x80 - 'z' - 1 or 0x80 - 'Z' - 1
  while (i < length) {
    // Near the end of either buffer the code falls back to single characters, so the eight-byte
    // copy never reads or writes past it.
    if (i + 8 <= length && o + 8 <= capacity) {
      uint64_t w = 0;
      std::memcpy(&w, in + i, 8);
      // One byte outside ASCII sends a single character down the slow path, after which the next
      // eight bytes are tried again.
      if ((w & 0x8080808080808080ull) == 0) {
        // The top bit of each byte ends up set just for letters. For upper, 'a' + 0x1F is 0x80 and
        // sets it, 'z' + 0x05 is 0x7F and leaves it clear in the second sum, and '{' + 0x05 is
        // 0x80 and is ruled out. ASCII bytes are too small for a sum to carry into the next byte.
        const uint64_t letters = ((w + low) & ~(w + high)) & 0x8080808080808080ull;
        // Moves each 0x80 flag to 0x20, the bit that separates the two cases.
        w ^= letters >> 2;
        std::memcpy(out + o, &w, 8);
        i += 8;
        o += 8;
        continue;
      }
    }
    const uint8_t b = in[i];
    if (b < 0x80) {
      if (o == capacity) return -1;
      uint8_t m = b;
      if (ascii_letter(b)) m = upper ? (b & 0xDF) : (b | 0x20);
      out[o++] = static_cast<char>(m);
      ++i;
      continue;
    }
    uint32_t c = 0;
    // Two-byte sequences are decoded in place: C3 A9 gives (3 << 6) | 0x29 = 0xE9. Longer or
    // malformed ones go to decode_utf8_at.
    if (b >= 0xC0 && b <= 0xDF && i + 1 < length && (in[i + 1] & 0xC0) == 0x80) {
      c = (uint32_t{b & 0x1Fu} << 6) | (in[i + 1] & 0x3Fu);
      i += 2;
    } else {
      size_t n = 0;
      c = decode_utf8_at(length, text, i, &n);
      i += n;
    }
    const uint32_t mapped = upper ? upper_case_of(c) : lower_case_of(c);
    // Tested before encoding, so a character is written whole or not at all.
    if (o + utf8_length_of(mapped) > capacity) return -1;
    o += encode_utf8(mapped, out + o);
  }
  return static_cast<int64_t>(o);
}

EvalResult builtin_case_map(const ExprNode* call, const EvalRow* row, bool upper) {
  const TextArg t = text_argument(call->left, row);
  if (!t.ok) return t.failure;
  if (t.none) return none_result();
  // The mapping reads the input while it writes, and the output can grow ahead of it, so the
  // buffer must not overlap the input bytes.
  char* buffer = function_ring_next_apart(t.bytes);
  if (buffer == nullptr) return text_ring_refused(upper ? "upper" : "lower");
  const int64_t n = case_map_text(t.bytes, t.length, upper, buffer, kRingBufferBytes);
  if (n < 0) return builtin_fail(ErrorCode::invalid_value, "upper / lower: the text grows past 4096 bytes");
  // A result that fits the buffer can still be refused by this second limit.
  if (!text_fits_1024(static_cast<size_t>(n), upper ? "upper" : "lower")) return eval_fail(ErrorCode::too_large);
  return text_result(buffer, static_cast<size_t>(n));
}

EvalResult builtin_replace(const ExprNode* call, const EvalRow* row) {
  const TextArg t = text_argument(call->left, row);
  if (!t.ok) return t.failure;
  if (t.none) return none_result();
  const ArgumentResult what = eval_argument(call->right, row);
  if (!what.status.ok()) return pass_on(what.status);
  const ArgumentResult with = eval_argument(call->third, row);
  if (!with.status.ok()) return pass_on(with.status);
  if (what.is_none || with.is_none) return none_result();
  if (what.value.kind != ValueKind::text || with.value.kind != ValueKind::text) {
    return eval_fail(ErrorCode::type_mismatch);
  }
  const char* w = value_bytes(what.value);
  const size_t wn = w != nullptr ? static_cast<size_t>(what.value.payload) : 0;
  // An empty search text leaves the input unchanged; the loop below relies on each match having a
  // length to step over.
  if (wn == 0) return text_result(t.bytes, t.length);
  const char* r = value_bytes(with.value);
  const size_t rn = r != nullptr ? static_cast<size_t>(with.value.payload) : 0;
  // Exactness comes from the text or the search argument; the replacement has no say in it.
  const bool exact = is_exact_call(call->left) || is_exact_call(call->right) || fold_free_marker(w, wn);
  const bool all = (call->flags & 1) != 0;

  // Taken after all three arguments are evaluated, and kept apart from their bytes because put
  // copies from the text and the replacement with memcpy.
  char* buffer = function_ring_next_apart(t.bytes, w, r);
  if (buffer == nullptr) return text_ring_refused("replace");
  size_t o = 0;
  // Copies no more than the room left, so an oversized result cannot run past the buffer.
  auto put = [&](const char* bytes, size_t n) {
    const size_t room = kRingBufferBytes - o;
    if (n > room) n = room;
    if (n > 0) std::memcpy(buffer + o, bytes, n);
    o += n;
  };
  size_t from = 0;
  // With all set, replacing "an" by "o" in "banana" matches at 1 and 3, and the tail "a" completes
  // "booa". The search resumes in the input, so text that was put in is never searched again.
  while (from <= t.length) {
    size_t matched = 0;
    const uint32_t at = find_text(t.length, t.bytes, wn, w, from, exact, &matched);
    if (at == kNotFound) break;
    put(t.bytes + from, at - from);
    put(r, rn);
    from = at + matched;
    if (!all) break;
  }
  put(t.bytes + from, t.length - from);
  if (!text_fits_1024(o, "replace")) return eval_fail(ErrorCode::too_large);
  return text_result(buffer, o);
}

EvalResult builtin_take(const ExprNode* call, const EvalRow* row, bool after) {
  const TextArg t = text_argument(call->left, row);
  if (!t.ok) return t.failure;
  if (t.none) return none_result();
  const TextArg m = text_argument(call->right, row);
  if (!m.ok) return m.failure;
  if (m.none || m.length == 0) return none_result();
  size_t matched = 0;
  const bool exact = call_has_exact_argument(call) || fold_free_marker(m.bytes, m.length);
  const uint32_t at = find_text(t.length, t.bytes, m.length, m.bytes, 0, exact, &matched);
  if (at == kNotFound) return none_result();
  // For "key=value" and the marker "=", at is 3 and matched is 1: before gives "key", after gives
  // "value".
  return after ? slice(t, at + matched, t.length) : slice(t, 0, at);
}

EvalResult builtin_take_between(const ExprNode* call, const EvalRow* row) {
  const TextArg t = text_argument(call->left, row);
  if (!t.ok) return t.failure;
  if (t.none) return none_result();
  const ArgumentResult open = eval_argument(call->right, row);
  if (!open.status.ok()) return pass_on(open.status);
  const ArgumentResult close = eval_argument(call->third, row);
  if (!close.status.ok()) return pass_on(close.status);
  // A failure in either marker comes before none, and none comes before a type mismatch in the
  // other one.
  if (open.is_none || close.is_none) return none_result();
  if (open.value.kind != ValueKind::text || close.value.kind != ValueKind::text) {
    return eval_fail(ErrorCode::type_mismatch);
  }
  const char* ob = value_bytes(open.value);
  const char* cb = value_bytes(close.value);
  const size_t on = ob != nullptr ? static_cast<size_t>(open.value.payload) : 0;
  const size_t cn = cb != nullptr ? static_cast<size_t>(close.value.payload) : 0;
  if (on == 0 || cn == 0) return none_result();
  const bool exact = call_has_exact_argument(call);
  size_t om = 0;
  const uint32_t o = find_text(t.length, t.bytes, on, ob, 0, exact || fold_free_marker(ob, on), &om);
  if (o == kNotFound) return none_result();
  size_t cm = 0;
  // The search starts behind the opening marker, so both markers may be the same: "a|b|c" with "|"
  // twice finds 1 and 3 and gives "b". Markers side by side give an empty text, not none. Each
  // marker is judged fold-free on its own.
  const uint32_t c = find_text(t.length, t.bytes, cn, cb, o + om, exact || fold_free_marker(cb, cn), &cm);
  if (c == kNotFound) return none_result();
  return slice(t, o + om, c);
}

EvalResult builtin_split_part(const ExprNode* call, const EvalRow* row) {
  const TextArg t = text_argument(call->left, row);
  if (!t.ok) return t.failure;
  if (t.none) return none_result();
  const ArgumentResult sep = eval_argument(call->right, row);
  if (!sep.status.ok()) return pass_on(sep.status);
  const ArgumentResult nth = eval_argument(call->third, row);
  if (!nth.status.ok()) return pass_on(nth.status);
  if (sep.is_none || nth.is_none) return none_result();
  Decimal64 nd = 0;
  if (sep.value.kind != ValueKind::text || !number_argument(nth.value, &nd)) {
    return eval_fail(ErrorCode::type_mismatch);
  }
  const double n = round_half_even(decimal64_to_double(&nd));
  const char* sb = value_bytes(sep.value);
  const size_t sn = sb != nullptr ? static_cast<size_t>(sep.value.payload) : 0;
  // The negated test also turns away NaN, so a part number must round to 1 or more.
  if (!(n >= 1) || sn == 0) return none_result();
  const bool exact = call_has_exact_argument(call) || fold_free_marker(sb, sn);
  size_t start = 0;
  // Each pass steps over one separator or leaves with none, so a huge n stops when the separators
  // run out. For "a,b,c" and n = 2, start becomes 2 and the next separator is at 3, giving "b"; n
  // = 4 gives none.
  for (double k = 1; k < n; k += 1) {
    size_t matched = 0;
    const uint32_t at = find_text(t.length, t.bytes, sn, sb, start, exact, &matched);
    if (at == kNotFound) return none_result();
    start = at + matched;
  }
  size_t matched = 0;
  const uint32_t end = find_text(t.length, t.bytes, sn, sb, start, exact, &matched);
  // The last part has no separator after it and runs to the end; it is empty when the text ends
  // with a separator.
  return slice(t, start, end == kNotFound ? t.length : end);
}

EvalResult builtin_length_of(const ExprNode* call, const EvalRow* row) {
  const TextArg t = text_argument(call->left, row);
  if (!t.ok) return t.failure;
  if (t.none) return none_result();
  uint64_t count = 0;
  // Counts decoded characters, not bytes: ASCII bytes count directly, and a two-byte letter adds
  // one.
  for (size_t i = 0; i < t.length; ++count) {
    const auto b = static_cast<uint8_t>(t.bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    decode_utf8_at(t.length, t.bytes, i, &n);
    i += n;
  }
  return eval_ok(number_value(decimal_from_u64(count)));
}

namespace {

// Accepts an optional sign and digits with at most one point, with a digit on at least one side:
// "-.5" and "5." have the right shape, while ".", "+", "1e5" and " 5" do not.
bool numeric_text(const char* s, size_t n) {
  size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t body = i;
  size_t digits_before = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits_before;
  if (i < n && s[i] == '.') {
    ++i;
    size_t digits_after = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits_after;
    if (digits_before == 0 && digits_after == 0) return false;
  } else if (digits_before == 0) {
    return false;
  }
  if (i != n || i == body) return false;
  Decimal64 d = 0;
  // The shape alone is not enough; parse_number_text must also read the text as a number.
  return parse_number_text(n, s, &d) == static_cast<uint32_t>(NumberTextOutcome::number);
}

}  // namespace

EvalResult builtin_is_numeric(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  switch (a.value.kind) {
    case ValueKind::row_id:
    case ValueKind::number: return eval_bool(true);
    case ValueKind::text: {
      const char* s = value_bytes(a.value);
      const size_t n = s != nullptr ? static_cast<size_t>(a.value.payload) : 0;
      return eval_bool(n > 0 && numeric_text(s, n));
    }
    // None lands here too and answers false rather than none.
    default: return eval_bool(false);
  }
}

EvalResult builtin_is_bool(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  switch (a.value.kind) {
    case ValueKind::row_id:
    // Any number counts, whatever its value, whereas a text must be one of six words. The number 2
    // is accepted and the text "2" is not.
    case ValueKind::number:
    case ValueKind::boolean: return eval_bool(true);
    case ValueKind::text: {
      const char* s = value_bytes(a.value);
      const size_t n = s != nullptr ? static_cast<size_t>(a.value.payload) : 0;
      static const char* const kWords[] = {"true", "false", "yes", "no", "1", "0"};
      for (const char* w : kWords) {
        if (ascii_fold_equal(s, n, w, std::strlen(w))) return eval_bool(true);
      }
      return eval_bool(false);
    }
    default: return eval_bool(false);
  }
}

// The value comes back as the same text. Exact matching is decided elsewhere in this code by
// looking at the call node, as builtin_replace does with is_exact_call, so nothing in the value
// marks it.
EvalResult builtin_exact(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult a = eval_argument(call->left, row);
  if (!a.status.ok()) return pass_on(a.status);
  if (a.is_none) return none_result();
  if (a.value.kind != ValueKind::text) return eval_fail(ErrorCode::type_mismatch);
  Value v = a.value;
  // Cleared on the copy, so the returned value does not carry the argument's ownership mark.
  v.owned = 0;
  return eval_ok(v);
}

}  // namespace zeq
