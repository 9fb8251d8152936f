#include "dump/text_dump_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/memory.h"
#include "dump/dump_file.h"
#include "exec/listings.h"
#include "calls/statement_calls.h"
#include "exec/statement_program.h"
#include "handle/handle_lock.h"
#include "handle/progress.h"
#include "lang/parse/ddl_spec.h"
#include "lang/tools/format.h"
#include "platform/file.h"
#include "storage/file_layer.h"
#include "systables/system_cells.h"
#include "text/dump_buffer.h"
#include "watch/watch_statements.h"

namespace zeq {
namespace {

constexpr uint64_t kWatchListCap = 0x4000000;

int32_t handle_code_or(const DatabaseHandle& h, ErrorCode fallback) {
  return h.last_error != 0 ? h.last_error : static_cast<int32_t>(fallback);
}

struct Freed {
  char* p;
  ~Freed() { mem_free(p); }
};

// A view's definition as the program carries it: a sound one with a line
// break before its closing bracket (a body that ends in a comment cannot
// hide the bracket), a broken one commented out line by line.
void append_view(DumpBuffer* out, const char* definition, bool broken) {
  size_t n = std::strlen(definition);
  while (n > 0 && definition[n - 1] == '\n') --n;
  if (broken) {
    dump_buffer_append(out, "; ");
    for (size_t i = 0; i < n; ++i) {
      dump_buffer_byte(out, definition[i]);
      if (definition[i] == '\n') dump_buffer_append(out, "; ");
    }
  } else if (n > 0 && definition[n - 1] == ']') {
    dump_buffer_append(out, definition, n - 1);
    dump_buffer_append(out, "\n]");
  } else {
    dump_buffer_append(out, definition, n);
  }
  dump_buffer_append(out, "\n\n");
}

int32_t collect_views(DatabaseHandle& h, DumpBuffer* views) {
  const char* header = nullptr;
  uint32_t count = 0;
  Freed names{render_listing_statement(&h, static_cast<uint8_t>(DdlOp::view_list), nullptr, &header, &count)};
  if (names.p == nullptr) return handle_code_or(h, ErrorCode::out_of_memory);
  const char* name = names.p;
  for (uint32_t i = 0; i < count; ++i, name += std::strlen(name) + 1) {
    char cut[256];
    std::snprintf(cut, sizeof cut, "%s", name);
    uint32_t lines = 0;
    Freed definition{render_listing_statement(&h, static_cast<uint8_t>(DdlOp::view_info), cut, &header, &lines)};
    if (definition.p == nullptr) return handle_code_or(h, ErrorCode::out_of_memory);
    char probe[300];
    const int length = std::snprintf(probe, sizeof probe, "from %s take 0", cut);
    bool broken = false;
    if (length >= 1 && length <= 299) {
      char verdict[256];
      const int32_t r = dsl_validate_impl(&h, probe, length, verdict, sizeof verdict, nullptr, 0);
      if (r == -static_cast<int32_t>(ErrorCode::out_of_memory)) return static_cast<int32_t>(ErrorCode::out_of_memory);
      broken = r != 0;
    }
    h.last_error = 0;
    h.message[0] = '\0';
    append_view(views, definition.p, broken);
  }
  return views->failed ? static_cast<int32_t>(ErrorCode::out_of_memory) : 0;
}

// The watch/create statements with invalid watches commented out, each
// followed by an empty line.
int32_t collect_watches(DatabaseHandle& h, DumpBuffer* watches) {
  uint64_t size = 2;
  const TableRecord* table = schema_table_by_name(h.database.schema, "_watches");
  if (table != nullptr) {
    Outcome<TableRowMap*> rowmap = database_rowmap(h.database, table->id);
    if (rowmap.status.ok() && rowmap.value != nullptr) {
      size = std::min<uint64_t>(uint64_t{kWatchListLineBytes} * rowmap_entry_count(*rowmap.value) + 2, kWatchListCap);
    }
  }
  Freed text{static_cast<char*>(mem_alloc(size))};
  if (text.p == nullptr) return static_cast<int32_t>(ErrorCode::out_of_memory);
  text.p[0] = '\0';
  if (watch_list_text(h, text.p, static_cast<uint32_t>(size), true) < 0) {
    return handle_code_or(h, ErrorCode::internal_error);
  }
  for (const char* p = text.p; *p != '\0'; ++p) {
    dump_buffer_byte(watches, *p);
    if (*p == '\n') dump_buffer_byte(watches, '\n');
  }
  return watches->failed ? static_cast<int32_t>(ErrorCode::out_of_memory) : 0;
}

// The rows of one insert statement of the dump's own form: "insert ", a
// table name, " [", then an item list whose brackets, outside text and blob
// literals, close exactly at the line's last byte, with no comment and no
// carriage return. *table is the name, *items the bracketed list.
bool plain_insert_line(const char* line, size_t n, std::string_view* table, std::string_view* items) {
  constexpr std::string_view kHead = "insert ";
  if (n <= kHead.size() || std::memcmp(line, kHead.data(), kHead.size()) != 0) return false;
  size_t at = kHead.size();
  const size_t name_at = at;
  while (at < n) {
    const auto b = static_cast<unsigned char>(line[at]);
    if (b <= ' ' || b == '[' || b == ']' || b == '"' || b == ';' || b == 0x7F) break;
    ++at;
  }
  if (at == name_at || at + 2 > n || line[at] != ' ' || line[at + 1] != '[') return false;
  *table = std::string_view(line + name_at, at - name_at);
  const size_t open = at + 1;
  // A list that opens with a row of its own, or with nothing, is left as
  // written: only items of one row join.
  if (open + 1 >= n || line[open + 1] == '[' || line[open + 1] == ']' || line[open + 1] == ' ') return false;
  int depth = 0;
  bool quoted = false;
  for (size_t k = open; k < n; ++k) {
    const char c = line[k];
    if (c == '\r') return false;
    if (quoted) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      return false;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      if (k + 1 != n) return false;
      *items = std::string_view(line + open, n - open);
      return true;
    }
  }
  return false;
}

// The rows of one table that the dump writes as insert statements one after
// another, joined into one statement of many rows: the rows and their
// literals are the same, but one statement is prepared for them instead of
// one a row. Every other line stays as it was; so does a program that was
// edited into any other form. A run ends at kJoinedRows rows.
constexpr uint32_t kJoinedRows = 4096;

bool join_insert_runs(const char* text, size_t length, DumpBuffer* out) {
  // The joined program is never much longer than the one read: growing the
  // buffer once spares the copies and page faults of doubling.
  if (dump_buffer_room(out, length + length / 64 + 64) == nullptr) return false;
  size_t at = 0;
  std::string_view run_table;
  uint32_t run_rows = 0;
  uint32_t blanks = 0;  // empty lines met since the run's last row
  // The run's first line, written whole while it stays alone.
  std::string_view first_line;
  std::string_view first_items;
  auto close_run = [&] {
    if (run_rows == 1) {
      dump_buffer_append(out, first_line.data(), first_line.size());
      dump_buffer_byte(out, '\n');
    } else if (run_rows > 1) {
      dump_buffer_append(out, "]\n");
    }
    run_rows = 0;
  };
  while (at < length) {
    const char* line = text + at;
    const char* end = static_cast<const char*>(std::memchr(line, '\n', length - at));
    const size_t n = end != nullptr ? static_cast<size_t>(end - line) : length - at;
    at += n + (end != nullptr ? 1 : 0);
    std::string_view table;
    std::string_view items;
    // The empty lines between two inserts of a run go; any others stay.
    if (n == 0 && run_rows > 0 && end != nullptr) {
      ++blanks;
      continue;
    }
    const bool joins = plain_insert_line(line, n, &table, &items);
    if (!joins || (run_rows > 0 && (table != run_table || run_rows == kJoinedRows))) {
      close_run();
      for (; blanks > 0; --blanks) dump_buffer_byte(out, '\n');
    }
    blanks = 0;
    if (!joins) {
      dump_buffer_append(out, line, n);
      if (end != nullptr) dump_buffer_byte(out, '\n');
      continue;
    }
    if (run_rows == 0) {
      run_table = table;
      first_line = std::string_view(line, n);
      first_items = items;
    } else {
      if (run_rows == 1) {
        dump_buffer_append(out, "insert ");
        dump_buffer_append(out, table.data(), table.size());
        dump_buffer_append(out, " [");
        dump_buffer_append(out, first_items.data(), first_items.size());
      }
      dump_buffer_byte(out, ' ');
      dump_buffer_append(out, items.data(), items.size());
    }
    ++run_rows;
  }
  close_run();
  for (; blanks > 0; --blanks) dump_buffer_byte(out, '\n');
  return !out->failed;
}

}  // namespace

