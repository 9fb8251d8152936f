// New database files made from an open one, through the host interface: the
// byte copy (one committed state, never over a file, nothing left after a
// failure), the empty copies with and without the rights registry, the
// archive database's marks, and the reassignment of a row's id.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "dump/json_rows.h"
#include "zeq.h"

namespace {

struct Folder {
  Folder() {
    char name[] = "/tmp/zeq_copies_XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const char* leaf) const { return path + "/" + leaf; }
  // Counts with ls -A, so a leftover file with a leading dot is counted too. Output that can't be
  // parsed gives -1, which no expected count equals.
  int entries() const {
    int count = 0;
    FILE* pipe = popen(("ls -A '" + path + "' | wc -l").c_str(), "r");
    if (pipe != nullptr) {
      if (std::fscanf(pipe, "%d", &count) != 1) count = -1;
      pclose(pipe);
    }
    return count;
  }
  std::string path;
};

// stat needs no read permission on the file itself, so a target with mode 0 still counts as
// existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Masks off the file type and keeps the permission bits. A missing file gives 0, so a comparison
// with 0600 or 0644 fails for it as well.
uint32_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A failed ASSERT returns from this helper alone; the calling test records the failure and runs
// on.
void exec(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text << ": " << zeq_last_error_message(db);
}

// The rows of a query as JSON (the document without its statistics).
std::string rows(ZeqDb* db, const std::string& query) { return zeq::testing::json_rows(db, query, 1 << 20); }

// out starts at 0, so a failed call returns a defined value next to the failure it reports.
uint64_t fingerprint(ZeqDb* db, const char* table) {
  uint64_t out = 0;
  EXPECT_EQ(zeq_table_fingerprint(db, table, &out), 0) << zeq_last_error_message(db);
  return out;
}

// Two linked tables with ids, a text, a number and a blob-free layout.
void make_towns(ZeqDb* db, int people) {
  // town comes first because person's link column names it, and the town rows come before the
  // people whose links point at them.
  exec(db, "table/create town [id: number name: text]");
  exec(db, "table/create person [id: number name: text age: number town_link: link town]");
  exec(db, "insert town [[id: 1 name: \"Delft\"] [id: 2 name: \"Gouda\"] [id: 3 name: \"Breda\"]]");
  std::string insert = "insert person [";
  for (int i = 1; i <= people; ++i) {
    // The link is 1 + i % 3, so the towns are shared out evenly: people 1, 4 and 7 live in town 2,
    // people 2, 5 and 8 in town 3, people 3, 6 and 9 in town 1. ReassignId counts on this pattern.
    insert += "[id: " + std::to_string(i) + " name: \"p" + std::to_string(i) + "\" age: " + std::to_string(i % 90) +
              " town_link: " + std::to_string(1 + i % 3) + "]";
  }
  exec(db, insert + "]");
}

// Between them these read whole rows, a filter that follows a link forward, the same link followed
// backward, and an order by text, so a copy that lost link data fails even when its plain rows are
// intact.
const char* const kQueries[] = {
    "from person sort [id asc]",
    "from person where [age > 40] follow town_link",
    "from town where [id = 2] follow/back person.town_link",
    "from town sort [name asc]",
};

const char* const kRegistry[] = {"_users", "_credentials", "_groups", "_grants", "_signins"};

// Returns a set, so two databases compare equal whatever order they list their tables in. A table
// whose name can't be fetched is left out.
std::set<std::string> table_names(ZeqDb* db) {
  std::set<std::string> names;
  const int32_t n = zeq_table_count(db);
  for (int32_t i = 0; i < n; ++i) {
    char name[80] = {};
    if (zeq_get_table_name(db, i, name, sizeof name) >= 0) names.insert(name);
  }
  return names;
}

// ---- The byte copy ------------------------------------------------------------------

TEST(DbCopyFile, GivesTheSameQueriesAndFingerprints) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 800);
  // Uncommitted work is not the file's.
  ASSERT_EQ(zeq_db_copy_file(db, dir.file("copy.zeq").c_str()), 0) << zeq_last_error_message(db);
  EXPECT_EQ(mode_of(dir.file("copy.zeq")), 0600u) << "a copy carries the registry tables";
  ZeqDb* copy = zeq_open(dir.file("copy.zeq").c_str());
  ASSERT_NE(copy, nullptr) << zeq_last_open_error();
  for (const char* q : kQueries) EXPECT_EQ(rows(copy, q), rows(db, q)) << q;
  EXPECT_EQ(fingerprint(copy, "person"), fingerprint(db, "person"));
  EXPECT_EQ(fingerprint(copy, "town"), fingerprint(db, "town"));
  // The copy is a database of its own.
  exec(copy, "insert town [id: 4 name: \"Hoorn\"]");
  // Town 4 was inserted through the copy. Finding no such row through the source shows that the
  // two handles don't write to the same file.
  EXPECT_EQ(rows(db, "from town where [id = 4]"), "\"rows\":[]");
  zeq_close(copy);

  // A read-only handle copies the same.
  zeq_close(db);
  ZeqDb* reader = zeq_open_readonly(dir.file("a.zeq").c_str());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(zeq_db_copy_file(reader, dir.file("copy2.zeq").c_str()), 0) << zeq_last_error_message(reader);
  ZeqDb* copy2 = zeq_open_readonly(dir.file("copy2.zeq").c_str());
  ASSERT_NE(copy2, nullptr);
  for (const char* q : kQueries) EXPECT_EQ(rows(copy2, q), rows(reader, q)) << q;
  zeq_close(copy2);
  zeq_close(reader);
}

