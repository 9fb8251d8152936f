// The sidecar beside a real database: what a save writes and how a second
// save appends, what a reopen reads back, a sidecar moved beside another
// database, damage at every byte, the veil switch, tables kept and dropped,
// two processes saving in turn and at once, a process killed in the middle
// of a save, and the usage image between copies of a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/memory.h"
#include "platform/file.h"
#include "rows/cell_reads.h"
#include "stats/data_profile.h"
#include "stats/sidecar_io.h"
#include "stats/stats_build.h"
#include "stats/stats_keys.h"
#include "stats/stats_manager.h"
#include "stats/stats_persist.h"
#include "stats/stats_settings.h"
#include "support/memory_limit.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

// A ZeqDb pointer is an opaque name for a DatabaseHandle, so the cast reaches the internals that
// the public calls hide. It checks nothing; callers assert first that the create or open
// succeeded.
DatabaseHandle& handle_of(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }
// The manager belongs to the handle it was taken from, so a pointer fetched before reopen() must
// be fetched again afterwards.
StatsManager* manager_of(ZeqDb* db) { return handle_stats(handle_of(db)); }
// The key that ties a sidecar to its database is the file id in the database header. A byte copy
// of the file carries the same id, while a database created separately gets another, which the
// usage image test relies on.
uint64_t key_of(ZeqDb* db) { return handle_of(db).database.header.file_id; }
// The lookup result is used without a null check, so the table must exist. A test that drops a
// table reads its id beforehand.
uint16_t table_id(ZeqDb* db, const char* name) { return table_named(handle_of(db).database.schema, name)->id; }

// ASSERT_GE needs a void function and returns from this helper alone. A failed statement marks the
// test failed, but the test body runs on.
void exec(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text.substr(0, 60) << ": " << zeq_last_error_message(db);
}

// Cuts the reply down to the part from "rows" up to "observed", so that a comparison sees the rows
// and not what follows them. For one number column and one hit the result reads "rows":[[101]]. If
// either marker is missing, the whole reply comes back, which makes a mismatch readable.
std::string rows_of(ZeqDb* db, const std::string& text) {
  std::vector<char> buffer(1 << 20);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n);
  const std::string json(buffer.data(), static_cast<size_t>(n));
  const size_t from = json.find("\"rows\":");
  const size_t to = json.find(",\"observed\"");
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces build the end-of-stream iterator. A file that can't be opened gives an empty
  // vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncates and rewrites the file under its own name, so an existing sidecar keeps its
  // permissions and takes exactly these bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The directory of a sidecar's bytes as the reader sees it.
struct Listing {
  bool ok = false;
  uint64_t generation = 0;
  uint32_t first_day = 0;
  std::vector<SidecarEntry> entries;
  // Returns the first match or nullptr. The pointer reaches into this Listing's own vector, so the
  // Listing must outlive it.
  const SidecarEntry* find(uint16_t kind, uint16_t table) const {
    for (const auto& e : entries) {
      if (e.kind == kind && e.table == table) return &e;
    }
    return nullptr;
  }
};
Listing list(const std::vector<uint8_t>& bytes, uint64_t key) {
  Listing l;
  // The directory is read from memory here, with -1 in the place of a file descriptor.
  SidecarDirectory d = sidecar_read_directory(SidecarSource{-1, bytes.data(), bytes.size()}, key);
  l.ok = d.ok;
  l.generation = d.generation;
  l.first_day = d.first_day;
  // The entries are copied before the directory is freed on the next line, so a Listing outlives
  // both the directory and the byte buffer.
  l.entries.assign(d.entries, d.entries + d.count);
  sidecar_directory_free(d);
  return l;
}

// Sinks that count what a load hands over and free it.
// Counts the children note on a table no query touches.
constexpr uint16_t kNotedTable = 4000;

// Totals of one load. form_runs adds up the runs of all query forms, while filters_of_slot takes
// in just the slots of kNotedTable, so the queries a test runs on t don't disturb that count.
struct Counts {
  uint64_t form_runs = 0;
  uint32_t summaries = 0;
  uint32_t filters = 0;
  uint64_t filters_of_slot = 0;
};
SidecarSinks counting(Counts& c) {
  SidecarSinks s;
  // The sinks keep a bare pointer to the counts, so these must stay alive until the load returns.
  s.context = &c;
  s.page_summaries = [](void* c, uint16_t, uint16_t, uint8_t, uint8_t, uint8_t, KeySummary* k, TextSummary* t,
                        GeoSummary* g, uint32_t, uint64_t, uint32_t, uint32_t) {
    // A load passes ownership of its arrays to the sink, which therefore frees them after
    // counting; without that each load in the damage loops would leak.
    ++static_cast<Counts*>(c)->summaries;
    mem_free(k);
    mem_free(t);
    mem_free(g);
  };
  s.value_filters = [](void* c, uint16_t, uint16_t, uint32_t, uint32_t* f, uint16_t* n, uint8_t* b, uint32_t, uint8_t) {
    ++static_cast<Counts*>(c)->filters;
    mem_free(f);
    mem_free(n);
    mem_free(b);
  };
  s.column_workload = [](void* c, const ColumnWorkloadSlot& slot) {
    if (slot.table == kNotedTable) static_cast<Counts*>(c)->filters_of_slot += slot.filters;
  };
  s.query_form = [](void* c, const QueryForm& form) { static_cast<Counts*>(c)->form_runs += form.runs; };
  s.planner_memory = [](void*, uint16_t, uint16_t, uint8_t, uint32_t, float) {};
  return s;
}

// Row i, counted from 0, gets id i + 1, n = 3 * i and s = "w" followed by i. Tests rely on this: n
// = 3 is row 1 with id 2, n = 300 is row 100 with id 101, and an n that isn't a multiple of 3 is
// found nowhere. The pad of 1000 characters spreads the rows over several pages, so there are
// several summaries to store.
void fill(ZeqDb* db, const char* table, int rows) {
  exec(db, std::string("table/create ") + table + " [id: number n: number s: text pad: text]");
  // Rows go in by batches of 100 per statement; the inner loop also stops at `rows`, so a total
  // that isn't a multiple of 100 gives a shorter last batch.
  for (int from = 0; from < rows; from += 100) {
    std::string text = std::string("insert ") + table + " [";
    for (int i = from; i < from + 100 && i < rows; ++i) {
      text += "[id: " + std::to_string(i + 1) + " n: " + std::to_string(i * 3) + " s: \"w" + std::to_string(i) +
              "\" pad: \"" + std::string(1000, 'p') + "\"] ";
    }
    exec(db, text + "]");
  }
}

