// Power cuts over every commit shape: each shape's transaction runs on a copy
// of its base file until a chosen write or sync, after which nothing reaches
// the file (or runs to its end); then the power-cut model keeps only the
// synced state and a random subset of the unsynced writes, whole, dropped or
// torn at sector boundaries. Every reopen must land on exactly the state
// before or the state after, with sound pages, and the next commit must
// work. ZEQ_POWER_CUT_SEEDS sets the seeds per cut point (2 by default).
//
// Then two writers on one file, as two records in one process and as two
// processes, committing in turns and at once, with and without faults: every
// acknowledged commit is there afterwards, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/le_fields.h"
#include "db_test_support.h"
#include "platform/file.h"
#include "storage/power_cut.h"

namespace zeq {
namespace {

using dbtest::append_rows;
using dbtest::ScopedDatabase;
using dbtest::ScratchDir;
using dbtest::table_rows;

uint32_t seeds_per_point() {
  const char* text = std::getenv("ZEQ_POWER_CUT_SEEDS");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? static_cast<uint32_t>(n) : 2;
}

struct Fingerprint {
  std::vector<std::string> tables;
  std::vector<std::vector<std::vector<uint8_t>>> rows;
  uint32_t catalog_pages = 0;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint(Database& db) {
  Fingerprint out;
  out.catalog_pages = db.header.catalog_pages;
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const TableRecord& table = db.schema.tables[i];
    out.tables.emplace_back(table.name, strnlen(table.name, sizeof(table.name)));
    out.rows.push_back(table_rows(db, table.id));
  }
  return out;
}

void base_empty(const std::string& path) {
  ScopedDatabase db;
  ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
}

void base_forty_rows(const std::string& path) { dbtest::make_forty_row_base(path, 1); }

struct Shape {
  const char* name;
  void (*make_base)(const std::string& path);
  std::function<Status(Database&)> transaction;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"first commit", base_empty,
       [](Database& db) {
         if (dbtest::add_table(db, "t", {{"n", 1}, {"s", 6}}) == 0) return status_of(ErrorCode::invalid_argument);
         Status status = append_rows(db, "t", 5, 1);
         return status.ok() ? dbtest::commit_all(db, true) : status;
       }},
      {"append", base_forty_rows,
       [](Database& db) {
         Status status = append_rows(db, "t", 12, 900);
         return status.ok() ? dbtest::commit_all(db) : status;
       }},
      {"shadowed page", base_forty_rows,
       [](Database& db) {
         const uint16_t id = schema_table_by_name(db.schema, "t")->id;
         Status status = dbtest::rewrite_every(db, id, 9, 40, 700);
         return status.ok() ? dbtest::commit_all(db) : status;
       }},
      {"catalog growth", base_forty_rows,
       [](Database& db) {
         Status status = append_rows(db, "t", 1, 800);
         if (status.ok()) status = dbtest::grow_catalog(db, 4200);
         return status.ok() ? dbtest::commit_all(db) : status;
       }},
      {"schema change", base_forty_rows,
       [](Database& db) {
         if (dbtest::add_table(db, "u", {{"n", 1}, {"b", 14}}) == 0) return status_of(ErrorCode::invalid_argument);
         Status status = append_rows(db, "u", 4, 50);
         return status.ok() ? dbtest::commit_all(db, true) : status;
       }},
      {"page-0 settings", base_forty_rows,
       [](Database& db) {
         Status status = store_page_compression(db.file, db.header, false);
         if (status.ok()) status = append_rows(db, "t", 2, 600);
         return status.ok() ? dbtest::commit_all(db) : status;
       }},
  };
  return all;
}

using Known = dbtest::LearnedCommit<Fingerprint>;

Known learn(const ScratchDir& dir, const std::string& base, const Shape& shape) {
  return dbtest::learn_commit(base, dir.file("learn.zeq"), fingerprint, shape.transaction,
                              std::string(shape.name) + ": ");
}

