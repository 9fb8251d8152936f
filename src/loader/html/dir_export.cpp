#include "loader/html/dir_export.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "loader/csv/csv_export.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_session.h"
#include "loader/frame/row_source.h"
#include "loader/html/html_export.h"
#include "loader/html/page_file.h"
#include "platform/file.h"

namespace zeq {
namespace {

constexpr const char* kStage = "dir_export";
constexpr uint32_t kFirstNameBytes = 72;

constexpr const char* kIndexHead =
    "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Export</title>\n<style>\n"
    "body{font-family:system-ui,'Segoe UI',sans-serif;margin:24px}\n"
    "table{border-collapse:collapse}\n"
    "th,td{border:1px solid #d7d7d7;padding:4px 10px;font-size:14px}\n"
    "th{background:#f2f2f2;text-align:left}\n"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}\n"
    "</style>\n</head>\n<body>\n<h1>Export</h1>\n<table>\n<tr><th>Name</th><th>Kind</th><th>Rows</th></tr>\n";
constexpr const char* kIndexTail = "</table>\n</body>\n</html>\n";

// The listing and what became of each source, in one accounted block.
struct DirWork {
  char names[kExportNameMax][kExportNameBytes];
  uint8_t views[kExportNameMax];
  uint8_t written[kExportNameMax];
  int64_t rows[kExportNameMax];
  char path[kPagePathBytes];
};

ErrorCode dir_export_fail(DatabaseHandle& h, DirExportReport* report, ErrorCode code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

ErrorCode dir_export_fail(DatabaseHandle& h, DirExportReport* report, ErrorCode code, const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (report != nullptr) copy_bounded(sizeof report->message, report->message, message);
  if (h.open != 0 && is_known_error_code(code)) (void)store_error(&h, code, "%s", message);
  return code;
}

// A name that would leave the folder, or name no file of it, is refused.
bool usable_file_name(const char* name) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\") == nullptr;
}

bool write_percent_encoded(PageFile& out, const char* text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char* p = text; *p != 0; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_';
    if (kept) {
      if (!page_file_write(out, p, 1)) return false;
      continue;
    }
    const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 15]};
    if (!page_file_write(out, escaped, 3)) return false;
  }
  return true;
}

bool write_dir_index(DatabaseHandle& h, const char* path, const DirWork& w, uint32_t count) {
  PageFile page;
  if (page_file_open(page, path, h.database.file.open != 0 ? h.database.file.fd : -1) != ErrorCode::none) {
    return false;
  }
  bool ok = page_file_text(page, kIndexHead);
  for (uint32_t i = 0; ok && i < count; ++i) {
    if (w.written[i] == 0) continue;
    char rows[32];
    std::snprintf(rows, sizeof rows, "%lld", static_cast<long long>(w.rows[i]));
    ok = page_file_text(page, "<tr><td><a href=\"") && write_percent_encoded(page, w.names[i]) &&
         page_file_text(page, ".html\">") && html_escape(page, w.names[i], std::strlen(w.names[i])) &&
         page_file_text(page, "</a></td><td>") && page_file_text(page, w.views[i] != 0 ? "View" : "Table") &&
         page_file_text(page, "</td><td class=\"n\">") && page_file_text(page, rows) &&
         page_file_text(page, "</td></tr>\n");
  }
  ok = ok && page_file_text(page, kIndexTail);
  return ok && page_file_commit(page);
}

struct FileOutcome {
  ErrorCode code = ErrorCode::none;
  int64_t rows = 0;
  uint64_t fallbacks = 0;
};

FileOutcome write_csv_file(DatabaseHandle& h, const char* name, const char* path, DirExportReport* report) {
  FileOutcome out;
  ZeqCsvExportOptions options{};
  options.version = 1;
  options.header = 1;
  ZeqCsvExportReport csv{};
  const Status s = csv_export_beside(h, name, path, &options, &csv, nullptr, 0);
  if (!s.ok()) {
    out.code = s.code;
    (void)dir_export_fail(h, report, out.code, "dir export: %s failed: %s", name, csv.message);
    return out;
  }
  out.rows = static_cast<int64_t>(csv.rows_written);
  out.fallbacks = csv.hex_fallbacks;
  return out;
}

