// The unique check's key index kept in the sidecar: a fresh handle's first
// commit rules stored pages out through it, and nothing it holds, stale,
// damaged or written before another process's commit, ever lets a
// duplicate in. Also the payload itself: no key it was built from is ever
// missed, and damage anywhere in it is refused, never read as "absent".
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "platform/file.h"
#include "stats/sidecar_io.h"
#include "stats/stats_settings.h"
#include "stats/unique_index_store.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

int32_t run(ZeqDb* db, const std::string& text) {
  return dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(), static_cast<int32_t>(text.size()), nullptr,
                         0, 0);
}

const UniqueKeyCache& check_of(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db)->write.unique_keys; }

const std::string kPad(300, 'p');
constexpr int kRows = 9000;  // about a dozen pages of wide rows

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A table of kRows names n0..n<kRows-1>, written by one handle and closed
// after one more one-row commit, which builds the key index and keeps it.
struct Indexed {
  ScratchDir dir;
  std::string path = dir.file("indexed.zeq");
  std::string sidecar = path + ".zeq-stats";
  Indexed() {
    ZeqDb* db = zeq_create(path.c_str());
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run(db, "table/create u [name: text [unique] pad: text]"), 0) << zeq_last_error_message(db);
    for (int chunk = 0; chunk < kRows / 500; ++chunk) {
      std::string insert = "insert u [";
      for (int i = chunk * 500; i < (chunk + 1) * 500; ++i) {
        insert += "[name: \"n" + std::to_string(i) + "\" pad: \"" + kPad + "\"] ";
      }
      EXPECT_EQ(run(db, insert + "]"), 500) << zeq_last_error_message(db);
    }
    zeq_close(db);
    db = zeq_open(path.c_str());
    EXPECT_EQ(add(db, "first"), 1) << zeq_last_error_message(db);
    EXPECT_EQ(check_of(db).stored_index_kept, 1u) << "the first check kept no index";
    zeq_close(db);
    EXPECT_TRUE(std::filesystem::exists(sidecar));
  }
  // Rows as wide as the stored ones, so that only a page with room for one
  // is loaded by the write.
  static int32_t add(ZeqDb* on, const std::string& name) {
    return run(on, "insert u [name: \"" + name + "\" pad: \"" + kPad + "\"]");
  }
  // A fresh handle's one-row commit of each name; true for the refused.
  std::vector<bool> refused_in_fresh_handles(const std::vector<std::string>& names, uint64_t* ruled_out = nullptr,
                                             uint64_t* used = nullptr) {
    std::vector<bool> refused;
    for (const std::string& name : names) {
      ZeqDb* db = zeq_open(path.c_str());
      EXPECT_NE(db, nullptr);
      const int32_t got = add(db, name);
      EXPECT_TRUE(got == 1 || got == -10003) << name << ": " << got;
      refused.push_back(got == -10003);
      if (ruled_out != nullptr) *ruled_out += check_of(db).pages_ruled_out;
      if (used != nullptr) *used += check_of(db).stored_index_used;
      zeq_close(db);
    }
    return refused;
  }
};

// Names on the first, a middle and the last stored page.
const std::vector<std::string> kStoredNames = {"N0", "n4500", "n8999", "first"};

TEST(UniqueKeyIndex, FreshHandleRulesPagesOutAndStillRefusesEveryStoredName) {
  Indexed t;
  ZeqDb* db = zeq_open(t.path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Indexed::add(db, "brand new"), 1) << zeq_last_error_message(db);
  EXPECT_EQ(check_of(db).stored_index_used, 1u);
  EXPECT_GT(check_of(db).pages_ruled_out, 5u);
  EXPECT_LE(check_of(db).pages_read, 3u);
  zeq_close(db);
  uint64_t ruled = 0;
  for (bool r : t.refused_in_fresh_handles(kStoredNames, &ruled)) EXPECT_TRUE(r);
  EXPECT_GT(ruled, 0u);
  EXPECT_EQ(t.refused_in_fresh_handles({"brand new"}), std::vector<bool>{true});
}