TEST(DbCopyFile, RefusesAnExistingTargetABatchAndNoPath) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 10);
  const std::string target = dir.file("there");
  write_all(target, "the host's own file");
  // The mode is set explicitly so that the later check against 0644 doesn't depend on the umask of
  // the test run.
  chmod(target.c_str(), 0644);
  // Errors come back as the negated code, while zeq_last_error holds the positive one: -10003 here
  // and 10003 on the next line.
  EXPECT_EQ(zeq_db_copy_file(db, target.c_str()), -10003);
  EXPECT_EQ(zeq_last_error(db), 10003);
  EXPECT_STREQ(zeq_last_error_message(db), "zeq_db_copy_file: the target exists (a copy never overwrites)");
  EXPECT_EQ(read_all(target), "the host's own file");
  EXPECT_EQ(mode_of(target), 0644u);
  // A target that exists but does not open for reading is just as refused.
  chmod(target.c_str(), 0);
  EXPECT_EQ(zeq_db_copy_file(db, target.c_str()), -10003);
  chmod(target.c_str(), 0644);
  EXPECT_EQ(read_all(target), "the host's own file");

  EXPECT_EQ(zeq_db_copy_file(db, nullptr), -10001);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  exec(db, "insert town [id: 9 name: \"Edam\"]");
  // The open batch holds an uncommitted town, and the copy is refused outright instead of leaving
  // that row out silently. The check after it makes sure the refusal created no file.
  EXPECT_EQ(zeq_db_copy_file(db, dir.file("b.zeq").c_str()), -10004);
  EXPECT_FALSE(exists(dir.file("b.zeq")));
  ASSERT_EQ(zeq_rollback(db), 0);
  // With no handle there is nowhere to record an error, so the return value is all there is to
  // check.
  EXPECT_EQ(zeq_db_copy_file(nullptr, dir.file("b.zeq").c_str()), -10001);
  zeq_close(db);
}

// State shared between a test and commit_at_start, which gets it as the callback's user pointer.
// It has to outlive the copy call. Ids start at 100 to stay clear of the three towns from
// make_towns.
struct Committer {
  ZeqDb* writer = nullptr;
  int commits_left = 0;  // commits made at the start of an attempt
  int starts = 0;
  int next = 100;
  int failed = 0;  // commits refused (the copier held the gate)
};

// Acts only on the db_copy stage with done at 0, which comes once per attempt, so starts counts
// attempts and not chunks. It returns 1 on every path, since 0 would cancel the copy. A refused
// commit is counted in failed and doesn't stop anything.
int32_t commit_at_start(void* user, const char* stage, uint64_t done, uint64_t) {
  auto* c = static_cast<Committer*>(user);
  if (std::strcmp(stage, "db_copy") != 0 || done != 0) return 1;
  ++c->starts;
  if (c->commits_left > 0) {
    --c->commits_left;
    const std::string insert = "insert town [id: " + std::to_string(c->next++) + " name: \"new\"]";
    if (zeq_dsl_exec(c->writer, insert.c_str(), static_cast<int32_t>(insert.size())) < 0) ++c->failed;
  }
  return 1;
}

TEST(DbCopyFile, ACommitDuringTheCopyMakesItAgain) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 100);
  ZeqDb* reader = zeq_open_readonly(dir.file("a.zeq").c_str());
  ASSERT_NE(reader, nullptr);
  // Two commits are to be made: attempt 1 adds town 100, attempt 2 adds town 101, and attempt 3
  // meets no commit and is kept. The copy must therefore hold both new towns.
  Committer c{db, 2};
  ASSERT_EQ(zeq_set_progress_callback(reader, &commit_at_start, &c), 0);
  ASSERT_EQ(zeq_db_copy_file(reader, dir.file("copy.zeq").c_str()), 0) << zeq_last_error_message(reader);
  EXPECT_EQ(c.starts, 3) << "two copies spoilt by a commit, the third kept";
  ZeqDb* copy = zeq_open_readonly(dir.file("copy.zeq").c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(rows(copy, "from town where [id >= 100] sort [id asc] show [id]"), "\"rows\":[[100],[101]]");
  zeq_close(copy);

  // A commit at every attempt: five tries, then the conflict, and no file.
  c.commits_left = 1000;
  c.starts = 0;
  EXPECT_EQ(zeq_db_copy_file(reader, dir.file("never.zeq").c_str()), -30005);
  EXPECT_EQ(c.starts, 5);
  EXPECT_FALSE(exists(dir.file("never.zeq")));
  zeq_close(reader);

  // A writable handle holds the gate: another handle of the file cannot
  // commit during its copy, so it never retries.
  ZeqDb* other = zeq_open(dir.file("a.zeq").c_str());
  ASSERT_NE(other, nullptr);
  // The copy waits for its callback's answer, so the gate can't be released while the callback's
  // own commit is waiting for it. The short timeout ends that wait after 50 ms. It isn't tied to a
  // handle, so it is set back to 0 after the copy.
  zeq_set_write_gate_timeout_ms(50);
  Committer blocked{other, 1};
  ASSERT_EQ(zeq_set_progress_callback(db, &commit_at_start, &blocked), 0);
  ASSERT_EQ(zeq_db_copy_file(db, dir.file("gated.zeq").c_str()), 0) << zeq_last_error_message(db);
  zeq_set_write_gate_timeout_ms(0);
  EXPECT_EQ(blocked.starts, 1);
  EXPECT_EQ(blocked.failed, 1);
  EXPECT_EQ(zeq_last_error(other), 31701) << "the other handle's commit waited for the gate";
  zeq_close(other);
  zeq_close(db);
}

