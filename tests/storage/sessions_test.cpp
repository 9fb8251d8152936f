/*
 * Drives the session slots and table locks kept in page 0 of a database file and compares the raw
 * bytes on disk with a model built by hand. The fixture creates a new file per test and keeps one
 * record open on it. Most tests apply the same step twice, once through the storage calls and once
 * to an Expected, then compare both areas in full, so a stray write shows up as well as a missing
 * one. Times are mostly passed in as offsets from one constant, which lets expiry be tested
 * without sleeping. The last tests use real processes, threads and a foreign lock holder to check
 * that changes to the areas do not overlap.
 */
#include "storage/sessions.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/file_test_support.h"

namespace zeq {
namespace {

using filetest::PeerLock;
using filetest::ScratchDir;

constexpr int64_t kNow = 1'800'000'000;

// The expected page-0 areas, built from raw offsets independently of the
// module's record helpers.
struct Expected {
  // 2048 bytes are 64 slots of 32 bytes each; the area starts at file offset 8192.
  std::vector<uint8_t> sessions = std::vector<uint8_t>(2048, 0);
  // 1540 bytes are a 4-byte head and 64 entries of 24 bytes each; the area starts at file offset
  // 16384.
  std::vector<uint8_t> locks = std::vector<uint8_t>(1540, 0);

  // In a new file the first two bytes of the lock area hold 64 and all the rest of both areas is
  // zero, the live count in bytes 2 and 3 included.
  Expected() { put(locks, 0, 64, 2); }
  // Writes the low `width` bytes of the value with the lowest first, whatever the host's byte
  // order: 300 in two bytes becomes 0x2C, 0x01. Negative times must be cast to uint64_t by the
  // caller.
  static void put(std::vector<uint8_t>& v, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  // A slot holds the id at +0, the process id at +8, four zero bytes at +12, the start at +16 and
  // the expiry at +24. Slot 2 therefore begins at byte 64 of the area.
  void slot(uint32_t k, uint64_t id, uint32_t pid, int64_t start, int64_t expiry) {
    size_t at = 32 * k;
    put(sessions, at, id, 8);
    put(sessions, at + 8, pid, 4);
    put(sessions, at + 12, 0, 4);
    put(sessions, at + 16, static_cast<uint64_t>(start), 8);
    put(sessions, at + 24, static_cast<uint64_t>(expiry), 8);
  }
  void free_slot(uint32_t k) { std::fill_n(sessions.begin() + 32 * k, 32, 0); }
  // An entry holds the session id at +0, the expiry at +8, the table at +16 and the mode at +18.
  // The last five bytes stay zero, which is why the entry is cleared first. The live count is not
  // touched: a test that adds or frees entries must also call count().
  void entry(uint32_t i, uint64_t id, int64_t expiry, uint16_t table, uint8_t mode) {
    size_t at = 4 + 24 * i;
    std::fill_n(locks.begin() + at, 24, 0);
    put(locks, at, id, 8);
    put(locks, at + 8, static_cast<uint64_t>(expiry), 8);
    put(locks, at + 16, table, 2);
    locks[at + 18] = mode;
  }
  void free_entry(uint32_t i) { std::fill_n(locks.begin() + 4 + 24 * i, 24, 0); }
  void count(uint16_t n) { put(locks, 2, n, 2); }
};

// Reads through a stdio handle of its own, so the comparison sees what is in the file and not what
// a record may hold in memory. It takes no lock. A short read fails the test and leaves the
// missing tail as zeros.
std::vector<uint8_t> read_bytes(const std::string& path, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> out(length);
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return out;
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  EXPECT_EQ(std::fread(out.data(), 1, length, f), length);
  std::fclose(f);
  return out;
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("s.zeq");
    Outcome<FileRecord> made = file_open_utf8(path_.c_str(), "wb+");
    ASSERT_TRUE(made.status.ok());
    FileHeader header = new_file_header(0x1234, kNow);
    // Page 0 is written through one record, which is then closed, and the tests work on a second
    // one opened with "rb+"; opening with "wb+" again would truncate the file.
    ASSERT_TRUE(write_new_page0(made.value, header).ok());
    ASSERT_TRUE(file_close(made.value).ok());
    file_ = open("rb+");
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT ended SetUp early, and then file_ may never have been
    // opened. A test may also have closed it.
    if (file_.open != 0) (void)file_close(file_);
  }
  FileRecord open(const char* mode) {
    Outcome<FileRecord> opened = file_open_utf8(path_.c_str(), mode);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in void functions. claim() and read_bytes() follow the same rule.
    EXPECT_TRUE(opened.status.ok());
    return opened.value;
  }
  SessionClaim claim(int64_t now) {
    Outcome<SessionClaim> c = claim_session_slot_at(file_, now);
    EXPECT_EQ(c.status.code, ErrorCode::none);
    return c.value;
  }
  // Both areas as the file has them now, against the model.
  void expect_areas(const Expected& e, const char* where) {
    // Comparing whole areas also proves that the slots and entries a step should leave alone kept
    // their bytes.
    EXPECT_EQ(read_bytes(path_, 8192, 2048), e.sessions) << where;
    EXPECT_EQ(read_bytes(path_, 16384, 1540), e.locks) << where;
  }

