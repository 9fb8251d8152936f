// The analysis of a SQLite table: the proposed type of each column from its
// declaration and its sampled values, the row-id column, zone companions,
// the row count, and the refusals with their messages.
#include <gtest/gtest.h>

#include "support/oracles.h"

#if ZEQ_HAVE_SQLITE3
#include <memory>

#include "loader/sqlite/analysis.h"
#include "loader/sqlite_fixture.h"
#include "zeq.h"
#endif

namespace zeq::testing {
namespace {

#if ZEQ_HAVE_SQLITE3

struct Host {
  ZeqDb* db = nullptr;
  std::string path;
  Host() {
    path = ::testing::TempDir() + "/analysis_host_" + std::to_string(getpid()) + ".zeq";
    std::remove(path.c_str());
    db = zeq_create(path.c_str());
  }
  ~Host() {
    zeq_close(db);
    std::remove(path.c_str());
  }
  DatabaseHandle* handle() const { return reinterpret_cast<DatabaseHandle*>(db); }
};

std::unique_ptr<SqliteAnalysis> analyze(const std::string& path, const char* table, Status* status,
                                        DatabaseHandle* handle = nullptr, int32_t sample = 0) {
  auto out = std::make_unique<SqliteAnalysis>();
  SqliteAnalyzeOptions options{sample};
  *status = sqlite_analyze(handle, path.c_str(), table, sample != 0 ? &options : nullptr, out.get());
  return out;
}

TEST(SqliteAnalysis, TypesFromDeclarationsAndSamples) {
  struct Case {
    const char* declaration;  // of column c
    const char* values;       // rows of c, comma-separated SQL literals
    uint32_t type;
    uint32_t time_unit;
  };
  const Case cases[] = {
      {"c BOOLEAN", "'yes', 7, 'whatever'", 3, 0},
      {"c INTEGER", "0, 1, 1", 1, 0},
      {"c DATETIME", "1700000000, 1700000100", 10, 1},
      {"c TIMESTAMP", "NULL", 10, 1},
      {"c DATE", "19000", 8, 1},
      {"c", "1.5, 2", 1, 0},
      {"c", "'1.5', '2', '-3'", 1, 0},
      {"c", "'1.50'", 4, 0},
      {"c", "'007'", 4, 0},
      {"c TEXT", "'1.5', '2'", 4, 0},
      {"c BLOB", "x'00', x'0102'", 14, 0},
      {"c BLOB", "1, 2", 1, 0},
      {"c", "NULL, NULL", 14, 0},
      {"c", "'', ''", 4, 0},
      {"c TEXT", "'12345678901234567'", 5, 0},
      {"c TEXT", "'123456789012345678901234567890123'", 6, 0},
      {"c TEXT", "printf('%0129d', 1)", 7, 0},
      {"c TEXT", "'2024-01-01', '', NULL, '1999-12-31'", 8, 0},
      {"c TEXT", "'2024-01-01 10:00:00', '2024-01-01T11:00:00'", 10, 0},
      {"c TEXT", "'2024-01-01 10:00:00.5', '2024-01-01 10:00:00.123'", 11, 0},
      {"c TEXT", "'2024-01-01 10:00:00.1234'", 12, 0},
      {"c TEXT DEFAULT CURRENT_DATE", "'soon', 'later'", 4, 0},
      {"c DATETIME", "'2024-01-01 10:00:00', 'not yet'", 5, 0},
      {"c DATETIME", "'2024-01-01', 'not yet'", 4, 0},
      {"c INTEGER", "12345678901234567", 5, 0},
      {"c INTEGER", "500000000000000000", 1, 0},
      {"c REAL", "1.25, 3", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.declaration) + " holding " + c.values);
    TempPath file("types");
    {
      SqliteFileDb db(file.path);
      db.exec(std::string("CREATE TABLE t (") + c.declaration + ")");
      std::string values = c.values;
      size_t start = 0;
      while (start <= values.size()) {
        size_t comma = values.find(", ", start);
        if (values.compare(start, 7, "printf(") == 0) comma = std::string::npos;
        const std::string literal = values.substr(start,
                                                  comma == std::string::npos ? std::string::npos : comma - start);
        db.exec("INSERT INTO t VALUES (" + literal + ")");
        if (comma == std::string::npos) break;
        start = comma + 2;
      }
    }
    Status s;
    auto a = analyze(file.path, "t", &s);
    ASSERT_TRUE(s.ok()) << static_cast<uint32_t>(s.code);
    ASSERT_EQ(a->spec_count, 1u);
    EXPECT_EQ(a->specs[0].type, c.type);
    EXPECT_EQ(a->specs[0].time_unit, c.time_unit);
    EXPECT_EQ(a->specs[0].blob_encoding, c.type == 14 ? 1u : 0u);
    EXPECT_EQ(a->specs[0].version, static_cast<uint32_t>(ZEQ_LOADER_SPEC_VERSION));
    EXPECT_EQ(a->specs[0].include, 1u);
  }
}

TEST(SqliteAnalysis, RowIdFlagsWordsSamplesAndCompanions) {
  TempPath file("columns");
  {
    SqliteFileDb db(file.path);
    db.exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, at TEXT, at_tz INT, pic BLOB, "
        "note VARCHAR(20))");
    db.exec("INSERT INTO t VALUES (NULL, 'first\tline', '2024-01-01 10:00:00+02:00', 1, x'0001', NULL)");
    db.exec("INSERT INTO t VALUES (NULL, 'b', '2024-01-02 10:00:00Z', 2, NULL, 'n')");
    db.exec("INSERT INTO t VALUES (NULL, 'c', '2024-01-03 10:00:00', 3, NULL, 'm')");
  }
  Host host;
  Status s;
  auto a = analyze(file.path, "T", &s, host.handle());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(a->row_count, 3);
  EXPECT_EQ(a->row_id_column, 0);
  EXPECT_EQ(a->wal_flag, 0);
  ASSERT_EQ(a->spec_count, 7u);
  const ZeqColumnSpec* spec = a->specs;
  EXPECT_STREQ(spec[0].name, "id");
  EXPECT_EQ(spec[0].type, 1u);  // from the row ids
  EXPECT_EQ(spec[0].unique, 0u);
  EXPECT_STREQ(a->samples[0], "1");
  EXPECT_STREQ(a->declared_types[0], "INTEGER");
  EXPECT_EQ(spec[1].required, 1u);
  EXPECT_EQ(spec[1].unique, 1u);
  EXPECT_STREQ(a->samples[1], "first line");
  EXPECT_STREQ(spec[2].name, "at");
  EXPECT_EQ(spec[2].type, 10u);
  EXPECT_EQ(spec_zone_field(spec[2], kSpecZoneRole), 1u);
  EXPECT_EQ(spec_zone_field(spec[2], kSpecZoneKind), 2u);
  EXPECT_STREQ(spec[3].name, "at_tz2");  // at_tz is the next column's name
  EXPECT_EQ(spec[3].type, 5u);
  EXPECT_EQ(spec[3].include, 0u);
  EXPECT_EQ(spec[3].source_column, 2);
  EXPECT_EQ(spec_zone_field(spec[3], kSpecZoneRole), 2u);
  EXPECT_EQ(spec_zone_field(spec[3], kSpecZoneSource), 2u);
  EXPECT_STREQ(a->declared_types[3], "(timezone)");
  EXPECT_STREQ(a->samples[3], "");
  EXPECT_STREQ(spec[4].name, "at_tz");
  EXPECT_EQ(spec[4].source_column, 3);
  EXPECT_EQ(spec[5].type, 14u);
  EXPECT_STREQ(a->samples[5], "<blob 2 bytes>");
  EXPECT_STREQ(a->declared_types[6], "VARCHAR(20)");
  EXPECT_STREQ(a->samples[6], "n");
  EXPECT_EQ(zeq_last_error(host.db), 0);
}