// Lets the first report through and cancels at the next one, where done is no longer 0. The call
// count shows how soon the copy obeyed: 2 means that it asked once at the start and once more
// before the second chunk.
int32_t stop_at_second_chunk(void* user, const char* stage, uint64_t done, uint64_t) {
  auto* calls = static_cast<int*>(user);
  if (std::strcmp(stage, "db_copy") != 0) return 1;
  ++*calls;
  return done == 0 ? 1 : 0;
}

TEST(DbCopyFile, CancelRemovesThePartialCopy) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 20);
  int calls = 0;
  ASSERT_EQ(zeq_set_progress_callback(db, &stop_at_second_chunk, &calls), 0);
  EXPECT_EQ(zeq_db_copy_file(db, dir.file("copy.zeq").c_str()), -60001);
  EXPECT_EQ(calls, 2) << "stopped before the second chunk";
  EXPECT_STREQ(zeq_last_error_message(db), "zeq_db_copy_file: cancelled — the partial copy was removed");
  EXPECT_FALSE(exists(dir.file("copy.zeq")));
  // The handle writes on.
  ASSERT_EQ(zeq_set_progress_callback(db, nullptr, nullptr), 0);
  exec(db, "insert town [id: 7 name: \"Zwolle\"]");
  zeq_close(db);
  // Counted after the close, so the one entry is a.zeq itself; a partial copy left under any other
  // name would raise the count.
  EXPECT_EQ(dir.entries(), 1);
}

TEST(DbCopyFile, EachFailedWriteOrSyncLeavesNoTarget) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 20);
  const uint64_t before = fingerprint(db, "person");
  // Count the copy's writes first.
  zeq::platform::file_fault_install(zeq::platform::FileFaultPlan{});
  ASSERT_EQ(zeq_db_copy_file(db, dir.file("counted.zeq").c_str()), 0) << zeq_last_error_message(db);
  const zeq::platform::FileFaultCounters counted = zeq::platform::file_fault_counters();
  zeq::platform::file_fault_clear();
  ASSERT_GE(counted.writes, 2u);
  ASSERT_GE(counted.syncs, 1u);

  // One failure per case. Positions count from 1, and 0 leaves that kind of fault off.
  struct Case {
    const char* what;
    uint32_t fail_write, short_write, fail_sync;
  };
  // With 3 writes and 2 syncs, say, this makes 3 + 1 + 2 = 6 cases: each write failing, the last
  // write cut short, and each sync failing.
  std::vector<Case> cases;
  for (uint32_t w = 1; w <= counted.writes; ++w) cases.push_back({"failed write", w, 0, 0});
  cases.push_back({"short last write", 0, counted.writes, 0});
  for (uint32_t s = 1; s <= counted.syncs; ++s) cases.push_back({"failed sync", 0, 0, s});
  for (const Case& c : cases) {
    zeq::platform::FileFaultPlan plan;
    plan.fail_write = c.fail_write;
    plan.short_write = c.short_write;
    plan.short_write_bytes = 100;
    plan.fail_sync = c.fail_sync;
    zeq::platform::file_fault_install(plan);
    // Every round uses the same target name. A file left by one round would make the next copy
    // fail because the target exists and not because of the fault, so the existence check below
    // has to hold each time.
    const int32_t r = zeq_db_copy_file(db, dir.file("copy.zeq").c_str());
    // The plan applies to the process and not to one handle, so it is cleared before anything else
    // touches a file.
    zeq::platform::file_fault_clear();
    EXPECT_LT(r, 0) << c.what << " " << c.fail_write << c.short_write << c.fail_sync;
    EXPECT_FALSE(exists(dir.file("copy.zeq"))) << c.what << " " << c.fail_write << c.short_write << c.fail_sync;
  }
  // A failed copy must not have changed the source, and the insert after it shows that the handle
  // can still commit.
  EXPECT_EQ(fingerprint(db, "person"), before);
  exec(db, "insert town [id: 8 name: \"Venlo\"]");
  zeq_close(db);
}

// The copy's writes in the order they were issued, each with its own bytes, so that any prefix of
// them can be replayed later.
struct WriteLog {
  struct Write {
    uint64_t offset;
    std::string bytes;
  };
  std::vector<Write> writes;
};

// Copies the bytes at once, because the caller's buffer needs to hold them only during this call.
// The file descriptor is ignored: just one copy runs while the observer is installed, so the whole
// log is taken as belonging to its target.
void log_write(void* observer, int, uint64_t offset, const void* bytes, uint64_t length) {
  static_cast<WriteLog*>(observer)->writes.push_back({offset, std::string(static_cast<const char*>(bytes), length)});
}

