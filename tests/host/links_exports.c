/* Links, unique groups and views as a host reaches them through libzeq.so:
 * pairs added, listed and removed in and out of a batch (a batch's pairs
 * seen at once, gone at rollback), each commit read back after a reopen;
 * the refusals of every export; statements that write links (insert with
 * link values, change of a link column, delete in its three modes) read back
 * through zeq_get_links; a link fill by key, also on a host thread with a
 * small stack. Returns 0 when every check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

/* Set once in main; reopen and make_database both read path. */
static char dir[256];
static char path[512];

/* Closing first means that what is read next comes from the file and not from the old handle's
   memory. The old pointer is dead afterwards, so callers must go on with the returned one. A
   failed open ends the process, because the later steps would have no handle to work on. */
static ZeqDb* reopen(ZeqDb* db) {
  zeq_close(db);
  db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) exit(host_exit_status() + 1);
  return db;
}

/* The targets of a row as one text "a b c" ("" none, "!code" a failure),
 * so that a check reads as the list it expects. */
static const char* links(ZeqDb* db, const char* table, const char* column, int64_t source) {
  /* One static buffer serves every call, so a result must be used before the next call overwrites
     it. LINKS does so by comparing at once. */
  static char text[256];
  uint64_t ids[32];
  const int32_t n = zeq_get_links(db, table, column, source, ids, 32);
  if (n < 0) {
    /* The sign is dropped: -11301 reads "!11301", which cannot be mistaken for a list of targets. */
    snprintf(text, sizeof text, "!%d", (int)-n);
    return text;
  }
  size_t used = 0;
  text[0] = '\0';
  for (int32_t i = 0; i < n; ++i) {
    used += (size_t)snprintf(text + used, sizeof text - used, "%s%llu", i == 0 ? "" : " ", (unsigned long long)ids[i]);
  }
  return text;
}

/* The order of the targets is part of the check: "1 0" and "0 1" are different results. */
#define LINKS(db, table, column, source, expected) CHECK(strcmp(links(db, table, column, source), expected) == 0)

/* tag rows 0-3 hold ids 1-4; person rows 0-3 ids 1-4, their links written by
 * the insert's link values (target ids, so id 2 is tag row 1). */
static ZeqDb* make_database(void) {
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) exit(2);
  CHECK(exec(db, "table/create tag [id: number label: text key: text]") == 0);
  /* tag_link takes at most two targets, which the -10004 checks rely on; any_link declares no
     limit. */
  CHECK(exec(db,
             "table/create person [id: number name: text tkey: text tag_link: link tag [max-links: 2] "
             "any_link: link tag]") == 0);
  CHECK(exec(db,
             "insert tag [[id: 1 label: \"Red\" key: \"red\"] [id: 2 label: \"Blue\" key: \"blue\"] "
             "[id: 3 label: \"Green\" key: \"green\"] [id: 4 label: \"Gray\" key: \"gray\"]]") == 4);
  /* Covers the ways to give a link value: a list, a single id, no value, and an empty list. The
     last two both leave the row without targets. */
  CHECK(exec(db,
             "insert person [[id: 1 name: \"p1\" tkey: \"red\" tag_link: [1 2]] "
             "[id: 2 name: \"p2\" tkey: \"blue\" tag_link: 3] [id: 3 name: \"p3\" tkey: \"red\"] "
             "[id: 4 name: \"p4\" tkey: \"gray\" tag_link: []]]") == 4);
  return reopen(db);
}

/* Takes the handle by address because reopen replaces it; the new one is stored back at the end
   for the next step. */
