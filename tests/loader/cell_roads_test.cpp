// A column's road for checked texts against the general conversion it
// stands in for: the same texts in the same order go through store_cell
// with the column's road and through store_import_cell alone, and after
// every cell the result, the store's counters and the pending row's cell
// (its state and its bytes) must be the same. Runs of one column repeat, so
// the road meets its quick cells of earlier rows as the import meets them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "import_support.h"
#include "loader/frame/cell_store.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"

namespace zeq::importtest {
namespace {

using stmttest::exec;
using stmttest::ScratchDir;

struct CellSeen {
  CellResult result = CellResult::stored;
  int32_t error_code = 0;
  int32_t detail_code = 0;
  uint64_t replaced = 0;
  uint8_t state = 0;
  std::string bytes;  // the cell's value bytes as a writer reads them
};

// What a writer reads of the pending cell: a text by its length prefix, a
// fixed cell by the width of its type.
std::string cell_bytes(const DatabaseHandle& h, int32_t column, uint8_t type, bool id) {
  const uint8_t* value = h.batch.builder.values[column];
  if (value == nullptr || h.batch.builder.states[column] != 0) return "-";
  uint64_t width = 0;
  if (id || type == 1) width = 8;
  if (type == 8) width = 4;
  if (type >= 10 && type <= 12) width = 11;
  if (type >= 4 && type <= 7) width = 2 + (uint64_t{value[0]} | (uint64_t{value[1]} << 8));
  return std::string(reinterpret_cast<const char*>(value), width);
}

// Checked texts as a reader gives them.
std::vector<SourceValue> text_values(const std::vector<std::string>& texts) {
  std::vector<SourceValue> values;
  for (const std::string& text : texts) {
    SourceValue v;
    v.kind = SourceKind::text;
    v.data = text.data();
    v.length = text.size();
    v.utf8_checked = 1;
    values.push_back(v);
  }
  return values;
}

class CellRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("roads.zeq");
    h_ = create_impl(path_.c_str());
    ASSERT_NE(h_, nullptr);
    ASSERT_GE(exec(h_,
                   "table/create t [id: number [autoincrement]  n: number  d: date  dt: datetime  dtm: datetime/ms  "
                   "dtn: datetime/ns  s: text]")
                  .result,
              0)
        << h_->message;
  }
  void TearDown() override { close_impl(h_); }

  CellTarget target_of(const char* name, bool road) {
    CellTarget t;
    t.column = find_column_index(*h_, "t", name).value;
    t.type = column_type_at(*h_, "t", t.column).value;
    t.is_id = std::strcmp(name, "id") == 0 ? 1 : 0;
    t.clear_on_null = 1;
    t.road = road ? cell_road_of(t) : CellRoad::general;
    return t;
  }

  // The texts through one column, from a builder with no cells.
  std::vector<CellSeen> run(const char* column, const std::vector<std::string>& texts, bool road, int32_t policy,
                            bool new_row = false) {
    return run_values(column, text_values(texts), road, policy, new_row);
  }

  std::vector<CellSeen> run_values(const char* column, const std::vector<SourceValue>& values, bool road,
                                   int32_t policy, bool new_row = false) {
    builder_free_cells(*h_);
    EXPECT_TRUE(row_create_impl(*h_, "t").ok());
    CellStore store;
    store.handle = h_;
    store.policy = policy;
    store.new_row = new_row ? 1 : 0;
    const CellTarget t = target_of(column, road);
    if (road) {
      EXPECT_NE(t.road, CellRoad::general) << column;
    }
    std::vector<CellSeen> seen;
    for (const SourceValue& v : values) {
      CellSeen s;
      s.result = road ? store_cell(store, t, v) : store_import_cell(store, t, v);
      s.error_code = store.error_code;
      s.detail_code = store.detail_code;
      s.replaced = store.replaced_cells;
      s.state = h_->batch.builder.states[t.column];
      s.bytes = cell_bytes(*h_, t.column, t.type, t.is_id != 0);
      seen.push_back(s);
    }
    return seen;
  }

