/* A database lives only in a regular file: a FIFO, a directory and a
 * character device are refused at once, by zeq_open and zeq_open_readonly
 * alike, with the same code and message. An alarm ends the program if an
 * open waits, so a hang fails the test instead of stalling the suite.
 * Returns 0 when every check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

static char dir[256];

static const char* path_of(const char* name) {
  static char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return path;
}

static void refused(const char* path, int read_only) {
  ZeqDb* db = read_only ? zeq_open_readonly(path) : zeq_open(path);
  CHECK(db == NULL);
  if (db != NULL) zeq_close(db);
  if (zeq_last_open_error() != 50002)
    fprintf(stderr, "%s (%s): %d\n", path, read_only ? "read-only" : "read-write", zeq_last_open_error());
  CHECK(zeq_last_open_error() == 50002);
  CHECK(strcmp(zeq_last_open_error_name(), "io_error") == 0);
  CHECK(strcmp(zeq_last_open_error_message(), zeq_dsl_error_message(50002)) == 0);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "non-regular")) return 2;
  alarm(20);
  char fifo[512];
  snprintf(fifo, sizeof fifo, "%s", path_of("pipe.zeq"));
  CHECK(mkfifo(fifo, 0600) == 0);
  char folder[512];
  snprintf(folder, sizeof folder, "%s", path_of("folder.zeq"));
  CHECK(mkdir(folder, 0700) == 0);
  const char* paths[] = {fifo, folder, "/dev/null", "/dev/zero"};
  for (size_t i = 0; i < sizeof paths / sizeof paths[0]; ++i) {
    refused(paths[i], 1);
    refused(paths[i], 0);
  }
  /* A FIFO is no place for a new database either. */
  CHECK(zeq_create(fifo) == NULL);
  CHECK(zeq_last_open_error() == 10003);

  /* A regular file still opens both ways, and its descriptor blocks as
   * before: a commit and a read through it work. */
  ZeqDb* db = zeq_create(path_of("real.zeq"));
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(exec(db, "table/create t [n: number]") >= 0);
    CHECK(exec(db, "insert t [n: 1]") >= 0);
    zeq_close(db);
  }
  db = zeq_open(path_of("real.zeq"));
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(exec(db, "insert t [n: 2]") >= 0);
    zeq_close(db);
  }
  db = zeq_open_readonly(path_of("real.zeq"));
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(exec(db, "from t") >= 0);
    zeq_close(db);
  }
  alarm(0);
  host_remove_dir(dir);
  return host_exit_status();
}
