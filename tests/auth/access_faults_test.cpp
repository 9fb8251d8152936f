// Registry writes meeting faults: every allocation refused in turn and every
// file write and sync failed in turn for a grant, a credential and a
// sign-in. Each leaves the registry as it was before or as it is after,
// whole: never a grant without its group, a credential or sign-in without
// its user. Inside a batch a failure that changed anything leaves the batch
// fit only for a rollback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "access_support.h"
#include "exec/file_fault_support.h"
#include "table/refusal_support.h"
#include "zeq.h"

namespace {

using accesstest::credential_rows;
using accesstest::grant_rows;
using accesstest::Registry;
using accesstest::signin_rows;

// The registry's rows as one list, and whether any row lost its owner.
std::vector<std::string> snapshot(ZeqDb* db) {
  std::vector<std::string> all = grant_rows(db);
  for (const std::string& c : credential_rows(db)) all.push_back("c:" + c);
  for (const std::string& s : signin_rows(db)) all.push_back("s:" + s);
  return all;
}

bool orphaned(ZeqDb* db) {
  for (const std::string& g : grant_rows(db)) {
    if (g.rfind("-|", 0) == 0) return true;
  }
  for (const std::string& c : credential_rows(db)) {
    if (c.rfind("-1|", 0) == 0) return true;
  }
  for (const std::string& s : signin_rows(db)) {
    if (s.rfind("|", 0) == 0) return true;
  }
  return false;
}

struct Write {
  const char* name;
  // The n-th call writes a row of its own (fresh names and material).
  std::function<int64_t(ZeqDb*, int64_t user, int64_t group, int n)> call;
};

const std::vector<Write>& writes() {
  static const std::vector<Write> all = {
      {"grant", [](ZeqDb* db, int64_t, int64_t group,
                   int n) { return zeq_auth_grant(db, group, "", ("t" + std::to_string(n)).c_str(), 1, 1, 0); }},
      {"credential",
       [](ZeqDb* db, int64_t user, int64_t, int n) {
         const std::string material = "pbkdf2-sha256$i=1$salt$" + std::to_string(n);
         return zeq_auth_add_credential(db, user, 3, material.data(), static_cast<int32_t>(material.size()), "k");
       }},
      {"signin",
       [](ZeqDb* db, int64_t user, int64_t, int n) {
         return zeq_auth_add_signin(db, user, ("client" + std::to_string(n)).c_str(), "app", "zeq.read", "", "hash",
                                    4'000'000'000);
       }},
  };
  return all;
}

TEST(AuthFaults, EveryRefusedAllocationLeavesTheRegistryWhole) {
  for (const Write& w : writes()) {
    SCOPED_TRACE(w.name);
    Registry r;
    const int64_t user = r.user("ann");
    const int64_t group = r.group("staff");
    r.grant(group, "", "base", "r");
    int n = 0;
    std::vector<std::string> before;
    // Commits keep pages in caches that come and go between runs; leaks are
    // the leak checker's to find.
    zeq::refusal::Sweep how;
    how.held = [] { return uint64_t{0}; };
    const uint32_t runs = zeq::refusal::each_refusal_swept([&] { before = snapshot(r.db); },
                                                           [&] { return w.call(r.db, user, group, n++); }, [] {},
                                                           [&](int64_t code, uint32_t run) {
                                                             const std::vector<std::string> now = snapshot(r.db);
                                                             if (code >= 0) {
                                                               EXPECT_EQ(now.size(), before.size() + 1)
                                                                   << "run " << run;
                                                             } else {
                                                               EXPECT_EQ(code, -40002) << "run " << run;
                                                               EXPECT_EQ(now, before)
                                                                   << "run " << run
                                                                   << ": a refused write changed the registry";
                                                             }
                                                             EXPECT_FALSE(orphaned(r.db)) << "run " << run;
                                                           },
                                                           how);
    EXPECT_GT(runs, 0u);
  }
}

TEST(AuthFaults, EveryFailedFileWriteLeavesTheRegistryWhole) {
  for (const Write& w : writes()) {
    for (const bool sync : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (sync ? " sync" : " write"));
      Registry r;
      const int64_t user = r.user("ann");
      const int64_t group = r.group("staff");
      r.grant(group, "", "base", "r");
      uint32_t tripped_runs = 0;
      for (uint32_t k = 1; k < 200; ++k) {
        const std::vector<std::string> before = snapshot(r.db);
        zeq::faulttest::install_fault_at(sync, k);
        const int64_t got = w.call(r.db, user, group, static_cast<int>(k));
        const bool tripped = zeq::platform::file_fault_counters().tripped;
        zeq::platform::file_fault_clear();
        r.reopen();
        const std::vector<std::string> after = snapshot(r.db);
        EXPECT_TRUE(after == before || after.size() == before.size() + 1) << zeq::faulttest::fault_name(sync, k);
        if (got >= 0) {
          EXPECT_EQ(after.size(), before.size() + 1) << "a success is in the file";
        }
        EXPECT_FALSE(orphaned(r.db)) << zeq::faulttest::fault_name(sync, k);
        if (!tripped) break;
        ++tripped_runs;
      }
      EXPECT_GT(tripped_runs, 0u);
    }
  }
}

// In a batch a grant refused by its checks changes nothing and the batch
// goes on; one whose allocations are refused part-way must never be
// committed half-done: the commit then fails or lands the whole grant.
TEST(AuthFaults, InsideABatchAFailedWriteIsNeverCommittedHalfDone) {
  Registry r;
  const int64_t group = r.group("staff");
  ASSERT_EQ(zeq_batch_begin(r.db), 0) << zeq_last_error_message(r.db);
  ASSERT_GE(zeq_auth_grant(r.db, group, "", "a", 1, 0, 0), 0);
  EXPECT_EQ(zeq_auth_grant(r.db, group, "", "A", 1, 0, 0), -10003);
  EXPECT_EQ(zeq_auth_grant(r.db, 77, "", "b", 1, 0, 0), -10002);
  ASSERT_GE(zeq_auth_grant(r.db, group, "", "b", 1, 0, 0), 0) << "checks that refuse leave the batch open";
  ASSERT_EQ(zeq_commit(r.db), 0) << zeq_last_error_message(r.db);
  EXPECT_EQ(grant_rows(r.db), (std::vector<std::string>{"staff||a|r--|0|", "staff||b|r--|0|"}));

  int n = 0;
  std::vector<std::string> before;
  int64_t committed = 0;
  zeq::refusal::Sweep how;
  how.held = [] { return uint64_t{0}; };
  zeq::refusal::each_refusal_swept(
      [&] {
        before = grant_rows(r.db);
        ASSERT_EQ(zeq_batch_begin(r.db), 0);
      },
      [&] { return zeq_auth_grant(r.db, group, "", ("t" + std::to_string(n++)).c_str(), 0, 1, 0); },
      [&] {
        committed = zeq_commit(r.db);
        if (committed != 0) zeq_rollback(r.db);
      },
      [&](int64_t, uint32_t run) {
        const std::vector<std::string> now = grant_rows(r.db);
        EXPECT_TRUE(now == before || now.size() == before.size() + 1) << "run " << run;
        EXPECT_FALSE(orphaned(r.db)) << "run " << run;
      },
      how);
  r.reopen();
  EXPECT_FALSE(orphaned(r.db));
}

}  // namespace
