/* The events of a commit as a C host reads them through libzeq.so: the
 * 160-byte records inside the on-commit callback and after it, the count
 * asked with no array, and the callback's handle that only reads. Returns 0
 * when every check holds. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

struct Seen {
  int calls;
  int32_t count;
  unsigned char records[4 * 160];
  int64_t write;
};

static void on_commit(ZeqDb* db, void* user) {
  struct Seen* seen = (struct Seen*)user;
  ++seen->calls;
  seen->count = zeq_watch_events(db, seen->records, 4);
  seen->write = zeq_dsl_exec(db, "delete orders where [id = 1]", -1);
}

static uint64_t u64_at(const unsigned char* p) {
  uint64_t v = 0;
  memcpy(&v, p, 8);
  return v;
}

static uint32_t u32_at(const unsigned char* p) {
  uint32_t v = 0;
  memcpy(&v, p, 4);
  return v;
}

int main(void) {
  char dir[512];
  if (!host_fresh_dir(dir, sizeof dir, "watch-events")) return 1;
  char path[600];
  snprintf(path, sizeof path, "%s/w.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create orders [id: number [autoincrement] total: number note: text]") == 0);
  CHECK(exec(db, "watch/create big [from orders where [total > 10]] [on: inserted changed]") >= 0);
  struct Seen seen;
  memset(&seen, 0, sizeof seen);
  CHECK(zeq_on_commit(db, on_commit, &seen) == 0);

  CHECK(exec(db, "insert orders [[total: 5] [total: 20] [total: 30]]") == 3);
  CHECK(seen.calls == 1);
  CHECK(seen.count == 2);
  CHECK(strcmp((const char*)seen.records, "big") == 0);
  CHECK(strcmp((const char*)seen.records + 65, "orders") == 0);
  CHECK(u64_at(seen.records + 136) == 2 && u32_at(seen.records + 144) == 1);
  CHECK(u64_at(seen.records + 160 + 136) == 3 && u32_at(seen.records + 160 + 144) == 1);
  CHECK(seen.write == -10007);

  /* A change of a column the watch does not read is no event, and no call. */
  CHECK(exec(db, "change orders [note: \"n\"] where [id = 2]") == 1);
  CHECK(seen.calls == 1);
  CHECK(zeq_watch_events(db, NULL, 0) == 0);

  /* The changed column's bit: total is column 1. */
  CHECK(exec(db, "change orders [total: 40] where [id = 3]") == 1);
  CHECK(seen.calls == 2);
  CHECK(seen.count == 1);
  CHECK(u32_at(seen.records + 144) == 3 && u64_at(seen.records + 152) == 2);

  /* The row the callback tried to delete is still there. */
  ZeqResult* r = zeq_dsl_open(db, "from orders where [id = 1]", -1);
  CHECK(r != NULL);
  if (r != NULL) {
    CHECK(zeq_result_next(r) == 1);
    zeq_result_close(r);
  }
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
