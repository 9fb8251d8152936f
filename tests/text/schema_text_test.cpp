// The table/create and table/extend texts: the worked sample byte for byte
// over real _computed and _indexes rows, the edge cases as a table, control
// bytes in comments, tags and notes (the text parses as exactly one
// statement with the same columns), random definitions read back by the
// parser, every capacity, the saved settings of a copy, refused memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "database/db_test_support.h"
#include "database/system_tables.h"
#include "lang/parse/parser.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"
#include "mutation/index_marks.h"
#include "rows/system_table_setup.h"
#include "systables/colors_captions.h"
#include "systables/computed_table.h"
#include "systables/index_marks.h"
#include "table/page_buffer.h"
#include "table/refusal_support.h"
#include "text/catalog_listings.h"
#include "text/schema_text.h"
#include "text/text_fixture.h"

namespace zeq {
namespace {

using dumptest::Col;
using dumptest::SchemaDb;

// Checks the text that render_table_create and render_table_extend write for a table: exact
// output, buffer limits, refused names, and what the parser makes of the result. Tables are built
// directly through the schema record, in a TextDb where formulas, marks or other saved settings
// need real rows and in a SchemaDb where the schema is enough. The helpers create_text and
// extend_text render into a large buffer and return an empty string when the renderer gives 0.
// Later tests turn to copy_table_saved_settings, which carries settings from one table to another.
std::string create_text(Database& db, const char* name, const char* new_name = nullptr, bool links = true,
                        bool self_links = true, uint64_t start = 0) {
  std::vector<char> buffer(1 << 16, '#');
  const uint32_t n = render_table_create(db, name, buffer.data(), 1 << 16, new_name, links, self_links, start);
  if (n == 0) return "";
  EXPECT_LT(n, 1u << 16);
  EXPECT_EQ(std::strlen(buffer.data()), n);
  return buffer.data();
}

// The string is built from the returned length, so a stray NUL inside the text would show up in a
// comparison instead of ending it early.
std::string extend_text(Database& db, const char* name, const char* write_name, bool self_only = false) {
  std::vector<char> buffer(1 << 16, '#');
  const uint32_t n = render_table_extend(db, name, buffer.data(), 1 << 16, write_name, self_only);
  return n == 0 ? "" : std::string(buffer.data(), n);
}

// A real database whose tables the tests add through the schema record.
struct TextDb {
  dbtest::ScratchDir dir;
  std::string path = dir.file("text.zeq");
  dbtest::ScopedDatabase db;
  TextDb() { EXPECT_TRUE(create_database(path.c_str(), &*db).ok()); }

  // The record is fetched by id after each added column, and again for the return value, so no
  // pointer from before a schema change is used. Flags, decimals, tag and comment are set straight
  // on the new last column.
  TableRecord* add(const char* name, std::initializer_list<Col> columns, uint8_t id_rule = kIdRuleNone) {
    Outcome<uint16_t> id = schema_add_table(&db->schema, name, kTableKindOrdinary, id_rule);
    EXPECT_TRUE(id.status.ok()) << name;
    for (const Col& c : columns) {
      EXPECT_TRUE(schema_add_column(&db->schema, name, c.name, c.type).ok()) << c.name;
      TableRecord* t = schema_table_by_id(db->schema, id.value);
      ColumnRecord& r = t->columns[t->column_count - 1];
      r.flags = c.flags;
      r.decimals = c.decimals;
      dumptest::set_field(r.tag, sizeof r.tag, c.tag);
      dumptest::set_field(r.comment, sizeof r.comment, c.comment);
    }
    return schema_table_by_id(db->schema, id.value);
  }
  TableRecord* table(const char* name) { return schema_table_by_name(db->schema, name); }