  ScratchDir dir_;
  std::string path_;
  FileRecord file_;
};

uint32_t own_pid() { return static_cast<uint32_t>(getpid()); }

// Computes the ids a second time in Python and compares. The rows cover a zero input, a negative
// time, the largest process id and counter, and the case where the mixed word becomes 0 and the id
// must be 1, since id 0 means no session.
TEST(SessionId, MatchesPythonMix) {
  struct Case {
    int64_t t;
    uint32_t p;
    uint64_t n;
  } cases[] = {
      {0, 0, 0},  // x = 0
      {kNow, 4242, 1},
      {-1, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
      {1, 1, 1},
      {1'700'000'123, 77, 1'000'000},
      // x = 0 from a counter that cancels the other two terms
      {kNow, 99, (static_cast<uint64_t>(kNow) * 0x9E3779B97F4A7C15ull) ^ (99ull * 0xBF58476D1CE4E5B9ull)},
  };
  std::string args;
  for (const Case& c : cases) {
    args += " " + std::to_string(c.t) + " " + std::to_string(c.p) + " " + std::to_string(c.n);
  }
  // Python integers do not overflow, so `& M` reproduces the 64-bit wrap; it also turns the time
  // -1 into 2^64 - 1, as the unsigned cast does in C++. Arguments after the -c script land in
  // sys.argv[1:], three for each case.
  std::string command = std::string(ZEQ_PYTHON) +
                        " -c \"import sys\n"
                        "M = (1 << 64) - 1\n"
                        "a = [int(v) for v in sys.argv[1:]]\n"
                        "for i in range(0, len(a), 3):\n"
                        "    t, p, n = a[i] & M, a[i + 1], a[i + 2]\n"
                        "    x = ((t * 0x9E3779B97F4A7C15) ^ (p * 0xBF58476D1CE4E5B9) ^ n) & M\n"
                        "    if x == 0:\n"
                        "        print(1); continue\n"
                        "    z = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M\n"
                        "    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M\n"
                        "    print(z ^ (z >> 31))\n\"" +
                        args;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64];
  size_t i = 0;
  while (std::fgets(line, sizeof(line), pipe) != nullptr && i < std::size(cases)) {
    const Case& c = cases[i++];
    EXPECT_EQ(mix_session_id(c.t, c.p, c.n), std::stoull(line)) << c.t << " " << c.p << " " << c.n;
  }
  EXPECT_EQ(pclose(pipe), 0);
  // Without this check a script that printed too few lines would pass, because the loop compares
  // only the lines it receives.
  EXPECT_EQ(i, std::size(cases));
  EXPECT_EQ(mix_session_id(0, 0, 0), 1u);
  // Row 5 sets the counter to the XOR of the time and process terms, so x is 0 although none of
  // the three inputs is.
  EXPECT_EQ(mix_session_id(cases[5].t, cases[5].p, cases[5].n), 1u);
}

TEST_F(Sessions, ClaimWritesTheSlotAndPurgesTheExpired) {
  Expected e;
  expect_areas(e, "new file");
  SessionClaim a = claim(kNow);
  EXPECT_EQ(a.slot, 0u);
  // The counter is read after the claim, so it must still give the value that this claim mixed in;
  // another claim in between would change it.
  EXPECT_EQ(a.session_id, mix_session_id(kNow, own_pid(), session_counter()));
  e.slot(0, a.session_id, own_pid(), kNow, kNow + 10);
  expect_areas(e, "first claim");

  // A session lives ten seconds from its claim, so this one expires at +13 and outlives the first,
  // which ends at +10.
  SessionClaim b = claim(kNow + 3);
  EXPECT_EQ(b.slot, 1u);
  EXPECT_NE(b.session_id, a.session_id);
  e.slot(1, b.session_id, own_pid(), kNow + 3, kNow + 13);
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 5, 2, kNow + 3).ok());
  ASSERT_TRUE(acquire_table_lock_at(file_, b.session_id, 6, 2, kNow + 3).ok());
  e.entry(0, a.session_id, kNow + 13, 5, 2);
  e.entry(1, b.session_id, kNow + 13, 6, 2);
  e.count(2);
  expect_areas(e, "two sessions, two locks");

