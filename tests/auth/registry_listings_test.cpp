// The registry listings through the host functions, and two processes
// changing one registry at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <functional>

#include "registry_core_support.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq::authtest {
namespace {

// Runs the registry's listing functions against rows made by the host functions, by the support
// helpers or by direct appends, and compares what the callbacks receive. A listing hands its rows
// one at a time to a callback along with a caller's pointer, and the callback's return value
// decides whether the walk goes on. The last test forks two children that write to the same file
// through handles of their own and then reads the result in the parent. Tests that reopen the file
// store the new handle in db_, which TearDown closes.
class RegistryListings : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("listings.zeq");
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { zeq_close(db_); }
  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

struct Stopper {
  int calls = 0;
};
// One body serves the five row types. Returning 0 ends the walk; the counter shows how many rows
// were handed over before that.
template <class Row>
int32_t stop_at_first(void* user, const Row*) {
  ++static_cast<Stopper*>(user)->calls;
  return 0;
}

TEST_F(RegistryListings, ACallbackThatStopsEndsTheWalk) {
  const int64_t ada = zeq_auth_add_user(db_, "ada", 0);
  const int64_t bob = zeq_auth_add_user(db_, "bob", 0);
  const int64_t staff = zeq_auth_add_group(db_, "staff", 0);
  ASSERT_GE(zeq_auth_add_group(db_, "ops", 0), 0);
  // Two rows go into each of these tables, as into users and groups above, because with a single
  // row a listing that ignored the stop would also make just one call.
  for (int64_t user : {ada, bob}) {
    ASSERT_GE(add_credential(db_, user, "m"), 0);
    ASSERT_GE(add_signin(db_, user, "c", false), 0);
    ASSERT_GE(add_grant(db_, staff, user == ada ? "a" : "b"), 0);
  }
  struct Case {
    const char* what;
    std::function<int32_t(Stopper*)> run;
  };
  const Case cases[] = {
      {"users", [&](Stopper* s) { return zeq_auth_users(db_, stop_at_first<ZeqAuthUserRow>, s); }},
      {"groups", [&](Stopper* s) { return zeq_auth_groups(db_, stop_at_first<ZeqAuthGroupRow>, s); }},
      {"grants", [&](Stopper* s) { return zeq_auth_grants(db_, stop_at_first<ZeqAuthGrantRow>, s); }},
      {"credentials", [&](Stopper* s) { return zeq_auth_credentials(db_, stop_at_first<ZeqAuthCredentialRow>, s); }},
      {"signins", [&](Stopper* s) { return zeq_auth_signins(db_, stop_at_first<ZeqAuthSigninRow>, s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stopper stopper;
    // Stopping early is not an error, so the listing still answers 0.
    EXPECT_EQ(c.run(&stopper), 0);
    EXPECT_EQ(stopper.calls, 1);
  }
}

TEST_F(RegistryListings, AUsersGroupsTextHoldsWholeNamesUpTo508Bytes) {
  const int64_t ada = zeq_auth_add_user(db_, "ada", 0);
  std::vector<std::string> names;
  for (char c = 'a'; c < 'a' + 10; ++c) {
    // Each name is 60 bytes long and starts with a different letter, so names cut short or out of
    // order would show in the text.
    names.push_back(std::string(59, c) + "g");
    const int64_t group = zeq_auth_add_group(db_, names.back().c_str(), 0);
    ASSERT_GE(group, 0);
    ASSERT_EQ(zeq_auth_add_member(db_, ada, group), 0);
  }
  std::string expected;
  // Eight names and seven separators of two bytes make 8 * 60 + 7 * 2 = 494. A ninth would need 62
  // more, 556 in all, which is over 508, so it is left out whole and not cut.
  for (int i = 0; i < 8; ++i) expected += (i == 0 ? "" : ", ") + names[i];
  ASSERT_EQ(expected.size(), 494u);
  Lines lines;
  ASSERT_EQ(zeq_auth_users(db_, user_line, &lines), 0);
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0], "user 0 'ada' root 0 disabled 0 groups '" + expected + "'");
}

TEST_F(RegistryListings, MissingTablesAndLinksGiveEmptyFields) {
  // Without any registry table every listing is empty.
  const std::string bare_path = dir_.file("bare.zeq");
  ZeqDb* bare = zeq_create_empty_like(db_, bare_path.c_str());
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(registry_text(bare), "");
  zeq_close(bare);

  // A grant without its group pair, a credential and a sign-in without their user.
  const int64_t written = registry_write_call(handle_of(db_), true, [&](DatabaseHandle& h) -> Outcome<int64_t> {
    for (const char* name : {"_grants", "_credentials", "_signins"}) {
      RegistryTable t = registry_table(h.database, name);
      RowEdit edit;
      if (std::strcmp(name, "_grants") == 0) edit_set_text(edit, 2, "orphan", 6);
      if (std::strcmp(name, "_credentials") == 0) edit_set_short_text(edit, 1, "api_key", 7);
      if (std::strcmp(name, "_signins") == 0) edit_set_long_text(edit, 1, "client");
      Outcome<uint64_t> row = registry_append(t, edit);
      if (!row.status.ok()) return failed(row.status);
    }
    return {status_ok(), 0};
  });
  ASSERT_EQ(written, 0);
  // A missing link reads as id -1 with empty names, and unset flags and times read as 0. The
  // listing keeps such rows and does not skip them or fail.
  EXPECT_EQ(registry_text(db_),
            "grant 0 group -1 '' '' 'orphan' 0000 ''\n"
            "credential 0 user -1 'api_key'  disabled 0 ''\n"
            "signin 0 user -1 '' 'client' '' expires 0 revoked 0\n");
}

TEST_F(RegistryListings, SigninTimesComeBackAsUnixSeconds) {
  const int64_t ada = zeq_auth_add_user(db_, "ada", 0);
  ASSERT_GE(add_signin(db_, ada, "c", false), 0);
  struct Seen {
    int64_t created = 0, used = 0, expires = 0;
  } seen;
  ASSERT_EQ(zeq_auth_signins(
                db_,
                [](void* user, const ZeqAuthSigninRow* r) -> int32_t {
                  auto* s = static_cast<Seen*>(user);
                  s->created = r->created_at;
                  s->used = r->used_at;
                  s->expires = r->expires_at;
                  return 1;
                },
                &seen),
            0);
  // The creation time comes from the running clock, so only a lower bound can be checked. The
  // other two are fixed values that must match what add_signin stores.
  EXPECT_GT(seen.created, 1700000000) << "created_at is the call's moment";
  EXPECT_EQ(seen.used, 1000);
  EXPECT_EQ(seen.expires, 2000);
}

TEST_F(RegistryListings, AWriteFromInsideACallbackIsRefusedNotDeadlocked) {
  ASSERT_GE(zeq_auth_add_user(db_, "ada", 0), 0);
  struct Inside {
    ZeqDb* db;
    int64_t answer = 0;
  } inside{db_};
  ASSERT_EQ(zeq_auth_users(
                db_,
                [](void* user, const ZeqAuthUserRow*) -> int32_t {
                  auto* in = static_cast<Inside*>(user);
                  // The write uses the handle whose listing is still running on this thread.
                  // Waiting for the listing to end would wait for itself, so the call has to
                  // answer at once.
                  in->answer = zeq_auth_add_user(in->db, "bob", 0);
                  return 1;
                },
                &inside),
            0);
  EXPECT_EQ(inside.answer, -10007);
  // This also shows that the refused call left nothing behind, or the name would be taken by now.
  EXPECT_GE(zeq_auth_add_user(db_, "bob", 0), 0) << "after the listing the write goes through";
}

TEST_F(RegistryListings, AThousandUsersInOneBatchAreListedInOrderAndStayUnique) {
  constexpr int kUsers = 1000;
  const int64_t staff = zeq_auth_add_group(db_, "staff", 0);
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "user-" + std::to_string(i);
    const int64_t id = zeq_auth_add_user(db_, name.c_str(), i == 0);
    // Ids are row numbers from 0, in the order of adding. Checking each one also shows that a
    // write in the batch sees the uncommitted rows before it.
    ASSERT_EQ(id, i) << zeq_last_error_message(db_);
    if (i % 100 == 0) {
      ASSERT_EQ(zeq_auth_add_member(db_, id, staff), 0);
    }
  }
  ASSERT_EQ(zeq_commit(db_), 0);
  // The last and the first name are tried in capitals, so the check for taken names must ignore
  // case and reach both ends of the table.
  EXPECT_EQ(zeq_auth_add_user(db_, "USER-999", 0), -10003);
  EXPECT_EQ(zeq_auth_add_user(db_, "USER-0", 0), -10003);
  zeq_close(db_);
  db_ = zeq_open(path_.c_str());
  Lines lines;
  ASSERT_EQ(zeq_auth_users(db_, user_line, &lines), 0);
  ASSERT_EQ(lines.lines.size(), static_cast<size_t>(kUsers));
  // Steps of 111 touch ten rows from 0 to 999, both ends included. Of these only row 0 is a
  // multiple of 100, so it alone shows the group; the other nine must have an empty text.
  for (int i = 0; i < kUsers; i += 111) {
    EXPECT_EQ(lines.lines[i], "user " + std::to_string(i) + " 'user-" + std::to_string(i) + "' root " +
                                  (i == 0 ? "1" : "0") + " disabled 0 groups '" + (i % 100 == 0 ? "staff" : "") + "'");
  }
}

// ---- Two processes ---------------------------------------------------------------------

// Each child adds its users through its own handle, then the one name both
// add (one of them gets 10003); the exit status is 0 when every answer was
// as expected. The gate waits without end, so every write lands.
int child_adds(const std::string& path, const std::string& prefix, int count, bool shared_name) {
  // The handle is opened after the fork, so the two processes share the file but no handle. Status
  // 10 tells a failed open from a wrong answer, which gives 1.
  ZeqDb* db = zeq_open(path.c_str());
  if (db == nullptr) return 10;
  int bad = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    const int64_t id = zeq_auth_add_user(db, name.c_str(), 0);
    if (id < 0) ++bad;
  }
  if (shared_name) {
    const int64_t id = zeq_auth_add_user(db, "both", 0);
    // Either process may be first with this name, so both a new id and -10003 are right here. That
    // it landed exactly once is checked by the parent.
    if (id < 0 && id != -10003) ++bad;
  }
  zeq_close(db);
  return bad == 0 ? 0 : 1;
}

