/* The rights registry's grants, credentials, sign-ins and access from a C
 * host: a group's grant gives a member its rights, a suspension takes them
 * away, a renamed table takes its grants along, a credential and a sign-in
 * are listed back, and refused arguments answer their codes. */
#include <string.h>

#include "host_support.h"

static int count_rows(void* user, const ZeqAuthGrantRow* row) {
  (void)row;
  ++*(int*)user;
  return 1;
}

static int find_table(void* user, const ZeqAuthGrantRow* row) {
  const char** wanted = (const char**)user;
  if (strcmp(row->table_name, wanted[0]) == 0) wanted[1] = "found";
  return 1;
}

static int credential_length(void* user, const ZeqAuthCredentialRow* row) {
  *(uint32_t*)user = row->material_length;
  return 1;
}

static int signin_hash(void* user, const ZeqAuthSigninRow* row) {
  strncpy((char*)user, row->token_hash, 63);
  return 0; /* one row is enough */
}

int main(void) {
  char dir[512];
  char path[600];
  CHECK(host_fresh_dir(dir, sizeof dir, "auth_access"));
  snprintf(path, sizeof path, "%s/r.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();

  const int64_t ann = zeq_auth_add_user(db, "ann", 0);
  const int64_t staff = zeq_auth_add_group(db, "staff", 1);
  CHECK(ann >= 0 && staff >= 0);
  CHECK(zeq_auth_add_member(db, ann, staff) == 0);
  CHECK(exec(db, "table/create orders [n: number]") >= 0);
  const int64_t grant = zeq_auth_grant(db, staff, NULL, "orders", 0, 1, 0);
  CHECK(grant >= 0);

  ZeqAuthAccess a;
  CHECK(zeq_auth_access(db, ann, NULL, "Orders", &a) == 0);
  CHECK(a.active == 1 && a.root == 0 && a.can_read == 1 && a.can_write == 1 && a.can_schema == 0);
  CHECK(a.can_create_tables == 1 && a.create_group == staff);

  CHECK(zeq_auth_suspend(db, grant, 1, "audit") == 0);
  CHECK(zeq_auth_access(db, ann, "", "orders", &a) == 0);
  CHECK(a.can_read == 0 && a.can_write == 0 && a.can_create_tables == 0 && a.create_group == -1);
  CHECK(zeq_auth_suspend(db, grant, 0, NULL) == 0);

  CHECK(exec(db, "table/rename orders sales") >= 0);
  const char* wanted[2] = {"sales", NULL};
  CHECK(zeq_auth_grants(db, find_table, (void*)wanted) == 0);
  CHECK(wanted[1] != NULL);
  CHECK(zeq_auth_table_changed(db, NULL, "sales", 2, "sales_copy") == 1);
  int grants = 0;
  CHECK(zeq_auth_grants(db, count_rows, &grants) == 0);
  CHECK(grants == 2);

  const char record[] = "zeq-client$id=agent$scope=zeq.read$secret=sha256:00";
  const int64_t cred = zeq_auth_add_credential(db, ann, 0, record, (int32_t)strlen(record), "agent");
  CHECK(cred >= 0);
  CHECK(zeq_auth_add_credential(db, ann, 0, record, (int32_t)strlen(record), NULL) == -10003);
  CHECK(zeq_auth_add_credential(db, ann, 9, record, 4, NULL) == -10001);
  uint32_t length = 0;
  CHECK(zeq_auth_credentials(db, credential_length, &length) == 0);
  CHECK(length == strlen(record));

  const int64_t signin = zeq_auth_add_signin(db, ann, "agent", "Agent", "zeq.read", "", "hash-1", 4000000000LL);
  CHECK(signin >= 0);
  CHECK(zeq_auth_rotate_signin(db, signin, "hash-2", 4000000000LL) == 0);
  char hash[64] = {0};
  CHECK(zeq_auth_signins(db, signin_hash, hash) == 0);
  CHECK(strcmp(hash, "hash-2") == 0);

  CHECK(zeq_auth_find(db, 0, "ANN") == ann);
  CHECK(zeq_auth_find(db, 1, "nobody") == -10002);
  CHECK(zeq_auth_revoke(db, -1) == -10001);
  CHECK(zeq_auth_access(db, ann, NULL, NULL, NULL) == -10001);
  CHECK(zeq_auth_access(NULL, ann, NULL, NULL, &a) == -10001);

  zeq_close(db);
  db = zeq_open_readonly(path);
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(zeq_auth_grant(db, staff, NULL, "t", 1, 0, 0) == -20004);
    CHECK(zeq_auth_access(db, ann, NULL, "sales_copy", &a) == 0);
    CHECK(a.can_write == 1);
    zeq_close(db);
  }
  host_remove_dir(dir);
  return host_exit_status();
}
