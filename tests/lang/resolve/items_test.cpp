// The set words of change and insert: binding to columns, the id column, link
// values, bare id lists, the table written after an attach and the conflict
// key of upsert rows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "test_util.h"

namespace zeq::test {
namespace {

// customers 1, orders 2, people 3 (no id), loose 4 (no key at all), codes 5.
constexpr const char kItems[] = R"(
table customers: id number, name text, city text
table orders: id number, total number, qty number, note text, city text, customer_id number, customer_link -> customers, person_link -> people
table people: name text, email text
table loose: a number, b number
table codes: id number, code text, label text
unique codes.code
)";

// Marks a row whose detail is left unjudged; it is tested before the comparison, so -1 is never
// itself an expected detail.
constexpr int kAny = -1;
// Joined to the text before it as adjacent string literals, so that text must end in a space. It
// puts both tables in scope: total is only in orders, name only in customers, and city is in both,
// which makes a bare city ambiguous (12201).
#define ATTACHED "from orders attach customers [orders.customer_id = customers.id] where [orders.total > 1]"
// Goes in the subject of its rows, not in the message: a 12302 may carry a whole sentence as its
// subject.
#define LIST_SENTENCE "a list [1 2] is the value of a link column: the ids of its targets"
// col is joined to the string literals around it, so only a literal works as the argument.
#define LINK_READ(col)                                                                     \
  "link column \"" col                                                                     \
  "\" takes an id written out (or none), not a value read from a row: link by a key with " \
  "table/fill"
// Names orders.person_link outright, so it suits only rows that write to that column. The values
// none and [] name no row of people and need no id, which is why their rows expect 0.
#define NO_ID_PEOPLE                                                                                       \
  "people has no id column: a link value names a row of it by its id - link by a key instead: table/fill " \
  "orders.person_link [by: <key> = <people's key>]"

// Subject, detail and message count only when code is above 0. An empty message is not compared,
// so such a row says nothing about the wording.
struct Case {
  const char* query;
  // 0 resolves, -1 does not parse, and anything above is a refusal.
  int code;
  const char* subject;
  int detail;  // kAny: not compared
  const char* message;
};

// A detail other than kAny is the table's number, counted from 1 in the order of kItems. The same
// word can fail by different rules: [id: 5] is 12612 on orders but 11302 on loose, which has no
// such column. For an upsert each row must give the key, so [[id: 1] [total: 2]] is 12603 although
// its first row is complete, and a key written as none counts as not given.
const Case kCases[] = {
    // change over one table.
    {"change orders [total: 1 note: \"a\"] where [id = 1]", 0, "", 0, ""},
    {"change orders [total: total + qty] where [id = 1]", 0, "", 0, ""},
    {"change orders [id: 5] where [total = 1]", 12612, "id", 2, ""},
    {"change orders [Id: 5] where [total = 1]", 12612, "Id", 2, ""},
    {"change loose [id: 5] where [a = 1]", 11302, "id", 4, ""},
    {"change orders [nope: 5] where [total = 1]", 11302, "nope", 2, ""},
    {"change orders [total: \"x\" + 1] where [id = 1]", 12302, "", kAny, "`+`: text and number do not combine"},
    {"change orders [customer_link: [1 2]] where [id = 1]", 0, "", 0, ""},
    {"change orders [customer_link: none] where [id = 1]", 0, "", 0, ""},
    {"change orders [customer_link: total] where [id = 1]", 11401, "customer_link", 2, LINK_READ("customer_link")},
    {"change orders [customer_link: qty + 1] where [id = 1]", 11401, "customer_link", 2, LINK_READ("customer_link")},
    {"change orders [note: [1 2]] where [id = 1]", 12302, LIST_SENTENCE, 2, ""},
    {"change orders [person_link: [1]] where [id = 1]", 11503, "person_link", 2, NO_ID_PEOPLE},
    {"change orders [person_link: 1] where [id = 1]", 11503, "person_link", 2, NO_ID_PEOPLE},
    {"change orders [person_link: none] where [id = 1]", 0, "", 0, ""},
    {"change orders [person_link: []] where [id = 1]", 0, "", 0, ""},
    // change after an attach.
    {"change orders [total: 1] " ATTACHED, 0, "", 0, ""},
    {"change customers [name: \"x\"] " ATTACHED, 0, "", 0, ""},
    {"change orders [city: \"x\"] " ATTACHED, 12201, "city", kAny, ""},
    {"change orders [orders.city: \"x\"] " ATTACHED, 0, "", 0, ""},
    {"change orders [orders.total: 1 customers.name: \"x\"] " ATTACHED, 12608, "name", 1, ""},
    {"change orders [total: 1 name: \"x\"] " ATTACHED, 12608, "name", 1, ""},
    {"change orders [codes.label: \"x\"] " ATTACHED, 11301, "codes", kAny, ""},
    {"change orders [nowhere.label: \"x\"] " ATTACHED, 11301, "nowhere", kAny, ""},
    {"change orders [orders.name: \"x\"] " ATTACHED, 11302, "name", 2, ""},
    {"change orders [nope: 1] " ATTACHED, 11302, "nope", 2, ""},
    {"change orders [orders.id: 1] " ATTACHED, 12612, "id", 2, ""},
    {"change orders [total: customers.id] " ATTACHED, 0, "", 0, ""},
    {"change orders [customer_link: customers.id] " ATTACHED, 11401, "customer_link", 2, LINK_READ("customer_link")},
    {"change orders [customer_link: [1 2]] " ATTACHED, 0, "", 0, ""},
    {"change customers [total: 1] " ATTACHED, 12611, "customers", kAny, ""},
    // insert.
    {"insert orders [total: 5 note: \"a\"]", 0, "", 0, ""},
    {"insert nowhere [a: 1]", 11301, "nowhere", kAny, ""},
    {"insert orders [nope: 1]", 11302, "nope", 2, ""},
    {"insert orders [[total: 1] [nope: 1]]", 11302, "nope", 2, ""},
    {"insert orders [customer_link: [1 2]]", 0, "", 0, ""},
    {"insert orders [note: [1 2]]", 12302, LIST_SENTENCE, 2, ""},
    {"insert orders [person_link: [1 2]]", 11503, "person_link", 2, NO_ID_PEOPLE},
    {"insert orders [person_link: none]", 0, "", 0, ""},
    {"insert orders [person_link: []]", 0, "", 0, ""},
    {"insert orders [total: 1 + \"x\"]", 12302, "", kAny, "`+`: number and text do not combine"},
    // Conflict keys of upsert and ignore-duplicates.
    {"insert/upsert orders [[id: 1 total: 2]]", 0, "", 0, ""},
    {"insert/upsert orders [id: none total: 2]", 12603, "orders", 2, ""},
    {"insert/upsert orders [[id: 1] [total: 2]]", 12603, "orders", 2, ""},
    {"insert/upsert orders [[id: 1] []]", 12603, "orders", 2, ""},
    {"insert/upsert codes [code: \"a\" label: \"b\"]", 0, "", 0, ""},
    {"insert/upsert codes [code: none label: \"b\"]", 12603, "codes", 5, ""},
    {"insert/ignore-duplicates codes [label: \"b\"]", 12603, "codes", 5, ""},
    {"insert/ignore-duplicates loose [a: 1 b: 2]", 12603, "loose", 4, ""},
    {"insert loose [a: 1 b: 2]", 0, "", 0, ""},
    {"insert [id: none] orders", -1, "", kAny, ""},
};

class ItemTable : public ::testing::TestWithParam<Case> {};

TEST_P(ItemTable, GivesTheRefusalOfItsRule) {
  const Case& c = GetParam();
  SchemaFixture fixture(kItems);
  Verdict v = resolve_text(fixture, c.query);
  EXPECT_EQ(v.code, c.code) << c.query << " -> " << v.subject << " / " << v.message;
  // Rows of 0 and -1 leave here, so their empty subject is never held against what the resolver
  // returned.
  if (c.code <= 0) return;
  EXPECT_EQ(v.subject, c.subject) << c.query;
  if (c.detail != kAny) {
    EXPECT_EQ(v.detail, c.detail) << c.query;
  }
  // Looks at the first character: "" switches the comparison off, it does not ask for an empty
  // message.
  if (c.message[0]) {
    EXPECT_EQ(v.message, c.message) << c.query;
  }
}

// GoogleTest numbers the cases by their place in the array, so a row added in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Items, ItemTable, ::testing::ValuesIn(kCases));

// An insert has no source row whose qty could be read. The test asks only for a refusal and leaves
// its code open.
TEST(Items, InsertedValueNamingAColumnFailsInTyping) {
  SchemaFixture fixture(kItems);
  Verdict v = resolve_text(fixture, "insert orders [total: qty]");
  EXPECT_NE(v.code, 0);
  // A text that does not parse would satisfy the check above too, so -1 is ruled out separately.
  EXPECT_NE(v.code, -1);
}

TEST(Items, BindsEachItemAndTheTargetTable) {
  SchemaFixture fixture(kItems);
  ParsedStatement st("insert orders [[note: \"a\" total: 1] [customer_link: [1]]]");
  ASSERT_TRUE(st.parsed());
  // The bindings read below are written into the tree by this call, so the test stops here if it
  // fails.
  ASSERT_EQ(static_cast<int>(resolve_and_check(st.get(), fixture.provider()).code), 0);
  EXPECT_EQ(st.get()->target_table, 2);
  // The items are written in another order than the columns of orders, so a binding by position in
  // the row would not pass: note is item 0 but column 3.
  EXPECT_EQ(st.get()->rows[0].items[0].column, fixture.column_index("orders", "note"));
  EXPECT_EQ(st.get()->rows[0].items[1].column, fixture.column_index("orders", "total"));
  EXPECT_EQ(st.get()->rows[1].items[0].column, fixture.column_index("orders", "customer_link"));

  ParsedStatement change("change customers [customers.name: \"x\" city: \"y\"] " ATTACHED);
  ASSERT_TRUE(change.parsed());
  // city is in both tables: refused, but the first item keeps its binding.
  ResolveResult r = resolve_and_check(change.get(), fixture.provider());
  EXPECT_EQ(static_cast<int>(r.code), 12201);
  EXPECT_EQ(change.get()->items[0].column, fixture.column_index("customers", "name"));

  ParsedStatement attached("change customers [name: \"x\"] " ATTACHED);
  ASSERT_TRUE(attached.parsed());
  ASSERT_EQ(static_cast<int>(resolve_and_check(attached.get(), fixture.provider()).code), 0);
  // The pipeline starts from orders, yet the table written is customers, the one named after the
  // verb.
  EXPECT_EQ(attached.get()->target_table, 1);
  EXPECT_EQ(attached.get()->items[0].column, fixture.column_index("customers", "name"));
}

TEST(Items, ChangeWithoutProviderNamesTheFirstItem) {
  ParsedStatement st("change orders [total: 1] where [id = 1]");
  ASSERT_TRUE(st.parsed());
  // Blanks the name in the tree, leaving the number 2 passed below to identify the table; it comes
  // back as the detail.
  st.get()->target_name[0] = '\0';
  ResolveResult r = resolve_change_items(st.get(), 2, nullptr);
  EXPECT_EQ(static_cast<int>(r.code), 11302);
  EXPECT_STREQ(r.subject, "total");
  EXPECT_EQ(r.detail, 2);
}

// A composite unique group of loose (a, b): a row must give both.
std::set<std::pair<uint16_t, uint16_t>> g_group;
// The slot is a plain function pointer, which a capturing lambda cannot fill, so the group lives
// in a global. Set g_group before resolving.
bool in_group(void*, uint16_t table, uint16_t column) { return g_group.count({table, column}) > 0; }

TEST(Items, UpsertIntoACompositeGroupNeedsEveryMember) {
  SchemaFixture fixture(kItems);
  // A copy, so changing a slot leaves the fixture's own provider as it was.
  SchemaProvider p = *fixture.provider();
  p.column_in_unique_group = &in_group;
  // Tables count from 1 and columns from 0: loose is the fourth table, a is column 0 and b is
  // column 1.
  g_group = {{4, 0}, {4, 1}};
  // The order of the items does not matter, none counts as missing, and one complete row does not
  // excuse an incomplete one after it.
  const std::pair<const char*, int> rows[] = {
      {"insert/upsert loose [a: 1 b: 2]", 0},
      {"insert/upsert loose [b: 2 a: 1]", 0},
      {"insert/upsert loose [a: 1]", 12603},
      {"insert/upsert loose [a: 1 b: none]", 12603},
      {"insert/upsert loose [[a: 1 b: 2] [b: 3]]", 12603},
  };
  for (const auto& [query, code] : rows) {
    EXPECT_EQ(resolve_text(fixture, query, &p).code, code) << query;
  }
  // Without the group slot the key cannot be judged, and nothing is refused.
  p.column_in_unique_group = nullptr;
  EXPECT_EQ(resolve_text(fixture, "insert/upsert loose [a: 1]", &p).code, 0);
  // Emptied so that no later test in the process sees this group.
  g_group.clear();
}

TEST(Items, LinkMessageWithoutNamesUsesPlaceholders) {
  SchemaFixture fixture(kItems);
  SchemaProvider p = *fixture.provider();
  // With both name slots null, "people" becomes "the target" and "orders.person_link" becomes
  // "t.x_link"; compare NO_ID_PEOPLE. The subject still reads person_link, so it does not depend
  // on these slots.
  p.column_name = nullptr;
  p.table_name = nullptr;
  Verdict v = resolve_text(fixture, "insert orders [person_link: [1]]", &p);
  EXPECT_EQ(v.code, 11503);
  EXPECT_EQ(v.subject, "person_link");
  EXPECT_EQ(v.message,
            "the target has no id column: a link value names a row of it by its id - link by a key instead: "
            "table/fill t.x_link [by: <key> = <the target's key>]");
}

}  // namespace
}  // namespace zeq::test
