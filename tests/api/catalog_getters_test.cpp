// The catalog getters over the parts of the catalog that no statement sets
// yet: categories (looked up by id, listed by position), a table's
// category, the file comment and the application id pair, placed into an
// open handle's schema and header copy as the property calls would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/export_frame.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

class CatalogGetters : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("cat.zeq");
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    ASSERT_GE(zeq_dsl_exec(db_, "table/create t [id: number name: text]", -1), 0) << zeq_last_error_message(db_);
  }
  void TearDown() override { zeq_close(db_); }

  DatabaseHandle& handle() { return *as_handle(db_); }

  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(CatalogGetters, CategoriesByIdAndByPosition) {
  Schema& schema = handle().database.schema;
  const std::string longest(48, 'k');
  Outcome<uint8_t> a = schema_add_category(&schema, "alpha", 5);
  Outcome<uint8_t> b = schema_add_category(&schema, longest.c_str(), longest.size());
  Outcome<uint8_t> c = schema_add_category(&schema, "gamma", 5);
  ASSERT_TRUE(a.status.ok() && b.status.ok() && c.status.ok());
  schema_find_category(schema, b.value)->sort_order = 700;
  // A hole in the ids: positions still run 0 .. count - 1, ids stay as given.
  ASSERT_TRUE(schema_delete_category(&schema, a.value).ok());
  schema_table_by_name(schema, "t")->category = c.value;

  EXPECT_EQ(zeq_category_count(db_), 2);
  EXPECT_EQ(zeq_get_category_id(db_, 0), b.value);
  EXPECT_EQ(zeq_get_category_id(db_, 1), c.value);
  EXPECT_EQ(zeq_get_category_id(db_, 2), -10001);
  EXPECT_EQ(zeq_get_category_id(db_, -1), -10001);

  char name[64];
  EXPECT_EQ(zeq_get_category_name(db_, c.value, name, sizeof name), 5);
  EXPECT_STREQ(name, "gamma");
  EXPECT_EQ(zeq_get_category_name(db_, b.value, name, 48), -10009);
  EXPECT_EQ(zeq_get_category_name(db_, b.value, name, 49), 48);
  EXPECT_EQ(std::string(name), longest);
  EXPECT_EQ(zeq_get_category_name(db_, a.value, name, sizeof name), -10002);  // deleted
  EXPECT_EQ(zeq_get_category_name(db_, 0, name, sizeof name), -10002);
  EXPECT_EQ(zeq_get_category_name(db_, 40, name, sizeof name), -10002);
  EXPECT_EQ(zeq_get_category_name(db_, c.value, nullptr, 8), -10001);
  EXPECT_EQ(zeq_get_category_sort_order(db_, b.value), 700);
  EXPECT_EQ(zeq_get_category_sort_order(db_, 0), -10002);
  EXPECT_EQ(zeq_get_table_category(db_, "t"), c.value);
}

TEST_F(CatalogGetters, FileCommentAndApplicationId) {
  FileHeader& header = handle().database.header;
  const std::string full(64, 'c');
  std::memcpy(header.comment_area, full.data(), full.size());
  header.application_id = 0xFFFFFFFEu;  // reads back as a signed -2
  header.application_value = 77;

  char text[80];
  EXPECT_EQ(zeq_get_file_comment(db_, text, 64), -10009);
  EXPECT_EQ(zeq_get_file_comment(db_, text, 65), 64);
  EXPECT_EQ(std::string(text), full);
  std::memset(header.comment_area, 0, 64);
  std::memcpy(header.comment_area, "notes", 5);
  EXPECT_EQ(zeq_get_file_comment(db_, text, sizeof text), 5);
  EXPECT_STREQ(text, "notes");

  int32_t id = 0;
  int32_t value = 0;
  EXPECT_EQ(zeq_get_application_id(db_, &id, &value), 0);
  EXPECT_EQ(id, -2);
  EXPECT_EQ(value, 77);
  value = 5;
  EXPECT_EQ(zeq_get_application_id(db_, &id, nullptr), 0);
  EXPECT_EQ(zeq_get_application_id(db_, nullptr, &value), 0);
  EXPECT_EQ(value, 77);
}

}  // namespace
}  // namespace zeq