TEST_F(RegistryListings, TwoProcessesAddingUsersAtOnceBothLand) {
  ASSERT_GE(zeq_auth_add_group(db_, "staff", 0), 0);
  // Closed before the fork so that the children do not inherit an open handle, and cleared so that
  // no stale pointer is left for TearDown.
  zeq_close(db_);
  db_ = nullptr;
  constexpr int kEach = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    // _exit ends the child here, without destructors or exit handlers, so it cannot run on into
    // the parent's half of the test.
    if (children[c] == 0) _exit(child_adds(path_, c == 0 ? "left-" : "right-", kEach, true));
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this is settled first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  db_ = zeq_open(path_.c_str());
  Lines lines;
  ASSERT_EQ(zeq_auth_users(db_, user_line, &lines), 0);
  std::set<std::string> names;
  for (const std::string& line : lines.lines) {
    // Takes the name from between the first two quotes: in "user 3 'left-0' root 0" the first
    // quote is at 7, so the name starts at 8 and runs 6 bytes to the next quote.
    const size_t from = line.find('\'') + 1;
    names.insert(line.substr(from, line.find('\'', from) - from));
  }
  // The set drops repeats, so it is smaller than the list of lines if two rows have the same name.
  EXPECT_EQ(names.size(), lines.lines.size()) << "a name landed twice";
  EXPECT_EQ(names.count("both"), 1u) << "the shared name landed once";
  for (const char* prefix : {"left-", "right-"}) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(names.count(prefix + std::to_string(i)), 1u) << prefix << i;
  }
  // 40 names from each child and the shared one make 81, so no other row got in.
  EXPECT_EQ(names.size(), 2u * kEach + 1);
}

}  // namespace
}  // namespace zeq::authtest
