/*
 * Loads a CSV file as UTF-8 text and works out how to read it: delimiter, header row, column names
 * and types, and a row estimate. csv_analyze drives this: it loads a sample through csv_load_text,
 * settles quote and delimiter, reads the first record for the column count and the header
 * question, then samples the data rows and fills the specs. The order matters, as each step uses
 * what earlier ones found. A sample that stops before the file's end is marked cut, and a
 * character, surrogate pair or quoted field broken off there ends the text instead of failing it.
 */
#include "loader/csv/csv_dialect.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "eval/compare_cast.h"
#include "lang/parse/literals.h"
#include "loader/csv/csv_reader.h"
#include "loader/files/loader_file.h"
#include "loader/files/loader_text.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_names.h"
#include "loader/frame/import_session.h"
#include "loader/frame/text_encoding.h"
#include "platform/huge_pages.h"
#include "rows/cell_reads.h"

namespace zeq {

// Answers the length without a UTF-8 sequence broken off at the end. Three bytes back are enough,
// as a broken sequence lacks at least one of at most four. In a text ending in E2 82, E2 needs 3
// bytes but has 2, so the length drops by 2; an ending C3 A9 is complete and stays. Three
// continuation bytes in a row change nothing and are left to the check of the text.
uint64_t without_cut_sequence(const uint8_t* bytes, uint64_t length) {
  for (uint64_t back = 1; back <= 3 && back <= length; ++back) {
    const uint8_t b = bytes[length - back];
    if ((b & 0xC0) == 0x80) continue;
    const uint64_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? length - back : length;
  }
  return length;
}

namespace {

// Longer cells are not tried as numbers, dates or the like. Callers pass a field's full length
// with a buffer that may hold only its beginning, so kCsvNameField must not be smaller than this
// limit, or the parsers would read past the buffer.
constexpr uint64_t kTypedLimit = 4096;

// Whether the text breaks off after the first half of a surrogate pair: the units D800 to DBFF
// need a second one after them. The bytes D8 3D, big-endian, make D83D and answer true.
bool utf16_high_surrogate_last(const uint8_t* bytes, uint64_t length, bool big_endian) {
  if (length < 2) return false;
  const uint16_t unit = big_endian ? static_cast<uint16_t>(bytes[length - 2] << 8 | bytes[length - 1])
                                   : static_cast<uint16_t>(bytes[length - 1] << 8 | bytes[length - 2]);
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// What the reading of a file learnt of its UTF-8 text on the way.
struct PieceCheck {
  bool decided = false;  // the head was read: UTF-16 or not, and the BOM
  bool utf8 = false;
  uint64_t start = 0;    // past a UTF-8 BOM
  uint64_t checked = 0;  // [start, checked) is well-formed UTF-8 holding no NUL
  bool clean = true;
  uint64_t bad = 0;  // the first bad byte once not clean
};

constexpr uint64_t kCheckPiece = uint64_t{1} << 20;

// Reads the file's first `n` bytes a piece at a time, checking each piece of
// a UTF-8 text as soon as it is read: still in the cache, where a pass over
// the whole text afterwards would read it back from memory, twice. A piece
// ends before a sequence its last bytes cut (the next piece checks it whole),
// so the pieces are well-formed exactly when the whole is; `cut` says the
// text's end is no end of the file.
Status read_checking(FileRecord* file, uint64_t n, char* buffer, bool cut, PieceCheck* check) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < n) {
    const uint64_t want = n - done < kCheckPiece ? n - done : kCheckPiece;
    Outcome<uint64_t> got = loader_read_at(file, done, buffer + done, want);
    if (!got.status.ok()) return got.status;
    if (got.value == 0) return status_of(ErrorCode::source_malformed);  // the file shrank
    done += got.value;
    // Four bytes, or the whole of a shorter text, have to be there before the byte order mark is
    // looked for; a read may bring fewer bytes than asked.
    if (!check->decided && done >= (n < 4 ? n : 4)) {
      check->decided = true;
      check->utf8 = utf16_bom(done, bytes) == Utf16Bom::none;
      if (done >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) check->start = 3;
      check->checked = check->start;
    }
    // A bad byte ends the checking, not the reading. The last test passes over a read with nothing
    // to check, such as that of a file holding only the mark.
    if (!check->decided || !check->utf8 || !check->clean || done <= check->checked) continue;
    const uint64_t from = check->checked;
    // Only at the true end of the file is the tail checked as it stands, so that a sequence broken
    // off there counts as bad.
    const uint64_t to = done == n && !cut ? n : from + without_cut_sequence(bytes + from, done - from);
    uint64_t bad = 0;
    if (csv_first_bad_byte(bytes + from, to - from, true, &bad)) {
      check->clean = false;
      check->bad = from + bad;
    }
    check->checked = to;
  }
  return status_ok();
}

// The message goes through `%s` because it can hold a path, and a percent sign in it must not be
// taken for a format. Without a valid handle or a known code, only the status tells of the
// failure.
Status fail_analysis(DatabaseHandle* h, ErrorCode code, const char* message) {
  if (handle_valid(h) && is_known_error_code(code)) store_error(h, code, "%s", message);
  return status_of(code);
}

// A quote left open at the end of a cut sample ends the sample.
bool is_sample_end(const CsvField& f, bool cut) { return f.status != ErrorCode::none && f.open_quote && cut; }

Status unreadable(CsvText* out, const Status& failed) {
  out->fault.kind = CsvFaultKind::unreadable;
  out->fault.status = failed;
  return failed;
}

Status refused(CsvText* out, CsvFaultKind kind, uint64_t offset, uint64_t line, uint8_t byte) {
  out->fault = CsvFault{kind, status_of(ErrorCode::source_malformed), offset, line, byte};
  return out->fault.status;
}

// The first record: every field is a column, however long; the names of
// those the record describes, and whether any field reads as data.
Status read_first_record(DatabaseHandle* h, const char* path, const CsvText& loaded, uint8_t delimiter, uint8_t quote,
                         uint64_t first_column, char (*names)[kLegalNameLimit], uint64_t* fields_out, bool* data_out) {
  const char* text = loaded.text;
  const uint64_t length = loaded.length;
  char message[kHandleMessageBytes];
  char field[kCsvNameField];
  CsvReader r{length, text, 0, delimiter, quote};
  uint64_t fields = 0;
  bool data_like = false;
  for (;;) {
    const uint64_t field_start = r.position;
    const CsvField f = csv_read_field(r, sizeof field, field);
    if (f.status != ErrorCode::none && !is_sample_end(f, loaded.cut)) {
      // An open quote is reported where its field began, not where the reader stopped.
      const uint64_t at = f.open_quote ? field_start : r.position;
      csv_quoting_text("csv analyze", path, f.open_quote,
                       1 + count_line_ends(reinterpret_cast<const uint8_t*>(text), at, false),
                       csv_file_offset(loaded, at), message, sizeof message);
      return fail_analysis(h, ErrorCode::source_malformed, message);
    }
    // `a,b,` gives two fields and then the end of input, which makes 3; the third column's name
    // stays empty, as the caller zeroed it.
    if (f.end == CsvFieldEnd::end_of_input && f.status == ErrorCode::none) {
      if (fields == 0) return fail_analysis(h, ErrorCode::source_malformed, "csv analyze: no columns in first row");
      // A delimiter at the very end: one more, empty field.
      ++fields;
      break;
    }
    if (fields >= first_column && fields - first_column < kCsvMaxColumns) {
      const uint64_t copied = f.length < sizeof field ? f.length : sizeof field;
      const uint64_t keep = copied < kLegalNameLimit - 1 ? copied : kLegalNameLimit - 1;
      char* name = names[fields - first_column];
      std::memcpy(name, field, keep);
      name[keep] = 0;
    }
    if (f.length > kImportTextLimit || csv_looks_typed(field, f.length)) data_like = true;
    ++fields;
    if (f.status != ErrorCode::none || f.end != CsvFieldEnd::more) break;
  }
  *fields_out = fields;
  *data_out = data_like;
  return status_ok();
}

// The sampling pass: types from the first sample_rows data rows, the row
// count over the whole sample, and the first data row's texts.
uint64_t sample_records(const CsvText& loaded, uint8_t delimiter, uint8_t quote, uint64_t first_column,
                        uint32_t column_count, bool has_header, uint64_t sample_rows, CsvColumnStats* stats,
                        CsvAnalysis* out) {
  const char* text = loaded.text;
  const uint64_t length = loaded.length;
  char field[kCsvNameField];
  CsvReader r{length, text, 0, delimiter, quote};
  uint64_t rows = 0;
  bool first_record = true;
  while (r.position < r.length) {
    uint64_t field_at = r.position;
    CsvField f = csv_read_field(r, sizeof field, field);
    if (f.end == CsvFieldEnd::end_of_input) break;
    if (is_sample_end(f, loaded.cut) || f.status != ErrorCode::none) break;
    const bool data = !(first_record && has_header);
    first_record = false;
    // Only the first sample_rows data rows shape the types; later ones are still walked for the
    // row count.
    const bool examine = data && rows < sample_rows;
    const bool sample = data && rows == 0;
    uint64_t j = 0;
    // Set when the sample stops within a record, which is then not counted as a row, though its
    // cells up to there were examined.
    bool ended_inside = false;
    for (;;) {
      if (j >= first_column && j - first_column < column_count) {
        const uint64_t i = j - first_column;
        // Unquoted, "{}" and "\N" stand for an empty field, as the import reads them.
        const bool quoted = field_at < length && static_cast<uint8_t>(text[field_at]) == quote;
        const bool empty_marker = !quoted && is_empty_cell_marker(field, f.length);
        if (examine && !empty_marker) csv_sample_cell(stats[i], field, f.length);
        if (sample) {
          // A sample holds 47 bytes and a terminator. The cut steps back over continuation bytes
          // to the start of a character: with a three-byte character at 46 to 48, byte 47 is a
          // continuation and byte 46 is not, so 46 bytes are kept.
          uint64_t keep = f.length < 47 ? f.length : 47;
          if (f.length > 47) {
            while (keep > 0 && (static_cast<uint8_t>(field[keep]) & 0xC0) == 0x80) --keep;
          }
          std::memcpy(out->samples[i], field, keep);
          out->samples[i][keep] = 0;
        }
      }
      ++j;
      if (f.end != CsvFieldEnd::more) break;
      field_at = r.position;
      f = csv_read_field(r, sizeof field, field);
      if (f.end == CsvFieldEnd::end_of_input && f.status == ErrorCode::none) break;
      if (is_sample_end(f, loaded.cut)) {
        ended_inside = true;
        break;
      }
      // A malformed field abandons the record: what follows reads as the
      // next one. A long field was read whole, only its copy was cut: the
      // record goes on, and its length alone rules the types out.
      if (f.status != ErrorCode::none) break;
    }
    if (ended_inside) break;
    if (data) ++rows;
  }

  return rows;
}

// The specs of the described columns: their names (legal and distinct,
// the header's clashes noted) and sampled types, and which of them the
// target table has.
void fill_analysis_specs(DatabaseHandle* h, const CsvAnalyzeOptions* options, const char (*names)[kLegalNameLimit],
                         const CsvColumnStats* stats, uint64_t first_column, uint32_t column_count, uint64_t fields,
                         bool has_header, CsvAnalysis* out) {
  const TableRecord* target = nullptr;
  const char* target_name = options != nullptr ? options->target_table : nullptr;
  if (target_name != nullptr && handle_valid(h)) target = table_named(h->database.schema, target_name);
  char* name_list[kCsvMaxColumns];
  for (uint32_t i = 0; i < column_count; ++i) {
    ZeqColumnSpec& spec = out->columns[i];
    const uint64_t column = first_column + i;
    spec.version = ZEQ_LOADER_SPEC_VERSION;
    spec.source_column = static_cast<int32_t>(column > INT32_MAX ? INT32_MAX : column);
    if (has_header) {
      copy_bounded(sizeof spec.name, spec.name, names[i]);
      // Past the first 64 a name made from nothing is numbered by its column.
      if (first_column != 0) legalize_name(spec.name, sizeof spec.name, static_cast<uint32_t>(column));
    } else {
      // Numbered from 1 over the whole file: the first column described after 64 others is
      // `col65`.
      std::snprintf(spec.name, sizeof spec.name, "col%llu", static_cast<unsigned long long>(column + 1));
    }
    spec.type = csv_column_type(stats[i]);
    spec.include = 1;
    name_list[i] = spec.name;
  }
  // The clashes are those of the header as written: the names are made
  // distinct next.
  if (has_header && fields > 1) {
    for (uint32_t i = 0; i < column_count; ++i) {
      for (uint32_t j = i + 1; j < column_count; ++j) {
        if (names[i][0] != 0 && names_equal_folded(names[i], names[j])) out->name_clash[i] = out->name_clash[j] = 1;
      }
    }
  }
  KeptSpecNames header_names;
  // The names are kept before dedupe_names rewrites them in place, so that note_analysis_renames
  // has both the old and the new ones.
  keep_spec_names(out->columns, static_cast<int32_t>(column_count), header_names);
  dedupe_names(name_list, column_count, sizeof out->columns[0].name);
  note_analysis_renames(h, header_names, out->columns, static_cast<int32_t>(column_count));
  if (target != nullptr) {
    for (uint32_t i = 0; i < column_count; ++i) {
      out->matches_target[i] = find_column_index(*h, target_name, out->columns[i].name).status.ok() ? 1 : 0;
    }
  }
}

}  // namespace

