// Views, reports and routines under faults: every allocation refused, every
// write and every sync failed in turn, outside a batch and inside one, for
// create, drop and rename of each (a view with colour rules to carry along).
#include <gtest/gtest.h>

#include "body_faults_support.h"
#include "zeq.h"

namespace zeq::bodyfaults {
namespace {

// The starting database for the cases below, built on the first call and then shared by all three
// suites through one const reference. The expected results depend on its names: view_a, view_b,
// r1, r2, q1 and q2 are taken, while view_c, view_z, r3, r9, q3 and q9 must stay free.
const BodyDb& saved_db() {
  static const BodyDb db(
      {
          "table/create tag [id: number label: text]",
          "table/create log [n: number]",
          "table/create after [n: number]",
          "insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"]]",
          "view/create view_a [from tag where [id > 1]]",
          "view/create view_b [from tag]",
          "report/create r1 [title: \"Tags\" note: \"all of them\" body: \"from tag\"]",
          "report/create r2 [body: \"from view_a\"]",
          "routine/create q1 [kind: \"sql\" body: \"select 1\"]",
          "routine/create q2 [kind: \"zeq\" body: \"from tag\"]",
      },
      [](DatabaseHandle* h) {
        // The rules go on view_a because the Drop and Rename cases act on that view, so a fault
        // can also hit the work on its colour row.
        const std::string sheet = "red row: id = 2";
        ASSERT_EQ(zeq_colors_set_sheet(reinterpret_cast<ZeqDb*>(h), "view_a", sheet.data(),
                                       static_cast<int32_t>(sheet.size())),
                  0)
            << h->message;
      });
  return db;
}

// The fixture holds no state of its own; a case is just a name, a statement and the result
// expected of it.
class SavedBodyFaults : public ::testing::TestWithParam<BodyCase> {};

TEST_P(SavedBodyFaults, EveryFaultInTurn) { all_faults(saved_db(), GetParam().statement, GetParam().result); }

// The two Taken cases name views that saved_db already made, so the refusal path, ending in
// -10003, goes through the faults as well.
INSTANTIATE_TEST_SUITE_P(Views, SavedBodyFaults,
                         ::testing::Values(BodyCase{"Create", "view/create view_c [from tag where [label = \"a\"]]", 0},
                                           BodyCase{"CreateTaken", "view/create view_a [from tag]", -10003},
                                           BodyCase{"Drop", "view/drop view_a", 0},
                                           BodyCase{"Rename", "view/rename view_a view_z", 0},
                                           BodyCase{"RenameTaken", "view/rename view_a view_b", -10003}),
                         case_name);

// r1 is renamed once to the free r9 and once onto the existing r2, which must be refused.
INSTANTIATE_TEST_SUITE_P(Reports, SavedBodyFaults,
                         ::testing::Values(BodyCase{"Create", "report/create r3 [title: \"T\" body: \"from tag\"]", 0},
                                           BodyCase{"Drop", "report/drop r1", 0},
                                           BodyCase{"Rename", "report/rename r1 r9", 0},
                                           BodyCase{"RenameTaken", "report/rename r1 r2", -10003}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(
    Routines, SavedBodyFaults,
    ::testing::Values(BodyCase{"Create", "routine/create q3 [kind: \"sql\" body: \"select 2\"]", 0},
                      BodyCase{"Drop", "routine/drop q2", 0}, BodyCase{"Rename", "routine/rename q1 q9", 0}),
    case_name);

}  // namespace
}  // namespace zeq::bodyfaults
