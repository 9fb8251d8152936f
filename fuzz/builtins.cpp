// Built-in calls with random function ids, refinements and argument values of
// every kind: no crash, no sanitizer report, text results within their
// limits. Beside it, like with typos against a plain, unbounded edit distance.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/expr_builders.h"
#include "core/expr_node.h"
#include "core/status.h"
#include "core/text_fold.h"
#include "eval/builtins.h"
#include "eval/eval.h"
#include "eval/like_fuzzy.h"

namespace {

using namespace zeq;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint64_t word() {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
    return w;
  }
  // Up to `max` bytes of the input as a text.
  std::pair<const char*, size_t> bytes(size_t max) {
    size_t n = byte();
    n = (n * 17) % (max + 1);
    if (n > size - at) n = size - at;
    const char* p = reinterpret_cast<const char*>(data + at);
    at += n;
    return {p, n};
  }
};

Value random_value(Reader& r) {
  Value v;
  const uint8_t kind = r.byte() % 13;
  v.kind = static_cast<ValueKind>(kind);
  switch (v.kind) {
    case ValueKind::none: break;
    case ValueKind::text:
    case ValueKind::blob: {
      const auto [p, n] = r.bytes(2100);
      v.payload = n;
      value_set_bytes(v, p);
      break;
    }
    case ValueKind::boolean: v.payload = r.byte() & 1; break;
    case ValueKind::date:
      v.payload = static_cast<uint32_t>(2440588 + static_cast<int32_t>(r.word() % 4000000) - 2000000);
      break;
    case ValueKind::time:
      v.payload = r.byte() % 26 | uint64_t{r.byte() % 61u} << 8 | uint64_t{r.byte() % 61u} << 16;
      break;
    case ValueKind::interval: {
      static const int64_t kSteps[] = {0, 1, 1000000000, 900000000000, 3600000000000, 86400000000000, -5, 7};
      const uint8_t pick = r.byte();
      v.payload = pick < 200 ? static_cast<uint64_t>(kSteps[pick % 8]) : r.word();
      break;
    }
    default:
      v.payload = r.word();
      v.data = r.word();
      if (v.kind == ValueKind::datetime || v.kind == ValueKind::datetime_ms || v.kind == ValueKind::datetime_ns) {
        v.payload = (v.payload & 0x00FFFFFF00000000ull) | static_cast<uint32_t>(2440588 + (v.payload % 2000000));
      }
      if (v.kind == ValueKind::number && (r.byte() & 1)) {
        // Small canonical numbers as well as arbitrary words.
        v.payload = decimal64_from_parts(r.byte() & 1, r.word() % 100000, static_cast<int32_t>(r.byte() % 12) - 6);
      }
      break;
  }
  return v;
}

int plain_distance(const std::vector<uint32_t>& s, const std::vector<uint32_t>& p) {
  constexpr uint32_t kW = 0xFFFFFFFFu;
  const size_t n = p.size();
  std::vector<std::vector<int>> d(s.size() + 1, std::vector<int>(n + 1, 0));
  for (size_t k = 1; k <= n; ++k) d[0][k] = d[0][k - 1] + (p[k - 1] == kW ? 0 : 1);
  for (size_t i = 1; i <= s.size(); ++i) {
    d[i][0] = static_cast<int>(i);
    for (size_t k = 1; k <= n; ++k) {
      const uint32_t c = p[k - 1], f = s[i - 1];
      if (c == kW) {
        d[i][k] = std::min(d[i][k - 1], d[i - 1][k]);
        continue;
      }
      int best = std::min({d[i - 1][k - 1] + (c != f), d[i - 1][k] + 1, d[i][k - 1] + 1});
      if (i >= 2 && k >= 2 && c != f && p[k - 2] != kW && s[i - 2] == c && f == p[k - 2]) {
        best = std::min(best, d[i - 2][k - 2] + 1);
      }
      d[i][k] = best;
    }
  }
  return d[s.size()][n];
}

std::vector<uint32_t> chars_of(const char* t, size_t n, bool exact, bool pattern) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n;) {
    const uint32_t c = like_decode_char(n, t, &i);
    if (pattern && c == '%') {
      if (out.empty() || out.back() != 0xFFFFFFFFu) out.push_back(0xFFFFFFFFu);
      continue;
    }
    out.push_back(exact ? c : fold_char(c));
  }
  return out;
}

void check_like(Reader& r) {
  const auto [s, sn] = r.bytes(40);
  const auto [p, pn] = r.bytes(24);
  const uint32_t typos = r.byte() % 4;
  const bool exact = r.byte() & 1;
  const bool got = like_fuzzy_match(sn, s, pn, p, typos, exact);
  const bool want = plain_distance(chars_of(s, sn, exact, false), chars_of(p, pn, exact, true)) <=
                    static_cast<int>(typos);
  if (got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  set_thread_session_offset(static_cast<int32_t>(r.byte() % 7) * 240 - 720);
  check_like(r);
  const uint16_t id = r.byte() % 46;
  const uint8_t f = r.byte();
  const uint32_t flags = f < 128 ? f % 8 : r.byte();
  Value args[4];
  for (Value& a : args) a = random_value(r);
  ExprNode* call = new_call_node_ex(id, new_literal_node(args[0]), r.byte() % 4 ? new_literal_node(args[1]) : nullptr,
                                    r.byte() % 4 ? new_literal_node(args[2]) : nullptr, flags);
  if (call == nullptr) return 0;
  if (r.byte() & 1) {
    ExprNode* list[4] = {new_literal_node(args[0]), new_literal_node(args[1]), new_literal_node(args[2]),
                         new_literal_node(args[3])};
    const uint64_t count = 3 + (r.byte() & 1);
    ExprNode* finance = new_call_node_list(id, count, list);
    for (uint64_t i = finance != nullptr ? count : 0; i < 4; ++i) free_expr_tree(list[i]);
    if (finance != nullptr) {
      free_expr_tree(call);
      call = finance;
    }
  }
  std::vector<Value> corners;
  for (int i = r.byte() % 8; i > 0; --i) {
    Value g;
    g.kind = ValueKind::geo_point;
    g.payload = std::bit_cast<uint64_t>(static_cast<double>(static_cast<int8_t>(r.byte())));
    g.data = std::bit_cast<uint64_t>(static_cast<double>(static_cast<int8_t>(r.byte())));
    corners.push_back(g);
  }
  if (!corners.empty()) node_append_values(call, corners.size(), corners.data(), false);

  RowContext context;
  context.seed = r.word();
  EvalRow row;
  row.context = (r.byte() & 1) ? &context : nullptr;
  clear_thread_last_error();
  const EvalResult result = eval_expr_with_message(call, &row);
  if (result.status.ok() && result.value.kind == ValueKind::text) {
    const size_t n = static_cast<size_t>(result.value.payload);
    const auto fn = static_cast<BuiltinFunction>(id);
    const auto* bytes = reinterpret_cast<const uint8_t*>(value_bytes(result.value));
    const bool borrowed = bytes >= data && bytes <= data + size;  // a slice, or replace's unchanged text
    const bool computed = !borrowed && (fn == BuiltinFunction::upper || fn == BuiltinFunction::lower ||
                                        fn == BuiltinFunction::replace);
    if (n > 4096 || (computed && n > 1024)) std::abort();
    volatile char sink = 0;
    for (size_t i = 0; i < n; ++i) sink = sink + value_bytes(result.value)[i];
  }
  if (std::strlen(thread_last_error().message) > 255) std::abort();
  free_expr_tree(call);
  return 0;
}
