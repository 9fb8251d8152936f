/*
 * Builds the parts of a spreadsheet package by pushing string literals and small formatted pieces
 * into an open zip entry. Whole parts go through whole_part, which begins the entry, writes the
 * XML declaration, runs a lambda and ends the entry; a sheet part is instead begun, filled and
 * ended by separate calls, so its rows can be streamed. Cells carry a style index from
 * xlsx_style_add, and xlsx_write_styles later turns the same table into fonts, fills and formats,
 * so it must run after the last style is added. The parts refer to each other by sheet number and
 * by rId, and those numbers have to agree across the functions that write them.
 */
#include "loader/xlsx/xlsx_writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zeq {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kOfficeRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Indexed by XlsxStyle::number_format. The ids 164 to 167 must match the numFmt elements that
// xlsx_write_styles spells out; 0 is the built-in General format.
constexpr uint16_t kNumberFormatIds[5] = {0, 164, 165, 166, 167};
constexpr uint32_t kMaxFonts = 32;
constexpr uint32_t kMaxFillPairs = 64;

bool put(ZipWriter& zip, std::string_view text) { return zip_write(zip, text.data(), text.size()); }

// The fold over && runs from left to right and stops at the first piece that fails, so nothing is
// written after a failed piece.
template <typename... Pieces>
bool put_all(ZipWriter& zip, Pieces... pieces) {
  return (put(zip, std::string_view(pieces)) && ...);
}

bool putf(ZipWriter& zip, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool putf(ZipWriter& zip, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, so a result of 512 or more means the text was cut.
  // Such a piece is refused whole rather than written as broken XML; callers keep each formatted
  // piece below 512 bytes.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  return zip_write(zip, buffer, static_cast<uint64_t>(n));
}

// A whole part: its entry begun, written by `body`, always ended.
template <typename Body>
bool whole_part(ZipWriter& zip, const char* name, Body body) {
  if (!zip_begin_entry(zip, name)) return false;
  const bool written = put(zip, kDeclaration) && body();
  // The end is called before the two results are combined: joining it to the body's result with &&
  // would leave the entry open after a failed body.
  const bool ended = zip_end_entry(zip);
  return written && ended;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the seven bytes at p read as _xHHHH_.
bool looks_like_escape(const char* p, uint64_t left) {
  // The length test comes first so that p[6] is not read past the text. Just a lower-case x
  // counts, as in the decoder's parse_reference, while the hex digits may have either case.
  return left >= 7 && p[0] == '_' && p[1] == 'x' && is_hex(p[2]) && is_hex(p[3]) && is_hex(p[4]) && is_hex(p[5]) &&
         p[6] == '_';
}

// Decimal digits of v into out: their count.
uint32_t put_decimal(int64_t v, char* out) {
  char digits[24];
  uint32_t n = 0;
  // The magnitude is taken in unsigned arithmetic because negating the smallest int64_t would
  // overflow. Digits come out lowest first and are reversed below; with a sign the result is at
  // most 20 characters, and no NUL is added.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  uint32_t at = 0;
  if (v < 0) out[at++] = '-';
  while (n > 0) out[at++] = digits[--n];
  return at;
}

// "<c r=\"B7\"" and, for a style above 0, " s=\"3\"": the length.
uint32_t cell_open(char* out, uint32_t column, int64_t row, uint32_t style) {
  // The tag is left open so that each cell function can add its type attribute or the closing
  // bracket. At most 45 bytes are written: 6 for the opening, 3 letters, 20 for the row, 1 quote
  // and 15 for the style. The callers' head buffers are sized on that.
  uint32_t n = 0;
  std::memcpy(out, "<c r=\"", 6);
  n = 6;
  n += xlsx_column_letters(column, out + n);
  n += put_decimal(row, out + n);
  out[n++] = '"';
  if (style > 0) {
    std::memcpy(out + n, " s=\"", 4);
    n += 4;
    n += put_decimal(style, out + n);
    out[n++] = '"';
  }
  return n;
}

// Packs a look into 16 bits: format in bits 0 to 2, bold in 3, header fill in 4, fill colour in 5
// to 7, level in 8 to 10, text colour from 11. Format 1, bold and text colour 2 give 1 + 8 + 4096
// = 4105. Different looks keep different keys as long as format, fill colour and level stay below
// 8, the two flags are 0 or 1, and text colour is below 32.
uint16_t style_key(const XlsxStyle& s) {
  return static_cast<uint16_t>(s.number_format | s.bold << 3 | s.header_fill << 4 | s.fill_color << 5 |
                               s.fill_level << 8 | s.text_color << 11);
}

}  // namespace

void xlsx_style_table_init(XlsxStyleTable& table) {
  // Slot 0 is taken from the start, with the key that style_key gives a default XlsxStyle. Adding
  // the plain look therefore returns 0, the index for which cell_open writes no style attribute.
  table.count = 1;
  table.keys[0] = 0;
  table.styles[0] = XlsxStyle{};
}

uint32_t xlsx_style_add(XlsxStyleTable& table, const XlsxStyle& style) {
  const uint16_t key = style_key(style);
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.keys[i] == key) return i;
  }
  // Index 0 is a valid style, so cells keep their values and merely lose their formatting once the
  // table is full. Looks already in the table are still found by the loop above.
  if (table.count >= kXlsxMaxStyles) return 0;
  table.keys[table.count] = key;
  table.styles[table.count] = style;
  return table.count++;
}

