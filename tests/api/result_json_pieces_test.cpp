// zeq_result_columns_json and zeq_result_row_json: the pieces of the query
// JSON document read from a cursor must join into that document's own
// "columns" and "rows", whether the caller hands the column forms over or
// lets the call read them; a buffer too small leaves the row current. The
// row's cells as texts (zeq_result_row_texts) must be what a reader of the
// row's JSON takes from each element.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

// The tests open a cursor on a small two-table database and read each row in two forms, as JSON
// and as plain cell texts, and hold one against the other or against the whole query document. The
// document and the row's JSON serve as the reference, so a change of format has to reach all the
// forms at once. A cursor has a current row only between a zeq_result_next that answers 1 and the
// next step; the row calls are refused outside that span. Within it a refused call does not move
// the cursor, so the same row can be asked for again with a larger buffer.
constexpr char kProgram[] =
    "database/zone \"-03:30\"\n"
    "table/create tag [id: number [autoincrement] name: text w: number [decimals: 3]]\n"
    "table/create item [n: number s: text at: datetime raw: blob]\n"
    "table/extend item [tag_link: link tag]\n"
    "insert tag [name: \"a\" w: 1.5]\n"
    "insert tag [name: \"b\\tq\\\"\"]\n"
    "insert item [n: 0.25 s: \"x\\ny\" at: 2024-01-01T00:10:00 raw: x\"0a0b\"]\n"
    "insert item [n: -0]\n"
    "change item [tag_link: [1 2]] where [n = 0.25]\n";

// More cells for the texts: escapes, bytes past ASCII, the forms of
// geo-points, dates, times and the datetimes of every precision.
constexpr char kMoreRows[] =
    "table/extend item [day: date tm: time at_ns: datetime/ns at_ms: datetime/ms place: geo-point ok: bool]\n"
    "insert item [n: 9007199254740993 s: \"caf\xc3\xa9 \\\\ back, \\\"q\\\" tab\\there\" ok: true "
    "day: 2024-02-29 tm: 23:59:59 at_ns: 2024-01-01T00:00:00.000000001 at_ms: 1999-12-31T23:59:59.250 "
    "place: [47.5, -8.25]]\n"
    "insert item [n: 1E+20 s: \"\" ok: false at: 0001-01-01T00:00:00]\n"
    "insert item [n: 1E-200 s: \"\\r\\n\"]\n"
    "insert item [n: 123456.789 s: \"[1 2]\"]\n"
    "insert item []\n";

struct Db {
  // Declared before db and so destroyed after the destructor body has closed the database: the
  // directory outlives the open file.
  filetest::ScratchDir dir;
  ZeqDb* db = nullptr;
  explicit Db(bool more = false, const char* zone = nullptr) {
    db = zeq_create(dir.file("p.zeq").c_str());
    // The checks in here are EXPECT and not ASSERT because a constructor cannot use the return
    // that a failed ASSERT makes.
    EXPECT_NE(db, nullptr);
    // The order of the statements counts: tag has to exist before item can link to it, and the
    // tags get ids 1 and 2 on insert before the last statement links to them. Tag 2 has no w,
    // which gives the tests a missing cell.
    EXPECT_GE(zeq_dsl_exec_all(db, kProgram, -1), 0) << zeq_last_error_message(db);
    if (more) {
      // The first added row has n = 9007199254740993, which is 2^53 + 1: passing it through a
      // double would turn it into ...992. The last one is empty, so all its cells are missing.
      EXPECT_GE(zeq_dsl_exec_all(db, kMoreRows, -1), 0) << zeq_last_error_message(db);
    }
    if (zone != nullptr) {
      // Replaces the zone that the program set, so the same rows can be read with a second offset.
      EXPECT_GE(zeq_dsl_exec(db, (std::string("database/zone-keep \"") + zone + "\"").c_str(), -1), 0)
          << zeq_last_error_message(db);
    }
  }
  ~Db() { zeq_close(db); }

