#include "loader/sqlite/import.h"

#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "core/utf8.h"
#include "handle/handle.h"
#include "loader/files/loader_text.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_run.h"
#include "loader/frame/import_session.h"
#include "loader/sqlite/analysis.h"
#include "loader/sqlite/reader.h"
#include "loader/sqlite/schema.h"

namespace zeq {

namespace {

constexpr uint64_t kMaxUsableId = 9007199254740991ull;  // 2^53 - 1

Status record(DatabaseHandle* handle, ErrorCode code, const char* message, const char* name = nullptr) {
  if (is_known_error_code(code)) {
    if (name != nullptr) {
      store_error(handle, code, "%s \"%s\"", message, name);
    } else {
      store_error(handle, code, "%s", message);
    }
  }
  return status_of(code);
}

// Whether the value as the feed hands it on (a null in the row-id column
// already the row id) is an integer id from 1 to 2^53 - 1 or the decimal
// text of one.
bool usable_id(const SourceValue& v) {
  if (v.kind == SourceKind::integer) return v.integer >= 1 && static_cast<uint64_t>(v.integer) <= kMaxUsableId;
  if (v.kind != SourceKind::text || v.length == 0) return false;
  uint32_t i = (v.data[0] == '+' || v.data[0] == '-') ? 1 : 0;
  const bool negative = v.data[0] == '-';
  uint64_t n = 0;
  bool usable = i < v.length;
  for (; usable && i < v.length; ++i) {
    if (v.data[i] < '0' || v.data[i] > '9') usable = false;
    n = n * 10 + static_cast<uint64_t>(v.data[i] - '0');
    if (n > kMaxUsableId) usable = false;
  }
  return usable && !negative && n >= 1;
}

// The frame's row source over the cursor: each source column a spec names,
// and for a zone companion the zone of its base column's text.
struct RowFeed {
  SqliteCursor* cursor = nullptr;
  int32_t row_id_column = -1;
  uint32_t source_columns = 0;  // values past these are companions
  const ZeqColumnSpec* specs = nullptr;
  int32_t spec_count = 0;
  uint8_t wanted[kSqliteMaxColumns] = {};
  uint8_t wanted_list[kSqliteMaxColumns] = {};  // the wanted columns in order
  uint32_t wanted_count = 0;
  uint8_t text_only_empty[kSqliteMaxColumns] = {};  // an empty text stays unset: not a text or blob spec
  int32_t companion_base[kSqliteMaxSpecs] = {};     // per companion value: the base source column
  uint32_t companions = 0;
  char zone_texts[kSqliteMaxSpecs][48] = {};
  char* texts = nullptr;  // a UTF-16 file's texts of the row, each NUL-terminated
  uint64_t texts_capacity = 0;
  // A run that keeps the source's ids checks each as it reads it; the first
  // that cannot be kept stops the run, which is then made afresh with ids
  // of the table's own.
  int32_t id_check_column = -1;
  uint8_t ids_unusable = 0;
};

bool reserve(RowFeed& feed, uint64_t need) {
  if (need <= feed.texts_capacity) return true;
  uint64_t capacity = feed.texts_capacity == 0 ? 4096 : feed.texts_capacity;
  while (capacity < need) capacity *= 2;
  void* grown = mem_realloc(feed.texts, capacity);
  if (grown == nullptr) return false;
  feed.texts = static_cast<char*>(grown);
  feed.texts_capacity = capacity;
  return true;
}

// Copies a UTF-16 file's converted text out of the cursor's buffer, which
// the next text reuses.
void copy_text(char* to, const uint8_t* from, uint64_t length) {
  std::memcpy(to, from, length);
  to[length] = 0;
}

// A UTF-8 file's values straight from the record, its texts where they lie
// in the payload, which stays put until the cursor moves. Only a text with a
// byte past ASCII is left to the store's check.
void take_in_place(const RowFeed& feed, SourceValue* values, uint32_t value_count) {
  const SqliteCursor& cursor = *feed.cursor;
  const SqliteRecord& record = cursor.record;
  for (uint32_t k = 0; k < feed.wanted_count; ++k) {
    const uint32_t c = feed.wanted_list[k];
    if (c >= value_count) break;
    SourceValue& out = values[c];
    // A column past the record's count was added to the table later: null.
    const bool present = c < record.column_count;
    const uint64_t type = present ? record.serial_types[c] : 0;
    const uint8_t* p = present ? cursor.payload + record.offsets[c] : nullptr;
    if (type >= 13 && (type & 1) != 0) {
      const uint64_t length = (type - 13) / 2;
      if (length == 0 && feed.text_only_empty[c] != 0) continue;
      out.kind = SourceKind::text;
      out.data = reinterpret_cast<const char*>(p);
      out.length = length;
      out.utf8_checked = utf8_all_ascii(p, length) ? 1 : 0;
    } else if (type >= 1 && type <= 6) {
      out.kind = SourceKind::integer;
      out.integer = sqlite_serial_integer(type, p);
    } else if (type == 7) {
      out.kind = SourceKind::real;
      out.real = sqlite_serial_real(p);
    } else if (type == 0) {
      if (static_cast<int32_t>(c) != feed.row_id_column) continue;
      out.kind = SourceKind::integer;
      out.integer = cursor.row_id;
    } else if (type == 8 || type == 9) {
      out.kind = SourceKind::integer;
      out.integer = type == 9 ? 1 : 0;
    } else {
      out.kind = SourceKind::bytes;
      out.data = reinterpret_cast<const char*>(p);
      out.length = (type - 12) / 2;
    }
  }
}

// The end of a run that keeps the source's ids at the first it cannot keep.
int32_t refuse_ids(RowFeed& feed, char* message) {
  feed.ids_unusable = 1;
  std::snprintf(message, 256, "sqlite import: the source ids cannot be kept");
  return -static_cast<int32_t>(ErrorCode::conversion_error);
}

// A UTF-16 file's values through the reader, each text converted and copied
// out of the cursor's buffer, all of the row's side by side.
int32_t take_converted(RowFeed& feed, SourceValue* values, uint32_t value_count, char* message) {
  if (!reserve(feed, sqlite_record_text_bound(feed.cursor, feed.wanted))) {
    std::snprintf(message, 256, "sqlite import: oom");
    return -static_cast<int32_t>(ErrorCode::out_of_memory);
  }
  uint64_t used = 0;
  for (uint32_t k = 0; k < feed.wanted_count; ++k) {
    const uint32_t c = feed.wanted_list[k];
    if (c >= value_count) break;
    ErrorCode e = ErrorCode::none;
    const SqliteValue v = sqlite_column_value(feed.cursor, c, &e);
    if (e != ErrorCode::none) {
      std::snprintf(message, 256, "sqlite import: record decode failed");
      return -static_cast<int32_t>(e);
    }
    SourceValue& out = values[c];
    switch (v.kind) {
      case SqliteKind::null:
        if (static_cast<int32_t>(c) == feed.row_id_column) {
          out.kind = SourceKind::integer;
          out.integer = feed.cursor->row_id;
        }
        break;
      case SqliteKind::integer:
        out.kind = SourceKind::integer;
        out.integer = v.integer;
        break;
      case SqliteKind::real:
        out.kind = SourceKind::real;
        out.real = v.real;
        break;
      case SqliteKind::blob:
        out.kind = SourceKind::bytes;
        out.data = reinterpret_cast<const char*>(v.bytes);
        out.length = v.length;
        break;
      case SqliteKind::text: {
        if (v.length == 0 && feed.text_only_empty[c] != 0) break;
        // Converted from UTF-16, and so well formed.
        char* text = feed.texts + used;
        copy_text(text, v.bytes, v.length);
        used += v.length + 1;
        out.kind = SourceKind::text;
        out.length = v.length;
        out.data = text;
        out.utf8_checked = 1;
        break;
      }
    }
    if (static_cast<int32_t>(c) == feed.id_check_column && !usable_id(out)) return refuse_ids(feed, message);
  }
  return 1;
}

int32_t next_row(void* user, SourceValue* values, uint32_t value_count, char* message) {
  RowFeed& feed = *static_cast<RowFeed*>(user);
  ErrorCode e = ErrorCode::none;
  const SqliteStep step = sqlite_cursor_next(feed.cursor, &e);
  if (step == SqliteStep::end) return 0;
  if (step == SqliteStep::error) {
    std::snprintf(message, 256, "sqlite import: table b-tree walk failed");
    return -static_cast<int32_t>(e);
  }
  if (feed.cursor->file->text_encoding != 1) {
    const int32_t taken = take_converted(feed, values, value_count, message);
    if (taken < 0) return taken;
  } else {
    take_in_place(feed, values, value_count);
    const int32_t id = feed.id_check_column;
    const bool checked = id >= 0 && static_cast<uint32_t>(id) < value_count &&
                         static_cast<uint32_t>(id) < kSqliteMaxColumns && feed.wanted[id] != 0;
    if (checked && !usable_id(values[id])) {
      return refuse_ids(feed, message);
    }
  }
  for (uint32_t k = 0; k < feed.companions && feed.source_columns + k < value_count; ++k) {
    const SourceValue& base = values[feed.companion_base[k]];
    SourceValue& out = values[feed.source_columns + k];
    if (base.kind != SourceKind::text) continue;
    const ZoneSuffix zone = split_zone_suffix(base.data, base.length);
    if (zone.has_zone == 0) continue;
    const uint32_t n = format_utc_offset(zone.offset, feed.zone_texts[k], sizeof feed.zone_texts[k]);
    out.kind = SourceKind::text;
    out.data = feed.zone_texts[k];
    out.length = n;
  }
  return 1;
}

// The walks before the rows (the analysis, the id scan) publish the bytes
// read so far and stop when the host cancels.
struct WalkWatch {
  DatabaseHandle* handle = nullptr;
  const SqliteFile* file = nullptr;
};

bool walk_progress(void* user, uint64_t pages_read) {
  const WalkWatch& watch = *static_cast<const WalkWatch*>(user);
  const uint64_t done = pages_read * watch.file->page_size;
  const uint64_t total = watch.file->file_size > done ? watch.file->file_size : done;
  return loader_progress(watch.handle, nullptr, nullptr, "sqlite_import", done, total) != 0;
}

struct ImportBuffers {
  SqliteAnalysis* analysis = nullptr;
  ZeqColumnSpec* specs = nullptr;
  SqliteFile file;
  SqliteCursor cursor;
  bool cursor_open = false;
  RowFeed feed;
  ~ImportBuffers() {
    if (cursor_open) sqlite_cursor_free(&cursor);
    mem_free(feed.texts);
    mem_free(specs);
    mem_free(analysis);
    sqlite_close(&file);
  }
};

}  // namespace

Status sqlite_import(DatabaseHandle* handle, const char* path, const char* source_table, const char* target,
                     const ZeqColumnSpec* host_specs, int32_t count, const SqliteImportOptions* options,
                     ZeqImportReport* report) {
  if (handle == nullptr) return status_of(ErrorCode::invalid_argument);
  ImportBuffers b;
  Status s = sqlite_open(path, &b.file);
  if (!s.ok()) return record(handle, s.code, sqlite_open_error_message(s.code));
  WalkWatch watch{handle, &b.file};
  b.file.progress = walk_progress;
  b.file.progress_user = &watch;

  b.analysis = static_cast<SqliteAnalysis*>(mem_alloc(sizeof(SqliteAnalysis)));
  if (b.analysis == nullptr) return record(handle, ErrorCode::out_of_memory, "sqlite import: oom");
  const bool own_specs = host_specs == nullptr || count < 1;
  const SqliteAnalyzeOptions one_row{1};
  s = sqlite_analyze_file(handle, b.file, source_table, own_specs ? nullptr : &one_row, b.analysis);
  if (!s.ok()) return s;
  const ZeqColumnSpec* specs = own_specs ? b.analysis->specs : host_specs;
  const int32_t spec_count = own_specs ? static_cast<int32_t>(b.analysis->spec_count) : count;
  if (spec_count > static_cast<int32_t>(kSqliteMaxSpecs)) {
    return record(handle, ErrorCode::invalid_argument, "sqlite import: more than 64 column specs");
  }

  SqliteFindTable find;
  find.wanted = source_table;
  s = sqlite_master_walk(&b.file, sqlite_master_find, &find);
  mem_free(find.sql);
  if (!s.ok()) return record(handle, s.code, "sqlite import: cannot read sqlite_master");
  if (find.found == 0) {
    return record(handle, ErrorCode::table_not_found, "sqlite import: no such source table",
                  source_table != nullptr ? source_table : "");
  }

  TargetMode mode = TargetMode::append;
  if (options != nullptr && options->create_if_missing != 0) {
    mode = options->must_be_new != 0 ? TargetMode::create : TargetMode::create_or_append;
  } else if (options != nullptr && options->must_be_new != 0) {
    mode = TargetMode::create;
  }

  // The specs as the frame sees them: each companion reads a value of its
  // own, after the source columns, that holds its base column's zone.
  b.specs = static_cast<ZeqColumnSpec*>(mem_alloc(sizeof(ZeqColumnSpec) * kSqliteMaxSpecs));
  if (b.specs == nullptr) return record(handle, ErrorCode::out_of_memory, "sqlite import: oom");
  std::memcpy(b.specs, specs, sizeof(ZeqColumnSpec) * static_cast<uint64_t>(spec_count));
  RowFeed& feed = b.feed;
  feed.source_columns = kSqliteMaxColumns;
  feed.row_id_column = b.analysis->row_id_column;
  for (int32_t i = 0; i < spec_count; ++i) {
    ZeqColumnSpec& spec = b.specs[i];
    if (spec.include == 0) continue;
    if (spec.source_column < 0 || spec.source_column >= static_cast<int32_t>(kSqliteMaxColumns)) continue;
    const uint32_t column = static_cast<uint32_t>(spec.source_column);
    if (spec_zone_field(spec, kSpecZoneRole) == 2) {
      feed.wanted[column] = 1;
      feed.companion_base[feed.companions] = spec.source_column;
      spec.source_column = static_cast<int32_t>(feed.source_columns + feed.companions);
      ++feed.companions;
      continue;
    }
    feed.wanted[column] = 1;
    const bool texts_kept = (spec.type >= 4 && spec.type <= 7) || spec.type == 14;
    if (!texts_kept) feed.text_only_empty[column] = 1;
  }

  for (uint32_t c = 0; c < kSqliteMaxColumns; ++c) {
    if (feed.wanted[c] != 0) feed.wanted_list[feed.wanted_count++] = static_cast<uint8_t>(c);
  }

  // A new target keeps the source's ids only when every one of them is
  // usable as an id; otherwise the frame gives the table its own. The ids
  // are checked as the rows are read: a file whose ids cannot be kept is
  // read a second time. An id column that is not a number never keeps them.
  char checked_name[65];
  if (checked_table_name(target, checked_name).ok()) {
    const Outcome<bool> exists = target_table_exists(*handle, checked_name);
    const int32_t id_at = find_id_spec(b.specs, spec_count);
    if (exists.status.ok() && !exists.value && id_at >= 0 && b.specs[id_at].type == 1) {
      const int32_t source = specs[id_at].source_column;
      feed.id_check_column = source < 0 ? 0 : source;
    }
  }

  // The frame reports the row walk's progress itself.
  b.file.progress = nullptr;
  feed.specs = b.specs;
  feed.spec_count = spec_count;
  const uint32_t decode_columns = feed.wanted_count == 0 ? 1 : feed.wanted_list[feed.wanted_count - 1] + 1u;
  const auto open_rows = [&]() {
    if (b.cursor_open) sqlite_cursor_free(&b.cursor);
    Status opened = sqlite_cursor_open(&b.cursor, &b.file, find.root_page);
    b.cursor_open = true;
    b.cursor.decode_columns = decode_columns;
    feed.cursor = &b.cursor;
    return opened;
  };
  s = open_rows();
  if (!s.ok()) return record(handle, s.code, "sqlite import: cannot open table b-tree");

  ImportRequest request;
  request.format = "sqlite";
  request.stage = "sqlite_import";
  request.target = target;
  request.specs = b.specs;
  request.count = spec_count;
  request.mode = mode;
  request.second_pass = 0;
  if (options != nullptr) {
    request.conflict_policy = options->mode;
    request.bad_value_policy = options->bad_value_policy;
    request.text_widening = options->text_widening;
    request.clear_on_null = options->null_clears;
    request.progress = options->progress;
    request.progress_user = options->progress_user;
  }
  ImportRowSource source{&feed, next_row};
  s = run_import(*handle, request, source, report);
  if (s.ok() || feed.ids_unusable == 0) return s;
  // The first run rolled back.
  if (report != nullptr) {
    std::memset(report, 0, sizeof *report);
    report->error_column = -1;
  }
  feed.id_check_column = -1;
  feed.ids_unusable = 0;
  s = open_rows();
  if (!s.ok()) return record(handle, s.code, "sqlite import: cannot open table b-tree");
  request.second_pass = 1;
  return run_import(*handle, request, source, report);
}

}  // namespace zeq
