/*
 * Streams tables, views or one query result into an xlsx workbook, one sheet per source, and puts
 * it in place by renaming a temporary file. xlsx_export settles the sources and sheet names first,
 * since the workbook parts that list them precede the sheets. write_source then pulls rows through
 * read_row and sends them to write_cells, with one row of lookahead for colour rules that look at
 * neighbours. Styles gather in one table across all sheets and are written last. The Export object
 * holds the shared buffers and open resources, and its destructor cleans up after an early return.
 */
#include "loader/xlsx/xlsx_export.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "colors/color_compile.h"
#include "colors/color_eval.h"
#include "colors/color_palette.h"
#include "colors/color_rules.h"
#include "core/error_catalogue.h"
#include "core/civil_time.h"
#include "core/memory.h"
#include "dump/dump_file.h"
#include "loader/files/export_mode.h"
#include "loader/frame/cell_text.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_session.h"
#include "loader/frame/row_source.h"
#include "loader/xlsx/xlsx_writer.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/random.h"

namespace zeq {
namespace {

constexpr const char* kStage = "xlsx_export";
constexpr uint64_t kProgressEvery = 256;
constexpr int32_t kColorTextBytes = 6143;
// One escape buffer serves header names and cell texts, sized from the bound for the longest cell
// text so that no allocation is needed per cell.
constexpr uint64_t kEscapeBytes = xml_escape_text_bound(kExportTextBytes) + 64;

struct Settings {
  bool header = true;
  const char* sheet_name = nullptr;
  bool colors = true;
  bool frozen = true;
  bool views = true;
  ZeqLoaderProgress progress = nullptr;
  void* progress_user = nullptr;
};

// A null record keeps the defaults. The no_ fields are inverted, so a zeroed record leaves
// colours, the frozen header and views on, yet switches the header off, because that field is
// positive.
Settings settings_of(const ZeqXlsxExportOptions* o) {
  Settings s;
  if (o == nullptr) return s;
  s.header = o->header != 0;
  s.sheet_name = o->sheet_name;
  s.colors = o->no_colors == 0;
  s.frozen = o->no_frozen_header == 0;
  s.views = o->no_views == 0;
  s.progress = o->progress;
  s.progress_user = o->progress_user;
  return s;
}

// The longest prefix of at most `limit` bytes that ends on a UTF-8
// character boundary.
size_t utf8_cut(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With a two-byte character at offsets 30 and 31 and a limit of 31, the cut moves
  // back to 30.
  size_t cut = limit;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// A source name as a sheet name: at most 31 bytes, the characters a sheet
// name may not hold replaced by "_", never empty.
void xlsx_sheet_name(const char* source, char out[32]) {
  const size_t length = utf8_cut(source, std::strlen(source), 31);
  for (size_t i = 0; i < length; ++i) {
    const char c = source[i];
    // strchr also finds the terminating NUL of its list, hence the separate test of c.
    out[i] = std::strchr("\\/?*[]:", c) != nullptr && c != 0 ? '_' : c;
  }
  out[length] = 0;
  if (length == 0) std::memcpy(out, "_", 2);
}

// Compares names by names_equal_folded, not byte by byte: of Orders and orders, the second becomes
// orders~2. The first of two equal names keeps its form.
void xlsx_dedupe_sheet_names(char (*names)[32], uint32_t count) {
  for (uint32_t i = 1; i < count; ++i) {
    bool clash = false;
    for (uint32_t j = 0; j < i && !clash; ++j) clash = names_equal_folded(names[i], names[j]);
    if (!clash) continue;
    char base[32];
    const size_t kept = utf8_cut(names[i], std::strlen(names[i]), 28);
    std::memcpy(base, names[i], kept);
    base[kept] = 0;
    for (uint32_t k = 2; k <= 999; ++k) {
      // 28 bytes, "~" and at most three digits: 32 with the NUL.
      char candidate[40];
      std::snprintf(candidate, sizeof candidate, "%s~%u", base, k);
      bool taken = false;
      // Candidates are tested against later names too. With Orders, orders and orders~2 the second
      // sheet gets orders~3, so the third need not change.
      for (uint32_t j = 0; j < count && !taken; ++j) taken = j != i && names_equal_folded(candidate, names[j]);
      if (!taken) {
        std::memcpy(names[i], candidate, std::strlen(candidate) + 1);
        break;
      }
    }
  }
}

// One rendered row and the colour rules' view of it.
struct RowSlot {
  RowSnapshot snapshot;
  ColorCell colors[kRowSourceMaxColumns];
};

// The state of one export. The names, the zip, the styles, the scratch buffers and the slots live
// for the whole run; source and rules belong to the sheet being written and are replaced for the
// next one.
struct Export {
  DatabaseHandle& h;
  const char* path;
  ZeqXlsxExportReport* report;
  Settings settings;
  char (*names)[kExportNameBytes] = nullptr;
  uint8_t* view_flags = nullptr;
  uint32_t source_count = 0;
  char sheet_names[kXlsxMaxSheets][32] = {};
  ZipWriter* zip = nullptr;
  XlsxStyleTable* styles = nullptr;
  char* temp_path = nullptr;
  bool file_open = false;
  char* escaped = nullptr;
  ExportScratch scratch;
  RowSlot* slots = nullptr;  // three
  RowSource source{};
  bool source_open = false;
  CompiledColorRules* rules = nullptr;
  char* color_text = nullptr;
  int64_t rows = 0;
  int64_t notes = 0;
  uint64_t text_counter = 0;

  Export(DatabaseHandle& handle, const char* p, ZeqXlsxExportReport* r) : h(handle), path(p), report(r) {}
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;
  ~Export() {
    // The file goes first, because closing and removing it still needs zip and temp_path, which
    // are freed further down.
    discard_file();
    close_source();
    mem_free(names);
    mem_free(view_flags);
    mem_free(zip);
    mem_free(styles);
    mem_free(temp_path);
    mem_free(escaped);
    mem_free(scratch.text);
    mem_free(scratch.blob);
    mem_free(scratch.vector);
    if (slots != nullptr) {
      for (int i = 0; i < 3; ++i) row_snapshot_free(&slots[i].snapshot);
      mem_free(slots);
    }
    mem_free(color_text);
  }

  // May be called repeatedly: the pointer and the flag are reset, so the call from fail and the
  // later one from the destructor do not release anything twice.
  void close_source() {
    free_compiled_rules(rules);
    rules = nullptr;
    if (source_open) rowsrc_close(&source);
    source_open = false;
  }

  // file_open is the sole guard. It is true from the moment the zip writer has its descriptor
  // until the final finish, so a failure before or after that span leaves the file alone here.
  void discard_file() {
    if (!file_open) return;
    (void)zip_finish(*zip);
    (void)platform::file_remove(temp_path);
    file_open = false;
  }

  // The common exit of a failure: the file closed and removed, the message
  // into the report and onto the handle.
  Status fail(ErrorCode code, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char message[256];
    va_list args;
    va_start(args, format);
    // Formatted before the source is closed, so that an argument may still point into it.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    close_source();
    discard_file();
    if (report != nullptr) copy_bounded(sizeof report->message, report->message, message);
    // The handle takes the error only when it is open and the code is in the catalogue; the report
    // and the returned status carry it in either case.
    if (h.open != 0 && is_known_error_code(code)) (void)store_error(&h, code, "%s", message);
    return status_of(code);
  }

  Status oom() { return fail(ErrorCode::out_of_memory, "xlsx export: oom"); }
  Status write_error() { return fail(ErrorCode::io_error, "xlsx export: write error"); }
};

Status list_sources(Export& e, const char* const* names, int32_t count, bool is_query) {
  e.names = static_cast<char(*)[kExportNameBytes]>(mem_alloc(uint64_t{kExportNameMax} * kExportNameBytes));
  e.view_flags = static_cast<uint8_t*>(mem_alloc(kExportNameMax));
  if (e.names == nullptr || e.view_flags == nullptr) return e.oom();
  // A query is one source whose name serves merely as a label: the first given name, or "result"
  // when there is none. It is not looked up in the database.
  if (is_query) {
    const char* name = names != nullptr && count > 0 && names[0] != nullptr && names[0][0] != 0 ? names[0] : "result";
    if (std::strlen(name) > 64) return e.fail(ErrorCode::invalid_argument, "xlsx export: table name too long");
    std::memcpy(e.names[0], name, std::strlen(name) + 1);
    e.view_flags[0] = 0;
    e.source_count = 1;
    return status_ok();
  }
  if (count >= kXlsxMaxSheets + 1) {
    return e.fail(ErrorCode::invalid_argument, "xlsx export: too many tables (max 64 per workbook)");
  }
  if (count > 0) {
    if (names == nullptr) return e.fail(ErrorCode::invalid_argument, "xlsx export: null table name");
    for (int32_t i = 0; i < count; ++i) {
      if (names[i] == nullptr || names[i][0] == 0) {
        return e.fail(ErrorCode::invalid_argument, "xlsx export: null table name");
      }
      if (std::strlen(names[i]) > 64) return e.fail(ErrorCode::invalid_argument, "xlsx export: table name too long");
    }
  }
  uint32_t listed = 0, left_out = 0;
  const ErrorCode code = rowsrc_list(e.h, names, count, !e.settings.views, e.names, e.view_flags, &listed, &left_out);
  // A listing that succeeds but finds no source is treated like a missing table, so a workbook
  // without sheets is not begun.
  if (code == ErrorCode::not_found || (code == ErrorCode::none && listed == 0)) {
    return e.fail(ErrorCode::not_found, "xlsx export: nothing to export");
  }
  if (code == ErrorCode::out_of_memory) return e.oom();
  if (code != ErrorCode::none) return e.fail(code, "xlsx export: cannot list tables");
  if (listed > static_cast<uint32_t>(kXlsxMaxSheets) || left_out > 0) {
    e.notes += 1;
    listed = kXlsxMaxSheets;
  }
  e.source_count = listed;
  return status_ok();
}

// A fresh file beside the path, renamed over it at the end.
Status open_output(Export& e) {
  e.zip = static_cast<ZipWriter*>(mem_alloc(sizeof(ZipWriter)));
  e.styles = static_cast<XlsxStyleTable*>(mem_alloc(sizeof(XlsxStyleTable)));
  if (e.zip == nullptr || e.styles == nullptr) return e.oom();
  xlsx_style_table_init(*e.styles);
  if (e.path == nullptr || e.path[0] == 0) return e.fail(ErrorCode::io_error, "xlsx export: cannot open output file");
  // Compares the target with the open database file, since the rename at the end would otherwise
  // replace the database with the workbook.
  if (e.h.database.file.open != 0 && names_database_file(e.h.database.file.fd, e.path)) {
    return e.fail(ErrorCode::io_error, "xlsx export: cannot open output file");
  }
  bool exists = false;
  uint32_t mode = 0;
  if (!replaceable_target(e.path, &exists, &mode)) {
    return e.fail(ErrorCode::io_error, "xlsx export: cannot open output file");
  }
  const size_t length = std::strlen(e.path);
  // The suffix needs 22 bytes: a dot, 16 hex digits, ".tmp" and the NUL. Staying in the target's
  // directory lets the final step be a plain rename.
  e.temp_path = static_cast<char*>(mem_alloc(length + 32));
  if (e.temp_path == nullptr) return e.oom();
  int fd = -1;
  int error = EEXIST;
  // error starts as EEXIST so that the first attempt runs; after that only a name already in use
  // leads to another try, up to eight in all. Exclusive creation keeps an existing file from being
  // overwritten whatever the tag is.
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    uint64_t tag = 0;
    (void)platform::random_u64(&tag);
    std::snprintf(e.temp_path, length + 32, "%s.%016llx.tmp", e.path, static_cast<unsigned long long>(tag));
    error = platform::file_open(e.temp_path, platform::OpenMode::create_exclusive, &fd);
  }
  if (error != 0) return e.fail(ErrorCode::io_error, "xlsx export: cannot open output file");
  (void)set_export_file_mode(fd, e.h.database.file.open != 0 ? e.h.database.file.fd : -1, exists, mode);
  zip_writer_init(*e.zip, fd);
  // Set only after the zip writer is initialised, because discard_file finishes the zip whenever
  // the flag is true.
  e.file_open = true;
  return status_ok();
}

Status allocate_rows(Export& e) {
  e.escaped = static_cast<char*>(mem_alloc(kEscapeBytes));
  e.scratch.text = static_cast<char*>(mem_alloc(kExportTextBytes));
  e.scratch.blob = static_cast<uint8_t*>(mem_alloc(kExportBlobBytes));
  e.scratch.vector = static_cast<float*>(mem_alloc(kExportVectorFloats * sizeof(float)));
  e.slots = static_cast<RowSlot*>(mem_alloc(3 * sizeof(RowSlot)));
  e.color_text = static_cast<char*>(mem_alloc(kColorTextBytes + 1));
  // mem_alloc returns raw memory, so the slots are constructed in place. That happens before the
  // common null check: if another allocation failed, the destructor still walks all three slots
  // and must find them initialised.
  if (e.slots != nullptr) {
    for (int i = 0; i < 3; ++i) new (&e.slots[i]) RowSlot{};
  }
  if (e.escaped == nullptr || e.scratch.text == nullptr || e.scratch.blob == nullptr || e.scratch.vector == nullptr ||
      e.slots == nullptr || e.color_text == nullptr) {
    return e.oom();
  }
  return status_ok();
}

// The table's colour rules when saved and switched on; anything amiss means
// no colours, silently.
void load_rules(Export& e, const char* name) {
  uint32_t length = 0;
  if (read_table_colors(e.h, name, e.color_text, kColorTextBytes, &length) < 0 || length == 0) return;
  if (table_has_colors(e.h, name) != 1) return;
  e.rules = compile_color_rules(e.color_text, length);
  if (e.rules == nullptr) return;
  // Whole days since the Unix epoch, moved to the day count that starts at kUnixEpochDay's origin.
  // It is taken once per table, so every row of a sheet is judged against the same day.
  e.rules->today = platform::wall_seconds() / 86400 + kUnixEpochDay;
}

Status read_row(Export& e, RowSlot& slot, int32_t* got) {
  *got = rowsrc_next(&e.source);
  // Negative answers are negated error codes, 0 is the end and the slot then holds no new row.
  // Cancelling gets its own message, apart from read errors.
  if (*got < 0) {
    const auto code = static_cast<ErrorCode>(-*got);
    if (code == ErrorCode::cancelled) return e.fail(code, "xlsx export: cancelled");
    return e.fail(code, "xlsx export: read error");
  }
  if (*got == 0) return status_ok();
  const ErrorCode code = rowsrc_cell_text(&e.source, &slot.snapshot, &e.scratch, &e.text_counter, false);
  if (code != ErrorCode::none) return e.fail(code, "xlsx export: cell read error");
  // The colour view is filled only when the table has rules; write_cells reads it under the same
  // condition.
  if (e.rules != nullptr) {
    for (int32_t c = 0; c < e.source.column_count; ++c) {
      const SnapshotValue& v = slot.snapshot.values[c];
      slot.colors[c].name = e.source.columns[c].name;
      slot.colors[c].kind = static_cast<int32_t>(v.value_class);
      slot.colors[c].number = v.number;
      slot.colors[c].text = v.text;
    }
  }
  return status_ok();
}

bool write_cells(Export& e, const RowSlot& row, const RowSlot* prev, const RowSlot* next, int64_t row_number) {
  const RowSnapshot& r = row.snapshot;
  for (int32_t c = 0; c < e.source.column_count; ++c) {
    const SnapshotCell& cell = r.cells[c];
    // An empty cell is left out of the sheet altogether, so colour rules are not evaluated for it
    // and it gets no fill.
    if (cell.kind == SnapshotCellKind::empty) continue;
    XlsxStyle style;
    if (cell.kind == SnapshotCellKind::serial) style.number_format = static_cast<uint8_t>(cell.style);
    if (e.rules != nullptr) {
      // Neighbour rows are passed on only to rules that use them. Even then prev is null on the
      // first row and next on the last.
      const bool neighbours = e.rules->uses_neighbors != 0;
      const ColorOutcome o = eval_color_rules(e.rules, e.source.columns[c].name, c, row.colors,
                                              neighbours && prev != nullptr ? prev->colors : nullptr,
                                              neighbours && next != nullptr ? next->colors : nullptr,
                                              e.source.column_count);
      style.fill_color = static_cast<uint8_t>(o.fill_color);
      // Without a fill the level is forced to 0, so that cells that look the same do not differ in
      // their style by a leftover level.
      style.fill_level = o.fill_color != 0 ? static_cast<uint8_t>(o.fill_level) : 0;
      style.text_color = static_cast<uint8_t>(o.text_color);
    }
    const uint32_t s = xlsx_style_add(*e.styles, style);
    const char* text = r.arena + cell.text_offset;
    const auto column = static_cast<uint32_t>(c);
    bool ok;
    switch (cell.kind) {
      case SnapshotCellKind::number_text:
      case SnapshotCellKind::serial:
        ok = xlsx_number_cell(*e.zip, column, row_number, s, text, cell.text_length);
        break;
      case SnapshotCellKind::boolean: ok = xlsx_bool_cell(*e.zip, column, row_number, s, cell.bool_value != 0); break;
      default: ok = xlsx_text_cell(*e.zip, column, row_number, s, text, cell.text_length, e.escaped, kEscapeBytes);
    }
    if (!ok) return false;
  }
  return true;
}

Status write_source(Export& e, uint32_t index, const char* query, int32_t query_length) {
  const char* name = e.names[index];
  const ErrorCode opened = rowsrc_open(e.h, name, e.view_flags[index] != 0, query, query_length, &e.source);
  // Set before the result is examined, so that close_source also closes a source whose opening
  // failed halfway.
  e.source_open = true;
  if (opened != ErrorCode::none) {
    char message[256];
    (void)rowsrc_error_text(sizeof message, message, "xlsx export", opened, name, query != nullptr, &e.h);
    return e.fail(opened, "%s", message);
  }
  // A row count known in advance stops the export before the sheet is begun. For a query the limit
  // is enforced in the loop below, while its rows arrive.
  if (e.source.is_query == 0 && e.source.row_count > kXlsxMaxDataRows) {
    return e.fail(ErrorCode::invalid_argument,
                  "xlsx export: \"%s\" has %lld rows \xe2\x80\x94 over the xlsx limit of %lld; export a narrowed view "
                  "(e.g. with take) or another format",
                  name, static_cast<long long>(e.source.row_count), static_cast<long long>(kXlsxMaxDataRows));
  }
  // Tables and saved views carry rules under their names; a query's name is
  // only its label.
  if (e.settings.colors && query == nullptr) load_rules(e, name);
  const bool header = e.settings.header;
  if (!xlsx_begin_sheet(*e.zip, index + 1, header && e.settings.frozen)) return e.write_error();
  const int64_t first_row = header ? 2 : 1;
  if (header) {
    XlsxStyle look;
    look.bold = 1;
    look.header_fill = 1;
    const uint32_t s = xlsx_style_add(*e.styles, look);
    if (!xlsx_begin_row(*e.zip, 1)) return e.write_error();
    for (int32_t c = 0; c < e.source.column_count; ++c) {
      const char* column = e.source.columns[c].name;
      if (!xlsx_text_cell(*e.zip, static_cast<uint32_t>(c), 1, s, column, std::strlen(column), e.escaped,
                          kEscapeBytes)) {
        return e.write_error();
      }
    }
    if (!xlsx_end_row(*e.zip)) return e.write_error();
  }
  const bool neighbours = e.rules != nullptr && e.rules->uses_neighbors != 0;
  // Indices into the three slots; -1 means no previous row yet.
  int prev = -1, cur = 0, next = 1;
  int32_t got = 0;
  if (const Status s = read_row(e, e.slots[cur], &got); !s.ok()) return s;
  bool have = got == 1;
  int64_t row_number = first_row;
  while (have) {
    // The following row is read before the current one is written, for two reasons: rules may look
    // at it, and got tells whether the loop goes on. After a 0 the source is not asked again.
    if (const Status s = read_row(e, e.slots[next], &got); !s.ok()) return s;
    // Reached by the first row beyond the limit. With a header, data starts at row 2, so row 1
    // does not count towards the maximum.
    if (row_number == first_row + kXlsxMaxDataRows) {
      return e.fail(ErrorCode::invalid_argument,
                    "xlsx export: \"%s\" exceeds the xlsx limit of %lld rows \xe2\x80\x94 export a narrowed view "
                    "(e.g. with take) or another format",
                    name, static_cast<long long>(kXlsxMaxDataRows));
    }
    const RowSlot* before = prev >= 0 ? &e.slots[prev] : nullptr;
    const RowSlot* after = got == 1 ? &e.slots[next] : nullptr;
    if (!xlsx_begin_row(*e.zip, row_number) || !write_cells(e, e.slots[cur], before, after, row_number) ||
        !xlsx_end_row(*e.zip)) {
      return e.write_error();
    }
    ++e.rows;
    // e.rows runs on across sheets, so the callback comes at 256, 512 and so on for the whole
    // export, not per table. An answer of 0 cancels.
    if (static_cast<uint64_t>(e.rows) % kProgressEvery == 0 &&
        loader_progress(&e.h, e.settings.progress, e.settings.progress_user, kStage, static_cast<uint64_t>(e.rows),
                        0) == 0) {
      return e.fail(ErrorCode::cancelled, "xlsx export: cancelled");
    }
    // Three buffers rotate; the row just written is kept only when the
    // rules look at neighbours.
    if (neighbours) {
      // The indices 0, 1 and 2 add up to 3, so the unused slot is 3 - cur - next. At first prev is
      // -1 and the spare is 2, giving prev 0, cur 1, next 2; one row later slot 0 is free again,
      // giving 1, 2, 0.
      const int spare = prev >= 0 ? prev : 3 - cur - next;
      prev = cur;
      cur = next;
      next = spare;
    } else {
      std::swap(cur, next);
    }
    have = got == 1;
    ++row_number;
  }
  // Also drops the compiled rules. The next table loads its own only if it has some, and would
  // otherwise be coloured by these.
  e.close_source();
  if (!xlsx_end_sheet(*e.zip)) return e.write_error();
  return status_ok();
}

}  // namespace

Status xlsx_export(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                   const ZeqXlsxExportOptions* options, ZeqXlsxExportReport* report, const char* query,
                   int32_t query_length) {
  Export e(h, path, report);
  e.settings = settings_of(options);
  if (const Status s = list_sources(e, names, count, query != nullptr); !s.ok()) return s;
  for (uint32_t i = 0; i < e.source_count; ++i) xlsx_sheet_name(e.names[i], e.sheet_names[i]);
  // A sheet name from the options applies only to a single source; with several, each keeps the
  // name made from its own.
  if (e.source_count == 1 && e.settings.sheet_name != nullptr && e.settings.sheet_name[0] != 0) {
    xlsx_sheet_name(e.settings.sheet_name, e.sheet_names[0]);
  }
  xlsx_dedupe_sheet_names(e.sheet_names, e.source_count);
  if (const Status s = open_output(e); !s.ok()) return s;
  ZipWriter& zip = *e.zip;
  // These parts already announce source_count sheets, so each source must produce its sheet
  // afterwards; one that cannot ends the whole export.
  if (!xlsx_write_content_types(zip, e.source_count) || !xlsx_write_root_rels(zip) ||
      !xlsx_write_workbook(zip, e.sheet_names, e.source_count) || !xlsx_write_workbook_rels(zip, e.source_count)) {
    return e.fail(ErrorCode::io_error, "xlsx export: cannot write workbook parts");
  }
  if (const Status s = allocate_rows(e); !s.ok()) return s;
  for (uint32_t i = 0; i < e.source_count; ++i) {
    if (const Status s = write_source(e, i, query, query_length); !s.ok()) return s;
  }
  // Has to follow the last sheet: cells refer to styles by index, and the table keeps growing
  // while cells are written.
  if (!xlsx_write_styles(zip, *e.styles, &color_fill_rgb, &color_text_rgb)) return e.write_error();
  // Cleared before finishing, so that neither fail nor the destructor finishes the zip a second
  // time. From here on the error paths remove the temporary file themselves.
  e.file_open = false;
  if (!zip_finish(zip)) {
    (void)platform::file_remove(e.temp_path);
    return e.fail(ErrorCode::io_error, "xlsx export: cannot finish file");
  }
  // Until this step the target path has not been written to, so a failed export leaves an earlier
  // file there as it was.
  if (platform::file_rename(e.temp_path, path) != 0) {
    (void)platform::file_remove(e.temp_path);
    return e.fail(ErrorCode::io_error, "xlsx export: cannot finish file");
  }
  if (report != nullptr) {
    report->rows = e.rows;
    report->tables = e.source_count;
    // Adds the notes made while listing the sources to the counter that rowsrc_cell_text received
    // for every row.
    report->notes = e.notes + static_cast<int64_t>(e.text_counter);
    report->message[0] = 0;
  }
  h.last_error = 0;
  h.message[0] = 0;
  return status_ok();
}

}  // namespace zeq
