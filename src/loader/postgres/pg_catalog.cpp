/*
 * Queries the PostgreSQL catalogs for schemas, tables and columns, and turns a table's columns
 * into loader column specs. Query text is built in bounded buffers, with names passed through the
 * quoting helpers, and result rows reach small callbacks that fill the caller's struct through the
 * user pointer. pg_analyze ties the steps together: it reads the columns into a PgColumnList,
 * derives the specs from it, then labels each spec with a source type and a sample value. Column,
 * key and quoting failures are returned as a Status; a missing row estimate or sample only leaves
 * its default.
 */
#include "loader/postgres/pg_catalog.h"

#include <cstring>

#include "core/memory.h"
#include "loader/files/loader_text.h"
#include "loader/frame/column_names.h"
#include "loader/postgres/pg_copy.h"
#include "loader/postgres/pg_messages.h"
#include "loader/sqlite/analysis.h"

namespace zeq {
namespace {

constexpr size_t kQueryBytes = 1024;
constexpr size_t kSampleQueryBytes = 12288;
constexpr size_t kPairBytes = 138;  // 137 bytes and a NUL

// Appends whole or not at all: on false, the buffer and the position are as before. The capacity
// counts the NUL, so 138 bytes take a text of 137 at position 0 and refuse one of 138.
bool append(char* buffer, size_t capacity, size_t* position, const char* text) {
  const size_t n = std::strlen(text);
  if (*position + n + 1 > capacity) return false;
  // Copies the NUL too but leaves it out of the position, so the buffer is a valid C string after
  // each append and the next one overwrites that NUL.
  std::memcpy(buffer + *position, text, n + 1);
  *position += n;
  return true;
}

// The bytes of a value cut to at most `most` bytes, never inside a UTF-8
// sequence, and a NUL.
void copy_cut(const uint8_t* value, int32_t length, char* out, size_t most) {
  size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  // The byte read at value[n] is the first one dropped, and it exists because the value is longer
  // than the limit. If it is a continuation byte, the cut moves back to the start of its
  // character: with a limit of 64 and a two-byte character at bytes 63 and 64, 63 bytes are kept.
  // The output needs room for one byte more than the limit.
  if (n > most) {
    n = most;
    while (n > 0 && (value[n] & 0xC0) == 0x80) --n;
  }
  if (n > 0) std::memcpy(out, value, n);
  out[n] = 0;
}

// Accepts an optional sign and decimal digits only; null, empty, a lone sign, a stray byte or an
// overflow gives false and leaves *out untouched.
bool parse_signed(const uint8_t* value, int32_t length, int64_t* out) {
  if (value == nullptr || length <= 0) return false;
  int32_t i = 0;
  const bool negative = value[0] == '-';
  if (value[0] == '-' || value[0] == '+') ++i;
  if (i == length) return false;
  uint64_t n = 0;
  // The negative range reaches one further than the positive, so the magnitude is gathered
  // unsigned against a limit that depends on the sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < length; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    const uint64_t digit = value[i] - '0';
    // Tests before multiplying, so n never wraps. For the last digit of 9223372036854775808, n is
    // 922337203685477580: with a minus sign the bound is exactly that and the digit is taken,
    // without one the bound is one lower and the value is refused.
    if (n > (limit - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

int32_t parse_i32_or(const uint8_t* value, int32_t length, int32_t fallback) {
  int64_t n = 0;
  if (!parse_signed(value, length, &n) || n < INT32_MIN || n > INT32_MAX) return fallback;
  return static_cast<int32_t>(n);
}

// Turns a quoting result other than ok into a connection error: a backslash is reported with the
// name given, anything else with the caller's too-long text.
Status refused(PgConnection& c, PgQuote q, const char* name, const char* too_long) {
  if (q == PgQuote::backslash) return pg_refuse_backslash(c, name);
  return pg_fail(c, ErrorCode::invalid_argument, "%s", too_long);
}

// ---- row callbacks ----------------------------------------------------------------

int32_t schema_row(void* user, const PgRowDescription&, const PgDataRow& row, int32_t fields) {
  auto& out = *static_cast<ZeqPgSchemaList*>(user);
  // Rows past the array's end are dropped without a mark, unlike the table list, which sets
  // truncated.
  if (fields < 1 || row.values[0] == nullptr || out.count >= static_cast<int32_t>(kPgMaxSchemas)) return 0;
  copy_cut(row.values[0], row.lengths[0], out.names[out.count], 64);
  ++out.count;
  return 0;
}

int32_t table_row(void* user, const PgRowDescription&, const PgDataRow& row, int32_t fields) {
  auto& out = *static_cast<ZeqPgTableList*>(user);
  if (fields < 3) return 0;
  if (out.count >= static_cast<int32_t>(kPgMaxTables)) {
    out.truncated = 1;
    return 0;
  }
  const int32_t i = out.count++;
  if (row.values[0] != nullptr) copy_cut(row.values[0], row.lengths[0], out.names[i], 64);
  // A missing kind falls back to 'r', the code of an ordinary table.
  out.kinds[i] = row.values[1] != nullptr && row.lengths[1] > 0 ? static_cast<char>(row.values[1][0]) : 'r';
  int64_t estimate = -1;
  if (!parse_signed(row.values[2], row.lengths[2], &estimate)) estimate = -1;
  out.row_estimates[i] = estimate;
  return 0;
}

int32_t column_row(void* user, const PgRowDescription&, const PgDataRow& row, int32_t fields) {
  auto& list = *static_cast<PgColumnList*>(user);
  // Counts the row before the bounds check, so total can exceed count; pg_read_columns relies on
  // this to refuse a table that is too wide instead of loading part of it.
  ++list.total;
  if (fields < 5 || list.count >= kPgMaxColumns) return 0;
  PgColumnInfo& col = list.columns[list.count++];
  if (row.values[0] != nullptr) copy_cut(row.values[0], row.lengths[0], col.name, 64);
  col.type_oid = parse_i32_or(row.values[1], row.lengths[1], 0);
  col.type_modifier = parse_i32_or(row.values[2], row.lengths[2], -1);
  // The query casts the boolean to text, which yields "true" or "false", so the first letter
  // decides.
  col.not_null = row.values[3] != nullptr && row.lengths[3] > 0 && row.values[3][0] == 't' ? 1 : 0;
  if (row.values[4] != nullptr) copy_cut(row.values[4], row.lengths[4], col.type_text, 23);
  return 0;
}

// Marks the column that an index row names. It searches list.columns, so the column query must
// have filled the list first; both names are cut to 64 bytes the same way before they are
// compared.
int32_t key_row(void* user, const PgRowDescription&, const PgDataRow& row, int32_t fields) {
  auto& list = *static_cast<PgColumnList*>(user);
  if (fields < 1 || row.values[0] == nullptr) return 0;
  char name[65];
  copy_cut(row.values[0], row.lengths[0], name, 64);
  for (uint32_t i = 0; i < list.count; ++i) {
    if (names_equal_folded(list.columns[i].name, name)) {
      list.columns[i].key = 1;
      break;
    }
  }
  return 0;
}

int32_t estimate_row(void* user, const PgRowDescription&, const PgDataRow& row, int32_t fields) {
  auto* estimate = static_cast<int64_t*>(user);
  if (fields < 1 || !parse_signed(row.values[0], row.lengths[0], estimate)) *estimate = -1;
  return 0;
}

int32_t sample_row(void* user, const PgRowDescription&, const PgDataRow& row, int32_t fields) {
  auto& out = *static_cast<PgSampleRow*>(user);
  out.count = 0;
  for (int32_t i = 0; i < fields && out.count < kPgMaxColumns; ++i) {
    // A NULL still takes a slot, as an empty text, so that values[i] stays aligned with column i
    // of the list.
    pg_sample_text(row.values[i], row.values[i] != nullptr ? row.lengths[i] : 0, out.values[out.count++]);
  }
  return 1;
}

}  // namespace

uint32_t pg_type_to_column_type(int32_t oid, int32_t m, uint32_t* time_unit) {
  *time_unit = 0;
  switch (oid) {
    case kPgBool: return 3;
    case kPgBytea:
    case kPgJson:
    case kPgJsonb: return 7;
    case kPgInt8:
    case kPgInt2:
    case kPgInt4:
    case kPgFloat4:
    case kPgFloat8:
    case kPgNumeric: return 1;
    case kPgBpchar:
    // The modifier of these types is the declared length plus 4, and -1 when none was declared. So
    // varchar(8) arrives as 12 and gives 4, varchar(16) as 20 gives 5, varchar(64) as 68 gives 6,
    // and varchar(65) gives 7; an undeclared length takes the first branch.
    case kPgVarchar:
      if (m <= 4) return 5;
      if (m <= 12) return 4;
      if (m <= 20) return 5;
      if (m <= 68) return 6;
      return 7;
    case kPgText:
    case kPgTimetz: return 5;
    case kPgDate: *time_unit = 1; return 8;
    case kPgTime: return 9;
    case kPgTimestamp:
    case kPgTimestamptz: *time_unit = 3; return 11;
    default: return 6;
  }
}

PgQuote pg_qualified_name(const PgConnection& c, char* buffer, size_t capacity, size_t* position, const char* schema,
                          const char* table) {
  // The pair is assembled apart from the caller's buffer, so a name that fails to quote leaves no
  // half-written text there.
  char pair[kPairBytes];
  size_t at = 0;
  PgQuote q = pg_quote_ident(c, pair, sizeof pair, &at, schema);
  if (q == PgQuote::ok) q = append(pair, sizeof pair, &at, ".") ? PgQuote::ok : PgQuote::too_long;
  if (q == PgQuote::ok) q = pg_quote_ident(c, pair, sizeof pair, &at, table);
  if (q != PgQuote::ok) return q;
  return append(buffer, capacity, position, pair) ? PgQuote::ok : PgQuote::too_long;
}

// Quotes twice: each name as an identifier, then the dotted pair as a string literal for the cast.
// The server resolves it by its own name rules, and a name that matches no relation makes the
// query fail. On too_long the buffer may already hold the literal, so the query must be dropped.
PgQuote pg_regclass_literal(const PgConnection& c, char* buffer, size_t capacity, size_t* position, const char* schema,
                            const char* table) {
  char pair[kPairBytes];
  size_t at = 0;
  PgQuote q = pg_qualified_name(c, pair, sizeof pair, &at, schema, table);
  if (q == PgQuote::ok) q = pg_quote_literal(c, buffer, capacity, position, pair);
  if (q == PgQuote::ok) q = append(buffer, capacity, position, "::regclass") ? PgQuote::ok : PgQuote::too_long;
  return q;
}

Status pg_list_schemas(PgConnection& c, ZeqPgSchemaList* out) {
  std::memset(out, 0, sizeof *out);
  return pg_simple_query(c,
                         "SELECT n.nspname FROM pg_catalog.pg_namespace n WHERE n.nspname NOT LIKE 'pg\\_%' AND "
                         "n.nspname <> 'information_schema' AND pg_catalog.has_schema_privilege(n.oid, 'USAGE') "
                         "ORDER BY (n.nspname <> 'public'), n.nspname",
                         schema_row, out);
}

Status pg_list_tables(PgConnection& c, const char* schema, ZeqPgTableList* out) {
  std::memset(out, 0, sizeof *out);
  char query[kQueryBytes];
  size_t at = 0;
  append(query, sizeof query, &at,
         "SELECT c.relname, c.relkind::text, c.reltuples::bigint FROM pg_catalog.pg_class c JOIN "
         "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = ");
  PgQuote q = pg_quote_literal(c, query, sizeof query, &at, schema);
  if (q == PgQuote::ok &&
      !append(query, sizeof query, &at,
              " AND c.relkind IN ('r','p','v','m') AND pg_catalog.has_table_privilege(c.oid, 'SELECT') ORDER BY "
              "c.relname")) {
    q = PgQuote::too_long;
  }
  if (q != PgQuote::ok) return refused(c, q, schema, "pg tables: schema name too long");
  return pg_simple_query(c, query, table_row, out);
}

Status pg_read_columns(PgConnection& c, const char* schema, const char* table, PgColumnList* out) {
  std::memset(out, 0, sizeof *out);
  out->row_estimate = -1;
  constexpr const char* kTooLong = "pg analyze: schema/table name too long";
  // Picks the name a backslash refusal will show: the schema if it contains one, otherwise the
  // table.
  const char* refused_name = std::strchr(schema, '\\') != nullptr ? schema : table;
  char query[kQueryBytes];
  size_t at = 0;
  append(query, sizeof query, &at,
         "SELECT a.attname, a.atttypid::int4, a.atttypmod, a.attnotnull::text, pg_catalog.format_type(a.atttypid, "
         "a.atttypmod) FROM pg_catalog.pg_attribute a WHERE a.attrelid = ");
  PgQuote q = pg_regclass_literal(c, query, sizeof query, &at, schema, table);
  if (q == PgQuote::ok &&
      !append(query, sizeof query, &at, " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum")) {
    q = PgQuote::too_long;
  }
  if (q != PgQuote::ok) return refused(c, q, refused_name, kTooLong);
  Status s = pg_simple_query(c, query, column_row, out);
  if (!s.ok()) return s;
  if (out->total == 0) {
    return pg_fail(c, ErrorCode::table_not_found, "pg analyze: table has no columns (or does not exist)");
  }
  if (out->total > kPgMaxColumns) {
    return pg_fail(c, ErrorCode::invalid_argument,
                   "pg analyze: source table has %u columns; the engine supports at most %u", out->total,
                   kPgMaxColumns);
  }

  // Rewinding the position is enough to reuse the buffer, since the next append ends the string
  // with its own NUL.
  at = 0;
  append(query, sizeof query, &at,
         "SELECT a.attname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid AND "
         "a.attnum = i.indkey[0] WHERE i.indrelid = ");
  q = pg_regclass_literal(c, query, sizeof query, &at, schema, table);
  // Only indexes with a single key column count: under a key of two columns, either one may repeat
  // on its own.
  if (q == PgQuote::ok &&
      !append(query, sizeof query, &at, " AND (i.indisprimary OR i.indisunique) AND i.indnkeyatts = 1")) {
    q = PgQuote::too_long;
  }
  if (q != PgQuote::ok) return refused(c, q, refused_name, kTooLong);
  s = pg_simple_query(c, query, key_row, out);
  if (!s.ok()) return s;

  at = 0;
  append(query, sizeof query, &at, "SELECT c.reltuples::bigint FROM pg_catalog.pg_class c WHERE c.oid = ");
  q = pg_regclass_literal(c, query, sizeof query, &at, schema, table);
  if (q != PgQuote::ok) return refused(c, q, refused_name, kTooLong);
  int64_t estimate = -1;
  // The query below can overwrite the connection's error state, so code and message are saved here
  // and put back if it fails.
  const int32_t before = c.last_error;
  char before_text[kPgErrorBytes];
  copy_bounded(sizeof before_text, before_text, c.message);
  if (pg_simple_query(c, query, estimate_row, &estimate).ok()) {
    out->row_estimate = estimate;
  } else {
    // The estimate is a nicety: its failure is not the caller's error.
    c.last_error = before;
    copy_bounded(sizeof c.message, c.message, before_text);
  }
  return status_ok();
}

// Writes one spec per column, plus a companion text spec after each column with a time zone.
// Columns id and a timestamptz give three specs: 0 for id, 1 for the timestamp with role 1, 2 for
// its zone with role 2. Spec and column indexes therefore drift apart, and source_column is the
// way back. Returns the number written, at most the capacity.
uint32_t pg_columns_to_specs(const PgColumnList& list, ZeqColumnSpec* specs, uint32_t capacity) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < list.count && n < capacity; ++i) {
    const PgColumnInfo& col = list.columns[i];
    ZeqColumnSpec& spec = specs[n++];
    std::memset(&spec, 0, sizeof spec);
    spec.version = ZEQ_LOADER_SPEC_VERSION;
    spec.source_column = static_cast<int32_t>(i);
    copy_bounded(sizeof spec.name, spec.name, col.name);
    spec.include = col.type_oid == static_cast<int32_t>(kPgBytea) ? 0 : 1;
    spec.type = pg_type_to_column_type(col.type_oid, col.type_modifier, &spec.time_unit);
    spec.required = col.not_null;
    spec.unique = col.key;
    const bool tz = col.type_oid == static_cast<int32_t>(kPgTimestamptz);
    const bool timetz = col.type_oid == static_cast<int32_t>(kPgTimetz);
    if (!tz && !timetz) continue;
    const uint32_t kind = tz ? 1 : 2;
    // The type mapping gives timetz the text code 5; here it becomes the code of a plain time, as
    // its zone goes to the companion.
    if (timetz) spec.type = 9;
    set_spec_zone_field(spec, kSpecZoneRole, 1);
    set_spec_zone_field(spec, kSpecZoneKind, kind);
    if (n >= capacity) continue;
    // The companion's name is free among every name already written and
    // every column still to come.
    const char* taken[2 * kPgMaxColumns];
    // The array cannot overflow: at column i at most 2i + 1 specs are written and count - i - 1
    // columns remain, which is i + count names, below twice the column limit.
    uint32_t t = 0;
    for (uint32_t k = 0; k < n; ++k) taken[t++] = specs[k].name;
    for (uint32_t k = i + 1; k < list.count; ++k) taken[t++] = list.columns[k].name;
    ZeqColumnSpec& zone = specs[n++];
    std::memset(&zone, 0, sizeof zone);
    zone.version = ZEQ_LOADER_SPEC_VERSION;
    zone.source_column = static_cast<int32_t>(i);
    make_tz_column_name(taken, t, col.name, zone.name, sizeof zone.name);
    zone.type = 5;
    set_spec_zone_field(zone, kSpecZoneRole, 2);
    set_spec_zone_field(zone, kSpecZoneKind, kind);
    // Holds the index of the source column, not of the spec that was just written for it.
    set_spec_zone_field(zone, kSpecZoneSource, i);
  }
  return n;
}

void pg_sample_text(const uint8_t* value, int32_t length, char out[kPgSampleBytes]) {
  if (value == nullptr || length <= 0) {
    out[0] = 0;
    return;
  }
  copy_cut(value, length, out, kPgSampleBytes - 1);
  for (char* p = out; *p != 0; ++p) {
    // The unsigned cast matters: where char is signed, bytes of 128 and up would be negative and
    // the UTF-8 text would be blanked along with tabs and line breaks.
    if (static_cast<uint8_t>(*p) <= 32) *p = ' ';
  }
}

// Best effort, hence no Status: if memory, query space or the query itself fails, the row stays
// zeroed with count 0, and a query error is cleared from the connection.
void pg_sample_row(PgConnection& c, const char* schema, const char* table, const PgColumnList& list, PgSampleRow* out) {
  std::memset(out, 0, sizeof *out);
  auto* query = static_cast<char*>(mem_alloc(kSampleQueryBytes));
  if (query == nullptr) return;
  size_t at = 0;
  bool fits = append(query, kSampleQueryBytes, &at, "SELECT ");
  for (uint32_t i = 0; fits && i < list.count; ++i) {
    if (i > 0) fits = append(query, kSampleQueryBytes, &at, ", ");
    // The cast to text makes the server format every type, so samples need no decoding by type.
    fits = fits && pg_quote_ident(c, query, kSampleQueryBytes, &at, list.columns[i].name) == PgQuote::ok &&
           append(query, kSampleQueryBytes, &at, "::text");
  }
  fits = fits && append(query, kSampleQueryBytes, &at, " FROM ") &&
         pg_qualified_name(c, query, kSampleQueryBytes, &at, schema, table) == PgQuote::ok &&
         append(query, kSampleQueryBytes, &at, " LIMIT 1");
  if (fits && !pg_simple_query(c, query, sample_row, out).ok()) {
    std::memset(out, 0, sizeof *out);
    pg_clear_error(c);
  }
  mem_free(query);
}

Status pg_analyze(PgConnection& c, const char* schema, const char* table, ZeqPgAnalysis* out) {
  if (schema == nullptr || schema[0] == 0 || table == nullptr || table[0] == 0 || out == nullptr) {
    return pg_fail(c, ErrorCode::invalid_argument, "pg analyze: schema/table/out is null");
  }
  std::memset(out, 0, sizeof *out);
  out->row_estimate = -1;
  auto* list = static_cast<PgColumnList*>(mem_alloc(sizeof(PgColumnList)));
  if (list == nullptr) return pg_fail(c, ErrorCode::out_of_memory, "pg analyze: oom");
  Status s = pg_read_columns(c, schema, table, list);
  if (!s.ok()) {
    mem_free(list);
    return s;
  }
  out->row_estimate = list->row_estimate;
  out->spec_count = pg_columns_to_specs(*list, out->specs, kPgMaxColumns);
  for (uint32_t i = 0; i < out->spec_count; ++i) {
    const ZeqColumnSpec& spec = out->specs[i];
    // A companion has no source type of its own; its source_column points at the timestamp or time
    // it came from, whose type text would mislead here.
    if (spec_zone_field(spec, kSpecZoneRole) == 2) {
      copy_bounded(sizeof out->source_types[i], out->source_types[i], "(timezone)");
    } else {
      copy_bounded(sizeof out->source_types[i], out->source_types[i], list->columns[spec.source_column].type_text);
    }
  }
  auto* sample = static_cast<PgSampleRow*>(mem_alloc(sizeof(PgSampleRow)));
  if (sample != nullptr) {
    pg_sample_row(c, schema, table, *list, sample);
    for (uint32_t i = 0; i < out->spec_count; ++i) {
      const ZeqColumnSpec& spec = out->specs[i];
      const uint32_t source = static_cast<uint32_t>(spec.source_column);
      // Companions get no sample. After a failed sample query count is 0, so every spec is skipped
      // and keeps the empty text from the memset above.
      if (spec_zone_field(spec, kSpecZoneRole) == 2 || source >= sample->count) continue;
      copy_bounded(sizeof out->samples[i], out->samples[i], sample->values[source]);
    }
    mem_free(sample);
  }
  mem_free(list);
  return status_ok();
}

}  // namespace zeq
