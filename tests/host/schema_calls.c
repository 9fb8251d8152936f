/* Table and column changes by call as a host makes them through libzeq.so:
 * each step is made by call on one database and by its schema statement on
 * another, and the table/create text of the table must be the same after
 * every step (and after a reopen); then every refusal with its code and,
 * where it has one, its exact message; the read calls; the stale result
 * after a column was added; a cancel and the progress callback stopping a
 * page rewrite; a small-stack thread; a read-only handle.
 * Returns 0 when every check holds; prints each one that fails. */
#define _GNU_SOURCE

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_support.h"
#include "zeq.h"

static char dir[256];

static ZeqDb* fresh(const char* name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s.zeq", dir, name);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) exit(2);
  return db;
}

static ZeqDb* reopen(ZeqDb* db, const char* name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s.zeq", dir, name);
  zeq_close(db);
  db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) exit(2);
  return db;
}

static const char* ddl(ZeqDb* db, const char* table) {
  static char text[2][4096];
  static int which = 0;
  which ^= 1;
  const int32_t n = zeq_table_ddl(db, table, text[which], (int32_t)sizeof text[which]);
  if (n < 0) snprintf(text[which], sizeof text[which], "!%d", (int)-n);
  return text[which];
}

enum Kind {
  CREATE,
  ADD,
  ADD_REQUIRED,
  ADD_BLOB,
  ADD_LINK,
  DROP_COL,
  RENAME_COL,
  RENAME_TABLE,
  FLAG,
  UNFLAG,
  DECIMALS,
  DROP
};

struct Step {
  enum Kind kind;
  const char* table; /* the table the step changes */
  const char* a;
  const char* b;
  int64_t n;
  const char* statement; /* the same change as a statement */
  const char* shown;     /* the table whose text is compared after the step */
};

/* Every column change once, in an order a schema grows by; each step's
 * statement is the language's way of saying the same thing. */
static const struct Step kSteps[] = {
    {CREATE, "orders", NULL, NULL, 0, "table/create orders [id: number]", "orders"},
    {ADD, "orders", "label", NULL, 4, "table/extend orders [label: text]", "orders"},
    {ADD, "orders", "amount", NULL, 1, "table/extend orders [amount: number]", "orders"},
    {ADD, "orders", "placed", NULL, 8, "table/extend orders [placed: date]", "orders"},
    {ADD, "orders", "at", NULL, 10, "table/extend orders [at: datetime]", "orders"},
    {ADD, "orders", "paid", NULL, 3, "table/extend orders [paid: bool]", "orders"},
    {ADD, "orders", "spot", NULL, 13, "table/extend orders [spot: geo-point]", "orders"},
    {ADD_BLOB, "orders", "scan", NULL, 0, "table/extend orders [scan: blob]", "orders"},
    {DECIMALS, "orders", "amount", NULL, 2, "table/extend orders [amount: number [decimals: 2]]", "orders"},
    /* A flag by call on a column the table has is the flag of a new column in
     * a statement. */
    {ADD_REQUIRED, "orders", "code", NULL, 2, "table/extend orders [code: text [required]]", "orders"},
    {CREATE, "customer", NULL, NULL, 0, "table/create customer [id: number]", "customer"},
    {ADD_LINK, "orders", "customer_link", "customer", 3,
     "table/extend orders [customer_link: link customer [max-links: 3]]", "orders"},
    {RENAME_COL, "orders", "label", "title", 0, "table/rename orders.label orders.title", "orders"},
    {DROP_COL, "orders", "placed", NULL, 0, "table/remove orders [placed]", "orders"},
    {DROP_COL, "orders", "customer_link", NULL, 0, "table/remove orders [customer_link]", "orders"},
    {RENAME_TABLE, "orders", "purchases", NULL, 0, "table/rename orders purchases", "purchases"},
    {DROP, "customer", NULL, NULL, 0, "table/drop customer", "customer"},
};

