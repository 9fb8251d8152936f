// table/fill through the boxed-text call, as a host makes it: a dry run
// reports and writes nothing, also on a read-only handle; a writing run
// commits its links on its own; the row report; the refusals of a read-only
// handle, an open batch and a name that does not resolve.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

constexpr const char* kSummary =
    "+---------+---------+-----------+-----------+-------+---------+--------+\n"
    "| scanned | matched | unmatched | ambiguous | empty | already | capped |\n"
    "+---------+---------+-----------+-----------+-------+---------+--------+\n"
    "| 3       | 1       | 1         | 1         | 0     | 0       | 0      |\n"
    "+---------+---------+-----------+-----------+-------+---------+--------+\n"
    "(1 row)\n";

struct Boxed {
  int32_t result;
  std::string text;
};

Boxed boxed(ZeqDb* db, const char* text) {
  char buffer[4096];
  std::memset(buffer, 'x', sizeof buffer);
  const int32_t r = zeq_dsl_query_ascii(db, text, -1, buffer, sizeof buffer);
  return {r, buffer};
}

// Rows of u that reach a row of t through the link.
int32_t linked(ZeqDb* db) { return boxed(db, "from u follow t_link").result; }

class TableFillCall : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("fill.zeq");
    ZeqDb* db = zeq_create(path_.c_str());
    ASSERT_NE(db, nullptr);
    const char* program[] = {
        "table/create t [code: text]",
        "table/create u [code: text t_link: link t]",
        "insert t [[code: \"a\"] [code: \"b\"] [code: \"b\"]]",
        "insert u [[code: \"a\"] [code: \"b\"] [code: \"c\"]]",
    };
    for (const char* text : program) ASSERT_GE(zeq_dsl_exec(db, text, -1), 0) << zeq_last_error_message(db);
    zeq_close(db);
  }

  filetest::ScratchDir dir_;
  std::string path_;
};

TEST_F(TableFillCall, DryRunReportsAndWritesNothing) {
  ZeqDb* db = zeq_open(path_.c_str());
  ASSERT_NE(db, nullptr);
  const Boxed dry = boxed(db, "table/fill u.t_link [by: code = code dry]");
  EXPECT_EQ(dry.result, 1) << zeq_last_error_message(db);
  EXPECT_EQ(dry.text, kSummary);
  EXPECT_EQ(linked(db), 0);
  // The row report lists the rows that got no link; the result counts them.
  const Boxed rows = boxed(db, "table/fill u.t_link [by: code = code dry rows]");
  EXPECT_EQ(rows.result, 2) << zeq_last_error_message(db);
  EXPECT_NE(rows.text.find("| b    | ambiguous"), std::string::npos) << rows.text;
  EXPECT_NE(rows.text.find("| c    | unmatched"), std::string::npos) << rows.text;
  EXPECT_EQ(linked(db), 0);
  zeq_close(db);
}

TEST_F(TableFillCall, WritingRunCommitsOnItsOwn) {
  ZeqDb* db = zeq_open(path_.c_str());
  ASSERT_NE(db, nullptr);
  const Boxed run = boxed(db, "table/fill u.t_link [by: code = code]");
  EXPECT_EQ(run.result, 1) << zeq_last_error_message(db);
  EXPECT_EQ(run.text, kSummary);
  EXPECT_EQ(linked(db), 1);
  // A second handle sees the links without any commit of the first.
  ZeqDb* other = zeq_open_readonly(path_.c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(linked(other), 1);
  zeq_close(other);
  // The handle writes on afterwards: the fill left no transaction open.
  EXPECT_EQ(zeq_dsl_exec(db, "insert t [code: \"c\"]", -1), 1) << zeq_last_error_message(db);
  zeq_close(db);
}

TEST_F(TableFillCall, ReadOnlyHandleRunsOnlyTheDryFill) {
  ZeqDb* db = zeq_open_readonly(path_.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(boxed(db, "table/fill u.t_link [by: code = code dry]").text, kSummary);
  const Boxed run = boxed(db, "table/fill u.t_link [by: code = code]");
  EXPECT_EQ(run.result, -20004);
  EXPECT_EQ(run.text, "error: read_only");
  EXPECT_STREQ(zeq_last_error_message(db),
               "handle is read-only (zeq_open_readonly): mutations, DDL and transactions are rejected; open the "
               "database with zeq_open to write");
  EXPECT_EQ(linked(db), 0);
  zeq_close(db);
}

TEST_F(TableFillCall, RefusalsLeaveTheDatabaseAsItWas) {
  ZeqDb* db = zeq_open(path_.c_str());
  ASSERT_NE(db, nullptr);
  const Boxed missing = boxed(db, "table/fill u.nope [by: code = code dry]");
  EXPECT_EQ(missing.result, -11302);
  EXPECT_EQ(missing.text, "error: column_not_found");
  EXPECT_EQ(std::string(zeq_last_error_message(db)).rfind("resolve error: column_not_found 'nope'", 0), 0u)
      << zeq_last_error_message(db);
  const Boxed trailing = boxed(db, "table/fill u.t_link [by: code = code]\nfrom t");
  EXPECT_EQ(trailing.result, -10001);
  EXPECT_EQ(linked(db), 0);
  // Inside a batch a writing fill is refused and the batch's rows stay.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_EQ(zeq_dsl_exec(db, "insert u [code: \"a\"]", -1), 1);
  EXPECT_EQ(boxed(db, "table/fill u.t_link [by: code = code]").result, -10001);
  EXPECT_EQ(boxed(db, "table/fill u.t_link [by: code = code dry]").result, 2) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  EXPECT_EQ(boxed(db, "from u").result, 4);
  EXPECT_EQ(linked(db), 0);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
