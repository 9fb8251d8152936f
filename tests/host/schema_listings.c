/* The schema listings as a C host reads them through libzeq.so: the 140-byte
 * table entry and the 616-byte column entry, field by field, over the system
 * tables of a new database; the argument and capacity rules; the statistics
 * setters. Returns 0 when every check holds; prints each one that fails. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

_Static_assert(sizeof(ZeqDdlTableEntry) == 140, "table entry");
_Static_assert(offsetof(ZeqDdlTableEntry, kind) == 132, "kind");
_Static_assert(offsetof(ZeqDdlTableEntry, column_count) == 136, "column count");
_Static_assert(sizeof(ZeqDdlColumnEntry) == 616, "column entry");
_Static_assert(offsetof(ZeqDdlColumnEntry, type) == 132, "type");
_Static_assert(offsetof(ZeqDdlColumnEntry, required) == 136, "required");
_Static_assert(offsetof(ZeqDdlColumnEntry, unique) == 140, "unique");
_Static_assert(offsetof(ZeqDdlColumnEntry, computed) == 144, "computed");
_Static_assert(offsetof(ZeqDdlColumnEntry, link_target) == 148, "link target");
_Static_assert(offsetof(ZeqDdlColumnEntry, tag) == 278, "tag");
_Static_assert(offsetof(ZeqDdlColumnEntry, comment) == 295, "comment");
_Static_assert(offsetof(ZeqDdlColumnEntry, index) == 552, "index");

/* A little-endian i32 at a byte offset of a record, as a host reading the
 * bytes of the array would. */
static int32_t i32_at(const void* record, size_t offset) {
  const unsigned char* b = (const unsigned char*)record + offset;
  return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
}

static int zero_after_text(const char* field, size_t width) {
  size_t n = strnlen(field, width);
  for (size_t i = n; i < width; ++i) {
    if (field[i] != 0) return 0;
  }
  return 1;
}

int main(void) {
  char path[] = "/tmp/zeq-host-schema-XXXXXX";
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  close(fd);
  unlink(path);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return 1;

  ZeqDdlTableEntry tables[64];
  memset(tables, 0x5A, sizeof tables);
  CHECK(zeq_ddl_table_list(db, tables, 64) == 0); /* no user table yet */
  int32_t all = zeq_ddl_table_list_ex(db, tables, 64, 1);
  CHECK(all > 0);
  int history = -1;
  for (int32_t i = 0; i < all; ++i) {
    CHECK(i32_at(&tables[i], 132) == 1 || i32_at(&tables[i], 132) == 2); /* junction and system tables only */
    CHECK(i32_at(&tables[i], 136) > 0);
    CHECK(tables[i].reserved[0] == 0 && tables[i].reserved[1] == 0);
    CHECK(zero_after_text(tables[i].name, sizeof tables[i].name));
    if (strcmp(tables[i].name, "_history") == 0) history = i;
  }
  CHECK(history >= 0);
  if (all > 1) CHECK(zeq_ddl_table_list_ex(db, tables, 1, 1) == 1);

  ZeqDdlColumnEntry columns[32];
  memset(columns, 0x5A, sizeof columns);
  int32_t n = zeq_ddl_table_info(db, "_HISTORY", columns, 32); /* names compare case-insensitively */
  CHECK(history < 0 || n == i32_at(&tables[history], 136));
  CHECK(n == 11);
  if (n == 11) {
    CHECK(strcmp(columns[0].name, "seq") == 0);
    CHECK(strcmp(columns[10].name, "status") == 0);
    for (int i = 0; i < n; ++i) {
      CHECK(zero_after_text(columns[i].name, 130));
      CHECK(zero_after_text(columns[i].link_target, 130));
      CHECK(zero_after_text(columns[i].tag, 17));
      CHECK(zero_after_text(columns[i].comment, 257));
      CHECK(zero_after_text(columns[i].index, 64));
      CHECK(i32_at(&columns[i], 136) == 0 || i32_at(&columns[i], 136) == 1);
      CHECK(i32_at(&columns[i], 144) == 0);
    }
  }
  CHECK(zeq_ddl_table_info(db, "_history", columns, 3) == 3);
  CHECK(zeq_ddl_table_info(db, "nosuch", columns, 3) == -11301);
  CHECK(zeq_last_error(db) == 11301);
  CHECK(zeq_ddl_table_info(db, NULL, columns, 3) == -10001);
  CHECK(zeq_ddl_table_list(db, tables, 0) == -10001);
  CHECK(zeq_ddl_table_list(NULL, tables, 4) == -10001);

  char text[256];
  CHECK(zeq_table_ddl(db, "_history", text, sizeof text) == 0); /* a system table has no text */
  CHECK(text[0] == 0);
  CHECK(zeq_table_ddl(db, "nosuch", text, sizeof text) == -11301);
  CHECK(zeq_table_ddl(db, "_history", text, 0) == -10001);
  CHECK(zeq_computed_formula(db, "_history", "seq", text, sizeof text) == 0);
  CHECK(zeq_computed_formula(db, "nosuch", "seq", text, sizeof text) == -11301);

  CHECK(zeq_set_stats_budget(19) == -10001);
  CHECK(zeq_set_stats_budget(50) == 0);
  CHECK(zeq_set_stats_veil(0) == 1);
  CHECK(zeq_set_workload_memory(3) == -10001);

  zeq_close(db);
  unlink(path);
  return host_exit_status();
}