static int32_t by_call(ZeqDb* db, const struct Step* s) {
  switch (s->kind) {
    case CREATE: {
      /* A table by call starts without columns: its id column follows. */
      const int32_t id = zeq_create_table(db, s->table);
      if (id <= 0) return id;
      return zeq_add_column(db, s->table, "id", 1);
    }
    case ADD: return zeq_add_column(db, s->table, s->a, (uint32_t)s->n);
    case ADD_REQUIRED: {
      const int32_t r = zeq_add_column(db, s->table, s->a, 4);
      return r < 0 ? r : zeq_set_column_flag(db, s->table, s->a, (uint32_t)s->n);
    }
    case ADD_BLOB: return zeq_add_blob_column(db, s->table, s->a);
    case ADD_LINK: return zeq_add_link_column(db, s->table, s->a, s->b, (uint32_t)s->n);
    case DROP_COL: return zeq_drop_column(db, s->table, s->a);
    case RENAME_COL: return zeq_rename_column(db, s->table, s->a, s->b);
    case RENAME_TABLE: return zeq_rename_table(db, s->table, s->a);
    case FLAG: return zeq_set_column_flag(db, s->table, s->a, (uint32_t)s->n);
    case UNFLAG: return zeq_clear_column_flag(db, s->table, s->a, (uint32_t)s->n);
    case DECIMALS: return zeq_set_column_decimals(db, s->table, s->a, (int32_t)s->n);
    case DROP: return zeq_drop_table(db, s->table, 0);
  }
  return -1;
}

static void calls_match_statements(void) {
  ZeqDb* calls = fresh("calls");
  ZeqDb* statements = fresh("statements");
  for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
    const struct Step* s = &kSteps[i];
    const int32_t r = by_call(calls, s);
    if (r < 0) fprintf(stderr, "step %zu: %d %s\n", i, (int)r, zeq_last_error_message(calls));
    CHECK(r >= 0);
    CHECK(zeq_ddl_exec(statements, s->statement, -1) == 0);
    const char* a = ddl(calls, s->shown);
    const char* b = ddl(statements, s->shown);
    if (strcmp(a, b) != 0) fprintf(stderr, "step %zu:\n  call:      %s\n  statement: %s\n", i, a, b);
    CHECK(strcmp(a, b) == 0);
  }
  calls = reopen(calls, "calls");
  statements = reopen(statements, "statements");
  CHECK(strcmp(ddl(calls, "purchases"), ddl(statements, "purchases")) == 0);
  CHECK(strstr(ddl(calls, "purchases"), "title") != NULL);
  CHECK(zeq_table_ddl(calls, "customer", NULL, 0) < 0 ||
        strcmp(ddl(calls, "customer"), ddl(statements, "customer")) == 0);
  zeq_close(calls);
  zeq_close(statements);
}

/* Rows that are there before a column is added keep their values, and the
 * new column reads as absent in them. */
static void add_and_drop_keep_rows(void) {
  ZeqDb* db = fresh("rows");
  CHECK(exec(db, "table/create t [id: number name: text]") == 0);
  CHECK(exec(db, "insert t [[id: 1 name: \"a\"] [id: 2 name: \"b\"] [id: 3 name: \"c\"]]") == 3);
  CHECK(zeq_add_column(db, "t", "score", 1) == 0);
  CHECK(zeq_column_has_data(db, "t", "score") == 0);
  CHECK(exec(db, "change t [score: 7] where [id = 2]") >= 0);
  CHECK(zeq_column_has_data(db, "t", "score") == 1);
  CHECK(zeq_drop_column(db, "t", "name") == 0);
  db = reopen(db, "rows");
  char out[512];
  CHECK(zeq_dsl_query_ascii(db, "from t sort [id asc] show [id score]", -1, out, sizeof out) >= 0);
  CHECK(strstr(out, "7") != NULL);
  CHECK(zeq_column_index(db, "t", "score") == 1);
  CHECK(zeq_column_index(db, "T", "SCORE") == 1);
  zeq_close(db);
}

