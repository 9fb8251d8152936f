// The write batch: pages held in memory and seen through the overlay, the
// oldest written out early when the batch is full and its failure failing
// the commit, row maps following a shadowed page, and a stopping progress
// callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle/write_batch.h"
#include "handle_support.h"
#include "platform/file.h"
#include "schema/row_image.h"
#include "storage/catalog_pages.h"
#include "storage/shadow_commit.h"
#include "storage/shared_page_cache.h"
#include "table/table_pages.h"

namespace zeq::handletest {
namespace {

// An empty data page of the table, added to the catalog in the open
// transaction; its number.
uint32_t add_empty_page(DatabaseHandle& h, uint16_t table) {
  const TableRecord* record = schema_table_by_id(h.database.schema, table);
  std::vector<uint8_t> image(kBatchPageBytes);
  DataPageHead head;
  head.stride = row_image_width(*record, nullptr, nullptr);
  write_data_page_head(image, head);
  Outcome<uint32_t> page = catalog_add_page(h.database.file, h.database.header, h.database.catalog, image.data(), table,
                                            kPageKindData);
  EXPECT_TRUE(page.status.ok());
  return page.value;
}

struct Fixture {
  ScratchDir dir;
  std::string path = dir.file("b.zeq");
  HandleGuard h{create_impl(path.c_str())};
  uint16_t table = 0;
  uint32_t first_page = 0;

  Fixture() {
    EXPECT_NE(h.h, nullptr);
    EXPECT_EQ(begin_txn(h.h), 0);
    table = add_table(*h, "t");
    EXPECT_TRUE(append_rows(*h, table, 5).ok());
    first_page = rowmap_get(*database_rowmap(h->database, table).value, 0)->page;
    EXPECT_EQ(commit_handle(h.h), 0);
  }
};

TEST(WriteBatch, AShadowedPageTakesItsRowsAlong) {
  Fixture f;
  DatabaseHandle& h = *f.h;
  ASSERT_EQ(begin_txn(&h), 0);
  uint8_t* image = batch_load_page(h.write.txn, f.table, f.first_page);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(batch_page_lookup(&h, f.first_page), image);
  EXPECT_TRUE(batch_table_pending(&h, f.table));
  const TableRecord& record = *schema_table_by_id(h.database.schema, f.table);
  const std::vector<uint8_t> changed = dbtest::make_row(record, 777);
  const uint32_t width = row_image_width(record, nullptr, nullptr);
  std::memcpy(image + data_page::head_bytes + 2u * width, changed.data(), width);  // row 2 lies in slot 2
  ASSERT_EQ(commit_handle(&h), 0);
  EXPECT_EQ(batch_page_lookup(&h, f.first_page), nullptr);
  EXPECT_FALSE(batch_table_pending(&h, f.table));
  const uint32_t now = rowmap_get(*database_rowmap(h.database, f.table).value, 2)->page;
  EXPECT_NE(now, f.first_page);
  EXPECT_EQ(dbtest::read_row(h.database, f.table, 2), changed);
  EXPECT_EQ(rows_on_disk(f.path, "t"), 5);
  Database fresh;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &fresh).ok());
  EXPECT_EQ(dbtest::read_row(fresh, f.table, 2), changed);
  EXPECT_EQ(dbtest::read_row(fresh, f.table, 4), dbtest::make_row(record, 5));
  close_database(fresh);
}

// The page as the file holds it, decoded afresh.
std::vector<uint8_t> decoded_from_file(Database& db, uint32_t page) {
  std::vector<uint8_t> image(kBatchPageBytes);
  set_shared_page_cache_enabled(false);
  EXPECT_TRUE(read_table_page(db.file, db.catalog, page, image.size(), image.data()).ok());
  set_shared_page_cache_enabled(true);
  return image;
}

// Row 2 of the table changed to the seed's row through the batch.
void change_row_two(DatabaseHandle& h, uint16_t table, uint32_t seed) {
  const TableRecord& record = *schema_table_by_id(h.database.schema, table);
  const uint32_t page = rowmap_get(*database_rowmap(h.database, table).value, 2)->page;
  uint8_t* image = batch_load_page(h.write.txn, table, page);
  ASSERT_NE(image, nullptr);
  const std::vector<uint8_t> changed = dbtest::make_row(record, seed);
  const uint32_t width = row_image_width(record, nullptr, nullptr);
  std::memcpy(image + data_page::head_bytes + 2u * width, changed.data(), width);
}

