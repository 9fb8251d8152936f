// The log's pages stay within one 64 KiB frame whichever way its entries
// arrive: a logged statement's entry in the statement's batch, an entry added
// in a transaction of its own, many entries in one batch, and the entry of a
// logged table/fill, which is written straight into the file's pages. The
// entries still read back in order with their texts, on the writing handle
// and after a reopen, and a reopened log goes on appending within the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

struct PageRows {
  uint64_t rows = 0;
  uint64_t width = 0;
};

int32_t count_row(void* user, uint64_t, const uint8_t*, uint64_t length) {
  auto* page = static_cast<PageRows*>(user);
  page->rows += 1;
  page->width = length;
  return 0;
}

// Each page's rows and row width, page by page.
std::vector<PageRows> log_pages(ZeqDb* db) {
  std::vector<PageRows> pages;
  uint32_t total = 0;
  uint32_t next = 0;
  PageRows first;
  EXPECT_EQ(zeq_scan_table_paged(db, "_history", count_row, &first, 0, 1, &next, &total), 0);
  for (uint32_t p = 0; p < total; ++p) {
    PageRows page;
    EXPECT_EQ(zeq_scan_table_paged(db, "_history", count_row, &page, static_cast<int32_t>(p), 1, &next, nullptr), 0)
        << zeq_last_error_message(db);
    pages.push_back(page);
  }
  return pages;
}

std::vector<std::string> statements(ZeqDb* db) {
  std::vector<std::string> out;
  ZeqResult* r = zeq_dsl_open(db, "from _history sort [seq asc] show [seq statement]", -1);
  EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
  while (r != nullptr && zeq_result_next(r) == 1) {
    double seq = 0;
    int32_t state = 0;
    EXPECT_EQ(zeq_result_get_number(r, 0, &seq, &state), 0);
    std::string text(2048, '\0');
    const int32_t n = zeq_result_get_text(r, 1, text.data(), static_cast<int32_t>(text.size()), &state);
    out.push_back(std::to_string(static_cast<int64_t>(seq)) + "|" +
                  (state != 0 ? "<none>" : text.substr(0, n < 0 ? 0 : static_cast<size_t>(n))));
  }
  zeq_result_close(r);
  return out;
}

void expect_within_frames(ZeqDb* db, uint64_t entries, const char* where) {
  const std::vector<PageRows> pages = log_pages(db);
  uint64_t rows = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    rows += pages[p].rows;
    EXPECT_LE(64 + pages[p].rows * pages[p].width, 65536u) << where << ": page " << p << " of " << pages.size();
  }
  EXPECT_EQ(rows, entries) << where;
}

TEST(HistoryPages, EveryWayOfAppendingKeepsTheLogsPagesWithinOneFrame) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("pages.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  for (const char* text :
       {"table/create t [n: number s: text]", "table/create k [code: text]",
        "table/create u [code: text k_link: link k]", "insert k [code: \"a\"]", "insert u [code: \"a\"]"}) {
    ASSERT_GE(zeq_dsl_exec(db, text, -1), 0) << text << ": " << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_commit(db), 0);

  std::vector<std::string> expected;
  int64_t seq = 0;
  auto logged = [&](const std::string& text) {
    ZeqHistoryEntry e{};
    e.kind = "change";
    e.summary = "logged";
    ASSERT_GE(zeq_dsl_exec_logged(db, text.c_str(), -1, &e), 0) << text << ": " << zeq_last_error_message(db);
    expected.push_back(std::to_string(++seq) + "|" + text);
  };
  auto added = [&](const std::string& statement) {
    ZeqHistoryEntry e{};
    e.kind = "task";
    e.summary = "added";
    e.statement = statement.c_str();
    ASSERT_EQ(zeq_history_add(db, &e, "ok"), seq + 1) << zeq_last_error_message(db);
    expected.push_back(std::to_string(++seq) + "|" + statement);
  };
  // Short entries, then texts long enough to need wider pages, so that the
  // bound holds at more than one row width.
  const std::string wide(200, 'w');
  for (int i = 0; i < 420; ++i) {
    const std::string n = std::to_string(i);
    const std::string s = i < 300 ? n : wide + n;
    switch (i % 4) {
      case 0: logged("insert t [n: " + n + " s: \"" + s + "\"]"); break;
      case 1: added("added " + s); break;
      case 2: logged("table/fill u.k_link [by: code = code dry]"); break;
      default: {
        ASSERT_EQ(zeq_batch_begin(db), 0);
        for (int j = 0; j < 25; ++j) added("batch " + s + " " + std::to_string(j));
        ASSERT_EQ(zeq_dsl_exec(db, "insert t [n: 0]", -1), 1);
        ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
      }
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(statements(db), expected);
  expect_within_frames(db, expected.size(), "the writing handle");
  EXPECT_GT(log_pages(db).size(), expected.size() * 300 / 65536) << "the log's rows are not spread over small pages";
  zeq_close(db);

  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(statements(db), expected) << "a reopen";
  for (int i = 0; i < 200; ++i) logged("insert t [n: " + std::to_string(i) + "]");
  expect_within_frames(db, expected.size(), "after the reopen");
  EXPECT_EQ(statements(db), expected);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
