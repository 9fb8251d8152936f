/*
 * Exercises the schema module through its public calls: the stored byte form, name folding, table
 * and column edits, junction tables, copying between schemas, and categories. Most tests own their
 * Schema through a guard and start either from an empty one or from a shared rich example, which
 * is serialized, decoded and compared field by field. Malformed input is assembled byte by byte
 * with a small builder, so it can hold states the writer is not asked to produce. The stored form
 * behind the codec tests is a 2-byte table count, then for each table a 677-byte block followed by
 * its 351-byte column blocks, then a category count byte and 52 bytes per category.
 */
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "core/memory.h"
#include "support/memory_limit.h"

namespace zeq {
namespace {

// A name may fill all 64 bytes of its field and then has no terminating NUL, so the length is
// bounded by the field size instead of being found by a plain string constructor.
std::string name_of(const char* field) { return std::string(field, fixed_field_length(field, 64)); }

// Frees the schema at the end of a test.
struct SchemaGuard {
  // Public on purpose: tests that decode into a guard first call schema_free on this member,
  // because decoding sets up a Schema from scratch and would otherwise lose the one made by the
  // constructor. The destructor then frees whatever was decoded.
  Schema s;
  SchemaGuard() { EXPECT_TRUE(new_schema(0, &s).ok()); }
  ~SchemaGuard() { schema_free(&s); }
};

// The buffer is sized by schema_stored_size with nothing to spare, so a size that comes out too
// small makes the write itself fail.
std::vector<uint8_t> serialized(const Schema& s) {
  std::vector<uint8_t> bytes(schema_stored_size(s));
  EXPECT_TRUE(serialize_schema(bytes.data(), bytes.size(), s).ok());
  return bytes;
}

Status decode(const std::vector<uint8_t>& bytes, Schema* out) { return decode_schema(bytes.size(), bytes.data(), out); }

// Two ordinary tables (one with a column of every storable type and a link
// into the other), the link's junction, a system table, and three categories,
// with every per-table and per-column field set to something of its own.
void build_rich_schema(Schema* s) {
  // The ASSERT macros need a void function and leave only this helper when they fail, not the
  // calling test. Ids are given out from 1 in order of creation, and the literal ids used by later
  // tests depend on this order.
  uint16_t customers = schema_add_table(s, "Customers", kTableKindOrdinary, kIdRuleAuto).value;
  uint16_t orders = schema_add_table(s, "orders", kTableKindOrdinary, kIdRuleManual).value;
  ASSERT_EQ(customers, 1);
  ASSERT_EQ(orders, 2);
  ASSERT_TRUE(schema_add_column(s, "customers", "id", 1).ok());
  for (uint8_t code = 1; code <= 17; ++code) {
    // Code 2 is skipped because the decoder refuses it as an unsupported type. That leaves 16
    // columns here, at indexes 1 to 16 behind "id"; for example c3 is at index 2 and c5 at index
    // 4.
    if (code == 2) continue;
    const std::string name = "c" + std::to_string(code);
    ASSERT_TRUE(schema_add_column(s, "customers", name.c_str(), code).ok()) << int{code};
  }
  // Type 0 is the link type. This is the 18th column, so its index is 17, which is where the 17 in
  // "_jct_1_17" comes from.
  ASSERT_TRUE(schema_add_column(s, "customers", "orders_link", 0).ok());
  ASSERT_TRUE(schema_add_column(s, "orders", "id", 1).ok());
  ASSERT_TRUE(schema_add_column(s, "orders", "total", 1).ok());

  // Fetched after the columns were added, and the remaining fields are written straight into the
  // record, bypassing the schema calls.
  TableRecord* c = schema_table_by_id(*s, customers);
  const uint16_t link_index = static_cast<uint16_t>(c->column_count - 1);
  c->columns[link_index].link_target = orders;
  c->columns[link_index].max_links = 3;
  c->columns[1].decimals = 3;
  c->columns[1].flags = kColumnFlagRequired | kColumnFlagUnique;
  c->columns[4].flags = kColumnFlagExact;
  std::strcpy(c->columns[4].tag, "text:view");
  std::strcpy(c->columns[4].comment, "the customer's name");
  c->columns[2].runtime_word = 0xDEADBEEF;  // never stored
  c->rowmap_length = 1234567;
  c->next_id = 98765;
  c->sort_descending = 1;
  std::strcpy(c->sort_column, "c8");
  // The first and last of the four 64-byte slots are filled completely and differently, while the
  // middle two stay zero, so a wrong slot offset or a swapped order shows up in the comparison.
  std::memset(c->reserved_names[0], 0x11, 64);
  std::memset(c->reserved_names[3], 0x44, 64);
  std::strcpy(c->comment, "people who buy");
  c->colour = 3;
  // The top bit is set so that a value cut to 32 bits anywhere on the way through the codec would
  // be noticed.
  c->unique_group = 0x8000000000000006ull;

  ASSERT_TRUE(schema_add_junction_table(s, customers, link_index, "_jct_1_17").status.ok());
  const SystemColumnSpec specs[] = {{"when", 10, 0, 0, 0, 0}, {"body", 14, kColumnFlagBodyBlob, 0, 0, 0}};
  ASSERT_TRUE(create_table(s, "_history", kTableKindSystem, kIdRuleNone, specs, 2).status.ok());

  ASSERT_TRUE(schema_add_category(s, "Sales", 5).status.ok());
  ASSERT_TRUE(schema_add_category(s, "Z\xc3\xbcrich", 7).status.ok());
  ASSERT_TRUE(schema_add_category(s, "R&D", 3).status.ok());
  // 40000 is 0x9C40, so both bytes of the 16-bit sort order have to survive.
  s->categories[1].sort_order = 40000;
  // The pointer taken before the junction and system tables were added is still used here, so this
  // helper depends on table records keeping their address when tables are added.
  c->category = 2;
}

// Fixed text fields are compared over their full width, so stray bytes behind a terminator count
// as a difference. The run-time word is left out because it is not stored, and so is the schema's
// version.
void expect_same_schema(const Schema& a, const Schema& b) {
  ASSERT_EQ(a.table_count, b.table_count);
  for (uint32_t i = 0; i < a.table_count; ++i) {
    const TableRecord& x = a.tables[i];
    const TableRecord& y = b.tables[i];
    SCOPED_TRACE(name_of(x.name));
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(std::memcmp(x.name, y.name, 64), 0);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.id_rule, y.id_rule);
    EXPECT_EQ(x.rowmap_length, y.rowmap_length);
    EXPECT_EQ(x.next_id, y.next_id);
    EXPECT_EQ(x.junction_owner, y.junction_owner);
    EXPECT_EQ(x.junction_column, y.junction_column);
    EXPECT_EQ(std::memcmp(x.reserved_names, y.reserved_names, sizeof x.reserved_names), 0);
    EXPECT_EQ(std::memcmp(x.sort_column, y.sort_column, 64), 0);
    EXPECT_EQ(x.sort_descending, y.sort_descending);
    EXPECT_EQ(x.category, y.category);
    EXPECT_EQ(std::memcmp(x.comment, y.comment, 256), 0);
    EXPECT_EQ(x.colour, y.colour);
    EXPECT_EQ(x.unique_group, y.unique_group);
    // Fatal, unlike the field checks around it: the loop below indexes both column arrays with x's
    // count and would run past the shorter one.
    ASSERT_EQ(x.column_count, y.column_count);
    for (uint32_t k = 0; k < x.column_count; ++k) {
      const ColumnRecord& p = x.columns[k];
      const ColumnRecord& q = y.columns[k];
      EXPECT_EQ(std::memcmp(p.name, q.name, 64), 0);
      EXPECT_EQ(p.type, q.type);
      EXPECT_EQ(p.link_target, q.link_target);
      EXPECT_EQ(p.max_links, q.max_links);
      EXPECT_EQ(p.flags, q.flags);
      EXPECT_EQ(p.decimals, q.decimals);
      EXPECT_EQ(std::memcmp(p.tag, q.tag, 16), 0);
      EXPECT_EQ(std::memcmp(p.comment, q.comment, 256), 0);
    }
  }
  ASSERT_EQ(a.category_count, b.category_count);
  // Covers the whole array, unused slots included, so the decoder must leave those as zero as they
  // are in the source.
  EXPECT_EQ(std::memcmp(a.categories, b.categories, sizeof a.categories), 0);
}

// Serializes the rich schema, decodes it and compares, then serializes the result again. The
// second pass catches a field that the comparison helper does not look at but the writer does.
TEST(SchemaCodec, RichSchemaRoundTrips) {
  SchemaGuard g;
  build_rich_schema(&g.s);
  ASSERT_EQ(g.s.table_count, 4);
  const std::vector<uint8_t> bytes = serialized(g.s);
  SchemaGuard back;
  // The schema made by the guard is released before decoding replaces it. If decoding failed, the
  // guard's second free would still find no tables, since a refused decode leaves the pointer
  // null.
  schema_free(&back.s);
  ASSERT_TRUE(decode(bytes, &back.s).ok());
  expect_same_schema(g.s, back.s);
  // The source had 0xDEADBEEF in one of these words, so zero here shows that the value did not
  // travel through the bytes.
  for (uint32_t i = 0; i < back.s.table_count; ++i) {
    for (uint32_t k = 0; k < back.s.tables[i].column_count; ++k)
      EXPECT_EQ(back.s.tables[i].columns[k].runtime_word, 0u);
  }
  EXPECT_EQ(serialized(back.s), bytes) << "the decoded schema writes the same bytes";
  // The same form padded with zeros to whole pages, as storage keeps it.
  std::vector<uint8_t> pages(schema_page_count(g.s) * 262144, 0);
  ASSERT_TRUE(serialize_schema(pages.data(), pages.size(), g.s).ok());
  SchemaGuard padded;
  schema_free(&padded.s);
  ASSERT_TRUE(decode(pages, &padded.s).ok());
  expect_same_schema(g.s, padded.s);
}

// Pins the byte layout itself. A round trip cannot do that, because a writer and reader that
// change together would still agree with each other while no longer reading stored data.
TEST(SchemaCodec, StoredSizesAndOffsets) {
  SchemaGuard g;
  // An empty schema takes 3 bytes: the 16-bit table count and the category count byte.
  EXPECT_EQ(schema_stored_size(g.s), 3u);
  EXPECT_EQ(serialized(g.s), (std::vector<uint8_t>{0, 0, 0}));
  ASSERT_TRUE(schema_add_category(&g.s, "Red", 3).status.ok());
  EXPECT_EQ(schema_stored_size(g.s), 3u + 52);

  ASSERT_TRUE(schema_add_table(&g.s, "t", kTableKindOrdinary, kIdRuleAuto).status.ok());
  ASSERT_TRUE(schema_add_column(&g.s, "t", "price", 1).ok());
  ASSERT_TRUE(schema_add_column(&g.s, "t", "note", 6).ok());
  TableRecord& t = g.s.tables[0];
  // Bytes differ within each number, so a wrong byte order or a neighbouring field read by mistake
  // gives a different value.
  t.rowmap_length = 0x1112131415161718ull;
  t.next_id = 0x2122232425262728ull;
  t.junction_owner = 0x3132;
  t.junction_column = 0x4142;
  t.sort_descending = 1;
  t.category = 1;
  t.colour = 4;
  t.unique_group = 0x5152535455565758ull;
  std::strcpy(t.sort_column, "price");
  std::strcpy(t.comment, "c");
  std::memset(t.reserved_names[0], 0x61, 64);
  ColumnRecord& note = t.columns[1];
  note.link_target = 0x7172;
  note.max_links = 0x8182;
  note.flags = 0x91;
  note.decimals = 17;
  note.runtime_word = ~uint64_t{0};
  std::strcpy(note.tag, "text:query");
  std::strcpy(note.comment, "n");
  // 2 + 677 + 702 + 1 + 52 = 1434 bytes: table count, one table block, two column blocks, category
  // count and one category.
  EXPECT_EQ(schema_stored_size(g.s), 2u + 677 + 2 * 351 + 1 + 52);

  // Eight extra bytes of 0xEE behind the form reveal a write past its end.
  std::vector<uint8_t> buffer(schema_stored_size(g.s) + 8, 0xEE);
  ASSERT_TRUE(serialize_schema(buffer.data(), buffer.size(), g.s).ok());
  const uint8_t* b = buffer.data();
  const uint64_t n = buffer.size();
  EXPECT_EQ(load_u16_le(n, b, 0), 1u);
  // The first table block starts right behind the 16-bit table count; the table offsets below are
  // relative to it.
  const uint64_t tb = 2;
  EXPECT_EQ(load_u16_le(n, b, tb + 0), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + tb + 2)), "t");
  EXPECT_EQ(b[tb + 66], kTableKindOrdinary);
  EXPECT_EQ(b[tb + 67], kIdRuleAuto);
  EXPECT_EQ(load_u64_le(n, b, tb + 68), t.rowmap_length);
  EXPECT_EQ(load_u64_le(n, b, tb + 76), t.next_id);
  EXPECT_EQ(load_u16_le(n, b, tb + 84), 2u);
  EXPECT_EQ(load_u16_le(n, b, tb + 86), 0x3132u);
  EXPECT_EQ(load_u16_le(n, b, tb + 88), 0x4142u);
  // The reserved names start at 90 and take 4 * 64 bytes. The first one ends at 153, the still
  // empty second begins at 154, and the sort column follows the fourth at 346.
  EXPECT_EQ(b[tb + 90], 0x61);
  EXPECT_EQ(b[tb + 153], 0x61);
  EXPECT_EQ(b[tb + 154], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + tb + 346)), "price");
  EXPECT_EQ(b[tb + 410], 1);
  EXPECT_EQ(b[tb + 411], 1);
  EXPECT_EQ(b[tb + 412], 'c');
  EXPECT_EQ(b[tb + 668], 4);
  EXPECT_EQ(load_u64_le(n, b, tb + 669), t.unique_group);
  // 2 + 677 + 351 = 1030. The second column is checked instead of the first, so the 351-byte
  // stride is tested as well.
  const uint64_t cb = tb + 677 + 351;  // the second column's block
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + cb)), "note");
  EXPECT_EQ(b[cb + 64], 6);
  EXPECT_EQ(load_u16_le(n, b, cb + 65), 0x7172u);
  EXPECT_EQ(load_u16_le(n, b, cb + 67), 0x8182u);
  EXPECT_EQ(b[cb + 69], 0x91);
  EXPECT_EQ(b[cb + 70], 17);
  EXPECT_EQ(load_u64_le(n, b, cb + 71), 0u) << "the run-time word is never stored";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + cb + 79)), "text:query");
  EXPECT_EQ(b[cb + 95], 'n');
  // 1030 + 351 = 1381, the byte right behind the last column.
  const uint64_t kb = cb + 351;
  EXPECT_EQ(b[kb], 1) << "category count";
  EXPECT_EQ(b[kb + 1], 1) << "category id";
  EXPECT_EQ(b[kb + 2], 3) << "name length";
  EXPECT_EQ(std::memcmp(b + kb + 3, "Red", 3), 0);
  // Within the category block the id and length bytes are followed by a 48-byte name field, so the
  // sort order lies 50 bytes in, which is kb + 51. It ends at kb + 53 = 1434, the full stored
  // size.
  EXPECT_EQ(load_u16_le(n, b, kb + 51), 0u) << "sort order";
  for (uint64_t i = kb + 53; i < n; ++i) EXPECT_EQ(b[i], 0xEE) << "bytes behind the form stay";

  // The writer checks each block against the capacity.
  const uint64_t size = schema_stored_size(g.s);
  EXPECT_TRUE(serialize_schema(buffer.data(), size, g.s).ok());
  // The capacities stop the writer at successive blocks: 0 and 1 cannot hold the table count, 2
  // has no room for a table, 678 is one byte short of 2 + 677, 1030 ends before the second column,
  // and size - 1 cuts the last category byte.
  for (uint64_t cap : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{678}, uint64_t{679 + 351}, size - 1}) {
    EXPECT_EQ(serialize_schema(buffer.data(), cap, g.s).code, ErrorCode::internal_error) << cap;
  }
  EXPECT_EQ(serialize_schema(nullptr, size, g.s).code, ErrorCode::internal_error);
  EXPECT_EQ(schema_page_count(g.s), 1u);
}

