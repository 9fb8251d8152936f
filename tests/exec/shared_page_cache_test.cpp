// The shared page cache seen through the host calls: a reader in one process
// sees exactly its snapshot while another process rewrites the rows it reads,
// inside a batch and outside one; pages rewritten and frames reused by
// commits of this process are never served stale; a refused allocation
// anywhere gives a right answer or 40002 and leaves no memory held.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "database/database.h"
#include "database/db_test_support.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "storage/file_test_support.h"
#include "storage/shared_page_cache.h"
#include "table/table_pages.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

struct CacheOn {
  bool was = shared_page_cache_enabled();
  CacheOn() { set_shared_page_cache_enabled(true); }
  ~CacheOn() { set_shared_page_cache_enabled(was); }
};

// No page goes in at its first read while it lives.
struct NoFirstReadBytes {
  uint64_t was = set_shared_page_cache_first_read_bytes(0);
  ~NoFirstReadBytes() { (void)set_shared_page_cache_first_read_bytes(was); }
};

constexpr int kRows = 40;

void make_table(const std::string& path) {
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  auto& h = *reinterpret_cast<DatabaseHandle*>(db);
  ASSERT_TRUE(schema_add_table(&h.database.schema, "t", kTableKindOrdinary, kIdRuleNone).status.ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "t", "n", code_of(ColumnType::number)).ok());
  h.write.schema_changed = 1;
  ASSERT_EQ(commit_with_callback(&h), 0);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(zeq_row_create(db, "t"), 0);
    ASSERT_EQ(zeq_set_number(db, 0, 0), 0);
    ASSERT_GE(zeq_insert_row(db), 0);
  }
  ASSERT_EQ(zeq_commit(db), 0);
  zeq_close(db);
}

// Every row of the table holds the round number it was last given.
bool set_all(ZeqDb* db, int value) {
  for (int r = 0; r < kRows; ++r) {
    if (zeq_row_edit(db, "t", r) != 0) return false;
    if (zeq_set_number(db, 0, value) != 0) return false;
    if (zeq_update_row(db, r) != 0) return false;
  }
  return true;
}

double read_n(ZeqDb* db, int row) {
  if (zeq_read_row(db, "t", row) != 0) return -1;
  double value = -2;
  int32_t state = 0;
  if (zeq_get_number(db, 0, &value, &state) != 0) return -3;
  return value;
}

// A page leased on a cold cache is decoded straight into it and holds what
// a plain read gives; a read of a pass gives the same bytes and leaves the
// cache as it was; with the cache off a lease is refused and reads go on.
TEST(SharedPageCache, LeasesDecodeIntoTheCacheAndPassingReadsLeaveItAlone) {
  CacheOn on;
  ScratchDir dir;
  const std::string path = dir.file("r.zeq");
  make_table(path);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  auto& d = reinterpret_cast<DatabaseHandle*>(db)->database;
  const CatalogVersion* v = d.catalog.current;
  std::vector<uint32_t> pages;
  for (uint32_t p = 0; p < v->entry_count; ++p) {
    const CatalogEntry* e = cat_get(v, p);
    if (e->kind == kPageKindData && e->size_class != 0 && e->stored_length != 0) pages.push_back(p);
  }
  ASSERT_FALSE(pages.empty());
  std::vector<uint8_t> plain(kSharedCachePageBytes), passing(kSharedCachePageBytes, 0xAB);
  for (uint32_t p : pages) {
    (void)shared_page_cache_drop_unleased();
    const uint64_t empty = shared_page_cache_bytes();  // the file's cache record at most
    ASSERT_TRUE(read_table_page_passing(d.file, v, p, passing.size(), passing.data()).ok()) << p;
    EXPECT_EQ(shared_page_cache_bytes(), empty) << p;
    const SharedPageCacheCounters cold = shared_page_cache_counters();
    SharedPageLease lease;
    ASSERT_TRUE(table_page_lease(d.file, v, p, &lease)) << p;
    EXPECT_EQ(std::memcmp(lease.page, passing.data(), kSharedCachePageBytes), 0) << p;
    shared_page_release(&lease);
    EXPECT_EQ(shared_page_cache_counters().inserted, cold.inserted + 1) << p;
    ASSERT_TRUE(table_page_lease(d.file, v, p, &lease)) << p;
    shared_page_release(&lease);
    EXPECT_EQ(shared_page_cache_counters().hits, cold.hits + 1) << p;
    EXPECT_EQ(shared_page_cache_counters().inserted, cold.inserted + 1) << p;
    ASSERT_TRUE(read_table_page(d.file, v, p, plain.size(), plain.data()).ok()) << p;
    EXPECT_EQ(plain, passing) << p;
    // Served from the cache now, still without offering anything.
    std::fill(passing.begin(), passing.end(), 0xCD);
    ASSERT_TRUE(read_table_page_passing(d.file, v, p, passing.size(), passing.data()).ok()) << p;
    EXPECT_EQ(plain, passing) << p;
  }
  (void)shared_page_cache_drop_unleased();
  const uint64_t empty = shared_page_cache_bytes();
  set_shared_page_cache_enabled(false);
  SharedPageLease lease;
  EXPECT_FALSE(table_page_lease(d.file, v, pages[0], &lease));
  EXPECT_EQ(lease.node, nullptr);
  ASSERT_TRUE(read_table_page_passing(d.file, v, pages[0], passing.size(), passing.data()).ok());
  ASSERT_TRUE(read_table_page(d.file, v, pages[0], plain.size(), plain.data()).ok());
  EXPECT_EQ(plain, passing);
  EXPECT_EQ(shared_page_cache_bytes(), empty);
  set_shared_page_cache_enabled(true);
  zeq_close(db);
  EXPECT_EQ(shared_page_cache_bytes(), 0u);
}