DumpSections::~DumpSections() { mem_free(block); }

int32_t collect_view_watch_sections(DatabaseHandle& h, DumpSections* out) {
  DumpBuffer views;
  DumpBuffer watches;
  struct Release {
    DumpBuffer* a;
    DumpBuffer* b;
    ~Release() {
      dump_buffer_free(a);
      dump_buffer_free(b);
    }
  } release{&views, &watches};
  int32_t code = collect_views(h, &views);
  if (code == 0) code = collect_watches(h, &watches);
  if (code != 0) return code;
  if (views.length == 0 && watches.length == 0) return 0;
  const FormatOptions options;
  const FormatResult views_size = views.length == 0 ? FormatResult{ErrorCode::none, 0}
                                                    : format_text(views.data, views.length, options, nullptr, 0);
  const FormatResult watches_size = watches.length == 0
                                        ? FormatResult{ErrorCode::none, 0}
                                        : format_text(watches.data, watches.length, options, nullptr, 0);
  if (views_size.code != ErrorCode::none) return static_cast<int32_t>(views_size.code);
  if (watches_size.code != ErrorCode::none) return static_cast<int32_t>(watches_size.code);
  const uint64_t bytes = uint64_t{views_size.length} + watches_size.length + 4;
  out->block = static_cast<char*>(mem_alloc(bytes));
  if (out->block == nullptr) return static_cast<int32_t>(ErrorCode::out_of_memory);
  char* views_at = out->block;
  char* watches_at = out->block + views_size.length + 1;
  views_at[0] = '\0';
  watches_at[0] = '\0';
  if (views.length > 0) {
    const FormatResult r = format_text(views.data, views.length, options, views_at, views_size.length + 1);
    if (r.code != ErrorCode::none) return static_cast<int32_t>(r.code);
  }
  if (watches.length > 0) {
    const FormatResult r = format_text(watches.data, watches.length, options, watches_at, watches_size.length + 1);
    if (r.code != ErrorCode::none) return static_cast<int32_t>(r.code);
  }
  out->texts = DumpSectionTexts{views_at, views_size.length, watches_at, watches_size.length};
  return 0;
}