// Another process changes stored pages after the index was kept: its pages
// no longer carry the image the index was built from, so they are read.
TEST(UniqueKeyIndex, AnotherProcessWritesAfterTheIndexWasKept) {
  Indexed t;
  const std::vector<uint8_t> kept = read_all(t.sidecar);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZeqDb* other = zeq_open(t.path.c_str());
    const bool ok = other != nullptr && run(other, "change u [name: \"Intruder\"] where [name = \"n3\"]") == 1 &&
                    run(other, "delete u where [name = \"n4500\"]") == 1 &&
                    run(other, "change u [name: \"renamed\"] where [name = \"n8998\"]") == 1;
    zeq_close(other);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Whatever the other process left beside the file, and the index as it
  // stood before its commits.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) write_all(t.sidecar, kept);
    EXPECT_EQ(t.refused_in_fresh_handles({"INTRUDER", "renamed", "n8999", "n2"}),
              (std::vector<bool>{true, true, true, true}))
        << "round " << round;
    EXPECT_EQ(t.refused_in_fresh_handles({"n4500", "n3", "N8998"}), (std::vector<bool>{false, false, false}))
        << "round " << round;
    ZeqDb* db = zeq_open(t.path.c_str());
    for (const char* name : {"n4500", "n3", "n8998"}) {
      ASSERT_EQ(run(db, std::string("delete u where [name = \"") + name + "\"]"), 1) << zeq_last_error_message(db);
    }
    zeq_close(db);
  }
}

// The index of an older state of the file, kept back and put beside it
// again after many more commits: the pages those commits wrote are read.
TEST(UniqueKeyIndex, StaleIndexLetsNoLaterNameIn) {
  Indexed t;
  const std::vector<uint8_t> old = read_all(t.sidecar);
  // One stored page changed: the index still serves the others.
  ZeqDb* db = zeq_open(t.path.c_str());
  ASSERT_EQ(run(db, "change u [name: \"moved\"] where [name = \"n10\"]"), 1);
  zeq_close(db);
  write_all(t.sidecar, old);
  uint64_t used = 0;
  EXPECT_EQ(t.refused_in_fresh_handles({"MOVED", "n11", "n5000"}, nullptr, &used),
            (std::vector<bool>{true, true, true}));
  EXPECT_EQ(used, 3u) << "the index was not used beside one changed page";
  // Many pages written since: they are read, and the index built anew.
  db = zeq_open(t.path.c_str());
  std::string insert = "insert u [";
  for (int i = 0; i < 3000; ++i) insert += "[name: \"late" + std::to_string(i) + "\" pad: \"" + kPad + "\"] ";
  ASSERT_EQ(run(db, insert + "]"), 3000) << zeq_last_error_message(db);
  zeq_close(db);
  write_all(t.sidecar, old);
  EXPECT_EQ(t.refused_in_fresh_handles({"late0", "late2999", "MOVED", "n11", "first"}),
            (std::vector<bool>{true, true, true, true, true}));
  EXPECT_EQ(t.refused_in_fresh_handles({"n10"}), std::vector<bool>{false});
}

// Damage anywhere in the stored index: the check reads the pages instead.
TEST(UniqueKeyIndex, DamagedIndexLetsNoDuplicateIn) {
  Indexed t;
  const std::vector<uint8_t> good = read_all(t.sidecar);
  int fd = sidecar_open_for_read(t.path.c_str());
  ASSERT_GE(fd, 0);
  ZeqDb* probe = zeq_open(t.path.c_str());
  const uint64_t key = reinterpret_cast<DatabaseHandle*>(probe)->database.header.file_id;
  zeq_close(probe);
  SidecarDirectory dir = sidecar_read_directory(SidecarSource{fd}, key);
  platform::file_close(fd);
  ASSERT_TRUE(dir.ok);
  SidecarEntry index;
  for (uint32_t i = 0; i < dir.count; ++i) {
    if (dir.entries[i].kind == kBlobUniqueKeys) index = dir.entries[i];
  }
  sidecar_directory_free(dir);
  ASSERT_EQ(index.kind, kBlobUniqueKeys) << "no key index in the sidecar";
  const uint64_t payload = index.offset + kSidecarBlockHeadBytes;
  struct Damage {
    const char* what;
    uint64_t from;
    uint64_t length;  // bytes zeroed (or cut, for the end of the file)
  };
  const std::vector<Damage> damages = {
      {"head", payload, 8},
      {"page records", payload + 64, 32},
      {"buckets and keys", payload + 64 + 64 * 32, index.length - 64 - 64 * 32},
      {"last keys", payload + index.length - 64, 64},
      {"file cut", payload + index.length / 2, 0},
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> bad = good;
    if (d.length == 0) {
      bad.resize(d.from);
    } else {
      std::memset(bad.data() + d.from, 0, d.length);
    }
    write_all(t.sidecar, bad);
    EXPECT_EQ(t.refused_in_fresh_handles(kStoredNames), (std::vector<bool>{true, true, true, true})) << d.what;
  }
}

