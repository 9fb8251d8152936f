// Listing, analysis and import against a real PostgreSQL 15 (the cluster
// fixture), with psql's own CSV output of the same table as the oracle;
// and what a real server will not do (a connection cut mid-COPY) against a
// scripted server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "loader/loader_calls.h"
#include "loader/postgres/pg_catalog.h"
#include "loader/postgres/pg_import.h"
#include "loader/postgres/pg_messages.h"
#include "postgres/pg_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::Connected;
using testing::pg_cluster;
using testing::pg_connect_into;
using testing::pg_params;
using testing::shell_output;

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// Also the parameters of PgImportEveryType, where the number becomes part of the schema name.
constexpr int32_t kDisable = 1, kRequire = 2, kVerifyFull = 3;

// RFC 4180 records as psql writes them: an unquoted empty field is a null.
std::vector<Row> parse_csv(const std::string& text) {
  std::vector<Row> rows;
  Row row;
  size_t i = 0;
  while (i < text.size()) {
    std::string field;
    bool quoted = false;
    if (text[i] == '"') {
      quoted = true;
      ++i;
      for (;;) {
        if (i >= text.size()) break;
        if (text[i] == '"') {
          // Two quotes inside a quoted field stand for one; a single quote ends the field.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') field += text[i++];
    }
    // The quoted flag is what tells "" (an empty text) from nothing at all (a null).
    row.push_back(quoted || !field.empty() ? Cell(field) : std::nullopt);
    // The end of the text closes a row too, which keeps a last record that has no newline.
    // Newlines inside quotes were already consumed by the loop above and end nothing.
    if (i >= text.size() || text[i] == '\n') {
      rows.push_back(row);
      row.clear();
    }
    ++i;
  }
  return rows;
}

// Owns one fresh database file: created with the object, closed and deleted with it. Pass it by
// reference, since a copy would close the same handle again.
struct Host {
  ZeqDb* db = nullptr;
  std::string path;
  Host() {
    // The process id keeps parallel test processes apart, and the serial keeps apart the hosts
    // within one process.
    static int serial = 0;
    path = ::testing::TempDir() + "/pg_import_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".zeq";
    // A process id can come round again, so a file left by an earlier run is cleared before the
    // create.
    std::remove(path.c_str());
    db = zeq_create(path.c_str());
  }
  ~Host() {
    // Closed before the file is removed, so nothing still has it open.
    zeq_close(db);
    std::remove(path.c_str());
  }
  // The import functions take the internal handle, while the tests hold the public pointer to the
  // same object.
  DatabaseHandle& handle() const { return *reinterpret_cast<DatabaseHandle*>(db); }
  // Every row of a query, each cell as the engine renders it (null: none).
  std::vector<Row> rows(const std::string& query) {
    std::vector<Row> out;
    ZeqResult* result = zeq_dsl_open(db, query.c_str(), static_cast<int32_t>(query.size()));
    // A failed query marks the test as failed and returns no rows, so a caller that expects an
    // empty result cannot pass by mistake.
    if (result == nullptr) {
      ADD_FAILURE() << "query failed: " << zeq_last_error_message(db);
      return out;
    }
    const int32_t columns = zeq_result_column_count(result);
    // One buffer of 65,536 bytes serves all cells; each is copied out before the next call
    // overwrites it.
    std::vector<char> text(1 << 16);
    while (zeq_result_next(result) == 1) {
      Row row;
      for (int32_t c = 0; c < columns; ++c) {
        int32_t state = 0;
        const int32_t n = zeq_result_get_text(result, c, text.data(), static_cast<int32_t>(text.size()), &state);
        // A negative return and state 1 both count as none. The text is read up to its terminator,
        // and n serves for its sign alone.
        row.push_back(n < 0 || state == 1 ? std::nullopt : Cell(std::string(text.data())));
      }
      out.push_back(row);
    }
    zeq_result_close(result);
    return out;
  }
};

// Makes rows readable in failures and easy to compare whole. A null shows as ~ and an empty text
// as [], and each cell is followed by a blank, the last one too: 1 and a null give "[1] ~ ".
std::string show(const Row& row) {
  std::string s;
  for (const Cell& c : row) s += (c ? "[" + *c + "]" : std::string("~")) + " ";
  return s;
}

class PgImport : public ::testing::Test {
 protected:
  void SetUp() override { ZEQ_NEED_PG_CLUSTER(); }
  const std::string& get(const char* key) { return pg_cluster()[key]; }
  // Goes through the server's socket as the superuser, apart from the connection under test.
  // ON_ERROR_STOP makes psql exit with an error at the first failing statement, which sql() relies
  // on, and -X keeps a personal psqlrc out of the output.
  std::string psql_base() {
    return "psql -X -q -v ON_ERROR_STOP=1 -h '" + get("PG_SOCKET_DIR") + "' -p " + get("PG_PORT") + " -U postgres -d " +
           get("PG_DATABASE");
  }
  // SQL run by the superuser; the test fails when psql does.
  void sql(const std::string& text) {
    // The scripts hold both kinds of quotes, so they go through a file and need no quoting for the
    // shell.
    const std::string file = ::testing::TempDir() + "/pg_sql_" + std::to_string(getpid()) + ".sql";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    int status = -1;
    const std::string out = shell_output(psql_base() + " -f '" + file + "' 2>&1", &status);
    // Removed before the assertion, because a failing ASSERT returns from here at once.
    std::remove(file.c_str());
    ASSERT_EQ(status, 0) << out;
  }
  // The oracle: psql's CSV of a query.
  std::vector<Row> psql_csv(const std::string& query) {
    int status = -1;
    // The query sits inside double quotes for the shell, so it must not contain a double quote, a
    // dollar sign or a backtick; kAllTypesAsRendered writes chr(34) for that reason. It must also
    // stay on one line, as \copy ends with its line.
    const std::string out = shell_output(psql_base() + " -c \"\\copy (" + query + ") to stdout csv\" 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return parse_csv(out);
  }
  // The user and password arguments are keys into the cluster's settings and not the values
  // themselves.
  void connect(Connected& r, int32_t mode, const char* user = "PG_SCRAM_USER",
               const char* password = "PG_SCRAM_PASSWORD") {
    // The CA is passed in every mode. The host is given as localhost and not as an address,
    // because verify-full compares it with the name in the certificate.
    const std::string& ca = get("PG_CA");
    pg_connect_into(r, pg_params("localhost", pg_cluster().port(), get("PG_DATABASE").c_str(), get(user).c_str(),
                                 get(password).c_str(), mode, ca.c_str()));
    ASSERT_EQ(r.result, 0) << r.error;
  }
};

// Options that may create the target. Policy 0 stops at the first bad value, 1 skips its row, and
// 2 keeps the row with a none in its place.
ZeqPgImportOptions creating(int32_t bad_value_policy = 0) {
  ZeqPgImportOptions o{};
  o.create_if_missing = 1;
  o.bad_value_policy = bad_value_policy;
  return o;
}

// Puts the column specs last so that most tests can leave them out; without them the import
// chooses the columns and their types itself.
int32_t import(Host& host, PgConnection* c, const char* schema, const char* table, const char* target,
               const ZeqPgImportOptions* options, ZeqImportReport* report, const ZeqColumnSpec* specs = nullptr,
               int32_t count = 0) {
  return pg_import_impl(host.handle(), c, schema, table, target, specs, count, options, report);
}

// ---- every type, in every TLS mode ---------------------------------------------

// 100,000 rows of every type the import converts, each column null in a
// row of its own, with the infinities of dates and timestamps.
constexpr const char* kAllTypes = R"SQL(
DROP SCHEMA IF EXISTS @ CASCADE;
CREATE SCHEMA @;
CREATE TABLE @.t (
  n int8 PRIMARY KEY, b bool, by bytea, i2 int2, i4 int4, i8 int8, f4 float4, f8 float8, num numeric(14,3),
  tx text, vc varchar(20), bc char(5), d date, tm time, ttz timetz, ts timestamp, tstz timestamptz,
  js json, jb jsonb, u uuid);
INSERT INTO @.t SELECT g,
  CASE WHEN g % 19 = 1 THEN NULL ELSE g % 2 = 0 END,
  CASE WHEN g % 19 = 2 THEN NULL ELSE decode(md5(g::text), 'hex') END,
  CASE WHEN g % 19 = 3 THEN NULL ELSE (g % 65536 - 32768)::int2 END,
  CASE WHEN g % 19 = 4 THEN NULL ELSE (g * 21474 - 2147483000)::int4 END,
  CASE WHEN g % 19 = 5 THEN NULL ELSE (g - 50000)::int8 * 12345678901 END,
  CASE WHEN g % 19 = 6 THEN NULL ELSE ((g - 50000)::float4 / 8) END,
  CASE WHEN g % 19 = 7 THEN NULL ELSE ((g - 50000)::float8 / 64) END,
  CASE WHEN g % 19 = 8 THEN NULL ELSE ((g - 50000) * 1.125)::numeric(14,3) END,
  CASE WHEN g % 19 = 9 THEN NULL WHEN g % 1000 = 0 THEN repeat('long ', 200)
       WHEN g % 1000 = 1 THEN '' ELSE 'row ' || g || ' "q", é ✓ ''s' END,
  CASE WHEN g % 19 = 10 THEN NULL ELSE 'v' || g END,
  CASE WHEN g % 19 = 11 THEN NULL ELSE 'c' || (g % 100) END,
  CASE WHEN g % 19 = 12 THEN NULL WHEN g % 1000 = 500 THEN 'infinity'::date
       WHEN g % 1000 = 501 THEN '-infinity'::date ELSE '2000-01-01'::date + (g - 50000) END,
  CASE WHEN g % 19 = 13 THEN NULL ELSE '00:00:00'::time + (g % 86400) * interval '1 second'
       + (g % 1000) * interval '1 millisecond' END,
  CASE WHEN g % 19 = 14 THEN NULL ELSE (('00:00:00'::time + (g % 86400) * interval '1 second')::text
       || CASE WHEN g % 2 = 0 THEN '+' ELSE '-' END || lpad((g % 12)::text, 2, '0'))::timetz END,
  CASE WHEN g % 19 = 15 THEN NULL WHEN g % 1000 = 502 THEN 'infinity'::timestamp
       WHEN g % 1000 = 503 THEN '-infinity'::timestamp
       ELSE '1960-06-15 00:00:00'::timestamp + g * interval '1 hour 1 minute 1.123456 second' END,
  CASE WHEN g % 19 = 16 THEN NULL WHEN g % 1000 = 504 THEN 'infinity'::timestamptz
       WHEN g % 1000 = 505 THEN '-infinity'::timestamptz
       ELSE '1965-01-01 00:00:00+05'::timestamptz + g * interval '1 hour 7 minute 3.5 second' END,
  CASE WHEN g % 19 = 17 THEN NULL ELSE ('{"g": ' || g || ', "s": "a,b"}')::json END,
  CASE WHEN g % 19 = 18 THEN NULL ELSE ('{"g": ' || g || ', "list": [1, 2]}')::jsonb END,
  CASE WHEN g % 19 = 0 THEN NULL ELSE md5(g::text)::uuid END
FROM generate_series(1, 100000) g;
GRANT USAGE ON SCHEMA @ TO zeq_scram;
GRANT SELECT ON @.t TO zeq_scram;
ANALYZE @.t;
)SQL";

// The oracle's select list: each value in the text the engine renders for
// the column it was imported into (times to the second, date-times to the
// millisecond and in UTC, the infinities as none).
constexpr const char* kAllTypesAsRendered =
    "select n, b::text, 'x' || chr(34) || encode(by, 'hex') || chr(34), i2, i4, i8, f4, f8, trim_scale(num), tx, vc, bc, "
    "case when isfinite(d) then d::text end, to_char(tm::interval, 'HH24:MI:SS'), "
    "to_char(ttz::time::interval, 'HH24:MI:SS'), "
    "case when isfinite(ts) then to_char(ts, 'YYYY-MM-DD HH24:MI:SS.MS') end, "
    "case when isfinite(tstz) then to_char(tstz at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') end, "
    "js, jb, u from @.t order by n";

// A null and an empty text read the same on both sides.
Cell plain(const Cell& c) { return c && !c->empty() ? c : std::nullopt; }

// The rows are paired by position, so both sides must come sorted by the same key. The size check
// has to be fatal, since the loop indexes both lists.
void expect_same_rows(const std::vector<Row>& ours, const std::vector<Row>& theirs) {
  ASSERT_EQ(ours.size(), theirs.size());
  int shown = 0;
  // Ten differing rows are enough to see a pattern; one wrong column could otherwise print 100,000
  // of them.
  for (size_t r = 0; r < ours.size() && shown < 10; ++r) {
    bool same = ours[r].size() == theirs[r].size();
    // Runs only for rows of equal width and stops at the first difference, so neither row is read
    // past its end.
    for (size_t c = 0; same && c < ours[r].size(); ++c) same = plain(ours[r][c]) == plain(theirs[r][c]);
    if (!same) {
      ++shown;
      ADD_FAILURE() << "row " << r << "\n  ours:   " << show(ours[r]) << "\n  theirs: " << show(theirs[r]);
    }
  }
}

// Puts the schema name in place of each @, so "@.t" with alltypes_1 becomes "alltypes_1.t". A
// template can therefore use @ for nothing else. The search resumes behind the inserted name,
// which is not scanned again.
std::string in_schema(std::string text, const std::string& schema) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + schema.size())) {
    text.replace(at, 1, schema);
  }
  return text;
}

