// The row-change calls under refused memory: a refusal while draining the
// chosen rows or grouping them by page is answered as 40002, never taken for
// a choice of no rows (the statement would report success and change
// nothing).
#include <gtest/gtest.h>

#include "core/memory.h"
#include "rows/row_change_calls.h"

namespace zeq {
namespace {

struct Counter {
  uint64_t next = 0;
};

bool three_rows(void* state, RowContext&, uint64_t* row) {
  auto* c = static_cast<Counter*>(state);
  if (c->next >= 3) return false;
  *row = c->next++;
  return true;
}

// Runs f with every allocation of more than a byte refused.
template <class F>
Status refused(F f) {
  const uint64_t saved = memory_budget().limit.load();
  set_memory_limit(memory_budget().in_use.load() + 1);
  const Status s = f();
  set_memory_limit(saved);
  return s;
}

TEST(RowChangeCalls, RefusedMemoryIsAFailureNotAnEmptyChoice) {
  Counter counter;
  RowStream stream;
  stream.state = &counter;
  stream.next = &three_rows;
  RowContext context{};
  uint64_t* ids = nullptr;
  uint32_t count = 7;
  EXPECT_EQ(refused([&] { return drain_row_ids(&stream, &context, &ids, &count); }).code, ErrorCode::out_of_memory);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(count, 0u);

  Database database;
  TableRowMap rowmap{};
  const uint64_t rows[2] = {0, 1};
  uint64_t changed = 9;
  EXPECT_EQ(refused([&] { return update_listed_rows(database, rowmap, 1, rows, 2, nullptr, 0, true, &changed); }).code,
            ErrorCode::out_of_memory);
  EXPECT_EQ(changed, 0u);
  uint64_t deleted = 9;
  EXPECT_EQ(refused([&] { return delete_grouped_rows(database, rowmap, 1, rows, 2, 0, &deleted); }).code,
            ErrorCode::out_of_memory);
  EXPECT_EQ(deleted, 0u);
}

}  // namespace
}  // namespace zeq
