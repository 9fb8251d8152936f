#include "dump/text_dump_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "dump/dump_file.h"
#include "exec/listings.h"
#include "exec/statement_calls.h"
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
  if (h.txn.open != 0) {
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
  const int32_t ran = dsl_exec_all_worker(&h, text.p, static_cast<int32_t>(size), nullptr, 0, nullptr);
  if (ran < 0) return ran;
  h.last_error = 0;
  return 0;
}

}  // namespace zeq