// On success the caller owns out->text and frees it with mem_free; on failure out carries the
// fault and no text. A limit of 0 reads the whole file; another reads at most that many bytes and
// sets cut if some are left over.
Status csv_load_text(const char* path, uint64_t limit, CsvText* out) {
  *out = CsvText{};
  FileRecord* file = nullptr;
  Status s = loader_file_open(path, &file);
  if (!s.ok()) return unreadable(out, s);
  Outcome<int64_t> size = loader_file_size(file);
  if (!size.status.ok() || size.value <= 0) {
    loader_file_close(file);
    if (size.status.ok()) return refused(out, CsvFaultKind::empty, 0, 0, 0);
    return unreadable(out, size.status);
  }
  const uint64_t whole = static_cast<uint64_t>(size.value);
  const uint64_t n = limit != 0 && limit < whole ? limit : whole;
  // The terminator is written at index length, which can be n itself, so alloc_text has to leave
  // room for one byte more than asked.
  char* raw = alloc_text(n);
  if (raw == nullptr) {
    loader_file_close(file);
    return unreadable(out, status_of(ErrorCode::out_of_memory));
  }
  // Filled at once: huge pages spare a fault per 4 KiB of a large file.
  platform::advise_huge_pages(raw, n);
  PieceCheck check;
  s = read_checking(file, n, raw, n < whole, &check);
  loader_file_close(file);
  if (!s.ok()) {
    mem_free(raw);
    return unreadable(out, s);
  }
  out->file_size = whole;
  out->bytes_read = n;
  out->cut = n < whole;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(raw);
  const Utf16Bom bom = utf16_bom(n, bytes);
  if (bom != Utf16Bom::none) {
    const bool big = bom == Utf16Bom::big;
    // A byte count, in spite of the name: the file less its mark, rounded down to whole units.
    // With n at 9, 7 bytes remain and 6 are used.
    uint64_t units = (n - 2) & ~uint64_t{1};
    // A pair split by the cut loses its first half; in a file read to the end, such a half is left
    // for the fault search to refuse.
    if (out->cut && utf16_high_surrogate_last(bytes + 2, units, big)) units -= 2;
    // An unpaired surrogate fails the conversion, and a NUL could travel in
    // no text cell: both refuse the file where they stand.
    CsvFault fault;
    if (csv_find_utf16_fault(bytes + 2, units, big, &fault)) {
      mem_free(raw);
      return refused(out, fault.kind, fault.offset, fault.line, 0);
    }
    Outcome<uint64_t> need = utf16_to_utf8(units, bytes + 2, big, 0, static_cast<uint8_t*>(nullptr));
    if (!need.status.ok()) {
      mem_free(raw);
      return unreadable(out, need.status);
    }
    char* text = alloc_text(need.value);
    if (text == nullptr) {
      mem_free(raw);
      return unreadable(out, status_of(ErrorCode::out_of_memory));
    }
    Outcome<uint64_t> wrote = utf16_to_utf8(units, bytes + 2, big, need.value, reinterpret_cast<uint8_t*>(text));
    mem_free(raw);
    if (!wrote.status.ok()) {
      mem_free(text);
      return unreadable(out, wrote.status);
    }
    text[wrote.value] = 0;
    out->text = text;
    out->length = wrote.value;
    out->encoding = big ? CsvEncoding::utf16be : CsvEncoding::utf16le;
    out->mark = 2;
    return status_ok();
  } else {
    // Checked while read; a NUL cannot travel in a text cell, so a file
    // holding one is no CSV text.
    const uint64_t start = check.start;
    // In a cut text checked may stop up to three bytes short of the end, so length leaves out a
    // broken sequence.
    const uint64_t length = check.checked - start;
    if (!check.clean) {
      const uint8_t byte = bytes[check.bad];
      const uint64_t line = 1 + count_line_ends(bytes, check.bad, false);
      mem_free(raw);
      return refused(out, byte == 0 ? CsvFaultKind::nul_byte : CsvFaultKind::not_utf8, check.bad, line, byte);
    }
    // The text has to begin at the start of the block, because that address is the one freed
    // later; the ranges can overlap, hence memmove.
    if (start != 0) std::memmove(raw, raw + start, length);
    raw[length] = 0;
    out->mark = static_cast<uint8_t>(start);
    out->text = raw;
    out->length = length;
    return status_ok();
  }
}

