// The boxed listings: the worked samples byte for byte, the edge cases as a
// table, a Python model of widths, borders, padding and footers over UTF-8
// and control bytes, every buffer capacity, and refused scratch lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "query/python_oracle.h"
#include "table/refusal_support.h"
#include "text/catalog_listings.h"
#include "text/listing_boxes.h"
#include "text/text_fixture.h"

namespace zeq {
namespace {

using dumptest::Col;
using dumptest::SchemaDb;

// Draws the table list into a 1 MiB buffer and returns the text up to its first NUL. The checks
// use EXPECT, so a failed status or a cut is reported while the text still comes back to the
// caller. A null key gives the tables in the order they were added.
std::string draw_tables(const Schema& schema, TableListKind kind, const char* key = nullptr, bool desc = false,
                        BoxResult* result = nullptr) {
  std::vector<char> buffer(1 << 20);
  BoxResult r = render_table_list_box(schema, buffer.data(), static_cast<uint32_t>(buffer.size()), kind, key, desc);
  EXPECT_TRUE(r.status.ok());
  EXPECT_FALSE(r.cut);
  if (result != nullptr) *result = r;
  return buffer.data();
}

// Takes the whole database where draw_tables takes only its schema. A table that does not exist is
// not an error here: the status must still be ok, and the empty-box test relies on that.
std::string draw_columns(Database& db, const char* table, const char* key = nullptr, bool desc = false,
                         BoxResult* result = nullptr) {
  std::vector<char> buffer(1 << 20);
  BoxResult r = render_column_list_box(db, table, buffer.data(), static_cast<uint32_t>(buffer.size()), key, desc);
  EXPECT_TRUE(r.status.ok());
  EXPECT_FALSE(r.cut);
  if (result != nullptr) *result = r;
  return buffer.data();
}

TEST(ListingBoxes, TableListSampleByteForByte) {
  SchemaDb s;
  s.add("items", {{"a", 1}, {"b", 6}, {"c", 3}});
  BoxResult r;
  // The name column grows to the longest name, so "items" makes it 5 wide and its border 5 + 2 = 7
  // dashes, one for the space on each side. The type column stays 8 wide although "table" needs
  // only 5.
  EXPECT_EQ(draw_tables(s.db.schema, TableListKind::user, nullptr, false, &r),
            "+-------+----------+--------------+\n"
            "| name  | type     | column-count |\n"
            "+-------+----------+--------------+\n"
            "| items | table    | 3            |\n"
            "+-------+----------+--------------+\n"
            "(1 row)\n");
  EXPECT_EQ(r.rows, 1u);
}

TEST(ListingBoxes, ColumnListSampleByteForByte) {
  SchemaDb s;
  // The fourth value of a column is the stored decimals, which is one more than the number shown:
  // 3 is drawn as "decimals: 2", and 0 draws no decimals mark at all.
  s.add("goods", {{"code", 6, kColumnFlagRequired | kColumnFlagUnique}, {"price", 1, 0, 3, "eur", "net price"}});
  BoxResult r;
  // The type column is as wide as "number [decimals: 2]", which is 20 characters, and the comment
  // column as "net price", which is 9 against the 7 of its header.
  EXPECT_EQ(draw_columns(s.db, "goods", nullptr, false, &r),
            "+-------+----------------------+----------+--------+-------------+-----+-----------+-------+\n"
            "| name  | type                 | required | unique | link-target | tag | comment   | index |\n"
            "+-------+----------------------+----------+--------+-------------+-----+-----------+-------+\n"
            "| code  | text                 | true     | true   |             |     |           |       |\n"
            "| price | number [decimals: 2] | false    | false  |             | eur | net price |       |\n"
            "+-------+----------------------+----------+--------+-------------+-----+-----------+-------+\n"
            "(2 rows)\n");
  EXPECT_EQ(r.rows, 2u);
}

TEST(ListingBoxes, EmptyListsAndMissingTablesDrawTheEmptyBox) {
  SchemaDb s;
  // With no rows the widths fall back to their floors of 4, 8 and 12, and the footer uses the
  // plural for zero.
  EXPECT_EQ(draw_tables(s.db.schema, TableListKind::user),
            "+------+----------+--------------+\n"
            "| name | type     | column-count |\n"
            "+------+----------+--------------+\n"
            "+------+----------+--------------+\n"
            "(0 rows)\n");
  BoxResult r;
  const std::string box = draw_columns(s.db, "nothing", nullptr, false, &r);
  EXPECT_EQ(r.rows, 0u);
  EXPECT_NE(box.find("| name | type     | required | unique | link-target | tag | comment | index |\n"),
            std::string::npos);
  // A border is followed by "|" before a header or row and by "(" before the footer, so "+\n+" can
  // occur only when no row stands between the middle and bottom borders.
  EXPECT_NE(box.find("+\n+"), std::string::npos) << "the two middle borders stand together";
  EXPECT_EQ(box.substr(box.size() - 9), "(0 rows)\n");
}

TEST(ListingBoxes, TableKindsAndTemporaryTables) {
  SchemaDb s;
  // Added with the default kind, yet the user list leaves it out because of its name. It still
  // counts in the full list, where it comes first as the first table added.
  s.add("tmpq-1", {{"a", 1}});
  s.add("plain", {{"a", 1}, {"b", 1}});
  s.add("_views", {{"name", 6}}, kTableKindSystem);
  s.add("_jct_2_0", {{"_source", 1}, {"_target", 1}}, kTableKindJunction);
  TableListItem items[8];
  ASSERT_EQ(list_tables_by_kind(s.db.schema, items, 8, TableListKind::user), 1u);
  EXPECT_STREQ(items[0].name, "plain");
  ASSERT_EQ(list_tables_by_kind(s.db.schema, items, 8, TableListKind::all), 4u);
  EXPECT_STREQ(items[0].name, "tmpq-1");
  // Only "_views" is listed as system; the junction table is in neither the user nor the system
  // list and shows up only under all.
  ASSERT_EQ(list_tables_by_kind(s.db.schema, items, 8, TableListKind::system), 1u);
  EXPECT_STREQ(items[0].name, "_views");
  // The return value is the number of items written, not the number that match: a capacity of 0
  // gives 0, and a capacity of 2 gives 2 of the 4 tables.
  EXPECT_EQ(list_tables_by_kind(s.db.schema, items, 0, TableListKind::all), 0u);
  EXPECT_EQ(list_tables_by_kind(s.db.schema, items, 2, TableListKind::all), 2u);
  // Sorting by type compares the words as drawn, so junction comes before system and system before
  // table. The two plain tables tie and keep the order they were added in, "tmpq-1" before
  // "plain".
  const std::string all = draw_tables(s.db.schema, TableListKind::all, "type");
  EXPECT_NE(all.find("| _jct_2_0 | junction | 2            |\n"
                     "| _views   | system   | 1            |\n"
                     "| tmpq-1   | table    | 1            |\n"
                     "| plain    | table    | 2            |\n"),
            std::string::npos)
      << all;
}

TEST(ListingBoxes, ColumnEdgeCases) {
  SchemaDb s;
  const std::string sixty(60, 'x');
  const std::string sixty_digits(60, '7');
  // Stored decimals of 1 to 17 show as 0 to 16. The 18 of "stray" is out of range and draws a bare
  // "number", and the 3 of "textual" is ignored because its type is text.
  TableRecord* t = s.add("t", {{"id", 1},
                               {"id2", 1},
                               {"plain", 1, 0, 1},
                               {"wide", 1, 0, 17},
                               {"stray", 1, 0, 18},
                               {"textual", 5, 0, 3},
                               {"words", 6, 0, 0, "", sixty.c_str()},
                               {"digits", 6, 0, 0, "", sixty_digits.c_str()},
                               {"t_link", 0}});
  // Index 8 is "t_link", the last column in the list above, so a column added before it would move
  // this index. The link points back at its own table, which is why the link-target cell reads
  // "t".
  t->columns[8].link_target = t->id;
  // Written straight into the record after the table is made, so "id2" becomes "Id" and differs
  // from the first column only by case.
  dumptest::set_field(t->columns[1].name, 64, "Id");
  std::string box = draw_columns(s.db, "t");
  // The padding in these cells follows from the longest entries: "textual" makes the name column 7
  // wide and "number [decimals: 16]" makes the type column 21 wide.
  EXPECT_NE(box.find("| id      | number (no id rule)   |"), std::string::npos) << box;
  EXPECT_NE(box.find("| Id      | number                |"), std::string::npos) << box;
  EXPECT_NE(box.find("| plain   | number [decimals: 0]  |"), std::string::npos) << box;
  EXPECT_NE(box.find("| wide    | number [decimals: 16] |"), std::string::npos) << box;
  EXPECT_NE(box.find("| stray   | number                |"), std::string::npos) << box;
  EXPECT_NE(box.find("| textual | text                  |"), std::string::npos) << box;
  // The bar after the 48th character proves where the cell ends; a longer cell would put another x
  // there. For digits the two dots count towards the limit, so 46 digits + 2 dots fill the same
  // 48.
  EXPECT_NE(box.find("| " + std::string(48, 'x') + " |"), std::string::npos) << "cut at 48, no mark";
  EXPECT_NE(box.find("| " + std::string(46, '7') + ".. |"), std::string::npos) << "a number-like cut is marked";
  EXPECT_NE(box.find("| link                  | false    | false  | t           |"), std::string::npos) << box;
  // The rule belongs to the table, not to the column, so changing it alone alters how "id" is
  // drawn. The new text is 22 characters long and widens the type column by one.
  t->id_rule = kIdRuleAuto;
  box = draw_columns(s.db, "t");
  EXPECT_NE(box.find("| id      | number [autoincrement] |"), std::string::npos) << box;

  ColumnListItem items[4];
  // The table is found as "T" although it is named "t", so the lookup ignores case. With room for
  // 4 of the 9 columns, the call succeeds and fills just those 4.
  Outcome<uint32_t> listed = list_table_columns(s.db, "T", items, 4);
  ASSERT_TRUE(listed.status.ok());
  ASSERT_EQ(listed.value, 4u);
  EXPECT_EQ(items[0].id_rule, kIdRuleAuto);
  EXPECT_EQ(items[1].id_rule, kListNoIdRule) << "only the exact lower-case name carries the rule";
  // The list item already holds the number of decimals to show: the stored 1 comes out as 0 and
  // the stored 17 as 16.
  EXPECT_EQ(items[2].decimals, 0);
  EXPECT_EQ(items[3].decimals, 16);
}

// Control bytes stored in names, tags and comments (as an older file or a
// host setter may hold them) are drawn as spaces: every row stays one line.
TEST(ListingBoxes, EveryBoxRowStaysOneLine) {
  SchemaDb s;
  TableRecord* t = s.add("t", {{"a", 6}, {"b", 1}});
  // Collects the bytes 0x01 to 0x1f and then 0x7f, 32 in all. NUL is left out because it would end
  // the field.
  std::string every;
  for (int b = 1; b < 0x20; ++b) every.push_back(static_cast<char>(b));
  every.push_back('\x7f');
  // The letters at both ends keep the control bytes inside the text. The tag gets 0x11 to 0x1f and
  // 0x7f, and the second comment gets the last 12 bytes, so 0x7f is covered in both.
  dumptest::set_field(t->columns[0].comment, sizeof t->columns[0].comment, "x" + every.substr(0, 30) + "y");
  dumptest::set_field(t->columns[1].tag, sizeof t->columns[1].tag, every.substr(16, 16));
  dumptest::set_field(t->columns[1].comment, sizeof t->columns[1].comment, every.substr(20));
  dumptest::set_field(t->name, sizeof t->name, "t\nu");
  for (const std::string& box : {draw_columns(s.db, "t\nu"), draw_tables(s.db.schema, TableListKind::user)}) {
    size_t lines = 0;
    size_t width = std::string::npos;
    for (size_t start = 0; start < box.size();) {
      const size_t end = box.find('\n', start);
      // Every line, the footer included, must end in a newline. The assertion also ends the test
      // here, since stepping on from npos + 1 would wrap round to the start of the box.
      ASSERT_NE(end, std::string::npos);
      const std::string line = box.substr(start, end - start);
      for (unsigned char c : line) ASSERT_GE(c, 0x20) << box;
      // The footer is not padded to the box, so it is left out of the width check. The first
      // border sets the width, and bytes can stand for characters because all the text here is
      // ASCII.
      if (line[0] != '(') {
        if (width == std::string::npos) width = line.size();
        EXPECT_EQ(line.size(), width) << "every line of the box is as wide\n" << box;
      }
      ++lines;
      start = end + 1;
    }
    // Three borders, the header and the footer make 5 lines. The two columns bring that to 7, and
    // the single table brings it to 6.
    EXPECT_EQ(lines, box.find("(2 rows)") != std::string::npos ? 7u : 6u) << box;
  }
}

TEST(ListingBoxes, AColumnListWithCapacityTenGivesTheFirstTen) {
  SchemaDb s;
  TableRecord* t = s.add("wide", {});
  for (int i = 0; i < 64; ++i) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_TRUE(schema_add_column(&s.db.schema, "wide", name.c_str(), 1).ok());
  }
  // The record is looked up again after the 64 additions, so the count is read from the table as
  // it now stands.
  t = s.table("wide");
  ASSERT_EQ(t->column_count, 64);
  ColumnListItem items[10];
  Outcome<uint32_t> listed = list_table_columns(s.db, "wide", items, 10);
  ASSERT_EQ(listed.value, 10u);
  // The items come in the order the columns were added, c0 to c9. Sorting by name would have put
  // "c10" straight after "c1".
  for (int i = 0; i < 10; ++i) EXPECT_EQ(std::string(items[i].name), "c" + std::to_string(i));
}

TEST(ListingBoxes, NameAndSavedListEdgeCases) {
  // Names are packed one after another, each ended by a NUL, and the literal's own NUL ends "c".
  // The count of 2 passed below tells the renderer how many to read.
  const char names[] = "ab\0c";
  std::vector<char> buffer(4096);
  BoxResult r = render_name_list_box(buffer.data(), 4096, "statement", names, 2);
  EXPECT_EQ(std::string(buffer.data()),
            "+-----------+\n| statement |\n+-----------+\n| ab        |\n| c         |\n+-----------+\n(2 rows)\n");
  EXPECT_EQ(r.rows, 2u);
  // One record is three NUL-ended fields: name, kind and note. The newline, tab, carriage return
  // and 0x01 in the note each become one space, so the note is 17 + 2 = 19 wide and its two
  // trailing spaces count towards the column.
  const char records[] = "daily\0sum\0line one\nline\ttwo\r\x01";
  r = render_saved_list_box(true, records, 1, buffer.data(), 4096);
  EXPECT_EQ(std::string(buffer.data()),
            "+-------+------+---------------------+\n"
            "| name  | kind | note                |\n"
            "+-------+------+---------------------+\n"
            "| daily | sum  | line one line two   |\n"
            "+-------+------+---------------------+\n"
            "(1 row)\n");
  // A null list is allowed when the count is 0. The first argument picks the second header, "kind"
  // for true and "title" for false.
  r = render_saved_list_box(false, nullptr, 0, buffer.data(), 4096);
  EXPECT_EQ(
      std::string(buffer.data()),
      "+------+-------+------+\n| name | title | note |\n+------+-------+------+\n+------+-------+------+\n(0 rows)\n");
}

TEST(ListingBoxes, AccentedNamesAreMeasuredInCharacters) {
  SchemaDb s;
  TableRecord* t = s.add("cafe", {{"a", 1}});
  // The name is 18 bytes but 15 characters, so the border has 17 dashes. A hex escape in a C++
  // literal takes in every hex digit that follows, so a letter from a to f right after one of
  // these escapes would change the byte.
  dumptest::set_field(t->name, sizeof t->name, "caf\xc3\xa9-\xc3\xa0-la-cr\xc3\xa8me");
  const std::string box = draw_tables(s.db.schema, TableListKind::user);
  EXPECT_EQ(box,
            "+-----------------+----------+--------------+\n"
            "| name            | type     | column-count |\n"
            "+-----------------+----------+--------------+\n"
            "| caf\xc3\xa9-\xc3\xa0-la-cr\xc3\xa8me | table    | 1            |\n"
            "+-----------------+----------+--------------+\n"
            "(1 row)\n");
}

// Runs each box at every capacity from 0 to one byte past its full length. All three inputs have
// two rows, which lets the loop expect the same row count for each.
TEST(ListingBoxes, EveryCapacityGivesANulTerminatedPrefixAndTheCut) {
  SchemaDb s;
  s.add("alpha", {{"code", 6, kColumnFlagRequired, 0, "k", "a comment"}, {"n", 1, 0, 3}});
  s.add("beta", {{"x", 8}});
  const std::string tables = draw_tables(s.db.schema, TableListKind::user);
  const std::string columns = draw_columns(s.db, "alpha");
  // The second record is "r2" followed by two empty fields, so a field of zero length must still
  // be stepped over as a field.
  const char records[] = "r1\0kind\0note\0r2\0\0\0";
  std::vector<char> big(4096);
  render_saved_list_box(true, records, 2, big.data(), 4096);
  const std::string saved = big.data();
  struct Case {
    const char* what;
    // A reference, so the full text must outlive the case; the strings it is bound to are locals
    // declared before the list.
    const std::string& full;
    std::function<BoxResult(char*, uint32_t)> draw;
  };
  const std::vector<Case> cases = {
      {"tables", tables,
       [&](char* b, uint32_t c) {
         return render_table_list_box(s.db.schema, b, c, TableListKind::user, nullptr, false);
       }},
      {"columns", columns,
       [&](char* b, uint32_t c) { return render_column_list_box(s.db, "alpha", b, c, nullptr, false); }},
      {"saved", saved, [&](char* b, uint32_t c) { return render_saved_list_box(true, records, 2, b, c); }},
  };
  for (const Case& c : cases) {
    // The last "(" starts the footer, so this index is also the number of bytes that come before
    // the footer.
    const size_t footer = c.full.rfind('(');
    // The full text needs its size plus one byte for the NUL. A 200-byte box is therefore cut at
    // capacity 200 and whole at 201, and the loop ends on that first capacity that fits.
    for (uint32_t capacity = 0; capacity <= c.full.size() + 1; ++capacity) {
      // The 8 extra bytes are a guard: they must still hold "#" after drawing. They also keep the
      // buffer from being empty when the capacity is 0.
      std::vector<char> buffer(capacity + 8, '#');
      BoxResult r = c.draw(buffer.data(), capacity);
      // The row count describes the list and not what fitted, so it is 2 even at capacity 0.
      EXPECT_EQ(r.rows, 2u) << c.what;
      EXPECT_EQ(r.cut, capacity <= c.full.size()) << c.what << " at " << capacity;
      for (size_t k = capacity; k < buffer.size(); ++k)
        ASSERT_EQ(buffer[k], '#') << c.what << ": written past " << capacity;
      // With no room at all not even the NUL can be written, so only the guard bytes, the row
      // count and the cut flag are checked.
      if (capacity == 0) continue;
      // The search is limited to the capacity and must succeed before the string below is built,
      // because that constructor reads on until it meets a NUL.
      const void* nul = std::memchr(buffer.data(), 0, capacity);
      ASSERT_NE(nul, nullptr) << c.what << " at " << capacity;
      const std::string got(buffer.data());
      EXPECT_EQ(c.full.compare(0, got.size(), got), 0) << c.what << " at " << capacity;
      // Every piece that fits is kept: before the footer the prefix falls
      // short of the room by less than one piece (none here exceeds 64 bytes).
      if (capacity <= footer) {
        // The 64 is added on the left so that the unsigned sizes never go below zero. At capacity
        // 101 there is room for 100 bytes, and at least 36 must have been kept.
        EXPECT_GE(got.size() + 64, capacity - 1) << c.what << " at " << capacity << " kept " << got.size();
      }
      if (got.size() > footer) {
        EXPECT_EQ(got, c.full) << "the footer is never cut in half";
      }
    }
  }
}

// A model of the table list and saved list boxes in Python, over random
// names holding accented letters, other scripts and control bytes.
TEST(ListingBoxes, BoxesAgreeWithAPythonModel) {
  // Reads one JSON case per line and prints each box as hex, because a box holds newlines and the
  // answers are matched by line. Widths use len(), which counts code points; clean() swaps one
  // character for one space, so measuring before cleaning gives the same width.
  const char* script = R"PY(
import sys, json
def clean(s):
    return ''.join(' ' if (ord(c) < 32 or ord(c) == 127) else c for c in s)
def box(headers, widths, rows):
    border = ''.join('+' + '-' * (w + 2) for w in widths) + '+\n'
    def line(cells):
        return ''.join('| ' + clean(t) + ' ' * (max(w - len(t), 0) + 1) for t, w in zip(cells, widths)) + '|\n'
    out = border + line(headers) + border + ''.join(line(r) for r in rows) + border
    n = len(rows)
    return out + '(%d row%s)\n' % (n, '' if n == 1 else 's')
for raw in open(sys.argv[1], encoding='utf-8'):
    case = json.loads(raw)
    if case['kind'] == 'saved':
        headers = ['name', 'kind' if case['routines'] else 'title', 'note']
        rows = case['records']
        widths = [max([len(headers[k])] + [len(r[k]) for r in rows]) for k in range(3)]
        widths[0] = max(widths[0], 4); widths[2] = max(widths[2], 4)
    else:
        headers = ['name', 'type', 'column-count']
        rows = [[n, 'table', str(c)] for n, c in case['tables']]
        widths = [max([4] + [len(r[0]) for r in rows]), 8, 12]
    print(box(headers, widths, rows).encode('utf-8').hex())
)PY";
  // A fixed seed with plain remainders gives the same cases on every run, so a failing input can
  // be reproduced.
  std::mt19937 rng(27);
  // Each piece is a single character of one to four UTF-8 bytes, or a control byte. None is NUL,
  // which would end a field early and shift the ones after it.
  const std::vector<std::string> pieces = {"a",  "Z",  "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                           "\t", "\n", "\x01",     "\x7f",         " ",
                                           "7",  "-"};
  auto random_text = [&](int most) {
    std::string s;
    const int n = static_cast<int>(rng() % (most + 1));
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto json_text = [](const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  std::vector<std::string> inputs;
  std::vector<std::string> drawn;
  for (int round = 0; round < 40; ++round) {
    // Between 0 and 5 records, so the empty box and the singular footer can come up as well as the
    // plural.
    const uint32_t count = rng() % 6;
    std::string records;
    std::string json = "{\"kind\":\"saved\",\"routines\":" + std::string(round % 2 ? "true" : "false") +
                       ",\"records\":[";
    for (uint32_t i = 0; i < count; ++i) {
      json += i ? ",[" : "[";
      for (int k = 0; k < 3; ++k) {
        // The model has no step that shortens a cell, so the texts stay short: at most 30
        // characters for a note and 12 for the other fields.
        const std::string text = random_text(k == 2 ? 30 : 12);
        records += text;
        records.push_back('\0');
        json += (k ? "," : "") + json_text(text);
      }
      json += "]";
    }
    inputs.push_back(json + "]}");
    std::vector<char> buffer(1 << 16);
    // The flag must follow the same rule as the one written into the JSON, odd rounds being
    // routines, or the model would draw the other header.
    render_saved_list_box(round % 2 == 1, records.data(), count, buffer.data(), 1 << 16);
    drawn.push_back(buffer.data());
  }
  for (int round = 0; round < 20; ++round) {
    SchemaDb s;
    std::string json = "{\"kind\":\"tables\",\"tables\":[";
    const uint32_t count = rng() % 5;
    uint32_t made = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // Junction tables keep their names as given, so any bytes can be had;
      // the listing shows them as tables only by kind, so use kind 0 fields.
      std::string name = "t" + std::to_string(i) + random_text(10);
      // The table is added under a simple name and renamed in its record below. It has no columns,
      // which is why the JSON gives a column count of 0.
      Outcome<uint16_t> id = schema_add_table(&s.db.schema, ("x" + std::to_string(i)).c_str(), 0, 0);
      ASSERT_TRUE(id.status.ok());
      TableRecord* t = schema_table_by_id(s.db.schema, id.value);
      // The two loops after this drop trailing continuation bytes and then the lead byte, so a
      // name never ends inside a character. "t0a\xc3\xa9" becomes "t0a". This happens before the
      // name goes to the record and the JSON, so both sides see the same bytes.
      if (name.size() > 64) name.resize(64);
      while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
      while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0xC0) name.pop_back();
      dumptest::set_field(t->name, sizeof t->name, name);
      json += std::string(made++ ? "," : "") + "[" + json_text(name) + ",0]";
    }
    inputs.push_back(json + "]}");
    drawn.push_back(draw_tables(s.db.schema, TableListKind::user));
  }
  // All cases go through one Python run, and the answers come back in input order. The size check
  // guards the indexing in the loop below.
  const std::vector<std::string> expected = test::python_lines(script, inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string hex;
    for (unsigned char c : drawn[i]) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    EXPECT_EQ(hex, expected[i]) << inputs[i] << "\n" << drawn[i];
  }
}