TEST(SchemaCodec, PageCountFollowsTheStorageSizing) {
  SchemaGuard g;
  // 2 + 677 + 351 * c crosses 262,144 bytes between 64-column tables.
  std::vector<SystemColumnSpec> specs;
  std::vector<std::string> names;
  // All names are in place before any c_str() is taken. Growing the vector afterwards could move
  // the strings and leave the specs pointing at freed text.
  for (int i = 0; i < 64; ++i) names.push_back("c" + std::to_string(i));
  for (int i = 0; i < 64; ++i) specs.push_back({names[i].c_str(), 3, 0, 0, 0, 0});
  // One table takes 677 + 64 * 351 = 23,141 bytes. Eleven of them with the table count make
  // 254,553 and still fit in one page; the twelfth brings the total to 277,694.
  for (int t = 0; t < 12; ++t) {
    ASSERT_TRUE(create_table(&g.s, ("t" + std::to_string(t)).c_str(), 0, 0, specs.data(), 64).status.ok());
  }
  // The sizing leaves out the category count byte and adds one page after the division: 277,694 /
  // 262,144 + 1 = 2. An exact multiple therefore gets one page more than a rounded-up division
  // would give.
  const uint64_t without_count_byte = schema_stored_size(g.s) - 1;
  EXPECT_EQ(schema_page_count(g.s), without_count_byte / 262144 + 1);
  EXPECT_EQ(schema_page_count(g.s), 2u);
}

