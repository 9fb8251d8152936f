/*
 * Streams tables, views or the rows of one query into a single HTML page. The export lists its
 * sources and looks up the named ones, then writes them in order; the page file is made when the
 * first source has opened and is committed after the closing markup. Rows pass through three
 * rotating snapshots, so colour rules can see both neighbours of the row being written. One Export
 * object carries the page, the working block, the current rules and the running counts through the
 * steps, and its fail method is the common way out: it drops the fresh file and records the
 * message.
 */
#include "loader/html/html_export.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "colors/color_compile.h"
#include "colors/color_eval.h"
#include "colors/color_palette.h"
#include "core/error_catalogue.h"
#include "core/civil_time.h"
#include "core/memory.h"
#include "exec/link_bodies.h"
#include "handle/handle_lock.h"
#include "loader/frame/cell_text.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_session.h"
#include "loader/frame/row_source.h"
#include "platform/clock.h"
#include "rows/cell_reads.h"
#include "schema/schema.h"

namespace zeq {
namespace {

// Rows between two progress calls. The count runs on across sources: with tables of 100 and 200
// rows, the one call comes at row 156 of the second.
constexpr uint64_t kProgressEvery = 256;
constexpr const char* kStage = "html_export";

constexpr const char* kPageHead = "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
// Starts by closing the <title> that kPageHead leaves open, so the escaped title has to be written
// between the two. The td.n rule serves the class that html_cell_open gives to numeric cells.
constexpr const char* kPageStyle =
    "</title>\n<style>\n"
    "body{font-family:system-ui,'Segoe UI',sans-serif;margin:24px}\n"
    "table{border-collapse:collapse;margin-bottom:24px}\n"
    "caption{text-align:left;font-weight:600;padding:4px 0 8px}\n"
    "th,td{border:1px solid #d7d7d7;padding:4px 10px;font-size:14px}\n"
    "th{background:#f2f2f2;text-align:left}\n"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}\n"
    "</style>\n</head>\n<body>\n";
constexpr const char* kPageEnd = "</body>\n</html>\n";

// Carries the wanted name into the view scan and the answer out. The name is borrowed and must
// outlive the scan.
struct ViewLookup {
  const char* wanted;
  size_t length;
  bool found = false;
};

// Called once per scanned view. The lengths are compared first because the folded comparison is
// given one length for both names. After a hit the remaining views are passed over.
void match_view(const char* name, uint32_t length, const char*, uint32_t, const char*, uint32_t, void* user) {
  auto* v = static_cast<ViewLookup*>(user);
  if (v->found || length == 0 || length > 64 || length != v->length) return;
  if (!names_equal_folded(name, length, v->wanted, length)) return;
  v->found = true;
}

// Everything one export works in, in one accounted block.
struct HtmlWork {
  char names[kExportNameMax][kExportNameBytes];
  uint8_t views[kExportNameMax];
  char text[kExportTextBytes];
  uint8_t blob[kExportBlobBytes];
  float vector[kExportVectorFloats];
  // One byte longer than the capacity handed to read_table_colors.
  char sheet[kColorSheetBytes + 1];
  // Previous, current and next row. cells[i] belongs to snapshots[i], and write_rows must move
  // both pointers together.
  RowSnapshot snapshots[3];
  ColorCell cells[3][kRowSourceMaxColumns];
  RowSource source;
};

// The open page, the working block and the source being written; every
// exit releases what is held.
struct Export {
  DatabaseHandle& h;
  const char* path;
  HtmlExportReport* report;
  bool no_views = false;
  bool no_colors = false;
  ZeqLoaderProgress progress = nullptr;
  void* progress_user = nullptr;
  HtmlWork* work = nullptr;
  PageFile page;
  // Owned, and valid for the source being written only: replaced by prepare_rules, freed at the
  // end of write_source, or by the destructor after a failure.
  CompiledColorRules* rules = nullptr;
  bool numeric[kRowSourceMaxColumns] = {};
  uint32_t listed = 0;
  uint32_t left_out = 0;
  // Total over all sources, not per table; row_done derives its progress steps from it.
  uint64_t rows = 0;
  // Handed to the cell renderer for each row and added to left_out in the report's notes.
  uint64_t counter = 0;
  // Points into the buffers of `work`, so the block must exist before a row is rendered.
  ExportScratch scratch;

