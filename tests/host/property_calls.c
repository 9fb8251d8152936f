/* Table, column and file properties as a host sets them through libzeq.so:
 * tags and comments at their length limits, read back through the column
 * records and the table/create text after a reopen; colours; the categories
 * to their cap, ids reused after a delete; the file comment and the
 * application id read back from the file's own header bytes, outside any
 * batch (a rollback keeps them), refused on a read-only handle with the
 * exact message; the id rule and its refusals; an open result that stays
 * valid across the property changes. Returns 0 when every check holds. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_support.h"
#include "zeq.h"

static char dir[256];
static char path[512];

static ZeqDb* reopen(ZeqDb* db) {
  zeq_close(db);
  db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) exit(2);
  return db;
}

static const char* ddl(ZeqDb* db, const char* table) {
  static char text[4096];
  const int32_t n = zeq_table_ddl(db, table, text, (int32_t)sizeof text);
  if (n < 0) snprintf(text, sizeof text, "!%d", (int)-n);
  return text;
}

static ZeqDdlColumnEntry column_entry(ZeqDb* db, const char* table, int index) {
  ZeqDdlColumnEntry entries[8];
  memset(entries, 0, sizeof entries);
  const int32_t n = zeq_ddl_table_info(db, table, entries, 8);
  CHECK(n > index);
  return entries[index];
}

/* The file's header page as it is on disk now. */
static void header_bytes(uint8_t* out, size_t length) {
  memset(out, 0, length);
  FILE* f = fopen(path, "rb");
  CHECK(f != NULL);
  if (f == NULL) return;
  CHECK(fread(out, 1, length, f) == length);
  fclose(f);
}

static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void fill(char* text, size_t n, char c) {
  memset(text, c, n);
  text[n] = '\0';
}

static void tags_and_comments(ZeqDb** handle) {
  ZeqDb* db = *handle;
  struct {
    const char* tag;
    int32_t expected;
  } tags[] = {
      {"abcdefghijklmnop", 0}, {"abcdefghijklmnopq", -10001}, {"a-b", -10001},
      {"a b", -10001},         {"text:routine", 0},           {"Key_9", 0},
      {"é", -10001},
  };
  for (size_t i = 0; i < sizeof tags / sizeof tags[0]; ++i) {
    const int32_t r = zeq_set_column_tag(db, "t", "name", tags[i].tag);
    if (r != tags[i].expected) fprintf(stderr, "tag %s: %d\n", tags[i].tag, (int)r);
    CHECK(r == tags[i].expected);
  }
  CHECK(zeq_set_column_tag(db, "t", "name", "abcdefghijklmnop") == 0);
  CHECK(zeq_set_column_tag(db, "t", "missing", "x") == -11302);
  CHECK(zeq_set_column_tag(db, "missing", "name", "x") == -11301);
  CHECK(zeq_set_column_tag(db, NULL, "name", "x") == -10001);
  /* System tables take tags too (their display hints live there). */
  CHECK(zeq_ensure_system_tables(db) >= 0);
  const ZeqDdlColumnEntry system = column_entry(db, "_history", 1);
  CHECK(zeq_set_column_tag(db, "_history", system.name, "text:routine") == 0);
  CHECK(strcmp(column_entry(db, "_history", 1).tag, "text:routine") == 0);

  char comment[300];
  fill(comment, 256, 'c');
  CHECK(zeq_set_table_comment(db, "t", comment) == 0);
  fill(comment, 257, 'c');
  CHECK(zeq_set_table_comment(db, "t", comment) == -10001);
  CHECK(zeq_set_table_comment(db, "missing", "x") == -11301);
  CHECK(zeq_set_table_comment(db, NULL, "x") == -10001);
  fill(comment, 256, 'k');
  CHECK(zeq_set_column_comment(db, "t", "score", comment) == 0);
  fill(comment, 257, 'k');
  CHECK(zeq_set_column_comment(db, "t", "score", comment) == -10001);
  CHECK(zeq_set_column_comment(db, "t", "nope", "x") == -11302);

  CHECK(zeq_set_table_color(db, "t", 4) == 0);
  CHECK(zeq_set_table_color(db, "t", 5) == -10001);
  CHECK(zeq_set_table_color(db, "nope", 1) == -11301);

  db = reopen(db);
  ZeqDdlColumnEntry name = column_entry(db, "t", 1);
  CHECK(strcmp(name.tag, "abcdefghijklmnop") == 0);
  ZeqDdlColumnEntry score = column_entry(db, "t", 2);
  fill(comment, 256, 'k');
  CHECK(strcmp(score.comment, comment) == 0);
  fill(comment, 256, 'c');
  CHECK(strstr(ddl(db, "t"), comment) != NULL);
  CHECK(strstr(ddl(db, "t"), "yellow") != NULL);

  /* Null or empty removes what was set. */
  CHECK(zeq_set_column_tag(db, "t", "name", NULL) == 0);
  CHECK(zeq_set_column_comment(db, "t", "score", NULL) == 0);
  CHECK(zeq_set_table_comment(db, "t", NULL) == 0);
  CHECK(zeq_set_table_color(db, "t", 0) == 0);
  db = reopen(db);
  CHECK(column_entry(db, "t", 1).tag[0] == '\0');
  CHECK(column_entry(db, "t", 2).comment[0] == '\0');
  CHECK(strstr(ddl(db, "t"), "ccc") == NULL);
  CHECK(strstr(ddl(db, "t"), "yellow") == NULL);
  *handle = db;
}