// Scores a delimiter by the fields of the first record, doubled when up to seven further records
// have the same number. Three fields throughout give 6, three with a differing record give 3, and
// two throughout give 4, so an even split in two beats an uneven one in three. Fewer than two
// fields or a malformed record give 0, but an open quote after the first record of a cut sample
// only ends the look.
uint32_t csv_delimiter_score(const char* text, uint64_t length, uint8_t delimiter, uint8_t quote, bool cut) {
  CsvReader r{length, text, 0, delimiter, quote};
  const CsvSkip first = csv_skip_record(r);
  if (first.failed || first.fields < 2) return 0;
  bool consistent = true;
  for (int i = 0; i < 7 && r.position < r.length; ++i) {
    const CsvSkip next = csv_skip_record(r);
    if (next.failed) {
      if (next.open_quote && cut) break;
      return 0;
    }
    if (next.fields != first.fields) consistent = false;
  }
  const uint64_t f = first.fields > 0x7FFFFFFF ? 0x7FFFFFFF : first.fields;
  return static_cast<uint32_t>(consistent ? 2 * f : f);
}

uint8_t csv_detect_delimiter(const char* text, uint64_t length, uint8_t quote, bool cut) {
  static constexpr uint8_t kCandidates[] = {',', ';', '\t', '|'};
  uint8_t best = ',';
  uint32_t best_score = 0;
  for (uint8_t candidate : kCandidates) {
    const uint32_t score = csv_delimiter_score(text, length, candidate, quote, cut);
    // Strictly greater, so a tie goes to the earlier candidate, and a comma is the answer when
    // nothing scores.
    if (score > best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

// Narrows the types a column may have. The flags only fall here, so they must start true, and one
// cell that does not fit rules a type out for good. An empty cell says nothing either way.
void csv_sample_cell(CsvColumnStats& s, const char* value, uint64_t length) {
  if (length == 0) return;
  s.seen = true;
  if (length > s.max_length) s.max_length = length;
  if (length > kTypedLimit) {
    s.maybe_number = s.maybe_bool = s.maybe_date = s.maybe_datetime = s.maybe_time = s.maybe_geo_point = false;
    return;
  }
  if (s.maybe_time) s.maybe_time = parse_time_cell(value, length).status.ok();
  if (s.maybe_geo_point) s.maybe_geo_point = parse_geo_point(value, length).status.ok();
  if (s.maybe_number) {
    Decimal64 number = 0;
    s.maybe_number = (parse_number_text(length, value, &number) & 0xFF) == 0 && !number_drops_characters(value, length);
  }
  if (s.maybe_bool) s.maybe_bool = parse_bool_word(value, length).status.ok();
  if (s.maybe_date) {
    uint16_t year = 0;
    uint8_t month = 0, day = 0;
    ErrorCode error = ErrorCode::none;
    s.maybe_date = parse_date_text(value, length, &year, &month, &day, &error);
  }
  if (s.maybe_datetime) {
    const ZoneSplit zone = split_tz_suffix(value, length);
    Outcome<DateTimeParts> parts = parse_datetime_cell(value, zone.length);
    if (parts.status.ok()) {
      if (parts.value.fraction_digits > s.max_fraction_digits) {
        s.max_fraction_digits = static_cast<uint8_t>(parts.value.fraction_digits > 255 ? 255
                                                                                       : parts.value.fraction_digits);
      }
    } else {
      s.maybe_datetime = false;
    }
  }
}

// The first kind still possible wins, so a column that fits both number and bool is a number. seen
// is tested first, because without cells no flag has been ruled out. Datetimes go by the longest
// fraction: none gives 10, 3 digits give 11, 6 digits 12. What is left goes by the longest cell in
// bytes: 16 gives 4 and 17 gives 5.
uint32_t csv_column_type(const CsvColumnStats& s) {
  if (!s.seen) return 4;
  if (s.maybe_number) return 1;
  if (s.maybe_bool) return 3;
  if (s.maybe_date) return 8;
  if (s.maybe_datetime) return s.max_fraction_digits == 0 ? 10 : s.max_fraction_digits <= 3 ? 11 : 12;
  if (s.maybe_time) return 9;
  if (s.maybe_geo_point) return 13;
  if (s.max_length <= 16) return 4;
  if (s.max_length <= 32) return 5;
  if (s.max_length <= 128) return 6;
  return 7;
}

bool csv_looks_typed(const char* value, uint64_t length) {
  if (length == 0 || length > kTypedLimit) return false;
  size_t position = 0;
  double number = 0;
  // The number has to take up the whole text: in `12kg` it ends at 2 of 4 bytes, and the tests
  // below decide.
  if (parse_double_prefix(value, length, &position, &number) && position == length) return true;
  if (parse_bool_word(value, length).status.ok()) return true;
  uint16_t year = 0;
  uint8_t month = 0, day = 0;
  ErrorCode error = ErrorCode::none;
  if (parse_date_text(value, length, &year, &month, &day, &error)) return true;
  const ZoneSplit zone = split_tz_suffix(value, length);
  return parse_datetime_cell(value, zone.length).status.ok();
}

// One field of the first record that reads as data is enough to answer false; otherwise at least
// one field must have been read. A malformed field ends the look, and those before it decide.
bool csv_detect_header(const char* text, uint64_t length, uint8_t delimiter, uint8_t quote) {
  CsvReader r{length, text, 0, delimiter, quote};
  char field[kCsvNameField];
  bool read_any = false;
  for (;;) {
    const CsvField f = csv_read_field(r, sizeof field, field);
    if (f.status != ErrorCode::none) break;
    if (f.end == CsvFieldEnd::end_of_input) break;
    read_any = true;
    if (f.length > kImportTextLimit || csv_looks_typed(field, f.length)) return false;
    if (f.end == CsvFieldEnd::end_of_record) break;
  }
  return read_any;
}

// Turns a position in the UTF-8 text back into one in the file. For UTF-16 only lead bytes count:
// when position 3 follows an `a` and a two-byte character, those take two bytes each in the file,
// which with the mark makes 6.
uint64_t csv_file_offset(const CsvText& text, uint64_t position) {
  if (text.encoding == CsvEncoding::utf8) return text.mark + position;
  // UTF-16: two bytes a character, four for one past U+FFFF.
  uint64_t offset = 2;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.text);
  for (uint64_t i = 0; i < position && i < text.length; ++i) {
    const uint8_t b = bytes[i];
    if ((b & 0xC0) != 0x80) offset += b >= 0xF0 ? 4 : 2;
  }
  return offset;
}

Status csv_analyze(DatabaseHandle* h, const char* path, const CsvAnalyzeOptions* options, CsvAnalysis* out) {
  if (out == nullptr) return fail_analysis(h, ErrorCode::invalid_argument, "csv analyze: out is null");
  std::memset(out, 0, sizeof *out);
  char message[kHandleMessageBytes];
  CsvText loaded;
  Status s = csv_load_text(path, kCsvSampleBytes, &loaded);
  if (!s.ok()) {
    csv_fault_text("csv analyze", path, loaded.fault, message, sizeof message);
    return fail_analysis(h, s.code, message);
  }
  struct Free {
    char* text;
    ~Free() { mem_free(text); }
  } release{loaded.text};
  const char* text = loaded.text;
  const uint64_t length = loaded.length;

  const uint8_t quote = options != nullptr && options->quote != 0 ? static_cast<uint8_t>(options->quote) : '"';
  const uint8_t delimiter = options != nullptr && options->delimiter != 0
                                ? static_cast<uint8_t>(options->delimiter)
                                : csv_detect_delimiter(text, length, quote, loaded.cut);
  const uint64_t sample_rows = options != nullptr && options->sample_rows >= 1
                                   ? static_cast<uint64_t>(options->sample_rows)
                                   : 100;
  const uint64_t first_column = options != nullptr ? options->first_column : 0;

  // The first record: every field is a column, however long.
  char names[kCsvMaxColumns][kLegalNameLimit];
  std::memset(names, 0, sizeof names);
  uint64_t fields = 0;
  bool data_like = false;
  s = read_first_record(h, path, loaded, delimiter, quote, first_column, names, &fields, &data_like);
  if (!s.ok()) return s;
  const uint64_t described = fields > first_column ? fields - first_column : 0;
  const uint32_t column_count = described < kCsvMaxColumns ? static_cast<uint32_t>(described) : kCsvMaxColumns;
  // 0 means no header, 1 a header, and any other value leaves it to the first record: a header
  // unless a field in it reads as data.
  const uint32_t header_option = options != nullptr ? options->header : 2;
  const bool has_header = header_option == 0 ? false : header_option == 1 ? true : !data_like;

  CsvColumnStats stats[kCsvMaxColumns];
  const uint64_t rows = sample_records(loaded, delimiter, quote, first_column, column_count, has_header, sample_rows,
                                       stats, out);

  out->encoding = static_cast<int32_t>(loaded.encoding);
  out->delimiter = delimiter;
  out->has_header = has_header ? 1 : 0;
  out->row_estimate = rows;
  if (loaded.cut && loaded.bytes_read > 0) {
    // Scaled up by the share read: 500 rows in 1 MB of a 10 MB file make 5000. The product is
    // taken in doubles, as two 64-bit counts multiplied could overflow.
    out->row_estimate = static_cast<uint64_t>(static_cast<double>(loaded.file_size) * static_cast<double>(rows) /
                                              static_cast<double>(loaded.bytes_read));
  }
  out->column_count = column_count;
  out->field_count = fields > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(fields);

  fill_analysis_specs(h, options, names, stats, first_column, column_count, fields, has_header, out);
  if (handle_valid(h)) {
    h->last_error = 0;
    h->message[0] = 0;
  }
  return status_ok();
}

}  // namespace zeq
