// How one table of a SQLite file should be imported: its CREATE TABLE text
// parsed, its first rows sampled, and one column spec per source column
// proposed (a type, the required and unique flags, the row-id column, a
// zone companion where date-times carry offsets), with each column's
// declared type word and a sample value, for the host to edit or take.
//
// Threads: the caller's; the handle is touched only for its message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "zeq.h"

namespace zeq {

struct DatabaseHandle;
struct SqliteFile;

constexpr uint32_t kSqliteMaxSpecs = 64;
constexpr uint32_t kSqliteDefaultSample = 100;

// The host's analysis record; its layout is the host interface's.
struct SqliteAnalysis {
  uint32_t spec_count;
  int64_t row_count;  // when the sample reached the end of the table, else -1
  uint8_t wal_flag;
  int32_t row_id_column;  // -1: none
  ZeqColumnSpec specs[kSqliteMaxSpecs];
  char declared_types[kSqliteMaxSpecs][24];
  char samples[kSqliteMaxSpecs][48];
  uint8_t reserved[64];
};
static_assert(sizeof(ZeqColumnSpec) == 236);
static_assert(sizeof(SqliteAnalysis) == 19800);
static_assert(offsetof(SqliteAnalysis, row_count) == 8);
static_assert(offsetof(SqliteAnalysis, row_id_column) == 20);
static_assert(offsetof(SqliteAnalysis, specs) == 24);
static_assert(offsetof(SqliteAnalysis, declared_types) == 15128);
static_assert(offsetof(SqliteAnalysis, samples) == 16664);

// The zone fields of a column spec, in the bytes after its null handling.
constexpr size_t kSpecZoneRole = 204;    // 1 has a companion, 2 is the companion
constexpr size_t kSpecZoneKind = 208;    // 2: each value carries its own offset
constexpr size_t kSpecZoneSource = 216;  // the companion's base column
uint32_t spec_zone_field(const ZeqColumnSpec& spec, size_t offset);
void set_spec_zone_field(ZeqColumnSpec& spec, size_t offset, uint32_t value);

// Only its sample-rows count is read: 1 or more replaces the default 100.
struct SqliteAnalyzeOptions {
  int32_t sample_rows;
};

// The analysis over a file the caller opened and keeps open (the import
// opens its source once for its whole run).
Status sqlite_analyze_file(DatabaseHandle* handle, SqliteFile& file, const char* table,
                           const SqliteAnalyzeOptions* options, SqliteAnalysis* out);

// The body of the host's analysis; failures also go to the handle, success
// clears its message.
Status sqlite_analyze(DatabaseHandle* handle, const char* path, const char* table, const SqliteAnalyzeOptions* options,
                      SqliteAnalysis* out);

}  // namespace zeq