// A read through a kept catalog entry (the row-map loads) is never offered
// to the cache, however often it comes, and gives the plain read's bytes;
// once plain reads have put the page in, it is served from there.
TEST(SharedPageCache, EntryReadsAreServedByTheCacheButNeverOfferedToIt) {
  CacheOn on;
  ScratchDir dir;
  const std::string path = dir.file("e.zeq");
  make_table(path);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  auto& d = reinterpret_cast<DatabaseHandle*>(db)->database;
  const CatalogVersion* v = d.catalog.current;
  std::vector<uint32_t> pages;
  bool rowmap_page = false;
  for (uint32_t p = 0; p < v->entry_count; ++p) {
    const CatalogEntry* e = cat_get(v, p);
    if ((e->kind != kPageKindData && e->kind != kPageKindRowMap) || e->size_class == 0 || e->stored_length == 0) {
      continue;
    }
    pages.push_back(p);
    rowmap_page = rowmap_page || e->kind == kPageKindRowMap;
  }
  ASSERT_TRUE(rowmap_page);
  std::vector<uint8_t> plain(kSharedCachePageBytes), kept(kSharedCachePageBytes);
  for (uint32_t p : pages) {
    (void)shared_page_cache_drop_unleased();
    ASSERT_TRUE(read_table_page_passing(d.file, v, p, plain.size(), plain.data()).ok()) << p;
    const uint64_t empty = shared_page_cache_bytes();
    const SharedPageCacheCounters before = shared_page_cache_counters();
    const CatalogEntry entry = *cat_get(v, p);
    for (int round = 0; round < 3; ++round) {
      std::fill(kept.begin(), kept.end(), static_cast<uint8_t>(0xA0 + round));
      ASSERT_TRUE(read_table_page_entry(d.file, p, entry, kept.size(), kept.data()).ok()) << p;
      EXPECT_EQ(kept, plain) << p << " round " << round;
      EXPECT_EQ(shared_page_cache_bytes(), empty) << p << " round " << round;
    }
    EXPECT_EQ(shared_page_cache_counters().inserted, before.inserted) << p;
    for (int i = 0; i < 3 && shared_page_cache_counters().inserted == before.inserted; ++i) {
      ASSERT_TRUE(read_table_page(d.file, v, p, plain.size(), plain.data()).ok()) << p;
    }
    ASSERT_GT(shared_page_cache_counters().inserted, before.inserted) << p;
    const uint64_t hits = shared_page_cache_counters().hits;
    std::fill(kept.begin(), kept.end(), 0xEE);
    ASSERT_TRUE(read_table_page_entry(d.file, p, entry, kept.size(), kept.data()).ok()) << p;
    EXPECT_EQ(kept, plain) << p;
    EXPECT_EQ(shared_page_cache_counters().hits, hits + 1) << p;
  }
  zeq_close(db);
  EXPECT_EQ(shared_page_cache_bytes(), 0u);
}

