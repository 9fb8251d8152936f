/* SQLite files through libzeq.so as a host reads them: the table list, the
 * analysis and the import of a file Python's sqlite3 module made, the
 * refusals of a live -wal sidecar and of a virtual generated column, and a
 * cancel from the progress callback. Returns 0 when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static char dir[512], source[600];

static int make_source(void) {
  char command[2048];
  snprintf(command, sizeof command,
           "/usr/bin/python3 -c \"import sqlite3; c = sqlite3.connect('%s'); "
           "c.execute('CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, born DATE)'); "
           "c.executemany('INSERT INTO people VALUES (?, ?, ?)', "
           "[(i, \\\"name %%d\\\" %% i, '2000-01-%%02d' %% (1 + i %% 28)) for i in range(1, 301)]); "
           "c.execute('CREATE VIEW v AS SELECT * FROM people'); "
           "c.execute('CREATE INDEX people_name ON people (name)'); "
           "c.execute('CREATE TABLE g (a INT, b INT GENERATED ALWAYS AS (a * 2) VIRTUAL)'); "
           "c.commit(); c.close()\"",
           source);
  return system(command) == 0;
}

static int32_t stop(void* user, const char* stage, uint64_t done, uint64_t total) {
  (void)done;
  (void)total;
  if (strcmp(stage, "sqlite_import") == 0) ++*(int*)user;
  return 0;
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "sqlite_files")) return 1;
  snprintf(source, sizeof source, "%s/source.sqlite", dir);
  CHECK(make_source());
  char path[600];
  snprintf(path, sizeof path, "%s/target.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();

  ZeqSqliteTableList* list = malloc(sizeof *list);
  CHECK(sizeof *list == 66628);
  CHECK(zeq_sqlite_list_tables(db, source, list) == 0);
  CHECK(list->table_count == 2);
  CHECK(strcmp(list->names[0], "people") == 0 && strcmp(list->names[1], "g") == 0);
  CHECK(list->more_tables == 0);

  ZeqSqliteAnalysis* analysis = malloc(sizeof *analysis);
  CHECK(sizeof *analysis == 19800);
  CHECK(zeq_sqlite_analyze(db, source, "people", NULL, analysis) == 0);
  CHECK(analysis->spec_count == 3);
  CHECK(analysis->row_count == -1); /* 300 rows, beyond the sample of 100 */
  CHECK(analysis->row_id_column == 0);
  CHECK(analysis->specs[1].required == 1 && analysis->specs[2].type == 8);
  CHECK(strcmp(analysis->samples[1], "name 1") == 0);
  ZeqSqliteAnalyzeOptions all = {1000};
  CHECK(zeq_sqlite_analyze(db, source, "people", &all, analysis) == 0);
  CHECK(analysis->row_count == 300);
  CHECK(zeq_sqlite_analyze(db, source, "g", NULL, analysis) == -80001);
  CHECK(strcmp(zeq_last_error_message(db),
               "sqlite analyze: column \"b\" is GENERATED VIRTUAL (its values are not stored in the file) - not "
               "supported") == 0);

  ZeqSqliteImportOptions options;
  memset(&options, 0, sizeof options);
  options.create_if_missing = 1;
  int reports = 0;
  options.progress = stop;
  options.progress_user = &reports;
  ZeqImportReport report;
  CHECK(zeq_sqlite_import(db, source, "people", "people", NULL, 0, &options, &report) == -60001);
  CHECK(reports == 1);
  options.progress = NULL;
  CHECK(zeq_sqlite_import(db, source, "people", "people", NULL, 0, &options, &report) == 0);
  CHECK(report.rows_read == 300 && report.rows_written == 300 && report.error_column == -1);
  char json[4096];
  const char* query = "from people where [id = 300]";
  const int64_t n = zeq_dsl_query_json(db, query, (int32_t)strlen(query), 0, 0, json, sizeof json);
  CHECK(n > 0 && strstr(json, "[[300,\"name 300\",\"2000-01-21\"]]") != NULL);

  /* A sidecar with commits the file does not hold yet refuses the file. */
  char wal[640];
  snprintf(wal, sizeof wal, "%s-wal", source);
  FILE* f = fopen(wal, "wb");
  CHECK(f != NULL);
  if (f != NULL) {
    fputs("x", f);
    fclose(f);
  }
  CHECK(zeq_sqlite_list_tables(db, source, list) == -10007);
  CHECK(strcmp(zeq_last_error_message(db),
               "sqlite: non-empty -wal sidecar (unmerged commits) - checkpoint the database first") == 0);
  remove(wal);
  CHECK(zeq_sqlite_list_tables(db, path, list) == -13201);
  CHECK(strcmp(zeq_last_error_message(db), "sqlite: not a SQLite 3 database file") == 0);

  free(analysis);
  free(list);
  zeq_close(db);
  char command[600];
  snprintf(command, sizeof command, "rm -rf '%s'", dir);
  CHECK(system(command) == 0);
  return host_exit_status();
}