static void categories(ZeqDb** handle) {
  ZeqDb* db = *handle;
  CHECK(zeq_add_category(db, "one") == 1);
  CHECK(zeq_add_category(db, "two") == 2);
  CHECK(zeq_add_category(db, "three") == 3);
  CHECK(zeq_add_category(db, "two") == -10003);
  CHECK(zeq_add_category(db, "") == -10004);
  CHECK(zeq_add_category(db, NULL) == -10001);
  CHECK(zeq_set_table_category(db, "t", 3) == 0);
  CHECK(zeq_set_table_category(db, "t", 9) == -10002);
  CHECK(zeq_set_table_category(db, "t", 33) == -10001);
  CHECK(zeq_set_table_category(db, "_history", 1) == -10001);
  CHECK(zeq_set_table_category(db, "nope", 1) == -11301);
  CHECK(zeq_delete_category(db, 3) == 0);
  CHECK(zeq_delete_category(db, 3) == -10002);
  /* The table fell back to no category: 3 is free to take again. */
  CHECK(zeq_set_table_category(db, "t", 3) == -10002);
  CHECK(zeq_set_table_category(db, "t", 0) == 0);
  CHECK(zeq_delete_category(db, 1) == 0);
  CHECK(zeq_add_category(db, "again") == 1);
  CHECK(zeq_rename_category(db, 0, "x") == -10002);
  CHECK(zeq_rename_category(db, 33, "x") == -10002);
  CHECK(zeq_rename_category(db, 9, "x") == -10002);
  CHECK(zeq_rename_category(db, 2, "again") == -10003);
  CHECK(zeq_rename_category(db, 2, "deux") == 0);
  CHECK(zeq_set_category_sort_order(db, 2, 65536) == -10001);
  CHECK(zeq_set_category_sort_order(db, 2, 65535) == 0);
  CHECK(zeq_set_category_sort_order(db, 9, 1) == -10002);
  db = reopen(db);
  /* The names came through the commit and reopen. */
  CHECK(zeq_add_category(db, "deux") == -10003);
  CHECK(zeq_add_category(db, "again") == -10003);
  int32_t last = 0;
  for (int i = 3; i <= 32; ++i) {
    char name[16];
    snprintf(name, sizeof name, "c%d", i);
    last = zeq_add_category(db, name);
  }
  CHECK(last == 32);
  CHECK(zeq_add_category(db, "c33") == -10008);
  *handle = db;
}

