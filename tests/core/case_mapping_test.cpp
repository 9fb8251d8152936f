// The simple case-mapping tables: a few known mappings, the direct tables
// against the range search, and the committed table against a fresh run of
// its generator over the committed Unicode data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/case_mapping.h"

namespace zeq {
namespace {

TEST(CaseMapping, KnownMappings) {
  const struct {
    uint32_t cp, upper, lower;
  } cases[] = {
      {'a', 'A', 'a'},
      {'Z', 'Z', 'z'},
      {0xDF, 0xDF, 0xDF},  // ß has no simple upper case
      {0x250, 0x2C6F, 0x250},
      {0x2C6F, 0x2C6F, 0x250},
      {0x1C6, 0x1C4, 0x1C6},  // ǆ: upper Ǆ, not the title case
      {0x130, 0x130, 'i'},
      {0x17F, 'S', 0x17F},
      {0x3C2, 0x3A3, 0x3C2},  // final sigma
      {0x10400, 0x10400, 0x10428},
      {0x1E943, 0x1E921, 0x1E943},
      {0x10FFFF, 0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upper_case_of(c.cp), c.upper) << std::hex << c.cp;
    EXPECT_EQ(lower_case_of(c.cp), c.lower) << std::hex << c.cp;
  }
}

TEST(CaseMapping, DirectTablesAgreeWithTheRanges) {
  for (uint32_t cp = 0; cp < kCaseDirectLimit; ++cp) {
    EXPECT_EQ(upper_case_direct.to[cp], upper_case_search(cp)) << std::hex << cp;
    EXPECT_EQ(lower_case_direct.to[cp], lower_case_search(cp)) << std::hex << cp;
  }
}

TEST(CaseMapping, CommittedTableIsTheGeneratorsOutput) {
  const std::string root = ZEQ_TEST_DATA_DIR "/../..";
  const std::string fresh = ::testing::TempDir() + "/zeq_case_mapping_table.cpp";
  const std::string command = std::string(ZEQ_PYTHON) + " " + root + "/tools/gen_casemap.py " + root +
                              "/tools/data/casemapping-17.0.0.txt " + fresh + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string committed = read(root + "/src/core/case_mapping_table.cpp");
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(read(fresh), committed);
  std::remove(fresh.c_str());
}

}  // namespace
}  // namespace zeq
