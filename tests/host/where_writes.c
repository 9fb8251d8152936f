/* Delete, update and count by condition as a C host calls them: the
 * restrict refusal with links from two tables and its exact message, the
 * cascade and detach modes, the id rule after a delete that empties a table,
 * the argument refusals (trees freed on each path: run under LSan), the
 * unique clash message, counts that see a batch's own rows, a delete from
 * inside a read of the same handle, and a read-only handle. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static const char* const kSchema[] = {
    "table/create town [ id: number  name: text ]",
    "table/create person [ id: number  name: text  town_link: link town ]",
    "table/create shop [ id: number  name: text  town_link: link town ]",
    "table/create seq [ id: number [autoincrement]  v: number ]",
    "table/create wide [ id: number  a: number  b: number  code: text [unique]  d: text ]",
    "insert town [[id: 1 name: \"Delft\"] [id: 2 name: \"Gouda\"] [id: 3 name: \"Breda\"]]",
    "insert person [[id: 1 name: \"p1\"] [id: 2 name: \"p2\"] [id: 3 name: \"p3\"]]",
    "insert shop [[id: 1 name: \"s1\"] [id: 2 name: \"s2\"] [id: 3 name: \"s3\"]]",
    "insert seq [[v: 1] [v: 2] [v: 3]]",
    "insert wide [[id: 1 a: 1 b: 1 code: \"x\"] [id: 2 a: 2 b: 2 code: \"y\"] [id: 3 a: 3 b: 3 code: \"z\"]]",
};

static ZeqExpr* where_text(ZeqDb* db, const char* table, const char* column, const char* text) {
  return zeq_expr_filter(zeq_expr_scan(db, table), zeq_expr_cmp_text(column, 0, text, (uint32_t)strlen(text)));
}

static ZeqExpr* all_rows(ZeqDb* db, const char* table) { return zeq_expr_scan(db, table); }

static int64_t rows_of(ZeqDb* db, const char* table) { return zeq_count_where(db, all_rows(db, table)); }

static void test_restrict_with_links(ZeqDb* db) {
  /* Town rows 0 and 1 ("Delft", "Gouda") are pointed at twice from person and three times from shop. */
  CHECK(zeq_add_link(db, "person", "town_link", 0, 0) == 0);
  CHECK(zeq_add_link(db, "person", "town_link", 1, 1) == 0);
  CHECK(zeq_add_link(db, "shop", "town_link", 0, 0) == 0);
  CHECK(zeq_add_link(db, "shop", "town_link", 1, 0) == 0);
  CHECK(zeq_add_link(db, "shop", "town_link", 2, 1) == 0);
  CHECK(zeq_add_link(db, "person", "town_link", 2, 2) == 0); /* Breda: not deleted */
  ZeqExpr* two = zeq_expr_filter(zeq_expr_scan(db, "town"), zeq_expr_cmp_number("id", 4, 3));
  uint64_t total = 77;
  CHECK(zeq_delete_where(db, two, 0, &total) == -11502);
  CHECK(zeq_last_error(db) == 11502);
  CHECK(strcmp(zeq_last_error_message(db),
               "2 link(s) from table \"person\" (and 3 from other tables) point at the rows of \"town\" to delete "
               "\xE2\x80\x94 nothing was deleted: delete/detach removes the links, delete/cascade deletes the linking "
               "rows") == 0);
  CHECK(total == 0);
  CHECK(rows_of(db, "town") == 3);
  CHECK(zeq_link_count(db, "shop", "town_link", 1) == 1);

  /* One linking table: no suffix. */
  CHECK(zeq_delete_where(db, where_text(db, "town", "name", "Breda"), 0, &total) == -11502);
  CHECK(strcmp(zeq_last_error_message(db),
               "1 link(s) from table \"person\" point at the rows of \"town\" to delete \xE2\x80\x94 nothing was "
               "deleted: delete/detach removes the links, delete/cascade deletes the linking rows") == 0);

  /* Detach (mode 2, and 3 taken as 2): the links go, the linking rows stay. */
  CHECK(zeq_delete_where(db, where_text(db, "town", "name", "Gouda"), 3, &total) == 0);
  CHECK(total == 1);
  CHECK(zeq_link_count(db, "person", "town_link", 1) == 0);
  CHECK(zeq_link_count(db, "shop", "town_link", 2) == 0);
  CHECK(rows_of(db, "person") == 3 && rows_of(db, "shop") == 3 && rows_of(db, "town") == 2);

  /* Cascade: the rows linking to Delft go with it. */
  CHECK(zeq_delete_where(db, where_text(db, "town", "name", "Delft"), 1, &total) == 0);
  CHECK(total == 1);
  CHECK(rows_of(db, "town") == 1);
  CHECK(rows_of(db, "person") == 2);
  CHECK(rows_of(db, "shop") == 1);
}