  // At kNow + 10 slot 0 is still live (its expiry is not below now).
  SessionClaim c = claim(kNow + 10);
  EXPECT_EQ(c.slot, 2u);
  e.slot(2, c.session_id, own_pid(), kNow + 10, kNow + 20);
  expect_areas(e, "expiry equal to now is live");

  // At kNow + 11 slot 0 has expired: the claim takes it and frees its lock.
  SessionClaim d = claim(kNow + 11);
  EXPECT_EQ(d.slot, 0u);
  e.slot(0, d.session_id, own_pid(), kNow + 11, kNow + 21);
  // The lock's own expiry is +13, still ahead at +11. It goes because its session was purged, not
  // because it ran out. Entry 1 keeps its place; entries are not moved together.
  e.free_entry(0);
  e.count(1);
  expect_areas(e, "expired slot reclaimed");
}

TEST_F(Sessions, SixtyFifthSessionIsBusyUntilOneExpires) {
  Expected e;
  std::vector<SessionClaim> claims;
  for (uint32_t k = 0; k < 64; ++k) {
    claims.push_back(claim(kNow));
    ASSERT_EQ(claims.back().slot, k);
    e.slot(k, claims.back().session_id, own_pid(), kNow, kNow + 10);
  }
  // All 64 slots expire at +10 and the time is still kNow, so there is nothing to purge and no
  // free slot. The refusal must leave the file as it was.
  Outcome<SessionClaim> full = claim_session_slot_at(file_, kNow);
  EXPECT_EQ(full.status.code, ErrorCode::busy);
  expect_areas(e, "65th refused");

  // Everyone but slot 37 beats; slot 37's locks go with it at the next claim.
  for (uint32_t k = 0; k < 64; ++k) {
    if (k == 37) continue;
    // A heartbeat moves only the expiry, here from +10 to +15; the start stays at kNow.
    ASSERT_TRUE(write_session_heartbeat_at(file_, k, kNow + 5).ok());
    e.slot(k, claims[k].session_id, own_pid(), kNow, kNow + 15);
  }
  ASSERT_TRUE(acquire_table_lock_at(file_, claims[37].session_id, 9, 2, kNow + 5).ok());
  ASSERT_TRUE(acquire_table_lock_at(file_, claims[2].session_id, 10, 2, kNow + 5).ok());
  ASSERT_TRUE(acquire_table_lock_at(file_, claims[37].session_id, 11, 1, kNow + 5).ok());
  // Slot 37's locks sit in entries 0 and 2 and are left out of the model, because the next
  // comparison comes after the claim that frees them. Only entry 1 remains, so the count is 1.
  e.entry(1, claims[2].session_id, kNow + 15, 10, 2);
  e.count(1);
  SessionClaim late = claim(kNow + 11);
  EXPECT_EQ(late.slot, 37u);
  e.slot(37, late.session_id, own_pid(), kNow + 11, kNow + 21);
  expect_areas(e, "slot 37 reclaimed with its two locks");
  // With slot 37 taken again until +21 and the others live until +15, the table is full once more.
  EXPECT_EQ(claim_session_slot_at(file_, kNow + 11).status.code, ErrorCode::busy);
}

TEST_F(Sessions, ReleaseClearsTheSlotAndEveryLockOfTheSession) {
  Expected e;
  SessionClaim a = claim(kNow);
  SessionClaim b = claim(kNow);
  // Session a's slot is added to the model later, just before the first comparison that needs it.
  e.slot(1, b.session_id, own_pid(), kNow, kNow + 10);
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 5, 2, kNow).ok());
  ASSERT_TRUE(acquire_table_lock_at(file_, b.session_id, 6, 2, kNow).ok());
  // The same session may lock the same table twice and gets a second entry; releasing the session
  // must clear both.
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 5, 2, kNow).ok());
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 7, 1, kNow).ok());
  e.entry(1, b.session_id, kNow + 10, 6, 2);
  e.count(1);

  // Slots run from 0 to 63, so 64 is refused. The next call succeeds with slot 99, so session id 0
  // is accepted as nothing to do whatever the slot.
  EXPECT_EQ(release_session_slot(file_, a.session_id, 64).code, ErrorCode::internal_error);
  EXPECT_TRUE(release_session_slot(file_, 0, 99).ok());
  // A slot that no longer holds the id stays; the id's locks still go.
  ASSERT_TRUE(release_session_slot(file_, a.session_id, 1).ok());
  e.slot(0, a.session_id, own_pid(), kNow, kNow + 10);
  expect_areas(e, "released against the wrong slot");
  ASSERT_TRUE(release_session_slot(file_, a.session_id, 0).ok());
  e.free_slot(0);
  expect_areas(e, "released");
}