// Past the bytes a page goes in at its first read, a first lease reads a
// slot that goes back at its release, holding the same bytes; the second
// read of that page takes it in and the third is served from the cache. A
// rewritten page is a new page: its first read is again only remembered.
TEST(SharedPageCache, PastTheFirstReadBytesAPageGoesInAtItsSecondRead) {
  CacheOn on;
  NoFirstReadBytes none;
  ScratchDir dir;
  const std::string path = dir.file("s.zeq");
  make_table(path);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  auto& d = reinterpret_cast<DatabaseHandle*>(db)->database;
  const auto data_pages = [&d] {
    std::vector<uint32_t> pages;
    const CatalogVersion* v = d.catalog.current;
    for (uint32_t p = 0; p < v->entry_count; ++p) {
      const CatalogEntry* e = cat_get(v, p);
      if (e->kind == kPageKindData && e->size_class != 0 && e->stored_length != 0) pages.push_back(p);
    }
    return pages;
  };
  const std::vector<uint32_t> pages = data_pages();
  ASSERT_FALSE(pages.empty());
  std::vector<uint8_t> plain(kSharedCachePageBytes);
  for (uint32_t p : pages) {
    const CatalogVersion* v = d.catalog.current;
    ASSERT_TRUE(read_table_page_passing(d.file, v, p, plain.size(), plain.data()).ok()) << p;
    (void)shared_page_cache_drop_unleased();
    const uint64_t empty = shared_page_cache_bytes();
    const uint64_t in_use = memory_budget().in_use.load();
    const SharedPageCacheCounters cold = shared_page_cache_counters();
    for (int read = 1; read <= 3; ++read) {
      SharedPageLease lease;
      ASSERT_TRUE(table_page_lease(d.file, v, p, &lease)) << p << " read " << read;
      EXPECT_EQ(std::memcmp(lease.page, plain.data(), kSharedCachePageBytes), 0) << p << " read " << read;
      shared_page_release(&lease);
      if (read == 1) {
        // Nothing is held but, at the file's first read, its cache record.
        const uint64_t bytes = shared_page_cache_bytes();
        EXPECT_EQ(memory_budget().in_use.load() - in_use, bytes - empty) << p;
        EXPECT_EQ(shared_page_cache_drop_unleased(), 0u) << p;
      }
      EXPECT_EQ(shared_page_cache_counters().inserted, cold.inserted + (read >= 2 ? 1 : 0)) << p << " read " << read;
      EXPECT_EQ(shared_page_cache_counters().hits, cold.hits + (read == 3 ? 1 : 0)) << p << " read " << read;
    }
  }
  // Every row rewritten: the pages' new images start over.
  ASSERT_TRUE(set_all(db, 9));
  (void)shared_page_cache_drop_unleased();
  const SharedPageCacheCounters cold = shared_page_cache_counters();
  for (uint32_t p : data_pages()) {
    SharedPageLease lease;
    ASSERT_TRUE(table_page_lease(d.file, d.catalog.current, p, &lease)) << p;
    shared_page_release(&lease);
  }
  EXPECT_EQ(shared_page_cache_counters().inserted, cold.inserted);
  for (int r = 0; r < kRows; ++r) EXPECT_EQ(read_n(db, r), 9) << r;
  zeq_close(db);
  EXPECT_EQ(shared_page_cache_bytes(), 0u);
}

