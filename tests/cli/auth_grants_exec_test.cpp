// The rights registry's grants follow their table through `zeq exec`: a
// program that renames, copies and drops tables leaves every grant on the
// new names, the copy's grants suspended as the source's were, and none on a
// dropped table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/console_runner.h"
#include "zeq.h"

namespace zeq {
namespace {

std::vector<std::string> grant_lines(const std::string& path) {
  std::vector<std::string> out;
  ZeqDb* db = zeq_open_readonly(path.c_str());
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return out;
  EXPECT_EQ(zeq_auth_grants(
                db,
                [](void* user, const ZeqAuthGrantRow* row) -> int32_t {
                  static_cast<std::vector<std::string>*>(user)->push_back(
                      std::string(row->group_name) + "|" + row->table_name + "|" + std::to_string(row->suspended) +
                      "|" + row->why_suspended);
                  return 1;
                },
                &out),
            0);
  zeq_close(db);
  return out;
}

TEST(AuthGrantsExec, RenameCopyAndDropCarryTheGrants) {
  const std::string dir = testing::fresh_dir("auth_grants_exec");
  const std::string path = dir + "/w.zeq";
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec_all(db, "table/create orders [n: number]\ntable/create notes [n: number]", -1), 0)
      << zeq_last_error_message(db);
  const int64_t staff = zeq_auth_add_group(db, "staff", 0);
  const int64_t audit = zeq_auth_add_group(db, "audit", 0);
  ASSERT_GE(zeq_auth_grant(db, staff, "", "orders", 0, 1, 0), 0);
  ASSERT_GE(zeq_auth_grant(db, audit, "", "ORDERS", 1, 0, 0), 0);
  ASSERT_GE(zeq_auth_grant(db, audit, "", "notes", 1, 0, 0), 0);
  ASSERT_EQ(zeq_auth_table_changed(db, "", "orders", 3, "under review"), 2);
  zeq_close(db);

  testing::write_file(dir + "/p.zeq", "table/rename orders sales\ntable/copy sales archive\ntable/drop notes\n");
  const testing::ConsoleRun run = testing::run_zeq({"exec", path, "--file", dir + "/p.zeq"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(grant_lines(path),
            (std::vector<std::string>{"staff|sales|1|under review", "audit|sales|1|under review",
                                      "staff|archive|1|under review", "audit|archive|1|under review"}));
}

}  // namespace
}  // namespace zeq
