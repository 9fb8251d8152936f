/* CSV files through libzeq.so as a host reads them: a file is analysed, its
 * proposed specs edited and handed to the import, the new table queried; a
 * second import under a key-conflict policy updates and adds rows; a file
 * with broken quoting is refused with its row and nothing lands. Returns 0
 * when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static char dir[512];

static int write_text(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 0;
  const size_t n = strlen(text);
  const int ok = fwrite(text, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

static int64_t count_rows(ZeqDb* db, const char* query) {
  ZeqResult* r = zeq_dsl_open(db, query, -1);
  if (r == NULL) return -1;
  int64_t n = 0;
  while (zeq_result_next(r) == 1) ++n;
  zeq_result_close(r);
  return n;
}

static void text_at(ZeqDb* db, const char* query, char* out, int32_t capacity) {
  out[0] = 0;
  ZeqResult* r = zeq_dsl_open(db, query, -1);
  if (r == NULL) return;
  int32_t state = 0;
  if (zeq_result_next(r) == 1) zeq_result_get_text(r, 0, out, capacity, &state);
  zeq_result_close(r);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "csv_files")) return 1;
  char path[600], csv[600], update[600], broken[600];
  snprintf(path, sizeof path, "%s/target.zeq", dir);
  snprintf(csv, sizeof csv, "%s/people.csv", dir);
  snprintf(update, sizeof update, "%s/update.csv", dir);
  snprintf(broken, sizeof broken, "%s/broken.csv", dir);
  CHECK(write_text(csv,
                   "code;name;joined;score\r\n"
                   "a1;\"Lovelace; Ada\";2024-01-02;10.5\r\n"
                   "b2;\"Hopper \"\"Amazing\"\" Grace\";2024-02-03;7\r\n"
                   "c3;Turing;2024-03-04;\r\n"));
  CHECK(write_text(update, "code;score\nb2;99\nd4;1\n"));
  CHECK(write_text(broken, "code;score\nz9;1\n\"oops\"x;2\n"));
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();

  ZeqCsvAnalysis* analysis = malloc(sizeof *analysis);
  CHECK(sizeof *analysis == 18400);
  CHECK(zeq_csv_analyze(db, csv, NULL, analysis) == 0);
  CHECK(analysis->encoding == 1 && analysis->delimiter == ';' && analysis->has_header == 1);
  CHECK(analysis->row_estimate == 3 && analysis->column_count == 4);
  CHECK(strcmp(analysis->columns[1].name, "name") == 0 && analysis->columns[1].type == 5);
  CHECK(analysis->columns[2].type == 8 && analysis->columns[3].type == 1);
  CHECK(strcmp(analysis->samples[1], "Lovelace; Ada") == 0);

  /* The host leaves the date out and imports the rest. */
  analysis->columns[2].include = 0;
  ZeqCsvImportOptions options;
  memset(&options, 0, sizeof options);
  options.version = 1;
  options.header = 1;
  options.delimiter = ';';
  options.create_if_missing = 1;
  ZeqImportReport report;
  CHECK(zeq_csv_import(db, csv, "people", analysis->columns, (int32_t)analysis->column_count, &options, &report) == 0);
  CHECK(report.rows_read == 3 && report.rows_written == 3 && report.error_row == 0);
  CHECK(count_rows(db, "from people") == 3);
  char text[128];
  text_at(db, "from people where [code = \"b2\"] show [name]", text, sizeof text);
  CHECK(strcmp(text, "Hopper \"Amazing\" Grace") == 0);

  /* Policy 4 by the code column: b2 is updated, d4 added. */
  options.create_if_missing = 0;
  options.conflict_policy = ZEQ_CONFLICT_UPDATE_KEY;
  options.key_column = "code";
  options.delimiter = 0;
  CHECK(zeq_csv_import(db, update, "people", NULL, 0, &options, &report) == 0);
  CHECK(report.rows_written == 2 && report.rows_read == 2);
  CHECK(count_rows(db, "from people") == 4);
  text_at(db, "from people where [code = \"b2\"] show [score]", text, sizeof text);
  CHECK(strcmp(text, "99") == 0);

  /* Broken quoting on the second record: refused, nothing of it kept. */
  options.conflict_policy = 0;
  options.key_column = NULL;
  options.delimiter = ';'; /* the broken record spoils the detection */
  CHECK(zeq_csv_import(db, broken, "people", NULL, 0, &options, &report) == -13201);
  CHECK(report.error_row == 2);
  CHECK(strncmp(report.message, "csv import: malformed quoting in ", 33) == 0);
  CHECK(strstr(report.message, "broken.csv at line 3, byte offset 22: ") != NULL);
  CHECK(count_rows(db, "from people") == 4);
  CHECK(zeq_csv_analyze(db, broken, NULL, NULL) == -10001);

  free(analysis);
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
