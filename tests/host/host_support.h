/* What every host program in this folder shares: a failure count, a CHECK
 * that prints the file, line and condition of each one that fails, and the
 * exit status that sums them up. Each program is one translation unit on a
 * single thread, so the count can live in the header. */
#ifndef ZEQ_TESTS_HOST_SUPPORT_H
#define ZEQ_TESTS_HOST_SUPPORT_H

#include <stdio.h>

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

#endif
