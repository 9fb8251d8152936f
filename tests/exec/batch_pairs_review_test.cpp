// Link pairs of a batch against what else happens in the batch and around
// it: rows deleted after their pairs went in, a pair added and removed
// again, a rollback after the junction grew, commits whose writes fail,
// allocations refused, queries inside the batch, and readers on other
// handles and in another process that must not see the batch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../table/refusal_support.h"
#include "file_fault_support.h"
#include "core/memory.h"
#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "link_support.h"
#include "mutation/junction_pairs.h"
#include "platform/file.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "table/table_pages.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;
using PairSet = std::set<std::pair<uint64_t, uint64_t>>;

constexpr int64_t kPeople = 2000;  // 8,000 pairs: more than one junction page
constexpr int64_t kFew = 120;
constexpr int64_t kTags = 4;

DatabaseHandle* handle_of(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db); }

using linktest::run;

// The live pairs of a link column's junction, read from the pages the
// handle's catalog names in the file (the batch's pages are not looked at).
PairSet file_pairs(ZeqDb* db, const char* table, uint16_t column) {
  DatabaseHandle& h = *handle_of(db);
  PairSet out;
  const TableRecord* t = schema_table_by_name(h.database.schema, table);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return out;
  const uint16_t junction = schema_find_junction(h.database.schema, t->id, column);
  EXPECT_NE(junction, 0);
  std::vector<uint8_t> page(262144);
  PageIterator it;
  page_iter_init(&it, h.database.catalog, kPageKindJunction, junction);
  uint32_t number = 0;
  while (page_iter_next(&it, &number)) {
    EXPECT_TRUE(read_table_page(h.database.file, h.database.catalog, number, page.size(), page.data()).ok());
    const uint32_t slots = junction_slot_count(page.data());
    for (uint32_t s = 0; s < slots; ++s) {
      const JunctionSlot pair = junction_slot_at(page.data(), s);
      if (pair.live) out.insert({pair.source, pair.target});
    }
  }
  return out;
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct PairDb : linktest::PairTables {
  explicit PairDb(int64_t people = kPeople) : PairTables(people, kTags) {}
  PairSet tags() { return file_pairs(db, "people", 2); }
  PairSet friends() { return file_pairs(db, "people", 1); }
};

// Every person to every tag but the pair (1, 1), committed before.
void add_every_tag(PairDb& d, int64_t people) {
  for (int64_t p = 0; p < people; ++p) {
    for (int64_t t = 0; t < kTags; ++t) {
      if (p == 1 && t == 1) continue;
      ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", p, t), 0) << p << "->" << t << zeq_last_error_message(d.db);
    }
  }
}

// Rows deleted in the batch after pairs naming them went in: no live pair
// names a deleted row once the batch is committed and the file reopened.
TEST(BatchPairsReview, RowsDeletedAfterTheirPairsWentIn) {
  PairDb d(kFew);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 20, 1), 0) << "one committed pair";
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (const auto& [p, t] : std::vector<std::pair<int64_t, int64_t>>{{5, 0}, {5, 1}, {6, 2}, {7, 3}, {8, 3}, {9, 2}}) {
    ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", p, t), 0) << zeq_last_error_message(d.db);
  }
  EXPECT_EQ(run(d.db, "delete tag where [label = \"t3\"]"), -11502) << "restrict refuses: the batch's pairs name t3";
  ASSERT_EQ(zeq_rollback(d.db), 0);

  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (const auto& [p, t] : std::vector<std::pair<int64_t, int64_t>>{{5, 0}, {5, 1}, {6, 2}, {7, 3}, {8, 3}, {9, 2}}) {
    ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", p, t), 0) << zeq_last_error_message(d.db);
  }
  // The source of two pairs goes; cascade takes the rows linking to t3.
  EXPECT_EQ(run(d.db, "delete people where [name = \"p5\"]"), 1) << zeq_last_error_message(d.db);
  EXPECT_EQ(run(d.db, "delete/cascade tag where [label = \"t3\"]"), 1) << zeq_last_error_message(d.db);
  EXPECT_EQ(run(d.db, "from people"), kFew - 3);
  EXPECT_EQ(run(d.db, "delete/detach tag where [label = \"t2\"]"), 1) << zeq_last_error_message(d.db);
  // A deleted row takes no new pair, as source or target.
  EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 10, 3), -10002);
  EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 5, 0), -10002);
  EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 11, 0), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(run(d.db, "from people attach tag"), 2) << "20->1 and 11->0";
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  const PairSet expected{{11, 0}, {20, 1}};
  EXPECT_EQ(d.tags(), expected);
  d.reopen();
  EXPECT_EQ(d.tags(), expected) << "no live pair names a deleted row";
  EXPECT_EQ(run(d.db, "from people attach tag"), 2);
  EXPECT_EQ(run(d.db, "from tag"), kTags - 2);
}