  Export(DatabaseHandle& handle, const char* p, HtmlExportReport* r) : h(handle), path(p), report(r) {}
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;
  // `work` is null when its allocation failed. The block came from mem_alloc with placement new,
  // so its destructor is called by hand before mem_free. The page member is destroyed after this
  // body, and its own destructor removes a file that was not committed.
  ~Export() {
    free_compiled_rules(rules);
    if (work != nullptr) {
      rowsrc_close(&work->source);
      for (RowSnapshot& s : work->snapshots) row_snapshot_free(&s);
      work->~HtmlWork();
      mem_free(work);
    }
  }

  // The attribute counts `this` as argument 1, hence 3 and 4. The text is cut to 255 bytes and
  // goes to the report even when the handle is not open; the handle takes it only when open and
  // the code is a known one. Passing it on through "%s" keeps a percent sign inside a name from
  // being read as a format.
  Status fail(ErrorCode code, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    page_file_abandon(page);
    if (report != nullptr) copy_bounded(sizeof report->message, report->message, message);
    if (h.open != 0 && is_known_error_code(code)) (void)store_error(&h, code, "%s", message);
    return status_of(code);
  }
};

// The title is the first listed source's name, also when several sources follow on the page.
bool write_head(Export& e, const char* title) {
  return page_file_text(e.page, kPageHead) && html_escape(e.page, title, std::strlen(title)) &&
         page_file_text(e.page, kPageStyle);
}

bool write_table_head(Export& e, const RowSource& s, const char* caption) {
  bool ok = page_file_text(e.page, "<table>\n<caption>") && html_escape(e.page, caption, std::strlen(caption)) &&
            page_file_text(e.page, "</caption>\n<thead><tr>");
  for (int32_t c = 0; ok && c < s.column_count; ++c) {
    const char* name = s.columns[c].name;
    ok = page_file_text(e.page, "<th>") && html_escape(e.page, name, std::strlen(name)) &&
         page_file_text(e.page, "</th>");
  }
  return ok && page_file_text(e.page, "</tr></thead>\n<tbody>\n");
}

// The source's compiled rules, or none: a sheet that cannot be read, is
// empty, is switched off or does not compile leaves the cells plain.
void prepare_rules(Export& e, const char* name) {
  // Freed first, so that a source without rules never inherits those of the source before it.
  free_compiled_rules(e.rules);
  e.rules = nullptr;
  if (e.no_colors) return;
  uint32_t length = 0;
  if (read_table_colors(e.h, name, e.work->sheet, static_cast<int32_t>(kColorSheetBytes), &length) < 0) return;
  if (length == 0) return;
  // Holds the reported length to the buffer, so that compiling stays within the bytes of the
  // sheet.
  if (length > kColorSheetBytes) length = kColorSheetBytes;
  if (table_has_colors(e.h, name) != 1) return;
  e.rules = compile_color_rules(e.work->sheet, length);
  if (e.rules == nullptr) return;
  // Whole days since 1970 shifted to the epoch of kUnixEpochDay: 172800 seconds give 2 +
  // kUnixEpochDay. It is set once per source, so all its rows are judged against the same day even
  // when the export runs past midnight.
  e.rules->today = platform::wall_seconds() / 86400 + kUnixEpochDay;
}

// The colour rules' view of a rendered row: the snapshot's typed values
// under the source's column names.
void color_cells(const RowSource& s, const RowSnapshot& row, ColorCell* cells) {
  for (int32_t c = 0; c < s.column_count; ++c) {
    const SnapshotValue& v = row.values[c];
    cells[c].name = s.columns[c].name;
    cells[c].kind = static_cast<int32_t>(v.value_class);
    cells[c].number = v.number;
    cells[c].text = v.text;
  }
}

// Writes one <tr>. A cell that is neither text, number text nor boolean still gets its empty <td>,
// which keeps later cells under their own headers.
bool write_row(Export& e, const RowSource& s, const RowSnapshot& row, const ColorCell* cells, const ColorCell* prev,
               const ColorCell* next) {
  bool ok = page_file_text(e.page, "<tr>");
  for (int32_t c = 0; ok && c < s.column_count; ++c) {
    ColorOutcome colour;
    if (e.rules != nullptr) {
      // The neighbour rows are passed on only when the compiled rules say they use them.
      const bool neighbours = e.rules->uses_neighbors != 0;
      colour = eval_color_rules(e.rules, s.columns[c].name, c, cells, neighbours ? prev : nullptr,
                                neighbours ? next : nullptr, s.column_count);
    }
    ok = html_cell_open(e.page, colour.text_color, colour.fill_color, colour.fill_level, e.numeric[c]);
    const SnapshotCell& cell = row.cells[c];
    if (ok && (cell.kind == SnapshotCellKind::number_text || cell.kind == SnapshotCellKind::text)) {
      // Cell text is a stretch of the row's arena given by offset and length, so it is not
      // measured with strlen.
      ok = html_escape(e.page, row.arena + cell.text_offset, cell.text_length);
    } else if (ok && cell.kind == SnapshotCellKind::boolean) {
      ok = page_file_text(e.page, cell.bool_value != 0 ? "true" : "false");
    }
    ok = ok && page_file_text(e.page, "</td>");
  }
  return ok && page_file_text(e.page, "</tr>\n");
}

// A row read as the row source gives it: 1 a row, 0 the end, else the
// export's failure (already recorded) as a negative number.
Status read_failure(Export& e, int32_t next) {
  // Row steps carry failures as negated codes: a step of -50002 becomes 50002 again. Cancellation
  // gets its own message, every other code the read error.
  const auto code = static_cast<ErrorCode>(-next);
  if (code == ErrorCode::cancelled) return e.fail(code, "html export: cancelled");
  return e.fail(code, "html export: read error");
}

// Fills a snapshot from the source's current row, and its colour cells
// when rules apply.
ErrorCode fill_row(Export& e, RowSnapshot* row, ColorCell* cells) {
  RowSource& s = e.work->source;
  const ErrorCode code = rowsrc_cell_text(&s, row, &e.scratch, &e.counter, true);
  // Refreshed together with the snapshot so that both describe the same row; skipped without
  // rules, as write_row then never looks at the cells.
  if (code == ErrorCode::none && e.rules != nullptr) color_cells(s, *row, cells);
  return code;
}

// Counts the row and, every 256 rows, reports progress: false to stop.
bool row_done(Export& e) {
  ++e.rows;
  // Only rows 256, 512 and so on reach the callback, so a stop asked for there takes effect at
  // those rows.
  if (e.rows % kProgressEvery != 0) return true;
  return loader_progress(&e.h, e.progress, e.progress_user, kStage, e.rows, 0) != 0;
}

// The rows, each written once the next one is read: rules that look at
// the next row see it.
Status write_rows(Export& e) {
  HtmlWork& w = *e.work;
  RowSource& s = w.source;
  RowSnapshot* prev = &w.snapshots[0];
  RowSnapshot* cur = &w.snapshots[1];
  RowSnapshot* next = &w.snapshots[2];
  ColorCell* prev_cells = w.cells[0];
  ColorCell* cur_cells = w.cells[1];
  ColorCell* next_cells = w.cells[2];
  bool has_prev = false;
  int32_t step = rowsrc_next(&s);
  if (step < 0) return read_failure(e, step);
  // A source without rows skips the loop and leaves a table with a header and an empty body.
  bool has_cur = step == 1;
  if (has_cur) {
    if (const ErrorCode code = fill_row(e, cur, cur_cells); code != ErrorCode::none) {
      return e.fail(code, "html export: cell read error");
    }
  }
  // Reads one row ahead. With rows A, B, C the calls to write_row see (none, A, B), (A, B, C) and
  // (B, C, none) as previous, current and next.
  while (has_cur) {
    step = rowsrc_next(&s);
    if (step < 0) return read_failure(e, step);
    const bool has_next = step == 1;
    if (has_next) {
      if (const ErrorCode code = fill_row(e, next, next_cells); code != ErrorCode::none) {
        return e.fail(code, "html export: cell read error");
      }
    }
    // Missing neighbours are passed as null because the buffers behind them may still hold an
    // older row or nothing at all.
    if (!write_row(e, s, *cur, cur_cells, has_prev ? prev_cells : nullptr, has_next ? next_cells : nullptr)) {
      return e.fail(ErrorCode::io_error, "html export: write error");
    }
    if (!row_done(e)) return e.fail(ErrorCode::cancelled, "html export: cancelled");
    // Rotates pointers instead of copying rows: the oldest snapshot becomes the target of the next
    // read. Cells move with their snapshot, or the rules would judge one row by another's values.
    RowSnapshot* spare = prev;
    ColorCell* spare_cells = prev_cells;
    prev = cur;
    prev_cells = cur_cells;
    cur = next;
    cur_cells = next_cells;
    next = spare;
    next_cells = spare_cells;
    has_prev = true;
    has_cur = has_next;
  }
  return status_ok();
}

// Writes one source as a complete <table>. A failure has already been recorded through fail when
// this returns, so the caller only passes the status on.
Status write_source(Export& e, uint32_t index, const char* query, int32_t query_length) {
  HtmlWork& w = *e.work;
  RowSource& s = w.source;
  const char* name = w.names[index];
  const ErrorCode opened = rowsrc_open(e.h, name, w.views[index] != 0, query, query_length, &s);
  if (opened != ErrorCode::none) {
    // The message is built before the source is closed, and fail then records the finished text.
    char message[192];
    (void)rowsrc_error_text(sizeof message, message, "html export", opened, name, query != nullptr, &e.h);
    rowsrc_close(&s);
    return e.fail(opened, "%s", message);
  }
  // True for the first source only; later ones append to the same page.
  if (!e.page.open) {
    // The first source is open: only now is the page made.
    const int database_fd = e.h.database.file.open != 0 ? e.h.database.file.fd : -1;
    const ErrorCode made = page_file_open(e.page, e.path, database_fd);
    if (made == ErrorCode::out_of_memory) return e.fail(made, "html export: oom");
    // Every failure except lack of memory is reported as an I/O error here, including a path that
    // page_file_open refuses as too long.
    if (made != ErrorCode::none) return e.fail(ErrorCode::io_error, "html export: cannot open output file");
    if (!write_head(e, w.names[0])) return e.fail(ErrorCode::io_error, "html export: write error");
  }
  // Must come before write_rows, since fill_row and write_row decide by e.rules whether cells need
  // colour values.
  prepare_rules(e, name);
  for (int32_t c = 0; c < s.column_count; ++c) {
    // Set anew for each source, as the array still holds the columns of the one before.
    e.numeric[c] = s.columns[c].is_id != 0 || s.columns[c].type == 1;
  }
  if (!write_table_head(e, s, name)) return e.fail(ErrorCode::io_error, "html export: write error");
  if (const Status rows = write_rows(e); !rows.ok()) return rows;
  if (!page_file_text(e.page, "</tbody>\n</table>\n")) return e.fail(ErrorCode::io_error, "html export: write error");
  // The single RowSource in the working block is opened again for the next source, so it is closed
  // here and not left to the destructor.
  rowsrc_close(&s);
  free_compiled_rules(e.rules);
  e.rules = nullptr;
  return status_ok();
}

}  // namespace