// Each test starts with a table t of 900 rows, its summaries built and one sidecar saved, which
// makes the stored generation 1.
class SidecarStore : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    set_stats_db_threshold(0);  // every database with a page is large
    path_ = testing::temp_path("zeq_sidecar");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    fill(db_, "t", 900);
    ASSERT_EQ(zeq_stats_refresh(db_, "t"), 1);  // builds, then saves
  }
  void TearDown() override {
    // Tests that close the database themselves set db_ to nullptr, and a failed open leaves it
    // null too; closing is skipped then.
    if (db_ != nullptr) zeq_close(db_);
    // The temporary name is removed as well, because a save killed midway can leave it behind.
    for (const std::string& p : {path_, sidecar(), sidecar() + ".tmp"}) std::remove(p.c_str());
    // The settings hold for the whole process, not for one handle, so a test that turned the veil
    // or the statistics off must not pass that on to the next.
    reset_stats_settings();
  }
  std::string sidecar() const { return path_ + ".zeq-stats"; }
  // Closing comes first so that whatever the session has to save is on disk before the file is
  // opened again. Managers, entries and summaries taken from the old handle are invalid
  // afterwards.
  void reopen() {
    zeq_close(db_);
    db_ = zeq_open(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }

  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(SidecarStore, TheFirstSaveWritesEveryBlobOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(stat(sidecar().c_str(), &st), 0);
  // The summaries hold values from the rows, so nobody but the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Listing l = list(read_bytes(sidecar()), key_of(db_));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.generation, 1u);
  EXPECT_EQ(l.first_day, stats_today());
  const uint16_t t = table_id(db_, "t");
  for (const uint16_t kind : {kBlobKeySummaries, kBlobTextSummaries}) {
    EXPECT_NE(l.find(kind, t), nullptr) << kind;
  }
  EXPECT_EQ(l.find(kBlobTextBigrams, t), nullptr);  // no contains filter asked for them yet
  EXPECT_NE(l.find(kBlobPlannerMemory, kSidecarGlobal), nullptr);
  EXPECT_NE(l.find(kBlobColumnWorkload, kSidecarGlobal), nullptr);
  // The table has number and text columns but none for geography, so no such blob is written.
  EXPECT_EQ(l.find(kBlobGeoSummaries, t), nullptr);
  // Value-bearing blobs are veiled, usage blobs never.
  EXPECT_EQ(l.find(kBlobKeySummaries, t)->flags & 1, 1);
  // A blob from the first save has nonce 1. A later save that carries the blob over keeps its
  // nonce along with its offset, as the next test checks.
  EXPECT_EQ(l.find(kBlobKeySummaries, t)->nonce, 1u);
  EXPECT_EQ(l.find(kBlobColumnWorkload, kSidecarGlobal)->flags & 1, 0);
  // The temporary file must not outlast the save that used it.
  EXPECT_FALSE(std::filesystem::exists(sidecar() + ".tmp"));
}

TEST_F(SidecarStore, ASaveWithoutChangeAppendsOnlyADirectory) {
  const std::vector<uint8_t> before = read_bytes(sidecar());
  const Listing first = list(before, key_of(db_));
  ASSERT_TRUE(first.ok);
  // Nothing has changed since the fixture's save, so each blob can stay in place and only the
  // directory and the header need writing.
  ASSERT_TRUE(stats_save(manager_of(db_)));
  const std::vector<uint8_t> after = read_bytes(sidecar());
  const Listing second = list(after, key_of(db_));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_EQ(second.first_day, first.first_day);
  ASSERT_EQ(second.entries.size(), first.entries.size());
  for (size_t i = 0; i < first.entries.size(); ++i) {
    EXPECT_EQ(second.entries[i].offset, first.entries[i].offset) << i;
    EXPECT_EQ(second.entries[i].nonce, first.entries[i].nonce) << i;
  }
  // The new directory starts at the next multiple of 64. A file of 1000 bytes would put it at
  // (1000 + 63) / 64 * 64 = 1024, and with four entries the file would then end at 1024 + 16 + 48
  // * 4 = 1232.
  const uint64_t directory = (before.size() + 63) / 64 * 64;
  EXPECT_EQ(after.size(), directory + 16 + 48 * first.entries.size());
  // Everything before the new directory is as it was, but the header.
  EXPECT_TRUE(std::equal(before.begin() + 64, before.end(), after.begin() + 64));
}

uint64_t stored_filters(const std::string& path, uint64_t key);
bool save_counted(ZeqDb* db);

// A session that only reads leaves every byte of the sidecar as it was; one
// that changes rows appends to it (the blocks before stay where they were).
TEST_F(SidecarStore, AReadingSessionLeavesTheSidecarAndAWritingOneAppends) {
  reopen();
  const std::vector<uint8_t> before = read_bytes(sidecar());
  const Listing first = list(before, key_of(db_));
  ASSERT_TRUE(first.ok);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(rows_of(db_, "from t where [n = 300 or s = \"w7\"] show [id]"), "error");
    EXPECT_NE(rows_of(db_, "from t where [n > 2000] sort [id desc] take 2"), "error");
  }
  reopen();
  EXPECT_TRUE(read_bytes(sidecar()) == before);
  EXPECT_NE(rows_of(db_, "from t where [n = 300] show [id]"), "error");
  // A read-only handle is tried as well; it too must leave the file alone, both while it is open
  // and when reopen() closes it.
  zeq_close(db_);
  db_ = zeq_open_readonly(path_.c_str());
  ASSERT_NE(db_, nullptr);
  EXPECT_NE(rows_of(db_, "from t where [n = 30] show [id]"), "error");
  reopen();
  EXPECT_TRUE(read_bytes(sidecar()) == before);

  // Usage history the host forgot is kept forgotten, reading or not.
  workload_note(manager_of(db_), kNotedTable, 1, 0, false, 10, 10, 1);
  // The session has changed no row, so its close would drop the count noted above; this explicit
  // save puts it on disk.
  ASSERT_TRUE(save_counted(db_));
  const std::vector<uint8_t> noted = read_bytes(sidecar());
  EXPECT_EQ(stored_filters(path_, key_of(db_)), 1u);
  reopen();
  // A null table name forgets the usage of all tables. No row changes here, yet the close inside
  // the next reopen() must write, or the old count would come back.
  ASSERT_EQ(zeq_stats_forget(db_, nullptr), 0);
  reopen();
  // Zero means that the sidecar loaded and holds no such count; a refused sidecar would give the
  // all-ones value instead.
  EXPECT_EQ(stored_filters(path_, key_of(db_)), 0u);
  const std::vector<uint8_t> forgotten = read_bytes(sidecar());
  EXPECT_TRUE(std::equal(noted.begin() + 64, noted.end(), forgotten.begin() + 64)) << "appended";

  exec(db_, "insert t [[id: 5000 n: 7 s: \"new\" pad: \"q\"]]");
  // The filled rows have multiples of 3 in n, so 7 can match the new row alone. Finding it shows
  // that the stored summaries don't hide a row inserted after they were made.
  EXPECT_EQ(rows_of(db_, "from t where [n = 7] show [id]"), "\"rows\":[[5000]]");
  reopen();
  const std::vector<uint8_t> after = read_bytes(sidecar());
  const Listing second = list(after, key_of(db_));
  ASSERT_TRUE(second.ok);
  EXPECT_GT(second.generation, first.generation);
  ASSERT_GT(after.size(), forgotten.size());
  EXPECT_TRUE(std::equal(before.begin() + 64, before.end(), after.begin() + 64)) << "appended, not rewritten";
}

