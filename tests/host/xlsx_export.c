/* XLSX export as a host calls it through libzeq.so: the typed options and
 * report records, a workbook that zeq_xlsx_import reads back to the same
 * values, a chosen sheet name, and a failed export that leaves the file
 * already at the path as it was. Returns 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static size_t read_file(const char* path, char* out, size_t capacity) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return (size_t)-1;
  size_t n = fread(out, 1, capacity - 1, f);
  fclose(f);
  out[n] = 0;
  return n;
}

static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  CHECK(f != NULL);
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

int main(void) {
  CHECK(sizeof(ZeqXlsxExportReport) == 344);
  char dir[256], db_path[512], out[512], csv[512];
  if (!host_fresh_dir(dir, sizeof dir, "xlsx_export")) return 1;
  snprintf(db_path, sizeof db_path, "%s/db.zeq", dir);
  snprintf(out, sizeof out, "%s/out.xlsx", dir);
  snprintf(csv, sizeof csv, "%s/back.csv", dir);
  ZeqDb* db = zeq_create(db_path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create people [name: text born: date score: number member: bool]") >= 0);
  CHECK(exec(db,
             "insert people [[name: \"Ada <&> \\\"first\\\"\" born: 1915-12-10 score: 9.5 member: true] "
             "[name: \"Grace\" born: 1906-12-09 score: -2 member: false] [name: \"Zo\xc3\xab\" score: 1e-3]]") >= 0);

  ZeqXlsxExportReport report;
  memset(&report, 0x7F, sizeof report);
  ZeqXlsxExportOptions options;
  memset(&options, 0, sizeof options);
  options.version = 1;
  options.header = 1;
  options.sheet_name = "People 2024";
  const char* names[] = {"people"};
  CHECK(zeq_xlsx_export(db, names, 1, out, &options, &report) == 0);
  CHECK(report.rows == 3 && report.tables == 1);
  CHECK(report.notes == 0);
  CHECK(report.message[0] == 0);

  /* Read back: the sheet by its chosen name, into a new table. */
  ZeqXlsxImportOptions import;
  memset(&import, 0, sizeof import);
  import.sheet_name = "People 2024";
  import.header_mode = 1;
  import.create_if_missing = 1;
  ZeqImportReport imported;
  CHECK(zeq_xlsx_import(db, out, "back", NULL, 0, &import, &imported) == 0);
  CHECK(imported.rows_written == 3);
  CHECK(zeq_csv_export(db, "back", csv, NULL, NULL) == 0);
  char bytes[4096];
  CHECK(read_file(csv, bytes, sizeof bytes) != (size_t)-1);
  CHECK(strcmp(bytes,
               "name,born,score,member\n"
               "\"Ada <&> \"\"first\"\"\",1915-12-10,9.5,true\n"
               "Grace,1906-12-09,-2,false\n"
               "Zo\xc3\xab,,0.001,\n") == 0);

  /* A date before 1900 stays text, counted in the notes. */
  CHECK(exec(db, "table/create old [d: date]") >= 0);
  CHECK(exec(db, "insert old [[d: 1815-12-10] [d: 2000-01-01]]") >= 0);
  const char* old_names[] = {"old"};
  CHECK(zeq_xlsx_export(db, old_names, 1, out, NULL, &report) == 0);
  CHECK(report.rows == 2 && report.notes == 1);

  /* A source that cannot be opened: the message, and the older file kept. */
  write_file(out, "older");
  const char* missing[] = {"missing"};
  CHECK(zeq_xlsx_export(db, missing, 1, out, NULL, &report) == -11301);
  CHECK(strncmp(report.message, "xlsx export: ", 13) == 0);
  CHECK(strcmp(zeq_last_error_message(db), report.message) == 0);
  CHECK(read_file(out, bytes, sizeof bytes) == 5 && strcmp(bytes, "older") == 0);

  zeq_close(db);
  return host_exit_status();
}
