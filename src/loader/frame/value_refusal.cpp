#include "loader/frame/value_refusal.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/decimal64.h"
#include "eval/compare_cast.h"
#include "loader/frame/text_encoding.h"

namespace zeq {
namespace {

constexpr uint64_t kShownBytes = 40;

enum class Why : uint8_t { not_type, digits, range, text_size, blob_size, nested };

bool is_text_type(uint8_t type) { return type >= 4 && type <= 7; }

const char* expected(const ValueRefusal& r, char* scratch, size_t capacity) {
  if (r.is_id != 0) return "a row id (a whole number from 1 to 9007199254740991)";
  switch (r.type) {
    case 1: return "a number";
    case 3: return "a bool (true/false, yes/no, 1/0)";
    case 4:
    case 5:
    case 6:
    case 7: return "UTF-8 text";
    case 8: return "a date (YYYY-MM-DD)";
    case 9: return "a time (HH:MM:SS)";
    case 10:
    case 11:
    case 12: return "a datetime (YYYY-MM-DD HH:MM:SS)";
    case 13: return "a geo-point (POINT(longitude latitude))";
    case 14:
      return r.blob_encoding == 2 ? "hex text (two digits a byte)" : r.blob_encoding == 3 ? "base64 text" : "a blob";
    case 15:
    case 16:
    case 17:
      std::snprintf(scratch, capacity, "a vector of %u numbers ([a, b, ...])", r.type == 16 ? 2048u : 4096u);
      return scratch;
    default: return "a value this column takes";
  }
}

// The significant digits of a number text or integer: from the first
// non-zero digit to the last, before any exponent.
uint32_t significant_digits(const SourceValue& v) {
  char digits[24];
  const char* t = digits;
  size_t n = 0;
  if (v.kind == SourceKind::integer) {
    n = static_cast<size_t>(std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v.integer)));
  } else {
    t = v.data;
    n = static_cast<size_t>(v.length);
  }
  size_t first = SIZE_MAX, last = 0;
  for (size_t k = 0; k < n && t[k] != 'e' && t[k] != 'E'; ++k) {
    if (t[k] >= '1' && t[k] <= '9') {
      if (first == SIZE_MAX) first = k;
      last = k;
    }
  }
  uint32_t count = 0;
  if (first != SIZE_MAX) {
    for (size_t k = first; k <= last; ++k) count += t[k] >= '0' && t[k] <= '9' ? 1 : 0;
  }
  return count;
}

// Why a number column refused a number text or integer: its digits, its
// range, or that it is no number at all.
Why number_reason(const SourceValue& v) {
  if (v.kind == SourceKind::integer) {
    uint64_t magnitude = v.integer < 0 ? 0 - static_cast<uint64_t>(v.integer) : static_cast<uint64_t>(v.integer);
    while (magnitude >= 10000000000000000ull && magnitude % 10 == 0) magnitude /= 10;
    return magnitude >= 10000000000000000ull ? Why::digits : Why::not_type;
  }
  if (v.kind != SourceKind::text || v.data == nullptr) return Why::not_type;
  Decimal64 ignored = 0;
  const uint32_t outcome = parse_number_text(v.length, v.data, &ignored) & 0xFF;
  if (outcome == static_cast<uint32_t>(NumberTextOutcome::too_many_digits)) return Why::digits;
  if (outcome == static_cast<uint32_t>(NumberTextOutcome::out_of_range)) return Why::range;
  return Why::not_type;
}

Why reason_of(const ValueRefusal& r) {
  const SourceValue& v = r.value;
  if (v.nested != 0) return Why::nested;
  const bool bytes = v.kind == SourceKind::text || v.kind == SourceKind::bytes;
  if (r.is_id == 0 && v.nested == 0 && bytes) {
    if (is_text_type(r.type) && v.length > r.text_limit) return Why::text_size;
    if (r.type == 14 && v.length > kCellBlobBytes && r.blob_encoding != 2 && r.blob_encoding != 3) {
      return Why::blob_size;
    }
  }
  if (r.is_id == 0 && r.type == 1 && v.nested == 0) return number_reason(v);
  return Why::not_type;
}

