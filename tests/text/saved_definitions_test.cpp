// Saved reports and routines as statements: the three forms over real rows
// of _routines and _reports, the literal escapes, the info lookup's exact
// name match, the database without the tables, and refused memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "database/database.h"
#include "database/db_test_support.h"
#include "database/system_tables.h"
#include "rows/system_table_setup.h"
#include "systables/body_rows.h"
#include "table/refusal_support.h"
#include "text/listing_boxes.h"
#include "text/saved_definitions.h"

namespace zeq {
namespace {

// Checks how saved reports and routines turn into statement text, by storing rows in a scratch
// database and comparing exact output. Rows go in through SavedDb::add and come back through text,
// which wraps saved_definition_text, or through dump, which collects the statements in a
// DumpBuffer. Order matters: ids and output follow the order of the add calls, and a fixture
// without any add has no saved-definition table to read.
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct SavedDb {
  dbtest::ScratchDir dir;
  std::string path = dir.file("saved.zeq");
  dbtest::ScopedDatabase db;
  SavedDb() { EXPECT_TRUE(create_database(path.c_str(), &*db).ok()); }

  // The argument third has two uses: for a routine it comes out as kind, for a report as title. A
  // null argument leaves that part of row at its default, which is how the tests get rows without
  // a note, title or body.
  void add(bool routines, const char* name, const char* third, const char* note, const char* body) {
    Outcome<uint16_t> id = ensure_system_table(*db, routines ? "_routines" : "_reports");
    ASSERT_TRUE(id.status.ok());
    Outcome<TableRowMap*> map = system_rowmap(*db, id.value);
    ASSERT_TRUE(map.status.ok());
    BodyRow row;
    row.name = {std::strlen(name), u8(name)};
    if (third != nullptr) row.third = {std::strlen(third), u8(third)};
    if (note != nullptr) row.note = {std::strlen(note), u8(note)};
    if (body != nullptr) row.body = {std::strlen(body), u8(body)};
    ASSERT_TRUE(write_body_row(system_store(*db), *map.value, id.value, row, routines, false, 0).status.ok());
  }

  // A null name asks for the list of entries, a real one for that entry's statement. The result is
  // built from length rather than up to the first NUL, because the list form has NULs between its
  // fields.
  std::string text(bool routines, const char* name, Status* status = nullptr, uint32_t* count = nullptr) {
    char* out = nullptr;
    uint64_t length = 0;
    uint32_t n = 0;
    const Status s = saved_definition_text(*db, routines, name, name ? static_cast<uint32_t>(std::strlen(name)) : 0,
                                           &out, &length, &n);
    if (status != nullptr) *status = s;
    if (count != nullptr) *count = n;
    std::string result(out == nullptr ? "" : out, length);
    mem_free(out);
    return result;
  }

  std::string dump(bool routines) {
    DumpBuffer out;
    std::vector<uint8_t> page(262144);
    uint32_t n = 0;
    EXPECT_TRUE(emit_saved_definitions(*db, &out, page.data(), routines, true, nullptr, 0, &n).ok());
    std::string result(out.data == nullptr ? "" : out.data, out.length);
    dump_buffer_free(&out);
    return result;
  }
};

TEST(SavedDefinitions, TheThreeFormsOverStoredRows) {
  SavedDb f;
  f.add(true, "daily", "sum", "runs \"daily\"", "from t\nwhere a > 1\tx\\y");
  f.add(true, "bare", "fn", nullptr, nullptr);
  f.add(false, "plain", nullptr, nullptr, "x");
  f.add(false, "sales", "Sales by month", nullptr, "from sales caf\xc3\xa9");
  // A missing note drops the whole note part, while a missing body is still written as an empty
  // string. Newline, tab, quote and backslash become two-character escapes, so the statement stays
  // on one line.
  EXPECT_EQ(
      f.dump(true),
      "\n; routines\n"
      "routine/create daily [id: 1 kind: \"sum\" note: \"runs \\\"daily\\\"\" body: \"from t\\nwhere a > 1\\tx\\\\y\"]\n"
      "\n"
      "routine/create bare [id: 2 kind: \"fn\" body: \"\"]\n");
  EXPECT_EQ(f.dump(false),
            "\n; reports\nreport/create plain [id: 1 body: \"x\"]\n"
            "\nreport/create sales [id: 2 title: \"Sales by month\" body: \"from sales caf\\xc3\\xa9\"]\n");
  uint32_t count = 0;
  Status status;
  // The expected string takes in the array's closing NUL, as the reported length does: 31
  // characters and the NUL make 32. Unlike dump, this form has no id.
  const char info[] = "report/create plain [body: \"x\"]";
  EXPECT_EQ(f.text(false, "plain", &status, &count), std::string(info, sizeof info));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(count, 1u);
  // Each entry is three NUL-terminated fields: name, kind, note. The second entry has no note, so
  // two NULs follow fn. The minus 1 takes off the NUL that the compiler adds.
  const char listed[] = "daily\0sum\0runs \"daily\"\0bare\0fn\0\0";
  EXPECT_EQ(f.text(true, nullptr, &status, &count), std::string(listed, sizeof listed - 1));
  EXPECT_EQ(count, 2u);
  f.text(true, "Daily", &status);
  EXPECT_EQ(status.code, ErrorCode::not_found) << "the name compares byte for byte";
  f.text(false, "nothing", &status);
  EXPECT_EQ(status.code, ErrorCode::not_found);

  // The list form feeds the saved-list box, the info form the name list.
  const std::string list = f.text(true, nullptr);
  std::vector<char> box(4096);
  BoxResult r = render_saved_list_box(true, list.data(), 2, box.data(), 4096);
  EXPECT_EQ(r.rows, 2u);
  EXPECT_EQ(std::string(box.data()),
            "+-------+------+--------------+\n"
            "| name  | kind | note         |\n"
            "+-------+------+--------------+\n"
            "| daily | sum  | runs \"daily\" |\n"
            "| bare  | fn   |              |\n"
            "+-------+------+--------------+\n"
            "(2 rows)\n");
}

TEST(SavedDefinitions, WithoutTheTablesTheListIsEmpty) {
  SavedDb f;
  Status status;
  uint32_t count = 7;
  // An empty list is one NUL byte, not zero bytes. The explicit length keeps it, since a plain
  // literal would give an empty string.
  EXPECT_EQ(f.text(false, nullptr, &status, &count), std::string("\0", 1));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f.dump(false), "");
  f.text(false, "x", &status);
  EXPECT_EQ(status.code, ErrorCode::not_found);
}

TEST(SavedDefinitions, RefusedMemoryFailsWithOutOfMemoryAndLeaksNothing) {
  SavedDb f;
  const std::string body(6000, 'q');
  f.add(true, "long", "k", "n", body.c_str());
  const uint32_t runs = refusal::each_refusal(
      [&] {
        char* out = nullptr;
        uint64_t length = 0;
        const Status s = saved_definition_text(*f.db, true, "long", 4, &out, &length, nullptr);
        mem_free(out);
        return s.code;
      },
      [](ErrorCode code, uint32_t) { EXPECT_EQ(code, ErrorCode::out_of_memory); });
  EXPECT_GE(runs, 2u) << "the scratch page and the text buffer";
}

}  // namespace
}  // namespace zeq