// Each allocation refused in turn: the scratch lists fail with 40002 and
// draw nothing; the sort's own room falls back to a slower sort and the box
// comes out whole. Nothing is left behind either way.
TEST(ListingBoxes, RefusedScratchListsFailWithOutOfMemory) {
  SchemaDb s;
  for (int i = 0; i < 40; ++i) s.add(("t" + std::to_string(39 - i)).c_str(), {{"a", 1}});
  s.add("items", {{"a", 1}, {"b", 6, 0, 0, "t", "c"}});
  // Both reference boxes are drawn before any allocation is refused, so they are whole and each
  // successful run can be compared with them.
  const std::string tables = draw_tables(s.db.schema, TableListKind::user, "name", true);
  const std::string columns = draw_columns(s.db, "items", "type");
  std::vector<char> buffer(1 << 16);
  uint32_t failed = 0;
  const uint32_t runs = refusal::each_refusal(
      [&] {
        // Clears the text of the run before; without this a failed run would still show an older
        // box and the "nothing drawn" check would fail.
        buffer[0] = '\0';
        const BoxResult r = render_table_list_box(s.db.schema, buffer.data(), 1 << 16, TableListKind::user, "name",
                                                  true);
        if (r.status.ok()) {
          EXPECT_EQ(std::string(buffer.data()), tables);
        } else {
          EXPECT_EQ(buffer[0], '\0') << "nothing drawn";
        }
        return r.status.code;
      },
      [&](ErrorCode code, uint32_t) {
        // Success is accepted too, because a refusal that hits only the sort's room still gives
        // the full box. The count of failures then proves that at least one refusal did reach the
        // caller.
        EXPECT_TRUE(code == ErrorCode::none || code == ErrorCode::out_of_memory);
        failed += code == ErrorCode::out_of_memory ? 1 : 0;
      });
  EXPECT_GE(runs, 3u) << "the list, the order and the sort's room";
  EXPECT_GE(failed, 1u);
  // For this table of two columns the check accepts nothing but out_of_memory, so here no refusal
  // may be absorbed by a fallback as it can be for the table list.
  const uint32_t column_runs = refusal::each_refusal(
      [&] {
        const BoxResult r = render_column_list_box(s.db, "items", buffer.data(), 1 << 16, "type", false);
        if (r.status.ok()) {
          EXPECT_EQ(std::string(buffer.data()), columns);
        }
        return r.status.code;
      },
      [](ErrorCode code, uint32_t) { EXPECT_EQ(code, ErrorCode::out_of_memory); });
  EXPECT_GE(column_runs, 1u);
}

}  // namespace
}  // namespace zeq
