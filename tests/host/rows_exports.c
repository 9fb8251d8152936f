/* Rows and application tables as a host reaches them through libzeq.so:
 * saved queries and captions written and read back, a system table's rows
 * read through zeq_read_row and the typed getters, the builder refusing a
 * system table, and the C types of the callbacks. Returns 0 when every check
 * holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

static void count_caption(const char* table, uint32_t table_length, const char* column, uint32_t column_length,
                          const char* caption, uint32_t caption_length, void* user) {
  (void)table, (void)table_length, (void)column, (void)column_length, (void)caption, (void)caption_length;
  ++*(int*)user;
}

int main(void) {
  char dir[] = "/tmp/zeq-host-rows-XXXXXX";
  if (mkdtemp(dir) == NULL) return 2;
  char path[256];
  snprintf(path, sizeof path, "%s/rows.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  const char* body = "from people";
  CHECK(zeq_queries_insert(db, "me", "people", 2460000, 1, 2, 3, 0, 0, 0, 0, (const uint8_t*)body, 11) == 0);
  CHECK(zeq_captions_set(db, "people", NULL, "People") == 0);
  zeq_close(db);

  db = zeq_open(path);
  CHECK(db != NULL);
  CHECK(zeq_row_create(db, "_queries") == -10001);
  CHECK(zeq_read_row(db, "_queries", 0) == 0);
  char text[64];
  int32_t state = -1;
  CHECK(zeq_get_text(db, 1, text, sizeof text, &state) == 6 && strcmp(text, "people") == 0 && state == 0);
  int32_t day = 0, hour = 0, minute = 0, second = 0;
  CHECK(zeq_get_datetime(db, 2, &day, &hour, &minute, &second, &state) == 0 && day == 2460000 && second == 3);
  CHECK(zeq_get_datetime(db, 3, &day, &hour, &minute, &second, &state) == 0 && state == 1);
  uint8_t bytes[32];
  CHECK(zeq_get_blob(db, 4, bytes, sizeof bytes, &state) == 11 && memcmp(bytes, body, 11) == 0);
  CHECK(zeq_get_number(db, 1, NULL, &state) == -10001);
  uint32_t length = 0;
  CHECK(zeq_captions_get(db, "people", "", text, sizeof text, &length) == 0 && length == 6);
  int calls = 0;
  CHECK(zeq_captions_scan(db, count_caption, &calls) == calls && calls == 41);
  CHECK(zeq_insert_row(db) == -10001);
  zeq_close(db);
  unlink(path);
  rmdir(dir);
  return host_exit_status();
}
