/*
 * Reads one sheet row by row, counts per column which kinds of cells turn up, and turns the counts
 * into a name, a type and a sample for each column. analyze_sheet owns the package, the reader and
 * the tallies; analyze does the work and hands the last two back as soon as they exist, so one
 * cleanup serves success and failure. The rows only feed the tallies; the specs are built after
 * the loop, and names are settled last, because a clash can be judged only when all of them are
 * known.
 */
#include "loader/xlsx/xlsx_analysis.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_names.h"
#include "loader/xlsx/xlsx_package.h"
#include "loader/xlsx/xlsx_sheet.h"

namespace zeq {
namespace {

// What the sampled data rows showed for one column, zeroed before use. infer_type compares the
// kind counters with non_empty; error cells raise errors but not non_empty, so they do not
// influence the type. datetimes_ms counts a part of datetimes.
struct ColumnTally {
  uint8_t seen;
  uint64_t non_empty;
  uint64_t numbers, dates, times, datetimes, datetimes_ms;
  uint64_t booleans, texts, points, errors;
  uint64_t longest_text;
  char sample[48];
  uint8_t has_header_name;
  char header_name[65];
};

Status fail(DatabaseHandle& h, ErrorCode code, const char* message) {
  store_error(&h, code, "%s", message);
  return status_of(code);
}

// The first text that is not empty wins, cut to 47 bytes plus the NUL; later calls leave it alone.
void keep_sample(char* sample, const char* text, uint32_t length) {
  if (sample[0] != 0 || text == nullptr) return;
  const uint32_t n = length < 47 ? length : 47;
  std::memcpy(sample, text, n);
  sample[n] = 0;
}

// Lengths are in bytes: 16 gives 4, 17 gives 5, 129 gives 7.
uint32_t text_class(uint64_t longest) { return longest <= 16 ? 4 : longest <= 32 ? 5 : longest <= 128 ? 6 : 7; }

// A special type has to cover every non-empty cell. 5 dates and 5 datetimes hold no number and no
// time, so they give 10, or 11 if datetimes_ms was raised; other mixes of numbers, dates and times
// fall through to 1.
uint32_t infer_type(const ColumnTally& t) {
  if (t.non_empty == 0) return 5;
  if (t.booleans == t.non_empty) return 3;
  const uint64_t number_cells = t.numbers + t.dates + t.times + t.datetimes;
  // Geo-points are written as their POINT(longitude latitude) text.
  if (t.points == t.non_empty) return 13;
  // Points are counted as texts too, so this test must follow the one for points. With 9 numbers
  // and 1 text, 9 differs from 10 and the column becomes text.
  if (number_cells != t.non_empty) return text_class(t.longest_text);
  if (t.dates == t.non_empty) return 8;
  if (t.times == t.non_empty) return 9;
  if (t.numbers == 0 && t.times == 0) return t.datetimes_ms > 0 ? 11 : 10;
  return 1;
}

// A later name equal to an earlier one (ASCII case folded, a space as an
// underscore) becomes "<name>_<n>" with the first free n from 2.
void rename_repeated_names(char* const* names, uint32_t count) {
  for (uint32_t i = 1; i < count; ++i) {
    bool repeated = false;
    for (uint32_t j = 0; j < i && !repeated; ++j) repeated = names_equal_folded(names[i], names[j]);
    if (!repeated) continue;
    // At most 58 bytes of the name stay, which leaves room for "_", three digits and the NUL
    // within 65.
    char base[59];
    copy_bounded(sizeof base, base, names[i]);
    for (uint32_t n = 2; n <= 998; ++n) {
      char candidate[65];
      std::snprintf(candidate, sizeof candidate, "%s_%u", base, n);
      bool taken = false;
      // Later names are tested as well: for a, a, a_2 the second becomes a_3, because a_2 is in
      // use further on.
      for (uint32_t j = 0; j < count && !taken; ++j) taken = j != i && names_equal_folded(candidate, names[j]);
      if (!taken) {
        std::memcpy(names[i], candidate, sizeof candidate);
        break;
      }
    }
  }
}

Status analyze(DatabaseHandle& h, const char* path, const XlsxAnalyzeOptions* options, XlsxSheetAnalysis* out,
               bool count_rows, XlsxPackage& package, XlsxSheetReader** reader_out, ColumnTally** tallies_out) {
  const Status opened = xlsx_package_open(path, package);
  if (!opened.ok()) return fail(h, opened.code, "xlsx analyze: not a readable xlsx workbook");
  out->sheet_count = package.sheet_count;
  out->sheets_beyond_limit = package.sheets_beyond_limit;
  for (uint32_t i = 0; i < package.sheet_count; ++i) std::memcpy(out->sheet_names[i], package.sheets[i].name, 65);
  out->date1904 = package.date1904;
  const int32_t chosen = xlsx_choose_sheet(package, options != nullptr ? options->sheet_name : nullptr,
                                           options != nullptr ? options->sheet_index : -1);
  if (chosen < 0) return fail(h, ErrorCode::not_found, "xlsx analyze: sheet not found");
  out->chosen_sheet = chosen;
  XlsxSheetReader* reader = nullptr;
  const Status sheet = xlsx_sheet_open(package, static_cast<uint32_t>(chosen), &reader);
  char message[256];
  if (!sheet.ok()) {
    xlsx_sheet_failure_message(message, sizeof message, "xlsx analyze", sheet.code, true);
    return fail(h, sheet.code, message);
  }
  *reader_out = reader;
  const int64_t declared = count_rows ? xlsx_sheet_row_count(*reader) : -1;
  ColumnTally* tallies = static_cast<ColumnTally*>(mem_alloc(sizeof(ColumnTally) * 64));
  if (tallies == nullptr) return fail(h, ErrorCode::out_of_memory, "xlsx analyze: oom");
  std::memset(tallies, 0, sizeof(ColumnTally) * 64);
  *tallies_out = tallies;
  const int32_t header_mode = options != nullptr ? options->header_mode : -1;
  const int32_t sample_rows = options != nullptr && options->sample_rows >= 1 ? options->sample_rows
                                                                              : kXlsxDefaultSampleRows;
  bool decided = false, header = false, any_cell = false;
  uint32_t column_count = 0, dropped = 0;
  int32_t data_rows = 0;
  for (;;) {
    const int32_t got = xlsx_sheet_next_row(*reader);
    if (got < 0) {
      xlsx_sheet_failure_message(message, sizeof message, "xlsx analyze", static_cast<ErrorCode>(-got), false);
      return fail(h, static_cast<ErrorCode>(-got), message);
    }
    if (got == 0) break;
    // Rows without cells are passed over first, so blank rows above a table neither become the
    // header nor use up the sample.
    if (reader->cell_count == 0) continue;
    bool this_is_header = false;
    if (!decided) {
      decided = true;
      // Only the first row with cells can be the header: a positive header_mode forces it, 0 rules
      // it out, a negative one leaves it to xlsx_row_is_header.
      header = header_mode > 0 || (header_mode < 0 && xlsx_row_is_header(*reader));
      this_is_header = header;
    }
    // The header does not count as a data row. With 100 sample rows the 101st is read, but the
    // loop ends before tallying it.
    if (!this_is_header && ++data_rows > sample_rows) break;
    dropped += reader->dropped_cells;
    for (uint32_t i = 0; i < reader->cell_count; ++i) {
      const XlsxCell& c = reader->cells[i];
      if (c.column >= 64) {
        dropped++;
        continue;
      }
      ColumnTally& t = tallies[c.column];
      // The highest index plus one, not the number of columns in use: cells in columns 0 and 3
      // alone give 4 columns, and the gaps become col2 and col3 with type 5.
      if (static_cast<uint32_t>(c.column) + 1 > column_count) column_count = static_cast<uint32_t>(c.column) + 1;
      any_cell = true;
      if (this_is_header) {
        if (c.kind != kXlsxEmpty && c.text != nullptr && !t.has_header_name) {
          const uint32_t n = c.text_length < 64 ? c.text_length : 64;
          std::memcpy(t.header_name, c.text, n);
          t.header_name[n] = 0;
          t.has_header_name = 1;
        }
        continue;
      }
      t.seen = 1;
      if (c.kind == kXlsxEmpty) continue;
      if (c.kind != kXlsxError) t.non_empty++;
      keep_sample(t.sample, c.text, c.text_length);
      switch (c.kind) {
        case kXlsxText:
          t.texts++;
          if (c.text_length > t.longest_text) t.longest_text = c.text_length;
          if (parse_geo_point(c.text, c.text_length).status.ok()) t.points++;
          break;
        case kXlsxBoolean: t.booleans++; break;
        case kXlsxError: t.errors++; break;
        default:
          if (c.date_class == kXlsxDate) {
            t.dates++;
          } else if (c.date_class == kXlsxTime) {
            t.times++;
          } else if (c.date_class == kXlsxDateTime) {
            t.datetimes++;
            char text[48];
            uint64_t length = 0;
            bool day60 = false;
            // A datetime raises the second counter only if its text has 20 bytes or more, one
            // beyond the 19 of a date and time to the second.
            if (xlsx_serial_to_text(c.text, c.text_length, kXlsxDateTime, package.date1904 != 0, text, sizeof text,
                                    &length, &day60) &&
                length >= 20) {
              t.datetimes_ms++;
            }
          } else {
            t.numbers++;
          }
          break;
      }
    }
  }
  if (!any_cell) return fail(h, ErrorCode::source_malformed, "xlsx analyze: sheet has no cells");
  out->header_present = header ? 1 : 0;
  out->declared_rows = declared;
  // The count includes the header row: 101 becomes 100, while 0 and the -1 of an uncounted sheet
  // stay as they are.
  if (header && out->declared_rows > 0) out->declared_rows--;
  out->dropped_cells = dropped;
  out->column_count = column_count;
  char* names[64];
  for (uint32_t c = 0; c < column_count; ++c) {
    ZeqColumnSpec& s = out->specs[c];
    std::memset(&s, 0, sizeof s);
    s.version = ZEQ_LOADER_SPEC_VERSION;
    s.source_column = static_cast<int32_t>(c);
    if (tallies[c].has_header_name && tallies[c].header_name[0] != 0) {
      std::memcpy(s.name, tallies[c].header_name, 65);
    } else {
      std::snprintf(s.name, sizeof s.name, "col%u", c + 1);
    }
    s.include = 1;
    s.type = infer_type(tallies[c]);
    std::memcpy(out->samples[c], tallies[c].sample, 48);
    names[c] = s.name;
  }
  // Kept before the two passes below, which edit the specs in place through names, so that
  // note_analysis_renames gets both the earlier and the final names.
  KeptSpecNames header_names;
  keep_spec_names(out->specs, static_cast<int32_t>(column_count), header_names);
  dedupe_names(names, column_count, sizeof out->specs[0].name);
  rename_repeated_names(names, column_count);
  note_analysis_renames(&h, header_names, out->specs, static_cast<int32_t>(column_count));
  return status_ok();
}

Status analyze_sheet(DatabaseHandle& h, const char* path, const XlsxAnalyzeOptions* options, XlsxSheetAnalysis* out,
                     bool count_rows) {
  if (out == nullptr) return fail(h, ErrorCode::invalid_argument, "xlsx analyze: out is null");
  XlsxPackage* package = mem_new<XlsxPackage>();
  if (package == nullptr) return fail(h, ErrorCode::out_of_memory, "xlsx analyze: oom");
  XlsxSheetReader* reader = nullptr;
  ColumnTally* tallies = nullptr;
  const Status status = analyze(h, path, options, out, count_rows, *package, &reader, &tallies);
  // Reached after failures too, when the reader and the tallies may still be null. The reader is
  // closed before the package it was opened from.
  mem_free(tallies);
  xlsx_sheet_close(reader);
  xlsx_package_close(*package);
  mem_delete(package);
  if (status.ok()) {
    h.last_error = 0;
    h.message[0] = 0;
  }
  return status;
}

}  // namespace

Status xlsx_analyze(DatabaseHandle& h, const char* path, const XlsxAnalyzeOptions* options, XlsxSheetAnalysis* out) {
  return analyze_sheet(h, path, options, out, true);
}

Status xlsx_analyze_uncounted(DatabaseHandle& h, const char* path, const XlsxAnalyzeOptions* options,
                              XlsxSheetAnalysis* out) {
  return analyze_sheet(h, path, options, out, false);
}

}  // namespace zeq
