// Column-name legalising: one name at a time, the lists with their
// suffixes, reserved words and _link names, and a list of column specs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loader/frame/column_names.h"

namespace zeq {
namespace {

// Runs column names through the loader's renaming functions and compares the bytes left behind
// with expected ones. A single name is rewritten in place in a caller's buffer of known capacity,
// and the returned flag says whether it changed. Lists go through legalized, which gives each name
// its own buffer, passes an array of pointers and reads the buffers back. The spec test does the
// same to the name fields of ZeqColumnSpec records.
struct NameCase {
  const char* text;
  uint32_t position;
  const char* expected;
  bool rewritten;
};

TEST(LegalizeName, Table) {
  const NameCase cases[] = {
      {"\xd0\xa6\xd0\xb5\xd0\xbd\xd0\xb0 \xd0\xb7\xd0\xb0 \xd1\x88\xd1\x82.", 0, "tsena_za_sht", true},
      {"\xd0\x9e\xd0\xb1\xd1\x8a\xd1\x91\xd0\xbc", 0, "obyom", true},
      {"2023 Sales", 0, "c2023_Sales", true},
      {"", 4, "col5", true},
      {"%%", 0, "col1", true},
      {"first-name", 0, "first-name", false},
      {"first--name", 0, "first_name", true},
      {"name-", 0, "name", true},
      {"Price", 0, "Price", false},
      {"Unit Price", 0, "Unit_Price", true},
      {"_x", 0, "x", true},
      {"a\xf0\x9f\x98\x80"
       "b",
       0, "a_b", true},                                          // a four-byte character separates
      {"\xd0\xa9\xd1\x83\xd0\xba\xd0\xb0", 0, "shchuka", true},  // Щука
      {"\xd0\x81\xd0\xb6 \xd2\x90", 0, "yozh_g", true},          // Ёж Ґ
      {"\xe6\x97\xa5\xe6\x9c\xac", 2, "col3", true},             // another script only
  };
  // The position counts from zero but a made-up name from one, so an empty text at position 4
  // becomes col5.
  for (const NameCase& c : cases) {
    char buffer[65] = {};
    std::strcpy(buffer, c.text);
    EXPECT_EQ(legalize_name(buffer, sizeof buffer, c.position), c.rewritten) << c.text;
    EXPECT_STREQ(buffer, c.expected) << c.text;
  }
}

TEST(LegalizeName, LengthsAndCapacities) {
  std::string legal(100, 'a');
  std::vector<char> buffer(legal.begin(), legal.end());
  buffer.push_back(0);
  EXPECT_FALSE(legalize_name(buffer.data(), buffer.size(), 0));  // legal stays, whatever its length
  EXPECT_EQ(std::strlen(buffer.data()), 100u);

  std::string illegal(100, 'a');
  // One space makes the name illegal, and a rewritten name is cut to 64 bytes even though the
  // buffer holds 101.
  illegal[50] = ' ';
  buffer.assign(illegal.begin(), illegal.end());
  buffer.push_back(0);
  EXPECT_TRUE(legalize_name(buffer.data(), buffer.size(), 0));
  EXPECT_EQ(std::strlen(buffer.data()), 64u);

  std::string digits = "1" + std::string(80, 'x') + "!";
  buffer.assign(digits.begin(), digits.end());
  buffer.push_back(0);
  EXPECT_TRUE(legalize_name(buffer.data(), buffer.size(), 0));
  EXPECT_EQ(std::strlen(buffer.data()), 64u);  // "c" and 63 bytes
  EXPECT_EQ(buffer[0], 'c');

  // Seven characters and the NUL fill the eight bytes exactly; with a capacity of 7 below, the
  // call returns false and leaves the illegal name as it was.
  char small[8] = "x y z w";
  EXPECT_TRUE(legalize_name(small, sizeof small, 0));
  EXPECT_STREQ(small, "x_y_z_w");
  char seven[7] = "a b";
  EXPECT_FALSE(legalize_name(seven, sizeof seven, 0));
  EXPECT_STREQ(seven, "a b");
  EXPECT_FALSE(legalize_name(nullptr, 64, 0));
}

std::vector<std::string> legalized(std::vector<std::string> names) {
  std::vector<std::vector<char>> buffers;
  for (const std::string& n : names) {
    // The zero fill supplies the NUL, so a name passed here may have at most 64 bytes.
    std::vector<char> b(65, 0);
    std::memcpy(b.data(), n.data(), n.size());
    buffers.push_back(b);
  }
  std::vector<char*> pointers;
  for (auto& b : buffers) pointers.push_back(b.data());
  legalize_column_names(pointers.data(), static_cast<uint32_t>(pointers.size()), 65);
  std::vector<std::string> out;
  for (auto& b : buffers) out.emplace_back(b.data());
  return out;
}

TEST(LegalizeColumnNames, DuplicatesReservedWordsAndLinks) {
  EXPECT_EQ(legalized({"Price", "price"}), (std::vector<std::string>{"Price", "price_2"}));
  // The given a_2 keeps its name, so A passes over 2 and takes 3, and the second a takes 4.
  EXPECT_EQ(legalized({"a", "A", "a", "a_2"}), (std::vector<std::string>{"a", "A_3", "a_4", "a_2"}));
  // A name that was legal as given wins over one that had to be rewritten, even when it comes
  // later.
  EXPECT_EQ(legalized({"Unit Price", "unit_price"}), (std::vector<std::string>{"Unit_Price_2", "unit_price"}));
  EXPECT_EQ(legalized({"a b", "a-b c", "a_b"}), (std::vector<std::string>{"a_b_2", "a_b_c", "a_b"}));
  EXPECT_EQ(legalized({"from", "owner_link", "Owner Link"}),
            (std::vector<std::string>{"from_", "owner_link_", "Owner_Link_2"}));
  // from would become from_, which is taken, so it gets a second underscore.
  EXPECT_EQ(legalized({"from", "from_"}), (std::vector<std::string>{"from__", "from_"}));
  EXPECT_EQ(legalized({"x link", "y_LINK"}), (std::vector<std::string>{"x_link_", "y_LINK_"}));
}

TEST(DedupeSpecNames, OnlyIncludedSpecsTakePart) {
  ZeqColumnSpec specs[3] = {};
  std::strcpy(specs[0].name, "a b");
  specs[0].include = 1;
  std::strcpy(specs[1].name, "a_b");
  specs[1].include = 0;
  std::strcpy(specs[2].name, "x y");
  specs[2].include = 1;
  EXPECT_EQ(dedupe_spec_names(specs, 3), 2u);
  EXPECT_STREQ(specs[0].name, "a_b");  // the left-out spec does not count
  EXPECT_STREQ(specs[1].name, "a_b");
  EXPECT_STREQ(specs[2].name, "x_y");
}

TEST(NameHelpers, FoldedEqualityAndBoundedCopies) {
  EXPECT_TRUE(names_equal_folded("Unit Price", "unit_price"));
  EXPECT_FALSE(names_equal_folded("Unit", "units"));
  char out[4];
  // The capacity counts the NUL: 4 leaves room for abc, and 1 for the NUL alone.
  copy_bounded(sizeof out, out, "abcdef");
  EXPECT_STREQ(out, "abc");
  copy_bounded(1, out, "abc");
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace zeq