TEST(WriteBatch, APageAOneRowCommitWroteIsReadNextFromTheCacheAsTheFileHoldsIt) {
  Fixture f;
  DatabaseHandle& h = *f.h;
  // The schema record moves with a rollback: found afresh each time.
  auto row_of = [&](uint32_t seed) { return dbtest::make_row(*schema_table_by_id(h.database.schema, f.table), seed); };
  auto page_of_row_two = [&] { return rowmap_get(*database_rowmap(h.database, f.table).value, 2)->page; };
  // Landed: the next read of the shadow is a hit, with the file's bytes.
  ASSERT_EQ(begin_txn(&h), 0);
  change_row_two(h, f.table, 60);
  ASSERT_EQ(commit_handle(&h), 0);
  EXPECT_EQ(h.write.txn.batch.kept_count, 0u);
  const uint32_t now = page_of_row_two();
  ASSERT_NE(now, f.first_page);
  const SharedPageCacheCounters before = shared_page_cache_counters();
  std::vector<uint8_t> cached(kBatchPageBytes);
  ASSERT_TRUE(read_table_page(h.database.file, h.database.catalog, now, cached.size(), cached.data()).ok());
  EXPECT_EQ(shared_page_cache_counters().hits, before.hits + 1);
  EXPECT_TRUE(cached == decoded_from_file(h.database, now));
  EXPECT_EQ(dbtest::read_row(h.database, f.table, 2), row_of(60));

  // Failed at its first sync: nothing is offered, the kept image is freed,
  // and what the cache serves after the rollback is still the file's page.
  ASSERT_EQ(begin_txn(&h), 0);
  change_row_two(h, f.table, 70);
  platform::FileFaultPlan plan;
  plan.target_fd = h.database.file.fd;
  plan.fail_sync = 1;
  platform::file_fault_install(plan);
  const uint64_t inserted = shared_page_cache_counters().inserted;
  EXPECT_EQ(commit_handle(&h), -50002);
  platform::file_fault_clear();
  EXPECT_EQ(shared_page_cache_counters().inserted, inserted);
  EXPECT_EQ(h.write.txn.batch.kept_count, 0u);
  ASSERT_EQ(rollback_txn(&h, 1), 0);
  EXPECT_EQ(page_of_row_two(), now);
  ASSERT_TRUE(read_table_page(h.database.file, h.database.catalog, now, cached.size(), cached.data()).ok());
  EXPECT_TRUE(cached == decoded_from_file(h.database, now));
  EXPECT_EQ(dbtest::read_row(h.database, f.table, 2), row_of(60));

  // A commit of more pages than are kept offers none of them.
  ASSERT_EQ(begin_txn(&h), 0);
  for (uint32_t i = 0; i <= kBatchKeptPages; ++i) {
    ASSERT_NE(batch_load_page(h.write.txn, f.table, add_empty_page(h, f.table)), nullptr);
  }
  const uint64_t offered = shared_page_cache_counters().inserted;
  ASSERT_EQ(commit_handle(&h), 0);
  EXPECT_EQ(shared_page_cache_counters().inserted, offered);
  Database fresh;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &fresh).ok());
  EXPECT_EQ(dbtest::read_row(fresh, f.table, 2), row_of(60));
  close_database(fresh);
}

// The cache's block of a page, through a lease taken and given back; null
// when the cache does not hold the page as the catalog names it.
const uint8_t* cached_block(DatabaseHandle& h, uint32_t page) {
  SharedPageLease lease;
  if (!shared_page_find(h.database.file, page, *cat_get(h.database.catalog, page), &lease)) return nullptr;
  const uint8_t* block = lease.page;
  shared_page_release(&lease);
  return block;
}