static void pairs_outside_a_batch(ZeqDb** handle) {
  ZeqDb* db = *handle;
  LINKS(db, "person", "tag_link", 0, "0 1");
  LINKS(db, "person", "tag_link", 1, "2");
  LINKS(db, "person", "tag_link", 2, "");
  LINKS(db, "Person", "TAG_LINK", 0, "0 1");
  /* The exports take row numbers, not ids: target 3 is the tag with id 4. */
  CHECK(zeq_add_link(db, "person", "tag_link", 2, 3) == 0);
  CHECK(zeq_add_link(db, "person", "any_link", 2, 0) == 0);
  CHECK(zeq_remove_link(db, "person", "tag_link", 0, 0) == 0);
  db = reopen(db);
  LINKS(db, "person", "tag_link", 2, "3");
  LINKS(db, "person", "any_link", 2, "0");
  LINKS(db, "person", "tag_link", 0, "1");
  /* Puts back the pair removed above, but at the end of the list, so row 0 now reads "1 0". The
     last link check in refusals expects that order. */
  CHECK(zeq_add_link(db, "person", "tag_link", 0, 0) == 0);
  *handle = db;
}

static void refusals(ZeqDb* db) {
  /* -10001 stands for null names and negative rows, -10002 for a target row that does not exist or
     a column that holds no links, -10003 for a pair already there, -10004 for a full row. Row 0
     already holds two targets, so adding tag row 2 would make three. */
  struct {
    const char* table;
    const char* column;
    int64_t source, target;
    int32_t result;
  } adds[] = {
      {NULL, "tag_link", 0, 1, -10001},      {"person", NULL, 0, 1, -10001},
      {"person", "tag_link", -1, 1, -10001}, {"person", "tag_link", 1, -1, -10001},
      {"person", "tag_link", 0, 9, -10002},  {"person", "name", 0, 1, -10002},
      {"person", "tag_link", 0, 1, -10003},  {"person", "tag_link", 0, 2, -10004},
      {"nosuch", "tag_link", 0, 1, -11301},  {"person", "nosuch", 0, 1, -11302},
  };
  for (size_t i = 0; i < sizeof adds / sizeof adds[0]; ++i) {
    const int32_t r = zeq_add_link(db, adds[i].table, adds[i].column, adds[i].source, adds[i].target);
    if (r != adds[i].result) fprintf(stderr, "add case %zu: %d\n", i, (int)r);
    CHECK(r == adds[i].result);
    /* zeq_last_error keeps the code as a positive number, the negation of what the call returned. */
    CHECK(zeq_last_error(db) == -adds[i].result);
  }
  CHECK(zeq_add_link(NULL, "person", "tag_link", 0, 1) == -10001);
  CHECK(zeq_remove_link(db, NULL, "tag_link", 0, 1) == -10001);
  CHECK(zeq_remove_link(db, "person", "tag_link", -1, 1) == -10001);
  /* Tag row 3 exists but is not linked from person row 0; removing an absent pair is an error, not
     a silent success. */
  CHECK(zeq_remove_link(db, "person", "tag_link", 0, 3) == -10002);
  CHECK(zeq_remove_link(db, "person", "name", 0, 1) == -10002);
  CHECK(zeq_remove_link(db, "nosuch", "tag_link", 0, 1) == -11301);
  CHECK(zeq_remove_link(db, "person", "nosuch", 0, 1) == -11302);

  uint64_t ids[2];
  /* Two targets do not fit a capacity of 1, and the call fails instead of returning a part of the
     list. A capacity of 0 is refused as an argument and does not ask for the count. */
  CHECK(zeq_get_links(db, "person", "tag_link", 0, ids, 1) == -10009);
  CHECK(zeq_get_links(db, "person", "tag_link", 0, ids, 2) == 2);
  CHECK(zeq_get_links(db, "person", "tag_link", 0, ids, 0) == -10001);
  CHECK(zeq_get_links(db, "person", "tag_link", 0, NULL, 2) == -10001);
  CHECK(zeq_get_links(db, "person", "tag_link", -1, ids, 2) == -10001);
  CHECK(zeq_get_links(db, NULL, "tag_link", 0, ids, 2) == -10001);
  CHECK(zeq_get_links(db, "person", "name", 0, ids, 2) == -10002);
  CHECK(zeq_get_links(db, "nosuch", "tag_link", 0, ids, 2) == -11301);
  CHECK(zeq_get_links(db, "person", "nosuch", 0, ids, 2) == -11302);

  uint16_t max = 7;
  /* Starting from 7, a value that neither column has, shows that the call really stored its
     answer. */
  CHECK(zeq_get_link_max_count(db, "person", "tag_link", &max) == 0 && max == 2);
  CHECK(zeq_get_link_max_count(db, "person", "any_link", &max) == 0 && max == 0);
  /* A column that holds no links gives -10001 here, while the add, remove and get exports answer
     -10002 for the same column. */
  CHECK(zeq_get_link_max_count(db, "person", "name", &max) == -10001);
  CHECK(zeq_get_link_max_count(db, "person", "tag_link", NULL) == -10001);
  CHECK(zeq_get_link_max_count(db, NULL, "tag_link", &max) == -10001);
  CHECK(zeq_get_link_max_count(db, "nosuch", "tag_link", &max) == -11301);
  CHECK(zeq_get_link_max_count(db, "person", "nosuch", &max) == -11302);

  ZeqLinkFillSummary summary;
  CHECK(zeq_link_fill(db, NULL, "any_link", "tkey", "key", 0, &summary) == -10001);
  CHECK(zeq_link_fill(db, "person", "any_link", NULL, "key", 0, &summary) == -10001);
  CHECK(zeq_link_fill(db, "person", "any_link", "tkey", NULL, 0, &summary) == -10001);
  CHECK(zeq_link_fill(db, "person", "any_link", "tkey", "key", 4, &summary) == -10001);
  CHECK(zeq_link_fill(db, "person", "any_link", "tkey", "key", -1, &summary) == -10001);
  CHECK(zeq_link_fill(db, "nosuch", "any_link", "tkey", "key", 0, &summary) == -11301);
  CHECK(zeq_link_fill(db, "person", "nosuch", "tkey", "key", 0, &summary) == -11302);
  CHECK(zeq_link_fill(db, "person", "any_link", "nosuch", "key", 0, &summary) == -11302);

  const char* one[] = {"name"};
  const char* missing[] = {"nosuch"};
  /* A null among the names is refused just like a null list. */
  const char* holes[] = {"name", NULL};
  int32_t columns[4];
  CHECK(zeq_set_unique_group(db, NULL, one, 1) == -10001);
  CHECK(zeq_set_unique_group(db, "person", one, -1) == -10001);
  CHECK(zeq_set_unique_group(db, "person", NULL, 1) == -10001);
  CHECK(zeq_set_unique_group(db, "person", holes, 2) == -10001);
  CHECK(zeq_set_unique_group(db, "nosuch", one, 1) == -11301);
  CHECK(zeq_set_unique_group(db, "person", missing, 1) == -11302);
  CHECK(zeq_clear_unique_group(db, NULL) == -10001);
  CHECK(zeq_clear_unique_group(db, "nosuch") == -11301);
  CHECK(zeq_get_unique_group(db, NULL, columns, 4) == -10001);
  CHECK(zeq_get_unique_group(db, "person", columns, -1) == -10001);
  CHECK(zeq_get_unique_group(db, "person", NULL, 4) == -10001);
  CHECK(zeq_get_unique_group(db, "nosuch", columns, 4) == -11301);
  CHECK(zeq_views_scan(db, NULL, NULL) == -10001);
  CHECK(zeq_views_scan(NULL, NULL, NULL) == -10001);
  /* None of the refusals wrote anything. */
  LINKS(db, "person", "tag_link", 0, "1 0");
  /* With a capacity of 0 the null array is accepted and the call returns the number of columns,
     here 0 because no group was set. */
  CHECK(zeq_get_unique_group(db, "person", NULL, 0) == 0);
}

