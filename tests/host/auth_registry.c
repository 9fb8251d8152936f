/* The rights registry as a host reaches it through libzeq.so: users and
 * groups added (names unique ignoring case), members put in and taken out,
 * the last enabled root kept, deletes that take what hangs on them, the
 * registry switch across a reopen, a batch rolled back, the listings with a
 * callback that stops, and the refusals of the shells. Returns 0 when every
 * check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zeq.h"
#include "host_support.h"

static char dir[256];
static char path[512];

struct Names {
  char text[1024];
  int calls;
  int stop_after; /* 0: never */
};

static void append(struct Names* names, const char* name) {
  size_t used = strlen(names->text);
  snprintf(names->text + used, sizeof names->text - used, "%s%s", used == 0 ? "" : ";", name);
}

static int32_t on_user(void* user, const ZeqAuthUserRow* row) {
  struct Names* names = user;
  char line[700];
  snprintf(line, sizeof line, "%s%s%s[%s]", row->name, row->is_root ? "*" : "", row->disabled ? "-" : "", row->groups);
  append(names, line);
  ++names->calls;
  return names->stop_after == 0 || names->calls < names->stop_after;
}

static int32_t on_group(void* user, const ZeqAuthGroupRow* row) {
  struct Names* names = user;
  append(names, row->name);
  ++names->calls;
  return names->stop_after == 0 || names->calls < names->stop_after;
}

static const char* users(ZeqDb* db, int stop_after) {
  static struct Names names;
  memset(&names, 0, sizeof names);
  names.stop_after = stop_after;
  const int32_t rc = zeq_auth_users(db, on_user, &names);
  if (rc != 0) snprintf(names.text, sizeof names.text, "!%d", (int)-rc);
  return names.text;
}

static const char* groups(ZeqDb* db) {
  static struct Names names;
  memset(&names, 0, sizeof names);
  const int32_t rc = zeq_auth_groups(db, on_group, &names);
  if (rc != 0) snprintf(names.text, sizeof names.text, "!%d", (int)-rc);
  return names.text;
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "auth")) return 2;
  snprintf(path, sizeof path, "%s/registry.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();

  const int64_t root = zeq_auth_add_user(db, "root", 1);
  const int64_t ada = zeq_auth_add_user(db, "ada", 0);
  CHECK(root >= 0 && ada >= 0 && root != ada);
  CHECK(zeq_auth_add_user(db, "ADA", 0) == -10003);
  CHECK(zeq_auth_add_user(db, "", 0) == -10001);
  CHECK(zeq_auth_add_user(db, NULL, 0) == -10001);
  const int64_t staff = zeq_auth_add_group(db, "staff", 1);
  const int64_t ops = zeq_auth_add_group(db, "ops", 0);
  CHECK(staff >= 0 && ops >= 0);
  CHECK(zeq_auth_add_group(db, "ada", 0) >= 0); /* a group may share a user's name */

  CHECK(zeq_auth_add_member(db, ada, staff) == 0);
  CHECK(zeq_auth_add_member(db, ada, ops) == 0);
  CHECK(zeq_auth_add_member(db, ada, staff) == -10003);
  CHECK(zeq_auth_add_member(db, ada, 999) == -10002);
  CHECK(zeq_auth_remove_member(db, root, staff) == -10002);
  CHECK(strcmp(users(db, 0), "root*[];ada[staff, ops]") == 0);
  CHECK(strcmp(users(db, 1), "root*[]") == 0);

  /* The last enabled root stays. */
  CHECK(zeq_auth_set_disabled(db, root, 1) == -10007);
  CHECK(zeq_last_error(db) == 10007);
  CHECK(zeq_auth_delete_user(db, root) == -10007);
  CHECK(zeq_auth_set_disabled(db, ada, 1) == 0);
  CHECK(strcmp(users(db, 0), "root*[];ada-[staff, ops]") == 0);
  CHECK(zeq_auth_set_disabled(db, ada, 0) == 0);

  /* A batch rolled back leaves nothing; one committed keeps everything. */
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_auth_add_user(db, "temp", 0) >= 0);
  CHECK(zeq_auth_delete_group(db, ops) == 0);
  CHECK(strcmp(users(db, 0), "root*[];ada[staff];temp[]") == 0);
  CHECK(zeq_rollback(db) == 0);
  CHECK(strcmp(users(db, 0), "root*[];ada[staff, ops]") == 0);
  CHECK(strcmp(groups(db), "staff;ops;ada") == 0);

  CHECK(zeq_auth_is_enabled(db) == 0);
  CHECK(zeq_auth_enable(db) == 0);
  CHECK(zeq_auth_delete_group(db, staff) == 0);
  zeq_close(db);
  db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(zeq_auth_is_enabled(db) == 1);
  CHECK(strcmp(users(db, 0), "root*[];ada[ops]") == 0);
  CHECK(strcmp(groups(db), "ops;ada") == 0);
  CHECK(zeq_auth_delete_user(db, ada) == 0);
  CHECK(strcmp(users(db, 0), "root*[]") == 0);

  /* The shells' refusals. */
  CHECK(zeq_auth_users(db, NULL, NULL) == -10001);
  CHECK(zeq_auth_delete_user(db, -1) == -10001);
  CHECK(zeq_last_error(db) == 10001);
  CHECK(zeq_auth_add_user(NULL, "x", 0) == -10001);
  CHECK(zeq_auth_is_enabled(NULL) == -10001);
  zeq_close(db);

  ZeqDb* ro = zeq_open_readonly(path);
  CHECK(ro != NULL);
  if (ro != NULL) {
    CHECK(zeq_auth_add_user(ro, "bob", 0) == -20004);
    CHECK(strcmp(users(ro, 0), "root*[]") == 0);
    zeq_close(ro);
  }
  host_remove_dir(dir);
  return host_exit_status();
}