// With the statistics off nothing is kept beside the file, and the check
// reads its pages as it always did.
TEST(UniqueKeyIndex, StatisticsOffKeepNoIndex) {
  Indexed t;
  std::filesystem::remove(t.sidecar);
  ASSERT_GE(zeq_set_stats(0), 0);
  ZeqDb* db = zeq_open(t.path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Indexed::add(db, "n17"), -10003);
  (void)zeq_rollback(db);
  EXPECT_EQ(Indexed::add(db, "unseen"), 1) << zeq_last_error_message(db);
  EXPECT_EQ(check_of(db).stored_index_kept, 0u);
  EXPECT_EQ(check_of(db).stored_index_used, 0u);
  zeq_close(db);
  reset_stats_settings();
  EXPECT_FALSE(std::filesystem::exists(t.sidecar));
}

// ---- The payload ---------------------------------------------------------------

struct Seen {
  std::vector<PageStamp> pages;
  std::vector<uint64_t> firsts;
  std::vector<uint64_t> hashes;
  StoredKeysSeen view() const {
    return StoredKeysSeen{pages.data(), static_cast<uint32_t>(pages.size()), firsts.data(), hashes.data()};
  }
};

Seen random_seen(uint32_t pages, uint32_t per_page, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Seen s;
  for (uint32_t p = 0; p < pages; ++p) {
    s.pages.push_back(PageStamp{10 + 3 * p, static_cast<uint32_t>(rng()), rng(), 4096, 1, per_page, 0});
    s.firsts.push_back(s.hashes.size());
    for (uint32_t k = 0; k < per_page; ++k) s.hashes.push_back(rng());
  }
  s.firsts.push_back(s.hashes.size());
  return s;
}

TEST(UniqueKeyIndexPayload, EveryKeyFindsItsPageAndAbsentKeysRarelyAny) {
  const Seen s = random_seen(40, 500, 7);
  BlobWriter out;
  ASSERT_TRUE(key_index_encode(out, 99, s.view()));
  const SidecarSource image{-1, out.data, out.length};
  for (uint32_t p = 0; p < s.pages.size(); ++p) {
    for (uint64_t k = s.firsts[p]; k < s.firsts[p + 1]; k += 7) {
      StoredIndexAnswer a;
      ASSERT_TRUE(key_index_lookup(image, 0, out.length, 99, &s.hashes[k], 1, &a));
      ASSERT_EQ(a.count, s.pages.size());
      EXPECT_EQ(a.may_hold[p], 1) << "page " << p << " key " << k;
      EXPECT_EQ(a.pages[p].page, s.pages[p].page);
      EXPECT_EQ(a.pages[p].crc, s.pages[p].crc);
      stored_index_answer_free(&a);
    }
  }
  std::mt19937_64 rng(11);
  uint64_t hits = 0;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t absent = rng();
    StoredIndexAnswer a;
    ASSERT_TRUE(key_index_lookup(image, 0, out.length, 99, &absent, 1, &a));
    for (uint32_t p = 0; p < a.count; ++p) hits += a.may_hold[p];
    stored_index_answer_free(&a);
  }
  EXPECT_LT(hits, 20u) << "absent keys admitted by too many pages";
  // Another layout is no index of this one.
  StoredIndexAnswer a;
  EXPECT_FALSE(key_index_lookup(image, 0, out.length, 98, &s.hashes[0], 1, &a));
  EXPECT_FALSE(key_index_lookup(image, 0, out.length - 4, 99, &s.hashes[0], 1, &a));
  out.release();
}

// Every byte flipped in turn: the lookup is refused, or it still admits
// the page of every key looked up.
TEST(UniqueKeyIndexPayload, NoFlippedByteHidesAKey) {
  const Seen s = random_seen(9, 40, 3);
  BlobWriter out;
  ASSERT_TRUE(key_index_encode(out, 5, s.view()));
  std::vector<uint8_t> bytes(out.data, out.data + out.length);
  out.release();
  for (uint64_t at = 0; at < bytes.size(); ++at) {
    std::vector<uint8_t> bad = bytes;
    bad[at] ^= 0x5A;
    const SidecarSource image{-1, bad.data(), bad.size()};
    StoredIndexAnswer a;
    if (!key_index_lookup(image, 0, bad.size(), 5, s.hashes.data(), static_cast<uint32_t>(s.hashes.size()), &a)) {
      continue;
    }
    ASSERT_EQ(a.count, s.pages.size()) << "byte " << at;
    for (uint32_t p = 0; p < a.count; ++p) {
      EXPECT_EQ(a.may_hold[p], 1) << "byte " << at << " hid page " << p;
      EXPECT_EQ(std::memcmp(&a.pages[p].crc, &s.pages[p].crc, 4), 0) << "byte " << at;
    }
    stored_index_answer_free(&a);
  }
}

}  // namespace
}  // namespace zeq
