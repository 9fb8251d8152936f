// The access rules as data: small registries, a question each and the
// answer expected. Run over the plain rules and through the host calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace accesscases {

// The flag comes last and has a default, so a case can leave it out for a live grant.
struct Grant {
  int group;  // index into the case's groups
  // An empty text is the own database and "*" is every database, the own one among them.
  const char* database;
  const char* table;
  // The letters are looked up one by one, so their order does not matter. Rights that follow from
  // others are not written here: a grant of "w" alone expects read as well.
  const char* rights;  // letters r, w, s
  bool suspended = false;
};

// The two disabled kinds differ in whether the user is made a root first; both expect the same
// cleared answer as a missing user.
enum class Who { missing, user, disabled, root, disabled_root };

// Groups are named by their position in the groups list throughout, because real ids are known
// only once a registry has been built. Whoever runs a case has to turn the ids in an answer back
// into positions before comparing.
struct Case {
  const char* name;
  Who who;
  // The length is also the number of groups that exist, so the indexes in member_of and in the
  // grants must stay below it.
  std::vector<bool> groups;    // the registry's groups: may each create tables
  // The order decides who lends the create right. With members 0, 1, 2, where group 0 may not
  // create, the answer is group 1, even though the grant of group 2 is listed first.
  std::vector<int> member_of;  // the user's groups, in the order they are added
  std::vector<Grant> grants;
  // Null and an empty text ask the same question: a null database is matched by a grant whose
  // database is empty.
  const char* database;  // null: none
  // Null asks about the database alone. For a user who is not a root, the read, write and schema
  // answers then stay 0 and just the create right can be set.
  const char* table;     // null: none
  // "active root read write schema create group", group as an index or -1.
  const char* expect;
};

// The list is built on the first call and lives until the program ends, so references to its cases
// stay valid. As the function is inline, the source files including this header share one list.
inline const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"no such user", Who::missing, {true}, {}, {{0, "", "*", "rws"}}, "", "t", "0 0 0 0 0 0 -1"},
      {"a disabled user", Who::disabled, {true}, {0}, {{0, "", "*", "rws"}}, "", "t", "0 0 0 0 0 0 -1"},
      {"a disabled root", Who::disabled_root, {}, {}, {}, "", "t", "0 0 0 0 0 0 -1"},
      {"a root without groups", Who::root, {}, {}, {}, "x", "t", "1 1 1 1 1 1 -1"},
      {"a root asked without a table", Who::root, {}, {}, {}, nullptr, nullptr, "1 1 1 1 1 1 -1"},
      {"no groups", Who::user, {true}, {}, {{0, "", "*", "rws"}}, "", "t", "1 0 0 0 0 0 -1"},
      {"only a suspended grant", Who::user, {true}, {0}, {{0, "", "t", "rws", true}}, "", "t", "1 0 0 0 0 0 -1"},
      {"read", Who::user, {false}, {0}, {{0, "", "t", "r"}}, "", "t", "1 0 1 0 0 0 -1"},
      {"write implies read", Who::user, {false}, {0}, {{0, "", "t", "w"}}, "", "t", "1 0 1 1 0 0 -1"},
      {"schema implies read", Who::user, {false}, {0}, {{0, "", "t", "s"}}, "", "t", "1 0 1 0 1 0 -1"},
      {"another table", Who::user, {false}, {0}, {{0, "", "u", "rws"}}, "", "t", "1 0 0 0 0 0 -1"},
      {"every table of the own database", Who::user, {false}, {0}, {{0, "", "*", "w"}}, nullptr, "t", "1 0 1 1 0 0 -1"},
      {"the own database's star is not another's",
       Who::user,
       {false},
       {0},
       {{0, "", "*", "w"}},
       "x",
       "t",
       "1 0 0 0 0 0 -1"},
      {"a table of every database", Who::user, {false}, {0}, {{0, "*", "t", "s"}}, "x", "t", "1 0 1 0 1 0 -1"},
      {"a table of every database, other table",
       Who::user,
       {false},
       {0},
       {{0, "*", "t", "s"}},
       "x",
       "u",
       "1 0 0 0 0 0 -1"},
      {"star is only the whole name", Who::user, {false}, {0}, {{0, "*x", "*t", "rws"}}, "ax", "at", "1 0 0 0 0 0 -1"},
      {"letter case of database and table",
       Who::user,
       {false},
       {0},
       {{0, "Sales", "Orders", "w"}},
       "SALES",
       "orders",
       "1 0 1 1 0 0 -1"},
      {"letter case beyond ASCII",
       Who::user,
       {false},
       {0},
       {{0, "", "\xC3\x84pfel", "r"}},
       "",
       "\xC3\xA4PFEL",
       "1 0 1 0 0 0 -1"},
      {"a space is an underscore",
       Who::user,
       {false},
       {0},
       {{0, "", "old orders", "r"}},
       "",
       "old_orders",
       "1 0 1 0 0 0 -1"},
      {"rights add up over groups",
       Who::user,
       {false, false},
       {0, 1},
       {{0, "", "t", "r"}, {1, "*", "*", "s"}},
       "",
       "t",
       "1 0 1 0 1 0 -1"},
      {"a group the user is not in", Who::user, {true, true}, {0}, {{1, "", "*", "rws"}}, "", "t", "1 0 0 0 0 0 -1"},
      {"create with a live grant", Who::user, {true}, {0}, {{0, "", "other", "r"}}, "", "t", "1 0 0 0 0 1 0"},
      {"create asked without a table", Who::user, {true}, {0}, {{0, "", "t", "rws"}}, "", nullptr, "1 0 0 0 0 1 0"},
      {"create needs a grant on the database",
       Who::user,
       {true},
       {0},
       {{0, "x", "*", "rws"}},
       "",
       "t",
       "1 0 0 0 0 0 -1"},
      {"create through every database", Who::user, {true}, {0}, {{0, "*", "t", "r"}}, "y", nullptr, "1 0 0 0 0 1 0"},
      {"create not through a suspended grant",
       Who::user,
       {true},
       {0},
       {{0, "", "*", "rws", true}},
       "",
       "t",
       "1 0 0 0 0 0 -1"},
      {"create from the first lending group",
       Who::user,
       {false, true, true},
       {0, 1, 2},
       {{2, "", "a", "r"}, {0, "", "b", "r"}, {1, "", "c", "r"}},
       "",
       "a",
       "1 0 1 0 0 1 1"},
      {"a creator without a grant lends nothing",
       Who::user,
       {true, false},
       {0, 1},
       {{1, "", "*", "r"}},
       "",
       "t",
       "1 0 1 0 0 0 -1"},
  };
  return all;
}

// Compares the exact letter, so an upper-case "R" in a case would grant nothing.
inline bool has(const char* rights, char letter) { return std::string(rights).find(letter) != std::string::npos; }

}  // namespace accesscases