// The parameter is the TLS mode of the connection that imports.
class PgImportEveryType : public PgImport, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PgImportEveryType, ImportsAsPsqlShowsIt) {
  const int32_t mode = GetParam();
  // A schema per mode lets the three runs work without dropping each other's table.
  const std::string schema = "alltypes_" + std::to_string(mode);
  sql(in_schema(kAllTypes, schema));
  const std::vector<Row> theirs = psql_csv(in_schema(kAllTypesAsRendered, schema));
  // Guards the oracle itself: two equally short results would otherwise compare as equal.
  ASSERT_EQ(theirs.size(), 100000u);
  // Counts what the import should have to adjust. Where the null rule won over an infinity the
  // cell is null, isfinite gives null, and the filter leaves it out.
  const std::vector<Row> infinities = psql_csv(
      in_schema("select count(*) filter (where not isfinite(d)) + count(*) filter (where not isfinite(ts)) + "
                "count(*) filter (where not isfinite(tstz)) from @.t",
                schema));
  ASSERT_EQ(infinities.size(), 1u);
  Connected c;
  connect(c, mode);
  ZeqPgAnalysis analysis;
  ASSERT_EQ(pg_analyze_impl(c.connection, schema.c_str(), "t", nullptr, &analysis), 0) << c.connection->message;
  // The bytea column, left out by default, is taken as a blob.
  ASSERT_EQ(std::string(analysis.specs[2].name), "by");
  EXPECT_EQ(analysis.specs[2].include, 0u);
  analysis.specs[2].include = 1;
  analysis.specs[2].type = 14;
  Host host;
  // Policy 2, because an infinity has no value in the target: the import stores a none, counts an
  // adjustment and goes on.
  ZeqPgImportOptions options = creating(2);
  ZeqImportReport report;
  ASSERT_EQ(import(host, c.connection, schema.c_str(), "t", "t", &options, &report, analysis.specs,
                   static_cast<int32_t>(analysis.spec_count)),
            0)
      << report.message;
  EXPECT_EQ(report.rows_read, 100000u);
  EXPECT_EQ(report.rows_written, 100000u);
  // Each infinity became a none.
  EXPECT_EQ(std::to_string(report.adjustments), *infinities[0][0]);
  // Adjusted values are no failure, so the connection must carry no error.
  EXPECT_EQ(c.connection->last_error, 0);
  // The column order here has to match the select list of kAllTypesAsRendered, because cells are
  // compared by position.
  expect_same_rows(host.rows("from t sort [n asc] show [n b by i2 i4 i8 f4 f8 num tx vc bc d tm ttz ts tstz js jb u]"),
                   theirs);
  // The connection is ready for more.
  ZeqPgSchemaList schemas;
  EXPECT_EQ(pg_list_schemas_impl(c.connection, &schemas), 0) << c.connection->message;
}