// A table whose pages alone pass the first-read bytes is read once through a
// slot even while the cache holds nothing: each page goes in at its second
// read, whether leased or offered; a table that fits goes in at its first.
TEST(SharedPageCache, PagesOfATableLargerThanTheFirstReadBytesGoInAtTheirSecondRead) {
  CacheOn on;
  struct TwoPagesFirst {
    uint64_t was = set_shared_page_cache_first_read_bytes(2 * kSharedCachePageBytes);
    ~TwoPagesFirst() { (void)set_shared_page_cache_first_read_bytes(was); }
  } two;
  ScratchDir dir;
  const std::string path = dir.file("b.zeq");
  make_table(path);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create big [n: number p: text]", -1), 0) << zeq_last_error_message(db);
  const std::string pad(400, 'p');
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int r = 0; r < 2400; ++r) {
    ASSERT_EQ(zeq_row_create(db, "big"), 0);
    ASSERT_EQ(zeq_set_number(db, 0, r), 0);
    ASSERT_EQ(zeq_set_text(db, 1, (pad + std::to_string(r)).c_str()), 0);
    ASSERT_GE(zeq_insert_row(db), 0);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  auto& d = reinterpret_cast<DatabaseHandle*>(db)->database;
  const CatalogVersion* v = d.catalog.current;
  const auto pages_of = [&](const char* name) {
    const TableRecord* table = schema_table_by_name(d.schema, name);
    std::vector<uint32_t> pages;
    for (uint32_t p = 0; table != nullptr && p < v->entry_count; ++p) {
      const CatalogEntry* e = cat_get(v, p);
      if (e->kind == kPageKindData && e->owner == table->id && e->stored_length != 0) pages.push_back(p);
    }
    return pages;
  };
  const std::vector<uint32_t> small = pages_of("t");
  const std::vector<uint32_t> big = pages_of("big");
  ASSERT_EQ(small.size(), 1u);
  ASSERT_GT(big.size(), 2u);
  std::vector<uint8_t> image(kSharedCachePageBytes);
  for (const bool leased : {true, false}) {
    (void)shared_page_cache_drop_unleased();
    for (uint32_t p : big) {
      for (int read = 1; read <= 2; ++read) {
        const SharedPageCacheCounters before = shared_page_cache_counters();
        if (leased) {
          SharedPageLease lease;
          ASSERT_TRUE(table_page_lease(d.file, v, p, &lease)) << p;
          shared_page_release(&lease);
        } else {
          ASSERT_TRUE(read_table_page(d.file, v, p, image.size(), image.data()).ok()) << p;
        }
        EXPECT_EQ(shared_page_cache_counters().inserted, before.inserted + (read == 2 ? 1 : 0))
            << p << " read " << read << (leased ? " leased" : " offered");
      }
      (void)shared_page_cache_drop_unleased();
    }
    const SharedPageCacheCounters before = shared_page_cache_counters();
    if (leased) {
      SharedPageLease lease;
      ASSERT_TRUE(table_page_lease(d.file, v, small[0], &lease));
      shared_page_release(&lease);
    } else {
      ASSERT_TRUE(read_table_page(d.file, v, small[0], image.size(), image.data()).ok());
    }
    EXPECT_EQ(shared_page_cache_counters().inserted, before.inserted + 1) << (leased ? "leased" : "offered");
  }
  zeq_close(db);
  EXPECT_EQ(shared_page_cache_bytes(), 0u);
}

// A scan of thousands of pages read a second time puts every one of them in:
// the names remembered from the first pass do not push each other out.
TEST(SharedPageCache, EveryPageOfALargeTableGoesInAtItsSecondRead) {
  CacheOn on;
  NoFirstReadBytes none;
  ScratchDir dir;
  const std::string path = dir.file("l.zeq");
  make_table(path);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  auto& d = reinterpret_cast<DatabaseHandle*>(db)->database;
  // Names of frames the file does not have: only the cache's bookkeeping
  // sees them, and each goes out again as soon as it went in.
  constexpr uint32_t kPages = 4000;
  const auto entry_of = [](uint32_t p) {
    CatalogEntry e;
    e.kind = kPageKindData;
    e.frame_page = 100000 + p / 2;
    e.slot = static_cast<uint8_t>(p % 2);
    e.size_class = 2;
    e.stored_length = 40000 + p;
    e.crc = p * 2654435761u;
    return e;
  };
  std::vector<uint8_t> image(kSharedCachePageBytes, 7);
  const SharedPageCacheCounters before = shared_page_cache_counters();
  for (uint32_t p = 0; p < kPages; ++p) shared_page_offer(d.file, p, entry_of(p), image.data());
  EXPECT_EQ(shared_page_cache_counters().inserted, before.inserted);
  for (uint32_t p = 0; p < kPages; ++p) {
    shared_page_offer(d.file, p, entry_of(p), image.data());
    ASSERT_EQ(shared_page_cache_counters().inserted, before.inserted + p + 1) << p;
    (void)shared_page_cache_drop_unleased();
  }
  zeq_close(db);
  EXPECT_EQ(shared_page_cache_bytes(), 0u);
}