// A power cut after any of the copy's writes: what reached the disk by then
// is either the whole copy, once its last write went, or no database at all,
// never one that opens with pages missing.
TEST(DbCopyFile, ACutShortCopyNeverOpens) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 200);
  WriteLog log;
  zeq::platform::FileFaultPlan plan;
  plan.observer = &log;
  plan.before_write = &log_write;
  zeq::platform::file_fault_install(plan);
  ASSERT_EQ(zeq_db_copy_file(db, dir.file("copy.zeq").c_str()), 0) << zeq_last_error_message(db);
  zeq::platform::file_fault_clear();
  // Fewer writes would leave hardly any half-finished states to try.
  ASSERT_GE(log.writes.size(), 3u);
  // Runs from 0, an empty file, up to and including the full count, the finished copy. Each prefix
  // stands for a cut right after that many writes.
  for (size_t landed = 0; landed <= log.writes.size(); ++landed) {
    std::string image;
    for (size_t i = 0; i < landed; ++i) {
      const WriteLog::Write& w = log.writes[i];
      // Grows the image when a write ends past it, and a skipped range is filled with zero bytes
      // as a hole in a file would be. A first write of 100 bytes at offset 4096 gives 4196 bytes,
      // the first 4096 of them zero.
      if (image.size() < w.offset + w.bytes.size()) image.resize(w.offset + w.bytes.size());
      image.replace(w.offset, w.bytes.size(), w.bytes);
    }
    const std::string path = dir.file(("cut" + std::to_string(landed) + ".zeq").c_str());
    write_all(path, image);
    ZeqDb* cut = zeq_open_readonly(path.c_str());
    if (landed == log.writes.size()) {
      ASSERT_NE(cut, nullptr) << zeq_last_open_error();
      EXPECT_EQ(rows(cut, "from person sort [id asc]"), rows(db, "from person sort [id asc]"));
    } else {
      EXPECT_EQ(cut, nullptr) << "after " << landed << " of " << log.writes.size() << " writes";
      EXPECT_EQ(zeq_last_open_error(), 11101) << "not a database";
    }
    // Also reached with a null handle, for each image that was refused.
    zeq_close(cut);
  }
  zeq_close(db);
}

// A commit that grows the file, flips the header and stops there, as a
// writer does for the length of its second sync (or for good, when killed):
// the stamp still reads the old one. True when it stopped so.
bool stall_after_flip(ZeqDb* writer) {
  // The pads alone come to 3000 * 200 = 600,000 bytes, so the commit has to add pages to a file
  // that held a single small row.
  std::string insert = "insert t [";
  for (int i = 1; i <= 3000; ++i) insert += "[n: " + std::to_string(i) + " pad: \"" + std::string(200, 'y') + "\"]";
  insert += "]";
  zeq::platform::FileFaultPlan plan;
  // Lets the first sync through and fails the second, which puts the stop after the header flip
  // and before the stamp is settled.
  plan.fail_sync = 2;
  plan.sticky = true;
  zeq::platform::file_fault_install(plan);
  const int32_t r = zeq_dsl_exec(writer, insert.c_str(), static_cast<int32_t>(insert.size()));
  // Both parts are needed: a statement refused for another reason also returns a negative value,
  // but then the fault didn't trip and the state under test was never reached.
  const bool stalled = r < 0 && zeq::platform::file_fault_counters().tripped;
  // Cleared before returning, because this also runs inside a copy's callback and the fault would
  // otherwise hit the copy's own writes and syncs.
  zeq::platform::file_fault_clear();
  return stalled;
}

// Carries the writer into the callback and the outcome back out. stalled stays false unless the
// commit stopped at the wanted place, so the test can tell a real stall from a callback that
// didn't run.
struct StallAtStart {
  ZeqDb* writer = nullptr;
  int starts = 0;
  bool stalled = false;
};

// At the first attempt's start the copy has taken the header and the length.
int32_t stall_at_start(void* user, const char* stage, uint64_t done, uint64_t) {
  auto* c = static_cast<StallAtStart*>(user);
  if (std::strcmp(stage, "db_copy") != 0 || done != 0) return 1;
  // Stalls on the first attempt alone. If the copy starts again, it meets the file as the stalled
  // commit left it, with no further change under it.
  if (c->starts++ == 0) c->stalled = stall_after_flip(c->writer);
  return 1;
}

// The rows of t as a copy holds them: 1 (n 0) before the stalled commit,
// 3001 (n 0..3000) after it.
void expect_one_state(ZeqDb* copy, int64_t want) {
  const int64_t count = zeq_row_count(copy, "t");
  // A want of 0 accepts either state, for the case where the flip falls inside the copy. Any other
  // value demands that exact count.
  if (want != 0) {
    EXPECT_EQ(count, want);
  }
  // Any other count is a mix of two states. It ends the check here, before the expected list is
  // built from it.
  ASSERT_TRUE(count == 1 || count == 3001) << count;
  // The list is compared value by value, so a copy with the right count but a missing or repeated
  // row still fails. A count of 3001 expects [0] up to [3000].
  std::string expected = "\"rows\":[";
  for (int64_t n = 0; n < count; ++n) expected += (n > 0 ? ",[" : "[") + std::to_string(n) + "]";
  EXPECT_EQ(rows(copy, "from t sort [n asc] show [n]"), expected + "]");
}

// The stamp moves only after the flip, so a copy must not pair the length it
// read before a flip with the header it finds after it: the frames the new
// header names would be cut off. A flip met before the copy begins is the
// state the file names, and the copy holds it whole.
TEST(DbCopyFile, AFlipWithoutItsStampStillCopiesOneState) {
  for (const bool during : {true, false}) {
    SCOPED_TRACE(during ? "flip during the copy" : "flip before the copy");
    // A new folder for each round, so the second one starts without the first one's source and
    // copy.
    Folder dir;
    const std::string path = dir.file("a.zeq");
    ZeqDb* writer = zeq_create(path.c_str());
    ASSERT_NE(writer, nullptr);
    exec(writer, "table/create t [n: number pad: text]");
    exec(writer, "insert t [[n: 0 pad: \"x\"]]");
    ZeqDb* reader = zeq_open_readonly(path.c_str());
    ASSERT_NE(reader, nullptr);
    StallAtStart c{writer};
    if (during) {
      ASSERT_EQ(zeq_set_progress_callback(reader, &stall_at_start, &c), 0);
    } else {
      // No callback is set here: the commit has already stopped when the copy starts, so the new
      // state, 3001 rows, is the one correct answer.
      c.stalled = stall_after_flip(writer);
    }
    const int32_t r = zeq_db_copy_file(reader, dir.file("copy.zeq").c_str());
    // Checked before the copy's result, since a commit that went through or failed elsewhere would
    // make the rest of the round pass without testing anything.
    ASSERT_TRUE(c.stalled) << "the commit did not stop between its flip and its stamp";
    ASSERT_EQ(r, 0) << zeq_last_error_message(reader);
    zeq_close(writer);
    zeq_close(reader);

    ZeqDb* copy = zeq_open_readonly(dir.file("copy.zeq").c_str());
    ASSERT_NE(copy, nullptr) << zeq_last_open_error_message();
    expect_one_state(copy, during ? 0 : 3001);
    zeq_close(copy);
    // Written to, the copy settles the cut-off commit's mark and goes on.
    copy = zeq_open(dir.file("copy.zeq").c_str());
    ASSERT_NE(copy, nullptr) << zeq_last_open_error_message();
    exec(copy, "insert t [n: 5000 pad: \"z\"]");
    EXPECT_EQ(rows(copy, "from t where [n = 5000] show [n]"), "\"rows\":[[5000]]");
    zeq_close(copy);
  }
}

