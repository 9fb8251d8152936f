/* SQLite and SQL dump exports as a host calls them through libzeq.so: the
 * typed options and report records, the exact script of a small table, a
 * database file whose header and length agree, an old file replaced only
 * by a complete export, a cancel and a missing table that leave no file.
 * Returns 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "host_support.h"
#include "zeq.h"

static long read_file(const char* path, char* out, size_t capacity) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  size_t n = fread(out, 1, capacity - 1, f);
  fclose(f);
  out[n] = 0;
  return (long)n;
}

static int file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

static int32_t stop_at_first(void* user, const char* stage, uint64_t done, uint64_t total) {
  (void)done;
  (void)total;
  int* calls = (int*)user;
  ++*calls;
  CHECK(strcmp(stage, "sqlite_export") == 0 || strcmp(stage, "sqldump_export") == 0);
  return 0;
}

int main(void) {
  CHECK(sizeof(ZeqSqliteExportOptions) == 24);
  CHECK(sizeof(ZeqSqliteExportReport) == 344);
  char dir[256], db_path[512], sql_path[512], lite_path[512];
  if (!host_fresh_dir(dir, sizeof dir, "sqlite_exports")) return 1;
  snprintf(db_path, sizeof db_path, "%s/source.zeq", dir);
  snprintf(sql_path, sizeof sql_path, "%s/out.sql", dir);
  snprintf(lite_path, sizeof lite_path, "%s/out.db", dir);
  ZeqDb* db = zeq_create(db_path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create t [id: number name: text]") >= 0);
  CHECK(exec(db, "insert t [[id: 1 name: \"it's\"]]") >= 0);

  static char buffer[1 << 16];
  const char* names[] = {"t"};
  ZeqSqliteExportReport report;
  memset(&report, 0x55, sizeof report);
  CHECK(zeq_sqldump_export(db, names, 1, sql_path, NULL, &report) == 0);
  CHECK(report.rows == 1 && report.tables == 1 && report.notes == 0 && report.message[0] == 0);
  CHECK(read_file(sql_path, buffer, sizeof buffer) > 0);
  CHECK(strcmp(buffer,
               "BEGIN TRANSACTION;\n"
               "CREATE TABLE \"t\" (\n"
               "  \"id\" INTEGER,\n"
               "  \"name\" TEXT\n"
               ");\n"
               "INSERT INTO \"t\" VALUES (1,'it''s');\n"
               "COMMIT;\n") == 0);

  /* An old file at the path gives way to the complete export. */
  write_file(lite_path, "not a database");
  CHECK(zeq_sqlite_export(db, names, 1, lite_path, NULL, &report) == 0);
  const long length = read_file(lite_path, buffer, sizeof buffer);
  CHECK(length == 2 * 4096); /* page 1 and the table's one leaf */
  CHECK(memcmp(buffer, "SQLite format 3", 16) == 0);
  const unsigned char* header = (const unsigned char*)buffer;
  CHECK(((uint32_t)header[28] << 24 | (uint32_t)header[29] << 16 | (uint32_t)header[30] << 8 | header[31]) * 4096u ==
        (uint32_t)length);

  /* A cancel after 256 rows and a missing table leave the old file alone. */
  for (int i = 0; i < 300; ++i) {
    CHECK(zeq_row_create(db, "t") == 0);
    CHECK(zeq_set_id(db, 0, (uint64_t)i + 2) == 0);
    CHECK(zeq_set_text(db, 1, "row") == 0);
    CHECK(zeq_insert_row(db) >= 0);
  }
  int calls = 0;
  ZeqSqliteExportOptions options;
  memset(&options, 0, sizeof options);
  options.progress = stop_at_first;
  options.progress_user = &calls;
  write_file(lite_path, "kept");
  CHECK(zeq_sqlite_export(db, names, 1, lite_path, &options, &report) == -60001);
  CHECK(strcmp(zeq_last_error_message(db), "sqlite export: cancelled") == 0);
  CHECK(zeq_sqldump_export(db, names, 1, lite_path, &options, &report) == -60001);
  CHECK(calls == 2);
  CHECK(read_file(lite_path, buffer, sizeof buffer) == 4 && strcmp(buffer, "kept") == 0);
  const char* missing[] = {"nope"};
  CHECK(zeq_sqlite_export(db, missing, 1, lite_path, NULL, &report) == -11301);
  CHECK(strcmp(report.message, "sqlite export: no such table or view: nope") == 0);
  CHECK(zeq_sqldump_export(db, missing, 1, sql_path, NULL, &report) == -11301);
  CHECK(strcmp(report.message, "sql dump: no such table or view: nope") == 0);
  CHECK(read_file(lite_path, buffer, sizeof buffer) == 4);
  CHECK(file_exists(sql_path)); /* the earlier script is still there */
  CHECK(zeq_sqlite_export(NULL, names, 1, lite_path, NULL, &report) < 0);
  CHECK(zeq_sqlite_export(db, names, 1, NULL, NULL, &report) == -10001);

  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
