/* The callback scans and the progress callback as a host meets them: whole
 * and paged table scans, a stop by the row callback (non-zero stops) and by
 * the progress callback (zero stops), a cancel, writes from inside a
 * callback refused with 10007 while the scan goes on, the rows of an open
 * batch seen by the scans, and a scan on a host thread with a small stack.
 * Returns 0 when every check holds; prints each one that fails. */
#define _GNU_SOURCE

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeq.h"
#include "host_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define SMALL_STACK (192u * 1024u)
#else
#define SMALL_STACK (64u * 1024u)
#endif

#define ROWS 1100
#define MAX_SEEN 4096

static char dir[256];
static char path[512];
static const char kInsideRead[] =
    "a write inside a read of the same handle (a scan's callback, an open read): it would wait for itself; finish "
    "the read first, then write";

typedef struct Seen {
  uint64_t rows[MAX_SEEN];
  int count;
  int stop_at;           /* the row callback answers 1 at this call (1-based); 0 never */
  ZeqDb* db;             /* set: the callback tries writes on it */
  int32_t write_answer;  /* what the insert from inside answered */
  int32_t setter_answer; /* what zeq_set_progress_callback from inside answered */
  char message[512];
  int bad_image;
} Seen;

static int32_t collect(void* user, uint64_t row, const uint8_t* image, uint64_t length) {
  Seen* seen = (Seen*)user;
  if (image == NULL || length < 18 || image[0] != 0) seen->bad_image = 1;
  if (seen->count < MAX_SEEN) seen->rows[seen->count] = row;
  ++seen->count;
  if (seen->db != NULL && seen->count == 1) {
    seen->write_answer = (int32_t)zeq_dsl_exec(seen->db, "insert t [[k: 99999]]", -1);
    snprintf(seen->message, sizeof seen->message, "%s", zeq_last_error_message(seen->db));
    seen->setter_answer = zeq_set_progress_callback(seen->db, NULL, NULL);
  }
  return seen->stop_at != 0 && seen->count == seen->stop_at ? 1 : 0;
}

typedef struct Progress {
  int calls;
  int stop_at; /* answers 0 at this call (1-based); 0 never */
  int cancel_at;
  ZeqDb* db;
  uint64_t last_done, last_total;
  char stage[32];
  uint64_t op_seen;
} Progress;

static int32_t on_progress(void* user, const char* stage, uint64_t done, uint64_t total) {
  Progress* p = (Progress*)user;
  ++p->calls;
  p->last_done = done;
  p->last_total = total;
  snprintf(p->stage, sizeof p->stage, "%s", stage != NULL ? stage : "(null)");
  if (p->db != NULL) {
    uint64_t op = 0;
    if (zeq_progress(p->db, &op, NULL, NULL, NULL) == 1) p->op_seen = op;
    if (p->cancel_at != 0 && p->calls == p->cancel_at) zeq_cancel(p->db);
  }
  return p->stop_at != 0 && p->calls == p->stop_at ? 0 : 1;
}

static Seen seen; /* off the stack: 32 KiB */

static void reset(Seen* s) {
  memset(s, 0, sizeof *s);
  s->write_answer = 1;
  s->setter_answer = 1;
}

/* Every row number below n seen exactly once. */
static int each_once(const Seen* s, int n) {
  static unsigned char hit[MAX_SEEN];
  if (s->count != n || n > MAX_SEEN) return 0;
  memset(hit, 0, sizeof hit);
  for (int i = 0; i < n; ++i) {
    if (s->rows[i] >= (uint64_t)n || hit[s->rows[i]]) return 0;
    hit[s->rows[i]] = 1;
  }
  return 1;
}

static void fill(ZeqDb* db) {
  char label[601];
  memset(label, 'x', 600);
  label[600] = 0;
  CHECK(exec(db, "table/create t [k: number label: text]") == 0);
  CHECK(exec(db, "table/create e [k: number]") == 0);
  for (int i = 0; i < ROWS; ++i) {
    CHECK(zeq_row_create(db, "t") == 0);
    CHECK(zeq_set_number(db, 0, (double)i) == 0);
    CHECK(zeq_set_text(db, 1, label) == 0);
    CHECK(zeq_insert_row(db) == i);
  }
}