TEST_F(SidecarStore, AReopenReadsTheStoredSummariesInsteadOfRebuilding) {
  const uint16_t t = table_id(db_, "t");
  const ColumnStats* built = find_entry(manager_of(db_), t, 1);
  ASSERT_NE(built, nullptr);
  ASSERT_GT(built->pages, 2u);
  // The summaries and the profile are copied because reopen() destroys the manager that owns the
  // originals.
  const std::vector<KeySummary> keys(built->keys, built->keys + built->pages);
  ASSERT_NE(built->profile, nullptr);
  const DataProfile profile = *built->profile;
  const std::string expected = rows_of(db_, "from t where [n = 300 or n = 1500] show [id]");
  reopen();
  StatsManager* m = manager_of(db_);
  EXPECT_EQ(find_entry(m, t, 1), nullptr);  // nothing read before the table's first use
  {
    // The table is loaded directly under the manager's lock, with no query in between that could
    // build the summaries anew. What find_entry returns next therefore comes from the sidecar.
    std::lock_guard<std::recursive_mutex> guard(m->lock);
    stats_load_table(m, t);
  }
  const ColumnStats* loaded = find_entry(m, t, 1);
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->pages, keys.size());
  // A comparison byte by byte also covers fields this test doesn't name, padding included, so the
  // stored form must bring back the array exactly.
  EXPECT_EQ(std::memcmp(loaded->keys, keys.data(), keys.size() * sizeof(KeySummary)), 0);
  ASSERT_NE(loaded->profile, nullptr);
  EXPECT_EQ(std::memcmp(loaded->profile, &profile, sizeof profile), 0);
  EXPECT_NE(find_entry(m, t, 2), nullptr);
  EXPECT_EQ(rows_of(db_, "from t where [n = 300 or n = 1500] show [id]"), expected);
  // With statistics switched off the same query must give the same rows, ids 101 and 501, which
  // shows that the loaded summaries skip no page that holds a match.
  set_stats_enabled(0);
  EXPECT_EQ(rows_of(db_, "from t where [n = 300 or n = 1500] show [id]"), expected);
}

TEST_F(SidecarStore, ASidecarBesideAnotherDatabaseIsIgnoredAndReplaced) {
  const std::string other = testing::temp_path("zeq_sidecar_other");
  std::remove(other.c_str());
  ZeqDb* db2 = zeq_create(other.c_str());
  ASSERT_NE(db2, nullptr);
  fill(db2, "t", 900);
  // Apart from this one value the two databases hold the same rows. 301 isn't a multiple of 3, so
  // the summaries copied from the fixture were made without it.
  exec(db2, "change t [n: 301] where [n = 300]");
  zeq_close(db2);
  // The copy overwrites a sidecar that closing db2 may have left at this name.
  std::filesystem::copy_file(sidecar(), other + ".zeq-stats", std::filesystem::copy_options::overwrite_existing);
  db2 = zeq_open(other.c_str());
  ASSERT_NE(db2, nullptr);
  Counts c;
  EXPECT_FALSE(sidecar_load(other.c_str(), key_of(db2), 0, counting(c), nullptr));
  EXPECT_EQ(c.summaries, 0u);
  // Generation 0 means that the open adopted nothing from the foreign file, not even its save
  // counter.
  EXPECT_EQ(manager_of(db2)->save_generation, 0u);
  // The foreign summaries never reach its queries.
  EXPECT_EQ(rows_of(db2, "from t where [n = 301] show [id]"), "\"rows\":[[101]]");
  const uint16_t t = table_id(db2, "t");
  ASSERT_NE(find_entry(manager_of(db2), t, 1), nullptr);
  // Equal rows fill equally many pages, so a complete build of db2's own reaches the page count of
  // the fixture's table.
  EXPECT_EQ(find_entry(manager_of(db2), t, 1)->pages, find_entry(manager_of(db_), table_id(db_, "t"), 1)->pages);
  // Its first build saved a sidecar of its own over the foreign one.
  EXPECT_EQ(manager_of(db2)->save_generation, 1u);
  Counts own;
  EXPECT_TRUE(sidecar_load(other.c_str(), key_of(db2), 0, counting(own), nullptr));
  EXPECT_GE(own.summaries, 2u);
  zeq_close(db2);
  for (const std::string& p : {other, other + ".zeq-stats"}) std::remove(p.c_str());
}