// One cut: the plan stops the file at its fault (none: the transaction runs
// to its end), the model cuts with the seed. Answers whether the new state
// was seen.
bool run_cut(const ScratchDir& dir, const std::string& base, const Shape& shape, const Known& known,
             const platform::FileFaultPlan& plan, uint64_t seed, const std::string& what) {
  std::string path = dir.file("cut.zeq");
  std::filesystem::remove(path);
  std::filesystem::copy_file(base, path);
  {
    filetest::PowerCutModel model;
    {
      ScopedDatabase db;
      EXPECT_TRUE(open_database(path.c_str(), false, &*db).ok()) << what;
      model.install(plan);
      (void)shape.transaction(*db);
      model.uninstall();
    }
    model.cut(seed);
  }
  bool saw_after = false;
  {
    ScopedDatabase db;
    if (!dbtest::reopen_shows_one_state(db, path, known.before, known.after, fingerprint, what, &saw_after))
      return false;
    // The next commit works.
    EXPECT_NE(dbtest::add_table(*db, "next", {{"n", 1}}), 0) << what;
    EXPECT_TRUE(append_rows(*db, "next", 3, 5).ok()) << what;
    EXPECT_TRUE(dbtest::commit_all(*db, true).ok()) << what << ": " << thread_last_error().message;
  }
  ScopedDatabase reader;
  EXPECT_TRUE(open_database(path.c_str(), true, &*reader).ok()) << what;
  const TableRecord* next = schema_table_by_name(reader->schema, "next");
  EXPECT_NE(next, nullptr) << what;
  if (next != nullptr) {
    EXPECT_EQ(table_rows(*reader, next->id).size(), 3u) << what;
  }
  dbtest::expect_pages_sound(*reader);
  return saw_after;
}

TEST(PowerCut, EveryCommitShapeLandsOnOneCommittedVersion) {
  ScratchDir dir;
  const uint32_t seeds = seeds_per_point();
  for (const Shape& shape : shapes()) {
    std::string base = dir.file("base.zeq");
    std::filesystem::remove(base);
    shape.make_base(base);
    Known known = learn(dir, base, shape);
    ASSERT_GT(known.writes, 2u) << shape.name;
    uint32_t old_states = 0;
    uint32_t new_states = 0;
    auto point = [&](const platform::FileFaultPlan& plan, const std::string& where) {
      for (uint32_t s = 0; s < seeds; ++s) {
        bool after = run_cut(dir, base, shape, known, plan, 1000003u * s + known.writes,
                             std::string(shape.name) + ", " + where + ", seed " + std::to_string(s));
        (after ? new_states : old_states) += 1;
        if (::testing::Test::HasFailure()) return;
      }
    };
    for (uint32_t i = 1; i <= known.writes && !::testing::Test::HasFailure(); ++i) {
      platform::FileFaultPlan cut;
      cut.fail_write = i;
      cut.sticky = true;
      point(cut, "cut at write " + std::to_string(i));
    }
    for (uint32_t i = 1; i <= known.syncs && !::testing::Test::HasFailure(); ++i) {
      platform::FileFaultPlan cut;
      cut.fail_sync = i;
      cut.sticky = true;
      point(cut, "cut at sync " + std::to_string(i));
    }
    point(platform::FileFaultPlan{}, "cut after the commit returned");
    EXPECT_GT(old_states, 0u) << shape.name;
    EXPECT_GT(new_states, 0u) << shape.name;
    if (::testing::Test::HasFailure()) return;
  }
}

// ---- Two writers ------------------------------------------------------------------------

constexpr const char* kLogTable = "log";

// What one writer's commits leave: rows whose number cell is writer * 100000 + seq.
std::map<uint32_t, std::set<uint32_t>> committed_seqs(const std::string& path) {
  std::map<uint32_t, std::set<uint32_t>> out;
  ScopedDatabase db;
  EXPECT_TRUE(open_database(path.c_str(), true, &*db).ok());
  const TableRecord* table = schema_table_by_name(db->schema, kLogTable);
  if (table == nullptr) return out;
  for (const std::vector<uint8_t>& row : table_rows(*db, table->id)) {
    EXPECT_FALSE(row.empty());
    uint64_t value = dbtest::number_at(row, *table, 0);
    out[static_cast<uint32_t>(value / 100000)].insert(static_cast<uint32_t>(value % 100000));
  }
  dbtest::expect_pages_sound(*db);
  return out;
}

void make_log_file(const std::string& path) {
  ScopedDatabase db;
  ASSERT_TRUE(create_database(path.c_str(), &*db).ok());
  ASSERT_NE(dbtest::add_table(*db, kLogTable, {{"n", 1}}), 0);
  ASSERT_TRUE(dbtest::commit_all(*db, true).ok());
}

