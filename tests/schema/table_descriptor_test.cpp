/*
 * Exercises the calls that add, remove and look up tables and columns in a schema held in memory.
 * The fixture tests start from an empty schema, change it through the public calls and read the
 * resulting records back by table id. Refused calls matter as much as accepted ones: the tests
 * check the error code, that the counts stay put and that the version still rises. One test goes
 * on to encode a row and read its id back, and the last covers a helper that fills a name field
 * without any schema.
 */
#include "schema/table_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "schema/schema.h"
#include "schema/row_image.h"

namespace zeq {
namespace {

// GoogleTest builds a new fixture object for each test, so no table survives from one test to the
// next. TearDown frees whatever schema_ holds at the end, including a schema that a test put there
// itself.
class SchemaFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(new_schema(0, &schema_).ok()); }
  void TearDown() override { schema_free(&schema_); }

  // Uses EXPECT because ASSERT can't return from a function with a result. After a failed add it
  // still returns the outcome's value, so callers compare the id themselves.
  uint16_t add_table(const char* name, uint8_t kind = kTableKindOrdinary) {
    Outcome<uint16_t> r = schema_add_table(&schema_, name, kind, kIdRuleNone);
    EXPECT_TRUE(r.status.ok()) << name << ": " << static_cast<int>(r.status.code);
    return r.value;
  }
  // Look the record up again after adding a table instead of keeping the pointer, because the
  // table array grows.
  const TableRecord* table(uint16_t id) const { return schema_table_by_id(schema_, id); }

  Schema schema_;
};

// A name of 64 characters fills its field and leaves no terminator, so the length must be bounded
// by the field size.
std::string name_of(const char* field) { return std::string(field, fixed_field_length(field, 64)); }

TEST_F(SchemaFixture, TableNamesAndKinds) {
  const std::string n64(64, 'a'), n65(65, 'a');
  struct Case {
    const char* name;
    uint8_t kind;
    ErrorCode code;
    const char* stored;  // null: as given
  };
  // The order matters, since all cases share one schema: "ORDER_LINES" is refused only because
  // "Order Lines" was stored earlier as "order_lines", and "_HISTORY" because of "_history". Kinds
  // 1 and 2 keep the spelling and accept a leading underscore, yet duplicates are still found
  // regardless of case.
  const Case cases[] = {
      {"Order Lines", 0, ErrorCode::none, "order_lines"},  {"2024-q1", 0, ErrorCode::none, "2024-q1"},
      {"_private", 0, ErrorCode::invalid_value, nullptr},  {"-dash", 0, ErrorCode::invalid_value, nullptr},
      {" lead", 0, ErrorCode::invalid_value, nullptr},     {"123", 0, ErrorCode::invalid_value, nullptr},
      {"a.b", 0, ErrorCode::invalid_value, nullptr},       {"caf\xc3\xa9", 0, ErrorCode::invalid_value, nullptr},
      {n65.c_str(), 0, ErrorCode::invalid_value, nullptr}, {n65.c_str(), 2, ErrorCode::invalid_argument, nullptr},
      {n64.c_str(), 0, ErrorCode::none, n64.c_str()},      {"", 0, ErrorCode::invalid_argument, nullptr},
      {nullptr, 0, ErrorCode::invalid_argument, nullptr},  {"_history", 2, ErrorCode::none, "_history"},
      {"_Jct_1_0", 1, ErrorCode::none, "_Jct_1_0"},        {"ORDER_LINES", 0, ErrorCode::already_exists, nullptr},
      {"_HISTORY", 2, ErrorCode::already_exists, nullptr},
  };
  for (const Case& c : cases) {
    // Taken afresh for each case, because earlier cases have already moved both numbers.
    const uint64_t version = schema_.version;
    const uint16_t count = schema_.table_count;
    Outcome<uint16_t> r = schema_add_table(&schema_, c.name, c.kind, kIdRuleAuto);
    EXPECT_EQ(r.status.code, c.code) << (c.name ? c.name : "(null)");
    EXPECT_EQ(schema_.version, version + 1) << "every attempt raises the version";
    if (c.code != ErrorCode::none) {
      EXPECT_EQ(schema_.table_count, count);
      continue;
    }
    const TableRecord* t = table(r.value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(name_of(t->name), c.stored);
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->id_rule, kIdRuleAuto);
    EXPECT_EQ(t->rowmap_length, 1u);
    EXPECT_EQ(t->next_id, 1u);
    EXPECT_EQ(t->column_count, 0u);
    EXPECT_EQ(t->columns, nullptr);
  }
}

