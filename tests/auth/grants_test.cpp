// Grants through the host calls: what a grant stores, one grant a group per
// (database, table), suspending and resuming with a reason, revoking, and
// the rewrite of grants when their table is renamed, dropped, copied or
// suspended, by the host call and by the language's statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_support.h"
#include "zeq.h"

namespace {

using accesstest::grant_rows;
using accesstest::Registry;

// Write or schema alone is stored with read added, so {0, 1, 0} gives "rw-" and {0, 0, 1} gives
// "r-s". With no right asked for nothing is added: the grant is still made, as "---".
TEST(AuthGrant, StoresReadWheneverAnyRightIsGiven) {
  struct Case {
    int read, write, schema;
    const char* stored;
  };
  const Case cases[] = {
      {1, 0, 0, "r--"}, {0, 1, 0, "rw-"}, {0, 0, 1, "r-s"}, {1, 1, 1, "rws"}, {0, 0, 0, "---"},
  };
  Registry r;
  const int64_t g = r.group("staff");
  std::vector<std::string> expect;
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a table of its own, since a second grant of this group on the same table
    // would be refused as a duplicate.
    const std::string table = "t" + std::to_string(n++);
    ASSERT_GE(zeq_auth_grant(r.db, g, nullptr, table.c_str(), c.read, c.write, c.schema), 0)
        << zeq_last_error_message(r.db);
    // A row reads group|database|table|rights|suspended|reason. The null database passed above is
    // listed as empty text.
    expect.push_back("staff||" + table + "|" + c.stored + "|0|");
  }
  EXPECT_EQ(grant_rows(r.db), expect);
}