  struct System {
    uint16_t id;
    TableRowMap* map;
  };
  // Makes the system table if it is not there yet, so formula and mark can be called in either
  // order and as often as needed.
  System system(const char* name) {
    Outcome<uint16_t> id = ensure_system_table(*db, name);
    EXPECT_TRUE(id.status.ok()) << name;
    Outcome<TableRowMap*> map = system_rowmap(*db, id.value);
    EXPECT_TRUE(map.status.ok());
    return {id.value, map.value};
  }
  // Formulas are stored under the table's id and the column name, so the table must have been
  // added first. The this-> is needed because the parameter hides the method of the same name.
  void formula(const char* table, const char* column, const char* text) {
    System c = system("_computed");
    ASSERT_TRUE(computed_write(system_store(*db), *c.map, c.id, this->table(table)->id, column,
                               reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)), 0)
                    .ok());
  }
  // Marks, unlike formulas, are stored under the table's name. A key with several columns is one
  // string with spaces between them, such as "code id".
  void mark(const char* table, const char* key, const char* modes, const char* note = "") {
    System i = system("_indexes");
    ASSERT_TRUE(index_insert_row(system_store(*db), *i.map, i.id, table, key, modes, note, 0).status.ok());
  }
};

TEST(SchemaText, TheWorkedSampleByteForByte) {
  TextDb f;
  // Type 1 renders as number and type 6 as text. The decimals byte is one more than the count it
  // stands for, which leaves 0 for "not set": the 3 on total comes out as [decimals: 2].
  TableRecord* t = f.add("orders",
                         {{"id", 1},
                          {"code", 6, kColumnFlagRequired | kColumnFlagUnique, 0, "", "order number"},
                          {"total", 1, kColumnFlagExact, 3, "money"},
                          {"net", 1, kColumnFlagComputed | kColumnFlagNoStats}},
                         kIdRuleAuto);
  std::strcpy(t->comment, "the orders");
  // Bit c stands for column c, so 0110 picks columns 1 and 2, code and total. The second carries
  // kColumnFlagExact and is therefore written as exact(total).
  t->unique_group = 0b0110;
  t->colour = 2;
  std::strcpy(t->sort_column, "code");
  f.formula("orders", "net", "total * 0.8");
  f.mark("orders", "code", "equal");
  f.mark("orders", "total", "range");
  // The lookup ignores case, and the text shows the name as stored, not as it was asked for.
  EXPECT_EQ(create_text(*f.db, "ORDERS"),
            "table/create orders [ ; the orders\n"
            "  id: number [autoincrement]\n"
            "  code: text [required unique] ; order number\n"
            "  total: number [decimals: 2] #money\n"
            "  net: number computed [total * 0.8]\n"
            "  unique [code exact(total)]\n"
            "  color [green]\n"
            "  defrag [code asc]\n"
            "  index [code: equal total: range]\n"
            "  no-stats [net]\n"
            "]\n");
  // One note turns the section into the block form, marks without notes too.
  f.mark("orders", "code id", "equal", "by code\tthen id");
  // A start of 5000 adds "from: 5000" to the id options, where 0 added nothing. The tab in the
  // note is escaped, since a raw control byte would change the text the parser reads, and the key
  // with two columns gets brackets of its own.
  const std::string text = create_text(*f.db, "orders", "copy", true, true, 5000);
  EXPECT_NE(text.find("table/create copy [ ; the orders\n  id: number [autoincrement from: 5000]\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  index [\n    code: equal\n    total: range\n    [code id]: equal ; by code\\tthen id\n  ]\n"),
            std::string::npos)
      << text;
}

// More marks than the first read has room for: every one is written, and
// the column list finds the last column's.
TEST(SchemaText, ATableWithManyMarksShowsThemAll) {
  TextDb f;
  f.add("many", {});
  std::string expected = "  index [";
  // Even columns get range and odd ones equal, so a mark attached to the wrong column would be
  // noticed: column 18 must show range and column 19 equal.
  for (int c = 0; c < 20; ++c) {
    const std::string name = "c" + std::to_string(c);
    ASSERT_TRUE(schema_add_column(&f.db->schema, "many", name.c_str(), 6).ok());
    f.mark("many", name.c_str(), c % 2 ? "equal" : "range");
    expected += (c ? " " : "") + name + (c % 2 ? ": equal" : ": range");
  }
  const std::string text = create_text(*f.db, "many");
  EXPECT_NE(text.find(expected + "]\n"), std::string::npos) << text;
  ColumnListItem items[32];
  Outcome<uint32_t> listed = list_table_columns(*f.db, "many", items, 32);
  ASSERT_TRUE(listed.status.ok());
  ASSERT_EQ(listed.value, 20u);
  EXPECT_STREQ(items[19].index_marks, "equal");
  EXPECT_STREQ(items[18].index_marks, "range");
}