// A page of zeros reads as a table count of 0 and a category count of 0, so freshly zeroed storage
// decodes without a special case.
TEST(SchemaCodec, ZeroPageIsAnEmptySchema) {
  std::vector<uint8_t> page(262144, 0);
  SchemaGuard g;
  schema_free(&g.s);
  ASSERT_TRUE(decode(page, &g.s).ok());
  EXPECT_EQ(g.s.table_count, 0);
  EXPECT_EQ(g.s.category_count, 0);
  // Ending right after the tables: no categories.
  std::vector<uint8_t> two = {0, 0};
  SchemaGuard h;
  schema_free(&h.s);
  ASSERT_TRUE(decode(two, &h.s).ok());
  EXPECT_EQ(h.s.category_count, 0);
}

// Tries each proper prefix of a valid form, so a missing bounds check in front of any block, or
// inside one, is reached.
TEST(SchemaCodec, EveryCutShortFormIsRefused) {
  SchemaGuard g;
  build_rich_schema(&g.s);
  const std::vector<uint8_t> bytes = serialized(g.s);
  // The offset of the category count byte. With three categories it lies 1 + 3 * 52 = 157 bytes
  // before the end, and a cut exactly there is a complete form without categories, the one prefix
  // that decodes.
  const uint64_t end_of_tables = bytes.size() - 1 - 52 * g.s.category_count;
  for (uint64_t length = 0; length < bytes.size(); ++length) {
    // A copy of exactly that length, so that ASan sees any read past it.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(length));
    Schema s;
    // An empty vector may return a null data pointer, which the decoder answers with
    // invalid_argument. A non-null pointer is passed for length 0 so that the length check is what
    // gets tested.
    const Status st = decode_schema(length, length == 0 ? reinterpret_cast<const uint8_t*>("") : cut.data(), &s);
    if (length == end_of_tables) {
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(s.category_count, 0);
      schema_free(&s);
    } else {
      ASSERT_EQ(st.code, ErrorCode::corrupted) << "length " << length;
      // A refused decode hands over no memory, which is why this branch does not call schema_free.
      EXPECT_EQ(s.tables, nullptr);
      EXPECT_EQ(s.table_count, 0);
    }
  }
  Schema s;
  EXPECT_EQ(decode_schema(0, nullptr, &s).code, ErrorCode::invalid_argument);
  EXPECT_EQ(decode_schema(10, nullptr, &s).code, ErrorCode::invalid_argument);
}