TEST(WriteBatch, APageACommitHandedToTheCacheComesBackWithoutACopyUnlessAReaderHoldsIt) {
  Fixture f;
  DatabaseHandle& h = *f.h;
  auto row_of = [&](uint32_t seed) { return dbtest::make_row(*schema_table_by_id(h.database.schema, f.table), seed); };
  auto page_of_row_two = [&] { return rowmap_get(*database_rowmap(h.database, f.table).value, 2)->page; };
  ASSERT_EQ(begin_txn(&h), 0);
  change_row_two(h, f.table, 60);
  ASSERT_EQ(commit_handle(&h), 0);

  // Handed over: the next load is the cache's block itself, out of the cache
  // while the transaction changes it; a rollback leaves the file's page to
  // be read afresh.
  uint32_t page = page_of_row_two();
  const uint8_t* block = cached_block(h, page);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(begin_txn(&h), 0);
  EXPECT_EQ(batch_load_page(h.write.txn, f.table, page), block);
  EXPECT_EQ(cached_block(h, page), nullptr);
  change_row_two(h, f.table, 70);
  ASSERT_EQ(rollback_txn(&h, 1), 0);
  EXPECT_EQ(dbtest::read_row(h.database, f.table, 2), row_of(60));
  std::vector<uint8_t> read(kBatchPageBytes);
  ASSERT_TRUE(read_table_page(h.database.file, h.database.catalog, page, read.size(), read.data()).ok());
  EXPECT_TRUE(read == decoded_from_file(h.database, page));

  // A commit hands the changed block back, and the one after takes it again.
  ASSERT_EQ(begin_txn(&h), 0);
  change_row_two(h, f.table, 80);
  ASSERT_EQ(commit_handle(&h), 0);
  page = page_of_row_two();
  block = cached_block(h, page);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::vector<uint8_t>(block, block + kBatchPageBytes) == decoded_from_file(h.database, page));

  // A reader's lease keeps the block: the load copies, and the reader's bytes
  // stay the committed page whatever the transaction writes.
  SharedPageLease reader;
  ASSERT_TRUE(shared_page_find(h.database.file, page, *cat_get(h.database.catalog, page), &reader));
  const std::vector<uint8_t> committed = decoded_from_file(h.database, page);
  ASSERT_EQ(begin_txn(&h), 0);
  const uint8_t* loaded = batch_load_page(h.write.txn, f.table, page);
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded, reader.page);
  change_row_two(h, f.table, 90);
  ASSERT_EQ(commit_handle(&h), 0);
  EXPECT_TRUE(std::vector<uint8_t>(reader.page, reader.page + kBatchPageBytes) == committed);
  shared_page_release(&reader);
  EXPECT_EQ(dbtest::read_row(h.database, f.table, 2), row_of(90));

  // Failed at its first sync after taking the block: the rollback and the
  // next commit see the file's rows, and so does a reopen.
  ASSERT_EQ(begin_txn(&h), 0);
  change_row_two(h, f.table, 100);
  platform::FileFaultPlan plan;
  plan.target_fd = h.database.file.fd;
  plan.fail_sync = 1;
  platform::file_fault_install(plan);
  EXPECT_EQ(commit_handle(&h), -50002);
  platform::file_fault_clear();
  ASSERT_EQ(rollback_txn(&h, 1), 0);
  EXPECT_EQ(dbtest::read_row(h.database, f.table, 2), row_of(90));
  ASSERT_EQ(begin_txn(&h), 0);
  change_row_two(h, f.table, 110);
  ASSERT_EQ(commit_handle(&h), 0);
  Database fresh;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &fresh).ok());
  EXPECT_EQ(dbtest::read_row(fresh, f.table, 2), row_of(110));
  EXPECT_EQ(dbtest::read_row(fresh, f.table, 4), row_of(5));
  dbtest::expect_pages_sound(fresh);
  close_database(fresh);
}

// Two handles of one process share the cache: each commit of one hands the
// page to the cache, and the other, reloaded, takes it only as its own
// catalog names it.
TEST(WriteBatch, TwoHandlesCommittingInTurnEachSeeTheOthersRow) {
  Fixture f;
  HandleGuard other(open_impl(f.path.c_str()));
  ASSERT_NE(other.h, nullptr);
  for (uint32_t round = 0; round < 12; ++round) {
    DatabaseHandle& h = round % 2 == 0 ? *f.h : *other;
    ASSERT_EQ(begin_txn(&h), 0) << round;
    const uint16_t table = schema_table_by_name(h.database.schema, "t")->id;
    const TableRecord& record = *schema_table_by_id(h.database.schema, table);
    if (round > 0) {
      EXPECT_EQ(dbtest::read_row(h.database, table, 2), dbtest::make_row(record, 200 + round - 1));
    }
    change_row_two(h, table, 200 + round);
    ASSERT_EQ(commit_handle(&h), 0) << round;
    EXPECT_EQ(dbtest::read_row(h.database, table, 2), dbtest::make_row(record, 200 + round));
  }
  Database fresh;
  ASSERT_TRUE(open_database(f.path.c_str(), true, &fresh).ok());
  const TableRecord& record = *schema_table_by_id(fresh.schema, f.table);
  EXPECT_EQ(dbtest::read_row(fresh, f.table, 2), dbtest::make_row(record, 211));
  EXPECT_EQ(dbtest::read_row(fresh, f.table, 3), dbtest::make_row(record, 4));
  dbtest::expect_pages_sound(fresh);
  close_database(fresh);
}