// One change to a fresh base table, with the text it must produce. When present is false, the text
// must not occur at all.
struct EdgeCase {
  const char* what;
  std::function<void(TableRecord&)> change;
  std::string expected;  // a line (or part of one) that the text holds
  bool present = true;
};

TEST(SchemaText, EdgeCases) {
  // At 256 characters the comment fills its field with no room for a NUL. The case that uses it
  // copies with memcpy, because strcpy would write its terminator past the field.
  const std::string full_comment(256, 'c');
  // The decimals cases mark both ends of the range: bytes 1 to 17 print as 0 to 16, and 18 prints
  // no option. A colour of 0 means no line, while the unknown 7 still gives one, with none. A
  // unique group whose single bit lies past the last column leaves the brackets empty rather than
  // reading a column that does not exist.
  const std::vector<EdgeCase> cases = {
      {"required and unique in order",
       [](TableRecord& t) { t.columns[1].flags = kColumnFlagUnique | kColumnFlagRequired; },
       "  a: text [required unique]\n"},
      {"no options, no block", [](TableRecord&) {}, "  a: text\n"},
      {"plain id rule: no options", [](TableRecord& t) { t.id_rule = kIdRuleManual; }, "  id: number\n"},
      {"decimals byte 1", [](TableRecord& t) { t.columns[2].decimals = 1; }, "  n: number [decimals: 0]\n"},
      {"decimals byte 17", [](TableRecord& t) { t.columns[2].decimals = 17; }, "  n: number [decimals: 16]\n"},
      {"decimals byte 18", [](TableRecord& t) { t.columns[2].decimals = 18; }, "  n: number\n"},
      {"decimals on text ignored", [](TableRecord& t) { t.columns[1].decimals = 3; }, "  a: text\n"},
      {"colour 7", [](TableRecord& t) { t.colour = 7; }, "  color [none]\n"},
      {"colour 0", [](TableRecord& t) { t.colour = 0; }, "  color [", false},
      {"unique bit past the columns", [](TableRecord& t) { t.unique_group = uint64_t{1} << 40; }, "  unique []\n"},
      {"defrag descending", [](TableRecord& t) { std::strcpy(t.sort_column, "n"), t.sort_descending = 1; },
       "  defrag [n desc]\n"},
      {"full comment", [&](TableRecord& t) { std::memcpy(t.columns[1].comment, full_comment.data(), 256); },
       "  a: text ; " + full_comment + "\n"},
      {"big number and vector words", [](TableRecord& t) { t.columns[2].type = 2, t.columns[1].type = 16; },
       "  a: vector_f32_2k\n  n: big_number\n"},
      {"a link to no table", [](TableRecord& t) { t.columns[3].link_target = 999; }, "  t_link: link \n"},
      {"max links", [](TableRecord& t) { t.columns[3].max_links = 3; }, "  t_link: link t [max-links: 3]\n"},
      {"control bytes in a comment", [](TableRecord& t) { std::strcpy(t.columns[1].comment, "a\nb\r\x01\x7f"); },
       "  a: text ; a\\nb\\r\\x01\\x7f\n"},
      {"control bytes in a tag", [](TableRecord& t) { std::strcpy(t.columns[1].tag, "x\ty"); }, "  a: text #x\\ty\n"},
  };
  for (const EdgeCase& c : cases) {
    SchemaDb s;
    // The cases index these columns by position: id is 0, a is 1, n is 2 and t_link is 3. Changing
    // the order here would aim their changes at other columns.
    TableRecord* t = s.add("t", {{"id", 1}, {"a", 6}, {"n", 1}, {"t_link", 0}});
    t->id_rule = kIdRuleAuto;
    t->columns[3].link_target = t->id;
    c.change(*t);
    const std::string text = create_text(s.db, "t");
    EXPECT_EQ(text.find(c.expected) != std::string::npos, c.present) << c.what << "\n" << text;
  }
}

