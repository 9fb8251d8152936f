// Statements under a memory limit: each allocation refused in turn answers
// 40002 with the code recorded in the handle, never the engine-bug 90001 of a
// failure that recorded nothing, in and out of a batch.
#include <gtest/gtest.h>

#include <string>

#include "core/memory.h"
#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

int32_t run(ZeqDb* db, const std::string& text) {
  return dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(), static_cast<int32_t>(text.size()), nullptr,
                         0, 0);
}

TEST(StatementMemory, InsertsThatMeetRowsByIdRecordARefusal) {
  ScratchDir dir;
  const std::string path = dir.file("memory.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(run(db, "table/create people [id: number name: text]"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(run(db, "insert people [[id: 1 name: \"a\"] [id: 2 name: \"b\"] [id: 3]]"), 3)
      << zeq_last_error_message(db);
  const uint64_t saved = memory_budget().limit.load();
  for (const char* statement :
       {"insert/ignore-duplicates people [[id: 1] [id: 11]]", "insert/upsert people [[id: 2 name: \"c\"] [id: 12]]"}) {
    for (const bool batch : {false, true}) {
      int refusals = 0;
      for (uint64_t headroom = 0;; headroom += 4096) {
        ASSERT_LT(headroom, uint64_t{64} << 20) << statement;
        if (batch) {
          ASSERT_EQ(zeq_batch_begin(db), 0);
        }
        set_memory_limit(memory_budget().in_use.load() + headroom + 1);
        const int32_t r = run(db, statement);
        set_memory_limit(saved);
        const int32_t recorded = zeq_last_error(db);
        if (batch) {
          EXPECT_EQ(zeq_rollback(db), 0);
        } else if (r >= 0) {
          // Put the rows back for the next statement.
          ASSERT_GE(run(db, "delete people where [id > 10]"), 0) << zeq_last_error_message(db);
        }
        if (r >= 0) break;
        ++refusals;
        EXPECT_EQ(r, -40002) << statement << " batch " << batch << " headroom " << headroom << ": "
                             << zeq_last_error_message(db);
        EXPECT_EQ(recorded, 40002) << statement;
      }
      EXPECT_GT(refusals, 0) << statement;
    }
  }
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