TEST_F(SchemaFixture, IdsFillTheSmallestGap) {
  EXPECT_EQ(add_table("a"), 1);
  EXPECT_EQ(add_table("b"), 2);
  EXPECT_EQ(add_table("c"), 3);
  EXPECT_EQ(add_table("d"), 4);
  // Removing "c" frees id 3, which "e" then takes. With 1 to 4 in use again, "f" gets 5.
  ASSERT_TRUE(schema_remove_table(&schema_, "c").ok());
  EXPECT_EQ(add_table("e"), 3);
  EXPECT_EQ(add_table("f"), 5);
  // The array grows past its first 16 records and keeps the earlier ones.
  for (int i = 0; i < 40; ++i) add_table(("g" + std::to_string(i)).c_str());
  // Five tables remain from the steps above and the loop adds 40, so there must be room for at
  // least 45.
  EXPECT_GE(schema_.table_capacity, 45);
  EXPECT_EQ(name_of(table(3)->name), "e");
}

TEST_F(SchemaFixture, TableLimit) {
  // Fill the schema by hand: 8192 adds through the checks would be slow.
  schema_free(&schema_);
  // Asking for kMaxTables up front gives the array room for each record the loop writes directly,
  // without going through the growth in schema_add_table.
  ASSERT_TRUE(new_schema(kMaxTables, &schema_).ok());
  for (uint32_t i = 0; i < kMaxTables; ++i) {
    TableRecord& t = schema_.tables[i];
    // Ids start at 1, so the record at index 0 has id 1 and the last has id kMaxTables.
    t.id = static_cast<uint16_t>(i + 1);
    std::snprintf(t.name, sizeof t.name, "t%u", i);
  }
  schema_.table_count = kMaxTables;
  EXPECT_EQ(schema_add_table(&schema_, "one_more", 0, 0).status.code, ErrorCode::too_large);
  // The name check comes before the limit check: a full schema still reports a duplicate as
  // already_exists, not too_large.
  EXPECT_EQ(schema_add_table(&schema_, "t5", 0, 0).status.code, ErrorCode::already_exists);
}

struct ColumnCase {
  const char* what;
  uint8_t table_kind;
  // The names are borrowed pointers, so the strings behind them must outlive the case.
  std::vector<std::pair<const char*, uint8_t>> before;  // columns added first
  const char* column;
  uint8_t type;
  ErrorCode code;
  const char* stored;
};