TEST_F(Sessions, PurgeFreesExpiredSlotsOnly) {
  Expected e;
  SessionClaim a = claim(kNow);
  SessionClaim b = claim(kNow + 4);
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 3, 2, kNow + 4).ok());
  ASSERT_TRUE(acquire_table_lock_at(file_, b.session_id, 4, 2, kNow + 4).ok());
  // A slot whose expiry is 0 never expires.
  SessionClaim c = claim(kNow + 4);
  uint8_t zero[8] = {};
  // Overwrites just the expiry field, at +24 in the slot, straight through the file layer.
  ASSERT_TRUE(file_write_at(file_, 8192 + 32 * c.slot + 24, zero, 8).status.ok());
  e.slot(1, b.session_id, own_pid(), kNow + 4, kNow + 14);
  e.slot(2, c.session_id, own_pid(), kNow + 4, 0);
  e.entry(1, b.session_id, kNow + 14, 4, 2);
  // At +11 only session a (expiry +10) is past. Its lock in entry 0 would have lasted until +14
  // but leaves with it, so one entry is left.
  e.count(1);
  ASSERT_TRUE(purge_expired_sessions_at(file_, kNow + 11).ok());
  expect_areas(e, "purged at +11");
  ASSERT_TRUE(purge_expired_sessions_at(file_, kNow + 1000).ok());
  // At +1000 session b goes as well, while slot 2 with its expiry of 0 is still there and remains
  // in the model.
  e.free_slot(1);
  e.free_entry(1);
  e.count(0);
  expect_areas(e, "purged at +1000");
}

