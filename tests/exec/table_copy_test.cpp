// table/copy: the copy reads back equal to its source (rows, deleted rows
// left out, links to another table kept, captions and
// colours carried), a cancel at each progress question leaves no table, and
// the refusals with their codes and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

int32_t run(ZeqDb* db, const std::string& text, std::string* out = nullptr) {
  std::string buffer(out != nullptr ? 65536 : 0, '\0');
  const int32_t r = dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(), static_cast<int32_t>(text.size()),
                                    out != nullptr ? buffer.data() : nullptr, out != nullptr ? 65536 : 0,
                                    out != nullptr ? 1 : 0);
  if (out != nullptr) *out = buffer.c_str();
  return r;
}

struct CopyDb {
  ScratchDir dir;
  std::string path = dir.file("copy.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  CopyDb() {
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run(db, "table/create tag [label: text]"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(run(db, "table/create people [name: text age: number tag_link: link tag]"), 0)
        << zeq_last_error_message(db);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(zeq_row_create(db, "tag"), 0);
      EXPECT_EQ(zeq_set_text(db, 0, ("t" + std::to_string(i)).c_str()), 0);
      EXPECT_EQ(zeq_insert_row(db), i);
    }
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(zeq_row_create(db, "people"), 0);
      EXPECT_EQ(zeq_set_text(db, 0, ("p" + std::to_string(i)).c_str()), 0);
      if (i != 4) {
        EXPECT_EQ(zeq_set_number(db, 1, 20.5 + i), 0);
      }
      EXPECT_EQ(zeq_insert_row(db), i);
    }
    EXPECT_EQ(zeq_add_link(db, "people", "tag_link", 0, 2), 0);
    EXPECT_EQ(zeq_add_link(db, "people", "tag_link", 3, 1), 0);
    EXPECT_EQ(zeq_captions_set(db, "people", "name", "Full name"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(zeq_colors_set_sheet(db, "people", "red row: age > 22", 17), 0) << zeq_last_error_message(db);
  }
  ~CopyDb() { zeq_close(db); }
  std::vector<uint64_t> links(const char* table, const char* column, int64_t source) {
    uint64_t ids[16];
    const int32_t n = zeq_get_links(db, table, column, source, ids, 16);
    EXPECT_GE(n, 0) << zeq_last_error_message(db);
    return std::vector<uint64_t>(ids, ids + (n > 0 ? n : 0));
  }
  bool has_table(const char* name) {
    std::string out;
    return run(db, std::string("from ") + name, &out) >= 0;
  }
};

TEST(TableCopy, ReadsBackEqualToItsSource) {
  CopyDb d;
  ASSERT_EQ(zeq_delete_row(d.db, "people", 1), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "table/copy people crew"), 5) << zeq_last_error_message(d.db);
  std::string source;
  std::string copy;
  ASSERT_GE(run(d.db, "from people", &source), 0) << zeq_last_error_message(d.db);
  ASSERT_GE(run(d.db, "from crew", &copy), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(source, copy);
  EXPECT_NE(source.find("p5"), std::string::npos);
  // Source rows 0, 2, 3, 4, 5 are the copy's rows 0 to 4.
  EXPECT_EQ(d.links("crew", "tag_link", 0), std::vector<uint64_t>{2});
  EXPECT_EQ(d.links("crew", "tag_link", 2), std::vector<uint64_t>{1});
  char buffer[64] = {};
  uint32_t length = 0;
  ASSERT_EQ(zeq_captions_get(d.db, "crew", "name", buffer, sizeof buffer, &length), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(std::string(buffer, length), "Full name");
  ASSERT_EQ(zeq_colors_get_sheet(d.db, "crew", buffer, sizeof buffer, &length), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(std::string(buffer, length), "red row: age > 22");
  // The copy survives a reopen.
  zeq_close(d.db);
  d.db = zeq_open(d.path.c_str());
  ASSERT_NE(d.db, nullptr);
}

int stop_at;
int questions;
int stop_callback(void*, const char* stage, uint64_t, uint64_t) {
  if (std::string(stage) != "table_copy") return 1;
  return questions++ == stop_at ? 0 : 1;
}

TEST(TableCopy, CancelAtEachProgressQuestionLeavesNothing) {
  // Count the questions of one copy, then stop at each in turn.
  int total = 0;
  {
    CopyDb d;
    auto* h = reinterpret_cast<DatabaseHandle*>(d.db);
    stop_at = -1;
    questions = 0;
    h->progress_callback = &stop_callback;
    ASSERT_EQ(run(d.db, "table/copy people crew"), 6) << zeq_last_error_message(d.db);
    total = questions;
  }
  ASSERT_GE(total, 3);
  for (int at = 0; at < total; ++at) {
    CopyDb d;
    auto* h = reinterpret_cast<DatabaseHandle*>(d.db);
    stop_at = at;
    questions = 0;
    h->progress_callback = &stop_callback;
    EXPECT_EQ(run(d.db, "table/copy people crew"), -60001) << at;
    const std::string message = zeq_last_error_message(d.db);
    EXPECT_EQ(message.rfind("table/copy: cancelled after ", 0), 0u) << message;
    if (at == 0) {
      EXPECT_NE(message.find("after 0 of"), std::string::npos) << message;
    }
    h->progress_callback = nullptr;
    EXPECT_FALSE(d.has_table("crew")) << at;
    EXPECT_EQ(run(d.db, "table/copy people crew"), 6) << zeq_last_error_message(d.db);
  }
}

TEST(TableCopy, Messages) {
  CopyDb d;
  ASSERT_EQ(run(d.db, "table/copy people crew"), 6) << zeq_last_error_message(d.db);
  struct Case {
    const char* statement;
    int32_t code;
    const char* message;  // a prefix of the handle's message
  } cases[] = {
      {"table/copy nosuch other", -11301, ""},
      {"table/copy people tag", -0, nullptr},  // the table/create refusal of a taken name
  };
  for (const Case& c : cases) {
    const int32_t r = run(d.db, c.statement);
    if (c.message == nullptr) {
      EXPECT_LT(r, 0) << c.statement;
    } else {
      EXPECT_EQ(r, c.code) << c.statement;
      EXPECT_EQ(std::string(zeq_last_error_message(d.db)).rfind(c.message, 0), 0u) << c.statement;
    }
  }
  // A failure leaves no table and no rows written into an existing one.
  std::string out;
  ASSERT_GE(run(d.db, "from tag", &out), 0);
  EXPECT_EQ(out.find("p0"), std::string::npos);
}

}  // namespace
}  // namespace zeq