static void pairs_in_a_batch(ZeqDb** handle) {
  ZeqDb* db = *handle;
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_add_link(db, "person", "tag_link", 3, 2) == 0);
  LINKS(db, "person", "tag_link", 3, "2");
  CHECK(zeq_remove_link(db, "person", "tag_link", 1, 2) == 0);
  LINKS(db, "person", "tag_link", 1, "");
  /* Both limits count pairs not yet committed: the repeated pair is found, and two pending targets
     already fill the row, so the third gets -10004. */
  CHECK(zeq_add_link(db, "person", "tag_link", 3, 2) == -10003);
  CHECK(zeq_add_link(db, "person", "tag_link", 3, 1) == 0);
  CHECK(zeq_add_link(db, "person", "tag_link", 3, 0) == -10004);
  CHECK(zeq_rollback(db) == 0);
  /* The rollback undoes both directions: the added pairs are gone and the removed one is back. */
  LINKS(db, "person", "tag_link", 3, "");
  LINKS(db, "person", "tag_link", 1, "2");

  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_add_link(db, "person", "tag_link", 3, 2) == 0);
  CHECK(zeq_remove_link(db, "person", "tag_link", 1, 2) == 0);
  /* A statement in the batch and a fill's dry run see the batch's pairs. */
  CHECK(exec(db, "insert person [id: 5 name: \"p5\" tkey: \"green\" tag_link: [4 1]]") == 1);
  LINKS(db, "person", "tag_link", 4, "3 0");
  ZeqLinkFillSummary summary;
  memset(&summary, 0, sizeof summary);
  /* Mode 0 is refused while the batch is open; the dry run, mode 1, is allowed. */
  CHECK(zeq_link_fill(db, "person", "any_link", "tkey", "key", 0, &summary) == -10001);
  CHECK(zeq_link_fill(db, "person", "any_link", "tkey", "key", 1, &summary) == 0);
  if (summary.scanned != 5 || summary.matched != 4 || summary.already != 1) {
    fprintf(stderr, "dry run: %lld scanned, %lld matched, %lld already\n", (long long)summary.scanned,
            (long long)summary.matched, (long long)summary.already);
  }
  /* The five tkey values are red, blue, red, gray and green, and each has a tag. Row 2 was linked
     to red by an earlier step, so it counts as already there and the other four as matched. */
  CHECK(summary.scanned == 5 && summary.matched == 4 && summary.already == 1);
  CHECK(zeq_commit(db) == 0);
  db = reopen(db);
  LINKS(db, "person", "tag_link", 3, "2");
  LINKS(db, "person", "tag_link", 1, "");
  LINKS(db, "person", "tag_link", 4, "3 0");
  LINKS(db, "person", "any_link", 2, "0");
  /* Still empty after the commit, so the dry run wrote no pairs. */
  LINKS(db, "person", "any_link", 0, "");
  *handle = db;
}