// One snapshot holds one round: every row of it reads the same number, and
// the number never goes back.
TEST(SharedPageCache, AReaderSeesItsSnapshotWhileAnotherProcessCommits) {
  CacheOn on;
  ScratchDir dir;
  const std::string path = dir.file("p.zeq");
  make_table(path);
  constexpr int kRounds = 60;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    char c;
    (void)!read(go[0], &c, 1);
    ZeqDb* db = zeq_open(path.c_str());
    bool ok = db != nullptr;
    for (int round = 1; ok && round <= kRounds; ++round) {
      // Odd rounds in one batch, even rounds row by row (a commit per row).
      const bool batch = round % 2 == 1;
      if (batch) ok = zeq_batch_begin(db) == 0;
      ok = ok && set_all(db, round);
      if (batch && ok) ok = zeq_commit(db) == 0;
    }
    zeq_close(db);
    _exit(ok ? 0 : 1);
  }
  close(go[0]);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  (void)!write(go[1], "g", 1);
  close(go[1]);
  double last = 0;
  int status = 0;
  bool done = false;
  for (int pass = 0; !done; ++pass) {
    done = waitpid(child, &status, WNOHANG) == child;
    if (done) zeq_refresh(db);
    // Inside a batch the view holds still: it holds round R in rows [0, k)
    // and R - 1 in the rest, and a round written in one batch whole.
    ASSERT_EQ(zeq_batch_begin(db), 0);
    double values[kRows];
    for (int r = 0; r < kRows; ++r) values[r] = read_n(db, r);
    ASSERT_EQ(zeq_rollback(db), 0);
    const double high = values[0];
    ASSERT_GE(high, last) << pass;
    for (int r = 0; r < kRows; ++r) {
      ASSERT_TRUE(values[r] == high || (values[r] == high - 1 && static_cast<int>(high) % 2 == 0))
          << "row " << r << " holds " << values[r] << " beside " << high << " pass " << pass;
      if (r > 0) {
        ASSERT_LE(values[r], values[r - 1]) << "row " << r << " pass " << pass;
      }
    }
    last = high;
    zeq_refresh(db);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int r = 0; r < kRows; ++r) EXPECT_EQ(read_n(db, r), kRounds) << r;
  zeq_close(db);
}

// Two handles of this process: one rewrites every row round after round (a
// page rewritten lands in a new frame and the freed frames come back), the
// other reads each round back through the cache.
TEST(SharedPageCache, FramesFreedAndReusedAreNeverServedStale) {
  CacheOn on;
  ScratchDir dir;
  const std::string path = dir.file("f.zeq");
  make_table(path);
  ZeqDb* writer = zeq_open(path.c_str());
  ZeqDb* reader = zeq_open(path.c_str());
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  const SharedPageCacheCounters before = shared_page_cache_counters();
  for (int round = 1; round <= 30; ++round) {
    ASSERT_TRUE(set_all(writer, round)) << round;
    zeq_refresh(reader);
    for (int r = 0; r < kRows; ++r) {
      ASSERT_EQ(read_n(reader, r), round) << "row " << r << " round " << round;
      ASSERT_EQ(read_n(writer, r), round) << "row " << r << " round " << round;
    }
  }
  const SharedPageCacheCounters after = shared_page_cache_counters();
  EXPECT_GT(after.hits, before.hits);
  zeq_close(reader);
  zeq_close(writer);
  EXPECT_EQ(shared_page_cache_bytes(), 0u);
}