  void expect_same(const char* column, const std::vector<std::string>& texts) {
    expect_same_values(column, text_values(texts), texts);
  }

  void expect_same_values(const char* column, const std::vector<SourceValue>& values,
                          const std::vector<std::string>& labels) {
    for (int32_t policy : {0, 2, 3}) {
      for (bool new_row : {false, true}) {
        const std::vector<CellSeen> general = run_values(column, values, false, policy);
        const std::vector<CellSeen> road = run_values(column, values, true, policy, new_row);
        ASSERT_EQ(general.size(), road.size());
        for (size_t i = 0; i < values.size(); ++i) {
          const std::string where = std::string(column) + " \"" + labels[i] + "\" policy " + std::to_string(policy) +
                                    (new_row ? " new row" : "");
          EXPECT_EQ(road[i].result, general[i].result) << where;
          EXPECT_EQ(road[i].error_code, general[i].error_code) << where;
          EXPECT_EQ(road[i].detail_code, general[i].detail_code) << where;
          EXPECT_EQ(road[i].replaced, general[i].replaced) << where;
          EXPECT_EQ(road[i].state, general[i].state) << where;
          EXPECT_EQ(road[i].bytes, general[i].bytes) << where;
        }
      }
    }
  }

  ScratchDir dir_;
  std::string path_;
  DatabaseHandle* h_ = nullptr;
};

const std::vector<std::string> kNumbers = {"12.5",
                                           "-0",
                                           "0.00",
                                           "-0.0",
                                           "100",
                                           "15455.63",
                                           "1e3",
                                           "1_000",
                                           ".5",
                                           "5.",
                                           "",
                                           "abc",
                                           "+7",
                                           "007",
                                           "9999999999999999",
                                           "12345678901234567",
                                           "-12",
                                           "1.2.3",
                                           "12.50"};
const std::vector<std::string> kIds = {
    "1", "2", "0", "-4", "+9", "9007199254740991", "9007199254740992", "x", "", "42", "99999999999999999999", "3"};
const std::vector<std::string> kDates = {"2024-03-09", "2024-02-30",          "0001-01-01", "9999-12-31",
                                         "2024-3-9",   "2024-03-09 10:00:00", "",           "2024-12-31"};
// Repeated date parts with good and bad clocks, so that a kept date part
// never lets a bad clock through.
const std::vector<std::string> kDatetimes = {
    "2024-03-09 20:43:26",   "2024-03-09 20:43:27",  "2024-03-09 24:00:00",
    "2024-03-09 23:60:00",   "2024-03-09 23:59:60",  "2024-03-09x23:59:59",
    "2024-03-09T23:59:59",   "2024-03-09 2a:00:00",  "2024-02-29 00:00:00",
    "2023-02-29 00:00:00",   "2023-02-29 00:00:01",  "0001-01-01 00:00:00",
    "9999-12-31 23:59:59",   "2024-03-09 20:43:26Z", "2024-03-09 20:43:26+02:00",
    "2024-03-09 20:43:26.5", "2024-03-09",           "",
    "2024-03-09 20:43",      "2024-03-09 20:43:26 "};
const std::vector<std::string> kTexts = {"a",
                                         "",
                                         "kind-17",
                                         std::string(16, 'x'),
                                         std::string(17, 'y'),
                                         std::string(40, 'z'),
                                         std::string(1024, 'w'),
                                         std::string(1025, 'v'),
                                         "\xc3\xa9t\xc3\xa9",
                                         "b"};

TEST_F(CellRoads, EachRoadStoresWhatTheGeneralConversionStores) {
  for (int32_t zone : {0, 120, -330}) {
    h_->settings.zone_override = zone;
    h_->settings.zone_override_set = 1;
    expect_same("id", kIds);
    expect_same("n", kNumbers);
    expect_same("d", kDates);
    expect_same("dt", kDatetimes);
    expect_same("dtm", kDatetimes);
    expect_same("dtn", kDatetimes);
    expect_same("s", kTexts);
  }
}