static void statements_that_write_links(ZeqDb** handle) {
  ZeqDb* db = *handle;
  CHECK(exec(db, "change person [tag_link: 4] where [id = 3]") == 1);
  LINKS(db, "person", "tag_link", 2, "3");
  /* A change replaces the whole list: row 0 goes from "1 0" to "1 2", for ids 2 and 3. */
  CHECK(exec(db, "change person [tag_link: [2 3]] where [id = 1 or id = 2]") == 2);
  LINKS(db, "person", "tag_link", 0, "1 2");
  LINKS(db, "person", "tag_link", 1, "1 2");
  /* Three targets break the limit of two, and id 9 names no tag. The check after these two shows
     that a refused change leaves the old list as it was. */
  CHECK(zeq_dsl_exec(db, "change person [tag_link: [1 2 3]] where [id = 1]", -1) == -10004);
  CHECK(zeq_dsl_exec(db, "change person [tag_link: 9] where [id = 1]", -1) == -11503);
  LINKS(db, "person", "tag_link", 0, "1 2");
  CHECK(exec(db, "change person [tag_link: none] where [id = 2]") == 1);
  LINKS(db, "person", "tag_link", 1, "");
  db = reopen(db);
  LINKS(db, "person", "tag_link", 0, "1 2");
  LINKS(db, "person", "tag_link", 2, "3");

  /* Tag row 3 (id 4) is linked from person rows 2 and 4; row 2 (id 3) from rows 0 and 3. */
  CHECK(zeq_dsl_exec(db, "delete tag where [id = 4]", -1) == -11502);
  /* Detach removes the tag row and the pairs that point at it but keeps the persons: row 4 goes
     from "3 0" to "0". */
  CHECK(exec(db, "delete/detach tag where [id = 4]") == 1);
  LINKS(db, "person", "tag_link", 2, "");
  LINKS(db, "person", "tag_link", 4, "0");
  db = reopen(db);
  LINKS(db, "person", "tag_link", 4, "0");
  /* The result counts the tag row alone. The cascade also takes person rows 0 and 3, which link to
     it, so 5 persons become 3. */
  CHECK(exec(db, "delete/cascade tag where [id = 3]") == 1);
  CHECK(exec(db, "from person") == 3);
  LINKS(db, "person", "tag_link", 0, ""); /* a deleted row keeps no pairs */
  db = reopen(db);
  CHECK(exec(db, "from person") == 3);
  CHECK(exec(db, "from tag") == 2);
  CHECK(zeq_find_row_by_id(db, "person", 1) < 0); /* the cascade took the linking rows */
  CHECK(zeq_find_row_by_id(db, "person", 4) < 0);
  /* Row numbers do not shift after a delete: the person with id 5 is still row 4. */
  LINKS(db, "person", "tag_link", 4, "0");
  *handle = db;
}

