/* Query spill tables as a host makes them through libzeq.so: the names
 * tmpq-1, tmpq-2 and past a name in use; the row cap and the truncated
 * flag; the refusals (capacity 15, a drop of a table that is no spill, of a
 * spill that is not there); the spill dropped at close. Ownership: while the
 * handle that made a spill is open, neither another handle of this process
 * nor another process that opens and closes the file read-write drops it;
 * it goes when its owner closes, and a spill whose owner died without
 * closing is cleared by the next read-write open. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_support.h"
#include "zeq.h"

static char dir[256];
static char path[512];

/* 1 when the table is there, 0 when not, as this handle sees it. */
static int has_table(ZeqDb* db, const char* name) {
  char text[8192];
  return zeq_table_ddl(db, name, text, (int32_t)sizeof text) > 0 ? 1 : 0;
}

/* The rows of a table through a read statement (-1 on failure). */
static int64_t rows_of(ZeqDb* db, const char* table) {
  char text[128];
  snprintf(text, sizeof text, "from %s", table);
  const int64_t r = zeq_dsl_exec(db, text, -1);
  if (r < 0) fprintf(stderr, "%s: %lld %s\n", text, (long long)r, zeq_last_error_message(db));
  return r;
}

static void make_database(void) {
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) exit(2);
  CHECK(exec(db, "table/create orders [id: number amount: number]") == 0);
  char text[4096];
  size_t used = (size_t)snprintf(text, sizeof text, "insert orders [");
  for (int i = 1; i <= 50; ++i)
    used += (size_t)snprintf(text + used, sizeof text - used, "[id: %d amount: %d]", i, i % 10);
  snprintf(text + used, sizeof text - used, "]");
  CHECK(exec(db, text) == 50);
  zeq_close(db);
}

static void names_caps_and_refusals(void) {
  ZeqDb* db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) return;
  char name[32];
  int32_t truncated = 7;
  CHECK(zeq_query_spill(db, "from orders where [amount = 3]", -1, 0, name, (int32_t)sizeof name, &truncated) == 5);
  CHECK(strcmp(name, "tmpq-1") == 0);
  CHECK(truncated == 0);
  CHECK(rows_of(db, "tmpq-1") == 5);
  CHECK(zeq_query_spill(db, "from orders", -1, 10, name, (int32_t)sizeof name, &truncated) == 10);
  CHECK(strcmp(name, "tmpq-2") == 0);
  CHECK(truncated == 1);
  CHECK(rows_of(db, "tmpq-2") == 10);
  CHECK(zeq_query_spill(db, "from orders", -1, 0, name, (int32_t)sizeof name, &truncated) == 50);
  CHECK(truncated == 0);
  CHECK(zeq_query_spill(db, "from orders", -1, 50, name, (int32_t)sizeof name, NULL) == 50);

  /* Refusals write nothing into the name buffer. */
  char small[32];
  memset(small, 'x', sizeof small);
  CHECK(zeq_query_spill(db, "from orders", -1, 0, small, 15, NULL) == -10001);
  CHECK(small[0] == 'x');
  CHECK(zeq_query_spill(db, "", -1, 0, name, (int32_t)sizeof name, NULL) == -10001);
  CHECK(zeq_query_spill(db, NULL, -1, 0, name, (int32_t)sizeof name, NULL) == -10001);
  CHECK(zeq_query_spill(db, "from orders", -1, 0, NULL, 32, NULL) == -10001);
  CHECK(zeq_query_spill(db, "from nowhere", -1, 0, name, (int32_t)sizeof name, NULL) < 0);
  CHECK(zeq_query_spill(NULL, "from orders", -1, 0, name, (int32_t)sizeof name, NULL) == -10001);
  CHECK(zeq_query_spill_drop(db, "orders") == -10001);
  CHECK(zeq_query_spill_drop(db, NULL) == -10001);
  CHECK(zeq_query_spill_drop(db, "tmpq-99") == -11301);
  /* The name is the query spill's: a statement may not take it. */
  CHECK(zeq_dsl_exec(db, "into tmpq-77 from orders", -1) == -10001);

  CHECK(zeq_query_spill_drop(db, "tmpq-1") == 0);
  CHECK(has_table(db, "tmpq-1") == 0);
  CHECK(has_table(db, "tmpq-2") == 1);
  zeq_close(db);

  /* Closing dropped the rest. */
  db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) return;
  CHECK(has_table(db, "tmpq-2") == 0);
  CHECK(has_table(db, "tmpq-3") == 0);
  CHECK(has_table(db, "tmpq-4") == 0);
  zeq_close(db);
}

