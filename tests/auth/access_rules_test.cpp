// The access rules over plain records: the table of cases, and the 64-group
// window of the create right.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "access_cases.h"
#include "auth/access_rules.h"

namespace zeq {
namespace {

// The result is compared as text, so the order and spacing here must match the expect field of the
// cases.
std::string text_of(const AccessAnswer& a) {
  char out[96];
  std::snprintf(out, sizeof out, "%d %d %d %d %d %d %lld", a.active, a.root, a.can_read, a.can_write, a.can_schema,
                a.can_create, static_cast<long long>(a.create_group));
  return out;
}

// Missing, disabled and root users are answered without looking at groups or grants. For the
// others the group positions serve directly as group ids, so create_group comes out as the index
// that expect names.
AccessAnswer run_rules(const accesscases::Case& c) {
  using accesscases::Who;
  if (c.who == Who::missing || c.who == Who::disabled || c.who == Who::disabled_root) return access_for_missing();
  if (c.who == Who::root) return access_for_root();
  std::vector<uint64_t> groups(c.member_of.begin(), c.member_of.end());
  const std::string_view table = c.table == nullptr ? "" : c.table;
  // The table goes in by pointer so that no table (null) stays distinct from an empty name. The
  // view it points to is a local that lives as long as the tally.
  AccessTally tally(groups, c.database == nullptr ? "" : c.database, c.table == nullptr ? nullptr : &table);
  for (const accesscases::Grant& g : c.grants) {
    GrantFacts facts;
    facts.group_id = g.group;
    facts.database = g.database;
    facts.table_name = g.table;
    facts.can_read = accesscases::has(g.rights, 'r');
    facts.can_write = accesscases::has(g.rights, 'w');
    facts.can_schema = accesscases::has(g.rights, 's');
    facts.suspended = g.suspended;
    tally.add(facts);
  }
  // The create right is settled after the last grant is added and before the answer is read, since
  // it depends on which groups hold a live grant.
  EXPECT_TRUE(tally.settle_create_right([&](uint64_t group) -> int64_t { return c.groups.at(group) ? 1 : 0; }).ok());
  return tally.answer();
}

TEST(AccessRules, TheTableOfCases) {
  for (const accesscases::Case& c : accesscases::cases()) {
    EXPECT_EQ(text_of(run_rules(c)), c.expect) << c.name;
  }
}

// Only the first 64 of a user's groups can lend the create right; a failed
// group read clears the whole answer.
TEST(AccessRules, TheCreateRightLooksAtTheFirst64Groups) {
  std::vector<uint64_t> groups;
  for (uint64_t g = 0; g < 70; ++g) groups.push_back(100 + g);
  const std::string_view table = "t";
  // The groups are 100 to 169, so 163 is the 64th and 164 the 65th. The pair sits on both sides of
  // the limit: the first lends, the second does not.
  for (const uint64_t lender : {uint64_t{163}, uint64_t{164}}) {
    AccessTally tally(groups, "", &table);
    GrantFacts facts;
    facts.group_id = static_cast<int64_t>(lender);
    facts.database = "";
    facts.table_name = "t";
    facts.can_write = true;
    tally.add(facts);
    ASSERT_TRUE(tally.settle_create_right([&](uint64_t g) -> int64_t { return g == lender ? 1 : 0; }).ok());
    EXPECT_EQ(tally.answer().can_write, 1) << "table rights come from every group";
    EXPECT_EQ(tally.answer().create_group, lender == 163 ? 163 : -1) << lender;
  }
  AccessTally failing(groups, "", &table);
  GrantFacts facts;
  facts.group_id = 100;
  facts.database = "*";
  facts.table_name = "*";
  facts.can_read = true;
  // This grant matches every table and gives read, so the answer has something to lose when the
  // group read fails below.
  failing.add(facts);
  EXPECT_EQ(failing.settle_create_right([](uint64_t) -> int64_t { return -40002; }).code, ErrorCode::out_of_memory);
  EXPECT_EQ(text_of(failing.answer()), "0 0 0 0 0 0 -1");
}

}  // namespace
}  // namespace zeq
