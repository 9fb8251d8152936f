/*
 * Parses table, index and database statements and checks the DdlSpec they fill in. The spec is one
 * flat record shared by all these forms: op tells which form was written, and the has_ flags tell
 * which optional parts were present, even when they were empty. Many expectations are plain
 * numbers, so the tests pin the stored codes themselves and not just the names of the constants.
 * Several tests deal with comments, which become notes on a table, column or index key depending
 * on the line they end.
 */
#include <gtest/gtest.h>

#include <string>

#include "statement_test_util.h"

namespace zeq::test {
namespace {

// Works on the fixed-size name arrays of the spec; count must come from the same spec, because the
// unused rows are not marked.
std::string name_list(const char (*names)[kDdlNameBytes], uint32_t count) {
  std::string s;
  for (uint32_t i = 0; i < count; ++i) s += (i ? " " : "") + std::string(names[i]);
  return s;
}

TEST(SchemaStatements, TableFormsAndOps) {
  struct Case {
    const char* text;
    DdlOp op;
    const char* name;
    const char* name2;
  };
  // Some names look like keywords on purpose: "from", "viewt" and "view_x" must be read as
  // ordinary table names.
  const Case cases[] = {
      {"table/create viewt [a: number]", DdlOp::table_create, "viewt", ""},
      {"table/extend from [a: number]", DdlOp::table_extend, "from", ""},
      {"table/rename view_x t", DdlOp::table_rename, "view_x", "t"},
      {"table/drop t", DdlOp::table_drop, "t", ""},
      {"table/drop-cascade t", DdlOp::table_drop_cascade, "t", ""},
      {"table/copy t t2", DdlOp::table_copy, "t", "t2"},
      {"table/list", DdlOp::table_list, "", ""},
      {"table/all", DdlOp::table_all, "", ""},
      {"table/system", DdlOp::table_system, "", ""},
      {"table/info orders", DdlOp::table_info, "orders", ""},
      {"index/drop orders [status]", DdlOp::index_drop, "orders", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedStatement p(c.text);
    ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
    EXPECT_EQ(p.st().kind, StatementKind::ddl);
    EXPECT_EQ(p.ddl().op, static_cast<uint8_t>(c.op));
    EXPECT_STREQ(p.ddl().name, c.name);
    // A missing second name is an empty string, not a null pointer; EXPECT_STREQ would tell the
    // two apart.
    EXPECT_STREQ(p.ddl().name2, c.name2);
  }
}

TEST(SchemaStatements, NamesOfSixtyFourBytes) {
  const std::string n64(64, 'n');
  ParsedStatement p("table/drop " + n64);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::string(p.ddl().name), n64);
  // A name of the full 64 bytes still ends in a NUL, so the array needs a 65th byte.
  EXPECT_EQ(p.ddl().name[64], '\0');
}

TEST(SchemaStatements, RenameColumnRemoveAndFill) {
  // Dotted names turn the table rename into a column rename: one table name is kept, with the old
  // and the new column beside it.
  ParsedStatement rename("table/rename t.a t.b");
  ASSERT_TRUE(rename.ok());
  EXPECT_EQ(rename.ddl().op, 4);
  EXPECT_STREQ(rename.ddl().name, "t");
  EXPECT_STREQ(rename.ddl().column, "a");
  EXPECT_STREQ(rename.ddl().new_column, "b");

  std::string many = "table/remove t [";
  // A line break comes before every tenth name, to show that a list may run over several lines.
  for (int i = 0; i < 128; ++i) many += (i % 10 == 9 ? "\n c" : " c") + std::to_string(i);
  ParsedStatement removed(many + "\n]");
  ASSERT_TRUE(removed.ok()) << removed.code();
  EXPECT_EQ(removed.ddl().removed_count, 128);
  EXPECT_STREQ(removed.ddl().removed[127], "c127");
  ParsedStatement two("table/remove t [a b]");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(name_list(two.ddl().removed, two.ddl().removed_count), "a b");

  ParsedStatement fill("table/fill orders.owner [by: code = customer_code\n dry rows]");
  ASSERT_TRUE(fill.ok()) << fill.code();
  const DdlSpec& f = fill.ddl();
  EXPECT_EQ(f.op, 17);
  EXPECT_STREQ(f.name, "orders");
  EXPECT_STREQ(f.column, "owner");
  EXPECT_STREQ(f.fill_by, "code");
  // In the by: pair the left name goes to fill_by and the right one to fill_target.
  EXPECT_STREQ(f.fill_target, "customer_code");
  EXPECT_EQ(f.fill_dry, 1);
  EXPECT_EQ(f.fill_clear, 0);
  EXPECT_EQ(f.fill_rows, 1);
}

TEST(SchemaStatements, ListSort) {
  ParsedStatement sorted("table/list sort [name desc]");
  ASSERT_TRUE(sorted.ok());
  EXPECT_STREQ(sorted.ddl().sort_column, "name");
  EXPECT_EQ(sorted.ddl().sort_desc, 1);
  EXPECT_EQ(sorted.ddl().has_sort, 1);
  // The sort may stand on the line after the statement, and its own block may be broken across
  // lines.
  ParsedStatement next_line("table/info t\n  sort [\n name asc\n ]");
  ASSERT_TRUE(next_line.ok());
  EXPECT_EQ(next_line.ddl().sort_desc, 0);
  EXPECT_EQ(next_line.ddl().has_sort, 1);
  // The blank lines and the bare comment between the statements must not end the program or count
  // as statements.
  Outcome program = parse_text("table/list\nfrom t\ntable/all sort [rows asc]\n\n;;\n\ntable/system");
  EXPECT_TRUE(program.ok) << program.code;
}

TEST(SchemaStatements, IndexCreateWithKeysOfEveryKind) {
  const std::string text =
      "index/create orders [status: equal [customer_id placed]: range exact(sku): equal title: equal range contains]";
  ParsedStatement p(text);
  ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
  const DdlSpec& d = p.ddl();
  EXPECT_EQ(d.op, 18);
  EXPECT_STREQ(d.name, "orders");
  EXPECT_EQ(d.has_index, 1);
  ASSERT_EQ(d.index_key_count, 4);
  // The number after the colon is the bit set of kinds: equal is 1, range 2 and contains 4, so
  // "title: equal range contains" gives 7.
  EXPECT_EQ(key_text(d.index_keys[0]), "status:1");
  EXPECT_EQ(key_text(d.index_keys[1]), "[customer_id placed]:2");
  EXPECT_EQ(key_text(d.index_keys[2]), "exact(sku):1");
  EXPECT_EQ(key_text(d.index_keys[3]), "title:7");
  EXPECT_EQ(d.index_keys[1].key_column_count, 2);
  EXPECT_EQ(d.index_keys[2].is_exact, 1);
  EXPECT_EQ(d.index_keys[0].is_exact, 0);
  // Key names point into the statement text.
  EXPECT_EQ(p.offset_of(d.index_keys[2].column_names[0]), text.find("sku"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.index_keys[i].note.text, nullptr);

  ParsedStatement all_words("index/create t [loc: vector fuzzy g: geo-point similar terms]");
  ASSERT_TRUE(all_words.ok()) << all_words.code();
  // 136 is vector (128) plus fuzzy (8). The word g ends the list of kinds because it starts the
  // next key.
  EXPECT_EQ(all_words.ddl().index_keys[0].kinds, 136);
  EXPECT_EQ(all_words.ddl().index_keys[1].kinds, 64 | 16 | 32);
  // Keys of a drop are written without kinds, so their bit set is 0.
  ParsedStatement tuple4("index/drop t [[a b c d] exact(e)]");
  ASSERT_TRUE(tuple4.ok()) << tuple4.code();
  EXPECT_EQ(key_text(tuple4.ddl().index_keys[0]), "[a b c d]:0");
  EXPECT_EQ(key_text(tuple4.ddl().index_keys[1]), "exact(e):0");
}

TEST(SchemaStatements, IndexKeyNotes) {
  const std::string text =
      "index/create orders [\n"
      "  status: equal placed: range ; both keys\n"
      "  total: range\n"
      "  sku: equal ; last key\n"
      "] ; not a key's";
  ParsedStatement p(text);
  ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
  const DdlSpec& d = p.ddl();
  ASSERT_EQ(d.index_key_count, 4);
  // A comment at the end of a line belongs to all the keys on that line, so status and placed
  // share one note. The line of total has no comment, and the comment after the lone closing
  // bracket goes to no key.
  EXPECT_EQ(span_text(d.index_keys[0].note), "both keys");
  EXPECT_EQ(span_text(d.index_keys[1].note), "both keys");
  EXPECT_EQ(d.index_keys[2].note.text, nullptr);
  EXPECT_EQ(span_text(d.index_keys[3].note), "last key");
  // Here the closing bracket shares its line with sku, so the comment after it is still that key's
  // note.
  ParsedStatement closing("index/create orders [\n  status: equal\n  sku: equal] ; the last line");
  ASSERT_TRUE(closing.ok());
  EXPECT_EQ(closing.ddl().index_keys[0].note.text, nullptr);
  EXPECT_EQ(span_text(closing.ddl().index_keys[1].note), "the last line");
}

TEST(SchemaStatements, DatabaseZones) {
  // op is 22 when a zone is given and 21 when it is left out. The minutes carry the sign of the
  // offset: "+05:30" is 5 * 60 + 30 = 330. Mode is 0 for the plain form, 1 for zone-keep and 2 for
  // zone-shift.
  struct Case {
    const char* text;
    uint8_t op;
    int16_t minutes;
    uint8_t mode;
  };
  const Case cases[] = {
      {"database/zone \"+05:30\"", 22, 330, 0},
      {"database/zone-shift \"-12:00\"", 22, -720, 2},
      {"database/zone-keep \"+14:00\"", 22, 840, 1},
      {"database/zone \"UTC\"", 22, 0, 0},
      {"database/zone \"z\"", 22, 0, 0},
      {"database/zone \"-03\"", 22, -180, 0},
      {"database/zone", 21, 0, 0},
      {"database/zone ; which one?", 21, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedStatement p(c.text);
    ASSERT_TRUE(p.ok()) << p.code();
    EXPECT_EQ(p.ddl().op, c.op);
    EXPECT_EQ(p.ddl().zone_minutes, c.minutes);
    EXPECT_EQ(p.ddl().zone_mode, c.mode);
  }
  for (const char* bad : {"database/zone \"+14:15\"", "database/zone \"+05:20\"", "database/zone-keep",
                          "database/zone \"+5:30\"", "database/zone \"\"", "database/zone 5"}) {
    SCOPED_TRACE(bad);
    ParsedStatement p(bad);
    EXPECT_EQ(p.code(), 12308);
    // The error points at the value, the character after the first space. zone-keep has no value
    // and so no space; there it points at the end of the text.
    EXPECT_EQ(p.error_start(),
              std::string(bad).find(' ') == std::string::npos ? std::strlen(bad) : std::string(bad).find(' ') + 1);
  }
}

TEST(SchemaStatements, TableBlockFields) {
  const std::string text =
      "table/create orders [\n"
      "  id: number [autoincrement from: 1000]\n"
      "  total: number [decimals: 2 required] #money\n"
      "  ratio: number [decimals: none]\n"
      "  owner: link customers [max-links: 10]\n"
      "  at: datetime/ns\n"
      "  sum: number computed [total * (1 + [a b])] [unique unique] ; ignored: computed and unique\n"
      "]";
  ParsedStatement refused(text);
  // Both attributes are legal alone; the refusal comes from combining unique with a computed
  // column.
  EXPECT_EQ(refused.code(), 12302);
  EXPECT_EQ(refused.message(), "a computed column cannot be [required] or [unique]");

  const std::string good =
      "table/create orders [\n"
      "  id: number [autoincrement from: 1_000]\n"
      "  total: number [decimals: 2 required] #money\n"
      "  ratio: number [decimals: none]\n"
      "  owner: link customers [max-links: 10]\n"
      "  at: datetime/ns\n"
      "  flag: bool\n"
      "  sum: number computed [total * (1 + [a b])]\n"
      "  color: text\n"
      "]";
  ParsedStatement p(good);
  ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
  const DdlSpec& d = p.ddl();
  ASSERT_EQ(d.column_def_count, 8);
  const ColumnDef* c = d.columns;
  EXPECT_STREQ(c[0].name, "id");
  EXPECT_EQ(c[0].type, 0);
  EXPECT_EQ(c[0].autoincrement, 1);
  EXPECT_EQ(c[0].autoincrement_from, 1000u);
  // The count is stored one higher than written, so "decimals: 2" becomes 3 and "decimals: 0"
  // becomes 1. That leaves 0 for a column without a fixed count.
  EXPECT_EQ(c[1].decimals, 3);
  EXPECT_EQ(c[1].flags, kColumnRequired);
  EXPECT_STREQ(c[1].tag, "money");
  EXPECT_EQ(c[2].decimals, 0);
  // An explicit none has a flag of its own, because the stored count of 0 does not show that it
  // was written.
  EXPECT_EQ(c[2].decimals_none, 1);
  EXPECT_EQ(c[3].type, 12);
  EXPECT_STREQ(c[3].link_table, "customers");
  EXPECT_EQ(c[3].max_links, 10);
  EXPECT_EQ(c[4].type, 9);
  EXPECT_EQ(c[5].type, 1);
  // The formula is kept as the source text between its brackets, inner brackets included, and is
  // not parsed here.
  EXPECT_EQ(span_text(c[6].formula), "total * (1 + [a b])");
  EXPECT_EQ(c[5].formula.text, nullptr);
  EXPECT_STREQ(c[7].name, "color");  // a section word without '[' names a column
  EXPECT_EQ(c[7].type, 2);
  EXPECT_EQ(d.has_color, 0);
}

TEST(SchemaStatements, ColumnTypes) {
  struct Case {
    const char* def;
    uint8_t type;
  };
  // These numbers are the stored type codes, which skip 3 and 4 in this list; a link is 12
  // whatever table it names.
  const Case cases[] = {{"a: number", 0},     {"a: bool", 1},     {"a: text", 2},        {"a: date", 5},
                        {"a: time", 6},       {"a: datetime", 7}, {"a: datetime/ms", 8}, {"a: datetime/ns", 9},
                        {"a: geo-point", 10}, {"a: blob", 11},    {"a: link t", 12},     {"ID: text", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    ParsedStatement p(std::string("table/create t [") + c.def + "]");
    ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
    EXPECT_EQ(p.ddl().columns[0].type, c.type);
  }
  ParsedStatement decimals0("table/create t [a: number [decimals: 0]]");
  EXPECT_EQ(decimals0.ddl().columns[0].decimals, 1);
  // Repeating an attribute is no error, neither for decimals nor for required.
  ParsedStatement repeated("table/create t [a: number [decimals: 2 decimals: 4 required required]]");
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated.ddl().columns[0].decimals, 5);  // the later value replaces the earlier
}

TEST(SchemaStatements, Sections) {
  const std::string text =
      "table/create t [\n"
      "  a: number\n"
      "  b: text\n"
      "  unique [a exact(b)]\n"
      "  color [red]\n"
      "  defrag [a desc]\n"
      "  index [a: equal range]\n"
      "  no-stats [b\n a]\n"
      "]";
  ParsedStatement p(text);
  ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
  const DdlSpec& d = p.ddl();
  EXPECT_EQ(d.has_unique, 1);
  EXPECT_EQ(name_list(d.unique_members, d.unique_count), "a b");
  EXPECT_EQ(d.unique_exact[0], 0);
  // exact() is kept as a flag beside the member, while the name list holds the bare column name.
  EXPECT_EQ(d.unique_exact[1], 1);
  EXPECT_EQ(d.has_color, 1);
  EXPECT_EQ(d.color, 1);
  EXPECT_EQ(d.has_defrag, 1);
  EXPECT_STREQ(d.defrag_column, "a");
  EXPECT_EQ(d.defrag_desc, 1);
  EXPECT_EQ(d.has_index, 1);
  EXPECT_EQ(d.index_key_count, 1);
  EXPECT_EQ(d.index_keys[0].kinds, 3);
  EXPECT_EQ(d.has_no_stats, 1);
  // The names keep the order in which they were written, not that of the column definitions.
  EXPECT_EQ(name_list(d.no_stats_columns, d.no_stats_count), "b a");

  ParsedStatement empty_sections("table/extend t [unique [] color [] defrag [] index [] no-stats []]");
  ASSERT_TRUE(empty_sections.ok()) << empty_sections.code();
  const DdlSpec& e = empty_sections.ddl();
  // All five sections are empty, yet each sets its flag. A caller can therefore tell an empty
  // section from an absent one, which the zero contents alone would not show.
  EXPECT_EQ(e.has_unique + e.has_color + e.has_defrag + e.has_index + e.has_no_stats, 5);
  EXPECT_EQ(e.color, 0);
  EXPECT_EQ(e.defrag_column[0], '\0');
  EXPECT_EQ(e.column_def_count, 0);
  // Without column definitions the pointer stays null, so column_def_count has to be checked
  // before columns is read.
  EXPECT_EQ(e.columns, nullptr);
  ParsedStatement ascending("table/extend t [defrag [placed]]");
  EXPECT_EQ(ascending.ddl().defrag_desc, 0);
}

TEST(SchemaStatements, TableAndColumnNotes) {
  // The line decides who gets a comment. After the opening bracket, or after a block written on
  // one line, it goes to the table. After a column it goes to that column, also when the closing
  // bracket comes in between. After a closing bracket on a line of its own it goes to nobody.
  struct Case {
    const char* text;
    const char* table_note;  // null: none taken
    const char* last_column_note;
  };
  const Case cases[] = {
      {"table/create t [a: number] ; orders of the web shop", "orders of the web shop", nullptr},
      {"table/create t [ ; the table\n  a: number ; the column\n]", "the table", "the column"},
      {"table/create t [\n  a: number\n  b: text] ; to the last column", nullptr, "to the last column"},
      {"table/create t [\n  a: number\n  b: text\n] ; to nothing", nullptr, nullptr},
      {"table/create t [\n  price: number [required] ; in euros\n]", nullptr, "in euros"},
      {"table/extend t [ ;\n]", "", nullptr},
      {"table/extend t [ ; new note\n]", "new note", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedStatement p(c.text);
    ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
    const DdlSpec& d = p.ddl();
    // An empty comment still counts as a note: "[ ;" sets has_note with an empty text.
    EXPECT_EQ(d.has_note, c.table_note ? 1 : 0);
    if (c.table_note) {
      EXPECT_STREQ(d.note, c.table_note);
    }
    // The extend cases define no columns, and reading the last one would then index before the
    // start of the array.
    if (d.column_def_count > 0) {
      const ColumnDef& last = d.columns[d.column_def_count - 1];
      EXPECT_EQ(last.has_note, c.last_column_note ? 1 : 0);
      if (c.last_column_note) {
        EXPECT_STREQ(last.note, c.last_column_note);
      }
    }
  }
  // The comment is consumed: the statement loop goes on to the next line.
  EXPECT_TRUE(parse_text("table/create t [a: number] ; note\nfrom t").ok);
}

TEST(SchemaStatements, LongNotesAreCutAtACharacterBoundary) {
  const std::string ascii(300, 'n');
  ParsedStatement plain("table/create t [a: number] ; " + ascii);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::string(plain.ddl().note), ascii.substr(0, 256));
  // 255 bytes, then a two-byte character across the limit.
  const std::string split = std::string(255, 'n') + "\xC3\xA9" + "tail";
  ParsedStatement cut("table/create t [a: number] ; " + split);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(std::string(cut.ddl().note), std::string(255, 'n'));
  // With 254 bytes in front, the character ends exactly at byte 256 and is kept; the tail is
  // dropped.
  const std::string fits = std::string(254, 'n') + "\xC3\xA9" + "tail";
  ParsedStatement whole("table/create t [a: number] ; " + fits);
  EXPECT_EQ(std::string(whole.ddl().note), fits.substr(0, 256));
}

TEST(SchemaStatements, IndexKindsText) {
  // The capacity includes the terminating NUL, and a word that does not fit is left out whole.
  // "equal geo-point" has 15 characters: with capacity 16 both words appear, with 15 just "equal"
  // remains.
  struct Case {
    uint8_t kinds;
    size_t capacity;
    const char* text;
  };
  const Case cases[] = {
      {1 | 2 | 4, 64, "equal range contains"},
      {1 | 2 | 4, 12, "equal range"},
      {1 | 2 | 4, 5, ""},
      {128, 7, "vector"},
      {128, 6, ""},
      {0, 8, ""},
      {255, 64, "equal range contains fuzzy similar terms geo-point vector"},
      {64 | 1, 16, "equal geo-point"},
      {64 | 1, 15, "equal"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    // The filler makes sure that the terminator comes from the function, also when no word fits
    // and the result is empty.
    std::memset(buffer, 'x', sizeof(buffer));
    size_t n = index_kinds_text(c.kinds, buffer, c.capacity);
    EXPECT_EQ(std::string(buffer), c.text) << int{c.kinds} << " " << c.capacity;
    EXPECT_EQ(n, std::strlen(c.text));
  }
  EXPECT_EQ(index_kinds_text(1, nullptr, 8), 0u);
  EXPECT_EQ(index_kind_bit("geo-point", 9), 64);
  // The lookup needs the exact lowercase word; another case or a mere prefix gives 0, which is no
  // kind's bit.
  EXPECT_EQ(index_kind_bit("Equal", 5), 0);
  EXPECT_EQ(index_kind_bit("geo", 3), 0);
}

TEST(SchemaStatements, ColumnLimitOfABlock) {
  std::string text = "table/create t [";
  for (int i = 0; i < 128; ++i) text += " c" + std::to_string(i) + ": number";
  ParsedStatement ok(text + "]");
  ASSERT_TRUE(ok.ok()) << ok.code();
  EXPECT_EQ(ok.ddl().column_def_count, 128);
  EXPECT_STREQ(ok.ddl().columns[127].name, "c127");
  ParsedStatement over(text + " extra: number]");
  EXPECT_EQ(over.code(), 10005);
  // The 129th column is reported at its name. The + 1 skips the space that separates it from the
  // text before.
  EXPECT_EQ(over.error_start(), text.size() + 1);
}

}  // namespace
}  // namespace zeq::test
