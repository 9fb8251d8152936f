// Users, groups, membership, the registry switch, the write and read frames
// and the listings, through the host functions of include/zeq.h.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/registry_write.h"
#include "auth/row_edit.h"
#include "handle/handle.h"
#include "registry_core_support.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "rows/system_table_setup.h"
#include "systables/system_layouts.h"
#include "zeq.h"

namespace zeq::authtest {
namespace {

// Each test gets its own scratch directory and a newly created database, so ids start over and the
// tests can spell them out in the expected text.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("registry.zeq");
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { zeq_close(db_); }

  // A committed database of the same tables without the registry's.
  ZeqDb* without_registry() {
    // The file name is fixed, so a test that calls this more than once has to close the handle and
    // remove the file in between. The handle belongs to the caller.
    const std::string bare = dir_.file("bare.zeq");
    ZeqDb* db = zeq_create_empty_like(db_, bare.c_str());
    // ASSERT_NE cannot be used here, as it returns without a value; the caller has to check for
    // null itself.
    EXPECT_NE(db, nullptr);
    return db;
  }

  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

// Null when the schema has no table of that name, which the tests use to show that a table was not
// made.
const TableRecord* table_named(ZeqDb* db, const char* name) {
  return schema_table_by_name(handle_of(db)->database.schema, name);
}

TEST_F(Registry, FirstWriteMakesTheFiveTablesInTheirOrder) {
  ZeqDb* bare = without_registry();
  ASSERT_NE(bare, nullptr);
  for (const char* name : {"_groups", "_users", "_credentials", "_grants", "_signins"}) {
    EXPECT_EQ(table_named(bare, name), nullptr) << name;
  }
  // Adding a single group is enough to bring in all five tables, including the four that this
  // write puts no row in.
  const int64_t group = zeq_auth_add_group(bare, "staff", 0);
  ASSERT_GE(group, 0) << zeq_last_error_message(bare);
  uint16_t previous = 0;
  for (const char* name : {"_groups", "_users", "_credentials", "_grants", "_signins"}) {
    const TableRecord* table = table_named(bare, name);
    ASSERT_NE(table, nullptr) << name;
    // Ids must rise along the list. The order has a reason: _users links to _groups, _grants to
    // _groups, and _credentials and _signins to _users, so the target of a link is there before
    // the table that points at it.
    EXPECT_GT(table->id, previous) << name << " is made out of order";
    previous = table->id;
  }
  // Each link column has its junction, and the group is there after a reopen.
  const Schema& schema = handle_of(bare)->database.schema;
  // Column 4 of _users and column 0 of _grants are their links to _groups; the answer 0 would mean
  // that there is no junction.
  EXPECT_NE(schema_find_junction(schema, table_named(bare, "_users")->id, 4), 0);
  EXPECT_NE(schema_find_junction(schema, table_named(bare, "_grants")->id, 0), 0);
  // The handle is closed first, so the text below comes from the file and not from memory.
  zeq_close(bare);
  EXPECT_EQ(file_registry_text(dir_.file("bare.zeq")), "group 0 'staff' create 0\n");
}

// A _users of another layout, made before any registry write.
void make_users_table(ZeqDb* db, const SystemColumnSpec* columns, uint16_t count) {
  // Builds the table directly through the schema routines, since the host calls would make _users
  // in the expected layout. _groups is made first, as it is in a regular setup. An ASSERT in here
  // ends this helper and not the test that called it.
  DatabaseHandle* h = handle_of(db);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  Outcome<uint16_t> groups = ensure_system_table(h->database, "_groups");
  ASSERT_TRUE(groups.status.ok());
  ASSERT_TRUE(create_table(&h->database.schema, "_users", kTableKindSystem, 0, columns, count).status.ok());
  // create_table changed the schema without going through a host call, so the open write is marked
  // by hand before the commit.
  h->write.schema_changed = 1;
  ASSERT_EQ(zeq_commit(db), 0);
}

TEST_F(Registry, ATableOfAnotherLayoutIsRefusedWithItsMessage) {
  // Column type codes as the specs below take them; a type of 0 stands for the link column.
  constexpr uint8_t kText128 = 6, kBool = 3, kDatetime = 10;
  // The first swaps two columns of one type, the second changes a type, the
  // third lacks the link column.
  const std::vector<std::vector<SystemColumnSpec>> layouts = {
      {{"name", kText128, 0, 0, 0, 0},
       {"disabled", kBool, 0, 0, 0, 0},
       {"is_root", kBool, 0, 0, 0, 0},
       {"created_at", kDatetime, 0, 0, 0, 0},
       {"group_link", 0, 0, 0, 0, 0}},
      {{"name", kText128, 0, 0, 0, 0},
       {"is_root", kText128, 0, 0, 0, 0},
       {"disabled", kBool, 0, 0, 0, 0},
       {"created_at", kDatetime, 0, 0, 0, 0},
       {"group_link", 0, 0, 0, 0, 0}},
      {{"name", kText128, 0, 0, 0, 0},
       {"is_root", kBool, 0, 0, 0, 0},
       {"disabled", kBool, 0, 0, 0, 0},
       {"created_at", kDatetime, 0, 0, 0, 0}},
  };
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(i);
    // Each layout gets a file of its own, so a table made for one cannot affect the next.
    const std::string bare_path = dir_.file("bare" + std::to_string(i) + ".zeq");
    ZeqDb* bare = zeq_create_empty_like(db_, bare_path.c_str());
    ASSERT_NE(bare, nullptr);
    std::vector<SystemColumnSpec> columns = layouts[i];
    for (SystemColumnSpec& c : columns) {
      if (c.type == 0) c.link_target = table_named(bare, "_groups") ? table_named(bare, "_groups")->id : 0;
    }
    make_users_table(bare, columns.data(), static_cast<uint16_t>(columns.size()));
    // The call is refused although the name and the flag are fine: the layout is checked before a
    // row is written. It has to match in names, order, types and number of columns, as each of the
    // three layouts breaks one of these.
    EXPECT_EQ(zeq_auth_add_user(bare, "ada", 1), -80002);
    // The last error holds the positive form of the code that the call returned negated.
    EXPECT_EQ(zeq_last_error(bare), 80002);
    EXPECT_STREQ(zeq_last_error_message(bare),
                 "the system table _users has the layout of an older build, which this build does not read: make "
                 "the database again with this build");
    // Asking for the tables without writing a row meets the same refusal, so it does not repair or
    // replace the table.
    EXPECT_EQ(zeq_auth_ensure(bare), -80002);
    // Nothing after _users was made, and _groups stays.
    EXPECT_NE(table_named(bare, "_groups"), nullptr);
    EXPECT_EQ(table_named(bare, "_credentials"), nullptr);
    zeq_close(bare);
  }
}

TEST_F(Registry, NamesAreOneTo64BytesAndUniqueUnderCaseFolding) {
  const std::string name64(64, 'n');
  const std::string name65(65, 'n');
  struct Case {
    const char* first;
    const char* second;
    int64_t second_answer;  // 0: a new id
  };
  // The last two pairs mark where the folding ends: a trailing space is kept and makes another
  // name, and "a_b" and "a b" are two names here, while for the table name of a grant a space and
  // an underscore are the same.
  const Case cases[] = {
      {"alice", "ALICE", -10003},
      {"alice", "Alice", -10003},
      // One rule for all: simple case folding. The capital sharp s folds to
      // the small one; a double s stays two letters.
      {"straße", "STRAẞE", -10003},
      {"straße", "STRASSE", 0},
      {"Émile", "émile", -10003},
      {"bob", "bob ", 0},
      {"a_b", "a b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    // Each pair runs once for users and once for groups, each time in a new database, so "alice"
    // from the first case cannot collide with the second.
    for (bool user : {true, false}) {
      ZeqDb* db = without_registry();
      auto add = [&](const char* name) {
        return user ? zeq_auth_add_user(db, name, 0) : zeq_auth_add_group(db, name, 0);
      };
      ASSERT_GE(add(c.first), 0);
      const int64_t second = add(c.second);
      if (c.second_answer == 0) {
        EXPECT_GE(second, 0);
      } else {
        EXPECT_EQ(second, c.second_answer);
      }
      zeq_close(db);
      // The next round creates a database at this same path, so the file goes once its handle is
      // closed.
      std::filesystem::remove(dir_.file("bare.zeq"));
    }
  }
  EXPECT_GE(zeq_auth_add_user(db_, name64.c_str(), 0), 0);
  EXPECT_GE(zeq_auth_add_group(db_, name64.c_str(), 0), 0) << "a user and a group may share a name";
  // The cast is needed because the elements of a braced list must share one type, and a bare
  // nullptr has a type of its own.
  for (const char* bad : {name65.c_str(), "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(zeq_auth_add_user(db_, bad, 0), -10001);
    EXPECT_EQ(zeq_last_error(db_), 10001);
    EXPECT_EQ(zeq_auth_add_group(db_, bad, 0), -10001);
  }
  // One user and one group are all there is: none of the refused names left a row.
  EXPECT_EQ(registry_text(db_),
            "user 0 '" + name64 + "' root 0 disabled 0 groups ''\ngroup 0 '" + name64 + "' create 0\n");
}

TEST_F(Registry, MembershipPairsExistAtMostOnce) {
  const int64_t ada = zeq_auth_add_user(db_, "ada", 0);
  const int64_t bob = zeq_auth_add_user(db_, "bob", 0);
  const int64_t staff = zeq_auth_add_group(db_, "staff", 1);
  const int64_t ops = zeq_auth_add_group(db_, "ops", 0);
  ASSERT_EQ(zeq_auth_add_member(db_, ada, staff), 0);
  EXPECT_EQ(zeq_auth_add_member(db_, ada, staff), -10003);
  ASSERT_EQ(zeq_auth_add_member(db_, ada, ops), 0);
  ASSERT_EQ(zeq_auth_add_member(db_, bob, ops), 0);
  struct Case {
    int64_t user, group;
    int32_t add, remove;
  };
  // An unknown id answers -10002 and a negative one -10001, for either side of the pair and for
  // adding and removing alike.
  const Case refused[] = {
      {ada, 99, -10002, -10002},    // no such group
      {99, staff, -10002, -10002},  // no such user
      {-1, staff, -10001, -10001},
      {ada, -1, -10001, -10001},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::to_string(c.user) + "," + std::to_string(c.group));
    EXPECT_EQ(zeq_auth_add_member(db_, c.user, c.group), c.add);
    EXPECT_EQ(zeq_auth_remove_member(db_, c.user, c.group), c.remove);
  }
  // Both bob and staff exist here; it is the pair that is missing, and that is also answered with
  // -10002.
  EXPECT_EQ(zeq_auth_remove_member(db_, bob, staff), -10002);
  // The group names appear in the order the pairs were made: ada joined staff before ops.
  EXPECT_EQ(registry_text(db_),
            "user 0 'ada' root 0 disabled 0 groups 'staff, ops'\n"
            "user 1 'bob' root 0 disabled 0 groups 'ops'\n"
            "group 0 'staff' create 1\n"
            "group 1 'ops' create 0\n");
  ASSERT_EQ(zeq_auth_remove_member(db_, ada, staff), 0);
  EXPECT_EQ(zeq_auth_remove_member(db_, ada, staff), -10002);
  ASSERT_EQ(zeq_auth_add_member(db_, ada, staff), 0) << "a removed pair can be added again";
  // db_ is opened again right away, as the rest of the test and TearDown both use it.
  zeq_close(db_);
  db_ = zeq_open(path_.c_str());
  // The pair with staff was removed and added again, so it now stands last: 'staff, ops' has
  // become 'ops, staff', and the file keeps that order.
  EXPECT_EQ(registry_text(db_),
            "user 0 'ada' root 0 disabled 0 groups 'ops, staff'\n"
            "user 1 'bob' root 0 disabled 0 groups 'ops'\n"
            "group 0 'staff' create 1\n"
            "group 1 'ops' create 0\n");
}

TEST_F(Registry, TheLastEnabledRootIsNeitherDisabledNorDeleted) {
  const int64_t root = zeq_auth_add_user(db_, "root", 1);
  const int64_t spare = zeq_auth_add_user(db_, "spare", 1);
  const int64_t plain = zeq_auth_add_user(db_, "plain", 0);
  // With spare disabled, root is the one enabled root left, which is what the refusals below
  // depend on. A disabled root does not count as a replacement.
  ASSERT_EQ(zeq_auth_set_disabled(db_, spare, 1), 0);
  EXPECT_EQ(zeq_auth_set_disabled(db_, root, 1), -10007);
  EXPECT_EQ(zeq_last_error(db_), 10007);
  EXPECT_EQ(zeq_auth_delete_user(db_, root), -10007);
  EXPECT_EQ(zeq_auth_set_disabled(db_, plain, 1), 0) << "no root: no count";
  EXPECT_EQ(zeq_auth_set_disabled(db_, spare, 1), 0) << "disabled already: no count";
  // Enabling spare again lifts the count to two, so disabling root leaves one and is allowed.
  ASSERT_EQ(zeq_auth_set_disabled(db_, spare, 0), 0);
  ASSERT_EQ(zeq_auth_set_disabled(db_, root, 1), 0) << "two enabled roots: one may go";
  // The rule follows the count and not a particular user: now spare is the last one and cannot be
  // disabled or deleted.
  EXPECT_EQ(zeq_auth_set_disabled(db_, spare, 1), -10007);
  EXPECT_EQ(zeq_auth_delete_user(db_, spare), -10007);
  ASSERT_EQ(zeq_auth_delete_user(db_, root), 0) << "a disabled root may be deleted";
  // The row is gone, so both calls answer not found instead of applying the rule about the last
  // root.
  EXPECT_EQ(zeq_auth_set_disabled(db_, root, 0), -10002);
  EXPECT_EQ(zeq_auth_delete_user(db_, root), -10002);
  EXPECT_EQ(registry_text(db_),
            "user 1 'spare' root 1 disabled 0 groups ''\n"
            "user 2 'plain' root 0 disabled 1 groups ''\n");
}

TEST_F(Registry, DeletesTakeWhatHangsOnThem) {
  const int64_t ada = zeq_auth_add_user(db_, "ada", 0);
  const int64_t bob = zeq_auth_add_user(db_, "bob", 0);
  const int64_t staff = zeq_auth_add_group(db_, "staff", 0);
  const int64_t ops = zeq_auth_add_group(db_, "ops", 0);
  for (auto [u, g] : {std::pair{ada, staff}, {ada, ops}, {bob, staff}}) ASSERT_EQ(zeq_auth_add_member(db_, u, g), 0);
  // The rows alternate between owners, so what a delete must take is not one unbroken run: staff
  // owns grants 0 and 2, ada owns credentials 0 and 2, and one of ada's sign-ins is already
  // revoked.
  ASSERT_GE(add_grant(db_, staff, "orders"), 0);
  ASSERT_GE(add_grant(db_, ops, "orders"), 0);
  ASSERT_GE(add_grant(db_, staff, "stock"), 0);
  ASSERT_GE(add_credential(db_, ada, "m-ada-1"), 0);
  ASSERT_GE(add_credential(db_, bob, "m-bob"), 0);
  ASSERT_GE(add_credential(db_, ada, "m-ada-2"), 0);
  ASSERT_GE(add_signin(db_, ada, "c-live", false), 0);
  ASSERT_GE(add_signin(db_, ada, "c-ended", true), 0);
  ASSERT_GE(add_signin(db_, bob, "c-bob", false), 0);

  ASSERT_EQ(zeq_auth_delete_group(db_, staff), 0);
  // Grants 0 and 2 went with staff, and so did both memberships, which leaves bob without a group.
  // Grant 1 keeps its id, and credentials and sign-ins are untouched, as they hang on users.
  EXPECT_EQ(registry_text(db_),
            "user 0 'ada' root 0 disabled 0 groups 'ops'\n"
            "user 1 'bob' root 0 disabled 0 groups ''\n"
            "group 1 'ops' create 0\n"
            "grant 1 group 1 'ops' '' 'orders' 1000 ''\n"
            "credential 0 user 0 'password' m-ada-1 disabled 0 ''\n"
            "credential 1 user 1 'password' m-bob disabled 0 ''\n"
            "credential 2 user 0 'password' m-ada-2 disabled 0 ''\n"
            "signin 0 user 0 'ada' 'c-live' 'digest' expires 2000 revoked 0\n"
            "signin 1 user 0 'ada' 'c-ended' 'digest' expires 2000 revoked 1\n"
            "signin 2 user 1 'bob' 'c-bob' 'digest' expires 2000 revoked 0\n");
  EXPECT_EQ(zeq_auth_delete_group(db_, staff), -10002);
  // Takes ada's membership in ops, credentials 0 and 2, and sign-ins 0 and 1, the live one and the
  // revoked one alike. The group ops and its grant stay.
  ASSERT_EQ(zeq_auth_delete_user(db_, ada), 0);
  const std::string after =
      "user 1 'bob' root 0 disabled 0 groups ''\n"
      "group 1 'ops' create 0\n"
      "grant 1 group 1 'ops' '' 'orders' 1000 ''\n"
      "credential 1 user 1 'password' m-bob disabled 0 ''\n"
      "signin 2 user 1 'bob' 'c-bob' 'digest' expires 2000 revoked 0\n";
  EXPECT_EQ(registry_text(db_), after);
  // A new user never inherits the deleted one's groups or credentials.
  const int64_t carl = zeq_auth_add_user(db_, "carl", 0);
  // Row 0 is free by now, yet the new user must not get that id.
  EXPECT_NE(carl, ada);
  zeq_close(db_);
  db_ = nullptr;
  // Users are listed before groups, so carl's line belongs between bob's and the rest of the
  // earlier text. The search is for "\ngroup" because a plain "group" would already match the word
  // "groups" in bob's line.
  EXPECT_EQ(file_registry_text(path_), "user 1 'bob' root 0 disabled 0 groups ''\nuser " + std::to_string(carl) +
                                           " 'carl' root 0 disabled 0 groups ''\n" +
                                           after.substr(after.find("\ngroup") + 1));
  // TearDown closes db_, so the test ends with an open handle again.
  db_ = zeq_open(path_.c_str());
}

}  // namespace
}  // namespace zeq::authtest