TEST_F(Sessions, TableLockConflictsAndExpiry) {
  Expected e;
  SessionClaim a = claim(kNow);
  SessionClaim b = claim(kNow);
  e.slot(0, a.session_id, own_pid(), kNow, kNow + 10);
  e.slot(1, b.session_id, own_pid(), kNow, kNow + 10);
  // The steps run in order on one lock area and each depends on the entries the earlier ones left.
  // Mode 1 is shared and mode 2 exclusive. Only steps that answer none add an entry, so nine steps
  // leave five.
  struct Step {
    uint64_t session;
    uint16_t table;
    uint8_t mode;
    int64_t at;
    ErrorCode want;
  } steps[] = {
      {a.session_id, 5, 2, kNow, ErrorCode::none},      // entry 0
      {b.session_id, 5, 2, kNow + 1, ErrorCode::busy},  // exclusive against exclusive
      {b.session_id, 5, 1, kNow + 1, ErrorCode::busy},  // shared against exclusive
      {b.session_id, 6, 2, kNow + 1, ErrorCode::none},  // entry 1
      {a.session_id, 5, 2, kNow + 2, ErrorCode::none},  // entry 2: same session, second entry
      {a.session_id, 8, 1, kNow + 2, ErrorCode::none},  // entry 3: shared
      {b.session_id, 8, 1, kNow + 2, ErrorCode::none},  // entry 4: shared beside shared
      {b.session_id, 8, 2, kNow + 2, ErrorCode::busy},  // exclusive against shared
      {0, 9, 2, kNow + 2, ErrorCode::internal_error},   // no session
  };
  for (const Step& s : steps) {
    EXPECT_EQ(acquire_table_lock_at(file_, s.session, s.table, s.mode, s.at).code, s.want)
        << "table " << s.table << " at +" << (s.at - kNow);
  }
  // Each entry expires ten seconds after its own acquire, not with its session: entry 1 was taken
  // at +1 and ends at +11.
  e.entry(0, a.session_id, kNow + 10, 5, 2);
  e.entry(1, b.session_id, kNow + 11, 6, 2);
  e.entry(2, a.session_id, kNow + 12, 5, 2);
  e.entry(3, a.session_id, kNow + 12, 8, 1);
  e.entry(4, b.session_id, kNow + 12, 8, 1);
  e.count(5);
  expect_areas(e, "after the steps");

  // One release removes the first of a's two entries on 5; 5 stays locked.
  ASSERT_TRUE(release_table_lock(file_, a.session_id, 5).ok());
  e.free_entry(0);
  e.count(4);
  expect_areas(e, "one of two released");
  EXPECT_EQ(acquire_table_lock_at(file_, b.session_id, 5, 2, kNow + 3).code, ErrorCode::busy);
  expect_areas(e, "refusal writes nothing");
  // Releasing what is not held writes the area unchanged; session 0 does nothing.
  EXPECT_TRUE(release_table_lock(file_, b.session_id, 99).ok());
  EXPECT_TRUE(release_table_lock(file_, 0, 5).ok());
  expect_areas(e, "nothing matched");

  // At +13 entries 2, 3 and 4 (expiry +12) have expired: b's acquire clears
  // the expired ones it walks past and takes the first free place.
  ASSERT_TRUE(acquire_table_lock_at(file_, b.session_id, 5, 2, kNow + 13).ok());
  e.entry(0, b.session_id, kNow + 23, 5, 2);
  e.free_entry(1);  // +11 expired too
  e.free_entry(2);
  e.free_entry(3);
  e.free_entry(4);
  e.count(1);
  expect_areas(e, "expired entries cleared");
  (void)a;
}

TEST_F(Sessions, ConflictStopsTheWalk) {
  Expected e;
  SessionClaim a = claim(kNow);
  SessionClaim b = claim(kNow);
  e.slot(0, a.session_id, own_pid(), kNow, kNow + 10);
  e.slot(1, b.session_id, own_pid(), kNow, kNow + 10);
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 1, 2, kNow + 5).ok());
  // Taken at an earlier time than the lock before it, so that the second entry expires first: +10
  // against +15.
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 2, 2, kNow).ok());
  e.entry(0, a.session_id, kNow + 15, 1, 2);
  e.entry(1, a.session_id, kNow + 10, 2, 2);
  // The count stays 2 although entry 1 is out of date at +12; an expired entry is counted until
  // some call clears it.
  e.count(2);
  // At +12 entry 1 has expired, but the conflict on entry 0 stops the walk
  // before it and nothing is written.
  EXPECT_EQ(acquire_table_lock_at(file_, b.session_id, 1, 2, kNow + 12).code, ErrorCode::busy);
  expect_areas(e, "conflict first");
}

TEST_F(Sessions, SixtyFourEntriesThenBusy) {
  SessionClaim a = claim(kNow);
  // One session fills all 64 entries with different tables; table 0 is an ordinary id.
  for (uint16_t t = 0; t < 64; ++t) ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, t, 2, kNow).ok());
  EXPECT_EQ(acquire_table_lock_at(file_, a.session_id, 100, 2, kNow).code, ErrorCode::busy);
  std::vector<uint8_t> locks = read_bytes(path_, 16384, 1540);
  EXPECT_EQ(locks[2] | (locks[3] << 8), 64);
  ASSERT_TRUE(release_table_lock(file_, a.session_id, 17).ok());
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 100, 2, kNow).ok());
  locks = read_bytes(path_, 16384, 1540);
  // The lock on table 100 must land in the hole left by table 17. Its table id is at 4 + 24 * 17 +
  // 16 = 428, and the low byte is enough for a value below 256.
  EXPECT_EQ(locks[4 + 24 * 17 + 16], 100);
  EXPECT_EQ(locks[2] | (locks[3] << 8), 64);
}