// A one-table form whose columns and categories are given as raw blocks.
struct FormBuilder {
  std::vector<uint8_t> bytes;
  // Offset of the latest table block; the first one follows the 2-byte count.
  uint64_t table_at = 2;

  // The table count is only written down, not tied to later table() calls, so a form can announce
  // more tables than it holds.
  explicit FormBuilder(uint16_t table_count = 1) {
    bytes.resize(2);
    store_u16_le(2, bytes.data(), 0, table_count);
  }
  // Appends at the end of the bytes, so calls must follow the stored order: a table, its columns,
  // the next table, and the categories last. The column count is stored as given and need not
  // match the column() calls that follow.
  void table(uint16_t id, const char* name, uint16_t columns) {
    table_at = bytes.size();
    bytes.resize(bytes.size() + 677, 0);
    store_u16_le(bytes.size(), bytes.data(), table_at, id);
    // Copied without its terminator; the zeros from resize end the name. It must not be longer
    // than the 64-byte field.
    std::memcpy(bytes.data() + table_at + 2, name, std::strlen(name));
    store_u16_le(bytes.size(), bytes.data(), table_at + 84, columns);
  }
  void column(const char* name, uint8_t type, uint8_t decimals = 0) {
    const uint64_t at = bytes.size();
    bytes.resize(bytes.size() + 351, 0);
    std::memcpy(bytes.data() + at, name, std::strlen(name));
    bytes[at + 64] = type;
    bytes[at + 70] = decimals;
    std::memset(bytes.data() + at + 71, 0xFF, 8);  // a run-time word that must read as zero
  }
  // The length is stored unchecked, so 49 can be claimed for a name field that holds 48 bytes.
  // Letters repeat after 26 categories, so a form with 32 contains equal names, and the decoder is
  // expected to accept it.
  void categories(uint8_t count, uint8_t name_length = 4) {
    bytes.push_back(count);
    for (uint32_t k = 0; k < count; ++k) {
      const uint64_t at = bytes.size();
      bytes.resize(bytes.size() + 52, 0);
      bytes[at] = static_cast<uint8_t>(k + 1);
      bytes[at + 1] = name_length;
      std::memset(bytes.data() + at + 2, 'a' + (k % 26), 48);
    }
  }
};

