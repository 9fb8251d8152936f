/* Every kind of writing statement under a memory limit that rises from
 * nothing: whatever the statement or its commit was refused, the rollback
 * under that same limit succeeds, the same statement then runs without a
 * limit, and the file reopened holds exactly what was acknowledged. Each
 * attempt works on a fresh copy of one small database, so the state a run
 * must end in is the one an unlimited run of the statement leaves.
 * ONLY_STATEMENT=text runs only the statements holding that text, and
 * SHOW_STATES=1 prints both dumps where they differ.
 * Returns 0 when every check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_support.h"
#include "zeq.h"

static char dir[256];

static const char* path_in(const char* name, char* out, size_t size) {
  snprintf(out, size, "%s/%s", dir, name);
  return out;
}

static uint64_t in_use(void) {
  ZeqMemoryInfo info;
  zeq_memory_info(&info);
  return info.in_use;
}

/* The whole file read into a heap block (the caller frees it), or null. */
static char* read_all(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 4096, len = 0;
  char* text = malloc(cap);
  for (;;) {
    if (len + 1024 + 1 > cap) text = realloc(text, cap *= 2);
    size_t got = fread(text + len, 1, 1024, f);
    len += got;
    if (got == 0) break;
  }
  fclose(f);
  text[len] = 0;
  return text;
}

static int copy_file(const char* from, const char* to) {
  char* bytes = NULL;
  FILE* in = fopen(from, "rb");
  if (in == NULL) return 0;
  FILE* out = fopen(to, "wb");
  if (out == NULL) {
    fclose(in);
    return 0;
  }
  bytes = malloc(1 << 16);
  size_t got;
  while ((got = fread(bytes, 1, 1 << 16, in)) > 0) fwrite(bytes, 1, got, out);
  free(bytes);
  fclose(in);
  return fclose(out) == 0;
}

/* The text dump of what the handle sees: tables, rows, links, views,
 * reports, routines and watches. Null when it could not be made. */
static char* state_of(ZeqDb* db) {
  char path[512];
  path_in("state.zeqt", path, sizeof path);
  unlink(path);
  if (zeq_db_dump_text(db, path) != 0) {
    fprintf(stderr, "dump: %s\n", zeq_last_error_message(db));
    return NULL;
  }
  char* text = read_all(path);
  unlink(path);
  return text;
}

/* The state after reopening the file at path; the handle is closed. */
static char* state_after_reopen(const char* path) {
  ZeqDb* db = zeq_open(path);
  if (db == NULL) {
    fprintf(stderr, "reopen %s: %d\n", path, zeq_last_open_error());
    return NULL;
  }
  char* text = state_of(db);
  zeq_close(db);
  return text;
}

static const char* const kFixture[] = {
    "table/create people [id: number [autoincrement] name: text age: number]",
    "table/create pets [id: number [autoincrement] name: text owner_link: link people]",
    "insert people [[name: \"ann\" age: 31] [name: \"bob\" age: 42] [name: \"cy\" age: 7]]",
    "insert pets [[name: \"rex\" owner_link: 1] [name: \"tom\" owner_link: 2]]",
    "view/create view_adults [from people where [age > 18]]",
    "watch/create old [from people where [age > 40]]",
    NULL,
};

static const char* const kStatements[] = {
    "insert people [[name: \"dee\" age: 50] [name: \"eve\" age: 3]]",
    "insert/upsert people [[id: 2 name: \"rob\" age: 43] [id: 9 name: \"ida\" age: 9]]",
    "insert/ignore-duplicates people [[id: 1 name: \"x\"] [id: 11 name: \"kim\" age: 11]]",
    "change people [age: 32] where [id = 1]",
    "delete people where [id = 3]",
    "delete pets where [id = 1]",
    "into crew from people where [age > 10]",
    "table/create extra [k: text n: number]",
    "table/extend people [nick: text]",
    "table/remove people [age]",
    "table/rename pets animals",
    "table/drop pets",
    "table/copy people crew",
    "index/create people [name: equal]",
    "view/create view_young [from people where [age < 18]]",
    "view/drop view_adults",
    "watch/create young [from people where [age < 10]]",
    "watch/drop old",
    "report/create sales [title: \"Sales\" body: \"from people\"]",
    "routine/create q1 [id: 1 kind: \"zeq\" body: \"from people take 1\"]",
    "database/zone \"-03:30\"",
    NULL,
};

/* One attempt at a limit: the statement alone (its own transaction) or in
 * a batch the host opens before the limit and commits under it. */
static char* before; /* the fixture's state */

