/*
 * Turns the host's listings of grants, credentials and sign-ins into lists of text that tests can
 * compare directly. Each listing call receives a callback and a pointer to a local vector; the
 * callback casts the pointer back and appends one line for the row it is given. A failed listing
 * is reported as a test failure, and the lines gathered until then are still returned.
 */
#include "access_support.h"

#include <map>

namespace accesstest {

namespace {

int32_t grant_line(void* user, const ZeqAuthGrantRow* row) {
  auto* out = static_cast<std::vector<std::string>*>(user);
  const std::string group = row->group_id < 0 ? "-" : row->group_name;
  // Each right has a fixed place, so a grant of write alone reads "-w-".
  std::string rights = "---";
  if (row->can_read) rights[0] = 'r';
  if (row->can_write) rights[1] = 'w';
  if (row->can_schema) rights[2] = 's';
  out->push_back(group + "|" + row->database + "|" + row->table_name + "|" + rights + "|" +
                 std::to_string(row->suspended) + "|" + row->why_suspended);
  return 1;
}

int32_t credential_line(void* user, const ZeqAuthCredentialRow* row) {
  auto* out = static_cast<std::vector<std::string>*>(user);
  // The material appears by its length, not its bytes. The owner is printed as a number, so a
  // credential without a user can be told by a leading "-1|".
  out->push_back(std::to_string(row->user_id) + "|" + row->method + "|" + std::to_string(row->material_length) + "|" +
                 row->label + "|" + std::to_string(row->disabled));
  return 1;
}

int32_t signin_line(void* user, const ZeqAuthSigninRow* row) {
  auto* out = static_cast<std::vector<std::string>*>(user);
  // The first field is made a std::string because two plain char pointers cannot be joined with +.
  out->push_back(std::string(row->user_name) + "|" + row->client_id + "|" + row->client_name + "|" + row->scope + "|" +
                 row->resource + "|" + row->token_hash + "|" + row->previous_hash + "|" + std::to_string(row->used_at) +
                 "|" + std::to_string(row->expires_at) + "|" + std::to_string(row->revoked) + "|" + row->why_revoked);
  return 1;
}

}  // namespace

std::vector<std::string> grant_rows(ZeqDb* db) {
  std::vector<std::string> out;
  EXPECT_EQ(zeq_auth_grants(db, grant_line, &out), 0) << zeq_last_error_message(db);
  return out;
}

std::vector<std::string> credential_rows(ZeqDb* db) {
  std::vector<std::string> out;
  EXPECT_EQ(zeq_auth_credentials(db, credential_line, &out), 0) << zeq_last_error_message(db);
  return out;
}

std::vector<std::string> signin_rows(ZeqDb* db) {
  std::vector<std::string> out;
  EXPECT_EQ(zeq_auth_signins(db, signin_line, &out), 0) << zeq_last_error_message(db);
  return out;
}

}  // namespace accesstest