// Alternates between copying a run of ordinary bytes and writing one replacement: a<b becomes a,
// &lt; and b, 6 bytes in all. The output is not NUL-terminated, and after -1 it holds a partial
// result.
int64_t xml_escape_text(const char* text, uint64_t length, char* out, uint64_t capacity) {
  uint64_t at = 0;
  uint64_t i = 0;
  while (i < length) {
    // Runs of ordinary bytes are copied whole.
    uint64_t run = i;
    while (run < length) {
      const auto b = static_cast<uint8_t>(text[run]);
      // Bytes from 0x80 up do not stop the run, so UTF-8 sequences are copied unchanged.
      if (b < 0x20 || b == '<' || b == '>' || b == '&' || b == '_') break;
      ++run;
    }
    if (run > i) {
      // Comparing with the room left, instead of adding to at, cannot wrap, because at never
      // exceeds capacity.
      if (run - i > capacity - at) return -1;
      std::memcpy(out + at, text + i, run - i);
      at += run - i;
      i = run;
      // A run that reached the end leaves no byte to replace; going on would read text[length].
      if (i == length) break;
    }
    const auto b = static_cast<uint8_t>(text[i]);
    char piece[8];
    uint64_t n = 0;
    if (b == '<') {
      std::memcpy(piece, "&lt;", n = 4);
    } else if (b == '>') {
      std::memcpy(piece, "&gt;", n = 4);
    } else if (b == '&') {
      std::memcpy(piece, "&amp;", n = 5);
    } else if (b == '_') {
      // Just the opening underscore is replaced, so _x0041_ is written as _x005F_x0041_. A decoder
      // turns the first seven bytes into an underscore and copies the rest, which restores the
      // original text.
      if (looks_like_escape(text + i, length - i)) std::memcpy(piece, "_x005F_", n = 7);
      else piece[n++] = '_';
    } else if (b == '\r') {
      // XML readers turn a raw CR into LF; a reference keeps it.
      std::memcpy(piece, "&#13;", n = 5);
    } else if (b == '\t' || b == '\n') {
      piece[n++] = static_cast<char>(b);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      // These control bytes are not allowed in XML 1.0 even as character references, hence the
      // spreadsheet escape. All are below 0x20, so two hex digits after the zeros are enough: 0x1F
      // becomes _x001F_.
      std::memcpy(piece, "_x00", 4);
      piece[4] = kHex[b >> 4];
      piece[5] = kHex[b & 15];
      piece[6] = '_';
      n = 7;
    }
    if (n > capacity - at) return -1;
    std::memcpy(out + at, piece, n);
    at += n;
    ++i;
  }
  return static_cast<int64_t>(at);
}

// The apostrophe is left as it is, so the result belongs inside double quotes. As with the text
// escaper, no NUL is added.
int64_t xml_escape_attr(const char* text, uint64_t length, char* out, uint64_t capacity) {
  uint64_t at = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const char b = text[i];
    std::string_view piece;
    switch (b) {
      case '"': piece = "&quot;"; break;
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      default: piece = std::string_view(&text[i], 1);
    }
    if (piece.size() > capacity - at) return -1;
    std::memcpy(out + at, piece.data(), piece.size());
    at += piece.size();
  }
  return static_cast<int64_t>(at);
}

