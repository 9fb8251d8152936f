// Bounds of the resolver: nesting that no provider limits, deep trees from
// the parser, allocation failures at every step, and providers with slots
// left out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lang/resolve/typing.h"
#include "support/ast_hooks.h"
#include "test_util.h"

namespace zeq::test {
namespace {

constexpr const char kSchema[] = R"(
table customers: id number, name text, since date
table orders: id number, total number, qty number, status text, customer_link -> customers
view big_orders: from orders where [total > 100] show [total qty]
)";

// A host whose every name is a view reading itself, with no count of bodies.
int32_t endless_body(void*, const char*, size_t, const char** body, size_t* length) {
  static const char kBody[] = "from loop where [total > 1]";
  *body = kBody;
  *length = sizeof(kBody) - 1;
  return 1;
}

TEST(Limits, AViewCycleWithoutAProviderLimitEndsAtTheNestingCap) {
  SchemaFixture fx(kSchema);
  SchemaProvider p = *fx.provider();
  p.view_body_by_name = &endless_body;
  ParsedStatement st("from loop");
  ASSERT_TRUE(st.parsed());
  ResolveResult r = resolve_statement(st.get(), &p);
  EXPECT_EQ(static_cast<int>(r.code), 12802);
  EXPECT_STREQ(r.subject, "loop");
}

// Every view nests a sub-query under 900 levels of `not`: three views deep the
// typing passes the nesting cap.
int32_t deep_body(void*, const char*, size_t, const char** body, size_t* length) {
  static const std::string text = [] {
    std::string t = "from customers where [";
    for (int i = 0; i < 900; ++i) t += "not ";
    return t + "(id in [from deep show [id]])]";
  }();
  *body = text.data();
  *length = text.size();
  return 1;
}

TEST(Limits, NestingAcrossViewsEndsAtTheNestingCap) {
  SchemaFixture fx(kSchema);
  SchemaProvider p = *fx.provider();
  p.view_body_by_name = &deep_body;
  ParsedStatement st("from deep");
  ASSERT_TRUE(st.parsed());
  ResolveResult r = resolve_statement(st.get(), &p);
  EXPECT_EQ(static_cast<int>(r.code), 10008);
  EXPECT_EQ(std::string(r.message),
            "the query nests too deeply once its views and show items are expanded: at most 3000 levels");
}

TEST(Limits, DeepTreesFromTheParserResolve) {
  SchemaFixture fx(kSchema);
  // Nested sub-queries, parentheses and a long chain, each near the parser's cap.
  std::string nested = "from orders show [qty]";
  for (int i = 0; i < 140; ++i) nested = "from orders where [qty in [" + nested + "]] show [qty]";
  Verdict v = resolve_text(fx, nested);
  EXPECT_EQ(v.code, 0) << v.detail << " " << v.subject << " " << v.message;
  std::string chain = "from orders where [qty > 0";
  for (int i = 0; i < 900; ++i) chain += " and qty > " + std::to_string(i);
  chain += "]";
  EXPECT_EQ(resolve_text(fx, chain).code, 0);
  std::string parens = "from orders show [x: ";
  for (int i = 0; i < 450; ++i) parens += "-(";
  parens += "qty";
  for (int i = 0; i < 450; ++i) parens += ")";
  parens += "]";
  EXPECT_EQ(resolve_text(fx, parens).code, 0);
  std::string verbs = "from orders";
  for (int i = 0; i < 990; ++i) verbs += " where [qty > 1]";
  EXPECT_EQ(resolve_text(fx, verbs).code, 0);
}

TEST(Limits, EveryAllocationFailureIsReportedAndLeaksNothing) {
  const char* texts[] = {
      "from orders show [a: qty + 1  b: a * 2] where [b > 3] sort [b asc]",
      "from big_orders where [qty > 1]",
      "from orders show [c: qty] group [c] reduce [n: count() s: sum(c)]",
  };
  for (const char* text : texts) {
    bool finished = false;
    for (int64_t n = 0; n < 2000 && !finished; ++n) {
      SchemaFixture fx(kSchema);
      ParsedStatement st(text);
      ASSERT_TRUE(st.parsed());
      fx.begin_statement();
      ResolveResult r{};
      bool reached = false;
      {
        testing::CountingHooks hooks;
        hooks.refuse_at(n + 1);
        r = resolve_and_check(st.get(), fx.provider());
        reached = hooks.refusal_reached();
      }
      if (reached) {
        EXPECT_EQ(static_cast<int>(r.code), 40002) << text << " failing allocation " << n;
      } else {
        EXPECT_EQ(static_cast<int>(r.code), 0) << text;
        finished = true;
      }
    }
    EXPECT_TRUE(finished) << text;
  }
}

// A provider that answers only the table and column lookups.
TEST(Limits, MissingSlotsCountAsNotFound) {
  SchemaFixture fx(kSchema);
  SchemaProvider bare{};
  bare.user = fx.provider()->user;
  bare.table_id_by_name = &SchemaFixture::table_id_by_name;
  bare.column_index_by_name = &SchemaFixture::column_index_by_name;
  // No classes: every kind is untyped, so only names are checked.
  EXPECT_EQ(resolve_text(fx, "from orders where [status + 1 > total]", &bare).code, 0);
  EXPECT_EQ(resolve_text(fx, "from orders where [nosuch > 1]", &bare).code, 11302);
  // No link slots: a relation names nothing.
  EXPECT_EQ(resolve_text(fx, "from orders follow customers", &bare).code, 11501);
  // No table names: the message of 12611 says "another table".
  Verdict v = resolve_text(fx, "delete customers from orders where [qty > 1]", &bare);
  EXPECT_EQ(v.code, 12611);
  EXPECT_EQ(v.message, "the pipeline arrives at another table: name that table after the verb");
  // An empty provider finds nothing.
  SchemaProvider empty{};
  EXPECT_EQ(resolve_text(fx, "from orders", &empty).code, 11301);
}

TEST(Limits, LinksFoundThroughLinkByNameAlone) {
  // Without link_target, a link column's target comes from link_by_name of its own name.
  SchemaFixture fx(kSchema);
  SchemaProvider p = *fx.provider_without_views();
  p.link_target = nullptr;
  Verdict v = resolve_text(fx, "from customers follow orders", &p);
  EXPECT_EQ(v.code, 0);
  v = resolve_text(fx, "from orders follow customers", &p);
  EXPECT_EQ(v.code, 0);
}

}  // namespace
}  // namespace zeq::test
