/* XLSX workbooks through libzeq.so as a host reads them: a workbook that
 * openpyxl wrote is analysed, imported into a new table and queried; a
 * second sheet is chosen by name; a file that is no workbook is refused.
 * Returns 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static char dir[512], book[600];

static int make_book(void) {
  char command[2048];
  snprintf(command, sizeof command,
           "/usr/bin/python3 -c \"import openpyxl, datetime; wb = openpyxl.Workbook(); ws = wb.active; "
           "ws.title = 'people'; ws.append(['name', 'age', 'born']); "
           "[ws.append(['name %%d' %% i, i, datetime.date(2000, 1, 1 + i %% 28)]) for i in range(1, 251)]; "
           "other = wb.create_sheet('cities'); other.append(['city']); other.append(['Oslo']); "
           "wb.save('%s')\"",
           book);
  return system(command) == 0;
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "xlsx_files")) return 1;
  snprintf(book, sizeof book, "%s/book.xlsx", dir);
  CHECK(make_book());
  char path[600];
  snprintf(path, sizeof path, "%s/target.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();

  ZeqXlsxAnalysis* analysis = malloc(sizeof *analysis);
  CHECK(sizeof *analysis == 22440);
  CHECK(zeq_xlsx_analyze(db, book, NULL, analysis) == 0);
  CHECK(analysis->sheet_count == 2 && strcmp(analysis->sheet_names[1], "cities") == 0);
  CHECK(analysis->header_present == 1 && analysis->column_count == 3);
  CHECK(analysis->declared_rows == 250);
  CHECK(strcmp(analysis->specs[0].name, "name") == 0 && strcmp(analysis->specs[2].name, "born") == 0);
  CHECK(analysis->specs[1].type == 1 && analysis->specs[2].type == 8);

  ZeqXlsxImportOptions options;
  memset(&options, 0, sizeof options);
  options.sheet_index = -1;
  options.header_mode = -1;
  options.create_if_missing = 1;
  ZeqImportReport report;
  CHECK(zeq_xlsx_import(db, book, "people", NULL, 0, &options, &report) == 0);
  CHECK(report.rows_written == 250 && report.error_column == -1);
  char json[4096];
  const char* query = "from people where [age = 250] show [name born]";
  int64_t n = zeq_dsl_query_json(db, query, (int32_t)strlen(query), 0, 0, json, sizeof json);
  CHECK(n > 0 && strstr(json, "[[\"name 250\",\"2000-01-27\"]]") != NULL);

  options.sheet_name = "cities";
  CHECK(zeq_xlsx_import(db, book, "cities", NULL, 0, &options, &report) == 0);
  query = "from cities show [city]";
  n = zeq_dsl_query_json(db, query, (int32_t)strlen(query), 0, 0, json, sizeof json);
  CHECK(n > 0 && strstr(json, "[[\"Oslo\"]]") != NULL);

  /* Without options the target must exist. */
  CHECK(zeq_xlsx_import(db, book, "nosuch", NULL, 0, NULL, &report) < 0);
  /* A file that is no zip archive. */
  char junk[640];
  snprintf(junk, sizeof junk, "%s/junk.xlsx", dir);
  FILE* f = fopen(junk, "wb");
  CHECK(f != NULL);
  if (f != NULL) {
    fputs("not a workbook at all", f);
    fclose(f);
  }
  CHECK(zeq_xlsx_analyze(db, junk, NULL, analysis) < 0);
  CHECK(zeq_last_error_message(db)[0] != 0);

  free(analysis);
  zeq_close(db);
  char command[600];
  snprintf(command, sizeof command, "rm -rf '%s'", dir);
  CHECK(system(command) == 0);
  return host_exit_status();
}
