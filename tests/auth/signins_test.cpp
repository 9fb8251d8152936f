// Sign-ins through the host calls on a clock the test sets: at most 20 live
// a user with the two reasons, the 30-day clean-up, expiry, rotation,
// ending, and an add that is refused changing nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_support.h"
#include "auth/row_edit.h"
#include "auth/signin_rules.h"
#include "zeq.h"

namespace {

using accesstest::Registry;
using accesstest::signin_rows;

// Times here are Unix seconds, so this is one day.
constexpr int64_t kDay = 86400;
// Expiry times in the tests are worked out from this copy of the clock. It changes through set_now
// alone, which keeps it equal to the time the registry sees.
int64_t g_now = 1'700'000'000;
// Moves the registry's pinned time along with g_now.
void set_now(int64_t seconds) {
  g_now = seconds;
  zeq::pin_registry_time(g_now);
}

// A registry whose clock starts at the same second in each test. g_now outlives a test, so the
// constructor sets it again, and the destructor unpins the time so that later tests in the process
// do not inherit it.
struct Clocked : Registry {
  Clocked() { set_now(1'700'000'000); }
  ~Clocked() { zeq::unpin_registry_time(); }
  // Fills in a fixed client name, scope and resource, so tests vary just what the rules look at. A
  // failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  int64_t signin(int64_t user, const std::string& client, const char* hash, int64_t expires) {
    const int64_t id = zeq_auth_add_signin(db, user, client.c_str(), "app", "zeq.read", "https://server", hash,
                                           expires);
    EXPECT_GE(id, 0) << client << ": " << zeq_last_error_message(db);
    return id;
  }
};

// "client|revoked|reason" of every row.
std::vector<std::string> states(ZeqDb* db) {
  std::vector<std::string> out;
  // The callback captures nothing, so it converts to a plain function pointer, and the vector
  // reaches it through the user argument.
  zeq_auth_signins(
      db,
      [](void* user, const ZeqAuthSigninRow* row) -> int32_t {
        static_cast<std::vector<std::string>*>(user)->push_back(std::string(row->client_id) + "|" +
                                                                std::to_string(row->revoked) + "|" + row->why_revoked);
        // Returning 1 asks for the next row.
        return 1;
      },
      &out);
  return out;
}

TEST(AuthSignin, AUserKeepsAtMost20LiveSignins) {
  Clocked r;
  const int64_t ann = r.user("ann");
  const int64_t bob = r.user("bob");
  for (int i = 0; i < 20; ++i) {
    // Ten seconds between sign-ins give each row its own time of last use, so which one was unused
    // longest has a single answer.
    set_now(g_now + 10);
    r.signin(ann, "c" + std::to_string(i), "h", g_now + kDay);
  }
  // Bob uses a client id that ann has too. His row is the 21st, index 20, and must neither count
  // towards her limit nor be ended by it.
  r.signin(bob, "c0", "h", g_now + kDay);
  // c3 is used again: c0 is now the one unused longest, c1 after it.
  ASSERT_EQ(zeq_auth_rotate_signin(r.db, 3, "h2", g_now + kDay), 0);
  set_now(g_now + 10);
  // Ann has 20 live sign-ins at this point, so this add ends c0 and the next ends c1.
  r.signin(ann, "c20", "h", g_now + kDay);
  r.signin(ann, "c21", "h", g_now + kDay);
  const std::vector<std::string> rows = states(r.db);
  // Ended rows stay in the listing: 20 of ann's, one of bob's and two more of ann's make 23.
  ASSERT_EQ(rows.size(), 23u);
  EXPECT_EQ(rows[0], "c0|1|" + std::string(zeq::kTooManyReason));
  EXPECT_EQ(rows[1], "c1|1|" + std::string(zeq::kTooManyReason));
  EXPECT_EQ(rows[2], "c2|0|");
  EXPECT_EQ(rows[3], "c3|0|") << "a rotation counts as a use";
  EXPECT_EQ(rows[20], "c0|0|") << "another user's sign-ins are not counted";
  int live = 0;
  // Index 20 is bob's row and is left out; "|0|" marks a row that is not revoked. Ann's 22 rows
  // less the two ended leave 20.
  for (size_t i = 0; i < rows.size(); ++i) live += (i != 20 && rows[i].find("|0|") != std::string::npos) ? 1 : 0;
  EXPECT_EQ(live, 20);
}

// Client ids are matched here without regard to ASCII case: "AGENT-ONE" ends "Agent-One" but keeps
// its own spelling. The expired "agent-three" keeps revoked at 0, since only a live sign-in is
// ended by a newer one.
TEST(AuthSignin, SigningInAgainFromAClientEndsItsLiveSignin) {
  Clocked r;
  const int64_t ann = r.user("ann");
  r.signin(ann, "Agent-One", "h1", g_now + kDay);
  r.signin(ann, "agent-two", "h2", g_now + kDay);
  r.signin(ann, "agent-three", "h3", g_now - 1);  // expired: not live, left alone
  r.signin(ann, "AGENT-ONE", "h4", g_now + kDay);
  r.signin(ann, "agent-three", "h5", g_now + kDay);
  EXPECT_EQ(states(r.db),
            (std::vector<std::string>{"Agent-One|1|" + std::string(zeq::kSameClientReason), "agent-two|0|",
                                      "agent-three|0|", "AGENT-ONE|0|", "agent-three|0|"}));
}

TEST(AuthSignin, RowsOverFor30DaysGoAtTheNextAdd) {
  Clocked r;
  const int64_t ann = r.user("ann");
  const int64_t start = g_now;
  r.signin(ann, "expired-30", "h", start - 30 * kDay);
  r.signin(ann, "expired-29", "h", start - 29 * kDay);
  const int64_t revoked = r.signin(ann, "revoked", "h", start - 40 * kDay);
  ASSERT_EQ(zeq_auth_rotate_signin(r.db, revoked, "h2", start - 40 * kDay), 0);  // used now, 40 days past expiry
  ASSERT_EQ(zeq_auth_revoke_signin(r.db, revoked, "done"), 0);
  // This add runs against three old rows. The one 30 days past expiry is gone afterwards and the
  // one at 29 days stays. The revoked row expired 40 days ago, but its rotation counts as a use at
  // the present time, so it stays as well.
  r.signin(ann, "new", "h", start + kDay);
  EXPECT_EQ(states(r.db), (std::vector<std::string>{"expired-29|0|", "revoked|1|done", "new|0|"}))
      << "a revoked row waits 30 days from its last use";
  set_now(start + 30 * kDay);
  // Thirty days on, "expired-29" is 59 days past expiry and "revoked" was last used exactly 30
  // days ago, so both go. "new" expired after one day and is only 29 days past, so it stays.
  r.signin(ann, "later", "h", g_now + kDay);
  EXPECT_EQ(states(r.db), (std::vector<std::string>{"new|0|", "later|0|"}));
}

TEST(AuthSignin, ARefusedAddEndsNothing) {
  Clocked r;
  const int64_t ann = r.user("ann");
  for (int i = 0; i < 20; ++i) r.signin(ann, "c" + std::to_string(i), "h", g_now + kDay);
  // Added last on purpose: another accepted add would already clear a row 31 days past expiry.
  // With it and 20 live rows in place, an accepted add for "c0" would visibly change old rows, so
  // a refusal that did part of the work would show.
  r.signin(ann, "old", "h", g_now - 31 * kDay);
  const std::vector<std::string> before = signin_rows(r.db);
  const std::string long_text(1025, 'x');
  const std::string hash129(129, 'h');
  struct Case {
    int64_t user;
    const char* client;
    const char* resource;
    const char* hash;
    int64_t code;
  };
  // -10001 answers a value that is malformed, such as an empty hash or user -1. -10002 answers a
  // well-formed id that has no row, such as user 77 or sign-in 500.
  const Case cases[] = {
      {ann, "c0", nullptr, hash129.c_str(), -10001},
      {ann, "c0", nullptr, "", -10001},
      {ann, "c0", nullptr, nullptr, -10001},
      {ann, "", nullptr, "h", -10001},
      {ann, nullptr, nullptr, "h", -10001},
      {ann, long_text.c_str(), nullptr, "h", -10001},
      {ann, "c0", long_text.c_str(), "h", -10001},
      {77, "c0", nullptr, "h", -10002},
      {-1, "c0", nullptr, "h", -10001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zeq_auth_add_signin(r.db, c.user, c.client, nullptr, nullptr, c.resource, c.hash, g_now + kDay), c.code);
    // Compared after each call, so a change is pinned to the case that made it.
    EXPECT_EQ(signin_rows(r.db), before);
  }
  // Sign-in 0 exists, so these two calls are refused for the hash alone.
  EXPECT_EQ(zeq_auth_rotate_signin(r.db, 0, hash129.c_str(), g_now), -10001);
  EXPECT_EQ(zeq_auth_rotate_signin(r.db, 0, "", g_now), -10001);
  EXPECT_EQ(zeq_auth_rotate_signin(r.db, 500, "h", g_now), -10002);
  EXPECT_EQ(zeq_auth_revoke_signin(r.db, 500, "x"), -10002);
  EXPECT_EQ(signin_rows(r.db), before);
}

TEST(AuthSignin, RotationAndEndingKeepTheirTexts) {
  Clocked r;
  const int64_t ann = r.user("ann");
  const int64_t id = r.signin(ann, "agent", "first", g_now + kDay);
  set_now(g_now + 100);
  ASSERT_EQ(zeq_auth_rotate_signin(r.db, id, "second", g_now + 2 * kDay), 0);
  set_now(g_now + 100);
  ASSERT_EQ(zeq_auth_rotate_signin(r.db, id, "third", g_now + 3 * kDay), 0);
  const std::string expires = std::to_string(g_now + 3 * kDay);
  // Each rotation moves the current hash to the previous one, so after "second" and "third" the
  // row holds "third|second" and "first" is gone. The time of use and the expiry are those of the
  // last rotation.
  EXPECT_EQ(signin_rows(r.db), std::vector<std::string>{"ann|agent|app|zeq.read|https://server|third|second|" +
                                                        std::to_string(g_now) + "|" + expires + "|0|"});
  // 127 bytes and a two-byte character, then more: cut before the character.
  const std::string reason = std::string(127, 'r') + "\xC3\xA9" + std::string(171, 's');
  // The two-byte character fills bytes 128 and 129, so a cut at 128 would split it; 127 bytes are
  // kept.
  ASSERT_EQ(zeq_auth_revoke_signin(r.db, id, reason.c_str()), 0);
  EXPECT_EQ(states(r.db), std::vector<std::string>{"agent|1|" + std::string(127, 'r')});
  ASSERT_EQ(zeq_auth_revoke_signin(r.db, id, nullptr), 0);
  EXPECT_EQ(states(r.db), std::vector<std::string>{"agent|1|"}) << "ending again replaces the reason";
  ASSERT_EQ(zeq_auth_rotate_signin(r.db, id, "fourth", g_now + kDay), 0) << "an ended sign-in still rotates";
  const int64_t cut = zeq_auth_add_signin(r.db, ann, "other", std::string(200, 'n').c_str(),
                                          std::string(130, 's').c_str(), nullptr, "h", g_now + kDay);
  ASSERT_GE(cut, 0);
  // An overlong client name or scope is cut to 128 bytes, unlike an overlong client id, resource
  // or hash, which is refused. The null resource and the previous hash, not yet set, read back as
  // empty.
  EXPECT_EQ(signin_rows(r.db).back(), "ann|other|" + std::string(128, 'n') + "|" + std::string(128, 's') + "||h||" +
                                          std::to_string(g_now) + "|" + std::to_string(g_now + kDay) + "|0|");
}

}  // namespace
