// A one-key sort under a show of plain columns hands its rows out as narrow
// copies of their cells, which the cursor, the printed table and the JSON
// document read off the copy instead of the row's page. Over every column
// type (with empty and none cells, ties, -0, an id column, texts long and
// short), every key kind (words, and a text key that sends the copies back
// to whole rows midway), held in memory and spilled, each of the three
// readers must answer cell for cell what the row path answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/sort_runs.h"
#include "query/stage_rows.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq::test {
namespace {

struct Knobs {
  Knobs(uint32_t copy_pages, uint64_t run_bytes) {
    set_row_copy_page_threshold(copy_pages);
    set_sort_run_bytes(run_bytes);
  }
  ~Knobs() {
    set_row_copy_page_threshold(0);
    set_sort_run_bytes(0);
  }
};

class SortCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("copies.zeq");
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    // kinds: long texts on some pages give their text cells other widths,
    // so the copies give way to whole rows midway; flat: they never do.
    for (const char* table : {"kinds", "flat"}) {
      const std::string create = std::string("table/create ") + table +
                                 " [id: number n: number [decimals: 2] t: text b: bool d: date tm: time "
                                 "dt: datetime ms: datetime/ms p: geo-point raw: blob]";
      ASSERT_EQ(zeq_dsl_exec(db_, create.c_str(), -1), 0) << zeq_last_error_message(db_);
      std::string text = std::string("insert ") + table + " [";
      for (int i = 0; i < 900; ++i) text += row(i, table[0] == 'k');
      text += "]";
      ASSERT_EQ(zeq_dsl_exec(db_, text.c_str(), -1), 900) << zeq_last_error_message(db_);
    }
  }
  void TearDown() override {
    if (db_ != nullptr) zeq_close(db_);
  }

  // Row i: ties in every key, some cells left empty, -0 and long texts.
  static std::string row(int i, bool long_texts) {
    std::string r = "[id: " + std::to_string(1000 - i);
    if (i % 7 != 0) r += " n: " + std::string(i % 5 == 1 ? "-0" : std::to_string((i * 37) % 41 - 20) + ".5");
    if (i % 6 != 0) {
      const bool long_text = long_texts && i % 11 == 0 && i > 450;
      r += " t: \"" + (long_text ? std::string(300 + i % 9, 'w') : "t" + std::to_string((i * 13) % 17)) + "\"";
    }
    if (i % 5 != 0) r += std::string(" b: ") + (i % 3 == 0 ? "true" : "false");
    if (i % 4 != 0) r += " d: 2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
    if (i % 8 != 0) r += " tm: 0" + std::to_string(i % 10) + ":3" + std::to_string(i % 7) + ":00";
    if (i % 9 != 0) r += " dt: 2023-1" + std::to_string(i % 3) + "-0" + std::to_string(1 + i % 9) + "T10:00:00Z";
    if (i % 10 != 0) r += " ms: 2024-03-01T09:30:0" + std::to_string(i % 10) + "." + std::to_string(100 + i % 13);
    if (i % 3 != 0) r += " p: [5" + std::to_string(i % 10) + ".01, 4.3" + std::to_string(i % 10) + "]";
    if (i % 2 != 0) r += " raw: x\"00" + std::string(i % 4 == 1 ? "ff" : "0a") + "\"";
    return r + "]";
  }

  // Every cell of every row through the cursor: state, kind and text.
  std::vector<std::string> cursor_rows(const std::string& text) {
    std::vector<std::string> out;
    ZeqResult* r = zeq_dsl_open(db_, text.c_str(), -1);
    EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(db_);
    if (r == nullptr) return out;
    const int32_t columns = zeq_result_column_count(r);
    std::vector<char> cell(4096);
    int32_t step = 0;
    while ((step = zeq_result_next(r)) == 1) {
      std::string line;
      for (int32_t c = 0; c < columns; ++c) {
        int32_t state = 0;
        const int32_t kind = zeq_result_value_kind(r, c, &state);
        const int32_t n = zeq_result_get_text(r, c, cell.data(), static_cast<int32_t>(cell.size()), &state);
        line += std::to_string(state) + ":" + std::to_string(kind) + ":" +
                std::string(cell.data(), n > 0 ? static_cast<size_t>(n) : 0) + "|";
      }
      out.push_back(std::move(line));
    }
    EXPECT_EQ(step, 0) << text << ": " << zeq_last_error_message(db_);
    zeq_result_close(r);
    return out;
  }

  std::string ascii(const std::string& text) {
    std::vector<char> buffer(1 << 22);
    const int32_t n = zeq_dsl_query_ascii(db_, text.c_str(), -1, buffer.data(), static_cast<int32_t>(buffer.size()));
    EXPECT_GE(n, 0) << text << ": " << zeq_last_error_message(db_);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
  }

  std::string json(const std::string& text) {
    std::vector<char> buffer(1 << 22);
    const int64_t n = zeq_dsl_query_json(db_, text.c_str(), -1, 0, 0, buffer.data(), 1u << 22);
    EXPECT_GE(n, 0) << text << ": " << zeq_last_error_message(db_);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
  }

  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(SortCopiesTest, CopiedCellsReadAsTheRowPathReadsThem) {
  const char* const keys[] = {"n asc",   "n desc", "id asc",  "b desc", "d asc",
                              "tm desc", "dt asc", "ms desc", "t asc",  "exact(t) desc"};
  const char* const shows[] = {"[id n t b d tm dt ms p raw]", "[ms id]", "[t]", "[n again: n dt]"};
  for (const char* table : {"flat", "kinds"}) {
    for (const char* key : keys) {
      for (const char* show : shows) {
        const std::string text = std::string("from ") + table + " sort [" + key + "] show " + show;
        ASSERT_EQ(zeq_set_column_path(db_, 0), 0);
        const std::vector<std::string> rows = cursor_rows(text);
        const std::string printed = ascii(text);
        const std::string document = json(text);
        ASSERT_EQ(rows.size(), 900u) << text;
        ASSERT_EQ(zeq_set_column_path(db_, 1), 0);
        for (const uint64_t run : {uint64_t{0}, uint64_t{1}, uint64_t{8} << 10}) {
          Knobs copies(1, run);
          const std::string what = text + ", runs of " + std::to_string(run) + " bytes";
          EXPECT_EQ(cursor_rows(text), rows) << what;
          EXPECT_EQ(ascii(text), printed) << what;
          EXPECT_EQ(json(text), document) << what;
        }
      }
    }
  }
}