/* A second handle of this process: it skips the name in use and leaves the
 * first handle's spill alone when it opens and closes. */
static void two_handles(void) {
  ZeqDb* owner = zeq_open(path);
  CHECK(owner != NULL);
  if (owner == NULL) return;
  char first[32];
  char second[32];
  CHECK(zeq_query_spill(owner, "from orders where [amount < 2]", -1, 0, first, (int32_t)sizeof first, NULL) == 10);
  CHECK(strcmp(first, "tmpq-1") == 0);
  ZeqDb* other = zeq_open(path);
  CHECK(other != NULL);
  if (other != NULL) {
    CHECK(has_table(other, "tmpq-1") == 1);
    CHECK(zeq_query_spill(other, "from orders", -1, 3, second, (int32_t)sizeof second, NULL) == 3);
    CHECK(strcmp(second, "tmpq-2") == 0);
    zeq_close(other);
  }
  CHECK(rows_of(owner, "tmpq-1") == 10);
  CHECK(zeq_refresh(owner) >= 0);
  CHECK(has_table(owner, "tmpq-2") == 0);
  zeq_close(owner);
}

/* A child process opens and closes the file read-write while the parent's
 * spill is live, then the parent queries it and closes. */
static void two_processes(void) {
  int ready[2];
  int done[2];
  CHECK(pipe(ready) == 0 && pipe(done) == 0);
  const pid_t child = fork();
  if (child == 0) {
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) _exit(3);
    int status = 0;
    for (int i = 0; i < 3; ++i) {
      ZeqDb* db = zeq_open(path);
      if (db == NULL) _exit(4);
      if (has_table(db, "tmpq-1") != 1) status = 5;
      zeq_close(db);
    }
    if (write(done[1], "d", 1) != 1) _exit(6);
    _exit(status);
  }
  ZeqDb* owner = zeq_open(path);
  CHECK(owner != NULL);
  char name[32];
  CHECK(zeq_query_spill(owner, "from orders where [amount = 9]", -1, 0, name, (int32_t)sizeof name, NULL) == 5);
  CHECK(strcmp(name, "tmpq-1") == 0);
  CHECK(write(ready[1], "r", 1) == 1);
  char byte = 0;
  CHECK(read(done[0], &byte, 1) == 1);
  int status = -1;
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(zeq_refresh(owner) >= 0);
  CHECK(rows_of(owner, "tmpq-1") == 5);
  CHECK(exec(owner, "from tmpq-1 attach orders [tmpq-1.id = orders.id]") >= 0);
  zeq_close(owner);
  ZeqDb* db = zeq_open(path);
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(has_table(db, "tmpq-1") == 0);
    zeq_close(db);
  }
  close(ready[0]);
  close(ready[1]);
  close(done[0]);
  close(done[1]);
}

/* A spill whose owner died without closing is cleared by the next open. */
static void dead_owner(void) {
  const pid_t child = fork();
  if (child == 0) {
    ZeqDb* db = zeq_open(path);
    char name[32];
    if (db == NULL || zeq_query_spill(db, "from orders", -1, 0, name, (int32_t)sizeof name, NULL) != 50) _exit(3);
    _exit(0); /* no close: the spill is left behind */
  }
  int status = -1;
  CHECK(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  /* A read-only open neither drops it nor spills. */
  ZeqDb* reader = zeq_open_readonly(path);
  CHECK(reader != NULL);
  if (reader != NULL) {
    CHECK(has_table(reader, "tmpq-1") == 1);
    char name[32];
    CHECK(zeq_query_spill(reader, "from orders", -1, 0, name, (int32_t)sizeof name, NULL) == -20004);
    zeq_close(reader);
  }
  ZeqDb* db = zeq_open(path);
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(has_table(db, "tmpq-1") == 0);
    zeq_close(db);
  }
}

/* Inside a batch the spill joins it; closing with the batch open leaves the
 * table (the next open clears it). */
static void inside_a_batch(void) {
  ZeqDb* db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) return;
  char name[32];
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_query_spill(db, "from orders where [amount = 1]", -1, 0, name, (int32_t)sizeof name, NULL) == 5);
  CHECK(rows_of(db, name) == 5);
  CHECK(zeq_rollback(db) == 0);
  CHECK(has_table(db, name) == 0);
  zeq_close(db);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "query-spill")) return 2;
  snprintf(path, sizeof path, "%s/s.zeq", dir);
  make_database();
  names_caps_and_refusals();
  two_handles();
  two_processes();
  dead_owner();
  inside_a_batch();
  host_remove_dir(dir);
  return host_exit_status();
}
