// Link pairs written inside a batch live in the batch's pages: seen at once
// by zeq_get_links, queries and the refusals (duplicates, max-links, a
// restricted delete), landed by the commit (also across more than one
// junction page) and gone after a rollback, before and after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "link_support.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;
using Pairs = std::map<int64_t, std::vector<uint64_t>>;

constexpr int64_t kPeople = 2100;
constexpr int64_t kTags = 4;

using linktest::run;

struct PairDb : linktest::PairTables {
  PairDb() : PairTables(kPeople, kTags) {}
  // The targets of every step-th source, as zeq_get_links answers them
  // (each read of a file page costs; the attach counts cover the rest).
  Pairs all(const char* column, int64_t step = 1) {
    Pairs out;
    for (int64_t p = 0; p < kPeople; p += step) {
      std::vector<uint64_t> t = links(column, p);
      if (!t.empty()) out[p] = t;
    }
    return out;
  }
};

// Every person linked to every tag: more pairs than one junction page holds.
// A pair already there must be refused as a duplicate.
Pairs add_every_tag(PairDb& d, const Pairs& there = {}) {
  Pairs model;
  for (int64_t p = 0; p < kPeople; ++p) {
    for (int64_t t = 0; t < kTags; ++t) {
      const auto held = there.find(p);
      const bool duplicate = held != there.end() && std::find(held->second.begin(), held->second.end(),
                                                              static_cast<uint64_t>(t)) != held->second.end();
      EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", p, t), duplicate ? -10003 : 0)
          << p << "->" << t << zeq_last_error_message(d.db);
      model[p].push_back(static_cast<uint64_t>(t));
    }
  }
  return model;
}

TEST(BatchPairs, SeenInTheBatchCommittedAndReopened) {
  PairDb d;
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  const Pairs model = add_every_tag(d);
  EXPECT_EQ(d.all("tag_link"), model) << "the batch sees its own pairs";
  EXPECT_EQ(run(d.db, "from people attach tag show [tag.label]"), kPeople * kTags)
      << "a query inside the batch sees them too";
  EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 7, 2), -10003) << "a pair of the batch is a duplicate";
  EXPECT_EQ(zeq_remove_link(d.db, "people", "tag_link", 7, 2), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(zeq_remove_link(d.db, "people", "tag_link", 7, 2), -10002);
  EXPECT_EQ(d.links("tag_link", 7), (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 7, 2), 0) << "removed, it can be added again";
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  Pairs landed;
  for (int64_t p = 0; p < kPeople; p += 7) landed[p] = model.at(p);
  landed[7] = {0, 1, 3, 2};
  EXPECT_EQ(d.all("tag_link", 7), landed);
  d.reopen();
  EXPECT_EQ(d.all("tag_link", 7), landed) << "the pairs landed in the file";
  EXPECT_EQ(run(d.db, "from people attach tag show [tag.label]"), kPeople * kTags);
}

TEST(BatchPairs, RolledBackBeforeAndAfterAReopen) {
  PairDb d;
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 1, 1), 0) << "committed on its own";
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  add_every_tag(d, Pairs{{1, {1}}});
  EXPECT_EQ(zeq_remove_link(d.db, "people", "tag_link", 1, 1), 0) << "a committed pair removed in the batch";
  EXPECT_EQ(d.links("tag_link", 1), (std::vector<uint64_t>{0, 2, 3}));
  ASSERT_EQ(zeq_rollback(d.db), 0);
  const Pairs before{{1, {1}}};
  EXPECT_EQ(d.all("tag_link"), before) << "nothing of the batch is left";
  d.reopen();
  EXPECT_EQ(d.all("tag_link"), before);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 5, 3), 0);
  ASSERT_EQ(zeq_rollback(d.db), 0);
  // The junction's row map is back as well: the next commit saves it whole.
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 6, 2), 0) << zeq_last_error_message(d.db);
  d.reopen();
  const Pairs after{{1, {1}}, {6, {2}}};
  EXPECT_EQ(d.all("tag_link"), after);
  EXPECT_EQ(run(d.db, "from people attach tag show [tag.label]"), 2);
  EXPECT_EQ(run(d.db, "delete/detach tag where [label = \"t2\"]"), 1) << zeq_last_error_message(d.db);
  EXPECT_EQ(d.all("tag_link"), (Pairs{{1, {1}}}));
}