TEST_F(SidecarStore, AGenerationEditedWithItsChecksumFixedFailsTheBinding) {
  std::vector<uint8_t> bytes = read_bytes(sidecar());
  uint64_t generation = 0;
  // The generation is the 8 bytes at offset 24 of the header, and the checksum in bytes 60 to 63
  // covers the 60 bytes before it. With the checksum made right again, the refusal has to come
  // from the check that binds the generation to the rest of the file.
  std::memcpy(&generation, bytes.data() + 24, 8);
  generation += 1;
  std::memcpy(bytes.data() + 24, &generation, 8);
  const uint32_t crc = crc32(bytes.data(), 60);
  std::memcpy(bytes.data() + 60, &crc, 4);
  write_bytes(sidecar(), bytes);
  Counts c;
  EXPECT_FALSE(sidecar_load(path_.c_str(), key_of(db_), 0, counting(c), nullptr));
}

TEST_F(SidecarStore, DamageAtAnyByteIsIgnoredOrSkipped) {
  const std::vector<uint8_t> good = read_bytes(sidecar());
  const uint64_t key = key_of(db_);
  Counts whole;
  // The undamaged file sets the upper bound: no damaged version may hand over more summaries than
  // this.
  ASSERT_TRUE(sidecar_load(path_.c_str(), key, 0, counting(whole), nullptr));
  ASSERT_GE(whole.summaries, 2u);
  // Each shorter length is tried, from an empty file to one missing its last byte, and all must be
  // refused as a whole.
  for (size_t length = 0; length < good.size(); ++length) {
    write_bytes(sidecar(), std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
    Counts c;
    ASSERT_FALSE(sidecar_load(path_.c_str(), key, 0, counting(c), nullptr)) << "cut at " << length;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bytes = good;
    // The XOR flips two bits, so the byte is certain to differ from the good one whatever its
    // value.
    bytes[i] ^= 0x41;
    write_bytes(sidecar(), bytes);
    Counts c;
    const bool loaded = sidecar_load(path_.c_str(), key, 0, counting(c), nullptr);
    // Bytes 0 to 59 are under the header checksum, so damage there must refuse the file. Further
    // on both results are allowed: a damaged directory refuses the file, while a damaged blob
    // costs just that blob.
    if (i < 60) {
      EXPECT_FALSE(loaded) << "header byte " << i;
    }
    // A damaged blob is skipped, never decoded from its damaged bytes.
    EXPECT_LE(c.summaries, whole.summaries);
  }
  // The good bytes go back because the database is still open and its close in TearDown may meet
  // this file.
  write_bytes(sidecar(), good);
}

TEST_F(SidecarStore, TurningTheVeilOffRewritesOnlyTheValueBearingBlobs) {
  const Listing veiled = list(read_bytes(sidecar()), key_of(db_));
  set_stats_veil(0);
  ASSERT_TRUE(stats_save(manager_of(db_)));
  const std::vector<uint8_t> bytes = read_bytes(sidecar());
  const Listing plain = list(bytes, key_of(db_));
  ASSERT_TRUE(plain.ok);
  const uint16_t t = table_id(db_, "t");
  for (const uint16_t kind : {kBlobKeySummaries, kBlobTextSummaries}) {
    const SidecarEntry* before = veiled.find(kind, t);
    const SidecarEntry* after = plain.find(kind, t);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after->offset, before->offset) << kind;
    EXPECT_EQ(after->flags & 1, 0) << kind;
    // Equal hashes show that the content is the same, so the new offset is due to the veil switch
    // and not to changed summaries.
    EXPECT_EQ(after->content_hash, before->content_hash) << kind;
  }
  for (const uint16_t kind : {kBlobPlannerMemory, kBlobColumnWorkload}) {
    // Usage blobs are in clear under either setting, so switching the veil gives no reason to move
    // them.
    EXPECT_EQ(plain.find(kind, kSidecarGlobal)->offset, veiled.find(kind, kSidecarGlobal)->offset) << kind;
  }
  // In clear, the key summaries' first page number lies at its array.
  const SidecarEntry* keys = plain.find(kBlobKeySummaries, t);
  uint32_t first_page = 0;
  // The first 64 bytes skip the blob's header and the second 64 what the key summaries blob holds
  // ahead of its array.
  std::memcpy(&first_page, bytes.data() + keys->offset + 64 + 64, 4);
  EXPECT_EQ(first_page, find_entry(manager_of(db_), t, 1)->keys[0].page);
}

TEST_F(SidecarStore, AnUnusedTableKeepsItsBlocksAndADroppedOneLosesThem) {
  fill(db_, "u", 300);
  ASSERT_EQ(zeq_stats_refresh(db_, "u"), 1);
  // The id is read now because the lookup needs the table, and the check after the drop still has
  // to recognise its entries.
  const uint16_t u = table_id(db_, "u");
  const Listing before = list(read_bytes(sidecar()), key_of(db_));
  ASSERT_NE(before.find(kBlobKeySummaries, u), nullptr);
  reopen();
  // Only t is used; a changed planner memory makes the save write.
  workload_note(manager_of(db_), table_id(db_, "t"), 1, 0, false, 10, 10, 1);
  ASSERT_EQ(rows_of(db_, "from t where [n = 3] show [id]"), "\"rows\":[[2]]");
  ASSERT_TRUE(stats_save(manager_of(db_)));
  const Listing kept = list(read_bytes(sidecar()), key_of(db_));
  ASSERT_NE(kept.find(kBlobKeySummaries, u), nullptr);
  // After the reopen no query touched u, so this manager never held its summaries. The save must
  // carry the entry over from the stored directory; one that wrote just what is in memory would
  // lose the blob.
  EXPECT_EQ(kept.find(kBlobKeySummaries, u)->offset, before.find(kBlobKeySummaries, u)->offset);
  exec(db_, "table/drop u");
  ASSERT_TRUE(stats_save(manager_of(db_)));
  const Listing dropped = list(read_bytes(sidecar()), key_of(db_));
  for (const auto& e : dropped.entries) {
    EXPECT_NE(e.table, u) << e.kind;
  }
  EXPECT_NE(dropped.find(kBlobKeySummaries, table_id(db_, "t")), nullptr);
}

