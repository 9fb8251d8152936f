// What a Postgres server holds, read from its system catalogs by simple
// queries: the schemas and tables the user may read, one table's columns
// with their types, keys and the row estimate, the default column specs
// made from them, and one sample row. Every outside name reaches the query
// text quoted (pg_messages.h), and a name with a backslash is refused when
// the server would read it as an escape.
//
// Failures leave their code and text in the connection and are returned;
// nothing is cached between calls. Threads: the connection's one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/postgres/pg_connection.h"
#include "loader/postgres/pg_messages.h"
#include "zeq.h"

namespace zeq {

inline constexpr uint32_t kPgMaxColumns = 64;
inline constexpr uint32_t kPgMaxSchemas = 128;
inline constexpr uint32_t kPgMaxTables = 1024;
inline constexpr uint32_t kPgSampleBytes = 48;  // 47 bytes and a NUL

struct PgColumnInfo {
  char name[65];
  int32_t type_oid;       // 0 when unreadable
  int32_t type_modifier;  // -1 when null or unreadable
  uint8_t not_null;
  uint8_t key;  // the only column of a primary key or unique index
  char type_text[24];
};

struct PgColumnList {
  uint32_t count;        // kept, at most 64
  uint32_t total;        // rows the catalog gave
  int64_t row_estimate;  // -1 when the server gives none
  PgColumnInfo columns[kPgMaxColumns];
};

struct PgSampleRow {
  uint32_t count;
  char values[kPgMaxColumns][kPgSampleBytes];
};

// The column-spec type code a column of this type gets by default, and the
// time unit of its integer values (1 seconds, 3 microseconds, else 0).
uint32_t pg_type_to_column_type(int32_t type_oid, int32_t type_modifier, uint32_t* time_unit);

// The quoted schema.table pair as a regclass literal: '"s"."t"'::regclass.
PgQuote pg_regclass_literal(const PgConnection& c, char* buffer, size_t capacity, size_t* position, const char* schema,
                            const char* table);
// schema.table quoted as identifiers, the pair at most 137 bytes.
PgQuote pg_qualified_name(const PgConnection& c, char* buffer, size_t capacity, size_t* position, const char* schema,
                          const char* table);

Status pg_list_schemas(PgConnection& c, ZeqPgSchemaList* out);
Status pg_list_tables(PgConnection& c, const char* schema, ZeqPgTableList* out);
Status pg_read_columns(PgConnection& c, const char* schema, const char* table, PgColumnList* out);
// The default specs of the kept columns with their zone companions; the
// number written.
uint32_t pg_columns_to_specs(const PgColumnList& list, ZeqColumnSpec* specs, uint32_t capacity);
// The first row's values as text; a failing query gives none and is not
// reported (the connection's error is cleared).
void pg_sample_row(PgConnection& c, const char* schema, const char* table, const PgColumnList& list, PgSampleRow* out);
// Cuts a sample to at most 47 bytes at a character boundary, every byte of
// 32 or below a space.
void pg_sample_text(const uint8_t* value, int32_t length, char out[kPgSampleBytes]);
Status pg_analyze(PgConnection& c, const char* schema, const char* table, ZeqPgAnalysis* out);

}  // namespace zeq
