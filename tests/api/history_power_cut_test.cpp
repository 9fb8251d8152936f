// Power cuts under logged writes, through the exports: each shape runs on a
// copy of its base file until a chosen write or sync, after which nothing
// reaches the file (or runs to its end); then the power-cut model keeps the
// synced state and a random part of the unsynced writes, whole, dropped or
// torn at sector boundaries. A reopen must show the rows of t and of
// _history both as before or both as after, never a statement without its
// entry or an entry without its statement, and the next logged statement
// takes the next sequence number. One shape starts from a log whose last
// page is full, so that its entry goes to a page of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/file_test_support.h"
#include "storage/power_cut.h"
#include "zeq.h"

namespace zeq {
namespace {

std::vector<std::string> rows_of(ZeqDb* db, const char* text, int32_t columns) {
  std::vector<std::string> out;
  ZeqResult* r = zeq_dsl_open(db, text, -1);
  EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
  while (r != nullptr && zeq_result_next(r) == 1) {
    std::string row;
    for (int32_t c = 0; c < columns; ++c) {
      std::string cell(2048, '\0');
      int32_t state = 0;
      const int32_t n = zeq_result_get_text(r, c, cell.data(), static_cast<int32_t>(cell.size()), &state);
      row += state != 0 ? "<none>" : cell.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
      row += "|";
    }
    out.push_back(row);
  }
  zeq_result_close(r);
  return out;
}

// What a reopen holds: t's rows and the log's entries without their times.
std::vector<std::string> state_of(ZeqDb* db) {
  std::vector<std::string> out = rows_of(db, "from t sort [n asc] show [n]", 1);
  for (std::string& line : rows_of(db, "from _history sort [seq asc] show [seq kind summary statement status]", 5))
    out.push_back(std::move(line));
  for (std::string& line : rows_of(db, "from _history where [finished_at = none] sort [seq asc] show [seq]", 1))
    out.push_back("running " + line);
  return out;
}

int64_t top_seq(ZeqDb* db) {
  std::vector<std::string> seqs = rows_of(db, "from _history sort [seq desc] take 1 show [seq]", 1);
  return seqs.empty() ? 0 : std::stoll(seqs[0]);
}

ZeqHistoryEntry entry_of(const char* kind, const char* summary) {
  ZeqHistoryEntry e{};
  e.kind = kind;
  e.summary = summary;
  return e;
}

int64_t logged(ZeqDb* db, const std::string& text) {
  const ZeqHistoryEntry e = entry_of("change", "logged");
  return zeq_dsl_exec_logged(db, text.c_str(), -1, &e);
}

struct Shape {
  const char* name;
  uint32_t capacity;
  std::function<void(ZeqDb*)> run;
  bool on_full_page = false;  // run on the base whose last log page is full
};

const std::string kWide(300, 'w');

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"a logged insert into a log with room", 10000, [](ZeqDb* db) { (void)logged(db, "insert t [n: 100]"); }},
      {"a logged insert into a full log", 3, [](ZeqDb* db) { (void)logged(db, "insert t [n: 100]"); }},
      {"a logged insert wider than the full log's page", 3,
       [](ZeqDb* db) { (void)logged(db, "insert t [n: 100 s: \"" + kWide + "\"]"); }},
      {"an entry begun and finished in a batch with a row", 3,
       [](ZeqDb* db) {
         if (zeq_batch_begin(db) != 0) return;
         const ZeqHistoryEntry job = entry_of("task", "job");
         const int64_t seq = zeq_history_begin(db, &job);
         if (seq < 1 || zeq_dsl_exec(db, "insert t [n: 100]", -1) != 1 ||
             zeq_history_finish(db, seq, "ok", "job done", nullptr) != 0 || zeq_commit(db) != 0) {
           (void)zeq_rollback(db);
         }
       }},
      {"a logged insert whose entry opens a new log page", 10000,
       [](ZeqDb* db) { (void)logged(db, "insert t [n: 100]"); }, true},
  };
  return all;
}

// t and three logged inserts: a full log at capacity 3.
void make_base(const std::string& path) {
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(zeq_dsl_exec(db, "table/create t [n: number s: text]", -1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_commit(db), 0);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(logged(db, "insert t [n: " + std::to_string(i) + "]"), 1);
  zeq_close(db);
}

struct PageRows {
  uint64_t rows = 0;
  uint64_t width = 0;
};

int32_t note_row(void* user, uint64_t, const uint8_t*, uint64_t length) {
  auto* page = static_cast<PageRows*>(user);
  page->rows += 1;
  page->width = length;
  return 0;
}

// The rows and row width of each page of the log.
std::vector<PageRows> log_pages(ZeqDb* db) {
  uint32_t total = 0;
  uint32_t next = 0;
  PageRows first;
  EXPECT_EQ(zeq_scan_table_paged(db, "_history", note_row, &first, 0, 1, &next, &total), 0);
  std::vector<PageRows> pages(total);
  for (uint32_t p = 0; p < total; ++p) {
    EXPECT_EQ(zeq_scan_table_paged(db, "_history", note_row, &pages[p], static_cast<int32_t>(p), 1, &next, nullptr), 0)
        << zeq_last_error_message(db);
  }
  return pages;
}

bool every_page_full(const std::vector<PageRows>& pages) {
  for (const PageRows& p : pages) {
    if (p.width == 0 || 64 + (p.rows + 1) * p.width <= 262144) return false;
  }
  return !pages.empty();
}

// The base with entries added until every log page is full: the next entry
// must open a page of its own.
void make_full_page_base(const std::string& path) {
  make_base(path);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  const ZeqHistoryEntry e = entry_of("task", "filler");
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int i = 0; i < 2000 && !every_page_full(log_pages(db)); ++i) {
    if (zeq_history_add(db, &e, "ok") < 1) {
      ADD_FAILURE() << zeq_last_error_message(db);
      break;
    }
  }
  EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  EXPECT_TRUE(every_page_full(log_pages(db)));
  zeq_close(db);
}

