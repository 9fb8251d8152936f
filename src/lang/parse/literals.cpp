// Literal tokens into literal nodes. Values are checked here, not in the lexer:
// 16 significant digits and the decimal64 range of numbers, escapes, blob
// digits and size, calendar dates, zone offsets and the interval range.
#include <bit>
#include <cstring>

#include "core/ast_alloc.h"
#include "core/civil_time.h"
#include "core/expr_builders.h"
#include "lang/parse/literals.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// Turns the parser's current token into a literal node or a bare value. The single-token node
// readers share one path: check the text, build a Value, wrap it through literal_or_fail, and call
// parser_advance last, so a failed reader has not advanced past its token. Because the token is
// held by reference to p->current, its text has to be used before that advance. A geo-point spans
// several tokens and advances as it goes. Pattern literals come back as values without a node but
// reuse the string, date and time code of the node readers.
const char kIntPrecision[] =
    "integer literal wider than 16 significant digits — number is Decimal64 (16 exact digits); store such keys as text";
const char kDecimalPrecision[] =
    "a number literal with more than 16 significant digits — number is Decimal64 (16 exact digits); round it yourself, "
    "or keep it as text";
const char kNumberRange[] =
    "a number literal past the range of a number (about 1e-398 .. 9.99e384) — it would become infinite or zero; keep "
    "it as text";
const char kGeoNotCondition[] =
    "expected a number (geo coordinates / radius): a [ among values opens a geo-point [latitude, longitude]; to count "
    "the rows that match a condition, filter first: where [x = none] reduce [n: count()]";
const char kNumberTooLong[] = "numeric literal too long (max 127 characters)";
const char kBadEscape[] = "malformed escape in string literal — \\x needs two hex digits";
const char kBlobOdd[] = "x\"…\": two hex digits a byte - the count of digits is odd";
const char kBlobTooLarge[] = "x\"…\": a blob holds at most 8190 bytes";
const char kBlobDigit[] = "x\"…\": only hex digits 0-9, a-f or A-F stand between the quotes, two a byte";
const char kIntervalTooLarge[] = "an interval holds at most 106751 days (about 292 years): its unit is a nanosecond";

// Both limits count source characters: the string limit applies before escapes are decoded, and
// the blob limit is two digits for each of 8190 bytes.
constexpr size_t kMaxStringContent = 65535;
constexpr size_t kMaxBlobDigits = 16380;
constexpr int64_t kSecondsPerDay = 86400;

// A length of zero or below becomes 0, so the cast cannot turn a negative length into a huge size.
size_t token_size(const LexToken& t) { return t.length > 0 ? static_cast<size_t>(t.length) : 0; }

// Takes over v: when no node can be made its bytes are freed here, so callers just return null and
// must not free the value again.
ExprNode* literal_or_fail(Parser* p, Value v) {
  ExprNode* node = new_literal_node(v);
  if (!node) {
    free_values(1, &v);
    parser_out_of_memory(p);
  }
  return node;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fields must already be checked; callers pass what parse_date_text accepted.
Value date_value(uint16_t y, uint8_t m, uint8_t d) {
  Value v;
  v.kind = ValueKind::date;
  v.payload = static_cast<uint32_t>(julian_day_of(y, m, d));
  return v;
}

// One byte a field, hour lowest: 13:05:09 packs to 13 + 5 * 256 + 9 * 65536 = 591117.
// parse_datetime_literal uses the same order, shifted up by 32 bits.
Value time_value(uint8_t h, uint8_t m, uint8_t s) {
  Value v;
  v.kind = ValueKind::time;
  v.payload = uint64_t{h} | (uint64_t{m} << 8) | (uint64_t{s} << 16);
  return v;
}

}  // namespace

// Keeps the bit patterns of the doubles, so the reverse cast gives both coordinates back exactly.
Value geo_point_value(double latitude, double longitude) {
  Value v;
  v.kind = ValueKind::geo_point;
  v.payload = std::bit_cast<uint64_t>(latitude);
  v.data = std::bit_cast<uint64_t>(longitude);
  return v;
}