TEST(SchemaCodec, MalformedFormsAnswerTheirCodes) {
  struct Case {
    const char* what;
    FormBuilder form;
    ErrorCode code;
    const char* message;  // expected thread message, when any
  };
  std::vector<Case> cases;
  // The builder is taken by value and moved into the list, so each case owns its bytes after its
  // block ends.
  auto add = [&cases](const char* what, FormBuilder f, ErrorCode code, const char* message = nullptr) {
    cases.push_back({what, std::move(f), code, message});
  };
  {
    // The 65 columns are really present, so the refusal comes from the limit of 64 and not from
    // missing bytes. The next case shows that exactly 64 columns and 32 categories are accepted.
    FormBuilder f;
    f.table(1, "wide", 65);
    for (int i = 0; i < 65; ++i) f.column(("c" + std::to_string(i)).c_str(), 1);
    add("65 columns", f, ErrorCode::corrupted);
  }
  {
    FormBuilder f;
    f.table(1, "wide", 64);
    for (int i = 0; i < 64; ++i) f.column(("c" + std::to_string(i)).c_str(), 1);
    f.categories(32);
    add("64 columns and 32 categories", f, ErrorCode::none);
  }
  {
    FormBuilder f(0);
    f.categories(33);
    add("33 categories", f, ErrorCode::corrupted);
  }
  {
    FormBuilder f(0);
    f.categories(1, 49);
    add("a category name of 49 bytes", f, ErrorCode::corrupted);
  }
  {
    FormBuilder f;
    f.table(1, "customers", 2);
    f.column("name", 5);
    // The first code above the known range of 1 to 17.
    f.column("c5", 18);
    add("type 18", f, ErrorCode::unsupported_column_type,
        "table customers, column c5: a column type (code 18) this build does not know - a newer ZEQ wrote the "
        "file; open it with one");
  }
  {
    FormBuilder f;
    f.table(1, "ledger", 1);
    f.column("amount", 2);
    add("type 2", f, ErrorCode::unsupported_column_type,
        "table ledger, column amount: a big number (decimal128) - this build does not store it yet; open the file "
        "with a newer ZEQ");
  }
  {
    FormBuilder f;
    // Empty names appear as "?" in the message, so the text stays readable for a damaged or
    // unnamed table.
    f.table(1, "", 1);
    f.column("", 255);
    add("unnamed type 255", f, ErrorCode::unsupported_column_type,
        "table ?, column ?: a column type (code 255) this build does not know - a newer ZEQ wrote the file; open it "
        "with one");
  }
  {
    // An unknown type is reported even when later columns are cut off.
    FormBuilder f;
    // Three columns are announced but one is given. The type has to be checked as each column is
    // read; checking the full length first would answer corrupted.
    f.table(1, "t", 3);
    f.column("x", 77);
    add("type 77 before a cut", f, ErrorCode::unsupported_column_type);
  }
  {
    // Well below the limit of 64 columns, so this refusal depends on the number of columns of this
    // one type. The vector case below works the same way.
    FormBuilder f;
    f.table(1, "blobs", 5);
    for (int i = 0; i < 5; ++i) f.column(("b" + std::to_string(i)).c_str(), 14);
    add("5 blob columns", f, ErrorCode::corrupted);
  }
  {
    FormBuilder f;
    f.table(1, "vectors", 9);
    for (int i = 0; i < 9; ++i) f.column(("v" + std::to_string(i)).c_str(), 16);
    add("9 vector columns", f, ErrorCode::corrupted);
  }
  {
    FormBuilder f(8193);
    add("8193 tables", f, ErrorCode::corrupted);
  }
  {
    FormBuilder f(2);
    f.table(1, "a", 0);
    add("second table missing", f, ErrorCode::corrupted);
  }
  for (const Case& c : cases) {
    // The thread message outlives a call, so it is cleared to keep a text left by an earlier case
    // from satisfying this one.
    clear_thread_last_error();
    Schema s;
    const std::vector<uint8_t>& b = c.form.bytes;
    const Status st = decode_schema(b.size(), b.data(), &s);
    EXPECT_EQ(st.code, c.code) << c.what;
    if (c.message != nullptr) {
      EXPECT_EQ(thread_last_error().code, static_cast<uint32_t>(c.code)) << c.what;
      EXPECT_STREQ(thread_last_error().message, c.message) << c.what;
    }
    if (st.ok()) {
      schema_free(&s);
    } else {
      EXPECT_EQ(s.tables, nullptr) << c.what;
    }
  }
}

// Decimals up to 17 are kept and larger values read as 0 without an error: 17 stays 17, while 18
// and 20 become 0. The builder fills the run-time words with 0xFF, which must not come through
// either.
TEST(SchemaCodec, DecimalsAndRunTimeWordsAsRead) {
  FormBuilder f;
  f.table(3, "n", 4);
  f.column("a", 1, 0);
  f.column("b", 1, 17);
  f.column("c", 1, 18);
  f.column("d", 1, 20);
  Schema s;
  ASSERT_TRUE(decode_schema(f.bytes.size(), f.bytes.data(), &s).ok());
  const TableRecord& t = s.tables[0];
  // The id comes from the stored block and does not follow the position: the first table here has
  // id 3.
  EXPECT_EQ(t.id, 3);
  EXPECT_EQ(t.columns[0].decimals, 0);
  EXPECT_EQ(t.columns[1].decimals, 17);
  EXPECT_EQ(t.columns[2].decimals, 0);
  EXPECT_EQ(t.columns[3].decimals, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.columns[i].runtime_word, 0u);
  schema_free(&s);
}

class SchemaMemoryTest : public testing::MemoryBalanceTest {};

TEST_F(SchemaMemoryTest, RefusedAllocationsLeaveNothingBehind) {
  std::vector<uint8_t> bytes;
  {
    SchemaGuard g;
    build_rich_schema(&g.s);
    bytes = serialized(g.s);
  }
  // Taken after the guard's scope has closed, so the rich schema is no longer counted and a
  // refused decode must return to exactly this figure.
  base_ = memory_budget().in_use.load();
  bool succeeded = false;
  // Raises the allowance in small steps until decoding succeeds, so the refusal moves from the
  // first allocation towards the later ones and the cleanup after each is exercised.
  for (uint64_t extra = 0; extra < 200000 && !succeeded; extra += 997) {
    set_memory_limit(base_ + extra);
    Schema s;
    const Status st = decode(bytes, &s);
    if (st.ok()) {
      succeeded = true;
      set_memory_limit(0);
      schema_free(&s);
    } else {
      ASSERT_EQ(st.code, ErrorCode::out_of_memory) << extra;
      EXPECT_EQ(memory_budget().in_use.load(), base_) << extra;
    }
  }
  // Without this, a loop that never reached a successful decode would pass while leaving the later
  // allocations untested.
  EXPECT_TRUE(succeeded);

  // A refused copy leaves the target without tables, wherever it is refused.
  set_memory_limit(0);
  SchemaGuard source;
  build_rich_schema(&source.s);
  bool copied = false;
  for (uint64_t extra = 0; extra < 200000 && !copied; extra += 499) {
    // Measured before the target exists, so the check at the end of the round covers both the
    // target's own memory and whatever the copy took.
    const uint64_t before = memory_budget().in_use.load();
    Schema target;
    ASSERT_TRUE(new_schema(1, &target).ok());
    // The limit is set relative to the use after new_schema, so the refusal falls into the copy
    // and not into the setup. It is lifted again before the results are checked.
    set_memory_limit(memory_budget().in_use.load() + extra);
    const Status st = schema_from_catalog(source.s, &target);
    set_memory_limit(0);
    if (st.ok()) {
      copied = true;
      EXPECT_EQ(target.table_count, 3);
    } else {
      ASSERT_EQ(st.code, ErrorCode::out_of_memory) << extra;
      EXPECT_EQ(target.table_count, 0) << extra;
    }
    schema_free(&target);
    EXPECT_EQ(memory_budget().in_use.load(), before) << extra;
  }
  EXPECT_TRUE(copied);
}

