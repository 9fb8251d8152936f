#include "loader/sqlite/analysis.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/double_text.h"
#include "core/error_catalogue.h"
#include "core/memory.h"
#include "eval/compare_cast.h"
#include "handle/handle.h"
#include "lang/parse/literals.h"
#include "loader/files/loader_text.h"
#include "loader/frame/cell_parsers.h"
#include "loader/sqlite/reader.h"
#include "loader/sqlite/schema.h"

namespace zeq {

namespace {

constexpr uint32_t kLongTextExamined = 4096;

struct ColumnStats {
  bool any_value = false;
  bool all_numbers = true;
  bool canonical_numbers = true;
  bool all_dates = true;
  bool all_datetimes = true;
  bool all_times = true;
  bool all_points = true;
  bool zone_seen = false;
  uint8_t fraction_digits = 0;
  uint64_t longest_text = 0;
  bool text_seen = false, integer_seen = false, real_seen = false, blob_seen = false, empty_text_seen = false;
  bool long_integer_seen = false;
};

bool has_more_than_16_digits(int64_t v) {
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (m == 0) return false;
  while (m % 10 == 0) m /= 10;
  uint32_t digits = 0;
  for (; m != 0; m /= 10) ++digits;
  return digits > 16;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain form: an optional '-', digits with at most one '.', no leading zero
// before another digit, and no trailing '0' or '.' after a '.'.
bool canonical_number(const char* s, uint64_t n) {
  uint64_t i = 0;
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0' && i + 1 < n && is_digit(s[i + 1])) return false;
  bool point = false;
  for (uint64_t j = i; j < n; ++j) {
    if (s[j] == '.') {
      if (point) return false;
      point = true;
    } else if (!is_digit(s[j])) {
      return false;
    }
  }
  return !point || (s[n - 1] != '0' && s[n - 1] != '.');
}

void note_value(ColumnStats& st, const SqliteValue& v) {
  switch (v.kind) {
    case SqliteKind::null: return;
    case SqliteKind::integer:
      st.any_value = st.integer_seen = true;
      if (has_more_than_16_digits(v.integer)) st.long_integer_seen = true;
      return;
    case SqliteKind::real: st.any_value = st.real_seen = true; return;
    case SqliteKind::blob: st.any_value = st.blob_seen = true; return;
    case SqliteKind::text: break;
  }
  if (v.length == 0) {
    st.empty_text_seen = true;
    return;
  }
  st.any_value = st.text_seen = true;
  if (v.length > st.longest_text) st.longest_text = v.length;
  if (v.length > kLongTextExamined) {
    st.all_numbers = st.all_dates = st.all_datetimes = st.all_times = st.all_points = false;
    return;
  }
  const char* text = reinterpret_cast<const char*>(v.bytes);
  const ZoneSuffix zone = split_zone_suffix(text, v.length);
  if (zone.has_zone != 0) st.zone_seen = true;
  const uint64_t n = zone.length;
  if (st.all_numbers) {
    Decimal64 number;
    if ((parse_number_text(n, text, &number) & 0xFF) != static_cast<uint32_t>(NumberTextOutcome::number)) {
      st.all_numbers = false;
    } else if (!canonical_number(text, n)) {
      st.canonical_numbers = false;
    }
  }
  if (st.all_dates) {
    uint16_t y = 0;
    uint8_t m = 0, d = 0;
    if (!parse_date_text(text, n, &y, &m, &d, nullptr)) st.all_dates = false;
  }
  if (st.all_times && !parse_time_cell(text, n).status.ok()) st.all_times = false;
  if (st.all_points && !parse_geo_point(text, v.length).status.ok()) st.all_points = false;
  if (st.all_datetimes) {
    const Outcome<DateTimeParts> parts = parse_datetime_cell(text, n);
    if (!parts.status.ok()) {
      st.all_datetimes = false;
    } else if (parts.value.fraction_digits > st.fraction_digits) {
      st.fraction_digits = static_cast<uint8_t>(parts.value.fraction_digits > 255 ? 255 : parts.value.fraction_digits);
    }
  }
}

bool contains(const char* text, const char* pattern) { return text[0] != 0 && std::strstr(text, pattern) != nullptr; }

// The type code and the time unit of integers. A declared date or
// date-time kind gives way to the text width class once texts that are not
// all dates were seen: a date column must not stop the import at its first
// other text.
uint32_t choose_type(const char* declared, const ColumnStats& st, uint32_t* time_unit) {
  const size_t length = std::strlen(declared);
  const SqliteAffinity affinity = sqlite_type_affinity(declared, length);
  const bool bool_kind = length > 3 && contains(declared, "BOOL");
  const bool datetime_kind = (length > 7 && contains(declared, "DATETIME")) ||
                             (length > 8 && contains(declared, "TIMESTAMP"));
  const bool date_kind = length > 3 && !datetime_kind && contains(declared, "DATE");
  const bool time_kind = length > 3 && !datetime_kind && contains(declared, "TIME");
  *time_unit = 0;
  auto width = [&](bool kinds) -> uint32_t {
    if (st.longest_text > 128) return 7;
    if (st.longest_text > 32) return 6;
    if (st.longest_text > 16) return 5;
    if (kinds && datetime_kind) return 10;
    if (kinds && date_kind) return 8;
    if (kinds && time_kind) return 9;
    return 4;
  };
  if (bool_kind) return 3;
  if (!st.text_seen && affinity != SqliteAffinity::text) {
    const bool only_empty = st.empty_text_seen && !st.integer_seen && !st.real_seen && !st.blob_seen;
    if (only_empty && affinity == SqliteAffinity::blob) return width(true);
    if (affinity == SqliteAffinity::blob && !st.integer_seen && !st.real_seen) return 14;
    if (datetime_kind || date_kind) {
      if (st.integer_seen || affinity == SqliteAffinity::integer || affinity == SqliteAffinity::numeric) *time_unit = 1;
      return datetime_kind ? 10 : 8;
    }
    return st.long_integer_seen ? 5 : 1;
  }
  if (st.text_seen && !st.blob_seen) {
    if (st.all_dates) return 8;
    if (st.all_datetimes) return st.fraction_digits == 0 ? 10 : st.fraction_digits <= 3 ? 11 : 12;
    if (st.all_times) return 9;
    if (st.all_points) return 13;
    if (length == 0 && st.all_numbers && st.canonical_numbers) return 1;
    return width(false);
  }
  return width(!st.text_seen);
}

void value_sample(const SqliteValue& v, char (&out)[48]) {
  switch (v.kind) {
    case SqliteKind::integer: std::snprintf(out, sizeof out, "%lld", static_cast<long long>(v.integer)); break;
    case SqliteKind::real: double_text_g(v.real, 6, out, sizeof out); break;
    case SqliteKind::blob: std::snprintf(out, sizeof out, "<blob %u bytes>", v.length); break;
    case SqliteKind::text: {
      const uint32_t n = v.length < sizeof out - 1 ? v.length : sizeof out - 1;
      for (uint32_t i = 0; i < n; ++i) out[i] = v.bytes[i] <= 32 ? ' ' : static_cast<char>(v.bytes[i]);
      out[n] = 0;
      break;
    }
    case SqliteKind::null: break;
  }
}

int32_t fail(DatabaseHandle* handle, ErrorCode code, const char* format, ...) __attribute__((format(printf, 3, 4)));
int32_t fail(DatabaseHandle* handle, ErrorCode code, const char* format, ...) {
  char message[320];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (is_known_error_code(code)) store_error(handle, code, "%s", message);
  return static_cast<int32_t>(code);
}

void copy_cut(char* out, size_t capacity, const char* text) {
  const size_t n = std::strlen(text) < capacity - 1 ? std::strlen(text) : capacity - 1;
  std::memcpy(out, text, n);
  out[n] = 0;
}

Status analyze_table(DatabaseHandle* handle, SqliteFile& file, const char* table, uint32_t sample,
                     SqliteColumnDef* defs, SqliteAnalysis& out) {
  SqliteFindTable find;
  find.wanted = table;
  Status s = sqlite_master_walk(&file, sqlite_master_find, &find);
  if (!s.ok()) {
    mem_free(find.sql);
    fail(handle, s.code, "sqlite analyze: cannot read sqlite_master");
    return s;
  }
  if (find.found == 0) {
    fail(handle, ErrorCode::table_not_found, "sqlite analyze: no such table \"%s\"", table != nullptr ? table : "");
    return status_of(ErrorCode::table_not_found);
  }
  uint8_t without_rowid = 0;
  const uint32_t count = sqlite_parse_create_table(find.sql, find.sql_length, defs, kSqliteMaxSpecs, &without_rowid);
  mem_free(find.sql);
  if (count == 0) {
    fail(handle, ErrorCode::source_malformed, "sqlite analyze: cannot parse CREATE TABLE");
    return status_of(ErrorCode::source_malformed);
  }
  if (without_rowid != 0) {
    fail(handle, ErrorCode::unsupported, "sqlite analyze: WITHOUT ROWID tables are not supported");
    return status_of(ErrorCode::unsupported);
  }
  if (count > kSqliteMaxSpecs) {
    fail(handle, ErrorCode::invalid_argument,
         "sqlite analyze: source table has %u columns; the engine supports at most %u", count, kSqliteMaxSpecs);
    return status_of(ErrorCode::invalid_argument);
  }
  for (uint32_t c = 0; c < count; ++c) {
    if (defs[c].generated != 0 && defs[c].stored == 0) {
      fail(handle, ErrorCode::unsupported,
           "sqlite analyze: column \"%s\" is GENERATED VIRTUAL (its values are not stored in the file) - not supported",
           defs[c].name);
      return status_of(ErrorCode::unsupported);
    }
  }
  for (uint32_t c = 0; c < count && out.row_id_column < 0; ++c) {
    if (defs[c].row_id != 0) out.row_id_column = static_cast<int32_t>(c);
  }

  ColumnStats stats[kSqliteMaxSpecs];
  char samples[kSqliteMaxSpecs][48] = {};
  SqliteCursor cursor;
  s = sqlite_cursor_open(&cursor, &file, find.root_page);
  if (!s.ok()) {
    sqlite_cursor_free(&cursor);
    fail(handle, s.code, "sqlite analyze: cannot open table b-tree");
    return s;
  }
  int64_t seen = 0;
  bool ended = false;
  while (seen < sample) {
    ErrorCode e = ErrorCode::none;
    const SqliteStep step = sqlite_cursor_next(&cursor, &e);
    if (step == SqliteStep::end) {
      ended = true;
      break;
    }
    if (step == SqliteStep::error) {
      sqlite_cursor_free(&cursor);
      fail(handle, e, "sqlite analyze: table b-tree walk failed");
      return status_of(e);
    }
    ++seen;
    for (uint32_t c = 0; c < count; ++c) {
      SqliteValue v = sqlite_column_value(&cursor, c, &e);
      if (e != ErrorCode::none) {
        sqlite_cursor_free(&cursor);
        fail(handle, e, "sqlite analyze: record decode failed");
        return status_of(e);
      }
      if (v.kind == SqliteKind::null && static_cast<int32_t>(c) == out.row_id_column) {
        v.kind = SqliteKind::integer;
        v.integer = cursor.row_id;
      }
      note_value(stats[c], v);
      if (samples[c][0] == 0) value_sample(v, samples[c]);
    }
  }
  sqlite_cursor_free(&cursor);
  if (ended) out.row_count = seen;

  uint32_t n = 0;
  const char* names[kSqliteMaxSpecs];
  for (uint32_t c = 0; c < count && n < kSqliteMaxSpecs; ++c) {
    const SqliteColumnDef& def = defs[c];
    ZeqColumnSpec& spec = out.specs[n];
    spec.version = ZEQ_LOADER_SPEC_VERSION;
    spec.source_column = static_cast<int32_t>(c);
    copy_cut(spec.name, sizeof spec.name, def.name);
    spec.include = 1;
    spec.type = choose_type(def.declared, stats[c], &spec.time_unit);
    spec.blob_encoding = spec.type == 14 ? 1 : 0;
    const bool row_id = static_cast<int32_t>(c) == out.row_id_column;
    if (!row_id) {
      spec.required = contains(def.declared, "NOT NULL") ? 1 : 0;
      spec.unique = contains(def.declared, "PRIMARY KEY") || contains(def.declared, "UNIQUE") ? 1 : 0;
    }
    size_t word = 0;
    while (def.declared[word] != 0 && def.declared[word] != ' ' && word < 23) ++word;
    std::memcpy(out.declared_types[n], def.declared, word);
    std::memcpy(out.samples[n], samples[c], sizeof samples[c]);
    names[n] = spec.name;
    ++n;
    if (spec.type >= 10 && spec.type <= 12 && stats[c].zone_seen && !row_id && n < kSqliteMaxSpecs) {
      set_spec_zone_field(spec, kSpecZoneRole, 1);
      set_spec_zone_field(spec, kSpecZoneKind, 2);
      ZeqColumnSpec& zone = out.specs[n];
      zone.version = ZEQ_LOADER_SPEC_VERSION;
      zone.source_column = static_cast<int32_t>(c);
      // The later columns' names count too, so that the companion never
      // takes the name of a column still to come.
      const char* taken[2 * kSqliteMaxSpecs];
      uint32_t t = 0;
      for (uint32_t k = 0; k < n; ++k) taken[t++] = names[k];
      for (uint32_t k = c + 1; k < count; ++k) taken[t++] = defs[k].name;
      make_tz_column_name(taken, t, def.name, zone.name, sizeof zone.name);
      zone.type = 5;
      set_spec_zone_field(zone, kSpecZoneRole, 2);
      set_spec_zone_field(zone, kSpecZoneKind, 2);
      set_spec_zone_field(zone, kSpecZoneSource, c);
      copy_cut(out.declared_types[n], sizeof out.declared_types[n], "(timezone)");
      names[n] = zone.name;
      ++n;
    }
  }
  out.spec_count = n;
  return status_ok();
}

}  // namespace

uint32_t spec_zone_field(const ZeqColumnSpec& spec, size_t offset) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&spec) + offset;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void set_spec_zone_field(ZeqColumnSpec& spec, size_t offset, uint32_t value) {
  uint8_t* p = reinterpret_cast<uint8_t*>(&spec) + offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

Status sqlite_analyze_file(DatabaseHandle* handle, SqliteFile& file, const char* table,
                           const SqliteAnalyzeOptions* options, SqliteAnalysis* out) {
  if (out == nullptr) {
    fail(handle, ErrorCode::invalid_argument, "sqlite analyze: out is null");
    return status_of(ErrorCode::invalid_argument);
  }
  std::memset(out, 0, sizeof *out);
  out->row_count = -1;
  out->row_id_column = -1;
  out->wal_flag = file.wal_flag;
  auto* defs = static_cast<SqliteColumnDef*>(mem_alloc(sizeof(SqliteColumnDef) * kSqliteMaxSpecs));
  if (defs == nullptr) {
    fail(handle, ErrorCode::out_of_memory, "sqlite analyze: oom");
    return status_of(ErrorCode::out_of_memory);
  }
  const uint32_t sample = options != nullptr && options->sample_rows >= 1 ? static_cast<uint32_t>(options->sample_rows)
                                                                          : kSqliteDefaultSample;
  const Status s = analyze_table(handle, file, table, sample, defs, *out);
  mem_free(defs);
  if (s.ok() && handle_valid(handle)) store_error(handle, ErrorCode::none, nullptr);
  return s;
}

Status sqlite_analyze(DatabaseHandle* handle, const char* path, const char* table, const SqliteAnalyzeOptions* options,
                      SqliteAnalysis* out) {
  if (out == nullptr) {
    fail(handle, ErrorCode::invalid_argument, "sqlite analyze: out is null");
    return status_of(ErrorCode::invalid_argument);
  }
  std::memset(out, 0, sizeof *out);
  out->row_count = -1;
  out->row_id_column = -1;
  SqliteFile file;
  Status s = sqlite_open(path, &file);
  if (!s.ok()) {
    fail(handle, s.code, "%s", sqlite_open_error_message(s.code));
    return s;
  }
  s = sqlite_analyze_file(handle, file, table, options, out);
  sqlite_close(&file);
  return s;
}

}  // namespace zeq