static void test_edges(ZeqDb* db) {
  /* A condition that matches nothing. */
  uint64_t total = 5;
  CHECK(zeq_delete_where(db, zeq_expr_filter(zeq_expr_scan(db, "seq"), zeq_expr_cmp_number("v", 2, 100)), 0, &total) ==
        0);
  CHECK(total == 0);
  CHECK(zeq_delete_where(db, all_rows(db, "seq"), 0, NULL) == 0);

  /* A delete that empties the table: the next automatic id is 1 again. */
  CHECK(rows_of(db, "seq") == 0);
  CHECK(exec(db, "insert seq [[v: 9]]") >= 0);
  CHECK(zeq_count_where(db, zeq_expr_filter(zeq_expr_scan(db, "seq"), zeq_expr_cmp_number("id", 0, 1))) == 1);

  /* Mode 4: refused, the tree freed. */
  CHECK(zeq_delete_where(db, all_rows(db, "seq"), 4, &total) == -10001);
  CHECK(rows_of(db, "seq") == 1);

  /* No patches: nothing changes, the tree is freed. */
  total = 5;
  CHECK(zeq_update_where(db, all_rows(db, "wide"), NULL, 3, &total) == 0);
  CHECK(total == 0);
  ZeqExpr* one = zeq_expr_literal_number(1);
  ZeqFieldPatch many[65];
  for (int i = 0; i < 65; ++i) many[i] = zeq_field_patch(1, one);
  CHECK(zeq_update_where(db, all_rows(db, "wide"), many, 0, &total) == 0);
  CHECK(zeq_update_where(db, all_rows(db, "wide"), many, 65, &total) == -10001);

  /* A column past the table's five. */
  ZeqFieldPatch past = zeq_field_patch(9 | 0x10000u, one); /* only the low 16 bits count */
  CHECK(past.column == 9);
  CHECK(zeq_update_where(db, all_rows(db, "wide"), &past, 1, &total) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "a patch of a column the table does not have") == 0);
  /* The id column and a link column are not patched. */
  ZeqFieldPatch id = zeq_field_patch(0, one);
  CHECK(zeq_update_where(db, all_rows(db, "wide"), &id, 1, &total) == -10001);
  ZeqFieldPatch link = zeq_field_patch(2, one);
  CHECK(zeq_update_where(db, all_rows(db, "person"), &link, 1, &total) == -10001);

  /* The simple form refuses its own arguments without recording, freeing the tree. */
  const uint16_t columns[1] = {1};
  ZeqExpr* const values[1] = {one};
  CHECK(zeq_last_error(db) == 10001);
  CHECK(zeq_update_where_simple(db, all_rows(db, "wide"), columns, values, 0, &total) == -10001);
  CHECK(zeq_update_where_simple(db, all_rows(db, "wide"), NULL, values, 1, &total) == -10001);
  CHECK(zeq_update_where_simple(db, all_rows(db, "wide"), columns, values, 1, &total) == 0);
  CHECK(total == 3);
  CHECK(zeq_count_where(db, zeq_expr_filter(zeq_expr_scan(db, "wide"), zeq_expr_cmp_number("a", 0, 1))) == 3);

  /* A unique clash: every row given the same code. */
  ZeqExpr* same = zeq_expr_literal_text("q", 1);
  ZeqFieldPatch clash[2] = {zeq_field_patch(2, one), zeq_field_patch(3, same)};
  CHECK(zeq_update_where(db, all_rows(db, "wide"), clash, 2, &total) == -10003);
  CHECK(strcmp(zeq_last_error_message(db),
               "change: the new value of a unique column (code) is already held by another row (or by two of the "
               "changed rows) \xE2\x80\x94 nothing was changed") == 0);
  CHECK(zeq_count_where(db, where_text(db, "wide", "code", "q")) == 0);
  zeq_expr_free(same);

  /* A patch reading the row: b = a + b. */
  ZeqExpr* sum = zeq_expr_add(zeq_expr_word("a"), zeq_expr_word("b"));
  ZeqFieldPatch grow = zeq_field_patch(2, sum);
  CHECK(zeq_update_where(db, where_text(db, "wide", "code", "z"), &grow, 1, &total) == 0);
  CHECK(total == 1);
  CHECK(zeq_count_where(db, zeq_expr_filter(zeq_expr_scan(db, "wide"), zeq_expr_cmp_number("b", 0, 4))) == 1);
  zeq_expr_free(sum);
  zeq_expr_free(one);

  /* System tables are not written. */
  CHECK(zeq_delete_where(db, all_rows(db, "_history"), 0, &total) == -10001);

  /* A null handle or tree: nothing taken. */
  ZeqExpr* kept = all_rows(db, "wide");
  CHECK(zeq_delete_where(NULL, kept, 0, &total) == -10001);
  CHECK(zeq_count_where(NULL, kept) == -10001);
  zeq_expr_free(kept);
  CHECK(zeq_delete_where(db, NULL, 0, &total) == -10001);
  CHECK(zeq_count_where(db, NULL) == -10001);
}