FileOutcome write_html_file(DatabaseHandle& h, const char* name, const char* path, bool no_colors,
                            DirExportReport* report) {
  FileOutcome out;
  HtmlExportOptions options{};
  options.version = 1;
  options.no_colors = no_colors ? 1 : 0;
  HtmlExportReport html{};
  const char* one[1] = {name};
  const Status s = html_export(h, one, 1, path, &options, &html, nullptr, -1);
  if (!s.ok()) {
    out.code = s.code;
    (void)dir_export_fail(h, report, out.code, "dir export: %s failed", name);
    return out;
  }
  out.rows = html.rows_written;
  out.fallbacks = html.notes;
  return out;
}

struct Options {
  uint32_t format = 0;
  bool no_views = false;
  bool no_colors = false;
  bool index = false;
  bool overwrite = false;
  ZeqLoaderProgress progress = nullptr;
  void* progress_user = nullptr;
};

}  // namespace

Status csv_export_beside(DatabaseHandle& h, const char* table, const char* path, const ZeqCsvExportOptions* options,
                         ZeqCsvExportReport* report, const char* query, int32_t query_length) {
  auto refuse = [&](ErrorCode code, const char* message) {
    if (report != nullptr) copy_bounded(sizeof report->message, report->message, message);
    if (h.open != 0) (void)store_error(&h, code, "%s", message);
    return status_of(code);
  };
  PageFile page;
  const ErrorCode made = page_file_open(page, path, h.database.file.open != 0 ? h.database.file.fd : -1);
  if (made == ErrorCode::out_of_memory) return refuse(made, "csv export: oom");
  if (made != ErrorCode::none) return refuse(ErrorCode::io_error, "csv export: cannot open output file");
  // The CSV writer empties the fresh file it finds and removes it when it
  // fails; the commit syncs what it wrote and moves it into place.
  const Status s = csv_export(h, table, page.fresh, options, report, query, query_length);
  if (!s.ok()) return s;
  if (!page_file_commit(page)) {
    if (report != nullptr) report->rows_written = 0;
    return refuse(ErrorCode::io_error, "csv export: write error");
  }
  return s;
}

bool join_folder_path(char* buffer, uint32_t capacity, const char* folder, const char* name, const char* extension) {
  if (buffer == nullptr || capacity == 0 || folder == nullptr || name == nullptr || extension == nullptr) return false;
  const size_t length = std::strlen(folder);
  const bool ends_in_slash = length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\');
  const int n = std::snprintf(buffer, capacity, ends_in_slash ? "%s%s%s" : "%s/%s%s", folder, name, extension);
  return n >= 1 && static_cast<uint32_t>(n) < capacity;
}

bool file_exists_utf8(const char* path) { return path != nullptr && platform::file_probe_readable(path) == 0; }

