/* What every host program in this folder shares: a failure count, a CHECK
 * that prints the file, line and condition of each one that fails, the exit
 * status that sums them up, a scratch folder of the program's own and a
 * statement run that reports its failure. Each program is one translation
 * unit on a single thread, so the count can live in the header. */
#ifndef ZEQ_TESTS_HOST_SUPPORT_H
#define ZEQ_TESTS_HOST_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "zeq.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* main's return value: 0 when every check held, 1 after saying how many did not. */
static inline int host_exit_status(void) {
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}

/* Makes dir an empty folder /tmp/zeq-host-<name>-<pid>, so that programs
 * running side by side never share one. Answers 0 when it could not. */
static inline int host_fresh_dir(char* dir, size_t size, const char* name) {
  snprintf(dir, size, "/tmp/zeq-host-%s-%ld", name, (long)getpid());
  char command[2 * 1024 + 64];
  snprintf(command, sizeof command, "rm -rf '%s' && mkdir -p '%s'", dir, dir);
  return system(command) == 0;
}

static inline void host_remove_dir(const char* dir) {
  char command[1024];
  snprintf(command, sizeof command, "rm -rf '%s'", dir);
  (void)system(command);
}

/* Runs one statement; a failure is printed with its code and message. */
static inline int64_t exec(ZeqDb* db, const char* text) {
  const int64_t r = zeq_dsl_exec(db, text, -1);
  if (r < 0) fprintf(stderr, "%s: %lld %s\n", text, (long long)r, zeq_last_error_message(db));
  return r;
}

#endif