// A second process commits one row at a time while this one copies through
// a read-only handle: each copy that succeeds is one committed state (the
// rows 1..n, none missing), and one that cannot be made leaves no file.
TEST(DbCopyFile, ASecondProcessCommittingMeanwhile) {
  Folder dir;
  const std::string path = dir.file("a.zeq");
  {
    // The scope closes this handle before the fork, so the child doesn't inherit an open database
    // and each process opens its own.
    ZeqDb* db = zeq_create(path.c_str());
    ASSERT_NE(db, nullptr);
    exec(db, "table/create t [n: number pad: text]");
    std::string insert = "insert t [";
    // These rows have n 0, which sets them apart from the child's, numbered from 1. Their pads add
    // up to 800,000 bytes, giving each copy enough to read for commits to land meanwhile.
    for (int i = 1; i <= 4000; ++i) insert += "[n: 0 pad: \"" + std::string(200, 'x') + "\"]";
    exec(db, insert + "]");
    zeq_close(db);
  }
  // ready tells the parent that the child has the file open, and stop tells the child to finish.
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  // Makes the child's poll of stop return at once when no byte is waiting; a blocking read would
  // halt its commits after the first check. Setting it before the fork is enough, as both
  // processes share the open pipe.
  ASSERT_EQ(fcntl(stop[0], F_SETFL, O_NONBLOCK), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path. A normal return would run the destructor of dir
  // and delete the folder under the parent, and would go on into the remaining tests.
  if (child == 0) {
    ZeqDb* w = zeq_open(path.c_str());
    if (w == nullptr) _exit(2);
    (void)!write(ready[1], "x", 1);
    char byte = 0;
    // Commits one row per round until the stop byte arrives, and gives up after 5000 rows so that
    // the child ends even without one. Exit code 2 stands for a failed open and 3 for a failed
    // insert.
    for (int i = 1; i <= 5000 && read(stop[0], &byte, 1) != 1; ++i) {
      const std::string insert = "insert t [n: " + std::to_string(i) + "]";
      if (zeq_dsl_exec(w, insert.c_str(), static_cast<int32_t>(insert.size())) < 0) _exit(3);
    }
    zeq_close(w);
    _exit(0);
  }
  char byte = 0;
  // Waits until the child has opened the file, so the copies below don't start before there is a
  // writer.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ZeqDb* reader = zeq_open_readonly(path.c_str());
  ASSERT_NE(reader, nullptr);
  int made = 0, conflicts = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string target = dir.file(("copy" + std::to_string(i) + ".zeq").c_str());
    const int32_t r = zeq_db_copy_file(reader, target.c_str());
    // Commits at every attempt are a legitimate outcome here, so a conflict is counted and not
    // treated as a failure, provided it left no file. Any other error ends the test.
    if (r == -30005) {
      ++conflicts;
      EXPECT_FALSE(exists(target));
      continue;
    }
    ASSERT_EQ(r, 0) << zeq_last_error_message(reader);
    ++made;
    ZeqDb* copy = zeq_open_readonly(target.c_str());
    ASSERT_NE(copy, nullptr) << "copy " << i << ": " << zeq_last_open_error();
    const int64_t slots = zeq_row_count(copy, "t");
    // The rows beyond the 4000 prepared ones are the child's. As it commits 1, 2, 3 and so on in
    // turn, a count of 4003 means that exactly rows 1 to 3 must be found.
    const int64_t committed = slots - 4000;
    ASSERT_GE(committed, 0);
    std::string expected = "\"rows\":[";
    for (int64_t n = 1; n <= committed; ++n) expected += (n > 1 ? ",[" : "[") + std::to_string(n) + "]";
    EXPECT_EQ(rows(copy, "from t where [n > 0] sort [n asc] show [n]"), expected + "]") << "copy " << i;
    zeq_close(copy);
  }
  zeq_close(reader);
  // The child may already have finished its 5000 rows. The write still succeeds, because this
  // process keeps its own read end of the pipe open.
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  int status = 0;
  // Waits for the child to end before dir is removed, and its exit code brings back a failure that
  // gtest couldn't see in the other process.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // If all 20 copies had ended in a conflict, no copied state would have been checked.
  EXPECT_GT(made, 0) << conflicts << " conflicts";
}

// ---- Empty copies -----------------------------------------------------------------

std::string ddl(ZeqDb* db, const char* table) {
  char text[4096] = {};
  const int32_t n = zeq_table_ddl(db, table, text, static_cast<int32_t>(sizeof text));
  // A negative result becomes a text with its code, so a failed call shows up in the comparison's
  // message. Otherwise the string is cut to the returned length.
  return n < 0 ? "error " + std::to_string(n) : std::string(text, static_cast<size_t>(n));
}