static void unique_groups_and_views(ZeqDb** handle) {
  ZeqDb* db = *handle;
  const char* shared[] = {"tkey"};
  const char* pair[] = {"name", "tkey"};
  int32_t columns[4] = {-1, -1, -1, -1};
  CHECK(zeq_set_unique_group(db, "person", pair, 2) == 0);
  CHECK(zeq_get_unique_group(db, "person", columns, 1) == -10009);
  /* The group comes back as column positions counted from 0: id is 0, name 1 and tkey 2. */
  CHECK(zeq_get_unique_group(db, "person", columns, 4) == 2 && columns[0] == 1 && columns[1] == 2);
  db = reopen(db);
  CHECK(zeq_get_unique_group(db, "person", NULL, 0) == 2);
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_clear_unique_group(db, "person") == 0);
  CHECK(zeq_get_unique_group(db, "person", NULL, 0) == 0);
  CHECK(zeq_rollback(db) == 0);
  /* Clearing the group belongs to the batch, so the rollback brings it back. */
  CHECK(zeq_get_unique_group(db, "person", NULL, 0) == 2);
  CHECK(exec(db, "insert person [id: 8 name: \"p8\" tkey: \"x\"]") == 1);
  /* Replaces the pair with tkey alone. p9 differs from p8 in name, so the pair would have let it
     in; the shared "x" now makes the insert fail. */
  CHECK(zeq_set_unique_group(db, "person", shared, 1) == 0);
  CHECK(zeq_dsl_exec(db, "insert person [id: 9 name: \"p9\" tkey: \"x\"]", -1) < 0);
  CHECK(zeq_clear_unique_group(db, "person") == 0);
  /* Clearing a group that is not there succeeds. */
  CHECK(zeq_clear_unique_group(db, "person") == 0);
  db = reopen(db);
  CHECK(zeq_get_unique_group(db, "person", NULL, 0) == 0);

  int calls = 0;
  CHECK(zeq_views_scan(db, NULL, &calls) == -10001);
  /* Kept for the views step, which expects exactly this one view. */
  CHECK(exec(db, "view/create view_reds [from person where [tkey = \"red\"]]") == 0);
  db = reopen(db);
  *handle = db;
}

struct Seen {
  int calls;
  char name[64];
  char base[64];
};

/* The lengths bound the copies, so the texts need no NUL of their own, and snprintf cuts them to
   63 characters. The copies stay valid after the callback returns, for the checks in views. */
static void on_view(const char* name, uint32_t name_length, const char* base, uint32_t base_length, const char* body,
                    uint32_t body_length, void* user) {
  struct Seen* seen = (struct Seen*)user;
  ++seen->calls;
  snprintf(seen->name, sizeof seen->name, "%.*s", (int)name_length, name);
  snprintf(seen->base, sizeof seen->base, "%.*s", (int)base_length, base == NULL ? "" : base);
  CHECK(body != NULL && body_length > 0);
}