// The same pair added, removed and added again, and max-links counting the
// file's pairs with the batch's after removals.
TEST(BatchPairsReview, OnePairAddedRemovedAddedAndMaxLinks) {
  PairDb d(kFew);
  ASSERT_EQ(zeq_add_link(d.db, "people", "friend_link", 5, 0), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "friend_link", 5, 1), 0);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 3, 1), 0) << round << zeq_last_error_message(d.db);
    EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 3, 1), -10003) << round;
    EXPECT_EQ(d.links("tag_link", 3), (std::vector<uint64_t>{1}));
    if (round < 2) {
      ASSERT_EQ(zeq_remove_link(d.db, "people", "tag_link", 3, 1), 0) << round;
      EXPECT_TRUE(d.links("tag_link", 3).empty());
    }
  }
  struct Step {
    bool add;
    int64_t target;
    int32_t result;
  } steps[] = {
      {true, 2, -10004}, {false, 0, 0}, {true, 2, 0}, {true, 3, -10004}, {false, 1, 0},
      {false, 2, 0},     {true, 0, 0},  {true, 3, 0}, {true, 1, -10004}, {false, 2, -10002},
  };
  for (const Step& s : steps) {
    const int32_t r = s.add ? zeq_add_link(d.db, "people", "friend_link", 5, s.target)
                            : zeq_remove_link(d.db, "people", "friend_link", 5, s.target);
    EXPECT_EQ(r, s.result) << (s.add ? "add " : "remove ") << s.target;
  }
  EXPECT_EQ(run(d.db, "from people attach tag"), 1);
  EXPECT_EQ(run(d.db, "from people attach pal"), 2);
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  d.reopen();
  EXPECT_EQ(d.tags(), (PairSet{{3, 1}})) << "one live pair, not one per add";
  EXPECT_EQ(d.friends(), (PairSet{{5, 0}, {5, 3}}));
  EXPECT_EQ(zeq_add_link(d.db, "people", "friend_link", 5, 1), -10004);
}

// A batch that grows the junction past one page and writes its pages out
// early (a delete does), then rolls back: after a reopen the catalog, the
// free entries and the pairs are those before the batch.
TEST(BatchPairsReview, RollbackAfterTheJunctionGrewPastAPage) {
  PairDb d;
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 1, 1), 0);
  d.reopen();
  ZeqFragmentationInfo before{};
  ASSERT_EQ(zeq_fragmentation(d.db, &before), 0) << zeq_last_error_message(d.db);
  const off_t size_before = file_size(d.path);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (int64_t p = 0; p < kPeople; ++p) {
    for (int64_t t = 0; t < kTags; ++t) {
      if (p == 1 && t == 1) continue;
      ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", p, t), 0) << p << "->" << t;
    }
  }
  EXPECT_EQ(run(d.db, "delete people where [name = \"p1999\"]"), 1) << zeq_last_error_message(d.db);
  EXPECT_EQ(zeq_add_link(d.db, "people", "friend_link", 4, 2), 0);
  EXPECT_EQ(d.links("tag_link", 1500), (std::vector<uint64_t>{0, 1, 2, 3}));
  ASSERT_EQ(zeq_rollback(d.db), 0);
  EXPECT_EQ(d.tags(), (PairSet{{1, 1}}));
  d.reopen();
  EXPECT_EQ(d.tags(), (PairSet{{1, 1}}));
  EXPECT_TRUE(d.friends().empty());
  EXPECT_EQ(run(d.db, "from people"), kPeople);
  ZeqFragmentationInfo after{};
  ASSERT_EQ(zeq_fragmentation(d.db, &after), 0);
  EXPECT_EQ(after.catalog_entries, before.catalog_entries);
  EXPECT_EQ(after.data_pages, before.data_pages);
  EXPECT_EQ(after.free_entries, before.free_entries);
  EXPECT_EQ(after.live_rows, before.live_rows);
  EXPECT_LE(file_size(d.path), size_before + 4 * 262144) << "the rolled-back pages are not kept in the file";
  // The same batch again commits whole.
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (int64_t p = 0; p < kPeople; p += 3) {
    ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", p, 2), 0) << p << zeq_last_error_message(d.db);
  }
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  d.reopen();
  EXPECT_EQ(d.tags().size(), 1u + (kPeople + 2) / 3);
}

