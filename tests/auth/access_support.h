// What the grant, credential, sign-in and access tests share: a fresh
// database, and the registry's rows as the host lists them, one text a row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace accesstest {

struct Registry {
  zeq::filetest::ScratchDir dir;
  std::string path = dir.file("r.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  Registry() { EXPECT_NE(db, nullptr); }
  ~Registry() {
    if (db != nullptr) zeq_close(db);
  }
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
  }
  int64_t user(const char* name, bool root = false) {
    const int64_t id = zeq_auth_add_user(db, name, root ? 1 : 0);
    EXPECT_GE(id, 0) << name << ": " << zeq_last_error_message(db);
    return id;
  }
  int64_t group(const char* name, bool creates = false) {
    const int64_t id = zeq_auth_add_group(db, name, creates ? 1 : 0);
    EXPECT_GE(id, 0) << name << ": " << zeq_last_error_message(db);
    return id;
  }
  void member(int64_t user_id, int64_t group_id) {
    EXPECT_EQ(zeq_auth_add_member(db, user_id, group_id), 0) << zeq_last_error_message(db);
  }
  int64_t grant(int64_t group_id, const char* database, const char* table, const char* rights) {
    const std::string r = rights;
    const int64_t id = zeq_auth_grant(db, group_id, database, table, r.find('r') != std::string::npos,
                                      r.find('w') != std::string::npos, r.find('s') != std::string::npos);
    EXPECT_GE(id, 0) << table << ": " << zeq_last_error_message(db);
    return id;
  }
  void exec(const std::string& program) {
    ASSERT_GE(zeq_dsl_exec_all(db, program.c_str(), -1), 0) << program << ": " << zeq_last_error_message(db);
  }
};

// "group|database|table|rws|suspended|reason" of every grant, in row order;
// group is the group's name, "-" when the grant has none.
std::vector<std::string> grant_rows(ZeqDb* db);
// "user|method|material length|label|disabled" of every credential.
std::vector<std::string> credential_rows(ZeqDb* db);
// "user|client|name|scope|resource|hash|previous|used|expires|revoked|reason".
std::vector<std::string> signin_rows(ZeqDb* db);

}  // namespace accesstest
