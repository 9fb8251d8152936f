/*
 * Reads an NDJSON file through a sliding window and parses its lines one by one. ndjson_file_next
 * refills the window and uses next_ndjson_line to hand out one trimmed, non-blank line;
 * parse_ndjson_line then decodes that line's keys and values into buffers owned by a ParsedLine,
 * which are reused from line to line. A line from the window holds until the next read, and parsed
 * text until the next parse into the same ParsedLine. Keys are matched to column names by their
 * kept length, so a long key still finds its shortened name.
 */
#include "loader/ndjson/ndjson_reader.h"

#include <cstring>
#include <limits>

#include "core/memory.h"
#include "loader/files/loader_file.h"
#include "loader/files/loader_text.h"

namespace zeq {
namespace {

constexpr uint64_t kFirstBufferBytes = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Doubles from 256 until the need fits, so 300 bytes take 512. On failure the old buffer and
// capacity stay valid. Growth may move the buffer, so callers keep offsets, not pointers.
bool reserve(char** buffer, uint64_t* capacity, uint64_t need) {
  if (need <= *capacity) return true;
  uint64_t grown = *capacity == 0 ? kFirstBufferBytes : *capacity;
  while (grown < need) {
    // Another doubling would wrap round and the loop might not end.
    if (grown > UINT64_MAX / 2) return false;
    grown *= 2;
  }
  void* bigger = mem_realloc(*buffer, grown);
  if (bigger == nullptr) return false;
  *buffer = static_cast<char*>(bigger);
  *capacity = grown;
  return true;
}

// Appends bytes to one of the line's buffers; false (and the flag) when it
// cannot grow.
struct Sink {
  // These point at the fields of the ParsedLine itself, so a buffer that moves is seen there at
  // once and is still freed by its owner.
  char** buffer;
  uint64_t* capacity;
  uint64_t* used;
  uint8_t* out_of_memory;
  bool add(const char* bytes, uint64_t n) {
    if (!reserve(buffer, capacity, *used + n)) {
      *out_of_memory = 1;
      return false;
    }
    std::memcpy(*buffer + *used, bytes, n);
    *used += n;
    return true;
  }
  // Encodes as UTF-8: U+20AC takes the three-byte branch and becomes E2 82 AC.
  bool add_code_point(uint32_t cp) {
    char out[4];
    uint64_t n = 0;
    if (cp < 0x80) {
      out[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      out[n++] = static_cast<char>(0xC0 | (cp >> 6));
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[n++] = static_cast<char>(0xE0 | (cp >> 12));
      out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out[n++] = static_cast<char>(0xF0 | (cp >> 18));
      out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return add(out, n);
  }
};

struct Cursor {
  const char* p;
  uint64_t n;
  uint64_t i = 0;
  bool end() const { return i >= n; }
  // Reads without a bounds check, so end() has to be ruled out first.
  char peek() const { return p[i]; }
  void skip_blanks() {
    while (i < n && is_blank(p[i])) ++i;
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cursor moves only when all four digits are good.
bool read_hex4(Cursor& c, uint32_t* out) {
  if (c.n - c.i < 4) return false;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit(c.p[c.i + k]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  c.i += 4;
  *out = v;
  return true;
}

// After the opening quote, up to and past the closing one, decoded into the
// sink with a NUL after it.
ErrorCode read_string(Cursor& c, Sink& sink) {
  for (;;) {
    // Bytes up to the next quote or backslash are copied in one go, as they stand.
    const uint64_t run = c.i;
    while (c.i < c.n && c.p[c.i] != '"' && c.p[c.i] != '\\') ++c.i;
    if (c.i > run && !sink.add(c.p + run, c.i - run)) return ErrorCode::out_of_memory;
    if (c.end()) return ErrorCode::source_malformed;
    if (c.p[c.i] == '"') {
      ++c.i;
      // Adds the terminating NUL, which counts in the used size but not in a value's length.
      return sink.add("", 1) ? ErrorCode::none : ErrorCode::out_of_memory;
    }
    ++c.i;  // the backslash
    if (c.end()) return ErrorCode::source_malformed;
    const char e = c.p[c.i++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!read_hex4(c, &cp)) return ErrorCode::source_malformed;
        // A low surrogate may only follow a high one, so on its own it is malformed.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return ErrorCode::source_malformed;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (c.n - c.i < 2 || c.p[c.i] != '\\' || c.p[c.i + 1] != 'u') return ErrorCode::source_malformed;
          c.i += 2;
          if (!read_hex4(c, &low) || low < 0xDC00 || low > 0xDFFF) return ErrorCode::source_malformed;
          // Joins the pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (!sink.add_code_point(cp)) return ErrorCode::out_of_memory;
        // The code point is already in the sink; falling through would add a stray NUL byte.
        continue;
      }
      default: return ErrorCode::source_malformed;
    }
    if (!sink.add(&plain, 1)) return ErrorCode::out_of_memory;
  }
}

// From the opening bracket past the one that closes it; brackets of either
// kind count alike, strings are stepped over.
bool skip_nested(Cursor& c) {
  // The cursor must stand on the opening bracket, so that depth is 1 before any closing one is
  // met; otherwise the decrement would wrap.
  uint64_t depth = 0;
  while (c.i < c.n) {
    const char b = c.p[c.i++];
    if (b == '[' || b == '{') {
      ++depth;
    } else if (b == ']' || b == '}') {
      if (--depth == 0) return true;
    } else if (b == '"') {
      // Brackets inside a string do not count: in ["]"] the first ] is passed over.
      for (;;) {
        if (c.i >= c.n) return false;
        const char s = c.p[c.i++];
        if (s == '"') break;
        if (s == '\\') {
          if (c.i >= c.n) return false;
          // Steps over the escaped byte, so that \" does not end the string.
          ++c.i;
        }
      }
    }
  }
  return false;
}

// Does not look at the byte after the word; in "truex" the x is refused later, where the caller
// expects a comma or a closing brace.
bool match_word(Cursor& c, const char* word, uint64_t length) {
  if (c.n - c.i < length || std::memcmp(c.p + c.i, word, length) != 0) return false;
  c.i += length;
  return true;
}

bool is_number_byte(char b) {
  return (b >= '0' && b <= '9') || b == '+' || b == '-' || b == '.' || b == 'e' || b == 'E';
}

// Digits after an optional "-" within the signed 64-bit range.
bool literal_integer(const char* t, uint64_t n, int64_t* out) {
  uint64_t k = 0;
  const bool negative = n > 0 && t[0] == '-';
  if (negative) k = 1;
  if (k == n) return false;
  uint64_t magnitude = 0;
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic keeps that
  // lowest value free of signed overflow.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; k < n; ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(t[k] - '0');
    // Tests before multiplying. With 922337203685477580 read so far, a 7 still fits the positive
    // limit, while an 8 makes the right side 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

constexpr uint64_t kTextMark = UINT64_MAX;  // a text value's data is still an offset

}  // namespace

void parsed_line_free(ParsedLine& line) {
  mem_free(line.keys);
  mem_free(line.values);
  // With null pointers and zero capacities the line can be parsed into again or freed a second
  // time.
  line.keys = line.values = nullptr;
  line.key_capacity = line.value_capacity = 0;
  line.key_used = line.value_used = 0;
  line.entry_count = 0;
}

ErrorCode parse_ndjson_line(const char* bytes, uint64_t length, ParsedLine& line) {
  // The sizes go back to 0 but the capacities stay, so later lines reuse the memory and overwrite
  // the previous line's text.
  line.key_used = line.value_used = 0;
  line.entry_count = 0;
  line.out_of_memory = 0;
  Sink keys{&line.keys, &line.key_capacity, &line.key_used, &line.out_of_memory};
  Sink values{&line.values, &line.value_capacity, &line.value_used, &line.out_of_memory};
  // Text is noted by offset while the line is parsed, because a later value may make the buffer
  // grow and move.
  uint64_t offsets[kNdjsonMaxEntries];
  Cursor c{bytes, length};
  c.skip_blanks();
  if (c.end() || c.peek() != '{') return ErrorCode::source_malformed;
  ++c.i;
  c.skip_blanks();
  if (!c.end() && c.peek() == '}') {
    ++c.i;
    c.skip_blanks();
    return c.end() ? ErrorCode::none : ErrorCode::source_malformed;
  }
  for (;;) {
    c.skip_blanks();
    // Also reached after a comma, so a trailing comma as in {"a":1,} is malformed.
    if (c.end() || c.peek() != '"') return ErrorCode::source_malformed;
    ++c.i;
    const uint64_t key_at = line.key_used;
    ErrorCode r = read_string(c, keys);
    if (r != ErrorCode::none) return r;
    c.skip_blanks();
    if (c.end() || c.peek() != ':') return ErrorCode::source_malformed;
    ++c.i;
    c.skip_blanks();
    if (c.end()) return ErrorCode::source_malformed;

    SourceValue v;
    // Stays at the mark for integers, nulls and nested values, which store no text; the last loop
    // then leaves their data alone.
    uint64_t text_at = kTextMark;
    const char b = c.peek();
    if (b == '"') {
      ++c.i;
      text_at = line.value_used;
      r = read_string(c, values);
      if (r != ErrorCode::none) return r;
      v.kind = SourceKind::text;
      v.length = line.value_used - text_at - 1;
    } else if (b == '[' || b == '{') {
      if (!skip_nested(c)) return ErrorCode::source_malformed;
      v.kind = SourceKind::null;
      // Sets a nested value apart from a real null, since its content is skipped and not kept.
      v.nested = 1;
    } else if (match_word(c, "true", 4) || match_word(c, "false", 5)) {
      // The cursor is past the word, so four bytes back lies the t of "true" or the a of "false".
      const bool yes = c.p[c.i - 1] == 'e' && c.p[c.i - 4] == 't';
      text_at = line.value_used;
      // Booleans become text, with 5 or 6 bytes stored because the NUL is included.
      if (!values.add(yes ? "true" : "false", yes ? 5 : 6)) return ErrorCode::out_of_memory;
      v.kind = SourceKind::text;
      v.length = yes ? 4 : 5;
    } else if (match_word(c, "null", 4)) {
      v.kind = SourceKind::null;
    } else if (b == '-' || (b >= '0' && b <= '9')) {
      const uint64_t start = c.i;
      while (c.i < c.n && is_number_byte(c.p[c.i])) ++c.i;
      const uint64_t n = c.i - start;
      int64_t integer = 0;
      // What is not a plain 64-bit integer, such as 1.5 or 1e3, keeps its spelling as text, so no
      // digits are lost here.
      if (literal_integer(c.p + start, n, &integer)) {
        v.kind = SourceKind::integer;
        v.integer = integer;
        v.real = std::numeric_limits<double>::quiet_NaN();
      } else {
        text_at = line.value_used;
        if (!values.add(c.p + start, n) || !values.add("", 1)) return ErrorCode::out_of_memory;
        v.kind = SourceKind::text;
        v.length = n;
      }
    } else {
      return ErrorCode::source_malformed;
    }
    // Checked before the write, as entries and offsets both hold kNdjsonMaxEntries items.
    if (line.entry_count == kNdjsonMaxEntries) return ErrorCode::buffer_too_small;
    if (line.out_of_memory != 0) return ErrorCode::out_of_memory;
    offsets[line.entry_count] = text_at;
    NdjsonEntry& e = line.entries[line.entry_count++];
    e.key_offset = static_cast<uint32_t>(key_at);
    e.key_length = static_cast<uint32_t>(std::strlen(line.keys + key_at));
    e.value = v;

    c.skip_blanks();
    if (c.end()) return ErrorCode::source_malformed;
    if (c.peek() == ',') {
      ++c.i;
      continue;
    }
    if (c.peek() != '}') return ErrorCode::source_malformed;
    ++c.i;
    c.skip_blanks();
    if (!c.end()) return ErrorCode::source_malformed;
    break;
  }
  // The buffer no longer moves, so offsets can become pointers. A parse that failed earlier never
  // gets here, and its entries must not be used.
  for (uint32_t k = 0; k < line.entry_count; ++k) {
    if (offsets[k] != kTextMark) line.entries[k].value.data = line.values + offsets[k];
  }
  return ErrorCode::none;
}

uint32_t key_kept_length(const char* key, uint32_t length) {
  if (length <= kNdjsonKeyKept) return length;
  uint32_t n = kNdjsonKeyKept;
  while (n > 0 && (static_cast<uint8_t>(key[n]) & 0xC0) == 0x80) --n;
  return n;
}

// A key longer than the kept length equals the name made from its kept part, so two long keys that
// differ only after it count as the same.
bool key_equals_name(const char* key, uint32_t key_length, const char* name) {
  const uint32_t n = key_kept_length(key, key_length);
  uint32_t k = 0;
  for (; k < n; ++k) {
    // A name shorter than the key stops at its NUL, before anything past it is read.
    if (name[k] == 0 || name_fold(key[k]) != name_fold(name[k])) return false;
  }
  return name[k] == 0;
}

int32_t find_line_key(const ParsedLine& line, const char* name) {
  for (uint32_t k = 0; k < line.entry_count; ++k) {
    if (key_equals_name(line_key(line, k), line.entries[k].key_length, name)) return static_cast<int32_t>(k);
  }
  return -1;
}

// Trims the line and skips blank ones; position moves past them even when nothing is found. For
// two spaces, LF, {}, CR, LF the line starts at 3 with length 2, and position becomes 7.
bool next_ndjson_line(const char* buffer, uint64_t length, uint64_t* position, uint64_t* start, uint64_t* line_length) {
  uint64_t i = *position;
  while (i < length) {
    const void* lf = std::memchr(buffer + i, '\n', length - i);
    const uint64_t end = lf != nullptr ? static_cast<uint64_t>(static_cast<const char*>(lf) - buffer) : length;
    uint64_t first = i;
    while (first < end && (buffer[first] == ' ' || buffer[first] == '\t')) ++first;
    uint64_t last = end;
    while (last > first && is_blank(buffer[last - 1])) --last;
    i = lf != nullptr ? end + 1 : end;
    if (last > first) {
      *position = i;
      *start = first;
      *line_length = last - first;
      return true;
    }
  }
  *position = i;
  return false;
}

Status ndjson_file_open(const char* path, NdjsonFile& f, uint64_t window_bytes) {
  FileRecord* file = nullptr;
  Status opened = loader_file_open(path, &file);
  if (!opened.ok()) return opened;
  if (file == nullptr) return status_of(ErrorCode::invalid_argument);
  Outcome<int64_t> size = loader_file_size(file);
  // An empty file is refused as malformed.
  if (!size.status.ok() || size.value <= 0) {
    loader_file_close(file);
    return size.status.ok() ? status_of(ErrorCode::source_malformed) : size.status;
  }
  f.file = file;
  f.size = static_cast<uint64_t>(size.value);
  // A small file gets a window of its own size, and window_bytes caps the first allocation for a
  // large one.
  f.capacity = f.size < window_bytes ? f.size : window_bytes;
  if (f.capacity == 0) f.capacity = 1;
  f.window = static_cast<char*>(mem_alloc(f.capacity));
  if (f.window == nullptr) {
    ndjson_file_close(f);
    return status_of(ErrorCode::out_of_memory);
  }
  f.length = f.base = f.position = 0;
  f.at_eof = false;
  return status_ok();
}

// Returns 1 with a line, 0 at the end, or a negated error code. The line points into the window,
// which the next call may shift or reallocate.
int32_t ndjson_file_next(NdjsonFile& f, const char** line, uint64_t* length) {
  for (;;) {
    if (f.window != nullptr) {
      // Only lines whose LF is in the window are whole, and the last one
      // once the file has ended.
      uint64_t limit = f.length;
      if (!f.at_eof) {
        limit = f.position;
        // Searches backwards for the last LF. Without one the limit stays at position and more is
        // read first.
        for (uint64_t k = f.length; k > f.position; --k) {
          if (f.window[k - 1] == '\n') {
            limit = k;
            break;
          }
        }
      }
      if (limit > f.position) {
        uint64_t position = f.position;
        uint64_t start = 0;
        uint64_t n = 0;
        const bool found = next_ndjson_line(f.window, limit, &position, &start, &n);
        f.position = position;
        if (found) {
          *line = f.window + start;
          *length = n;
          return 1;
        }
      }
    }
    if (f.at_eof) return 0;
    // Keep the unread bytes, make room, read on.
    const uint64_t keep = f.length - f.position;
    // Moves the unfinished line to the front; base grows by the same amount, so base plus an index
    // is still the file offset.
    if (f.position > 0) {
      std::memmove(f.window, f.window + f.position, keep);
      f.base += f.position;
      f.length = keep;
      f.position = 0;
    }
    // Still full after the shift means that one unfinished line fills the window, so it has to
    // grow.
    if (f.length == f.capacity) {
      const uint64_t grown = f.capacity > UINT64_MAX / 2 ? UINT64_MAX : f.capacity * 2;
      void* bigger = mem_realloc(f.window, grown);
      if (bigger == nullptr) return -static_cast<int32_t>(ErrorCode::out_of_memory);
      f.window = static_cast<char*>(bigger);
      f.capacity = grown;
    }
    Outcome<uint64_t> got = loader_read_held(f.file, f.base + f.length, f.window + f.length, f.capacity - f.length);
    if (!got.status.ok()) return -static_cast<int32_t>(got.status.code);
    f.length += got.value;
    // A read of 0 bytes ends the file too, so one that shrank after opening does not loop for
    // ever. The next round then hands out a last line without LF.
    if (got.value == 0 || f.base + f.length >= f.size) f.at_eof = true;
  }
}

// Clears the pointers because a failed open closes the file itself and the owner's destructor
// closes it again.
void ndjson_file_close(NdjsonFile& f) {
  loader_file_close(f.file);
  mem_free(f.window);
  f.file = nullptr;
  f.window = nullptr;
  f.capacity = f.length = 0;
}

}  // namespace zeq