void make_settings(ZeqDb* db) {
  // Runs first because visit links to town. visit then adds what the towns lack: a unique column,
  // an index and a defrag order, all of which an empty copy has to reproduce.
  make_towns(db, 50);
  exec(db,
       "table/create visit [day: date who: text unique [who] spot: text index [spot: equal] defrag [day desc] "
       "place_link: link town]");
  exec(db, "insert visit [day: 2024-05-01 who: \"a\" spot: \"x\" place_link: 1]");
  ASSERT_EQ(zeq_set_table_comment(db, "town", "where people live"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_set_table_color(db, "person", 2), 0) << zeq_last_error_message(db);
}

void expect_same_layout(ZeqDb* made, ZeqDb* source) {
  for (const char* table : {"town", "person", "visit"}) {
    EXPECT_EQ(ddl(made, table), ddl(source, table));
    // The counts must agree before the loop, which takes its bound from the source and uses each
    // column index on both databases.
    ASSERT_EQ(zeq_column_count(made, table), zeq_column_count(source, table)) << table;
    for (int32_t c = 0; c < zeq_column_count(source, table); ++c) {
      char a[80] = {}, b[80] = {};
      ASSERT_GE(zeq_get_column_name(made, table, c, a, static_cast<int32_t>(sizeof a)), 0);
      ASSERT_GE(zeq_get_column_name(source, table, c, b, static_cast<int32_t>(sizeof b)), 0);
      EXPECT_STREQ(a, b);
      // The type is looked up by an unsigned index and the flags by column name, hence the cast
      // beside the two names.
      const auto u = static_cast<uint32_t>(c);
      EXPECT_EQ(zeq_get_column_type(made, table, u), zeq_get_column_type(source, table, u)) << a;
      EXPECT_EQ(zeq_get_column_flags(made, table, a), zeq_get_column_flags(source, table, b)) << a;
    }
    EXPECT_EQ(zeq_get_id_mode(made, table), zeq_get_id_mode(source, table)) << table;
    // The source does hold rows in all three tables, so 0 here shows that the layout was taken and
    // the data left behind.
    EXPECT_EQ(zeq_row_count(made, table), 0) << table;
  }
  char comment[80] = {};
  ASSERT_GE(zeq_get_table_comment(made, "town", comment, static_cast<int32_t>(sizeof comment)), 0);
  EXPECT_STREQ(comment, "where people live");
  EXPECT_EQ(zeq_get_table_color(made, "person"), 2);
}

TEST(CreateEmptyLike, SameTablesNoRowsNoRegistry) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_settings(db);
  ZeqDb* empty = zeq_create_empty_like(db, dir.file("empty.zeq").c_str());
  ASSERT_NE(empty, nullptr) << zeq_last_error_message(db);
  expect_same_layout(empty, db);
  const std::set<std::string> names = table_names(empty);
  for (const char* r : kRegistry) EXPECT_EQ(names.count(r), 0u) << r;
  for (const char* kept : {"_queries", "_views", "_watches", "_history", "_reports"}) {
    EXPECT_EQ(names.count(kept), 1u) << kept;
  }
  // The links work in the new file, and it reopens from its path.
  exec(empty, "insert town [id: 1 name: \"Delft\"]");
  // The ids repeat ones from the source, which the new file has to accept as it holds no rows.
  // Person 5 is named \"p\" here and \"p5\" in the source, so the last query tells the two files
  // apart.
  exec(empty, "insert person [id: 5 name: \"p\" age: 3 town_link: 1]");
  zeq_close(empty);
  ZeqDb* again = zeq_open(dir.file("empty.zeq").c_str());
  ASSERT_NE(again, nullptr) << zeq_last_open_error();
  EXPECT_EQ(rows(again, "from town follow/back person.town_link show [id]"), "\"rows\":[[5]]");
  // Opening the file again must not add the registry tables that were left out.
  EXPECT_EQ(table_names(again), names);
  zeq_close(again);
  // The source is untouched.
  EXPECT_EQ(rows(db, "from person where [id = 5] show [name]"), "\"rows\":[[\"p5\"]]");
  zeq_close(db);
}

// A computed column's formula is kept in a system table's row: the empty
// copy and the archive carry it, so the column computes there as well.
TEST(CreateEmptyLike, ComputedColumnsKeepTheirFormulas) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  exec(db, "table/create t [name: text price: number qty: number total: number computed [price * qty]]");
  exec(db, "insert t [name: \"a\" price: 2 qty: 3]");
  using Make = ZeqDb* (*)(ZeqDb*, const char*);
  // The three makers share one signature, so one loop puts them all through the same checks.
  const Make makers[] = {&zeq_create_empty_like, &zeq_create_empty_like_with_auth, &zeq_create_archive};
  int n = 0;
  for (Make make : makers) {
    const std::string path = dir.file(("made" + std::to_string(n++) + ".zeq").c_str());
    ZeqDb* made = make(db, path.c_str());
    ASSERT_NE(made, nullptr) << zeq_last_error_message(db);
    char formula[64] = {};
    EXPECT_GT(zeq_computed_formula(made, "t", "total", formula, static_cast<int32_t>(sizeof formula)), 0) << path;
    EXPECT_EQ(zeq_row_count(made, "t"), 0);
    // Gives price and qty but no total, so the 20 read back must come from 4 * 5 computed in the
    // new file and not from a stored or copied value.
    exec(made, "insert t [name: \"b\" price: 4 qty: 5]");
    EXPECT_EQ(rows(made, "from t show [name total]"), "\"rows\":[[\"b\",20]]") << path;
    zeq_close(made);
  }
  zeq_close(db);
}