TEST_F(Sessions, ListingWithSmallCapacities) {
  std::vector<SessionClaim> claims;
  // Claim i is made at kNow + i and so takes slot i and expires at +10 + i. The last claim is at
  // +5, before any expiry, so no slot is reused.
  for (int i = 0; i < 6; ++i) claims.push_back(claim(kNow + i));
  ASSERT_TRUE(release_session_slot(file_, claims[1].session_id, 1).ok());
  SessionListRecord out[8] = {};
  // The result is the number of records written, not the number of live sessions: capacity 3 gives
  // 3 although five are live. At +14 slot 4 is just still live, its expiry being equal to the
  // time.
  struct Case {
    int32_t capacity;
    int64_t at;
    std::vector<uint32_t> slots;
  } cases[] = {
      {0, kNow, {}},
      {3, kNow, {0, 2, 3}},
      {8, kNow, {0, 2, 3, 4, 5}},
      {8, kNow + 11, {2, 3, 4, 5}},  // slot 0 expired at +10
      {2, kNow + 14, {4, 5}},
      {8, kNow + 100, {}},
  };
  for (const Case& c : cases) {
    // The marker id fills the whole array before each case, so a write beyond the returned count
    // can be seen in out[n].
    for (SessionListRecord& r : out) r = SessionListRecord{0xABABABABABABABABull, 0, 0, 0};
    int32_t n = list_sessions_at(file_, out, c.capacity, c.at);
    // Fatal, because the loop below uses n to index the expected slots.
    ASSERT_EQ(n, static_cast<int32_t>(c.slots.size())) << c.capacity << " at +" << (c.at - kNow);
    for (int32_t i = 0; i < n; ++i) {
      uint32_t k = c.slots[i];
      EXPECT_EQ(out[i].session_id, claims[k].session_id);
      EXPECT_EQ(out[i].process_id, uint64_t{own_pid()});
      EXPECT_EQ(out[i].start, kNow + k);
      EXPECT_EQ(out[i].expiry, kNow + k + 10);
    }
    if (n < 8) {
      EXPECT_EQ(out[n].session_id, 0xABABABABABABABABull) << "written past the count";
    }
  }
  // A null array with a positive capacity and a negative capacity are both answered with the error
  // number in place of a count.
  EXPECT_EQ(list_sessions_at(file_, nullptr, 3, kNow), -10001);
  EXPECT_EQ(list_sessions_at(file_, out, -1, kNow), -10001);
}

TEST_F(Sessions, HeartbeatWritesEightBytesWithoutTheLockByte) {
  SessionClaim a = claim(kNow);
  SessionClaim b = claim(kNow);
  std::vector<uint8_t> before = read_bytes(path_, 0, kFilePageBytes);
  {
    // Another process holds the areas byte: the heartbeat does not wait for it.
    PeerLock peer(path_, kPageAreasLockOffset, 'w');
    ASSERT_TRUE(peer.held());
    ASSERT_TRUE(write_session_heartbeat_at(file_, b.slot, kNow + 7).ok());
  }
  std::vector<uint8_t> after = read_bytes(path_, 0, kFilePageBytes);
  size_t at = 8192 + 32 * b.slot + 24;
  // Only the eight expiry bytes are patched, with +7 plus ten seconds. Comparing the whole page
  // then shows that nothing else in it was touched.
  for (int i = 0; i < 8; ++i) before[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(kNow + 17) >> (8 * i));
  EXPECT_EQ(after, before);
  // It writes whatever slot it is given, free or not.
  ASSERT_TRUE(write_session_heartbeat_at(file_, 40, kNow).ok());
  // Byte 24 is the low byte of the expiry. For kNow + 10 it is 10, so it differs from the zero an
  // untouched slot would have.
  EXPECT_EQ(read_bytes(path_, 8192 + 32 * 40, 32)[24], static_cast<uint8_t>(kNow + 10));
  EXPECT_EQ(write_session_heartbeat_at(file_, 64, kNow).code, ErrorCode::internal_error);
  (void)a;
}