// Folding lowers ASCII letters and turns spaces into underscores. A name must start with a letter
// or digit, must not consist of digits alone, may hold letters, digits, '-', '_' and spaces, and
// has at most 64 bytes.
TEST(SchemaNames, Folding) {
  const std::string n64(64, 'x'), n65(65, 'x');
  struct Case {
    const char* text;
    ErrorCode code;
    const char* folded;
  };
  const Case cases[] = {
      {"Sales Report", ErrorCode::none, "sales_report"},
      {"2024-q1", ErrorCode::none, "2024-q1"},
      {"a", ErrorCode::none, "a"},
      {"A-B_c 9", ErrorCode::none, "a-b_c_9"},
      {n64.c_str(), ErrorCode::none, n64.c_str()},
      {"_lead", ErrorCode::invalid_value, nullptr},
      {"-lead", ErrorCode::invalid_value, nullptr},
      {" lead", ErrorCode::invalid_value, nullptr},
      {"2024", ErrorCode::invalid_value, nullptr},
      {"---", ErrorCode::invalid_value, nullptr},
      {"na\xc3\xafve", ErrorCode::invalid_value, nullptr},
      {"tab\there", ErrorCode::invalid_value, nullptr},
      {"a.b", ErrorCode::invalid_value, nullptr},
      {n65.c_str(), ErrorCode::invalid_value, nullptr},
      {"", ErrorCode::invalid_value, nullptr},
  };
  for (const Case& c : cases) {
    char field[64];
    // Filled with non-zero bytes so that a short name shows whether the rest of the field is
    // cleared: without that, "a" would read back with 0x7F bytes behind it.
    std::memset(field, 0x7F, sizeof field);
    EXPECT_EQ(normalize_table_name(field, c.text).code, c.code) << c.text;
    // 64 name bytes and a terminator, unlike the 64-byte field above, which has no terminator when
    // the name is full.
    char buffer[65];
    uint16_t length = 99;
    EXPECT_EQ(normalize_table_name_into(c.text, buffer, &length).code, c.code) << c.text;
    // Refused names have a null folded text, which the comparisons below could not take.
    if (c.code != ErrorCode::none) continue;
    EXPECT_EQ(name_of(field), c.folded);
    EXPECT_EQ(std::string(buffer), c.folded);
    EXPECT_EQ(length, std::strlen(c.folded));
  }
  char field[64];
  std::memset(field, 'q', sizeof field);
  // A null text is accepted here and clears the whole field, whereas the buffer variant below
  // refuses it with invalid_value.
  EXPECT_TRUE(normalize_table_name(field, nullptr).ok());
  for (char ch : field) EXPECT_EQ(ch, 0);
  EXPECT_EQ(normalize_table_name(nullptr, "a").code, ErrorCode::invalid_argument);
  char buffer[65];
  uint16_t length = 0;
  EXPECT_EQ(normalize_table_name_into(nullptr, buffer, &length).code, ErrorCode::invalid_value);
}

TEST(SchemaOps, RemovingTablesAndColumns) {
  SchemaGuard g;
  build_rich_schema(&g.s);
  const uint64_t version = g.s.version;
  EXPECT_EQ(schema_remove_table(&g.s, nullptr).code, ErrorCode::invalid_argument);
  EXPECT_EQ(schema_remove_table(&g.s, "nope").code, ErrorCode::table_not_found);
  // Both refused calls above count, the null name and the unknown one, so a raised version does
  // not prove that a table was removed.
  EXPECT_EQ(g.s.version, version + 2) << "raised before the lookup";
  ASSERT_TRUE(schema_remove_table(&g.s, "ORDERS").ok());
  ASSERT_EQ(g.s.table_count, 3);
  EXPECT_EQ(name_of(g.s.tables[0].name), "customers");
  EXPECT_EQ(name_of(g.s.tables[1].name), "_jct_1_17");
  EXPECT_EQ(name_of(g.s.tables[2].name), "_history");
  // The slot behind the last table is still readable after the removal, since the records move
  // down within the same array.
  for (char ch : std::string(reinterpret_cast<const char*>(&g.s.tables[3]), sizeof(TableRecord))) {
    ASSERT_EQ(ch, 0) << "the freed last record is cleared";
  }

  EXPECT_EQ(schema_remove_column(&g.s, nullptr, "c1").code, ErrorCode::invalid_argument);
  EXPECT_EQ(schema_remove_column(&g.s, "nope", "c1").code, ErrorCode::table_not_found);
  // A missing column name is answered like an unknown column, while a missing table name is an
  // invalid argument.
  EXPECT_EQ(schema_remove_column(&g.s, "customers", nullptr).code, ErrorCode::column_not_found);
  EXPECT_EQ(schema_remove_column(&g.s, "customers", "zz").code, ErrorCode::column_not_found);
  const TableRecord& c = g.s.tables[0];
  const uint16_t count = c.column_count;
  ASSERT_TRUE(schema_remove_column(&g.s, "customers", "C3").ok());
  EXPECT_EQ(c.column_count, count - 1);
  // c3 was at index 2, so c4 takes its place and the indexes of all later columns drop by one.
  EXPECT_EQ(name_of(c.columns[2].name), "c4") << "later columns move down";

  Outcome<uint16_t> lone = schema_add_table(&g.s, "lone", 0, 0);
  ASSERT_TRUE(schema_add_column(&g.s, "lone", "only", 1).ok());
  ASSERT_TRUE(schema_remove_column(&g.s, "lone", "only").ok());
  const TableRecord* l = schema_table_by_id(g.s, lone.value);
  EXPECT_EQ(l->column_count, 0);
  // Removing the last column also resets the array pointer, so an empty table has no columns to
  // point to.
  EXPECT_EQ(l->columns, nullptr);

  EXPECT_TRUE(schema_set_sort_descending(&g.s, "lone", 1).ok());
  EXPECT_EQ(l->sort_descending, 1);
  EXPECT_EQ(schema_set_sort_descending(&g.s, "none", 1).code, ErrorCode::table_not_found);
  EXPECT_EQ(schema_set_sort_descending(&g.s, nullptr, 1).code, ErrorCode::invalid_argument);
  // The bits are passed by pointer, and a null pointer clears the group.
  const uint64_t bits = 0x5;
  EXPECT_TRUE(schema_set_unique_group_bits(&g.s, "lone", &bits).ok());
  EXPECT_EQ(l->unique_group, 5u);
  EXPECT_TRUE(schema_set_unique_group_bits(&g.s, "lone", nullptr).ok());
  EXPECT_EQ(l->unique_group, 0u);
}

