// Queries under one id, `where [id = N]`, against a model of the table:
// pages whose ids rise with their slots (found by halving), pages in
// falling order, rows deleted and ids given again, and an open batch that
// holds two rows of one id until its commit refuses them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "exec/statement_support.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;
using stmttest::run;

// The v of every row `where [id = id]` gives, in the order given.
std::vector<int64_t> values_of_id(ZeqDb* db, uint64_t id) {
  const std::string text = "from t where [id = " + std::to_string(id) + "] show [v]";
  ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
  EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
  std::vector<int64_t> out;
  if (r == nullptr) return out;
  while (zeq_result_next(r) == 1) {
    double v = 0;
    int32_t state = 0;
    EXPECT_EQ(zeq_result_get_number(r, 0, &v, &state), 0);
    out.push_back(static_cast<int64_t>(v));
  }
  zeq_result_close(r);
  return out;
}

// Rows wide enough that a page holds fewer than the candidates a scan collects.
std::string insert_text(const std::vector<std::pair<uint64_t, int64_t>>& rows) {
  const std::string note(150, 'n');
  std::string text = "insert t [";
  for (const auto& [id, v] : rows) {
    text += "[id: " + std::to_string(id) + " v: " + std::to_string(v) + " note: \"" + note + "\"] ";
  }
  return text + "]";
}

void expect_model(ZeqDb* db, const std::map<uint64_t, int64_t>& model, uint64_t top, const char* what) {
  for (uint64_t id = 0; id <= top + 1; id += (id < 50 || id + 50 > top ? 1 : 37)) {
    const auto found = model.find(id);
    const std::vector<int64_t> expected = found == model.end() ? std::vector<int64_t>{}
                                                               : std::vector<int64_t>{found->second};
    ASSERT_EQ(values_of_id(db, id), expected) << what << ": id " << id;
  }
}

TEST(IdLookups, OneIdAgainstAModelInEveryPageOrder) {
  ScratchDir dir;
  ZeqDb* db = zeq_create(dir.file("ids.zeq").c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(run(db, "table/create t [id: number v: number note: text]"), 0) << zeq_last_error_message(db);
  std::map<uint64_t, int64_t> model;
  constexpr uint64_t kRows = 12000;  // several pages
  std::vector<std::pair<uint64_t, int64_t>> rising;
  for (uint64_t id = 1; id <= kRows; ++id) rising.push_back({id, static_cast<int64_t>(id * 3)});
  ASSERT_GE(run(db, insert_text(rising)), 0) << zeq_last_error_message(db);
  for (const auto& [id, v] : rising) model[id] = v;
  expect_model(db, model, 2 * kRows, "rising");

  // Falling ids on the pages that follow: halving cannot serve them.
  std::vector<std::pair<uint64_t, int64_t>> falling;
  for (uint64_t id = 2 * kRows; id > kRows; --id) falling.push_back({id, -static_cast<int64_t>(id)});
  ASSERT_GE(run(db, insert_text(falling)), 0) << zeq_last_error_message(db);
  for (const auto& [id, v] : falling) model[id] = v;
  expect_model(db, model, 2 * kRows, "falling");

  // Deleted rows leave their slots; some ids come back in later slots.
  ASSERT_GE(run(db, "delete t where [id >= 100 and id <= 300]"), 0) << zeq_last_error_message(db);
  for (uint64_t id = 100; id <= 300; ++id) model.erase(id);
  std::vector<std::pair<uint64_t, int64_t>> again;
  for (uint64_t id = 150; id <= 160; ++id) again.push_back({id, 7000 + static_cast<int64_t>(id)});
  ASSERT_GE(run(db, insert_text(again)), 0) << zeq_last_error_message(db);
  for (const auto& [id, v] : again) model[id] = v;
  expect_model(db, model, 2 * kRows, "deleted and given again");
  for (uint64_t id : {100u, 149u, 150u, 155u, 161u, 300u}) {
    const auto found = model.find(id);
    EXPECT_EQ(values_of_id(db, id), found == model.end() ? std::vector<int64_t>{} : std::vector<int64_t>{found->second})
        << id;
  }

  // An open batch shows both rows of an id it holds twice; its commit refuses them.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_GE(run(db, insert_text({{7, 1}})), 0) << zeq_last_error_message(db);
  EXPECT_EQ(values_of_id(db, 7).size(), 2u);
  EXPECT_EQ(zeq_rollback(db), 0);
  // ... and so when both lie on one page: the table's last, where 160 came back.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_GE(run(db, insert_text({{160, 1}})), 0) << zeq_last_error_message(db);
  EXPECT_EQ(values_of_id(db, 160), (std::vector<int64_t>{7160, 1}));
  EXPECT_EQ(zeq_rollback(db), 0);
  EXPECT_EQ(values_of_id(db, 7), std::vector<int64_t>{21});
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
