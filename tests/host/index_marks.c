/* The index marks as fixed records and as JSON, the index-kind document
 * without a handle, and the process-wide workload switch, all through the
 * shared library as a host links it. */
#include <stddef.h>
#include <string.h>

#include "host_support.h"

/* Together the three asserts pin the layout: 65 bytes before key, 256 from key to words and 64
   from words to the end, 65 + 256 + 64 = 385. A change that shifts a field stops the build here,
   before a record can be misread. */
_Static_assert(sizeof(ZeqIndexMarkEntry) == 385, "record size");
_Static_assert(offsetof(ZeqIndexMarkEntry, key) == 65, "key");
_Static_assert(offsetof(ZeqIndexMarkEntry, words) == 321, "words");

/* strnlen stops at the field's end, so a field without a NUL gives n == size and fails at once.
   For "sku" in a 64-byte field, n is 3 and bytes 3 to 63 must be zero. */
static int zero_after_text(const char* field, size_t size) {
  size_t n = strnlen(field, size);
  if (n == size) return 0;
  for (size_t i = n; i < size; ++i) {
    if (field[i] != 0) return 0;
  }
  return 1;
}

/* Each accepted call returns the setting it replaces: 1, then 2, then 0. The refused 3 and -1
   change nothing, since the next accepted call still returns 2. The last call puts back 1, the
   value the process started with. */
static void check_workload_switch(void) {
  /* Nothing has switched it in this process yet: automatic. */
  CHECK(zeq_set_workload_memory(2) == 1);
  CHECK(zeq_set_workload_memory(3) == -10001);
  CHECK(zeq_set_workload_memory(-1) == -10001);
  CHECK(zeq_set_workload_memory(0) == 2);
  CHECK(zeq_set_workload_memory(1) == 0);
}

static void check_kinds_without_handle(void) {
  char out[4096];
  int64_t n = zeq_index_kinds_json(out, sizeof out);
  CHECK(n > 0 && (size_t)n == strlen(out));
  /* 41 is the full length of the expected text, so this pins how the document opens and leaves
     what follows it free. */
  CHECK(strncmp(out, "{\"kinds\":[{\"name\":\"pages\",\"default\":true,", 41) == 0);
  CHECK(zeq_index_kinds_json(out, 1) == -10001);
  memset(out, 'x', sizeof out);
  /* A buffer of 100 bytes is a valid argument but too short (-10009), while a size of 1 is refused
     as an argument (-10001). The fill with 'x' proves that the call itself wrote the NUL. */
  CHECK(zeq_index_kinds_json(out, 100) == -10009 && out[0] == 0);
}

static void check_empty(ZeqDb* db) {
  char json[64];
  CHECK(zeq_index_marks(db, NULL, NULL, 0) == 0);
  /* The length returned leaves out the NUL: the 12 characters of {"marks":[]}. */
  CHECK(zeq_index_marks_json(db, NULL, json, sizeof json) == 12);
  CHECK(strcmp(json, "{\"marks\":[]}") == 0);
}

/* Compared byte for byte, so key order and the lack of spaces count. A mark without a note has no
   "note" member, and the table created as Orders is listed as "orders". */
static const char kAll[] =
    "{\"marks\":[{\"table\":\"orders\",\"key\":\"total\",\"words\":[\"equal\",\"range\"],\"note\":\"by amount\"},"
    "{\"table\":\"orders\",\"key\":\"sku\",\"words\":[\"equal\"]},"
    "{\"table\":\"people\",\"key\":\"name\",\"words\":[\"range\"]}]}";

static void check_marks(ZeqDb* db) {
  ZeqIndexMarkEntry entries[4];
  /* The non-zero pattern makes the zero_after_text checks mean something: any zero found behind a
     text was written by the library. */
  memset(entries, 0x5a, sizeof entries);
  CHECK(zeq_index_marks(db, NULL, NULL, 0) == 3);
  /* The total even when only one fits; the record beyond is untouched. */
  CHECK(zeq_index_marks(db, NULL, entries, 1) == 3);
  CHECK(strcmp(entries[0].table, "orders") == 0);
  CHECK(strcmp(entries[0].key, "total") == 0);
  CHECK(strcmp(entries[0].words, "equal range") == 0);
  CHECK(zero_after_text(entries[0].table, sizeof entries[0].table));
  CHECK(zero_after_text(entries[0].key, sizeof entries[0].key));
  CHECK(zero_after_text(entries[0].words, sizeof entries[0].words));
  CHECK((unsigned char)entries[1].table[0] == 0x5a);

  CHECK(zeq_index_marks(db, "", entries, 4) == 3);
  CHECK(strcmp(entries[1].key, "sku") == 0 && strcmp(entries[1].words, "equal") == 0);
  CHECK(strcmp(entries[2].table, "people") == 0 && strcmp(entries[2].key, "name") == 0);

  /* The table is found ignoring case; the records hold the name as recorded. */
  memset(entries, 0, sizeof entries);
  CHECK(zeq_index_marks(db, "ORDERS", entries, 4) == 2);
  CHECK(strcmp(entries[0].table, "orders") == 0 && strcmp(entries[1].key, "sku") == 0);
  /* With the array cleared beforehand, an empty third record shows that the filter wrote two
     records and stopped. */
  CHECK(entries[2].table[0] == 0);
  CHECK(zeq_index_marks(db, "people", entries, 4) == 1);

  CHECK(zeq_index_marks(db, "nosuch", entries, 4) == -11301);
  CHECK(zeq_last_error(db) == 11301);
  CHECK(zeq_index_marks(db, NULL, entries, 4) == 3);
  /* The successful call before this one reset the error that the unknown table had left. */
  CHECK(zeq_last_error(db) == 0);
  CHECK(zeq_index_marks(db, NULL, entries, -1) == -10001);
  /* A null array goes with a capacity of 0, as in the count query above; with a capacity of 2 it
     is refused. */
  CHECK(zeq_index_marks(db, NULL, NULL, 2) == -10001);

  char json[1024];
  const int64_t n = zeq_index_marks_json(db, NULL, json, sizeof json);
  CHECK(n == (int64_t)strlen(kAll));
  CHECK(strcmp(json, kAll) == 0);
  if (strcmp(json, kAll) != 0) fprintf(stderr, "got %s\n", json);
  CHECK(zeq_index_marks_json(db, "", json, sizeof json) == n);
  CHECK(zeq_index_marks_json(db, "PEOPLE", json, sizeof json) > 0);
  CHECK(strcmp(json, "{\"marks\":[{\"table\":\"people\",\"key\":\"name\",\"words\":[\"range\"]}]}") == 0);
  /* One byte short of the NUL: refused, an empty text left. */
  memset(json, 'x', sizeof json);
  CHECK(zeq_index_marks_json(db, NULL, json, n) == -10009 && json[0] == 0);
  CHECK(zeq_last_error(db) == 10009);
  /* n + 1 is the smallest buffer that works: n characters and the NUL. */
  CHECK(zeq_index_marks_json(db, NULL, json, n + 1) == n);
  CHECK(zeq_index_marks_json(db, NULL, json, 1) == -10001);
  CHECK(zeq_index_marks_json(db, NULL, NULL, 100) == -10001);
  CHECK(zeq_index_marks_json(db, "nosuch", json, sizeof json) == -11301);
}

