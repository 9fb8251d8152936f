// A cursor over plain stored columns reads each row's page once for all its
// cells; every slot must hold what result_cell_value reads for that cell
// alone: the same state, kind, payload and bytes, over deleted rows, rows
// and changes of a transaction still open, none and empty cells, -0 and
// texts that fold alike, and with the cursor's rows spooled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exec/result_cursor.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

const char kProgram[] =
    "table/create tag [id: number [autoincrement] name: text]\n"
    "table/create t [\n"
    "  n: number\n"
    "  w: number [decimals: 2]\n"
    "  s: text\n"
    "  ok: bool\n"
    "  day: date\n"
    "  tm: time\n"
    "  at: datetime\n"
    "  at_ns: datetime/ns\n"
    "  place: geo-point\n"
    "  raw: blob\n"
    "  twice: number computed [n * 2]\n"
    "]\n"
    "insert tag [name: \"a\"]\n"
    "insert t [n: 1 w: 2.5 s: \"Straße\" ok: true day: 2024-02-29 tm: 23:59:59 at: 2024-12-31T23:30:00 "
    "at_ns: 2024-01-01T00:00:00.000000001 place: [47.5, -8.25] raw: x\"00ff10\"]\n"
    "insert t [n: -0 s: \"STRASSE\" ok: false]\n"
    "insert t []\n"
    "insert t [n: 9007199254740993 s: none w: none]\n"
    "insert t [n: 5 s: \"gone\"]\n"
    "insert t [n: 6 s: \"two\\nlines\"]\n"
    "delete t where [n = 5]\n";

std::string bytes_of(const Value& v) {
  if (!value_has_bytes(v.kind) || value_bytes(v) == nullptr) return "";
  return std::string(value_bytes(v), v.payload);
}

// Every row of the text: each slot against the cell read on its own; the
// number of rows read.
int compare_rows(ZeqDb* db, const char* text, bool spool) {
  ZeqResult* r = spool ? zeq_result_open_spool(db, text, -1) : zeq_dsl_open(db, text, -1);
  EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(db);
  if (r == nullptr) return -1;
  auto* c = reinterpret_cast<ResultCursor*>(r);
  std::vector<uint8_t> page(kCursorRowBufferBytes);
  int rows = 0;
  int32_t step = 0;
  while ((step = zeq_result_next(r)) == 1) {
    ++rows;
    for (uint32_t i = 0; i < c->column_count; ++i) {
      const CursorSlot& s = c->slots[i];
      const ResultCell alone = result_cell_value(c->run->ctx, c->run, c->row, c->columns[i], page.data(), i);
      const uint8_t state = alone.error != 0 ? 1 : alone.state;
      EXPECT_EQ(s.state, state) << text << " row " << rows << " column " << i;
      EXPECT_EQ(s.error, static_cast<int32_t>(alone.error)) << text << " row " << rows << " column " << i;
      if (state != 0) continue;
      EXPECT_EQ(s.value.kind, alone.value.kind) << text << " row " << rows << " column " << i;
      EXPECT_EQ(s.value.payload, alone.value.payload) << text << " row " << rows << " column " << i;
      if (value_has_bytes(s.value.kind)) {
        EXPECT_EQ(bytes_of(s.value), bytes_of(alone.value)) << text << " row " << rows << " column " << i;
      } else {
        EXPECT_EQ(s.value.data, alone.value.data) << text << " row " << rows << " column " << i;
      }
    }
  }
  EXPECT_EQ(step, 0) << text;
  zeq_result_close(r);
  return rows;
}

const char* const kTexts[] = {
    "from t", "from t show [s n]", "from t where [s = \"strasse\"]", "from t sort [n desc]", "from tag",
};

TEST(WholeRowReads, EverySlotIsTheCellReadAlone) {
  filetest::ScratchDir dir;
  ZeqDb* db = zeq_create(dir.file("w.zeq").c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec_all(db, kProgram, -1), 0) << zeq_last_error_message(db);
  for (const char* text : kTexts) {
    for (bool spool : {false, true}) compare_rows(db, text, spool);
  }
  EXPECT_EQ(compare_rows(db, "from t", false), 5);  // the deleted row is not read
  // A transaction still open: a row added, one changed, one deleted.
  ASSERT_EQ(zeq_row_create(db, "t"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_set_number(db, 0, 7), 0);
  ASSERT_EQ(zeq_set_text(db, 2, "open"), 0);
  ASSERT_GE(zeq_insert_row(db), 0) << zeq_last_error_message(db);
  ASSERT_GE(zeq_dsl_exec(db, "change t [s: \"changed\"] where [n = 6]", -1), 0) << zeq_last_error_message(db);
  ASSERT_GE(zeq_dsl_exec(db, "delete t where [n = 1]", -1), 0) << zeq_last_error_message(db);
  for (const char* text : kTexts) {
    for (bool spool : {false, true}) compare_rows(db, text, spool);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  for (const char* text : kTexts) compare_rows(db, text, false);
  // An empty table and one whose rows are all gone.
  ASSERT_GE(zeq_dsl_exec(db, "table/create e [x: number]", -1), 0) << zeq_last_error_message(db);
  EXPECT_EQ(compare_rows(db, "from e", false), 0);
  ASSERT_GE(zeq_dsl_exec(db, "delete tag where [id > 0]", -1), 0) << zeq_last_error_message(db);
  EXPECT_EQ(compare_rows(db, "from tag", false), 0);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