// Recognizes the nodes made by parse_decimal_literal, whose digits sit in the node name while the
// value carries just its kind.
bool is_text_number_literal(const ExprNode* node) {
  return node && node->kind == NodeKind::literal && node->value.kind == ValueKind::number && node->name_length > 0;
}

// The number stays text: nothing is converted, the digits go into the node name. Underscores are
// dropped first because check_number_text takes no separators.
ExprNode* parse_decimal_literal(Parser* p) {
  const LexToken& t = p->current;
  char copy[kNameBytes];
  size_t n = 0;
  for (size_t i = 0; i < token_size(t); ++i) {
    if (t.text[i] == '_') continue;
    // Tested after separators are skipped and before the write, so underscores do not use up the
    // limit and copy takes at most kMaxNameLength bytes.
    if (n == kMaxNameLength) {
      parser_fail_message(p, ErrorCode::invalid_number, kNumberTooLong);
      return nullptr;
    }
    copy[n++] = t.text[i];
  }
  int check = check_number_text(copy, n);
  if (check == 1) {
    parser_fail_message(p, ErrorCode::number_precision, kDecimalPrecision);
    return nullptr;
  }
  if (check == 2) {
    parser_fail_message(p, ErrorCode::number_precision, kNumberRange);
    return nullptr;
  }
  Value v;
  v.kind = ValueKind::number;
  ExprNode* node = literal_or_fail(p, v);
  if (!node) return nullptr;
  set_node_name(node, copy, n);
  parser_advance(p);
  return node;
}

// Gives a row_id value when the digits fit an int64_t, otherwise a number node in text form.
ExprNode* parse_int_literal(Parser* p) {
  const LexToken& t = p->current;
  size_t size = token_size(t);
  // Positions of the first and last nonzero digit, separators not counted: 001_200 has first = 2
  // and last = 3, so 2 significant digits.
  int64_t first = -1, last = -1, index = 0;
  for (size_t i = 0; i < size; ++i) {
    char c = t.text[i];
    if (c == '_') continue;
    if (c != '0') {
      if (first < 0) first = index;
      last = index;
    }
    ++index;
  }
  // For a run of zeros first stays -1, and the literal passes as 0.
  if (first >= 0 && last - first + 1 > 16) {
    parser_fail_message(p, ErrorCode::number_precision, kIntPrecision);
    return nullptr;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    char c = t.text[i];
    if (c == '_') continue;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Reached by few significant digits with many zeros behind them: 1 followed by 19 zeros is
    // past 2^63 - 1 yet has one significant digit. The token has not been advanced, so the decimal
    // reader takes it from its start.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return parse_decimal_literal(p);
    value = value * 10 + digit;
  }
  Value v;
  v.kind = ValueKind::row_id;
  v.payload = value;
  ExprNode* node = literal_or_fail(p, v);
  if (!node) return nullptr;
  parser_advance(p);
  return node;
}

// Leaves the token current; both callers advance once they have the value. On failure the error is
// already raised on the parser and out is an empty Value.
bool read_string_literal(Parser* p, Value* out) {
  *out = Value{};
  const LexToken& t = p->current;
  size_t size = token_size(t);
  if (t.kind != LexTokenKind::string || size < 2 || size - 2 > kMaxStringContent) {
    parser_syntax_error(p);
    return false;
  }
  const char* content = t.text + 1;
  size_t length = size - 2;
  out->kind = ValueKind::text;
  // Without a backslash the value points straight into the token text and owned is not set, so
  // that text must outlive the value.
  if (length == 0 || !std::memchr(content, '\\', length)) {
    out->payload = length;
    value_set_bytes(*out, content);
    return true;
  }
  // The content length is enough room, since decoding never lengthens the text.
  char* block = static_cast<char*>(ast_alloc(length));
  if (!block) {
    *out = Value{};
    parser_out_of_memory(p);
    return false;
  }
  size_t decoded = 0;
  if (!decode_string_escapes(content, length, block, length, &decoded)) {
    ast_free(block);
    *out = Value{};
    parser_fail_message(p, ErrorCode::invalid_escape, kBadEscape);
    return false;
  }
  // From here the block belongs to the value, and whoever receives it must free it or pass it on.
  out->owned = 1;
  out->payload = decoded;
  value_set_bytes(*out, block);
  return true;
}