TEST_F(SidecarStore, RepeatedChangingSavesStayWithinTwiceTheLiveBytes) {
  StatsManager* m = manager_of(db_);
  for (int i = 0; i < 60; ++i) {
    workload_note(m, 1, 1, 0, false, 1, 1, 1);
    ColumnStats* e = find_entry(m, table_id(db_, "t"), 1);
    ASSERT_NE(e, nullptr);
    e->build_ms = 1000 + i;  // a new key summaries blob each time
    ASSERT_TRUE(stats_save(m));
  }
  const std::vector<uint8_t> bytes = read_bytes(sidecar());
  const Listing l = list(bytes, key_of(db_));
  ASSERT_TRUE(l.ok);
  uint64_t live = 0;
  // Each live blob costs its 64-byte header plus its length rounded up to 64, so a length of 100
  // counts as 64 + 128 = 192. Blobs that earlier saves left behind aren't in the last directory
  // and don't count as live.
  for (const auto& e : l.entries) live += 64 + (e.length + 63) / 64 * 64;
  EXPECT_LE(bytes.size(), 2 * live + 1048704 + 64 + 16 + 48 * l.entries.size());
  // One save by the fixture and 60 in the loop; the counter goes up by one per save, whether the
  // save appended or rewrote the file.
  EXPECT_EQ(l.generation, 61u);
}

// Reads the count for kNotedTable from disk without opening the database. The all-ones value marks
// a refused sidecar, so that a lost file can't pass for a count of zero.
uint64_t stored_filters(const std::string& path, uint64_t key) {
  Counts c;
  if (!sidecar_load(path.c_str(), key, kSidecarGlobal, counting(c), nullptr)) return ~uint64_t{0};
  return c.filters_of_slot;
}

// Works like stored_filters, but adds the runs of all query forms, whichever table they are on.
uint64_t stored_form_runs(const std::string& path, uint64_t key) {
  Counts c;
  if (!sidecar_load(path.c_str(), key, kSidecarGlobal, counting(c), nullptr)) return ~uint64_t{0};
  return c.form_runs;
}

// Saves what a reading child counted, as a writing session's close would:
// a session that only read saves nothing at close.
bool save_counted(ZeqDb* db) {
  StatsManager* m = manager_of(db);
  // The lock is held across the whole save so that the usage being written can't change under it.
  std::lock_guard<std::recursive_mutex> guard(m->lock);
  return stats_save(m);
}

// A child that opens the database, counts `filters` uses of column 1,
// waits for a byte on `go` (when given), saves and closes.
pid_t spawn_counter(const std::string& path, int filters, int go) {
  // The parent returns at once with the pid. The child leaves through _exit on each path, since a
  // plain return would carry on running the parent's tests in a second process. The codes 3 to 6
  // tell which step failed.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  ZeqDb* db = zeq_open_readonly(path.c_str());
  if (db == nullptr) _exit(3);
  for (int i = 0; i < filters; ++i) {
    workload_note(manager_of(db), kNotedTable, 1, 0, false, 10, 10, 1);
    // Each pass adds one filter use to kNotedTable and one run of a query form, so a child with
    // `filters` = 5 should raise both stored totals by 5.
    if (rows_of(db, "from t where [n = 3] show [id]") != "\"rows\":[[2]]") _exit(5);
  }
  if (go >= 0) {
    char byte = 0;
    // The read blocks until the parent writes a byte, so the child has its database open, with its
    // counts in memory, while another process saves.
    if (read(go, &byte, 1) != 1) _exit(4);
  }
  if (!save_counted(db)) _exit(6);
  zeq_close(db);
  _exit(0);
}

// Gives the exit code of a child that ended by itself, or 100 plus the signal number: SIGKILL is 9
// and gives 109. The two ranges don't meet, as the children's exit codes stay below 100.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(SidecarStore, ProcessesSavingInTurnOrAtOnceLoseNoCount) {
  const uint64_t key = key_of(db_);
  // The database is closed before the first fork so that no child inherits an open handle. The key
  // was read before that, since it comes from the handle.
  zeq_close(db_);
  db_ = nullptr;
  const uint64_t start = stored_filters(path_, key);
  ASSERT_NE(start, ~uint64_t{0});
  const uint64_t start_runs = stored_form_runs(path_, key);
  // In turn: both open, the second closes first, then the first.
  int first_go[2], second_go[2];
  ASSERT_EQ(pipe(first_go), 0);
  ASSERT_EQ(pipe(second_go), 0);
  const pid_t a = spawn_counter(path_, 5, first_go[0]);
  const pid_t b = spawn_counter(path_, 3, second_go[0]);
  // The pipe keeps the byte until it is read, so a child that is slower than this wait still gets
  // its turn.
  usleep(300000);  // both have opened and counted
  ASSERT_EQ(write(second_go[1], "x", 1), 1);
  EXPECT_EQ(wait_exit(b), 0);
  EXPECT_EQ(stored_filters(path_, key), start + 3);
  ASSERT_EQ(write(first_go[1], "x", 1), 1);
  EXPECT_EQ(wait_exit(a), 0);
  // The first child opened before the second one saved, so its memory lacks those 3 uses. The
  // total of 3 + 5 comes out only if a save adds its own counts to what is on disk now; writing
  // back what it loaded would leave 5.
  EXPECT_EQ(stored_filters(path_, key), start + 8);
  EXPECT_EQ(stored_form_runs(path_, key), start_runs + 8);
  for (int fd : {first_go[0], first_go[1], second_go[0], second_go[1]}) close(fd);

  // At once: eight savers released together.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 1; i <= 8; ++i) children.push_back(spawn_counter(path_, i, go[0]));
  usleep(300000);
  // One byte per child: each reads a single byte from the shared pipe, so eight bytes release all
  // eight.
  ASSERT_EQ(write(go[1], "xxxxxxxx", 8), 8);
  for (pid_t pid : children) EXPECT_EQ(wait_exit(pid), 0);
  close(go[0]);
  close(go[1]);
  // The children count 1 to 8 uses, 36 together, on top of the 8 from the first part.
  EXPECT_EQ(stored_filters(path_, key), start + 8 + 36);
  // Every child's queries were recorded as runs of one form, merged alike.
  EXPECT_EQ(stored_form_runs(path_, key), start_runs + 8 + 36);
}

// Killed at its `stop`-th write, as a crash would stop it.
uint32_t kill_at = 0;
// The counter rises only inside a child. The parent's copy stays 0, so each fork starts counting
// from the beginning.
uint32_t writes_seen = 0;
void kill_on_write(void*, int, uint64_t, const void*, uint64_t) {
  // The hook runs before the write, so with kill_at = 3 two writes reach the file and the third
  // doesn't. SIGKILL can't be caught, so no cleanup runs either.
  if (++writes_seen == kill_at) raise(SIGKILL);
}