TEST(SchemaText, LinksSelfLinksAndTheExtendText) {
  SchemaDb s;
  TableRecord* other = s.add("other", {{"x", 1}});
  // The id is taken by value before the next table is added, so the pointer other is not needed
  // after the schema has changed.
  const uint16_t other_id = other->id;
  TableRecord* t = s.add("t", {{"a", 6, 0, 0, "", "note"}, {"other_link", 0, 0, 0, "", "to other"}, {"t_link", 0}});
  t->columns[1].link_target = other_id;
  t->columns[2].link_target = t->id;
  t->columns[2].max_links = 2;
  // With links off, the link to the table itself goes too, even though self_links is on.
  EXPECT_EQ(create_text(s.db, "t", nullptr, false, true), "table/create t [\n  a: text ; note\n]\n");
  EXPECT_EQ(create_text(s.db, "t", "u", true, false),
            "table/create u [\n  a: text ; note\n  other_link: link other ; to other\n]\n");
  EXPECT_EQ(
      create_text(s.db, "t", "u", true, true),
      "table/create u [\n  a: text ; note\n  other_link: link other ; to other\n  t_link: link u [max-links: 2]\n]\n");
  // The last argument keeps just the links from the table to itself, which are written with the
  // new name as their target.
  EXPECT_EQ(extend_text(s.db, "t", "u", true), "table/extend u [\n  t_link: link u [max-links: 2]\n]\n");
  EXPECT_EQ(extend_text(s.db, "t", "t"),
            "table/extend t [\n  other_link: link other ; to other\n  t_link: link t [max-links: 2]\n]\n");
  EXPECT_EQ(extend_text(s.db, "other", "other"), "");
  EXPECT_EQ(extend_text(s.db, "t", nullptr), "");
  EXPECT_EQ(extend_text(s.db, "missing", "x"), "");
  // A name written in place of the table's own cannot add to the text.
  for (const char* bad : {"u ]\ntable/drop t", "u;x", "", "a b", "u[", "u\"", "\xc3\xa9"}) {
    // These names hold a space, bracket, quote, semicolon, newline or non-ASCII byte, or nothing
    // at all. Each is refused whole, giving an empty text, rather than escaped.
    EXPECT_EQ(create_text(s.db, "t", bad), "") << bad;
    EXPECT_EQ(extend_text(s.db, "t", bad), "") << bad;
  }
  // The longest accepted name has 64 characters; 65 are refused.
  EXPECT_EQ(create_text(s.db, "t", std::string(65, 'a').c_str()), "");
  EXPECT_NE(create_text(s.db, "t", std::string(64, 'a').c_str()), "");
  // Only link columns, rendered without links and without sections.
  SchemaDb l;
  TableRecord* only = l.add("only", {{"only_link", 0}});
  only->columns[0].link_target = only->id;
  EXPECT_EQ(create_text(l.db, "only", nullptr, false, false), "table/create only [\n]\n");
}

TEST(SchemaText, OnlyOrdinaryTablesHaveACreateText) {
  SchemaDb s;
  s.add("_views", {{"name", 6}}, kTableKindSystem);
  s.add("_jct_1_0", {{"_source", 1}}, kTableKindJunction);
  // The fill makes any write visible, so the check on the first byte can tell a refusal from an
  // empty text.
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(render_table_create(s.db, "_views", buffer, 64, nullptr, true, true, 0), 0u);
  EXPECT_EQ(render_table_create(s.db, "_jct_1_0", buffer, 64, nullptr, true, true, 0), 0u);
  EXPECT_EQ(render_table_create(s.db, "missing", buffer, 64, nullptr, true, true, 0), 0u);
  EXPECT_EQ(buffer[0], '#') << "the buffer is left untouched";
}

