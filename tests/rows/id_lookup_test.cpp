// A row by its id through the row calls, against a model that reads every row
// by number and takes the first live one holding the id: ids in row order and
// out of it, deleted rows, ids never given, duplicate ids of a table without
// an id rule, rows of an open transaction, a renamed table, and the
// statement's answer for the same ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "handle/handle.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

struct Db {
  ScratchDir dir;
  std::string path = dir.file("ids.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ~Db() { zeq_close(db); }
};

// t [id v pad]: the wide pad puts a few hundred rows on a page, so a table of
// a thousand rows spans pages.
void make_table(ZeqDb* db, uint8_t id_rule) {
  DatabaseHandle& h = *reinterpret_cast<DatabaseHandle*>(db);
  Outcome<uint16_t> table = schema_add_table(&h.database.schema, "t", kTableKindOrdinary, id_rule);
  ASSERT_TRUE(table.status.ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "t", "id", code_of(ColumnType::number)).ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "t", "v", code_of(ColumnType::number)).ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "t", "pad", code_of(ColumnType::text1024)).ok());
  h.write.schema_changed = 1;
  ASSERT_EQ(zeq_commit(db), 0);
}

const std::string kPad(700, 'p');

int64_t put(ZeqDb* db, uint64_t id, double v) {
  if (zeq_row_create(db, "t") != 0 || zeq_set_id(db, 0, id) != 0 || zeq_set_number(db, 1, v) != 0 ||
      zeq_set_text(db, 2, kPad.c_str()) != 0) {
    return -1;
  }
  return zeq_insert_row(db);
}

// What a lookup answers: the code, and for a row the v it holds.
struct Answer {
  int32_t code = 0;
  double v = 0;
  bool operator==(const Answer&) const = default;
  friend void PrintTo(const Answer& a, std::ostream* out) { *out << "code " << a.code << " v " << a.v; }
};

Answer current_v(ZeqDb* db, int32_t code) {
  Answer a{code, 0};
  int32_t state = 0;
  if (code == 0 && zeq_get_number(db, 1, &a.v, &state) != 0) a.code = 1;
  return a;
}

struct Holder {
  uint64_t row = 0;
  double v = 0;
};

// For every id, the first live row (by row number) that holds it.
std::map<uint64_t, Holder> model(ZeqDb* db, uint64_t rows) {
  std::map<uint64_t, Holder> first;
  for (uint64_t r = 0; r < rows; ++r) {
    if (zeq_read_row(db, "t", r) != 0) continue;
    double held = 0;
    int32_t state = 0;
    if (zeq_get_number(db, 0, &held, &state) == 0 && state == 0) {
      first.emplace(static_cast<uint64_t>(held), Holder{r, current_v(db, 0).v});
    }
  }
  return first;
}

Answer expected_of(const std::map<uint64_t, Holder>& first, uint64_t id) {
  const auto found = first.find(id);
  return found == first.end() ? Answer{-10002, 0} : Answer{0, found->second.v};
}

void expect_lookups_match(ZeqDb* db, uint64_t highest_id, uint64_t rows, const char* where) {
  const std::map<uint64_t, Holder> first = model(db, rows);
  std::vector<uint64_t> ids = {0, highest_id + 1, highest_id + 1000, ~uint64_t{0}, uint64_t{1} << 63};
  for (uint64_t id = 1; id <= highest_id; ++id) ids.push_back(id);
  for (uint64_t id : ids) {
    const auto found = first.find(id);
    const int64_t row = found == first.end() ? -10002 : static_cast<int64_t>(found->second.row);
    EXPECT_EQ(zeq_find_row_by_id(db, "t", id), row) << where << ", id " << id;
    EXPECT_EQ(current_v(db, zeq_read_row_by_id(db, "t", id)), expected_of(first, id)) << where << ", id " << id;
  }
}

// The statement's answer for one id: the rows' v values, or the code.
std::vector<double> statement_vs(ZeqDb* db, const std::string& condition, int32_t* code) {
  std::vector<double> out;
  const std::string text = "from t where [" + condition + "] show [v]";
  ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
  *code = r == nullptr ? zeq_last_error(db) : 0;
  if (r == nullptr) return out;
  int32_t step = 0;
  while ((step = zeq_result_next(r)) == 1) {
    double v = 0;
    int32_t state = 0;
    zeq_result_get_number(r, 0, &v, &state);
    out.push_back(v);
  }
  if (step < 0) *code = step;
  zeq_result_close(r);
  return out;
}

