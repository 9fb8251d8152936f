#include "loader/xlsx/xlsx_sheet.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"

namespace zeq {
namespace {

constexpr uint64_t kLargestStartBuffer = 16777216;  // 16 MiB
constexpr uint64_t kSmallestStartBuffer = 65536;
constexpr uint64_t kCountBuffer = 4194304;  // the row-count pass: 4 MiB
constexpr uint64_t kRowStoreStart = 4096;
constexpr uint64_t kEndLookBack = 4096;

enum TCode : uint8_t { kTNone = 0, kTShared = 1, kTInline = 2, kTFormulaString = 3, kTBool = 4, kTError = 5 };

inline bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decimal 1..limit, or 0 for anything else.
uint64_t decimal(const uint8_t* p, uint64_t n, uint64_t limit) {
  if (n == 0 || n > 10) return 0;
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return 0;
    v = v * 10 + (p[i] - '0');
  }
  return v <= limit ? v : 0;
}

// The tag names the reader acts on, by their local part (after the first
// ":"), so that each tag's name is looked at once.
enum TagName : uint8_t { kOtherTag, kRowTag, kCellTag, kValueTag, kInlineTag, kTextTag, kPhoneticTag, kSheetDataTag };

inline TagName tag_name(const uint8_t* name, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    if (name[i] == ':') {
      name += i + 1;
      length -= i + 1;
      break;
    }
  }
  switch (length) {
    case 1: return name[0] == 'c' ? kCellTag : name[0] == 'v' ? kValueTag : name[0] == 't' ? kTextTag : kOtherTag;
    case 2: return name[0] == 'i' && name[1] == 's' ? kInlineTag : kOtherTag;
    case 3:
      if (name[0] == 'r' && name[1] == 'o' && name[2] == 'w') return kRowTag;
      return name[0] == 'r' && name[1] == 'P' && name[2] == 'h' ? kPhoneticTag : kOtherTag;
    case 9: return std::memcmp(name, "sheetData", 9) == 0 ? kSheetDataTag : kOtherTag;
    default: return kOtherTag;
  }
}

inline TagName tag_name(const XmlScanner& s) { return tag_name(s.name, s.name_length); }

template <uint64_t N>
inline bool bytes_are(const uint8_t* p, uint64_t n, const char (&word)[N]) {
  return n == N - 1 && std::memcmp(p, word, N - 1) == 0;
}

// The last byte c in [from, to), or -1: a plain loop, which reads no
// further back than the byte it finds.
inline int64_t last_byte(const uint8_t* p, uint64_t from, uint64_t to, uint8_t c) {
  for (uint64_t i = to; i > from; --i) {
    if (p[i - 1] == c) return static_cast<int64_t>(i - 1);
  }
  return -1;
}

// Where the last complete end of a row or of the sheet data in [from, to)
// starts, or -1: an end tag whose local name is row or sheetData with its
// ">", or such a start tag that closes itself (rows without cells come that
// way, so a sheet of them alone still streams). Searched from the back, so
// that one search serves every row before it.
int64_t last_complete_end(const uint8_t* p, uint64_t from, uint64_t to) {
  uint64_t i = to;
  while (i > from) {
    const int64_t hit = last_byte(p, from, i, '>');
    if (hit < 0) return -1;
    const uint64_t gt = static_cast<uint64_t>(hit);
    i = gt;
    uint64_t e = gt;
    while (e > from && is_space(p[e - 1])) --e;
    if (e > from && p[e - 1] == '/') {
      const int64_t open = last_byte(p, from, e - 1, '<');
      if (open < 0) return -1;
      const uint64_t lt = static_cast<uint64_t>(open);
      uint64_t n = lt + 1;
      while (n < e - 1 && !is_space(p[n]) && p[n] != '/') ++n;
      const TagName t = tag_name(p + lt + 1, n - lt - 1);
      if (t == kRowTag || t == kSheetDataTag) return static_cast<int64_t>(lt);
      continue;
    }
    uint64_t n = e;
    while (n > from && !is_space(p[n - 1]) && p[n - 1] != '/' && p[n - 1] != '<' && p[n - 1] != '>') --n;
    if (n >= from + 2 && p[n - 1] == '/' && p[n - 2] == '<') {
      const TagName t = tag_name(p + n, e - n);
      if (t == kRowTag || t == kSheetDataTag) return static_cast<int64_t>(n - 2);
    }
  }
  return -1;
}

