// table/extend under faults: every allocation refused, every write and every
// sync failed in turn, outside a batch and inside one. Each statement
// rewrites pages (a stored or computed column, an id that numbers the rows),
// adds a junction or registers a formula; after a fault the file holds the
// table as it was or the statement whole.
#include <gtest/gtest.h>

#include "body_faults_support.h"

namespace zeq::bodyfaults {
namespace {

const BodyDb& extend_db() {
  static const BodyDb db({
      "table/create tag [id: number label: text]",
      "table/create node [id: number name: text [unique] tag_link: link tag]",
      "table/create log [n: number note: text]",
      "table/create after [n: number]",
      "insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"] [id: 3 label: \"c\"]]",
      "insert node [[id: 1 name: \"n1\" tag_link: 1] [id: 2 name: \"n2\" tag_link: [1 2]] [id: 3 name: \"n3\"]]",
      "insert log [[n: 1 note: \"x\"] [n: 1] [n: 2 note: \"y\"] [n: 3]]",
      "delete log where [n = 3]",
  });
  return db;
}

class ExtendBodyFaults : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ExtendBodyFaults, EveryFaultInTurn) { all_faults(extend_db(), GetParam().statement, GetParam().result); }

INSTANTIATE_TEST_SUITE_P(
    Extend, ExtendBodyFaults,
    ::testing::Values(BodyCase{"StoredColumns", "table/extend node [score: number [decimals: 1] memo: text]", 0},
                      BodyCase{"Computed", "table/extend tag [twice: number computed [id * 2]]", 0},
                      BodyCase{"Link", "table/extend log [tag_link: link tag code: date]", 0},
                      BodyCase{"AutomaticId", "table/extend log [id: number [autoincrement]]", 0},
                      BodyCase{"IdSwitch", "table/extend node [id: number [autoincrement]]", 0},
                      BodyCase{"UniqueRefusedAfterTheRewrite", "table/extend log [m: number unique [n]]", -10003}),
    case_name);

}  // namespace
}  // namespace zeq::bodyfaults