static void test_batch(ZeqDb* db) {
  CHECK(rows_of(db, "wide") == 3);
  CHECK(zeq_batch_begin(db) == 0);
  for (int i = 0; i < 7; ++i) {
    char text[64];
    snprintf(text, sizeof text, "insert wide [[id: %d a: 50 code: \"n%d\"]]", 10 + i, i);
    CHECK(exec(db, text) >= 0);
  }
  ZeqExpr* fifty = zeq_expr_filter(zeq_expr_scan(db, "wide"), zeq_expr_cmp_number("a", 0, 50));
  CHECK(zeq_count_where(db, fifty) == 7);
  uint64_t total = 0;
  CHECK(zeq_delete_where(db, zeq_expr_filter(zeq_expr_scan(db, "wide"), zeq_expr_cmp_text("code", 0, "n3", 2)), 0,
                         &total) == 0);
  CHECK(total == 1);
  CHECK(zeq_count_where(db, zeq_expr_filter(zeq_expr_scan(db, "wide"), zeq_expr_cmp_number("a", 0, 50))) == 6);
  CHECK(zeq_rollback(db) == 0);
  CHECK(zeq_count_where(db, zeq_expr_filter(zeq_expr_scan(db, "wide"), zeq_expr_cmp_number("a", 0, 50))) == 0);
  CHECK(rows_of(db, "wide") == 3);

  /* A unique clash part way through an update in a batch: the batch can only be rolled back, so no
   * commit keeps the rows changed before the clash. */
  CHECK(zeq_batch_begin(db) == 0);
  ZeqExpr* seven = zeq_expr_literal_number(7);
  ZeqExpr* same = zeq_expr_literal_text("q", 1);
  ZeqFieldPatch clash[2] = {zeq_field_patch(1, seven), zeq_field_patch(3, same)};
  CHECK(zeq_update_where(db, all_rows(db, "wide"), clash, 2, &total) == -10003);
  CHECK(zeq_commit(db) == -10007);
  CHECK(zeq_rollback(db) == 0);
  CHECK(zeq_count_where(db, zeq_expr_filter(zeq_expr_scan(db, "wide"), zeq_expr_cmp_number("a", 0, 7))) == 0);
  zeq_expr_free(seven);
  zeq_expr_free(same);
  /* A restrict refusal in a batch changed nothing: the batch goes on. */
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_link_count(db, "person", "town_link", 2) == 1); /* Breda's link from the restrict test */
  CHECK(zeq_delete_where(db, all_rows(db, "town"), 0, &total) == -11502);
  CHECK(exec(db, "insert wide [[id: 40 a: 40 code: \"w\"]]") >= 0);
  CHECK(zeq_commit(db) == 0);
  CHECK(rows_of(db, "wide") == 4 && rows_of(db, "town") == 1);
  CHECK(zeq_delete_where(db, zeq_expr_filter(zeq_expr_scan(db, "wide"), zeq_expr_cmp_number("a", 0, 40)), 0, NULL) ==
        0);
}

struct InRead {
  ZeqDb* db;
  int32_t deleted;
  int64_t counted;
};

static void during_read(const char* name, uint32_t name_length, const char* base, uint32_t base_length,
                        const char* body, uint32_t body_length, void* user_data) {
  (void)name, (void)name_length, (void)base, (void)base_length, (void)body, (void)body_length;
  struct InRead* r = (struct InRead*)user_data;
  r->deleted = zeq_delete_where(r->db, all_rows(r->db, "wide"), 0, NULL);
  r->counted = rows_of(r->db, "wide");
}

int main(void) {
  char dir[256];
  if (!host_fresh_dir(dir, sizeof dir, "where")) return 1;
  char path[300];
  snprintf(path, sizeof path, "%s/w.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  for (size_t i = 0; i < sizeof kSchema / sizeof kSchema[0]; ++i) CHECK(exec(db, kSchema[i]) >= 0);

  test_restrict_with_links(db);
  test_edges(db);
  test_batch(db);

  /* Inside a read of the same handle on this thread: refused, nothing deleted. */
  CHECK(exec(db, "view/create view_all [from wide]") >= 0);
  struct InRead r = {db, 0, 0};
  CHECK(zeq_views_scan(db, during_read, &r) == 1);
  CHECK(r.deleted == -10007);
  CHECK(r.counted == 3);
  CHECK(rows_of(db, "wide") == 3);
  zeq_close(db);

  /* The writes survive a reopen; a read-only handle counts but does not write. */
  db = zeq_open_readonly(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(rows_of(db, "town") == 1);
  CHECK(rows_of(db, "seq") == 1);
  uint64_t total = 9;
  CHECK(zeq_delete_where(db, all_rows(db, "wide"), 0, &total) == -20004);
  CHECK(rows_of(db, "wide") == 3);
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