inline bool ends_name(uint8_t c) { return is_space(c) || c == '/' || c == '>'; }

// Counts the start tags whose local name is row: a "<", a name of at most
// 199 bytes that runs to whitespace, "/" or ">" (or is cut there), and whose
// part after its first ":" is "row". Every tag is found from its "w", which
// is rare in worksheet text, looking back for the "<" and the prefix.
// Counted: the tags whose "w" lies in [begin, length - 1), so that the byte
// after the name is on hand; the tag's start may lie up to 202 bytes before
// begin, which the caller keeps.
uint64_t count_row_tags(const uint8_t* p, uint64_t begin, uint64_t length) {
  uint64_t count = 0;
  uint64_t i = begin;
  while (i + 1 < length) {
    const void* hit = std::memchr(p + i, 'w', length - 1 - i);
    if (hit == nullptr) break;
    const uint64_t w = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p);
    i = w + 1;
    if (w < 3 || p[w - 1] != 'o' || p[w - 2] != 'r') continue;
    const uint64_t k = w - 2;  // the "r"
    uint64_t lt = k - 1;
    if (p[lt] == ':') {
      // Back over the prefix to its "<": no ":" (the first one must be this
      // one), no "<" and nothing that ends a name.
      uint64_t j = lt;
      while (j > 0 && k - j < 200) {
        const uint8_t c = p[j - 1];
        if (c == '<' || c == ':' || ends_name(c)) break;
        --j;
      }
      if (j == 0 || p[j - 1] != '<') continue;
      lt = j - 1;
    } else if (p[lt] != '<') {
      continue;
    }
    const uint64_t name_end = w + 1;
    if (name_end - lt > 200) continue;
    // The name stops at its end, or is cut at 199 bytes (a name that goes on
    // is then counted by its first 199).
    if (ends_name(p[name_end]) || (name_end - lt == 200 && p[name_end] != '<')) ++count;
  }
  return count;
}

Status grow_row_store(XlsxSheetReader& r, uint64_t more) {
  if (r.row_store_capacity - r.row_store_length >= more) return status_ok();
  uint64_t capacity = r.row_store_capacity == 0 ? kRowStoreStart : r.row_store_capacity;
  while (capacity - r.row_store_length < more) capacity *= 2;
  if (capacity > 0xFFFFFFFFull) return status_of(ErrorCode::out_of_memory);
  void* grown = mem_realloc(r.row_store, capacity);
  if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
  r.row_store = static_cast<char*>(grown);
  r.row_store_capacity = capacity;
  return status_ok();
}

Status compare_once(XlsxSheetReader& r) {
  if (r.compared != 0) return status_ok();
  r.compared = 1;
  return zip_stream_check(r.stream);
}

// One refill: make room, grow when short (up to the limit of one row), read
// more of the part into the free part.
Status read_more(XlsxSheetReader& r) {
  if (r.fill > kInflateWindow) {
    const uint64_t keep_from = r.fill - kInflateWindow;
    const uint64_t drop = r.scanner.position < keep_from ? r.scanner.position : keep_from;
    if (drop > 0) {
      std::memmove(r.buffer, r.buffer + drop, r.fill - drop);
      r.fill -= drop;
      r.scanner.position -= drop;
      r.known_end = r.known_end >= static_cast<int64_t>(drop) ? r.known_end - static_cast<int64_t>(drop) : -1;
      r.searched_to = r.searched_to > drop ? r.searched_to - drop : 0;
    }
  }
  const uint64_t free_bytes = r.capacity - r.fill;
  if (free_bytes < r.capacity / 4 || free_bytes <= 258) {
    if (r.capacity >= kXlsxRowBufferLimit) return status_of(ErrorCode::too_large);
    const uint64_t grown_capacity = 2 * r.capacity < kXlsxRowBufferLimit ? 2 * r.capacity : kXlsxRowBufferLimit;
    void* grown = mem_realloc(r.buffer, grown_capacity + 1);
    if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
    r.buffer = static_cast<uint8_t*>(grown);
    r.capacity = grown_capacity;
  }
  const Status status = zip_stream_read(&r.stream, r.buffer, r.capacity, &r.fill);
  r.buffer[r.fill] = 0;
  r.scanner.buffer = r.buffer;
  r.scanner.end = r.fill;
  return status;
}

