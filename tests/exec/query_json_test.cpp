// The query JSON document over a cursor: parsed by Python's json with its
// member order checked, the conventions object byte for byte, the caps on
// rows and texts, the observations of computed columns, and the refusal of
// a buffer too small. Also the diff colour sheet and its store in _colors.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../query/python_oracle.h"
#include "cursor_fixture.h"
#include "database/system_tables.h"
#include "exec/diff_colors.h"
#include "exec/query_json.h"
#include "systables/colors_captions.h"

namespace zeq::cursortest {
namespace {

struct Doc {
  ErrorCode code = ErrorCode::none;
  std::string text;
};

// Limits of 0 leave rows and texts uncut. If the cursor doesn't open, the check fails and the Doc
// keeps code none with an empty text, so none alone doesn't prove that a document was written.
Doc document(CursorDb& db, const std::string& query, int64_t max_rows = 0, int32_t max_text = 0,
             uint32_t capacity = 1 << 20) {
  Doc out;
  ResultCursor* c = db.open(query, nullptr, false);
  EXPECT_NE(c, nullptr) << query;
  if (c == nullptr) return out;
  // The x filling makes the terminator count: c_str() below stops at the first zero byte, so a
  // document that is unterminated or of another length than reported doesn't match d.length.
  std::string buffer(capacity, 'x');
  const JsonDocument d = query_json_from_cursor(c, max_rows, max_text, buffer.data(), capacity);
  out.code = d.code;
  out.text = buffer.c_str();
  if (d.code == ErrorCode::none) {
    EXPECT_EQ(d.length, out.text.size());
  }
  result_close_impl(c);
  return out;
}

// Python's reading of each document: the member order, then the facts asked.
std::vector<std::string> python_reads(const std::vector<std::string>& docs) {
  // The script takes one document per line, so a raw line break inside a document would break the
  // parse. It re-encodes the conventions compactly and without ASCII escapes, so the length
  // printed last is in UTF-8 bytes.
  const std::string script =
      "import sys, json\n"
      "order = ['columns', 'rows', 'observed', 'source', 'colors', 'conventions', 'stats', 'returned', 'total',\n"
      "         'truncated', 'texts_truncated']\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    d = json.loads(line)\n"
      "    keys = list(d.keys())\n"
      "    assert keys == [k for k in order if k in keys], keys\n"
      "    assert ('source' in d) == ('colors' in d)\n"
      "    assert list(d['stats'].keys()) == ['rows_visited']\n"
      "    conv = json.dumps(d['conventions'], separators=(',', ':'), ensure_ascii=False)\n"
      "    print(json.dumps([d['columns'], d['rows'], d['observed'], d['returned'], d['total'], d['truncated'],\n"
      "                      d['texts_truncated'], len(conv.encode())], separators=(',', ':')))\n";
  return test::python_lines(script, docs);
}

void fill_five(CursorDb& db) {
  std::vector<std::vector<CellSpec>> rows;
  // Row 2 has no amount and row 3 an empty name, so the none and empty counts land in different
  // columns. The é takes two bytes, which shows whether a cap on texts counts bytes or characters.
  for (int i = 1; i <= 5; ++i) {
    rows.push_back({val(number_value(i)), i == 2 ? none() : val(number_value(i * 1.5)),
                    i == 3 ? empty() : txt("t\xC3\xA9xt-" + std::to_string(i)), val(bool_value(i % 2 == 0))});
  }
  db.add_rows(rows);
}

TEST(QueryJson, DocumentsReadByPython) {
  CursorDb db;
  fill_five(db);
  const Doc all = document(db, "from items show [n amount name flag]");
  // Four bytes of "téxt-1" are t, the two of é, and x, giving "téx". Both returned rows are cut,
  // hence 2 truncated texts, while the total still counts all 5 rows.
  const Doc capped = document(db, "from items show [n amount name flag]", 2, 4);
  const Doc computed = document(db, "from items show [n twice: n * 2 label: name]");
  ASSERT_EQ(all.code, ErrorCode::none);
  ASSERT_EQ(capped.code, ErrorCode::none);
  ASSERT_EQ(computed.code, ErrorCode::none);
  const std::vector<std::string> read = python_reads({all.text, capped.text, computed.text});
  ASSERT_EQ(read.size(), 3u);
  const std::string columns =
      "[{\"name\":\"n\",\"type\":\"number\"},{\"name\":\"amount\",\"type\":\"number\"},"
      "{\"name\":\"name\",\"type\":\"string\"},{\"name\":\"flag\",\"type\":\"boolean\"}]";
  // A none cell is null and an empty one is {}. Python prints 1.50 as 1.5, so the declared
  // decimals can't be checked on this side.
  EXPECT_EQ(read[0], "[" + columns +
                         ",[[1,1.5,\"t\\u00e9xt-1\",false],[2,null,\"t\\u00e9xt-2\",true],[3,4.5,{},false],"
                         "[4,6.0,\"t\\u00e9xt-4\",true],[5,7.5,\"t\\u00e9xt-5\",false]],"
                         "[{\"nones\":0,\"empties\":0},{\"nones\":1,\"empties\":0},{\"nones\":0,\"empties\":1},"
                         "{\"nones\":0,\"empties\":0}],5,5,false,0,603]")
      << all.text;
  // Row 3 lies past the cap, so its empty name isn't counted: the observations cover the returned
  // rows only.
  EXPECT_EQ(read[1], "[" + columns +
                         ",[[1,1.5,\"t\\u00e9x\",false],[2,null,\"t\\u00e9x\",true]],"
                         "[{\"nones\":0,\"empties\":0},{\"nones\":1,\"empties\":0},{\"nones\":0,\"empties\":0},"
                         "{\"nones\":0,\"empties\":0}],2,5,true,2,603]")
      << capped.text;
  // A computed column carries a computed mark in place of a type; the type found in its values
  // stands in its observed entry.
  EXPECT_NE(read[2].find("{\"name\":\"twice\",\"computed\":true}"), std::string::npos) << read[2];
  EXPECT_NE(read[2].find("{\"nones\":0,\"empties\":0,\"type\":\"number\"}"), std::string::npos) << read[2];
  // Declared decimals stay in the raw numbers; the conventions object as
  // written, byte for byte.
  EXPECT_NE(all.text.find("[1,1.50,"), std::string::npos) << all.text;
  EXPECT_NE(all.text.find(std::string("\"conventions\":") + kJsonConventions + ",\"stats\":"), std::string::npos);
  EXPECT_EQ(std::strlen(kJsonConventions), 603u);
}

TEST(QueryJson, ABufferOneByteShortIsRefused) {
  CursorDb db;
  fill_five(db);
  const Doc whole = document(db, "from items");
  ASSERT_EQ(whole.code, ErrorCode::none);
  // The extra byte is for the terminator. One byte less still holds the text itself but is
  // refused, and the buffer then reads as an empty string, not as a partial document.
  const uint32_t fits = static_cast<uint32_t>(whole.text.size() + 1);
  EXPECT_EQ(document(db, "from items", 0, 0, fits).code, ErrorCode::none);
  const Doc short_one = document(db, "from items", 0, 0, fits - 1);
  EXPECT_EQ(short_one.code, ErrorCode::buffer_too_small);
  EXPECT_EQ(short_one.text, "");
  // A capacity of 1 is refused as a bad argument, not reported as a buffer too small.
  EXPECT_EQ(document(db, "from items", 0, 0, 1).code, ErrorCode::invalid_argument);
}

using Headers = std::vector<std::string>;
// The capacity is only what the writer is told; the buffer is kDiffSheetBytes long, so no larger
// value may be passed. Headers are copied whole into zero-filled cells and have to be shorter than
// kDiffHeaderBytes to stay terminated.
std::string sheet_of(const Headers& headers, char separator, size_t capacity = kDiffSheetBytes) {
  std::vector<std::array<char, kDiffHeaderBytes>> cells(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    cells[i].fill('\0');
    std::memcpy(cells[i].data(), headers[i].data(), headers[i].size());
  }
  std::string out(kDiffSheetBytes, '\0');
  // The cast relies on the arrays lying back to back in the vector, which is the layout of a
  // two-dimensional char array.
  const size_t n = diff_color_sheet(reinterpret_cast<const char(*)[kDiffHeaderBytes]>(cells.data()),
                                    static_cast<uint32_t>(cells.size()), out.data(), capacity, separator);
  return out.substr(0, n);
}

TEST(DiffColors, SheetsFromHeaders) {
  const std::string status =
      "yellow.3 row: diff_status = \"duplicate\"\ngreen.2 row: diff_status = \"only-left\"\n"
      "blue.2 row: diff_status = \"only-right\"\n";
  EXPECT_EQ(sheet_of({"diff_status", "diff_cols", "id", "left.price", "right.price", "diff.price"}, '.'),
            status + "red.3 col [left.price right.price]: diff.price = true\n");
  EXPECT_EQ(sheet_of({"diff_status", "diff_cols", "left_qty", "right_qty", "diff_qty"}, '_'),
            status + "red.3 col [left_qty right_qty]: diff_qty = true\n");
  // Without diff_status there are no row rules. The rule for diff.x names only the side that
  // exists, and diff.y, which has neither side, gives no line.
  EXPECT_EQ(sheet_of({"right.x", "diff.x", "diff.y"}, '.'), "red.3 col [right.x]: diff.x = true\n");
  EXPECT_EQ(sheet_of({"id", "name"}, '.'), "");
  // Twenty bytes leave room for 19 characters and the terminator, so the sheet is cut inside its
  // first line.
  EXPECT_EQ(sheet_of({"diff_status"}, '.', 20), status.substr(0, 19));
}

TEST(DiffColors, StoredForATargetInColors) {
  CursorDb db;
  DatabaseHandle& h = *db.handle();
  const char headers[3][kDiffHeaderBytes] = {"left_qty", "right_qty", "diff_qty"};
  const char plain[1][kDiffHeaderBytes] = {"id"};
  ASSERT_EQ(begin_txn(&h), 0);
  // A sheet without rules still returns 0, so the result doesn't tell a caller whether anything
  // was stored.
  EXPECT_EQ(store_diff_colors(h, "nothing", plain, 1, '_'), 0);
  ASSERT_EQ(store_diff_colors(h, "compared", headers, 3, '_'), 0);
  ASSERT_EQ(commit_with_callback(&h), 0);
  const TableRecord* colors = schema_table_by_name(h.database.schema, "_colors");
  ASSERT_NE(colors, nullptr);
  Outcome<TableRowMap*> rowmap = system_rowmap(h.database, colors->id);
  ASSERT_TRUE(rowmap.status.ok());
  std::vector<uint8_t> page(256 * 1024);
  const ColorRead read = colors_read(system_store(h.database), *rowmap.value, colors->id, "compared", page.data());
  ASSERT_TRUE(read.status.ok());
  ASSERT_TRUE(read.found);
  EXPECT_FALSE(colors_read(system_store(h.database), *rowmap.value, colors->id, "nothing", page.data()).found)
      << "an empty sheet stores nothing";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.body), read.body_length),
            "red.3 col [left_qty right_qty]: diff_qty = true\n");
}

}  // namespace
}  // namespace zeq::cursortest