static void refusals(void) {
  ZeqDb* db = fresh("refusals");
  /* The new table's id, the smallest free one after the system tables. */
  const int32_t first = zeq_create_table(db, "first");
  CHECK(first > 0);
  CHECK(zeq_create_table(db, "first") == -10003);
  CHECK(zeq_create_table(db, "View_x") == -10001);
  CHECK(zeq_create_table(db, NULL) == -10001);
  CHECK(zeq_view_create(db, "view_recent", "from first") == 0);
  CHECK(zeq_create_table(db, "view_recent") == -10001);
  CHECK(zeq_create_table(db, "second") == first + 1);
  /* The name is stored folded; the id is the new table's. */
  CHECK(zeq_create_table(db, "Third Table") == first + 2);
  CHECK(strncmp(ddl(db, "third_table"), "table/create third_table", 24) == 0);

  CHECK(zeq_add_column(db, "first", "x", 18) == -10001);
  CHECK(zeq_add_column(db, "first", "x", 2) == -80001);
  CHECK(zeq_add_column(db, "first", NULL, 1) == -10001);
  CHECK(zeq_add_column(db, "nope", "x", 1) == -11301);
  CHECK(zeq_ensure_system_tables(db) >= 0);
  CHECK(zeq_add_column(db, "_history", "x", 1) == -12606);
  CHECK(zeq_add_blob_column(db, "_history", "x") == -12606);
  CHECK(zeq_drop_column(db, "_history", "x") == -12606);

  /* An id column on an empty table gives it the writer's ids. */
  CHECK(zeq_add_column(db, "first", "id", 1) == 0);
  CHECK(strstr(ddl(db, "first"), "id: number") != NULL);
  CHECK(exec(db, "insert first [id: 5]") == 1);
  /* On a table with rows it is refused with its message. */
  CHECK(exec(db, "table/create full [name: text]") == 0);
  CHECK(exec(db, "insert full [name: \"a\"]") == 1);
  CHECK(zeq_add_column(db, "full", "id", 1) == -11312);
  CHECK(strcmp(zeq_last_error_message(db),
               "an id column is the writer's ids and every row needs one: a table with rows takes an automatic id — "
               "table/extend <table> [id: number [autoincrement]] (zeq_ddl_exec)") == 0);
  CHECK(zeq_column_index(db, "full", "id") == -11302);

  /* 70,000 keeps its low 16 bits. */
  CHECK(zeq_add_link_column(db, "full", "first_link", "first", 70000) == 0);
  uint16_t max_links = 0;
  CHECK(zeq_get_link_max_count(db, "full", "first_link", &max_links) == 0);
  CHECK(max_links == 4464);
  CHECK(zeq_add_link_column(db, "full", "other_link", "missing", 1) == -11301);
  CHECK(zeq_column_has_data(db, "full", "first_link") == -10001);

  CHECK(exec(db, "table/extend full [label: text score: number]") == 0);
  CHECK(zeq_set_column_flag(db, "full", "label", 0x10) == -10001);
  CHECK(exec(db, "insert full [[name: \"b\" score: 1] [name: \"c\" score: 1]]") == 2);
  CHECK(zeq_validate_existing_unique(db, "full", "score") == -10003);
  CHECK(zeq_validate_existing_unique(db, "full", "name") == 0);
  CHECK(zeq_set_column_flag(db, "full", "score", 4) == -10003);
  CHECK(strstr(ddl(db, "full"), "score: number [unique]") == NULL);
  CHECK(zeq_set_column_flag(db, "full", "name", 4) == 0);
  CHECK(strstr(ddl(db, "full"), "unique") != NULL);
  CHECK(zeq_clear_column_flag(db, "full", "name", 4) == 0);
  CHECK(strstr(ddl(db, "full"), "unique") == NULL);
  CHECK(zeq_set_column_flag(db, "full", "missing", 2) == -11302);

  CHECK(zeq_drop_table(db, "_views", 0) == -10001);
  CHECK(zeq_drop_table(db, "missing", 0) == -11301);
  CHECK(zeq_drop_table(db, "full_first_link", 0) == -10001 || zeq_drop_table(db, "full_first_link", 0) == -11301);
  CHECK(zeq_drop_table(db, "bad name", 0) == -10001);
  CHECK(zeq_drop_table(db, "bad]", 0) == -10001);
  CHECK(zeq_drop_table(db, NULL, 0) == -10001);
  /* A link into the table holds a plain drop back; cascade takes the link. */
  CHECK(zeq_drop_table(db, "first", 0) < 0);
  CHECK(zeq_drop_table(db, "first", 1) == 0);
  CHECK(strstr(ddl(db, "full"), "first_link") == NULL);

  CHECK(zeq_set_column_decimals(db, "full", "score", 17) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "decimals: the places are 0 to 16, or -1 to show the number as written") ==
        0);
  CHECK(zeq_set_column_decimals(db, "full", "name", 2) == -12302);
  CHECK(strcmp(zeq_last_error_message(db), "[decimals: N] is only valid on a number column other than id") == 0);
  int32_t decimals = 99;
  CHECK(zeq_set_column_decimals(db, "full", "score", 3) == 0);
  CHECK(zeq_get_column_decimals(db, "full", "score", &decimals) == 0 && decimals == 3);
  CHECK(zeq_set_column_decimals(db, "full", "score", -1) == 0);
  CHECK(zeq_get_column_decimals(db, "full", "score", &decimals) == 0 && decimals == -1);
  decimals = 99;
  CHECK(zeq_get_column_decimals(db, "full", "name", &decimals) == 0 && decimals == -1);
  CHECK(zeq_get_column_decimals(db, "full", "name", NULL) == -10001);
  CHECK(zeq_get_column_decimals(db, "full", "nope", &decimals) == -11302);
  CHECK(zeq_rename_table(db, "full", "view_full") == -10001);
  CHECK(zeq_rename_table(db, "_history", "h2") == -12606);
  CHECK(zeq_rename_column(db, "full", "nope", "other") == -11302);
  CHECK(zeq_create_table(NULL, "x") == -10001);
  zeq_close(db);
}