TEST_F(Sessions, ReadOnlyAndClosedRecords) {
  SessionClaim a = claim(kNow);
  ASSERT_TRUE(acquire_table_lock_at(file_, a.session_id, 5, 2, kNow).ok());
  std::vector<uint8_t> page = read_bytes(path_, 0, kFilePageBytes);
  // A second record on the same file, opened for reading, while file_ stays open for writing.
  FileRecord ro = open("rb");
  struct Call {
    const char* name;
    std::function<Status(FileRecord&)> run;
  } calls[] = {
      {"claim", [](FileRecord& f) { return claim_session_slot_at(f, kNow).status; }},
      {"release", [&](FileRecord& f) { return release_session_slot(f, a.session_id, a.slot); }},
      {"purge", [](FileRecord& f) { return purge_expired_sessions_at(f, kNow + 100); }},
      {"acquire", [&](FileRecord& f) { return acquire_table_lock_at(f, a.session_id, 6, 2, kNow); }},
      {"release lock", [&](FileRecord& f) { return release_table_lock(f, a.session_id, 5); }},
      {"heartbeat", [&](FileRecord& f) { return write_session_heartbeat_at(f, a.slot, kNow + 5); }},
  };
  for (const Call& c : calls) {
    // The message is cleared before each call; otherwise the text left by the call before would
    // satisfy the search below.
    clear_thread_last_error();
    EXPECT_EQ(c.run(ro).code, ErrorCode::read_only) << c.name;
    EXPECT_NE(std::strstr(thread_last_error().message, "handle is read-only"), nullptr) << c.name;
  }
  // None of the refused calls may have changed a byte of page 0.
  EXPECT_EQ(read_bytes(path_, 0, kFilePageBytes), page);
  // Listing works on a read-only record.
  SessionListRecord out[2];
  EXPECT_EQ(list_sessions_at(ro, out, 2, kNow), 1);
  EXPECT_EQ(out[0].session_id, a.session_id);
  ASSERT_TRUE(file_close(ro).ok());

  // A record that was never opened stands for a closed one. The writing calls answer wrong_state,
  // and listing answers with a negative number.
  FileRecord closed;
  for (const Call& c : calls) EXPECT_EQ(c.run(closed).code, ErrorCode::wrong_state) << c.name;
  EXPECT_EQ(list_sessions_at(closed, out, 2, kNow), -10007);
}

TEST_F(Sessions, ShortFileIsDamage) {
  // 9000 bytes end inside the session area, 808 bytes in, and well before the lock area at 16384,
  // so neither area can be read whole.
  ASSERT_TRUE(file_set_length(file_, 9000).ok());
  EXPECT_EQ(claim_session_slot_at(file_, kNow).status.code, ErrorCode::corrupted);
  SessionListRecord out[1];
  EXPECT_EQ(list_sessions_at(file_, out, 1, kNow), -70001);
  EXPECT_EQ(acquire_table_lock_at(file_, 7, 1, 2, kNow).code, ErrorCode::corrupted);
  // The byte was let go on the failing paths.
  PeerLock peer(path_, kPageAreasLockOffset, 'w');
  EXPECT_TRUE(peer.held());
}

