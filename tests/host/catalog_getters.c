/* The catalog getters as a C host reads them: every table, column and
 * junction fact checked against the schema listings and the table/create
 * text of the same database; the buffer, position and name rules; the row
 * map's length after deletes; link counts inside and outside a batch; the
 * getters called from inside a scan callback. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "host_support.h"
#include "zeq.h"

static const char* const kSchema[] = {
    "table/create town [ id: number  name: text ]",
    "table/create person [ ; people of the place\n"
    "  id: number [autoincrement]\n"
    "  name: text [required unique] #label ; the name\n"
    "  age: number\n"
    "  town_link: link town\n"
    "  color [red]\n"
    "]",
    "table/create plain [ note: text ]",
};

/* Listings and getters agree on every table and every column. */
static void check_against_listings(ZeqDb* db) {
  static ZeqDdlTableEntry tables[256];
  const int32_t listed = zeq_ddl_table_list_ex(db, tables, 256, 1);
  CHECK(listed == zeq_table_count(db)); /* no views here */
  for (int32_t i = 0; i < listed; ++i) {
    char name[130];
    const int32_t n = zeq_get_table_name(db, i, name, sizeof name);
    CHECK(n == (int32_t)strlen(tables[i].name));
    CHECK(strcmp(name, tables[i].name) == 0);
    CHECK(zeq_column_count(db, name) == tables[i].column_count);
    CHECK(zeq_get_table_id(db, name) > 0);
    static ZeqDdlColumnEntry columns[64];
    const int32_t count = zeq_ddl_table_info(db, name, columns, 64);
    CHECK(count == tables[i].column_count);
    for (int32_t c = 0; c < count; ++c) {
      char column[130];
      CHECK(zeq_get_column_name(db, name, c, column, sizeof column) == (int32_t)strlen(columns[c].name));
      CHECK(strcmp(column, columns[c].name) == 0);
      CHECK(zeq_get_column_type(db, name, (uint32_t)c) == columns[c].type);
      const int32_t flags = zeq_get_column_flags(db, name, column);
      CHECK(flags >= 0);
      CHECK(((flags & 0x02) != 0) == (columns[c].required != 0));
      CHECK(((flags & 0x04) != 0) == (columns[c].unique != 0));
      char tag[17];
      CHECK(zeq_get_column_tag(db, name, column, tag, sizeof tag) == (int32_t)strlen(columns[c].tag));
      CHECK(strcmp(tag, columns[c].tag) == 0);
      char comment[257];
      CHECK(zeq_get_column_comment(db, name, column, comment, sizeof comment) == (int32_t)strlen(columns[c].comment));
      CHECK(strcmp(comment, columns[c].comment) == 0);
    }
    CHECK(zeq_get_column_type(db, name, (uint32_t)count) == -10001);
  }
  char name[8];
  CHECK(zeq_get_table_name(db, listed, name, sizeof name) == -10001);
  CHECK(zeq_get_table_name(db, -1, name, sizeof name) == -10001);
}

/* The person table's facts as its table/create text states them. */
static void check_person(ZeqDb* db) {
  char ddl[2048];
  CHECK(zeq_table_ddl(db, "person", ddl, sizeof ddl) > 0);
  CHECK(strstr(ddl, "; people of the place\n") != NULL);
  CHECK(strstr(ddl, "#label ; the name") != NULL);
  CHECK(strstr(ddl, "color [red]") != NULL);
  CHECK(strstr(ddl, "[autoincrement]") != NULL);

  char text[257];
  CHECK(zeq_get_table_comment(db, "PERSON", text, sizeof text) == 19);
  CHECK(strcmp(text, "people of the place") == 0);
  CHECK(zeq_get_table_color(db, "person") == 1);
  CHECK(zeq_get_table_color(db, "plain") == 0);
  CHECK(zeq_get_table_category(db, "person") == 0);
  CHECK(zeq_get_id_mode(db, "person") == 1);
  CHECK(zeq_get_id_mode(db, "town") == 2);
  CHECK(zeq_get_id_mode(db, "plain") == 0);
  CHECK(zeq_column_count(db, "person") == 4);
  CHECK(zeq_get_column_tag(db, "person", "Name", text, sizeof text) == 5);
  CHECK(strcmp(text, "label") == 0);
  CHECK(zeq_get_column_comment(db, "person", "name", text, sizeof text) == 8);
  CHECK(strcmp(text, "the name") == 0);
  CHECK(zeq_get_column_flags(db, "person", "name") == (0x02 | 0x04));
  CHECK(zeq_get_column_type(db, "person", 0) == 1);
  CHECK(zeq_get_column_type(db, "person", 3) == 0);

  /* An empty tag and comment: length 0 and an empty text. */
  memset(text, 'x', sizeof text);
  CHECK(zeq_get_column_tag(db, "person", "age", text, sizeof text) == 0);
  CHECK(text[0] == 0);
  memset(text, 'x', sizeof text);
  CHECK(zeq_get_table_comment(db, "plain", text, 1) == 0);
  CHECK(text[0] == 0);

  /* A capacity equal to the length does not fit; one byte more does. */
  int person = -1;
  for (int32_t i = 0; i < zeq_table_count(db); ++i) {
    char name[80];
    if (zeq_get_table_name(db, i, name, sizeof name) == 6 && strcmp(name, "person") == 0) person = i;
  }
  CHECK(person >= 0);
  memset(text, 'x', sizeof text);
  CHECK(zeq_get_table_name(db, person, text, 6) == -10009);
  CHECK(text[0] == 'x');
  CHECK(zeq_get_table_name(db, person, text, 7) == 6);
  CHECK(zeq_get_column_tag(db, "person", "name", text, 5) == -10009);
  CHECK(zeq_get_column_comment(db, "person", "name", text, 8) == -10009);
  CHECK(zeq_get_column_comment(db, "person", "name", text, 9) == 8);
  CHECK(zeq_get_table_comment(db, "person", text, 19) == -10009);
}