TEST(SqliteAnalysis, RowCountOnlyWhenTheSampleReachesTheEnd) {
  TempPath file("counts");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE hundred (a)");
    db.exec("INSERT INTO hundred SELECT value FROM " + series(100));
    db.exec("CREATE TABLE more (a)");
    db.exec("INSERT INTO more SELECT value FROM " + series(150));
    db.exec("CREATE TABLE empty (a)");
  }
  Status s;
  EXPECT_EQ(analyze(file.path, "hundred", &s)->row_count, -1);
  EXPECT_EQ(analyze(file.path, "more", &s)->row_count, -1);
  EXPECT_EQ(analyze(file.path, "more", &s, nullptr, 200)->row_count, 150);
  EXPECT_EQ(analyze(file.path, "hundred", &s, nullptr, 101)->row_count, 100);
  EXPECT_EQ(analyze(file.path, "empty", &s)->row_count, 0);
}

TEST(SqliteAnalysis, RefusalsAndTheirMessages) {
  TempPath file("refusals");
  {
    SqliteFileDb db(file.path);
    std::string wide = "CREATE TABLE wide (c0";
    for (int i = 1; i < 65; ++i) wide += ", c" + std::to_string(i);
    db.exec(wide + ")");
    db.exec("CREATE TABLE g (a INT, b INT GENERATED ALWAYS AS (a * 2) VIRTUAL)");
    db.exec("CREATE TABLE gs (a INT, b INT GENERATED ALWAYS AS (a * 2) STORED)");
    db.exec("INSERT INTO gs (a) VALUES (4)");
    db.exec("CREATE TABLE w (k PRIMARY KEY, v) WITHOUT ROWID");
  }
  struct Case {
    const char* table;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"wide", ErrorCode::invalid_argument,
       "sqlite analyze: source table has 65 columns; the engine supports at most 64"},
      {"g", ErrorCode::unsupported,
       "sqlite analyze: column \"b\" is GENERATED VIRTUAL (its values are not stored in the file) - not supported"},
      {"w", ErrorCode::unsupported, "sqlite analyze: WITHOUT ROWID tables are not supported"},
      {"nope", ErrorCode::table_not_found, "sqlite analyze: no such table \"nope\""},
  };
  Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    Status s;
    analyze(file.path, c.table, &s, host.handle());
    EXPECT_EQ(s.code, c.code);
    EXPECT_STREQ(zeq_last_error_message(host.db), c.message);
  }
  Status s;
  auto stored = analyze(file.path, "gs", &s, host.handle());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(stored->spec_count, 2u);
  EXPECT_STREQ(stored->samples[1], "8");
  EXPECT_EQ(sqlite_analyze(host.handle(), file.path.c_str(), "gs", nullptr, nullptr).code, ErrorCode::invalid_argument);
  EXPECT_STREQ(zeq_last_error_message(host.db), "sqlite analyze: out is null");
  analyze(file.path + ".missing", "gs", &s, host.handle());
  EXPECT_EQ(s.code, ErrorCode::file_not_found);
  EXPECT_STREQ(zeq_last_error_message(host.db), "sqlite: cannot open database file");
}

#endif

}  // namespace
}  // namespace zeq::testing