Status fill(XlsxSheetReader& r) {
  for (;;) {
    // Once the part is all in, nothing is left to wait for (and no scan is
    // repeated over the rest of it for every row); its size and CRC-32 are
    // compared where the sheet ends, after the rows it still holds.
    if (r.stream.done != 0) return status_ok();
    if (r.known_end >= static_cast<int64_t>(r.scanner.position)) return status_ok();
    // Only the bytes read since the last search are looked at, with a
    // margin for an end tag cut where that search stopped (a longer tag cut
    // there only makes the reader read further ahead).
    const uint64_t from = r.searched_to > r.scanner.position + kEndLookBack ? r.searched_to - kEndLookBack
                                                                            : r.scanner.position;
    r.known_end = last_complete_end(r.buffer, from, r.fill);
    if (r.known_end >= 0) return status_ok();
    r.searched_to = r.fill;
    const Status status = read_more(r);
    if (!status.ok()) return status;
  }
}

// Reads the rest of the part, keeping only the window, and compares.
Status drain(XlsxSheetReader& r) {
  while (r.stream.done == 0) {
    r.scanner.position = r.fill;
    const Status status = read_more(r);
    if (!status.ok()) return status;
  }
  return compare_once(r);
}

void reset_row(XlsxSheetReader& r) {
  r.cell_count = 0;
  r.dropped_cells = 0;
  r.row_store_length = 0;
}

struct CellInProgress {
  int32_t column = -1;
  uint8_t t_code = kTNone;
  uint8_t date_class = 0;
  bool open = false;
  bool has_text = false;
  uint64_t text_start = 0;
  bool in_value = false;
  bool in_inline = false;
  bool in_inline_text = false;
  uint32_t phonetic_depth = 0;
};

void finish_cell(XlsxSheetReader& r, CellInProgress& c) {
  c.open = false;
  if (c.column > 255 || r.cell_count == kXlsxMaxCells) {
    // Its text, the last in the store, goes with it.
    if (c.has_text) r.row_store_length = c.text_start;
    r.dropped_cells++;
    return;
  }
  XlsxCell cell;
  cell.column = c.column;
  cell.date_class = c.date_class;
  if (c.has_text) {
    if (!grow_row_store(r, 1).ok()) {
      r.dropped_cells++;
      return;
    }
    const uint64_t length = r.row_store_length - c.text_start;
    r.row_store[r.row_store_length++] = 0;
    cell.text_offset = static_cast<uint32_t>(c.text_start);
    cell.text_length = static_cast<uint32_t>(length);
    cell.in_row_store = 1;
    switch (c.t_code) {
      case kTShared: {
        const uint8_t* digits = reinterpret_cast<const uint8_t*>(r.row_store + c.text_start);
        bool plain = length > 0 && length <= 10;
        uint64_t index = 0;
        for (uint64_t i = 0; plain && i < length; ++i) {
          plain = digits[i] >= '0' && digits[i] <= '9';
          index = index * 10 + (digits[i] - '0');
        }
        if (plain && index < r.package->string_count) {
          cell.kind = kXlsxText;
          cell.in_row_store = 0;
          cell.text_offset = r.package->string_offsets[index];
          cell.text_length = xlsx_shared_string_length(*r.package, static_cast<uint32_t>(index));
        } else {
          cell.kind = kXlsxError;
        }
        break;
      }
      case kTInline:
      case kTFormulaString: cell.kind = kXlsxText; break;
      case kTBool: cell.kind = kXlsxBoolean; break;
      case kTError: cell.kind = kXlsxError; break;
      default: cell.kind = kXlsxNumber; break;
    }
  } else {
    cell.kind = kXlsxEmpty;
  }
  r.cells[r.cell_count++] = cell;
}

