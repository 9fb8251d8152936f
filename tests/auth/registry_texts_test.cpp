// The registry tables' built-in captions and colour sheets.
#include <gtest/gtest.h>

#include <string>

#include "systables/builtin_texts.h"

namespace zeq {
namespace {

// Table and column names match in either ASCII case, so "_USERS" with "IS_ROOT" finds "Root". A
// null column and an empty one both ask for the caption of the table itself. An unknown column
// gives null and does not fall back to the table's caption, and "is_roo" shows that the start of a
// name is not enough.
TEST(RegistryTexts, CaptionsMatchAsciiCaseOnly) {
  struct Case {
    const char* table;
    const char* column;
    const char* caption;  // null: none
  };
  const Case cases[] = {
      {"_USERS", "IS_ROOT", "Root"},
      {"_users", "", "Users"},
      {"_users", nullptr, "Users"},
      {"_users", "nope", nullptr},
      {"_users", "is_roo", nullptr},
      {"_credentials", "disabled", "Revoked"},
      {"_credentials", nullptr, "Signin methods"},
      {"_grants", "table_name", "Table"},
      {"_signins", "scope", "May"},
      {"_signins", "previous_hash", "Previous token (hash)"},
      {"_Groups", "Can_Create_Table", "May create tables"},
      {"_history", nullptr, nullptr},
      {"_nope", nullptr, nullptr},
      {"_usérs", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from a null pointer, so the trace shows a null column as
    // "(none)".
    SCOPED_TRACE(std::string(c.table) + "." + (c.column == nullptr ? "(none)" : c.column));
    const char* got = builtin_caption(c.table, c.column);
    if (c.caption == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.caption);
    }
  }
}

// "_GROUPS" and "_History" find their sheets in any ASCII case, while "_user" is only the start of
// a name and finds none. A table without a sheet must give a null text and a length of 0 together.
TEST(RegistryTexts, SheetsOfTheRegistryTablesAndHistory) {
  struct Case {
    const char* table;
    std::string sheet;  // empty: none
  };
  const Case cases[] = {
      {"_grants", "red row: suspended = true\nyellow row: can_schema = true or table_name = \"*\" or database = \"*\""},
      {"_users", "red row: disabled = true\nyellow row: is_root = true"},
      {"_credentials", "red row: disabled = true"},
      {"_GROUPS", "yellow row: can_create_table = true"},
      {"_signins", "red row: revoked = true or expires_at < today"},
      {"_History",
       "red row: status = \"error\"\nyellow row: status = \"refused\" or status = \"running\"\ngreen row: kind = "
       "\"restore\" and status = \"ok\""},
      {"_colors", ""},
      {"_user", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const BuiltinSheet sheet = builtin_color_sheet(c.table);
    if (c.sheet.empty()) {
      EXPECT_EQ(sheet.text, nullptr);
      EXPECT_EQ(sheet.length, 0u);
    } else {
      // This has to end the test on null, because the next line builds a std::string from the
      // pointer.
      ASSERT_NE(sheet.text, nullptr);
      EXPECT_EQ(std::string(sheet.text, sheet.length), c.sheet);
    }
  }
}

}  // namespace
}  // namespace zeq