ExprNode* parse_string_literal(Parser* p) {
  Value v;
  if (!read_string_literal(p, &v)) return nullptr;
  ExprNode* node = literal_or_fail(p, v);
  if (!node) return nullptr;
  parser_advance(p);
  return node;
}

// The 3 bytes taken off are the x and the two quotes: x"0aff" has size 7, so 4 digits and 2 bytes.
ExprNode* parse_blob_literal(Parser* p) {
  const LexToken& t = p->current;
  size_t size = token_size(t);
  size_t digits = size >= 3 ? size - 3 : 0;
  if (digits % 2 != 0) {
    parser_fail_message(p, ErrorCode::malformed_input, kBlobOdd);
    return nullptr;
  }
  if (digits > kMaxBlobDigits) {
    parser_fail_message(p, ErrorCode::malformed_input, kBlobTooLarge);
    return nullptr;
  }
  size_t bytes = digits / 2;
  // An empty blob still asks for one byte, so a null block can be read as out of memory.
  unsigned char* block = static_cast<unsigned char*>(ast_alloc(bytes > 0 ? bytes : 1));
  if (!block) {
    parser_out_of_memory(p);
    return nullptr;
  }
  const char* hex = t.text + 2;
  for (size_t i = 0; i < bytes; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      ast_free(block);
      parser_fail_message(p, ErrorCode::malformed_input, kBlobDigit);
      return nullptr;
    }
    block[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  Value v;
  v.kind = ValueKind::blob;
  v.owned = 1;
  v.payload = bytes;
  value_set_bytes(v, block);
  // The block needs no ast_free if this fails: the value owns it, and literal_or_fail frees the
  // value.
  ExprNode* node = literal_or_fail(p, v);
  if (!node) return nullptr;
  parser_advance(p);
  return node;
}

ExprNode* parse_date_literal(Parser* p) {
  const LexToken& t = p->current;
  uint16_t y = 0;
  uint8_t m = 0, d = 0;
  ErrorCode error = ErrorCode::none;
  if (!parse_date_text(t.text, token_size(t), &y, &m, &d, &error)) {
    parser_fail(p, error);
    return nullptr;
  }
  ExprNode* node = literal_or_fail(p, date_value(y, m, d));
  if (!node) return nullptr;
  parser_advance(p);
  return node;
}

ExprNode* parse_time_literal(Parser* p) {
  const LexToken& t = p->current;
  uint8_t h = 0, m = 0, s = 0;
  ErrorCode error = ErrorCode::none;
  if (!parse_time_text(t.text, token_size(t), &h, &m, &s, &error)) {
    parser_fail(p, error);
    return nullptr;
  }
  ExprNode* node = literal_or_fail(p, time_value(h, m, s));
  if (!node) return nullptr;
  parser_advance(p);
  return node;
}

// Stores the time in UTC. The zone is cut off first, since parse_datetime_text accepts none, and
// its offset is subtracted afterwards. A text without a zone and the same text with Z give equal
// values; only zone_given on the node tells them apart.
ExprNode* parse_datetime_literal(Parser* p) {
  const LexToken& t = p->current;
  const char* text = t.text;
  size_t size = token_size(t);
  bool zone_given = false;
  int32_t offset = 0;
  // A plain 19-byte datetime has a colon six bytes from its end, where an offset has its sign, so
  // the two forms cannot be confused.
  if (size > 0 && text[size - 1] == 'Z') {
    zone_given = true;
    --size;
  } else if (size >= 7 && (text[size - 6] == '+' || text[size - 6] == '-') && text[size - 3] == ':') {
    if (!parse_tz_offset(6, text + size - 6, &offset)) {
      parser_fail(p, ErrorCode::bad_time_zone);
      return nullptr;
    }
    zone_given = true;
    size -= 6;
  }
  uint16_t y = 0;
  uint8_t mo = 0, d = 0, h = 0, mi = 0, s = 0, digits = 0;
  uint32_t fraction = 0;
  ErrorCode error = ErrorCode::none;
  if (!parse_datetime_text(text, size, &y, &mo, &d, &h, &mi, &s, &fraction, &digits, &error)) {
    parser_fail(p, error);
    return nullptr;
  }
  int64_t day = julian_day_of(y, mo, d);
  int64_t seconds = int64_t{h} * 3600 + int64_t{mi} * 60 + s;
  if (offset != 0) {
    // The offset is in minutes: 2024-03-01T00:30:00+02:00 gives 1800 - 7200 = -5400 seconds.
    seconds -= int64_t{offset} * 60;
    // Rounds down, where plain division would round toward zero: for -5400 it takes (5400 + 86399)
    // / 86400 = 1, so shift is -1. The day becomes 29 February and the seconds 81000, which is
    // 22:30:00.
    int64_t shift = seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
    day += shift;
    seconds -= shift * kSecondsPerDay;
  }
  Value v;
  v.kind = ValueKind::datetime;
  // The digit count picks kind and scale: .5 becomes 500 in datetime_ms, .1234 becomes 123400000
  // in datetime_ns. With nine digits at most the product fits in uint32_t.
  if (digits >= 1 && digits <= 3) {
    v.kind = ValueKind::datetime_ms;
    for (uint8_t i = digits; i < 3; ++i) fraction *= 10;
  } else if (digits >= 4) {
    v.kind = ValueKind::datetime_ns;
    for (uint8_t i = digits; i < 9; ++i) fraction *= 10;
  }
  uint64_t hour = static_cast<uint64_t>(seconds / 3600);
  uint64_t minute = static_cast<uint64_t>((seconds / 60) % 60);
  uint64_t second = static_cast<uint64_t>(seconds % 60);
  // The day fills the low 32 bits. Its cast through uint32_t keeps the sign bits of a negative day
  // out of the clock fields above.
  v.payload = uint64_t{static_cast<uint32_t>(static_cast<int32_t>(day))} | (hour << 32) | (minute << 40) |
              (second << 48);
  v.data = digits > 0 ? fraction : 0;
  ExprNode* node = literal_or_fail(p, v);
  if (!node) return nullptr;
  node->zone_given = zone_given ? 1 : 0;
  parser_advance(p);
  return node;
}

ExprNode* parse_interval_literal(Parser* p) {
  const LexToken& t = p->current;
  int64_t ns = 0;
  ErrorCode error = ErrorCode::none;
  if (!parse_interval_text(t.text, token_size(t), &ns, &error)) {
    // Overflow gets a message that names the limit; other errors go out with their code alone.
    if (error == ErrorCode::too_large) {
      parser_fail_message(p, error, kIntervalTooLarge);
    } else {
      parser_fail(p, error);
    }
    return nullptr;
  }
  Value v;
  v.kind = ValueKind::interval;
  v.payload = static_cast<uint64_t>(ns);
  ExprNode* node = literal_or_fail(p, v);
  if (!node) return nullptr;
  parser_advance(p);
  return node;
}

// Entered with the opening bracket as the current token. Tokens are consumed as they are checked,
// so a failure can leave the parser in the middle of the point.
ExprNode* parse_geo_point_literal(Parser* p) {
  parser_advance(p);
  skip_newlines(p);
  if (p->current.kind == LexTokenKind::word) {
    // A condition written in brackets where a value stands: count([x = none]).
    mark_expected(p, Expect::number);
    parser_fail_message(p, ErrorCode::malformed_input, kGeoNotCondition);
    return nullptr;
  }
  double latitude = 0, longitude = 0;
  if (!read_geo_number(p, &latitude)) return nullptr;
  if (!expect_token(p, LexTokenKind::comma)) return nullptr;
  skip_newlines(p);
  if (!read_geo_number(p, &longitude)) return nullptr;
  skip_newlines(p);
  if (!expect_token(p, LexTokenKind::close_bracket)) return nullptr;
  // No advance follows, because expect_token has already taken the closing bracket.
  return literal_or_fail(p, geo_point_value(latitude, longitude));
}

namespace {

// Returns false so that callers can report and leave in one statement.
bool fail_pattern(Parser* p, ErrorCode code, ErrorCode* error) {
  parser_fail(p, code);
  if (error) *error = code;
  return false;
}

}  // namespace

// A string with escapes comes back owning its block, which then is the caller's to release. Token
// kinds without a case below end as malformed_input, and the token is consumed only on success.
bool parse_pattern_literal(Parser* p, Value* out, ErrorCode* error) {
  *out = Value{};
  if (error) *error = ErrorCode::none;
  const LexToken& t = p->current;
  bool ok = false;
  switch (t.kind) {
    case LexTokenKind::word:
      if (parser_word_is(p, "true")) {
        out->kind = ValueKind::boolean;
        out->payload = 1;
        ok = true;
      } else if (parser_word_is(p, "false")) {
        out->kind = ValueKind::boolean;
        ok = true;
      } else if (parser_word_is(p, "none")) {
        // none keeps the empty Value set at the top, so ok is what separates it from an unknown
        // word.
        ok = true;
      }
      break;
    case LexTokenKind::int_number: {
      int64_t v = 0;
      // The limit here is 2^63 - 1, not the 16 significant digits of parse_int_literal, so
      // 12345678901234567 is accepted.
      if (parse_digit_run(t.text, token_size(t), &v, nullptr)) {
        out->kind = ValueKind::row_id;
        out->payload = static_cast<uint64_t>(v);
        ok = true;
      }
      break;
    }
    case LexTokenKind::string:
      if (!read_string_literal(p, out)) {
        // The failure is already raised on the parser, so its code is copied instead of raising
        // another through fail_pattern.
        if (error) *error = p->error_code;
        return false;
      }
      ok = true;
      break;
    case LexTokenKind::date: {
      uint16_t y = 0;
      uint8_t m = 0, d = 0;
      ErrorCode code = ErrorCode::none;
      if (!parse_date_text(t.text, token_size(t), &y, &m, &d, &code)) return fail_pattern(p, code, error);
      *out = date_value(y, m, d);
      ok = true;
      break;
    }
    case LexTokenKind::time: {
      uint8_t h = 0, m = 0, s = 0;
      ErrorCode code = ErrorCode::none;
      if (!parse_time_text(t.text, token_size(t), &h, &m, &s, &code)) return fail_pattern(p, code, error);
      *out = time_value(h, m, s);
      ok = true;
      break;
    }
    default: break;
  }
  if (!ok) return fail_pattern(p, ErrorCode::malformed_input, error);
  parser_advance(p);
  return true;
}

// One code covers each refusal: another kind of token, a run past 2^63 - 1, and zero. Separators
// are allowed, so 1_000 gives 1000.
bool parse_positive_int(Parser* p, int64_t* out) {
  *out = 0;
  mark_expected(p, Expect::number);
  const LexToken& t = p->current;
  int64_t v = 0;
  if (t.kind != LexTokenKind::int_number || !parse_digit_run(t.text, token_size(t), &v, nullptr) || v < 1) {
    parser_fail(p, ErrorCode::invalid_offset);
    return false;
  }
  *out = v;
  parser_advance(p);
  return true;
}

}  // namespace zeq