TEST(BatchPairs, MaxLinksCountsTheBatchsOwnPairs) {
  PairDb d;
  ASSERT_EQ(zeq_add_link(d.db, "people", "friend_link", 3, 0), 0) << "one committed pair";
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  struct Step {
    int64_t source, target;
    int32_t result;
  } steps[] = {
      {3, 1, 0}, {3, 2, -10004}, {3, 0, -10003}, {4, 0, 0}, {4, 0, -10003}, {4, 1, 0}, {4, 2, -10004},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(zeq_add_link(d.db, "people", "friend_link", s.source, s.target), s.result)
        << s.source << "->" << s.target;
  }
  EXPECT_EQ(zeq_remove_link(d.db, "people", "friend_link", 4, 0), 0);
  EXPECT_EQ(zeq_add_link(d.db, "people", "friend_link", 4, 2), 0) << "a removed pair frees its place";
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  d.reopen();
  EXPECT_EQ(d.links("friend_link", 3), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(d.links("friend_link", 4), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(zeq_add_link(d.db, "people", "friend_link", 4, 3), -10004) << "after the reopen too";
}

TEST(BatchPairs, DeletesSeeTheBatchsPairs) {
  PairDb d;
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 9, 3), 0);
  EXPECT_EQ(run(d.db, "delete tag where [label = \"t3\"]"), -11502) << "restrict sees the batch's pair";
  ASSERT_EQ(zeq_rollback(d.db), 0);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 9, 3), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 9, 2), 0);
  EXPECT_EQ(run(d.db, "delete/detach tag where [label = \"t3\"]"), 1) << zeq_last_error_message(d.db);
  EXPECT_EQ(d.links("tag_link", 9), (std::vector<uint64_t>{2}));
  EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 10, 2), 0) << "pairs go on after the delete";
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  d.reopen();
  EXPECT_EQ(d.all("tag_link"), (Pairs{{9, {2}}, {10, {2}}}));
}

// Link values of insert, upsert and change inside one batch: each statement
// sees the pairs the earlier ones left in the batch (an upsert replacing
// them stays within max-links), and the rollback takes them all back.
TEST(BatchPairs, LinkValuesOfStatementsInABatch) {
  ScratchDir dir;
  const std::string path = dir.file("values.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(run(db, "table/create tag [id: number label: text]"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(run(db, "table/create node [id: number name: text tag_link: link tag [max-links: 2]]"), 0)
      << zeq_last_error_message(db);
  ASSERT_EQ(run(db, "insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"] [id: 3 label: \"c\"] [id: 4 label: \"d\"]]"),
            4)
      << zeq_last_error_message(db);
  auto links = [&]() {
    uint64_t ids[8];
    const int32_t n = zeq_get_links(db, "node", "tag_link", 0, ids, 8);
    EXPECT_GE(n, 0) << zeq_last_error_message(db);
    return std::vector<uint64_t>(ids, ids + (n > 0 ? n : 0));
  };
  for (const bool commit : {false, true}) {
    ASSERT_EQ(zeq_batch_begin(db), 0);
    ASSERT_EQ(run(db, "insert node [id: 1 name: \"n\" tag_link: [1 2]]"), 1) << zeq_last_error_message(db);
    EXPECT_EQ(links(), (std::vector<uint64_t>{0, 1}));
    ASSERT_EQ(run(db, "insert/upsert node [id: 1 tag_link: [2 3]]"), 1) << zeq_last_error_message(db);
    EXPECT_EQ(links(), (std::vector<uint64_t>{1, 2})) << "the upsert replaced the batch's own pairs";
    ASSERT_EQ(run(db, "change node [tag_link: 4] where [id = 1]"), 1) << zeq_last_error_message(db);
    EXPECT_EQ(links(), (std::vector<uint64_t>{3}));
    if (commit) {
      ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
    } else {
      // Over max-links once the batch's pair is counted (it aborts the batch).
      EXPECT_EQ(run(db, "change node [tag_link: [1 2 3]] where [id = 1]"), -10004);
      ASSERT_EQ(zeq_rollback(db), 0);
      EXPECT_EQ(run(db, "from node"), 0) << "the rows and their pairs are gone";
      EXPECT_TRUE(links().empty());
    }
  }
  zeq_close(db);
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(links(), (std::vector<uint64_t>{3}));
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
