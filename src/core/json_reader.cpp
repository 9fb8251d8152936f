/*
 * Reads JSON text in place: a parsed value is a kind plus a pointer and length into the caller's
 * buffer, which must outlive it. json_parse_value and parse_container validate nested text by
 * mutual recursion, bounded by a depth count. No tree is built; json_iterate opens a container and
 * json_next_element or json_next_member parses its text again, one item per call. Strings and
 * integers stay as written until json_string_value or json_int_value decodes them.
 */
#include "core/json_reader.h"

#include <cstring>

namespace zeq {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_blanks(uint64_t n, const char* b, uint64_t& p) {
  while (p < n && is_blank(b[p])) ++p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at b[p..p+4), the caller having checked they are inside.
bool read_hex4(const char* b, uint64_t p, uint32_t& out) {
  // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xE, 0xE9. `out` is
  // written only once all four digits are good.
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit(b[p + k]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

bool is_simple_escape(char c) {
  return c == '"' || c == '/' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

char simple_escape_byte(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // the quotation mark, "/" and the backslash stand for themselves
  }
}

// The container after its opening bracket at b[p]; `p` ends behind the closing one.
bool parse_container(uint64_t n, const char* b, uint64_t& p, bool object, int depth) {
  // Only validates: each child is parsed to move `p` past it and then dropped. On failure `p` is
  // left part-way, which is harmless because json_parse_value passes its own local copy.
  const char close = object ? '}' : ']';
  ++p;
  skip_blanks(n, b, p);
  // An empty container is accepted only here. After a comma the loop demands another item, so
  // "[1,]" fails when the value parser meets the bracket.
  if (p < n && b[p] == close) {
    ++p;
    return true;
  }
  for (;;) {
    skip_blanks(n, b, p);
    if (object) {
      if (!json_scan_string(n, b, p)) return false;
      skip_blanks(n, b, p);
      if (p >= n || b[p] != ':') return false;
      ++p;
    }
    JsonValue child;
    if (!json_parse_value(n, b, p, child, depth + 1)) return false;
    skip_blanks(n, b, p);
    if (p >= n) return false;
    if (b[p] == ',') {
      ++p;
      continue;
    }
    if (b[p] == close) {
      ++p;
      return true;
    }
    return false;
  }
}

// Moves to the next item of a container walk: at the start, the closing
// bracket ends it; later a comma must come first. Leaves `p` on the item.
bool step_to_item(JsonIterator& it, uint64_t& p, char close) {
  // `it.pos` stands at the first byte after the bracket or after the previous item. In "[1, 2]"
  // the first call yields 1; the second starts at 2, on the comma, and yields 4.
  p = it.pos;
  skip_blanks(it.len, it.data, p);
  if (it.started) {
    if (p >= it.len || it.data[p] != ',') return false;
    ++p;
    skip_blanks(it.len, it.data, p);
  }
  return p < it.len && it.data[p] != close;
}

}  // namespace

// Checks a string and moves `pos` behind its closing quotation mark; on failure `pos` is
// unchanged. Escapes are checked but not decoded, and bytes from 0x80 up pass without a UTF-8
// check.
bool json_scan_string(uint64_t buf_len, const char* buf, uint64_t& pos) {
  if (pos >= buf_len || buf[pos] != '"') return false;
  uint64_t p = pos + 1;
  while (p < buf_len) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and fail the
    // control character test below.
    unsigned char c = static_cast<unsigned char>(buf[p]);
    if (c == '"') {
      pos = p + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      ++p;
      continue;
    }
    if (buf_len - p < 2) return false;
    char e = buf[p + 1];
    if (is_simple_escape(e)) {
      p += 2;
    } else if (e == 'u') {
      uint32_t unused;
      // The whole escape takes six bytes: backslash, u and four digits. The length test must come
      // first, since read_hex4 does no bounds check.
      if (buf_len - p < 6 || !read_hex4(buf, p + 2, unused)) return false;
      p += 6;
    } else {
      return false;
    }
  }
  return false;
}

// Takes the longest number at `pos` and does not look at what follows. "01" succeeds with `pos` on
// the "1", and it is the caller that then refuses the leftover byte.
bool json_scan_number(uint64_t buf_len, const char* buf, uint64_t& pos) {
  uint64_t p = pos;
  if (p < buf_len && buf[p] == '-') ++p;
  if (p >= buf_len || !is_digit(buf[p])) return false;
  if (buf[p] == '0') {
    ++p;  // a leading zero stands alone
  } else {
    while (p < buf_len && is_digit(buf[p])) ++p;
  }
  if (p < buf_len && buf[p] == '.') {
    ++p;
    if (p >= buf_len || !is_digit(buf[p])) return false;
    while (p < buf_len && is_digit(buf[p])) ++p;
  }
  if (p < buf_len && (buf[p] == 'e' || buf[p] == 'E')) {
    ++p;
    if (p < buf_len && (buf[p] == '+' || buf[p] == '-')) ++p;
    if (p >= buf_len || !is_digit(buf[p])) return false;
    while (p < buf_len && is_digit(buf[p])) ++p;
  }
  pos = p;
  return true;
}

bool json_match_literal(uint64_t buf_len, const char* buf, uint64_t& pos, const char* literal, uint64_t literal_len) {
  // Comparing with the bytes left, rather than adding to `pos`, cannot overflow; the first test
  // keeps that subtraction from wrapping.
  if (pos > buf_len || literal_len > buf_len - pos) return false;
  if (literal_len > 0 && std::memcmp(buf + pos, literal, literal_len) != 0) return false;
  pos += literal_len;
  return true;
}

// Skips leading blanks, picks the kind from the first byte and lets the matching scanner find the
// end. `pos` and `out` change only on success. Trailing blanks are left for the caller.
bool json_parse_value(uint64_t buf_len, const char* buf, uint64_t& pos, JsonValue& out, int depth) {
  if (depth < 0) depth = 0;
  uint64_t p = pos;
  skip_blanks(buf_len, buf, p);
  if (p >= buf_len) return false;
  const uint64_t start = p;
  JsonKind kind;
  bool ok;
  switch (buf[p]) {
    case '"':
      kind = JsonKind::string;
      ok = json_scan_string(buf_len, buf, p);
      break;
    case '{':
    case '[':
      kind = buf[p] == '{' ? JsonKind::object : JsonKind::array;
      // The outermost value has depth 0, so kJsonMaxNesting containers may be nested and one more
      // is refused. This limit is what bounds the recursion.
      ok = depth < kJsonMaxNesting && parse_container(buf_len, buf, p, kind == JsonKind::object, depth);
      break;
    case 't':
      kind = JsonKind::boolean;
      ok = json_match_literal(buf_len, buf, p, "true", 4);
      break;
    case 'f':
      kind = JsonKind::boolean;
      ok = json_match_literal(buf_len, buf, p, "false", 5);
      break;
    case 'n':
      kind = JsonKind::null;
      ok = json_match_literal(buf_len, buf, p, "null", 4);
      break;
    default:
      kind = JsonKind::number;
      ok = (buf[p] == '-' || is_digit(buf[p])) && json_scan_number(buf_len, buf, p);
      break;
  }
  if (!ok) return false;
  out = JsonValue{kind, buf + start, p - start};
  pos = p;
  return true;
}

// Accepts exactly one value with blanks around it; anything else behind it, as in "1 2", fails and
// leaves `out` untouched.
bool json_parse_document(uint64_t buf_len, const char* buf, JsonValue& out) {
  uint64_t pos = 0;
  JsonValue value;
  if (!json_parse_value(buf_len, buf, pos, value, 0)) return false;
  skip_blanks(buf_len, buf, pos);
  if (pos != buf_len) return false;
  out = value;
  return true;
}

bool json_iterate(const JsonValue& container, JsonIterator& it) {
  it = JsonIterator{};
  if (container.kind != JsonKind::object && container.kind != JsonKind::array) return false;
  if (container.data == nullptr || container.len < 2) return false;
  it.data = container.data;
  it.len = container.len;
  it.pos = 1;  // behind the opening bracket
  it.kind = container.kind;
  // Cleared only after the container has passed the checks, so that the next calls may start
  // reading.
  it.done = false;
  return true;
}

// False means either the end or malformed text, and both set `done`, so later calls stay false. An
// iterator over an object is refused without being changed.
bool json_next_element(JsonIterator& it, JsonValue& element) {
  if (it.done || it.kind != JsonKind::array) return false;
  uint64_t p;
  JsonValue value;
  if (!step_to_item(it, p, ']') || !json_parse_value(it.len, it.data, p, value, 0)) {
    it.done = true;
    return false;
  }
  element = value;
  it.pos = p;
  it.started = true;
  return true;
}

bool json_next_member(JsonIterator& it, JsonValue& name, JsonValue& value) {
  if (it.done || it.kind != JsonKind::object) return false;
  uint64_t p;
  if (!step_to_item(it, p, '}')) {
    it.done = true;
    return false;
  }
  const uint64_t name_start = p;
  if (!json_scan_string(it.len, it.data, p)) {
    it.done = true;
    return false;
  }
  // The name keeps its quotation marks, so its length is at least 2; json_object_get relies on
  // that when it subtracts them.
  JsonValue member_name{JsonKind::string, it.data + name_start, p - name_start};
  skip_blanks(it.len, it.data, p);
  if (p >= it.len || it.data[p] != ':') {
    it.done = true;
    return false;
  }
  ++p;
  JsonValue member_value;
  if (!json_parse_value(it.len, it.data, p, member_value, 0)) {
    it.done = true;
    return false;
  }
  // The outputs and the iterator are updated only now, when name, colon and value have all been
  // read.
  name = member_name;
  value = member_value;
  it.pos = p;
  it.started = true;
  return true;
}

// Searches linearly and returns the first match: "a" in {"a":1,"a":2} gives 1. `out` is reset
// before `object` is read, so the two must be different variables.
bool json_object_get(const JsonValue& object, const char* name, uint64_t name_len, JsonValue& out) {
  out = JsonValue{};
  JsonIterator it;
  if (object.kind != JsonKind::object || !json_iterate(object, it)) return false;
  JsonValue member_name;
  JsonValue member_value;
  while (json_next_member(it, member_name, member_value)) {
    // The raw bytes between the quotation marks, escapes as written.
    if (member_name.len - 2 == name_len && (name_len == 0 || std::memcmp(member_name.data + 1, name, name_len) == 0)) {
      out = member_value;
      return true;
    }
  }
  return false;
}

int64_t json_string_value(const JsonValue& value, char* out, uint64_t capacity) {
  if (value.kind != JsonKind::string || value.data == nullptr || value.len < 2) return -1;
  const char* d = value.data;
  if (d[0] != '"' || d[value.len - 1] != '"') return -1;
  // With no buffer, only an empty string succeeds, returning 0.
  if (out == nullptr) capacity = 0;
  const uint64_t end = value.len - 1;  // the closing quotation mark
  uint64_t i = 1;
  uint64_t o = 0;
  while (i < end) {
    char c = d[i];
    if (c != '\\') {
      if (o >= capacity) return -1;
      out[o++] = c;
      ++i;
      continue;
    }
    if (end - i < 2) return -1;
    char e = d[i + 1];
    if (is_simple_escape(e)) {
      if (o >= capacity) return -1;
      out[o++] = simple_escape_byte(e);
      i += 2;
      continue;
    }
    uint32_t cp;
    if (e != 'u' || end - i < 6 || !read_hex4(d, i + 2, cp)) return -1;
    i += 6;
    uint32_t low;
    if (cp >= 0xD800 && cp <= 0xDBFF && end - i >= 6 && d[i] == '\\' && d[i + 1] == 'u' && read_hex4(d, i + 2, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    int64_t next = utf8_encode_char(cp, capacity, out, o);
    if (next < 0) return -1;
    o = static_cast<uint64_t>(next);
  }
  return static_cast<int64_t>(o);
}

bool json_int_value(const JsonValue& value, int64_t& out) {
  out = 0;
  if (value.kind != JsonKind::number || value.data == nullptr || value.len == 0) return false;
  const char* d = value.data;
  uint64_t i = 0;
  const bool negative = d[0] == '-';
  if (negative) ++i;
  if (i >= value.len || !is_digit(d[i])) return false;
  // The negative range reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1
  // otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < value.len && is_digit(d[i]); ++i) {
    uint64_t digit = static_cast<uint64_t>(d[i] - '0');
    // Tests before multiplying, so the magnitude never passes the limit. At 922337203685477580 a
    // final 7 fits, while 8 is accepted only for a negative number.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Negating while unsigned avoids signed overflow for the smallest int64_t, whose magnitude has
  // no positive counterpart.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Writes the code point at `pos` and returns the position behind it, or -1 with nothing written
// when it is above 0x10FFFF or does not fit.
int64_t utf8_encode_char(uint32_t code_point, uint64_t capacity, char* buf, uint64_t pos) {
  uint64_t n;
  if (code_point <= 0x7F) {
    n = 1;
  } else if (code_point <= 0x7FF) {
    n = 2;
  } else if (code_point <= 0xFFFF) {
    n = 3;
  } else if (code_point <= 0x10FFFF) {
    n = 4;
  } else {
    return -1;
  }
  if (buf == nullptr || pos > capacity || n > capacity - pos) return -1;
  unsigned char* o = reinterpret_cast<unsigned char*>(buf) + pos;
  // The lead byte marks the length and each later byte carries six bits: 0xE9 becomes C3 A9, and
  // 0x1F600 becomes F0 9F 98 80.
  switch (n) {
    case 1: o[0] = static_cast<unsigned char>(code_point); break;
    case 2:
      o[0] = static_cast<unsigned char>(0xC0 | code_point >> 6);
      o[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
      break;
    case 3:
      o[0] = static_cast<unsigned char>(0xE0 | code_point >> 12);
      o[1] = static_cast<unsigned char>(0x80 | (code_point >> 6 & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
      break;
    default:
      o[0] = static_cast<unsigned char>(0xF0 | code_point >> 18);
      o[1] = static_cast<unsigned char>(0x80 | (code_point >> 12 & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | (code_point >> 6 & 0x3F));
      o[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
      break;
  }
  return static_cast<int64_t>(pos + n);
}

}  // namespace zeq