// A cursor that reads a row's cells after the sort moved past it, and a
// spool replayed after the run ended, find the rows on their pages.
TEST_F(SortCopiesTest, SpooledRowsReadAsTheirRows) {
  const std::string text = "from flat sort [dt desc] show [id t ms]";
  ASSERT_EQ(zeq_set_column_path(db_, 0), 0);
  const std::vector<std::string> rows = cursor_rows(text);
  ASSERT_EQ(zeq_set_column_path(db_, 1), 0);
  Knobs copies(1, 0);
  ZeqResult* r = zeq_result_open_spool(db_, text.c_str(), -1);
  ASSERT_NE(r, nullptr) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_result_spool_count(r), 900);
  std::vector<char> cell(4096);
  for (const int64_t at : {int64_t{899}, int64_t{0}, int64_t{450}}) {
    ASSERT_EQ(zeq_result_spool_seek(r, at), 0);
    ASSERT_EQ(zeq_result_next(r), 1);
    std::string line;
    for (int32_t c = 0; c < 3; ++c) {
      int32_t state = 0;
      const int32_t kind = zeq_result_value_kind(r, c, &state);
      const int32_t n = zeq_result_get_text(r, c, cell.data(), static_cast<int32_t>(cell.size()), &state);
      line += std::to_string(state) + ":" + std::to_string(kind) + ":" +
              std::string(cell.data(), n > 0 ? static_cast<size_t>(n) : 0) + "|";
    }
    EXPECT_EQ(line, rows[static_cast<size_t>(at)]) << at;
  }
  zeq_result_close(r);
}

}  // namespace
}  // namespace zeq::test