static void check_refusals(ZeqDb* db) {
  char text[64];
  CHECK(zeq_table_count(NULL) == -10001);
  CHECK(zeq_row_count(NULL, "person") == -10001);
  CHECK(zeq_get_table_id(db, NULL) == -10001);
  CHECK(zeq_get_table_id(db, "nosuch") == -11301);
  CHECK(zeq_last_error(db) == 11301);
  CHECK(zeq_column_count(db, "nosuch") == -11301);
  CHECK(zeq_get_column_flags(db, "person", NULL) == -11302);
  CHECK(zeq_get_column_flags(db, "person", "nosuch") == -11302);
  CHECK(zeq_get_column_flags(db, "nosuch", "name") == -11301);
  CHECK(zeq_get_column_name(db, "person", 4, text, sizeof text) == -10001);
  CHECK(zeq_get_column_name(db, "person", -1, text, sizeof text) == -10001);
  CHECK(zeq_get_column_name(db, "person", 0, text, 0) == -10001);
  CHECK(zeq_get_column_name(db, "person", 0, NULL, 8) == -10001);
  CHECK(zeq_get_column_tag(db, "person", "name", text, -3) == -10001);
  CHECK(zeq_get_table_comment(db, "person", NULL, 64) == -10001);
  CHECK(zeq_get_file_comment(db, text, 0) == -10001);
  CHECK(zeq_row_count(db, NULL) == -10001);
  CHECK(zeq_row_count(db, "nosuch") == -11301);

  /* Categories: none in a new file; ids are not positions. */
  CHECK(zeq_category_count(db) == 0);
  CHECK(zeq_get_category_id(db, 0) == -10001);
  CHECK(zeq_get_category_name(db, 0, text, sizeof text) == -10002);
  CHECK(zeq_get_category_name(db, 1, text, sizeof text) == -10002);
  CHECK(zeq_get_category_name(db, 33, text, sizeof text) == -10002);
  CHECK(zeq_get_category_sort_order(db, 1) == -10002);

  /* The file comment of a new file is empty; the application id pair may be read into nothing. */
  memset(text, 'x', sizeof text);
  CHECK(zeq_get_file_comment(db, text, sizeof text) == 0);
  CHECK(text[0] == 0);
  CHECK(zeq_get_application_id(db, NULL, NULL) == 0);
  int32_t app = -1;
  int32_t value = -1;
  CHECK(zeq_get_application_id(db, &app, &value) == 0);
  CHECK(app == 0 && value == 0);

  /* The fact getters clear the handle's last code; the others leave it. */
  CHECK(zeq_get_table_id(db, "nosuch") == -11301);
  CHECK(zeq_get_table_id(db, "person") > 0);
  CHECK(zeq_last_error(db) == 11301);
  CHECK(zeq_get_table_color(db, "person") == 1);
  CHECK(zeq_last_error(db) == 0);
}

static void find_junction(ZeqDb* db, char* out, size_t size) {
  out[0] = 0;
  static ZeqDdlTableEntry tables[256];
  const int32_t listed = zeq_ddl_table_list_ex(db, tables, 256, 1);
  for (int32_t i = 0; i < listed; ++i) {
    char owner[80], column[80], target[80];
    if (tables[i].kind != 1) continue;
    if (zeq_get_junction_info(db, tables[i].name, owner, sizeof owner, column, sizeof column, target, sizeof target) <
        0) {
      continue;
    }
    if (strcmp(owner, "person") == 0) snprintf(out, size, "%.*s", (int)sizeof tables[i].name - 1, tables[i].name);
  }
}

