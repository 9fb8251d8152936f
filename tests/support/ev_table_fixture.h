// A fresh database with one table ev [n: number amount: number note: text]
// for the sort differential tests: each test fills it its own way, then
// deletes rows between comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq::test {

class EvTableTest : public ::testing::Test {
 protected:
  void create_ev(const char* file) {
    path_ = dir_.file(file);
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(zeq_dsl_exec(db_, "table/create ev [n: number amount: number note: text]", -1), 0)
        << zeq_last_error_message(db_);
  }
  void TearDown() override {
    if (db_ != nullptr) zeq_close(db_);
  }

  void remove_where(ZeqExpr* condition) {
    uint64_t total = 0;
    ASSERT_EQ(zeq_delete_where(db_, zeq_expr_filter(zeq_expr_scan(db_, "ev"), condition), 0, &total), 0)
        << zeq_last_error_message(db_);
    EXPECT_GT(total, 0u);
  }

  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

}  // namespace zeq::test