TEST(SchemaText, EveryCapacityGivesANulTerminatedPrefix) {
  TextDb f;
  TableRecord* t = f.add("orders", {{"id", 1}, {"code", 6, 0, 0, "tag", "comment"}, {"net", 1, kColumnFlagComputed}},
                         kIdRuleAuto);
  t->colour = 1;
  f.formula("orders", "net", "id * 2");
  f.mark("orders", "code", "equal", "a note");
  const std::string full = create_text(*f.db, "orders");
  ASSERT_FALSE(full.empty());
  // A return value equal to the capacity signals a cut. For a text of 100 characters, capacity 100
  // returns 100 with at most 99 characters and the NUL in the buffer, while 101 returns 100 and
  // holds it all. The loop ends at full.size() + 1, the first capacity that fits.
  for (uint32_t capacity = 0; capacity <= full.size() + 1; ++capacity) {
    // The eight spare bytes past the stated capacity catch a write that runs over.
    std::vector<char> buffer(capacity + 8, '#');
    const uint32_t n = render_table_create(*f.db, "orders", buffer.data(), capacity, nullptr, true, true, 0);
    EXPECT_LE(n, capacity);
    EXPECT_EQ(n == capacity, capacity <= full.size()) << capacity;
    for (size_t k = capacity; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], '#') << "written past " << capacity;
    // With capacity 0 there is no room even for the NUL, so the checks on the content do not
    // apply.
    if (capacity == 0) continue;
    ASSERT_NE(std::memchr(buffer.data(), 0, capacity), nullptr) << capacity;
    EXPECT_EQ(full.compare(0, std::strlen(buffer.data()), buffer.data()), 0) << capacity;
  }
}

// The rendered text of random definitions read back by the parser: one
// statement, the same columns with the same options, comments and tags,
// whatever control bytes they hold.
TEST(SchemaText, RandomDefinitionsParseBackAsOneStatementWithTheSameColumns) {
  std::mt19937 rng(104);
  const uint8_t types[] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0};
  // About one byte in ten is a control byte from 0 to 31 and one in ten is 0x7f; the others are
  // lower-case letters. The length runs from 0 to most, so empty comments occur as well.
  auto random_text = [&](size_t most) {
    std::string s;
    const size_t n = rng() % (most + 1);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t pick = rng() % 10;
      s.push_back(pick == 0 ? static_cast<char>(rng() % 32) : pick == 1 ? '\x7f' : static_cast<char>('a' + rng() % 26));
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  for (int round = 0; round < 60; ++round) {
    SchemaDb s;
    TableRecord* t = s.add("rt", {{"id", 1}});
    t->id_rule = rng() % 3;
    const uint32_t extra = 1 + rng() % 12;
    for (uint32_t i = 0; i < extra; ++i) {
      const uint8_t type = types[rng() % sizeof types];
      const std::string name = type == 0 ? "c" + std::to_string(i) + "_link" : "c" + std::to_string(i);
      ASSERT_TRUE(schema_add_column(&s.db.schema, "rt", name.c_str(), type).ok()) << name;
      t = s.table("rt");
      ColumnRecord& c = t->columns[t->column_count - 1];
      if (type == 0) {
        c.link_target = t->id;
        c.max_links = rng() % 2 ? static_cast<uint16_t>(rng() % 9) : 0;
      } else {
        c.flags = static_cast<uint8_t>((rng() % 2 ? kColumnFlagRequired : 0) | (rng() % 2 ? kColumnFlagUnique : 0));
      }
      // Just number columns get decimals, and the bytes 1 to 17 cover the whole range that prints
      // an option. Columns left unset keep 0 and are passed over in the comparison below.
      if (type == 1 && rng() % 2) c.decimals = static_cast<uint8_t>(1 + rng() % 17);
      // A tag is one word of the language; a control byte in it is escaped
      // too, but the escape is no word byte (the edge cases cover it).
      std::string tag = random_text(8);
      for (char& ch : tag) ch = (ch >= 'a' && ch <= 'z') ? ch : '_';
      dumptest::set_field(c.tag, sizeof c.tag, tag);
      dumptest::set_field(c.comment, sizeof c.comment, random_text(40));
    }
    dumptest::set_field(t->comment, sizeof t->comment, random_text(60));
    const std::string text = create_text(s.db, "rt");
    Parser parser;
    parser_init(&parser, text.data(), text.size());
    Statement st;
    ASSERT_TRUE(parse_statement(&parser, &st))
        << text << "\n"
        << static_cast<uint32_t>(parser.error_code) << " at " << parser.error_span.start_offset << ": "
        << (parser.error_message ? parser.error_message : "");
    // The statement must end its line cleanly. Newlines after it are then skipped, so that any
    // other token before the end counts as a second statement.
    EXPECT_TRUE(check_statement_line_end(&parser, &st));
    while (parser.current.kind == LexTokenKind::newline) parser_advance(&parser);
    EXPECT_EQ(parser.current.kind, LexTokenKind::end) << "exactly one statement\n" << text;
    ASSERT_EQ(st.ddl.op, static_cast<uint8_t>(DdlOp::table_create));
    ASSERT_EQ(st.ddl.column_def_count, t->column_count) << text;
    for (uint16_t i = 0; i < t->column_count; ++i) {
      const ColumnRecord& c = t->columns[i];
      const ColumnDef& d = st.ddl.columns[i];
      EXPECT_TRUE(name_equal(c.name, d.name)) << d.name;
      // Both sides are masked to required and unique, as other bits need not agree. The comparison
      // also relies on the parser's flags having the same values as the stored ones.
      EXPECT_EQ(d.flags & (kColumnRequired | kColumnUnique), c.flags & (kColumnFlagRequired | kColumnFlagUnique))
          << d.name;
      // The parser keeps decimals in the stored form, one above the written count, so the two
      // bytes compare directly: [decimals: 2] reads back as 3.
      if (c.type == 1 && c.decimals >= 1 && c.decimals <= 17) {
        EXPECT_EQ(d.decimals, c.decimals) << d.name;
      }
      if (c.type == 0) {
        EXPECT_EQ(d.max_links, c.max_links) << d.name;
      }
      // An escape such as \x01 takes four characters for one byte, so a full comment of 256 bytes
      // needs at most 1024 and a NUL, which fits in 1100.
      char escaped[1100];
      escape_control_bytes(c.comment, field_length(c.comment, sizeof c.comment), escaped);
      // The parser leaves the escapes in a note as they are, so the stored comment is escaped
      // before the two are compared.
      EXPECT_EQ(std::string(d.has_note ? d.note : ""), std::string(escaped)) << "comment of " << d.name;
      escape_control_bytes(c.tag, field_length(c.tag, sizeof c.tag), escaped);
      EXPECT_EQ(std::string(d.tag), std::string(escaped).substr(0, 16)) << "tag of " << d.name << "\n" << text;
    }
    free_statement(&st);
  }
}