// A typed source's integers and reals, as a SQLite file gives them, with
// texts between them so that a quick cell follows a general one and back.
TEST_F(CellRoads, IntegersAndRealsTakeTheRoadsToTheSameCells) {
  struct Case {
    SourceKind kind;
    int64_t integer;
    double real;
    const char* label;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{SourceKind::integer, 1, 0, "1"},
                        {SourceKind::integer, 0, 0, "0"},
                        {SourceKind::integer, -4, 0, "-4"},
                        {SourceKind::integer, 9007199254740991, 0, "2^53-1"},
                        {SourceKind::integer, 9007199254740992, 0, "2^53"},
                        {SourceKind::integer, 9999999999999999, 0, "16 nines"},
                        {SourceKind::integer, 10000000000000000, 0, "10^16"},
                        {SourceKind::integer, 12345678901234567, 0, "17 digits"},
                        {SourceKind::integer, INT64_MIN, 0, "int64 min"},
                        {SourceKind::integer, INT64_MAX, 0, "int64 max"},
                        {SourceKind::text, 0, 0, "42"},
                        {SourceKind::real, 0, 12.5, "12.5"},
                        {SourceKind::real, 0, -0.0, "-0.0"},
                        {SourceKind::real, 0, 0.0, "0.0"},
                        {SourceKind::real, 0, 999.99, "999.99"},
                        {SourceKind::real, 0, 0.1 + 0.2, "0.1+0.2"},
                        {SourceKind::real, 0, 1e300, "1e300"},
                        {SourceKind::real, 0, 5e-324, "5e-324"},
                        {SourceKind::real, 0, 3.0, "3.0"},
                        {SourceKind::real, 0, nan, "nan"},
                        {SourceKind::real, 0, -inf, "-inf"},
                        {SourceKind::null, 0, 0, "null"},
                        {SourceKind::integer, 7, 0, "7"}};
  std::vector<SourceValue> values;
  std::vector<std::string> labels;
  for (const Case& c : cases) {
    SourceValue v;
    v.kind = c.kind;
    v.integer = c.integer;
    v.real = c.real;
    if (c.kind == SourceKind::text) {
      v.data = c.label;
      v.length = std::strlen(c.label);
      v.utf8_checked = 1;
    }
    values.push_back(v);
    labels.push_back(c.label);
  }
  for (const char* column : {"id", "n", "s", "dt"}) expect_same_values(column, values, labels);
}

TEST_F(CellRoads, ANewRowsTextsAreTheSameBesideACurrentRowOfWideTexts) {
  // A row whose text puts its page at a wide text level, read as the
  // current row: an edit's cells keep that width, a new row's need not, and
  // a writer reads the same bytes of both.
  ASSERT_NE(target_of("s", false).type, code_of(ColumnType::text1024));  // whose cells follow the page's level
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  const std::string wide(300, 'q');
  ASSERT_TRUE(set_text_bytes_impl(*h_, target_of("s", false).column, wide.data(), 300).ok());
  Outcome<uint64_t> inserted = insert_row_impl(*h_);
  ASSERT_TRUE(inserted.status.ok()) << h_->message;
  ASSERT_TRUE(read_row_impl(*h_, "t", inserted.value).ok()) << h_->message;
  ASSERT_NE(h_->reader.current.row, nullptr);
  expect_same("s", kTexts);
  const std::vector<CellSeen> edit = run("s", kTexts, false, 0);
  const std::vector<CellSeen> fresh = run("s", kTexts, true, 0, true);
  for (size_t i = 0; i < kTexts.size(); ++i) EXPECT_EQ(fresh[i].bytes, edit[i].bytes) << kTexts[i];
}