/* Twenty tables of fifteen marks each: the count past any capacity, the
 * records filled to their capacity in row order, and a document that needs a
 * large buffer. */
static void check_many(ZeqDb* db) {
  /* The longest statement, the table/create for w19, takes 28 + 10 * 11 + 5 * 12 + 1 = 199
     characters, so snprintf never truncates and used stays a valid offset into the buffer. */
  char statement[1024];
  for (int t = 0; t < 20; ++t) {
    int used = snprintf(statement, sizeof statement, "table/create w%d [id: number", t);
    for (int i = 0; i < 15; ++i) used += snprintf(statement + used, sizeof statement - used, " c%d: number", i);
    snprintf(statement + used, sizeof statement - used, "]");
    CHECK(exec(db, statement) >= 0);
    used = snprintf(statement, sizeof statement, "index/create w%d [", t);
    for (int i = 0; i < 15; ++i) used += snprintf(statement + used, sizeof statement - used, " c%d: range", i);
    snprintf(statement + used, sizeof statement - used, "]");
    CHECK(exec(db, statement) >= 0);
  }
  ZeqIndexMarkEntry entries[10];
  /* 20 * 15 marks made here plus the 3 that main made before the call give 303. */
  CHECK(zeq_index_marks(db, NULL, entries, 10) == 303);
  CHECK(zeq_index_marks(db, "w19", entries, 10) == 15);
  /* The tenth record is c9, so a short array receives the leading marks in the order they were
     declared. */
  CHECK(strcmp(entries[9].table, "w19") == 0 && strcmp(entries[9].key, "c9") == 0);
  static char json[65536];
  const int64_t n = zeq_index_marks_json(db, NULL, json, sizeof json);
  CHECK(n > 4096 && (size_t)n == strlen(json));
  CHECK(strstr(json, "{\"table\":\"w19\",\"key\":\"c14\",\"words\":[\"range\"]}]}") != NULL);
  CHECK(zeq_index_marks_json(db, NULL, json, 4096) == -10009 && json[0] == 0);
}

int main(void) {
  /* Has to stay the first call: it expects the setting still untouched in this process. */
  check_workload_switch();
  check_kinds_without_handle();
  CHECK(zeq_index_marks(NULL, NULL, NULL, 0) == -10001);
  CHECK(zeq_index_marks_json(NULL, NULL, NULL, 0) == -10001);

  char dir[256];
  if (!host_fresh_dir(dir, sizeof dir, "index_marks")) return 1;
  char path[300];
  snprintf(path, sizeof path, "%s/marks.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  check_empty(db);
  CHECK(exec(db, "table/create Orders [id: number sku: text total: number]") >= 0);
  CHECK(exec(db, "table/create people [id: number name: text]") >= 0);
  check_empty(db);
  /* The text after the semicolon, up to the line break, becomes the note of total; without the \n,
     sku would be part of that note. */
  CHECK(exec(db, "index/create Orders [total: equal range ; by amount\nsku: equal]") >= 0);
  CHECK(exec(db, "index/create people [name: range]") >= 0);
  CHECK(zeq_commit(db) >= 0);
  check_marks(db);
  zeq_close(db);

  /* The marks are in the file: a read-only handle lists the same. */
  db = zeq_open_readonly(path);
  CHECK(db != NULL);
  if (db != NULL) {
    check_marks(db);
    zeq_close(db);
  }
  snprintf(path, sizeof path, "%s/many.zeq", dir);
  db = zeq_create(path);
  CHECK(db != NULL);
  if (db != NULL) {
    /* The same two tables and three marks as in the first file, which the 303 in check_many counts
       on. */
    CHECK(exec(db, "table/create Orders [id: number sku: text total: number]") >= 0);
    CHECK(exec(db, "table/create people [id: number name: text]") >= 0);
    CHECK(exec(db, "index/create Orders [total: equal range ; by amount\nsku: equal]") >= 0);
    CHECK(exec(db, "index/create people [name: range]") >= 0);
    check_many(db);
    zeq_close(db);
  }
  host_remove_dir(dir);
  return host_exit_status();
}
