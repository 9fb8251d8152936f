// change and delete under faults: every allocation refused, every write and
// every sync failed in turn, outside a batch and inside one; plain changes,
// changes of link columns (one id, a list, none), change/all, and deletes in
// the three modes along a chain of links (tag <- node <- note), and a delete
// of every row of a table with automatic ids (which restarts them).
#include <gtest/gtest.h>

#include "body_faults_support.h"

namespace zeq::bodyfaults {
namespace {

const BodyDb& linked_db() {
  static const BodyDb db({
      "table/create tag [id: number label: text]",
      "table/create node [id: number name: text [unique] tag_link: link tag]",
      "table/create note [id: number body: text node_link: link node]",
      "table/create seq [id: number [autoincrement] v: text]",
      "table/create log [n: number]",
      "table/create after [n: number]",
      "insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"] [id: 3 label: \"c\"] [id: 4 label: \"d\"]]",
      "insert node [[id: 1 name: \"n1\" tag_link: 1] [id: 2 name: \"n2\" tag_link: [1 2]] [id: 3 name: \"n3\" "
      "tag_link: 2] [id: 4 name: \"n4\" tag_link: 3] [id: 5 name: \"n5\"]]",
      "insert seq [[v: \"a\"] [v: \"b\"] [v: \"c\"]]",
      "insert note [[id: 1 body: \"x\" node_link: 1] [id: 2 body: \"y\" node_link: [2 3]] [id: 3 body: \"z\" "
      "node_link: 4]]",
  });
  return db;
}

class RowBodyFaults : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RowBodyFaults, EveryFaultInTurn) { all_faults(linked_db(), GetParam().statement, GetParam().result); }

INSTANTIATE_TEST_SUITE_P(
    Change, RowBodyFaults,
    ::testing::Values(BodyCase{"Plain", "change node [name: \"x\"] where [id = 5]", 1},
                      BodyCase{"PlainThreeRows", "change tag [label: \"z\"] where [id < 4]", 3},
                      BodyCase{"UniqueClash", "change node [name: \"n1\"] where [id = 2]", -10003},  // a unique clash
                      BodyCase{"LinkOneId", "change node [tag_link: 4] where [id = 1]", 1},
                      BodyCase{"LinkList", "change node [tag_link: [3 4]] where [id <= 2]", 2},
                      BodyCase{"LinkNone", "change node [tag_link: none] where [id = 2]", 1},
                      BodyCase{"CellsAndLinks", "change node [name: \"m\" tag_link: [1 4]] where [id = 5]", 1},
                      BodyCase{"All", "change/all tag [label: \"all\"]", 4}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Delete, RowBodyFaults,
    ::testing::Values(BodyCase{"Restrict", "delete note where [id = 2]", 1},
                      BodyCase{"RestrictRefused", "delete tag where [id = 1]", -11502},  // restrict: node links to it
                      BodyCase{"RestrictUnlinked", "delete tag where [id = 4]", 1},
                      BodyCase{"Cascade", "delete/cascade tag where [id = 2]", 1},
                      BodyCase{"Detach", "delete/detach node where [id <= 2]", 2},
                      BodyCase{"All", "delete/all note", 3}, BodyCase{"AllRestartsIds", "delete/all seq", 3}),
    case_name);

}  // namespace
}  // namespace zeq::bodyfaults
