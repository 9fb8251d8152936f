// The ways an entry reaches _history, against a model of the log: appended
// into the statement's write batch, taking an old entry's place in the batch
// once the log is full, taking it in the file when the new texts are wider
// than the old entry's page holds, begun and finished inside one batch, left
// running while the turnover passes over it, and logged for a failed
// statement. The rows read the same on the writing handle, on a second
// handle and after a reopen, and the sequence goes on after the reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/file_test_support.h"
#include "support/host_rows.h"
#include "zeq.h"

namespace zeq {
namespace {

struct ModelEntry {
  int64_t seq = 0;
  std::string kind;
  std::string summary;
  std::string statement;
  std::string status;
  bool finished = true;
};

std::string line_of(const ModelEntry& e) {
  return std::to_string(e.seq) + "|" + e.kind + "|" + e.summary + "|" + e.statement + "|" + e.status + "|" +
         (e.finished ? "finished" : "open");
}

// The log's turnover: at capacity, row numbers (seq + t) mod m in turn, the
// first finished one replaced; with none, or below capacity, appended.
struct LogModel {
  uint32_t capacity = 0;
  std::vector<ModelEntry> rows;
  int64_t next = 1;

  int64_t add(ModelEntry e) {
    e.seq = next++;
    if (rows.size() >= capacity) {
      const size_t m = rows.size();
      for (size_t t = 0; t < m; ++t) {
        ModelEntry& at = rows[(static_cast<size_t>(e.seq) + t) % m];
        if (!at.finished) continue;
        at = e;
        return e.seq;
      }
    }
    rows.push_back(e);
    return e.seq;
  }
  void finish(int64_t seq, const std::string& status, const std::string& summary) {
    for (ModelEntry& e : rows) {
      if (e.seq != seq) continue;
      e.finished = true;
      e.status = status;
      if (!summary.empty()) e.summary = summary;
    }
  }
  std::vector<std::string> lines() const {
    std::vector<ModelEntry> sorted = rows;
    std::sort(sorted.begin(), sorted.end(), [](const ModelEntry& a, const ModelEntry& b) { return a.seq < b.seq; });
    std::vector<std::string> out;
    for (const ModelEntry& e : sorted) out.push_back(line_of(e));
    return out;
  }
};

std::vector<std::string> stored_lines(ZeqDb* db) {
  std::vector<std::string> out;
  ZeqResult* r = zeq_dsl_open(db, "from _history sort [seq asc] show [seq kind summary statement status finished_at]",
                              -1);
  EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
  while (r != nullptr && zeq_result_next(r) == 1) {
    ModelEntry e;
    double seq = 0;
    int32_t state = 0;
    EXPECT_EQ(zeq_result_get_number(r, 0, &seq, &state), 0);
    e.seq = static_cast<int64_t>(seq);
    std::string* texts[] = {&e.kind, &e.summary, &e.statement, &e.status};
    for (int32_t c = 1; c <= 5; ++c) {
      std::string text(2048, '\0');
      const int32_t n = zeq_result_get_text(r, c, text.data(), static_cast<int32_t>(text.size()), &state);
      if (c == 5) {
        e.finished = state == 0;
        continue;
      }
      *texts[c - 1] = state != 0 ? "<none>" : text.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
    }
    out.push_back(line_of(e));
  }
  zeq_result_close(r);
  return out;
}

using testing::count_rows;

class CapacityGuard {
 public:
  explicit CapacityGuard(uint64_t capacity) : saved_(zeq_history_set_capacity(capacity)) {}
  ~CapacityGuard() { zeq_history_set_capacity(static_cast<uint64_t>(saved_)); }

 private:
  int64_t saved_;
};

ZeqHistoryEntry entry_of(const char* kind, const char* summary) {
  ZeqHistoryEntry e{};
  e.actor = "test";
  e.kind = kind;
  e.summary = summary;
  return e;
}

TEST(HistoryPaths, EveryWayOfWritingAFullLogMatchesItsModel) {
  CapacityGuard capacity(4);
  filetest::ScratchDir dir;
  const std::string path = dir.file("p.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(zeq_dsl_exec(db, "table/create t [n: number s: text]", -1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_commit(db), 0);
  LogModel model;
  model.capacity = 4;
  int64_t rows_of_t = 0;

  auto logged = [&](const std::string& text, const char* summary) {
    const ZeqHistoryEntry e = entry_of("change", summary);
    ASSERT_EQ(zeq_dsl_exec_logged(db, text.c_str(), -1, &e), 1) << text << ": " << zeq_last_error_message(db);
    ++rows_of_t;
    model.add(ModelEntry{0, "change", summary, text, "ok", true});
    EXPECT_EQ(stored_lines(db), model.lines()) << text;
  };

  // Appended into each statement's batch until the log is full, then in the
  // place of the oldest finished entry.
  for (int i = 1; i <= 6; ++i) logged("insert t [n: " + std::to_string(i) + "]", "short");
  // A statement wider than its row's page holds: the old row is rewritten
  // in the file at the wider tier; the next wide one fits the batch's page.
  const std::string wide(300, 'w');
  logged("insert t [n: 7 s: \"" + wide + "\"]", "wide");
  logged("insert t [n: 8 s: \"" + wide + "x\"]", "wide again");

  // Begun, finished and joined by another entry in one batch.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ZeqHistoryEntry job = entry_of("task", "job");
  const int64_t job_seq = zeq_history_begin(db, &job);
  ASSERT_EQ(job_seq, model.add(ModelEntry{0, "task", "job", "<none>", "running", false}));
  ASSERT_EQ(zeq_dsl_exec(db, "insert t [n: 9]", -1), 1);
  ++rows_of_t;
  ZeqHistoryEntry note = entry_of("knowledge", "noted");
  ASSERT_EQ(zeq_history_add(db, &note, "ok"), model.add(ModelEntry{0, "knowledge", "noted", "<none>", "ok", true}));
  ASSERT_EQ(zeq_history_finish(db, job_seq, "ok", "job done", nullptr), 0) << zeq_last_error_message(db);
  model.finish(job_seq, "ok", "job done");
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  EXPECT_EQ(stored_lines(db), model.lines());

  // A running entry the turnover passes over, several times.
  ZeqHistoryEntry open = entry_of("task", "still running");
  ASSERT_EQ(zeq_history_begin(db, &open),
            model.add(ModelEntry{0, "task", "still running", "<none>", "running", false}));
  for (int i = 10; i <= 15; ++i) logged("insert t [n: " + std::to_string(i) + "]", "after");

  // A failed statement's entry, in a transaction of its own.
  ZeqHistoryEntry failing = entry_of("change", "bad");
  ASSERT_EQ(zeq_dsl_exec_logged(db, "insert nosuch [n: 1]", -1, &failing), -11301);
  model.add(ModelEntry{0, "error", "bad", "insert nosuch [n: 1]", "error", true});

  const std::vector<std::string> expected = model.lines();
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(stored_lines(db), expected) << "the writing handle";
  ZeqDb* second = zeq_open(path.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(stored_lines(second), expected) << "a second handle";
  zeq_close(second);
  zeq_close(db);

  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(stored_lines(db), expected) << "a reopen";
  EXPECT_EQ(count_rows(db, "from t"), rows_of_t);
  // The sequence goes on from the file's next id.
  logged("insert t [n: 16]", "reopened");
  EXPECT_EQ(stored_lines(db), model.lines());
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