// A whole row through store_row_cells against its cells one by one through
// store_cell: the same cells, the same first refused cell and result, and an
// update leaves the id as it was.
TEST_F(CellRoads, ARowStoresWhatItsCellsStoreOneByOne) {
  const char* const columns[] = {"id", "n", "d", "dt", "s"};
  struct Row {
    std::vector<std::string> texts;
    bool checked;
  };
  const Row rows[] = {{{"7", "12.50", "2024-03-09", "2024-03-09 20:43:26", "kind_3"}, true},
                      {{"8", "-0", "2024-02-29", "2024-02-29 00:00:00", ""}, true},
                      {{"9", "1e3", "2024-3-9", "2024-03-09T01:02:03Z", "\xc3\xa9"}, true},
                      {{"10", "abc", "2024-03-09", "2024-03-09 20:43:26", "x"}, true},
                      {{"11", "5", "2024-03-09", "2024-13-09 20:43:26", "y"}, true},
                      {{"x", "5", "2024-03-09", "2024-03-09 20:43:26", "y"}, true},
                      {{"12", "5", "2024-03-09", "2024-03-09 20:43:26", "\xff"}, false}};
  for (int32_t policy : {0, 2, 3}) {
    for (bool update : {false, true}) {
      for (const Row& row : rows) {
        CellTarget targets[5];
        for (int k = 0; k < 5; ++k) {
          targets[k] = target_of(columns[k], true);
          targets[k].source_column = 4 - k;  // the source's columns in another order
        }
        std::vector<SourceValue> values(5);
        for (int k = 0; k < 5; ++k) {
          SourceValue& v = values[4 - k];
          v.kind = SourceKind::text;
          v.data = row.texts[k].data();
          v.length = row.texts[k].size();
          v.utf8_checked = row.checked ? 1 : 0;
        }
        // One by one.
        builder_free_cells(*h_);
        ASSERT_TRUE(row_create_impl(*h_, "t").ok());
        CellStore single;
        single.handle = h_;
        single.policy = policy;
        uint32_t single_stop = 5;
        CellResult single_result = CellResult::stored;
        for (uint32_t k = 0; k < 5; ++k) {
          if (update && targets[k].is_id != 0) continue;
          const CellResult r = store_cell(single, targets[k], values[targets[k].source_column]);
          if (r != CellResult::stored) {
            single_stop = k;
            single_result = r;
            break;
          }
        }
        std::vector<std::string> single_cells;
        for (const CellTarget& t : targets) single_cells.push_back(cell_bytes(*h_, t.column, t.type, t.is_id != 0));
        // The row at once.
        builder_free_cells(*h_);
        ASSERT_TRUE(row_create_impl(*h_, "t").ok());
        CellStore whole;
        whole.handle = h_;
        whole.policy = policy;
        CellResult whole_result = CellResult::stored;
        const uint32_t whole_stop = store_row_cells(whole, targets, 5, values.data(), update, &whole_result);
        const std::string where = row.texts[0] + " policy " + std::to_string(policy) + (update ? " update" : "");
        EXPECT_EQ(whole_stop, single_stop) << where;
        EXPECT_EQ(whole_result, single_result) << where;
        EXPECT_EQ(whole.replaced_cells, single.replaced_cells) << where;
        EXPECT_EQ(whole.detail_code, single.detail_code) << where;
        EXPECT_EQ(whole.id_hint, single.id_hint) << where;
        for (int k = 0; k < 5; ++k) {
          const CellTarget& t = targets[k];
          EXPECT_EQ(cell_bytes(*h_, t.column, t.type, t.is_id != 0), single_cells[k]) << where << " " << columns[k];
        }
      }
    }
  }
}

TEST_F(CellRoads, OnlyCheckedTextsTakeTheRoad) {
  // A text the reader did not check is checked by the general road: bytes
  // that are no UTF-8 are a bad value, never a stored cell.
  builder_free_cells(*h_);
  ASSERT_TRUE(row_create_impl(*h_, "t").ok());
  CellStore store;
  store.handle = h_;
  const CellTarget t = target_of("s", true);
  const std::string bad = "\xff\xfe";
  SourceValue v;
  v.kind = SourceKind::text;
  v.data = bad.data();
  v.length = bad.size();
  EXPECT_EQ(store_cell(store, t, v), CellResult::fail);
  EXPECT_EQ(h_->batch.builder.values[t.column], nullptr);
}

}  // namespace
}  // namespace zeq::importtest