TEST(SchemaText, CopiedSettingsFollowTheCopy) {
  TextDb f;
  TableRecord* source = f.add("src", {{"a", 6}});
  source->category = 3;
  std::strcpy(source->reserved_names[2], "kept");
  f.add("dst", {{"a", 6}});
  TextDb::System colors = f.system("_colors");
  const char rule[] = "a > 1: red";
  ASSERT_TRUE(colors_write(system_store(*f.db), *colors.map, colors.id, "src", true, 1, true,
                           reinterpret_cast<const uint8_t*>(rule), sizeof rule - 1)
                  .ok());
  TextDb::System captions = f.system("_captions");
  ASSERT_TRUE(captions_write(system_store(*f.db), *captions.map, captions.id, "src", "a", "Alpha").ok());
  f.mark("src", "a", "equal", "n");
  f.mark("dst", "a", "range");
  // The source is found whatever the case of its name. Its mark on column a must not replace the
  // one that dst already has.
  ASSERT_TRUE(copy_table_saved_settings(*f.db, "SRC", "dst").ok());
  EXPECT_EQ(f.table("dst")->category, 3);
  EXPECT_STREQ(f.table("dst")->reserved_names[2], "kept");
  std::vector<uint8_t> page(262144);
  ColorRead copied_rule = colors_read(system_store(*f.db), *colors.map, colors.id, "dst", page.data());
  ASSERT_TRUE(copied_rule.found);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copied_rule.body), copied_rule.body_length), rule);
  // This read reuses page, so the colour rule's body is compared before it.
  CaptionRead caption = captions_read(system_store(*f.db), *captions.map, captions.id, "dst", "a", page.data());
  ASSERT_TRUE(caption.found);
  char modes[64];
  ASSERT_TRUE(index_mark_modes_text(*f.db, "dst", "a", modes, sizeof modes).ok());
  EXPECT_STREQ(modes, "range") << "the copy's own mark stays";
  EXPECT_EQ(copy_table_saved_settings(*f.db, "src", "missing").code, ErrorCode::table_not_found);
  EXPECT_EQ(copy_table_saved_settings(*f.db, "missing", "dst").code, ErrorCode::table_not_found);
}

