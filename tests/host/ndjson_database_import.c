/* A host program that imports an NDJSON file and then copies the table into
 * a second database file, through the public records of zeq.h only. */
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

/* Answers -1 when the query cannot be opened, so a failed query is never mistaken for one without
   rows. */
static int count_rows(ZeqDb* db, const char* query) {
  ZeqResult* result = zeq_dsl_open(db, query, -1);
  if (result == NULL) return -1;
  int n = 0;
  while (zeq_result_next(result) == 1) ++n;
  zeq_result_close(result);
  return n;
}

int main(void) {
  char dir[256];
  CHECK(host_fresh_dir(dir, sizeof dir, "ndjson_dbimport"));
  char source[512], first[512], second[512];
  snprintf(source, sizeof source, "%s/events.ndjson", dir);
  snprintf(first, sizeof first, "%s/first.zeq", dir);
  snprintf(second, sizeof second, "%s/second.zeq", dir);
  FILE* f = fopen(source, "wb");
  CHECK(f != NULL);
  if (f != NULL) {
    /* The lines differ on purpose: a CRLF ending, then a blank line and a key written Kind, then a
       last line without a newline. */
    fputs("{\"kind\": \"open\", \"at\": \"2024-05-01T10:00:00\", \"n\": 3}\r\n", f);
    fputs("\n{\"Kind\": \"close\", \"n\": 4, \"tags\": [\"x\"]}\n", f);
    fputs("{\"kind\": \"open\", \"at\": \"2024-05-02T11:30:00\"}", f);
    fclose(f);
  }

  ZeqDb* db = zeq_create(first);
  CHECK(db != NULL);
  ZeqNdjsonAnalysis analysis;
  ZeqNdjsonAnalyzeOptions analyze = {1, 0};
  CHECK(zeq_ndjson_analyze(db, source, &analyze, &analysis) == 0);
  /* The blank line is not counted, and Kind joins kind, which leaves four columns: kind, at, n and
     tags. */
  CHECK(analysis.column_count == 4 && analysis.line_count == 3);
  CHECK(strcmp(analysis.columns[0].name, "kind") == 0 && analysis.columns[0].type == 4);
  CHECK(analysis.columns[1].type == 10 && analysis.columns[2].type == 1);

  ZeqNdjsonImportOptions options;
  memset(&options, 0, sizeof options);
  options.version = 1;
  options.create_if_missing = 1;
  options.bad_value_policy = 2;
  ZeqImportReport report;
  /* The analysed columns are passed on unchanged, so this also checks that the output of the
     analysis is valid input for the import. */
  CHECK(zeq_ndjson_import(db, source, "events", analysis.columns, (int32_t)analysis.column_count, &options, &report) ==
        0);
  CHECK(report.rows_written == 3 && report.adjustments == 1);
  CHECK(count_rows(db, "from events where [kind = \"open\"]") == 2);
  /* The first database is closed before the copy below reads it by its path. */
  zeq_close(db);

  ZeqDb* copy = zeq_create(second);
  CHECK(copy != NULL);
  ZeqDbImportReport copied;
  /* Without options the import creates the missing table. The same call repeated further down is
     refused, because the table then exists and append was not asked for. */
  CHECK(zeq_zeq_import(copy, first, "events", "events", NULL, &copied) == 0);
  CHECK(copied.rows_read == 3 && copied.rows_written == 3 && copied.columns_left_out == 0);
  CHECK(copied.message[0] == 0);
  CHECK(count_rows(copy, "from events where [n = 4]") == 1);
  CHECK(zeq_zeq_import(copy, first, "events", "events", NULL, &copied) == -10003);
  CHECK(strcmp(zeq_last_error_message(copy), "zeq import: the target table exists (add rows to it with append)") == 0);
  ZeqDbImportOptions append;
  memset(&append, 0, sizeof append);
  append.version = 1;
  append.append = 1;
  append.conflict_policy = ZEQ_CONFLICT_SKIP_ID;
  CHECK(zeq_zeq_import(copy, first, "events", "events", &append, &copied) == 0);
  /* The same three rows go in a second time and none is skipped despite the skip policy, so the
     table holds 3 + 3 = 6. */
  CHECK(copied.rows_skipped == 0 && count_rows(copy, "from events") == 6);
  /* The copy must still accept a new table after the imports and the refused one between them. */
  CHECK(exec(copy, "table/create more [a: text]") >= 0);
  zeq_close(copy);
  host_remove_dir(dir);
  return host_exit_status();
}