// A commit failing at each of its writes and syncs in turn after the batch
// added pairs on two pages: a reopen sees all of the pairs or none.
TEST(BatchPairsReview, CommitFaultsLeaveAllPairsOrNone) {
  PairDb d(kFew);
  d.reopen();
  const std::string saved = d.path + ".saved";
  zeq_close(d.db);
  d.db = nullptr;
  ASSERT_EQ(std::system(("cp " + d.path + " " + saved).c_str()), 0);
  for (const bool sync : {false, true}) {
    for (uint32_t ordinal = 1; ordinal <= (sync ? 6u : 24u); ++ordinal) {
      ASSERT_EQ(std::system(("cp " + saved + " " + d.path).c_str()), 0);
      d.db = zeq_open(d.path.c_str());
      ASSERT_NE(d.db, nullptr);
      ASSERT_EQ(zeq_batch_begin(d.db), 0);
      for (int64_t p = 0; p < kFew; ++p) {
        for (int64_t t = 0; t < kTags; t += p % 2 == 0 ? 1 : 3) {
          ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", p, t), 0);
        }
      }
      ASSERT_EQ(run(d.db, "insert tag [label: \"late\"]"), 1) << zeq_last_error_message(d.db);
      faulttest::install_fault_at(sync, ordinal);
      const int32_t committed = zeq_commit(d.db);
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      const std::string what = faulttest::fault_name(sync, ordinal);
      if (committed < 0) {
        EXPECT_EQ(zeq_rollback(d.db), 0) << what;
      }
      const size_t all = static_cast<size_t>(kFew / 2 * kTags + kFew / 2 * 2);
      const size_t seen_here = d.tags().size();
      EXPECT_TRUE(seen_here == 0 || seen_here == all) << what << ": " << seen_here;
      zeq_close(d.db);
      d.db = zeq_open(d.path.c_str());
      ASSERT_NE(d.db, nullptr) << what;
      const size_t seen = d.tags().size();
      if (!tripped || committed == 0) {
        EXPECT_EQ(committed, 0) << what;
        EXPECT_EQ(seen, all) << what;
      } else {
        EXPECT_TRUE(seen == 0 || seen == all) << what << ": " << seen;
      }
      const int32_t linked = run(d.db, "from people attach tag");
      EXPECT_EQ(static_cast<size_t>(linked), seen) << what;
      EXPECT_EQ(run(d.db, "from tag where [label = \"late\"]"), seen == 0 ? 0 : 1) << what;
      EXPECT_EQ(zeq_add_link(d.db, "people", "tag_link", 1, 2), 0) << what << zeq_last_error_message(d.db);
      zeq_close(d.db);
      d.db = nullptr;
      if (!tripped) break;
    }
  }
  d.db = zeq_open(d.path.c_str());
}

