/* Unique values and writer-given ids as a host meets them on a table of
 * several pages: a repeat of a value or id stored long ago (on the table's
 * first page) is refused at once and after a crash and reopen, a value freed
 * by a delete in the same batch is taken again, two rows of one batch that
 * fold equal are refused together, and rows without a value never collide.
 * Returns 0 when every check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

#define ROWS 20000

static const char kNameTaken[] = "unique constraint violated on column 'name': value already exists";
static const char kIdTaken[] = "unique constraint violated on column 'id': value already exists";

/* The last refusal's message. */
static char said[512];

static int64_t noted(ZeqDb* db, int64_t r) {
  const char* message = zeq_last_error_message(db);
  snprintf(said, sizeof said, "%s", r < 0 && message != NULL ? message : "");
  return r;
}

static int64_t run(ZeqDb* db, const char* text) { return noted(db, zeq_dsl_exec(db, text, -1)); }

/* The first refused statement's code or the commit's; a refused batch is
 * rolled back. */
static int64_t in_batch(ZeqDb* db, const char* const* statements, int count) {
  const int32_t begun = zeq_batch_begin(db);
  if (begun != 0) return noted(db, begun);
  int64_t r = 0;
  for (int i = 0; i < count && r >= 0; ++i) r = run(db, statements[i]);
  if (r >= 0) r = noted(db, zeq_commit(db));
  if (r < 0) zeq_rollback(db);
  return r;
}

static int refused_with(int64_t got, const char* message) {
  if (got == -10003 && strcmp(said, message) == 0) return 1;
  fprintf(stderr, "answered %lld: %s\n", (long long)got, said);
  return 0;
}

int main(void) {
  char dir[] = "/tmp/zeq-host-unique-XXXXXX";
  if (mkdtemp(dir) == NULL) return 2;
  char path[256];
  snprintf(path, sizeof path, "%s/unique.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create t [id: number name: text [unique] note: text]") >= 0);

  /* One insert program of ROWS rows: ids 1.., names n1... */
  size_t capacity = (size_t)ROWS * 40 + 64;
  char* program = malloc(capacity);
  CHECK(program != NULL);
  if (program == NULL) return host_exit_status();
  size_t used = (size_t)snprintf(program, capacity, "insert t [");
  for (int i = 1; i <= ROWS; ++i) {
    used += (size_t)snprintf(program + used, capacity - used, "[id: %d name: \"n%d\"] ", i, i);
  }
  snprintf(program + used, capacity - used, "]");
  CHECK(exec(db, program) == ROWS);
  free(program);

  /* Long ago, on the first page. */
  CHECK(refused_with(run(db, "insert t [id: 90001 name: \"N1\"]"), kNameTaken));
  CHECK(refused_with(run(db, "insert t [id: 2 name: \"fresh\"]"), kIdTaken));
  {
    const char* late[] = {"insert t [id: 90002 name: \"late\"]", "insert t [id: 90003 name: \"n3\"]"};
    CHECK(refused_with(in_batch(db, late, 2), kNameTaken));
  }
  /* Freed in the same batch: the deleted row's value and id are taken again. */
  {
    const char* freed[] = {"delete t where [id = 4]", "insert t [id: 4 name: \"N4\"]"};
    CHECK(in_batch(db, freed, 2) >= 0);
  }
  /* Repeats among the batch's own rows, folding equal. */
  {
    const char* twins[] = {"insert t [id: 90004 name: \"Twin\"]", "insert t [id: 90005 name: \"tWIN\"]"};
    CHECK(refused_with(in_batch(db, twins, 2), kNameTaken));
    const char* ids[] = {"insert t [id: 90006 name: \"one\"]", "insert t [id: 90006 name: \"two\"]"};
    CHECK(refused_with(in_batch(db, ids, 2), kIdTaken));
  }
  /* Rows without a name never collide, with each other or with stored ones. */
  {
    const char* bare[] = {"insert t [id: 90007 note: \"a\"]", "insert t [id: 90008 note: \"b\"]"};
    CHECK(in_batch(db, bare, 2) >= 0);
    CHECK(exec(db, "insert t [id: 90009 note: \"c\"]") >= 0);
  }
  zeq_close(db);

  /* A writer that commits one batch, then dies inside the next one. */
  pid_t child = fork();
  if (child == 0) {
    ZeqDb* w = zeq_open(path);
    if (w == NULL) _exit(3);
    const char* kept[] = {"insert t [id: 96000 name: \"kept\"]"};
    if (in_batch(w, kept, 1) < 0) _exit(4);
    if (zeq_batch_begin(w) != 0 || zeq_dsl_exec(w, "insert t [id: 96001 name: \"lost\"]", -1) < 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

  db = zeq_open(path);
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(refused_with(run(db, "insert t [id: 96002 name: \"n7\"]"), kNameTaken));
    CHECK(refused_with(run(db, "insert t [id: 96003 name: \"KEPT\"]"), kNameTaken));
    CHECK(refused_with(run(db, "insert t [id: 96000 name: \"other\"]"), kIdTaken));
    {
      const char* early[] = {"insert t [id: 96004 name: \"x1\"]", "insert t [id: 8 name: \"x2\"]"};
      CHECK(refused_with(in_batch(db, early, 2), kIdTaken));
    }
    /* What the dead writer never committed is not there to collide with. */
    CHECK(exec(db, "insert t [id: 96001 name: \"lost\"]") >= 0);
    zeq_close(db);
  }
  unlink(path);
  rmdir(dir);
  return host_exit_status();
}