// The value as the source wrote it, quoted: at most kShownBytes bytes, cut
// before a character, control bytes and bytes of no UTF-8 text shown as "?".
void show_value(const SourceValue& v, char* out, size_t capacity) {
  switch (v.kind) {
    case SourceKind::integer: std::snprintf(out, capacity, "\"%lld\"", static_cast<long long>(v.integer)); return;
    case SourceKind::real: std::snprintf(out, capacity, "\"%.17g\"", v.real); return;
    case SourceKind::decimal: {
      // Its digits may run to hundreds of bytes: shown and cut as a text is.
      const Decimal64 number = static_cast<Decimal64>(v.integer);
      char digits[kDecimal64TextCapacity];
      SourceValue text = v;
      text.kind = SourceKind::text;
      text.data = digits;
      text.length = decimal64_format(&number, digits, sizeof digits);
      show_value(text, out, capacity);
      return;
    }
    case SourceKind::text:
    case SourceKind::bytes: break;
    default: std::snprintf(out, capacity, "the value"); return;
  }
  const char* data = v.data != nullptr ? v.data : "";
  const uint64_t length = v.data != nullptr ? v.length : 0;
  uint64_t keep = length < kShownBytes ? length : kShownBytes;
  if (keep < length) {
    while (keep > 0 && (static_cast<uint8_t>(data[keep]) & 0xC0) == 0x80) --keep;
  }
  const bool utf8 = utf8_validate(keep, reinterpret_cast<const uint8_t*>(data)).valid;
  size_t n = 0;
  out[n++] = '"';
  for (uint64_t i = 0; i < keep && n + 5 < capacity; ++i) {
    const uint8_t b = static_cast<uint8_t>(data[i]);
    out[n++] = b < 32 || b == 127 || (!utf8 && b >= 0x80) ? '?' : static_cast<char>(b);
  }
  if (keep < length && n + 5 < capacity) {
    std::memcpy(out + n, "...", 3);
    n += 3;
  }
  out[n++] = '"';
  out[n] = 0;
}

// A message cut by its buffer may end inside a character: the character goes.
void drop_cut_character(char* text, size_t written, size_t capacity) {
  if (written < capacity) return;
  size_t length = std::strlen(text);
  if (length == 0) return;
  size_t lead = length - 1;
  while (lead > 0 && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80) --lead;
  const uint8_t b = static_cast<uint8_t>(text[lead]);
  const size_t need = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (lead + need > length) text[lead] = 0;
}

}  // namespace

void format_value_refusal(char* out, size_t capacity, const ValueRefusal& r) {
  if (out == nullptr || capacity == 0) return;
  char where[48] = {};
  if (r.position > 0) std::snprintf(where, sizeof where, "%s %lld, ", r.place, static_cast<long long>(r.position));
  const char* c = r.column != nullptr ? r.column : "";
  char what[128];
  char shown[kShownBytes + 16];
  char scratch[64];
  char advice[400];
  const Why why = reason_of(r);
  switch (why) {
    case Why::text_size:
      std::snprintf(what, sizeof what, "the value is %llu bytes, over the %u-byte text limit",
                    static_cast<unsigned long long>(r.value.length), r.text_limit);
      break;
    case Why::blob_size:
      std::snprintf(what, sizeof what, "the value is %llu bytes, over the %u-byte blob limit",
                    static_cast<unsigned long long>(r.value.length), kCellBlobBytes);
      break;
    case Why::digits:
      show_value(r.value, shown, sizeof shown);
      std::snprintf(what, sizeof what, "%s has %u significant digits \xe2\x80\x94 a number holds 16 exactly", shown,
                    significant_digits(r.value));
      break;
    case Why::range:
      show_value(r.value, shown, sizeof shown);
      std::snprintf(what, sizeof what, "%s is past the range of a number", shown);
      break;
    case Why::nested:
      std::snprintf(what, sizeof what, "the value is a JSON array or object, which no column takes");
      break;
    case Why::not_type:
      show_value(r.value, shown, sizeof shown);
      std::snprintf(what, sizeof what, "%s is not %s", shown, expected(r, scratch, sizeof scratch));
      break;
  }
  if (why == Why::digits) {
    if (r.column_fixed != 0) {
      std::snprintf(advice, sizeof advice, "round it: zeq import --round %s, or leave the column out: --skip %s", c, c);
    } else {
      std::snprintf(advice, sizeof advice,
                    "round it: zeq import --round %s, keep it as text: --type %s=text, or leave it out: --skip %s", c,
                    c, c);
    }
  } else if (why == Why::nested) {
    std::snprintf(advice, sizeof advice, "leave the column out: zeq import --skip %s", c);
  } else if (why == Why::blob_size || (r.column_fixed != 0 && why == Why::text_size)) {
    std::snprintf(advice, sizeof advice, "shorten the source value, or leave the column out: zeq import --skip %s", c);
  } else if (why == Why::text_size) {
    std::snprintf(advice, sizeof advice,
                  "load the column into a blob: zeq import --blob %s, or leave it out: --skip %s", c, c);
  } else if (r.column_fixed != 0) {
    std::snprintf(advice, sizeof advice,
                  "the table's column keeps its type: leave the column out with zeq import --skip %s", c);
  } else if (is_text_type(r.type) && r.is_id == 0) {
    std::snprintf(advice, sizeof advice,
                  "load the column into a blob: zeq import --blob %s, or leave it out: --skip %s", c, c);
  } else {
    std::snprintf(advice, sizeof advice,
                  "load the column as text: zeq import --type %s=text, or leave it out: --skip %s", c, c);
  }
  const int written = std::snprintf(out, capacity, "%s import: %scolumn \"%s\": %s - import stopped (%s)", r.format,
                                    where, c, what, advice);
  drop_cut_character(out, written < 0 ? 0 : static_cast<size_t>(written), capacity);
}

}  // namespace zeq
