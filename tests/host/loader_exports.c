/* The loader exports as a host calls them through libzeq.so: the name
 * legaliser, the column-spec layout check with its message, the shells'
 * null checks (no message) against the bodies' (a message), the report
 * reset, each call run as one host operation, and the Postgres connection
 * texts. The format readers and writers answer -80001 naming what is
 * missing until they are built. Returns 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static const char* kLayout =
    "the column specs are of another layout: rebuild the host against this zeq_loader.h (ZEQ_LOADER_SPEC_VERSION)";

static void legalise(void) {
  struct {
    const char* in;
    const char* out;
    int32_t result;
  } cases[] = {
      {"\xd0\xa6\xd0\xb5\xd0\xbd\xd0\xb0 \xd0\xb7\xd0\xb0 \xd1\x88\xd1\x82.", "tsena_za_sht", 1},
      {"2023 Sales", "c2023_Sales", 1},
      {"first-name", "first-name", 0},
      {"", "col1", 1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char buf[65];
    strcpy(buf, cases[i].in);
    CHECK(zeq_loader_legalize_name(buf, sizeof buf) == cases[i].result);
    CHECK(strcmp(buf, cases[i].out) == 0);
  }
  char seven[7] = "a b c";
  CHECK(zeq_loader_legalize_name(seven, 7) == -10001);
  CHECK(strcmp(seven, "a b c") == 0);
  CHECK(zeq_loader_legalize_name(NULL, 64) == -10001);
  char eight[8 + 16];
  memset(eight, 'Z', sizeof eight);
  memcpy(eight, "a long name, twenty", 20);
  CHECK(zeq_loader_legalize_name(eight, 8) == 1);
  CHECK(strlen(eight) <= 7);
  CHECK(eight[8] == 'a'); /* nothing past the capacity */
}

static void spec_layout(ZeqDb* db) {
  ZeqColumnSpec specs[2];
  memset(specs, 0, sizeof specs);
  specs[0].version = 1;
  specs[1].version = ZEQ_LOADER_SPEC_VERSION;
  ZeqImportReport report;
  memset(&report, 0x5A, sizeof report);
  const uint64_t op_before = zeq_current_op(db);
  CHECK(zeq_csv_import(db, "x.csv", "t", specs, 2, NULL, &report) == -80002);
  CHECK(zeq_last_error(db) == 80002);
  CHECK(strcmp(zeq_last_error_message(db), kLayout) == 0);
  CHECK(strlen(kLayout) == 108);
  CHECK(report.rows_read == 0x5A5A5A5A5A5A5A5Aull); /* the report is not reset */
  CHECK(zeq_current_op(db) == op_before);           /* nor an operation begun */
  CHECK(zeq_ndjson_import(db, "x", "t", specs, 1, NULL, NULL) == -80002);
  CHECK(zeq_xlsx_import(db, "x", "t", specs, 1, NULL, NULL) == -80002);
  CHECK(zeq_sqlite_import(db, "x", "s", "t", specs, 1, NULL, NULL) == -80002);
  CHECK(zeq_pg_import(db, NULL, "public", "s", "t", specs, 1, NULL, NULL) == -80002);
  CHECK(strcmp(zeq_last_error_message(db), kLayout) == 0);

  /* Only the first spec is looked at; no specs or a count of 0 skip the check. */
  specs[0].version = ZEQ_LOADER_SPEC_VERSION;
  specs[1].version = 7;
  CHECK(zeq_csv_import(db, "x.csv", "t", specs, 2, NULL, &report) == -10010);
  CHECK(report.rows_read == 0 && report.error_row == 0 && report.error_column == -1);
  CHECK(strcmp(zeq_last_error_message(db), "csv import: no such file: x.csv") == 0);
  /* Inside a host operation the import nests: the operation goes on. */
  const uint64_t outer = zeq_op_begin(db);
  CHECK(zeq_csv_import(db, "x.csv", "t", specs, 2, NULL, &report) == -10010);
  CHECK(zeq_current_op(db) == outer);
  zeq_op_end(db);
  CHECK(zeq_current_op(db) == 0);
  specs[0].version = 1;
  CHECK(zeq_csv_import(db, "x.csv", "t", specs, 0, NULL, NULL) == -10010);
  CHECK(strcmp(zeq_last_error_message(db), "csv analyze: no such file: x.csv") == 0);
  CHECK(zeq_csv_import(db, "x.csv", "t", NULL, 3, NULL, NULL) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "csv import: no column specs") == 0);
}

