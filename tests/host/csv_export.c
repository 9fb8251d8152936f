/* CSV export as a host calls it through libzeq.so: the typed options and
 * report records, the bytes of the file for the default and a chosen
 * dialect, the report's counts, a progress callback that stops the export
 * and leaves no file, and the refusals with their messages. Returns 0 when
 * every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "host_support.h"
#include "zeq.h"

/* Returns (size_t)-1 when the file can't be opened, so that an empty file, which gives 0, stays
   distinct. At most capacity - 1 bytes are read because the last one is kept for the zero that
   strcmp needs; capacity must be at least 1. */
static size_t read_file(const char* path, char* out, size_t capacity) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return (size_t)-1;
  size_t n = fread(out, 1, capacity - 1, f);
  fclose(f);
  out[n] = 0;
  return n;
}

static int file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Returning 0 asks the export to stop. The table exported with it has 600 rows, so a first call at
   256 comes well before the end, and the call count shows whether the export really stopped there. */
static int32_t stop_at_first(void* user, const char* stage, uint64_t done, uint64_t total) {
  (void)total;
  int* calls = (int*)user;
  ++*calls;
  CHECK(strcmp(stage, "csv_export") == 0);
  CHECK(done == 256);
  return 0;
}

int main(void) {
  CHECK(sizeof(ZeqCsvExportReport) == 336);
  char dir[256], db_path[512], out[512];
  if (!host_fresh_dir(dir, sizeof dir, "csv_export")) return 1;
  snprintf(db_path, sizeof db_path, "%s/db.zeq", dir);
  snprintf(out, sizeof out, "%s/out.csv", dir);
  ZeqDb* db = zeq_create(db_path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create people [id: number [autoincrement] name: text born: date score: number]") >= 0);
  CHECK(exec(db,
             "insert people [[name: \"Ada \\\"the first\\\"\" born: 1815-12-10 score: 9.5] "
             "[name: \"Grace, Admiral\" born: 1906-12-09 score: none] [name: \"Zo\xc3\xab\" score: -1]]") >= 0);

  ZeqCsvExportReport report;
  /* Filled with 0x7F first, so the zeros checked below in hex_fallbacks and message must have been
     written by the export. */
  memset(&report, 0x7F, sizeof report);
  char bytes[4096];
  CHECK(zeq_csv_export(db, "people", out, NULL, &report) == 0);
  CHECK(report.rows_written == 3);
  CHECK(report.hex_fallbacks == 0);
  CHECK(report.message[0] == 0);
  CHECK(read_file(out, bytes, sizeof bytes) != (size_t)-1);
  CHECK(strcmp(bytes,
               "id,name,born,score\n"
               "1,\"Ada \"\"the first\"\"\",1815-12-10,9.5\n"
               "2,\"Grace, Admiral\",1906-12-09,\n"
               "3,Zo\xc3\xab,,-1\n") == 0);

  ZeqCsvExportOptions options;
  /* Zeroing also leaves header at 0, which is why the expected text below starts with row 1 and
     not with the column names. */
  memset(&options, 0, sizeof options);
  options.version = 1;
  options.delimiter = '\t';
  /* With a tab between fields and an apostrophe as the quote, the double quotes and the comma in
     the names are ordinary characters, so those names are expected without quoting. */
  options.quote = '\'';
  options.crlf = 1;
  options.none_text = "NULL";
  CHECK(zeq_csv_export(db, "people", out, &options, &report) == 0);
  CHECK(read_file(out, bytes, sizeof bytes) != (size_t)-1);
  CHECK(strcmp(bytes,
               "1\tAda \"the first\"\t1815-12-10\t9.5\r\n"
               "2\tGrace, Admiral\t1906-12-09\tNULL\r\n"
               "3\tZo\xc3\xab\t\t-1\r\n") == 0); /* a cell never written is empty, not none */

  /* A cancel from the progress callback: 60001 and no file. */
  CHECK(exec(db, "table/create many [n: number]") >= 0);
  /* Each row takes at most 9 bytes, as in "[n: 599] ", so 64 per row keep at below the size and
     sizeof insert - at can't wrap. */
  char insert[64 * 600 + 64];
  size_t at = (size_t)snprintf(insert, sizeof insert, "insert many [");
  for (int i = 0; i < 600; ++i) at += (size_t)snprintf(insert + at, sizeof insert - at, "[n: %d] ", i);
  snprintf(insert + at, sizeof insert - at, "]");
  CHECK(exec(db, insert) >= 0);
  int calls = 0;
  memset(&options, 0, sizeof options);
  options.header = 1;
  options.progress = stop_at_first;
  options.progress_user = &calls;
  CHECK(zeq_csv_export(db, "many", out, &options, &report) == -60001);
  CHECK(calls == 1);
  CHECK(strcmp(report.message, "csv export: cancelled") == 0);
  CHECK(strcmp(zeq_last_error_message(db), "csv export: cancelled") == 0);
  /* The people export above left a file at this same path, so the check also shows that a
     cancelled export doesn't leave the earlier file there. */
  CHECK(!file_exists(out));

  /* Refusals. */
  CHECK(zeq_view_create(db, "view_people", "from people") == 0);
  /* A view is not taken as a table, even though its name exists. */
  CHECK(zeq_csv_export(db, "view_people", out, NULL, &report) == -11301);
  CHECK(strcmp(report.message, "csv export: table not found") == 0);
  CHECK(zeq_csv_export(db, "people", NULL, NULL, &report) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "csv export: table/path is null") == 0);
  CHECK(zeq_csv_export(db, NULL, out, NULL, NULL) == -10001);
  CHECK(zeq_csv_export(NULL, "people", out, NULL, NULL) == -10001);
  memset(&options, 0, sizeof options);
  options.encoding = 9;
  CHECK(zeq_csv_export(db, "people", out, &options, &report) == -10001);
  CHECK(strcmp(report.message, "csv export: unsupported encoding") == 0);
  /* The cancelled export left nothing at the path, so a file here would have come from one of the
     refused calls. */
  CHECK(!file_exists(out));

  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
