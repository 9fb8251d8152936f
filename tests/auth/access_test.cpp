// Access through the host calls: the table of cases on registries built by
// the zeq_auth_* functions, a model of the rules in Python over random
// registries, the name lookups, and the argument refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "access_cases.h"
#include "access_support.h"
#include "zeq.h"

namespace {

using accesstest::Registry;

// Turns the real group id back into the case's index so that the line can equal expect. A group
// the case did not make becomes -100, which no case expects, instead of passing for "none".
std::string text_of(const ZeqAuthAccess& a, const std::map<int64_t, int>& index_of) {
  const auto found = index_of.find(a.create_group);
  const long long group = a.create_group < 0 ? -1 : found == index_of.end() ? -100 : found->second;
  char out[96];
  std::snprintf(out, sizeof out, "%d %d %d %d %d %d %lld", a.active, a.root, a.can_read, a.can_write, a.can_schema,
                a.can_create_tables, group);
  return out;
}

// Each case gets a registry of its own, filled in dependency order: groups, then the user and
// memberships, then grants and their suspensions. The question is asked last.
TEST(AuthAccess, TheTableOfCasesThroughTheHost) {
  using accesscases::Who;
  for (const accesscases::Case& c : accesscases::cases()) {
    SCOPED_TRACE(c.name);
    Registry r;
    // A root that stays enabled, so that a disabled root can be made.
    r.user("keeper", true);
    std::vector<int64_t> groups;
    std::map<int64_t, int> index_of;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      groups.push_back(r.group(("g" + std::to_string(g)).c_str(), c.groups[g]));
      index_of[groups.back()] = static_cast<int>(g);
    }
    // The missing case keeps this number and adds no user for it.
    int64_t user = 999;
    if (c.who != Who::missing) {
      user = r.user("u", c.who == Who::root || c.who == Who::disabled_root);
      if (c.who == Who::disabled || c.who == Who::disabled_root) {
        ASSERT_EQ(zeq_auth_set_disabled(r.db, user, 1), 0) << zeq_last_error_message(r.db);
      }
      // Joined in the order the case lists, because the first group able to lend the create right
      // is the one reported.
      for (const int g : c.member_of) r.member(user, groups[g]);
    }
    for (const accesscases::Grant& g : c.grants) {
      const int64_t id = r.grant(groups[g.group], g.database, g.table, g.rights);
      if (g.suspended) {
        ASSERT_EQ(zeq_auth_suspend(r.db, id, 1, "held"), 0);
      }
    }
    ZeqAuthAccess out;
    // Filled with a nonzero pattern so that a field the call leaves unwritten shows up as a large
    // number and not as a believable 0.
    std::memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(zeq_auth_access(r.db, user, c.database, c.table, &out), 0) << zeq_last_error_message(r.db);
    EXPECT_EQ(text_of(out, index_of), c.expect);
  }
}

// Resuming a suspended grant gives its rights back; an empty table is asked
// as no table.
TEST(AuthAccess, ResumingAGrantRestoresItsRights) {
  Registry r;
  const int64_t user = r.user("ann");
  const int64_t staff = r.group("staff", true);
  r.member(user, staff);
  const int64_t grant = r.grant(staff, "", "orders", "w");
  ZeqAuthAccess out;
  ASSERT_EQ(zeq_auth_suspend(r.db, grant, 1, "audit"), 0);
  ASSERT_EQ(zeq_auth_access(r.db, user, nullptr, "orders", &out), 0);
  // The three flags are added up so that one check covers them; a single right left over would
  // make the sum nonzero.
  EXPECT_EQ(out.can_read + out.can_write + out.can_create_tables, 0);
  ASSERT_EQ(zeq_auth_suspend(r.db, grant, 0, nullptr), 0);
  ASSERT_EQ(zeq_auth_access(r.db, user, nullptr, "orders", &out), 0);
  // The grant holds write alone, so read comes back through the rule that write implies it.
  EXPECT_EQ(out.can_read, 1);
  EXPECT_EQ(out.can_write, 1);
  // This compares the real group id, not an index as in the table of cases.
  EXPECT_EQ(out.create_group, staff);
  ASSERT_EQ(zeq_auth_access(r.db, user, "", "", &out), 0);
  EXPECT_EQ(out.can_read, 0) << "an empty table asks about the database alone";
  // The grant names just the table "orders", yet it is enough: the create right asks for a live
  // grant anywhere in the database, from a group that may create.
  EXPECT_EQ(out.can_create_tables, 1);
  r.reopen();
  // The user id from before the reopening is still good, and the upper-case name has to fold to
  // "orders".
  ASSERT_EQ(zeq_auth_access(r.db, user, "", "ORDERS", &out), 0);
  EXPECT_EQ(out.can_write, 1) << "the registry is in the file";
}