/* A result open before a column is added goes stale. */
static void stale_results(void) {
  ZeqDb* db = fresh("stale");
  CHECK(exec(db, "table/create t [id: number]") == 0);
  CHECK(exec(db, "insert t [[id: 1] [id: 2]]") == 2);
  ZeqResult* result = zeq_dsl_open(db, "from t", -1);
  CHECK(result != NULL);
  CHECK(zeq_add_column(db, "t", "extra", 4) == 0);
  if (result != NULL) {
    CHECK(zeq_result_next(result) == -31601);
    zeq_result_close(result);
  }
  zeq_close(db);
}

/* The page rewrites stop when the host operation they run in is cancelled,
 * and the table is as it was. */
static void cancel_stops_rewrite(void) {
  ZeqDb* db = fresh("cancel");
  CHECK(exec(db, "table/create t [id: number name: text]") == 0);
  CHECK(exec(db, "insert t [[id: 1 name: \"a\"] [id: 2 name: \"b\"]]") == 2);
  char saved[4096];
  snprintf(saved, sizeof saved, "%s", ddl(db, "t"));
  const uint64_t op = zeq_op_begin(db);
  CHECK(op != 0);
  CHECK(zeq_cancel_op(db, op) == 0);
  CHECK(zeq_add_column(db, "t", "extra", 1) == -60001);
  CHECK(strcmp(ddl(db, "t"), saved) == 0);
  CHECK(zeq_drop_column(db, "t", "name") == -60001);
  CHECK(zeq_column_index(db, "t", "name") == 1);
  zeq_op_end(db);
  CHECK(zeq_add_column(db, "t", "extra", 1) == 0);
  CHECK(zeq_drop_column(db, "t", "name") == 0);
  zeq_close(db);
}

struct Seen {
  int calls;
  int stop_at;
  char stage[32];
};

static int32_t progress(void* user, const char* stage, uint64_t done, uint64_t total) {
  (void)done;
  (void)total;
  struct Seen* seen = (struct Seen*)user;
  ++seen->calls;
  snprintf(seen->stage, sizeof seen->stage, "%s", stage != NULL ? stage : "");
  return seen->calls >= seen->stop_at ? 0 : 1;
}

/* The page rewrites ask the progress callback, which stops them with 0; the
 * table is then as it was. */
static void progress_stops_rewrite(void) {
  ZeqDb* db = fresh("progress");
  CHECK(exec(db, "table/create t [id: number name: text]") == 0);
  CHECK(exec(db, "insert t [[id: 1 name: \"a\"] [id: 2 name: \"b\"]]") == 2);
  char saved[4096];
  snprintf(saved, sizeof saved, "%s", ddl(db, "t"));
  struct Seen seen = {0, 1, ""};
  CHECK(zeq_set_progress_callback(db, progress, &seen) == 0);
  CHECK(zeq_add_column(db, "t", "extra", 1) == -60001);
  CHECK(seen.calls >= 1);
  CHECK(strcmp(seen.stage, "add_column") == 0);
  CHECK(strcmp(ddl(db, "t"), saved) == 0);
  seen.calls = 0;
  CHECK(zeq_drop_column(db, "t", "name") == -60001);
  CHECK(strcmp(seen.stage, "drop_column") == 0);
  CHECK(zeq_column_index(db, "t", "name") == 1);
  /* A callback that lets it go on sees the rewrite through. */
  seen.calls = 0;
  seen.stop_at = 1000000;
  CHECK(zeq_add_column(db, "t", "extra", 1) == 0);
  CHECK(seen.calls >= 1);
  CHECK(zeq_set_progress_callback(db, NULL, NULL) == 0);
  zeq_close(db);
}