TEST(SchemaOps, JunctionTablesAndLinks) {
  SchemaGuard g;
  build_rich_schema(&g.s);
  const TableRecord* j = schema_table_by_name(g.s, "_jct_1_17");
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->kind, kTableKindJunction);
  EXPECT_EQ(j->junction_owner, 1);
  EXPECT_EQ(j->junction_column, 17);
  ASSERT_EQ(j->column_count, 2);
  EXPECT_EQ(name_of(j->columns[0].name), "_source");
  EXPECT_EQ(name_of(j->columns[1].name), "_target");
  EXPECT_EQ(j->columns[0].type, 1);
  EXPECT_EQ(j->columns[1].type, 1);

  // Taken names are numbered.
  Outcome<uint16_t> second = schema_add_junction_table(&g.s, 1, 17, "_jct_1_17");
  ASSERT_TRUE(second.status.ok());
  EXPECT_EQ(name_of(schema_table_by_id(g.s, second.value)->name), "_jct_1_17_2");
  // Taken names are found without regard to case, but the new name keeps the spelling it was
  // given. The plain name and "_2" are both in use, so the number goes up to 3.
  Outcome<uint16_t> third = schema_add_junction_table(&g.s, 1, 17, "_JCT_1_17");
  ASSERT_TRUE(third.status.ok());
  EXPECT_EQ(name_of(schema_table_by_id(g.s, third.value)->name), "_JCT_1_17_3");
  // Exactly 64 bytes, so no suffix fits behind it. The base is cut to 60 bytes before the number
  // is added, which gives "_2" at the end of a 62-byte name.
  const std::string long_name = "_" + std::string(63, 'j');
  ASSERT_TRUE(schema_add_junction_table(&g.s, 2, 0, long_name.c_str()).status.ok());
  Outcome<uint16_t> cut = schema_add_junction_table(&g.s, 2, 0, long_name.c_str());
  ASSERT_TRUE(cut.status.ok());
  EXPECT_EQ(name_of(schema_table_by_id(g.s, cut.value)->name), long_name.substr(0, 60) + "_2");
  EXPECT_EQ(schema_add_junction_table(&g.s, 2, 0, nullptr).status.code, ErrorCode::invalid_argument);

  // Only the first junction has an owner column that links to orders.
  LinkRefList links;
  // A junction counts when the column it belongs to links to the wanted table. The two with the
  // long names belong to column 0 of orders, which is not a link, so they are not listed.
  ASSERT_TRUE(find_links_into_table(g.s, 2, &links).ok());
  ASSERT_EQ(links.count, 3u) << "all three junctions of column 17 of customers";
  EXPECT_EQ(links.items[0].junction_table, j->id);
  EXPECT_EQ(links.items[0].owner_table, 1);
  EXPECT_EQ(links.items[0].link_column, 17);
  // Freeing resets the list, which lets the same variable be used for the next search. That one
  // finds nothing and leaves items null.
  link_refs_free(&links);
  EXPECT_EQ(links.items, nullptr);
  ASSERT_TRUE(find_links_into_table(g.s, 1, &links).ok());
  EXPECT_EQ(links.count, 0u);
  EXPECT_EQ(links.items, nullptr);
}

TEST(SchemaOps, CopyingUserAndSystemTables) {
  SchemaGuard source;
  build_rich_schema(&source.s);
  ASSERT_TRUE(create_table(&source.s, "_users", kTableKindSystem, 0, nullptr, 0).status.ok());
  const SystemColumnSpec link[] = {{"members", 0, 0, 0, 0, 0}};
  // The sixth table, after the four of the rich schema and "_users"; the junction name "_jct_6_0"
  // follows from that.
  Outcome<uint16_t> groups = create_table(&source.s, "_groups", kTableKindSystem, 0, link, 1);
  ASSERT_TRUE(groups.status.ok());
  ASSERT_TRUE(schema_add_junction_table(&source.s, groups.value, 0, "_jct_6_0").status.ok());

  SchemaGuard target;
  // System tables stay behind, and so does the junction owned by "_groups", while the junction
  // owned by customers comes along.
  ASSERT_TRUE(schema_from_catalog(source.s, &target.s).ok());
  ASSERT_EQ(target.s.table_count, 3) << "customers, orders and their junction";
  EXPECT_EQ(target.s.category_count, 3);
  EXPECT_EQ(std::memcmp(target.s.categories, source.s.categories, sizeof source.s.categories), 0);
  const TableRecord& copy = target.s.tables[0];
  EXPECT_EQ(copy.id, 1);
  // The source had 1234567 and 98765 here. The copy takes over the definition but not the row
  // state, so both start again at 1.
  EXPECT_EQ(copy.rowmap_length, 1u);
  EXPECT_EQ(copy.next_id, 1u);
  EXPECT_EQ(copy.unique_group, source.s.tables[0].unique_group);
  // Each schema frees its own columns, so a shared array would be freed twice when the guards go
  // out of scope.
  EXPECT_NE(copy.columns, source.s.tables[0].columns) << "a fresh column array";
  EXPECT_EQ(copy.columns[2].runtime_word, 0u);
  EXPECT_EQ(std::memcmp(copy.reserved_names, source.s.tables[0].reserved_names, 256), 0);
  // A target that already has tables is refused and keeps them unchanged, instead of being merged
  // or overwritten.
  EXPECT_EQ(schema_from_catalog(source.s, &target.s).code, ErrorCode::already_exists);
  EXPECT_EQ(target.s.table_count, 3);

  ASSERT_TRUE(schema_copy_system_tables(source.s, &target.s, false).ok());
  ASSERT_EQ(target.s.table_count, 4) << "only _history: the registry stays out";
  EXPECT_EQ(name_of(target.s.tables[3].name), "_history");
  // Tables that are already there are skipped, so "_history" from the first run is not doubled: 4
  // + 3 = 7.
  ASSERT_TRUE(schema_copy_system_tables(source.s, &target.s, true).ok());
  ASSERT_EQ(target.s.table_count, 7) << "_users, _groups and the junction of _groups";
  EXPECT_EQ(name_of(target.s.tables[6].name), "_jct_6_0");
  EXPECT_EQ(target.s.tables[6].junction_owner, groups.value);
  ASSERT_TRUE(schema_copy_system_tables(source.s, &target.s, true).ok());
  EXPECT_EQ(target.s.table_count, 7) << "a second run adds nothing";

  // A source of system tables only gives an empty target with its categories.
  SchemaGuard only_system;
  ASSERT_TRUE(create_table(&only_system.s, "_views", kTableKindSystem, 0, nullptr, 0).status.ok());
  ASSERT_TRUE(schema_add_category(&only_system.s, "x", 1).status.ok());
  SchemaGuard empty;
  ASSERT_TRUE(schema_from_catalog(only_system.s, &empty.s).ok());
  EXPECT_EQ(empty.s.table_count, 0);
  EXPECT_EQ(empty.s.category_count, 1);
}