static void null_checks(ZeqDb* db) {
  ZeqImportReport report;
  CHECK(zeq_csv_import(db, "x.csv", NULL, NULL, 0, NULL, &report) == -10001);
  CHECK(zeq_last_error(db) == 10001);
  CHECK(zeq_last_error_has_message(db) == 0);
  CHECK(zeq_csv_import(db, NULL, "t", NULL, 0, NULL, &report) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "csv import: path/target is null") == 0);
  CHECK(report.error_column == -1);
  CHECK(zeq_sqlite_list_tables(db, NULL, NULL) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "sqlite list: path/out is null") == 0);
  CHECK(zeq_ndjson_analyze(db, "x", NULL, NULL) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "ndjson analyze: path/out is null") == 0);
  CHECK(zeq_xlsx_analyze(db, NULL, NULL, NULL) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "xlsx analyze: path/out is null") == 0);
  CHECK(zeq_dir_export(db, NULL, 0, "", NULL, NULL) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "dir export: folder is null") == 0);
  CHECK(zeq_sqlite_import(db, NULL, "s", "t", NULL, 0, NULL, NULL) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "sqlite import: path/source/target is null") == 0);
  CHECK(zeq_zeq_import(db, "a.zeq", "s", NULL, NULL, NULL) == -10001);
  CHECK(zeq_last_error_has_message(db) == 0);
  CHECK(zeq_csv_import(NULL, "x", "t", NULL, 0, NULL, NULL) == -10001);

  /* The format work that is missing names itself. */
  CHECK(zeq_xlsx_export(db, NULL, 0, NULL, NULL, NULL) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "xlsx export: path is null") == 0);
  /* An analysis that fails leaves its record cleared. */
  static unsigned char analysis[22440];
  memset(analysis, 0x77, sizeof analysis);
  CHECK(zeq_xlsx_analyze(db, "no-such.xlsx", NULL, analysis) < 0);
  CHECK(analysis[0] == 0 && analysis[sizeof analysis - 1] == 0);
}

static void pg_texts(void) {
  char buf[32];
  CHECK(zeq_pg_last_error(NULL, buf, sizeof buf) == -10001);
  CHECK(strcmp(buf, "pg: null connection handle") == 0);
  char five[5];
  CHECK(zeq_pg_last_error(NULL, five, 5) == -10001);
  CHECK(strcmp(five, "pg: ") == 0);
  char one[1] = {'x'};
  CHECK(zeq_pg_last_error(NULL, one, 1) == -10001);
  CHECK(one[0] == 0);
  CHECK(zeq_pg_last_error(NULL, NULL, 8) == -10001);
  CHECK(zeq_pg_server_version(NULL, buf, sizeof buf) == -10001);
  CHECK(zeq_pg_list_schemas(NULL, buf) == -10001);
  CHECK(zeq_pg_list_tables(NULL, "public", buf) == -10001);
  CHECK(zeq_pg_analyze(NULL, "public", "t", NULL, buf) == -10001);
  ZeqPgConnection* connection = (ZeqPgConnection*)&buf;
  char error[64];
  ZeqPgConnectParams params = {2, "localhost", 0, "d", "u", NULL, 1, 0, NULL};
  CHECK(zeq_pg_connect(&params, &connection, error, sizeof error) == -80002);
  CHECK(connection == NULL);
  CHECK(strcmp(error, "pg connect: unsupported params version") == 0);
  CHECK(zeq_pg_connect(&params, &connection, error, 4) == -80002);
  CHECK(strcmp(error, "pg ") == 0);
  zeq_pg_disconnect(NULL);
}

int main(void) {
  legalise();
  pg_texts();
  char dir[256];
  CHECK(host_fresh_dir(dir, sizeof dir, "loader"));
  char path[512];
  snprintf(path, sizeof path, "%s/loader.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db != NULL) {
    spec_layout(db);
    null_checks(db);
    /* A successful call after a failed one leaves the earlier message readable. */
    CHECK(exec(db, "table/create t [a: text]") >= 0);
    zeq_close(db);
  }
  host_remove_dir(dir);
  return host_exit_status();
}