void start_cell(XlsxSheetReader& r, XmlScanner& s, CellInProgress& c, int32_t* column_counter) {
  *column_counter += 1;
  c = CellInProgress{};
  c.open = true;
  XmlAttribute a;
  while (xml_next_attribute(s, &a)) {
    if (bytes_are(a.name, a.name_length, "r")) {
      uint32_t column = 0, row = 0;
      if (xlsx_parse_cell_ref(reinterpret_cast<const char*>(a.value), a.value_length, &column, &row)) {
        *column_counter = static_cast<int32_t>(column);
      }
    } else if (bytes_are(a.name, a.name_length, "t")) {
      if (bytes_are(a.value, a.value_length, "s")) {
        c.t_code = kTShared;
      } else if (bytes_are(a.value, a.value_length, "inlineStr")) {
        c.t_code = kTInline;
      } else if (bytes_are(a.value, a.value_length, "str")) {
        c.t_code = kTFormulaString;
      } else if (bytes_are(a.value, a.value_length, "b")) {
        c.t_code = kTBool;
      } else if (bytes_are(a.value, a.value_length, "e")) {
        c.t_code = kTError;
      } else {
        c.t_code = kTNone;
      }
    } else if (bytes_are(a.name, a.name_length, "s")) {
      const uint64_t n = a.value_length == 1 && a.value[0] == '0' ? 0 : decimal(a.value, a.value_length, 2147483647);
      if ((n > 0 || (a.value_length == 1 && a.value[0] == '0')) && n < r.package->format_count) {
        c.date_class = r.package->format_classes[n];
      }
    }
  }
  c.column = *column_counter;
}

void complete_row(XlsxSheetReader& r) {
  for (uint32_t i = 0; i < r.cell_count; ++i) {
    XlsxCell& cell = r.cells[i];
    if (cell.kind == kXlsxEmpty) {
      cell.text = nullptr;
    } else {
      cell.text = cell.in_row_store != 0 ? r.row_store + cell.text_offset : r.package->pool + cell.text_offset;
    }
  }
}

// A token that may be cut by the end of the buffer while the part goes on:
// inflate more and take it again from its start.
bool needs_more(const XlsxSheetReader& r, int32_t token, const XmlScanner& s) {
  if (r.stream.done != 0) return false;
  if (token == kXmlMalformed || token == kXmlEnd) return true;
  return token == kXmlText && s.text + s.text_length == s.buffer + s.end;
}

}  // namespace

Status xlsx_sheet_open(const XlsxPackage& package, uint32_t sheet_index, XlsxSheetReader** out) {
  *out = nullptr;
  if (sheet_index >= package.sheet_count) return status_of(ErrorCode::invalid_argument);
  bool found = false;
  ZipEntry entry;
  Status status = zip_find_entry(package.archive, package.sheets[sheet_index].part_name, &found, &entry);
  if (!status.ok()) return status;
  if (!found) return status_of(ErrorCode::source_malformed);
  XlsxSheetReader* r = mem_new<XlsxSheetReader>();
  if (r == nullptr) return status_of(ErrorCode::out_of_memory);
  r->package = &package;
  r->entry = entry;
  status = zip_stream_open(package.archive, entry, &r->stream);
  if (status.ok()) {
    uint64_t capacity = entry.uncompressed_size + 1 >= kLargestStartBuffer ? kLargestStartBuffer
                                                                           : entry.uncompressed_size + 1024;
    if (capacity < kSmallestStartBuffer) capacity = kSmallestStartBuffer;
    r->capacity = capacity;
    r->buffer = static_cast<uint8_t*>(mem_alloc(capacity + 1));
    if (r->buffer == nullptr) status = status_of(ErrorCode::out_of_memory);
  }
  if (status.ok()) {
    r->buffer[0] = 0;
    xml_scanner_init(r->scanner, r->buffer, 0);
    // The byte order mark is skipped once the first bytes are in.
    status = read_more(*r);
    if (status.ok() && r->fill >= 3 && r->buffer[0] == 0xEF && r->buffer[1] == 0xBB && r->buffer[2] == 0xBF) {
      r->scanner.position = 3;
    }
    if (status.ok()) status = fill(*r);
  }
  if (!status.ok()) {
    xlsx_sheet_close(r);
    return status;
  }
  *out = r;
  return status_ok();
}

void xlsx_sheet_close(XlsxSheetReader* r) {
  if (r == nullptr) return;
  mem_free(r->buffer);
  zip_stream_close(&r->stream);
  mem_free(r->row_store);
  mem_delete(r);
}