TEST(AuthGrant, OneGrantAGroupPerDatabaseAndTable) {
  Registry r;
  const int64_t staff = r.group("staff");
  const int64_t audit = r.group("audit");
  const int64_t star = r.grant(staff, "Sales", "*", "r");
  const std::string long_name(65, 'n');
  const std::string db64(64, 'd');
  const std::string table64(64, 't');
  struct Case {
    int64_t group;
    const char* database;
    const char* table;
    int64_t expect;  // a code, or 0 for a new id
  };
  // The order matters, as a -10003 depends on a grant made before it: "SALES" meets the one held
  // by star, and the null database meets the "" of the line above it. Names are compared after
  // case folding, also outside ASCII (the two byte pairs are the capital and the small a with
  // diaeresis), and a space in a table name counts as an underscore. The other group may hold the
  // same table.
  const Case cases[] = {
      {staff, "SALES", "*", -10003},
      {staff, "sales", "orders", 0},
      {staff, "sales", "ORDERS", -10003},
      {audit, "sales", "*", 0},
      {staff, "", "*", 0},
      {staff, nullptr, "*", -10003},
      {staff, "", "\xC3\x84pfel", 0},
      {staff, "", "\xC3\xA4PFEL", -10003},
      {staff, "", "old orders", 0},
      {staff, "", "old_orders", -10003},
      {staff, "", "", -10001},
      {staff, "", nullptr, -10001},
      {staff, "", long_name.c_str(), -10001},
      {staff, long_name.c_str(), "t", -10001},
      {staff, db64.c_str(), table64.c_str(), 0},
      {99, "", "t", -10002},
      {-1, "", "t", -10001},
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, so null names are spelled out for the
    // trace.
    SCOPED_TRACE(std::string(c.database ? c.database : "(null)") + " / " + (c.table ? c.table : "(null)"));
    const int64_t got = zeq_auth_grant(r.db, c.group, c.database, c.table, 1, 0, 0);
    if (c.expect == 0) {
      EXPECT_GE(got, 0) << zeq_last_error_message(r.db);
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
  ASSERT_EQ(zeq_auth_suspend(r.db, star, 1, "audit"), 0);
  // This asks for write where the held grant has read: the rights are not part of the key, so a
  // different set does not make a second grant possible.
  EXPECT_EQ(zeq_auth_grant(r.db, staff, "sales", "*", 0, 1, 0), -10003) << "a suspended grant still holds its key";
  ASSERT_EQ(zeq_auth_revoke(r.db, star), 0);
  EXPECT_GE(zeq_auth_grant(r.db, staff, "sales", "*", 0, 1, 0), 0) << "a revoked one does not";
}

TEST(AuthGrant, SuspendingKeepsAReasonCutOnACharacter) {
  Registry r;
  const int64_t g = r.group("staff");
  const int64_t id = r.grant(g, "", "t", "w");
  const std::string ascii(200, 'a');
  // 127 ASCII bytes and a two-byte character: the character does not fit.
  const std::string split = std::string(127, 'b') + "\xC3\xA9" + "tail";
  struct Case {
    int suspended;
    const char* reason;
    std::string stored;  // "suspended|reason"
  };
  // All cases run on the same grant, one after the other. Resuming drops the reason even when one
  // is passed ("back" is not kept), a null and an empty reason are stored alike, and suspending a
  // grant that is already suspended replaces its reason: "short" becomes "again".
  const Case cases[] = {
      {1, ascii.c_str(), "1|" + std::string(128, 'a')},
      {1, split.c_str(), "1|" + std::string(127, 'b')},
      {0, "back", "0|"},
      {1, nullptr, "1|"},
      {1, "", "1|"},
      {1, "short", "1|short"},
      {1, "again", "1|again"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(zeq_auth_suspend(r.db, id, c.suspended, c.reason), 0) << zeq_last_error_message(r.db);
    // Comparing the whole listing also shows that the rights stay rw- through every change and
    // that no second row appears.
    EXPECT_EQ(grant_rows(r.db), std::vector<std::string>{"staff||t|rw-|" + c.stored});
  }
  EXPECT_EQ(zeq_auth_suspend(r.db, 77, 1, "x"), -10002);
  EXPECT_EQ(zeq_auth_suspend(r.db, -1, 1, "x"), -10001);
}

TEST(AuthGrant, RevokeTakesTheRowAndItsGroupPair) {
  Registry r;
  const int64_t g = r.group("staff");
  const int64_t a = r.grant(g, "", "a", "r");
  r.grant(g, "", "b", "r");
  ASSERT_EQ(zeq_auth_revoke(r.db, a), 0);
  EXPECT_EQ(grant_rows(r.db), std::vector<std::string>{"staff||b|r--|0|"});
  uint64_t linked[4];
  // The link pair is stored apart from the row, so it is asked for by itself under the revoked id.
  EXPECT_EQ(zeq_get_links(r.db, "_grants", "group_link", a, linked, 4), 0);
  EXPECT_EQ(zeq_auth_revoke(r.db, a), -10002);
  EXPECT_EQ(zeq_auth_revoke(r.db, -1), -10001);
  r.reopen();
  // The same listing after a reopen shows that the revoke reached the file and not just the open
  // handle.
  EXPECT_EQ(grant_rows(r.db), std::vector<std::string>{"staff||b|r--|0|"});
}

// Two groups with grants on "orders" of this database, one on "*", one on
// another database's "orders" and one on "Orders" (the same table).
struct TableGrants : Registry {
  // These initialisers run after the base class is built and before the constructor body, so both
  // groups exist when the grants are made.
  int64_t staff = group("staff");
  int64_t audit = group("audit");
  TableGrants() {
    // The grants are made in this order, and the tests count on it: the first two match "orders"
    // of this database, and the second, audit's, has id 1.
    grant(staff, "", "orders", "w");
    grant(audit, "", "Orders", "r");
    grant(staff, "", "*", "s");
    grant(audit, "elsewhere", "orders", "r");
  }
};

TEST(AuthTableChanged, RenameDropCopyAndSuspendRewriteTheirGrants) {
  {
    TableGrants r;
    // The fourth argument selects the change: 0 renames, 1 drops, 2 copies and 3 suspends. The
    // last one is the new name or the reason. The answer is a count of grants: here 2, since
    // "ORDERS" matches both spellings, while "*" and the other database's "orders" are left alone.
    EXPECT_EQ(zeq_auth_table_changed(r.db, nullptr, "ORDERS", 0, "sales"), 2);
    EXPECT_EQ(grant_rows(r.db), (std::vector<std::string>{"staff||sales|rw-|0|", "audit||sales|r--|0|",
                                                          "staff||*|r-s|0|", "audit|elsewhere|orders|r--|0|"}));
    EXPECT_EQ(zeq_auth_table_changed(r.db, "elsewhere", "orders", 1, nullptr), 1);
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "orders", 1, nullptr), 0) << "nothing left on that name";
  }
  {
    TableGrants r;
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "orders", 3, "frozen"), 2);
    // The second call does not replace the reason either: the listing below still says "frozen".
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "orders", 3, "again"), 0) << "suspended ones do not count";
    ASSERT_EQ(zeq_auth_suspend(r.db, 1, 0, nullptr), 0);  // audit's resumed
    // Copying adds rows and leaves the source grants as they are. One grant is suspended and one
    // is active here, so both states are seen to carry over.
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "orders", 2, "copy"), 2);
    EXPECT_EQ(grant_rows(r.db), (std::vector<std::string>{"staff||orders|rw-|1|frozen", "audit||Orders|r--|0|",
                                                          "staff||*|r-s|0|", "audit|elsewhere|orders|r--|0|",
                                                          "staff||copy|rw-|1|frozen", "audit||copy|r--|0|"}))
        << "a copy keeps each grant's suspension and reason";
    // The answer is 2 again although nothing is added, so the count must not be read as the number
    // of new rows; the size below stays at 6.
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "orders", 2, "copy"), 2) << "both groups hold one there already";
    EXPECT_EQ(grant_rows(r.db).size(), 6u);
  }
  {
    TableGrants r;
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "orders", 1, nullptr), 2);
    EXPECT_EQ(grant_rows(r.db), (std::vector<std::string>{"staff||*|r-s|0|", "audit|elsewhere|orders|r--|0|"}));
    // 4 is the first selector past the known ones. It is refused as a bad argument, as is a null
    // table name.
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "orders", 4, nullptr), -10001);
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", nullptr, 1, nullptr), -10001);
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "*", 0, ""), -10001);
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "*", 0, std::string(65, 'x').c_str()), -10001);
    // A table without grants is no error: the answer is a plain count of 0.
    EXPECT_EQ(zeq_auth_table_changed(r.db, "", "nothing", 0, "x"), 0);
  }
}