// A read with the memory limit just above what is in use, raised step by
// step: every refusal gives 40002, every answer is right, nothing stays held.
TEST(SharedPageCache, EveryRefusedAllocationOfAPointRead) {
  CacheOn on;
  ScratchDir dir;
  const std::string path = dir.file("m.zeq");
  make_table(path);
  const uint64_t saved = memory_budget().limit.load();
  const uint64_t start = memory_budget().in_use.load();
  int refusals = 0;
  for (uint64_t budget = 0;; budget += budget < 65536 ? 4096 : 65536) {
    ASSERT_LT(budget, uint64_t{1} << 31);
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    ZeqDb* other = zeq_open(path.c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(read_n(other, 3), 0);  // warms the shared cache
    set_memory_limit(memory_budget().in_use.load() + budget + 1);
    const uint64_t cached = shared_page_cache_bytes();
    const int32_t result = zeq_read_row(db, "t", 5);
    double value = -1;
    int32_t state = 0;
    const int32_t got = result == 0 ? zeq_get_number(db, 0, &value, &state) : result;
    const double again = result == 0 ? read_n(other, 3) : 0;
    // Under a limit this close the cache takes nothing in.
    EXPECT_LE(shared_page_cache_bytes(), cached) << budget;
    set_memory_limit(saved);
    zeq_close(other);
    zeq_close(db);
    EXPECT_EQ(memory_budget().in_use.load(), start) << budget;
    if (result == 0) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(value, 0);
      EXPECT_EQ(again, 0);
      break;
    }
    EXPECT_EQ(result, -40002) << budget;
    ++refusals;
  }
  // A read served from the cache needs no allocation at all, so a refusal
  // is allowed, not required.
  (void)refusals;
}

// The current row's number, or the getter's code when it answers none.
double current_n(ZeqDb* db) {
  double value = -2;
  int32_t state = 0;
  const int32_t code = zeq_get_number(db, 0, &value, &state);
  return code == 0 ? value : code;
}