int32_t xlsx_sheet_next_row(XlsxSheetReader& r) {
  if (r.at_end != 0) return 0;
  Status status = fill(r);
  if (!status.ok()) return -static_cast<int32_t>(status.code);
  reset_row(r);
  XmlScanner& s = r.scanner;
  bool row_open = false;
  int32_t column_counter = -1;
  CellInProgress cell;
  for (;;) {
    const uint64_t token_start = s.position;
    const int32_t token = xml_next(s);
    if (needs_more(r, token, s)) {
      s.position = token_start;
      status = read_more(r);
      if (!status.ok()) return -static_cast<int32_t>(status.code);
      continue;
    }
    if (token == kXmlMalformed) return -static_cast<int32_t>(ErrorCode::source_malformed);
    const TagName name = token == kXmlStartTag || token == kXmlEndTag ? tag_name(s) : kOtherTag;
    if (token == kXmlEnd) {
      r.at_end = 1;
      if (r.stream.done == 0) return -static_cast<int32_t>(ErrorCode::source_malformed);
      // A row cut off by the end of the part is not a row to hand out.
      if (row_open) return -static_cast<int32_t>(ErrorCode::source_malformed);
      status = drain(r);
      return status.ok() ? 0 : -static_cast<int32_t>(status.code);
    }
    if (r.in_sheet_data == 0) {
      if (token == kXmlStartTag && name == kSheetDataTag) {
        if (s.self_closing != 0) {
          r.at_end = 1;
          status = drain(r);
          return status.ok() ? 0 : -static_cast<int32_t>(status.code);
        }
        r.in_sheet_data = 1;
      }
      continue;
    }
    if (token == kXmlStartTag) {
      if (name == kRowTag) {
        int64_t index = r.current_row + 1;
        XmlAttribute a;
        while (xml_next_attribute(s, &a)) {
          if (bytes_are(a.name, a.name_length, "r")) {
            const uint64_t v = decimal(a.value, a.value_length, 1048576);
            if (v != 0) index = static_cast<int64_t>(v) - 1;
          }
        }
        reset_row(r);
        r.current_row = static_cast<int32_t>(index);
        r.row_index = static_cast<uint32_t>(index);
        column_counter = -1;
        cell = CellInProgress{};
        if (s.self_closing != 0) return 1;
        row_open = true;
      } else if (!row_open) {
        continue;
      } else if (name == kCellTag) {
        start_cell(r, s, cell, &column_counter);
        if (s.self_closing != 0) finish_cell(r, cell);
      } else if (!cell.open || s.self_closing != 0) {
        continue;
      } else if (name == kValueTag) {
        cell.in_value = true;
      } else if (name == kInlineTag) {
        cell.in_inline = true;
      } else if (cell.in_inline && name == kPhoneticTag) {
        cell.phonetic_depth++;
      } else if (cell.in_inline && cell.phonetic_depth == 0 && name == kTextTag) {
        cell.in_inline_text = true;
        if (!cell.has_text) {
          cell.has_text = true;
          cell.text_start = r.row_store_length;
        }
      }
      continue;
    }
    if (token == kXmlEndTag) {
      if (name == kSheetDataTag) {
        r.at_end = 1;
        if (row_open) return -static_cast<int32_t>(ErrorCode::source_malformed);
        status = drain(r);
        return status.ok() ? 0 : -static_cast<int32_t>(status.code);
      }
      if (!row_open) continue;
      if (name == kRowTag) {
        if (cell.open) finish_cell(r, cell);
        complete_row(r);
        return 1;
      }
      if (!cell.open) continue;
      if (name == kCellTag) {
        finish_cell(r, cell);
      } else if (name == kValueTag) {
        cell.in_value = false;
      } else if (name == kInlineTag) {
        cell.in_inline = false;
        cell.in_inline_text = false;
      } else if (name == kPhoneticTag) {
        if (cell.phonetic_depth > 0) cell.phonetic_depth--;
      } else if (name == kTextTag) {
        cell.in_inline_text = false;
      }
      continue;
    }
    // Text.
    if (!row_open || !cell.open) continue;
    const bool wanted = cell.in_value || (cell.in_inline && cell.in_inline_text && cell.phonetic_depth == 0);
    if (!wanted) continue;
    status = grow_row_store(r, s.text_length + 1);
    if (!status.ok()) return -static_cast<int32_t>(status.code);
    const int64_t n = xml_decode_text(s.text, s.text_length,
                                      reinterpret_cast<uint8_t*>(r.row_store) + r.row_store_length,
                                      r.row_store_capacity - r.row_store_length, true);
    if (n < 0) return -static_cast<int32_t>(ErrorCode::source_malformed);
    if (!cell.has_text) {
      cell.has_text = true;
      cell.text_start = r.row_store_length;
    }
    r.row_store_length += static_cast<uint64_t>(n);
  }
}