TEST(SchemaCategories, Lifecycle) {
  SchemaGuard g;
  EXPECT_EQ(schema_add_category(&g.s, "One", 3).value, 1);
  EXPECT_EQ(schema_add_category(&g.s, "Two", 3).value, 2);
  EXPECT_EQ(schema_add_category(&g.s, "Three", 5).value, 3);
  EXPECT_EQ(schema_add_category(&g.s, "Two", 3).status.code, ErrorCode::already_exists);
  // Table names are matched without regard to case, category names are not, so "Two" and "two" can
  // exist side by side.
  EXPECT_TRUE(schema_add_category(&g.s, "two", 3).status.ok()) << "names are case-sensitive";
  ASSERT_TRUE(schema_delete_category(&g.s, 4).ok());

  ASSERT_TRUE(schema_add_table(&g.s, "t", 0, 0).status.ok());
  g.s.tables[0].category = 2;
  ASSERT_TRUE(schema_delete_category(&g.s, 2).ok());
  // Deleting a category also resets the tables that used it to 0, the value for no category.
  // Otherwise they would join whichever category gets the freed id next.
  EXPECT_EQ(g.s.tables[0].category, 0);
  ASSERT_EQ(g.s.category_count, 2);
  EXPECT_EQ(g.s.categories[0].id, 1);
  EXPECT_EQ(g.s.categories[1].id, 3);
  // The remaining entries close up in the array but keep their ids and sort orders, so a gap is
  // left at 1.
  EXPECT_EQ(g.s.categories[0].sort_order, 0);
  EXPECT_EQ(g.s.categories[1].sort_order, 2);
  for (char ch : std::string(reinterpret_cast<const char*>(&g.s.categories[2]), 52)) EXPECT_EQ(ch, 0);
  Outcome<uint8_t> again = schema_add_category(&g.s, "Again", 5);
  // The lowest free id is used again. The sort order equals the two categories already present,
  // not the highest value plus one, so it ties with that of "Three"; sort orders are not unique.
  EXPECT_EQ(again.value, 2);
  EXPECT_EQ(schema_find_category(g.s, 2)->sort_order, 2);
  EXPECT_EQ(schema_find_category(g.s, 0), nullptr);
  EXPECT_EQ(schema_find_category(g.s, 9), nullptr);

  EXPECT_EQ(schema_rename_category(&g.s, 9, "x", 1).code, ErrorCode::not_found);
  EXPECT_EQ(schema_rename_category(&g.s, 1, "Three", 5).code, ErrorCode::already_exists);
  // The duplicate check has to leave out the category being renamed.
  EXPECT_TRUE(schema_rename_category(&g.s, 1, "One", 3).ok()) << "renaming to its own name";
  EXPECT_TRUE(schema_rename_category(&g.s, 1, "Uno", 3).ok());
  EXPECT_EQ(std::string(schema_find_category(g.s, 1)->name), "Uno");
  EXPECT_EQ(schema_rename_category(&g.s, 1, "\t", 1).code, ErrorCode::invalid_value);
  // Id 0 cannot belong to a category and is an invalid argument; 30 could be one but is not in
  // use.
  EXPECT_EQ(schema_delete_category(&g.s, 0).code, ErrorCode::invalid_argument);
  EXPECT_EQ(schema_delete_category(&g.s, 30).code, ErrorCode::not_found);

  // Starts from the current count of 3 and adds 29 more, which reaches the limit of 32.
  for (int i = g.s.category_count; i < 32; ++i) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_TRUE(schema_add_category(&g.s, name.c_str(), name.size()).status.ok());
  }
  EXPECT_EQ(schema_add_category(&g.s, "33rd", 4).status.code, ErrorCode::too_large);
}

TEST(SchemaCategories, NameValidity) {
  // The limit of 48 counts bytes, not characters, so names with multi-byte characters can hold
  // fewer of them.
  const std::string n48(48, 'n'), n49(49, 'n');
  struct Case {
    std::string name;
    bool valid;
  };
  // Names must be well-formed UTF-8 without control characters such as tab, though 0x7F passes.
  // The refused byte strings cover a sequence cut short, overlong forms (C0 80, E0 80 AF, F0 80 80
  // 80), a surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80), a lone continuation
  // byte and a five-byte lead.
  const Case cases[] = {
      {"Red", true},
      {n48, true},
      {n49, false},
      {"", false},
      {"Z\xc3\xbcrich", true},
      {"\xe6\x9d\xb1\xe4\xba\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"del\x7f", true},
      {"tab\t", false},
      {"\xc3", false},
      {"\xc0\x80", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf0\x80\x80\x80", false},
      {"\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(category_name_valid(c.name.data(), c.name.size()), c.valid) << c.name;
  }
  // A null pointer is refused even with a length that would otherwise be fine.
  EXPECT_FALSE(category_name_valid(nullptr, 3));
}

}  // namespace
}  // namespace zeq
