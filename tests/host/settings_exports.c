/* Settings, host operations, sessions and table locks as a host drives them
 * through libzeq.so. Returns 0 when every check holds; prints each one that
 * fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

static int commits_seen = 0;
static void on_commit(ZeqDb* db, void* user) {
  (void)db;
  ++*(int*)user;
}

static void settings(ZeqDb* db) {
  CHECK(zeq_set_timezone_offset(db, 900) == 0);
  CHECK(zeq_get_timezone_offset(db) == 840);
  CHECK(zeq_set_timezone_offset(db, -721) == 0);
  CHECK(zeq_get_timezone_offset(db) == -720);
  CHECK(zeq_set_timezone_offset(db, 331) == 0);
  CHECK(zeq_get_timezone_offset(db) == 331);
  CHECK(zeq_clear_timezone_offset(db) == 0);
  CHECK(zeq_get_timezone_offset(db) == zeq_get_db_time_zone(db));
  CHECK(zeq_set_unique_enforcement(db, 3) == 0);
  CHECK(zeq_get_unique_enforcement(db) == 1);
  CHECK(zeq_set_query_budget(db, 10) == 0);
  CHECK(zeq_watch_events(db, NULL, 0) == 0);
  CHECK(zeq_watch_events(db, NULL, 1) == -10001);
  CHECK(zeq_on_commit(db, on_commit, &commits_seen) == 0);
  CHECK(zeq_get_page_compression(db) == 1);
  CHECK(zeq_set_page_compression(db, 0) == 0);
  CHECK(zeq_get_page_compression(db) == 0);
  CHECK(zeq_set_page_compression(db, 1) == 0);
  CHECK(zeq_get_page_compression(db) == 1);
  CHECK(zeq_set_column_stats(db, "no_such_table", "x", 1) == -11301);
  CHECK(zeq_get_column_stats(db, "no_such_table", "x") == -11301);
  CHECK(commits_seen == 0); /* no watch, no events, no callback */
}

static void operations(ZeqDb* db) {
  CHECK(zeq_current_op(db) == 0);
  CHECK(zeq_progress(db, NULL, NULL, NULL, NULL) == 0);
  uint64_t id = zeq_op_begin(db);
  CHECK(id != 0);
  CHECK(zeq_op_begin(db) == id);
  CHECK(zeq_op_should_stop(db, "copy", 5, 9) == 0);
  uint64_t got = 0, done = 0, total = 0;
  const char* stage = NULL;
  CHECK(zeq_progress(db, &got, &done, &total, &stage) == 1);
  CHECK(got == id && done == 5 && total == 9 && stage != NULL && strcmp(stage, "copy") == 0);
  CHECK(zeq_cancel(db) == 0);
  CHECK(zeq_op_cancelled(db) == 1);
  CHECK(zeq_op_should_stop(db, "copy", 6, 9) == 1);
  zeq_op_end(db);
  CHECK(zeq_current_op(db) == id);
  zeq_op_end(db);
  CHECK(zeq_current_op(db) == 0);
  CHECK(zeq_cancel_op(db, 0) == -10001);
  CHECK(zeq_last_error(db) == 10001);
}

static void sessions(ZeqDb* a, ZeqDb* b) {
  ZeqSessionRecord records[64];
  CHECK(zeq_session_heartbeat(a) == 0);
  CHECK(zeq_table_lock_acquire(a, "_grants") == -90001);
  CHECK(zeq_session_open(a) == 0);
  CHECK(zeq_session_open(b) == 0);
  CHECK(zeq_session_heartbeat(a) == 0);
  CHECK(zeq_sessions_list(a, records, 64) == 2);
  CHECK(records[0].process_id == (uint64_t)getpid());
  CHECK(records[0].session_id != records[1].session_id);
  CHECK(records[0].expiry >= records[0].start);
  CHECK(zeq_sessions_list(a, records, 0) == 0);
  CHECK(zeq_table_lock_acquire(a, "_grants") == 0);
  CHECK(zeq_table_lock_acquire(b, "_GRANTS") == -30002);
  CHECK(zeq_last_error(b) == 30002);
  CHECK(zeq_table_lock_acquire(b, "no_such_table") == -11301);
  CHECK(zeq_table_lock_release(a, "_grants") == 0);
  CHECK(zeq_table_lock_acquire(b, "_grants") == 0);
  CHECK(zeq_session_cleanup(a) == 0);
  CHECK(zeq_session_close(b) == 0);
  CHECK(zeq_sessions_list(a, records, 64) == 1);
  CHECK(zeq_session_close(a) == 0);
  CHECK(zeq_sessions_list(a, records, 64) == 0);
}

static void read_only(const char* path) {
  ZeqDb* db = zeq_open_readonly(path);
  CHECK(db != NULL);
  if (db == NULL) return;
  CHECK(zeq_session_open(db) == -20004);
  CHECK(strstr(zeq_last_error_message(db), "read-only") != NULL);
  CHECK(zeq_session_cleanup(db) == -20004);
  CHECK(zeq_table_lock_release(db, "_grants") == -20004);
  CHECK(zeq_set_page_compression(db, 0) == -20004);
  CHECK(zeq_set_column_stats(db, "_grants", "x", 0) == -20004);
  CHECK(zeq_on_commit(db, NULL, NULL) == 0);
  zeq_close(db);
}

int main(void) {
  char path[256];
  snprintf(path, sizeof path, "/tmp/zeq-host-settings-%ld.zeq", (long)getpid());
  unlink(path);
  ZeqDb* a = zeq_create(path);
  if (a == NULL) return 2;
  ZeqDb* b = zeq_open(path);
  CHECK(b != NULL);
  settings(a);
  operations(a);
  if (b != NULL) sessions(a, b);
  zeq_close(b);
  zeq_close(a);
  read_only(path);
  CHECK(zeq_cancel(NULL) == -10001);
  CHECK(zeq_op_begin(NULL) == 0);
  unlink(path);
  return host_exit_status();
}