// There is no zero digit in column names, so 1 is taken off after each division by 26. For 28 the
// last letter is C (28 % 26 = 2) and q is 0, giving AC; 701 gives ZZ and 702 gives AAA. Names are
// distinct up to index 18277, which is ZZZ. Letters are found last first and reversed on output,
// without a NUL.
uint32_t xlsx_column_letters(uint32_t k, char* out) {
  char letters[4];
  uint32_t n = 0;
  letters[n++] = static_cast<char>('A' + k % 26);
  if (k >= 26) {
    const uint32_t q = k / 26 - 1;
    letters[n++] = static_cast<char>('A' + q % 26);
    if (k >= 702) letters[n++] = static_cast<char>('A' + (q / 26 - 1) % 26);
  }
  for (uint32_t i = 0; i < n; ++i) out[i] = letters[n - 1 - i];
  return n;
}

bool xlsx_write_content_types(ZipWriter& zip, uint32_t sheet_count) {
  return whole_part(zip, "[Content_Types].xml", [&] {
    if (!put_all(
            zip,
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/xl/workbook.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
            "<Override PartName=\"/xl/styles.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>")) {
      return false;
    }
    // The part names listed here must be those that xlsx_begin_sheet gives its entries, so sheets
    // are numbered from 1 to sheet_count without gaps.
    for (uint32_t s = 1; s <= sheet_count; ++s) {
      if (!putf(zip,
                "<Override PartName=\"/xl/worksheets/sheet%u.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
                s)) {
        return false;
      }
    }
    return put(zip, "</Types>");
  });
}