TEST_F(SchemaFixture, ColumnRulesAndRefusals) {
  std::vector<std::pair<const char*, uint8_t>> many;
  static std::vector<std::string> names;
  names.clear();
  for (int i = 0; i < 64; ++i) names.push_back("c" + std::to_string(i));
  // Runs as a second loop because c_str() pointers are only stable once names has stopped growing;
  // a reallocation moves the strings and can invalidate them.
  for (int i = 0; i < 64; ++i) many.push_back({names[i].c_str(), 3});
  const std::string c65(65, 'c');
  // Table kind 0 applies the naming rules: names are normalised, type 0 and the "_link" suffix
  // require each other, and "id" can't be a bool. Kind 2 drops these but keeps the length limit.
  // Types 15, 16 and 17 count together towards the limit of eight vectors, while type 14 stops at
  // four.
  const ColumnCase cases[] = {
      {"plain", 0, {}, "Unit Price", 1, ErrorCode::none, "unit_price"},
      {"link with suffix", 0, {}, "customer_link", 0, ErrorCode::none, "customer_link"},
      {"link without suffix", 0, {}, "customer", 0, ErrorCode::link_suffix, nullptr},
      {"suffix without link", 0, {}, "customer_link", 1, ErrorCode::link_suffix, nullptr},
      {"bare _link", 0, {}, "_link", 0, ErrorCode::invalid_value, nullptr},
      {"a_link is long enough", 0, {}, "a_link", 0, ErrorCode::none, "a_link"},
      {"suffix in another case", 0, {}, "Customer_LINK", 1, ErrorCode::link_suffix, nullptr},
      {"id number", 0, {}, "id", 1, ErrorCode::none, "id"},
      {"id bool", 0, {}, "id", 3, ErrorCode::type_mismatch, nullptr},
      {"ID bool", 0, {}, "ID", 3, ErrorCode::type_mismatch, nullptr},
      {"id bool in a system table", 2, {}, "id", 3, ErrorCode::none, "id"},
      {"system names stay", 2, {}, "Body Text", 7, ErrorCode::none, "Body Text"},
      {"system link needs no suffix", 2, {}, "members", 0, ErrorCode::none, "members"},
      {"system name too long", 2, {}, c65.c_str(), 1, ErrorCode::invalid_argument, nullptr},
      {"ordinary name too long", 0, {}, c65.c_str(), 1, ErrorCode::invalid_value, nullptr},
      {"bad name", 0, {}, "a.b", 1, ErrorCode::invalid_value, nullptr},
      {"empty name", 0, {}, "", 1, ErrorCode::invalid_argument, nullptr},
      {"no name", 0, {}, nullptr, 1, ErrorCode::invalid_argument, nullptr},
      {"type 18", 0, {}, "x", 18, ErrorCode::invalid_argument, nullptr},
      {"big_number", 0, {}, "x", 2, ErrorCode::unsupported, nullptr},
      {"duplicate, other spelling", 0, {{"amount", 1}}, "Amount", 1, ErrorCode::already_exists, nullptr},
      {"duplicate with blank", 0, {{"unit_price", 1}}, "unit price", 1, ErrorCode::already_exists, nullptr},
      {"65th column", 0, many, "x", 1, ErrorCode::too_many_columns, nullptr},
      {"fifth blob",
       0,
       {{"b1", 14}, {"b2", 14}, {"b3", 14}, {"b4", 14}},
       "b5",
       14,
       ErrorCode::column_kind_limit,
       nullptr},
      {"ninth vector",
       0,
       {{"v1", 15}, {"v2", 16}, {"v3", 17}, {"v4", 15}, {"v5", 16}, {"v6", 17}, {"v7", 15}, {"v8", 16}},
       "v9",
       17,
       ErrorCode::column_kind_limit,
       nullptr},
      {"eighth vector",
       0,
       {{"v1", 15}, {"v2", 16}, {"v3", 17}, {"v4", 15}, {"v5", 16}, {"v6", 17}, {"v7", 15}},
       "v8",
       16,
       ErrorCode::none,
       "v8"},
      {"a blob past 4 is fine when it is not a blob",
       0,
       {{"b1", 14}, {"b2", 14}, {"b3", 14}, {"b4", 14}},
       "n",
       1,
       ErrorCode::none,
       "n"},
  };
  int serial = 0;
  for (const ColumnCase& c : cases) {
    // A table of its own for each case keeps columns from one case out of the duplicate checks and
    // limits of the next.
    const std::string tname = "table" + std::to_string(serial++);
    Outcome<uint16_t> t = schema_add_table(&schema_, tname.c_str(), c.table_kind, 0);
    ASSERT_TRUE(t.status.ok());
    for (const auto& [name, type] : c.before) ASSERT_TRUE(schema_add_column(&schema_, tname.c_str(), name, type).ok());
    const uint16_t before = table(t.value)->column_count;
    // Read after the preparing columns are in, since each of those adds raises the version too.
    const uint64_t version = schema_.version;
    // Cleared so that the message compared below can only come from the add under test.
    clear_thread_last_error();
    Status s = schema_add_column(&schema_, tname.c_str(), c.column, c.type);
    EXPECT_EQ(s.code, c.code) << c.what;
    EXPECT_EQ(schema_.version, version + 1) << c.what;
    const TableRecord* rec = table(t.value);
    if (c.code != ErrorCode::none) {
      EXPECT_EQ(rec->column_count, before) << c.what;
      if (c.code == ErrorCode::unsupported) {
        EXPECT_STREQ(thread_last_error().message,
                     "big_number (decimal128) is reserved: a later version of the engine stores it");
      }
      continue;
    }
    ASSERT_EQ(rec->column_count, before + 1) << c.what;
    // New columns go at the end, so the old count is the index of the new one.
    const ColumnRecord& col = rec->columns[before];
    EXPECT_EQ(name_of(col.name), c.stored) << c.what;
    EXPECT_EQ(col.type, c.type);
    EXPECT_EQ(col.flags, 0);
    EXPECT_EQ(col.link_target, 0);
    EXPECT_EQ(col.decimals, 0);
  }
  EXPECT_EQ(schema_add_column(&schema_, nullptr, "x", 1).code, ErrorCode::invalid_argument);
  EXPECT_EQ(schema_add_column(&schema_, "missing", "x", 1).code, ErrorCode::table_not_found);
}

