/* Handles as a host drives them through libzeq.so: create, open, close,
 * batches, errors and their message sources, the info exports, and every
 * allocation of open, create, begin, commit and rollback refused in turn.
 * Returns 0 when every check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

static char dir[256];

/* The path lives in one static buffer that the next call overwrites, so use the result before
   calling again and never hold two at once. */
static const char* path_of(const char* name) {
  static char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return path;
}

static uint64_t in_use(void) {
  ZeqMemoryInfo info;
  zeq_memory_info(&info);
  return info.in_use;
}

/* Calls answer the negative code, while zeq_last_error gives the same code positive. Closing a
   null handle must simply return. */
static void invalid_handles(void) {
  CHECK(zeq_last_error(NULL) == 10001);
  CHECK(strcmp(zeq_last_error_message(NULL), "invalid handle") == 0);
  CHECK(zeq_commit(NULL) == -10001);
  CHECK(zeq_rollback(NULL) == -10001);
  CHECK(zeq_batch_begin(NULL) == -10001);
  CHECK(zeq_refresh(NULL) == -10001);
  CHECK(zeq_reload(NULL, "x") == -10001);
  CHECK(zeq_database_info(NULL, NULL) == -10001);
  zeq_close(NULL);
  CHECK(zeq_error_name(-20004) != NULL && strcmp(zeq_error_name(-20004), zeq_error_name(20004)) == 0);
  CHECK(zeq_error_group(0) == 0);
  /* An unknown code falls into group 9 with parent 90001, whereas 10007 is its own parent. */
  CHECK(zeq_error_group(123456) == 9);
  CHECK(zeq_error_parent(123456) == 90001);
  CHECK(zeq_error_parent(10007) == 10007);
  CHECK(strcmp(zeq_error_name(123456), "unknown") == 0);
}

/* Leaves a.zeq behind, which messages_and_batches opens, so it has to run first. */
static void open_errors(void) {
  CHECK(zeq_open(path_of("missing.zeq")) == NULL);
  CHECK(zeq_last_open_error() == 10010);
  CHECK(strcmp(zeq_last_open_error_name(), zeq_error_name(10010)) == 0);
  CHECK(zeq_open(NULL) == NULL);
  CHECK(zeq_last_open_error() == 10001);
  ZeqDb* db = zeq_create(path_of("a.zeq"));
  CHECK(db != NULL);
  /* The refused open just before set 10001, so 0 here shows that a success clears it. */
  CHECK(zeq_last_open_error() == 0);
  CHECK(zeq_create(path_of("a.zeq")) == NULL); /* never replaces a file */
  CHECK(zeq_last_open_error() == 10003);
  zeq_close(db);
}