static void whole_and_paged(ZeqDb* db) {
  /* An empty table calls nothing. */
  reset(&seen);
  CHECK(zeq_scan_table(db, "e", collect, &seen) == 0);
  CHECK(seen.count == 0);

  reset(&seen);
  CHECK(zeq_scan_table(db, "t", collect, &seen) == 0);
  CHECK(seen.count == ROWS);
  CHECK(each_once(&seen, ROWS));
  CHECK(seen.bad_image == 0);
  static uint64_t whole[MAX_SEEN];
  memcpy(whole, seen.rows, sizeof whole);

  /* Non-zero from the row callback stops after that row; still success. */
  reset(&seen);
  seen.stop_at = 3;
  CHECK(zeq_scan_table(db, "t", collect, &seen) == 0);
  CHECK(seen.count == 3);

  /* Pages: two, then the rest, then past the end. */
  uint32_t next = 77, total = 77;
  reset(&seen);
  CHECK(zeq_scan_table_paged(db, "t", collect, &seen, 0, 0, &next, &total) == 0);
  const uint32_t pages = total;
  CHECK(pages >= 4);
  CHECK(next == pages);
  reset(&seen);
  CHECK(zeq_scan_table_paged(db, "t", collect, &seen, 0, 2, &next, &total) == 0);
  CHECK(next == 2 && total == pages);
  const int first_two = seen.count;
  CHECK(first_two > 0 && first_two < ROWS);
  CHECK(memcmp(seen.rows, whole, sizeof(uint64_t) * (size_t)first_two) == 0);
  reset(&seen);
  CHECK(zeq_scan_table_paged(db, "t", collect, &seen, 2, 0, &next, &total) == 0);
  CHECK(next == pages && total == pages);
  CHECK(seen.count == ROWS - first_two);
  CHECK(memcmp(seen.rows, whole + first_two, sizeof(uint64_t) * (size_t)(ROWS - first_two)) == 0);
  reset(&seen);
  CHECK(zeq_scan_table_paged(db, "t", collect, &seen, (int32_t)pages + 2, 0, &next, &total) == 0);
  CHECK(seen.count == 0 && next == pages && total == pages);
  /* A stop inside a page: the page counts as visited. */
  reset(&seen);
  seen.stop_at = 1;
  CHECK(zeq_scan_table_paged(db, "t", collect, &seen, 1, 0, &next, &total) == 0);
  CHECK(seen.count == 1 && next == 2);
  /* A negative first page is page 0; outputs may be null. */
  reset(&seen);
  CHECK(zeq_scan_table_paged(db, "t", collect, &seen, -5, 1, NULL, NULL) == 0);
  const int first_page_rows = seen.count;
  CHECK(first_page_rows > 0 && seen.rows[0] == whole[0]);

  /* Refusals. */
  CHECK(zeq_scan_table(db, NULL, collect, &seen) == -10001);
  CHECK(zeq_scan_table(db, "t", NULL, &seen) == -10001);
  CHECK(zeq_scan_table(db, "nope", collect, &seen) == -11301);
  CHECK(zeq_last_error(db) == 11301);
  CHECK(zeq_scan_table(NULL, "t", collect, &seen) == -10001);

  /* Progress: zero stops after the first page, with success. */
  Progress p;
  memset(&p, 0, sizeof p);
  p.stop_at = 1;
  CHECK(zeq_set_progress_callback(db, on_progress, &p) == 0);
  reset(&seen);
  CHECK(zeq_scan_table(db, "t", collect, &seen) == 0);
  CHECK(p.calls == 1 && p.last_done == 1 && p.last_total == pages);
  CHECK(strcmp(p.stage, "scan_table") == 0);
  CHECK(seen.count == first_page_rows);
  /* Non-zero continues: once per page. */
  memset(&p, 0, sizeof p);
  p.db = db;
  reset(&seen);
  CHECK(zeq_scan_table(db, "t", collect, &seen) == 0);
  CHECK(seen.count == ROWS);
  CHECK(p.calls == (int)pages && p.last_done == pages);
  CHECK(p.op_seen != 0);
  /* A typed scan stopped by the progress callback fails with 60001. */
  memset(&p, 0, sizeof p);
  p.stop_at = 2;
  uint64_t* ids = (uint64_t*)1;
  int32_t count = -1;
  CHECK(zeq_scan_number(db, "t", "k", 3, 0.0, 0, &ids, &count) == -60001);
  CHECK(ids == NULL && count == 0);
  CHECK(strcmp(p.stage, "scan_raw") == 0 && p.calls == 2);
  /* A cancel from inside stops the scan at its next page. */
  memset(&p, 0, sizeof p);
  p.db = db;
  p.cancel_at = 1;
  reset(&seen);
  CHECK(zeq_scan_table(db, "t", collect, &seen) == 0);
  CHECK(p.calls == 1 && seen.count == first_page_rows);
  memset(&p, 0, sizeof p);
  p.db = db;
  p.cancel_at = 1;
  CHECK(zeq_scan_number(db, "t", "k", 3, 0.0, 0, &ids, &count) == -60001);
  /* The next operation has its own op id: a past cancel does not stop it. */
  memset(&p, 0, sizeof p);
  CHECK(zeq_scan_number(db, "t", "k", 3, 0.0, 0, &ids, &count) == 0);
  CHECK(count == ROWS);
  zeq_scan_free(ids);
  CHECK(zeq_set_progress_callback(db, NULL, NULL) == 0);
}