// Runs op once per allocation it makes, that allocation refused, until a
// run meets no refusal; each refused run answers 0 or 40002. A scratch
// buffer of the file layer that a refusal keeps from being made is made by
// a later run and kept: over all runs the bytes in use may grow by that
// one buffer (512 KiB), never by a page per run.
template <class Setup, class Op, class Teardown>
uint32_t refuse_each(Setup&& setup, Op&& op, Teardown&& teardown) {
  MemoryBudget& budget = memory_budget();
  // Each run meets the shared page cache cold and the cache gives nothing
  // back, so every allocation of the operation is still refused in turn.
  refusal::ColdPageCache cold;
  auto held = [&] {
    (void)shared_page_cache_drop_unleased();
    return budget.in_use.load() - shared_page_cache_bytes();
  };
  const uint64_t saved_limit = budget.limit.load();
  OverBudgetHook saved_hook = budget.over_budget_hook.exchange(&refusal::record);
  // One run without a limit first: what grows once and is kept is then in place.
  setup();
  (void)op(saved_limit);
  teardown();
  const uint64_t start = held();
  uint64_t extra = 0;
  uint32_t runs = 0;
  for (; runs < 400; ++runs) {
    setup();
    (void)shared_page_cache_drop_unleased();
    const uint64_t base = budget.in_use.load();
    refusal::g_seen = refusal::Seen{};
    budget.notify_second.store(0);
    set_memory_limit(base + extra);
    const int32_t code = op(saved_limit);
    set_memory_limit(saved_limit);
    teardown();
    if (!refusal::g_seen.refused) break;
    EXPECT_TRUE(code == 0 || code == -40002) << runs << ": " << code;
    extra = refusal::g_seen.used + refusal::g_seen.size - base;
  }
  EXPECT_LE(held(), start + 2 * 262144) << "bytes left behind over " << runs << " runs";
  budget.over_budget_hook.store(saved_hook);
  budget.notify_second.store(0);
  return runs;
}

// Every allocation of zeq_add_link in a batch refused in turn (the pair
// going onto a committed page the batch loads, and onto a page the batch
// holds): a refused call leaves no trace of its pair, and the batch rolls
// back to the file as it was.
TEST(BatchPairsReview, EachRefusedAllocationLeavesTheBatchSound) {
  PairDb d(kFew);
  for (int64_t p = 0; p < 10; ++p) ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", p, 0), 0);
  d.reopen();
  for (const bool held : {false, true}) {
    const uint32_t refused = refuse_each(
        [&] {
          ASSERT_EQ(zeq_batch_begin(d.db), 0);
          if (held) {
            ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 50, 1), 0);
          }
        },
        [&](uint64_t limit) {
          const int32_t r = zeq_add_link(d.db, "people", "tag_link", 60, 2);
          if (r < 0) {
            set_memory_limit(limit);
            uint64_t ids[4];
            EXPECT_EQ(zeq_get_links(d.db, "people", "tag_link", 60, ids, 4), 0) << "a refused add leaves no pair";
          }
          return r;
        },
        [&] { EXPECT_EQ(zeq_rollback(d.db), 0) << zeq_last_error_message(d.db); });
    if (!held) {
      EXPECT_GT(refused, 0u);
    }
  }
  d.reopen();
  PairSet expected;
  for (uint64_t p = 0; p < 10; ++p) expected.insert({p, 0});
  EXPECT_EQ(d.tags(), expected);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 60, 2), 0);
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  d.reopen();
  expected.insert({60, 2});
  EXPECT_EQ(d.tags(), expected);
}

// Queries inside the batch see exactly its pairs: follow, with/any,
// with/none, attach along the link, the link cell and zeq_get_links.
TEST(BatchPairsReview, QueriesSeeExactlyTheBatchsPairs) {
  PairDb d(kFew);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 1, 1), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 2, 1), 0);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  ASSERT_EQ(zeq_remove_link(d.db, "people", "tag_link", 2, 1), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 3, 0), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 3, 2), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 4, 2), 0);
  struct Case {
    const char* text;
    int32_t rows;
  } cases[] = {
      {"from people attach tag", 4},
      {"from people with/any tag []", 3},
      {"from people with/none tag []", static_cast<int32_t>(kFew - 3)},
      {"from people with/any tag [label = \"t2\"]", 2},
      {"from people where [name = \"p3\"] follow tag", 2},
      {"from tag with/any people []", 3},
      {"from tag where [label = \"t1\"] follow people", 1},
      {"from people where [name = \"p2\"] attach tag", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(run(d.db, c.text), c.rows) << c.text << ": " << zeq_last_error_message(d.db);
  EXPECT_EQ(d.links("tag_link", 3), (std::vector<uint64_t>{0, 2}));
  EXPECT_TRUE(d.links("tag_link", 2).empty());
  ASSERT_EQ(zeq_rollback(d.db), 0);
  EXPECT_EQ(run(d.db, "from people attach tag"), 2);
}

// A reader on a second handle, and one in another process, while a writer
// holds pairs in its batch (some written out early): neither sees them.
TEST(BatchPairsReview, OtherHandlesAndProcessesDoNotSeeTheBatch) {
  PairDb d(kFew);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 1, 1), 0);
  ZeqDb* reader = zeq_open(d.path.c_str());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  add_every_tag(d, kFew);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // A delete writes the batch's pages out before the commit.
  ASSERT_EQ(run(d.db, "delete people where [name = \"p0\"]"), 1) << zeq_last_error_message(d.db);
  ASSERT_EQ(zeq_add_link(d.db, "people", "friend_link", 3, 3), 0);
  auto reader_sees = [&](ZeqDb* r) {
    uint64_t ids[8];
    const int32_t n = zeq_get_links(r, "people", "tag_link", 5, ids, 8);
    const int32_t linked = run(r, "from people attach tag");
    const int32_t people = run(r, "from people");
    return std::vector<int32_t>{n, linked, people};
  };
  EXPECT_EQ(reader_sees(reader), (std::vector<int32_t>{0, 1, static_cast<int32_t>(kFew)}));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZeqDb* other = zeq_open_readonly(d.path.c_str());
    int status = other == nullptr ? 2 : 0;
    if (other != nullptr) {
      const std::vector<int32_t> seen = reader_sees(other);
      if (seen != std::vector<int32_t>{0, 1, static_cast<int32_t>(kFew)}) status = 3;
      zeq_close(other);
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no open, 3: the other process saw the batch";
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  zeq_refresh(reader);
  EXPECT_EQ(reader_sees(reader),
            (std::vector<int32_t>{4, static_cast<int32_t>((kFew - 1) * kTags), static_cast<int32_t>(kFew - 1)}));
  zeq_close(reader);
}