// A child that counts one use and saves, killed at its `stop`-th write;
// true when it finished.
bool save_killed_at(const std::string& path, uint32_t stop) {
  const pid_t pid = fork();
  if (pid == 0) {
    ZeqDb* db = zeq_open_readonly(path.c_str());
    if (db == nullptr) _exit(3);
    workload_note(manager_of(db), kNotedTable, 1, 0, false, 10, 10, 1);
    platform::FileFaultPlan plan;
    plan.before_write = &kill_on_write;
    kill_at = stop;
    // The plan is installed after the open, so the count starts with the writes of the save and
    // goes on through the close.
    platform::file_fault_install(plan);
    (void)save_counted(db);
    zeq_close(db);
    _exit(0);
  }
  const int status = wait_exit(pid);
  EXPECT_TRUE(status == 0 || status == 100 + SIGKILL) << status;
  return status == 0;
}

TEST_F(SidecarStore, AProcessKilledDuringASaveLeavesASidecarThatLoadsOrIsIgnored) {
  const uint64_t key = key_of(db_);
  zeq_close(db_);
  db_ = nullptr;
  // Appending saves: the old directory holds until the new header lands.
  uint64_t stored = stored_filters(path_, key);
  ASSERT_NE(stored, ~uint64_t{0});
  uint32_t killed = 0;
  bool completed = false;
  // The kill moves one write further each time until a child gets through. This tries each point
  // between two writes without having to know how many writes a save makes.
  for (uint32_t stop = 1; stop <= 40 && !completed; ++stop) {
    completed = save_killed_at(path_, stop);
    killed += completed ? 0 : 1;
    const uint64_t now = stored_filters(path_, key);
    ASSERT_NE(now, ~uint64_t{0}) << "killed at write " << stop;
    ASSERT_TRUE(now == stored || now == stored + 1) << now << " after " << stored;
    // A kill late in the save may come after the new directory took effect, so the count can have
    // gone up by one; the next round starts from what is stored now.
    stored = now;
  }
  EXPECT_TRUE(completed);
  // At least three kills make sure that the hook was reached and that the save was stopped at
  // several different points.
  EXPECT_GE(killed, 3u);
  // Rewriting saves (the stored sidecar is damaged): a kill leaves the old
  // file under the name, a finished save the new one; a temporary file left
  // behind does not stop the next save.
  std::vector<uint8_t> damaged = read_bytes(sidecar());
  // One flipped bit in the first byte breaks the header checksum, so the save can't append to this
  // file and has to write a new one.
  damaged[0] ^= 1;
  completed = false;
  killed = 0;
  for (uint32_t stop = 1; stop <= 40 && !completed; ++stop) {
    // The damaged file is put back before each round so that each save takes the rewriting path. A
    // temporary file from the round before is left lying on purpose.
    write_bytes(sidecar(), damaged);
    completed = save_killed_at(path_, stop);
    killed += completed ? 0 : 1;
    const uint64_t now = stored_filters(path_, key);
    if (completed) {
      EXPECT_NE(now, ~uint64_t{0});
    } else {
      EXPECT_EQ(read_bytes(sidecar()), damaged) << "killed at write " << stop;
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(killed, 3u);
}

// Until its first write a manager reads the shared empty slots: forgetting
// changes nothing there, a refused first write records nothing, and what
// one handle records never shows in another handle of the same file.
TEST_F(SidecarStore, UsageSlotsAreEachHandlesOwnFromTheFirstWrite) {
  reopen();  // the fixture's save holds no usage: nothing to load
  ZeqDb* other = zeq_open(path_.c_str());
  ASSERT_NE(other, nullptr);
  StatsManager* m = manager_of(db_);
  StatsManager* o = manager_of(other);
  // The addresses are compared, not the contents: an unused manager points at the one shared empty
  // block, which no handle may write to.
  ASSERT_EQ(m->usage, &kNoUsageSlots);
  ASSERT_EQ(o->usage, &kNoUsageSlots);
  stats_forget_table(o, 0);
  stats_forget_table(o, 1);
  planner_memory_reset_column(o, 1, 2);
  EXPECT_EQ(o->usage, &kNoUsageSlots);
  {
    // With a limit of 0 the slots can't be allocated. The two notes are then dropped without an
    // error, and the manager goes on reading the shared block.
    testing::ScopedMemoryLimit limit(0);
    workload_note(o, 1, 1, 0, false, 100, 100, 7);
    planner_memory_note(o, 1, 2, 1, 40, 100);
  }
  EXPECT_EQ(o->usage, &kNoUsageSlots);
  EXPECT_EQ(workload_find(o, 1, 1, 0), nullptr);

  workload_note(m, 1, 1, 0, false, 100, 100, 7);
  planner_memory_note(m, 1, 2, 1, 40, 100);
  ASSERT_NE(m->usage, &kNoUsageSlots);
  ASSERT_NE(workload_find(m, 1, 1, 0), nullptr);
  EXPECT_EQ(workload_find(m, 1, 1, 0)->filters, 1u);
  EXPECT_EQ(planner_memory_find(m, 1, 2, 1)->observations, 1u);
  EXPECT_EQ(workload_find(o, 1, 1, 0), nullptr);
  EXPECT_EQ(planner_memory_find(o, 1, 2, 1), nullptr);
  // Each shared slot is checked, since one stray write there would show up as usage in all handles
  // that have recorded nothing.
  for (uint32_t i = 0; i < kMemorySlots; ++i) {
    ASSERT_EQ(kNoUsageSlots.planner[i].in_use, 0) << i;
    ASSERT_EQ(kNoUsageSlots.workload[i].in_use, 0) << i;
  }
  // The other handle's close saves its forgetting first; the recorded usage
  // is saved over it and comes back at the next open.
  zeq_close(other);
  // m still has its counts in memory, so this later save stores them even though the other
  // handle's forgetting was saved just before.
  ASSERT_TRUE(stats_save(m));
  reopen();
  ASSERT_NE(workload_find(manager_of(db_), 1, 1, 0), nullptr);
  EXPECT_EQ(workload_find(manager_of(db_), 1, 1, 0)->filters, 1u);
  EXPECT_EQ(planner_memory_find(manager_of(db_), 1, 2, 1)->observations, 1u);
  // Table 0 stands for all tables: the count of table 1 is gone afterwards.
  stats_forget_table(manager_of(db_), 0);
  EXPECT_EQ(workload_find(manager_of(db_), 1, 1, 0), nullptr);
}

TEST_F(SidecarStore, TheUsageImageGoesOnlyToCopiesOfItsDatabase) {
  StatsManager* m = manager_of(db_);
  workload_note(m, 1, 1, 0, false, 100, 100, 7);
  planner_memory_note(m, 1, 2, 1, 40, 100);
  // A null buffer of length 0 asks for the size alone.
  const int64_t size = zeq_stats_usage_export(db_, nullptr, 0);
  ASSERT_GT(size, 0);
  // The buffer is larger than needed and filled with 0xEE, so that a byte the export wrote can be
  // told from one it left alone.
  std::vector<uint8_t> image(static_cast<size_t>(size) + 100, 0xEE);
  // A buffer that is too short gets the needed size back, not an error code, so a caller must
  // compare the result with its own length before using the bytes.
  EXPECT_EQ(zeq_stats_usage_export(db_, image.data(), static_cast<uint64_t>(size) - 1), size);
  EXPECT_EQ(image[0], 0xEE);  // one byte short: nothing copied
  ASSERT_EQ(zeq_stats_usage_export(db_, image.data(), image.size()), size);
  image.resize(static_cast<size_t>(size));
  const Listing l = list(image, key_of(db_));
  ASSERT_TRUE(l.ok);
  // Just the two usage blobs are in the image. The summaries, which hold values from the rows,
  // stay out.
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[0].kind, kBlobPlannerMemory);
  EXPECT_EQ(l.entries[1].kind, kBlobColumnWorkload);
  EXPECT_EQ(l.entries[0].offset, 64u);
  EXPECT_EQ(l.generation, 1u);

  // A copy of the file takes it; the counts add to its own.
  zeq_close(db_);
  db_ = nullptr;
  const std::string copy = testing::temp_path("zeq_sidecar_copy");
  // Only the database file is copied, not its sidecar. The file id goes with it, so the image's
  // key fits the copy.
  std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
  ZeqDb* twin = zeq_open(copy.c_str());
  ASSERT_NE(twin, nullptr);
  // What the copy already counts is measured instead of assumed to be zero, so the checks below
  // test the increase.
  const uint32_t had = workload_find(manager_of(twin), 1, 1, 0) == nullptr
                           ? 0
                           : workload_find(manager_of(twin), 1, 1, 0)->filters;
  ASSERT_EQ(zeq_stats_usage_import(twin, image.data(), image.size()), 0);
  ASSERT_NE(workload_find(manager_of(twin), 1, 1, 0), nullptr);
  EXPECT_EQ(workload_find(manager_of(twin), 1, 1, 0)->filters, had + 1);
  EXPECT_EQ(planner_memory_find(manager_of(twin), 1, 2, 1)->observations, 1u);
  // Padded after its directory it still imports; cut inside it, refused.
  std::vector<uint8_t> padded = image;
  padded.resize(padded.size() + 77, 0);
  EXPECT_EQ(zeq_stats_usage_import(twin, padded.data(), padded.size()), 0);
  // The directory comes last in the image, so losing 5 bytes cuts into it and the whole image is
  // refused.
  EXPECT_EQ(zeq_stats_usage_import(twin, image.data(), image.size() - 5), -13201);
  // A damaged workload blob is skipped; the planner memory still comes.
  std::vector<uint8_t> damaged = image;
  // The offset passes the blob's 64-byte header and hits its fourth content byte, so the directory
  // stays whole and just this blob fails its check.
  damaged[l.entries[1].offset + 64 + 3] ^= 1;
  EXPECT_EQ(zeq_stats_usage_import(twin, damaged.data(), damaged.size()), 0);
  // The full image added one and the padded one another; the cut image was refused and the damaged
  // blob skipped, so the count stands at had + 2.
  EXPECT_EQ(workload_find(manager_of(twin), 1, 1, 0)->filters, had + 2);
  // An edited generation with its checksum fixed fails the binding.
  std::vector<uint8_t> edited = image;
  // Byte 24 is the lowest byte of the generation, which the export set to 1.
  edited[24] = 2;
  const uint32_t crc = crc32(edited.data(), 60);
  std::memcpy(edited.data() + 60, &crc, 4);
  EXPECT_EQ(zeq_stats_usage_import(twin, edited.data(), edited.size()), -13201);
  // A null image with a length is a wrong argument and has a code of its own, apart from the one
  // for an unreadable image.
  EXPECT_EQ(zeq_stats_usage_import(twin, nullptr, 10), -10001);
  zeq_close(twin);

  // Another database refuses it.
  const std::string other = testing::temp_path("zeq_sidecar_stranger");
  std::remove(other.c_str());
  // A newly created database has a file id of its own, so an image that is intact in every byte is
  // still refused.
  ZeqDb* stranger = zeq_create(other.c_str());
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(zeq_stats_usage_import(stranger, image.data(), image.size()), -13201);
  EXPECT_STREQ(zeq_last_error_message(stranger), "the usage image cannot be read");
  zeq_close(stranger);
  for (const std::string& p : {copy, copy + ".zeq-stats", other, other + ".zeq-stats"}) std::remove(p.c_str());
}

TEST_F(SidecarStore, NonAsciiPathsSaveAndLoad) {
  // The directory and the file name hold multi-byte UTF-8 characters, and the name a space as
  // well. The process id keeps runs that go on side by side apart.
  const std::string dir = ::testing::TempDir() + "/zeq_sidecar_\xc3\xa9t\xc3\xa9_\xe6\x97\xa5" +
                          std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/base \xe2\x82\xac.zeq";
  std::remove(path.c_str());
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  fill(db, "t", 200);
  ASSERT_EQ(zeq_stats_refresh(db, "t"), 1);
  const uint64_t key = key_of(db);
  Counts c;
  EXPECT_TRUE(sidecar_load(path.c_str(), key, 0, counting(c), nullptr));
  EXPECT_GE(c.summaries, 2u);
  // A save that rewrites (a dropped generation of the file: invalid) goes
  // through the temporary name and the move.
  std::vector<uint8_t> bytes = read_bytes(path + ".zeq-stats");
  bytes[0] ^= 1;
  write_bytes(path + ".zeq-stats", bytes);
  // The stored header no longer checks out, so this save can't append; it has to create, rename
  // and read back under the non-ASCII name.
  ASSERT_TRUE(stats_save(manager_of(db)));
  EXPECT_TRUE(sidecar_load(path.c_str(), key, 0, counting(c), nullptr));
  zeq_close(db);
  std::filesystem::remove_all(dir);
}

TEST(SidecarFilters, ADamagedFilterBlobLeavesTheSummariesLoading) {
  // No database exists at this path. Saving and loading use it just to form the sidecar's name, so
  // the entry can be built by hand.
  const std::string path = testing::temp_path("zeq_sidecar_filters");
  ColumnStats e;
  e.table = 5;
  e.column = 2;
  e.form = kFormKey;
  e.type = 2;
  e.collecting = 1;
  e.pages = 2;
  // The arrays come from mem_alloc because the entry owns them and clear_entry releases them at
  // the end of the test.
  e.keys = static_cast<KeySummary*>(mem_alloc(2 * sizeof(KeySummary)));
  e.keys[0] = KeySummary{3, 30, 1, 9};
  e.keys[1] = KeySummary{8, 80, 10, 19};
  e.filter_offsets = static_cast<uint32_t*>(mem_alloc(2 * 4));
  e.filter_lengths = static_cast<uint16_t*>(mem_alloc(2 * 2));
  // Offsets and lengths count blocks, not bytes: page 0 uses block 0, page 1 uses block 1, one
  // block each, which makes the two blocks in use.
  e.filter_offsets[0] = 0;
  e.filter_offsets[1] = 1;
  e.filter_lengths[0] = 1;
  e.filter_lengths[1] = 1;
  e.filter_blocks = static_cast<uint8_t*>(mem_alloc(2 * kFilterBlockBytes));
  std::memset(e.filter_blocks, 0x5A, 2 * kFilterBlockBytes);
  e.blocks_used = e.blocks_capacity = 2;
  SidecarContent content;
  content.entries = &e;
  content.entry_count = 1;
  uint64_t generation = 0;
  // The generation is passed by pointer and updated: 0 goes in, and 1 comes out after the first
  // save.
  ASSERT_TRUE(sidecar_save(path.c_str(), 42, &generation, 25, nullptr, content));
  EXPECT_EQ(generation, 1u);
  Counts whole;
  ASSERT_TRUE(sidecar_load(path.c_str(), 42, 5, counting(whole), nullptr));
  EXPECT_EQ(whole.summaries, 1u);
  EXPECT_EQ(whole.filters, 1u);
  // The global filter reads no column blob at all.
  Counts globals;
  ASSERT_TRUE(sidecar_load(path.c_str(), 42, kSidecarGlobal, counting(globals), nullptr));
  EXPECT_EQ(globals.summaries + globals.filters, 0u);
  std::vector<uint8_t> bytes = read_bytes(path + ".zeq-stats");
  const Listing l = list(bytes, 42);
  const SidecarEntry* filters = l.find(kBlobValueFilters, 5);
  ASSERT_NE(filters, nullptr);
  // The byte lies behind the filter blob's 64-byte header, so the directory and the key summaries
  // stay intact.
  bytes[filters->offset + 64 + 70] ^= 1;
  write_bytes(path + ".zeq-stats", bytes);
  Counts damaged;
  ASSERT_TRUE(sidecar_load(path.c_str(), 42, 5, counting(damaged), nullptr));
  // Summaries and filters are separate blobs with separate checks, so the load still succeeds and
  // loses just the filters.
  EXPECT_EQ(damaged.summaries, 1u);
  EXPECT_EQ(damaged.filters, 0u);
  clear_entry(e);
  for (const std::string& p : {path, path + ".zeq-stats"}) std::remove(p.c_str());
}

TEST(SidecarPaths, LoadingTakesLongerPathsThanSaving) {
  const uint64_t key = 9;
  SidecarContent content;
  // The slots are all unused, but they give the save a planner memory to write, so it needs no
  // database and no column entry.
  PlannerMemorySlot planner[kMemorySlots] = {};
  content.planner = planner;
  content.planner_count = kMemorySlots;
  for (const size_t length : {1009u, 1010u, 1013u, 1014u}) {
    // A short existing directory, then a name that makes the path `length` long.
    std::string base = ::testing::TempDir() + "/zeq_sp" + std::to_string(getpid());
    std::filesystem::create_directories(base);
    std::string path = base;
    // Directories of 200 characters are added while the result stays shorter than `length`, as one
    // name may not be that long on common file systems. From a base of 30 the path grows to 231,
    // 432, 633 and 834; for 1009 the file name then gets 1009 - 834 - 1 = 174 characters.
    while (path.size() + 201 < length) {
      path += "/" + std::string(200, 'd');
      std::filesystem::create_directories(path);
    }
    path += "/" + std::string(length - path.size() - 1, 'f');
    ASSERT_EQ(path.size(), length);
    uint64_t generation = 0;
    const bool saved = sidecar_save(path.c_str(), key, &generation, 25, nullptr, content);
    EXPECT_EQ(saved, length <= kSidecarSavePathMax) << length;
    // Covers a length that is too long to save but short enough to load; a length beyond both
    // limits has no sidecar, and its load must fail.
    if (!saved && length <= kSidecarLoadPathMax) {
      // Written under the short name's rules, read back under the long one.
      const std::string shorter = path.substr(0, path.size() - (length - kSidecarSavePathMax));
      ASSERT_TRUE(sidecar_save(shorter.c_str(), key, &generation, 25, nullptr, content));
      // Only the sidecar is moved. It is accepted under the new name because its binding rests on
      // the key and not on the path.
      std::filesystem::rename(shorter + ".zeq-stats", path + ".zeq-stats");
    }
    Counts c;
    EXPECT_EQ(sidecar_load(path.c_str(), key, 0, counting(c), nullptr), length <= kSidecarLoadPathMax) << length;
    // The tree is removed after each length, so a sidecar from one round can't answer for the
    // next.
    std::filesystem::remove_all(base);
  }
}

}  // namespace
}  // namespace zeq