TEST(CreateEmptyLike, WithAuthKeepsTheRegistryOwnerOnly) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_settings(db);
  ZeqDb* made = zeq_create_empty_like_with_auth(db, dir.file("auth.zeq").c_str());
  ASSERT_NE(made, nullptr) << zeq_last_error_message(db);
  expect_same_layout(made, db);
  const std::set<std::string> names = table_names(made);
  // The full set of names must match, system tables included, unlike the plain empty copy, which
  // drops the registry ones.
  EXPECT_EQ(names, table_names(db));
  for (const char* r : kRegistry) EXPECT_EQ(zeq_row_count(made, r), 0) << r;
  EXPECT_EQ(mode_of(dir.file("auth.zeq")), 0600u);
  zeq_close(made);
  ZeqDb* plain = zeq_create_empty_like(db, dir.file("plain.zeq").c_str());
  ASSERT_NE(plain, nullptr);
  zeq_close(plain);
  zeq_close(db);
}

TEST(CreateEmptyLike, RefusalsRecordedOnTheSource) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 5);
  using Make = ZeqDb* (*)(ZeqDb*, const char*);
  const Make makers[] = {&zeq_create_empty_like, &zeq_create_empty_like_with_auth, &zeq_create_archive};
  const std::string taken = dir.file("taken");
  write_all(taken, "keep me");
  for (Make make : makers) {
    // A maker returns a null handle when it fails, so there is no new database to ask for the
    // reason; the code is read from the source handle instead.
    EXPECT_EQ(make(db, nullptr), nullptr);
    EXPECT_EQ(zeq_last_error(db), 10001);
    EXPECT_EQ(make(db, taken.c_str()), nullptr);
    EXPECT_EQ(zeq_last_error(db), 10003);
    EXPECT_EQ(read_all(taken), "keep me");
    EXPECT_EQ(make(db, dir.file("no/such/folder.zeq").c_str()), nullptr);
    EXPECT_EQ(zeq_last_error(db), 10010) << zeq_last_error_message(db);
    // With no source there is no handle to hold an error, so null is the whole answer. The folder
    // count below also shows that x.zeq wasn't created.
    EXPECT_EQ(make(nullptr, dir.file("x.zeq").c_str()), nullptr);
  }
  EXPECT_EQ(dir.entries(), 2) << "the source and the host's file only";
  // The source goes on working.
  exec(db, "insert town [id: 9 name: \"Edam\"]");
  zeq_close(db);
}

// ---- Archive databases -----------------------------------------------------------

TEST(CreateArchive, MarksTheOriginAndHoldsTheUserTables) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 30);
  // Taken before the archive is made, to give the id that the archive must name as its origin
  // while having a different one itself.
  ZeqDatabaseInfo source{};
  ASSERT_EQ(zeq_database_info(db, &source), 0);
  ZeqDb* archive = zeq_create_archive(db, dir.file("archive.zeq").c_str());
  ASSERT_NE(archive, nullptr) << zeq_last_error_message(db);
  ZeqDatabaseInfo info{};
  ASSERT_EQ(zeq_database_info(archive, &info), 0);
  EXPECT_EQ(info.archive, 1u);
  EXPECT_EQ(info.origin_file_id, source.file_id);
  EXPECT_NE(info.file_id, source.file_id);
  EXPECT_EQ(source.archive, 0u);
  const std::set<std::string> names = table_names(archive);
  EXPECT_EQ(names.count("town"), 1u);
  EXPECT_EQ(names.count("person"), 1u);
  EXPECT_EQ(names.count("_users"), 0u);
  EXPECT_EQ(zeq_row_count(archive, "person"), 0);

  // zeq_archive: its refusals leave the counters at 0.
  EXPECT_EQ(zeq_archive(db, "person", "2020-01-01", nullptr, "person", 0), -10001);
  EXPECT_EQ(zeq_archive(db, "person", "2020-01-01", db, "person", 0), -10001);
  EXPECT_EQ(zeq_archive(db, nullptr, "2020-01-01", archive, "person", 0), -10001);
  EXPECT_EQ(zeq_archive(db, "person", nullptr, archive, "person", 0), -10001);
  EXPECT_EQ(zeq_archive(db, "nobody", "2020-01-01", archive, "person", 0), -11301);
  EXPECT_EQ(zeq_archive(db, "person", "2020-01-01", archive, "nobody", 0), -11301);
  // The missing table is on the archive's side, and the error can be read from that handle too.
  EXPECT_EQ(zeq_last_error(archive), 11301);
  // Both tables exist here, but person was created without a defrag column, so there is nothing to
  // compare the cutoff date with.
  EXPECT_EQ(zeq_archive(db, "person", "2020-01-01", archive, "person", 0), -10001) << "no sort column";
  EXPECT_NE(std::string(zeq_last_error_message(db)).find("sort column"), std::string::npos);
  EXPECT_EQ(zeq_archive_pages_moved(db), 0u);
  EXPECT_EQ(zeq_archive_rows_moved(db), 0u);
  EXPECT_EQ(zeq_archive_junctions_deleted(db), 0u);
  EXPECT_EQ(zeq_archive_rows_moved(nullptr), 0u);
  EXPECT_EQ(zeq_row_count(archive, "person"), 0);
  EXPECT_EQ(zeq_row_count(db, "person"), 30);
  // With a date to go by, the old row moves.
  exec(db, "table/create visit [day: date who: text defrag [day asc]]");
  exec(db, "insert visit [day: 2024-05-01 who: \"a\"]");
  // The first archive was made before visit existed and has no such table, so a second one is
  // created to take its rows.
  zeq_close(archive);
  archive = zeq_create_archive(db, dir.file("archive2.zeq").c_str());
  ASSERT_NE(archive, nullptr) << zeq_last_error_message(db);
  EXPECT_EQ(ddl(archive, "visit"), ddl(db, "visit"));
  // The same call as the one that succeeds below except for its last argument; -1 is refused
  // before any row moves.
  EXPECT_EQ(zeq_archive(db, "visit", "2025-01-01", archive, "visit", -1), -10001);
  EXPECT_EQ(zeq_archive_rows_moved(db), 0u);
  EXPECT_EQ(zeq_row_count(db, "visit"), 1);
  // The row's day, 2024-05-01, lies before the cutoff, so it moves: the source goes from 1 row to
  // 0 and the archive from 0 to 1.
  EXPECT_EQ(zeq_archive(db, "visit", "2025-01-01", archive, "visit", 0), 0) << zeq_last_error_message(db);
  EXPECT_EQ(zeq_archive_pages_moved(db), 1u);
  EXPECT_EQ(zeq_row_count(db, "visit"), 0);
  EXPECT_EQ(zeq_row_count(archive, "visit"), 1);
  zeq_close(archive);

  // The marks are in the file.
  ZeqDb* reopened = zeq_open_readonly(dir.file("archive.zeq").c_str());
  ASSERT_NE(reopened, nullptr);
  ZeqDatabaseInfo again{};
  ASSERT_EQ(zeq_database_info(reopened, &again), 0);
  EXPECT_EQ(again.archive, 1u);
  EXPECT_EQ(again.origin_file_id, source.file_id);
  // The archive is open read-only and can't take rows, so the call is refused, with the error also
  // set on the handle that caused it.
  EXPECT_EQ(zeq_archive(db, "person", "2020-01-01", reopened, "person", 0), -20004);
  EXPECT_EQ(zeq_last_error(reopened), 20004);
  zeq_close(reopened);
  zeq_close(db);
}

