// Two handles on one file (whose locks conflict as two processes' do) take
// turns at commits of one new row and one old row deleted, across the row
// numbers where the table's map moves on to its second stored page: each
// commit must keep what the other handle committed since its own last one,
// whatever either kept from its own commits before.
#include <gtest/gtest.h>

#include <string>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

bool put_row(ZeqDb* db, uint64_t id) {
  return zeq_row_create(db, "events") == 0 && zeq_set_id(db, 0, id) == 0 &&
         zeq_set_number(db, 1, static_cast<double>(id % 97)) == 0 && zeq_insert_row(db) >= 0;
}

int32_t rows_matching(ZeqDb* db, const char* query) {
  std::string buffer(65536, '\0');
  return zeq_dsl_query_ascii(db, query, -1, buffer.data(), static_cast<int32_t>(buffer.size()));
}

TEST(AlternatingWriters, EachOneRowCommitKeepsTheRowsTheOtherHandleCommitted) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("alternate.zeq");
  constexpr uint64_t kLoaded = 37430;  // 18 rows short of the second stored row-map page
  constexpr uint64_t kTurns = 40;
  {
    ZeqDb* db = zeq_create(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_GE(zeq_dsl_exec(db, "table/create events [id: number n: number]", -1), 0) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_batch_begin(db), 0);
    for (uint64_t id = 1; id <= kLoaded; ++id) ASSERT_TRUE(put_row(db, id)) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
    zeq_close(db);
  }
  ZeqDb* first = zeq_open(path.c_str());
  ZeqDb* second = zeq_open(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (uint64_t turn = 0; turn < kTurns; ++turn) {
    // Each handle commits twice in a row now and then, so that it has
    // something of its own to keep when the other one writes next.
    ZeqDb* db = (turn / 3) % 2 == 0 ? first : second;
    ASSERT_EQ(zeq_batch_begin(db), 0) << "turn " << turn << ": " << zeq_last_error_message(db);
    ASSERT_TRUE(put_row(db, kLoaded + 1 + turn)) << "turn " << turn << ": " << zeq_last_error_message(db);
    // An old row goes too, each turn from a later data page: its page and
    // row-map entries lie apart from those the append and the other
    // handle's last delete moved.
    const std::string deleting = "delete events where [id = " + std::to_string(1 + 900 * turn) + "]";
    ASSERT_GE(zeq_dsl_exec(db, deleting.c_str(), -1), 0) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_commit(db), 0) << "turn " << turn << ": " << zeq_last_error_message(db);
  }
  zeq_close(first);
  zeq_close(second);

  ZeqDb* reader = zeq_open(path.c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(zeq_row_count(reader, "events"), static_cast<int64_t>(kLoaded + kTurns));
  EXPECT_EQ(rows_matching(reader, "from events where [id > 37430]"), static_cast<int32_t>(kTurns));
  for (uint64_t turn = 0; turn < kTurns; ++turn) {
    const std::string query = "from events where [id = " + std::to_string(1 + 900 * turn) + "]";
    EXPECT_EQ(rows_matching(reader, query.c_str()), 0) << "a row deleted at turn " << turn << " is back";
  }
  for (uint64_t id : {uint64_t{2}, kLoaded, kLoaded + 18, kLoaded + 19, kLoaded + kTurns}) {
    const std::string query = "from events where [id = " + std::to_string(id) + "]";
    EXPECT_EQ(rows_matching(reader, query.c_str()), 1) << "id " << id;
  }
  // Every row of the turns and those before them, each found through the
  // row map by its id, with its own cells.
  ZeqResult* rows = zeq_result_open_table_at(reader, "events", kLoaded - 200, 0);
  ASSERT_NE(rows, nullptr) << zeq_last_error_message(reader);
  uint64_t expected = kLoaded - 200 + 1;  // row numbers from 0, ids from 1
  while (zeq_result_next(rows) == 1) {
    uint64_t id = 0;
    double n = -1;
    int32_t state = 0;
    ASSERT_EQ(zeq_result_get_id(rows, 0, &id, &state), 0);
    ASSERT_EQ(zeq_result_get_number(rows, 1, &n, &state), 0);
    EXPECT_EQ(id, expected);
    EXPECT_EQ(n, static_cast<double>(expected % 97)) << "id " << id;
    ++expected;
  }
  EXPECT_EQ(expected, kLoaded + kTurns + 1) << "every row read";
  zeq_result_close(rows);
  zeq_close(reader);
}

}  // namespace
}  // namespace zeq