// The user is a root, whose proper answer is full of ones, so zeros after a refused call show that
// the answer was cleared.
TEST(AuthAccess, RefusedArgumentsLeaveTheAnswerClear) {
  Registry r;
  const int64_t user = r.user("ann", true);
  ZeqAuthAccess out;
  std::memset(&out, 0x5A, sizeof out);
  EXPECT_EQ(zeq_auth_access(r.db, -1, "", "t", &out), -10001);
  // The last error holds the same code as the return value, without its sign.
  EXPECT_EQ(zeq_last_error(r.db), 10001);
  EXPECT_EQ(out.root + out.active + out.can_read, 0);
  EXPECT_EQ(out.create_group, -1);
  EXPECT_EQ(zeq_auth_access(r.db, user, "", "t", nullptr), -10001);
  EXPECT_EQ(zeq_auth_access(nullptr, user, "", "t", &out), -10001);
  // The same struct is used again after the refusals: a good call has to fill it afresh.
  ASSERT_EQ(zeq_auth_access(r.db, user, "", "t", &out), 0);
  EXPECT_EQ(out.root, 1);
}

TEST(AuthFind, NamesFoldAndMissingNamesKeepTheLastError) {
  Registry r;
  const int64_t ann = r.user("ann");
  // The name is UTF-8 written in hex escapes. Such an escape takes in every hex digit that
  // follows, and this one ends because "r" is not a hex digit; a letter from a to f there would
  // need the literal split.
  const int64_t bob = r.user("B\xC3\xB6rje");
  const int64_t staff = r.group("ann");
  struct Case {
    // Kind 0 looks among users and kind 1 among groups, while 2 is refused. "ann" exists as both,
    // but "bob" under kind 1 is a miss. An empty name or a mere beginning such as "an" is a miss
    // too, whereas a null name is refused.
    uint32_t kind;
    const char* name;
    int64_t expect;
  };
  const Case cases[] = {
      {0, "ann", ann}, {0, "ANN", ann},    {0, "b\xC3\x96RJE", bob}, {1, "Ann", staff},    {0, "an", -10002},
      {0, "", -10002}, {1, "bob", -10002}, {2, "ann", -10001},       {0, nullptr, -10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
    ASSERT_EQ(zeq_auth_revoke(r.db, -1), -10001);  // leaves 10001 as the last error
    EXPECT_EQ(zeq_auth_find(r.db, c.kind, c.name), c.expect);
    // Just the misses are checked, because a refused call has the code 10001 itself and would look
    // the same whether it was recorded or not.
    if (c.expect == -10002) {
      EXPECT_EQ(zeq_last_error(r.db), 10001) << "a miss is not recorded";
    }
  }
}

// ---- The Python model over random registries ---------------------------------

std::string json_text(const std::string& s) {
  // Escapes quotes and backslashes and passes other bytes through, which is enough for the fixed
  // names used below. A name with control characters would need more to stay valid JSON.
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(AuthAccess, AgreesWithTheModelOverRandomRegistries) {
  // Several names are one name after folding, such as "sales" and "SALES" or "old orders" and
  // "old_orders". That exercises the folding and also makes repeated keys likely.
  const char* databases[] = {"", "*", "sales", "SALES", "hr"};
  const char* tables[] = {"*", "orders", "Orders", "old orders", "old_orders", "\xC3\x84pfel", "\xC3\xA4pfel", "x"};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, so n must not be 0. The generator's sequence is fixed by the C++ standard
    // and the remainder is plain arithmetic, so a seed gives the same draws on any platform.
    // Adding or moving a draw changes everything after it for that seed.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Registry r;
    // Four JSON arrays grown in step with the registry; their closing brackets are added when the
    // file is written.
    std::string users = "[", groups = "[", grants = "[", questions = "[";
    std::vector<int64_t> group_ids;
    const uint32_t group_count = 2 + pick(8);
    for (uint32_t g = 0; g < group_count; ++g) {
      const bool creates = pick(3) == 0;
      group_ids.push_back(r.group(("g" + std::to_string(g)).c_str(), creates));
      groups += std::string(g ? "," : "") + "{\"id\":" + std::to_string(group_ids.back()) +
                ",\"create\":" + (creates ? "1" : "0") + "}";
    }
    // The keeper is left out of the JSON, as no question asks about it.
    r.user("keeper", true);
    std::vector<int64_t> user_ids;
    for (uint32_t u = 0; u < 6; ++u) {
      const bool root = pick(6) == 0;
      const int64_t id = r.user(("u" + std::to_string(u)).c_str(), root);
      const bool disabled = pick(5) == 0;
      if (disabled) {
        ASSERT_EQ(zeq_auth_set_disabled(r.db, id, 1), 0);
      }
      std::vector<int64_t> mine;
      for (const int64_t g : group_ids) {
        if (pick(3) == 0) {
          r.member(id, g);
          mine.push_back(g);
        }
      }
      // The user's group order as the engine keeps it.
      uint64_t linked[64];
      // Read back rather than taken from mine, because the model needs the engine's own order to
      // name the same lending group. At most 9 groups exist, so 64 places are enough.
      const int32_t n = zeq_get_links(r.db, "_users", "group_link", id, linked, 64);
      ASSERT_EQ(n, static_cast<int32_t>(mine.size())) << zeq_last_error_message(r.db);
      std::string list;
      for (int32_t i = 0; i < n; ++i) list += std::string(i ? "," : "") + std::to_string(linked[i]);
      users += std::string(u ? "," : "") + "{\"id\":" + std::to_string(id) + ",\"root\":" + (root ? "1" : "0") +
               ",\"disabled\":" + (disabled ? "1" : "0") + ",\"groups\":[" + list + "]}";
      user_ids.push_back(id);
    }
    user_ids.push_back(1000);  // no such user
    bool first = true;
    for (uint32_t i = 0; i < 40; ++i) {
      const int64_t g = group_ids[pick(group_count)];
      const char* database = databases[pick(5)];
      const char* table = tables[pick(8)];
      // From 1 to 7, so that a grant carries at least one right: bit 0 is read, bit 1 write, bit 2
      // schema. 5 gives read and schema.
      const uint32_t bits = 1 + pick(7);
      const int64_t id = zeq_auth_grant(r.db, g, database, table, bits & 1, bits & 2, bits & 4);
      if (id == -10003) continue;  // the group holds that key already
      ASSERT_GE(id, 0) << zeq_last_error_message(r.db);
      const bool suspended = pick(4) == 0;
      if (suspended) {
        ASSERT_EQ(zeq_auth_suspend(r.db, id, 1, "x"), 0);
      }
      // Written after the grant has landed, so the model sees just the grants the registry holds.
      // The call above takes any nonzero flag, while the JSON gets each bit shifted down to 0 or
      // 1.
      grants += std::string(first ? "" : ",") + "{\"group\":" + std::to_string(g) +
                ",\"database\":" + json_text(database) + ",\"table\":" + json_text(table) +
                ",\"read\":" + std::to_string(bits & 1) + ",\"write\":" + std::to_string((bits >> 1) & 1) +
                ",\"schema\":" + std::to_string((bits >> 2) & 1) + ",\"suspended\":" + (suspended ? "1" : "0") + "}";
      first = false;
    }
    std::vector<std::string> engine;
    for (uint32_t q = 0; q < 60; ++q) {
      const int64_t user = user_ids[pick(static_cast<uint32_t>(user_ids.size()))];
      // One value more than there are names, for both database and table: 5 and 8 stand for null,
      // which the JSON writes as null and not as an empty text.
      const uint32_t d = pick(6);
      const uint32_t t = pick(9);
      const char* database = d == 5 ? nullptr : databases[d];
      const char* table = t == 8 ? nullptr : tables[t];
      questions += std::string(q ? "," : "") + "{\"user\":" + std::to_string(user) +
                   ",\"database\":" + (database ? json_text(database) : "null") +
                   ",\"table\":" + (table ? json_text(table) : "null") + "}";
      ZeqAuthAccess a;
      ASSERT_EQ(zeq_auth_access(r.db, user, database, table, &a), 0);
      char line[96];
      // The group id goes out unchanged, since the model was given the same ids. The model has to
      // print its lines in exactly this form.
      std::snprintf(line, sizeof line, "%d %d %d %d %d %d %lld", a.active, a.root, a.can_read, a.can_write,
                    a.can_schema, a.can_create_tables, static_cast<long long>(a.create_group));
      engine.push_back(line);
    }
    const std::string input = r.dir.file("registry.json");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the script opens it.
    std::ofstream(input) << "{\"users\":" << users << "],\"groups\":" << groups << "],\"grants\":" << grants
                         << "],\"questions\":" << questions << "]}";
    const std::string script = std::string(ZEQ_TEST_DATA_DIR) + "/../auth/access_model.py";
    // Error output is joined to the normal output, so a script that breaks puts its message into
    // the lines compared below and the test fails with it in view.
    FILE* pipe = popen((std::string(ZEQ_PYTHON) + " " + script + " " + input + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> model;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string s = line;
      while (!s.empty() && s.back() == '\n') s.pop_back();
      model.push_back(s);
    }
    pclose(pipe);
    // Comparing whole lists checks the number and order of the 60 answers too, so a script that
    // prints nothing cannot pass.
    EXPECT_EQ(engine, model);
  }
}

}  // namespace