// The engine's own renames, drops and copies carry this database's grants.
TEST(AuthTableChanged, TheLanguagesStatementsCarryTheGrants) {
  TableGrants r;
  // The fixture granted on "orders" before this table existed; a grant is held by name, so the
  // rename below finds it all the same.
  r.exec("table/create orders [n: number]");
  r.exec("table/rename orders sales");
  EXPECT_EQ(grant_rows(r.db), (std::vector<std::string>{"staff||sales|rw-|0|", "audit||sales|r--|0|", "staff||*|r-s|0|",
                                                        "audit|elsewhere|orders|r--|0|"}));
  // Suspending before the copy makes the statement prove that it carries the suspension and the
  // reason, not just the rights.
  ASSERT_EQ(zeq_auth_table_changed(r.db, "", "sales", 3, "review"), 2);
  r.exec("table/copy sales archive");
  EXPECT_EQ(grant_rows(r.db).size(), 6u);
  // Rows 0 to 3 are the grants from before the copy, so the first copied one stands at position 4.
  EXPECT_EQ(grant_rows(r.db)[4], "staff||archive|rw-|1|review");
  // Dropping the source takes its two grants; those of the copy are rows of their own and stay.
  r.exec("table/drop sales");
  EXPECT_EQ(grant_rows(r.db), (std::vector<std::string>{"staff||*|r-s|0|", "audit|elsewhere|orders|r--|0|",
                                                        "staff||archive|rw-|1|review", "audit||archive|r--|1|review"}));
  r.reopen();
  EXPECT_EQ(grant_rows(r.db).size(), 4u);
}

}  // namespace