INSTANTIATE_TEST_SUITE_P(TlsModes, PgImportEveryType, ::testing::Values(kDisable, kRequire, kVerifyFull));

// ---- listing and analysis ------------------------------------------------------

constexpr const char* kOddNames = R"SQL(
DROP SCHEMA IF EXISTS "O'Brien ""x""" CASCADE;
DROP SCHEMA IF EXISTS zz_not_granted CASCADE;
CREATE SCHEMA "O'Brien ""x""";
CREATE SCHEMA zz_not_granted;
CREATE TABLE "O'Brien ""x"""."tab ""q"" 'a'" (id int4 PRIMARY KEY, "Col ""1""" text NOT NULL, v varchar(8),
  ts timestamptz, ts_tz int4, by bytea, js json, tt timetz, code text UNIQUE);
INSERT INTO "O'Brien ""x"""."tab ""q"" 'a'"
  SELECT g, 'name' || chr(9) || g, 'v' || g, '2024-05-06 07:08:09.5+02', g, '\x00ff', '{"a": 1}', '10:11:12+02',
         'c' || g FROM generate_series(1, 500) g;
ANALYZE "O'Brien ""x"""."tab ""q"" 'a'";
CREATE TABLE "O'Brien ""x""".never_analyzed (a int);
CREATE VIEW "O'Brien ""x""".a_view AS SELECT 1 AS one;
CREATE MATERIALIZED VIEW "O'Brien ""x""".b_matview AS SELECT 2 AS two;
CREATE TABLE "O'Brien ""x""".c_parted (a int) PARTITION BY RANGE (a);
CREATE TABLE "O'Brien ""x""".hidden (a int);
CREATE SEQUENCE "O'Brien ""x""".not_a_table;
GRANT USAGE ON SCHEMA "O'Brien ""x""" TO zeq_scram;
GRANT SELECT ON ALL TABLES IN SCHEMA "O'Brien ""x""" TO zeq_scram;
REVOKE SELECT ON "O'Brien ""x""".hidden FROM zeq_scram;
)SQL";