static void messages_and_batches(void) {
  ZeqDb* db = zeq_open(path_of("a.zeq"));
  CHECK(db != NULL);
  if (db == NULL) return;
  CHECK(zeq_rollback(db) == -10001);
  CHECK(zeq_last_error(db) == 10001);
  char failed[256];
  /* Copied, because the handle's message may change with later calls and the comparison below
     needs the earlier text. */
  snprintf(failed, sizeof failed, "%s", zeq_last_error_message(db));
  CHECK(strstr(failed, "nothing to roll back") != NULL);
  /* A successful call after a failed one leaves the failed call's message. */
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_commit(db) == 0);
  CHECK(strcmp(zeq_last_error_message(db), failed) == 0);
  CHECK(zeq_batch_begin(db) == 0);
  /* The refused second begin leaves the first batch open, as the rollback below confirms. */
  CHECK(zeq_batch_begin(db) == -10007);
  CHECK(zeq_set_last_error(db, 40002, NULL) == -40002);
  /* An error recorded inside the batch blocks its commit, and the message names that error. The
     rollback is the way out. */
  CHECK(zeq_commit(db) == -10007);
  CHECK(strstr(zeq_last_error_message(db), "out_of_memory") != NULL);
  CHECK(zeq_rollback(db) == 0);
  CHECK(zeq_set_last_error(db, 40002, NULL) == -40002);
  CHECK(strncmp(zeq_last_error_message(db), "out of memory: ", 15) == 0);
  CHECK(zeq_set_last_error(db, 999999, "x") == -10001);

  ZeqDatabaseInfo info;
  CHECK(zeq_database_info(db, NULL) == -10001);
  CHECK(zeq_database_info(db, &info) == 0);
  CHECK(info.page_size == 262144);
  CHECK(info.format_major == 1);
  CHECK(info.commit_stamp >= 1);
  CHECK(info.archive == 0 && info.origin_file_id == 0);
  ZeqVersionsInfo versions;
  CHECK(zeq_versions_info(db, &versions) == 0);
  CHECK(versions.snapshot_budget == 0x20000000u);
  CHECK(zeq_set_snapshot_budget(db, 0) == 0);
  CHECK(zeq_versions_info(db, &versions) == 0 && versions.snapshot_budget == 0);
  ZeqFragmentationInfo frag;
  CHECK(zeq_fragmentation(db, &frag) == 0);
  /* Without data pages the fill is exactly 0, so comparing the float with == is sound here. */
  CHECK(frag.data_pages == 0 && frag.fill == 0.0f && frag.advised == 0);
  CHECK(zeq_set_snapshot_mode(db, 2) == -10001);
  CHECK(zeq_set_snapshot_mode(db, 1) == 0 && zeq_get_snapshot_mode(db) == 1);
  CHECK(zeq_set_snapshot_idle_ms(db, -1) == -10001);
  CHECK(zeq_set_snapshot_idle_ms(db, 20) == 0 && zeq_get_snapshot_idle_ms(db) == 20);
  CHECK(zeq_refresh(db) == 0);
  /* A failed reload leaves the handle usable; the successful one after it sets the code back to 0. */
  CHECK(zeq_reload(db, path_of("missing.zeq")) == -10010);
  CHECK(zeq_reload(db, path_of("a.zeq")) == 0);
  CHECK(zeq_last_error(db) == 0);

  ZeqDb* reader = zeq_open_readonly(path_of("a.zeq"));
  CHECK(reader != NULL);
  CHECK(zeq_batch_begin(reader) == -20004);
  CHECK(strstr(zeq_last_error_message(reader), "read-only") != NULL);
  zeq_close(reader);
  zeq_close(db);
}

/* Each allocation refused in turn: the call fails with 40002 or succeeds,
 * and nothing stays allocated once the handle is closed. */
static void refused_allocations(void) {
  const uint64_t base = in_use();
  int refused = 0;
  /* The headroom grows by 512 bytes up to 4096 and then by half, as in 4096, 6144, 9216. Small
     steps come first so that refusals fall on different early allocations. */
  for (uint64_t headroom = 0; headroom < (64u << 20); headroom += headroom < 4096 ? 512 : headroom / 2) {
    char name[64];
    snprintf(name, sizeof name, "m%llu.zeq", (unsigned long long)headroom);
    /* The + 1 keeps the limit above 0, the value used below to lift it. */
    zeq_set_memory_limit(in_use() + headroom + 1);
    ZeqDb* db = zeq_create(path_of(name));
    if (db == NULL) {
      CHECK(zeq_last_open_error() == 40002 || zeq_last_open_error() == 50002);
      ++refused;
    } else {
      int32_t begin = zeq_batch_begin(db);
      CHECK(begin == 0 || begin == -40002);
      if (begin == 0) {
        int32_t commit = zeq_commit(db);
        CHECK(commit == 0 || commit == -40002);
        /* A failed commit leaves the batch open, so the rollback must still find one to undo. */
        if (commit != 0) CHECK(zeq_rollback(db) == 0);
      }
      zeq_close(db);
    }
    zeq_set_memory_limit(0);
    /* Memory relief may give back cached scratch pages counted in the base. */
    CHECK(in_use() <= base);
    /* Whether the file opens after a refused create is left open; a handle that does come back is
       closed before memory is compared again. */
    ZeqDb* again = zeq_open(path_of(name));
    if (again != NULL) zeq_close(again);
    unlink(path_of(name));
    /* Ends at the first success after a refusal, since the loop has then seen both outcomes. */
    if (db != NULL && refused > 0) break;
  }
  CHECK(refused > 0);
  CHECK(in_use() <= base);
}

/* The order matters for a.zeq. The allocation test comes last because it changes the process-wide
   memory limit and compares memory in use. */
int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "handles")) return 2;
  invalid_handles();
  open_errors();
  messages_and_batches();
  refused_allocations();
  host_remove_dir(dir);
  return host_exit_status();
}