TEST_F(SchemaFixture, CreateTableTakesTheItemSettings) {
  // After name and type come flags, link target, maximum links and decimals, as the checks below
  // show: "owner" carries target 7 and at most 5 links, "price" 3 decimals.
  const SystemColumnSpec specs[] = {
      {"id", 1, kColumnFlagUnique, 0, 0, 0},
      {"name", 5, kColumnFlagRequired, 0, 0, 0},
      {"price", 1, 0, 0, 0, 3},
      {"owner", 0, 0, 7, 5, 0},
      {"body", 14, kColumnFlagBodyBlob, 0, 0, 0},
  };
  Outcome<uint16_t> made = create_table(&schema_, "_things", kTableKindSystem, kIdRuleAuto, specs, 5);
  ASSERT_TRUE(made.status.ok());
  const TableRecord* t = table(made.value);
  ASSERT_EQ(t->column_count, 5);
  EXPECT_EQ(t->id_rule, kIdRuleAuto);
  EXPECT_EQ(t->columns[0].flags, kColumnFlagUnique);
  EXPECT_EQ(t->columns[1].flags, kColumnFlagRequired);
  EXPECT_EQ(t->columns[2].decimals, 3);
  EXPECT_EQ(t->columns[3].link_target, 7);
  EXPECT_EQ(t->columns[3].max_links, 5);
  EXPECT_EQ(t->columns[4].flags, kColumnFlagBodyBlob);

  // A failing item keeps the columns before it.
  const SystemColumnSpec bad[] = {{"a", 1, 0, 0, 0, 0}, {"b", 2, 0, 0, 0, 0}, {"c", 1, 0, 0, 0, 0}};
  // Type 2 is refused at "b", so "a" stays, "c" is not added and the count is 1. The outcome still
  // carries the table's id beside the error.
  Outcome<uint16_t> partial = create_table(&schema_, "half", kTableKindOrdinary, 0, bad, 3);
  EXPECT_EQ(partial.status.code, ErrorCode::unsupported);
  ASSERT_NE(table(partial.value), nullptr);
  EXPECT_EQ(table(partial.value)->column_count, 1);
  // The failed call left "half" in the schema, so even a list cut to its one good column is
  // refused.
  EXPECT_EQ(create_table(&schema_, "half", kTableKindOrdinary, 0, bad, 1).status.code, ErrorCode::already_exists);
}