TEST(SchemaText, ACopyPassesOverAGrantWithoutAGroup) {
  TextDb f;
  f.add("src", {{"a", 6}});
  f.add("dst", {{"a", 6}});
  TextDb::System grants = f.system("_grants");
  auto grant = [&](const char* database, const char* table) {
    uint8_t cells[2][kText128Cell];
    ASSERT_TRUE(put_text128_cell(kText128Cell, cells[0], reinterpret_cast<const uint8_t*>(database),
                                 static_cast<uint32_t>(std::strlen(database)))
                    .ok());
    ASSERT_TRUE(put_text128_cell(kText128Cell, cells[1], reinterpret_cast<const uint8_t*>(table),
                                 static_cast<uint32_t>(std::strlen(table)))
                    .ok());
    const TableRecord* layout = schema_table_by_id(f.db->schema, grants.id);
    // Every cell starts out null with state 1, and just columns 1 and 2 get a value and state 0.
    // The group cell therefore stays unset, which is the case under test. The values are pointers
    // into cells, which must live until the write returns.
    std::vector<const uint8_t*> values(layout->column_count, nullptr);
    std::vector<uint8_t> states(layout->column_count, 1);
    values[1] = cells[0], states[1] = 0;
    values[2] = cells[1], states[2] = 0;
    ASSERT_TRUE(write_system_row(system_store(*f.db), *grants.map, grants.id, false, 0, values.data(), states.data(),
                                 layout->column_count)
                    .ok());
  };
  grant("elsewhere", "src");
  grant("", "other");
  grant("", "src");
  EXPECT_TRUE(copy_table_saved_settings(*f.db, "src", "dst").ok()) << thread_last_error().message;
  // Counts the entries that can be read back. Three grants were written, so a fourth would mean
  // that the copy had added one for dst.
  uint64_t rows = 0;
  for (uint64_t r = 0; r < rowmap_entry_count(*grants.map); ++r) {
    PageBuffer page;
    rows += read_system_row(system_store(*f.db), *grants.map, grants.id, r, page.data()).status.ok() ? 1 : 0;
  }
  EXPECT_EQ(rows, 3u) << "a grant that no group holds is not given again";
}

TEST(SchemaText, RefusedMemoryLeavesSectionsOutOrFailsWithOutOfMemory) {
  TextDb f;
  f.add("src", {{"a", 6}, {"n", 1, kColumnFlagComputed}});
  f.add("dst", {{"a", 6}});
  f.formula("src", "n", "1 + 1");
  f.mark("src", "a", "equal");
  const std::string full = create_text(*f.db, "src");
  std::vector<char> buffer(4096);
  // The renderer returns a length and no status, so the run reports out_of_memory itself and the
  // callback has nothing to check. The real test is the comparison inside: a refusal may shorten
  // the text in the ways built into expected, and must leave the remainder as it was.
  refusal::each_refusal(
      [&] {
        const uint32_t n = render_table_create(*f.db, "src", buffer.data(), 4096, nullptr, true, true, 0);
        const std::string text(buffer.data(), n);
        // A refusal empties the formula or drops the index line, nothing else.
        std::string expected = full;
        // Losing the formula turns computed [1 + 1] into computed [], five characters fewer.
        // Losing the marks removes the whole index line, 19 characters with its newline. Both
        // changes apply if both parts are gone.
        if (text.find("1 + 1") == std::string::npos) expected.replace(expected.find("1 + 1"), 5, "");
        if (text.find("  index [") == std::string::npos)
          expected.replace(expected.find("  index [a: equal]\n"), 19, "");
        EXPECT_EQ(text, expected);
        return ErrorCode::out_of_memory;
      },
      [](ErrorCode, uint32_t) {});
  // The copy, unlike the renderer, has to report a refusal. The runs share one dst, so each starts
  // from whatever the run before it left there.
  const uint32_t runs = refusal::each_refusal([&] { return copy_table_saved_settings(*f.db, "src", "dst").code; },
                                              [](ErrorCode code, uint32_t) {
                                                EXPECT_EQ(code, ErrorCode::out_of_memory);
                                              });
  EXPECT_GE(runs, 1u);
}

}  // namespace
}  // namespace zeq
