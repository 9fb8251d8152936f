/* The Postgres catalog and import exports as a host calls them through
 * libzeq.so, against the throw-away cluster of the test fixture (its state
 * file named by ZEQ_PG_CLUSTER_STATE): the tables of a schema, the analysis
 * of one, its import into a new table and the rows read back, the argument
 * and layout refusals, and a cancel from the progress callback that rolls
 * back and drops the connection. Exits 77 (skipped) when PostgreSQL is
 * absent, except in CI. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

/* Up to 24 lines of the form KEY=value. Static storage starts as zeros, so rows the file does not
   fill are empty strings and match no key. */
static char state[24][512];

/* Answers an empty string for a missing key, so the callers can hand the result straight to atoi,
   strcmp or a %s. The test for the equals sign keeps a key from matching a longer one that starts
   with it. */
static const char* value_of(const char* key) {
  size_t key_length = strlen(key);
  for (int i = 0; i < 24; ++i) {
    if (strncmp(state[i], key, key_length) == 0 && state[i][key_length] == '=') return state[i] + key_length + 1;
  }
  return "";
}

/* Answers 1 only when the file was read and PG_ABSENT is exactly 0; an unset variable, a missing
   file or a missing key all give 0. The pointers from value_of point into state, so it must not be
   read again while they are in use. */
static int read_state(void) {
  const char* path = getenv("ZEQ_PG_CLUSTER_STATE");
  FILE* f = path == NULL ? NULL : fopen(path, "r");
  if (f == NULL) return 0;
  for (int i = 0; i < 24 && fgets(state[i], sizeof state[i], f) != NULL; ++i) state[i][strcspn(state[i], "\n")] = 0;
  fclose(f);
  return strcmp(value_of("PG_ABSENT"), "0") == 0;
}

/* Runs the statements as the postgres user and answers the status from system, 0 on success. The
   SQL sits inside double quotes in a shell command, so it must hold no double quote, dollar sign
   or backtick, and the whole command must fit in 2048 bytes. */
static int psql(const char* sql) {
  char command[2048];
  snprintf(command, sizeof command, "psql -X -q -v ON_ERROR_STOP=1 -h '%s' -p %s -U postgres -d %s -c \"%s\"",
           value_of("PG_SOCKET_DIR"), value_of("PG_PORT"), value_of("PG_DATABASE"), sql);
  return system(command);
}

/* Answers NULL after printing the reason when the connection fails; otherwise the caller has to
   disconnect it. */
static ZeqPgConnection* connect_scram(void) {
  ZeqPgConnectParams params;
  memset(&params, 0, sizeof params);
  params.version = 1;
  params.host = "localhost";
  params.port = (uint16_t)atoi(value_of("PG_PORT"));
  params.database = value_of("PG_DATABASE");
  params.user = value_of("PG_SCRAM_USER");
  params.password = value_of("PG_SCRAM_PASSWORD");
  params.sslmode = 2;
  params.connect_timeout_ms = 20000;
  ZeqPgConnection* connection = NULL;
  char error[256];
  CHECK(zeq_pg_connect(&params, &connection, error, sizeof error) == 0);
  if (connection == NULL) fprintf(stderr, "connect: %s\n", error);
  return connection;
}

/* A return value of 0 asks the import to stop. The progress count is stored through user, so main
   can see how far the import had come. */
static int stop_at_first_report(void* user, const char* stage, uint64_t done, uint64_t total) {
  (void)total;
  CHECK(strcmp(stage, "pg_import") == 0);
  *(uint64_t*)user = done;
  return 0;
}