// Link values of one big insert and of a change over every row go into the
// batch row by row; both finish and land whole.
TEST(BatchPairsReview, BigStatementsOfLinkValues) {
  ScratchDir dir;
  const std::string path = dir.file("big.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(run(db, "table/create tag [id: number label: text]"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(run(db, "table/create node [id: number tag_link: link tag]"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(run(db, "insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"] [id: 3 label: \"c\"]]"), 3);
  constexpr int kRows = 1000;
  std::string insert = "insert node [";
  for (int i = 1; i <= kRows; ++i) insert += "[id: " + std::to_string(i) + " tag_link: [1 2]]";
  insert += "]";
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_EQ(run(db, insert), kRows) << zeq_last_error_message(db);
  ASSERT_EQ(run(db, "change node [tag_link: [2 3]] where [id > 0]"), kRows) << zeq_last_error_message(db);
  uint64_t ids[4];
  EXPECT_EQ(zeq_get_links(db, "node", "tag_link", kRows - 1, ids, 4), 2);
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  zeq_close(db);
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(file_pairs(db, "node", 1).size(), static_cast<size_t>(2 * kRows));
  zeq_close(db);
}

// into copies the link pairs of the rows it copies as the batch holds
// them: pairs added in the batch go with them, a pair removed in the batch
// does not; a rollback takes the copy's pairs back too.
TEST(BatchPairsReview, IntoCopiesTheBatchsPairs) {
  PairDb d(kFew);
  ASSERT_EQ(run(d.db, "table/create cp [name: text friend_link: link pal tag_link: link tag]"), 0)
      << zeq_last_error_message(d.db);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 1, 1), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 2, 1), 0);
  for (const bool commit : {false, true}) {
    ASSERT_EQ(zeq_batch_begin(d.db), 0);
    ASSERT_EQ(zeq_remove_link(d.db, "people", "tag_link", 2, 1), 0);
    ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 2, 3), 0);
    ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 3, 0), 0);
    ASSERT_EQ(run(d.db, "into cp from people where [name = \"p1\" or name = \"p2\" or name = \"p3\"]"), 3)
        << zeq_last_error_message(d.db);
    EXPECT_EQ(run(d.db, "from cp attach tag"), 3) << zeq_last_error_message(d.db);
    if (!commit) {
      ASSERT_EQ(zeq_rollback(d.db), 0);
      EXPECT_EQ(run(d.db, "from cp"), 0);
      EXPECT_TRUE(file_pairs(d.db, "cp", 2).empty());
      continue;
    }
    ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  }
  d.reopen();
  EXPECT_EQ(file_pairs(d.db, "cp", 2), (PairSet{{0, 1}, {1, 3}, {2, 0}}));
  EXPECT_EQ(d.tags(), (PairSet{{1, 1}, {2, 3}, {3, 0}}));
}