int64_t xlsx_sheet_row_count(const XlsxSheetReader& r) {
  // The dimension, when it spans more than one row.
  const uint8_t* hit = xml_find(r.buffer, r.fill, "<dimension", 10);
  if (hit != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(hit);
    const uint8_t* end = r.buffer + r.fill;
    const uint8_t* gt = static_cast<const uint8_t*>(std::memchr(p, '>', static_cast<uint64_t>(end - p)));
    const uint8_t* ref = gt == nullptr ? nullptr : xml_find(p, static_cast<uint64_t>(gt - p), "ref=", 4);
    if (ref != nullptr && ref + 5 < gt && (ref[4] == '"' || ref[4] == '\'')) {
      const uint8_t quote = ref[4];
      const uint8_t* v = ref + 5;
      const uint8_t* close = static_cast<const uint8_t*>(std::memchr(v, quote, static_cast<uint64_t>(gt - v)));
      const uint8_t* colon = close == nullptr
                                 ? nullptr
                                 : static_cast<const uint8_t*>(std::memchr(v, ':', static_cast<uint64_t>(close - v)));
      uint32_t c1 = 0, r1 = 0, c2 = 0, r2 = 0;
      if (colon != nullptr &&
          xlsx_parse_cell_ref(reinterpret_cast<const char*>(v), static_cast<uint64_t>(colon - v), &c1, &r1) &&
          xlsx_parse_cell_ref(reinterpret_cast<const char*>(colon + 1), static_cast<uint64_t>(close - colon - 1), &c2,
                              &r2) &&
          r2 > r1) {
        return static_cast<int64_t>(r2) - r1 + 1;
      }
    }
  }
  // Count the rows in a pass of its own over the whole part.
  uint8_t* buffer = static_cast<uint8_t*>(mem_alloc(kCountBuffer + 1));
  ZipEntryStream state;
  if (buffer == nullptr || !zip_stream_open(r.package->archive, r.entry, &state).ok()) {
    mem_free(buffer);
    return -1;
  }
  uint64_t fill_at = 0, counted_to = 0, rows = 0;
  int64_t answer = -1;
  for (;;) {
    if (!zip_stream_read(&state, buffer, kCountBuffer, &fill_at).ok()) break;
    rows += count_row_tags(buffer, counted_to, fill_at);
    if (state.done != 0) {
      answer = static_cast<int64_t>(rows);
      break;
    }
    if (fill_at > 0) counted_to = fill_at - 1;
    // Keep the window, and the last bytes not yet counted with the tag
    // start they may need.
    uint64_t keep_from = fill_at > kInflateWindow ? fill_at - kInflateWindow : 0;
    const uint64_t look_back = counted_to > 256 ? counted_to - 256 : 0;
    if (look_back < keep_from) keep_from = look_back;
    if (keep_from > 0) {
      std::memmove(buffer, buffer + keep_from, fill_at - keep_from);
      fill_at -= keep_from;
      counted_to -= keep_from;
    }
  }
  zip_stream_close(&state);
  mem_free(buffer);
  return answer;
}

bool xlsx_row_is_header(const XlsxSheetReader& r) {
  bool any_text = false;
  for (uint32_t i = 0; i < r.cell_count; ++i) {
    if (r.cells[i].kind == kXlsxEmpty) continue;
    if (r.cells[i].kind != kXlsxText) return false;
    any_text = true;
  }
  return any_text;
}

void xlsx_sheet_failure_message(char* out, uint64_t capacity, const char* area, ErrorCode code, bool opening) {
  if (code == ErrorCode::too_large) {
    std::snprintf(out, capacity,
                  "%s: a worksheet row is over the %llu MiB limit of the sheet reader (no spreadsheet program writes "
                  "such a row; the workbook may be a zip bomb)",
                  area, static_cast<unsigned long long>(kXlsxRowBufferLimit >> 20));
  } else if (code == ErrorCode::out_of_memory) {
    const MemoryInfo info = memory_info();
    if (info.limit != 0) {
      std::snprintf(out, capacity, "%s: the worksheet could not be read within the memory limit (%llu bytes, %s)", area,
                    static_cast<unsigned long long>(info.limit),
                    memory_limit_source_name(static_cast<uint32_t>(info.limit_source)));
    } else {
      std::snprintf(out, capacity, "%s: the machine refused memory while the worksheet was read", area);
    }
  } else {
    std::snprintf(out, capacity, "%s: %s", area, opening ? "cannot read worksheet part" : "malformed worksheet");
  }
}

}  // namespace zeq
