/* A watch made under a memory limit that rises from nothing, on its own or
 * in a batch committed under the limit: whenever its commit was
 * acknowledged, the next commit of the same handle that inserts a matching
 * row reports the watch's event, without a reopen; whenever it was refused,
 * the watch is not there and making it again works. Returns 0 when every
 * check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_support.h"
#include "zeq.h"

static char dir[256];

static uint64_t in_use(void) {
  ZeqMemoryInfo info;
  zeq_memory_info(&info);
  return info.in_use;
}

static int copy_file(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  if (in == NULL) return 0;
  FILE* out = fopen(to, "wb");
  if (out == NULL) {
    fclose(in);
    return 0;
  }
  char bytes[1 << 14];
  size_t got;
  while ((got = fread(bytes, 1, sizeof bytes, in)) > 0) fwrite(bytes, 1, got, out);
  fclose(in);
  return fclose(out) == 0;
}

/* Whether the schema dump names the watch, commented out or not. */
static int watch_dumped(ZeqDb* db, int* valid) {
  char path[512];
  snprintf(path, sizeof path, "%s/schema.zeqt", dir);
  unlink(path);
  *valid = 0;
  if (zeq_db_dump_schema(db, path) != 0) {
    fprintf(stderr, "schema dump: %s\n", zeq_last_error_message(db));
    return 0;
  }
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  char text[8192];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  unlink(path);
  text[n] = 0;
  const char* line = strstr(text, "watch/create big");
  if (line == NULL) return 0;
  *valid = line == text || line[-1] == '\n';
  return 1;
}

static int watches_listed(ZeqDb* db) {
  int valid = 0;
  const int dumped = watch_dumped(db, &valid);
  if (dumped && !valid) fprintf(stderr, "the watch is there but not valid\n");
  return dumped && valid;
}

static const char* const kCreate = "watch/create big [from orders where [total > 10]]";

/* Answers 1 once the watch's own commit went through under the limit. */
static int attempt(const char* fixture, int batch, uint64_t headroom) {
  char path[512];
  snprintf(path, sizeof path, "%s/try.zeq", dir);
  unlink(path);
  CHECK(copy_file(fixture, path));
  ZeqDb* db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) return 1;
  if (batch) CHECK(zeq_batch_begin(db) == 0);
  zeq_set_memory_limit(in_use() + headroom);
  int64_t r = zeq_dsl_exec(db, kCreate, -1);
  if (batch && r >= 0) r = zeq_commit(db);
  const int acknowledged = r >= 0;
  if (!acknowledged) {
    CHECK(r == -40002);
    const int32_t rollback = zeq_rollback(db);
    CHECK(rollback == 0 || rollback == -10001);
  }
  zeq_set_memory_limit(0);
  if (!acknowledged) {
    int valid = 0;
    CHECK(!watch_dumped(db, &valid));
    CHECK(exec(db, kCreate) >= 0);
  }
  CHECK(watches_listed(db));
  CHECK(exec(db, "insert orders [[total: 5] [total: 20]]") == 2);
  const int32_t events = zeq_watch_events(db, NULL, 0);
  if (events != 1) {
    fprintf(stderr, "batch %d headroom %llu (%s): %d events after the insert\n", batch, (unsigned long long)headroom,
            acknowledged ? "made under the limit" : "made again", events);
  }
  CHECK(events == 1);
  zeq_close(db);
  unlink(path);
  return acknowledged;
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "watch-under-limit")) return 2;
  char fixture[512];
  snprintf(fixture, sizeof fixture, "%s/fixture.zeq", dir);
  ZeqDb* db = zeq_create(fixture);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create orders [id: number [autoincrement] total: number]") == 0);
  CHECK(exec(db, "insert orders [[total: 1]]") == 1);
  zeq_close(db);
  for (int batch = 0; batch < 2; ++batch) {
    /* A coarse climb to the first limit the watch's commit passes, then the
     * last step again byte range by byte range: the refusals that matter lie
     * just below it, after the statement and inside its commit. */
    int refused = 0, done = 0;
    uint64_t below = 0, headroom = 0;
    for (; !done && headroom < ((uint64_t)64 << 20); headroom += headroom < 65536 ? 4096 : headroom / 16) {
      done = attempt(fixture, batch, headroom);
      refused += !done;
      if (!done) below = headroom;
    }
    CHECK(done);
    CHECK(refused > 0);
    const uint64_t step = (headroom - below) / 96 > 64 ? (headroom - below) / 96 : 64;
    for (uint64_t fine = below + step; fine < headroom; fine += step) (void)attempt(fixture, batch, fine);
  }
  host_remove_dir(dir);
  return host_exit_status();
}