TEST_F(PgImport, SchemasAndTablesAreListedAsTheUserMayReadThem) {
  sql(kOddNames);
  Connected c;
  connect(c, kDisable);
  ZeqPgSchemaList schemas;
  // Filled with a nonzero pattern, so that the reserved byte found to be 0 below shows the call
  // cleared it.
  std::memset(&schemas, 0x5A, sizeof schemas);
  ASSERT_EQ(pg_list_schemas_impl(c.connection, &schemas), 0) << c.connection->message;
  ASSERT_GE(schemas.count, 2);
  EXPECT_STREQ(schemas.names[0], "public");
  std::vector<std::string> names(schemas.names, schemas.names + schemas.count);
  EXPECT_NE(std::find(names.begin(), names.end(), "O'Brien \"x\""), names.end());
  // Three system schemas, and one that exists but was never granted to this user.
  for (const char* hidden : {"pg_catalog", "pg_toast", "information_schema", "zz_not_granted"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  }
  // Sorted from the second name on, because public is put first: in plain byte order O'Brien "x"
  // would come before it.
  EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
  EXPECT_EQ(schemas.reserved[0], 0);

  auto tables = std::make_unique<ZeqPgTableList>();
  ASSERT_EQ(pg_list_tables_impl(c.connection, "O'Brien \"x\"", tables.get()), 0) << c.connection->message;
  // The script makes seven objects in this schema. The table whose SELECT was revoked and the
  // sequence are left out.
  ASSERT_EQ(tables->count, 5);
  const std::vector<std::string> want = {"a_view", "b_matview", "c_parted", "never_analyzed", "tab \"q\" 'a'"};
  // One letter per name in want: v a view, m a materialized view, p a partitioned table, r an
  // ordinary table.
  const std::string kinds = "vmprr";
  for (int32_t i = 0; i < tables->count; ++i) {
    EXPECT_EQ(tables->names[i], want[static_cast<size_t>(i)]);
    EXPECT_EQ(tables->kinds[i], kinds[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(tables->row_estimates[3], -1);  // never analysed: the server does not know
  // The exact count, because the script ran ANALYZE after inserting the 500 rows.
  EXPECT_EQ(tables->row_estimates[4], 500);
  EXPECT_EQ(tables->truncated, 0);

  // A schema without tables lists none; a missing one too.
  ASSERT_EQ(pg_list_tables_impl(c.connection, "no such schema", tables.get()), 0);
  // The struct is reused from the call before, so the 5 it held must be overwritten.
  EXPECT_EQ(tables->count, 0);
  // An empty schema name is an argument error, although an unknown one just lists nothing.
  EXPECT_EQ(pg_list_tables_impl(c.connection, "", tables.get()), -10001);
  EXPECT_STREQ(c.connection->message, "pg tables: schema/out is null");
  EXPECT_EQ(pg_list_schemas_impl(c.connection, nullptr), -10001);
  EXPECT_STREQ(c.connection->message, "pg schemas: out is null");
}

TEST_F(PgImport, AnalysisGivesTheDefaultSpecsTypesAndASample) {
  sql(kOddNames);
  Connected c;
  connect(c, kRequire);
  ZeqPgAnalysis a;
  ASSERT_EQ(pg_analyze_impl(c.connection, "O'Brien \"x\"", "tab \"q\" 'a'", nullptr, &a), 0) << c.connection->message;
  EXPECT_EQ(a.row_estimate, 500);
  // One expected spec. Required follows NOT NULL or the primary key, and unique follows UNIQUE or
  // the primary key.
  struct Want {
    const char* name;
    uint32_t type, include, required, unique, time_unit, zone_role;
    const char* source_type;
    const char* sample;
  };
  // A zone companion comes right after its base column. The table already has a ts_tz, so the
  // companion of ts is called ts_tz2, while tt gets the plain tt_tz. The type text of ts is cut at
  // 23 characters. In the samples a tab shows as a space, and 07:08:09.5+02 shows in UTC as
  // 05:08:09.5+00.
  const std::vector<Want> want = {
      {"id", 1, 1, 1, 1, 0, 0, "integer", "1"},
      {"Col \"1\"", 5, 1, 1, 0, 0, 0, "text", "name 1"},
      {"v", 4, 1, 0, 0, 0, 0, "character varying(8)", "v1"},
      {"ts", 11, 1, 0, 0, 3, 1, "timestamp with time zon", "2024-05-06 05:08:09.5+00"},
      {"ts_tz2", 5, 0, 0, 0, 0, 2, "(timezone)", ""},
      {"ts_tz", 1, 1, 0, 0, 0, 0, "integer", "1"},
      {"by", 7, 0, 0, 0, 0, 0, "bytea", "\\x00ff"},
      {"js", 7, 1, 0, 0, 0, 0, "json", "{\"a\": 1}"},
      {"tt", 9, 1, 0, 0, 0, 1, "time with time zone", "10:11:12+02"},
      {"tt_tz", 5, 0, 0, 0, 0, 2, "(timezone)", ""},
      {"code", 5, 1, 0, 1, 0, 0, "text", "c1"},
  };
  // Fatal, because the loop reads the specs by the indexes of want.
  ASSERT_EQ(a.spec_count, want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const ZeqColumnSpec& s = a.specs[i];
    EXPECT_EQ(s.version, static_cast<uint32_t>(ZEQ_LOADER_SPEC_VERSION));
    EXPECT_STREQ(s.name, want[i].name);
    EXPECT_EQ(s.type, want[i].type);
    EXPECT_EQ(s.include, want[i].include);
    EXPECT_EQ(s.required, want[i].required);
    EXPECT_EQ(s.unique, want[i].unique);
    EXPECT_EQ(s.time_unit, want[i].time_unit);
    // The zone role is copied from byte 204 of the spec, so a change to that struct's layout has
    // to be followed here. The table expects 1 for a column with a companion, 2 for the companion
    // and 0 for the others.
    uint32_t role = 0;
    std::memcpy(&role, reinterpret_cast<const uint8_t*>(&s) + 204, 4);
    EXPECT_EQ(role, want[i].zone_role);
    EXPECT_STREQ(a.source_types[i], want[i].source_type);
    EXPECT_STREQ(a.samples[i], want[i].sample);
  }
  // The companions point at their base column.
  EXPECT_EQ(a.specs[4].source_column, 3);
  // source_column counts the table's columns and not the specs: tt is spec 8 but table column 7,
  // because ts_tz2 takes up a spec without being in the table.
  EXPECT_EQ(a.specs[9].source_column, 7);
}

// Numerics of every declared shape (and the unconstrained ones, which come
// as text) read into text columns exactly as the server prints them.
TEST_F(PgImport, NumericsReadAsTheServerPrintsThem) {
  // setseed makes random() repeat, so each run gets the same numbers. Row 0 holds values at the
  // limits of the declared shapes, and row -1 holds zeros, some written with a minus sign that the
  // text must not show.
  sql(R"SQL(
DROP SCHEMA IF EXISTS nums CASCADE;
CREATE SCHEMA nums;
CREATE TABLE nums.t (n int4 PRIMARY KEY, a numeric(28,10), b numeric(6,2), c numeric(14,0), d numeric(28,28),
  e numeric(4,4), f numeric(1,0), u numeric);
SELECT setseed(0.25);
INSERT INTO nums.t SELECT g,
  CASE WHEN g % 89 = 0 THEN NULL WHEN g % 97 = 0 THEN 'NaN'
       ELSE round(((random() - 0.5) * 10 ^ (g % 19))::numeric, (g % 11)) END,
  CASE WHEN g % 97 = 1 THEN 'NaN' ELSE ((g % 200000) - 100000) / 100.0 * (g % 3 - 1) END,
  (g::numeric * 9876543211) % 99999999999999 * (CASE WHEN g % 2 = 0 THEN -1 ELSE 1 END),
  ((g * 48271) % 2147483647)::numeric / 2147483647 * (CASE WHEN g % 5 = 0 THEN -1 ELSE 1 END),
  (g % 10000) / 10000.0 * (CASE WHEN g % 7 = 0 THEN -1 ELSE 1 END),
  g % 19 - 9,
  g / 7.0
FROM generate_series(1, 20000) g;
INSERT INTO nums.t VALUES (0, 99999999999999999.9999999999, 9999.99, -99999999999999,
  -0.9999999999999999999999999999, 0.0001, 0, 0),
  (-1, 0, 0, 0, 0, 0, -0, -0.000);
GRANT USAGE ON SCHEMA nums TO zeq_scram;
GRANT SELECT ON nums.t TO zeq_scram;
)SQL");
  const std::vector<Row> theirs = psql_csv(
      "select n, a::text, b::text, c::text, d::text, e::text, f::text, u::text from nums.t order by n");
  Connected c;
  connect(c, kDisable);
  ZeqPgAnalysis analysis;
  ASSERT_EQ(pg_analyze_impl(c.connection, "nums", "t", nullptr, &analysis), 0) << c.connection->message;
  // Starts at 1 so that n stays a number and sorts as one; the other columns become text.
  for (uint32_t i = 1; i < analysis.spec_count; ++i) analysis.specs[i].type = 5;
  Host host;
  ZeqPgImportOptions options = creating(2);
  ZeqImportReport report;
  ASSERT_EQ(import(host, c.connection, "nums", "t", "t", &options, &report, analysis.specs,
                   static_cast<int32_t>(analysis.spec_count)),
            0)
      << report.message;
  // 20,000 generated rows and the two written by hand.
  EXPECT_EQ(report.rows_written, 20002u);
  expect_same_rows(host.rows("from t sort [n asc] show [n a b c d e f u]"), theirs);
}

// Numerics into number columns read as the same numbers as their texts do:
// a view gives the texts of the same values, read by the number road.
TEST_F(PgImport, NumericsIntoNumberColumnsAreTheNumbersOfTheirTexts) {
  // The view repeats the table with each numeric cast to text. The same values thus arrive once as
  // numerics and once as texts, and both have to end as the same numbers.
  sql(R"SQL(
DROP SCHEMA IF EXISTS numn CASCADE;
CREATE SCHEMA numn;
CREATE TABLE numn.t (n int4 PRIMARY KEY, a numeric(28,10), b numeric(6,2), c numeric(14,0), d numeric(28,28),
  e numeric(16,16), f numeric(1,0), g numeric(18,2), h numeric(17,0), u numeric);
SELECT setseed(0.5);
INSERT INTO numn.t SELECT g,
  CASE WHEN g % 89 = 0 THEN NULL WHEN g % 97 = 0 THEN 'NaN'
       ELSE round(((random() - 0.5) * 10 ^ (g % 19))::numeric, (g % 11)) END,
  CASE WHEN g % 97 = 1 THEN 'NaN' ELSE ((g % 200000) - 100000) / 100.0 * (g % 3 - 1) END,
  (g::numeric * 9876543211) % 99999999999999 * (CASE WHEN g % 2 = 0 THEN -1 ELSE 1 END),
  ((g * 48271) % 2147483647)::numeric / 2147483647 * (CASE WHEN g % 5 = 0 THEN -1 ELSE 1 END),
  ((g * 16807) % 2147483647)::numeric / 2147483647 / 10::numeric ^ (g % 9),
  g % 19 - 9,
  round(((random() - 0.5) * 10 ^ (g % 17))::numeric, 2),
  (g::numeric * 1234567891) % 10::numeric ^ (g % 18),
  g / 7.0
FROM generate_series(1, 20000) g;
INSERT INTO numn.t VALUES (0, 99999999999999.9900000000, 9999.99, -99999999999999, -0.9999999999999999999999999999,
  0.9999999999999999, 0, 9999999999999999.99, 99999999999999999, 0),
  (-1, 0, 0, 0, 0, 0, -0, -0.00, -0, -0.000);
CREATE VIEW numn.v AS SELECT n, a::text AS a, b::text AS b, c::text AS c, d::text AS d, e::text AS e, f::text AS f,
  g::text AS g, h::text AS h, u::text AS u FROM numn.t;
GRANT USAGE ON SCHEMA numn TO zeq_scram;
GRANT SELECT ON numn.t, numn.v TO zeq_scram;
)SQL");
  Connected c;
  connect(c, kDisable);
  Host host;
  for (const char* source : {"t", "v"}) {
    SCOPED_TRACE(source);
    ZeqPgAnalysis analysis;
    ASSERT_EQ(pg_analyze_impl(c.connection, "numn", source, nullptr, &analysis), 0) << c.connection->message;
    // The view's columns are texts to the server, so they are set to the number type by hand; the
    // table's get the same setting.
    for (uint32_t i = 1; i < analysis.spec_count; ++i) analysis.specs[i].type = 1;
    // The data holds NaN, which a number column cannot take. Policy 2 turns it into a none from
    // both sources instead of stopping.
    ZeqPgImportOptions options = creating(2);
    ZeqImportReport report;
    ASSERT_EQ(import(host, c.connection, "numn", source, source, &options, &report, analysis.specs,
                     static_cast<int32_t>(analysis.spec_count)),
              0)
        << report.message;
    EXPECT_EQ(report.rows_written, 20002u);
  }
  const std::vector<Row> texts = host.rows("from v sort [n asc] show [n a b c d e f g h u]");
  ASSERT_EQ(texts.size(), 20002u);
  expect_same_rows(host.rows("from t sort [n asc] show [n a b c d e f g h u]"), texts);
  // Both read the same numbers, not the same failures: most cells hold one.
  size_t numbers = 0;
  // Two sides that failed alike would also compare as equal, so the filled cells are counted:
  // 20,002 rows of 10 columns make 200,020, and more than 150,000 of them must hold a value.
  for (const Row& row : texts) {
    for (const Cell& cell : row) numbers += cell && !cell->empty() ? 1 : 0;
  }
  EXPECT_GT(numbers, 150000u);
}

TEST_F(PgImport, AMissingTableFailsWithTheServersWordsAndImportsNothing) {
  Connected c;
  connect(c, kDisable);
  ZeqPgAnalysis a;
  // Analysis leaves its error text on the connection, while the import further down reports
  // through the target database.
  EXPECT_EQ(pg_analyze_impl(c.connection, "public", "no_such_table", nullptr, &a), -11301);
  EXPECT_NE(std::string(c.connection->message).find("no_such_table"), std::string::npos) << c.connection->message;
  EXPECT_NE(std::string(c.connection->message).find("42P01"), std::string::npos) << c.connection->message;
  Host host;
  ZeqPgImportOptions options = creating();
  ZeqImportReport report;
  EXPECT_EQ(import(host, c.connection, "public", "no_such_table", "t", &options, &report), -11301);
  EXPECT_NE(std::string(zeq_last_error_message(host.db)).find("42P01"), std::string::npos);
  // The options allowed creating the target, yet a source that cannot be read must leave no empty
  // table behind.
  EXPECT_EQ(zeq_dsl_open(host.db, "from t", 6), nullptr);
  // Nothing else went wrong: the connection still answers.
  ZeqPgSchemaList schemas;
  EXPECT_EQ(pg_list_schemas_impl(c.connection, &schemas), 0);
}

// ---- import into an existing table, ids and modes --------------------------------

constexpr const char* kIds = R"SQL(
DROP SCHEMA IF EXISTS ids CASCADE;
CREATE SCHEMA ids;
CREATE TABLE ids.good (id int8, name text);
INSERT INTO ids.good SELECT g, 'n' || g FROM generate_series(1, 300) g;
CREATE TABLE ids.zero (id int4, name text);
INSERT INTO ids.zero VALUES (0, 'zero'), (5, 'five');
CREATE TABLE ids.texty (id text, name text);
INSERT INTO ids.texty VALUES ('a', 'x'), ('b', 'y');
CREATE TABLE ids.empty (a int, b text);
GRANT USAGE ON SCHEMA ids TO zeq_scram;
GRANT SELECT ON ALL TABLES IN SCHEMA ids TO zeq_scram;
)SQL";

TEST_F(PgImport, ExistingTargetsAppendAndIdsFollowTheirValues) {
  sql(kIds);
  Connected c;
  connect(c, kDisable);
  Host host;
  ZeqImportReport report;
  ZeqPgImportOptions options = creating();
  // Usable ids are kept as the rows' ids.
  ASSERT_EQ(import(host, c.connection, "ids", "good", "good", &options, &report), 0) << report.message;
  EXPECT_EQ(report.rows_written, 300u);
  ASSERT_EQ(host.rows("from good where [id = 300] show [name]").size(), 1u);
  // The row found by id 300 is the one that had id 300 in the source, so the ids were taken over
  // and not numbered anew.
  EXPECT_EQ(*host.rows("from good where [id = 300] show [name]")[0][0], "n300");

  // Mode 3 skips every row whose id exists.
  ZeqPgImportOptions skip{};
  // The same 300 rows are sent a second time: all are read, all are skipped and none is written.
  // Creating is not allowed here, which is fine because the target exists by now.
  skip.mode = 3;
  ASSERT_EQ(import(host, c.connection, "ids", "good", "good", &skip, &report), 0) << report.message;
  EXPECT_EQ(report.rows_read, 300u);
  EXPECT_EQ(report.rows_skipped, 300u);
  EXPECT_EQ(report.rows_written, 0u);

  // Without options the target must exist; must-be-new refuses one that does.
  EXPECT_EQ(import(host, c.connection, "ids", "good", "absent", nullptr, &report), -11301);
  EXPECT_STREQ(zeq_last_error_message(host.db), "pg import: target table does not exist");
  ZeqPgImportOptions fresh = creating();
  // The options still allow creating a table, but an existing target has to be refused all the
  // same.
  fresh.must_be_new = 1;
  EXPECT_EQ(import(host, c.connection, "ids", "good", "good", &fresh, &report), -10003);
  EXPECT_STREQ(zeq_last_error_message(host.db), "pg import: target table already exists");
  ZeqPgImportOptions bad_mode = creating();
  // A mode the import does not know is an argument error and must not fall back to another mode.
  bad_mode.mode = 4;
  EXPECT_EQ(import(host, c.connection, "ids", "good", "good", &bad_mode, &report), -10001);

  // A zero or a text id cannot be a row id: the column becomes id_ and the
  // table numbers its rows itself.
  for (const char* source : {"zero", "texty"}) {
    SCOPED_TRACE(source);
    ASSERT_EQ(import(host, c.connection, "ids", source, source, &options, &report), 0) << report.message;
    EXPECT_EQ(report.rows_written, 2u);
    // For the table zero the source ids were 0 and 5; the rows are numbered 1 and 2 instead, and
    // the source values move to id_.
    const auto rows = host.rows(std::string("from ") + source + " sort [id asc] show [id id_ name]");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0][0], "1");
    EXPECT_EQ(*rows[1][0], "2");
  }

  // An empty source creates the target and commits no rows.
  ASSERT_EQ(import(host, c.connection, "ids", "empty", "empty", &options, &report), 0) << report.message;
  EXPECT_EQ(report.rows_read, 0u);
  // rows() fails the test when a query cannot be opened, so an empty answer here also shows that
  // the target was created.
  EXPECT_TRUE(host.rows("from empty").empty());
  EXPECT_EQ(c.connection->last_error, 0);
}

TEST_F(PgImport, ValuesTheTargetCannotTakeFollowTheBadValuePolicy) {
  sql(R"SQL(
DROP SCHEMA IF EXISTS bad CASCADE;
CREATE SCHEMA bad;
CREATE TABLE bad.big (t text);
INSERT INTO bad.big VALUES ('short'), (repeat('x', 2000));
CREATE TABLE bad.nan (n numeric);
INSERT INTO bad.nan VALUES (1.5), ('NaN');
CREATE TABLE bad.infinite (n numeric);
INSERT INTO bad.infinite VALUES ('-Infinity');
CREATE TABLE bad.wide (n numeric);
INSERT INTO bad.wide VALUES (12345678901234567890.5);
CREATE TABLE bad.forever (ts timestamp);
INSERT INTO bad.forever VALUES ('2020-01-01'), ('infinity'), ('2021-01-01 10:00:00');
GRANT USAGE ON SCHEMA bad TO zeq_scram;
GRANT SELECT ON ALL TABLES IN SCHEMA bad TO zeq_scram;
)SQL");
  Connected c;
  connect(c, kDisable);
  // `row` is the failing row counted from 1, and `message` is the start of the expected text.
  struct Case {
    const char* table;
    int64_t row;
    const char* message;
  };
  // One case for each way a value can fail: a text of 2000 bytes against a limit of 1024, two
  // numerics that are no finite number, one with more digits than the target takes, and an
  // infinite timestamp.
  const std::vector<Case> cases = {
      {"big", 2,
       "pg import: value in column \"t\" is 2000 bytes, over the 1024-byte Text limit \xE2\x80\x94 import stopped "
       "(shorten the source value, or exclude this column)"},
      {"nan", 2, "pg import: could not coerce \"NaN\" in column \"n\""},
      {"infinite", 1, "pg import: could not coerce \"-Infinity\" in column \"n\""},
      {"wide", 1, "pg import: \"12345678901234567890.5\" in column \"n\""},
      {"forever", 2,
       "pg import: a value in column \"ts\" cannot be read (an infinite date or timestamp, or past its type's range) "
       "- import stopped (load the column as text: zeq import --type ts=text)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    Host host;
    ZeqPgImportOptions options = creating();
    ZeqImportReport report;
    // Each failing import costs its connection, so every case brings its own; c stays whole for
    // the policies below.
    Connected each;
    connect(each, kDisable);
    EXPECT_EQ(import(host, each.connection, "bad", k.table, k.table, &options, &report), -11406);
    // In the table nan, 1.5 is row 1 and reads well, and NaN is row 2, so the report says 2.
    EXPECT_EQ(report.error_row, k.row);
    EXPECT_EQ(std::string(report.message).rfind(k.message, 0), 0u) << report.message;
    // Rows before the bad one had been read without trouble, but the target table and those rows
    // are undone together.
    EXPECT_EQ(zeq_dsl_open(host.db, ("from " + std::string(k.table)).c_str(), -1), nullptr);
    // The connection went with the half-read COPY.
    EXPECT_EQ(each.connection->connected, 0);
  }
  // Skipped, or kept as none.
  for (int32_t policy : {1, 2}) {
    SCOPED_TRACE(policy);
    Host host;
    ZeqPgImportOptions options = creating(policy);
    ZeqImportReport report;
    // Both policies run on the same connection: a tolerated value lets the COPY reach its end, so
    // the connection is kept.
    ASSERT_EQ(import(host, c.connection, "bad", "forever", "forever", &options, &report), 0) << report.message;
    EXPECT_EQ(report.rows_read, 3u);
    // Three rows with one infinity: policy 1 writes 2 and skips 1, policy 2 writes all 3.
    EXPECT_EQ(report.rows_written, policy == 1 ? 2u : 3u);
    EXPECT_EQ(report.rows_skipped, policy == 1 ? 1u : 0u);
    const auto rows = host.rows("from forever");
    ASSERT_EQ(rows.size(), policy == 1 ? 2u : 3u);
    // The last source row, which stands behind the bad one: reading went on and the later value
    // did not shift.
    EXPECT_EQ(rows.back()[0], Cell("2021-01-01 10:00:00.000"));
  }
}

TEST_F(PgImport, ZoneCompanionsAndTheEndOfTheDay) {
  sql(R"SQL(
DROP SCHEMA IF EXISTS zones CASCADE;
CREATE SCHEMA zones;
CREATE TABLE zones.t (n int4, tm time, tt timetz, ts timestamptz);
INSERT INTO zones.t VALUES
  (1, '24:00:00', '24:00:00+02', '2024-01-01 00:00:00+02'),
  (2, '23:59:59.999999', '12:34:56.5-05:30', '1999-12-31 23:59:59.999+00'),
  (3, '00:00:00', '00:00:00+00', NULL);
GRANT USAGE ON SCHEMA zones TO zeq_scram;
GRANT SELECT ON zones.t TO zeq_scram;
)SQL");
  Connected c;
  connect(c, kVerifyFull);
  ZeqPgAnalysis a;
  ASSERT_EQ(pg_analyze_impl(c.connection, "zones", "t", nullptr, &a), 0) << c.connection->message;
  // Four table columns, and a companion each for tt and ts.
  ASSERT_EQ(a.spec_count, 6u);
  ASSERT_STREQ(a.specs[3].name, "tt_tz");
  ASSERT_STREQ(a.specs[5].name, "ts_tz");
  // Companions are left out by default, so both are switched on to be imported.
  a.specs[3].include = 1;
  a.specs[5].include = 1;
  Host host;
  // Policy 0 would stop at a bad value, so the success below also shows that 24:00:00 is not taken
  // for one.
  ZeqPgImportOptions options = creating();
  ZeqImportReport report;
  ASSERT_EQ(import(host, c.connection, "zones", "t", "t", &options, &report, a.specs,
                   static_cast<int32_t>(a.spec_count)),
            0)
      << report.message;
  // A time with zone keeps its clock reading and puts the offset into the companion:
  // 12:34:56.5-05:30 gives 12:34:56 and -05:30. A timestamp with zone is moved to UTC instead:
  // midnight at +02 becomes 22:00 of the day before, with UTC as its zone.
  const auto rows = host.rows("from t sort [n asc] show [n tm tt tt_tz ts ts_tz]");
  ASSERT_EQ(rows.size(), 3u);
  // The end of the day is its midnight; times keep whole seconds.
  EXPECT_EQ(show(rows[0]), "[1] [00:00:00] [00:00:00] [+02:00] [2023-12-31 22:00:00.000] [UTC] ");
  // The fraction is cut and not rounded, so 23:59:59.999999 stays on its second and does not turn
  // into midnight.
  EXPECT_EQ(show(rows[1]), "[2] [23:59:59] [12:34:56] [-05:30] [1999-12-31 23:59:59.999] [UTC] ");
  // A missing instant has no zone either.
  EXPECT_EQ(show(rows[2]), "[3] [00:00:00] [00:00:00] [UTC] [] [] ");
}

// ---- failures inside the COPY --------------------------------------------------------

TEST_F(PgImport, AStatementTimeoutDuringTheCopyRollsBackAndDropsTheConnection) {
  // The view sleeps 20 ms at every hundredth row, about 20 seconds over 100,000 rows. This spreads
  // the COPY out, so the timeout strikes after rows have begun to flow.
  sql(R"SQL(
DROP SCHEMA IF EXISTS slow CASCADE;
CREATE SCHEMA slow;
CREATE VIEW slow.v AS SELECT g, pg_sleep(CASE WHEN g % 100 = 0 THEN 0.02 ELSE 0 END)::text AS s
  FROM generate_series(1, 100000) g;
GRANT USAGE ON SCHEMA slow TO zeq_timeout;
GRANT SELECT ON slow.v TO zeq_timeout;
)SQL");
  Connected c;
  connect(c, kDisable, "PG_TIMEOUT_USER", "PG_TIMEOUT_PASSWORD");
  Host host;
  ZeqPgImportOptions options = creating();
  ZeqImportReport report;
  EXPECT_EQ(import(host, c.connection, "slow", "v", "v", &options, &report), -60001);
  const std::string message = zeq_last_error_message(host.db);
  EXPECT_NE(message.find("pg query cancelled"), std::string::npos) << message;
  EXPECT_NE(message.find("57014"), std::string::npos) << message;
  // The report and the database carry the same text, so a caller may read either one.
  EXPECT_EQ(report.message, message);
  // The connection keeps the code as a positive number, where the call returned it negated.
  EXPECT_EQ(c.connection->last_error, 60001);
  // Nothing of it stays, and the half-read COPY took the connection with it.
  EXPECT_EQ(zeq_dsl_open(host.db, "from v", 6), nullptr);
  EXPECT_EQ(c.connection->connected, 0);
  ZeqPgSchemaList schemas;
  // Later calls must fail at once with a clear state error and not try to read what is left of the
  // COPY.
  EXPECT_EQ(pg_list_schemas_impl(c.connection, &schemas), -10007);
  EXPECT_STREQ(c.connection->message, "pg: not connected");
}

// fake_pg_copy_server.py as a child process.
class FakeCopyServer {
 public:
  // The guard matters: pid_ is -1 before start() and after a failed fork, and kill with -1 would
  // signal every process this user may signal. The wait collects the child so that it does not
  // stay as a zombie.
  ~FakeCopyServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Starts the script and returns the port it prints as its first line. The result is 0 when
  // anything fails, so callers must check for that.
  uint16_t start() {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe. Both original descriptors are then closed,
      // so the script holds no other end of it.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string script = std::string(ZEQ_PG_TEST_DIR) + "/fake_pg_copy_server.py";
      execl(ZEQ_PYTHON, ZEQ_PYTHON, script.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the exit handlers and flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    // Without this the parent would hold a write end itself, and a child that died early would
    // never show up as the end of the pipe.
    close(fds[1]);
    out_ = fds[0];
    std::string line;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      char ch = 0;
      // Reads a byte at a time up to the newline and waits at most 15 seconds for each. A timeout,
      // an error or the end of the pipe leaves the loop too; with nothing read, atoi turns the
      // empty line into 0.
      if (poll(&p, 1, 15000) <= 0 || read(out_, &ch, 1) != 1 || ch == '\n') break;
      line += ch;
    }
    return static_cast<uint16_t>(std::atoi(line.c_str()));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(PgImportFake, ACutOrForgedCopyImportsNothingAndDropsTheConnection) {
  FakeCopyServer server;
  const uint16_t port = server.start();
  ASSERT_NE(port, 0);
  struct Case {
    const char* user;
    int32_t result;
    int64_t error_row;
  };
  // The user name picks the script. error_row counts from 1 and names the row at which the import
  // failed: 301 for the cut stream and 11 for the row with wrong fields. The whole copy is the
  // control that shows the same path can succeed.
  for (const Case& k : {Case{"cut", -30006, 301}, Case{"fields", -13201, 11}, Case{"whole", 0, 0}}) {
    SCOPED_TRACE(k.user);
    Connected c;
    pg_connect_into(c, pg_params("127.0.0.1", port, "db", k.user, nullptr, kDisable));
    ASSERT_EQ(c.result, 0) << c.error;
    Host host;
    ZeqPgImportOptions options = creating();
    ZeqImportReport report;
    EXPECT_EQ(import(host, c.connection, "public", "t", "t", &options, &report), k.result) << report.message;
    EXPECT_EQ(report.error_row, k.error_row);
    if (k.result != 0) {
      EXPECT_EQ(zeq_dsl_open(host.db, "from t", 6), nullptr);
      EXPECT_EQ(c.connection->connected, 0);
      // For these two cases the connection holds 30006 and 13201, the negated results.
      EXPECT_EQ(c.connection->last_error, -k.result);
    } else {
      EXPECT_EQ(report.rows_written, 1000u);
      EXPECT_EQ(host.rows("from t where [a = 1000] show [b]")[0][0], Cell("value 1000"));
      // A COPY read to its end leaves the connection open, unlike the two failures above.
      EXPECT_EQ(c.connection->connected, 1);
    }
  }
  // A text that is not UTF-8 is a bad value whatever road the others take.
  struct Policy {
    int32_t policy;
    int32_t result;
    uint64_t written;
  };
  // The source has 1000 rows and row 500 holds the bad text. Policy 0 stops there, policy 1 writes
  // the other 999, and policy 2 writes all 1000.
  for (const Policy& p : {Policy{0, -11406, 0}, Policy{1, 0, 999}, Policy{2, 0, 1000}}) {
    SCOPED_TRACE(p.policy);
    Connected c;
    pg_connect_into(c, pg_params("127.0.0.1", port, "db", "badtext", nullptr, kDisable));
    ASSERT_EQ(c.result, 0) << c.error;
    Host host;
    ZeqPgImportOptions options = creating(p.policy);
    ZeqImportReport report;
    ASSERT_EQ(import(host, c.connection, "public", "t", "t", &options, &report), p.result) << report.message;
    if (p.result != 0) {
      EXPECT_EQ(report.error_row, 500);
      // The import was undone, so there is no target to query.
      continue;
    }
    EXPECT_EQ(report.rows_written, p.written);
    // The row right after the bad one holds a valid two-byte character, which must arrive
    // unchanged.
    EXPECT_EQ(host.rows("from t where [a = 501] show [b]")[0][0], Cell("ok \xC3\xA9"));
    const std::vector<Row> bad = host.rows("from t where [a = 500] show [b]");
    if (p.policy == 1) {
      EXPECT_TRUE(bad.empty());
    } else {
      // Policy 2 keeps the row itself and loses just the text, so the query finds it with a none.
      ASSERT_EQ(bad.size(), 1u);
      EXPECT_EQ(bad[0][0], std::nullopt);
    }
  }
  // A server that reads backslashes as escapes gets no name that holds one.
  Connected c;
  pg_connect_into(c, pg_params("127.0.0.1", port, "db", "scs_off", nullptr, kDisable));
  ASSERT_EQ(c.result, 0) << c.error;
  Host host;
  ZeqPgImportOptions options = creating();
  ZeqImportReport report;
  // Doubling the quote is not enough on such a server. In the literal 't\''; the \' reads as an
  // escaped quote and the next quote ends the text, so the rest of the name would run as SQL. The
  // name is refused instead.
  EXPECT_EQ(import(host, c.connection, "public", "t\\'; drop table x; --", "t", &options, &report), -10001);
  EXPECT_NE(std::string(zeq_last_error_message(host.db)).find("standard_conforming_strings=off"), std::string::npos)
      << zeq_last_error_message(host.db);
  ZeqPgAnalysis analysis;
  // Analysis and listing put names into their queries too, so they have to refuse a backslash in
  // the same way.
  EXPECT_EQ(pg_analyze_impl(c.connection, "sch\\ema", "t", nullptr, &analysis), -10001);
  auto tables = std::make_unique<ZeqPgTableList>();
  EXPECT_EQ(pg_list_tables_impl(c.connection, "a\\b", tables.get()), -10001);
  // A refused name is an argument error and costs no connection; the import below then succeeds on
  // the same one with a plain name.
  EXPECT_EQ(c.connection->connected, 1);
  EXPECT_EQ(import(host, c.connection, "public", "t", "t", &options, &report), 0) << report.message;
}

}  // namespace
}  // namespace zeq