/* Inside a batch the change belongs to it: a rollback takes it back. */
static void inside_a_batch(void) {
  ZeqDb* db = fresh("batch");
  CHECK(exec(db, "table/create t [id: number]") == 0);
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_add_column(db, "t", "extra", 4) == 0);
  CHECK(zeq_column_index(db, "t", "extra") == 1);
  CHECK(zeq_rollback(db) == 0);
  CHECK(zeq_column_index(db, "t", "extra") == -11302);
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_create_table(db, "u") > 0);
  CHECK(zeq_commit(db) == 0);
  db = reopen(db, "batch");
  CHECK(zeq_column_index(db, "u", "x") == -11302);
  CHECK(strncmp(ddl(db, "u"), "table/create u", 14) == 0);
  zeq_close(db);
}

/* Sanitizer frames are about twice as large. */
#if defined(__SANITIZE_ADDRESS__)
#define SMALL_STACK (192u * 1024u)
#else
#define SMALL_STACK (64u * 1024u)
#endif

/* The calls on a host thread with a small stack: none keeps its statement
 * record or its pins on the stack. */
static void* small_stack_session(void* unused) {
  (void)unused;
  ZeqDb* db = fresh("small");
  CHECK(exec(db, "table/create t [id: number name: text]") == 0);
  CHECK(exec(db, "insert t [[id: 1 name: \"a\"] [id: 2 name: \"b\"]]") == 2);
  CHECK(zeq_create_table(db, "u") > 0);
  CHECK(zeq_add_column(db, "t", "score", 1) == 0);
  CHECK(zeq_set_column_flag(db, "t", "name", 4) == 0);
  CHECK(zeq_rename_column(db, "t", "score", "points") == 0);
  CHECK(zeq_drop_column(db, "t", "points") == 0);
  CHECK(zeq_set_column_tag(db, "t", "name", "label") == 0);
  char name[32];
  CHECK(zeq_query_spill(db, "from t", -1, 0, name, (int32_t)sizeof name, NULL) == 2);
  CHECK(zeq_query_spill_drop(db, name) == 0);
  CHECK(zeq_drop_table(db, "u", 0) == 0);
  zeq_close(db);
  return NULL;
}

static void on_small_stack(void) {
  pthread_attr_t attributes;
  CHECK(pthread_attr_init(&attributes) == 0);
  size_t size = SMALL_STACK;
  if (size < (size_t)PTHREAD_STACK_MIN) size = (size_t)PTHREAD_STACK_MIN;
  CHECK(pthread_attr_setstacksize(&attributes, size) == 0);
  pthread_t thread;
  CHECK(pthread_create(&thread, &attributes, small_stack_session, NULL) == 0);
  CHECK(pthread_join(thread, NULL) == 0);
  pthread_attr_destroy(&attributes);
}

/* A read-only handle refuses every change with its message. */
static void read_only_handle(void) {
  ZeqDb* db = fresh("readonly");
  CHECK(exec(db, "table/create t [id: number amount: number]") == 0);
  zeq_close(db);
  char path[512];
  snprintf(path, sizeof path, "%s/readonly.zeq", dir);
  db = zeq_open_readonly(path);
  CHECK(db != NULL);
  if (db == NULL) return;
  const char* text =
      "handle is read-only (zeq_open_readonly): mutations, DDL and transactions are rejected; open the database "
      "with zeq_open to write";
  CHECK(zeq_add_column(db, "t", "x", 1) == -20004);
  CHECK(strcmp(zeq_last_error_message(db), text) == 0);
  CHECK(zeq_set_column_decimals(db, "t", "amount", 2) == -20004);
  CHECK(strcmp(zeq_last_error_message(db), text) == 0);
  CHECK(zeq_create_table(db, "u") == -20004);
  CHECK(zeq_drop_table(db, "t", 0) < 0);
  /* The read calls still answer. */
  CHECK(zeq_column_index(db, "t", "amount") == 1);
  CHECK(zeq_column_has_data(db, "t", "amount") == 0);
  zeq_close(db);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "schema-calls")) return 2;
  calls_match_statements();
  add_and_drop_keep_rows();
  refusals();
  stale_results();
  cancel_stops_rewrite();
  progress_stops_rewrite();
  inside_a_batch();
  on_small_stack();
  read_only_handle();
  host_remove_dir(dir);
  return host_exit_status();
}
