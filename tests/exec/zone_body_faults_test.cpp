// database/zone set under faults: every allocation refused, every write and
// every sync failed in turn, outside a batch and inside one, in plain, keep
// and shift modes; a shift moves every datetime of both tables or none.
#include <gtest/gtest.h>

#include "body_faults_support.h"

namespace zeq::bodyfaults {
namespace {

std::vector<std::string> zone_tables() {
  return {"table/create log [n: number]", "table/create after [n: number]",
          "table/create ev [id: number at: datetime n: number]", "table/create ev2 [at: datetime/ms label: text]"};
}

// Datetimes in both tables, one none among them.
const BodyDb& dated_db() {
  static const BodyDb db([] {
    std::vector<std::string> s = zone_tables();
    s.push_back(
        "insert ev [[id: 1 at: 2024-01-02T03:04:05 n: 1] [id: 2 at: none n: 2] [id: 3 at: 1999-12-31T23:30:00 "
        "n: 3]]");
    s.push_back("insert ev2 [[at: 2024-06-01T12:00:00.250 label: \"a\"] [at: 2024-06-02T00:10:00 label: \"b\"]]");
    return s;
  }());
  return db;
}

// Rows whose datetimes are all none: any mode goes.
const BodyDb& undated_db() {
  static const BodyDb db([] {
    std::vector<std::string> s = zone_tables();
    s.push_back("insert ev [[id: 1 at: none n: 1] [id: 2 n: 2]]");
    return s;
  }());
  return db;
}

class ZoneBodyFaults : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ZoneBodyFaults, EveryFaultInTurn) {
  all_faults(GetParam().dated ? dated_db() : undated_db(), GetParam().statement, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Set, ZoneBodyFaults,
                         ::testing::Values(BodyCase{"PlainRefused", "database/zone \"+02:00\"",
                                                    -10001},  // over datetimes
                                           BodyCase{"Keep", "database/zone-keep \"+03:00\"", 0},
                                           BodyCase{"ShiftWest", "database/zone-shift \"-05:30\"", 0},
                                           BodyCase{"ShiftEast", "database/zone-shift \"+14:00\"", 0},
                                           BodyCase{"PlainUndated", "database/zone \"+02:00\"", 0, false},
                                           BodyCase{"ShiftUndated", "database/zone-shift \"+01:00\"", 0, false}),
                         case_name);

}  // namespace
}  // namespace zeq::bodyfaults