// One commit as a correct writer makes it: the writer byte first, the view
// reloaded when another writer committed since, then the writes and the
// commit under the byte. Two rows per commit, so that a half commit shows.
// Answers the commit's status; on any failure the record is reloaded.
Status commit_one(Database& db, const std::string& path, uint32_t writer, uint32_t seq) {
  for (int spin = 0; !try_lock_writer_byte(db.file); ++spin) {
    if (spin > 20000) return status_of(ErrorCode::lock_timeout);
    usleep(200);
  }
  Status status = check_view_current(db.file, db.header);
  if (status.code == ErrorCode::transaction_conflict) {
    unlock_writer_byte(db.file);
    status = reopen_database_record(db, path.c_str());
    if (!status.ok()) return status;
    return commit_one(db, path, writer, seq);
  }
  if (status.ok()) status = append_rows(db, kLogTable, 1, writer * 100000 + seq);
  if (status.ok()) status = append_rows(db, kLogTable, 1, writer * 100000 + seq + 50000);
  if (status.ok()) status = dbtest::commit_all(db);
  unlock_writer_byte(db.file);
  if (!status.ok()) {
    Status reopened = reopen_database_record(db, path.c_str());
    (void)reopened;
  }
  return status;
}

// Every acknowledged seq of every writer is there with its pair row, and
// nothing else but unacknowledged commits, whole.
void expect_acknowledged(const std::map<uint32_t, std::set<uint32_t>>& found,
                         const std::map<uint32_t, std::set<uint32_t>>& acknowledged) {
  for (const auto& [writer, seqs] : acknowledged) {
    auto it = found.find(writer);
    ASSERT_NE(it, found.end()) << "writer " << writer;
    for (uint32_t seq : seqs) {
      EXPECT_TRUE(it->second.count(seq)) << "writer " << writer << " lost commit " << seq;
    }
  }
  for (const auto& [writer, seqs] : found) {
    for (uint32_t seq : seqs) {
      const uint32_t pair = seq < 50000 ? seq + 50000 : seq - 50000;
      EXPECT_TRUE(seqs.count(pair)) << "half a commit of writer " << writer;
    }
  }
}

TEST(TwoWriters, TwoRecordsInOneProcessInTurnsAndAtOnce) {
  ScratchDir dir;
  for (bool at_once : {false, true}) {
    for (bool faults : {false, true}) {
      std::string path = dir.file(std::string("two-") + (at_once ? "once" : "turns") + (faults ? "-faults" : "") +
                                  ".zeq");
      make_log_file(path);
      std::map<uint32_t, std::set<uint32_t>> acknowledged;
      ScopedDatabase a;
      ScopedDatabase b;
      ASSERT_TRUE(open_database(path.c_str(), false, &*a).ok());
      ASSERT_TRUE(open_database(path.c_str(), false, &*b).ok());
      constexpr uint32_t kCommits = 12;
      if (!at_once) {
        for (uint32_t seq = 1; seq <= kCommits; ++seq) {
          if (faults && seq % 4 == 0) {
            platform::FileFaultPlan plan;
            plan.fail_write = 3 + seq % 5;
            platform::file_fault_install(plan);
          }
          if (commit_one(*a, path, 1, seq).ok()) acknowledged[1].insert(seq);
          platform::file_fault_clear();
          if (commit_one(*b, path, 2, seq).ok()) acknowledged[2].insert(seq);
        }
      } else {
        // The fault plan counts writes of the whole process: with two threads
        // it strikes whichever writes then.
        if (faults) {
          platform::FileFaultPlan plan;
          plan.fail_write = 40;
          platform::file_fault_install(plan);
        }
        std::map<uint32_t, std::set<uint32_t>> acked_a;
        std::map<uint32_t, std::set<uint32_t>> acked_b;
        std::thread ta([&] {
          for (uint32_t seq = 1; seq <= kCommits; ++seq) {
            if (commit_one(*a, path, 1, seq).ok()) acked_a[1].insert(seq);
          }
        });
        std::thread tb([&] {
          for (uint32_t seq = 1; seq <= kCommits; ++seq) {
            if (commit_one(*b, path, 2, seq).ok()) acked_b[2].insert(seq);
          }
        });
        ta.join();
        tb.join();
        platform::file_fault_clear();
        acknowledged = acked_a;
        acknowledged.insert(acked_b.begin(), acked_b.end());
      }
      EXPECT_GE(acknowledged[1].size() + acknowledged[2].size(), faults ? kCommits : 2 * kCommits);
      expect_acknowledged(committed_seqs(path), acknowledged);
    }
  }
}