static void attempt(const char* fixture, const char* statement, int batch, uint64_t headroom, const char* expected,
                    int* refused, int* done) {
  char path[512];
  path_in("try.zeq", path, sizeof path);
  unlink(path);
  if (!copy_file(fixture, path)) {
    CHECK(0);
    return;
  }
  ZeqDb* db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) return;
  if (batch) CHECK(zeq_batch_begin(db) == 0);
  zeq_set_memory_limit(in_use() + headroom);
  int64_t r = zeq_dsl_exec(db, statement, -1);
  int32_t commit = 0;
  if (batch && r >= 0) commit = zeq_commit(db);
  const int ok = r >= 0 && commit == 0;
  int32_t rollback = 0;
  if (!ok) {
    ++*refused;
    if (r < 0 && r != -40002) {
      fprintf(stderr, "%s (batch %d, headroom %llu): %lld %s\n", statement, batch, (unsigned long long)headroom,
              (long long)r, zeq_last_error_message(db));
    }
    CHECK(r >= 0 || r == -40002);
    CHECK(commit == 0 || commit == -40002);
    /* Nothing may be left to roll back when the statement cleaned up after
     * itself; what is left must roll back under the same limit. */
    rollback = zeq_rollback(db);
    if (rollback != 0 && rollback != -10001) {
      fprintf(stderr, "%s (batch %d, headroom %llu): rollback %d %s\n", statement, batch, (unsigned long long)headroom,
              rollback, zeq_last_error_message(db));
    }
    CHECK(rollback == 0 || rollback == -10001);
  }
  zeq_set_memory_limit(0);
  if (!ok) {
    /* Nothing of the refused write is seen, and the same write goes through. */
    char* now = state_of(db);
    if (now == NULL || strcmp(now, before) != 0) {
      fprintf(stderr, "%s (batch %d, headroom %llu): a refused write left a trace\n", statement, batch,
              (unsigned long long)headroom);
      if (now != NULL && getenv("SHOW_STATES") != NULL) fprintf(stderr, "--- now\n%s--- before\n%s", now, before);
    }
    CHECK(now != NULL && strcmp(now, before) == 0);
    free(now);
    if (batch) CHECK(zeq_batch_begin(db) == 0);
    int64_t again = zeq_dsl_exec(db, statement, -1);
    if (again < 0) {
      fprintf(stderr, "%s (batch %d, headroom %llu) again: %lld %s\n", statement, batch, (unsigned long long)headroom,
              (long long)again, zeq_last_error_message(db));
    }
    CHECK(again >= 0);
    if (batch) CHECK(zeq_commit(db) == 0);
  } else {
    *done = 1;
  }
  char* seen = state_of(db);
  if (seen == NULL || strcmp(seen, expected) != 0) {
    fprintf(stderr, "%s (batch %d, headroom %llu): the handle does not see what was acknowledged\n", statement, batch,
            (unsigned long long)headroom);
    if (seen != NULL && getenv("SHOW_STATES") != NULL) fprintf(stderr, "--- seen\n%s--- expected\n%s", seen, expected);
  }
  CHECK(seen != NULL && strcmp(seen, expected) == 0);
  free(seen);
  zeq_close(db);
  char* reopened = state_after_reopen(path);
  if (reopened == NULL || strcmp(reopened, expected) != 0) {
    fprintf(stderr, "%s (batch %d, headroom %llu): the reopened file differs from what was acknowledged\n", statement,
            batch, (unsigned long long)headroom);
  }
  CHECK(reopened != NULL && strcmp(reopened, expected) == 0);
  free(reopened);
  unlink(path);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "refused-writes")) return 2;
  char fixture[512];
  path_in("fixture.zeq", fixture, sizeof fixture);
  ZeqDb* db = zeq_create(fixture);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  for (int i = 0; kFixture[i] != NULL; ++i) CHECK(exec(db, kFixture[i]) >= 0);
  zeq_close(db);
  {
    char copy[512];
    path_in("before.zeq", copy, sizeof copy);
    CHECK(copy_file(fixture, copy));
    before = state_after_reopen(copy);
    unlink(copy);
    CHECK(before != NULL);
    if (before == NULL) return host_exit_status();
  }

  const char* only = getenv("ONLY_STATEMENT");
  for (int s = 0; kStatements[s] != NULL; ++s) {
    if (only != NULL && strstr(kStatements[s], only) == NULL) continue;
    /* What an unlimited run of the statement leaves. */
    char path[512];
    path_in("expected.zeq", path, sizeof path);
    unlink(path);
    CHECK(copy_file(fixture, path));
    db = zeq_open(path);
    CHECK(db != NULL);
    if (db == NULL) continue;
    CHECK(exec(db, kStatements[s]) >= 0);
    zeq_close(db);
    char* expected = state_after_reopen(path);
    unlink(path);
    CHECK(expected != NULL);
    if (expected == NULL) continue;
    for (int batch = 0; batch < 2; ++batch) {
      int refused = 0, done = 0;
      for (uint64_t headroom = 0; !done && headroom < ((uint64_t)64 << 20);
           headroom += headroom < 65536 ? 4096 : headroom / 16) {
        attempt(fixture, kStatements[s], batch, headroom, expected, &refused, &done);
      }
      CHECK(done);
      /* Inside a batch begun before the limit, a write may need nothing more
       * (the zone is a header field): only its own transaction must meet
       * the limit somewhere. */
      if (refused == 0 && batch == 0) fprintf(stderr, "%s: never refused\n", kStatements[s]);
      CHECK(refused > 0 || batch == 1);
    }
    free(expected);
  }
  free(before);
  host_remove_dir(dir);
  return host_exit_status();
}
