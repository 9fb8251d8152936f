/* Two handles on one file: a write through the second one on the thread
 * whose first handle holds the write gate (an open batch, a run of row
 * inserts) is refused at once instead of waiting for itself, while another
 * thread still waits for the gate as before. An alarm turns a wait that never
 * ends into a failure. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host_support.h"
#include "zeq.h"

static uint64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

static int names_this_thread(ZeqDb* db) {
  return strstr(zeq_last_error_message(db), "another handle on this thread holds") != NULL;
}

static int64_t insert_one(ZeqDb* db, double n) {
  if (zeq_row_create(db, "t") != 0) return -1;
  if (zeq_set_number(db, 0, n) != 0) return -1;
  return zeq_insert_row(db);
}

struct Writer {
  ZeqDb* db;
  volatile int32_t result;
  volatile int done;
  uint64_t waited_ms;
  char message[256];
};

static void* begin_elsewhere(void* arg) {
  struct Writer* w = arg;
  const uint64_t start = now_ms();
  w->result = zeq_batch_begin(w->db);
  w->waited_ms = now_ms() - start;
  snprintf(w->message, sizeof w->message, "%s", zeq_last_error_message(w->db));
  w->done = 1;
  return NULL;
}

int main(void) {
  alarm(30);
  char dir[512];
  if (!host_fresh_dir(dir, sizeof dir, "same-thread-gate")) return 2;
  char path[600];
  snprintf(path, sizeof path, "%s/g.zeq", dir);
  ZeqDb* h1 = zeq_create(path);
  CHECK(h1 != NULL);
  CHECK(exec(h1, "table/create t [n: number]") == 0);
  ZeqDb* h2 = zeq_open(path);
  CHECK(h2 != NULL);

  /* An open batch on h1: h2 is refused at once, with the default timeout. */
  CHECK(zeq_batch_begin(h1) == 0);
  CHECK(insert_one(h1, 1) >= 0);
  uint64_t start = now_ms();
  CHECK(insert_one(h2, 2) == -31701);
  CHECK(zeq_last_error(h2) == 31701);
  CHECK(names_this_thread(h2));
  CHECK(zeq_batch_begin(h2) == -31701);
  CHECK(names_this_thread(h2));
  CHECK(zeq_dsl_exec(h2, "insert t [n: 3]", -1) == -31701);
  CHECK(now_ms() - start < 2000);
  CHECK(zeq_commit(h1) == 0);
  CHECK(insert_one(h2, 4) >= 0);
  CHECK(exec(h2, "from t") == 2);

  /* A run of row inserts on h1 holds the gate the same way. */
  CHECK(insert_one(h1, 5) >= 0);
  CHECK(insert_one(h1, 6) >= 0);
  CHECK(insert_one(h1, 7) >= 0);
  start = now_ms();
  CHECK(insert_one(h2, 8) == -31701);
  CHECK(names_this_thread(h2));
  CHECK(zeq_batch_begin(h2) == -31701);
  CHECK(now_ms() - start < 2000);
  CHECK(exec(h1, "from t") == 5); /* settles the run */
  CHECK(insert_one(h2, 9) >= 0);
  CHECK(exec(h2, "from t") == 6);

  /* Another thread waits: past a short timeout it gets the timeout's own
   * message, and without one it writes once h1 commits. */
  CHECK(zeq_batch_begin(h1) == 0);
  CHECK(insert_one(h1, 10) >= 0);
  zeq_set_write_gate_timeout_ms(150);
  struct Writer w = {h2, 1, 0, 0, ""};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, begin_elsewhere, &w) == 0);
  pthread_join(thread, NULL);
  CHECK(w.result == -31701);
  CHECK(w.waited_ms >= 140);
  CHECK(strstr(w.message, "past the gate timeout") != NULL);
  CHECK(strstr(w.message, "on this thread") == NULL);
  zeq_set_write_gate_timeout_ms(0);
  struct Writer v = {h2, 1, 0, 0, ""};
  CHECK(pthread_create(&thread, NULL, begin_elsewhere, &v) == 0);
  const struct timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, NULL);
  CHECK(v.done == 0);
  CHECK(zeq_commit(h1) == 0);
  pthread_join(thread, NULL);
  CHECK(v.result == 0);
  CHECK(insert_one(h2, 11) >= 0);
  CHECK(zeq_commit(h2) == 0);
  CHECK(exec(h2, "from t") == 8);
  CHECK(zeq_refresh(h1) >= 0);
  CHECK(exec(h1, "from t") == 8);

  zeq_close(h2);
  zeq_close(h1);
  host_remove_dir(dir);
  return host_exit_status();
}