// A point read served by the cache holds the cached page: the current row
// keeps its snapshot's values while the page is rewritten by another
// handle's commits (its frame forgotten, the page cached anew), and a
// commit or rollback of its own leaves no row pointing anywhere else.
TEST(SharedPageCache, ACurrentRowHeldAcrossCommitsReadsItsSnapshot) {
  CacheOn on;
  ScratchDir dir;
  const std::string path = dir.file("h.zeq");
  make_table(path);
  const uint64_t start = memory_budget().in_use.load();
  ZeqDb* warm = zeq_open(path.c_str());
  ZeqDb* reader = zeq_open(path.c_str());
  ZeqDb* writer = zeq_open(path.c_str());
  ASSERT_NE(warm, nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(zeq_set_snapshot_mode(reader, 1), 0);  // the view holds until a refresh
  ASSERT_EQ(read_n(warm, 1), 0);
  const SharedPageCacheCounters before = shared_page_cache_counters();
  ASSERT_EQ(zeq_read_row(reader, "t", 5), 0);
  EXPECT_GT(shared_page_cache_counters().hits, before.hits);
  for (int round = 1; round <= 6; ++round) {
    ASSERT_TRUE(set_all(writer, round)) << round;
    zeq_refresh(warm);
    ASSERT_EQ(read_n(warm, 1), round);  // the rewritten page cached anew
    EXPECT_EQ(current_n(reader), 0) << round;
  }
  // A read on the same page is served from the page held, not a newer one.
  EXPECT_EQ(read_n(reader, 7), 0);
  EXPECT_EQ(current_n(reader), 0);
  ASSERT_EQ(zeq_refresh(reader), 1);
  // The row held goes with the old view, or reads it still.
  const double moved = current_n(reader);
  EXPECT_TRUE(moved == 0 || moved == -10001) << moved;
  ASSERT_EQ(read_n(reader, 5), 6);

  // The handle's own commit: the current row goes with the old view or still
  // reads the old value, never the new one.
  ASSERT_EQ(zeq_row_edit(reader, "t", 5), 0);
  ASSERT_EQ(zeq_set_number(reader, 0, 70), 0);
  ASSERT_EQ(zeq_update_row(reader, 5), 0);
  ASSERT_EQ(zeq_read_row(reader, "t", 6), 0);
  ASSERT_EQ(zeq_row_edit(reader, "t", 6), 0);
  ASSERT_EQ(zeq_set_number(reader, 0, 71), 0);
  ASSERT_EQ(zeq_update_row(reader, 6), 0);
  const double after_commit = current_n(reader);
  EXPECT_TRUE(after_commit == 6 || after_commit == -10001) << after_commit;
  EXPECT_EQ(read_n(reader, 5), 70);
  EXPECT_EQ(read_n(reader, 6), 71);

  // A batch's own write is read from the batch; after the rollback the row
  // read again is the stored one, and the one held reads the batch's value
  // or none.
  ASSERT_EQ(zeq_batch_begin(reader), 0);
  ASSERT_EQ(read_n(reader, 8), 6);
  ASSERT_EQ(zeq_row_edit(reader, "t", 8), 0);
  ASSERT_EQ(zeq_set_number(reader, 0, 80), 0);
  ASSERT_EQ(zeq_update_row(reader, 8), 0);
  ASSERT_EQ(read_n(reader, 8), 80);
  ASSERT_EQ(read_n(reader, 9), 6);
  ASSERT_EQ(zeq_rollback(reader), 0);
  const double after_rollback = current_n(reader);
  EXPECT_TRUE(after_rollback == 6 || after_rollback == -10001) << after_rollback;
  EXPECT_EQ(read_n(reader, 8), 6);
  EXPECT_EQ(read_n(writer, 8), 6);
  zeq_refresh(warm);
  EXPECT_EQ(read_n(warm, 5), 70);

  zeq_close(writer);
  zeq_close(warm);
  zeq_close(reader);
  EXPECT_EQ(shared_page_cache_bytes(), 0u);
  EXPECT_EQ(memory_budget().in_use.load(), start);
}

// The limit lowered under a handle whose current row lies in a cached page:
// refusals elsewhere take back every page but the held one, which reads on;
// nothing stays held once the handles close.
TEST(SharedPageCache, MemoryLimitLoweredWhileAHandleHoldsACachedPage) {
  CacheOn on;
  ScratchDir dir;
  const std::string path = dir.file("l.zeq");
  const std::string other_path = dir.file("o.zeq");
  make_table(path);
  make_table(other_path);
  const uint64_t saved = memory_budget().limit.load();
  const uint64_t start = memory_budget().in_use.load();
  ZeqDb* warm = zeq_open(path.c_str());
  ZeqDb* holder = zeq_open(path.c_str());
  ZeqDb* other = zeq_open(other_path.c_str());
  ASSERT_NE(warm, nullptr);
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(read_n(warm, 0), 0);
  ASSERT_EQ(read_n(other, 0), 0);
  {
    // Row-map loads put nothing in the cache: a page of the other file is
    // leased and let go, to be there unheld.
    auto& od = reinterpret_cast<DatabaseHandle*>(other)->database;
    const CatalogVersion* v = od.catalog.current;
    bool leased = false;
    for (uint32_t p = 0; p < v->entry_count && !leased; ++p) {
      const CatalogEntry* e = cat_get(v, p);
      if (e->kind != kPageKindRowMap || e->size_class == 0 || e->stored_length == 0) continue;
      SharedPageLease lease;
      ASSERT_TRUE(table_page_lease(od.file, v, p, &lease));
      shared_page_release(&lease);
      leased = true;
    }
    ASSERT_TRUE(leased);
  }
  ASSERT_EQ(zeq_read_row(holder, "t", 4), 0);
  const uint64_t cached = shared_page_cache_bytes();
  ASSERT_GT(cached, 2 * kSharedCachePageBytes);
  set_memory_limit(memory_budget().in_use.load() + 4096);
  // A handle opened now needs its own buffers: what the cache gives back
  // (the unheld page) is all it can have, so it opens or answers 40002.
  ZeqDb* late = zeq_open(path.c_str());
  EXPECT_LT(shared_page_cache_bytes(), cached);
  EXPECT_GE(shared_page_cache_bytes(), kSharedCachePageBytes);  // the held page stays
  EXPECT_EQ(current_n(holder), 0);
  EXPECT_EQ(read_n(holder, 9), 0);
  EXPECT_EQ(current_n(holder), 0);
  if (late != nullptr) {
    EXPECT_EQ(read_n(late, 3), 0);
    zeq_close(late);
  } else {
    EXPECT_EQ(zeq_last_open_error(), 40002);
  }
  set_memory_limit(saved);
  EXPECT_EQ(read_n(other, 1), 0);
  zeq_close(warm);
  zeq_close(other);
  EXPECT_EQ(current_n(holder), 0);
  zeq_close(holder);
  EXPECT_EQ(shared_page_cache_bytes(), 0u);
  EXPECT_EQ(memory_budget().in_use.load(), start);
}

}  // namespace
}  // namespace zeq