// The same with the junction's one page full, so that the pair opens a new
// page: every refusal leaves the catalog as it was once rolled back.
TEST(BatchPairsReview, EachRefusedAllocationOfANewJunctionPage) {
  constexpr int64_t kFull = 7708 / kTags;  // sources filling one junction page
  PairDb d(kFull + 1);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (int64_t p = 0; p < kFull; ++p) {
    for (int64_t t = 0; t < kTags; ++t) ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", p, t), 0);
  }
  ASSERT_EQ(zeq_commit(d.db), 0) << zeq_last_error_message(d.db);
  d.reopen();
  ZeqFragmentationInfo before{};
  ASSERT_EQ(zeq_fragmentation(d.db, &before), 0);
  const uint32_t refused = refuse_each([&] { ASSERT_EQ(zeq_batch_begin(d.db), 0); },
                                       [&](uint64_t limit) {
                                         const int32_t r = zeq_add_link(d.db, "people", "tag_link", kFull, 1);
                                         if (r < 0) {
                                           set_memory_limit(limit);
                                           uint64_t ids[4];
                                           EXPECT_EQ(zeq_get_links(d.db, "people", "tag_link", kFull, ids, 4), 0);
                                         }
                                         return r;
                                       },
                                       [&] { EXPECT_EQ(zeq_rollback(d.db), 0) << zeq_last_error_message(d.db); });
  EXPECT_GT(refused, 0u);
  ZeqFragmentationInfo after{};
  ASSERT_EQ(zeq_fragmentation(d.db, &after), 0);
  d.reopen();
  ASSERT_EQ(zeq_fragmentation(d.db, &after), 0);
  EXPECT_EQ(after.catalog_entries, before.catalog_entries);
  EXPECT_EQ(after.free_entries, before.free_entries);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", kFull, 1), 0) << zeq_last_error_message(d.db);
  d.reopen();
  EXPECT_EQ(d.tags().size(), static_cast<size_t>(kFull * kTags + 1));
}

// A batch whose pair or row opens a new page, rolled back again and again:
// the memory charged for the page's image comes back each time.
TEST(BatchPairsReview, NewPagesOfARolledBackBatchGiveTheirChargeBack) {
  PairDb d(kFew);
  ASSERT_EQ(run(d.db, "table/create fresh [x: number]"), 0) << zeq_last_error_message(d.db);
  d.reopen();
  for (const bool pair : {true, false}) {
    uint64_t settled = 0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(zeq_batch_begin(d.db), 0);
      if (pair) {
        ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 7, i % kTags), 0) << zeq_last_error_message(d.db);
      } else {
        ASSERT_EQ(run(d.db, "insert fresh [x: 1]"), 1) << zeq_last_error_message(d.db);
      }
      ASSERT_EQ(zeq_rollback(d.db), 0);
      const uint64_t used = memory_budget().in_use.load();
      if (i == 1) settled = used;
      if (i > 1) {
        EXPECT_LE(used, settled) << (pair ? "pair " : "row ") << i;
      }
    }
  }
}

// A second handle writing a pair from another thread while the first holds
// pairs in its batch: it waits for the commit, and no pair of either is lost.
TEST(BatchPairsReview, ASecondWriterWaitsAndLosesNoPair) {
  PairDb d(kFew);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 1, 1), 0);
  ZeqDb* other = zeq_open(d.path.c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 2, 2), 0);
  std::atomic<int32_t> second{1};
  std::thread writer([&] { second.store(zeq_add_link(other, "people", "tag_link", 4, 0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(zeq_add_link(d.db, "people", "tag_link", 3, 3), 0);
  const int32_t committed = zeq_commit(d.db);
  for (int i = 0; i < 400 && second.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (second.load() == 1) {
    ADD_FAILURE() << "the second writer still waits after the commit";
    std::_Exit(1);
  }
  writer.join();
  zeq_close(other);
  d.reopen();
  PairSet expected{{1, 1}};
  if (committed == 0) expected.insert({{2, 2}, {3, 3}});
  if (second.load() == 0) expected.insert({4, 0});
  EXPECT_EQ(committed, 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(d.tags(), expected) << "second writer " << second.load();
}

}  // namespace
}  // namespace zeq