bool xlsx_write_root_rels(ZipWriter& zip) {
  return whole_part(zip, "_rels/.rels", [&] {
    return put_all(zip, "<Relationships xmlns=\"", kRelationshipsNamespace, "\"><Relationship Id=\"rId1\" Type=\"",
                   kOfficeRelationships, "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  });
}

bool xlsx_write_workbook(ZipWriter& zip, const char (*sheet_names)[32], uint32_t sheet_count) {
  return whole_part(zip, "xl/workbook.xml", [&] {
    if (!put_all(zip, "<workbook xmlns=\"", kMainNamespace, "\" xmlns:r=\"", kOfficeRelationships, "\"><sheets>")) {
      return false;
    }
    for (uint32_t s = 1; s <= sheet_count; ++s) {
      // Large enough for the worst name: 31 quotes of 6 bytes each make 186, and one byte is held
      // back for the NUL that the %s below relies on.
      char escaped[200];
      const char* name = sheet_names[s - 1];
      const int64_t n = xml_escape_attr(name, strnlen(name, 31), escaped, sizeof escaped - 1);
      if (n < 0) return false;
      escaped[n] = 0;
      // The rId must equal the one xlsx_write_workbook_rels gives the same sheet; that is how a
      // sheet name is tied to its worksheet part.
      if (!putf(zip, "<sheet name=\"%s\" sheetId=\"%u\" r:id=\"rId%u\"/>", escaped, s, s)) return false;
    }
    return put(zip, "</sheets></workbook>");
  });
}

bool xlsx_write_workbook_rels(ZipWriter& zip, uint32_t sheet_count) {
  return whole_part(zip, "xl/_rels/workbook.xml.rels", [&] {
    if (!put_all(zip, "<Relationships xmlns=\"", kRelationshipsNamespace, "\">")) return false;
    for (uint32_t s = 1; s <= sheet_count; ++s) {
      if (!putf(zip, "<Relationship Id=\"rId%u\" Type=\"%.*s/worksheet\" Target=\"worksheets/sheet%u.xml\"/>", s,
                static_cast<int>(kOfficeRelationships.size()), kOfficeRelationships.data(), s)) {
        return false;
      }
    }
    // The styles part takes the id after the last sheet's, so it cannot clash with the ids 1 to
    // sheet_count used in the workbook.
    return putf(zip, "<Relationship Id=\"rId%u\" Type=\"%.*s/styles\" Target=\"styles.xml\"/>", sheet_count + 1,
                static_cast<int>(kOfficeRelationships.size()), kOfficeRelationships.data()) &&
           put(zip, "</Relationships>");
  });
}

bool xlsx_begin_sheet(ZipWriter& zip, uint32_t sheet, bool frozen_header) {
  char name[48];
  std::snprintf(name, sizeof name, "xl/worksheets/sheet%u.xml", sheet);
  if (!zip_begin_entry(zip, name)) return false;
  if (!put_all(zip, kDeclaration, "<worksheet xmlns=\"", kMainNamespace, "\">")) return false;
  // The schema wants sheetViews ahead of sheetData, so the frozen pane has to be decided before
  // the first row is written.
  if (frozen_header &&
      !put(
          zip,
          "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
          "state=\"frozen\"/></sheetView></sheetViews>")) {
    return false;
  }
  return put(zip, "<sheetData>");
}

bool xlsx_begin_row(ZipWriter& zip, int64_t row) {
  // Room for 8 bytes of opening, up to 20 for the row number and 2 to close the tag.
  char text[40];
  std::memcpy(text, "<row r=\"", 8);
  uint32_t n = 8 + put_decimal(row, text + 8);
  std::memcpy(text + n, "\">", 2);
  return zip_write(zip, text, n + 2);
}

// The text goes into the value element unescaped, so it must already be a number in the form the
// file format expects, with a point as decimal separator.
bool xlsx_number_cell(ZipWriter& zip, uint32_t column, int64_t row, uint32_t style, const char* text, uint64_t length) {
  char head[80];
  uint32_t n = cell_open(head, column, row, style);
  std::memcpy(head + n, "><v>", 4);
  n += 4;
  // Short numbers are joined with their markup to make one zip_write call instead of three. The
  // subtraction cannot wrap, since n is at most 49 here. For cell B7 with style 3, n is 19 and up
  // to 53 bytes of number fit.
  if (length <= sizeof head - n - 8) {
    std::memcpy(head + n, text, length);
    n += static_cast<uint32_t>(length);
    std::memcpy(head + n, "</v></c>", 8);
    return zip_write(zip, head, n + 8);
  }
  return zip_write(zip, head, n) && zip_write(zip, text, length) && put(zip, "</v></c>");
}

bool xlsx_bool_cell(ZipWriter& zip, uint32_t column, int64_t row, uint32_t style, bool value) {
  char text[80];
  uint32_t n = cell_open(text, column, row, style);
  const std::string_view tail = value ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
  std::memcpy(text + n, tail.data(), tail.size());
  return zip_write(zip, text, n + tail.size());
}

bool xlsx_text_cell(ZipWriter& zip, uint32_t column, int64_t row, uint32_t style, const char* text, uint64_t length,
                    char* scratch, uint64_t capacity) {
  // Escaping comes before the first write so that a text too long for the scratch buffer leaves no
  // half cell in the sheet. A capacity of xml_escape_text_bound(length) is enough for any text.
  const int64_t escaped = xml_escape_text(text, length, scratch, capacity);
  if (escaped < 0) return false;
  char head[112];
  uint32_t n = cell_open(head, column, row, style);
  // Texts are stored in the cell itself, so the workbook needs no shared strings part. The
  // xml:space attribute keeps leading and trailing blanks from being dropped by readers.
  constexpr std::string_view kOpen = " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
  std::memcpy(head + n, kOpen.data(), kOpen.size());
  n += static_cast<uint32_t>(kOpen.size());
  return zip_write(zip, head, n) && zip_write(zip, scratch, static_cast<uint64_t>(escaped)) &&
         put(zip, "</t></is></c>");
}

bool xlsx_end_row(ZipWriter& zip) { return put(zip, "</row>"); }

bool xlsx_end_sheet(ZipWriter& zip) {
  const bool written = put(zip, "</sheetData></worksheet>");
  // Ended even when the closing tags could not be written, as in whole_part.
  const bool ended = zip_end_entry(zip);
  return written && ended;
}

// Two passes over the table first give each style a font index and a fill index; the lambda then
// writes the lists in that same order. An index in the file is just a position in its list, so the
// order of writing and the numbering must be changed together.
bool xlsx_write_styles(ZipWriter& zip, const XlsxStyleTable& table, XlsxFillColors fill, XlsxTextColors text) {
  // Fonts by key (text colour and bold), in order of first use; font 0 is
  // the plain one.
  uint32_t font_keys[kMaxFonts] = {0};
  uint32_t font_count = 1;
  uint32_t style_fonts[kXlsxMaxStyles] = {};
  bool any_header = false;
  for (uint32_t i = 0; i < table.count; ++i) {
    const XlsxStyle& s = table.styles[i];
    if (s.header_fill != 0) any_header = true;
    // Colour 3 in bold gives key 7; the writing loop below gets bold back from the lowest bit and
    // the colour from the rest.
    const uint32_t key = static_cast<uint32_t>(s.text_color) << 1 | s.bold;
    uint32_t font = 0;
    while (font < font_count && font_keys[font] != key) ++font;
    if (font == font_count) {
      if (font_count < kMaxFonts) font_keys[font_count++] = key;
      else font = 0;
    }
    style_fonts[i] = font;
  }
  // Fills: the two fixed ones, the header's grey, then the colour pairs.
  const uint32_t fixed_fills = any_header ? 3 : 2;
  uint16_t pairs[kMaxFillPairs];
  uint32_t pair_count = 0;
  uint32_t style_fills[kXlsxMaxStyles] = {};
  for (uint32_t i = 0; i < table.count; ++i) {
    const XlsxStyle& s = table.styles[i];
    // The header's grey wins over a colour-rule fill on the same style, and its index 2 is valid
    // because any_header was set by this same style in the first pass.
    if (s.header_fill != 0) {
      style_fills[i] = 2;
      continue;
    }
    if (s.fill_color == 0) continue;
    // Colour 2 at level 3 becomes 0x0203, split again when the fills are written. Two styles that
    // differ in font or number format alone share one fill.
    const auto pair = static_cast<uint16_t>(s.fill_color << 8 | s.fill_level);
    uint32_t p = 0;
    while (p < pair_count && pairs[p] != pair) ++p;
    if (p == pair_count) {
      // With the pair list full, the style keeps fill 0, which is no fill.
      if (pair_count == kMaxFillPairs) continue;
      pairs[pair_count++] = pair;
    }
    // The second pair has p = 1 and so lands at index 4 when the header's grey is present, else at
    // 3.
    style_fills[i] = fixed_fills + p;
  }

  return whole_part(zip, "xl/styles.xml", [&] {
    if (!put_all(zip, "<styleSheet xmlns=\"", kMainNamespace, "\">",
                 "<numFmts count=\"4\"><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\"/>"
                 "<numFmt numFmtId=\"165\" formatCode=\"hh:mm:ss\"/>"
                 "<numFmt numFmtId=\"166\" formatCode=\"yyyy\\-mm\\-dd\\ hh:mm:ss\"/>"
                 "<numFmt numFmtId=\"167\" formatCode=\"yyyy\\-mm\\-dd\\ hh:mm:ss.000\"/></numFmts>")) {
      return false;
    }
    if (!putf(zip, "<fonts count=\"%u\">", font_count)) return false;
    for (uint32_t f = 0; f < font_count; ++f) {
      const char* bold = (font_keys[f] & 1) != 0 ? "<b/>" : "";
      const uint32_t color = font_keys[f] >> 1;
      bool ok;
      if (text != nullptr && color != 0) {
        const Rgb rgb = text(color);
        ok = putf(zip, "<font>%s<color rgb=\"FF%02X%02X%02X\"/><sz val=\"11\"/><name val=\"Calibri\"/></font>", bold,
                  rgb.red, rgb.green, rgb.blue);
      } else {
        ok = putf(zip, "<font>%s<sz val=\"11\"/><name val=\"Calibri\"/></font>", bold);
      }
      if (!ok) return false;
    }
    if (!putf(zip, "</fonts><fills count=\"%u\">", fixed_fills + pair_count)) return false;
    // Spreadsheet programs reserve fills 0 and 1 for these two patterns whatever the file says, so
    // custom fills must start at index 2.
    if (!put(zip,
             "<fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>")) {
      return false;
    }
    if (any_header && !put(zip,
                           "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFD9D9D9\"/><bgColor "
                           "indexed=\"64\"/></patternFill></fill>")) {
      return false;
    }
    for (uint32_t p = 0; p < pair_count; ++p) {
      const Rgb rgb = fill != nullptr ? fill(pairs[p] >> 8, pairs[p] & 0xFF) : Rgb{217, 217, 217};
      if (!putf(zip,
                "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF%02X%02X%02X\"/><bgColor "
                "indexed=\"64\"/></patternFill></fill>",
                rgb.red, rgb.green, rgb.blue)) {
        return false;
      }
    }
    if (!put(
            zip,
            "</fills><borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
            "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>")) {
      return false;
    }
    if (!putf(zip, "<cellXfs count=\"%u\">", table.count)) return false;
    // One xf for each table entry, in table order: the position here is the number that cells
    // carry in their s attribute.
    for (uint32_t i = 0; i < table.count; ++i) {
      const XlsxStyle& s = table.styles[i];
      // A format code outside the array is written as General instead of reading past its end.
      const uint32_t format = s.number_format < 5 ? kNumberFormatIds[s.number_format] : 0;
      if (!putf(zip, "<xf numFmtId=\"%u\" fontId=\"%u\" fillId=\"%u\" borderId=\"0\" xfId=\"0\"%s%s%s/>", format,
                style_fonts[i], style_fills[i], format != 0 ? " applyNumberFormat=\"1\"" : "",
                style_fonts[i] != 0 ? " applyFont=\"1\"" : "", style_fills[i] != 0 ? " applyFill=\"1\"" : "")) {
        return false;
      }
    }
    return put(zip,
               "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" "
               "builtinId=\"0\"/></cellStyles></styleSheet>");
  });
}

}  // namespace zeq
