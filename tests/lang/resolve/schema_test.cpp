// Schema statements checked against the schema before they run: what they
// act on exists, what they create is free, links and fill keys are links and
// values, and table/extend names an existing column only in the forms its
// execution may accept.
#include <gtest/gtest.h>

#include "test_util.h"

namespace zeq::test {
namespace {

// customers 1, orders 2, odd 3.
constexpr const char kShop[] = R"(
table customers: id number, name text, since date, price number, code text
table orders: id number, total number, customer_link -> customers, note text, customer_code text
table odd: id text, n number
view big_orders: from orders where [total > 100]
)";

// media 1.
constexpr const char kMedia[] = R"(
table media: id number, photo blob, title text, flag bool, n number
)";

// One statement and the verdict it must get. A code of 0 means accepted. The subject is the
// offending name as the statement spells it, so "ORDERS" is expected back in capitals although the
// schema says orders. In the rows below a non-zero detail is the id of the existing table
// concerned: a missing left key of table/fill orders gives 2, a missing right key gives 1, for
// customers. A message of nullptr is not compared, while "" demands an empty one.
struct Case {
  const char* schema;
  const char* statement;
  int code;
  const char* subject;
  int detail;
  const char* message;
};

// In these rows 11301 goes with a missing table and 11302 with a missing column or sort key. A
// taken table name gives 11303 on create and copy but 10003, with a message, on rename. The two
// plain drops differ because orders.customer_link points at customers and nothing points at
// orders. The id switch needs the exact spelling: "ID" finds the existing column but is refused
// with 11304. Unique sections fold case, and may name a column the same statement adds: extra is
// refused as a blob with detail 0, the existing photo with 1.
const Case kCases[] = {
    // table/create
    {kShop, "table/create fresh [a: number]", 0, "", 0, ""},
    {kShop, "table/create big_orders [a: number]", 11303, "big_orders", 0, ""},
    {kShop, "table/create ORDERS [a: number]", 11303, "ORDERS", 0, ""},
    {kShop, "table/create fresh [c: link nosuch]", 11301, "nosuch", 0, ""},
    {kShop, "table/create fresh [c: link customers]", 0, "", 0, ""},
    // table/extend: presentation changes and the id switch only.
    {kShop, "table/extend nosuch [a: number]", 11301, "nosuch", 0, ""},
    {kShop, "table/extend customers [extra: number]", 0, "", 0, ""},
    {kShop, "table/extend customers [name: text #vip]", 0, "", 0, ""},
    {kShop, "table/extend customers [name: text [unique] #vip]", 11304, "name", 1, ""},
    {kShop, "table/extend customers [name: text [unique]]", 11304, "name", 1, ""},
    {kShop, "table/extend customers [name: text]", 11304, "name", 1, ""},
    {kShop, "table/extend customers [id: number [autoincrement]]", 0, "", 0, ""},
    {kShop, "table/extend customers [id: number]", 0, "", 0, ""},
    {kShop, "table/extend customers [id: number [required]]", 11304, "id", 1, ""},
    {kShop, "table/extend customers [id: number [autoincrement] #key]", 11304, "id", 1, ""},
    {kShop, "table/extend customers [price: number [decimals: 2]]", 0, "", 0, ""},
    {kShop, "table/extend customers [price: number [decimals: 2 required]]", 11304, "price", 1, ""},
    // The type word of a presentation change is not compared, nor the class
    // of the id that the switch names: the execution judges both.
    {kShop, "table/extend customers [name: number #vip]", 0, "", 0, ""},
    {kShop, "table/extend odd [id: number [autoincrement]]", 0, "", 0, ""},
    {kShop, "table/extend customers [ID: number]", 11304, "ID", 1, ""},
    {kShop, "table/extend customers [x: link nosuch]", 11301, "nosuch", 0, ""},
    {kShop, "table/extend customers [x: link orders]", 0, "", 0, ""},
    // table/remove, rename, copy
    {kShop, "table/remove customers [since price]", 0, "", 0, ""},
    {kShop, "table/remove customers [since nosuch]", 11302, "nosuch", 1, ""},
    {kShop, "table/remove nosuch [a]", 11301, "nosuch", 0, ""},
    {kShop, "table/rename customers clients", 0, "", 0, ""},
    {kShop, "table/rename customers orders", 10003, "orders", 0,
     "a table of this name already exists (names compare ignoring case): choose another name"},
    {kShop, "table/rename nosuch clients", 11301, "nosuch", 0, ""},
    {kShop, "table/rename customers.name customers.full_name", 0, "", 0, ""},
    {kShop, "table/rename customers.nosuch customers.full_name", 11302, "nosuch", 1, ""},
    {kShop, "table/rename customers.name customers.since", 11304, "since", 1, ""},
    {kShop, "table/copy customers clients", 0, "", 0, ""},
    {kShop, "table/copy customers orders", 11303, "orders", 0, ""},
    {kShop, "table/copy nosuch clients", 11301, "nosuch", 0, ""},
    // table/drop
    {kShop, "table/drop customers", 11505, "customers", 1, ""},
    {kShop, "table/drop-cascade customers", 0, "", 0, ""},
    {kShop, "table/drop orders", 0, "", 0, ""},
    {kShop, "table/drop nosuch", 11301, "nosuch", 0, ""},
    {kShop, "table/drop-cascade nosuch", 11301, "nosuch", 0, ""},
    // Listings and their sorts.
    {kShop, "table/list sort [name asc]", 0, "", 0, ""},
    {kShop, "table/all sort [column-count desc]", 0, "", 0, ""},
    {kShop, "table/list sort [rows asc]", 11302, "rows", 0, ""},
    {kShop, "table/info orders sort [link-target asc]", 0, "", 0, ""},
    {kShop, "table/info orders sort [rows asc]", 11302, "rows", 2, ""},
    {kShop, "table/info nosuch", 11301, "nosuch", 0, ""},
    // table/fill: the link to fill must be a link, the keys values.
    {kShop, "table/fill orders.customer_link [by: customer_code = code]", 0, "", 0, ""},
    {kShop, "table/fill orders.note [by: customer_code = code]", 12302, "note", 2, ""},
    {kShop, "table/fill orders.nosuch [by: customer_code = code]", 11302, "nosuch", 2, ""},
    {kShop, "table/fill orders.customer_link [by: customer_link = code]", 12302, "customer_link", 2, ""},
    {kShop, "table/fill orders.customer_link [by: nosuch = code]", 11302, "nosuch", 2, ""},
    {kShop, "table/fill orders.customer_link [by: customer_code = nosuch]", 11302, "nosuch", 1, ""},
    {kShop, "table/fill nosuch.x [by: a = b]", 11301, "nosuch", 0, ""},
    // Index forms name a table; views are not checked here.
    {kShop, "index/drop nosuch [status]", 11301, "nosuch", 0, ""},
    {kShop, "index/drop orders [note]", 0, "", 0, ""},
    // The unique and no-stats sections of a table block.
    {kMedia, "table/create t [a: number b: blob unique [a b]]", 11309, "b", 0, nullptr},
    {kMedia, "table/create t [a: number b: text unique [A b]]", 0, "", 0, nullptr},
    {kMedia, "table/create t [a: number unique [qty]]", 11302, "qty", 0, nullptr},
    {kMedia, "table/create t [a: number no-stats [id]]", 11302, "id", 0, nullptr},
    // Which columns may go without statistics is left to the execution.
    {kMedia, "table/create t [id: number a: number no-stats [id]]", 0, "", 0, nullptr},
    {kMedia, "table/create t [flag: bool no-stats [flag]]", 0, "", 0, nullptr},
    {kMedia, "table/create t [a: number no-stats [a]]", 0, "", 0, nullptr},
    {kMedia, "table/create t [a: number no-stats [b]]", 11302, "b", 0, nullptr},
    {kMedia, "table/extend media [unique [photo]]", 11309, "photo", 1, nullptr},
    {kMedia, "table/extend media [unique [title n]]", 0, "", 0, nullptr},
    {kMedia, "table/extend media [unique [nosuch]]", 11302, "nosuch", 1, nullptr},
    {kMedia, "table/extend media [no-stats [title]]", 0, "", 0, nullptr},
    {kMedia, "table/extend media [no-stats [ID]]", 0, "", 0, nullptr},
    {kMedia, "table/extend media [no-stats [flag]]", 0, "", 0, nullptr},
    {kMedia, "table/extend media [no-stats [nosuch]]", 11302, "nosuch", 1, nullptr},
    {kMedia, "table/extend media [extra: blob unique [extra]]", 11309, "extra", 0, nullptr},
};