// Copies unchanged stretches in one write each; `run` is the first byte not yet written. For a<b
// the "<" at index 1 writes "a", then "&lt;", sets run to 2, and the last line writes "b". Bytes
// of multi-byte UTF-8 characters never equal these four ASCII characters, so they pass unsplit.
bool html_escape(PageFile& out, const char* bytes, uint64_t length) {
  uint64_t run = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const char* entity = nullptr;
    switch (bytes[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      // Continues the for loop, not the switch: an ordinary byte just lengthens the current run.
      default: continue;
    }
    if (i > run && !page_file_write(out, bytes + run, i - run)) return false;
    if (!page_file_text(out, entity)) return false;
    run = i + 1;
  }
  // Nothing is left when the text is empty or ends in an escaped character.
  return length <= run || page_file_write(out, bytes + run, length - run);
}

bool html_cell_open(PageFile& out, int32_t text_color, int32_t fill_color, int32_t fill_level, bool numeric) {
  if (text_color <= 0 && fill_color <= 0) return page_file_text(out, numeric ? "<td class=\"n\">" : "<td>");
  char tag[128];
  // `n` is the tag's length so far and the place where the next piece is appended. With
  // three-digit colour parts the longest tag takes 80 bytes, well inside the buffer.
  int n = std::snprintf(tag, sizeof tag, "%s", numeric ? "<td class=\"n\" style=\"" : "<td style=\"");
  if (fill_color >= 1 && fill_color <= 4) {
    // The level becomes two decimals of opacity: 1 gives 0.12, 3 gives 0.36, and 9 is held to 5
    // and gives 0.60.
    const int32_t level = fill_level < 1 ? 1 : (fill_level > 5 ? 5 : fill_level);
    const Rgb& rgb = rule_color_rgb[fill_color];
    n += std::snprintf(tag + n, sizeof tag - static_cast<size_t>(n), "background:rgba(%d,%d,%d,0.%02d);", rgb.red,
                       rgb.green, rgb.blue, 12 * level);
  }
  if (text_color >= 1 && text_color <= 4) {
    const Rgb& rgb = rule_color_rgb[text_color];
    n += std::snprintf(tag + n, sizeof tag - static_cast<size_t>(n), "color:rgb(%d,%d,%d);", rgb.red, rgb.green,
                       rgb.blue);
  }
  n += std::snprintf(tag + n, sizeof tag - static_cast<size_t>(n), "\">");
  return page_file_write(out, tag, static_cast<uint64_t>(n));
}