TEST_F(SchemaFixture, IdColumnAndStoredIds) {
  // "Id" sits second and in mixed case, so the lookup has to ignore case and the cell doesn't come
  // first in the row.
  const SystemColumnSpec specs[] = {{"label", 4, 0, 0, 0, 0}, {"Id", 1, 0, 0, 0, 0}, {"n", 1, 0, 0, 0, 0}};
  Outcome<uint16_t> made = create_table(&schema_, "_ids", kTableKindSystem, kIdRuleAuto, specs, 3);
  ASSERT_TRUE(made.status.ok());
  ColumnLookup id = find_id_column(schema_, made.value);
  ASSERT_TRUE(id.found);
  EXPECT_EQ(id.index, 1);
  EXPECT_FALSE(find_id_column(schema_, 999).found);
  EXPECT_FALSE(find_column_by_name(*table(made.value), nullptr).found);
  EXPECT_EQ(find_column_by_name(*table(made.value), "N").index, 2);

  const TableRecord& t = *table(made.value);
  TextLevelMap levels;
  levels.set(0, 2);  // the id cell moves with the layout
  // Width, encoding and reading must all be given the same levels, because they decide where the
  // id cell lies.
  const uint32_t width = row_image_width(t, &levels, nullptr);
  std::vector<uint8_t> row(width);
  uint8_t id_cell[8];
  store_u64_le(8, id_cell, 0, 4242);
  const uint8_t* values[3] = {nullptr, id_cell, nullptr};
  // State 0 stores the value and 2 leaves the cell without one, which is why the null pointers on
  // either side are acceptable.
  const uint8_t with_id[3] = {2, 0, 2};
  ASSERT_TRUE(encode_row(width, row.data(), width, t, &levels, values, with_id, 3, nullptr).ok());
  EXPECT_EQ(read_id_cell(row, t, &levels, nullptr, 1), 4242u);
  // The span stops at 155 bytes, before the id cell is complete, and the reader must answer kNoId
  // instead of reading past the end.
  EXPECT_EQ(read_id_cell(std::span<const uint8_t>(row.data(), 18 + 130 + 7), t, &levels, nullptr, 1), kNoId);
  // The values array still points at id_cell; the state alone decides that no id is stored.
  const uint8_t without_id[3] = {2, 2, 2};
  ASSERT_TRUE(encode_row(width, row.data(), width, t, &levels, values, without_id, 3, nullptr).ok());
  EXPECT_EQ(read_id_cell(row, t, &levels, nullptr, 1), kNoId);
  EXPECT_EQ(read_id_cell(row, t, &levels, nullptr, 0), kNoId) << "a text cell is no id";
}

TEST(StorePlainColumnName, Cases) {
  char field[64];
  // Filled with a non-zero byte so that the checks prove the helper clears the rest of the field,
  // up to byte 63.
  std::memset(field, 'x', sizeof field);
  EXPECT_TRUE(store_plain_column_name(field, "_source").ok());
  EXPECT_EQ(std::string(field), "_source");
  EXPECT_EQ(field[63], 0);
  // A null name is accepted and empties the whole field, whereas a null field is refused below.
  EXPECT_TRUE(store_plain_column_name(field, nullptr).ok());
  for (char c : field) EXPECT_EQ(c, 0);
  const std::string n64(64, 'q'), n65(65, 'q');
  EXPECT_TRUE(store_plain_column_name(field, n64.c_str()).ok());
  // With 64 characters there is no terminator, so the length is passed explicitly.
  EXPECT_EQ(std::string(field, 64), n64);
  EXPECT_EQ(store_plain_column_name(field, n65.c_str()).code, ErrorCode::invalid_argument);
  EXPECT_EQ(store_plain_column_name(nullptr, "a").code, ErrorCode::invalid_argument);
}

}  // namespace
}  // namespace zeq