static void writes_inside(ZeqDb* db) {
  reset(&seen);
  seen.db = db;
  CHECK(zeq_scan_table(db, "t", collect, &seen) == 0);
  CHECK(seen.write_answer == -10007);
  CHECK(strcmp(seen.message, kInsideRead) == 0);
  CHECK(seen.setter_answer == -10007);
  CHECK(seen.count == ROWS); /* the scan went on */
  /* Nothing was written. */
  uint64_t* ids = NULL;
  int32_t count = 0;
  CHECK(zeq_scan_number(db, "t", "k", 0, 99999.0, 0, &ids, &count) == 0);
  CHECK(count == 0 && ids == NULL);
}

static void inside_batch(ZeqDb* db) {
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(exec(db, "insert t [[k: 5000] [k: 5001] [k: 5002]]") == 3);
  CHECK(exec(db, "delete t where [k < 10]") == 10);
  reset(&seen);
  CHECK(zeq_scan_table(db, "t", collect, &seen) == 0);
  CHECK(seen.count == ROWS + 3 - 10);
  uint64_t* ids = NULL;
  int32_t count = 0;
  CHECK(zeq_scan_number(db, "t", "k", 3, 5000.0, 0, &ids, &count) == 0);
  CHECK(count == 3);
  if (count == 3) CHECK(ids[0] == ROWS && ids[2] == ROWS + 2);
  zeq_scan_free(ids);
  CHECK(zeq_scan_number(db, "t", "k", 4, 10.0, 0, &ids, &count) == 0);
  CHECK(count == 0);
  CHECK(zeq_rollback(db) == 0);
  reset(&seen);
  CHECK(zeq_scan_table(db, "t", collect, &seen) == 0);
  CHECK(seen.count == ROWS);
}

static Seen local;

static void* small_session(void* argument) {
  ZeqDb* db = (ZeqDb*)argument;
  reset(&local);
  CHECK(zeq_scan_table(db, "t", collect, &local) == 0);
  CHECK(local.count == ROWS);
  uint64_t* ids = NULL;
  int32_t count = 0;
  CHECK(zeq_scan_text(db, "t", "label", 1, "y", 0, &ids, &count) == 0);
  CHECK(count == ROWS);
  zeq_scan_free(ids);
  CHECK(zeq_scan_datetime(db, "t", "k", 0, 1, 2, 3, 4, 0, &ids, &count) == -11401);
  return NULL;
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "scan-callbacks")) return 1;
  snprintf(path, sizeof path, "%s/s.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  fill(db);
  whole_and_paged(db);
  writes_inside(db);
  inside_batch(db);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  CHECK(pthread_attr_setstacksize(&attr, SMALL_STACK) == 0);
  pthread_t thread;
  CHECK(pthread_create(&thread, &attr, small_session, db) == 0);
  pthread_join(thread, NULL);
  pthread_attr_destroy(&attr);

  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