// ---- Id reassignment ----------------------------------------------------------------

TEST(ReassignId, TheRowAndEveryLinkFollow) {
  Folder dir;
  ZeqDb* db = zeq_create(dir.file("a.zeq").c_str());
  ASSERT_NE(db, nullptr);
  make_towns(db, 9);
  // Town 2 is linked from people 1, 4 and 7. The answer is kept from before the change, so that
  // the same query on town 50 can be compared with it.
  const std::string back_before = rows(db, "from town where [id = 2] follow/back person.town_link show [id]");
  ASSERT_EQ(zeq_reassign_id(db, "town", 2, 50), 0) << zeq_last_error_message(db);
  EXPECT_EQ(rows(db, "from town where [id = 2]"), "\"rows\":[]");
  EXPECT_EQ(rows(db, "from town where [id = 50] show [name]"), "\"rows\":[[\"Gouda\"]]");
  EXPECT_EQ(rows(db, "from town where [id = 50] follow/back person.town_link show [id]"), back_before);
  EXPECT_EQ(rows(db, "from person where [id = 1] follow town_link show [id]"), "\"rows\":[[50]]");
  // The source side of a pair follows too.
  ASSERT_EQ(zeq_reassign_id(db, "person", 1, 100), 0) << zeq_last_error_message(db);
  EXPECT_EQ(rows(db, "from person where [id = 100] follow town_link show [id]"), "\"rows\":[[50]]");
  // Person 1 is now 100, so the sorted list changes from 1, 4, 7 to 4, 7, 100. An entry left under
  // the old id would show up here.
  EXPECT_EQ(rows(db, "from town where [id = 50] follow/back person.town_link sort [id asc] show [id]"),
            "\"rows\":[[4],[7],[100]]");

  struct Case {
    const char* table;
    uint64_t old_id, new_id;
    int32_t code;
  };
  // Each row breaks one rule: an unknown table, a new id that is already taken, an old id that
  // doesn't exist, an old id of 0, no table name, and a new id of 2^53, which is out of range.
  const Case cases[] = {
      {"nowhere", 1, 2, -11301}, {"town", 1, 3, -10003},  {"town", 77, 78, -10002},
      {"town", 0, 5, -10001},    {nullptr, 1, 2, -10001}, {"town", 1, uint64_t{1} << 53, -10001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zeq_reassign_id(db, c.table, c.old_id, c.new_id), c.code) << (c.table ? c.table : "null");
    EXPECT_EQ(zeq_last_error(db), -c.code);
  }
  // None of the refused calls may have changed anything: towns 1 and 3 are as they were, and 50 is
  // the former town 2.
  EXPECT_EQ(rows(db, "from town sort [id asc] show [id]"), "\"rows\":[[1],[3],[50]]");

  // Inside a batch it is the batch's: a rollback takes it back.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_EQ(zeq_reassign_id(db, "town", 3, 30), 0);
  ASSERT_EQ(zeq_rollback(db), 0);
  EXPECT_EQ(rows(db, "from town sort [id asc] show [id]"), "\"rows\":[[1],[3],[50]]");
  zeq_close(db);

  // Committed: another open sees it.
  ZeqDb* reader = zeq_open_readonly(dir.file("a.zeq").c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(rows(reader, "from person where [id = 100] follow town_link show [id]"), "\"rows\":[[50]]");
  // Town 1 exists and 60 is free, so the read-only handle is what makes this fail.
  EXPECT_EQ(zeq_reassign_id(reader, "town", 1, 60), -20004);
  EXPECT_EQ(zeq_last_error(reader), 20004);
  zeq_close(reader);
}

}  // namespace