TEST(IdLookup, IdsInRowOrderWithDeletedRowsAndAnOpenTransaction) {
  Db d;
  make_table(d.db, kIdRuleAuto);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(put(d.db, i + 1, static_cast<double>(i) * 3), static_cast<int64_t>(i));
  ASSERT_EQ(zeq_commit(d.db), 0);
  for (int64_t row : {0, 1, 499, 500, 998}) ASSERT_EQ(zeq_delete_row(d.db, "t", row), 0);
  expect_lookups_match(d.db, 1000, 1000, "committed");

  // Rows written, and rows deleted, in a transaction still open.
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (uint64_t i = 1000; i < 1300; ++i)
    ASSERT_EQ(put(d.db, i + 1, static_cast<double>(i) * 3), static_cast<int64_t>(i));
  ASSERT_EQ(zeq_delete_row(d.db, "t", 700), 0);
  ASSERT_EQ(zeq_delete_row(d.db, "t", 1100), 0);
  expect_lookups_match(d.db, 1300, 1300, "open transaction");
  ASSERT_EQ(zeq_rollback(d.db), 0);
  expect_lookups_match(d.db, 1300, 1300, "rolled back");
}

TEST(IdLookup, IdsOutOfRowOrder) {
  // Row r holds id 600 - r, or ids with gaps: the row before the id holds
  // another id or none.
  for (int layout = 0; layout < 2; ++layout) {
    Db d;
    make_table(d.db, kIdRuleManual);
    ASSERT_EQ(zeq_batch_begin(d.db), 0);
    for (uint64_t r = 0; r < 600; ++r) {
      const uint64_t id = layout == 0 ? 600 - r : 3 * r + 2;
      ASSERT_EQ(put(d.db, id, static_cast<double>(r)), static_cast<int64_t>(r));
    }
    ASSERT_EQ(zeq_commit(d.db), 0);
    ASSERT_EQ(zeq_delete_row(d.db, "t", 10), 0);
    expect_lookups_match(d.db, layout == 0 ? 600 : 1800, 600, layout == 0 ? "descending" : "gaps");
    const std::map<uint64_t, Holder> first = model(d.db, 600);
    for (uint64_t id = 0; id <= 1810; id += 7) {
      int32_t code = 0;
      const std::vector<double> got = statement_vs(d.db, "id = " + std::to_string(id), &code);
      const Answer expected = expected_of(first, id);
      EXPECT_EQ(got, expected.code == 0 ? std::vector<double>{expected.v} : std::vector<double>{}) << "id " << id;
      EXPECT_EQ(code, 0);
    }
  }
}

TEST(IdLookup, DuplicateIdsWithoutARuleAnswerTheFirstRow) {
  Db d;
  make_table(d.db, kIdRuleNone);
  // Row r holds id r + 1 except rows 0 and 2, which repeat the ids of rows 4
  // and 5: the row just before each id is not its first holder.
  const uint64_t ids[] = {5, 2, 6, 4, 5, 6, 7, 8};
  for (uint64_t r = 0; r < std::size(ids); ++r)
    ASSERT_EQ(put(d.db, ids[r], static_cast<double>(r)), static_cast<int64_t>(r));
  expect_lookups_match(d.db, 8, std::size(ids), "duplicates");
  ASSERT_EQ(zeq_read_row_by_id(d.db, "t", 5), 0);
  EXPECT_EQ(current_v(d.db, 0).v, 0.0);
  int32_t code = 0;
  EXPECT_EQ(statement_vs(d.db, "id = 5", &code), (std::vector<double>{0, 4})) << "a statement reads every holder";
  EXPECT_EQ(code, 0);
}

TEST(IdLookup, AnIdGivenTwiceInAnOpenTransaction) {
  // Row 0 holds id 6 and the transaction gives id 6 again at row 5, the row
  // just below the id: until the commit decides, every holder answers as the
  // search finds it.
  Db d;
  make_table(d.db, kIdRuleManual);
  const uint64_t ids[] = {6, 2, 3, 4, 5};
  for (uint64_t r = 0; r < std::size(ids); ++r) {
    ASSERT_EQ(put(d.db, ids[r], static_cast<double>(r)), static_cast<int64_t>(r));
  }
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  put(d.db, 6, 50);
  put(d.db, 7, 60);
  expect_lookups_match(d.db, 8, 8, "open transaction");
  std::vector<double> holders;
  for (uint64_t r = 0; r < 8; ++r) {
    double held = 0;
    int32_t state = 0;
    if (zeq_read_row(d.db, "t", r) == 0 && zeq_get_number(d.db, 0, &held, &state) == 0 && held == 6) {
      holders.push_back(current_v(d.db, 0).v);
    }
  }
  int32_t code = 0;
  EXPECT_EQ(statement_vs(d.db, "id = 6", &code), holders);
  EXPECT_EQ(code, 0);
  zeq_rollback(d.db);
  expect_lookups_match(d.db, 8, 8, "rolled back");
}