int32_t db_dump_text_body(DatabaseHandle& h, const char* path, bool schema_only) {
  if (path == nullptr) return store_error(&h, ErrorCode::invalid_argument, "%s", "text dump: no path");
  HostOperation operation(h);
  if (h.write.txn.open != 0) {
    return store_error(&h, ErrorCode::invalid_value, "%s", "text dump: a batch is open; commit or roll it back first");
  }
  if (names_database_file(h.database.file.fd, path)) {
    return store_error(&h, ErrorCode::invalid_argument, "%s",
                       "text dump: the path is the database's own file; dump to another file");
  }
  if (const Status resumed = resume_view(h); !resumed.ok()) {
    return store_error(&h, resumed.code, "text dump: %s", resume_view_message(resumed.code));
  }
  clear_thread_last_error();
  DumpSections sections;
  const int32_t collected = collect_view_watch_sections(h, &sections);
  if (collected != 0) return store_error(&h, static_cast<ErrorCode>(collected), nullptr);
  const Status status = write_text_dump(h.database, path, &progress_may_continue, &h, schema_only, sections.texts);
  if (status.ok()) {
    h.last_error = 0;
    return 0;
  }
  const ThreadLastError& thread = thread_last_error();
  if (thread.code == static_cast<uint32_t>(status.code) && thread.message[0] != '\0') {
    return store_error(&h, status.code, "%s", thread.message);
  }
  return store_error(&h, status.code, nullptr);
}

int32_t db_restore_text_impl(DatabaseHandle& h, const char* path) {
  if (path == nullptr) return store_error(&h, ErrorCode::invalid_argument, "%s", "text restore: no path");
  int fd = -1;
  int error = platform::file_open(path, platform::OpenMode::read_only, &fd);
  if (error != 0) return store_error(&h, status_from_errno(error).code, nullptr);
  int64_t size = 0;
  error = platform::file_size(fd, &size);
  if (error != 0 || size < static_cast<int64_t>(kTextDumpLeastBytes) || size > INT32_MAX) {
    (void)platform::file_close(fd);
    if (error != 0) return store_error(&h, status_from_errno(error).code, nullptr);
    if (size > INT32_MAX) {
      return store_error(&h, ErrorCode::too_large, "%s", "text restore: a program above 2 GiB");
    }
    return store_error(&h, ErrorCode::source_malformed, "%s", kTextDumpTooShortMessage);
  }
  Freed text{static_cast<char*>(mem_alloc(static_cast<uint64_t>(size) + 1))};
  if (text.p == nullptr) {
    (void)platform::file_close(fd);
    return store_error(&h, ErrorCode::out_of_memory, nullptr);
  }
  uint64_t done = 0;
  error = platform::file_pread(fd, 0, text.p, static_cast<uint64_t>(size), &done);
  (void)platform::file_close(fd);
  if (error == 0 && done != static_cast<uint64_t>(size)) error = EIO;
  if (error != 0) return store_error(&h, status_from_errno(error).code, nullptr);
  text.p[size] = '\0';
  const char* why = nullptr;
  if (!check_text_dump(text.p, static_cast<uint64_t>(size), &why).ok()) {
    return store_error(&h, ErrorCode::source_malformed, "%s", why);
  }
  DumpBuffer joined;
  const bool made = join_insert_runs(text.p, static_cast<size_t>(size), &joined);
  mem_free(text.p);
  text.p = nullptr;
  if (!made) {
    dump_buffer_free(&joined);
    return store_error(&h, ErrorCode::out_of_memory, nullptr);
  }
  const int32_t ran = dsl_exec_all_worker(&h, joined.data, static_cast<int32_t>(joined.length), nullptr, 0, nullptr);
  dump_buffer_free(&joined);
  if (ran < 0) return ran;
  h.last_error = 0;
  return 0;
}

}  // namespace zeq
