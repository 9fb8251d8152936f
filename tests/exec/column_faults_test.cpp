// Dropping and renaming columns under faults: every allocation refused,
// every write and every sync failed in turn, outside a batch and inside one.
// A drop rewrites every page of a table and moves its row-map entries to the
// pages' new numbers; a rename moves caption, formula and index-mark rows.
// After each fault the file holds the state before or the statement whole.
#include <gtest/gtest.h>

#include "body_faults_support.h"
#include "zeq.h"

namespace zeq::bodyfaults {
namespace {

const BodyDb& column_db() {
  static const BodyDb db(
      {
          "table/create t [id: number [autoincrement] price: number note: text qty: number total: number computed "
          "[price * qty]]",
          "table/create log [n: number]",
          "table/create after [n: number]",
          "insert t [[price: 2 note: \"a\" qty: 3] [price: 4 note: \"b\" qty: 5] [price: 6 qty: 7]]",
          "delete t where [price = 4]",
          "index/create t [qty: equal]",
      },
      [](DatabaseHandle* h) {
        auto* api = reinterpret_cast<ZeqDb*>(h);
        ASSERT_EQ(zeq_captions_set(api, "t", "qty", "Quantity"), 0) << h->message;
        ASSERT_EQ(zeq_captions_set(api, "t", "note", "Note"), 0) << h->message;
      });
  return db;
}

class ColumnFaults : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ColumnFaults, EveryFaultInTurn) { all_faults(column_db(), GetParam().statement, GetParam().result); }

INSTANTIATE_TEST_SUITE_P(Columns, ColumnFaults,
                         ::testing::Values(BodyCase{"DropMiddle", "table/remove t [note]", 0},
                                           BodyCase{"DropWithFormula", "table/remove t [qty total]", 0},
                                           BodyCase{"DropRead", "table/remove t [qty]", -10007},
                                           BodyCase{"Rename", "table/rename t.qty t.quantity", 0}),
                         case_name);

}  // namespace
}  // namespace zeq::bodyfaults