TEST(WriteBatch, AFullBatchWritesItsOldestPageEarly) {
  Fixture f;
  DatabaseHandle& h = *f.h;
  ASSERT_EQ(begin_txn(&h), 0);
  h.write.txn.batch.slot_limit = 3;
  std::vector<uint32_t> pages;
  for (int i = 0; i < 5; ++i) {
    pages.push_back(add_empty_page(h, f.table));
    ASSERT_NE(batch_load_page(h.write.txn, f.table, pages.back()), nullptr);
  }
  EXPECT_EQ(h.write.txn.batch.slot_count, 3u);
  EXPECT_EQ(batch_page_lookup(&h, pages[0]), nullptr);
  EXPECT_EQ(batch_page_lookup(&h, pages[1]), nullptr);
  EXPECT_NE(batch_page_lookup(&h, pages[4]), nullptr);
  EXPECT_EQ(h.write.txn.batch.deferred_error, 0);
  ASSERT_EQ(commit_handle(&h), 0);
}

TEST(WriteBatch, AFailedEarlyWriteFailsTheCommit) {
  Fixture f;
  DatabaseHandle& h = *f.h;
  ASSERT_EQ(begin_txn(&h), 0);
  h.write.txn.batch.slot_limit = 2;
  const uint16_t extra = add_table(h, "extra");
  ASSERT_TRUE(append_rows(h, extra, 1).ok());
  ASSERT_NE(batch_load_page(h.write.txn, f.table, f.first_page), nullptr);
  ASSERT_NE(batch_load_page(h.write.txn, f.table, add_empty_page(h, f.table)), nullptr);
  const uint32_t third = add_empty_page(h, f.table);
  platform::FileFaultPlan plan;
  plan.target_fd = h.database.file.fd;
  plan.fail_write = 1;
  platform::file_fault_install(plan);
  ASSERT_NE(batch_load_page(h.write.txn, f.table, third), nullptr);
  platform::file_fault_clear();
  EXPECT_EQ(h.write.txn.batch.deferred_error, 50002);
  const uint64_t stamp = h.database.header.commit_stamp;
  EXPECT_EQ(commit_handle(&h), -50002);
  EXPECT_EQ(commit_handle(&h), -50002);
  EXPECT_NE(message_of(h).find("the previous commit of this transaction failed"), std::string::npos);
  EXPECT_EQ(rows_on_disk(f.path, "extra"), -1);
  ASSERT_EQ(rollback_txn(&h, 1), 0);
  EXPECT_EQ(h.database.header.commit_stamp, stamp);
  EXPECT_EQ(schema_table_by_name(h.database.schema, "extra"), nullptr);
  EXPECT_EQ(dbtest::covered_rows(h.database, f.table), 5u);
  ASSERT_EQ(begin_txn(&h), 0);
  ASSERT_TRUE(append_rows(h, f.table, 2, 40).ok());
  ASSERT_EQ(commit_handle(&h), 0);
  EXPECT_EQ(rows_on_disk(f.path, "t"), 7);
}

TEST(WriteBatch, AStoppingProgressCallbackCancelsTheCommit) {
  Fixture f;
  DatabaseHandle& h = *f.h;
  std::vector<uint64_t> calls;
  struct Probe {
    std::vector<uint64_t>* calls;
  } probe{&calls};
  h.settings.progress_user = &probe;
  h.settings.progress_callback = [](void* user, const char* stage, uint64_t done, uint64_t total) -> int {
    EXPECT_STREQ(stage, "commit");
    EXPECT_EQ(total, 20u);
    static_cast<Probe*>(user)->calls->push_back(done);
    return done < 16 ? 1 : 0;
  };
  ASSERT_EQ(begin_txn(&h), 0);
  for (int i = 0; i < 20; ++i) ASSERT_NE(batch_load_page(h.write.txn, f.table, add_empty_page(h, f.table)), nullptr);
  EXPECT_EQ(commit_handle(&h), -60001);
  EXPECT_EQ(calls, std::vector<uint64_t>({16}));
  ASSERT_EQ(rollback_txn(&h, 1), 0);
  h.settings.progress_callback = nullptr;
  EXPECT_EQ(rows_on_disk(f.path, "t"), 5);
  ASSERT_EQ(begin_txn(&h), 0);
  ASSERT_EQ(commit_handle(&h), 0);
}

TEST(WriteBatch, AnImageOfTheWrongSizeIsRefused) {
  Fixture f;
  DatabaseHandle& h = *f.h;
  ASSERT_EQ(begin_txn(&h), 0);
  auto* small = static_cast<uint8_t*>(mem_alloc(4096));
  batch_put_page(h.write.txn, f.first_page, f.table, 4096, small);  // freed, nothing held
  EXPECT_EQ(h.write.txn.batch.slot_count, 0u);
  ASSERT_EQ(rollback_txn(&h, 1), 0);
}

}  // namespace
}  // namespace zeq::handletest
