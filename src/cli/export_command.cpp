// `zeq export`: one table or view to CSV or JSON through the query engine,
// or some tables (or all of them) through the engine's exporters to an SQL
// dump, an HTML page, an XLSX workbook or a SQLite file. The database is
// opened read-only; an output file is replaced only once it is whole.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/file_replace.h"
#include "cli/output_sink.h"
#include "cli/result_stream.h"
#include "cli/statement_bodies.h"
#include "platform/file.h"

namespace zeq {
namespace {

constexpr int64_t kBufferTooSmall = 10009;
constexpr int32_t kTableNotFound = 11301;
constexpr size_t kQueryTextBytes = 192;
constexpr int kMaxNames = 256;
constexpr size_t kReportMessageBytes = 255;

enum class Format : uint8_t { csv = 0, json = 1, sql_dump = 2, html = 3, xlsx = 4, sqlite = 5, none = 255 };

struct HandleGuard {
  ZeqDb* handle;
  ~HandleGuard() {
    if (handle != nullptr) zeq_close(handle);
  }
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_byte(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Whether the query language reads the name back as one table word: it has
// no quoted names, so a name it would split or read as something else must
// not be written into a statement at all.
bool reads_as_one_word(const char* name) {
  const char* p = name;
  if (*p == '_') ++p;
  if (!is_letter(*p)) return false;
  for (++p; *p != 0; ++p) {
    if (is_word_byte(*p)) continue;
    if (*p == '-' && is_word_byte(p[1])) {
      ++p;
      continue;
    }
    return false;
  }
  return true;
}

// The catalog's own spelling of a table or view (system and junction
// tables included), found as the engine finds names: ASCII case folded.
// False when there is none; *failed tells a listing that could not be read.
bool find_source(ZeqDb* h, const char* wanted, char* found, size_t capacity, int32_t* failed) {
  *failed = 0;
  std::vector<ZeqDdlTableEntry> entries(256);
  int32_t count = 0;
  for (;;) {
    count = zeq_ddl_table_list_ex(h, entries.data(), static_cast<int32_t>(entries.size()), 1);
    if (count < 0) {
      *failed = count;
      return false;
    }
    if (static_cast<size_t>(count) < entries.size()) break;
    entries.resize(entries.size() * 2);
  }
  for (int32_t i = 0; i < count; ++i) {
    char name[sizeof entries[i].name + 1] = {};
    std::memcpy(name, entries[i].name, sizeof entries[i].name);
    if (!ascii_equal_folded(name, wanted)) continue;
    std::snprintf(found, capacity, "%s", name);
    return true;
  }
  return false;
}

void report_export_failure(ZeqDb* h, int32_t result, const char* report_message) {
  note_failure(h, result);
  // The report's message field need not end in a NUL; a plain text may be
  // shorter than the field.
  char message[kReportMessageBytes + 1] = {};
  std::memcpy(message, report_message, strnlen(report_message, kReportMessageBytes));
  if (message[0] == 0) {
    const char* kept = zeq_last_error_message(h);
    std::snprintf(message, sizeof message, "%s", kept != nullptr ? kept : "");
  }
  std::fprintf(stderr, "zeq: export failed (%s): %s\n", code_name(result), message);
}

int export_files(ZeqDb* h, Format format, char* list, const char* out_path, bool no_views) {
  const char* names[kMaxNames] = {};
  int32_t count = 0;
  if (list != nullptr) {
    for (char* item = list;;) {
      if (count == kMaxNames) {
        std::fputs("zeq: too many tables\n", stderr);
        return 1;
      }
      names[count++] = item;
      char* comma = std::strchr(item, ',');
      if (comma == nullptr) break;
      *comma = 0;
      item = comma + 1;
    }
  }
  const char* const* given = count > 0 ? names : nullptr;
  int32_t result = 0;
  int64_t rows = 0;
  int64_t tables = 0;
  char message[kReportMessageBytes + 1] = {};
  if (format == Format::xlsx) {
    ZeqXlsxExportOptions options{};
    options.version = 1;
    options.header = 1;
    options.no_views = no_views ? 1 : 0;
    ZeqXlsxExportReport report{};
    result = zeq_xlsx_export(h, given, count, out_path, &options, &report);
    rows = report.rows;
    tables = report.tables;
    std::memcpy(message, report.message, kReportMessageBytes);
  } else if (format == Format::html) {
    ZeqHtmlExportOptions options{};
    options.version = 1;
    options.no_views = no_views ? 1 : 0;
    ZeqHtmlExportReport report{};
    result = zeq_html_export(h, given, count, out_path, &options, &report);
    rows = report.rows_written;
    tables = static_cast<int64_t>(report.sources_written);
    std::memcpy(message, report.message, kReportMessageBytes);
  } else {
    ZeqSqliteExportOptions options{};
    options.version = 1;
    options.no_views = no_views ? 1 : 0;
    ZeqSqliteExportReport report{};
    result = format == Format::sqlite ? zeq_sqlite_export(h, given, count, out_path, &options, &report)
                                      : zeq_sqldump_export(h, given, count, out_path, &options, &report);
    rows = report.rows;
    tables = report.tables;
    std::memcpy(message, report.message, kReportMessageBytes);
  }
  if (result < 0) {
    report_export_failure(h, result, message);
    return 1;
  }
  std::printf("exported %lld row(s) across %lld table(s) to %s\n", static_cast<long long>(rows),
              static_cast<long long>(tables), out_path);
  // A success's message is a note (a table written under another name).
  if (message[0] != 0) std::fprintf(stderr, "zeq: %s\n", message);
  return 0;
}

// Whether two paths name one file (by device and inode, so a link or
// another spelling counts).
bool same_file(const char* a, const char* b) {
  int fa = -1;
  int fb = -1;
  bool same = false;
  if (platform::file_open(a, platform::OpenMode::read_only, &fa) == 0 &&
      platform::file_open(b, platform::OpenMode::read_only, &fb) == 0) {
    platform::FileIdentity ia;
    platform::FileIdentity ib;
    same = platform::file_identity(fa, &ia) == 0 && platform::file_identity(fb, &ib) == 0 && ia.device == ib.device &&
           ia.inode == ib.inode;
  }
  if (fa >= 0) (void)platform::file_close(fa);
  if (fb >= 0) (void)platform::file_close(fb);
  return same;
}

int report_write(ReplaceResult written, const char* out_path) {
  if (written == ReplaceResult::cannot_write) {
    std::fprintf(stderr, "zeq: cannot write %s\n", out_path);
    return 1;
  }
  if (written == ReplaceResult::write_error) {
    std::fprintf(stderr, "zeq: write error on \"%s\"\n", out_path);
    return 1;
  }
  return 0;
}

// The database file's read and write bits, which an export of its rows
// gets whatever the umask: 0600 when they cannot be read.
uint32_t database_bits(const char* db_path) {
  int fd = -1;
  uint32_t mode = 0;
  if (platform::file_open(db_path, platform::OpenMode::read_only, &fd) != 0) return 0600;
  const bool read = platform::file_mode(fd, &mode) == 0;
  (void)platform::file_close(fd);
  return read ? mode & 0666u : 0600u;
}

int export_json(ZeqDb* h, const char* text, uint32_t length, const char* out_path, uint32_t bits) {
  GrownText document;
  int64_t returned = 0;
  const int64_t produced = run_query_json(h, text, length, 0, 0, &document, &returned);
  if (produced < 0) {
    report_failure(h, "export", produced, text, length);
    if (-produced == kBufferTooSmall) std::fputs("zeq: table exceeds the 1 GiB in-memory export ceiling\n", stderr);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(produced);
  if (document.capacity < size + 2) {
    void* grown = std::realloc(document.data, size + 2);
    if (grown == nullptr) {
      std::fputs("zeq: out of memory\n", stderr);
      return 1;
    }
    document.data = static_cast<char*>(grown);
    document.capacity = size + 2;
  }
  document.data[size] = '\n';
  if (report_write(write_output_file(out_path, document.data, size + 1, &bits), out_path) != 0) return 1;
  std::printf("exported %lld row(s) to %s\n", static_cast<long long>(returned), out_path);
  return 0;
}

// The rows go into the fresh file beside the old one as they come, and it
// replaces the old one only once whole; a FIFO or a device, which nothing
// can be renamed over, gets the bytes once they are all there.
int export_csv(ZeqDb* h, const char* text, uint32_t length, const char* out_path, uint32_t bits) {
  StagedFile staged;
  HeldOutput held;
  const StageStart start = stage_begin(out_path, &staged, &bits);
  const bool through = start == StageStart::through;
  OutputSink sink(through ? drain_to_held : stage_append, through ? static_cast<void*>(&held) : &staged);
  const StreamOutcome outcome = stream_result(h, text, length, 0, 0, StreamForm::csv, sink);
  if (outcome.code < 0) {
    report_failure(h, "export", outcome.code, text, length);
    if (-outcome.code == kBufferTooSmall) {
      std::fputs("zeq: table exceeds the 1 GiB in-memory export ceiling\n", stderr);
    }
    return 1;
  }
  if (start == StageStart::cannot_write) return report_write(ReplaceResult::cannot_write, out_path);
  const bool drained = sink_flush(sink);
  ReplaceResult written = ReplaceResult::write_error;
  if (through) {
    if (!drained) {
      report_held_failure(held);
      return 1;
    }
    std::FILE* out = open_path(out_path, "wb");
    if (out == nullptr) return report_write(ReplaceResult::cannot_write, out_path);
    bool ok = held_copy_to(held, out);
    ok = std::fflush(out) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    if (held.spill_failed) {
      report_held_failure(held);
      return 1;
    }
    written = ok ? ReplaceResult::replaced : ReplaceResult::write_error;
  } else if (drained) {
    written = stage_finish(&staged);
  }
  if (report_write(written, out_path) != 0) return 1;
  std::printf("exported %lld row(s) to %s\n", static_cast<long long>(outcome.rows), out_path);
  return 0;
}

int export_one(ZeqDb* h, const char* db_path, Format format, const char* table, const char* out_path) {
  // The rename that finishes the file would put the rows in place of the
  // database they came from.
  if (same_file(db_path, out_path)) {
    std::fprintf(stderr, "zeq: cannot write %s\n", out_path);
    return 1;
  }
  if (table[0] == 0 || std::strlen(table) + 6 > kQueryTextBytes) {
    std::fputs("zeq: table name too long\n", stderr);
    return 1;
  }
  // The name is the catalog's own, so nothing the user typed reaches the
  // statement but a name the engine already holds.
  char source[kQueryTextBytes] = {};
  int32_t failed = 0;
  if (!find_source(h, table, source, sizeof source, &failed)) {
    if (failed < 0) {
      report_export_failure(h, failed, "");
      return 1;
    }
    note_failure(h, -kTableNotFound);
    std::fprintf(stderr, "zeq: export failed (%s): no table or view is named %s\n", code_name(kTableNotFound), table);
    return 1;
  }
  if (!reads_as_one_word(source)) {
    std::fprintf(stderr,
                 "zeq: export failed: the name %s cannot be written in a statement; "
                 "export it with --format sql-dump|html|xlsx|sqlite\n",
                 source);
    return 1;
  }
  char text[kQueryTextBytes + 8] = {};
  std::snprintf(text, sizeof text, "from %s", source);
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  const uint32_t bits = database_bits(db_path);
  return format == Format::csv ? export_csv(h, text, length, out_path, bits)
                               : export_json(h, text, length, out_path, bits);
}

}  // namespace

int cmd_export_args(int count, char** args) {
  char* table = nullptr;
  const char* format_word = nullptr;
  const char* out_path = nullptr;
  bool no_views = false;
  for (int i = 2; i < count; ++i) {
    const char* word = args[i];
    if (std::strcmp(word, "--table") == 0) {
      if (i + 1 >= count) return usage_error("--table needs a value");
      table = args[++i];
    } else if (std::strcmp(word, "--format") == 0) {
      if (i + 1 >= count) return usage_error("--format needs a value");
      format_word = args[++i];
    } else if (std::strcmp(word, "--no-views") == 0) {
      no_views = true;
    } else if (std::strncmp(word, "--", 2) == 0) {
      return usage_error("unknown export option");
    } else {
      if (out_path != nullptr) return usage_error("export takes one output path");
      out_path = word;
    }
  }
  if (count < 3 || format_word == nullptr) return usage_error("export needs --format csv|json|sql-dump|html|xlsx");
  if (out_path == nullptr) return usage_error("export needs an output path");
  static const struct {
    const char* word;
    Format format;
  } kFormats[] = {{"csv", Format::csv},   {"json", Format::json}, {"sql-dump", Format::sql_dump},
                  {"html", Format::html}, {"xlsx", Format::xlsx}, {"sqlite", Format::sqlite}};
  Format format = Format::none;
  for (const auto& known : kFormats) {
    if (std::strcmp(format_word, known.word) == 0) format = known.format;
  }
  if (format == Format::none) return usage_error("unknown --format (use csv|json|sql-dump|html|xlsx|sqlite)");
  const bool single = format == Format::csv || format == Format::json;
  if (single) {
    if (table == nullptr) return usage_error("export needs --table (whole-base export: xlsx|sql-dump|html)");
    if (std::strchr(table, ',') != nullptr) return usage_error("csv/json export is single-table");
    if (no_views) return usage_error("--no-views applies to xlsx|sql-dump|html export");
  }

  HandleGuard guard{open_command_database(args[1], false)};
  if (guard.handle == nullptr) return 1;
  return single ? export_one(guard.handle, args[1], format, table, out_path)
                : export_files(guard.handle, format, table, out_path, no_views);
}

}  // namespace zeq
