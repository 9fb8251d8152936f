/* The copy exports as a host drives them through libzeq.so: a byte copy, an
 * empty copy that another open of its file writes beside, an archive's marks,
 * the archive counters and an id reassignment. Returns 0 when every check
 * holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static char dir[512];

static const char* at(char* buffer, size_t size, const char* leaf) {
  snprintf(buffer, size, "%s/%s", dir, leaf);
  return buffer;
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "copies")) return 1;
  char a[600], copy[600], empty_path[600], archive_path[600];
  ZeqDb* db = zeq_create(at(a, sizeof a, "a.zeq"));
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create town [id: number name: text]") >= 0);
  CHECK(exec(db, "table/create person [id: number name: text town_link: link town]") >= 0);
  CHECK(exec(db, "insert town [[id: 1 name: \"Delft\"] [id: 2 name: \"Gouda\"]]") >= 0);
  CHECK(exec(db, "insert person [[id: 1 name: \"p1\" town_link: 1] [id: 2 name: \"p2\" town_link: 2]]") >= 0);

  CHECK(zeq_db_copy_file(db, at(copy, sizeof copy, "copy.zeq")) == 0);
  CHECK(zeq_db_copy_file(db, copy) == -10003);
  ZeqDb* c = zeq_open_readonly(copy);
  CHECK(c != NULL && zeq_row_count(c, "person") == 2);
  zeq_close(c);

  /* The new handle is a handle of its file like any other: a second open of
   * the same file writes beside it, and each write starts from the other's
   * commit. */
  ZeqDb* empty = zeq_create_empty_like(db, at(empty_path, sizeof empty_path, "empty.zeq"));
  CHECK(empty != NULL);
  ZeqDb* other = zeq_open(empty_path);
  CHECK(other != NULL);
  if (empty != NULL && other != NULL) {
    CHECK(zeq_row_count(empty, "town") == 0);
    CHECK(exec(other, "insert town [id: 1 name: \"Edam\"]") >= 0);
    CHECK(exec(empty, "insert town [id: 2 name: \"Hoorn\"]") >= 0);
    zeq_refresh(other);
    CHECK(zeq_row_count(other, "town") == 2);
    CHECK(zeq_row_count(empty, "town") == 2);
  }
  zeq_close(other);
  zeq_close(empty);

  ZeqDb* archive = zeq_create_archive(db, at(archive_path, sizeof archive_path, "archive.zeq"));
  CHECK(archive != NULL);
  ZeqDatabaseInfo source_info, archive_info;
  CHECK(zeq_database_info(db, &source_info) == 0);
  CHECK(archive != NULL && zeq_database_info(archive, &archive_info) == 0);
  CHECK(archive_info.archive == 1 && archive_info.origin_file_id == source_info.file_id);
  CHECK(zeq_archive(db, "person", "2024-01-01", archive, "person", 0) == -10001);
  CHECK(zeq_archive_rows_moved(db) == 0 && zeq_archive_pages_moved(db) == 0 && zeq_archive_junctions_deleted(db) == 0);
  zeq_close(archive);

  CHECK(zeq_reassign_id(db, "town", 1, 10) == 0);
  CHECK(zeq_reassign_id(db, "town", 2, 10) == -10003);
  char json[4096];
  const char* q = "from person where [id = 1] follow town_link show [id]";
  const int64_t n = zeq_dsl_query_json(db, q, (int32_t)strlen(q), 0, 0, json, sizeof json);
  CHECK(n > 0 && strstr(json, "\"rows\":[[10]]") != NULL);
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