std::vector<std::string> state_at(const std::string& path) {
  ZeqDb* db = zeq_open(path.c_str());
  EXPECT_NE(db, nullptr) << path;
  if (db == nullptr) return {};
  std::vector<std::string> state = state_of(db);
  zeq_close(db);
  return state;
}

// Runs the shape on a fresh copy of the base under the plan, then cuts. The
// model keeps a descriptor of every file written, and with it the locks of
// a descriptor the engine gave up after a failed commit: the gate timeout
// ends the wait for them.
void run_cut(const std::string& base, const std::string& path, const Shape& shape, const platform::FileFaultPlan& plan,
             uint64_t seed, platform::FileFaultCounters* seen) {
  std::filesystem::remove(path);
  std::filesystem::copy_file(base, path);
  filetest::PowerCutModel model;
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  model.install(plan);
  zeq_set_write_gate_timeout_ms(50);
  shape.run(db);
  zeq_set_write_gate_timeout_ms(0);
  if (seen != nullptr) *seen = platform::file_fault_counters();
  model.uninstall();
  zeq_close(db);
  model.cut(seed);
}

TEST(HistoryPowerCut, AStatementAndItsEntryLandTogether) {
  filetest::ScratchDir dir;
  const std::string open_base = dir.file("base.zeq");
  const std::string full_base = dir.file("full.zeq");
  const std::string path = dir.file("cut.zeq");
  const int64_t saved = zeq_history_set_capacity(10000);
  make_base(open_base);
  make_full_page_base(full_base);
  for (const Shape& shape : shapes()) {
    const std::string& base = shape.on_full_page ? full_base : open_base;
    zeq_history_set_capacity(shape.capacity);
    if (shape.on_full_page) {
      std::filesystem::remove(path);
      std::filesystem::copy_file(base, path);
      ZeqDb* db = zeq_open(path.c_str());
      ASSERT_NE(db, nullptr);
      const size_t pages = log_pages(db).size();
      ASSERT_EQ(logged(db, "insert t [n: 1]"), 1);
      EXPECT_EQ(log_pages(db).size(), pages + 1) << "the entry did not open a new page";
      zeq_close(db);
    }
    const std::vector<std::string> before = state_at(base);
    platform::FileFaultCounters learned;
    run_cut(base, path, shape, platform::FileFaultPlan{}, 1, &learned);
    const std::vector<std::string> after = state_at(path);
    ASSERT_NE(before, after) << shape.name;
    ASSERT_GT(learned.writes, 2u) << shape.name;

    uint32_t old_states = 0, new_states = 0;
    auto point = [&](const platform::FileFaultPlan& plan, const std::string& where, uint64_t seed) {
      run_cut(base, path, shape, plan, seed, nullptr);
      ZeqDb* db = zeq_open(path.c_str());
      ASSERT_NE(db, nullptr) << shape.name << ", " << where;
      const std::vector<std::string> state = state_of(db);
      const bool is_after = state == after;
      EXPECT_TRUE(is_after || state == before) << shape.name << ", " << where;
      (is_after ? new_states : old_states) += 1;
      const int64_t top = top_seq(db);
      ASSERT_EQ(logged(db, "insert t [n: 200]"), 1)
          << shape.name << ", " << where << ": " << zeq_last_error_message(db);
      EXPECT_EQ(top_seq(db), top + 1) << shape.name << ", " << where;
      zeq_close(db);
    };
    for (uint32_t i = 1; i <= learned.writes && !HasFailure(); ++i) {
      platform::FileFaultPlan cut;
      cut.fail_write = i;
      cut.sticky = true;
      point(cut, "cut at write " + std::to_string(i), 7919u * i);
    }
    for (uint32_t i = 1; i <= learned.syncs && !HasFailure(); ++i) {
      platform::FileFaultPlan cut;
      cut.fail_sync = i;
      cut.sticky = true;
      point(cut, "cut at sync " + std::to_string(i), 104729u * i);
    }
    point(platform::FileFaultPlan{}, "cut after the call returned", 3);
    EXPECT_GT(old_states, 0u) << shape.name;
    EXPECT_GT(new_states, 0u) << shape.name;
    if (HasFailure()) break;
  }
  zeq_history_set_capacity(static_cast<uint64_t>(saved));
}

}  // namespace
}  // namespace zeq