// A commit whose flip stands but whose sync after it fails leaves the file
// naming the new catalog. Another writer whose view was loaded before must
// then be told its view is stale: otherwise its page writes land in frames
// the named catalog uses, and if it goes no further (refused, crashed) the
// file is left naming pages whose bytes are not the ones it recorded.
TEST(TwoWriters, FlipStandsAfterFailedSync) {
  ScratchDir dir;
  std::string path = dir.file("flip-stands.zeq");
  make_log_file(path);
  ScopedDatabase a;
  ScopedDatabase b;
  ASSERT_TRUE(open_database(path.c_str(), false, &*a).ok());
  ASSERT_TRUE(open_database(path.c_str(), false, &*b).ok());
  ASSERT_TRUE(commit_one(*a, path, 1, 1).ok());
  ASSERT_TRUE(commit_one(*a, path, 1, 2).ok());
  ASSERT_TRUE(commit_one(*b, path, 2, 1).ok());

  // a, reloaded to b's commit: its second sync, the one after the flip, fails.
  ASSERT_TRUE(reopen_database_record(*a, path.c_str()).ok());
  ASSERT_TRUE(check_view_current(a->file, a->header).ok());
  ASSERT_TRUE(append_rows(*a, kLogTable, 1, 100003).ok());
  ASSERT_TRUE(append_rows(*a, kLogTable, 1, 150003).ok());
  platform::FileFaultPlan plan;
  plan.fail_sync = 2;
  platform::file_fault_install(plan);
  Status failed = dbtest::commit_all(*a);
  platform::file_fault_clear();
  ASSERT_EQ(failed.code, ErrorCode::io_error);
  ASSERT_EQ(a->commit_track.phase, CommitPhase::failed_after_flip);

  // b still holds the view from before a's commit, current until then.
  ASSERT_TRUE(try_lock_writer_byte(b->file));
  Status view = check_view_current(b->file, b->header);
  if (view.ok()) {
    // A stale writer that writes its pages and then stops short of its commit.
    EXPECT_TRUE(append_rows(*b, kLogTable, 1, 200003).ok());
    EXPECT_TRUE(append_rows(*b, kLogTable, 1, 250003).ok());
  }
  unlock_writer_byte(b->file);
  EXPECT_EQ(view.code, ErrorCode::transaction_conflict);
  close_database(*b);
  ASSERT_TRUE(reopen_database_record(*a, path.c_str()).ok());

  // Whichever catalog the file names, its pages are whole, and writing goes on.
  std::map<uint32_t, std::set<uint32_t>> found = committed_seqs(path);
  EXPECT_EQ(found[1].count(1) + found[1].count(2) + found[2].count(1), 3u);
  EXPECT_FALSE(found[2].count(3));
  EXPECT_TRUE(commit_one(*a, path, 1, 4).ok());
  found = committed_seqs(path);
  EXPECT_TRUE(found[1].count(4));
  expect_acknowledged(found, {{1, {1, 2, 4}}, {2, {1}}});
}

TEST(TwoWriters, TwoProcessesAtOnce) {
  ScratchDir dir;
  for (bool faults : {false, true}) {
    std::string path = dir.file(faults ? "fork-faults.zeq" : "fork.zeq");
    make_log_file(path);
    constexpr uint32_t kCommits = 15;
    pid_t children[2] = {-1, -1};
    int pipes[2][2];
    for (uint32_t w = 0; w < 2; ++w) {
      ASSERT_EQ(pipe(pipes[w]), 0);
      children[w] = fork();
      ASSERT_GE(children[w], 0);
      if (children[w] == 0) {
        close(pipes[w][0]);
        Database db;
        if (!open_database(path.c_str(), false, &db).ok()) _exit(2);
        if (faults) {
          platform::FileFaultPlan plan;
          plan.fail_write = 20 + 7 * w;
          plan.fail_sync = 5 + w;
          platform::file_fault_install(plan);
        }
        for (uint32_t seq = 1; seq <= kCommits; ++seq) {
          uint8_t acked = commit_one(db, path, w + 1, seq).ok() ? 1 : 0;
          if (write(pipes[w][1], &acked, 1) != 1) _exit(3);
        }
        close_database(db);
        _exit(0);
      }
      close(pipes[w][1]);
    }
    std::map<uint32_t, std::set<uint32_t>> acknowledged;
    for (uint32_t w = 0; w < 2; ++w) {
      for (uint32_t seq = 1; seq <= kCommits; ++seq) {
        uint8_t acked = 0;
        ASSERT_EQ(read(pipes[w][0], &acked, 1), 1) << "writer " << w;
        if (acked != 0) acknowledged[w + 1].insert(seq);
      }
      close(pipes[w][0]);
      int status = 0;
      ASSERT_EQ(waitpid(children[w], &status, 0), children[w]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w;
    }
    EXPECT_GE(acknowledged[1].size() + acknowledged[2].size(), faults ? kCommits : 2 * kCommits);
    expect_acknowledged(committed_seqs(path), acknowledged);
  }
}

}  // namespace
}  // namespace zeq