// Adds nothing to the base class; it exists to give the parameterized test its suite name and its
// Case parameter.
class SchemaChecks : public ::testing::TestWithParam<Case> {};

TEST_P(SchemaChecks, GiveTheRefusalOfTheirRule) {
  const Case& c = GetParam();
  // Each row builds its own fixture, so table ids restart at 1 and no count of bodies carries over
  // from another row.
  SchemaFixture fixture(c.schema);
  Verdict v = resolve_text(fixture, c.statement);
  // Code -1 marks a statement that did not parse. ASSERT leaves the test here, so a typo in a row
  // is reported as such and not as a wrong refusal.
  ASSERT_NE(v.code, -1) << "does not parse (" << v.detail << "): " << c.statement;
  EXPECT_EQ(v.code, c.code) << c.statement << "\n  subject: " << v.subject << "\n  message: " << v.message;
  EXPECT_EQ(v.subject, c.subject) << c.statement;
  // Detail belongs to a refusal, so for accepted statements the 0 in the row is a filler and is
  // not compared.
  if (c.code != 0) {
    EXPECT_EQ(v.detail, c.detail) << c.statement;
  }
  // Skipping null also keeps a null pointer out of the string comparison.
  if (c.message != nullptr) {
    EXPECT_EQ(v.message, c.message) << c.statement;
  }
}

// Without a name generator the tests are numbered by row, so a row inserted in the middle
// renumbers those after it; the statement in each failure text is the surer way to find a case.
// The prefix makes the suite Resolver/SchemaChecks, apart from the plain SchemaChecks test below.
INSTANTIATE_TEST_SUITE_P(Resolver, SchemaChecks, ::testing::ValuesIn(kCases));

// The fixture declares customers, yet with false as the last argument the statements are judged as
// if no table existed. Those that depend on an existing table are refused, the others pass.
TEST(SchemaChecks, WithoutAProviderNothingExists) {
  SchemaFixture fixture(kShop);
  EXPECT_EQ(resolve_text(fixture, "table/rename customers clients", nullptr, false).code, 11301);
  // The same statement passes in the table above, where customers can be found as the link target.
  EXPECT_EQ(resolve_text(fixture, "table/create fresh [c: link customers]", nullptr, false).code, 11301);
  // Nothing here has to exist beforehand, and with no schema to ask, the new name cannot be taken.
  EXPECT_EQ(resolve_text(fixture, "table/create fresh [a: number]", nullptr, false).code, 0);
  // The sort key name belongs to the listing itself, not to a table, so it is accepted without a
  // schema.
  EXPECT_EQ(resolve_text(fixture, "table/list sort [name asc]", nullptr, false).code, 0);
}

}  // namespace
}  // namespace zeq::test