  std::string document(const char* text) {
    std::vector<char> buffer(1 << 16);
    const int64_t n = zeq_dsl_query_json(db, text, -1, 0, 0, buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_GT(n, 0) << zeq_last_error_message(db);
    // The length may be a negative error code. Cast to size_t unguarded it would ask for a huge
    // string, so a failure gives an empty one.
    return std::string(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }

  // "columns":[...],"rows":[...] as the pieces give them.
  std::string pieces(const char* text, bool forms) {
    ZeqResult* r = zeq_dsl_open(db, text, -1);
    EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
    if (r == nullptr) return "";
    char buffer[4096];
    // The columns are read before the first zeq_result_next; unlike the rows they need no current
    // row.
    const int64_t columns = zeq_result_columns_json(r, buffer, sizeof buffer);
    EXPECT_GT(columns, 0);
    std::string out = "\"columns\":" + std::string(buffer, columns > 0 ? static_cast<size_t>(columns) : 0);
    const int32_t count = zeq_result_column_count(r);
    std::vector<int32_t> decimals(static_cast<size_t>(count)), types(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      // The forms belong to the columns and not to a row, so they are gathered once and handed to
      // each row call below.
      EXPECT_EQ(zeq_result_column_decimals(r, i, &decimals[static_cast<size_t>(i)]), 0);
      types[static_cast<size_t>(i)] = zeq_result_column_type(r, i);
    }
    out += ",\"rows\":[";
    for (bool first = true; zeq_result_next(r) == 1; first = false) {
      // With forms off both arrays are null and the call has to find the same forms itself; the
      // output must not differ.
      const int64_t n = zeq_result_row_json(r, 0, forms ? decimals.data() : nullptr, forms ? types.data() : nullptr,
                                            buffer, sizeof buffer, nullptr);
      EXPECT_GT(n, 0);
      if (!first) out += ",";
      out += std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    zeq_result_close(r);
    return out + "]";
  }
};

TEST(ResultJsonPieces, JoinIntoTheDocumentsColumnsAndRows) {
  Db db;
  for (const char* text : {"from item", "from tag", "from item follow tag_link", "from item show [h: n / 2 at]"}) {
    const std::string whole = db.document(text);
    for (bool forms : {true, false}) {
      const std::string joined = db.pieces(text, forms);
      // rfind with position 0 looks at the start alone, so this is a test for a prefix: columns
      // and rows must open the document, and "observed" must follow directly.
      EXPECT_EQ(whole.rfind("{" + joined + ",\"observed\":", 0), 0u) << text << "\n" << whole << "\n" << joined;
    }
  }
}

TEST(ResultJsonPieces, NoRowTooSmallAndRetry) {
  Db db;
  ZeqResult* r = zeq_dsl_open(db.db, "from tag", -1);
  ASSERT_NE(r, nullptr);
  char buffer[256];
  // The cursor is open but has not been stepped, so there is no current row yet.
  EXPECT_EQ(zeq_result_row_json(r, 0, nullptr, nullptr, buffer, sizeof buffer, nullptr), -10001);
  EXPECT_EQ(zeq_result_columns_json(r, buffer, 1), -10001);
  EXPECT_EQ(zeq_result_columns_json(nullptr, buffer, sizeof buffer), -10001);
  ASSERT_EQ(zeq_result_next(r), 1);
  // A short buffer has its own code, -10009, which tells the caller to retry, and it is left
  // holding an empty string instead of half a row.
  EXPECT_EQ(zeq_result_row_json(r, 0, nullptr, nullptr, buffer, 4, nullptr), -10009);
  EXPECT_EQ(buffer[0], '\0');
  const int64_t n = zeq_result_row_json(r, 0, nullptr, nullptr, buffer, sizeof buffer, nullptr);
  // The retry gets the row that was refused. The column w is declared with 3 decimals, so 1.5 is
  // written as 1.500.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "[1,\"a\",1.500]");
  uint64_t cut = 0;
  const int64_t capped = zeq_result_row_json(r, 1, nullptr, nullptr, buffer, sizeof buffer, &cut);
  EXPECT_GT(capped, 0);
  EXPECT_EQ(cut, 0u);  // "a" is one byte already
  ASSERT_EQ(zeq_result_next(r), 1);
  EXPECT_GT(zeq_result_row_json(r, 1, nullptr, nullptr, buffer, sizeof buffer, &cut), 0);
  // With a cap of 1 the text b, tab, q, quote is cut to "b", and cut counts that one cell. The
  // missing w is written as {}, not as null. Building the string without a length relies on the
  // terminator the call writes.
  EXPECT_EQ(std::string(buffer), "[2,\"b\",{}]");
  EXPECT_EQ(cut, 1u);
  ASSERT_EQ(zeq_result_next(r), 0);
  // Stepping past the last row leaves no current row, the same state as before the first.
  EXPECT_EQ(zeq_result_row_json(r, 0, nullptr, nullptr, buffer, sizeof buffer, nullptr), -10001);
  zeq_result_close(r);
}

// The row's JSON elements as a reader takes them: kind and text.
std::vector<std::pair<int32_t, std::string>> json_cells(const char* json, int64_t length) {
  std::vector<std::pair<int32_t, std::string>> out;
  JsonValue row;
  EXPECT_TRUE(json_parse_document(static_cast<uint64_t>(length), json, row)) << json;
  JsonIterator it;
  JsonValue element;
  // A value that cannot be iterated gives an empty list, and the caller's check of the cell count
  // then fails.
  if (!json_iterate(row, it)) return out;
  while (json_next_element(it, element)) {
    std::string text;
    if (element.kind == JsonKind::string) {
      text.resize(element.len);
      const int64_t n = json_string_value(element, text.data(), text.size());
      EXPECT_GE(n, 0);
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    } else if (element.kind != JsonKind::null) {
      // Numbers, booleans and {} are taken as written, so 1.500 keeps its zeros. A null leaves the
      // text empty.
      text.assign(element.data, element.len);
    }
    out.emplace_back(static_cast<int32_t>(element.kind), text);
  }
  return out;
}

TEST(ResultJsonPieces, RowTextsAreTheRowJsonsCellsRead) {
  const char* const texts[] = {"from item",
                               "from tag",
                               "from item follow tag_link",
                               "from item show [h: n / 2 at s]",
                               "from tag reduce [count: count()]",
                               "table/list",
                               "from raw"};
  // The cast gives both elements the type const char*; a bare nullptr beside a string literal
  // would leave the list's type undeduced.
  for (const char* zone : {static_cast<const char*>(nullptr), "+00:00"}) {
    Db db(true, zone);
    // A blob column read as text may hold bytes that are not UTF-8.
    ASSERT_GE(zeq_dsl_exec(db.db, "table/create raw [r: blob]", -1), 0) << zeq_last_error_message(db.db);
    ASSERT_EQ(zeq_set_column_tag(db.db, "raw", "r", "text"), 0) << zeq_last_error_message(db.db);
    // The first literal is split after \xff because b is a hex digit and would be read as part of
    // the escape. The byte ff does not occur in UTF-8, c3 at the end lacks its second byte, e2 82
    // lacks its third, and the last string is valid.
    for (const char* bytes : {"a\xff"
                              "b\xc3",
                              "\xe2\x82", "ok \xc3\xa9"}) {
      ASSERT_EQ(zeq_row_create(db.db, "raw"), 0) << zeq_last_error_message(db.db);
      ASSERT_EQ(zeq_set_blob(db.db, 0, reinterpret_cast<const uint8_t*>(bytes), std::strlen(bytes)), 0);
      ASSERT_GE(zeq_insert_row(db.db), 0) << zeq_last_error_message(db.db);
    }
    ASSERT_EQ(zeq_commit(db.db), 0) << zeq_last_error_message(db.db);
    for (const char* text : texts) {
      for (int32_t max_text : {0, 1, 3, 7}) {
        for (bool forms : {true, false}) {
          ZeqResult* r = zeq_dsl_open(db.db, text, -1);
          ASSERT_NE(r, nullptr) << text << ": " << zeq_last_error_message(db.db);
          const int32_t count = zeq_result_column_count(r);
          std::vector<int32_t> decimals(static_cast<size_t>(count)), types(static_cast<size_t>(count));
          for (int32_t i = 0; i < count; ++i) {
            // A column without a decimals answer is marked -1, and that mark is passed on to both
            // row calls alike.
            if (zeq_result_column_decimals(r, i, &decimals[static_cast<size_t>(i)]) != 0) {
              decimals[static_cast<size_t>(i)] = -1;
            }
            types[static_cast<size_t>(i)] = zeq_result_column_type(r, i);
          }
          const int32_t* d = forms ? decimals.data() : nullptr;
          const int32_t* t = forms ? types.data() : nullptr;
          int rows = 0;
          while (zeq_result_next(r) == 1) {
            ++rows;
            std::vector<char> json(1 << 16);
            uint64_t json_cut = 0;
            // Both calls read the same current row with the same cap and forms, so any difference
            // lies in the writing and not in the data.
            const int64_t n = zeq_result_row_json(r, max_text, d, t, json.data(), json.size(), &json_cut);
            ASSERT_GT(n, 0);
            const auto expected = json_cells(json.data(), n);
            // Checked before the loop, which indexes expected by column.
            ASSERT_EQ(expected.size(), static_cast<size_t>(count)) << json.data();
            std::vector<ZeqCellText> cells(static_cast<size_t>(count));
            std::vector<char> buffer(1 << 16);
            uint64_t cut = 0;
            const int64_t used = zeq_result_row_texts(r, max_text, d, t, buffer.data(), buffer.size(), cells.data(),
                                                      count, &cut);
            ASSERT_GE(used, 0) << text;
            EXPECT_EQ(cut, json_cut) << text;
            for (int32_t i = 0; i < count; ++i) {
              const ZeqCellText& cell = cells[static_cast<size_t>(i)];
              // The sum is made in 64 bits so that it cannot wrap and slip under the limit.
              ASSERT_LE(uint64_t{cell.offset} + cell.length, static_cast<uint64_t>(used));
              EXPECT_EQ(cell.kind, expected[static_cast<size_t>(i)].first)
                  << text << " zone " << (zone ? zone : "-03:30") << " max " << max_text << " column " << i << "\n"
                  << json.data();
              EXPECT_EQ(std::string(buffer.data() + cell.offset, cell.length), expected[static_cast<size_t>(i)].second)
                  << text << " zone " << (zone ? zone : "-03:30") << " max " << max_text << " column " << i << "\n"
                  << json.data();
            }
            // Any smaller buffer is refused as too small, and the row stays.
            for (uint32_t room = 2; room < static_cast<uint32_t>(used); ++room) {
              // These calls get the same buffer and cells as the good one, so the comparisons
              // above have to be finished first.
              ASSERT_EQ(zeq_result_row_texts(r, max_text, d, t, buffer.data(), room, cells.data(), count, nullptr),
                        -10009)
                  << text << " room " << room;
            }
            EXPECT_EQ(zeq_result_row_texts(r, max_text, d, t, buffer.data(), buffer.size(), cells.data(), count,
                                           nullptr),
                      used);
          }
          // Without this a query that gives no rows would pass with nothing compared.
          EXPECT_GT(rows, 0) << text;
          zeq_result_close(r);
        }
      }
    }
  }
}

TEST(ResultJsonPieces, RowTextsRefuseWhatCannotHoldTheRow) {
  Db db;
  ZeqResult* r = zeq_dsl_open(db.db, "from tag", -1);
  ASSERT_NE(r, nullptr);
  char buffer[256];
  ZeqCellText cells[3] = {};
  EXPECT_EQ(zeq_result_row_texts(r, 0, nullptr, nullptr, buffer, sizeof buffer, cells, 3, nullptr), -10001);
  ASSERT_EQ(zeq_result_next(r), 1);
  // Room for two cells when the row has three is refused with the code for a bad argument, not
  // with -10009: a larger text buffer would not help.
  EXPECT_EQ(zeq_result_row_texts(r, 0, nullptr, nullptr, buffer, sizeof buffer, cells, 2, nullptr), -10001);
  EXPECT_EQ(zeq_result_row_texts(r, 0, nullptr, nullptr, buffer, sizeof buffer, nullptr, 3, nullptr), -10001);
  EXPECT_EQ(zeq_result_row_texts(r, 0, nullptr, nullptr, nullptr, sizeof buffer, cells, 3, nullptr), -10001);
  EXPECT_EQ(zeq_result_row_texts(nullptr, 0, nullptr, nullptr, buffer, sizeof buffer, cells, 3, nullptr), -10001);
  const int64_t used = zeq_result_row_texts(r, 0, nullptr, nullptr, buffer, sizeof buffer, cells, 3, nullptr);
  // The texts lie in the buffer without separators or terminators in the count: 1 + 1 + 5 bytes. A
  // cell has to be read by its offset and length, not as a C string.
  ASSERT_EQ(used, 7);  // "1", "a", "1.500"
  EXPECT_EQ(std::string(buffer + cells[2].offset, cells[2].length), "1.500");
  EXPECT_EQ(cells[1].kind, 4);
  EXPECT_EQ(cells[2].kind, 3);
  ASSERT_EQ(zeq_result_next(r), 1);
  // Again 7, this time 1 for "2", 4 for the decoded text and 2 for {}.
  ASSERT_EQ(zeq_result_row_texts(r, 0, nullptr, nullptr, buffer, sizeof buffer, cells, 3, nullptr), 7);
  EXPECT_EQ(std::string(buffer + cells[1].offset, cells[1].length), "b\tq\"");
  EXPECT_EQ(std::string(buffer + cells[2].offset, cells[2].length), "{}");
  // A missing cell has a kind of its own, 5, where the same column held a number, 3, in the row
  // before. The kind belongs to the cell and not to the column.
  EXPECT_EQ(cells[2].kind, 5);
  zeq_result_close(r);
}

}  // namespace
}  // namespace zeq