static void views(ZeqDb* db) {
  struct Seen seen;
  memset(&seen, 0, sizeof seen);
  CHECK(zeq_views_scan(db, on_view, &seen) == 1);
  CHECK(seen.calls == 1 && strcmp(seen.name, "view_reds") == 0 && strcmp(seen.base, "person") == 0);
}

/* A fill and reads on a host thread of a small stack: what a host's worker
 * pool gives. glibc carves each thread's static TLS out of its stack; the
 * library's is under 4 KiB (small_stack.c checks it), the sanitizer
 * runtime's is larger, and so are sanitizer frames. */
#define TLS_ALLOWANCE (4u * 1024u)
#if defined(__SANITIZE_ADDRESS__)
/* 196 KiB in all, against 68 KiB in the build without the sanitizer. */
#define SMALL_STACK (TLS_ALLOWANCE + 192u * 1024u)
#else
#define SMALL_STACK (TLS_ALLOWANCE + 64u * 1024u)
#endif

/* The thread stores its results here and the caller checks them after the join, so no lock is
   needed. The record lives in the caller's frame, which is why the caller must join before it
   returns. */
struct FillJob {
  ZeqDb* db;
  int32_t fill;
  ZeqLinkFillSummary summary;
  int32_t targets;
  int64_t statement;
};

static void* fill_on_thread(void* argument) {
  struct FillJob* job = (struct FillJob*)argument;
  job->fill = zeq_link_fill(job->db, "person", "any_link", "tkey", "key", 2, &job->summary);
  uint64_t ids[8];
  job->targets = zeq_get_links(job->db, "person", "any_link", 4, ids, 8);
  /* The same fill as a statement, run after the export has written its pairs, so it finds nothing
     left to add and returns 0. */
  job->statement = zeq_dsl_exec(job->db, "table/fill person.any_link [by: tkey = key]", -1);
  return NULL;
}

static void fill_on_a_small_stack(ZeqDb** handle) {
  ZeqDb* db = *handle;
  /* person rows 1 (blue), 2 (red), 4 (green), 5 (x); tag rows 0 (red) and 1 (blue) left. */
  struct FillJob job;
  memset(&job, 0, sizeof job);
  job.db = db;
  pthread_attr_t attributes;
  CHECK(pthread_attr_init(&attributes) == 0);
  CHECK(pthread_attr_setstacksize(&attributes, SMALL_STACK) == 0);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, fill_on_thread, &job);
  CHECK(created == 0);
  pthread_attr_destroy(&attributes);
  /* Without a thread there is nothing to join, and the fields of job would still be the zeros from
     memset. */
  if (created != 0) return;
  CHECK(pthread_join(thread, NULL) == 0);
  if (job.fill != 0) fprintf(stderr, "fill: %d %s\n", (int)job.fill, zeq_last_error_message(db));
  CHECK(job.fill == 0);
  /* Blue and red find their tags, while green has lost its tag and x never had one. The 2 matched
     include row 2, whose pair to red was there before. */
  CHECK(job.summary.scanned == 4 && job.summary.matched == 2 && job.summary.unmatched == 2);
  CHECK(job.targets == 0);
  CHECK(job.statement == 0); /* every match is there already */
  db = reopen(db);
  LINKS(db, "person", "any_link", 1, "1");
  LINKS(db, "person", "any_link", 2, "0");
  LINKS(db, "person", "any_link", 4, "");
  *handle = db;
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "links")) return 2;
  snprintf(path, sizeof path, "%s/links.zeq", dir);
  /* The steps run in a fixed order, since each builds on the rows and links the earlier ones left.
     Those that reopen the file get the address of db; refusals and views use the handle as it is. */
  ZeqDb* db = make_database();
  pairs_outside_a_batch(&db);
  refusals(db);
  pairs_in_a_batch(&db);
  statements_that_write_links(&db);
  unique_groups_and_views(&db);
  views(db);
  fill_on_a_small_stack(&db);
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