static void check_junction(ZeqDb* db) {
  char junction[130];
  find_junction(db, junction, sizeof junction);
  CHECK(junction[0] != 0);
  char owner[80], column[80], target[80];
  const int32_t n = zeq_get_junction_info(db, junction, owner, sizeof owner, column, sizeof column, target,
                                          sizeof target);
  CHECK(n == 6 + 9 + 4);
  CHECK(strcmp(owner, "person") == 0);
  CHECK(strcmp(column, "town_link") == 0);
  CHECK(strcmp(target, "town") == 0);
  /* One buffer short: nothing is copied into any of them. */
  memset(owner, 'x', sizeof owner);
  memset(column, 'x', sizeof column);
  CHECK(zeq_get_junction_info(db, junction, owner, sizeof owner, column, sizeof column, target, 4) == -10009);
  CHECK(owner[0] == 'x' && column[0] == 'x');
  CHECK(zeq_get_junction_info(db, junction, owner, sizeof owner, NULL, 8, target, sizeof target) == -10001);
  CHECK(zeq_get_junction_info(db, "person", owner, sizeof owner, column, sizeof column, target, sizeof target) ==
        -10001);
  CHECK(zeq_get_junction_info(db, "nosuch", owner, sizeof owner, column, sizeof column, target, sizeof target) ==
        -11301);
}

static void check_rows_and_links(ZeqDb* db) {
  CHECK(zeq_row_count(db, "plain") == 0);
  CHECK(exec(db, "insert town [[id: 1 name: \"Delft\"] [id: 2 name: \"Gouda\"]]") >= 0);
  CHECK(exec(db, "insert person [[name: \"a\" age: 1] [name: \"b\" age: 2] [name: \"c\" age: 3]]") >= 0);
  CHECK(exec(db, "delete person where [name = \"b\"]") >= 0);
  /* The row map's length, not the live rows: the deleted row's slot counts. */
  CHECK(zeq_row_count(db, "person") == 3);
  CHECK(zeq_row_count(db, "TOWN") == 2);

  CHECK(zeq_link_count(db, "person", "town_link", 0) == 0);
  CHECK(zeq_add_link(db, "person", "town_link", 0, 0) == 0);
  CHECK(zeq_add_link(db, "person", "town_link", 0, 1) == 0);
  CHECK(zeq_add_link(db, "person", "town_link", 2, 1) == 0);
  CHECK(zeq_link_count(db, "person", "town_link", 0) == 2);
  CHECK(zeq_link_count(db, "person", "town_link", 2) == 1);
  CHECK(zeq_link_count(db, "person", "town_link", 1) == 0);
  CHECK(zeq_link_count(db, "person", "town_link", 1000) == 0);
  CHECK(zeq_link_count(db, "person", "name", 0) == -10002);
  CHECK(zeq_link_count(db, "person", "nosuch", 0) == -11302);
  CHECK(zeq_link_count(db, "person", NULL, 0) == -11302);
  CHECK(zeq_link_count(db, "person", "town_link", -1) == -10001);
  CHECK(zeq_link_count(db, NULL, "town_link", 0) == -10001);

  /* Inside a batch the pending pairs and rows count; a rollback takes them back. */
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_add_link(db, "person", "town_link", 2, 0) == 0);
  CHECK(zeq_link_count(db, "person", "town_link", 2) == 2);
  CHECK(exec(db, "insert person [[name: \"d\" age: 4]]") >= 0);
  CHECK(zeq_row_count(db, "person") == 4);
  CHECK(zeq_rollback(db) == 0);
  CHECK(zeq_link_count(db, "person", "town_link", 2) == 1);
  CHECK(zeq_row_count(db, "person") == 3);
}

struct InScan {
  ZeqDb* db;
  int calls;
  int64_t rows;
  int32_t color;
};

static void during_scan(const char* name, uint32_t name_length, const char* base, uint32_t base_length,
                        const char* body, uint32_t body_length, void* user_data) {
  (void)name, (void)name_length, (void)base, (void)base_length, (void)body, (void)body_length;
  struct InScan* s = (struct InScan*)user_data;
  ++s->calls;
  s->rows = zeq_row_count(s->db, "person");
  s->color = zeq_get_table_color(s->db, "person");
}

int main(void) {
  char dir[256];
  if (!host_fresh_dir(dir, sizeof dir, "catalog")) return 1;
  char path[300];
  snprintf(path, sizeof path, "%s/c.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  for (size_t i = 0; i < sizeof kSchema / sizeof kSchema[0]; ++i) CHECK(exec(db, kSchema[i]) >= 0);

  /* System tables (_history among them) and the junction count with the user's. */
  CHECK(zeq_table_count(db) > 4);
  CHECK(zeq_get_table_id(db, "_history") > 0);
  check_against_listings(db);
  check_person(db);
  check_refusals(db);
  check_junction(db);
  check_rows_and_links(db);

  /* The same facts after a reopen, and from inside a read the handle holds. */
  zeq_close(db);
  db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(zeq_row_count(db, "person") == 3);
  CHECK(zeq_link_count(db, "person", "town_link", 0) == 2);
  check_against_listings(db);
  CHECK(exec(db, "view/create view_grown [from person where [age > 1]]") >= 0);
  struct InScan scan = {db, 0, -1, -1};
  CHECK(zeq_views_scan(db, during_scan, &scan) == 1);
  CHECK(scan.calls == 1 && scan.rows == 3 && scan.color == 1);
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
