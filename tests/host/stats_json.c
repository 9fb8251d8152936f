/* The statistics documents as a host reads them through libzeq.so: the table
 * statistics, the query forms and the row estimate with their buffer rules,
 * the refusal of the table statistics from inside a scan of the same handle
 * and the row estimate answered there. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static char doc[1 << 16];

struct Inside {
  ZeqDb* db;
  int64_t answer;
  int64_t estimate;
};

static int32_t stats_inside_scan(void* user_data, uint64_t row, const uint8_t* image, uint64_t length) {
  (void)row;
  (void)image;
  (void)length;
  struct Inside* inside = (struct Inside*)user_data;
  char small[4096];
  inside->answer = zeq_table_stats_json(inside->db, "t", small, (int32_t)sizeof small);
  inside->estimate = zeq_stats_estimate_json(inside->db, "from t", -1, small, (int32_t)sizeof small);
  return 1;
}

int main(void) {
  char dir[256];
  char path[512];
  CHECK(host_fresh_dir(dir, sizeof dir, "stats-json"));
  snprintf(path, sizeof path, "%s/s.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create t [id: number n: number]") >= 0);
  CHECK(exec(db, "insert t [[id: 1 n: 4] [id: 2 n: 4] [id: 3 n: 9]]") == 3);

  const int64_t n = zeq_table_stats_json(db, "t", doc, (int32_t)sizeof doc);
  CHECK(n > 0 && doc[n] == 0 && (size_t)n == strlen(doc));
  const char* head = "{\"table\":\"t\",\"rows\":3,\"pages\":1,\"built\":true,\"sorted_by\":null,\"columns\":[";
  CHECK(strncmp(doc, head, strlen(head)) == 0);
  CHECK(strstr(doc, "\"name\":\"n\",") != NULL && strstr(doc, "\"distinct_est\":2,\"min\":4,\"max\":9,") != NULL);

  /* One byte short: -10009 and an empty text; the exact size takes it. */
  char* exact = malloc((size_t)n + 1);
  CHECK(exact != NULL);
  if (exact != NULL) {
    exact[0] = 'x';
    CHECK(zeq_table_stats_json(db, "t", exact, (int32_t)n) == -10009 && exact[0] == 0);
    CHECK(zeq_last_error(db) == 10009);
    CHECK(zeq_table_stats_json(db, "t", exact, (int32_t)n + 1) == n && strcmp(exact, doc) == 0);
    free(exact);
  }
  CHECK(zeq_table_stats_json(db, "missing", doc, (int32_t)sizeof doc) == -11301);
  CHECK(zeq_table_stats_json(db, NULL, doc, (int32_t)sizeof doc) == -10001);
  CHECK(zeq_table_stats_json(db, "t", doc, -5) == -10001);
  CHECK(zeq_table_stats_json(NULL, "t", doc, (int32_t)sizeof doc) == -10001);

  /* From inside a scan of the same handle the exclusive lock cannot be had. */
  struct Inside inside = {db, 0, 0};
  CHECK(zeq_scan_table(db, "t", stats_inside_scan, &inside) >= 0);
  CHECK(inside.answer == -10007);
  CHECK(inside.estimate > 0);

  /* The row estimate: planned, never run; no filter keeps every row. */
  const char* estimate = "{\"table\":\"t\",\"rows_total\":3,\"rows_estimate\":3,\"share\":1.000000,\"arms\":[]}";
  const int64_t e = zeq_stats_estimate_json(db, "from t", -1, doc, (int32_t)sizeof doc);
  CHECK(e == (int64_t)strlen(estimate) && strcmp(doc, estimate) == 0);
  CHECK(zeq_stats_estimate_json(db, "from t", -1, doc, (int32_t)e) == -10009 && doc[0] == 0);
  CHECK(zeq_last_error(db) == 10009);
  CHECK(zeq_stats_estimate_json(db, "from nowhere", -1, doc, (int32_t)sizeof doc) == -10001);
  CHECK(zeq_stats_estimate_json(db, "insert t [[id: 4 n: 1]]", -1, doc, (int32_t)sizeof doc) == -10001);
  CHECK(zeq_stats_estimate_json(db, NULL, -1, doc, (int32_t)sizeof doc) == -10001);
  CHECK(zeq_stats_estimate_json(NULL, "from t", -1, doc, (int32_t)sizeof doc) == -10001);
  CHECK(zeq_row_count(db, "t") == 3);

  /* The statistics' own read is no query form. */
  const int64_t f = zeq_query_forms_json(db, doc, (int32_t)sizeof doc);
  CHECK(f > 0 && strcmp(doc, "{\"forms\":[]}") == 0);
  CHECK(zeq_query_forms_json(db, doc, 1) == -10001);
  CHECK(zeq_query_forms_json(db, doc, 12) == -10009 && doc[0] == 0);

  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