// Forked children claim sessions and take locks in their own processes.
TEST_F(Sessions, ChildProcessesShareTheAreas) {
  // Eight children with eight claims each make 64, exactly the number of slots, so one lost update
  // would leave fewer than 64 sessions in the list.
  constexpr int kChildren = 8;
  constexpr int kClaimsEach = 8;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens a record of its own and does not use the one inherited from the parent.
      Outcome<FileRecord> f = file_open_utf8(path_.c_str(), "rb+");
      int bad = f.status.ok() ? 0 : 1;
      for (int i = 0; i < kClaimsEach && bad == 0; ++i) {
        Outcome<SessionClaim> got = claim_session_slot(f.value);
        if (!got.status.ok()) bad = 2;
        // Every child tries table 1000; exactly one may hold it.
        if (bad == 0 && i == 0) (void)acquire_table_lock(f.value, got.value.session_id, 1000, 2);
      }
      if (f.status.ok()) (void)file_close(f.value);
      // _exit ends the child without running destructors or exit handlers, so it cannot tear down
      // the parent's fixture or go on with the test run. The code tells the parent what failed: 1
      // for the open, 2 for a claim.
      _exit(bad);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  SessionListRecord out[64];
  ASSERT_EQ(list_sessions(file_, out, 64), 64);
  std::set<uint64_t> ids;
  std::set<uint64_t> pids_seen;
  for (const SessionListRecord& r : out) {
    ids.insert(r.session_id);
    pids_seen.insert(r.process_id);
  }
  // 64 different ids show that processes claiming side by side never produced the same one.
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(pids_seen.size(), static_cast<size_t>(kChildren));
  EXPECT_EQ(claim_session_slot(file_).status.code, ErrorCode::busy);

  TableLockArea locks;
  ASSERT_TRUE(read_table_lock_area(file_, &locks).ok());
  EXPECT_EQ(table_lock_live_count(locks), 1);
  // No other lock was taken in this file, so the one that was granted must be in entry 0.
  TableLockEntry held = table_lock_entry_at(locks, 0);
  EXPECT_EQ(held.table_id, 1000);
  EXPECT_TRUE(ids.count(held.session_id) == 1);
  EXPECT_EQ(acquire_table_lock(file_, 1, 1000, 2).code, ErrorCode::busy);
}

// Threads of one record and of a second record claim at once: the areas
// byte and the record's own word keep every read-modify-write whole.
TEST_F(Sessions, ThreadsOfTwoRecordsClaimEverySlotOnce) {
  FileRecord second = open("rb+");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Even threads share file_ and odd ones share `second`, so there is contention both within
      // one record and between two records of the same process.
      FileRecord& f = t % 2 == 0 ? file_ : second;
      for (int i = 0; i < 16; ++i) {
        Outcome<SessionClaim> got = claim_session_slot_at(f, kNow);
        // All threads lock table 1 in shared mode, so none conflicts with another and the 64 locks
        // exactly fill the area. Failures are counted in an atomic and checked after the join.
        if (!got.status.ok() || !acquire_table_lock_at(f, got.value.session_id, 1, 1, kNow).ok()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  SessionListRecord out[64];
  ASSERT_EQ(list_sessions_at(file_, out, 64, kNow), 64);
  std::set<uint64_t> ids;
  for (const SessionListRecord& r : out) ids.insert(r.session_id);
  EXPECT_EQ(ids.size(), 64u);
  TableLockArea locks;
  ASSERT_TRUE(read_table_lock_area(file_, &locks).ok());
  EXPECT_EQ(table_lock_live_count(locks), 64);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(ids.count(table_lock_entry_at(locks, i).session_id), 1u) << i;
  ASSERT_TRUE(file_close(second).ok());
}

// A Python process holding the areas byte (exclusive, or shared as a
// read-only opener does) makes every area operation wait for it.
TEST_F(Sessions, WaitsForAnotherProcessHoldingTheByte) {
  SessionClaim a = claim(kNow);
  for (char kind : {'w', 'r'}) {
    // Held by pointer so the lock can be given up in the middle of the loop body, before the
    // worker is joined.
    auto peer = std::make_unique<PeerLock>(path_, kPageAreasLockOffset, kind);
    ASSERT_TRUE(peer->held());
    std::atomic<int> done{0};
    std::thread worker([&] {
      EXPECT_TRUE(acquire_table_lock_at(file_, a.session_id, 3, 2, kNow).ok());
      SessionListRecord out[4];
      EXPECT_EQ(list_sessions_at(file_, out, 4, kNow), 1);
      done = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    // Not fatal on purpose: returning here would destroy a std::thread that is still joinable,
    // which ends the whole process.
    EXPECT_EQ(done.load(), 0) << kind;
    // The peer must let go before the join, since the worker cannot finish while the byte is held.
    peer.reset();
    worker.join();
    EXPECT_EQ(done.load(), 1);
    // Frees the entry so that the round with the shared holder starts from the same lock area as
    // the first.
    ASSERT_TRUE(release_table_lock(file_, a.session_id, 3).ok());
  }
}

}  // namespace
}  // namespace zeq