int main(void) {
  if (!read_state()) {
    fprintf(stderr, "PostgreSQL 15 is not installed (Debian package postgresql-15)\n");
    return getenv("CI") != NULL ? 1 : 77;
  }
  /* Row g holds the name n followed by g, the price g * 0.25 and a time g minutes after midnight,
     so expected values follow from the id. The schema is dropped first to allow repeated runs,
     ANALYZE supplies the row estimate checked below, and the grants are needed because the import
     connects as zeq_scram and not as the owner. */
  CHECK(psql("DROP SCHEMA IF EXISTS hostpg CASCADE; CREATE SCHEMA hostpg;"
             " CREATE TABLE hostpg.items (id int8 PRIMARY KEY, name text NOT NULL, price numeric(8,2),"
             " seen timestamptz, data bytea);"
             " INSERT INTO hostpg.items SELECT g, 'n' || g, g * 0.25, '2024-01-01 00:00:00+00'::timestamptz"
             " + g * interval '1 minute', 'ab' FROM generate_series(1, 1000) g;"
             " ANALYZE hostpg.items; GRANT USAGE ON SCHEMA hostpg TO zeq_scram;"
             " GRANT SELECT ON hostpg.items TO zeq_scram;") == 0);
  ZeqPgConnection* connection = connect_scram();
  if (connection == NULL) return host_exit_status();

  ZeqPgTableList* tables = calloc(1, sizeof *tables);
  CHECK(zeq_pg_list_tables(connection, "hostpg", tables) == 0);
  CHECK(tables->count == 1);
  CHECK(strcmp(tables->names[0], "items") == 0);
  CHECK(tables->kinds[0] == 'r');
  CHECK(tables->row_estimates[0] == 1000);
  CHECK(zeq_pg_list_tables(NULL, "hostpg", tables) == -10001);
  CHECK(zeq_pg_list_tables(connection, NULL, tables) == -10001);
  free(tables);

  ZeqPgAnalysis analysis;
  CHECK(zeq_pg_analyze(connection, "hostpg", "items", NULL, &analysis) == 0);
  /* Five source columns give six specs, since seen yields both seen and seen_tz. This shifts data
     from index 4 to index 5. */
  CHECK(analysis.spec_count == 6);
  CHECK(analysis.row_estimate == 1000);
  CHECK(strcmp(analysis.specs[0].name, "id") == 0 && analysis.specs[0].type == 1 && analysis.specs[0].unique == 1);
  CHECK(strcmp(analysis.specs[1].name, "name") == 0 && analysis.specs[1].required == 1);
  CHECK(strcmp(analysis.specs[3].name, "seen") == 0 && analysis.specs[3].type == 11);
  CHECK(strcmp(analysis.specs[4].name, "seen_tz") == 0 && analysis.specs[4].include == 0);
  /* The specs for seen_tz and data are listed but switched off, so a caller has to turn them on. */
  CHECK(strcmp(analysis.specs[5].name, "data") == 0 && analysis.specs[5].include == 0);
  CHECK(strcmp(analysis.samples[1], "n1") == 0);
  CHECK(strcmp(analysis.source_types[2], "numeric(8,2)") == 0);
  CHECK(zeq_pg_analyze(connection, "hostpg", NULL, NULL, &analysis) == -10001);
  CHECK(zeq_pg_analyze(connection, "hostpg", "missing", NULL, &analysis) == -11301);
  /* The call answers the code as a negative number, and the connection keeps it as a positive one. */
  CHECK(zeq_pg_last_error(connection, NULL, 0) == 11301);

  char path[512];
  /* The process id keeps runs at the same time apart, and the remove clears a file left by an
     earlier process with the same id. */
  snprintf(path, sizeof path, "/tmp/zeq_host_pg_import_%d.zeq", (int)getpid());
  remove(path);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  ZeqPgImportOptions options;
  memset(&options, 0, sizeof options);
  options.create_if_missing = 1;
  ZeqImportReport report;
  CHECK(zeq_pg_import(db, connection, "hostpg", "items", "items", NULL, 0, &options, &report) == 0);
  CHECK(report.rows_read == 1000 && report.rows_written == 1000 && report.error_column == -1);
  /* A successful import clears the 11301 left by the failed analysis above. */
  CHECK(zeq_pg_last_error(connection, NULL, 0) == 0);
  ZeqResult* result = zeq_dsl_open(db, "from items where [id = 1000] show [name price seen]", -1);
  CHECK(result != NULL);
  if (result != NULL) {
    CHECK(zeq_result_next(result) == 1);
    char text[64];
    int32_t st = 0;
    CHECK(zeq_result_get_text(result, 0, text, sizeof text, &st) >= 0 && strcmp(text, "n1000") == 0);
    /* 1000 * 0.25 is 250, shown without the two decimals of the source type. */
    CHECK(zeq_result_get_text(result, 1, text, sizeof text, &st) >= 0 && strcmp(text, "250") == 0);
    /* 1000 minutes are 16 hours and 40 minutes after midnight. */
    CHECK(zeq_result_get_text(result, 2, text, sizeof text, &st) >= 0 && strcmp(text, "2024-01-01 16:40:00.000") == 0);
    zeq_result_close(result);
  }

  /* Refusals: a null table, specs of another layout. */
  CHECK(zeq_pg_import(db, connection, "hostpg", NULL, "x", NULL, 0, &options, &report) == -10001);
  /* A copy of a valid spec with nothing but its version changed, so the refusal can come from the
     layout alone. */
  ZeqColumnSpec old = analysis.specs[0];
  old.version = 1;
  CHECK(zeq_pg_import(db, connection, "hostpg", "items", "x", &old, 1, &options, &report) == -80002);

  /* A cancel at the first progress report rolls back and drops the connection. */
  uint64_t seen_done = 0;
  options.progress = stop_at_first_report;
  options.progress_user = &seen_done;
  CHECK(zeq_pg_import(db, connection, "hostpg", "items", "again", NULL, 0, &options, &report) == -60001);
  /* The first report arrives after 256 of the 1000 rows, so there is written work to roll back. */
  CHECK(seen_done == 256);
  /* The rollback takes the new table with it, not just its rows. */
  CHECK(zeq_dsl_open(db, "from again", -1) == NULL);
  CHECK(zeq_pg_last_error(connection, NULL, 0) == 60001);
  ZeqPgSchemaList schemas;
  /* The dropped connection refuses further calls, yet its handle still answered the last error
     above and still has to be released with zeq_pg_disconnect. */
  CHECK(zeq_pg_list_schemas(connection, &schemas) == -10007);

  zeq_close(db);
  remove(path);
  zeq_pg_disconnect(connection);
  return host_exit_status();
}