TEST(IdLookup, ARenamedTableAndAFailedLookupLeaveTheCurrentRowAsTheyShould) {
  Db d;
  make_table(d.db, kIdRuleAuto);
  for (uint64_t i = 0; i < 20; ++i) ASSERT_EQ(put(d.db, i + 1, static_cast<double>(i)), static_cast<int64_t>(i));
  ASSERT_EQ(zeq_read_row_by_id(d.db, "t", 7), 0);
  ASSERT_EQ(zeq_rename_table(d.db, "t", "u"), 0);
  EXPECT_EQ(zeq_read_row_by_id(d.db, "t", 7), -11301);
  EXPECT_EQ(current_v(d.db, 0).v, 6.0) << "a refusal before the lookup keeps the current row";
  ASSERT_EQ(zeq_read_row_by_id(d.db, "u", 8), 0);
  EXPECT_EQ(current_v(d.db, 0).v, 7.0);
  EXPECT_EQ(zeq_read_row_by_id(d.db, "u", 21), -10002);
  double v = 0;
  int32_t state = 0;
  EXPECT_EQ(zeq_get_number(d.db, 1, &v, &state), -10001) << "a lookup that found nothing leaves no current row";
  ASSERT_EQ(zeq_rename_table(d.db, "u", "t"), 0);
  ASSERT_EQ(zeq_read_row_by_id(d.db, "t", 20), 0);
  EXPECT_EQ(current_v(d.db, 0).v, 19.0);
}

TEST(IdLookup, TheStatementAnswersAsTheRowCalls) {
  Db d;
  make_table(d.db, kIdRuleAuto);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (uint64_t i = 0; i < 800; ++i) ASSERT_EQ(put(d.db, i + 1, static_cast<double>(i)), static_cast<int64_t>(i));
  ASSERT_EQ(zeq_commit(d.db), 0);
  for (int64_t row : {0, 399, 400}) ASSERT_EQ(zeq_delete_row(d.db, "t", row), 0);
  auto check = [&](const char* where) {
    for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{400}, uint64_t{401}, uint64_t{402},
                        uint64_t{777}, uint64_t{800}, uint64_t{801}, uint64_t{900}, uint64_t{5000}}) {
      int32_t code = 0;
      const std::vector<double> got = statement_vs(d.db, "id = " + std::to_string(id), &code);
      ASSERT_EQ(code, 0) << where << ", id " << id;
      const Answer expected = expected_of(model(d.db, 900), id);
      if (expected.code != 0) {
        EXPECT_TRUE(got.empty()) << where << ", id " << id;
      } else {
        EXPECT_EQ(got, std::vector<double>{expected.v}) << where << ", id " << id;
      }
    }
  };
  check("committed");
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  for (uint64_t i = 800; i < 850; ++i) ASSERT_EQ(put(d.db, i + 1, static_cast<double>(i)), static_cast<int64_t>(i));
  ASSERT_EQ(zeq_delete_row(d.db, "t", 776), 0);
  check("open transaction");
  ASSERT_EQ(zeq_rollback(d.db), 0);

  // A text is refused by the type check; a value no id can hold finds no row.
  int32_t code = 0;
  EXPECT_TRUE(statement_vs(d.db, "id = \"7\"", &code).empty());
  EXPECT_EQ(std::abs(code), static_cast<int32_t>(ErrorCode::type_conflict));
  for (const char* condition : {"id = 7.5", "id = -3", "id = none", "id = 7 and id = 8", "id = 0"}) {
    EXPECT_TRUE(statement_vs(d.db, condition, &code).empty()) << condition;
    EXPECT_EQ(code, 0) << condition;
  }
  // A matched id written as an expression reads the same row.
  for (const char* condition : {"id = 7", "7 = id", "id = 3 + 4", "id = 7.0", "id >= 7 and id <= 7"}) {
    EXPECT_EQ(statement_vs(d.db, condition, &code), std::vector<double>{6.0}) << condition;
    EXPECT_EQ(code, 0) << condition;
  }
}

}  // namespace
}  // namespace zeq