static void file_header_values(ZeqDb** handle) {
  ZeqDb* db = *handle;
  char comment[80];
  fill(comment, 64, 'f');
  CHECK(zeq_set_file_comment(db, comment) == 0);
  fill(comment, 65, 'f');
  CHECK(zeq_set_file_comment(db, comment) == -10001);
  uint8_t page[256];
  header_bytes(page, sizeof page);
  CHECK(memcmp(page + 160, comment, 64) == 0);

  CHECK(zeq_set_application_id(db, 0x5a455121u, 7) == 0);
  header_bytes(page, sizeof page);
  CHECK(le32(page + 20) == 0x5a455121u);
  CHECK(le32(page + 56) == 7);

  /* Written at once: a rollback of the batch around them keeps both. */
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_set_file_comment(db, "inside") == 0);
  CHECK(zeq_set_application_id(db, 11, 12) == 0);
  CHECK(zeq_rollback(db) == 0);
  header_bytes(page, sizeof page);
  CHECK(memcmp(page + 160, "inside\0", 7) == 0);
  CHECK(le32(page + 20) == 11 && le32(page + 56) == 12);
  /* The header's checksums were made again: the file opens. */
  db = reopen(db);
  CHECK(zeq_set_file_comment(db, NULL) == 0);
  header_bytes(page, sizeof page);
  CHECK(page[160] == 0);

  ZeqDb* reader = zeq_open_readonly(path);
  CHECK(reader != NULL);
  if (reader != NULL) {
    const char* text =
        "handle is read-only (zeq_open_readonly): mutations are rejected; open the database with zeq_open to write";
    CHECK(zeq_set_file_comment(reader, "x") == -20004);
    CHECK(strcmp(zeq_last_error_message(reader), text) == 0);
    CHECK(zeq_set_application_id(reader, 1, 2) == -20004);
    CHECK(strcmp(zeq_last_error_message(reader), text) == 0);
    CHECK(zeq_set_table_comment(reader, "t", "x") == -20004);
    zeq_close(reader);
  }
  *handle = db;
}

static void id_rules(ZeqDb* db) {
  CHECK(zeq_set_id_mode(db, "t", 0) == -10001);
  CHECK(strcmp(zeq_last_error_message(db),
               "a table with an id column has a rule: ZEQ_ID_AUTO (the engine numbers the rows) or ZEQ_ID_MANUAL "
               "(the writer gives every id); a table without an id column has none") == 0);
  CHECK(zeq_set_id_mode(db, "t", 3) == -10001);
  CHECK(zeq_set_id_mode(db, NULL, 1) == -10001);
  CHECK(zeq_set_id_mode(db, "nope", 1) == -11301);
  CHECK(exec(db, "table/create plain [n: number]") == 0);
  CHECK(zeq_set_id_mode(db, "plain", 1) == -11302);
  CHECK(zeq_set_id_mode(db, "plain", 0) == 0);
  /* Automatic ids number the rows inserted without one. */
  CHECK(zeq_set_id_mode(db, "t", 1) == 0);
  CHECK(strstr(ddl(db, "t"), "autoincrement") != NULL);
  CHECK(exec(db, "insert t [name: \"auto\"]") == 1);
  CHECK(zeq_set_id_mode(db, "t", 2) == 0);
  CHECK(strstr(ddl(db, "t"), "autoincrement") == NULL);
}

/* Properties do not make an open result stale. */
static void results_stay_valid(ZeqDb* db) {
  ZeqResult* result = zeq_dsl_open(db, "from t", -1);
  CHECK(result != NULL);
  if (result == NULL) return;
  CHECK(zeq_set_column_tag(db, "t", "name", "label") == 0);
  CHECK(zeq_set_table_comment(db, "t", "orders") == 0);
  CHECK(zeq_set_table_color(db, "t", 2) == 0);
  CHECK(zeq_result_next(result) == 1);
  zeq_result_close(result);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "property-calls")) return 2;
  snprintf(path, sizeof path, "%s/p.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return 2;
  CHECK(exec(db, "table/create t [id: number name: text score: number]") == 0);
  CHECK(exec(db, "insert t [[id: 1 name: \"a\" score: 1] [id: 2 name: \"b\" score: 2]]") == 2);
  db = reopen(db);
  tags_and_comments(&db);
  categories(&db);
  file_header_values(&db);
  id_rules(db);
  results_stay_valid(db);
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