ErrorCode export_source_exists(DatabaseHandle& h, const char* name, bool is_view) {
  if (name == nullptr) return ErrorCode::invalid_argument;
  // Registry tables count as not found, whichever kind was asked for.
  if (is_registry_table_name(name)) return ErrorCode::table_not_found;
  // A name not known to be a view is tried as a table first and then falls through to the view
  // scan.
  if (!is_view) {
    read_lock(&h);
    const bool table = table_named(h.database.schema, name) != nullptr;
    read_unlock(&h);
    if (table) return ErrorCode::none;
  }
  ViewLookup lookup{name, std::strlen(name)};
  read_lock(&h);
  const Outcome<uint32_t> scanned = views_scan_impl(h, &match_view, &lookup);
  read_unlock(&h);
  // A failed scan returns its own code, so it is not mistaken for a missing name.
  if (!scanned.status.ok()) return scanned.status.code;
  return lookup.found ? ErrorCode::none : ErrorCode::table_not_found;
}

Status html_export(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                   const HtmlExportOptions* options, HtmlExportReport* report, const char* query,
                   int32_t query_length) {
  Export e(h, path, report);
  if (options != nullptr) {
    e.no_views = options->no_views != 0;
    e.no_colors = options->no_colors != 0;
    e.progress = options->progress;
    e.progress_user = options->progress_user;
  }
  void* block = mem_alloc(sizeof(HtmlWork));
  if (block == nullptr) return e.fail(ErrorCode::out_of_memory, "html export: oom");
  // The destructor of Export owns the block from here on, so the early returns below need no
  // cleanup.
  e.work = new (block) HtmlWork();
  HtmlWork& w = *e.work;
  e.scratch.text = w.text;
  e.scratch.blob = w.blob;
  e.scratch.vector = w.vector;
  const ErrorCode listed = rowsrc_list(h, names, count, e.no_views, w.names, w.views, &e.listed, &e.left_out);
  if (listed == ErrorCode::not_found) return e.fail(listed, "html export: nothing to export");
  if (listed != ErrorCode::none) return e.fail(listed, "html export: bad source list");
  // Every named table and view is looked up before the page is made.
  if (query == nullptr) {
    // Checking the whole list first means that a wrong third name fails before the first table is
    // written. With a query the name is only a caption and is not looked up.
    for (uint32_t i = 0; i < e.listed; ++i) {
      const ErrorCode found = export_source_exists(h, w.names[i], w.views[i] != 0);
      if (found == ErrorCode::none) continue;
      char message[192];
      (void)rowsrc_error_text(sizeof message, message, "html export", found, w.names[i], false, &h);
      return e.fail(found, "%s", message);
    }
  }
  for (uint32_t i = 0; i < e.listed; ++i) {
    if (const Status s = write_source(e, i, query, query_length); !s.ok()) return s;
  }
  // If the commit fails, the abandon inside fail finds nothing left to remove.
  if (!page_file_text(e.page, kPageEnd) || !page_file_commit(e.page)) {
    return e.fail(ErrorCode::io_error, "html export: write error");
  }
  if (report != nullptr) {
    // The counts are filled in on success only; a failed export writes just the message.
    report->rows_written = static_cast<int64_t>(e.rows);
    report->sources_written = e.listed;
    report->notes = e.left_out + e.counter;
    report->message[0] = 0;
  }
  // Success clears the error left on the handle by an earlier call.
  h.last_error = 0;
  h.message[0] = 0;
  return status_ok();
}

}  // namespace zeq