ErrorCode dir_export(DatabaseHandle* handle, const char* const* names, int32_t count, const char* folder,
                     const DirExportOptions* options, DirExportReport* report) {
  if (handle == nullptr || folder == nullptr || folder[0] == 0) return ErrorCode::invalid_argument;
  DatabaseHandle& h = *handle;
  if (report != nullptr) std::memset(report, 0, sizeof *report);
  Options o;
  if (options != nullptr) {
    o.format = options->format;
    o.no_views = options->no_views != 0;
    o.no_colors = options->no_colors != 0;
    o.index = options->no_index == 0;
    o.overwrite = options->overwrite != 0;
    o.progress = options->progress;
    o.progress_user = options->progress_user;
  }
  if (o.format >= 2) return dir_export_fail(h, report, ErrorCode::invalid_argument, "dir export: unknown format");
  const bool html = o.format == 1;
  o.index = html && o.index;
  const char* extension = html ? ".html" : ".csv";

  void* block = mem_alloc(sizeof(DirWork));
  if (block == nullptr) return dir_export_fail(h, report, ErrorCode::out_of_memory, "dir export: oom");
  struct Release {
    DirWork* w;
    ~Release() {
      w->~DirWork();
      mem_free(w);
    }
  } release{new (block) DirWork()};
  DirWork& w = *release.w;

  uint32_t listed = 0, left_out = 0;
  const ErrorCode list = rowsrc_list(h, names, count, o.no_views, w.names, w.views, &listed, &left_out);
  if (list == ErrorCode::not_found) return dir_export_fail(h, report, list, "dir export: nothing to export");
  if (list != ErrorCode::none) return dir_export_fail(h, report, list, "dir export: bad source list");

  // CSV files hold no views; the rest is the work.
  uint32_t total = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    if (!html && w.views[i] != 0) {
      if (report != nullptr) ++report->views_skipped;
      continue;
    }
    ++total;
  }
  if (total == 0) {
    return dir_export_fail(h, report, ErrorCode::not_found, "dir export: nothing to export (CSV skips views)");
  }
  auto skipped = [&](uint32_t i) { return !html && w.views[i] != 0; };

  for (uint32_t i = 0; i < listed; ++i) {
    if (skipped(i)) continue;
    if (!usable_file_name(w.names[i])) {
      return dir_export_fail(h, report, ErrorCode::invalid_argument, "dir export: not a file name: %s", w.names[i]);
    }
    // Its page would be the index page, which is written last, over it.
    if (o.index && std::strcmp(w.names[i], "index") == 0) {
      return dir_export_fail(h, report, ErrorCode::already_exists,
                             "dir export: the page of index would be the index page (index.html)");
    }
    const ErrorCode found = export_source_exists(h, w.names[i], w.views[i] != 0);
    if (found == ErrorCode::table_not_found) {
      char message[256];
      (void)rowsrc_error_text(sizeof message, message, "dir export", found, w.names[i], false, &h);
      return dir_export_fail(h, report, found, "%s", message);
    }
    if (found != ErrorCode::none) {
      return dir_export_fail(h, report, found, "dir export: %s could not be read: %s", w.names[i],
                             error_name_or_unknown(found));
    }
  }

  if (!o.overwrite) {
    uint32_t existing = 0;
    char first[kFirstNameBytes + 1] = {};
    for (uint32_t i = 0; i < listed; ++i) {
      if (skipped(i)) continue;
      if (!join_folder_path(w.path, kPagePathBytes, folder, w.names[i], extension)) {
        return dir_export_fail(h, report, ErrorCode::invalid_argument, "dir export: path too long");
      }
      if (!file_exists_utf8(w.path)) continue;
      if (existing++ == 0) std::snprintf(first, sizeof first, "%s%s", w.names[i], extension);
    }
    if (o.index && join_folder_path(w.path, kPagePathBytes, folder, "index", ".html") && file_exists_utf8(w.path)) {
      if (existing++ == 0) std::snprintf(first, sizeof first, "%s", "index.html");
    }
    if (existing > 0) {
      return dir_export_fail(h, report, ErrorCode::already_exists, "%u file(s) already exist in the folder (first: %s)",
                             existing, first);
    }
  }

  uint64_t files = 0;
  for (uint32_t i = 0; i < listed; ++i) {
    if (skipped(i)) continue;
    if (!join_folder_path(w.path, kPagePathBytes, folder, w.names[i], extension)) {
      return dir_export_fail(h, report, ErrorCode::invalid_argument, "dir export: path too long");
    }
    const FileOutcome file = html ? write_html_file(h, w.names[i], w.path, o.no_colors, report)
                                  : write_csv_file(h, w.names[i], w.path, report);
    if (file.code != ErrorCode::none) return file.code;
    w.written[i] = 1;
    w.rows[i] = file.rows;
    ++files;
    if (report != nullptr) {
      ++report->files_written;
      report->rows_written += static_cast<uint64_t>(file.rows);
      report->fallbacks += file.fallbacks;
    }
    if (loader_progress(&h, o.progress, o.progress_user, kStage, files, total) == 0) {
      return dir_export_fail(h, report, ErrorCode::cancelled, "dir export: cancelled");
    }
  }

  if (o.index) {
    if (!join_folder_path(w.path, kPagePathBytes, folder, "index", ".html")) {
      return dir_export_fail(h, report, ErrorCode::invalid_argument, "dir export: path too long");
    }
    if (!write_dir_index(h, w.path, w, listed)) {
      return dir_export_fail(h, report, ErrorCode::io_error, "dir export: cannot write index.html");
    }
  }
  if (report != nullptr) report->message[0] = 0;
  h.last_error = 0;
  h.message[0] = 0;
  return ErrorCode::none;
}

}  // namespace zeq
