/*
 * Splits XML held in memory into start tags, end tags and text without copying or allocating.
 * xml_next moves the scanner's position forward one token at a time and leaves pointers into the
 * buffer for its name or text; after a start tag, xml_next_attribute walks the range it recorded.
 * Names and values come out raw, and xml_decode_text turns them into plain UTF-8 in a separate
 * buffer. Tokens are valid as long as the buffer's bytes stay in place. Nesting is not tracked, so
 * matching end tags to start tags is up to the caller.
 */
#include "loader/xlsx/xml_scan.h"

#include <cstring>

namespace zeq {
namespace {

inline bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline int32_t hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first c in [from, end), or end. Worksheet texts, end tags and values
// are short: a plain loop finds most before a memchr call would start.
inline uint64_t find_byte(const uint8_t* p, uint64_t from, uint64_t end, uint8_t c) {
  // The caller keeps from at or below end, otherwise the unsigned difference would wrap.
  const uint64_t near = end - from > 32 ? from + 32 : end;
  for (uint64_t i = from; i < near; ++i) {
    if (p[i] == c) return i;
  }
  if (near == end) return end;
  const void* hit = std::memchr(p + near, c, end - near);
  return hit == nullptr ? end : static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p);
}

// First occurrence of needle in [from, end), or end.
uint64_t find(const XmlScanner& s, uint64_t from, const char* needle) {
  const uint64_t n = std::strlen(needle);
  // Returning s.end for no match is unambiguous, since a real match of a non-empty needle starts
  // before it.
  if (from >= s.end || s.end - from < n) return s.end;
  const uint8_t* hit = xml_find(s.buffer + from, s.end - from, needle, n);
  return hit == nullptr ? s.end : static_cast<uint64_t>(hit - s.buffer);
}

bool starts_with(const XmlScanner& s, uint64_t at, const char* word) {
  const uint64_t n = std::strlen(word);
  return s.end - at >= n && std::memcmp(s.buffer + at, word, n) == 0;
}

// A character reference or (with escapes) a _xHHHH_ escape at i; its value
// and length. Not one: false.
bool parse_reference(const uint8_t* src, uint64_t length, uint64_t i, bool escapes, uint32_t* value,
                     uint64_t* consumed) {
  if (src[i] == '&') {
    // The semicolon must lie within 12 bytes of the ampersand. That leaves at most nine decimal or
    // eight hex digits, so v cannot overflow, and a stray ampersand costs no long search.
    const uint64_t reach = length - i > 12 ? 12 : length - i;
    const void* semi = std::memchr(src + i + 1, ';', reach - 1);
    if (semi == nullptr) return false;
    const uint64_t stop = static_cast<uint64_t>(static_cast<const uint8_t*>(semi) - src);
    // The shortest form is an ampersand, a hash, one digit and the semicolon, which puts stop 3
    // past i. For &#13; stop is 4 past i, the value is 13 and 5 bytes are consumed.
    if (stop - i < 3 || src[i + 1] != '#') return false;
    uint64_t v = 0;
    if (src[i + 2] == 'x' || src[i + 2] == 'X') {
      if (stop - i < 4) return false;
      for (uint64_t k = i + 3; k < stop; ++k) {
        const int32_t h = hex_value(src[k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint64_t>(h);
      }
    } else {
      for (uint64_t k = i + 2; k < stop; ++k) {
        if (src[k] < '0' || src[k] > '9') return false;
        v = v * 10 + (src[k] - '0');
      }
    }
    *value = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    *consumed = stop - i + 1;
    return true;
  }
  // The length test precedes the reads at i + 1 and i + 6. Exactly four hex digits are taken:
  // _x0041_ gives 0x41.
  if (!escapes || src[i] != '_' || length - i < 7 || src[i + 1] != 'x' || src[i + 6] != '_') return false;
  uint32_t v = 0;
  for (uint64_t k = i + 2; k < i + 6; ++k) {
    const int32_t h = hex_value(src[k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  *value = v;
  *consumed = 7;
  return true;
}

uint64_t utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes as many bytes as utf8_length reports, without a check of its own, so the caller must make
// sure of the room first. U+20AC becomes E2 82 AC.
void put_utf8(uint8_t* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
  } else if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else {
    out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
}

struct Entity {
  const char* text;
  uint8_t byte;
};
constexpr Entity kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};

}  // namespace

const uint8_t* xml_find(const uint8_t* bytes, uint64_t length, const char* needle, uint64_t needle_length) {
  if (needle_length == 0 || length < needle_length) return nullptr;
  const uint8_t first = static_cast<uint8_t>(needle[0]);
  // The last place where the whole needle still fits; keeping i at or below it is what keeps the
  // memcmp inside the bytes.
  const uint64_t last_start = length - needle_length;
  uint64_t i = 0;
  while (i <= last_start) {
    const void* hit = std::memchr(bytes + i, first, last_start - i + 1);
    if (hit == nullptr) return nullptr;
    i = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - bytes);
    if (std::memcmp(bytes + i + 1, needle + 1, needle_length - 1) == 0) return bytes + i;
    // Advancing by one byte, not by the needle's length, finds overlapping starts: in three
    // hyphens and a bracket, the comment end begins at the second hyphen.
    ++i;
  }
  return nullptr;
}

void xml_scanner_init(XmlScanner& s, const uint8_t* buffer, uint64_t length) {
  s = XmlScanner{};
  s.buffer = buffer;
  s.end = length;
  // A UTF-8 byte order mark is stepped over so that it is not returned as text before the first
  // tag.
  if (length >= 3 && buffer[0] == 0xEF && buffer[1] == 0xBB && buffer[2] == 0xBF) s.position = 3;
}

// Comments, processing instructions and blank runs are passed over inside the loop. When markup is
// cut by the end of the buffer the answer is kXmlMalformed and the position stays on its opening
// bracket, so the same token can be scanned again once more bytes follow.
int32_t xml_next(XmlScanner& s) {
  for (;;) {
    if (s.position >= s.end) return kXmlEnd;
    const uint8_t* p = s.buffer;
    if (p[s.position] != '<') {
      // A run with no bracket after it stops at s.end and is still returned as text, so a caller
      // with a partly filled buffer must check for that itself.
      const uint64_t stop = find_byte(p, s.position, s.end, '<');
      bool blank = true;
      for (uint64_t i = s.position; i < stop && blank; ++i) blank = is_space(p[i]);
      const uint64_t start = s.position;
      s.position = stop;
      // Blanks alone give no token, which hides the indentation between tags; a CDATA section is
      // returned even when blank or empty.
      if (blank) continue;
      s.text = p + start;
      s.text_length = stop - start;
      return kXmlText;
    }
    const uint64_t at = s.position;
    if (at + 1 >= s.end) return kXmlMalformed;
    if (p[at + 1] == '!') {
      if (starts_with(s, at, "<!--")) {
        const uint64_t close = find(s, at + 4, "-->");
        if (close == s.end) return kXmlMalformed;
        s.position = close + 3;
        continue;
      }
      if (starts_with(s, at, "<![CDATA[")) {
        const uint64_t close = find(s, at + 9, "]]>");
        if (close == s.end) return kXmlMalformed;
        s.text = p + at + 9;
        s.text_length = close - (at + 9);
        s.position = close + 3;
        return kXmlText;
      }
      const void* gt = std::memchr(p + at, '>', s.end - at);
      if (gt == nullptr) return kXmlMalformed;
      s.position = static_cast<uint64_t>(static_cast<const uint8_t*>(gt) - p) + 1;
      continue;
    }
    if (p[at + 1] == '?') {
      const uint64_t close = find(s, at + 2, "?>");
      if (close == s.end) return kXmlMalformed;
      s.position = close + 2;
      continue;
    }
    if (p[at + 1] == '/') {
      uint64_t stop = find_byte(p, at + 2, s.end, '>');
      if (stop == s.end) return kXmlMalformed;
      s.position = stop + 1;
      while (stop > at + 2 && is_space(p[stop - 1])) --stop;
      s.name = p + at + 2;
      s.name_length = stop - (at + 2);
      return kXmlEndTag;
    }
    uint64_t i = at + 1;
    while (i < s.end && !is_space(p[i]) && p[i] != '/' && p[i] != '>') ++i;
    // Refuses an empty name, such as a bracket followed by a blank, and a name that runs into the
    // end of the buffer.
    if (i == at + 1 || i >= s.end) return kXmlMalformed;
    s.name = p + at + 1;
    s.name_length = i - (at + 1);
    s.attribute_cursor = i;
    uint8_t quote = 0;
    for (; i < s.end; ++i) {
      const uint8_t c = p[i];
      // A closing bracket inside a quoted value does not end the tag, and a quote of the other
      // kind inside the value is plain data.
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= s.end) return kXmlMalformed;
    // The slash must come directly before the bracket and not before the end of the name. For <c/>
    // the cursor and the slash are both at offset 2, so the tag is self-closing with an empty
    // attribute range.
    s.self_closing = p[i - 1] == '/' && i - 1 >= s.attribute_cursor ? 1 : 0;
    s.attribute_end = s.self_closing != 0 ? i - 1 : i;
    s.position = i + 1;
    return kXmlStartTag;
  }
}

// Belongs to the latest start tag, whose range it uses up. False means either no more attributes
// or one that cannot be parsed; the cursor moves just on success.
bool xml_next_attribute(XmlScanner& s, XmlAttribute* a) {
  const uint8_t* p = s.buffer;
  uint64_t i = s.attribute_cursor;
  const uint64_t stop = s.attribute_end;
  while (i < stop && is_space(p[i])) ++i;
  if (i >= stop) return false;
  const uint64_t name_start = i;
  while (i < stop && !is_space(p[i]) && p[i] != '=') ++i;
  if (i >= stop) return false;
  const uint64_t name_end = i;
  while (i < stop && is_space(p[i])) ++i;
  if (i >= stop || p[i] != '=' || name_end == name_start) return false;
  ++i;
  while (i < stop && is_space(p[i])) ++i;
  if (i >= stop || (p[i] != '"' && p[i] != '\'')) return false;
  const uint8_t quote = p[i++];
  const uint64_t value_end = find_byte(p, i, stop, quote);
  if (value_end == stop) return false;
  a->name = p + name_start;
  a->name_length = name_end - name_start;
  // The value is the raw text between the quotes, with any references still in it.
  a->value = p + i;
  a->value_length = value_end - i;
  s.attribute_cursor = value_end + 1;
  return true;
}

// Ignores a namespace prefix, so x:row and row both match the word row.
bool xml_local_name_is(const uint8_t* name, uint64_t length, const char* word) {
  const void* colon = std::memchr(name, ':', length);
  if (colon != nullptr) {
    const uint64_t skip = static_cast<uint64_t>(static_cast<const uint8_t*>(colon) - name) + 1;
    name += skip;
    length -= skip;
  }
  const uint64_t n = std::strlen(word);
  return n == length && std::memcmp(name, word, n) == 0;
}

// A negative answer means either too little room or a bad code point. Decoding never lengthens a
// text, since each reference is longer than its UTF-8 form, so a capacity equal to length always
// suffices.
int64_t xml_decode_text(const uint8_t* src, uint64_t length, uint8_t* dst, uint64_t capacity, bool escapes) {
  uint64_t out = 0;
  uint64_t i = 0;
  // The plain run before the first byte that may change (all of most
  // texts) is copied as it stands when it fits.
  if (capacity >= length) {
    while (i < length && src[i] != '&' && src[i] != '\r' && (src[i] != '_' || !escapes)) ++i;
    if (i > 0) std::memcpy(dst, src, i);
    out = i;
  }
  while (i < length) {
    const uint8_t c = src[i];
    if (c == '&' || (c == '_' && escapes)) {
      uint32_t value = 0;
      uint64_t used = 0;
      if (c == '&') {
        bool named = false;
        // Output is not scanned again, so &amp;lt; decodes to &lt; and not to a bracket.
        for (const Entity& e : kEntities) {
          const uint64_t n = std::strlen(e.text);
          if (length - i >= n && std::memcmp(src + i, e.text, n) == 0) {
            if (out >= capacity) return -1;
            dst[out++] = e.byte;
            i += n;
            named = true;
            break;
          }
        }
        if (named) continue;
      }
      if (parse_reference(src, length, i, escapes, &value, &used)) {
        if (value > 0x10FFFF) return -1;
        // A low half of a surrogate pair is valid just after a high half, which the next branch
        // consumes together with it.
        if (value >= 0xDC00 && value <= 0xDFFF) return -1;
        if (value >= 0xD800 && value <= 0xDBFF) {
          uint32_t low = 0;
          uint64_t low_used = 0;
          if (i + used >= length || !parse_reference(src, length, i + used, escapes, &low, &low_used) || low < 0xDC00 ||
              low > 0xDFFF) {
            return -1;
          }
          // Joins the two halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. Encoding
          // each half alone would produce invalid UTF-8.
          value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
          used += low_used;
        }
        const uint64_t n = utf8_length(value);
        if (capacity - out < n) return -1;
        put_utf8(dst + out, value);
        out += n;
        i += used;
        continue;
      }
    }
    // An ampersand or underscore that opens nothing recognised gets here too and is copied as an
    // ordinary byte.
    if (out >= capacity) return -1;
    // Raw CR LF and a lone CR both become one LF, as XML prescribes. A CR written as a reference
    // was handled above and stays a CR, which is what xml_escape_text counts on.
    if (c == '\r') {
      dst[out++] = '\n';
      i += (i + 1 < length && src[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    dst[out++] = c;
    ++i;
  }
  return static_cast<int64_t>(out);
}

}  // namespace zeq
